// The method specifications of the MONOTONE and FCS statements: each imputed variable's method
// and options, the default methods, and the full levelization model of every imputed variable
// (the default model of the other variables, or the effects a method statement lists).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "effects/effects.h"
#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/slot_reader.h"
#include "host/values.h"
#include "levelize/levelize.h"
#include "record/bridge.h"
#include "record/grammar_names.h"
#include "sequential/methods.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

using frame::grammar::MethodFlag;
using frame::grammar::MethodSlot;
using host::flag;
using host::given;
using host::int_list;
using host::MsgArg;
using host::number_or;
using record::RunState;

constexpr int kSlotEffects = static_cast<int>(MethodSlot::kEffects);

bool is_method_node(const host::StatementNode& node) {
  return node_model(node) != nullptr;
}

// The method code of a specification: the first of its method flags.
int32_t method_of(const host::StatementNode& node) {
  for (const ImputationModel& model : imputation_models()) {
    if (host::node_flag(node, method_code(model.method))) return method_code(model.method);
  }
  return 0;
}

// The method a keyword gives a variable of the given kind (0 when it does not fit).
int32_t keyword_method(const host::StatementNode& node, bool bClass) {
  const ImputationModel* pModel = node_model(node);
  if (pModel == nullptr || pModel->bClassResponse != bClass) return 0;
  return method_code(pModel->method);
}

bool is_class(const RunState& rs, int32_t p) {
  return rs.vars.classIndex[p] >= 0;
}
// Whether the model of a code imputes CLASS variables.
bool class_model(int32_t code) {
  const ImputationModel* pModel = find_model(code);
  return pModel != nullptr && pModel->bClassResponse;
}
bool fits_kind(int32_t code, bool bClass) {
  return class_model(code) == bClass;
}

[[noreturn]] void stop(int number, std::initializer_list<MsgArg> args, host::ExitCode exitCode) {
  record::log_message(msg::impute::kSet, number, args);
  record::exit_run(exitCode);
  std::abort();  // not reached: the host's exit does not return
}

// Zero-filled run-pool storage for the run's models; a refusal ends the run (39/2, exit 1016).
void* run_bytes(RunState& rs, int64_t nBytes) {
  if (nBytes <= 0) nBytes = 8;
  void* p = record::vmalcp_handler(rs.runPool, nBytes, 0x2);
  if (p == nullptr) {
    record::out_of_memory("the imputation models", nBytes);
    std::abort();
  }
  return p;
}
template <typename T>
T* run_new(RunState& rs, int64_t n) {
  return static_cast<T*>(run_bytes(rs, record::size_product(n, static_cast<int64_t>(sizeof(T)))));
}

// A copy of the host's record of variable `number` of DATA=, its number set.
host::HostVariableRecord* descriptor_of(RunState& rs, int32_t number) {
  host::HostVariableRecord* pHost = nullptr;
  if (host::xvname(rs.sets.dataSet, number, &pHost) != 0 || pHost == nullptr) return nullptr;
  auto* pCopy = run_new<host::HostVariableRecord>(rs, 1);
  *pCopy = *pHost;
  pCopy->varNumber = number;
  return pCopy;
}

// The formatted width of a CLASS variable: its format's width, else a character variable's
// length, else 16. The records use the same rule, so the values callback copies whole texts.
int32_t class_width(const host::HostVariableRecord& d) {
  if (d.formatWidth > 0) return d.formatWidth;
  if (d.type == host::kTypeCharacter && d.length > 0) return d.length;
  return 16;
}

// Note 661/228 for an option given to a method it does not belong to, once per option and run.
void misplaced(RunState& rs, int bit, const char* zOption, const char* zMethod,
               const char* zStatement) {
  if (rs.methods.optionNotesGiven & (1 << bit)) return;
  rs.methods.optionNotesGiven |= 1 << bit;
  record::log_message(msg::impute::kSet, msg::impute::kOptionAppliesOnlyMethod,
                      {MsgArg::text(zOption), MsgArg::text(zMethod), MsgArg::text(zStatement)});
}

// Position p gets the default model of its kind, and that model the options of a specification
// that names none.
void give_default_method(RunState& rs, int32_t p) {
  static const host::StatementNode kNoOptions{};
  const ImputationModel& model = default_model(is_class(rs, p));
  rs.methods.methodSpecified[p] = method_code(model.method);
  if (model.readOptions != nullptr) model.readOptions(rs, kNoOptions, p);
}

}  // namespace

