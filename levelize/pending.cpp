// The entries of the levelization's stages that other parts of the library build. Until they
// land, each answers with the path the procedure's own models take: the level pass and the
// effect-tuple pass stay on the calling thread.

#include "levelize/pending.h"

#include "levelize/level_pass.h"

namespace levelize {

int zlevrinit(LevelizeInput*, LevReadState*) {
  return 0;
}

int level_pass_workers(const LevThreadCtl*) {
  return 0;
}

void zlevadd_threaded(host::Handle dataSet, LevReadState* pState, LevModel* pModel) {
  LevThreadCtl* pCtl = pState->pThreadCtl;
  pState->pThreadCtl = nullptr;
  zlevadd(dataSet, pState, pModel);
  pState->pThreadCtl = pCtl;
}

void index_raw_caches(LevReadState*, int, const LevelList*) {}

int ThreadInit(LevelizeInput*) {
  return 0;
}

void CleanupEThreads(LevelizeInput*) {}

void release_thread_control(LevelizeInput* pInput) {
  pInput->pThreadCtl = nullptr;
}

}  // namespace levelize
