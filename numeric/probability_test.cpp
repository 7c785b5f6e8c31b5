// Tests of numeric/probability.h (Distribution functions and quantiles): BetaEvaluator,
// BetaQuantile, FProbability, NormalFamily, NormalMixture, NormalProbability, NormalQuantile,
// TQuantile.
#include "numeric/probability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "numeric/utilities.h"

namespace {

using namespace numeric;

// Relative difference, with an absolute floor for expected values of 0.
double relative_error(double got, double want) {
  return want == 0.0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

// Expected values marked "reference" were computed with the mpmath arbitrary-precision library at
// 50 significant digits (its ncdf, betainc with regularized=True, and root bisection on them),
// quoted here to 17 digits.

TEST(NormalProbability, MatchesReferenceValuesIntoTheTails) {
  struct Case {
    double x;
    double want;
  };
  const Case kCases[] = {
      {-37, 5.7255712225245768e-300}, {-20, 2.7536241186062337e-89}, {-10, 7.6198530241605261e-24},
      {-5, 2.8665157187919391e-7},    {-3, 0.0013498980316300945},   {-1.96, 0.024997895148220434},
      {-1, 0.15865525393145705},      {-0.5, 0.3085375387259869},    {0.3, 0.61791142218895264},
      {1, 0.84134474606854295},       {1.96, 0.97500210485177957},   {3, 0.99865010196836991},
      {5, 0.99999971334842812},       {8.5, 0.99999999999999999},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    // erfc uses the library exponential of -y^2 unsplit, so the rounding of y^2 costs about
    // y^2 ulps of relative accuracy in the far tails.
    EXPECT_LT(relative_error(zprbnrm(c.x), c.want), 2e-16 * (1.0 + c.x * c.x));
  }
  EXPECT_EQ(zprbnrm(0.0), 0.5);
  for (double x : {0.1, 0.7, 1.5, 2.9, 6.0}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(zprbnrm(-x), 1.0 - zprbnrm(x), 4e-16);
  }
}

TEST(TQuantile, MatchesReferenceValuesOnAGridIncludingTheTails) {
  struct Case {
    double p;
    double df;
    double want;
  };
  const Case kCases[] = {
      {1e-10, 0.5, -1.02849115631634e+19},   {1e-10, 1, -3183098861.8379067},
      {1e-10, 2.5, -8765.4377713645718},     {1e-10, 5, -156.82559270889432},
      {1e-10, 30, -9.3774897804071432},      {1e-10, 1000, -6.4278762831342136},
      {1e-4, 0.5, -10284911.563163386},      {1e-4, 1, -3183.0987571181509},
      {1e-4, 2.5, -34.867969321114773},      {1e-4, 5, -9.6775663008825913},
      {1e-4, 30, -4.2339859572720211},       {1e-4, 1000, -3.7328516045753681},
      {0.025, 0.5, -164.55767348048853},     {0.025, 1, -12.706204736174705},
      {0.025, 2.5, -3.5746548420036832},     {0.025, 5, -2.5705818356363155},
      {0.025, 30, -2.0422724563012383},      {0.025, 1000, -1.9623390808264085},
      {0.1, 0.5, -10.270324410234506},       {0.1, 1, -3.0776835371752534},
      {0.1, 2.5, -1.7302509288071766},       {0.1, 5, -1.4758840488244811},
      {0.1, 30, -1.3104150253913956},        {0.1, 1000, -1.2823987214609244},
      {0.3, 0.5, -1.009525878607166},        {0.3, 1, -0.72654252800536089},
      {0.3, 2.5, -0.59730773825231746},      {0.3, 5, -0.55942964446936075},
      {0.3, 30, -0.53001900390650448},       {0.3, 1000, -0.5245677073092269},
      {0.4995, 0.5, -0.0018540778640832833}, {0.4995, 1, -0.0015707976187243667},
      {0.4995, 2.5, -0.0013819462870835806}, {0.4995, 5, -0.0013171532190938212},
      {0.4995, 30, -0.0012638004606975659},  {0.4995, 1000, -0.0012536278336585232},
      {0.5005, 0.5, 0.0018540778640832833},  {0.5005, 1, 0.0015707976187243667},
      {0.5005, 2.5, 0.0013819462870835806},  {0.5005, 5, 0.0013171532190938212},
      {0.5005, 30, 0.0012638004606975659},   {0.5005, 1000, 0.0012536278336585232},
      {0.7, 0.5, 1.009525878607166},         {0.7, 1, 0.72654252800536089},
      {0.7, 2.5, 0.59730773825231746},       {0.7, 5, 0.55942964446936075},
      {0.7, 30, 0.53001900390650448},        {0.7, 1000, 0.5245677073092269},
      {0.9, 0.5, 10.270324410234506},        {0.9, 1, 3.0776835371752534},
      {0.9, 2.5, 1.7302509288071766},        {0.9, 5, 1.4758840488244811},
      {0.9, 30, 1.3104150253913956},         {0.9, 1000, 1.2823987214609244},
      {0.975, 0.5, 164.55767348048853},      {0.975, 1, 12.706204736174705},
      {0.975, 2.5, 3.5746548420036832},      {0.975, 5, 2.5705818356363155},
      {0.975, 30, 2.0422724563012383},       {0.975, 1000, 1.9623390808264085},
      {0.9999, 0.5, 10284911.563163386},     {0.9999, 1, 3183.0987571181509},
      {0.9999, 2.5, 34.867969321114773},     {0.9999, 5, 9.6775663008825913},
      {0.9999, 30, 4.2339859572720211},      {0.9999, 1000, 3.7328516045753681},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "p=" << c.p << " df=" << c.df);
    double q = 0.0;
    ASSERT_EQ(zqt(&q, c.p, c.df), 0);
    // The beta quantile stops once |I - p| < 1e-7 p, returning the point after that step; the
    // Newton step makes the result far better than 1e-7, and 1e-9 holds on this grid.
    EXPECT_LT(relative_error(q, c.want), 1e-9);
  }
}

TEST(TQuantile, MatchesClosedFormsForOneAndTwoDegreesOfFreedom) {
  // df = 1 (Cauchy): tan(pi (p - 1/2)); df = 2: (2p - 1) / sqrt(2 p (1 - p)).
  for (double p : {1e-9, 0.01, 0.2, 0.4999, 0.5008, 0.75, 0.99, 0.999999}) {
    SCOPED_TRACE(p);
    double q1 = 0.0, q2 = 0.0;
    ASSERT_EQ(zqt(&q1, p, 1.0), 0);
    ASSERT_EQ(zqt(&q2, p, 2.0), 0);
    // The beta quantile stops once |I - p| < 1e-7 p; in the far tails of small df that bounds the
    // relative accuracy of the t quantile to about 1e-7.
    EXPECT_LT(relative_error(q1, std::tan(std::numbers::pi * (p - 0.5))), 1e-7);
    EXPECT_LT(relative_error(q2, (2.0 * p - 1.0) / std::sqrt(2.0 * p * (1.0 - p))), 1e-7);
  }
}

TEST(TQuantile, MedianSymmetryAndBranchBoundary) {
  double q = 7.0;
  EXPECT_EQ(zqt(&q, 0.5, 3.0), 0);
  EXPECT_EQ(q, 0.0);
  q = 7.0;
  EXPECT_EQ(zqt(&q, 0.5, 0.4), 0);  // df < 1: the beta branch gives x = 1
  EXPECT_EQ(q, 0.0);
  // Odd in p - 1/2 on both branches.
  for (double p : {0.4995, 0.3, 0.01}) {
    for (double df : {0.7, 4.0}) {
      double lo = 0.0, hi = 0.0;
      ASSERT_EQ(zqt(&lo, p, df), 0);
      ASSERT_EQ(zqt(&hi, 1.0 - p, df), 0);
      EXPECT_NEAR(lo, -hi, 1e-12 * std::fabs(hi));
    }
  }
  // Either side of |p - 1/2| = 0.001 (series branch below, beta branch above) against reference
  // values for these doubles; the series keeps the t^5 coefficient as the method states it, which
  // costs about 3e-12 relative here.
  double series = 0.0, beta = 0.0;
  ASSERT_EQ(zqt(&series, 0.5 + 0.00099999, 12.0), 0);
  ASSERT_EQ(zqt(&beta, 0.5 + 0.00100001, 12.0), 0);
  EXPECT_LT(relative_error(series, 0.0025593136916433531), 1e-10);
  EXPECT_LT(relative_error(beta, 0.0025593648785503874), 1e-10);
}

TEST(TQuantile, InvalidArgumentsLeaveTheResultUntouched) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kCases[][2] = {{0.0, 5.0},  {1.0, 5.0},  {-0.2, 5.0}, {0.3, 0.0},
                              {0.3, -1.0}, {kNaN, 5.0}, {0.3, kNaN}};
  for (const auto& c : kCases) {
    double q = 42.0;
    EXPECT_EQ(zqt(&q, c[0], c[1]), 1);
    EXPECT_EQ(q, 42.0);
  }
}

