// Tests of numeric/products.h (Products of packed symmetric matrices (S, A, B) and packed
// lower-triangular factors (L) with each other and with full row-major matrices (W, C, X, Y)):
// PackedProducts.
#include "numeric/products.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "numeric/test_support_linalg.h"

namespace {

using numeric::testing::Dense;
using numeric::testing::expand_lower;
using numeric::testing::expand_symmetric;
using numeric::testing::fixed_matrix;
using numeric::testing::multiply;
using numeric::testing::pack_lower;
using numeric::testing::transpose;
using Packed = std::vector<double>;
// Output buffers are filled with this before a call, so an entry the routine leaves unwritten
// still holds NaN and fails any EXPECT_EQ or EXPECT_NEAR.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares entry by entry with an absolute tolerance. ASSERT_EQ stops the test on a size mismatch,
// so the loop never indexes past either vector, and each failure reports its index i.
void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

// Packed storage keeps the lower triangle row by row, so {2, 1, 2} means L(0,0) = 2, L(1,0) = 1,
// L(1,1) = 2. For L L', entry (1,1) is 1*1 + 2*2 = 5 and entry (1,0) is 1*2 = 2.
TEST(PackedProducts, SmallCasesWorkedByHand) {
  // (2; 1, 2)(2; 1, 2)' = (4; 2, 5).
  Packed l = {2, 1, 2};
  // The test expects the packed product to replace the factor in place.
  numeric::zmxllt(l.data(), 2);
  EXPECT_EQ(l, (Packed{4, 2, 5}));

  // L = (2; 0, 1), S = (1; 1, 1): L S L' = [[4, 2], [2, 1]].
  Packed s = {1, 1, 1};
  double work[4];
  const Packed l2 = {2, 0, 1};
  // Trace: L S = [[2, 2], [1, 1]], and multiplying by L' = [[2, 0], [0, 1]] gives [[4, 2], [2,
  // 1]], which packs to {4, 2, 1}. work holds n * n = 4 doubles.
  numeric::zmxlsu(l2.data(), s.data(), 2, work);
  EXPECT_EQ(s, (Packed{4, 2, 1}));

  // The identity leaves S unchanged.
  Packed s3 = {3, 1, 4, 1, 5, 9};
  // The packed 3 x 3 identity has its diagonal at positions r(r+1)/2 + r, that is 0, 2 and 5.
  const Packed eye = {1, 0, 1, 0, 0, 1};
  double work3[9];
  numeric::zmxlsu(eye.data(), s3.data(), 3, work3);
  EXPECT_EQ(s3, (Packed{3, 1, 4, 1, 5, 9}));

  // Order 0 does nothing.
  Packed keep = {7};
  // With order 0 nothing may be read or written, so a one-element buffer is enough and can serve
  // as both factor and matrix.
  numeric::zmxllt(keep.data(), 0);
  numeric::zmxlsu(keep.data(), keep.data(), 0, work);
  EXPECT_EQ(keep[0], 7);
}

TEST(PackedProducts, FullProductOfTwoSymmetricMatrices) {
  const Packed eye = {1, 0, 1, 0, 0, 1};
  const Packed b = {3, 1, 4, 1, 5, 9};
  Dense c(9, kNaN);
  numeric::zmprss(c.data(), eye.data(), b.data(), 3);
  EXPECT_EQ(c, expand_symmetric(b, 3));

  // A B is in general not symmetric; compare with the dense product.
  const Packed a = {2, -1, 0, 3, 1, 1};
  numeric::zmprss(c.data(), a.data(), b.data(), 3);
  const Dense want = multiply(expand_symmetric(a, 3), expand_symmetric(b, 3), 3, 3, 3);
  EXPECT_EQ(c, want);
  // The 3 x 3 result is stored row-major, so c[1] is (0,1) and c[3] is (1,0). With A =
  // [[2,-1,0],[-1,3,1],[0,1,1]] and B = [[3,1,1],[1,4,5],[1,5,9]], these are -2 and 1. Exact
  // equality holds because every value is a small integer.
  EXPECT_NE(c[1], c[3]);
  Dense untouched(1, 5.0);
  numeric::zmprss(untouched.data(), a.data(), b.data(), 0);
  EXPECT_EQ(untouched[0], 5.0);
}

TEST(PackedProducts, FamilyAgreesWithDenseArithmetic) {
  // Every member against the same quantity formed from expanded matrices by plain loops.
  const int n = 4;
  const int m = 3;
  // A packed matrix of order 4 has n(n+1)/2 = 10 entries.
  const Packed a = {2, 0.5, 3, -1, 0.25, 4, 0.3, -0.2, 0.1, 5};
  const Packed b = {1, -0.5, 2, 0.7, 0.1, 1.5, -0.3, 0.4, 0.2, 3};
  const Packed l = {1.5, 0.2, 2, -0.4, 0.3, 1.2, 0.6, -0.1, 0.5, 0.9};
  const Dense aD = expand_symmetric(a, n);
  const Dense bD = expand_symmetric(b, n);
  const Dense lD = expand_lower(l, n);
  const Dense lT = transpose(lD, n, n);
  const Dense xMn = fixed_matrix(m, n, 7);  // m x n
  const Dense xNm = fixed_matrix(n, m, 8);  // n x m
  const std::vector<double> v = {0.5, -1, 2, 0.25};
  const std::vector<double> w = {1, 0, -2, 3};  // has a zero for the skipping routines
  Dense work(static_cast<size_t>(n) * n);
  // The tolerance is absolute. With entries of order 1 to 10 it allows a few rounding errors but
  // still catches a wrong index.
  constexpr double kTol = 1e-13;

  {
    SCOPED_TRACE("trace and inner");
    // The diagonal of packed a sits at positions 0, 2, 5 and 9.
    EXPECT_NEAR(numeric::zmxtr(a.data(), n), 2 + 3 + 4 + 5, kTol);
    double want = 0.0;
    // The sum runs over all n * n expanded entries, so each off-diagonal product counts twice.
    for (int i = 0; i < n * n; ++i) want += aD[i] * bD[i];
    EXPECT_NEAR(numeric::zmxins(a.data(), b.data(), n), want, kTol);
  }
  {
    SCOPED_TRACE("congruences");
    // s is reset to b before each call because every congruence overwrites its matrix argument.
    Packed s = b;
    numeric::zmxusl(l.data(), s.data(), n, work.data());
    expect_near(s, pack_lower(multiply(multiply(lT, bD, n, n, n), lD, n, n, n), n), kTol);
    s = b;
    numeric::zmxsss(a.data(), s.data(), n, work.data());
    expect_near(s, pack_lower(multiply(multiply(aD, bD, n, n, n), aD, n, n, n), n), kTol);
    s = b;
    numeric::zmxlsu(l.data(), s.data(), n, work.data());
    expect_near(s, pack_lower(multiply(multiply(lD, bD, n, n, n), lT, n, n, n), n), kTol);
  }
  {
    SCOPED_TRACE("row profiles");
    // A banded factor: row k non-zero in its last p_k places only.
    const int32_t p[] = {1, 2, 2, 1};
    Packed lb = l;
    lb[3] = 0.0;                  // L(2,0)
    lb[6] = lb[7] = lb[8] = 0.0;  // L(3,0..2)
    const Dense lbD = expand_lower(lb, n);
    Packed s = b;
    numeric::zmxls1(lb.data(), s.data(), n, work.data(), p);
    expect_near(s,
                pack_lower(multiply(multiply(lbD, bD, n, n, n), transpose(lbD, n, n), n, n, n), n),
                kTol);
    s = b;
    numeric::zmxus1(lb.data(), s.data(), n, work.data(), p);
    expect_near(s,
                pack_lower(multiply(multiply(transpose(lbD, n, n), bD, n, n, n), lbD, n, n, n), n),
                kTol);
  }
  {
    SCOPED_TRACE("full products");
    Dense c(static_cast<size_t>(n) * n, kNaN);
    numeric::zmxss(a.data(), b.data(), c.data(), n);
    expect_near(c, multiply(aD, bD, n, n, n), kTol);
    numeric::zmxsl(a.data(), l.data(), c.data(), n);
    expect_near(c, multiply(aD, lD, n, n, n), kTol);
    Dense cr(static_cast<size_t>(m) * n, kNaN);
    numeric::zmxrl(xMn.data(), l.data(), cr.data(), m, n);
    expect_near(cr, multiply(xMn, lD, m, n, n), kTol);
    Dense crr(static_cast<size_t>(m) * m, kNaN);
    // An m x n matrix times an n x m matrix gives an m x m result.
    numeric::zmxrr(xMn.data(), xNm.data(), crr.data(), m, n, m);
    expect_near(crr, multiply(xMn, xNm, m, n, m), kTol);
    Packed ll = l;
    numeric::zmxltl(ll.data(), n);
    expect_near(ll, pack_lower(multiply(lT, lD, n, n, n), n), kTol);
    // A squared and AB + BA are symmetric, so a packed result of 10 entries holds them. AB alone
    // would not fit, because it is not symmetric.
    Packed c2(10, kNaN);
    numeric::zmxs2(a.data(), c2.data(), n);
    expect_near(c2, pack_lower(multiply(aD, aD, n, n, n), n), kTol);
    numeric::zmxss1(a.data(), b.data(), c2.data(), n);
    Dense sum = multiply(aD, bD, n, n, n);
    const Dense ba = multiply(bD, aD, n, n, n);
    for (int i = 0; i < n * n; ++i) sum[i] += ba[i];
    expect_near(c2, pack_lower(sum, n), kTol);
  }
  {
    SCOPED_TRACE("quadratic and bilinear forms");
    const std::vector<double> av = multiply(aD, v, n, n, 1);
    double vAv = 0.0;
    double wAv = 0.0;
    for (int i = 0; i < n; ++i) {
      vAv += v[i] * av[i];
      wAv += w[i] * av[i];
    }
    EXPECT_NEAR(numeric::zmxq1(v.data(), a.data(), n, 1), vAv, kTol);
    EXPECT_NEAR(numeric::zmxq2(v.data(), aD.data(), n, 1), vAv, kTol);
    // With stride 2, positions 0, 2, 4 and 6 are read. Reproducing vAv shows that the 9s in
    // between are skipped.
    const std::vector<double> vStrided = {0.5, 9, -1, 9, 2, 9, 0.25};
    EXPECT_NEAR(numeric::zmxq1(vStrided.data(), a.data(), n, 2), vAv, kTol);
    EXPECT_NEAR(numeric::zmxbi(w.data(), v.data(), a.data(), n), wAv, kTol);
    std::vector<double> sv(n, kNaN);
    numeric::zmxvs(vStrided.data(), a.data(), sv.data(), 2, n);
    expect_near(sv, av, kTol);
    // The first vector is read at stride 2 and the second at stride 1, over n = 4 terms. The zero
    // in w drops the -1 term.
    EXPECT_NEAR(numeric::zmxin2(vStrided.data(), w.data(), n, 2, 1),
                0.5 * 1 + 0 + 2 * -2 + 0.25 * 3, kTol);
    // Two terms at stride 2: v[0] w[0] + v[2] w[2].
    EXPECT_NEAR(numeric::zmxin1(v.data(), w.data(), 2, 2), 0.5 * 1 + 2 * -2, kTol);
    // trace(A' S A) for A n x m.
    const Dense q = multiply(multiply(transpose(xNm, n, m), aD, m, n, n), xNm, m, n, m);
    // q is 3 x 3 and row-major, so its diagonal is q[0], q[4] and q[8].
    EXPECT_NEAR(numeric::zmxtq(xNm.data(), a.data(), n, m), q[0] + q[4] + q[8], kTol);
  }
  {
    SCOPED_TRACE("sandwiches and rank-k updates");
    // c starts at 1.0. A last argument of 0 still yields X S X' exactly, and 2 then adds 2 X S X',
    // giving 3 X S X'.
    Packed c(m * (m + 1) / 2, 1.0);
    numeric::zmxrsr(xMn.data(), a.data(), c.data(), m, n, 0);
    const Dense xsx = multiply(multiply(xMn, aD, m, n, n), transpose(xMn, m, n), m, n, m);
    expect_near(c, pack_lower(xsx, m), kTol);
    numeric::zmxrsr(xMn.data(), a.data(), c.data(), m, n, 2);  // adds 2 X S X'
    Dense thrice = xsx;
    for (double& e : thrice) e *= 3;
    expect_near(c, pack_lower(thrice, m), kTol);
    std::vector<double> workN(n);
    numeric::zmxrts(xNm.data(), a.data(), c.data(), n, m, workN.data(), 0);
    const Dense xtsx = multiply(multiply(transpose(xNm, n, m), aD, m, n, n), xNm, m, n, m);
    expect_near(c, pack_lower(xtsx, m), kTol);
    // A factor of -1 subtracts X' S X from the X' S X already in c, which leaves zero.
    numeric::zmxrts(xNm.data(), a.data(), c.data(), n, m, workN.data(), -1);
    expect_near(c, Packed(6, 0.0), kTol);
    // acc starts at 0.5, and the expected value is X'X plus 0.5, so zmxrtr adds onto what it is
    // given.
    Packed acc(6, 0.5);
    numeric::zmxrtr(xNm.data(), n, m, acc.data());
    Dense xtx = multiply(transpose(xNm, n, m), xNm, m, n, m);
    for (double& e : xtx) e += 0.5;
    expect_near(acc, pack_lower(xtx, m), kTol);
    Packed acc2(6, 0.0);
    numeric::zmxrrt(xMn.data(), m, n, acc2.data());
    expect_near(acc2, pack_lower(multiply(xMn, transpose(xMn, m, n), m, n, m), m), kTol);
  }
  {
    SCOPED_TRACE("outer-product updates");
    Packed s(10, 0.0);
    // A scale of 0 returns 0 and leaves s unchanged. A scale of 2 returns 1 and adds 2 w w'.
    EXPECT_EQ(numeric::zmxscp(w.data(), n, s.data(), 0.0), 0);
    EXPECT_EQ(s, Packed(10, 0.0));
    EXPECT_EQ(numeric::zmxscp(w.data(), n, s.data(), 2.0), 1);
    EXPECT_EQ(numeric::zmxsc1(v.data(), n, s.data()), 1);
    Dense want(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) want[i * n + j] = 2 * w[i] * w[j] + v[i] * v[j];
    }
    expect_near(s, pack_lower(want, n), kTol);
    Dense outer(static_cast<size_t>(n) * 2, 1.0);
    const std::vector<double> y2 = {3, -1};
    numeric::zmxout(w.data(), y2.data(), outer.data(), n, 2);
    // The expected value is w y2' added to 1.0. Row 2 has w = -2, so -2 * 3 + 1 = -5 and -2 * -1 +
    // 1 = 3. Row 1 has w = 0, so it stays 1, 1.
    expect_near(outer, Dense{4, 0, 1, 1, -5, 3, 10, -2}, kTol);
  }
}

TEST(PackedProducts, PositionSplitsIntoRowAndColumn) {
  // zmxun inverts the packed index: position r(r+1)/2 + c gives (r, c).
  for (int32_t r : {0, 1, 2, 7, 1000, 65535, 70000}) {
    for (int32_t c : {0, r / 2, r}) {
      // The position is computed in 64 bits because 70000 * 70001 / 2 = 2,450,035,000 exceeds the
      // int32 range.
      const int64_t position = static_cast<int64_t>(r) * (r + 1) / 2 + c;
      // The -9 sentinels show that both outputs are written. Note that the column pointer comes
      // first and the return value equals the row.
      int32_t row = -9;
      int32_t col = -9;
      EXPECT_EQ(numeric::zmxun(position, &col, &row), r);
      EXPECT_EQ(row, r);
      EXPECT_EQ(col, c);
    }
  }
}

}  // namespace
