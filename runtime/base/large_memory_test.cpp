// The storage of the runtime's large arrays: where a block goes, that a block keeps its bytes as
// it grows across the huge-page threshold, and that a size that cannot be met is refused.
#include "runtime/base/large_memory.h"

#include <gtest/gtest.h>

#include "host/large_blocks.h"
#include "runtime/base/memory_limit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace rt {
namespace {

// Grown from ordinary storage to the store of large blocks and back, a block keeps the bytes asked
// to be kept (the sanitizer build also checks that each block goes back the way it came), and a
// block of kLargeFrom bytes or more starts on a 64 KB boundary, as the store's blocks do.
TEST(LargeBytes, KeepsItsBytesAcrossTheThreshold) {
  struct Step {
    const char* zName;
    size_t n;
    bool bHuge;
  };
  const Step kSteps[] = {
      {"small", 64 << 10, false},
      {"justBelow", kLargeFrom - 1, false},
      {"exactlyAtTheThreshold", kLargeFrom, true},
      {"moreThanAPage", kHugePage + 1, true},
      {"backToSmall", 100, false},
  };
  LargeBytes block;
  EXPECT_EQ(block.data(), nullptr);
  size_t nFilled = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.zName);
    const size_t nKeep = std::min(nFilled, step.n);
    block.resize(step.n, nKeep);
    ASSERT_EQ(block.size(), step.n);
    for (size_t i = 0; i < nKeep; ++i) ASSERT_EQ(block.data()[i], static_cast<char>(i % 251));
    if (step.bHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % (uintptr_t{64} << 10), 0U);
    }
    for (size_t i = 0; i < step.n; ++i) block.data()[i] = static_cast<char>(i % 251);
    nFilled = step.n;
  }
  LargeBytes moved(std::move(block));
  EXPECT_EQ(moved.size(), 100U);
  EXPECT_EQ(moved.data()[99], static_cast<char>(99));
}

// A size whose rounding up to whole pages would wrap round is refused rather than handed a small
// block, and a refused resize leaves the block as it was.
TEST(LargeBytes, ASizeThatCannotBeRoundedIsRefused) {
  const size_t nTooMany = ~size_t{0} - 8;
  EXPECT_THROW(allocate_large(nTooMany), std::bad_alloc);
  LargeBytes block(16);
  std::memcpy(block.data(), "sixteen bytes ok", 16);
  EXPECT_THROW(block.resize(nTooMany, 16), std::bad_alloc);
  ASSERT_EQ(block.size(), 16U);
  EXPECT_EQ(std::memcmp(block.data(), "sixteen bytes ok", 16), 0);
}

// A block above the memory ceiling is refused before the system is asked, and the refusal is
// noted with its size for the step's end to report.
TEST(LargeBytes, ABlockAboveTheCeilingIsRefusedAndNoted) {
  rt::take_refusal();
  rt::set_memory_ceiling(size_t{4} << 20);
  EXPECT_THROW(allocate_large(size_t{8} << 20), std::bad_alloc);
  const auto refusal = rt::take_refusal();
  rt::set_memory_ceiling(0);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->nBytes, int64_t{8} << 20);
  EXPECT_EQ(refusal->zWhat, "a block of the runtime's large storage");
}

// A block comes from the store of large blocks from the threshold given on (the default's or the
// caller's), and goes back the way it came when released with the same size and threshold; so
// does a LargeBytes made with that threshold.
TEST(LargeMemory, TheThresholdGivenChoosesTheStore) {
  constexpr size_t kGranule = size_t{64} << 10;
  struct Case {
    const char* zName;
    size_t n;
    size_t nFrom;
    bool bStore;
  };
  const Case kCases[] = {
      {"aGranuleFromAGranule", kGranule, kGranule, true},
      {"belowTheGivenThreshold", kGranule - 1, kGranule, false},
      {"aGranuleByDefault", kGranule, kLargeFrom, false},
      {"theDefaultThreshold", kLargeFrom, kLargeFrom, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const size_t nBefore = host::large_block_counts().nInUse;
    void* p = allocate_large(c.n, c.nFrom);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, c.n);
    EXPECT_EQ(host::large_block_counts().nInUse - nBefore, c.bStore ? c.n : 0U);
    if (c.bStore) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kGranule, 0U);
    }
    release_large(p, c.n, c.nFrom);
    EXPECT_EQ(host::large_block_counts().nInUse, nBefore);
    {
      // LargeBytes made with the threshold keeps it as it grows, moves and goes back.
      LargeBytes bytes(c.n, c.nFrom);
      EXPECT_EQ(host::large_block_counts().nInUse - nBefore, c.bStore ? c.n : 0U);
      const size_t nGrown = 2 * c.n;
      bytes.resize(nGrown, c.n);
      LargeBytes moved(std::move(bytes));
      const size_t nGrains = (nGrown + kGranule - 1) / kGranule;
      EXPECT_EQ(host::large_block_counts().nInUse - nBefore,
                nGrown >= c.nFrom ? nGrains * kGranule : 0U);
    }
    EXPECT_EQ(host::large_block_counts().nInUse, nBefore);
  }
}

}  // namespace
}  // namespace rt
