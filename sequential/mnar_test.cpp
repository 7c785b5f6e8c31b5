// Tests of sequential/mnar.h (MNAR sensitivity adjustments of the MONOTONE and FCS imputations)
// and sequential/mnar_copy.h (a BY group's own MNAR records): MnarGroup, MnarSpec.
#include "sequential/mnar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "frame/setup.h"
#include "frame/setup_support.h"
#include "frame/test_support_setup.h"
#include "host/parse.h"
#include "numeric/random.h"
#include "record/grammar_names.h"
#include "sequential/mnar_copy.h"
#include "sequential/mnar_hooks.h"
#include "tests/support/host_fixture.h"

namespace {

using frame::grammar::MnarFlag;
using frame::grammar::MnarSlot;
using frame::grammar::VuFlag;
using record::RunState;
using sequential::MnarAdjustment;
using sequential::MnarObsSelection;
using setuptest::has;
using setuptest::TestNode;

constexpr int kReg = 12, kLogistic = 14, kDiscrim = 15, kPropensity = 11;

// The statements of one test: the VU node (MONOTONE or FCS and MNAR) and its MNAR items.
class Statements {
 public:
  explicit Statements(VuFlag method) { vu_.flag(method).flag(VuFlag::kMnar); }
  TestNode& vu() { return vu_; }

  // MODEL(variables / ...): the selection options are added by the caller.
  TestNode& model(std::vector<int32_t> aVar) {
    TestNode& node = append("MODEL   ");
    node.flag(MnarFlag::kModel);
    if (!aVar.empty()) node.ints(MnarSlot::kModelVariables, std::move(aVar));
    return node;
  }
  TestNode& adjust(int32_t var) {
    TestNode& node = append("ADJUST  ");
    node.flag(MnarFlag::kAdjust).ints(MnarSlot::kAdjustVariable, {var});
    return node;
  }
  // A "(variable = values)" selection in the given slots.
  void values(TestNode& node, frame::grammar::Slot varSlot, frame::grammar::Slot valueSlot,
              int32_t var, const std::vector<std::string>& aText) {
    node.ints(varSlot, {var});
    std::vector<host::ValueText>& a = aValues_.emplace_back();
    for (const std::string& z : aText) {
      host::ValueText t{};
      std::strncpy(t.zText, z.c_str(), 16);
      a.push_back(t);
    }
    host::OptionSlot& slot = node.node().aSlot[valueSlot.k];
    slot.bGiven = static_cast<uint8_t>(host::ListKind::kValues);
    slot.value.nCount = static_cast<int32_t>(a.size());
    slot.pData = a.data();
  }

