// Readers of option slots and flags of the parse result for the run set-up. Defines what
// frame/setup_support.h declares.
#include "frame/setup_support.h"

namespace frame::setup {

std::span<const int32_t> int_list(const host::StatementNode& node, grammar::Slot slot) {
  const host::OptionSlot* p = given_slot(node, slot);
  if (p == nullptr || p->pData == nullptr || p->value.nCount <= 0) return {};
  return {static_cast<const int32_t*>(p->pData), static_cast<size_t>(p->value.nCount)};
}

std::span<const double> number_list(const host::StatementNode& node, grammar::Slot slot) {
  const host::OptionSlot* p = given_slot(node, slot);
  if (p == nullptr || p->pData == nullptr || p->value.nCount <= 0) return {};
  return {static_cast<const double*>(p->pData), static_cast<size_t>(p->value.nCount)};
}

int32_t int_option(const host::StatementNode& node, grammar::Slot slot, int32_t fallback,
                   const char* zOption, int32_t largest) {
  const host::OptionSlot* p = given_slot(node, slot);
  if (p == nullptr) return fallback;
  const double value = p->value.dValue;
  if (!(value < static_cast<double>(largest) + 1) || !(value > -2147483649.0)) {
    fail(201, {host::MsgArg::text(zOption), host::MsgArg::integer(largest)}, 3000);
    return fallback;
  }
  return static_cast<int32_t>(value);
}

}  // namespace frame::setup
