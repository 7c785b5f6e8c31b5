#pragma once
// Calls of the set-up into subsystems that are not built yet, with the interfaces those
// subsystems will have. Each stops the run with message 661/215 naming the statement or option
// that needs it and exit code 1008: a statement whose machinery is missing never looks as if it
// had run. When a subsystem lands, set-up calls its routine instead and the entry here goes.

#include <cstdint>

#include "frame/run_state.h"
#include "host/parse.h"

namespace frame::pending {

// MNAR selection variables (count and DATA= numbers) of the MODELOBS= and ADJUSTOBS= items.
int vupmvar(RunState& rs, const host::StatementNode& first, int32_t* pnVar, int32_t** paVar);
// The MONOTONE and FCS method specifications and default methods.
int vupmost(RunState& rs, const host::StatementNode& first);
// FCS model set-up of the filled-in pass.
int vupmief(RunState& rs);
// The MNAR variable specifications.
int vupmnar(RunState& rs, const host::StatementNode& first);
// One value through the transformation of analysis position p; 0 on success.
int vuptrn1(RunState& rs, int p, double* pValue);

}  // namespace frame::pending
