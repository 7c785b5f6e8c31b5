// The regression (REG) and predictive mean matching (REGPMM) imputation of one continuous
// variable: the weighted least-squares fit by sweeping (vupregi), the posterior draw of the
// coefficients and the scale, and the imputation of every record whose value is to be drawn:
// the prediction plus a normal deviate (REG, with the redraw loop of ROUND=, MINIMUM= and
// MAXIMUM=), or the observed value of one of the K donors nearest in prediction (REGPMM).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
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
#include "sequential/held_records.h"
#include "sequential/mnar_hooks.h"
#include "sequential/models.h"
#include "sequential/record_stream.h"
#include "sequential/regression.h"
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

// Whether a value drawn for a record can stand in the completed data: finite and no larger in
// magnitude than the MCMC imputation step accepts, so that the completed data's cross products
// stay finite. A value that cannot is never written as missing: the caller ends the BY group
// with message 661/385, as the MCMC method does.
bool finite_completed(double x) {
  return std::fabs(x) <= normal::kLargestCompleted;
}

// The prediction x'b of a held record read straight from its values, for a design of the
// intercept and single continuous variables without CLASS effects: per design column, the value
// index it reads (kIntercept for the intercept's 1, kEmpty for a column no effect fills, which
// direct_row leaves 0). The products are summed in column order, as over the row direct_row
// builds, so that the sums agree bit for bit.
class PlainPredictor {
 public:
  explicit PlainPredictor(const DirectDesign& design) {
    if (!design.bDirect || !design.bSingle || !design.aClassVar.empty() ||
        !design.aClassEffect.empty()) {
      return;
    }
    aSource_.assign(static_cast<size_t>(design.nColumn), kEmpty);
    for (size_t e = 0; e < design.aColumn.size(); ++e) {
      const int32_t j = design.aSingle[e];
      aSource_[static_cast<size_t>(design.aColumn[e])] = j < 0 ? kIntercept : j;
    }
    bPlain_ = true;
    // The usual design: the intercept first, then values only.
    bLeadingIntercept_ =
        !aSource_.empty() && aSource_.front() == kIntercept &&
        std::all_of(aSource_.begin() + 1, aSource_.end(), [](int32_t j) { return j >= 0; });
  }
  bool plain() const { return bPlain_; }
  // The record's design row into aRow, as direct_row gives it; false when a value it reads is
  // missing (the row is then not to be used).
  bool row(const double* aValues, double* aRow) const {
    bool bMissing = false;
    for (size_t i = 0; i < aSource_.size(); ++i) {
      const double x = column(aValues, i);
      bMissing |= std::isnan(x);
      aRow[i] = x;
    }
    return !bMissing;
  }
  // Whether the record's design row is complete (no value it reads missing); *pMu the prediction.
  bool predict(const double* aValues, const double* aDraw, double* pMu) const {
    double mu = 0;
    if (bLeadingIntercept_) {
      // The same sums without a choice per column.
      mu += 1.0 * aDraw[0];
      for (size_t i = 1; i < aSource_.size(); ++i) mu += aValues[aSource_[i]] * aDraw[i];
    } else {
      for (size_t i = 0; i < aSource_.size(); ++i) mu += column(aValues, i) * aDraw[i];
    }
    *pMu = mu;
    // A missing value makes the sum NaN: only then are the values looked at one by one.
    if (!std::isnan(mu)) return true;
    bool bMissing = false;
    for (size_t i = 0; i < aSource_.size(); ++i) bMissing |= std::isnan(column(aValues, i));
    return !bMissing;
  }

  // The sums predict gives for n records whose values start at pValues, nStride bytes apart,
  // into aMu (a record with a value missing gets NaN).
  void predict_each(const char* pValues, int64_t nStride, int64_t n, const double* aDraw,
                    double* aMu) const {
    const auto nSource = static_cast<int64_t>(aSource_.size());
    if (bLeadingIntercept_ && nSource >= kFixedFrom && nSource < kFixedTo) {
      return kFixed[nSource - kFixedFrom](aSource_.data(), pValues, nStride, n, aDraw, aMu);
    }
    for (int64_t k = 0; k < n; ++k) {
      const auto* aValues = reinterpret_cast<const double*>(pValues + k * nStride);
      double mu = 0;
      for (int64_t i = 0; i < nSource; ++i)
        mu += column(aValues, static_cast<size_t>(i)) * aDraw[i];
      aMu[k] = mu;
    }
  }

