#pragma once
// Readers of option slots and flags of the parse result, for the run set-up and the statement
// readers of the subsystems; the general helpers over the run record are in record/run_support.h.

#include <cstdint>
#include <span>

#include "frame/grammar/names.h"
#include "host/parse.h"
#include "host/types.h"
#include "record/run_support.h"

namespace frame::setup {

// Option slot k of a node when it was given, else null. Slots and flags are named by the
// grammar (frame/grammar/names.h): VuSlot on the first node, the others on sub-nodes.
inline const host::OptionSlot* given_slot(const host::StatementNode& node, grammar::Slot slot) {
  const int k = slot.k;
  if (k < 0 || k >= node.nSlot || node.aSlot == nullptr || !node.aSlot[k].bGiven) return nullptr;
  return &node.aSlot[k];
}
inline bool given(const host::StatementNode& node, grammar::Slot slot) {
  return given_slot(node, slot) != nullptr;
}
inline bool flag(const host::StatementNode& node, grammar::Flag f) {
  return host::node_flag(node, f.n);
}
// The number of a given slot, or `fallback`.
inline double number_or(const host::StatementNode& node, grammar::Slot slot, double fallback) {
  const host::OptionSlot* p = given_slot(node, slot);
  return p != nullptr ? p->value.dValue : fallback;
}
// The items of a list slot (variable numbers or numbers); empty when not given.
std::span<const int32_t> int_list(const host::StatementNode& node, grammar::Slot slot);
std::span<const double> number_list(const host::StatementNode& node, grammar::Slot slot);

// An integer option slot checked against what its field holds: the truncated value, or message
// 661/201 and exit code 3000 when it exceeds `largest`.
int32_t int_option(const host::StatementNode& node, grammar::Slot slot, int32_t fallback,
                   const char* zOption, int32_t largest = INT32_MAX);

}  // namespace frame::setup
