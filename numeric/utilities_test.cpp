// Tests of numeric/utilities.h (Small numeric utilities used across the module): IntegerUtilities,
// LogisticDerivatives, LogisticProbability, Power.
#include "numeric/utilities.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using namespace numeric;

TEST(IntegerUtilities, MaxMinAndMissingScan) {
  EXPECT_EQ(numeric::max(3, 3), 3);
  EXPECT_EQ(numeric::min(3, 3), 3);
  EXPECT_EQ(numeric::max(-1, 0), 0);
  EXPECT_EQ(numeric::min(-1, 0), -1);
  EXPECT_EQ(lmax(int64_t{1} << 40, -5), int64_t{1} << 40);

  const double aValue[] = {1.0, 2.5, kHostMissing, 4.0};
  EXPECT_EQ(skMissArray(aValue, 4), 1);
  // Only the first n entries are scanned: n = 2 stops before the missing value at index 2, and n =
  // 0 scans nothing.
  EXPECT_EQ(skMissArray(aValue, 2), 0);
  EXPECT_EQ(skMissArray(aValue, 0), 0);
  const double aQuiet[] = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(skMissArray(aQuiet, 1), 1);
  // The host missing value is a NaN, so skMissArray at 331 finds it by self-inequality; its exact
  // bit pattern is pinned here because the zpower failures at 376 are checked against these bits.
  EXPECT_EQ(std::bit_cast<uint64_t>(kHostMissing), 0xFFFFFE0000000000ULL);
}

