// The run set-up `vupinit`: the order of the stages, and the stages that talk to the host's data
// services (DATA= and its lists, read descriptors, the parameter data sets, the final status).
#include "frame/setup.h"

#include <algorithm>
#include <cstring>

#include "frame/parse_front.h"
#include "frame/setup_support.h"
#include "host/data.h"
#include "host/instance.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "output/data_sets.h"
#include "output/rpx.h"
#include "record/bridge.h"
#include "record/statement_lists.h"

namespace frame {

namespace setup {

using grammar::VuFlag;
using grammar::VuSlot;

namespace {

using host::MsgArg;

// Returns the data set handle held in slot k, or 0 when the slot was not given; read_data_sets
// treats 0 as "no such data set".
host::Handle handle_of(const host::StatementNode& first, grammar::Slot k) {
  const host::OptionSlot* p = given_slot(first, k);
  return p != nullptr ? p->value.hDataSet : 0;
}

// Copies the slot's integer list into a vector so that ListInput owns its entries; a slot that was
// not given yields an empty vector.
std::vector<int32_t> list_of(const host::StatementNode& first, grammar::Slot k) {
  const std::span<const int32_t> a = int_list(first, k);
  return {a.begin(), a.end()};
}

// The host's descriptor of a DATA= variable.
VariableInfo describe_host(void* pUser, int32_t number) {
  // pUser must point to a host::Handle of DATA=, as read_lists and setup_run pass it.
  const host::Handle dataSet = *static_cast<const host::Handle*>(pUser);
  host::HostVariableRecord* pRecord = nullptr;
  VariableInfo info;
  info.number = number;
  // When the host has no descriptor, the info keeps only its number and the defaults: empty name,
  // numeric, length 8, no format width.
  if (host::xvname(dataSet, number, &pRecord) != 0 || pRecord == nullptr) return info;
  // A negative name length counts as 0, so the name is then empty.
  info.zName.assign(pRecord->zName, std::max<int16_t>(pRecord->nameLength, 0));
  if (pRecord->labelLength > 0) info.zLabel.assign(pRecord->zLabel, pRecord->labelLength);
  info.type = pRecord->type == host::kTypeCharacter ? record::VarType::kCharacter
                                                    : record::VarType::kNumeric;
  info.length = pRecord->length;
  // The format width counts only when the variable has a format name; otherwise it is 0.
  info.formatWidth = pRecord->formatNameLength > 0 ? pRecord->formatWidth : 0;
  return info;
}

// Starts from eight blanks, so a type the host does not write reads as all blanks, which
// read_data_sets takes as "no type".
std::string type_text(host::Handle dataSet) {
  char aType[8];
  std::memset(aType, ' ', 8);
  host::xoinfo(dataSet, host::kInfoType, aType);
  return std::string(aType, 8);
}

void read_name_text(host::Handle dataSet, record::DataSetNameText& name) {
  host::LabelRecord label{};
  if (host::xoinfo(dataSet, host::kInfoNameLabel, &label) != 0) return;
  // The length is clamped to 0 through 256 before the copy; when the host call fails, the name
  // text is left untouched.
  name.nLen = std::clamp<int16_t>(label.nLength, 0, 256);
  std::memcpy(name.aText, label.aText, name.nLen);
}

// Step 3: handles of the data sets and the DATA= checks.
void read_data_sets(record::RunState& rs, const host::StatementNode& first) {
  record::RunDataSets& sets = rs.sets;
  sets.dataSet = handle_of(first, VuSlot::kData);
  if (sets.dataSet == 0)
    record::setup::fail(msg::impute::kNoInputDataSet, {}, host::ExitCode::kStatementOrData);
  sets.inestSet = handle_of(first, VuSlot::kInest);
  sets.outSet = handle_of(first, VuSlot::kOut);
  sets.outestSet = handle_of(first, VuSlot::kOutest);
  // FCS, when given, is the method: its own OUTITER= counts, never that of a dropped MCMC
  // statement.
  sets.outiterSet =
      handle_of(first, flag(first, VuFlag::kFcs) ? VuSlot::kFcsOutiter : VuSlot::kOutiter);
  sets.emOutiterSet = handle_of(first, VuSlot::kEmOutiter);
  sets.emOutemSet = handle_of(first, VuSlot::kOutem);
  sets.emOutSet = handle_of(first, VuSlot::kEmOut);
  // INEST= is in use exactly when its handle is non-zero; read_name_text and later stages test
  // this flag, not the handle.
  sets.useInest = sets.inestSet != 0 ? 1 : 0;

  const std::string zType = type_text(sets.dataSet);
  // The message is written only for a type that is not blank, with trailing blanks trimmed: for
  // "XY      ", find_last_not_of gives 1, so the name length is 2.
  if (zType != std::string(8, ' ')) {
    record::log_message(
        msg::impute::kSet, msg::impute::kInputDataSetHas,
        {MsgArg::name(zType.data(), static_cast<int>(zType.find_last_not_of(' ') + 1))});
  }
  read_name_text(sets.dataSet, sets.dataSetName);
  if (sets.useInest) read_name_text(sets.inestSet, sets.inestSetName);

  int32_t nVariable = 0;
  host::xoinfo(sets.dataSet, host::kInfoVariables, &nVariable);
  // The scratch list has room for at least one entry, so a DATA= with no variables still gets a
  // valid buffer.
  auto* aScratch = static_cast<int32_t*>(record::setup::pool_bytes(
      rs.scratchPool, std::max(nVariable, 1), sizeof(int32_t), false, "a list"));
  int32_t nKept = 0;
  // With OUT= or EM OUT= given, a variable is kept only when the host returns its descriptor;
  // otherwise every number from 1 to nVariable is kept. Example: 3 variables with no descriptor
  // for number 2 give {1, 3} and nInputVars 2.
  const bool bFilter = sets.outSet != 0 || sets.emOutSet != 0;
  for (int32_t i = 1; i <= nVariable; ++i) {
    host::HostVariableRecord* pRecord = nullptr;
    if (!bFilter || (host::xvname(sets.dataSet, i, &pRecord) == 0 && pRecord != nullptr)) {
      aScratch[nKept++] = i;
    }
  }
  sets.nInputVars = nKept;
  // The kept numbers move to a run-pool array of exactly nKept entries before the scratch buffer
  // goes back to its pool.
  sets.inputVarNumbers = record::setup::run_array<int32_t>(rs, nKept);
  std::copy(aScratch, aScratch + nKept, sets.inputVarNumbers.begin());
  record::vmfree_handler(rs.scratchPool, aScratch, -1, 4);
}

// Step 4: the lists as the host completes them, then the list stage.
void read_lists(record::RunState& rs, host::StatementNode& first) {
  host::Handle dataSet = rs.sets.dataSet;
  ListInput lists;
  host::OptionSlot& var = first.aSlot[grammar::Slot(VuSlot::kVar).k];
  // This test comes before xvdflst, because completion fills the VAR slot with the host's default
  // list even when no VAR statement was given.
  lists.bVarStatement = given(first, VuSlot::kVar) && var.value.nCount > 0;
  host::xvdflst(dataSet, 3, &var, 2, &first.aSlot[grammar::Slot(VuSlot::kBy).k],
                &first.aSlot[grammar::Slot(VuSlot::kFreq).k]);
  // The completed analysis list is copied only when completion produced one; otherwise aVar stays
  // empty.
  if (var.pData != nullptr && var.value.nCount > 0) {
    const auto* a = static_cast<const int32_t*>(var.pData);
    lists.aVar.assign(a, a + var.value.nCount);
  }
  lists.aClass = list_of(first, VuSlot::kClass);
  lists.aBy = list_of(first, VuSlot::kBy);
  lists.aFreq = list_of(first, VuSlot::kFreq);
  build_variable_lists(rs, first, lists, &describe_host, &dataSet);
  host::xvsele(dataSet);
  // This step needs rs.vars.classVarNumbers, which exists only after build_variable_lists; with no
  // CLASS variables it is skipped.
  if (rs.vars.nClass > 0) {
    host::xffile(dataSet, 70, rs.vars.classVarNumbers.data(), rs.vars.nClass);
  }
}

// The read descriptor of DATA= (rs.sets.dataGet); a failure ends the run.
void bind_data(record::RunState& rs) {
  if (data_get(rs, rs.sets.dataSet, &rs.sets.dataGet) != 0) {
    record::exit_run(host::ExitCode::kDataSetForm);
  }
}

// Step 10 end: the DATA= status. Unless it is good, the run ends with the status as its exit
// code; a status that would read as a return code (0, 4, 112) ends it with 1008 instead, so a
// failure never looks like success.
void check_final_status(record::RunState& rs) {
  int32_t status = 0;
  const int rc = host::xoinfo(rs.sets.dataSet, host::kInfoStatus, &status);
  // A failed query is never good. Example: status 0x40000001 masks to 1 and is good, while
  // 0x80000001 keeps its top bit and is not.
  if (rc == 0 && (static_cast<uint32_t>(status) & 0x803FFFFFu) == 1u) return;
  const bool bReadsAsReturnCode = status == host::code_value(host::ReturnCode::kOk) ||
                                  status == host::code_value(host::ReturnCode::kWarning) ||
                                  status == host::code_value(host::ReturnCode::kGroupAbandoned);
  // Example: status 4 ends the run with kStatementOrData, while any other status that is not good
  // becomes the exit code itself.
  record::exit_run(bReadsAsReturnCode ? host::ExitCode::kStatementOrData
                                      : static_cast<host::ExitCode>(status));
}

void read_type_texts(record::RunState& rs) {
  // Nine 8-byte fields are filled from entries 19 through 27 of the kSet message group: each field
  // is blank-filled, then receives at most 8 characters; an entry that cannot be read leaves the
  // field blank.
  for (int i = 0; i < 9; ++i) {
    char* aField = rs.out.typeTexts[i];
    std::memset(aField, ' ', 8);
    const char* zText = nullptr;
    int nText = 0;
    if (host::wkread(msg::impute::kSet, 19 + i, &zText, &nText) == 0 && zText != nullptr) {
      std::memcpy(aField, zText, std::clamp(nText, 0, 8));
    }
  }
}

// The tokens of a COV pair list slot, as written.
std::vector<std::string> pair_tokens(const host::StatementNode& first, grammar::Slot k) {
  std::vector<std::string> aToken;
  const host::OptionSlot* pSlot = given_slot(first, k);
  // A slot that was not given yields no tokens; a token whose zparm call fails is skipped, so the
  // positions of the remaining tokens can shift.
  if (pSlot == nullptr) return aToken;
  const int nToken = record::zparmn(*pSlot);
  for (int i = 0; i < nToken; ++i) {
    const char* zText = nullptr;
    int nText = 0;
    if (record::zparm(*pSlot, i, &zText, &nText) == 0) aToken.emplace_back(zText, nText);
  }
  return aToken;
}

// Opens one utility member of WORK; a failure ends the run (message 661/197, exit code 1012).
host::Handle open_member(const char* zMember) {
  // Every name passed in has at most 8 characters and is blank-padded to the 8-character member
  // field, like the library and member type.
  host::UtilityOpenRequest request{};
  std::memcpy(request.aLibrary, "WORK    ", 8);
  request.nMemberName = 8;
  std::memset(request.aMemberName, ' ', 8);
  std::memcpy(request.aMemberName, zMember, std::strlen(zMember));
  std::memcpy(request.aMemberType, "UTILITY ", 8);
  request.options = 0x80000008u;
  request.options2 = 0;
  host::Handle handle = 0;
  if (host::xcopen(&handle, &request) < 0)
    record::setup::fail(msg::impute::kUtilityFileProcedureCannot, {},
                        host::ExitCode::kHostResource);
  return handle;
}

}  // namespace

void open_utility_files(record::RunState& rs) {
  record::UtilityFileSet& files = rs.files;
  // These six members, and the last three below, are opened on every run; the others depend on the
  // method and the trace plots.
  files.fileData = open_member("VUPDATA");
  files.fileData1 = open_member("VUPDAT1");
  files.fileDataS = open_member("VUPDATS");
  files.fileMiss = open_member("VUPMISS");
  files.fileMiss1 = open_member("VUPMIS1");
  files.fileSort = open_member("VUPSORT");
  if (rs.methods.useMonotone || rs.methods.useFcs) {
    // Each MONOTONE/FCS handle is also kept in its Orig field, so the value first opened stays
    // available.
    files.fileMon1 = files.fileMon1Orig = open_member("VUPMON1");
    files.fileMon2 = files.fileMon2Orig = open_member("VUPMON2");
    files.fileMon3 = files.fileMon3Orig = open_member("VUPMON3");
  }
  if (rs.methods.useFcs) {
    files.fileFcs = open_member("VUPFCS");
    files.fileEfcs = open_member("VUPEFCS");
  }
  if (rs.plot.nTracePlots > 0) files.filePlots = open_member("VUPPLOTS");
  files.fileSortOut = open_member("VUPSOUT");
  files.fileTemp = open_member("VUPTEMP");
  files.fileOut = open_member("VUPOUT");
}

namespace {

// Each output data set that was given gets its definition routine; any non-zero result ends the
// run with kDataSetForm.
void define_output_sets(record::RunState& rs) {
  using Define = int (*)(record::RunState&);
  const struct {
    host::Handle hSet;
    Define define;
  } kOutputs[] = {{rs.sets.outSet, &output::vupiout},     {rs.sets.outestSet, &output::vupioes},
                  {rs.sets.outiterSet, &output::vupioit}, {rs.sets.emOutemSet, &output::vupioem},
                  {rs.sets.emOutSet, &output::vupioeo},   {rs.sets.emOutiterSet, &output::vupioei}};
  for (const auto& output : kOutputs) {
    if (output.hSet != 0 && output.define(rs) != 0) record::exit_run(host::ExitCode::kDataSetForm);
  }
}

}  // namespace

void setup_run(record::RunState& rs, host::StatementNode& first) {
  // The record sizes are fixed here, before layout_records uses them.
  rs.returnCode = 0;
  rs.rec.intSize = 4;
  rs.rec.numericLength = 8;
  rs.rec.doubleSize = rs.rec.doubleSizeCopy = 8;

  // This order matters: the lists need the DATA= handle, and the options come after the method
  // switches.
  read_data_sets(rs, first);
  read_lists(rs, first);
  read_methods(rs, first);
  read_options(rs, first);

  // The descriptors are gathered in CLASS order, as layout_records expects them.
  std::vector<VariableInfo> aClassInfo;
  aClassInfo.reserve(rs.vars.nClass);
  host::Handle dataSet = rs.sets.dataSet;
  for (int32_t c = 0; c < rs.vars.nClass; ++c) {
    aClassInfo.push_back(describe_host(&dataSet, rs.vars.classVarNumbers[c]));
  }
  layout_records(rs, aClassInfo);
  // Under MCMC, any character variable among the nVarAll variables ends the run, naming that
  // variable.
  if (rs.methods.useMcmc) {
    for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
      if (rs.vars.varType[p] == record::VarType::kCharacter)
        record::setup::fail(msg::impute::kVariableCharacterVariableMcmc,
                            {record::setup::var_name(rs, p)}, host::ExitCode::kStatementOrData);
    }
  }
  fill_table_texts(rs);

