// The data input of a BY group through whole programs on small CSV data sets: the reading pass
// (notes, statistics against R), the pattern groups, the parameter data sets and the
// transformations; the driver's calls are recorded through a table of recording steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/steps.h"
#include "frame/test_support_setup.h"
#include "frame/test_support_steps.h"
#include "host/services.h"
#include "host/utility.h"
#include "normal/data_input.h"
#include "normal/pattern_groups.h"
#include "record/run_state.h"
#include "record/run_support.h"
#include "runtime/base/pool.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::has;

using stepstest::pTrace;
using stepstest::recording_steps;
using stepstest::Trace;

struct ProgramRun {
  rt::ProgramOutcome outcome;
  std::string log;
  std::vector<std::string> aCall;
};

// Runs one program over the data sets of `folder` with the driver's calls recorded.
ProgramRun run_program(const setuptest::DataFolder& folder, const std::string& zProgram,
                       Trace trace = {}) {
  vutest::HostFixture host(setuptest::library_at(folder));
  host.session().set_clock([] { return 1234567.25; });
  const frame::DriverSteps steps = recording_steps();
  frame::ScopedDriverSteps scoped(steps);
  pTrace = &trace;
  ProgramRun run;
  run.outcome = host.program(zProgram);
  pTrace = nullptr;
  run.log = host.log();
  run.aCall = trace.aCall;
  return run;
}

// The calls from the first call of `zFrom` on, up to (not including) the next `zTo` (or the end).
std::vector<std::string> calls_between(const std::vector<std::string>& aCall, const char* zFrom,
                                       const char* zTo, int iOccurrence = 0) {
  std::vector<std::string> aOut;
  bool bIn = false;
  for (const std::string& z : aCall) {
    if (!bIn && z == zFrom && iOccurrence-- == 0)
      bIn = true;
    else if (bIn && z == zTo)
      break;
    if (bIn) aOut.push_back(z);
  }
  return aOut;
}

// BY g, FREQ f, analysis variables a, b, c. Group 1 holds an all-missing observation (FREQ 4)
// and one with FREQ 0 (skipped); group 2 a FREQ of 2.9 (counts 2).
const char* kByFreq =
    "g,a,b,c,f\n"
    "1,2.0,3.5,1.2,2\n1,4.1,,0.7,1\n1,3.3,1.9,,3\n1,5.0,4.4,2.6,1\n1,,2.8,1.9,2\n"
    "1,2.7,3.1,0.4,1\n1,,,,4\n1,6.2,5.0,3.3,0\n"
    "2,1.5,2.5,,1\n2,2.5,,3.0,2\n2,3.5,1.0,2.0,2.9\n2,4.0,2.0,1.0,1\n2,0.5,3.0,4.0,1\n";

struct GroupSummary {
  double usedFreq, completeFreq, allMissingFreq, varDivisor;
  std::vector<double> ccMean, ccStd, ccCov, ccCorr, acMean, acStd, pairwise, ccMeanStd;
  std::vector<double> stdLocation, stdScale;
  int64_t keptCount, obsRead;
};

std::vector<double> first(std::span<const double> a, size_t n) {
  return {a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n)};
}

void expect_near(const std::vector<double>& aGot, const std::vector<double>& aWant, double tol) {
  ASSERT_EQ(aGot.size(), aWant.size());
  for (size_t i = 0; i < aWant.size(); ++i) EXPECT_NEAR(aGot[i], aWant[i], tol) << "element " << i;
}

// Expected values: R 4.x on the FREQ-expanded rows of each group (observations with FREQ below 1
// and those with every variable missing removed): colMeans, sd, cov and cor of the complete
// cases, mean and sd of each variable over its observed values, cor(use =
// "pairwise.complete.obs"), and the complete-case means of the rows standardised with the
// available-case mean and sd. Tolerance 1e-12: sums of a dozen values.
TEST(ReadingPass, StatisticsOfEachByGroupEqualRsOnTheFreqExpandedRows) {
  setuptest::DataFolder folder;
  folder.write("d.csv", kByFreq);
  std::vector<GroupSummary> aGroup;
  Trace trace;
  trace.after = [&](const char* zStep, record::RunState& rs) {
    if (std::string(zStep) != "vupin") return;
    const record::RunStatistics& st = rs.stats;
    aGroup.push_back({st.usedFreq, st.completeFreq, st.allMissingFreq, st.varDivisor,
                      first(st.ccMean, 3), first(st.ccStd, 3), first(st.ccCov, 6),
                      first(st.ccCorr, 6), first(st.acMean, 3), first(st.acStd, 3),
                      first(st.pairwiseCorr, 6), first(st.ccMeanStd, 3), first(st.stdLocation, 3),
                      first(st.stdScale, 3), st.keptCount, st.obsRead});
  };
  const ProgramRun run =
      run_program(folder, "proc vu data=d nimpute=2 seed=1; by g; freq f; var a b c; run;", trace);
  ASSERT_EQ(aGroup.size(), 2u) << run.log;

  const GroupSummary& g1 = aGroup[0];
  EXPECT_EQ(g1.usedFreq, 10);
  EXPECT_EQ(g1.completeFreq, 4);
  EXPECT_EQ(g1.allMissingFreq, 4);
  EXPECT_EQ(g1.varDivisor, 9);
  EXPECT_EQ(g1.obsRead, 8);
  EXPECT_EQ(g1.keptCount, 6);
  expect_near(g1.ccMean, {2.9249999999999998, 3.625, 1.3500000000000001}, 1e-12);
  expect_near(g1.ccStd, {1.4221462653327892, 0.55000000000000016, 0.91469484893414965}, 1e-12);
  expect_near(g1.acMean, {3.2124999999999999, 2.8666666666666667, 1.4142857142857141}, 1e-12);
  expect_near(g1.acStd, {1.0148011768673844, 0.86746757864487367, 0.76469726347222189}, 1e-12);
  expect_near(g1.stdLocation, g1.acMean, 0);
  expect_near(g1.stdScale, g1.acStd, 0);
  expect_near(g1.pairwise, {1, 0.13782794421591502, 1, 0.54740601141533962, 0.39138944173767809, 1},
              1e-12);
  expect_near(g1.ccCorr, {1, 0.83420648444062928, 1, 0.79052100687497573, 0.99718634382172755, 1},
              1e-12);
  expect_near(g1.ccMeanStd, {-0.28330672702557458, 0.87419213351808978, -0.084066881570643182},
              1e-12);
  // The complete-case covariance on the standardised scale.
  EXPECT_NEAR(g1.ccCov[1], 0.74121858769023086, 1e-12);
  EXPECT_NEAR(g1.ccCov[5], 1.430781758957655, 1e-12);

  const GroupSummary& g2 = aGroup[1];
  EXPECT_EQ(g2.usedFreq, 7);
  EXPECT_EQ(g2.completeFreq, 4);
  EXPECT_EQ(g2.allMissingFreq, 0);
  expect_near(g2.ccMean, {2.875, 1.75, 2.25}, 1e-12);
  expect_near(g2.ccStd, {1.6007810593582121, 0.9574271077563381, 1.2583057392117916}, 1e-12);
  expect_near(g2.acMean, {2.5714285714285716, 1.8999999999999999, 2.5}, 1e-12);
  expect_near(g2.acStd, {1.2392393980641052, 0.89442719099991586, 1.0488088481701516}, 1e-12);
  expect_near(g2.pairwise,
              {1, -0.82014588111161535, 1, -0.94967147049698286, 0.62254301747946716, 1}, 1e-12);
  expect_near(g2.ccMeanStd, {0.24496592752429969, -0.16770509831248415, -0.23836564731139806},
              1e-12);
  EXPECT_NEAR(g2.ccCov[1], -1.0901507315830501, 1e-12);
  EXPECT_NEAR(g2.ccCov[5], 1.439393939393939, 1e-12);
}

