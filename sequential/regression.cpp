// The regression (REG) and predictive mean matching (REGPMM) imputation of one continuous
// variable: the weighted least-squares fit by sweeping (vupregi), the posterior draw of the
// coefficients and the scale, and the imputation of every record whose value is to be drawn:
// the prediction plus a normal deviate (REG, with the redraw loop of ROUND=, MINIMUM= and
// MAXIMUM=), or the observed value of one of the K donors nearest in prediction (REGPMM). The
// draws into records held in memory are in held_draws.cpp.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "normal/data_input.h"
#include "normal/mcmc.h"
#include "normal/member_blocks.h"
#include "numeric/cholesky.h"
#include "numeric/packed.h"
#include "numeric/random.h"
#include "record/bridge.h"
#include "record/grammar_names.h"
#include "sequential/details.h"
#include "sequential/donor_search.h"
#include "sequential/fcs_workers.h"
#include "sequential/held_draws.h"
#include "sequential/held_records.h"
#include "sequential/mnar_hooks.h"
#include "sequential/models.h"
#include "sequential/record_stream.h"
#include "sequential/regression.h"
#include "sequential/regression_internal.h"
#include "sequential/sequential.h"
#include "sequential/streamed_donors.h"

namespace sequential {

using record::RunState;

namespace {

constexpr double kSweepTolerance = 1e-8;

// The kept rank of continuous index c among the kept continuous variables (the index of the
// per-BY-group bound arrays), -1 for an excluded variable.
int32_t bound_index(const RunState& rs, int32_t c) {
  int32_t iKept = 0;
  for (int32_t k = 0; k < c; ++k) {
    if (rs.vars.nExcluded == 0 || rs.stats.varStatus[rs.vars.contVar[k]] >= 0) ++iKept;
  }
  if (rs.vars.nExcluded != 0 && rs.stats.varStatus[rs.vars.contVar[c]] < 0) return -1;
  return iKept;
}

}  // namespace

double round_half_even_unit(double x, double u) {
  const double q = std::fabs(x) / u;
  if (q <= 0.5) return 0;
  const double f = std::fmod(q, 2);
  double n;
  if (f <= 0.5000000000111022) {
    n = std::floor(q + 0.499);
  } else if (f < 1.4999999999888978) {
    n = std::floor(q + 0.5);
  } else {
    n = std::floor(q + 0.501);
  }
  return x < 0 ? -(n * u) : n * u;
}

bool check_bounds(RunState& rs, int32_t p, double* pValue) {
  const int32_t c = rs.vars.contIndex[p];
  const int32_t b = bound_index(rs, c);
  const double m = rs.stats.stdLocation[c];
  const double s = rs.stats.stdScale[c];
  double x = *pValue * s + m;
  const bool bTransformed = !rs.opt.transformKind.empty() && rs.opt.transformKind[p] != 0;
  if (bTransformed && normal::vuprtr1(rs, p, &x) != 0) return false;
  if (b >= 0) {
    const double u = rs.opt.roundWork.empty() ? host::kMissing : rs.opt.roundWork[b];
    if (!std::isnan(u) && u > 0) x = round_half_even_unit(x, u);
    const double lo = rs.opt.minWork.empty() ? host::kMissing : rs.opt.minWork[b];
    const double hi = rs.opt.maxWork.empty() ? host::kMissing : rs.opt.maxWork[b];
    if (!std::isnan(lo) && x < lo) return false;
    if (!std::isnan(hi) && x > hi) return false;
  }
  if (bTransformed && normal::vuptrn1(rs, p, &x) != 0) return false;
  *pValue = (x - m) / s;
  return true;
}

namespace {

// The products of a block of nBlock fitting rows laid out in aX (row r at r nPad: P columns,
// then zeros) with weights aWeight, added to aMatrix as zscp_rows adds them: in one tile pass
// over the rows and their weighted copies (aA, work of the block's size; the rows themselves
// when every weight is 1, as x 1 is x) when every weighted value is finite, else (a missing or
// infinite value or weight) through zscp_rows on a copy without the padding (aRows, work).
void add_laid_out_block(const double* aX, const double* aWeight, int64_t nBlock, int32_t P,
                        int32_t nPad, double* aA, double* aRows, double* aMatrix) {
  const bool bUnit = std::all_of(aWeight, aWeight + nBlock, [](double w) { return w == 1.0; });
  // x w is finite exactly when both are (0 x an infinite weight is NaN), and x w 0 is then +-0,
  // else NaN: the probes, four lanes for the four columns of a step, stay 0 unless one is not.
  std::array<double, 4> aProbe{};
  if (bUnit) {
    for (int64_t i = 0; i < nBlock * nPad; i += 4) {
      for (size_t k = 0; k < 4; ++k) aProbe[k] += aX[i + static_cast<int64_t>(k)] * 0.0;
    }
  } else {
    for (int64_t r = 0; r < nBlock; ++r) {
      const double w = aWeight[r];
      const double* x = aX + r * nPad;
      double* a = aA + r * nPad;
      for (int32_t t = 0; t < nPad; t += 4) {
        for (size_t k = 0; k < 4; ++k) {
          a[t + k] = x[t + k] * w;
          aProbe[k] += a[t + k] * 0.0;
        }
      }
    }
  }
  const bool bFinite = !std::isnan(aProbe[0] + aProbe[1] + aProbe[2] + aProbe[3]);
  if (bFinite) return numeric::zscp_laid_out_rows(bUnit ? aX : aA, aX, nBlock, P, nPad, aMatrix);
  for (int64_t r = 0; r < nBlock; ++r) std::copy_n(aX + r * nPad, P, aRows + r * P);
  numeric::zscp_rows(aRows, aWeight, nBlock, P, aMatrix);
}

// sum_held_products for a design with CLASS columns whose rows are kept for the donors' search
// (REGPMM): each fitting row built once into pFitRows, laid out for the tile pass of the
// crossproducts, with its record.
void sum_kept_rows(RunState& rs, int32_t p, int32_t K, HeldRecords& held,
                   const DirectDesign& direct, bool bFcsFlags, bool bProducts, double* aMatrix,
                   HeldFitRows* pFitRows) {
  const int32_t P = K + 1;
  const int32_t nPad = (P + 3) / 4 * 4;
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[p];
  HeldFitRows& rows = *pFitRows;
  rows.nColumn = K;
  rows.nPad = nPad;
  rows.aX.resize(static_cast<size_t>(held.nRecord * nPad));
  rows.aAt.resize(static_cast<size_t>(held.nRecord));
  constexpr int64_t kBlockRows = 256;
  std::vector<double> aBlockWeight(static_cast<size_t>(kBlockRows));
  // The weighted copies and the unpadded rows of a block, written before they are read (and
  // only where the block needs them).
  const auto aA = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(kBlockRows * nPad));
  const auto aRows = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(kBlockRows * P));
  int64_t nRows = 0;
  int64_t nBlock = 0;
  for (int64_t iRec = 0; iRec < held.nRecord; ++iRec) {
    char* pRecord = held.record(iRec);
    const double* aValue = layout.values(pRecord);
    const bool bToDraw = bFcsFlags ? held.flag(iRec, p) : std::isnan(aValue[c]);
    if (bToDraw) continue;
    double* pRow = rows.aX.data() + nRows * nPad;
    if (!direct_row(direct, aValue, pRow, iRec)) continue;
    pRow[K] = aValue[c];
    std::fill(pRow + P, pRow + nPad, 0.0);
    rows.aAt[static_cast<size_t>(nRows++)] = iRec;
    if (!bProducts) continue;
    aBlockWeight[static_cast<size_t>(nBlock)] = layout.weight(pRecord);
    if (++nBlock == kBlockRows) {
      add_laid_out_block(pRow - (nBlock - 1) * nPad, aBlockWeight.data(), nBlock, P, nPad, aA.get(),
                         aRows.get(), aMatrix);
      nBlock = 0;
    }
  }
  if (nBlock > 0) {
    add_laid_out_block(rows.aX.data() + (nRows - nBlock) * nPad, aBlockWeight.data(), nBlock, P,
                       nPad, aA.get(), aRows.get(), aMatrix);
  }
  rows.nRows = nRows;
  rows.bKept = true;
}

