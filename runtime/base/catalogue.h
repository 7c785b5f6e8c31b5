#pragma once
// The message catalogue: numbered messages by (set, number), with their severity and text, read
// from the runtime's one catalogue file (compiled in). Formats a message with typed arguments.
//
// How a message gets its name: each line of runtime/messages.txt carries a key (lower case, '_',
// unique in its set; the first words of its text with their negations, never a trailing number:
// gen_message_names.py refuses one that drops a "not" or ends in a digit) after the severity,
// and each set a `#set NUMBER NAME` line; at configure time runtime/gen_message_names.py writes
// host/message_names.h (in the build folder), where message `661 258 W can_used_only_monotone
// ...` is msg::impute::kCanUsedOnlyMonotone and its set msg::impute::kSet. Code names messages
// only by these: the test MessageCatalogue.MessageCallsNameTheirMessages fails on a bare set or
// message number at a message call or helper.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/types.h"

namespace rt {

enum class Severity { kNote, kWarning, kError, kText };

struct CatalogueEntry {
  Severity severity;
  std::string_view zText;  // followed by a NUL in the catalogue's store
};

class MessageCatalogue {
 public:
  // Parses catalogue text; throws std::runtime_error naming the line on a malformed entry (the
  // catalogue is compiled in, so this only fires on a broken build).
  explicit MessageCatalogue(std::string_view zSource);
  // The entries point into the catalogue's own store.
  MessageCatalogue(const MessageCatalogue&) = delete;
  MessageCatalogue& operator=(const MessageCatalogue&) = delete;
  // The catalogue compiled into the runtime.
  static const MessageCatalogue& builtin();

  const CatalogueEntry* find(int set, int number) const;
  // The text of the message with its arguments substituted (no severity prefix). An unknown
  // message gives a text naming its set and number.
  std::string format(int set, int number, std::span<const host::MsgArg> args) const;
  // The line as written to the log: "NOTE: ", "WARNING: " or "ERROR: " and the text.
  std::string log_line(int set, int number, std::span<const host::MsgArg> args) const;
  size_t size() const { return aEntry_.size(); }

 private:
  struct Keyed {
    std::pair<int, int> key;  // set, number
    CatalogueEntry entry;
    int iLine;  // in the source
  };
  // The source with each line's end made a NUL, which the entries' texts point into: one copy,
  // so that the first message of a run does not allocate every text of the catalogue.
  std::string zStore_;
  std::vector<Keyed> aEntry_;  // in (set, number) order
};

// A text from data or a file name as a message shows it: each control byte written as an escape
// (\n, \t, \r, \0, else \xHH, DEL too), so that no cell can start a line of its own in the
// log. A text of more than nMax bytes keeps its first three quarters of nMax and its last quarter
// with "..." between them (each cut at the start of a UTF-8 character), so that a long path
// keeps its file name and a long text its end.
std::string shown_text(std::string_view z, size_t nMax);

// The most bytes of one text argument that a message shows (shown_text).
inline constexpr size_t kArgumentMax = 2048;

// The text of one argument as messages show it: names and texts through shown_text, cut at
// kArgumentMax.
std::string render_argument(const host::MsgArg& arg);
// "NOTE: ", "WARNING: ", "ERROR: " or "".
std::string_view severity_prefix(Severity severity);

}  // namespace rt
