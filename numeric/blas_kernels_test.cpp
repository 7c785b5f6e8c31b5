// Tests of numeric/blas_kernels.h (The kernels that carry the large vector and matrix arithmetic):
// CrossProducts, InnerProduct, MatrixProduct, VectorUpdate.
#include "numeric/blas_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "numeric/test_support_linalg.h"

extern "C" void openblas_set_num_threads(int n) __attribute__((weak));

namespace {

using numeric::testing::Dense;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> ramp(int n, double scale) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = std::cos(scale * (i + 1));
  return v;
}

TEST(MatrixProduct, BothPathsGiveTheDenseProductAndOverwriteC) {
  // Shapes on both sides of the threshold 10 in every dimension; C starts as NaN so that any
  // leak of its earlier contents shows. Expected: a plain triple loop.
  struct Case {
    int m, k, n;
  };
  const Case kCases[] = {{10, 10, 10}, {9, 10, 10}, {10, 9, 10}, {10, 10, 9},
                         {12, 11, 13}, {2, 3, 4},   {1, 1, 1},   {30, 17, 25}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.k << "x" << c.n);
    const Dense a = numeric::testing::fixed_matrix(c.m, c.k, 1);
    const Dense b = numeric::testing::fixed_matrix(c.k, c.n, 2);
    const Dense want = numeric::testing::multiply(a, b, c.m, c.k, c.n);
    Dense got(want.size(), kNaN);
    numeric::hzmmult(got.data(), a.data(), b.data(), c.m, c.k, c.n);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
  }
}

TEST(MatrixProduct, ResultDoesNotDependOnTheBlasThreadCount) {
  // OpenBLAS partitions a 300 x 300 x 300 product differently for 1 and 8 threads, and the
  // rounding then differs; the kernels keep the BLAS on one thread, so the bytes are equal.
  if (openblas_set_num_threads == nullptr) GTEST_SKIP() << "not OpenBLAS";
  const int n = 300;
  const Dense a = numeric::testing::fixed_matrix(n, n, 3);
  const Dense b = numeric::testing::fixed_matrix(n, n, 4);
  Dense c8(static_cast<size_t>(n) * n);
  Dense c1(static_cast<size_t>(n) * n);
  openblas_set_num_threads(8);
  numeric::hzmmult(c8.data(), a.data(), b.data(), n, n, n);
  openblas_set_num_threads(1);
  numeric::hzmmult(c1.data(), a.data(), b.data(), n, n, n);
  EXPECT_EQ(std::memcmp(c8.data(), c1.data(), c1.size() * sizeof(double)), 0);

  std::vector<double> x = ramp(200000, 0.37);
  std::vector<double> y = ramp(200000, 0.11);
  openblas_set_num_threads(8);
  const double d8 = numeric::hzinner(x.data(), y.data(), 200000);
  openblas_set_num_threads(1);
  const double d1 = numeric::hzinner(x.data(), y.data(), 200000);
  EXPECT_EQ(std::bit_cast<uint64_t>(d8), std::bit_cast<uint64_t>(d1));
}

TEST(MatrixProduct, AnEmptyDimensionLeavesCUntouched) {
  Dense c(4, 7.0);
  const Dense a(4, 1.0);
  numeric::hzmmult(c.data(), a.data(), a.data(), 2, 0, 2);
  numeric::hzmmult(c.data(), a.data(), a.data(), 0, 2, 2);
  EXPECT_EQ(c, Dense(4, 7.0));
}

TEST(VectorUpdate, AxpyIntoItselfOrIntoAThirdVector) {
  for (int n : {5, 249, 250, 300}) {
    SCOPED_TRACE(n);
    const std::vector<double> x = ramp(n, 0.3);
    const std::vector<double> y0 = ramp(n, 0.7);
    // Into a third vector: y unchanged (also above the threshold, which needs z = y for BLAS).
    std::vector<double> y = y0;
    std::vector<double> z(n, kNaN);
    numeric::hzvaxpy(z.data(), y.data(), x.data(), n, -1.5);
    EXPECT_EQ(y, y0);
    for (int t = 0; t < n; ++t) EXPECT_NEAR(z[t], y0[t] - 1.5 * x[t], 1e-15);
    // In place (BLAS from 250 on, which may fuse the multiply and add): the same values.
    numeric::hzvaxpy(y.data(), y.data(), x.data(), n, -1.5);
    for (int t = 0; t < n; ++t) EXPECT_NEAR(y[t], z[t], 1e-15);
  }
  std::vector<double> z = {1, 2};
  numeric::hzvaxpy(z.data(), nullptr, nullptr, 0, 1.0);
  EXPECT_EQ(z, (std::vector<double>{1, 2}));
}

