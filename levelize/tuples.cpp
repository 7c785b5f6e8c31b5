// The effect-tuple pass of models that are not of full rank: a second read of the BY group
// that records, for every effect with class variables, the distinct combinations of its class
// levels (its level-combination count and level-tuple table). This is the calling-thread pass;
// the effect-level workers take it over when they are ready (ThreadInit).

#include <algorithm>
#include <cstring>

#include "effects/lev_model.h"
#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/pending.h"
#include "levelize/support.h"
#include "numeric/balanced_tree.h"

namespace levelize {

namespace {

constexpr int64_t kTupleKeyOffset = sizeof(host::BalancedTreeNode);

// The tuple key of an effect: its nested levels, then its crossed levels.
void fill_key(const GlmEffect& effect, const int32_t* aLevel, int32_t* aKey) {
  for (int i = 0; i < effect.nestCount; ++i) aKey[i] = aLevel[effect.nestList[i]];
  for (int i = 0; i < effect.crossCount; ++i)
    aKey[effect.nestCount + i] = aLevel[effect.crossList[i]];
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

  if (input.threaded != 0) {
    if (ThreadInit(pInput) != 0) {
      host::xmpoold(pPool);
      return kLevTuplesFailed;  // the effect-level workers are not part of this pass yet
    }
    if (input.threaded != 0) CleanupEThreads(pInput);
  }

  const bool bOwnValues = (model.flags2 & effects::kLevOwnAvailableValues) != 0;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    GlmEffect& effect = model.glmEffects[e];
    pool_release(pSourcePool, effect.levelTuples);
  }
  input.init(pInput);
  while (input.next(pInput) != 0) {
    const int32_t status = zlevrgd(pInput, y, w, f);
    if (!bOwnValues && (status & ~(kObsClassUnmatched | kObsMembersAllMissing)) != 0) continue;
    for (int e = 0; e < model.glmEffectCount; ++e) {
      const GlmEffect& effect = model.glmEffects[e];
      if (effect.classCount == 0) continue;
      host::BalancedTreeNode*& pSpare = aSpare[e];
      if (pSpare == nullptr) {
        pSpare = static_cast<host::BalancedTreeNode*>(
            pool_bytes(pPool, kTupleKeyOffset + 4 * effect.classCount, kZeroFill));
        if (pSpare == nullptr) break;
      }
      auto* aKey = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(pSpare) + kTupleKeyOffset);
      fill_key(effect, input.aClassLevel, aKey);
      if (bOwnValues &&
          std::any_of(aKey, aKey + effect.classCount, [](int32_t l) { return l < 0; })) {
        continue;
      }
      if (numeric::ztrebdf(&aTree[e], pSpare, 4 * effect.classCount, kTupleKeyOffset, &Compare) ==
          pSpare) {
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
