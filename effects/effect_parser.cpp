// The effect parser: the action routine zeffect that the parse engine calls at every step of an
// effect list of a MONOTONE or FCS method specification (action code 39), and the state it
// keeps per statement. Names are resolved in the DATA= data set, continuous variables gathered
// in slot 1 of the first node, CLASS variables found in slot 2, variable-list items expanded by
// the engine's list services, and each finished item handed to the building operations.

#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "effects/constructed.h"
#include "effects/effects.h"
#include "effects/parser_state.h"
#include "host/message_names.h"
#include "host/service.h"
#include "host/services.h"
#include "record/bridge.h"
#include "record/grammar_names.h"

namespace effects {

namespace {

// Option word that effect_alloc passes to the pool allocator with every request.
constexpr uint64_t kZeroFilled = 0x3006;
// Size of the name buffers filled by xtoknam; a negative return from xtoknam is read as a name
// filling the whole buffer.
constexpr int kMaxNameBytes = 32;
// Slot numbers on the first statement node double as list codes: FindListElem returns 1 for a
// variable found in this slot, and the class slot's number for one found there.
constexpr int kContinuousSlot = 1;
constexpr int kClassSlot = host::Slot(frame::grammar::VuSlot::kClass).k;
// Stored in bGiven of a slot that FindListElem appends to, and passed as the list kind to zaddvar.
constexpr uint8_t kVariableListKind = static_cast<uint8_t>(host::ListKind::kVariableSet);
constexpr uint8_t kAppendedFlag = 11;

// Keeps only the first failure: a later error never overwrites parseStatus, and zeffect ignores
// every step once it is nonzero.
void fail(host::ExitCode status) {
  host::ProcInstance* pInstance = proc_instance();
  if (pInstance->parseStatus == 0) pInstance->parseStatus = static_cast<int16_t>(status);
}

// Number of entries in a first-node slot, with a missing slot or a negative count read as 0;
// zeffect stores it as itemStartLength at the start of each item.
int list_count(int slot) {
  const host::OptionSlot* pSlot = first_node_slot(slot);
  return pSlot == nullptr ? 0 : std::max(pSlot->value.nCount, 0);
}

bool one_char_token(const host::Token* pToken, char c) {
  return pToken != nullptr && pToken->nText == 1 && pToken->pText != nullptr &&
         pToken->pText[0] == c;
}

// The token after pToken; a peeked ";" refreshes the engine's look-ahead first.
host::Token* peek(host::ParserControl* pControl, host::Token* pToken) {
  // Without a control block a null anchor is passed to yttkpk.
  host::TokenAnchor* pAnchor = pControl == nullptr ? nullptr : pControl->tokenAnchor;
  host::Token* pNext = host::yttkpk(pAnchor, pToken, pControl);
  if (one_char_token(pNext, ';')) host::ytokrla(pAnchor);
  return pNext;
}

// The text a name token stands for: a name literal ('text'n) its inner text.
std::string name_text(const host::Token* pToken) {
  std::string z(pToken->pText, static_cast<size_t>(std::max<int16_t>(pToken->nText, 0)));
  size_t n = z.size();
  // The trailing n is dropped only for the quote test: an unquoted token such as xn fails the test
  // and comes back whole, while 'a b'n gives a b.
  if (n > 0 && (z[n - 1] == 'n' || z[n - 1] == 'N')) --n;
  if (n >= 3 && (z[0] == '"' || z[0] == '\'') && z[n - 1] == z[0]) return z.substr(1, n - 2);
  return z;
}

// The variable number of the name `pToken` holds; 174/6 and 0 when the data set has none.
int FindVarNum(const EffectParseState& state, const host::Token* pToken) {
  char aName[kMaxNameBytes];
  int n = host::xtoknam(pToken, aName, kMaxNameBytes);
  if (n < 0) n = kMaxNameBytes;
  int variable = 0;
  // A lookup hook in the state takes precedence; only without one is the name searched in the
  // DATA= data set.
  if (state.lookupByName != nullptr) {
    variable = state.lookupByName(aName, n);
  } else {
    variable = host::xvfind(proc_instance()->nameDataSet, aName, n, nullptr, 0);
  }
  // Zero and negative results both count as not found, so callers can test the return against 0.
  if (variable <= 0) {
    record::log_message(msg::effects::kSet, msg::effects::kVariableNotFound,
                        {host::MsgArg::name(aName, n)});
    fail(host::ExitCode::kSyntax);
    return 0;
  }
  return variable;
}

// The list code of `variable`: 1 in slot 1, 2 in slot 2, its index in *pPosition; a variable in
// neither is appended to slot `list`.
int FindListElem(int variable, int list, int32_t* pPosition) {
  // The continuous slot is searched before the class slot, so a variable present in both gets code
  // 1 and its continuous position.
  for (int slot : {kContinuousSlot, kClassSlot}) {
    const host::OptionSlot* pSlot = first_node_slot(slot);
    if (pSlot == nullptr || pSlot->pData == nullptr) continue;
    const auto* aItem = static_cast<const int32_t*>(pSlot->pData);
    for (int i = 0; i < pSlot->value.nCount; ++i) {
      if (aItem[i] == variable) {
        *pPosition = i;
        return slot;
      }
    }
  }
  // The variable is in neither list, so it is appended to the slot `list`; a missing slot ends the
  // run.
  host::OptionSlot* pSlot = first_node_slot(list);
  if (pSlot == nullptr) {
    record::exit_run(host::ExitCode::kSyntax);
    return 0;
  }
  pSlot->bGiven = kVariableListKind;
  pSlot->bLibrary = kAppendedFlag;
  // zaddlst grows the slot by one int32 and returns the new index; -1 ends the run as a syntax
  // error and any other negative result as out of memory.
  const int i = host::zaddlst(pSlot, sizeof(int32_t));
  if (i < 0) {
    record::exit_run(i == -1 ? host::ExitCode::kSyntax : host::ExitCode::kNoMemory);
    return 0;
  }
  static_cast<int32_t*>(pSlot->pData)[i] = variable;
  *pPosition = i;
  return list;
}

// The list code (1 or 2) of a one-variable operand with its variable's record and position; an
// operand of more factors gives 174/7 and 0.
int GetSimpleEff(const EffectParseState& state, const Effect& effect,
                 const host::HostVariableRecord** ppRecord, int* pVariable, int32_t* pPosition) {
  // An endpoint must be exactly one factor with no nesting, such as a in a--c; an interaction a*b
  // is rejected here.
  if (effect_factor_count(effect) != 1 || effect.nestCount != 0) {
    record::log_message(msg::effects::kSet, msg::effects::kEndpointVariableListRange);
    fail(host::ExitCode::kSyntax);
    return 0;
  }
  // A single continuous factor reads from the continuous list; any other single factor is taken to
  // be a class factor and reads from crossList.
  const int code = effect.contCount == 1 ? kContinuousSlot : kClassSlot;
  *pPosition = code == kContinuousSlot ? effect.contList[0] : effect.crossList[0];
  *pVariable = list_variable(code, *pPosition);
  *ppRecord = variable_record(state, *pVariable);
  return code;
}

// Undoes the append of a range endpoint to the default list: unless another effect of the chain
// holds the position, the list is cut back to the first entry equal to `variable`. Only entries
// that this item appended go: earlier ones belong to effects of earlier items.
void TruncDfltList(const EffectParseState& state, int32_t position, int variable) {
  // When keepEndpoints is set the endpoints stay in the default list.
  if (state.keepEndpoints != 0) return;
  // Any already built effect that refers to this position still needs the entry, so the list is
  // left alone.
  for (const Effect* p = state.efhead; p != nullptr; p = p->next) {
    const int32_t* pList = state.defaultList == kContinuousSlot ? p->contList : p->crossList;
    const int n = state.defaultList == kContinuousSlot ? p->contCount : p->crossCount;
    for (int i = 0; i < n; ++i) {
      if (pList[i] == position) return;
    }
  }
  host::OptionSlot* pSlot = first_node_slot(state.defaultList);
  if (pSlot == nullptr || pSlot->pData == nullptr) return;
  const auto* aItem = static_cast<const int32_t*>(pSlot->pData);
  for (int i = 0; i < pSlot->value.nCount; ++i) {
    if (aItem[i] != variable) continue;
    // The cut also drops every entry after the match. Example: itemStartLength 4 and the variable
    // at index 5 leave 5 entries; a match at index 2 predates the item and nothing is cut.
    if (i >= state.itemStartLength) pSlot->value.nCount = i;
    return;
  }
}

void free_term(EffectParseState& state) {
  zeffre(nullptr, state.currentEffect);
  state.currentEffect = nullptr;
}

void free_bar_chain(EffectParseState& state) {
  Effect* pNext = nullptr;
  for (Effect* p = state.barhead; p != nullptr; p = pNext) {
    pNext = p->next;
    zeffre(nullptr, p);
  }
  state.barhead = nullptr;
  // Resetting the tail to the head lets term_end start a fresh chain for the next item.
  state.barTail = &state.barhead;
}

void clear_item_counts(EffectParseState& state) {
  std::memset(state.operatorCounts, 0, sizeof state.operatorCounts);
  state.atLimit = 0;
}

// Returns false so callers can write return prefix_error().
bool prefix_error() {
  record::log_message(msg::effects::kSet, msg::effects::kNamePrefixNameMust);
  fail(host::ExitCode::kSyntax);
  return false;
}

// Expands a name prefix into `pList` (variable numbers); false after an error.
bool expand_prefix(const std::string& zText, host::OptionSlot* pList) {
  host::ProcInstance* pInstance = proc_instance();
  if (pInstance->nameDataSet == 0) {
    record::log_message(msg::effects::kSet, msg::effects::kNoDataSetFind);
    fail(host::ExitCode::kHostResource);
    return false;
  }
  const int n = static_cast<int>(zText.size());
  // zaddvar fills pList with the numbers of the matching variables, and zadverr reports whatever
  // status it returned.
  const int status = host::zaddvar(pInstance->nameDataSet, pList, kVariableListKind, 0,
                                   zText.data(), n, nullptr, 0, 6);
  host::zadverr(pInstance, pInstance->nameDataSet, 0, zText.data(), n, nullptr, 0, pList, 0, 6,
                status);
  // A prefix that matches no variable is an error even when zaddvar succeeds.
  if (status != 0 || pList->value.nCount <= 0) {
    fail(host::ExitCode::kSyntax);
    return false;
  }
  return true;
}

void crossed_factor(EffectParseState& state, host::ParserControl* pControl, host::Token* pToken) {
  Effect* pEffect = state.currentEffect;
  if (pEffect == nullptr || pToken == nullptr) return;
  host::Token* pNext = peek(pControl, pToken);
  int variable = 0;
  // A name followed by ":" is a name prefix, such as abc: for all variables whose names begin with
  // abc.
  if (one_char_token(pNext, ':')) {
    const int* c = state.operatorCounts;
    // A prefix must be the item's only list operator, so an item that has already counted a bar or
    // a dash operator rejects it, as does a prefix that is the factor right after "*".
    if (c[kOpBar] + c[kOpDash] + c[kOpDoubleDash] + c[kOpNumericDash] + c[kOpCharacterDash] > 0 ||
        pToken == state.crossedToken) {
      prefix_error();
      free_term(state);
      return;
    }
    state.prefixToken = pToken;
    host::OptionSlot list{};
    if (!expand_prefix(name_text(pToken), &list)) {
      free_term(state);
      return;
    }
    // The current term takes the first matched variable; list_item_end later expands the whole
    // prefix from prefixToken.
    variable = static_cast<const int32_t*>(list.pData)[0];
    state.crossedToken = nullptr;
  } else {
    variable = FindVarNum(state, pToken);
    if (variable == 0) {
      free_term(state);
      return;
    }
    // For a*b, the token b is kept so that a prefix following "*" can be recognized and rejected.
    state.crossedToken = one_char_token(pNext, '*') ? peek(pControl, pNext) : nullptr;
  }
  int32_t position = 0;
  const int code = FindListElem(variable, state.defaultList, &position);
  if (code == 0) return;
  InsertElemInList(position, pEffect, code, nullptr);
}

// Adds the name inside parentheses, as b in a(b), to the current term as a nesting factor; only
// class variables may nest.
void nested_factor(EffectParseState& state, host::Token* pToken) {
  Effect* pEffect = state.currentEffect;
  if (pEffect == nullptr || pToken == nullptr) return;
  const int variable = FindVarNum(state, pToken);
  if (variable == 0) return;
  int32_t position = 0;
  const int code = FindListElem(variable, state.defaultList, &position);
  // mark receives the position even when the variable then turns out to be continuous.
  pEffect->mark = position;
  if (code == kContinuousSlot) {
    char aName[kMaxNameBytes];
    int n = host::xtoknam(pToken, aName, kMaxNameBytes);
    if (n < 0) n = kMaxNameBytes;
    record::log_message(msg::effects::kSet, msg::effects::kNestedVariableNotClassVariable,
                        {host::MsgArg::name(aName, n)});
    fail(host::ExitCode::kSyntax);
    return;
  }
  // List code 3 tells InsertElemInList to record a nesting factor, as opposed to codes 1 and 2 for
  // crossed factors; code 0 means the run has already ended.
  if (code != 0) InsertElemInList(position, pEffect, 3, nullptr);
}

void term_end(EffectParseState& state) {
  // An empty bar chain means this is the first term of a new item, so the operator counts of the
  // previous item are cleared.
  if (state.barhead == nullptr) clear_item_counts(state);
  Effect* pEffect = state.currentEffect;
  if (pEffect == nullptr) return;
  pEffect->next = nullptr;
  *state.barTail = pEffect;
  state.barTail = &pEffect->next;
  if (proc_instance()->semTrace) PrintEffect(*pEffect);
  state.currentEffect = nullptr;
}

// "@" n: the limit of factors of the item's effects. A value that is no count (missing,
// negative, or beyond the int32 range) is a syntax error naming it.
void at_limit(EffectParseState& state, const host::Token* pToken) {
  const double value = host::xtoknum(pToken);
  // The negated test also catches NaN from a missing value; 2147483648.0 is 2^31, the first value
  // that no longer fits an int32.
  if (!(value >= 0) || value >= 2147483648.0) {
    const std::string zValue = pToken == nullptr
                                   ? std::string(".")
                                   : std::string(pToken->pText, static_cast<size_t>(pToken->nText));
    record::log_message(msg::effects::kSet, msg::effects::kLimitNotWholeNumberEffect,
                        {host::MsgArg::name(zValue.data(), static_cast<int>(zValue.size()))});
    fail(host::ExitCode::kSyntax);
    return;
  }
  // Fractions are truncated, so @3.7 gives a limit of 3.
  state.atLimit = static_cast<int32_t>(std::trunc(value));
  int nOperators = 0;
  for (int i = 0; i < 8; ++i) nOperators += state.operatorCounts[i];
  // With no operator counted in the item, there is nothing for the limit to apply to, so it is
  // reported and reset to 0.
  if (nOperators == 0) {
    record::log_message(msg::effects::kSet, msg::effects::kLimitIgnoredEffectItem);
    state.atLimit = 0;
  }
}

// Checks the variables this item appended to the continuous list: a character variable ends the
// parse (174/8) and the list is cut back to the item's start.
bool check_appended(EffectParseState& state) {
  // Only a continuous default list can take in a character variable, since the class list may hold
  // either type.
  if (state.defaultList != kContinuousSlot) return true;
  host::OptionSlot* pSlot = first_node_slot(kContinuousSlot);
  if (pSlot == nullptr || pSlot->pData == nullptr) return true;
  const auto* aItem = static_cast<const int32_t*>(pSlot->pData);
  // Only entries appended by this item are checked, from itemStartLength to the end of the list;
  // the first character variable found stops the loop.
  for (int i = state.itemStartLength; i < pSlot->value.nCount; ++i) {
    const host::HostVariableRecord* pRecord = variable_record(state, aItem[i]);
    if (pRecord == nullptr || pRecord->type != host::kTypeCharacter) continue;
    record::log_message(msg::effects::kSet, msg::effects::kCharacterVariableNotClassVariable,
                        {host::MsgArg::name(pRecord->zName, pRecord->nameLength)});
    pSlot->value.nCount = state.itemStartLength;
    fail(host::ExitCode::kSyntax);
    return false;
  }
  return true;
}

// The names of a range item's two endpoints (the two operands of the bar chain, each one
// variable); endpoints this item appended to the default list leave it again. False after an
// error.
bool range_endpoints(EffectParseState& state, std::string& zFirst, std::string& zSecond) {
  Effect* pA = state.barhead;
  Effect* pB = pA == nullptr ? nullptr : pA->next;
  if (pA == nullptr || pB == nullptr) {
    record::log_message(msg::effects::kSet, msg::effects::kEndpointVariableListRange);
    fail(host::ExitCode::kSyntax);
    return false;
  }
  const host::HostVariableRecord* aRecord[2] = {nullptr, nullptr};
  int aVariable[2] = {0, 0};
  int32_t aPosition[2] = {0, 0};
  int aCode[2] = {0, 0};
  Effect* aOperand[2] = {pA, pB};
  // Each operand must be a single variable; GetSimpleEff has already reported the error when it
  // returns 0.
  for (int i = 0; i < 2; ++i) {
    aCode[i] = GetSimpleEff(state, *aOperand[i], &aRecord[i], &aVariable[i], &aPosition[i]);
    if (aCode[i] == 0) return false;
  }
  for (int i = 0; i < 2; ++i) {
    // Only endpoints that were taken from the default list may have been appended by this item, so
    // only those are considered for removal.
    if (aCode[i] == state.defaultList) TruncDfltList(state, aPosition[i], aVariable[i]);
  }
  // The names are copied before free_bar_chain frees the operands; an endpoint without a record
  // leaves its string empty.
  if (aRecord[0] != nullptr) zFirst.assign(aRecord[0]->zName, aRecord[0]->nameLength);
  if (aRecord[1] != nullptr) zSecond.assign(aRecord[1]->zName, aRecord[1]->nameLength);
  free_bar_chain(state);
  return true;
}

// Expands a list item (operator k: a range from zFirst to zSecond, or the prefix zFirst) into
// `pList` through the engine's list services. False after an error.
bool expand_list_item(int k, const std::string& zFirst, const std::string& zSecond,
                      host::OptionSlot* pList) {
  host::ProcInstance* pInstance = proc_instance();
  if (pInstance->nameDataSet == 0) {
    record::log_message(msg::effects::kSet, msg::effects::kNoDataSetFind);
    fail(host::ExitCode::kHostResource);
    return false;
  }
  // The mode passed to zaddvar is the operator index plus one.
  const int mode = k + 1;
  // A prefix has no second name and passes a null pointer with length 0.
  const char* pSecond = zSecond.empty() ? nullptr : zSecond.data();
  const int status = host::zaddvar(pInstance->nameDataSet, pList, kVariableListKind, 0,
                                   zFirst.data(), static_cast<int>(zFirst.size()), pSecond,
                                   static_cast<int>(zSecond.size()), mode);
  host::zadverr(pInstance, pInstance->nameDataSet, 0, zFirst.data(),
                static_cast<int>(zFirst.size()), pSecond, static_cast<int>(zSecond.size()), pList,
                0, mode, status);
  if (status != 0) {
    fail(host::ExitCode::kSyntax);
    return false;
  }
  return true;
}

// One effect per variable of an expanded list item: a prefix's variables each go through the bar
// crossings (with the item's "@" limit), a range's join the chain directly. False after an error.
bool add_list_effects(EffectParseState& state, int k, const host::OptionSlot& list) {
  const auto* aItem = static_cast<const int32_t*>(list.pData);
  for (int i = 0; i < list.value.nCount; ++i) {
    const int variable = aItem[i];
    // Only prefix variables get a name buffer, because they go through AddBarEffects as terms of
    // their own.
    Effect* pEffect = new_effect(state, k == kOpColon);
    if (pEffect == nullptr) return false;
    int32_t position = 0;
    const int code = FindListElem(variable, state.defaultList, &position);
    if (code == 0) return false;
    InsertElemInList(position, pEffect, code, nullptr);
    // Each prefix variable becomes a bar chain of one effect, so the item's "@" limit still
    // applies to it.
    if (k == kOpColon) {
      state.barhead = pEffect;
      pEffect->next = nullptr;
      state.barTail = &pEffect->next;
      if (AddBarEffects(state) < 0) return false;
    } else {
      state.currentEffect = pEffect;
      // A negative result from AddEffect is an error; 0 means the effect was not kept and it is
      // freed here.
      const int r = AddEffect(state, pEffect, variable);
      if (r < 0) return false;
      if (r == 0) zeffre(nullptr, pEffect);
    }
  }
  // The chain head still points at the last prefix effect, so it is reset before the next item.
  free_bar_chain(state);
  return true;
}

// The end of an item with one list operator (a range or a prefix): its variables expanded, each
// made an effect. False after an error.
bool list_item_end(EffectParseState& state) {
  int k = 0;
  while (state.operatorCounts[k] == 0) ++k;
  std::string zFirst;
  std::string zSecond;
  // The range operators are the indices kOpDash through kOpCharacterDash, covering a-c, a--c and
  // the numeric and character forms.
  if (k >= kOpDash && k <= kOpCharacterDash) {
    if (!range_endpoints(state, zFirst, zSecond)) return false;
  } else if (k == kOpColon) {
    // The prefix name was saved by crossed_factor; without it there is nothing to expand.
    if (state.prefixToken == nullptr) return prefix_error();
    zFirst = name_text(state.prefixToken);
    state.prefixToken = nullptr;
  }
  host::OptionSlot list{};
  if (!expand_list_item(k, zFirst, zSecond, &list)) return false;
  return add_list_effects(state, k, list);
}

void item_end(EffectParseState& state) {
  int nSum = 0;
  for (int i = 0; i < 8; ++i) nSum += state.operatorCounts[i];
  // An item with only bars, or with no operator at all, such as a | b or a*b, goes to
  // AddBarEffects; any list operator must then be the item's only operator.
  if (nSum == state.operatorCounts[kOpBar]) {
    if (AddBarEffects(state) < 0) return;
  } else {
    // Example: a | b--c counts one bar and one double dash, so nSum is 2 and the item is rejected.
    if (nSum != 1) {
      record::log_message(msg::effects::kSet, msg::effects::kEffectItemMayHold);
      fail(host::ExitCode::kSyntax);
      return;
    }
    if (!list_item_end(state)) return;
  }
  // The check runs after the effects are built, so a character variable appended to the continuous
  // list fails the statement.
  if (!check_appended(state)) return;
  // Counts are cleared only after a successful item; after a failure, parseStatus stops all later
  // steps anyway.
  clear_item_counts(state);
}

// Names of constructed effects of EFFECT statements parsed before the first MODEL statement.
void scan_effect_statements(EffectParseState& state) {
  // Set first, so the scan runs once per state even if an allocation in it fails.
  state.effectScanDone = 1;
  for (const host::StatementNode* pNode = proc_instance()->firstNode; pNode != nullptr;
       pNode = pNode->pNext) {
    // Keywords are compared as 8-byte blank-padded fields: MODEL in full, and EFFECT plus one
    // blank on 7 bytes.
    if (std::memcmp(pNode->aKeyword, "MODEL   ", 8) == 0) break;
    if (std::memcmp(pNode->aKeyword, "EFFECT ", 7) != 0) continue;
    const std::string zEffect = effect_statement_name(*pNode);
    if (zEffect.empty()) continue;
    const int nText = static_cast<int>(zEffect.size());
    // The array grows by one 8-byte pointer slot for each name found.
    auto** aNew = static_cast<char**>(host::xmrealc(
        v_global_gcb_anchor->pGeneralPool, state.effectNames, int64_t{state.effectNameCount} * 8,
        int64_t{state.effectNameCount + 1} * 8, host::kPoolZeroFill));
    if (aNew == nullptr) {
      effect_memory_refused(int64_t{state.effectNameCount + 1} * 8);
      return;
    }
    // One byte beyond the text is allocated; the memcpy writes no terminator, so the last byte
    // keeps what effect_alloc left in it.
    auto* zName = static_cast<char*>(effect_alloc(nText + 1));
    if (zName == nullptr) return;
    std::memcpy(zName, zEffect.data(), zEffect.size());
    state.effectNames = aNew;
    state.effectNames[state.effectNameCount++] = zName;
  }
}

}  // namespace

// Returns the numbered slot of the first statement node, or null when there is no instance or no
// node.
host::OptionSlot* first_node_slot(int slot) {
  host::ProcInstance* pInstance = proc_instance();
  host::StatementNode* pFirst = pInstance == nullptr ? nullptr : pInstance->firstNode;
  return pFirst == nullptr ? nullptr : host::slot_at(*pFirst, host::Slot::numbered(slot));
}

// Reaches the running procedure's instance through the global anchor: task, record, context.
host::ProcInstance* proc_instance() {
  return static_cast<host::ProcInstance*>(
      v_global_gcb_anchor->pTask->pRecord->pContext->pProcInstance);
}

// Returns the state that zefprsi stored in the instance, or null before zefprsi has run.
EffectParseState* parse_state() {
  host::ProcInstance* pInstance = proc_instance();
  return pInstance == nullptr ? nullptr
                              : reinterpret_cast<EffectParseState*>(pInstance->effectParse);
}

// A refused request is reported and ends the run, and null is still returned to the caller.
void* effect_alloc(int64_t nBytes) {
  void* p = record::vmalcp_handler(v_global_gcb_anchor->pGeneralPool, nBytes, kZeroFilled);
  if (p == nullptr) effect_memory_refused(nBytes);
  return p;
}

void effect_memory_refused(int64_t nBytes) {
  record::report_out_of_memory("the effect parser", nBytes);
  record::exit_run(host::ExitCode::kHostResource);
}

void effect_free(void* p, int64_t nBytes) {
  if (p != nullptr) record::vmfree_handler(v_global_gcb_anchor->pGeneralPool, p, nBytes, 0);
}

// Copies the host's descriptor of `variable` into the pool and stamps it with the variable number;
// null when xvname fails.
host::HostVariableRecord* descriptor_copy(host::Handle dataSet, int variable) {
  host::HostVariableRecord* pHost = nullptr;
  if (host::xvname(dataSet, variable, &pHost) != 0 || pHost == nullptr) return nullptr;
  auto* pCopy =
      static_cast<host::HostVariableRecord*>(effect_alloc(sizeof(host::HostVariableRecord)));
  *pCopy = *pHost;
  pCopy->varNumber = variable;
  return pCopy;
}

// Bytes for an effect name: the character width times the name length plus one, with a minimum of
// 25 characters. Example: width 4 and nameLength 32 give 132; nameLength 8 gives 4 * 25 = 100.
int64_t name_buffer_bytes(const EffectParseState& state) {
  return int64_t{MaxCharWidth()} * std::max(state.nameLength + 1, 25);
}

Effect* new_effect(const EffectParseState& state, bool bNameBuffer) {
  auto* pEffect = static_cast<Effect*>(effect_alloc(sizeof(Effect)));
  if (pEffect != nullptr && bNameBuffer) {
    pEffect->name = static_cast<char*>(effect_alloc(name_buffer_bytes(state)));
  }
  return pEffect;
}

// A numbering hook in the state takes precedence over the data set; numbers of 0 and below have no
// record.
const host::HostVariableRecord* variable_record(const EffectParseState& state, int variable) {
  if (variable <= 0) return nullptr;
  if (state.nameByNumber != nullptr) return state.nameByNumber(variable);
  host::HostVariableRecord* pRecord = nullptr;
  if (host::xvname(proc_instance()->nameDataSet, variable, &pRecord) != 0) return nullptr;
  return pRecord;
}

// Gives the variable number at `position` in a first-node slot, or 0 for a missing slot or a
// position outside 0 to count - 1.
int list_variable(int slot, int position) {
  const host::OptionSlot* pSlot = first_node_slot(slot);
  if (pSlot == nullptr || pSlot->pData == nullptr || position < 0 ||
      position >= pSlot->value.nCount) {
    return 0;
  }
  return static_cast<const int32_t*>(pSlot->pData)[position];
}

void trace_line(const char* pText, int n) {
  host::ProcInstance* pInstance = proc_instance();
  host::xpline(pInstance->logLine, pText, n);
}

// Allocates the state, initializes it, and stores it in the instance, where parse_state and
// zeffect find it.
EffectParseState* zefprsi(int nameLength, int defaultList) {
  auto* pState = static_cast<EffectParseState*>(effect_alloc(sizeof(EffectParseState)));
  if (pState == nullptr) return nullptr;
  zefprss(nameLength, defaultList, pState);
  proc_instance()->effectParse = reinterpret_cast<host::EffectParseState*>(pState);
  return pState;
}

// Resets the per-statement fields and registers zeffect; fields not set here keep their previous
// values.
EffectParseState* zefprss(int nameLength, int defaultList, EffectParseState* pState) {
  if (pState == nullptr) return nullptr;
  pState->nameLength = nameLength;
  pState->defaultList = defaultList;
  pState->currentEffect = nullptr;
  pState->barhead = nullptr;
  // barTail and eftail point at their own heads, so the first append through them sets the head.
  pState->barTail = &pState->barhead;
  pState->efhead = nullptr;
  pState->eftail = &pState->efhead;
  pState->atLimit = 0;
  pState->listMode = 0;
  pState->itemStartLength = 0;
  pState->actionCode = 0;
  pState->itemMode = 0;
  pState->continuousNeedsEffect = 0;
  zefprsf(proc_instance());
  return pState;
}

int zefprsf(host::ProcInstance* pInstance) {
  // An action routine already in place is kept, so zeffect is installed only once.
  if (pInstance != nullptr && pInstance->effectAction == nullptr) pInstance->effectAction = zeffect;
  return 0;
}

void zeffect(host::ParserControl* pControl, host::Token* pToken,
             const host::ActionRecord* pAction) {
  host::ProcInstance* pInstance = proc_instance();
  // Once any step has set parseStatus, every remaining step of the statement is ignored.
  if (pInstance == nullptr || pInstance->parseStatus != 0 || pAction == nullptr) return;
  EffectParseState* pState = parse_state();
  if (pState == nullptr) return;
  EffectParseState& state = *pState;
  // Names from EFFECT statements are collected on the first step of the parse.
  if (state.effectScanDone == 0) scan_effect_statements(state);
  state.actionCode = pAction->action;
  switch (static_cast<host::EffectStep>(pAction->action)) {
    case host::EffectStep::kTermStart:
      state.currentEffect = new_effect(state, true);
      return;
    case host::EffectStep::kCrossedFactor:
      crossed_factor(state, pControl, pToken);
      return;
    case host::EffectStep::kNestedFactor:
      nested_factor(state, pToken);
      return;
    case host::EffectStep::kTermEnd:
      term_end(state);
      return;
    case host::EffectStep::kItemEnd:
      item_end(state);
      return;
    // The length of the default list at the start of the item marks which entries this item
    // appends; TruncDfltList and check_appended use it.
    case host::EffectStep::kItemMode:
      state.itemMode = pAction->value;
      state.itemStartLength = list_count(state.defaultList);
      return;
    case host::EffectStep::kItemNeedsEffect:
      state.continuousNeedsEffect = pAction->value;
      return;
    case host::EffectStep::kOperator:
      // An operator seen with an empty bar chain is the first one of a new item, so the previous
      // item's counts go.
      if (state.barhead == nullptr) clear_item_counts(state);
      // Eight operator kinds are counted per item; values outside 0 to 7 are ignored.
      if (pAction->value >= 0 && pAction->value < 8) ++state.operatorCounts[pAction->value];
      return;
    case host::EffectStep::kAtLimit:
      at_limit(state, pToken);
      return;
    default:
      return;
  }
}

// Head of the chain of effects built for the statement, or null without a state.
const Effect* effect_chain(const EffectParseState* pState) {
  return pState == nullptr ? nullptr : pState->efhead;
}

}  // namespace effects
