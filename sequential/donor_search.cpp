// The ordered donors of predictive mean matching and the search for a recipient's K nearest (see
// donor_search.h for the rule kept).

#include "sequential/donor_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "host/values.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sequential {

namespace {

constexpr double kSentinel = std::numeric_limits<double>::quiet_NaN();

// The donors' predictions as unsigned keys of the same order (-0 and +0 one key, as they compare
// equal), so that a radix sort orders them.
uint64_t order_key(double x) {
  if (x == 0) x = 0;
  const auto u = std::bit_cast<uint64_t>(x);
  return (u >> 63) != 0 ? ~u : u | (uint64_t{1} << 63);
}

// Sorts aKey by key, equal keys kept in their order: a least-significant-digit radix sort of the
// keys in kDigits digits of 11 bits (the keys below 2^(11 kDigits), 32 bits at most), the counts
// of every digit taken in one read; a digit every key shares takes no pass. aWork is as long as
// aKey; its contents are left undefined.
template <int kDigits, typename Keys>
void radix_sort(Keys& aKey, Keys& aWork) {
  constexpr int kBits = 11;
  constexpr size_t kRadix = size_t{1} << kBits;
  const size_t n = aKey.size();
  std::array<std::array<uint32_t, kRadix>, kDigits> aCount{};
  for (const auto& k : aKey) {
    for (int iDigit = 0; iDigit < kDigits; ++iDigit) {
      ++aCount[static_cast<size_t>(iDigit)][(k.key >> (kBits * iDigit)) & (kRadix - 1)];
    }
  }
  for (int iDigit = 0; iDigit < kDigits; ++iDigit) {
    std::array<uint32_t, kRadix>& aStart = aCount[static_cast<size_t>(iDigit)];
    if (std::find(aStart.begin(), aStart.end(), n) != aStart.end()) continue;
    uint32_t nBefore = 0;
    for (uint32_t& count : aStart) nBefore += std::exchange(count, nBefore);
    const int shift = kBits * iDigit;
    for (const auto& k : aKey) aWork[aStart[(k.key >> shift) & (kRadix - 1)]++] = k;
    aKey.swap(aWork);
  }
}

// Whether the donor of file rank a goes before that of rank b: by prediction (their order keys),
// then by rank.
auto ordered_before(std::span<const double> aPredicted) {
  return [aPredicted](int64_t a, int64_t b) {
    const uint64_t ka = order_key(aPredicted[static_cast<size_t>(a)]);
    const uint64_t kb = order_key(aPredicted[static_cast<size_t>(b)]);
    return ka < kb || (ka == kb && a < b);
  };
}

// The largest key linear in the prediction (22 bits: two digits of the radix sort), and the most
// donors ordered by it: enough levels that few donors share one.
constexpr int kLinearBits = 22;
constexpr double kLinearTop = (1 << kLinearBits) - 1;
constexpr size_t kLinearMost = size_t{1} << 16;

// The least and largest finite prediction and the count of finite ones.
struct FiniteRange {
  double low;
  double high;
  size_t nFinite;
};
FiniteRange finite_range(std::span<const double> aPredicted) {
  // Without a branch on each prediction, a fifth or more of which may be no donor's (NaN): a
  // NaN compares false and leaves the range as it is; an infinite one has its own pass.
  const double* aX = aPredicted.data();
  const size_t n = aPredicted.size();
  FiniteRange range{std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity(), 0};
  size_t i = 0;
#if defined(__SSE2__)
  // Two predictions to a register, two registers side by side: the minimum of (x, low) is x
  // where x < low, else low (a NaN x leaves low), and a finite x's comparison mask is -1.
  const __m128d kMagnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d kLargest = _mm_set1_pd(std::numeric_limits<double>::max());
  __m128d low0 = _mm_set1_pd(range.low);
  __m128d low1 = low0;
  __m128d high0 = _mm_set1_pd(range.high);
  __m128d high1 = high0;
  __m128i finite = _mm_setzero_si128();
  auto finite_mask = [&](__m128d x) {
    return _mm_castpd_si128(_mm_cmple_pd(_mm_and_pd(x, kMagnitude), kLargest));
  };
  for (; i + 4 <= n; i += 4) {
    const __m128d x0 = _mm_loadu_pd(aX + i);
    const __m128d x1 = _mm_loadu_pd(aX + i + 2);
    low0 = _mm_min_pd(x0, low0);
    low1 = _mm_min_pd(x1, low1);
    high0 = _mm_max_pd(x0, high0);
    high1 = _mm_max_pd(x1, high1);
    finite = _mm_sub_epi64(_mm_sub_epi64(finite, finite_mask(x0)), finite_mask(x1));
  }
  std::array<double, 4> aLane{};
  std::array<int64_t, 2> aCount{};
  _mm_storeu_pd(aLane.data(), _mm_min_pd(low0, low1));
  _mm_storeu_pd(aLane.data() + 2, _mm_max_pd(high0, high1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(aCount.data()), finite);
  range = {std::min(aLane[0], aLane[1]), std::max(aLane[2], aLane[3]),
           static_cast<size_t>(aCount[0] + aCount[1])};
#endif
  for (; i < n; ++i) {
    const double x = aX[i];
    range.low = x < range.low ? x : range.low;
    range.high = x > range.high ? x : range.high;
    range.nFinite += static_cast<size_t>(std::isfinite(x));
  }
  if (!std::isfinite(range.low) || !std::isfinite(range.high)) {
    range.low = std::numeric_limits<double>::infinity();
    range.high = -range.low;
    for (const double x : aPredicted) {
      const bool bFinite = std::isfinite(x);
      range.low = bFinite && x < range.low ? x : range.low;
      range.high = bFinite && x > range.high ? x : range.high;
    }
  }
  return range;
}

// a[0, n) replaced by its sums from a[0] (inclusive), four at a time.
void sum_counts(uint32_t* a, size_t n) {
  size_t i = 0;
  uint32_t nBefore = 0;
#if defined(__SSE2__)
  __m128i before = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    auto* p = reinterpret_cast<__m128i*>(a + i);
    __m128i v = _mm_loadu_si128(p);
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, before);
    _mm_storeu_si128(p, v);
    before = _mm_shuffle_epi32(v, 0xff);
  }
  nBefore = static_cast<uint32_t>(_mm_cvtsi128_si32(before));
#endif
  for (; i < n; ++i) a[i] = nBefore += a[i];
}

