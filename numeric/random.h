#pragma once
// The run's random stream: a multiplicative congruential generator with modulus 2^31 - 1 and
// multiplier 397204094, and its uniform, normal and gamma variates. The state is one word owned
// by the caller (the run state's seed); the number and order of uniforms each routine consumes is
// fixed, so a run repeats for a seed on every machine. Used by the chain, posterior and bootstrap
// steps and by the sequential methods.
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

// The stream's state word; between draws it holds x with 1 <= x <= 2147483646.
using RandomStream = int64_t;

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
// and writes the new state back with its upper 32 bits zero.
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
