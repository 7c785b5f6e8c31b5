#pragma once
// The levelization data-access callbacks of the sequential methods. Each LevelizeInput of an
// imputation model gets vupxini, vupxnxt and vupxval with the RunState as its user data: they
// read the current input utility file of the pass (rs.files.seqCurrentFile) and deliver the
// values the model at the current position (rs.fit.currentPosition) may use, by the current
// count maps. vupcval and vupeval are variants of the values routine for other callers; vuplist
// maps host variable numbers to the analysis indexes of their kinds.
//
// The record goes into `rec.recordBuffer`; the count maps are `methods.curContCount` and its kin.

#include <cstdint>

#include "levelize/levelize.h"
#include "record/run_state.h"

namespace sequential {

// Rewinds the current input file; clears the record counter and the record-taken switch. 0.
int vupxini(levelize::LevelizeInput* pInput);
// Reads the next record into the run's record buffer: 1 read, 0 at the end of the BY group's
// records. With an active MNAR selection only selected records are delivered.
int vupxnxt(levelize::LevelizeInput* pInput);
// Fills the out-areas of the request letters (y w f z u b c; another letter takes no out-area).
int vupxval(levelize::LevelizeInput* pInput, const char* zRequest, void* const* aOut);
// As vupxval, but the current position's own CLASS entry goes last in "u", "b" and "c".
int vupcval(levelize::LevelizeInput* pInput, const char* zRequest, void* const* aOut);
// As vupxval, element by element without blank-filling.
int vupeval(levelize::LevelizeInput* pInput, const char* zRequest, void* const* aOut);
// Each given slot's host variable number becomes that variable's index of the slot's kind
// (continuous, numeric CLASS, character CLASS, CLASS). 0.
int vuplist(record::RunState& rs, int32_t* pCont, int32_t* pNumClass, int32_t* pChar,
            int32_t* pClass);

// Installs the three callbacks and the run state into an input.
void install_callbacks(record::RunState& rs, levelize::LevelizeInput& input);

}  // namespace sequential
