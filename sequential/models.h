#pragma once
// The imputation models of the sequential methods. The MONOTONE and FCS passes call one of them
// per imputed variable with the variable's position p and the files of the rotation: each reads
// every record of `in`, writes every record to `out` in the same order with the values it
// imputes filled in, and may use `scratch` as a working file. The pass empties `out` before the
// call (it holds the records of an earlier imputation or pass); a model that keeps working rows
// in `out` empties it again before it writes the records. Each returns 0 to go on or 1 to
// abandon the BY group (after a message and with the run's return code raised).
//
// Beside each model, in its own file, what its row of the model table names: its options reader,
// its parameter count and its DETAILS writer (see details.h).
//
// LOGISTIC and PROPENSITY leave a record unimputed, and out of the fit, when its design row has a
// missing value or a CLASS covariate without a level. They use the RunState's `methods` (levels,
// generalized-logit and augmentation switches, group counts, parameter store), `fit` (the fit-row
// views and the fitter's outputs), `rec` (record buffer and layout) and `opt.seedState` (the random
// stream), and the host services `xcpoint`, `xcread`, `xcwrite`, the host sort (`zsort` over
// `zsortap`), `xprrlog` and `xpmlog`.

#include <cstdint>

#include "host/parse.h"
#include "host/types.h"
#include "record/run_state.h"

namespace sequential {

class DetailsRows;

// REG (rounding flag 0 or 1: redraw values outside the bounds) and REGPMM (rounding flag -1).
int vupmreg(record::RunState& rs, int p, int roundFlag, host::Handle in, host::Handle out,
            host::Handle scratch);
// LOGISTIC: binary, cumulative or generalized logit model of a CLASS variable.
int vuplogi(record::RunState& rs, int p, host::Handle in, host::Handle out);
// DISCRIM: discriminant function model of a CLASS variable.
int vupdisc(record::RunState& rs, int p, host::Handle in, host::Handle out);
// PROPENSITY: propensity score groups and the approximate Bayesian bootstrap.
int vuppabb(record::RunState& rs, int p, host::Handle in, host::Handle out, host::Handle scratch);

// ---- Options readers (model_table.h, OptionsReader)
// REGPMM: K= into `kValues`, `maxK`.
void read_regpmm_options(record::RunState& rs, const host::StatementNode& node, int32_t p);
// PROPENSITY: NGROUPS= into `nGroups`, `maxNGroups`.
void read_propensity_options(record::RunState& rs, const host::StatementNode& node, int32_t p);
// LOGISTIC: `orderCode`, `descending`, `glogit`, `augmentCode`, `augmentMult`, `augmentWeight`.
void read_logistic_options(record::RunState& rs, const host::StatementNode& node, int32_t p);
// DISCRIM: `priorCode`, `priorValue`, `pcovCode`, `classEffectsInclude`.
void read_discrim_options(record::RunState& rs, const host::StatementNode& node, int32_t p);

// ---- Parameter counts (model_table.h, ParameterCount)
int64_t logistic_parameter_count(const record::RunState& rs, int32_t p, int32_t K, int32_t L);
int64_t discrim_parameter_count(const record::RunState& rs, int32_t p, int32_t K, int32_t L);

// ---- DETAILS writers (details.h)
// REG and REGPMM: ImpVar, Effect, ClassVars, ObsVal (MONOTONE), ParmVals; a row per design column.
void write_regression_details(const record::RunState& rs, int32_t v, DetailsRows& rows);
// LOGISTIC (`VupMLgs` declares its object): ImpVar, Effect, the response level when it has more
// than two levels or the generalized logit, ClassVars, ObsVal (MONOTONE), ParmVals; a row per
// intercept and per slope.
void VupMLgs(const record::RunState& rs, int32_t v, DetailsRows& rows);
void write_logistic_details(const record::RunState& rs, int32_t v, DetailsRows& rows);
// DISCRIM (`VupMDis` declares its object): GroupVar, Variable, ClassVars with CLASSEFFECTS=INCLUDE,
// ObsVal (MONOTONE), ParmVals; per group a row per design column but the intercept.
void VupMDis(const record::RunState& rs, int32_t v, DetailsRows& rows);
void write_discrim_details(const record::RunState& rs, int32_t v, DetailsRows& rows);
// PROPENSITY: two objects, ImpVar, Effect, ClassVars and ObsVal, or the same with ParmVals; the
// second shown when a covariate of the model is imputed (`covariateImputed`).
void write_propensity_details(const record::RunState& rs, int32_t v, DetailsRows& rows);

}  // namespace sequential
