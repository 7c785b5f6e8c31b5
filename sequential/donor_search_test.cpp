// The ordered donor search against the file-order scan it replaces: the same list, place by
// place, for every recipient, on donors with ties, near-ties and predictions that are not finite.

#include "sequential/donor_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "host/values.h"
#include "sequential/test_support_donors.h"

namespace sequential {
namespace {

// Both lists for mu, compared bit for bit (a missing value equals a missing value).
void expect_same_list(int32_t K, const std::vector<double>& aPredicted,
                      const std::vector<double>& aValue, const DonorSearch& search, double mu) {
  std::vector<double> aWantY(static_cast<size_t>(K)), aWantD(aWantY.size());
  std::vector<double> aGotY(aWantY.size()), aGotD(aWantY.size());
  scan_donors(K, aPredicted, aValue, mu, aWantY.data(), aWantD.data());
  search.nearest(mu, aGotY.data(), aGotD.data());
  for (int32_t i = 0; i < K; ++i) {
    SCOPED_TRACE(testing::Message() << "mu " << mu << " place " << i);
    EXPECT_EQ(std::isnan(aGotY[i]), std::isnan(aWantY[i]));
    if (!std::isnan(aWantY[i])) {
      EXPECT_EQ(aGotY[i], aWantY[i]);
    }
    EXPECT_EQ(aGotD[i], aWantD[i]);
  }
}

// The lists of all of aMu sought together (nearest_each), those of the recipients it skips (every
// third) left as they were, against the scan's.
void expect_same_lists_each(int32_t K, const std::vector<double>& aPredicted,
                            const std::vector<double>& aValue, const DonorSearch& search,
                            const std::vector<double>& aMu) {
  const size_t nPlace = static_cast<size_t>(K);
  std::vector<double> aGotY(aMu.size() * nPlace, -1), aGotD(aGotY.size(), -1);
  std::vector<double> aWantY(nPlace), aWantD(nPlace);
  size_t iAsked = 0;
  search.nearest_each(aMu.data(), static_cast<int64_t>(aMu.size()), aGotY.data(), aGotD.data(),
                      [&](double) { return iAsked++ % 3 != 2; });
  for (size_t k = 0; k < aMu.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "recipient " << k << " mu " << aMu[k]);
    const double* aY = &aGotY[k * nPlace];
    const double* aD = &aGotD[k * nPlace];
    if (k % 3 == 2) {
      EXPECT_TRUE(std::all_of(aY, aY + nPlace, [](double y) { return y == -1; }));
      EXPECT_TRUE(std::all_of(aD, aD + nPlace, [](double d) { return d == -1; }));
      continue;
    }
    scan_donors(K, aPredicted, aValue, aMu[k], aWantY.data(), aWantD.data());
    for (size_t i = 0; i < nPlace; ++i) {
      EXPECT_EQ(std::isnan(aY[i]), std::isnan(aWantY[i])) << "place " << i;
      if (!std::isnan(aWantY[i])) {
        EXPECT_EQ(aY[i], aWantY[i]) << "place " << i;
      }
      EXPECT_EQ(aD[i], aWantD[i]) << "place " << i;
    }
  }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(DonorSearch, SmallCasesGiveTheScansList) {
  struct Case {
    const char* zName;
    int32_t K;
    std::vector<double> aPredicted;
    std::vector<double> aMu;
  };
  // The donor's value is its file rank + 1, so that a list shows which donors it holds.
  const Case kCases[] = {
      {"oneDonorOnePlace", 1, {0.5}, {0.5, -3, 7}},
      {"fewerDonorsThanPlaces", 5, {1, 2, 3}, {0, 2.5, 10}},
      {"noDonors", 3, {}, {0}},
      {"exactTiesKeepTheFirstRead", 2, {1, 1, 1, 1, 3}, {1, 0.9, 2, 2.2}},
      // Records repeated K times: each list is one run of equal predictions, or two runs apart.
      {"runsOfKEqualPredictions", 3, {1, 2, 1, 4, 2, 1, 2, 4, 4}, {1, 2, 1.4, 4, 3, 0, 9}},
      {"fewerDonorsThanPlacesAllEqual", 4, {2, 2, 2}, {0, 2, 5}},
      {"tiesEitherSideOfMu", 3, {2, 0, 2, 0, 2, 0}, {1, 1.5, 0.5}},
      {"tiesAtTheBoundaryOnly", 2, {0, 5, 1, 1, 1, -1}, {0.1, 0.6, 1}},
      {"nearTiesWithinTheTolerance",
       3,
       {1, 1 + 1e-13, 1 - 1e-13, 1 + 2e-13, 1 + 5e-13, 1, 1 - 3e-13},
       {1, 0, 2, 1 + 1e-13}},
      {"aChainOfNearTies",
       2,
       {10, 10 * (1 + 9e-13), 10 * (1 + 18e-13), 10 * (1 + 27e-13), 10 * (1 + 36e-13)},
       {0, 20, 10 * (1 + 18e-13)}},
      {"predictionsNotFinite", 2, {kNan, 1, kInf, -kInf, 2, kNan}, {1.5, 0, 3}},
      {"noPredictionFinite", 2, {kNan, kInf, kNan}, {0, 1}},
      {"onlyTheLastFinite", 2, {kNan, -kInf, kNan, 4}, {0, 4, 9}},
      {"manyNotFiniteAfterTheLastFinite", 1, {3, kNan, kNan, kInf, kNan}, {2, 3, 4}},
      {"muNotFinite", 2, {1, 2, 3}, {kNan, kInf, -kInf}},
      {"signedZeros", 2, {0.0, -0.0, 0.0, 1}, {0.0, -0.0, 0.5}},
      {"hugeDistancesOverflow", 1, {-1.5e308, 1.5e308}, {1.5e308, -1.5e308, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> aValue;
    for (size_t i = 0; i < c.aPredicted.size(); ++i) aValue.push_back(static_cast<double>(i + 1));
    DonorSearch search;
    search.assign(c.K, c.aPredicted, aValue);
    for (const double mu : c.aMu) expect_same_list(c.K, c.aPredicted, aValue, search, mu);
  }
}

TEST(DonorSearch, RandomDonorsGiveTheScansList) {
  // Predictions drawn from few distinct values (many exact ties), from a continuum, from a
  // continuum nudged by a few units in the last place (near-ties), from steps of about a third
  // of the rounding tolerance (chains of near-ties, some within the tolerance of their
  // neighbours and some just beyond), and in pairs mirrored about points that are then
  // recipients (equal distances on both sides); recipients anywhere, also on a donor's
  // prediction and outside the range.
  enum class Shape { kLevels, kContinuum, kNudged, kToleranceSteps, kMirrored };
  std::mt19937_64 gen(29);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> level(0, 6);
  std::uniform_int_distribution<int> ulps(-4, 4);
  std::uniform_int_distribution<int> step(0, 12);
  const double kCentres[] = {-1, 0.375, 2};
  for (const Shape shape : {Shape::kLevels, Shape::kContinuum, Shape::kNudged,
                            Shape::kToleranceSteps, Shape::kMirrored}) {
    for (const int32_t K : {1, 3, 5, 8, 10}) {
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << " K " << K);
      std::vector<double> aPredicted, aValue, aMu;
      for (int i = 0; i < 400; ++i) {
        const double centre = kCentres[i % 3];
        double x = normal(gen);
        if (shape == Shape::kLevels) x = 0.25 * level(gen);
        if (shape == Shape::kToleranceSteps) x = centre * (1 + 4e-13 * step(gen));
        if (shape == Shape::kMirrored) {
          const double offset = i % 2 == 0 ? 0.125 * level(gen) : std::ldexp(1.0, -level(gen));
          x = i % 4 < 2 ? centre + offset : centre - offset;
        }
        if (shape == Shape::kNudged && i % 2 == 1) {
          x = aPredicted[static_cast<size_t>(i - 1)];
          for (int u = ulps(gen); u != 0; u += u > 0 ? -1 : 1) {
            x = std::nextafter(x, u > 0 ? kInf : -kInf);
          }
        }
        aPredicted.push_back(x);
        aValue.push_back(normal(gen));
      }
      for (int r = 0; r < 200; ++r) {
        aMu.push_back(r % 4 == 0 ? aPredicted[static_cast<size_t>(r)] : 1.5 * normal(gen));
      }
      for (const double centre : kCentres) {
        aMu.insert(aMu.end(), {centre, std::nextafter(centre, kInf), centre * (1 + 6e-13)});
      }
      aMu.insert(aMu.end(), {100, -100});
      DonorSearch search;
      search.assign(K, aPredicted, aValue);
      for (const double mu : aMu) expect_same_list(K, aPredicted, aValue, search, mu);
      expect_same_lists_each(K, aPredicted, aValue, search, aMu);
    }
  }
}

// The short path serves most lists: donors of distinct predictions (a continuum, no two within
// the rounding tolerance) and recipients with K + 1 donors on each side take no walk for K up to
// 8; a recipient beyond either end, one on a run of equal predictions longer than K, and every
// list for K above 8 take the walk. Each list is still the scan's. A search whose short path
// never stood would give the same lists more slowly, and only these counts show it.
TEST(DonorSearch, ClearListsTakeNoWalk) {
  struct Case {
    const char* zName;
    std::vector<int32_t> aK;
    std::vector<double> aMu;  // besides 100 recipients spread over [-1, 1]
    int64_t nClear, nWalked;  // lists by each path, per K
  };
  const Case kCases[] = {
      {"continuumInside", {1, 2, 5, 8}, {}, 100, 0},
      {"beyondTheEnds", {1, 3, 8}, {-50, 50, -kInf, kNan}, 100, 4},
      {"moreThanEightPlaces", {9, 12}, {}, 0, 100},
  };
  std::mt19937_64 gen(31);
  std::normal_distribution<double> normal;
  std::vector<double> aPredicted, aValue;
  for (int i = 0; i < 600; ++i) {
    aPredicted.push_back(normal(gen));
    aValue.push_back(i);
  }
  std::vector<double> aInside(100);
  for (size_t r = 0; r < aInside.size(); ++r) aInside[r] = -1 + 2 * (r + 0.5) / 100;
  for (const Case& c : kCases) {
    for (const int32_t K : c.aK) {
      SCOPED_TRACE(testing::Message() << c.zName << " K " << K);
      DonorSearch search;
      search.assign(K, aPredicted, aValue);
      std::vector<double> aMu = aInside;
      aMu.insert(aMu.end(), c.aMu.begin(), c.aMu.end());
      DonorSearch::Walk walk;
      std::vector<double> aY(static_cast<size_t>(K)), aD(aY.size());
      for (const double mu : aMu) search.nearest(mu, aY.data(), aD.data(), walk);
      EXPECT_EQ(walk.nClear, c.nClear);
      EXPECT_EQ(walk.nWalked, c.nWalked);
      // The lists sought together count alike, in the walk they are given.
      std::vector<double> aEachY(aMu.size() * aY.size()), aEachD(aEachY.size());
      DonorSearch::Walk each;
      search.nearest_each(
          aMu.data(), static_cast<int64_t>(aMu.size()), aEachY.data(), aEachD.data(),
          [](double) { return true; }, each);
      EXPECT_EQ(each.nClear, c.nClear);
      EXPECT_EQ(each.nWalked, c.nWalked);
      for (const double mu : aMu) expect_same_list(K, aPredicted, aValue, search, mu);
      EXPECT_EQ(search.walk().nClear + search.walk().nWalked, static_cast<int64_t>(aMu.size()));
    }
  }
  // A run of equal predictions longer than K: the K kept are one run, listed from its last donor
  // down without a walk when the next donor lies clearly beyond; a recipient between two runs
  // meets donors at equal distances and takes the walk.
  std::vector<double> aRuns, aRunValue;
  for (int i = 0; i < 200; ++i) {
    aRuns.push_back(i % 8);
    aRunValue.push_back(i);
  }
  DonorSearch runs;
  runs.assign(3, aRuns, aRunValue);
  DonorSearch::Walk walk;
  double aY[3], aD[3];
  for (const double mu : {3.0, 4.1, 2.9}) runs.nearest(mu, aY, aD, walk);
  EXPECT_EQ(walk.nClear, 3);
  runs.nearest(3.5, aY, aD, walk);
  EXPECT_EQ(walk.nWalked, 1);
  for (const double mu : {3.0, 4.1, 2.9, 3.5}) expect_same_list(3, aRuns, aRunValue, runs, mu);
}

TEST(DonorSearch, ManyDonorsGiveTheScansListAtTheEdgesOfTheIndex) {
  // Enough donors for the search to start from an index of equal-width buckets: recipients on
  // and next to the bucket edges, at the ends, outside, and not finite; donors crowded at one
  // end with a far outlier, of both signs with signed zeros, spread so wide that the width
  // overflows (no index), in clusters of one to six donors, so that buckets hold up to and
  // beyond the few donors the search counts instead of halving, and in triples a few 1e-9 apart
  // (well beyond the rounding tolerance, well within a level of the ordering's linear key) read
  // middle, far, near among spread donors, so that a triple must be ordered by its predictions,
  // not its file order, and a run of ties behind a donor of the same level; recipients also just
  // below the first donors.
  struct Case {
    const char* zName;
    std::vector<double> aPredicted;
  };
  std::vector<double> aCrowded, aSigned, aWide, aSteps, aClusters, aTriples, aTiesBehind;
  for (int iCluster = 0; aClusters.size() < 300; ++iCluster) {
    for (int j = 0; j <= iCluster % 6; ++j) aClusters.push_back(iCluster + 0.01 * j);
  }
  for (int i = 0; i < 300; ++i) {
    aCrowded.push_back(i == 150 ? 1e6 : 1 + 1e-9 * (i % 17));
    aSigned.push_back(i % 5 == 0 ? (i % 2 == 0 ? 0.0 : -0.0) : (i - 150) * 0.125);
    aWide.push_back(i % 2 == 0 ? -1.7e308 + i * 1e300 : 1.7e308 - i * 1e300);
    aSteps.push_back((i % 10) * 0.1);
    const int triple = i / 3;  // three donors 1e-9 apart around each step of 0.5
    aTriples.push_back(i < 30
                           ? triple * 0.5 + 1e-9 * std::array{2, 3, 1}[static_cast<size_t>(i % 3)]
                           : 5 + i * 0.01);
    // A run of seven equal predictions read after a donor a little above them, within a level
    // of the linear key: each is moved before that donor, but never before the equal ones read
    // earlier, so that the run keeps the first K read.
    aTiesBehind.push_back(i < 8 ? (i == 1 ? 1 + 1e-8 : 1.0) : i * 0.01);
  }
  const Case kCases[] = {{"crowdedWithAnOutlier", aCrowded},
                         {"signedWithZeros", aSigned},
                         {"widthOverflows", aWide},
                         {"fewLevels", aSteps},
                         {"clustersOfOneToSix", aClusters},
                         {"triplesWithinAKeyLevel", aTriples},
                         {"tiesBehindAnotherInAKeyLevel", aTiesBehind}};
  for (const Case& c : kCases) {
    std::vector<double> aValue;
    for (size_t i = 0; i < c.aPredicted.size(); ++i) aValue.push_back(static_cast<double>(i + 1));
    std::vector<double> aMu = {kNan, kInf, -kInf, 0.0, -0.0, 1e300, -1e300};
    const double low = *std::min_element(c.aPredicted.begin(), c.aPredicted.end());
    const double high = *std::max_element(c.aPredicted.begin(), c.aPredicted.end());
    for (int b = 0; b <= 64; ++b) {
      const double edge = low + (high - low) * b / 64;
      aMu.insert(aMu.end(), {edge, std::nextafter(edge, kInf), std::nextafter(edge, -kInf)});
    }
    aMu.insert(aMu.end(), c.aPredicted.begin(), c.aPredicted.begin() + 40);
    for (int i = 0; i < 40; ++i) {
      aMu.insert(aMu.end(), {low + (high - low) * (i + 0.5) / 40,
                             c.aPredicted[static_cast<size_t>(i)] - 1e-3});
    }
    for (const int32_t K : {1, 5}) {
      SCOPED_TRACE(testing::Message() << c.zName << " K " << K);
      DonorSearch search;
      search.assign(K, c.aPredicted, aValue);
      for (const double mu : aMu) expect_same_list(K, c.aPredicted, aValue, search, mu);
      expect_same_lists_each(K, c.aPredicted, aValue, search, aMu);
    }
  }
}

TEST(DonorSearch, OrderingByBucketsKeepsPredictionAndFileOrder) {
  // From 64 donors on, the search orders them by its index's buckets: laid in each bucket in file
  // order, then moved by insertion. Its order (ranks() of assign_places) must be ascending by
  // prediction, equal ones by file rank, the first K of a run kept, and each list the scan's:
  // equal predictions read before and after others within one bucket, donors read in descending
  // order everywhere (each bucket's few reversed), signed zeros, predictions that are not finite
  // between the donors and at both ends, K above the count of donors, and a cluster crowded into
  // one bucket, which the insertion gives up for the radix sorts (with a far outlier, and without
  // one but packed tighter than the buckets). Two of the counts are odd, as predictions are read
  // two and four at a time.
  struct Case {
    const char* zName;
    int32_t K;
    std::vector<double> aPredicted;
  };
  std::vector<double> aTiesAround, aDescending, aZeros, aNotFinite, aFew, aOutlier, aPacked;
  for (int i = 0; i < 120; ++i) {
    // Within a bucket (clusters 0.5 apart, 1e-6 wide), equal predictions read before and after
    // a larger and a smaller one.
    const int iCluster = i / 6;
    aTiesAround.push_back(iCluster * 0.5 + 1e-6 * std::array{1, 2, 1, 0, 2, 1}[i % 6]);
    aDescending.push_back(-0.37 * i);
    aZeros.push_back(i % 3 == 0 ? (i % 2 == 0 ? -0.0 : 0.0) : (i % 7) - 3.0);
    aNotFinite.push_back(i % 5 == 0 ? std::array{kNan, kInf, -kInf}[static_cast<size_t>(i % 3)]
                                    : std::sin(i * 1.3));
    aOutlier.push_back(i == 50 ? 1e9 : std::cos(i * 0.7));
    // Two clusters of 60, each within far less than a bucket's width, in descending order.
    aPacked.push_back(i % 2 == 0 ? -1e-9 * i : 1 + 1e-9 * (120 - i));
  }
  for (int i = 0; i < 71; ++i) aFew.push_back(std::fmod(i * 0.618, 1.0));
  aNotFinite.front() = kNan;
  aNotFinite.push_back(kInf);
  const Case kCases[] = {
      {"tiesAroundOthersInABucket", 2, aTiesAround},
      {"descendingFileOrder", 2, aDescending},
      {"signedZerosAndRuns", 4, aZeros},
      {"notFiniteBetweenAndAtTheEnds", 3, aNotFinite},
      {"kAboveTheDonors", 90, aFew},
      {"farOutlier", 2, aOutlier},
      {"packedClusters", 3, aPacked},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    DonorSearch search;
    search.assign_places(c.K, c.aPredicted);
    const std::span<const int64_t> aRank = search.ranks();
    auto predicted = [&](size_t i) { return c.aPredicted[static_cast<size_t>(aRank[i])]; };
    int64_t nInRun = 1;
    for (size_t i = 0; i < aRank.size(); ++i) {
      ASSERT_TRUE(std::isfinite(predicted(i))) << "place " << i;
      if (i == 0) continue;
      ASSERT_LE(predicted(i - 1), predicted(i)) << "place " << i;
      nInRun = predicted(i - 1) == predicted(i) ? nInRun + 1 : 1;
      ASSERT_LE(nInRun, c.K) << "place " << i;
      if (nInRun > 1) {
        ASSERT_LT(aRank[i - 1], aRank[i]) << "place " << i;
      }
    }
    // Every finite prediction's run is there, cut to K.
    std::vector<double> aFinite;
    for (const double x : c.aPredicted) {
      if (std::isfinite(x)) aFinite.push_back(x == 0 ? 0.0 : x);
    }
    std::sort(aFinite.begin(), aFinite.end());
    size_t nKept = 0;
    for (size_t i = 0; i < aFinite.size(); ++i) {
      size_t nSame = 1;
      while (i + nSame <= aFinite.size() - 1 && aFinite[i + nSame] == aFinite[i]) ++nSame;
      nKept += std::min(nSame, static_cast<size_t>(c.K));
      i += nSame - 1;
    }
    EXPECT_EQ(aRank.size(), nKept);
    // The lists of values given with the predictions are the scan's.
    std::vector<double> aValue;
    for (size_t i = 0; i < c.aPredicted.size(); ++i) aValue.push_back(static_cast<double>(i + 1));
    DonorSearch valued;
    valued.assign(c.K, c.aPredicted, aValue);
    std::vector<double> aMu(c.aPredicted.begin(), c.aPredicted.end());
    for (int r = 0; r < 40; ++r) aMu.push_back(-45 + 1.7 * r);
    for (const double mu : aMu) expect_same_list(c.K, c.aPredicted, aValue, valued, mu);
    expect_same_lists_each(c.K, c.aPredicted, aValue, valued, aMu);
  }
}

TEST(DonorSearch, MoreDonorsThanTheLinearKeyOrdersGiveTheScansList) {
  // 70,000 donors, beyond those the linear key orders (the upper halves of the order keys order
  // them; the index is still the linear key's), a tenth of them on a few levels (ties); then
  // the first 60,000 of them, which the linear key orders, and the same with a far outlier, which
  // leaves them to the upper halves again.
  std::mt19937_64 gen(70000);
  std::normal_distribution<double> normal;
  std::vector<double> aPredicted, aValue, aMu;
  for (int i = 0; i < 70000; ++i) {
    aPredicted.push_back(i % 10 == 0 ? 0.5 * (i % 7) : normal(gen));
    aValue.push_back(i);
  }
  for (int r = 0; r < 150; ++r) {
    aMu.push_back(r % 3 == 0 ? aPredicted[static_cast<size_t>(r) * 7] : 1.5 * normal(gen));
  }
  aMu.insert(aMu.end(), {-10, 10, 1e4, 5e3, 2e4});
  struct Case {
    const char* zName;
    size_t nDonor;
    bool bOutlier;
  };
  const Case kCases[] = {
      {"all", 70000, false}, {"linear", 60000, false}, {"linearWithOutlier", 60000, true}};
  for (const Case& c : kCases) {
    std::vector<double> aSome(aPredicted.begin(),
                              aPredicted.begin() + static_cast<ptrdiff_t>(c.nDonor));
    const std::vector<double> aSomeValue(aValue.begin(),
                                         aValue.begin() + static_cast<ptrdiff_t>(c.nDonor));
    if (c.bOutlier) aSome[12345] = 1e4;
    for (const int32_t K : {1, 5}) {
      SCOPED_TRACE(testing::Message() << c.zName << " K " << K);
      DonorSearch search;
      search.assign(K, aSome, aSomeValue);
      for (const double mu : aMu) expect_same_list(K, aSome, aSomeValue, search, mu);
      expect_same_lists_each(K, aSome, aSomeValue, search, aMu);
    }
  }
}

TEST(DonorSearch, ReassignedSearchGivesTheScansList) {
  // One search assigned again and again, as a REGPMM position's is across imputations: the
  // order kept from the last assign serves when it still orders the new predictions and must be
  // given up when it does not. Donors of few distinct values (ties that a new draw may keep or
  // split) and of a continuum; each step's predictions follow from the last one's.
  std::mt19937_64 gen(2029);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> level(0, 5);
  std::vector<double> aX, aValue;
  for (int i = 0; i < 300; ++i) {
    aX.push_back(i % 3 == 0 ? level(gen) : normal(gen));
    aValue.push_back(normal(gen));
  }
  struct Step {
    const char* zName;
    double intercept;
    double slope;
    int iNotFinite;  // a donor whose prediction is NaN, -1 none
    size_t nDonor;   // the first nDonor donors
  };
  const Step kSteps[] = {
      {"first", 0.5, 0.9, -1, 300},         {"sameOrderNewDraw", 0.4, 1.1, -1, 300},
      {"tiesStillTies", -3, 1e-3, -1, 300}, {"reversed", 0.5, -0.9, -1, 300},
      {"flatSoAllTie", 2, 0, -1, 300},      {"orderedAgain", 0.5, 0.9, -1, 300},
      {"oneNotFinite", 0.5, 0.9, 17, 300},  {"anotherNotFinite", 0.5, 0.9, 18, 300},
      {"fewerDonors", 0.5, 0.9, -1, 200},   {"allAgain", 0.5, 0.8, -1, 300},
  };
  for (const int32_t K : {1, 3, 5}) {
    DonorSearch search;
    for (const Step& step : kSteps) {
      SCOPED_TRACE(testing::Message() << step.zName << " K " << K);
      std::vector<double> aPredicted;
      for (size_t i = 0; i < step.nDonor; ++i) {
        aPredicted.push_back(step.intercept + step.slope * aX[i]);
      }
      if (step.iNotFinite >= 0) aPredicted[static_cast<size_t>(step.iNotFinite)] = kNan;
      const std::vector<double> aStepValue(aValue.begin(),
                                           aValue.begin() + static_cast<ptrdiff_t>(step.nDonor));
      search.assign(K, aPredicted, aStepValue);
      for (int r = 0; r < 60; ++r) {
        const double mu = r % 3 == 0 ? aPredicted[static_cast<size_t>(r)] : 2 * normal(gen);
        expect_same_list(K, aPredicted, aStepValue, search, mu);
      }
    }
  }
}

TEST(DonorSearch, SearchesOnSeveralThreadsWithWalksOfTheirOwn) {
  // One search read by four threads at once, each with its own walk, as the blocks of a REGPMM
  // fit's recipients are: every list is the scan's. Every third donor has a NaN prediction (a
  // record that is no donor keeps its place that way), and many predictions are near-ties, so
  // that the walks go past the K nearest and replay the rule over what they met; K = 12 is above
  // the lists taken without a walk.
  std::mt19937_64 gen(4242);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> level(0, 40);
  std::vector<double> aPredicted, aValue;
  aPredicted.reserve(3000);
  aValue.reserve(3000);
  for (int i = 0; i < 3000; ++i) {
    const double x = i % 2 == 0 ? level(gen) * (1 + (i % 5) * 1e-15) : normal(gen) * 10;
    aPredicted.push_back(i % 3 == 2 ? kNan : x);
    aValue.push_back(i);
  }
  std::vector<double> aMu;
  aMu.reserve(400);
  // Recipients on a level (exact ties), half-way between two (near-ties) and anywhere.
  for (int r = 0; r < 400; ++r) {
    aMu.push_back(r % 3 == 0 ? level(gen) : r % 3 == 1 ? level(gen) + 0.5 : normal(gen) * 10);
  }
  for (const int32_t K : {3, 12}) {
    SCOPED_TRACE(testing::Message() << "K " << K);
    DonorSearch search;
    search.assign(K, aPredicted, aValue);
    constexpr size_t kThreads = 4;
    const size_t nPlace = static_cast<size_t>(K);
    const size_t nEach = aMu.size() / kThreads;
    std::vector<double> aGotY(aMu.size() * nPlace), aGotD(aGotY.size());
    std::vector<DonorSearch::Walk> aWalk(kThreads);
    std::vector<std::thread> aThread;
    for (size_t t = 0; t < kThreads; ++t) {
      aThread.emplace_back([&, t] {
        search.nearest_each(
            aMu.data() + t * nEach, static_cast<int64_t>(nEach), aGotY.data() + t * nEach * nPlace,
            aGotD.data() + t * nEach * nPlace, [](double) { return true; }, aWalk[t]);
      });
    }
    for (std::thread& thread : aThread) thread.join();
    std::vector<double> aWantY(nPlace), aWantD(nPlace);
    for (size_t k = 0; k < aMu.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "recipient " << k << " mu " << aMu[k]);
      scan_donors(K, aPredicted, aValue, aMu[k], aWantY.data(), aWantD.data());
      for (size_t i = 0; i < nPlace; ++i) {
        EXPECT_EQ(aGotY[k * nPlace + i], aWantY[i]) << "place " << i;
        EXPECT_EQ(aGotD[k * nPlace + i], aWantD[i]) << "place " << i;
      }
    }
  }
}

TEST(DonorSearch, KeepsOnlyTheFirstKOfAnEqualRun) {
  // 1,000 donors of one prediction: the ordered arrays hold K of them, the first read.
  const std::vector<double> aPredicted(1000, 0.5);
  std::vector<double> aValue;
  aValue.reserve(1000);
  for (int i = 0; i < 1000; ++i) aValue.push_back(i);
  DonorSearch search;
  search.assign(4, aPredicted, aValue);
  EXPECT_EQ(search.size(), 4);
  double aY[4], aD[4];
  search.nearest(0.7, aY, aD);
  // Equal distances: each later donor goes before the earlier ones, so the list reads 3, 2, 1, 0.
  EXPECT_EQ(aY[0], 3);
  EXPECT_EQ(aY[3], 0);
}

TEST(DonorSearch, PlacesListTheScansDonorsAtTheirPlacesInTheOrder) {
  // Held REGPMM donors carry their places in the search's order as their values, and the picks
  // read each donor's values laid out in that order (ranks()): a list's places must be those of
  // the scan's donors, place by place, through a fresh order, a run of equal predictions cut to
  // K, predictions that are not finite, and an order kept from the assign before.
  struct Step {
    const char* zName;
    int32_t K;
    std::vector<double> aPredicted;
    std::vector<double> aMu;
  };
  const Step kSteps[] = {
      {"fresh", 2, {3, 1, 2, 5, 4}, {0, 2.4, 4.6, 9}},
      {"sameOrderKept", 2, {3.5, 1.5, 2.5, 5.5, 4.5}, {1.5, 3.9, 6}},
      {"reversed", 2, {-3, -1, -2, -5, -4}, {-4.4, -1.2}},
      {"runLongerThanK", 2, {1, 1, 1, 1, 0, 2, 1}, {1, 0.4, 1.6}},
      {"runCutKeptAgain", 2, {1, 1, 1, 1, 0, 2, 1}, {1, 2}},
      {"notFinite", 3, {kNan, 4, kInf, 1, kNan, 2, 3}, {0, 2.6, 5}},
      {"nearTies", 3, {1, 1 + 1e-13, 1 - 1e-13, 1 + 2e-13, 1 + 5e-13, 1}, {1, 0, 1 + 1e-13}},
  };
  DonorSearch search;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.zName);
    search.assign_places(step.K, step.aPredicted);
    const std::span<const int64_t> aRank = search.ranks();
    ASSERT_EQ(static_cast<int64_t>(aRank.size()), search.size());
    // The value of rank i is i + 1 in the scan, so that a list shows which donors it holds.
    std::vector<double> aValue;
    for (size_t i = 0; i < step.aPredicted.size(); ++i) {
      aValue.push_back(static_cast<double>(i + 1));
    }
    const auto nPlace = static_cast<size_t>(step.K);
    std::vector<double> aWantY(nPlace), aWantD(nPlace), aGotY(nPlace), aGotD(nPlace);
    for (const double mu : step.aMu) {
      SCOPED_TRACE(testing::Message() << "mu " << mu);
      scan_donors(step.K, step.aPredicted, aValue, mu, aWantY.data(), aWantD.data());
      search.nearest(mu, aGotY.data(), aGotD.data());
      for (size_t i = 0; i < nPlace; ++i) {
        ASSERT_EQ(std::isnan(aGotY[i]), std::isnan(aWantY[i])) << "place " << i;
        EXPECT_EQ(aGotD[i], aWantD[i]) << "place " << i;
        if (std::isnan(aWantY[i])) continue;
        ASSERT_GE(aGotY[i], 0) << "place " << i;
        ASSERT_LT(aGotY[i], static_cast<double>(aRank.size())) << "place " << i;
        EXPECT_EQ(static_cast<double>(aRank[static_cast<size_t>(aGotY[i])] + 1), aWantY[i])
            << "place " << i;
      }
    }
  }
}

}  // namespace
}  // namespace sequential
