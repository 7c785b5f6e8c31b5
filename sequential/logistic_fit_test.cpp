// The logistic fitter against independent fits of the same data: R 4's stats::glm (binomial),
// MASS::polr and nnet::multinom, run once by sequential/testdata/logistic_reference.R over the
// fixtures sequential/testdata/logistic_{binary,ordinal,glogit}.csv; the values below are that
// script's output. Augmentation is checked by fitting the explicitly augmented data there.

#include "sequential/logistic_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/large_blocks.h"
#include "host/services.h"
#include "numeric/block_team.h"
#include "numeric/block_team_step.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "runtime/base/memory_limit.h"
#include "runtime/utility/test_support_open_request.h"
#include "sequential/test_support.h"
#include "tests/support/host_fixture.h"

namespace {

// Uniform numbers on [0, 1) from a fixed seed: a 64-bit linear congruential step, its top 53 bits.
class Uniform {
 public:
  explicit Uniform(uint64_t seed) : state_(seed) {}
  double operator()() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }

 private:
  uint64_t state_;
};

using seqtest::FitHarness;

struct Fixture {
  std::vector<std::vector<double>> aX;  // design rows: 1, x1, x2
  std::vector<double> aY;
  std::vector<double> aW;
};

Fixture read_fixture(const std::string& zFile) {
  std::ifstream in(vutest::source_dir() + "/sequential/testdata/" + zFile);
  std::string line;
  std::getline(in, line);
  Fixture f;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::vector<double> a;
    while (std::getline(ss, cell, ',')) a.push_back(std::stod(cell));
    f.aX.push_back({1.0, a[0], a[1]});
    f.aY.push_back(a[2]);
    f.aW.push_back(a[3]);
  }
  return f;
}

// Fits `f` (design columns chosen by aColumn of 1, x1, x2, and optional extra columns made by
// `extra`) in a host step and returns the harness for its outputs.
struct FitCase {
  const char* zName;
  const char* zFile;
  int32_t k;
  bool bGlogit;
  int32_t augmentCode;
  double augmentMult;
  double augmentWeight;
  std::vector<double> want;     // estimates (first P)
  std::vector<double> wantCov;  // packed covariance (first P(P + 1)/2), empty: not checked
  double covTolerance;
  double tolerance = 1e-6;  // of the estimates
};

// Tolerances: the references converge to about 1e-9 (glm epsilon 1e-14, polr and multinom
// reltol 1e-15). The fitter stops when a Newton step changes no parameter by more than 1e-6
// relative, or when the minimiser refuses a step whose predicted decrease is below about
// 2.2e-12 |f| (its step-search threshold 1.11e-13 |f| against 0.05 g'H^-1 g): the estimates are
// then within sqrt(2.2e-12 |f| / lambda_min(H)) of the optimum, 1e-6 for most fixtures and a few
// 1e-6 when |f| is larger (the augmented generalized logit: |f| = 58, error 4.5e-6).
// polr's covariance comes from a finite-difference Hessian (optim), good to about 1e-6.
const FitCase kCases[] = {
    {"binary",
     "logistic_binary.csv",
     2,
     false,
     0,
     1,
     0,
     {0.311722989673, 0.473404552956, -0.358205556798},
     {0.166150335952, 0.0659650657272, 0.495357421354, -0.0956005174382, -0.0852108711523,
      0.492254159785},
     1e-6},
    {"binaryAugmented",
     "logistic_binary.csv",
     2,
     false,
     13,
     1,
     0,
     {0.284102404942, 0.443340387553, -0.33365321077},
     {},
     0},
    {"ordinal",
     "logistic_ordinal.csv",
     3,
     false,
     0,
     1,
     0,
     {-0.0829459726924, 1.38615362121, 0.682200332696, 0.614809341479},
     {0.117859549486, 0.0712962302341, 0.171272023554, 0.0372491862255, 0.0653289359884,
      0.225484725587, -0.0110991532197, 0.0150499690492, -3.89543726973e-05, 0.269534221179},
     2e-6},
    {"ordinalAugmentedWeight",
     "logistic_ordinal.csv",
     3,
     false,
     14,
     1,
     6,
     {-0.159533410344, 1.2786944451, 0.623524324653, 0.555638088213},
     {},
     0},
    {"glogit",
     "logistic_glogit.csv",
     3,
     true,
     0,
     1,
     0,
     {0.668792714551, 0.0916395153639, 1.2197401606, 1.80656869311, -1.10528187505, 0.110000408591},
     {0.169328839088,   0.115999787461,   0.219083343839,   0.0952688948706,  0.105106408669,
      0.575708147136,   0.106198925061,   0.0336213024198,  0.416499144009,   0.745097379816,
      -0.0275616002629, -0.0599117449185, -0.074156516619,  -0.0472876696054, 0.524745305442,
      -0.0591016708412, -0.116895538729,  -0.0922486272895, -0.0545557266143, 0.344978804881,
      0.636289147501},
     1e-6},
    {"glogitAugmentedMult",
     "logistic_glogit.csv",
     3,
     true,
     13,
     2,
     0,
     {0.49289888967, 0.0492425804444, 0.975780451545, 1.4478378708, -0.945865964908,
      0.126399109323},
     {},
     0,
     1e-5},
};

