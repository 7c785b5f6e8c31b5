// The declarations, fixed tables and estimate tables over hand-built run states: which rows and
// columns each shows, and the values it puts back on the data scale.

#include "output/tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "normal/data_input.h"
#include "normal/pattern_groups.h"
#include "numeric/utilities.h"
#include "output/rpx.h"
#include "runtime/report/report.h"
#include "tests/support/host_fixture.h"

namespace {

using rt::output::Cell;
using rt::output::Table;

// A run state over numeric analysis variables, every array owned here.
class RunFixture {
 public:
  // Each name is copied into its own blank-padded 32-character slot of `aNameText_`, and `aRef_`
  // pairs that slot with the name's length, so a name must be at most 32 characters; the slot
  // buffer is sized before the loop and never grows afterwards, so the pointers stored in `aRef_`
  // stay valid while the fixture lives.
  explicit RunFixture(std::vector<std::string> aName) : aName_(std::move(aName)) {
    const size_t n = aName_.size();
    aNameText_.assign(n * 32, ' ');
    for (size_t p = 0; p < n; ++p) {
      std::memcpy(&aNameText_[p * 32], aName_[p].data(), aName_[p].size());
      aRef_.push_back({static_cast<int16_t>(aName_[p].size()), &aNameText_[p * 32]});
      // Every variable is continuous, in analysis order, so `contVar` is the identity mapping 0,
      // 1, 2 and so on.
      aContVar_.push_back(static_cast<int32_t>(p));
    }
    // Status 1 keeps a variable; `exclude` turns it to -1, which drops its column from the
    // declarations and its row or column from the tables.
    aStatus_.assign(n, 1);
    aLead_.assign(n, -1);
    aKind_.assign(n, 0);
    // Every variable starts with the same method code; `method` overrides it per variable where a
    // test needs a different method model row.
    aMethod_.assign(n, 21);
    aValues_.assign(n, 0);
    aPattern_.assign(n, ' ');
    aMatrixNames_.assign(n * 32, ' ');
    aTransformTexts_.assign(n * 40, ' ');
    // Lambda and C stay missing until `transform` gives one variable a lambda.
    aLambda_.assign(n, numeric::kHostMissing);
    aC_.assign(n, numeric::kHostMissing);
    // The statistics start at zero, and with scale 1 and location 0 a standardised value returns
    // unchanged (x * 1 + 0) until a test sets its own scale and location.
    for (auto* pArray : {&acFreq, &acMean, &acStd, &acMin, &acMax, &stdLocation}) {
      pArray->assign(n, 0);
    }
    stdScale.assign(n, 1);

    // Defaults come first so that every field set below overrides them rather than being reset.
    record::set_run_state_defaults(rs);
    record::RunVariables& vars = rs.vars;
    vars.nVarAll = vars.nVar = vars.nContinuous = static_cast<int32_t>(n);
    vars.varNameRefs = aRef_;
    vars.contVar = aContVar_;
    vars.mnarLeadIndex = aLead_;
    vars.matrixNames = aMatrixNames_;
    rs.stats.varStatus = aStatus_;
    rs.methods.useMcmc = 1;
    rs.methods.methodSpecified = aMethod_;
    rs.opt.transformKind = aKind_;
    rs.opt.transformTexts = aTransformTexts_;
    rs.opt.transformLambda = aLambda_;
    rs.opt.transformC = aC_;
    // These values come back as ModelInfo rows right-aligned in `valueWidth` 20 characters, e.g.
    // "5" as 19 blanks and the digit.
    rs.opt.nImpute = 5;
    rs.opt.nbIter = 200;
    rs.opt.nIter = 100;
    rs.opt.seedOption = 1305417;
    rs.opt.alpha = 0.05;
    // Setting 2 is the one under which MissPattern shows the group means; the noMeans cases set 1
    // to drop them.
    rs.opt.displayPattern = 2;
    record::RowBuffer& row = rs.out.rowBuffer;
    // Field widths of the row buffer; the MethodModel test widens `impVarsWidth` to make long
    // variable lists wrap.
    row.typeWidth = 4;
    row.nameWidth = 8;
    row.labelWidth = 32;
    row.valueWidth = 20;
    row.methodWidth = 24;
    row.impVarsWidth = 64;
    row.transformWidth = 12;
    row.varValues = aValues_;
    row.patternChars = aPattern_;
    // The name is 8 characters with `nLen` 8, with no terminator needed; it becomes the "Data Set"
    // row of ModelInfo.
    std::memcpy(rs.sets.dataSetName.aText, "WORK.TEN", 8);
    rs.sets.dataSetName.nLen = 8;
  }

  // Points the run state at the fixture's statistic vectors; tests call it after assigning them,
  // so the run state sees their final contents.
  void bind_statistics() {
    rs.stats.acFreq = acFreq;
    rs.stats.acMean = acMean;
    rs.stats.acStd = acStd;
    rs.stats.acMin = acMin;
    rs.stats.acMax = acMax;
    rs.stats.stdScale = stdScale;
    rs.stats.stdLocation = stdLocation;
    rs.stats.corrTable = corrTable;
  }
  void exclude(size_t p) { aStatus_[p] = -1; }
  // Gives variable `p` a transformation: kind 5, its text in a blank-padded 40-character slot, its
  // lambda, and one more in the run's transform count.
  void transform(size_t p, const char* zText, double lambda) {
    aKind_[p] = 5;
    std::memcpy(&aTransformTexts_[p * 40], zText, std::strlen(zText));
    aLambda_[p] = lambda;
    rs.opt.transformCount += 1;
    rs.opt.anyTransformLambda = 1;
  }
  void method(size_t p, int32_t code) { aMethod_[p] = code; }