 private:
  TestNode& append(const char* zKeyword) {
    TestNode& node = aNode_.emplace_back(zKeyword);
    (aNode_.size() == 1 ? vu_ : aNode_[aNode_.size() - 2]).then(node);
    return node;
  }
  TestNode vu_;
  std::deque<TestNode> aNode_;
  std::deque<std::vector<host::ValueText>> aValues_;
};

// The MNAR storage as set-up makes it, with the methods given per analysis position.
void prepare(RunState& rs, const std::vector<int32_t>& aMethod, int32_t nImpute) {
  using record::setup::run_array;
  const int32_t n = rs.vars.nVarAll;
  record::RunMethods& m = rs.methods;
  m.methodSpecified = run_array<int32_t>(rs, n);
  for (int32_t p = 0; p < n && p < static_cast<int32_t>(aMethod.size()); ++p) {
    m.methodSpecified[p] = aMethod[p];
  }
  m.mnarModelVar = run_array<int32_t>(rs, n);
  m.mnarAdjustVar = run_array<int32_t>(rs, n);
  m.mnarParmsCapacity = 5;
  m.mnarParmsSources = run_array<sequential::MnarParmsSource>(rs, 5).data();
  m.mnarSpecs = run_array<sequential::MnarVariableSpec>(rs, n).data();
  for (int32_t p = 0; p < n; ++p) {
    m.mnarSpecs[p].nCapacity = 10;
    m.mnarSpecs[p].aAdjust = run_array<MnarAdjustment>(rs, 10).data();
  }
  rs.opt.nImpute = rs.opt.nImputeGiven = nImpute;
}

// Numeric a b c d e (1..5), then character g (6) and numeric h (7), both CLASS variables.
setuptest::TestData data() {
  setuptest::TestData d = setuptest::numeric_data({"a", "b", "c", "d", "e"});
  d.aVariable.push_back({6, "g", "", record::VarType::kCharacter, 4, 0});
  d.aVariable.push_back({7, "h", "", record::VarType::kNumeric, 8, 0});
  return d;
}

// Runs the variable lists of `aVar` (CLASS `aClass`), the MNAR set-up, then `check`.
setuptest::StageRun run_mnar(Statements& st, std::vector<int32_t> aVar, std::vector<int32_t> aClass,
                             std::vector<int32_t> aMethod,
                             const std::function<void(RunState&)>& check, int32_t nImpute = 3) {
  setuptest::TestData d = data();
  frame::setup::ListInput lists = setuptest::var_list(std::move(aVar));
  lists.aClass = std::move(aClass);
  return setuptest::run_list_stage(st.vu(), lists, d, [&](RunState& rs) {
    prepare(rs, aMethod, nImpute);
    sequential::vupmnar(rs, st.vu().node());
    check(rs);
  });
}

// run_mnar for a run that must go on: an exit fails the test. Returns the log.
std::string expect_mnar(Statements& st, std::vector<int32_t> aVar, std::vector<int32_t> aClass,
                        std::vector<int32_t> aMethod, const std::function<void(RunState&)>& check,
                        int32_t nImpute = 3) {
  return setuptest::expect_went_on(
      run_mnar(st, std::move(aVar), std::move(aClass), std::move(aMethod), check, nImpute));
}

struct Window {
  int32_t kInEffect, first, last, neighbourFirst, neighbourLast;
};

Window ccmv_window(const MnarObsSelection& s) {
  return {s.ccmvKInEffect, s.windowFirst, s.windowLast, s.neighbourFirst, s.neighbourLast};
}
Window ncmv_window(const MnarObsSelection& s) {
  return {s.ncmvKInEffect, s.windowFirst, s.windowLast, s.neighbourFirst, s.neighbourLast};
}

// Windows of CCMV and NCMV on five variables a..e (n = 5, f = 0), read off the K rules.
TEST(MnarSpec, CcmvAndNcmvWindows) {
  struct Case {
    const char* zName;
    int32_t var;  // DATA= number of the modelled variable (position var - 1)
    bool bNcmv;
    int k;  // 0: K not given
    Window want;
  };
  const Case kCases[] = {
      {"ccmvDefaultK", 3, false, 0, {1, 0, 4, -1, -1}},
      {"ccmvK2", 3, false, 2, {2, 0, 3, -1, -1}},
      {"ccmvK9", 3, false, 9, {0, 0, 2, -1, -1}},
      {"ccmvKBeyondTheRest", 4, false, 3, {2, 0, 3, -1, -1}},
      {"ccmvLast", 5, false, 0, {0, 0, 4, -1, -1}},
      {"ncmvK1", 3, true, 1, {1, 0, 2, 3, 4}},
      {"ncmvLast", 5, true, 1, {0, 0, 4, -1, -1}},
      {"ncmvNoNeighbour", 4, true, 2, {2, 0, 3, -1, -1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Statements st(VuFlag::kMonotone);
    TestNode& m = st.model({c.var});
    m.flag(c.bNcmv ? MnarFlag::kNcmv : MnarFlag::kCcmv);
    if (c.k != 0) m.number(c.bNcmv ? MnarSlot::kNcmvK : MnarSlot::kCcmvK, c.k);
    expect_mnar(st, {1, 2, 3, 4, 5}, {}, {0, kReg, kReg, kReg, kReg}, [&](RunState& rs) {
      const MnarObsSelection& s = rs.methods.mnarSpecs[c.var - 1].modelObs;
      const Window w = c.bNcmv ? ncmv_window(s) : ccmv_window(s);
      EXPECT_EQ(w.kInEffect, c.want.kInEffect);
      EXPECT_EQ(w.first, c.want.first);
      EXPECT_EQ(w.last, c.want.last);
      EXPECT_EQ(w.neighbourFirst, c.want.neighbourFirst);
      EXPECT_EQ(w.neighbourLast, c.want.neighbourLast);
      EXPECT_EQ(rs.methods.mnarModelVar[c.var - 1], 1);
      EXPECT_EQ(rs.stats.trackFirstMissing, c.want.kInEffect != 0 ? 1 : 0);
    });
  }
}

// Every check of the statement, with its message and exit code.
TEST(MnarSpec, StatementErrors) {
  struct Case {
    const char* zName;
    VuFlag method;
    std::vector<int32_t> aMethod;  // per position of a b c (g and h are selection-only)
    std::vector<int32_t> aClass;
    std::function<void(Statements&)> build;
    int exitCode;
    const char* zText;
  };
  const std::vector<int32_t> kRegs = {0, kReg, kReg};
  const Case kCases[] = {
      {"modelWithoutVariables",
       VuFlag::kMonotone,
       kRegs,
       {},
       [](Statements& st) { st.model({}).flag(MnarFlag::kCcmv); },
       3000,
       "The MODEL item of the MNAR statement needs at least one variable."},
      {"modelNotAnalysed",
       VuFlag::kMonotone,
       kRegs,
       {},
       [](Statements& st) { st.model({4}).flag(MnarFlag::kCcmv); },
       3000,
       "in the MODEL item of the MNAR statement is not an analysis variable"},
      {"modelPropensity",
       VuFlag::kMonotone,
       {0, kPropensity, kReg},
       {},
       [](Statements& st) { st.model({2}).flag(MnarFlag::kCcmv); },
       3000,
       "Variable b is imputed by the PROPENSITY method; it cannot have an MNAR MODEL item."},
      {"modelFirstMonotone",
       VuFlag::kMonotone,
       kRegs,
       {},
       [](Statements& st) { st.model({1}).flag(MnarFlag::kCcmv); },
       3000,
       "cannot name a, the first variable of the MONOTONE statement"},
      {"modelTwice",
       VuFlag::kMonotone,
       kRegs,
       {},
       [](Statements& st) {
         st.model({2}).flag(MnarFlag::kCcmv);
         st.model({2}).flag(MnarFlag::kNcmv);
       },
       3000,
       "Variable b is named in more than one MODEL item"},
      {"ccmvUnderFcs",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) { st.model({2}).flag(MnarFlag::kCcmv); },
       3000,
       "MODELOBS=CCMV can be used only with the MONOTONE statement."},
      {"ncmvUnderFcs",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) { st.model({2}).flag(MnarFlag::kNcmv); },
       3000,
       "MODELOBS=NCMV can be used only with the MONOTONE statement."},
      {"selectionIsTheVariable",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) {
         TestNode& m = st.model({2});
         st.values(m, MnarSlot::kModelObsVariable, MnarSlot::kModelObsValues, 2, {"1"});
       },
       3000,
       "The MODELOBS= selection variable b cannot be the variable of the MODEL item."},
      {"selectionNotClass",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) {
         TestNode& m = st.model({2});
         st.values(m, MnarSlot::kModelObsVariable, MnarSlot::kModelObsValues, 3, {"1"});
       },
       3000,
       "The MODELOBS= selection variable c must be a CLASS variable."},
      {"adjustobsNotClass",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) {
         TestNode& a = st.adjust(2).number(MnarSlot::kShift, 1);
         st.values(a, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, 3, {"1"});
       },
       3000,
       "The ADJUSTOBS= selection variable c must be a CLASS variable."},
      {"adjustNotAnalysed",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) { st.adjust(5).number(MnarSlot::kShift, 1); },
       3000,
       "in the ADJUST item of the MNAR statement is not an analysis variable"},
      {"logisticWithoutEvent",
       VuFlag::kFcs,
       {kReg, kLogistic, kReg},
       {2},
       [](Statements& st) { st.adjust(2).number(MnarSlot::kShift, 1); },
       3000,
       "The ADJUST item of the logistic regression variable b needs EVENT=."},
      {"eventNotLogistic",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) { st.adjust(2).text(MnarSlot::kEvent, "1").number(MnarSlot::kShift, 1); },
       3000,
       "EVENT= can be given only for a variable imputed by the LOGISTIC method; b is not."},
      {"adjustDiscrim",
       VuFlag::kFcs,
       {kReg, kDiscrim, kReg},
       {2},
       [](Statements& st) { st.adjust(2).number(MnarSlot::kShift, 1); },
       3000,
       "Variable b is imputed by the PROPENSITY or DISCRIM method; it cannot be adjusted."},
      {"adjustFirstMonotone",
       VuFlag::kMonotone,
       kRegs,
       {},
       [](Statements& st) { st.adjust(1).number(MnarSlot::kShift, 1); },
       3000,
       "The ADJUST item of the MNAR statement cannot name a"},
      {"scaleNotPositive",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {},
       [](Statements& st) { st.adjust(2).number(MnarSlot::kScale, 0); },
       3000,
       "The SCALE= value of the ADJUST item of variable b must be greater than 0."},
      {"scaleLogistic",
       VuFlag::kFcs,
       {kReg, kLogistic, kReg},
       {2},
       [](Statements& st) { st.adjust(2).text(MnarSlot::kEvent, "1").number(MnarSlot::kScale, 2); },
       3000,
       "Variable b is imputed by the LOGISTIC method; its values cannot be scaled."},
      {"nothingToAdjust",
       VuFlag::kFcs,
       {kReg, kReg, kReg},
       {6},
       [](Statements& st) {
         TestNode& a = st.adjust(2);
         st.values(a, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, 6, {"x"});
       },
       3000,
       "The ADJUST item of variable b gives no SHIFT=, SIGMA=, SCALE= or PARMS= adjustment."},
      {"nothingToAdjustLogistic",
       VuFlag::kFcs,
       {kReg, kLogistic, kReg},
       {2},
       [](Statements& st) { st.adjust(2).text(MnarSlot::kEvent, "1"); },
       3000,
       "The ADJUST item of variable b gives no SHIFT=, SIGMA= or PARMS= adjustment."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Statements st(c.method);
    c.build(st);
    const auto run = run_mnar(st, {1, 2, 3}, c.aClass, c.aMethod,
                              [](RunState&) { FAIL() << "the run went on"; });
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
  }
}

