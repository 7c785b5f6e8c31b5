// The level pass: one read of a BY group's observations that collects, per class variable, its
// distinct formatted values (a balanced tree of LevelNodes in the pass's own pool) with raw
// value, frequency and first appearance, and per continuous variable its smallest and largest
// value. Run by the driver (zlevrgi) between zlevini and the level lists.

#include "levelize/level_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/services.h"
#include "levelize/level_threads.h"
#include "levelize/readers.h"
#include "levelize/support.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

// The read state's own routines: read the data set directly through the host's one-value
// services (used only when the driver does not install its forwarders).
int own_init(LevReadState* pState, LevModel* pModel) {
  // Each class variable that has a descriptor with a positive variable number is passed to the
  // data set one at a time before the rewind; variables without a descriptor are skipped here and
  // again in read_directly.
  for (int k = 0; k < pModel->classVarCount; ++k) {
    const LevVariable& var = pModel->classVars[k];
    if (var.descriptor != nullptr && var.descriptor->varNumber > 0) {
      host::xffile(pState->dataSet, 70, &var.descriptor->varNumber, 1);
    }
  }
  // The result is 1 when the host rewind call returns nonzero, otherwise 0.
  return host::xbyrwnd(pState->dataSet, 66) != 0 ? 1 : 0;
}

int own_next(LevReadState* pState, LevModel*) {
  // The pass stops when this returns 0; zlevadd loops on it.
  return next_observation(pState->dataSet);
}

// Direct reading: continuous values, each class variable's formatted value in its formatted
// width (after a once-per-variable width check, message 172/14) and raw value, and the FREQ.
void read_directly(LevReadState* pState, LevModel* pModel) {
  const host::Handle dataSet = pState->dataSet;
  for (int j = 0; j < pModel->contVarCount; ++j) {
    const LevVariable& var = pModel->contVars[j];
    // Presetting to missing means a variable without a descriptor, or a read that writes nothing,
    // counts as a missing value, so observation_complete drops the observation.
    pState->aCont[j] = numeric::kHostMissing;
    if (var.descriptor != nullptr)
      host::xvget1f(dataSet, var.descriptor->varNumber, &pState->aCont[j]);
  }
  for (int k = 0; k < pModel->classVarCount; ++k) {
    LevVariable& var = pModel->classVars[k];
    if (var.descriptor == nullptr) continue;
    // widthWarned lets the width message come once per variable rather than once per observation;
    // the value is still read at var.width, as settled by zlevini.
    if (var.widthWarned == 0 && own_format_width(var) > var.width) warn_width(var);
    host::xvget1v(dataSet, var.descriptor->varNumber, var.width, pState->azFormatted[k]);
    const int i = pState->aKindIndex[k];
    if (is_numeric(var)) {
      // As with the continuous values, the preset lets a read that writes nothing count as
      // missing.
      pState->aRawNumeric[i] = numeric::kHostMissing;
      host::xvget1f(dataSet, var.descriptor->varNumber, &pState->aRawNumeric[i]);
    } else {
      // The raw text length comes from the descriptor length stored by zlevini, not from the
      // formatted width.
      host::xvget1c(dataSet, var.descriptor->varNumber, pState->aRawText[i].nLength,
                    pState->aRawText[i].pText);
    }
  }
  // freqValue is only read when FREQ has a descriptor; frequency_of checks only that freq is set,
  // so otherwise the previous value stays in use.
  if (pModel->freq != nullptr && pModel->freq->descriptor != nullptr) {
    host::xvget1f(dataSet, pModel->freq->descriptor->varNumber, &pModel->freqValue);
  }
}

int own_values(LevReadState* pState, LevModel* pModel) {
  read_directly(pState, pModel);
  return 1;
}

// The frequency an observation adds: 1 without FREQ; else its FREQ value truncated when that is
// not missing, at least 1 and below 2^63, otherwise 0.
int64_t frequency_of(const LevModel& model) {
  if (model.freq == nullptr) return 1;
  const double value = model.freqValue;
  // The negated comparisons also reject NaN. For example, 2.7 adds 2, 0.5 adds 0 and 1e19 adds 0,
  // so such observations still make or keep their levels but add no frequency.
  if (is_missing(value) || !(value >= 1) || !(value < 9.223372036854776e18)) return 0;
  return static_cast<int64_t>(std::trunc(value));
}

