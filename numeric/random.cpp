// The run's random stream: a multiplicative congruential generator with modulus 2^31 - 1 and
// multiplier 397204094, and its uniform, normal and gamma variates. Defines what numeric/random.h
// declares.
#include "numeric/random.h"

#include <algorithm>
#include <cmath>

#include <Random123/philox.h>

#include "numeric/lane_versions.h"
#include "numeric/utilities.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The normal variates are compiled for AVX2 and for the baseline (numeric/lane_versions.h).

namespace numeric {

namespace {

constexpr uint64_t kMultiplier = 397204094;
constexpr uint32_t kModulus = 2147483647;  // 2^31 - 1

// Recomputes the gamma set-up for shape a; fields of the other branch are left as they were.
void set_up_gamma(GammaState* pState, double a) {
  pState->shape = a;
  const double whole = std::floor(a);
  pState->fraction = a - whole;
  if (a <= 2147483647.0) pState->wholePart = static_cast<int64_t>(whole);
  if (a > 1.0) {
    pState->logitScale = 1.0 / std::sqrt(2.0 * a - 1.0);
    pState->acceptShift = a - 1.3862943611198906;
    pState->acceptSlope = a + 1.0 / pState->logitScale;
  } else {
    const double f = pState->fraction;
    if (f != 0.0) pState->fractionInverse = 1.0 / f;
    pState->fractionMinusOne = f - 1.0;
    pState->lowerPieceProb = 0.5 / (0.606530659712633 * f + 0.5);
  }
}

// The normal variates' logarithm and cosine, four at a time. Our own rather than the C library's,
// so that a seed gives the same deviates with every C library and every instruction set: the same
// IEEE operations in the same order (multiply and add never fused), whichever vector width the
// compiler picks. Both are within one unit in the last place of the exact value on their domain.
using Lanes = double __attribute__((vector_size(32)));
using LaneBits = uint64_t __attribute__((vector_size(32)));
using LaneInts = int64_t __attribute__((vector_size(32)));
constexpr int64_t kLanes = 4;

constexpr double kLn2Hi = 0.6931471805601177;  // ln 2 to 40 bits: k ln2Hi is exact for |k| < 2^13
constexpr double kLn2Lo = -1.7239444525614835e-13;         // ln 2 - kLn2Hi
constexpr uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdULL;  // sqrt(1/2)
constexpr double kHalfPi1 = 1.5707963267341256;     // pi / 2 in three pieces of 33 bits, so that
constexpr double kHalfPi2 = 6.077100506303966e-11;  // q x piece is exact for q < 2^20
constexpr double kHalfPi3 = 2.0222662487959506e-21;
constexpr double kTwoOverPi = 0.6366197723675814;
constexpr double kShifter = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to an integer

// A lane vector's bits are read as another lane type by a cast between vector types. Lanes pass
// between the functions below by reference only: a vector wider than the baseline registers
// would pass by value differently in the code compiled for wider ones.
// ln u for positive normal u: u = 2^k m with m in [sqrt(1/2), sqrt(2)), f = m - 1, s = f / (2 + f),
// ln m = 2 atanh s = f - (f^2/2 - s (f^2/2 + R(s^2))), R(z) = sum over j >= 1 of 2 z^j / (2j + 1),
// eleven terms (|s| < 0.1716, so the first term left out is below 2^-60 of the result).
[[gnu::always_inline]] inline void log_lanes(const Lanes& u, Lanes& out) {
  const auto b = (LaneBits)(u);
  const LaneBits shifted = b - LaneBits{kSqrtHalfBits, kSqrtHalfBits, kSqrtHalfBits, kSqrtHalfBits};
  const LaneInts k = (LaneInts)(shifted) >> 52;
  const LaneBits mBits = b - ((LaneBits)(k) << 52);
  const Lanes m = (Lanes)(mBits);
  const Lanes shifter = {kShifter, kShifter, kShifter, kShifter};
  const LaneBits kBits = (LaneBits)(shifter) + (LaneBits)(k);
  const Lanes dk = (Lanes)(kBits)-kShifter;
  const Lanes f = m - 1.0;
  const Lanes s = f / (2.0 + f);
  const Lanes z = s * s;
  Lanes r = {2.0 / 23, 2.0 / 23, 2.0 / 23, 2.0 / 23};
  for (const double c : {2.0 / 21, 2.0 / 19, 2.0 / 17, 2.0 / 15, 2.0 / 13, 2.0 / 11, 2.0 / 9,
                         2.0 / 7, 2.0 / 5, 2.0 / 3}) {
    r = r * z + c;
  }
  r = r * z;
  const Lanes halfSquare = 0.5 * f * f;
  out = dk * kLn2Hi + (f - (halfSquare - (s * (halfSquare + r) + dk * kLn2Lo)));
}

// cos x for 0 <= x < 2^20: x = q pi/2 + r with |r| <= pi/4 (Cody and Waite), then the Taylor
// series of sin r (to r^19) or cos r (to r^18) by the quadrant q mod 4, and its sign.
[[gnu::always_inline]] inline void cos_lanes(const Lanes& x, Lanes& out) {
  const Lanes t = x * kTwoOverPi + kShifter;
  const auto quadrant = (LaneBits)(t);
  const Lanes q = t - kShifter;
  const Lanes r = ((x - q * kHalfPi1) - q * kHalfPi2) - q * kHalfPi3;
  const Lanes z = r * r;
  constexpr double kSin19 = -1.0 / 121645100408832000.0;
  Lanes s = {kSin19, kSin19, kSin19, kSin19};
  for (const double c :
       {1.0 / 355687428096000.0, -1.0 / 1307674368000.0, 1.0 / 6227020800.0, -1.0 / 39916800.0,
        1.0 / 362880.0, -1.0 / 5040.0, 1.0 / 120.0, -1.0 / 6.0}) {
    s = s * z + c;
  }
  const Lanes sinR = r + (r * z) * s;
  // cos r = 1 - z/2 + z^2 (1/24 - z/720 + ...); the leading 1 - z/2 is added with its error.
  constexpr double kCos18 = 1.0 / 6402373705728000.0;
  Lanes c4 = {kCos18, kCos18, kCos18, kCos18};
  for (const double c : {-1.0 / 20922789888000.0, 1.0 / 87178291200.0, -1.0 / 479001600.0,
                         1.0 / 3628800.0, -1.0 / 40320.0, 1.0 / 720.0, -1.0 / 24.0}) {
    c4 = c4 * z + c;
  }
  const Lanes halfZ = 0.5 * z;
  const Lanes w = 1.0 - halfZ;
  const Lanes cosR = w + (((1.0 - w) - halfZ) - (z * z) * c4);
  const LaneBits odd = LaneBits{} - (quadrant & 1);
  const LaneBits sign = ((quadrant + 1) & 2) << 62;
  const LaneBits bits = (((LaneBits)(sinR)&odd) | ((LaneBits)(cosR) & ~odd)) ^ sign;
  out = (Lanes)(bits);
}

// x := b x mod (2^31 - 1) for 0 < x, b < 2^31 - 1: the product split at bit 31, since
// 2^31 = 1 (mod 2^31 - 1). The sum stays below 2 (2^31 - 1), so one subtraction reduces it.
inline uint32_t advance(uint32_t x, uint64_t b) {
  const uint64_t p = b * x;
  uint32_t y = static_cast<uint32_t>(p & 0x7FFFFFFFu) + static_cast<uint32_t>(p >> 31);
  if (y >= kModulus) y -= kModulus;
  return y;
}

inline double uniform_of(uint32_t y) {
  return static_cast<double>(static_cast<int32_t>(y)) / 2147483647.0;
}

// The counter stream's block number steps (its low word, carrying into the 16 bits below the
// purpose).
inline void step_counter(uint32_t aCounter[4]) {
  if (++aCounter[0] == 0) aCounter[1] = (aCounter[1] & 0xFFFF0000u) | ((aCounter[1] + 1) & 0xFFFFu);
}

// The counter stream's next word: a new block when the last one is spent, the counter then
// stepped.
inline uint32_t next_counter_word(RandomStream* pStream) {
  if (pStream->nLeft == 0) {
    philox4x32_10(pStream->aCounter, pStream->aKey, pStream->aBlock);
    pStream->nLeft = 4;
    step_counter(pStream->aCounter);
  }
  return pStream->aBlock[4 - pStream->nLeft--];
}

// Philox4x32-10 of kBlockLanes successive blocks of the stream at once (the rounds of the
// generator's definition, lane by lane, so that the compiler makes them vector multiplies), their
// words in stream order into aWord; the counter stepped past them.
constexpr int64_t kBlockLanes = 8;
inline void counter_blocks(RandomStream* pStream, uint32_t* aWord) {
  constexpr uint32_t kM0 = 0xD2511F53u, kM1 = 0xCD9E8D57u;
  constexpr uint32_t kW0 = 0x9E3779B9u, kW1 = 0xBB67AE85u;
  uint32_t c0[kBlockLanes], c1[kBlockLanes], c2[kBlockLanes], c3[kBlockLanes];
  for (int64_t b = 0; b < kBlockLanes; ++b) {
    c0[b] = pStream->aCounter[0];
    c1[b] = pStream->aCounter[1];
    c2[b] = pStream->aCounter[2];
    c3[b] = pStream->aCounter[3];
    step_counter(pStream->aCounter);
  }
  uint32_t k0 = pStream->aKey[0], k1 = pStream->aKey[1];
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k0 += kW0;
      k1 += kW1;
    }
    for (int64_t b = 0; b < kBlockLanes; ++b) {
      const uint64_t p0 = uint64_t{kM0} * c0[b];
      const uint64_t p1 = uint64_t{kM1} * c2[b];
      const auto hi0 = static_cast<uint32_t>(p0 >> 32), lo0 = static_cast<uint32_t>(p0);
      const auto hi1 = static_cast<uint32_t>(p1 >> 32), lo1 = static_cast<uint32_t>(p1);
      c0[b] = hi1 ^ c1[b] ^ k0;
      c1[b] = lo1;
      c2[b] = hi0 ^ c3[b] ^ k1;
      c3[b] = lo0;
    }
  }
  for (int64_t b = 0; b < kBlockLanes; ++b) {
    aWord[4 * b] = c0[b];
    aWord[4 * b + 1] = c1[b];
    aWord[4 * b + 2] = c2[b];
    aWord[4 * b + 3] = c3[b];
  }
}

