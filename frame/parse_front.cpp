// The module's side of the statement parse: the parser-control record over the generated grammar
// tables (vupg), the installation of the host's tokenizer and semantic-action entries, the engine
// run (xsparse) and the statement begin and end checks (bcheck, acheck). Defines what
// frame/parse_front.h declares.
#include "frame/parse_front.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "effects/effects.h"
#include "frame/entry.h"
#include "frame/grammar/tables.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/text.h"
#include "record/bridge.h"
#include "record/grammar_names.h"
#include "record/option_defaults.h"
#include "record/run_state.h"
#include "sequential/model_table.h"

namespace frame {

namespace {

// acheck counts the accepted method specifications with effects in the first 32 bits of the
// run state it is given as a void*: RunState's return code, which set-up resets after the parse.
static_assert(offsetof(record::RunState, returnCode) == 0);
// Together with the offset check, this makes acheck's 4-byte memcpy at the start of the void* read
// and write exactly returnCode.
static_assert(std::is_same_v<decltype(record::RunState::returnCode), int32_t>);

// Passed unchanged to the general-pool allocation of the control record in vupg.
constexpr uint64_t kControlFlags = 0x2004;
// Index of the first node's NAMELEN= slot; bcheck reads it.
constexpr int kNameLengthSlot = grammar::Slot(grammar::VuSlot::kNameLen).k;
// Flag number and slot index of a method specification's effect list; acheck uses both to find
// specifications with "=" and check their effects.
constexpr int kEffectListFlag = grammar::Flag(grammar::MethodFlag::kEffects).n;
constexpr int kEffectListSlot = grammar::Slot(grammar::MethodSlot::kEffects).k;

// The constant part of every ParserControl: the sizes of the generated tables.
host::ParserControl control_template() {
  const grammar::GrammarTables& t = grammar::grammar_tables();
  // Zero-initialised, so tokenizer, semantic and tokenAnchor start null; xsparse installs its
  // defaults exactly when they are still null.
  host::ParserControl c{};
  c.version = 1;
  c.firstNonterminal = host::kFirstNonterminal;
  c.nTerminal = grammar::kTerminalCount;
  // Each table size is narrowed to int16_t, so the sizes stay correct only while every table has
  // fewer than 32768 entries.
  c.nParseList = static_cast<int16_t>(t.prslst.size());
  c.infiniteCost = grammar::kInfiniteCost;
  c.maxInsertCost = static_cast<int16_t>(t.maxInsertCost);
  c.nInsertList = static_cast<int16_t>(t.instbl.size());
  c.nNonterminal = static_cast<int16_t>(t.prsndx.size());
  c.nProduction = static_cast<int16_t>(t.prdndx.size());
  c.nAction = static_cast<int16_t>(t.actmap.size());
  c.nPrdlst = static_cast<int16_t>(t.prdlst.size());
  c.nArgtbl = static_cast<int16_t>(t.argtbl.size());
  // The one count not read from the tables; ParserControl.HoldsTheTablesAndItsSizes expects 19.
  c.nTokenClass = 19;
  return c;
}

host::ProcContext* proc_context() {
  // Follows the global anchor to the current task's record, so this is valid only while a step's
  // task is current.
  return v_global_gcb_anchor->pTask->pRecord->pContext;
}

host::ProcInstance* proc_instance() {
  return static_cast<host::ProcInstance*>(proc_context()->pProcInstance);
}

bool keyword_is(const char* pText, int nText, const char* zWord, int nCompare) {
  // A prefix match: the token may be longer than nCompare, so "classes" (7 characters) matches
  // CLASS with 5, and "FCS" is matched by its first 3 characters.
  if (nText < nCompare) return false;
  for (int i = 0; i < nCompare; ++i) {
    // Only the token is uppercased, so zWord must already be in upper case.
    if (host::ascii_upper(pText[i]) != zWord[i]) return false;
  }
  return true;
}

// A method specification's sub-node: its keyword names a row of the table of models.
bool is_method_specification(const host::StatementNode& node) {
  // The keyword counts as a method only if the table of models has a row for it; every other
  // sub-node (TRANSFORM or MNAR items) gives false.
  return sequential::node_model(node) != nullptr;
}

// Stores `pRoutine` in *pEntry as a host-callable handle; a failed conversion logs 129/54 and
// ends the run with exit code 1012.
void install_entry(void* pRoutine, void** pEntry) {
  void* pHandle = nullptr;
  // pHandle replaces *pEntry only on success; on failure *pEntry keeps its earlier value.
  if (host::vir2g(pRoutine, &pHandle, v_global_gcb_anchor->pTask->pHostContext,
                  v_global_pidb_anchor) != 0) {
    record::log_message(msg::registration::kSet, msg::registration::kParserEntryRoutinesCould);
    record::exit_run(host::ExitCode::kHostResource);
    return;
  }
  *pEntry = pHandle;
}

}  // namespace

host::ParserControl* vupg() {
  // Allocated from the general pool rather than built on the stack, so the record outlives vupg
  // and can be used for the whole parse.
  auto* pControl = static_cast<host::ParserControl*>(record::vmalcp_handler(
      v_global_gcb_anchor->pGeneralPool, sizeof(host::ParserControl), kControlFlags));
  if (pControl == nullptr) {
    record::exit_run(host::ExitCode::kNoMemory);
    return nullptr;
  }
  const host::ParserControl c = control_template();
  // The template is copied byte-wise into the raw allocation, then the table pointers are filled
  // in. They point into grammar_tables()'s storage, not into copies, so those tables must outlive
  // the parse.
  std::memcpy(static_cast<void*>(pControl), &c, sizeof c);
  const grammar::GrammarTables& t = grammar::grammar_tables();
  pControl->prdlst = t.prdlst.data();
  pControl->prdndx = t.prdndx.data();
  pControl->lhstbl = t.lhstbl.data();
  pControl->prslst = t.prslst.data();
  pControl->prsndx = t.prsndx.data();
  pControl->actmap = t.actmap.data();
  pControl->argndx = t.argndx.data();
  pControl->argtbl = t.argtbl.data();
  pControl->symtbl = t.symtbl.data();
  pControl->symndx = t.symndx.data();
  pControl->symmap = t.symmap.data();
  pControl->delcost = t.delcost.data();
  pControl->inscost = t.inscost.data();
  pControl->insndx = t.insndx.data();
  pControl->instbl = t.instbl.data();
  pControl->aNonterminalName = t.aNonterminalName.data();
  return pControl;
}

void xsctok(host::ParserControl* pControl, void* pRoutine) {
  install_entry(pRoutine, &pControl->tokenizer);
}

void xscsem(host::ParserControl* pControl, void* pRoutine) {
  install_entry(pRoutine, &pControl->semantic);
}

void xsctrak(host::ParserControl* pControl, host::TokenAnchor* pAnchor) {
  pControl->tokenAnchor = pAnchor;
}

int xsparse(host::ParserControl* pControl, host::ParseOptions* pOptions) {
  host::ProcInstance* pInstance = proc_instance();
  // Defaults are installed only where an entry is missing, so entries set earlier through xsctok,
  // xscsem or xsctrak are kept, and a second parse on the same control reuses them.
  if (pControl->tokenizer == nullptr) xsctok(pControl, reinterpret_cast<void*>(host::xttk));
  if (pControl->semantic == nullptr) xscsem(pControl, reinterpret_cast<void*>(host::xsem));
  if (pControl->tokenAnchor == nullptr) xsctrak(pControl, host::xtanch());
  // SYN adds 2 and SEM adds 1, so DEBUG=SYN,SEM gives level 3.
  const int traceLevel = (pInstance->synTrace ? 2 : 0) + (pInstance->semTrace ? 1 : 0);
  return host::xsproc(pControl, pInstance, traceLevel, pOptions, 0, 0);
}

int bcheck() {
  host::ProcInstance* pInstance = proc_instance();
  // With no current token there is nothing to check, and the statement passes.
  const host::Token* pToken = host::xttkcur(host::xtanch());
  if (pToken == nullptr) return 0;
  const char* pText = pToken->pText;
  const int nText = pToken->nText;
  // effectParse is non-null once a MONOTONE or FCS statement has started the effect parser (the
  // branch below), so CLASS before the first of these passes and any CLASS after one ends the run.
  if (pInstance->effectParse != nullptr && keyword_is(pText, nText, "CLASS", 5)) {
    record::log_message(msg::impute::kSet, msg::impute::kClassStatementMustCome);
    record::exit_run(host::ExitCode::kSyntax);
    return 0;
  }
  if (keyword_is(pText, nText, "MONOTONE", 8) || keyword_is(pText, nText, "FCS", 3)) {
    // Starts from the option default (20 in the tests); the nSlot check keeps the read inside a
    // first node that has fewer slots.
    int nameLength = record::kOptionDefaults.nameLen;
    const host::StatementNode* pFirst = pInstance->firstNode;
    if (pFirst != nullptr && pFirst->nSlot > kNameLengthSlot &&
        pFirst->aSlot[kNameLengthSlot].bGiven) {
      // NAMELEN= is stored as a double and truncated here.
      nameLength = static_cast<int>(pFirst->aSlot[kNameLengthSlot].value.dValue);
    }
    // Runs for every MONOTONE or FCS statement: with "namelen=33; MONOTONE; FCS;" both starts get
    // 33.
    effects::zefprsi(nameLength, 1);
  }
  return 0;
}

int acheck() {
  host::ProcInstance* pInstance = proc_instance();
  // A parse error already recorded ends the run with the engine's status before anything is
  // counted.
  if (pInstance->parseStatus != 0) {
    record::exit_run(static_cast<host::ExitCode>(pInstance->parseStatus));
    return 0;
  }
  const host::StatementNode* pLast = pInstance->lastNode;
  // Counting happens only when the node just closed is a method specification; other end calls
  // change nothing.
  if (pLast == nullptr || !is_method_specification(*pLast)) return 0;
  int32_t nAccepted = 0;
  if (pInstance->runState != nullptr)
    std::memcpy(&nAccepted, pInstance->runState, sizeof nAccepted);
  // Starting at minus the specifications already accepted makes k count only new ones. Example: 1
  // accepted, 2 on the list with effects gives k = -1 + 2 = 1, exactly one new.
  int k = -nAccepted;
  for (const host::StatementNode* pNode = pInstance->firstNode; pNode != nullptr;
       pNode = pNode->pNext) {
    if (!is_method_specification(*pNode) || !host::node_flag(*pNode, kEffectListFlag)) continue;
    ++k;
    // The specification was written with "=" but its effect-list slot is missing or empty, as in
    // "reg(y = )".
    if (pNode->nSlot <= kEffectListSlot || pNode->aSlot[kEffectListSlot].value.nCount == 0) {
      record::log_message(msg::impute::kSet, msg::impute::kMethodSpecificationEqualSign);
      record::exit_run(host::ExitCode::kInvalidValue);
      return 0;
    }
    // k passing 1 mid-walk means two specifications with effects were not yet counted at this
    // single check.
    if (k > 1) {
      record::log_message(msg::impute::kSet, msg::impute::kMoreThanOneNew);
      record::exit_run(host::ExitCode::kInvalidValue);
      return 0;
    }
  }
  // Exactly one new specification raises the stored count by one; k of 0 or less leaves it
  // unchanged.
  if (k == 1 && pInstance->runState != nullptr) {
    ++nAccepted;
    std::memcpy(pInstance->runState, &nAccepted, sizeof nAccepted);
  }
  return 0;
}

void parse_statements(void* pRunState) {
  host::ProcInstance* pInstance = proc_instance();
  // The run state is hung on both the ProcInstance, where acheck reads it, and the procedure
  // context.
  pInstance->runState = pRunState;
  proc_context()->pRunState = pRunState;
  host::ParseOptions options{};
  options.endRoutine = &acheck;
  options.beginRoutine = &bcheck;
  host::ParserControl* pControl = vupg();
  // vupg has already ended the run when it returns null.
  if (pControl == nullptr) return;
  effects::zefprsf(pInstance);
  xsparse(pControl, &options);
  // The status is checked again once the engine returns, so an error left by the parse ends the
  // run with that status whether or not acheck saw it.
  if (pInstance->parseStatus != 0)
    record::exit_run(static_cast<host::ExitCode>(pInstance->parseStatus));
}

}  // namespace frame
