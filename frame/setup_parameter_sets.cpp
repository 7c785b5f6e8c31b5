// Set-up stage of the parameter data sets (INEST=, INITIAL=INPUT=, PRIOR=INPUT=): type checks,
// required variables with their types, read descriptors and the BY comparison with DATA=.
#include <algorithm>
#include <cstring>
#include <string>

#include "frame/setup.h"
#include "frame/setup_support.h"
#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "record/bridge.h"

namespace frame::setup {

using grammar::VuSlot;

namespace {

using host::MsgArg;

struct ParameterSet {
  const char* zOption;  // "INEST=" ...
  int missingMessage;   // 175, 176, 177
};

std::string type_of(host::Handle dataSet) {
  char aType[8];
  std::memset(aType, ' ', 8);
  host::xoinfo(dataSet, host::kInfoType, aType);
  std::string z(aType, 8);
  z.erase(z.find_last_not_of(' ') + 1);
  return z;
}

// The type of a parameter data set as the messages show it.
// A data set's name as a program names it: the member alone in the USER library, else
// LIB.MEMBER, or a quoted path as written.
std::string program_name(host::Handle dataSet) {
  host::LabelRecord label{};
  host::xoinfo(dataSet, host::kInfoName, &label);
  std::string z(label.aText,
                static_cast<size_t>(std::clamp<int>(label.nLength, 0, host::kLabelMax)));
  if (z.starts_with("USER.")) z.erase(0, 5);
  return z;
}

MsgArg type_arg(const std::string& z) {
  if (z.empty()) return MsgArg::text("(none)");
  return MsgArg::name(z.data(), static_cast<int>(z.size()));
}

// The variable `zName` of a parameter data set: its number, after the checks that it exists
// (message missingMessage, exit 1008) and has the type the reader needs (message 661/208 naming
// the data set and the variable, exit 1008).
int32_t require(host::Handle dataSet, const ParameterSet& set, const char* pName, int nName,
                bool bCharacter, int32_t* pnLength = nullptr) {
  int number = 0;
  host::xvfind(dataSet, pName, nName, &number, 0);
  if (number <= 0) {
    record::setup::fail(set.missingMessage, {MsgArg::name(pName, nName)},
                        host::ExitCode::kStatementOrData);
    return 0;
  }
  host::HostVariableRecord* pRecord = nullptr;
  if (host::xvname(dataSet, number, &pRecord) != 0 || pRecord == nullptr) return number;
  if ((pRecord->type == host::kTypeCharacter) != bCharacter) {
    record::setup::fail(msg::impute::kVariableDataSetMust,
                        {MsgArg::text(set.zOption), MsgArg::name(pName, nName),
                         MsgArg::text(bCharacter ? "character" : "numeric")},
                        host::ExitCode::kStatementOrData);
  }
  if (pnLength != nullptr) *pnLength = pRecord->length;
  return number;
}

// The _NAME_ width of a parameter data set (0 when it has none or is not used).
int32_t name_width(host::Handle dataSet) {
  if (dataSet == 0) return 0;
  int number = 0;
  host::xvfind(dataSet, "_NAME_", 6, &number, 0);
  host::HostVariableRecord* pRecord = nullptr;
  if (number <= 0 || host::xvname(dataSet, number, &pRecord) != 0 || pRecord == nullptr) return 0;
  return pRecord->length;
}

// Checks the variables of a parameter data set and binds them: `_Imputation_` (INEST= only),
// `_TYPE_`, `_NAME_` at its full width, the analysis variables in analysis order.
host::Handle bind_parameter_set(record::RunState& rs, host::Handle dataSet, const ParameterSet& set,
                                bool bImputation) {
  const int32_t n = rs.vars.nVarAll;
  const int32_t iImputation = bImputation ? require(dataSet, set, "_Imputation_", 12, false) : 0;
  const int32_t iType = require(dataSet, set, "_TYPE_", 6, true);
  int32_t nNameLength = 0;
  const int32_t iName = require(dataSet, set, "_NAME_", 6, true, &nNameLength);
  std::vector<int32_t> aNumber(n);
  for (int32_t p = 0; p < n; ++p) {
    const record::VarNameRef& ref = rs.vars.varNameRefs[p];
    aNumber[p] = require(dataSet, set, ref.zName, ref.nLen, false);
  }
  host::xvsele(dataSet);
  host::Handle get = 0;
  if (host::xvgeti(dataSet, n + (bImputation ? 3 : 2), &get) != 0) {
    record::exit_run(host::ExitCode::kDataSetForm);
    return 0;
  }
  if (bImputation) {
    host::xvgetd(get, iImputation, 0, &rs.sets.inestImputation, 8, host::kValueStored, 0, 0);
  }
  host::xvgetd(get, iType, 0, rs.sets.inTypeText, 8, host::kValueStored, 0, 0);
  host::xvgetd(get, iName, 0, rs.sets.inNameText.data(),
               std::min<int32_t>(nNameLength, static_cast<int32_t>(rs.sets.inNameText.size())),
               host::kValueStored, 0, 0);
  for (int32_t p = 0; p < n; ++p) {
    host::xvgetd(get, aNumber[p], 0, &rs.rec.valueBuffer[p], 8, host::kValueStored, 0, 0);
  }
  host::xvgete(get);
  return get;
}

}  // namespace

void check_parameter_sets(record::RunState& rs, const host::StatementNode& first) {
  record::RunDataSets& sets = rs.sets;
  const host::OptionSlot* pInit = given_slot(first, VuSlot::kInitialInput);
  const host::OptionSlot* pPrior = given_slot(first, VuSlot::kPriorInput);
  const host::Handle hInit = sets.useInitInput != record::InitInput::kDropped && pInit != nullptr
                                 ? pInit->value.hDataSet
                                 : 0;
  const host::Handle hPrior =
      rs.opt.priorKind == record::PriorOption::kInputCorr && pPrior != nullptr
          ? pPrior->value.hDataSet
          : 0;

  // One _NAME_ buffer serves the three readers: as wide as the widest _NAME_, so a long name is
  // read whole and cannot match a variable whose name is its beginning.
  const int32_t nNameWidth =
      std::max({rs.out.rowBuffer.nameWidth, name_width(sets.useInest ? sets.inestSet : 0),
                name_width(hInit), name_width(hPrior)});
  sets.inNameText = record::setup::run_array<char>(rs, nNameWidth, false);
  std::fill(sets.inNameText.begin(), sets.inNameText.end(), ' ');

  if (sets.useInest) {
    host::xvallvr(sets.inestSet, nullptr);
    const std::string zType = type_of(sets.inestSet);
    if (zType != "EST") {
      const std::string zName = program_name(sets.inestSet);
      record::setup::warn(rs, msg::impute::kInestDataSetHasType,
                          {type_arg(zType), MsgArg::text(zName.c_str())},
                          host::ReturnCode::kWarning);
      sets.useInest = 0;
    } else {
      sets.inestGet = bind_parameter_set(rs, sets.inestSet, {"INEST=", 175}, true);
      sets.inestByResult = host::xbylist(sets.dataSet, sets.inestSet);
      if (sets.inestByResult == 1) {
        record::setup::warn(rs, msg::impute::kVariablesInestDataSet, {},
                            host::ReturnCode::kWarning);
        sets.useInest = 0;
      }
    }
  }
  if (rs.opt.bNImputeDefaulted && !sets.useInest)
    record::setup::warn(rs, msg::impute::kNimputeNotGivenImputationsMade, {},
                        host::ReturnCode::kWarning);

  if (sets.useInitInput != record::InitInput::kDropped) {
    sets.initInputSet = hInit;
    host::xvallvr(hInit, nullptr);
    const std::string zType = type_of(hInit);
    if (zType == "CORR" || zType == "COV") {
      sets.useInitInput = zType == "CORR" ? record::InitInput::kCorr : record::InitInput::kCov;
      sets.initInputGet = bind_parameter_set(rs, hInit, {"INITIAL=INPUT=", 176}, false);
      sets.initInputByResult = host::xbylist(sets.dataSet, hInit);
      if (sets.initInputByResult == 1) {
        record::setup::warn(rs, msg::impute::kVariablesInitialInputData, {},
                            host::ReturnCode::kWarning);
        sets.useInitInput = record::InitInput::kDropped;
      }
    } else {
      record::setup::warn(rs, msg::impute::kInitialInputDataSetHasType, {type_arg(zType)},
                          host::ReturnCode::kWarning);
      sets.useInitInput = record::InitInput::kDropped;
      sets.initInputSet = 0;
    }
  }

  if (rs.opt.priorKind == record::PriorOption::kInputCorr) {
    record::InputPrior& prior = sets.inputPrior;
    prior.hDataSet = hPrior;
    host::xvallvr(hPrior, nullptr);
    const std::string zType = type_of(hPrior);
    if (zType == "CORR" || zType == "COV") {
      rs.opt.priorKind =
          zType == "CORR" ? record::PriorOption::kInputCorr : record::PriorOption::kInputCov;
      prior.hGet = bind_parameter_set(rs, hPrior, {"PRIOR=INPUT=", 177}, false);
      prior.byResult = host::xbylist(sets.dataSet, hPrior);
      if (prior.byResult == 1) {
        record::setup::warn(rs, msg::impute::kVariablesPriorInputData, {},
                            host::ReturnCode::kWarning);
        rs.opt.priorKind = record::PriorOption::kJeffreys;
      }
    } else {
      record::setup::warn(rs, msg::impute::kPriorInputDataSetHasType, {type_arg(zType)},
                          host::ReturnCode::kWarning);
      rs.opt.priorKind = record::PriorOption::kJeffreys;
      prior.hDataSet = 0;
    }
  }
}

}  // namespace frame::setup
