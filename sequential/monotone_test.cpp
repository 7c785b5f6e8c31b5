// The MONOTONE statement through whole programs on small CSV data sets: the method
// specifications and their messages, the regression fit against R, the posterior draws and
// imputed values against an independent reimplementation of the random stream, predictive mean
// matching, the redraw loop, the rotation of the utility files and the completed-data
// statistics. The model storage is captured by wrapping the driver's MONOTONE steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "effects/lev_model.h"
#include "frame/steps.h"
#include "frame/test_support_setup.h"
#include "record/run_state.h"
#include "sequential/methods.h"
#include "sequential/mnar.h"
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
  int32_t priorCode = 0;  // DISCRIM's options
  double priorValue = 0;
  int32_t pcovCode = 0;
};

// One BY group's capture.
struct Capture {
  std::map<int32_t, Stored> aStored;                    // by position
  std::vector<std::vector<double>> aMean, aVariance;    // per imputation, per continuous index
  std::vector<int64_t> aSeedAfter;                      // the stream after each imputation
  std::vector<uint64_t> aLastFile;                      // 1 VUPMON1, 2 VUPMON2, 0 VUPSORT
  std::map<int32_t, std::vector<int32_t>> aEventLevel;  // by position: each ADJUST item's level
  int64_t seedBefore = 0;
};

std::vector<Capture>* pCaptures = nullptr;

int capture_moni(record::RunState& rs) {
  pCaptures->emplace_back();
  pCaptures->back().seedBefore = rs.opt.seedState;
  const int result = sequential::vupmoni(rs);
  if (rs.methods.mnarSpecs != nullptr) {
    for (int32_t p = 0; p < rs.vars.nVar; ++p) {
      const sequential::MnarVariableSpec& spec = rs.methods.mnarSpecs[p];
      for (int32_t k = 0; k < spec.nAdjust; ++k) {
        pCaptures->back().aEventLevel[p].push_back(spec.aAdjust[k].eventLevel);
      }
    }
  }
  return result;
}

