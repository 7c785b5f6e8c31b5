// Tests of output/combine.h (Combination of the per-imputation estimates of a mean across
// imputations: Rubin's rules with the small-sample degrees of freedom of Barnard and Rubin):
// Combine.
#include "output/combine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace output {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative agreement to 1e-10 (absolute below 1).
void expect_close(double got, double want, const char* zWhat) {
  EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want))) << zWhat;
}

// Reference values. "mice" is R 4.2.2 with mice 3.15.0, pool.scalar(Q, U, n = dfcom + 1, k = 1)
// (Barnard-Rubin degrees of freedom); "mitools" is mitools 2.4 MIcombine (df.complete = Inf),
// whose missinfo is (r + 2 / (nu_m + 3)) / (r + 1) with the large-sample nu_m, the fraction of
// missing information as we define it; RelEff = 1 / (1 + FracMiss / m); the limits are
// Q-bar -+ qt(1 - alpha/2, DF) sqrt(T) and Probt = 2 * pt(-|t|, DF) (the one-sided p-value
// doubled). Every rational quantity (Q-bar, W, B, T, r, both degrees of freedom, FracMiss,
// RelEff) was also computed exactly with Python's fractions module and agrees to 1e-14.
struct Case {
  const char* zName;
  std::vector<double> aEstimate, aVariance;
  double completeDf, mu0, alpha;
  PooledScalar want;
  MeanTest wantTest;
};

const Case kCases[] = {
    // The worked example of mice's pool.scalar documentation (two imputations of lm(bmi ~ age)
    // on nhanes, n = 25, k = 2): m = 2, so nu_m = (1 + 1/r)^2.
    {"publishedTwoImputations",
     {-1.5457, -1.428},
     {0.9723 * 0.9723, 1.041 * 1.041},
     23,
     0,
     0.05,
     {-1.48685, 1.014524145, 0.006926645000000016, 1.0249141125000001, 20.9702548380792,
      0.010241222499440882, 0.010340790697524234, 0.99485620013015996, -1.5457, -1.428},
     {1.0123804188643715, -3.592392187663846, 0.61869218766384604, -1.4686672838534951,
      0.15676493145526632}},
    {"fiveImputationsInfiniteDf",
     {10.2, 11.1, 9.8, 10.6, 10.9},
     {0.50, 0.62, 0.55, 0.48, 0.58},
     kInf,
     10,
     0.05,
     {10.52, 0.54600000000000004, 0.2769999999999998, 0.87839999999999985, 27.933323775886592,
      0.60879120879120829, 0.41860397887645617, 0.92274689560109657, 9.8, 11.1},
     {0.93722996110879842, 8.5999649799280551, 12.440035020071944, 0.5548264797092155,
      0.58342920557160416}},
    {"fiveImputationsDf40",
     {10.2, 11.1, 9.8, 10.6, 10.9},
     {0.50, 0.62, 0.55, 0.48, 0.58},
     40,
     10,
     0.05,
     {10.52, 0.54600000000000004, 0.2769999999999998, 0.87839999999999985, 12.823594488060875,
      0.60879120879120829, 0.41860397887645617, 0.92274689560109657, 9.8, 11.1},
     {0.93722996110879842, 8.4924027497476722, 12.547597250252327, 0.5548264797092155,
      0.588560428113309}},
    // A large between-imputation spread: fewer than one degree of freedom, ALPHA=0.1.
    {"threeImputationsSmallDf",
     {1, 4, 9},
     {2, 3, 4},
     10,
     2,
     0.1,
     {4.666666666666667, 3, 16.333333333333332, 24.777777777777775, 0.73402696579959192,
      7.2592592592592586, 0.92225059116190955, 0.76486698905979233, 1, 9},
     {4.9777281743560255, -55.142212864351741, 64.475546197685077, 0.53571962414594021,
      0.71054882584981538}},
};

TEST(Combine, RubinRulesMatchTheReferences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const int32_t m = static_cast<int32_t>(c.aEstimate.size());
    const PooledScalar got =
        pool_scalar(c.aEstimate.data(), c.aVariance.data(), 1, m, 1.0, c.completeDf);
    expect_close(got.mean, c.want.mean, "mean");
    expect_close(got.within, c.want.within, "within");
    expect_close(got.between, c.want.between, "between");
    expect_close(got.total, c.want.total, "total");
    expect_close(got.df, c.want.df, "df");
    expect_close(got.riv, c.want.riv, "riv");
    expect_close(got.fracMiss, c.want.fracMiss, "fracMiss");
    expect_close(got.relEff, c.want.relEff, "relEff");
    EXPECT_EQ(got.min, c.want.min);
    EXPECT_EQ(got.max, c.want.max);

    const MeanTest test = test_pooled_mean(got.mean, got.total, got.df, c.mu0, c.alpha);
    expect_close(test.stdErr, c.wantTest.stdErr, "stdErr");
    expect_close(test.lower, c.wantTest.lower, "lower");
    expect_close(test.upper, c.wantTest.upper, "upper");
    expect_close(test.tValue, c.wantTest.tValue, "tValue");
    expect_close(test.probT, c.wantTest.probT, "probT");
  }
}

