#pragma once
// The parts of the REG and REGPMM model that the fit and the streamed draws (regression.cpp)
// share with the draws into held records (held_draws.cpp): the check of a drawn value, the
// prediction of a plain design straight from a record's values and the state of one value's draw.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "host/message_names.h"
#include "host/types.h"
#include "host/values.h"
#include "normal/mcmc.h"
#include "numeric/random.h"
#include "record/bridge.h"
#include "record/run_state.h"
#include "sequential/donor_search.h"
#include "sequential/held_records.h"
#include "sequential/mnar_hooks.h"
#include "sequential/regression.h"
#include "sequential/sequential.h"

namespace sequential {

// Whether a value drawn for a record can stand in the completed data: finite and no larger in
// magnitude than the MCMC imputation step accepts, so that the completed data's cross products
// stay finite. A value that cannot is never written as missing: the caller ends the BY group
// with message 661/385, as the MCMC method does.
inline bool finite_completed(double x) {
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
  // The source of design column i: the index of a value, or -1 for the intercept (-2 for a
  // column read from nothing, which holds 0).
  int32_t source(size_t i) const { return aSource_[i]; }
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

  // The usual design (the intercept first, then values only) and its sources, for predictions
  // made beside one another with the same sums (held_draws.cpp).
  bool leading_intercept() const { return bLeadingIntercept_; }
  const std::vector<int32_t>& sources() const { return aSource_; }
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

// The draw of one value of position p in the imputing pass, from the drawn parameters: the state
// the held-record and the streamed passes share.
struct ValueDraw {
  record::RunState& rs;
  int32_t p;
  int32_t K;            // design columns
  int roundFlag;        // < 0 REGPMM; > 0 REG with ROUND=, MINIMUM= and MAXIMUM=
  bool bBounds;         // the bound options cover p
  bool bAdjust;         // the MNAR statement adjusts p's values
  const double* aDraw;  // drawn coefficients [0, K), then sigma
  double* aRow;         // design row of the record being imputed (K columns)
  int32_t nDonor = 0;   // REGPMM: K=, the donors to draw from
  // REGPMM: the fitting rows ordered by prediction under aDraw (the held records' kept search,
  // or ownDonors), each with its rank as its value: its place in the search's order, at which
  // aHeldValues holds its value and value as read (over held records), else its place in
  // aRankValue and aRankDonor (the donor file's rows in order).
  DonorSearch* pDonors = nullptr;
  DonorSearch ownDonors{};
  const DonorValues* aHeldValues = nullptr;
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
    if (aHeldValues != nullptr) {
      *pY = aHeldValues[i].value;
      donor = aHeldValues[i].asRead;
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
    return finite_completed(*pY) ? 0
                                 : record::abandon_group(rs, msg::impute::kImputedValueTooLarge);
  }
  // The same for the record's prediction mu (aRow not read).
  // Whether the donors of a block's records can be sought before any of them is drawn (REGPMM
  // without the MNAR adjustment of the predictions): the searches read nothing the draws change.
  bool lists_first() const { return roundFlag < 0 && !bAdjust; }
  // value_at for such a draw, with the donors' list of mu sought already.
  int value_listed(double mu, const double* aY, const double* aD, double* pY, double* pDonor) {
    if (!finite_completed(mu)) return record::abandon_group(rs, msg::impute::kImputedValueTooLarge);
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
      if (!finite_completed(mu))
        return record::abandon_group(rs, msg::impute::kImputedValueTooLarge);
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
        return record::abandon_group(rs,
                                     rs.opt.minMaxIter == 1 ? msg::impute::kNoImputedValueMeetsOne
                                                            : msg::impute::kNoImputedValueMeets,
                                     {host::MsgArg::integer(rs.opt.minMaxIter)});
      }
      *pY = mu + spread * numeric::zrannor(&rs.opt.seedState);
      if (bAdjust) mnar_adjust(rs, p, pY);
      if (!bBounds || roundFlag <= 0 || check_bounds(rs, p, pY)) break;
    }
    return finite_completed(*pY) ? 0
                                 : record::abandon_group(rs, msg::impute::kImputedValueTooLarge);
  }
};

// The records of impute_held drawn at a time: their predictions first, then their deviates.
constexpr int64_t kDrawBlock = 256;

}  // namespace sequential