// The reading pass takes the rows of a group in blocks of up to 1,024: groups that end on a block's
// last row, one row past it and within the first block each read every row of their own once.
// Row r (from 0 over the file) has a = r and b = 2r, b missing on every fifth row, so that a
// group of rows [r0, r1) has the mean (r0 + r1 - 1) / 2 of a (sums of whole numbers: exact).
TEST(ReadingPass, GroupsReadInBlocksTakeEachOfTheirRowsOnce) {
  const int kGroupRows[] = {1024, 2, 2049, 3};
  std::string zCsv = "g,a,b\n";
  int iRow = 0;
  for (int g = 0; g < 4; ++g) {
    for (int k = 0; k < kGroupRows[g]; ++k, ++iRow) {
      zCsv += std::to_string(g) + "," + std::to_string(iRow) + ",";
      if (iRow % 5 != 0) zCsv += std::to_string(2 * iRow);
      zCsv += "\n";
    }
  }
  setuptest::DataFolder folder;
  folder.write("d.csv", zCsv);
  std::vector<int64_t> aRead;
  std::vector<double> aMean;
  Trace trace;
  trace.after = [&](const char* zStep, record::RunState& rs) {
    if (std::string(zStep) != "vupin") return;
    aRead.push_back(rs.stats.obsRead);
    aMean.push_back(rs.stats.acMean[0]);
  };
  const ProgramRun run =
      run_program(folder, "proc vu data=d nimpute=0; by g; var a b; run;", trace);
  ASSERT_EQ(aRead.size(), 4u) << run.log;
  int iFirst = 0;
  for (int g = 0; g < 4; ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(aRead[static_cast<size_t>(g)], kGroupRows[g]);
    EXPECT_EQ(aMean[static_cast<size_t>(g)], (2.0 * iFirst + kGroupRows[g] - 1) / 2);
    iFirst += kGroupRows[g];
  }
}

// The reading-pass notes and their results, one small data set each.
TEST(ReadingPass, NotesAndStops) {
  struct Case {
    const char* zName;
    const char* zCsv;
    const char* zStatements;
    const char* zText;  // expected in the log
    bool bSorts;        // the group reached the pattern sort
  };
  const Case kCases[] = {
      {"totalFreqOne", "a,b,c,f\n1,2,,1\n", "freq f; var a b c;",
       "The total frequency of the observations is below 2", false},
      {"noFreqAtLeastOne", "a,b,c,f\n1,2,,0\n1,,3,.\n", "freq f; var a b c;",
       "No observation has a FREQ value of at least 1", false},
      {"freqTooLarge", "a,b,c,f\n1,2,,3000000000\n1,,3,1\n", "freq f; var a b c;",
       "A FREQ value is larger than 2147483647", false},
      {"nothingMissing", "a,b,c\n1,2,3\n2,1,4\n3,3,1\n", "var a b c;",
       "No observation with missing values is left to impute", false},
      {"neverObserved", "a,b,c\n1,,3\n2,,4\n3,,1\n4,,2\n", "var a b c;",
       "Variable b has no observed value; it is left out of the analysis", false},
      {"constant", "a,b,c\n1,5,3\n2,5,\n3,5,1\n4,5,2\n", "var a b c;",
       "Variable b is constant; it is left out of the analysis", true},
      {"oneVariableLeft", "a,b\n1,\n2,\n3,\n", "var a b;",
       "At least two analysis variables are needed", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    setuptest::DataFolder folder;
    folder.write("d.csv", c.zCsv);
    const ProgramRun run =
        run_program(folder, std::string("proc vu data=d nimpute=2; ") + c.zStatements + " run;");
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
    const bool bSorted =
        std::find(run.aCall.begin(), run.aCall.end(), "vupsort") != run.aCall.end();
    EXPECT_EQ(bSorted, c.bSorts);
  }
}

// Regression: a record whose kept variables are all missing was dropped in the second pass but
// its FREQ stayed in usedFreq, which EM and the divisors divide by.
TEST(ReadingPass, RecordsDroppedInTheSecondPassLeaveTheUsedTotals) {
  setuptest::DataFolder folder;
  // b is constant and left out; the record (., 5, .) then has every kept variable missing.
  folder.write("d.csv", "a,b,c,f\n1,5,2,1\n2,5,,1\n3,5,1,1\n,5,,3\n4,5,3,1\n");
  // With the members in memory (the kept records rewritten in place) and in their files.
  for (const char* zSortSize : {"256M", "1K"}) {
    SCOPED_TRACE(zSortSize);
    double usedFreq = -1, allMissing = -1, divisor = -1;
    int64_t kept = -1;
    std::vector<double> aNumber;  // the observation numbers of VUPDAT1's records
    Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) != "vupin") return;
      usedFreq = rs.stats.usedFreq;
      allMissing = rs.stats.allMissingFreq;
      divisor = rs.stats.varDivisor;
      kept = rs.stats.keptCount;
      std::vector<char> aRecord(static_cast<size_t>(rs.rec.recordLength));
      host::xcpoint(rs.files.fileData1, host::kUtilityRewind);
      while (host::xcread(rs.files.fileData1, aRecord.data(), static_cast<int>(aRecord.size())) ==
             host::kUtilityOk) {
        aNumber.push_back(record::RecordLayout::head(aRecord.data())->observationNumber);
      }
    };
    const ProgramRun run = run_program(folder,
                                       std::string("options sortsize=") + zSortSize +
                                           "; proc vu data=d nimpute=2; freq f; var a b c; run;",
                                       trace);
    EXPECT_EQ(usedFreq, 4) << run.log;
    EXPECT_EQ(allMissing, 3);
    EXPECT_EQ(divisor, 3);
    EXPECT_EQ(kept, 4);
    // Numbered again without a gap: the OUT= writers place the records by number.
    EXPECT_EQ(aNumber, (std::vector<double>{0, 1, 2, 3}));
  }
}

// The pairwise sums take the incomplete observations in batches (about 65,536 values, 5,461
// observations of 12 variables), each batch's terms added in blocks of rows of the sums (two here)
// on the step's worker team: the pairwise correlations of each BY group equal the closed form
// (Pearson's over the observations where both variables are observed, two passes) whatever the
// thread count, with missing values in the first and last observation of each group, in a group
// of a batch and part of another, one of part of a batch and one of a batch and a few
// observations more.
TEST(ReadingPass, PairwiseCorrelationsInBatchesOfBlocksEqualTheClosedForm) {
  constexpr int nVar = 12;
  const int kGroupRows[] = {10000, 3000, 9200};
  std::string zCsv = "g";
  for (int k = 0; k < nVar; ++k) zCsv += ",x" + std::to_string(k + 1);
  zCsv += "\n";
  // Per group, per variable the values (NaN where missing), multiples of 1/8 (exact as text).
  std::vector<std::vector<std::vector<double>>> aGroupValues;
  uint64_t state = 12345;
  for (int g = 0; g < 3; ++g) {
    std::vector<std::vector<double>> aValues(nVar);
    for (int i = 0; i < kGroupRows[g]; ++i) {
      zCsv += std::to_string(g + 1);
      double shared = 0;
      for (int k = 0; k < nVar; ++k) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto u = static_cast<int>((state >> 33) % 4001);
        if (k == 0) shared = u;
        const bool bMissing = (u % 13 == k % 5) || ((i == 0 || i == kGroupRows[g] - 1) && k == 3);
        const double x = ((k % 3 == 0 ? shared : 0) + u - 2000) / 8.0;
        aValues[static_cast<size_t>(k)].push_back(bMissing ? std::nan("") : x);
        zCsv += bMissing ? std::string(",") : "," + std::to_string(x);
      }
      zCsv += "\n";
    }
    aGroupValues.push_back(aValues);
  }
  setuptest::DataFolder folder;
  folder.write("d.csv", zCsv);
  std::vector<std::vector<double>> aWant;  // per group, the packed correlations
  for (const auto& aValues : aGroupValues) {
    std::vector<double> aCorr;
    for (int l = 0; l < nVar; ++l) {
      for (int m = 0; m <= l; ++m) {
        const std::vector<double>& x = aValues[static_cast<size_t>(l)];
        const std::vector<double>& y = aValues[static_cast<size_t>(m)];
        double n = 0, sx = 0, sy = 0;
        for (size_t i = 0; i < x.size(); ++i) {
          if (std::isnan(x[i]) || std::isnan(y[i])) continue;
          n += 1;
          sx += x[i];
          sy += y[i];
        }
        double sxy = 0, sxx = 0, syy = 0;
        for (size_t i = 0; i < x.size(); ++i) {
          if (std::isnan(x[i]) || std::isnan(y[i])) continue;
          sxy += (x[i] - sx / n) * (y[i] - sy / n);
          sxx += (x[i] - sx / n) * (x[i] - sx / n);
          syy += (y[i] - sy / n) * (y[i] - sy / n);
        }
        aCorr.push_back(sxy / std::sqrt(sxx * syy));
      }
    }
    aWant.push_back(aCorr);
  }
  std::vector<std::vector<double>> aFirst;
  for (const char* zOptions : {"cpucount=8", "threads=0", "cpucount=2"}) {
    SCOPED_TRACE(zOptions);
    std::vector<std::vector<double>> aGot;
    Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) == "vupin")
        aGot.push_back(first(rs.stats.pairwiseCorr, nVar * (nVar + 1) / 2));
    };
    const ProgramRun run = run_program(folder,
                                       std::string("options ") + zOptions +
                                           "; proc vu data=d nimpute=0 noprint; by g; var x1-x12; "
                                           "run;",
                                       trace);
    ASSERT_EQ(aGot.size(), 3u) << run.log;
    for (size_t g = 0; g < aGot.size(); ++g) {
      SCOPED_TRACE(g);
      expect_near(aGot[g], aWant[g], 1e-12);
    }
    // The same bits at every thread count.
    if (aFirst.empty()) aFirst = aGot;
    for (size_t g = 0; g < aGot.size(); ++g) {
      for (size_t i = 0; i < aGot[g].size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint64_t>(aGot[g][i]), std::bit_cast<uint64_t>(aFirst[g][i]));
      }
    }
  }
}

