// Tests of normal/shared_inverse.h (the shared inverse of a step's covariance and the cost model
// of its route): SharedRoute, SharedInverse. That the route gives what each group's own route
// gives is tested where it is used (conditional_test.cpp, em_test.cpp).
#include "normal/shared_inverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/packed.h"

namespace normal {
namespace {

GroupShape conditional_shape(int32_t p, int32_t o, int64_t nRecords, int32_t nRows, bool bFactor) {
  GroupShape g;
  g.nVar = p;
  g.nObserved = o;
  g.nRecords = nRecords;
  g.nRows = nRows;
  g.bFactor = bFactor;
  return g;
}

GroupShape likelihood_shape(int32_t p, int32_t o, int64_t nRecords, int32_t nSwept) {
  GroupShape g;
  g.nVar = p;
  g.nObserved = o;
  g.nRecords = nRecords;
  g.nSwept = nSwept;
  g.nPacked = static_cast<int64_t>(p) * (p + 1) / 2;
  return g;
}

// The one test of when a group takes the shared route: the cost of each route for each use,
// worked by hand from the counts of shared_inverse.h, then the choice for each route setting.
TEST(SharedRoute, TakenWhereOpenAndCheaperThanTheGroupsOwnRoute) {
  struct Case {
    const char* zName;
    SharedUse use;
    GroupShape g;
    double shared, own;  // the multiply-adds worked by hand
    bool bAuto;          // taken under ConditionRoute::kAuto
  };
  const Case kCases[] = {
      // p 3, o 2, one row of one missing, two records. Own: order 3, rest 1: 9/2 + 4/2 + 2 x 2 +
      // (4 x 3 x 2 - 2 x 1 x 0) / 6 = 14.5. Shared: 1/2 + 1/2 + 2 + 2 x (2 + 1) = 9.
      {"conditionalFewMissing", SharedUse::kConditional, conditional_shape(3, 2, 2, 1, false), 9,
       14.5, true},
      // The same factored: rest 0, own 4.5 + 2 + 4 + (24 - 0) / 6 = 14.5 still.
      {"conditionalFactored", SharedUse::kConditional, conditional_shape(3, 2, 2, 1, true), 9, 14.5,
       true},
      // Draws: 1/2 + 1/6 + 2 + 2 x (2 + 1) = 8.6667.
      {"drawsFewMissing", SharedUse::kDraws, conditional_shape(3, 2, 2, 1, true), 8 + 2.0 / 3, 14.5,
       true},
      // p 10, o 1, one row of nine missing, one record. Own: order 2: 2 + 1/2 + 1 + (3 x 2 x 1 -
      // 2 x 1 x 0) / 6 = 4.5. Shared: 81/2 + 729/2 + 9 + (9 + 9) = 432: the group keeps its own.
      {"conditionalManyMissing", SharedUse::kConditional, conditional_shape(10, 1, 1, 1, false),
       432, 4.5, false},
      // Draws of all nine: own order 10, rest 0: 50 + 1/2 x 9 + 9 + 990/6 = 228.5; shared 81/2 +
      // 729/6 + 9 + (9 + 81) = 261: still its own.
      {"drawsManyMissing", SharedUse::kDraws, conditional_shape(10, 1, 1, 9, true), 261, 228.5,
       false},
      // Likelihood, p 3: own 2 x 2 x 6 + 2 x 4 / 2 = 28, shared 1/6 + 2 x (6 + 1/2) = 13.1667,
      // cheaper but below the least cost of the sweeps: they stay.
      {"likelihoodSmall", SharedUse::kLikelihood, likelihood_shape(3, 2, 2, 2), 13 + 1.0 / 6, 28,
       false},
      // Likelihood, p 60, o 50, 10 records sweeping all 50 pivots over 1830 elements: own 183000
      // + 12500 = 195500, shared 1000/6 + 10 x (3000 + 50) = 30666.667.
      {"likelihoodManySwept", SharedUse::kLikelihood, likelihood_shape(60, 50, 10, 50),
       30500 + 1000.0 / 6, 195500, true},
      // The same group when the group before shares all but one pivot: own 2 x 1830 + 12500 =
      // 16160, below the least cost.
      {"likelihoodFewSwept", SharedUse::kLikelihood, likelihood_shape(60, 50, 10, 1),
       30500 + 1000.0 / 6, 16160, false},
      // 1000 records of that group: own 183000 + 1250000, shared 166.67 + 3050000: the sweeps.
      {"likelihoodManyRecords", SharedUse::kLikelihood, likelihood_shape(60, 50, 1000, 50),
       3050000 + 1000.0 / 6, 1433000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const RouteCost cost = route_cost(c.use, c.g);
    EXPECT_NEAR(cost.shared, c.shared, 1e-9 * c.shared);
    EXPECT_NEAR(cost.own, c.own, 1e-9 * c.own);
    EXPECT_EQ(cost.least, c.use == SharedUse::kLikelihood ? kSharedLikelihoodLeast : 0.0);
    EXPECT_EQ(takes_shared(ConditionRoute::kAuto, true, cost), c.bAuto);
    EXPECT_TRUE(takes_shared(ConditionRoute::kShared, true, cost));
    EXPECT_FALSE(takes_shared(ConditionRoute::kOwn, true, cost));
    for (const ConditionRoute route :
         {ConditionRoute::kAuto, ConditionRoute::kShared, ConditionRoute::kOwn}) {
      EXPECT_FALSE(takes_shared(route, false, cost));  // closed: never
    }
  }
  // At the edges of the choice: strictly cheaper, and own work at least the least cost.
  struct Edge {
    const char* zName;
    RouteCost cost;
    bool bAuto;
  };
  const Edge kEdges[] = {
      {"equalCosts", {10, 10, 0}, false},
      {"justCheaper", {9.999, 10, 0}, true},
      {"ownAtTheLeast", {1, kSharedLikelihoodLeast, kSharedLikelihoodLeast}, true},
      {"ownBelowTheLeast", {1, kSharedLikelihoodLeast - 1, kSharedLikelihoodLeast}, false}};
  for (const Edge& e : kEdges) {
    SCOPED_TRACE(e.zName);
    EXPECT_EQ(takes_shared(ConditionRoute::kAuto, true, e.cost), e.bAuto);
  }
}

// Packed covariance of order 4 from a full symmetric matrix.
std::vector<double> packed(const double (&a)[4][4]) {
  std::vector<double> s;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j <= i; ++j) s.push_back(a[i][j]);
  }
  return s;
}

// log det Sigma_oo and d' Sigma_oo^-1 d of the observed block aObs of the full matrix a, by a
// plain Cholesky factor of the block: the reference of the likelihood's terms.
void observed_terms(const double (&a)[4][4], const std::vector<int32_t>& aObs,
                    const std::vector<double>& aDev, double* pLogDet, double* pQuad) {
  const size_t o = aObs.size();
  std::vector<double> l(o * o, 0.0), y(o, 0.0);
  *pLogDet = 0;
  for (size_t j = 0; j < o; ++j) {
    for (size_t k = 0; k <= j; ++k) {
      double s = a[aObs[j]][aObs[k]];
      for (size_t i = 0; i < k; ++i) s -= l[j * o + i] * l[k * o + i];
      l[j * o + k] = j == k ? std::sqrt(s) : s / l[k * o + k];
    }
    *pLogDet += 2 * std::log(l[j * o + j]);
  }
  *pQuad = 0;
  for (size_t j = 0; j < o; ++j) {
    double s = aDev[j];
    for (size_t i = 0; i < j; ++i) s -= l[j * o + i] * y[i];
    y[j] = s / l[j * o + j];
    *pQuad += y[j] * y[j];
  }
}

TEST(SharedInverse, LikelihoodTermsAreThoseOfTheObservedBlock) {
  // Every pattern of four variables with at least one observed: log det Sigma + log det Theta_mm
  // is log det Sigma_oo, and d' Theta_oo d - u' Theta_mm^-1 u is d' Sigma_oo^-1 d (1e-12: the
  // matrix is conditioned to about 1e1, so the routes differ by a few ulps).
  const double kCov[4][4] = {
      {4.0, 1.2, -0.8, 0.6}, {1.2, 2.0, 0.5, -0.3}, {-0.8, 0.5, 1.5, 0.4}, {0.6, -0.3, 0.4, 0.9}};
  const std::vector<double> aCov = packed(kCov);
  SharedInverse shared(4);
  shared.set_covariance(aCov.data());
  ASSERT_TRUE(shared.open());
  std::vector<double> aWork(8);
  for (int32_t iMask = 0; iMask < 15; ++iMask) {
    SCOPED_TRACE(::testing::Message() << "missing mask " << iMask);
    std::vector<int32_t> aObs, aMis;
    for (int32_t v = 0; v < 4; ++v) ((iMask >> v) & 1 ? aMis : aObs).push_back(v);
    std::vector<double> aDev;
    for (size_t k = 0; k < aObs.size(); ++k) aDev.push_back(0.7 - 0.45 * static_cast<double>(k));
    ASSERT_TRUE(shared.factor(aObs.data(), static_cast<int32_t>(aObs.size()), aMis.data(),
                              static_cast<int32_t>(aMis.size())));
    double logDet = 0, quad = 0;
    observed_terms(kCov, aObs, aDev, &logDet, &quad);
    EXPECT_NEAR(shared.log_det() + shared.log_det_missing(), logDet, 1e-12);
    EXPECT_NEAR(
        shared.quadratic(aDev.data(), aObs.data(), static_cast<int32_t>(aObs.size()), aWork.data()),
        quad, 1e-12);
  }
  // A variable whose variance given the others is 1e-9 of its own: the route stays closed.
  const double kNear[4][4] = {{1.0, 1.0 - 1e-9, 0.3, 0.1},
                              {1.0 - 1e-9, 1.0, 0.3, 0.1},
                              {0.3, 0.3, 1.0, 0.2},
                              {0.1, 0.1, 0.2, 1.0}};
  const std::vector<double> aNear = packed(kNear);
  shared.set_covariance(aNear.data());
  EXPECT_FALSE(shared.open());
}

}  // namespace
}  // namespace normal