  output::make_output_manager(rs);
  rs.plot.graphicsMode = output::query_graphics_mode(rs);
  const CovLists cov{pair_tokens(first, VuSlot::kTraceCov), pair_tokens(first, VuSlot::kAcfCov),
                     pair_tokens(first, VuSlot::kTimeplotCov),
                     pair_tokens(first, VuSlot::kAcfplotCov)};
  // The plot requests come after the graphics mode is queried, since they depend on it.
  make_plot_requests(rs, first, cov);

  // The read descriptor is bound only after layout_records, because data_get writes into the
  // record buffers laid out there.
  bind_data(rs);
  check_parameter_sets(rs, first);
  // An EM mode still at 0 becomes -1 when MCMC runs without INEST= and NIMPUTE is not 0; this is
  // set before the INEST= conflicts are resolved.
  if (rs.opt.emMode == 0 && rs.methods.useMcmc && !rs.sets.useInest && rs.opt.nImpute != 0) {
    rs.opt.emMode = -1;
  }
  // Runs after check_parameter_sets, since the conflicts apply only when INEST= survives its
  // checks.
  resolve_inest_conflicts(rs, first);
  // The utility files wait for the method switches and the trace plot count, which decide which
  // members are opened.
  open_utility_files(rs);
  read_type_texts(rs);
  define_output_sets(rs);
  check_final_status(rs);
}

int data_get(record::RunState& rs, host::Handle dataSet, host::Handle* pGet) {
  const record::RunVariables& vars = rs.vars;
  record::RunRecords& rec = rs.rec;
  // The descriptor is sized nVarAll + nClass + freqGiven. Example: 3 analysis variables, 2 CLASS
  // and a FREQ give 6.
  if (host::xvgeti(dataSet, vars.nVarAll + vars.nClass + vars.freqGiven, pGet) != 0) return 1;
  const host::Handle get = *pGet;
  for (int32_t k = 0; k < vars.nContinuous; ++k) {
    host::xvgetd(get, vars.contVarNumbers[k], 0, &rec.valueBuffer[k], 8, host::kValueStored, 0, 0);
  }
  for (int32_t m = 0; m < vars.nNumClass; ++m) {
    // Numeric CLASS values follow the continuous ones: with nContinuous 3, the first goes to
    // valueBuffer[3].
    host::xvgetd(get, vars.numClassVarNumbers[m], 0, &rec.valueBuffer[vars.nContinuous + m], 8,
                 host::kValueStored, 0, 0);
  }
  for (int32_t c = 0; c < vars.nCharClass; ++c) {
    host::xvgetd(get, vars.charClassVarNumbers[c], 0,
                 rec.charClassIn.data() + rec.charClassOffsets[c], rec.charClassLengths[c],
                 host::kValueRaw, 0, 0);
  }
  // Every CLASS variable, numeric or character, is also read in its formatted form at its own
  // offset and width.
  for (int32_t c = 0; c < vars.nClass; ++c) {
    host::xvgetd(get, vars.classVarNumbers[c], 0, rec.classFmtIn.data() + rec.classFmtOffsets[c],
                 rec.classFmtWidths[c], host::kValueFormatted, 0, 0);
  }
  if (vars.freqGiven) {
    host::xvgetd(get, vars.freqVarNumbers[0], 0, &rec.freqValue, 8, host::kValueStored, 0, 0);
  }
  // This closes the descriptor's definition, after all value bindings are made.
  host::xvgete(get);
  return 0;
}

}  // namespace setup

