// Modified Gram-Schmidt QR with detection of dependent columns, and quadratic forms x'Ax and
// X A X' with a packed symmetric A.

#include "numeric/orthogonal.h"

#include <algorithm>

#include "numeric/blas_kernels.h"
#include "numeric/packed.h"

namespace numeric {

namespace {

// Below this first-pass norm a column counts as zero (about the square root of the smallest
// normal double).
constexpr double kTinyNorm = 1.491668147e-154;
// Second-pass norm (relative to the first-pass norm) at or below which a column is dependent:
// about 1000 x 2^-53.
constexpr double kDependentNorm = 1.110223024625157e-13;

void scale_column(double* q, int64_t m, int64_t n, int64_t iCol, double f) {
  for (int64_t iRow = 0; iRow < m; ++iRow) q[iRow * n + iCol] *= f;
}
void zero_column(double* q, int64_t m, int64_t n, int64_t iCol) {
  for (int64_t iRow = 0; iRow < m; ++iRow) q[iRow * n + iCol] = 0.0;
}

}  // namespace

int32_t zgsorth(int32_t m, int32_t n, const double* x, double* q, double* r) {
  if (n < 1) return 0;
  const int64_t nRow = std::max(m, 0);
  const int64_t nCol = n;
  std::fill(r, r + nCol * (nCol + 1) / 2, 0.0);

  // First pass: each column scaled to unit length (Q may be X: each element is read first).
  for (int64_t i = 0; i < nCol; ++i) {
    const double g = zvenorm(nRow, nCol, x + i);
    if (g > kTinyNorm) {
      r[zisub(static_cast<int32_t>(i), static_cast<int32_t>(i))] = g;
      for (int64_t iRow = 0; iRow < nRow; ++iRow) q[iRow * nCol + i] = x[iRow * nCol + i] / g;
    } else {
      zero_column(q, nRow, nCol, i);
    }
  }

  // Second pass: modified Gram-Schmidt, each later column corrected as soon as q_i is known.
  int32_t nDependent = 0;
  for (int64_t i = 0; i < nCol; ++i) {
    const int32_t iCol = static_cast<int32_t>(i);
    const double g = zvenorm(nRow, nCol, q + i);
    if (g > kDependentNorm) {
      r[zisub(iCol, iCol)] *= g;
      scale_column(q, nRow, nCol, i, 1.0 / g);
      for (int64_t j = i + 1; j < nCol; ++j) {
        double s = 0.0;
        for (int64_t iRow = 0; iRow < nRow; ++iRow) s += q[iRow * nCol + i] * q[iRow * nCol + j];
        const int32_t jCol = static_cast<int32_t>(j);
        r[zisub(jCol, iCol)] = s * r[zisub(jCol, jCol)];
        for (int64_t iRow = 0; iRow < nRow; ++iRow) q[iRow * nCol + j] -= s * q[iRow * nCol + i];
      }
    } else {
      for (int64_t k = i; k < nCol; ++k) r[zisub(static_cast<int32_t>(k), iCol)] = 0.0;
      zero_column(q, nRow, nCol, i);
      ++nDependent;
    }
  }
  return nDependent;
}

void zqform(const double* a, int32_t n, const double* x, int32_t k, double* out, double* work,
            int32_t add) {
  if (k < 1) return;
  if (k == 1) {
    double q = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double* pRow = a + zisub(static_cast<int32_t>(i), 0);
      double off = 0.0;
      for (int64_t j = 0; j < i; ++j) off += pRow[j] * x[j];
      q += x[i] * (x[i] * pRow[i] + 2.0 * off);
    }
    out[0] = (add != 0) ? out[0] + q : q;
    return;
  }
  const int64_t nLen = std::max(n, 0);
  for (int64_t i = 0; i < k; ++i) {
    const double* pXi = x + i * nLen;
    for (int64_t j = 0; j < nLen; ++j)
      work[j] = zvdots1(a + zisub(static_cast<int32_t>(j), 0), j, pXi, nLen);
    for (int64_t l = 0; l <= i; ++l) {
      const double v = hzinner(x + l * nLen, work, n);
      double& dest = out[zisub(i, l)];
      dest = (add != 0) ? dest + v : v;
    }
  }
}

}  // namespace numeric
