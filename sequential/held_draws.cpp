// The REG and REGPMM draws into the records held in memory (held_draws.h): the values drawn a
// block of records at a time into the held records in place, REGPMM's recipients' donors sought
// before their picks, and REGPMM's donors ordered from the held records themselves. Called by
// vupmreg (regression.cpp).

#include "sequential/held_draws.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host/values.h"
#include "numeric/lane_versions.h"
#include "numeric/random.h"
#include "record/run_state.h"
#include "sequential/donor_search.h"
#include "sequential/held_records.h"
#include "sequential/regression_internal.h"
#include "sequential/sequential.h"

namespace sequential {

using record::RunState;

namespace {

// The records of a block of order_held_donors' predictions.
constexpr int64_t kPredictBlock = 4096;

using PredictLanes = double __attribute__((vector_size(32)));

// The predictions of four records (their values at apValues) under the usual design (the
// intercept first, then values only, aSource its sources) into aMu: each the sum PlainPredictor::
// predict takes, in the same order, the four side by side.
VU_LANE_VERSIONS void predict_four(const int32_t* aSource, int64_t nSource,
                                   const double* const* apValues, const double* aDraw,
                                   double* aMu) {
  PredictLanes mu = {0, 0, 0, 0};
  const double b0 = 1.0 * aDraw[0];
  mu = mu + PredictLanes{b0, b0, b0, b0};
  for (int64_t i = 1; i < nSource; ++i) {
    const int32_t j = aSource[i];
    const double b = aDraw[i];
    const PredictLanes x = {apValues[0][j], apValues[1][j], apValues[2][j], apValues[3][j]};
    mu = mu + x * PredictLanes{b, b, b, b};
  }
  std::memcpy(aMu, &mu, sizeof mu);
}

// The listed records aAt[0, nListed) predicted four at a time under the usual design (their values
// by values(iRec)), as far as whole fours go: the usable ones (a prediction not a number, a value
// missing, is made again alone) moved to the front of aAt with their predictions in aMu, counted
// in *pn. The listed records taken.
template <class Values>
int64_t predict_fours(const PlainPredictor& plain, Values values, const double* aDraw,
                      int64_t nListed, int64_t* aAt, double* aMu, int64_t* pn) {
  const std::vector<int32_t>& aSource = plain.sources();
  int64_t k = 0;
  int64_t n = *pn;
  for (; k + 4 <= nListed; k += 4) {
    std::array<const double*, 4> apValues;
    std::array<double, 4> aFour;
    for (size_t i = 0; i < 4; ++i) apValues[i] = values(aAt[k + static_cast<int64_t>(i)]);
    predict_four(aSource.data(), static_cast<int64_t>(aSource.size()), apValues.data(), aDraw,
                 aFour.data());
    for (size_t i = 0; i < 4; ++i) {
      double mu = aFour[i];
      const bool bUsable = !std::isnan(mu) || plain.predict(apValues[i], aDraw, &mu);
      aAt[n] = aAt[k + static_cast<int64_t>(i)];
      aMu[n] = mu;
      n += static_cast<int64_t>(bUsable);
    }
  }
  *pn = n;
  return k;
}

// predict_four for n records in a row, their values at pValues, nStride bytes apart (the sums of
// PlainPredictor::predict_each under the usual design), four at a time.
VU_LANE_VERSIONS void predict_strided(const int32_t* aSource, int64_t nSource, const char* pValues,
                                      int64_t nStride, int64_t n, const double* aDraw,
                                      double* aMu) {
  auto values = [pValues, nStride](int64_t k) {
    return reinterpret_cast<const double*>(pValues + k * nStride);
  };
  const double b0 = 1.0 * aDraw[0];
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const double* x0 = values(k);
    const double* x1 = values(k + 1);
    const double* x2 = values(k + 2);
    const double* x3 = values(k + 3);
    PredictLanes mu = {0, 0, 0, 0};
    mu = mu + PredictLanes{b0, b0, b0, b0};
    for (int64_t i = 1; i < nSource; ++i) {
      const int32_t j = aSource[i];
      const double b = aDraw[i];
      mu = mu + PredictLanes{x0[j], x1[j], x2[j], x3[j]} * PredictLanes{b, b, b, b};
    }
    std::memcpy(aMu + k, &mu, sizeof mu);
  }
  for (; k < n; ++k) {
    const double* x = values(k);
    double mu = 0;
    mu += b0;
    for (int64_t i = 1; i < nSource; ++i) mu += x[aSource[i]] * aDraw[i];
    aMu[k] = mu;
  }
}

// The next records from *pRec to draw whose design rows are complete, at most kDrawBlock: their
// indexes into aAt and predictions into aMu; *pRec moves past them. Their count. The records
// to draw are listed first and then predicted (by plain, made once per draw, when the design
// is plain), so that neither step branches on the records. Under FCS the records to draw are
// the hold's list of them (pToDraw), and *pRec is a place in it.
int64_t next_draw_block(RunState& rs, HeldRecords& held, const DirectDesign& direct,
                        const PlainPredictor& plain, const std::vector<int64_t>* pToDraw,
                        ValueDraw& draw, int64_t* pRec, int64_t* aAt, double* aMu) {
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[draw.p];
  const bool bPlain = plain.plain() && direct.nColumn == draw.K;
  int64_t nListed = 0;
  int64_t iRec = *pRec;
  if (pToDraw != nullptr) {
    nListed = std::min(kDrawBlock, static_cast<int64_t>(pToDraw->size()) - iRec);
    std::copy_n(pToDraw->begin() + iRec, nListed, aAt);
    iRec += nListed;
  }
  for (; pToDraw == nullptr && iRec < held.nRecord && nListed < kDrawBlock; ++iRec) {
    aAt[nListed] = iRec;
    nListed += static_cast<int64_t>(std::isnan(layout.values(held.record(iRec))[c]));
  }
  *pRec = iRec;
  int64_t n = 0;
  int64_t k = 0;
  if (bPlain && plain.leading_intercept()) {
    k = predict_fours(
        plain, [&](int64_t iAt) { return layout.values(held.record(iAt)); }, draw.aDraw, nListed,
        aAt, aMu, &n);
  }
  for (; k < nListed; ++k) {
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

// Starts loading the values (aOrdered, in the search's order) of the nPlace donors listed in aY
// (their places in that order; a place no donor reached holds a missing value): the first and the
// last listed, as the donors of a list are next to one another in the order.
void prefetch_listed(const DonorValues* aOrdered, const double* aY, int64_t nPlace) {
  for (const int64_t j : {int64_t{0}, nPlace - 1}) {
    if (std::isnan(aY[j])) continue;
    __builtin_prefetch(aOrdered + static_cast<int64_t>(aY[j]));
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
      int64_t k = 0;
      if (bPlain && plain.leading_intercept()) {
        k = predict_fours(plain, values, aDraw, nListed, aAt, aMu, &n);
      }
      for (; k < nListed; ++k) {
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
        // The pick reads its donor's values at the list's place in the order: those of the list
        // a few recipients ahead are loaded meanwhile.
        if (k + kPickAhead < n) {
          prefetch_listed(
              draw.aHeldValues,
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

}  // namespace

int impute_held(RunState& rs, HeldRecords& held, const DirectDesign& direct, bool bFcsFlags,
                ValueDraw& draw) {
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t c = rs.vars.contIndex[draw.p];
  const bool bTrack = bFcsFlags && (!held.aKept.empty() || held.shared.bValid);
  const bool bBatch = draw.one_deviate_each();
  if (bTrack) begin_kept_moves(held, draw.p, c, layout.nValue);
  if (draw.lists_first()) return impute_held_listed(rs, held, direct, bFcsFlags, bTrack, draw);
  const PlainPredictor plain(direct);
  std::vector<int64_t> aAt(kDrawBlock);
  std::vector<double> aMu(kDrawBlock);
  std::vector<double> aZ(kDrawBlock);
  // Under FCS the records to draw are the hold's list.
  const std::vector<int64_t>* pToDraw = bFcsFlags ? &fcs_records_to_draw(held, draw.p) : nullptr;
  const int64_t nEnd = pToDraw != nullptr ? static_cast<int64_t>(pToDraw->size()) : held.nRecord;
  for (int64_t iRec = 0; iRec < nEnd;) {
    const int64_t n =
        next_draw_block(rs, held, direct, plain, pToDraw, draw, &iRec, aAt.data(), aMu.data());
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

namespace {

// The predictions of the kept fitting rows under aDraw into aPredicted, each at its record: the
// products of a row summed in column order from 0, as over a row direct_row builds. Four rows at
// a time, so that their sums run side by side.
void predict_fit_rows(const HeldFitRows& rows, const double* aDraw, double* aPredicted) {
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
    for (int64_t j = 0; j < kSide; ++j) aPredicted[aAt[r + j]] = aMu[static_cast<size_t>(j)];
  }
  for (; r < nRows; ++r) {
    const double* x = aX + r * nPad;
    double mu = 0;
    for (int32_t i = 0; i < nColumn; ++i) mu += x[i] * aDraw[i];
    aPredicted[aAt[r]] = mu;
  }
}

// The value c (value index) and the donor value of slot iSlot (missing for none) of the held
// records [iFirst, iEnd) into aValues[iFirst, iEnd): read in record order, beside the
// predictions, so that the ordered donors' are gathered from them.
void carry_values(HeldRecords& held, const record::RecordLayout& layout, int32_t c, int32_t iSlot,
                  int64_t iFirst, int64_t iEnd, DonorValues* aValues) {
  for (int64_t iRec = iFirst; iRec < iEnd; ++iRec) {
    const char* pRecord = held.record(iRec);
    aValues[iRec] = {layout.values(pRecord)[c],
                     iSlot >= 0 ? layout.donor_values(pRecord)[iSlot] : host::kMissing};
  }
}

// The donors' values (aRecordValues, by record) in the order of `donors` into aOrdered, resized to
// the donors, and its address.
const DonorValues* order_values(
    const DonorSearch& donors, const DonorValues* aRecordValues,
    std::vector<DonorValues, numeric::BulkAllocator<DonorValues>>& aOrdered) {
  const std::span<const int64_t> aRank = donors.ranks();
  aOrdered.resize(aRank.size());
  for (size_t i = 0; i < aRank.size(); ++i) aOrdered[i] = aRecordValues[aRank[i]];
  return aOrdered.data();
}

}  // namespace

const DonorValues* order_held_donors(RunState& rs, int32_t p, int32_t K, const double* aDraw,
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
  // predicted apart. Each record's value and donor value are read beside its prediction, and once
  // the donors are ordered their values are laid out in the search's order over the predictions,
  // so that a pick reads its donor's next to the others of its list instead of a held record at a
  // random place.
  const int64_t nRecord = held.nRecord;
  held.aRecordPrediction.resize(static_cast<size_t>(nRecord));
  held.aRecordValues.resize(static_cast<size_t>(nRecord));
  const std::span<double> aPredicted(held.aRecordPrediction.data(), held.aRecordPrediction.size());
  DonorValues* pCarried = held.aRecordValues.data();
  const int32_t iSlot = donor_slot(rs, p);
  constexpr double kNoDonor = std::numeric_limits<double>::quiet_NaN();
  if (fitRows.bKept && fitRows.nColumn == design.nColumn) {
    // The donors are the fit's rows; the values of the others are never read.
    std::fill(aPredicted.begin(), aPredicted.end(), kNoDonor);
    predict_fit_rows(fitRows, aDraw, aPredicted.data());
    carry_values(held, layout, c, iSlot, 0, nRecord, pCarried);
    pDonors->assign_places(K, aPredicted);
    return order_values(*pDonors, pCarried, held.aOrderedDonorValues);
  }
  const PlainPredictor plain(design);
  const bool bPlain = plain.plain();
  const int64_t nBlock = (nRecord + kPredictBlock - 1) / kPredictBlock;
  double* pPredicted = aPredicted.data();
  const char* pStore = held.record(0);
  // The FCS flags of variable p (none kept outside FCS).
  const char* pFlags =
      bFcsFlags ? held.aFlags.data() + 4 * static_cast<int64_t>(p) : held.aFlags.data();
  const int64_t nLength = held.nLength;
  const int64_t nFlagLength = held.nFlagLength;
  const int64_t iValues = layout.iValues;
  // Under FCS the records to draw are the hold's list, not read from the flags again.
  const std::vector<int64_t>* pToDraw = bFcsFlags ? &fcs_records_to_draw(held, p) : nullptr;
  auto predict_block = [&, pPredicted, pStore, pFlags](int64_t iBlock) {
    const int64_t iFirst = iBlock * kPredictBlock;
    const int64_t iEnd = std::min(nRecord, iFirst + kPredictBlock);
    carry_values(held, layout, c, iSlot, iFirst, iEnd, pCarried);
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
      if (plain.leading_intercept()) {
        predict_strided(plain.sources().data(), static_cast<int64_t>(plain.sources().size()),
                        pFirst, nLength, iEnd - iFirst, aDraw, pPredicted + iFirst);
      } else {
        plain.predict_each(pFirst, nLength, iEnd - iFirst, aDraw, pPredicted + iFirst);
      }
      if (pToDraw != nullptr) {
        auto it = std::lower_bound(pToDraw->begin(), pToDraw->end(), iFirst);
        for (; it != pToDraw->end() && *it < iEnd; ++it) pPredicted[*it] = kNoDonor;
        return;
      }
      for (int64_t iRec = iFirst; iRec < iEnd; ++iRec) {
        pPredicted[iRec] = to_draw(iRec) ? kNoDonor : pPredicted[iRec];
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
  pDonors->assign_places(K, aPredicted);
  return order_values(*pDonors, pCarried, held.aOrderedDonorValues);
}

}  // namespace sequential