// The second pass works on each record of a large group where it lies, in blocks of records on the
// step's worker team, and then numbers the records and drops those left with every kept variable
// missing in record order: VUPDAT1 and VUPMIS1 hold the bytes that the pass record by record over
// the members in their files writes. 33,000 records of a, b, c, d (132,000 values, past the size
// that takes the team; blocks of 4,096 records): b is constant and left out, and the records that
// hold only b are dropped, among them the first, the last and those either side of the first
// block boundary; a FREQ of 0 skips some records in the first pass, so that a record's place in
// VUPDATA is not its row's.
TEST(ReadingPass, TheSecondPassInBlocksWritesTheBytesOfOneRecordAtATime) {
  setuptest::DataFolder folder;
  std::string zCsv = "a,b,c,d,f\n";
  const int nRow = 33000;
  int64_t nKept = 0;  // records that reach VUPDAT1
  for (int i = 0; i < nRow; ++i) {
    const bool bOnlyB =
        i == 0 || i == 4095 || i == 4096 || i == 4097 || i == 20000 || i == nRow - 1;
    const std::string a = bOnlyB || i % 7 == 3 ? "" : std::to_string((i * 37) % 101 / 10.0);
    const std::string c = bOnlyB || i % 5 == 1 ? "" : std::to_string((i * 53) % 89 / 7.0);
    const std::string d = bOnlyB || i % 11 == 2 ? "" : std::to_string((i * 29) % 13 - 6.5);
    const int f = i % 1000 == 500 ? 0 : 1 + i % 3;
    nKept += f > 0 && !(a.empty() && c.empty() && d.empty());
    zCsv += a + ",5," + c + "," + d + "," + std::to_string(f) + "\n";
  }
  folder.write("d.csv", zCsv);
  struct Pass {
    std::string zData, zMiss;  // VUPDAT1's and VUPMIS1's bytes
    double usedFreq = 0, usedWeight = 0, allMissingFreq = 0;
    int64_t keptCount = 0;
  };
  // Members in memory on the team at CPUCOUNT=8 and on the calling thread alone (THREADS=0),
  // then in their files.
  const char* kOptions[] = {"sortsize=256M cpucount=8", "sortsize=256M threads=0", "sortsize=1K"};
  std::vector<Pass> aPass;
  for (const char* zOptions : kOptions) {
    SCOPED_TRACE(zOptions);
    Pass pass;
    Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) != "vupin") return;
      const std::pair<host::Handle, std::string*> aMember[] = {{rs.files.fileData1, &pass.zData},
                                                               {rs.files.fileMiss1, &pass.zMiss}};
      const int64_t aLength[] = {rs.rec.recordLength, 4};
      for (int m = 0; m < 2; ++m) {
        auto [hMember, pzBytes] = aMember[m];
        std::vector<char> aRecord(static_cast<size_t>(aLength[m]));
        host::xcpoint(hMember, host::kUtilityRewind);
        while (host::xcread(hMember, aRecord.data(), static_cast<int>(aRecord.size())) ==
               host::kUtilityOk) {
          pzBytes->append(aRecord.data(), aRecord.size());
        }
      }
      pass.usedFreq = rs.stats.usedFreq;
      pass.usedWeight = rs.stats.usedWeight;
      pass.allMissingFreq = rs.stats.allMissingFreq;
      pass.keptCount = rs.stats.keptCount;
    };
    const ProgramRun run =
        run_program(folder,
                    std::string("options ") + zOptions +
                        "; proc vu data=d nimpute=0 noprint; freq f; var a b c d; run;",
                    trace);
    EXPECT_NE(run.log.find("observed only in variables"), std::string::npos) << run.log;
    EXPECT_EQ(pass.keptCount, nKept);
    aPass.push_back(pass);
  }
  for (size_t i = 1; i < aPass.size(); ++i) {
    SCOPED_TRACE(kOptions[i]);
    EXPECT_TRUE(aPass[i].zData == aPass[0].zData);
    EXPECT_TRUE(aPass[i].zMiss == aPass[0].zMiss);
    EXPECT_EQ(std::bit_cast<uint64_t>(aPass[i].usedFreq),
              std::bit_cast<uint64_t>(aPass[0].usedFreq));
    EXPECT_EQ(std::bit_cast<uint64_t>(aPass[i].usedWeight),
              std::bit_cast<uint64_t>(aPass[0].usedWeight));
    EXPECT_EQ(aPass[i].allMissingFreq, aPass[0].allMissingFreq);
    EXPECT_EQ(aPass[i].keptCount, aPass[0].keptCount);
  }
}

