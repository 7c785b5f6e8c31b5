// Packed symmetric storage and vector kernels: the packed index, row and column walks, vector
// updates and reductions, scaled norm, packed/square copies, the crossproducts update and the
// B-spline basis. Called by the matrix routines, the minimiser, estimation and levelization.

#include "numeric/packed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "numeric/blas_kernels.h"
#include "numeric/lane_versions.h"

namespace numeric {

double zvdots1(const double* a, int64_t k, const double* x, int64_t n) {
  double sum = 0.0;
  const int64_t nRow = std::min(n, k + 1);
  for (int64_t j = 0; j < nRow; ++j) sum += a[j] * x[j];
  const double* p = a + k;  // A(k,k)
  for (int64_t j = k + 1; j < n; ++j) {
    p += j;  // A(j,k) lies j places after A(j-1,k)
    sum += *p * x[j];
  }
  return sum;
}

double zvdotsj(const double* a, int64_t k, const double* x, int64_t incx, int64_t n) {
  double sum = 0.0;
  const int64_t nRow = std::min(n, k + 1);
  for (int64_t j = 0; j < nRow; ++j) sum += a[j] * x[j * incx];
  const double* p = a + k;
  for (int64_t j = k + 1; j < n; ++j) {
    p += j;
    sum += *p * x[j * incx];
  }
  return sum;
}

double zvdotss(const double* a, int64_t i, const double* b, int64_t k, int64_t n) {
  double sum = 0.0;
  const double* pA = a;
  const double* pB = b;
  for (int64_t j = 0; j < n; ++j) {
    // Position of column j in each walk: consecutive up to the diagonal, then growing steps.
    if (j > 0) {
      pA += (j <= i) ? 1 : j;
      pB += (j <= k) ? 1 : j;
    }
    sum += *pA * *pB;
  }
  return sum;
}

double zvdott1(const double* l, int64_t k, const double* y, int64_t n) {
  if (k >= n || k < 0) return 0.0;
  double sum = l[0] * y[k];
  const double* p = l;
  for (int64_t j = k + 1; j < n; ++j) {
    p += j;
    sum += *p * y[j];
  }
  return sum;
}

double zvdotj1(const double* x, int64_t incx, const double* y, int64_t n) {
  double sum = 0.0;
  for (int64_t t = 0; t < n; ++t) sum += x[t * incx] * y[t];
  return sum;
}

void zvz111(double* z, const double* y, const double* x, int64_t n, double a) {
  if (n <= 0) return;
  if (a == 0.0) {
    if (z != y) std::copy(y, y + n, z);
    return;
  }
  for (int64_t t = 0; t < n; ++t) z[t] = y[t] + a * x[t];
}

void zvxayj1(double* x, int64_t incx, const double* y, int64_t n, double a) {
  if (n <= 0 || a == 0.0) return;
  for (int64_t t = 0; t < n; ++t) x[t * incx] += a * y[t];
}

void zvxay1j(double* x, const double* y, int64_t incy, int64_t n, double a) {
  if (n <= 0 || a == 0.0) return;
  for (int64_t t = 0; t < n; ++t) x[t] += a * y[t * incy];
}

void zvscl11(double* y, const double* x, int64_t n, double a) {
  for (int64_t t = 0; t < n; ++t) y[t] = a * x[t];
}

double zvsum(const double* x, int64_t n) {
  double sum = 0.0;
  for (int64_t t = 0; t < n; ++t) sum += x[t];
  return sum;
}

double zvamx(const double* x, int64_t n) {
  double big = 0.0;
  for (int64_t t = 0; t < n; ++t) big = std::max(big, std::fabs(x[t]));
  return big;
}

double zvamxj(const double* x, int64_t incx, int64_t n) {
  double big = std::fabs(x[0]);
  for (int64_t t = 1; t < n; ++t) big = std::max(big, std::fabs(x[t * incx]));
  return big;
}

double zvenorm(int64_t n, int64_t incx, const double* x) {
  if (n < 1) return 0.0;
  const double g = (incx == 1) ? zvamx(x, n) : zvamxj(x, incx, n);
  if (g == 0.0) return 0.0;
  const double h = (g > 1.0) ? std::sqrt(g) : g;
  double sum = 0.0;
  for (int64_t t = 0; t < n; ++t) {
    const double v = x[t * incx];
    if (h + std::fabs(v) == h) continue;  // negligible against the scale
    const double r = v / g;
    if (1.0 + r == 1.0) continue;
    sum += r * r;
  }
  return g * std::sqrt(sum);
}

void zmmovrs(const double* square, double* packed, int64_t first, int64_t last, int64_t stride) {
  int64_t iOut = 0;
  for (int64_t t = 0; first - 1 + t <= last - 1; ++t) {
    const double* pRow = square + (first - 1 + t) * stride + (first - 1);
    for (int64_t j = 0; j <= t; ++j) packed[iOut++] = pRow[j];
  }
}

void zmmovsr(const double* packed, double* square, int64_t n) {
  for (int64_t h = n - 1; h >= 0; --h) {
    const double* pRow = packed + zisub(h, 0);
    std::copy(pRow, pRow + h + 1, square + h * n);
  }
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i + 1; j < n; ++j) square[i * n + j] = square[j * n + i];
  }
}

