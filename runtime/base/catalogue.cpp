// The message catalogue: numbered messages by (set, number), with their severity and text, read
// from the runtime's one catalogue file (compiled in). Defines what runtime/base/catalogue.h
// declares.
#include "runtime/base/catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "runtime/base/number_text.h"

namespace rt {

extern const char kMessageCatalogueText[];

namespace {

// Each call skips leading spaces and returns the text up to the next space, consuming only that
// one space. After the four leading fields, zLine therefore holds the message text, including any
// further leading spaces. On a line with no fields left, zLine is emptied and the field is empty.
std::string_view next_field(std::string_view& zLine) {
  const size_t iStart = zLine.find_first_not_of(' ');
  if (iStart == std::string_view::npos) {
    zLine = {};
    return {};
  }
  zLine.remove_prefix(iStart);
  const size_t iEnd = zLine.find(' ');
  std::string_view zField = zLine.substr(0, iEnd);
  zLine.remove_prefix(iEnd == std::string_view::npos ? zLine.size() : iEnd + 1);
  return zField;
}

int parse_int(std::string_view z, int iLine) {
  int value = 0;
  auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), value);
  // The whole field must be digits. An empty field from a short line fails here too, because
  // from_chars reports an error on empty input.
  if (ec != std::errc() || p != z.data() + z.size()) {
    throw std::runtime_error(fmt::format("message catalogue line {}: bad number '{}'", iLine, z));
  }
  return value;
}

}  // namespace

MessageCatalogue::MessageCatalogue(std::string_view zSource) : zStore_(zSource) {
  int iLine = 0;
  for (size_t iStart = 0; iStart < zStore_.size();) {
    size_t iEnd = zStore_.find('\n', iStart);
    if (iEnd == std::string::npos) {
      iEnd = zStore_.size();
    } else {
      // The newline is replaced by a NUL, so each entry's text, viewed in place in zStore_, ends
      // at a terminator. zStore_ is not modified after this loop, so the views stay valid.
      zStore_[iEnd] = '\0';
    }
    std::string_view zLine(zStore_.data() + iStart, iEnd - iStart);
    iStart = iEnd + 1;
    ++iLine;
    // Blank and '#' lines are skipped but still counted, so error messages give the line number in
    // the catalogue text.
    if (zLine.empty() || zLine.front() == '#') continue;
    const int set = parse_int(next_field(zLine), iLine);
    const int number = parse_int(next_field(zLine), iLine);
    const std::string_view zSeverity = next_field(zLine);
    next_field(zLine);  // the message's key, which names it in the code
    Severity severity;
    if (zSeverity == "N") {
      severity = Severity::kNote;
    } else if (zSeverity == "W") {
      severity = Severity::kWarning;
    } else if (zSeverity == "E") {
      severity = Severity::kError;
    } else if (zSeverity == "T") {
      severity = Severity::kText;
    } else {
      throw std::runtime_error(fmt::format("message catalogue line {}: bad severity", iLine));
    }
    // The text is whatever follows the key on the line; it is not trimmed.
    aEntry_.push_back({{set, number}, CatalogueEntry{severity, zLine}, iLine});
  }
  const auto byKey = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  if (!std::is_sorted(aEntry_.begin(), aEntry_.end(), byKey)) {
    std::stable_sort(aEntry_.begin(), aEntry_.end(), byKey);
  }
  const auto it = std::adjacent_find(aEntry_.begin(), aEntry_.end(),
                                     [](const Keyed& a, const Keyed& b) { return a.key == b.key; });
  if (it != aEntry_.end()) {
    throw std::runtime_error(fmt::format("message catalogue line {}: message {}/{} twice",
                                         std::next(it)->iLine, it->key.first, it->key.second));
  }
}

const MessageCatalogue& MessageCatalogue::builtin() {
  // The catalogue is built once, on the first call; a malformed catalogue throws from that first
  // call.
  static const MessageCatalogue catalogue(kMessageCatalogueText);
  return catalogue;
}

const CatalogueEntry* MessageCatalogue::find(int set, int number) const {
  const std::pair<int, int> key{set, number};
  // lower_bound relies on the constructor having sorted aEntry_. An absent key gives null.
  auto it =
      std::lower_bound(aEntry_.begin(), aEntry_.end(), key,
                       [](const Keyed& e, const std::pair<int, int>& k) { return e.key < k; });
  return it == aEntry_.end() || it->key != key ? nullptr : &it->entry;
}

