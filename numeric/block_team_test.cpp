#include "numeric/block_team.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace numeric {
namespace {

TEST(BlockTeam, EveryBlockRunsOnceWhateverItsCount) {
  for (const int64_t nBlock : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{1000}}) {
    std::vector<int> aCalls(static_cast<size_t>(nBlock), 0);
    for_each_block(nBlock, [&aCalls](int64_t iBlock) { ++aCalls[static_cast<size_t>(iBlock)]; });
    EXPECT_EQ(std::vector<int>(static_cast<size_t>(nBlock), 1), aCalls) << nBlock << " blocks";
  }
}

}  // namespace
}  // namespace numeric
