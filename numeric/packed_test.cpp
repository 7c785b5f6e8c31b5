// Tests of numeric/packed.h (Packed symmetric storage and the small vector kernels every matrix
// routine is built from): BSplineBasis, CrossProducts, PackedCopies, PackedIndex, PackedWalks,
// VectorKernels.
#include "numeric/packed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "numeric/test_support_linalg.h"

namespace {

using numeric::testing::packed_at;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PackedIndex, GivesTheLowerTrianglePositionInEitherOrder) {
  // m(m+1)/2 + min(i, j) by hand; the last case is beyond the 32-bit range.
  struct Case {
    int32_t i, j;
    int64_t want;
  };
  const Case kCases[] = {{3, 5, 18},
                         {5, 3, 18},
                         {0, 0, 0},
                         {1, 0, 1},
                         {2, 2, 5},
                         {70000, 1, 2450035001LL},
                         {1, 70000, 2450035001LL}};
  for (const Case& c : kCases) EXPECT_EQ(numeric::zisub(c.i, c.j), c.want) << c.i << "," << c.j;
}

TEST(PackedWalks, DotProductsMatchTheDenseDefinition) {
  // A 5 x 5 symmetric matrix with distinct elements; every walk against the closed-form index.
  const int n = 5;
  std::vector<double> a;
  a.reserve(n * (n + 1) / 2);
  for (int i = 0; i < n * (n + 1) / 2; ++i) a.push_back(1.0 + i * 0.25);
  std::vector<double> b;
  b.reserve(n * (n + 1) / 2);
  for (int i = 0; i < n * (n + 1) / 2; ++i) b.push_back(2.0 - i * 0.125);
  const double x[] = {1.5, -2.0, 0.5, 3.0, -1.0};
  const double xs[] = {1.5, 99, -2.0, 99, 0.5, 99, 3.0, 99, -1.0, 99};  // stride 2
  for (int k = 0; k < n; ++k) {
    for (int len = 0; len <= n; ++len) {
      SCOPED_TRACE(testing::Message() << "k=" << k << " n=" << len);
      double want = 0.0;
      double wantSs = 0.0;
      for (int j = 0; j < len; ++j) {
        want += packed_at(a, k, j) * x[j];
        wantSs += packed_at(a, 2, j) * packed_at(b, k, j);
      }
      const double* pRow = a.data() + numeric::zisub(k, 0);
      EXPECT_DOUBLE_EQ(numeric::zvdots1(pRow, k, x, len), want);
      EXPECT_DOUBLE_EQ(numeric::zvdotsj(pRow, k, xs, 2, len), want);
      EXPECT_DOUBLE_EQ(numeric::zvdotss(a.data() + numeric::zisub(2, 0), 2,
                                        b.data() + numeric::zisub(k, 0), k, len),
                       wantSs);
      if (k < len) {
        double wantT = 0.0;
        for (int j = k; j < len; ++j) wantT += packed_at(a, j, k) * x[j];
        EXPECT_DOUBLE_EQ(numeric::zvdott1(a.data() + numeric::zisub(k, k), k, x, len), wantT);
      }
    }
  }
  EXPECT_DOUBLE_EQ(numeric::zvdotj1(xs, 2, x, 5), 1.5 * 1.5 + 4 + 0.25 + 9 + 1);
}

TEST(PackedWalks, ShortWalksStayInTheirRow) {
  // NaN everywhere except row 3: a walk with n = 1 reads only A(3,0), one with k = n-1 never
  // leaves row k.
  std::vector<double> a(15, kNaN);
  for (int j = 0; j <= 3; ++j) a[numeric::zisub(3, j)] = j + 1.0;
  const double x[] = {2, 3, 4, 5, kNaN};
  EXPECT_DOUBLE_EQ(numeric::zvdots1(a.data() + 6, 3, x, 1), 2.0);
  EXPECT_DOUBLE_EQ(numeric::zvdots1(a.data() + 6, 3, x, 4), 2 + 6 + 12 + 20);
}

