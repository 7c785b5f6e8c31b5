#pragma once
// Distribution functions and quantiles: the F upper-tail probability and the t quantile of the
// combination of estimates across imputations, the beta quantile, the normal distribution
// function and quantile, Mills' ratio, normal tails on the log scale, finite normal mixtures and a
// log-scale beta evaluator. Pure functions of their arguments (the mixture and beta evaluators
// work on caller records); invalid arguments or a failed evaluation give a status or a sentinel.
//
// The callers of this procedure use `zprbf` (F upper tail, sentinels -1 and -2; a NaN argument is
// invalid, as it is for `zibeta` and `zqt`), `zqt` (t quantile), `zprobin` (beta quantile) and
// `zprbnrm` (normal distribution function). No caller of this procedure uses `zprbfNew`, `zprbigs`,
// `DiffNormal`, `zmillsr`, `zlognrm`, `zprobit`, the normal mixture `zmxnorm`
// (`ComputeTheQuantile`, `SolveApproxF`) or the log-scale beta evaluator `zlogbet`
// (`ComputeTheProbability`, `UseLogScaleMethod`, `zldnbet`).

#include <cstdint>

namespace host {

// Sentinels of zprbf.
inline constexpr double kProbInvalidArgument = -1.0;  // f < 0, df1 <= 0 or df2 <= 0
inline constexpr double kProbBetaFailed = -2.0;       // the incomplete beta function failed

// P(F >= f) for the F distribution with df1 and df2 degrees of freedom (need not be integers).
// Returns kProbInvalidArgument (f < 0, a degree of freedom <= 0, or any argument NaN) or
// kProbBetaFailed in place of a probability; callers test for a negative result.
double zprbf(double f, double df1, double df2);

// The same probability into *pResult with a status: 0 success, -1 invalid arguments, -2
// incomplete-beta failure; after an error *pResult holds the host's missing value.
int zprbfNew(double* pResult, double f, double df1, double df2);

// The t quantile for lower-tail probability p and df > 0 degrees of freedom into *pResult: a
// series inverted by Newton's method near the median (|p - 1/2| < 0.001, df >= 1), else through the
// beta quantile. Returns 0; 1 for p <= 0, p >= 1, df <= 0 or a NaN p or df (*pResult untouched)
// and when the beta quantile fails or the series cannot be scaled (an infinite df) (*pResult then
// 0).
int zqt(double* pResult, double p, double df);

// The beta quantile: x with I_x(a, b) = p for a, b > 0, p in [0, 1] (the caller's duty), by
// Newton or second-order steps from a normal-deviate start. Returns 0; 1 when the incomplete beta
// function fails or 30 evaluations do not converge (*pResult then -1).
int zprobin(double* pResult, double p, double a, double b);

// Phi(x), the standard normal lower-tail probability.
double zprbnrm(double x);

// Lower-tail probability of the inverse Gaussian distribution with mean 1 and shape lambda; 0 for
// x = 0.
double zprbigs(double x, double lambda);

// Phi(a) - Phi(b); d is a - b as the caller knows it, used by the series when |a - b| < 1e-4.
double DiffNormal(double a, double b, double d);

// Mills' ratio (1 - Phi(x)) / phi(x) into *pResult; a continued fraction from x = 5 on. Returns 1
// when the fraction does not converge in 100 steps, else 0.
int zmillsr(double* pResult, double x);

// ln Phi(x), ln(1 - Phi(x)) and ln phi(x). Returns 1 when the Mills ratio fails, else 0.
int zlognrm(double* pLower, double* pUpper, double* pLogDensity, double x);

// The standard normal quantile of p in (0, 1): a rational start refined by Newton steps on the log
// scale (at most 30). The host's missing value for p outside (0, 1).
double zprobit(double p);

// Modes of a normal mixture evaluation.
inline constexpr int32_t kMixtureEvaluate = 1;       // log tails and log density at `point`
inline constexpr int32_t kMixtureLowerQuantile = 2;  // x with lower tail `probability`
inline constexpr int32_t kMixtureUpperQuantile = 4;  // x with upper tail `probability`

// A finite normal mixture held by the caller. The arrays are the caller's; zmxnorm normalises the
// weights in place and, for the quantile modes, sorts the components by mean.
struct NormalMixture {
  int32_t mode;  // kMixture*
  int32_t nComponent;
  double* aWeight;
  double* aMean;
  double* aSd;
  double point;        // evaluation point (kMixtureEvaluate)
  double probability;  // target tail probability (quantile modes)
  double lnLower;      // out: ln of the lower tail at `point`
  double lnUpper;      // out: ln of the upper tail at `point`
  double lnDensity;    // out: ln of the density at `point`
  double quantile;     // out: the quantile (quantile modes)
  int32_t bPrepared;   // set once the weights are normalised (and the components sorted)
  int32_t bSorted;
};

// Evaluates the mixture as its mode asks. Returns 0; 1 for a negative weight or standard
// deviation, no positive weight or an unknown mode; 2 when the quantile does not converge or the
// probability is outside (0, 1).
int zmxnorm(NormalMixture* pMixture);

// The mixture quantile for `pMixture->probability` (lower tail unless bUpper) into *pResult:
// brackets the target at the component means, which must be sorted (zmxnorm sorts them), then
// SolveApproxF. Returns 0 or 2.
int ComputeTheQuantile(NormalMixture* pMixture, bool bUpper, double* pResult);

// Solves ln G(x) = lnTarget inside the bracket [lo, hi] (G the lower or upper mixture tail) with
// safeguarded Newton steps on the log scale, relative tolerance 1e-7, at most 30 steps. Returns 0
// or 2 (no convergence).
int SolveApproxF(NormalMixture* pMixture, bool bUpper, double lnTarget, double lo, double hi,
                 double* pResult);

// Modes of the beta evaluator (bits, combinable).
inline constexpr int32_t kBetaProbability = 1;    // ln I_x(a, b) and ln(1 - I_x(a, b))
inline constexpr int32_t kBetaLogDensity = 2;     // ln of the density at x
inline constexpr int32_t kBetaLowerQuantile = 4;  // x with I_x(a, b) = probability
inline constexpr int32_t kBetaUpperQuantile = 8;  // x with 1 - I_x(a, b) = probability

struct BetaEvaluation {
  int32_t mode;  // kBeta* bits
  double a;
  double b;
  double x;            // evaluation point (bits 1, 2)
  double probability;  // target (bits 4, 8)
  double lnLower;      // out (bit 1)
  double lnUpper;      // out (bit 1)
  double lnDensity;    // out (bit 2)
  double quantile;     // out (bits 4, 8)
};

// Runs the evaluations the mode bits ask for. Returns 0; 1 for invalid arguments or a failed
// evaluation.
int zlogbet(BetaEvaluation* pRecord);

// ln I_x(a, b) and ln(1 - I_x(a, b)) from the continued fraction on the log scale. Returns 0, or 1
// when the fraction does not converge or the arguments are invalid.
int ComputeTheProbability(BetaEvaluation* pRecord);

// Refines the quantile of the record by Newton steps on the log scale from a zprobin-style start.
// Returns 0, or 1 when it does not converge in 50 steps.
int UseLogScaleMethod(BetaEvaluation* pRecord, bool bUpper);

// ln of the beta density at x into *pResult; at x = 0 ln b when a = 1, at x = 1 ln a when b = 1,
// otherwise the host's missing value at the ends. Returns 1 for x outside [0, 1] or a shape <= 0.
int zldnbet(double* pResult, double x, double a, double b);

}  // namespace host
