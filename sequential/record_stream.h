#pragma once
// The records of a pass that are not held in memory, read from the pass's input file a block at
// a time: each in turn becomes the run's current record where it lies in the block (the record
// buffer is pointed at it), so that the callbacks read it and a model rewrites it in place, and
// with an output file each block goes out whole once its records are done. Under the FCS cycles
// the VUPFCS flags come a block at a time alongside. The REG and REGPMM passes over streamed
// records use it (regression.cpp, streamed_donors.cpp) instead of a host call per record.

#include <cstdint>
#include <span>
#include <vector>

#include "host/types.h"
#include "record/run_state.h"

namespace sequential {

class RecordStream {
 public:
  // The rs.stats.keptCount records of hIn from its start; with hOut (not 0) written there from
  // its start; with bFlags the VUPFCS flags read from the start of rs.files.fileFcs alongside.
  RecordStream(frame::RunState& rs, host::Handle hIn, host::Handle hOut, bool bFlags);
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  // Gives the run its own record buffer back (what is left of the output is not written).
  ~RecordStream();

  // Makes the next record current: false after the last, or when a read or the write of the
  // block before failed (failed()).
  bool next() {
    if (++iInBlock_ < nInBlock_) {
      rs_.rec.recordBuffer = {aBlock_.data() + iInBlock_ * nLength_, static_cast<size_t>(nLength_)};
      return true;
    }
    return next_block();
  }
  // The current record's index in the file (from 0).
  int64_t index() const { return iBlockFirst_ + iInBlock_; }
  // The current record's VUPFCS flag of position p (bFlags).
  bool flag(int32_t p) const;
  // Writes the records not yet written (the output's last block); false when a write failed.
  bool finish();
  bool failed() const { return bFailed_; }

 private:
  bool next_block();

  frame::RunState& rs_;
  host::Handle hIn_;
  host::Handle hOut_;
  bool bFlags_;
  int64_t nLength_;
  int64_t nFlagLength_;
  int64_t nRecord_;
  int64_t nPerBlock_;
  std::span<char> ownBuffer_;
  std::vector<char> aBlock_;
  std::vector<char> aFlags_;
  int64_t iBlockFirst_ = 0;  // the index of the block's first record
  int64_t nInBlock_ = 0;
  int64_t iInBlock_ = -1;
  bool bWritten_ = true;  // the block in hand is written (or there is no output)
  bool bFailed_ = false;
};

}  // namespace sequential
