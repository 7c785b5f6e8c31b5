#include "normal/conditional.h"

#include <algorithm>
#include <cmath>

#include "normal/em.h"
#include "normal/packed_index.h"
#include "numeric/cholesky.h"

namespace normal {

void factor_pattern(double* a, int32_t order, int32_t nPivot, int32_t o, double tolMissing,
                    double* aWork) {
  auto row = [a](int32_t i) { return a + static_cast<int64_t>(i) * (i + 1) / 2; };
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
    const double pivot = aFactor[static_cast<int64_t>(i) * (i + 1) / 2 + i];
    for (int32_t j = 0; j < nCoef; ++j) {
      double* b = aCoef + static_cast<int64_t>(j) * o;
      if (pivot == 0.0) {
        b[i] = 0.0;
        continue;
      }
      double f = b[i];
      for (int32_t m = i + 1; m < o; ++m) {
        f -= aFactor[static_cast<int64_t>(m) * (m + 1) / 2 + i] * b[m];
      }
      b[i] = f / pivot;
    }
  }
}

namespace {

// Cholesky factor of the square row-major a (order n), in place in its lower triangle, row by
// row, with the reciprocals of its pivots in aRecip; false as soon as a pivot's residual is not
// above `share` times its diagonal (or not a number).
bool factor_square(double* a, int32_t n, double share, double* aRecip) {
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

// aInv = the inverse of the lower-triangular factor l (square row-major, order n, aRecip the
// reciprocals of its diagonal), lower triangle, column by column by forward substitution.
void invert_factor(const double* l, const double* aRecip, int32_t n, double* aInv) {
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
  aRecip_.resize(nVar);
  aDevVar_.resize(nVar);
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
    for (int32_t k = 0; k <= j; ++k) aFactor_[static_cast<size_t>(j) * p + k] = aCov_[pk(j, k)];
  }
  if (!factor_square(aFactor_.data(), p, 0.0, aRecip_.data())) return;
  invert_factor(aFactor_.data(), aRecip_.data(), p, aInverse_.data());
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
    const double inflation = aTheta_[static_cast<size_t>(k) * p + k] * aCov_[pk(k, k)];
    if (!(inflation * kSharedRouteMinShare < 1.0)) return;
  }
  bSharedOpen_ = true;
}

bool PatternConditioner::condition(const PatternView& g, int32_t nRows, bool bFactor,
                                   double tolMissing) {
  nObserved_ = g.nObserved;
  nRows_ = nRows;
  aVariableAt_ = g.variableAt.data();
  bool bShared = bSharedOpen_ && route_ != ConditionRoute::kOwn;
  if (bShared && route_ == ConditionRoute::kAuto) {
    // Multiply-adds of each route for the group: the own route gathers the leading block,
    // factors its pivots, solves for the coefficients and applies them to each record; the
    // shared one factors and inverts Theta_mm and, per record, multiplies the deviations by
    // Theta_mo and the result by Theta_mm^-1.
    const double o = g.nObserved;
    const double m = nVar_ - g.nObserved;
    const double order = o + nRows;
    const double nPivot = bFactor ? order : o;
    const double nRec = static_cast<double>(g.nRecords);
    // Pivot k updates (order - k)(order - k - 1) / 2 elements; summed over the pivots.
    const double rest = order - nPivot;
    const double own = order * order / 2 + o * o * nRows / 2 + nRec * nRows * o +
                       ((order + 1) * order * (order - 1) - (rest + 1) * rest * (rest - 1)) / 6;
    const double shared = m * m / 2 + m * m * m / 2 + (bFactor ? nRows * nRows * nRows / 6 : 0) +
                          nRec * (m * nVar_ + nRows * m);
    bShared = shared < own;
  }
  bShared_ = bShared && condition_shared(g, nRows, bFactor, tolMissing);
  if (!bShared_) condition_own(g, nRows, bFactor, tolMissing);
  return bShared_;
}

