// Set-up stage of the variable lists and methods: the analysis list, the one method of the run,
// names, labels, types, CLASS and continuous maps, count maps, FREQ, and the method arrays with
// the calls into the sequential methods.
#include <algorithm>
#include <cstring>

#include "frame/setup.h"
#include "frame/setup_support.h"
#include "host/message_names.h"
#include "levelize/levelize.h"
#include "record/bridge.h"
#include "record/option_defaults.h"
#include "sequential/fcs.h"
#include "sequential/methods.h"
#include "sequential/mnar.h"

namespace frame::setup {

using grammar::VuFlag;
using grammar::VuSlot;

namespace {

using host::MsgArg;

// The method code of the MCMC statement's variables (the sequential models' codes are those of
// sequential/model_table.h).
constexpr int32_t kMethodMcmc = static_cast<int32_t>(grammar::MethodCode::kMcmc);
using sequential::Method;
using sequential::method_code;

// Logs the warning that the two method statements cannot be used together, with the dropped name
// filling both the first and third message arguments. The return code is raised to the warning
// level, so set-up carries on.
void drop_method(record::RunState& rs, const char* zDropped, const char* zKept) {
  record::setup::warn(rs, msg::impute::kStatementCannotUsedTogether,
                      {MsgArg::text(zDropped), MsgArg::text(zKept), MsgArg::text(zDropped)},
                      host::ReturnCode::kWarning);
}

// Linear search. The lists here are variable numbers of one statement, so they are short.
bool contains(std::span<const int32_t> a, int32_t value) {
  return std::find(a.begin(), a.end(), value) != a.end();
}

// The first value listed twice, or 0.
int32_t first_repeat(std::span<const int32_t> a) {
  // Compares each value with every earlier one, so the result is the first value, in position
  // order, to be seen a second time. For {1, 2, 1} this is 1.
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (a[i] == a[j]) return a[i];
    }
  }
  // Zero means no repeat, and the caller tests for a nonzero result.
  return 0;
}

// The analysis needs two variables at least: none, or one, ends the step.
void require_two_variables(std::span<const int32_t> aVar) {
  if (aVar.empty())
    record::setup::fail(msg::impute::kNoAnalysisVariableAvailable, {},
                        host::ExitCode::kStatementOrData);
  if (aVar.size() == 1)
    record::setup::fail(msg::impute::kLeastTwoAnalysisVariables, {},
                        host::ExitCode::kStatementOrData);
}

// Gives the list a copy in a run-lifetime array of the same length, so the span stays valid after
// the caller's vector is gone.
std::span<int32_t> copy_list(record::RunState& rs, std::span<const int32_t> a) {
  std::span<int32_t> out = record::setup::run_array<int32_t>(rs, static_cast<int64_t>(a.size()));
  std::copy(a.begin(), a.end(), out.begin());
  return out;
}

}  // namespace

