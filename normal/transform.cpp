// Transformations of the TRANSFORM statement and their inverses, for one value and for a row of
// continuous values. Used by the reading pass (forward), the output writers (inverse), MU0= at
// set-up and the bound checks of the imputation steps.
#include <cmath>

#include "host/values.h"
#include "normal/data_input.h"

namespace normal {

namespace {

// The largest argument of exp that does not overflow.
constexpr double kExpBound = 709.782712893384;

}  // namespace

int transform_forward(int kind, bool cGiven, double c, double lambda, double* pValue) {
  if (kind == 0) return 0;
  double x = *pValue;
  if (cGiven) x = kind == 3 ? x / c : x + c;
  switch (kind) {
    case 1:
      if (x > kExpBound) return 1;
      x = std::exp(x);
      break;
    case 2:
      if (!(x > 0)) return 1;
      x = std::log(x);
      break;
    case 3:
      if (!(x > 0) || !(x < 1)) return 1;
      x = std::log(x / (1 - x));
      break;
    case 4:
      if (!(x > 0) || lambda * std::log(x) > kExpBound) return 1;
      x = std::pow(x, lambda);
      break;
    case 5:
      if (!(x > 0) || lambda * std::log(x) > kExpBound) return 1;
      // Lambda 0 is the limit of the Box-Cox family, the logarithm.
      x = lambda == 0 ? std::log(x) : (std::pow(x, lambda) - 1) / lambda;
      break;
    default:
      return 1;
  }
  *pValue = x;
  return 0;
}

int transform_inverse(int kind, bool cGiven, double c, double lambda, double* pValue) {
  if (kind == 0) return 0;
  double y = *pValue;
  switch (kind) {
    case 1:
      if (!(y > 0)) return 1;
      y = std::log(y);
      break;
    case 2:
      if (y > kExpBound) return 1;
      y = std::exp(y);
      break;
    case 3:
      y = y > kExpBound ? 1 : std::exp(y) / (1 + std::exp(y));
      break;
    case 4:
      if (!(y > 0) || std::log(y) / lambda > kExpBound) return 1;
      y = std::pow(y, 1 / lambda);
      break;
    case 5: {
      if (lambda == 0) {
        if (y > kExpBound) return 1;
        y = std::exp(y);
        break;
      }
      const double a = lambda * y + 1;
      if (!(a > 0) || std::log(a) / lambda > kExpBound) return 1;
      y = std::pow(a, 1 / lambda);
      break;
    }
    default:
      return 1;
  }
  if (cGiven && !host::is_missing(y)) y = kind == 3 ? y * c : y - c;
  *pValue = y;
  return 0;
}

int vuptrn1(const record::RunState& rs, int32_t p, double* pValue) {
  const record::RunOptions& opt = rs.opt;
  if (opt.transformKind.empty()) return 0;
  return transform_forward(opt.transformKind[p], opt.transformCGiven[p] != 0, opt.transformC[p],
                           opt.transformLambda[p], pValue);
}

int vuprtr1(const record::RunState& rs, int32_t p, double* pValue) {
  const record::RunOptions& opt = rs.opt;
  if (opt.transformKind.empty()) return 0;
  return transform_inverse(opt.transformKind[p], opt.transformCGiven[p] != 0, opt.transformC[p],
                           opt.transformLambda[p], pValue);
}

int vuptran(const record::RunState& rs, int32_t n, double* aValue) {
  for (int32_t i = 0; i < n; ++i) {
    if (host::is_missing(aValue[i])) continue;
    if (vuptrn1(rs, rs.vars.contVar[i], &aValue[i]) != 0) return 1;
  }
  return 0;
}

int vuprtrn(const record::RunState& rs, int32_t n, double* aValue) {
  for (int32_t i = 0; i < n; ++i) {
    if (host::is_missing(aValue[i])) continue;
    if (vuprtr1(rs, rs.vars.contVar[i], &aValue[i]) != 0) return 1;
  }
  return 0;
}

}  // namespace normal
