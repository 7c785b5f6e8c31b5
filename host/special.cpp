// Special functions beneath the probability routines and the logistic-link probabilities: the
// regularized incomplete beta function with the beta density, log beta and log gamma with the
// Stirling correction, an accurate ln(1 + x), and the error function and its complement. Defines
// what host/special.h declares.
#include "host/special.h"

#include <algorithm>
#include <cmath>

#include "host/beta_fraction.h"
#include "host/probability.h"
#include "host/values.h"

namespace host {

namespace {

// Log densities and negated squared erfc arguments below this are treated as underflowing to zero
// (see erfc_positive and zibeta).
constexpr double kUnderflowLog = -708.3964185;
// zibeta refuses a shape above this with status 1 and stores nothing.
constexpr double kTwoTo53 = 9007199254740992.0;

// Coefficients of Cody's rational approximations to erf and erfc (CALERF), in its order.
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
// kC and kD serve erfc_positive for 0.46875 < y <= 4; kP and kQ below serve erfc_tail_factor for y
// > 4.
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};

// erf(x) for |x| <= 0.46875.
double erf_near_zero(double x) {
  const double y = std::fabs(x);
  // Below the cutoff the square is replaced by 0, which leaves x * kA[3] / kB[3] and keeps a
  // subnormal square out of the sums.
  const double t = y > 4.2e-16 ? x * x : 0.0;
  // The last numerator coefficient (kA[4]) starts the loop as the leading term, then kA[0..2] are
  // folded in; kC[8] and kP[5] play the same part in the other two loops.
  double xnum = kA[4] * t;
  double xden = t;
  for (int i = 0; i < 3; ++i) {
    xnum = (xnum + kA[i]) * t;
    xden = (xden + kB[i]) * t;
  }
  return x * (xnum + kA[3]) / (xden + kB[3]);
}

// erfc(y) for y > 0.46875.
double erfc_positive(double y) {
  // Beyond this bound the result is 0 outright, before any exp is evaluated.
  if (y > 1003.7843389117924) return 0.0;
  if (y <= 4.0) {
    double xnum = kC[8] * y;
    double xden = y;
    for (int i = 0; i < 7; ++i) {
      xnum = (xnum + kC[i]) * y;
      xden = (xden + kD[i]) * y;
    }
    return std::exp(-y * y) * ((xnum + kC[7]) / (xden + kD[7]));
  }
  const double ysq = y * y;
  // exp(-y*y) would underflow here, so 0 is returned directly.
  if (-ysq < kUnderflowLog) return 0.0;
  return (std::exp(-ysq) / y) * detail::erfc_tail_factor(y);
}

// Horner evaluation from the highest coefficient down.
template <size_t N>
double horner(const double (&aCoef)[N], double t) {
  // aCoef[0] is the highest power and the last entry the constant term, so kQ1 and kQ2 end in a
  // constant 1.
  double v = aCoef[0];
  for (size_t i = 1; i < N; ++i) v = v * t + aCoef[i];
  return v;
}

// kP1/kQ1 give ln Gamma(z) as t * P / Q with t = z - 1 for z in [1, 1.5); kP2/kQ2 do so with t = z
// - 2 for z in [1.5, 2].
constexpr double kP1[7] = {0.002126546376940967, 0.05692342633165193, 0.36252537533106266,
                           0.7494577256954738,   0.2079812846119617,  -0.8017986934675778,
                           -0.5772156649015329};
constexpr double kQ1[7] = {0.0005124543681927987,
                           0.026724016735058816,
                           0.31469269123782706,
                           1.4276752135116328,
                           2.9550965510668346,
                           2.8139668163177345,
                           1.0};
constexpr double kP2[7] = {9.627912858833401e-05, 0.004410493669232917, 0.05678875296955259,
                           0.3098673634213962,    0.8058203645027399,   0.9712118746069075,
                           0.42278433509846713};
constexpr double kQ2[7] = {2.1326962979603636e-05,
                           0.0016767266689027731,
                           0.03194668377437606,
                           0.24611091348667924,
                           0.8949255863507323,
                           1.5344580849517535,
                           1.0};

}  // namespace

