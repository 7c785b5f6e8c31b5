// Packed matrix products: L S L' and L L' for the posterior step, the full product of two packed
// symmetric matrices for the log-likelihood, and the rest of the zmx family (traces, quadratic
// and bilinear forms, congruences, rank-k updates).

#include "numeric/products.h"

#include <algorithm>
#include <cmath>

#include "numeric/blas_kernels.h"
#include "numeric/packed.h"

namespace numeric {

namespace {

// Element (i, j) of a packed symmetric matrix, either order.
double sym(const double* a, int64_t i, int64_t j) {
  return a[zisub(i, j)];
}
// Element (i, j) of a packed lower-triangular factor (0 above the diagonal).
double low(const double* l, int64_t i, int64_t j) {
  // Entries above the diagonal read as 0 without touching storage, so callers can loop over full
  // index ranges and never read past the packed end of row i.
  return (j <= i) ? l[zisub(i, j)] : 0.0;
}
// Start of row i of packed storage.
int64_t row_start(int64_t i) {
  return zisub(i, 0);
}
// First column of row k of a factor with row profile p (clamped to 0..k).
int64_t profile_start(const int32_t* p, int64_t k) {
  // Clamping keeps the result in 0..k+1. For example, p[k] = 2 with k = 5 gives 4 (columns 4 and
  // 5), p[k] = 0 or a negative count gives k + 1 (an empty row), and p[k] above k + 1 gives 0.
  const int64_t nLead = std::max<int64_t>(0, std::min<int64_t>(p[k], k + 1));
  return k + 1 - nLead;
}

}  // namespace

// There are two passes. The first fills only the lower triangle (j <= i) of the row-major work
// from row i of L and packed row j of S. The second overwrites S from work row i and row k of L,
// reading work columns 0..k with k <= i, all of which the first pass wrote. S is read only in the
// first pass, so the second can write it in place.
void zmxlsu(const double* l, double* s, int32_t n, double* work) {
  const int64_t nOrder = n;
  for (int64_t i = 0; i < nOrder; ++i) {
    const double* pL = l + row_start(i);
    for (int64_t j = 0; j <= i; ++j) {
      work[i * nOrder + j] = zvdots1(s + row_start(j), j, pL, i + 1);
    }
  }
  for (int64_t i = 0; i < nOrder; ++i) {
    for (int64_t k = 0; k <= i; ++k) {
      s[row_start(i) + k] =
          hzinner(work + i * nOrder, l + row_start(k), static_cast<int32_t>(k + 1));
    }
  }
}

void zmxllt(double* l, int32_t n) {
  // Rows run from the last up and columns from the diagonal down. Element (i, j) reads row i and
  // row j only up to column j, and both are still unwritten at that point, so every read sees the
  // original factor.
  for (int64_t i = static_cast<int64_t>(n) - 1; i >= 0; --i) {
    for (int64_t j = i; j >= 0; --j) {
      l[row_start(i) + j] =
          hzinner(l + row_start(i), l + row_start(j), static_cast<int32_t>(j + 1));
    }
  }
}

void zmprss(double* c, const double* a, const double* b, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      // Each of the n*n entries of C comes from one zvdotss call on packed row i of A and packed
      // row j of B.
      c[i * n + j] = zvdotss(a + row_start(i), i, b + row_start(j), j, n);
    }
  }
}

double zmxtr(const double* a, int32_t n) {
  double sum = 0.0;
  // The diagonal element of row i sits at offset i from the row start.
  for (int64_t i = 0; i < n; ++i) sum += a[row_start(i) + i];
  return sum;
}

double zmxins(const double* a, const double* b, int32_t n) {
  double sumDiag = 0.0;
  double sumOff = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t iRow = row_start(i);
    for (int64_t j = 0; j < i; ++j) sumOff += a[iRow + j] * b[iRow + j];
    sumDiag += a[iRow + i] * b[iRow + i];
  }
  // Off-diagonal products are stored once, so they count twice. For A = [1 2; 2 3] and B = [4 5; 5
  // 6]: diag 4 + 18 = 22, off 10, result 42.
  return sumDiag + 2.0 * sumOff;
}

