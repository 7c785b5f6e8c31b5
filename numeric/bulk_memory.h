#pragma once
// Storage for the large arrays of the module (a BY group's held records and donor search arrays,
// the records held for the pattern sort): left uninitialised, as the arrays are written before
// they are read, and a large allocation taken from the store of large blocks
// (host/large_blocks.h): on huge pages, so that first touching it takes a few page faults instead
// of one per 4 KB page, and reusing the pages of arrays freed before it.
//
// `try_allocate_bulk` returns null when refused, `allocate_bulk` throws std::bad_alloc,
// `release_bulk` gives a block back; the storage is not zero-filled. A block at or above the
// caller's threshold comes from the module's store of large blocks: huge pages, since a first touch
// of 4 KB pages is costly; 64 KB granules, so that small arrays share a page; blocks given back
// kept within a cap and reused, since a first touch of any page costs its zeroing; filled with a
// poison byte in builds with assertions. `BulkAllocator` leaves new elements uninitialised and puts
// arrays of 256 KB (`kBulkBytes`, or the threshold its second parameter gives) or more there: the
// held records, their missing-value list, the logistic fit's rows and workspace, and the donor
// search's arrays from 16 KB on (sequential/). The pattern sort's block of records held in memory
// (normal/pattern_sort.cpp) goes there from 2 MB on.

#include <cstddef>
#include <memory>
#include <utility>

namespace numeric {

inline constexpr size_t kHugePage = size_t{2} << 20;

// BulkAllocator's arrays of this many bytes or more go on huge pages.
inline constexpr size_t kBulkBytes = size_t{256} << 10;

// nBytes of storage, not zero-filled: from nHugeFrom bytes on a block of the store of large blocks
// (64 KB aligned, on huge pages where the system gives them, filled with the store's poison byte
// in builds with assertions), below it ordinary storage. Null when the system refuses the memory.
// Given back by release_bulk (null is ignored).
void* try_allocate_bulk(size_t nBytes, size_t nHugeFrom) noexcept;
// The same, throwing std::bad_alloc when refused (operator new asked once more, so that its
// refusal records the size).
void* allocate_bulk(size_t nBytes, size_t nHugeFrom);
void release_bulk(void* p) noexcept;
// Asks that the whole 2 MB pages within [p, p + nBytes), storage from elsewhere not yet touched,
// live on huge pages where the system gives them (only advice), so that first touching a large
// array from a pool takes a few page faults instead of one per 4 KB.
void advise_huge_pages(void* p, size_t nBytes) noexcept;

// An allocator that leaves new elements uninitialised and puts arrays of nHugeFrom bytes or more
// (kBulkBytes unless the user of the arrays knows better) on huge pages.
template <typename T, size_t nHugeFrom = kBulkBytes>
struct BulkAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = BulkAllocator<U, nHugeFrom>;
  };
  BulkAllocator() = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U, nHugeFrom>&) {}

  T* allocate(size_t n) { return static_cast<T*>(allocate_bulk(n * sizeof(T), nHugeFrom)); }
  void deallocate(T* p, size_t /*n*/) { release_bulk(p); }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace numeric