namespace detail {

BetaSwitch beta_symmetry_switch(double x, double a, double b) {
  // s / (a + b) is the beta standard deviation, so the first test is x above the mean a / (a + b)
  // plus two deviations. Example a = 2, b = 3, x = 0.9: s = 1 and 4.5 > 4, so p = 3, q = 2, y =
  // 0.1, pp = 3.
  const double s = std::sqrt(a * b / (a + b + 1.0));
  const bool bSwitch = x * (a + b) > a + 2.0 * s || 6.0 * x + x * (a + b) > a + 3.0;
  const double p = bSwitch ? b : a;
  // A first shape below 1 is raised to pp = p + 1; zibeta steps back down with the recurrence
  // where it forms f.
  return {bSwitch, p, bSwitch ? a : b, bSwitch ? 1.0 - x : x, p < 1.0 ? p + 1.0 : p};
}

bool beta_continued_fraction(double pp, double q, double y, double* pK) {
  const double w = y / (1.0 - y);
  // Two terms per pass: the odd term updates (n2, m2), the even term (n1, m1).
  double n1 = 1.0, n2 = 0.0, m1 = 1.0, m2 = 1.0;
  double k = 1.0;
  double kPrevious = 0.0;
  for (int iPass = 1; iPass <= 399; ++iPass) {
    // The test sits at the top of the pass, so the first pass always runs (k = 1 against 0); after
    // 399 passes without settling, the last k is stored and false returned.
    if (std::fabs(k - kPrevious) < 8.881784197001256e-16 * k) {
      *pK = k;
      return true;
    }
    kPrevious = k;
    const double j = iPass;
    const double cOdd =
        (j - q) * (pp + j - 1.0) * w / ((pp + 2.0 * j - 2.0) * (pp + 2.0 * j - 1.0));
    n2 = n1 + cOdd * n2;
    m2 = m1 + cOdd * m2;
    const double cEven = j * (pp + q + j - 1.0) * w / ((pp + 2.0 * j - 1.0) * (pp + 2.0 * j));
    n1 = n2 + cEven * n1;
    m1 = m2 + cEven * m1;
    // A zero denominator gives the largest double instead of a division by zero.
    k = m1 == 0.0 ? 1.7976931348623157e308 : n1 / m1;
    int e = 0;
    std::frexp(m1, &e);
    // Once m1's binary exponent leaves ±354, all four terms are scaled by one power of two; that
    // is exact and leaves n1 / m1 and the later updates' ratios unchanged.
    if (e > 354 || e < -354) {
      n1 = std::ldexp(n1, -e);
      n2 = std::ldexp(n2, -e);
      m1 = std::ldexp(m1, -e);
      m2 = std::ldexp(m2, -e);
    }
  }
  *pK = k;
  return false;
}

double erfc_tail_factor(double y) {
  const double z = 1.0 / (y * y);
  double xnum = kP[5] * z;
  double xden = z;
  for (int i = 0; i < 4; ++i) {
    xnum = (xnum + kP[i]) * z;
    xden = (xden + kQ[i]) * z;
  }
  const double r = z * (xnum + kP[4]) / (xden + kQ[4]);
  // The asymptotic factor; erfc_positive multiplies it by exp(-y²) / y.
  return 0.5641895835477563 - r;
}

}  // namespace detail

double zferf(double x) {
  const double y = std::fabs(x);
  if (y <= 0.46875) return erf_near_zero(x);
  // erf(-x) = -erf(x), so only |x| reaches erfc_positive.
  const double e = 1.0 - erfc_positive(y);
  return x < 0.0 ? -e : e;
}

double zferfc(double x) {
  const double y = std::fabs(x);
  if (y <= 0.46875) return 1.0 - erf_near_zero(x);
  const double e = erfc_positive(y);
  // erfc(-y) = 2 - erfc(y).
  return x < 0.0 ? 2.0 - e : e;
}

double zln1px(double x) {
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  // g = 2x / (x + 2) and ln(1 + x) = g + g³/12 + ..., the rational factor carrying the higher
  // terms; x = 0 gives exactly 0.
  const double g = x / (0.5 * x + 1.0);
  const double g2 = g * g;
  return g + g * g2 * (-0.0023812878804825234 * g2 + 0.08333333333333427) /
                 (1.0 - 0.178575454351365 * g2);
}

