// The sweep operator of the host (service zsweep, vector 11): one pivot of a packed symmetric
// matrix per call, forward or reverse by the pivot's flag, with a positive inverse in the swept
// block.

#include "runtime/numeric/sweep.h"

#include <vector>

#include "host/packed.h"
#include "runtime/base/services.h"

namespace rt {

namespace {

int64_t row_start(int64_t i) {
  return host::zisub(i, 0);
}

}  // namespace

int sweep_pivot(double* a, int k, int order, char* flags, double* work, double tolerance) {
  if (a == nullptr || flags == nullptr || order < 1 || k < 0 || k >= order) return kSweepBadArgs;
  const int64_t n = order;
  const int64_t iPivot = k;
  double& diag = a[row_start(iPivot) + iPivot];
  const double d = diag;
  const bool bReverse = flags[k] == '1';
  if (d == 0.0 || (!bReverse && d <= tolerance)) return kSweepSkipped;

  // c (the caller's work, or ours) and s: two vectors of n, on the stack for the usual orders.
  constexpr int64_t kStackOrder = 128;
  double aStack[2 * kStackOrder];
  std::vector<double> aOwn;
  double* s = aStack + kStackOrder;
  if (n > kStackOrder) {
    aOwn.resize(static_cast<size_t>(work == nullptr ? 2 * n : n));
    s = aOwn.data() + (work == nullptr ? n : 0);
  }
  if (work == nullptr) work = n > kStackOrder ? aOwn.data() : aStack;
  // c_j = A(j,k), with c_k = 0 so that the update below leaves column k alone; s_j = c_j for a
  // swept j and -c_j otherwise.
  double* c = work;
  const double* aPivotRow = a + row_start(iPivot);
  for (int64_t j = 0; j < iPivot; ++j) c[j] = aPivotRow[j];
  c[iPivot] = 0.0;
  for (int64_t j = iPivot + 1; j < n; ++j) c[j] = a[row_start(j) + iPivot];
  for (int64_t j = 0; j < n; ++j) s[j] = flags[j] == '1' ? c[j] : -c[j];

  // A(j,l) -= c_j c_l / d, with the sign turned for the pairs on the other side of the swept
  // block: forward, both j and l swept; reverse, both unswept. A swept row (forward) adds
  // c_j s_l / d and an unswept row (reverse) subtracts it.
  const double sign = bReverse ? -1.0 : 1.0;
  for (int64_t j = 0; j < n; ++j) {
    if (j == iPivot) continue;
    double* pRow = a + row_start(j);
    const double cj = c[j] / d;
    if ((flags[j] == '1') == bReverse) {
      for (int64_t l = 0; l <= j; ++l) pRow[l] -= cj * c[l];
    } else {
      const double f = sign * cj;
      for (int64_t l = 0; l <= j; ++l) pRow[l] += f * s[l];
    }
  }
  // Column k: c_j / d, negated in the rows of the swept block.
  double* aRowK = a + row_start(iPivot);
  for (int64_t j = 0; j < iPivot; ++j) aRowK[j] = -s[j] / d;
  for (int64_t j = iPivot + 1; j < n; ++j) a[row_start(j) + iPivot] = -s[j] / d;
  diag = 1.0 / d;
  flags[k] = bReverse ? '0' : '1';
  return bReverse ? kSweptReverse : kSweptForward;
}

namespace svc {

int zsweep(double* aMatrix, int pivot, int order, char* aFlag, double* aWork, double tolerance) {
  return sweep_pivot(aMatrix, pivot, order, aFlag, aWork, tolerance);
}

}  // namespace svc

}  // namespace rt
