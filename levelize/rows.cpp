// Design rows: the coded design row of the current observation (zlevrgx), built effect by effect
// from the class levels and continuous products that zlevrgd left, without allocation: the
// Kronecker products of the level codes are formed in place inside the row.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/lev_model.h"
#include "host/service.h"
#include "levelize/constructed.h"
#include "levelize/level_pass.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

// Clamps a negative level count to 0, so the code widths, block sizes and mixed-radix multipliers
// built from it are never negative.
int32_t levels_of(const LevModel& model, int32_t iClass) {
  return std::max(model.classVars[iClass].levelCount, 0);
}

// The precondition for every level lookup below: a level indexes its variable's level list only
// when it is in [0, nLevel).
bool level_in_range(int32_t level, int32_t nLevel) {
  return level >= 0 && level < nLevel;
}

// Columns of the code of crossed variable i of effect e: L - 1, or L for the first crossed
// variable of the first effect of a model without intercept.
int32_t code_width(const LevModel& model, int iEffect, int i, int32_t nLevel) {
  // Example: a variable with 3 levels takes 2 columns, but 3 when it is the first crossed variable
  // of effect 0 and the model has no intercept.
  const bool bIndicator = i == 0 && iEffect == 0 && (model.flags & effects::kLevNoIntercept) != 0;
  return bIndicator ? nLevel : nLevel - 1;
}

bool has_level_weights(const LevelizeInput& input, const GlmEffect& effect) {
  // The weighted path needs both the per-variable weight table and the effect's naming tuples; it
  // is taken only when at least one class variable of the effect has its own weight vector.
  if (input.aLevelWeight == nullptr || effect.namingTuples == nullptr) return false;
  for (int i = 0; i < effect.classCount; ++i) {
    if (input.aLevelWeight[effect.classArray[i]] != nullptr) return true;
  }
  return false;
}

// The level-weight path: every column of the class part starts at the product; each class
// variable then weights the column by its level's weight (with a weight vector) or keeps it
// only when the observation's level is the column's (times the level's code value for a
// crossed variable). Column levels come from the effect's naming tuple table.
int level_weight_part(LevelizeInput& input, int iEffect, double* aSegment, double product) {
  const LevModel& model = *input.pModel;
  const GlmEffect& effect = model.glmEffects[iEffect];
  const int nColumn = effect.classColumns;
  for (int k = 0; k < nColumn; ++k) aSegment[k] = product;
  // iTuple is this variable's position within a naming-tuple row: constructed entries come first,
  // then crossed, then nested, matching the calls below.
  auto apply = [&](int32_t v, int iTuple, bool bCrossed, int iCrossed) {
    const LevVariable& var = model.classVars[v];
    const double* aWeight = input.aLevelWeight[v];
    const int32_t level = input.aClassLevel[v];
    for (int k = 0; k < nColumn; ++k) {
      const int32_t* aRow = effect.namingTuples + static_cast<int64_t>(k) * effect.namingRowWidth;
      const int32_t columnLevel = aRow[iTuple];
      double& cell = aSegment[k];
      if (aWeight != nullptr) {
        // A missing cell stays missing rather than being multiplied.
        cell = is_missing(cell) ? cell : cell * aWeight[columnLevel];
        continue;
      }
      if (level != columnLevel) {
        cell = 0;
        continue;
      }
      if (!bCrossed) continue;
      const int32_t n = code_width(model, iEffect, iCrossed, levels_of(model, v));
      double value = numeric::kHostMissing;
      // For a crossed variable, the cell is scaled by the code value at the observation's level. A
      // level at or past the code width gives 0, and a failed code lookup makes the cell missing.
      if (level >= 0 && n > 0 && zlevflr(&var, input.aLevelScratch, level, n, 1) != 0) {
        value = level < n ? input.aLevelScratch[level] : 0;
      }
      cell = is_missing(value) ? value : cell * value;
    }
  };
  const int nConstructed = effect.constructedCount;
  for (int i = effect.nestCount - 1; i >= 0; --i) {
    apply(effect.nestList[i], nConstructed + effect.crossCount + i, false, i);
  }
  for (int i = 0; i < effect.crossCount; ++i) apply(effect.crossList[i], nConstructed + i, true, i);
  return 1;
}

}  // namespace

