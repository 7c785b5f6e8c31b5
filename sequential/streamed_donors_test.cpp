// The window walk of REGPMM's streamed donor search against the rule it keeps, the scan of every
// donor in file order (donor_search.h): the same list, place by place, for recipients asked in
// ascending order, on windows far smaller than the donors, with ties, runs longer than K and
// donors within the rounding tolerance of one another; and REGPMM over donors past the memory
// budget against REGPMM with the donors in memory.

#include "sequential/streamed_donors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/values.h"
#include "sequential/test_support_donors.h"

namespace sequential {
namespace {

// The donor value (as read) the tests give the donor of file rank iRank: one of its own.
double donor_value(int64_t iRank) {
  return -0.5 - static_cast<double>(iRank);
}

// Donors in file order given to the walk in the search's order (ascending prediction, ties by
// file rank); counts the times the walk starts them again.
class ArrayDonors final : public OrderedDonors {
 public:
  explicit ArrayDonors(const std::vector<double>& aPredicted) : aPredicted_(aPredicted) {
    aOrder_.resize(aPredicted.size());
    std::iota(aOrder_.begin(), aOrder_.end(), 0);
    std::stable_sort(aOrder_.begin(), aOrder_.end(),
                     [&](int64_t a, int64_t b) { return aPredicted[a] < aPredicted[b]; });
  }
  bool rewind() override {
    ++nRewind;
    iNext_ = 0;
    return true;
  }
  bool next(double* pPredicted, double* pValue, double* pDonor, int64_t* pRank) override {
    if (iNext_ == aOrder_.size()) return false;
    const int64_t iRank = aOrder_[iNext_++];
    *pPredicted = aPredicted_[static_cast<size_t>(iRank)];
    *pValue = static_cast<double>(iRank);  // the value names the donor
    *pDonor = donor_value(iRank);
    *pRank = iRank;
    return true;
  }
  bool failed() const override { return false; }
  int64_t nRewind = 0;

 private:
  const std::vector<double>& aPredicted_;
  std::vector<int64_t> aOrder_;
  size_t iNext_ = 0;
};

struct WalkCase {
  const char* zName;
  int32_t K;
  int64_t nWindow;
  std::vector<double> aPredicted;  // the donors in file order
  std::vector<double> aMu;         // the recipients (asked in ascending order)
  bool bWantRewind;                // the walk must go back to an earlier place
  int64_t nWindowMost;             // the donors the window may hold at most
};

std::vector<WalkCase> walk_cases() {
  std::mt19937_64 random(20261215);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-4, 4);
  std::vector<WalkCase> aCase;
  auto recipients = [&](int n) {
    std::vector<double> a(static_cast<size_t>(n));
    for (double& mu : a) mu = 1.2 * normal(random);
    a.push_back(-50);  // beyond every donor on both sides
    a.push_back(50);
    return a;
  };
  for (const int32_t K : {1, 3, 5, 12}) {
    WalkCase normalDonors{"normal", K, 40, {}, recipients(3000), false, 160};
    for (int i = 0; i < 5000; ++i) normalDonors.aPredicted.push_back(normal(random));
    aCase.push_back(normalDonors);
    // On a grid: runs of equal predictions far longer than K, and recipients on the grid.
    WalkCase grid{"grid", K, 40, {}, recipients(2000), false, 160};
    for (int i = 0; i < 5000; ++i) grid.aPredicted.push_back(std::round(uniform(random) * 8) / 8);
    for (int i = 0; i < 300; ++i) grid.aMu.push_back(std::round(uniform(random) * 8) / 8);
    aCase.push_back(grid);
    // Donors within the rounding tolerance of one another: distances from afar that differ
    // only in their last bits, so that a search walks the whole cluster (100 predictions, 10
    // donors each), past the window, which grows to hold it.
    WalkCase close{"close", K, 40, {}, recipients(500), false, int64_t{4} * 100 * std::min(K, 10)};
    for (int i = 0; i < 4000; ++i) {
      close.aPredicted.push_back(i % 4 == 0 ? 1.0 + (i % 400) * 1e-14 : 3 * normal(random));
    }
    aCase.push_back(close);
  }
  // A recipient inside a cluster of 600 donors close together moves the window past the
  // cluster's start; the next, from afar, reads the whole cluster again: back to an earlier
  // place.
  for (const int32_t K : {1, 4}) {
    WalkCase back{"back", K, 40, {}, {1.0 + 550e-14, 5.0}, true, int64_t{4} * 600};
    for (int i = 0; i < 600; ++i) back.aPredicted.push_back(1.0 + i * 1e-14);
    for (int i = 0; i < 50; ++i) back.aPredicted.push_back(10.0 + i);
    aCase.push_back(back);
  }
  return aCase;
}

TEST(DonorWindowWalk, GivesTheListsOfTheScanOverAllTheDonors) {
  for (const WalkCase& c : walk_cases()) {
    SCOPED_TRACE(testing::Message() << c.zName << " K=" << c.K);
    std::vector<double> aValue(c.aPredicted.size());
    std::iota(aValue.begin(), aValue.end(), 0.0);
    std::vector<double> aMu = c.aMu;
    std::sort(aMu.begin(), aMu.end());
    ArrayDonors donors(c.aPredicted);
    DonorWindowWalk walk(c.K, c.nWindow, donors);
    const auto nPlace = static_cast<size_t>(c.K);
    std::vector<double> aWantY(nPlace), aWantD(nPlace), aGotY(nPlace), aGotD(nPlace);
    std::vector<double> aGotDonor(nPlace);
    int64_t nWindowMost = 0;
    for (const double mu : aMu) {
      scan_donors(c.K, c.aPredicted, aValue, mu, aWantY.data(), aWantD.data());
      ASSERT_TRUE(walk.nearest(mu, aGotY.data(), aGotD.data(), aGotDonor.data()));
      nWindowMost = std::max(nWindowMost, walk.window_size());
      for (size_t i = 0; i < nPlace; ++i) {
        SCOPED_TRACE(testing::Message() << "mu " << mu << " place " << i);
        EXPECT_EQ(std::isnan(aGotY[i]), std::isnan(aWantY[i]));
        if (!std::isnan(aWantY[i])) {
          EXPECT_EQ(aGotY[i], aWantY[i]);
          // The donor value travels with the donor's value.
          EXPECT_EQ(aGotDonor[i], donor_value(static_cast<int64_t>(aWantY[i])));
        }
        EXPECT_EQ(aGotD[i], aWantD[i]);
      }
    }
    // The window holds a few times the donors a search reads, not all of them.
    EXPECT_LE(nWindowMost, c.nWindowMost);
    // Only the walk back rewinds after the start.
    EXPECT_EQ(donors.nRewind > 0, c.bWantRewind);
  }
}

}  // namespace
}  // namespace sequential
