// Tests of runtime/numeric/sweep.h (The host's sweep operator on a packed symmetric matrix (the
// service zsweep of vector 11), used by EM, the MCMC steps, the output writers and the regression
// fits of the module): Sweep.
#include "runtime/numeric/sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/services.h"
#include "tests/support/host_fixture.h"

namespace {

using Packed = std::vector<double>;

double& at(Packed& a, int i, int j) {
  return (j <= i) ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i];
}

// Sweeps the given pivots in order; every call must sweep (forward or back).
void sweep_all(Packed& a, int order, std::string& flags, const std::vector<int>& aPivot,
               double tol = 1e-12) {
  std::vector<double> work(order);
  for (int k : aPivot) {
    const int r = rt::sweep_pivot(a.data(), k, order, flags.data(), work.data(), tol);
    ASSERT_GT(r, 0) << "pivot " << k;
  }
}

// A well-conditioned symmetric positive definite matrix of order n from a fixed recipe
// (diagonally dominant), so tests need no random source.
Packed spd(int n) {
  Packed a(n * (n + 1) / 2);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) at(a, i, j) = (i == j) ? n + 1.0 + i : 1.0 / (1.0 + i + 2 * j);
  }
  return a;
}

TEST(Sweep, RegressionCoefficientsAndResidualVarianceMatchLeastSquares) {
  // Six observations of two predictors and a response (made up). The expected values are a
  // direct least-squares fit: slopes from the 2 x 2 normal equations by Cramer's rule, residual
  // variance from the fitted residuals, both over centred data and divisor n - 1.
  const double x1[] = {1, 2, 3, 4, 5, 6};
  const double x2[] = {2, 1, 4, 3, 6, 5};
  const double y[] = {3.1, 3.9, 7.2, 7.8, 11.1, 11.7};
  const int n = 6;
  const double* cols[] = {x1, x2, y};
  double mean[3] = {};
  for (int v = 0; v < 3; ++v) {
    for (int i = 0; i < n; ++i) mean[v] += cols[v][i] / n;
  }
  Packed cov(6, 0.0);
  for (int v = 0; v < 3; ++v) {
    for (int w = 0; w <= v; ++w) {
      for (int i = 0; i < n; ++i) {
        at(cov, v, w) += (cols[v][i] - mean[v]) * (cols[w][i] - mean[w]) / (n - 1);
      }
    }
  }
  const double s11 = at(cov, 0, 0), s12 = at(cov, 1, 0), s22 = at(cov, 1, 1);
  const double s1y = at(cov, 2, 0), s2y = at(cov, 2, 1);
  const double det = s11 * s22 - s12 * s12;
  const double b1 = (s1y * s22 - s2y * s12) / det;
  const double b2 = (s11 * s2y - s12 * s1y) / det;
  const double b0 = mean[2] - b1 * mean[0] - b2 * mean[1];
  double rss = 0.0;
  for (int i = 0; i < n; ++i) {
    const double r = y[i] - (b0 + b1 * x1[i] + b2 * x2[i]);
    rss += r * r;
  }

  std::string flags = "000";
  sweep_all(cov, 3, flags, {0, 1});
  EXPECT_EQ(flags, "110");
  EXPECT_NEAR(at(cov, 2, 0), b1, 1e-12);
  EXPECT_NEAR(at(cov, 2, 1), b2, 1e-12);
  EXPECT_NEAR(at(cov, 2, 2), rss / (n - 1), 1e-12);
  // The swept block is the inverse of the predictors' covariance (2 x 2 closed form).
  EXPECT_NEAR(at(cov, 0, 0), s22 / det, 1e-12);
  EXPECT_NEAR(at(cov, 1, 0), -s12 / det, 1e-12);
  EXPECT_NEAR(at(cov, 1, 1), s11 / det, 1e-12);
}

TEST(Sweep, SweepingAllPivotsGivesTheInverse) {
  // The second-difference matrix tridiag(-1, 2, -1) of order 3; its inverse is
  // (1/4) [[3, 2, 1], [2, 4, 2], [1, 2, 3]] (closed form).
  const std::vector<std::vector<int>> kOrders = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
  for (const auto& aPivot : kOrders) {
    SCOPED_TRACE(std::to_string(aPivot[0]) + std::to_string(aPivot[1]) + std::to_string(aPivot[2]));
    Packed a = {2, -1, 2, 0, -1, 2};
    std::string flags = "000";
    sweep_all(a, 3, flags, aPivot);
    const Packed want = {0.75, 0.5, 1.0, 0.25, 0.5, 0.75};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(a[i], want[i], 1e-14) << i;
    EXPECT_EQ(flags, "111");
  }
}