int32_t zscp(const double* x, int32_t n, double* s, double w) {
  if (std::isnan(w) || w == 0.0) return 0;
  for (int32_t t = 0; t < n; ++t) {
    if (std::isnan(x[t])) return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* pRow = s + zisub(i, 0);
    hzvaxpy(pRow, pRow, x, i + 1, x[i] * w);
  }
  return 1;
}

bool wide_lanes() {
#if VU_WIDE_LANES
  static const bool bWide = __builtin_cpu_supports("avx512f") != 0;
  return bWide;
#else
  return false;
#endif
}

namespace {

using Lanes4 = double __attribute__((vector_size(32)));
using Lanes8 = double __attribute__((vector_size(64)));

// The rows of a tile pass: row r of aA (or aT) and of aX starts at r nPad; with aW, the terms are
// w_r (t_ri x_rj), otherwise a_ri x_rj.
struct TileRows {
  const double* aA;
  const double* aX;
  const double* aW;
  int64_t nRows;
  int32_t nPad;
};

// Adds the rows' terms to the tile of 4 x W elements (W = 4 or 8) of the block of S from
// (offset, offset) of order n, its rows from i0 and its columns from j0, elements past the
// diagonal or the order left out: every element adds its terms in row order, each rounded as
// written, one vector of W lanes per row of the tile. Always inlined, so that it takes the
// instruction set of its caller.
template <int W, bool bScaled>
__attribute__((always_inline)) inline void add_tile(const TileRows& rows, int32_t n, int32_t offset,
                                                    int32_t i0, int32_t j0, double* s) {
  using Lanes = std::conditional_t<W == 8, Lanes8, Lanes4>;
  double tile[4][W];
  for (int32_t ii = 0; ii < 4; ++ii) {
    for (int32_t jj = 0; jj < W; ++jj) {
      const int32_t iRow = i0 + ii, iCol = j0 + jj;
      tile[ii][jj] = iRow < n && iCol <= iRow ? s[zisub(offset + iRow, offset + iCol)] : 0.0;
    }
  }
  Lanes acc[4];
  std::memcpy(acc, tile, sizeof tile);
  const int64_t nPad = rows.nPad, nRows = rows.nRows;
  const double* a = rows.aA + i0;
  const double* pX = rows.aX + j0;
  const double* aW = rows.aW;
  for (int64_t r = 0; r < nRows; ++r, a += nPad, pX += nPad) {
    Lanes x;
    std::memcpy(&x, pX, sizeof x);
    if constexpr (bScaled) {
      const double w = aW[r];
      for (int32_t ii = 0; ii < 4; ++ii) acc[ii] = w * (a[ii] * x) + acc[ii];
    } else {
      for (int32_t ii = 0; ii < 4; ++ii) acc[ii] = a[ii] * x + acc[ii];
    }
  }
  std::memcpy(tile, acc, sizeof tile);
  for (int32_t ii = 0; ii < 4; ++ii) {
    for (int32_t jj = 0; jj < W; ++jj) {
      const int32_t iRow = i0 + ii, iCol = j0 + jj;
      if (iRow < n && iCol <= iRow) s[zisub(offset + iRow, offset + iCol)] = tile[ii][jj];
    }
  }
}

// The lower triangle of the block in tiles of 4 x 4.
template <bool bScaled>
__attribute__((always_inline)) inline void narrow_tiles(const TileRows& rows, int32_t n,
                                                        int32_t offset, double* s) {
  for (int32_t i0 = 0; i0 < n; i0 += 4) {
    for (int32_t j0 = 0; j0 <= i0; j0 += 4) add_tile<4, bScaled>(rows, n, offset, i0, j0, s);
  }
}
VU_LANE_VERSIONS void add_narrow_tiles(const TileRows& rows, int32_t n, int32_t offset, double* s) {
  if (rows.aW != nullptr) return narrow_tiles<true>(rows, n, offset, s);
  narrow_tiles<false>(rows, n, offset, s);
}

// With AVX-512 a tile row of 8 columns is one vector (the same bits: every lane rounds the same
// expression): the tile rows go across the columns up to the diagonal 8 at a time, the last 4
// alone where the upper 4 of 8 would lie above the diagonal (or pass the padded row), since a
// wide vector costs twice a narrow one on some processors.
#if VU_WIDE_LANES
template <bool bScaled>
__attribute__((always_inline)) inline void wide_tiles(const TileRows& rows, int32_t n,
                                                      int32_t offset, double* s) {
  for (int32_t i0 = 0; i0 < n; i0 += 4) {
    int32_t j0 = 0;
    for (; j0 + 4 <= i0 && j0 + 8 <= rows.nPad; j0 += 8) {
      add_tile<8, bScaled>(rows, n, offset, i0, j0, s);
    }
    if (j0 <= i0) add_tile<4, bScaled>(rows, n, offset, i0, j0, s);
  }
}
__attribute__((target("avx512f"))) void add_wide_tiles(const TileRows& rows, int32_t n,
                                                       int32_t offset, double* s) {
  if (rows.aW != nullptr) return wide_tiles<true>(rows, n, offset, s);
  wide_tiles<false>(rows, n, offset, s);
}
#endif

// The tiles of the processor: wide with AVX-512 unless bNarrow.
void add_tiles(const TileRows& rows, int32_t n, int32_t offset, double* s, bool bNarrow) {
#if VU_WIDE_LANES
  if (wide_lanes() && !bNarrow) return add_wide_tiles(rows, n, offset, s);
#else
  (void)bNarrow;
#endif
  add_narrow_tiles(rows, n, offset, s);
}

}  // namespace