// The pattern groups: patterns in ascending order of their words, counts, FREQ sums and the
// FREQ-weighted means of the standardised values; for 2, 51, 52 and 103 variables (one, one,
// two and three pattern words).
TEST(PatternSort, GroupsForOneToThreePatternWords) {
  for (const int nVar : {2, 51, 52, 103}) {
    SCOPED_TRACE(nVar);
    // Rows: complete (FREQ 2), last variable missing (FREQ 3), first variable missing (FREQ 1),
    // complete again (FREQ 1), last missing again (FREQ 1).
    std::string zCsv, zVar;
    for (int v = 0; v < nVar; ++v) zCsv += "x" + std::to_string(v) + ",";
    zCsv += "f\n";
    const int aMiss[5] = {-1, nVar - 1, 0, -1, nVar - 1};
    const int aFreq[5] = {2, 3, 1, 1, 1};
    for (int r = 0; r < 5; ++r) {
      for (int v = 0; v < nVar; ++v) {
        if (v != aMiss[r]) zCsv += std::to_string((r * 7 + v * 3) % 11);
        zCsv += ",";
      }
      zCsv += std::to_string(aFreq[r]) + "\n";
    }
    for (int v = 0; v < nVar; ++v) zVar += " x" + std::to_string(v);
    setuptest::DataFolder folder;
    folder.write("d.csv", zCsv);
    struct Group {
      double keySum, freqSum;
      int64_t nRecords;
      int32_t nObserved;
      std::vector<int32_t> aMissing;
      double mean0;
    };
    std::vector<Group> aGroup;
    std::vector<double> aOrder;
    Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) != "vupsort") return;
      const normal::PatternGroups& groups = *rs.stats.patternGroups;
      for (int32_t iGroup = 0; iGroup < groups.size(); ++iGroup) {
        const normal::MissPatternGroup& g = groups[iGroup];
        std::vector<int32_t> aMissing(static_cast<size_t>(rs.vars.nVarAll));
        for (int32_t j = 0; j < rs.vars.nVarAll; ++j) {
          aMissing[static_cast<size_t>(j)] = groups.missing(iGroup, j);
        }
        aGroup.push_back({g.keySum, g.freqSum, g.nRecords, g.nObserved, aMissing, 0});
      }
      normal::for_each_group_means(rs, [&](int32_t iGroup, std::span<const double> aMean) {
        aGroup[static_cast<size_t>(iGroup)].mean0 = aMean[0];
        return 0;
      });
      normal::for_each_sorted_record(rs, [&](const normal::MissPatternGroup&, const char* pRecord) {
        aOrder.push_back(record::RecordLayout::head(const_cast<char*>(pRecord))->observationNumber);
        return 0;
      });
    };
    const ProgramRun run =
        run_program(folder, "proc vu data=d nimpute=2; freq f; var" + zVar + "; run;", trace);
    ASSERT_EQ(aGroup.size(), 3u) << run.log;
    // Complete first; then the last variable missing (the lowest bit of the last word), then
    // the first variable missing (the highest bit of the first word).
    EXPECT_EQ(aGroup[0].keySum, 0);
    EXPECT_EQ(aGroup[0].nRecords, 2);
    EXPECT_EQ(aGroup[0].freqSum, 3);
    const double lastBit = std::ldexp(1.0, nVar <= 51 ? 51 - nVar : 50 - (nVar - 1) % 51);
    EXPECT_EQ(aGroup[1].keySum, nVar <= 51 ? 1 : lastBit);
    EXPECT_EQ(aGroup[1].nRecords, 2);
    EXPECT_EQ(aGroup[1].freqSum, 4);
    EXPECT_EQ(aGroup[1].aMissing[nVar - 1], 1);
    EXPECT_EQ(aGroup[1].nObserved, nVar - 1);
    EXPECT_EQ(aGroup[2].keySum, std::ldexp(1.0, std::min(nVar, 51) - 1));
    EXPECT_EQ(aGroup[2].aMissing[0], 1);
    EXPECT_TRUE(std::isnan(aGroup[2].mean0));
    // Stable within a pattern: observation numbers ascending.
    EXPECT_EQ(aOrder, (std::vector<double>{0, 3, 1, 4, 2}));
  }
}

// The pattern list reserves its bytes from the step's memory account (SORTSIZE), and the group
// means of the patterns table are held beside it only while the account grants them. At 256M the
// list (40 bytes and a word of flags a group) and the means (8 bytes each) are counted; at 1K the
// account grants nothing, the means are not held and the table sums them from the sorted records
// as it shows them: the same means, bit for bit, under MCMC (whose sorted records hold their
// observed values packed first) and FCS (values in place). 300 rows of 6 variables, each missing
// about one time in four and with FREQ 1 to 3, fall into dozens of patterns.
TEST(PatternSort, PatternListIsCountedAndItsMeansFollowTheBudget) {
  std::string zCsv = "x1,x2,x3,x4,x5,x6,f\n";
  uint32_t state = 12345;
  const auto next = [&state] { return (state = state * 1103515245U + 12345U) >> 16 & 0x7fffU; };
  for (int r = 0; r < 300; ++r) {
    for (int v = 0; v < 6; ++v) {
      if (next() % 4 != 0) zCsv += std::to_string(next() % 1000 / 10.0 + v);
      zCsv += ",";
    }
    zCsv += std::to_string(1 + r % 3) + "\n";
  }
  setuptest::DataFolder folder;
  folder.write("d.csv", zCsv);
  struct Seen {
    int32_t nGroup = 0;
    bool bMeansHeld = false;
    int64_t nReserved = -1;
    std::vector<double> aMean;  // every group's means, one after another
  };
  for (const char* zMethod : {"mcmc nbiter=1 niter=1", "fcs nbiter=1 reg"}) {
    SCOPED_TRACE(zMethod);
    Seen aSeen[2];
    const char* const kSortSizes[2] = {"256M", "1K"};
    for (int i = 0; i < 2; ++i) {
      Seen& seen = aSeen[i];
      Trace trace;
      trace.after = [&](const char* zStep, record::RunState& rs) {
        if (std::string(zStep) != "vupsort") return;
        const normal::PatternGroups& groups = *rs.stats.patternGroups;
        seen.nGroup = groups.size();
        seen.bMeansHeld = groups.means_held();
        seen.nReserved = groups.reserved_bytes();
        normal::for_each_group_means(rs, [&](int32_t iGroup, std::span<const double> aMean) {
          EXPECT_EQ(iGroup * 6, static_cast<int32_t>(seen.aMean.size()));
          seen.aMean.insert(seen.aMean.end(), aMean.begin(), aMean.end());
          return 0;
        });
      };
      const ProgramRun run = run_program(folder,
                                         std::string("options sortsize=") + kSortSizes[i] +
                                             "; proc vu data=d nimpute=1 seed=3; freq f; " +
                                             zMethod + "; var x1-x6; run;",
                                         trace);
      EXPECT_EQ(run.outcome.status, 0) << run.log;
    }
    const Seen& held = aSeen[0];
    const Seen& summed = aSeen[1];
    EXPECT_GT(held.nGroup, 30);
    EXPECT_EQ(summed.nGroup, held.nGroup);
    EXPECT_TRUE(held.bMeansHeld);
    EXPECT_EQ(held.nReserved, int64_t{held.nGroup} * (40 + 8 + 6 * 8));
    EXPECT_FALSE(summed.bMeansHeld);
    EXPECT_EQ(summed.nReserved, 0);
    ASSERT_EQ(summed.aMean.size(), held.aMean.size());
    for (size_t k = 0; k < held.aMean.size(); ++k) {
      // Bit for bit (a missing mean is the same NaN either way).
      EXPECT_EQ(std::bit_cast<uint64_t>(summed.aMean[k]), std::bit_cast<uint64_t>(held.aMean[k]))
          << k;
    }
  }
}

// The sort of a group larger than the first piece of a utility member, the same whether its
// records are put in order where they lie in memory (some span two pieces), copied from a member
// in its file into a block of the sort's own, or sorted by the host sort: the patterns in order
// of their keys, the records of each in observation order.
TEST(PatternSort, TheOrderIsTheSameInPlaceCopiedAndThroughTheHostSort) {
  // BY group 1: 40,000 rows of a, b, c, about 2.2 MB of records, more than a member's first
  // piece (64 KiB) and than its second (2 MiB); group 2: 1,000 rows. A variable is missing by a
  // pattern of the row number.
  constexpr int kRows[] = {40000, 1000};
  std::string zCsv = "g,a,b,c\n";
  std::vector<int> aKey;  // per kept row of the last group: its pattern (a the highest bit)
  for (int g = 0; g < 2; ++g) {
    aKey.clear();
    for (int r = 0; r < kRows[g]; ++r) {
      const int key = (r * 7 + r / 13) % 8;
      zCsv += std::to_string(g + 1) + ",";
      if (key == 7) {
        zCsv += ",,\n";  // every variable missing: not kept
        continue;
      }
      for (int v = 0; v < 3; ++v) {
        if ((key >> (2 - v) & 1) == 0) zCsv += std::to_string((r * 3 + v * 5) % 17) + ".5";
        zCsv += v < 2 ? "," : "\n";
      }
      aKey.push_back(key);
    }
  }
  std::vector<double> aWant(aKey.size());
  for (size_t i = 0; i < aKey.size(); ++i) aWant[i] = static_cast<double>(i);
  std::stable_sort(aWant.begin(), aWant.end(), [&](double x, double y) {
    return aKey[static_cast<size_t>(x)] < aKey[static_cast<size_t>(y)];
  });
  setuptest::DataFolder folder;
  folder.write("d.csv", zCsv);
  // Within 256M every group is sorted in place (VUPDAT1 is then in memory, emptied). Within 1M
  // the first group goes through the host sort and leaves VUPDAT1 in its file; the second, small
  // enough to sort in memory, is copied from there.
  struct Case {
    const char* zSortSize;
    int viewStatus;  // what VUPDAT1 gives a view after the sort of the last group
  };
  for (const Case& c : {Case{"256M", host::kUtilityEnd}, Case{"1M", host::kUtilityOnFile}}) {
    SCOPED_TRACE(c.zSortSize);
    std::vector<double> aOrder;
    std::vector<int64_t> aCount;
    int viewStatus = 0;
    Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) != "vupsort") return;
      aOrder.clear();
      aCount.clear();
      char* p = nullptr;
      int64_t n = 0;
      viewStatus = host::xcview(rs.files.fileData1, 0, &p, &n);
      for (const normal::MissPatternGroup& g : rs.stats.patternGroups->groups()) {
        aCount.push_back(g.nRecords);
      }
      normal::for_each_sorted_record(rs, [&](const normal::MissPatternGroup&, const char* pRecord) {
        aOrder.push_back(record::RecordLayout::head(const_cast<char*>(pRecord))->observationNumber);
        return 0;
      });
    };
    const ProgramRun run = run_program(folder,
                                       std::string("options sortsize=") + c.zSortSize +
                                           "; proc vu data=d nimpute=0; by g; var a b c; run;",
                                       trace);
    EXPECT_EQ(viewStatus, c.viewStatus);
    ASSERT_EQ(aCount.size(), 7u) << run.log;
    EXPECT_EQ(aOrder, aWant);
  }
}