// The per-imputation blocks lie one after another (stride = the number of continuous variables)
// and the variances are of the data, divided by the group's weight total: the same numbers as
// the second reference case laid out for a group of 20 observations and three variables.
TEST(Combine, ReadsStridedBlocksAndDividesByTheWeight) {
  const Case& c = kCases[1];
  const int32_t m = 5;
  const int64_t stride = 3;
  std::vector<double> aMean(m * stride, 99), aVariance(m * stride, 99);
  for (int32_t i = 0; i < m; ++i) {
    aMean[i * stride + 1] = c.aEstimate[i];
    aVariance[i * stride + 1] = c.aVariance[i] * 20;
  }
  const PooledScalar got = pool_scalar(&aMean[1], &aVariance[1], stride, m, 20, kInf);
  expect_close(got.mean, c.want.mean, "mean");
  expect_close(got.within, c.want.within, "within");
  expect_close(got.df, c.want.df, "df");
}

// Equal estimates (or a spread below 1.11e-12 W): B = 0, r = 0, and FracMiss, RelEff, DF and the
// test are missing; T = W and the standard error is sqrt(W).
TEST(Combine, NoSpreadGivesZeroBetweenAndMissingDf) {
  const struct {
    const char* zName;
    std::vector<double> aEstimate;
  } kSpreads[] = {{"equal", {5, 5, 5}}, {"belowTolerance", {5, 5 + 1e-13, 5}}};
  const std::vector<double> aVariance{0.4, 0.5, 0.6};
  for (const auto& s : kSpreads) {
    SCOPED_TRACE(s.zName);
    const PooledScalar got = pool_scalar(s.aEstimate.data(), aVariance.data(), 1, 3, 1, 30);
    EXPECT_EQ(got.between, 0.0);
    EXPECT_EQ(got.riv, 0.0);
    EXPECT_DOUBLE_EQ(got.total, got.within);
    EXPECT_TRUE(std::isnan(got.fracMiss));
    EXPECT_TRUE(std::isnan(got.relEff));
    EXPECT_TRUE(std::isnan(got.df));
    const MeanTest test = test_pooled_mean(got.mean, got.total, got.df, 0, 0.05);
    EXPECT_DOUBLE_EQ(test.stdErr, std::sqrt(0.5));
    EXPECT_TRUE(std::isnan(test.tValue));
    EXPECT_TRUE(std::isnan(test.lower));
    EXPECT_TRUE(std::isnan(test.upper));
    EXPECT_TRUE(std::isnan(test.probT));
  }
}

// A group of one used observation has 0 complete-data degrees of freedom; the observed-data
// term would divide by zero. DF and Probt are missing, the rest as usual.
TEST(Combine, ZeroOrNegativeCompleteDfGivesMissingDf) {
  const Case& c = kCases[2];
  for (double completeDf : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(completeDf);
    const PooledScalar got =
        pool_scalar(c.aEstimate.data(), c.aVariance.data(), 1, 5, 1.0, completeDf);
    EXPECT_TRUE(std::isnan(got.df));
    expect_close(got.fracMiss, c.want.fracMiss, "fracMiss");
    const MeanTest test = test_pooled_mean(got.mean, got.total, got.df, c.mu0, c.alpha);
    EXPECT_TRUE(std::isnan(test.probT));
    EXPECT_TRUE(std::isnan(test.lower));
  }
  // Degrees of freedom of 0 or fewer reaching the test leave the t value but no probability.
  const MeanTest test = test_pooled_mean(1, 4, 0, 0, 0.05);
  EXPECT_DOUBLE_EQ(test.tValue, 0.5);
  EXPECT_TRUE(std::isnan(test.probT));
  EXPECT_TRUE(std::isnan(test.lower));
}

// W = 0 (every completed data set constant) or missing: r, FracMiss, DF and RelEff missing.
TEST(Combine, ZeroOrMissingWithinGivesMissingMeasures) {
  const std::vector<double> aEstimate{1, 2, 3};
  for (double u : {0.0, std::nan("")}) {
    SCOPED_TRACE(u);
    const std::vector<double> aVariance(3, u);
    const PooledScalar got = pool_scalar(aEstimate.data(), aVariance.data(), 1, 3, 1, 10);
    EXPECT_TRUE(std::isnan(got.riv));
    EXPECT_TRUE(std::isnan(got.fracMiss));
    EXPECT_TRUE(std::isnan(got.df));
    EXPECT_TRUE(std::isnan(got.relEff));
  }
}

// The extremes start at the first estimate; a missing estimate never replaces the value held.
TEST(Combine, ExtremesSkipMissingEstimates) {
  const double kNan = std::nan("");
  const std::vector<double> aVariance(4, 1);
  const std::vector<double> aLaterMissing{3, kNan, 1, 7};
  PooledScalar got = pool_scalar(aLaterMissing.data(), aVariance.data(), 1, 4, 1, 10);
  EXPECT_EQ(got.min, 1);
  EXPECT_EQ(got.max, 7);
  EXPECT_TRUE(std::isnan(got.mean));
  const std::vector<double> aFirstMissing{kNan, 2, 1};
  got = pool_scalar(aFirstMissing.data(), aVariance.data(), 1, 3, 1, 10);
  EXPECT_TRUE(std::isnan(got.min));
  EXPECT_TRUE(std::isnan(got.max));
}

}  // namespace
}  // namespace output