namespace {

// One method: FCS over MCMC over MONOTONE; MCMC by default. MNAR under MCMC is dropped.
void choose_method(record::RunState& rs, const host::StatementNode& first) {
  record::RunMethods& methods = rs.methods;
  // All four statements are read first. The three checks below then keep one method by rank.
  methods.useMnar = flag(first, VuFlag::kMnar) ? 1 : 0;
  methods.useMcmc = flag(first, VuFlag::kMcmc) ? 1 : 0;
  methods.useMonotone = flag(first, VuFlag::kMonotone) ? 1 : 0;
  methods.useFcs = flag(first, VuFlag::kFcs) ? 1 : 0;
  // With MCMC, MONOTONE and FCS all given, MONOTONE goes here (against MCMC) and MCMC goes at the
  // next check (against FCS). The third check then finds MONOTONE already off, so two warnings are
  // logged and FCS stays.
  if (methods.useMcmc && methods.useMonotone) {
    drop_method(rs, "MONOTONE", "MCMC");
    methods.useMonotone = 0;
  }
  if (methods.useMcmc && methods.useFcs) {
    drop_method(rs, "MCMC", "FCS");
    methods.useMcmc = 0;
  }
  if (methods.useFcs && methods.useMonotone) {
    drop_method(rs, "MONOTONE", "FCS");
    methods.useMonotone = 0;
  }
  // Taken after the drops, so it is true only when no method statement was given at all.
  const bool bMcmcByDefault = !methods.useMcmc && !methods.useFcs && !methods.useMonotone;
  if (bMcmcByDefault) methods.useMcmc = 1;
  // MNAR under MCMC goes with its selection variables: they are only added further down, when
  // the statement is still in effect. When MCMC is only the default, the warning says so.
  if (methods.useMnar && methods.useMcmc) {
    // When no method statement was given, a plain MNAR statement gets the warning that it needs
    // MONOTONE. When MCMC was given explicitly, it gets the usual "cannot be used together"
    // warning.
    if (bMcmcByDefault) {
      record::setup::warn(rs, msg::impute::kMnarStatementNeedsMonotone, {},
                          host::ReturnCode::kWarning);
    } else {
      drop_method(rs, "MNAR", "MCMC");
    }
    // Clearing the flag here means check_lists adds no selection-only variables, and allocate_mnar
    // skips the MNAR set-up.
    methods.useMnar = 0;
  }
}

// Checks the VAR and CLASS lists against the method (numeric VAR variables only without a VAR
// statement) and returns the MNAR selection-only variables, which go in front of the VAR list. A
// CLASS variable must be analysed: in the VAR list or, with MNAR, one of these.
std::vector<int32_t> check_lists(record::RunState& rs, const host::StatementNode& first,
                                 const ListInput& lists, std::vector<int32_t>& aVar,
                                 DescribeFn describe, void* pUser, SelectFn select) {
  // The method flags are final at this point, because choose_method runs first in
  // build_variable_lists.
  const record::RunMethods& methods = rs.methods;
  // MONOTONE and FCS need a VAR statement: checked before any other list check.
  if (!lists.bVarStatement && methods.useMonotone)
    record::setup::fail(msg::impute::kMonotoneStatementNeedsVar, {},
                        host::ExitCode::kStatementOrData);
  if (!lists.bVarStatement && methods.useFcs)
    record::setup::fail(msg::impute::kFcsStatementNeedsVar, {}, host::ExitCode::kStatementOrData);
  // This runs on the list as given, before character variables are removed. An empty default list
  // under FCS has already failed on the VAR check above.
  require_two_variables(aVar);
  // nClass is the length of the CLASS list as given. Any CLASS variable under MCMC, explicit or
  // default, fails the step.
  if (methods.useMcmc && rs.vars.nClass > 0)
    record::setup::fail(msg::impute::kClassStatementCannotUsedMcmc, {},
                        host::ExitCode::kStatementOrData);

  std::vector<int32_t> aLead;
  // The selection routine returns a count and an array. Each selected variable not already in the
  // VAR list is kept once, in the order it was returned.
  if (methods.useMnar) {
    int32_t nSelect = 0;
    int32_t* aSelect = nullptr;
    (select != nullptr ? select : &sequential::vupmvar)(rs, first, &nSelect, &aSelect);
    for (int32_t i = 0; i < nSelect; ++i) {
      if (!contains(aVar, aSelect[i]) && !contains(aLead, aSelect[i])) aLead.push_back(aSelect[i]);
    }
  }
  // A CLASS variable must be among the VAR variables or the new selection-only ones. The message
  // names which of the two rules applies, depending on whether MNAR is still on.
  for (int32_t iClass : lists.aClass) {
    if (!contains(aVar, iClass) && !contains(aLead, iClass)) {
      const VariableInfo info = describe(pUser, iClass);
      record::setup::fail(methods.useMnar
                              ? msg::impute::kClassVariableNotAnalysisOrSelectionVariable
                              : msg::impute::kClassVariableNotAnalysisVariable,
                          {MsgArg::name(info.zName.data(), static_cast<int>(info.zName.size()))},
                          host::ExitCode::kStatementOrData);
    }
  }

  // Without a VAR statement, character variables are removed from the default list. The count is
  // checked again, so {1, 4} with variable 4 character leaves one variable and fails.
  if (!lists.bVarStatement) {
    std::erase_if(aVar, [&](int32_t iVar) {
      return describe(pUser, iVar).type == record::VarType::kCharacter;
    });
    require_two_variables(aVar);
  }
  // Repeats are checked after the removal above, VAR list first and then CLASS list. The message
  // names the statement and the first repeated variable. The selection-only leads are not part of
  // this check.
  for (const auto& [zStatement, aList] :
       {std::pair<const char*, std::span<const int32_t>>{"VAR", aVar}, {"CLASS", lists.aClass}}) {
    if (const int32_t iRepeat = first_repeat(aList); iRepeat != 0) {
      const VariableInfo info = describe(pUser, iRepeat);
      record::setup::fail(msg::impute::kVariableListedMoreThan,
                          {MsgArg::text(zStatement),
                           MsgArg::name(info.zName.data(), static_cast<int>(info.zName.size()))},
                          host::ExitCode::kInvalidValue);
    }
  }
  // The caller puts these in front of aVar. Their count becomes nMnarLead.
  return aLead;
}

// Names, labels and types of the analysis variables, and the width of the name column.
void name_variables(record::RunState& rs, std::span<const int32_t> aVar, DescribeFn describe,
                    void* pUser) {
  record::RunVariables& vars = rs.vars;
  const int32_t n = static_cast<int32_t>(aVar.size());
  vars.varNameRefs = record::setup::run_array<record::VarNameRef>(rs, n);
  vars.varLabels = record::setup::run_array<record::VarLabel>(rs, n);
  vars.varType = record::setup::run_array<record::VarType>(rs, n);
  // One block of 32 bytes per position, filled with blanks. Each name is cut to 32 bytes, and each
  // name reference points into this block, not at a terminated string.
  std::span<char> aNames = record::setup::run_array<char>(
      rs, record::setup::checked_mul(n, 32, "the variable names"), false);
  std::fill(aNames.begin(), aNames.end(), ' ');
  // The name column is at least 8 wide. A name of 18 characters widens it to 18, and names longer
  // than 32 count as 32.
  int32_t nameWidth = 8;
  for (int32_t p = 0; p < n; ++p) {
    const VariableInfo info = describe(pUser, aVar[p]);
    const int32_t nName = std::min<int32_t>(32, static_cast<int32_t>(info.zName.size()));
    char* zName = aNames.data() + int64_t{32} * p;
    std::memcpy(zName, info.zName.data(), nName);
    vars.varNameRefs[p] = {static_cast<int16_t>(nName), zName};
    record::VarLabel& label = vars.varLabels[p];
    std::memset(label.aText, ' ', sizeof label.aText);
    // Labels are blank-padded, cut to 256 bytes, and their stored length is the copied length. An
    // empty label has length 0.
    const int32_t nLabel = std::min<int32_t>(256, static_cast<int32_t>(info.zLabel.size()));
    std::memcpy(label.aText, info.zLabel.data(), nLabel);
    label.nLen = static_cast<int16_t>(nLabel);
    vars.varType[p] = info.type;
    nameWidth = std::max(nameWidth, nName);
  }
  rs.out.rowBuffer.nameWidth = nameWidth;
  // A first value from the CLASS list's length. map_class_and_continuous replaces it with the
  // count it finds.
  vars.nContinuous = n - vars.nClass;
}

// CLASS and continuous maps, in position order, and the counts of each kind before a position.
void map_class_and_continuous(record::RunState& rs, std::span<const int32_t> aVar,
                              std::span<const int32_t> aClassList) {
  record::RunVariables& vars = rs.vars;
  const int32_t n = static_cast<int32_t>(aVar.size());
  // Index arrays start at -1, so -1 means "not of this kind" at a position. The number arrays are
  // filled only up to each kind's count.
  vars.classIndex = record::setup::run_array_filled<int32_t>(rs, n, -1);
  vars.charClassIndex = record::setup::run_array_filled<int32_t>(rs, n, -1);
  vars.numClassIndex = record::setup::run_array_filled<int32_t>(rs, n, -1);
  vars.contIndex = record::setup::run_array_filled<int32_t>(rs, n, -1);
  vars.classVar = record::setup::run_array_filled<int32_t>(rs, n, -1);
  vars.contVar = record::setup::run_array_filled<int32_t>(rs, n, -1);
  vars.classVarNumbers = record::setup::run_array<int32_t>(rs, n);
  vars.charClassVarNumbers = record::setup::run_array<int32_t>(rs, n);
  vars.numClassVarNumbers = record::setup::run_array<int32_t>(rs, n);
  vars.contVarNumbers = record::setup::run_array<int32_t>(rs, n);
  vars.precContCount = record::setup::run_array<int32_t>(rs, n);
  vars.precClassCount = record::setup::run_array<int32_t>(rs, n);
  vars.precCharClassCount = record::setup::run_array<int32_t>(rs, n);
  vars.precNumClassCount = record::setup::run_array<int32_t>(rs, n);
  // Each position is either CLASS or continuous, and CLASS positions are further split by type.
  // For VAR {1, 2, 3} with CLASS {3}: contIndex is {0, 1, -1}, classIndex is {-1, -1, 0}, contVar
  // is {0, 1} and classVar is {2}.
  int32_t nClass = 0, nChar = 0, nNum = 0, nCont = 0;
  for (int32_t p = 0; p < n; ++p) {
    // The test is membership in the CLASS list, so a selection-only lead listed in CLASS becomes a
    // CLASS position too.
    if (contains(aClassList, aVar[p])) {
      vars.classIndex[p] = nClass;
      vars.classVarNumbers[nClass] = aVar[p];
      vars.classVar[nClass] = p;
      ++nClass;
      if (vars.varType[p] == record::VarType::kCharacter) {
        vars.charClassIndex[p] = nChar;
        vars.charClassVarNumbers[nChar++] = aVar[p];
      } else {
        vars.numClassIndex[p] = nNum;
        vars.numClassVarNumbers[nNum++] = aVar[p];
      }
    } else {
      vars.contIndex[p] = nCont;
      vars.contVarNumbers[nCont] = aVar[p];
      vars.contVar[nCont] = p;
      ++nCont;
    }
    // Running counts include position p itself. In the example above, precContCount is {1, 2, 2}
    // and precClassCount is {0, 0, 1}.
    vars.precClassCount[p] = nClass;
    vars.precCharClassCount[p] = nChar;
    vars.precNumClassCount[p] = nNum;
    vars.precContCount[p] = nCont;
  }
  vars.classIndexCopy = copy_list(rs, vars.classIndex);
  vars.nCharClass = nChar;
  vars.nNumClass = nNum;
  vars.nContinuous = nCont;
  // Under FCS every position's full model gets the run totals. With two continuous variables and
  // one CLASS variable, fullContCount is {2, 2, 2} and fullClassCount is {1, 1, 1}.
  if (rs.methods.useFcs) {
    vars.fullClassCount = record::setup::run_array_filled<int32_t>(rs, n, nClass);
    vars.fullCharClassCount = record::setup::run_array_filled<int32_t>(rs, n, nChar);
    vars.fullNumClassCount = record::setup::run_array_filled<int32_t>(rs, n, nNum);
    vars.fullContCount = record::setup::run_array_filled<int32_t>(rs, n, nCont);
  }
}

// The FREQ variable: numeric, its name kept for the tables.
void read_freq(record::RunState& rs, const ListInput& lists, DescribeFn describe, void* pUser) {
  record::RunVariables& vars = rs.vars;
  // All FREQ numbers are copied, but only the first one is described and checked.
  vars.freqGiven = lists.aFreq.empty() ? 0 : 1;
  vars.freqVarNumbers = copy_list(rs, lists.aFreq);
  std::memset(rs.out.freqVarName, ' ', sizeof rs.out.freqVarName);
  rs.out.freqVarNameLength = 0;
  if (vars.freqGiven) {
    const VariableInfo info = describe(pUser, lists.aFreq[0]);
    if (info.type == record::VarType::kCharacter)
      record::setup::fail(msg::impute::kFreqVariableCharacterVariable,
                          {MsgArg::name(info.zName.data(), static_cast<int>(info.zName.size()))},
                          host::ExitCode::kStatementOrData);
    // The name is cut to the size of the buffer. Its length is what was copied, and the unused
    // bytes stay blank.
    const size_t nName = std::min<size_t>(info.zName.size(), sizeof rs.out.freqVarName);
    std::memcpy(rs.out.freqVarName, info.zName.data(), nName);
    rs.out.freqVarNameLength = static_cast<int32_t>(nName);
  }
}

}  // namespace