bool PatternConditioner::condition_shared(const PatternView& g, int32_t nRows, bool bFactor,
                                          double tolMissing) {
  const int32_t p = nVar_;
  const int32_t o = g.nObserved;
  const int32_t m = p - o;
  const int32_t* aMis = g.variableAt.data() + o;
  // Theta_mm in reverse order, factored (every pivot well above its share of the diagonal):
  // J Theta_mm J = K K' gives Theta_mm = U U' with U = J K J upper triangular, so the
  // covariance of the missing given the observed, C = Theta_mm^-1 = U'^-1 U^-1, has the lower
  // Cholesky factor Lc = U'^-1 = J K'^-1 J.
  double* aA = aFactor_.data();
  for (int32_t j = 0; j < m; ++j) {
    const double* aThetaRow = aTheta_.data() + static_cast<size_t>(aMis[m - 1 - j]) * p;
    for (int32_t k = 0; k <= j; ++k)
      aA[static_cast<size_t>(j) * m + k] = aThetaRow[aMis[m - 1 - k]];
  }
  if (!factor_square(aA, m, kSharedRouteMinShare, aRecip_.data())) return false;
  invert_factor(aA, aRecip_.data(), m, aInverse_.data());
  double* aLc = aFactor_.data();
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      aLc[static_cast<size_t>(j) * m + k] =
          aInverse_[static_cast<size_t>(m - 1 - k) * m + (m - 1 - j)];
    }
  }
  double* aC = aCondCov_.data();
  for (int32_t j = 0; j < m; ++j) {
    const double* aRowJ = aLc + static_cast<size_t>(j) * m;
    for (int32_t k = 0; k <= j; ++k) {
      const double* aRowK = aLc + static_cast<size_t>(k) * m;
      double s = 0.0;
      for (int32_t l = 0; l <= k; ++l) s += aRowJ[l] * aRowK[l];
      aC[static_cast<size_t>(j) * m + k] = s;
      aC[static_cast<size_t>(k) * m + j] = s;
    }
  }
  // The residual: the leading nRows block of C, or of its factor Lc (the factor of that block).
  const double* aFrom = bFactor ? aLc : aC;
  double* aR = aResidual_.data();
  for (int32_t j = 0; j < nRows; ++j) {
    for (int32_t k = 0; k <= j; ++k) aR[pk(j, k)] = aFrom[static_cast<size_t>(j) * m + k];
    if (bFactor) {
      const double pivot = aR[pk(j, j)];
      if (!(pivot * pivot > kSharedRouteMargin * tolMissing)) return false;
    }
  }
  for (int32_t l = 0; l < m; ++l) aDevVar_[aMis[l]] = 0.0;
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
      if (pkk < order) aD[pk(pj, pkk)] = aCov_[pk(j, k)];
    }
  }
  factor_pattern(aD, order, bFactor ? order : o, o, bFactor ? tolMissing : 0.0, aWork_.data());
  double* aR = aResidual_.data();
  for (int32_t j = 0; j < nRows; ++j) {
    for (int32_t k = 0; k <= j; ++k) aR[pk(j, k)] = aD[pk(o + j, o + k)];
  }
  pattern_coefficients(aD, o, nRows, aCoef_.data());
}

void PatternConditioner::add_regression(const double* aDev, double* aOut) {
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
  // -C Theta_mo dev: Theta's rows of the missing variables against the deviations in variable
  // order (0 at the missing variables), then C.
  const int32_t p = nVar_;
  const int32_t m = p - o;
  for (int32_t k = 0; k < o; ++k) aDevVar_[aVariableAt_[k]] = aDev[k];
  for (int32_t l = 0; l < m; ++l) {
    const double* aThetaRow = aTheta_.data() + static_cast<size_t>(aVariableAt_[o + l]) * p;
    double s = 0.0;
    for (int32_t v = 0; v < p; ++v) s += aThetaRow[v] * aDevVar_[v];
    aProjected_[l] = s;
  }
  for (int32_t j = 0; j < nRows_; ++j) {
    const double* aRow = aCondCov_.data() + static_cast<size_t>(j) * m;
    double s = 0.0;
    for (int32_t l = 0; l < m; ++l) s += aRow[l] * aProjected_[l];
    aOut[j] -= s;
  }
}

}  // namespace normal