// Writes the n code values of `level` into aOut after zeroing them, and returns 1. It returns 0
// without writing when n <= 0 or the level is out of range. The reference level comes from the
// level list, else the last level.
int zlevflr(const LevVariable* pVar, double* aOut, int32_t level, int32_t n, double scale) {
  const int32_t nLevel = pVar->levelCount;
  if (n <= 0 || !level_in_range(level, nLevel)) return 0;
  record::vzfdl(aOut, n, 0.0);
  const LevelList* pList = pVar->levels;
  const int32_t r = pList != nullptr ? pList->iReference : nLevel - 1;
  const int32_t l = level;
  switch (pVar->paramCode) {
    // Example: 3 levels, reference 2, n = 2. Level 0 gives [s, 0] and level 1 gives [0, s]. The
    // reference gives [-s, -s] under code 0 and [0, 0] under code 2. Levels above the reference
    // move down one column.
    case 0:
    case 2:
      if (l < r) {
        if (l < n) aOut[l] = scale;
      } else if (l == r) {
        if (pVar->paramCode == 0) record::vzfdl(aOut, n, -scale);
      } else if (l - 1 < n) {
        aOut[l - 1] = scale;
      }
      break;
    case 4: {
      // The base is the level's raw numeric value when the level list has one, else level + 1.
      // Example: g = 2, n = 3 gives 2s, 4s, 8s. A zero base leaves the zeros.
      const double g = is_numeric(*pVar) && pList != nullptr && pList->aRaw != nullptr
                           ? pList->aRaw[l].value
                           : l + 1.0;
      if (g != 0) {
        for (int i = 0; i < n; ++i) aOut[i] = std::pow(g, i + 1) * scale;
      }
      break;
    }
    case 7:
      // The first `level` columns are set. Example: level 2, n = 3 gives [s, s, 0].
      for (int i = 0; i < l && i < n; ++i) aOut[i] = scale;
      break;
    case 9: {
      // Example: n = 2, so m = 3 and s = scale·sqrt(4.5/8) = 0.75·scale. Level 1 gives [0.75,
      // -0.75]·scale.
      const double m = n + 1.0;
      const double s = scale * std::sqrt(1.5 * m / (m * m - 1));
      for (int i = 0; i < n; ++i) aOut[i] = i < l ? s : -s;
      break;
    }
    default:
      // Falls back to a precomputed coding matrix with nLevel - 1 values per level row. Only the
      // first n of those values are copied.
      if (pList != nullptr && pList->aCoding != nullptr) {
        const int32_t p = nLevel - 1;
        const double* aRow = pList->aCoding + static_cast<int64_t>(l) * p;
        for (int i = 0; i < n && i < p; ++i) aOut[i] = aRow[i] * scale;
      }
      break;
  }
  return 1;
}

// In-place Kronecker product, segment-major: [a, b] by [x, y] becomes [ax, ay, bx, by]. Walking i
// backwards reads each source value before its slot is overwritten. aSegment must have room for
// width·count values.
void zlevCrossMultiply(double* aSegment, int64_t width, const double* aVector, int64_t count) {
  if (width <= 0 || count <= 0) return;
  for (int64_t i = width - 1; i >= 0; --i) {
    const double value = aSegment[i];
    for (int64_t j = count - 1; j >= 0; --j) aSegment[i * count + j] = value * aVector[j];
  }
}

// Vector-major variant: [a, b] by [x, y] becomes [ax, bx, ay, by]. Block 0 holds the source, so it
// is written last (j runs downwards).
void zlevEffCrossMultiply(double* aSegment, int64_t width, const double* aVector, int64_t count) {
  if (width <= 0 || count <= 0) return;
  for (int64_t j = count - 1; j >= 0; --j) {
    for (int64_t i = 0; i < width; ++i) aSegment[j * width + i] = aVector[j] * aSegment[i];
  }
}

