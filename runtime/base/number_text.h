#pragma once
// The host's missing values and the BESTw. text of a number: what the message catalogue and the
// data library's formatter (runtime/data/format.h) both need, kept below both so that each
// number has one text everywhere.

#include <cstdint>
#include <string>

namespace rt {

// The host's ordinary missing value (host/values.h).
double missing_value();
// Special missing value '.A' .. '.Z' (code letter) or '._'; '.' gives the ordinary one.
double special_missing(char code);
// The code letter of a missing value: '.' ordinary, 'A'..'Z', '_'; 0 for a number.
char missing_letter(double value);
// The text of a missing value: ".", ".A" .. ".Z" or "._".
std::string missing_text(double value);

// BESTw.: the text of at most `width` characters that shows the value most precisely, without
// padding; "." or ".A" for missing values; "*" repeated when nothing fits.
std::string best_text(double value, int width);
// The shortest text of a finite number that reads back to it, byte for byte what the plain
// std::to_chars writes (fixed or scientific, whichever is shorter, fixed on a tie), from the
// shortest digits of the Dragonbox method; writes at p (room for 32 bytes, of which those past
// the end may be written too) and returns the end.
char* shortest_text(char* p, double value);
// Fixed-point text with `decimals` decimals, a tie rounded away from zero (2.5 gives 3, as
// printed figures round) where printf-style rounding would go to the even digit.
std::string fixed_round(double value, int decimals);

}  // namespace rt
