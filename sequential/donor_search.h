#pragma once
// Predictive mean matching's donor search: the donors of one fit ordered once by predicted value,
// then for each recipient the K nearest by a binary search and an outward walk, in O(log n + K)
// instead of a scan of every donor. REGPMM (regression.cpp) builds one per model call.
//
// The index: each recipient's K nearest are found by a bucket index (a bucket of at most four
// donors counted without a branch, a larger one by a binary search) and the outward walk, which
// gives, place by place, the list of the file-order scan with its rounding tolerance
// (`kDonorFactor`) and its ties to the donor read first; a run of equal predictions keeps only its
// first K donors. When the walk meets exactly K donors, no two within the tolerance, they are
// listed as met; when those met are one run of equal predictions, the list is the run from its last
// donor down; otherwise the scan's rule is replayed over those met. For K up to 8 the list is first
// sought from the K + 1 donors on each side without a walk (`nearest_clear`, compiled for each K):
// the walk's merge of the two sides through K donors, without its checks, and then the walk's own
// conditions (each clearly nearer than the next, the next beyond the tolerance, or the K one whole
// run) decide whether that list stands; else the walk runs. The lists of a block of recipients are
// sought together (`nearest_each`), 64 at a time with the searches compiled for their K: the
// recipients come in record order and meet the donors at random places, so each recipient's bucket
// is found once, a few recipients ahead, and its index entry and then the donors about it are
// loaded meanwhile.
//
// The order: over held records a position's search is kept across the group's imputations (and FCS
// cycles) with the held records: its arrays are reused, and its last order of the donors is taken
// as it stands when it still orders the new predictions (ties by file rank), else they are sorted
// afresh. First by the index's own buckets (`order_in_buckets`): the donors counted into them (each
// one's bucket kept beside its file rank), laid at their bucket's places in one pass in file order,
// and each moved by insertion before the donors of its bucket whose predictions are above its own;
// the index is then the counts summed. That takes at most one move for each pair of donors sharing
// a bucket, and is given up after eight moves a donor (crowded buckets, as with a far outlier) for
// the radix sorts: up to 65,536 donors by a radix sort of a 22-bit key linear in the prediction
// over its range (`key_of`) in two passes of 11 bits, the donors sharing a key then moved into the
// order of their predictions as they are gathered (unless that takes more moves than an eighth of
// the donors); above, by the upper 32 bits of the order-preserving keys in three passes of 11, 11
// and 10 bits, each run of equal keys then put in the order of the predictions and file ranks (a
// run of upper halves is already so unless its predictions differ only in their low bits). The
// index's buckets are the upper bits of the same linear key (a power of two of them, about one per
// donor); after a radix sort they are counted in a pass of their own after the ordered donors are
// gathered (the gather's reads are at random places: the fewer the instructions between them, the
// more of them are under way at once); only when a run of equal predictions is longer than K are
// the extra donors dropped and the index counted again.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "numeric/bulk_memory.h"

namespace sequential {

// The distance factor of the donor list: a donor enters the list of the K nearest only when its
// distance is below this factor times the K-th distance listed (a relative tolerance of about
// 1.1e-12), so that donors whose distances differ only by rounding keep the one read first.
inline constexpr double kDonorFactor = 0.9999999999988898;
// The distance of an empty list place.
inline constexpr double kDonorEmpty = 1.7976931348623157e308;

// The allocator of a search's arrays: from 16 KB on (four 4 KB pages) on the store of large
// blocks, whose pages are touched once and then reused by the next search's arrays, instead of
// ordinary storage whose fresh 4 KB pages each fault when first touched.
inline constexpr size_t kSearchBulkBytes = size_t{16} << 10;
template <typename T>
using SearchAllocator = numeric::BulkAllocator<T, kSearchBulkBytes>;

// The rule the search keeps: donors taken one after another in file order into a list of K
// places ordered by distance d = |mu - predicted|, each place starting at kDonorEmpty. A donor
// enters only when d < kDonorFactor x the last place's distance; it goes before the first place
// whose distance is not below kDonorFactor x d, and the last place falls off. DonorSearch gives
// the list this scan gives, place by place. A donor of a run of equal predictions after the
// first K of the run (in file order) never enters, so only those K are kept; donors whose
// distance is further than the rounding tolerance from the K nearest never enter either, so the
// walk stops at the first clear gap and replays the rule over the donors it met.
class DonorSearch {
 public:
  // Orders the donors (aPredicted[i], aValue[i]) of file rank i for lists of K places (K >= 1).
  // A donor whose prediction is not finite can never enter a list and is left out. The buffers
  // of an earlier assign are reused, and when the same number of donors comes again and the
  // order of the earlier assign still orders the new predictions (ties by file rank) it is
  // taken as it stands instead of sorting afresh: the order is the same either way.
  void assign(int32_t K, std::span<const double> aPredicted, std::span<const double> aValue);

