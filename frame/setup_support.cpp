// Readers of option slots and flags of the parse result for the run set-up. Defines what
// frame/setup_support.h declares.
#include "frame/setup_support.h"
#include "host/message_names.h"

namespace frame::setup {

int32_t int_option(const host::StatementNode& node, grammar::Slot slot, int32_t fallback,
                   const char* zOption, int32_t largest) {
  const host::OptionSlot* p = given_slot(node, slot);
  if (p == nullptr) return fallback;
  const double value = p->value.dValue;
  if (!(value < static_cast<double>(largest) + 1) || !(value > -2147483649.0)) {
    record::setup::fail(msg::impute::kValueTooLargeLargest,
                        {host::MsgArg::text(zOption), host::MsgArg::integer(largest)},
                        host::ExitCode::kInvalidValue);
    return fallback;
  }
  return static_cast<int32_t>(value);
}

}  // namespace frame::setup
