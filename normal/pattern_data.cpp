// How the EM, imputation, posterior and bootstrap steps see a BY group's data: its missing-data
// pattern groups in sort order and the sorted records, read one at a time group after group
// (observed values packed first in each record's value area). Defines what normal/pattern_data.h
// declares.
#include "normal/pattern_data.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace normal {

// Builds the in-memory stream from row-major rows, nVar values per row: rows are grouped by their
// missing-value pattern, and each record's values are stored observed-first within its group.
MemoryRecordStream::MemoryRecordStream(int32_t nVar, std::span<const double> aRows,
                                       std::span<const double> aWeight, bool bMonotoneEnds)
    : nVar_(nVar) {
  const int64_t nRow = nVar > 0 ? static_cast<int64_t>(aRows.size()) / nVar : 0;
  // The pattern of a row as a list of missing flags; rows sort by these, first variable first.
  std::vector<std::vector<char>> aPattern(nRow, std::vector<char>(nVar, 0));
  std::vector<int64_t> aOrder;
  for (int64_t iRow = 0; iRow < nRow; ++iRow) {
    int32_t nMiss = 0;
    for (int32_t iVar = 0; iVar < nVar; ++iVar) {
      if (std::isnan(aRows[iRow * nVar + iVar])) {
        aPattern[iRow][iVar] = 1;
        ++nMiss;
      }
    }
    // A row with every variable missing joins no group and is never streamed.
    if (nMiss < nVar) aOrder.push_back(iRow);
  }
  // Comparing the flag vectors orders patterns as binary numbers, first variable highest, so the
  // fully observed pattern comes first; the stable sort keeps input order within a pattern.
  std::stable_sort(aOrder.begin(), aOrder.end(),
                   [&](int64_t a, int64_t b) { return aPattern[a] < aPattern[b]; });

  for (size_t i = 0; i < aOrder.size(); ++i) {
    const int64_t iRow = aOrder[i];
    // After sorting, each pattern is one contiguous run, so a group opens only where the pattern
    // changes.
    if (i == 0 || aPattern[iRow] != aPattern[aOrder[i - 1]]) {
      Group g;
      g.aPositionOf.assign(nVar, 0);
      g.aVariableAt.assign(nVar, 0);
      int32_t nObs = 0, iLastObserved = 0;
      for (int32_t iVar = 0; iVar < nVar; ++iVar) {
        if (!aPattern[iRow][iVar]) {
          ++nObs;
          iLastObserved = iVar + 1;
        }
      }
      // Observed variables take the first positions and missing ones follow, each in variable
      // order; for pattern {0,1,0}, positionOf and variableAt are both {0,2,1}.
      int32_t iObsPos = 0, iMisPos = nObs;
      double keySum = 0;
      for (int32_t iVar = 0; iVar < nVar; ++iVar) {
        const int32_t iPos = aPattern[iRow][iVar] ? iMisPos++ : iObsPos++;
        g.aPositionOf[iVar] = iPos;
        g.aVariableAt[iPos] = iVar;
        // Each missing variable adds 2^(nVar-1-iVar), so keySum rises with the sort order; pattern
        // {0,1,0} with nVar 3 gives 2.
        if (aPattern[iRow][iVar]) keySum += std::ldexp(1.0, nVar - 1 - iVar);
      }
      g.view.keySum = keySum;
      g.view.nObserved = nObs;
      g.view.nMissing = nVar - nObs;
      // With monotone ends only the missing variables before the last observed one are imputed:
      // {0,1,0} gives imputeEnd 3 and nToImpute 1, {0,0,1} gives imputeEnd 2 and nToImpute 0.
      g.view.imputeEnd = bMonotoneEnds ? iLastObserved : nVar;
      g.view.nToImpute = g.view.imputeEnd - nObs;
      aGroup_.push_back(std::move(g));
    }
    Group& g = aGroup_.back();
    const double w = aWeight.empty() ? 1.0 : aWeight[iRow];
    g.view.nRecords += 1;
    g.view.freqSum += w;
    aWeight_.push_back(w);
    const size_t iBase = aValues_.size();
    aValues_.resize(iBase + nVar);
    for (int32_t iVar = 0; iVar < nVar; ++iVar) {
      aValues_[iBase + g.aPositionOf[iVar]] = aRows[iRow * nVar + iVar];
    }
  }
  // Each view's spans point into its own group's vectors and are set once the group list has
  // stopped growing.
  for (Group& g : aGroup_) {
    g.view.positionOf = g.aPositionOf;
    g.view.variableAt = g.aVariableAt;
  }
  aBuffer_.assign(nVar, 0.0);
}

int MemoryRecordStream::rewind() {
  iNext_ = 0;
  return 0;
}

// Returns 1 past the last record; the pointer handed out is the shared buffer, which the next read
// overwrites.
int MemoryRecordStream::next(double*& aValues, double& weight) {
  if (iNext_ >= n_records()) return 1;
  std::copy_n(aValues_.begin() + iNext_ * nVar_, nVar_, aBuffer_.begin());
  weight = aWeight_[iNext_];
  ++iNext_;
  aValues = aBuffer_.data();
  return 0;
}

// Leaves the read position just past the copied block, so a following next continues from there.
int MemoryRecordStream::copy(int64_t iFirst, int64_t n, double* aValues, double* aWeight) {
  if (iFirst < 0 || n < 0 || iFirst + n > n_records()) return 1;
  std::copy_n(aValues_.begin() + iFirst * nVar_, n * nVar_, aValues);
  std::copy_n(aWeight_.begin() + iFirst, n, aWeight);
  iNext_ = iFirst + n;
  return 0;
}

int MemoryRecordStream::truncate_output() {
  aOutValues_.clear();
  aOutWeight_.clear();
  iOutNext_ = 0;
  return 0;
}

// Saves the shared buffer, including any changes made through the pointer next gave out, with the
// weight of the record next read last.
int MemoryRecordStream::write_current() {
  aOutValues_.insert(aOutValues_.end(), aBuffer_.begin(), aBuffer_.end());
  aOutWeight_.push_back(aWeight_[iNext_ - 1]);
  return 0;
}

int MemoryRecordStream::rewind_output() {
  iOutNext_ = 0;
  return 0;
}

int MemoryRecordStream::next_output(double*& aValues, double& weight) {
  if (iOutNext_ >= n_output()) return 1;
  std::copy_n(aOutValues_.begin() + iOutNext_ * nVar_, nVar_, aBuffer_.begin());
  weight = aOutWeight_[iOutNext_];
  ++iOutNext_;
  aValues = aBuffer_.data();
  return 0;
}

std::span<const double> MemoryRecordStream::output_values(int64_t iRecord) const {
  return std::span<const double>(aOutValues_).subspan(iRecord * nVar_, nVar_);
}

std::span<const double> MemoryRecordStream::record_values(int64_t iRecord) const {
  return std::span<const double>(aValues_).subspan(iRecord * nVar_, nVar_);
}

}  // namespace normal
