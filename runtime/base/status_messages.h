#pragma once
// What a host status means, in words: the catalogue message of each status that a run can meet
// (utility members, the sort, output objects, device entries), for the status reports of
// `xprrlog` and the kernel journal (`hjlStatusText`, `hjlStatusToJnl`), and for the sort's
// reasons: they write the message that says what happened instead of the code. A status without
// one (the memory statuses among them) keeps message 1/16 with its code.

#include <optional>
#include <span>
#include <string>

namespace rt {

struct StatusMessage {
  int status;
  int set;     // the catalogue message that says what happened
  int number;  // (a message without arguments)
};

// The statuses with a message of their own. The memory statuses (the sort's buffers, the kernel's
// pools) are not among them: their endings are the out-of-memory ones.
std::span<const StatusMessage> status_messages();
// The message of a status; none for a status without one.
std::optional<StatusMessage> status_message(int status);
// The text of a status's message; for a status without one, message 1/16 with the status in
// hexadecimal.
std::string status_text(int status);

}  // namespace rt
