#pragma once
// The runtime's host kernel: the record behind `Exported_HJHandle` (host/kernel_handle.h), on the
// C++ standard library. One kernel serves the whole process; HostImage puts it in the anchor.
//
// Events (reset, post with a status, test, destroy) and hjWait on several events, with one mutex
// and condition variable for all; threads whose ended event the kernel posts when the entry
// returns; cooperative stop requests (a flag that also ends the thread's wait); fault handlers
// called at faultPoint or when an exception escapes a thread's entry; named pools with
// zero-filled allocation and delete-all. The extensions: "hjeavl" (ordered trees over caller
// nodes: byte, double and int32 keys), "hjeaa" (fixed-width text to integer) and "hjefmt" (format
// objects made from a variable's host record that give the texts of the runtime's one formatter,
// runtime/data/format.h, on any thread: numbers as 4-byte text to be converted, character values
// as session text). The option "HJNLS.HBN_SESSION_CEI" is UTF-8, and the UTF-8 converters to and
// from 4-byte text never write past the capacity nor split a character. The host services of
// threaded formatting are in format_services.cpp: xfrfilet makes a variable's threaded-format
// file (a format-context object of the text handle) on its first call and a new format object on
// each, left in the variable's record (pThreadedFormatFile, pThreadedFormat); xfrdel releases a
// file; wztxgrlh hands out the text handle. The memory allowance of work areas is the service
// wmrlmem (MEMSIZE / 256, 2 GB without the option).

#include <cstdint>

#include "host/kernel_handle.h"
#include "runtime/base/services.h"

namespace rt::kernel {

// Test hook: the nth thread created from now on (1-based) meets fault `code` at its first
// faultPoint (its handler is called with the code, and faultPoint answers it). 0 switches it off.
void inject_worker_fault(int32_t nthThread, int32_t code);

// Test hook: the nth thread created from now on (1-based) gets no memory: every pool allocation
// it makes answers null. 0 switches it off.
void inject_worker_no_memory(int32_t nthThread);

// Threaded-format files of xfrfilet not yet released by xfrdel, for leak checks.
int64_t threaded_format_files();

// Live kernel objects (events, threads, pools, trees, tables, converters), for leak checks.
int64_t live_objects();

}  // namespace rt::kernel
