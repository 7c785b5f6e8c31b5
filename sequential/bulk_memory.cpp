// Huge-page storage of the large work arrays (bulk_memory.h).

#include "sequential/bulk_memory.h"

#include <new>

#include <sys/mman.h>

namespace sequential {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t rounded(size_t nBytes) {
  return (nBytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* allocate_bulk(size_t nBytes) {
  const size_t nRounded = rounded(nBytes);
  void* p = ::operator new (nRounded, std::align_val_t{kHugePage});
  // Only advice: without huge pages the storage is used as it is.
  madvise(p, nRounded, MADV_HUGEPAGE);
  return p;
}

void release_bulk(void* p) {
  ::operator delete (p, std::align_val_t{kHugePage});
}

}  // namespace sequential
