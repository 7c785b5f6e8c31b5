// The run's random stream: a multiplicative congruential generator with modulus 2^31 - 1 and
// multiplier 397204094, and its uniform, normal and gamma variates. Defines what numeric/random.h
// declares.
#include "numeric/random.h"

#include <cmath>

#include "numeric/utilities.h"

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

}  // namespace

double zranuni(RandomStream* pStream) {
  const auto x = static_cast<uint32_t>(static_cast<uint64_t>(*pStream) & 0xFFFFFFFFu);
  const uint64_t p = kMultiplier * x;
  uint32_t y = static_cast<uint32_t>(p & 0x7FFFFFFFu) + static_cast<uint32_t>(p >> 31);
  if (y >= kModulus) y -= kModulus;
  *pStream = static_cast<int64_t>(y);
  return static_cast<double>(static_cast<int32_t>(y)) / 2147483647.0;
}

double zrannor(RandomStream* pStream) {
  const double u1 = zranuni(pStream);
  const double u2 = zranuni(pStream);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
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