  // The work buffers of the searches: the donors met by the walk (sorted position) and their
  // distances, as many places as the most met so far; and the count of lists made with it by the
  // K + 1 donors on each side without a walk (nClear) and by the walk (nWalked), for the tests
  // and benchmarks that check how often the short path serves. Searches on one DonorSearch from
  // several threads at once each take their own.
  struct Walk {
    std::vector<int64_t> aMet;
    std::vector<double> aMetD;
    int64_t nClear = 0;
    int64_t nWalked = 0;
  };

  // Fills aY and aD (K places each) with the values and distances of the list for mu, as the
  // file-order scan gives them; places no donor reached keep a missing value and kDonorEmpty.
  // Without a walk of its own it takes the search's (walk()), so that two threads may not call it
  // at once on one search.
  void nearest(double mu, double* aY, double* aD, Walk& walk) const;
  void nearest(double mu, double* aY, double* aD) const { nearest(mu, aY, aD, walk_); }
  // The search's own walk, which nearest() and nearest_reach() without a walk count their lists
  // in.
  const Walk& walk() const { return walk_; }

  // The lists of n recipients aMu[k] (K places each, from aY + k K and aD + k K), of those whose
  // prediction bTake(aMu[k]) takes; the others' places are left as they are. The recipients
  // come in record order, so each meets the donors at another place: what a search reads is
  // loaded a few recipients ahead, the index entry of the bucket first, then the donors about
  // it. The lists are nearest()'s, each searched with walk.
  template <typename Take>
  void nearest_each(const double* aMu, int64_t n, double* aY, double* aD, Take bTake,
                    Walk& walk) const {
    // A chunk of recipients at a time: which of them bTake takes (a bit each), then their lists.
    for (int64_t iFirst = 0; iFirst < n; iFirst += kChunk) {
      const int64_t nIn = std::min(kChunk, n - iFirst);
      uint64_t taken = 0;
      for (int64_t k = 0; k < nIn; ++k) {
        taken |= static_cast<uint64_t>(static_cast<bool>(bTake(aMu[iFirst + k]))) << k;
      }
      nearest_chunk(aMu, n, iFirst, nIn, taken, aY, aD, walk);
    }
  }
  template <typename Take>
  void nearest_each(const double* aMu, int64_t n, double* aY, double* aD, Take bTake) const {
    nearest_each(aMu, n, aY, aD, bTake, walk_);
  }

  // Donors kept (the ordered arrays' length).
  int64_t size() const { return static_cast<int64_t>(aValue_.size()); }

  // assign's order of the donors with their places in it as their values: a list then holds each
  // listed donor's place (0 to size() - 1), by which the caller reads what it keeps of the donors
  // in this order (ranks()), next to one another wherever a list's donors are.
  void assign_places(int32_t K, std::span<const double> aPredicted);
  // The file ranks of the donors kept, in the search's order.
  std::span<const int64_t> ranks() const { return {aRank_.data(), aRank_.size()}; }

  // Takes the donors (aPredicted[i], aValue[i], file rank aRank[i]) already in the search's order
  // for lists of K places: predictions finite and ascending, equal ones by ascending file rank,
  // at most K of a run of equal predictions. No sort and no bucket index (a search halves): a
  // window of the ordered donors of a search too large to hold (streamed_donors.h).
  void assign_ordered(int32_t K, std::span<const double> aPredicted, std::span<const double> aValue,
                      std::span<const int64_t> aRank);
  // nearest()'s list for mu, and the first and last place of the ordered donors that the search
  // read to make it (-1 or size() where it met an end): the list is that of any larger order of
  // which these donors are a part, as long as it read no end that the larger order goes past.
  void nearest_reach(double mu, double* aY, double* aD, int64_t* piFirst, int64_t* piLast) const;

