#pragma once
// The output data sets: OUT= (the imputed data), OUTEST= (the parameters of each MCMC
// imputation), OUTITER= (the iteration history of MCMC or FCS) and the EM statement's OUTITER=,
// OUTEM= and OUT=. The definitions run once at set-up (called by frame/setup.cpp, each only for
// a data set whose handle is set) and bind every output variable to a field of the run state's
// DataSetRow (impNumber, iterNumber, typeText, nameText, rowValues, charClassOut); the writers
// fill those fields and have the host write one observation. Writers are called by the driver,
// the MCMC chain control and EM, BY group by BY group.

#include "frame/run_state.h"

namespace output {

// Definitions. Each returns 0 when the data set is defined, 1 when a host definition service
// failed (set-up then ends the run with exit code 1020). Each keeps its put descriptor in the
// run state (outPut, outestPut, outiterPut, emOutiterPut, emOutemPut, emOutPut).
int vupiout(frame::RunState& rs);  // OUT=: [_Imputation_], every DATA= variable
int vupioes(frame::RunState& rs);  // OUTEST=: BY, _Imputation_, _TYPE_, _NAME_, analysis vars
int vupioit(frame::RunState& rs);  // OUTITER=: BY, _Imputation_, _Iteration_, _TYPE_, ...
int vupioei(frame::RunState& rs);  // EM OUTITER=: BY, _Iteration_, _TYPE_, _NAME_, analysis vars
int vupioem(frame::RunState& rs);  // OUTEM=: BY, _TYPE_, _NAME_, analysis variables
int vupioeo(frame::RunState& rs);  // EM OUT=: every DATA= variable

}  // namespace output
