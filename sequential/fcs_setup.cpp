// FCS model set-up: the data sources of the filled-in requests (once per run, `vupmief`), the
// filled-in models of the variables before each one with their default effects (once per run),
// and per BY group the levelization and parameter storage of both model sets (`vupfci0`,
// `vupfci1`). Called by set-up and by the driver before the first FCS imputation of a BY group.
#include "sequential/fcs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "effects/effect.h"
#include "effects/effects.h"
#include "effects/lev_model.h"
#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/values.h"
#include "levelize/levelize.h"
#include "record/bridge.h"
#include "sequential/callbacks.h"
#include "sequential/fcs_internal.h"
#include "sequential/held_records.h"
#include "sequential/methods.h"
#include "sequential/mnar_hooks.h"
#include "sequential/record_stream.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

constexpr char kIntercept[] = "Intercept";

// Zero-filled storage of n T from a pool for the FCS models; null when n is 0, or after ending
// the run (message 39/2, exit code 1016) when the pool refuses.
template <typename T>
T* zeroed(host::MemoryPool* pPool, int64_t n) {
  if (n <= 0) return nullptr;
  const int64_t nBytes = record::size_product(n, int64_t{sizeof(T)});
  void* p = record::vmalcp_handler(pPool, nBytes, 0x2);
  if (p == nullptr) record::out_of_memory("the FCS models", nBytes);
  return static_cast<T*>(p);
}

// A NUL-terminated copy of n bytes of zText, cut or blank-padded to n.
char* padded_name(host::MemoryPool* pPool, const char* zText, int32_t nText, int32_t n) {
  char* z = zeroed<char>(pPool, int64_t{n} + 1);
  if (z == nullptr) return nullptr;
  std::memset(z, ' ', static_cast<size_t>(n));
  std::memcpy(z, zText, static_cast<size_t>(std::min(nText, n)));
  return z;
}

// Whether position p has a model in the BY group, and whether it is imputed there.
bool modelled(const record::RunState& rs, int32_t p) {
  return p >= rs.vars.nMnarLead && rs.methods.methodInEffect[p] != 0;
}
bool imputed(const record::RunState& rs, int32_t p) {
  return modelled(rs, p) && rs.stats.varStatus[p] > 0;
}

// Whether position p's model takes its ranges from the set-up's shared ranges (fcs::SharedRanges).
bool shares_ranges(const levelize::LevelizeInput& input, const effects::LevModel& model,
                   bool bSelection) {
  return !bSelection && model.classVarCount == 0 && model.contVarCount > 0 &&
         model.constructedCount == 0 && input.levelIndex == nullptr &&
         model.unweightedMoments == nullptr && model.weightedMoments == nullptr;
}

// Levelizes the current model of position p on the BY group's records (VUPSORT), each variable
// on its own available values; a model of continuous variables only takes its ranges from
// pRanges (read at the first such model). 0, or 1 after the failure's message and return code 112.
int levelize_position(record::RunState& rs, int32_t p, bool bSelection,
                      fcs::SharedRanges* pRanges) {
  record::RunMethods& m = rs.methods;
  levelize::LevelizeInput& input = current_input(rs, p);
  effects::LevModel& model = *input.pModel;
  install_callbacks(rs, input);
  const bool bShares = pRanges != nullptr && shares_ranges(input, model, bSelection);
  if (bShares && !pRanges->bRead) fcs::read_ranges(rs, *pRanges);
  const bool bKnown = bShares && pRanges->bUsable &&
                      static_cast<int32_t>(pRanges->aLevelCount.size()) >= model.contVarCount;
  for (int32_t k = 0; k < model.classVarCount; ++k) model.classVars[k].levelCount = 0;
  for (int32_t j = 0; j < model.contVarCount; ++j) {
    levelize::LevVariable& var = model.contVars[j];
    var.levelCount = 0;
    if (!bKnown) continue;
    // Known ranges leave the levelization no pass to make (a level count not 0).
    const auto i = static_cast<size_t>(j);
    var.levelCount = pRanges->aLevelCount[i];
    var.centre = pRanges->aCentre[i];
    var.halfRange = pRanges->aHalfRange[i];
  }
  model.flags |= effects::kLevNoParameterNames;
  model.flags2 |= effects::kLevOwnAvailableValues;
  m.mnarSelectActive = bSelection ? 1 : 0;
  rs.fit.currentPosition = p;
  const int result = levelize::zlevrgi(&input);
  record::raise_return_code(rs, levelize::levelization_return_code(input));
  const bool bEmptySelection = m.mnarSelectActive && !m.mnarRecordTaken;
  m.mnarSelectActive = 0;
  if (bEmptySelection)
    return record::abandon_group(rs, msg::impute::kModelobsSelectionVariableTakes,
                                 {position_name(rs, p)});
  if (result == levelize::kLevDesignTooLarge) return model_too_large(rs, p);
  // Without data the levelization says nothing here; a response without two levels is caught
  // below, and a model without a usable record imputes nothing.
  if (result != levelize::kLevReady && result != levelize::kLevNoData) {
    record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
    return 1;
  }
  const int32_t L = response_levels(rs, p);
  if (L < 2)
    return record::abandon_group(rs, msg::impute::kVariableConstantFcsMethod,
                                 {position_name(rs, p)});
  // The model's size is checked before anything is sized by its design.
  if (check_model_size(rs, p, parameter_count(rs, p, L), L) != 0) return 1;
  if (model.flags & effects::kLevFullRank) {
    for (int32_t e = 0; e < model.glmEffectCount; ++e) {
      if (model.glmEffects[e].classCount > 0 && column_level_table(rs, model, e) != 0) return 1;
    }
  }
  m.nLevels[p] = L;
  return 0;
}

