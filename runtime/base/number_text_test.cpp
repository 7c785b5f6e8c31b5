// Tests of runtime/base/number_text.h (the host's missing values and the BESTw. text of a number):
// BestText, FixedRound, MissingValues, ShortestText.
#include "runtime/base/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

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

// The texts of the edge cases, as std::to_chars writes them (quoted from its output): a power of
// ten where the scientific text turns shorter, 15, 16 and 17 significant digits (with 16 before
// the point, the widest fixed text), subnormals, the largest double and negative zero.
TEST(ShortestText, WritesTheEdgeCasesAsToCharsDoes) {
  struct Case {
    double value;
    std::string_view zWant;
  };
  const Case kCases[] = {{-0.0, "-0"},
                         {100.0, "100"},
                         {1e15, "1e+15"},
                         {1e16, "1e+16"},
                         {1e22, "1e+22"},
                         {1e100, "1e+100"},
                         {0.001, "0.001"},
                         {1e-5, "1e-05"},
                         {1e-7, "1e-07"},
                         {0.123456789012345, "0.123456789012345"},
                         {-1.23456789012345, "-1.23456789012345"},
                         {1234567890.123456, "1234567890.123456"},
                         {999999999999999.9, "999999999999999.9"},
                         {0.30000000000000004, "0.30000000000000004"},
                         {1234567890123456.7, "1234567890123456.8"},
                         {12345678901234567.0, "12345678901234568"},
                         {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                         {std::numeric_limits<double>::denorm_min(), "5e-324"},
                         {2.225073858507201e-308, "2.225073858507201e-308"},
                         {1.5e-300, "1.5e-300"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zWant);
    char zGot[64];
    const std::string_view got(zGot, rt::shortest_text(zGot, c.value) - zGot);
    EXPECT_EQ(got, c.zWant);
    char zWant[64];
    EXPECT_EQ(got, std::string_view(
                       zWant, std::to_chars(zWant, zWant + sizeof zWant, c.value).ptr - zWant));
  }
}

// The shortest text is what the plain std::to_chars writes, byte for byte: powers of ten and their
// neighbours (where fixed and scientific trade places and ties go to fixed), whole numbers below
// and past 2^53 (whose fixed text shows the exact digits), every count of digits, subnormals and
// the extremes, and random bit patterns and normal deviates at many scales.
TEST(ShortestText, IsTheTextOfToChars) {
  std::vector<double> aValue = {0.0,
                                -0.0,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                0.1,
                                0.3,
                                9007199254740992.0,
                                9007199254740994.0,
                                123456788999999984.0,
                                1.2345678900000001e20};
  for (int e = -325; e <= 308; ++e) {
    for (const double m : {1.0, 1.5, 9.999, 123456789.0}) {
      const double x = m * std::pow(10.0, e);
      for (const double v : {x, std::nextafter(x, 0.0), std::nextafter(x, HUGE_VAL)}) {
        aValue.push_back(v);
        aValue.push_back(-v);
      }
    }
  }
  // Whole numbers, and digit counts from 1 to 17 at their edges (9, 10, 99, 100 ...; a digit
  // count read off the wrong power of ten drops or doubles a digit).
  for (int i = 0; i <= 100000; ++i) aValue.push_back(i);
  for (double power = 10; power < 1e18; power *= 10) {
    for (const double v : {power - 1, power, power + 1}) {
      aValue.push_back(v);
      aValue.push_back(v / 1e20);
    }
  }
  aValue.push_back(9007199254740991.0);
  aValue.push_back(0.1 + 0.2);
  std::mt19937_64 random(29);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 200000; ++i) {
    aValue.push_back(std::bit_cast<double>(random()));
    aValue.push_back(normal(random) * std::pow(10.0, static_cast<int>(random() % 41) - 20));
    aValue.push_back(std::round(normal(random) * 1e6) / 1e6);
    aValue.push_back(static_cast<double>(random() >> (random() % 64)));
  }
  int nDiffer = 0;
  for (const double v : aValue) {
    if (!std::isfinite(v)) continue;
    char zWant[64];
    char zGot[64];
    const std::string_view want(zWant, std::to_chars(zWant, zWant + sizeof zWant, v).ptr - zWant);
    const std::string_view got(zGot, rt::shortest_text(zGot, v) - zGot);
    if (got != want && ++nDiffer <= 10) ADD_FAILURE() << want << " written as " << got;
  }
  EXPECT_EQ(nDiffer, 0);
}

}  // namespace
