#pragma once
// The module's share of the step's memory account: SORTSIZE is the one budget of everything that
// holds the step's data in memory for speed (the host's DATA= rows, utility members, sorts and
// kept texts, and the module's held records, stores and donor arrays). A holder reserves the bytes
// it is about to take before it takes them and gives them back when it frees them; a holder whose
// reservation is refused takes its streamed path (the utility files) instead, so that together
// the holders stay within SORTSIZE. Memory a pass needs whatever the data (a few blocks of
// records, work vectors) is not reserved.
//
//   host::MemoryReservation held;
//   if (!held.reserve(nRecord * nLength)) return false;  // refused: stay on the files
//   ... allocate and fill; `held` lives as long as the memory does ...
//   held.release();                                       // or its destructor
//
// Through the host services xmresv/xmrels (vector 39); safe from any thread. Reservations are the
// running step's: keep one no longer than the run of the procedure. The driver gives the account
// the module's store of large blocks at the start of the step (xmkeep), so that the blocks kept
// there for reuse once given back stay within the room the account has left, as the host's do.

#include <atomic>
#include <cstdint>
#include <utility>

#include "host/services.h"

namespace host {

// A share of the step's account that the imputations of one worker thread reserve from instead
// of the account itself: the driver takes its bytes from the account (`funding`) before the
// worker starts, and the worker's holders reserve within it, so that what one worker is granted
// depends on its own holders alone, never on how far the other workers have got. A share is used
// by one thread at a time (the worker, then the thread its work is handed to); `bRefused` tells
// that a reservation was refused within it.
struct AccountShare {
  int64_t nLimit = 0;
  int64_t nUsed = 0;
  bool bRefused = false;
  int64_t nFunding = 0;  // bytes of the account held for the share (given back by its owner)
};

// The share the calling thread reserves from; null: the step's account.
inline thread_local AccountShare* tAccountShare = nullptr;

// The module's bytes held from the step's account now, and the most held since the last
// `mark_reserved_peak`: what one imputation took at most, measured on the driver thread before
// the workers are sized.
inline std::atomic<int64_t> gReservedNow{0};
inline std::atomic<int64_t> gReservedPeak{0};
inline std::atomic<int64_t> gReservationsRefused{0};
inline void mark_reserved_peak() {
  gReservedPeak.store(gReservedNow.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
inline int64_t reserved_now() {
  return gReservedNow.load(std::memory_order_relaxed);
}
inline int64_t reserved_peak() {
  return gReservedPeak.load(std::memory_order_relaxed);
}
// How many reservations the account has refused so far.
inline int64_t reservations_refused() {
  return gReservationsRefused.load(std::memory_order_relaxed);
}

// Bytes one holder took from the step's account. Move-only; used by one thread at a time.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  ~MemoryReservation() { release(); }
  MemoryReservation(MemoryReservation&& other) noexcept
      : nBytes_(std::exchange(other.nBytes_, 0)), pShare_(std::exchange(other.pShare_, nullptr)) {}
  MemoryReservation& operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
      release();
      nBytes_ = std::exchange(other.nBytes_, 0);
      pShare_ = std::exchange(other.pShare_, nullptr);
    }
    return *this;
  }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Takes nBytes more of the account: true when granted; false when refused (nothing more is
  // held; what was held stays held).
  // Within the calling thread's share when it has one (and the reservation holds nothing from
  // elsewhere).
  bool reserve(int64_t nBytes) {
    if (nBytes < 0) return false;
    AccountShare* pShare = nBytes_ > 0 ? pShare_ : tAccountShare;
    if (pShare != nullptr) {
      if (nBytes > pShare->nLimit - pShare->nUsed) {
        pShare->bRefused = true;
        return false;
      }
      pShare->nUsed += nBytes;
      pShare_ = pShare;
    } else {
      if (xmresv(nBytes) != 0) {
        gReservationsRefused.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      const int64_t nNow = gReservedNow.fetch_add(nBytes, std::memory_order_relaxed) + nBytes;
      int64_t nPeak = gReservedPeak.load(std::memory_order_relaxed);
      while (nNow > nPeak && !gReservedPeak.compare_exchange_weak(nPeak, nNow)) {
      }
    }
    nBytes_ += nBytes;
    return true;
  }
  // Gives back everything held (to the share it came from).
  void release() {
    if (nBytes_ > 0) {
      if (pShare_ != nullptr) {
        pShare_->nUsed -= nBytes_;
      } else {
        gReservedNow.fetch_sub(nBytes_, std::memory_order_relaxed);
        xmrels(nBytes_);
      }
    }
    nBytes_ = 0;
    pShare_ = nullptr;
  }
  // The bytes held.
  int64_t bytes() const { return nBytes_; }

 private:
  int64_t nBytes_ = 0;
  AccountShare* pShare_ = nullptr;
};

}  // namespace host