// The stream's next n words into aWord, as n calls of next_counter_word give them: the words
// left of the last block, whole blocks kBlockLanes at a time, then blocks one by one, the last of
// them kept for the words it has left.
inline void counter_words(RandomStream* pStream, uint32_t* aWord, int64_t n) {
  int64_t t = 0;
  while (t < n && pStream->nLeft > 0) aWord[t++] = pStream->aBlock[4 - pStream->nLeft--];
  for (; n - t >= 4 * kBlockLanes; t += 4 * kBlockLanes) counter_blocks(pStream, aWord + t);
  while (t < n) aWord[t++] = next_counter_word(pStream);
}

inline double counter_uniform(RandomStream* pStream) {
  return (static_cast<double>(next_counter_word(pStream)) + 0.5) * 0x1p-32;
}

// sqrt(-2 ln u1) cos(2 pi u2) of the first m lanes into aOut.
[[gnu::always_inline]] inline void box_muller_lanes(const Lanes& u1, const Lanes& u2, int64_t m,
                                                    double* aOut) {
  Lanes logU1, c;
  log_lanes(u1, logU1);
  cos_lanes(6.283185307179586 * u2, c);
  const Lanes radius2 = -2.0 * logU1;
#if defined(__SSE2__)
  // Two lanes at a time: the compiler would take square roots one by one.
  const __m128d lo = _mm_sqrt_pd(__m128d{radius2[0], radius2[1]});
  const __m128d hi = _mm_sqrt_pd(__m128d{radius2[2], radius2[3]});
  const Lanes z = Lanes{lo[0], lo[1], hi[0], hi[1]} * c;
#else
  const Lanes z = Lanes{std::sqrt(radius2[0]), std::sqrt(radius2[1]), std::sqrt(radius2[2]),
                        std::sqrt(radius2[3])} *
                  c;
#endif
  for (int64_t j = 0; j < m; ++j) aOut[j] = z[j];
}

