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

// C = Theta_mm^-1 and its lower Cholesky factor Lc = J K'^-1 J (square row-major, order m = kM,
// or mRuntime when kM is 0) from K^-1 (aInverse), K the factor of the reversed Theta_mm
// (shared_inverse.h).
template <int32_t kM>
void form_conditional(const double* aInverse, int32_t mRuntime, double* aLc, double* aC) {
  const int32_t m = kM > 0 ? kM : mRuntime;
  // Square arrays of order m, row-major, indexed in size_t (m * m may pass the 32-bit counts).
  auto at = [&](int32_t i, int32_t j) { return static_cast<size_t>(i) * m + j; };
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t k = 0; k <= j; ++k) aLc[at(j, k)] = aInverse[at(m - 1 - k, m - 1 - j)];
  }
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      double s = 0.0;
      for (int32_t l = 0; l <= k; ++l) s += aLc[at(j, l)] * aLc[at(k, l)];
      aC[at(j, k)] = s;
      aC[at(k, j)] = s;
    }
  }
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

using FormFn = void (*)(const double*, int32_t, double*, double*);
using DrawFn = void (*)(const double*, const double*, const double*, const double*, int32_t,
                        int32_t, int32_t, const double*, const double*, double*, double*);
using ApplyFn = void (*)(const double*, const double*, const double*, int32_t, int32_t, int32_t,
                         double*, double*);

// The compiled size for m missing variables (index 0: the general loops).
template <int32_t... kSizes>
constexpr std::array<FormFn, sizeof...(kSizes)> form_table(
    std::integer_sequence<int32_t, kSizes...>) {
  return {&form_conditional<kSizes>...};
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
constexpr auto kFormBySize =
    form_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});
constexpr auto kApplyBySize =
    apply_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});
constexpr auto kDrawBySize =
    draw_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});

size_t size_index(int32_t m) {
  return m <= kFixedMissingMax ? static_cast<size_t>(m) : 0;
}

}  // namespace

PatternConditioner::PatternConditioner(int32_t nVar, ConditionRoute route)
    : nVar_(nVar), route_(route), shared_(nVar) {
  const size_t nPacked = static_cast<size_t>(nVar) * (nVar + 1) / 2;
  const size_t nSquare = static_cast<size_t>(nVar) * nVar;
  aCov_.resize(nPacked);
  aD_.resize(nPacked);
  aWork_.resize(2 * static_cast<size_t>(nVar));
  aCoef_.resize(nSquare);
  aInverse_.resize(nSquare);
  aCondCov_.resize(nSquare);
  aLc_.resize(nSquare);
  aProjected_.resize(nVar);
  aResidual_.resize(nPacked);
}

void PatternConditioner::set_covariance(const double* aCov) {
  std::copy(aCov, aCov + aCov_.size(), aCov_.begin());
  bSharedOpen_ = false;
  if (route_ == ConditionRoute::kOwn) return;
  shared_.set_covariance(aCov_.data());
  bSharedOpen_ = shared_.open();
}

GroupShape PatternConditioner::shape(const PatternView& g, int32_t nRows, bool bFactor) const {
  GroupShape s;
  s.nVar = nVar_;
  s.nObserved = g.nObserved;
  s.nRecords = g.nRecords;
  s.nRows = nRows;
  s.bFactor = bFactor;
  return s;
}

bool PatternConditioner::condition(const PatternView& g, int32_t nRows, bool bFactor,
                                   double tolMissing) {
  nObserved_ = g.nObserved;
  nRows_ = nRows;
  bDraw_ = false;
  const bool bShared = takes_shared(route_, bSharedOpen_,
                                    route_cost(SharedUse::kConditional, shape(g, nRows, bFactor)));
  bShared_ = bShared && condition_shared(g, nRows, bFactor, tolMissing);
  if (!bShared_) condition_own(g, nRows, bFactor, tolMissing);
  return bShared_;
}

bool PatternConditioner::condition_draw(const PatternView& g, int32_t nRows, double tolMissing) {
  nObserved_ = g.nObserved;
  nRows_ = nRows;
  bDraw_ = true;
  const bool bShared =
      takes_shared(route_, bSharedOpen_, route_cost(SharedUse::kDraws, shape(g, nRows, true)));
  bShared_ = bShared && factor_shared(g, nRows, tolMissing);
  if (!bShared_) condition_own(g, nRows, true, tolMissing);
  return bShared_;
}

bool PatternConditioner::factor_shared(const PatternView& g, int32_t nRows, double tolMissing) {
  const int32_t o = g.nObserved;
  const int32_t m = nVar_ - o;
  if (!shared_.factor(g.variableAt.data(), o, g.variableAt.data() + o, m)) return false;
  // Pivot j of the residual factor U'^-1 is 1 / K's pivot m - 1 - j: the same test as
  // condition_shared makes on the factor it forms.
  const double* aRecip = shared_.reciprocals();
  for (int32_t j = 0; j < nRows; ++j) {
    const double pivot = aRecip[m - 1 - j];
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
    kDrawBySize[size_index(m)](shared_.factor_rows(), shared_.reciprocals(), shared_.theta_mo(),
                               aDev, nObserved_, m, nRows_, z, aMean, aOut, aProjected_.data());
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
  const int32_t o = g.nObserved;
  const int32_t m = nVar_ - o;
  if (!shared_.factor(g.variableAt.data(), o, g.variableAt.data() + o, m)) return false;
  shared_.invert_factor(aInverse_.data());
  kFormBySize[size_index(m)](aInverse_.data(), m, aLc_.data(), aCondCov_.data());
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
  kApplyBySize[size_index(m)](shared_.theta_mo(), aCondCov_.data(), aDev, o, m, nRows_, aOut,
                              aProjected_.data());
}

}  // namespace normal
