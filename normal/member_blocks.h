#pragma once
// Utility-member records written and read a block at a time (32 KiB a host call, a size that the
// allocator serves again from memory already touched), for the reading pass and the pattern
// sort, which make and take their members record by record; and the records of a member held in
// memory, read and rewritten in place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/services.h"
#include "host/types.h"
#include "host/utility.h"

namespace normal {

// Appends records to a member at its position: they go out when the block is full and at
// flush(). The caller flushes before the member is read or positioned.
class MemberWriter {
 public:
  explicit MemberWriter(host::Handle member) : member_(member) {}

  // Appends n bytes; false when writing out the full block failed.
  bool add(const void* p, size_t n) {
    if (!aBlock_.empty() && aBlock_.size() + n > kBlockBytes && !flush()) return false;
    if (aBlock_.capacity() == 0) aBlock_.reserve(std::max(kBlockBytes, n));
    const auto* pBytes = static_cast<const char*>(p);
    aBlock_.insert(aBlock_.end(), pBytes, pBytes + n);
    return true;
  }
  // Writes out what the block holds; false when the member refused it.
  bool flush() {
    if (aBlock_.empty()) return true;
    const int status = host::xcwrite(member_, aBlock_.data(), static_cast<int>(aBlock_.size()));
    aBlock_.clear();
    return status >= 0;
  }

 private:
  static constexpr size_t kBlockBytes = size_t{32} << 10;
  host::Handle member_;
  std::vector<char> aBlock_;
};

// Reads nRecords records of nLength bytes from a member's position, a block at a time.
class MemberReader {
 public:
  MemberReader(host::Handle member, int64_t nLength, int64_t nRecords)
      : member_(member),
        nLength_(static_cast<size_t>(nLength)),
        nLeft_(nRecords),
        nPerBlock_(std::max<int64_t>(1, static_cast<int64_t>(kBlockBytes) / nLength)) {}

  // The next record (valid until the next call), or null when the member cannot give it: past
  // the records announced, or the host's read failed (reported by the host); status() says which.
  const char* next() {
    if (iNext_ == nHeld_) {
      const int64_t n = std::min(nLeft_, nPerBlock_);
      if (n <= 0) {
        status_ = host::kUtilityEnd;
        return nullptr;
      }
      aBlock_.resize(static_cast<size_t>(n) * nLength_);
      status_ = host::xcread(member_, aBlock_.data(), static_cast<int>(aBlock_.size()));
      if (status_ != host::kUtilityOk) return nullptr;
      nLeft_ -= n;
      nHeld_ = n;
      iNext_ = 0;
    }
    return aBlock_.data() + static_cast<size_t>(iNext_++) * nLength_;
  }
  // Why next() gave null: kUtilityEnd past the records announced, else the host's read status.
  int status() const { return status_; }

 private:
  static constexpr size_t kBlockBytes = size_t{32} << 10;
  host::Handle member_;
  size_t nLength_;
  int64_t nLeft_;  // records not yet read from the member
  int64_t nPerBlock_;
  int64_t nHeld_ = 0;  // records in the block
  int64_t iNext_ = 0;  // the next of them
  int status_ = host::kUtilityOk;
  std::vector<char> aBlock_;
};

// The records of a member held in memory, read and rewritten where they lie (xcview): record i
// is the nLength bytes at byte i * nLength; one that spans two pieces of the member is copied
// piece by piece. Valid until the member is next written through its handle, truncated or closed.
class MemberRecords {
 public:
  // Maps the member's pieces; false when its bytes are in its file or it holds fewer than
  // nRecords records.
  bool open(host::Handle member, int64_t nLength, int64_t nRecords) {
    nLength_ = nLength;
    aPiece_.clear();
    aSpanPiece_.clear();
    const int64_t nWant = nLength * nRecords;
    for (int64_t iAt = 0; iAt < nWant;) {
      char* p = nullptr;
      int64_t n = 0;
      if (host::xcview(member, iAt, &p, &n) != host::kUtilityOk || n <= 0) return false;
      aPiece_.push_back({iAt, p, n});
      iAt += n;
      // The spans that begin in this piece.
      while (static_cast<int64_t>(aSpanPiece_.size() << kSpanBits) < iAt) {
        aSpanPiece_.push_back(static_cast<uint32_t>(aPiece_.size() - 1));
      }
    }
    return true;
  }
  // Copies record i to pTo.
  void get(int64_t i, char* pTo) const {
    move(i, [&](char* pIn, int64_t iDone, int64_t n) {
      std::memcpy(pTo + iDone, pIn, static_cast<size_t>(n));
    });
  }
  // Copies pFrom over record i.
  void put(int64_t i, const char* pFrom) {
    move(i, [&](char* pIn, int64_t iDone, int64_t n) {
      std::memcpy(pIn, pFrom + iDone, static_cast<size_t>(n));
    });
  }
  // Record i where it lies, or null when it spans two pieces (get() and put() then serve).
  char* at(int64_t i) const {
    if (aPiece_.empty()) return nullptr;
    const int64_t iAt = i * nLength_;
    const Piece& piece = aPiece_[piece_of(iAt)];
    const int64_t iIn = iAt - piece.iBegin;
    return iIn + nLength_ <= piece.n ? piece.p + iIn : nullptr;
  }

 private:
  struct Piece {
    int64_t iBegin;
    char* p;
    int64_t n;
  };
  // The piece that holds byte iAt of the member (within the pieces mapped): from the piece of the
  // start of iAt's 64 KiB, as many steps on as pieces begin between (none or one, as the pieces of
  // a member held in memory are 64 KiB or more), so that records taken in no order (a
  // permutation's) find theirs at once among many pieces.
  size_t piece_of(int64_t iAt) const {
    const auto iSpan = static_cast<size_t>(iAt >> kSpanBits);
    size_t k = iSpan < aSpanPiece_.size() ? aSpanPiece_[iSpan] : aPiece_.size() - 1;
    while (k + 1 < aPiece_.size() && aPiece_[k + 1].iBegin <= iAt) ++k;
    return k;
  }
  static constexpr int kSpanBits = 16;
  // Calls copy(bytes in the member, offset in the record, count) for each stretch of record i.
  template <typename Copy>
  void move(int64_t i, const Copy& copy) const {
    int64_t iAt = i * nLength_;
    auto it = aPiece_.begin() + static_cast<std::ptrdiff_t>(piece_of(iAt));
    for (int64_t iDone = 0; iDone < nLength_; ++it) {
      const int64_t iIn = iAt - it->iBegin;
      const int64_t n = std::min(nLength_ - iDone, it->n - iIn);
      copy(it->p + iIn, iDone, n);
      iDone += n;
      iAt += n;
    }
  }

  int64_t nLength_ = 0;
  std::vector<Piece> aPiece_;
  std::vector<uint32_t> aSpanPiece_;  // per 64 KiB of the member, the piece of its first byte
};

}  // namespace normal