// Regression: the "no adjustment values" check passed whenever an earlier item had PARMS=, so an
// item with nothing to adjust was a silent no-op. Only the item's own PARMS= counts.
TEST(MnarSpec, AnEarlierParmsDoesNotExcuseAnEmptyItem) {
  Statements st(VuFlag::kFcs);
  st.adjust(2).number(MnarSlot::kShift, 1);
  TestNode& a = st.adjust(3);
  st.values(a, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, 6, {"x"});
  const auto run = run_mnar(st, {1, 2, 3}, {6}, {kReg, kReg, kReg},
                            [](RunState&) { FAIL() << "the run went on"; });
  EXPECT_EQ(run.exitCode, 3000) << run.log;
  EXPECT_TRUE(has(run.log, "The ADJUST item of variable c gives no")) << run.log;
}

// Selection-only variables go in front in order of first appearance; values are kept
// left-justified; adjustments keep their statement values and the column flags.
TEST(MnarSpec, SelectionsAndAdjustments) {
  Statements st(VuFlag::kFcs);
  TestNode& m = st.model({2, 3});
  st.values(m, MnarSlot::kModelObsVariable, MnarSlot::kModelObsValues, 7, {"1", " 2"});
  TestNode& a1 = st.adjust(2).number(MnarSlot::kShift, -2).number(MnarSlot::kSigma, 1e-11);
  st.values(a1, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, 6, {"x"});
  st.adjust(2).number(MnarSlot::kScale, 1.5);
  st.adjust(4).text(MnarSlot::kEvent, "  yes").number(MnarSlot::kShift, 0.5);
  expect_mnar(st, {1, 2, 3, 4}, {4, 6, 7}, {0, 0, kReg, kReg, kReg, kLogistic}, [](RunState& rs) {
    // h (7) and g (6) in front, in order of first appearance; then a b c d.
    ASSERT_EQ(rs.vars.nMnarLead, 2);
    EXPECT_EQ(rs.vars.varNumbers[0], 7);
    EXPECT_EQ(rs.vars.varNumbers[1], 6);
    const sequential::MnarVariableSpec& b = rs.methods.mnarSpecs[3];
    const sequential::MnarVariableSpec& c = rs.methods.mnarSpecs[4];
    EXPECT_EQ(b.bModel, 1);
    EXPECT_EQ(c.bModel, 1);
    EXPECT_EQ(b.modelObs.variable, 0);
    EXPECT_EQ(b.modelObs.bValueList, 1);
    ASSERT_EQ(b.modelObs.nText, 2);
    EXPECT_EQ(b.modelObs.aText[1].nLen, 1);
    EXPECT_EQ(b.modelObs.aText[1].aText[0], '2');
    ASSERT_EQ(b.nAdjust, 2);
    EXPECT_EQ(b.aAdjust[0].shift, -2);
    EXPECT_EQ(b.aAdjust[0].sigma, 0.0);  // at most 1.11e-10: stored as 0
    EXPECT_EQ(b.aAdjust[0].obs.variable, 1);
    EXPECT_EQ(b.aAdjust[1].scale, 1.5);
    EXPECT_EQ(b.aAdjust[1].iParms, -1);
    EXPECT_EQ(rs.methods.mnarAdjustVar[3], 1);
    const MnarAdjustment& d = rs.methods.mnarSpecs[5].aAdjust[0];
    EXPECT_EQ(d.bEvent, 1);
    EXPECT_EQ(d.nEvent, 3);
    EXPECT_EQ(std::string(d.aEvent, 3), "yes");
    const sequential::MnarRun& r = *rs.methods.mnarRun;
    EXPECT_EQ(r.bShiftColumn, 1);
    EXPECT_EQ(r.bSigmaUsed, 1);  // SIGMA= given, even though stored as 0
    EXPECT_EQ(r.bScaleColumn, 1);
    EXPECT_EQ(b.aAdjust[0].nImputeAllocated, 3);
  });
}