void build_variable_lists(record::RunState& rs, const host::StatementNode& first,
                          const ListInput& lists, DescribeFn describe, void* pUser,
                          SelectFn select) {
  record::RunVariables& vars = rs.vars;
  vars.nByVars = static_cast<int32_t>(lists.aBy.size());
  vars.byVarNumbers = copy_list(rs, lists.aBy);
  vars.bVarStatement = lists.bVarStatement ? 1 : 0;
  vars.nClass = static_cast<int32_t>(lists.aClass.size());

  // The method must be chosen before check_lists, which branches on the flags chosen here.
  choose_method(rs, first);
  std::vector<int32_t> aVar = lists.aVar;
  // aVar is a working copy. check_lists may remove character variables from it when there is no
  // VAR statement.
  const std::vector<int32_t> aLead = check_lists(rs, first, lists, aVar, describe, pUser, select);
  vars.nMnarLead = static_cast<int32_t>(aLead.size());
  // Selection-only variables take positions 0 to nMnarLead - 1, and mnarLeadIndex maps each of
  // them to its own position. With lead 3 and VAR {1, 2}, the order becomes {3, 1, 2} and
  // mnarLeadIndex is {0, -1, -1}.
  aVar.insert(aVar.begin(), aLead.begin(), aLead.end());

  const int32_t n = static_cast<int32_t>(aVar.size());
  vars.nVar = vars.nVarAll = n;
  vars.varNumbers = copy_list(rs, aVar);
  vars.mnarLeadIndex = record::setup::run_array_filled<int32_t>(rs, n, -1);
  for (int32_t p = 0; p < vars.nMnarLead; ++p) vars.mnarLeadIndex[p] = p;

  name_variables(rs, aVar, describe, pUser);
  map_class_and_continuous(rs, aVar, lists.aClass);
  // After the maps are built, any character VAR position that is not a CLASS variable fails.
  // Selection-only leads are skipped. Under MCMC the message differs, because CLASS is not allowed
  // there.
  for (int32_t p = vars.nMnarLead; p < n; ++p) {
    if (vars.varType[p] == record::VarType::kCharacter && vars.classIndex[p] < 0)
      // Under MCMC a CLASS statement is itself an error: the advice is FCS or MONOTONE.
      record::setup::fail(rs.methods.useMcmc ? msg::impute::kCharacterVariableUnderMcmc
                                             : msg::impute::kVariableCharacterVariableIf,
                          {record::setup::var_name(rs, p)}, host::ExitCode::kStatementOrData);
  }
  read_freq(rs, lists, describe, pUser);
  vars.weightCount = 0;
}

