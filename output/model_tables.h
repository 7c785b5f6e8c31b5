#pragma once
// The per-variable model tables of the MONOTONE and FCS methods (DETAILS): the parameters of one
// imputed variable's model, one column per imputation. Declared anew for every table (the
// columns follow the model); the sequential models (REG, REGPMM, LOGISTIC, DISCRIM, PROPENSITY)
// fill the parameter store the rows are read from.

#include <cstdint>

#include "frame/run_state.h"

namespace output {

using frame::HostObject;
using frame::RunState;

// The model table of variable v (driver, after the BY group's last imputation, unless NOPRINT).
void vuptbmo(RunState& rs, int v);
// The ClassVars columns of v's model: one per CLASS variable of its effects, in list order.
void VupCls(RunState& rs, int32_t v, HostObject* pObject);
// The logistic object (rpxLogistic) and the discriminant object (rpxDiscrim) of v.
void VupMLgs(RunState& rs, int32_t v);
void VupMDis(RunState& rs, int32_t v);

}  // namespace output