// This follows the two-pass order of zmxlsu, but each inner sum starts at the row's profile_start,
// so columns before the profile are skipped.
void zmxls1(const double* l, double* s, int32_t n, double* work, const int32_t* p) {
  const int64_t nOrder = n;
  for (int64_t i = 0; i < nOrder; ++i) {
    const int64_t iFirst = profile_start(p, i);
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t m = iFirst; m <= i; ++m) sum += low(l, i, m) * sym(s, m, j);
      work[i * nOrder + j] = sum;
    }
  }
  for (int64_t i = 0; i < nOrder; ++i) {
    for (int64_t k = 0; k <= i; ++k) {
      double sum = 0.0;
      for (int64_t m = profile_start(p, k); m <= k; ++m) sum += work[i * nOrder + m] * low(l, k, m);
      s[row_start(i) + k] = sum;
    }
  }
}

void zmxusl(const double* l, double* s, int32_t n, double* work) {
  const int64_t nOrder = n;
  // W = S L (full), then S(i,j) = sum over a >= i of L(a,i) W[a][j].
  for (int64_t a = 0; a < nOrder; ++a) {
    for (int64_t j = 0; j < nOrder; ++j) {
      double sum = 0.0;
      // The sum starts at b = j because L(b, j) is zero for b < j. The first pass writes all n*n
      // entries of work.
      for (int64_t b = j; b < nOrder; ++b) sum += sym(s, a, b) * low(l, b, j);
      work[a * nOrder + j] = sum;
    }
  }
  for (int64_t i = 0; i < nOrder; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      // Only rows a >= i of L have a non-zero column i.
      for (int64_t a = i; a < nOrder; ++a) sum += low(l, a, i) * work[a * nOrder + j];
      s[row_start(i) + j] = sum;
    }
  }
}

void zmxus1(const double* l, double* s, int32_t n, double* work, const int32_t* p) {
  const int64_t nOrder = n;
  for (int64_t a = 0; a < nOrder; ++a) {
    for (int64_t j = 0; j < nOrder; ++j) {
      double sum = 0.0;
      for (int64_t b = j; b < nOrder; ++b) {
        // Entries of L outside row b's profile are skipped even if storage holds a value there.
        if (j >= profile_start(p, b)) sum += sym(s, a, b) * low(l, b, j);
      }
      work[a * nOrder + j] = sum;
    }
  }
  for (int64_t i = 0; i < nOrder; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t a = i; a < nOrder; ++a) {
        if (i >= profile_start(p, a)) sum += low(l, a, i) * work[a * nOrder + j];
      }
      s[row_start(i) + j] = sum;
    }
  }
}

// The first pass builds all n*n entries of work from packed rows of S and A. S is read only there,
// so the second pass can overwrite it with sums of A(i, r) times work[r][j].
void zmxsss(const double* a, double* s, int32_t n, double* work) {
  const int64_t nOrder = n;
  for (int64_t r = 0; r < nOrder; ++r) {
    for (int64_t j = 0; j < nOrder; ++j) {
      work[r * nOrder + j] = zvdotss(s + row_start(r), r, a + row_start(j), j, nOrder);
    }
  }
  for (int64_t i = 0; i < nOrder; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t r = 0; r < nOrder; ++r) sum += sym(a, i, r) * work[r * nOrder + j];
      s[row_start(i) + j] = sum;
    }
  }
}

void zmxss(const double* a, const double* b, double* c, int32_t n) {
  // The order is widened to the 64-bit order of zmprss.
  zmprss(c, a, b, n);
}

void zmxltl(double* l, int32_t n) {
  // Row by row, the diagonal last: element (i, j) needs only L(i,i), L(i,j) and rows below i.
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      // m starts at i because L(m, i) is zero above the diagonal.
      for (int64_t m = i; m < n; ++m) sum += l[row_start(m) + i] * l[row_start(m) + j];
      l[row_start(i) + j] = sum;
    }
  }
}

