// The step loop's error discipline: an exception from a host service or from set-up ends the
// step with an exit code and a message, and the program goes on to report exit status 2.
#include "runtime/step.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "host/anchor.h"
#include "host/check.h"
#include "runtime/base/memory_limit.h"
#include "tests/support/host_fixture.h"

namespace {

// Host doubles of the pool-create service (vector 39, slot 10), which set-up calls first.
host::MemoryPool* xmpoolc_logic_error(const char*, int64_t, uint64_t) {
  throw std::logic_error("a pool service bug");
}
host::MemoryPool* xmpoolc_bad_alloc(const char*, int64_t, uint64_t) {
  throw std::bad_alloc();
}
// Refused as the runtime's storage refuses a block: noted first.
host::MemoryPool* xmpoolc_noted_bad_alloc(const char*, int64_t, uint64_t) {
  rt::note_refusal("the columns of data set WORK.BIG", int64_t{3} << 30);
  throw std::bad_alloc();
}
// Refused by the system to operator new (which notes the size) while the report was drawn, and
// with nothing naming the use.
host::MemoryPool* xmpoolc_system_refusal(const char*, int64_t, uint64_t) {
  const rt::MemoryUse use("the drawing of a graph");
  rt::note_system_refusal(int64_t{3} << 20);
  throw std::bad_alloc();
}
host::MemoryPool* xmpoolc_unnamed_system_refusal(const char*, int64_t, uint64_t) {
  rt::note_system_refusal(4096);
  throw std::bad_alloc();
}
host::MemoryPool* xmpoolc_failed_check(const char*, int64_t, uint64_t) {
  VU_CHECK(1 + 1 == 3, "arithmetic holds");
  return nullptr;
}

TEST(StepLoop, AnExceptionFromAServiceEndsTheStepWithAnExitCode) {
  struct Case {
    const char* zName;
    host::ServiceRoutine pService;
    int exitCode;
    const char* zText;
  };
  const Case kCases[] = {
      {"logicError", reinterpret_cast<host::ServiceRoutine>(&xmpoolc_logic_error), 1012,
       "An internal error ended the step: a pool service bug"},
      {"badAlloc", reinterpret_cast<host::ServiceRoutine>(&xmpoolc_bad_alloc), 1016,
       "ERROR: Out of memory: the step asked for more memory than the system can give."},
      {"notedBadAlloc", reinterpret_cast<host::ServiceRoutine>(&xmpoolc_noted_bad_alloc), 1016,
       "ERROR: Out of memory for the columns of data set WORK.BIG: the system cannot give "
       "3,221,225,472 bytes (3.0 GB)."},
      {"systemRefusal", reinterpret_cast<host::ServiceRoutine>(&xmpoolc_system_refusal), 1016,
       "ERROR: Out of memory for the drawing of a graph: the system cannot give 3,145,728 bytes "
       "(3.0 MB)."},
      {"unnamedSystemRefusal",
       reinterpret_cast<host::ServiceRoutine>(&xmpoolc_unnamed_system_refusal), 1016,
       "ERROR: Out of memory for the step's working storage: the system cannot give 4,096 bytes"},
      {"failedCheck", reinterpret_cast<host::ServiceRoutine>(&xmpoolc_failed_check), 1012,
       "An internal error ended the step: arithmetic holds (1 + 1 == 3 failed at "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    host.session().image().anchor()->aVector[39][10] = c.pService;
    const rt::ProgramOutcome outcome = host.program("proc vu; run; %put after;");
    const std::string zLog = host.log();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(zLog.find(c.zText), std::string::npos) << zLog;
    EXPECT_NE(zLog.find("ended with exit code " + std::to_string(c.exitCode)), std::string::npos)
        << zLog;
    EXPECT_NE(zLog.find("after"), std::string::npos) << "the program goes on\n" << zLog;
  }
}

}  // namespace
