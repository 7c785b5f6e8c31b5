#pragma once
// Combination of the per-imputation estimates of a mean across imputations: Rubin's rules with
// the small-sample degrees of freedom of Barnard and Rubin. `pool_scalar` and `test_pooled_mean`
// are pure functions of their arguments; `vupvarn` and `vupparm` (called by the driver after the
// last imputation of a BY group) apply them to every taking-part variable of the run state and
// write the VarianceInfo and ParameterEstimates tables.
//
// `pool_scalar` gives Q-bar, W, B, T, r, lambda, the relative efficiency and the Barnard-Rubin
// degrees of freedom; complete-data degrees of freedom of 0 or fewer give a missing DF.
// `test_pooled_mean` gives the standard error, confidence limits, t against MU0= and its two-sided
// probability. `vupvarn` and `vupparm` take every continuous variable imputed in the group (under
// MCMC every analysed one, a fully observed one showing B = 0); they read `impMeans`,
// `impVariances`, `usedWeight`, `varDivisor` (MONOTONE: `varDivisorPerVar`), `stdLocation`,
// `stdScale`, `mu0Work`, `alpha` and write the `pooled*` arrays. Tests: `combine_test` (against R's
// mice and mitools and an exact rational computation).

#include <cstdint>

namespace record {
struct RunState;
}

namespace output {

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

// Computes the PooledEstimates of every taking-part variable of the BY group (analysis position
// v with varStatus > 0, methodInEffect != 0 and a continuous position k): reads impMeans,
// impVariances, nImpute, usedWeight, varDivisor (varDivisorPerVar[k] with the MONOTONE
// statement), stdLocation and stdScale; writes pooledMean, pooledWithin, pooledBetween,
// pooledTotal, pooledDf, pooledRiv, pooledFracMiss, pooledMin and pooledMax at k on the data
// scale, then shows the VarianceInfo table (none when no variable takes part, as when only CLASS
// variables are imputed). Under MCMC every analysed variable takes part, a
// fully observed one included (its B is 0); under FCS and MONOTONE varStatus > 0 is needed.
void vupvarn(record::RunState& rs);

// After vupvarn for the same BY group: replaces pooledTotal[k] by the standard error and shows
// the ParameterEstimates table (mean, standard error, confidence limits, DF, min, max, MU0= and
// the t test); no table when no variable takes part.
void vupparm(record::RunState& rs);

}  // namespace output
