#pragma once
// The distinct missing-data patterns of a BY group, in sort order (complete pattern first), as
// the pattern sort (`vupsort`) lists them for EM, MCMC, the patterns table and the writers. A
// group is 40 bytes and its missing flags one bit a variable; the positions both ways (observed
// first) are made from the flags by whoever needs them (`positions`), once per group of a pass,
// rather than stored per group. The group means of the patterns table are held beside the list
// only while the step's memory account (SORTSIZE, host/memory_account.h) grants their bytes;
// otherwise the table computes them from the sorted records as it shows them
// (`for_each_group_means`, data_input.h). The list's own bytes are reserved from the account too,
// and kept whether or not it grants them (EM, MCMC and the writers cannot go without the list):
// when it refuses, the budget's other holders have less room.

#include <cstdint>
#include <span>
#include <vector>

#include "host/memory_account.h"

namespace normal {

// One distinct missing-data pattern of the BY group. Read it between `vupsort` and the next
// group's `vupbini`.
struct MissPatternGroup {
  int64_t nRecords;   // records of the group in VUPSORT
  double freqSum;     // FREQ total of the group's records
  double keySum;      // sum of the pattern words: 0 only for the complete pattern
  int32_t nObserved;  // observed kept variables (MNAR-added leading ones count)
  int32_t nMissing;   // nVar - nObserved
  int32_t imputeEnd;  // MCMC IMPUTE=MONOTONE: last observed index + 1; else nVar
  int32_t nToImpute;  // imputeEnd - nObserved
};
static_assert(sizeof(MissPatternGroup) == 40);

class PatternGroups {
 public:
  // Empties the list for a BY group whose groups have nFlag flags (the kept variables) and nMean
  // group means each; the storage and its reservation stay for reuse. With bHoldMeans the means
  // are held while the account grants them.
  void start(int32_t nFlag, int64_t nMean, bool bHoldMeans);
  // Room for nMore groups beyond those listed (made when their count is known, so that the list
  // is sized once).
  void expect(int64_t nMore);
  // Appends a group with every field 0 and no flag set; its index is size() - 1.
  MissPatternGroup& add();

  int32_t size() const { return static_cast<int32_t>(aGroup_.size()); }
  bool empty() const { return aGroup_.empty(); }
  std::span<const MissPatternGroup> groups() const { return aGroup_; }
  const MissPatternGroup& operator[](int32_t iGroup) const {
    return aGroup_[static_cast<size_t>(iGroup)];
  }
  MissPatternGroup& operator[](int32_t iGroup) { return aGroup_[static_cast<size_t>(iGroup)]; }
  // The index of a group of the list.
  int32_t index_of(const MissPatternGroup& group) const {
    return static_cast<int32_t>(&group - aGroup_.data());
  }

  // Whether kept variable j (0-based, below the nFlag of start) is missing in group iGroup.
  bool missing(int32_t iGroup, int32_t j) const {
    const uint64_t word = aFlag_[word_at(iGroup, j)];
    return ((word >> (static_cast<uint32_t>(j) % 64)) & 1U) != 0;
  }
  void set_missing(int32_t iGroup, int32_t j) {
    aFlag_[word_at(iGroup, j)] |= uint64_t{1} << (static_cast<uint32_t>(j) % 64);
  }
  // Group iGroup's positions for nVar kept variables: positionOf[j] the position of variable j
  // and variableAt[pos] the variable at a position, the observed variables first, each part in
  // variable order (both spans at least nVar long).
  void positions(int32_t iGroup, int32_t nVar, std::span<int32_t> positionOf,
                 std::span<int32_t> variableAt) const;

  // Whether the group means are held (start asked for them and the account granted every
  // group's so far).
  bool means_held() const { return bMeansHeld_; }
  // Group iGroup's means (nMean of start: FREQ-weighted, standardised; missing where the group
  // observes no value), writable; empty when the means are not held.
  std::span<double> means(int32_t iGroup) {
    if (!bMeansHeld_) return {};
    return {aMean_.data() + static_cast<size_t>(iGroup) * nMean_, nMean_};
  }
  // Stops holding the means (and gives back their bytes): the patterns table then computes them.
  void drop_means();

  // The bytes reserved from the step's account: the list's and the held means'.
  int64_t reserved_bytes() const { return heldList_.bytes() + heldMeans_.bytes(); }
  // Whether the account granted the list's bytes (it is kept either way).
  bool list_counted() const { return bListCounted_; }

 private:
  size_t word_at(int32_t iGroup, int32_t j) const {
    return static_cast<size_t>(iGroup) * nWord_ + static_cast<size_t>(j) / 64;
  }
  // Capacity for nGroup groups (the list, and the means while held), with its bytes reserved.
  void make_room(size_t nGroup);

  std::vector<MissPatternGroup> aGroup_;
  std::vector<uint64_t> aFlag_;  // per group nWord_ words, bit j % 64 of word j / 64
  std::vector<double> aMean_;    // per group nMean_ means, while held
  size_t nWord_ = 0;
  size_t nMean_ = 0;
  bool bMeansHeld_ = false;
  bool bListCounted_ = true;
  host::MemoryReservation heldList_;   // the list's capacity, while granted
  host::MemoryReservation heldMeans_;  // the means' capacity
};

}  // namespace normal
