// The huge-page storage of the large arrays: where the threshold puts a block, that its bytes can
// be written and read back, and that the allocator's arrays keep their contents as they move.

#include "numeric/bulk_memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace numeric {
namespace {

// Blocks of the store of large blocks start on a 64 KB boundary.
bool on_grain_boundary(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % (uintptr_t{64} << 10) == 0;
}

// A block at or above its threshold comes from the store of large blocks (64 KB aligned) and is
// usable to its last byte (the sanitizer build checks that each block goes back the way it came);
// below the threshold it is ordinary storage. Thresholds are those of the two users: the pattern
// sort's record block (2 MB) and the work arrays (kBulkBytes).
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
      EXPECT_TRUE(on_grain_boundary(p));
    }
    if (c.nBytes > 0) {
      std::memset(p, 0xA5, c.nBytes);
      EXPECT_EQ(p[0], 0xA5);
      EXPECT_EQ(p[c.nBytes - 1], 0xA5);
    }
    release_bulk(p);
  }
}

// Whether the mapping of address p is advised onto huge pages (its VmFlags in /proc/self/smaps
// hold "hg").
bool advised_huge(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::string zLine;
  bool bIn = false;
  while (std::getline(smaps, zLine)) {
    uintptr_t iBegin = 0, iEnd = 0;
    if (std::sscanf(zLine.c_str(), "%" SCNxPTR "-%" SCNxPTR, &iBegin, &iEnd) == 2 &&
        zLine.find(':') > zLine.find(' ')) {
      bIn = iBegin <= at && at < iEnd;
    } else if (bIn && zLine.rfind("VmFlags:", 0) == 0) {
      return zLine.find(" hg") != std::string::npos;
    }
  }
  return false;
}

// Advice on storage from elsewhere covers the whole 2 MB pages inside the range, and only them: a
// range that holds none is left alone. The storage stays usable.
TEST(BulkMemory, AdviceCoversTheWholeHugePagesOfARange) {
  const size_t nMap = 4 * kHugePage;
  void* pMap = mmap(nullptr, nMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pMap, MAP_FAILED);
  auto* p = static_cast<unsigned char*>(pMap);
  // The first whole huge page at or after p + 100.
  const uintptr_t iFirst =
      (reinterpret_cast<uintptr_t>(p) + 100 + kHugePage - 1) / kHugePage * kHugePage;
  auto* pFirst = reinterpret_cast<unsigned char*>(iFirst);
  // Less than a whole page from p + 100: nothing advised.
  advise_huge_pages(pFirst + 8, kHugePage - 16);
  EXPECT_FALSE(advised_huge(pFirst + 8));
  // From p + 100 to 1 MB past the next boundary: that one page.
  advise_huge_pages(p + 100, static_cast<size_t>(pFirst - p) - 100 + kHugePage + kHugePage / 2);
  EXPECT_TRUE(advised_huge(pFirst));
  EXPECT_TRUE(advised_huge(pFirst + kHugePage - 1));
  EXPECT_FALSE(advised_huge(pFirst + kHugePage));
  if (pFirst - p >= 4096) {
    EXPECT_FALSE(advised_huge(p));
  }
  std::memset(p, 0x5A, nMap);
  EXPECT_EQ(p[nMap - 1], 0x5A);
  munmap(pMap, nMap);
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
// large storage comes from the store of large blocks (the sanitizer build also checks that each
// block goes back the way it came).
TEST(BulkAllocator, ArraysKeepTheirContentsAcrossTheThreshold) {
  std::vector<int64_t, BulkAllocator<int64_t>> aGrown;
  const auto nLarge = static_cast<int64_t>(3 * kBulkBytes / sizeof(int64_t));
  for (int64_t i = 0; i < nLarge; ++i) aGrown.push_back(i);
  EXPECT_TRUE(on_grain_boundary(aGrown.data()));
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
