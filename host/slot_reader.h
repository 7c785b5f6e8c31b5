#pragma once
// Reading a statement node of the parse result: whether an option slot was given, its number,
// its list of items, and the node's flags. Slots and flags are named by enums that declare
// themselves slot or flag names (the generated grammar names, the EFFECT statement's enums); a
// bare number is refused at compile time. Used by the run set-up and every subsystem's statement
// readers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "host/parse.h"

namespace host {

// An enum declares itself the names of option slots, or of node flags, by specialising one of
// these to std::true_type.
template <typename T>
struct IsSlotName : std::false_type {};
template <typename T>
struct IsFlagName : std::false_type {};
template <typename T>
concept SlotName = std::is_enum_v<T> && IsSlotName<T>::value;
template <typename T>
concept FlagName = std::is_enum_v<T> && IsFlagName<T>::value;

// Any named slot, or any named flag, as its number; a bare number converts to neither.
struct Slot {
  template <SlotName T>
  constexpr Slot(T name) : k(static_cast<int>(name)) {}  // NOLINT(google-explicit-constructor)
  // A slot whose number arrives as data (a list code the caller hands over), said so by name.
  static constexpr Slot numbered(int k) { return Slot(k, 0); }
  int k;

 private:
  constexpr Slot(int kSlot, int) : k(kSlot) {}
};
struct Flag {
  template <FlagName T>
  constexpr Flag(T name) : n(static_cast<int>(name)) {}  // NOLINT(google-explicit-constructor)
  int n;
};

// Option slot `slot` of a node whether given or not (list slots that the effect parser fills);
// null when the node has no such slot.
inline const OptionSlot* slot_at(const StatementNode& node, Slot slot) {
  const int k = slot.k;
  if (k < 0 || k >= node.nSlot || node.aSlot == nullptr) return nullptr;
  return &node.aSlot[k];
}
inline OptionSlot* slot_at(StatementNode& node, Slot slot) {
  return const_cast<OptionSlot*>(slot_at(static_cast<const StatementNode&>(node), slot));
}

// Option slot `slot` of a node when it was given, else null.
inline const OptionSlot* given_slot(const StatementNode& node, Slot slot) {
  const OptionSlot* p = slot_at(node, slot);
  return p != nullptr && p->bGiven ? p : nullptr;
}
inline bool given(const StatementNode& node, Slot slot) {
  return given_slot(node, slot) != nullptr;
}
inline bool flag(const StatementNode& node, Flag f) {
  return node_flag(node, f.n);
}
// The number of a given slot, or `fallback`.
inline double number_or(const StatementNode& node, Slot slot, double fallback) {
  const OptionSlot* p = given_slot(node, slot);
  return p != nullptr ? p->value.dValue : fallback;
}
// The items of a given list slot (variable numbers or numbers); empty when not given or empty.
inline std::span<const int32_t> int_list(const StatementNode& node, Slot slot) {
  const OptionSlot* p = given_slot(node, slot);
  if (p == nullptr || p->pData == nullptr || p->value.nCount <= 0) return {};
  return {static_cast<const int32_t*>(p->pData), static_cast<size_t>(p->value.nCount)};
}
inline std::span<const double> number_list(const StatementNode& node, Slot slot) {
  const OptionSlot* p = given_slot(node, slot);
  if (p == nullptr || p->pData == nullptr || p->value.nCount <= 0) return {};
  return {static_cast<const double*>(p->pData), static_cast<size_t>(p->value.nCount)};
}
// Whether a slot was given as a list of kind `kind` (its given byte holds the list kind).
inline bool given_as(const StatementNode& node, Slot slot, ListKind kind) {
  const OptionSlot* p = given_slot(node, slot);
  return p != nullptr && p->bGiven == static_cast<uint8_t>(kind);
}

}  // namespace host
