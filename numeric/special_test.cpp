// Tests of numeric/special.h (Special functions beneath the probability routines and the
// logistic-link probabilities): BetaIntegrandValue, ErrorFunction, IncompleteBeta, LogBeta,
// LogGamma, LogOnePlus, LogSumOfExponentials, MultivariateGammaAndBeta, StirlingCorrection.
#include "numeric/special.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using namespace numeric;

double relative_error(double got, double want) {
  return want == 0.0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

// Expected values marked "reference" were computed with the mpmath arbitrary-precision library at
// 50 significant digits (loggamma, beta, betainc with regularized=True), quoted to 17 digits.

TEST(LogGamma, MatchesReferenceValues) {
  const double kCases[][2] = {
      {1e-300, 690.77552789821371}, {1e-5, 11.512919692895826},  {0.1, 2.252712651734206},
      {0.7, 0.26086724653166651},   {1.3, -0.10817480950786047}, {1.5, -0.12078223763524522},
      {1.9, -0.03898427592308333},  {3.7, 1.4280723266653879},   {10, 12.80182748008147},
      {14.99, 25.164481163825506},  {15, 25.191221182738682},    {31.25, 75.51370092648485},
      {1e6, 12815504.569147612},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c[0]);
    // Relative to the value, or absolute near the zeros of ln Gamma at 1 and 2.
    EXPECT_NEAR(zlgamma(c[0]), c[1], 4e-16 * std::max(1.0, std::fabs(c[1])));
  }
}

TEST(LogGamma, ExactPointsAndSentinels) {
  EXPECT_EQ(zlgamma(1.0), 0.0);
  EXPECT_EQ(zlgamma(2.0), 0.0);
  // Half-integers go through ln Gamma(3/2) and the reduction product: ln sqrt(pi) at 1/2.
  EXPECT_NEAR(zlgamma(0.5), 0.5 * std::log(std::numbers::pi), 1e-16);
  EXPECT_NEAR(zlgamma(4.5), std::log(11.631728396567448), 1e-15);  // Gamma(4.5) = 105 sqrt(pi)/16
  // Integers: ln((n - 1)!).
  EXPECT_NEAR(zlgamma(7.0), std::log(720.0), 1e-15);
  EXPECT_EQ(zlgamma(0.0), kLogGammaInvalid);
  EXPECT_EQ(zlgamma(-3.5), kLogGammaInvalid);
  EXPECT_EQ(zlgamma(2.2250738585072e-308), kLogGammaInvalid);
}

TEST(LogBeta, MatchesReferenceValuesAndIsSymmetric) {
  const double kCases[][3] = {
      {0.5, 0.5, 1.1447298858494002},   {0.5, 50, -1.3811466014510411},
      {3, 20, -8.4381499840757845},     {14.9, 0.1, 1.9856234712128018},
      {15, 2, -5.4806389233419913},     {30, 40, -48.301749095916125},
      {0.001, 1000, 6.900271629687955},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c[0] << " " << c[1]);
    // Near 0 a relative test is too strict for values of size 1e-1: allow 4e-15 absolute.
    EXPECT_NEAR(zlbeta(c[0], c[1]), c[2], 4e-15 * std::max(1.0, std::fabs(c[2])));
    EXPECT_EQ(zlbeta(c[0], c[1]), zlbeta(c[1], c[0]));
  }
  // B(2, 3) = 1/12 (closed form); the Stirling form from max(a, b) = 15 agrees with the direct
  // sum just below it.
  EXPECT_NEAR(zlbeta(2.0, 3.0), -std::log(12.0), 1e-15);
  EXPECT_NEAR(zlbeta(2.0, 15.0) - zlbeta(2.0, 14.999999),
              std::log(14.999999 * 15.999999) - std::log(15.0 * 16.0), 1e-12);
  EXPECT_EQ(zlbeta(0.0, 2.0), kLogBetaInvalid);
  EXPECT_EQ(zlbeta(2.0, -1.0), kLogBetaInvalid);
}

TEST(IncompleteBeta, MatchesReferenceValues) {
  struct Case {
    double x, a, b, want, density;
  };
  const Case kCases[] = {
      {0.3, 0.5, 0.5, 0.36901011956554538, 0.69460911804285661},
      {0.01, 10, 20, 1.6841317932875389e-13, 1.6548165797113041e-10},
      {0.999, 5, 0.5, 0.9222819921009668, 38.75542835244263},
      {0.4, 0.3, 7, 0.99598430480324602, 0.052302719347547845},
      {0.45, 200, 300, 0.98814634562026287, 1.3823960921403655},
      {0.9, 2, 3, 0.9963, 0.108},
      {1e-5, 0.2, 0.2, 0.052623332476934404, 1052.4736660425524},
      {0.7, 30.5, 12, 0.38189457129527215, 5.3584767517824706},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.x << " " << c.a << " " << c.b);
    double result = 0.0, density = 0.0;
    ASSERT_EQ(zibeta(&result, &density, c.x, c.a, c.b), 0);
    EXPECT_LT(relative_error(result, c.want), 1e-14);
    EXPECT_LT(relative_error(density, c.density), 1e-13);
  }
}