void zscp_scaled_rows(const double* aT, const double* aX, const double* aW, int64_t nRows,
                      int32_t n, int32_t nPad, int32_t offset, double* s) {
  add_tiles({aT, aX, aW, nRows, nPad}, n, offset, s, false);
}

void zscp_scaled_rows_narrow(const double* aT, const double* aX, const double* aW, int64_t nRows,
                             int32_t n, int32_t nPad, int32_t offset, double* s) {
  add_tiles({aT, aX, aW, nRows, nPad}, n, offset, s, true);
}

void zscp_rows(const double* aRows, const double* aWeight, int64_t nRows, int32_t n, double* s) {
  if (n <= 0 || nRows <= 0) return;
  auto one_by_one = [&]() {
    for (int64_t r = 0; r < nRows; ++r) zscp(aRows + r * n, n, s, aWeight[r]);
  };
  if (n > kScpRowsWidth) return one_by_one();
  // The rows zscp takes (weight present and not 0, no value missing), padded to a multiple of 4
  // columns with zeros: x and a = x w. A term zscp skips (x_i = 0) is a*x_j = +-0 here, which
  // leaves a sum that starts at +0 or any other finite value unchanged.
  const int32_t nPad = (n + 3) / 4 * 4;
  thread_local std::vector<double> aX, aA;
  aX.resize(static_cast<size_t>(nRows * nPad));
  // With every weight 1, a = x w is x itself: the rows serve as both.
  const bool bUnit = std::all_of(aWeight, aWeight + nRows, [](double w) { return w == 1.0; });
  if (!bUnit) aA.resize(aX.size());
  int64_t nTaken = 0;
  for (int64_t r = 0; r < nRows; ++r) {
    const double w = aWeight[r];
    const double* x = aRows + r * n;
    if (std::isnan(w) || w == 0.0) continue;
    // x t * 0 is NaN exactly when x t is missing or infinite.
    double probe = w * 0.0;
    for (int32_t t = 0; t < n; ++t) probe += x[t] * 0.0;
    if (std::isnan(probe)) {
      bool bMissing = false;
      for (int32_t t = 0; t < n; ++t) bMissing |= std::isnan(x[t]);
      if (!bMissing) return one_by_one();  // an infinite value or weight
      continue;
    }
    double* pX = aX.data() + nTaken * nPad;
    std::copy_n(x, n, pX);
    std::fill(pX + n, pX + nPad, 0.0);
    if (!bUnit) {
      double* pA = aA.data() + nTaken * nPad;
      for (int32_t t = 0; t < n; ++t) pA[t] = x[t] * w;
      std::fill(pA + n, pA + nPad, 0.0);
    }
    ++nTaken;
  }
  add_tiles({bUnit ? aX.data() : aA.data(), aX.data(), nullptr, nTaken, nPad}, n, 0, s, false);
}

void zscp_laid_out_rows(const double* aA, const double* aX, int64_t nRows, int32_t n, int32_t nPad,
                        double* s) {
  if (n <= 0 || nRows <= 0) return;
  add_tiles({aA, aX, nullptr, nRows, nPad}, n, 0, s, false);
}

int32_t zmaopb(int32_t d, int32_t nKnot, int32_t* piKnot, const double* t, double* b, double* dr,
               double x, double* dl) {
  if (d < 0) return 0;  // no basis of negative degree: b (d + 1 values) is empty
  const int32_t iLimit = nKnot - std::max(d, 1);
  if (iLimit < d) {
    std::fill(b, b + d + 1, 0.0);
    return 0;
  }
  int32_t i = std::clamp(*piKnot, d, iLimit);
  *piKnot = i;
  while (i < iLimit) {
    if (x < t[i]) break;
    ++i;
    *piKnot = i;
  }
  const double v = t[i];

  int32_t flag = 0;
  double point = x;
  if (x > v) {
    flag = 1;
    point = v;
  } else if (d != 0 && x < t[d - 1]) {
    flag = -1;
    point = t[d - 1];
  }

  b[0] = 1.0;
  for (int32_t j = 0; j < d; ++j) {
    dr[j] = t[i + j] - point;
    dl[j] = point - t[i - 1 - j];
    double saved = 0.0;
    for (int32_t r = 0; r <= j; ++r) {
      const double den = dr[r] + dl[j - r];
      const double temp = (den != 0.0) ? b[r] / den : 0.0;
      b[r] = saved + dr[r] * temp;
      saved = dl[j - r] * temp;
    }
    b[j + 1] = saved;
  }
  return flag;
}

}  // namespace numeric