TEST(TQuantile, InfiniteDegreesOfFreedomFailOnBothBranches) {
  // Regression: near the median the series scale sqrt(df) B(1/2, df/2) is a NaN for an infinite
  // df, and the quantile came back as NaN with status 0. Both branches now report the failure and
  // leave 0, as the beta branch always did (its shape df/2 is above 2^53).
  for (double p : {0.5, 0.5005, 0.4995, 0.975}) {
    SCOPED_TRACE(p);
    double q = 42.0;
    EXPECT_EQ(zqt(&q, p, std::numeric_limits<double>::infinity()), 1);
    EXPECT_EQ(q, 0.0);
  }
}

TEST(FProbability, MatchesReferenceValues) {
  struct Case {
    double f;
    double df1;
    double df2;
    double want;
  };
  const Case kCases[] = {
      {0.01, 1, 1, 0.93654896513889286},
      {0.01, 3, 10, 0.99853450705060945},
      {0.01, 2.5, 7.5, 0.99619941255077174},
      {0.01, 10, 3, 0.99999990672474713},
      {0.01, 50, 200, 1.0},
      {0.5, 1, 1, 0.60817344796939273},
      {0.5, 3, 10, 0.69062224553355747},
      {0.5, 2.5, 7.5, 0.66345471559612941},
      {0.5, 10, 3, 0.82199259262482459},
      {0.5, 50, 200, 0.99768868424498033},
      {1, 1, 1, 0.5},
      {1, 3, 10, 0.43233720302169707},
      {1, 2.5, 7.5, 0.43014186598984683},
      {1, 10, 3, 0.56766279697830293},
      {1, 50, 200, 0.48213610284955569},
      {2.5, 1, 1, 0.3590170359713761},
      {2.5, 3, 10, 0.11903956265827815},
      {2.5, 2.5, 7.5, 0.14250416872275827},
      {2.5, 10, 3, 0.24391742746037925},
      {2.5, 50, 200, 3.7214192274084883e-6},
      {10, 1, 1, 0.19498222904213665},
      {10, 3, 10, 0.0023515793333149369},
      {10, 2.5, 7.5, 0.0062105844297799192},
      {10, 10, 3, 0.041814651667830745},
      {10, 50, 200, 3.5027821312031531e-33},
      {100, 1, 1, 0.063451034861107139},
      {100, 3, 10, 9.3275252867167984e-8},
      {100, 2.5, 7.5, 2.764912705119028e-6},
      {100, 10, 3, 0.0014654929493905482},
      {100, 50, 200, 3.2596219277881532e-117},
      {1e4, 1, 1, 0.0063659855298165103},
      {1e4, 3, 10, 1.111995385670495e-17},
      {1e4, 2.5, 7.5, 9.8137180353955455e-14},
      {1e4, 10, 3, 1.4825286172922313e-6},
      // The reference is 3.9779583779650736e-315; the log density there is below the underflow
      // limit -708.3964185, so the incomplete beta function returns exactly 0 by design.
      {1e4, 50, 200, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.f << " " << c.df1 << " " << c.df2);
    EXPECT_LT(relative_error(zprbf(c.f, c.df1, c.df2), c.want), 1e-13);
  }
}

