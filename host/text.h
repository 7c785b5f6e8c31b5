#pragma once
// Text rules every layer shares, in ASCII whatever the locale: upper and lower case, names
// compared without case, and plain names.

#include <cstddef>
#include <string>
#include <string_view>

#include "host/values.h"

namespace host {

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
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
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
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

}  // namespace host
