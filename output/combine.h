#pragma once
// Combination of the per-imputation estimates of a mean across imputations: Rubin's rules with
// the small-sample degrees of freedom of Barnard and Rubin. `pool_scalar` and `test_pooled_mean`
// (host/combining_rules.h, shared with the pooling of `vu pool`) are pure functions of their
// arguments; `vupvarn` and `vupparm` (called by the driver after the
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

#include "host/combining_rules.h"

namespace record {
struct RunState;
}

namespace output {

using host::kBetweenTolerance;
using host::kZeroMeanTolerance;
using host::MeanTest;
using host::pool_scalar;
using host::PooledScalar;
using host::test_pooled_mean;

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