double zlgbern(double x) {
  const double y = 1.0 / (x * x);
  return (1.0 / x) *
         (1.0 / 12.0 + y * (-1.0 / 360.0 +
                            y * (1.0 / 1260.0 +
                                 y * (-1.0 / 1680.0 + y * (1.0 / 1188.0 - y * 691.0 / 360360.0)))));
}

double zlgamma(double x) {
  constexpr double kHalfUlp = 1.110223024625157e-16;
  // Zero, negatives and subnormals all get the sentinel.
  if (x <= 2.225073858507202e-308) return kLogGammaInvalid;
  // ln Gamma is exactly 0 at 1 and 2, so arguments within half an ulp of them skip the
  // approximation.
  if (std::fabs(x - 1.0) < kHalfUlp || std::fabs(x - 2.0) < kHalfUlp) return 0.0;
  if (x >= 15.0) return zlgbern(x) + (0.9189385332046728 - x) + (x - 0.5) * std::log(x);
  double z = x;
  double g = 1.0;
  // Reduces to z in [1, 2] with g the product of the shifted factors: x = 3.7 gives z = 1.7, g =
  // 2.7 * 1.7, as Gamma(3.7) = 2.7 * 1.7 * Gamma(1.7); x = 0.3 gives z = 1.3, g = 1 / 0.3.
  while (z < 1.0) {
    g /= z;
    z += 1.0;
  }
  while (z > 2.0) {
    z -= 1.0;
    g *= z;
  }
  // Every half-integer x below 15 reduces to z = 1.5, whose log gamma is a fixed constant here
  // instead of the rational form.
  if (std::fabs(x - 0.5 - std::trunc(x)) < kHalfUlp) return std::log(g) - 0.12078223763524522;
  double r;
  if (z < 1.5) {
    const double t = z - 1.0;
    r = t * horner(kP1, t) / horner(kQ1, t);
  } else {
    const double t = z - 2.0;
    r = t * horner(kP2, t) / horner(kQ2, t);
  }
  return std::log(g) + r;
}

double zlbeta(double a, double b) {
  if (a <= 0.0 || b <= 0.0) return kLogBetaInvalid;
  const double s = std::min(a, b);
  const double l = std::max(a, b);
  // Below 15 the three log gammas are combined directly; from 15 Stirling's form for both large
  // gammas lets their big (x - 0.5) ln x terms cancel, leaving ln(l / (l + s)) through zln1px.
  if (l < 15.0) return zlgamma(l) + zlgamma(s) - zlgamma(s + l);
  return (l - 0.5 + s) * zln1px(-s / (l + s)) + s - s * std::log(l) + zlgamma(s) + zlgbern(l) -
         zlgbern(s + l);
}

int zibeta(double* pResult, double* pDensity, double x, double a, double b) {
  if (a > kTwoTo53 || b > kTwoTo53) return 1;
  // Written so that a NaN fails: it would otherwise reach the normal approximation for large
  // shapes, whose NaN the clamp below turns into a probability of 1.
  if (!(x >= 0.0 && x <= 1.0 && a > 0.0 && b > 0.0)) {
    *pResult = -1.0;
    *pDensity = 0.0;
    return -1;
  }
  double result;
  double density = 0.0;
  // The density stays 0 at both ends.
  if (x == 0.0) {
    result = 0.0;
  } else if (x == 1.0) {
    result = 1.0;
  } else {
    const double m = (a - 1.0) * std::log(x) + (b - 1.0) * zln1px(-x) - zlbeta(a, b);
    // With an underflowing log density the probability is 0 or 1 by the side of the mean a / (a +
    // b) that x falls on; the density stays 0.
    if (m < kUnderflowLog) {
      result = x > a / (a + b) ? 1.0 : 0.0;
    } else {
      density = std::exp(m);
      // The density of x under (a, b) equals that of 1 - x under (b, a), so the unswitched density
      // also serves the switched fraction.
      const auto [bSwitch, p, q, y, pp] = detail::beta_symmetry_switch(x, a, b);

      double k = 0.0;
      const bool bConverged = detail::beta_continued_fraction(pp, q, y, &k);
      if (bConverged) {
        // For p >= 1 the fraction gives f as k / pp; for p < 1 it was built with pp = p + 1 and
        // this form steps back to p.
        const double f = p >= 1.0 ? k / pp : ((1.0 - y) + (pp + q - 1.0) * y * k / pp) / (pp - 1.0);
        const double part = y * density * f;
        // Switched, the fraction gives the upper tail, so the result is its complement.
        result = bSwitch ? 1.0 - part : part;
      } else if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
        // Normal approximation of the F distribution (unswitched a, b and x).
        constexpr double kNinth = 0.1111111111111111;
        // Works on the original x, a and b, not the switched ones.
        const double c = std::cbrt(b * x / (a * (1.0 - x)));
        result = zprbnrm(((1.0 - kNinth / b) * c - 1.0 + kNinth / a) /
                         std::sqrt(kNinth / a + c * c * kNinth / b));
      } else {
        *pResult = -1.0;
        *pDensity = 0.0;
        return -1;
      }
    }
  }
  *pResult = std::max(0.0, std::min(1.0, result));
  *pDensity = density;
  return 0;
}