 private:
  static constexpr int32_t kIntercept = -1;
  static constexpr int32_t kEmpty = -2;
  // predict_each for the usual design of N columns, the count fixed so that the sum of each
  // record is one straight run of products.
  template <int N>
  static void predict_fixed(const int32_t* aSource, const char* pValues, int64_t nStride, int64_t n,
                            const double* aDraw, double* aMu) {
    std::array<int32_t, N> aAt{};
    std::array<double, N> aB{};
    for (int i = 0; i < N; ++i) {
      aAt[static_cast<size_t>(i)] = aSource[i];
      aB[static_cast<size_t>(i)] = aDraw[i];
    }
    for (int64_t k = 0; k < n; ++k) {
      const auto* aValues = reinterpret_cast<const double*>(pValues + k * nStride);
      double mu = 0;
      mu += 1.0 * aB[0];
      for (int i = 1; i < N; ++i) {
        mu += aValues[aAt[static_cast<size_t>(i)]] * aB[static_cast<size_t>(i)];
      }
      aMu[k] = mu;
    }
  }
  // predict_fixed for the design widths [kFixedFrom, kFixedTo), by width less kFixedFrom.
  using FixedPredict = void (*)(const int32_t*, const char*, int64_t, int64_t, const double*,
                                double*);
  static constexpr int64_t kFixedFrom = 2;
  static constexpr int64_t kFixedTo = 9;
  static constexpr FixedPredict kFixed[] = {&predict_fixed<2>, &predict_fixed<3>, &predict_fixed<4>,
                                            &predict_fixed<5>, &predict_fixed<6>, &predict_fixed<7>,
                                            &predict_fixed<8>};
  static_assert(std::size(kFixed) == kFixedTo - kFixedFrom);

  double column(const double* aValues, size_t i) const {
    const int32_t j = aSource_[i];
    return j >= 0 ? aValues[j] : (j == kIntercept ? 1.0 : 0.0);
  }
  bool bPlain_ = false;
  bool bLeadingIntercept_ = false;
  std::vector<int32_t> aSource_;
};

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
  const KeptProducts* pKept = bFcsFlags ? kept_products(held, p) : nullptr;
  int64_t nRows = 0;
  if (pKept != nullptr) {
    std::copy(pKept->aMatrix.begin(), pKept->aMatrix.end(), aMatrix);
    nRows = pKept->nRows;
  }
  const bool bSum = pKept == nullptr;
  // MONOTONE fits once per group: later imputations only count the donors.
  const bool bProducts = bSum && !(rs.methods.useMonotone && rs.nImputationsDone > 1);
  const PlainPredictor plain(direct);
  const bool bPlain = plain.plain() && direct.nColumn == K;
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

// Sums the crossproducts of position p's fitting rows read through the levelization's callbacks
// into aMatrix (aRow: a design row of K columns, the value and room for one more), counting them
// into *pRows; a REGPMM fit also writes each row, with the record's donor value (as read) after
// the value, to hScratch for the donor search. The records are the held ones (a design that is
// not direct), or hIn's read a block at a time: then a direct design's rows are built from the
// records themselves, summed in blocks (zscp_rows, the sums of zscp row by row). 0, or the code
// of a failed read or write.
int sum_streamed_products(RunState& rs, int32_t p, int32_t K, bool bPmm, bool bFcsFlags,
                          host::Handle hIn, host::Handle hScratch, double* aRow, double* aMatrix,
                          int64_t* pRows) {
  const int32_t P = K + 1;
  const bool bEvery = reads_every_record(rs, p);
  const bool bSelection = mnar_has_selection(rs, p) && !rs.fit.fillPass;
  normal::MemberWriter donors(hScratch);
  // One fitting row: summed, counted and kept as a donor.
  auto add_row = [&](const DesignRead& r) {
    aRow[K] = r.y;
    numeric::zscp(aRow, P, aMatrix, r.w);
    ++*pRows;
    if (!bPmm) return true;
    const double* pDonor = record_donor_value(rs, p);
    aRow[P] = pDonor != nullptr ? *pDonor : host::kMissing;
    return donors.add(aRow, sizeof(double) * static_cast<size_t>(P + 1));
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
    return records.failed() || !donors.flush() ? file_failed(rs) : 0;
  }
  if (!sum_direct_rows(rs, p, K, bPmm, bFcsFlags, direct, records, donors, aMatrix, pRows) ||
      records.failed() || !donors.flush()) {
    return file_failed(rs);
  }
  return 0;
}

