#pragma once
// The FCS passes with the model call as a parameter, so that the rotation of the utility files
// can be followed with a recording model. `vupfcs0` and `vupfcs1` pass `call_model`.

#include <cstdint>

#include "host/types.h"
#include "record/run_state.h"

namespace sequential::fcs {

// Imputes position p with its method in effect (12 REG, 13 REGPMM, 14 LOGISTIC, 15 DISCRIM),
// reading `in` and writing `out`. Returns the model's result (0 go on, 1 abandon).
using ModelCall = int (*)(record::RunState& rs, int32_t p, int32_t method, int roundFlag,
                          host::Handle in, host::Handle out, host::Handle scratch);

// The real models of sequential/models.h.
int call_model(record::RunState& rs, int32_t p, int32_t method, int roundFlag, host::Handle in,
               host::Handle out, host::Handle scratch);

// The filled-in pass and one cycle, as `vupfcs0` and `vupfcs1` describe them.
int filled_in_pass(record::RunState& rs, int roundFlag, ModelCall call);
int cycle(record::RunState& rs, int roundFlag, ModelCall call);

}  // namespace sequential::fcs