int32_t count_option(const host::StatementNode& node, host::Slot slot, const char* zOption) {
  constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
  const double value = std::trunc(number_or(node, slot, 5));
  if (!(value <= kLargest))
    stop(msg::impute::kValueTooLargeLargest, {MsgArg::text(zOption), MsgArg::integer(kLargest)},
         host::ExitCode::kInvalidValue);
  return static_cast<int32_t>(value);
}

// The options of one specification for position p: its model's own, read by the model's reader;
// an option of another model gets note 661/228 (once per option and run).
int vupmoop(RunState& rs, const host::StatementNode& node, int32_t code, int32_t p) {
  const char* zStatement = statement_name(rs);
  int bit = 0;
  for (const ImputationModel& model : imputation_models()) {
    if (method_code(model.method) == code) {
      if (model.readOptions != nullptr) model.readOptions(rs, node, p);
      bit += static_cast<int>(model.aOption.size());
      continue;
    }
    for (const ModelOption& option : model.aOption) {
      if (option.given(node)) {
        misplaced(rs, bit, option.zName, model.zName,
                  model.bMonotoneOnly ? "MONOTONE" : zStatement);
      }
      ++bit;
    }
  }
  return 0;
}

// The class and continuous LevVariables of a model: the first nc CLASS and nk continuous
// variables of the run, in analysis order.
int vupzmod(RunState& rs, effects::LevModel& model, int32_t nc, const int32_t* aClassNumber,
            int32_t nk, const int32_t* aContNumber) {
  model.defaultOrder = effects::kOrderMixed;
  model.defaultParam = 0;
  model.defaultMissingLevel = 0;
  model.defaultReference = effects::kReferenceLast;
  model.defaultDescending = 0;
  model.separator = ' ';
  if (nk > 0) {
    model.contVars = run_new<effects::LevVariable>(rs, nk);
    int32_t j = 0;
    for (int32_t i = 0; i < nk; ++i) {
      if (aContNumber[i] == -1) continue;
      model.contVars[j++].descriptor = descriptor_of(rs, aContNumber[i]);
    }
    model.contVarCount = j;
  }
  if (nc > 0) {
    model.classVars = run_new<effects::LevVariable>(rs, nc);
    model.keyLength = 0;
    model.maxWidth = 0;
    int32_t k = 0;
    for (int32_t i = 0; i < nc; ++i) {
      if (aClassNumber[i] == -1) continue;
      effects::LevVariable& v = model.classVars[k++];
      v.order = effects::kOrderUndecided;
      v.paramCode = model.defaultParam;
      v.missingLevel = model.defaultMissingLevel;
      v.reference = model.defaultReference;
      v.descending = model.defaultDescending;
      v.namePrefixLength = -1;
      v.labelPrefixLength = -1;
      v.descriptor = descriptor_of(rs, aClassNumber[i]);
      int32_t width = 16;
      if (model.widthMode == -1 && v.descriptor != nullptr) {
        width = class_width(*v.descriptor);
      } else if (model.widthMode > 0) {
        width = model.widthMode;
      }
      v.width = width;
      v.keyOffset = model.keyLength;
      model.keyLength += width;
      model.maxWidth = std::max(model.maxWidth, width);
    }
    model.classVarCount = k;
  }
  return 0;
}