// Sweeps the design columns of the crossproducts aMatrix (K columns then the value) and stores
// position p's fit: the dropped (collinear) columns, the degrees of freedom, the coefficients
// and the residual variance (0 below the rounding of the value's sum of squares) and the swept
// matrix. Warns once per position of a dropped column (661/399) or a zero variance (661/397);
// abandons the BY group (1) when the degrees of freedom are spent (661/395, 661/396 in FCS).
int store_fit(RunState& rs, int32_t p, int32_t K, double* aMatrix, char* aFlags, double* aWork) {
  const int32_t P = K + 1;
  const ParameterStore store = parameter_store(rs, p);
  double df = aMatrix[0] - K;
  if (df <= 0.1) {
    return rs.methods.useFcs ? record::abandon_group(rs, 396, {position_name(rs, p)})
                             : record::abandon_group(rs, 395);
  }
  const double yy = aMatrix[numeric::zisub(K, K)];
  std::memset(aFlags, '0', static_cast<size_t>(P));
  for (int32_t k = 0; k < K; ++k) {
    host::zsweep(aMatrix, k, P, aFlags, aWork, kSweepTolerance);
  }
  int32_t* aDrop = *store.ppDropFlags;
  bool bDropped = false;
  for (int32_t k = 0; k < K; ++k) {
    aDrop[k] = aFlags[k] == '0' ? 1 : 0;
    if (aDrop[k]) {
      bDropped = true;
      df += 1;
    }
  }
  *store.pDf = df;
  double* aFit = parameter_vector(store, 0, P);
  for (int32_t i = 0; i < K; ++i) aFit[i] = aDrop[i] ? 0 : aMatrix[numeric::zisub(i, K)];
  double s2 = aMatrix[numeric::zisub(K, K)] / df;
  if (1.110223024625157e-12 * yy >= s2) s2 = 0;
  aFit[K] = s2;
  if (bDropped && !rs.fit.warnDropped[p]) {
    rs.fit.warnDropped[p] = 1;
    record::log_message(msg::impute::kSet, msg::impute::kCollinearDesignColumnsImputation399,
                        {position_name(rs, p)});
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  if (s2 <= 0 && !rs.fit.warnZeroVariance.empty() && !rs.fit.warnZeroVariance[p]) {
    rs.fit.warnZeroVariance[p] = 1;
    record::log_message(msg::impute::kSet, msg::impute::kResidualVarianceRegressionModel,
                        {position_name(rs, p)});
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  std::memcpy(*store.ppMatrix, aMatrix, sizeof(double) * static_cast<size_t>(P) * (P + 1) / 2);
  return 0;
}

}  // namespace

int vupregi(RunState& rs, int32_t p, host::Handle hInput, host::Handle hScratch, bool bPmm,
            DirectDesign* pHeldDonors, HeldFitRows* pFitRows) {
  levelize::LevelizeInput& input = current_input(rs, p);
  const effects::LevModel& model = *input.pModel;
  const int32_t K = model.columnCount;
  const int32_t P = K + 1;
  host::xcpoint(hScratch, host::kUtilityTruncate);
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  if (bFcsFlags) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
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
    const int rc =
        sum_streamed_products(rs, p, K, bPmm, bFcsFlags, hInput, hScratch, aRow, aMatrix, &nRows);
    if (rc != 0) return rc;
  }
  rs.methods.donorCount[p] = nRows;

  if (rs.methods.useMonotone && rs.nImputationsDone > 1) return 0;
  return store_fit(rs, p, K, aMatrix, aFlags, aWork);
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

// The draw of one value of position p in the imputing pass, from the drawn parameters: the state
// the held-record and the streamed passes share.
struct ValueDraw {
  RunState& rs;
  int32_t p;
  int32_t K;            // design columns
  int roundFlag;        // < 0 REGPMM; > 0 REG with ROUND=, MINIMUM= and MAXIMUM=
  bool bBounds;         // the bound options cover p
  bool bAdjust;         // the MNAR statement adjusts p's values
  const double* aDraw;  // drawn coefficients [0, K), then sigma
  double* aRow;         // design row of the record being imputed (K columns)
  int32_t nDonor = 0;   // REGPMM: K=, the donors to draw from
  // REGPMM: the fitting rows ordered by prediction under aDraw (the held records' kept search,
  // or ownDonors), each with its rank as its value: the index of its held record (pHeldDonors),
  // else of its place in aRankValue and aRankDonor (the donor file's rows in order).
  DonorSearch* pDonors = nullptr;
  DonorSearch ownDonors{};
  HeldRecords* pHeldDonors = nullptr;
  RankedValues aRankValue{};      // REGPMM, donor file: each row's value (standardised)
  RankedValues aRankDonor{};      // and its donor value (as read)
  std::vector<double> aDonorY{};  // REGPMM: the nearest donors' ranks (match_donor's lists)
  std::vector<double> aDonorD{};  // REGPMM: and their distances

  // The value and the donor value (as read; missing when p has no donor slot) of the donor of
  // rank `rank` into *pY and *pDonor (when not null): the donor's value itself, not a value
  // recomputed from its standardised one.
  void take_donor(double rank, double* pY, double* pDonor) const {
    const auto i = static_cast<int64_t>(rank);
    double donor = host::kMissing;
    if (pHeldDonors != nullptr) {
      const record::RecordLayout& layout = rs.rec.layout;
      const char* pRecord = pHeldDonors->record(i);
      *pY = layout.values(pRecord)[rs.vars.contIndex[p]];
      const int32_t iSlot = donor_slot(rs, p);
      if (iSlot >= 0) donor = layout.donor_values(pRecord)[iSlot];
    } else {
      *pY = aRankValue[static_cast<size_t>(i)];
      donor = aRankDonor[static_cast<size_t>(i)];
    }
    if (pDonor != nullptr) *pDonor = donor;
  }
  uint64_t lastWeight = ~uint64_t{0};  // value_with: the last weight's bits and its spread
  double lastSpread = 0;

  // The value of a record with design row aRow and weight w: the value of one of the donors
  // nearest in prediction (REGPMM), or the prediction plus a normal deviate, redrawn while
  // ROUND=, MINIMUM= or MAXIMUM= reject it (REG). 1 when the BY group is abandoned (also for a
  // value the completed data cannot hold, 661/385).
  // REGPMM also puts the donor's value as read into *pDonor (when not null).
  int value(double w, double* pY, double* pDonor) { return value_at(predict(), w, pY, pDonor); }
  // The prediction of the design row aRow.
  double predict() const {
    double mu = 0;
    for (int32_t i = 0; i < K; ++i) mu += aRow[i] * aDraw[i];
    return mu;
  }
  // Whether every value takes exactly one normal deviate (REG without the redraw loop and
  // without the MNAR adjustment): the deviates of many values can then be drawn at once.
  bool one_deviate_each() const {
    return roundFlag >= 0 && !bAdjust && !(bBounds && roundFlag > 0);
  }
  // value_at for such a draw, with its deviate z already drawn.
  int value_with(double mu, double w, double z, double* pY) {
    // The spread of the last weight serves again (weights are mostly all alike).
    if (std::bit_cast<uint64_t>(w) != lastWeight) {
      lastWeight = std::bit_cast<uint64_t>(w);
      lastSpread = aDraw[K] / std::sqrt(w);
    }
    *pY = mu + lastSpread * z;
    return finite_completed(*pY) ? 0 : record::abandon_group(rs, 385);
  }
  // The same for the record's prediction mu (aRow not read).
  // Whether the donors of a block's records can be sought before any of them is drawn (REGPMM
  // without the MNAR adjustment of the predictions): the searches read nothing the draws change.
  bool lists_first() const { return roundFlag < 0 && !bAdjust; }
  // value_at for such a draw, with the donors' list of mu sought already.
  int value_listed(double mu, const double* aY, const double* aD, double* pY, double* pDonor) {
    if (!finite_completed(mu)) return record::abandon_group(rs, 385);
    // pick_donor's draw, inline; a list short of K donors goes to it to end the group.
    const int32_t nPlace = std::max(nDonor, 1);
    bool bFull = true;
    for (int32_t i = 0; i < nPlace; ++i) bFull &= aD[i] < kDonorEmpty && !std::isnan(aY[i]);
    double rank = 0;
    if (!bFull) {
      if (pick_donor(rs, p, nDonor, aY, aD, &rank) != 0) return 1;
    } else {
      int32_t j = 0;
      if (nPlace > 1) {
        j = static_cast<int32_t>(nPlace * numeric::zranuni(&rs.opt.seedState));
        j = std::clamp(j, 0, nPlace - 1);
      }
      rank = aY[j];
    }
    take_donor(rank, pY, pDonor);
    return 0;
  }
  int value_at(double mu, double w, double* pY, double* pDonor = nullptr) {
    if (roundFlag < 0) {
      if (bAdjust) mnar_adjust(rs, p, &mu);
      if (!finite_completed(mu)) return record::abandon_group(rs, 385);
      double rank = 0;
      if (match_donor(rs, p, nDonor, mu, *pDonors, aDonorY.data(), aDonorD.data(), &rank) != 0) {
        return 1;
      }
      take_donor(rank, pY, pDonor);
      return 0;
    }
    const double spread = aDraw[K] / std::sqrt(w);
    for (int32_t i = 1;; ++i) {
      if (roundFlag > 0 && i > rs.opt.minMaxIter) {
        return record::abandon_group(rs, 382, {host::MsgArg::integer(rs.opt.minMaxIter)});
      }
      *pY = mu + spread * numeric::zrannor(&rs.opt.seedState);
      if (bAdjust) mnar_adjust(rs, p, pY);
      if (!bBounds || roundFlag <= 0 || check_bounds(rs, p, pY)) break;
    }
    return finite_completed(*pY) ? 0 : record::abandon_group(rs, 385);
  }
};

// The records of impute_held drawn at a time: their predictions first, then their deviates.
constexpr int64_t kDrawBlock = 256;
// The records of a block of order_held_donors' predictions.
constexpr int64_t kPredictBlock = 4096;

// The next records from *pRec to draw whose design rows are complete, at most kDrawBlock: their
// indexes into aAt and predictions into aMu; *pRec moves past them. Their count. The records
// to draw are listed first and then predicted (by plain, made once per draw, when the design
// is plain), so that neither step branches on the records.
int64_t next_draw_block(RunState& rs, HeldRecords& held, const DirectDesign& direct,
                        const PlainPredictor& plain, bool bFcsFlags, ValueDraw& draw, int64_t* pRec,
                        int64_t* aAt, double* aMu) {
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[draw.p];
  const bool bPlain = plain.plain() && direct.nColumn == draw.K;
  int64_t nListed = 0;
  int64_t iRec = *pRec;
  for (; iRec < held.nRecord && nListed < kDrawBlock; ++iRec) {
    const bool bDraw =
        bFcsFlags ? held.flag(iRec, draw.p) : std::isnan(layout.values(held.record(iRec))[c]);
    aAt[nListed] = iRec;
    nListed += static_cast<int64_t>(bDraw);
  }
  *pRec = iRec;
  int64_t n = 0;
  for (int64_t k = 0; k < nListed; ++k) {
    const double* aValue = layout.values(held.record(aAt[k]));
    double mu = 0;
    bool bUsable;
    if (bPlain) {
      bUsable = plain.predict(aValue, draw.aDraw, &mu);
    } else {
      bUsable = direct_row(direct, aValue, draw.aRow, aAt[k]);
      if (bUsable) mu = draw.predict();
    }
    aAt[n] = aAt[k];
    aMu[n] = mu;
    n += static_cast<int64_t>(bUsable);
  }
  return n;
}

// The records of a block of REGPMM's draws for lists of nPlace places: fewer for longer lists,
// about 2^14 places per block within 256 to 2048 records; and the blocks sought at a time before
// their picks.
int64_t list_block_records(int64_t nPlace) {
  const auto nFit =
      static_cast<int64_t>(std::bit_floor(uint64_t{16384} / static_cast<uint64_t>(nPlace)));
  return std::clamp<int64_t>(nFit, 256, 2048);
}
constexpr int64_t kListRun = 16;

// The records of aToDraw (ascending) within [iFirst, iEnd) into aAt; their count.
int64_t list_listed(const std::vector<int64_t>& aToDraw, int64_t iFirst, int64_t iEnd,
                    int64_t* aAt) {
  int64_t n = 0;
  for (auto it = std::lower_bound(aToDraw.begin(), aToDraw.end(), iFirst);
       it != aToDraw.end() && *it < iEnd; ++it) {
    aAt[n++] = *it;
  }
  return n;
}

// The records of [iFirst, iEnd) whose value c is missing into aAt, without a branch on each
// (the values of record i start at pValues + i nLength); their count.
int64_t list_missing(const char* pValues, int64_t nLength, int32_t c, int64_t iFirst, int64_t iEnd,
                     int64_t* aAt) {
  int64_t n = 0;
  for (int64_t iRec = iFirst; iRec < iEnd; ++iRec) {
    const auto* aValue = reinterpret_cast<const double*>(pValues + iRec * nLength);
    aAt[n] = iRec;
    n += static_cast<int64_t>(std::isnan(aValue[c]));
  }
  return n;
}

// The recipients ahead of the pick whose listed donors' held records are being loaded.
constexpr int64_t kPickAhead = 8;

// Starts loading the value of variable c (value index) in the held records of the nPlace donors
// listed in aY (their ranks; a place no donor reached holds a missing value).
void prefetch_listed(HeldRecords& held, const record::RecordLayout& layout, int32_t c,
                     const double* aY, int64_t nPlace) {
  for (int64_t j = 0; j < nPlace; ++j) {
    if (std::isnan(aY[j])) continue;
    __builtin_prefetch(layout.values(held.record(static_cast<int64_t>(aY[j]))) + c);
  }
}

// impute_held for REGPMM without the MNAR adjustment (draw.lists_first()): over a run of blocks
// of records at a time, each block's records to draw listed, predicted and their donors sought
// apart from the others (the searches read nothing the draws change), then the picks made in record
// order on the calling thread, consuming the stream as one record after another would.
int impute_held_listed(RunState& rs, HeldRecords& held, const DirectDesign& direct, bool bFcsFlags,
                       bool bTrack, ValueDraw& draw) {
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t p = draw.p;
  const int32_t c = rs.vars.contIndex[p];
  const PlainPredictor plain(direct);
  const bool bPlain = plain.plain() && direct.nColumn == draw.K;
  const int64_t nPlace = std::max(draw.nDonor, 1);
  const int64_t nBlockRecords = list_block_records(nPlace);
  const int64_t nRecord = held.nRecord;
  const int64_t nRunRecords = kListRun * nBlockRecords;
  const auto nSlot = static_cast<size_t>(std::min(nRecord, nRunRecords));
  held.aListAt.resize(nSlot);
  held.aListMu.resize(nSlot);
  held.aListY.resize(nSlot * static_cast<size_t>(nPlace));
  held.aListD.resize(held.aListY.size());
  held.aListCount.assign(kListRun, 0);
  held.aListRow.resize(static_cast<size_t>(kListRun * std::max(draw.K, 1)));
  held.aListWalk.resize(kListRun);
  const DonorSearch& donors = *draw.pDonors;
  // Under FCS the records to draw are the hold's list; else those whose value is missing.
  const std::vector<int64_t>* pToDraw = bFcsFlags ? &fcs_records_to_draw(held, p) : nullptr;
  for (int64_t iRun = 0; iRun < nRecord; iRun += nRunRecords) {
    const int64_t nBlock = std::min(kListRun, (nRecord - iRun + nBlockRecords - 1) / nBlockRecords);
    // A block's records to draw listed and predicted, and their donors sought.
    auto predict_block = [&](int64_t iBlock) {
      // The arrays and strides held in locals, which the stores of the loops cannot move.
      const char* pStore = held.record(0) + layout.iValues;
      const int64_t nLength = held.nLength;
      const double* aDraw = draw.aDraw;
      const int32_t nColumn = draw.K;
      auto values = [pStore, nLength](int64_t iRec) {
        return reinterpret_cast<const double*>(pStore + iRec * nLength);
      };
      const int64_t iFirst = iRun + iBlock * nBlockRecords;
      const int64_t iEnd = std::min(nRecord, iFirst + nBlockRecords);
      const auto iSlot = static_cast<size_t>(iBlock * nBlockRecords);
      int64_t* aAt = held.aListAt.data() + iSlot;
      double* aMu = held.aListMu.data() + iSlot;
      double* aRow = held.aListRow.data() + iBlock * std::max(nColumn, 1);
      // The records to draw listed first and then predicted, so that neither step branches on
      // the records.
      const int64_t nListed = pToDraw != nullptr
                                  ? list_listed(*pToDraw, iFirst, iEnd, aAt)
                                  : list_missing(pStore, nLength, c, iFirst, iEnd, aAt);
      int64_t n = 0;
      for (int64_t k = 0; k < nListed; ++k) {
        const double* aValue = values(aAt[k]);
        double mu = 0;
        bool bUsable;
        if (bPlain) {
          bUsable = plain.predict(aValue, aDraw, &mu);
        } else {
          bUsable = direct_row(direct, aValue, aRow, aAt[k]);
          for (int32_t i = 0; bUsable && i < nColumn; ++i) mu += aRow[i] * aDraw[i];
        }
        aAt[n] = aAt[k];
        aMu[n] = mu;
        n += static_cast<int64_t>(bUsable);
      }
      held.aListCount[static_cast<size_t>(iBlock)] = n;
    };
    auto seek_block = [&](int64_t iBlock) {
      const auto iSlot = static_cast<size_t>(iBlock * nBlockRecords);
      const size_t iPlace = iSlot * static_cast<size_t>(nPlace);
      donors.nearest_each(held.aListMu.data() + iSlot, held.aListCount[static_cast<size_t>(iBlock)],
                          held.aListY.data() + iPlace, held.aListD.data() + iPlace,
                          finite_completed, held.aListWalk[static_cast<size_t>(iBlock)]);
    };
    // The blocks run on the calling thread: on worker threads the searches cost more than they
    // saved, as their lists then travel between processors before the picks read them (and the
    // rows of a design with CLASS columns keep a memo of the levels met).
    for (int64_t iBlock = 0; iBlock < nBlock; ++iBlock) {
      predict_block(iBlock);
      seek_block(iBlock);
    }
    for (int64_t iBlock = 0; iBlock < nBlock; ++iBlock) {
      const auto iSlot = static_cast<size_t>(iBlock * nBlockRecords);
      const int64_t n = held.aListCount[static_cast<size_t>(iBlock)];
      for (int64_t k = 0; k < n; ++k) {
        const auto i = iSlot + static_cast<size_t>(k);
        // The pick reads a donor's held record at a random place: those of the list a few
        // recipients ahead are loaded meanwhile.
        if (k + kPickAhead < n) {
          prefetch_listed(
              held, layout, c,
              &held.aListY[(i + static_cast<size_t>(kPickAhead)) * static_cast<size_t>(nPlace)],
              nPlace);
        }
        const int64_t iRec = held.aListAt[i];
        double* aValue = layout.values(held.record(iRec));
        const double old = aValue[c];
        const size_t iPlace = i * static_cast<size_t>(nPlace);
        if (draw.value_listed(held.aListMu[i], &held.aListY[iPlace], &held.aListD[iPlace],
                              &aValue[c], donor_value_of(rs, layout, held.record(iRec), p)) != 0) {
          forget_kept_products(held);
          return 1;
        }
        if (bTrack) update_kept_products(held, layout, iRec, old);
      }
    }
  }
  if (bTrack) end_kept_moves(held);
  return 0;
}

// Draws the values of the held records to be imputed into their records in place, the other
// models' kept crossproducts following each change. A block of records at a time: their
// predictions, then (when each value takes one deviate) their deviates in one batch, then their
// values in record order, consuming the stream as one record after another would (REGPMM's
// draws go to impute_held_listed). 1 when the BY group is abandoned; the kept crossproducts are
// then forgotten.
int impute_held(RunState& rs, HeldRecords& held, const DirectDesign& direct, bool bFcsFlags,
                ValueDraw& draw) {
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[draw.p];
  const bool bTrack = bFcsFlags && !held.aKept.empty();
  const bool bBatch = draw.one_deviate_each();
  if (bTrack) begin_kept_moves(held, draw.p, c, layout.nValue);
  if (draw.lists_first()) return impute_held_listed(rs, held, direct, bFcsFlags, bTrack, draw);
  const PlainPredictor plain(direct);
  std::vector<int64_t> aAt(kDrawBlock);
  std::vector<double> aMu(kDrawBlock);
  std::vector<double> aZ(kDrawBlock);
  for (int64_t iRec = 0; iRec < held.nRecord;) {
    const int64_t n =
        next_draw_block(rs, held, direct, plain, bFcsFlags, draw, &iRec, aAt.data(), aMu.data());
    const numeric::RandomStream before = rs.opt.seedState;
    if (bBatch) numeric::zrannorv(&rs.opt.seedState, aZ.data(), n);
    for (int64_t k = 0; k < n; ++k) {
      char* pRecord = held.record(aAt[k]);
      double* aValue = layout.values(pRecord);
      const double old = aValue[c];
      const double w = layout.weight(pRecord);
      int rc = 0;
      if (bBatch) {
        rc = draw.value_with(aMu[k], w, aZ[k], &aValue[c]);
      } else {
        rc = draw.value_at(aMu[k], w, &aValue[c], donor_value_of(rs, layout, pRecord, draw.p));
      }
      if (rc != 0) {
        // The stream stops where the record-by-record draws would have left it.
        if (bBatch) {
          rs.opt.seedState = before;
          numeric::zrannorv(&rs.opt.seedState, aZ.data(), k + 1);
        }
        forget_kept_products(held);
        return 1;
      }
      if (bTrack) update_kept_products(held, layout, aAt[k], old);
    }
  }
  if (bTrack) end_kept_moves(held);
  return 0;
}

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
  const bool bFit = rs.methods.useFcs || rs.nImputationsDone <= 1 || bPmm;
  rs.fit.currentPosition = p;
  DirectDesign heldDonors;
  HeldFitRows fitRows;
  if (bFit && vupregi(rs, p, hIn, hScratch, bPmm, &heldDonors, &fitRows) != 0) return 1;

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
      return record::abandon_group(rs, 400,
                                   {host::MsgArg::integer(draw.nDonor), position_name(rs, p)});
    }
    draw.aDonorY.resize(static_cast<size_t>(std::max(draw.nDonor, 1)));
    draw.aDonorD.resize(draw.aDonorY.size());
    if (heldDonors.bDirect) {
      draw.pHeldDonors = held_records(rs);
      draw.pDonors = &held_donor_search(*draw.pHeldDonors, p, rs.methods.donorCount[p]);
      order_held_donors(rs, p, draw.nDonor, aDraw, heldDonors, fitRows, draw.pDonors);
    } else if (donorMemory.reserve(rs.methods.donorCount[p] * kDonorBytesInMemory +
                                   kDonorGranuleBytes) ||
               held_records(rs) != nullptr) {
      // Refused over held records, the search takes the hold's donor room (held_records.h).
      draw.pDonors = &draw.ownDonors;
      if (!order_donors(draw.nDonor, aDraw, K, rs.methods.donorCount[p], hScratch, draw.pDonors,
                        &draw.aRankValue, &draw.aRankDonor)) {
        return file_failed(rs);
      }
    } else {
      // More donors than the budget holds: they are searched through the utility files.
      bStreamedDonors = true;
    }
  }

  host::xcpoint(hOut, host::kUtilityTruncate);
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  if (bFcsFlags) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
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

