// Tests of the FCS passes: the rotation of the utility files over the imputed variables (with a
// recording model), the switches the models read during each pass, the completed-data statistics
// and the filled-in models' default effects.
#include "sequential/fcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "effects/lev_model.h"
#include "host/memory_account.h"
#include "host/services.h"
#include "host/utility.h"
#include "levelize/levelize.h"
#include "runtime/data/library.h"
#include "runtime/utility/test_support_open_request.h"
#include "sequential/fcs_internal.h"
#include "sequential/held_records.h"
#include "sequential/methods.h"
#include "sequential/model_table.h"
#include "sequential/sequential.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using record::RunState;

constexpr host::Handle kSort = 101, kMon1 = 102, kMon2 = 103, kMon3 = 104;

// What a model saw when it was called.
struct Call {
  int32_t p;
  int32_t method;
  int roundFlag;
  host::Handle in, out, scratch;
  int32_t fillPass, readFcsFlags;
  bool bPrecedingMaps, bFilledInSet;
};

std::vector<Call> g_calls;
int32_t g_failAt = -1;  // the position whose model fails

// A run state with n continuous positions (no data behind them): every position imputed by
// `method` and with missing values unless the test changes it.
struct PassRun {
  explicit PassRun(int32_t n, int32_t method = 12)
      : aMethod(n, method),
        aStatus(n, 1),
        aOrder(n),
        aLevels(n),
        aClass(n, -1),
        aPrec(n),
        aFull(n, n),
        aModelFill(n),
        aModelFull(n) {
    for (int32_t p = 0; p < n; ++p) aOrder[p] = p, aPrec[p] = p + 1;
    rs.vars.nVarAll = rs.vars.nVar = n;
    rs.methods.useFcs = 1;
    rs.methods.methodInEffect = aMethod;
    rs.methods.fcsVarOrder = aOrder;
    rs.methods.nLevels = aLevels;
    rs.methods.levModelFill = aModelFill.data();
    rs.methods.levModelFull = aModelFull.data();
    rs.methods.levModelCurrent = aModelFull.data();
    rs.vars.classIndex = aClass;
    rs.stats.varStatus = aStatus;
    for (auto* pMap : {&rs.vars.precContCount, &rs.vars.precClassCount, &rs.vars.precCharClassCount,
                       &rs.vars.precNumClassCount}) {
      *pMap = aPrec;
    }
    for (auto* pMap : {&rs.vars.fullContCount, &rs.vars.fullClassCount, &rs.vars.fullCharClassCount,
                       &rs.vars.fullNumClassCount}) {
      *pMap = aFull;
    }
    rs.files.fileSort = kSort;
    rs.files.fileMon1 = kMon1;
    rs.files.fileMon2 = kMon2;
    rs.files.fileMon3 = kMon3;
    g_calls.clear();
    g_failAt = -1;
  }
  RunState rs{};
  std::vector<int32_t> aMethod, aStatus, aOrder, aLevels, aClass, aPrec, aFull;
  std::vector<effects::LevModel> aModelFill, aModelFull;
};

int record(RunState& rs, int32_t p, int32_t method, int roundFlag, host::Handle in,
           host::Handle out, host::Handle scratch) {
  g_calls.push_back({p, method, roundFlag, in, out, scratch, rs.fit.fillPass,
                     rs.methods.readingFcsFlags,
                     rs.methods.curContCount.data() == rs.vars.precContCount.data(),
                     rs.methods.levModelCurrent == rs.methods.levModelFill});
  return p == g_failAt ? 1 : 0;
}

