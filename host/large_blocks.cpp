// The store of large blocks (large_blocks.h): free ranges kept by address and merged with their
// neighbours, best fit, whole huge pages mapped and given back to the system.
#include "host/large_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define VU_BLOCKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VU_BLOCKS_ASAN 1
#endif
#endif
#ifdef VU_BLOCKS_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace host {
namespace {

// Under AddressSanitizer the bytes no block owns are marked unaddressable, so that a read or
// write past a block's end or into a block given back is reported.
void set_owned(uintptr_t iAt, size_t n, bool bOwned) {
#ifdef VU_BLOCKS_ASAN
  if (bOwned) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(iAt), n);
  } else {
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(iAt), n);
  }
#else
  (void)iAt;
  (void)n;
  (void)bOwned;
#endif
}

size_t round_up(size_t n, size_t nUnit) {
  return (n + nUnit - 1) / nUnit * nUnit;
}

// A fresh mapping of nBytes (whole pages), huge-page aligned; 0 when refused.
// Maps nBytes (whole huge pages) starting on a huge page, the first nHuge of them (whole huge
// pages) advised onto huge pages: the rest, free room past the block being taken, stays on small
// pages until a block of its own is taken there, so that touching the first bytes of a small block
// there does not make a whole huge page resident beyond what the step's memory account counts.
uintptr_t map_pages(size_t nBytes, size_t nHuge) {
  // One page more than asked, then the ends cut so that the pages start on a page boundary.
  const size_t nMap = nBytes + kLargeBlockPage;
  void* pMap = mmap(nullptr, nMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pMap == MAP_FAILED) {
    // Under an address-space limit the page more may be what is refused: the pages as they come.
    pMap = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pMap == MAP_FAILED) return 0;
    madvise(pMap, nBytes, MADV_HUGEPAGE);
    return reinterpret_cast<uintptr_t>(pMap);
  }
  const auto iMap = reinterpret_cast<uintptr_t>(pMap);
  const uintptr_t iAt = round_up(iMap, kLargeBlockPage);
  if (iAt > iMap) munmap(pMap, iAt - iMap);
  if (iMap + nMap > iAt + nBytes) {
    munmap(reinterpret_cast<void*>(iAt + nBytes), iMap + nMap - iAt - nBytes);
  }
  // Only advice: without huge pages the storage is used as it is.
  if (nHuge > 0) madvise(reinterpret_cast<void*>(iAt), nHuge, MADV_HUGEPAGE);
  return iAt;
}

// Gives [iAt, iAt + n) back to the system.
void unmap(uintptr_t iAt, size_t n) {
  set_owned(iAt, n, true);  // the addresses may serve others once unmapped
  munmap(reinterpret_cast<void*>(iAt), n);
}

}  // namespace

LargeBlockStore::~LargeBlockStore() {
  // Ranges merged across mappings are unmapped together; unmapping covers any number of them.
  for (const auto& [iAt, n] : aFree_) unmap(iAt, n);
  for (const auto& [iAt, n] : aInUse_) unmap(iAt, n);
}

void* LargeBlockStore::take(size_t nBytes) noexcept {
  if (nBytes > ~size_t{0} - kLargeBlockPage) return nullptr;
  const size_t nRounded = round_up(std::max<size_t>(nBytes, 1), kLargeBlockGrain);
  void* p = nullptr;
  try {
    const std::lock_guard<std::mutex> lock(mutex_);
    p = take_locked(nRounded);
  } catch (...) {
    return nullptr;  // the store's own bookkeeping could not be had
  }
  if (p == nullptr) return nullptr;
  // The block's bytes addressable, the rest of its last granule not.
  set_owned(reinterpret_cast<uintptr_t>(p), nRounded, false);
  set_owned(reinterpret_cast<uintptr_t>(p), nBytes, true);
#ifndef NDEBUG
  std::memset(p, kLargeBlockPoison, nBytes);
#endif
  return p;
}

void* LargeBlockStore::take_locked(size_t nRounded) {
  auto best = aFree_.end();
  for (auto it = aFree_.begin(); it != aFree_.end(); ++it) {
    if (it->second >= nRounded && (best == aFree_.end() || it->second < best->second)) best = it;
  }
  if (best != aFree_.end()) {
    const uintptr_t iAt = best->first;
    aInUse_.emplace(iAt, nRounded);  // first, so that a failure changes nothing
    // The rest of the range keeps its entry, moved past the block (no allocation).
    auto rest = aFree_.extract(best);
    if (rest.mapped() > nRounded) {
      rest.key() = iAt + nRounded;
      rest.mapped() -= nRounded;
      aFree_.insert(std::move(rest));
    }
    counts_.nKept -= nRounded;
    counts_.nInUse += nRounded;
    counts_.nMostInUse = std::max(counts_.nMostInUse, counts_.nInUse);
    return reinterpret_cast<void*>(iAt);
  }
  const size_t nMap = round_up(nRounded, kLargeBlockPage);
  trim(nMap < nKeep_ ? nKeep_ - nMap : 0);
  const uintptr_t iAt = map_pages(nMap, nRounded / kLargeBlockPage * kLargeBlockPage);
  if (iAt == 0) return nullptr;
  try {
    aInUse_.emplace(iAt, nRounded);
  } catch (const std::bad_alloc&) {
    unmap(iAt, nMap);
    throw;
  }
  counts_.nMapped += nMap;
  counts_.nInUse += nRounded;
  counts_.nMostInUse = std::max(counts_.nMostInUse, counts_.nInUse);
  if (nMap > nRounded) {
    const uintptr_t iRest = iAt + nRounded;
    const size_t nRest = nMap - nRounded;
    try {
      add_free(iRest, nRest);
      set_owned(iRest, nRest, false);
      counts_.nKept += nRest;
    } catch (const std::bad_alloc&) {
      unmap(iRest, nRest);  // granules are whole small pages: the rest can go on its own
      counts_.nMapped -= nRest;
    }
  }
  return reinterpret_cast<void*>(iAt);
}

