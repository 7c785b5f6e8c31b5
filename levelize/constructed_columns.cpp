// Constructed-effect columns: the value buffer of one constructed effect for the current
// observation, from the reader's working arrays and what the set-up prepared (member maps,
// knots, centres and scales, lag tables). A continuation record of a split effect is evaluated
// through its head record, once per observation.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "levelize/constructed.h"
#include "levelize/support.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "record/bridge.h"

namespace levelize {

namespace {

// A nonzero weight sum whose magnitude is at most this is treated as zero: the buffer is cleared
// instead of being divided by it.
constexpr double kWeightTolerance = 1.110223024625157e-12;

double positive_power(double difference, int p) {
  // The negated test also sends a NaN difference to 0, so only strictly positive differences reach
  // zpower. Its status is discarded.
  if (!(difference > 0)) return 0;
  int status = 0;
  return numeric::zpower(&status, difference, p);
}

// Weighted multiple membership: each member's level adds its weight (1 without weights) to the
// column of its distinct member level.
void multimember_columns(LevelizeInput& input, ConstructedEffect& ce, double* aValue) {
  const LevModel& model = *input.pModel;
  double sum = 0;
  for (int u = 0; u < ce.classCount; ++u) {
    const int k = ce.classList[u];
    // Members with a level out of range, or with no member map, add nothing and also stay out of
    // the weight sum.
    const int32_t i = input.aClassLevel[k];
    if (i < 0 || i >= model.classVars[k].levelCount || ce.memberLevelMaps == nullptr ||
        ce.memberLevelMaps[u] == nullptr) {
      continue;
    }
    // Weights pair with members by position, and the last weight variable is reused once they run
    // out. For example, with 3 members and 1 weight variable, every member takes contList[0].
    const double w =
        ce.contCount > 0 ? data_value(input, ce.contList[std::min(u, ce.contCount - 1)]) : 1;
    const int32_t column = ce.memberLevelMaps[u][i];
    // Members sharing a level add into the same column. A column outside the buffer is dropped,
    // but its weight still counts in the sum.
    if (column >= 0 && column < ce.valueBufferLength) aValue[column] += w;
    sum += w;
  }
  ce.weightSum = sum;
  // Normalises the columns when the option is set. For example, weights 2 and 3 on distinct levels
  // give 0.4 and 0.6.
  if (ce.weightingOption != 0 && sum != 0) {
    if (std::fabs(sum) > kWeightTolerance) {
      for (int c = 0; c < ce.valueBufferLength; ++c) aValue[c] /= sum;
    } else {
      std::fill(aValue, aValue + ce.valueBufferLength, 0.0);
    }
  }
}

// The columns of one class variable's level: its level weights when the caller gave them (those
// of the levels other than the reference level under full rank), else its indicator or, under
// full rank, its code over n - 1 columns. Returns the number of columns it occupies.
int32_t level_columns(const LevelizeInput& input, int k, int32_t level, bool bFullRank,
                      double* aOut) {
  const LevVariable& var = input.pModel->classVars[k];
  const int32_t n = std::max(var.levelCount, 0);
  const int32_t width = bFullRank ? std::max(n - 1, 0) : n;
  const double* aWeight = input.aLevelWeight != nullptr ? input.aLevelWeight[k] : nullptr;
  if (aWeight != nullptr) {
    // Without level information, the reference is the last level.
    const int32_t reference = var.levels != nullptr ? var.levels->iReference : n - 1;
    int32_t c = 0;
    // For example, with n=4, reference 1 and full rank, the three columns take the weights of
    // levels 0, 2 and 3.
    for (int32_t l = 0; l < n && c < width; ++l) {
      if (bFullRank && l == reference) continue;
      aOut[c++] = aWeight[l];
    }
  } else if (level >= 0 && level < n) {
    if (bFullRank) {
      zlevflr(&var, aOut, level, width, 1.0);
    } else {
      aOut[level] = 1;
    }
  }
  // The width is returned even when nothing was written (a level out of range leaves zeros), so
  // the caller's column offset always advances by the whole block.
  return width;
}

void collection_columns(const LevelizeInput& input, const ConstructedEffect& ce, double* aValue) {
  const bool bFullRank = (input.pModel->flags & effects::kLevFullRank) != 0;
  int32_t c = 0;
  // Continuous values come first, then one block per class variable in list order.
  for (int v = 0; v < ce.contCount; ++v) aValue[c++] = data_value(input, ce.contList[v]);
  for (int u = 0; u < ce.classCount; ++u) {
    const int k = ce.classList[u];
    c += level_columns(input, k, input.aClassLevel[k], bFullRank, aValue + c);
  }
}

void spline_columns(const LevelizeInput& input, const ConstructedEffect& ce, double* aValue) {
  const effects::SplineSpec& s = *ce.spline;
  // With no knots the buffer keeps its zeros.
  if (s.variableKnots == nullptr) return;
  const int d = std::max(s.degree, 0);
  const int h = std::max(d, 1);
  const int32_t perVariable = s.columnsPerVariable;
  // Without per-variable counts, the knots are split evenly, e.g. 12 knots over 3 variables give 4
  // each.
  const int32_t nKnotAll = ce.contCount > 0 ? s.totalKnots / ce.contCount : 0;
  for (int v = 0; v < ce.contCount; ++v) {
    const double x = data_value(input, ce.contList[v]);
    const double* t = s.variableKnots[v];
    const int32_t nKnot = s.knotsPerVariable != nullptr ? s.knotsPerVariable[v] : nKnotAll;
    // Each variable owns perVariable consecutive columns.
    double* aBlock = aValue + static_cast<int64_t>(v) * perVariable;
    if (s.basis == effects::kSplineBasisBSpline) {
      double* b = s.oneVariableScratch;
      if (b == nullptr) continue;
      int32_t r = d;
      // The r that zmaopb returns places the d+1 values of b at columns r-d..r, and those outside
      // the block are dropped. For example, d=3 and r=5 fill columns 2 to 5.
      numeric::zmaopb(d, nKnot, &r, t, b, b + d + 1, x, b + d + 1 + h);
      for (int i = 0; i <= d; ++i) {
        const int32_t column = r - d + i;
        if (column >= 0 && column < perVariable) aBlock[column] = b[i];
      }
      continue;
    }
    int32_t c = 0;
    const int terms = s.polynomialPart;
    // A polynomial part of 2 adds a constant column before the powers.
    if (terms == 2) aBlock[c++] = 1;
    if (s.naturalCubic == 0) {
      if (terms >= 1) {
        for (int p = 1; p <= d; ++p) {
          int status = 0;
          aBlock[c++] = numeric::zpower(&status, x, p);
        }
      }
      double previous = DBL_MAX;
      int p = d;
      for (int k = 0; k < nKnot; ++k) {
        // Each repeat of a knot lowers its power by one, and DBL_MAX makes the first knot take d.
        // For example, knots 1,1,2 with d=3 use powers 3, 2 and 3.
        p = t[k] == previous ? std::max(p - 1, 0) : d;
        previous = t[k];
        aBlock[c++] = positive_power(x - t[k], p);
      }
      continue;
    }
    // The natural cubic form keeps only the linear term before the knot terms.
    if (terms >= 1) aBlock[c++] = x;
    // It needs at least three knots, since its terms are built against the last two.
    if (nKnot <= 2) continue;
    const double tLast = t[nKnot - 1];
    const double tBefore = t[nKnot - 2];
    const double dLast = positive_power(x - tLast, 3);
    const double cBefore = (positive_power(x - tBefore, 3) - dLast) / (tLast - tBefore);
    double previous = DBL_MAX;
    int p = 3;
    // There are nKnot-2 terms, each a divided difference against the last knot minus the one taken
    // at the next-to-last knot. The same repeat rule applies, starting from power 3.
    for (int k = 0; k <= nKnot - 3; ++k) {
      p = t[k] == previous ? std::max(p - 1, 0) : 3;
      previous = t[k];
      aBlock[c++] = (positive_power(x - t[k], p) - dLast) / (tLast - t[k]) - cBefore;
    }
  }
}

// Polynomial terms of the standardised statement variables: each term the product of its
// variables' values (missing when one is).
void polynomial_columns(const LevelizeInput& input, const ConstructedEffect& ce, double* aValue) {
  const effects::PolynomialSpec& poly = *ce.polynomial;
  double* z = poly.standardized;
  if (z == nullptr || poly.termVars == nullptr) return;
  // Code 1 centres, 2 scales, 3 does both; any other code leaves the value raw.
  const int code = poly.standardize;
  for (int v = 0; v < ce.contCount; ++v) {
    const double x = data_value(input, ce.contList[v]);
    const double centre = poly.centres != nullptr ? poly.centres[v] : 0;
    const double scale = poly.scales != nullptr ? poly.scales[v] : 1;
    switch (code) {
      case 1:
        z[v] = x - centre;
        break;
      case 2:
        z[v] = x / scale;
        break;
      case 3:
        z[v] = (x - centre) / scale;
        break;
      default:
        z[v] = x;
        break;
    }
  }
  // Terms beyond the buffer are not evaluated.
  const int nTerm = std::min(poly.termCount, ce.valueBufferLength);
  for (int term = 0; term < nTerm; ++term) {
    double product = 1;
    for (int k = 0; k < poly.degree; ++k) {
      // termVars holds degree entries per term. An entry outside 0..contCount-1 is skipped and
      // acts as a factor of 1, e.g. row {0,-1} with z[0]=2 gives 2.
      const int v = poly.termVars[static_cast<int64_t>(term) * poly.degree + k];
      if (v < 0 || v >= ce.contCount) continue;
      // Once a factor is missing, the product stays missing.
      product = is_missing(product) || is_missing(z[v]) ? numeric::kHostMissing : product * z[v];
    }
    aValue[term] = product;
  }
}

void lag_columns(LevelizeInput& input, ConstructedEffect& ce, double* aValue) {
  effects::LagSpec& spec = *ce.lag;
  const bool bFullRank = (input.pModel->flags & effects::kLevFullRank) != 0;
  // A level of -1 is read here. Since -1 is also lag_level's unknown result, such a level is
  // simply read again.
  if (spec.currentLevel == -1) spec.currentLevel = lag_level(input, spec, nullptr);
  const int32_t p = input.aClassLevel[spec.periodClass];
  const int k = spec.laggedClass;
  // Level weights of the lagged variable take precedence over the lag level itself.
  if (input.aLevelWeight != nullptr && input.aLevelWeight[k] != nullptr) {
    level_columns(input, k, spec.currentLevel, bFullRank, aValue);
  } else if (p >= spec.distance) {
    if (spec.currentLevel < 0) {
      std::fill(aValue, aValue + ce.valueBufferLength, numeric::kHostMissing);
    } else {
      level_columns(input, k, spec.currentLevel, bFullRank, aValue);
    }
  }
  // Resetting the level makes the next observation read its own level.
  spec.currentLevel = -1;
}

}  // namespace

void zlevGetEftVarCols(LevelizeInput* pInput, int iConstructed) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  ConstructedEffect& given = model.constructedEffects[iConstructed];
  ConstructedEffect* pTarget = &given;
  // A continuation record is computed through its head, and the head's buffer receives the
  // columns.
  if (given.continuation != 0) {
    if (given.headIndex < 0 || given.headIndex >= model.constructedCount) return;
    pTarget = &model.constructedEffects[given.headIndex];
    // Skips the head when another record has already evaluated it.
    if (pTarget->evaluated != 0) return;
  }
  ConstructedEffect& ce = *pTarget;
  double* aValue = ce.values;
  if (aValue == nullptr || ce.valueBufferLength <= 0) return;
  // The buffer is zeroed first because the builders add into it or write only some columns.
  std::fill(aValue, aValue + ce.valueBufferLength, 0.0);
  switch (ce.type) {
    case effects::kConstructedMultimember:
      multimember_columns(input, ce, aValue);
      break;
    case effects::kConstructedCollection:
      collection_columns(input, ce, aValue);
      break;
    case effects::kConstructedSpline:
      if (ce.spline != nullptr) spline_columns(input, ce, aValue);
      break;
    case effects::kConstructedPolynomial:
      if (ce.polynomial != nullptr) polynomial_columns(input, ce, aValue);
      break;
    case effects::kConstructedLag:
      if (ce.lag != nullptr) lag_columns(input, ce, aValue);
      break;
    default:
      break;
  }
  // Only the path through a continuation marks the head as evaluated.
  if (given.continuation != 0) ce.evaluated = 1;
}

}  // namespace levelize
