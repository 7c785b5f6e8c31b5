#pragma once
// The effect parser's private state and the building operations it shares with effect_build.cpp.
// One state per MONOTONE or FCS statement, from the host task's pool, hung on the ProcInstance.

#include <cstdint>

#include "effects/effect.h"
#include "host/data.h"
#include "host/instance.h"
#include "host/parse.h"
#include "host/slot_reader.h"

namespace effects {

// Optional replacements of the host's name lookup and variable-descriptor services (null here).
using LookupByNameFn = int (*)(const char* pName, int nName);
using NameByNumberFn = host::HostVariableRecord* (*)(int varNumber);

// Indexes of EffectParseState::operatorCounts: the operators the grammar's effect actions name.
constexpr int op_index(host::EffectOperator op) {
  return static_cast<int>(op);
}
inline constexpr int kOpBar = op_index(host::EffectOperator::kBar);
inline constexpr int kOpDash = op_index(host::EffectOperator::kDash);
inline constexpr int kOpDoubleDash = op_index(host::EffectOperator::kDoubleDash);
inline constexpr int kOpNumericDash = op_index(host::EffectOperator::kNumericDash);
inline constexpr int kOpCharacterDash = op_index(host::EffectOperator::kCharacterDash);
inline constexpr int kOpColon = op_index(host::EffectOperator::kColon);
inline constexpr int kOpNumeric = op_index(host::EffectOperator::kNumeric);
inline constexpr int kOpCharacter = op_index(host::EffectOperator::kCharacter);

struct EffectParseState {
  int32_t nameLength;             // display columns of an effect name (NAMELEN=, 20)
  int32_t defaultList;            // slot of the first node receiving unknown-list variables (1)
  int32_t itemMode;               // sub-action 7 (0 here)
  int32_t continuousNeedsEffect;  // sub-action 8 (0 here)
  Effect* currentEffect;          // the term being read; after an add, the effect listed
  Effect* barhead;                // operands of the current item
  Effect** barTail;               // link field of the last operand (&barhead while empty)
  Effect* efhead;                 // the statement's distinct effects
  Effect** eftail;                // link field of the last one (&efhead while empty)
  int32_t newNamesAllowed;
  int32_t newNameCount;
  char** newNames;
  int32_t effectScanDone;   // the EFFECT-statement scan has run
  int32_t effectNameCount;  // names of constructed effects found (0 here)
  char** effectNames;
  int32_t atLimit;  // "@" limit of the item, 0 for none
  int32_t listMode;
  int32_t itemStartLength;    // entries of the default list when the item began
  int32_t actionCode;         // the sub-action being performed
  int32_t operatorCounts[9];  // kOp* counts of the item (the ninth word is only cleared)
  int32_t keepEndpoints;      // never remove range endpoints (0 here)
  LookupByNameFn lookupByName;
  NameByNumberFn nameByNumber;
  host::Token* prefixToken;   // the name a ":" follows, until the ":" item is processed
  host::Token* crossedToken;  // the token after a "*" that follows a factor name
  int32_t fastLookup;         // tree lookup (never switched on here)
  void* aTree[5];
  void* aTreePool[2];
  double effectCount;  // 1 plus the effects passed by the last chain search
};

// The running procedure's instance and its parser state.
host::ProcInstance* proc_instance();
EffectParseState* parse_state();

// Pool services of the effect records (host task pool); no memory ends the run (exit code 1012).
void* effect_alloc(int64_t nBytes);
// The effect parser's memory that cannot be had: message 39/2 naming the effect parser and
// nBytes, then exit code 1012 (the parser's memory is a host resource).
void effect_memory_refused(int64_t nBytes);
void effect_free(void* p, int64_t nBytes);
// A copy of the host's record of data-set variable `variable` (from effect_alloc), with its
// number set; null when the host has none.
host::HostVariableRecord* descriptor_copy(host::Handle dataSet, int variable);
// A zero-filled Effect; with bNameBuffer a name buffer of MaxCharWidth() x max(L + 1, 25) bytes.
Effect* new_effect(const EffectParseState& state, bool bNameBuffer);
int64_t name_buffer_bytes(const EffectParseState& state);

// Building operations (effect_build.cpp).
int MaxCharWidth();
int EqualEffects(const Effect& a, const Effect& b, int contrast);
void InsertElemInList(int32_t position, Effect* pEffect, int listCode, const char* pValue);
int AddEffToChain(EffectParseState& state, Effect* pEffect, Effect** pHead, Effect*** pTail,
                  Effect** pFound, double* pCounter);
int AddBarEffects(EffectParseState& state);
int AddEffect(EffectParseState& state, Effect* pEffect, int variable);
void AddEffToList(host::StatementNode* pNode, int slot, Effect* pEffect);
void FillEffName(EffectParseState& state, Effect* pEffect);
void zeffre(Effect** pChainStart, Effect* pEffect);
void PrintEffect(const Effect& effect);
// Writes one line of the SEM trace to the log.
void trace_line(const char* pText, int n);

// The host record of variable number `variable` (through nameByNumber when set); null when none.
const host::HostVariableRecord* variable_record(const EffectParseState& state, int variable);
// Option slot `slot` of the first node, given or not: a list code the caller hands over (1 the
// continuous list, 2 the class list, or the list that receives unknown variables), whose lists
// the effect parser fills. Null without a first node or when the node has no such slot.
host::OptionSlot* first_node_slot(int slot);
// The variable number at `position` of option slot `slot` of the first node; 0 when out of range.
int list_variable(int slot, int position);

}  // namespace effects