int zlgammaMV(int64_t p, double* pResult, double x) {
  *pResult = kMissing;
  const double h = x - static_cast<double>(p - 1) / 2.0;
  // *pResult keeps the missing value on every return of 1.
  if (h <= 0.0 || p <= 0) return 1;
  // Two ladders h, h + 1, ... and h + 1/2, h + 3/2, ...: term k is ln Gamma(h + k/2).
  double ladder[2] = {zlgamma(h), p > 1 ? zlgamma(h + 0.5) : 0.0};
  if (ladder[0] == kLogGammaInvalid || (p > 1 && ladder[1] == kLogGammaInvalid)) return 1;
  double sum = ladder[0] + (p > 1 ? ladder[1] : 0.0);
  // Each step uses ln Gamma(z + 1) = ln Gamma(z) + ln z on the ladder of k's parity, z being that
  // ladder's previous rung h + (k - 2) / 2.
  for (int64_t k = 2; k < p; ++k) {
    const int iLadder = static_cast<int>(k % 2);
    const double zPrevious = h + static_cast<double>(k - 2) / 2.0;
    ladder[iLadder] += std::log(zPrevious);
    sum += ladder[iLadder];
  }
  const double dp = static_cast<double>(p);
  *pResult = 0.28618247146235004 * dp * (dp - 1.0) + sum;
  return 0;
}

int zlbetaMV(int64_t p, double* pResult, double a, double b) {
  const double half = static_cast<double>(p - 1) / 2.0;
  // These bounds keep h > 0 for a, b and a + b, so the zlgammaMV calls fail only when a log gamma
  // does.
  if (p < 1 || a <= half || b <= half) return 1;
  if (p == 1) {
    *pResult = zlbeta(a, b);
    return 0;
  }
  double ga = 0.0, gb = 0.0, gab = 0.0;
  if (zlgammaMV(p, &ga, a) != 0 || zlgammaMV(p, &gb, b) != 0 || zlgammaMV(p, &gab, a + b) != 0) {
    return 1;
  }
  *pResult = ga + gb - gab;
  return 0;
}

double zlnSumOfExp(double a, double b) {
  // Equal arguments, two equal infinities among them, give a + ln 2 directly, where the general
  // form would compute inf - inf.
  if (a == b) return a + 0.6931471805599453;
  // exp of the negated gap is at most 1, so zln1px never sees an overflowing argument.
  return std::max(a, b) + zln1px(std::exp(-std::fabs(a - b)));
}

double BetaIntegrand(BetaIntegrandRecord* pRecord, double x) {
  double exponent = pRecord->c1 * std::log(x) - pRecord->c0 - pRecord->c2 * zln1px(x);
  if (pRecord->bRescale != 0) {
    // shift never decreases; each value is divided by e^shift as it stands after this call, so
    // values share one scale only while shift does not rise.
    pRecord->shift = std::max(pRecord->shift, std::floor(exponent));
    exponent -= pRecord->shift;
  }
  return std::exp(exponent);
}

}  // namespace host