// True when the class variable's own value is missing: a missing numeric raw value or an
// all-blank character raw value.
bool class_value_missing(const LevReadState& state, const LevVariable& var, int k) {
  const int i = state.aKindIndex[k];
  if (is_numeric(var)) return is_missing(state.aRawNumeric[i]);
  return record::vzatl(' ', state.aRawText[i].pText, state.aRawText[i].nLength) != 0;
}

}  // namespace

// Whether the observation is complete: every strict class variable (neither missing-is-a-level
// nor missing-tolerated) and every continuous variable has a value.
bool observation_complete(const LevReadState& state, const LevModel& model) {
  for (int k = 0; k < model.classVarCount; ++k) {
    const LevVariable& var = model.classVars[k];
    const bool bStrict = var.missingLevel == 0 && var.missingTolerated == 0;
    if (bStrict && class_value_missing(state, var, k)) return false;
  }
  for (int j = 0; j < model.contVarCount; ++j) {
    if (is_missing(state.aCont[j])) return false;
  }
  return true;
}

void read_values(LevReadState* pState, LevModel* pModel) {
  if (pState->values != nullptr) {
    // zlevini installs own_values, so the direct read below runs only when the values routine has
    // been set to null.
    pState->values(pState, pModel);
  } else {
    read_directly(pState, pModel);
  }
}

void update_ranges(LevReadState& state, const LevModel& model) {
  for (int j = 0; j < model.contVarCount; ++j) {
    const double value = state.aCont[j];
    if (is_missing(value)) continue;
    // The minimum starts at the largest double, which is not missing, so the first value below it
    // replaces it. Values 3 then -1 give a minimum of -1 and a maximum of 3.
    if (is_missing(state.aMin[j]) || value < state.aMin[j]) state.aMin[j] = value;
    if (is_missing(state.aMax[j]) || value > state.aMax[j]) state.aMax[j] = value;
  }
}

LevReadState* zlevini(host::Handle dataSet, LevModel* pModel) {
  // Every array and node of the pass lives in this pool, so deleting it frees the state, its trees
  // and its nodes together.
  host::MemoryPool* pPool = host::xmpoolc(nullptr, 1024, 0x1006);
  if (pPool == nullptr) {
    record::out_of_memory("the pool of the level pass", 1024);
    return nullptr;
  }
  auto* pState = pool_array<LevReadState>(pPool, 1);
  if (pState == nullptr) return nullptr;
  LevReadState& state = *pState;
  state.pPool = pPool;
  state.keyOffset = kLevelKeyOffset;
  state.dataSet = dataSet;

  // Negative counts are treated as zero so the arrays below are never asked for a negative size.
  const int nClass = std::max(pModel->classVarCount, 0);
  const int nCont = std::max(pModel->contVarCount, 0);
  for (int k = 0; k < nClass; ++k) {
    if (is_numeric(pModel->classVars[k])) {
      ++state.nNumeric;
    } else {
      ++state.nCharacter;
    }
  }
  state.aNumeric = pool_array<int32_t>(pPool, state.nNumeric);
  state.aCharacter = pool_array<int32_t>(pPool, state.nCharacter);
  state.aKindIndex = pool_array<int32_t>(pPool, nClass);
  state.aLevelCount = pool_array<int32_t>(pPool, nClass);
  state.aTree = pool_array<host::BalancedTreeNode*>(pPool, nClass);
  state.aTake = pool_array<int32_t>(pPool, nClass);
  state.azFormatted = pool_array<char*>(pPool, nClass);
  state.aCont = pool_array<double>(pPool, nCont);
  state.aMin = pool_array<double>(pPool, nCont);
  state.aMax = pool_array<double>(pPool, nCont);
  state.aRawNumeric = pool_array<double>(pPool, state.nNumeric);
  state.aRawText = pool_array<LevRawText>(pPool, state.nCharacter);
  record::vzfdl(state.aMin, nCont, kNoMinimum);
  record::vzfdl(state.aMax, nCont, -kNoMinimum);

  pModel->keyLength = 0;
  pModel->maxWidth = 0;
  int nNumeric = 0;
  int nCharacter = 0;
  for (int k = 0; k < nClass; ++k) {
    LevVariable& var = pModel->classVars[k];
    // Keys are laid end to end in model order. Widths 4 then 1 give key offsets 0 and 4, a key
    // length of 5 and a largest width of 4.
    const int w = settled_width(var);
    var.width = w;
    var.keyOffset = pModel->keyLength;
    pModel->keyLength += w;
    pModel->maxWidth = std::max(pModel->maxWidth, w);
    state.azFormatted[k] = pool_array<char>(pPool, w);
    if (is_numeric(var)) {
      state.aKindIndex[k] = nNumeric;
      state.aNumeric[nNumeric++] = k;
    } else {
      state.aKindIndex[k] = nCharacter;
      state.aCharacter[nCharacter] = k;
      LevRawText& raw = state.aRawText[nCharacter++];
      // This dereferences the descriptor, so every character class variable must have one by the
      // time zlevini runs.
      raw.nLength = var.descriptor->length;
      raw.pText = pool_array<char>(pPool, raw.nLength);
    }
    // Every value is taken by default; only a level-index callback clears entries.
    state.aTake[k] = 1;
  }
  // Every node has room for the largest formatted width, so a spare node left by one variable can
  // be reused for any other variable.
  state.nodeSize = kLevelKeyOffset + pModel->maxWidth;
  state.init = &own_init;
  state.next = &own_next;
  state.values = &own_values;
  return pState;
}

