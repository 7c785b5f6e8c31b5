#pragma once
// How the EM, imputation, posterior and bootstrap steps see a BY group's data: its missing-data
// pattern groups in sort order and the sorted records, read one at a time group after group
// (observed values packed first in each record's value area). The steps never hold the records
// together; a `RecordStream` reads them from the sorted utility file (or, in tests and
// benchmarks, from memory) and writes completed records to the imputation output.
//
// pattern_data.cpp holds the `RecordStream` interface and its in-memory form for tests and
// benchmarks.

#include <cstdint>
#include <span>
#include <vector>

namespace normal {

// One missing-data pattern as the steps read it. Positions: observed variables first in variable
// order, then the missing ones; variables are kept-variable indexes, 0-based.
struct PatternView {
  double keySum = 0;      // 0 for the complete pattern, positive otherwise
  int32_t nObserved = 0;  // o: positions 0..o-1 are observed
  int32_t nMissing = 0;   // nVar - o
  int32_t imputeEnd = 0;  // end of the positions to impute (nVar unless IMPUTE=MONOTONE)
  int32_t nToImpute = 0;  // imputeEnd - o
  int64_t nRecords = 0;   // records of the group in file order
  double freqSum = 0;     // FREQ total of the group's records
  std::span<const int32_t> positionOf;  // per variable: its position
  std::span<const int32_t> variableAt;  // per position: its variable
};

// The sorted records of a BY group and the imputation output, one record at a time.
class RecordStream {
 public:
  virtual ~RecordStream() = default;
  virtual int32_t group_count() const = 0;
  // Group iGroup's view, valid until the next call (the steps take the groups one at a time, in
  // order).
  virtual const PatternView& group(int32_t iGroup) const = 0;
  // Positions the sorted records at their start; 0, or non-zero after a failure (reported).
  virtual int rewind() = 0;
  // Reads the next record: its value area (nVar doubles, position order, writable until the
  // next read) and its weight (the FREQ count). 0, or non-zero after a failure (reported).
  virtual int next(double*& aValues, double& weight) = 0;
  // Sorted record iRecord (0-based, in sort order) where the stream holds it in memory: its value
  // area (read-only) and weight, without a read and without moving the stream's position. Valid
  // until the stream is next rewound. False when the stream does not hold its records so (then
  // for every record: next() serves). Called by one thread at a time.
  virtual bool view(int64_t /*iRecord*/, const double*& /*aValues*/, double& /*weight*/) {
    return false;
  }
  // Copies sorted records [iFirst, iFirst + n) (0-based, in sort order) from wherever the stream
  // keeps them: their value areas (nVar doubles each, position order) one after another into
  // aValues, their weights into aWeight. The position of next() is undefined after it until the
  // next rewind(). 0, or non-zero after a failure (reported). Called by one thread at a time.
  virtual int copy(int64_t iFirst, int64_t n, double* aValues, double* aWeight) = 0;
  // Empties the imputation output; 0 or non-zero.
  virtual int truncate_output() = 0;
  // Appends the record last read, as its value area now stands, to the output; 0 or non-zero.
  virtual int write_current() = 0;
  // Completes the output written so far (a stream may hold appended records back until then, or
  // until the output is read back); 0 or non-zero.
  virtual int finish_output() { return 0; }
  // Positions the output at its start for reading; 0 or non-zero.
  virtual int rewind_output() = 0;
  // Reads the next output record, as next() does.
  virtual int next_output(double*& aValues, double& weight) = 0;
};

// Records held in memory, grouped by missing pattern as the pattern sort groups them: the
// complete pattern first, then ascending pattern keys (the first variable the most significant
// bit), input order within a pattern. For tests and benchmarks.
class MemoryRecordStream final : public RecordStream {
 public:
  // `aRows` holds nRow x nVar values, a NaN where missing; `aWeight` one FREQ count per row
  // (empty: 1 each). Rows with every value missing are dropped. With `bMonotoneEnds`, a group's
  // imputeEnd is its last observed variable + 1 (IMPUTE=MONOTONE).
  MemoryRecordStream(int32_t nVar, std::span<const double> aRows,
                     std::span<const double> aWeight = {}, bool bMonotoneEnds = false);

  int32_t group_count() const override { return static_cast<int32_t>(aGroup_.size()); }
  const PatternView& group(int32_t iGroup) const override { return aGroup_[iGroup].view; }
  int rewind() override;
  int next(double*& aValues, double& weight) override;
  int copy(int64_t iFirst, int64_t n, double* aValues, double* aWeight) override;
  int truncate_output() override;
  int write_current() override;
  int rewind_output() override;
  int next_output(double*& aValues, double& weight) override;

  int32_t n_var() const { return nVar_; }
  int64_t n_records() const { return static_cast<int64_t>(aWeight_.size()); }
  // Output record i (as written), in position order of its group.
  std::span<const double> output_values(int64_t iRecord) const;
  int64_t n_output() const { return static_cast<int64_t>(aOutWeight_.size()); }
  // Sorted record i as last read or written in place.
  std::span<const double> record_values(int64_t iRecord) const;

 private:
  struct Group {
    PatternView view;
    std::vector<int32_t> aPositionOf, aVariableAt;
  };
  int32_t nVar_;
  std::vector<Group> aGroup_;
  std::vector<double> aValues_;  // sorted records, position order, nVar each
  std::vector<double> aWeight_;
  std::vector<double> aOutValues_;
  std::vector<double> aOutWeight_;
  std::vector<double> aBuffer_;
  int64_t iNext_ = 0;
  int64_t iOutNext_ = 0;
};

}  // namespace normal