namespace {

// OUTITER= kinds: MEAN alone by default; naming other kinds without MEAN writes only those.
// FCS reads its own statement's OUTITER=, never the options of a dropped MCMC statement.
void read_outiter_kinds(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  // FCS looks only at its own OUTITER= slot and flags. A dropped MCMC statement's OUTITER kinds
  // are never seen.
  if (rs.methods.useFcs) {
    if (given(first, VuSlot::kFcsOutiter)) {
      // MEAN is assumed when OUTITER= is given. Naming STD clears it, unless MEAN is also named.
      opt.outiterMean = 1;
      if (flag(first, VuFlag::kFcsOutiterStd)) opt.outiterStd = 1, opt.outiterMean = 0;
      if (flag(first, VuFlag::kFcsOutiterMean)) opt.outiterMean = 1;
    }
  } else if (given(first, VuSlot::kOutiter)) {
    opt.outiterMean = 1;
    if (flag(first, VuFlag::kOutiterStd)) opt.outiterStd = 1, opt.outiterMean = 0;
    if (flag(first, VuFlag::kOutiterCov)) opt.outiterCov = 1, opt.outiterMean = 0;
    if (flag(first, VuFlag::kOutiterLr)) opt.outiterLr = 1, opt.outiterMean = 0;
    if (flag(first, VuFlag::kOutiterLrPost)) opt.outiterLrPost = 1, opt.outiterMean = 0;
    if (flag(first, VuFlag::kOutiterWlf)) opt.outiterWlf = 1, opt.outiterMean = 0;
    // MEAN is set last, so it is always kept when named. COV with MEAN gives both; COV alone gives
    // COV only.
    if (flag(first, VuFlag::kOutiterMean)) opt.outiterMean = 1;
  }
}

// The per-position arrays of the sequential methods and one levelization input and model per
// position in each set (full and filled-in), each input linked to the model of its position.
void allocate_model_storage(record::RunState& rs) {
  record::RunMethods& methods = rs.methods;
  const int32_t n = rs.vars.nVarAll;
  // Each per-position int array gets one slot per position, leads included.
  for (auto* pArray : {&methods.kValues,
                       &methods.nGroups,
                       &methods.detailsRequested,
                       &methods.orderCode,
                       &methods.descending,
                       &methods.pcovCode,
                       &methods.classEffectsInclude,
                       &methods.glogit,
                       &methods.glogitCopy,
                       &methods.priorCode,
                       &methods.modelBuilt,
                       &methods.explicitEffects,
                       &methods.spareFlags[1],
                       &methods.discrimFlag,
                       &methods.logisticFlag,
                       &methods.spareFlags[0],
                       &methods.nLevels,
                       &methods.nParms,
                       &methods.covariateImputed,
                       &methods.augmentCode,
                       &methods.fillNParms}) {
    *pArray = record::setup::run_array<int32_t>(rs, n);
  }
  // Two codes per position.
  methods.messageCodes = record::setup::run_array<int32_t>(
      rs, record::setup::checked_mul(2, n, "the condition codes"));
  for (auto* pArray :
       {&methods.priorValue, &methods.seqStatValue, &methods.varDivisorPerVar, &methods.parmDf,
        &methods.augmentWeight, &methods.augmentMult, &methods.fillParmDf}) {
    *pArray = record::setup::run_array<double>(rs, n);
  }
  methods.observedCount = record::setup::run_array<int64_t>(rs, n);
  methods.observedCountSaved = record::setup::run_array<int64_t>(rs, n);
  for (auto* pArray :
       {&methods.parmVectors, &methods.parmMatrix, &methods.groupWeights, &methods.fillParmVectors,
        &methods.fillParmMatrix, &methods.fillGroupWeights}) {
    *pArray = record::setup::run_array<double*>(rs, n);
  }
  methods.dropFlags = record::setup::run_array<int32_t*>(rs, n);
  methods.fillDropFlags = record::setup::run_array<int32_t*>(rs, n);
  rs.fit.warnDropped = record::setup::run_array<int32_t>(rs, n);
  rs.fit.warnNoFit = record::setup::run_array<int32_t>(rs, n);
  rs.fit.warnAdjusted = record::setup::run_array<int32_t>(rs, n);
  rs.fit.noteLevelOrder = record::setup::run_array<int32_t>(rs, n);
  methods.donorCount = record::setup::run_array<int64_t>(rs, n);
  rs.fit.warnZeroVariance = record::setup::run_array<int32_t>(rs, n);
  rs.fit.warnPosterior = record::setup::run_array<int32_t>(rs, n);
  // Two parallel sets of levelization inputs and models, full and filled-in, with one of each per
  // position.
  methods.levInputFull =
      record::setup::run_array<levelize::LevelizeInput>(rs, n, true, "the imputation models")
          .data();
  methods.levInputFill =
      record::setup::run_array<levelize::LevelizeInput>(rs, n, true, "the imputation models")
          .data();
  methods.levModelFull =
      record::setup::run_array<effects::LevModel>(rs, n, true, "the imputation models").data();
  methods.levModelFill =
      record::setup::run_array<effects::LevModel>(rs, n, true, "the imputation models").data();
  // Each input's model pointer is set to the model at the same position in its own set.
  for (int32_t p = 0; p < n; ++p) {
    methods.levInputFull[p].pModel = &methods.levModelFull[p];
    methods.levInputFill[p].pModel = &methods.levModelFill[p];
  }
  // The full set starts out as the current one.
  methods.levInputCurrent = methods.levInputFull;
  methods.levModelCurrent = methods.levModelFull;
  // This mode changes to 1 in read_sequential_methods when MONOTONE's METHOD= is given.
  methods.methodDefaultMode = 2;
}

// The default method of MONOTONE (METHOD=, by its keyword REG or PROPENSITY, the model of every
// continuous variable), the FCS options, then the method statements themselves (MNAR
// selection-only variables get none).
void read_sequential_methods(record::RunState& rs, const host::StatementNode& first) {
  record::RunVariables& vars = rs.vars;
  record::RunMethods& methods = rs.methods;
  record::RunOptions& opt = rs.opt;
  const int32_t n = vars.nVarAll;
  // METHOD= on MONOTONE sets a default model for continuous positions only, REG or PROPENSITY.
  // With PROPENSITY, each of those positions gets the NGROUPS= value.
  if (methods.useMonotone && flag(first, VuFlag::kMonotoneMethod)) {
    const bool bPropensity = flag(first, VuFlag::kMonotonePropensity);
    const int32_t nGroup =
        int_option(first, VuSlot::kNgroups, record::kOptionDefaults.nGroups, "NGROUPS=");
    for (int32_t p = vars.nMnarLead + 1; p < n; ++p) {
      if (vars.contIndex[p] < 0) continue;
      if (bPropensity) {
        methods.methodSpecified[p] = method_code(Method::kPropensity);
        methods.nGroups[p] = nGroup;
      } else {
        methods.methodSpecified[p] = method_code(Method::kReg);
      }
    }
    // maxNGroups is set only for PROPENSITY. It later sizes nGroupsCount in size_row_splits.
    if (bPropensity) methods.maxNGroups = nGroup;
    methods.methodDefaultMode = 1;
  }
  if (methods.useFcs) {
    opt.nbIter =
        int_option(first, VuSlot::kFcsNbiter, record::kOptionDefaults.fcsNbIter, "NBITER=");
    methods.firstPassMode = 0;
    if (given(first, VuSlot::kFcsOutiter)) {
      // Marks the continuous positions named in the list, or every continuous position when the
      // list is empty. It returns 0 when nothing was marked, which switches that OUTITER kind off.
      auto mark = [&](std::span<const int32_t> aList, std::span<int32_t> aMark) {
        bool bAny = false;
        for (int32_t p = 0; p < n; ++p) {
          if (vars.contIndex[p] < 0) continue;
          if (aList.empty() || contains(aList, vars.varNumbers[p])) aMark[p] = 1, bAny = true;
        }
        return bAny ? 1 : 0;
      };
      if (opt.outiterMean)
        opt.outiterMean = mark(int_list(first, VuSlot::kFcsOutiterMean), opt.iterMeanVars);
      if (opt.outiterStd)
        opt.outiterStd = mark(int_list(first, VuSlot::kFcsOutiterStd), opt.iterStdVars);
    }
    read_fcs_plot_flags(rs, first);
  }
  // The method statements are read after the MONOTONE default, so they can replace it per
  // variable.
  sequential::vupmost(rs, first);
  // Selection-only leads get code 0, and rows_split_by then finds no model for them.
  for (int32_t p = 0; p < vars.nMnarLead; ++p) methods.methodSpecified[p] = 0;
  if (methods.useFcs) sequential::vupmief(rs);
}

// The CLASS variables each full model uses (its effects' class factors, by CLASS index).
void mark_class_use(record::RunState& rs) {
  const record::RunVariables& vars = rs.vars;
  record::RunMethods& methods = rs.methods;
  const int32_t n = vars.nVarAll;
  // One flag array per position, sized by the number of CLASS variables. Each is filled from that
  // position's full model.
  methods.classUsedByModel = record::setup::run_array<int32_t*>(rs, n);
  for (int32_t p = 0; p < n; ++p) {
    methods.classUsedByModel[p] = record::setup::run_array<int32_t>(rs, vars.nClass).data();
    const effects::LevModel& model = methods.levModelFull[p];
    for (int32_t e = 0; e < model.glmEffectCount; ++e) {
      const effects::GlmEffect& effect = model.glmEffects[e];
      for (int32_t i = 0; i < effect.classCount; ++i) {
        const int32_t k = effect.classArray[i];
        // Class factors outside 0 to nClass - 1 are not marked.
        if (k >= 0 && k < vars.nClass) methods.classUsedByModel[p][k] = 1;
      }
    }
  }
}

// Whether position p's model has its rows of the method table split by `by`.
bool rows_split_by(const record::RunMethods& methods, int32_t p, sequential::RowsBy by) {
  // A method code with no model in the table counts as not split.
  const sequential::ImputationModel* pModel = sequential::find_model(methods.methodSpecified[p]);
  return pModel != nullptr && pModel->rowsBy == by;
}

// The values that split the method table's rows: the distinct K= values (REGPMM) and the counts
// of positions per NGROUPS= value (PROPENSITY).
void size_row_splits(record::RunState& rs) {
  record::RunMethods& methods = rs.methods;
  const int32_t n = rs.vars.nVarAll;
  // For REGPMM positions with K= values {5, 3, 5}, sorting and unique give distinctK {3, 5} and
  // nDistinctK 2.
  if (methods.maxK > 0) {
    std::vector<int32_t> aK;
    for (int32_t p = 0; p < n; ++p) {
      if (rows_split_by(methods, p, sequential::RowsBy::kK)) aK.push_back(methods.kValues[p]);
    }
    std::sort(aK.begin(), aK.end());
    aK.erase(std::unique(aK.begin(), aK.end()), aK.end());
    methods.distinctK = copy_list(rs, aK);
    methods.nDistinctK = static_cast<int32_t>(aK.size());
  }
  if (methods.maxNGroups > 0) {
    // The smallest NGROUPS= among the PROPENSITY positions. It starts from the maximum, so it
    // never exceeds it.
    methods.minNGroups = methods.maxNGroups;
    for (int32_t p = 0; p < n; ++p) {
      if (rows_split_by(methods, p, sequential::RowsBy::kNGroups)) {
        methods.minNGroups = std::min(methods.minNGroups, methods.nGroups[p]);
      }
    }
    methods.nGroupsCount = record::setup::run_array<int32_t>(rs, methods.maxNGroups);
    for (int32_t p = 0; p < n; ++p) {
      const int32_t g = methods.nGroups[p];
      // Counts positions per NGROUPS= value in slot g - 1. Values outside 1 to maxNGroups are not
      // counted.
      if (rows_split_by(methods, p, sequential::RowsBy::kNGroups) && g >= 1 &&
          g <= methods.maxNGroups) {
        ++methods.nGroupsCount[g - 1];
      }
    }
    // When PROPENSITY positions use different NGROUPS= values, nMethods grows by one.
    if (methods.minNGroups < methods.maxNGroups) ++methods.nMethods;
  }
}

// NIMPUTE= and PCTMISSING (MIN=, MAX=).
void read_nimpute(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  // These MIN and MAX values apply unless PCTMISSING is read below.
  opt.pctMissingMin = 5;
  opt.pctMissingMax = 50;
  // NIMPUTE= wins. PCTMISSING without NIMPUTE= sets -1. With neither, the count is 25 and marked
  // as defaulted.
  if (given(first, VuSlot::kNimpute)) {
    opt.nImputeGiven = opt.nImpute =
        int_option(first, VuSlot::kNimpute, record::kOptionDefaults.nImpute, "NIMPUTE=");
  } else if (flag(first, VuFlag::kPctMissing)) {
    opt.nImputeGiven = opt.nImpute = -1;
  } else {
    opt.nImputeGiven = opt.nImpute = 25;
    opt.bNImputeDefaulted = 1;
  }
  // Any negative count turns on the PCTMISSING bounds. MAX must be above MIN, so MIN=5 with MAX=5
  // fails.
  if (opt.nImpute < 0) {
    opt.pctMissingMin =
        int_option(first, VuSlot::kPctMissingMin, record::kOptionDefaults.pctMissingMin, "MIN=");
    opt.pctMissingMax =
        int_option(first, VuSlot::kPctMissingMax, record::kOptionDefaults.pctMissingMax, "MAX=");
    if (opt.pctMissingMax <= opt.pctMissingMin)
      record::setup::fail(msg::impute::kPctmissingMaxValueMust, {}, host::ExitCode::kInvalidValue);
  }
}

// MNAR storage; the MNAR statement's items are read by the MNAR set-up.
void allocate_mnar(record::RunState& rs, const host::StatementNode& first) {
  record::RunMethods& methods = rs.methods;
  const int32_t n = rs.vars.nVarAll;
  methods.mnarModelVar = record::setup::run_array<int32_t>(rs, n);
  methods.mnarAdjustVar = record::setup::run_array<int32_t>(rs, n);
  // Room for 5 parameter sources is reserved whether or not MNAR is on.
  methods.mnarParmsCapacity = 5;
  methods.mnarParmsSources = static_cast<sequential::MnarParmsSource*>(record::setup::pool_bytes(
      rs.runPool, 5, sizeof(sequential::MnarParmsSource), true, "the MNAR parameter sources"));
  // Each position gets room for 10 adjustments before the MNAR statement is read.
  if (methods.useMnar) {
    methods.mnarSpecs = record::setup::run_array<sequential::MnarVariableSpec>(rs, n).data();
    for (int32_t p = 0; p < n; ++p) {
      sequential::MnarVariableSpec& spec = methods.mnarSpecs[p];
      spec.nCapacity = 10;
      spec.aAdjust = record::setup::run_array<sequential::MnarAdjustment>(rs, 10).data();
    }
    sequential::vupmnar(rs, first);
  }
}

}  // namespace