int LevGetInit(LevReadState* pState, LevModel*) {
  LevelizeInput* pInput = pState->pInput;
  // The forwarder passes on whether formatted values are wanted, which zlevadd sets to 1 before
  // calling init.
  pInput->bFormattedWanted = pState->bFormattedWanted;
  return pInput->init(pInput);
}

int LevGetNext(LevReadState* pState, LevModel*) {
  LevelizeInput* pInput = pState->pInput;
  return pInput->next(pInput);
}

int LevGetVals(LevReadState* pState, LevModel* pModel) {
  LevelizeInput* pInput = pState->pInput;
  int result = 0;
  if (pState->bFormattedWanted) {
    // The out-areas are listed in the same order as the letters of "zcub": continuous values,
    // formatted values, numeric raw values and raw text. "zub" leaves out the formatted values.
    void* const aOut[] = {pState->aCont, pState->azFormatted, pState->aRawNumeric,
                          pState->aRawText};
    result = pInput->values(pInput, "zcub", aOut);
  } else {
    void* const aOut[] = {pState->aCont, pState->aRawNumeric, pState->aRawText};
    result = pInput->values(pInput, "zub", aOut);
  }
  if (pModel->freq == nullptr) return result;
  // FREQ is read only after the other values succeed, and its own result becomes 1 or 0.
  if (result == 0) return 0;
  void* const aFreq[] = {&pModel->freqValue};
  return pInput->values(pInput, "f", aFreq) != 0 ? 1 : 0;
}

int LevGetLevIndex(LevReadState* pState) {
  LevelizeInput* pInput = pState->pInput;
  // aTake is handed to the callback so it can clear the class variables whose values this
  // observation should not contribute.
  return pInput->levelIndex(pState->aTake, pInput->pModel->levelIndexArg, pInput);
}