  // Value-initialised, then completed by the constructor; the vectors below and the private ones
  // back its arrays.
  record::RunState rs{};
  std::vector<double> acFreq, acMean, acStd, acMin, acMax, stdScale, stdLocation, corrTable;

 private:
  std::vector<std::string> aName_;
  std::vector<char> aNameText_;
  std::vector<record::VarNameRef> aRef_;
  std::vector<int32_t> aContVar_, aStatus_, aLead_, aKind_, aMethod_;
  std::vector<double> aValues_, aLambda_, aC_;
  std::vector<char> aPattern_, aMatrixNames_, aTransformTexts_;
};

// Runs `body` in a step with the output manager made and the run-long objects declared; returns
// the tables it delivered.
std::vector<Table> run_tables(RunFixture& fixture,
                              const std::function<void(record::RunState&)>& body,
                              std::string* pLog = nullptr) {
  // The output manager must exist and the run-long objects must be declared before any table
  // routine runs; declaring delivers no table, so the tables returned are only those `body`
  // produces.
  vutest::HostFixture host;
  const auto exit = host.in_step([&] {
    output::make_output_manager(fixture.rs);
    output::vupxrpx(fixture.rs);
    body(fixture.rs);
  });
  // A failing output-delivery call ends the step with a nonzero exit (120), so the host's log is
  // printed with the failure.
  EXPECT_FALSE(exit) << host.log();
  // The log and the listing are joined so that a test can search both for footnote text.
  if (pLog != nullptr) *pLog = host.log() + host.listing();
  return host.session().report().tables();
}

// `std::get` throws `std::bad_variant_access` on a cell that is not text, so this only suits
// character columns.
std::vector<std::string> column_texts(const Table& table, size_t iCol) {
  std::vector<std::string> aText;
  for (const auto& aRow : table.aRow) aText.push_back(std::get<std::string>(aRow.at(iCol)));
  return aText;
}

std::vector<std::string> column_names(const Table& table) {
  std::vector<std::string> aName;
  for (const auto& column : table.aColumn) aName.push_back(column.zName);
  return aName;
}

// As with `column_texts`, the cell must hold a double or `std::get` throws.
double number(const Cell& cell) {
  return std::get<double>(cell);
}

// ModelInfo's rows change with the method: MCMC adds chain, initial estimates, start, prior and
// iteration counts; an INEST= data set replaces most of those with its name; FCS keeps only the
// burn-in; monotone has neither count.
TEST(ModelInfo, RowsFollowTheMethodAndItsOptions) {
  struct Case {
    const char* zName;
    void (*set)(record::RunState&);
    std::vector<std::string> aDescription;
    std::vector<std::string> aValue;
  };
  const std::vector<Case> kCases = {
      {"mcmcSingleChain",
       [](record::RunState&) {},
       {"Data Set", "Imputation Method", "Multiple Imputation Chain", "Initial Estimates for MCMC",
        "Start", "Prior", "Number of Imputations", "Number of Burn-in Iterations",
        "Number of Iterations", "Seed for Random Number Generator"},
       {"WORK.TEN", "MCMC", "Single Chain", "EM Posterior Mode", "Starting Value", "Jeffreys",
        "                   5", "                 200", "                 100",
        "             1305417"}},
      {"mcmcMultipleRidge",
       [](record::RunState& rs) {
         // Multiple chains with a simulated start and a ridge prior, plus a FREQ variable: this
         // inserts "Frequency Variable" after "Data Set" and shows "Ridge (0.75)", and the row
         // list has no "Number of Iterations".
         rs.opt.multipleChains = 1;
         rs.opt.priorKind = record::PriorOption::kRidge;
         rs.opt.priorRidge = 0.75;
         rs.opt.startDist = 1;
         rs.vars.freqGiven = 1;
         std::memcpy(rs.out.freqVarName, "Count", 5);
         rs.out.freqVarNameLength = 5;
       },
       {"Data Set", "Frequency Variable", "Imputation Method", "Multiple Imputation Chain",
        "Initial Estimates for MCMC", "Start", "Prior", "Number of Imputations",
        "Number of Burn-in Iterations", "Seed for Random Number Generator"},
       {"WORK.TEN", "Count", "MCMC", "Multiple Chains", "EM Posterior Mode", "Simulated",
        "Ridge (0.75)", "                   5", "                 200", "             1305417"}},
      {"mcmcInest",
       [](record::RunState& rs) {
         // With INEST= the chain, start, prior and iteration rows go away, and the data set's name
         // follows the method.
         rs.sets.useInest = 1;
         std::memcpy(rs.sets.inestSetName.aText, "WORK.EST", 8);
         rs.sets.inestSetName.nLen = 8;
       },
       {"Data Set", "Imputation Method", "Parameter Estimates Data Set", "Number of Imputations"},
       {"WORK.TEN", "MCMC", "WORK.EST", "                   5"}},
      {"fcs",
       [](record::RunState& rs) {
         rs.methods.useMcmc = 0;
         rs.methods.useFcs = 1;
       },
       {"Data Set", "Imputation Method", "Number of Imputations", "Number of Burn-in Iterations",
        "Seed for Random Number Generator"},
       {"WORK.TEN", "FCS", "                   5", "                 200", "             1305417"}},
      {"monotone",
       [](record::RunState& rs) {
         rs.methods.useMcmc = 0;
         rs.methods.useMonotone = 1;
       },
       {"Data Set", "Imputation Method", "Number of Imputations",
        "Seed for Random Number Generator"},
       {"WORK.TEN", "Monotone", "                   5", "             1305417"}},
  };
  // Each case builds a fresh fixture, so settings made by one case never carry into the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    RunFixture fixture({"x", "y"});
    c.set(fixture.rs);
    const auto aTable = run_tables(fixture, [](record::RunState& rs) { output::vupmod(rs); });
    ASSERT_EQ(aTable.size(), 1u);
    EXPECT_EQ(aTable[0].zPath, "anlt.vu.ModelInfo");
    EXPECT_EQ(column_texts(aTable[0], 0), c.aDescription);
    EXPECT_EQ(column_texts(aTable[0], 1), c.aValue);
  }
}

