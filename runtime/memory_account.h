#pragma once
// The memory account of a step: the one SORTSIZE budget shared by everything that holds a step's
// data in memory for speed (DATA= rows kept after their parse, utility members, the host sort,
// the OUT= writer's kept number texts, and through the services xmresv/xmrels the module's held
// records). Each holder reserves its bytes before it takes them and gives them back when it lets
// them go; a holder refused takes its streamed path, so that together they stay within SORTSIZE.
// MemoryAccount is a total and what is left, reserved and given back from any thread;
// MemoryReservation is one holder's bytes, given back when it ends. The account is a member of
// the StepContext. The module's services: xmresv (0 granted, 1 refused, also when no step runs)
// and xmrels (vector 39, host/memory_account.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace rt {

// Bytes a step may still hold: a total (SORTSIZE) and what is left of it. Safe from any thread
// (the data set writer's thread reserves the kept texts). The stores of large blocks
// (host/large_blocks.h: the runtime's, and each one add_store names) keep blocks given back for
// reuse only within the room the account has: whenever a holder asks, they give whole pages kept
// beyond what is left (with the bytes just granted, which the holder may take from them) to the
// system, so that the step's memory stays within SORTSIZE and a fixed overhead.
class MemoryAccount {
 public:
  MemoryAccount() = default;
  // The stores add_store named are no longer trimmed by give_back_kept_blocks.
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // Sets the total once (a later call changes nothing); nothing is taken yet.
  void open(int64_t nTotal);
  bool opened() const { return bOpened_.load(std::memory_order_acquire); }
  // Takes nBytes (0 or more) when that much is left and the system has refused no memory since
  // open (runtime/base/memory_limit.h, refusal_count): true; else takes nothing: false. A refusal
  // by the system inside the budget sends every holder after it down its streamed path, as a
  // refusal by the budget would.
  bool reserve(int64_t nBytes);
  // Takes what is left up to nMost bytes when at least nLeast (> 0) are left and the system has
  // refused no memory since open: the bytes taken, else 0.
  int64_t reserve_up_to(int64_t nMost, int64_t nLeast);
  // Gives back nBytes that reserve took.
  void give_back(int64_t nBytes);
  int64_t left() const { return nLeft_.load(std::memory_order_relaxed); }
  int64_t total() const { return nTotal_; }
  // Adds the routine that trims another image's store to a byte count (the module's, xmkeep); a
  // routine given twice counts once, and at most kStores are kept. While the account lives, a
  // request the system refuses first empties that store too (give_back_kept_blocks of
  // runtime/base/large_memory.h).
  void add_store(void (*pKeep)(size_t nKeep));

  static constexpr int kStores = 4;

 private:
  // The stores keep given-back blocks within nRoom bytes.
  void keep_within(int64_t nRoom);
  // Whether the system refused memory since open (the stores then keep no given-back blocks).
  bool refused_by_system();

  std::once_flag once_;
  std::atomic<bool> bOpened_{false};
  int64_t nTotal_ = 0;
  int64_t nRefusalsAtOpen_ = 0;
  std::atomic<int64_t> nLeft_{0};
  std::atomic<void (*)(size_t)> aStore_[kStores] = {};
};

// The bytes one holder took from an account, given back when it lets them go or ends. Without an
// account (a holder made where no step runs, as in tests of its own) every request is granted and
// nothing is counted. Move-only; used by one thread at a time.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  explicit MemoryReservation(MemoryAccount* pAccount) : pAccount_(pAccount) {}
  ~MemoryReservation() { release(); }
  MemoryReservation(MemoryReservation&& other) noexcept
      : pAccount_(other.pAccount_), nBytes_(std::exchange(other.nBytes_, 0)) {}
  MemoryReservation& operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
      release();
      pAccount_ = other.pAccount_;
      nBytes_ = std::exchange(other.nBytes_, 0);
    }
    return *this;
  }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Takes nBytes more; false (nothing more taken) when the account refuses them.
  bool grow(int64_t nBytes) {
    if (pAccount_ == nullptr) return true;
    if (!pAccount_->reserve(nBytes)) return false;
    nBytes_ += nBytes;
    return true;
  }
  // Takes nLeast bytes more or, when more is left, up to nMost; returns the bytes taken, 0 when
  // not even nLeast is left (without an account: nMost).
  int64_t grow_up_to(int64_t nMost, int64_t nLeast) {
    if (pAccount_ == nullptr) return nMost;
    const int64_t n = pAccount_->reserve_up_to(nMost, nLeast);
    nBytes_ += n;
    return n;
  }
  // Holds exactly nBytes: grows or gives back the difference; false (holding what it held) when
  // growing is refused.
  bool resize(int64_t nBytes) {
    if (nBytes > nBytes_) return grow(nBytes - nBytes_);
    shrink(nBytes_ - nBytes);
    return true;
  }
  // Gives back nBytes of what it holds (at most all).
  void shrink(int64_t nBytes) {
    if (nBytes > nBytes_) nBytes = nBytes_;
    if (nBytes <= 0) return;
    pAccount_->give_back(nBytes);
    nBytes_ -= nBytes;
  }
  void release() { shrink(nBytes_); }
  int64_t bytes() const { return nBytes_; }
  MemoryAccount* account() const { return pAccount_; }

 private:
  MemoryAccount* pAccount_ = nullptr;
  int64_t nBytes_ = 0;
};

}  // namespace rt
