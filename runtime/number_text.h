#pragma once
// Numbers as text: the host's missing values and the BESTw. rendering every caller shares.

#include <cstdint>
#include <string>

namespace rt {

// The host's ordinary missing value (bit pattern 0xFFFFFE0000000000).
double missing_value();
// Special missing value '.A' .. '.Z' (code letter) or '._'; '.' gives the ordinary one.
double special_missing(char code);
// The code letter of a missing value: '.' ordinary, 'A'..'Z', '_'; 0 for a number.
char missing_letter(double value);

// BESTw.: the text of at most `width` characters that shows the value most precisely, right
// of nothing (no padding); "." / ".A" for missing values; "*" when nothing fits.
std::string best_text(double value, int width);

}  // namespace rt
