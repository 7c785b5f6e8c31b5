// The shared inverse of a step's covariance and its cost model, for the conditionals of the E and
// imputation steps (conditional.cpp) and the observed-data likelihood (em.cpp). Defines what
// normal/shared_inverse.h declares.
#include "normal/shared_inverse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "host/check.h"
#include "numeric/packed.h"

namespace normal {

RouteCost route_cost(SharedUse use, const GroupShape& g) {
  RouteCost cost;
  const double o = g.nObserved;
  const double m = g.nVar - g.nObserved;
  const double nRec = static_cast<double>(g.nRecords);
  if (use == SharedUse::kLikelihood) {
    // A swept pivot updates the packed matrix and (while the levels last) copies it; the shared
    // route factors Theta_mm, then forms Theta_.o d (o p) and solves with the factor (m^2 / 2).
    cost.own = 2.0 * g.nSwept * static_cast<double>(g.nPacked) + nRec * o * o / 2.0;
    cost.shared = m * m * m / 6.0 + nRec * (o * g.nVar + m * m / 2.0);
    cost.least = kSharedLikelihoodLeast;
    return cost;
  }
  // The own route gathers the leading block, factors its pivots (pivot k updates (order - k)
  // (order - k - 1) / 2 elements) and solves for the coefficients, then applies nRows x o of them
  // to each record; the shared one factors, inverts and squares Theta_mm (for draws only factors
  // it), then applies Theta_mo (m x o) and Theta_mm^-1 (for draws two triangular solves) to each
  // record.
  const double nRows = g.nRows;
  const double order = o + nRows;
  const double rest = order - (g.bFactor ? order : o);
  cost.own = order * order / 2 + o * o * nRows / 2 + nRec * nRows * o +
             ((order + 1) * order * (order - 1) - (rest + 1) * rest * (rest - 1)) / 6;
  cost.shared = use == SharedUse::kDraws
                    ? m * m / 2 + m * m * m / 6 + m * o + nRec * (m * o + m * m)
                    : m * m / 2 + m * m * m / 2 + m * o + nRec * (m * o + nRows * m);
  return cost;
}

bool takes_shared(ConditionRoute route, bool bOpen, const RouteCost& cost) {
  if (!bOpen || route == ConditionRoute::kOwn) return false;
  if (route == ConditionRoute::kShared) return true;
  return cost.own >= cost.least && cost.shared < cost.own;
}

namespace {

// Cholesky factor of the square row-major a (order n = kN, or nRuntime when kN is 0), in place
// in its lower triangle, row by row, with the reciprocals of its pivots in aRecip; false as soon
// as a pivot's residual is not above `share` times its diagonal (or not a number).
template <int32_t kN>
bool factor_square(double* a, int32_t nRuntime, double share, double* aRecip) {
  const int32_t n = kN > 0 ? kN : nRuntime;
  for (int32_t j = 0; j < n; ++j) {
    double* aRowJ = a + static_cast<size_t>(j) * n;
    for (int32_t k = 0; k < j; ++k) {
      const double* aRowK = a + static_cast<size_t>(k) * n;
      double s = aRowJ[k];
      for (int32_t l = 0; l < k; ++l) s -= aRowJ[l] * aRowK[l];
      aRowJ[k] = s * aRecip[k];
    }
    double d = aRowJ[j];
    const double limit = share * d;
    for (int32_t l = 0; l < j; ++l) d -= aRowJ[l] * aRowJ[l];
    if (!(d > limit)) return false;
    aRowJ[j] = std::sqrt(d);
    aRecip[j] = 1.0 / aRowJ[j];
  }
  return true;
}

// aInv = the inverse of the lower-triangular factor l (square row-major, order kN or nRuntime,
// aRecip the reciprocals of its diagonal), lower triangle, column by column by forward
// substitution.
template <int32_t kN>
void invert_square(const double* l, const double* aRecip, int32_t nRuntime, double* aInv) {
  const int32_t n = kN > 0 ? kN : nRuntime;
  for (int32_t c = 0; c < n; ++c) {
    aInv[static_cast<size_t>(c) * n + c] = aRecip[c];
    for (int32_t i = c + 1; i < n; ++i) {
      const double* aRowI = l + static_cast<size_t>(i) * n;
      double s = 0.0;
      for (int32_t k = c; k < i; ++k) s += aRowI[k] * aInv[static_cast<size_t>(k) * n + c];
      aInv[static_cast<size_t>(i) * n + c] = -s * aRecip[i];
    }
  }
}

// The factor K of the reversed Theta_mm of the missing variables aMis (m = kM, or mRuntime when
// kM is 0) into aFactor (aRecip its pivots' reciprocals), and Theta_mo transposed into aTt for
// the observed aObs (o). False when a pivot of K is not above kSharedRouteMinShare of its
// diagonal.
template <int32_t kM>
bool factor_missing(const double* aTheta, int32_t p, const int32_t* aMis, int32_t mRuntime,
                    const int32_t* aObs, int32_t o, double* aFactor, double* aRecip, double* aTt) {
  const int32_t m = kM > 0 ? kM : mRuntime;
  for (int32_t j = 0; j < m; ++j) {
    const double* aThetaRow = aTheta + static_cast<size_t>(aMis[m - 1 - j]) * p;
    double* aRow = aFactor + static_cast<size_t>(j) * m;
    for (int32_t k = 0; k <= j; ++k) aRow[k] = aThetaRow[aMis[m - 1 - k]];
  }
  if (!factor_square<kM>(aFactor, m, kSharedRouteMinShare, aRecip)) return false;
  for (int32_t k = 0; k < o; ++k) {
    const double* aThetaRow = aTheta + static_cast<size_t>(aObs[k]) * p;
    double* aRow = aTt + static_cast<size_t>(k) * m;
    for (int32_t l = 0; l < m; ++l) aRow[l] = aThetaRow[aMis[l]];
  }
  return true;
}

using FactorFn = bool (*)(const double*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t,
                          double*, double*, double*);
using InvertFn = void (*)(const double*, const double*, int32_t, double*);

// The compiled size for m missing variables (index 0: the general loops).
template <int32_t... kSizes>
constexpr std::array<FactorFn, sizeof...(kSizes)> factor_table(
    std::integer_sequence<int32_t, kSizes...>) {
  return {&factor_missing<kSizes>...};
}
template <int32_t... kSizes>
constexpr std::array<InvertFn, sizeof...(kSizes)> invert_table(
    std::integer_sequence<int32_t, kSizes...>) {
  return {&invert_square<kSizes>...};
}
constexpr auto kFactorBySize =
    factor_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});