void zmxrl(const double* x, const double* l, double* c, int32_t m, int32_t n) {
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      // L(r, j) is zero for r < j, so r starts at j. Every element of C is written.
      for (int64_t r = j; r < n; ++r) sum += x[i * n + r] * l[row_start(r) + j];
      c[i * n + j] = sum;
    }
  }
}

double zmxq2(const double* a, const double* x, int32_t n, int32_t incA) {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    double row = 0.0;
    // row is (X a)_i. X is read as a full matrix, so it need not be symmetric.
    for (int64_t j = 0; j < n; ++j) row += x[i * n + j] * a[j * incA];
    sum += a[i * incA] * row;
  }
  return sum;
}

double zmxtq(const double* a, const double* s, int32_t n, int32_t m) {
  double sum = 0.0;
  for (int64_t c = 0; c < m; ++c) {
    for (int64_t i = 0; i < n; ++i) {
      // Column c of the row-major A starts at a + c with stride m. The trace is the sum of the
      // per-column forms a_c' S a_c.
      sum += a[i * m + c] * zvdotsj(s + row_start(i), i, a + c, m, n);
    }
  }
  return sum;
}

double zmxq1(const double* a, const double* s, int32_t n, int32_t incA) {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double* pRow = s + row_start(i);
    double off = 0.0;
    for (int64_t j = 0; j < i; ++j) off += pRow[j] * a[j * incA];
    const double ai = a[i * incA];
    // The term is a_i (a_i S_ii + 2 sum_{j<i} S_ij a_j). For S = [2 1; 1 3] and a = (1, 2): 2 + 2
    // * (6 + 2) = 18.
    sum += ai * (ai * pRow[i] + 2.0 * off);
  }
  return sum;
}

void zmxrsr(const double* x, const double* s, double* cOut, int32_t m, int32_t n, int32_t c) {
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t k = 0; k <= i; ++k) {
      double sum = 0.0;
      for (int64_t a = 0; a < n; ++a) {
        // The product of S with row k of X is recomputed for every i.
        sum += x[i * n + a] * zvdots1(s + row_start(a), a, x + k * n, n);
      }
      double& out = cOut[row_start(i) + k];
      // c is both a flag and a multiplier. 0 overwrites, while for example -1 subtracts X S X'
      // from what C holds.
      out = (c != 0) ? out + c * sum : sum;
    }
  }
}

double zmxbi(const double* x, const double* y, const double* s, int32_t n) {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    // Skipping a zero x_i changes the sum only when that row's product would not be finite.
    if (x[i] == 0.0) continue;
    sum += x[i] * zvdots1(s + row_start(i), i, y, n);
  }
  return sum;
}

void zmxrts(const double* x, const double* s, double* cOut, int32_t n, int32_t m, double* work,
            int32_t c) {
  for (int64_t k = 0; k < m; ++k) {
    // work holds S times column k of X (stride m) and is reused for every i >= k, so n doubles
    // suffice.
    for (int64_t r = 0; r < n; ++r) work[r] = zvdotsj(s + row_start(r), r, x + k, m, n);
    for (int64_t i = k; i < m; ++i) {
      const double sum = zvdotj1(x + i, m, work, n);
      double& out = cOut[row_start(i) + k];
      out = (c != 0) ? out + c * sum : sum;
    }
  }
}

void zmxvs(const double* x, const double* s, double* w, int32_t incX, int32_t n) {
  // w is written one element per row of S, contiguously.
  for (int64_t i = 0; i < n; ++i) w[i] = zvdotsj(s + row_start(i), i, x, incX, n);
}

double zmxin2(const double* x, const double* y, int32_t n, int32_t incX, int32_t incY) {
  double sum = 0.0;
  for (int64_t t = 0; t < n; ++t) sum += x[t * incX] * y[t * incY];
  return sum;
}