// The default effects of position p's model: the intercept, then one effect per candidate
// variable (every other VAR-list variable; only the earlier ones when bPreceding).
int vupzef0(RunState& rs, effects::LevModel& model, int32_t p, int32_t nameLength,
            bool bPreceding) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  if (p < vars.nMnarLead) return 0;
  const bool bFcs = m.useFcs != 0;
  const bool bContinuous =
      model_is(std::abs(m.methodSpecified[p]), &ImputationModel::bContinuousEffects);
  const int32_t n = vars.nVarAll;
  if (bContinuous) m.discrimFlag[p] = 0;
  std::vector<int32_t> aCandidate;
  for (int32_t q = vars.nMnarLead; q < (bPreceding ? p : n); ++q) {
    if (q == p) continue;
    if (bContinuous && is_class(rs, q) && m.classEffectsInclude[p] != 1) {
      if (m.discrimFlag[p] == 0) {
        m.discrimFlag[p] = 1;
        m.messageCodes[p] = bFcs ? 240 : 239;
      }
      continue;
    }
    aCandidate.push_back(q);
  }
  if (bContinuous && aCandidate.empty()) m.messageCodes[n + p] = bFcs ? 242 : 241;

  const int32_t nEffect = static_cast<int32_t>(aCandidate.size()) + 1;
  auto* aGlm = run_new<effects::GlmEffect>(rs, nEffect);
  const int32_t L = std::max(nameLength, 1);
  for (int32_t i = 1; i < nEffect; ++i) {
    const int32_t q = aCandidate[static_cast<size_t>(i - 1)];
    auto* pEffect = run_new<effects::Effect>(rs, 1);
    auto* pIndex = run_new<int32_t>(rs, 1);
    if (is_class(rs, q)) {
      pIndex[0] = vars.classIndex[q];
      pEffect->crossCount = pEffect->crossCapacity = 1;
      pEffect->crossList = pIndex;
    } else {
      pIndex[0] = vars.contIndex[q];
      pEffect->contCount = pEffect->contCapacity = 1;
      pEffect->contList = pIndex;
    }
    char* zName = run_new<char>(rs, L + 1);
    std::memset(zName, ' ', static_cast<size_t>(L));
    const record::VarNameRef& ref = vars.varNameRefs[q];
    std::memcpy(zName, ref.zName, static_cast<size_t>(std::min<int32_t>(ref.nLen, L)));
    pEffect->name = zName;
    pEffect->nameLength = L;
    effects::zlevglm(&aGlm[i], pEffect);
    aGlm[i].label = aGlm[i].name;
    aGlm[i].effectClassCount = aGlm[i].classCount;
    aGlm[i].effectClassList = aGlm[i].classArray;
    aGlm[i].model = &model;
  }
  static const char kIntercept[] = "Intercept";
  char* zIntercept = run_new<char>(rs, sizeof kIntercept);
  std::memcpy(zIntercept, kIntercept, sizeof kIntercept);
  aGlm[0].name = zIntercept;
  model.flags |= effects::kLevFullRank | effects::kLevRawContinuous;
  model.flags &= static_cast<uint8_t>(~effects::kLevNoIntercept);
  model.glmEffects = aGlm;
  model.glmEffectCount = nEffect;
  model.parsedEffectCount = nEffect - 1;
  model.effectCells = static_cast<levelize::EffectCell*>(
      run_bytes(rs, record::size_product(nEffect, effects::kEffectCellBytes)));
  return 0;
}

namespace {

void default_model(RunState& rs, int32_t p) {
  record::RunMethods& m = rs.methods;
  effects::LevModel& model = m.levModelFull[p];
  model.flags |= effects::kLevRawContinuous | effects::kLevNoOrderDiffers;
  vupzmod(rs, model, m.curClassCount[p], rs.vars.classVarNumbers.data(), m.curContCount[p],
          rs.vars.contVarNumbers.data());
  model.flags |= effects::kLevFullRank;
  vupzef0(rs, model, p, rs.opt.nameLen, m.useMonotone != 0);
}

MsgArg variable_name(const effects::LevVariable& v) {
  return v.descriptor != nullptr ? MsgArg::name(v.descriptor->zName, v.descriptor->nameLength)
                                 : MsgArg::text("");
}

// Parses the effect list of `spec` twice: into a scratch model over the statement's own variable
// lists (the first node's), and into position p's model, whose lists are the run's and are kept.
// The effects of both index the scratch model's lists; returns the scratch model.
effects::LevModel* parse_effects(RunState& rs, int32_t p, const host::StatementNode& first,
                                 const host::StatementNode& spec) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  auto* pScratch = run_new<effects::LevModel>(rs, 1);
  pScratch->flags = effects::kLevRawContinuous | effects::kLevNoOrderDiffers;
  effects::zlevmod(pScratch, rs.sets.dataSet, 1, 2, &first, -1, 0, 0);
  pScratch->flags |= effects::kLevFullRank;
  effects::zlevmod(pScratch, rs.sets.dataSet, -1, -1, &spec, kSlotEffects, 0, 1);

