#pragma once
// MNAR sensitivity adjustments of the MONOTONE and FCS imputations: the run-long records made
// from the MNAR statement's MODEL and ADJUST items at set-up, their per-BY-group preparation
// (display texts, per-imputation shift and scale, CCMV and NCMV windows), and the two questions
// the imputation models ask while they fit and impute: does the current observation belong to an
// observation set (`vupmobs`), and which shift, scale and event level apply (`vupmadj`).
// Set-up calls vupmvar and vupmnar; the driver vupmset, vupmst1 and vupcobs; the model set-up
// vupvobs and set_event_levels; the models vupmobs and vupmadj.
//
// Records: `MnarVariableSpec`, `MnarObsSelection`, `MnarAdjustment`, `MnarParmsSource` and
// `MnarRun` (at `methods.mnarRun`). mnar_spec.cpp holds the set-up: `vupmvar` (the selection-only
// variables) and `vupmnar` (the MODEL and ADJUST items with every check, the PARMS= data sets).
// mnar_adjust.cpp holds the rest: per BY group `vupmset` (texts, widths, per-imputation shift and
// scale from the statement, PARMS= and SIGMA= draws; clears the pattern sort's gap flag), `vupmst1`
// (the set-up CCMV/NCMV windows copied into the group's windows, moved onto the group's patterns
// when it has a gap) and `vupcobs` (selection variables, also under NOPRINT); for the models
// `vupmobs`, `vupmadj`, `adjust_standardised`, `vupvobs` (unknown selection values, 661/249; a
// selection variable outside the model, and ADJUSTOBS= beside a MODELOBS= selection, is checked
// against the group's records) and
// `set_event_levels` (EVENT= looked up in the full model).

#include <cstdint>
#include <vector>

#include "host/types.h"
#include "record/run_state.h"

namespace effects {
struct LevModel;
}
namespace host {
struct StatementNode;
}

