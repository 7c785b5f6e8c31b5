// Tests of numeric/eigen.h (Eigenvalues of a real symmetric matrix in packed storage, in three
// stages after the published EISPACK schemes: Householder reduction to tridiagonal form (TRED3),
// Sturm-sequence bisection for an index range (TRIDIB), and the implicit QL method for all
// eigenvalues (IMTQLV) when bisection delivers fewer than asked for): Eigenvalues.
#include "numeric/eigen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "numeric/test_support_linalg.h"

namespace {

using numeric::testing::Dense;
using Packed = std::vector<double>;

bool is_missing(double v) {
  return std::bit_cast<uint64_t>(v) == 0xFFFFFE0000000000ull;
}

// Q D Q' with Q = I - 2 v v' / v'v (an exact reflection), so the eigenvalues are D's.
Packed with_eigenvalues(const std::vector<double>& aValue) {
  const int n = static_cast<int>(aValue.size());
  std::vector<double> v;
  v.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v.push_back(1.0 + 0.5 * i * ((i % 2 == 0) ? 1 : -1));
  double vv = 0.0;
  for (double e : v) vv += e * e;
  Dense q(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) q[i * n + j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
  }
  Dense d(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) d[i * n + i] = aValue[i];
  const Dense a = numeric::testing::multiply(numeric::testing::multiply(q, d, n, n, n), q, n, n, n);
  return numeric::testing::pack_lower(a, n);
}

struct Result {
  int32_t status;
  std::vector<double> eig;
};
Result eigenvalues(Packed a, int n, int count) {
  std::vector<double> work(6 * static_cast<size_t>(std::max(n, 1)));
  std::vector<double> eig(std::max(n, 1), -777.0);
  const int32_t status = numeric::zeigval(n, a.data(), eig.data(), count, work.data());
  return {status, eig};
}

TEST(Eigenvalues, KnownMatrices) {
  // Expected values are closed forms: diagonal entries, [[2, 1], [1, 2]] has 3 and 1, the
  // second-difference matrix tridiag(-1, 2, -1) of order 6 has 2 - 2 cos(k pi / 7), the matrix of
  // ones of order 3 has 3, 0, 0, and a reflection Q D Q' has the entries of D.
  std::vector<double> secondDiff;
  for (int k = 6; k >= 1; --k) secondDiff.push_back(2.0 - 2.0 * std::cos(k * std::numbers::pi / 7));
  Packed tridiag;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j) tridiag.push_back(i == j ? 2.0 : (i == j + 1 ? -1.0 : 0.0));
  }
  struct Case {
    const char* zName;
    Packed a;
    int n;
    int count;
    std::vector<double> want;
  };
  const Case kCases[] = {
      {"one", {5}, 1, 1, {5}},
      {"oneAscending", {-2}, 1, -1, {-2}},
      {"diagonalDescending", {1, 0, 3}, 2, 2, {3, 1}},
      {"diagonalAscending", {1, 0, 3}, 2, -2, {1, 3}},
      {"twoByTwo", {2, 1, 2}, 2, 2, {3, 1}},
      {"secondDifference", tridiag, 6, 6, secondDiff},
      {"ones", {1, 1, 1, 1, 1, 1}, 3, 3, {3, 0, 0}},
      {"reflection", with_eigenvalues({5, 3, 3, 1, -2}), 5, 5, {5, 3, 3, 1, -2}},
      {"reflectionAscending", with_eigenvalues({5, 3, 3, 1, -2}), 5, -5, {-2, 1, 3, 3, 5}},
      {"reflectionTwoLargest", with_eigenvalues({4, -1, 2.5, 0.5}), 4, 2, {4, 2.5}},
      {"reflectionTwoSmallest", with_eigenvalues({4, -1, 2.5, 0.5}), 4, -2, {-1, 0.5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const Result r = eigenvalues(c.a, c.n, c.count);
    ASSERT_EQ(r.status, 0);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(r.eig[i], c.want[i], 1e-13) << i;
    for (size_t i = c.want.size(); i < static_cast<size_t>(c.n); ++i) {
      EXPECT_TRUE(is_missing(r.eig[i])) << i;
    }
  }
}

TEST(Eigenvalues, PartialCountsLeaveTheRestMissing) {
  const Packed a = {1, 0, 5, 0, 0, 3};  // diag(1, 5, 3)
  Result r = eigenvalues(a, 3, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.eig[0], 5);
  EXPECT_EQ(r.eig[1], 3);
  EXPECT_TRUE(is_missing(r.eig[2]));
  r = eigenvalues(a, 3, -2);
  EXPECT_EQ(r.eig[0], 1);
  EXPECT_EQ(r.eig[1], 3);
  EXPECT_TRUE(is_missing(r.eig[2]));
}

TEST(Eigenvalues, SingularSemiDefiniteMatrixGivesAnExactZero) {
  // [[4, 2], [2, 1]] has eigenvalues 5 and 0; the final bisection bracket of the 0 straddles 0
  // (worked through the Sturm counts of the tridiagonal form d = (4, 1), e_1 = -2), so the
  // eigenvalue is exactly 0.
  Result r = eigenvalues({4, 2, 1}, 2, 2);
  EXPECT_NEAR(r.eig[0], 5.0, 1e-15);
  EXPECT_EQ(r.eig[1], 0.0);
  // [[1, 1], [1, 1]]: rounding makes the Sturm count 0 just above 0, so the bracket closes on
  // the positive side; the value is 0 to within the bisection tolerance (2^-53 x 2).
  r = eigenvalues({1, 1, 1}, 2, 2);
  EXPECT_NEAR(r.eig[0], 2.0, 1e-15);
  EXPECT_NEAR(r.eig[1], 0.0, 2.3e-16);
}

TEST(Eigenvalues, TiedIndexBoundaryWidensTheRange) {
  // diag(1, 2, 2, 3), two largest: the boundary between the tied 2s cannot be separated, so the
  // range widens to three eigenvalues instead of failing.
  const Result r = eigenvalues({1, 0, 2, 0, 0, 2, 0, 0, 0, 3}, 4, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.eig[0], 3);
  EXPECT_EQ(r.eig[1], 2);
  EXPECT_EQ(r.eig[2], 2);
  EXPECT_TRUE(is_missing(r.eig[3]));
}

TEST(Eigenvalues, BadArgumentsWriteNothing) {
  struct Case {
    const char* zName;
    int n;
    int count;
    int32_t want;
  };
  const Case kCases[] = {{"countZero", 3, 0, 0},
                         {"countAboveOrder", 3, 4, numeric::kEigenBadArguments},
                         {"countBelowMinusOrder", 3, -4, numeric::kEigenBadArguments},
                         {"orderZero", 0, 1, numeric::kEigenBadArguments}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const Result r = eigenvalues({1, 0, 1, 0, 0, 1}, c.n, c.count);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.eig[0], -777.0);
  }
  double work[6];
  double eig[1];
  double a[1] = {1};
  EXPECT_EQ(numeric::zeigval(1, nullptr, eig, 1, work), numeric::kEigenBadArguments);
  EXPECT_EQ(numeric::zeigval(1, a, nullptr, 1, work), numeric::kEigenBadArguments);
  EXPECT_EQ(numeric::zeigval(1, a, eig, 1, nullptr), numeric::kEigenBadArguments);
}