  effects::LevModel& model = m.levModelFull[p];
  model.flags |= effects::kLevRawContinuous | effects::kLevNoOrderDiffers;
  vupzmod(rs, model, m.curClassCount[p], vars.classVarNumbers.data(), m.curContCount[p],
          vars.contVarNumbers.data());
  model.flags |= effects::kLevFullRank;
  const int32_t nKeepClass = model.classVarCount;
  const int32_t nKeepCont = model.contVarCount;
  effects::LevVariable* aKeepClass = model.classVars;
  effects::LevVariable* aKeepCont = model.contVars;
  effects::zlevmod(&model, rs.sets.dataSet, -1, -1, &spec, kSlotEffects, 0, 1);
  model.classVarCount = nKeepClass;
  model.classVars = aKeepClass;
  model.contVarCount = nKeepCont;
  model.contVars = aKeepCont;
  return pScratch;
}

bool is_selection_only(const RunState& rs, int32_t number) {
  for (int32_t q = 0; q < rs.vars.nMnarLead; ++q) {
    if (rs.vars.varNumbers[q] == number) return true;
  }
  return false;
}

// The index in aTo of the variable at index i of aFrom, by variable number; a variable the
// model's lists lack (or an MNAR selection-only one) ends the run (661/231, exit 1008).
int32_t map_index(const RunState& rs, const effects::LevVariable* aFrom, int32_t nFrom, int32_t i,
                  const effects::LevVariable* aTo, int32_t nTo) {
  if (i < 0 || i >= nFrom || aFrom[i].descriptor == nullptr) {
    stop(msg::impute::kVariableCannotUsedImputation, {MsgArg::text("")},
         host::ExitCode::kStatementOrData);
  }
  const int32_t number = aFrom[i].descriptor->varNumber;
  if (!is_selection_only(rs, number)) {
    for (int32_t j = 0; j < nTo; ++j) {
      if (aTo[j].descriptor != nullptr && aTo[j].descriptor->varNumber == number) return j;
    }
  }
  stop(msg::impute::kVariableCannotUsedImputation, {variable_name(aFrom[i])},
       host::ExitCode::kStatementOrData);
}

// The effects' variable indexes refer to the scratch model's lists: map them to the model's own.
void map_effect_variables(const RunState& rs, effects::LevModel& model,
                          const effects::LevModel& scratch) {
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    effects::GlmEffect& effect = model.glmEffects[e];
    for (int32_t i = 0; i < effect.contCount; ++i) {
      effect.contList[i] = map_index(rs, scratch.contVars, scratch.contVarCount, effect.contList[i],
                                     model.contVars, model.contVarCount);
    }
    for (int32_t i = 0; i < effect.classCount; ++i) {
      effect.classArray[i] = map_index(rs, scratch.classVars, scratch.classVarCount,
                                       effect.classArray[i], model.classVars, model.classVarCount);
    }
    effect.effectClassCount = effect.classCount;
    effect.effectClassList = effect.classArray;
  }
}

// An effect of the imputed variable itself ends the run (661/229, exit 1008).
void check_no_own_effect(const RunState& rs, int32_t p, const effects::LevModel& model) {
  const int32_t own = rs.vars.varNumbers[p];
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    for (int32_t i = 0; i < effect.classCount; ++i) {
      const effects::LevVariable& v = model.classVars[effect.classArray[i]];
      if (v.descriptor->varNumber == own)
        stop(msg::impute::kImputationModelVariableCannotUseItself, {variable_name(v)},
             host::ExitCode::kStatementOrData);
    }
    for (int32_t i = 0; i < effect.contCount; ++i) {
      const effects::LevVariable& v = model.contVars[effect.contList[i]];
      if (v.descriptor->varNumber == own)
        stop(msg::impute::kImputationModelVariableCannotUseItself, {variable_name(v)},
             host::ExitCode::kStatementOrData);
    }
  }
}

