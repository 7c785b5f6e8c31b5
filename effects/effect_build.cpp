// Effect building: effect order and equality, sorted factor lists, bar crossing up to the "@"
// limit, de-duplication against the statement's chain, listing in a method specification's
// effect list and names fitted to NAMELEN= display columns. Called by the effect parser.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "effects/effects.h"
#include "effects/parser_state.h"
#include "host/message_names.h"
#include "host/service.h"
#include "host/services.h"
#include "record/bridge.h"

namespace effects {

namespace {

// The ceiling for every count here: list capacities are held at it, and a chain or effect-list
// counter that reaches it ends the run through too_many_effects.
constexpr int32_t kMaxCount = 2147483647;
// An effect with more factors than this gets the placeholder name at once, without its names being
// measured.
constexpr int kMaxNameFactors = 16;
// The placeholder display name used when an effect's name cannot fit in NAMELEN= columns.
constexpr char kLongName[] = "LONGNAME EFFECT";

// Grows one int32 list of an effect by one entry (capacity 0 becomes 10, then doubles).
void grow(int32_t** ppList, int32_t* pCount, int32_t* pCapacity) {
  // Growth happens only when the list is full; for example, a full capacity of 10 becomes 20, and
  // 20 becomes 40.
  if (*pCount < *pCapacity) return;
  // Doubled in 64 bits, held at the largest 32-bit count.
  const auto nNew = static_cast<int32_t>(
      std::min<int64_t>(*pCapacity == 0 ? 10 : int64_t{*pCapacity} * 2, kMaxCount));
  // xmrealc takes the old and new sizes in bytes, 4 per entry, and zero-fills the new tail; on
  // refusal the list pointer and capacity keep their old values after effect_memory_refused
  // reports the size.
  auto* pNew = static_cast<int32_t*>(host::xmrealc(v_global_gcb_anchor->pGeneralPool, *ppList,
                                                   int64_t{*pCapacity} * 4, int64_t{nNew} * 4,
                                                   host::kPoolZeroFill));
  if (pNew == nullptr) {
    effect_memory_refused(int64_t{nNew} * 4);
    return;
  }
  *ppList = pNew;
  *pCapacity = nNew;
}

// Grows the value array the way grow grows an int32 list, but it starts at 5 entries of 24 bytes,
// so capacities run 5, 10, 20.
void grow_values(Effect* pEffect) {
  if (pEffect->valueCount < pEffect->valueCapacity) return;
  const auto nNew = static_cast<int32_t>(std::min<int64_t>(
      pEffect->valueCapacity == 0 ? 5 : int64_t{pEffect->valueCapacity} * 2, kMaxCount));
  auto* pNew = static_cast<EffectValue*>(
      host::xmrealc(v_global_gcb_anchor->pGeneralPool, pEffect->values,
                    int64_t{pEffect->valueCapacity} * int64_t{sizeof(EffectValue)},
                    int64_t{nNew} * int64_t{sizeof(EffectValue)}, host::kPoolZeroFill));
  if (pNew == nullptr) {
    effect_memory_refused(int64_t{nNew} * int64_t{sizeof(EffectValue)});
    return;
  }
  pEffect->values = pNew;
  pEffect->valueCapacity = nNew;
}

// Inserts `position` before the first larger entry; with bUnique an equal entry is not added.
// Returns the index used, -1 when not added.
int insert_sorted(int32_t** ppList, int32_t* pCount, int32_t* pCapacity, int32_t position,
                  bool bUnique) {
  // The scan stops at the first entry larger than position, so the new entry goes after any equal
  // ones; for {2,5,5,9}, inserting 5 gives i = 3 and {2,5,5,5,9}.
  int i = 0;
  while (i < *pCount && (*ppList)[i] <= position) ++i;
  // With bUnique, an equal entry sits just before i; in the example above, entry 2 is 5, so
  // nothing is added and -1 is returned.
  if (bUnique && i > 0 && (*ppList)[i - 1] == position) return -1;
  grow(ppList, pCount, pCapacity);
  // A list that is still null after growing means the pool refused the first allocation.
  if (*ppList == nullptr) return -1;
  // Moves the tail one slot right to open index i; the count was checked against the capacity by
  // grow.
  std::memmove(*ppList + i + 1, *ppList + i, sizeof(int32_t) * static_cast<size_t>(*pCount - i));
  (*ppList)[i] = position;
  ++*pCount;
  return i;
}

// Orders by length first and then by the first entry that differs, so {3} sorts before {1,2}.
int compare_lists(int32_t na, const int32_t* a, int32_t nb, const int32_t* b) {
  if (na != nb) return na < nb ? -1 : 1;
  for (int i = 0; i < na; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// A copy of the list with its capacity (the product of a bar crossing).
int32_t* copy_list(const int32_t* pList, int32_t nCapacity) {
  // A zero capacity means the source never had a list, so the copy stays null, which is what
  // zeffre's capacity checks expect.
  if (nCapacity == 0) return nullptr;
  auto* p = static_cast<int32_t*>(effect_alloc(int64_t{nCapacity} * 4));
  // The whole capacity is copied, including the unused zero-filled tail, so the copy's capacity
  // matches what was allocated.
  if (p != nullptr && pList != nullptr) std::memcpy(p, pList, static_cast<size_t>(nCapacity) * 4);
  return p;
}

void trace(const std::string& z) {
  trace_line(z.data(), static_cast<int>(z.size()));
}

// Each position is right-aligned in 5 columns: {3,12} gives "    3   12".
std::string positions_text(const int32_t* p, int32_t n) {
  std::string z;
  for (int i = 0; i < n; ++i) z += fmt::format("{:5d}", p[i]);
  return z;
}

// Logs the limit and ends the run with the host-resource exit code; callers still return after the
// call.
void too_many_effects() {
  record::log_message(msg::effects::kSet, msg::effects::kMoreThanEffects,
                      {host::MsgArg::integer(kMaxCount)});
  record::exit_run(host::ExitCode::kHostResource);
}

// Searches the statement's chain for an effect equal to pEffect (the SEM trace shows the
// search); the counter in effectCount. Null when none.
Effect* search_chain(EffectParseState& state, const Effect& effect) {
  // The search writes the statement chain's counter: on a match it holds the 1-based position of
  // the match, and on a miss it holds the chain length plus one.
  const bool bTrace = proc_instance()->semTrace != 0;
  if (bTrace) {
    trace(fmt::format("ADDEFF: Current effect ptr = *efa    = {:>12}",
                      fmt::ptr(static_cast<const void*>(&effect))));
    trace(fmt::format("ADDEFF: Head ptr           = *efhead = {:>12}",
                      fmt::ptr(static_cast<const void*>(state.efhead))));
    trace(fmt::format("ADDEFF: Tail ptr           = *eftail = {:>12}",
                      fmt::ptr(static_cast<const void*>(state.eftail))));
    trace("ADDEFF: Search the effect chain:");
  }
  state.effectCount = 1;
  for (Effect* p = state.efhead; p != nullptr; p = p->next) {
    if (bTrace) PrintEffect(*p);
    if (EqualEffects(*p, effect, 0) == 0) {
      if (bTrace) {
        trace("Duplicate");
        PrintEffect(effect);
      }
      return p;
    }
    state.effectCount += 1;
    // Checked after each miss, so the search stops once the chain has as many effects as the limit
    // allows.
    if (state.effectCount >= kMaxCount) {
      too_many_effects();
      return nullptr;
    }
  }
  if (bTrace) trace("    New effect -- add it to the effect chain");
  return nullptr;
}

// eftail points at the last effect's next field, or at efhead when the chain is empty, so
// appending takes constant time; next is cleared so the chain ends at this effect.
void append_to_statement_chain(EffectParseState& state, Effect* pEffect) {
  pEffect->next = nullptr;
  *state.eftail = pEffect;
  state.eftail = &pEffect->next;
  state.effectCount += 1;
}

void trace_name(const Effect& effect) {
  if (proc_instance()->semTrace == 0) return;
  trace(fmt::format("Effect {}", effect.name == nullptr ? "" : effect.name));
}

// Sets the effect's name to a fresh copy of z.
void set_name(Effect* pEffect, const char* z, int n) {
  // Allocates one extra byte for the NUL; on pool refusal the effect keeps its earlier name.
  auto* p = static_cast<char*>(effect_alloc(n + 1));
  if (p == nullptr) return;
  std::memcpy(p, z, static_cast<size_t>(n));
  p[n] = '\0';
  pEffect->name = p;
  pEffect->nameLength = n;
}

}  // namespace

// Never less than 1, even when the host reports 0 or a negative width.
int MaxCharWidth() {
  const int n = host::wkmxchr();
  return n > 0 ? n : 1;
}

// A three-way order that is 0 when equal. It compares continuous, crossed, nesting and
// value-nested positions in turn, then the value count, then the 16-byte texts, then the type. The
// third argument and the display name play no part.
int EqualEffects(const Effect& a, const Effect& b, int) {
  int r = compare_lists(a.contCount, a.contList, b.contCount, b.contList);
  if (r == 0) r = compare_lists(a.crossCount, a.crossList, b.crossCount, b.crossList);
  if (r == 0) r = compare_lists(a.nestCount, a.nestList, b.nestCount, b.nestList);
  if (r == 0) {
    r = compare_lists(a.valueNestCount, a.valueNestList, b.valueNestCount, b.valueNestList);
  }
  if (r == 0 && a.valueCount != b.valueCount) r = a.valueCount < b.valueCount ? -1 : 1;
  for (int i = 0; r == 0 && i < a.valueCount; ++i) {
    r = std::memcmp(a.values[i].aText, b.values[i].aText, sizeof a.values[i].aText);
  }
  if (r == 0 && a.type != b.type) r = a.type < b.type ? -1 : 1;
  return r;
}

// listCode 1 keeps repeats, so X*X holds {x,x}; codes 2 and 3 drop duplicates; code 4 stores a
// value blank-padded or cut to 16 bytes beside its position; other codes are ignored.
void InsertElemInList(int32_t position, Effect* pEffect, int listCode, const char* pValue) {
  switch (listCode) {
    case 1:
      insert_sorted(&pEffect->contList, &pEffect->contCount, &pEffect->contCapacity, position,
                    false);
      return;
    case 2:
      insert_sorted(&pEffect->crossList, &pEffect->crossCount, &pEffect->crossCapacity, position,
                    true);
      return;
    case 3:
      insert_sorted(&pEffect->nestList, &pEffect->nestCount, &pEffect->nestCapacity, position,
                    true);
      return;
    case 4: {
      char aText[16];
      std::memset(aText, ' ', sizeof aText);
      if (pValue != nullptr) {
        std::memcpy(aText, pValue, std::min<size_t>(std::strlen(pValue), sizeof aText));
      }
      for (int i = 0; i < pEffect->valueNestCount; ++i) {
        if (pEffect->valueNestList[i] != position) continue;
        // A position that is already value-nested is not added again; a different value marks the
        // effect with -1, and crossing_conflicts then discards it.
        if (std::memcmp(pEffect->values[i].aText, aText, sizeof aText) != 0) pEffect->mark = -1;
        return;
      }
      const int i = insert_sorted(&pEffect->valueNestList, &pEffect->valueNestCount,
                                  &pEffect->valueNestCapacity, position, false);
      // A negative index here can only mean the pool refused the position list.
      if (i < 0) return;
      grow_values(pEffect);
      if (pEffect->values == nullptr) return;
      // The values array is kept parallel to valueNestList: the value goes in at the same index i
      // as its position.
      std::memmove(pEffect->values + i + 1, pEffect->values + i,
                   sizeof(EffectValue) * static_cast<size_t>(pEffect->valueCount - i));
      pEffect->values[i] = EffectValue{};
      std::memcpy(pEffect->values[i].aText, aText, sizeof aText);
      ++pEffect->valueCount;
      return;
    }
    default:
      return;
  }
}

// Returns 0 with pFound set when an equal effect is already linked, or 0 with pFound null when the
// "@" limit excludes the effect. Returns 1 after appending, with pFound set to the effect, and -1
// after too_many_effects. The counter ends as 1 plus the number of effects scanned.
int AddEffToChain(EffectParseState& state, Effect* pEffect, Effect** pHead, Effect*** pTail,
                  Effect** pFound, double* pCounter) {
  *pFound = nullptr;
  *pCounter = 1;
  for (Effect* p = *pHead; p != nullptr; p = p->next) {
    if (EqualEffects(*p, *pEffect, 0) == 0) {
      *pFound = p;
      return 0;
    }
    *pCounter += 1;
  }
  if (*pCounter >= kMaxCount) {
    too_many_effects();
    return -1;
  }
  // The "@" limit: with atLimit 2, A*B*C has 3 factors and is not linked; the caller frees it.
  if (state.atLimit != 0 && effect_factor_count(*pEffect) > state.atLimit) return 0;
  pEffect->next = nullptr;
  **pTail = pEffect;
  *pTail = &pEffect->next;
  *pCounter += 1;
  *pFound = pEffect;
  return 1;
}

namespace {

// The effects a bar expression builds before they join the statement's chain, with the counter
// and the last match of AddEffToChain.
struct LocalChain {
  Effect* pHead = nullptr;
  // The tail starts at pHead itself, so the first append sets the head.
  Effect** pTail = &pHead;
  double counter = 1;
  Effect* pFound = nullptr;
};

// A new effect (with a name buffer) holding copies of e's factor lists, values and type; null
// when the pool fails.
Effect* copy_effect(const EffectParseState& state, const Effect& e) {
  // Lists are copied at full capacity, so each copied capacity matches its allocation, and zeffre
  // later frees the copy by those capacities.
  Effect* pCopy = new_effect(state, true);
  if (pCopy == nullptr) return nullptr;
  pCopy->contCount = e.contCount;
  pCopy->contCapacity = e.contCapacity;
  pCopy->contList = copy_list(e.contList, e.contCapacity);
  pCopy->crossCount = e.crossCount;
  pCopy->crossCapacity = e.crossCapacity;
  pCopy->crossList = copy_list(e.crossList, e.crossCapacity);
  pCopy->nestCount = e.nestCount;
  pCopy->nestCapacity = e.nestCapacity;
  pCopy->nestList = copy_list(e.nestList, e.nestCapacity);
  pCopy->valueNestCount = e.valueNestCount;
  pCopy->valueNestCapacity = e.valueNestCapacity;
  pCopy->valueNestList = copy_list(e.valueNestList, e.valueNestCapacity);
  pCopy->valueCount = e.valueCount;
  pCopy->valueCapacity = e.valueCapacity;
  if (e.valueCapacity > 0) {
    pCopy->values = static_cast<EffectValue*>(
        effect_alloc(int64_t{e.valueCapacity} * int64_t{sizeof(EffectValue)}));
    if (pCopy->values != nullptr) {
      std::memcpy(pCopy->values, e.values,
                  sizeof(EffectValue) * static_cast<size_t>(e.valueCapacity));
    }
  }
  pCopy->type = e.type;
  return pCopy;
}

// Crosses pProduct with the operand: the operand's continuous, crossed, nested and value-nested
// factors join pProduct's lists.
void cross_with(Effect* pProduct, const Effect& operand) {
  // Goes through InsertElemInList, so crossed and nesting entries the product already has are
  // skipped, continuous repeats are kept, and clashing values set mark.
  for (int i = 0; i < operand.contCount; ++i) {
    InsertElemInList(operand.contList[i], pProduct, 1, nullptr);
  }
  for (int i = 0; i < operand.crossCount; ++i) {
    InsertElemInList(operand.crossList[i], pProduct, 2, nullptr);
  }
  for (int i = 0; i < operand.nestCount; ++i) {
    InsertElemInList(operand.nestList[i], pProduct, 3, nullptr);
  }
  for (int i = 0; i < operand.valueNestCount; ++i) {
    InsertElemInList(operand.valueNestList[i], pProduct, 4, operand.values[i].aText);
  }
}

// True when a crossing cannot stand: two different values nest the same factor, or a crossed
// factor is also a nesting one.
bool crossing_conflicts(const Effect& e) {
  // mark < 0 comes from a value clash in InsertElemInList; the loop then looks for a crossed
  // position that also appears among the nesting ones, as in A crossed with an effect nested in
  // (A).
  bool bConflict = e.mark < 0;
  for (int i = 0; !bConflict && i < e.crossCount; ++i) {
    bConflict =
        std::find(e.nestList, e.nestList + e.nestCount, e.crossList[i]) != e.nestList + e.nestCount;
  }
  return bConflict;
}

// Crosses the operand with every effect of the local chain up to pLast (the last before the
// operand joined) and adds the products that stand. Returns 0, or -1 when the pool fails or the
// chain holds too many effects.
int cross_local_chain(EffectParseState& state, LocalChain& local, const Effect& operand,
                      Effect* pLast) {
  const bool bTrace = proc_instance()->semTrace != 0;
  // The loop has no null check; it ends only at pLast, so products appended after pLast during
  // this call are not crossed again. For A|B|C, after B the chain is {A,B,A*B}; C then builds A*C,
  // B*C and A*B*C.
  for (Effect* pE = local.pHead;; pE = pE->next) {
    Effect* pProduct = copy_effect(state, *pE);
    if (pProduct == nullptr) return -1;
    cross_with(pProduct, operand);
    if (crossing_conflicts(*pProduct)) {
      if (bTrace) {
        trace("CrossEffects: discarded effect");
        PrintEffect(*pProduct);
      }
      // With a null chain start, zeffre only frees the product.
      zeffre(nullptr, pProduct);
    } else {
      const int r =
          AddEffToChain(state, pProduct, &local.pHead, &local.pTail, &local.pFound, &local.counter);
      if (r < 0) return -1;
      // 0 means a duplicate or a product over the "@" limit; either way it was not linked, so it
      // is freed.
      if (r == 0) zeffre(nullptr, pProduct);
    }
    if (pE == pLast) return 0;
  }
}

// Each effect of the local chain joins the statement's chain (named) or is found there, and goes
// into the current slot's effect list. Returns 0, or -1 when the parse has failed.
int join_statement_chain(EffectParseState& state, Effect* pLocalHead) {
  // pNext is saved first because appending clears pE->next and a duplicate pE is freed.
  Effect* pNext = nullptr;
  for (Effect* pE = pLocalHead; pE != nullptr; pE = pNext) {
    pNext = pE->next;
    Effect* pEqual = search_chain(state, *pE);
    if (pEqual == nullptr) {
      append_to_statement_chain(state, pE);
      state.currentEffect = pE;
      // Only effects new to the statement get a built name; found ones keep theirs.
      FillEffName(state, pE);
    } else {
      state.currentEffect = pEqual;
    }
    host::ProcInstance* pInstance = proc_instance();
    AddEffToList(pInstance->lastNode, pInstance->currentSlot, state.currentEffect);
    if (pInstance->parseStatus != 0) return -1;
    trace_name(*state.currentEffect);
    // The duplicate is freed only after the equal effect has gone into the list and been traced.
    if (pEqual != nullptr) zeffre(nullptr, pE);
  }
  return 0;
}

}  // namespace

// Drains the bar chain in order; each operand is unlinked first so that AddEffToChain can relink
// it into the local chain.
int AddBarEffects(EffectParseState& state) {
  LocalChain local;
  // The crossings of the operands, in the local chain.
  while (state.barhead != nullptr) {
    Effect* pOperand = state.barhead;
    state.barhead = pOperand->next;
    pOperand->next = nullptr;
    // The effect last in the local chain before the operand joins it (null when empty).
    Effect* pLast = nullptr;
    // Finds the last local effect before the operand joins, so the crossing covers only the
    // earlier effects.
    for (Effect* p = local.pHead; p != nullptr; p = p->next) pLast = p;
    const int added =
        AddEffToChain(state, pOperand, &local.pHead, &local.pTail, &local.pFound, &local.counter);
    if (added < 0) return -1;
    // For the first operand pLast is null and there is nothing to cross.
    if (pLast != nullptr && cross_local_chain(state, local, *pOperand, pLast) != 0) return -1;
    // An operand that was not linked is freed only after the crossing has used its lists.
    if (added == 0) zeffre(nullptr, pOperand);
  }
  // Resets the bar list so the next bar expression starts empty.
  state.barTail = &state.barhead;
  return join_statement_chain(state, local.pHead);
}

// Returns -1 when the parse has failed, 0 when an equal effect exists or the "@" limit excludes
// this one, and 1 when it is new. A new effect is named after the given variable, not by
// FillEffName.
int AddEffect(EffectParseState& state, Effect* pEffect, int variable) {
  host::ProcInstance* pInstance = proc_instance();
  Effect* pEqual = search_chain(state, *pEffect);
  if (pEqual != nullptr) {
    state.currentEffect = pEqual;
    AddEffToList(pInstance->lastNode, pInstance->currentSlot, pEqual);
    return pInstance->parseStatus != 0 ? -1 : 0;
  }
  if (state.atLimit != 0 && effect_factor_count(*pEffect) > state.atLimit) return 0;
  append_to_statement_chain(state, pEffect);
  state.currentEffect = pEffect;
  const host::HostVariableRecord* pRecord = variable_record(state, variable);
  if (pRecord != nullptr) set_name(pEffect, pRecord->zName, pRecord->nameLength);
  AddEffToList(pInstance->lastNode, pInstance->currentSlot, pEffect);
  if (pInstance->parseStatus != 0) return -1;
  trace_name(*pEffect);
  return 1;
}

// The slot holds an array of Effect pointers with its count in value.nCount; a pointer already
// present (by identity, not equality) is not added twice.
void AddEffToList(host::StatementNode* pNode, int slot, Effect* pEffect) {
  host::OptionSlot* pList =
      pNode == nullptr ? nullptr : host::slot_at(*pNode, host::Slot::numbered(slot));
  if (pList == nullptr) return;
  host::OptionSlot& list = *pList;
  auto** aItem = static_cast<Effect**>(list.pData);
  const int32_t nCount = std::max(list.value.nCount, 0);
  for (int i = 0; i < nCount; ++i) {
    if (aItem[i] == pEffect) return;
  }
  if (nCount >= kMaxCount) {
    too_many_effects();
    return;
  }
  const int32_t nCapacity = host::list_capacity(list);
  if (nCount >= nCapacity || aItem == nullptr) {
    // Starts at 10, or doubles, and keeps doubling until the count fits; for example, count 10
    // with capacity 10 gives 20.
    int64_t nNew = nCapacity <= 0 ? 10 : int64_t{nCapacity} * 2;
    while (nNew <= nCount) nNew *= 2;
    nNew = std::min<int64_t>(nNew, kMaxCount);
    auto* pNew =
        static_cast<Effect**>(host::xmrealc(v_global_gcb_anchor->pGeneralPool, aItem,
                                            int64_t{nCapacity} * 8, nNew * 8, host::kPoolZeroFill));
    if (pNew == nullptr) {
      effect_memory_refused(nNew * 8);
      return;
    }
    // When no earlier array existed, the first nCount entries are cleared.
    if (aItem == nullptr && nCount > 0) std::memset(pNew, 0, static_cast<size_t>(nCount) * 8);
    aItem = pNew;
    list.pData = pNew;
    host::set_list_capacity(list, static_cast<int32_t>(nNew));
  }
  aItem[nCount] = pEffect;
  list.value.nCount = nCount + 1;
}

// Joins the factor names in list order (continuous, then crossed, then nesting) with '*', and puts
// the nesting names in parentheses: cont X, cross A and nest B give "X*A(B)". The name must fit in
// state.nameLength columns.
void FillEffName(EffectParseState& state, Effect* pEffect) {
  const int nameLength = state.nameLength;
  const int nFactor = effect_factor_count(*pEffect);
  auto long_name = [&] {
    record::log_message(msg::effects::kSet, msg::effects::kEffectNameTooLong);
    set_name(pEffect, kLongName, static_cast<int>(sizeof kLongName) - 1);
  };
  if (nFactor > kMaxNameFactors) {
    long_name();
    return;
  }
  struct Component {
    const char* pText;
    int nText;
    int width;
  };
  std::vector<Component> aComp;
  auto add = [&](int slot, const int32_t* pList, int n) {
    for (int i = 0; i < n; ++i) {
      const host::HostVariableRecord* pRecord =
          variable_record(state, list_variable(slot, pList[i]));
      if (pRecord == nullptr) {
        aComp.push_back({"", 0, 0});
      } else {
        aComp.push_back({pRecord->zName, pRecord->nameLength, 0});
      }
    }
  };
  add(1, pEffect->contList, pEffect->contCount);
  add(2, pEffect->crossList, pEffect->crossCount);
  add(2, pEffect->nestList, pEffect->nestCount);
  // Display widths in the session encoding; when the kernel cannot measure a name, every name
  // is measured in bytes, so that the effect still gets a name.
  bool bBytes = false;
  for (Component& c : aComp) {
    if (host::wktdspw(c.pText, c.nText, &c.width) != 0) bBytes = true;
  }
  if (bBytes) {
    for (Component& c : aComp) c.width = c.nText;
  }
  int total = 0;
  int widest = 0;
  for (const Component& c : aComp) {
    // Each name counts one column for its separator; n names with nesting need n-1 separators plus
    // two parentheses, which makes n columns in all.
    total += c.width + 1;
    widest = std::max(widest, c.width);
  }
  // Without nesting there are only n-1 separators, so the extra column is removed.
  if (pEffect->contCount + pEffect->crossCount > 0 && pEffect->nestCount == 0) --total;
  if (total > nameLength) {
    // Narrows the widest names one column at a time until the total fits: ALPHA and BETA crossed
    // with nameLength 8 total 10; ALPHA goes to 4 and then to 3, the total reaches 8, and the name
    // is "ALP*BETA".
    while (total > nameLength && widest > 1) {
      --widest;
      for (Component& c : aComp) {
        if (c.width <= widest) continue;
        c.width = widest;
        --total;
        if (total <= nameLength) break;
      }
    }
    for (Component& c : aComp) {
      int nBytes = std::min(c.nText, c.width);
      // wktfit gives the bytes that fit in the width; in byte mode, or when it fails, the width is
      // used as a byte count.
      if (bBytes || host::wktfit(c.pText, c.nText, c.width, &nBytes) != 0) {
        nBytes = std::min(c.nText, c.width);
      }
      c.nText = nBytes;
    }
  }
  // The total is still too large only when every name has been cut to one column.
  if (total > nameLength) {
    long_name();
    return;
  }
  // A zero total happens only when the effect has no factors.
  if (total == 0) {
    set_name(pEffect, "Intercept", 9);
    return;
  }
  std::string zName;
  const int nOuter = pEffect->contCount + pEffect->crossCount;
  for (int i = 0; i < nOuter; ++i) {
    zName.append(aComp[static_cast<size_t>(i)].pText,
                 static_cast<size_t>(aComp[static_cast<size_t>(i)].nText));
    zName += '*';
  }
  if (pEffect->nestCount > 0) {
    if (!zName.empty()) zName.back() = '(';
    for (size_t i = static_cast<size_t>(nOuter); i < aComp.size(); ++i) {
      zName.append(aComp[i].pText, static_cast<size_t>(aComp[i].nText));
      zName += '*';
    }
    zName.back() = ')';
  } else if (!zName.empty()) {
    zName.pop_back();
  }
  const int n = static_cast<int>(zName.size());
  // Reuses the existing name buffer when name_buffer_bytes says it can hold the name and its NUL.
  if (pEffect->name != nullptr && n + 1 <= name_buffer_bytes(state)) {
    std::memcpy(pEffect->name, zName.c_str(), static_cast<size_t>(n) + 1);
    pEffect->nameLength = n;
  } else {
    set_name(pEffect, zName.data(), n);
  }
}

// Unlinks the effect from the given chain, if any, then frees each list by its capacity (a zero
// capacity means nothing was allocated), and finally the effect itself.
void zeffre(Effect** pChainStart, Effect* pEffect) {
  if (pEffect == nullptr) return;
  if (pChainStart != nullptr) {
    for (Effect** pLink = pChainStart; *pLink != nullptr; pLink = &(*pLink)->next) {
      if (*pLink == pEffect) {
        *pLink = pEffect->next;
        break;
      }
    }
  }
  if (pEffect->contCapacity > 0) effect_free(pEffect->contList, int64_t{pEffect->contCapacity} * 4);
  if (pEffect->crossCapacity > 0) {
    effect_free(pEffect->crossList, int64_t{pEffect->crossCapacity} * 4);
  }
  if (pEffect->nestCapacity > 0) effect_free(pEffect->nestList, int64_t{pEffect->nestCapacity} * 4);
  if (pEffect->valueNestCapacity > 0) {
    effect_free(pEffect->valueNestList, int64_t{pEffect->valueNestCapacity} * 4);
  }
  if (pEffect->valueCapacity > 0) {
    effect_free(pEffect->values, int64_t{pEffect->valueCapacity} * int64_t{sizeof(EffectValue)});
  }
  effect_free(pEffect, sizeof(Effect));
}

// Writes one trace line for each list that is not empty; values are printed as their full 16
// bytes, blank padding included.
void PrintEffect(const Effect& effect) {
  trace(fmt::format("Effect {}: ", effect.name == nullptr ? "" : effect.name));
  if (effect.contCount > 0)
    trace(" Cont  vars:" + positions_text(effect.contList, effect.contCount));
  if (effect.crossCount > 0) {
    trace(" Cross vars:" + positions_text(effect.crossList, effect.crossCount));
  }
  if (effect.nestCount > 0)
    trace(" Nest  vars:" + positions_text(effect.nestList, effect.nestCount));
  if (effect.valueNestCount > 0) {
    trace(" Nestv vars:" + positions_text(effect.valueNestList, effect.valueNestCount));
  }
  if (effect.valueCount > 0) {
    std::string z = " Nestv values:";
    for (int i = 0; i < effect.valueCount; ++i) {
      z += ' ';
      z.append(effect.values[i].aText, sizeof effect.values[i].aText);
    }
    trace(z);
  }
}

}  // namespace effects