void zmxrtr(const double* x, int32_t n, int32_t m, double* c) {
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t k = 0; k <= i; ++k) {
      double sum = 0.0;
      // This is the dot product of columns i and k of X. It always adds to C, with no flag.
      for (int64_t r = 0; r < n; ++r) sum += x[r * m + i] * x[r * m + k];
      c[row_start(i) + k] += sum;
    }
  }
}

double zmxin1(const double* x, const double* y, int32_t n, int32_t inc) {
  return zmxin2(x, y, n, inc, inc);
}

void zmxrrt(const double* x, int32_t m, int32_t n, double* c) {
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t k = 0; k <= i; ++k) {
      // This is the dot product of rows i and k of X, added to C.
      c[row_start(i) + k] += hzinner(x + i * n, x + k * n, n);
    }
  }
}

int32_t zmxun(int64_t position, int32_t* piColumn, int32_t* piRow) {
  if (position < 0) {
    *piColumn = -1;
    *piRow = -1;
    return -1;
  }
  // r(r+1)/2 <= position < (r+1)(r+2)/2, from the root and corrected for rounding.
  int64_t r =
      static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(position) + 1.0) - 1.0) / 2.0);
  while (row_start(r) > position) --r;
  while (row_start(r + 1) <= position) ++r;
  *piRow = static_cast<int32_t>(r);
  *piColumn = static_cast<int32_t>(position - row_start(r));
  return static_cast<int32_t>(r);
}

void zmxrr(const double* x, const double* y, double* c, int32_t m, int32_t k, int32_t n) {
  // A non-positive dimension returns before C is touched.
  if (m < 1 || k < 1 || n < 1) return;
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int64_t l = 0; l < k; ++l) sum += x[i * k + l] * y[l * n + j];
      c[i * n + j] = sum;
    }
  }
}

void zmxs2(const double* a, double* c, int32_t n) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      // A A is symmetric when A is, so only the lower half is computed.
      c[row_start(i) + j] = zvdotss(a + row_start(i), i, a + row_start(j), j, n);
    }
  }
}

void zmxss1(const double* a, const double* b, double* c, int32_t n) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      // A B alone is not symmetric, but the sum A B + B A is, so packed storage holds it.
      c[row_start(i) + j] = zvdotss(a + row_start(i), i, b + row_start(j), j, n) +
                            zvdotss(b + row_start(i), i, a + row_start(j), j, n);
    }
  }
}

int32_t zmxscp(const double* x, int32_t n, double* s, double w) {
  // With w = 0 the routine returns before S is touched.
  if (w == 0.0) return 0;
  for (int64_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    const double f = x[i] * w;
    double* pRow = s + row_start(i);
    // For x = (1, 0, 2) and w = 0.5, row 0 adds 0.5 to S00, row 1 is skipped, and row 2 (f = 1)
    // adds 1, 0 and 2 to S20, S21 and S22.
    for (int64_t j = 0; j <= i; ++j) pRow[j] += f * x[j];
  }
  return 1;
}

int32_t zmxsc1(const double* x, int32_t n, double* s) {
  for (int64_t i = 0; i < n; ++i) {
    double* pRow = s + row_start(i);
    // Unlike zmxscp, no row is skipped and no weight is applied.
    for (int64_t j = 0; j <= i; ++j) pRow[j] += x[i] * x[j];
  }
  return 1;
}

void zmxout(const double* x, const double* y, double* a, int32_t m, int32_t n) {
  for (int64_t i = 0; i < m; ++i) {
    // A zero x_i leaves row i of A untouched.
    if (x[i] == 0.0) continue;
    for (int64_t j = 0; j < n; ++j) a[i * n + j] += x[i] * y[j];
  }
}

void zmxsl(const double* s, const double* l, double* c, int32_t n) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      // r starts at j since L(r, j) is zero above the diagonal. All n*n elements of C are written.
      for (int64_t r = j; r < n; ++r) sum += sym(s, i, r) * l[row_start(r) + j];
      c[i * n + j] = sum;
    }
  }
}

}  // namespace numeric