// MONOTONE and FCS: the records of the sort in which each analysis variable is observed (the
// FREQ values play no part), and its copy; MCMC has neither.
TEST(PatternSort, ObservedCountsPerVariable) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "a,b,c,f\n1,2,3,2\n2,3,1,1\n3,,,5\n4,5,,1\n5,1,2,1\n6,4,,1\n7,2,5,3\n");
  struct Case {
    const char* zMethod;
    std::vector<int64_t> aExpected;
  };
  for (const Case& c :
       {Case{"monotone reg;", {7, 6, 4}}, Case{"fcs reg;", {7, 6, 4}}, Case{"mcmc;", {}}}) {
    SCOPED_TRACE(c.zMethod);
    std::vector<int64_t> aCount, aSaved;
    Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) != "vupsort") return;
      aCount.assign(rs.methods.observedCount.begin(), rs.methods.observedCount.end());
      aSaved.assign(rs.methods.observedCountSaved.begin(), rs.methods.observedCountSaved.end());
    };
    const ProgramRun run = run_program(
        folder,
        std::string("proc vu data=d nimpute=1 seed=3; freq f; var a b c; ") + c.zMethod + " run;",
        trace);
    EXPECT_EQ(aCount, c.aExpected) << run.log;
    EXPECT_EQ(aSaved, c.aExpected);
  }
}

// Transformations and their inverses: each kind on a grid returns the value; the closed forms.
TEST(Transform, EachKindAndItsInverseOnAGrid) {
  struct Case {
    const char* zName;
    int kind;
    bool cGiven;
    double c, lambda;
    std::vector<double> aX;
  };
  const Case kCases[] = {
      {"exp", 1, false, 0, 0, {-3, -0.5, 0, 1, 7}},
      {"log", 2, false, 0, 0, {0.01, 0.5, 1, 10, 1e6}},
      {"logC", 2, true, 1, 0, {0, 0.5, 3}},
      {"logit", 3, false, 1, 0, {0.001, 0.25, 0.5, 0.9}},
      {"logitC", 3, true, 100, 0, {1, 25, 99}},
      {"power", 4, false, 0, 0.5, {0.1, 1, 4, 100}},
      {"boxcox", 5, false, 0, 0.5, {0.1, 1, 4, 100}},
      {"boxcoxLambda2", 5, true, 3, 2, {-2, 0, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    for (double x : c.aX) {
      double y = x;
      ASSERT_EQ(normal::transform_forward(c.kind, c.cGiven, c.c, c.lambda, &y), 0) << x;
      ASSERT_EQ(normal::transform_inverse(c.kind, c.cGiven, c.c, c.lambda, &y), 0) << x;
      EXPECT_NEAR(y, x, 1e-12 * std::max(1.0, std::fabs(x)));
    }
  }
  struct Value {
    const char* zName;
    int kind;
    bool cGiven;
    double c, lambda, x, want;
    bool bForward;
  };
  const Value kValues[] = {
      {"logitC100", 3, true, 100, 0, 25, std::log(0.25 / 0.75), true},
      {"logC1OfZero", 2, true, 1, 0, 0, 0, true},
      {"logC1InverseOfZero", 2, true, 1, 0, 0, 0, false},
      {"inverseLogitOf800", 3, false, 1, 0, 800, 1, false},
      {"boxcoxHalfOf4", 5, false, 0, 0.5, 4, 2, true},
      {"boxcoxHalfInverseOf2", 5, false, 0, 0.5, 2, 4, false},
      {"boxcoxLambda0IsLog", 5, false, 0, 0, std::exp(1.5), 1.5, true},
      {"power2Of3", 4, false, 0, 2, 3, 9, true},
  };
  for (const Value& v : kValues) {
    SCOPED_TRACE(v.zName);
    double y = v.x;
    const int status = v.bForward ? normal::transform_forward(v.kind, v.cGiven, v.c, v.lambda, &y)
                                  : normal::transform_inverse(v.kind, v.cGiven, v.c, v.lambda, &y);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(y, v.want, 1e-14);
  }
}

TEST(Transform, ValuesOutsideTheDomainFail) {
  struct Case {
    const char* zName;
    int kind;
    double lambda, x;
    bool bForward;
  };
  const Case kCases[] = {
      {"expOf710", 1, 0, 710, true},
      {"logOfZero", 2, 0, 0, true},
      {"logOfNegative", 2, 0, -1, true},
      {"logitOfZero", 3, 0, 0, true},
      {"logitOfOne", 3, 0, 1, true},
      {"powerOfZero", 4, 2, 0, true},
      {"powerOverflow", 4, 1000, 10, true},
      {"boxcoxOfNegative", 5, 0.5, -1, true},
      {"expInverseOfZero", 1, 0, 0, false},
      {"logInverseOverflow", 2, 0, 710, false},
      {"powerInverseOfNegative", 4, 2, -1, false},
      {"boxcoxInverseOutside", 5, 0.5, -3, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    double y = c.x;
    const int status = c.bForward ? normal::transform_forward(c.kind, false, 0, c.lambda, &y)
                                  : normal::transform_inverse(c.kind, false, 0, c.lambda, &y);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(y, c.x) << "a failing value is left as it was";
  }
}

// A value that cannot be transformed in the reading pass stops the group with message 381.
TEST(Transform, TheReadingPassStopsAtAValueThatCannotBeTransformed) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "a,b,c\n1,2,3\n2,,4\n-1,3,1\n4,2,\n");
  const ProgramRun run =
      run_program(folder, "proc vu data=d nimpute=2; transform log(a); var a b c; run;");
  EXPECT_TRUE(has(run.log, "A value cannot be transformed")) << run.log;
  EXPECT_TRUE(has(run.log, "ended with return code 112")) << run.log;
}

TEST(PctMissing, ImputationsFromTheShareOfIncompleteObservations) {
  struct Case {
    double complete, used;
    int32_t want;
  };
  // 30 % incomplete gives 30; 2 % gives MIN= 5; 70 % gives MAX= 50; exactly 20 % gives 20.
  const Case kCases[] = {{70, 100, 30}, {98, 100, 5}, {30, 100, 50}, {80, 100, 20}, {4, 5, 20}};
  for (const Case& c : kCases) {
    EXPECT_EQ(normal::pct_missing_imputations(c.complete, c.used, 5, 50), c.want) << c.complete;
  }
}

// The driver's calls for one BY group of an MCMC run with a single chain: the reset, the
// reading pass, the group's table declarations, the pattern sort, the displayed tables, EM, the
// chain (burn-in of NBITER I- and P-steps, each imputation an I-step and a P-step, NITER
// iterations between imputations), then the combination tables.
TEST(DriverTrace, OneGroupWithASingleChain) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "a,b,c\n1,2,3\n2,,4\n3,3,1\n4,2,\n5,1,2\n");
  const ProgramRun run = run_program(
      folder, "proc vu data=d nimpute=2 seed=3; mcmc nbiter=2 niter=1; var a b c; run;");
  const std::vector<std::string> aWant = {
      "vupxrpx", "vupbini", "vupin", "vupemit", "vupemit", "vupxem0", "vupxeme", "vupxeme",
      "vupxemw", "vupxpe0", "vupsort", "vupxptn", "vupmod", "vuppatn", "vupemem",
      // burn-in
      "vupimpu", "vuppost", "vupimpu", "vuppost",
      // imputation 1, one iteration, imputation 2
      "vupimpu", "vuppost", "vupimpu", "vuppost", "vupimpu", "vuppost", "vupvarn", "vupparm"};
  EXPECT_EQ(run.aCall, aWant) << run.log;
}