// The most moves per donor that the insertion into place within the buckets makes before it is
// given up (crowded buckets) for the radix sorts, which then cost less: a move is a few
// instructions.
constexpr size_t kInsertMovesPerDonor = 8;

}  // namespace

bool DonorSearch::still_ordered(std::span<const double> aPredicted) const {
  const auto& aOrder = last_order();
  if (aPredicted.size() != nInput_ || aOrder.empty()) return false;
  // Ascending first, as that fails soonest when the order has changed.
  int64_t iBefore = aOrder.front();
  double before = aPredicted[static_cast<size_t>(iBefore)];
  if (!std::isfinite(before)) return false;
  for (size_t i = 1; i < aOrder.size(); ++i) {
    const int64_t iRank = aOrder[i];
    const double x = aPredicted[static_cast<size_t>(iRank)];
    if (!std::isfinite(x) || !(before < x || (before == x && iBefore < iRank))) return false;
    iBefore = iRank;
    before = x;
  }
  // The ranks of the order are distinct and each has a finite prediction: they are all of them
  // when as many are finite.
  const auto nFinite = static_cast<size_t>(std::count_if(
      aPredicted.begin(), aPredicted.end(), [](double x) { return std::isfinite(x); }));
  return nFinite == aOrder.size();
}

void DonorSearch::sort_run(std::span<const double> aPredicted, size_t iBegin, size_t iEnd) {
  if (iEnd - iBegin < 2) return;
  const auto itBegin = aOrder_.begin() + static_cast<std::ptrdiff_t>(iBegin);
  const auto itEnd = aOrder_.begin() + static_cast<std::ptrdiff_t>(iEnd);
  const auto before = ordered_before(aPredicted);
  if (!std::is_sorted(itBegin, itEnd, before)) std::sort(itBegin, itEnd, before);
}

bool DonorSearch::order(std::span<const double> aPredicted) {
  aOrder_.clear();
  bOrderInRank_ = false;
  nBucket_ = 0;
  if (aPredicted.size() > std::numeric_limits<uint32_t>::max()) {
    aOrder_.reserve(aPredicted.size());
    for (size_t i = 0; i < aPredicted.size(); ++i) {
      if (std::isfinite(aPredicted[i])) aOrder_.push_back(static_cast<int64_t>(i));
    }
    std::sort(aOrder_.begin(), aOrder_.end(), ordered_before(aPredicted));
    return false;
  }
  // Few donors are ordered by their linear keys (two passes of the radix sort), others by the
  // upper half of the order key (three passes).
  const FiniteRange range = finite_range(aPredicted);
  if (set_scale(range.low, range.high, range.nFinite) && range.nFinite <= kLinearMost) {
    keep_finite(aPredicted, [this](double x) { return key_of(x); });
    radix_sort<2>(aKeyed_, aWork_);
    return true;
  }
  order_by_upper_keys(aPredicted);
  return false;
}

