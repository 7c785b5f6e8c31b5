#pragma once
// The per-variable model tables of the MONOTONE and FCS methods (DETAILS): the parameters of one
// imputed variable's model, one column per imputation. Declared anew for every table (the
// columns follow the model); the sequential models (REG, REGPMM, LOGISTIC, DISCRIM, PROPENSITY)
// fill the parameter store the rows are read from.

#include <cstdint>

#include "record/run_state.h"
#include "sequential/model_table.h"

namespace output {

using frame::HostObject;
using frame::RunState;

// The model table of variable v (analysis position) with DETAILS: its method's parameters, one
// row per parameter and one column per imputation, read from the parameter store the model
// filled. Called by the driver after the BY group's last imputation, unless NOPRINT.
// Output-delivery failures end the run (exit code 120).
void vuptbmo(RunState& rs, int v);
// Adds to `pObject` (being declared) the ClassVars columns of v's model: one per CLASS variable of
// its effects, in list order, bound to the row buffer.
void VupCls(RunState& rs, int32_t v, HostObject* pObject);
// Declares the logistic DETAILS object of v, `model` its row of the imputation models (rpxLogistic:
// FcsLogistic or MonoLogistic, released first when it exists): the name columns, the ClassVars
// level columns, the Obs column under MONOTONE and the parameter columns.
void VupMLgs(RunState& rs, int32_t v, const sequential::ImputationModel& model);
// Declares the discriminant DETAILS object of v, `model` its row of the imputation models
// (rpxDiscrim: FcsDiscrim or MonoDiscrim, released first when it exists): the GroupVar column,
// Variable, the Obs column under MONOTONE and the parameter columns.
void VupMDis(RunState& rs, int32_t v, const sequential::ImputationModel& model);

}  // namespace output
