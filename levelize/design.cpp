// Design layout and observation reader: the column count of each effect once the levels are
// known (zlevedf, called by the driver), and the per-observation reader zlevrgd, which fills
// the input's work arrays (standardised continuous values, class levels, effect cells) and
// tells the caller through its status word whether the observation can be used.

#include <algorithm>
#include <cstring>

#include "effects/lev_model.h"
#include "levelize/constructed.h"
#include "levelize/level_pass.h"
#include "levelize/levelize.h"
#include "levelize/readers.h"
#include "levelize/support.h"
#include "numeric/utilities.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

// The levels of a class variable for column counts: a variable without levels counts 0.
int32_t levels_of(const LevModel& model, int32_t iClass) {
  return std::max(model.classVars[iClass].levelCount, 0);
}

char* mask_string(host::MemoryPool* pPool, int n) {
  char* p = pool_array<char>(pPool, std::max(n, 1), kPlain);
  if (p != nullptr) std::memset(p, '0', static_cast<size_t>(std::max(n, 1)));
  return p;
}

// The mask of the items the model's effects use (made once, on the first unmatched level of a
// model of full rank).
void build_usage_mask(LevelizeInput& input) {
  LevModel& model = *input.pModel;
  host::MemoryPool* pPool = input.pSource->pPool;
  auto* pMask = pool_array<UsageMask>(pPool, 1);
  if (pMask == nullptr) return;
  pMask->active = '0';
  pMask->aEffect = mask_string(pPool, model.glmEffectCount);
  pMask->aConstructed = mask_string(pPool, model.constructedCount);
  pMask->aCont = mask_string(pPool, model.contVarCount);
  pMask->aClass = mask_string(pPool, model.classVarCount);
  if (pMask->aEffect == nullptr || pMask->aConstructed == nullptr || pMask->aCont == nullptr ||
      pMask->aClass == nullptr) {
    return;
  }
  for (int e = 0; e < model.glmEffectCount; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    pMask->aEffect[e] = '1';
    for (int i = 0; i < effect.contCount; ++i) pMask->aCont[effect.contList[i]] = '1';
    for (int i = 0; i < effect.classCount; ++i) pMask->aClass[effect.classArray[i]] = '1';
    for (int i = 0; i < effect.constructedCount; ++i) {
      const int c = effect.constructedList[i];
      pMask->aConstructed[c] = '1';
      const effects::ConstructedEffect& ce = model.constructedEffects[c];
      for (int j = 0; j < ce.classCount; ++j) pMask->aClass[ce.classList[j]] = '1';
      for (int j = 0; j < ce.contCount; ++j) pMask->aCont[ce.contList[j]] = '1';
      if (ce.type == effects::kConstructedLag && ce.lag != nullptr) {
        for (int j = 0; j < ce.lag->withinCount; ++j) pMask->aClass[ce.lag->withinList[j]] = '1';
        if (ce.lag->periodClass != 0) pMask->aClass[ce.lag->periodClass] = '1';
      }
    }
  }
  for (int r = 0; r < input.nResponse; ++r) {
    const host::HostVariableRecord* pResponse = input.aResponse[r].descriptor;
    if (pResponse == nullptr) continue;
    for (int k = 0; k < model.classVarCount; ++k) {
      const host::HostVariableRecord* pClass = model.classVars[k].descriptor;
      if (pClass != nullptr && pClass->varNumber == pResponse->varNumber) pMask->aClass[k] = '1';
    }
  }
  model.usageMask = pMask;
}

bool is_response_slot(const LevelizeInput& input, const int32_t* pLevel) {
  for (int r = 0; r < input.nResponse; ++r) {
    if (input.apResponseLevel != nullptr && input.apResponseLevel[r] == pLevel) return true;
  }
  return false;
}

