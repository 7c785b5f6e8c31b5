#pragma once
// The host's missing values. Number texts come from the one formatter, runtime/data/format.h.

#include <cstdint>

namespace rt {

// The host's ordinary missing value (host/values.h).
double missing_value();
// Special missing value '.A' .. '.Z' (code letter) or '._'; '.' gives the ordinary one.
double special_missing(char code);
// The code letter of a missing value: '.' ordinary, 'A'..'Z', '_'; 0 for a number.
char missing_letter(double value);

}  // namespace rt
