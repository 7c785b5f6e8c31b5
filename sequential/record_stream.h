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
  RecordStream(record::RunState& rs, host::Handle hIn, host::Handle hOut, bool bFlags);
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  // Gives the run its own record buffer back (what is left of the output is not written).
  ~RecordStream();

  // A record at a time: makes the next record current; false after the last, or when a read or
  // the write of the block before failed (failed()).
  bool next() {
    if (iInBlock_ + 1 < nInBlock_) {
      make_current(iInBlock_ + 1);
      return true;
    }
    if (!next_block()) return false;
    make_current(0);
    return true;
  }
  // The current record's index in the file (from 0) and its VUPFCS flag of position p (bFlags).
  int64_t index() const { return iBlockFirst_ + iInBlock_; }
  bool flag(int32_t p) const { return flag_at(iInBlock_, p); }

  // A block at a time: the next block of records (the block before written out first): false
  // after the last, or on a failure (failed()). Record i of the block (from 0 to count() - 1) is
  // record first() + i of the file.
  bool next_block();
  int64_t count() const { return nInBlock_; }
  int64_t first() const { return iBlockFirst_; }
  char* record(int64_t i) { return aBlock_.data() + i * nLength_; }
  bool flag_at(int64_t i, int32_t p) const;
  // Makes record i of the block the run's current record.
  void make_current(int64_t i) {
    iInBlock_ = i;
    rs_.rec.recordBuffer = {record(i), static_cast<size_t>(nLength_)};
  }

  // Writes the records not yet written (the output's last block); false when a write failed.
  bool finish();
  bool failed() const { return bFailed_; }

 private:
  record::RunState& rs_;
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
