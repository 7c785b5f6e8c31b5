// Small numeric utilities used across the module: integer maxima and minima, a missing-value scan
// of a vector, a power function that reports failures by status, and the negative log probabilities
// of the logistic distribution with their derivatives (the cumulative-logit likelihood of the
// logistic fitter). Defines what numeric/utilities.h declares.
#include "numeric/utilities.h"

#include <cmath>

#include "numeric/special.h"

namespace numeric {

int max(int a, int b) {
  return a > b ? a : b;
}
int min(int a, int b) {
  return a < b ? a : b;
}
int64_t lmax(int64_t a, int64_t b) {
  return a > b ? a : b;
}

int skMissArray(const double* aValue, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (aValue[i] != aValue[i]) return 1;
  }
  return 0;
}

double zpower(int* pStatus, double x, double p) {
  *pStatus = kPowerOk;
  if (x == 0.0) {
    if (p > 0.0) return 0.0;
    *pStatus = kPowerZeroBase;
    return kHostMissing;
  }
  if (p == 1.0) return x;
  if (p == 0.0) return 1.0;

  const double absP = std::fabs(p);
  bool bInteger = false;
  int64_t k = 0;
  if (absP < 9007199254740992.0) {
    const auto kAbs = static_cast<int64_t>(absP);
    if (absP == static_cast<double>(kAbs)) {
      bInteger = true;
      k = p < 0.0 ? -kAbs : kAbs;
    }
  }
  if (x < 0.0 && !bInteger) {
    *pStatus = kPowerNegativeBase;
    return kHostMissing;
  }
  const bool bOdd = bInteger && (k % 2 != 0);
  const double absX = std::fabs(x);
  if (absX == 1.0) return (x < 0.0 && bOdd) ? -1.0 : 1.0;

  if (absP >= 1.3407807929943e154) {
    if ((absX > 1.0) == (p > 0.0)) {
      *pStatus = kPowerOverflow;
      return kHostMissing;
    }
    return 0.0;
  }
  const double logResult = 1.0000000000000007 * p * std::log(absX);
  if (logResult >= 709.782712893384) {
    *pStatus = kPowerOverflow;
    return kHostMissing;
  }
  if (logResult <= -708.3964185) return 0.0;

  double result;
  if (bInteger && std::fabs(logResult) < 72.0873067782343) {
    // Repeated squaring: multiply in the current square for each set bit of |k|, lowest first.
    uint64_t bits = static_cast<uint64_t>(k < 0 ? -k : k);
    double square = absX;
    result = 1.0;
    while (bits != 0) {
      if ((bits & 1u) != 0) result *= square;
      bits >>= 1;
      if (bits != 0) square *= square;
    }
    if (p < 0.0) result = 1.0 / result;
  } else {
    result = std::pow(absX, p);
  }
  return (x < 0.0 && bOdd) ? -result : result;
}

LogisticHalfWidth logistic_half_width(double h) {
  return {h, std::exp(-h),
          h < 1.053671212772351e-8 ? std::log(2.0 * h) : zln1px(-std::exp(-2.0 * h))};
}

namespace {

// -ln(F(c + h) - F(c - h)) into *pValue from a = -|c| and e = e^a; 1 (nothing stored) when the
// probability underflows. *peLow, when given, receives e^(a - h).
int interval_value(double a, double e, const LogisticHalfWidth& half, double* pValue,
                   double* peLow) {
  constexpr double kTiny = 2.225073858507202e-308;
  const double s = e + half.eMinusH;
  if (s <= kTiny || half.h <= kTiny) return 1;
  const double eLow = std::exp(a - half.h);
  *pValue = zln1px(eLow) - a + std::log(s) - half.q;
  if (peLow != nullptr) *peLow = eLow;
  return 0;
}

}  // namespace

int zprbllg(int code, const double* aArg, const void* /*ignored*/, double* pResult) {
  const double c = aArg[0];
  const double a = -std::fabs(c);
  const double l = zln1px(std::exp(a));
  const double m = l - a;
  switch (code) {
    case kLogisticDensity:
      *pResult = m + l;
      return 0;
    case kLogisticUpper:
      *pResult = c > 0.0 ? m : l;
      return 0;
    case kLogisticLower:
      *pResult = c <= 0.0 ? m : l;
      return 0;
    case kLogisticInterval:
      return interval_value(a, std::exp(a), logistic_half_width(aArg[1]), pResult, nullptr);
    default:
      return 0;
  }
}

