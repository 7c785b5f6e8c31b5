// Variable lists and methods of the set-up, over statement nodes and a DATA= description built by
// hand (flag 1 MCMC, 2 MONOTONE, 4 FCS, 64 MNAR; lists as the grammar completes them).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "frame/test_support_setup.h"
#include "levelize/levelize.h"

namespace {

using frame::grammar::VuFlag;
using frame::grammar::VuSlot;

using setuptest::has;
using setuptest::TestNode;
using setuptest::var_list;

std::vector<int32_t> as_vector(std::span<const int32_t> a) {
  return {a.begin(), a.end()};
}

// "VAR a b c; CLASS c; FCS;" with c numeric: two continuous variables, then the CLASS variable.
TEST(SetupLists, FcsWithANumericClassVariable) {
  TestNode vu;
  vu.flag(VuFlag::kFcs);
  auto data = setuptest::numeric_data({"a", "b", "c"});
  frame::setup::ListInput lists = var_list({1, 2, 3});
  lists.aClass = {3};
  setuptest::expect_list_stage(vu, lists, data, [](record::RunState& rs) {
    const record::RunVariables& v = rs.vars;
    EXPECT_EQ(rs.methods.useFcs, 1);
    EXPECT_EQ(rs.methods.useMcmc, 0);
    EXPECT_EQ(v.nVarAll, 3);
    EXPECT_EQ(v.nVar, 3);
    EXPECT_EQ(v.nContinuous, 2);
    EXPECT_EQ(v.nClass, 1);
    EXPECT_EQ(v.nNumClass, 1);
    EXPECT_EQ(v.nCharClass, 0);
    using V = std::vector<int32_t>;
    EXPECT_EQ(as_vector(v.varNumbers), (V{1, 2, 3}));
    EXPECT_EQ(std::vector<record::VarType>(v.varType.begin(), v.varType.end()),
              std::vector<record::VarType>(3, record::VarType::kNumeric));
    EXPECT_EQ(as_vector(v.classIndex), (V{-1, -1, 0}));
    EXPECT_EQ(as_vector(v.classIndexCopy), (V{-1, -1, 0}));
    EXPECT_EQ(as_vector(v.numClassIndex), (V{-1, -1, 0}));
    EXPECT_EQ(as_vector(v.charClassIndex), (V{-1, -1, -1}));
    EXPECT_EQ(as_vector(v.contIndex), (V{0, 1, -1}));
    EXPECT_EQ(as_vector(v.mnarLeadIndex), (V{-1, -1, -1}));
    EXPECT_EQ(as_vector(v.classVar), (V{2, -1, -1}));
    EXPECT_EQ(as_vector(v.contVar), (V{0, 1, -1}));
    EXPECT_EQ(v.classVarNumbers[0], 3);
    EXPECT_EQ(v.numClassVarNumbers[0], 3);
    EXPECT_EQ(v.contVarNumbers[0], 1);
    EXPECT_EQ(v.contVarNumbers[1], 2);
    // Running counts at positions 0..i, inclusive.
    EXPECT_EQ(as_vector(v.precContCount), (V{1, 2, 2}));
    EXPECT_EQ(as_vector(v.precClassCount), (V{0, 0, 1}));
    EXPECT_EQ(as_vector(v.precNumClassCount), (V{0, 0, 1}));
    EXPECT_EQ(as_vector(v.precCharClassCount), (V{0, 0, 0}));
    // Under FCS the full models see every variable: the run totals at every position.
    EXPECT_EQ(as_vector(v.fullContCount), (V{2, 2, 2}));
    EXPECT_EQ(as_vector(v.fullClassCount), (V{1, 1, 1}));
    EXPECT_EQ(as_vector(v.fullNumClassCount), (V{1, 1, 1}));
    EXPECT_EQ(as_vector(v.fullCharClassCount), (V{0, 0, 0}));
    EXPECT_EQ(std::string(v.varNameRefs[2].zName, v.varNameRefs[2].nLen), "c");
    EXPECT_EQ(rs.out.rowBuffer.nameWidth, 8);
  });
}

// FCS set-up: every VAR variable gets a method (REG by default), its filled-in request a data
// source on DATA= with the second run pool, and the full model set stays current.
TEST(SetupLists, FcsGivesEveryFilledInRequestItsDataSource) {
  TestNode vu;
  vu.flag(VuFlag::kFcs);
  auto data = setuptest::numeric_data({"a", "b", "c"});
  setuptest::expect_stages(vu, var_list({1, 2, 3}), data, [](record::RunState& rs) {
    const record::RunMethods& m = rs.methods;
    for (int32_t p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      EXPECT_EQ(m.methodSpecified[p], 12);
      const levelize::LevDataSource* pSource = m.levInputFill[p].pSource;
      ASSERT_NE(pSource, nullptr);
      EXPECT_EQ(pSource->dataSet, rs.sets.dataSet);
      EXPECT_EQ(pSource->pPool, rs.scratchPool);
      EXPECT_EQ(m.levInputFill[p].pModel, &m.levModelFill[p]);
    }
    EXPECT_EQ(m.levInputCurrent, m.levInputFull);
    EXPECT_EQ(m.levModelCurrent, m.levModelFull);
  });
}

// With an MCMC statement beside FCS, set-up drops MCMC: its NBITER=, NITER=, OUTITER= (with its
// kinds) and PLOTS never reach FCS, which keeps its own options and defaults.
TEST(SetupLists, DroppedMcmcOptionsDoNotReachFcs) {
  struct Case {
    const char* zName;
    bool bFcsOptions;
    int32_t nbIter, outiterMean, outiterStd, fcsPlotMean;
  };
  const Case kCases[] = {{"fcsDefaults", false, 20, 0, 0, 0}, {"fcsOwn", true, 3, 0, 1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    vu.flag(VuFlag::kFcs).flag(VuFlag::kMcmc);
    vu.number(VuSlot::kNbiter, 7).number(VuSlot::kNiter, 9);
    vu.data_set(VuSlot::kOutiter, 7).flag(VuFlag::kOutiterCov).flag(VuFlag::kOutiterMean);
    vu.flag(VuFlag::kPlots).flag(VuFlag::kPlotsRequest).flag(VuFlag::kTrace);
    if (c.bFcsOptions) {
      vu.number(VuSlot::kFcsNbiter, 3).data_set(VuSlot::kFcsOutiter, 8);
      vu.flag(VuFlag::kFcsOutiterStd).flag(VuFlag::kFcsPlots).flag(VuFlag::kFcsTraceMean);
    }
    auto data = setuptest::numeric_data({"a", "b", "c"});
    setuptest::expect_stages(vu, var_list({1, 2, 3}), data, [&](record::RunState& rs) {
      EXPECT_EQ(rs.methods.useMcmc, 0);
      EXPECT_EQ(rs.opt.nbIter, c.nbIter);
      EXPECT_NE(rs.opt.nIter, 9);  // FCS has no NITER=; the dropped statement's never counts
      EXPECT_EQ(rs.opt.outiterMean, c.outiterMean);
      EXPECT_EQ(rs.opt.outiterStd, c.outiterStd);
      EXPECT_EQ(rs.opt.outiterCov, 0);
      EXPECT_EQ(rs.plot.fcsPlotMean, c.fcsPlotMean);
    });
  }
}

TEST(SetupLists, ErrorPrograms) {
  struct Case {
    const char* zName;
    std::vector<VuFlag> aFlag;
    std::vector<int32_t> aVar;
    bool bVar;
    std::vector<int32_t> aClass;
    int exitCode;
    const char* zText;
  };
  const Case kCases[] = {
      {"noVariable", {}, {}, false, {}, 1008, "No analysis variable is available."},
      {"oneVariable", {}, {1}, true, {}, 1008, "only one is available"},
      {"varTwice",
       {VuFlag::kFcs},
       {1, 2, 1},
       true,
       {},
       3000,
       "A variable is listed more than once in the VAR statement: a."},
      {"classTwice",
       {VuFlag::kFcs},
       {1, 2, 3},
       true,
       {3, 3},
       3000,
       "more than once in the CLASS statement: c."},
      {"classWithMcmc",
       {VuFlag::kMcmc},
       {1, 2, 3},
       true,
       {3},
       1008,
       "CLASS statement cannot be used with"},
      {"classNotAnalysed",
       {VuFlag::kFcs},
       {1, 2},
       true,
       {3},
       1008,
       "CLASS variable c is not an analysis variable"},
      {"characterNotClass",
       {VuFlag::kFcs},
       {1, 2, 4},
       true,
       {},
       1008,
       "Variable s is a character variable. If it should hold numbers, correct its cells that are "
       "not "
       "numbers (a message on reading the data set names the first); otherwise list it in the "
       "CLASS "
       "statement."},
      {"monotoneWithoutVar",
       {VuFlag::kMonotone},
       {1, 2, 3},
       false,
       {},
       1008,
       "MONOTONE statement needs a VAR"},
      {"fcsWithoutVar", {VuFlag::kFcs}, {1, 2, 3}, false, {}, 1008, "FCS statement needs a VAR"},
      // Before any other list check: no default variable at all still gives 190.
      {"fcsWithoutVarNothingNumeric",
       {VuFlag::kFcs},
       {},
       false,
       {},
       1008,
       "FCS statement needs a VAR"},
      {"mcmcDefaultListOneNumeric", {}, {1, 4}, false, {}, 1008, "only one is available"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    for (VuFlag f : c.aFlag) vu.flag(f);
    auto data = setuptest::numeric_data({"a", "b", "c"});
    data.aVariable.push_back({4, "s", "", record::VarType::kCharacter, 3, 0});
    frame::setup::ListInput lists = var_list(c.aVar, c.bVar);
    lists.aClass = c.aClass;
    const auto run = setuptest::run_list_stage(vu, lists, data,
                                               [](record::RunState&) { FAIL() << "run went on"; });
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
  }
}

TEST(SetupLists, MethodStatementsGiveWayByRank) {
  TestNode vu;
  vu.flag(VuFlag::kMcmc).flag(VuFlag::kMonotone).flag(VuFlag::kFcs);
  auto data = setuptest::numeric_data({"a", "b"});
  const std::string zLog =
      setuptest::expect_list_stage(vu, var_list({1, 2}), data, [](record::RunState& rs) {
        EXPECT_EQ(rs.methods.useFcs, 1);
        EXPECT_EQ(rs.methods.useMcmc, 0);
        EXPECT_EQ(rs.methods.useMonotone, 0);
        EXPECT_EQ(rs.returnCode, 4);
      });
  EXPECT_TRUE(has(zLog,
                  "The MONOTONE statement cannot be used together with the MCMC "
                  "statement; the MONOTONE statement is ignored."))
      << zLog;
  EXPECT_TRUE(has(zLog,
                  "The MCMC statement cannot be used together with the FCS statement; "
                  "the MCMC statement is ignored."))
      << zLog;
}

TEST(SetupLists, McmcWithoutVarAnalysesTheNumericVariables) {
  TestNode vu;
  auto data = setuptest::numeric_data({"a", "b"});
  data.aVariable.push_back({3, "s", "", record::VarType::kCharacter, 3, 0});
  data.aVariable.push_back({4, "t", "", record::VarType::kCharacter, 3, 0});
  setuptest::expect_list_stage(vu, var_list({3, 1, 4, 2}, false), data, [](record::RunState& rs) {
    EXPECT_EQ(rs.vars.nVarAll, 2);
    EXPECT_EQ(as_vector(rs.vars.varNumbers), (std::vector<int32_t>{1, 2}));
  });
}

// Regression: under MCMC the dropped MNAR statement left its selection-only variables in the
// analysis, with missing values nobody flagged. They now go with the statement. SetupProgram
// checks the same through the parse.
TEST(SetupLists, MnarDroppedUnderMcmcTakesItsSelectionVariablesAlong) {
  TestNode vu;
  vu.flag(VuFlag::kMnar);
  auto data = setuptest::numeric_data({"a", "b", "c"});
  const std::string zLog = setuptest::expect_list_stage(
      vu, var_list({1, 2}), data, setuptest::expect_mnar_dropped_with_its_selection_variables);
  EXPECT_TRUE(has(zLog, setuptest::kMnarDroppedUnderDefaultMcmc)) << zLog;
}

// Stand-in of the MNAR set-up's selection routine: c (variable 3) is the one selection variable.
int select_c(record::RunState&, const host::StatementNode&, int32_t* pnVar, int32_t** paVar) {
  static int32_t aSelect[] = {3};
  *pnVar = 1;
  *paVar = aSelect;
  return 0;
}

// Regression: CLASS variables were checked against the VAR list alone, so a CLASS variable that
// the MNAR statement selects on was refused with 661/244, whose own text allows it. It is an
// analysis variable in front of the VAR list; a CLASS variable that is neither is refused.
TEST(SetupLists, AClassVariableMayBeAnMnarSelectionVariable) {
  struct Case {
    const char* zName;
    std::vector<int32_t> aClass;
    std::optional<int> exitCode;
    const char* zText;
  };
  const Case kCases[] = {
      {"selected", {3}, std::nullopt, ""},
      {"neither",
       {4},
       1008,
       "CLASS variable s is not an analysis variable or an MNAR selection variable."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    vu.flag(VuFlag::kFcs).flag(VuFlag::kMnar);
    auto data = setuptest::numeric_data({"a", "b", "c"});
    data.aVariable.push_back({4, "s", "", record::VarType::kCharacter, 3, 0});
    frame::setup::ListInput lists = var_list({1, 2});
    lists.aClass = c.aClass;
    const auto run = setuptest::run_list_stage(
        vu, lists, data,
        [](record::RunState& rs) {
          using V = std::vector<int32_t>;
          EXPECT_EQ(rs.methods.useMnar, 1);
          EXPECT_EQ(rs.vars.nMnarLead, 1);
          EXPECT_EQ(as_vector(rs.vars.varNumbers), (V{3, 1, 2}));
          EXPECT_EQ(as_vector(rs.vars.mnarLeadIndex), (V{0, -1, -1}));
          EXPECT_EQ(as_vector(rs.vars.classIndex), (V{0, -1, -1}));
          EXPECT_EQ(as_vector(rs.vars.contIndex), (V{-1, 0, 1}));
        },
        &select_c);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
  }
}

TEST(SetupLists, NamesLabelsAndTheFreqVariable) {
  TestNode vu;
  setuptest::TestData data;
  data.aVariable = {{1, "a_rather_long_name", "A label", record::VarType::kNumeric, 8, 0},
                    {2, "b", "", record::VarType::kNumeric, 8, 0},
                    {3, "weight_n", "", record::VarType::kNumeric, 8, 0}};
  frame::setup::ListInput lists = var_list({1, 2});
  lists.aFreq = {3};
  setuptest::expect_list_stage(vu, lists, data, [](record::RunState& rs) {
    EXPECT_EQ(rs.out.rowBuffer.nameWidth, 18);
    EXPECT_EQ(rs.vars.varLabels[0].nLen, 7);
    EXPECT_EQ(std::string(rs.vars.varLabels[0].aText, 8), "A label ");
    EXPECT_EQ(rs.vars.varLabels[1].nLen, 0);
    EXPECT_EQ(rs.vars.freqGiven, 1);
    EXPECT_EQ(rs.vars.freqVarNumbers[0], 3);
    EXPECT_EQ(std::string(rs.out.freqVarName, rs.out.freqVarNameLength), "weight_n");
  });
}

}  // namespace