// The parameter storage of position p in the set the filled-in switch selects.
int allocate_position(record::RunState& rs, int32_t p) {
  const int32_t L = rs.methods.nLevels[p];
  return allocate_store(rs, p, parameter_count(rs, p, L), L);
}

}  // namespace

int vupmief(record::RunState& rs) {
  use_preceding_maps(rs);
  use_filled_in_sets(rs);
  const record::RunVariables& vars = rs.vars;
  host::HostVariableRecord* pFreqDescriptor = nullptr;
  if (vars.freqGiven && !vars.freqVarNumbers.empty()) {
    host::HostVariableRecord* pHost = nullptr;
    if (host::xvname(rs.sets.dataSet, vars.freqVarNumbers[0], &pHost) == 0 && pHost != nullptr) {
      pFreqDescriptor = zeroed<host::HostVariableRecord>(rs.runPool, 1);
      if (pFreqDescriptor != nullptr) {
        *pFreqDescriptor = *pHost;
        pFreqDescriptor->varNumber = vars.freqVarNumbers[0];
      }
    }
  }
  for (int32_t p = vars.nMnarLead; p < vars.nVarAll; ++p) {
    levelize::LevelizeInput& input = rs.methods.levInputCurrent[p];
    input.pSource = zeroed<levelize::LevDataSource>(rs.runPool, 1);
    if (input.pSource != nullptr) {
      input.pSource->dataSet = rs.sets.dataSet;
      input.pSource->pPool = rs.scratchPool;
    }
    if (vars.freqGiven) {
      input.pFreq = zeroed<levelize::LevVariable>(rs.runPool, 1);
      if (input.pFreq != nullptr) input.pFreq->descriptor = pFreqDescriptor;
    }
  }
  use_full_sets(rs);
  return 0;
}

int vupzef0_fill(record::RunState& rs, effects::LevModel& model, int32_t p, int32_t nameLen,
                 bool bPrecedingOnly) {
  const record::RunVariables& vars = rs.vars;
  const record::RunMethods& methods = rs.methods;
  if (p < vars.nMnarLead) return 0;
  const bool bContinuousOnly =
      model_is(methods.methodSpecified[p], &ImputationModel::bContinuousEffects) &&
      methods.classEffectsInclude[p] == 0;
  record::RunMethods& m = rs.methods;
  // The counted candidates, in the order of the variable order array.
  std::vector<int32_t> aCandidate;
  for (int32_t i = 0; i < vars.nVarAll; ++i) {
    const int32_t q = methods.fcsVarOrder[i];
    if (bPrecedingOnly && q == p) break;
    if (q == p || q < vars.nMnarLead) continue;
    if (bContinuousOnly && vars.classIndex[q] >= 0) {
      m.discrimFlag[p] = 1;
      continue;
    }
    aCandidate.push_back(q);
  }
  host::MemoryPool* pPool = rs.runPool;
  const auto nEffect = static_cast<int32_t>(aCandidate.size()) + 1;
  auto* aGlm = zeroed<effects::GlmEffect>(pPool, nEffect);
  if (aGlm == nullptr) return 0;
  aGlm[0].name = padded_name(pPool, kIntercept, sizeof kIntercept - 1, sizeof kIntercept - 1);
  for (int32_t k = 1; k < nEffect; ++k) {
    const int32_t q = aCandidate[static_cast<size_t>(k - 1)];
    auto* pEffect = zeroed<effects::Effect>(pPool, 1);
    auto* pIndex = zeroed<int32_t>(pPool, 1);
    if (pEffect == nullptr || pIndex == nullptr) return 0;
    if (vars.classIndex[q] >= 0) {
      *pIndex = vars.classIndex[q];
      pEffect->crossCount = pEffect->crossCapacity = 1;
      pEffect->crossList = pIndex;
    } else {
      *pIndex = vars.contIndex[q];
      pEffect->contCount = pEffect->contCapacity = 1;
      pEffect->contList = pIndex;
    }
    const record::VarNameRef& name = vars.varNameRefs[q];
    pEffect->name = padded_name(pPool, name.zName, name.nLen, nameLen);
    pEffect->nameLength = nameLen;
    effects::GlmEffect& glm = aGlm[k];
    effects::zlevglm(&glm, pEffect);
    glm.model = &model;
    glm.label = glm.name;
  }
  for (int32_t k = 0; k < nEffect; ++k) {
    aGlm[k].effectClassCount = aGlm[k].classCount;
    aGlm[k].effectClassList = aGlm[k].classArray;
  }
  model.glmEffects = aGlm;
  model.glmEffectCount = nEffect;
  model.parsedEffectCount = nEffect - 1;
  model.flags |= effects::kLevFullRank | effects::kLevRawContinuous;
  model.flags &= static_cast<uint8_t>(~effects::kLevNoIntercept);
  model.effectCells = zeroed<levelize::EffectCell>(pPool, nEffect);
  return 0;
}

