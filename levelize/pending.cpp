// The entries of the levelization's stages that other parts of the library build. Until they
// land, each answers with the path the procedure's own models take: the level pass and the
// effect-tuple pass stay on the calling thread, models have no constructed effects, no lag
// tables and no parameter names, and the fit part gets no operations. A request that needs a
// missing stage writes message 661/215 instead of pretending.

#include "levelize/pending.h"

#include "frame/bridge.h"
#include "host/types.h"
#include "levelize/level_pass.h"

namespace levelize {

namespace {

void not_available(const char* zWhat) {
  frame::log_message(661, 215, {host::MsgArg::text(zWhat)});
}

}  // namespace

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

int zlevefti(LevelizeInput* pInput) {
  if (pInput->pModel->constructedCount <= 0) return 0;
  not_available("The set-up of constructed effects");
  return 1;
}

int zlevGetEftVarCols(LevelizeInput*, int) {
  return 0;
}

void release_constructed_buffers(host::MemoryPool*, effects::ConstructedEffect*) {}

int32_t read_lag_levels(LevelizeInput*) {
  return 0;
}

int zlevEftVarLevNames(LevelizeInput*, int, const int32_t*) {
  return 0;
}

int zlevLevelsAll(LevelizeInput*, int, const int32_t*) {
  return 0;
}

int zlevParmName(LevelizeInput*, int, const int32_t*) {
  not_available("Parameter names of design columns");
  return 0;
}

}  // namespace levelize
