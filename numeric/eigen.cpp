// Eigenvalues of a packed symmetric matrix: Householder tridiagonalisation (TRED3), Sturm-sequence
// bisection (TRIDIB) and the implicit QL method (IMTQLV) as a fallback. Used by the chain control
// to check the start covariance of an MCMC chain.

#include "numeric/eigen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "host/values.h"
#include "numeric/blas_kernels.h"
#include "numeric/packed.h"

namespace numeric {

namespace {

constexpr double kEps = 1.110223024625157e-16;        // 2^-53, the schemes' machine precision
constexpr double kEps2 = 2.220446049250314e-16;       // 2^-52
constexpr double kSmallest = 2.225073858507202e-308;  // smallest normal double
constexpr double kTiny = 1.491668147e-154;            // about its square root
constexpr double kStallRatio = 1.053671212772351e-8;
constexpr int kMaxSweeps = 50;

double missing_value() {
  return host::kMissing;
}

// Views of the tridiagonal matrix in the work array.
struct Tridiagonal {
  double* d;
  double* e;
  double* e2;
};
Tridiagonal view(double* work, int32_t n) {
  return {work, work + n, work + 2 * int64_t{n}};
}

// Number of eigenvalues below x of the rows p..q (0-based, inclusive), counted from p so that the
// result is an index of the whole matrix (Sturm sequence).
int32_t sturm_count(const Tridiagonal& t, int32_t p, int32_t q, double x) {
  int32_t s = p;
  double u = 1.0;
  for (int32_t i = p; i <= q; ++i) {
    const double v = (u != 0.0) ? t.e2[i] / u : std::fabs(t.e[i]) / kEps;
    u = t.d[i] - x - v;
    if (u < 0.0) ++s;
  }
  return s;
}

// Bisects [lo, hi] over the whole matrix for a point below which exactly `target` eigenvalues
// lie. Returns true with the point in *pX, or false when the midpoint stops moving first (then
// *pX is the last midpoint). A midpoint that does not lie strictly inside the bounds (it equals
// one, or the bounds are not finite numbers and it is NaN) also ends the search, so a matrix
// with a NaN or infinite element cannot keep it bisecting forever.
bool find_boundary(const Tridiagonal& t, int32_t n, double lo, double hi, int32_t target,
                   double* pX) {
  for (;;) {
    const double x = lo + (hi - lo) * 0.5;
    *pX = x;
    if (!(lo < x && x < hi)) return false;
    const int32_t s = sturm_count(t, 0, n - 1, x);
    if (s == target) return true;
    if (s < target) {
      lo = x;
    } else {
      hi = x;
    }
  }
}

// Lower and upper bounds of each eigenvalue index k (1-based) at [k - 1]; the upper bound becomes
// the eigenvalue found.
struct Brackets {
  double* aLo;
  double* aHi;
};

// The 1-based ascending index range m11..m22 of the eigenvalues wanted and an interval [t1, t2]
// holding exactly them.
struct IndexRange {
  int32_t m11;
  int32_t m22;
  double t1;
  double t2;
};

// The Gerschgorin interval [t1, t2] of the whole matrix, widened at each end by `widen`.
struct Gerschgorin {
  double t1;
  double t2;
  double widen;
};

// Marks the splits where the subdiagonal is negligible (e2[i] = 0) and returns the Gerschgorin
// interval of the whole matrix, widened by n ulps of its larger end.
Gerschgorin splits_and_gerschgorin(const Tridiagonal& t, int32_t n) {
  t.e2[0] = 0.0;
  double xu = t.d[0];
  double x0 = t.d[0];
  for (int32_t i = 0; i < n; ++i) {
    const double eBelow = (i + 1 < n) ? std::fabs(t.e[i + 1]) : 0.0;
    const double eAbove = (i > 0) ? std::fabs(t.e[i]) : 0.0;
    xu = std::min(xu, t.d[i] - eAbove - eBelow);
    x0 = std::max(x0, t.d[i] + eAbove + eBelow);
    if (i > 0 && kEps * (std::fabs(t.d[i - 1]) + std::fabs(t.d[i])) >= std::fabs(t.e[i])) {
      t.e2[i] = 0.0;
    }
  }
  const double widen = n * kEps * std::max(std::fabs(xu), std::fabs(x0));
  return {xu - widen, x0 + widen, widen};
}

// The index range of the |count| largest (count > 0) or smallest eigenvalues and an interval
// holding exactly them. A boundary that bisection cannot separate (tied eigenvalues) is moved
// out by the widening and the range grows to the indices it then holds.
IndexRange settle_index_range(const Tridiagonal& t, int32_t n, int32_t count) {
  const Gerschgorin g = splits_and_gerschgorin(t, n);
  const double widen = g.widen;
  IndexRange r{(count > 0) ? n - count + 1 : 1, 0, g.t1, g.t2};
  r.m22 = r.m11 + std::abs(count) - 1;
  if (r.m11 > 1) {
    double x = 0.0;
    if (find_boundary(t, n, r.t1, r.t2, r.m11 - 1, &x)) {
      r.t1 = x;
    } else {
      r.t1 = x - widen;
      r.m11 = sturm_count(t, 0, n - 1, r.t1) + 1;
    }
  }
  if (r.m22 < n) {
    double x = 0.0;
    if (find_boundary(t, n, r.t1, r.t2, r.m22, &x)) {
      r.t2 = x;
    } else {
      r.t2 = x + widen;
      r.m22 = sturm_count(t, 0, n - 1, r.t2);
    }
  }
  return r;
}

// An unreduced submatrix: rows p..q (0-based, inclusive) and its Gerschgorin interval [xu, x0].
struct Block {
  int32_t p;
  int32_t q;
  double xu;
  double x0;
};

// The submatrix that starts at row p: it runs to the next split or the last row.
Block next_block(const Tridiagonal& t, int32_t n, int32_t p) {
  Block b{p, p, t.d[p], t.d[p]};
  double uBelow = 0.0;
  for (b.q = p; b.q < n; ++b.q) {
    const double uAbove = uBelow;
    uBelow = (b.q + 1 < n) ? std::fabs(t.e[b.q + 1]) : 0.0;
    b.xu = std::min(b.xu, t.d[b.q] - (uAbove + uBelow));
    b.x0 = std::max(b.x0, t.d[b.q] + (uAbove + uBelow));
    if (b.q + 1 >= n || t.e2[b.q + 1] == 0.0) break;
  }
  if (b.q >= n) b.q = n - 1;
  return b;
}

// The 1-based indices m1..m2 of the eigenvalues a submatrix gives (none when m1 > m2).
struct FoundRange {
  int32_t m1;
  int32_t m2;
};

// Bisects for eigenvalue k of rows p..q between its brackets, to the tolerance tol; each Sturm
// count that falls short of k tightens the brackets of the eigenvalues below. *pXHi carries the
// upper end from one k to the next lower one. Leaves the eigenvalue in aHi[k - 1], an exact 0 when
// the final interval straddles it.
void refine_eigenvalue(const Tridiagonal& t, const Block& b, int32_t k, int32_t m1, double lb,
                       double tol, const Brackets& br, double* pXHi) {
  double xLo = lb;
  for (int32_t i = k; i >= m1; --i) {
    if (br.aLo[i - 1] > lb) {
      xLo = br.aLo[i - 1];
      break;
    }
  }
  double xHi = std::min(*pXHi, br.aHi[k - 1]);
  while (xHi - xLo > kEps2 * (std::fabs(xHi) + std::fabs(xLo)) + tol) {
    const double x1 = (xLo + xHi) * 0.5;
    if (x1 == xLo || x1 == xHi) break;
    const int32_t s = sturm_count(t, b.p, b.q, x1);
    if (s >= k) {
      xHi = x1;
    } else {
      xLo = x1;
      if (s >= m1) {
        br.aLo[s] = x1;
        br.aHi[s - 1] = std::min(br.aHi[s - 1], x1);
      } else {
        br.aLo[m1 - 1] = x1;
      }
    }
  }
  br.aHi[k - 1] = (xLo < 0.0 && 0.0 < xHi) ? 0.0 : (xLo + xHi) * 0.5;
  *pXHi = xHi;
}

// The eigenvalues of a submatrix that lie in [t1, t2], into aHi at their 1-based indices: a single
// row is its own eigenvalue; otherwise bisection for k = m2 down to m1 within the submatrix's
// Gerschgorin interval. eps1 is the absolute tolerance, 0 or less for the default.
FoundRange bisect_block(const Tridiagonal& t, const Block& b, double t1, double t2, double eps1,
                        const Brackets& br) {
  if (b.p == b.q) {
    if (t1 <= t.d[b.p] && t.d[b.p] <= t2) {
      br.aHi[b.p] = t.d[b.p];
      return {b.p + 1, b.p + 1};
    }
    return {0, -1};
  }
  const double spread = std::max(std::fabs(b.xu), std::fabs(b.x0));
  const double tol = (eps1 > 0.0) ? eps1 : kEps * spread;
  const double grow = (b.q - b.p + 1) * kEps * spread;
  const double lb = std::max(t1, b.xu - grow);
  const double ub = std::min(t2, b.x0 + grow);
  const FoundRange r{sturm_count(t, b.p, b.q, lb) + 1, sturm_count(t, b.p, b.q, ub)};
  for (int32_t k = r.m1; k <= r.m2; ++k) {
    br.aLo[k - 1] = lb;
    br.aHi[k - 1] = ub;
  }
  double xHi = ub;
  for (int32_t k = r.m2; k >= r.m1; --k) refine_eigenvalue(t, b, k, r.m1, lb, tol, br, &xHi);
  return r;
}

// Merges nNew ascending values (all with the given tag) into eig[0..nFound) (ascending, with their
// tags), from the top down. Returns nNew.
int32_t merge_found(const double* aNew, int32_t nNew, int32_t tag, double* eig, int32_t* tags,
                    int32_t nFound) {
  int32_t iOld = nFound - 1;
  int32_t iNew = nNew - 1;
  for (int32_t iOut = nFound + nNew - 1; iOut >= 0 && iNew >= 0; --iOut) {
    const double vNew = aNew[iNew];
    if (iOld >= 0 && eig[iOld] >= vNew) {
      eig[iOut] = eig[iOld];
      tags[iOut] = tags[iOld];
      --iOld;
    } else {
      eig[iOut] = vNew;
      tags[iOut] = tag;
      --iNew;
    }
  }
  return nNew;
}

// The first row m from l on whose subdiagonal element rv1[m] is negligible, or that a split
// already ends (n - 1 when none): rows l..m are the submatrix worked on. A negligible element
// past the last tagged submatrix (row iBlockEnd) is recorded as a split in e2.
int32_t find_split(const Tridiagonal& t, int32_t n, int32_t l, const double* eig, const double* rv1,
                   int32_t iBlockEnd) {
  int32_t m = l;
  for (; m < n - 1; ++m) {
    const double r = std::fabs(rv1[m]);
    if (r <= kEps * (std::fabs(eig[m]) + std::fabs(eig[m + 1])) || r <= kTiny) {
      if (m > iBlockEnd) t.e2[m + 1] = 0.0;
      break;
    }
    if (t.e2[m + 1] == 0.0) break;
  }
  return m;
}

// One implicit QL sweep over rows l..m (m > l) with the shift from the leading 2 x 2 block: a
// chain of plane rotations from row m up to l. Returns true when the sweep stalled (the last shift
// and the change to rv1[l] both below the smallest normal number).
bool ql_sweep(int32_t l, int32_t m, double* eig, double* rv1) {
  const double p = eig[l];
  double g = (eig[l + 1] - p) / (2.0 * rv1[l]);
  double r =
      (std::fabs(g) > 1.0) ? std::fabs(g) * std::sqrt(1.0 / (g * g) + 1.0) : std::sqrt(g * g + 1.0);
  g = (g >= 0.0) ? eig[m] - p + rv1[l] / (g + r) : eig[m] - p + rv1[l] / (g - r);
  double s = 1.0;
  double c = 1.0;
  double shift = 0.0;
  for (int32_t i = m - 1; i >= l; --i) {
    const double f = s * rv1[i];
    const double b = c * rv1[i];
    if (std::fabs(f) >= std::fabs(g)) {
      const double cc = (std::fabs(f) <= kSmallest) ? 0.0 : g / f;
      r = std::sqrt(cc * cc + 1.0);
      rv1[i + 1] = f * r;
      s = 1.0 / r;
      c = cc * s;
    } else {
      const double ss = (std::fabs(g) <= kSmallest) ? 0.0 : f / g;
      r = std::sqrt(ss * ss + 1.0);
      rv1[i + 1] = g * r;
      c = 1.0 / r;
      s = ss * c;
    }
    g = eig[i + 1] - shift;
    r = (eig[i] - g) * s + 2.0 * c * b;
    shift = s * r;
    eig[i + 1] = g + shift;
    g = c * r - b;
  }
  const bool bStalled = std::fabs(shift) <= kSmallest && std::fabs(rv1[l] - g) <= kSmallest;
  eig[l] -= shift;
  rv1[l] = g;
  rv1[m] = 0.0;
  return bStalled;
}

// Whether a stalled sweep may take eig[l] as converged: its subdiagonal element is tiny, or small
// against an eigenvalue that is itself at the precision's scale.
bool stall_is_converged(double eigL, double rv1L) {
  const double e = std::fabs(rv1L);
  const double v = std::fabs(eigL);
  return e <= kTiny || (v <= kEps && e <= kStallRatio * v);
}

// Inserts the converged eigenvalue p with its tag among eig[0..l), keeping eig[0..l] descending.
void insert_descending(int32_t l, double p, int32_t tag, double* eig, int32_t* tags) {
  int32_t i = l;
  for (; i > 0 && eig[i - 1] < p; --i) {
    eig[i] = eig[i - 1];
    tags[i] = tags[i - 1];
  }
  eig[i] = p;
  tags[i] = tag;
}

}  // namespace

void ztred3(int32_t n, double* a, double* work) {
  const Tridiagonal t = view(work, n);
  for (int32_t i = n - 1; i >= 0; --i) {
    const int32_t l = i;  // off-diagonal elements of row i
    double* pRowI = a + zisub(i, 0);
    double scale = 0.0;
    for (int32_t k = 0; k < l; ++k) {
      t.d[k] = pRowI[k];
      scale += std::fabs(t.d[k]);
    }
    double h = 0.0;
    if (scale <= kSmallest) {
      t.e[i] = 0.0;
      t.e2[i] = 0.0;
    } else {
      for (int32_t k = 0; k < l; ++k) {
        t.d[k] /= scale;
        h += t.d[k] * t.d[k];
      }
      t.e2[i] = scale * scale * h;
      double f = t.d[l - 1];
      const double g = (f >= 0.0) ? -std::sqrt(h) : std::sqrt(h);
      t.e[i] = scale * g;
      h -= f * g;
      t.d[l - 1] = f - g;
      pRowI[l - 1] = scale * t.d[l - 1];
      if (l > 1) {
        // p (in e) = A d / h over the leading l x l block, then q = p - (p'd / 2h) d.
        double* p = t.e;
        f = 0.0;
        for (int32_t j = 0; j < l; ++j) {
          p[j] = zvdots1(a + zisub(j, 0), j, t.d, l) / h;
          f += p[j] * t.d[j];
        }
        const double hh = f / (h + h);
        for (int32_t j = 0; j < l; ++j) p[j] -= hh * t.d[j];
        const double* q = p;
        for (int32_t j = 0; j < l; ++j) {
          double* pRowJ = a + zisub(j, 0);
          const double dj = t.d[j];
          const double qj = q[j];
          hzvxay11(pRowJ, q, j + 1, -dj);
          hzvxay11(pRowJ, t.d, j + 1, -qj);
        }
      }
    }
    t.d[i] = pRowI[i];
    pRowI[i] = (scale <= kSmallest) ? 0.0 : scale * std::sqrt(h);
  }
}

int32_t zbisect(int32_t n, int32_t count, double* work, double* eig, int32_t* tags, double* bounds,
                double eps1) {
  const Tridiagonal t = view(work, n);
  const Brackets br{bounds, bounds + n};

  const IndexRange range = settle_index_range(t, n, count);
  const int32_t m = range.m22 - range.m11 + 1;
  if (m < 1) return 0;

  // Submatrices between splits, in turn, until m eigenvalues are merged or the rows run out.
  int32_t nFound = 0;
  int32_t tag = 0;
  int32_t q = -1;
  while (nFound < m && q < n - 1) {
    ++tag;
    const Block block = next_block(t, n, q + 1);
    q = block.q;
    const FoundRange found = bisect_block(t, block, range.t1, range.t2, eps1, br);
    if (found.m1 <= found.m2) {
      nFound += merge_found(br.aHi + found.m1 - 1, std::min(found.m2 - found.m1 + 1, n - nFound),
                            tag, eig, tags, nFound);
    }
  }

  if (count > 0) {
    std::reverse(eig, eig + nFound);
    std::reverse(tags, tags + nFound);
  }
  return std::min(nFound, m);
}

int32_t zimtqlv(int32_t n, double* work, double* eig, int32_t* tags, double* rv1) {
  const Tridiagonal t = view(work, n);
  for (int32_t i = 0; i < n; ++i) {
    eig[i] = t.d[i];
    rv1[i] = (i + 1 < n) ? t.e[i + 1] : 0.0;
  }
  t.e2[0] = 0.0;

  int32_t tag = 0;
  int32_t iBlockEnd = -1;  // last row of the submatrix tagged last
  for (int32_t l = 0; l < n; ++l) {
    int32_t nSweep = 0;
    double p = 0.0;
    for (;;) {
      const int32_t m = find_split(t, n, l, eig, rv1, iBlockEnd);
      if (m > iBlockEnd) {
        iBlockEnd = m;
        ++tag;
      }
      p = eig[l];
      if (m == l) break;
      if (nSweep == kMaxSweeps) return -(l + 1);
      ++nSweep;
      if (ql_sweep(l, m, eig, rv1)) {
        if (!stall_is_converged(eig[l], rv1[l])) return -(l + 1);
        p = eig[l];
        break;
      }
    }
    insert_descending(l, p, tag, eig, tags);
  }
  return 0;
}

int32_t zeigval(int32_t n, double* a, double* eig, int32_t count, double* work) {
  if (count == 0) return 0;
  if (n < 1 || count < -n || count > n || a == nullptr || eig == nullptr || work == nullptr) {
    return kEigenBadArguments;
  }
  const int64_t nOrder = n;
  auto* tags = reinterpret_cast<int32_t*>(work + 3 * nOrder);
  double* aBound = work + 4 * nOrder;

  ztred3(n, a, work);
  const int32_t m = std::max(zbisect(n, count, work, eig, tags, aBound, 0.0), 0);
  std::fill(eig + m, eig + n, missing_value());
  if (m >= std::abs(count)) return 0;

  if (zimtqlv(n, work, eig, tags, aBound) != 0) return kEigenNoConvergence;
  if (count < 0) std::reverse(eig, eig + n);
  return 0;
}

}  // namespace numeric