// A model whose effects are single continuous variables (`bContinuousEffects`): a CLASS effect
// without CLASSEFFECTS=INCLUDE (661/235, 236) or an effect of more than one variable (237, 238)
// ends the run (exit 3000).
void check_continuous_effects(const RunState& rs, int32_t p, const effects::LevModel& model) {
  const bool bFcs = rs.methods.useFcs != 0;
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    if (effect.classCount > 0 && rs.methods.classEffectsInclude[p] == 0)
      stop(bFcs ? msg::impute::kEffectDiscrimModelFcsClass
                : msg::impute::kEffectDiscrimModelMonotoneClass,
           {}, host::ExitCode::kInvalidValue);
    if (effect.classCount + effect.contCount > 1)
      stop(bFcs ? msg::impute::kEffectDiscrimModelFcsMoreThanOne
                : msg::impute::kEffectDiscrimModelMonotoneMoreThanOne,
           {}, host::ExitCode::kInvalidValue);
  }
}

// The model of a specification with an effect list.
void explicit_model(RunState& rs, int32_t p, const host::StatementNode& first,
                    const host::StatementNode& spec) {
  rs.methods.explicitEffects[p] = 1;
  const effects::LevModel* pScratch = parse_effects(rs, p, first, spec);
  effects::LevModel& model = rs.methods.levModelFull[p];
  map_effect_variables(rs, model, *pScratch);
  check_no_own_effect(rs, p, model);
  if (model_is(method_of(spec), &ImputationModel::bContinuousEffects)) {
    check_continuous_effects(rs, p, model);
  }
}

int32_t first_position(const RunState& rs, int32_t number) {
  for (int32_t q = 0; q < rs.vars.nVarAll; ++q) {
    if (rs.vars.varNumbers[q] == number) return q;
  }
  return -1;
}

// Each imputed position's levelization input: its model, the data source DATA= and the FREQ
// variable; no model built yet.
void link_inputs(RunState& rs) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  for (int32_t p = vars.nMnarLead; p < vars.nVarAll; ++p) {
    levelize::LevelizeInput& input = m.levInputFull[p];
    input.pModel = &m.levModelFull[p];
    auto* pSource = run_new<levelize::LevDataSource>(rs, 1);
    pSource->dataSet = rs.sets.dataSet;
    pSource->pPool = rs.scratchPool;
    input.pSource = pSource;
    if (vars.freqGiven > 0 && !vars.freqVarNumbers.empty()) {
      input.pFreq = run_new<effects::LevVariable>(rs, 1);
      input.pFreq->descriptor = descriptor_of(rs, vars.freqVarNumbers[0]);
    }
    m.levModelFull[p].widthMode = -1;
    m.modelBuilt[p] = 0;
  }
}

// The models of the method items in order: a listed variable gets the item's effects or the
// default ones; an item without a list gives every position from `start` that has no method yet
// and is of its kind the method, with the default effects.
void build_specified_models(RunState& rs, const host::StatementNode& first, int32_t start) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  for (const host::StatementNode* pNode = first.pNext; pNode != nullptr; pNode = pNode->pNext) {
    if (!is_method_node(*pNode)) continue;
    std::span<const int32_t> aList = int_list(*pNode, MethodSlot::kVariables);
    for (int32_t number : aList) {
      const int32_t p = first_position(rs, number);
      if (p < vars.nMnarLead || m.methodSpecified[p] == 0) continue;
      m.modelBuilt[p] = 1;
      if (flag(*pNode, MethodFlag::kEffects)) {
        explicit_model(rs, p, first, *pNode);
      } else {
        default_model(rs, p);
      }
    }
    if (!aList.empty()) continue;
    for (int32_t p = start; p < vars.nVarAll; ++p) {
      if (m.methodSpecified[p] > 0) continue;
      const int32_t code = keyword_method(*pNode, is_class(rs, p));
      if (code != 0) m.methodSpecified[p] = code;
      if (m.methodSpecified[p] > 0) {
        m.modelBuilt[p] = 1;
        default_model(rs, p);
      }
    }
  }
}

// The response of a CLASS position's model ordered as its ORDER= and DESC say.
void set_response_order(RunState& rs, int32_t start) {
  record::RunMethods& m = rs.methods;
  for (int32_t p = start; p < rs.vars.nVarAll; ++p) {
    const int32_t k = rs.vars.classIndex[p];
    if (m.methodSpecified[p] <= 0 || k < 0) continue;
    effects::LevModel& model = m.levModelFull[p];
    if (k >= model.classVarCount) continue;
    if (m.orderCode[p] != 0) model.classVars[k].order = m.orderCode[p];
    model.classVars[k].descending = m.descending[p];
  }
}