TEST(Sweep, InverseOfALargerMatrixTimesTheMatrixIsTheIdentity) {
  const int n = 8;
  const Packed a = spd(n);
  Packed inv = a;
  std::string flags(n, '0');
  std::vector<int> aPivot;
  aPivot.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) aPivot.push_back(k);
  sweep_all(inv, n, flags, aPivot);
  Packed a2 = a;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int l = 0; l < n; ++l) sum += at(a2, i, l) * at(inv, l, j);
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-13) << i << "," << j;
    }
  }
}

TEST(Sweep, SweepingTwiceRestoresTheMatrix) {
  // Any pivot set swept in and then back out, in any order, leaves the matrix as it was to
  // rounding; the flags end all "0".
  const std::vector<std::vector<int>> kCases = {
      {0, 0}, {3, 3}, {0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 0}, {1, 4, 1, 4}, {2, 5, 0, 0, 2, 5}};
  for (const auto& aPivot : kCases) {
    const int n = 6;
    Packed a = spd(n);
    const Packed original = a;
    std::string flags(n, '0');
    sweep_all(a, n, flags, aPivot);
    EXPECT_EQ(flags, std::string(n, '0'));
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], original[i], 1e-13) << i;
  }
}

TEST(Sweep, SweepsCommute) {
  const int n = 5;
  Packed a = spd(n);
  Packed b = a;
  std::string fa(n, '0');
  std::string fb(n, '0');
  sweep_all(a, n, fa, {0, 3, 1});
  sweep_all(b, n, fb, {1, 0, 3});
  EXPECT_EQ(fa, fb);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-13) << i;
}

TEST(Sweep, ReverseSweepIsNotBlockedByTheTolerance) {
  // A swept pivot's diagonal is the reciprocal of a large residual variance (1e-10 here); the
  // reverse sweep must still undo it, or a moment conversion would silently keep swept values.
  Packed a = {1e10, 1.0, 2.0};
  const Packed original = a;
  std::string flags = "00";
  double work[2];
  EXPECT_EQ(rt::sweep_pivot(a.data(), 0, 2, flags.data(), work, 1e-8), rt::kSweptForward);
  EXPECT_LT(a[0], 1e-8);
  EXPECT_EQ(rt::sweep_pivot(a.data(), 0, 2, flags.data(), work, 1e-8), rt::kSweptReverse);
  EXPECT_EQ(flags, "00");
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], original[i], 1e-12 * original[i]);
}

TEST(Sweep, PivotAtOrBelowTheToleranceIsSkipped) {
  struct Case {
    const char* zName;
    double diag;
    double tol;
    int want;
  };
  const Case kCases[] = {
      {"equalToTolerance", 1e-8, 1e-8, rt::kSweepSkipped},
      {"belowTolerance", 5e-9, 1e-8, rt::kSweepSkipped},
      {"negative", -1.0, 1e-8, rt::kSweepSkipped},
      {"zeroWithNegativeTolerance", 0.0, -1.0, rt::kSweepSkipped},
      {"justAbove", 1.0000001e-8, 1e-8, rt::kSweptForward},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Packed a = {1.0, 0.5, c.diag};
    const Packed original = a;
    std::string flags = "00";
    double work[2];
    EXPECT_EQ(rt::sweep_pivot(a.data(), 1, 2, flags.data(), work, c.tol), c.want);
    if (c.want == rt::kSweepSkipped) {
      EXPECT_EQ(a, original);
      EXPECT_EQ(flags, "00");
    } else {
      EXPECT_EQ(flags, "01");
    }
  }
}