TEST(DriverTrace, ChainBranches) {
  struct Case {
    const char* zName;
    const char* zOptions;            // PROC VU and MCMC options
    std::vector<std::string> aWant;  // the calls from EM to the combination tables
  };
  const Case kCases[] = {
      // Each chain: burn-in, then the imputation without a P-step after it.
      {"multipleChains",
       "nimpute=2; mcmc chain=multiple nbiter=1 niter=5",
       {"vupemem", "vupimpu", "vuppost", "vupimpu", "vupimpu", "vuppost", "vupimpu", "vupvarn"}},
      // NBITER=0: the first imputation comes from the start values themselves.
      {"noBurnIn",
       "nimpute=2; mcmc nbiter=0 niter=0",
       {"vupemem", "vupimpu", "vuppost", "vupimpu", "vuppost", "vupvarn"}},
      // Regression: the chain made imputation 1 before testing the count.
      // (Set-up asks for no EM then either.)
      {"nothingAsked", "nimpute=0; mcmc nbiter=1", {}},
      // The initial-estimates table once for multiple chains from the EM mode.
      {"displayInit",
       "nimpute=2; mcmc chain=multiple displayinit nbiter=0",
       {"vupemem", "vuppar0", "vupimpu", "vupimpu", "vupvarn"}},
      // With START=DIST a P-step draws each chain's start, and the table follows every chain.
      {"startDist",
       "nimpute=2; mcmc chain=multiple displayinit start=dist nbiter=0",
       {"vupemem", "vuppost", "vuppar0", "vupimpu", "vuppost", "vuppar0", "vupimpu", "vupvarn"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    setuptest::DataFolder folder;
    folder.write("d.csv", "a,b,c\n1,2,3\n2,,4\n3,3,1\n4,2,\n5,1,2\n");
    const ProgramRun run = run_program(
        folder, std::string("proc vu data=d seed=3 ") + c.zOptions + "; var a b c; run;");
    std::vector<std::string> aGot = calls_between(run.aCall, "vupemem", "vupparm");
    EXPECT_EQ(aGot, c.aWant) << run.log;
    const auto nStep = std::count(run.aCall.begin(), run.aCall.end(), "vupimpu") +
                       std::count(run.aCall.begin(), run.aCall.end(), "vuppost");
    EXPECT_EQ(nStep, std::count(c.aWant.begin(), c.aWant.end(), "vupimpu") +
                         std::count(c.aWant.begin(), c.aWant.end(), "vuppost"));
  }
}

// NOPRINT drops the displayed and combination tables, not the imputations.
TEST(DriverTrace, NoprintKeepsTheImputations) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "a,b,c\n1,2,3\n2,,4\n3,3,1\n4,2,\n5,1,2\n");
  const ProgramRun run = run_program(
      folder, "proc vu data=d nimpute=2 noprint seed=3; mcmc nbiter=0 niter=0; var a b c; run;");
  for (const char* zStep : {"vupmod", "vuppatn", "vupvarn", "vupparm"}) {
    EXPECT_EQ(std::count(run.aCall.begin(), run.aCall.end(), zStep), 0) << zStep;
  }
  EXPECT_EQ(std::count(run.aCall.begin(), run.aCall.end(), "vupimpu"), 2) << run.log;
}

// A step that fails abandons its BY group: the next group starts at once, and the run ends with
// the seed published and the return code reached.
TEST(DriverTrace, AFailedStepAbandonsItsGroupOnly) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "g,a,b,c\n1,1,2,3\n1,2,,4\n1,3,3,1\n2,4,2,\n2,5,1,2\n2,1,1,1\n");
  Trace trace;
  trace.zFailStep = "vupsort";
  const ProgramRun run = run_program(
      folder, "proc vu data=d nimpute=2 seed=3; mcmc nbiter=0 niter=0; by g; var a b c; run;",
      trace);
  const std::vector<std::string> aWant = {
      "vupxrpx", "vupbini", "vupin",   "vupemit", "vupemit", "vupxem0", "vupxeme",
      "vupxeme", "vupxemw", "vupxpe0", "vupsort", "vupbini", "vupin",   "vupemit",
      "vupemit", "vupxem0", "vupxeme", "vupxeme", "vupxemw", "vupxpe0", "vupsort"};
  EXPECT_EQ(run.aCall, aWant) << run.log;
}

// Regression: a negative xbynext (data not in BY order) was taken for the end of the data.
TEST(DriverTrace, UnsortedByDataFailTheStep) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "g,a,b,c\n2,1,2,3\n2,2,,4\n2,3,3,1\n1,4,2,\n1,5,1,2\n1,1,1,1\n");
  const ProgramRun run = run_program(
      folder, "proc vu data=d nimpute=2 seed=3; mcmc nbiter=0 niter=0; by g; var a b c; run;");
  EXPECT_NE(run.outcome.status, 0) << run.log;
  EXPECT_TRUE(has(run.log, "ended with return code 112") || has(run.log, "ERROR")) << run.log;
}

// Regression: the PCTMISSING allocations were unchecked. A pool that refuses ends the run with
// message 39/1 and exit code 1016.
TEST(PctMissing, ARefusedAllocationEndsTheRun) {
  vutest::HostFixture host;
  std::unique_ptr<record::RunState> pRs;
  const std::optional<int> exitCode = host.in_step([&] {
    pRs = setuptest::new_run_state();
    record::RunState& rs = *pRs;
    rs.vars.nVarAll = 3;
    rs.opt.pctMissingMin = 5;
    rs.opt.pctMissingMax = 50;
    rs.stats.completeFreq = 70;
    rs.stats.usedFreq = 100;
    static host::MemoryPool refusing = {
        [](host::MemoryPool*, int64_t, uint64_t) -> void* { return nullptr; },
        [](host::MemoryPool*, void*, int64_t, uint64_t) {}};
    rs.groupPool = &refusing;
    normal::vupbin2(rs);
  });
  EXPECT_EQ(exitCode, 1016);
  EXPECT_EQ(pRs->opt.nImpute, 30);
  EXPECT_TRUE(has(host.log(), "Out of memory")) << host.log();
}

// The group reset frees the previous group's pool and clears the parameter stores that pointed
// into it; a refused pool ends the run with message 39/1 and exit code 1016.
host::MemoryPool* (*gRealXmpoolc)(const char*, int64_t, uint64_t) = nullptr;
bool gRefusePools = false;
host::MemoryPool* xmpoolc_refusing(const char* zName, int64_t nBlock, uint64_t flags) {
  return gRefusePools ? nullptr : gRealXmpoolc(zName, nBlock, flags);
}

TEST(GroupReset, EachGroupStartsWithAnEmptyGroupPool) {
  struct Case {
    const char* zName;
    bool bRefuse;
    std::optional<int> exitCode;
  };
  const Case kCases[] = {{"made", false, std::nullopt}, {"refused", true, 1016}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    host::ServiceRoutine* aSlot = host.session().image().anchor()->aVector[39];
    gRealXmpoolc =
        reinterpret_cast<host::MemoryPool* (*)(const char*, int64_t, uint64_t)>(aSlot[10]);
    aSlot[10] = reinterpret_cast<host::ServiceRoutine>(&xmpoolc_refusing);
    std::unique_ptr<record::RunState> pRs;
    double* aStore[1] = {};
    int64_t nLiveAfter = -1;
    const std::optional<int> exitCode = host.in_step([&] {
      pRs = setuptest::new_run_state();
      record::RunState& rs = *pRs;
      rs.methods.parmVectors = aStore;
      normal::vupbini(rs);
      aStore[0] = record::setup::group_array<double>(rs, 100).data();
      gRefusePools = c.bRefuse;
      normal::vupbini(rs);
      nLiveAfter = rt::Pool::from_object(rs.groupPool)->live_bytes();
    });
    gRefusePools = false;
    aSlot[10] = reinterpret_cast<host::ServiceRoutine>(gRealXmpoolc);
    EXPECT_EQ(exitCode, c.exitCode) << host.log();
    if (c.bRefuse) {
      EXPECT_TRUE(has(host.log(), "Out of memory")) << host.log();
    } else {
      EXPECT_EQ(nLiveAfter, 0);
      EXPECT_EQ(aStore[0], nullptr);
    }
  }
}