// Variables a, b, c all imputed: the filled-in pass writes VUPMON1 (a), VUPMON2 (b), VUPMON1 (c),
// each reading what the one before wrote; the first cycle then writes VUPMON2 (a), VUPMON1 (b),
// VUPMON2 (c), starting from the completed file of the filled-in pass.
TEST(FcsPasses, RotateTheFilesOverTheImputedVariables) {
  PassRun run(3);
  RunState& rs = run.rs;
  ASSERT_EQ(sequential::fcs::filled_in_pass(rs, 1, record), 0);
  ASSERT_EQ(g_calls.size(), 3u);
  const host::Handle kWantFill[3][2] = {{kSort, kMon1}, {kMon1, kMon2}, {kMon2, kMon1}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_calls[i].p, i);
    EXPECT_EQ(g_calls[i].in, kWantFill[i][0]);
    EXPECT_EQ(g_calls[i].out, kWantFill[i][1]);
    EXPECT_EQ(g_calls[i].scratch, kMon3);
    EXPECT_EQ(g_calls[i].roundFlag, 1);
    EXPECT_EQ(g_calls[i].fillPass, 1);
    EXPECT_EQ(g_calls[i].readFcsFlags, 0);
    EXPECT_TRUE(g_calls[i].bPrecedingMaps);
    EXPECT_TRUE(g_calls[i].bFilledInSet);
  }
  // The completed file is the current input and the second slot; the first slot is free.
  EXPECT_EQ(rs.files.seqCurrentFile, kMon1);
  EXPECT_EQ(rs.files.fileMon2, kMon1);
  EXPECT_EQ(rs.files.fileMon1, kMon2);
  EXPECT_EQ(rs.fit.fillPass, 0);
  EXPECT_EQ(rs.methods.levModelCurrent, run.aModelFull.data());

  g_calls.clear();
  ASSERT_EQ(sequential::fcs::cycle(rs, 0, record), 0);
  ASSERT_EQ(g_calls.size(), 3u);
  const host::Handle kWantCycle[3][2] = {{kMon1, kMon2}, {kMon2, kMon1}, {kMon1, kMon2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_calls[i].in, kWantCycle[i][0]);
    EXPECT_EQ(g_calls[i].out, kWantCycle[i][1]);
    EXPECT_EQ(g_calls[i].roundFlag, 0);
    EXPECT_EQ(g_calls[i].fillPass, 0);
    EXPECT_EQ(g_calls[i].readFcsFlags, 1);
    EXPECT_FALSE(g_calls[i].bPrecedingMaps);
    EXPECT_FALSE(g_calls[i].bFilledInSet);
  }
  EXPECT_EQ(rs.files.seqCurrentFile, kMon2);
  EXPECT_EQ(rs.files.fileMon2, kMon2);
  EXPECT_EQ(rs.files.fileMon1, kMon1);
  EXPECT_EQ(rs.methods.readingFcsFlags, 0);

  // The next imputation starts again from VUPSORT.
  g_calls.clear();
  ASSERT_EQ(sequential::fcs::filled_in_pass(rs, 0, record), 0);
  EXPECT_EQ(g_calls[0].in, kSort);
}

// Only VAR-list positions with a method in effect and missing values are imputed; a pass that
// imputes nothing leaves the current input at VUPSORT.
TEST(FcsPasses, SkipVariablesWithNothingToImpute) {
  struct Case {
    const char* zName;
    int32_t nMnarLead;
    std::vector<int32_t> aMethod, aStatus;
    std::vector<int32_t> want;
  };
  const Case kCases[] = {
      {"allImputed", 0, {12, 13, 12}, {1, 1, 1}, {0, 1, 2}},
      {"complete", 0, {12, 12, 12}, {1, 0, 2}, {0, 2}},
      {"droppedByScreening", 0, {12, 0, 12}, {1, 1, 1}, {0, 2}},
      {"selectionVariableFirst", 1, {12, 12, 12}, {1, 1, 1}, {1, 2}},
      {"nothing", 0, {12, 12, 12}, {0, -1, 0}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    PassRun run(3);
    run.aMethod = c.aMethod;
    run.aStatus = c.aStatus;
    run.rs.methods.methodInEffect = run.aMethod;
    run.rs.stats.varStatus = run.aStatus;
    run.rs.vars.nMnarLead = c.nMnarLead;
    ASSERT_EQ(sequential::fcs::filled_in_pass(run.rs, 0, record), 0);
    std::vector<int32_t> seen;
    seen.reserve(g_calls.size());
    for (const Call& call : g_calls) seen.push_back(call.p);
    EXPECT_EQ(seen, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(run.rs.files.seqCurrentFile, kSort);
      EXPECT_EQ(run.rs.files.fileMon1, kMon1);
      EXPECT_EQ(run.rs.files.fileMon2, kSort);
    }
  }
}

// The method in effect chooses the model; REGPMM and REG both reach the regression model, the
// response's level count is recorded before the call (2 for a continuous response, the levels of
// its own class variable otherwise).
TEST(FcsPasses, RecordTheResponseLevelsAndPassTheMethod) {
  PassRun run(2, 14);
  run.aClass = {-1, 0};
  run.rs.vars.classIndex = run.aClass;
  effects::LevVariable aClassVar[1]{};
  aClassVar[0].levelCount = 4;
  run.aModelFull[1].classVarCount = 1;
  run.aModelFull[1].classVars = aClassVar;
  run.aMethod[0] = 13;
  ASSERT_EQ(sequential::fcs::cycle(run.rs, 0, record), 0);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].method, 13);
  EXPECT_EQ(g_calls[1].method, 14);
  EXPECT_EQ(run.aLevels[0], 2);
  EXPECT_EQ(run.aLevels[1], 4);
}

