#pragma once
// The EM and MCMC steps as the procedure driver and the MCMC chain control call them: each takes
// the run state, reads the BY group's pattern groups and the sorted records of VUPSORT, and
// writes the completed records of an imputation to VUPSOUT. Mean vectors and packed covariances
// are standardised and indexed by kept variable. Every step returns 0 to go on, or 1 after its
// message with the return code raised (the driver abandons the BY group).

#include "record/run_state.h"

namespace normal {

// The EM step of a BY group: start values (INITIAL=CC or INITIAL=AC), the maximum-likelihood run
// and its -2 log L (`emLogL`), then, for MCMC without INEST= and with imputations to make, the
// posterior-mode run and its -2 log posterior (`emLogPost`) with the worst-linear-function
// weights. Leaves the estimate in emModeMean/emModeCov and chainStartMean/chainStartCov.
int vupemem(frame::RunState& rs);

// -2 log L (`*pLogL`) and, with bPosterior, -2 log posterior (`*pLogPost`, else 0) of the
// observed data of the BY group under the standardised estimate (aMean, aCov), over VUPSORT.
void vuplglk(frame::RunState& rs, const double* aMean, const double* aCov, bool bPosterior,
             double* pLogL, double* pLogPost);

// The bootstrap chain start (INITIAL=EM(BOOTSTRAP=)): the resample's posterior mode into
// emModeMean/emModeCov and chainStartMean/chainStartCov.
int vupest0(frame::RunState& rs);

// The imputation step from (aMean, aCov); the completed-data mean and covariance replace them
// (unchanged under IMPUTE=MONOTONE) and go to impEstMean and impEstVar. `boundsOn` applies
// ROUND=, MINIMUM= and MAXIMUM=; `outWanted` writes the completed records to VUPSOUT. The mask
// and transform switches are accepted and not read.
int vupimpu(frame::RunState& rs, double* aMean, double* aCov, int maskSwitch, int boundsOn,
            int transformOn, int outWanted);

// The posterior step: a draw of (aMean, aCov) from the posterior given the completed-data
// statistics they hold, with the variance divisor `divisor`.
int vuppost(frame::RunState& rs, double* aMean, double* aCov, double divisor);

// The worst-linear-function value of (aMean, aCov) against the EM posterior mode into *pValue:
// the WLF weights of the run statistics applied to the differences from emModeMean and
// emModeCov, on the data scale (stdScale). Reads only the run statistics; returns 0.
int vupwlf(frame::RunState& rs, const double* aMean, const double* aCov, double* pValue);

}  // namespace normal
