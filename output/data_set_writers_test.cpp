// The OUT= writer through whole programs on small CSV data sets: the reading pass and the pattern
// sort are the real ones; the imputation step is a stand-in that fills every missing value of
// imputation m, variable v with the known value 10 m + v + 0.26 (standardised as the real step
// stores it), so that each OUT= cell can be checked exactly. Also the rounding of imputed values
// and the failures that must leave the previous OUT= data set in place.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/steps.h"
#include "frame/test_support_setup.h"
#include "host/services.h"
#include "host/utility.h"
#include "normal/data_input.h"
#include "normal/pattern_groups.h"
#include "output/combine.h"
#include "output/data_sets.h"
#include "record/run_state.h"
#include "runtime/base/file_replace.h"
#include "runtime/data/library.h"
#include "runtime/data/table.h"
#include "runtime/report/report.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::DataFolder;
using setuptest::has;

// The value the stand-in imputes for analysis position v in imputation m (data scale).
double imputed_value(int m, int v) {
  return 10.0 * m + v + 0.26;
}

// What the stand-in writes instead of imputed_value for analysis position kHugeAt: a value whose
// inverse LOG transformation overflows.
int kHugeAt = -1;

// The completed-data mean and variance the stand-in leaves for analysis position v after
// imputation m (data scale); variable 0 ("a" below) gets the same mean in every imputation.
double estimate_mean(int m, int v) {
  return v == 0 ? 5.5 : 10 + v + 0.1 * m * m;
}
double estimate_variance(int m, int v) {
  return 2 + v + 0.05 * m;
}
// The stand-in kills its own process (SIGKILL) when asked for the OUT= records of this imputation.
int killAtImputation = 0;
// What the group's reading pass left, seen by the stand-in.
double seenUsedWeight = 0, seenVarDivisor = 0;

// The stand-in imputation step: for an imputation that goes to the results, the estimates above
// (standardised), and with the OUT switch every record of VUPSORT to VUPSOUT with its missing
// positions (group order: observed first) filled.
int fake_impute(record::RunState& rs, double*, double*, int, int boundsOn, int, int outWanted) {
  seenUsedWeight = rs.stats.usedWeight;
  seenVarDivisor = rs.stats.varDivisor;
  const bool bResult = boundsOn || outWanted;
  for (int32_t v = 0, j = 0; bResult && v < rs.vars.nVarAll; ++v) {
    if (rs.stats.varStatus[v] < 0) continue;
    const double s = rs.stats.stdScale[v], l = rs.stats.stdLocation[v];
    rs.stats.impEstMean[j] = (estimate_mean(rs.nImputationsDone, v) - l) / s;
    rs.stats.impEstVar[j] = estimate_variance(rs.nImputationsDone, v) / (s * s);
    ++j;
  }
  if (!outWanted) return 0;
  if (rs.nImputationsDone == killAtImputation) raise(SIGKILL);
  host::xcpoint(rs.files.fileSortOut, host::kUtilityTruncate);
  std::vector<char> aRecord(static_cast<size_t>(rs.rec.recordLength));
  const normal::PatternGroups& groups = *rs.stats.patternGroups;
  std::vector<int32_t> aPositionOf(static_cast<size_t>(rs.vars.nVar));
  std::vector<int32_t> aVariableAt(aPositionOf.size());
  return normal::for_each_sorted_record(
      rs, [&](const normal::MissPatternGroup& group, const char* pRecord) {
        groups.positions(groups.index_of(group), rs.vars.nVar, aPositionOf, aVariableAt);
        std::copy(pRecord, pRecord + rs.rec.recordLength, aRecord.begin());
        double* aValue = rs.rec.layout.values(aRecord.data());
        for (int32_t pos = group.nObserved; pos < rs.vars.nVar; ++pos) {
          // The kept variable at this position and its analysis position.
          int32_t iKept = aVariableAt[pos], v = -1;
          for (int32_t p = 0; p < rs.vars.nVarAll && iKept >= 0; ++p) {
            if (rs.vars.nExcluded == 0 || rs.stats.varStatus[p] >= 0) {
              if (iKept-- == 0) v = p;
            }
          }
          const double x = v == kHugeAt ? 1e6 : imputed_value(rs.nImputationsDone, v);
          aValue[pos] = (x - rs.stats.stdLocation[v]) / rs.stats.stdScale[v];
        }
        return host::xcwrite(rs.files.fileSortOut, aRecord.data(),
                             static_cast<int>(rs.rec.recordLength)) < 0
                   ? 1
                   : 0;
      });
}

struct ProgramRun {
  rt::ProgramOutcome outcome;
  std::string log;
  std::vector<rt::output::Table> aTable;
};