TEST(InnerProduct, BothPathsGiveTheSum) {
  for (int n : {1, 10, 499, 500, 2000}) {
    SCOPED_TRACE(n);
    const std::vector<double> x = ramp(n, 0.11);
    const std::vector<double> y = ramp(n, 0.37);
    double want = 0.0;
    for (int t = 0; t < n; ++t) want += x[t] * y[t];
    EXPECT_NEAR(numeric::hzinner(x.data(), y.data(), n), want, 1e-12);
  }
  EXPECT_EQ(numeric::hzinner(nullptr, nullptr, 0), 0.0);  // reads neither vector
  EXPECT_EQ(numeric::hzinner(nullptr, nullptr, -3), 0.0);
}

TEST(VectorUpdate, AddScaledVectorOnBothPaths) {
  struct Case {
    const char* zName;
    int n;
    bool bSame;
    double a;
  };
  const Case kCases[] = {{"short", 10, false, 0.25},      {"long", 1500, false, -2.0},
                         {"shortSelf", 10, true, 1.0},    {"longSelf", 1500, true, 1.0},
                         {"threshold", 1000, false, 3.0}, {"belowThreshold", 999, true, -0.5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> x = ramp(c.n, 0.2);
    const std::vector<double> x0 = x;
    const std::vector<double> y = c.bSame ? x : ramp(c.n, 0.9);
    numeric::hzvxay11(x.data(), c.bSame ? x.data() : y.data(), c.n, c.a);
    for (int t = 0; t < c.n; ++t) EXPECT_NEAR(x[t], x0[t] + c.a * y[t], 1e-14) << t;
  }
  // a = 0 returns at once, whatever y holds.
  std::vector<double> x = {1, 2, 3};
  const std::vector<double> nan3(3, kNaN);
  numeric::hzvxay11(x.data(), nan3.data(), 3, 0.0);
  EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
  // A NaN factor is not 0.
  numeric::hzvxay11(x.data(), x.data(), 3, kNaN);
  EXPECT_TRUE(std::isnan(x[0]));
}

}  // namespace

TEST(CrossProducts, BothPathsAddTheLowerTriangleOfAtA) {
  // Orders on both sides of the threshold 8, one row and many; C starts at 1 below the diagonal
  // and NaN above it, so that the sum adds to C and the strict upper triangle stays untouched.
  // Expected: the plain sum over rows of a_ri a_rj.
  struct Case {
    int k, n;
  };
  const Case kCases[] = {{1, 1}, {5, 3}, {7, 7}, {9, 8}, {1, 12}, {130, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.k << "x" << c.n);
    const Dense a = numeric::testing::fixed_matrix(c.k, c.n, 5);
    Dense got(static_cast<size_t>(c.n) * c.n);
    for (int i = 0; i < c.n; ++i) {
      for (int j = 0; j < c.n; ++j) got[i * c.n + j] = j <= i ? 1.0 : kNaN;
    }
    numeric::hzsyrk(got.data(), a.data(), c.k, c.n);
    for (int i = 0; i < c.n; ++i) {
      for (int j = 0; j < c.n; ++j) {
        if (j > i) {
          EXPECT_TRUE(std::isnan(got[i * c.n + j])) << i << "," << j;
          continue;
        }
        double want = 1.0;
        for (int r = 0; r < c.k; ++r) want += a[r * c.n + i] * a[r * c.n + j];
        EXPECT_NEAR(got[i * c.n + j], want, 1e-13) << i << "," << j;
      }
    }
  }
}
