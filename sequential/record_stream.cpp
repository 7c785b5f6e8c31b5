// The records of a streamed pass a block at a time (record_stream.h).

#include "sequential/record_stream.h"

#include <algorithm>

#include "host/services.h"
#include "host/utility.h"
#include "record/observation_record.h"

namespace sequential {

namespace {

// The bytes of records read or written by one host call: large enough that a member on its file
// is read straight into the block rather than through the member's own buffer.
constexpr int64_t kBlockBytes = int64_t{256} << 10;

}  // namespace

RecordStream::RecordStream(record::RunState& rs, host::Handle hIn, host::Handle hOut, bool bFlags)
    : rs_(rs),
      hIn_(hIn),
      hOut_(hOut),
      bFlags_(bFlags),
      nLength_(rs.rec.recordLength),
      nFlagLength_(bFlags ? rs.rec.fcsFlagLength : 0),
      nRecord_(rs.stats.keptCount),
      nPerBlock_(std::max<int64_t>(1, kBlockBytes / std::max<int64_t>(rs.rec.recordLength, 1))),
      ownBuffer_(rs.rec.recordBuffer) {
  host::xcpoint(hIn_, host::kUtilityRewind);
  if (hOut_ != 0) host::xcpoint(hOut_, host::kUtilityTruncate);
  if (bFlags_) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
  // The records of a block stay 8-byte aligned as the run's record buffer is (their length is a
  // multiple of 8).
  aBlock_.resize(
      static_cast<size_t>(std::min(nPerBlock_, std::max<int64_t>(nRecord_, 1)) * nLength_));
  aFlags_.resize(static_cast<size_t>(nFlagLength_ * std::min(nPerBlock_, nRecord_)));
}

RecordStream::~RecordStream() {
  rs_.rec.recordBuffer = ownBuffer_;
}

bool RecordStream::flag_at(int64_t i, int32_t p) const {
  return record::FcsFlagRecord::flag(aFlags_.data() + i * nFlagLength_, p);
}

bool RecordStream::finish() {
  if (bWritten_ || bFailed_) return !bFailed_;
  bWritten_ = true;
  const auto nBytes = static_cast<int>(nInBlock_ * nLength_);
  if (host::xcwrite(hOut_, aBlock_.data(), nBytes) < 0) bFailed_ = true;
  return !bFailed_;
}

bool RecordStream::next_block() {
  if (bFailed_ || !finish()) return false;
  iBlockFirst_ += nInBlock_;
  nInBlock_ = std::min(nPerBlock_, nRecord_ - iBlockFirst_);
  iInBlock_ = -1;
  if (nInBlock_ <= 0) {
    nInBlock_ = 0;
    rs_.rec.recordBuffer = ownBuffer_;
    return false;
  }
  if (host::xcread(hIn_, aBlock_.data(), static_cast<int>(nInBlock_ * nLength_)) !=
          host::kUtilityOk ||
      (bFlags_ && host::xcread(rs_.files.fileFcs, aFlags_.data(),
                               static_cast<int>(nInBlock_ * nFlagLength_)) != host::kUtilityOk)) {
    bFailed_ = true;
    nInBlock_ = 0;
    rs_.rec.recordBuffer = ownBuffer_;
    return false;
  }
  bWritten_ = hOut_ == 0;
  return true;
}

}  // namespace sequential
