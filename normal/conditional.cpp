// The conditional normal of a pattern group's missing positions given its observed ones, for the E
// step and the imputation step, once per pattern group. Defines what normal/conditional.h declares.
#include "normal/conditional.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "host/check.h"
#include "normal/em.h"
#include "numeric/cholesky.h"
#include "numeric/packed.h"

namespace normal {

void factor_pattern(double* a, int32_t order, int32_t nPivot, int32_t o, double tolMissing,
                    double* aWork) {
  auto row = [a](int32_t i) { return a + numeric::zisub(i, 0); };
  // Tolerances of the observed pivots from their starting diagonals, in the second half of the
  // work area: the first half gathers each column and must not overwrite them.
  double* aTol = aWork + order;
  for (int32_t k = 0; k < o && k < nPivot; ++k) aTol[k] = row(k)[k] * kSweepTolerance;
  for (int32_t k = 0; k < nPivot; ++k) {
    double* aRowK = row(k);
    const double d = aRowK[k];
    const double tol = k < o ? aTol[k] : tolMissing;
    const bool bKeep = d > tol || std::isnan(d);
    const double pivot = bKeep ? std::sqrt(d) : 0.0;
    aRowK[k] = pivot;
    const double inverse = bKeep ? 1.0 / pivot : 0.0;
    // Column k below the pivot, scaled, gathered into aWork[k + 1 ..].
    for (int32_t j = k + 1; j < order; ++j) {
      double& e = row(j)[k];
      e *= inverse;
      aWork[j] = e;
    }
    if (!bKeep) continue;
    for (int32_t j = k + 1; j < order; ++j) {
      double* aRowJ = row(j);
      const double cj = aWork[j];
      for (int32_t l = k + 1; l <= j; ++l) aRowJ[l] -= cj * aWork[l];
    }
  }
}

void pattern_coefficients(const double* aFactor, int32_t o, int32_t nCoef, double* aCoef) {
  for (int32_t j = 0; j < nCoef; ++j) {
    const double* aV = aFactor + static_cast<int64_t>(o + j) * (o + j + 1) / 2;
    for (int32_t k = 0; k < o; ++k) aCoef[static_cast<int64_t>(j) * o + k] = aV[k];
  }
  // Back substitution with L_oo' for every right-hand side at once, row i from the last.
  for (int32_t i = o - 1; i >= 0; --i) {
    const double pivot = aFactor[numeric::zisub(i, i)];
    for (int32_t j = 0; j < nCoef; ++j) {
      double* b = aCoef + static_cast<int64_t>(j) * o;
      if (pivot == 0.0) {
        b[i] = 0.0;
        continue;
      }
      double f = b[i];
      for (int32_t m = i + 1; m < o; ++m) {
        f -= aFactor[numeric::zisub(m, i)] * b[m];
      }
      b[i] = f / pivot;
    }
  }
}

namespace {

// Missing sets up to this size get code compiled for their size (the loops unrolled, no
// mispredicted loop ends between one pattern and the next); larger ones the general loops.
constexpr int32_t kFixedMissingMax = 8;

// Cholesky factor of the square row-major a (order n = kN, or nRuntime when kN is 0), in place
// in its lower triangle, row by row, with the reciprocals of its pivots in aRecip; false as soon
// as a pivot's residual is not above `share` times its diagonal (or not a number).
template <int32_t kN>
bool factor_square(double* a, int32_t nRuntime, double share, double* aRecip) {
  const int32_t n = kN > 0 ? kN : nRuntime;
  for (int32_t j = 0; j < n; ++j) {
    double* aRowJ = a + static_cast<size_t>(j) * n;
    for (int32_t k = 0; k < j; ++k) {
      const double* aRowK = a + static_cast<size_t>(k) * n;
      double s = aRowJ[k];
      for (int32_t l = 0; l < k; ++l) s -= aRowJ[l] * aRowK[l];
      aRowJ[k] = s * aRecip[k];
    }
    double d = aRowJ[j];
    const double limit = share * d;
    for (int32_t l = 0; l < j; ++l) d -= aRowJ[l] * aRowJ[l];
    if (!(d > limit)) return false;
    aRowJ[j] = std::sqrt(d);
    aRecip[j] = 1.0 / aRowJ[j];
  }
  return true;
}

// aInv = the inverse of the lower-triangular factor l (square row-major, order kN or nRuntime,
// aRecip the reciprocals of its diagonal), lower triangle, column by column by forward
// substitution.
template <int32_t kN>
void invert_factor(const double* l, const double* aRecip, int32_t nRuntime, double* aInv) {
  const int32_t n = kN > 0 ? kN : nRuntime;
  for (int32_t c = 0; c < n; ++c) {
    aInv[static_cast<size_t>(c) * n + c] = aRecip[c];
    for (int32_t i = c + 1; i < n; ++i) {
      const double* aRowI = l + static_cast<size_t>(i) * n;
      double s = 0.0;
      for (int32_t k = c; k < i; ++k) s += aRowI[k] * aInv[static_cast<size_t>(k) * n + c];
      aInv[static_cast<size_t>(i) * n + c] = -s * aRecip[i];
    }
  }
}

// Work of the shared route for one pattern (square row-major, order m, unless said otherwise).
struct SharedWork {
  double* aFactor;   // the reversed Theta_mm, then its factor K
  double* aRecip;    // K's pivots' reciprocals
  double* aInverse;  // K^-1
  double* aLc;       // the Cholesky factor of C = Theta_mm^-1
  double* aC;        // C
  double* aTt;       // Theta_mo transposed: o x m
};

// The factor K of the reversed Theta_mm of the missing variables aMis (m = kM, or mRuntime when
// kM is 0; see shared_conditional) and Theta_mo transposed into Tt, for the observed aObs (o):
// all that draws need. False when a pivot of K is not above `share` of its diagonal.
template <int32_t kM>
bool shared_factor(const double* aTheta, int32_t p, const int32_t* aMis, int32_t mRuntime,
                   const int32_t* aObs, int32_t o, double share, const SharedWork& w) {
  const int32_t m = kM > 0 ? kM : mRuntime;
  for (int32_t j = 0; j < m; ++j) {
    const double* aThetaRow = aTheta + static_cast<size_t>(aMis[m - 1 - j]) * p;
    double* aRow = w.aFactor + static_cast<size_t>(j) * m;
    for (int32_t k = 0; k <= j; ++k) aRow[k] = aThetaRow[aMis[m - 1 - k]];
  }
  if (!factor_square<kM>(w.aFactor, m, share, w.aRecip)) return false;
  for (int32_t k = 0; k < o; ++k) {
    const double* aThetaRow = aTheta + static_cast<size_t>(aObs[k]) * p;
    double* aRow = w.aTt + static_cast<size_t>(k) * m;
    for (int32_t l = 0; l < m; ++l) aRow[l] = aThetaRow[aMis[l]];
  }
  return true;
}

// The conditional of the missing variables aMis (m = kM, or mRuntime when kM is 0) given the
// observed aObs (o) from Theta (square row-major, order p): J Theta_mm J = K K' (J reverses the
// order) gives Theta_mm = U U' with U = J K J upper triangular, so C = Theta_mm^-1 = U'^-1 U^-1
// has the lower Cholesky factor Lc = U'^-1 = J K'^-1 J. False when a pivot of K is not above
// `share` of its diagonal.
template <int32_t kM>
bool shared_conditional(const double* aTheta, int32_t p, const int32_t* aMis, int32_t mRuntime,
                        const int32_t* aObs, int32_t o, double share, const SharedWork& w) {
  if (!shared_factor<kM>(aTheta, p, aMis, mRuntime, aObs, o, share, w)) return false;
  const int32_t m = kM > 0 ? kM : mRuntime;
  invert_factor<kM>(w.aFactor, w.aRecip, m, w.aInverse);
  // Square arrays of order m, row-major, indexed in size_t (m * m may pass the 32-bit counts).
  auto at = [&](int32_t i, int32_t j) { return static_cast<size_t>(i) * m + j; };
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t k = 0; k <= j; ++k) w.aLc[at(j, k)] = w.aInverse[at(m - 1 - k, m - 1 - j)];
  }
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      double s = 0.0;
      for (int32_t l = 0; l <= k; ++l) s += w.aLc[at(j, l)] * w.aLc[at(k, l)];
      w.aC[at(j, k)] = s;
      w.aC[at(k, j)] = s;
    }
  }
  return true;
}

