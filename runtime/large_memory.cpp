// Huge-page storage of the runtime's large arrays (large_memory.h).
#include "runtime/large_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace rt {

void* allocate_large(size_t nBytes) {
  if (nBytes < kHugePage) return ::operator new(nBytes);
  // A size that cannot be rounded up to whole pages is refused, not wrapped round to a small block.
  if (nBytes > ~size_t{0} - kHugePage) throw std::bad_alloc();
  const size_t nRounded = (nBytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, nRounded);
  if (p == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the storage is used as it is.
  madvise(p, nRounded, MADV_HUGEPAGE);
  return p;
}

void release_large(void* p, size_t nBytes) {
  if (nBytes < kHugePage) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

void LargeBytes::resize(size_t n, size_t nKeep) {
  LargeBytes bigger(n);
  if (nKeep > 0) std::memcpy(bigger.p_, p_, nKeep);
  *this = std::move(bigger);
}

}  // namespace rt
