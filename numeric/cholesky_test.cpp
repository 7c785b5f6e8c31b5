// Tests of numeric/cholesky.h (Cholesky factors (A = L L') in packed storage, one row per call, and
// the two triangular solves): Cholesky.
#include "numeric/cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numeric/test_support_linalg.h"

namespace {

using numeric::testing::packed_at;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Factors rows 0..n-1 in place and returns the residuals.
std::vector<double> factor(std::vector<double>& l, int n, double tol) {
  std::vector<double> aResidual;
  aResidual.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) aResidual.push_back(numeric::zchol(k, l.data(), tol));
  return aResidual;
}

TEST(Cholesky, FactorsSmallMatricesAsWorkedByHand) {
  struct Case {
    const char* zName;
    std::vector<double> a;
    int n;
    double tol;
    std::vector<double> wantL;
    std::vector<double> wantResidual;
  };
  const Case kCases[] = {
      // (4; 2, 5) = (2; 1, 2)(2; 1, 2)'.
      {"twoByTwo", {4, 2, 5}, 2, 1e-8, {2, 1, 2}, {4, 4}},
      // (1; 1, 1): the second residual is 0, not above tol, so L(1,1) = 0; row (1, 1, 2) then
      // gets L(2,0) = 1, L(2,1) = 0 (pivot 0) and L(2,2) = 1.
      {"semiDefinite", {1, 1, 1, 1, 1, 2}, 3, 1e-8, {1, 1, 0, 1, 0, 1}, {1, 0, 1}},
      // A residual exactly at tol gives a zero diagonal.
      {"residualAtTolerance", {1e-8}, 1, 1e-8, {0}, {1e-8}},
      // A negative residual: zero diagonal, never the root of a negative number.
      {"negativeResidual", {1, 2, 1}, 2, 1e-8, {1, 2, 0}, {1, -3}},
      // 3 x 3: [[4, 2, 2], [2, 10, 7], [2, 7, 21]] = L L' with L = [[2], [1, 3], [1, 2, 4]].
      {"threeByThree", {4, 2, 10, 2, 7, 21}, 3, 1e-8, {2, 1, 3, 1, 2, 4}, {4, 9, 16}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> l = c.a;
    const std::vector<double> residual = factor(l, c.n, c.tol);
    EXPECT_EQ(l, c.wantL);
    EXPECT_EQ(residual, c.wantResidual);
  }
}

TEST(Cholesky, NegativeRowDoesNothingAndANaNPropagates) {
  std::vector<double> l = {4, 2, 5};
  EXPECT_EQ(numeric::zchol(-1, l.data(), 1e-8), 0.0);
  EXPECT_EQ(l, (std::vector<double>{4, 2, 5}));
  std::vector<double> bad = {kNaN};
  EXPECT_TRUE(std::isnan(numeric::zchol(0, bad.data(), 1e-8)));
  EXPECT_TRUE(std::isnan(bad[0]));
}

TEST(Cholesky, SolvesAndInvertsAPositiveDefiniteMatrix) {
  // b = A x for a chosen x; the two substitutions must give x back, and A times the columns
  // solved from unit vectors must be the identity.
  const int n = 6;
  const std::vector<double> a = numeric::testing::spd_packed(n);
  std::vector<double> l = a;
  factor(l, n, 1e-12);
  const double x[n] = {1, -2, 3, 0.5, -1, 2};
  std::vector<double> b(n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) b[i] += packed_at(a, i, j) * x[j];
  }
  numeric::zchol2(n, l.data(), b.data());
  numeric::zbaksub(n, l.data(), b.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-13) << i;

  for (int iCol = 0; iCol < n; ++iCol) {
    std::vector<double> e(n, 0.0);
    e[iCol] = 1.0;
    numeric::zchol2(n, l.data(), e.data());
    numeric::zbaksub(n, l.data(), e.data());
    for (int i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int j = 0; j < n; ++j) sum += packed_at(a, i, j) * e[j];
      EXPECT_NEAR(sum, i == iCol ? 1.0 : 0.0, 1e-13) << i << "," << iCol;
    }
  }
}

TEST(Cholesky, ZeroPivotsZeroTheirSolutionElements) {
  // L = [[2], [1, 0], [1, 3, 1]]: the zero pivot at 1 sets y_1 = 0 whatever b_1 held, and the
  // later elements use that 0 (hand-worked: y = (1, 0, 5 - 1) then x by back substitution).
  const std::vector<double> l = {2, 1, 0, 1, 3, 1};
  std::vector<double> b = {2, 99, 5};
  numeric::zchol2(3, l.data(), b.data());
  EXPECT_EQ(b, (std::vector<double>{1, 0, 4}));
  // L' x = (1, 0, 4): x_2 = 4, x_1 = 0 (zero pivot), x_0 = (1 - 1*0 - 1*4) / 2.
  numeric::zbaksub(3, l.data(), b.data());
  EXPECT_EQ(b, (std::vector<double>{-1.5, 0, 4}));
  std::vector<double> untouched = {7};
  numeric::zchol2(0, l.data(), untouched.data());
  numeric::zbaksub(-1, l.data(), untouched.data());
  EXPECT_EQ(untouched[0], 7);
}

TEST(Cholesky, LongRowsFactorLikeShortOnes) {
  // Order 520: rows from 500 on take the BLAS dot product. L L' must give A back (checked on a
  // grid of elements).
  const int n = 520;
  const std::vector<double> a = numeric::testing::spd_packed(n);
  std::vector<double> l = a;
  factor(l, n, 1e-12);
  for (int i : {0, 1, 51, 255, 499, 500, 510, 519}) {
    for (int j : {0, 1, i / 2, i - 1, i}) {
      if (j < 0 || j > i) continue;
      double sum = 0.0;
      for (int m = 0; m <= j; ++m) sum += packed_at(l, i, m) * packed_at(l, j, m);
      EXPECT_NEAR(sum, packed_at(a, i, j), 1e-11) << i << "," << j;
    }
  }
}

}  // namespace