int zlevpar(LevelizeInput* pInput, int iEffect, double* aSegment) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  const GlmEffect& effect = model.glmEffects[iEffect];
  // The effect's cell product scales every written value. Without effect cells it is 1.
  const double product = model.effectCells != nullptr ? model.effectCells[iEffect].product : 1.0;

  if (has_level_weights(input, effect)) return level_weight_part(input, iEffect, aSegment, product);

  // Not of full rank: only the single column at the cell's level index is set. An index outside
  // the class columns writes nothing and returns 0.
  if ((model.flags & effects::kLevFullRank) == 0) {
    const int64_t i = model.effectCells != nullptr ? model.effectCells[iEffect].levelIndex : -1;
    if (i < 0 || i >= effect.classColumns) return 0;
    aSegment[i] = product;
    return 1;
  }

  // Every class level must be a level of its variable: otherwise the row is undefined and
  // nothing is written.
  for (int i = 0; i < effect.classCount; ++i) {
    const int32_t v = effect.classArray[i];
    if (!level_in_range(input.aClassLevel[v], levels_of(model, v))) return -1;
  }

  // Mixed-radix index over the nested variables, with the last one varying fastest. Example:
  // nested variables of 2 and 3 levels at levels (1, 2) give u = 2 + 3·1 = 5. The crossed block
  // then starts at u·nBlock.
  int64_t u = 0;
  int64_t multiplier = 1;
  for (int i = effect.nestCount - 1; i >= 0; --i) {
    const int32_t v = effect.nestList[i];
    u += multiplier * input.aClassLevel[v];
    multiplier *= levels_of(model, v);
  }
  if (effect.crossCount == 0) {
    aSegment[u] = product;
    return 1;
  }

  int64_t nBlock = 1;
  for (int i = 0; i < effect.crossCount; ++i) {
    // nBlock is the product of the crossed code widths. A crossed variable with one level or none
    // makes it 0, and the effect then writes nothing.
    nBlock *= std::max(code_width(model, iEffect, i, levels_of(model, effect.crossList[i])), 0);
  }
  if (nBlock == 0) return 0;

  double* aBlock = aSegment + u * nBlock;
  const int32_t v0 = effect.crossList[0];
  const int32_t n0 = code_width(model, iEffect, 0, levels_of(model, v0));
  // An indicator-coded first variable gets the product at its level's column. Any other first
  // variable is coded by zlevflr with the product as scale.
  if (n0 == levels_of(model, v0)) {
    record::vzfdl(aBlock, n0, 0.0);
    aBlock[input.aClassLevel[v0]] = product;
  } else {
    zlevflr(&model.classVars[v0], aBlock, input.aClassLevel[v0], n0, product);
  }
  int64_t width = n0;
  for (int i = 1; i < effect.crossCount; ++i) {
    const int32_t v = effect.crossList[i];
    // Later crossed variables are always L - 1 wide. Each one widens the block by a Kronecker
    // product through aLevelScratch, which must hold n values. Example: widths 2 and 2 give 4
    // columns.
    const int32_t n = levels_of(model, v) - 1;
    zlevflr(&model.classVars[v], input.aLevelScratch, input.aClassLevel[v], n, 1.0);
    zlevCrossMultiply(aBlock, width, input.aLevelScratch, n);
    width *= n;
  }
  return 1;
}

int build_effect_columns(LevelizeInput* pInput, int iEffect, double* aSegment) {
  const LevModel& model = *pInput->pModel;
  const GlmEffect& effect = model.glmEffects[iEffect];
  int nRemaining = effect.constructedCount;
  int64_t width = 0;
  int result = 1;
  // When the effect has class or continuous variables, or no constructed effects, the class part
  // seeds the segment. Otherwise the last constructed effect's values are copied in as the seed.
  // The remaining constructed effects are then multiplied in from last to first, each multiplying
  // the width.
  if (effect.contCount > 0 || effect.classCount > 0 || effect.constructedCount == 0) {
    result = zlevpar(pInput, iEffect, aSegment);
    width = effect.classColumns;
  } else {
    const effects::ConstructedEffect& last =
        model.constructedEffects[effect.constructedList[nRemaining - 1]];
    if (last.values != nullptr && last.columnCount > 0) {
      std::memcpy(aSegment, last.values, sizeof(double) * static_cast<size_t>(last.columnCount));
    }
    width = last.columnCount;
    --nRemaining;
  }
  for (int i = nRemaining - 1; i >= 0; --i) {
    const effects::ConstructedEffect& ce = model.constructedEffects[effect.constructedList[i]];
    zlevEffCrossMultiply(aSegment, width, ce.values, ce.columnCount);
    width *= ce.columnCount;
  }
  return result;
}