TEST(Eigenvalues, ANonFiniteMatrixEndsWithoutHanging) {
  // Regression: the search for the index boundary of a partial count bisected between bounds
  // that were NaN (a NaN element) or infinite (an infinite one, whose midpoint is NaN); the
  // midpoint never equalled a bound, so the call never returned. Now the search stops. A NaN or
  // infinite element coupled to the others leaves the QL stage unable to converge (status -30);
  // one on the diagonal of an otherwise zero row is a 1 x 1 block of its own, so the other
  // blocks' eigenvalues (the diagonal elements here) are exact and the NaN shows among the values
  // where it is delivered.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* zName;
    Packed a;
    int count;
    int32_t want;
    std::vector<double> aWant;  // the first |count| values when the status is 0; NaN for a NaN
  };
  const Case kCases[] = {
      {"nanDiagonalTwoLargest", {kNaN, 0, 2, 0, 0, 3}, 2, 0, {kNaN, 3}},
      {"nanDiagonalTwoSmallest", {kNaN, 0, 2, 0, 0, 3}, -2, 0, {2, 3}},
      {"infiniteDiagonalOneSmallest", {1, 0, kInf, 0, 0, 3}, -1, 0, {1}},
      {"allNaNOneLargest",
       {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
       1,
       numeric::kEigenNoConvergence,
       {}},
      {"infiniteOffDiagonalTwoLargest", {1, kInf, 2, 0, 0, 3}, 2, numeric::kEigenNoConvergence, {}},
      {"allNaNAllEigenvalues",
       {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
       3,
       numeric::kEigenNoConvergence,
       {}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const Result r = eigenvalues(c.a, 3, c.count);
    ASSERT_EQ(r.status, c.want);
    for (size_t i = 0; i < c.aWant.size(); ++i) {
      if (std::isnan(c.aWant[i])) {
        EXPECT_TRUE(std::isnan(r.eig[i])) << i;
      } else {
        EXPECT_EQ(r.eig[i], c.aWant[i]) << i;
      }
    }
  }
}

TEST(Eigenvalues, BisectionAndQlAgreeOnALargerMatrix) {
  // Two independent stages on the same tridiagonal form of a 30 x 30 matrix (A + A' of fixed
  // values); both must also keep the trace and the Frobenius norm (sums of the eigenvalues and
  // of their squares).
  const int n = 30;
  const Dense m = numeric::testing::fixed_matrix(n, n, 11);
  Packed a;
  double trace = 0.0;
  double frobenius = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double v = m[i * n + j] + m[j * n + i];
      frobenius += v * v;
      if (j <= i) a.push_back(v);
      if (i == j) trace += v;
    }
  }
  const Result bisected = eigenvalues(a, n, n);
  ASSERT_EQ(bisected.status, 0);

  Packed copy = a;
  std::vector<double> work(6 * static_cast<size_t>(n));
  std::vector<double> ql(n);
  numeric::ztred3(n, copy.data(), work.data());
  auto* tags = reinterpret_cast<int32_t*>(work.data() + 3 * static_cast<size_t>(n));
  ASSERT_EQ(
      numeric::zimtqlv(n, work.data(), ql.data(), tags, work.data() + 4 * static_cast<size_t>(n)),
      0);

  double sum = 0.0;
  double sumSq = 0.0;
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(bisected.eig[i], ql[i], 1e-12) << i;
    if (i > 0) {
      EXPECT_GE(bisected.eig[i - 1], bisected.eig[i]);
      EXPECT_GE(ql[i - 1], ql[i]);
    }
    sum += ql[i];
    sumSq += ql[i] * ql[i];
  }
  EXPECT_NEAR(sum, trace, 1e-11);
  EXPECT_NEAR(sumSq, frobenius, 1e-10);
}