template <typename KeyOf>
void DonorSearch::keep_finite(std::span<const double> aPredicted, KeyOf key_of) {
  // The finite predictions are kept without a branch on each: the one after the last finite one
  // is written too, and overwritten or cut. They are counted first, so that the arrays hold the
  // donors alone rather than a place for every record.
  size_t nFinite = 0;
  for (const double x : aPredicted) nFinite += static_cast<size_t>(std::isfinite(x));
  aKeyed_.resize(std::min(nFinite + 1, aPredicted.size()));
  size_t n = 0;
  for (size_t i = 0; i < aPredicted.size(); ++i) {
    const double x = aPredicted[i];
    aKeyed_[n] = {key_of(x), static_cast<uint32_t>(i)};
    n += static_cast<size_t>(std::isfinite(x));
  }
  aKeyed_.resize(n);
  aWork_.resize(n);
}

void DonorSearch::order_by_upper_keys(std::span<const double> aPredicted) {
  keep_finite(aPredicted, [](double x) { return static_cast<uint32_t>(order_key(x) >> 32); });
  radix_sort<3>(aKeyed_, aWork_);
  bOrderInRank_ = false;
  // Each run of equal keys (file order kept within it) put in the order of the predictions and
  // file ranks: it is already in it unless its predictions differ only in their low bits.
  const size_t n = aKeyed_.size();
  aOrder_.resize(n);
  size_t iRun = 0;  // the start of the run of equal keys
  for (size_t i = 0; i < n; ++i) {
    aOrder_[i] = aKeyed_[i].iRank;
    if (aKeyed_[i].key == aKeyed_[iRun].key) continue;
    if (i - iRun > 1) sort_run(aPredicted, iRun, i);
    iRun = i;
  }
  sort_run(aPredicted, iRun, n);
}

bool DonorSearch::gather(std::span<const double> aPredicted, std::span<const double> aValue,
                         bool bKeyed) {
  // The order gathered from (unless bKeyed): aOrder_, or aRank_ itself, each donor then
  // rewriting its own rank.
  const auto& aOrder = last_order();
  const size_t n = bKeyed ? aKeyed_.size() : aOrder.size();
  aPredicted_.resize(n + 1 + kShortBucket);
  aValue_.resize(n);
  aRank_.resize(n);
  aPredicted_[0] = kSentinel;
  double* aX = aPredicted_.data() + 1;
  if (bKeyed) {
    // Donors sharing a linear key are in file order: one whose prediction is below the one
    // before is moved down to its place among them. More moves than an eighth of the donors (a
    // far outlier) leave the order to the upper keys.
    size_t nMoved = 0;
    double before = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
      const size_t iRank = aKeyed_[i].iRank;
      const double x = aPredicted[iRank];
      size_t j = i;
      // aX[j - 1] is aPredicted_[j]: at j = 0 the sentinel, which no prediction is below.
      for (; x < before && x < aPredicted_[j]; --j) {
        aX[j] = aX[j - 1];
        aValue_[j] = aValue_[j - 1];
        aRank_[j] = aRank_[j - 1];
        ++nMoved;
      }
      before = std::max(before, x);
      aX[j] = x;
      aValue_[j] = aValue[iRank];
      aRank_[j] = static_cast<int64_t>(iRank);
      if (nMoved > n / 8) return false;
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const auto iRank = static_cast<size_t>(aOrder[i]);
      aX[i] = aPredicted[iRank];
      aValue_[i] = aValue[iRank];
      aRank_[i] = static_cast<int64_t>(iRank);
    }
  }
  // The buckets counted apart from the gather, whose reads are at random places: the fewer the
  // instructions between them, the more of them are under way at once.
  if (nBucket_ > 0) {
    aBucketStart_.assign(static_cast<size_t>(nBucket_ + 1), 0);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t key = bKeyed ? aKeyed_[i].key : key_of(aX[i]);
      ++aBucketStart_[static_cast<size_t>(key >> shift_) + 1];
    }
    uint32_t nBefore = 0;
    for (uint32_t& start : aBucketStart_) start = nBefore += start;
  }
  bOrderInRank_ = true;
  return true;
}

