// Distribution functions and quantiles: the F upper-tail probability and the t quantile of the
// combination of estimates across imputations, the beta quantile, the normal distribution function
// and quantile, Mills' ratio, normal tails on the log scale, finite normal mixtures and a log-scale
// beta evaluator. Defines what host/probability.h declares.
#include "host/probability.h"

#include <algorithm>
#include <cmath>

#include "host/beta_fraction.h"
#include "host/special.h"
#include "host/values.h"

namespace host {

namespace {

// Computes tail probabilities and quantiles from the host's special functions. The F tail goes
// through the regularised incomplete beta, and the t quantile uses a series near the median or the
// beta quantile elsewhere. Normal tails are taken on the log scale, with Mills' ratio from 5 on.
// The quantiles start from a rational normal approximation and are refined by Newton steps held
// inside their range. The mixture and log-beta routines work in place on a caller's record whose
// mode picks evaluation or a quantile; a mixture is normalised and sorted once, flagged in the
// record.
constexpr double kUnderflowLog = -708.3964185;
constexpr double kLnSqrtTwoPi = 0.9189385332046728;
constexpr double kSqrtHalf = 0.7071067811865476;

// ln(1 - e^v) for v < 0.
double log_one_minus_exp(double v) {
  // ln(1 + (-e^v)) through zln1px; e.g. v = ln 0.25 gives ln 0.75.
  return zln1px(-std::exp(v));
}

}  // namespace

// Splits at 0 so each side uses the complementary function that avoids cancellation: erf for x >
// 0, erfc of -x/sqrt 2 otherwise; e.g. x = 0 gives erfc(0)/2 = 0.5.
double zprbnrm(double x) {
  if (x > 0.0) return (1.0 + zferf(x * kSqrtHalf)) / 2.0;
  return zferfc(-x * kSqrtHalf) / 2.0;
}

// Upper tail P(F > f) = I_x(df2/2, df1/2) with x = df2/(f df1 + df2); e.g. f = 1 with df1 = df2
// gives x = 0.5 and, by symmetry, 0.5.
double zprbf(double f, double df1, double df2) {
  if (!(f >= 0.0 && df2 > 0.0 && df1 > 0.0)) return kProbInvalidArgument;  // also for a NaN
  if (f == 0.0) return 1.0;
  const double x = df2 / (f * df1 + df2);
  // A huge f drives x to 0, whose tail is 0 without calling zibeta.
  if (x == 0.0) return 0.0;
  double result = 0.0;
  double density = 0.0;
  if (zibeta(&result, &density, x, df2 / 2.0, df1 / 2.0) != 0) return kProbBetaFailed;
  return result;
}

// Maps the two sentinels of zprbf, compared exactly, to -1 (invalid arguments) and -2 (beta
// failure), and stores the missing value in those cases.
int zprbfNew(double* pResult, double f, double df1, double df2) {
  const double prob = zprbf(f, df1, df2);
  if (prob == kProbInvalidArgument || prob == kProbBetaFailed) {
    *pResult = kMissing;
    return prob == kProbInvalidArgument ? -1 : -2;
  }
  *pResult = prob;
  return 0;
}

// Solves I_x(a, b) = p for x. Ends 0 and 1 are answered directly.
int zprobin(double* pResult, double p, double a, double b) {
  if (p == 0.0) {
    *pResult = 0.0;
    return 0;
  }
  if (p == 1.0) {
    *pResult = 1.0;
    return 0;
  }
  // For p > 0.5 it solves 1 - p with the shapes swapped and reflects the answer, so the start
  // below sees a lower tail of at most 0.5.
  const bool bReflect = p > 0.5;
  if (bReflect) {
    p = 1.0 - p;
    std::swap(a, b);
  }
  // Rational approximation of the normal quantile for tail p; e.g. p = 0.5 gives s ≈ 1.1774 and a
  // ratio ≈ 1.1774, so z ≈ 0.
  const double s = std::sqrt(-2.0 * std::log(p));
  const double z = s - (2.30753 + 0.27061 * s) / (1.0 + 0.99229 * s + 0.04481 * s * s);

  // With both shapes above 1 it uses a second-order start and second-order steps; otherwise a
  // normal approximation around the mean a/(a+b) with the beta's variance.
  const bool bSecondOrder = a > 1.0 && b > 1.0;
  double x;
  if (bSecondOrder) {
    const double lambda = (z * z - 3.0) / 6.0;
    const double ra = 1.0 / (2.0 * a - 1.0);
    const double rb = 1.0 / (2.0 * b - 1.0);
    const double h = 2.0 / (ra + rb);
    const double w = z * std::sqrt(lambda + h) / h - (rb - ra) * (lambda + 0.8333 - 0.6666 / h);
    x = a / (a + b * std::exp(2.0 * w));
  } else {
    x = a / (a + b) - z * std::sqrt(a * b / ((a + b) * (a + b) * (a + b + 1.0)));
    // A start below 1e-9 is replaced by p^(1/a).
    if (x < 1e-9) x = std::exp(std::log(p) / a);
  }

  *pResult = -1.0;
  for (int iEval = 0; iEval < 30; ++iEval) {
    double prob = 0.0;
    double density = 0.0;
    if (zibeta(&prob, &density, x, a, b) != 0) return 1;
    double xNew;
    // A density too small to divide by sends the step to an end, which the clamp below turns into
    // halfway: 0 gives x/2, 1 gives (x+1)/2.
    if (density < 5.562684646268004e-305) {
      xNew = prob > p ? 0.0 : 1.0;
    } else {
      const double residual = prob - p;
      // The second-order step corrects the residual/density step by the density's log-derivative
      // (a-1)/x - (b-1)/(1-x).
      const double step =
          bSecondOrder
              ? residual / (density - 0.5 * ((a - 1.0) / x - (b - 1.0) / (1.0 - x)) * residual)
              : residual / density;
      xNew = x - step;
    }
    // Steps leaving (0, 1) go halfway to the crossed end instead; e.g. x = 0.4 stepping to 1.2
    // becomes 0.7.
    if (xNew >= 1.0) {
      xNew = (x + 1.0) / 2.0;
    } else if (xNew <= 0.0) {
      xNew = x / 2.0;
    }
    x = xNew;
    // The test is relative to p and uses the tail at the x before this step, while the stepped x
    // is returned.
    if (std::fabs(prob - p) < 1e-7 * p) {
      *pResult = bReflect ? 1.0 - x : x;
      return 0;
    }
  }
  return 1;
}

// Returns 1 for p outside (0, 1) or df <= 0, before anything is written.
int zqt(double* pResult, double p, double df) {
  if (!(p > 0.0 && p < 1.0 && df > 0.0)) return 1;  // also for a NaN p or df
  *pResult = 0.0;
  double h = p - 0.5;
  // Within 0.001 of the median with df >= 1, h = p - 0.5 is scaled by sqrt(df) B(1/2, df/2), the
  // reciprocal of the t density at 0, giving a first-order t.
  if (std::fabs(h) < 0.001 && df >= 1.0) {
    // Near the median: invert the series of the distribution function in t.
    h *= std::exp(zlbeta(0.5, df / 2.0) + 0.5 * std::log(df));
    // An infinite df makes the scale a NaN (infinity times 0 inside the log beta): a failure, as
    // the beta branch reports for shapes it cannot take, not a NaN quantile with success.
    if (std::isnan(h)) return 1;
    // So small a first-order value is returned as is.
    if (std::fabs(h) < 1.053671212772351e-8) {
      *pResult = h;
      return 0;
    }
    // Newton iteration on the series of the distribution in t, with z = 1/df; the negated test
    // below also stops on a NaN.
    const double z = 1.0 / df;
    const double o = (1.0 - z) * (1.0 + z);
    double t = h;
    for (;;) {
      const double u = t * t;
      const double tNew = t - (t * (1.0 - u * ((1.0 + z) / 6.0 + o * u / 40.0)) - h) /
                                  (1.0 - u * (0.5 * (1.0 + z) + 0.125 * o * u));
      const bool bDone = !(std::fabs(t - tNew) > std::fabs(1e-7 * tNew));
      t = tNew;
      if (bDone) break;
    }
    *pResult = t;
    return 0;
  }
  // Elsewhere the two-tailed probability q = 2 min(p, 1-p) and the beta quantile x of I_x(df/2,
  // 1/2) = q give |t| = sqrt(df(1-x)/x), signed by the side of p; e.g. df = 1, p = 0.75: q = 0.5,
  // x = 0.5, t = 1.
  const double twoTail = p > 0.5 ? 2.0 * (1.0 - p) : 2.0 * p;
  double x = 0.0;
  if (zprobin(&x, twoTail, df / 2.0, 0.5) != 0) return 1;
  const double t = std::sqrt(df * (1.0 - x) / x);
  *pResult = p <= 0.5 ? -t : t;
  return 0;
}

// Distribution function at x of the inverse Gaussian with mean 1 and shape lambda:
// Phi(sqrt(lambda)(sqrt x - 1/sqrt x)) plus e^(2 lambda) times erfc(h)/2. Non-positive x gives 0.
double zprbigs(double x, double lambda) {
  if (x <= 0.0) return 0.0;
  const double rootX = std::sqrt(x);
  const double first = zprbnrm(std::sqrt(lambda) * (rootX - 1.0 / rootX));
  const double h = std::sqrt(lambda / 2.0) * (rootX + 1.0 / rootX);
  double second;
  // Past h = 4 the exponent 2 lambda - h^2 is formed once, so a large e^(2 lambda) and a tiny
  // erfc(h) are never multiplied apart; the tail factor carries the rest, and an exponent below
  // kUnderflowLog gives 0.
  if (h > 4.0) {
    const double exponent = 2.0 * lambda - h * h;
    second = exponent < kUnderflowLog
                 ? 0.0
                 : (std::exp(exponent) / h) * detail::erfc_tail_factor(h) / 2.0;
  } else {
    second = std::exp(2.0 * lambda) * zferfc(h) / 2.0;
  }
  return first + second;
}

// Returns Phi(a) - Phi(b). Only the near branch reads d, the step from b, whose Taylor series in d
// replaces a difference of two close values.
double DiffNormal(double a, double b, double d) {
  if (std::fabs(a - b) < 1e-4) {
    // Taylor series of Phi(b + d) - Phi(b) in d: phi(b) times the Hermite polynomial terms.
    const double density = std::exp(-b * b / 2.0 - kLnSqrtTwoPi);
    const double series =
        d * (1.0 + d * (-b / 2.0 + d * ((b * b - 1.0) / 6.0 - d * (b * b * b - 3.0 * b) / 24.0)));
    return density * series;
  }
  // With both positive, the difference of upper tails avoids cancelling two values near 1.
  if (a > 0.0 && b > 0.0) return zprbnrm(-b) - zprbnrm(-a);
  return zprbnrm(a) - zprbnrm(b);
}

// Mills' ratio (1 - Phi(x))/phi(x). Below 5 it is formed directly, and below -10 the tail Phi(-x)
// is taken as 1.
int zmillsr(double* pResult, double x) {
  if (x < 5.0) {
    if (x < -10.0) {
      *pResult = std::exp(x * x / 2.0 + kLnSqrtTwoPi);
    } else {
      *pResult = std::exp(x * x / 2.0 + kLnSqrtTwoPi) * zprbnrm(-x);
    }
    return 0;
  }
  // 1/(x + 1/(x + 2/(x + 3/(x + ...)))) by the modified Lentz method.
  constexpr double kTiny = 1e-300;
  double value = x;
  double c = x;
  double d = 0.0;
  for (int k = 1; k <= 100; ++k) {
    d = x + k * d;
    if (d == 0.0) d = kTiny;
    c = x + k / c;
    if (c == 0.0) c = kTiny;
    d = 1.0 / d;
    const double delta = c * d;
    value *= delta;
    if (std::fabs(delta - 1.0) < 5.551115123125785e-16) {
      *pResult = 1.0 / value;
      return 0;
    }
  }
  *pResult = 1.0 / value;
  return 1;
}

int zlognrm(double* pLower, double* pUpper, double* pLogDensity, double x) {
  const double y = std::fabs(x);
  *pLogDensity = -x * x / 2.0 - kLnSqrtTwoPi;
  double smaller;
  if (y >= 5.0) {
    double mills = 0.0;
    if (zmillsr(&mills, y) != 0) return 1;
    smaller = std::log(mills) - y * y / 2.0 - kLnSqrtTwoPi;
  } else {
    smaller = std::log(zferfc(y * kSqrtHalf) / 2.0);
  }
  const double larger = log_one_minus_exp(smaller);
  if (x >= 0.0) {
    *pUpper = smaller;
    *pLower = larger;
  } else {
    *pLower = smaller;
    *pUpper = larger;
  }
  return 0;
}

double zprobit(double p) {
  // The missing value for p outside (0, 1), NaN included.
  if (!(p > 0.0 && p < 1.0)) return kMissing;
  const bool bReflect = p > 0.5;
  const double q = bReflect ? 1.0 - p : p;
  // Start: the rational approximation in s = sqrt(-2 ln q) (lower tail, so negated).
  const double s = std::sqrt(-2.0 * std::log(q));
  double z = -(s - (2.30753 + 0.27061 * s) / (1.0 + 0.99229 * s + 0.04481 * s * s));
  // Newton steps on ln Phi(z) = ln q.
  const double lnTarget = std::log(q);
  for (int iStep = 0; iStep < 30; ++iStep) {
    double lower = 0.0, upper = 0.0, logDensity = 0.0;
    if (zlognrm(&lower, &upper, &logDensity, z) != 0) break;
    // Newton on ln Phi(z) = ln q: the derivative is phi/Phi, so the step is (ln Phi - ln q)
    // Phi/phi, formed from log differences to stay finite far in the tail.
    const double step = (lower - lnTarget) * std::exp(lower - logDensity);
    z -= step;
    if (std::fabs(step) <= 1e-16 * std::max(1.0, std::fabs(z))) break;
  }
  return bReflect ? -z : z;
}

// ---- Normal mixtures ----

namespace {

// Standard deviations below it, 0 included, are raised to it so a point-mass component can still
// be divided by.
constexpr double kSdFloor = 1.053671212772351e-8;

// ln of the lower tail, upper tail and density of the mixture at x.
void mixture_logs(const NormalMixture& m, double x, double* pLower, double* pUpper,
                  double* pDensity) {
  double lower = -INFINITY, upper = -INFINITY, density = -INFINITY;
  // Components with non-positive or NaN weight are skipped. Each adds ln w plus its log tail, the
  // density also -ln sd, and the first term is taken as is. With no such component all three stay
  // -infinity.
  for (int32_t k = 0; k < m.nComponent; ++k) {
    if (!(m.aWeight[k] > 0.0)) continue;
    const double sd = std::max(m.aSd[k], kSdFloor);
    const double z = (x - m.aMean[k]) / sd;
    double lo = 0.0, up = 0.0, ld = 0.0;
    zlognrm(&lo, &up, &ld, z);
    const double lw = std::log(m.aWeight[k]);
    lower = lower == -INFINITY ? lw + lo : zlnSumOfExp(lower, lw + lo);
    upper = upper == -INFINITY ? lw + up : zlnSumOfExp(upper, lw + up);
    const double term = lw + ld - std::log(sd);
    density = density == -INFINITY ? term : zlnSumOfExp(density, term);
  }
  *pLower = lower;
  *pUpper = upper;
  *pDensity = density;
}

// Normalises the weights and, when asked, sorts the components by mean (shell sort, halving
// gaps). Returns 1 for a negative weight or standard deviation or no positive weight.
int prepare_mixture(NormalMixture* pMixture, bool bSort) {
  // Runs once per record, by its flags. Weights 2 and 6 become 0.25 and 0.75, and the sort moves
  // weights and deviations with their means, which the quantile search scans in order.
  NormalMixture& m = *pMixture;
  if (m.bPrepared == 0) {
    double total = 0.0;
    for (int32_t k = 0; k < m.nComponent; ++k) {
      if (m.aWeight[k] < 0.0 || m.aSd[k] < 0.0) return 1;
      total += m.aWeight[k];
    }
    if (!(total > 0.0)) return 1;
    for (int32_t k = 0; k < m.nComponent; ++k) m.aWeight[k] /= total;
    m.bPrepared = 1;
  }
  if (bSort && m.bSorted == 0) {
    for (int32_t gap = m.nComponent / 2; gap > 0; gap /= 2) {
      for (int32_t i = gap; i < m.nComponent; ++i) {
        for (int32_t j = i - gap; j >= 0 && m.aMean[j] > m.aMean[j + gap]; j -= gap) {
          std::swap(m.aMean[j], m.aMean[j + gap]);
          std::swap(m.aWeight[j], m.aWeight[j + gap]);
          std::swap(m.aSd[j], m.aSd[j + gap]);
        }
      }
    }
    m.bSorted = 1;
  }
  return 0;
}

}  // namespace

int SolveApproxF(NormalMixture* pMixture, bool bUpper, double lnTarget, double lo, double hi,
                 double* pResult) {
  // Safeguarded Newton inside [lo, hi]. Each step narrows the bracket by the side of the target x
  // is on, and a step leaving it is replaced by bisection.
  double x = 0.5 * (lo + hi);
  for (int iStep = 0; iStep < 30; ++iStep) {
    double lower = 0.0, upper = 0.0, density = 0.0;
    mixture_logs(*pMixture, x, &lower, &upper, &density);
    const double g = (bUpper ? upper : lower) - lnTarget;
    // Keep the bracket: the lower tail grows with x, the upper tail falls.
    if ((g < 0.0) != bUpper) {
      lo = x;
    } else {
      hi = x;
    }
    // d ln(tail)/dx = +-density/tail, negative for the upper tail.
    const double slope = std::exp(density - (bUpper ? upper : lower)) * (bUpper ? -1.0 : 1.0);
    double xNew = x - g / slope;
    if (!(xNew > lo && xNew < hi)) xNew = 0.5 * (lo + hi);
    const double change = std::fabs(xNew - x);
    x = xNew;
    if (change <= 1e-7 * std::max(1.0, std::fabs(x))) {
      *pResult = x;
      return 0;
    }
  }
  *pResult = x;
  // Status 2 after 30 steps, with the last x still stored.
  return 2;
}

int ComputeTheQuantile(NormalMixture* pMixture, bool bUpper, double* pResult) {
  NormalMixture& m = *pMixture;
  const double target = m.probability;
  // Status 2 for a target outside (0, 1) or no positive weight.
  if (!(target > 0.0 && target < 1.0)) return 2;
  const double lnTarget = std::log(target);
  // ln of the tail being matched (lower or upper) at x.
  auto tail_at = [&](double x) {
    double lower = 0.0, upper = 0.0, density = 0.0;
    mixture_logs(m, x, &lower, &upper, &density);
    return bUpper ? upper : lower;
  };
  // passed(x): the tail has reached the target; false below the quantile, true from it on.
  auto passed = [&](double x) {
    const double tail = tail_at(x);
    return bUpper ? tail <= lnTarget : tail >= lnTarget;
  };
  int32_t iFirst = -1, iLast = -1;
  for (int32_t k = 0; k < m.nComponent; ++k) {
    if (m.aWeight[k] > 0.0) {
      if (iFirst < 0) iFirst = k;
      iLast = k;
    }
  }
  if (iFirst < 0) return 2;
  double lo = 0.0, hi = 0.0;
  const bool bBelowFirst = passed(m.aMean[iFirst]);
  const bool bAboveLast = !passed(m.aMean[iLast]);
  // When the target is already reached at the first mean, the quantile lies below it; when it is
  // not reached at the last mean, above it. Then it steps out by max(|z|, 1) sd from that mean,
  // doubling up to 60 times.
  if (bBelowFirst || bAboveLast) {
    // Beyond an extreme mean: step out from it by that component's own quantile, doubling.
    const int32_t k = bBelowFirst ? iFirst : iLast;
    const double sd = std::max(m.aSd[k], kSdFloor);
    double reach = std::max(std::fabs(zprobit(target)), 1.0) * sd;
    bool bFound = false;
    for (int iTry = 0; iTry < 60 && !bFound; ++iTry, reach *= 2.0) {
      const double edge = bBelowFirst ? m.aMean[k] - reach : m.aMean[k] + reach;
      if (passed(edge) != bBelowFirst) {
        lo = bBelowFirst ? edge : m.aMean[k];
        hi = bBelowFirst ? m.aMean[k] : edge;
        bFound = true;
      }
    }
    if (!bFound) return 2;
  } else {
    // Between two neighbouring means.
    double previous = m.aMean[iFirst];
    for (int32_t k = iFirst + 1; k <= iLast; ++k) {
      if (!(m.aWeight[k] > 0.0)) continue;
      if (passed(m.aMean[k])) {
        lo = previous;
        hi = m.aMean[k];
        break;
      }
      previous = m.aMean[k];
    }
  }
  return SolveApproxF(pMixture, bUpper, lnTarget, lo, hi, pResult);
}

int zmxnorm(NormalMixture* pMixture) {
  NormalMixture& m = *pMixture;
  const bool bQuantile = m.mode == kMixtureLowerQuantile || m.mode == kMixtureUpperQuantile;
  // Status 1 for an unknown mode or weights prepare_mixture refuses. Quantile modes also sort, and
  // their status is that of ComputeTheQuantile.
  if (!bQuantile && m.mode != kMixtureEvaluate) return 1;
  if (prepare_mixture(pMixture, bQuantile) != 0) return 1;
  if (!bQuantile) {
    mixture_logs(m, m.point, &m.lnLower, &m.lnUpper, &m.lnDensity);
    return 0;
  }
  return ComputeTheQuantile(pMixture, m.mode == kMixtureUpperQuantile, &m.quantile);
}

// ---- Log-scale beta evaluator ----

int zldnbet(double* pResult, double x, double a, double b) {
  // Log beta density. At x = 0 it is finite only for a = 1, giving ln b; at x = 1 only for b = 1,
  // giving ln a. Other end values give the missing value.
  if (x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) return 1;
  if (x == 0.0) {
    *pResult = a == 1.0 ? std::log(b) : kMissing;
    return 0;
  }
  if (x == 1.0) {
    *pResult = b == 1.0 ? std::log(a) : kMissing;
    return 0;
  }
  *pResult = (a - 1.0) * std::log(x) + (b - 1.0) * zln1px(-x) - zlbeta(a, b);
  return 0;
}

int ComputeTheProbability(BetaEvaluation* pRecord) {
  BetaEvaluation& r = *pRecord;
  const double x = r.x, a = r.a, b = r.b;
  if (x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) return 1;
  // Exact ends: the log tails are -infinity and 0.
  if (x == 0.0 || x == 1.0) {
    r.lnLower = x == 0.0 ? -INFINITY : 0.0;
    r.lnUpper = x == 0.0 ? 0.0 : -INFINITY;
    return 0;
  }
  // The symmetry switch may swap the problem; the fraction's tail is then the upper one, and
  // bSwitch assigns the sides.
  const auto [bSwitch, p, q, y, pp] = detail::beta_symmetry_switch(x, a, b);
  double k = 0.0;
  if (!detail::beta_continued_fraction(pp, q, y, &k)) return 1;
  // ln of y times the density, then of the fraction's factor.
  const double lnYDensity = p * std::log(y) + (q - 1.0) * zln1px(-y) - zlbeta(a, b);
  const double lnFactor = p >= 1.0
                              ? std::log(k) - std::log(pp)
                              : std::log(((1.0 - y) + (pp + q - 1.0) * y * k / pp) / (pp - 1.0));
  const double lnPart = lnYDensity + lnFactor;
  // Clamping at 0 keeps ln(1 - e^v) defined when rounding pushes lnPart above 0.
  const double lnRest = log_one_minus_exp(std::min(lnPart, 0.0));
  r.lnLower = bSwitch ? lnRest : lnPart;
  r.lnUpper = bSwitch ? lnPart : lnRest;
  return 0;
}

int UseLogScaleMethod(BetaEvaluation* pRecord, bool bUpper) {
  BetaEvaluation& r = *pRecord;
  const double lnTarget = std::log(r.probability);
  double x = 0.0;
  // Start as the beta quantile does; a failed start falls back to the mean.
  if (zprobin(&x, bUpper ? 1.0 - r.probability : r.probability, r.a, r.b) != 0 || !(x > 0.0) ||
      !(x < 1.0)) {
    x = r.a / (r.a + r.b);
  }
  BetaEvaluation trial = r;
  for (int iStep = 0; iStep < 50; ++iStep) {
    trial.x = x;
    if (ComputeTheProbability(&trial) != 0) return 1;
    double lnDensity = 0.0;
    zldnbet(&lnDensity, x, r.a, r.b);
    const double lnTail = bUpper ? trial.lnUpper : trial.lnLower;
    // d ln(tail)/dx = +-density / tail.
    const double slope = std::exp(lnDensity - lnTail) * (bUpper ? -1.0 : 1.0);
    double xNew = x - (lnTail - lnTarget) / slope;
    // Steps leaving (0, 1) go halfway to the crossed end, as in zprobin; status 1 after 50 steps.
    if (xNew >= 1.0) {
      xNew = (x + 1.0) / 2.0;
    } else if (xNew <= 0.0) {
      xNew = x / 2.0;
    }
    const double change = std::fabs(xNew - x);
    x = xNew;
    if (change <= 1e-15 * x || std::fabs(lnTail - lnTarget) < 1e-14) {
      r.quantile = x;
      return 0;
    }
  }
  return 1;
}

int zlogbet(BetaEvaluation* pRecord) {
  BetaEvaluation& r = *pRecord;
  if (r.a <= 0.0 || r.b <= 0.0) return 1;
  // The mode bits are served in order: probability, log density, then quantile. The first failure
  // returns 1, leaving earlier outputs written.
  if ((r.mode & kBetaProbability) != 0 && ComputeTheProbability(pRecord) != 0) return 1;
  if ((r.mode & kBetaLogDensity) != 0 && zldnbet(&r.lnDensity, r.x, r.a, r.b) != 0) return 1;
  if ((r.mode & (kBetaLowerQuantile | kBetaUpperQuantile)) != 0) {
    if (!(r.probability > 0.0 && r.probability < 1.0)) return 1;
    if (UseLogScaleMethod(pRecord, (r.mode & kBetaUpperQuantile) != 0) != 0) return 1;
  }
  return 0;
}

}  // namespace host
