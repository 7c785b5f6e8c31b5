// Tests of numeric/random.h (The run's random stream: a multiplicative congruential generator with
// modulus 2^31 - 1 and multiplier 397204094, and its uniform, normal and gamma variates):
// RandomDistributions, RandomStream, CounterStream.
#include "numeric/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace numeric;

// The generator's next state computed independently: a 64-bit product reduced with %.
int64_t next_state(int64_t x) {
  return static_cast<int64_t>((397204094ULL * x) % 2147483647ULL);
}

// Number of steps between two states (at most `limit`), -1 when not reached.
int steps_between(int64_t from, int64_t to, int limit = 1000) {
  for (int k = 0; k <= limit; ++k, from = next_state(from)) {
    if (from == to) return k;
  }
  return -1;
}

TEST(RandomStream, FirstUniformsFromStateOne) {
  // The values the generator's definition states for the state 1.
  RandomStream s = 1;
  EXPECT_EQ(zranuni(&s), 0.18496256982207418);
  EXPECT_EQ(s, 397204094);
  EXPECT_EQ(zranuni(&s), 0.9700887156511139);
  EXPECT_EQ(s, 2083249653);
  EXPECT_EQ(zranuni(&s), 0.3998243060893492);
  EXPECT_EQ(s, 858616159);
}

TEST(RandomStream, FirstUniformsForSeveralSeedsMatchAnIndependentReduction) {
  for (int64_t seed : {1LL, 2LL, 12345LL, 987654321LL, 2147483645LL, 2147483646LL}) {
    SCOPED_TRACE(seed);
    RandomStream s = seed;
    int64_t want = seed;
    for (int i = 0; i < 5; ++i) {
      want = next_state(want);
      const double u = zranuni(&s);
      EXPECT_EQ(s, want);
      EXPECT_EQ(u, static_cast<double>(want) / 2147483647.0);
      EXPECT_GT(u, 0.0);
      EXPECT_LT(u, 1.0);
    }
  }
  RandomStream s = 2147483646;
  zranuni(&s);
  EXPECT_EQ(s, 1750279553);
}

TEST(RandomStream, WritesBackWithTheUpperHalfZero) {
  RandomStream s = static_cast<int64_t>((0x5A5AULL << 32) | 1ULL);
  EXPECT_EQ(zranuni(&s), 0.18496256982207418);
  EXPECT_EQ(s, 397204094);
}

// sqrt(-2 ln u1) cos(6.283185307179586 u2) in extended precision, the angle rounded to double
// first as the variate's formula has it.
long double box_muller(double u1, double u2) {
  const double angle = 6.283185307179586 * u2;
  return std::sqrt(-2.0L * std::log(static_cast<long double>(u1))) *
         std::cos(static_cast<long double>(angle));
}

// Distance of z from the exact value in units in the last place of z.
double ulps_from(double z, long double exact) {
  const double unit = std::nextafter(std::fabs(z), INFINITY) - std::fabs(z);
  return static_cast<double>(std::fabs(static_cast<long double>(z) - exact) / unit);
}

// The state whose next uniform is y / (2^31 - 1): y times the inverse of the multiplier.
int64_t state_before(int64_t y) {
  uint64_t inverse = 1, base = 397204094, e = 2147483647 - 2;
  for (; e > 0; e >>= 1, base = base * base % 2147483647) {
    if (e & 1) inverse = inverse * base % 2147483647;
  }
  return static_cast<int64_t>(static_cast<uint64_t>(y) * inverse % 2147483647);
}

TEST(RandomStream, NormalUsesTwoUniformsRadiusFirst) {
  RandomStream s = 4242;
  RandomStream copy = 4242;
  const double u1 = zranuni(&copy);
  const double u2 = zranuni(&copy);
  const double z = zrannor(&s);
  EXPECT_EQ(s, copy);
  EXPECT_LE(ulps_from(z, box_muller(u1, u2)), 3.0);
}

