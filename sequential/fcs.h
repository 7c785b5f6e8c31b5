#pragma once
// The FCS method: its model set-up per run (`vupmief`) and per BY group (`vupfci0` for the
// filled-in pass, `vupfci1` for the full models), and its passes per imputation: the filled-in
// pass (`vupfcs0`), one cycle over all imputed variables (`vupfcs1`) and the completed-data
// statistics with the copy for OUT= (`vupfcss`). The driver calls them in that order.
//
// Set-up calls `vupmief` once (a data source on DATA= for every filled-in request). Per BY group
// `vupfci0` makes the filled-in models (the preceding variables' default effects, `vupzef0_fill`,
// built once at the first group that models the variable and levelized on VUPSORT in every group)
// with their `fill*` storage, and `vupfci1` levelizes the full models, with their MNAR selection,
// and makes the main storage. Per imputation: `vupfcs0` (the filled-in pass from VUPSORT:
// `fit.fillPass` set, the preceding count maps and the filled-in sets current), then NBITER + 1
// times `vupfcs1` (one cycle over all imputed variables with the full maps and sets;
// `methods.readingFcsFlags` is set so that the models redraw exactly the values VUPFCS flags, and
// `methods.fcsIteration` counts the cycles), then `vupfcss` (means and variances of every
// continuous variable over the completed file into `stats.currentMean` / `currentCov` for OUTITER=
// and the plots and into `impEstMean` / `impEstVar`, and the copy to VUPSOUT for OUT= unless the
// held records stay for it). After each pass the second output slot and `files.seqCurrentFile`
// name the completed file and the first output slot the free one (fcs_internal.h takes the model
// call as a parameter, for the rotation tests).

#include <cstdint>

#include "record/run_state.h"

namespace sequential {

// Set-up, once per run under FCS (after the method specifications): gives every filled-in
// request of a VAR-list position a data source (DATA=, the second run pool) and, with FREQ, a
// FREQ variable; leaves the preceding count maps and the full model set current. Returns 0.
int vupmief(record::RunState& rs);

// Filled-in models of the BY group: for every VAR-list position with a method in effect, a model
// of the preceding variables (the default effects; built in the run pool at the first group that
// needs it, then kept), levelized on VUPSORT when the variable has missing values, with its
// filled-in storage (group pool). Returns 0, or 1 after message 661/323 (a CLASS
// response with fewer than two levels; return code 112). Leaves the full sets current on success.
int vupfci0(record::RunState& rs);

// Full models of the BY group: levelizes each imputed variable's model of all variables on
// VUPSORT (with its MNAR selection when it has one) and allocates its main storage. Returns 0,
// or 1 after message 661/261 (an empty selection) or 661/323 (return code 112).
int vupfci1(record::RunState& rs);

// The filled-in pass of one imputation: each imputed variable in analysis order from the
// variables before it, starting from VUPSORT. Returns 0, or 1 when a model returns 1.
int vupfcs0(record::RunState& rs, int roundFlag);

// One cycle: each imputed variable from all the others, redrawing only the values that were
// missing in the input (VUPFCS). Counts the cycles of the imputation in methods.fcsIteration (the
// filled-in pass sets it to 0). Returns 0, or 1 when a model returns 1.
int vupfcs1(record::RunState& rs, int roundFlag);

// Means and variances (standardised, FREQ times WEIGHT weighted, divisor of VARDEF=DF) of every
// continuous analysis variable over the completed file, into currentMean and currentCov (one per
// continuous index) and impEstMean and impEstVar; with outWanted the records held in memory stay
// for OUT= when the memory account grants their order by observation number (keep_for_out), else
// the completed file is copied to VUPSOUT and the held records are freed (the imputation's passes
// are over). Returns 0.
int vupfcss(record::RunState& rs, int outWanted);

// The default effects of a filled-in model at position p: the VAR-list variables before p (or all
// but p when bPrecedingOnly is false) in analysis order, a DISCRIM variable without
// CLASSEFFECTS=INCLUDE keeping only the continuous ones; the intercept first (run pool). Returns 0.
int vupzef0_fill(record::RunState& rs, effects::LevModel& model, int32_t p, int32_t nameLen,
                 bool bPrecedingOnly);

// Makes the preceding or the full count maps current.
void use_preceding_maps(record::RunState& rs);
void use_full_maps(record::RunState& rs);
// Makes the filled-in or the full request and model sets current.
void use_filled_in_sets(record::RunState& rs);
void use_full_sets(record::RunState& rs);

}  // namespace sequential