ProgramRun run_program(const DataFolder& folder, const std::string& zProgram) {
  vutest::HostFixture host(setuptest::library_at(folder));
  host.session().set_clock([] { return 1234567.25; });
  frame::DriverSteps steps = frame::default_driver_steps();
  steps.vupimpu = fake_impute;
  frame::ScopedDriverSteps scoped(steps);
  ProgramRun run;
  run.outcome = host.program(zProgram);
  run.log = host.log();
  run.aTable = host.session().report().tables();
  return run;
}

std::string read_file(const std::string& zPath) {
  std::ifstream in(zPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The OUT= data set read back through the data library.
rt::data::Table read_out(const DataFolder& folder, const char* zMember) {
  rt::data::Table table;
  std::string zError;
  const std::string zBase = folder.path() + "/" + zMember;
  EXPECT_TRUE(rt::data::read_table(zBase + ".csv", zBase + ".meta.json", table, zError)) << zError;
  return table;
}

std::vector<std::string> names(const rt::data::Table& table) {
  std::vector<std::string> a;
  for (const auto& var : table.aVar) a.push_back(var.zName);
  return a;
}

// The column of a numeric variable.
std::vector<double> column(const rt::data::Table& table, const char* zName) {
  std::vector<double> a;
  const int iVar = table.find(zName);
  EXPECT_GE(iVar, 0) << zName;
  for (int64_t i = 0; iVar >= 0 && i < table.nObs; ++i) a.push_back(table.number(iVar, i));
  return a;
}

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();

// Equal, or both missing; near for values that went through the standardisation.
void expect_column(const std::vector<double>& got, const std::vector<double>& want,
                   const char* zName, double tolerance = 0) {
  ASSERT_EQ(got.size(), want.size()) << zName;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << zName << " row " << i << ": " << got[i];
    } else if (tolerance == 0) {
      EXPECT_EQ(got[i], want[i]) << zName << " row " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tolerance) << zName << " row " << i;
    }
  }
}

// Six observations: complete, incomplete in each pattern, one with every analysis value missing
// (skipped by the reading pass); an identifier outside the analysis list. Observed values with
// many digits must come back bit for bit.
const char* kData =
    "id,a,b,c\n"
    "p,1.123456789012345,2,3\n"
    "q,,4,6.1\n"
    "r,2.5,,\n"
    "s,,,\n"
    "t,4,1.0000000000000002,2\n"
    "u,3,5,\n";