TEST(IncompleteBeta, ClosedFormsSwitchAndEnds) {
  double r = 0.0, d = 0.0;
  // I_0.5(2, 3) = 11/16; with a = b = 1 the distribution is uniform.
  ASSERT_EQ(zibeta(&r, &d, 0.5, 2.0, 3.0), 0);
  EXPECT_NEAR(r, 0.6875, 1e-15);
  for (double x : {0.01, 0.3, 0.77}) {
    ASSERT_EQ(zibeta(&r, &d, x, 1.0, 1.0), 0);
    EXPECT_NEAR(r, x, 1e-15);
    EXPECT_NEAR(d, 1.0, 1e-15);
  }
  // Either side of the symmetry switch (for a = 2, b = 6 the second test switches from x = 5/14
  // on): the closed form I_x(2, 6) = P(Binomial(7, x) >= 2) = 1 - (1 - x)^7 - 7x (1 - x)^6 and
  // the identity I_x(a, b) = 1 - I_(1-x)(b, a) hold on both sides.
  for (double x : {0.1, 0.3, 0.35, 0.36, 0.4, 0.6}) {
    double swapped = 0.0;
    ASSERT_EQ(zibeta(&r, &d, x, 2.0, 6.0), 0);
    ASSERT_EQ(zibeta(&swapped, &d, 1.0 - x, 6.0, 2.0), 0);
    const double closed = 1.0 - std::pow(1.0 - x, 7) - 7.0 * x * std::pow(1.0 - x, 6);
    EXPECT_NEAR(r, closed, 1e-15);
    EXPECT_NEAR(r, 1.0 - swapped, 1e-15);
  }
  // A log density below -708.3964185: exactly 0 or 1 and a density of 0.
  ASSERT_EQ(zibeta(&r, &d, 1e-5, 100.0, 2.0), 0);
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(d, 0.0);
  ASSERT_EQ(zibeta(&r, &d, 1.0 - 1e-9, 2.0, 100.0), 0);
  EXPECT_EQ(r, 1.0);
  EXPECT_EQ(d, 0.0);
  // The ends give a density of 0, not its limit.
  ASSERT_EQ(zibeta(&r, &d, 0.0, 0.5, 3.0), 0);
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(d, 0.0);
  ASSERT_EQ(zibeta(&r, &d, 1.0, 3.0, 1.0), 0);
  EXPECT_EQ(r, 1.0);
  EXPECT_EQ(d, 0.0);
}

TEST(IncompleteBeta, StatusesAndLargeShapes) {
  double r = 5.0, d = 5.0;
  EXPECT_EQ(zibeta(&r, &d, 1.2, 2.0, 3.0), -1);
  EXPECT_EQ(r, -1.0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(zibeta(&r, &d, 0.5, 0.0, 3.0), -1);
  // Regression: a NaN x with large shapes reached the normal approximation and came back as
  // status 0 with I = 1; a NaN argument is invalid like one out of range.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kNaNCases[][3] = {
      {kNaN, 20000.0, 300.0}, {kNaN, 2.0, 3.0}, {0.5, kNaN, 3.0}, {0.5, 2.0, kNaN}};
  for (const auto& c : kNaNCases) {
    r = 5.0;
    d = 5.0;
    EXPECT_EQ(zibeta(&r, &d, c[0], c[1], c[2]), -1);
    EXPECT_EQ(r, -1.0);
    EXPECT_EQ(d, 0.0);
  }
  r = 5.0;
  EXPECT_EQ(zibeta(&r, &d, 0.5, 1e16, 3.0), 1);  // above 2^53: nothing stored
  EXPECT_EQ(r, 5.0);
  // Large shapes whose fraction does not converge in 399 passes use the normal approximation of
  // the F distribution; by symmetry I_0.5(a, a) = 1/2, and the approximation is close to it.
  ASSERT_EQ(zibeta(&r, &d, 0.5, 2e6, 2e6), 0);
  EXPECT_NEAR(r, 0.5, 1e-3);
  EXPECT_NE(r, 0.5);  // not the fraction, which would give 1/2 to rounding
}

TEST(ErrorFunction, MatchesReferenceValuesAndSymmetry) {
  // Reference values (mpmath erf and erfc), each side of the thresholds 0.46875 and 4.
  const double kCases[][3] = {{0.2, 0.22270258921047845, 0.77729741078952155},
                              {0.46875, 0.49261347321793795, 0.50738652678206205},
                              {0.47, 0.49374505088608210, 0.50625494911391790},
                              {1.0, 0.84270079294971487, 0.15729920705028513},
                              {4.0, 0.99999998458274209, 1.541725790028002e-08},
                              {4.5, 0.99999999980338394, 1.9661604415428874e-10},
                              {10.0, 1.0, 2.0884875837625448e-45}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c[0]);
    EXPECT_LT(relative_error(zferf(c[0]), c[1]), 4e-16);
    EXPECT_LT(relative_error(zferfc(c[0]), c[2]), 4e-16);
    EXPECT_EQ(zferf(-c[0]), -zferf(c[0]));
    EXPECT_EQ(zferfc(-c[0]), 2.0 - zferfc(c[0]));
  }
  EXPECT_EQ(zferf(0.0), 0.0);
  EXPECT_EQ(zferfc(0.0), 1.0);
  EXPECT_EQ(zferfc(27.0), 0.0);  // e^(-729) is below the underflow limit
  EXPECT_EQ(zferfc(2000.0), 0.0);
}

