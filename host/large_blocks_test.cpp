// The store of large blocks: a block given back serves a later request it fits, free ranges merge
// and split, whole free pages beyond the cap go back to the system, the poison of builds with
// assertions, and many threads taking and giving back at once.
#include "host/large_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace host {
namespace {

uintptr_t address(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// A block given back is handed out again for a later request it fits, from its start, whatever
// the sizes, and no fresh memory is mapped for it.
TEST(LargeBlocks, AGivenBackBlockServesALaterRequestItFits) {
  struct Case {
    const char* zName;
    size_t nFirst;
    size_t nLater;
  };
  const Case kCases[] = {
      {"sameSize", 3 * kLargeBlockPage, 3 * kLargeBlockPage},
      {"smallerRequest", 3 * kLargeBlockPage, 700 << 10},
      {"notAGrainMultiple", 1000001, 1000001},
      {"grainRoundedUp", 1000001, 1048576},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    LargeBlockStore store;
    void* pFirst = store.take(c.nFirst);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(address(pFirst) % kLargeBlockPage, 0U);  // a fresh mapping starts on a page
    std::memset(pFirst, 1, c.nFirst);
    ASSERT_TRUE(store.give_back(pFirst));
    const size_t nMapped = store.counts().nMapped;
    void* pLater = store.take(c.nLater);
    EXPECT_EQ(pLater, pFirst);
    EXPECT_EQ(store.counts().nMapped, nMapped);
    ASSERT_TRUE(store.give_back(pLater));
  }
}

// The resident small pages of [p, p + n): mincore counts a huge page's as all of them.
size_t resident_pages(void* p, size_t n) {
  const auto nSmall = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> aIn((n + nSmall - 1) / nSmall);
  if (mincore(p, n, aIn.data()) != 0) return 0;
  size_t nIn = 0;
  for (const unsigned char c : aIn) nIn += c & 1U;
  return nIn;
}

// A fresh mapping goes onto huge pages only where the block taken covers whole pages: the free
// room past it stays on small pages, so that a small block taken there later makes resident only
// what it touches, not a whole huge page beyond what the step's memory account counted. Block
// sizes: a page and a granule (the room past it nearly a page), and half a page.
TEST(LargeBlocks, TheFreeRoomOfAFreshMappingStaysOnSmallPages) {
  const size_t kCases[] = {kLargeBlockPage + kLargeBlockGrain, kLargeBlockPage / 2};
  const auto nSmall = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const size_t nFirst : kCases) {
    SCOPED_TRACE(nFirst);
    LargeBlockStore store;
    auto* pFirst = static_cast<char*>(store.take(nFirst));
    ASSERT_NE(pFirst, nullptr);
    std::memset(pFirst, 1, nFirst);
    void* pSmall = store.take(kLargeBlockGrain);
    ASSERT_NE(pSmall, nullptr);
    ASSERT_EQ(address(pSmall), address(pFirst) + (nFirst + kLargeBlockGrain - 1) /
                                                     kLargeBlockGrain * kLargeBlockGrain);
    std::memset(pSmall, 2, kLargeBlockGrain);
    // The huge page that holds the small block: what the two blocks touched of it, no more.
    char* pPage = pFirst + (address(pSmall) - address(pFirst)) / kLargeBlockPage * kLargeBlockPage;
    const size_t nTouched = (address(pSmall) + kLargeBlockGrain - address(pPage)) / nSmall;
    EXPECT_LE(resident_pages(pPage, kLargeBlockPage), nTouched);
    store.give_back(pSmall);
    store.give_back(pFirst);
  }
}

// The most bytes in use at once follow the blocks taken, kept or fresh, not those given back, and
// start again from the bytes in use when asked (what the memory tests of whole runs read).
TEST(LargeBlocks, TheMostInUseFollowTheBlocksTakenTogether) {
  LargeBlockStore store;
  void* pFirst = store.take(3 * kLargeBlockGrain);
  void* pSecond = store.take(5 * kLargeBlockGrain);
  ASSERT_NE(pFirst, nullptr);
  ASSERT_NE(pSecond, nullptr);
  EXPECT_EQ(store.counts().nMostInUse, 8 * kLargeBlockGrain);
  ASSERT_TRUE(store.give_back(pFirst));
  EXPECT_EQ(store.counts().nMostInUse, 8 * kLargeBlockGrain);
  store.restart_most_in_use();
  EXPECT_EQ(store.counts().nMostInUse, 5 * kLargeBlockGrain);
  pFirst = store.take(kLargeBlockGrain);  // from the kept range
  EXPECT_EQ(store.counts().nMostInUse, 6 * kLargeBlockGrain);
  ASSERT_TRUE(store.give_back(pFirst));
  ASSERT_TRUE(store.give_back(pSecond));
}

// Smaller blocks are carved from one page one after another, 64 KB aligned; of two kept ranges
// the smaller one that fits is used (best fit); neighbours given back out of order merge into one
// range that serves a request larger than either.
TEST(LargeBlocks, BlocksSplitAndMergeWithinTheirPages) {
  LargeBlockStore store;
  void* aPart[3];
  for (void*& p : aPart) {
    p = store.take(500 << 10);  // rounded to 512 KB
    ASSERT_NE(p, nullptr);
  }
  EXPECT_EQ(address(aPart[1]), address(aPart[0]) + (512 << 10));
  EXPECT_EQ(address(aPart[2]), address(aPart[1]) + (512 << 10));
  EXPECT_EQ(store.counts().nMapped, kLargeBlockPage);
  EXPECT_EQ(store.counts().nKept, 512U << 10);
  for (int i : {2, 0, 1}) ASSERT_TRUE(store.give_back(aPart[i]));
  EXPECT_EQ(store.counts().nKept, kLargeBlockPage);
  void* pMerged = store.take(kLargeBlockPage);
  EXPECT_EQ(pMerged, aPart[0]);
  EXPECT_EQ(store.counts().nMapped, kLargeBlockPage);

  void* pBig = store.take(3 * kLargeBlockPage);
  void* pHeld = store.take(kLargeBlockPage);  // a range between the two
  ASSERT_TRUE(store.give_back(pBig));
  ASSERT_TRUE(store.give_back(pMerged));
  const size_t nMapped = store.counts().nMapped;
  EXPECT_EQ(store.take(kLargeBlockPage - kLargeBlockGrain), pMerged);
  EXPECT_EQ(store.take(2 * kLargeBlockPage), pBig);
  EXPECT_EQ(store.counts().nMapped, nMapped);
  EXPECT_NE(pHeld, nullptr);
}

// A request larger than any kept range maps fresh memory, and a store keeps at most its cap of
// given-back bytes: whole free pages beyond it go back to the system, the largest range's first,
// also before a fresh mapping.
TEST(LargeBlocks, KeptBytesStayWithinTheCap) {
  const size_t nCap = 4 * kLargeBlockPage;
  LargeBlockStore store(nCap);
  void* pA = store.take(3 * kLargeBlockPage);
  void* pB = store.take(5 * kLargeBlockPage);
  ASSERT_NE(pA, nullptr);
  ASSERT_NE(pB, nullptr);
  ASSERT_TRUE(store.give_back(pA));
  EXPECT_EQ(store.counts().nKept, 3 * kLargeBlockPage);
  ASSERT_TRUE(store.give_back(pB));
  LargeBlockCounts counts = store.counts();
  EXPECT_EQ(counts.nKept, nCap);
  EXPECT_EQ(counts.nMapped, nCap);

  // Larger than anything kept: the kept pages beyond the cap less the new mapping go first.
  void* pC = store.take(6 * kLargeBlockPage);
  ASSERT_NE(pC, nullptr);
  counts = store.counts();
  EXPECT_EQ(counts.nKept, 0U);
  EXPECT_EQ(counts.nMapped, 6 * kLargeBlockPage);
  EXPECT_EQ(counts.nInUse, 6 * kLargeBlockPage);
  ASSERT_TRUE(store.give_back(pC));
  EXPECT_EQ(store.counts().nMapped, nCap);
}

// Asked to keep less (the step's memory account with little room left), a store gives whole free
// pages beyond it back at once, and nothing when it keeps no more than that already.
TEST(LargeBlocks, KeepAtMostGivesWholeKeptPagesBack) {
  LargeBlockStore store(8 * kLargeBlockPage);
  void* pA = store.take(5 * kLargeBlockPage);
  ASSERT_NE(pA, nullptr);
  ASSERT_TRUE(store.give_back(pA));
  EXPECT_EQ(store.counts().nKept, 5 * kLargeBlockPage);
  store.keep_at_most(6 * kLargeBlockPage);
  EXPECT_EQ(store.counts().nKept, 5 * kLargeBlockPage);
  store.keep_at_most(2 * kLargeBlockPage + 1);
  LargeBlockCounts counts = store.counts();
  EXPECT_EQ(counts.nKept, 2 * kLargeBlockPage);
  EXPECT_EQ(counts.nMapped, 2 * kLargeBlockPage);
  store.keep_at_most(0);
  EXPECT_EQ(store.counts().nMapped, 0U);
}

// Pointers that are no block of the store are refused and left to their owner: null, ordinary
// storage, a pointer inside a block, a block already given back; and a size that cannot be
// rounded up to whole pages is refused rather than wrapped round.
TEST(LargeBlocks, ForeignPointersAndImpossibleSizesAreRefused) {
  LargeBlockStore store;
  EXPECT_FALSE(store.give_back(nullptr));
  std::vector<char> aOrdinary(100);
  EXPECT_FALSE(store.give_back(aOrdinary.data()));
  auto* p = static_cast<char*>(store.take(kLargeBlockPage));
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(store.give_back(p + kLargeBlockGrain));
  EXPECT_TRUE(store.give_back(p));
  EXPECT_FALSE(store.give_back(p));
  EXPECT_EQ(store.take(~size_t{0} - 8), nullptr);
  EXPECT_EQ(store.counts().nInUse, 0U);
}

// With assertions on, every block comes filled with the poison byte, fresh or reused, so that a
// caller counting on zeros fails its tests.
TEST(LargeBlocks, BlocksComePoisonedWithAssertionsOn) {
#ifdef NDEBUG
  GTEST_SKIP() << "the poison is for builds with assertions";
#endif
  LargeBlockStore store;
  for (const char* zRound : {"fresh", "reused"}) {
    SCOPED_TRACE(zRound);
    auto* p = static_cast<unsigned char*>(store.take(kLargeBlockPage + 8));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], kLargeBlockPoison);
    EXPECT_EQ(p[kLargeBlockPage + 7], kLargeBlockPoison);
    std::memset(p, 0, kLargeBlockPage + 8);
    ASSERT_TRUE(store.give_back(p));
  }
}

