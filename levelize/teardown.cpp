// Levelization teardown: zlevtrm releases, part by part (one flag bit each), what a levelization
// left in a LevelizeInput and its model. The library's release entry; the procedure itself
// leaves everything to the run's pools.

#include <cstring>

#include "effects/lev_model.h"
#include "host/service.h"
#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/fit.h"
#include "levelize/level_pass.h"
#include "levelize/level_threads.h"
#include "levelize/levelize.h"
#include "levelize/support.h"

namespace levelize {

namespace {

// Bit 0x01: design columns, level and combination tables, level counts and statuses. Blocks of
// the data source's pool are released unless the pool itself goes (bit 0x20).
void release_levels(LevelizeInput& input, host::MemoryPool* pPool, bool bPoolGoes) {
  LevModel& model = *input.pModel;
  // While the pool is going, pFree is null, so each pool_release below frees nothing but still
  // clears its pointer. The blocks go with the pool.
  host::MemoryPool* pFree = bPoolGoes ? nullptr : pPool;
  model.columnCount = 0;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    GlmEffect& effect = model.glmEffects[e];
    pool_release(pFree, effect.levelTuples);
    effect.levelTuples = nullptr;
    // namingTuples may be the same block as fullRankCombos. Releasing it here too would free that
    // block twice when fullRankCombos is released next.
    if (effect.namingTuples != effect.fullRankCombos) pool_release(pFree, effect.namingTuples);
    effect.namingTuples = nullptr;
    pool_release(pFree, effect.fullRankCombos);
    pool_release(pFree, effect.columnMeans);
    effect.fullRankCombos = nullptr;
    effect.columnMeans = nullptr;
  }
  for (int k = 0; k < model.classVarCount; ++k) {
    LevVariable& var = model.classVars[k];
    var.levelCount = 0;
    // With the pool going, levels is left set here. delete_source_pool clears it through
    // forget_pool_links before the pool is deleted.
    if (pFree != nullptr) release_level_arrays(pFree, var.levels);
  }
  // Continuous variables go back to the kContNoValue marker, not to a count of zero.
  for (int j = 0; j < model.contVarCount; ++j) model.contVars[j].levelCount = effects::kContNoValue;
  release_constructed(&input);
  input.nMaxLevel = 0;
}

// Bit 0x20: every link into the data source's pool is cleared before the pool is deleted.
void delete_source_pool(LevelizeInput& input) {
  LevDataSource& source = *input.pSource;
  host::MemoryPool* pPool = source.pPool;
  // With no pool there is nothing to clear or delete, so a second teardown with kTrmPool stops
  // here.
  if (pPool == nullptr) return;
  // The links are cleared and pPool is reset before xmpoold, so no field of the input or its model
  // points into the deleted pool.
  forget_pool_links(input);
  source.pPool = nullptr;
  host::xmpoold(pPool);
}

}  // namespace

// Only pointers are cleared and no block is freed. With no model, the input's own arrays are still
// cleared.
void forget_pool_links(LevelizeInput& input) {
  if (LevModel* pModel = input.pModel) {
    pModel->usageMask = nullptr;
    for (int k = 0; k < pModel->classVarCount; ++k) pModel->classVars[k].levels = nullptr;
    for (int e = 0; e < pModel->glmEffectCount; ++e) {
      GlmEffect& effect = pModel->glmEffects[e];
      effect.levelTuples = nullptr;
      effect.namingTuples = nullptr;
      effect.fullRankCombos = nullptr;
      effect.columnMeans = nullptr;
    }
    pModel->paramNames = nullptr;
    pModel->paramLabels = nullptr;
  }
  input.aClassLevel = nullptr;
  input.aContValue = nullptr;
  input.azClassValue = nullptr;
  input.pClassValueBytes = nullptr;
  input.aLevelScratch = nullptr;
  input.apResponseLevel = nullptr;
  input.fit.aResponse = nullptr;
}

// The flag bits act independently and can be combined. The call returns 0 in every case, including
// a null input.
int zlevtrm(LevelizeInput* pInput, int flags) {
  if (pInput == nullptr) return 0;
  LevelizeInput& input = *pInput;
  host::MemoryPool* pPool = input.pSource != nullptr ? input.pSource->pPool : nullptr;
  // kTrmPool without a pool changes nothing. The other parts are then freed block by block as
  // usual.
  const bool bPoolGoes = (flags & kTrmPool) != 0 && pPool != nullptr;

  if ((flags & kTrmLevels) != 0 && input.pModel != nullptr) release_levels(input, pPool, bPoolGoes);
  if ((flags & kTrmWorkArrays) != 0 && input.pSource != nullptr) release_work_arrays(pInput);
  if ((flags & kTrmCallbacks) != 0) {
    input.fit.getY = nullptr;
    input.fit.getW = nullptr;
    for (void*& pOperation : input.fit.aOperation) pOperation = nullptr;
    input.init = nullptr;
    input.next = nullptr;
    input.values = nullptr;
    input.levelIndex = nullptr;
    input.pAfterLevelIndex = nullptr;
    input.rowHook = nullptr;
  }
  if ((flags & kTrmFit) != 0) {
    // When the pool is deleted below, the zlevfit release is skipped and only the fields are
    // reset.
    pool_release(bPoolGoes ? nullptr : pPool, input.fit.aResponse);
    if (!bPoolGoes && input.pSource != nullptr) zlevfit(pInput, kFitRelease);
    input.fit.pHead = nullptr;
    input.fit.aResponse = nullptr;
    input.fit.nResponse = 0;
    input.fit.p = 0;
  }
  if ((flags & kTrmReaders) != 0 && input.pSource != nullptr) {
    LevDataSource& source = *input.pSource;
    // The record buffers come from the anchor's general pool, not the data source's pool, so they
    // are released even when kTrmPool is set.
    host::MemoryPool* pGeneral = v_global_gcb_anchor->pGeneralPool;
    pool_release(pGeneral, source.pFormattedRecord);
    pool_release(pGeneral, source.pPlainRecord);
    source.nFormattedRecord = 0;
    source.nPlainRecord = 0;
    // A descriptor of 0 means none is held. Each held descriptor is returned once and then zeroed,
    // so a repeated call does not return it again.
    if (source.formattedDescriptor != 0) host::xvgett(source.formattedDescriptor);
    if (source.plainDescriptor != 0) host::xvgett(source.plainDescriptor);
    source.formattedDescriptor = 0;
    source.plainDescriptor = 0;
    input.pUserData = nullptr;
  }
  // The pool goes only after the levels, fit and readers have been handled, and before the thread
  // control is released.
  if (bPoolGoes) delete_source_pool(input);
  if ((flags & kTrmThreads) != 0) release_thread_control(pInput);
  return 0;
}

}  // namespace levelize