bool order_donors(int32_t K, const double* aDraw, int32_t nColumn, int64_t nRow,
                  host::Handle hScratch, DonorSearch* pDonors, RankedValues* pValue,
                  RankedValues* pDonor) {
  // Every array is sized once by the rows (growing them row by row copied each one as it grew
  // and took fresh pages for every copy, a call per variable and cycle).
  const auto n = static_cast<size_t>(std::max<int64_t>(nRow, 0));
  RankedValues aPredicted(n), aRank(n);
  pValue->resize(n);
  pDonor->resize(n);
  host::xcpoint(hScratch, host::kUtilityRewind);
  normal::MemberReader rows(hScratch, 8 * (int64_t{nColumn} + 2), nRow);
  size_t i = 0;
  for (const char* p = rows.next(); p != nullptr; p = rows.next(), ++i) {
    const auto* aRow = reinterpret_cast<const double*>(p);
    double predicted = 0;
    for (int32_t j = 0; j < nColumn; ++j) predicted += aRow[j] * aDraw[j];
    aRank[i] = static_cast<double>(i);
    aPredicted[i] = predicted;
    (*pValue)[i] = aRow[nColumn];
    (*pDonor)[i] = aRow[nColumn + 1];
  }
  if (rows.status() != host::kUtilityEnd || i != n) return false;
  pDonors->assign(K, aPredicted, aRank);
  return true;
}

