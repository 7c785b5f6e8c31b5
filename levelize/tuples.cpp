// The effect-tuple pass of models that are not of full rank: a second read of the BY group
// that records, for every effect with class variables, the distinct combinations of its class
// levels (its level-combination count and level-tuple table). This is the calling-thread pass;
// with the level pass's workers kept, the effect-tuple workers collect the tuples (ThreadInit)
// and the calling thread reads, packs and merges.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/lev_model.h"
#include "host/message_names.h"
#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/level_threads.h"
#include "levelize/support.h"
#include "numeric/balanced_tree.h"
#include "record/bridge.h"

namespace levelize {

namespace {

constexpr int64_t kTupleKeyOffset = sizeof(host::BalancedTreeNode);

// The tuple key of an effect: its nested levels, then its crossed levels.
void fill_key(const GlmEffect& effect, const int32_t* aLevel, int32_t* aKey) {
  for (int i = 0; i < effect.nestCount; ++i) aKey[i] = aLevel[effect.nestList[i]];
  for (int i = 0; i < effect.crossCount; ++i)
    aKey[effect.nestCount + i] = aLevel[effect.crossList[i]];
}

// The status of an observation as zlevrgd forms it, from the values alone (responses, weight,
// frequency, continuous values); the first test that fails sets its bit.
int32_t value_status(const LevelizeInput& input, const LevModel& model, const double* y,
                     const double* w, const double* f) {
  const bool bZeroAllowed = (model.flags2 & effects::kLevZeroWeightsAllowed) != 0;
  const auto bad_weight = [&](double value) {
    return std::isnan(value) || (bZeroAllowed ? value < 0 : !(value > 0));
  };
  if (y != nullptr) {
    for (int r = 0; r < input.nResponse; ++r) {
      if (std::isnan(y[r])) return kObsResponseMissing;
    }
  }
  if (input.aWeight != nullptr && w != nullptr && bad_weight(*w)) return kObsWeightInvalid;
  if (input.pFreq != nullptr && f != nullptr && bad_weight(*f)) return kObsWeightInvalid;
  for (int j = 0; j < model.contVarCount; ++j) {
    if (std::isnan(input.aContValue[j])) return kObsUnusable;
  }
  return 0;
}

// The class levels of the current observation from its raw values, through the first worker's
// kept raw-value caches (a variable the level-index callback leaves out keeps its level): the
// status with kObsUnusable added for a value that is no level. Without constructed effects or
// own available values, the first unusable value ends the mapping.
int32_t cached_class_levels(LevelizeInput& input, LevThreadCtl& ctl, int32_t status,
                            bool bOwnValues) {
  const LevModel& model = *input.pModel;
  bool bFlags = false;
  if (input.levelIndex != nullptr) {
    input.levelIndex(ctl.aFlag, model.levelIndexArg, &input);
    bFlags = true;
  }
  for (int k = 0, iNumeric = 0, iChar = 0; k < model.classVarCount; ++k) {
    const LevVariable& var = model.classVars[k];
    const bool bNumeric = is_numeric(var);
    const void* pRaw = bNumeric ? static_cast<const void*>(&ctl.aRawNumeric[iNumeric++])
                                : ctl.aRawText[iChar].pText;
    const int32_t nRaw = bNumeric ? 8 : ctl.aRawText[iChar++].nLength;
    if (bFlags && ctl.aFlag[k] == 0) continue;
    int32_t level = -1;
    if (var.descriptor != nullptr) level = cached_level(&ctl, model, k, pRaw, nRaw);
    input.aClassLevel[k] = level;
    if (level < 0) status |= kObsUnusable;
    if (status != 0 && model.constructedCount == 0 && !bOwnValues) break;
  }
  return status;
}

// Whether every effect takes an observation that a class value made unusable (its constructed
// parts are available and each of its class variables has a level).
bool every_effect_takes(LevelizeInput& input, int32_t* pStatus) {
  LevModel& model = *input.pModel;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    if (effect.constructedCount > 0 && zlevCheckEftEXMISS(pStatus, &input, &model, e) == 0) {
      return false;
    }
    for (int i = 0; i < effect.classCount; ++i) {
      if (input.aClassLevel[effect.classArray[i]] < 0) return false;
    }
  }
  return true;
}

// Packs the observation's class levels into the current buffer, handing a full one over: false
// when a worker failed.
bool pack_levels(LevThreadCtl& ctl, const LevelizeInput& input, int* piCurrent, int32_t* pFailed) {
  LevBuffer& buffer = ctl.aBuffer[*piCurrent];
  std::memcpy(buffer.pCursor, input.aClassLevel,
              sizeof(int32_t) * static_cast<size_t>(input.pModel->classVarCount));
  ++buffer.nCount;
  buffer.pCursor += buffer.recordLength;
  if (buffer.nCount != buffer.nCapacity) return true;
  return hand_over_and_next(ctl, piCurrent, pFailed);
}

// Merges every worker's tuples of each effect into aTree, counting the new combinations.
void merge_tuples(LevThreadCtl& ctl, LevModel& model, host::MemoryPool* pPool,
                  host::BalancedTreeNode** aTree) {
  for (int iTuple = 0; iTuple < ctl.nEffect; ++iTuple) {
    const int e = ctl.aEffect[iTuple];
    GlmEffect& effect = model.glmEffects[e];
    const int64_t nKey = 4 * int64_t{effect.classCount};
    for (int iWorker = 0; iWorker < ctl.nWorker; ++iWorker) {
      host::KernelTree* pTree = ctl.aWorker[iWorker].aTupleTree[iTuple];
      for (const void* pKey = ctl.pAvl->first(pTree); pKey != nullptr;
           pKey = ctl.pAvl->next(pTree, pKey)) {
        auto* pNode = static_cast<host::BalancedTreeNode*>(
            pool_bytes(pPool, kTupleKeyOffset + nKey, kZeroFill));
        if (pNode == nullptr) break;
        std::memcpy(reinterpret_cast<char*>(pNode) + kTupleKeyOffset, pKey,
                    static_cast<size_t>(nKey));
        if (numeric::ztrebdf(&aTree[e], pNode, nKey, kTupleKeyOffset, &Compare) == pNode) {
          ++effect.levelComboCount;
        } else {
          pool_free(pPool, pNode);
        }
      }
    }
  }
}

// The threaded variant (the effect-tuple workers are ready): the calling thread reads every
// observation, maps its raw class values to level indexes through the first worker's kept
// raw-value caches, packs the usable ones into buffers for the workers and merges their tuples
// into aTree. False when a worker failed (reported by CleanupEThreads; nothing merged).
bool threaded_tuples(LevelizeInput& input, host::MemoryPool* pPool, host::BalancedTreeNode** aTree,
                     double* y, double* w, double* f) {
  LevModel& model = *input.pModel;
  LevThreadCtl& ctl = *input.pThreadCtl;
  const bool bOwnValues = (model.flags2 & effects::kLevOwnAvailableValues) != 0;
  ctl.status = 0;
  empty_buffers(ctl);
  int iCurrent = 0;
  ctl.nObservation = 0;
  ctl.bRunning = 1;
  int32_t failed = 0;
  bool bOk = true;
  input.init(&input);
  while (bOk && input.next(&input) != 0) {
    void* const aOut[] = {input.aContValue, ctl.aRawNumeric, ctl.aRawText, y, w, f};
    input.values(&input, "zubywf", aOut);
    ++ctl.nObservation;
    int32_t status = value_status(input, model, y, w, f);
    if (status != 0 && !bOwnValues) continue;
    status = cached_class_levels(input, ctl, status, bOwnValues);
    if ((status & kObsUnusable) != 0 && model.constructedCount > 0 &&
        every_effect_takes(input, &status)) {
      status &= ~(kObsUnusable | kObsMembersAllMissing);
    }
    if (status != 0 && !bOwnValues) continue;
    bOk = pack_levels(ctl, input, &iCurrent, &failed);
  }
  if (bOk) bOk = finish_hand_over(ctl, iCurrent, &failed);
  if (!bOk) {
    ctl.status = failed == host::kWorkerNoMemory ? 56 : 55;
    CleanupEThreads(&input);
    return false;
  }
  merge_tuples(ctl, model, pPool, aTree);
  CleanupEThreads(&input);
  return true;
}

}  // namespace

