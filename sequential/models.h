#pragma once
// The imputation models of the sequential methods. The MONOTONE and FCS passes call one of them
// per imputed variable with the variable's position p and the files of the rotation: each reads
// every record of `in`, writes every record to `out` in the same order with the values it
// imputes filled in, and may use `scratch` as a working file. Each returns 0 to go on or 1 to
// abandon the BY group (after a message and with the run's return code raised).

#include <cstdint>

#include "host/types.h"
#include "record/run_state.h"

namespace sequential {

// REG (rounding flag 0 or 1: redraw values outside the bounds) and REGPMM (rounding flag -1).
int vupmreg(frame::RunState& rs, int p, int roundFlag, host::Handle in, host::Handle out,
            host::Handle scratch);
// LOGISTIC: binary, cumulative or generalized logit model of a CLASS variable.
int vuplogi(frame::RunState& rs, int p, host::Handle in, host::Handle out);
// DISCRIM: discriminant function model of a CLASS variable.
int vupdisc(frame::RunState& rs, int p, host::Handle in, host::Handle out);
// PROPENSITY: propensity score groups and the approximate Bayesian bootstrap.
int vuppabb(frame::RunState& rs, int p, host::Handle in, host::Handle out, host::Handle scratch);

}  // namespace sequential
