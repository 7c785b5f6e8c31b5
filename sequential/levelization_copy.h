#pragma once
// Copies of the levelization requests and models of both sets (filled-in and full, one per
// position) for a run state of its own (an FCS worker's, a BY group's): the requests' callbacks
// read that run state, and what reading a record and building its design row write is the
// copy's own.

#include <cstdint>
#include <vector>

#include "effects/lev_model.h"
#include "host/anchor.h"
#include "levelize/levelize.h"
#include "record/run_state.h"

namespace sequential {

// A levelization request's work arrays copied: what reading a record and building its design row
// write (the current levels, values and formatted CLASS values, the level codes, the responses'
// values and the effects' work cells).
struct WorkerInput {
  std::vector<int32_t> aClassLevel;
  std::vector<double> aContValue, aLevelScratch, aResponse;
  std::vector<char*> azClassValue;
  std::vector<char> aClassValueBytes;
  std::vector<int32_t*> apResponseLevel;
  std::vector<levelize::EffectCell> aEffectCell;
};

// The storage the copies live in: the requests and models of both sets (per position) with their
// work arrays, and the requests' data sources.
struct LevelizationCopy {
  std::vector<levelize::LevelizeInput> aInputFill, aInputFull;
  std::vector<effects::LevModel> aModelFill, aModelFull;
  std::vector<WorkerInput> aWorkFill, aWorkFull;
  std::vector<levelize::LevDataSource> aSource;
};

// Copies rs's levelization requests and models of both sets into w, for c (a copy of rs), whose
// methods then point at them, its current set at the copy of the set rs has current; each data
// source copied makes what the levelization makes while reading in pPool. Nothing when rs has
// none.
void own_levelization(const record::RunState& rs, record::RunState& c, LevelizationCopy& w,
                      host::MemoryPool* pPool);

}  // namespace sequential
