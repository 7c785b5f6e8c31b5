// Tests of runtime/base/pool.h (Memory pools: the host's MemoryPool
// objects): Pool, PoolSet.
#include "runtime/base/pool.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/base/memory_limit.h"

namespace {

TEST(Pool, ZeroFillsOnRequest) {
  rt::Pool pool("test");
  auto* p = static_cast<uint8_t*>(pool.allocate(64, host::kPoolZeroFill));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
}

TEST(Pool, ReleasesBlocksSinglyAndAllAtOnce) {
  rt::Pool pool("test");
  void* pA = pool.allocate(10, 0);
  void* pB = pool.allocate(20, 0);
  void* pC = pool.allocate(30, 0);
  EXPECT_EQ(pool.live_blocks(), 3);
  EXPECT_EQ(pool.live_bytes(), 60);
  pool.release(pB);
  pool.release(nullptr);
  EXPECT_EQ(pool.live_blocks(), 2);
  EXPECT_EQ(pool.live_bytes(), 40);
  pool.release(pA);
  pool.release(pC);
  EXPECT_EQ(pool.live_blocks(), 0);
  pool.allocate(5, 0);  // left for the destructor; the sanitizer build checks nothing leaks
}

TEST(Pool, ObjectEntriesReachThePool) {
  rt::Pool pool("test");
  host::MemoryPool* pObject = pool.object();
  EXPECT_EQ(rt::Pool::from_object(pObject), &pool);
  void* p = pObject->allocate(pObject, 8, host::kPoolZeroFill);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pool.live_blocks(), 1);
  pObject->release(pObject, p, -1, 4);
  EXPECT_EQ(pool.live_blocks(), 0);
}

TEST(Pool, ReallocationKeepsContentsAndZeroFillsGrowth) {
  rt::Pool pool("test");
  auto* p = static_cast<char*>(pool.allocate(4, 0));
  std::memcpy(p, "abcd", 4);
  auto* pGrown = static_cast<char*>(pool.reallocate(p, 8, host::kPoolZeroFill));
  ASSERT_NE(pGrown, nullptr);
  EXPECT_EQ(std::memcmp(pGrown, "abcd\0\0\0\0", 8), 0);
  auto* pShrunk = static_cast<char*>(pool.reallocate(pGrown, 2, 0));
  EXPECT_EQ(std::memcmp(pShrunk, "ab", 2), 0);
  EXPECT_EQ(pool.live_blocks(), 1);
}

TEST(Pool, FailingAllocationReturnsNull) {
  rt::Pool pool("test");
  rt::fail_allocation_after(2);
  EXPECT_NE(pool.allocate(8, 0), nullptr);
  EXPECT_EQ(pool.allocate(8, 0), nullptr);
  EXPECT_NE(pool.allocate(8, 0), nullptr) << "only the Nth allocation fails";
  EXPECT_EQ(pool.allocate(-1, 0), nullptr);
  rt::fail_allocation_after(0);
}

// The ceiling is what the machine and the process's limits allow, and a test may lower it.
TEST(MemoryCeiling, IsTheMachinesMemoryUnlessLowered) {
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  const double machine =
      (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
      static_cast<double>(info.mem_unit);
  const int64_t nSystem = rt::memory_ceiling();
  EXPECT_GT(nSystem, 0);
  EXPECT_LE(static_cast<double>(nSystem), machine);
  rt::set_memory_ceiling(12345);
  EXPECT_EQ(rt::memory_ceiling(), 12345);
  rt::set_memory_ceiling(0);
  EXPECT_EQ(rt::memory_ceiling(), nSystem);
}

// Regression: a request of terabytes reached the allocator, which under AddressSanitizer ends
// the process. A request above the ceiling is refused without asking, and the refusal noted.
TEST(Pool, RefusesWhatTheSystemCannotGiveWithoutAskingForIt) {
  rt::Pool pool("run");
  rt::take_refusal();
  EXPECT_EQ(pool.allocate(int64_t{4} << 40, host::kPoolZeroFill), nullptr);  // 4 TB
  const auto refusal = rt::take_refusal();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->zWhat, "a block of the run pool");
  EXPECT_EQ(refusal->nBytes, int64_t{4} << 40);
  EXPECT_FALSE(rt::take_refusal().has_value()) << "a refusal is reported once";

  rt::set_memory_ceiling(int64_t{1} << 20);
  EXPECT_EQ(pool.allocate(int64_t{2} << 20, 0), nullptr);
  EXPECT_NE(pool.allocate(int64_t{1} << 19, 0), nullptr);
  EXPECT_EQ(pool.live_blocks(), 1);
  rt::set_memory_ceiling(0);
  rt::take_refusal();
}

TEST(PoolSet, DestroysThePoolsItMade) {
  rt::PoolSet pools;
  rt::Pool* pPool = pools.create("a");
  pools.create("b");
  pPool->allocate(100, 0);
  EXPECT_EQ(pools.count(), 2u);
  pools.destroy(pPool->object());
  EXPECT_EQ(pools.count(), 1u);
  pools.destroy(nullptr);
  EXPECT_EQ(pools.count(), 1u);
}

// Threads of one step (a BY group's work each) create pools of their own, fill blocks in them and
// destroy them, round after round, all at once: every pool is made and destroyed whole, none
// taken for another's, and the set ends with the pool made before them.
TEST(PoolSet, ThreadsCreateAndDestroyPoolsOfTheirOwnAtOnce) {
  rt::PoolSet pools;
  rt::Pool* pFirst = pools.create("first");
  constexpr int kThreads = 5;
  std::vector<int> aWrong(kThreads, 0);
  auto work = [&](int t) {
    for (int round = 0; round < 200; ++round) {
      rt::Pool* pPool = pools.create("group");
      std::vector<unsigned char*> aBlock;
      for (int k = 0; k < 8; ++k) {
        auto* p = static_cast<unsigned char*>(pPool->allocate(64, 0));
        std::memset(p, t * 16 + k, 64);
        aBlock.push_back(p);
      }
      for (int k = 0; k < 8; ++k) {
        if (aBlock[static_cast<size_t>(k)][63] != t * 16 + k) ++aWrong[static_cast<size_t>(t)];
      }
      if (pPool->live_blocks() != 8) ++aWrong[static_cast<size_t>(t)];
      pools.destroy(pPool->object());
    }
  };
  std::vector<std::thread> aThread;
  aThread.reserve(kThreads - 1);
  for (int t = 1; t < kThreads; ++t) aThread.emplace_back(work, t);
  work(0);
  for (std::thread& thread : aThread) thread.join();
  EXPECT_EQ(aWrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(pools.count(), 1u);
  pools.destroy(pFirst->object());
  EXPECT_EQ(pools.count(), 0u);
}

}  // namespace
