// Tests of normal/prefix_sweeps.h (the sweeps of the observed variables of successive pattern
// groups, sharing their common leading pivots): PrefixSweeps.
#include "normal/prefix_sweeps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "normal/em.h"
#include "numeric/packed.h"
#include "tests/support/host_fixture.h"

namespace normal {
namespace {

// What a group's own matrix gives: the covariance permuted into its positions (observed first),
// swept pivot by pivot on the observed positions.
struct OwnSweep {
  double logDet = 0.0;
  std::vector<double> aBlock, aCoef;
};

OwnSweep sweep_own(const std::vector<double>& aCov, const std::vector<double>& aScale,
                   const std::vector<int32_t>& aVar, int32_t o) {
  const auto n = static_cast<int32_t>(aVar.size());
  std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), aTol(n), aWork(n);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t k = 0; k <= i; ++k)
      a[numeric::zisub(i, k)] = aCov[numeric::zisub(aVar[i], aVar[k])];
  }
  for (int32_t i = 0; i < n; ++i) aTol[i] = a[numeric::zisub(i, i)] * kSweepTolerance;
  std::vector<char> aFlags(n, '0');
  OwnSweep own;
  for (int32_t i = 0; i < o; ++i) {
    const double d = a[numeric::zisub(i, i)];
    sweep_pivot(a.data(), i, n, aFlags.data(), aWork.data(), aTol[i]);
    if (aFlags[i] == '1') own.logDet += std::log(d) + 2.0 * std::log(aScale[aVar[i]]);
  }
  own.aBlock.assign(static_cast<size_t>(o) * (o + 1) / 2, 0.0);
  for (int32_t i = 0; i < o; ++i) {
    for (int32_t k = 0; k <= i; ++k) {
      const bool bZero = aFlags[i] != '1' || aFlags[k] != '1';
      own.aBlock[numeric::zisub(i, k)] = bZero ? 0.0 : a[numeric::zisub(i, k)];
    }
  }
  for (int32_t t = o; t < n; ++t) {
    for (int32_t j = 0; j < o; ++j)
      own.aCoef.push_back(aFlags[j] == '1' ? a[numeric::zisub(j, t)] : 0.0);
  }
  return own;
}

TEST(PrefixSweeps, GroupsGetWhatTheirOwnSweepsGiveBitForBit) {
  // Groups given by their variables in position order and the observed count: none missing, one,
  // two, all but one; sharing leading observed variables and not; under a regular covariance
  // and one where x2 = 2 x1 (x2's pivot left unswept wherever x1 is swept before it).
  struct Group {
    std::vector<int32_t> aVar;
    int32_t o;
  };
  const std::vector<Group> kGroups = {
      {{0, 1, 2, 3, 4}, 5}, {{0, 1, 2, 3, 4}, 4}, {{0, 1, 2, 4, 3}, 4},
      {{0, 1, 3, 2, 4}, 3}, {{0, 2, 3, 4, 1}, 4}, {{1, 0, 2, 3, 4}, 1},
      {{0, 1, 2, 3, 4}, 4}, {{4, 0, 1, 2, 3}, 1}, {{1, 2, 3, 4, 0}, 4}};
  const std::vector<double> aScale = {1.0, 2.5, 0.4, 3.0, 1.7};
  struct Case {
    const char* name;
    std::vector<double> aCov;
  };
  const Case kCases[] = {
      {"regular",
       {1.3, 0.4, 1.1, -0.2, 0.3, 0.9, 0.5, -0.1, 0.25, 1.7, 0.21, 0.33, -0.4, 0.6, 2.2}},
      {"collinear",
       {1.0, 2.0, 4.0, 0.3, 0.6, 1.2, -0.2, -0.4, 0.1, 0.8, 0.1, 0.2, 0.05, 0.3, 1.1}}};
  vutest::HostFixture host;
  ASSERT_FALSE(host.in_step([&] {
                     // All six levels kept; two (the deepest swept in place from level 1);
                     // three.
                     for (const int64_t nLevelBytes : {kPrefixLevelBytes, int64_t{0}, int64_t{360}})
                       for (const Case& c : kCases) {
                         PrefixSweeps sweeps(5, aScale, nLevelBytes);
                         sweeps.set_covariance(c.aCov.data());
                         for (size_t iGroup = 0; iGroup < kGroups.size(); ++iGroup) {
                           const Group& g = kGroups[iGroup];
                           const OwnSweep want = sweep_own(c.aCov, aScale, g.aVar, g.o);
                           SCOPED_TRACE(testing::Message() << c.name << ", group " << iGroup << ", "
                                                           << nLevelBytes << " bytes");
                           EXPECT_EQ(sweeps.sweep(g.aVar.data(), g.o), want.logDet);
                           std::vector<double> aBlock(want.aBlock.size());
                           sweeps.observed_block(g.aVar.data(), g.o, aBlock.data());
                           EXPECT_EQ(aBlock, want.aBlock);
                           std::vector<double> aCoef(want.aCoef.size());
                           sweeps.coefficients(g.aVar.data(), g.o, 5 - g.o, aCoef.data());
                           EXPECT_EQ(aCoef, want.aCoef);
                         }
                       }
                   })
                   .has_value());
}

}  // namespace
}  // namespace normal
