// Tests of runtime/data/format.h (The one formatter of the system: every formatted value (CLASS
// levels, formatted reads, BY lines, message numbers, plot values) comes from here, so one value
// gives one text everywhere): Formats.
#include "runtime/data/format.h"

#include <gtest/gtest.h>

#include "runtime/base/number_text.h"

namespace {

using rt::data::Format;
using rt::data::FormatKind;

TEST(Formats, ParseAndWriteBackTheirNames) {
  struct Case {
    const char* zText;
    FormatKind kind;
    int width;
    int decimals;
    const char* zCanonical;
  };
  const Case kCases[] = {
      {"BEST12.", FormatKind::kBest, 12, 0, "BEST12."},
      {"best.", FormatKind::kBest, 0, 0, "BEST."},
      {"8.2", FormatKind::kFixed, 8, 2, "8.2"},
      {"F8.2", FormatKind::kFixed, 8, 2, "8.2"},
      {"5.", FormatKind::kFixed, 5, 0, "5."},
      {"E10.", FormatKind::kExponent, 10, 0, "E10."},
      {"e12.4", FormatKind::kExponent, 12, 4, "E12.4"},
      {"$20.", FormatKind::kCharacter, 20, 0, "$20."},
      {"$CHAR5.", FormatKind::kCharacter, 5, 0, "$5."},
      {"$.", FormatKind::kCharacter, 0, 0, "$."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zText);
    const auto format = rt::data::parse_format(c.zText);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->kind, c.kind);
    EXPECT_EQ(format->width, c.width);
    EXPECT_EQ(format->decimals, c.decimals);
    EXPECT_EQ(format->text(), c.zCanonical);
    EXPECT_EQ(rt::data::parse_format(format->text()), format);
  }
}

TEST(Formats, RefuseUnknownNamesAndWidths) {
  for (const char* z : {"", "BEST", "BEST40.", "DATE9.", "8.8", "E5.", "$40000.", "12", "1x.",
                        "BEST12.3.", "0.", "$CHARX."}) {
    SCOPED_TRACE(z);
    EXPECT_FALSE(rt::data::parse_format(z).has_value());
  }
}

TEST(Formats, GiveOneTextPerValueAndWidth) {
  // Each text worked by hand: right-aligned in the width; a w.d value too wide for its width
  // falls back to BESTw.; Ew. keeps room for a sign and a two-digit exponent.
  struct Case {
    const char* zFormat;
    double value;
    int width;
    const char* zWant;
  };
  const Case kCases[] = {
      {"BEST12.", 3.25, 0, "        3.25"},
      {"BEST12.", 3.25, 16, "            3.25"},
      {"BEST8.", 1.0 / 3.0, 0, "0.333333"},
      {"8.2", 3.14159, 0, "    3.14"},
      {"8.2", -0.001, 0, "    0.00"},
      {"8.2", 2.5, 4, "2.50"},
      {"5.", 2.5, 0, "    3"},
      {"5.", -2.5, 0, "   -3"},
      {"4.1", 12345.6, 0, " 1E4"},
      {"6.2", 0.125, 0, "  0.13"},
      {"E10.", 123.456, 0, " 1.235E+02"},
      {"E10.", -123.456, 0, "-1.235E+02"},
      {"E12.2", 0.000123, 0, "    1.23E-04"},
      {"8.2", rt::missing_value(), 0, "       ."},
      {"BEST6.", rt::special_missing('Z'), 0, "    .Z"},
      {"$5.", 42, 0, "   42"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zFormat) + " " + c.zWant);
    const auto format = rt::data::parse_format(c.zFormat);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(rt::data::format_number(c.value, *format, c.width), c.zWant);
  }
}

TEST(Formats, ShowCharacterValuesLeftAlignedAndCutWhole) {
  const Format dollar3 = *rt::data::parse_format("$3.");
  EXPECT_EQ(rt::data::format_character("ab", dollar3, 5), "ab   ");
  EXPECT_EQ(rt::data::format_character("abcdef", dollar3, 5), "abc  ");
  EXPECT_EQ(rt::data::format_character("abcdef", Format{FormatKind::kCharacter}, 4), "abcd");
  // "Zü" is 3 bytes: a cut at 2 bytes backs up to the whole "Z".
  EXPECT_EQ(rt::data::format_character("Z\xC3\xBC", Format{FormatKind::kCharacter}, 2), "Z ");
}

}  // namespace