TEST(VectorKernels, UpdatesWithAZeroFactorNeverTouchTheOtherVector) {
  {
    const double y[] = {1, kNaN, 3};
    const double x[] = {kNaN, kNaN, kNaN};
    double z[3] = {};
    numeric::zvz111(z, y, x, 3, 0.0);
    EXPECT_EQ(z[0], 1);
    EXPECT_TRUE(std::isnan(z[1]));  // the NaN of y is copied
    EXPECT_EQ(z[2], 3);
    numeric::zvz111(z, y, y, 3, 2.0);
    EXPECT_EQ(z[2], 9);
  }
  {
    double x[] = {1, 2, 3, 4};
    const double y[] = {kNaN, kNaN};
    numeric::zvxayj1(x, 2, y, 2, 0.0);
    numeric::zvxay1j(x, y, 1, 2, 0.0);
    EXPECT_EQ(x[0] + x[1] + x[2] + x[3], 10);
    const double y2[] = {10, 20};
    numeric::zvxayj1(x, 2, y2, 2, 0.5);  // x_0 += 5, x_2 += 10
    EXPECT_EQ(x[0], 6);
    EXPECT_EQ(x[2], 13);
    const double y3[] = {1, 99, 2};
    numeric::zvxay1j(x, y3, 2, 2, -1.0);  // x_0 -= 1, x_1 -= 2
    EXPECT_EQ(x[0], 5);
    EXPECT_EQ(x[1], 0);
  }
}

TEST(VectorKernels, ScaleSumAndMaxima) {
  double x[] = {1, -4, 2};
  EXPECT_EQ(numeric::zvsum(x, 3), -1);
  EXPECT_EQ(numeric::zvsum(x, 0), 0);
  EXPECT_EQ(numeric::zvamx(x, 3), 4);
  EXPECT_EQ(numeric::zvamx(x, 0), 0);
  EXPECT_EQ(numeric::zvamxj(x, 2, 2), 2);  // |1|, |2|
  EXPECT_EQ(numeric::zvamxj(x + 1, 5, 1), 4);
  numeric::zvscl11(x, x, 3, -0.5);
  EXPECT_EQ(x[0], -0.5);
  EXPECT_EQ(x[1], 2);
  EXPECT_EQ(x[2], -1);
}

