// The model records as zlevmodef and the levelization see them: sizes and the first-field
// positions the levelization indexes with.
#include "effects/lev_model.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace effects {
namespace {

TEST(LevModelLayout, RecordsArePlainAndZeroFillable) {
  EXPECT_TRUE(std::is_standard_layout_v<LevModel>);
  EXPECT_TRUE(std::is_trivially_copyable_v<LevModel>);
  EXPECT_TRUE(std::is_trivially_copyable_v<LevVariable>);
  EXPECT_TRUE(std::is_trivially_copyable_v<GlmEffect>);
  EXPECT_TRUE(std::is_trivially_copyable_v<ConstructedEffect>);
  EXPECT_TRUE(std::is_trivially_copyable_v<Effect>);
  // A zero-filled model holds no variables, no effects and no flags.
  LevModel model{};
  EXPECT_EQ(model.classVarCount, 0);
  EXPECT_EQ(model.glmEffects, nullptr);
  EXPECT_EQ(model.flags & kLevNoIntercept, 0);
}

TEST(LevModelLayout, FlagBitsAreDistinct) {
  const uint8_t aFirst[] = {kLevNoParameterNames, kLevAcrossByGroups, kLevNoOrderDiffers,
                            kLevTupleNoResponse,  kLevFullRank,       kLevRawContinuous,
                            kLevNoIntercept};
  unsigned seen = 0;
  for (uint8_t bit : aFirst) {
    EXPECT_EQ(seen & bit, 0u) << int(bit);
    seen |= bit;
  }
  EXPECT_EQ(kLevZeroWeightsAllowed | kLevOwnAvailableValues | kLevUniqueParameterNames, 0xD0);
}

}  // namespace
}  // namespace effects
