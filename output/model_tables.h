#pragma once
// The per-variable model tables of the MONOTONE and FCS methods (DETAILS): the parameters of one
// imputed variable's model, one column per imputation. Declared anew for every table (the
// columns follow the model); the sequential models (REG, REGPMM, LOGISTIC, DISCRIM, PROPENSITY)
// fill the parameter store the rows are read from.

#include <cstdint>

#include "record/run_state.h"

namespace output {

using record::HostObject;
using record::RunState;

// The model table of variable v (analysis position) with DETAILS: its method's parameters, one
// row per parameter and one column per imputation, read from the parameter store the model
// filled. The model's row of the model table names the writer of its columns and rows
// (sequential/details.h); this declares the objects and emits the rows it asks for. Called by the
// driver after the BY group's last imputation, unless NOPRINT. Output-delivery failures end the run
// (exit code 120).
void vuptbmo(RunState& rs, int v);
// Adds to `pObject` (being declared) the ClassVars columns of v's model: one per CLASS variable of
// its effects, in list order, bound to the row buffer.
void VupCls(RunState& rs, int32_t v, HostObject* pObject);

}  // namespace output