// aOut[j] -= (C Theta_mo aDev)_j for j < nRows, from Tt = Theta_mo' (o x m) and C (m x m; m =
// kM, or mRuntime when kM is 0); aAcc: m doubles of work.
template <int32_t kM>
void apply_coefficients(const double* aTt, const double* aC, const double* aDev, int32_t o,
                        int32_t mRuntime, int32_t nRows, double* aOut, double* aAcc) {
  const int32_t m = kM > 0 ? kM : mRuntime;
  double aFixed[std::max<int32_t>(kM, 1)];
  double* acc = kM > 0 ? aFixed : aAcc;
  for (int32_t l = 0; l < m; ++l) acc[l] = 0.0;
  for (int32_t k = 0; k < o; ++k) {
    const double d = aDev[k];
    const double* aRow = aTt + static_cast<size_t>(k) * m;
    for (int32_t l = 0; l < m; ++l) acc[l] += aRow[l] * d;
  }
  for (int32_t j = 0; j < nRows; ++j) {
    const double* aRow = aC + static_cast<size_t>(j) * m;
    double s = 0.0;
    for (int32_t l = 0; l < m; ++l) s += aRow[l] * acc[l];
    aOut[j] -= s;
  }
}

// One record's draw of the first nRows missing positions from the factor K of the reversed
// Theta_mm (square row-major, m = kM or mRuntime; aRecip its pivots' reciprocals) and Tt =
// Theta_mo': with U = J K J, Theta_mm = U U', so C = Theta_mm^-1 = U'^-1 U^-1 and its Cholesky
// factor is U'^-1. The draw mean - C a + U'^-1 z (a = Theta_mo aDev) is U'^-1 (z - U^-1 a): one
// solve with U for all m positions, one with U' for the first nRows. aOut[j] = aMean[j] + that,
// for j < nRows; aZ holds the nRows scaled deviates; aWork: m doubles.
template <int32_t kM>
void draw_from_factor(const double* aK, const double* aRecip, const double* aTt, const double* aDev,
                      int32_t o, int32_t mRuntime, int32_t nRows, const double* aZ,
                      const double* aMean, double* aOut, double* aWork) {
  const int32_t m = kM > 0 ? kM : mRuntime;
  double aFixed[std::max<int32_t>(kM, 1)];
  double* v = kM > 0 ? aFixed : aWork;  // reversed: v[i] belongs to position m - 1 - i
  for (int32_t l = 0; l < m; ++l) v[l] = 0.0;
  for (int32_t k = 0; k < o; ++k) {
    const double d = aDev[k];
    const double* aRow = aTt + static_cast<size_t>(k) * m;
    for (int32_t l = 0; l < m; ++l) v[m - 1 - l] += aRow[l] * d;
  }
  // K v = reversed a (forward substitution), then v := reversed (z - U^-1 a) on the first rows.
  for (int32_t i = 0; i < m; ++i) {
    const double* aRowI = aK + static_cast<size_t>(i) * m;
    double s = v[i];
    for (int32_t j = 0; j < i; ++j) s -= aRowI[j] * v[j];
    v[i] = s * aRecip[i];
  }
  for (int32_t j = 0; j < nRows; ++j) v[m - 1 - j] = aZ[j] - v[m - 1 - j];
  // U' y = v for the first nRows positions: U'_jl = K[m-1-l][m-1-j], l <= j.
  for (int32_t j = 0; j < nRows; ++j) {
    const int32_t c = m - 1 - j;
    double s = v[c];
    for (int32_t l = 0; l < j; ++l) s -= aK[static_cast<size_t>(m - 1 - l) * m + c] * v[m - 1 - l];
    v[c] = s * aRecip[c];
    aOut[j] = aMean[j] + v[c];
  }
}