TEST(FProbability, MatchesTheClosedFormWithTwoNumeratorDegrees) {
  // P(F(2, v) >= f) = (1 + 2f/v)^(-v/2); as v grows it tends to the chi-square(2) tail e^(-f).
  for (double v : {1.0, 3.5, 20.0, 150.0}) {
    for (double f : {0.05, 1.0, 4.0, 30.0}) {
      SCOPED_TRACE(::testing::Message() << v << " " << f);
      EXPECT_LT(relative_error(zprbf(f, 2.0, v), std::pow(1.0 + 2.0 * f / v, -v / 2.0)), 1e-13);
    }
  }
}

TEST(FProbability, ChiSquareTailsAsTheLimitOfALargeDenominator) {
  // The library has no chi-square routine of its own: k F(k, v) tends to chi-square(k) as v
  // grows. Reference: P(F(5, 1e7) >= 9.236/5) = 0.10001325724612697 and the chi-square(5) tail
  // at 9.236, 0.10001315112477971 (mpmath betainc and gammainc); the two differ by O(1/v).
  const double f = 9.236 / 5.0;
  EXPECT_LT(relative_error(zprbf(f, 5.0, 1e7), 0.10001325724612697), 1e-9);
  EXPECT_LT(relative_error(zprbf(f, 5.0, 1e7), 0.10001315112477971), 2e-6);
}

