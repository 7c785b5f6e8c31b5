// Tests of sequential/regression.cpp: over held records the REG and REGPMM runs give the same
// bytes at any THREADS and CPUCOUNT, and their first fits those of the streamed pass; over
// streamed records (past the SORTSIZE budget) the passes read their records a block at a time,
// and REGPMM searches donors past the budget through the utility files with the picks of the
// search in memory.
#include "sequential/regression.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/test_support_setup.h"
#include "host/large_blocks.h"
#include "host/services.h"
#include "host/utility.h"
#include "runtime/host_image.h"
#include "runtime/utility/test_support_open_request.h"
#include "tests/support/host_fixture.h"

namespace {

// A data set of nRow records: x complete, g a CLASS variable of 4 levels (one missing in every
// 97th record unless bClassComplete), y linear in both with noise, missing in every third record
// and where x is large, so that the fits, the donors and the recipients span many blocks of
// records.
std::string held_data(int nRow, bool bClassComplete = false) {
  std::string zData = "x,g,y\n";
  uint64_t state = 20261214;
  auto uniform = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (int i = 0; i < nRow; ++i) {
    const double x = uniform() * 10;
    const int g = static_cast<int>(uniform() * 4);
    const double y = 2 + 0.7 * x + 1.5 * g + uniform();
    const bool bMissing = i % 3 == 0 || x > 9.5;
    const bool bClassMissing = i % 97 == 5 && !bClassComplete;
    zData += std::to_string(x) + "," + (bClassMissing ? std::string() : "L" + std::to_string(g)) +
             "," + (bMissing ? std::string() : std::to_string(y)) + "\n";
  }
  return zData;
}

// The host's utility reads (xcread, vector 48, slot 9) counted while a program runs.
int (*gRealXcread)(host::Handle, void*, int) = nullptr;
int64_t gReads = 0;
int counting_xcread(host::Handle h, void* p, int n) {
  ++gReads;
  return gRealXcread(h, p, n);
}

// OUT= of the program over the data, with THREADS and CPUCOUNT set (and SORTSIZE when given);
// empty with the log on a failed run. *pnReads (when given) gets the program's utility reads.
std::string out_at(const std::string& zData, const std::string& zProgram, const char* zThreads,
                   const char* zCpuCount, const char* zSortSize = nullptr,
                   int64_t* pnReads = nullptr) {
  setuptest::DataFolder folder;
  folder.write("d.csv", zData);
  vutest::HostFixture host(setuptest::library_at(folder));
  host.session().set_option("THREADS", zThreads);
  host.session().set_option("CPUCOUNT", zCpuCount);
  if (zSortSize != nullptr) host.session().set_option("SORTSIZE", zSortSize);
  host::ServiceRoutine* aSlot = host.session().image().anchor()->aVector[48];
  gRealXcread = reinterpret_cast<int (*)(host::Handle, void*, int)>(aSlot[9]);
  aSlot[9] = reinterpret_cast<host::ServiceRoutine>(&counting_xcread);
  gReads = 0;
  const rt::ProgramOutcome outcome = host.program(zProgram);
  aSlot[9] = reinterpret_cast<host::ServiceRoutine>(gRealXcread);
  if (pnReads != nullptr) *pnReads = gReads;
  if (zProgram.find("out=o") == std::string::npos) {
    EXPECT_EQ(outcome.status, 0) << host.log();
    return {};
  }
  EXPECT_EQ(outcome.status, 0) << host.log();
  EXPECT_FALSE(setuptest::has(host.log(), "ERROR")) << host.log();
  return folder.read("o.csv");
}

// A run over held records with REG or REGPMM beside LOGISTIC (whose fits run blocks on the
// step's threads) gives OUT= the bytes of the calling thread alone, also with CLASS covariates
// whose rows read the held levels by text index: a sum taken in another order, a block claimed
// twice or a stream consumed out of record order would move the imputed values. Under
// ThreadSanitizer it also shows any block that writes shared state.
TEST(HeldRegression, AnyThreadCountGivesTheBytesOfTheCallingThread) {
  struct Case {
    const char* zName;
    const char* zProgram;
  };
  const Case kCases[] = {
      {"pmmWithClassCovariate",
       "proc vu data=d nimpute=2 seed=5 out=o; class g; var x g y; "
       "fcs nbiter=3 regpmm(y / k=3) logistic(g); run;"},
      {"pmmPlainDesign",
       "proc vu data=d nimpute=2 seed=7 out=o; var x y; fcs nbiter=2 regpmm(y); run;"},
      {"regWithClassCovariate",
       "proc vu data=d nimpute=2 seed=9 out=o; class g; var x g y; "
       "fcs nbiter=2 reg(y) logistic(g); run;"},
      {"monotonePmm", "proc vu data=d nimpute=2 seed=11 out=o; var x y; monotone regpmm(y); run;"},
  };
  const std::string zData = held_data(3000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::string zAlone = out_at(zData, c.zProgram, "0", "1");
    ASSERT_FALSE(zAlone.empty());
    for (const char* zCpuCount : {"2", "4"}) {
      SCOPED_TRACE(zCpuCount);
      EXPECT_EQ(out_at(zData, c.zProgram, "1", zCpuCount), zAlone);
    }
  }
}

// The first fits over held records sum the same rows in the same order as the streamed pass (the
// rows laid out for the tile pass as they are built, blocks of them summed at once), so that a
// MONOTONE run gives OUT= the bytes of a run past the budget (SORTSIZE=1K), also where FREQ
// weights the rows (the weighted copies of a block): a fit that dropped the weights or summed a
// row twice would move the imputed values. x is complete, z missing in every fifth record and y
// wherever z is and in every third record (a monotone pattern); f is 1, 2, 3 or 7.
TEST(HeldRegression, FirstFitsGiveTheBytesOfTheStreamedPass) {
  struct Case {
    const char* zName;
    const char* zProgram;
  };
  const Case kCases[] = {
      {"regFreq", "proc vu data=d nimpute=2 seed=13 out=o; freq f; var x z y; monotone reg; run;"},
      {"regUnweighted",
       "proc vu data=d nimpute=2 seed=17 out=o; var x z y; monotone reg(y = x z); run;"},
  };
  std::string zData = "f,x,z,y\n";
  uint64_t state = 20261216;
  auto uniform = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (int i = 0; i < 2000; ++i) {
    const double x = uniform() * 10;
    const double z = 1 + 0.5 * x + uniform();
    const double y = 2 + 0.7 * x - 0.4 * z + uniform();
    const bool bNoZ = i % 5 == 0;
    const bool bNoY = bNoZ || i % 3 == 0;
    const int f = std::array<int, 4>{1, 2, 3, 7}[static_cast<size_t>(i % 4)];
    zData += std::to_string(f) + "," + std::to_string(x) + "," +
             (bNoZ ? std::string() : std::to_string(z)) + "," +
             (bNoY ? std::string() : std::to_string(y)) + "\n";
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::string zHeld = out_at(zData, c.zProgram, "0", "1");
    ASSERT_FALSE(zHeld.empty());
    EXPECT_EQ(out_at(zData, c.zProgram, "0", "1", "1K"), zHeld);
  }
}

// Past the budget (SORTSIZE=1K) the passes read their records a block at a time: a model call
// once read every record through a host call of its own (and its VUPFCS flag through another),
// 12,000 reads a cycle of two variables over 3,000 records. Ten more cycles (or imputations) of
// REG and REGPMM, by the direct rows of the records and through the levelization (a crossed
// effect), under FCS and MONOTONE, now take fewer reads than there are records.
TEST(StreamedRegression, PassesReadTheirRecordsABlockAtATime) {
  struct Case {
    const char* zName;
    const char* zProgram;  // %d: NBITER= or NIMPUTE=
  };
  const Case kCases[] = {
      {"fcsReg", "proc vu data=d nimpute=1 seed=5 out=o; var x y; fcs nbiter=%d reg; run;"},
      {"fcsRegClass",
       "proc vu data=d nimpute=1 seed=5 out=o; class g; var x g y; fcs nbiter=%d reg; run;"},
      {"fcsPmmCrossed",
       "proc vu data=d nimpute=1 seed=5 out=o; class g; var x g y; "
       "fcs nbiter=%d regpmm(y = x g x*g); run;"},
      {"monotonePmm",
       "proc vu data=d nimpute=%d seed=11 noprint; var x y; monotone regpmm(y); run;"},
  };
  const std::string zData = held_data(3000, true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    int64_t aReads[2] = {};
    for (const int n : {0, 1}) {
      char zProgram[256];
      std::snprintf(zProgram, sizeof zProgram, c.zProgram, n == 0 ? 2 : 12);
      out_at(zData, zProgram, "0", "1", "1K", &aReads[n]);
    }
    EXPECT_LT(aReads[1] - aReads[0], 3000);
  }
}

// REGPMM past the budget: the donors' search in memory is refused, the donors and recipients are
// ordered through the utility files and searched through a window; the picks are those of the
// search in memory (a budget that holds the records), byte for byte, also for a CLASS covariate,
// K of 1 and a K beyond the donors of a run of equal predictions.
TEST(StreamedRegression, DonorsPastTheBudgetGiveThePicksOfTheSearchInMemory) {
  struct Case {
    const char* zName;
    const char* zProgram;
  };
  const Case kCases[] = {
      {"fcsClassCovariate",
       "proc vu data=d nimpute=2 seed=5 out=o; class g; var x g y; "
       "fcs nbiter=2 regpmm(y / k=3) discrim(g); run;"},
      {"monotoneK1",
       "proc vu data=d nimpute=2 seed=7 out=o; var x y; monotone regpmm(y / k=1); run;"},
      {"monotoneK12",
       "proc vu data=d nimpute=2 seed=9 out=o; class g; var g x y; "
       "monotone regpmm(y = g / k=12); run;"},
  };
  const std::string zData = held_data(3000, true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::string zHeld = out_at(zData, c.zProgram, "0", "1");
    ASSERT_FALSE(zHeld.empty());
    EXPECT_EQ(out_at(zData, c.zProgram, "0", "1", "1K"), zHeld);
  }
}

// REGPMM past the budget keeps a window of the donors in memory, not all of them, so that its
// memory does not grow with the rows: the donors' search in memory took about 50 bytes a donor of
// the store of large blocks (its ordered arrays and bucket index), 2 MB more for the 65,000
// donors of 100,000 records than for the 26,000 of 40,000, whatever SORTSIZE said. A column of
// text outside VAR makes both files larger than the reading buffer (2 MB, the same at both sizes).
TEST(StreamedRegression, DonorsPastTheBudgetTakeMemoryFlatInTheRows) {
  size_t aMost[2] = {};
  for (const int i : {0, 1}) {
    std::istringstream in(held_data(i == 0 ? 40000 : 100000, true));
    std::string zData, zLine;
    while (std::getline(in, zLine)) {
      zData += zLine + (zData.empty() ? ",note\n" : "," + std::string(60, 'n') + "\n");
    }
    const size_t nBefore = host::large_block_counts().nInUse;
    host::restart_large_block_most();
    out_at(zData, "proc vu data=d nimpute=1 seed=3 noprint; var x y; monotone regpmm(y); run;", "0",
           "1", "1K");
    aMost[i] = host::large_block_counts().nMostInUse - nBefore;
  }
  EXPECT_LT(aMost[1], aMost[0] + (size_t{512} << 10));
}

// The donors of a search in memory over the donor file (records past the budget, donors within
// it): their values by rank are sized once to the donors, not grown row by row (a copy and fresh
// pages at every doubling, in every call), and a second call of the same donors on the same
// arrays reuses their storage. The values come back in file order, the search lists the donor
// nearest in prediction, and a member shorter than the donors announced is a failed read.
TEST(DonorFile, RankedValuesAreSizedOnceAndKeptAcrossCalls) {
  vutest::HostFixture host;
  const std::optional<int> exit = host.in_step([] {
    host::Handle hMember = 0;
    const host::UtilityOpenRequest r = vutest::utility_open_request("");
    ASSERT_EQ(host::xcopen(&hMember, &r), 0);
    // 1,000 rows (x, value, donor value): the prediction 2 x puts donor i at 2 i.
    constexpr int64_t kRows = 1000;
    host::xcpoint(hMember, host::kUtilityTruncate);
    for (int64_t i = 0; i < kRows; ++i) {
      const double aRow[3] = {static_cast<double>(i), 10.0 * static_cast<double>(i), -1.0 * i};
      ASSERT_EQ(host::xcwrite(hMember, aRow, sizeof aRow), 0);
    }
    const double aDraw[1] = {2};
    sequential::DonorSearch donors;
    sequential::RankedValues aValue, aDonor;
    ASSERT_TRUE(sequential::order_donors(1, aDraw, 1, kRows, hMember, &donors, &aValue, &aDonor));
    EXPECT_EQ(aValue.capacity(), static_cast<size_t>(kRows));
    EXPECT_EQ(aDonor.capacity(), static_cast<size_t>(kRows));
    EXPECT_EQ(donors.size(), kRows);
    EXPECT_EQ(aValue[417], 4170.0);
    EXPECT_EQ(aDonor[417], -417.0);
    double y = 0, d = 0;
    donors.nearest(2 * 417.2, &y, &d);
    EXPECT_EQ(y, 417.0);  // the rank of the nearest donor
    const double* pValue = aValue.data();
    ASSERT_TRUE(sequential::order_donors(1, aDraw, 1, kRows, hMember, &donors, &aValue, &aDonor));
    EXPECT_EQ(aValue.data(), pValue);
    EXPECT_FALSE(
        sequential::order_donors(1, aDraw, 1, kRows + 1, hMember, &donors, &aValue, &aDonor));
    host::xcclose(hMember, host::kUtilityDelete);
  });
  EXPECT_FALSE(exit.has_value());
}

// The donor rows a fit over held records keeps in memory (a MODELOBS= selection) are ordered as
// the same rows read from the donor file: the same ranks by prediction, values and donor values
// (rows 3 and 5 predict alike); a count other than the rows kept is refused.
TEST(DonorFile, RowsInMemoryOrderAsTheFile) {
  vutest::HostFixture host;
  const std::optional<int> exit = host.in_step([] {
    // Rows of (intercept, x, value, donor value): the prediction 1 + 2 x.
    const std::vector<double> aRows = {1, 4, 40, -4, 1, 0, 0,  -0, 1, 7, 70, -7,
                                       1, 2, 20, -2, 1, 9, 90, -9, 1, 2, 21, -2.5};
    constexpr int64_t kRows = 6;
    host::Handle hMember = 0;
    const host::UtilityOpenRequest r = vutest::utility_open_request("");
    ASSERT_EQ(host::xcopen(&hMember, &r), 0);
    host::xcpoint(hMember, host::kUtilityTruncate);
    ASSERT_EQ(host::xcwrite(hMember, aRows.data(), static_cast<int>(8 * aRows.size())), 0);
    const double aDraw[2] = {1, 2};
    sequential::DonorSearch fromFile, inMemory;
    sequential::RankedValues aFileValue, aFileDonor, aValue, aDonor;
    ASSERT_TRUE(
        sequential::order_donors(2, aDraw, 2, kRows, hMember, &fromFile, &aFileValue, &aFileDonor));
    ASSERT_TRUE(sequential::order_donors(2, aDraw, 2, kRows, aRows, &inMemory, &aValue, &aDonor));
    EXPECT_EQ(std::vector<double>(aValue.begin(), aValue.end()),
              (std::vector<double>{40, 0, 70, 20, 90, 21}));
    EXPECT_EQ(std::vector<double>(aDonor.begin(), aDonor.end()),
              std::vector<double>(aFileDonor.begin(), aFileDonor.end()));
    // The two nearest donors by rank for each prediction, the same from both.
    for (const double mu : {0.0, 5.0, 5.4, 9.1, 14.0, 30.0}) {
      double aY[2], aD[2], aFileY[2], aFileD[2];
      inMemory.nearest(mu, aY, aD);
      fromFile.nearest(mu, aFileY, aFileD);
      EXPECT_EQ(aY[0], aFileY[0]) << mu;
      EXPECT_EQ(aY[1], aFileY[1]) << mu;
    }
    double aY[2], aD[2];
    inMemory.nearest(5.0, aY, aD);
    // 1 + 2 x 2 = 5 for rows 3 and 5: the one read later goes before the equal distance of the
    // one read first (DonorSearch's rule).
    EXPECT_EQ(aY[0], 5.0);
    EXPECT_EQ(aY[1], 3.0);
    for (const int64_t nRow : {kRows - 1, kRows + 1}) {
      EXPECT_FALSE(sequential::order_donors(2, aDraw, 2, nRow, aRows, &inMemory, &aValue, &aDonor))
          << nRow;
    }
    host::xcclose(hMember, host::kUtilityDelete);
  });
  EXPECT_FALSE(exit.has_value());
}

}  // namespace