// The variate's own logarithm and cosine against the extended-precision library, at the ends of
// the uniforms' range, around the logarithm's split at sqrt(1/2), where the angle crosses a
// quadrant, and along a stretch of the stream. The formula evaluated in double with the C
// library's log and cos is off by up to 2.19 units in the last place on the same 200,000 draws;
// ours by up to 2.96 (each of the two functions within one unit).
TEST(RandomStream, NormalIsWithinThreeUlpsOfTheFormula) {
  constexpr int64_t kM = 2147483647;
  // Each case places one of the two uniforms at y / M (the other follows from the stream).
  struct Case {
    const char* zName;
    int64_t y;
    bool bAngle;  // y is the angle's uniform, else the radius's
  };
  const Case aCase[] = {
      {"smallest radius uniform", 1, false},
      {"largest radius uniform", kM - 1, false},
      {"radius uniform below sqrt(1/2)", 1518500249, false},
      {"radius uniform above sqrt(1/2)", 1518500250, false},
      {"radius uniform one half", kM / 2 + 1, false},
      {"smallest angle", 1, true},
      {"largest angle", kM - 1, true},
      {"angle near pi/4", kM / 8, true},
      {"angle below pi/2", kM / 4, true},
      {"angle above pi/2", kM / 4 + 1, true},
      {"angle below pi", kM / 2, true},
      {"angle above pi", kM / 2 + 1, true},
      {"angle near 3 pi/2", 3 * (kM / 4) + 1, true},
      {"angle near 7 pi/4", 7 * (kM / 8), true},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.zName);
    RandomStream s = c.bAngle ? state_before(state_before(c.y)) : state_before(c.y);
    RandomStream copy = s;
    const double u1 = zranuni(&copy);
    const double u2 = zranuni(&copy);
    EXPECT_EQ(c.bAngle ? u2 : u1, static_cast<double>(c.y) / 2147483647.0);
    const double z = zrannor(&s);
    EXPECT_LE(ulps_from(z, box_muller(u1, u2)), 3.0) << z;
  }
  double worst = 0.0;
  RandomStream s = 20261213;
  for (int i = 0; i < 200000; ++i) {
    RandomStream copy = s;
    const double u1 = zranuni(&copy);
    const double u2 = zranuni(&copy);
    worst = std::max(worst, ulps_from(zrannor(&s), box_muller(u1, u2)));
  }
  EXPECT_LE(worst, 3.0);
}