TEST(FProbability, SentinelsAndEdges) {
  EXPECT_EQ(zprbf(0.0, 3.0, 7.0), 1.0);
  EXPECT_EQ(zprbf(1e308, 1e10, 3.0), 0.0);  // f df1 overflows
  EXPECT_EQ(zprbf(-0.1, 3.0, 7.0), kProbInvalidArgument);
  EXPECT_EQ(zprbf(1.0, 0.0, 7.0), kProbInvalidArgument);
  EXPECT_EQ(zprbf(1.0, 3.0, -2.0), kProbInvalidArgument);
  // Regression: a NaN statistic with large degrees of freedom went through the incomplete beta
  // function's normal approximation, whose NaN the clamp to [0, 1] made a probability of 1.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(zprbf(kNaN, 300.0, 20000.0), kProbInvalidArgument);
  EXPECT_EQ(zprbf(kNaN, 3.0, 7.0), kProbInvalidArgument);
  EXPECT_EQ(zprbf(1.0, kNaN, 7.0), kProbInvalidArgument);
  EXPECT_EQ(zprbf(1.0, 3.0, kNaN), kProbInvalidArgument);
  EXPECT_EQ(zprbf(1.0, 3.0, 4e16), kProbBetaFailed);  // df2/2 above 2^53
  double out = 0.0;
  EXPECT_EQ(zprbfNew(&out, 2.0, 3.0, 10.0), 0);
  EXPECT_EQ(out, zprbf(2.0, 3.0, 10.0));
  EXPECT_EQ(zprbfNew(&out, 0.0, 3.0, 10.0), 0);
  EXPECT_EQ(out, 1.0);
  EXPECT_EQ(zprbfNew(&out, -1.0, 3.0, 10.0), -1);
  EXPECT_TRUE(std::isnan(out));
  EXPECT_EQ(zprbfNew(&out, 1.0, 3e16, 10.0), -2);
  EXPECT_TRUE(std::isnan(out));
}