void vupinit(record::RunState& rs) {
  // The whole state is reset, then filled with defaults, before the pools and the parse.
  rs = record::RunState{};
  record::set_run_state_defaults(rs);
  // Two pools are created, one for the run and one for scratch; if either cannot be created, the
  // out-of-memory service is called and set-up stops.
  rs.runPool = host::xmpoolc(nullptr, 1024, 0x1002);
  rs.scratchPool = host::xmpoolc(nullptr, 1024, 0x1002);
  if (rs.runPool == nullptr || rs.scratchPool == nullptr) {
    record::out_of_memory("the run's memory pools", 1024);
    return;
  }
  // The parse hangs the run state on the ProcInstance and the procedure context and counts its
  // method specifications in the first 32 bits, the return code, which starts at 0 after it.
  parse_statements(&rs);
  // The parse result is reached through the procedure context; with no first node, the run ends
  // with a syntax exit code.
  host::ProcContext* pContext = v_global_gcb_anchor->pTask->pRecord->pContext;
  auto* pInstance = static_cast<host::ProcInstance*>(pContext->pProcInstance);
  rs.firstNode = pInstance->firstNode;
  if (rs.firstNode == nullptr) {
    record::exit_run(host::ExitCode::kSyntax);
    return;
  }
  setup::setup_run(rs, *rs.firstNode);
}

}  // namespace frame
