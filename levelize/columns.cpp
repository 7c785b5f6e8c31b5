// Per-effect column and label services: the columns of one effect or of a run of effects that
// share one observation cell, the true level and label length behind a design column's level
// tuple, and the level tables of constructed effects. Library services for programs that name
// and inspect design columns; the procedure calls none of them.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/lev_model.h"
#include "host/service.h"
#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/level_pass.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

// The index of the record a constructed effect is evaluated through (its head record when it
// continues another).
int head_of(const LevModel& model, int iConstructed) {
  const effects::ConstructedEffect& ce = model.constructedEffects[iConstructed];
  return ce.continuation != 0 ? ce.headIndex : iConstructed;
}

// The coded label of a level under a parameterization code, or null for the level itself.
const char* coded_label(int32_t code) {
  // The %d is filled with the level index plus 1 by zlevEfClassLevelTrue, so level 8 under code 4
  // reads POLY9; codes 1 and 4 share one text.
  switch (code) {
    case 1:
    case 4:
      return "POLY%d";
    case 3:
      return "OREF%d";
    case 5:
      return "OPOLY%d";
    case 8:
      return "OORD%d";
    case 10:
      return "OBATH%d";
    default:
      return nullptr;
  }
}

// A size of 0 or less gives null without calling the allocator, so callers treat an empty table
// like a failed allocation.
void* try_bytes(host::MemoryPool* pPool, int64_t nBytes) {
  return nBytes > 0 ? record::vmalcp_handler(pPool, nBytes, kPlain) : nullptr;
}

}  // namespace

int zlevGetEfCols(LevelizeInput* pInput, int iEffect, double* aRow) {
  LevModel& model = *pInput->pModel;
  const GlmEffect& effect = model.glmEffects[iEffect];
  // All marks are cleared before any evaluation, so a head record shared by two entries is never
  // cleared after it has been evaluated.
  for (int i = 0; i < effect.constructedCount; ++i) {
    model.constructedEffects[head_of(model, effect.constructedList[i])].evaluated = 0;
  }
  for (int i = 0; i < effect.constructedCount; ++i) {
    zlevGetEftVarCols(pInput, effect.constructedList[i]);
  }
  // Only this effect's segment of aRow is zeroed and rebuilt; columns outside it keep whatever the
  // caller put there.
  double* aSegment = aRow + effect.firstColumn;
  record::vzfdl(aSegment, effect.columnCount, 0.0);
  if (effect.columnCount > 0) build_effect_columns(pInput, iEffect, aSegment);
  // 1 only for an effect made of exactly one constructed effect with no continuous or class
  // variables.
  return effect.constructedCount == 1 && effect.contCount == 0 && effect.classCount == 0 ? 1 : 0;
}

int zlevGetEfNosepCols(LevelizeInput* pInput, int iEffect, int nEffect, double* aRow, int) {
  LevModel& model = *pInput->pModel;
  const GlmEffect& first = model.glmEffects[iEffect];
  int nRun = nEffect;
  // With nEffect 0 the run extends while the next effect is a continuation with the same
  // constructed count; the last effect alone gives a run of 1.
  if (nRun == 0) {
    nRun = 1;
    while (iEffect + nRun < model.glmEffectCount) {
      const GlmEffect& next = model.glmEffects[iEffect + nRun];
      if (next.constructedCount != first.constructedCount || next.continuation == 0) break;
      ++nRun;
    }
  }
  // A given count is cut to the effects that remain.
  nRun = std::min(nRun, model.glmEffectCount - iEffect);
  // Unlike zlevGetEfCols, every constructed effect of the model is cleared, not only those of the
  // run.
  for (int c = 0; c < model.constructedCount; ++c) model.constructedEffects[c].evaluated = 0;
  int64_t nColumn = 0;
  for (int e = iEffect; e < iEffect + nRun; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    for (int i = 0; i < effect.constructedCount; ++i) {
      zlevGetEftVarCols(pInput, head_of(model, effect.constructedList[i]));
    }
    // Negative column counts add nothing.
    nColumn += std::max(effect.columnCount, 0);
  }
  // The run is zeroed as one span from the first effect's first column, so its effects are
  // expected to lie in consecutive columns (x and A*x: columns 3 to 5, 3 returned).
  record::vzfdl(aRow + first.firstColumn, nColumn, 0.0);
  EffectCell* aCell = model.effectCells;
  for (int e = iEffect; e < iEffect + nRun; ++e) {
    // Writes into the model's shared cell table: each later effect of the run takes the first
    // effect's cell before its columns are built.
    if (e > iEffect && aCell != nullptr) aCell[e] = aCell[iEffect];
    const GlmEffect& effect = model.glmEffects[e];
    if (effect.columnCount > 0) build_effect_columns(pInput, e, aRow + effect.firstColumn);
  }
  return static_cast<int>(nColumn);
}