using SharedFn = bool (*)(const double*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t,
                          double, const SharedWork&);
using DrawFn = void (*)(const double*, const double*, const double*, const double*, int32_t,
                        int32_t, int32_t, const double*, const double*, double*, double*);
using ApplyFn = void (*)(const double*, const double*, const double*, int32_t, int32_t, int32_t,
                         double*, double*);

// The compiled size for m missing variables (index 0: the general loops).
template <int32_t... kSizes>
constexpr std::array<SharedFn, sizeof...(kSizes)> shared_table(
    std::integer_sequence<int32_t, kSizes...>) {
  return {&shared_conditional<kSizes>...};
}
template <int32_t... kSizes>
constexpr std::array<SharedFn, sizeof...(kSizes)> factor_table(
    std::integer_sequence<int32_t, kSizes...>) {
  return {&shared_factor<kSizes>...};
}
template <int32_t... kSizes>
constexpr std::array<DrawFn, sizeof...(kSizes)> draw_table(
    std::integer_sequence<int32_t, kSizes...>) {
  return {&draw_from_factor<kSizes>...};
}
template <int32_t... kSizes>
constexpr std::array<ApplyFn, sizeof...(kSizes)> apply_table(
    std::integer_sequence<int32_t, kSizes...>) {
  return {&apply_coefficients<kSizes>...};
}
constexpr auto kSharedBySize =
    shared_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});