TEST(OutWriter, StacksTheImputationsInInputOrder) {
  DataFolder folder;
  folder.write("d.csv", kData);
  const ProgramRun run = run_program(
      folder, "proc vu data=d out=o nimpute=2 seed=7; mcmc nbiter=1 niter=1; var a b c; run;");
  EXPECT_EQ(run.outcome.status, 0) << run.log;
  const rt::data::Table out = read_out(folder, "o");
  EXPECT_EQ(names(out), (std::vector<std::string>{"_Imputation_", "id", "a", "b", "c"}));
  ASSERT_EQ(out.nObs, 12);
  expect_column(column(out, "_Imputation_"), {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, "imp");
  std::vector<std::string> aId;
  for (int64_t i = 0; i < out.nObs; ++i) aId.emplace_back(out.text(out.find("id"), i));
  EXPECT_EQ(aId,
            (std::vector<std::string>{"p", "q", "r", "s", "t", "u", "p", "q", "r", "s", "t", "u"}));
  // Imputed values after a round trip through the standardisation: within rounding.
  const double i1a = imputed_value(1, 0), i2a = imputed_value(2, 0);
  const double i1b = imputed_value(1, 1), i2b = imputed_value(2, 1);
  const double i1c = imputed_value(1, 2), i2c = imputed_value(2, 2);
  expect_column(column(out, "a"),
                {1.123456789012345, i1a, 2.5, kNa, 4, 3, 1.123456789012345, i2a, 2.5, kNa, 4, 3},
                "a", 1e-12);
  expect_column(column(out, "b"),
                {2, 4, i1b, kNa, 1.0000000000000002, 5, 2, 4, i2b, kNa, 1.0000000000000002, 5}, "b",
                1e-12);
  expect_column(column(out, "c"), {3, 6.1, i1c, kNa, 2, i1c, 3, 6.1, i2c, kNa, 2, i2c}, "c", 1e-12);
  // Observed values are the input's, bit for bit (no tolerance).
  const std::vector<double> a = column(out, "a"), b = column(out, "b");
  EXPECT_EQ(a[0], 1.123456789012345);
  EXPECT_EQ(b[4], 1.0000000000000002);
  EXPECT_EQ(b[10], 1.0000000000000002);
  EXPECT_TRUE(has(run.log, "The data set USER.O has 12 observations and 5 variables.")) << run.log;
}

// Observations whose FREQ value is missing or below 1 are left out of the analysis: each reaches
// OUT= as it was read, its missing values not imputed, and a NOTE counts them (the log once said
// nothing of them).
TEST(OutWriter, ObservationsWithoutAUsableFreqAreWrittenAsRead) {
  DataFolder folder;
  folder.write("d.csv", "a,b,c,f\n1,2,3,1\n2,,6,2\n3,4,,.\n,5,7,0.5\n4,1,2,1\n5,,,0\n6,3,1,1\n");
  const ProgramRun run = run_program(
      folder,
      "proc vu data=d out=o nimpute=1 seed=7; mcmc nbiter=1 niter=1; freq f; var a b c; run;");
  EXPECT_EQ(run.outcome.status, 0) << run.log;
  EXPECT_TRUE(has(run.log,
                  "NOTE: Observations with a FREQ value that is missing or below 1: 3. They are "
                  "neither imputed nor counted in the analysis, and reach the output data set as "
                  "they were read."))
      << run.log;
  const rt::data::Table out = read_out(folder, "o");
  const double b2 = imputed_value(1, 1);
  expect_column(column(out, "a"), {1, 2, 3, kNa, 4, 5, 6}, "a", 1e-12);
  expect_column(column(out, "b"), {2, b2, 4, 5, 1, kNa, 3}, "b", 1e-12);
  expect_column(column(out, "c"), {3, 6, kNa, 7, 2, kNa, 1}, "c", 1e-12);
  expect_column(column(out, "f"), {1, 2, kNa, 0.5, 1, 0, 1}, "f");
}

// Where OUT= copies no variable, its rows go to the host in blocks (DATA= read back a block at a
// time, every imputation after the first writing its unchanged numbers with the texts the one
// before kept) and must be the bytes that the row-by-row path writes: the same data with an
// identifier (copied, so row by row) give the same OUT= but for that column, over more rows than
// a block of either path.
TEST(OutWriter, BlocksWriteWhatRowsWrite) {
  DataFolder folder;
  std::string zPlain = "a,b,c\n";
  std::string zWithId = "id,a,b,c\n";
  for (int i = 0; i < 5000; ++i) {
    char zRow[96];
    // a observed with many digits; b missing every fifth row, c every seventh.
    std::snprintf(zRow, sizeof zRow, "%.17g,%s,%s\n", i / 7.0,
                  i % 5 == 1 ? "" : std::to_string(i * 0.5).c_str(),
                  i % 7 == 3 ? "" : std::to_string(i % 13).c_str());
    zPlain += zRow;
    zWithId += "r" + std::to_string(i) + "," + zRow;
  }
  folder.write("plain.csv", zPlain);
  folder.write("withid.csv", zWithId);
  const char* kProgram =
      "proc vu data=%s out=%s nimpute=3 seed=7; mcmc nbiter=1 niter=1; var a b c; run;";
  for (const char* zData : {"plain", "withid"}) {
    char zProgram[160];
    std::snprintf(zProgram, sizeof zProgram, kProgram, zData,
                  std::string(zData) == "plain" ? "oplain" : "owithid");
    const ProgramRun run = run_program(folder, zProgram);
    ASSERT_EQ(run.outcome.status, 0) << run.log;
  }
  // OUT= with the identifier (the second column) taken out.
  std::stringstream withId(read_file(folder.path() + "/owithid.csv"));
  std::string zWant;
  for (std::string zLine; std::getline(withId, zLine);) {
    const size_t iFirst = zLine.find(',');
    zWant += zLine.substr(0, iFirst) + zLine.substr(zLine.find(',', iFirst + 1)) + "\n";
  }
  const std::string zGot = read_file(folder.path() + "/oplain.csv");
  EXPECT_EQ(std::count(zGot.begin(), zGot.end(), '\n'), 15001);
  EXPECT_TRUE(zGot == zWant);
}

// Predictive mean matching through the real steps (MONOTONE from the held records, FCS from the
// records placed by observation number): an imputed value is a donor's value, and its text is
// the donor's as read. With y centred on 1000.5 every double within about 5e-14 of 0.0039380...
// stores the same value; the writer once wrote the shortest text among those doubles
// (0.00393804198575), a value the data never held. Two different values read that are stored
// alike are told apart: the donor's own value travels with the value it gives (it once was
// written as the one of shorter text). 0 and -0 are written 0. A value read twice keeps its
// text. K=1 takes the donor nearest in x.
TEST(OutWriter, ADonorsValueIsWrittenAsItWasRead) {
  struct Case {
    const char* zName;
    const char* zY2;      // y at x = 2
    const char* zData;    // the rows after the first six
    size_t nRows;         // of the data set
    const char* zWant21;  // the text imputed at x = 2.1 (donor x = 2)
  };
  const char* kSmall = "0.00393804198559395";
  const Case kCases[] = {
      {"oneValueRead", kSmall, "2.1,\n3.9,\n", 8, kSmall},
      {"twoValuesStoredAlike", kSmall, "2.1,\n3.9,\n9,0.003938041985594\n", 9, kSmall},
      {"oneValueReadTwice", kSmall, "2.1,\n3.9,\n9,0.00393804198559395\n", 9, kSmall},
      {"zeroAfterMinusZero", "-0", "2.1,\n3.9,\n9,0\n", 9, "0"},
      {"minusZeroAfterZero", "0", "2.1,\n3.9,\n9,-0\n", 9, "0"}};
  const char* kPrograms[] = {
      "proc vu data=d nimpute=2 seed=3 out=o; var x y; monotone regpmm(y / k=1); run;",
      "proc vu data=d nimpute=2 seed=3 out=o; var x y; fcs nbiter=2 regpmm(y / k=1); run;"};
  for (const Case& c : kCases) {
    DataFolder folder;
    folder.write("d.csv", std::string("x,y\n1,1000.5\n2,") + c.zY2 +
                              "\n3,2000.25\n4,-0.0123456789012345\n5,3000.125\n6,4000.75\n" +
                              c.zData);
    for (const char* zProgram : kPrograms) {
      SCOPED_TRACE(std::string(c.zName) + ": " + zProgram);
      vutest::HostFixture host(setuptest::library_at(folder));
      const rt::ProgramOutcome outcome = host.program(zProgram);
      ASSERT_EQ(outcome.status, 0) << host.log();
      std::stringstream out(read_file(folder.path() + "/o.csv"));
      std::vector<std::string> aLine;
      for (std::string zLine; std::getline(out, zLine);) aLine.push_back(zLine);
      ASSERT_EQ(aLine.size(), 1 + 2 * c.nRows);
      for (size_t m = 1; m <= 2; ++m) {
        const std::string zM = std::to_string(m);
        const size_t iFirst = 1 + (m - 1) * c.nRows;
        EXPECT_EQ(aLine[iFirst + 6], zM + ",2.1," + c.zWant21);
        EXPECT_EQ(aLine[iFirst + 7], zM + ",3.9,-0.0123456789012345");
      }
    }
  }
}

// NIMPUTE=1: no imputation number; ROUND= puts imputed values on multiples of the unit (halves to
// even), never the observed ones.
TEST(OutWriter, RoundsImputedValuesOnly) {
  DataFolder folder;
  folder.write("d.csv", kData);
  const ProgramRun run = run_program(folder,
                                     "proc vu data=d out=o nimpute=1 seed=7 round=0.5 1 .; mcmc "
                                     "nbiter=1 niter=1; var a b c; run;");
  EXPECT_EQ(run.outcome.status, 0) << run.log;
  const rt::data::Table out = read_out(folder, "o");
  EXPECT_EQ(names(out), (std::vector<std::string>{"id", "a", "b", "c"}));
  // 10.26 to the unit 0.5 is 10.5 (10.26 / 0.5 = 20.52); 11.26 to the unit 1 is 11.
  expect_column(column(out, "a"), {1.123456789012345, 10.5, 2.5, kNa, 4, 3}, "a");
  expect_column(column(out, "b"), {2, 4, 11, kNa, 1.0000000000000002, 5}, "b");
  expect_column(column(out, "c"), {3, 6.1, 12.26, kNa, 2, 12.26}, "c", 1e-12);
}

// Under MCMC a constant variable is left out of the BY group: its records keep its values after
// the kept ones, OUT= shows its DATA= values, and the rounding units (kept for the kept variables
// only) still go to the right variables.
TEST(OutWriter, AnExcludedVariableKeepsItsDataValuesAndTheUnitsTheirVariables) {
  DataFolder folder;
  folder.write("d.csv",
               "k,a,b\n"
               "7,1,2\n"
               "7,,4\n"
               ",2.5,\n"
               "7,4,1\n"
               "7,3,5\n");
  const ProgramRun run = run_program(folder,
                                     "proc vu data=d out=o nimpute=2 seed=7 round=. 0.5 1; mcmc "
                                     "nbiter=1 niter=1; var k a b; run;");
  EXPECT_EQ(run.outcome.status, 0) << run.log;
  EXPECT_TRUE(has(run.log, "Variable k is constant")) << run.log;
  const rt::data::Table out = read_out(folder, "o");
  expect_column(column(out, "k"), {7, 7, kNa, 7, 7, 7, 7, kNa, 7, 7}, "k");
  // a (analysis position 1) gets 11.26 -> 11.5 and 21.26 -> 21.5 on the unit 0.5; b gets 12.26
  // -> 12 and 22.26 -> 22 on the unit 1. Taking the units by position would give a the unit 1 (11
  // and 21).
  expect_column(column(out, "a"), {1, 11.5, 2.5, 4, 3, 1, 21.5, 2.5, 4, 3}, "a");
  expect_column(column(out, "b"), {2, 4, 12, 1, 5, 2, 4, 22, 1, 5}, "b");
}

// BY groups: each group's imputations one after another, the BY values carried.
TEST(OutWriter, WritesEachByGroupImputationAfterImputation) {
  DataFolder folder;
  folder.write("d.csv",
               "g,a,b\n"
               "1,1,2\n1,,4\n1,3,\n1,2,2.5\n"
               "2,5,6\n2,,7\n2,6,5\n2,7,8\n");
  const ProgramRun run = run_program(
      folder, "proc vu data=d out=o nimpute=2 seed=7; mcmc nbiter=1 niter=1; by g; var a b; run;");
  EXPECT_EQ(run.outcome.status, 0) << run.log;
  const rt::data::Table out = read_out(folder, "o");
  EXPECT_EQ(names(out), (std::vector<std::string>{"_Imputation_", "g", "a", "b"}));
  expect_column(column(out, "_Imputation_"), {1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2},
                "imp");
  expect_column(column(out, "g"), {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}, "g");
  expect_column(column(out, "a"), {1, 10.26, 3, 2, 1, 20.26, 3, 2, 5, 10.26, 6, 7, 5, 20.26, 6, 7},
                "a", 1e-12);
  expect_column(column(out, "b"), {2, 4, 11.26, 2.5, 2, 4, 21.26, 2.5, 6, 7, 5, 8, 6, 7, 5, 8}, "b",
                1e-12);
}

// A failed observation write fails the step; the previous OUT= stays as it was.
TEST(OutWriter, AFailedWriteKeepsThePreviousDataSet) {
  DataFolder folder;
  folder.write("d.csv", kData);
  folder.write("o.csv", "old\n1\n");
  rt::data::fail_write_after(3);
  const ProgramRun run = run_program(
      folder, "proc vu data=d out=o nimpute=2 seed=7; mcmc nbiter=1 niter=1; var a b c; run;");
  rt::data::fail_write_after(0);
  EXPECT_NE(run.outcome.status, 0) << run.log;
  EXPECT_EQ(read_file(folder.path() + "/o.csv"), "old\n1\n");
  EXPECT_TRUE(has(run.log, "ERROR: Writing data set USER.O failed")) << run.log;
}

// An imputed value whose inverse transformation fails stops the group with 661/383 and return
// code 112; the rows written before it stay written: they replace the previous OUT=, which is
// reported incomplete (the whole data set was once abandoned). The message says so (it once said
// that the group's imputed data were not written, over the WARNING that counts them).
TEST(OutWriter, AFailedBackTransformationKeepsTheRowsWritten) {
  DataFolder folder;
  folder.write("d.csv", kData);
  folder.write("o.csv", "old\n1\n");
  kHugeAt = 1;
  const ProgramRun run =
      run_program(folder,
                  "proc vu data=d out=o nimpute=2 seed=7; mcmc nbiter=1 niter=1; var a b c; "
                  "transform log(b); run;");
  kHugeAt = -1;
  EXPECT_TRUE(has(run.log, "ended with return code 112")) << run.log;
  EXPECT_TRUE(has(run.log,
                  "ERROR: The inverse transformation of an imputed value failed; the imputation "
                  "of this BY group stops there: the output data set keeps the observations "
                  "written before it, and the rest of the BY group is not written."))
      << run.log;
  EXPECT_TRUE(has(run.log, "WARNING: The data set USER.O is incomplete: it has the 2 observations"))
      << run.log;
  // Rows p and q of the first imputation precede r, whose b is the first value imputed.
  const rt::data::Table out = read_out(folder, "o");
  EXPECT_EQ(out.nObs, 2);
}

const rt::output::Table* find_table(const ProgramRun& run, const char* zName) {
  for (const auto& table : run.aTable) {
    if (table.zName == zName) return &table;
  }
  return nullptr;
}

// The combination tables of a run: one row per analysed variable (under MCMC the fully observed
// one too, with B = 0), the pooled values on the data scale as the combining rules give them for
// the estimates the imputation step left, the t test against MU0=.
TEST(Combination, TablesShowThePooledEstimatesOfEveryAnalysedVariable) {
  DataFolder folder;
  folder.write("d.csv", "a,b,c\n1,2,3\n2,,6\n3,4,\n4,1,2\n5,5,7\n6,3,1\n");
  const ProgramRun run = run_program(
      folder,
      "proc vu data=d out=o nimpute=3 seed=7 mu0=0 10 12; mcmc nbiter=1 niter=1; var a b c; run;");
  EXPECT_EQ(run.outcome.status, 0) << run.log;
  const rt::output::Table* pInfo = find_table(run, "VarianceInfo");
  const rt::output::Table* pParm = find_table(run, "ParameterEstimates");
  ASSERT_TRUE(pInfo != nullptr && pParm != nullptr) << run.log;
  ASSERT_EQ(pInfo->aRow.size(), 3u);
  ASSERT_EQ(pParm->aRow.size(), 3u);
  EXPECT_EQ(pInfo->int_dynamic("_nimpute_"), 3);
  EXPECT_EQ(seenUsedWeight, 6);
  EXPECT_EQ(seenVarDivisor, 5);
  const double aMu0[] = {0, 10, 12};
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    double aQ[3], aU[3];
    for (int m = 1; m <= 3; ++m) {
      aQ[m - 1] = estimate_mean(m, v);
      aU[m - 1] = estimate_variance(m, v);
    }
    const output::PooledScalar want = output::pool_scalar(aQ, aU, 1, 3, 6, 5);
    const output::MeanTest test =
        output::test_pooled_mean(want.mean, want.total, want.df, aMu0[v], 0.05);
    const auto& info = pInfo->aRow[v];
    const auto& parm = pParm->aRow[v];
    const auto cell = [](const rt::output::TableRows::Row& row, size_t i) {
      return std::get<double>(row.at(i));
    };
    // Columns: NImpute, Variable, BetVar, WinVar, TotVar, DF, RIVar, FracMiss, RelEff.
    EXPECT_EQ(std::get<std::string>(info.at(1)), std::string(1, static_cast<char>('a' + v)));
    const double kTol = 1e-10;
    EXPECT_NEAR(cell(info, 2), want.between, kTol * std::max(1.0, want.between));
    EXPECT_NEAR(cell(info, 3), want.within, kTol);
    EXPECT_NEAR(cell(info, 4), want.total, kTol);
    // Mean, StdMean, LCLMean, UCLMean, DF, Min, Max, Mu0, tValue, Probt.
    EXPECT_NEAR(cell(parm, 2), want.mean, kTol * std::fabs(want.mean));
    EXPECT_NEAR(cell(parm, 3), test.stdErr, kTol);
    EXPECT_EQ(cell(parm, 9), aMu0[v]);
    EXPECT_NEAR(cell(parm, 7), want.min, kTol * std::fabs(want.min));
    EXPECT_NEAR(cell(parm, 8), want.max, kTol * std::fabs(want.max));
    if (v == 0) {
      // The same mean in every imputation: B = 0, and DF, FracMiss, RelEff and the test missing.
      EXPECT_EQ(cell(info, 2), 0.0);
      for (size_t i : {5, 7, 8}) EXPECT_TRUE(std::isnan(cell(info, i))) << i;
      for (size_t i : {4, 5, 6, 10, 11}) EXPECT_TRUE(std::isnan(cell(parm, i))) << i;
    } else {
      EXPECT_NEAR(cell(info, 5), want.df, kTol * want.df);
      EXPECT_NEAR(cell(info, 6), want.riv, kTol * want.riv);
      EXPECT_NEAR(cell(info, 7), want.fracMiss, kTol);
      EXPECT_NEAR(cell(info, 8), want.relEff, kTol);
      EXPECT_NEAR(cell(parm, 4), test.lower, kTol * std::fabs(test.lower));
      EXPECT_NEAR(cell(parm, 5), test.upper, kTol * std::fabs(test.upper));
      EXPECT_NEAR(cell(parm, 10), test.tValue, kTol * std::max(1.0, std::fabs(test.tValue)));
      EXPECT_NEAR(cell(parm, 11), test.probT, kTol);
    }
  }
}

