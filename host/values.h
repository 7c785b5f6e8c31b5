#pragma once
// Values the host fixes and every layer shares: the ordinary missing value and the limits of
// names and texts. The only place they are written.

#include <bit>
#include <cstdint>

namespace host {

// The host's ordinary missing value: a NaN whose code byte is 2 (".").
inline constexpr uint64_t kMissingBits = 0xFFFFFE0000000000ULL;
inline constexpr double kMissing = std::bit_cast<double>(kMissingBits);

// The longest name (variable, data set, library, macro variable): 32 characters.
inline constexpr int kNameMax = 32;
// The longest text (character value, quoted string): 32767 characters.
inline constexpr int kTextMax = 32767;

}  // namespace host
