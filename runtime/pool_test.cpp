// Tests of runtime/pool.h (Memory pools: the host's MemoryPool
// objects): Pool, PoolSet.
#include "runtime/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Asks for 64 bytes with kPoolZeroFill and checks every byte is 0 and that the address is a
// multiple of 16.
TEST(Pool, ZeroFillsOnRequest) {
  rt::Pool pool("test");
  auto* p = static_cast<uint8_t*>(pool.allocate(64, host::kPoolZeroFill));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
}

// Blocks of 10, 20 and 30 bytes give 3 live blocks and 60 live bytes. Releasing the 20-byte block
// leaves 2 and 40, and release(nullptr) changes neither count.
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

// The host object's entries take the object itself as their first argument, and from_object maps
// that object back to the Pool that owns it. The counts show that both entries act on that pool's
// blocks.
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

// Growing 4 bytes to 8 with kPoolZeroFill keeps "abcd" and zeroes the 4 new bytes. Shrinking to 2
// keeps the first two. The block count stays 1, so a reallocation replaces its block rather than
// adding one.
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

// fail_allocation_after is a free function, so its setting is not tied to this pool. With 2, only
// the second allocation fails. A negative size also yields null.
TEST(Pool, FailingAllocationReturnsNull) {
  rt::Pool pool("test");
  rt::fail_allocation_after(2);
  EXPECT_NE(pool.allocate(8, 0), nullptr);
  EXPECT_EQ(pool.allocate(8, 0), nullptr);
  EXPECT_NE(pool.allocate(8, 0), nullptr) << "only the Nth allocation fails";
  EXPECT_EQ(pool.allocate(-1, 0), nullptr);
  // Resets the failure setting so later tests allocate normally.
  rt::fail_allocation_after(0);
}

// destroy takes the pool's host object, not the Pool. Pool "a" still holds a 100-byte block when
// it is destroyed. destroy(nullptr) leaves the count unchanged.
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

}  // namespace
