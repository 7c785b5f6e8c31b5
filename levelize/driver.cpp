// The levelization driver zlevrgi: prepares one model for one BY group (level pass, level lists,
// work arrays, design columns, fit part), called by the sequential methods' set-up once per
// imputed variable and BY group; zlevseci prepares an input for the default readers alone.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "effects/lev_model.h"
#include "host/codes.h"
#include "host/message_names.h"
#include "host/service.h"
#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/fit.h"
#include "levelize/level_pass.h"
#include "levelize/level_threads.h"
#include "levelize/levelize.h"
#include "levelize/readers.h"
#include "levelize/support.h"
#include "numeric/balanced_tree.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/host_bridge.h"

namespace levelize {

namespace {

// Installs `routine` into an empty callback slot through the host's handle maker.
template <typename Fn>
void install(Fn& slot, Fn routine) {
  if (slot != nullptr) return;
  void* pHandle = nullptr;
  host::vir2g(reinterpret_cast<void*>(routine), &pHandle, nullptr, nullptr);
  slot = reinterpret_cast<Fn>(pHandle);
}

template <typename Fn>
void replace(Fn& slot, Fn routine) {
  slot = nullptr;
  install(slot, routine);
}

int FitGetY(LevelizeInput* pInput, double* aResponse) {
  return (zlevrgd(pInput, aResponse, nullptr, nullptr) & kObsNotFittable) == 0 ? 1 : 0;
}

// Without weight records the weight is left as the caller set it (the fit sets 1).
int FitGetW(LevelizeInput* pInput, double* pWeight) {
  double* w = pInput->aWeight != nullptr ? pWeight : nullptr;
  return (zlevrgd(pInput, nullptr, w, nullptr) & kObsNotFittable) == 0 ? 1 : 0;
}

// A multimember effect whose members disagree on missing-is-a-level ends the run (174/85).
void check_multimember(LevModel& model) {
  for (int c = 0; c < model.constructedCount; ++c) {
    const effects::ConstructedEffect& ce = model.constructedEffects[c];
    if (ce.type != effects::kConstructedMultimember) continue;
    int nMissingLevel = 0;
    for (int j = 0; j < ce.classCount; ++j) {
      if (model.classVars[ce.classList[j]].missingLevel != 0) ++nMissingLevel;
    }
    if (nMissingLevel != 0 && nMissingLevel != ce.classCount) {
      record::log_message(msg::effects::kSet, msg::effects::kMembersMultimemberEffectMust,
                          {host::MsgArg::name(ce.name, ce.nameLength)});
      record::exit_run(host::ExitCode::kInvalidValue);
    }
  }
}

// Refreshes a variable's number from the data set by its name.
void refresh_number(host::Handle dataSet, LevVariable* pVar) {
  if (pVar == nullptr || pVar->descriptor == nullptr || pVar->descriptor->varNumber < 0) return;
  host::HostVariableRecord& record = *pVar->descriptor;
  host::xvfind(dataSet, record.zName, record.nameLength, &record.varNumber, 0);
}

// Step 8.5: every reference text (mode -3) must be a level. Compared left-justified (unless the
// variable keeps leading blanks) and without trailing blanks, as the level lists compare them.
bool reference_texts_found(LevReadState& state, LevModel& model) {
  for (int k = 0; k < model.classVarCount; ++k) {
    LevVariable& var = model.classVars[k];
    if (var.reference != -3 || state.aLevelCount[k] < 1) continue;
    const bool bKeep = var.keepLeadingBlanks != 0;
    const char* zRef = var.referenceText != nullptr ? var.referenceText : "";
    const std::string zWant = prepared_text(zRef, static_cast<int>(std::strlen(zRef)), bKeep);
    bool bFound = false;
    for (auto* pNode = numeric::ztreord(state.aTree[k]); pNode != nullptr;
         pNode = numeric::ztreord(state.aTree[k])) {
      const char* pKey = reinterpret_cast<const char*>(pNode) + state.keyOffset;
      if (prepared_text(pKey, var.width, bKeep) == zWant) {
        bFound = true;
        break;
      }
    }
    numeric::ztreofx(state.aTree[k]);
    if (!bFound) {
      int nName = 0;
      const char* pName = variable_name(var, &nName);
      record::log_message(msg::levels::kSet, msg::levels::kReferenceLevelGivenVariable,
                          {host::MsgArg::name(pName, nName)});
      raise_model_code(model, host::ReturnCode::kGroupAbandoned);
      return false;
    }
  }
  return true;
}

// Step 13: level-label and raw-value widths of the class variables.
void set_label_widths(LevModel& model) {
  for (int k = 0; k < model.classVarCount; ++k) {
    LevVariable& var = model.classVars[k];
    var.labelWidth = 0;
    var.rawWidth = 0;
    const double nLevel = var.levelCount;
    switch (var.paramCode) {
      case 1:
      case 3:
      case 4:
      case 8:
        var.labelWidth = static_cast<int32_t>(std::trunc(std::log10(nLevel + 0.5) + 5));
        break;
      case 5:
      case 10:
        var.labelWidth = static_cast<int32_t>(std::trunc(std::log10(nLevel + 0.5) + 6));
        break;
      default:
        if (!is_numeric(var) && var.levels != nullptr) {
          const LevelList& list = *var.levels;
          for (int i = 0; i < list.nLevel; ++i) {
            var.labelWidth = std::max(var.labelWidth, record::wzstrip(list.aText[i], list.nWidth));
            var.rawWidth = std::max(var.rawWidth, list.aRaw[i].nLength);
          }
        }
        break;
    }
  }
}

}  // namespace

// Makes the parameter names unique: a repeated name gets the count of its occurrences so far
// ("A", "A2", "A3"), written at its end or over its last characters when the names' limit W
// leaves no room.
void make_names_unique(LevModel& model, host::MemoryPool* pPool) {
  if (model.paramNames == nullptr || model.columnCount <= 0) return;
  const int nLimit = std::min(
      host::zvnamlen(), model.maxParamNameLength +
                            static_cast<int>(std::trunc(std::log10(model.columnCount + 1.0))) + 1);
  std::map<std::string, int> aCount;
  for (int c = 0; c < model.columnCount; ++c) {
    char*& zName = model.paramNames[c];
    if (zName == nullptr) continue;
    std::string zCut(zName, std::min<size_t>(std::strlen(zName), static_cast<size_t>(nLimit)));
    std::string zNew = zCut;
    int counter = 1;
    for (auto it = aCount.find(zNew); c > 0 && it != aCount.end(); it = aCount.find(zNew)) {
      counter = ++it->second;
      const std::string zDigits = std::to_string(counter);
      const size_t nAt =
          std::min(zCut.size(), static_cast<size_t>(nLimit) -
                                    std::min(zDigits.size(), static_cast<size_t>(nLimit)));
      zNew = zCut.substr(0, nAt) + zDigits;
    }
    aCount.emplace(zNew, counter);
    if (zNew.size() > std::strlen(zName)) {
      char* zLonger = pool_array<char>(pPool, static_cast<int64_t>(zNew.size()) + 1);
      if (zLonger == nullptr) return;
      zName = zLonger;
    }
    std::memcpy(zName, zNew.c_str(), zNew.size() + 1);
    if (zNew != zCut) model.flags2 |= effects::kLevUniqueParameterNames;
  }
}

void FindYonClass(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  for (int r = 0; r < input.nResponse; ++r) {
    input.apResponseLevel[r] = nullptr;
    const host::HostVariableRecord* pResponse = input.aResponse[r].descriptor;
    if (pResponse == nullptr) continue;
    for (int k = 0; k < model.classVarCount; ++k) {
      const host::HostVariableRecord* pClass = model.classVars[k].descriptor;
      if (pClass != nullptr && pClass->varNumber == pResponse->varNumber) {
        input.apResponseLevel[r] = &input.aClassLevel[k];
        break;
      }
    }
  }
}

void release_work_arrays(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  host::MemoryPool* pPool = input.pSource != nullptr ? input.pSource->pPool : nullptr;
  pool_release(pPool, input.aClassLevel);
  pool_release(pPool, input.aContValue);
  pool_release(pPool, input.azClassValue);
  pool_release(pPool, input.pClassValueBytes);
  pool_release(pPool, input.aLevelScratch);
  pool_release(pPool, input.apResponseLevel);
}

bool make_work_arrays(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  host::MemoryPool* pPool = input.pSource->pPool;
  release_work_arrays(pInput);
  const int nClass = std::max(model.classVarCount, 0);
  input.aContValue = pool_array<double>(pPool, model.contVarCount);
  input.aClassLevel = pool_array<int32_t>(pPool, nClass);
  input.azClassValue = pool_array<char*>(pPool, nClass);
  input.apResponseLevel = pool_array<int32_t*>(pPool, input.nResponse);
  int64_t nBytes = 0;
  for (int k = 0; k < nClass; ++k) nBytes += std::max(model.classVars[k].width, 0);
  input.pClassValueBytes = pool_array<char>(pPool, nBytes, kPlain);
  if ((nClass > 0 && (input.aClassLevel == nullptr || input.azClassValue == nullptr)) ||
      (nBytes > 0 && input.pClassValueBytes == nullptr)) {
    return false;
  }
  int64_t at = 0;
  for (int k = 0; k < nClass; ++k) {
    input.azClassValue[k] = input.pClassValueBytes + at;
    at += std::max(model.classVars[k].width, 0);
  }
  if (nBytes > 0) std::memset(input.pClassValueBytes, ' ', static_cast<size_t>(nBytes));
  return true;
}

namespace {

// Clears what a previous BY group left in the model (lag tables, moment sums), checks the
// multimember effects, and settles the frequency and weight variables of the input.
void reset_model_for_group(LevelizeInput& input, LevModel& model) {
  model.lagTablesReady = 0;
  check_multimember(model);
  for (int k = 0; k < model.classVarCount; ++k) {
    LevVariable& var = model.classVars[k];
    if (var.missingLevel != 0 && var.missingTolerated != 0) var.missingTolerated = 0;
  }
  for (effects::MomentAccumulator* pMoments : {model.unweightedMoments, model.weightedMoments}) {
    if (pMoments == nullptr) continue;
    for (int j = 0; j < model.contVarCount; ++j) {
      if (pMoments->sums != nullptr) pMoments->sums[j] = 0;
      if (pMoments->sumsOfSquares != nullptr) pMoments->sumsOfSquares[j] = 0;
    }
  }
  if (input.pFreq != nullptr && model.freq == nullptr) model.freq = input.pFreq;
  if (input.aWeight == nullptr) {
    input.nWeight = 0;
  } else if (input.nWeight == 0) {
    input.nWeight = 1;
  }
}

// Installs the default readers into the empty callback slots and refreshes the numbers of the
// input's own variables from the data set.
void install_readers(LevelizeInput& input, const LevModel& model) {
  const bool bAcross = (model.flags & effects::kLevAcrossByGroups) != 0;
  install<LevInitFn>(input.init, bAcross ? &GetInitAcrossBy : &GetInit);
  install<LevNextFn>(input.next, bAcross ? &GetNextAcrossBy : &GetNext);
  install<LevValuesFn>(input.values, &GetVals);

  const host::Handle dataSet = input.pSource->dataSet;
  if (dataSet == 0) return;
  for (int r = 0; r < input.nResponse; ++r) refresh_number(dataSet, &input.aResponse[r]);
  if (input.aWeight != nullptr) {
    for (int i = 0; i < input.nWeight; ++i) refresh_number(dataSet, &input.aWeight[i]);
  }
  refresh_number(dataSet, input.pFreq);
  refresh_number(dataSet, input.apExtra[0]);
  refresh_number(dataSet, input.apExtra[1]);
}

// Points the read state's callbacks at the input's readers.
void connect_read_state(LevelizeInput* pInput, LevReadState& state) {
  replace<ReadInitFn>(state.init, &LevGetInit);
  replace<ReadNextFn>(state.next, &LevGetNext);
  replace<ReadValuesFn>(state.values, &LevGetVals);
  state.levelIndex = nullptr;
  if (pInput->levelIndex != nullptr) replace<ReadLevelIndexFn>(state.levelIndex, &LevGetLevIndex);
  state.pInput = pInput;
}

// Reads the group once for its levels and ranges: on worker threads when the THREADS option and
// the model allow them, else on the calling thread with the class variables' formats filed.
void read_levels(LevelizeInput* pInput, LevReadState* pState) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  const host::Handle dataSet = input.pSource->dataSet;
  const int t = record::ztestthread("zlev", 4);
  if (t > 0) input.threaded = 1;
  if (t == 0) input.threaded = 0;
  if (input.threaded != 1 || zlevrinit(pInput, pState) == 0) {
    for (int k = 0; k < model.classVarCount; ++k) {
      host::HostVariableRecord* pRecord = model.classVars[k].descriptor;
      if (pRecord != nullptr && pRecord->varNumber > 0) {
        host::xffile(dataSet, 70, &pRecord->varNumber, 1);
      }
    }
  }
  zlevadd(dataSet, pState, &model);
  if (pState->pThreadCtl != nullptr && level_pass_workers(pState->pThreadCtl) == 0) {
    input.threaded = 0;
  }
}

// Gives every class variable its level list, restoring the reference mode saved by the first
// group (or saving it now): false when a list cannot be had.
bool attach_level_lists(host::MemoryPool* pPool, LevModel& model) {
  for (int k = 0; k < model.classVarCount; ++k) {
    LevVariable& var = model.classVars[k];
    LevelList* pList = level_list_of(pPool, &var);
    if (pList == nullptr) return false;
    if (!pList->bReferenceSaved) {
      var.savedReference = var.reference;
      pList->bReferenceSaved = true;
    } else {
      var.reference = var.savedReference;
    }
  }
  return true;
}

// Orders and codes the levels read into the lists, and sets the continuous variables' ranges.
void fill_level_lists(host::MemoryPool* pPool, LevReadState* pState, LevModel& model) {
  for (int k = 0; k < model.classVarCount; ++k) {
    LevVariable& var = model.classVars[k];
    if (pState->aLevelCount[k] >= 1) {
      var.levelCount = zlevlls(pPool, pState, &model, k, var.levels);
    } else {
      release_level_arrays(pPool, var.levels);
    }
  }
  for (int j = 0; j < model.contVarCount; ++j) {
    model.contVars[j].levelCount = zlevllm(pPool, pState, &model, j, &model.contVars[j]);
  }
}

// The level pass and the level lists built from it: kLevReady, kLevNoData or
// kLevReferenceMissing. The pass's own pool is deleted on every way out.
int level_pass(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  host::MemoryPool* pPool = input.pSource->pPool;
  LevReadState* pState = zlevini(input.pSource->dataSet, &model);
  if (pState == nullptr) return kLevNoData;
  connect_read_state(pInput, *pState);
  read_levels(pInput, pState);
  int result = kLevReady;
  if (!attach_level_lists(pPool, model)) {
    result = kLevNoData;
  } else if (!reference_texts_found(*pState, model)) {
    result = kLevReferenceMissing;
  } else {
    fill_level_lists(pPool, pState, model);
  }
  host::xmpoold(pState->pPool);
  return result;
}

// Whether every class variable has levels and every continuous variable a range in this group
// (always, for a model that supplies its own available values).
bool levels_present(const LevelizeInput& input, const LevModel& model) {
  if ((model.flags2 & effects::kLevOwnAvailableValues) != 0) return true;
  for (int k = 0; k < model.classVarCount; ++k) {
    if (input.levelIndex == nullptr && model.classVars[k].levelCount == 0) return false;
  }
  // A continuous variable without a value in this group (status 0) has no range.
  for (int j = 0; j < model.contVarCount; ++j) {
    if (model.contVars[j].levelCount == effects::kContNoValue) return false;
  }
  return true;
}

// The per-observation work arrays, the response levels and the level scratch sized by the
// largest level count: false when the work arrays cannot be had.
bool prepare_work_arrays(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  if (!make_work_arrays(pInput)) return false;
  FindYonClass(pInput);
  input.nMaxLevel = 0;
  for (int k = 0; k < model.classVarCount; ++k) {
    input.nMaxLevel = std::max(input.nMaxLevel, model.classVars[k].levelCount);
  }
  input.aLevelScratch = pool_array<double>(input.pSource->pPool, input.nMaxLevel);
  return true;
}

// Lays the effects out as consecutive design columns: false, with the model's column count 0,
// when an effect or the model has more columns than the 32-bit counts hold.
bool lay_out_columns(LevModel& model) {
  int64_t nColumn = 0;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    GlmEffect& effect = model.glmEffects[e];
    effect.firstColumn = static_cast<int32_t>(nColumn);
    effect.columnCount = zlevedf(&model, e);
    nColumn += effect.columnCount;
    if (nColumn >= INT32_MAX) {
      model.columnCount = 0;
      return false;
    }
  }
  model.columnCount = static_cast<int32_t>(nColumn);
  return true;
}

