#pragma once
// Special functions beneath the probability routines and the logistic-link probabilities: the
// regularized incomplete beta function with the beta density, log beta and log gamma with the
// Stirling correction, an accurate ln(1 + x), and the error function and its complement. Pure
// double-precision functions; invalid arguments give a status or a sentinel.

#include <cstdint>

namespace host {

// Sentinels.
inline constexpr double kLogBetaInvalid = 99.0;    // zlbeta with a shape <= 0
inline constexpr double kLogGammaInvalid = -99.0;  // zlgamma with x <= smallest normal double

// Regularized incomplete beta I_x(a, b) (clamped to [0, 1]) into *pResult and the beta density at
// x into *pDensity (0 at x = 0 and x = 1, and where the log density underflows). Method: a
// continued fraction in x / (1 - x) with the symmetry switch above the mean plus two standard
// deviations, the p + 1 recurrence for a first shape below 1, and the normal approximation of the
// F distribution when the fraction does not converge and both shapes are large. Returns 0; -1 for
// x outside [0, 1] or a shape <= 0 (a NaN x or shape counts as outside), and when the fraction
// does not converge and the approximation does not apply (then *pResult = -1, *pDensity = 0); 1
// when a shape exceeds 2^53 (nothing stored).
int zibeta(double* pResult, double* pDensity, double x, double a, double b);

// ln B(a, b); kLogBetaInvalid for a <= 0 or b <= 0. Stirling's series once max(a, b) >= 15.
double zlbeta(double a, double b);

// ln Gamma(x) for x > 0 (rational approximations on (1, 2] after reduction; Stirling's series from
// 15); kLogGammaInvalid for x at most the smallest normal double.
double zlgamma(double x);

// The Stirling-series correction ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)), six terms;
// meant for large x.
double zlgbern(double x);

// ln(1 + x), accurate for small |x| (a rational form in x / (x/2 + 1) for |x| <= 1/32).
double zln1px(double x);

// erf(x) and erfc(x) by Cody's rational Chebyshev approximations.
double zferf(double x);
double zferfc(double x);

// Multivariate log gamma ln Gamma_p(x) into *pResult (preset to the host's missing value).
// Returns 1 when h = x - (p - 1)/2 <= 0, p <= 0 or a log gamma fails, else 0.
int zlgammaMV(int64_t p, double* pResult, double x);

// Multivariate log beta ln Gamma_p(a) + ln Gamma_p(b) - ln Gamma_p(a + b) into *pResult. Returns 1
// when a or b <= (p - 1)/2, p < 1 or a log gamma fails, else 0.
int zlbetaMV(int64_t p, double* pResult, double a, double b);

// ln(e^a + e^b) without overflow.
double zlnSumOfExp(double a, double b);

// Constants of the beta integrand x^c1 (1 + x)^-c2 e^-c0 of a numerical integration.
struct BetaIntegrandRecord {
  double c0;
  double c1;
  double c2;
  int32_t bRescale;  // nonzero: subtract the largest integer part of the exponent seen so far
  double shift;      // that integer part, kept between calls (start it at 0)
};

// The integrand at x > 0, as exp(c1 ln x - c0 - c2 ln(1 + x)), rescaled as the record asks.
double BetaIntegrand(BetaIntegrandRecord* pRecord, double x);

}  // namespace host