TEST(Sweep, CollinearColumnIsLeftUnsweptAfterItsPredictor) {
  // Column 1 is exactly twice column 0: after sweeping pivot 0 its conditional variance is 0,
  // at or below any relative tolerance, so it stays "0" and the matrix is unchanged by the call.
  Packed a = {1.0, 2.0, 4.0, 0.5, 1.0, 3.0};
  std::string flags = "000";
  double work[3];
  ASSERT_EQ(rt::sweep_pivot(a.data(), 0, 3, flags.data(), work, 1e-10), rt::kSweptForward);
  const Packed afterFirst = a;
  EXPECT_NEAR(a[2], 0.0, 1e-15);
  EXPECT_EQ(rt::sweep_pivot(a.data(), 1, 3, flags.data(), work, 4.0 * 1.110223024625157e-10),
            rt::kSweepSkipped);
  EXPECT_EQ(a, afterFirst);
  EXPECT_EQ(flags, "100");
}

TEST(Sweep, TouchesOnlyTheLeadingBlock) {
  Packed a = spd(4);
  Packed original = a;
  std::string flags = "0000";
  sweep_all(a, 2, flags, {0, 1});
  for (int i = 2; i < 4; ++i) {
    for (int j = 0; j <= i; ++j) EXPECT_EQ(at(a, i, j), at(original, i, j)) << i << "," << j;
  }
  EXPECT_EQ(flags, "1100");
}

// The operator element by element as it is defined: the reference the vectorised rows must
// reproduce bit for bit.
void reference_sweep(Packed& a, int k, int n, std::string& flags) {
  const double d = at(a, k, k);
  const bool bReverse = flags[k] == '1';
  std::vector<double> c(n);
  for (int j = 0; j < n; ++j) c[j] = j == k ? 0.0 : at(a, j, k);
  for (int j = 0; j < n; ++j) {
    if (j == k) continue;
    const bool bRowSwept = flags[j] == '1';
    for (int l = 0; l <= j; ++l) {
      if (bRowSwept == bReverse) {
        at(a, j, l) -= c[j] / d * c[l];
      } else {
        at(a, j, l) += (bReverse ? -1.0 : 1.0) * (c[j] / d) * (flags[l] == '1' ? c[l] : -c[l]);
      }
    }
  }
  for (int j = 0; j < n; ++j) {
    if (j != k) at(a, j, k) = (flags[j] == '1' ? -c[j] : c[j]) / d;
  }
  at(a, k, k) = 1.0 / d;
  flags[k] = bReverse ? '0' : '1';
}

TEST(Sweep, MatchesTheElementwiseOperatorBitForBit) {
  // Forward and reverse sweeps in a mixed order, with and without a work vector, at an order
  // below and one above the stack buffer's.
  struct Case {
    int order;
    std::vector<int> aPivot;
    bool bWork;
  };
  const Case kCases[] = {{1, {0, 0}, true},
                         {5, {0, 1, 2, 3, 4}, true},
                         {7, {3, 0, 5, 3, 6, 1, 0, 2}, false},
                         {9, {8, 2, 4, 2, 7, 0}, true},
                         {140, {0, 139, 70, 5, 70, 6}, false},
                         {140, {1, 2, 3, 138}, true}};
  for (const Case& c : kCases) {
    Packed a = spd(c.order);
    // Irregular off-diagonal values, so that rounding differs between operation orders.
    for (int i = 0; i < c.order; ++i) {
      for (int j = 0; j < i; ++j) at(a, i, j) = std::sin(1.0 + i * 7.3 + j * 0.91) / 3.0;
    }
    Packed expected = a;
    std::string flags(c.order, '0');
    std::string expectedFlags = flags;
    std::vector<double> work(c.order);
    for (int k : c.aPivot) {
      rt::sweep_pivot(a.data(), k, c.order, flags.data(), c.bWork ? work.data() : nullptr, 0.0);
      reference_sweep(expected, k, c.order, expectedFlags);
    }
    EXPECT_EQ(flags, expectedFlags) << "order " << c.order;
    for (size_t e = 0; e < a.size(); ++e) {
      ASSERT_EQ(a[e], expected[e]) << "order " << c.order << ", element " << e;
    }
  }
}

