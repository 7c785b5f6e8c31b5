#pragma once
// The MNAR tables of a BY group: "anlt.vu.MNARModel" (the observations each MODEL variable's
// imputation model is fitted on) and "anlt.vu.MNARAdjust" (per adjusted variable, imputation and
// ADJUST item: event, observations adjusted, shift and scale). Declared anew per BY group, since
// their columns and widths follow the group; the driver calls them unless NOPRINT is given.

#include "frame/run_state.h"

namespace output {

// Declares the MNARModel data object (name "MNARModel", label 661/155). Returns 0.
int vupxobs(frame::RunState& rs);
// One row per MODEL variable and built text of its MODELOBS= selection. Returns 0.
int vuptobs(frame::RunState& rs);
// Declares the MNARAdjust data object (name "MNARAdjust", label 661/156) with the columns the
// group needs. Returns 0.
int vupxadj(frame::RunState& rs);
// Rows by variable, then imputation (all NIMPUTE when the values vary, else the first), then
// adjustment. Returns 0.
int vuptadj(frame::RunState& rs);

}  // namespace output
