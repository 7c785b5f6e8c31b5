// Tests of sequential/discrim.h (The arithmetic of the discriminant function model (DISCRIM): group
// means and the pooled within-group covariance of the fit observations, the Bayesian draws of one
// imputation (group priors, covariance, group means) and the posterior group probabilities of an
// observation): DiscrimDraws, DiscrimFit, DiscrimImpute.
#include "sequential/discrim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/random.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace sequential::discrim;

// Twelve observations of two covariates in three groups of four (testdata/discrim_lda.R).
const double kX[12][2] = {{1.0, 2.0}, {2.0, 1.0}, {1.5, 3.0}, {3.0, 4.0}, {4.0, 3.5}, {3.5, 5.0},
                          {5.0, 1.0}, {6.5, 2.5}, {6.0, 0.5}, {2.5, 2.0}, {4.5, 4.5}, {5.5, 1.5}};
const int kGroup[12] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 1, 2};

GroupMoments fixture_moments() {
  GroupMoments m(3, 2);
  for (int i = 0; i < 12; ++i) m.add_to_means(kGroup[i], kX[i], 1.0);
  m.finish_means();
  for (int i = 0; i < 12; ++i) m.add_to_cross(kGroup[i], kX[i], 1.0);
  return m;
}

// Runs `body` where host services (the sweep) are available.
void with_host(const std::function<void()>& body) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step(body);
  EXPECT_FALSE(exitCode.has_value()) << host.log();
}

// Group means and the pooled within-group covariance against MASS::lda (fit$means) and the
// within-group scatter over N - k (testdata/discrim_lda.R); sums of a few exact binary
// fractions, so 1e-15.
TEST(DiscrimFit, MeansAndPooledCovarianceMatchLda) {
  const GroupMoments m = fixture_moments();
  const std::vector<double> wantMean = {1.75, 2.0, 3.75, 4.25, 5.75, 1.375};
  for (size_t i = 0; i < wantMean.size(); ++i) EXPECT_NEAR(m.means()[i], wantMean[i], 1e-15);
  EXPECT_EQ(m.df(), 9.0);
  const std::vector<double> S = m.pooled_covariance();
  const std::vector<double> wantS = {0.416666666666666685, 0.041666666666666664,
                                     0.604166666666666630};
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(S[i], wantS[i], 1e-15);
  for (double w : m.weights()) EXPECT_EQ(w, 4.0);
}

// With the fitted means, S and proportional priors the posterior is the linear discriminant
// posterior: predict(lda)$posterior of testdata/discrim_lda.R. lda works through a scaled SVD,
// so agreement to 1e-12 absolute.
TEST(DiscrimFit, PosteriorsMatchLda) {
  with_host([] {
    const GroupMoments m = fixture_moments();
    const std::vector<double> S = m.pooled_covariance();
    std::vector<double> inverse(3), work(2), p(3), diff(2);
    std::vector<char> flags(2);
    invert(S, 2, inverse, flags, work);
    std::vector<double> q(3);
    numeric::RandomStream stream = 1;
    draw_priors(kPriorProportional, 0, m.weights(), &stream, q);
    EXPECT_EQ(stream, 1);  // PROPORTIONAL draws nothing
    const double kNew[3][2] = {{2.0, 2.5}, {4.0, 3.0}, {6.0, 1.0}};
    const double kWant[3][3] = {
        {9.9584452508192500e-01, 4.1554655984486974e-03, 9.3196263564304070e-09},
        {5.7492226043544172e-03, 9.8722500274454594e-01, 7.0257746510998080e-03},
        {8.7546215269906194e-11, 1.2073260402712808e-07, 9.9999987917984978e-01}};
    for (int r = 0; r < 3; ++r) {
      SCOPED_TRACE(r);
      EXPECT_TRUE(posterior(kNew[r], m.means(), inverse, q, m.weights(), 2, p, diff));
      for (int g = 0; g < 3; ++g) EXPECT_NEAR(p[g], kWant[r][g], 1e-12);
    }
  });
}

// One imputation's draws from seed 20231213 against testdata/discrim_draws.py, an independent
// reimplementation of the stream and of the formulas (JEFFREYS Dirichlet priors, Bartlett
// inverse Wishart, group means, posterior and pick of the observation (4, 3)). 1e-12: the two
// differ only in the order of a few sums.
TEST(DiscrimDraws, ReproduceAnIndependentReimplementation) {
  with_host([] {
    const GroupMoments m = fixture_moments();
    std::vector<double> sigma = m.pooled_covariance();
    numeric::RandomStream stream = 20231213;
    std::vector<double> q(3), work(4), mu(6), inverse(3), p(3), diff(2);
    std::vector<char> flags(2);
    draw_priors(kPriorJeffreys, 0.5, m.weights(), &stream, q);
    const double wantQ[3] = {0.2389540735722053, 0.5992388912417572, 0.1618070351860376};
    for (int g = 0; g < 3; ++g) EXPECT_NEAR(q[g], wantQ[g], 1e-12);
    draw_covariance(sigma, 2, m.df(), &stream, work);
    const double wantSigma[3] = {0.6164823628969762, -0.13782886856835275, 0.6249103123282072};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sigma[i], wantSigma[i], 1e-12);
    draw_means(sigma, m.means(), m.weights(), 2, &stream, mu);
    const double wantMu[6] = {0.8632198006447327, 1.8514688456825248, 3.442836451781682,
                              4.362717081560802,  5.539186508131624,  0.7587853581678753};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(mu[i], wantMu[i], 1e-12);
    invert(sigma, 2, inverse, flags, work);
    const double x[2] = {4.0, 3.0};
    EXPECT_TRUE(posterior(x, mu, inverse, q, m.weights(), 2, p, diff));
    const double wantP[3] = {3.5481276309187046e-05, 9.9110806249595995e-01,
                             8.8564562277309335e-03};
    for (int g = 0; g < 3; ++g) EXPECT_NEAR(p[g], wantP[g], 1e-12);
    const double u = numeric::zranuni(&stream);
    EXPECT_NEAR(u, 0.773471993754372, 1e-15);
    EXPECT_EQ(pick_group(p, u), 1);
    EXPECT_EQ(stream, 1661018458);
  });
}