namespace {

// The predictions of the kept fitting rows under aDraw into aPredicted and their ranks (their
// records' indexes) into aRank, each at its record: the products of a row summed in column order
// from 0, as over a row direct_row builds. Four rows at a time, so that their sums run side by
// side.
void predict_fit_rows(const HeldFitRows& rows, const double* aDraw, double* aPredicted,
                      double* aRank) {
  constexpr int64_t kSide = 4;
  const int64_t nPad = rows.nPad;
  const int32_t nColumn = rows.nColumn;
  const double* aX = rows.aX.data();
  const int64_t* aAt = rows.aAt.data();
  const int64_t nRows = rows.nRows;
  int64_t r = 0;
  for (; r + kSide <= nRows; r += kSide) {
    const double* x = aX + r * nPad;
    std::array<double, kSide> aMu{};
    for (int32_t i = 0; i < nColumn; ++i) {
      const double b = aDraw[i];
      for (int64_t j = 0; j < kSide; ++j) aMu[static_cast<size_t>(j)] += x[j * nPad + i] * b;
    }
    for (int64_t j = 0; j < kSide; ++j) {
      aPredicted[aAt[r + j]] = aMu[static_cast<size_t>(j)];
      aRank[aAt[r + j]] = static_cast<double>(aAt[r + j]);
    }
  }
  for (; r < nRows; ++r) {
    const double* x = aX + r * nPad;
    double mu = 0;
    for (int32_t i = 0; i < nColumn; ++i) mu += x[i] * aDraw[i];
    aPredicted[aAt[r]] = mu;
    aRank[aAt[r]] = static_cast<double>(aAt[r]);
  }
}

}  // namespace