TEST(BetaQuantile, MatchesReferenceValues) {
  struct Case {
    double p;
    double a;
    double b;
    double want;
  };
  const Case kCases[] = {
      {1e-8, 0.5, 0.5, 2.4674011002723395e-16},
      {1e-8, 2, 3, 4.0825940216092409e-5},
      {1e-8, 0.3, 7, 2.2570524181320775e-28},
      {1e-8, 15, 4, 0.19501779528188875},
      {1e-8, 200, 300, 0.28286943426293954},
      {1e-8, 1, 0.5, 1.99999999e-8},
      {0.01, 0.5, 0.5, 0.0002467198171342215},
      {0.01, 2, 3, 0.041998635621700714},
      {0.01, 0.3, 7, 2.2570526532529851e-8},
      {0.01, 15, 4, 0.54170210887734229},
      {0.01, 200, 300, 0.34973301124554152},
      {0.01, 1, 0.5, 0.0199},
      {0.3, 0.5, 0.5, 0.20610737385376344},
      {0.3, 2, 3, 0.27238394207510535},
      {0.3, 0.3, 7, 0.0019103061576342647},
      {0.3, 15, 4, 0.74832106893890949},
      {0.3, 200, 300, 0.38841083153771697},
      {0.3, 1, 0.5, 0.51},
      {0.5, 0.5, 0.5, 0.5},
      {0.5, 2, 3, 0.38572756813238955},
      {0.5, 0.3, 7, 0.010927106706896402},
      {0.5, 15, 4, 0.79976181380838058},
      {0.5, 200, 300, 0.3998665627141161},
      {0.5, 1, 0.5, 0.75},
      {0.8, 0.5, 0.5, 0.90450849718747371},
      {0.8, 2, 3, 0.58245357452433328},
      {0.8, 0.3, 7, 0.066770478401625782},
      {0.8, 15, 4, 0.8696465529788298},
      {0.8, 200, 300, 0.41840181447985252},
      {0.8, 1, 0.5, 0.96},
      {0.999, 0.5, 0.5, 0.99999753260092908},
      {0.999, 2, 3, 0.93596186089716663},
      {0.999, 0.3, 7, 0.49937858909921398},
      {0.999, 15, 4, 0.97429812114410795},
      {0.999, 200, 300, 0.46855235711449891},
      {0.999, 1, 0.5, 0.999999},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.p << " " << c.a << " " << c.b);
    double x = 0.0;
    ASSERT_EQ(zprobin(&x, c.p, c.a, c.b), 0);
    EXPECT_LT(relative_error(x, c.want), 1e-8);
  }
}