void zlevEfClassLevelTrue(const LevModel* pModel, int iEffect, const int32_t* aTuple, char** azText,
                          double* aValue) {
  const LevModel& model = *pModel;
  const GlmEffect& effect = model.glmEffects[iEffect];
  for (int i = 0; i < effect.classCount; ++i) {
    const LevVariable& var = model.classVars[effect.classArray[i]];
    // Tuple components come in effect order: constructed components first, then one level per
    // class variable.
    const int32_t l = aTuple[effect.constructedCount + i];
    if (const char* zFormat = coded_label(var.paramCode)) {
      const host::MsgArg arg = host::MsgArg::integer(l + 1);
      // Coded labels are formatted into azText[i] with a limit of 32.
      host::xpsstr(azText[i], 32, zFormat, &arg, 1);
      continue;
    }
    const LevelList* pList = var.levels;
    // A level without a list or out of range leaves both outputs for that variable untouched.
    if (pList == nullptr || l < 0 || l >= pList->nLevel) continue;
    if (is_numeric(var)) {
      aValue[i] = pList->aRaw[l].value;
    } else {
      // Raw text is copied without a terminator, so the caller's buffer must start zeroed.
      std::memcpy(azText[i], pList->aRaw[l].pText, static_cast<size_t>(pList->aRaw[l].nLength));
    }
  }
}

int32_t zlevLenLevelLabel(const LevModel* pModel, int iEffect, const int32_t* aTuple) {
  const LevModel& model = *pModel;
  const GlmEffect& effect = model.glmEffects[iEffect];
  int32_t n = 0;
  for (int i = 0; i < effect.constructedCount; ++i) {
    const effects::ConstructedEffect& ce = model.constructedEffects[effect.constructedList[i]];
    const int32_t l = aTuple[i];
    // One separator per component, plus the label when the constructed effect has labels.
    n += 1;
    if (ce.labels != nullptr && ce.labelLengths != nullptr && l >= 0) n += ce.labelLengths[l];
  }
  for (int i = 0; i < effect.classCount; ++i) {
    const LevVariable& var = model.classVars[effect.classArray[i]];
    if (var.omitFromLabels != 0) continue;
    const int32_t l = aTuple[effect.constructedCount + i];
    // The digits of l + 1, less one: l = 8 gives trunc(log10 9.5) = 0 and 6 for "POLY9" plus a
    // separator; l = 9 gives 1 and 7.
    const double digits = std::trunc(std::log10(l + 1.5));
    switch (var.paramCode) {
      case 1:
      case 3:
      case 4:
      case 8:
        n += static_cast<int32_t>(digits) + 6;
        break;
      case 5:
      case 10:
        // Five-letter prefixes: code 10 at level 99 gives 2 + 7 = 9 for "OBATH100" and its
        // separator.
        n += static_cast<int32_t>(digits) + 7;
        break;
      default: {
        const LevelList* pList = var.levels;
        n += 1;
        if (pList != nullptr && l >= 0 && l < pList->nLevel) {
          n += record::wzstrip(pList->aText[l], pList->nWidth);
        }
        break;
      }
    }
  }
  return n;
}

int zlevMapEftLevInverse(host::MemoryPool* pPool, LevModel* pModel) {
  // A null pool falls back to the global scratch pool.
  if (pPool == nullptr) pPool = v_global_gcb_anchor->pScratchPool;
  LevModel& model = *pModel;
  const bool bFullRank = (model.flags & effects::kLevFullRank) != 0;
  for (int c = 0; c < model.constructedCount; ++c) {
    effects::ConstructedEffect& ce = model.constructedEffects[c];
    if (ce.type == effects::kConstructedMultimember) {
      const int64_t nColumn = ce.columnCount;
      const int64_t nMember = ce.classCount;
      // The first unusable effect returns 1; tables already made for earlier effects stay
      // attached.
      if (nColumn <= 0 || nMember <= 0) return 1;
      auto* aTable = static_cast<int32_t*>(try_bytes(pPool, 4 * nColumn * nMember));
      if (aTable == nullptr) return 1;
      std::fill(aTable, aTable + nColumn * nMember, -1);
      for (int64_t k = 0; k < nMember; ++k) {
        const int32_t* aMap = ce.memberLevelMaps != nullptr ? ce.memberLevelMaps[k] : nullptr;
        const int32_t nLevel = model.classVars[ce.classList[k]].levelCount;
        for (int32_t l = 0; aMap != nullptr && l < nLevel; ++l) {
          // Member k's row holds level l at the column its map gives, -1 elsewhere; map entries
          // outside the columns are skipped and a later level mapped to the same column wins. Maps
          // A {0,2}, B {1,2,0} give rows 0 -1 1 and 2 0 1.
          if (aMap[l] >= 0 && aMap[l] < nColumn) aTable[k * nColumn + aMap[l]] = l;
        }
      }
      ce.memberInverse = aTable;
    } else if (ce.type == effects::kConstructedCollection && ce.columnCount != ce.contCount) {
      const int64_t nWidth = ce.columnCount - ce.contCount;
      const int64_t nClass = ce.classCount;
      if (nWidth <= 0 || nClass <= 0) return 1;
      auto* aTable = static_cast<int32_t*>(try_bytes(pPool, 4 * nWidth * nClass));
      if (aTable == nullptr) return 1;
      std::fill(aTable, aTable + nWidth * nClass, -1);
      int64_t at = 0;
      for (int64_t k = 0; k < nClass; ++k) {
        const int32_t nLevel = model.classVars[ce.classList[k]].levelCount;
        const int32_t nUsed = bFullRank ? nLevel - 1 : nLevel;
        // Each class variable's levels follow those of the earlier ones, one fewer in a full-rank
        // model: A with 2 levels and B with 3 give rows 0 -1 -1 and -1 0 1.
        for (int32_t i = 0; i < nUsed && at + i < nWidth; ++i) aTable[k * nWidth + at + i] = i;
        at += std::max(nUsed, 0);
      }
      ce.classLevels = aTable;
    }
  }
  return 0;
}

}  // namespace levelize