bool DonorSearch::order_in_buckets(std::span<const double> aPredicted, const double* aValue) {
  nBucket_ = 0;
  if (aPredicted.size() > std::numeric_limits<uint32_t>::max()) return false;
  const FiniteRange range = finite_range(aPredicted);
  if (!set_scale(range.low, range.high, range.nFinite) || nBucket_ == 0) return false;
  // Each donor's bucket and file rank kept in aKeyed_, and each bucket counted two places up
  // (aStart[b + 2]), without a branch on each prediction: one that is not finite is written at the
  // place after the last donor's kept so far, which the next overwrites, and counts 0. The counts
  // summed, aStart[b + 1] is bucket b's first place, and moves on as its donors are laid there,
  // after which aStart[b] is bucket b's first place.
  const auto nBucket = static_cast<size_t>(nBucket_);
  const size_t n = range.nFinite;
  aBucketStart_.assign(nBucket + 2, 0);
  aKeyed_.resize(n + 1);
  uint32_t* aStart = aBucketStart_.data();
  Keyed* aKeyed = aKeyed_.data();
  const int shift = shift_;
  size_t nKept = 0;
  auto keep = [&](uint32_t b, size_t i, bool bFinite) {
    aKeyed[nKept] = {b, static_cast<uint32_t>(i)};
    nKept += static_cast<size_t>(bFinite);
    aStart[b + 2] += static_cast<uint32_t>(bFinite);
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Two predictions at a time, their keys as key_of makes them (a NaN's clamped to 0).
  const __m128d kMagnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d kLargest = _mm_set1_pd(std::numeric_limits<double>::max());
  const __m128d low = _mm_set1_pd(low_);
  const __m128d scale = _mm_set1_pd(scale_);
  const __m128i shiftBy = _mm_cvtsi32_si128(shift);
  for (; i + 2 <= aPredicted.size(); i += 2) {
    const __m128d x = _mm_loadu_pd(aPredicted.data() + i);
    const __m128d at = _mm_mul_pd(_mm_sub_pd(x, low), scale);
    const __m128d clamped = _mm_min_pd(_mm_max_pd(at, _mm_setzero_pd()), _mm_set1_pd(kLinearTop));
    const __m128i b = _mm_srl_epi32(_mm_cvttpd_epi32(clamped), shiftBy);
    const int finite = _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(x, kMagnitude), kLargest));
    keep(static_cast<uint32_t>(_mm_cvtsi128_si32(b)), i, (finite & 1) != 0);
    keep(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(b, 4))), i + 1, (finite & 2) != 0);
  }
#endif
  for (; i < aPredicted.size(); ++i) {
    const double x = aPredicted[i];
    keep(key_of(x) >> shift, i, std::isfinite(x));
  }
  sum_counts(aStart, nBucket + 2);
  aPredicted_.resize(n + 1 + kShortBucket);
  aRank_.resize(n);
  if (aValue != nullptr) aValue_.resize(n);
  aPredicted_[0] = kSentinel;
  double* aX = aPredicted_.data() + 1;
  int64_t* aRank = aRank_.data();
  double* aOrderedValue = aValue_.data();
  for (size_t j = 0; j < n; ++j) {
    const Keyed keyed = aKeyed[j];
    const uint32_t iAt = aStart[keyed.key + 1]++;
    aX[iAt] = aPredicted[keyed.iRank];
    aRank[iAt] = keyed.iRank;
    if (aValue != nullptr) aOrderedValue[iAt] = aValue[keyed.iRank];
  }
  aValue_.resize(n);
  aBucketStart_.resize(nBucket + 1);
  if (!insert_in_buckets(aValue != nullptr)) return false;
  bOrderInRank_ = true;
  return true;
}

bool DonorSearch::insert_in_buckets(bool bValues) {
  // Within a bucket the donors lie in file order: a donor below the one before moves down past
  // those above it, and only those (never before an equal one, read earlier, nor out of its
  // bucket, whose predictions are all below its own; the sentinel before donor 0 is below none).
  double* aX = aPredicted_.data() + 1;
  const double* aBefore = aPredicted_.data();  // aBefore[i]: the prediction before donor i
  int64_t* aRank = aRank_.data();
  double* aValue = aValue_.data();
  const auto n = static_cast<size_t>(size());
  const size_t nMovesMost = kInsertMovesPerDonor * n;
  size_t nMoved = 0;
  for (size_t i = 1; i < n; ++i) {
    const double x = aX[i];
    if (!(x < aX[i - 1])) continue;
    const int64_t iRank = aRank[i];
    const double value = bValues ? aValue[i] : 0;
    size_t j = i;
    for (; x < aBefore[j]; --j) {
      aX[j] = aX[j - 1];
      aRank[j] = aRank[j - 1];
      if (bValues) aValue[j] = aValue[j - 1];
    }
    aX[j] = x;
    aRank[j] = iRank;
    if (bValues) aValue[j] = value;
    nMoved += i - j;
    if (nMoved > nMovesMost) return false;
  }
  return true;
}

void DonorSearch::assign(int32_t K, std::span<const double> aPredicted,
                         std::span<const double> aValue) {
  assign_values(K, aPredicted, aValue.data());
}

