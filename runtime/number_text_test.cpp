// Tests of runtime/number_text.h (the host's missing values and the BESTw. text of a number):
// BestText, FixedRound, MissingValues.
#include "runtime/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {

TEST(MissingValues, HaveTheHostBitPatternAndCodes) {
  EXPECT_EQ(std::bit_cast<uint64_t>(rt::missing_value()), 0xFFFFFE0000000000ULL);
  EXPECT_EQ(rt::missing_letter(rt::missing_value()), '.');
  for (char c : std::string("ABCZ_")) {
    SCOPED_TRACE(c);
    const double value = rt::special_missing(c);
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(rt::missing_letter(value), c);
  }
  EXPECT_EQ(rt::missing_letter(1.5), 0);
}

TEST(BestText, ShowsTheMostPrecisionInTheWidth) {
  // Expected texts worked by hand: ties round away from zero; the fixed form with as many decimals
  // as fit, unless the exponent form shows more significant digits of a value below 1.
  struct Case {
    double value;
    int width;
    const char* zWant;
  };
  const Case kCases[] = {
      {0, 12, "0"},
      {1, 12, "1"},
      {-3, 12, "-3"},
      {0.25, 12, "0.25"},
      {1.0 / 3.0, 12, "0.3333333333"},
      {2.0 / 3.0, 8, "0.666667"},
      {123456789012.0, 12, "123456789012"},
      {1234567890123.0, 12, "1.2345679E12"},
      {1e-15, 12, "1E-15"},
      {1.5e-10, 12, "1.5E-10"},
      {99.99999999999, 8, "100"},
      {0.0123, 10, "0.0123"},
      {0.00012, 6, "1.2E-4"},
      {0.0001, 6, "0.0001"},
      {0.000012, 6, "1.2E-5"},
      {rt::missing_value(), 12, "."},
      {rt::special_missing('B'), 12, ".B"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zWant);
    const std::string z = rt::best_text(c.value, c.width);
    EXPECT_EQ(z, c.zWant);
    EXPECT_LE(static_cast<int>(z.size()), c.width);
  }
}

TEST(FixedRound, RoundsExactTiesAwayFromZeroAndOthersToNearest) {
  // Binary-exact ties (0.125, 2.5, 0.375, 1e6 + 0.5) go away from zero; values next to a tie, or
  // that only look like one in decimal (0.145 is 0.14499999...), round to the nearest.
  struct Case {
    double value;
    int decimals;
    const char* zWant;
  };
  const Case kCases[] = {
      {0.125, 2, "0.13"},
      {-0.125, 2, "-0.13"},
      {2.5, 0, "3"},
      {0.375, 2, "0.38"},
      {1000000.5, 0, "1000001"},
      {12345678.25, 1, "12345678.3"},
      {0.145, 2, "0.14"},
      {std::nextafter(0.125, 0.0), 2, "0.12"},
      {std::nextafter(0.125, 1.0), 2, "0.13"},
      {1.0 / 3.0, 4, "0.3333"},
      {0.0, 3, "0.000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zWant);
    EXPECT_EQ(rt::fixed_round(c.value, c.decimals), c.zWant);
  }
}

}  // namespace