// sum_held_products for a plain design whose crossproducts are summed: each fitting row laid out
// for the tile pass as it is built (P columns, the padding to nPad left at zero), a block of rows
// summed at a time by add_laid_out_block, so that the sums are those of zscp_rows over the same
// blocks; returns the fitting rows. Every held record's values are read in record order, those
// of a record whose response is to be drawn (its flag set, or missing outside the cycles) or
// whose design row misses a value are not used.
int64_t sum_plain_rows(const RunState& rs, int32_t p, int32_t K, HeldRecords& held,
                       const PlainPredictor& plain, bool bFcsFlags, double* aMatrix) {
  const int32_t P = K + 1;
  const int32_t nPad = (P + 3) / 4 * 4;
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[p];
  constexpr int64_t kBlockRows = 256;
  std::vector<double> aX(static_cast<size_t>(kBlockRows * nPad), 0.0);
  std::vector<double> aBlockWeight(static_cast<size_t>(kBlockRows));
  // The weighted copies and the unpadded rows of a block, written before they are read (and
  // only where the block needs them).
  const auto aA = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(kBlockRows * nPad));
  const auto aRows = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(kBlockRows * P));
  int64_t nRows = 0;
  int64_t nBlock = 0;
  for (int64_t iRec = 0; iRec < held.nRecord; ++iRec) {
    char* pRecord = held.record(iRec);
    const double* aValue = layout.values(pRecord);
    const bool bToDraw = bFcsFlags ? held.flag(iRec, p) : std::isnan(aValue[c]);
    if (bToDraw) continue;
    double* pRow = aX.data() + nBlock * nPad;
    // A row not used is written over by the next one; its padding is never written.
    if (!plain.row(aValue, pRow)) continue;
    ++nRows;
    pRow[K] = aValue[c];
    aBlockWeight[static_cast<size_t>(nBlock)] = layout.weight(pRecord);
    if (++nBlock == kBlockRows) {
      add_laid_out_block(aX.data(), aBlockWeight.data(), nBlock, P, nPad, aA.get(), aRows.get(),
                         aMatrix);
      nBlock = 0;
    }
  }
  if (nBlock > 0) {
    add_laid_out_block(aX.data(), aBlockWeight.data(), nBlock, P, nPad, aA.get(), aRows.get(),
                       aMatrix);
  }
  return nRows;
}

// Position p's crossproducts from the shared ones (held_records.h), for a plain design in the FCS
// cycles: the shared sums in the design's columns (the value last) less the sums of the records
// p draws, its fitting rows being every other record (each has every value). False when the
// shared sums are refused, a column reads nothing or the design is wider than the tile pass.
bool products_from_shared(RunState& rs, int32_t p, int32_t K, HeldRecords& held,
                          const PlainPredictor& plain, double* aMatrix, int64_t* pRows) {
  const int32_t P = K + 1;
  if (P > numeric::kScpRowsWidth) return false;
  const record::RecordLayout& layout = rs.rec.layout;
  const int64_t nValue = layout.nValue;
  // Per design column (the value last), its column of the shared sums: 0 the intercept, j + 1
  // value j.
  std::vector<int64_t> aColumn(static_cast<size_t>(P));
  for (int32_t i = 0; i < K; ++i) {
    const int32_t j = plain.source(static_cast<size_t>(i));
    if (j < -1) return false;
    aColumn[static_cast<size_t>(i)] = int64_t{j} + 1;
  }
  aColumn[static_cast<size_t>(K)] = int64_t{rs.vars.contIndex[p]} + 1;
  const SharedProducts* pShared = shared_products(held, layout);
  if (pShared == nullptr) return false;
  // The rows of the records p draws are laid out as the shared sums' rows (the intercept, then
  // every value in order: one copy per record) when the design reads the intercept and every
  // value once; else in the design's order, a run of consecutive values at a time. aAt: per
  // design column, its column in the rows.
  std::vector<int64_t> aSorted = aColumn;
  std::sort(aSorted.begin(), aSorted.end());
  bool bWhole = static_cast<int64_t>(P) == nValue + 1;
  for (int64_t i = 0; bWhole && i < P; ++i) bWhole = aSorted[static_cast<size_t>(i)] == i;
  struct Run {
    int64_t iTo, jFrom, n;
  };
  std::vector<Run> aRun;
  std::vector<int64_t> aAt(static_cast<size_t>(P));
  for (int32_t i = 0; i < P; ++i) {
    const int64_t col = aColumn[static_cast<size_t>(i)];
    aAt[static_cast<size_t>(i)] = bWhole ? col : i;
    if (bWhole || col == 0) continue;
    if (!aRun.empty() && aRun.back().iTo + aRun.back().n == i &&
        aRun.back().jFrom + aRun.back().n == col - 1) {
      ++aRun.back().n;
    } else {
      aRun.push_back({i, col - 1, 1});
    }
  }
  if (bWhole) aRun.push_back({1, 0, nValue});
  // The crossproducts of those rows, laid out for the tile pass. Every value and weight is finite
  // while the shared sums are kept (they are summed only so, and a value drawn not finite lets
  // them go), so the tile pass takes the rows as they are.
  const std::vector<int64_t>& aToDraw = fcs_records_to_draw(held, p);
  *pRows = held.nRecord - static_cast<int64_t>(aToDraw.size());
  // The drawn records' sums kept across the cycles in the shared sums' columns, when they are.
  if (const double* d = drawn_products(held, p, layout, aToDraw); d != nullptr) {
    const double* s = pShared->aMatrix.data();
    for (int32_t i = 0; i < P; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        const int64_t at =
            numeric::zisub(aColumn[static_cast<size_t>(i)], aColumn[static_cast<size_t>(j)]);
        aMatrix[numeric::zisub(i, j)] = s[at] - d[at];
      }
    }
    return true;
  }
  const int64_t nPacked = int64_t{P} * (P + 1) / 2;
  std::vector<double> aDrawn(static_cast<size_t>(nPacked), 0.0);
  const int32_t nPad = (P + 3) / 4 * 4;
  WeightedRowBlock block(std::clamp<int64_t>(static_cast<int64_t>(aToDraw.size()), 1, 256), P, nPad,
                         aDrawn.data());
  for (int32_t i = 0; i < P; ++i) {
    if (aColumn[static_cast<size_t>(i)] == 0) block.set_every_row(aAt[static_cast<size_t>(i)], 1.0);
  }
  for (const int64_t iRec : aToDraw) {
    char* pRecord = held.record(iRec);
    const double* aValue = layout.values(pRecord);
    double* pRow = block.next_row();
    for (const Run& run : aRun) std::copy_n(aValue + run.jFrom, run.n, pRow + run.iTo);
    block.push(layout.weight(pRecord));
  }
  block.flush();
  const double* s = pShared->aMatrix.data();
  for (int32_t i = 0; i < P; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      const auto ui = static_cast<size_t>(i);
      const auto uj = static_cast<size_t>(j);
      aMatrix[numeric::zisub(i, j)] = s[numeric::zisub(aColumn[ui], aColumn[uj])] -
                                      aDrawn[static_cast<size_t>(numeric::zisub(aAt[ui], aAt[uj]))];
    }
  }
  return true;
}