std::string shown_text(std::string_view z, size_t nMax) {
  // A text over the bound keeps its first three quarters and its last quarter (so that a long
  // path keeps its file name, and a long message its end), each cut at the start of a character:
  // continuation bytes are 10xxxxxx.
  std::string_view zTail;
  bool bCut = false;
  if (z.size() > nMax) {
    const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    // With nMax = 40 and a 100-byte text, the tail is the last 10 bytes and the head the first 30.
    // Each cut moves off continuation bytes: the tail start moves forward and the head end moves
    // back. With nMax = 0, only "..." remains. Escaping can make the result longer than nMax.
    size_t iTail = z.size() - nMax / 4;
    while (iTail < z.size() && continues(z[iTail])) ++iTail;
    zTail = z.substr(iTail);
    size_t nKeep = nMax - nMax / 4;
    while (nKeep > 0 && continues(z[nKeep])) --nKeep;
    z = z.substr(0, nKeep);
    bCut = true;
  }
  std::string zOut;
  zOut.reserve(z.size() + zTail.size() + (bCut ? 3 : 0));
  const auto append_shown = [&zOut](std::string_view zPart) {
    for (const char c : zPart) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes of 0x80 and above are kept, so UTF-8 passes through. Control bytes and DEL are
      // escaped, for example byte 0x01 as "\x01".
      if (u >= 0x20 && u != 0x7F) {
        zOut += c;
        continue;
      }
      switch (c) {
        case '\n':
          zOut += "\\n";
          break;
        case '\t':
          zOut += "\\t";
          break;
        case '\r':
          zOut += "\\r";
          break;
        case '\0':
          zOut += "\\0";
          break;
        default:
          zOut += fmt::format("\\x{:02x}", u);
          break;
      }
    }
  };
  append_shown(z);
  if (bCut) zOut += "...";
  append_shown(zTail);
  return zOut;
}

std::string render_argument(const host::MsgArg& arg) {
  switch (arg.kind) {
    case host::MsgArg::Kind::kName:
      return arg.zText == nullptr
                 ? std::string()
                 : shown_text(std::string_view(arg.zText, std::max(0, int{arg.nLen})),
                              kArgumentMax);
    case host::MsgArg::Kind::kInt:
      return std::to_string(arg.iValue);
    case host::MsgArg::Kind::kReal:
      return best_text(arg.dValue, 12);
    case host::MsgArg::Kind::kText:
      return arg.zText == nullptr ? std::string() : shown_text(arg.zText, kArgumentMax);
  }
  // This is reached only for a kind value outside the enumerators, which gives an empty argument.
  return {};
}

std::string_view severity_prefix(Severity severity) {
  switch (severity) {
    case Severity::kNote:
      return "NOTE: ";
    case Severity::kWarning:
      return "WARNING: ";
    case Severity::kError:
      return "ERROR: ";
    case Severity::kText:
      return "";
  }
  return "";
}

std::string MessageCatalogue::format(int set, int number,
                                     std::span<const host::MsgArg> args) const {
  const CatalogueEntry* pEntry = find(set, number);
  if (pEntry == nullptr) {
    // An unknown message still yields a line, with each argument rendered in brackets after it,
    // such as "Message 5/9 is not in the catalogue. [AGE]".
    std::string z = fmt::format("Message {}/{} is not in the catalogue.", set, number);
    for (const host::MsgArg& arg : args) z += " [" + render_argument(arg) + "]";
    return z;
  }
  std::string zOut;
  const std::string_view zText = pEntry->zText;
  for (size_t i = 0; i < zText.size(); ++i) {
    // "%%" gives a single '%', and "%1" to "%9" give the 1-based argument, or nothing when that
    // argument is absent. Any other '%', including a final one, is copied as it is. "Variable %1
    // has %2 levels" with ("AGE", 3) gives "Variable AGE has 3 levels".
    if (zText[i] == '%' && i + 1 < zText.size()) {
      const char c = zText[i + 1];
      if (c == '%') {
        zOut += '%';
        ++i;
        continue;
      }
      if (c >= '1' && c <= '9') {
        const size_t iArg = static_cast<size_t>(c - '1');
        if (iArg < args.size()) zOut += render_argument(args[iArg]);
        ++i;
        continue;
      }
    }
    zOut += zText[i];
  }
  return zOut;
}

std::string MessageCatalogue::log_line(int set, int number,
                                       std::span<const host::MsgArg> args) const {
  const CatalogueEntry* pEntry = find(set, number);
  // A message missing from the catalogue is prefixed as an error.
  const Severity severity = pEntry == nullptr ? Severity::kError : pEntry->severity;
  return std::string(severity_prefix(severity)) + format(set, number, args);
}

}  // namespace rt