// Ten ADJUST items of one variable: the array doubles before the tenth is added.
TEST(MnarSpec, AdjustmentArrayGrows) {
  Statements st(VuFlag::kFcs);
  for (int i = 0; i < 12; ++i) st.adjust(2).number(MnarSlot::kShift, i);
  expect_mnar(st, {1, 2, 3}, {}, {kReg, kReg, kReg}, [](RunState& rs) {
    const sequential::MnarVariableSpec& b = rs.methods.mnarSpecs[1];
    EXPECT_EQ(b.nAdjust, 12);
    EXPECT_EQ(b.nCapacity, 20);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(b.aAdjust[i].shift, i);
  });
}

// Twelve distinct selection variables: the collected array doubles and keeps them in order.
TEST(MnarSpec, SelectionVariablesInOrderOfFirstAppearance) {
  Statements st(VuFlag::kFcs);
  const std::vector<int32_t> aSel = {7, 6, 7, 3, 12, 11, 10, 9, 8, 13, 14, 15, 16, 6};
  for (int32_t v : aSel) {
    TestNode& a = st.adjust(2).number(MnarSlot::kShift, 1);
    st.values(a, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, v, {"x"});
  }
  std::vector<int32_t> aGot;
  vutest::HostFixture host;
  host.expect_step([&] {
    const auto pRs = setuptest::new_run_state();
    int32_t n = 0;
    int32_t* a = nullptr;
    sequential::vupmvar(*pRs, st.vu().node(), &n, &a);
    aGot.assign(a, a + n);
  });
  EXPECT_EQ(aGot, (std::vector<int32_t>{7, 6, 3, 12, 11, 10, 9, 8, 13, 14, 15, 16}));
}

}  // namespace

namespace {

// The BY-group state the pattern sort leaves under MONOTONE: observed counts per pattern group,
// the 1-based first group in which each position is missing, the gap flag.
void set_patterns(RunState& rs, std::vector<int32_t> aObserved, bool bGap) {
  using record::setup::run_array;
  const int32_t n = rs.vars.nVarAll;
  if (rs.vars.groupObserved.empty()) {
    rs.vars.groupObserved = run_array<int32_t>(rs, n + 1);
    rs.vars.firstMissingGroup = run_array<int32_t>(rs, n);
  }
  std::fill(rs.vars.firstMissingGroup.begin(), rs.vars.firstMissingGroup.end(), 0);
  for (size_t g = 0; g < aObserved.size(); ++g) {
    rs.vars.groupObserved[g] = aObserved[g];
    for (int32_t p = aObserved[g]; p < n; ++p) {
      if (rs.vars.firstMissingGroup[p] == 0)
        rs.vars.firstMissingGroup[p] = static_cast<int32_t>(g + 1);
    }
  }
  rs.stats.nPatternGroups = static_cast<int32_t>(aObserved.size());
  rs.stats.nonMonotoneStep = bGap ? 1 : 0;
}

std::string display(const MnarObsSelection& s) {
  return std::string(s.aDisplay, static_cast<size_t>(s.nDisplay));
}

}  // namespace

// Regression: a BY group with a gap moved the CCMV and NCMV windows in place, so every later
// group kept the moved windows. Each group now starts from the windows set up for the run.
TEST(MnarGroup, AGapMovesOnlyThatGroupsWindows) {
  Statements st(VuFlag::kMonotone);
  st.model({3}).flag(MnarFlag::kCcmv).number(MnarSlot::kCcmvK, 2);
  st.model({2}).flag(MnarFlag::kNcmv).number(MnarSlot::kNcmvK, 1);
  expect_mnar(st, {1, 2, 3, 4, 5}, {}, {0, kReg, kReg, kReg, kReg}, [](RunState& rs) {
    rs.stats.varStatus = record::setup::run_array<int32_t>(rs, 5);
    const MnarObsSelection& c = rs.methods.mnarSpecs[2].modelObs;
    const MnarObsSelection& b = rs.methods.mnarSpecs[1].modelObs;
    struct Group {
      const char* zName;
      std::vector<int32_t> aObserved;
      bool bGap;
      int32_t cLast, bNeighbour;
      const char* zC;
      const char* zB;
    };
    // Without a gap the set-up windows: c's CCMV(K=2) (0, 3); b's NCMV(K=1) neighbour (2, 4).
    // With observed counts 5, 3, 1: c observed in d = 2 groups, m = 2, last = obs(2) - 1 = 2;
    // b: t = 2 + 1 - 1 = 2, neighbour first = obs(2) = 3.
    const Group kGroups[] = {
        {"gap", {5, 3, 1}, true, 2, 3, "Observed a through c", "Observed a and b, missing d and e"},
        {"noGapAfter",
         {5, 4, 3},
         false,
         3,
         2,
         "Observed a through d",
         "Observed a and b, missing c through e"},
    };
    for (const Group& g : kGroups) {
      SCOPED_TRACE(g.zName);
      sequential::vupmset(rs);  // clears the gap flag of the previous group
      EXPECT_EQ(rs.stats.nonMonotoneStep, 0);
      set_patterns(rs, g.aObserved, g.bGap);
      sequential::vupmst1(rs);
      sequential::vupcobs(rs);
      EXPECT_EQ(c.groupWindowLast, g.cLast);
      EXPECT_EQ(c.variable, g.cLast);
      EXPECT_EQ(b.groupNeighbourFirst, g.bNeighbour);
      EXPECT_EQ(b.variable, g.bNeighbour);
      EXPECT_EQ(c.windowLast, 3);  // the set-up windows stay
      EXPECT_EQ(b.neighbourFirst, 2);
      EXPECT_EQ(display(c), g.zC);
      EXPECT_EQ(display(b), g.zB);
      EXPECT_EQ(rs.methods.mnarModelTables, 1);
    }
  });
}