TEST(MethodModel, RowsGroupTheVariablesByMethodAndWrapLongLists) {
  // 40 variables of 14 characters: 34 fit a row of 511 characters (34 x 15 = 510), the rest
  // start a second row with the same Method text.
  std::vector<std::string> aName;
  aName.reserve(40);
  // Each name is "LongName_" (9 characters) and five digits, 14 characters in all.
  for (int i = 0; i < 40; ++i) aName.push_back("LongName_" + std::to_string(10000 + i));
  aName.push_back("pmmA");
  aName.push_back("pmmB");
  RunFixture fixture(aName);
  record::RunState& rs = fixture.rs;
  rs.methods.useMcmc = 0;
  rs.methods.useMonotone = 1;
  // `kValues` holds each variable's K, 0 where it has none; pmmA and pmmB share a method but have
  // distinct K values 5 and 7, so each gets its own row.
  std::vector<int32_t> aK(aName.size(), 0);
  for (size_t p = 0; p < 40; ++p) fixture.method(p, 12);
  fixture.method(40, 13);
  fixture.method(41, 13);
  aK[40] = 5;
  aK[41] = 7;
  std::vector<int32_t> aDistinct = {5, 7};
  rs.methods.kValues = aK;
  rs.methods.distinctK = aDistinct;
  rs.methods.nDistinctK = 2;
  // A width of 512 leaves 511 characters for a row's variable list, so the 35th long name spills
  // into a second row.
  fixture.rs.out.rowBuffer.impVarsWidth = 512;
  const auto aTable = run_tables(fixture, [](record::RunState& r) { output::vupmmod(r); });
  ASSERT_EQ(aTable.size(), 1u);
  EXPECT_EQ(aTable[0].zPath, "anlt.vu.MonoModel");
  EXPECT_EQ(column_texts(aTable[0], 0),
            (std::vector<std::string>{"Regression", "Regression", "Regression PMM (K= 5)",
                                      "Regression PMM (K= 7)"}));
  const auto aVars = column_texts(aTable[0], 1);
  EXPECT_EQ(aVars[0].size(), 509u);  // 34 names and 33 blanks between them
  // The second row starts with the 35th name, index 34.
  EXPECT_EQ(aVars[1].substr(0, 14), "LongName_10034");
  EXPECT_EQ(aVars[2], "pmmA");
  EXPECT_EQ(aVars[3], "pmmB");
}

TEST(Univariate, ShowsTheAvailableCaseStatisticsOfTheKeptVariables) {
  RunFixture fixture({"x", "gone", "z"});
  fixture.acFreq = {8, 0, 10};
  fixture.acMean = {1.5, 0, -2};
  fixture.acStd = {0.5, 0, 3};
  fixture.acMin = {1, 0, -7};
  fixture.acMax = {2, 0, 4};
  fixture.bind_statistics();
  // `totalFreq` is the base of NMiss and PctMiss: for z, 10 - 10 = 0 missing and 0 per cent.
  fixture.rs.stats.totalFreq = 10;
  // The excluded variable gets no row, so z is row 1, not row 2.
  fixture.exclude(1);
  const auto aTable = run_tables(fixture, [](record::RunState& rs) { output::vupunia(rs); });
  ASSERT_EQ(aTable.size(), 1u);
  const Table& table = aTable[0];
  EXPECT_EQ(column_names(table), (std::vector<std::string>{"Variable", "NObs", "Mean", "StdDev",
                                                           "Min", "Max", "NMiss", "PctMiss"}));
  ASSERT_EQ(table.aRow.size(), 2u);
  EXPECT_EQ(std::get<std::string>(table.aRow[0][0]), "x");
  // NMiss = 10 - 8 = 2, PctMiss = 100 x 2 / 10 = 20.
  const std::vector<double> aWant = {8, 1.5, 0.5, 1, 2, 2, 20};
  for (size_t i = 0; i < aWant.size(); ++i) EXPECT_EQ(number(table.aRow[0][i + 1]), aWant[i]);
  EXPECT_EQ(std::get<std::string>(table.aRow[1][0]), "z");
  // Column 7 is PctMiss, 100 x 0 / 10 = 0.
  EXPECT_EQ(number(table.aRow[1][7]), 0);
}

