#pragma once
// The steps of the MNAR adjustments and the sequential methods (FCS, MONOTONE) as the procedure
// driver calls them: one table of this folder's routines, which frame/steps.h composes with those
// of normal/, output/ and plots/ into the driver's table. Unless its comment says otherwise a
// result of 0 goes on and any other abandons the BY group.

#include "record/run_state.h"

namespace sequential {

struct Steps {
  // MNAR adjustments (sequential/mnar.h).
  // Results ignored.
  int (*vupmset)(record::RunState& rs);  // shift and scale of every adjustment of the group
  int (*vupmst1)(record::RunState& rs);  // CCMV and NCMV windows on the group's patterns
  int (*vupcobs)(record::RunState& rs);  // the variable deciding each CCMV or NCMV selection
  // FCS (sequential/fcs.h).
  int (*vupfci0)(record::RunState& rs);                 // models of the filled-in pass
  int (*vupfci1)(record::RunState& rs);                 // the full models
  int (*vupfcs0)(record::RunState& rs, int boundsOn);   // the filled-in pass of one imputation
  int (*vupfcss)(record::RunState& rs, int outWanted);  // completed-data statistics, OUT= copy
  int (*vupfcs1)(record::RunState& rs, int boundsOn);   // one cycle over the imputed variables
  // MONOTONE (sequential/methods.h).
  int (*vupmoni)(record::RunState& rs);                               // models of the group
  int (*vupmono)(record::RunState& rs, int boundsOn, int outWanted);  // one imputation
  int (*vupmone)(record::RunState& rs);                               // end of the group
};
// The routines above (sequential/steps.cpp).
extern const Steps kSteps;

}  // namespace sequential