void read_methods(record::RunState& rs, const host::StatementNode& first) {
  record::RunVariables& vars = rs.vars;
  record::RunMethods& methods = rs.methods;
  record::RunOptions& opt = rs.opt;
  const int32_t n = vars.nVarAll;

  // Both method arrays cover every position, selection-only leads included.
  methods.methodSpecified = record::setup::run_array<int32_t>(rs, n);
  methods.methodInEffect = record::setup::run_array<int32_t>(rs, n);
  // The FCS passes and the driver walk the analysis order through fcsVarOrder.
  methods.fcsVarOrder = record::setup::run_array<int32_t>(rs, n);
  // The order starts as the analysis order, p = 0 to n - 1.
  for (int32_t p = 0; p < n; ++p) methods.fcsVarOrder[p] = p;
  methods.byGroupVarFlag = record::setup::run_array<int32_t>(rs, n);
  // Under MCMC every position is marked with the MCMC code, both as specified and as in effect.
  if (methods.useMcmc) {
    std::fill(methods.methodSpecified.begin(), methods.methodSpecified.end(), kMethodMcmc);
    std::fill(methods.methodInEffect.begin(), methods.methodInEffect.end(), kMethodMcmc);
  }
  for (auto* pArray :
       {&vars.regCountMaps[0], &vars.regCountMaps[1], &vars.firstMissingGroup, &vars.groupObserved,
        &vars.fcsSetupWork[0], &vars.fcsSetupWork[1], &vars.fcsSetupWork[2], &vars.fcsSetupWork[3],
        &opt.iterMeanVars, &opt.iterStdVars, &rs.plot.plotMeanVars, &rs.plot.plotStdVars,
        &methods.imputeMask}) {
    *pArray = record::setup::run_array<int32_t>(rs, n);
  }

  opt.nameLen = int_option(first, VuSlot::kNameLen, record::kOptionDefaults.nameLen, "NAMELEN=");

  read_outiter_kinds(rs, first);

  // Model storage and the sequential method statements are only set up for MONOTONE or FCS.
  // mark_class_use reads the full models and size_row_splits reads the method codes and K= values,
  // so both must follow read_sequential_methods.
  if (methods.useMonotone || methods.useFcs) {
    allocate_model_storage(rs);
    read_sequential_methods(rs, first);
    mark_class_use(rs);
    size_row_splits(rs);
  }
  // NIMPUTE= and MNAR storage are set up under every method.
  read_nimpute(rs, first);
  allocate_mnar(rs, first);
}

}  // namespace frame::setup