TEST(Univariate, TheTransformColumnAndFootnoteComeWithTransform) {
  RunFixture fixture({"x", "y"});
  fixture.acFreq = {4, 4};
  fixture.bind_statistics();
  fixture.rs.stats.totalFreq = 4;
  // Only y is transformed: Transform gets one row, and Univariate flags x with 0 and y with 1 in
  // its leading Transform column.
  fixture.transform(1, "Box-Cox", 0.5);
  const char* zList = "Transformed Variables: y";
  std::memcpy(fixture.rs.opt.transformListText, zList, std::strlen(zList));
  fixture.rs.opt.transformListLength = static_cast<int32_t>(std::strlen(zList));
  std::string zOut;
  const auto aTable = run_tables(
      fixture,
      [](record::RunState& rs) {
        // Transform is written first, so it is table 0 and Univariate table 1.
        output::vupvtrn(rs);
        output::vupunia(rs);
      },
      &zOut);
  ASSERT_EQ(aTable.size(), 2u);
  const Table& transform = aTable[0];
  EXPECT_EQ(column_names(transform), (std::vector<std::string>{"Variable", "Transform", "Lambda"}));
  ASSERT_EQ(transform.aRow.size(), 1u);
  EXPECT_EQ(std::get<std::string>(transform.aRow[0][1]), "Box-Cox");
  EXPECT_EQ(number(transform.aRow[0][2]), 0.5);
  const Table& univariate = aTable[1];
  EXPECT_EQ(univariate.aColumn[0].zName, "Transform");
  EXPECT_EQ(std::get<int32_t>(univariate.aRow[0][0]), 0);
  EXPECT_EQ(std::get<int32_t>(univariate.aRow[1][0]), 1);
  // The footnote flag is set as a dynamic of the table, while the text of the transformed-variable
  // list stays out of the listing.
  EXPECT_EQ(univariate.int_dynamic("printFoot"), 1);
  // Univariate opens with printFoot only: the listing has no variable list under it.
  EXPECT_EQ(zOut.find("Transformed Variables: y"), std::string::npos);
}

TEST(Correlations, NameOnlyTheKeptContinuousVariables) {
  RunFixture fixture({"a", "gone", "c"});
  // A packed lower triangle over the kept variables a and c only: (a,a) = 1, (c,a) = -0.25, (c,c)
  // = 1.
  fixture.corrTable = {1, -0.25, 1};
  fixture.bind_statistics();
  fixture.exclude(1);
  const auto aTable = run_tables(fixture, [](record::RunState& rs) { output::vupcora(rs); });
  ASSERT_EQ(aTable.size(), 1u);
  const Table& table = aTable[0];
  EXPECT_EQ(table.zPath, "anlt.vu.Matrix");
  EXPECT_EQ(table.zName, "Corr");
  EXPECT_EQ(column_names(table), (std::vector<std::string>{"RowName", "a", "c"}));
  // Row 1 is c, whose cells after RowName are its correlation with a, then with itself.
  EXPECT_EQ(number(table.aRow[1][1]), -0.25);
  EXPECT_EQ(number(table.aRow[1][2]), 1);
}

// EM estimates on a fixture of three variables, the middle one excluded: standardised mean
// (0.5, -1) and packed covariance (1, 0.5, 2) with scales (2, _, 4) and locations (10, _, 20).
// By hand: means 0.5 x 2 + 10 = 11 and -1 x 4 + 20 = 16; covariances 1 x 2 x 2 = 4,
// 0.5 x 2 x 4 = 4, 2 x 4 x 4 = 32.
TEST(EstimateTables, MeansAndCovariancesReturnToTheDataScale) {
  RunFixture fixture({"a", "gone", "c"});
  fixture.stdScale = {2, 1, 4};
  fixture.stdLocation = {10, 0, 20};
  fixture.bind_statistics();
  fixture.exclude(1);
  std::vector<double> aMean = {0.5, -1};
  std::vector<double> aCov = {1, 0.5, 2};
  fixture.rs.stats.emModeMean = aMean;
  fixture.rs.stats.emModeCov = aCov;
  const auto aTable = run_tables(fixture, [](record::RunState& rs) {
    // The two declarations must come before the table routines, which write through the objects
    // they declare.
    output::vupxem0(rs);
    output::vupxeme(rs, 0);
    output::vupemp0(rs);
    output::vupempe(rs, 0);
  });
  // Declarations deliver nothing, so only the two estimate tables are counted.
  ASSERT_EQ(aTable.size(), 2u);
  EXPECT_EQ(aTable[0].zPath, "anlt.vu.EMInitEstimates");
  EXPECT_EQ(aTable[1].zPath, "anlt.vu.EMEstimates");
  for (const Table& table : aTable) {
    EXPECT_EQ(column_names(table), (std::vector<std::string>{"_Type_", "_Name_", "a", "c"}));
    ASSERT_EQ(table.aRow.size(), 3u);
    EXPECT_EQ(column_texts(table, 0), (std::vector<std::string>{"MEAN", "COV", "COV"}));
    // The MEAN row has an empty `_Name_`; each COV row is named after its kept variable.
    EXPECT_EQ(column_texts(table, 1), (std::vector<std::string>{"", "a", "c"}));
    EXPECT_EQ(number(table.aRow[0][2]), 11);
    EXPECT_EQ(number(table.aRow[0][3]), 16);
    EXPECT_EQ(number(table.aRow[1][2]), 4);
    // The covariance of a and c is 4 in both row a and row c, both cells taken from the one packed
    // entry.
    EXPECT_EQ(number(table.aRow[1][3]), 4);
    EXPECT_EQ(number(table.aRow[2][2]), 4);
    EXPECT_EQ(number(table.aRow[2][3]), 32);
  }
}