// INEST= parameter sets: one per _Imputation_ value in order of first appearance, standardised
// with the group's location and scale; a missing element or _Imputation_ value ends the run
// with 334 and exit code 1008; fewer than two sets stop the group with 343.
TEST(ParameterSets, InestSetsInOrderOfFirstAppearance) {
  const std::string kMeta = R"({"type": "EST", "variables": [{"name": "_Imputation_"},)"
                            R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                            R"({"name": "_NAME_", "type": "character", "length": 8},)"
                            R"({"name": "a"}, {"name": "b"}]})";
  const char* kData = "a,b\n1,2\n2,\n3,4\n4,3\n,1\n";
  // a: mean 2.5, sd sqrt(5/3) over 1..4; b: mean 2.5, sd sqrt(5/3) over 2, 4, 3, 1.
  struct Case {
    const char* zName;
    const char* zEst;
    std::vector<int32_t> aNumber;  // the sets' _Imputation_ values, in list order
    const char* zLog;              // expected in the log (empty: nothing)
  };
  const Case kCases[] = {
      {"order",
       "_Imputation_,_TYPE_,_NAME_,a,b\n3,PARM,,1,2\n3,COV,a,1,0\n3,COV,b,0,1\n"
       "1,PARM,,1,2\n1,COV,a,1,0\n1,COV,b,0,1\n2,PARM,,1,2\n2,COV,a,1,0\n2,COV,b,0,1\n",
       {3, 1, 2},
       ""},
      {"missingCovRow",
       "_Imputation_,_TYPE_,_NAME_,a,b\n1,PARM,,1,2\n1,COV,a,1,0\n"
       "2,PARM,,1,2\n2,COV,a,1,0\n2,COV,b,0,1\n",
       {},
       "a parameter set with a missing mean or covariance element"},
      {"missingImputation",
       "_Imputation_,_TYPE_,_NAME_,a,b\n.,PARM,,1,2\n",
       {},
       "an _Imputation_ value that is missing"},
      {"oneSet",
       "_Imputation_,_TYPE_,_NAME_,a,b\n1,PARM,,1,2\n1,COV,a,1,0\n1,COV,b,0,1\n",
       {1},
       "At least two parameter sets are needed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    setuptest::DataFolder folder;
    folder.write("d.csv", kData);
    folder.write("est.csv", c.zEst);
    folder.write("est.meta.json", kMeta);
    std::vector<int32_t> aNumber;
    std::vector<double> aMean, aCov;
    Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) != "vupines") return;
      for (const normal::ImputationParmNode* p = rs.stats.inestList; p != nullptr; p = p->next) {
        aNumber.push_back(p->imputationNumber);
      }
      const normal::ImputationParmNode* p = rs.stats.inestList;
      aMean.assign(p->parmMean.begin(), p->parmMean.end());
      aCov.assign(p->parmCov.begin(), p->parmCov.end());
    };
    const ProgramRun run =
        run_program(folder, "proc vu data=d seed=1; mcmc inest=est; var a b; run;", trace);
    EXPECT_EQ(aNumber, c.aNumber) << run.log;
    if (*c.zLog) {
      EXPECT_TRUE(has(run.log, c.zLog)) << run.log;
    }
    if (std::string(c.zName) == "order") {
      EXPECT_EQ(std::count(run.aCall.begin(), run.aCall.end(), "vupimpu"), 3) << run.log;
      const double scale = std::sqrt(5.0 / 3);
      expect_near(aMean, {(1 - 2.5) / scale, (2 - 2.5) / scale}, 1e-14);
      expect_near(aCov, {1 / (scale * scale), 0, 1 / (scale * scale)}, 1e-14);
    }
  }
}

// A SEED row restarts the stream only with a seed in the generator's range; one outside it is
// replaced by a clock seed with note 230, as SEED= is.
TEST(ParameterSets, InestSeedsAreCheckedLikeSeed) {
  const std::string kMeta = R"({"type": "EST", "variables": [{"name": "_Imputation_"},)"
                            R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                            R"({"name": "_NAME_", "type": "character", "length": 8},)"
                            R"({"name": "a"}, {"name": "b"}]})";
  setuptest::DataFolder folder;
  folder.write("d.csv", "a,b\n1,2\n2,\n3,4\n4,3\n,1\n");
  folder.write("est.csv",
               "_Imputation_,_TYPE_,_NAME_,a,b\n1,SEED,,1234,\n1,PARM,,1,2\n1,COV,a,1,0\n"
               "1,COV,b,0,1\n2,SEED,,4000000000,\n2,PARM,,1,2\n2,COV,a,1,0\n2,COV,b,0,1\n"
               "3,SEED,,.,\n3,PARM,,1,2\n3,COV,a,1,0\n3,COV,b,0,1\n");
  folder.write("est.meta.json", kMeta);
  std::vector<int64_t> aSeed;
  Trace trace;
  trace.after = [&](const char* zStep, record::RunState& rs) {
    if (std::string(zStep) != "vupines") return;
    for (const normal::ImputationParmNode* p = rs.stats.inestList; p != nullptr; p = p->next) {
      aSeed.push_back(p->seed);
    }
  };
  const ProgramRun run =
      run_program(folder, "proc vu data=d seed=1; mcmc inest=est; var a b; run;", trace);
  // The test clock stands at 1234567.25 s: a clock seed is 567250001.
  EXPECT_EQ(aSeed, (std::vector<int64_t>{1234, 567250001, 0})) << run.log;
  EXPECT_TRUE(has(run.log, "the seed 567250001, taken from the clock")) << run.log;
}

// PRIOR=INPUT=: N = 20 without N_MEAN gives meanWeight 20 and covDf 19; standardised values.
TEST(ParameterSets, InputPriorReadAndStandardised) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "a,b\n1,2\n2,\n3,4\n4,3\n,1\n");
  folder.write("p.csv", "_TYPE_,_NAME_,a,b\nN,,20,20\nMEAN,,2.5,3\nCOV,a,2,1\nCOV,b,1,4\n");
  folder.write("p.meta.json",
               R"({"type": "COV", "variables": [{"name": "_TYPE_", "type": "character",)"
               R"( "length": 8}, {"name": "_NAME_", "type": "character", "length": 8},)"
               R"({"name": "a"}, {"name": "b"}]})");
  double meanWeight = -1, covDf = -1;
  std::vector<double> aMean, aCov;
  Trace trace;
  trace.after = [&](const char* zStep, record::RunState& rs) {
    if (std::string(zStep) != "vupinpr") return;
    const record::InputPrior& prior = rs.sets.inputPrior;
    meanWeight = prior.meanWeight;
    covDf = prior.covDf;
    aMean.assign(prior.aMean.begin(), prior.aMean.end());
    aCov.assign(prior.aCov.begin(), prior.aCov.end());
  };
  const ProgramRun run = run_program(
      folder, "proc vu data=d seed=1 nimpute=2; mcmc prior=input=p; var a b; run;", trace);
  EXPECT_EQ(meanWeight, 20) << run.log;
  EXPECT_EQ(covDf, 19);
  const double v = 5.0 / 3;  // the variance of a and of b in d
  expect_near(aMean, {0, 0.5 / std::sqrt(v)}, 1e-14);
  expect_near(aCov, {2 / v, 1 / v, 4 / v}, 1e-14);
}

const char* kCovMeta =
    R"({"type": "COV", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},)"
    R"({"name": "_NAME_", "type": "character", "length": 8}, {"name": "a"}, {"name": "b"}]})";