 private:
  struct Keyed {
    uint32_t key;  // the upper half of the prediction's order key (or its linear key, or bucket)
    uint32_t iRank;
  };

  // assign, the values aValue[i] (nullptr: places, which the caller sets after).
  void assign_values(int32_t K, std::span<const double> aPredicted, const double* aValue);
  // Orders the finite predictions by the buckets of the index into the ordered arrays (with the
  // values unless aValue is nullptr), aRank_ then holding the order (bOrderInRank_), and sums the
  // index; false where there is no index (few donors, no spread) or the buckets are too crowded
  // (the ordered arrays then left undefined).
  bool order_in_buckets(std::span<const double> aPredicted, const double* aValue);
  // Moves each ordered donor below the one before it down into place (by prediction, file order
  // kept among equal ones), within its bucket; the values too when bValues. false, the order
  // left unfinished, after more than a few moves per donor.
  bool insert_in_buckets(bool bValues);
  // Whether aOrder_ (file ranks of the finite predictions of an earlier assign of nInput_
  // donors) orders aPredicted: the same finite donors, ascending, equal ones by file rank.
  bool still_ordered(std::span<const double> aPredicted) const;
  // Orders the finite predictions: up to kLinearMost donors by their linear keys (key_of) in
  // aKeyed_, file order kept among equal keys (true: gather puts those in order), others by
  // order_by_upper_keys or a plain sort into aOrder_ (false). Sets the scale of the keys and the
  // index's widths for the finite predictions.
  bool order(std::span<const double> aPredicted);
  // Sets aOrder_ by a radix sort of the upper halves of the order keys, then each run of equal
  // halves sorted.
  void order_by_upper_keys(std::span<const double> aPredicted);
  // Keeps the finite predictions in aKeyed_ with their keys key_of(x) and file ranks.
  template <typename KeyOf>
  void keep_finite(std::span<const double> aPredicted, KeyOf key_of);
  // The ordered arrays from the order of aKeyed_ (bKeyed) or last_order(), aRank_ then holding
  // the order (bOrderInRank_), and the index counted and summed; false (bKeyed only) when donors
  // sharing keys needed more moves into place than an eighth of the donors.
  bool gather(std::span<const double> aPredicted, std::span<const double> aValue, bool bKeyed);
  // Sorts aOrder_[iBegin, iEnd) by prediction and file rank unless it is sorted already.
  void sort_run(std::span<const double> aPredicted, size_t iBegin, size_t iEnd);
  // nearest_each's lists of the recipients iFirst to iFirst + nIn - 1 of the n of aMu, those whose
  // bit (k - iFirst) in taken is set. Each recipient's bucket is found once, kAhead recipients
  // before its donors are loaded and 2 kAhead before its search (kept in a ring of kRing), and
  // its index entry loaded meanwhile; a chunk's searches are compiled for its K up to kClearMost
  // (seek_chunk<K>, 0 for any other).
  void nearest_chunk(const double* aMu, int64_t n, int64_t iFirst, int64_t nIn, uint64_t taken,
                     double* aY, double* aD, Walk& walk) const;
  template <int K>
  void seek_chunk(const double* aMu, int64_t n, int64_t iFirst, int64_t nIn, uint64_t taken,
                  double* aY, double* aD, Walk& walk) const;
  static constexpr int64_t kChunk = 64;
  static constexpr int64_t kAhead = 6;  // the recipients ahead whose donors are being loaded
  static constexpr int64_t kRing = 16;  // at least 2 kAhead + 1, a power of two
  // The bucket of mu in the index, -1 where there is none (no index, or a NaN).
  int64_t bucket_or_none(double mu) const {
    return nBucket_ > 0 && !std::isnan(mu) ? bucket_of(mu) : -1;
  }
  // Starts loading the donors about the first of bucket b (none for -1).
  void prefetch_donors(int64_t b) const;
  // Keeps only the first nPlace_ donors of each run of equal predictions in the ordered arrays,
  // and indexes those kept.
  void keep_first_of_runs();
  // The linear key of a prediction: (x - low_) x scale_ within [0, 2^22 - 1], so that the keys
  // of the finite predictions of the last ordering span that range. It never decreases as x
  // grows.
  uint32_t key_of(double x) const;
  // A bucket index over the predictions, so that the search for mu starts in the few donors of
  // mu's bucket: the upper bits of the key, nBucket_ buckets (a power of two, about one per
  // donor, up to kIndexMost). set_scale sets the scale of the keys for the range [low, high] and
  // the buckets for n donors (false, no keys nor index, for a range without spread or with too
  // much; no index for fewer than kIndexFewest donors); index_buckets counts the ordered donors
  // into them.
  int64_t bucket_of(double x) const;
  bool set_scale(double low, double high, size_t n);
  void index_buckets();
  static constexpr size_t kIndexFewest = 64;
  static constexpr size_t kIndexMost = size_t{1} << 20;
  // The first donor whose prediction is not below mu (all of them for a NaN), searched from the
  // bucket b of mu (bucket_or_none).
  int64_t first_not_below(double mu, int64_t b) const;
  int64_t first_not_below(double mu) const { return first_not_below(mu, bucket_or_none(mu)); }
  // The most donors of a bucket that first_not_below counts instead of halving.
  static constexpr int64_t kShortBucket = 4;
  // The list for mu from the K + 1 donors on each side of iRight (first_not_below(mu)) when K is
  // at most kClearMost and the walk would meet exactly K donors each clearly nearer than the
  // next: then the list is theirs by distance; false (aY, aD untouched) otherwise.
  bool nearest_clear(double mu, int64_t iRight, double* aY, double* aD) const;
  static constexpr int32_t kClearMost = 8;
  // nearest()'s list by the walk outward from iRight (first_not_below(mu)); the first and last
  // place the walk read.
  std::pair<int64_t, int64_t> nearest_walk(double mu, int64_t iRight, double* aY, double* aD,
                                           Walk& walk) const;
  // The scan's rule replayed over the nMet donors met by the walk (walk.aMet), in file order.
  void replay_met(double mu, size_t nMet, double* aY, double* aD, Walk& walk) const;