// Compares an effect's tuple table row with the observation's levels: nested levels first,
// then crossed (a row holds the crossed levels, then the nested ones).
int compare_tuple(const GlmEffect& effect, const int32_t* aRow, const int32_t* aLevel) {
  for (int i = 0; i < effect.nestCount; ++i) {
    const int32_t a = aRow[effect.crossCount + i];
    const int32_t b = aLevel[effect.nestList[i]];
    if (a != b) return a < b ? -1 : 1;
  }
  for (int i = 0; i < effect.crossCount; ++i) {
    const int32_t a = aRow[i];
    const int32_t b = aLevel[effect.crossList[i]];
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// Whether an observation can use a multimember effect: a member's weight missing, or weights
// that sum to zero under a weighting option, make it unusable; with every member missing it is
// usable only when the effect tolerates that (then the effect is marked so, and the status word
// gets kObsMembersAllMissing).
bool multimember_usable(const effects::ConstructedEffect& ce, const int32_t* aLevel,
                        const double* aCont, int32_t* pStatus, GlmEffect& effect) {
  const bool bWeights = ce.contCount > 0;
  bool bAllMissing = true;
  double weightSum = 0;
  for (int j = 0; j < ce.classCount; ++j) {
    if (aLevel[ce.classList[j]] < 0) continue;
    bAllMissing = false;
    if (bWeights && j < ce.contCount) {
      const double weight = aCont[ce.contList[j]];
      if (is_missing(weight)) return false;
      weightSum += weight;
    }
  }
  if (!bAllMissing) {
    return ce.weightingOption == 0 || !bWeights || (weightSum != 0 && !is_missing(weightSum));
  }
  if (ce.allMissingOption == 0) return false;
  *pStatus |= kObsMembersAllMissing;
  effect.allMembersMissing = 1;
  return true;
}

// Whether every continuous member of a constructed effect has a value.
bool continuous_members_present(const effects::ConstructedEffect& ce, const double* aCont) {
  for (int j = 0; j < ce.contCount; ++j) {
    if (is_missing(aCont[ce.contList[j]])) return false;
  }
  return true;
}

// Whether every class member of a collection effect has a level.
bool class_members_present(const effects::ConstructedEffect& ce, const int32_t* aLevel) {
  for (int j = 0; j < ce.classCount; ++j) {
    if (aLevel[ce.classList[j]] == -1) return false;
  }
  return true;
}

}  // namespace

int32_t zlevedf(LevModel* pModel, int iEffect) {
  const LevModel& model = *pModel;
  GlmEffect& effect = model.glmEffects[iEffect];
  // Products of level counts, held at INT32_MAX once past it (a count no design may have).
  auto times = [](int64_t c, int64_t n) { return std::min<int64_t>(c * n, INT32_MAX); };
  int64_t c = 1;
  if ((model.flags & effects::kLevFullRank) != 0) {
    for (int i = 0; i < effect.crossCount; ++i) {
      const int32_t l = levels_of(model, effect.crossList[i]);
      const bool bIndicator =
          i == 0 && iEffect == 0 && (model.flags & effects::kLevNoIntercept) != 0;
      c = times(c, bIndicator ? l : std::max(l - 1, 0));
    }
    for (int i = 0; i < effect.nestCount; ++i) c = times(c, levels_of(model, effect.nestList[i]));
  } else {
    c = effect.classCount > 0 ? std::max(effect.levelComboCount, 0) : 1;
  }
  effect.classColumns = static_cast<int32_t>(c);
  for (int i = 0; i < effect.constructedCount; ++i) {
    c = times(c, std::max(model.constructedEffects[effect.constructedList[i]].columnCount, 0));
  }
  return static_cast<int32_t>(c);
}

int32_t zlevwel(const GlmEffect* pEffect, const int32_t* aLevel) {
  const GlmEffect& effect = *pEffect;
  const int e = effect.classCount;
  if (e == 0) return 0;
  if (effect.levelTuples == nullptr) return -1;
  const int32_t n = effect.levelComboCount;
  if (n <= 0) return n;
  int32_t hi = n - 1;
  if (effect.tupleMultipliers != nullptr) {
    int64_t g = 0;
    for (int i = 0; i < e; ++i) {
      g = std::min<int64_t>(
          g + static_cast<int64_t>(effect.tupleMultipliers[i]) * aLevel[effect.classArray[i]],
          n - 1);
    }
    hi = std::min<int32_t>(hi, static_cast<int32_t>(std::max<int64_t>(g, 0)));
  }
  auto row = [&](int32_t i) { return effect.levelTuples + static_cast<int64_t>(i) * e; };
  if (compare_tuple(effect, row(hi), aLevel) == 0) return hi;
  if (compare_tuple(effect, row(0), aLevel) == 0) return 0;
  int32_t lo = 0;
  while (lo < hi - 1) {
    const int32_t mid = (lo + hi) / 2;
    const int c = compare_tuple(effect, row(mid), aLevel);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return n;
}

int zlevCheckEftEXMISS(int32_t* pStatus, LevelizeInput* pInput, LevModel* pModel, int iEffect) {
  if ((*pStatus & kObsEffectUnavailable) != 0) return 0;
  GlmEffect& effect = pModel->glmEffects[iEffect];
  effect.allMembersMissing = 0;
  const int32_t* aLevel = pInput->aClassLevel;
  const double* aCont = pInput->aContValue;
  for (int i = 0; i < effect.constructedCount; ++i) {
    const effects::ConstructedEffect& ce = pModel->constructedEffects[effect.constructedList[i]];
    bool bUsable = true;
    switch (ce.type) {
      case effects::kConstructedMultimember:
        bUsable = multimember_usable(ce, aLevel, aCont, pStatus, effect);
        break;
      case effects::kConstructedCollection:
        bUsable = class_members_present(ce, aLevel) && continuous_members_present(ce, aCont);
        break;
      case effects::kConstructedSpline:
      case effects::kConstructedPolynomial:
        bUsable = continuous_members_present(ce, aCont);
        break;
      case effects::kConstructedLag:
        bUsable = pModel->lagTablesReady == 0 || ce.lag == nullptr || ce.lag->currentLevel != -1;
        break;
      default:
        break;
    }
    if (!bUsable) {
      *pStatus |= kObsUnusable | kObsEffectUnavailable;
      return 0;
    }
  }
  return 1;
}

namespace {

// Finds each class variable's level from its formatted value. A value that is no level makes the
// observation's response missing (a response variable) or unusable; in a model of full rank the
// usage mask is made then, and *pbUnmatchedInUse tells whether a used variable is unmatched.
// aScratch: the level-index callback's per-variable flags (0: the variable is not taken), or null.
int32_t find_class_levels(LevelizeInput& input, const int32_t* aScratch, bool* pbUnmatchedInUse) {
  LevModel& model = *input.pModel;
  const bool bFullRank = (model.flags & effects::kLevFullRank) != 0;
  int32_t status = 0;
  for (int k = 0; k < model.classVarCount; ++k) {
    const LevVariable& var = model.classVars[k];
    if (var.descriptor == nullptr) continue;
    if (model.usageMask != nullptr && masked_out(model.usageMask, model.usageMask->aClass, k)) {
      continue;
    }
    const int32_t level = zlevlwh(input.pSource, &var, input.azClassValue[k]);
    input.aClassLevel[k] = level;
    if (level >= 0 || (aScratch != nullptr && aScratch[k] == 0)) continue;
    if (is_response_slot(input, &input.aClassLevel[k])) {
      status |= kObsResponseMissing;
      continue;
    }
    status |= kObsUnusable | kObsClassUnmatched;
    if (!bFullRank) continue;
    if (model.usageMask == nullptr) build_usage_mask(input);
    if (model.usageMask != nullptr && model.usageMask->aClass[k] == '1') *pbUnmatchedInUse = true;
  }
  return status;
}

// Whether the constructed effects relieve an unusable observation: every used effect can take
// it (its constructed parts are available, and none of its class variables lacks a level).
bool constructed_relief(int32_t* pStatus, LevelizeInput& input) {
  LevModel& model = *input.pModel;
  const char* aEffectMask = model.usageMask != nullptr ? model.usageMask->aEffect : nullptr;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    if (masked_out(model.usageMask, aEffectMask, e)) continue;
    const GlmEffect& effect = model.glmEffects[e];
    if (effect.constructedCount > 0 && zlevCheckEftEXMISS(pStatus, &input, &model, e) == 0) {
      return false;
    }
    for (int i = 0; i < effect.classCount; ++i) {
      if (input.aClassLevel[effect.classArray[i]] == -1) return false;
    }
  }
  return true;
}

// Standardises the continuous values in place ((value - centre) / half range, 0 for a constant
// variable) unless the model keeps them raw; a missing value, or a variable without a centre in
// this group, makes the observation unusable.
int32_t standardise_continuous(LevelizeInput& input) {
  const LevModel& model = *input.pModel;
  const bool bRaw = (model.flags & effects::kLevRawContinuous) != 0;
  const char* aContMask = model.usageMask != nullptr ? model.usageMask->aCont : nullptr;
  int32_t status = 0;
  for (int j = 0; j < model.contVarCount; ++j) {
    const LevVariable& var = model.contVars[j];
    if (var.descriptor == nullptr) continue;
    if (masked_out(model.usageMask, aContMask, j)) continue;
    double& value = input.aContValue[j];
    if (is_missing(value) || (!bRaw && is_missing(var.centre))) {
      // Without a centre (no value in this BY group's pass) the value cannot be standardised.
      value = numeric::kHostMissing;
      status |= kObsUnusable | kObsContinuousMissing;
    } else if (!bRaw) {
      value = var.halfRange > 0 ? (value - var.centre) / var.halfRange : 0;
    }
  }
  return status;
}

// The status bits of the extra variables, the responses, the weight and the frequency (a weight
// or frequency that is missing, negative, or zero unless zero weights are allowed, is invalid).
int32_t response_and_weight_status(const LevelizeInput& input, const double* y, const double* w,
                                   const double* f) {
  const LevModel& model = *input.pModel;
  int32_t status = 0;
  if (input.apExtra[1] != nullptr && is_missing(input.aExtraValue[1])) status |= kObsUnusable;
  if (input.apExtra[2] != nullptr && is_missing(input.aExtraValue[2])) {
    status |= kObsResponseMissing;
  }
  if (y != nullptr && record::wzmisn(y, input.nResponse) != 0) status |= kObsResponseMissing;
  if (input.apExtra[0] != nullptr && is_missing(input.aExtraValue[0])) {
    status |= kObsResponseMissing;
  }
  const bool bZeroAllowed = (model.flags2 & effects::kLevZeroWeightsAllowed) != 0;
  auto invalid = [&](double value) {
    return is_missing(value) || (bZeroAllowed ? value < 0 : !(value > 0));
  };
  if (w != nullptr && input.aWeight != nullptr && invalid(*w)) status |= kObsWeightInvalid;
  if (f != nullptr && input.pFreq != nullptr && invalid(*f)) status |= kObsWeightInvalid;
  return status;
}

// The product of an effect's continuous values (standardised), missing when one is.
double continuous_product(const LevelizeInput& input, const GlmEffect& effect) {
  const LevModel& model = *input.pModel;
  double product = 1;
  for (int i = 0; i < effect.contCount; ++i) {
    const int j = effect.contList[i];
    if (model.contVars[j].descriptor == nullptr) continue;
    const double value = input.aContValue[j];
    if (is_missing(product) || is_missing(value)) {
      product = numeric::kHostMissing;
    } else {
      product *= value;
    }
  }
  return product;
}

// Checks each used effect's constructed parts and stores its continuous product in its cell; an
// effect without a product is unavailable.
void fill_effect_products(int32_t* pStatus, LevelizeInput& input) {
  LevModel& model = *input.pModel;
  const char* aEffectMask = model.usageMask != nullptr ? model.usageMask->aEffect : nullptr;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    if (masked_out(model.usageMask, aEffectMask, e)) continue;
    const GlmEffect& effect = model.glmEffects[e];
    if (effect.constructedCount > 0) zlevCheckEftEXMISS(pStatus, &input, &model, e);
    const double product = continuous_product(input, effect);
    if (model.effectCells != nullptr) model.effectCells[e].product = product;
    if (is_missing(product)) *pStatus |= kObsEffectUnavailable;
  }
}

// A model not of full rank: each used effect's cell gets the index of the observation's level
// combination (zlevwel); one outside the effect's combinations makes it unavailable.
int32_t fill_effect_levels(LevelizeInput& input) {
  const LevModel& model = *input.pModel;
  const char* aEffectMask = model.usageMask != nullptr ? model.usageMask->aEffect : nullptr;
  int32_t status = 0;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    if (masked_out(model.usageMask, aEffectMask, e)) continue;
    const GlmEffect& effect = model.glmEffects[e];
    EffectCell& cell = model.effectCells[e];
    cell.levelIndex = effect.columnCount != 0 ? zlevwel(&effect, input.aClassLevel) : -1;
    if (cell.levelIndex >= effect.levelComboCount) status |= kObsUnusable | kObsEffectUnavailable;
  }
  return status;
}

}  // namespace