namespace sequential {

// One text value of a value selection: left-justified, blank-filled.
struct MnarTextValue {
  int16_t nLen;
  char aText[256];
};

// An observation set: MODELOBS= of a MODEL item or ADJUSTOBS= of an ADJUST item. Positions are
// analysis positions (0-based); -1 means none.
struct MnarObsSelection {
  int32_t variable;    // the selection variable: named, or set per BY group for CCMV and NCMV
  int32_t bValueList;  // 1: the "(variable = values)" form was given
  int32_t nText;
  MnarTextValue* aText;  // nText values (run pool)
  // Numeric values on the data scale; with bRange the first two are the lower and upper bound
  // (a missing bound is open). The statement fills none of these.
  int32_t nNumeric;
  int32_t bRange;
  double* aNumeric;
  int32_t ccmvK, ccmvKInEffect;  // K as requested, and in effect (0: no restriction)
  int32_t ncmvK, ncmvKInEffect;
  // The windows as set up for the run (first and last position of each).
  int32_t windowFirst, windowLast, neighbourFirst, neighbourLast;
  // The windows in effect for the current BY group: the set-up windows copied at the start of
  // each group and moved onto the group's patterns when the group has a gap.
  int32_t groupWindowFirst, groupWindowLast, groupNeighbourFirst, groupNeighbourLast;
  int32_t nDisplayBuilt;  // 1 once the display text is built
  int16_t nDisplay;
  char aDisplay[256];  // display text of the set, blank-filled
};

// One ADJUST item of a variable.
struct MnarAdjustment {
  int32_t bEvent;
  int32_t eventLevel;  // level index of the EVENT text in the full model, -1 none (per group)
  int16_t nEvent;
  char aEvent[256];  // EVENT text, left-justified, blank-filled
  MnarObsSelection obs;
  int32_t iParms;  // index into the run's MnarParmsSource list, -1 none
  double shift, sigma, scale;
  int32_t nImputeAllocated;  // doubles at aShift and aScale
  double* aShift;            // per imputation (index imputation - 1), filled per BY group
  double* aScale;
};

// One analysis variable's MNAR specification (`mnarSpecs`, one per position).
struct MnarVariableSpec {
  int32_t bModel;
  MnarObsSelection modelObs;
  int32_t nCapacity;  // 10 at allocation, doubled before the count reaches it
  int32_t nAdjust;
  MnarAdjustment* aAdjust;
};

// One PARMS= data set of an ADJUST item.
struct MnarParmsSource {
  host::Handle dataSet;
  host::Handle get;                     // get descriptor binding the read slots of MnarRun
  int32_t position;                     // the adjusted variable
  int32_t iImputation, iShift, iScale;  // DATA set variable numbers, 0 or less: absent
  int16_t nShiftName;
  char aShiftName[32];
  int16_t nScaleName;
  char aScaleName[32];
  int32_t nRead;     // variables bound to the descriptor
  int32_t byResult;  // xbylist(DATA=, PARMS=)
};

// The rows of the PARMS= data sets that one BY group reads, read for a group run in a run state
// of its own (frame/group_state.h) on the step's thread as it is launched, so that the group reads
// neither the data sets' cursors nor the driver's read slots.
struct MnarGroupRows {
  struct Source {
    bool bFound = false;         // the data set has the group (a data set read whole has)
    std::vector<double> aValue;  // per row the read slots: _Imputation_, shift, scale
  };
  std::vector<Source> aSource;  // one per MnarParmsSource in use
};

// Run-long MNAR switches and the per-BY-group display widths (`RunMethods::mnarRun`, run pool).
struct MnarRun {
  int32_t bShiftColumn, bSigmaUsed, bScaleColumn;
  int32_t nParms;  // MnarParmsSource entries in use (capacity: RunMethods::mnarParmsCapacity)
  double readImputation, readShift, readScale;  // read slots of the PARMS= descriptors
  int32_t bValuesVary;  // per BY group: shift and scale differ between imputations
  int32_t impVarModelWidth, obsModelWidth, impVarAdjustWidth, obsAdjustWidth;  // per BY group
  int32_t eventWidth;  // running maximum over the run
  // A BY group run in a run state of its own: the rows its PARMS= data sets give it
  // (read_group_parms_rows), taken in place of the data sets. Null otherwise.
  const MnarGroupRows* pGroupRows;
};

// --- Set-up ---------------------------------------------------------------------------------

// The distinct DATA= variable numbers named by the MODELOBS= and ADJUSTOBS= value selections of
// the MNAR items after `first`, in order of first appearance; *paVar comes from the run pool
// (room for 10, doubled as needed). Returns 0.
int vupmvar(record::RunState& rs, const host::StatementNode& first, int32_t* pnVar,
            int32_t** paVar);

// Fills `mnarSpecs` (allocated by set-up, one per position with room for 10 adjustments), the
// MODEL and ADJUST flags and MnarRun from the MODEL and ADJUST items, then opens and checks every
// PARMS= data set. Every error ends the run (messages 661/245..285, exit 3000, 1008 or 1020).
// Returns 0.
int vupmnar(record::RunState& rs, const host::StatementNode& first);

// --- Per BY group ---------------------------------------------------------------------------

// Display texts, widths and per-imputation shift and scale of every adjustment (statement values,
// PARMS= data sets, SIGMA= draws from the run's random stream). Ends the run on 661/247, 333,
// 274, 275, 276. Returns 0.
int vupmset(record::RunState& rs);
// On the step's thread: reads into *pRows the rows that the BY group current in hData (DATA= or a
// view of its group) takes from each PARMS= data set rs reads: the data set's group of the same BY
// values (none when it lacks the group), or the whole data set when it has none of DATA='s BY
// variables. rs's read slots are left as they were. vupmset in a run state whose
// `methods.mnarRun->pGroupRows` points at these rows takes them in place of the data sets, with
// the messages it gives reading the data sets themselves.
void read_group_parms_rows(record::RunState& rs, host::Handle hData, MnarGroupRows* pRows);
// Copies the set-up CCMV and NCMV windows into the group's windows, moves them onto the group's
// patterns when it has a gap, and builds their display texts. Returns 0.
int vupmst1(record::RunState& rs);
// Points each CCMV and NCMV selection at the variable that decides membership. Returns 0.
int vupcobs(record::RunState& rs);

// --- Model set-up and models ----------------------------------------------------------------

// Warns (661/249, return code at least 4) about each value of the current variable's MODELOBS=
// and ADJUSTOBS= selections (`RunFit::currentPosition`) that is not a level of the selection
// variable. The levels are those of `model`, the current variable's model just levelized, when
// it holds the selection variable, else the formatted values of the BY group's VUPSORT records
// (rewound before and after); ADJUSTOBS= values are checked against the records too when a
// MODELOBS= selection kept records out of the model.
void vupvobs(record::RunState& rs, const effects::LevModel& model);
// The EVENT level index of every adjustment of position p, looked up among the levels of the
// response in `fullModel` (the model of the full passes). An EVENT text that is no level ends the
// run (661/265, exit 1008).
void set_event_levels(record::RunState& rs, int32_t p, const effects::LevModel& fullModel);

// 1 when the observation in the run's record buffer belongs to `selection`, else 0.
int vupmobs(const record::RunState& rs, int32_t p, const MnarObsSelection& selection);
// The shift (data scale), scale and event level of adjustment k of position j for the current
// observation and imputation: 0, 1 and -1 in the FCS filled-in pass or outside ADJUSTOBS=.
int vupmadj(const record::RunState& rs, int32_t j, int32_t k, double* pShift, double* pScale,
            int32_t* pEventLevel);

// The MODELOBS= selection of position p, or null when p has no MODEL specification.
const MnarObsSelection* model_selection(const record::RunState& rs, int32_t p);
// Applies the ADJUST items of continuous position p to a standardised value: each item's shift d
// and scale c on the data scale, with location m and scale s of p, give
// value := c value + d / s + (c - 1) m / s. The REG and REGPMM models call it.
double adjust_standardised(const record::RunState& rs, int32_t p, double value);

}  // namespace sequential
