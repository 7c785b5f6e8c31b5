/*
 * Builds the host's missing values and reads back their code letter: special_missing writes a
 * negated code into bits 40-47 of the ordinary missing pattern, and missing_letter reverses that
 * for any NaN.
 */
#include "runtime/number_text.h"

#include <bit>
#include <cmath>
#include <cstring>
#include "host/values.h"

namespace rt {

double missing_value() {
  return host::kMissing;
}

double special_missing(char code) {
  if (code == '.' || code == 0) return missing_value();
  // The code byte sits in byte 5 of the double, negated: '.A' is 3, ..., '.Z' 28, '._' 1.
  const int iCode = code == '_' ? 1 : (code - 'A') + 3;
  uint64_t bits = host::kMissingBits;
  bits &= ~(0xFFULL << 40);
  bits |= static_cast<uint64_t>(static_cast<uint8_t>(-iCode)) << 40;
  return std::bit_cast<double>(bits);
}

char missing_letter(double value) {
  if (!std::isnan(value)) return 0;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  // Sign-extends the byte before negating, so a stored 0xFD gives code 3, letter 'A'.
  const int iCode = -static_cast<int>(static_cast<int8_t>((bits >> 40) & 0xFF));
  if (iCode == 1) return '_';
  if (iCode >= 3 && iCode <= 28) return static_cast<char>('A' + iCode - 3);
  // Any other NaN code, including the ordinary value's, reads as '.'.
  return '.';
}

}  // namespace rt