// The EM iteration histories that the EM step shows through its reports: a row per iteration with
// -2 log L, -2 log posterior (posterior mode) and the means of the kept variables on the data
// scale; shown only under the run's own ITPRINT and not under NOPRINT. Three variables, the
// middle one excluded: standardised means (0.5, -1), scales (2, _, 4), locations (10, _, 20), by
// hand 0.5 x 2 + 10 = 11 and -1 x 4 + 20 = 16.
TEST(EstimateTables, IterationHistoriesShowTheKeptMeansUnderTheirOwnItprint) {
  struct Case {
    const char* zName;
    int32_t mode;
    int emItprint, initEmItprint, noPrint;
    const char* zPath;  // null: not shown
  };
  // Mode 0 answers to `emItprint` and mode 1 to `initEmItprint`; the third case turns on only the
  // other mode's flag and shows nothing, and NOPRINT hides the history even with both flags on.
  const Case kCases[] = {
      {"maximumLikelihood", 0, 1, 0, 0, "anlt.vu.EMIterHistory"},
      {"posteriorMode", 1, 0, 1, 0, "anlt.vu.EMPostIterHistory"},
      {"theOtherRunsItprint", 0, 0, 1, 0, nullptr},
      {"noprint", 1, 1, 1, 1, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    RunFixture fixture({"a", "gone", "c"});
    fixture.stdScale = {2, 1, 4};
    fixture.stdLocation = {10, 0, 20};
    fixture.bind_statistics();
    fixture.exclude(1);
    // The counts agree with the one exclusion: three variables, two kept.
    fixture.rs.vars.nVar = 2;
    fixture.rs.vars.nExcluded = 1;
    fixture.rs.opt.emItprint = c.emItprint;
    fixture.rs.opt.initEmItprint = c.initEmItprint;
    fixture.rs.opt.noPrint = c.noPrint;
    const double aMean[] = {0.5, -1};
    bool bShown = false;
    const auto aTable = run_tables(fixture, [&](record::RunState& rs) {
      // The history must be declared before it can be opened; without a declared table
      // `open_em_history` returns null.
      output::vupemit(rs, c.mode);
      record::HostObject* pHistory = output::open_em_history(rs, c.mode);
      bShown = pHistory != nullptr;
      if (!bShown) return;
      // Mode 0 has no LogPost column, so the 0 passed for it is never shown.
      output::em_history_row(rs, pHistory, 0, 30.5, c.mode == 1 ? 31.5 : 0, aMean);
      output::em_history_row(rs, pHistory, 1, 29.5, c.mode == 1 ? 30.25 : 0, aMean);
      output::close_em_history(rs, pHistory);
    });
    EXPECT_EQ(bShown, c.zPath != nullptr);
    if (c.zPath == nullptr) {
      EXPECT_TRUE(aTable.empty());
      continue;
    }
    ASSERT_EQ(aTable.size(), 1u);
    const Table& table = aTable[0];
    EXPECT_EQ(table.zPath, c.zPath);
    // LogPost sits between LogL and the means only in the posterior mode's history.
    const std::vector<std::string> aWant =
        c.mode == 1 ? std::vector<std::string>{"Iter", "LogL", "LogPost", "a", "c"}
                    : std::vector<std::string>{"Iter", "LogL", "a", "c"};
    EXPECT_EQ(column_names(table), aWant);
    ASSERT_EQ(table.aRow.size(), 2u);
    EXPECT_EQ(number(table.aRow[1][0]), 1);
    EXPECT_EQ(number(table.aRow[1][1]), 29.5);
    if (c.mode == 1) {
      EXPECT_EQ(number(table.aRow[1][2]), 30.25);
    }
    // The two kept means are always the last two columns, whichever mode: 11 and 16 by the scaling
    // worked above.
    EXPECT_EQ(number(table.aRow[1][aWant.size() - 2]), 11);
    EXPECT_EQ(number(table.aRow[1][aWant.size() - 1]), 16);
  }
}

TEST(EstimateTables, AMeanNearZeroShowsAsZeroAndCovariancesAreNeverZeroed) {
  RunFixture fixture({"a", "b"});
  fixture.stdScale = {1, 1};
  // Location -1 cancels the first standardised mean of 1 + 5e-14, leaving a value close enough to
  // zero that the table shows exactly 0.
  fixture.stdLocation = {-1, 0};
  fixture.bind_statistics();
  // 1 + 5e-14 - 1 is within 1.110223024625157e-13 of 0; the covariance 1e-20 stays.
  std::vector<double> aMean = {1 + 5e-14, 0.25};
  // Packed: (a,a) = 1e-20, (b,a) = 0, (b,b) = 1; row 1 column 2 is (a,a), kept as 1e-20.
  std::vector<double> aCov = {1e-20, 0, 1};
  fixture.rs.stats.emModeMean = aMean;
  fixture.rs.stats.emModeCov = aCov;
  const auto aTable = run_tables(fixture, [](record::RunState& rs) {
    output::vupxeme(rs, 1);
    output::vupempe(rs, 1);
  });
  ASSERT_EQ(aTable.size(), 1u);
  EXPECT_EQ(aTable[0].zPath, "anlt.vu.EMPostEstimates");
  EXPECT_EQ(number(aTable[0].aRow[0][2]), 0.0);
  EXPECT_EQ(number(aTable[0].aRow[0][3]), 0.25);
  EXPECT_EQ(number(aTable[0].aRow[1][2]), 1e-20);
}

TEST(EstimateTables, TheWorstLinearFunctionIsShownAsStoredAndNotUnderNoprint) {
  for (const int noPrint : {0, 1}) {
    SCOPED_TRACE(noPrint);
    RunFixture fixture({"a", "b"});
    // A scale of 3 would turn 0.1 into 0.3 if applied; the weights are expected exactly as stored,
    // so none is applied.
    fixture.stdScale = {3, 3};
    fixture.bind_statistics();
    std::vector<double> aMean = {0.1, 0.2};
    std::vector<double> aCov = {0.3, 0.4, 0.5};
    fixture.rs.stats.wlfMeanWeights = aMean;
    fixture.rs.stats.wlfCovWeights = aCov;
    // Under NOPRINT `vupxemw` still runs, but `vupemwf` delivers no table.
    fixture.rs.opt.noPrint = noPrint;
    const auto aTable = run_tables(fixture, [](record::RunState& rs) {
      output::vupxemw(rs);
      output::vupemwf(rs);
    });
    if (noPrint) {
      EXPECT_TRUE(aTable.empty());
      continue;
    }
    ASSERT_EQ(aTable.size(), 1u);
    EXPECT_EQ(number(aTable[0].aRow[0][2]), 0.1);
    // Row 2 is the covariance row of b: (b,a) = 0.4 from packed index 1 and (b,b) = 0.5 from index
    // 2.
    EXPECT_EQ(number(aTable[0].aRow[2][2]), 0.4);
    EXPECT_EQ(number(aTable[0].aRow[2][3]), 0.5);
  }
}

TEST(EstimateTables, McmcInitialEstimatesCarryTheImputationOnlyWhenDeclared) {
  for (const int everyChain : {0, 1}) {
    SCOPED_TRACE(everyChain);
    RunFixture fixture({"a", "b"});
    fixture.bind_statistics();
    // With `initTableEveryChain` the table leads with an Imputation column holding `impNumber`, 3
    // here; without it the first column is `_Type_`.
    fixture.rs.opt.initTableEveryChain = everyChain;
    fixture.rs.out.impNumber = 3;
    const double aMean[] = {0, 0};
    const double aCov[] = {1, 0, 1};
    const auto aTable = run_tables(fixture, [&](record::RunState& rs) {
      output::vupxpe0(rs);
      output::vuppar0(rs, aMean, aCov);
    });
    ASSERT_EQ(aTable.size(), 1u);
    EXPECT_EQ(aTable[0].aColumn[0].zName, everyChain ? "Imputation" : "_Type_");
    if (everyChain) {
      EXPECT_EQ(number(aTable[0].aRow[0][0]), 3);
    }
  }
}

TEST(Declarations, ParameterEstimatesSpanTheConfidenceLevel) {
  RunFixture fixture({"a", "b"});
  // Alpha 0.1 gives (1 - 0.1) x 100 = 90, hence "90% Confidence Limits".
  fixture.rs.opt.alpha = 0.1;
  vutest::HostFixture host;
  const auto exit = host.in_step([&] {
    output::make_output_manager(fixture.rs);
    output::vupxrpx(fixture.rs);
    record::RunState& rs = fixture.rs;
    // Opening and closing with no rows still delivers the table with its columns and dynamics.
    output::open_table(rs, rs.out.rpxParameterEstimates, "anlt.vu.ParameterEstimates");
    output::close_table(rs, rs.out.rpxParameterEstimates);
  });
  ASSERT_FALSE(exit) << host.log();
  const Table& table = host.session().report().tables().at(0);
  EXPECT_EQ(table.text_dynamic("SpanInterval"), "90% Confidence Limits");
  EXPECT_EQ(column_names(table),
            (std::vector<std::string>{"NImpute", "Variable", "Mean", "StdMean", "LCLMean",
                                      "UCLMean", "DF", "Min", "Max", "Mu0", "tValue", "Probt"}));
}

// Variable b is excluded in the first BY group only; each call to `vupxem0` releases the previous
// object and declares it anew, so the second group's columns include b again.
TEST(Declarations, AnExcludedVariableHasNoColumnInThatGroupOnly) {
  RunFixture fixture({"a", "b", "c"});
  vutest::HostFixture host;
  std::vector<std::vector<std::string>> aColumns;
  const auto exit = host.in_step([&] {
    record::RunState& rs = fixture.rs;
    output::make_output_manager(rs);
    for (int group = 0; group < 2; ++group) {
      // The same run state serves both groups; only b's status changes between them.
      rs.stats.varStatus[1] = group == 0 ? -1 : 1;
      output::vupxem0(rs);
      output::open_table(rs, rs.out.rpxEmInit, "anlt.vu.EMInitEstimates");
      output::close_table(rs, rs.out.rpxEmInit);
    }
  });
  ASSERT_FALSE(exit) << host.log();
  const auto& aTable = host.session().report().tables();
  ASSERT_EQ(aTable.size(), 2u);
  EXPECT_EQ(column_names(aTable[0]), (std::vector<std::string>{"_Type_", "_Name_", "a", "c"}));
  EXPECT_EQ(column_names(aTable[1]), (std::vector<std::string>{"_Type_", "_Name_", "a", "b", "c"}));
}

TEST(Declarations, PatternColumnsFollowTheKeptVariablesAndTheirMeans) {
  struct Case {
    const char* zName;
    void (*set)(RunFixture&);
    std::vector<std::string> aWant;
  };
  // A 32-character name: its pattern column is cut to 28 characters so that 28 + 4 for "_Pat" fits
  // 32, while its means column keeps the full name.
  const std::string zLong(32, 'L');
  const std::vector<Case> kCases = {
      {"allWithMeans",
       [](RunFixture&) {},
       {"Group", "a_Pat", "b_Pat", std::string(28, 'L') + "_Pat", "Freq", "Percent", "a", "b",
        zLong}},
      {"noMeans",
       [](RunFixture& f) { f.rs.opt.displayPattern = 1; },
       {"Group", "a_Pat", "b_Pat", std::string(28, 'L') + "_Pat", "Freq", "Percent"}},
      {"excluded",
       [](RunFixture& f) { f.exclude(1); },
       {"Group", "a_Pat", std::string(28, 'L') + "_Pat", "Freq", "Percent", "a", zLong}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    RunFixture fixture({"a", "b", zLong});
    c.set(fixture);
    const auto aTable = run_tables(fixture, [](record::RunState& rs) {
      output::vupxptn(rs);
      output::open_table(rs, rs.out.rpxMissPattern, "anlt.vu.MissPattern");
      output::close_table(rs, rs.out.rpxMissPattern);
    });
    ASSERT_EQ(aTable.size(), 1u);
    EXPECT_EQ(column_names(aTable[0]), c.aWant);
    // Pattern columns carry the variable's name as label and sit in the VarPatn group.
    EXPECT_EQ(aTable[0].aColumn[1].zLabel, "a");
    EXPECT_EQ(aTable[0].aColumn[1].zGroup, "VarPatn");
  }
}

// The missing-data pattern groups of a BY group, built by hand: each group's marks over the kept
// variables ('X' observed, '.' missing), its FREQ total, its standardised group means (NaN where
// it observes nothing) and, under IMPUTE=MONOTONE, the end of its imputed positions.
class HandPatterns {
 public:
  // An `imputeEnd` below 0 stands for all the group's marks.
  void add(const char* zMarks, double freq, std::vector<double> aMean, int32_t imputeEnd = -1) {
    aGroup_.push_back({zMarks, freq, std::move(aMean), imputeEnd});
  }
  // Binds the groups to the run state, their means held (in a step, whose account grants them):
  // the FREQ total counts the all-missing observations too.
  void bind(record::RunState& rs, double excludedFreq) {
    // Both widths start at 1, so a run state with no groups (only all-missing observations) still
    // gets non-empty storage.
    size_t nFlag = 1, nMean = 1;
    for (const Group& g : aGroup_) {
      nFlag = std::max(nFlag, std::strlen(g.zMarks));
      nMean = std::max(nMean, g.aMean.size());
    }
    auto pGroups = std::make_shared<normal::PatternGroups>();
    pGroups->start(static_cast<int32_t>(nFlag), static_cast<int64_t>(nMean), true);
    pGroups->expect(static_cast<int64_t>(aGroup_.size()));
    // On failure this returns from `bind` alone; the caller's step goes on without bound groups.
    ASSERT_TRUE(pGroups->means_held());
    double total = excludedFreq;
    for (const Group& g : aGroup_) {
      normal::MissPatternGroup& group = pGroups->add();
      const int32_t iGroup = pGroups->size() - 1;
      const auto nMarks = static_cast<int32_t>(std::strlen(g.zMarks));
      for (int32_t j = 0; j < nMarks; ++j) {
        // Any mark other than '.' leaves the position observed.
        if (g.zMarks[j] == '.') pGroups->set_missing(iGroup, j);
      }
      // `nMean` is the longest mean list, so each group's storage holds its whole list.
      std::copy(g.aMean.begin(), g.aMean.end(), pGroups->means(iGroup).begin());
      group.imputeEnd = g.imputeEnd < 0 ? nMarks : g.imputeEnd;
      group.freqSum = g.freq;
      // The total starts at `excludedFreq`, the all-missing observations: in
      // threePatternsAndAllMissing 1 + 4 + 2 + 1 = 8.
      total += g.freq;
    }
    rs.stats.patternGroups = std::move(pGroups);
    rs.stats.nPatternGroups = static_cast<int32_t>(aGroup_.size());
    rs.stats.totalFreq = total;
    rs.stats.excludedFreq = excludedFreq;
  }

 private:
  struct Group {
    const char* zMarks;
    double freq;
    std::vector<double> aMean;
    int32_t imputeEnd;
  };
  std::vector<Group> aGroup_;
};

// A row of a table as text, cell by cell: numbers with %g, a missing number as ".".
std::vector<std::string> row_texts(const rt::output::TableRows::Row& row) {
  std::vector<std::string> aText;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row.kind(i) == rt::output::CellKind::kChar) {
      aText.emplace_back(row.text(i));
      continue;
    }
    const double x = row.number(i);
    if (std::isnan(x)) {
      aText.emplace_back(".");
      continue;
    }
    char aBuffer[32];
    std::snprintf(aBuffer, sizeof aBuffer, "%g", x);
    aText.emplace_back(aBuffer);
  }
  return aText;
}

