#pragma once
// The displayed tables of the imputation procedure: the declarations of their data objects
// (run-long and per BY group), the fixed tables that describe the run and the data of a BY group,
// and the EM and MCMC estimate tables. Each routine takes the run state, reads what its table
// shows from it, and writes through the output-delivery protocol (output/rpx.h); a failing call
// ends the run with exit code 120 (`zrpxexit`). None returns a value.

#include <cstdint>

#include "normal/steps.h"
#include "record/run_state.h"

namespace output {

using record::HostObject;
using record::RunState;

// ---- Declarations ----

// Run-long objects, before the first BY group: ModelInfo, FcsModel or MonoModel, Transform,
// Univariate, VarianceInfo, then ParameterEstimates (VupParm). Sets `effectWidth` to
// `nameWidth` first.
void vupxrpx(RunState& rs);
// ParameterEstimates with its "SpanInterval" dynamic, (1 - ALPHA) x 100 per cent.
void VupParm(RunState& rs);
// Per BY group, before the reading pass: each releases the object it re-declares, declares it
// under its name and label and leaves it in the run state's object slot. Output-delivery failures
// end the run (exit code 120).
// MissPattern, with the group's pattern columns (rpxPattern).
void vupxptn(RunState& rs);
// The EM iteration history: flag 0 EMIterHistory (maximum likelihood), 1 EMPostIterHistory
// (posterior mode).
void vupemit(RunState& rs, int flag);
// EMInitEstimates, the starting estimates of EM.
void vupxem0(RunState& rs);
// The EM estimates: flag 0 EMEstimates, 1 EMPostEstimates.
void vupxeme(RunState& rs, int flag);
// EMWlf, the worst-linear-function weights.
void vupxemw(RunState& rs);
// MCMCInitEstimates, the start of a chain.
void vupxpe0(RunState& rs);

// ---- Fixed tables (unless NOPRINT, after the pattern sort and before EM) ----
// Each reads the group's variables, methods and statistics from the run state and writes its
// table through the declared object; output-delivery failures end the run (exit code 120).

// ModelInfo: the data set, FREQ variable and method and, under MCMC, the INEST= data set, chain,
// initial estimates, start and prior.
void vupmod(RunState& rs);
// FcsModel or MonoModel: each imputed variable and its method (with FCS or MONOTONE).
void vupmmod(RunState& rs);
// MissPattern: one row per missing-data pattern with its frequency and (unless
// DISPLAYPATTERN=NOMEANS) the group means; nothing with DISPLAYPATTERN=NONE.
void vuppatn(RunState& rs);
// Transform: each transformed variable and its transformation (with TRANSFORM).
void vupvtrn(RunState& rs);
// Univariate: the observed statistics of each analysis variable (with SIMPLE).
void vupunia(RunState& rs);
// The correlation matrix "Corr" of the observed pairs (with SIMPLE).
void vupcora(RunState& rs);

// ---- EM and MCMC estimate tables: a mean row and one covariance row per kept variable ----

// EMInitEstimates of `emModeMean` and `emModeCov` (standardised), on the data scale.
void vupemp0(RunState& rs);
// EMEstimates (flag 0) or EMPostEstimates (flag 1) of `emModeMean` and `emModeCov`.
void vupempe(RunState& rs, int flag);
// EMWlf: `wlfMeanWeights` and `wlfCovWeights` as EM left them (data scale); nothing with NOPRINT.
void vupemwf(RunState& rs);
// The iteration history of EM run `mode` (0: EMIterHistory under ITPRINT; 1: EMPostIterHistory
// under the posterior mode's ITPRINT): opens the table declared for the BY group and returns its
// object, or null when the history is not shown (no ITPRINT, NOPRINT, or no declared table).
HostObject* open_em_history(RunState& rs, int32_t mode);
// One row of an open history: the iteration, -2 log L, -2 log posterior and the means of the
// kept variables (standardised, in analysis order) on the data scale, excluded ones missing.
void em_history_row(RunState& rs, HostObject* pHistory, int32_t iIter, double logL, double logPost,
                    const double* aMean);
// Ends the rows of an open history and closes it.
void close_em_history(RunState& rs, HostObject* pHistory);
// What the EM step shows (normal::EmReports): the histories above, the EM estimate tables and
// the EM statement's data sets (output/data_sets.h).
extern const normal::EmReports kEmReports;
// MCMCInitEstimates of a chain's start (standardised mean and packed covariance of the kept
// variables), with the chain's imputation number `impNumber` when that column exists.
void vuppar0(RunState& rs, const double* aMean, const double* aCov);

}  // namespace output