// A run killed while it writes OUT= (the rows of the first imputation appended, the second being
// made) leaves the previous OUT= readable and unchanged: rows go to a temporary file that only a
// successful step renames into place. The killed run's temporary, once left in the library for
// good, is removed by the next run that writes there.
TEST(OutWriter, AKilledRunLeavesThePreviousDataSet) {
  DataFolder folder;
  folder.write("d.csv", kData);
  const std::string zOld = "a,b\n1,2\n3,4\n";
  folder.write("o.csv", zOld);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    killAtImputation = 2;
    run_program(folder,
                "proc vu data=d out=o nimpute=3 seed=7; mcmc nbiter=1 niter=1; var a b c; run;");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(read_file(folder.path() + "/o.csv"), zOld);
  const rt::data::Table out = read_out(folder, "o");
  EXPECT_EQ(out.nObs, 2);

  const auto temporaries = [&] {
    std::vector<std::string> aName;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const std::string zName = entry.path().filename().string();
      if (rt::is_temporary_name(zName, nullptr)) aName.push_back(zName);
    }
    return aName;
  };
  const std::string zLeft = ".o.csv.vu" + std::to_string(pid) + ".";
  ASSERT_EQ(temporaries().size(), 1u);
  EXPECT_EQ(temporaries()[0].rfind(zLeft, 0), 0u) << temporaries()[0];
  const ProgramRun run = run_program(
      folder, "proc vu data=d out=o2 nimpute=1 seed=7; mcmc nbiter=1 niter=1; var a b; run;");
  EXPECT_EQ(run.outcome.status, 0) << run.log;
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(read_file(folder.path() + "/o.csv"), zOld);
}

