// Tests of normal/em.h (EM for the multivariate normal model over pattern groups: one E and M step
// (with the posterior adjustment of the prior and the record counts of a bootstrap resample), the
// observed-data -2 log likelihood and -2 log posterior, the convergence test and one EM run
// (maximum likelihood or posterior mode)): EmConvergence, EmTest.
#include "normal/em.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/large_blocks.h"
#include "normal/mcmc.h"
#include "normal/test_support.h"
#include "numeric/block_team_step.h"
#include "numeric/linalg.h"
#include "numeric/packed.h"

namespace normal {
namespace {

using testing::cov_at;
using testing::kNa;

// y1 = 1..5, y2 = 2, 3, 5, ., . (a monotone pattern). The maximum-likelihood estimate has the
// closed form of the factored likelihood: mu1 and s11 from all five y1, the regression of y2 on
// y1 from the first three records (slope 3/2, intercept 1/3, residual variance 1/18), so
// mu = (3, 29/6) and Sigma = [[2, 3], [3, 41/9]]; -2 log L there (without the 2 pi term)
// is 2.79462062911123 (R 4.x, log det and solve on the two patterns).
const std::vector<double> kBivariate = {1, 2, 2, 3, 3, 5, 4, kNa, 5, kNa};

// Three variables in five missing-data patterns (tests/data/ten.csv).
const std::vector<double> kFivePatterns = {1.2, 3.4, 5.1, 2.3, kNa, 4.4, 3.1, 2.2, kNa, 4.0,
                                           5.1, 6.3, kNa, 3.3, 5.5, 5.2, 4.8, 7.0, 6.1, kNa,
                                           kNa, 2.7, 2.9, 4.1, 3.9, 4.4, 5.9, 4.4, 3.7, kNa};

// The complete group of the posterior-mode tests: six rows of three variables, with their mean
// and corrected cross-products worked apart from the routines under test, and a prior's mean mu0
// and packed scale s0.
struct CompleteGroup {
  static constexpr int kP = 3, kN = 6;
  std::vector<double> aRows = {1.0, 2.0, 0.5, 2.0, 2.5, 1.5, 3.0, 4.5, 1.0,
                               4.0, 3.5, 3.0, 5.0, 6.0, 2.0, 6.5, 5.0, 4.0};
  double ybar[kP] = {0, 0, 0};
  double sscp[6] = {0, 0, 0, 0, 0, 0};
  double mu0[kP] = {1, 2, 3};
  double s0[6] = {2, 0.5, 1, 0, 0.2, 3};

  CompleteGroup() {
    for (int r = 0; r < kN; ++r)
      for (int i = 0; i < kP; ++i) ybar[i] += aRows[r * kP + i] / kN;
    for (int r = 0; r < kN; ++r)
      for (int i = 0; i < kP; ++i)
        for (int j = 0; j <= i; ++j)
          sscp[numeric::zisub(i, j)] +=
              (aRows[r * kP + i] - ybar[i]) * (aRows[r * kP + j] - ybar[j]);
  }
};

class EmTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
  int32_t returnCode_ = 0;
  int32_t singular_ = 0;
  numeric::RandomStream stream_ = 12345;

  // Runs body inside a step (the sweep is a host service).
  void run(const std::function<void()>& body) { ASSERT_FALSE(host_.in_step(body).has_value()); }

