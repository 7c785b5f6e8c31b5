// printf-style formatting with the typed arguments of host services: %s takes a name or text, %d an
// integer, %f %e %g a real; '*' widths and precisions take an integer argument. Defines what
// runtime/base/text_format.h declares.
#include "runtime/base/text_format.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "runtime/base/catalogue.h"

namespace rt {

namespace {

int64_t as_integer(const host::MsgArg& arg) {
  switch (arg.kind) {
    case host::MsgArg::Kind::kInt:
      return arg.iValue;
    case host::MsgArg::Kind::kReal:
      return static_cast<int64_t>(arg.dValue);
    default:
      return 0;
  }
}

double as_real(const host::MsgArg& arg) {
  return arg.kind == host::MsgArg::Kind::kReal ? arg.dValue : static_cast<double>(as_integer(arg));
}

// The arguments in the order the format takes them; nullptr once they run out.
struct ArgCursor {
  std::span<const host::MsgArg> args;
  size_t iArg = 0;
  const host::MsgArg* next() { return iArg < args.size() ? &args[iArg++] : nullptr; }
};

// Copies the digits at `p` to zSpec, or a '*' as the text of the next integer argument.
void copy_count(const char*& p, ArgCursor& cursor, std::string& zSpec) {
  if (*p == '*') {
    const host::MsgArg* pArg = cursor.next();
    zSpec += std::to_string(pArg ? as_integer(*pArg) : 0);
    ++p;
  }
  while (*p >= '0' && *p <= '9') zSpec += *p++;
}

// The directive after a '%' at `p` (flags, width, precision; length modifiers dropped), with
// '*' taken from the arguments. Leaves `p` on the conversion character.
std::string read_spec(const char*& p, ArgCursor& cursor) {
  std::string zSpec = "%";
  while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) zSpec += *p++;
  copy_count(p, cursor, zSpec);
  if (*p == '.') {
    zSpec += *p++;
    copy_count(p, cursor, zSpec);
  }
  while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z') ++p;
  return zSpec;
}

// One conversion of the directive zSpec with its argument (nullptr: none): integers as long
// long, reals as double, a character, and anything else as the argument's text.
std::string convert(std::string zSpec, char conversion, const host::MsgArg* pArg) {
  char aBuf[512];
  switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      zSpec += "ll";
      zSpec += conversion;
      std::snprintf(aBuf, sizeof aBuf, zSpec.c_str(),
                    static_cast<long long>(pArg ? as_integer(*pArg) : 0));
      return aBuf;
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      zSpec += conversion;
      std::snprintf(aBuf, sizeof aBuf, zSpec.c_str(), pArg ? as_real(*pArg) : 0.0);
      return aBuf;
    case 'c':
      zSpec += 'c';
      std::snprintf(aBuf, sizeof aBuf, zSpec.c_str(),
                    static_cast<int>(pArg ? as_integer(*pArg) : ' '));
      return aBuf;
    default: {
      const std::string zText = pArg ? render_argument(*pArg) : std::string();
      zSpec += 's';
      const int n = std::snprintf(nullptr, 0, zSpec.c_str(), zText.c_str());
      std::string zPiece(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
      std::snprintf(zPiece.data(), zPiece.size(), zSpec.c_str(), zText.c_str());
      zPiece.resize(static_cast<size_t>(n > 0 ? n : 0));
      return zPiece;
    }
  }
}

}  // namespace

std::string format_typed(const char* zFormat, std::span<const host::MsgArg> args) {
  std::string zOut;
  ArgCursor cursor{args};
  for (const char* p = zFormat; *p != '\0'; ++p) {
    if (*p != '%') {
      zOut += *p;
      continue;
    }
    if (p[1] == '%') {
      zOut += '%';
      ++p;
      continue;
    }
    ++p;
    std::string zSpec = read_spec(p, cursor);
    if (*p == '\0') break;
    const char conversion = *p;
    zOut += convert(std::move(zSpec), conversion, cursor.next());
  }
  return zOut;
}

}  // namespace rt
