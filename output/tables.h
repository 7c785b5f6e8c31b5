#pragma once
// The displayed tables of the imputation procedure: the declarations of their data objects
// (run-long and per BY group), the fixed tables that describe the run and the data of a BY group,
// and the EM and MCMC estimate tables. Each routine takes the run state, reads what its table
// shows from it, and writes through the output-delivery protocol (output/rpx.h); a failing call
// ends the run with exit code 120 (`zrpxexit`). None returns a value.

#include "frame/run_state.h"

namespace output {

using frame::HostObject;
using frame::RunState;

// ---- Declarations ----

// Run-long objects, before the first BY group: ModelInfo, FcsModel or MonoModel, Transform,
// Univariate, VarianceInfo, then ParameterEstimates (VupParm). Sets `effectWidth` to
// `nameWidth` first.
void vupxrpx(RunState& rs);
// ParameterEstimates with its "SpanInterval" dynamic, (1 - ALPHA) x 100 per cent.
void VupParm(RunState& rs);
// Per BY group (each releases the object it re-declares): MissPattern; the EM iteration
// histories (flag 0 EMIterHistory, 1 EMPostIterHistory); EMInitEstimates; EMEstimates (flag 0)
// or EMPostEstimates (flag 1); EMWlf; MCMCInitEstimates.
void vupxptn(RunState& rs);
void vupemit(RunState& rs, int flag);
void vupxem0(RunState& rs);
void vupxeme(RunState& rs, int flag);
void vupxemw(RunState& rs);
void vupxpe0(RunState& rs);

// ---- Fixed tables (unless NOPRINT, after the pattern sort and before EM) ----

void vupmod(RunState& rs);   // ModelInfo
void vupmmod(RunState& rs);  // FcsModel or MonoModel, with FCS or MONOTONE
void vuppatn(RunState& rs);  // MissPattern, unless DISPLAYPATTERN=NONE
void vupvtrn(RunState& rs);  // Transform, with TRANSFORM
void vupunia(RunState& rs);  // Univariate, with SIMPLE
void vupcora(RunState& rs);  // the correlation matrix "Corr", with SIMPLE

// ---- EM and MCMC estimate tables: a mean row and one covariance row per kept variable ----

// EMInitEstimates of `emModeMean` and `emModeCov` (standardised), on the data scale.
void vupemp0(RunState& rs);
// EMEstimates (flag 0) or EMPostEstimates (flag 1) of `emModeMean` and `emModeCov`.
void vupempe(RunState& rs, int flag);
// EMWlf: `wlfMeanWeights` and `wlfCovWeights` as EM left them (data scale); nothing with NOPRINT.
void vupemwf(RunState& rs);
// MCMCInitEstimates of a chain's start (standardised mean and packed covariance of the kept
// variables), with the chain's imputation number `impNumber` when that column exists.
void vuppar0(RunState& rs, const double* aMean, const double* aCov);

}  // namespace output