// Step 12 of the driver. 0 done; kLevTuplesFailed when the pass could not be made.
int effect_tuple_pass(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  host::MemoryPool* pSourcePool = input.pSource->pPool;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    GlmEffect& effect = model.glmEffects[e];
    effect.levelComboCount = effect.classCount == 0 ? 1 : 0;
  }
  if (model.classVarCount <= 0) return 0;

  host::MemoryPool* pPool = host::xmpoolc(nullptr, 1024, 0x1006);
  if (pPool == nullptr) return kLevTuplesFailed;
  auto** aTree = pool_array<host::BalancedTreeNode*>(pPool, model.glmEffectCount);
  auto** aSpare = pool_array<host::BalancedTreeNode*>(pPool, model.glmEffectCount);
  const bool bOutAreas = (model.flags & effects::kLevTupleNoResponse) == 0;
  double* y = bOutAreas ? pool_array<double>(pPool, std::max(input.nResponse, 1)) : nullptr;
  double* w = bOutAreas ? pool_array<double>(pPool, 1) : nullptr;
  double* f = bOutAreas ? pool_array<double>(pPool, 1) : nullptr;
  if (aTree == nullptr || aSpare == nullptr) {
    host::xmpoold(pPool);
    return kLevTuplesFailed;
  }

  const bool bOwnValues = (model.flags2 & effects::kLevOwnAvailableValues) != 0;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    GlmEffect& effect = model.glmEffects[e];
    pool_release(pSourcePool, effect.levelTuples);
  }
  bool bThreaded = false;
  if (input.threaded != 0) {
    bThreaded = ThreadInit(pInput) != 0;
    if (!bThreaded) CleanupEThreads(pInput);
  }
  if (bThreaded && !threaded_tuples(input, pPool, aTree, y, w, f)) {
    // The workers failed (174/66 and the worker's message are out): the model gets no level
    // combinations, and the levelization fails rather than leave effects without columns (its
    // caller abandons the BY group).
    host::xmpoold(pPool);
    record::log_message(msg::impute::kSet, msg::impute::kLevelCombinationsModelS);
    return kLevTuplesFailed;
  }
  if (!bThreaded) input.init(pInput);
  while (!bThreaded && input.next(pInput) != 0) {
    const int32_t status = zlevrgd(pInput, y, w, f);
    if (!bOwnValues && (status & ~(kObsClassUnmatched | kObsMembersAllMissing)) != 0) continue;
    for (int e = 0; e < model.glmEffectCount; ++e) {
      const GlmEffect& effect = model.glmEffects[e];
      if (effect.classCount == 0) continue;
      host::BalancedTreeNode*& pSpare = aSpare[e];
      if (pSpare == nullptr) {
        pSpare = static_cast<host::BalancedTreeNode*>(
            pool_bytes(pPool, kTupleKeyOffset + 4 * int64_t{effect.classCount}, kZeroFill));
        if (pSpare == nullptr) break;
      }
      auto* aKey = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(pSpare) + kTupleKeyOffset);
      fill_key(effect, input.aClassLevel, aKey);
      if (bOwnValues &&
          std::any_of(aKey, aKey + effect.classCount, [](int32_t l) { return l < 0; })) {
        continue;
      }
      if (numeric::ztrebdf(&aTree[e], pSpare, 4 * int64_t{effect.classCount}, kTupleKeyOffset,
                           &Compare) == pSpare) {
        ++model.glmEffects[e].levelComboCount;
        pSpare = nullptr;
      }
    }
  }

  // Tables: one row per tuple in the tree's order, the crossed levels followed by the nested.
  for (int e = 0; e < model.glmEffectCount; ++e) {
    GlmEffect& effect = model.glmEffects[e];
    const int c = effect.classCount;
    if (c == 0 || effect.levelComboCount == 0) continue;
    effect.levelTuples =
        pool_array<int32_t>(pSourcePool, static_cast<int64_t>(effect.levelComboCount) * c);
    if (effect.levelTuples == nullptr) break;
    int64_t iRow = 0;
    for (auto* pNode = numeric::ztreord(aTree[e]); pNode != nullptr;
         pNode = numeric::ztreord(aTree[e])) {
      const auto* aKey =
          reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(pNode) + kTupleKeyOffset);
      int32_t* aRow = effect.levelTuples + iRow * c;
      std::memcpy(aRow, aKey + effect.nestCount,
                  sizeof(int32_t) * static_cast<size_t>(effect.crossCount));
      std::memcpy(aRow + effect.crossCount, aKey,
                  sizeof(int32_t) * static_cast<size_t>(effect.nestCount));
      ++iRow;
    }
  }
  host::xmpoold(pPool);
  return 0;
}

}  // namespace levelize