// Sums the crossproducts of position p's fitting rows among the held records into aMatrix
// (packed, K design columns then the value), each row built from the record's values, in blocks
// in record order; counts the rows into *pRows. In the FCS cycles the crossproducts kept from the
// previous fit are taken instead (a REG fit then needs no pass, a REGPMM fit of a design with
// CLASS columns builds its donors' rows only), and a first sum is kept. Rows with CLASS columns
// are kept in *pFitRows when given (else its bKept stays false).
void sum_held_products(RunState& rs, int32_t p, int32_t K, HeldRecords& held,
                       const DirectDesign& direct, bool bFcsFlags, double* aMatrix, int64_t* pRows,
                       HeldFitRows* pFitRows) {
  const int32_t P = K + 1;
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[p];
  const PlainPredictor plain(direct);
  const bool bPlain = plain.plain() && direct.nColumn == K;
  if (bFcsFlags && bPlain && products_from_shared(rs, p, K, held, plain, aMatrix, pRows)) return;
  const KeptProducts* pKept = bFcsFlags ? kept_products(held, p) : nullptr;
  int64_t nRows = 0;
  if (pKept != nullptr) {
    std::copy(pKept->aMatrix.begin(), pKept->aMatrix.end(), aMatrix);
    nRows = pKept->nRows;
  }
  const bool bSum = pKept == nullptr;
  // MONOTONE fits once per group: later imputations only count the donors.
  const bool bProducts =
      bSum && !(rs.methods.useMonotone && rs.nImputationsDone > record::first_imputation(rs));
  if (bSum && !bProducts && bPlain) {
    // A plain row's use depends only on which of its values are missing, the same in every
    // imputation of the group (each starts from the records as read and draws the same cells):
    // the donors are those the first imputation counted.
    *pRows = rs.methods.donorCount[p];
    return;
  }
  const int64_t nRowBytes = 8 * ((int64_t{P} + 3) / 4 * 4 + 1);
  if (!bPlain && pFitRows != nullptr && direct.nColumn == K && P <= numeric::kScpRowsWidth &&
      pFitRows->memory.reserve(nRowBytes * held.nRecord)) {
    // With kept crossproducts the pass builds the donors' rows only.
    sum_kept_rows(rs, p, K, held, direct, bFcsFlags, bProducts, aMatrix, pFitRows);
    if (bProducts && bFcsFlags) keep_products(held, p, direct, c, aMatrix, pFitRows->nRows);
    *pRows = pFitRows->nRows;
    return;
  }
  if (bProducts && bPlain && P <= numeric::kScpRowsWidth) {
    nRows = sum_plain_rows(rs, p, K, held, plain, bFcsFlags, aMatrix);
    if (bFcsFlags) keep_products(held, p, direct, c, aMatrix, nRows);
    *pRows = nRows;
    return;
  }
  constexpr int64_t kBlockRows = 256;
  std::vector<double> aBlock(static_cast<size_t>(kBlockRows * P));
  std::vector<double> aBlockWeight(static_cast<size_t>(kBlockRows));
  int64_t nBlock = 0;
  for (int64_t iRec = 0; bSum && iRec < held.nRecord; ++iRec) {
    char* pRecord = held.record(iRec);
    const double* aValue = layout.values(pRecord);
    const bool bToDraw = bFcsFlags ? held.flag(iRec, p) : std::isnan(aValue[c]);
    if (bToDraw) continue;
    double* pRow = aBlock.data() + nBlock * P;
    if (!(bPlain ? plain.row(aValue, pRow) : direct_row(direct, aValue, pRow, iRec))) continue;
    ++nRows;
    if (!bProducts) continue;
    pRow[K] = aValue[c];
    aBlockWeight[static_cast<size_t>(nBlock)] = layout.weight(pRecord);
    if (++nBlock == kBlockRows) {
      numeric::zscp_rows(aBlock.data(), aBlockWeight.data(), nBlock, P, aMatrix);
      nBlock = 0;
    }
  }
  if (bProducts) {
    numeric::zscp_rows(aBlock.data(), aBlockWeight.data(), nBlock, P, aMatrix);
    if (bFcsFlags) keep_products(held, p, direct, c, aMatrix, nRows);
  }
  *pRows = nRows;
}