constexpr auto kInvertBySize =
    invert_table(std::make_integer_sequence<int32_t, kFixedMissingMax + 1>{});

size_t size_index(int32_t m) {
  return m <= kFixedMissingMax ? static_cast<size_t>(m) : 0;
}

}  // namespace

SharedInverse::SharedInverse(int32_t nVar)
    : p_(nVar),
      aTheta_(static_cast<size_t>(nVar) * nVar),
      aFactor_(aTheta_.size()),
      aInverse_(aTheta_.size()),
      aRecip_(nVar),
      aMis_(nVar),
      aTt_(aTheta_.size()) {}

void SharedInverse::set_covariance(const double* aCov) {
  const int32_t p = p_;
  bOpen_ = false;
  // Theta = Sigma^-1 through Sigma's Cholesky factor; any pivot not positive closes the route.
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t k = 0; k <= j; ++k)
      aFactor_[static_cast<size_t>(j) * p + k] = aCov[numeric::zisub(j, k)];
  }
  if (!factor_square<0>(aFactor_.data(), p, 0.0, aRecip_.data())) return;
  logDet_ = 0.0;
  for (int32_t j = 0; j < p; ++j)
    logDet_ += 2.0 * std::log(aFactor_[static_cast<size_t>(j) * p + j]);
  invert_square<0>(aFactor_.data(), aRecip_.data(), p, aInverse_.data());
  for (int32_t j = 0; j < p; ++j) {
    for (int32_t k = 0; k <= j; ++k) {
      double s = 0.0;
      for (int32_t l = j; l < p; ++l) {
        s += aInverse_[static_cast<size_t>(l) * p + j] * aInverse_[static_cast<size_t>(l) * p + k];
      }
      aTheta_[static_cast<size_t>(j) * p + k] = s;
      aTheta_[static_cast<size_t>(k) * p + j] = s;
    }
  }
  // 1 / (Theta_kk Sigma_kk): the share of variable k's variance left given all the others, a
  // lower bound of the share left given any subset of them.
  for (int32_t k = 0; k < p; ++k) {
    const double inflation = aTheta_[static_cast<size_t>(k) * p + k] * aCov[numeric::zisub(k, k)];
    if (!(inflation * kSharedRouteMinShare < 1.0)) return;
  }
  bOpen_ = true;
}

bool SharedInverse::factor(const int32_t* aObs, int32_t o, const int32_t* aMis, int32_t m) {
  VU_CHECK(bOpen_, "SharedInverse::factor on a closed route");
  m_ = m;
  std::copy(aMis, aMis + m, aMis_.begin());
  return kFactorBySize[size_index(m)](aTheta_.data(), p_, aMis, m, aObs, o, aFactor_.data(),
                                      aRecip_.data(), aTt_.data());
}

void SharedInverse::invert_factor(double* aInv) const {
  kInvertBySize[size_index(m_)](aFactor_.data(), aRecip_.data(), m_, aInv);
}

double SharedInverse::log_det_missing() const {
  double logDet = 0.0;
  for (int32_t j = 0; j < m_; ++j) {
    logDet += 2.0 * std::log(aFactor_[static_cast<size_t>(j) * m_ + j]);
  }
  return logDet;
}

double SharedInverse::quadratic(const double* aDev, const int32_t* aObs, int32_t o,
                                double* aWork) const {
  // y = Theta_.o d: the rows of Theta of the observed variables, weighted.
  double* y = aWork;
  std::fill(y, y + p_, 0.0);
  for (int32_t k = 0; k < o; ++k) {
    const double* aRow = aTheta_.data() + static_cast<size_t>(aObs[k]) * p_;
    const double dk = aDev[k];
    for (int32_t i = 0; i < p_; ++i) y[i] += dk * aRow[i];
  }
  double t = 0.0;
  for (int32_t k = 0; k < o; ++k) t += aDev[k] * y[aObs[k]];
  // u' Theta_mm^-1 u = |K^-1 J u|^2, u = y at the missing variables: v = K^-1 J u by forward
  // substitution, into the work after y.
  const int32_t m = m_;
  double s = 0.0;
  for (int32_t i = 0; i < m; ++i) {
    const double* aRowI = aFactor_.data() + static_cast<size_t>(i) * m;
    double v = y[aMis_[m - 1 - i]];
    for (int32_t j = 0; j < i; ++j) v -= aRowI[j] * aWork[p_ + j];
    v *= aRecip_[i];
    aWork[p_ + i] = v;
    s += v * v;
  }
  return t - s;
}

}  // namespace normal
