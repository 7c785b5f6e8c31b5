#pragma once
// Storage of the runtime's large arrays (data set columns, file buffers, the chunks of utility
// files held in memory), not zero-filled: blocks of kLargeFrom bytes and more come from the store
// of large blocks (host/large_blocks.h), on 2 MB huge pages and reused once given back, so that
// filling a column of a million numbers takes a few page faults instead of thousands, and a
// column made after another was freed takes none. The store hands out 64 KB granules of its huge
// pages and keeps blocks given back for reuse, within a cap. Users: the data set columns, the
// data library's cursor and writer buffers, the buffer of a utility file and the chunks of one
// held in memory.

#include <cstddef>
#include <utility>

namespace rt {

inline constexpr size_t kHugePage = size_t{2} << 20;
// Blocks of this many bytes or more come from the store of large blocks; smaller ones from the
// ordinary allocator.
inline constexpr size_t kLargeFrom = size_t{256} << 10;

// nBytes of storage, not zero-filled; throws std::bad_alloc when refused (more than the memory
// ceiling of runtime/base/memory_limit.h, without asking the system; or refused by it), after
// noting the refusal. Given back by release_large with the same size.
void* allocate_large(size_t nBytes);
void release_large(void* p, size_t nBytes);
// The same from nFrom bytes on instead of kLargeFrom (nFrom at least the store's granule of
// 64 KiB, so that a small block takes no more than its granule): given back by release_large
// with the same size and nFrom.
void* allocate_large(size_t nBytes, size_t nFrom);
void release_large(void* p, size_t nBytes, size_t nFrom);

// Allocator of the runtime's large arrays (data set columns, the sort's buffers): storage from
// allocate_large, so that an array of kLargeFrom bytes or more sits on huge pages and reuses the
// pages of arrays freed before it.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { release_large(p, n * sizeof(T)); }
  bool operator==(const LargeAllocator&) const { return true; }
};

// Gives whole pages of the blocks given back beyond nKeep bytes to the system (the store keeps
// at most kLargeBlockKeep of them in any case): the step's memory account keeps them only within
// the room it has left.
void keep_large_at_most(size_t nKeep) noexcept;

// Gives every whole free page that the stores of large blocks keep back to the system: the
// runtime's store and those of the other images named by add_large_store. Called when the system
// refuses a request (allocate_large, and `vu`'s operator new) before it is asked again, so that
// blocks kept for reuse never cost a step the memory it needs.
void give_back_kept_blocks() noexcept;
// Names the routine that trims another image's store to a byte count (the module's), for
// give_back_kept_blocks until remove_large_store; at most four are named at once (a fifth is not).
void add_large_store(void (*pKeep)(size_t nKeep)) noexcept;
void remove_large_store(void (*pKeep)(size_t nKeep)) noexcept;

// Bytes from allocate_large (from nFrom bytes on, as allocate_large with nFrom takes them), not
// zero-filled; empty when default-made.
class LargeBytes {
 public:
  LargeBytes() = default;
  explicit LargeBytes(size_t n, size_t nFrom = kLargeFrom)
      : p_(static_cast<char*>(allocate_large(n, nFrom))), n_(n), nFrom_(nFrom) {}
  LargeBytes(LargeBytes&& other) noexcept
      : p_(std::exchange(other.p_, nullptr)),
        n_(std::exchange(other.n_, 0)),
        nFrom_(other.nFrom_) {}
  LargeBytes& operator=(LargeBytes&& other) noexcept {
    std::swap(p_, other.p_);
    std::swap(n_, other.n_);
    std::swap(nFrom_, other.nFrom_);
    return *this;
  }
  LargeBytes(const LargeBytes&) = delete;
  LargeBytes& operator=(const LargeBytes&) = delete;
  ~LargeBytes() {
    if (p_ != nullptr) release_large(p_, n_, nFrom_);
  }
  char* data() const { return p_; }
  size_t size() const { return n_; }
  // Makes the block n bytes long, keeping its first nKeep (at most both sizes) bytes; the rest is
  // not zero-filled. Throws std::bad_alloc when refused, leaving the block as it was.
  void resize(size_t n, size_t nKeep);

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
  size_t nFrom_ = kLargeFrom;
};

}  // namespace rt