// Regression: a parameter data set read once for all BY groups was standardised with the first
// group's location and scale and reused. Each group now standardises the values as read.
TEST(ParameterSets, ReadOnceIsStandardisedPerByGroup) {
  setuptest::DataFolder folder;
  // Group 1: a and b over 1..4 (mean 2.5, variance 5/3); group 2: twice those values.
  folder.write("d.csv",
               "g,a,b\n1,1,2\n1,2,\n1,3,4\n1,4,3\n1,,1\n"
               "2,2,4\n2,4,\n2,6,8\n2,8,6\n2,,2\n");
  folder.write("p.csv", "_TYPE_,_NAME_,a,b\nN,,20,20\nMEAN,,2.5,3\nCOV,a,2,1\nCOV,b,1,4\n");
  folder.write("p.meta.json", kCovMeta);
  folder.write("i.csv", "_TYPE_,_NAME_,a,b\nMEAN,,3,2\nCOV,a,1,0.5\nCOV,b,0.5,2\n");
  folder.write("i.meta.json", kCovMeta);
  std::vector<std::vector<double>> aPriorMean, aStartCov;
  Trace trace;
  trace.after = [&](const char* zStep, record::RunState& rs) {
    const std::string z = zStep;
    if (z == "vupinpr") {
      aPriorMean.emplace_back(rs.sets.inputPrior.aMean.begin(), rs.sets.inputPrior.aMean.end());
    } else if (z == "vupest1") {
      aStartCov.emplace_back(rs.stats.chainStartCov.begin(), rs.stats.chainStartCov.begin() + 3);
    }
  };
  const ProgramRun run = run_program(folder,
                                     "proc vu data=d seed=1 nimpute=2; by g;"
                                     " mcmc chain=multiple prior=input=p initial=input=i nbiter=0;"
                                     " var a b; run;",
                                     trace);
  ASSERT_EQ(aPriorMean.size(), 2u) << run.log;
  const double v1 = 5.0 / 3, v2 = 4 * v1;
  expect_near(aPriorMean[0], {0, 0.5 / std::sqrt(v1)}, 1e-14);
  expect_near(aPriorMean[1], {(2.5 - 5) / std::sqrt(v2), (3 - 5) / std::sqrt(v2)}, 1e-14);
  // Two chains per group, each started from the INITIAL=INPUT= values.
  ASSERT_EQ(aStartCov.size(), 4u) << run.log;
  expect_near(aStartCov[0], {1 / v1, 0.5 / v1, 2 / v1}, 1e-14);
  expect_near(aStartCov[1], aStartCov[0], 0);
  expect_near(aStartCov[2], {1 / v2, 0.5 / v2, 2 / v2}, 1e-14);
}

// The failures of PRIOR=INPUT= and INITIAL=INPUT=: 336 ends the run with exit code 1008; 335 is a
// warning and the chain starts from the EM posterior mode.
TEST(ParameterSets, IncompletePriorAndInitialDataSets) {
  struct Case {
    const char* zName;
    const char* zOption;
    const char* zCsv;
    const char* zLog;
  };
  const Case kCases[] = {
      {"priorWithoutN", "prior=input=p", "_TYPE_,_NAME_,a,b\nMEAN,,2.5,3\nCOV,a,2,1\nCOV,b,1,4\n",
       "ended with exit code 1008"},
      {"priorWithoutFirstCov", "prior=input=p", "_TYPE_,_NAME_,a,b\nN,,20,20\nCOV,b,1,4\n",
       "The PRIOR=INPUT= data set needs an N row and a COV row for the first variable"},
      {"initialWithoutMean", "initial=input=p", "_TYPE_,_NAME_,a,b\nCOV,a,2,1\nCOV,b,1,4\n",
       "The INITIAL=INPUT= data set has a missing mean"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    setuptest::DataFolder folder;
    folder.write("d.csv", "a,b\n1,2\n2,\n3,4\n4,3\n,1\n");
    folder.write("p.csv", c.zCsv);
    folder.write("p.meta.json", kCovMeta);
    const ProgramRun run =
        run_program(folder, std::string("proc vu data=d seed=1 nimpute=2; mcmc ") + c.zOption +
                                "; var a b; run;");
    EXPECT_TRUE(has(run.log, c.zLog)) << run.log;
  }
}

// Regression: with INEST= a kept variable whose status is negative (here the constant c) was left
// out of the second pass's pattern words but still read by value, so a record missing only c
// joined the complete pattern. Every analysis variable now counts in the words.
TEST(ParameterSets, WithInestEveryVariableCountsInThePatterns) {
  setuptest::DataFolder folder;
  folder.write("d.csv", "a,b,c\n1,2,5\n2,,5\n3,3,\n4,1,5\n5,2,5\n");
  folder.write("est.csv",
               "_Imputation_,_TYPE_,_NAME_,a,b,c\n1,PARM,,1,2,5\n1,COV,a,1,0,0\n1,COV,b,0,1,0\n"
               "1,COV,c,0,0,1\n2,PARM,,1,2,5\n2,COV,a,1,0,0\n2,COV,b,0,1,0\n2,COV,c,0,0,1\n");
  folder.write("est.meta.json", R"({"type": "EST", "variables": [{"name": "_Imputation_"},)"
                                R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                                R"({"name": "_NAME_", "type": "character", "length": 8},)"
                                R"({"name": "a"}, {"name": "b"}, {"name": "c"}]})");
  std::vector<double> aKeySum;
  std::vector<int64_t> aRecords;
  int32_t nVar = 0;
  Trace trace;
  trace.after = [&](const char* zStep, record::RunState& rs) {
    if (std::string(zStep) != "vupsort") return;
    nVar = rs.vars.nVar;
    for (const normal::MissPatternGroup& g : rs.stats.patternGroups->groups()) {
      aKeySum.push_back(g.keySum);
      aRecords.push_back(g.nRecords);
    }
  };
  const ProgramRun run =
      run_program(folder, "proc vu data=d seed=1; mcmc inest=est; var a b c; run;", trace);
  EXPECT_TRUE(has(run.log, "Variable c is constant")) << run.log;
  EXPECT_EQ(nVar, 3);
  EXPECT_EQ(aKeySum, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(aRecords, (std::vector<int64_t>{3, 1, 1}));
}

// NIMPUTE=PCTMISSING sets each BY group's NIMPUTE from its own share of incomplete observations
// (FREQ-weighted), within MIN= and MAX=.
TEST(PctMissing, EachByGroupGetsItsOwnNimpute) {
  setuptest::DataFolder folder;
  // Group 1: 3 of 10 observations incomplete (30 %); group 2: FREQ 3 on the one incomplete row
  // of 5 rows of FREQ 1 otherwise: 3 of 7 (42.9 %, 43); group 3: 1 of 20 (5 %, MIN= 8).
  std::string zCsv = "g,a,b,f\n";
  for (int i = 0; i < 10; ++i)
    zCsv += "1," + std::to_string(i) + "," + (i < 3 ? "" : std::to_string(i % 4)) + ",1\n";
  for (int i = 0; i < 5; ++i)
    zCsv += "2," + std::to_string(i) + "," + (i == 0 ? "" : std::to_string(i % 3)) + "," +
            (i == 0 ? "3" : "1") + "\n";
  for (int i = 0; i < 20; ++i)
    zCsv += "3," + std::to_string(i) + "," + (i == 0 ? "" : std::to_string(i % 5)) + ",1\n";
  folder.write("d.csv", zCsv);
  std::vector<int32_t> aImpute;
  Trace trace;
  trace.after = [&](const char* zStep, record::RunState& rs) {
    if (std::string(zStep) == "vupbin2") aImpute.push_back(rs.opt.nImpute);
  };
  const ProgramRun run = run_program(
      folder,
      "proc vu data=d seed=1 nimpute=pctmissing(min=8 max=40); mcmc nbiter=0 niter=0; by g; freq f;"
      " var a b; run;",
      trace);
  EXPECT_EQ(aImpute, (std::vector<int32_t>{30, 40, 8})) << run.log;
  EXPECT_EQ(std::count(run.aCall.begin(), run.aCall.end(), "vupimpu"), 30 + 40 + 8);
}

}  // namespace