TEST(Power, StatusesAndResults) {
  struct Case {
    const char* zName;
    double x, p;
    int status;
    double want;  // NaN: the host's missing value expected
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Traces: 3^13 has 13 = 1101 in binary, so squaring multiplies 3 · 3^4 · 3^8 = 1594323. For
  // 1^NaN every comparison with NaN is false, so the integer test fails, x is not negative and the
  // |x| == 1 shortcut returns 1. For 1.001^100000, p · ln x is near 100, past the squaring limit,
  // so the library power is used.
  const Case kCases[] = {
      {"zeroBasePositive", 0.0, 2.0, kPowerOk, 0.0},
      {"zeroBaseZero", 0.0, 0.0, kPowerZeroBase, kNaN},
      {"zeroBaseNegative", 0.0, -1.0, kPowerZeroBase, kNaN},
      {"negativeBaseFraction", -8.0, 1.0 / 3.0, kPowerNegativeBase, kNaN},
      {"negativeBaseOddInteger", -2.0, 3.0, kPowerOk, -8.0},
      {"negativeBaseNegativeEven", -2.0, -2.0, kPowerOk, 0.25},
      {"libraryPower", 2.0, 0.5, kPowerOk, std::sqrt(2.0)},
      {"hugeIntegerPowerOfMinusOne", -1.0, 1152921504606846976.0, kPowerNegativeBase, kNaN},
      {"overflow", 10.0, 400.0, kPowerOverflow, kNaN},
      {"underflow", 10.0, -400.0, kPowerOk, 0.0},
      {"oneToNaN", 1.0, kNaN, kPowerOk, 1.0},
      {"powerOne", -3.5, 1.0, kPowerOk, -3.5},
      {"powerZero", -3.5, 0.0, kPowerOk, 1.0},
      {"minusOneOdd", -1.0, 7.0, kPowerOk, -1.0},
      {"minusOneEven", -1.0, -4.0, kPowerOk, 1.0},
      {"hugePowerOverflow", 1.5, 1e200, kPowerOverflow, kNaN},
      {"hugePowerToZero", 0.5, 1e200, kPowerOk, 0.0},
      {"hugeNegativePowerToZero", 1.5, -1e200, kPowerOk, 0.0},
      {"squaringExact", 3.0, 13.0, kPowerOk, 1594323.0},
      {"squaringReciprocal", -2.0, -5.0, kPowerOk, -1.0 / 32.0},
      {"bigIntegerViaLibrary", 1.001, 100000.0, kPowerOk, std::pow(1.001, 100000.0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // A status no kPower value uses proves that zpower writes the status in every case.
    int status = -7;
    const double got = zpower(&status, c.x, c.p);
    EXPECT_EQ(status, c.status);
    if (std::isnan(c.want)) {
      // A missing result is compared by bits because NaN never compares equal, not even to itself.
      EXPECT_EQ(std::bit_cast<uint64_t>(got), 0xFFFFFE0000000000ULL);
    } else {
      // The tolerance is relative to the wanted value, so the cases that want 0 (underflow, zero
      // base, huge powers) must give exactly 0.
      EXPECT_NEAR(got, c.want, 1e-15 * std::fabs(c.want));
    }
  }
  // Repeated squaring agrees with the library power to rounding for integer powers.
  for (int k = -30; k <= 30; ++k) {
    int status = 0;
    // Every k here except 0 and 1 goes through repeated squaring, because |k| ln 1.37 is at most
    // about 9.4; negative k also tests the final reciprocal.
    EXPECT_NEAR(zpower(&status, 1.37, k), std::pow(1.37, k), 1e-14 * std::pow(1.37, k));
  }
}

// At c = 0, F = 1/2, so both tails give ln 2, and the density 1/4 gives 2 ln 2.
TEST(LogisticProbability, NegativeLogsAtKnownPoints) {
  const double kLn2 = std::log(2.0);
  double r = 0.0;
  double arg[2] = {0.0, 0.0};
  EXPECT_EQ(zprbllg(kLogisticUpper, arg, nullptr, &r), 0);
  EXPECT_DOUBLE_EQ(r, kLn2);
  EXPECT_EQ(zprbllg(kLogisticLower, arg, nullptr, &r), 0);
  EXPECT_DOUBLE_EQ(r, kLn2);
  EXPECT_EQ(zprbllg(kLogisticDensity, arg, nullptr, &r), 0);
  EXPECT_DOUBLE_EQ(r, 2.0 * kLn2);

  // Closed forms at c = 1.3 and -2.1: -ln F(c) = ln(1 + e^-c), -ln(1 - F(c)) = ln(1 + e^c).
  for (double c : {1.3, -2.1, 40.0}) {
    SCOPED_TRACE(c);
    // c = 40 reaches the far tail, where e^-|c| is tiny and a direct 1 - F(c) would lose all its
    // digits.
    arg[0] = c;
    zprbllg(kLogisticLower, arg, nullptr, &r);
    EXPECT_NEAR(r, std::log1p(std::exp(-c)), 1e-15 * std::max(1.0, r));
    zprbllg(kLogisticUpper, arg, nullptr, &r);
    EXPECT_NEAR(r, std::log1p(std::exp(c)), 1e-15 * std::max(1.0, r));
    zprbllg(kLogisticDensity, arg, nullptr, &r);
    EXPECT_NEAR(r, std::log1p(std::exp(c)) + std::log1p(std::exp(-c)), 1e-14 * r);
  }
  // Interval: -ln(F(c + h) - F(c - h)) against the direct difference.
  auto logistic = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
  for (double c : {-1.0, 0.4, 3.0}) {
    // h = 1e-9 lies below the threshold in logistic_half_width, so q is taken as ln 2h instead of
    // ln(1 - e^-2h).
    for (double h : {1e-9, 0.01, 0.5, 4.0}) {
      SCOPED_TRACE(::testing::Message() << c << " " << h);
      arg[0] = c;
      arg[1] = h;
      ASSERT_EQ(zprbllg(kLogisticInterval, arg, nullptr, &r), 0);
      // The loose tolerance absorbs the cancellation in the direct difference of two nearly equal
      // probabilities at small h, not an error of zprbllg.
      EXPECT_NEAR(r, -std::log(logistic(c + h) - logistic(c - h)), 1e-6 * std::fabs(r));
    }
  }
  // Underflow guard: h = 0 stores nothing.
  arg[0] = 0.5;
  arg[1] = 0.0;
  r = 99.0;
  // interval_value returns 1 on h <= kTiny before it forms any log, so r keeps its sentinel.
  EXPECT_EQ(zprbllg(kLogisticInterval, arg, nullptr, &r), 1);
  EXPECT_EQ(r, 99.0);
  // An unknown code takes the default branch, which returns 0 without storing.
  EXPECT_EQ(zprbllg(5, arg, nullptr, &r), 0);  // unknown code: nothing stored
  EXPECT_EQ(r, 99.0);
}

TEST(LogisticDerivatives, MatchFiniteDifferencesOfTheNegativeLogs) {
  double out[5];
  double arg[2] = {0.0, 0.0};
  // At c = 0, e = 1, so t = 0 and f = 1/4; the second derivative 2f is exactly 0.5.
  ASSERT_EQ(zprbwlg(kLogisticDensity, arg, nullptr, out), 0);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.5);

  // Central differences of zprbllg (step 1e-5; truncation error about 1e-10 relative).
  auto value = [](int code, double c, double h) {
    double a[2] = {c, h}, r = 0.0;
    zprbllg(code, a, nullptr, &r);
    return r;
  };
  const double e = 1e-5;
  for (int code : {kLogisticDensity, kLogisticUpper, kLogisticLower}) {
    for (double c : {-3.0, -0.2, 0.7, 2.5}) {
      SCOPED_TRACE(::testing::Message() << code << " " << c);
      arg[0] = c;
      ASSERT_EQ(zprbwlg(code, arg, nullptr, out), 0);
      const double d1 = (value(code, c + e, 0) - value(code, c - e, 0)) / (2 * e);
      const double d2 =
          (value(code, c + e, 0) - 2 * value(code, c, 0) + value(code, c - e, 0)) / (e * e);
      EXPECT_NEAR(out[0], d1, 1e-8);
      // Second differences divide by e^2 = 1e-10, which magnifies the rounding of the values,
      // hence the looser bound.
      EXPECT_NEAR(out[1], d2, 1e-4);
    }
  }
  for (double c : {-2.0, 0.3, 1.8}) {
    for (double h : {0.2, 1.5}) {
      SCOPED_TRACE(::testing::Message() << c << " " << h);
      arg[0] = c;
      arg[1] = h;
      ASSERT_EQ(zprbwlg(kLogisticInterval, arg, nullptr, out), 0);
      const int k = kLogisticInterval;
      const double dc = (value(k, c + e, h) - value(k, c - e, h)) / (2 * e);
      const double dh = (value(k, c, h + e) - value(k, c, h - e)) / (2 * e);
      const double dcc = (value(k, c + e, h) - 2 * value(k, c, h) + value(k, c - e, h)) / (e * e);
      const double dhh = (value(k, c, h + e) - 2 * value(k, c, h) + value(k, c, h - e)) / (e * e);
      // The mixed derivative uses the four-corner stencil, stepping c and h together.
      const double dch = (value(k, c + e, h + e) - value(k, c + e, h - e) - value(k, c - e, h + e) +
                          value(k, c - e, h - e)) /
                         (4 * e * e);
      EXPECT_NEAR(out[0], dc, 1e-8);
      EXPECT_NEAR(out[1], dcc, 1e-4);
      EXPECT_NEAR(out[2], dh, 1e-8);
      EXPECT_NEAR(out[3], dch, 1e-4);
      EXPECT_NEAR(out[4], dhh, 1e-4);
    }
  }
  // An interval probability that underflows: status 1.
  arg[0] = 0.0;
  arg[1] = 1e-160;
  // The probability is about h/2 = 5e-161, below zprbwlg's 1.49e-153 guard, although h is still
  // above the smallest normal that zprbllg checks.
  EXPECT_EQ(zprbwlg(kLogisticInterval, arg, nullptr, out), 1);
}

TEST(LogisticDerivatives, OneCallGivesTheBitsOfTheValueAndDerivativeCalls) {
  // zprbvlg shares the exponentials of zprbllg and zprbwlg: the same bytes for every argument
  // both give, far tails and tiny half-widths included.
  struct Case {
    int code;
    double c;
    double h;
  };
  // At c = -800 and 750, e^-|c| underflows to 0, so every term in e vanishes; the bitwise match
  // must hold there too.
  const Case kCases[] = {{kLogisticUpper, -800.0, 0.0},  {kLogisticUpper, -0.2, 0.0},
                         {kLogisticUpper, 0.0, 0.0},     {kLogisticUpper, 40.0, 0.0},
                         {kLogisticLower, -3.0, 0.0},    {kLogisticLower, 0.0, 0.0},
                         {kLogisticLower, 0.7, 0.0},     {kLogisticLower, 750.0, 0.0},
                         {kLogisticInterval, -2.0, 0.2}, {kLogisticInterval, 0.3, 1.5},
                         {kLogisticInterval, 1.8, 1e-9}, {kLogisticInterval, 0.0, 0.01},
                         {kLogisticInterval, -30.0, 4.0}};
  for (const Case& t : kCases) {
    SCOPED_TRACE(::testing::Message() << t.code << " " << t.c << " " << t.h);
    const double arg[2] = {t.c, t.h};
    double wantValue = 0.0, wantDeriv[5] = {}, value = 0.0, deriv[5] = {};
    ASSERT_EQ(zprbllg(t.code, arg, nullptr, &wantValue), 0);
    ASSERT_EQ(zprbwlg(t.code, arg, nullptr, wantDeriv), 0);
    // zprbvlg takes the centre directly and the half-width as a precomputed LogisticHalfWidth,
    // which is meant for reuse across many centres.
    ASSERT_EQ(zprbvlg(t.code, t.c, logistic_half_width(t.h), &value, deriv), 0);
    EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(wantValue));
    // Codes -1 and -2 fill only two derivatives; the remaining entries of both arrays stay zero
    // and are not compared.
    const int nDeriv = t.code == kLogisticInterval ? 5 : 2;
    for (int i = 0; i < nDeriv; ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(deriv[i]), std::bit_cast<uint64_t>(wantDeriv[i])) << i;
    }
  }

  // A level far out in the tail (c = 400, h = 1): its log probability still resolves, and the
  // derivatives are those of L = c - ln(2 sinh h): dL/dc = 1, d2L/dc2 = 0, dL/dh = -coth h,
  // d2L/dcdh = 0, d2L/dh2 = 1 / sinh^2 h (zprbwlg withholds them there).
  double value = 0.0, deriv[5] = {};
  // The probability is about e^-400 · 2 sinh 1, below zprbwlg's threshold. interval_value,
  // however, tests only e^-|c| + e^-h and h, and both are far from underflow here.
  ASSERT_EQ(zprbvlg(kLogisticInterval, 400.0, logistic_half_width(1.0), &value, deriv), 0);
  EXPECT_NEAR(value, 400.0 - std::log(2.0 * std::sinh(1.0)), 1e-12);
  EXPECT_NEAR(deriv[0], 1.0, 1e-12);
  EXPECT_NEAR(deriv[1], 0.0, 1e-12);
  EXPECT_NEAR(deriv[2], -1.0 / std::tanh(1.0), 1e-12);
  EXPECT_NEAR(deriv[3], 0.0, 1e-12);
  EXPECT_NEAR(deriv[4], 1.0 / (std::sinh(1.0) * std::sinh(1.0)), 1e-12);

  // No probability (h = 0): 1, nothing stored.
  value = 99.0;
  // With h = 0, q becomes ln 0, but interval_value rejects h <= kTiny before q is used.
  EXPECT_EQ(zprbvlg(kLogisticInterval, 0.5, logistic_half_width(0.0), &value, deriv), 1);
  EXPECT_EQ(value, 99.0);
}

}  // namespace
