// Tests of normal/conditional.h (The conditional normal of a pattern group's missing positions
// given its observed ones, for the E step and the imputation step, once per pattern group):
// PatternConditioner, RouteTest.
#include "normal/conditional.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "normal/em.h"
#include "normal/mcmc.h"
#include "normal/test_support.h"
#include "numeric/packed.h"

namespace normal {
namespace {

// A pattern of `nVar` variables from its missing flags: observed variables first in variable
// order, then the missing ones (as the pattern sort lays them out).
struct Pattern {
  std::vector<int32_t> aPositionOf, aVariableAt;
  PatternView view;
  explicit Pattern(const std::vector<bool>& aMissing) {
    const int32_t p = static_cast<int32_t>(aMissing.size());
    aPositionOf.assign(p, 0);
    aVariableAt.assign(p, 0);
    int32_t o = 0;
    for (bool b : aMissing) o += b ? 0 : 1;
    int32_t iObs = 0, iMis = o;
    for (int32_t v = 0; v < p; ++v) {
      const int32_t iPos = aMissing[v] ? iMis++ : iObs++;
      aPositionOf[v] = iPos;
      aVariableAt[iPos] = v;
    }
    view.keySum = o < p ? 1 : 0;
    view.nObserved = o;
    view.nMissing = p - o;
    view.imputeEnd = p;
    view.nToImpute = p - o;
    view.nRecords = 1;
    view.positionOf = aPositionOf;
    view.variableAt = aVariableAt;
  }
};

// Packed covariance of order 4 from a full symmetric matrix.
std::vector<double> packed(const double (&a)[4][4]) {
  std::vector<double> s;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j <= i; ++j) s.push_back(a[i][j]);
  }
  return s;
}

// Deviations of two records from the means, for up to ten observed positions.
constexpr double kDevs[2][10] = {{0.7, -1.3, 0.25, 2.0, -0.6, 1.1, 0.3, -0.9, 1.7, -0.2},
                                 {-0.4, 0.9, -1.1, 0.05, 0.8, -1.5, 0.6, 0.2, -0.3, 1.2}};

// The two conditioners, prepared for the same nRows positions of one pattern of p variables,
// give the same residual and the same conditional means (up to 1e-12).
void expect_same_conditional(PatternConditioner& shared, PatternConditioner& own, int32_t nRows,
                             int32_t p) {
  for (int32_t j = 0; j < nRows; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      EXPECT_NEAR(shared.residual()[numeric::zisub(j, k)], own.residual()[numeric::zisub(j, k)],
                  1e-12)
          << j << "," << k;
    }
  }
  for (const auto& aDev : kDevs) {
    std::vector<double> aShared(p, 0.5), aOwn(p, 0.5);
    shared.add_regression(aDev, aShared.data());
    own.add_regression(aDev, aOwn.data());
    for (int32_t j = 0; j < nRows; ++j) EXPECT_NEAR(aShared[j], aOwn[j], 1e-12) << j;
  }
}

// The two conditioners, prepared for draws of the same nRows positions, draw the same values
// (up to 1e-12) with weights 1 and 4, and leave the positions past nRows alone.
void expect_same_draws(PatternConditioner& shared, PatternConditioner& own, int32_t nRows,
                       int32_t p) {
  const double aMean[10] = {0.3, -0.2, 0.1, 0.05, -0.4, 0.25, 0.0, 0.6, -0.1, 0.2};
  const double aZ[10] = {1.2, -0.7, 0.4, 2.1, -1.6, 0.05, -0.3, 0.9, 1.4, -2.2};
  for (const double w : {1.0, 4.0}) {
    for (const auto& aDev : kDevs) {
      std::vector<double> aShared(p, 9.0), aOwn(p, 9.0);
      shared.draw(aDev, aMean, aZ, w, aShared.data());
      own.draw(aDev, aMean, aZ, w, aOwn.data());
      for (int32_t j = 0; j < nRows; ++j) {
        EXPECT_NEAR(aShared[j], aOwn[j], 1e-12) << "draw " << j << " weight " << w;
      }
      for (int32_t j = nRows; j < p; ++j) EXPECT_EQ(aShared[j], 9.0) << j;
    }
  }
}

