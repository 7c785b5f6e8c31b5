// The memory account of a step: the SORTSIZE budget shared by every holder of the step's data in
// memory. Defines what runtime/memory_account.h declares.
#include "runtime/memory_account.h"

#include <algorithm>

#include "runtime/base/large_memory.h"
#include "runtime/base/memory_limit.h"

namespace rt {

void MemoryAccount::open(int64_t nTotal) {
  std::call_once(once_, [&] {
    nTotal_ = nTotal > 0 ? nTotal : 0;
    nRefusalsAtOpen_ = refusal_count();
    nLeft_.store(nTotal_, std::memory_order_relaxed);
    bOpened_.store(true, std::memory_order_release);
  });
}

bool MemoryAccount::refused_by_system() {
  if (refusal_count() == nRefusalsAtOpen_) return false;
  // The system has less than the budget: what holders give back goes to the step's working
  // storage, and the stores keep none of it.
  keep_within(0);
  return true;
}

bool MemoryAccount::reserve(int64_t nBytes) {
  if (nBytes <= 0) return nBytes == 0;
  if (refused_by_system()) return false;
  int64_t nLeft = nLeft_.load(std::memory_order_relaxed);
  do {
    if (nBytes > nLeft) {
      keep_within(nLeft);
      return false;
    }
  } while (!nLeft_.compare_exchange_weak(nLeft, nLeft - nBytes, std::memory_order_relaxed));
  keep_within(nLeft);
  return true;
}

int64_t MemoryAccount::reserve_up_to(int64_t nMost, int64_t nLeast) {
  nLeast = std::max<int64_t>(nLeast, 1);
  if (nMost < nLeast || refused_by_system()) return 0;
  int64_t nLeft = nLeft_.load(std::memory_order_relaxed);
  int64_t nTake = 0;
  do {
    if (nLeft < nLeast) {
      keep_within(nLeft);
      return 0;
    }
    nTake = std::min(nMost, nLeft);
  } while (!nLeft_.compare_exchange_weak(nLeft, nLeft - nTake, std::memory_order_relaxed));
  keep_within(nLeft);
  return nTake;
}

MemoryAccount::~MemoryAccount() {
  for (const std::atomic<void (*)(size_t)>& slot : aStore_) {
    if (void (*pKeep)(size_t) = slot.load(); pKeep != nullptr) remove_large_store(pKeep);
  }
}

void MemoryAccount::add_store(void (*pKeep)(size_t nKeep)) {
  for (std::atomic<void (*)(size_t)>& slot : aStore_) {
    void (*pEmpty)(size_t) = nullptr;
    if (slot.compare_exchange_strong(pEmpty, pKeep)) {
      add_large_store(pKeep);
      return;
    }
    if (pEmpty == pKeep) return;
  }
}

void MemoryAccount::keep_within(int64_t nRoom) {
  // Blocks kept beyond the room would add to the step's memory what its holders have reserved.
  const auto nKeep = static_cast<size_t>(std::max<int64_t>(nRoom, 0));
  keep_large_at_most(nKeep);
  for (const std::atomic<void (*)(size_t)>& slot : aStore_) {
    if (void (*pKeep)(size_t) = slot.load(); pKeep != nullptr) pKeep(nKeep);
  }
}

void MemoryAccount::give_back(int64_t nBytes) {
  if (nBytes > 0) nLeft_.fetch_add(nBytes, std::memory_order_relaxed);
}

}  // namespace rt
