// The set-up after the parse, on data sets of the data library (CSV files in a private folder)
// and statement nodes built by hand: DATA= checks, lists completed by the host, read descriptors,
// the parameter data sets and the end of the set-up.
#include <gtest/gtest.h>

#include "frame/setup.h"
#include "frame/setup_test_support.h"
#include "host/data.h"
#include "host/services.h"
#include "runtime/data/library.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::DataFolder;
using setuptest::has;
using setuptest::TestNode;

struct SetupOutcome {
  std::optional<int> exitCode;
  std::string log;
  std::optional<std::string> seedMacro;
};

// Opens the data sets named in `aOpen` (slot, member) for input and `aCreate` for output, puts
// their handles into the node's slots, runs the set-up and then `check`.
SetupOutcome run_setup(const DataFolder& folder, TestNode& node,
                       const std::vector<std::pair<int, std::string>>& aOpen,
                       const std::vector<std::pair<int, std::string>>& aCreate,
                       const std::function<void(frame::RunState&)>& check,
                       const std::function<void(vutest::HostFixture&)>& prepare = nullptr) {
  vutest::HostFixture host(setuptest::library_at(folder));
  host.session().set_clock([] { return 1234567.25; });
  if (prepare) prepare(host);
  SetupOutcome run;
  run.exitCode = host.in_step([&] {
    for (const auto& [kSlot, zMember] : aOpen) {
      const rt::data::OpenResult opened = rt::data::open_input("", zMember);
      ASSERT_TRUE(opened) << opened.zError;
      node.data_set(kSlot, opened.handle);
    }
    for (const auto& [kSlot, zMember] : aCreate) {
      const rt::data::OpenResult made = rt::data::create_output("", zMember);
      ASSERT_TRUE(made) << made.zError;
      node.data_set(kSlot, made.handle);
    }
    const std::unique_ptr<frame::RunState> pRs = setuptest::new_run_state();
    frame::setup::setup_run(*pRs, node.node());
    check(*pRs);
  });
  run.log = host.log();
  run.seedMacro = host.session().macro("SYSRANDOM");
  return run;
}

const char* kThree = "a,b,c\n1,2,3\n4,,6\n";

TEST(SetupRun, AMcmcRunOverThreeVariables) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  TestNode vu;
  vu.ints(4, {1, 2, 3}).number(19, 42);
  const SetupOutcome run = run_setup(folder, vu, {{6, "d"}}, {}, [](frame::RunState& rs) {
    EXPECT_EQ(rs.vars.nVarAll, 3);
    EXPECT_NE(rs.sets.dataGet, 0u);
    EXPECT_EQ(rs.sets.nInputVars, 3);
    EXPECT_EQ(std::string(rs.sets.dataSetName.aText, 6), "USER.D");
    // MCMC needs the EM estimates for its chain start.
    EXPECT_EQ(rs.opt.emMode, -1);
    // NIMPUTE= defaulted without INEST=: note 226, return code 4.
    EXPECT_EQ(rs.returnCode, 4);
    EXPECT_EQ(std::string(rs.out.typeTexts[0], 8), "MEAN    ");
    EXPECT_EQ(std::string(rs.out.typeTexts[8], 8), "WLF     ");
    EXPECT_EQ(rs.plot.graphicsMode, 1);
    EXPECT_EQ(rs.opt.seedOption, 42);
  });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  EXPECT_TRUE(has(run.log, "NIMPUTE= was not given; 25 imputations are made.")) << run.log;
  EXPECT_EQ(run.seedMacro.value_or(""), "42");
}

TEST(SetupRun, WithoutAVarStatementTheNumericVariablesAreAnalysed) {
  DataFolder folder;
  folder.write("d.csv", "a,s,b\n1,x,3\n4,y,\n");
  TestNode vu;
  const SetupOutcome run = run_setup(folder, vu, {{6, "d"}}, {}, [](frame::RunState& rs) {
    EXPECT_EQ(rs.vars.nVarAll, 2);
    EXPECT_EQ(rs.vars.varNumbers[0], 1);
    EXPECT_EQ(rs.vars.varNumbers[1], 3);
  });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
}

TEST(SetupRun, WithoutADataSetTheRunStops) {
  DataFolder folder;
  TestNode vu;
  const SetupOutcome run = run_setup(folder, vu, {}, {}, [](frame::RunState&) { FAIL(); });
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_TRUE(has(run.log, "No input data set is available")) << run.log;
}

