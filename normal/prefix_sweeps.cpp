// The sweeps of the observed variables of successive pattern groups, sharing their common leading
// pivots. Defines what normal/prefix_sweeps.h declares.
#include "normal/prefix_sweeps.h"

#include <algorithm>
#include <cmath>

#include "normal/em.h"
#include "numeric/packed.h"

namespace normal {

PrefixSweeps::PrefixSweeps(int32_t nVar, std::span<const double> aScale, int64_t nLevelBytes)
    : p_(nVar),
      nPacked_(static_cast<int64_t>(nVar) * (nVar + 1) / 2),
      top_(static_cast<int32_t>(std::clamp<int64_t>(
          nLevelBytes / (std::max<int64_t>(nPacked_, 1) * int64_t{sizeof(double)}) - 1, 1, nVar))),
      aScale_(aScale),
      aLevel_(static_cast<size_t>(nPacked_) * (top_ + 1)),
      aFlags_(static_cast<size_t>(nVar) * (top_ + 1)),
      aColumn_(static_cast<size_t>(nVar) * nVar),
      aLogDet_(nVar + 1, 0.0),
      aVar_(nVar),
      aTol_(nVar),
      aWork_(nVar) {}

void PrefixSweeps::set_covariance(const double* aCov) {
  std::copy(aCov, aCov + nPacked_, aLevel_.begin());
  std::fill(aFlags_.begin(), aFlags_.begin() + p_, '0');
  for (int32_t v = 0; v < p_; ++v) aTol_[v] = aCov[numeric::zisub(v, v)] * kSweepTolerance;
  nIntact_ = 0;
}

int32_t PrefixSweeps::kept_pivots(const int32_t* aVar, int32_t o) const {
  int32_t d = 0;
  while (d < nIntact_ && d < o && aVar_[d] == aVar[d]) ++d;
  return d;
}

double PrefixSweeps::sweep(const int32_t* aVar, int32_t o) {
  int32_t d = kept_pivots(aVar, o);
  for (; d < o; ++d) {
    const int32_t v = aVar[d];
    const int32_t iFrom = std::min(d, top_);
    const int32_t iTo = std::min(d + 1, top_);
    double* aTo = level(iTo);
    char* aFlags = flags(iTo);
    if (iTo != iFrom) {
      std::copy(level(iFrom), level(iFrom) + nPacked_, aTo);
      std::copy(flags(iFrom), flags(iFrom) + p_, aFlags);
    }
    // The pivot's column before its sweep, for the coefficients.
    double* aColumn = column(d);
    for (int32_t u = 0; u < p_; ++u) aColumn[u] = aTo[numeric::zisub(u, v)];
    const double diag = aColumn[v];
    sweep_pivot(aTo, v, p_, aFlags, aWork_.data(), aTol_[v]);
    aLogDet_[d + 1] = aLogDet_[d];
    if (aFlags[v] == '1') {
      const double scale = aScale_.empty() ? 1.0 : aScale_[v];
      aLogDet_[d + 1] += std::log(diag) + 2.0 * std::log(scale);
    }
    aVar_[d] = v;
  }
  // Level top_ holds the deepest sweep: below it every level is the group's.
  nIntact_ = o < top_ ? o : (o == top_ ? top_ : top_ - 1);
  return aLogDet_[o];
}

void PrefixSweeps::observed_block(const int32_t* aVar, int32_t o, double* aBlock) const {
  const double* aSwept = level(std::min(o, top_));
  const char* aFlags = flags(std::min(o, top_));
  for (int32_t i = 0; i < o; ++i) {
    for (int32_t k = 0; k <= i; ++k)
      aBlock[numeric::zisub(i, k)] = aSwept[numeric::zisub(aVar[i], aVar[k])];
  }
  for (int32_t i = 0; i < o; ++i) {
    if (aFlags[aVar[i]] == '1') continue;
    for (int32_t k = 0; k < o; ++k) aBlock[numeric::zisub(i, k)] = 0.0;
  }
}

void PrefixSweeps::coefficients(const int32_t* aVar, int32_t o, int32_t nMissing, double* aCoef) {
  // In the group's own matrix a missing variable's row lies below every observed one, so each
  // pivot k updates its element l as row -= (row_k / d) * column_l (the column of pivot k in
  // level k, with 0 for element k) and then sets element k to row_k / d: the same operations, in
  // the same order, on the rows of aCoef.
  const char* aSwept = flags(std::min(o, top_));
  for (int32_t t = 0; t < nMissing; ++t) {
    double* r = aCoef + static_cast<size_t>(t) * o;
    const double* aRowU = level(0);
    const int32_t u = aVar[o + t];
    for (int32_t l = 0; l < o; ++l) r[l] = aRowU[numeric::zisub(u, aVar[l])];
  }
  double* c = aWork_.data();
  for (int32_t k = 0; k < o; ++k) {
    const int32_t v = aVar[k];
    if (aSwept[v] != '1') continue;
    const double* aColumn = column(k);
    const double d = aColumn[v];
    for (int32_t l = 0; l < o; ++l) c[l] = aColumn[aVar[l]];
    c[k] = 0.0;
    for (int32_t t = 0; t < nMissing; ++t) {
      double* r = aCoef + static_cast<size_t>(t) * o;
      const double cp = r[k];
      const double cj = cp / d;
      for (int32_t l = 0; l < o; ++l) r[l] -= cj * c[l];
      r[k] = cp / d;
    }
  }
  for (int32_t t = 0; t < nMissing; ++t) {
    double* r = aCoef + static_cast<size_t>(t) * o;
    for (int32_t l = 0; l < o; ++l) {
      if (aSwept[aVar[l]] != '1') r[l] = 0.0;
    }
  }
}

}  // namespace normal
