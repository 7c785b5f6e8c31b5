#pragma once
// Memory pools: the host's MemoryPool objects. Every block is individually allocated and linked
// into its pool, so a block can be released on its own and the whole pool at once. A step's pools
// are released by the runtime when the step ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/anchor.h"

namespace rt {

class Pool {
 public:
  // bShared: blocks are allocated and released from several threads at once (the step's general
  // and scratch pools, which BY groups side by side use from their threads); the links of its
  // blocks are then kept under a lock. Other pools are used by one thread at a time.
  explicit Pool(std::string zName, bool bShared = false);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The host object handed to the module; its entries call back into this pool.
  host::MemoryPool* object() { return &header_.pool; }
  static Pool* from_object(host::MemoryPool* pObject);

  // Null when the request cannot be met: more than the memory ceiling (runtime/base/memory_limit.h;
  // then the system is not asked), refused by the system, or an injected failure is due; the
  // refusal is noted. Flag 0x2 zero-fills.
  void* allocate(int64_t nBytes, uint64_t flags);
  // Releases a block of this pool; null is ignored.
  void release(void* p);
  // Grows or shrinks a block, keeping its first min(old, new) bytes; flag 0x2 zero-fills growth.
  void* reallocate(void* p, int64_t nNew, uint64_t flags);
  int64_t live_bytes() const { return nLiveBytes_; }
  int64_t live_blocks() const { return nLiveBlocks_; }
  const std::string& name() const { return zName_; }

 private:
  struct BlockHeader;
  struct Header {
    host::MemoryPool pool;
    Pool* pOwner;
  };
  static void* allocate_entry(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags);
  static void release_entry(host::MemoryPool* pPool, void* p, int64_t nSize, uint64_t flags);
  void unlink(BlockHeader* pBlock);

  Header header_;
  std::string zName_;
  std::unique_ptr<std::mutex> pLock_;  // a shared pool's
  BlockHeader* pFirst_ = nullptr;
  int64_t nLiveBytes_ = 0;
  int64_t nLiveBlocks_ = 0;
};

// Test hook: the Nth allocation from now (1-based) on any pool fails; 0 switches it off.
void fail_allocation_after(int64_t n);
// Test hook: the allocations asked of any pool so far (those above the ceiling not counted), so
// that a test can refuse each of a run's allocations in turn.
int64_t allocations_made();

// The pools of one step: the general allocator and every pool the module creates. Released
// together when the step ends. Threads of the step may create and destroy pools at once (a BY
// group's work on a thread of its own makes its group's pools); a pool itself is used by one
// thread at a time.
class PoolSet {
 public:
  PoolSet();
  Pool& general() { return *pGeneral_; }
  Pool& scratch() { return *pScratch_; }
  Pool* create(std::string zName);
  // Deletes one pool made by create; unknown pools are ignored.
  void destroy(host::MemoryPool* pObject);
  size_t count() const;

 private:
  mutable std::mutex mutex_;  // guards aPool_
  std::unique_ptr<Pool> pGeneral_;
  std::unique_ptr<Pool> pScratch_;
  std::vector<std::unique_ptr<Pool>> aPool_;
};

}  // namespace rt