TEST(SetupRun, ADataSetWithATypeIsNoted) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("d.meta.json",
               R"({"type": "CORR", "variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})");
  TestNode vu;
  vu.ints(4, {1, 2, 3}).number(11, 3);
  const SetupOutcome run = run_setup(folder, vu, {{6, "d"}}, {}, [](frame::RunState&) {});
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  EXPECT_TRUE(has(run.log, "The input data set has the type CORR")) << run.log;
}

std::string est_meta(const char* zNameType, int nNameLength, const char* zAType) {
  return std::string(R"({"type": "EST", "variables": [{"name": "_Imputation_"},)") +
         R"({"name": "_TYPE_", "type": "character", "length": 8},)" +
         R"({"name": "_NAME_", "type": ")" + zNameType + R"(", "length": )" +
         std::to_string(nNameLength) + "}," + R"({"name": "a", "type": ")" + zAType +
         R"(", "length": 8},)" + R"({"name": "b"}, {"name": "c"}]})";
}
const char* kEstRows = "_Imputation_,_TYPE_,_NAME_,a,b,c\n1,PARM,,1,2,3\n";

TEST(SetupRun, InestChecks) {
  struct Case {
    const char* zName;
    std::string zMeta;
    std::optional<int> exitCode;
    const char* zText;
    std::function<void(const frame::RunState&)> check;
  };
  const Case kCases[] = {
      {"usable", est_meta("character", 40, "numeric"), std::nullopt,
       "The NIMPUTE= option is ignored when INEST= is given.",
       [](const frame::RunState& rs) {
         EXPECT_EQ(rs.sets.useInest, 1);
         EXPECT_NE(rs.sets.inestGet, 0u);
         // _NAME_ is read at its full width.
         EXPECT_EQ(rs.sets.inNameText.size(), 40u);
         // INEST= gives the chain its parameters: no EM for the start.
         EXPECT_EQ(rs.opt.emMode, 0);
         EXPECT_EQ(rs.returnCode, 4);
       }},
      {"numericName", est_meta("numeric", 8, "numeric"), 1008,
       "Variable _NAME_ of the INEST= data set must be character.", nullptr},
      {"characterAnalysisVariable", est_meta("character", 8, "character"), 1008,
       "Variable a of the INEST= data set must be numeric.", nullptr},
      {"notEst", R"({"type": "COV", "variables": []})", std::nullopt,
       "The INEST= data set has the type COV, not EST; it is not used.",
       [](const frame::RunState& rs) { EXPECT_EQ(rs.sets.useInest, 0); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    DataFolder folder;
    folder.write("d.csv", kThree);
    folder.write("est.csv", c.zMeta.find("\"COV\"") != std::string::npos ? kThree : kEstRows);
    if (c.zMeta.find("[]") == std::string::npos)
      folder.write("est.meta.json", c.zMeta);
    else
      folder.write(
          "est.meta.json",
          R"({"type": "COV", "variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})");
    TestNode vu;
    vu.ints(4, {1, 2, 3}).number(11, 3);
    const SetupOutcome run =
        run_setup(folder, vu, {{6, "d"}, {7, "est"}}, {}, [&](frame::RunState& rs) {
          if (c.check) c.check(rs);
        });
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
  }
}

// Regression: the INEST= conflicts dropped OUTEST= before INEST= itself was checked, so a
// rejected INEST= took the user's OUTEST= with it. OUTEST= now stays (and stops the run here
// only because its writer is not built yet).
TEST(SetupRun, ARejectedInestKeepsOutest) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("est.csv", kThree);
  folder.write("est.meta.json",
               R"({"type": "COV", "variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})");
  TestNode vu;
  vu.ints(4, {1, 2, 3}).number(11, 3);
  const SetupOutcome run =
      run_setup(folder, vu, {{6, "d"}, {7, "est"}}, {{9, "outest"}},
                [](frame::RunState&) { FAIL() << "OUTEST= has no writer yet"; });
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_FALSE(has(run.log, "The OUTEST= option is ignored")) << run.log;
  EXPECT_TRUE(has(run.log, "The OUTEST= option is not available yet")) << run.log;
}