// sum_streamed_products's rows of a direct design, built from the records of `records` as
// sum_held_products builds them from held records and summed in blocks of rows; a REGPMM fit
// (bPmm) also writes each row with its donor value to `donors`. False when a write failed.
bool sum_direct_rows(RunState& rs, int32_t p, int32_t K, bool bPmm, bool bFcsFlags,
                     const DirectDesign& direct, RecordStream& records,
                     normal::MemberWriter& donors, double* aMatrix, int64_t* pRows) {
  const int32_t P = K + 1;
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[p];
  const PlainPredictor plain(direct);
  constexpr int64_t kBlockRows = 256;
  std::vector<double> aBlock(static_cast<size_t>(kBlockRows * P));
  std::vector<double> aBlockWeight(static_cast<size_t>(kBlockRows));
  std::vector<double> aBlockDonor(static_cast<size_t>(bPmm ? kBlockRows : 0));
  const int32_t iSlot = donor_slot(rs, p);
  int64_t nBlock = 0;
  // The block's rows summed and, for REGPMM, written as donors (each with its donor value).
  auto add_block = [&] {
    numeric::zscp_rows(aBlock.data(), aBlockWeight.data(), nBlock, P, aMatrix);
    bool bWritten = true;
    for (int64_t r = 0; bPmm && bWritten && r < nBlock; ++r) {
      bWritten = donors.add(aBlock.data() + r * P, sizeof(double) * static_cast<size_t>(P)) &&
                 donors.add(&aBlockDonor[static_cast<size_t>(r)], sizeof(double));
    }
    nBlock = 0;
    return bWritten;
  };
  while (records.next_block()) {
    for (int64_t i = 0; i < records.count(); ++i) {
      char* pRecord = records.record(i);
      const double* aValue = layout.values(pRecord);
      const bool bToDraw = bFcsFlags ? records.flag_at(i, p) : std::isnan(aValue[c]);
      if (bToDraw) continue;
      double* pRow = aBlock.data() + nBlock * P;
      if (!(plain.plain() ? plain.row(aValue, pRow) : direct_row(direct, aValue, pRow, -1))) {
        continue;
      }
      ++*pRows;
      pRow[K] = aValue[c];
      aBlockWeight[static_cast<size_t>(nBlock)] = layout.weight(pRecord);
      if (bPmm) {
        aBlockDonor[static_cast<size_t>(nBlock)] =
            iSlot >= 0 ? layout.donor_values(pRecord)[iSlot] : host::kMissing;
      }
      if (++nBlock == kBlockRows && !add_block()) return false;
    }
  }
  return add_block();
}

// Whether the donor rows of a REGPMM fit over the nRecord held records (K design columns) are
// kept in memory (*pRows): granted by the step's memory account for a row of every record.
bool keep_donor_rows(int64_t nRecord, int32_t K, DonorRows* pRows) {
  if (pRows == nullptr) return false;
  const int64_t nValues = int64_t{K} + 2;
  pRows->aRow.clear();
  pRows->bKept =
      nRecord < (int64_t{1} << 40) / (8 * nValues) && pRows->memory.reserve(8 * nValues * nRecord);
  if (!pRows->bKept) return false;
  try {
    pRows->aRow.reserve(static_cast<size_t>(nValues * nRecord));
  } catch (const std::bad_alloc&) {
    pRows->bKept = false;
    pRows->memory.release();
  }
  return pRows->bKept;
}

// Where a REGPMM fit's donor rows go: *pRows when it keeps them in memory, else the donor file.
class DonorSink {
 public:
  DonorSink(host::Handle hScratch, DonorRows* pRows)
      : pRows_(pRows != nullptr && pRows->bKept ? pRows : nullptr),
        file_(pRows_ != nullptr ? 0 : hScratch) {}
  // Keeps the n values at aRow: false when the file write failed.
  bool add(const double* aRow, int32_t n) {
    if (pRows_ == nullptr) return file_.add(aRow, sizeof(double) * static_cast<size_t>(n));
    pRows_->aRow.insert(pRows_->aRow.end(), aRow, aRow + n);
    return true;
  }
  bool flush() { return pRows_ != nullptr || file_.flush(); }
  // The donor file (the records that are not held write their rows there).
  normal::MemberWriter& file() { return file_; }

 private:
  DonorRows* pRows_;
  normal::MemberWriter file_;
};

// Sums the crossproducts of position p's fitting rows read through the levelization's callbacks
// into aMatrix (aRow: a design row of K columns, the value and room for one more), counting them
// into *pRows; a REGPMM fit also keeps each row, with the record's donor value (as read) after
// the value, for the donor search: in *pDonorRows over held records when the memory account
// grants them (keep_donor_rows), else written to hScratch (a worker has none: its fit then
// fails, refused within its share). The records are the held ones (a design that is not direct),
// or hIn's read a block at a time: then a direct design's rows are built from the records
// themselves. Either way the rows are summed in blocks (zscp_rows, the sums of zscp row by row).
// 0, or the code of a failed read or write.
int sum_streamed_products(RunState& rs, int32_t p, int32_t K, bool bPmm, bool bFcsFlags,
                          host::Handle hIn, host::Handle hScratch, double* aRow, double* aMatrix,
                          int64_t* pRows, DonorRows* pDonorRows) {
  const int32_t P = K + 1;
  const bool bEvery = reads_every_record(rs, p);
  const bool bSelection = mnar_has_selection(rs, p) && !rs.fit.fillPass;
  const HeldRecords* pHeld = held_records(rs);
  const bool bKeep = bPmm && pHeld != nullptr && keep_donor_rows(pHeld->nRecord, K, pDonorRows);
  if (bPmm && pHeld != nullptr && !bKeep && hScratch == 0) return file_failed(rs);
  DonorSink donors(hScratch, bKeep ? pDonorRows : nullptr);
  // The fitting rows are summed a block at a time (zscp_rows: the sums of zscp row by row, the
  // same bits), the block written before it is read.
  constexpr int64_t kBlockRows = 256;
  const auto aBlock = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(kBlockRows * P));
  const auto aBlockWeight = std::make_unique_for_overwrite<double[]>(kBlockRows);
  int64_t nBlock = 0;
  auto add_block = [&] {
    numeric::zscp_rows(aBlock.get(), aBlockWeight.get(), nBlock, P, aMatrix);
    nBlock = 0;
  };
  // One fitting row: summed, counted and kept as a donor.
  auto add_row = [&](const DesignRead& r) {
    aRow[K] = r.y;
    std::copy_n(aRow, P, aBlock.get() + nBlock * P);
    aBlockWeight[static_cast<size_t>(nBlock)] = r.w;
    if (++nBlock == kBlockRows) add_block();
    ++*pRows;
    if (!bPmm) return true;
    const double* pDonor = record_donor_value(rs, p);
    aRow[P] = pDonor != nullptr ? *pDonor : host::kMissing;
    return donors.add(aRow, P + 1);
  };
  // The current record, read through the levelization unless it is to be drawn: false when its
  // donor row could not be written.
  auto add_record = [&](bool bToDraw) {
    if (bToDraw && !bEvery) return true;
    const DesignRead r = read_design(rs, p, aRow, true);
    if (bToDraw || !r.bUsable) return true;
    if (bSelection && vupmobs(rs, p) == 0) return true;
    return add_row(r);
  };
  if (held_records(rs) != nullptr) {
    begin_records(rs, p);
    while (next_record(rs, p)) {
      if (!add_record(bFcsFlags ? fcs_flag_set(rs, p) : std::isnan(record_value(rs, p)))) {
        return file_failed(rs);
      }
    }
    add_block();
    return donors.flush() ? 0 : file_failed(rs);
  }
  const DirectDesign direct = !bEvery && !bSelection ? direct_design(rs, p) : DirectDesign{};
  rs.fit.currentPosition = p;
  RecordStream records(rs, hIn, 0, bFcsFlags);
  if (!direct.bDirect || direct.nColumn != K) {
    while (records.next()) {
      if (!add_record(bFcsFlags ? records.flag(p) : std::isnan(record_value(rs, p)))) {
        return file_failed(rs);
      }
    }
    add_block();
    return records.failed() || !donors.flush() ? file_failed(rs) : 0;
  }
  if (!sum_direct_rows(rs, p, K, bPmm, bFcsFlags, direct, records, donors.file(), aMatrix, pRows) ||
      records.failed() || !donors.flush()) {
    return file_failed(rs);
  }
  return 0;
}