TEST(Sweep, RefusesBadArguments) {
  Packed a = spd(3);
  std::string flags = "000";
  double work[3];
  EXPECT_EQ(rt::sweep_pivot(nullptr, 0, 3, flags.data(), work, 0.0), rt::kSweepBadArgs);
  EXPECT_EQ(rt::sweep_pivot(a.data(), 0, 3, nullptr, work, 0.0), rt::kSweepBadArgs);
  EXPECT_EQ(rt::sweep_pivot(a.data(), 3, 3, flags.data(), work, 0.0), rt::kSweepBadArgs);
  EXPECT_EQ(rt::sweep_pivot(a.data(), -1, 3, flags.data(), work, 0.0), rt::kSweepBadArgs);
  EXPECT_EQ(rt::sweep_pivot(a.data(), 0, 0, flags.data(), work, 0.0), rt::kSweepBadArgs);
  EXPECT_EQ(flags, "000");
  // A null work vector is allowed.
  EXPECT_EQ(rt::sweep_pivot(a.data(), 0, 3, flags.data(), nullptr, 0.0), rt::kSweptForward);
}

TEST(Sweep, TurnsSequentialRegressionsIntoMoments) {
  // The moment conversion of the monotone posterior step: the regression parameters of variable
  // f-1 on (1, y_0 .. y_(f-2)) in column f, the residual variance on the diagonal, P(0,0) = 1;
  // pivot k of the leading block of order k+1 swept for k = 1..p-1, then pivots p-1..1 of the
  // whole matrix swept back. The parameters are worked out here from a known mean and
  // covariance (closed-form regressions), so the conversion must give those moments back.
  const double mu[3] = {1.0, -2.0, 0.5};
  const double s[3][3] = {{2.0, 0.6, 0.4}, {0.6, 1.5, -0.3}, {0.4, -0.3, 1.2}};
  const int p = 3;
  Packed pm(10, 0.0);
  at(pm, 0, 0) = 1.0;
  // Variable 0 on the intercept.
  at(pm, 1, 0) = mu[0];
  at(pm, 1, 1) = s[0][0];
  // Variable 1 on (1, y0).
  const double b10 = s[1][0] / s[0][0];
  at(pm, 2, 1) = b10;
  at(pm, 2, 0) = mu[1] - b10 * mu[0];
  at(pm, 2, 2) = s[1][1] - b10 * s[1][0];
  // Variable 2 on (1, y0, y1): 2 x 2 normal equations by Cramer's rule.
  const double det = s[0][0] * s[1][1] - s[0][1] * s[0][1];
  const double b20 = (s[2][0] * s[1][1] - s[2][1] * s[0][1]) / det;
  const double b21 = (s[0][0] * s[2][1] - s[0][1] * s[2][0]) / det;
  at(pm, 3, 1) = b20;
  at(pm, 3, 2) = b21;
  at(pm, 3, 0) = mu[2] - b20 * mu[0] - b21 * mu[1];
  at(pm, 3, 3) = s[2][2] - b20 * s[2][0] - b21 * s[2][1];

  std::string flags(p + 1, '0');
  std::vector<double> work(p + 1);
  for (int k = 1; k <= p - 1; ++k) {
    ASSERT_EQ(rt::sweep_pivot(pm.data(), k, k + 1, flags.data(), work.data(), 1e-8),
              rt::kSweptForward);
  }
  for (int k = p - 1; k >= 1; --k) {
    ASSERT_EQ(rt::sweep_pivot(pm.data(), k, p + 1, flags.data(), work.data(), 1e-8),
              rt::kSweptReverse);
  }
  for (int j = 0; j < p; ++j) {
    EXPECT_NEAR(at(pm, j + 1, 0), mu[j], 1e-13) << j;
    for (int i = 0; i <= j; ++i) EXPECT_NEAR(at(pm, j + 1, i + 1), s[j][i], 1e-13) << i << j;
  }
}

TEST(Sweep, IsReachedThroughTheHostVector) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([] {
    double a[3] = {4.0, 2.0, 3.0};
    char flags[2] = {'0', '0'};
    double work[2];
    EXPECT_EQ(host::zsweep(a, 0, 2, flags, work, 1e-8), 1);
    EXPECT_EQ(flags[0], '1');
    EXPECT_DOUBLE_EQ(a[0], 0.25);
    EXPECT_DOUBLE_EQ(a[1], 0.5);  // coefficient of variable 1 on variable 0
    EXPECT_DOUBLE_EQ(a[2], 2.0);  // 3 - 2 * 2 / 4
  });
  EXPECT_FALSE(exitCode.has_value());
}

}  // namespace