// NCMV(K=3) for a variable observed in only two pattern groups of a group with a gap: no
// restriction (neighbour window first -1).
TEST(MnarGroup, NcmvBeyondTheObservedGroupsHasNoRestriction) {
  Statements st(VuFlag::kMonotone);
  st.model({2}).flag(MnarFlag::kNcmv).number(MnarSlot::kNcmvK, 3);
  expect_mnar(st, {1, 2, 3, 4, 5, 7}, {}, {0, kReg, kReg, kReg, kReg, kReg}, [](RunState& rs) {
    rs.stats.varStatus = record::setup::run_array<int32_t>(rs, 6);
    const MnarObsSelection& b = rs.methods.mnarSpecs[1].modelObs;
    ASSERT_EQ(b.ncmvKInEffect, 3);
    sequential::vupmset(rs);
    set_patterns(rs, {6, 4, 1}, true);
    sequential::vupmst1(rs);
    sequential::vupcobs(rs);
    EXPECT_EQ(b.groupNeighbourFirst, -1);
    EXPECT_EQ(b.variable, -1);
  });
}

// Statement values, SIGMA= draws in variable, adjustment, imputation order, display texts and
// the widths of the tables.
TEST(MnarGroup, PerImputationShiftsAndTexts) {
  Statements st(VuFlag::kFcs);
  TestNode& a1 = st.adjust(2).number(MnarSlot::kShift, 1).number(MnarSlot::kSigma, 0.5);
  st.values(a1, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, 6, {"x", "yy"});
  st.adjust(3).number(MnarSlot::kScale, 2);
  st.adjust(2).number(MnarSlot::kSigma, 0.25);
  expect_mnar(st, {1, 2, 3}, {6}, {0, kReg, kReg, kReg}, [](RunState& rs) {
    rs.stats.varStatus = record::setup::run_array<int32_t>(rs, 4);
    rs.opt.seedState = 4711;
    numeric::RandomStream expected = 4711;
    sequential::vupmset(rs);
    const sequential::MnarVariableSpec& b = rs.methods.mnarSpecs[2];
    const sequential::MnarVariableSpec& c = rs.methods.mnarSpecs[3];
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(b.aAdjust[0].aShift[i], 1 + 0.5 * numeric::zrannor(&expected));
      EXPECT_EQ(b.aAdjust[0].aScale[i], 1.0);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(b.aAdjust[1].aShift[i], 0.25 * numeric::zrannor(&expected));
    }
    EXPECT_EQ(rs.opt.seedState, expected);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.aAdjust[0].aShift[i], 0.0);
      EXPECT_EQ(c.aAdjust[0].aScale[i], 2.0);
    }
    EXPECT_EQ(display(b.aAdjust[0].obs), "g = x yy");
    EXPECT_EQ(display(b.aAdjust[1].obs), "");
    const sequential::MnarRun& r = *rs.methods.mnarRun;
    EXPECT_EQ(r.bValuesVary, 1);
    EXPECT_EQ(r.obsAdjustWidth, 8);
    EXPECT_EQ(r.impVarAdjustWidth, 1);
    EXPECT_EQ(rs.methods.mnarAdjustTables, 1);
    EXPECT_EQ(rs.methods.mnarModelTables, 0);
  });
}

// A BY group run beside others writes its MNAR records in a copy of its own (own_group_mnar):
// its display texts, widths and per-imputation shifts and scales leave the driver's records as
// they were, which MnarSnapshot confirms, and the snapshot names the records the driver's own
// group then writes. Regression: groups side by side once shared these records, and a group's
// display text being built showed "C" for "Complete cases" in another group's table.
TEST(MnarGroup, AGroupsCopyLeavesTheDriversRecords) {
  Statements st(VuFlag::kFcs);
  TestNode& a1 = st.adjust(2).number(MnarSlot::kShift, 1).number(MnarSlot::kSigma, 0.5);
  st.values(a1, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, 6, {"x", "yy"});
  st.values(st.model({3}), MnarSlot::kModelObsVariable, MnarSlot::kModelObsValues, 6, {"x"});
  expect_mnar(st, {1, 2, 3}, {6}, {0, kReg, kReg, kReg}, [](RunState& rs) {
    rs.stats.varStatus = record::setup::run_array<int32_t>(rs, 4);
    const sequential::MnarSnapshot before(rs);
    RunState c = rs;
    ASSERT_TRUE(sequential::own_group_mnar(c, rs.runPool));
    sequential::vupmset(c);
    EXPECT_EQ(before.changed(rs), std::vector<std::string>{});
    const sequential::MnarVariableSpec& b = c.methods.mnarSpecs[2];
    EXPECT_EQ(display(b.aAdjust[0].obs), "g = x yy");
    EXPECT_EQ(display(c.methods.mnarSpecs[3].modelObs), "g = x");
    EXPECT_EQ(b.aAdjust[0].nImputeAllocated, 3);
    EXPECT_EQ(c.methods.mnarRun->obsAdjustWidth, 8);
    EXPECT_EQ(rs.methods.mnarRun->obsAdjustWidth, 0);

    // The driver's own group: its shifts sized anew in its records, its texts and widths built.
    sequential::vupmset(rs);
    EXPECT_EQ(
        before.changed(rs),
        (std::vector<std::string>{
            "methods.mnarRun", "methods.mnarSpecs", "methods.mnarSpecs[2].aAdjust",
            "methods.mnarSpecs[2].aAdjust[0].aShift", "methods.mnarSpecs[2].aAdjust[0].aScale"}));
    // A copy made now holds the driver's shifts, and the group's draws leave them.
    const sequential::MnarSnapshot after(rs);
    RunState d = rs;
    ASSERT_TRUE(sequential::own_group_mnar(d, rs.runPool));
    EXPECT_NE(d.methods.mnarSpecs[2].aAdjust[0].aShift, rs.methods.mnarSpecs[2].aAdjust[0].aShift);
    d.opt.seedState = 99;
    sequential::vupmset(d);
    EXPECT_EQ(after.changed(rs), std::vector<std::string>{});
    EXPECT_NE(d.methods.mnarSpecs[2].aAdjust[0].aShift[0],
              rs.methods.mnarSpecs[2].aAdjust[0].aShift[0]);
  });
}

