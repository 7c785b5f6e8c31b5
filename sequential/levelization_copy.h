#pragma once
// Copies of the levelization requests and models of both sets (filled-in and full, one per
// position) for a run state of its own (an FCS worker's, a BY group's): the requests' callbacks
// read that run state, and what reading a record and building its design row write is the
// copy's own.

#include <cstdint>
#include <map>
#include <string>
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
// work arrays, and the requests' data sources; for a BY group's copy also the models' variables,
// effects and effect cells, and the requests' FREQ variables.
struct LevelizationCopy {
  std::vector<levelize::LevelizeInput> aInputFill, aInputFull;
  std::vector<effects::LevModel> aModelFill, aModelFull;
  std::vector<WorkerInput> aWorkFill, aWorkFull;
  std::vector<levelize::LevDataSource> aSource;
  struct ModelParts {
    std::vector<effects::LevVariable> aClassVar, aContVar, aFreq, aInputFreq;
    std::vector<effects::GlmEffect> aEffect;
    std::vector<levelize::EffectCell> aCell;
  };
  std::vector<ModelParts> aPartsFill, aPartsFull;
};

// Copies rs's levelization requests and models of both sets into w, for c (a copy of rs), whose
// methods then point at them, its current set at the copy of the set rs has current; each data
// source copied makes what the levelization makes while reading in pPool. Nothing when rs has
// none.
void own_levelization(const record::RunState& rs, record::RunState& c, LevelizationCopy& w,
                      host::MemoryPool* pPool);

// The levelization of a BY group's own run state c (a copy of rs whose DATA= is the group's view):
// copies of rs's requests and models of both sets, with their variables, effects and effect
// cells, whose links into the data source's pool (the CLASS variables' level lists, level
// tuples, work arrays with the formatted CLASS values, the fit's cache, the usage mask, the
// design's names) and the column-level tables of the CLASS effects are cleared, so that the group
// levelizes its models anew, as every group does, into c's scratch pool (each copied source's
// pool); the sources that named rs's DATA= name c's, and the callbacks read c. A model not built
// yet is built by the group in c's run pool. False (w and c unchanged) when a model has
// constructed effects, whose set-up this copy does not make apart. release_group_levelization
// ends the level threads a copy's requests made.
bool own_group_levelization(const record::RunState& rs, record::RunState& c, LevelizationCopy& w);
void release_group_levelization(LevelizationCopy& w);

// The bytes of a run state's levelization: the requests and models of both sets and what they
// point at (data sources, variables with their host records, reference texts and level lists,
// effects with their lists, effect cells, work arrays) and the CLASS flags of each position's
// model, to tell later which of them changed. A check for the tests that a BY group's copy writes
// nothing of the driver's levelization.
class LevelizationSnapshot {
 public:
  explicit LevelizationSnapshot(const record::RunState& rs);
  // The names of the blocks of rs whose bytes differ from the snapshot's
  // ("levModelFull[2].classVars[0].levels", "classUsedByModel[3]").
  std::vector<std::string> changed(const record::RunState& rs) const;

 private:
  std::map<std::string, std::vector<char>> aBlock_;  // by name, each block's bytes
};

}  // namespace sequential
