// Row-by-row Cholesky factorisation in packed storage and the forward and back substitutions;
// used by the minimiser, EM, the imputation and posterior steps and the sequential models.

#include "numeric/cholesky.h"

#include <cmath>

#include "numeric/blas_kernels.h"
#include "numeric/packed.h"

namespace numeric {

double zchol(int32_t k, double* l, double tol) {
  if (k < 0) return 0.0;
  double* pRowK = l + zisub(k, 0);
  double f = 0.0;
  for (int32_t i = 0; i <= k; ++i) {
    const double* pRowI = l + zisub(i, 0);
    f = pRowK[i] - hzinner(pRowI, pRowK, i);
    if (i < k) {
      const double pivot = pRowI[i];
      pRowK[i] = (pivot != 0.0) ? f / pivot : 0.0;
    } else {
      pRowK[k] = (f > tol || std::isnan(f)) ? std::sqrt(f) : 0.0;
    }
  }
  return f;
}

void zchol2(int32_t n, const double* l, double* b) {
  for (int32_t i = 0; i < n; ++i) {
    const double* pRow = l + zisub(i, 0);
    const double pivot = pRow[i];
    b[i] = (pivot != 0.0) ? (b[i] - hzinner(pRow, b, i)) / pivot : 0.0;
  }
}

void zbaksub(int32_t n, const double* l, double* b) {
  for (int32_t i = n - 1; i >= 0; --i) {
    const double* pDiag = l + zisub(i, i);
    const double pivot = *pDiag;
    if (pivot == 0.0) {
      b[i] = 0.0;
      continue;
    }
    // Column walk down from L(i,i): L(j,i) lies j places after L(j-1,i).
    double sum = 0.0;
    const double* p = pDiag;
    for (int32_t j = i + 1; j < n; ++j) {
      p += j;
      sum += *p * b[j];
    }
    b[i] = (b[i] - sum) / pivot;
  }
}

}  // namespace numeric