// nu = 0.5 (fractional weights) with two covariates: only row 0 of the Bartlett factor is drawn,
// one gamma variate of shape 0.25 (testdata/discrim_draws.py: 0.1658752551420004 from seed 777,
// state 1424824973 after). The unswept second pivot leaves Sigma* = L e0 e0' L' / B00^2.
TEST(DiscrimDraws, FractionalDegreesOfFreedomDrawOnlyTheFirstRow) {
  with_host([] {
    std::vector<double> sigma = {2.0, 0.5, 1.0}, work(4);
    numeric::RandomStream stream = 777;
    draw_covariance(sigma, 2, 0.5, &stream, work);
    EXPECT_EQ(stream, 1424824973);
    const double b2 = 2 * 0.1658752551420004;
    // L of A = 0.5 S: column 0 is (1, 0.25).
    EXPECT_NEAR(sigma[0], 1.0 / b2, 1e-12);
    EXPECT_NEAR(sigma[1], 0.25 / b2, 1e-12);
    EXPECT_NEAR(sigma[2], 0.0625 / b2, 1e-12);
  });
}

// The numbers of variates each prior and covariance choice consumes.
TEST(DiscrimDraws, VariatesConsumedByTheChoices) {
  with_host([] {
    const GroupMoments m = fixture_moments();
    std::vector<double> q(3), mu(6);
    // EQUAL and FIXED: only the k e normals of the means (two uniforms each).
    numeric::RandomStream stream = 99, expected = 99;
    draw_priors(kPriorEqual, 0, m.weights(), &stream, q);
    for (double x : q) EXPECT_EQ(x, 1.0 / 3);
    draw_means(m.pooled_covariance(), m.means(), m.weights(), 2, &stream, mu);
    for (int i = 0; i < 12; ++i) numeric::zranuni(&expected);
    EXPECT_EQ(stream, expected);
    // RIDGE d = 2 with weights 10 and 30: Gamma(10 (1 + 2/40)) = Gamma(10.5) and Gamma(31.5).
    const std::vector<double> w = {10, 30};
    std::vector<double> q2(2);
    stream = expected = 5;
    draw_priors(kPriorRidge, 2, w, &stream, q2);
    numeric::GammaState state{};
    const double g0 = numeric::zrangam(&expected, &state, 10.5);
    const double g1 = numeric::zrangam(&expected, &state, 31.5);
    EXPECT_EQ(stream, expected);
    EXPECT_NEAR(q2[0], g0 / (g0 + g1), 1e-15);
    // RIDGE d < 1: Gamma(w (1 + d)).
    stream = expected = 5;
    draw_priors(kPriorRidge, 0.25, w, &stream, q2);
    state = {};
    const double h0 = numeric::zrangam(&expected, &state, 12.5);
    const double h1 = numeric::zrangam(&expected, &state, 37.5);
    EXPECT_NEAR(q2[1], h1 / (h0 + h1), 1e-15);
  });
}

// Regression: the inverse of Sigma* left an unswept pivot in place, so a singular direction
// entered the distances through the swept-by-unswept elements. Its row and column are now 0.
TEST(DiscrimDraws, AnUnsweptPivotOfTheInverseBecomesZero) {
  with_host([] {
    const std::vector<double> sigma = {1.0, 1.0, 1.0};  // rank 1
    std::vector<double> inverse(3), work(2);
    std::vector<char> flags(2);
    invert(sigma, 2, inverse, flags, work);
    EXPECT_NEAR(inverse[0], 1.0, 1e-15);
    EXPECT_EQ(inverse[1], 0.0);
    EXPECT_EQ(inverse[2], 0.0);
  });
}

TEST(DiscrimImpute, PosteriorsAndPicks) {
  const std::vector<double> w = {5, 5}, inverse = {1, 0, 1};
  std::vector<double> p(2), diff(2);
  const double x[2] = {3.0, -7.0};
  // Equal means and equal priors: 1/2 each whatever the covariates.
  const std::vector<double> same = {1, 1, 1, 1}, half = {0.5, 0.5};
  EXPECT_TRUE(posterior(x, same, inverse, half, w, 2, p, diff));
  EXPECT_EQ(p[0], 0.5);
  EXPECT_EQ(p[1], 0.5);
  // The group nearest to x has prior 1e-13 and the other lies far away: the sum stays below
  // 1.11e-12, so the priors are used.
  const std::vector<double> apart = {3, -7, 300, 300}, tiny = {1e-13, 1 - 1e-13};
  EXPECT_FALSE(posterior(x, apart, inverse, tiny, w, 2, p, diff));
  EXPECT_EQ(p[0], 1e-13);
  // A group no fit observation has gets nothing.
  const std::vector<double> w0 = {0, 5};
  EXPECT_TRUE(posterior(x, apart, inverse, half, w0, 2, p, diff));
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 1.0);
  const std::vector<double> pp = {0.2, 0.3, 0.5};
  EXPECT_EQ(pick_group(pp, 0.2), 0);
  EXPECT_EQ(pick_group(pp, 0.5000001), 2);
  EXPECT_EQ(pick_group(pp, 0.4), 1);
  const std::vector<double> short3 = {0.3, 0.3, 0.3};
  EXPECT_EQ(pick_group(short3, 0.95), 2);  // running sum short of u: the last group
}

}  // namespace