TEST(BetaQuantile, EndsAndReflection) {
  double x = 0.5;
  EXPECT_EQ(zprobin(&x, 0.0, 2.0, 3.0), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(zprobin(&x, 1.0, 2.0, 3.0), 0);
  EXPECT_EQ(x, 1.0);
  // p > 1/2 works on 1 - p with the shapes exchanged and returns 1 - x.
  double hi = 0.0, lo = 0.0;
  ASSERT_EQ(zprobin(&hi, 0.9, 2.0, 5.0), 0);
  ASSERT_EQ(zprobin(&lo, 0.1, 5.0, 2.0), 0);
  EXPECT_NEAR(hi, 1.0 - lo, 1e-15);
}

TEST(NormalFamily, InverseGaussianMillsRatioAndLogTails) {
  // Reference values (mpmath, as above).
  const double kInverseGaussian[][3] = {{0.5, 2, 0.23235718919184304},
                                        {1.5, 10, 0.92790403327212784},
                                        {0.2, 0.5, 0.18148218448674984},
                                        {1, 400, 0.50996733518830131}};
  for (const auto& c : kInverseGaussian) {
    SCOPED_TRACE(c[0]);
    EXPECT_LT(relative_error(zprbigs(c[0], c[1]), c[2]), 1e-13);
  }
  // Large shape: the second term (8.1251120394469911e-17 at x = 3, lambda = 50) goes through the
  // large-argument form with the exponent combined; the sum rounds to 1 - 7.95e-17.
  EXPECT_NEAR(zprbigs(3.0, 50.0), 0.99999999999999992, 2e-16);
  EXPECT_EQ(zprbigs(0.0, 2.0), 0.0);

  const double kMills[][2] = {{-12, 4.6589991499869442e+31}, {-2, 18.100247711126153},
                              {0, 1.2533141373155003},       {3, 0.3045902987101033},
                              {5, 0.19280810471531576},      {10, 0.099028596471731921},
                              {40, 0.024984404205720571}};
  for (const auto& c : kMills) {
    SCOPED_TRACE(c[0]);
    double r = 0.0;
    ASSERT_EQ(zmillsr(&r, c[0]), 0);
    EXPECT_LT(relative_error(r, c[1]), 1e-13);
  }

  const double kLogTails[][3] = {{-40, -804.60844201375379, 0.0},
                                 {-6, -20.736768949974706, -9.8658764552437573e-10},
                                 {-1, -1.8410216450092635, -0.17275377902344989},
                                 {0, -0.69314718055994531, -0.69314718055994531},
                                 {2, -0.023012909328963488, -3.7831843336820319},
                                 {7, -1.279812543886654e-12, -27.384307498811075},
                                 {38, 0.0, -726.55721601882013}};
  for (const auto& c : kLogTails) {
    SCOPED_TRACE(c[0]);
    double lower = 0.0, upper = 0.0, logDensity = 0.0;
    ASSERT_EQ(zlognrm(&lower, &upper, &logDensity, c[0]), 0);
    EXPECT_LT(relative_error(lower, c[1]), 1e-13);
    EXPECT_LT(relative_error(upper, c[2]), 1e-13);
    EXPECT_DOUBLE_EQ(logDensity, -c[0] * c[0] / 2.0 - 0.9189385332046728);
  }
}

TEST(NormalFamily, DifferenceOfProbabilities) {
  // Far apart: the difference of the two probabilities (upper tails when both are positive).
  EXPECT_NEAR(DiffNormal(1.0, -1.0, 2.0), 0.68268949213708585, 1e-15);  // reference (mpmath)
  EXPECT_LT(relative_error(DiffNormal(9.0, 8.5, 0.5), 9.3666759816079343e-18), 1e-12);  // reference
  // Close: the series in d times the density at b agrees with the exact difference.
  const double b = 0.7, d = 3e-5;
  const double exact =
      0.5 * (std::erfc(-(b + d) / std::sqrt(2.0)) - std::erfc(-b / std::sqrt(2.0)));
  EXPECT_LT(relative_error(DiffNormal(b + d, b, d), exact), 1e-10);
}

TEST(NormalQuantile, MatchesReferenceValues) {
  const double kCases[][2] = {{1e-300, -37.047096299361199},       {1e-20, -9.2623400897984076},
                              {1e-5, -4.2648907939228246},         {0.02, -2.0537489106318231},
                              {0.3, -0.52440051270804078},         {0.9, 1.2815515655446005},
                              {0.999999999999, 7.0344869100478352}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c[0]);
    // The reference for 0.999999999999 is the quantile of that double exactly; the reflection
    // 1 - p is exact, so the upper tail needs no wider tolerance.
    EXPECT_LT(relative_error(zprobit(c[0]), c[1]), 1e-14);
  }
  EXPECT_NEAR(zprobit(0.5), 0.0, 1e-16);
  EXPECT_TRUE(std::isnan(zprobit(0.0)));
  EXPECT_TRUE(std::isnan(zprobit(1.0)));
}