void order_held_donors(RunState& rs, int32_t p, int32_t K, const double* aDraw,
                       const DirectDesign& design, const HeldFitRows& fitRows,
                       DonorSearch* pDonors) {
  HeldRecords& held = *held_records(rs);
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[p];
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  const int32_t nColumn = design.nColumn;
  // The work arrays are the held records': kept from one imputation to the next. Every record
  // takes its own place, one that is no donor (its value to draw, or a value of its design
  // missing) with a NaN prediction, which the search leaves out as it leaves out any prediction
  // that is not finite: the donors keep their file order, and the blocks of records are
  // predicted apart.
  auto& aPredicted = held.aDonorPredicted;
  auto& aValue = held.aDonorValue;  // the ranks: each record's index
  const int64_t nRecord = held.nRecord;
  aPredicted.resize(static_cast<size_t>(nRecord));
  aValue.resize(aPredicted.size());
  constexpr double kNoDonor = std::numeric_limits<double>::quiet_NaN();
  if (fitRows.bKept && fitRows.nColumn == design.nColumn) {
    // The donors are the fit's rows; the values of the others are never read.
    std::fill(aPredicted.begin(), aPredicted.end(), kNoDonor);
    predict_fit_rows(fitRows, aDraw, aPredicted.data(), aValue.data());
    pDonors->assign(K, aPredicted, aValue);
    return;
  }
  const PlainPredictor plain(design);
  const bool bPlain = plain.plain();
  const int64_t nBlock = (nRecord + kPredictBlock - 1) / kPredictBlock;
  double* pPredicted = aPredicted.data();
  double* pValue = aValue.data();
  const char* pStore = held.record(0);
  // The FCS flags of variable p (none kept outside FCS).
  const char* pFlags =
      bFcsFlags ? held.aFlags.data() + 4 * static_cast<int64_t>(p) : held.aFlags.data();
  const int64_t nLength = held.nLength;
  const int64_t nFlagLength = held.nFlagLength;
  const int64_t iValues = layout.iValues;
  // Under FCS the records to draw are the hold's list, not read from the flags again.
  const std::vector<int64_t>* pToDraw = bFcsFlags ? &fcs_records_to_draw(held, p) : nullptr;
  auto predict_block = [&, pPredicted, pValue, pStore, pFlags](int64_t iBlock) {
    const int64_t iFirst = iBlock * kPredictBlock;
    const int64_t iEnd = std::min(nRecord, iFirst + kPredictBlock);
    const char* pFirst = pStore + iFirst * nLength + iValues;
    auto values = [pStore, nLength, iValues](int64_t iRec) {
      return reinterpret_cast<const double*>(pStore + iRec * nLength + iValues);
    };
    auto to_draw = [&, pFlags](int64_t iRec) {
      int32_t flag = 0;
      if (bFcsFlags) std::memcpy(&flag, pFlags + iRec * nFlagLength, sizeof flag);
      return bFcsFlags ? flag != 0 : std::isnan(values(iRec)[c]);
    };
    if (bPlain) {
      // Every record predicted (a record whose value read is missing has a NaN prediction: it
      // is no donor either way), then those to draw taken out.
      plain.predict_each(pFirst, nLength, iEnd - iFirst, aDraw, pPredicted + iFirst);
      if (pToDraw != nullptr) {
        for (int64_t iRec = iFirst; iRec < iEnd; ++iRec) pValue[iRec] = static_cast<double>(iRec);
        auto it = std::lower_bound(pToDraw->begin(), pToDraw->end(), iFirst);
        for (; it != pToDraw->end() && *it < iEnd; ++it) pPredicted[*it] = kNoDonor;
        return;
      }
      for (int64_t iRec = iFirst; iRec < iEnd; ++iRec) {
        pPredicted[iRec] = to_draw(iRec) ? kNoDonor : pPredicted[iRec];
        pValue[iRec] = static_cast<double>(iRec);
      }
      return;
    }
    // A design row costs more: only the donors' are built, listed first so that neither step
    // branches on the records.
    const auto aAt = std::make_unique_for_overwrite<int64_t[]>(static_cast<size_t>(iEnd - iFirst));
    std::vector<double> aRow(static_cast<size_t>(nColumn));
    size_t nListed = 0;
    for (int64_t iRec = iFirst; iRec < iEnd; ++iRec) {
      pPredicted[iRec] = kNoDonor;
      pValue[iRec] = static_cast<double>(iRec);
      aAt[nListed] = iRec;
      nListed += static_cast<size_t>(!to_draw(iRec));
    }
    for (size_t k = 0; k < nListed; ++k) {
      const int64_t iRec = aAt[k];
      double predicted = 0;
      const bool bUsable = direct_row(design, values(iRec), aRow.data(), iRec);
      for (int32_t i = 0; bUsable && i < nColumn; ++i) predicted += aRow[i] * aDraw[i];
      pPredicted[iRec] = bUsable ? predicted : kNoDonor;
    }
  };
  // On the calling thread, as the recipients' blocks (impute_held_listed).
  for (int64_t iBlock = 0; iBlock < nBlock; ++iBlock) predict_block(iBlock);
  pDonors->assign(K, aPredicted, aValue);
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
    return record::abandon_group(rs, 400, {host::MsgArg::integer(K), position_name(rs, p)});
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
