// Huge-page storage of the runtime's large arrays (large_memory.h).
#include "runtime/base/large_memory.h"

#include <atomic>
#include <cstring>
#include <new>

#include "host/large_blocks.h"
#include "runtime/base/memory_limit.h"

namespace rt {

namespace {

std::atomic<void (*)(size_t)> gStores[4] = {};

}  // namespace

void give_back_kept_blocks() noexcept {
  host::trim_large_blocks(0);
  for (const std::atomic<void (*)(size_t)>& slot : gStores) {
    if (void (*pKeep)(size_t) = slot.load(); pKeep != nullptr) pKeep(0);
  }
}

void add_large_store(void (*pKeep)(size_t nKeep)) noexcept {
  for (std::atomic<void (*)(size_t)>& slot : gStores) {
    void (*pEmpty)(size_t) = nullptr;
    if (slot.compare_exchange_strong(pEmpty, pKeep)) return;
  }
}

void remove_large_store(void (*pKeep)(size_t nKeep)) noexcept {
  for (std::atomic<void (*)(size_t)>& slot : gStores) {
    void (*pNamed)(size_t) = pKeep;
    if (slot.compare_exchange_strong(pNamed, nullptr)) return;
  }
}

void* allocate_large(size_t nBytes) {
  return allocate_large(nBytes, kLargeFrom);
}

void release_large(void* p, size_t nBytes) {
  release_large(p, nBytes, kLargeFrom);
}

void* allocate_large(size_t nBytes, size_t nFrom) {
  // A block above what the system can give is refused without asking for it.
  if (nBytes > static_cast<size_t>(memory_ceiling())) {
    note_refusal("a block of the runtime's large storage", static_cast<int64_t>(nBytes));
    throw std::bad_alloc();
  }
  if (nBytes < nFrom) return ::operator new(nBytes);
  void* p = host::take_large_block(nBytes);
  if (p == nullptr) {
    // Pages kept for reuse that do not fit the block go back to the system for it.
    give_back_kept_blocks();
    p = host::take_large_block(nBytes);
  }
  if (p == nullptr) {
    note_refusal("a block of the runtime's large storage", static_cast<int64_t>(nBytes));
    throw std::bad_alloc();
  }
  return p;
}

void release_large(void* p, size_t nBytes, size_t nFrom) {
  if (nBytes < nFrom) {
    ::operator delete(p);
  } else {
    host::give_back_large_block(p);
  }
}

void keep_large_at_most(size_t nKeep) noexcept {
  host::trim_large_blocks(nKeep);
}

void LargeBytes::resize(size_t n, size_t nKeep) {
  LargeBytes bigger(n, nFrom_);
  if (nKeep > 0) std::memcpy(bigger.p_, p_, nKeep);
  *this = std::move(bigger);
}

}  // namespace rt