// n normal variates of a counter stream, two uniforms each in stream order (radius, angle): the
// words drawn a chunk at a time, then turned into variates kLanes at a time.
[[gnu::always_inline]] inline void counter_normals(RandomStream* pStream, double* aOut, int64_t n) {
  constexpr int64_t kChunk = 256;  // variates a chunk: 512 words
  uint32_t aWord[2 * kChunk];
  for (int64_t i = 0; i < n; i += kChunk) {
    const int64_t nChunk = std::min(kChunk, n - i);
    counter_words(pStream, aWord, 2 * nChunk);
    for (int64_t k = 0; k < nChunk; k += kLanes) {
      const int64_t m = std::min(kLanes, nChunk - k);
      Lanes u1 = {0.5, 0.5, 0.5, 0.5};
      Lanes u2 = {0.5, 0.5, 0.5, 0.5};
      for (int64_t j = 0; j < m; ++j) {
        u1[j] = (static_cast<double>(aWord[2 * (k + j)]) + 0.5) * 0x1p-32;
        u2[j] = (static_cast<double>(aWord[2 * (k + j) + 1]) + 0.5) * 0x1p-32;
      }
      box_muller_lanes(u1, u2, m, aOut + i + k);
    }
  }
}

// n normal variates (Box-Muller, cosine branch), kLanes at a time, two uniforms each in stream
// order: radius first, angle second. The radius uniforms (the stream's even steps from here) and
// the angle uniforms (its odd steps) come from two chains that each step by the multiplier
// squared: the same states as one chain, twice as fast. Compiled for the widest vectors the
// processor has; every version gives the same bits.
VU_LANE_VERSIONS void normals(RandomStream* pStream, double* aOut, int64_t n) {
  if (n <= 0) return;
  if (pStream->bCounter) {
    counter_normals(pStream, aOut, n);
    return;
  }
  constexpr uint64_t kSquare = kMultiplier * kMultiplier % kModulus;
  uint32_t radius = advance(
      static_cast<uint32_t>(static_cast<uint64_t>(pStream->word) & 0xFFFFFFFFu), kMultiplier);
  uint32_t angle = advance(radius, kMultiplier);
  uint32_t last = angle;
  for (int64_t i = 0; i < n; i += kLanes) {
    const int64_t m = std::min(kLanes, n - i);
    Lanes u1 = {0.5, 0.5, 0.5, 0.5};
    Lanes u2 = {0.5, 0.5, 0.5, 0.5};
    for (int64_t j = 0; j < m; ++j) {
      u1[j] = uniform_of(radius);
      u2[j] = uniform_of(angle);
      last = angle;
      radius = advance(radius, kSquare);
      angle = advance(angle, kSquare);
    }
    box_muller_lanes(u1, u2, m, aOut + i);
  }
  pStream->word = static_cast<int64_t>(last);
}

}  // namespace