void DonorSearch::assign_values(int32_t K, std::span<const double> aPredicted,
                                const double* aValue) {
  nPlace_ = std::max(K, 1);
  // The gathers read each donor's value where they read its prediction when the values are
  // places, set afterwards.
  const std::span<const double> aGathered(aValue != nullptr ? aValue : aPredicted.data(),
                                          aPredicted.size());
  if (still_ordered(aPredicted)) {
    const auto& aOrder = last_order();
    set_scale(aPredicted[static_cast<size_t>(aOrder.front())],
              aPredicted[static_cast<size_t>(aOrder.back())], aOrder.size());
    gather(aPredicted, aGathered, false);
  } else {
    nInput_ = aPredicted.size();
    // Only the gather of linear keys can fail (too many moves).
    if (!order_in_buckets(aPredicted, aValue) &&
        !gather(aPredicted, aGathered, order(aPredicted))) {
      order_by_upper_keys(aPredicted);
      gather(aPredicted, aGathered, false);
    }
  }
  // Of a run of equal predictions only the first nPlace_ in file order can enter a list.
  const double* aX = predicted();
  const auto nOrder = static_cast<size_t>(size());
  const auto nPlace = static_cast<size_t>(nPlace_);
  bool bLongRun = false;
  size_t i = nPlace;
#if defined(__SSE2__)
  __m128d equal = _mm_setzero_pd();
  for (; i + 2 <= nOrder; i += 2) {
    equal = _mm_or_pd(equal, _mm_cmpeq_pd(_mm_loadu_pd(aX + i), _mm_loadu_pd(aX + i - nPlace)));
  }
  bLongRun = _mm_movemask_pd(equal) != 0;
#endif
  for (; i < nOrder; ++i) bLongRun |= aX[i] == aX[i - nPlace];
  if (bLongRun) {
    // The order kept whole for the next assign before the runs are cut from aRank_.
    aOrder_.assign(aRank_.begin(), aRank_.end());
    bOrderInRank_ = false;
    keep_first_of_runs();
  }
  std::fill(aPredicted_.begin() + static_cast<std::ptrdiff_t>(size() + 1), aPredicted_.end(),
            kSentinel);
}

void DonorSearch::assign_places(int32_t K, std::span<const double> aPredicted) {
  assign_values(K, aPredicted, nullptr);
  aValue_.resize(aRank_.size());
  double* aPlace = aValue_.data();
  const size_t n = aValue_.size();
  size_t i = 0;
#if defined(__SSE2__)
  __m128d place = _mm_set_pd(1, 0);
  for (; i + 2 <= n; i += 2) {
    _mm_storeu_pd(aPlace + i, place);
    place = _mm_add_pd(place, _mm_set1_pd(2));
  }
#endif
  for (; i < n; ++i) aPlace[i] = static_cast<double>(i);
}

void DonorSearch::keep_first_of_runs() {
  // The donors are moved down in place and the place moves on unless the donor is one too many.
  double* aX = aPredicted_.data() + 1;
  const size_t nOrder = aValue_.size();
  size_t n = 0;
  int64_t nInRun = 0;
  for (size_t i = 0; i < nOrder; ++i) {
    const double x = aX[i];
    nInRun = n > 0 && x == aX[n - 1] ? nInRun + 1 : 1;
    aX[n] = x;
    aValue_[n] = aValue_[i];
    aRank_[n] = aRank_[i];
    n += static_cast<size_t>(nInRun <= nPlace_);
  }
  aPredicted_.resize(n + 1 + kShortBucket);
  aValue_.resize(n);
  aRank_.resize(n);
  index_buckets();
}

uint32_t DonorSearch::key_of(double x) const {
  const double at = (x - low_) * scale_;
#if defined(__SSE2__)
  // Clamped without a branch, which a fifth of NaN predictions would mispredict: the maximum
  // gives its second operand, 0, for a NaN.
  const __m128d above = _mm_max_sd(_mm_set_sd(at), _mm_setzero_pd());
  return static_cast<uint32_t>(_mm_cvttsd_si32(_mm_min_sd(above, _mm_set_sd(kLinearTop))));
#else
  return static_cast<uint32_t>(at > 0 ? std::min(at, kLinearTop) : 0.0);
#endif
}

int64_t DonorSearch::bucket_of(double x) const {
  return key_of(x) >> shift_;
}

bool DonorSearch::set_scale(double low, double high, size_t n) {
  nBucket_ = 0;
  const double width = high - low;
  const double scale = kLinearTop / width;
  if (!(width > 0) || !std::isfinite(width) || !std::isfinite(scale)) return false;
  low_ = low;
  scale_ = scale;
  if (n >= kIndexFewest && n < std::numeric_limits<uint32_t>::max()) {
    // The fewest buckets, a power of two, of at most one donor on average.
    const int bits = static_cast<int>(std::bit_width(std::min(n, kIndexMost) - 1));
    shift_ = kLinearBits - bits;
    nBucket_ = int64_t{1} << bits;
  }
  return true;
}

void DonorSearch::index_buckets() {
  if (nBucket_ == 0) return;
  // aBucketStart_[b]: the donors of the buckets before b, which is the first donor whose bucket
  // is b or later (bucket_of never decreases as the prediction grows).
  aBucketStart_.assign(static_cast<size_t>(nBucket_ + 1), 0);
  for (int64_t i = 0; i < size(); ++i) {
    ++aBucketStart_[static_cast<size_t>(bucket_of(predicted()[i]) + 1)];
  }
  uint32_t nBefore = 0;
  for (uint32_t& start : aBucketStart_) start = nBefore += start;
}

