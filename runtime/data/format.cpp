// The one formatter of the system: every formatted value (CLASS levels, formatted reads, BY lines,
// message numbers, plot values) comes from here, so one value gives one text everywhere. Defines
// what runtime/data/format.h declares.
#include "runtime/data/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "host/text.h"
#include "runtime/base/number_text.h"

namespace rt::data {

namespace {

// The width of BESTw. and of any number format given no width and no field width, as format_number
// picks it.
constexpr int kBestDefault = 12;
// The widest number format that format_from_parts accepts, for BEST, w.d and E alike.
constexpr int kMaxNumberWidth = 32;

// "-0.00" shows as "0.00": a rounded zero has no sign.
std::string drop_negative_zero(std::string z) {
  // Only a text with no non-zero digit loses its sign: "-0.00" becomes "0.00", while "-0.01" keeps
  // its minus.
  if (!z.empty() && z[0] == '-' && z.find_first_of("123456789") == std::string::npos) {
    z.erase(0, 1);
  }
  return z;
}

std::string right_align(const std::string& z, int width) {
  // A text too long keeps its first `width` bytes; callers check widths first, so this cut is
  // rarely reached.
  if (static_cast<int>(z.size()) >= width) return z.substr(0, static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - z.size(), ' ') + z;
}

// A w.d text too wide falls back to BESTw.: 12345.6 in 4.1 gives "12345.6", 7 bytes, so best_text
// gives "1E4".
std::string fixed_text(double value, int width, int decimals) {
  std::string z = drop_negative_zero(fixed_round(value, decimals));
  if (static_cast<int>(z.size()) <= width) return z;
  return best_text(value, width);
}

// With no decimals given, the text starts at width-7 decimals and drops one at a time until it
// fits: E10. starts at 3, so 123.456 gives "1.235E+02", and -123.456 still fits 10 bytes. If no
// count fits, the text is all asterisks.
std::string exponent_text(double value, int width, int decimals, bool bDecimalsGiven) {
  // Room for the sign, one digit, the point and "E+nn".
  int nDecimals = bDecimalsGiven ? decimals : std::max(0, width - 7);
  for (; nDecimals >= 0; --nDecimals) {
    std::string z = drop_negative_zero(fmt::format("{:.{}E}", value, nDecimals));
    if (static_cast<int>(z.size()) <= width) return z;
  }
  return std::string(static_cast<size_t>(width), '*');
}

// `prefix` must already be upper case; only `z` is upper-cased.
bool iequals_prefix(std::string_view z, std::string_view prefix) {
  if (z.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (host::ascii_upper(z[i]) != prefix[i]) return false;
  }
  return true;
}

// Parses "w", "w.", "w.d", ".", "" after the name; -1 for a missing part.
bool parse_width(std::string_view z, int& width, int& decimals, bool& bDecimals) {
  width = 0;
  decimals = 0;
  bDecimals = false;
  size_t i = 0;
  bool bWidth = false;
  while (i < z.size() && z[i] >= '0' && z[i] <= '9') {
    width = width * 10 + (z[i] - '0');
    // Caps on width and decimals keep the running total from overflowing an int on long digit
    // runs.
    if (width > 100000) return false;
    bWidth = true;
    ++i;
  }
  // All digits, or nothing at all, ends the text without a point; parse_format has already
  // required a point somewhere.
  if (i == z.size()) return bWidth || z.empty();
  if (z[i] != '.') return false;
  ++i;
  while (i < z.size() && z[i] >= '0' && z[i] <= '9') {
    decimals = decimals * 10 + (z[i] - '0');
    if (decimals > 100) return false;
    bDecimals = true;
    ++i;
  }
  return i == z.size();
}

}  // namespace

// The code after the switch answers a kind outside the four enumerators.
const char* Format::name() const {
  switch (kind) {
    case FormatKind::kBest:
      return "BEST";
    case FormatKind::kFixed:
      return "F";
    case FormatKind::kExponent:
      return "E";
    case FormatKind::kCharacter:
      return "$";
  }
  return "BEST";
}

std::string Format::text() const {
  // A width of 0 writes no digits, so text() gives back forms that parse_format reads again:
  // "BEST.", "$.".
  const std::string zWidth = width > 0 ? std::to_string(width) : std::string();
  switch (kind) {
    case FormatKind::kFixed:
      // w.d is written without its "F", and 0 decimals as "5.", not "5.0".
      return zWidth + "." + (decimals > 0 ? std::to_string(decimals) : std::string());
    case FormatKind::kExponent:
      return "E" + zWidth + "." + (decimals > 0 ? std::to_string(decimals) : std::string());
    default:
      return name() + zWidth + ".";
  }
}

std::optional<Format> format_from_parts(std::string_view zName, int width, int decimals) {
  Format format;
  format.width = width;
  format.decimals = decimals;
  if (iequals_prefix(zName, "BEST") && zName.size() == 4) {
    format.kind = FormatKind::kBest;
    format.decimals = 0;
    // BEST takes width 0 (the default) or 1..32.
    if (width != 0 && (width < 1 || width > kMaxNumberWidth)) return std::nullopt;
  } else if (zName.empty() || (zName.size() == 1 && iequals_prefix(zName, "F"))) {
    format.kind = FormatKind::kFixed;
    // w.d must have a width, and decimals below it: "8.8" and "F0." are refused.
    if (width < 1 || width > kMaxNumberWidth || decimals < 0 || decimals >= width) {
      return std::nullopt;
    }
  } else if (zName.size() == 1 && iequals_prefix(zName, "E")) {
    format.kind = FormatKind::kExponent;
    if (width != 0 && (width < 7 || width > kMaxNumberWidth)) return std::nullopt;
    // E keeps room for a sign, a digit, the point and "E+nn": E12.4 passes because 4 ≤ 12-7.
    if (decimals < 0 || (width != 0 && decimals > width - 7)) return std::nullopt;
  } else if (zName == "$" ||
             (zName.size() == 5 && zName[0] == '$' && iequals_prefix(zName.substr(1), "CHAR"))) {
    format.kind = FormatKind::kCharacter;
    format.decimals = 0;
    if (width < 0 || width > host::kTextMax) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return format;
}

std::optional<Format> parse_format(std::string_view zText) {
  size_t iDigits = 0;
  // A leading "$" belongs to the name; the name then runs over letters only, and digits start the
  // width.
  if (!zText.empty() && zText[0] == '$') iDigits = 1;
  while (iDigits < zText.size() && ((zText[iDigits] >= 'A' && zText[iDigits] <= 'Z') ||
                                    (zText[iDigits] >= 'a' && zText[iDigits] <= 'z'))) {
    ++iDigits;
  }
  // A format name always ends with its point: "BEST12.", "8.2", "$.".
  if (zText.find('.') == std::string_view::npos) return std::nullopt;
  int width = 0;
  int decimals = 0;
  bool bDecimals = false;
  if (!parse_width(zText.substr(iDigits), width, decimals, bDecimals)) return std::nullopt;
  const std::string_view zName = zText.substr(0, iDigits);
  // A bare "." or "5" with no name and no width names nothing.
  if (zName.empty() && width == 0) return std::nullopt;
  return format_from_parts(zName, width, decimals);
}

std::string format_number(double value, const Format& format, int width) {
  if (width <= 0) {
    width = format.width > 0 ? format.width
                             : (format.kind == FormatKind::kExponent ? 12 : kBestDefault);
  }
  if (std::isnan(value)) return right_align(missing_text(value), width);
  // The format's own width applies only when it is narrower than the field: BEST12. in a field of
  // 16 formats in 12, then aligns in 16.
  const int formatWidth = format.width > 0 ? std::min(format.width, width) : width;
  std::string z;
  switch (format.kind) {
    case FormatKind::kFixed:
      z = fixed_text(value, formatWidth, format.decimals);
      break;
    case FormatKind::kExponent:
      z = exponent_text(value, std::max(formatWidth, 7), format.decimals, format.decimals > 0);
      if (static_cast<int>(z.size()) > width) z = std::string(static_cast<size_t>(width), '*');
      break;
    // BEST and $ land here, so a number under $5. prints as BEST5.: 42 gives "   42".
    default:
      z = best_text(value, formatWidth);
      break;
  }
  return right_align(z, width);
}

std::string format_character(std::string_view zValue, const Format& format, int width) {
  if (width <= 0) width = format.width > 0 ? format.width : static_cast<int>(zValue.size());
  // Only a $ format with a width narrows the shown part: "abcdef" under $3. in a field of 5 gives
  // "abc  ".
  const int shownWidth = format.kind == FormatKind::kCharacter && format.width > 0
                             ? std::min(format.width, width)
                             : width;
  size_t nShown = std::min(zValue.size(), static_cast<size_t>(shownWidth));
  // A cut never splits a UTF-8 character: back up over its continuation bytes.
  while (nShown > 0 && nShown < zValue.size() &&
         (static_cast<unsigned char>(zValue[nShown]) & 0xC0) == 0x80) {
    --nShown;
  }
  std::string z(zValue.substr(0, nShown));
  z.resize(static_cast<size_t>(width), ' ');
  return z;
}

}  // namespace rt::data
