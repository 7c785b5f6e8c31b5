#pragma once
// Text rules every layer shares, in ASCII whatever the locale: character classes, upper and
// lower case, names compared without case, and plain names.

#include <cstddef>
#include <string>
#include <string_view>

#include "host/values.h"

namespace host {

// Character classes of ASCII bytes; every other byte (a UTF-8 sequence, say) is in none of them.
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool is_ascii_letter(char c) {
  return is_ascii_lower(c) || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}
// Blank, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char ascii_upper(char c) {
  return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string upper(std::string_view z) {
  std::string zOut(z);
  for (char& c : zOut) c = ascii_upper(c);
  return zOut;
}
inline std::string lower(std::string_view z) {
  std::string zOut(z);
  for (char& c : zOut) c = ascii_lower(c);
  return zOut;
}

// Equal texts without regard to case.
inline bool equal_names(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

constexpr bool is_name_start(char c) {
  return is_ascii_letter(c) || c == '_';
}
constexpr bool is_name_char(char c) {
  return is_name_start(c) || is_ascii_digit(c);
}

// A plain name: a letter or "_", then letters, digits and "_", at most `nMax` characters
// (kNameMax unless a field allows longer ones).
inline bool is_plain_name(std::string_view z, size_t nMax = kNameMax) {
  if (z.empty() || z.size() > nMax || !is_name_start(z[0])) return false;
  for (char c : z) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// A variable name: a plain name, or the text of a name literal ('Solar.R'n), as R writes names
// with dots: 1 to kNameMax bytes, no control character, no blank at either end.
inline bool is_variable_name(std::string_view z) {
  if (is_plain_name(z)) return true;
  if (z.empty() || z.size() > static_cast<size_t>(kNameMax) || z.front() == ' ' ||
      z.back() == ' ') {
    return false;
  }
  for (char c : z) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace host