// Sweeps the design columns of the crossproducts aMatrix (K columns then the value) and stores
// position p's fit: the dropped (collinear) columns, the degrees of freedom, the coefficients
// and the residual variance (0 below the rounding of the value's sum of squares) and the swept
// matrix. Warns once per position of a dropped column (661/399) or a zero variance (661/397, or
// 661/821 for REGPMM, bPmm, whose imputed values stay donors' values);
// abandons the BY group (1) when the degrees of freedom are spent (661/395, 661/396 in FCS).
int store_fit(RunState& rs, int32_t p, int32_t K, bool bPmm, double* aMatrix, char* aFlags,
              double* aWork) {
  const int32_t P = K + 1;
  const ParameterStore store = parameter_store(rs, p);
  double df = aMatrix[0] - K;
  if (df <= 0.1) {
    // aMatrix[0] is the weight total of the fit rows; a whole count needs K + 1 of them.
    int number = msg::impute::kTooFewObservationsRegressionMonotone;
    if (rs.methods.useFcs) {
      number = rs.fit.fillPass ? msg::impute::kTooFewObservationsRegressionFilled
                               : msg::impute::kTooFewObservationsRegressionFcs;
    }
    return record::abandon_group(
        rs, number,
        {position_name(rs, p), record::count_arg(aMatrix[0]), host::MsgArg::integer(K),
         host::MsgArg::integer(int64_t{K} + 1), host::MsgArg::text(record::group_scope(rs))});
  }
  const double yy = aMatrix[numeric::zisub(K, K)];
  std::memset(aFlags, '0', static_cast<size_t>(P));
  for (int32_t k = 0; k < K; ++k) {
    host::zsweep(aMatrix, k, P, aFlags, aWork, kSweepTolerance);
  }
  int32_t* aDrop = *store.ppDropFlags;
  std::vector<int32_t> aDropped;
  for (int32_t k = 0; k < K; ++k) {
    aDrop[k] = aFlags[k] == '0' ? 1 : 0;
    if (aDrop[k]) {
      aDropped.push_back(k);
      df += 1;
    }
  }
  *store.pDf = df;
  double* aFit = parameter_vector(store, 0, P);
  for (int32_t i = 0; i < K; ++i) aFit[i] = aDrop[i] ? 0 : aMatrix[numeric::zisub(i, K)];
  double s2 = aMatrix[numeric::zisub(K, K)] / df;
  if (1.110223024625157e-12 * yy >= s2) s2 = 0;
  aFit[K] = s2;
  if (!aDropped.empty() && !rs.fit.warnDropped[p]) {
    rs.fit.warnDropped[p] = 1;
    record::once_message(kOnceDropped, p);
    const std::string zColumns = design_column_names(rs, p, aDropped);
    record::log_message(msg::impute::kSet, msg::impute::kCollinearDesignColumnsDropped,
                        {position_name(rs, p), host::MsgArg::text(zColumns.c_str())});
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  if (s2 <= 0 && !rs.fit.warnZeroVariance.empty() && !rs.fit.warnZeroVariance[p]) {
    rs.fit.warnZeroVariance[p] = 1;
    record::once_message(kOnceZeroVariance, p);
    // Under REGPMM the imputed values are still donors' values, not the predicted ones.
    record::log_message(msg::impute::kSet,
                        bPmm ? msg::impute::kResidualVarianceRegressionPmm
                             : msg::impute::kResidualVarianceRegressionModel,
                        {position_name(rs, p)});
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  std::memcpy(*store.ppMatrix, aMatrix, sizeof(double) * static_cast<size_t>(P) * (P + 1) / 2);
  return 0;
}

}  // namespace

int vupregi(RunState& rs, int32_t p, host::Handle hInput, host::Handle hScratch, bool bPmm,
            DirectDesign* pHeldDonors, HeldFitRows* pFitRows, DonorRows* pDonorRows) {
  levelize::LevelizeInput& input = current_input(rs, p);
  const effects::LevModel& model = *input.pModel;
  const int32_t K = model.columnCount;
  const int32_t P = K + 1;
  // A worker's handles are 0: its held records need neither file.
  if (hScratch != 0) host::xcpoint(hScratch, host::kUtilityTruncate);
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  if (bFcsFlags && rs.files.fileFcs != 0) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
  const bool bSelection = mnar_has_selection(rs, p) && !rs.fit.fillPass;

  PoolScratch scratch(rs.scratchPool);
  double* aRow = scratch.doubles(P + 1);
  double* aMatrix = scratch.doubles(static_cast<int64_t>(P) * (P + 1) / 2);
  char* aFlags = scratch.get<char>(P + 1);
  double* aWork = scratch.doubles(P);
  if (scratch.failed()) {
    return model_out_of_memory(rs, p, "the regression fit", scratch.refused_bytes());
  }

  int64_t nRows = 0;
  HeldRecords* pHeld = held_records(rs);
  const DirectDesign direct = pHeld != nullptr && !reads_every_record(rs, p) && !bSelection
                                  ? direct_design(rs, p)
                                  : DirectDesign{};
  if (direct.bDirect) {
    // The donors of a REGPMM fit are read from the held records when they are matched.
    if (bPmm && pHeldDonors != nullptr) *pHeldDonors = direct;
    sum_held_products(rs, p, K, *pHeld, direct, bFcsFlags, aMatrix, &nRows,
                      bPmm ? pFitRows : nullptr);
  } else {
    const int rc = sum_streamed_products(rs, p, K, bPmm, bFcsFlags, hInput, hScratch, aRow, aMatrix,
                                         &nRows, pDonorRows);
    if (rc != 0) return rc;
  }
  rs.methods.donorCount[p] = nRows;

  if (rs.methods.useMonotone && rs.nImputationsDone > record::first_imputation(rs)) return 0;
  return store_fit(rs, p, K, bPmm, aMatrix, aFlags, aWork);
}

int draw_regression(RunState& rs, int32_t p, int32_t K, const double* aFit, const double* aMatrix,
                    const int32_t* aDrop, double df, double* aDraw, double* aFactor) {
  numeric::GammaState gamma{};
  const double g = numeric::zrangam(&rs.opt.seedState, &gamma, df / 2);
  const double s2 = aFit[K];
  const double sigma = std::sqrt(df * s2 / (2 * g));
  // The inverse of the design crossproducts (the swept leading block); a dropped column's row
  // and column are zeroed so that they leave the factor of the others alone.
  const int64_t nBlock = static_cast<int64_t>(K) * (K + 1) / 2;
  std::copy_n(aMatrix, nBlock, aFactor);
  for (int32_t i = 0; i < K; ++i) {
    if (!aDrop[i]) continue;
    for (int32_t j = 0; j < K; ++j) aFactor[numeric::zisub(i, j)] = 0;
  }
  for (int32_t k = 0; k < K; ++k) numeric::zchol(k, aFactor, kSweepTolerance);
  // The deviates of the kept columns in one batch, then spread over the columns in order.
  std::vector<double> aE(static_cast<size_t>(K));
  const auto nKept = static_cast<int32_t>(std::count(aDrop, aDrop + K, 0));
  numeric::zrannorv(&rs.opt.seedState, aE.data(), nKept);
  for (int32_t i = K - 1, iKept = nKept - 1; i >= 0; --i) aE[i] = aDrop[i] ? 0 : aE[iKept--];
  for (int32_t i = 0; i < K; ++i) {
    if (aDrop[i]) {
      aDraw[i] = 0;
      continue;
    }
    double sum = 0;
    for (int32_t j = 0; j <= i; ++j) sum += aFactor[numeric::zisub(i, j)] * aE[j];
    aDraw[i] = aFit[i] + sigma * sum;
  }
  aDraw[K] = sigma;
  (void)p;
  return 0;
}

namespace {

// The records [iFirst, iEnd) of the block of `records` that impute_streamed_direct draws, in
// record order: their places into aAt (-1 - the place for a record whose row cannot be used,
// listed only for the check of its levels) and their predictions into aMu; their count, that of
// the usable ones into *pnUsable.
int64_t list_streamed_draws(RecordStream& records, const DirectDesign& direct,
                            const PlainPredictor& plain, bool bFcsFlags, bool bCheckLevels,
                            const ValueDraw& draw, int64_t iFirst, int64_t iEnd, int64_t* aAt,
                            double* aMu, int64_t* pnUsable) {
  const record::RecordLayout& layout = draw.rs.rec.layout;
  const int32_t p = draw.p;
  const int32_t c = draw.rs.vars.contIndex[p];
  int64_t n = 0;
  for (int64_t i = iFirst; i < iEnd; ++i) {
    const double* aValue = layout.values(records.record(i));
    const bool bDraw = bFcsFlags ? records.flag_at(i, p) : std::isnan(aValue[c]);
    if (!bDraw) continue;
    double mu = 0;
    bool bUsable;
    if (plain.plain()) {
      bUsable = plain.predict(aValue, draw.aDraw, &mu);
    } else {
      bUsable = direct_row(direct, aValue, draw.aRow, -1);
      if (bUsable) mu = draw.predict();
    }
    if (!bUsable && !bCheckLevels) continue;
    aAt[n] = bUsable ? i : -1 - i;
    aMu[n++] = mu;
    *pnUsable += static_cast<int64_t>(bUsable);
  }
  return n;
}

// impute_streamed over a direct design (design.nColumn = draw.K): per block of records read, the
// records to draw listed and predicted kDrawBlock at a time, then drawn in record order (their
// deviates in one batch when each value takes one), as impute_held draws held records; each is
// made the current record before its draw (an MNAR adjustment reads it). A record to draw whose
// row cannot be used is read through the levelization at its place when the model's first use
// checks its levels (vupclev). 0, or 1 when the BY group is abandoned.
int impute_streamed_direct(RunState& rs, RecordStream& records, const DirectDesign& direct,
                           bool bFcsFlags, bool bCheckLevels, ValueDraw& draw) {
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t p = draw.p;
  const int32_t c = rs.vars.contIndex[p];
  const PlainPredictor plain(direct);
  const bool bBatch = draw.one_deviate_each();
  std::vector<int64_t> aAt(kDrawBlock);
  std::vector<double> aMu(kDrawBlock);
  std::vector<double> aZ(kDrawBlock);
  while (records.next_block()) {
    const int64_t nBlock = records.count();
    for (int64_t iFirst = 0; iFirst < nBlock; iFirst += kDrawBlock) {
      const int64_t iEnd = std::min(nBlock, iFirst + kDrawBlock);
      int64_t nUsable = 0;
      const int64_t n = list_streamed_draws(records, direct, plain, bFcsFlags, bCheckLevels, draw,
                                            iFirst, iEnd, aAt.data(), aMu.data(), &nUsable);
      const numeric::RandomStream before = rs.opt.seedState;
      if (bBatch) numeric::zrannorv(&rs.opt.seedState, aZ.data(), nUsable);
      int64_t iZ = 0;
      for (int64_t k = 0; k < n; ++k) {
        if (aAt[k] < 0) {
          records.make_current(-1 - aAt[k]);
          if (read_design(rs, p, draw.aRow, true).bUnknownClass) {
            vupclev(rs, current_input(rs, p), p);
          }
          continue;
        }
        records.make_current(aAt[k]);
        char* pRecord = records.record(aAt[k]);
        double* aValue = layout.values(pRecord);
        const double w = layout.weight(pRecord);
        const int rc =
            bBatch ? draw.value_with(aMu[k], w, aZ[iZ], &aValue[c])
                   : draw.value_at(aMu[k], w, &aValue[c], donor_value_of(rs, layout, pRecord, p));
        ++iZ;
        if (rc != 0) {
          // The stream stops where the record-by-record draws would have left it.
          if (bBatch) {
            rs.opt.seedState = before;
            numeric::zrannorv(&rs.opt.seedState, aZ.data(), iZ);
          }
          return 1;
        }
      }
    }
  }
  return 0;
}

// Draws the value of every record of hIn to impute whose design row (read into draw.aRow) is
// usable and writes every record to hOut: the held records through the levelization's callbacks
// (a design that is not direct), else hIn's records a block at a time, a direct design's rows
// built from the records themselves (impute_streamed_direct). A record to impute with a CLASS
// level the model has not seen ends the run on the first use of the model (vupclev). 0, 1 when
// the BY group is abandoned, or the code of a failed read or write.
int impute_streamed(RunState& rs, levelize::LevelizeInput& input, bool bFcsFlags, host::Handle hIn,
                    host::Handle hOut, ValueDraw& draw) {
  const int32_t p = draw.p;
  double* aRow = draw.aRow;
  const bool bCheckLevels = first_use(rs) && !rs.fit.fillPass;
  const bool bEvery = reads_every_record(rs, p);
  // The current record read through the levelization, its value drawn when it is to be and its
  // row can be used: 0, or 1 when the BY group is abandoned.
  auto impute_record = [&](bool bDraw) {
    const DesignRead r = read_design(rs, p, aRow, true);
    if (bDraw && !r.bUsable && r.bUnknownClass && bCheckLevels) vupclev(rs, input, p);
    if (!bDraw || !r.bUsable) return 0;
    double y = 0;
    if (draw.value(r.w, &y, record_donor_value(rs, p)) != 0) return 1;
    record_value(rs, p) = y;
    return 0;
  };
  if (held_records(rs) != nullptr) {
    begin_records(rs, p);
    while (next_record(rs, p)) {
      const bool bDraw = bFcsFlags ? fcs_flag_set(rs, p) : std::isnan(record_value(rs, p));
      if ((bDraw || bEvery) && impute_record(bDraw) != 0) return 1;
      if (!write_record(rs, hOut)) return file_failed(rs);
    }
    return 0;
  }
  const DirectDesign direct =
      !bEvery && !mnar_has_selection(rs, p) ? direct_design(rs, p) : DirectDesign{};
  rs.fit.currentPosition = p;
  RecordStream records(rs, hIn, hOut, bFcsFlags);
  if (direct.bDirect && direct.nColumn == draw.K) {
    if (impute_streamed_direct(rs, records, direct, bFcsFlags, bCheckLevels, draw) != 0) return 1;
  } else {
    while (records.next()) {
      const bool bDraw = bFcsFlags ? records.flag(p) : std::isnan(record_value(rs, p));
      if ((bDraw || bEvery) && impute_record(bDraw) != 0) return 1;
    }
  }
  return records.failed() || !records.finish() ? file_failed(rs) : 0;
}

}  // namespace

int vupmreg(RunState& rs, int p, int roundFlag, host::Handle hIn, host::Handle hOut,
            host::Handle hScratch) {
  const bool bPmm = roundFlag < 0;
  const bool bFit =
      rs.methods.useFcs || rs.nImputationsDone <= record::first_imputation(rs) || bPmm;
  rs.fit.currentPosition = p;
  DirectDesign heldDonors;
  HeldFitRows fitRows;
  DonorRows donorRows;
  if (bFit && vupregi(rs, p, hIn, hScratch, bPmm, &heldDonors, &fitRows, &donorRows) != 0) {
    return 1;
  }

  levelize::LevelizeInput& input = current_input(rs, p);
  const int32_t K = input.pModel->columnCount;
  const int32_t P = K + 1;
  const ParameterStore store = parameter_store(rs, p);
  PoolScratch scratch(rs.scratchPool);
  double* aRow = scratch.doubles(P);
  double* aDraw = scratch.doubles(P);
  double* aFactor = scratch.doubles(static_cast<int64_t>(P) * (P + 1) / 2);
  if (scratch.failed())
    return model_out_of_memory(rs, p, "the imputation", scratch.refused_bytes());
  draw_regression(rs, p, K, parameter_vector(store, 0, P), *store.ppMatrix, *store.ppDropFlags,
                  *store.pDf, aDraw, aFactor);

  const bool bAdjust = mnar_has_adjust(rs, p);
  ValueDraw draw{.rs = rs,
                 .p = p,
                 .K = K,
                 .roundFlag = roundFlag,
                 .bBounds = roundFlag > 0 && p < rs.opt.nBoundOptions,
                 .bAdjust = bAdjust,
                 .aDraw = aDraw,
                 .aRow = aRow};
  // The memory of the donors' search in memory, given back when the call ends.
  host::MemoryReservation donorMemory;
  bool bStreamedDonors = false;
  if (bPmm) {
    draw.nDonor = rs.methods.kValues[p];
    // The donor lists are sized by K: a K that the donors cannot fill stops before they are.
    if (draw.nDonor > rs.methods.donorCount[p]) {
      return record::abandon_group(rs, msg::impute::kKValueVariableLarger,
                                   {host::MsgArg::integer(draw.nDonor), position_name(rs, p)});
    }
    draw.aDonorY.resize(static_cast<size_t>(std::max(draw.nDonor, 1)));
    draw.aDonorD.resize(draw.aDonorY.size());
    if (heldDonors.bDirect) {
      draw.pDonors = &held_donor_search(*held_records(rs), p, rs.methods.donorCount[p]);
      draw.aHeldValues =
          order_held_donors(rs, p, draw.nDonor, aDraw, heldDonors, fitRows, draw.pDonors);
    } else if (donorMemory.reserve(rs.methods.donorCount[p] * kDonorBytesInMemory +
                                   kDonorGranuleBytes) ||
               held_records(rs) != nullptr) {
      // Refused over held records, the search takes the hold's donor room (held_records.h).
      draw.pDonors = &draw.ownDonors;
      bool bOrdered = false;
      try {
        bOrdered =
            donorRows.bKept
                ? order_donors(draw.nDonor, aDraw, K, rs.methods.donorCount[p], donorRows.aRow,
                               draw.pDonors, &draw.aRankValue, &draw.aRankDonor)
                : order_donors(draw.nDonor, aDraw, K, rs.methods.donorCount[p], hScratch,
                               draw.pDonors, &draw.aRankValue, &draw.aRankDonor);
      } catch (const std::bad_alloc&) {
        // The budget granted what the system then refused: without held records the donors are
        // searched through the utility files, as when the budget refuses.
        if (held_records(rs) != nullptr) throw;
        draw.ownDonors = DonorSearch();
        RankedValues().swap(draw.aRankValue);
        RankedValues().swap(draw.aRankDonor);
        draw.pDonors = nullptr;
        donorMemory.release();
        bStreamedDonors = true;
        bOrdered = true;
      }
      if (!bOrdered) return file_failed(rs);
    } else {
      // More donors than the budget holds: they are searched through the utility files.
      bStreamedDonors = true;
    }
  }

  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  if (bFcsFlags && rs.files.fileFcs != 0) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
  HeldRecords* pHeld = held_records(rs);
  const DirectDesign direct =
      pHeld != nullptr && !reads_every_record(rs, p) && !bAdjust && !mnar_has_selection(rs, p)
          ? direct_design(rs, p)
          : DirectDesign{};
  int rc = 0;
  if (direct.bDirect) {
    rc = impute_held(rs, *pHeld, direct, bFcsFlags, draw);
  } else if (bStreamedDonors) {
    rc = impute_streamed_donors(rs, p, K, draw.nDonor, aDraw, bAdjust, hIn, hOut, hScratch);
  } else {
    // The values are rewritten through the record writes, unseen by the kept crossproducts.
    if (pHeld != nullptr) forget_kept_products(*pHeld);
    rc = impute_streamed(rs, input, bFcsFlags, hIn, hOut, draw);
  }
  if (HeldRecords* pHeldNow = held_records(rs); pHeldNow != nullptr && heldDonors.bDirect) {
    end_donor_search(*pHeldNow, p);
  }
  if (rc != 0) return rc;
  const int32_t m = std::max(rs.nImputationsDone, 0);
  std::copy_n(aDraw, P, parameter_vector(store, m, P));
  return 0;
}

namespace {

// order_donors over the rows `next` gives one after another (null after the last): false when
// they were not nRow.
template <typename Next>
bool order_donor_rows(int32_t K, const double* aDraw, int32_t nColumn, int64_t nRow, Next next,
                      DonorSearch* pDonors, RankedValues* pValue, RankedValues* pDonor) {
  // Every array is sized once by the rows (growing them row by row copied each one as it grew
  // and took fresh pages for every copy, a call per variable and cycle).
  const auto n = static_cast<size_t>(std::max<int64_t>(nRow, 0));
  RankedValues aPredicted(n), aRank(n);
  pValue->resize(n);
  pDonor->resize(n);
  size_t i = 0;
  for (const double* aRow = next(); aRow != nullptr; aRow = next(), ++i) {
    if (i == n) return false;
    double predicted = 0;
    for (int32_t j = 0; j < nColumn; ++j) predicted += aRow[j] * aDraw[j];
    aRank[i] = static_cast<double>(i);
    aPredicted[i] = predicted;
    (*pValue)[i] = aRow[nColumn];
    (*pDonor)[i] = aRow[nColumn + 1];
  }
  if (i != n) return false;
  pDonors->assign(K, aPredicted, aRank);
  return true;
}

}  // namespace

bool order_donors(int32_t K, const double* aDraw, int32_t nColumn, int64_t nRow,
                  host::Handle hScratch, DonorSearch* pDonors, RankedValues* pValue,
                  RankedValues* pDonor) {
  host::xcpoint(hScratch, host::kUtilityRewind);
  normal::MemberReader rows(hScratch, 8 * (int64_t{nColumn} + 2), nRow);
  auto next = [&rows] { return reinterpret_cast<const double*>(rows.next()); };
  return order_donor_rows(K, aDraw, nColumn, nRow, next, pDonors, pValue, pDonor) &&
         rows.status() == host::kUtilityEnd;
}

bool order_donors(int32_t K, const double* aDraw, int32_t nColumn, int64_t nRow,
                  std::span<const double> aRows, DonorSearch* pDonors, RankedValues* pValue,
                  RankedValues* pDonor) {
  const auto nWidth = static_cast<size_t>(nColumn) + 2;
  size_t at = 0;
  auto next = [&]() -> const double* {
    if (at + nWidth > aRows.size()) return nullptr;
    const double* aRow = aRows.data() + at;
    at += nWidth;
    return aRow;
  };
  return order_donor_rows(K, aDraw, nColumn, nRow, next, pDonors, pValue, pDonor) &&
         at == aRows.size();
}

int match_donor(RunState& rs, int32_t p, int32_t K, double mu, const DonorSearch& donors,
                double* aY, double* aD, double* pValue) {
  donors.nearest(mu, aY, aD);
  return pick_donor(rs, p, K, aY, aD, pValue);
}

int pick_donor(RunState& rs, int32_t p, int32_t K, const double* aY, const double* aD,
               double* pValue) {
  if (K < 1) K = 1;
  // Only donors with a finite distance can be drawn: K of them are needed.
  int32_t nFinite = 0;
  for (int32_t i = 0; i < K; ++i) {
    if (aD[i] < kDonorEmpty && !std::isnan(aY[i])) ++nFinite;
  }
  if (nFinite < K) {
    return record::abandon_group(rs, msg::impute::kKValueVariableLarger,
                                 {host::MsgArg::integer(K), position_name(rs, p)});
  }
  int32_t j = 0;
  if (K > 1) {
    j = static_cast<int32_t>(K * numeric::zranuni(&rs.opt.seedState));
    j = std::clamp(j, 0, K - 1);
  }
  *pValue = aY[j];
  return 0;
}

// ---- DETAILS --------------------------------------------------------------------------------

void write_regression_details(const RunState& rs, int32_t v, DetailsRows& rows) {
  rows.begin_columns(false);
  rows.add_names();
  rows.add_class_levels();
  if (rs.methods.useMonotone) rows.add_observed();
  rows.add_draws();
  rows.end_columns();
  rows.open(false);
  write_column_rows(rs, v, rows);
}

// ---- Options --------------------------------------------------------------------------------

// REGPMM: K=, the number of donors (5 by default).
void read_regpmm_options(RunState& rs, const host::StatementNode& node, int32_t p) {
  record::RunMethods& m = rs.methods;
  m.kValues[p] = count_option(node, frame::grammar::MethodSlot::kK, "K=");
  m.maxK = std::max(m.maxK, m.kValues[p]);
}

}  // namespace sequential