// A failing model ends the pass at once; the filled-in switch stays as it stood (the driver
// abandons the BY group).
TEST(FcsPasses, StopAtTheFirstFailingModel) {
  PassRun run(3);
  g_failAt = 1;
  EXPECT_EQ(sequential::fcs::filled_in_pass(run.rs, 0, record), 1);
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(run.rs.fit.fillPass, 1);
  g_calls.clear();
  EXPECT_EQ(sequential::fcs::cycle(run.rs, 0, record), 1);
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(run.rs.methods.readingFcsFlags, 0);
}

// The CLASS levels of imputed records are checked in the first imputation only, and under FCS in
// its first cycle only: never in the filled-in pass. The passes count the cycles themselves, so
// the check does not depend on the iteration number the driver sets only for OUTITER= and plots.
TEST(FcsPasses, CheckClassLevelsInTheFirstCycleOfTheFirstImputation) {
  PassRun run(2);
  RunState& rs = run.rs;
  rs.nImputationsDone = 1;
  rs.imputationIndex = 7;  // left behind by an earlier BY group; not read
  std::vector<bool> aSeen;
  auto check = [](RunState& r, int32_t, int32_t, int, host::Handle, host::Handle, host::Handle) {
    g_calls.push_back({});
    g_calls.back().fillPass = sequential::first_use(r) ? 1 : 0;
    return 0;
  };
  ASSERT_EQ(sequential::fcs::filled_in_pass(rs, 0, check), 0);
  ASSERT_EQ(sequential::fcs::cycle(rs, 0, check), 0);
  ASSERT_EQ(sequential::fcs::cycle(rs, 0, check), 0);
  rs.nImputationsDone = 2;
  ASSERT_EQ(sequential::fcs::filled_in_pass(rs, 0, check), 0);
  ASSERT_EQ(sequential::fcs::cycle(rs, 0, check), 0);
  aSeen.reserve(g_calls.size());
  for (const Call& c : g_calls) aSeen.push_back(c.fillPass == 1);
  // Two variables per pass: filled-in, cycle 1, cycle 2 of imputation 1, then imputation 2.
  EXPECT_EQ(aSeen, (std::vector<bool>{false, false, true, true, false, false, false, false, false,
                                      false}));
  EXPECT_EQ(rs.methods.fcsIteration, 1);
  // MONOTONE checks in its first imputation.
  RunState mono{};
  mono.nImputationsDone = 1;
  EXPECT_TRUE(sequential::first_use(mono));
  mono.nImputationsDone = 2;
  EXPECT_FALSE(sequential::first_use(mono));
}