int zlevrgx(LevelizeInput* pInput, const double* aCont, const int32_t* aLevel, double* aRow) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  // The caller's arrays are copied into the input's own arrays unless they already are those
  // arrays, so zlevpar and the hook always read input.aContValue and input.aClassLevel.
  if (aCont != nullptr && aCont != input.aContValue && model.contVarCount > 0) {
    std::memcpy(input.aContValue, aCont, sizeof(double) * static_cast<size_t>(model.contVarCount));
  }
  if (aLevel != nullptr && aLevel != input.aClassLevel && model.classVarCount > 0) {
    std::memcpy(input.aClassLevel, aLevel,
                sizeof(int32_t) * static_cast<size_t>(model.classVarCount));
  }
  const UsageMask* pMask = model.usageMask;
  // Every evaluated flag is cleared before any unmasked constructed effect is evaluated for this
  // row.
  for (int c = 0; c < model.constructedCount; ++c) model.constructedEffects[c].evaluated = 0;
  for (int c = 0; c < model.constructedCount; ++c) {
    if (!masked_out(pMask, pMask ? pMask->aConstructed : nullptr, c)) zlevGetEftVarCols(pInput, c);
  }
  if (input.rowHook != nullptr) input.rowHook(pInput);
  // The row is zeroed after the hook, so every column that no effect writes stays 0.
  record::vzfdl(aRow, model.columnCount, 0.0);

  bool bUndefined = false;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    if (masked_out(pMask, pMask ? pMask->aEffect : nullptr, e)) continue;
    const GlmEffect& effect = model.glmEffects[e];
    if (effect.columnCount <= 0) continue;
    // An undefined effect does not stop the loop: the other effects are still written, and the
    // call returns -1.
    if (build_effect_columns(pInput, e, aRow + effect.firstColumn) < 0) bUndefined = true;
  }
  return bUndefined ? -1 : model.glmEffectCount;
}

// Adds weight times the cross-products of the design row, followed by nExtra extra values, into
// the packed matrix addressed through zisub. With full rank, the row is built in the scratch pool,
// and a failed allocation returns 0 with nothing added.
int zlevscp(LevelizeInput* pInput, double* aMatrix, int nExtra, const double* aExtra,
            double weight) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  const int nColumn = model.columnCount;
  if ((model.flags & effects::kLevFullRank) != 0) {
    host::MemoryPool* pScratch = v_global_gcb_anchor->pScratchPool;
    double* aRow = pool_array<double>(pScratch, nColumn + nExtra);
    if (aRow == nullptr) return 0;
    zlevrgx(pInput, input.aContValue, input.aClassLevel, aRow);
    for (int a = 0; a < nExtra; ++a) aRow[nColumn + a] = aExtra[a];
    const int result = numeric::zscp(aRow, nColumn + nExtra, aMatrix, weight);
    pool_free(pScratch, aRow);
    return result;
  }
  // Not of full rank: one non-zero column per effect (its first column plus its level index).
  const EffectCell* aCell = model.effectCells;
  // Each effect contributes at most one non-zero column, with its cell product as the value.
  // Effects with a negative level index are skipped, and j <= i fills only the lower triangle.
  for (int i = 0; i < model.glmEffectCount; ++i) {
    const GlmEffect& ei = model.glmEffects[i];
    if (aCell[i].levelIndex < 0) continue;
    const int32_t ci = ei.firstColumn + static_cast<int32_t>(aCell[i].levelIndex);
    for (int j = 0; j <= i; ++j) {
      if (aCell[j].levelIndex < 0) continue;
      const int32_t cj =
          model.glmEffects[j].firstColumn + static_cast<int32_t>(aCell[j].levelIndex);
      aMatrix[numeric::zisub(ci, cj)] += weight * aCell[i].product * aCell[j].product;
    }
  }
  // Each extra value becomes row nColumn + a. It is crossed with every effect's column and with
  // the extras up to itself.
  for (int a = 0; a < nExtra; ++a) {
    const int32_t row = nColumn + a;
    for (int j = 0; j < model.glmEffectCount; ++j) {
      if (aCell[j].levelIndex < 0) continue;
      const int32_t cj =
          model.glmEffects[j].firstColumn + static_cast<int32_t>(aCell[j].levelIndex);
      aMatrix[numeric::zisub(row, cj)] += weight * aExtra[a] * aCell[j].product;
    }
    for (int b = 0; b <= a; ++b) {
      aMatrix[numeric::zisub(row, nColumn + b)] += weight * aExtra[a] * aExtra[b];
    }
  }
  return 1;
}

}  // namespace levelize
