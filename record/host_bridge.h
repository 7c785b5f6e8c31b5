#pragma once
// Routines between the procedure and host facilities that need more than a plain service call:
// object methods by number (`wobmth`), the exit for failed output-delivery calls (`zrpxexit`),
// the run's random seed and its macro variables (`zranms`), the variance divisor (`zvardiv`) and
// the thread options of the level pass (`zquerythreads`, `ztestthread`), and the sort of one
// utility member into another (`sort_utility_member`).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "host/object.h"
#include "host/parse.h"
#include "host/sort.h"
#include "host/types.h"

namespace record {

using host::HostClass;
using host::HostMethodEntry;
using host::HostMethodFn;
using host::HostMethodImpl;
using host::HostObject;
using host::kNoSuchMethod;

// Calls method `method` of the object, looked up from `pClass` (or the object's own class when
// null) up the parent chain. Returns the method's result, or kNoSuchMethod (also for a null
// object without a class: a failed create or open never leads to a dereference here).
int wobmth(HostObject* pObject, HostClass* pClass, int method, int nArg, void* pArgs);

// Logs a failed output-delivery status and ends the run with exit code 120, except for the one
// tolerated status (bits 0x3FF800 equal to 0x1F800 and low 11 bits 0x35), after which it returns.
void zrpxexit(int status);

// Runs the host sort on a caller-filled block: saves the init routine in word 248, hands the
// host `init_wrapper` (and the termination routine) as host-callable handles, runs `zsortap`,
// then clears the handle words 248 to 304. Returns the sort's status (0 success).
int zsort(host::SortBlock* pBlock);
// Called by the host at the start of a sort with the address of the block's word 32: calls the
// caller's init routine saved in word 248 (clearing it), then makes host-callable handles of the
// record routines in words 248 to 304. Returns the init routine's result.
int init_wrapper(void* pIoWord, void* pArg);
// Sorts the nRecord records of utility member hInput (nRecordLength bytes each, read through
// pRecordBuffer) into hOutput with `zsort`, by the aKey keys (the most significant first; aKey
// holds no terminator, this adds it). Positions neither member: the caller rewinds the input and
// truncates the output. Returns the sort's status (0 success).
int sort_utility_member(host::Handle hInput, host::Handle hOutput, int64_t nRecordLength,
                        void* pRecordBuffer, int64_t nRecord, std::span<const host::SortKey> aKey);

// The seed service. Type 0 checks the seed, 1 checks it and publishes it in "SYSRANDOM", 2
// publishes it in "SYSRANEND" unchecked. Checking replaces a seed outside 1..2147483646 by one
// from the clock, floor(frac(t / 1000) * 1e9) + 1 with t the host date-time in seconds.
void zranms(int64_t* pSeed, int type);

// The divisor of a variance by the second character of the VARDEF text: blank or NUL n, F n - p,
// D w - p (0 when w - p vanishes against p), E or G w; any other writes a bug report to the
// journal and gives n - p. Never below 0.
double zvardiv(const char* pVardef, double n, double p, double w);

// Formats a message into the host kernel's journal. The context is a kernel context (null: the
// kernel handle's default one); the format is a wide text with printf-like conversions. A format
// starting with
// "%1z", "%2z" or "%3z" is written at level 4, 3 or 2 without those characters, any other at
// level 0. Texts longer than 100 characters are formatted again into a temporary pool. Result:
// the journal's status of the write (0 for an empty format); failures go to the journal itself.
int zhjjm(void* pContext, const char16_t* zFormat, std::initializer_list<host::MsgArg> args = {});
// As zhjjm, after the bug-report banner at level 4.
int zhjjbug(void* pContext, const char16_t* zFormat, std::initializer_list<host::MsgArg> args = {});
// Writes the text of a host status to the journal.
int zhjjs(void* pContext, int status);

// Reads the THREADS and CPUCOUNT system options; a failed read writes a debug-log line and ends
// the run with exit code 1012.
void zquerythreads(uint8_t* pbThreads, int32_t* pnCpu);

// -1 when "_testthread" is undefined or missing, else 1 when non-zero and 0 when zero; with a
// suffix, the larger of that and the same reading of "_testthread" followed by the suffix
// (when that one is defined).
int ztestthread(const char* pSuffix, int nSuffix);

// The thread settings a PERFORM statement asks for (24 bytes, read by the threaded passes).
struct ThreadSettings {
  const host::StatementNode* pNode;  // 0: the PERFORM node, or null when there is none
  int32_t nThreads;                  // 8: threads to use
  int32_t nHostCpu;                  // 12: the host's CPU count (at least 1)
  uint8_t bThreadsOn;                // 16: threads on
  uint8_t aSwitch[5];                // 17: flags 6 to 10 of the PERFORM node
  uint8_t reserved[2];
};
static_assert(sizeof(ThreadSettings) == 24);
static_assert(offsetof(ThreadSettings, nThreads) == 8);
static_assert(offsetof(ThreadSettings, nHostCpu) == 12);
static_assert(offsetof(ThreadSettings, bThreadsOn) == 16);
static_assert(offsetof(ThreadSettings, aSwitch) == 17);

// Fills the thread settings from the THREADS and CPUCOUNT system options and the last node of the
// list whose keyword begins with "PERFORM" (message 210/1300 when there are more than one): its
// flags 1 and 2 turn threads on and off, flags 3, 4 and 5 ask for 1 thread, 1024 threads or the
// host's CPU count, and otherwise slot 0 gives the count when it was given. The host's CPU count
// is the kernel option "host.cpucount" (1 when it cannot be read or is 0). Ends the run as
// zquerythreads does when the system options cannot be read.
void zperform(const host::StatementNode* pFirst, ThreadSettings* pSettings);

}  // namespace record