  // One E step over the four variables of aRows from a fixed start, inside a step: the means
  // followed by the packed covariance.
  std::vector<double> e_step_from_fixed_start(const std::vector<double>& aRows) {
    MemoryRecordStream data(4, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    std::vector<double> aBoth = {0.1, 0, 0, 0};
    std::vector<double> aCov = {1, 0.5, 1.2, 0.2, 0.6, 1.4, 0.1, 0.3, 0.7, 1.6};
    EXPECT_EQ(vupstep(model, data, aBoth.data(), aCov.data(), false, {}, model.usedWeight), 0);
    aBoth.insert(aBoth.end(), aCov.begin(), aCov.end());
    return aBoth;
  }
};

EmEstimates start_at(int32_t nVar, std::vector<double> aMean, std::vector<double> aCov) {
  EmEstimates e;
  e.estimate = NormalParameters(nVar);
  e.estimate.aMean = std::move(aMean);
  e.estimate.aCov = std::move(aCov);
  return e;
}

TEST_F(EmTest, BivariateMaximumLikelihoodMatchesTheClosedForm) {
  run([&] {
    MemoryRecordStream data(2, kBivariate);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    EmEstimates e = start_at(2, {0, 0}, {1, 0, 1});
    std::vector<double> aLogL;
    EmRunSettings settings;
    settings.maxIter = 1000;
    settings.converge = 1e-13;
    settings.onIteration = [&](int32_t, const double* aMean, const double* aCov) {
      aLogL.push_back(vuplglk(model, data, aMean, aCov, false).logL);
      return 0;
    };
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    EXPECT_TRUE(e.converged);
    EXPECT_NEAR(e.estimate.aMean[0], 3.0, 1e-10);
    EXPECT_NEAR(e.estimate.aMean[1], 29.0 / 6.0, 1e-10);
    EXPECT_NEAR(cov_at(e.estimate.aCov, 0, 0), 2.0, 1e-10);
    EXPECT_NEAR(cov_at(e.estimate.aCov, 1, 0), 3.0, 1e-10);
    EXPECT_NEAR(cov_at(e.estimate.aCov, 1, 1), 41.0 / 9.0, 1e-10);
    EXPECT_NEAR(vuplglk(model, data, e.estimate.aMean.data(), e.estimate.aCov.data(), false).logL,
                2.79462062911123, 1e-10);
    // EM never lowers the likelihood: -2 log L does not rise from one iteration to the next.
    ASSERT_GT(aLogL.size(), 3u);
    for (size_t i = 1; i < aLogL.size(); ++i) EXPECT_LE(aLogL[i], aLogL[i - 1] + 1e-12) << i;
    EXPECT_EQ(returnCode_, 0);
  });
  EXPECT_NE(host_.log().find("converged in"), std::string::npos);
}

TEST_F(EmTest, LogLikelihoodIsTakenOnTheDataScale) {
  // The same data standardised (location 3 and 2, scale 2 and 0.5): with the scales given, the
  // log determinants are those of the data scale and -2 log L is unchanged.
  run([&] {
    const double loc[2] = {3, 2}, sc[2] = {2, 0.5};
    std::vector<double> aStd = kBivariate;
    for (size_t i = 0; i < aStd.size(); ++i) aStd[i] = (aStd[i] - loc[i % 2]) / sc[i % 2];
    MemoryRecordStream data(2, aStd);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    model.aScale = std::span<const double>(sc, 2);
    const double mu[2] = {(3 - loc[0]) / sc[0], (29.0 / 6.0 - loc[1]) / sc[1]};
    const double cov[3] = {2 / (sc[0] * sc[0]), 3 / (sc[0] * sc[1]), 41.0 / 9.0 / (sc[1] * sc[1])};
    EXPECT_NEAR(vuplglk(model, data, mu, cov, false).logL, 2.79462062911123, 1e-10);
  });
}

TEST_F(EmTest, AirQualityMatchesAnIndependentFullInformationFit) {
  // Ozone, Solar_R, Wind, Temp: four patterns (complete, Ozone missing, Solar_R missing, both).
  // Reference: R 4.x, a textbook EM (conditional means and residual covariances with solve())
  // iterated to a change below 1e-13, confirmed by optim(BFGS) on the observed-data likelihood
  // (means equal to 1e-14, gradient below 3e-7); -2 log L without the 2 pi term.
  const double kMean[4] = {41.87117301959793, 184.84680624984503, 9.95751633986928,
                           77.88235294117646};
  const double kCov[10] = {1044.018643064476, 942.5298418132388, 8090.7016612067819,
                           -64.6359276936990, -17.3353803413113, 12.3304173608442,
                           209.5635028261795, 238.0733113270289, -15.1723183391006,
                           89.0057670126889};
  run([&] {
    const std::vector<double> aRows = testing::air_quality();
    MemoryRecordStream data(4, aRows);
    EXPECT_EQ(data.group_count(), 4);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    EXPECT_EQ(model.usedWeight, 153);
    EmEstimates e = start_at(4, {0, 0, 0, 0}, {1, 0, 1, 0, 0, 1, 0, 0, 0, 1});
    EmRunSettings settings;
    settings.maxIter = 2000;
    settings.converge = 1e-12;
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(e.estimate.aMean[i], kMean[i], 1e-6 * 1e3) << i;
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(e.estimate.aMean[i] / kMean[i], 1.0, 1e-9) << i;
    }
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(e.estimate.aCov[k] / kCov[k], 1.0, 1e-9) << k;
    EXPECT_NEAR(vuplglk(model, data, e.estimate.aMean.data(), e.estimate.aCov.data(), false).logL,
                3609.48059187615, 1e-6);
  });
}

// Regression: the factorisation of a pattern's observed block kept the tolerance of each later
// pivot in the work area that also gathers the current column, so a pivot could be compared with
// a covariance element instead of its tolerance and be left out: with x, y observed and z missing
// the coefficient of y was 0 and EM moved away from the maximum (its -2 log L rose). Three
// variables with five patterns (tests/data/ten.csv). Reference: numpy, a textbook EM
// (conditional means and residual covariances by solve) iterated 3,000 times; -2 log L by
// slogdet and solve per observation, without the 2 pi term.
TEST_F(EmTest, ThreeVariablesWithFivePatternsReachTheMaximum) {
  const double kMean[3] = {3.6738314871957263, 3.74641846279414, 5.490956748969991};
  const double kCov[6] = {1.9050300570200207, 0.8571599794573252, 0.9566655369195907,
                          1.0598663408712596, 0.9229355813940927, 1.0718461492028908};
  const std::vector<double>& aRows = kFivePatterns;
  run([&] {
    MemoryRecordStream data(3, aRows);
    EXPECT_EQ(data.group_count(), 5);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    EmEstimates e = start_at(3, {0, 0, 0}, {1, 0, 1, 0, 0, 1});
    std::vector<double> aLogL;
    EmRunSettings settings;
    settings.maxIter = 3000;
    settings.converge = 1e-13;
    settings.onIteration = [&](int32_t, const double* aMean, const double* aCov) {
      aLogL.push_back(vuplglk(model, data, aMean, aCov, false).logL);
      return 0;
    };
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    EXPECT_TRUE(e.converged);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(e.estimate.aMean[i], kMean[i], 1e-9) << i;
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(e.estimate.aCov[k], kCov[k], 1e-9) << k;
    EXPECT_NEAR(aLogL.back(), 13.337804218639656, 1e-9);
    // EM never lowers the likelihood: -2 log L falls (to rounding) from step to step.
    for (size_t i = 1; i < aLogL.size(); ++i) EXPECT_LE(aLogL[i], aLogL[i - 1] + 1e-12) << i;
  });
}

// The worst linear function's weights are the change the last posterior-mode step made, old
// minus new, on the data scale: here read from the iterates the run reports step by step (the
// five patterns, a criterion loose enough that the last step still moves every element),
// with scales set so that a weight that forgot its scale, or its scale's square for a
// covariance, differs too.
TEST_F(EmTest, WorstLinearFunctionWeighsTheLastStepOldMinusNew) {
  const std::vector<double>& aRows = kFivePatterns;
  run([&] {
    MemoryRecordStream data(3, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    const double kScale[3] = {2.0, 0.5, 3.0};
    model.aScale = kScale;
    EmEstimates e = start_at(3, {0, 0, 0}, {1, 0, 1, 0, 0, 1});
    std::vector<std::vector<double>> aMeans, aCovs;
    EmRunSettings settings;
    settings.mode = 1;
    settings.converge = 1e-3;
    settings.onIteration = [&](int32_t, const double* aMean, const double* aCov) {
      aMeans.emplace_back(aMean, aMean + 3);
      aCovs.emplace_back(aCov, aCov + 6);
      return 0;
    };
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    ASSERT_TRUE(e.converged);
    ASSERT_GE(aMeans.size(), 3U);
    const std::vector<double>& oldMean = aMeans[aMeans.size() - 2];
    const std::vector<double>& newMean = aMeans.back();
    const std::vector<double>& oldCov = aCovs[aCovs.size() - 2];
    const std::vector<double>& newCov = aCovs.back();
    for (int j = 0; j < 3; ++j) {
      ASSERT_NE(oldMean[j], newMean[j]) << j;
      EXPECT_DOUBLE_EQ(e.aWlfMean[j], (oldMean[j] - newMean[j]) * kScale[j]) << j;
      for (int k = 0; k <= j; ++k) {
        const int64_t el = numeric::zisub(j, k);
        EXPECT_DOUBLE_EQ(e.aWlfCov[el], (oldCov[el] - newCov[el]) * kScale[j] * kScale[k])
            << j << "," << k;
      }
    }
  });
}

// Complete data: the posterior mode has the closed form of the normal-inverse-Wishart posterior,
// written here from the raw sums: mean (n ybar + N0 mu0) / (n + N0) and covariance
// (SSCP + prior scale + n N0 / (n + N0) delta delta') / (n + prior df + p + 2), where the Jeffreys
// prior has neither scale nor df and loses one from the denominator (n + p + 1), and the ridge
// prior has the scale lambda' diag(SSCP) / (n - 1) and df lambda'.
TEST_F(EmTest, PosteriorModeOfACompleteGroupMatchesTheClosedForms) {
  const CompleteGroup group;
  const std::vector<double>& aRows = group.aRows;
  const int p = CompleteGroup::kP, n = CompleteGroup::kN;
  const double* ybar = group.ybar;
  const double* sscp = group.sscp;
  const double* mu0 = group.mu0;
  const double* s0 = group.s0;
  struct Case {
    const char* zName;
    PriorKind kind;
    double ridge, n0, d0;
  };
  const Case kCases[] = {{"jeffreys", PriorKind::kJeffreys, 0, 0, 0},
                         {"ridgeAbsolute", PriorKind::kRidge, 2.0, 0, 0},
                         {"ridgeRelative", PriorKind::kRidge, 0.5, 0, 0},
                         {"inputWithMean", PriorKind::kInput, 0, 4, 7},
                         {"inputWithoutMean", PriorKind::kInput, 0, 0, 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    run([&] {
      MemoryRecordStream data(p, aRows);
      NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
      model.prior.kind = c.kind;
      model.prior.ridge = c.ridge;
      model.prior.aMean = std::span<const double>(mu0, 3);
      model.prior.aCov = std::span<const double>(s0, 6);
      model.prior.meanWeight = c.n0;
      model.prior.covDf = c.d0;
      EmEstimates e = start_at(p, {0, 0, 0}, {1, 0, 1, 0, 0, 1});
      EmRunSettings settings;
      settings.mode = 1;
      settings.converge = 1e-12;
      ASSERT_EQ(vupem(model, data, e, settings), 0);
      double wantMean[3], wantCov[6];
      for (int i = 0; i < p; ++i) wantMean[i] = (n * ybar[i] + c.n0 * mu0[i]) / (n + c.n0);
      for (int i = 0; i < p; ++i) {
        for (int j = 0; j <= i; ++j) {
          const int e2 = numeric::zisub(i, j);
          double num = sscp[e2], den = n + p + 1;
          if (c.kind == PriorKind::kRidge) {
            const double lambda = c.ridge < 1 ? c.ridge * (n - 1) : c.ridge;
            if (i == j) num += lambda * sscp[e2] / (n - 1);
            den = n + p + 2 + lambda;
          } else if (c.kind == PriorKind::kInput) {
            num += c.d0 * s0[e2] + n * c.n0 / (n + c.n0) * (ybar[i] - mu0[i]) * (ybar[j] - mu0[j]);
            den = n + c.d0 + p + 2;
          }
          wantCov[e2] = num / den;
        }
      }
      for (int i = 0; i < p; ++i) EXPECT_NEAR(e.estimate.aMean[i], wantMean[i], 1e-12) << i;
      for (int k = 0; k < 6; ++k) EXPECT_NEAR(e.estimate.aCov[k], wantCov[k], 1e-12) << k;
    });
  }
}

// -2 log posterior is least at the posterior mode. On complete data the mode under the Jeffreys
// and INPUT priors has the closed form of the test above, the point where every partial
// derivative of -2 log posterior vanishes: a step either way along any mean or covariance element
// raises it, and its central difference there is 0. The differences are taken of the routine
// itself, so none of its terms is restated here.
TEST_F(EmTest, LogPosteriorIsLeastAtThePosteriorMode) {
  const CompleteGroup group;
  const std::vector<double>& aRows = group.aRows;
  const int p = CompleteGroup::kP, n = CompleteGroup::kN;
  const double* ybar = group.ybar;
  const double* sscp = group.sscp;
  const double* mu0 = group.mu0;
  const double* s0 = group.s0;
  struct Case {
    const char* zName;
    PriorKind kind;
    double n0, d0;
  };
  const Case kCases[] = {{"jeffreys", PriorKind::kJeffreys, 0, 0},
                         {"inputWithMean", PriorKind::kInput, 4, 7},
                         {"inputWithoutMean", PriorKind::kInput, 0, 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    run([&] {
      MemoryRecordStream data(p, aRows);
      NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
      model.prior.kind = c.kind;
      model.prior.aMean = std::span<const double>(mu0, 3);
      model.prior.aCov = std::span<const double>(s0, 6);
      model.prior.meanWeight = c.n0;
      model.prior.covDf = c.d0;
      // The mode: 3 means, then the packed covariance.
      std::vector<double> aMode(3 + 6);
      for (int i = 0; i < p; ++i) aMode[i] = (n * ybar[i] + c.n0 * mu0[i]) / (n + c.n0);
      for (int i = 0; i < p; ++i) {
        for (int j = 0; j <= i; ++j) {
          const int e = numeric::zisub(i, j);
          double num = sscp[e], den = n + p + 1;
          if (c.kind == PriorKind::kInput) {
            num += c.d0 * s0[e] + n * c.n0 / (n + c.n0) * (ybar[i] - mu0[i]) * (ybar[j] - mu0[j]);
            den = n + c.d0 + p + 2;
          }
          aMode[3 + e] = num / den;
        }
      }
      auto logPost = [&](const std::vector<double>& a) {
        return vuplglk(model, data, a.data(), a.data() + 3, true).logPost;
      };
      const double atMode = logPost(aMode);
      const double h = 1e-6;
      for (size_t k = 0; k < aMode.size(); ++k) {
        std::vector<double> aUp = aMode, aDown = aMode;
        aUp[k] += h;
        aDown[k] -= h;
        const double up = logPost(aUp), down = logPost(aDown);
        EXPECT_NEAR((up - down) / (2 * h), 0.0, 1e-4) << k;
        EXPECT_GT(up, atMode) << k;
        EXPECT_GT(down, atMode) << k;
      }
    });
  }
}

// The ridge prior is inverse Wishart with lambda degrees of freedom and the scale lambda diag(S) /
// (n - 1) of the posterior mode above (S the centred cross-products); -2 log posterior reads that
// scale off the covariance at hand as (n / (n - 1)) lambda diag(Sigma), which is the scale itself
// at the maximum-likelihood estimate Sigma = S / n. There, on two complete variables, with mu =
// ybar: -2 log L = n log|Sigma| + n p, and the prior adds (p + 2 + lambda) log|Sigma| +
// tr(scale Sigma^-1), worked out here with the 2 x 2 inverse.
TEST_F(EmTest, LogPosteriorUnderTheRidgePriorAtTheMaximumLikelihood) {
  const std::vector<double> aRows = {1, 2, 2, 3, 3, 5, 4, 4, 5, 7};
  const int p = 2, n = 5;
  const double ybar[2] = {3, 4.2};
  double s[3] = {0, 0, 0};
  for (size_t r = 0; r + 1 < aRows.size(); r += 2) {
    const double d0 = aRows[r] - ybar[0], d1 = aRows[r + 1] - ybar[1];
    s[0] += d0 * d0;
    s[1] += d1 * d0;
    s[2] += d1 * d1;
  }
  const double sigma[3] = {s[0] / n, s[1] / n, s[2] / n};
  const double det = sigma[0] * sigma[2] - sigma[1] * sigma[1];
  const double inv00 = sigma[2] / det, inv11 = sigma[0] / det;
  const double logL = n * std::log(det) + n * p;
  struct Case {
    const char* zName;
    double ridge, lambda;
  };
  const Case kCases[] = {{"absolute", 2.0, 2.0}, {"relative", 0.5, 0.5 * (n - 1)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    run([&] {
      MemoryRecordStream data(p, aRows);
      NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
      model.prior.kind = PriorKind::kRidge;
      model.prior.ridge = c.ridge;
      const LogLikelihood got = vuplglk(model, data, ybar, sigma, true);
      EXPECT_NEAR(got.logL, logL, 1e-12);
      const double scale0 = c.lambda * s[0] / (n - 1), scale1 = c.lambda * s[2] / (n - 1);
      EXPECT_NEAR(got.logPost,
                  logL + (p + 2 + c.lambda) * std::log(det) + scale0 * inv00 + scale1 * inv11,
                  1e-12);
    });
  }
}

TEST_F(EmTest, MaxIterZeroKeepsTheStartAndWarns) {
  run([&] {
    MemoryRecordStream data(2, kBivariate);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    EmEstimates e = start_at(2, {0.5, 0.25}, {1, 0.1, 2});
    EmRunSettings settings;
    settings.maxIter = 0;
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    EXPECT_EQ(e.iterations, 0);
    EXPECT_FALSE(e.converged);
    EXPECT_EQ(e.estimate.aMean, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(e.estimate.aCov, (std::vector<double>{1, 0.1, 2}));
    EXPECT_EQ(returnCode_, 4);
  });
  EXPECT_NE(host_.log().find("did not converge in 0 iterations"), std::string::npos);
}

TEST_F(EmTest, WorstLinearFunctionWeightsComeOnlyFromAConvergedPosteriorRun) {
  run([&] {
    MemoryRecordStream data(2, kBivariate);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    const double sc[2] = {2, 3};
    model.aScale = std::span<const double>(sc, 2);
    EmRunSettings settings;
    settings.mode = 1;
    settings.converge = 1e-6;
    EmEstimates e = start_at(2, {0, 0}, {1, 0, 1});
    // Converged: the weights are the last step's change (old - new) on the data scale.
    std::vector<double> aBefore, aPrevious;
    settings.onIteration = [&](int32_t, const double* aMean, const double* aCov) {
      aPrevious = aBefore;
      aBefore.assign(aMean, aMean + 2);
      aBefore.insert(aBefore.end(), aCov, aCov + 3);
      return 0;
    };
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    ASSERT_TRUE(e.converged);
    EXPECT_DOUBLE_EQ(e.aWlfMean[0], (aPrevious[0] - aBefore[0]) * 2);
    EXPECT_DOUBLE_EQ(e.aWlfCov[1], (aPrevious[3] - aBefore[3]) * 6);
    // Not converged: the weights are cleared, never left from the run before.
    settings.maxIter = 1;
    settings.onIteration = nullptr;
    e.estimate.aMean = {0, 0};
    e.estimate.aCov = {1, 0, 1};
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    EXPECT_FALSE(e.converged);
    EXPECT_EQ(e.aWlfMean, (std::vector<double>{0, 0}));
    EXPECT_EQ(e.aWlfCov, (std::vector<double>{0, 0, 0}));
  });
  EXPECT_NE(host_.log().find("(posterior mode) did not converge in 1 iterations"),
            std::string::npos);
}

TEST(EmConvergence, SmallElementsByAbsoluteAndLargeByRelativeChange) {
  struct Case {
    const char* zName;
    double oldValue, newValue;
    bool want;
  };
  const Case kCases[] = {{"smallWithinAbsolute", 0.005, 0.005 + 0.9e-4, true},
                         {"smallBeyondAbsolute", 0.005, 0.005 + 1.1e-4, false},
                         {"boundaryIsAbsolute", 0.01, 0.01 + 0.9e-4, true},
                         {"largeWithinRelative", 100, 100.009, true},
                         {"largeBeyondRelative", 100, 100.011, false},
                         {"negativeLarge", -50, -50.004, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const double oldMean[1] = {c.oldValue}, newMean[1] = {c.newValue};
    const double cov[1] = {1};
    EXPECT_EQ(vupchek(1, oldMean, cov, newMean, cov, 1e-4), c.want);
    // The same change in a covariance element.
    EXPECT_EQ(vupchek(1, oldMean, &c.oldValue, oldMean, &c.newValue, 1e-4), c.want);
  }
}

// -2 log L group by group as it is defined: each group's observed block gathered and swept on its
// own, pivot by pivot.
double straightforward_log_likelihood(const NormalModel& model, RecordStream& data,
                                      const double* aMean, const double* aCov) {
  const int32_t p = model.nVar;
  std::vector<double> aBlock(model.packed_count()), aDev(p), aTol(p), aWork(p);
  std::vector<char> aFlags(p);
  double logL = 0.0;
  EXPECT_EQ(data.rewind(), 0);
  for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
    const PatternView& g = data.group(iGroup);
    const int32_t o = g.nObserved;
    const int32_t* aVar = g.variableAt.data();
    for (int32_t i = 0; i < o; ++i) {
      for (int32_t k = 0; k <= i; ++k)
        aBlock[numeric::zisub(i, k)] = aCov[numeric::zisub(aVar[i], aVar[k])];
      aFlags[i] = '0';
      aTol[i] = aBlock[numeric::zisub(i, i)] * kSweepTolerance;
    }
    double logDet = 0.0;
    for (int32_t i = 0; i < o; ++i) {
      const double d = aBlock[numeric::zisub(i, i)];
      sweep_pivot(aBlock.data(), i, o, aFlags.data(), aWork.data(), aTol[i]);
      if (aFlags[i] == '1') logDet += std::log(d) + 2.0 * std::log(model.scale(aVar[i]));
    }
    for (int32_t i = 0; i < o; ++i) {
      if (aFlags[i] != '1') {
        for (int32_t k = 0; k < o; ++k) aBlock[numeric::zisub(i, k)] = 0.0;
      }
    }
    double quad = 0.0;
    for (int64_t r = 0; r < g.nRecords; ++r) {
      double* x = nullptr;
      double w = 0.0;
      EXPECT_EQ(data.next(x, w), 0);
      for (int32_t k = 0; k < o; ++k) aDev[k] = x[k] - aMean[aVar[k]];
      double q = 0.0;
      numeric::zqform(aBlock.data(), o, aDev.data(), 1, &q, aWork.data(), 0);
      quad += w * q;
    }
    logL += g.freqSum * logDet + quad;
  }
  return logL;
}

TEST_F(EmTest, LogLikelihoodEqualsTheGroupByGroupSweepsBitForBit) {
  // Groups with nothing, one, two and all but one value missing, FREQ counts, a scale per
  // variable, under a regular covariance and under one where x2 = 2 x1 (x2's pivot left unswept
  // after x1's in every group that sees both).
  const std::vector<double> aRows = {
      0.5, 1.2, -0.3, 2.0, 1.5,  0.2, 0.7, -1.0, kNa, 0.4, 1.1, 0.3, 0.9,  kNa, 0.2,  1.4,
      0.1, 0.3, 0.5,  kNa, -0.4, 0.8, 1.9, kNa,  kNa, kNa, kNa, 0.6, 1.3,  kNa, kNa,  kNa,
      kNa, 2.2, kNa,  kNa, 0.2,  kNa, kNa, 0.9,  0.7, 0.6, kNa, kNa, -1.1, 0.4, -0.2, 0.8};
  const std::vector<double> aWeight = {1, 2, 1, 3, 1, 1, 2, 1, 1, 1, 4, 1};
  const std::vector<double> aScale = {1.0, 2.5, 0.4, 3.0};
  const std::vector<double> aMean = {0.3, 0.5, 0.4, 0.6};
  struct Case {
    const char* name;
    std::vector<double> aCov;
  };
  const Case kCases[] = {{"regular", {1.3, 0.4, 1.1, -0.2, 0.3, 0.9, 0.5, -0.1, 0.25, 1.7}},
                         {"collinear", {1.0, 2.0, 4.0, 0.3, 0.6, 1.2, -0.2, -0.4, 0.1, 0.8}}};
  run([&] {
    MemoryRecordStream data(4, aRows, aWeight);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    model.aScale = aScale;
    ASSERT_GE(data.group_count(), 8);
    for (const Case& c : kCases) {
      const double want = straightforward_log_likelihood(model, data, aMean.data(), c.aCov.data());
      EXPECT_EQ(vuplglk(model, data, aMean.data(), c.aCov.data(), false).logL, want) << c.name;
    }
  });
}

TEST_F(EmTest, LogLikelihoodThroughTheWholeInverseMatchesTheGroupSweeps) {
  // The route through Theta = Sigma^-1 against each group's own sweeps: 48 variables, 60 rows
  // with about 15 % of the cells missing (nearly every row its own pattern, a complete row, a
  // row with one value observed), FREQ counts and a scale per variable, under an equicorrelated
  // covariance and one with strongly correlated neighbours. Under a covariance where x2 = 2 x1
  // the route stays closed and the sweeps' bits are kept, as in the small groups of the four
  // variables of the test above, whose sweeps cost too little to leave them.
  constexpr int32_t kP = 48;
  constexpr int32_t kRows = 60;
  std::mt19937 gen(60);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> aRows(static_cast<size_t>(kP) * kRows);
  std::vector<double> aWeight(kRows);
  for (int32_t i = 0; i < kRows; ++i) {
    const double common = normal(gen);
    for (int32_t j = 0; j < kP; ++j) {
      const bool bMissing = (i > 0 && uniform(gen) < 0.15) || (i == 1 && j > 0);
      aRows[static_cast<size_t>(i) * kP + j] = bMissing ? kNa : 0.3 * j + common + normal(gen);
    }
    aWeight[i] = 1 + i % 3;
  }
  std::vector<double> aScale(kP), aMean(kP);
  for (int32_t j = 0; j < kP; ++j) {
    aScale[j] = 0.5 + 0.05 * j;
    aMean[j] = 0.3 * j + 0.1;
  }
  auto covariance = [](const std::function<double(int32_t, int32_t)>& at) {
    std::vector<double> a(static_cast<size_t>(kP) * (kP + 1) / 2);
    for (int32_t j = 0; j < kP; ++j) {
      for (int32_t k = 0; k <= j; ++k) a[numeric::zisub(j, k)] = at(j, k);
    }
    return a;
  };
  struct Case {
    const char* name;
    std::vector<double> aCov;
    bool bOpen;  // the route through the inverse serves the groups
  };
  const Case kCases[] = {
      {"equicorrelated", covariance([](int32_t j, int32_t k) { return j == k ? 2.0 : 1.0; }), true},
      {"neighbours",
       covariance([](int32_t j, int32_t k) { return (1.0 + 0.02 * j) * std::pow(0.9, j - k); }),
       true},
      {"collinear", covariance([](int32_t j, int32_t k) {
         // x1 = 2 x0 in the equicorrelated covariance.
         const int32_t jj = j == 1 ? 0 : j, kk = k == 1 ? 0 : k;
         return (j == 1 ? 2.0 : 1.0) * (k == 1 ? 2.0 : 1.0) * (jj == kk ? 2.0 : 1.0);
       }),
       false}};
  run([&] {
    MemoryRecordStream data(kP, aRows, aWeight);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    model.aScale = aScale;
    ASSERT_GE(data.group_count(), kRows - 1);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const double want = straightforward_log_likelihood(model, data, aMean.data(), c.aCov.data());
      model.conditionRoute = ConditionRoute::kOwn;
      const LogLikelihood own = vuplglk(model, data, aMean.data(), c.aCov.data(), false);
      EXPECT_EQ(own.sharedGroups, 0);
      EXPECT_EQ(own.logL, want);
      for (const ConditionRoute route : {ConditionRoute::kAuto, ConditionRoute::kShared}) {
        model.conditionRoute = route;
        const LogLikelihood l = vuplglk(model, data, aMean.data(), c.aCov.data(), false);
        if (!c.bOpen) {
          EXPECT_EQ(l.sharedGroups, 0);
          EXPECT_EQ(l.logL, want);
          continue;
        }
        // Forced, every group; chosen by cost, at least most of them (a group that shares many
        // leading pivots with the one before sweeps few).
        if (route == ConditionRoute::kShared) {
          EXPECT_EQ(l.sharedGroups, data.group_count());
        } else {
          EXPECT_GE(l.sharedGroups, data.group_count() / 2);
        }
        EXPECT_NEAR(l.logL, want, 1e-11 * std::fabs(want));
      }
    }
  });
}

TEST_F(EmTest, NearlySingularEstimateIsNotedOncePerGroup) {
  // y2 = 2 y1 in every record; only y3 has a missing value: every estimate is singular.
  const std::vector<double> aRows = {1, 2, 0.5, 2, 4, 1.5, 3, 6, 0.2, 4, 8, kNa, 5, 10, 2.5};
  run([&] {
    MemoryRecordStream data(3, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    EmEstimates e = start_at(3, {0, 0, 0}, {1, 0, 1, 0, 0, 1});
    EmRunSettings settings;
    settings.maxIter = 5;
    ASSERT_EQ(vupem(model, data, e, settings), 0);
    EXPECT_EQ(singular_, 1);
  });
  const std::string log = host_.log();
  const size_t first = log.find("nearly singular");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("nearly singular", first + 1), std::string::npos);
}

// Rows of a data set of several E-step blocks: 4 variables, x0 always seen, each other value
// missing with probability 0.35, so that its 8 patterns each run over many blocks' records.
std::vector<double> many_block_rows(int64_t nRow) {
  std::mt19937_64 random(29);
  std::normal_distribution<double> normal01;
  std::uniform_real_distribution<double> uniform01;
  std::vector<double> aRows;
  for (int64_t i = 0; i < nRow; ++i) {
    const double x0 = normal01(random);
    aRows.push_back(x0);
    double previous = x0;
    for (int j = 1; j < 4; ++j) {
      previous = 0.5 * previous + normal01(random);
      aRows.push_back(uniform01(random) < 0.35 ? kNa : previous);
    }
  }
  return aRows;
}

// The E step sums each block of groups apart and adds the blocks in order: the same bytes with
// threads off and at any CPUCOUNT (a block claimed by another thread, or sums added out of
// order, would move the last digits).
TEST_F(EmTest, StepOverManyBlocksGivesTheSameBytesAtAnyThreadCount) {
  const std::vector<double> aRows = many_block_rows(40000);  // a first round large for the team
  struct Setting {
    const char* zThreads;
    const char* zCpuCount;
  };
  const Setting kSettings[] = {{"0", "1"}, {"1", "1"}, {"1", "2"}, {"1", "3"}, {"1", "8"}};
  std::vector<std::vector<double>> aResults;
  for (const Setting& setting : kSettings) {
    SCOPED_TRACE(std::string("THREADS=") + setting.zThreads + " CPUCOUNT=" + setting.zCpuCount);
    host_.session().set_option("THREADS", setting.zThreads);
    host_.session().set_option("CPUCOUNT", setting.zCpuCount);
    run([&] {
      const numeric::BlockTeamStep team;
      aResults.push_back(e_step_from_fixed_start(aRows));
    });
  }
  for (size_t i = 1; i < aResults.size(); ++i) {
    ASSERT_EQ(aResults[i].size(), aResults[0].size());
    EXPECT_EQ(std::memcmp(aResults[i].data(), aResults[0].data(), aResults[0].size() * 8), 0)
        << "setting " << i;
  }
}

// A round of the E step goes to the worker team only from 2^17 values (records times variables):
// with four variables, a round of 16 blocks of at least 2,048 records is just large enough, and
// fewer records stay on the calling thread, which then makes no team at all.
TEST_F(EmTest, OnlyLargeRoundsGoToTheWorkerTeam) {
  struct Case {
    const char* zName;
    int64_t nRow;
    bool bTeam;  // the rounds handed to workers
  };
  const Case kCases[] = {{"twoBlocks", 3000, false},
                         {"manyBlocksFewValues", 30000, false},
                         {"aFullRoundOfValues", 40000, true}};
  host_.session().set_option("THREADS", "1");
  host_.session().set_option("CPUCOUNT", "4");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::vector<double> aRows = many_block_rows(c.nRow);
    int nWorker = -1;
    run([&] {
      const numeric::BlockTeamStep team;
      e_step_from_fixed_start(aRows);
      nWorker = numeric::block_team_workers();
    });
    EXPECT_EQ(nWorker > 0, c.bTeam) << nWorker << " workers";
  }
}

// A stream that hands out the records of a MemoryRecordStream (rows without FREQ: weight 1) where
// they lie (view) and fails any read through next(): the E step's in-place path.
class ViewedRecordStream final : public RecordStream {
 public:
  explicit ViewedRecordStream(MemoryRecordStream& data) : data_(data) {}
  int32_t group_count() const override { return data_.group_count(); }
  const PatternView& group(int32_t iGroup) const override { return data_.group(iGroup); }
  int rewind() override { return data_.rewind(); }
  int next(double*& /*aValues*/, double& /*weight*/) override { return 1; }
  int copy(int64_t /*iFirst*/, int64_t /*n*/, double* /*aValues*/, double* /*aWeight*/) override {
    return 1;
  }
  bool view(int64_t iRecord, const double*& aValues, double& weight) override {
    if (iRecord < 0 || iRecord >= data_.n_records()) return false;
    aValues = data_.record_values(iRecord).data();
    weight = 1.0;
    return true;
  }
  int truncate_output() override { return 1; }
  int write_current() override { return 1; }
  int rewind_output() override { return 1; }
  int next_output(double*& /*aValues*/, double& /*weight*/) override { return 1; }

 private:
  MemoryRecordStream& data_;
};

// Records read where they lie give the E step the bytes of records read one at a time (with and
// without resample counts), and are left as they were: the step completes its own copy of each.
TEST_F(EmTest, StepOverRecordsInPlaceGivesTheBytesOfRecordsRead) {
  const std::vector<double> aRows = many_block_rows(9000);
  run([&] {
    const numeric::BlockTeamStep team;
    MemoryRecordStream data(4, aRows);
    ViewedRecordStream viewed(data);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    std::vector<double> aBefore;
    for (int64_t r = 0; r < data.n_records(); ++r) {
      for (const double v : data.record_values(r)) aBefore.push_back(v);
    }
    std::vector<int64_t> aCount(static_cast<size_t>(data.n_records()));
    for (size_t r = 0; r < aCount.size(); ++r) aCount[r] = static_cast<int64_t>(r % 3);
    const std::vector<std::vector<int64_t>> kCounts = {{}, aCount};
    for (const std::vector<int64_t>& aCounts : kCounts) {
      SCOPED_TRACE(aCounts.empty() ? "one each" : "resample counts");
      const double total =
          aCounts.empty() ? model.usedWeight : static_cast<double>(data.n_records());
      std::vector<double> aMean = {0.1, 0, 0, 0};
      std::vector<double> aCov = {1, 0.5, 1.2, 0.2, 0.6, 1.4, 0.1, 0.3, 0.7, 1.6};
      std::vector<double> aViewMean = aMean, aViewCov = aCov;
      ASSERT_EQ(vupstep(model, data, aMean.data(), aCov.data(), false, aCounts, total), 0);
      ASSERT_EQ(vupstep(model, viewed, aViewMean.data(), aViewCov.data(), false, aCounts, total),
                0);
      EXPECT_EQ(std::memcmp(aViewMean.data(), aMean.data(), aMean.size() * 8), 0);
      EXPECT_EQ(std::memcmp(aViewCov.data(), aCov.data(), aCov.size() * 8), 0);
    }
    std::vector<double> aAfter;
    for (int64_t r = 0; r < data.n_records(); ++r) {
      for (const double v : data.record_values(r)) aAfter.push_back(v);
    }
    ASSERT_EQ(aAfter.size(), aBefore.size());
    EXPECT_EQ(std::memcmp(aAfter.data(), aBefore.data(), aBefore.size() * 8), 0);
  });
}

// Groups far longer than the slice a round reads of a block (about 6,500 records of 3 variables):
// one E step over 15,000 complete records and 15,000 missing x3 against the closed form, summed in
// long double. With x3 missing, its conditional mean given x1, x2 is mu3 + b'(x_o - mu_o), b =
// S_oo^-1 S_o3, its residual variance r = S33 - S_3o b; the M step's sums take y3 = that mean and
// add r once per record of the group. Relative agreement to 1e-12: the step's own sums run in
// double over 30,000 records.
TEST_F(EmTest, StepOverGroupsLongerThanASliceMatchesTheClosedForm) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal01;
  std::vector<double> aRows;
  for (int i = 0; i < 30000; ++i) {
    const double a = normal01(random);
    const double b = 0.6 * a + normal01(random);
    const double c = 0.4 * a - 0.3 * b + normal01(random);
    aRows.insert(aRows.end(), {a, b, i % 2 == 0 ? c : kNa});
  }
  const std::vector<double> aMean0 = {0.1, -0.2, 0.3};
  const std::vector<double> aCov0 = {1.1, 0.5, 1.3, 0.3, -0.2, 0.9};  // packed, row by row
  // The closed form.
  const long double s11 = aCov0[0], s21 = aCov0[1], s22 = aCov0[2], s31 = aCov0[3], s32 = aCov0[4],
                    s33 = aCov0[5];
  const long double det = s11 * s22 - s21 * s21;
  const long double b1 = (s22 * s31 - s21 * s32) / det, b2 = (s11 * s32 - s21 * s31) / det;
  const long double r = s33 - (s31 * b1 + s32 * b2);
  long double aT[3] = {0, 0, 0}, aF[3][3] = {};
  for (size_t i = 0; i < aRows.size() / 3; ++i) {
    long double y[3] = {aRows[3 * i], aRows[3 * i + 1], aRows[3 * i + 2]};
    const bool bMissing = std::isnan(aRows[3 * i + 2]);
    if (bMissing) y[2] = aMean0[2] + b1 * (y[0] - aMean0[0]) + b2 * (y[1] - aMean0[1]);
    for (int j = 0; j < 3; ++j) {
      aT[j] += y[j];
      for (int k = 0; k < 3; ++k) aF[j][k] += y[j] * y[k];
    }
    if (bMissing) aF[2][2] += r;
  }
  run([&] {
    MemoryRecordStream data(3, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    std::vector<double> aMean = aMean0, aCov = aCov0;
    ASSERT_EQ(vupstep(model, data, aMean.data(), aCov.data(), false, {}, model.usedWeight), 0);
    const auto n = static_cast<long double>(aRows.size()) / 3;
    for (int j = 0; j < 3; ++j) {
      const long double want = aT[j] / n;
      EXPECT_NEAR(aMean[j], static_cast<double>(want), 1e-12 * std::fabs(static_cast<double>(want)))
          << j;
      for (int k = 0; k <= j; ++k) {
        const auto wantCov = static_cast<double>(aF[j][k] / n - (aT[j] / n) * (aT[k] / n));
        EXPECT_NEAR(cov_at(aCov, j, k), wantCov, 1e-12 * std::fabs(wantCov)) << j << "," << k;
      }
    }
  });
}

// The records a step holds at once do not grow with the records of the stream: a round reads each
// block's records a slice at a time, even when one pattern group is one block of every record.
// (Reading whole groups, the copies of 160,000 records of 4 variables took 5 MB of large blocks
// where 40,000 took 1.3 MB.)
TEST_F(EmTest, StepStorageDoesNotGrowWithTheRecords) {
  std::vector<size_t> aHeld;
  for (const int64_t nRow : {40000, 160000}) {
    SCOPED_TRACE(nRow);
    std::vector<double> aRows;
    for (int64_t i = 0; i < nRow; ++i) {
      const auto x = static_cast<double>(i % 97) / 97.0;
      aRows.insert(aRows.end(), {x, x * x, 1 - x, kNa});
    }
    run([&] {
      MemoryRecordStream data(4, aRows);
      NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
      std::vector<double> aMean = {0.5, 0.3, 0.5, 0.1};
      std::vector<double> aCov = {1, 0.5, 1.2, 0.2, 0.6, 1.4, 0.1, 0.3, 0.7, 1.6};
      EStepStorage storage;
      const size_t nBefore = host::large_block_counts().nInUse;
      ASSERT_EQ(
          vupstep(model, data, aMean.data(), aCov.data(), false, {}, model.usedWeight, &storage),
          0);
      aHeld.push_back(host::large_block_counts().nInUse - nBefore);
    });
  }
  ASSERT_EQ(aHeld.size(), 2u);
  EXPECT_EQ(aHeld[1], aHeld[0]);
  EXPECT_LE(aHeld[1], size_t{4} << 20);
}

// A bootstrap resample's counts are by record in file order: across the E step's blocks each
// record must still meet its own count. Counts of 0, 1 and 2 equal FREQ weights of 1 and 2 with
// the records of count 0 left out (the same sums in the same order but for the records of weight
// 0; agreement to rounding).
TEST_F(EmTest, ResampleCountsFollowTheirRecordsAcrossBlocks) {
  const std::vector<double> aRows = many_block_rows(12000);
  run([&] {
    MemoryRecordStream data(4, aRows);
    NormalModel model = testing::model_for(data, &returnCode_, &singular_, &stream_);
    // Counts by sorted record, and the rows of the weighted data set in the same sorted order.
    std::mt19937_64 random(31);
    std::vector<int64_t> aCount(static_cast<size_t>(data.n_records()));
    std::vector<double> aKept, aWeight;
    double total = 0;
    for (int64_t r = 0; r < data.n_records(); ++r) {
      aCount[static_cast<size_t>(r)] = static_cast<int64_t>(random() % 3);
      if (aCount[static_cast<size_t>(r)] == 0) continue;
      for (const double v : data.record_values(r)) aKept.push_back(v);
      aWeight.push_back(static_cast<double>(aCount[static_cast<size_t>(r)]));
      total += aWeight.back();
    }
    // The sorted records are in position order: put them back in variable order.
    std::vector<double> aVariableOrder(aKept.size());
    int64_t iKept = 0;
    int64_t iRecord = 0;
    for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
      const PatternView& g = data.group(iGroup);
      for (int64_t r = 0; r < g.nRecords; ++r, ++iRecord) {
        if (aCount[static_cast<size_t>(iRecord)] == 0) continue;
        for (int32_t k = 0; k < 4; ++k) {
          const int32_t position = g.positionOf[k];
          aVariableOrder[static_cast<size_t>(iKept * 4 + k)] =
              position < g.nObserved ? aKept[static_cast<size_t>(iKept * 4 + position)] : kNa;
        }
        ++iKept;
      }
    }
    MemoryRecordStream weighted(4, aVariableOrder, aWeight);
    const std::vector<double> aStartMean = {0.1, 0, 0, 0};
    const std::vector<double> aStartCov = {1, 0.5, 1.2, 0.2, 0.6, 1.4, 0.1, 0.3, 0.7, 1.6};
    std::vector<double> aMean = aStartMean, aCov = aStartCov;
    ASSERT_EQ(vupstep(model, data, aMean.data(), aCov.data(), false, aCount, total), 0);
    std::vector<double> aWantMean = aStartMean, aWantCov = aStartCov;
    ASSERT_EQ(vupstep(model, weighted, aWantMean.data(), aWantCov.data(), false, {}, total), 0);
    for (size_t j = 0; j < aMean.size(); ++j) EXPECT_NEAR(aMean[j], aWantMean[j], 1e-13) << j;
    for (size_t e = 0; e < aCov.size(); ++e) EXPECT_NEAR(aCov[e], aWantCov[e], 1e-13) << e;
  });
}

}  // namespace
}  // namespace normal