TEST(Eigenvalues, QlAloneOnAKnownMatrix) {
  Packed a = with_eigenvalues({5, 3, 3, 1, -2});
  const int n = 5;
  std::vector<double> work(6 * static_cast<size_t>(n));
  std::vector<double> eig(n);
  numeric::ztred3(n, a.data(), work.data());
  auto* tags = reinterpret_cast<int32_t*>(work.data() + 3 * static_cast<size_t>(n));
  ASSERT_EQ(
      numeric::zimtqlv(n, work.data(), eig.data(), tags, work.data() + 4 * static_cast<size_t>(n)),
      0);
  const double want[] = {5, 3, 3, 1, -2};
  for (int i = 0; i < n; ++i) EXPECT_NEAR(eig[i], want[i], 1e-13) << i;
}

TEST(Eigenvalues, PartialCountsAreTheEndsOfTheFullList) {
  // The count largest (or smallest) by bisection with its index-boundary search must be the
  // first (or last) entries of the full descending list that the QL stage gives independently.
  for (int n : {2, 3, 7, 16}) {
    const Dense m = numeric::testing::fixed_matrix(n, n, 20 + n);
    Packed a;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) a.push_back(m[i * n + j] + m[j * n + i]);
    }
    Packed copy = a;
    std::vector<double> work(6 * static_cast<size_t>(n));
    std::vector<double> all(n);
    numeric::ztred3(n, copy.data(), work.data());
    auto* tags = reinterpret_cast<int32_t*>(work.data() + 3 * static_cast<size_t>(n));
    ASSERT_EQ(numeric::zimtqlv(n, work.data(), all.data(), tags,
                               work.data() + 4 * static_cast<size_t>(n)),
              0);
    for (int count : {1, n / 2, n - 1, -1, -(n / 2), -(n - 1)}) {
      if (count == 0) continue;
      SCOPED_TRACE(testing::Message() << "n=" << n << " count=" << count);
      const Result r = eigenvalues(a, n, count);
      ASSERT_EQ(r.status, 0);
      for (int i = 0; i < std::abs(count); ++i) {
        const double want = count > 0 ? all[i] : all[n - 1 - i];
        EXPECT_NEAR(r.eig[i], want, 1e-12) << i;
      }
      for (int i = std::abs(count); i < n; ++i) EXPECT_TRUE(is_missing(r.eig[i])) << i;
    }
  }
}

}  // namespace