TEST(LogOnePlus, AgreesWithTheLibraryOnBothSidesOfTheSwitch) {
  for (double x :
       {-0.5, -0.03125001, -0.03125, -1e-3, -1e-12, 0.0, 1e-15, 0.01, 0.03125, 0.0312500001, 3.0}) {
    SCOPED_TRACE(x);
    // Above 1/32 the library logarithm of the rounded 1 + x is used: its rounding (half an ulp
    // of 1) costs up to about 2e-15 relative there; the rational form below is within 2 ulps.
    const double tol = std::fabs(x) > 0.03125 ? 2e-15 : 4e-16;
    EXPECT_NEAR(zln1px(x), std::log1p(x), tol * std::fabs(std::log1p(x)));
  }
}

TEST(StirlingCorrection, MatchesLogGammaDifference) {
  // zlgbern(x) = ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)); reference at x = 15 and 50.
  EXPECT_NEAR(zlgbern(15.0), 0.0055547335519628014, 1e-17);
  EXPECT_NEAR(zlgbern(50.0), 0.0016666444469833655, 1e-18);
}

TEST(MultivariateGammaAndBeta, ReduceToTheUnivariateForms) {
  double g = 0.0;
  ASSERT_EQ(zlgammaMV(1, &g, 3.5), 0);
  EXPECT_NEAR(g, zlgamma(3.5), 1e-15);
  // p = 3: ln Gamma_3(x) = 3 ln(pi)/2 + ln Gamma(x) + ln Gamma(x - 1/2) + ln Gamma(x - 1).
  ASSERT_EQ(zlgammaMV(3, &g, 4.2), 0);
  EXPECT_NEAR(
      g, 1.5 * std::log(std::numbers::pi) + std::lgamma(4.2) + std::lgamma(3.7) + std::lgamma(3.2),
      1e-13);
  ASSERT_EQ(zlgammaMV(4, &g, 6.0), 0);
  EXPECT_NEAR(g,
              3.0 * std::log(std::numbers::pi) + std::lgamma(6.0) + std::lgamma(5.5) +
                  std::lgamma(5.0) + std::lgamma(4.5),
              1e-13);
  EXPECT_EQ(zlgammaMV(3, &g, 1.0), 1);  // h = 0
  EXPECT_TRUE(std::isnan(g));
  EXPECT_EQ(zlgammaMV(0, &g, 1.0), 1);

  double b = 0.0;
  ASSERT_EQ(zlbetaMV(1, &b, 2.0, 3.0), 0);
  EXPECT_EQ(b, zlbeta(2.0, 3.0));
  ASSERT_EQ(zlbetaMV(2, &b, 2.0, 3.0), 0);
  double ga = 0.0, gb = 0.0, gab = 0.0;
  zlgammaMV(2, &ga, 2.0);
  zlgammaMV(2, &gb, 3.0);
  zlgammaMV(2, &gab, 5.0);
  EXPECT_NEAR(b, ga + gb - gab, 1e-14);
  EXPECT_EQ(zlbetaMV(3, &b, 1.0, 3.0), 1);
  EXPECT_EQ(zlbetaMV(0, &b, 1.0, 3.0), 1);
}

TEST(LogSumOfExponentials, AvoidsOverflow) {
  EXPECT_NEAR(zlnSumOfExp(1000.0, 1000.0), 1000.0 + std::log(2.0), 1e-12);
  EXPECT_NEAR(zlnSumOfExp(800.0, 799.0), 800.0 + std::log1p(std::exp(-1.0)), 1e-12);
  EXPECT_NEAR(zlnSumOfExp(-3.0, 2.0), std::log(std::exp(-3.0) + std::exp(2.0)), 1e-15);
}

TEST(BetaIntegrandValue, EvaluatesAndRescales) {
  BetaIntegrandRecord r{0.5, 2.0, 3.0, 0, 0.0};
  // x^2 (1 + x)^-3 e^-0.5 at x = 2.
  EXPECT_NEAR(BetaIntegrand(&r, 2.0), 4.0 / 27.0 * std::exp(-0.5), 1e-15);
  BetaIntegrandRecord big{0.0, 400.0, 0.0, 1, 0.0};
  const double v = BetaIntegrand(&big, 10.0);  // exponent 400 ln 10 = 921.03, shift 921
  EXPECT_EQ(big.shift, 921.0);
  EXPECT_NEAR(v, std::exp(400.0 * std::log(10.0) - 921.0), 1e-12);
}

}  // namespace
