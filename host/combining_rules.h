#pragma once
// Rubin's rules for one estimand across imputations, with the small-sample degrees of freedom of
// Barnard and Rubin, and the t test of the pooled estimate: pure functions of their arguments.
// The procedure's combination (output/combine.h) and the pooling of parts and of users' own
// estimates (`vu pool`, runtime/pool/) both use them, so that a pooled table has the digits of a
// one-process run. In the small library `vu_stats` with the probability functions they use
// (host/probability.h), linked into both. Tests: `combine_test` (against R's mice and mitools and
// an exact rational computation) and tests/pool_cli_test.sh.

#include <cstdint>

namespace host {

// B is taken as 0 when it is below this fraction of W (a spread that is only rounding).
inline constexpr double kBetweenTolerance = 1.110223024625157e-12;
// A pooled mean within this fraction of its scale of 0 on the data scale is shown as 0.
inline constexpr double kZeroMeanTolerance = 1.110223024625157e-13;

// The combined inference for one estimand over m imputations. Missing values are the host's
// missing value (a NaN).
struct PooledScalar {
  double mean;      // Q-bar, the average of the estimates
  double within;    // W, the average within-imputation variance of the estimate
  double between;   // B, the between-imputation variance (0 below kBetweenTolerance x W)
  double total;     // T = W + (1 + 1/m) B
  double df;        // Barnard-Rubin degrees of freedom; missing when W <= 0, r <= 0 or the
                    // complete-data degrees of freedom are 0 or fewer (or missing)
  double riv;       // r, relative increase in variance; missing when W <= 0
  double fracMiss;  // lambda, fraction of missing information; missing when r is missing or <= 0
  double relEff;    // relative efficiency 1 / (1 + lambda / m); missing with lambda
  double min;       // smallest estimate (a missing estimate never replaces the value held)
  double max;       // largest estimate
};

// Pools estimate i = aEstimate[i * stride] and its within-imputation variance
// aVariance[i * stride] / varianceDivisor, i = 0 .. m - 1 (m >= 2; the arrays hold at least
// (m - 1) * stride + 1 values). completeDf is the complete-data degrees of freedom; +infinity
// gives the large-sample degrees of freedom (m - 1)(1 + 1/r)^2. No condition is an error: what
// cannot be computed is missing.
PooledScalar pool_scalar(const double* aEstimate, const double* aVariance, int64_t stride,
                         int32_t m, double varianceDivisor, double completeDf);

// The t test of a pooled mean against mu0 and its 100(1 - alpha)% confidence limits.
struct MeanTest {
  double stdErr;  // sqrt(T)
  double lower;   // Q-bar - t(1 - alpha/2, DF) SE; missing when the quantile fails
  double upper;
  double tValue;  // (Q-bar - mu0) / SE; missing when SE <= 0 or DF is missing
  double probT;   // two-sided P(|t_DF| >= |t|); missing when tValue or DF is missing, DF <= 0 or
                  // the probability cannot be evaluated
};

// The test of a pooled mean with total variance `total` and degrees of freedom `df`.
MeanTest test_pooled_mean(double mean, double total, double df, double mu0, double alpha);

}  // namespace host
