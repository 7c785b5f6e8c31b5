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
// FCS model set-up of the filled-in pass.
int vupmief(RunState& rs);
// The MNAR variable specifications.
int vupmnar(RunState& rs, const host::StatementNode& first);

// Steps of the BY-group loop whose subsystems are not built yet (interfaces in frame/steps.h).
// Each returns 0 ("go on") and does nothing: no table, no row, no imputation, no fake result.
int vupoutg(RunState& rs, double* aMean, double* aCov);
int vupgraf(RunState& rs);
int vupmset(RunState& rs);
int vupmst1(RunState& rs);
int vupxobs(RunState& rs);
int vuptobs(RunState& rs);
int vupcobs(RunState& rs);
int vupxadj(RunState& rs);
int vuptadj(RunState& rs);
int vupfci0(RunState& rs);
int vupfci1(RunState& rs);
int vupfcs0(RunState& rs, int boundsOn);
int vupfcss(RunState& rs, int outWanted);
int vupfcs1(RunState& rs, int boundsOn);

}  // namespace frame::pending
