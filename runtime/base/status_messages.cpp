// The catalogue messages of the host statuses (runtime/base/status_messages.h).

#include "runtime/base/status_messages.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "host/device.h"
#include "host/message_names.h"
#include "host/object.h"
#include "host/sort.h"
#include "host/utility.h"
#include "runtime/base/catalogue.h"

namespace rt {

namespace {

// Each entry maps a host status to the catalogue set and number of its message. Distinct statuses
// may share one message (the graphics ones and kMemberEnd all give 580/22), and the lookups below
// take the first matching entry.
constexpr StatusMessage kStatusMessages[] = {
    {host::kUtilityBadHandle, 48, 8},  {host::kUtilityBadRequest, 48, 9},
    {host::kUtilityIoFailed, 48, 10},  {host::kUtilityShortRecord, 48, 11},
    {host::kSortBadBlock, 481, 3},     {host::kSortInputFailed, 481, 4},
    {host::kSortOutputFailed, 481, 5}, {host::kSortWorkFailed, 481, 6},
    {host::kNoSuchMethod, 1, 24},      {host::kGraphicsBadArgument, 580, 22},
    {host::kGraphicsNotOpen, 580, 22}, {host::kGraphicsNotFound, 580, 22},
    {host::kMemberEnd, 580, 22},
};

}  // namespace

std::span<const StatusMessage> status_messages() {
  return kStatusMessages;
}

std::optional<StatusMessage> status_message(int status) {
  // A linear scan over the small table; the entry is returned by value.
  for (const StatusMessage& m : kStatusMessages) {
    if (m.status == status) return m;
  }
  return std::nullopt;
}

std::string status_text(int status) {
  const MessageCatalogue& catalogue = MessageCatalogue::builtin();
  // A status in the table gets its own message, formatted without arguments.
  if (const auto m = status_message(status)) return catalogue.format(m->set, m->number, {});
  // Otherwise the status's 32-bit pattern becomes eight uppercase hex digits: -1 gives "FFFFFFFF",
  // 48 gives "00000030". That text is the command message's only argument.
  const std::string zCode = fmt::format("{:08X}", static_cast<uint32_t>(status));
  return catalogue.format(msg::command::kSet, msg::command::kHostStatusX,
                          std::array{host::MsgArg::text(zCode.c_str())});
}

}  // namespace rt