void philox4x32_10(const uint32_t counter[4], const uint32_t key[2], uint32_t out[4]) {
  const philox4x32_ctr_t c = {{counter[0], counter[1], counter[2], counter[3]}};
  const philox4x32_key_t k = {{key[0], key[1]}};
  const philox4x32_ctr_t r = philox4x32_R(10, c, k);
  std::copy_n(r.v, 4, out);
}

void set_counter_stream(RandomStream* pStream, uint64_t seed, uint32_t imputation, uint32_t group,
                        uint32_t purpose) {
  pStream->aKey[0] = static_cast<uint32_t>(seed);
  pStream->aKey[1] = static_cast<uint32_t>(seed >> 32);
  pStream->aCounter[0] = 0;
  pStream->aCounter[1] = (purpose & 0xFFFFu) << 16;
  pStream->aCounter[2] = imputation;
  pStream->aCounter[3] = group;
  pStream->nLeft = 0;
  pStream->bCounter = true;
}

double zranuni(RandomStream* pStream) {
  if (pStream->bCounter) return counter_uniform(pStream);
  const uint32_t y = advance(
      static_cast<uint32_t>(static_cast<uint64_t>(pStream->word) & 0xFFFFFFFFu), kMultiplier);
  pStream->word = static_cast<int64_t>(y);
  return uniform_of(y);
}

double zrannor(RandomStream* pStream) {
  double z = 0.0;
  normals(pStream, &z, 1);
  return z;
}

void zrannorv(RandomStream* pStream, double* aOut, int64_t n) {
  normals(pStream, aOut, n);
}

double zrangam(RandomStream* pStream, GammaState* pState, double a, GammaStatus* pStatus) {
  if (!(a > 0.0) || !std::isfinite(a)) {
    if (pStatus != nullptr) *pStatus = GammaStatus::kInvalidShape;
    return kHostMissing;
  }
  if (pStatus != nullptr) *pStatus = GammaStatus::kOk;
  if (a != pState->shape || std::isnan(pState->shape)) set_up_gamma(pState, a);

  if (a > 1.0) {
    // Cheng's algorithm GB without its squeeze: two uniforms per trial.
    for (;;) {
      const double u1 = zranuni(pStream);
      const double u2 = zranuni(pStream);
      const double v = pState->logitScale * std::log(u1 / (1.0 - u1));
      const double x = a * std::exp(v);
      if (std::log(u1 * u1 * u2) <= (pState->acceptShift - x) + v * pState->acceptSlope) return x;
    }
  }

  double g = 0.0;
  if (pState->fraction != 0.0) {
    // Two-piece rejection split at 1/2: x^(f-1) below, e^(-x) above; three uniforms per trial.
    for (;;) {
      const double u1 = zranuni(pStream);
      const double u2 = zranuni(pStream);
      if (u1 > pState->lowerPieceProb) {
        const double u3 = zranuni(pStream);
        const double x = 0.5 - std::log(u2);
        if (u3 <= std::pow(2.0 * x, pState->fractionMinusOne)) {
          g = x;
          break;
        }
      } else {
        const double u3 = zranuni(pStream);
        const double x = 0.5 * std::pow(u2, pState->fractionInverse);
        if (u3 <= std::exp(-x)) {
          g = x;
          break;
        }
      }
    }
  }
  double product = 1.0;
  for (int64_t i = 0; i < pState->wholePart; ++i) product *= zranuni(pStream);
  return g - std::log(product);
}

}  // namespace numeric