void DonorSearch::prefetch_donors(int64_t b) const {
  if (b < 0) return;
  // The donors a list reads on each side of the bucket's first.
  const int64_t iFirst = aBucketStart_[static_cast<size_t>(b)];
  const int64_t iLow = std::max<int64_t>(iFirst - nPlace_ - 1, 0);
  const int64_t iHigh = std::min(iFirst + nPlace_, size() - 1);
  __builtin_prefetch(predicted() + iLow);
  __builtin_prefetch(predicted() + iHigh);
  __builtin_prefetch(aValue_.data() + iLow);
  __builtin_prefetch(aValue_.data() + iHigh);
}

int64_t DonorSearch::first_not_below(double mu, int64_t b) const {
  const double* aX = predicted();
  int64_t iBegin = 0;
  int64_t iEnd = size();
  if (b >= 0) {
    // Donors of an earlier bucket are below mu, those of a later one above it.
    iBegin = aBucketStart_[static_cast<size_t>(b)];
    iEnd = aBucketStart_[static_cast<size_t>(b + 1)];
    // Most buckets hold a few donors: those below mu counted without a branch (the reads past
    // the bucket stay within the trailing sentinels).
    if (iEnd - iBegin <= kShortBucket) {
      int64_t nBelow = 0;
      for (int64_t i = 0; i < kShortBucket; ++i) {
        nBelow += static_cast<int64_t>((i < iEnd - iBegin) & (aX[iBegin + i] < mu));
      }
      return iBegin + nBelow;
    }
  }
  // A binary search whose halving is a choice of values, not a branch.
  const double* pBase = aX + iBegin;
  int64_t nLeft = iEnd - iBegin;
  if (nLeft == 0) return iBegin;
  while (nLeft > 1) {
    const int64_t nHalf = nLeft / 2;
    pBase = pBase[nHalf - 1] < mu ? pBase + nHalf : pBase;
    nLeft -= nHalf;
  }
  return (pBase - aX) + static_cast<int64_t>(*pBase < mu);
}

namespace {

// DonorSearch::nearest_clear for K places, compiled for each K so that its loops have fixed
// counts and take no branch: aX the ordered predictions, aValue their donors' values, the K + 1
// donors on each side of iRight present.
template <int K>
bool clear_list(double mu, const double* aX, const double* aValue, int64_t iRight, double* aY,
                double* aD) {
  // The walk's merge of the two sides, nearest first and the left one of a tie first, through K
  // donors: the donors met, their distances, and the next donor's on each side.
  std::array<int64_t, K> aMet{};
  std::array<double, K> aMetD{};
  int64_t iLeft = iRight - 1;
  int64_t iNext = iRight;
  double dLeft = std::fabs(mu - aX[iLeft]);
  double dRight = std::fabs(mu - aX[iNext]);
  for (int r = 0; r < K; ++r) {
    const bool bTakeLeft = dLeft <= dRight;
    aMet[r] = bTakeLeft ? iLeft : iNext;
    aMetD[r] = std::min(dLeft, dRight);
    iLeft -= static_cast<int64_t>(bTakeLeft);
    iNext += static_cast<int64_t>(!bTakeLeft);
    dLeft = std::fabs(mu - aX[iLeft]);
    dRight = std::fabs(mu - aX[iNext]);
  }
  // The walk's own conditions for its list as met: every one entered, each clearly nearer than
  // the next, and the next donor (if any enters) beyond the tolerance of the last.
  const double last = aMetD[K - 1];
  bool bApart = true;
  for (int r = 1; r < K; ++r) bApart &= aMetD[r - 1] < kDonorFactor * aMetD[r];
  const bool bLeft = dLeft < kDonorEmpty * kDonorFactor;
  const bool bRight = dRight < kDonorEmpty * kDonorFactor;
  const double d = bLeft && (!bRight || dLeft <= dRight) ? dLeft : dRight;
  const bool bEnd = last < kDonorEmpty * kDonorFactor &&
                    (!(bLeft || bRight) || !(d * kDonorFactor * kDonorFactor <= last));
  // Or the K met are the donors iLow to iHigh of one prediction (a whole run, in ascending file
  // rank), all at one distance: the scan puts each before those read earlier, so the list is the
  // run from its last donor down.
  const int64_t iLow = iLeft + 1;
  const int64_t iHigh = iNext - 1;
  const bool bOneRun = aX[iLow] == aX[iHigh];
  if (!bEnd || !(bApart || bOneRun)) return false;
  for (int r = 0; r < K; ++r) {
    aY[r] = aValue[bApart ? aMet[r] : iHigh - r];
    aD[r] = bApart ? aMetD[r] : last;
  }
  return true;
}

template <int... K>
constexpr auto clear_lists(std::integer_sequence<int, K...> /*places*/) {
  return std::array{&clear_list<K + 1>...};
}

}  // namespace