TEST(LogisticFit, MatchesReferenceFits) {
  for (const FitCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    const Fixture f = read_fixture(c.zFile);
    vutest::HostFixture host;
    std::vector<double> aEstimate, aCov;
    int result = -1;
    int32_t returnCode = -1;
    const auto exitCode = host.in_step([&] {
      FitHarness h(3, c.k, c.bGlogit, /*bLogistic=*/true);
      h.rs().methods.augmentCode[0] = c.augmentCode;
      h.rs().methods.augmentMult[0] = c.augmentMult;
      h.rs().methods.augmentWeight[0] = c.augmentWeight;
      for (size_t i = 0; i < f.aX.size(); ++i) h.write(f.aX[i], f.aY[i], f.aW[i]);
      result = h.fit();
      aEstimate = h.estimates();
      aCov = h.covariance();
      returnCode = h.rs().returnCode;
      // The same rows handed over in memory fit exactly alike, pseudo-rows included.
      EXPECT_EQ(h.fit_in_memory(), 0);
      EXPECT_EQ(h.estimates(), aEstimate);
      EXPECT_EQ(h.covariance(), aCov);
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(returnCode, 0) << host.log();
    ASSERT_EQ(aEstimate.size(), c.want.size() + 1);
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_NEAR(aEstimate[i], c.want[i], c.tolerance) << i;
    EXPECT_EQ(aEstimate.back(), 0.0);
    for (size_t i = 0; i < c.wantCov.size(); ++i) {
      EXPECT_NEAR(aCov[i], c.wantCov[i], c.covTolerance) << i;
    }
  }
}

// "AUGMENT" with K = 3, k = 2 and multiplier 1: 8 pseudo-rows of weight 0.375 after the rows,
// level totals each 1.5 higher; the pseudo-rows are at the column means -/+ one standard
// deviation (weighted, divisor weight sum - 1), here of a fixture small enough to check by hand.
TEST(LogisticFit, AugmentationAppendsPseudoRows) {
  vutest::HostFixture host;
  std::vector<std::vector<double>> aRow;
  const auto exitCode = host.in_step([&] {
    FitHarness h(3, 2, false, true);
    h.rs().methods.augmentCode[0] = 13;
    h.rs().methods.augmentMult[0] = 1.0;
    // x1: 0, 2, 4 (weights 1, 1, 2): mean 2.5, variance (1*0 + 4 + 2*16 - 4*6.25) / 3 = 11/3.
    h.write({1, 0, 1}, 0, 1);
    h.write({1, 2, 0}, 1, 1);
    h.write({1, 4, 1}, 0, 2);
    EXPECT_EQ(h.fit(), 0);
    aRow = h.read_all();
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  ASSERT_EQ(aRow.size(), 3u + 8u);
  const double sd1 = std::sqrt(11.0 / 3.0);
  // x2: 1, 0, 1 (weights 1, 1, 2): mean 0.75, variance (3 - 4 * 0.5625) / 3 = 0.25.
  const double sd2 = 0.5;
  const double aWant[8][4] = {{2.5 - sd1, 0.75, 0, 0.375}, {2.5 + sd1, 0.75, 0, 0.375},
                              {2.5, 0.75 - sd2, 0, 0.375}, {2.5, 0.75 + sd2, 0, 0.375},
                              {2.5 - sd1, 0.75, 1, 0.375}, {2.5 + sd1, 0.75, 1, 0.375},
                              {2.5, 0.75 - sd2, 1, 0.375}, {2.5, 0.75 + sd2, 1, 0.375}};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const std::vector<double>& r = aRow[3 + i];
    EXPECT_EQ(r[0], 1.0);
    EXPECT_NEAR(r[1], aWant[i][0], 1e-14);
    EXPECT_NEAR(r[2], aWant[i][1], 1e-14);
    EXPECT_EQ(r[3], aWant[i][2]);
    EXPECT_EQ(r[4], aWant[i][3]);
  }
}

// A weight sum of 1 or less leaves the augmentation's standard deviation without a divisor
// (sum of weights - 1 <= 0): no pseudo-row is written and the fit goes on without them.
TEST(LogisticFit, AugmentationSkippedForTinyData) {
  vutest::HostFixture host;
  size_t nRow = 0;
  std::vector<double> aEstimate;
  const auto exitCode = host.in_step([&] {
    FitHarness h(2, 2, false, true);
    h.rs().methods.augmentCode[0] = 13;
    h.rs().methods.augmentMult[0] = 1.0;
    h.write({1, 0.5}, 0, 0.5);
    h.write({1, -0.5}, 1, 0.5);
    EXPECT_EQ(h.fit(), 0);
    nRow = h.read_all().size();
    aEstimate = h.estimates();
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_EQ(nRow, 2u);
  for (double v : aEstimate) EXPECT_TRUE(std::isfinite(v));
}

// A design column equal to twice an earlier one is dropped: estimate and covariance rows 0, flag
// 1, the other estimates those of the model without it (glm(y ~ x1), same script), warning
// 661/399 once for the variable however often the fit drops it.
TEST(LogisticFit, CollinearColumnIsDropped) {
  const Fixture f = read_fixture("logistic_binary.csv");
  vutest::HostFixture host;
  std::vector<double> aEstimate, aCov;
  std::vector<int32_t> aStoreFlags;
  int32_t nDropped = -1, nFree = -1, returnCode = 0;
  const auto exitCode = host.in_step([&] {
    FitHarness h(3, 2, false, true);
    for (int iFit = 0; iFit < 2; ++iFit) {
      h.truncate();
      for (size_t i = 0; i < f.aX.size(); ++i) {
        h.write({1.0, f.aX[i][1], 2.0 * f.aX[i][1]}, f.aY[i], f.aW[i]);
      }
      EXPECT_EQ(h.fit(), 0);
    }
    aEstimate = h.estimates();
    aCov = h.covariance();
    aStoreFlags = h.store_flags();
    nDropped = h.rs().fit.nDropped;
    nFree = h.rs().fit.nFree;
    returnCode = h.rs().returnCode;
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_EQ(nDropped, 1);
  EXPECT_EQ(nFree, 2);
  EXPECT_EQ(returnCode, 4);
  // The minimiser's step threshold leaves 3.5e-6 here (see the tolerances above).
  EXPECT_NEAR(aEstimate[0], 0.245538038367, 1e-5);
  EXPECT_NEAR(aEstimate[1], 0.417220454749, 1e-5);
  EXPECT_EQ(aEstimate[2], 0.0);
  EXPECT_EQ(aStoreFlags[0], 0);
  EXPECT_EQ(aStoreFlags[1], 1);
  for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(aCov[numeric::zisub(2, j)], 0.0) << j;
  EXPECT_GT(aCov[numeric::zisub(1, 1)], 0.0);
  const std::string zLog = host.log();
  EXPECT_EQ(seqtest::count_of(zLog, "dropped"), 1) << zLog;
}

// K = 1: the intercepts are the logits of the cumulative shares (closed form: the maximum
// likelihood of an intercept-only model); nothing is dropped or augmented.
TEST(LogisticFit, InterceptOnlyGivesLogitsOfCumulativeShares) {
  vutest::HostFixture host;
  std::vector<double> aEstimate;
  const auto exitCode = host.in_step([&] {
    FitHarness h(1, 3, false, true);
    h.rs().methods.augmentCode[0] = 13;
    h.rs().methods.augmentMult[0] = 1.0;
    h.write({1}, 0, 2);
    h.write({1}, 1, 3);
    h.write({1}, 2, 5);
    EXPECT_EQ(h.fit(), 0);
    aEstimate = h.estimates();
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_NEAR(aEstimate[0], std::log(0.2 / 0.8), 1e-9);
  EXPECT_NEAR(aEstimate[1], std::log(0.5 / 0.5), 1e-9);
}

// A middle level with no fit row starts two intercepts at the same value, and the line search of
// the cumulative logit meets crossed intercepts: the objective is infinite there, the search
// backs off, and the fit ends with a warning, not with the end of the run. The same for a
// first level of share 0 (its start intercept would be the log of 0).
TEST(LogisticFit, EmptyLevelsDoNotEndTheRun) {
  struct Case {
    const char* zName;
    std::vector<double> aY;
  };
  const Case kEmpty[] = {{"middle", {0, 2, 0, 2, 3, 0, 2, 3, 3, 0}},
                         {"first", {1, 2, 1, 2, 3, 1, 2, 3, 3, 1}}};
  for (const Case& c : kEmpty) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    std::vector<double> aEstimate;
    const auto exitCode = host.in_step([&] {
      FitHarness h(2, 4, false, true);
      for (size_t i = 0; i < c.aY.size(); ++i) {
        h.write({1, static_cast<double>(i) / 5.0 - 1.0}, c.aY[i], 1);
      }
      EXPECT_EQ(h.fit(), 0);
      aEstimate = h.estimates();
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    for (double v : aEstimate) EXPECT_TRUE(std::isfinite(v));
    EXPECT_LE(aEstimate[0], aEstimate[1]);
    EXPECT_LE(aEstimate[1], aEstimate[2]);
  }
}

namespace {

// The objective at aParm of a cumulative logit of K design columns (none dropped) and km1 + 1
// levels over the nRow rows written to h's file, from the objective routine outside a fit (its
// own workspace); *pUnusable receives the problem's flag.
double objective_outside_a_fit(FitHarness& h, int32_t K, int32_t km1, int64_t nRow, double* aParm,
                               int32_t* pUnusable) {
  sequential::LogisticFitProblem pr{};
  std::vector<int32_t> aDrop(static_cast<size_t>(std::max(K - 1, 1)), 0);
  std::vector<double> aWork(static_cast<size_t>(K) + 2, 0.0);
  h.rs().fit.aDropFlags = aDrop.data();
  h.rs().fit.aWork = aWork.data();
  pr.aParm = aParm;
  pr.nColumn = K;
  pr.nLevelM1 = km1;
  pr.nFree = K - 1 + km1;
  pr.nRow = nRow;
  pr.pRun = &h.rs();
  pr.hFile = h.file();
  const double objective = sequential::fentry(&pr);
  *pUnusable = pr.bUnusable;
  h.rs().fit.aDropFlags = nullptr;
  h.rs().fit.aWork = nullptr;
  return objective;
}

}  // namespace

// Crossed intercepts make no probability: the objective routine reports an infinite objective
// (so the minimiser's line search rejects the point) instead of ending the run.
TEST(LogisticFit, CrossedInterceptsGiveAnInfiniteObjective) {
  vutest::HostFixture host;
  double objective = 0;
  int32_t bUnusable = 0;
  const auto exitCode = host.in_step([&] {
    FitHarness h(1, 3, false, true);
    h.write({1}, 1, 1);
    double aParm[9] = {1.0, 0.5};  // alpha_0 > alpha_1
    objective = objective_outside_a_fit(h, 1, 2, 1, aParm, &bUnusable);
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_TRUE(std::isinf(objective) && objective > 0);
  EXPECT_EQ(bUnusable, 1);
}

// At zero slopes (a fit's start values) the objective is each row's term in row order, every
// term that of the row's level alone: the same bits as the terms formed row by row (the
// probability routine's own values), also where a row's sum of slope terms is -0 (a negative
// value times 0) against an intercept of -0, and NaN for a row with an infinite value. Slopes
// that are not zero take the rows one by one.
TEST(LogisticFit, ObjectiveAtZeroSlopesIsTheSumOfEachRowsTerm) {
  struct Row {
    double x, w;
    int32_t y;
  };
  struct Case {
    const char* zName;
    std::vector<Row> aRow;
    double slope;
  };
  const std::vector<Row> kRows = {{0.5, 1.0, 0},  {-2.0, 0.25, 1}, {3.0, 2.0, 2}, {-1.0, 1.5, 0},
                                  {0.0, 0.75, 1}, {-4.0, 1.0, 2},  {2.5, 0.5, 1}};
  std::vector<Row> aInfinite = kRows;
  aInfinite[2].x = std::numeric_limits<double>::infinity();
  const Case kSlopeCases[] = {{"zeroSlope", kRows, 0.0},
                              {"negativeZeroSlope", kRows, -0.0},
                              {"infiniteValue", aInfinite, 0.0},
                              {"slope", kRows, 0.375}};
  const double aAlpha[2] = {-0.0, 1.25};
  for (const Case& c : kSlopeCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    double objective = 0;
    const auto exitCode = host.in_step([&] {
      FitHarness h(2, 3, false, true);
      for (const Row& r : c.aRow) h.write({1.0, r.x}, r.y, r.w);
      double aParm[9] = {aAlpha[0], aAlpha[1], c.slope};
      int32_t bUnusable = 0;
      objective =
          objective_outside_a_fit(h, 2, 2, static_cast<int64_t>(c.aRow.size()), aParm, &bUnusable);
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    double want = 0.0;
    for (const Row& r : c.aRow) {
      const double s = r.x * c.slope;
      double term = 0.0;
      if (r.y == 1) {
        const double aArg[2] = {s + 0.5 * (aAlpha[1] + aAlpha[0]), 0.5 * (aAlpha[1] - aAlpha[0])};
        numeric::zprbllg(numeric::kLogisticInterval, aArg, nullptr, &term);
      } else {
        const double arg = aAlpha[r.y == 0 ? 0 : 1] + s;
        numeric::zprbllg(r.y == 0 ? numeric::kLogisticLower : numeric::kLogisticUpper, &arg,
                         nullptr, &term);
      }
      want += r.w * term;
    }
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(objective)) << objective;
    } else {
      EXPECT_EQ(objective, want);
    }
  }
}

// A generalized-logit fit whose last level has share 0 starts from all-zero parameters and
// still ends with finite estimates.
TEST(LogisticFit, GlogitWithEmptyLastLevel) {
  vutest::HostFixture host;
  std::vector<double> aEstimate;
  const auto exitCode = host.in_step([&] {
    FitHarness h(2, 3, true, true);
    const double aY[] = {0, 1, 0, 1, 1, 0, 1, 0};
    for (int i = 0; i < 8; ++i) h.write({1, i / 4.0 - 1.0}, aY[i], 1);
    EXPECT_EQ(h.fit(), 0);
    aEstimate = h.estimates();
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  for (double v : aEstimate) EXPECT_TRUE(std::isfinite(v));
}

// The generalized logit's gradient and Hessian are those of the update row by row (block (c, c2)
// of the Hessian gains w z_c z_c2 (diag(pi) - pi pi'), each entry rounded as written and added in
// row order), bit for bit: with few levels the pass adds the rows a block at a time as the level
// pairs' weighted crossproducts, with many levels row by row, and both give these bits. Cases
// cross the blocks' edges (one row, a block and a row), the tiles of level pairs (one pair, ten,
// fifteen, the last level count that takes the blocks and the first that does not), the tiles of
// columns (23 columns of three levels: six tiles of four, the last padded, over three vectors;
// ten of five levels: tiles of two), a design whose columns fill no whole vector, and the rows
// read from the file with a column dropped (where rows without a positive weight or with a
// missing value stay out).
TEST(LogisticFit, GlogitDerivativesAreThoseOfTheRowByRowUpdate) {
  struct Case {
    const char* zName;
    int32_t K;  // design columns
    int32_t k;  // levels
    int64_t nRow;
    bool bFile;  // rows from the file, the last column dropped
  };
  const Case kDerivativeCases[] = {{"binary", 3, 2, 40, false},
                                   {"oneRow", 4, 3, 1, false},
                                   {"interceptOnly", 1, 4, 30, false},
                                   {"growthDataShape", 16, 5, 700, false},
                                   {"sixLevelsOddColumns", 7, 6, 257, false},
                                   {"threeLevelsColumnTiles", 23, 3, 300, false},
                                   {"fiveLevelsColumnPairs", 10, 5, 60, false},
                                   {"lastLevelsInBlocks", 2, 25, 50, false},
                                   {"firstLevelsRowByRow", 2, 26, 50, false},
                                   {"fileWithDroppedColumn", 6, 4, 300, true}};
  for (const Case& c : kDerivativeCases) {
    SCOPED_TRACE(c.zName);
    const int32_t km1 = c.k - 1;
    const int32_t nKept = c.bFile ? c.K - 1 : c.K;
    const int32_t M = nKept * km1;
    Uniform uniform(20261216);
    // The usable rows: weight, level and the design as the pass sees it (compressed).
    std::vector<std::vector<double>> aUsable;
    std::vector<double> aParm(3 * (static_cast<size_t>(M) + 1), 0.0);
    for (int32_t i = 0; i < M; ++i) aParm[static_cast<size_t>(i)] = 2 * uniform() - 1;
    vutest::HostFixture host;
    std::vector<double> aGradient, aHessian;
    double objective = 0;
    const auto exitCode = host.in_step([&] {
      FitHarness h(c.K, c.k, true, true);
      int64_t nWritten = 0;
      for (int64_t i = 0; i < c.nRow; ++i) {
        std::vector<double> x(static_cast<size_t>(c.K), 1.0);
        for (int32_t j = 1; j < c.K; ++j) {
          x[static_cast<size_t>(j)] = uniform() < 0.2 ? 0.0 : 4 * uniform() - 2;
        }
        const double y = std::floor(uniform() * c.k);
        const double w = 0.25 + uniform();
        h.write(x, y, w);
        ++nWritten;
        std::vector<double> row = {w, y};
        row.insert(row.end(), x.begin(), x.begin() + nKept);
        row.resize(static_cast<size_t>(c.K) + 2, 0.0);
        aUsable.push_back(row);
        if (c.bFile && i % 7 == 3) {
          h.write(x, y, 0.0);
          x[1] = seqtest::kNa;
          h.write(x, y, w);
          nWritten += 2;
        }
      }
      std::vector<double> aFlat;
      for (const std::vector<double>& row : aUsable)
        aFlat.insert(aFlat.end(), row.begin(), row.end());
      std::vector<int32_t> aDrop(static_cast<size_t>(std::max(c.K - 1, 1)), 0);
      if (c.bFile) aDrop[static_cast<size_t>(c.K) - 2] = 1;
      std::vector<double> aWork(static_cast<size_t>(c.K) + 2, 0.0);
      std::vector<double> aLevelWork(2 * static_cast<size_t>(c.k), 0.0);
      aGradient.assign(static_cast<size_t>(M) + 1, 0.0);
      aHessian.assign(numeric::zisub(M + 1, 0), 0.0);
      h.rs().fit.aDropFlags = aDrop.data();
      h.rs().fit.aWork = aWork.data();
      sequential::LogisticFitProblem pr{};
      pr.aParm = aParm.data();
      pr.aGradient = aGradient.data();
      pr.aHessian = aHessian.data();
      pr.aLevelWork = aLevelWork.data();
      pr.nColumn = c.K;
      pr.nLevelM1 = km1;
      pr.glogit = 1;
      pr.nFree = M;
      pr.nRow = nWritten;
      pr.pRun = &h.rs();
      pr.hFile = h.file();
      if (!c.bFile) {
        pr.aUsable = aFlat.data();
        pr.nUsable = static_cast<int64_t>(aUsable.size());
      }
      sequential::gentry(&pr);
      objective = pr.objective;
      h.rs().fit.aDropFlags = nullptr;
      h.rs().fit.aWork = nullptr;
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
    // The update row by row.
    std::vector<double> g(static_cast<size_t>(M) + 1, 0.0), H(numeric::zisub(M + 1, 0), 0.0);
    std::vector<double> aPi(static_cast<size_t>(c.k));
    double f = 0.0;
    for (const std::vector<double>& row : aUsable) {
      const double w = row[0];
      const auto y = static_cast<int32_t>(row[1]);
      const double* z = row.data() + 2;
      double top = 0.0;
      for (int32_t j = 0; j < km1; ++j) {
        double eta = 0.0;
        for (int32_t i = 0; i < nKept; ++i)
          eta += aParm[static_cast<size_t>(j) + static_cast<size_t>(km1) * static_cast<size_t>(i)] *
                 z[i];
        aPi[static_cast<size_t>(j)] = eta;
        top = std::max(top, eta);
      }
      double sum = std::exp(-top);
      aPi[static_cast<size_t>(km1)] = sum;
      for (int32_t j = 0; j < km1; ++j) {
        aPi[static_cast<size_t>(j)] = std::exp(aPi[static_cast<size_t>(j)] - top);
        sum += aPi[static_cast<size_t>(j)];
      }
      for (double& p : aPi) p /= sum;
      f -= w * std::log(aPi[static_cast<size_t>(y)]);
      for (int32_t i = 0; i < nKept; ++i) {
        for (int32_t j = 0; j < km1; ++j) {
          const int32_t a = j + km1 * i;
          const double pj = aPi[static_cast<size_t>(j)];
          g[static_cast<size_t>(a)] -= w * z[i] * ((y == j ? 1.0 : 0.0) - pj);
          for (int32_t i2 = 0; i2 <= i; ++i2) {
            const double xx = w * z[i] * z[i2];
            for (int32_t j2 = 0; j2 < (i2 < i ? km1 : j + 1); ++j2) {
              double& entry = H[numeric::zisub(a, j2 + km1 * i2)];
              if (j2 == j) {
                entry += xx * (pj - pj * pj);
              } else {
                entry -= xx * (pj * aPi[static_cast<size_t>(j2)]);
              }
            }
          }
        }
      }
    }
    EXPECT_EQ(objective, f);
    EXPECT_EQ(std::vector<double>(aGradient.begin(), aGradient.begin() + M),
              std::vector<double>(g.begin(), g.begin() + M));
    const auto nPacked = static_cast<ptrdiff_t>(numeric::zisub(M, 0));
    EXPECT_EQ(std::vector<double>(aHessian.begin(), aHessian.begin() + nPacked),
              std::vector<double>(H.begin(), H.begin() + nPacked));
  }
}

// Rows with a missing design value take part neither in the level totals nor in the
// likelihood: adding such rows leaves the estimates exactly as they were.
TEST(LogisticFit, RowsWithMissingDesignAreLeftOut) {
  const Fixture f = read_fixture("logistic_binary.csv");
  std::vector<double> aPlain, aWithMissing;
  for (int iRun = 0; iRun < 2; ++iRun) {
    vutest::HostFixture host;
    const auto exitCode = host.in_step([&] {
      FitHarness h(3, 2, false, true);
      for (size_t i = 0; i < f.aX.size(); ++i) {
        h.write(f.aX[i], f.aY[i], f.aW[i]);
        if (iRun == 1 && i % 5 == 0) h.write({1.0, seqtest::kNa, 0.3}, 0, 4);
      }
      EXPECT_EQ(h.fit(), 0);
      (iRun == 0 ? aPlain : aWithMissing) = h.estimates();
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
  }
  EXPECT_EQ(aPlain, aWithMissing);
}

// The cumulative logit's passes over rows in memory go in parts of 1,024 rows (more when that
// would make more than 64 parts), each summed apart and the parts added in their order; rows read
// from the file (a memory budget too small to hold them) go in one part in row order. Up to one
// part's rows the two give the same bits; above it the order of the sums differs and the estimates
// and covariance agree to rounding. A part that lost, repeated or misplaced rows would move them
// far more.
TEST(LogisticFit, PassesInPartsAgreeWithOnePass) {
  struct Case {
    const char* zName;
    int64_t nRow;
    int32_t k;
  };
  const Case kPartCases[] = {{"onePartBinary", 700, 2},
                             {"fullPart", 1024, 4},
                             {"partAndOneRow", 1025, 4},
                             {"threeParts", 2600, 4},
                             {"threePartsBinary", 2600, 2},
                             // Parts of more than 1,024 rows: at most 64 of them.
                             {"manyParts", 70000, 3}};
  for (const Case& c : kPartCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> aEstimate[2], aCov[2];
    for (int iBudget = 0; iBudget < 2; ++iBudget) {
      vutest::HostFixture host;
      if (iBudget == 1) host.session().set_option("SORTSIZE", "1K");
      const auto exitCode = host.in_step([&] {
        FitHarness h(4, c.k, false, true);
        // Three covariates and a level from a latent logistic variable, from a fixed generator.
        Uniform uniform(20261214);
        for (int64_t i = 0; i < c.nRow; ++i) {
          const double x1 = uniform() * 4 - 2, x2 = uniform(), x3 = uniform() < 0.3 ? 1 : 0;
          const double u = uniform();
          const double latent = 0.8 * x1 - 1.2 * x2 + 0.5 * x3 + std::log(u / (1 - u));
          const double y = std::min<double>(c.k - 1, std::floor(std::max(latent + 2.0, 0.0)));
          h.write({1.0, x1, x2, x3}, y, 0.5 + uniform());
        }
        EXPECT_EQ(h.fit(), 0);
        aEstimate[iBudget] = h.estimates();
        aCov[iBudget] = h.covariance();
      });
      ASSERT_FALSE(exitCode.has_value()) << host.log();
    }
    ASSERT_EQ(aEstimate[0].size(), aEstimate[1].size());
    if (c.nRow <= 1024) {
      EXPECT_EQ(aEstimate[0], aEstimate[1]);
      EXPECT_EQ(aCov[0], aCov[1]);
      continue;
    }
    for (size_t i = 0; i < aEstimate[0].size(); ++i) {
      EXPECT_NEAR(aEstimate[0][i], aEstimate[1][i], 1e-9 * (1 + std::fabs(aEstimate[1][i]))) << i;
    }
    ASSERT_EQ(aCov[0].size(), aCov[1].size());
    for (size_t i = 0; i < aCov[0].size(); ++i) {
      EXPECT_NEAR(aCov[0][i], aCov[1][i], 1e-9 * (1 + std::fabs(aCov[1][i]))) << i;
    }
  }
}

// A cumulative-logit pass goes to the worker team only when it is large (rows times padded
// slopes): the passes of a few thousand rows, which lost processor time to the hand-overs for no
// gain, stay on the calling thread (no team is made), and a large fit gives the same bits on
// the team as with THREADS=0.
TEST(LogisticFit, OnlyLargePassesGoToTheWorkerTeam) {
  struct Case {
    const char* zName;
    int64_t nRow;
    bool bTeam;  // the passes handed to workers
  };
  const Case kTeamCases[] = {{"threeParts", 2600, false},
                             {"manyPartsFewCells", 70000, false},
                             {"aboveTheCells", 270000, true}};
  for (const Case& c : kTeamCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> aEstimate[2];
    for (const int threads : {1, 0}) {
      vutest::HostFixture host;
      host.session().set_option("THREADS", std::to_string(threads));
      host.session().set_option("CPUCOUNT", "4");
      int nWorker = -1;
      const auto exitCode = host.in_step([&] {
        numeric::end_block_team();
        FitHarness h(4, 3, false, true);
        Uniform uniform(20261215);
        for (int64_t i = 0; i < c.nRow; ++i) {
          const double x1 = uniform() * 4 - 2, x2 = uniform(), x3 = uniform() < 0.3 ? 1 : 0;
          const double u = uniform();
          const double latent = 0.8 * x1 - 1.2 * x2 + 0.5 * x3 + std::log(u / (1 - u));
          h.write({1.0, x1, x2, x3}, std::min(2.0, std::floor(std::max(latent + 2.0, 0.0))),
                  0.5 + uniform());
        }
        EXPECT_EQ(h.fit(), 0);
        nWorker = numeric::block_team_workers();
        numeric::end_block_team();
        aEstimate[threads] = h.estimates();
      });
      ASSERT_FALSE(exitCode.has_value()) << host.log();
      EXPECT_EQ(nWorker, threads == 1 && c.bTeam ? 3 : 0);
    }
    EXPECT_EQ(aEstimate[1], aEstimate[0]) << "the same bits on the team and without threads";
  }
}

// With the rows in memory the first pass keeps the usable rows in the thread's workspace of the
// passes; they stand only when no column is dropped, and the augmentation's pseudo-rows follow
// them. Each fit here comes right after a wider fit on the same thread (whose rows are left in
// the workspace) and must give the bits of the same rows read from the file at every pass (a
// memory budget too small to hold them: one part in row order, which up to 1,024 rows is the
// order of the passes in memory). Rows of an earlier fit taken as this fit's, design columns not
// compressed after a drop (of a column before the last, so that the later slopes move), or
// pseudo-rows left out would move the estimates far more.
TEST(LogisticFit, RowsKeptByTheFirstPassFitAsRowsReadAgain) {
  struct Case {
    const char* zName;
    bool bCollinear;  // x2 = 2 x1: the fit drops x2 (unless the pseudo-rows part them)
    bool bAugment;
    bool bLeftOut;  // rows without x2 or with weight 0 among the others
    int32_t nWantDropped;
  };
  const Case kKeptCases[] = {
      {"plain", false, false, false, 0},      {"collinear", true, false, false, 1},
      {"augmented", false, true, false, 0},   {"collinearAugmented", true, true, false, 0},
      {"rowsLeftOut", false, false, true, 0}, {"collinearRowsLeftOut", true, false, true, 1}};
  for (const Case& c : kKeptCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> aEstimate[2], aCov[2];
    int32_t nDropped[2] = {-1, -1};
    for (int iBudget = 0; iBudget < 2; ++iBudget) {
      vutest::HostFixture host;
      if (iBudget == 1) host.session().set_option("SORTSIZE", "1K");
      const auto exitCode = host.in_step([&] {
        Uniform uniform(20261215);
        {
          // The wider fit first: its rows stay in the workspace.
          FitHarness wide(6, 3, false, true);
          for (int64_t i = 0; i < 900; ++i) {
            wide.write({1.0, uniform(), uniform(), uniform(), uniform(), uniform()},
                       uniform() < 0.4   ? 0
                       : uniform() < 0.5 ? 1
                                         : 2,
                       1.0);
          }
          EXPECT_EQ(wide.fit(), 0);
        }
        FitHarness h(4, 3, false, true);
        if (c.bAugment) {
          h.rs().methods.augmentCode[0] = 13;
          h.rs().methods.augmentMult[0] = 1.0;
        }
        for (int64_t i = 0; i < 600; ++i) {
          const double x1 = uniform() * 4 - 2, x3 = uniform();
          const double x2 = c.bCollinear ? 2 * x1 : uniform();
          const double u = uniform();
          const double latent = 0.8 * x1 - 1.2 * x2 + 0.5 * x3 + std::log(u / (1 - u));
          const double y = std::min(2.0, std::floor(std::max(latent + 1.5, 0.0)));
          const bool bMissing = c.bLeftOut && i % 7 == 3, bNoWeight = c.bLeftOut && i % 11 == 5;
          h.write({1.0, x1, bMissing ? seqtest::kNa : x2, x3}, y,
                  bNoWeight ? 0.0 : 0.5 + uniform());
        }
        EXPECT_EQ(h.fit(), 0);
        aEstimate[iBudget] = h.estimates();
        aCov[iBudget] = h.covariance();
        nDropped[iBudget] = h.rs().fit.nDropped;
      });
      ASSERT_FALSE(exitCode.has_value()) << host.log();
    }
    EXPECT_EQ(nDropped[0], c.nWantDropped);
    EXPECT_EQ(nDropped[1], nDropped[0]);
    EXPECT_EQ(aEstimate[0], aEstimate[1]);
    EXPECT_EQ(aCov[0], aCov[1]);
  }
}

// The minimiser's scratch of M free parameters, 8 M (M + 5) + 4 M bytes: 2,205,210,400 for
// 16,600 parameters, past the 32-bit integers in which it was once formed.
TEST(LogisticFit, TheMinimisersScratchIsSizedInSixtyFourBits) {
  EXPECT_EQ(sequential::newton_work_bytes(3), 8 * 3 * 8 + 12);
  EXPECT_EQ(sequential::newton_work_bytes(16600), int64_t{2205210400});
}

// Regression: a generalized logit of 16,600 free parameters (100 design columns, 167 levels)
// sized the minimiser's scratch in int (undefined behaviour, caught by UBSan). Its work areas are
// now sized in 64 bits, and one that the system cannot give (here a ceiling of 64 MB; the packed
// Hessian of order 16,601 takes 1,102,439,208 bytes) ends the run with exit code 1016 and a
// message naming the fit and the bytes.
TEST(LogisticFit, WorkAreasTheSystemCannotGiveEndTheRun) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([&] {
    FitHarness h(100, 167, true, false, false);
    Uniform uniform(12345);
    for (int i = 0; i < 400; ++i) {
      std::vector<double> aX(100, 1.0);
      for (int c = 1; c < 100; ++c) aX[static_cast<size_t>(c)] = uniform() - 0.5;
      h.write(aX, i % 167, 1.0);
    }
    rt::set_memory_ceiling(int64_t{64} << 20);
    h.fit();
  });
  rt::set_memory_ceiling(0);
  EXPECT_EQ(exitCode, 1016);
  EXPECT_NE(host.log().find("ERROR: Out of memory for the logistic fit of Y: the system cannot "
                            "give 1,102,439,208 bytes"),
            std::string::npos)
      << host.log();
}

// Rows past the budget are read from the file at every pass, and the fit keeps no list of them
// either: the list of usable rows once grew with the rows (8 bytes each, 0.8 MB here, kept by the
// thread after the fit), past the budget that had sent the rows to the file.
TEST(LogisticFit, RowsOnTheFileTakeNoMemoryOfTheirOwn) {
  for (const bool bGlogit : {false, true}) {
    SCOPED_TRACE(bGlogit ? "glogit" : "cumulative");
    vutest::HostFixture host;
    host.session().set_option("SORTSIZE", "64K");
    const auto exitCode = host.in_step([&] {
      FitHarness h(3, 3, bGlogit, true);
      Uniform uniform(20261215);
      for (int64_t i = 0; i < 100000; ++i) {
        const double x1 = uniform(), x2 = uniform();
        h.write({1.0, x1, x2}, x1 + x2 + uniform() < 1.2 ? 0 : x1 < 0.5 ? 1 : 2, 1.0);
      }
      const size_t nBefore = host::large_block_counts().nInUse;
      EXPECT_EQ(h.fit(), 0);
      EXPECT_LT(host::large_block_counts().nInUse, nBefore + (size_t{256} << 10));
    });
    ASSERT_FALSE(exitCode.has_value()) << host.log();
  }
}

// When the first allocation of the fitter fails it says so and raises the return code to 112,
// so the run cannot end with 0.
TEST(LogisticFit, FailedAllocationIsReported) {
  vutest::HostFixture host;
  int result = 0;
  int32_t returnCode = 0;
  const auto exitCode = host.in_step([&] {
    FitHarness h(3, 2, false, true);
    h.write({1, 0, 0}, 0, 1);
    h.refuse_allocations_after(0);
    result = h.fit();
    returnCode = h.rs().returnCode;
  });
  ASSERT_FALSE(exitCode.has_value()) << host.log();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(returnCode, 112);
  EXPECT_NE(host.log().find("Out of memory"), std::string::npos) << host.log();
}

}  // namespace
