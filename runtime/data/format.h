#pragma once
// The one formatter of the system: every formatted value (CLASS levels, formatted reads, BY
// lines, message numbers, plot values) comes from here, so one value gives one text everywhere.
// Formats: BESTw. (the default for numbers), w.d (also Fw.d), Ew. and Ew.d, $w. (also $CHARw.).
// The BESTw. text itself is rt::best_text (runtime/base/number_text.h), which the catalogue shares.

#include <optional>
#include <string>
#include <string_view>

namespace rt::data {

enum class FormatKind { kBest, kFixed, kExponent, kCharacter };

struct Format {
  FormatKind kind = FormatKind::kBest;
  int width = 0;     // 0: the format's default width (BEST 12, E 12, $ the variable's length)
  int decimals = 0;  // w.d and Ew.d only
  // The name part as the host's variable record keeps it: "BEST", "F", "E", "$".
  const char* name() const;
  // The format as written: "BEST12.", "8.2", "E10.", "$20.".
  std::string text() const;
  bool operator==(const Format&) const = default;
};

// Parses a format name as written (case ignored): "BEST12.", "best.", "8.2", "F8.2", "E10.",
// "E12.4", "$20.", "$CHAR20.", "$.". nullopt for an unknown name or a width out of range
// (BEST 1..32, w.d 1..32 with d < w, E 7..32, $ 1..32767).
std::optional<Format> parse_format(std::string_view zText);
// A format from the name part and width and decimals of a host variable record; nullopt when
// the name is unknown.
std::optional<Format> format_from_parts(std::string_view zName, int width, int decimals);

// A number formatted with `format` in exactly `width` bytes, right-aligned (a $ format shows
// the number as BESTw.). width <= 0 takes the format's width.
std::string format_number(double value, const Format& format, int width = 0);
// A character value formatted with `format` in exactly `width` bytes, left-aligned, cut or
// blank-padded (any format shows a character value as $w.).
std::string format_character(std::string_view zValue, const Format& format, int width);

}  // namespace rt::data