// A selection text that would pass 256 characters stays empty; its row is still built.
TEST(MnarGroup, ASelectionTextPastTheLimitStaysEmpty) {
  Statements st(VuFlag::kFcs);
  TestNode& m = st.model({2});
  st.values(m, MnarSlot::kModelObsVariable, MnarSlot::kModelObsValues, 6,
            std::vector<std::string>(16, "abcdefghijklmnop"));
  expect_mnar(st, {1, 2, 3}, {6}, {0, kReg, kReg, kReg}, [](RunState& rs) {
    rs.stats.varStatus = record::setup::run_array<int32_t>(rs, 4);
    sequential::vupmset(rs);
    const MnarObsSelection& s = rs.methods.mnarSpecs[2].modelObs;
    EXPECT_EQ(s.nDisplayBuilt, 1);
    EXPECT_EQ(s.nDisplay, 0);
  });
}

// A selection variable from the VAR list with missing values in the group ends the run.
TEST(MnarGroup, ASelectionVariableWithMissingValuesEndsTheRun) {
  Statements st(VuFlag::kFcs);
  TestNode& m = st.model({2});
  st.values(m, MnarSlot::kModelObsVariable, MnarSlot::kModelObsValues, 7, {"1"});
  const auto run = run_mnar(st, {1, 2, 7}, {7}, {kReg, kReg, kDiscrim}, [](RunState& rs) {
    rs.stats.varStatus = record::setup::run_array<int32_t>(rs, 3);
    rs.stats.varStatus[2] = 1;
    sequential::vupmset(rs);
    FAIL() << "the run went on";
  });
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_TRUE(has(run.log, "The MODELOBS= selection variable h has missing values")) << run.log;
}

// Membership of the current record and the adjustment that applies to it.
TEST(MnarGroup, MembershipAndAdjustments) {
  Statements st(VuFlag::kFcs);
  TestNode& a = st.adjust(2).number(MnarSlot::kShift, 3).number(MnarSlot::kScale, 1.5);
  st.values(a, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, 6, {"x"});
  expect_mnar(st, {1, 2}, {6}, {0, kReg, kReg}, [](RunState& rs) {
    using record::setup::run_array;
    // Record: a, b (standardised), then g's formatted value (4 bytes) and raw value (4 bytes).
    rs.rec.layout = record::RecordLayout::make(1, 2, 0, 4, 4);
    rs.rec.recordBuffer = run_array<char>(rs, rs.rec.layout.nLength);
    rs.rec.classFmtOffsets = run_array<int32_t>(rs, 2);
    rs.rec.classFmtWidths = run_array<int32_t>(rs, 1);
    rs.rec.classFmtOffsets[1] = rs.rec.classFmtWidths[0] = 4;
    rs.stats.varStatus = run_array<int32_t>(rs, 3);
    rs.stats.stdLocation = run_array<double>(rs, 2);
    rs.stats.stdScale = run_array<double>(rs, 2);
    rs.stats.stdLocation[1] = 10;
    rs.stats.stdScale[1] = 2;
    sequential::vupmset(rs);
    char* pRecord = rs.rec.recordBuffer.data();
    auto set_g = [&](const char* z) { std::memcpy(rs.rec.layout.class_formatted(pRecord), z, 4); };
    double* aValue = rs.rec.layout.values(pRecord);
    MnarAdjustment& adj = rs.methods.mnarSpecs[2].aAdjust[0];
    rs.nImputationsDone = 2;
    double d = 0, c = 0;
    int32_t event = 0;
    set_g("  x ");
    EXPECT_EQ(sequential::vupmobs(rs, 2, adj.obs), 1);
    sequential::vupmadj(rs, 2, 0, &d, &c, &event);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(c, 1.5);
    EXPECT_EQ(event, -1);
    // Data scale x = 2 v + 10 goes to 1.5 x + 3: v goes to 1.5 v + 3/2 + 0.5 * 10 / 2.
    EXPECT_DOUBLE_EQ(sequential::adjust_standardised(rs, 2, 1.0), 1.5 + 1.5 + 2.5);
    set_g("xx  ");
    EXPECT_EQ(sequential::vupmobs(rs, 2, adj.obs), 0);
    sequential::vupmadj(rs, 2, 0, &d, &c, &event);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(c, 1);
    set_g("    ");
    EXPECT_EQ(sequential::vupmobs(rs, 2, adj.obs), 0);
    // The filled-in pass is never adjusted; a missing per-imputation value means none.
    set_g("x   ");
    rs.fit.fillPass = 1;
    sequential::vupmadj(rs, 2, 0, &d, &c, &event);
    EXPECT_EQ(d, 0);
    rs.fit.fillPass = 0;
    adj.aShift[1] = std::nan("");
    sequential::vupmadj(rs, 2, 0, &d, &c, &event);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(c, 1.5);
    // CCMV and NCMV on the numeric b decide by its missing value.
    MnarObsSelection s{};
    s.variable = 2;
    s.ccmvKInEffect = 1;
    aValue[1] = std::nan("");
    EXPECT_EQ(sequential::vupmobs(rs, 2, s), 0);
    aValue[1] = 0.5;
    EXPECT_EQ(sequential::vupmobs(rs, 2, s), 1);
    s.ccmvKInEffect = 0;
    s.ncmvKInEffect = 1;
    EXPECT_EQ(sequential::vupmobs(rs, 2, s), 0);
    s.variable = -1;  // no neighbour window: no restriction
    EXPECT_EQ(sequential::vupmobs(rs, 2, s), 1);
  });
}