TEST(VectorKernels, ScaledNormNeitherOverflowsNorCountsNegligibleTerms) {
  struct Case {
    const char* zName;
    std::vector<double> aX;
    int64_t inc;
    double want;  // closed form
  };
  const Case kCases[] = {
      {"threeFour", {3, 4}, 1, 5},
      {"zeros", {0, 0, 0}, 1, 0},
      {"huge", {1e200, 1e200}, 1, std::sqrt(2.0) * 1e200},
      {"tiny", {3e-200, 4e-200}, 1, 5e-200},
      {"negligibleAddsNothing", {1e10, 1e-10}, 1, 1e10},
      {"strided", {3, 100, 4, 100}, 2, 5},
      {"empty", {}, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const int64_t n = static_cast<int64_t>(c.aX.size()) / c.inc;
    EXPECT_NEAR(numeric::zvenorm(n, c.inc, c.aX.data()), c.want, 1e-15 * c.want);
  }
}

TEST(PackedCopies, ExpandAndCompactRoundTrip) {
  const int n = 4;
  std::vector<double> packed;
  packed.reserve(10);
  for (int i = 0; i < 10; ++i) packed.push_back(i + 1.0);
  std::vector<double> square(16, kNaN);
  numeric::zmmovsr(packed.data(), square.data(), n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) EXPECT_EQ(square[i * n + j], packed_at(packed, i, j));
  }
  std::vector<double> back(10, 0.0);
  numeric::zmmovrs(square.data(), back.data(), 1, n, n);
  EXPECT_EQ(back, packed);

  // A row stride wider than the block: a 3 x 3 matrix in rows of 5.
  const std::vector<double> wide = {1, 9, 9, 9, 9, 2, 3, 9, 9, 9, 4, 5, 6, 9, 9};
  std::vector<double> packedWide(6, 0.0);
  numeric::zmmovrs(wide.data(), packedWide.data(), 1, 3, 5);
  EXPECT_EQ(packedWide, (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // A diagonal block (rows/columns 2..3, 1-based) compacted into the square matrix's own start.
  numeric::zmmovrs(square.data(), square.data(), 2, 3, n);
  EXPECT_EQ(square[0], packed_at(packed, 1, 1));
  EXPECT_EQ(square[1], packed_at(packed, 2, 1));
  EXPECT_EQ(square[2], packed_at(packed, 2, 2));
}

TEST(CrossProducts, RefusesAMissingValueOrAZeroWeight) {
  struct Case {
    const char* zName;
    std::vector<double> aX;
    double w;
  };
  const Case kCases[] = {{"missingX", {1, kNaN, 2}, 1.0},
                         {"missingWeight", {1, 0, 2}, kNaN},
                         {"zeroWeight", {1, 0, 2}, 0.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> s(6, 1.0);
    EXPECT_EQ(numeric::zscp(c.aX.data(), 3, s.data(), c.w), 0);
    EXPECT_EQ(s, std::vector<double>(6, 1.0));
  }
}

TEST(CrossProducts, AddsTheWeightedOuterProduct) {
  // x = (1, 0, 2), w = 1: S(0,0) += 1, S(2,0) += 2, S(2,2) += 4, row 1 unchanged (hand-worked).
  const double x[] = {1, 0, 2};
  std::vector<double> s(6, 0.0);
  EXPECT_EQ(numeric::zscp(x, 3, s.data(), 1.0), 1);
  EXPECT_EQ(s, (std::vector<double>{1, 0, 0, 2, 0, 4}));
  EXPECT_EQ(numeric::zscp(x, 0, s.data(), 1.0), 1);

  // Long rows go to the BLAS: compare with the plain definition.
  const int n = 300;
  std::vector<double> xl(n);
  for (int i = 0; i < n; ++i) xl[i] = std::sin(i + 1.0);
  std::vector<double> sl(n * (n + 1) / 2, 0.5);
  EXPECT_EQ(numeric::zscp(xl.data(), n, sl.data(), 2.5), 1);
  for (int i = 0; i < n; i += 37) {
    for (int j = 0; j <= i; j += 11) {
      EXPECT_NEAR(packed_at(sl, i, j), 0.5 + 2.5 * xl[i] * xl[j], 1e-14) << i << "," << j;
    }
  }
}

TEST(CrossProducts, RowsAtOnceMatchOneRowAtATimeBitForBit) {
  // zscp_rows must give exactly the bytes of zscp called row after row: rows with a zero value
  // (skipped terms), a missing value, a missing or zero weight (skipped rows), values whose sums
  // depend on the order, widths whose last tile is narrow or wide, a width above
  // kScpRowsWidth (zscp per row), and an infinite value or weight (zscp per row), also in a row
  // with a missing value (skipped).
  enum class Special { kNone, kInfiniteValue, kInfiniteWeight, kInfiniteAndMissing };
  struct Case {
    const char* zName;
    int32_t n;
    int64_t nRows;
    Special special;
  };
  const Case kCases[] = {{"narrow", 3, 7, Special::kNone},
                         {"lastTileNarrow", 10, 40, Special::kNone},
                         {"wide", 21, 300, Special::kNone},
                         {"twoHundredAndOne", 201, 5, Special::kNone},
                         {"aboveTheLocalWidth", numeric::kScpRowsWidth + 3, 3, Special::kNone},
                         {"infiniteValue", 10, 40, Special::kInfiniteValue},
                         {"infiniteWeight", 10, 40, Special::kInfiniteWeight},
                         {"infiniteAndMissing", 10, 40, Special::kInfiniteAndMissing}};
  const double kInf = std::numeric_limits<double>::infinity();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::vector<double> aRows(static_cast<size_t>(c.n * c.nRows)), aWeight(c.nRows);
    for (int64_t r = 0; r < c.nRows; ++r) {
      aWeight[r] = r % 11 == 3 ? 0.0 : (r % 13 == 5 ? kNaN : 1.0 + std::fmod(r * 0.37, 2.0));
      for (int32_t t = 0; t < c.n; ++t) {
        double x = std::sin(1.0 + r * c.n + t) * 1e3 + 1.0 / (1.0 + t);
        if ((r + t) % 7 == 0) x = 0.0;
        if (r % 17 == 9 && t == c.n - 1) x = kNaN;
        aRows[r * c.n + t] = x;
      }
    }
    // Row 9 has a missing last value.
    if (c.special == Special::kInfiniteValue) aRows[6 * c.n + 2] = -kInf;
    if (c.special == Special::kInfiniteWeight) aWeight[8] = kInf;
    if (c.special == Special::kInfiniteAndMissing) aRows[9 * c.n + 1] = kInf;
    const size_t nPacked = static_cast<size_t>(c.n) * (c.n + 1) / 2;
    std::vector<double> sOne(nPacked, 0.25), sRows(nPacked, 0.25);
    for (int64_t r = 0; r < c.nRows; ++r) {
      numeric::zscp(aRows.data() + r * c.n, c.n, sOne.data(), aWeight[r]);
    }
    numeric::zscp_rows(aRows.data(), aWeight.data(), c.nRows, c.n, sRows.data());
    EXPECT_EQ(std::memcmp(sOne.data(), sRows.data(), nPacked * sizeof(double)), 0);
  }
}

TEST(CrossProducts, LaidOutRowsMatchOneRowAtATimeBitForBit) {
  // zscp_laid_out_rows over rows padded to nPad and their weighted copies must give the bytes of
  // zscp row by row: zero values (terms zscp skips), a zero weight (a row zscp skips, here only
  // zero terms), values whose sums depend on the order, and a last tile narrow or wide.
  struct Case {
    const char* zName;
    int32_t n;
    int64_t nRows;
  };
  const Case kCases[] = {
      {"one", 1, 3}, {"narrow", 3, 7}, {"lastTileNarrow", 10, 40}, {"wide", 21, 300}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const int32_t nPad = (c.n + 3) / 4 * 4;
    std::vector<double> aRows(static_cast<size_t>(c.n * c.nRows)), aWeight(c.nRows);
    std::vector<double> aX(static_cast<size_t>(nPad * c.nRows), 0.0), aA(aX.size(), 0.0);
    for (int64_t r = 0; r < c.nRows; ++r) {
      aWeight[r] = r % 11 == 3 ? 0.0 : 1.0 + std::fmod(r * 0.37, 2.0);
      for (int32_t t = 0; t < c.n; ++t) {
        double x = std::sin(1.0 + r * c.n + t) * 1e3 + 1.0 / (1.0 + t);
        if ((r + t) % 7 == 0) x = 0.0;
        aRows[r * c.n + t] = aX[r * nPad + t] = x;
        aA[r * nPad + t] = x * aWeight[r];
      }
    }
    const size_t nPacked = static_cast<size_t>(c.n) * (c.n + 1) / 2;
    std::vector<double> sOne(nPacked, 0.25), sLaid(nPacked, 0.25);
    for (int64_t r = 0; r < c.nRows; ++r) {
      numeric::zscp(aRows.data() + r * c.n, c.n, sOne.data(), aWeight[r]);
    }
    numeric::zscp_laid_out_rows(aA.data(), aX.data(), c.nRows, c.n, nPad, sLaid.data());
    EXPECT_EQ(std::memcmp(sOne.data(), sLaid.data(), nPacked * sizeof(double)), 0);
  }
}

TEST(CrossProducts, ScaledRowsMatchTheRowLoopBitForBit) {
  // zscp_scaled_rows adds w_r (t_ri x_rj) into the block of S from (offset, offset) with the
  // bytes of the plain loop over the rows; the padding it reads is never stored, and elements
  // outside the block stay as they were.
  struct Case {
    const char* zName;
    int32_t n;
    int32_t offset;
    int64_t nRows;
  };
  const Case kCases[] = {{"noRows", 5, 1, 0},     {"oneColumn", 1, 0, 9},
                         {"padded", 6, 2, 37},    {"fullTiles", 8, 0, 300},
                         {"oddWidth", 11, 3, 64}, {"wideTiles", 16, 0, 300},
                         {"wideOdd", 15, 4, 257}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const int32_t nPad = (c.n + 3) / 4 * 4;
    std::vector<double> aT(static_cast<size_t>(nPad * std::max<int64_t>(c.nRows, 1)));
    std::vector<double> aX(aT.size()), aW(static_cast<size_t>(std::max<int64_t>(c.nRows, 1)));
    for (int64_t r = 0; r < c.nRows; ++r) {
      aW[r] = 0.5 + std::fmod(r * 0.37, 2.0);
      for (int32_t t = 0; t < nPad; ++t) {
        const bool bPad = t >= c.n;
        aX[r * nPad + t] = bPad ? 1e300 : std::sin(1.0 + r * c.n + t) * 1e3 + 1.0 / (1.0 + t);
        aT[r * nPad + t] = bPad ? -7.0 : std::cos(2.0 + r + t) * 0.3;
      }
    }
    const int32_t nAll = c.offset + c.n;
    const size_t nPacked = static_cast<size_t>(nAll) * (nAll + 1) / 2;
    std::vector<double> sLoop(nPacked), sTiles;
    for (size_t e = 0; e < nPacked; ++e) sLoop[e] = 0.25 + static_cast<double>(e);
    sTiles = sLoop;
    for (int64_t r = 0; r < c.nRows; ++r) {
      for (int32_t i = 0; i < c.n; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
          sLoop[numeric::zisub(c.offset + i, c.offset + j)] +=
              aW[r] * (aT[r * nPad + i] * aX[r * nPad + j]);
        }
      }
    }
    std::vector<double> sNarrow = sTiles;
    numeric::zscp_scaled_rows(aT.data(), aX.data(), aW.data(), c.nRows, c.n, nPad, c.offset,
                              sTiles.data());
    EXPECT_EQ(std::memcmp(sLoop.data(), sTiles.data(), nPacked * sizeof(double)), 0);
    numeric::zscp_scaled_rows_narrow(aT.data(), aX.data(), aW.data(), c.nRows, c.n, nPad, c.offset,
                                     sNarrow.data());
    EXPECT_EQ(std::memcmp(sLoop.data(), sNarrow.data(), nPacked * sizeof(double)), 0);
  }
}

TEST(BSplineBasis, MatchesTheUniformClosedForms) {
  // Knots 0..9. On uniform knots with u the position in the interval, the linear basis is
  // (1-u, u) and the cubic one ((1-u)^3, 3u^3 - 6u^2 + 4, -3u^3 + 3u^2 + 3u + 1, u^3) / 6.
  std::vector<double> t;
  t.reserve(10);
  for (int i = 0; i < 10; ++i) t.push_back(i);
  double b[4];
  double dr[3];
  double dl[3];
  struct Case {
    double x;
    int wantFlag;
    int wantIndex;
    double u;
  };
  const Case kCases[] = {
      {4.5, 0, 5, 0.5},   {4.5, 0, 5, 0.5},
      {5.25, 0, 6, 0.25}, {7.0, 0, 7, 1.0},  // the last interval is closed at its upper end
      {8.5, 1, 7, 1.0},                      // above the range: evaluated at t_7
  };
  int32_t index = 3;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(numeric::zmaopb(3, 10, &index, t.data(), b, dr, c.x, dl), c.wantFlag);
    EXPECT_EQ(index, c.wantIndex);
    const double u = c.u;
    EXPECT_NEAR(b[0], (1 - u) * (1 - u) * (1 - u) / 6, 1e-15);
    EXPECT_NEAR(b[1], (3 * u * u * u - 6 * u * u + 4) / 6, 1e-15);
    EXPECT_NEAR(b[2], (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6, 1e-15);
    EXPECT_NEAR(b[3], u * u * u / 6, 1e-15);
  }

  // Below t_(d-1) = t_2: evaluated at t_2, the start of interval [t_2, t_3).
  index = 3;
  EXPECT_EQ(numeric::zmaopb(3, 10, &index, t.data(), b, dr, 1.0, dl), -1);
  EXPECT_EQ(index, 3);
  EXPECT_NEAR(b[0], 1.0 / 6, 1e-15);
  EXPECT_NEAR(b[1], 4.0 / 6, 1e-15);
  EXPECT_NEAR(b[2], 1.0 / 6, 1e-15);
  EXPECT_NEAR(b[3], 0.0, 1e-15);

  index = 1;
  EXPECT_EQ(numeric::zmaopb(1, 10, &index, t.data(), b, dr, 2.25, dl), 0);
  EXPECT_EQ(index, 3);
  EXPECT_NEAR(b[0], 0.75, 1e-15);
  EXPECT_NEAR(b[1], 0.25, 1e-15);

  index = 0;
  EXPECT_EQ(numeric::zmaopb(0, 10, &index, t.data(), b, dr, 3.5, dl), 0);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(index, 4);
}

TEST(BSplineBasis, IndexOnlyMovesForwardAndStaysInRange) {
  std::vector<double> t = {0, 1, 2, 3, 4, 5, 6, 7};
  double b[3], dr[2], dl[2];
  int32_t index = 2;
  int32_t last = index;
  for (double x : {2.5, 3.0, 4.7, 4.7, 5.9}) {
    numeric::zmaopb(2, 8, &index, t.data(), b, dr, x, dl);
    EXPECT_GE(index, last);
    last = index;
    EXPECT_NEAR(b[0] + b[1] + b[2], 1.0, 1e-15);  // partition of unity
  }
  // A smaller x later does not move the index back.
  numeric::zmaopb(2, 8, &index, t.data(), b, dr, 2.5, dl);
  EXPECT_EQ(index, last);
  // An index below d, or beyond the last interval, is brought into range first.
  index = -5;
  numeric::zmaopb(2, 8, &index, t.data(), b, dr, 2.5, dl);
  EXPECT_EQ(index, 3);
  index = 100;
  EXPECT_EQ(numeric::zmaopb(2, 8, &index, t.data(), b, dr, 9.0, dl), 1);
  EXPECT_EQ(index, 6);
  // Too few knots for any interval: zero basis.
  index = 2;
  EXPECT_EQ(numeric::zmaopb(2, 3, &index, t.data(), b, dr, 1.0, dl), 0);
  EXPECT_EQ(b[0] + b[1] + b[2], 0.0);
  // Regression: a negative degree read the lower range end t_(d-1), before the knots, and wrote
  // b_0 into an array of d + 1 = 0 values; it now returns 0 and touches nothing.
  index = 4;
  b[0] = 7.0;
  EXPECT_EQ(numeric::zmaopb(-1, 8, &index, t.data(), b, dr, 2.5, dl), 0);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(b[0], 7.0);
}

}  // namespace
