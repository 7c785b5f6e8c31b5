// The huge-page storage of the large arrays: where the threshold puts a block, that its bytes can
// be written and read back, and that the allocator's arrays keep their contents as they move.

#include "numeric/bulk_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace numeric {
namespace {

bool on_huge_page_boundary(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % kHugePage == 0;
}

// A block at or above its threshold starts on a 2 MB boundary and is usable to its last byte (the
// sanitizer build checks the rounding and that each block goes back the way it came); below the
// threshold it is ordinary storage. Thresholds are those of the two users: the pattern sort's
// record block (2 MB) and the work arrays (kBulkBytes).
TEST(BulkMemory, TheThresholdDecidesWhereABlockGoes) {
  struct Case {
    const char* zName;
    size_t nBytes;
    size_t nHugeFrom;
    bool bHuge;
  };
  const Case kCases[] = {
      {"emptyBelow", 0, kHugePage, false},
      {"justBelowTwoMegabytes", kHugePage - 8, kHugePage, false},
      {"exactlyTwoMegabytes", kHugePage, kHugePage, true},
      {"roundedUpToTwoPages", kHugePage + 8, kHugePage, true},
      {"workArrayBelow", kBulkBytes - 8, kBulkBytes, false},
      {"workArrayAt", kBulkBytes, kBulkBytes, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    auto* p = static_cast<unsigned char*>(try_allocate_bulk(c.nBytes, c.nHugeFrom));
    ASSERT_NE(p, nullptr);
    if (c.bHuge) {
      EXPECT_TRUE(on_huge_page_boundary(p));
    }
    if (c.nBytes > 0) {
      std::memset(p, 0xA5, c.nBytes);
      EXPECT_EQ(p[0], 0xA5);
      EXPECT_EQ(p[c.nBytes - 1], 0xA5);
    }
    release_bulk(p);
  }
}

// A size whose rounding up to whole pages would wrap round is refused rather than handed a small
// block: null from the non-throwing form (the pattern sort then sorts on file), std::bad_alloc
// from the other.
TEST(BulkMemory, ASizeThatCannotBeRoundedIsRefused) {
  const size_t nTooMany = ~size_t{0} - 8;
  EXPECT_EQ(try_allocate_bulk(nTooMany, kHugePage), nullptr);
  EXPECT_THROW(allocate_bulk(nTooMany, kBulkBytes), std::bad_alloc);
}

// The work arrays grow from ordinary storage into huge-page storage and back: their contents
// survive every move between the two (the growth past the threshold, a copy, a shrink), and
// large storage starts on a 2 MB boundary (the sanitizer build also checks that each block goes
// back the way it came).
TEST(BulkAllocator, ArraysKeepTheirContentsAcrossTheThreshold) {
  std::vector<int64_t, BulkAllocator<int64_t>> aGrown;
  const auto nLarge = static_cast<int64_t>(3 * kBulkBytes / sizeof(int64_t));
  for (int64_t i = 0; i < nLarge; ++i) aGrown.push_back(i);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aGrown.data()) % (uintptr_t{2} << 20), 0U);
  std::vector<int64_t, BulkAllocator<int64_t>> aCopy(aGrown);
  aGrown.resize(10);
  aGrown.shrink_to_fit();
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(aGrown[static_cast<size_t>(i)], i);
  bool bSame = true;
  for (int64_t i = 0; i < nLarge; ++i) bSame &= aCopy[static_cast<size_t>(i)] == i;
  EXPECT_TRUE(bSame);
}

}  // namespace
}  // namespace numeric
