#pragma once
// Position of element (i, j) of a packed symmetric matrix (lower triangle row by row), the
// indexes in either order; inline for the inner loops of the normal-model steps.

#include <cstdint>

namespace normal {

inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

}  // namespace normal

namespace normal {

// Adds w y y' to the packed accumulator of order n, row by row as numeric::zscp does (row i gains
// (y_i w) y_0..y_i), written out for the per-record loops; y holds no missing value.
inline void add_sscp(const double* y, int32_t n, double* aSscp, double w) {
  double* aRow = aSscp;
  for (int32_t i = 0; i < n; ++i) {
    const double a = y[i] * w;
    for (int32_t j = 0; j <= i; ++j) aRow[j] += a * y[j];
    aRow += i + 1;
  }
}

}  // namespace normal