// The MissPattern rows of a BY group over a, b and c with scales (2, 1, 4) and locations
// (10, 0, 20): a group mean shows as x * scale + location, so the standardised means (-4, 3, -4)
// show as (2, 3, 4), (-2, 7, _) as (6, 7, .) and (_, 10, _) as (., 10, .). Percent is
// Freq * 100 / the FREQ total, the all-missing observations included: 4 of 8 is 50.
TEST(PatternTable, RowsShowEachPatternItsFrequencyAndMeans) {
  static constexpr double kNaN = numeric::kHostMissing;
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* zName;
    void (*set)(RunFixture&, HandPatterns&);
    double excludedFreq;
    Rows aWant;  // Group, a_Pat, b_Pat, c_Pat, Freq, Percent, a, b, c (without excluded ones)
  };
  const std::vector<Case> kCases = {
      {"allObserved",
       [](RunFixture&, HandPatterns& g) {
         // Means -4 x 2 + 10 = 2, 3 x 1 + 0 = 3 and -4 x 4 + 20 = 4; 3 of 3 is 100 per cent.
         g.add("XXX", 3, {-4, 3, -4});
       },
       0,
       {{"1", "X", "X", "X", "3", "100", "2", "3", "4"}}},
      {"threePatternsAndAllMissing",
       [](RunFixture&, HandPatterns& g) {
         g.add("XXX", 4, {-4, 3, -4});
         g.add("XX.", 2, {-2, 7, kNaN});
         g.add(".X.", 1, {kNaN, 10, kNaN});
       },
       1,
       {{"1", "X", "X", "X", "4", "50", "2", "3", "4"},
        {"2", "X", "X", ".", "2", "25", "6", "7", "."},
        {"3", ".", "X", ".", "1", "12.5", ".", "10", "."},
        {"4", "O", "O", "O", "1", "12.5", ".", ".", "."}}},
      {"onlyAllMissing",
       [](RunFixture&, HandPatterns&) {},
       2,
       {{"1", "O", "O", "O", "2", "100", ".", ".", "."}}},
      {"noMeans",
       [](RunFixture& f, HandPatterns& g) {
         f.rs.opt.displayPattern = 1;
         g.add("XXX", 1, {-4, 3, -4});
         g.add("..X", 3, {kNaN, kNaN, -4});
       },
       0,
       {{"1", "X", "X", "X", "1", "25"}, {"2", ".", ".", "X", "3", "75"}}},
      // b excluded: no column of its own, the groups' marks and means cover a and c only.
      {"excludedVariable",
       [](RunFixture& f, HandPatterns& g) {
         f.exclude(1);
         g.add("XX", 1, {-4, -4});
         g.add(".X", 1, {kNaN, -3});
       },
       2,
       {{"1", "X", "X", "1", "25", "2", "4"},
        {"2", ".", "X", "1", "25", ".", "8"},
        {"3", "O", "O", "2", "50", ".", "."}}},
      // MCMC IMPUTE=MONOTONE: a missing variable at or after the group's monotone end shows "O".
      {"monotone",
       [](RunFixture& f, HandPatterns& g) {
         // Both groups end their monotone positions at 2, so c (position 2) shows "O", while a
         // missing in the second group at position 0 still shows ".".
         f.rs.opt.imputeMonotone = 1;
         g.add("XX.", 1, {-4, 3, kNaN}, 2);
         g.add(".X.", 1, {kNaN, 3, kNaN}, 2);
       },
       0,
       {{"1", "X", "X", "O", "1", "50", "2", "3", "."},
        {"2", ".", "X", "O", "1", "50", ".", "3", "."}}},
      // 10 + (-5 + 1e-14) x 2 is within 1.110223024625157e-13 x 2 of 0: shown as exactly 0.
      {"meanNearZero",
       [](RunFixture&, HandPatterns& g) {
         g.add("XXX", 1, {-5 + 1e-14, 0, -5});
       },
       0,
       {{"1", "X", "X", "X", "1", "100", "0", "0", "0"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    RunFixture fixture({"a", "b", "c"});
    fixture.stdScale = {2, 1, 4};
    fixture.stdLocation = {10, 0, 20};
    fixture.bind_statistics();
    HandPatterns groups;
    c.set(fixture, groups);
    const auto aTable = run_tables(fixture, [&](record::RunState& rs) {
      // The groups are bound inside the step, whose account holds their means.
      groups.bind(rs, c.excludedFreq);
      output::vupxptn(rs);
      // The pattern declaration must come before the rows that are written through it.
      output::vuppatn(rs);
      rs.stats.patternGroups.reset();  // its bytes go back to the step's account
    });
    ASSERT_EQ(aTable.size(), 1u);
    EXPECT_EQ(aTable[0].zPath, "anlt.vu.MissPattern");
    Rows aGot;
    for (const auto& aRow : aTable[0].aRow) aGot.push_back(row_texts(aRow));
    EXPECT_EQ(aGot, c.aWant);
  }
}

}  // namespace