constexpr auto kApplyBySize =
    apply_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});
constexpr auto kFactorBySize =
    factor_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});
constexpr auto kDrawBySize =
    draw_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});

}  // namespace

PatternConditioner::PatternConditioner(int32_t nVar, ConditionRoute route)
    : nVar_(nVar), route_(route) {
  const size_t nPacked = static_cast<size_t>(nVar) * (nVar + 1) / 2;
  const size_t nSquare = static_cast<size_t>(nVar) * nVar;
  aCov_.resize(nPacked);
  aTheta_.resize(nSquare);
  aD_.resize(nPacked);
  aWork_.resize(2 * static_cast<size_t>(nVar));
  aCoef_.resize(nSquare);
  aFactor_.resize(nSquare);
  aInverse_.resize(nSquare);
  aCondCov_.resize(nSquare);
  aLc_.resize(nSquare);
  aRecip_.resize(nVar);
  aProjected_.resize(nVar);
  aResidual_.resize(nPacked);
}

void PatternConditioner::set_covariance(const double* aCov) {
  const int32_t p = nVar_;
  std::copy(aCov, aCov + aCov_.size(), aCov_.begin());
  bSharedOpen_ = false;
  if (route_ == ConditionRoute::kOwn) return;
  // Theta = Sigma^-1 through Sigma's Cholesky factor; any pivot not positive closes the route.
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t k = 0; k <= j; ++k)
      aFactor_[static_cast<size_t>(j) * p + k] = aCov_[numeric::zisub(j, k)];
  }
  if (!factor_square<0>(aFactor_.data(), p, 0.0, aRecip_.data())) return;
  invert_factor<0>(aFactor_.data(), aRecip_.data(), p, aInverse_.data());
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      double s = 0.0;
      for (int32_t l = j; l < p; ++l) {
        s += aInverse_[static_cast<size_t>(l) * p + j] * aInverse_[static_cast<size_t>(l) * p + k];
      }
      aTheta_[static_cast<size_t>(j) * p + k] = s;
      aTheta_[static_cast<size_t>(k) * p + j] = s;
    }
  }
  // 1 / (Theta_kk Sigma_kk): the share of variable k's variance left given all the others, a
  // lower bound of the share left given any subset of them.
  for (int32_t k = 0; k < p; ++k) {
    const double inflation = aTheta_[static_cast<size_t>(k) * p + k] * aCov_[numeric::zisub(k, k)];
    if (!(inflation * kSharedRouteMinShare < 1.0)) return;
  }
  bSharedOpen_ = true;
}