// The first deviates from the state 1, as this library computed them with 4-lane AVX2 code; the
// same bits came from plain SSE2 code, unoptimised code and another compiler. A machine whose
// build gives other bits would repeat no seed of another machine.
TEST(RandomStream, NormalDeviatesAreTheSameBitsOnEveryMachine) {
  const double aWant[] = {0x1.ce08e07c13cf9p+0,  -0x1.4754f913c8a28p-4, 0x1.96183e3b2029cp-2,
                          -0x1.15544e4b3db07p+0, 0x1.1e806e0475ab4p+1,  -0x1.3f9b60124a074p-1};
  RandomStream s = 1;
  double aGot[6];
  zrannorv(&s, aGot, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(aGot[i], aWant[i]) << i;
  EXPECT_EQ(s, 1125003378);
}

TEST(RandomStream, ManyAtOnceEqualOneAtATime) {
  for (int64_t n : {0, 1, 3, 4, 5, 8, 13, 1000}) {
    SCOPED_TRACE(n);
    RandomStream one = 777, many = 777;
    std::vector<double> aOne(n), aMany(n + 1, -1.0);
    for (double& z : aOne) z = zrannor(&one);
    zrannorv(&many, aMany.data(), n);
    EXPECT_EQ(many, one);
    if (n > 0) {
      EXPECT_EQ(std::memcmp(aOne.data(), aMany.data(), n * sizeof(double)), 0);
    }
    EXPECT_EQ(aMany[n], -1.0);  // nothing written past the end
  }
}

TEST(RandomStream, GammaConsumesUniformsAsStated) {
  struct Case {
    const char* zName;
    double shape;
    int stepMultiple;
  };
  const Case kCases[] = {{"belowOne", 0.37, 3}, {"aboveOne", 2.6, 2}, {"large", 40.0, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    RandomStream s = 777;
    GammaState g{};
    for (int i = 0; i < 200; ++i) {
      const RandomStream before = s;
      const double x = zrangam(&s, &g, c.shape);
      EXPECT_GT(x, 0.0);
      const int k = steps_between(before, s);
      ASSERT_GT(k, 0);
      EXPECT_EQ(k % c.stepMultiple, 0);
    }
  }
  // Shape exactly 1: one uniform, -ln u.
  RandomStream s = 99;
  GammaState g{};
  RandomStream copy = 99;
  const double u = zranuni(&copy);
  EXPECT_EQ(zrangam(&s, &g, 1.0), -std::log(u));
  EXPECT_EQ(s, copy);
}

TEST(RandomStream, GammaStateIsCachedPerShape) {
  GammaState g{};
  RandomStream s = 5;
  zrangam(&s, &g, 3.25);  // a zero-filled state is always recomputed
  EXPECT_EQ(g.shape, 3.25);
  EXPECT_EQ(g.logitScale, 1.0 / std::sqrt(5.5));
  EXPECT_EQ(g.acceptShift, 3.25 - 1.3862943611198906);
  EXPECT_EQ(g.fraction, 0.25);
  EXPECT_EQ(g.wholePart, 3);
  EXPECT_EQ(g.fractionInverse, 0.0);  // a > 1 leaves the other branch's fields alone

  // The same shape reuses the stored values: a poked field stays.
  g.acceptSlope = 123.0;
  zrangam(&s, &g, 3.25);
  EXPECT_EQ(g.acceptSlope, 123.0);

  // A new shape recomputes only its branch's fields.
  zrangam(&s, &g, 0.5);
  EXPECT_EQ(g.shape, 0.5);
  EXPECT_EQ(g.fractionInverse, 2.0);
  EXPECT_EQ(g.fractionMinusOne, -0.5);
  EXPECT_EQ(g.lowerPieceProb, 0.5 / (0.606530659712633 * 0.5 + 0.5));
  EXPECT_EQ(g.acceptSlope, 123.0);
  EXPECT_EQ(g.logitScale, 1.0 / std::sqrt(5.5));
}

// Regression for an unchecked shape: 0, negative, infinite or NaN shapes have a defined result.
TEST(RandomStream, GammaRefusesAShapeThatIsNotPositiveAndFinite) {
  for (double shape : {0.0, -0.0, -1.5, HUGE_VAL, std::nan("")}) {
    SCOPED_TRACE(shape);
    RandomStream s = 31337;
    GammaState g{};
    GammaStatus status = GammaStatus::kOk;
    const double x = zrangam(&s, &g, shape, &status);
    EXPECT_EQ(status, GammaStatus::kInvalidShape);
    EXPECT_TRUE(std::isnan(x));
    EXPECT_EQ(s, 31337);  // no uniform consumed
  }
  RandomStream s = 31337;
  GammaState g{};
  GammaStatus status = GammaStatus::kInvalidShape;
  zrangam(&s, &g, 2.0, &status);
  EXPECT_EQ(status, GammaStatus::kOk);
}

TEST(RandomStream, ASeedRepeatsItsDraws) {
  auto draw = [](RandomStream seed) {
    std::vector<double> a;
    GammaState g{};
    for (int i = 0; i < 50; ++i) {
      a.push_back(zranuni(&seed));
      a.push_back(zrannor(&seed));
      a.push_back(zrangam(&seed, &g, i % 2 == 0 ? 0.7 : 4.5));
    }
    return a;
  };
  const std::vector<double> a = draw(2024), b = draw(2024);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
}

// Kolmogorov-Smirnov statistic of the sample against the distribution function F.
double ks_statistic(std::vector<double> aX, const std::function<double(double)>& cdf) {
  std::sort(aX.begin(), aX.end());
  const double n = static_cast<double>(aX.size());
  double d = 0.0;
  for (size_t i = 0; i < aX.size(); ++i) {
    const double f = cdf(aX[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  return d;
}

// Regularized lower incomplete gamma P(a, x) by its power series (independent of the library).
double gamma_cdf(double a, double x) {
  if (x <= 0.0) return 0.0;
  double term = 1.0 / a, sum = term;
  for (int n = 1; n < 2000 && term > 1e-17 * sum; ++n) {
    term *= x / (a + n);
    sum += term;
  }
  return std::exp(a * std::log(x) - x - std::lgamma(a)) * sum;
}

struct Moments {
  double mean, variance, skewness;
};
Moments moments(const std::vector<double>& aX) {
  const double n = static_cast<double>(aX.size());
  double mean = 0.0;
  for (double x : aX) mean += x / n;
  double m2 = 0.0, m3 = 0.0;
  for (double x : aX) {
    m2 += (x - mean) * (x - mean) / n;
    m3 += (x - mean) * (x - mean) * (x - mean) / n;
  }
  return {mean, m2, m3 / std::pow(m2, 1.5)};
}

constexpr int kDraws = 100000;
// The 1% critical value of the Kolmogorov-Smirnov statistic for n = 100,000 is 1.628/sqrt(n).
const double kKsCritical = 1.628 / std::sqrt(static_cast<double>(kDraws));

TEST(RandomDistributions, NormalMomentsAndKolmogorovSmirnov) {
  RandomStream s = 20240601;
  std::vector<double> a(kDraws);
  for (double& x : a) x = zrannor(&s);
  const Moments m = moments(a);
  // Standard errors for n = 100,000: mean 0.0032, variance 0.0045, skewness 0.0077; allow five.
  EXPECT_NEAR(m.mean, 0.0, 0.016);
  EXPECT_NEAR(m.variance, 1.0, 0.023);
  EXPECT_NEAR(m.skewness, 0.0, 0.039);
  EXPECT_LT(ks_statistic(a, [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }),
            kKsCritical);
}

TEST(RandomDistributions, GammaMomentsAndKolmogorovSmirnov) {
  // Shape 0.5 is the chi-square(1) / 2 of the posterior step's Bartlett factor.
  for (double shape : {0.3, 0.5, 1.0, 2.5, 7.75}) {
    SCOPED_TRACE(shape);
    RandomStream s = 8675309;
    GammaState g{};
    std::vector<double> a(kDraws);
    for (double& x : a) x = zrangam(&s, &g, shape);
    const Moments m = moments(a);
    // Gamma(a, 1): mean a, variance a, skewness 2/sqrt(a). Five standard errors: the mean's is
    // sqrt(a/n); the variance's sqrt((2 + 6/a) a^2 / n).
    const double n = kDraws;
    EXPECT_NEAR(m.mean, shape, 5.0 * std::sqrt(shape / n));
    EXPECT_NEAR(m.variance, shape, 5.0 * shape * std::sqrt((2.0 + 6.0 / shape) / n));
    EXPECT_NEAR(m.skewness, 2.0 / std::sqrt(shape), 0.25 * 2.0 / std::sqrt(shape));
    EXPECT_LT(ks_statistic(a, [shape](double x) { return gamma_cdf(shape, x); }), kKsCritical);
  }
}

// Counter streams (STREAMS). The known answers of Philox4x32-10 are those its authors publish
// with the generator (counter, key: result), which the Debian library our code calls reproduces.
TEST(CounterStream, PhiloxKnownAnswers) {
  struct Case {
    uint32_t aCounter[4];
    uint32_t aKey[2];
    uint32_t aWant[4];
  };
  const Case kCases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : kCases) {
    uint32_t aOut[4];
    philox4x32_10(c.aCounter, c.aKey, aOut);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(aOut[i], c.aWant[i]) << i;
  }
}

// A stream's uniforms are its blocks' words in order, (w + 1/2) / 2^32, the counter laid out as
// (block, purpose x 2^16, imputation, group) under the seed's two words; the word of the
// congruential stream is left as it was.
TEST(CounterStream, UniformsAreTheBlocksWordsInOrder) {
  const uint64_t seed = 0x123456789ULL;
  RandomStream s = 777;
  set_counter_stream(&s, seed, 3, 2, 5);
  const uint32_t aKey[2] = {0x23456789u, 0x1u};
  for (uint32_t block = 0; block < 3; ++block) {
    const uint32_t aCounter[4] = {block, 5u << 16, 3, 2};
    uint32_t aWord[4];
    philox4x32_10(aCounter, aKey, aWord);
    for (const uint32_t w : aWord) {
      const double u = zranuni(&s);
      EXPECT_EQ(u, (static_cast<double>(w) + 0.5) / 4294967296.0);
      EXPECT_GT(u, 0.0);
      EXPECT_LT(u, 1.0);
    }
  }
  EXPECT_EQ(s.word, 777);
}

// Streams that differ in the seed, the imputation, the group or the purpose draw apart; one
// stream made twice draws the same; a copy taken between draws repeats what follows.
TEST(CounterStream, EachStreamIsItsOwn) {
  auto first_uniforms = [](uint64_t seed, uint32_t m, uint32_t g, uint32_t purpose) {
    RandomStream s;
    set_counter_stream(&s, seed, m, g, purpose);
    std::vector<double> a(9);
    for (double& u : a) u = zranuni(&s);
    return a;
  };
  const std::vector<double> base = first_uniforms(5, 1, 1, 0);
  EXPECT_EQ(first_uniforms(5, 1, 1, 0), base);
  EXPECT_NE(first_uniforms(6, 1, 1, 0), base);
  EXPECT_NE(first_uniforms(5, 2, 1, 0), base);
  EXPECT_NE(first_uniforms(5, 1, 2, 0), base);
  EXPECT_NE(first_uniforms(5, 1, 1, 1), base);
  // Imputation and group are not interchangeable.
  EXPECT_NE(first_uniforms(5, 1, 2, 0), first_uniforms(5, 2, 1, 0));

  RandomStream s;
  set_counter_stream(&s, 5, 1, 1, 0);
  zranuni(&s);
  const RandomStream copy = s;
  const double a = zranuni(&s), b = zrannor(&s);
  RandomStream again = copy;
  EXPECT_EQ(zranuni(&again), a);
  EXPECT_EQ(zrannor(&again), b);
}

// The block number carries from its low word into the 16 bits below the purpose, which it
// leaves as it was.
TEST(CounterStream, BlockNumberCarriesBelowThePurpose) {
  RandomStream s;
  set_counter_stream(&s, 9, 4, 7, 3);
  s.aCounter[0] = 0xffffffffu;
  zranuni(&s);
  EXPECT_EQ(s.aCounter[0], 0u);
  EXPECT_EQ(s.aCounter[1], (3u << 16) | 1u);
  EXPECT_EQ(s.aCounter[2], 4u);
  EXPECT_EQ(s.aCounter[3], 7u);
}

// The variates take their uniforms from a counter stream as from the congruential one: a normal
// from two (radius, angle), n normals at once as n one by one, bit for bit.
TEST(CounterStream, NormalsTakeTwoUniformsAndBatchesMatch) {
  RandomStream s, t;
  set_counter_stream(&s, 42, 1, 1, 0);
  t = s;
  const double u1 = zranuni(&t), u2 = zranuni(&t);
  const double want = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  EXPECT_NEAR(zrannor(&s), want, 1e-14);
  for (const int64_t n : {1, 3, 4, 5, 17}) {
    SCOPED_TRACE(n);
    RandomStream one, many;
    set_counter_stream(&one, 42, 2, 1, 0);
    many = one;
    std::vector<double> a(static_cast<size_t>(n));
    zrannorv(&many, a.data(), n);
    for (const double x : a) EXPECT_EQ(x, zrannor(&one));
    EXPECT_EQ(zranuni(&many), zranuni(&one));
  }
}

// Many normals at once draw their words whole blocks at a time: the same variates as one by one,
// from any word of a block, across the carry of the block number into the purpose's word, and
// the stream left where the one-by-one draws leave it.
TEST(CounterStream, NormalsInBlocksAreThoseOneByOne) {
  struct Case {
    const char* zName;
    uint32_t firstBlock;  // the stream's block number at the start
    int nTaken;           // uniforms drawn before the normals (words used of the first block)
    int64_t n;            // normals drawn at once
  };
  const Case kCases[] = {
      {"sixteen blocks", 0, 0, 32},
      {"one word used", 0, 1, 100},
      {"three words used", 5, 3, 257},
      {"past a chunk", 9, 2, 1000},
      {"across the carry", 0xfffffff0u, 0, 300},
      {"carry, two used", 0xfffffffau, 2, 77},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    RandomStream one, many;
    set_counter_stream(&one, 0x9876543210ULL, 3, 2, 1);
    one.aCounter[0] = c.firstBlock;
    for (int k = 0; k < c.nTaken; ++k) zranuni(&one);
    many = one;
    std::vector<double> a(static_cast<size_t>(c.n));
    zrannorv(&many, a.data(), c.n);
    for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(a[static_cast<size_t>(i)], zrannor(&one)) << i;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(many.aCounter[k], one.aCounter[k]) << k;
    EXPECT_EQ(many.nLeft, one.nLeft);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(zranuni(&many), zranuni(&one));
  }
}

TEST(CounterStream, NormalAndGammaMomentsAndKolmogorovSmirnov) {
  RandomStream s;
  set_counter_stream(&s, 20240601, 1, 1, 0);
  std::vector<double> a(kDraws);
  zrannorv(&s, a.data(), kDraws);
  const Moments m = moments(a);
  // As for the congruential stream: five standard errors.
  EXPECT_NEAR(m.mean, 0.0, 0.016);
  EXPECT_NEAR(m.variance, 1.0, 0.023);
  EXPECT_LT(ks_statistic(a, [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }),
            kKsCritical);
  GammaState g{};
  for (double& x : a) x = zrangam(&s, &g, 0.5);
  EXPECT_LT(ks_statistic(a, [](double x) { return gamma_cdf(0.5, x); }), kKsCritical);
}

}  // namespace