int capture_mono(record::RunState& rs, int bounds, int out) {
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

int capture_mone(record::RunState& rs) {
  Capture& c = pCaptures->back();
  for (int32_t p = rs.stats.nLeadNotImputed; p < rs.vars.nVar; ++p) {
    if (rs.methods.methodInEffect[p] == 0 || rs.methods.parmVectors[p] == nullptr) continue;
    Stored s;
    s.method = rs.methods.methodInEffect[p];
    s.nParms = rs.methods.nParms[p];
    s.nColumn = rs.methods.levModelFull[p].columnCount;
    const size_t P = static_cast<size_t>(s.nParms);
    // A DISCRIM slot holds the means of every group.
    const size_t nSlot = static_cast<size_t>(rs.opt.nImpute) + 1;
    const size_t nStride =
        sequential::model_is(s.method, &sequential::ImputationModel::bGroupParameters)
            ? P * static_cast<size_t>(rs.methods.nLevels[p])
            : P;
    s.aVector.assign(rs.methods.parmVectors[p], rs.methods.parmVectors[p] + nSlot * nStride);
    s.aMatrix.assign(rs.methods.parmMatrix[p], rs.methods.parmMatrix[p] + P * (P + 1) / 2);
    s.aDrop.assign(rs.methods.dropFlags[p], rs.methods.dropFlags[p] + P);
    s.df = rs.methods.parmDf[p];
    s.priorCode = rs.methods.priorCode[p];
    s.priorValue = rs.methods.priorValue[p];
    s.pcovCode = rs.methods.pcovCode[p];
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

// zMeta, when given, is the data set's variable information (formats).
ProgramRun run_program(const std::string& zData, const std::string& zProgram,
                       const std::string& zMeta = "") {
  setuptest::DataFolder folder;
  folder.write("d.csv", zData);
  if (!zMeta.empty()) folder.write("d.meta.json", zMeta);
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

// Occurrences of zText in zLog.
int count_of(const std::string& zLog, const std::string& zText) {
  int n = 0;
  for (size_t i = zLog.find(zText); i != std::string::npos; i = zLog.find(zText, i + 1)) ++n;
  return n;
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

// Within tol relative to the larger of 1 and the expected magnitude.
void expect_relative(const std::vector<double>& aGot, const std::vector<double>& aWant,
                     double tol) {
  ASSERT_EQ(aGot.size(), aWant.size());
  for (size_t i = 0; i < aWant.size(); ++i) {
    EXPECT_NEAR(aGot[i], aWant[i], tol * std::max(1.0, std::fabs(aWant[i]))) << "element " << i;
  }
}

// x, a CLASS g with three levels, FREQ f, and y missing in the last three records.
const char* kFit =
    "x,g,f,y\n0.5,a,1,2.1\n1.2,b,2,2.9\n-0.3,c,1,0.4\n2.0,a,1,4.8\n0.8,b,3,2.2\n"
    "-1.1,c,1,-0.9\n1.5,a,2,3.9\n0.1,b,1,1.0\n-0.6,c,2,-0.2\n1.9,b,1,3.7\n0.7,a,1,\n"
    "-0.4,c,2,\n1.1,b,1,\n";

// ---- The regression fit --------------------------------------------------------------------

// kFit's shape over 330 records, 300 of them fitting rows (more than one block of the rows the
// fit sums at a time): for i = 1 .. 330, kx = 37 i mod 101 - 50, x = kx / 10, g = a, b, c by
// i mod 3 = 0, 1, 2, f = 1 + i mod 2, y = (20 + kx + 10 e + 53 i mod 41 - 20) / 10 with e = 10,
// 0, -10 for a, b, c, missing where i mod 11 = 0; one decimal each.
std::string wide_fit_data() {
  std::string zData = "x,g,f,y\n";
  char zLine[64];
  for (int i = 1; i <= 330; ++i) {
    const int kx = i * 37 % 101 - 50;
    const int e = 10 - 10 * (i % 3);
    const int ky = 20 + kx + 10 * e + i * 53 % 41 - 20;
    std::snprintf(zLine, sizeof zLine, "%.1f,%c,%d,", kx / 10.0, "abc"[i % 3], 1 + i % 2);
    zData += zLine;
    if (i % 11 != 0) {
      std::snprintf(zLine, sizeof zLine, "%.1f", ky / 10.0);
      zData += zLine;
    }
    zData += "\n";
  }
  return zData;
}

// Reference: R 4.x (sequential/testdata/monotone_fit.R), on the values standardised as the
// reading pass does (mean and sd of the FREQ-expanded observed values), g with contr.sum over
// levels a, b, c:
//   fit <- lm(ys ~ xs + g, weights = f, subset = !is.na(y)); coef(fit)
//   s2 = sum(f r^2) / (sum(f) - 4); solve(t(X) %*% (f * X)) for the swept inverse block.
// The tolerance, 1e-10 relative to the larger of 1 and each value, is far above the rounding of
// either side and far below what one row more or less moves (about 1e-4 in the wide case).
TEST(MonotoneReg, FitEqualsWeightedLeastSquaresOfR) {
  struct Case {
    const char* zName;
    std::string zData;
    double aFit[5];  // intercept, x, g1, g2, residual variance
    double df;
    double aInverse[4][4];
  };
  const Case kCases[] = {
      {"tenRows",
       kFit,
       {-0.057925986554818953, 0.870117589108611811, 0.229148742322678317, -0.105937194651833183,
        0.0040571878620584943},
       11,
       {{0.07143018452605005841, -0.00063907470913639652, 0.012468038105411116,
         -0.023527057361845315},
        {-0.00063907470913639652, 0.25318772688322072062, -0.223157979514648497,
         -0.111907163256610542},
        {0.012468038105411116, -0.223157979514648497, 0.351451864556162841, 0.039110420314193463},
        {-0.023527057361845315, -0.111907163256610542, 0.039110420314193463,
         0.168509784304617632}}},
      {"threeHundredRows",
       wide_fit_data(),
       {-0.0043823927124001689, 0.3374872288891967997, 1.1526666356261563440, 0.0012516513311869727,
        0.018756015923297561},
       446,
       {{2.2225915250570988e-03, -2.8439941041981830e-05, -1.7524632121646428e-06,
         9.4780497984647127e-07},
        {-2.8439941041981830e-05, 2.1901544480192898e-03, 1.3495685850567794e-04,
         -7.2990281147254014e-05},
        {-1.7524632121646428e-06, 1.3495685850567794e-04, 4.4527604578078837e-03,
         -2.2267198680635870e-03},
        {9.4780497984647127e-07, -7.2990281147254014e-05, -2.2267198680635870e-03,
         4.4468769583462719e-03}}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const ProgramRun run = run_program(
        c.zData,
        "proc vu data=d nimpute=2 seed=17; class g; freq f; var x g y; monotone reg(y); run;");
    ASSERT_EQ(run.outcome.status, 0) << run.log;
    ASSERT_EQ(run.aGroup.size(), 1u);
    ASSERT_EQ(run.aGroup[0].aStored.count(2), 1u) << run.log;
    const Stored& s = run.aGroup[0].aStored.at(2);
    EXPECT_EQ(s.method, sequential::method_code(sequential::Method::kReg));
    ASSERT_EQ(s.nColumn, 4);
    ASSERT_EQ(s.nParms, 5);
    const std::vector<double> aFit(s.aVector.begin(), s.aVector.begin() + 5);
    expect_relative(aFit, std::vector<double>(c.aFit, c.aFit + 5), 1e-10);
    EXPECT_EQ(s.df, c.df);
    // The swept leading block is the inverse of the weighted design crossproducts.
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j <= i; ++j) {
        EXPECT_NEAR(s.aMatrix[static_cast<size_t>(i * (i + 1) / 2 + j)], c.aInverse[i][j], 1e-10)
            << i << "," << j;
      }
    }
    for (int32_t d : s.aDrop) EXPECT_EQ(d, 0);
  }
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

// y and z imputed by REG (z's model has y), two imputations, seed 17. Reference: a Python
// script (numpy) that reimplements the stream (x := 397204094 x mod (2^31 - 1), u = x / (2^31 -
// 1)), the Box-Muller cosine normal (two uniforms), Cheng's gamma for shapes above 1, the
// standardisation of the reading pass, the weighted least-squares fits and the draws: per
// variable and imputation g ~ Gamma(df / 2), sigma* = sqrt(df s2 / (2 g)), b* = b + sigma* L e
// with L L' the inverse of the weighted crossproducts, then y* = x'b* + sigma* / sqrt(f) z for
// each record to impute in sorted order.
const char* kDraw =
    "x,g,f,y,z\n0.5,a,1,2.1,1.3\n1.2,b,2,2.9,0.4\n-0.3,c,1,0.4,-0.2\n2.0,a,1,4.8,2.2\n"
    "0.8,b,3,2.2,0.9\n-1.1,c,1,-0.9,-1.4\n1.5,a,2,3.9,1.1\n0.1,b,1,1.0,0.3\n-0.6,c,2,-0.2,\n"
    "1.9,b,1,3.7,\n0.7,a,1,,\n-0.4,c,2,,\n1.1,b,1,,\n";

TEST(MonotoneReg, DrawsAndImputedValuesEqualAnIndependentReimplementation) {
  const ProgramRun run =
      run_program(kDraw,
                  "proc vu data=d nimpute=2 seed=17 out=outd; class g; freq f; var x g y z; "
                  "monotone reg(y z); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  ASSERT_EQ(run.aGroup.size(), 1u);
  const Stored& y = run.aGroup[0].aStored.at(2);
  const Stored& z = run.aGroup[0].aStored.at(3);
  auto slot = [](const Stored& s, int m) {
    return std::vector<double>(s.aVector.begin() + std::ptrdiff_t{m} * s.nParms,
                               s.aVector.begin() + (std::ptrdiff_t{m} + 1) * s.nParms);
  };
  // (b*, sigma*) of each imputation (z's design has x and y, nearly collinear: relative 1e-12).
  expect_near(slot(y, 1),
              {-0.07074309594261982, 0.8324071017228777, 0.3150673601744696, -0.09495878166974014,
               0.08439328798089665},
              1e-12);
  expect_near(slot(y, 2),
              {-0.054307089552338, 0.9235594421624975, 0.1647222868898751, -0.1279706129844737,
               0.06163041319759497},
              1e-12);
  expect_relative(slot(z, 1),
                  {-0.3915854546160877, 8.681368644227936, 2.1931489841310077, -1.3096212686320845,
                   -8.743236424473107, 0.4346269761534988},
                  1e-12);
  expect_relative(slot(z, 2),
                  {-0.7703842911459513, 16.125933945199165, 3.2021498437201377, -1.845791909082402,
                   -16.857861936599406, 0.4054259913108829},
                  1e-12);
  // The imputed values on the data scale, in input order.
  const auto aOut = csv_rows(run.out);
  ASSERT_EQ(aOut.size(), 27u) << run.out;
  const std::vector<std::vector<double>> aWantY = {
      {2.7389848519595663, 0.13608186395946342, 2.8332274015208947},
      {2.426168109406736, 0.23736704737667202, 2.713360397266749}};
  const std::vector<std::vector<double>> aWantZ = {
      {-0.11979325193431245, 2.5377822027208117, 0.4041957608146737, 0.8419941089659796,
       0.511670294257671},
      {0.7347221661720184, 5.128456456429187, 1.3919721504949978, -0.2620267156290639,
       1.6540674616861173}};
  for (int m = 0; m < 2; ++m) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(std::stod(aOut[1 + 13 * m + 10 + i][4]), aWantY[m][i], 1e-12) << m << " " << i;
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(std::stod(aOut[1 + 13 * m + 8 + i][5]), aWantZ[m][i], 1e-12) << m << " " << i;
    }
  }
}

// ---- Method specifications ----------------------------------------------------------------

// x, CLASS g and h, y and z (monotone: z missing where y is, and more).
const char* kSpec =
    "x,g,h,y,z\n0.5,a,p,2.1,1.3\n1.2,b,q,2.9,0.4\n-0.3,c,p,0.4,-0.2\n2.0,a,q,4.8,2.2\n"
    "0.8,b,p,2.2,0.9\n-1.1,c,q,-0.9,-1.4\n1.5,a,p,3.9,1.1\n0.1,b,q,1.0,0.3\n-0.6,c,p,-0.2,\n"
    "1.9,b,q,3.7,\n0.7,a,p,,\n";

TEST(MethodSpecifications, ErrorsNotesAndWarnings) {
  struct Case {
    const char* zName;
    const char* zStatements;  // after "var ..."
    int status;               // the program's outcome
    std::vector<std::string> aLog;
  };
  const Case kCases[] = {
      {"not an analysis variable",
       "var x g y z; monotone reg(h);",
       2,
       {"Variable h of the MONOTONE statement is not an analysis variable", "exit code 1008"}},
      {"two methods",
       "var x g y z; monotone reg(y) regpmm(y z);",
       2,
       {"Variable y has more than one imputation method in the MONOTONE", "exit code 1008"}},
      {"the first variable",
       "var x g y z; monotone reg(x y);",
       0,
       {"The first analysis variable x is not imputed"}},
      {"the model uses the variable itself",
       "var x g y z; monotone reg(y = x y);",
       2,
       {"model of variable y cannot use the variable itself", "exit code 1008"}},
      {"a later variable in the model",
       "var x g y z; monotone reg(y = z);",
       2,
       {"Variable z cannot be used in the imputation model", "exit code 1008"}},
      {"LOGISTIC for a continuous variable",
       "var x g y z; monotone logistic(y);",
       2,
       {"need a CLASS variable; y is not one", "exit code 1008"}},
      {"REG for a CLASS variable",
       "var x y z g; monotone reg(g);",
       2,
       {"need a variable that is not a CLASS variable; g is one", "exit code 1008"}},
      {"DISCRIM effect with a CLASS variable",
       "var x g h y z; monotone discrim(h = g);",
       2,
       {"has a CLASS variable; give CLASSEFFECTS=INCLUDE", "exit code 3000"}},
      {"DISCRIM effect with two variables",
       "var x g h y z; monotone discrim(h = x*g / classeffects=include);",
       2,
       {"has more than one variable", "exit code 3000"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::string zClass =
        std::string(c.zStatements).find(" h") != std::string::npos ? "class g h; " : "class g; ";
    const ProgramRun run = run_program(
        kSpec, std::string("proc vu data=d nimpute=2 seed=3; ") + zClass + c.zStatements + " run;");
    EXPECT_EQ(run.outcome.status, c.status) << run.log;
    for (const std::string& z : c.aLog) EXPECT_TRUE(has(run.log, z)) << z << "\n" << run.log;
  }
}

// An option of another method is noted once per option and run, naming the method it belongs to
// (each model's options are listed on its row of the model table); the run goes on.
TEST(MethodSpecifications, MisplacedOptionsAreNotedOncePerOption) {
  const ProgramRun run =
      run_program(kSpec,
                  "proc vu data=d nimpute=2 seed=3; class g; var x g y z; "
                  "monotone reg(y / k=3 order=data ngroups=2 desc likelihood=augment) "
                  "reg(z / k=4 prior=equal pcov=fixed link=glogit classeffects=include); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  const char* kNotes[][2] = {
      {"K=", "REGPMM"},      {"NGROUPS=", "PROPENSITY"}, {"ORDER=", "LOGISTIC"},
      {"DESC", "LOGISTIC"},  {"LINK=", "LOGISTIC"},      {"LIKELIHOOD=", "LOGISTIC"},
      {"PRIOR=", "DISCRIM"}, {"PCOV=", "DISCRIM"},       {"CLASSEFFECT=", "DISCRIM"}};
  for (const auto& note : kNotes) {
    EXPECT_EQ(count_of(run.log, std::string("The ") + note[0] + " option applies only to the " +
                                    note[1] + " method of the MONOTONE statement"),
              1)
        << note[0] << "\n"
        << run.log;
  }
}

// A variable no specification names gets the default model of its kind, REG or DISCRIM, and
// DISCRIM the defaults of its options (PRIOR=JEFFREYS=0.5, PCOV=POSTERIOR): without any
// specification, and beside one that names another variable.
TEST(MethodSpecifications, UnnamedVariablesGetTheDefaultModelOfTheirKind) {
  const char* kData =
      "x,y,g\n0.5,2.1,a\n1.2,2.9,b\n-0.3,0.4,a\n2.0,4.8,b\n0.8,2.2,a\n-1.1,-0.9,b\n"
      "1.5,3.9,a\n0.1,1.0,b\n-0.6,-0.2,\n1.9,3.7,\n0.7,,\n";
  for (const char* zMethods : {"monotone;", "monotone reg(y);"}) {
    SCOPED_TRACE(zMethods);
    const ProgramRun run =
        run_program(kData, std::string("proc vu data=d nimpute=2 seed=3; class g; var x y g; ") +
                               zMethods + " run;");
    ASSERT_EQ(run.outcome.status, 0) << run.log;
    ASSERT_EQ(run.aGroup.size(), 1u);
    const Stored& y = run.aGroup[0].aStored.at(1);
    const Stored& g = run.aGroup[0].aStored.at(2);
    EXPECT_EQ(y.method, sequential::method_code(sequential::Method::kReg));
    EXPECT_EQ(g.method, sequential::method_code(sequential::Method::kDiscrim));
    EXPECT_EQ(g.priorCode, 13);
    EXPECT_EQ(g.priorValue, 0.5);
    EXPECT_EQ(g.pcovCode, 12);
  }
}

// Without a CLASS variable a list-less LOGISTIC warns; the variables get REG by default.
TEST(MethodSpecifications, ListLessClassMethodWithoutClassVariablesWarns) {
  const ProgramRun run =
      run_program(kSpec, "proc vu data=d nimpute=2 seed=3; var x y z; monotone logistic; run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  EXPECT_TRUE(has(run.log, "LOGISTIC or DISCRIM was given without variables")) << run.log;
  ASSERT_EQ(run.aGroup.size(), 1u);
  EXPECT_EQ(run.aGroup[0].aStored.at(1).method, sequential::method_code(sequential::Method::kReg));
  EXPECT_EQ(run.aGroup[0].aStored.at(2).method, sequential::method_code(sequential::Method::kReg));
}

// ---- Regression edge cases ------------------------------------------------------------------

// A design column equal to another (x2 = 2 x) is dropped: coefficient 0, one more degree of
// freedom, warning 661/399 once.
TEST(MonotoneReg, CollinearColumnIsDroppedWithOneWarning) {
  const char* kData =
      "x,x2,y\n1,2,1.5\n2,4,2.9\n3,6,3.1\n4,8,4.8\n5,10,5.2\n6,12,6.9\n7,14,\n8,16,\n";
  const ProgramRun run =
      run_program(kData, "proc vu data=d nimpute=2 seed=3; var x x2 y; monotone reg(y); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  EXPECT_EQ(count_of(run.log,
                     "Collinear design columns of the imputation model of variable y "
                     "were dropped"),
            1)
      << run.log;
  const Stored& s = run.aGroup.at(0).aStored.at(2);
  ASSERT_EQ(s.nColumn, 3);
  EXPECT_EQ(s.aDrop[0], 0);
  EXPECT_EQ(s.aDrop[1], 0);
  EXPECT_EQ(s.aDrop[2], 1);
  EXPECT_EQ(s.aVector[2], 0);             // the fit
  EXPECT_EQ(s.aVector[s.nParms + 2], 0);  // imputation 1's draw
  EXPECT_EQ(s.df, 6 - 3 + 1);
}

// A response exactly linear in x: residual variance 0, warning 661/397, every imputed value its
// prediction.
TEST(MonotoneReg, ZeroResidualVarianceImputesThePrediction) {
  const char* kData = "x,y\n1,3\n2,5\n3,7\n4,9\n5,11\n6,\n7,\n";
  const ProgramRun run = run_program(
      kData, "proc vu data=d nimpute=2 seed=3 out=outd; var x y; monotone reg(y); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  EXPECT_TRUE(has(run.log, "The residual variance of the regression model of variable y is 0"))
      << run.log;
  const auto aOut = csv_rows(run.out);
  ASSERT_EQ(aOut.size(), 15u);
  for (size_t i = 1; i < aOut.size(); ++i) {
    EXPECT_NEAR(std::stod(aOut[i][2]), 2 * std::stod(aOut[i][1]) + 1, 1e-9) << i;
  }
}

// Too few fit rows for a model abandon the group (return code 112). The message gives the
// observations, the parameters (or levels) and the rows needed, names "the data set" without BY
// variables, and the way out that fits where the fit failed. Before, it gave no number and always
// said "the BY group is not imputed".
TEST(SequentialFits, TooFewObservationsSayHowManyAndWhatToDo) {
  struct Case {
    const char* zName;
    const char* zData;
    const char* zProgram;
    std::vector<const char*> aWant;
  };
  const char* kTwoObserved = "x,y\n1,3\n2,5.5\n3,\n4,\n";
  // y observed in 3 rows: its filled-in model (the intercept alone, y being first) fits, but
  // the full model y = x1 x2 has 3 parameters.
  const char* kFullModel = "y,x1,x2\n1,1,2\n2,3,1\n3,2,5\n,4,3\n,5,\n,6,8\n,,7\n";
  // R's mice data set pattern2: C observed in 3 rows, after A and B in the VAR list.
  const char* kPattern2 =
      "A,B,C\n60,11,60\n91,85,100\n20,95,96\n95,37,NA\n1,26,NA\n61,26,NA\n18,NA,NA\n7,NA,NA\n";
  const Case kCases[] = {
      {"monotoneReg",
       kTwoObserved,
       "proc vu data=d nimpute=2 seed=3; var x y; monotone reg(y); run;",
       {"ERROR: Too few observations for the regression model of variable y in the MONOTONE "
        "method: 2 observations for 2 parameters, where at least 3 are needed",
        "; the data set is not imputed. Name fewer effects after ="}},
      {"monotoneRegBy",
       "g,x,y\n1,1,3\n1,2,5.5\n1,3,\n1,4,\n",
       "proc vu data=d nimpute=2 seed=3; by g; var x y; monotone reg(y); run;",
       {"2 observations for 2 parameters", "; the BY group is not imputed."}},
      {"fcsFullModel",
       kFullModel,
       "proc vu data=d nimpute=2 seed=3; var y x1 x2; fcs reg(y = x1 x2); run;",
       {"model of variable y in the FCS method: 3 observations for 3 parameters, where at least "
        "4 are needed",
        "the data set is not imputed. Name fewer effects after ="}},
      {"fcsFilledIn",
       kPattern2,
       "proc vu data=d nimpute=2 seed=3; var A B C; fcs regpmm(C = A); run;",
       {"model of variable C in the filled-in pass of the FCS method: 3 observations for 3 "
        "parameters, where at least 4 are needed",
        "list it earlier in the VAR statement"}},
      {"monotoneDiscrim",
       "x,c\n1,a\n2,b\n3,\n4,\n",
       "proc vu data=d nimpute=2 seed=3; class c; var x c; monotone discrim(c); run;",
       {"discriminant function model of variable c in the MONOTONE method: 2 observations for 2 "
        "levels, where more observations than levels are needed; the data set is not imputed."}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const ProgramRun run = run_program(c.zData, c.zProgram);
    EXPECT_EQ(run.outcome.status, 1) << run.log;
    for (const char* zWant : c.aWant) EXPECT_TRUE(has(run.log, zWant)) << zWant << "\n" << run.log;
  }
}

// Predictive mean matching: every imputed value is an observed one; K=1 takes the nearest donor;
// K above the donors with a finite distance is refused (661/400).
TEST(MonotoneRegPmm, DonorsAreObservedValuesAndKIsCheckedAgainstThem) {
  const char* kData = "x,y\n1,1.1\n2,1.9\n3,3.2\n4,3.9\n5,5.1\n6,6.2\n2.1,\n5.9,\n";
  const ProgramRun run = run_program(
      kData, "proc vu data=d nimpute=3 seed=3 out=outd; var x y; monotone regpmm(y / k=1); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  const auto aOut = csv_rows(run.out);
  ASSERT_EQ(aOut.size(), 25u);
  for (int m = 0; m < 3; ++m) {
    // Nearest in prediction: x = 2.1 takes the donor at x = 2, x = 5.9 the one at x = 6.
    EXPECT_NEAR(std::stod(aOut[1 + 8 * m + 6][2]), 1.9, 1e-12);
    EXPECT_NEAR(std::stod(aOut[1 + 8 * m + 7][2]), 6.2, 1e-12);
  }
  const ProgramRun tooMany = run_program(
      kData, "proc vu data=d nimpute=2 seed=3; var x y; monotone regpmm(y / k=7); run;");
  EXPECT_EQ(tooMany.outcome.status, 1) << tooMany.log;
  EXPECT_TRUE(has(tooMany.log,
                  "The K= value 7 of variable y is larger than the number of "
                  "observed donors"))
      << tooMany.log;
}

// Each recipient draws one of its K donors nearest in prediction, each with chance 1/K: with y
// rising in x, the K nearest to x = 2.1 are those at x = 2, 3, 1 (0.1, 0.9, 1.1 away), whatever
// slope is drawn. Over 20 recipients and 3 imputations every one of them is drawn (a donor left
// out would be missed with chance at most (2/3)^60) and no other.
TEST(MonotoneRegPmm, EachOfTheKNearestDonorsIsDrawn) {
  std::string data = "x,y\n1,1.1\n2,1.9\n3,3.2\n4,3.9\n5,5.1\n6,6.2\n";
  for (int i = 0; i < 20; ++i) data += "2.1,\n";
  struct Case {
    int k;
    std::set<double> want;
  };
  const Case kCases[] = {{1, {1.9}}, {2, {1.9, 3.2}}, {3, {1.1, 1.9, 3.2}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.k);
    const ProgramRun run = run_program(data,
                                       "proc vu data=d nimpute=3 seed=11 out=outd; var x y; "
                                       "monotone regpmm(y / k=" +
                                           std::to_string(c.k) + "); run;");
    ASSERT_EQ(run.outcome.status, 0) << run.log;
    const auto aOut = csv_rows(run.out);
    ASSERT_EQ(aOut.size(), 1u + 3 * 26);
    std::set<double> drawn;
    for (int m = 0; m < 3; ++m) {
      for (int i = 6; i < 26; ++i) drawn.insert(std::stod(aOut[1 + 26 * m + i][2]));
    }
    EXPECT_EQ(drawn, c.want);
  }
}

TEST(MonotoneReg, RoundingToAUnitTakesHalvesToTheEvenMultiple) {
  struct Case {
    double x, u, want;
  };
  const Case kCases[] = {{2.5, 1, 2},    {3.5, 1, 4},    {0.4, 1, 0}, {-2.5, 1, -2},
                         {2.6, 1, 3},    {-3.5, 1, -4},  {0.5, 1, 0}, {7.4, 0.5, 7.5},
                         {1.25, 0.5, 1}, {0.75, 0.5, 1}, {12, 5, 10}, {13, 5, 15}};
  for (const Case& c : kCases) {
    EXPECT_EQ(sequential::round_half_even_unit(c.x, c.u), c.want) << c.x << " by " << c.u;
  }
}

// MINIMUM=0 for a variable whose values lie far below 0: every draw is rejected and after
// MINMAXITER= draws the BY group is abandoned (661/382).
TEST(MonotoneReg, BoundsNeverMetEndTheGroupAfterMinmaxiter) {
  const char* kData = "x,y\n1,-101\n2,-99\n3,-102\n4,-98\n5,-100\n6,\n";
  const ProgramRun run = run_program(
      kData,
      "proc vu data=d nimpute=1 seed=3 minimum=. 0 minmaxiter=7; var x y; monotone reg(y); "
      "run;");
  EXPECT_EQ(run.outcome.status, 1) << run.log;
  EXPECT_TRUE(has(run.log, "was drawn in 7 attempts")) << run.log;
}

// Three imputed variables alternate VUPMON1, VUPMON2, VUPMON1; two end in VUPMON2.
TEST(MonotonePass, RotationOfTheUtilityFiles) {
  const char* kData =
      "a,b,c,d\n1,2,3,4\n2,3,5,4\n3,5,6,7\n4,4,8,9\n5,7,9,9\n6,6,,\n7,9,11,\n8,8,,\n"
      "2,4,5,6\n3,3,4,\n";
  const char* kThree =
      "a,b,c,d\n1,2,3,4\n2,3,5,4\n3,5,6,7\n4,4,8,9\n5,7,9,9\n6,6,,\n7,9,11,\n8,,,\n"
      "2,4,5,6\n3,3,4,\n";
  const ProgramRun three = run_program(
      kThree, "proc vu data=d nimpute=2 seed=3; var a b c d; monotone reg(b c d); run;");
  ASSERT_EQ(three.outcome.status, 0) << three.log;
  EXPECT_EQ(three.aGroup.at(0).aLastFile, (std::vector<uint64_t>{1, 1})) << three.log;
  const ProgramRun two =
      run_program(kData, "proc vu data=d nimpute=2 seed=3; var a b c d; monotone reg(c d); run;");
  ASSERT_EQ(two.outcome.status, 0) << two.log;
  // b has no missing value: only c and d are imputed.
  EXPECT_EQ(two.aGroup.at(0).aStored.count(1), 0u);
  EXPECT_EQ(two.aGroup.at(0).aLastFile, (std::vector<uint64_t>{2, 2})) << two.log;
}

// The completed-data means and variances of an imputation are those of the completed values
// (FREQ-weighted, divisor the sum of the weights minus 1), on the standardised scale.
TEST(MonotonePass, CompletedDataMeansAndVariances) {
  const ProgramRun run =
      run_program(kDraw,
                  "proc vu data=d nimpute=2 seed=17 out=outd; class g; freq f; var x g y z; "
                  "monotone reg(y z); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  const auto aIn = csv_rows(kDraw);
  const auto aOut = csv_rows(run.out);
  // Location and scale of y (continuous index 1) and z (2): mean and sd of the FREQ-expanded
  // observed values.
  auto location_scale = [&](size_t col) {
    double sw = 0, s = 0, ss = 0;
    for (size_t i = 1; i < aIn.size(); ++i) {
      if (aIn[i].size() <= col || aIn[i][col].empty()) continue;
      const double w = std::stod(aIn[i][2]), v = std::stod(aIn[i][col]);
      sw += w, s += w * v, ss += w * v * v;
    }
    const double mean = s / sw;
    return std::pair<double, double>(mean, std::sqrt((ss - s * mean) / (sw - 1)));
  };
  for (int m = 0; m < 2; ++m) {
    for (size_t col : {3u, 4u}) {
      const auto [l, scale] = location_scale(col);
      double sw = 0, s = 0, ss = 0;
      for (size_t i = 1; i < aIn.size(); ++i) {
        const double w = std::stod(aIn[i][2]);
        const double v = (std::stod(aOut[13 * static_cast<size_t>(m) + i][col + 1]) - l) / scale;
        sw += w, s += w * v, ss += w * v * v;
      }
      const double mean = s / sw;
      const size_t c = col - 2;  // x 0, y 1, z 2
      EXPECT_NEAR(run.aGroup[0].aMean[m][c], mean, 1e-12) << m << " " << col;
      EXPECT_NEAR(run.aGroup[0].aVariance[m][c], (ss - s * mean) / (sw - 1), 1e-12)
          << m << " " << col;
    }
  }
}

// ---- DETAILS tables -------------------------------------------------------------------------

// One row per design column: the effect, its CLASS level, the observed-data estimate (R's lm
// coefficients above) and each imputation's draw; a model without CLASS variables has no
// ClassVars column.
TEST(ModelTables, RegressionRowsPerDesignColumnWithTheirLevels) {
  const ProgramRun run = run_program(
      kFit,
      "proc vu data=d nimpute=2 seed=17; class g; freq f; var x g y; monotone reg(y / details); "
      "run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  for (const char* z : {"Regression Models for Monotone Method",
                        "ImpVar  Effect     g    Observed           1           2",
                        "y       Intercept      -0.057926  -0.0707431",
                        "y       x             0.87011759   0.8324071",
                        "y       g          a  0.22914874  0.31506736",
                        "y       g          b  -0.1059372  -0.0949588"}) {
    EXPECT_TRUE(has(run.listing, z)) << z << "\n" << run.listing;
  }
  const ProgramRun plain = run_program(
      kFit, "proc vu data=d nimpute=2 seed=17; var x y; monotone regpmm(y / details); run;");
  ASSERT_EQ(plain.outcome.status, 0) << plain.log;
  EXPECT_TRUE(has(plain.listing, "Regression Models for Monotone Predictive Mean Matching Method"))
      << plain.listing;
  // Its rows too: without CLASS or FREQ, R's lm(ys ~ xs) on the standardised values gives the
  // Observed column (-0.028496563170395194, 0.90694164355326512).
  for (const char* z : {"ImpVar  Effect       Observed           1           2",
                        "y       Intercept  -0.0284966  -0.0682525   -0.060217",
                        "y       x          0.90694164  0.84791502  0.89130514"}) {
    EXPECT_TRUE(has(plain.listing, z)) << z << "\n" << plain.listing;
  }
  // Without DETAILS no model table.
  const ProgramRun none =
      run_program(kFit, "proc vu data=d nimpute=2 seed=17; var x y; monotone reg(y); run;");
  EXPECT_FALSE(has(none.listing, "Regression Models")) << none.listing;
}

// DISCRIM: per group one row per covariate with the group's mean on the standardised scale
// (Observed) and each imputation's drawn means. The twelve rows with g known are the fixture of
// testdata/discrim_lda.R (MASS::lda group means a (1.75, 2), b (3.75, 4.25), c (5.75, 1.375));
// standardised with the mean and standard deviation of all 14 values of each covariate
// (numpy: x1 3.7857142857142856 and 1.706484079060778, x2 2.5357142857142856 and
// 1.365287877706013) they are the values below. With CLASSEFFECTS=INCLUDE a CLASS covariate k
// gets its column with its level, its rows the group means of the effect-coded column (k = p
// in 3 of group 1's 4 rows, 1 of group 2's, none of group 3's: 0.5, -0.5, -1), and a numeric
// response shows its values as groups.
TEST(ModelTables, DiscriminantGroupMeansPerGroupAndCovariate) {
  const char* kGroups =
      "x1,x2,k,g\n1.0,2.0,p,a\n2.0,1.0,p,a\n1.5,3.0,p,a\n3.0,4.0,p,b\n4.0,3.5,q,b\n3.5,5.0,q,b\n"
      "5.0,1.0,q,c\n6.5,2.5,q,c\n6.0,0.5,q,c\n2.5,2.0,q,a\n4.5,4.5,q,b\n5.5,1.5,q,c\n"
      "3.0,3.0,q,\n5.0,2.0,q,\n";
  const ProgramRun run = run_program(
      kGroups,
      "proc vu data=d nimpute=2 seed=5; class g; var x1 x2 g; monotone discrim(g / details); "
      "run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  for (const char* z :
       {"Group Means for Monotone Discriminant Method",
        "g  Variable    Observed           1           2", "a  x1         -1.192929",
        "a  x2        -0.3923819", "b  x1        -0.0209286", "b  x2        1.25562216",
        "c  x1        1.15107181", "c  x2        -0.8501608"}) {
    EXPECT_TRUE(has(run.listing, z)) << z << "\n" << run.listing;
  }
  // The drawn means are the stored slots 1 and 2: group a's x1 of imputation 1 is element 0 of
  // slot 1 (stride 3 groups x 2 covariates).
  ASSERT_EQ(run.aGroup.size(), 1u);
  const Stored& stored = run.aGroup[0].aStored.at(2);
  ASSERT_EQ(stored.aVector.size(), 18u);
  EXPECT_NEAR(stored.aVector[0], -1.1929289647019212, 1e-12);
  EXPECT_NEAR(stored.aVector[5], -0.8501608376282836, 1e-12);
  // The row of group c and x2 shows them: its numbers are the observed mean and the draws.
  std::istringstream lines(run.listing);
  std::string line;
  std::vector<double> aShown;
  while (std::getline(lines, line)) {
    if (line.rfind("c  x2", 0) != 0) continue;
    std::istringstream cells(line.substr(5));
    for (double v; cells >> v;) aShown.push_back(v);
  }
  ASSERT_EQ(aShown.size(), 3u) << run.listing;
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_NEAR(aShown[slot], stored.aVector[6 * slot + 5], 1e-7 * (1 + std::fabs(aShown[slot])));
  }

  std::string zNumeric = kGroups;
  for (const auto& [zFrom, zTo] : {std::pair{",a\n", ",1\n"}, {",b\n", ",2\n"}, {",c\n", ",3\n"}}) {
    for (size_t i = zNumeric.find(zFrom); i != std::string::npos; i = zNumeric.find(zFrom, i)) {
      zNumeric.replace(i, 3, zTo);
    }
  }
  const ProgramRun include =
      run_program(zNumeric,
                  "proc vu data=d nimpute=2 seed=5; class g k; var x1 k g; "
                  "monotone discrim(g = x1 k / classeffects=include details); run;");
  ASSERT_EQ(include.outcome.status, 0) << include.log;
  for (const char* z :
       {"g  Variable  k    Observed           1           2", "1  x1            -1.192929",
        "1  k         p         0.5", "2  k         p        -0.5", "3  x1           1.15107181",
        "3  k         p          -1"}) {
    EXPECT_TRUE(has(include.listing, z)) << z << "\n" << include.listing;
  }
}

// ---- EVENT= levels of an adjusted LOGISTIC variable ----------------------------------------

// The EVENT= text is compared with each level's formatted text, left-justified: g's values 1, 2
// and 3 shown with the format 5.1 are the levels "1.0", "2.0" and "3.0" (level order). A text
// that is no formatted level (the raw value "2", or "4.0") ends the run with 661/265.
TEST(MonotoneLogistic, EventLevelIsFoundByItsFormattedText) {
  const char* kData =
      "x,g\n0.5,1\n1.2,2\n-0.3,1\n2.0,3\n0.8,2\n-1.1,1\n1.5,3\n0.1,2\n-0.6,1\n1.9,3\n"
      "0.3,2\n1.4,3\n-0.9,1\n0.9,2\n0.7,\n-0.4,\n1.1,\n";
  const char* kMeta = R"({"variables": [{"name": "x"}, {"name": "g", "format": "5.1"}]})";
  struct Case {
    const char* zEvent;
    int status;
    int32_t level;
  };
  const Case kCases[] = {{"1.0", 0, 0}, {"3.0", 0, 2}, {"2", 2, -1}, {"4.0", 2, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zEvent);
    const ProgramRun run = run_program(
        kData,
        std::string("proc vu data=d nimpute=2 seed=9; class g; var x g; monotone logistic(g); "
                    "mnar adjust(g(event='") +
            c.zEvent + "') / shift=1); run;",
        kMeta);
    EXPECT_EQ(run.outcome.status, c.status) << run.log;
    if (c.status == 0) {
      ASSERT_EQ(run.aGroup.size(), 1u);
      EXPECT_EQ(run.aGroup[0].aEventLevel.at(1), std::vector<int32_t>{c.level});
    } else {
      EXPECT_TRUE(has(run.log, std::string("The EVENT= value '") + c.zEvent +
                                   "' is not a level of variable g."))
          << run.log;
      EXPECT_TRUE(has(run.log, "exit code 1008")) << run.log;
    }
  }
}

// A record whose CLASS covariate is missing (g, the first variable, has no method) is left out of
// the fits and left unimputed; the others are imputed.
TEST(MonotoneReg, RecordWithAMissingClassCovariateIsNotImputed) {
  const char* kData =
      "g,x,y\na,1,2\nb,2,3.5\na,3,4.1\nb,4,6.2\na,5,6.1\nb,6,8.3\na,2.5,\nb,3.5,\n,,\n";
  const ProgramRun run = run_program(
      kData,
      "proc vu data=d nimpute=2 seed=5 out=outd; class g; var g x y; monotone reg(x y); run;");
  ASSERT_EQ(run.outcome.status, 0) << run.log;
  const auto aOut = csv_rows(run.out);
  ASSERT_EQ(aOut.size(), 19u) << run.out;
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(aOut[1 + 9 * m + 6][3].empty());
    EXPECT_FALSE(aOut[1 + 9 * m + 7][3].empty());
    const auto& last = aOut[1 + 9 * m + 8];
    EXPECT_TRUE(last.size() < 3 || last[2].empty()) << run.out;
    EXPECT_TRUE(last.size() < 4 || last[3].empty()) << run.out;
  }
}

}  // namespace
