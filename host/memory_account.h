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
// running step's: keep one no longer than the run of the procedure.

#include <cstdint>
#include <utility>

#include "host/services.h"

namespace host {

// Bytes one holder took from the step's account. Move-only; used by one thread at a time.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  ~MemoryReservation() { release(); }
  MemoryReservation(MemoryReservation&& other) noexcept
      : nBytes_(std::exchange(other.nBytes_, 0)) {}
  MemoryReservation& operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
      release();
      nBytes_ = std::exchange(other.nBytes_, 0);
    }
    return *this;
  }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Takes nBytes more of the account: true when granted; false when refused (nothing more is
  // held; what was held stays held).
  bool reserve(int64_t nBytes) {
    if (nBytes < 0 || xmresv(nBytes) != 0) return false;
    nBytes_ += nBytes;
    return true;
  }
  // Gives back everything held.
  void release() {
    if (nBytes_ > 0) xmrels(nBytes_);
    nBytes_ = 0;
  }
  // The bytes held.
  int64_t bytes() const { return nBytes_; }

 private:
  int64_t nBytes_ = 0;
};

}  // namespace host
