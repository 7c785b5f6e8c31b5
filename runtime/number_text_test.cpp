// Tests of runtime/number_text.h (the host's missing values and the BESTw. text of a number):
// BestText, MissingValues.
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

}  // namespace