// The adjusted models against arithmetic done apart. One imputed position whose adjustments are
// given directly (imputation 2 of 2: the second per-imputation value applies, the first would
// differ), a design row x = (1, 0.7) and drawn parameters theta. The expected probabilities are
// formed here from the logits: a SHIFT d and a SCALE c move the logit of the adjusted level, or
// of the event level of a binary model, from l to c l + d.
namespace adjusted {

double logistic(double v) {
  return 1.0 / (1.0 + std::exp(-v));
}

struct Item {
  int32_t level;  // the EVENT level (REG: ignored)
  double shift, scale;
};

// A RunState for position 0 with the given items, at imputation 2.
struct AdjustedRun {
  explicit AdjustedRun(const std::vector<Item>& aItem) {
    for (const Item& item : aItem) {
      MnarAdjustment a{};
      a.iParms = -1;
      a.eventLevel = item.level;
      a.nImputeAllocated = 2;
      a.shift = item.shift;
      a.scale = item.scale;
      aAdjust.push_back(a);
    }
    aShift.resize(2 * aItem.size());
    aScale.resize(2 * aItem.size());
    for (size_t i = 0; i < aItem.size(); ++i) {
      // Imputation 1 carries other values: only those of imputation 2 may show.
      aShift[2 * i] = aItem[i].shift + 5;
      aShift[2 * i + 1] = aItem[i].shift;
      aScale[2 * i] = aItem[i].scale + 3;
      aScale[2 * i + 1] = aItem[i].scale;
      aAdjust[i].aShift = &aShift[2 * i];
      aAdjust[i].aScale = &aScale[2 * i];
    }
    spec.nAdjust = static_cast<int32_t>(aAdjust.size());
    spec.nCapacity = spec.nAdjust;
    spec.aAdjust = aAdjust.data();
    rs.methods.useMnar = 1;
    rs.methods.mnarSpecs = &spec;
    rs.nImputationsDone = 2;
    rs.vars.contIndex = aContIndex;
    rs.stats.stdLocation = aLocation;
    rs.stats.stdScale = aScaleOfData;
  }
  RunState rs{};
  sequential::MnarVariableSpec spec{};
  std::vector<MnarAdjustment> aAdjust;
  std::vector<double> aShift, aScale;
  std::vector<int32_t> aContIndex = {0};
  std::vector<double> aLocation = {0.0}, aScaleOfData = {1.0};
};

// The level probabilities (differences of the cumulative ones) of a LOGISTIC position.
std::vector<double> level_probabilities(const std::vector<Item>& aItem, const double* theta,
                                        int32_t k, bool bGlogit) {
  AdjustedRun run(aItem);
  const double x[2] = {1.0, 0.7};
  std::vector<double> aCumulative(static_cast<size_t>(k), -1.0);
  sequential::mnar_level_probabilities(run.rs, 0, x, theta, 2, k, bGlogit, aCumulative.data());
  std::vector<double> aProb(static_cast<size_t>(k));
  for (int32_t L = 0; L < k; ++L) aProb[L] = aCumulative[L] - (L == 0 ? 0.0 : aCumulative[L - 1]);
  return aProb;
}

}  // namespace adjusted

