// Memory pools: the host's MemoryPool objects. Defines what
// runtime/base/pool.h declares.
#include "runtime/base/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/base/memory_limit.h"

namespace rt {

namespace {
// Atomic: pools of different threads allocate at once (a step's worker threads each have their
// own pool).
std::atomic<int64_t> gFailCountdown{0};
// Counts only requests that reach injected_failure; allocate tests the ceiling first, so requests
// refused there are not counted.
std::atomic<int64_t> gAllocations{0};

// True when an injected failure is due for this allocation.
bool injected_failure() {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // A countdown at or below zero means no failure is armed, so nothing is decremented.
  if (gFailCountdown.load(std::memory_order_relaxed) <= 0) return false;
  // fetch_sub returns the value before the decrement, so the call that takes the countdown from 1
  // to 0 fails: with n = 3 the third allocation fails and later ones pass, because the countdown
  // is then 0.
  return gFailCountdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}
}  // namespace

void fail_allocation_after(int64_t n) {
  // Zero or a negative n leaves the countdown at or below zero, which switches failures off.
  gFailCountdown = n;
}

int64_t allocations_made() {
  return gAllocations;
}

// Precedes every block; 32 bytes keep the block itself 16-byte aligned.
struct Pool::BlockHeader {
  BlockHeader* pPrev;
  BlockHeader* pNext;
  int64_t nBytes;
  int64_t reserved;
};

namespace {
static_assert(sizeof(void*) * 2 + sizeof(int64_t) * 2 == 32,
              "block headers keep 16-byte alignment");
}  // namespace

Pool::Pool(std::string zName, bool bShared)
    : zName_(std::move(zName)), pLock_(bShared ? std::make_unique<std::mutex>() : nullptr) {
  // from_object casts a MemoryPool pointer back to a Header, which works only because pool is
  // Header's first member.
  header_.pool.allocate = &Pool::allocate_entry;
  header_.pool.release = &Pool::release_entry;
  header_.pOwner = this;
}

Pool::~Pool() {
  // Frees every block still linked when the pool goes; released blocks were already unlinked and
  // freed.
  BlockHeader* pBlock = pFirst_;
  while (pBlock != nullptr) {
    BlockHeader* pNext = pBlock->pNext;
    std::free(pBlock);
    pBlock = pNext;
  }
}

Pool* Pool::from_object(host::MemoryPool* pObject) {
  return reinterpret_cast<Header*>(pObject)->pOwner;
}

void* Pool::allocate(int64_t nBytes, uint64_t flags) {
  if (nBytes < 0) return nullptr;
  // A request above what the system can give is refused without asking for it.
  if (nBytes > memory_ceiling() - static_cast<int64_t>(sizeof(BlockHeader)) || injected_failure()) {
    note_refusal("a block of the " + zName_ + " pool", nBytes);
    return nullptr;
  }
  // A zero-byte request still gets one byte, so each call yields its own block, while nBytes
  // records 0.
  const size_t nTotal = sizeof(BlockHeader) + static_cast<size_t>(std::max<int64_t>(nBytes, 1));
  auto* pBlock = static_cast<BlockHeader*>((flags & host::kPoolZeroFill) ? std::calloc(1, nTotal)
                                                                         : std::malloc(nTotal));
  if (pBlock == nullptr) {
    note_refusal("a block of the " + zName_ + " pool", nBytes);
    return nullptr;
  }
  // The lock is taken only after the system call, so malloc runs unlocked; an unshared pool's
  // empty unique_lock locks nothing.
  std::unique_lock<std::mutex> lock;
  if (pLock_) lock = std::unique_lock(*pLock_);
  pBlock->pPrev = nullptr;
  pBlock->pNext = pFirst_;
  pBlock->nBytes = nBytes;
  if (pFirst_ != nullptr) pFirst_->pPrev = pBlock;
  pFirst_ = pBlock;
  nLiveBytes_ += nBytes;
  ++nLiveBlocks_;
  // The caller's pointer starts just past the 32-byte header, and release steps back over it.
  return pBlock + 1;
}

// Callers hold the shared pool's lock, because this edits the list and counters.
void Pool::unlink(BlockHeader* pBlock) {
  if (pBlock->pPrev != nullptr) {
    pBlock->pPrev->pNext = pBlock->pNext;
  } else {
    pFirst_ = pBlock->pNext;
  }
  if (pBlock->pNext != nullptr) pBlock->pNext->pPrev = pBlock->pPrev;
  nLiveBytes_ -= pBlock->nBytes;
  --nLiveBlocks_;
}

void Pool::release(void* p) {
  if (p == nullptr) return;
  BlockHeader* pBlock = static_cast<BlockHeader*>(p) - 1;
  {
    std::unique_lock<std::mutex> lock;
    if (pLock_) lock = std::unique_lock(*pLock_);
    unlink(pBlock);
  }
  std::free(pBlock);
}

void* Pool::reallocate(void* p, int64_t nNew, uint64_t flags) {
  if (p == nullptr) return allocate(nNew, flags);
  // Zero fill is dropped here because the copy overwrites the old bytes; only growth is zeroed,
  // e.g. 10 to 16 bytes copies 10 and zeroes 6.
  void* pNew = allocate(nNew, flags & ~host::kPoolZeroFill);
  // On failure the old block stays valid and stays in the pool.
  if (pNew == nullptr) return nullptr;
  const int64_t nOld = (static_cast<BlockHeader*>(p) - 1)->nBytes;
  std::memcpy(pNew, p, static_cast<size_t>(std::min(nOld, nNew)));
  if ((flags & host::kPoolZeroFill) && nNew > nOld) {
    std::memset(static_cast<char*>(pNew) + nOld, 0, static_cast<size_t>(nNew - nOld));
  }
  release(p);
  return pNew;
}

void* Pool::allocate_entry(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags) {
  return from_object(pPool)->allocate(nBytes, flags);
}

// Size and flags go unused, because the block header holds the size.
void Pool::release_entry(host::MemoryPool* pPool, void* p, int64_t, uint64_t) {
  from_object(pPool)->release(p);
}

PoolSet::PoolSet()
    : pGeneral_(std::make_unique<Pool>("general", true)),
      pScratch_(std::make_unique<Pool>("scratch", true)) {}

Pool* PoolSet::create(std::string zName) {
  auto pPool = std::make_unique<Pool>(std::move(zName));
  Pool* pMade = pPool.get();
  const std::lock_guard lock(mutex_);
  aPool_.push_back(std::move(pPool));
  return pMade;
}

void PoolSet::destroy(host::MemoryPool* pObject) {
  // Declared before the lock guard, so it is destroyed after the guard unlocks, and the pool's
  // blocks are freed outside the mutex.
  std::unique_ptr<Pool> pGone;  // freed after the lock is let go
  const std::lock_guard lock(mutex_);
  auto it = std::find_if(aPool_.begin(), aPool_.end(),
                         [pObject](const auto& pPool) { return pPool->object() == pObject; });
  // General and scratch are never in aPool_, so destroying them is ignored too.
  if (it == aPool_.end()) return;
  pGone = std::move(*it);
  aPool_.erase(it);
}

size_t PoolSet::count() const {
  const std::lock_guard lock(mutex_);
  return aPool_.size();
}

}  // namespace rt
