#pragma once
// The run's random stream: a multiplicative congruential generator with modulus 2^31 - 1 and
// multiplier 397204094, and its uniform, normal and gamma variates. The state is one word owned
// by the caller (the run state's seed); the number and order of uniforms each routine consumes is
// fixed, so a run repeats for a seed on every machine. Used by the chain, posterior and bootstrap
// steps and by the sequential methods.
//
// Under the step's STREAMS option a stream is instead one of the counter-based generator
// Philox4x32-10 (`set_counter_stream`): block k of stream (seed, imputation, group, purpose) is
// Philox of the counter (k mod 2^32, purpose x 2^16 + k / 2^32, imputation, group) under the key
// (seed mod 2^32, seed / 2^32). Philox is a bijection of the counter for a key, so two streams
// that differ in imputation, group or purpose never share a block (each has 2^48 blocks of four
// words), whatever the order they are drawn in. A uniform is one 32-bit word w, (w + 1/2) / 2^32;
// the variates take uniforms in the same number and order as on the congruential stream.
//
// `zranuni`: x := 397204094 x mod (2^31 - 1) in exact integer arithmetic. `zrannor`: the Box-Muller
// cosine branch, two uniforms; the logarithm and cosine are the library's own, four lanes at a
// time, so a seed's deviates are the same bits with every C library and instruction set.
// `zrannorv`: n successive `zrannor` variates at once, bit for bit. `zrangam`: Cheng's GB above
// shape 1, a two-piece rejection below, with the caller's `GammaState` cache; a shape that is not a
// positive finite number returns the missing value and `GammaStatus::kInvalidShape` without
// drawing.

#include <cstdint>

namespace numeric {

// A random stream, copied and restored by value. A stream made from a word is the congruential
// stream (the word, between draws 1 <= x <= 2147483646); `set_counter_stream` turns it into a
// counter-based stream and leaves the word as it was. Read as a number, a stream is its word.
struct RandomStream {
  RandomStream() = default;
  RandomStream(int64_t seedWord) : word(seedWord) {}  // NOLINT(google-explicit-constructor)
  operator int64_t() const { return word; }           // NOLINT(google-explicit-constructor)

  int64_t word = 0;           // the congruential state; unchanged while bCounter
  uint32_t aKey[2] = {};      // counter stream: the seed's low and high 32 bits
  uint32_t aCounter[4] = {};  // counter stream: the next block's counter (layout above)
  uint32_t aBlock[4] = {};    // counter stream: the last block's words
  int32_t nLeft = 0;          // words of aBlock not yet drawn, taken from aBlock[4 - nLeft]
  bool bCounter = false;      // draws come from the counter stream
};

// Turns *pStream into the counter stream of (seed, imputation, group, purpose) at its first block.
// `imputation` and `group` are 1-based numbers (0 for draws outside any imputation or group);
// `purpose` (below 2^16) tells apart streams of one imputation: 0 its imputing, 1 + k the k-th MNAR
// adjustment's shift.
void set_counter_stream(RandomStream* pStream, uint64_t seed, uint32_t imputation, uint32_t group,
                        uint32_t purpose);

// One block of Philox4x32-10: the four words of `counter` under `key`, ten rounds.
void philox4x32_10(const uint32_t counter[4], const uint32_t key[2], uint32_t out[4]);

// Set-up constants of the gamma generator for one shape, owned by each calling routine and
// zero-filled before its first draw. Recomputed whenever the shape changes; the fields a branch
// does not set keep what they held.
struct GammaState {
  double shape;             // shape a of the last recomputation (0 after zero-filling)
  double logitScale;        // 1 / sqrt(2a - 1); a > 1
  double acceptShift;       // a - ln 4; a > 1
  double acceptSlope;       // a + sqrt(2a - 1); a > 1
  double fraction;          // f = a - floor(a)
  double fractionMinusOne;  // f - 1; a <= 1
  double fractionInverse;   // 1 / f; a <= 1 and f != 0
  double lowerPieceProb;    // 1 / (1 + 2 f e^(-1/2)); a <= 1
  int64_t wholePart;        // floor(a); stored when a <= 2147483647
};

// Status of a gamma draw.
enum class GammaStatus : int { kOk = 0, kInvalidShape = 1 };

// Advances the stream one step (x := 397204094 x mod (2^31 - 1), exact integer arithmetic) and
// returns the new state / 2147483647, strictly inside (0, 1). Reads the low 32 bits of the word
// and writes the new state back with its upper 32 bits zero. A counter stream returns its next
// word w as (w + 1/2) / 2^32, strictly inside (0, 1) too.
double zranuni(RandomStream* pStream);

// A standard normal variate by the Box-Muller cosine branch, sqrt(-2 ln u1) cos(2 pi u2); consumes
// exactly two uniforms (radius first, angle second). The logarithm and cosine are the library's
// own (within one unit in the last place), so the deviates of a seed are the same bits everywhere.
double zrannor(RandomStream* pStream);

// n successive zrannor variates into aOut, bit for bit, leaving the stream where n calls would;
// several at a time, for callers that know how many they will take.
void zrannorv(RandomStream* pStream, double* aOut, int64_t n);

// A gamma variate of shape `a`, scale 1 (Cheng's rejection method for a > 1, a two-piece rejection
// method for the fractional part otherwise, plus -ln of a product of floor(a) uniforms for a <= 1).
// `pState` caches the set-up of the last shape. A shape that is not a positive finite number
// consumes no uniform, returns the host's missing value and sets *pStatus (when given) to
// kInvalidShape; otherwise *pStatus is kOk.
double zrangam(RandomStream* pStream, GammaState* pState, double a, GammaStatus* pStatus = nullptr);

}  // namespace numeric