namespace {

// The logistic distribution function and its complement at z, each without cancellation.
struct LogisticTail {
  double lower;  // F(z)
  double upper;  // 1 - F(z)
};

LogisticTail logistic_tails(double z) {
  if (z > 0.0) {
    const double e = std::exp(-z);
    return {1.0 / (1.0 + e), e / (1.0 + e)};
  }
  const double e = std::exp(z);
  return {e / (1.0 + e), 1.0 / (1.0 + e)};
}

// The five derivatives of the interval code at centre c from the tails at a + h and a - h
// (a = -|c|).
void interval_derivatives(double c, const LogisticTail& high, const LogisticTail& low,
                          double* aResult) {
  const double prob = high.lower - low.lower;
  // Densities f = F (1 - F) and their slopes f' = f (1 - 2F) at a + h and a - h.
  const double fHigh = high.lower * high.upper;
  const double fLow = low.lower * low.upper;
  const double dfHigh = fHigh * (high.upper - high.lower);
  const double dfLow = fLow * (low.upper - low.lower);
  const double pA = (fHigh - fLow) / prob;     // dP/da over P
  const double pH = (fHigh + fLow) / prob;     // dP/dh over P
  const double pAA = (dfHigh - dfLow) / prob;  // d2P/da2 = d2P/dh2, over P
  const double pAH = (dfHigh + dfLow) / prob;
  const double sign = c > 0.0 ? -1.0 : 1.0;
  aResult[0] = sign * -pA;
  aResult[1] = -pAA + pA * pA;
  aResult[2] = -pH;
  aResult[3] = sign * (-pAH + pA * pH);
  aResult[4] = -pAA + pH * pH;
}

}  // namespace

int zprbwlg(int code, const double* aArg, const void* /*ignored*/, double* aResult) {
  const double c = aArg[0];
  const double e = std::exp(-std::fabs(c));
  const double f = e / ((1.0 + e) * (1.0 + e));
  switch (code) {
    case kLogisticDensity: {
      const double t = (1.0 - e) / (1.0 + e);
      aResult[0] = c < 0.0 ? -t : t;
      aResult[1] = 2.0 * f;
      return 0;
    }
    case kLogisticUpper:
      aResult[0] = c >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
      aResult[1] = f;
      return 0;
    case kLogisticLower:
      aResult[0] = c >= 0.0 ? -(e / (1.0 + e)) : -(1.0 / (1.0 + e));
      aResult[1] = f;
      return 0;
    case kLogisticInterval: {
      const double a = -std::fabs(c);
      const double h = aArg[1];
      const LogisticTail high = logistic_tails(a + h);
      const double eLow = std::exp(a - h);
      const LogisticTail low = {eLow / (1.0 + eLow), 1.0 / (1.0 + eLow)};
      if (std::fabs(high.lower - low.lower) < 1.491668147e-153) return 1;
      interval_derivatives(c, high, low, aResult);
      return 0;
    }
    default:
      return 0;
  }
}

int zprbvlg(int code, double c, const LogisticHalfWidth& half, double* pValue, double* aDeriv) {
  const double a = -std::fabs(c);
  const double e = std::exp(a);
  if (code == kLogisticInterval) {
    double eLow = 0.0;
    if (interval_value(a, e, half, pValue, &eLow) != 0) return 1;
    const LogisticTail low = {eLow / (1.0 + eLow), 1.0 / (1.0 + eLow)};
    interval_derivatives(c, logistic_tails(a + half.h), low, aDeriv);
    return 0;
  }
  const double l = zln1px(e);
  const double m = l - a;
  if (code == kLogisticUpper) {
    *pValue = c > 0.0 ? m : l;
    aDeriv[0] = c >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
  } else {
    *pValue = c <= 0.0 ? m : l;
    aDeriv[0] = c >= 0.0 ? -(e / (1.0 + e)) : -(1.0 / (1.0 + e));
  }
  aDeriv[1] = e / ((1.0 + e) * (1.0 + e));
  return 0;
}

}  // namespace numeric