TEST(SetupRun, AUsableInestDropsOutestAndOutiter) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("est.csv", kEstRows);
  folder.write("est.meta.json", est_meta("character", 8, "numeric"));
  TestNode vu;
  vu.ints(4, {1, 2, 3});
  const SetupOutcome run = run_setup(folder, vu, {{6, "d"}, {7, "est"}},
                                     {{9, "outest"}, {10, "outiter"}}, [](frame::RunState& rs) {
                                       EXPECT_EQ(rs.sets.outestSet, 0u);
                                       EXPECT_EQ(rs.sets.outiterSet, 0u);
                                       EXPECT_EQ(rs.returnCode, 4);
                                     });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  EXPECT_TRUE(has(run.log, "The OUTEST= option is ignored when INEST= is given.")) << run.log;
  EXPECT_TRUE(has(run.log, "The OUTITER= option is ignored when INEST= is given.")) << run.log;
  EXPECT_FALSE(has(run.log, "NIMPUTE= was not given")) << run.log;
}

TEST(SetupRun, PriorInputTypes) {
  struct Case {
    const char* zType;
    int priorKind;
    bool bNote;
  };
  const Case kCases[] = {{"CORR", 2, false}, {"COV", 3, false}, {"EST", 0, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zType);
    DataFolder folder;
    folder.write("d.csv", kThree);
    folder.write("p.csv", "_TYPE_,_NAME_,a,b,c\nMEAN,,1,2,3\n");
    folder.write("p.meta.json",
                 std::string(R"({"type": ")") + c.zType +
                     R"(", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},)" +
                     R"({"name": "_NAME_", "type": "character", "length": 8},)" +
                     R"({"name": "a"}, {"name": "b"}, {"name": "c"}]})");
    TestNode vu;
    vu.ints(4, {1, 2, 3}).number(11, 3).flag(13);
    const SetupOutcome run =
        run_setup(folder, vu, {{6, "d"}, {18, "p"}}, {}, [&](frame::RunState& rs) {
          EXPECT_EQ(rs.opt.priorKind, c.priorKind);
          if (c.priorKind > 0) {
            EXPECT_NE(rs.sets.inputPrior.hGet, 0u);
          }
        });
    EXPECT_FALSE(run.exitCode.has_value()) << run.log;
    EXPECT_EQ(has(run.log, "the Jeffreys prior is used"), c.bNote) << run.log;
  }
}

TEST(SetupRun, AParameterSetWithoutAnAnalysisVariableEndsTheRun) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("p.csv", "_TYPE_,_NAME_,a,b\nMEAN,,1,2\n");
  folder.write(
      "p.meta.json",
      R"({"type": "CORR", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},)"
      R"({"name": "_NAME_", "type": "character", "length": 8},{"name": "a"}, {"name": "b"}]})");
  TestNode vu;
  vu.ints(4, {1, 2, 3}).number(11, 3).flag(7);
  vu.flag(7);
  const SetupOutcome run =
      run_setup(folder, vu, {{6, "d"}, {15, "p"}}, {}, [](frame::RunState&) { FAIL(); });
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_TRUE(has(run.log, "Variable c is not in the INITIAL=INPUT= data set.")) << run.log;
}

// A host double of the information service that reports status 0 for code 23.
int (*gRealXoinfo)(host::Handle, int, void*) = nullptr;
int xoinfo_status_zero(host::Handle dataSet, int code, void* pArea) {
  if (code == host::kInfoStatus) {
    *static_cast<int32_t*>(pArea) = 0;
    return 0;
  }
  return gRealXoinfo(dataSet, code, pArea);
}

// Regression: a DATA= status of 0 after the set-up ended a run that had done nothing with exit
// code 0, which reads as success.
TEST(SetupRun, AFailedDataStatusNeverEndsWithExitCodeZero) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  TestNode vu;
  vu.ints(4, {1, 2, 3}).number(11, 3);
  const SetupOutcome run = run_setup(
      folder, vu, {{6, "d"}}, {}, [](frame::RunState&) { FAIL(); },
      [](vutest::HostFixture& host) {
        host::ServiceRoutine* aSlot = host.session().image().anchor()->aVector[212];
        gRealXoinfo = reinterpret_cast<int (*)(host::Handle, int, void*)>(aSlot[23]);
        aSlot[23] = reinterpret_cast<host::ServiceRoutine>(&xoinfo_status_zero);
      });
  EXPECT_EQ(run.exitCode, 1008);
}

}  // namespace
