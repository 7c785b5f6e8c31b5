// Rubin's rules for one estimand and the t test of the pooled estimate. Defines what
// host/combining_rules.h declares.
#include "host/combining_rules.h"

#include <cmath>

#include "host/probability.h"
#include "host/values.h"

namespace host {

// Two passes over the m estimates: the first sums estimates and scaled variances, the second sums
// squared deviations from the mean for B. The stride lets estimates sit in columns of a wider
// table.
PooledScalar pool_scalar(const double* aEstimate, const double* aVariance, int64_t stride,
                         int32_t m, double varianceDivisor, double completeDf) {
  PooledScalar pooled{};
  const double dm = m;
  double sumEstimate = 0;
  double sumWithin = 0;
  // Seeded from the first estimate; a NaN compares false, so it never replaces the value held.
  pooled.min = pooled.max = aEstimate[0];
  for (int32_t i = 0; i < m; ++i) {
    const double q = aEstimate[i * stride];
    sumEstimate += q;
    sumWithin += aVariance[i * stride] / varianceDivisor;
    if (q < pooled.min) pooled.min = q;
    if (q > pooled.max) pooled.max = q;
  }
  pooled.mean = sumEstimate / dm;
  pooled.within = sumWithin / dm;

  double sumSquares = 0;
  for (int32_t i = 0; i < m; ++i) {
    const double d = aEstimate[i * stride] - pooled.mean;
    sumSquares += d * d;
  }
  pooled.between = sumSquares / (dm - 1);
  // A B zeroed here makes r 0, so the return below leaves lambda, relative efficiency and DF
  // missing.
  if (pooled.between < kBetweenTolerance * pooled.within) pooled.between = 0;
  const double inflated = (1 + 1 / dm) * pooled.between;
  pooled.total = pooled.within + inflated;

  pooled.riv = pooled.fracMiss = pooled.df = pooled.relEff = kMissing;
  if (!(pooled.within > 0)) return pooled;
  pooled.riv = inflated / pooled.within;
  if (!(pooled.riv > 0)) return pooled;

  const double r = pooled.riv;
  // For m = 5 and r = 1: 4 x 2 x 2 = 16, and then lambda = (1 + 2/19) / 2, about 0.55.
  const double dfLarge = (dm - 1) * (1 + 1 / r) * (1 + 1 / r);
  pooled.fracMiss = (r + 2 / (dfLarge + 3)) / (r + 1);
  pooled.relEff = 1 / (1 + pooled.fracMiss / dm);
  // Complete-data degrees of freedom of 0 or fewer (a group of one used observation) leave no
  // observed-data term to divide by: the degrees of freedom are missing.
  if (!(completeDf > 0)) return pooled;
  if (std::isinf(completeDf)) {
    pooled.df = dfLarge;
    return pooled;
  }
  const double dfObserved =
      (1 - inflated / pooled.total) * (completeDf + 1) * completeDf / (completeDf + 3);
  // Harmonic combination: both terms are positive here, so DF stays below each of dfLarge and
  // dfObserved.
  pooled.df = 1 / (1 / dfLarge + 1 / dfObserved);
  return pooled;
}

MeanTest test_pooled_mean(double mean, double total, double df, double mu0, double alpha) {
  MeanTest test{};
  test.stdErr = std::sqrt(total);
  test.lower = test.upper = test.tValue = test.probT = kMissing;
  if (!(test.stdErr > 0) || std::isnan(df)) return test;
  test.tValue = (mean - mu0) / test.stdErr;
  if (!(df > 0)) return test;
  double quantile = 0;
  // The limits are set only when zqt returns 0; otherwise they stay missing.
  if (zqt(&quantile, 1 - alpha / 2, df) == 0) {
    test.lower = mean - quantile * test.stdErr;
    test.upper = mean + quantile * test.stdErr;
  }
  // Testing t squared against F with 1 and df degrees of freedom gives the two-sided probability;
  // a negative result leaves probT missing.
  const double probability = zprbf(test.tValue * test.tValue, 1, df);
  if (probability >= 0) test.probT = probability;
  return test;
}

}  // namespace host