bool DonorSearch::nearest_clear(double mu, int64_t iRight, double* aY, double* aD) const {
  static constexpr auto kLists = clear_lists(std::make_integer_sequence<int, kClearMost>{});
  const int32_t K = nPlace_;
  if (K > kClearMost || !std::isfinite(mu) || iRight < K + 1 || iRight + K >= size()) {
    return false;
  }
  return kLists[static_cast<size_t>(K - 1)](mu, predicted(), aValue_.data(), iRight, aY, aD);
}

template <int K>
void DonorSearch::seek_chunk(const double* aMu, int64_t n, int64_t iFirst, int64_t nIn,
                             uint64_t taken, double* aY, double* aD, Walk& walk) const {
  const int64_t nPlace = nPlace_;
  const int64_t nDonor = size();
  std::array<int64_t, kRing> aBucket{};
  constexpr int64_t kLast = kRing - 1;
  for (int64_t k = iFirst; k < std::min(n, iFirst + 2 * kAhead); ++k) {
    aBucket[static_cast<size_t>(k & kLast)] = bucket_or_none(aMu[k]);
  }
  for (int64_t k = iFirst; k < iFirst + nIn; ++k) {
    if (k + 2 * kAhead < n) {
      const int64_t b = bucket_or_none(aMu[k + 2 * kAhead]);
      aBucket[static_cast<size_t>((k + 2 * kAhead) & kLast)] = b;
      if (b >= 0) __builtin_prefetch(&aBucketStart_[static_cast<size_t>(b)]);
    }
    if (k + kAhead < n) prefetch_donors(aBucket[static_cast<size_t>((k + kAhead) & kLast)]);
    if (((taken >> (k - iFirst)) & 1) == 0) continue;
    // Most lists are clear: the walk only for the others.
    const double mu = aMu[k];
    double* aListY = aY + k * nPlace;
    double* aListD = aD + k * nPlace;
    const int64_t iRight = first_not_below(mu, aBucket[static_cast<size_t>(k & kLast)]);
    bool bClear = false;
    if constexpr (K > 0) {
      bClear = std::isfinite(mu) && iRight >= K + 1 && iRight + K < nDonor &&
               clear_list<K>(mu, predicted(), aValue_.data(), iRight, aListY, aListD);
    }
    if (bClear) {
      ++walk.nClear;
    } else {
      nearest_walk(mu, iRight, aListY, aListD, walk);
      ++walk.nWalked;
    }
  }
}

void DonorSearch::nearest_chunk(const double* aMu, int64_t n, int64_t iFirst, int64_t nIn,
                                uint64_t taken, double* aY, double* aD, Walk& walk) const {
  static_assert(kClearMost == 8);
  switch (nPlace_) {
    case 1:
      return seek_chunk<1>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    case 2:
      return seek_chunk<2>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    case 3:
      return seek_chunk<3>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    case 4:
      return seek_chunk<4>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    case 5:
      return seek_chunk<5>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    case 6:
      return seek_chunk<6>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    case 7:
      return seek_chunk<7>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    case 8:
      return seek_chunk<8>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    default:
      return seek_chunk<0>(aMu, n, iFirst, nIn, taken, aY, aD, walk);
  }
}

void DonorSearch::nearest(double mu, double* aY, double* aD, Walk& walk) const {
  const int64_t iRight = first_not_below(mu);
  if (nearest_clear(mu, iRight, aY, aD)) {
    ++walk.nClear;
    return;
  }
  nearest_walk(mu, iRight, aY, aD, walk);
  ++walk.nWalked;
}