int vupfci0(record::RunState& rs) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  use_filled_in_sets(rs);
  rs.fit.fillPass = 1;
  use_preceding_maps(rs);
  // The filled-in models of the preceding variables: like the full models, each is built once, in
  // the run pool, at the first BY group that models its variable, and levelized anew in every
  // group (the levelization releases the previous group's levels and work arrays).
  for (int32_t i = 0; i < vars.nVarAll; ++i) {
    const int32_t p = m.fcsVarOrder[i];
    if (!modelled(rs, p)) continue;
    levelize::LevelizeInput& input = current_input(rs, p);
    effects::LevModel& model = *input.pModel;
    input.pUserData = &rs;
    if (model.glmEffects != nullptr) continue;
    model.widthMode = -1;
    model.flags = effects::kLevRawContinuous | effects::kLevNoOrderDiffers;
    model.flags2 = effects::kLevOwnAvailableValues;
    model.glmEffects = nullptr;
    model.glmEffectCount = 0;
    vupzmod(rs, model, m.curClassCount[p], vars.classVarNumbers.data(), m.curContCount[p],
            vars.contVarNumbers.data());
    model.flags |= effects::kLevFullRank;
    vupzef0_fill(rs, model, p, rs.opt.nameLen, true);
  }
  for (int32_t p = 0; p < vars.nVarAll; ++p) m.fillNParms[p] = 0;
  // The set-up levelizations read VUPSORT itself, not the previous group's held records.
  release_records(rs);
  rs.files.seqCurrentFile = rs.files.fileSort;
  fcs::SharedRanges ranges;
  for (int32_t i = 0; i < vars.nVarAll; ++i) {
    const int32_t p = m.fcsVarOrder[i];
    if (!imputed(rs, p)) continue;
    if (levelize_position(rs, p, false, &ranges) != 0 || allocate_position(rs, p) != 0) return 1;
  }
  rs.fit.fillPass = 0;
  use_full_sets(rs);
  return 0;
}

int vupfci1(record::RunState& rs) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  use_full_maps(rs);
  use_full_sets(rs);
  for (int32_t p = 0; p < vars.nVarAll; ++p) m.nParms[p] = 0;
  release_records(rs);
  rs.files.seqCurrentFile = rs.files.fileSort;
  fcs::SharedRanges ranges;
  for (int32_t i = 0; i < vars.nVarAll; ++i) {
    const int32_t p = m.fcsVarOrder[i];
    if (!imputed(rs, p)) continue;
    if (levelize_position(rs, p, m.useMnar && mnar_has_selection(rs, p), &ranges) != 0) return 1;
    note_level_order(rs, p);
    if (m.useMnar && (mnar_has_selection(rs, p) || mnar_has_adjust(rs, p)) && vupvobs(rs, p) != 0) {
      return 1;
    }
    if (allocate_position(rs, p) != 0) return 1;
  }
  return 0;
}

namespace fcs {

void read_ranges(record::RunState& rs, SharedRanges& ranges) {
  ranges.bRead = true;
  const auto nValue = static_cast<size_t>(std::max<int64_t>(rs.rec.layout.nValue, 0));
  constexpr double kLargest = std::numeric_limits<double>::max();
  std::vector<double> aMin(nValue, kLargest);
  std::vector<double> aMax(nValue, -kLargest);
  RecordStream records(rs, rs.files.seqCurrentFile, 0, false);
  while (records.next_block()) {
    for (int64_t i = 0; i < records.count(); ++i) {
      const double* aValue = rs.rec.layout.values(records.record(i));
      for (size_t j = 0; j < nValue; ++j) {
        const double value = aValue[j];
        if (host::is_missing(value)) continue;
        if (host::is_missing(aMin[j]) || value < aMin[j]) aMin[j] = value;
        if (host::is_missing(aMax[j]) || value > aMax[j]) aMax[j] = value;
      }
    }
  }
  if (records.failed()) return;
  for (size_t j = 0; j < nValue; ++j) {
    const bool bNone = aMin[j] == kLargest;
    const double halfRange = bNone ? host::kMissing : (aMax[j] - aMin[j]) / 2;
    ranges.aCentre.push_back(bNone ? host::kMissing : (aMax[j] + aMin[j]) / 2);
    ranges.aHalfRange.push_back(halfRange);
    ranges.aLevelCount.push_back(bNone            ? effects::kContNoValue
                                 : halfRange == 0 ? effects::kContConstant
                                                  : effects::kContRangeKnown);
  }
  ranges.bUsable = true;
}

}  // namespace fcs

}  // namespace sequential
