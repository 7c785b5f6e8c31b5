#pragma once
// The per-variable model tables of the MONOTONE and FCS methods (DETAILS): the parameters of one
// imputed variable's model, one column per imputation. Declared anew for every table (the
// columns follow the model); the sequential models (REG, REGPMM, LOGISTIC, DISCRIM, PROPENSITY)
// fill the parameter store the rows are read from.
//
// `vuptbmo` is called by the driver after the last imputation of a BY group, for each imputed
// variable whose method specification has DETAILS. The table is laid out by the DETAILS writer that
// the variable's row of the model table names (`sequential::DetailsRows`, sequential/details.h; the
// writers sit in the models' own files, `VupMLgs` and `VupMDis` among them). `vuptbmo` holds the
// output side: the objects (MonoReg/FcsReg, MonoRegPmm/FcsRegPmm, MonoLogistic/FcsLogistic,
// MonoDiscrim/FcsDiscrim, MonoPropensity/MonoPsm2), the columns bound to the row buffer (ImpVar,
// Effect, Variable, GroupVar, the response level, one ClassVars column per CLASS variable of the
// model's effects by `VupCls`, ObsVal: the fit, slot 0, one ParmVals column per imputation), and
// the rows: names, the levels of a design column from the effect's column-level table, one
// parameter of every slot. Reads `levModelCurrent`, `parmVectors`; writes the `RowBuffer` slots
// `nameText`, `effectText`, `groupText`, `numbers[0]`, `classTexts`, `varValues`, `impValues`,
// `intValues`, `effectWidth`, `groupWidth`. Tests: `golden_test` (tests/golden/details.vu: every
// model's table).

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