// Binary, ordinal and generalized-logit LOGISTIC: the probability the level is drawn from.
TEST(MnarAdjust, LevelProbabilitiesFollowTheAdjustedLogits) {
  using adjusted::Item;
  using adjusted::logistic;
  // Binary and ordinal (cumulative logits): intercepts, then the slope. Logit of level 0 at x:
  // binary -0.4 + 0.7 * 0.8 = 0.16; ordinal (k = 3) the cumulative logits -0.5 + 0.56 = 0.06 and
  // 1.2 + 0.56 = 1.76.
  const double aBinary[] = {-0.4, 0.8};
  const double aOrdinal[] = {-0.5, 1.2, 0.8};
  const double l0 = 0.16, c0 = 0.06, c1 = 1.76;
  // Generalized logit (k = 3, theta level-major by column): level logits 0.3 + 0.7 * -1.1 = -0.47
  // and -0.2 + 0.7 * 0.9 = 0.43 against the last level's 0.
  const double aGlogit[] = {0.3, -0.2, -1.1, 0.9};
  const double g0 = -0.47, g1 = 0.43;
  auto softmax = [](std::vector<double> a) {
    double sum = 0.0;
    for (const double v : a) sum += std::exp(v);
    for (double& v : a) v = std::exp(v) / sum;
    return a;
  };
  // Ordinal: the adjusted level's new probability, the others rescaled to fill 1 in proportion to
  // their unadjusted ones.
  auto rescaled = [](std::vector<double> a, int32_t L, double pL) {
    const double rest = 1.0 - a[L];
    for (size_t i = 0; i < a.size(); ++i) a[i] = i == size_t(L) ? pL : a[i] * (1.0 - pL) / rest;
    return a;
  };
  const std::vector<double> ordinal = {logistic(c0), logistic(c1) - logistic(c0),
                                       1.0 - logistic(c1)};
  struct Case {
    const char* zName;
    std::vector<Item> aItem;
    const double* theta;
    int32_t k;
    bool bGlogit;
    std::vector<double> aWant;
  };
  const Case kCases[] = {
      // Binary: the event level's logit, whichever level the event is.
      {"binary event 0 shift",
       {{0, 3, 1}},
       aBinary,
       2,
       false,
       {logistic(l0 + 3), 1 - logistic(l0 + 3)}},
      {"binary event 0 negative shift",
       {{0, -3, 1}},
       aBinary,
       2,
       false,
       {logistic(l0 - 3), 1 - logistic(l0 - 3)}},
      {"binary event 1 shift",
       {{1, 3, 1}},
       aBinary,
       2,
       false,
       {1 - logistic(-l0 + 3), logistic(-l0 + 3)}},
      {"binary event 0 scale",
       {{0, 0, 2.5}},
       aBinary,
       2,
       false,
       {logistic(2.5 * l0), 1 - logistic(2.5 * l0)}},
      {"binary event 1 scale and shift",
       {{1, 1.5, 2.5}},
       aBinary,
       2,
       false,
       {1 - logistic(-2.5 * l0 + 1.5), logistic(-2.5 * l0 + 1.5)}},
      {"binary two items in order",
       {{0, 1, 2}, {1, 0.5, 3}},
       aBinary,
       2,
       false,
       {logistic(3 * (2 * l0 + 1) - 0.5), 1 - logistic(3 * (2 * l0 + 1) - 0.5)}},
      {"binary item of no level",
       {{-1, 3, 2}},
       aBinary,
       2,
       false,
       {logistic(l0), 1 - logistic(l0)}},
      // Ordinal: the first level's cumulative logit; the last level's logit against the one
      // before; a middle level's cumulative logit, less the level below.
      {"ordinal first level shift",
       {{0, 2, 1}},
       aOrdinal,
       3,
       false,
       rescaled(ordinal, 0, logistic(c0 + 2))},
      {"ordinal first level scale",
       {{0, 0, 3}},
       aOrdinal,
       3,
       false,
       rescaled(ordinal, 0, logistic(3 * c0))},
      {"ordinal last level shift",
       {{2, 2, 1}},
       aOrdinal,
       3,
       false,
       rescaled(ordinal, 2, logistic(-c1 + 2))},
      {"ordinal last level negative shift",
       {{2, -1, 1}},
       aOrdinal,
       3,
       false,
       rescaled(ordinal, 2, logistic(-c1 - 1))},
      {"ordinal middle level shift",
       {{1, 1, 1}},
       aOrdinal,
       3,
       false,
       rescaled(ordinal, 1, logistic(c1 + 1) - logistic(c0))},
      {"ordinal middle level scale",
       {{1, 0, 0.5}},
       aOrdinal,
       3,
       false,
       rescaled(ordinal, 1, logistic(0.5 * c1) - logistic(c0))},
      // Generalized logit: any level, the reference level's 0 included.
      {"glogit first level shift", {{0, 2, 1}}, aGlogit, 3, true, softmax({g0 + 2, g1, 0})},
      {"glogit second level scale", {{1, 0, 2}}, aGlogit, 3, true, softmax({g0, 2 * g1, 0})},
      {"glogit reference level shift", {{2, -1.5, 4}}, aGlogit, 3, true, softmax({g0, g1, -1.5})},
      {"glogit two levels",
       {{0, 1, 1}, {1, -1, 0.5}},
       aGlogit,
       3,
       true,
       softmax({g0 + 1, 0.5 * g1 - 1, 0})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::vector<double> aGot =
        adjusted::level_probabilities(c.aItem, c.theta, c.k, c.bGlogit);
    for (int32_t L = 0; L < c.k; ++L) EXPECT_NEAR(aGot[L], c.aWant[L], 1e-12) << "level " << L;
  }
}

// REG and REGPMM: a value v on the standardised scale of a variable with location m and scale s
// is x = m + s v on the data scale; every item moves x to c x + d, in order.
TEST(MnarAdjust, ContinuousValuesMoveOnTheDataScale) {
  using adjusted::Item;
  struct Case {
    std::vector<Item> aItem;
    double m, s, v;
  };
  const Case kCases[] = {
      {{{-1, 1.5, 1}}, 0, 1, 0.3},
      {{{-1, -1.5, 1}}, 10, 2, 0.3},
      {{{-1, 0, 2}}, 10, 2, -0.4},
      {{{-1, 3, 1.5}}, -4, 0.5, 1.2},
      {{{-1, 1, 2}, {-1, -2, 0.5}}, 7, 3, 0.25},
  };
  for (const Case& c : kCases) {
    adjusted::AdjustedRun run(c.aItem);
    run.aLocation[0] = c.m;
    run.aScaleOfData[0] = c.s;
    double x = c.m + c.s * c.v;
    for (const Item& item : c.aItem) x = item.scale * x + item.shift;
    const double got = sequential::adjust_standardised(run.rs, 0, c.v);
    EXPECT_NEAR(c.m + c.s * got, x, 1e-12) << "m " << c.m << " s " << c.s << " v " << c.v;
  }
}

// SIGMA= draws each imputation's shift from a normal distribution about SHIFT= with that standard
// deviation: over 4000 imputations the mean lies within 4 standard errors of SHIFT= (4 * 0.5 /
// sqrt(4000) = 0.032) and the standard deviation within 4 of its own (4 * 0.5 / sqrt(8000) =
// 0.022) of SIGMA=. The scale stays the statement's.
TEST(MnarAdjust, SigmaSpreadsTheShiftAboutItsValue) {
  constexpr int32_t nImpute = 4000;
  struct Case {
    double shift, sigma;
  };
  for (const Case c : {Case{1.0, 0.5}, Case{-2.0, 0.5}, Case{0.0, 0.5}}) {
    Statements st(VuFlag::kFcs);
    st.adjust(2).number(MnarSlot::kShift, c.shift).number(MnarSlot::kSigma, c.sigma);
    expect_mnar(
        st, {1, 2}, {}, {kReg, kReg},
        [&](RunState& rs) {
          rs.stats.varStatus = record::setup::run_array<int32_t>(rs, 2);
          rs.opt.seedState = 97;
          sequential::vupmset(rs);
          const MnarAdjustment& a = rs.methods.mnarSpecs[1].aAdjust[0];
          double sum = 0.0, sumSq = 0.0;
          for (int32_t i = 0; i < nImpute; ++i) {
            sum += a.aShift[i];
            sumSq += a.aShift[i] * a.aShift[i];
            EXPECT_EQ(a.aScale[i], 1.0);
          }
          const double mean = sum / nImpute;
          const double sd = std::sqrt((sumSq - sum * mean) / (nImpute - 1));
          EXPECT_NEAR(mean, c.shift, 0.032) << "shift " << c.shift;
          EXPECT_NEAR(sd, c.sigma, 0.022) << "shift " << c.shift;
        },
        nImpute);
  }
}
