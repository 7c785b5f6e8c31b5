// The host services of the set-up list (host/services_setup.def, vector 310): the kernel journal
// (hjlFormat, hjlMessageToJnl, hjlStatusToJnl, hjlStatusText), written to the log as "JOURNAL"
// lines.

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/base/services.h"
#include "runtime/base/status_messages.h"
#include "runtime/base/text_format.h"
#include "runtime/session.h"

namespace rt::svc {

namespace {

// Wide texts of the journal hold characters of the basic plane; they travel as UTF-8 inside the
// runtime.
std::string narrow(const char16_t* p, int n) {
  // Encodes each UTF-16 unit as one to three UTF-8 bytes, so 0xE9 becomes C3 A9. A null input
  // gives an empty text.
  std::string z;
  for (int i = 0; p != nullptr && i < n; ++i) {
    const char16_t c = p[i];
    if (c < 0x80) {
      z += static_cast<char>(c);
    } else if (c < 0x800) {
      z += static_cast<char>(0xC0 | (c >> 6));
      z += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      z += static_cast<char>(0xE0 | (c >> 12));
      z += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      z += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return z;
}

// Two- and three-byte sequences decode back to one unit. A lead byte whose sequence would run past
// the end, or any other byte, becomes '?', and decoding goes on at the next byte.
std::u16string widen(const std::string& z) {
  std::u16string w;
  for (size_t i = 0; i < z.size(); ++i) {
    const auto c = static_cast<unsigned char>(z[i]);
    if (c < 0x80) {
      w += static_cast<char16_t>(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < z.size()) {
      w += static_cast<char16_t>(((c & 0x1F) << 6) | (z[i + 1] & 0x3F));
      i += 1;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < z.size()) {
      w += static_cast<char16_t>(((c & 0x0F) << 12) | ((z[i + 1] & 0x3F) << 6) | (z[i + 2] & 0x3F));
      i += 2;
    } else {
      w += u'?';
    }
  }
  return w;
}

// Copies at most nOut units with no terminator, but returns the full length, so a call with nOut 0
// or a null pOut only measures.
int copy_wide(const std::u16string& w, char16_t* pOut, int nOut) {
  const int n = std::min<int>(static_cast<int>(w.size()), std::max(nOut, 0));
  if (pOut != nullptr) std::copy(w.begin(), w.begin() + n, pOut);
  return static_cast<int>(w.size());
}

// Levels 4 and above are errors, 3 is a warning, 2 is a note, and anything lower is plain.
void journal_line(int level, const std::string& zText) {
  const char* zPrefix = level >= 4   ? "JOURNAL ERROR: "
                        : level == 3 ? "JOURNAL WARNING: "
                        : level == 2 ? "JOURNAL NOTE: "
                                     : "JOURNAL: ";
  current_session().log_line(zPrefix + zText);
}

}  // namespace

// The format is narrowed to UTF-8, filled with the typed arguments, and widened back; the return
// is the full length, as copy_wide gives it.
int hjlFormat(void*, char16_t* pOut, int nOut, const char16_t* pFormat, int nFormat,
              const host::MsgArg* aArg, int nArg) {
  const std::string zFormat = narrow(pFormat, nFormat);
  const std::string zText =
      format_typed(zFormat.c_str(), std::span<const host::MsgArg>(aArg, std::max(nArg, 0)));
  return copy_wide(widen(zText), pOut, nOut);
}

int hjlMessageToJnl(void*, int level, const char16_t* pText, int nText) {
  journal_line(level, narrow(pText, nText));
  return 0;
}

// A status without a catalogue message is journaled as "status 0x" followed by eight hex digits of
// its unsigned bits.
int hjlStatusToJnl(void*, int level, int status) {
  if (status_message(status)) {
    journal_line(level, status_text(status));
    return 0;
  }
  char zText[32];
  std::snprintf(zText, sizeof zText, "status 0x%08X", static_cast<unsigned>(status));
  journal_line(level, zText);
  return 0;
}

// Returns the full length of the text even when pOut holds fewer units.
int hjlStatusText(void*, int status, char16_t* pOut, int nOut) {
  return copy_wide(widen(status_text(status)), pOut, nOut);
}

}  // namespace rt::svc