int vupzlev(RunState& rs, const host::StatementNode& first) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  m.levInputCurrent = m.levInputFull;
  m.levModelCurrent = m.levModelFull;
  const int32_t start = vars.nMnarLead + (m.useMonotone ? 1 : 0);
  const int32_t n = vars.nVarAll;
  link_inputs(rs);
  build_specified_models(rs, first, start);
  for (int32_t p = start; p < n; ++p) {
    if (p >= vars.nMnarLead && m.methodSpecified[p] > 0 && m.modelBuilt[p] == 0) {
      m.modelBuilt[p] = 1;
      default_model(rs, p);
    }
  }
  if (m.useMonotone) {
    for (int32_t p = start; p < n; ++p) {
      if (m.methodSpecified[p] != 0) continue;
      give_default_method(rs, p);
      m.modelBuilt[p] = 1;
      default_model(rs, p);
    }
  }
  set_response_order(rs, start);
  return 0;
}

// The default methods from position `start` on (`default_model` of the position's kind, with
// its options' defaults); for every position with bAll, else only for those without a method.
void set_default_methods(RunState& rs, int32_t start, bool bAll) {
  for (int32_t p = start; p < rs.vars.nVarAll; ++p) {
    if (bAll || rs.methods.methodSpecified[p] == 0) give_default_method(rs, p);
  }
}

// The count maps of the statement: FCS models may use every other variable, MONOTONE models
// the preceding ones.
void use_count_maps(RunState& rs, bool bFcs) {
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  if (bFcs) {
    m.curContCount = vars.fullContCount;
    m.curClassCount = vars.fullClassCount;
    m.curCharClassCount = vars.fullCharClassCount;
    m.curNumClassCount = vars.fullNumClassCount;
  } else {
    m.curContCount = vars.precContCount;
    m.curClassCount = vars.precClassCount;
    m.curCharClassCount = vars.precCharClassCount;
    m.curNumClassCount = vars.precNumClassCount;
  }
}

// A specification without a variable list: every position from `start` without a method that is
// of the model's kind gets it (negated: given by a list-less specification), and every position
// without a method its options. A CLASS model without CLASS variables warns once (661/233).
void assign_listless(RunState& rs, const host::StatementNode& node, int32_t start,
                     bool& bWarnedNoClass) {
  record::RunMethods& m = rs.methods;
  const int32_t code = method_of(node);
  const bool bDetails = flag(node, MethodFlag::kDetails);
  if (class_model(code) && rs.vars.nClass == 0 && !bWarnedNoClass) {
    bWarnedNoClass = true;
    record::log_message(msg::impute::kSet, msg::impute::kLogisticDiscrimGivenWithout);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  for (int32_t p = start; p < rs.vars.nVarAll; ++p) {
    if (m.methodSpecified[p] != 0) continue;
    if (fits_kind(code, is_class(rs, p))) {
      m.methodSpecified[p] = -code;
      if (bDetails) m.detailsRequested[p] = 1;
    }
    vupmoop(rs, node, code, p);
  }
}

// A specification with a variable list: each listed variable gets the model and its options. A
// variable outside the VAR list (661/193), one named twice (194) or of the wrong kind (232, 234)
// ends the run (exit 1008); the first MONOTONE variable is noted and skipped (196).
void assign_listed(RunState& rs, const host::StatementNode& node, std::span<const int32_t> aList) {
  record::RunMethods& m = rs.methods;
  const bool bFcs = m.useFcs != 0;
  const char* zStatement = statement_name(rs);
  const int32_t code = method_of(node);
  const bool bDetails = flag(node, MethodFlag::kDetails);
  for (int32_t number : aList) {
    const int32_t p = first_position(rs, number);
    if (p < 0) {
      host::HostVariableRecord* pHost = nullptr;
      host::xvname(rs.sets.dataSet, number, &pHost);
      stop(msg::impute::kVariableStatementNotAnalysisVariable,
           {pHost != nullptr ? MsgArg::name(pHost->zName, pHost->nameLength) : MsgArg::text(""),
            MsgArg::text(zStatement)},
           host::ExitCode::kStatementOrData);
    }
    if (!bFcs && p == rs.vars.nMnarLead) {
      record::log_message(msg::impute::kSet, msg::impute::kFirstAnalysisVariableNotImputed,
                          {position_name(rs, p)});
      continue;
    }
    if (m.methodSpecified[p] > 0)
      stop(msg::impute::kVariableHasMoreThan, {position_name(rs, p), MsgArg::text(zStatement)},
           host::ExitCode::kStatementOrData);
    m.methodSpecified[p] = code;
    if (bDetails) m.detailsRequested[p] = 1;
    const bool bClass = is_class(rs, p);
    if (!bClass && class_model(code)) {
      stop(msg::impute::kStatementSLogisticDiscrim,
           {position_name(rs, p), MsgArg::text(zStatement)}, host::ExitCode::kStatementOrData);
    }
    if (bClass && !class_model(code)) {
      stop(msg::impute::kStatementSPropensityReg, {position_name(rs, p), MsgArg::text(zStatement)},
           host::ExitCode::kStatementOrData);
    }
    vupmoop(rs, node, code, p);
  }
}

// Whether a covariate of position p's model is itself imputed.
bool covariate_imputed(const RunState& rs, int32_t p) {
  const effects::LevModel& model = rs.methods.levModelFull[p];
  auto imputed = [&](const effects::LevVariable& v) {
    if (v.descriptor == nullptr) return false;
    const int32_t q = first_position(rs, v.descriptor->varNumber);
    return q >= 0 && rs.methods.methodSpecified[q] != 0;
  };
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    for (int32_t i = 0; i < effect.contCount; ++i) {
      if (imputed(model.contVars[effect.contList[i]])) return true;
    }
    for (int32_t i = 0; i < effect.classCount; ++i) {
      if (imputed(model.classVars[effect.classArray[i]])) return true;
    }
  }
  return false;
}