// Records of two continuous variables (x, y) with FREQ times WEIGHT w, in a utility member.
class StatsRun {
 public:
  StatsRun() {
    const record::RecordLayout layout = record::RecordLayout::make(1, 2, 0, 0, 0);
    rs_.rec.layout = layout;
    rs_.rec.recordLength = layout.nLength;
    aRecord_.assign(static_cast<size_t>(layout.nLength), 0);
    rs_.rec.recordBuffer = aRecord_;
    rs_.vars.nContinuous = 2;
    for (auto* p : {&aMean_, &aCov_, &aEstMean_, &aEstVar_}) p->assign(2, -1);
    rs_.stats.currentMean = aMean_;
    rs_.stats.currentCov = aCov_;
    rs_.stats.impEstMean = aEstMean_;
    rs_.stats.impEstVar = aEstVar_;
    for (host::Handle* pFile : {&rs_.files.fileMon1, &rs_.files.fileSortOut}) {
      const host::UtilityOpenRequest r = vutest::utility_open_request("");
      host::xcopen(pFile, &r);
      host::xcpoint(*pFile, host::kUtilityTruncate);
    }
    rs_.files.seqCurrentFile = rs_.files.fileMon1;
  }
  StatsRun(const StatsRun&) = delete;
  StatsRun& operator=(const StatsRun&) = delete;
  ~StatsRun() {
    host::xcclose(rs_.files.fileMon1, host::kUtilityDelete);
    host::xcclose(rs_.files.fileSortOut, host::kUtilityDelete);
  }
  void add(double x, double y, double w) {
    char* p = aRecord_.data();
    record::RecordLayout::head(p)->observationNumber = static_cast<double>(rs_.stats.keptCount);
    rs_.rec.layout.freq(p) = 1;
    rs_.rec.layout.weight(p) = w;
    rs_.rec.layout.values(p)[0] = x;
    rs_.rec.layout.values(p)[1] = y;
    host::xcwrite(rs_.files.fileMon1, p, static_cast<int>(aRecord_.size()));
    ++rs_.stats.keptCount;
  }
  int records_in_sort_out() {
    host::xcpoint(rs_.files.fileSortOut, host::kUtilityRewind);
    int n = 0;
    while (host::xcread(rs_.files.fileSortOut, aRecord_.data(),
                        static_cast<int>(aRecord_.size())) == host::kUtilityOk) {
      ++n;
    }
    return n;
  }
  RunState& rs() { return rs_; }
  std::vector<double> aMean_, aCov_, aEstMean_, aEstVar_;

 private:
  RunState rs_{};
  std::vector<char> aRecord_;
};