// Many threads taking, filling, checking and giving back blocks of different sizes at once, on
// the image's store: each sees only its own bytes (ThreadSanitizer checks the locking), and every
// block comes back.
TEST(LargeBlocks, ManyThreadsTakeAndGiveBackAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  const size_t nInUse = large_block_counts().nInUse;
  std::vector<int> aBad(kThreads, 0);
  std::vector<std::thread> aThread;
  aThread.reserve(kThreads);
  for (int iThread = 0; iThread < kThreads; ++iThread) {
    aThread.emplace_back([iThread, &aBad] {
      int& nBad = aBad[static_cast<size_t>(iThread)];
      for (int iRound = 0; iRound < kRounds; ++iRound) {
        const size_t n = kLargeBlockGrain * static_cast<size_t>(1 + (iThread * 7 + iRound) % 40);
        auto* p = static_cast<unsigned char*>(take_large_block(n));
        if (p == nullptr) {
          ++nBad;
          continue;
        }
        const auto mark = static_cast<unsigned char>(iThread + 1);
        std::memset(p, mark, n);
        std::this_thread::yield();
        if (p[0] != mark || p[n / 2] != mark || p[n - 1] != mark) ++nBad;
        if (!give_back_large_block(p)) ++nBad;
      }
    });
  }
  for (std::thread& t : aThread) t.join();
  for (int iThread = 0; iThread < kThreads; ++iThread) EXPECT_EQ(aBad[iThread], 0) << iThread;
  EXPECT_EQ(large_block_counts().nInUse, nInUse);
}

}  // namespace
}  // namespace host
