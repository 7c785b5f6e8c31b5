#pragma once
// Storage for the large work arrays of a BY group's imputations (the held records, the donor
// search's arrays): elements left uninitialised, as the arrays are written before they are read,
// and a large allocation 2 MB aligned and asked to live on huge pages, so that first touching it
// takes a few page faults instead of one per 4 KB page.

#include <cstddef>
#include <memory>
#include <utility>

namespace sequential {

// Allocations of this many bytes or more are rounded up to whole 2 MB huge pages.
inline constexpr size_t kBulkBytes = size_t{256} << 10;

// nBytes (at least kBulkBytes) of storage on huge pages where the system gives them; throws
// std::bad_alloc when refused. Given back by release_bulk.
void* allocate_bulk(size_t nBytes);
void release_bulk(void* p);

// An allocator that leaves new elements uninitialised and puts large arrays on huge pages.
template <typename T>
struct BulkAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = BulkAllocator<U>;
  };
  BulkAllocator() = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kBulkBytes) return std::allocator<T>::allocate(n);
    return static_cast<T*>(allocate_bulk(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kBulkBytes) {
      std::allocator<T>::deallocate(p, n);
    } else {
      release_bulk(p);
    }
  }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace sequential