  int32_t nPlace_ = 1;
  int64_t nBucket_ = 0;  // 0: no index (few donors, no spread, or too many for the index)
  double low_ = 0;
  double scale_ = 0;
  int shift_ = 0;  // the key's bits below the bucket's
  std::vector<uint32_t, SearchAllocator<uint32_t>> aBucketStart_;  // nBucket_ + 1 entries
  // The donors ascending by prediction, equal ones by file rank: their predictions after one NaN
  // sentinel and before kShortBucket more (so that neither the walk nor first_not_below's count
  // needs a bounds check), their observed values and their file ranks, in separate arrays so
  // that the search reads the predictions alone.
  std::vector<double, SearchAllocator<double>> aPredicted_;
  std::vector<double, SearchAllocator<double>> aValue_;
  std::vector<int64_t, SearchAllocator<int64_t>> aRank_;
  // Donor 0's prediction (after the first sentinel).
  const double* predicted() const { return aPredicted_.data() + 1; }
  // The order of the last assign: file ranks of every finite prediction (equal runs whole),
  // over nInput_ donors given: aRank_ itself when no run was cut from it (bOrderInRank_, so that
  // it need not be copied), else aOrder_ (which the ordering also fills before the gather);
  // aKeyed_ and aWork_ are the radix sort's (aKeyed_ also the buckets and ranks of
  // order_in_buckets).
  std::vector<int64_t, SearchAllocator<int64_t>> aOrder_;
  bool bOrderInRank_ = false;
  const std::vector<int64_t, SearchAllocator<int64_t>>& last_order() const {
    return bOrderInRank_ ? aRank_ : aOrder_;
  }
  std::vector<Keyed, SearchAllocator<Keyed>> aKeyed_;
  std::vector<Keyed, SearchAllocator<Keyed>> aWork_;
  size_t nInput_ = 0;
  // The walk of the searches that bring none.
  mutable Walk walk_;
};

}  // namespace sequential
