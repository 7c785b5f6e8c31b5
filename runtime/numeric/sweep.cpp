// The sweep operator of the host (service zsweep, vector 11): one pivot of a packed symmetric
// matrix per call, forward or reverse by the pivot's flag, with a positive inverse in the swept
// block.

#include "runtime/numeric/sweep.h"

#include <vector>

#include "runtime/services.h"

namespace rt {

namespace {

int64_t row_start(int64_t i) {
  return i * (i + 1) / 2;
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

  std::vector<double> aOwn;
  if (work == nullptr) {
    aOwn.resize(static_cast<size_t>(n));
    work = aOwn.data();
  }
  // c_j = A(j,k), with c_k = 0 so that the update below leaves column k alone.
  double* c = work;
  for (int64_t j = 0; j < n; ++j) {
    if (j < iPivot) {
      c[j] = a[row_start(iPivot) + j];
    } else if (j > iPivot) {
      c[j] = a[row_start(j) + iPivot];
    } else {
      c[j] = 0.0;
    }
  }
  auto swept = [flags](int64_t j) { return flags[j] == '1'; };

  // A(j,l) -= c_j c_l / d, with the sign turned for the pairs on the other side of the swept
  // block: forward, both j and l swept; reverse, both unswept. With s_l = c_l for a swept l and
  // -c_l otherwise, a swept row (forward) adds c_j s_l / d and an unswept row (reverse) subtracts
  // it.
  for (int64_t j = 0; j < n; ++j) {
    if (j == iPivot) continue;
    double* pRow = a + row_start(j);
    const double cj = c[j] / d;
    const bool bRowSwept = swept(j);
    if (bRowSwept == bReverse) {
      for (int64_t l = 0; l <= j; ++l) pRow[l] -= cj * c[l];
    } else {
      const double sign = bReverse ? -1.0 : 1.0;
      for (int64_t l = 0; l <= j; ++l) pRow[l] += sign * cj * (swept(l) ? c[l] : -c[l]);
    }
  }
  // Column k: c_j / d, negated in the rows of the swept block.
  for (int64_t j = 0; j < n; ++j) {
    if (j == iPivot) continue;
    const double v = (swept(j) ? -c[j] : c[j]) / d;
    if (j < iPivot) {
      a[row_start(iPivot) + j] = v;
    } else {
      a[row_start(j) + iPivot] = v;
    }
  }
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
