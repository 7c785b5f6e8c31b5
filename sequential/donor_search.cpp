// The ordered donors of predictive mean matching and the search for a recipient's K nearest (see
// donor_search.h for the rule kept).

#include "sequential/donor_search.h"

#include <algorithm>
#include <cmath>

#include "host/values.h"

namespace sequential {

void DonorSearch::assign(int32_t K, std::span<const double> aPredicted,
                         std::span<const double> aValue) {
  nPlace_ = std::max(K, 1);
  struct Donor {
    double predicted;
    int64_t iRank;
  };
  std::vector<Donor> aOrder;
  aOrder.reserve(aPredicted.size());
  for (size_t i = 0; i < aPredicted.size(); ++i) {
    if (std::isfinite(aPredicted[i])) aOrder.push_back({aPredicted[i], static_cast<int64_t>(i)});
  }
  std::sort(aOrder.begin(), aOrder.end(), [](const Donor& a, const Donor& b) {
    return a.predicted < b.predicted || (a.predicted == b.predicted && a.iRank < b.iRank);
  });
  aPredicted_.clear();
  aValue_.clear();
  aRank_.clear();
  aPredicted_.reserve(aOrder.size());
  aValue_.reserve(aOrder.size());
  aRank_.reserve(aOrder.size());
  // Of a run of equal predictions only the first nPlace_ in file order can enter a list.
  int64_t nInRun = 0;
  for (size_t i = 0; i < aOrder.size(); ++i) {
    const bool bSame = i > 0 && aOrder[i].predicted == aPredicted_.back();
    nInRun = bSame ? nInRun + 1 : 1;
    if (nInRun > nPlace_) continue;
    aPredicted_.push_back(aOrder[i].predicted);
    aValue_.push_back(aValue[static_cast<size_t>(aOrder[i].iRank)]);
    aRank_.push_back(aOrder[i].iRank);
  }
}

void DonorSearch::nearest(double mu, double* aY, double* aD) const {
  const int32_t K = nPlace_;
  std::fill_n(aY, K, host::kMissing);
  std::fill_n(aD, K, kDonorEmpty);
  const int64_t n = size();
  auto distance = [&](int64_t i) { return std::fabs(mu - aPredicted_[static_cast<size_t>(i)]); };
  // A distance that can enter an empty list (not NaN, not infinite).
  auto enters = [](double d) { return d < kDonorEmpty * kDonorFactor; };

  // Walk outward from mu, nearest first, through the K nearest and on while the next distance is
  // within the rounding tolerance of the last one met (the distances grow on both sides).
  aMet_.clear();
  int64_t iRight =
      std::lower_bound(aPredicted_.begin(), aPredicted_.end(), mu) - aPredicted_.begin();
  int64_t iLeft = iRight - 1;
  double last = 0;
  for (;;) {
    const double dLeft = iLeft >= 0 ? distance(iLeft) : kDonorEmpty;
    const double dRight = iRight < n ? distance(iRight) : kDonorEmpty;
    const bool bLeft = iLeft >= 0 && enters(dLeft);
    const bool bRight = iRight < n && enters(dRight);
    if (!bLeft && !bRight) break;
    const bool bTakeLeft = bLeft && (!bRight || dLeft <= dRight);
    const double d = bTakeLeft ? dLeft : dRight;
    if (static_cast<int64_t>(aMet_.size()) >= K && !(d * kDonorFactor * kDonorFactor <= last)) {
      break;
    }
    aMet_.push_back(bTakeLeft ? iLeft-- : iRight++);
    last = d;
  }

  // The scan's rule over the donors met, in file order.
  std::sort(aMet_.begin(), aMet_.end(), [&](int64_t a, int64_t b) {
    return aRank_[static_cast<size_t>(a)] < aRank_[static_cast<size_t>(b)];
  });
  for (const int64_t iDonor : aMet_) {
    const double d = distance(iDonor);
    if (!(d < aD[K - 1] * kDonorFactor)) continue;
    int32_t j = 0;
    while (j < K && aD[j] < kDonorFactor * d) ++j;
    for (int32_t i = K - 1; i > j; --i) {
      aD[i] = aD[i - 1];
      aY[i] = aY[i - 1];
    }
    aD[j] = d;
    aY[j] = aValue_[static_cast<size_t>(iDonor)];
  }
}

}  // namespace sequential
