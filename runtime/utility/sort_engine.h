#pragma once
// The host sort's engine: a stable sort of fixed-length records by 8-byte double keys, ascending,
// missing values first in the order of their codes. Records are sorted in memory up to a memory
// budget; beyond it, sorted runs go to temporary files in the work folder and are merged (k-way,
// in as many passes as the budget needs), so any number of records sorts in bounded memory.
// `zsortap` drives it with the record routines of a sort block; tests and benchmarks call it
// directly.
//
// Each key becomes a 64-bit image whose unsigned order is the sort order (sort_key_image), and
// records are sorted in memory by (key images, input position). The buffer holds the records the
// caller announces; the read that finds the end of the input goes to a spare record, so a buffer
// filled exactly is neither doubled nor copied. Buffers come from the runtime's store of large
// blocks. Beyond the budget, each full buffer is sorted to a run file `sort-N.run` in the work
// folder and the runs are merged through a heap of streams, at most 128 at a time (more passes
// when the budget is small); ties between runs go to the earlier run, which keeps the sort
// stable. Run files are removed before the sort returns, also after a failure.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rt::utility {

// The 64-bit image of a key whose unsigned order is the sort order of doubles: every NaN first,
// by its missing-value code (the negated signed byte 5: '._' 1, '.' 2, '.A' 3 ... '.Z' 28; other
// NaNs by the same rule), then numbers ascending, -0 equal to +0. For host missing values and
// numbers this is the order of the record compare with a double field (record::wzbcoff).
uint64_t sort_key_image(double value);

struct SortPlan {
  int64_t nRecordLength = 0;        // bytes per record, at least 1
  std::vector<int64_t> aKeyOffset;  // byte offsets of the 8-byte keys, most significant first
  int64_t nBudget = 256LL << 20;    // bytes for records, keys and merge buffers
  std::string zWorkFolder;          // where the run files go
  int64_t nExpected = -1;           // records announced by the caller (sizes the buffer); -1
                                    // when unknown
};

// What a sort did. status is 0 or a host sort status (host/sort.h), zReason says why it failed.
struct SortReport {
  int status = 0;
  std::string zReason;
  int64_t nRecord = 0;  // records sorted
  int64_t nRun = 0;     // sorted runs written to work files (0: sorted in memory)
  int nMergePass = 0;   // merge passes, the last one writing the output
  // With status host::kSortNoMemory: the memory the sort takes at most (its budget, or less for
  // fewer records), which the system could not give.
  int64_t nMemory = 0;
};

// Reads records with `get` (called with room for one record: 0 a record was read, 1 no more,
// anything else a failure) and hands them in sorted order to `put` (0 written, else a failure).
// Equal keys keep their input order. The run files are removed before it returns.
SortReport sort_records(const SortPlan& plan, const std::function<int(void*)>& get,
                        const std::function<int(const void*)>& put);

// Bytes of budget one record takes in memory (record and key entry): what decides the run size.
int64_t sort_bytes_per_record(int64_t nRecordLength, int nKey);

}  // namespace rt::utility