bool PatternConditioner::shared_cheaper(const PatternView& g, int32_t nRows, bool bFactor,
                                        bool bDraw) const {
  // Multiply-adds of each route for the group: the own route gathers the leading block, factors
  // its pivots (pivot k updates (order - k)(order - k - 1) / 2 elements) and solves for the
  // coefficients, then applies nRows x o of them to each record; the shared one factors, inverts
  // and squares Theta_mm (for draws only factors it), then applies Theta_mo (m x o) and
  // Theta_mm^-1 (for draws two triangular solves) to each record.
  const double o = g.nObserved;
  const double m = nVar_ - g.nObserved;
  const double order = o + nRows;
  const double rest = order - (bFactor ? order : o);
  const double nRec = static_cast<double>(g.nRecords);
  const double own = order * order / 2 + o * o * nRows / 2 + nRec * nRows * o +
                     ((order + 1) * order * (order - 1) - (rest + 1) * rest * (rest - 1)) / 6;
  const double shared = bDraw ? m * m / 2 + m * m * m / 6 + m * o + nRec * (m * o + m * m)
                              : m * m / 2 + m * m * m / 2 + m * o + nRec * (m * o + nRows * m);
  return shared < own;
}

bool PatternConditioner::condition(const PatternView& g, int32_t nRows, bool bFactor,
                                   double tolMissing) {
  nObserved_ = g.nObserved;
  nRows_ = nRows;
  bDraw_ = false;
  bool bShared = bSharedOpen_ && route_ != ConditionRoute::kOwn;
  if (bShared && route_ == ConditionRoute::kAuto)
    bShared = shared_cheaper(g, nRows, bFactor, false);
  bShared_ = bShared && condition_shared(g, nRows, bFactor, tolMissing);
  if (!bShared_) condition_own(g, nRows, bFactor, tolMissing);
  return bShared_;
}

bool PatternConditioner::condition_draw(const PatternView& g, int32_t nRows, double tolMissing) {
  nObserved_ = g.nObserved;
  nRows_ = nRows;
  bDraw_ = true;
  bool bShared = bSharedOpen_ && route_ != ConditionRoute::kOwn;
  if (bShared && route_ == ConditionRoute::kAuto) bShared = shared_cheaper(g, nRows, true, true);
  bShared_ = bShared && factor_shared(g, nRows, tolMissing);
  if (!bShared_) condition_own(g, nRows, true, tolMissing);
  return bShared_;
}

bool PatternConditioner::factor_shared(const PatternView& g, int32_t nRows, double tolMissing) {
  const int32_t p = nVar_;
  const int32_t o = g.nObserved;
  const int32_t m = p - o;
  const SharedWork w{aFactor_.data(), aRecip_.data(),   aInverse_.data(),
                     aLc_.data(),     aCondCov_.data(), aCoef_.data()};
  if (!kFactorBySize[m <= kFixedMissingMax ? m : 0](aTheta_.data(), p, g.variableAt.data() + o, m,
                                                    g.variableAt.data(), o, kSharedRouteMinShare,
                                                    w)) {
    return false;
  }
  // Pivot j of the residual factor U'^-1 is 1 / K's pivot m - 1 - j: the same test as
  // condition_shared makes on the factor it forms.
  for (int32_t j = 0; j < nRows; ++j) {
    const double pivot = aRecip_[m - 1 - j];
    if (!(pivot * pivot > kSharedRouteMargin * tolMissing)) return false;
  }
  return true;
}

