#pragma once
// Dense reference arithmetic for the linear-algebra tests: expansion of packed matrices and plain
// triple-loop products, written independently of the library's walks and kernels.

#include <cstdint>
#include <vector>

namespace numeric::testing {

using Dense = std::vector<double>;  // row-major

// Element (i, j) of packed storage by the closed-form position, either order.
inline double packed_at(const std::vector<double>& a, int i, int j) {
  const int64_t m = i > j ? i : j;
  const int64_t l = i > j ? j : i;
  return a[m * (m + 1) / 2 + l];
}
// Packed symmetric to full n x n.
inline Dense expand_symmetric(const std::vector<double>& a, int n) {
  Dense out(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) out[i * n + j] = packed_at(a, i, j);
  }
  return out;
}
// Packed lower-triangular to full n x n (zeros above the diagonal).
inline Dense expand_lower(const std::vector<double>& l, int n) {
  Dense out(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) out[i * n + j] = packed_at(l, i, j);
  }
  return out;
}
// Lower triangle of a full symmetric n x n matrix, packed.
inline std::vector<double> pack_lower(const Dense& a, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) out.push_back(a[i * n + j]);
  }
  return out;
}
// (m x k) times (k x n).
inline Dense multiply(const Dense& a, const Dense& b, int m, int k, int n) {
  Dense c(static_cast<size_t>(m) * n, 0.0);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int l = 0; l < k; ++l) c[i * n + j] += a[i * k + l] * b[l * n + j];
    }
  }
  return c;
}
inline Dense transpose(const Dense& a, int m, int n) {
  Dense t(static_cast<size_t>(m) * n);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) t[j * m + i] = a[i * n + j];
  }
  return t;
}
// A fixed symmetric positive definite packed matrix of order n (diagonally dominant).
inline std::vector<double> spd_packed(int n) {
  std::vector<double> a;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) a.push_back(i == j ? n + 1.0 + 0.5 * i : 1.0 / (2.0 + i + j));
  }
  return a;
}
// A fixed general matrix with values in (-1, 1), from a small linear congruential recipe.
inline Dense fixed_matrix(int m, int n, uint32_t seed) {
  Dense a(static_cast<size_t>(m) * n);
  uint32_t x = seed;
  for (double& v : a) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<double>(x >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
  }
  return a;
}

}  // namespace numeric::testing