TEST(NormalMixture, OneComponentIsTheNormalAndQuantilesInvert) {
  std::vector<double> aWeight = {3.0}, aMean = {1.5}, aSd = {2.0};
  NormalMixture m{};
  m.mode = kMixtureEvaluate;
  m.nComponent = 1;
  m.aWeight = aWeight.data();
  m.aMean = aMean.data();
  m.aSd = aSd.data();
  m.point = 0.5;
  ASSERT_EQ(zmxnorm(&m), 0);
  EXPECT_DOUBLE_EQ(aWeight[0], 1.0);  // normalised in place
  EXPECT_NEAR(std::exp(m.lnLower), zprbnrm(-0.5), 1e-15);
  EXPECT_NEAR(std::exp(m.lnUpper), zprbnrm(0.5), 1e-15);
  EXPECT_NEAR(m.lnDensity, -0.125 - 0.9189385332046728 - std::log(2.0), 1e-14);

  // Two components (listed out of mean order): quantiles of both tails reproduce the target.
  std::vector<double> aW = {0.3, 0.7}, aM = {4.0, -1.0}, aS = {0.5, 1.0};
  for (int32_t mode : {kMixtureLowerQuantile, kMixtureUpperQuantile}) {
    for (double p : {1e-12, 0.05, 0.31, 0.69, 0.9, 0.999}) {
      SCOPED_TRACE(::testing::Message() << mode << " " << p);
      NormalMixture q{};
      q.mode = mode;
      q.nComponent = 2;
      q.aWeight = aW.data();
      q.aMean = aM.data();
      q.aSd = aS.data();
      q.probability = p;
      ASSERT_EQ(zmxnorm(&q), 0);
      q.mode = kMixtureEvaluate;
      q.point = q.quantile;
      ASSERT_EQ(zmxnorm(&q), 0);
      const double tail = mode == kMixtureLowerQuantile ? q.lnLower : q.lnUpper;
      EXPECT_NEAR(tail, std::log(p), 1e-6);
    }
  }
  EXPECT_LT(aM[0], aM[1]);  // sorted by mean for the quantile modes

  std::vector<double> aBad = {-1.0};
  NormalMixture bad{};
  bad.mode = kMixtureEvaluate;
  bad.nComponent = 1;
  bad.aWeight = aBad.data();
  bad.aMean = aMean.data();
  bad.aSd = aSd.data();
  EXPECT_NE(zmxnorm(&bad), 0);
}

TEST(BetaEvaluator, LogScaleProbabilityDensityAndQuantile) {
  BetaEvaluation r{};
  r.mode = kBetaProbability | kBetaLogDensity;
  r.a = 2.0;
  r.b = 3.0;
  r.x = 0.5;
  ASSERT_EQ(zlogbet(&r), 0);
  // Closed forms: I_0.5(2, 3) = 11/16, density 12 x (1 - x)^2 = 1.5.
  EXPECT_NEAR(r.lnLower, std::log(11.0 / 16.0), 1e-15);
  EXPECT_NEAR(r.lnUpper, std::log(5.0 / 16.0), 1e-15);
  EXPECT_NEAR(r.lnDensity, std::log(1.5), 1e-15);

  // A lower tail far below double-precision 1 - I: I_x(30, 2) at x = 1e-12 is 31 x^30 - 30 x^31.
  r.mode = kBetaProbability;
  r.a = 30.0;
  r.b = 2.0;
  r.x = 1e-12;
  ASSERT_EQ(zlogbet(&r), 0);
  EXPECT_NEAR(r.lnLower, std::log(31.0) + 30.0 * std::log(1e-12), 1e-12);

  for (int32_t mode : {kBetaLowerQuantile, kBetaUpperQuantile}) {
    BetaEvaluation q{};
    q.mode = mode;
    q.a = 2.0;
    q.b = 3.0;
    q.probability = 1e-30;
    ASSERT_EQ(zlogbet(&q), 0);
    q.mode = kBetaProbability;
    q.x = q.quantile;
    ASSERT_EQ(zlogbet(&q), 0);
    // The upper quantile is a double near 1 whose distance from 1 (about 1e-10) carries only
    // about six significant digits, so its tail is matched less closely.
    EXPECT_NEAR(mode == kBetaLowerQuantile ? q.lnLower : q.lnUpper, std::log(1e-30),
                mode == kBetaLowerQuantile ? 1e-12 : 1e-5);
  }

  double d = 0.0;
  EXPECT_EQ(zldnbet(&d, 0.0, 1.0, 4.0), 0);
  EXPECT_DOUBLE_EQ(d, std::log(4.0));
  EXPECT_EQ(zldnbet(&d, 1.0, 3.0, 1.0), 0);
  EXPECT_DOUBLE_EQ(d, std::log(3.0));
  EXPECT_EQ(zldnbet(&d, 0.0, 2.0, 4.0), 0);
  EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(zldnbet(&d, 1.2, 2.0, 4.0), 1);
  EXPECT_EQ(zldnbet(&d, 0.2, 0.0, 4.0), 1);
}

}  // namespace