bool LargeBlockStore::give_back(void* p) noexcept {
  if (p == nullptr) return false;
  const auto iAt = reinterpret_cast<uintptr_t>(p);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = aInUse_.find(iAt);
  if (it == aInUse_.end()) return false;
  const size_t n = it->second;
  aInUse_.erase(it);
  set_owned(iAt, n, false);
  counts_.nInUse -= n;
  counts_.nKept += n;
  try {
    add_free(iAt, n);
  } catch (const std::bad_alloc&) {
    // Without room to record the range it goes back to the system at once.
    unmap(iAt, n);
    counts_.nKept -= n;
    counts_.nMapped -= n;
    return true;
  }
  trim(nKeep_);
  return true;
}

LargeBlockCounts LargeBlockStore::counts() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void LargeBlockStore::keep_at_most(size_t nLimit) noexcept {
  // A store busy on another thread keeps its pages until the next call; on this thread (a request
  // the system refused while the store takes or gives back a block) it must not wait on itself.
  const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (counts_.nKept > nLimit) trim(nLimit);
}

void LargeBlockStore::restart_most_in_use() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  counts_.nMostInUse = counts_.nInUse;
}

void LargeBlockStore::add_free(uintptr_t iAt, size_t n) {
  auto next = aFree_.lower_bound(iAt);
  if (next != aFree_.end() && next->first == iAt + n) {
    n += next->second;
    next = aFree_.erase(next);
  }
  if (next != aFree_.begin()) {
    const auto before = std::prev(next);
    if (before->first + before->second == iAt) {
      before->second += n;
      return;
    }
  }
  aFree_.emplace_hint(next, iAt, n);
}

void LargeBlockStore::trim(size_t nLimit) {
  while (counts_.nKept > nLimit) {
    auto best = aFree_.end();
    size_t nBestPages = 0;
    for (auto it = aFree_.begin(); it != aFree_.end(); ++it) {
      const uintptr_t iFirst = round_up(it->first, kLargeBlockPage);
      const uintptr_t iEnd = (it->first + it->second) / kLargeBlockPage * kLargeBlockPage;
      const size_t nPages = iEnd > iFirst ? (iEnd - iFirst) / kLargeBlockPage : 0;
      if (nPages > nBestPages) {
        best = it;
        nBestPages = nPages;
      }
    }
    if (best == aFree_.end()) return;
    // The pages at the top of the range go, as many as bring the kept bytes to the limit; the
    // bytes after the last whole page stay as a range of their own (when that entry cannot be
    // had, the whole range stays).
    const uintptr_t iBegin = best->first;
    const uintptr_t iEnd = iBegin + best->second;
    const uintptr_t iPagesEnd = iEnd / kLargeBlockPage * kLargeBlockPage;
    const size_t nWanted = round_up(counts_.nKept - nLimit, kLargeBlockPage) / kLargeBlockPage;
    const uintptr_t iCut = iPagesEnd - std::min(nWanted, nBestPages) * kLargeBlockPage;
    try {
      if (iEnd > iPagesEnd) aFree_.emplace(iPagesEnd, iEnd - iPagesEnd);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (iCut > iBegin) {
      best->second = iCut - iBegin;
    } else {
      aFree_.erase(best);
    }
    unmap(iCut, iPagesEnd - iCut);
    counts_.nKept -= iPagesEnd - iCut;
    counts_.nMapped -= iPagesEnd - iCut;
  }
}

namespace {

// The image's store lives as long as the process: blocks may be given back by destructors of
// other static objects, after this one would have been destroyed. It sits in a mapping of its own,
// which outlives the image when a host unloads it; under AddressSanitizer that mapping is a root
// of the leak check, so that the store's bookkeeping is not reported lost once the image's own
// data are gone.
void* store_space() {
  void* p = mmap(nullptr, sizeof(LargeBlockStore), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    alignas(LargeBlockStore) static unsigned char aSpace[sizeof(LargeBlockStore)];
    return aSpace;
  }
#ifdef VU_BLOCKS_ASAN
  __lsan_register_root_region(p, sizeof(LargeBlockStore));
#endif
  return p;
}

LargeBlockStore& image_store() {
  static LargeBlockStore* const pStore = ::new (store_space()) LargeBlockStore();
  return *pStore;
}

}  // namespace

void* take_large_block(size_t nBytes) noexcept {
  return image_store().take(nBytes);
}

bool give_back_large_block(void* p) noexcept {
  return image_store().give_back(p);
}

LargeBlockCounts large_block_counts() noexcept {
  return image_store().counts();
}

void trim_large_blocks(size_t nKeep) noexcept {
  image_store().keep_at_most(nKeep);
}

void restart_large_block_most() noexcept {
  image_store().restart_most_in_use();
}

}  // namespace host