void PatternConditioner::draw(const double* aDev, const double* aMean, const double* aZ, double w,
                              double* aOut) {
  // z = aZ / sqrt(w); without a FREQ count the deviates themselves.
  const double* z = aZ;
  if (w != 1.0) {
    const double f = 1.0 / std::sqrt(w);
    double* aScaled = aWork_.data();
    for (int32_t j = 0; j < nRows_; ++j) aScaled[j] = aZ[j] * f;
    z = aScaled;
  }
  if (bShared_) {
    const int32_t m = nVar_ - nObserved_;
    kDrawBySize[m <= kFixedMissingMax ? m : 0](aFactor_.data(), aRecip_.data(), aCoef_.data(), aDev,
                                               nObserved_, m, nRows_, z, aMean, aOut,
                                               aProjected_.data());
    return;
  }
  // The conditional mean, then the residual factor times z, as vupdraw adds it.
  double* aCentre = aProjected_.data();
  for (int32_t j = 0; j < nRows_; ++j) aCentre[j] = aMean[j];
  add_regression(aDev, aCentre);
  const double* aL = aResidual_.data();
  for (int32_t i = 0; i < nRows_; ++i) {
    const double* aRow = aL + numeric::zisub(i, 0);
    double y = aCentre[i];
    for (int32_t j = 0; j <= i; ++j) y += aRow[j] * z[j];
    aOut[i] = y;
  }
}

bool PatternConditioner::condition_shared(const PatternView& g, int32_t nRows, bool bFactor,
                                          double tolMissing) {
  const int32_t p = nVar_;
  const int32_t o = g.nObserved;
  const int32_t m = p - o;
  const int32_t iSize = m <= kFixedMissingMax ? m : 0;
  const SharedWork w{aFactor_.data(), aRecip_.data(),   aInverse_.data(),
                     aLc_.data(),     aCondCov_.data(), aCoef_.data()};
  if (!kSharedBySize[iSize](aTheta_.data(), p, g.variableAt.data() + o, m, g.variableAt.data(), o,
                            kSharedRouteMinShare, w)) {
    return false;
  }
  // The residual: the leading nRows block of C, or of its factor Lc (the factor of that block).
  const double* aFrom = bFactor ? aLc_.data() : aCondCov_.data();
  double* aR = aResidual_.data();
  for (int32_t j = 0; j < nRows; ++j) {
    for (int32_t k = 0; k <= j; ++k)
      aR[numeric::zisub(j, k)] = aFrom[static_cast<size_t>(j) * m + k];
    if (bFactor) {
      const double pivot = aR[numeric::zisub(j, j)];
      if (!(pivot * pivot > kSharedRouteMargin * tolMissing)) return false;
    }
  }
  return true;
}

void PatternConditioner::condition_own(const PatternView& g, int32_t nRows, bool bFactor,
                                       double tolMissing) {
  const int32_t o = g.nObserved;
  const int32_t order = o + nRows;
  double* aD = aD_.data();
  for (int32_t j = 0; j < nVar_; ++j) {
    const int32_t pj = g.positionOf[j];
    if (pj >= order) continue;
    for (int32_t k = 0; k <= j; ++k) {
      const int32_t pkk = g.positionOf[k];
      if (pkk < order) aD[numeric::zisub(pj, pkk)] = aCov_[numeric::zisub(j, k)];
    }
  }
  factor_pattern(aD, order, bFactor ? order : o, o, bFactor ? tolMissing : 0.0, aWork_.data());
  double* aR = aResidual_.data();
  for (int32_t j = 0; j < nRows; ++j) {
    for (int32_t k = 0; k <= j; ++k) aR[numeric::zisub(j, k)] = aD[numeric::zisub(o + j, o + k)];
  }
  pattern_coefficients(aD, o, nRows, aCoef_.data());
}

void PatternConditioner::add_regression(const double* aDev, double* aOut) {
  VU_CHECK(!(bDraw_ && bShared_), "add_regression after condition_draw on the shared route");
  const int32_t o = nObserved_;
  if (!bShared_) {
    for (int32_t j = 0; j < nRows_; ++j) {
      const double* aRow = aCoef_.data() + static_cast<size_t>(j) * o;
      double e = aOut[j];
      for (int32_t k = 0; k < o; ++k) e += aRow[k] * aDev[k];
      aOut[j] = e;
    }
    return;
  }
  const int32_t m = nVar_ - o;
  kApplyBySize[m <= kFixedMissingMax ? m : 0](aCoef_.data(), aCondCov_.data(), aDev, o, m, nRows_,
                                              aOut, aProjected_.data());
}

}  // namespace normal
