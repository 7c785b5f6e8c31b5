#pragma once
// Reading a statement node of the parse result: whether an option slot was given, its number,
// its list of items, and the node's flags. Slots and flags are named by the generated enums
// (record/grammar_names.h) or by an enum that declares itself a slot or flag name; a bare number
// is refused at compile time.

#include <cstdint>
#include <span>

#include "host/parse.h"
#include "record/grammar_names.h"

namespace frame::grammar {

// Option slot `slot` of a node when it was given, else null.
inline const host::OptionSlot* given_slot(const host::StatementNode& node, Slot slot) {
  const int k = slot.k;
  if (k < 0 || k >= node.nSlot || node.aSlot == nullptr || !node.aSlot[k].bGiven) return nullptr;
  return &node.aSlot[k];
}
inline bool given(const host::StatementNode& node, Slot slot) {
  return given_slot(node, slot) != nullptr;
}
inline bool flag(const host::StatementNode& node, Flag f) {
  return host::node_flag(node, f.n);
}
// The number of a given slot, or `fallback`.
inline double number_or(const host::StatementNode& node, Slot slot, double fallback) {
  const host::OptionSlot* p = given_slot(node, slot);
  return p != nullptr ? p->value.dValue : fallback;
}
// The items of a list slot (variable numbers or numbers); empty when not given or empty.
inline std::span<const int32_t> int_list(const host::StatementNode& node, Slot slot) {
  const host::OptionSlot* p = given_slot(node, slot);
  if (p == nullptr || p->pData == nullptr || p->value.nCount <= 0) return {};
  return {static_cast<const int32_t*>(p->pData), static_cast<size_t>(p->value.nCount)};
}
inline std::span<const double> number_list(const host::StatementNode& node, Slot slot) {
  const host::OptionSlot* p = given_slot(node, slot);
  if (p == nullptr || p->pData == nullptr || p->value.nCount <= 0) return {};
  return {static_cast<const double*>(p->pData), static_cast<size_t>(p->value.nCount)};
}

}  // namespace frame::grammar
