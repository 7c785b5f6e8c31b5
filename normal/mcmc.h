#pragma once
// The steps of the MCMC data augmentation for the multivariate normal model: the imputation step
// (conditional normal draws per pattern group, with rounding and bounds by redrawing), the
// posterior step (inverse Wishart covariance by the Bartlett decomposition and normal mean, or
// the sequential regressions of IMPUTE=MONOTONE) and the bootstrap chain start. The chain
// control of the driver calls them through normal/steps.h; tests and benchmarks call them here.
//
// mcmc.cpp: `vupdraw`, `round_to_unit`; `vupimpu` draws per pattern group, its deviates drawn ahead
// a block at a time where no bounds apply, in stream order; ROUND=, MINIMUM= and MAXIMUM= by
// redrawing; the completed-data mean and variances into `impEstMean` and `impEstVar`. `vuppost`:
// inverse Wishart by Bartlett rows and a normal mean; with IMPUTE=MONOTONE the sequential
// regressions of VUPSOUT turned into moments directly. bootstrap.cpp: `vupest0` (resample counts,
// diagonal start, posterior-mode steps).
//
// Stops of these steps: a posterior whose covariance degrees of freedom do not exceed the number of
// variables less one (no more observations than variables), and a monotone regression whose gamma
// shape is not positive, stop the BY group with 661/410 and return code 112 (the Bartlett rows
// would otherwise hold nothing defined); a bootstrap resample that leaves a variable without weight
// or divisor stops it with 661/411 and return code 112.

#include <cstdint>
#include <span>

#include "normal/em.h"
#include "normal/model.h"
#include "normal/pattern_data.h"
#include "numeric/random.h"

namespace normal {

// A completed value beyond this magnitude stops the imputation step (message 661/385).
inline constexpr double kLargestCompleted = 1.3407807929943e151;

// Draws y = m + L z for the packed lower-triangular factor L of order k, z_i = N(0, 1) / sqrt(w)
// drawn in order from the stream (k normals); z is work of k doubles.
void vupdraw(int32_t k, numeric::RandomStream* pStream, const double* aCentre, const double* aL,
             double* aZ, double* aY, double w);

// x rounded to a multiple of the unit r > 0, halves to the even multiple (with the fuzz of the
// imputing step); |x| / r at most 0.5 gives 0.
double round_to_unit(double x, double r);

// The imputation step (vupimpu). Draws the values to impute of every incomplete record from
// their conditional normal given the record's observed values under aMean/aCov, then (unless
// IMPUTE=MONOTONE) replaces aMean/aCov by the completed-data mean (divisor usedWeight) and
// covariance (divisor varDivisor), and fills aEstMean/aEstVar (nVar each, may be null) with that
// mean and the covariance's diagonal. With `bRound` the draws of a record are repeated until
// ROUND=, MINIMUM= and MAXIMUM= accept them on the data scale (message 661/382 after MINMAXITER
// attempts); with `bWrite` (forced by IMPUTE=MONOTONE) every completed record goes to the output.
// Returns 0, or 1 after message 661/382 or 661/385 (return code 112) or a failed read or write.
int vupimpu(const NormalModel& model, RecordStream& data, double* aMean, double* aCov, bool bRound,
            bool bWrite, double* aEstMean, double* aEstVar);

// The posterior step (vuppost). On entry aMean/aCov hold the completed-data mean and covariance
// (covariance divisor D = model.varDivisor); on return a draw from the posterior under the prior.
// With IMPUTE=MONOTONE the draw comes from the sequential regressions of the records in the
// imputation output. A covariance draw that is nearly singular sets *model.pStepSingular.
// Returns 0, or 1 after message 661/409 (too few records for a regression) or 661/410 (no more
// observations than variables: the posterior is improper), with return code 112.
int vuppost(const NormalModel& model, RecordStream& data, double* aMean, double* aCov);

// The bootstrap chain start (vupest0): resamples the records (count per record), builds a
// diagonal start from the resample and runs posterior-mode EM steps on it. On success
// `estimates.estimate` holds the resample's posterior mode. Returns 0 (note 661/393, or warning
// 661/390 with return code 4 when not converged), or 1 after message 661/394 (resample below 2
// records) or 661/411 (a variable without weight or divisor in the resample), return code 112.
struct BootstrapSettings {
  double fraction = 0.75;  // BOOTSTRAP=
  int32_t maxIter = 200;   // INITIAL=EM MAXITER=
  double converge = 1e-4;  // INITIAL=EM CONVERGE=
};
int vupest0(const NormalModel& model, RecordStream& data, int64_t keptCount,
            const BootstrapSettings& settings, EmEstimates& estimates);

}  // namespace normal
