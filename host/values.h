#pragma once
// Values the host fixes and every layer shares: the ordinary missing value, the missing-value
// test and the limits of names and texts. The only place they are written.

#include <bit>
#include <cstdint>

namespace host {

// The host's ordinary missing value: a NaN whose code byte is 2 (".").
inline constexpr uint64_t kMissingBits = 0xFFFFFE0000000000ULL;
inline constexpr double kMissing = std::bit_cast<double>(kMissingBits);

// A missing value: any NaN, the ordinary missing value and the special ones (.A to .Z, ._) alike.
constexpr bool is_missing(double value) {
  return value != value;
}

// The longest name (variable, data set, library, macro variable): 32 characters.
inline constexpr int kNameMax = 32;
// The longest text (character value, quoted string): 32767 characters.
inline constexpr int kTextMax = 32767;
// The longest label (variable, data set: the label record of the data services): 256 characters.
// The fields the procedure fills from labels and formatted values (class level texts, EVENT
// texts, display texts of observation sets, axis labels) have this width too.
inline constexpr int kLabelMax = 256;

}  // namespace host
