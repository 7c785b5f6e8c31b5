#pragma once
// The MNAR tables of a BY group: "anlt.vu.MNARModel" (the observations each MODEL variable's
// imputation model is fitted on) and "anlt.vu.MNARAdjust" (per adjusted variable, imputation and
// ADJUST item: event, observations adjusted, shift and scale). Declared anew per BY group, since
// their columns and widths follow the group; the driver calls them unless NOPRINT is given.

#include "record/run_state.h"

namespace output {

// Declares the MNARModel data object (name "MNARModel", label 661/155), releasing the group
// before's, with columns as wide as this group's names and texts. Returns 0; output-delivery
// failures end the run (exit code 120).
int vupxobs(record::RunState& rs);
// Writes MNARModel after vupxobs: one row per MODEL variable with the built text of its MODELOBS=
// selection (CCMV, NCMV or the given variables). Returns 0; failures as vupxobs.
int vuptobs(record::RunState& rs);
// Declares the MNARAdjust data object (name "MNARAdjust", label 661/156), releasing the group
// before's, with the columns the group's ADJUST items need (event, shift, scale). Returns 0;
// failures as vupxobs.
int vupxadj(record::RunState& rs);
// Writes MNARAdjust after vupxadj: rows by adjusted variable, then imputation (all NIMPUTE when
// the values vary, else the first), then adjustment. When REGPMM imputes an adjusted variable, a
// note under the table (661/157) names those variables and says that their shift and scale move
// the predicted mean donors are matched to, not the imputed values. Returns 0; failures as
// vupxobs.
int vuptadj(record::RunState& rs);

}  // namespace output