TEST(PatternConditioner, SharedInverseAgreesWithEachPatternsOwnFactorisation) {
  // Every pattern of four variables (nothing missing to everything missing) and some of ten
  // (one to all ten missing), for the E step
  // (residual covariance of all missing positions) and the imputation step (factor, tolerance
  // 1e-8, of all of them and of the first one only, as IMPUTE=MONOTONE leaves the others). The
  // reference is the pattern's own factorisation; the shared inverse must give the same
  // conditional mean and residual up to rounding (1e-12: the fixtures are conditioned to about
  // 1e2, so the routes differ by a few ulps).
  const double kWell[4][4] = {
      {4.0, 1.2, -0.8, 0.6}, {1.2, 2.0, 0.5, -0.3}, {-0.8, 0.5, 1.5, 0.4}, {0.6, -0.3, 0.4, 0.9}};
  // Variable 3 = variable 0 + variable 1: singular, the shared route stays closed.
  const double kSingular[4][4] = {
      {1.0, 0.5, 0.2, 1.5}, {0.5, 2.0, 0.1, 2.5}, {0.2, 0.1, 1.0, 0.3}, {1.5, 2.5, 0.3, 4.0}};
  // Variables 0 and 1 with correlation 1 - 1e-12: nearly singular, closed as well.
  const double kNear[4][4] = {{1.0, 1.0 - 1e-12, 0.3, 0.1},
                              {1.0 - 1e-12, 1.0, 0.3, 0.1},
                              {0.3, 0.3, 1.0, 0.2},
                              {0.1, 0.1, 0.2, 1.0}};
  // Variable 2 has variance 1e-9, below the factor tolerance but unrelated to the others: the
  // route is open, yet every draw of variable 2 goes back to the pattern's own factor, which
  // leaves its pivot out.
  const double kTiny[4][4] = {
      {1.0, 0.4, 0.0, 0.2}, {0.4, 1.0, 0.0, 0.3}, {0.0, 0.0, 1e-9, 0.0}, {0.2, 0.3, 0.0, 1.0}};
  // Ten variables with correlation 0.6^|i - j|: missing sets beyond eight variables take the
  // general loops rather than the ones compiled for their size.
  std::vector<double> aTen;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j <= i; ++j) aTen.push_back(std::pow(0.6, i - j) * (1.0 + 0.1 * i));
  }
  std::vector<int32_t> aAllOfFour(16);
  for (int32_t i = 0; i < 16; ++i) aAllOfFour[i] = i;
  struct Case {
    const char* zName;
    int32_t nVar;
    std::vector<double> aCov;
    std::vector<int32_t> aMasks;  // the missing variables of each pattern, bit v for variable v
    bool bOpen;
    int32_t iTinyVariable;  // -1: none
  };
  const Case kCases[] = {
      {"wellConditioned", 4, packed(kWell), aAllOfFour, true, -1},
      {"singular", 4, packed(kSingular), aAllOfFour, false, -1},
      {"nearlySingular", 4, packed(kNear), aAllOfFour, false, -1},
      {"tinyVariance", 4, packed(kTiny), aAllOfFour, true, 2},
      {"tenVariables", 10, aTen, {0x001, 0x155, 0x0FF, 0x1FF, 0x3FE, 0x3FF}, true, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const int32_t p = c.nVar;
    PatternConditioner shared(p, ConditionRoute::kShared), own(p, ConditionRoute::kOwn);
    shared.set_covariance(c.aCov.data());
    own.set_covariance(c.aCov.data());
    EXPECT_EQ(shared.shared_open(), c.bOpen);
    EXPECT_FALSE(own.shared_open());
    for (int32_t iMask : c.aMasks) {
      std::vector<bool> aMissing(p);
      for (int32_t v = 0; v < p; ++v) aMissing[v] = ((iMask >> v) & 1) != 0;
      const Pattern pattern(aMissing);
      const PatternView& g = pattern.view;
      const int32_t m = g.nMissing;
      struct Use {
        bool bFactor;
        int32_t nRows;
      };
      const Use aUse[] = {{false, m}, {true, m}, {true, m > 0 ? 1 : 0}};
      for (const Use& u : aUse) {
        SCOPED_TRACE(::testing::Message()
                     << "missing mask " << iMask << " factor " << u.bFactor << " rows " << u.nRows);
        const bool bServed = shared.condition(g, u.nRows, u.bFactor, 1e-8);
        EXPECT_FALSE(own.condition(g, u.nRows, u.bFactor, 1e-8));
        bool bTinyDrawn = false;
        for (int32_t j = 0; j < u.nRows; ++j) {
          bTinyDrawn = bTinyDrawn || g.variableAt[g.nObserved + j] == c.iTinyVariable;
        }
        EXPECT_EQ(bServed, c.bOpen && !(u.bFactor && bTinyDrawn));
        expect_same_conditional(shared, own, u.nRows, p);
        if (!u.bFactor) continue;
        // Draws: the shared route solves with the factor of Theta_mm instead of forming the
        // residual factor; the mean plus the regression plus L z must agree all the same, with
        // and without a FREQ count.
        EXPECT_EQ(shared.condition_draw(g, u.nRows, 1e-8), bServed);
        EXPECT_FALSE(own.condition_draw(g, u.nRows, 1e-8));
        expect_same_draws(shared, own, u.nRows, p);
      }
    }
  }
}

class RouteTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
  void run(const std::function<void()>& body) { ASSERT_FALSE(host_.in_step(body).has_value()); }
};

TEST_F(RouteTest, EmAndImputationStepsGiveTheSameResultsOnEitherRoute) {
  // The air-quality data (four variables, four patterns), and the same with a fifth variable
  // Temp + Wind, which makes every covariance singular so that the shared route stays closed and
  // the results must be the same bytes. One E and M step and one imputation step from the
  // available-case start: estimates within 1e-12 of each other, the same draws within 1e-10
  // (the conditional means and factors agree to rounding) from the same number of deviates.
  const std::vector<double> aAir = testing::air_quality();
  std::vector<double> aDependent;
  for (size_t i = 0; i < aAir.size(); i += 4) {
    aDependent.insert(aDependent.end(), aAir.begin() + i, aAir.begin() + i + 4);
    aDependent.push_back(aAir[i + 2] + aAir[i + 3]);
  }
  struct Case {
    const char* zName;
    int32_t nVar;
    const std::vector<double>* pRows;
    bool bSameBytes;
  };
  const Case kCases[] = {{"airQuality", 4, &aAir, false},
                         {"dependentFifthVariable", 5, &aDependent, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    run([&] {
      MemoryRecordStream dataShared(c.nVar, *c.pRows), dataOwn(c.nVar, *c.pRows);
      int32_t returnCode = 0, singular = 0;
      numeric::RandomStream streamShared = 777, streamOwn = 777;
      NormalModel shared = testing::model_for(dataShared, &returnCode, &singular, &streamShared);
      NormalModel own = testing::model_for(dataOwn, &returnCode, &singular, &streamOwn);
      shared.conditionRoute = ConditionRoute::kShared;
      own.conditionRoute = ConditionRoute::kOwn;
      // Start: each variable's observed mean and variance, no covariance; then maximum
      // likelihood by EM on the own route, so that the steps below start from a covariance with
      // the data's correlations.
      NormalParameters start(c.nVar);
      for (int32_t v = 0; v < c.nVar; ++v) {
        double n = 0, sum = 0, sum2 = 0;
        for (size_t i = v; i < c.pRows->size(); i += c.nVar) {
          const double x = (*c.pRows)[i];
          if (std::isnan(x)) continue;
          n += 1;
          sum += x;
          sum2 += x * x;
        }
        start.aMean[v] = sum / n;
        start.aCov[numeric::zisub(v, v)] = (sum2 - sum * sum / n) / (n - 1);
      }
      EmEstimates run;
      run.estimate = start;
      EmRunSettings settings;
      ASSERT_EQ(vupem(own, dataOwn, run, settings), 0);
      NormalParameters sharedStep = run.estimate, ownStep = run.estimate;
      ASSERT_EQ(vupstep(shared, dataShared, sharedStep.aMean.data(), sharedStep.aCov.data(), false,
                        {}, shared.usedWeight),
                0);
      ASSERT_EQ(vupstep(own, dataOwn, ownStep.aMean.data(), ownStep.aCov.data(), false, {},
                        own.usedWeight),
                0);
      for (size_t i = 0; i < ownStep.aCov.size(); ++i) {
        EXPECT_NEAR(sharedStep.aCov[i], ownStep.aCov[i], 1e-12 * std::fabs(ownStep.aCov[i])) << i;
      }
      for (int32_t v = 0; v < c.nVar; ++v) {
        EXPECT_NEAR(sharedStep.aMean[v], ownStep.aMean[v], 1e-12 * std::fabs(ownStep.aMean[v]));
      }

      NormalParameters sharedDraw = run.estimate, ownDraw = run.estimate;
      ASSERT_EQ(vupimpu(shared, dataShared, sharedDraw.aMean.data(), sharedDraw.aCov.data(), false,
                        true, nullptr, nullptr),
                0);
      ASSERT_EQ(vupimpu(own, dataOwn, ownDraw.aMean.data(), ownDraw.aCov.data(), false, true,
                        nullptr, nullptr),
                0);
      EXPECT_EQ(streamShared, streamOwn);
      ASSERT_EQ(dataShared.n_output(), dataOwn.n_output());
      for (int64_t r = 0; r < dataOwn.n_output(); ++r) {
        const auto aS = dataShared.output_values(r);
        const auto aO = dataOwn.output_values(r);
        for (int32_t v = 0; v < c.nVar; ++v) {
          if (c.bSameBytes) {
            EXPECT_EQ(std::bit_cast<uint64_t>(aS[v]), std::bit_cast<uint64_t>(aO[v]))
                << r << "," << v;
          } else {
            EXPECT_NEAR(aS[v], aO[v], 1e-10 * (1 + std::fabs(aO[v]))) << r << "," << v;
          }
        }
      }
    });
  }
}

}  // namespace
}  // namespace normal
