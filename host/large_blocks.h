#pragma once
// The store of large blocks that the module's work arrays (numeric/bulk_memory.h) and the
// runtime's columns and buffers (runtime/base/large_memory.h) are carved from: memory on 2 MB huge
// pages, handed out in 64 KB granules, and kept when given back so that a later block reuses
// pages already touched instead of pages the system must map and zero again. Each loaded image
// (the module, the runtime) has one store; every call is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

namespace host {

inline constexpr size_t kLargeBlockPage = size_t{2} << 20;  // the huge page
inline constexpr size_t kLargeBlockGrain = size_t{64} << 10;
// The bytes of given-back blocks the image's store keeps at most.
inline constexpr size_t kLargeBlockKeep = size_t{32} << 20;
// The byte every block is filled with when handed out by a build with assertions (no NDEBUG),
// so that a caller reading before it writes sees it rather than zeros.
inline constexpr unsigned char kLargeBlockPoison = 0xA5;

// What a store holds, for tests and benchmarks: bytes in blocks handed out (granule-rounded),
// bytes kept free, bytes mapped in all.
struct LargeBlockCounts {
  size_t nInUse = 0;
  size_t nKept = 0;
  size_t nMapped = 0;
  size_t nMostInUse = 0;  // the most bytes in use at once since the store began or was asked
};

// A store: free ranges kept by address, merged with their neighbours, and the blocks in use.
class LargeBlockStore {
 public:
  // nKeep: the bytes of given-back blocks kept at most (whole free pages beyond go back to the
  // system).
  explicit LargeBlockStore(size_t nKeep = kLargeBlockKeep) : nKeep_(nKeep) {}
  // Gives every mapping back; blocks still in use become invalid.
  ~LargeBlockStore();
  LargeBlockStore(const LargeBlockStore&) = delete;
  LargeBlockStore& operator=(const LargeBlockStore&) = delete;

  // nBytes of storage, 64 KB aligned, not zero-filled: the smallest kept free range that holds it
  // (its lowest address on a tie), from its start, else a fresh mapping of whole huge pages,
  // those the block covers whole advised onto huge pages where the system gives them, the free
  // room past it left on small pages, so that a small block taken there later makes resident only
  // what it touches (before it, whole kept pages beyond nKeep less the mapping go back to the
  // system). Null when the system refuses the memory or
  // the size cannot be rounded.
  void* take(size_t nBytes) noexcept;
  // Gives back a block of take: true; false (nothing done) for a pointer that is no block of this
  // store (null among them), which the caller frees its own way.
  bool give_back(void* p) noexcept;
  LargeBlockCounts counts() noexcept;
  // Gives whole free pages back to the system until at most nLimit bytes of given-back blocks are
  // kept (or no free range holds a whole page); nothing while another call holds the store.
  void keep_at_most(size_t nLimit) noexcept;
  // Starts the count of the most bytes in use at once again from those in use now.
  void restart_most_in_use() noexcept;

 private:
  void* take_locked(size_t nRounded);
  // Adds [iAt, iAt + n) to the free ranges, merged with the ranges it touches.
  void add_free(uintptr_t iAt, size_t n);
  // Gives whole free pages back to the system, those of the largest ranges first, until at most
  // nLimit bytes are kept or no free range holds a whole page.
  void trim(size_t nLimit);

  size_t nKeep_;
  std::mutex mutex_;
  std::map<uintptr_t, size_t> aFree_;             // start -> length, no two touching
  std::unordered_map<uintptr_t, size_t> aInUse_;  // start -> granule-rounded length
  LargeBlockCounts counts_;
};

// The image's store: the blocks of numeric::allocate_bulk and rt::allocate_large.
void* take_large_block(size_t nBytes) noexcept;
bool give_back_large_block(void* p) noexcept;
LargeBlockCounts large_block_counts() noexcept;
void trim_large_blocks(size_t nKeep) noexcept;
void restart_large_block_most() noexcept;

}  // namespace host