// The final codes (a list-less specification's made positive), the count of variables per model
// and of models used, and `covariateImputed`.
void count_methods(RunState& rs) {
  record::RunMethods& m = rs.methods;
  const int32_t n = rs.vars.nVarAll;
  for (int32_t p = 0; p < n; ++p) m.covariateImputed[p] = 0;
  for (int32_t p = rs.vars.nMnarLead; p < n; ++p) {
    const int32_t code = m.methodSpecified[p] = std::abs(m.methodSpecified[p]);
    const ImputationModel* pModel = find_model(code);
    if (pModel != nullptr) ++m.nMethodVars[pModel->method];
    // A model with a second form of its DETAILS table shows it once a covariate is imputed.
    if (pModel == nullptr || pModel->zDetailsSecondName == nullptr) continue;
    if (covariate_imputed(rs, p)) m.covariateImputed[p] = 1;
  }
  m.nMethods = 0;
  for (const ImputationModel& model : imputation_models()) {
    if (m.nMethodVars[model.method] > 0) ++m.nMethods;
  }
}

}  // namespace

int vupmost(RunState& rs, const host::StatementNode& first) {
  record::RunMethods& m = rs.methods;
  const bool bFcs = m.useFcs != 0;
  use_count_maps(rs, bFcs);
  const int32_t start = rs.vars.nMnarLead + (bFcs ? 0 : 1);
  bool bWarnedNoClass = false;
  for (const host::StatementNode* pNode = first.pNext; pNode != nullptr; pNode = pNode->pNext) {
    if (!is_method_node(*pNode)) continue;
    m.methodDefaultMode = 0;
    std::span<const int32_t> aList = int_list(*pNode, MethodSlot::kVariables);
    if (aList.empty()) {
      assign_listless(rs, *pNode, start, bWarnedNoClass);
    } else {
      assign_listed(rs, *pNode, aList);
    }
  }
  if (m.methodDefaultMode == 2 || bFcs) set_default_methods(rs, start, m.methodDefaultMode == 2);

  vupzlev(rs, first);
  count_methods(rs);

  if (bFcs && rs.sets.outiterSet != 0 && m.nMethodVars[Method::kReg] == 0 &&
      m.nMethodVars[Method::kRegPmm] == 0) {
    record::log_message(msg::impute::kSet, msg::impute::kOutiterFcsStatementNeeds);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
    rs.sets.outiterSet = 0;
    rs.opt.outiterMean = 0;
    rs.opt.outiterStd = 0;
  }
  return 0;
}

}  // namespace sequential
