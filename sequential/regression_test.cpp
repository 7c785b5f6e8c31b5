// Tests of sequential/regression.cpp over held records: the REG and REGPMM runs give the same
// bytes at any THREADS and CPUCOUNT.
#include "sequential/regression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "frame/test_support_setup.h"
#include "tests/support/host_fixture.h"

namespace {

// A data set of nRow records: x complete, g a CLASS variable of 4 levels (one missing in every
// 97th record), y linear in both with noise, missing in every third record and where x is
// large, so that the fits, the donors and the recipients span many blocks of records.
std::string held_data(int nRow) {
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
    zData += std::to_string(x) + "," + (i % 97 == 5 ? std::string() : "L" + std::to_string(g)) +
             "," + (bMissing ? std::string() : std::to_string(y)) + "\n";
  }
  return zData;
}

// OUT= of the program over the data, with THREADS and CPUCOUNT set; empty with the log on a
// failed run.
std::string out_at(const std::string& zData, const std::string& zProgram, const char* zThreads,
                   const char* zCpuCount) {
  setuptest::DataFolder folder;
  folder.write("d.csv", zData);
  vutest::HostFixture host(setuptest::library_at(folder));
  host.session().set_option("THREADS", zThreads);
  host.session().set_option("CPUCOUNT", zCpuCount);
  const rt::ProgramOutcome outcome = host.program(zProgram);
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

}  // namespace
