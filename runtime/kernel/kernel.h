#pragma once
// The runtime's host kernel: the record behind `Exported_HJHandle` (host/kernel_handle.h), on the
// C++ standard library. One kernel serves the whole process; HostImage puts it in the anchor.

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
