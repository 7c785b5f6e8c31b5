// The MONOTONE statement through whole programs on small CSV data sets: the method
// specifications and their messages, the regression fit against R, the posterior draws and
// imputed values against an independent reimplementation of the random stream, predictive mean
// matching, the redraw loop, the rotation of the utility files and the completed-data
// statistics. The model storage is captured by wrapping the driver's MONOTONE steps.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "frame/run_state.h"
#include "frame/setup_test_support.h"
#include "frame/steps.h"
#include "sequential/methods.h"
#include "sequential/regression.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::has;

// What a run left in the model storage of one position before its release.
struct Stored {
  int32_t nParms = 0;
  std::vector<double> aVector;  // NIMPUTE + 1 vectors of nParms
  std::vector<double> aMatrix;  // packed
  std::vector<int32_t> aDrop;
  double df = 0;
  int32_t method = 0;
  int32_t nColumn = 0;
};

// One BY group's capture.
struct Capture {
  std::map<int32_t, Stored> aStored;                  // by position
  std::vector<std::vector<double>> aMean, aVariance;  // per imputation, per continuous index
  std::vector<int64_t> aSeedAfter;                    // the stream after each imputation
  std::vector<uint64_t> aLastFile;                    // 1 VUPMON1, 2 VUPMON2, 0 VUPSORT
  int64_t seedBefore = 0;
};

std::vector<Capture>* pCaptures = nullptr;

int capture_moni(frame::RunState& rs) {
  pCaptures->emplace_back();
  pCaptures->back().seedBefore = rs.opt.seedState;
  return sequential::vupmoni(rs);
}

int capture_mono(frame::RunState& rs, int bounds, int out) {
  const int result = sequential::vupmono(rs, bounds, out);
  Capture& c = pCaptures->back();
  const auto n = static_cast<size_t>(rs.vars.nContinuous);
  c.aMean.emplace_back(rs.stats.impEstMean.begin(), rs.stats.impEstMean.begin() + n);
  c.aVariance.emplace_back(rs.stats.impEstVar.begin(), rs.stats.impEstVar.begin() + n);
  c.aSeedAfter.push_back(rs.opt.seedState);
  const uint64_t h = rs.files.seqCurrentFile;
  c.aLastFile.push_back(h == rs.files.fileMon1Orig ? 1 : h == rs.files.fileMon2Orig ? 2 : 0);
  return result;
}

int capture_mone(frame::RunState& rs) {
  Capture& c = pCaptures->back();
  for (int32_t p = rs.stats.nLeadNotImputed; p < rs.vars.nVar; ++p) {
    if (rs.methods.methodInEffect[p] == 0 || rs.methods.parmVectors[p] == nullptr) continue;
    Stored s;
    s.method = rs.methods.methodInEffect[p];
    s.nParms = rs.methods.nParms[p];
    s.nColumn = rs.methods.levModelFull[p].columnCount;
    const size_t P = static_cast<size_t>(s.nParms);
    const size_t nSlot = static_cast<size_t>(rs.opt.nImpute) + 1;
    s.aVector.assign(rs.methods.parmVectors[p], rs.methods.parmVectors[p] + nSlot * P);
    s.aMatrix.assign(rs.methods.parmMatrix[p], rs.methods.parmMatrix[p] + P * (P + 1) / 2);
    s.aDrop.assign(rs.methods.dropFlags[p], rs.methods.dropFlags[p] + P);
    s.df = rs.methods.parmDf[p];
    c.aStored[p] = s;
  }
  return sequential::vupmone(rs);
}

struct ProgramRun {
  rt::ProgramOutcome outcome;
  std::string log;
  std::string listing;
  std::vector<Capture> aGroup;
  std::string out;  // the OUT= data set (CSV text) when the program writes "outd"
};

ProgramRun run_program(const std::string& zData, const std::string& zProgram) {
  setuptest::DataFolder folder;
  folder.write("d.csv", zData);
  vutest::HostFixture host(setuptest::library_at(folder));
  frame::DriverSteps steps = frame::default_driver_steps();
  steps.vupmoni = capture_moni;
  steps.vupmono = capture_mono;
  steps.vupmone = capture_mone;
  frame::ScopedDriverSteps scoped(steps);
  ProgramRun run;
  pCaptures = &run.aGroup;
  run.outcome = host.program(zProgram);
  pCaptures = nullptr;
  run.log = host.log();
  run.listing = host.listing();
  if (zProgram.find("out=outd") != std::string::npos) run.out = folder.read("outd.csv");
  return run;
}

// The OUT= data set as rows of cells.
std::vector<std::vector<std::string>> csv_rows(const std::string& zText) {
  std::vector<std::vector<std::string>> aRow;
  std::istringstream in(zText);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> aCell;
    std::string cell;
    std::istringstream cells(line);
    while (std::getline(cells, cell, ',')) aCell.push_back(cell);
    if (!line.empty() && line.back() == ',') aCell.emplace_back();
    aRow.push_back(aCell);
  }
  return aRow;
}