TEST(OutWriter, RoundingHalvesGoToTheEvenMultiple) {
  struct Case {
    double x, unit, want;
  };
  const Case kCases[] = {
      {2.5, 1, 2},    {3.5, 1, 4},      {1.5, 1, 2},      {0.5, 1, 0},        {-2.5, 1, -2},
      {0.6, 1, 1},    {0.25, 0.1, 0.2}, {0.35, 0.1, 0.4}, {12.5, 5, 10},      {17.5, 5, 20},
      {0.75, 0.5, 1}, {0.4, 1, 0},      {-0.4, 1, 0},     {10.26, 0.5, 10.5}, {7.3, kNa, 7.3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << " to " << c.unit);
    EXPECT_DOUBLE_EQ(output::round_to_unit(c.x, c.unit), c.want);
  }
  EXPECT_TRUE(std::isnan(output::round_to_unit(kNa, 1)));
}

}  // namespace

namespace {

// The rows of a data set whose _TYPE_ is zType, as (_NAME_, a, b) triples.
struct EstimateRow {
  std::string zName;
  double a, b;
};
std::vector<EstimateRow> rows_of_type(const rt::data::Table& table, const char* zType) {
  std::vector<EstimateRow> aRow;
  const int iType = table.find("_TYPE_"), iName = table.find("_NAME_");
  for (int64_t i = 0; i < table.nObs; ++i) {
    if (table.text(iType, i) != zType) continue;
    aRow.push_back({std::string(table.text(iName, i)), table.number(table.find("a"), i),
                    table.number(table.find("b"), i)});
  }
  return aRow;
}

}  // namespace