std::pair<int64_t, int64_t> DonorSearch::nearest_walk(double mu, int64_t iRight, double* aY,
                                                      double* aD, Walk& walk) const {
  const int32_t K = nPlace_;
  const double* aX = predicted();
  // The distance of donor i; the sentinels' is NaN, which enters no list (nor does an infinite
  // distance).
  auto distance = [&](int64_t i) { return std::fabs(mu - aX[i]); };
  auto enters = [](double d) { return d < kDonorEmpty * kDonorFactor; };

  // Walk outward from mu, nearest first, through the K nearest and on while the next distance is
  // within the rounding tolerance of the last one met (the distances grow on both sides). The
  // side taken is a choice of values, not a branch: it is as often one side as the other.
  std::vector<int64_t>& aMetAt = walk.aMet;
  std::vector<double>& aMetAtD = walk.aMetD;
  if (aMetAt.size() < static_cast<size_t>(K) + 1) {
    aMetAt.resize(static_cast<size_t>(K) + 1);
    aMetAtD.resize(aMetAt.size());
  }
  int64_t* aMet = aMetAt.data();
  double* aMetD = aMetAtD.data();
  size_t nMet = 0;
  int64_t iLeft = iRight - 1;
  double dLeft = distance(iLeft);
  double dRight = distance(iRight);
  double last = 0;
  // No two donors met within the rounding tolerance of each other (each clearly nearer than the
  // next).
  bool bClear = true;
  for (;;) {
    const bool bLeft = enters(dLeft);
    const bool bRight = enters(dRight);
    if (!bLeft && !bRight) break;
    const bool bTakeLeft = bLeft & (!bRight | (dLeft <= dRight));
    const double d = bTakeLeft ? dLeft : dRight;
    if (nMet >= static_cast<size_t>(K) && !(d * kDonorFactor * kDonorFactor <= last)) break;
    if (nMet == aMetAt.size()) {
      aMetAt.resize(2 * nMet);
      aMetAtD.resize(aMetAt.size());
      aMet = aMetAt.data();
      aMetD = aMetAtD.data();
    }
    bClear &= nMet == 0 || last < kDonorFactor * d;
    aMetD[nMet] = d;
    aMet[nMet++] = bTakeLeft ? iLeft : iRight;
    iLeft -= static_cast<int64_t>(bTakeLeft);
    iRight += static_cast<int64_t>(!bTakeLeft);
    dLeft = distance(iLeft);
    dRight = distance(iRight);
    last = d;
  }

  // Exactly K donors met, each clearly nearer than the next: in any order the scan places them
  // by distance, as the walk met them.
  if (!bClear || nMet != static_cast<size_t>(K)) {
    // The donors met are those between iLeft and iRight. All of one prediction (a run, in
    // ascending file rank), they are all at one distance, and the scan puts each before those
    // met earlier: the list is the run from its last donor down.
    if (nMet > 0 && nMet <= static_cast<size_t>(K) && aX[iLeft + 1] == aX[iRight - 1]) {
      std::fill_n(aY, K, host::kMissing);
      std::fill_n(aD, K, kDonorEmpty);
      for (size_t i = 0; i < nMet; ++i) {
        aY[i] = aValue_[static_cast<size_t>(iRight - 1) - i];
        aD[i] = aMetD[0];
      }
      return {iLeft, iRight};
    }
    replay_met(mu, nMet, aY, aD, walk);
    return {iLeft, iRight};
  }
  for (int32_t i = 0; i < K; ++i) {
    aY[i] = aValue_[static_cast<size_t>(aMet[i])];
    aD[i] = aMetD[i];
  }
  return {iLeft, iRight};
}

void DonorSearch::assign_ordered(int32_t K, std::span<const double> aPredicted,
                                 std::span<const double> aValue, std::span<const int64_t> aRank) {
  nPlace_ = std::max(K, 1);
  nBucket_ = 0;
  nInput_ = 0;
  aOrder_.clear();
  bOrderInRank_ = false;
  const size_t n = aPredicted.size();
  aPredicted_.resize(n + 1 + kShortBucket);
  aPredicted_[0] = kSentinel;
  std::copy(aPredicted.begin(), aPredicted.end(), aPredicted_.begin() + 1);
  std::fill(aPredicted_.begin() + static_cast<std::ptrdiff_t>(n + 1), aPredicted_.end(), kSentinel);
  aValue_.assign(aValue.begin(), aValue.end());
  aRank_.assign(aRank.begin(), aRank.end());
}

void DonorSearch::nearest_reach(double mu, double* aY, double* aD, int64_t* piFirst,
                                int64_t* piLast) const {
  const int64_t iRight = first_not_below(mu);
  if (nearest_clear(mu, iRight, aY, aD)) {
    // The clear list reads the K + 1 donors on each side of iRight.
    *piFirst = iRight - 1 - nPlace_;
    *piLast = iRight + nPlace_;
    ++walk_.nClear;
    return;
  }
  std::tie(*piFirst, *piLast) = nearest_walk(mu, iRight, aY, aD, walk_);
  ++walk_.nWalked;
}

void DonorSearch::replay_met(double mu, size_t nMet, double* aY, double* aD, Walk& walk) const {
  const int32_t K = nPlace_;
  const double* aX = predicted();
  std::fill_n(aY, K, host::kMissing);
  std::fill_n(aD, K, kDonorEmpty);
  const auto itEnd = walk.aMet.begin() + static_cast<std::ptrdiff_t>(nMet);
  std::sort(walk.aMet.begin(), itEnd, [&](int64_t a, int64_t b) {
    return aRank_[static_cast<size_t>(a)] < aRank_[static_cast<size_t>(b)];
  });
  for (auto it = walk.aMet.begin(); it != itEnd; ++it) {
    const double d = std::fabs(mu - aX[*it]);
    if (!(d < aD[K - 1] * kDonorFactor)) continue;
    int32_t j = 0;
    while (j < K && aD[j] < kDonorFactor * d) ++j;
    for (int32_t i = K - 1; i > j; --i) {
      aD[i] = aD[i - 1];
      aY[i] = aY[i - 1];
    }
    aD[j] = d;
    aY[j] = aValue_[static_cast<size_t>(*it)];
  }
}

}  // namespace sequential