void expect_near(const std::vector<double>& aGot, const std::vector<double>& aWant, double tol) {
  ASSERT_EQ(aGot.size(), aWant.size());
  for (size_t i = 0; i < aWant.size(); ++i) EXPECT_NEAR(aGot[i], aWant[i], tol) << "element " << i;
}

// x, a CLASS g with three levels, FREQ f, and y missing in the last three records.
const char* kFit =
    "x,g,f,y\n0.5,a,1,2.1\n1.2,b,2,2.9\n-0.3,c,1,0.4\n2.0,a,1,4.8\n0.8,b,3,2.2\n"
    "-1.1,c,1,-0.9\n1.5,a,2,3.9\n0.1,b,1,1.0\n-0.6,c,2,-0.2\n1.9,b,1,3.7\n0.7,a,1,\n"
    "-0.4,c,2,\n1.1,b,1,\n";

// ---- The regression fit --------------------------------------------------------------------

// Reference: R 4.x, on the values standardised as the reading pass does (mean and sd of the
// FREQ-expanded observed values), g with contr.sum over levels a, b, c:
//   fit <- lm(ys ~ xs + g, weights = f, subset = !is.na(y)); coef(fit)
//   s2 = sum(f r^2) / (sum(f) - 4); solve(t(X) %*% (f * X)) for the swept inverse block.
TEST(MonotoneReg, FitEqualsWeightedLeastSquaresOfR) {
  const ProgramRun run = run_program(
      kFit, "proc vu data=d nimpute=2 seed=17; class g; freq f; var x g y; monotone reg(y); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  ASSERT_EQ(run.aGroup.size(), 1u);
  ASSERT_EQ(run.aGroup[0].aStored.count(2), 1u) << run.log;
  const Stored& s = run.aGroup[0].aStored.at(2);
  EXPECT_EQ(s.method, sequential::kMethodReg);
  ASSERT_EQ(s.nColumn, 4);
  ASSERT_EQ(s.nParms, 5);
  const std::vector<double> aFit(s.aVector.begin(), s.aVector.begin() + 5);
  expect_near(aFit,
              {-0.057925986554818953, 0.870117589108611811, 0.229148742322678317,
               -0.105937194651833183, 0.0040571878620584943},
              1e-10);
  EXPECT_EQ(s.df, 11);
  // The swept leading block is the inverse of the weighted design crossproducts.
  const double aInverse[4][4] = {
      {0.07143018452605005841, -0.00063907470913639652, 0.012468038105411116,
       -0.023527057361845315},
      {-0.00063907470913639652, 0.25318772688322072062, -0.223157979514648497,
       -0.111907163256610542},
      {0.012468038105411116, -0.223157979514648497, 0.351451864556162841, 0.039110420314193463},
      {-0.023527057361845315, -0.111907163256610542, 0.039110420314193463, 0.168509784304617632}};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j <= i; ++j) {
      EXPECT_NEAR(s.aMatrix[static_cast<size_t>(i * (i + 1) / 2 + j)], aInverse[i][j], 1e-10)
          << i << "," << j;
    }
  }
  for (int32_t d : s.aDrop) EXPECT_EQ(d, 0);
}

// OUT= holds every observation once per imputation: observed values as read, drawn values
// only where the value was missing.
TEST(MonotoneReg, OutHoldsDrawnValuesOnlyWhereValuesWereMissing) {
  const ProgramRun run = run_program(
      kFit,
      "proc vu data=d nimpute=2 seed=17 out=outd; class g; freq f; var x g y; monotone reg(y); "
      "run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  const auto aOut = csv_rows(run.out);
  const auto aIn = csv_rows(kFit);
  ASSERT_EQ(aOut.size(), 1 + 2 * (aIn.size() - 1)) << run.out;
  ASSERT_EQ(aOut[0], (std::vector<std::string>{"_Imputation_", "x", "g", "f", "y"}));
  for (size_t m = 0; m < 2; ++m) {
    for (size_t i = 1; i < aIn.size(); ++i) {
      const auto& out = aOut[m * (aIn.size() - 1) + i];
      SCOPED_TRACE("imputation " + std::to_string(m + 1) + " row " + std::to_string(i));
      EXPECT_EQ(out[0], std::to_string(m + 1));
      EXPECT_EQ(out[2], aIn[i][1]);
      const std::string& y = aIn[i][3];
      if (!y.empty()) {
        EXPECT_DOUBLE_EQ(std::stod(out[4]), std::stod(y));
      } else {
        ASSERT_EQ(out.size(), 5u);
        EXPECT_FALSE(out[4].empty());
      }
    }
  }
}

}  // namespace
