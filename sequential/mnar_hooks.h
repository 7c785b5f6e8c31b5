#pragma once
// What the sequential passes and models need of the MNAR statement: the MODELOBS= selection of a
// position's model and the ADJUST shifts and scales of its imputed values.
//
// Built in mnar_adjust.cpp. FCS calls `mnar_has_selection` / `vupmobs` outside the filled-in pass,
// `mnar_adjust` for REG and REGPMM values, and `set_event_levels` with the full model after
// levelizing it.

#include <cstdint>

#include "record/run_state.h"

namespace sequential {

// Non-zero when the record in the run's record buffer belongs to position p's MODELOBS=
// selection.
int vupmobs(record::RunState& rs, int32_t p);
// Whether position p has an MNAR MODEL specification with a MODELOBS= selection.
bool mnar_has_selection(const record::RunState& rs, int32_t p);
// Whether position p has ADJUST items.
bool mnar_has_adjust(const record::RunState& rs, int32_t p);
// The observation sets of position p's adjustments for the BY group (after levelization).
int vupvobs(record::RunState& rs, int32_t p);
// Applies position p's ADJUST items in order to a standardised value of the current record
// (value := c value + d / s + (c - 1) m / s with each item's shift d and scale c).
void mnar_adjust(record::RunState& rs, int32_t p, double* pValue);
// LOGISTIC with ADJUST items: the cumulative level probabilities (k values, the last 1) of the
// current record from its design row x (K columns) and the drawn parameters theta, after each
// item that applies shifts the linear predictor of its EVENT level (binary: the predictor of
// level 0, subtracted for level 1; ordinal: one adjusted level, the others rescaled; generalized
// logit: any levels). More than one adjusted level of an ordinal response ends the run (661/271);
// an adjusted middle level without probability gets 0 (661/270 once per variable, return code 4).
void mnar_level_probabilities(record::RunState& rs, int32_t p, const double* x, const double* theta,
                              int32_t K, int32_t k, bool bGlogit, double* aCumulative);

}  // namespace sequential