// Names the design columns (unless the model asks for none) and makes the names unique.
void name_columns(LevelizeInput* pInput, LevModel& model, host::MemoryPool* pPool) {
  if ((model.flags & effects::kLevNoParameterNames) != 0) return;
  zlevEftVarLevNames(pInput, 0, nullptr);
  zlevLevelsAll(pInput, 0, nullptr);
  zlevParmName(pInput, 0, nullptr);
  if ((model.classVarCount > 0 || model.constructedCount > 0) && model.noUniqueNames == 0) {
    make_names_unique(model, pPool);
  }
}

// Readies the fit part for a new run: its readers, response array and an empty cache.
void prepare_fit_part(LevelizeInput* pInput, host::MemoryPool* pPool) {
  FitPart& fit = pInput->fit;
  install<FitGetYFn>(fit.getY, &FitGetY);
  install<FitGetWFn>(fit.getW, &FitGetW);
  fit.nResponse = pInput->nResponse;
  pool_release(pPool, fit.aResponse);
  fit.aResponse = pool_array<double>(pPool, fit.nResponse);
  zlevfit(pInput, kFitRelease);
  zlevfx(&fit);
}

}  // namespace

int zlevrgi(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  host::MemoryPool* pPool = input.pSource->pPool;

  reset_model_for_group(input, model);
  install_readers(input, model);
  if (input.pThreadCtl != nullptr) input.pThreadCtl->bWorkerFailed = 0;

  const bool bClassPass = model.classVarCount > 0 && model.classVars[0].levelCount == 0;
  const bool bContPass = model.contVarCount > 0 && model.contVars[0].levelCount == 0;
  if (bClassPass || bContPass) {
    const int result = level_pass(pInput);
    if (result != kLevReady) return result;
  }

  for (int e = 0; e < model.glmEffectCount; ++e) model.glmEffects[e].tupleMultipliers = nullptr;
  if (!levels_present(input, model)) return kLevNoData;
  if (!prepare_work_arrays(pInput)) return kLevNoData;
  if ((model.flags & effects::kLevFullRank) == 0) {
    const int result = effect_tuple_pass(pInput);
    if (result != 0) return result;
  }

  set_label_widths(model);
  if (zlevefti(pInput) != 0) return kLevConstructedFailed;
  if (!lay_out_columns(model)) return kLevDesignTooLarge;
  name_columns(pInput, model, pPool);
  prepare_fit_part(pInput, pPool);
  return kLevReady;
}

int zlevseci(LevelizeInput* pInput, host::MemoryPool* pPool) {
  LevelizeInput& input = *pInput;
  if (input.pSource == nullptr) {
    input.pSource = pool_array<LevDataSource>(pPool, 1);
    if (input.pSource == nullptr) return 1;
    input.pSource->pPool = pPool;
  }
  if (input.pModel == nullptr) return 1;
  if (input.pSource->pPool == nullptr) input.pSource->pPool = pPool;
  input.bFormattedWanted = 1;
  if (!make_work_arrays(pInput)) return 1;
  FindYonClass(pInput);
  install<LevValuesFn>(input.values, &GetVals);
  install<LevInitFn>(input.init, &GetInit);
  install<LevNextFn>(input.next, &GetNext);
  return 0;
}

}  // namespace levelize
