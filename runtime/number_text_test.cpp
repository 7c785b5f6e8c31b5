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

}  // namespace
