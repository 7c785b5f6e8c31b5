// Tests of numeric/orthogonal.h (Orthogonalisation of the columns of a tall matrix (modified
// Gram-Schmidt QR) and quadratic forms with a packed symmetric matrix): GramSchmidt, QuadraticForm.
#include "numeric/orthogonal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numeric/test_support_linalg.h"

namespace {

using numeric::testing::Dense;
using numeric::testing::packed_at;
using Packed = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GramSchmidt, DependentColumnsAreFoundAndZeroed) {
  struct Case {
    const char* zName;
    int m, n;
    Dense x;
    int wantDependent;
    Dense wantQ;
    Packed wantR;
  };
  const double r2 = std::sqrt(2.0);
  const Case kCases[] = {
      // Columns (1, 1, 0) and (2, 2, 0): q_0 = (1, 1, 0)/sqrt 2, R = (sqrt 2; 2 sqrt 2, 0).
      {"proportional", 3, 2, {1, 2, 1, 2, 0, 0}, 1, {1 / r2, 0, 1 / r2, 0, 0, 0}, {r2, 2 * r2, 0}},
      // One row, columns (3) and (4): q_0 = (1), R(1,0) = 4, column 1 dependent.
      {"oneRow", 1, 2, {3, 4}, 1, {1, 0}, {3, 4, 0}},
      // A zero column counts as dependent; the other is normalised.
      {"zeroColumn", 2, 2, {0, 3, 0, 4}, 1, {0, 0.6, 0, 0.8}, {0, 0, 5}},
      // Orthogonal columns: nothing dependent, R diagonal.
      {"orthogonal", 2, 2, {2, 0, 0, 3}, 0, {1, 0, 0, 1}, {2, 0, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Dense q(c.x.size(), kNaN);
    Packed r(c.n * (c.n + 1) / 2, kNaN);
    EXPECT_EQ(numeric::zgsorth(c.m, c.n, c.x.data(), q.data(), r.data()), c.wantDependent);
    for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], c.wantQ[i], 1e-15) << i;
    for (size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], c.wantR[i], 1e-14) << i;
  }
}

TEST(GramSchmidt, FullRankColumnsGiveOrthonormalQAndXEqualsQR) {
  // Invariants: Q'Q = I and column j of X = sum over i <= j of R(j,i) q_i. Also in place (Q = X).
  const int m = 7;
  const int n = 4;
  const Dense x = numeric::testing::fixed_matrix(m, n, 5);
  for (bool bInPlace : {false, true}) {
    SCOPED_TRACE(bInPlace);
    Dense q = bInPlace ? x : Dense(static_cast<size_t>(m) * n, kNaN);
    Packed r(n * (n + 1) / 2);
    ASSERT_EQ(numeric::zgsorth(m, n, bInPlace ? q.data() : x.data(), q.data(), r.data()), 0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        double dot = 0.0;
        for (int k = 0; k < m; ++k) dot += q[k * n + i] * q[k * n + j];
        EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-14) << i << "," << j;
      }
    }
    for (int k = 0; k < m; ++k) {
      for (int j = 0; j < n; ++j) {
        double v = 0.0;
        for (int i = 0; i <= j; ++i) v += packed_at(r, j, i) * q[k * n + i];
        EXPECT_NEAR(v, x[k * n + j], 1e-14) << k << "," << j;
      }
    }
  }
}

TEST(GramSchmidt, ADependentColumnKeepsItsCoefficientsOnTheEarlierOnes) {
  // Column 2 = column 0 + column 1: it is zeroed in Q with R(2,2) = 0, and its coefficients on
  // q_0 and q_1 still rebuild it.
  const int m = 4;
  const int n = 3;
  const Dense x = {1, 0, 1, 2, 1, 3, 0, 3, 3, -1, 2, 1};
  Dense q(static_cast<size_t>(m) * n);
  Packed r(6);
  EXPECT_EQ(numeric::zgsorth(m, n, x.data(), q.data(), r.data()), 1);
  for (int k = 0; k < m; ++k) EXPECT_EQ(q[k * n + 2], 0.0);
  EXPECT_EQ(packed_at(r, 2, 2), 0.0);
  // The coefficients of q_0 and q_1 in column 2 stay: column 2 is rebuilt from them.
  for (int k = 0; k < m; ++k) {
    const double v = packed_at(r, 2, 0) * q[k * n + 0] + packed_at(r, 2, 1) * q[k * n + 1];
    EXPECT_NEAR(v, x[k * n + 2], 1e-14) << k;
  }
}

TEST(QuadraticForm, SingleVectorAndAdd) {
  // A = (2; 1, 3), x = (1, 1): x'Ax = 2 + 2 + 3 = 7; adding to 1 gives 8.
  const Packed a = {2, 1, 3};
  const double x[] = {1, 1};
  double out = kNaN;
  numeric::zqform(a.data(), 2, x, 1, &out, nullptr, 0);
  EXPECT_EQ(out, 7);
  out = 1;
  numeric::zqform(a.data(), 2, x, 1, &out, nullptr, 1);
  EXPECT_EQ(out, 8);
  numeric::zqform(a.data(), 0, x, 1, &out, nullptr, 0);
  EXPECT_EQ(out, 0);
  out = 3;
  numeric::zqform(a.data(), 2, x, 0, &out, nullptr, 0);
  EXPECT_EQ(out, 3);
}

TEST(QuadraticForm, SeveralVectorsGiveXAXTransposed) {
  // With X the identity the result is A itself; with a general X it is the dense X A X'.
  const Packed a = {2, 1, 3, -1, 0.5, 4};
  const Dense eye = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Packed out(6, kNaN);
  double work[3];
  numeric::zqform(a.data(), 3, eye.data(), 3, out.data(), work, 0);
  EXPECT_EQ(out, a);

  const Dense eye2 = {1, 0, 0, 0, 1, 0};
  Packed out2(3, kNaN);
  numeric::zqform(a.data(), 3, eye2.data(), 2, out2.data(), work, 0);
  EXPECT_EQ(out2, (Packed{2, 1, 3}));

  const int k = 4;
  const Dense x = numeric::testing::fixed_matrix(k, 3, 9);
  const Dense ad = numeric::testing::expand_symmetric(a, 3);
  const Dense want = numeric::testing::multiply(numeric::testing::multiply(x, ad, k, 3, 3),
                                                numeric::testing::transpose(x, k, 3), k, 3, k);
  Packed got(k * (k + 1) / 2, 0.5);
  numeric::zqform(a.data(), 3, x.data(), k, got.data(), work, 1);
  const Packed wantPacked = numeric::testing::pack_lower(want, k);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], wantPacked[i] + 0.5, 1e-14) << i;
}

}  // namespace
