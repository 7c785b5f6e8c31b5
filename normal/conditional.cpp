#include "normal/conditional.h"

#include <cmath>

#include "normal/em.h"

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

}  // namespace normal
