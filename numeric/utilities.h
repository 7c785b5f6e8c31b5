#pragma once
// Small numeric utilities used across the module: integer maxima and minima, a missing-value scan
// of a vector, a power function that reports failures by status, and the negative log
// probabilities of the logistic distribution with their derivatives (the cumulative-logit
// likelihood of the logistic fitter). Pure functions: no state, allocation or messages.
//
// `zpower` takes its status first: `zpower(&status, x, p)`; callers written from the levelization's
// own notes must use this order.

#include <bit>
#include <cstdint>

#include "host/values.h"

namespace numeric {

// The host's ordinary missing value (host/values.h).
inline constexpr double kHostMissing = host::kMissing;

int max(int a, int b);
int min(int a, int b);
int64_t lmax(int64_t a, int64_t b);

// 1 when any of the first n values is not a number (compares unequal to itself), else 0; n <= 0
// gives 0.
int skMissArray(const double* aValue, int64_t n);

// Status of zpower.
inline constexpr int kPowerOk = 0;
inline constexpr int kPowerOverflow = 1;
inline constexpr int kPowerNegativeBase = 2;  // negative base with a power that is not an integer
inline constexpr int kPowerZeroBase = 3;      // zero base with a power <= 0

// x to the power p. Sets *pStatus to one of the kPower* values; after statuses 1 to 3 the result
// is the host's missing value. An underflow gives 0 with status 0. Integer powers whose result
// lies within 2^+-104 are formed by repeated squaring, others by the library power.
double zpower(int* pStatus, double x, double p);

// Codes of the logistic routines (standard logistic F(z) = 1 / (1 + e^-z)).
inline constexpr int kLogisticDensity = 0;    // -ln f(c)
inline constexpr int kLogisticUpper = -1;     // -ln(1 - F(c))
inline constexpr int kLogisticLower = -2;     // -ln F(c)
inline constexpr int kLogisticInterval = -3;  // -ln(F(c + h) - F(c - h)), pair (c, h)

// Stores into *pResult the negative log probability of `code` for the argument pair aArg (c, or
// c and h for the interval code). Returns 1 and stores nothing when the interval probability
// underflows (h or e^-|c| + e^-h at most the smallest normal double), else 0; an unknown code
// stores nothing and returns 0. `ignored` is kept for the calling convention.
int zprbllg(int code, const double* aArg, const void* ignored, double* pResult);

// Derivatives of the zprbllg quantity: codes 0, -1, -2 store the first and second derivatives in
// c; code -3 stores five values of L = -ln(F(c + h) - F(c - h)): dL/dc, d2L/dc2, dL/dh, d2L/dcdh,
// d2L/dh2. Returns 1 for code -3 when the interval probability is below 1.491668147e-153 (the
// values are then not valid), else 0.
int zprbwlg(int code, const double* aArg, const void* ignored, double* aResult);

// The parts of the interval code that depend on the half-width h alone, for many centres with the
// same h: h, e^-h, and q = ln(1 - e^-2h) (ln 2h for a tiny h).
struct LogisticHalfWidth {
  double h;
  double eMinusH;
  double q;
};
LogisticHalfWidth logistic_half_width(double h);

// zprbllg and zprbwlg of one argument at once, sharing their exponentials, with the same bits as
// the two calls: *pValue as zprbllg, aDeriv as zprbwlg (two values for codes -1 and -2, five for
// the interval code -3, whose half-width comes from `half`). Returns 1 and stores nothing when
// zprbllg would; otherwise the interval derivatives are stored also where zprbwlg withholds them
// (a probability below 1.491668147e-153 that its log still resolves). Codes -1, -2 and -3 only.
int zprbvlg(int code, double c, const LogisticHalfWidth& half, double* pValue, double* aDeriv);

}  // namespace numeric