int32_t zlevrgd(LevelizeInput* pInput, double* y, double* w, double* f) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  host::MemoryPool* pPool = input.pSource->pPool;

  if (input.values == nullptr) input.values = &GetVals;
  void* const aOut[] = {input.aContValue, input.azClassValue, y, w, f};
  input.values(pInput, "zcywf", aOut);

  int32_t* aScratch = nullptr;
  if (model.classVarCount > 0 && input.levelIndex != nullptr) {
    aScratch = pool_array<int32_t>(pPool, model.classVarCount);
    input.levelIndex(aScratch, model.levelIndexArg, pInput);
  }

  bool bUnmatchedInUse = false;
  int32_t status = find_class_levels(input, aScratch, &bUnmatchedInUse);
  if (model.lagTablesReady != 0) status |= read_lag_levels(pInput);
  if ((status & kObsUnusable) != 0 && model.constructedCount > 0 &&
      constructed_relief(&status, input)) {
    status &= ~kObsUnusable;
    bUnmatchedInUse = false;
  }
  status |= standardise_continuous(input);
  status |= response_and_weight_status(input, y, w, f);
  fill_effect_products(&status, input);
  if ((model.flags & effects::kLevFullRank) == 0 && model.effectCells != nullptr) {
    status |= fill_effect_levels(input);
  }
  if (bUnmatchedInUse) status |= kObsEffectUnavailable;
  pool_free(pPool, aScratch);
  return status;
}

}  // namespace levelize