// The EM statement's data sets on bivariate data where a is complete and b is missing in the last
// three observations. The maximum-likelihood estimates of this monotone pattern have a closed form
// (the factored likelihood: a's mean and variance with divisor n; b's regression on a over the
// five complete cases, residual variance with divisor 5), and the EM OUT= value of a missing b is
// its regression prediction. Values computed with numpy on the same data:
//   mean (4.5, 9.004999999999999), var(a) 5.25, cov(a, b) 10.447499999999998,
//   var(b) 20.811924999999995; predictions at a = 6, 7, 8: 11.99, 13.98, 15.97.
// EM converges to them to about CONVERGE=1e-12 relative, after the standardisation round trip.
TEST(EmDataSets, OutemOutAndOutiterHoldTheMaximumLikelihoodEstimates) {
  DataFolder folder;
  folder.write("d.csv", "id,a,b\np,1,2.1\nq,2,3.9\nr,3,6.2\ns,4,7.8\nt,5,10.1\nu,6,\nv,7,\nw,8,\n");
  const ProgramRun run = run_program(
      folder,
      "proc vu data=d nimpute=0; em outem=oe out=eo outiter(mean cov)=oi converge=1e-12 "
      "maxiter=1000; var a b; run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  constexpr double kTol = 1e-9;

  const rt::data::Table outem = read_out(folder, "oe");
  EXPECT_EQ(names(outem), (std::vector<std::string>{"_TYPE_", "_NAME_", "a", "b"}));
  const auto aMean = rows_of_type(outem, "MEAN");
  const auto aCov = rows_of_type(outem, "COV");
  ASSERT_EQ(aMean.size(), 1u);
  ASSERT_EQ(aCov.size(), 2u);
  EXPECT_NEAR(aMean[0].a, 4.5, kTol);
  EXPECT_NEAR(aMean[0].b, 9.004999999999999, kTol);
  EXPECT_EQ(aCov[0].zName, "a");
  EXPECT_NEAR(aCov[0].a, 5.25, kTol);
  EXPECT_NEAR(aCov[0].b, 10.447499999999998, kTol);
  EXPECT_EQ(aCov[1].zName, "b");
  EXPECT_NEAR(aCov[1].a, 10.447499999999998, kTol);
  EXPECT_NEAR(aCov[1].b, 20.811924999999995, kTol);

  // EM OUT=: observed values as read, each missing b its conditional expectation.
  const rt::data::Table out = read_out(folder, "eo");
  EXPECT_EQ(names(out), (std::vector<std::string>{"id", "a", "b"}));
  expect_column(column(out, "a"), {1, 2, 3, 4, 5, 6, 7, 8}, "a");
  expect_column(column(out, "b"), {2.1, 3.9, 6.2, 7.8, 10.1, 11.99, 13.98, 15.97}, "b", kTol);

  // EM OUTITER=: the start (iteration 0) and every iteration, a MEAN row then two COV rows; the
  // last iteration holds the estimates, and a is complete, so its mean never moves.
  const rt::data::Table iter = read_out(folder, "oi");
  EXPECT_EQ(names(iter), (std::vector<std::string>{"_Iteration_", "_TYPE_", "_NAME_", "a", "b"}));
  ASSERT_GE(iter.nObs, 6);
  ASSERT_EQ(iter.nObs % 3, 0);
  const std::vector<double> aIter = column(iter, "_Iteration_");
  for (int64_t i = 0; i < iter.nObs; ++i) {
    const int64_t iIteration = i / 3;  // three rows per iteration
    EXPECT_EQ(aIter[i], static_cast<double>(iIteration));
  }
  const auto aIterMean = rows_of_type(iter, "MEAN");
  for (const EstimateRow& row : aIterMean) EXPECT_NEAR(row.a, 4.5, kTol);
  EXPECT_NEAR(aIterMean.back().b, 9.004999999999999, kTol);
  EXPECT_NEAR(rows_of_type(iter, "COV").back().b, 20.811924999999995, kTol);
}

// OUTEM= without OUTITER=, and a write failure of OUTEM= abandons the group, keeping the previous
// version of the data set.
TEST(EmDataSets, AFailedOutemWriteKeepsThePreviousDataSet) {
  DataFolder folder;
  folder.write("d.csv", "a,b\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n6,\n");
  folder.write("oe.csv", "old\n1\n");
  rt::data::fail_write_after(1);
  const ProgramRun run =
      run_program(folder, "proc vu data=d nimpute=0; em outem=oe; var a b; run;");
  rt::data::fail_write_after(0);
  EXPECT_NE(run.outcome.status, 0) << run.log;
  EXPECT_EQ(read_file(folder.path() + "/oe.csv"), "old\n1\n");
  EXPECT_TRUE(has(run.log, "ERROR: Writing data set USER.OE failed")) << run.log;
}

// Regression: a covariance element went back to the data scale as c * s_a * s_b in row a and as
// c * s_b * s_a in row b, which round differently (air quality: Solar_R/Temp 238.0735359897094
// against Temp/Solar_R 238.07353598970937). Every COV row of OUTEM=, OUTEST=, MCMC OUTITER=, EM
// OUTITER= and of the EM estimate tables now holds the same double in (a, b) and (b, a).
TEST(EstimateRows, CovarianceRowsAreExactlySymmetric) {
  DataFolder folder;
  folder.write("air.csv", read_file(vutest::source_dir() + "/tests/data/airquality.csv"));
  const char* aVar[] = {"Ozone", "Solar_R", "Wind", "Temp"};
  const ProgramRun run = run_program(
      folder,
      "proc vu data=air nimpute=2 seed=42; var Ozone Solar_R Wind Temp; "
      "em outem=oe outiter(cov)=ei; mcmc nbiter=3 niter=2 outest=est outiter(cov)=it; run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  for (const char* zSet : {"oe", "ei", "est", "it"}) {
    SCOPED_TRACE(zSet);
    const rt::data::Table set = read_out(folder, zSet);
    const int iType = set.find("_TYPE_"), iName = set.find("_NAME_");
    int nBlock = 0;
    // The four COV rows of one estimate follow each other in variable order.
    for (int64_t i = 0; i + 4 <= set.nObs; ++i) {
      if (set.text(iType, i) != "COV" || set.text(iName, i) != aVar[0]) continue;
      ++nBlock;
      for (int a = 0; a < 4; ++a) {
        ASSERT_EQ(set.text(iName, i + a), aVar[a]);
        for (int b = 0; b < a; ++b) {
          EXPECT_EQ(set.number(set.find(aVar[b]), i + a), set.number(set.find(aVar[a]), i + b))
              << aVar[a] << "/" << aVar[b] << " at row " << i + a;
        }
      }
    }
    EXPECT_GT(nBlock, 0);
  }
  int nTable = 0;
  for (const rt::output::Table& table : run.aTable) {
    if (table.zPath != "anlt.vu.EMEstimates" && table.zPath != "anlt.vu.EMPostEstimates") continue;
    SCOPED_TRACE(table.zPath);
    ++nTable;
    std::vector<size_t> aCol;  // the columns of the four variables
    for (const char* zVar : aVar) {
      for (size_t c = 0; c < table.aColumn.size(); ++c) {
        if (table.aColumn[c].zName == zVar) aCol.push_back(c);
      }
    }
    ASSERT_EQ(aCol.size(), 4u);
    ASSERT_EQ(table.aRow.size(), 5u);  // MEAN, then a COV row per variable
    for (size_t a = 0; a < 4; ++a) {
      for (size_t b = 0; b < a; ++b) {
        EXPECT_EQ(table.aRow[1 + a].number(aCol[b]), table.aRow[1 + b].number(aCol[a]))
            << aVar[a] << "/" << aVar[b];
      }
    }
  }
  EXPECT_EQ(nTable, 2);
}