// Weighted means and variances with divisor (sum of weights - 1), missing values left out:
// x = 1, 2, 4 with weights 1, 2, 1 and y = 3, missing, 5 with weights 1, 1:
// x: sum w = 4, mean 9/4, sum w x^2 = 25, variance (25 - 81/4) / 3 = 19/12;
// y: sum w = 2, mean 4, variance (9 + 25 - 32) / 1 = 2.
TEST(FcsStatistics, WeightedMeansAndVariancesOfTheCompletedFile) {
  vutest::HostFixture host;
  std::vector<double> aMean, aVar, aEstMean, aEstVar;
  int nOut = -1, nNoOut = -1;
  const auto exitCode = host.in_step([&] {
    StatsRun run;
    run.add(1, 3, 1);
    run.add(2, std::nan(""), 2);
    run.add(4, 5, 1);
    ASSERT_EQ(sequential::vupfcss(run.rs(), 1), 0);
    aMean = run.aMean_;
    aVar = run.aCov_;
    aEstMean = run.aEstMean_;
    aEstVar = run.aEstVar_;
    nOut = run.records_in_sort_out();
    ASSERT_EQ(sequential::vupfcss(run.rs(), 0), 0);
    nNoOut = run.records_in_sort_out();
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_NEAR(aMean[0], 9.0 / 4, 1e-15);
  EXPECT_NEAR(aVar[0], 19.0 / 12, 1e-15);
  EXPECT_NEAR(aMean[1], 4, 1e-15);
  EXPECT_NEAR(aVar[1], 2, 1e-15);
  EXPECT_EQ(aEstMean, aMean);
  EXPECT_EQ(aEstVar, aVar);
  // VUPSOUT gets every record with OUT= and is emptied without it.
  EXPECT_EQ(nOut, 3);
  EXPECT_EQ(nNoOut, 0);
}

// The ranges the set-up's models of continuous variables share: per value, the midrange and half
// range of the values not missing and the status a level pass gives (a range, a constant, none).
TEST(FcsSetUp, RangesOfEveryValueInOnePass) {
  const double kNan = std::nan("");
  struct Case {
    const char* zName;
    std::vector<std::pair<double, double>> aRecord;  // (x, y)
    std::vector<int32_t> aStatus;
    std::vector<double> aCentre, aHalfRange;  // NaN: missing
  };
  const std::vector<Case> aCase = {
      {"ranges with a value missing",
       {{1, 3}, {4, kNan}, {-2, 5}},
       {effects::kContRangeKnown, effects::kContRangeKnown},
       {1, 4},
       {3, 1}},
      {"a constant and a variable without a value",
       {{2.5, kNan}, {2.5, kNan}},
       {effects::kContConstant, effects::kContNoValue},
       {2.5, kNan},
       {0, kNan}},
      {"the extremes last",
       {{0, 0}, {-1e300, 1e300}},
       {effects::kContRangeKnown, effects::kContRangeKnown},
       {-5e299, 5e299},
       {5e299, 5e299}},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    sequential::fcs::SharedRanges ranges;
    const auto exitCode = host.in_step([&] {
      StatsRun run;
      for (const auto& [x, y] : c.aRecord) run.add(x, y, 1);
      sequential::fcs::read_ranges(run.rs(), ranges);
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    EXPECT_TRUE(ranges.bRead);
    ASSERT_TRUE(ranges.bUsable);
    EXPECT_EQ(ranges.aLevelCount, c.aStatus);
    ASSERT_EQ(ranges.aCentre.size(), 2U);
    for (size_t j = 0; j < 2; ++j) {
      SCOPED_TRACE(testing::Message() << "value " << j);
      EXPECT_EQ(std::isnan(ranges.aCentre[j]), std::isnan(c.aCentre[j]));
      EXPECT_EQ(std::isnan(ranges.aHalfRange[j]), std::isnan(c.aHalfRange[j]));
      if (!std::isnan(c.aCentre[j])) {
        EXPECT_EQ(ranges.aCentre[j], c.aCentre[j]);
      }
      if (!std::isnan(c.aHalfRange[j])) {
        EXPECT_EQ(ranges.aHalfRange[j], c.aHalfRange[j]);
      }
    }
  }
}

// One record of weight 1: divisor 0, the variance is not a number; no record at all: the mean too.
TEST(FcsStatistics, SingleRecordGivesNoVariance) {
  vutest::HostFixture host;
  std::vector<double> aMean, aVar;
  const auto exitCode = host.in_step([&] {
    StatsRun run;
    run.add(3, std::nan(""), 1);
    ASSERT_EQ(sequential::vupfcss(run.rs(), 0), 0);
    aMean = run.aMean_;
    aVar = run.aCov_;
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_EQ(aMean[0], 3);
  EXPECT_TRUE(std::isnan(aVar[0]) || std::isinf(aVar[0]));
  EXPECT_TRUE(std::isnan(aMean[1]));
  EXPECT_TRUE(std::isnan(aVar[1]));
}

// The records held in memory for the FCS passes give the same statistics as the file they were
// read from. When the imputation's OUT= is written they stay held for the OUT= writer, which reads
// them in place, as long as the step's memory account grants the bytes of their order by
// observation number; refused (the account filled to its last byte here), they are copied to
// VUPSOUT and freed (before the OUT= writer's sort, which would otherwise take its memory on top
// of them). Either way they are freed at the end of the BY group (vupmone), instead of staying
// until the next FCS group; so are their flags as bits, which once stayed in memory while their
// bytes went back to the step's account.
TEST(FcsStatistics, HeldRecordsServeOutOrAreFreedAfterTheCopyAndAtTheEndOfTheGroup) {
  struct Case {
    const char* zName;
    bool bFull;  // the account has no byte left after the hold
    bool bWantHeldForOut;
    int nWantOut;  // records written to VUPSOUT
  };
  const Case kCases[] = {{"accountHasRoom", false, true, 0}, {"accountFull", true, false, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    std::vector<double> aMean;
    bool bHeld = false, bHeldAfterTrack = false, bHeldAfterOut = !c.bWantHeldForOut;
    bool bOutFromHeld = !c.bWantHeldForOut, bHeldAfterEnd = true;
    size_t nCapacityAfterOut = 1, nCapacityAfterEnd = 1;
    int nOut = -1;
    const auto exitCode = host.in_step([&] {
      StatsRun run;
      run.add(1, 3, 1);
      run.add(2, std::nan(""), 2);
      run.add(4, 5, 1);
      RunState& rs = run.rs();
      rs.files.fileSort = rs.files.fileMon1;
      bHeld = sequential::hold_records(rs);
      ASSERT_EQ(sequential::vupfcss(rs, 0), 0);
      aMean = run.aMean_;
      bHeldAfterTrack = sequential::held_records(rs) != nullptr;
      // The flags as bits, made by the moves of the drawn sums, go with the hold.
      rs.methods.heldRecords->shared.aFlagBits.assign(4096, 0);
      host::MemoryReservation filler;
      for (int64_t nBytes = int64_t{1} << 40; c.bFull && nBytes >= 1; nBytes /= 2) {
        filler.reserve(nBytes);
      }
      ASSERT_EQ(sequential::vupfcss(rs, 1), 0);
      filler.release();
      bHeldAfterOut = sequential::held_records(rs) != nullptr;
      bOutFromHeld = sequential::out_from_held(rs);
      nCapacityAfterOut = rs.methods.heldRecords->aStore.capacity() +
                          rs.methods.heldRecords->shared.aFlagBits.capacity();
      nOut = run.records_in_sort_out();
      ASSERT_TRUE(sequential::hold_records(rs));
      ASSERT_EQ(sequential::vupmone(rs), 0);
      bHeldAfterEnd = sequential::held_records(rs) != nullptr;
      nCapacityAfterEnd = rs.methods.heldRecords->aStore.capacity() +
                          rs.methods.heldRecords->shared.aFlagBits.capacity();
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    EXPECT_TRUE(bHeld);
    EXPECT_NEAR(aMean[0], 9.0 / 4, 1e-15);  // as in the test of the file above
    EXPECT_NEAR(aMean[1], 4, 1e-15);
    EXPECT_TRUE(bHeldAfterTrack);  // the statistics of a cycle leave them held
    EXPECT_EQ(bHeldAfterOut, c.bWantHeldForOut);
    EXPECT_EQ(bOutFromHeld, c.bWantHeldForOut);
    EXPECT_EQ(nCapacityAfterOut > 0, c.bWantHeldForOut);
    EXPECT_EQ(nOut, c.nWantOut);
    EXPECT_FALSE(bHeldAfterEnd);
    EXPECT_EQ(nCapacityAfterEnd, 0u);
  }
}

// The hold takes the bytes of the records from the step's memory account (SORTSIZE), and when a
// model imputes donors' values (REGPMM) the room of one donor search with them (56 bytes a record
// and 512 KB), so that the searches never take the account past SORTSIZE: 5,000 records of x and y
// (a few hundred KB) are held for REG within 640K, not for REGPMM, whose room the budget cannot
// give. The budget once counted the records alone, and the searches came on top.
TEST(FcsStatistics, RecordsAreHeldWithTheRoomOfADonorSearch) {
  struct Case {
    const char* zName;
    const char* zSortSize;
    sequential::Method method;
    bool bWantHeld;
  };
  const Case kCases[] = {{"regSmall", "640K", sequential::Method::kReg, true},
                         {"pmmSmall", "640K", sequential::Method::kRegPmm, false},
                         {"pmmLarge", "4M", sequential::Method::kRegPmm, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    host.session().set_option("SORTSIZE", c.zSortSize);
    bool bHeld = !c.bWantHeld;
    const auto exitCode = host.in_step([&] {
      StatsRun run;
      for (int i = 0; i < 5000; ++i) run.add(i, i % 3 == 0 ? std::nan("") : i, 1);
      RunState& rs = run.rs();
      std::vector<int32_t> aMethod = {sequential::method_code(sequential::Method::kReg),
                                      sequential::method_code(c.method)};
      rs.vars.nVarAll = 2;
      rs.methods.methodInEffect = aMethod;
      rs.files.fileSort = rs.files.fileMon1;
      bHeld = sequential::hold_records(rs);
      sequential::release_records(rs);
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    EXPECT_EQ(bHeld, c.bWantHeld);
  }
}

// The hold comes before the member it copies: when the records' own member (VUPSORT, in memory)
// leaves the account too little room for them, the member moves to its file and the records are
// held, where they were once streamed through every pass for want of the member's bytes. 20,000
// records of 48 bytes (960,000) take 1,088K of member chunks: within 1,536K they are held (from
// the member, now read from its file: the values as written), within 896K they are not (the
// records alone pass the budget).
TEST(FcsStatistics, RecordsAreHeldOnceTheirMemberLeavesMemory) {
  struct Case {
    const char* zSortSize;
    bool bWantHeld;
  };
  const Case kCases[] = {{"1536K", true}, {"896K", false}, {"4M", true}};
  constexpr int kRecords = 20000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zSortSize);
    vutest::HostFixture host;
    host.session().set_option("SORTSIZE", c.zSortSize);
    bool bHeld = !c.bWantHeld;
    double first = 0, last = 0;
    const auto exitCode = host.in_step([&] {
      StatsRun run;
      for (int i = 0; i < kRecords; ++i) run.add(i, i % 3 == 0 ? std::nan("") : i, 1);
      RunState& rs = run.rs();
      std::vector<int32_t> aMethod = {sequential::method_code(sequential::Method::kReg),
                                      sequential::method_code(sequential::Method::kReg)};
      rs.vars.nVarAll = 2;
      rs.methods.methodInEffect = aMethod;
      rs.files.fileSort = rs.files.fileMon1;
      bHeld = sequential::hold_records(rs);
      if (sequential::HeldRecords* pHeld = sequential::held_records(rs); pHeld != nullptr) {
        first = rs.rec.layout.values(pHeld->record(0))[0];
        last = rs.rec.layout.values(pHeld->record(kRecords - 1))[0];
      }
      sequential::release_records(rs);
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    EXPECT_EQ(bHeld, c.bWantHeld);
    if (c.bWantHeld) {
      EXPECT_EQ(first, 0);
      EXPECT_EQ(last, kRecords - 1);
    }
  }
}

// The hold comes before the rows of DATA= the host keeps in memory since its open (read again only
// by OUT=): when the budget has room for the records but not beside those rows, the rows give
// their memory back and the records are held, where every pass once streamed them through the
// work folder. 20,000 records of 48 bytes (960,000) beside 20,000 input rows of three numbers
// (640,000 held): within 1,536K the records are held and the input reads on from its file, the
// same values; within 896K the records alone pass the budget and nothing moves.
TEST(FcsStatistics, RecordsAreHeldOnceTheInputsRowsGiveWay) {
  struct Case {
    const char* zSortSize;
    bool bWantHeld;
  };
  const Case kCases[] = {{"1536K", true}, {"896K", false}};
  constexpr int kRecords = 20000;
  vutest::TempFolder folder;
  std::string zCsv = "a,b,c\n";
  for (int i = 0; i < kRecords; ++i) {
    zCsv += std::to_string(i) + "," + std::to_string(i % 7) + "," + std::to_string(i * 0.5) + "\n";
  }
  folder.write("in.csv", zCsv);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zSortSize);
    vutest::HostFixture host;
    host.session().set_option("SORTSIZE", c.zSortSize);
    bool bHeld = !c.bWantHeld;
    std::vector<double> aRead;
    const auto exitCode = host.in_step([&] {
      const rt::data::OpenResult input = rt::data::open_input_file(folder.file("in.csv"));
      ASSERT_TRUE(input) << input.zError;
      StatsRun run;
      for (int i = 0; i < kRecords; ++i) run.add(i, i % 3 == 0 ? std::nan("") : i, 1);
      RunState& rs = run.rs();
      std::vector<int32_t> aMethod = {sequential::method_code(sequential::Method::kReg),
                                      sequential::method_code(sequential::Method::kReg)};
      rs.vars.nVarAll = 2;
      rs.methods.methodInEffect = aMethod;
      rs.files.fileSort = rs.files.fileMon1;
      rs.sets.dataSet = input.handle;
      bHeld = sequential::hold_records(rs);
      ASSERT_EQ(host::xbynext(input.handle), 1);
      host::DataRequest request{};
      request.dataSet = input.handle;
      request.code = host::kRequestNext;
      while (host::xybyget(&request) > 0) {
        double x = 0;
        ASSERT_EQ(host::xvget1f(input.handle, 3, &x), 0);
        aRead.push_back(x);
      }
      sequential::release_records(rs);
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    EXPECT_EQ(bHeld, c.bWantHeld);
    ASSERT_EQ(aRead.size(), size_t{kRecords});
    for (int i = 0; i < kRecords; i += 997) EXPECT_EQ(aRead[static_cast<size_t>(i)], i * 0.5);
  }
}

// Positions a (continuous), b (CLASS), c (continuous), d (CLASS): the default effects of the
// filled-in models, names cut or padded to the name length.
struct EffectsRun {
  EffectsRun()
      : aMethod{12, 14, 13, 15},
        aInclude(4),
        aOrder{0, 1, 2, 3},
        aClass{-1, 0, -1, 1},
        aCont{0, -1, 1, -1},
        aLeftOut(4),
        aModel(4) {
    for (int i = 0; i < 4; ++i) {
      std::memset(aName[i], ' ', 32);
      const char* z[] = {"alpha", "b", "cc", "d"};
      std::memcpy(aName[i], z[i], std::strlen(z[i]));
      aNameRef[i] = {static_cast<int16_t>(std::strlen(z[i])), aName[i]};
    }
    rs.vars.nVarAll = 4;
    rs.methods.methodSpecified = aMethod;
    rs.methods.classEffectsInclude = aInclude;
    rs.methods.discrimFlag = aLeftOut;
    rs.methods.fcsVarOrder = aOrder;
    rs.vars.classIndex = aClass;
    rs.vars.contIndex = aCont;
    rs.vars.varNameRefs = aNameRef;
  }
  // The effect names of the model of p, each with its kind and variable index.
  std::vector<std::string> effects_of(int32_t p) const {
    std::vector<std::string> a;
    const effects::LevModel& m = aModel[static_cast<size_t>(p)];
    for (int32_t k = 0; k < m.glmEffectCount; ++k) {
      const effects::GlmEffect& e = m.glmEffects[k];
      std::string z = e.name;
      if (e.contCount == 1) z += "/cont" + std::to_string(e.contList[0]);
      if (e.crossCount == 1) z += "/class" + std::to_string(e.crossList[0]);
      a.push_back(z);
    }
    return a;
  }
  RunState rs{};
  std::vector<int32_t> aMethod, aInclude, aOrder, aClass, aCont, aLeftOut;
  char aName[4][32];
  record::VarNameRef aNameRef[4];
  std::vector<effects::LevModel> aModel;
};

TEST(FcsFilledInModels, DefaultEffectsOfThePrecedingVariables) {
  vutest::HostFixture host;
  std::vector<std::vector<std::string>> aGot(4);
  std::vector<uint8_t> aFlags(4);
  std::vector<std::string> allButC, discrimIncluded;
  std::vector<int32_t> leftOut;
  const auto exitCode = host.in_step([&] {
    EffectsRun run;
    run.rs.runPool = host::xmpoolc(nullptr, 1024, 0x1002);
    run.rs.scratchPool = host::xmpoolc(nullptr, 1024, 0x1002);
    for (int32_t p = 0; p < 4; ++p) {
      run.aModel[p].flags = effects::kLevNoIntercept;
      sequential::vupzef0_fill(run.rs, run.aModel[p], p, 4, true);
      aGot[p] = run.effects_of(p);
      aFlags[p] = run.aModel[p].flags;
    }
    effects::LevModel all{};
    sequential::vupzef0_fill(run.rs, all, 2, 4, false);
    run.aModel[2] = all;
    allButC = run.effects_of(2);
    run.aInclude[3] = 1;
    effects::LevModel included{};
    sequential::vupzef0_fill(run.rs, included, 3, 4, true);
    run.aModel[3] = included;
    discrimIncluded = run.effects_of(3);
    leftOut = run.aLeftOut;
    host::xmpoold(run.rs.scratchPool);
    host::xmpoold(run.rs.runPool);
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  using V = std::vector<std::string>;
  // The first variable's model is the intercept alone.
  EXPECT_EQ(aGot[0], V{"Intercept"});
  EXPECT_EQ(aGot[1], (V{"Intercept", "alph/cont0"}));
  EXPECT_EQ(aGot[2], (V{"Intercept", "alph/cont0", "b   /class0"}));
  // DISCRIM without CLASSEFFECTS=INCLUDE leaves the CLASS variable b out.
  EXPECT_EQ(aGot[3], (V{"Intercept", "alph/cont0", "cc  /cont1"}));
  // Only the DISCRIM variable left a CLASS covariate out (no message here).
  EXPECT_EQ(leftOut, (std::vector<int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(discrimIncluded, (V{"Intercept", "alph/cont0", "b   /class0", "cc  /cont1"}));
  EXPECT_EQ(allButC, (V{"Intercept", "alph/cont0", "b   /class0", "d   /class1"}));
  for (uint8_t flags : aFlags) {
    EXPECT_EQ(flags & (effects::kLevFullRank | effects::kLevRawContinuous),
              effects::kLevFullRank | effects::kLevRawContinuous);
    EXPECT_EQ(flags & effects::kLevNoIntercept, 0);
  }
}

}  // namespace
