// Huge-page storage of the module's large arrays (bulk_memory.h).

#include "numeric/bulk_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include "host/large_blocks.h"

namespace numeric {

namespace {
constexpr size_t kNeverGivenBytes = size_t{1} << 40;
}  // namespace

void* try_allocate_bulk(size_t nBytes, size_t nHugeFrom) noexcept {
  // Below the threshold: malloc's own alignment, enough for any element type.
  if (nBytes < nHugeFrom) return std::malloc(std::max<size_t>(nBytes, 1));
  return host::take_large_block(nBytes);
}

void* allocate_bulk(size_t nBytes, size_t nHugeFrom) {
  if (void* p = try_allocate_bulk(nBytes, nHugeFrom)) return p;
  // Past a terabyte no machine this runs on gives the request (and a sanitizer's allocator stops
  // the process rather than refuse it): refused at once.
  if (nBytes > kNeverGivenBytes) throw std::bad_alloc();
  // The store refused (its blocks are whole granules): ordinary storage, when the system gives it
  // there (release_bulk frees it).
  if (nBytes >= nHugeFrom) {
    if (void* p = std::malloc(nBytes)) return p;
  }
  // Refused: the request is made of operator new, whose refusal is the process's one record of
  // how many bytes were asked for (`vu` notes it for the step's end). Given there after all (it
  // first gives the blocks kept for reuse back to the system), it is given back and asked of
  // malloc again, which release_bulk frees: a step never ends for memory it was given, nor
  // without the bytes it asked for.
  for (int iTry = 0; iTry < 2; ++iTry) {
    ::operator delete(::operator new(nBytes));
    if (void* p = std::malloc(nBytes)) return p;
  }
  throw std::bad_alloc();
}

void release_bulk(void* p) noexcept {
  if (!host::give_back_large_block(p)) std::free(p);
}

void advise_huge_pages(void* p, size_t nBytes) noexcept {
  const auto iBegin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t iFirst = (iBegin + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t iEnd = (iBegin + nBytes) / kHugePage * kHugePage;
  if (iEnd > iFirst) madvise(reinterpret_cast<void*>(iFirst), iEnd - iFirst, MADV_HUGEPAGE);
}

}  // namespace numeric
