// The kernel's text services for the session encoding, UTF-8: the largest character size, the
// display width of a text and the longest prefix that fits a width. Widths come from the C
// library's wcwidth under the C.UTF-8 locale; a character it calls unprintable counts 1 column.

#include <locale.h>
#include <clocale>
#include <cwchar>

#include "runtime/base/services.h"

namespace rt::svc {

namespace {

// The C.UTF-8 locale for this thread while it lives; invalid when the system has none.
class Utf8Scope {
 public:
  Utf8Scope() {
    static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (kUtf8 != static_cast<locale_t>(0)) previous_ = uselocale(kUtf8);
  }
  ~Utf8Scope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8Scope(const Utf8Scope&) = delete;
  Utf8Scope& operator=(const Utf8Scope&) = delete;
  bool valid() const { return previous_ != static_cast<locale_t>(0); }

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Walks the characters of n bytes: calls step(bytes, columns) for each; false when the text is
// not valid UTF-8 or the locale is missing.
template <class Step>
bool walk(const char* pText, int n, Step step) {
  if (n < 0 || (pText == nullptr && n > 0)) return false;
  Utf8Scope scope;
  if (!scope.valid()) return false;
  std::mbstate_t state{};
  int i = 0;
  while (i < n) {
    wchar_t wc = 0;
    const size_t nBytes = std::mbrtowc(&wc, pText + i, static_cast<size_t>(n - i), &state);
    if (nBytes == static_cast<size_t>(-1) || nBytes == static_cast<size_t>(-2)) return false;
    const int nChar = nBytes == 0 ? 1 : static_cast<int>(nBytes);
    const int w = wcwidth(wc);
    if (!step(nChar, w < 0 ? 1 : w)) break;
    i += nChar;
  }
  return true;
}

}  // namespace

int wkmxchr() {
  return 4;
}

int wktdspw(const char* pText, int n, int* pWidth) {
  int total = 0;
  if (!walk(pText, n, [&](int, int w) {
        total += w;
        return true;
      })) {
    return 1;
  }
  if (pWidth != nullptr) *pWidth = total;
  return 0;
}

int wktfit(const char* pText, int n, int width, int* pBytes) {
  int columns = 0;
  int bytes = 0;
  if (!walk(pText, n, [&](int nChar, int w) {
        if (columns + w > width) return false;
        columns += w;
        bytes += nChar;
        return true;
      })) {
    return 1;
  }
  if (pBytes != nullptr) *pBytes = bytes;
  return 0;
}

}  // namespace rt::svc
