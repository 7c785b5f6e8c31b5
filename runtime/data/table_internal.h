#pragma once
// Private to the data library's tables: the helpers that the reader (table_read.cpp) and the
// writer (table_write.cpp) share, in rt::data::detail. Included only by those files. Defined
// inline here, so that the scan of an open may still inline them.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/text.h"
#include "runtime/base/number_text.h"

namespace rt::data::detail {

// The text without the blanks and tabs around it.
inline std::string_view trim_blanks(std::string_view z) {
  while (!z.empty() && (z.front() == ' ' || z.front() == '\t')) z.remove_prefix(1);
  while (!z.empty() && (z.back() == ' ' || z.back() == '\t')) z.remove_suffix(1);
  return z;
}

// A cell's number: empty, "." and ".A".."Z", "._" are missing values; otherwise a finite
// decimal number (optional sign, digits, point, exponent). nullopt when it is none of these.
inline std::optional<double> cell_number(std::string_view z, bool bNa = true) {
  z = trim_blanks(z);
  if (z.empty()) return missing_value();
  // The missing value as other tools write it.
  if (bNa && z == "NA") return missing_value();
  if (z[0] == '.') {
    if (z.size() == 1) return missing_value();
    if (z.size() == 2) {
      const char c = host::ascii_upper(z[1]);
      if ((c >= 'A' && c <= 'Z') || c == '_') return special_missing(c);
    }
  }
  if (z[0] == '+') {
    z.remove_prefix(1);
    if (z.empty() || z[0] == '-' || z[0] == '+') return std::nullopt;
  }
  if (z.empty()) return std::nullopt;
  // Only digits, signs, points and exponents: from_chars would also take "inf" and "nan".
  const char c0 = z[0] == '-' && z.size() > 1 ? z[1] : z[0];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return std::nullopt;
  double value = 0;
  const auto [pEnd, ec] = std::from_chars(z.data(), z.data() + z.size(), value);
  if (pEnd != z.data() + z.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as the C library gives it (zero or a subnormal); too large
    // is not a number.
    const std::string zCopy(z);
    value = std::strtod(zCopy.c_str(), nullptr);
    if (!std::isfinite(value) || std::fabs(value) >= 1) return std::nullopt;
    return value;
  }
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace rt::data::detail
