// The ordered donors of predictive mean matching and the search for a recipient's K nearest (see
// donor_search.h for the rule kept).

#include "sequential/donor_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "host/values.h"

namespace sequential {

namespace {

// The donors' predictions as unsigned keys of the same order (-0 and +0 one key, as they compare
// equal), so that a radix sort orders them.
uint64_t order_key(double x) {
  if (x == 0) x = 0;
  const auto u = std::bit_cast<uint64_t>(x);
  return (u >> 63) != 0 ? ~u : u | (uint64_t{1} << 63);
}

struct Keyed {
  uint64_t key;
  int64_t iRank;
};

// Sorts aKey by key, equal keys kept in their order (a least-significant-digit radix sort, a
// byte a pass; a byte every key shares takes no pass). aWork is as long as aKey.
void radix_sort(std::vector<Keyed>& aKey, std::vector<Keyed>& aWork) {
  const size_t n = aKey.size();
  for (int shift = 0; shift < 64; shift += 8) {
    std::array<size_t, 257> aCount{};
    for (const Keyed& k : aKey) ++aCount[((k.key >> shift) & 0xff) + 1];
    if (std::find(aCount.begin() + 1, aCount.end(), n) != aCount.end()) continue;
    for (size_t b = 1; b < aCount.size(); ++b) aCount[b] += aCount[b - 1];
    for (const Keyed& k : aKey) aWork[aCount[(k.key >> shift) & 0xff]++] = k;
    aKey.swap(aWork);
  }
}

}  // namespace

void DonorSearch::assign(int32_t K, std::span<const double> aPredicted,
                         std::span<const double> aValue) {
  nPlace_ = std::max(K, 1);
  // Keys in file order: the stable sort leaves equal predictions by file rank.
  std::vector<Keyed> aOrder, aWork;
  aOrder.reserve(aPredicted.size());
  for (size_t i = 0; i < aPredicted.size(); ++i) {
    if (std::isfinite(aPredicted[i])) {
      aOrder.push_back({order_key(aPredicted[i]), static_cast<int64_t>(i)});
    }
  }
  aWork.resize(aOrder.size());
  radix_sort(aOrder, aWork);
  aPredicted_.clear();
  aValue_.clear();
  aRank_.clear();
  aPredicted_.reserve(aOrder.size());
  aValue_.reserve(aOrder.size());
  aRank_.reserve(aOrder.size());
  // Of a run of equal predictions only the first nPlace_ in file order can enter a list.
  int64_t nInRun = 0;
  for (size_t i = 0; i < aOrder.size(); ++i) {
    const double predicted = aPredicted[static_cast<size_t>(aOrder[i].iRank)];
    const bool bSame = i > 0 && predicted == aPredicted_.back();
    nInRun = bSame ? nInRun + 1 : 1;
    if (nInRun > nPlace_) continue;
    aPredicted_.push_back(predicted);
    aValue_.push_back(aValue[static_cast<size_t>(aOrder[i].iRank)]);
    aRank_.push_back(aOrder[i].iRank);
  }
  index_buckets();
}

int64_t DonorSearch::bucket_of(double x) const {
  if (!(x > low_)) return 0;
  if (!(x < high_)) return nBucket_ - 1;
  return std::min(static_cast<int64_t>((x - low_) * scale_), nBucket_ - 1);
}

void DonorSearch::index_buckets() {
  aBucketStart_.clear();
  nBucket_ = 0;
  const auto n = static_cast<int64_t>(aPredicted_.size());
  constexpr int64_t kFewest = 64;
  if (n < kFewest) return;
  low_ = aPredicted_.front();
  high_ = aPredicted_.back();
  const double width = high_ - low_;
  if (!(width > 0) || !std::isfinite(width)) return;
  nBucket_ = std::min<int64_t>(n / 2, int64_t{1} << 20);
  scale_ = static_cast<double>(nBucket_) / width;
  if (!std::isfinite(scale_)) {
    nBucket_ = 0;
    return;
  }
  // aBucketStart_[b]: the first donor whose bucket is b or later (bucket_of never decreases as
  // the prediction grows).
  aBucketStart_.assign(static_cast<size_t>(nBucket_ + 1), n);
  int64_t b = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t bi = bucket_of(aPredicted_[static_cast<size_t>(i)]);
    while (b <= bi) aBucketStart_[static_cast<size_t>(b++)] = i;
  }
}

int64_t DonorSearch::first_not_below(double mu) const {
  auto itBegin = aPredicted_.begin();
  auto itEnd = aPredicted_.end();
  if (nBucket_ > 0 && !std::isnan(mu)) {
    // Donors of an earlier bucket are below mu, those of a later one above it.
    const int64_t b = bucket_of(mu);
    itEnd = aPredicted_.begin() + aBucketStart_[static_cast<size_t>(b + 1)];
    itBegin = aPredicted_.begin() + aBucketStart_[static_cast<size_t>(b)];
  }
  return std::lower_bound(itBegin, itEnd, mu) - aPredicted_.begin();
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
  int64_t iRight = first_not_below(mu);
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