int zlevad1(host::Handle, LevReadState* pState, LevModel* pModel, LevelNode** ppFound,
            LevelNode** ppSpare) {
  LevReadState& state = *pState;
  const LevModel& model = *pModel;
  read_values(pState, pModel);
  // An observation the level-index routine rejects adds nothing, not even to the ranges.
  if (state.levelIndex != nullptr && state.levelIndex(pState) == 0) return 0;

  const bool bOwnValues = (model.flags2 & effects::kLevOwnAvailableValues) != 0;
  int result = 1;
  if (!observation_complete(state, model)) {
    // When the model provides its own available values, an incomplete observation still adds its
    // levels and ranges but reports 0.
    if (!bOwnValues) return 0;
    result = 0;
  }

  const int64_t h = frequency_of(model);
  for (int k = 0; k < model.classVarCount; ++k) {
    if (state.aTake[k] == 0) continue;
    const LevVariable& var = model.classVars[k];
    // A missing value becomes a level unless missing values are tolerated for the variable, or the
    // model provides its own values and missing is not a level.
    const bool bUntested = (!bOwnValues || var.missingLevel != 0) && var.missingTolerated == 0;
    if (!bUntested && class_value_missing(state, var, k)) continue;

    // A node left over from an earlier insert that found an existing key is reused, so an insert
    // that finds an existing key allocates nothing more.
    LevelNode* pNode = *ppSpare;
    if (pNode == nullptr) {
      pNode = static_cast<LevelNode*>(pool_bytes(state.pPool, state.nodeSize, kZeroFill));
      if (pNode == nullptr) return 0;
    }
    char* pKey = reinterpret_cast<char*>(pNode) + state.keyOffset;
    // Only var.width bytes are written, and the tree compares that many bytes from keyOffset, so
    // bytes left from a wider key do not matter.
    std::memcpy(pKey, state.azFormatted[k], static_cast<size_t>(var.width));
    auto* pFound = static_cast<LevelNode*>(host::ztrebld(reinterpret_cast<void**>(&state.aTree[k]),
                                                         pNode, var.width, state.keyOffset));
    *ppFound = pFound;

    const int i = state.aKindIndex[k];
    // The tree returns the given node when it inserted it, and the existing node when the key was
    // already there.
    if (pFound == pNode) {
      if (is_numeric(var)) {
        pNode->rawValue = state.aRawNumeric[i];
      } else {
        const LevRawText& raw = state.aRawText[i];
        pNode->pRawText = pool_array<char>(state.pPool, raw.nLength, kPlain);
        if (pNode->pRawText != nullptr) std::memcpy(pNode->pRawText, raw.pText, raw.nLength);
        pNode->nRawLength = raw.nLength;
      }
      pNode->frequency = h;
      // firstSeen counts levels in the order they first appear. In the test data, g's values c, a,
      // d, b get 0, 1, 2 and 3.
      pNode->firstSeen = state.aLevelCount[k]++;
      *ppSpare = nullptr;
    } else {
      pFound->frequency += h;
      if (is_numeric(var)) {
        const double value = state.aRawNumeric[i];
        const bool bOldMissing = is_missing(pFound->rawValue);
        // Values 0.8 and 1.2 both format as "1", which keeps 0.8 as the raw value.
        if (is_missing(value) || (!bOldMissing && value < pFound->rawValue)) {
          pFound->rawValue = value;
        }
      } else {
        const LevRawText& raw = state.aRawText[i];
        if (pFound->pRawText != nullptr &&
            std::memcmp(raw.pText, pFound->pRawText, static_cast<size_t>(raw.nLength)) < 0) {
          std::memcpy(pFound->pRawText, raw.pText, static_cast<size_t>(raw.nLength));
        }
      }
      *ppSpare = pNode;
    }
  }

  // Ranges are updated even when the result is 0; update_ranges skips missing values on its own.
  update_ranges(state, model);
  return result;
}

void zlevadd(host::Handle dataSet, LevReadState* pState, LevModel* pModel) {
  // When worker threads are configured, the threaded pass replaces this loop.
  if (pState->pThreadCtl != nullptr && level_pass_workers(pState->pThreadCtl) > 0) {
    zlevadd_threaded(dataSet, pState, pModel);
    return;
  }
  pState->bFormattedWanted = 1;
  LevelNode* pSpare = nullptr;
  LevelNode* pFound = nullptr;
  // The result of init is not checked; the first call to next decides whether any observation is
  // read.
  pState->init(pState, pModel);
  while (pState->next(pState, pModel) != 0) {
    // The dropped-or-kept result is not used here; only the trees, counts and ranges are kept.
    zlevad1(dataSet, pState, pModel, &pFound, &pSpare);
  }
}

}  // namespace levelize
