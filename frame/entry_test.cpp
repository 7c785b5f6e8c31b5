// Tests of frame/entry.h (The module's outer shell: the load entry `mcn_main`, the records through
// which the host finds the procedure, and the procedure entry `qelvu`): ModuleEntry, ProcInstance,
// ProcedureEntry.
#include "frame/entry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/instance.h"
#include "host/services.h"
#include "runtime/base/pool.h"
#include "tests/support/host_fixture.h"

namespace {

host::ProcInstance* instance_of(rt::Session& session) {
  return static_cast<host::ProcInstance*>(session.image().context()->pProcInstance);
}

TEST(ModuleEntry, ReturnsTheSameImageInformationEveryCall) {
  vutest::HostFixture host;
  const frame::ImageInformation* pFirst = mcn_main(host.session().image().anchor(), nullptr);
  const frame::ImageInformation* pSecond = mcn_main(host.session().image().anchor(), nullptr);
  EXPECT_EQ(pFirst, pSecond);
  EXPECT_EQ(pFirst, &vi_mcn);
  EXPECT_STREQ(vi_mcn.zKey, "QEL_Image_Information=");
  EXPECT_EQ(vi_mcn.magic, frame::kImageMagic);
  EXPECT_EQ(vi_mcn.eight, 8u);
  EXPECT_STREQ(vi_mcn.zTail, "001");
}

TEST(ModuleEntry, ListsExactlyOneControlNode) {
  ASSERT_EQ(vi_mcn.aPcn, mcn_pcns);
  EXPECT_EQ(mcn_pcns[0], &pcn_QELVU);
  EXPECT_EQ(mcn_pcns[1], nullptr);
  EXPECT_EQ(std::memcmp(pcn_QELVU.zModule, "qelvu   ", 8), 0);
  EXPECT_EQ(pcn_QELVU.entry, &qelvu);
  EXPECT_EQ(pcn_QELVU.hostFlags, 0xFFFFFFFFFFFF0000ULL);
}

TEST(ModuleEntry, KeepsAnchorsAndPublishesTheKernelHandle) {
  vutest::HostFixture host;
  int pidb = 0;
  mcn_main(host.session().image().anchor(), &pidb);
  EXPECT_EQ(v_global_gcb_anchor, host.session().image().anchor());
  EXPECT_EQ(v_global_pidb_anchor, &pidb);
  EXPECT_EQ(Exported_HJHandle, host.session().image().anchor()->pKernel);
}

TEST(ProcInstance, DebugOptionSetsTheTraceSwitches) {
  struct Case {
    const char* zName;
    std::string zDebug;
    int syn;
    int sem;
  };
  const Case kCases[] = {
      {"absent", "", 0, 0},
      {"blanksOnly", "     ", 0, 0},
      {"lowerCaseSyn", "syn", 1, 0},
      {"wordBeginningWithSem", "semantics", 0, 1},
      {"both", "sem,syn", 1, 1},
      {"neither", "trace", 0, 0},
      {"insideALongerWord", "xxSYNxx", 1, 0},
      {"longerThanTheLocalBuffer", std::string(250, 'x') + "sem" + std::string(10, ' '), 0, 1},
      {"exactlyTheLocalBuffer", std::string(197, ' ') + "syn", 1, 0},
      {"farLongerThanAnyFirstRead", std::string(9000, ',') + "Syn", 1, 0},
      {"longBlanksOnly", std::string(5000, ' '), 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    host.session().set_option("DEBUG", c.zDebug);
    const auto exitCode = host.in_step([&] {
      rt::Pool& general = host.session().step()->pools().general();
      const int64_t nBlocksBefore = general.live_blocks();
      frame::xinit();
      EXPECT_EQ(general.live_blocks(), nBlocksBefore + 1) << "only the instance stays; copies go";
      host::ProcInstance* pInstance = instance_of(host.session());
      ASSERT_NE(pInstance, nullptr);
      EXPECT_EQ(pInstance->synTrace, c.syn);
      EXPECT_EQ(pInstance->semTrace, c.sem);
    });
    EXPECT_FALSE(exitCode.has_value());
  }
}

TEST(ProcInstance, IsZeroFilledWithItsLinesOpened) {
  vutest::HostFixture host;
  host.expect_step([&] {
    frame::xinit();
    host::ProcInstance* pInstance = instance_of(host.session());
    ASSERT_NE(pInstance, nullptr);
    EXPECT_EQ(pInstance->firstNode, nullptr);
    EXPECT_EQ(pInstance->parseStatus, 0);
    EXPECT_EQ(pInstance->runState, nullptr);
    EXPECT_NE(pInstance->printLine, 0u);
    EXPECT_NE(pInstance->logLine, 0u);
    EXPECT_NE(pInstance->messageLine, 0u);
  });
}

// The instance comes first; without memory for it the run ends with the no-memory exit code
// instead of writing through a null instance.
TEST(ProcInstance, NoMemoryEndsTheRunWith1016) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([&] {
    rt::fail_allocation_after(1);
    frame::xinit();
  });
  rt::fail_allocation_after(0);
  EXPECT_EQ(exitCode, 1016);
  EXPECT_EQ(instance_of(host.session()), nullptr);
}

TEST(ProcedureEntry, RunsAStepToItsExitCode) {
  vutest::HostFixture host;
  const rt::ProgramOutcome outcome = host.program("proc vu; run;");
  EXPECT_EQ(outcome.nStep, 1);
  EXPECT_NE(outcome.status, 0);
  EXPECT_NE(host.log().find("ended with exit code 1008"), std::string::npos) << host.log();
}

}  // namespace
