// Spline knots: the knot arrays and column counts of spline constructed effects, placed from a
// variable's range in the BY group (equally spaced, as fractions of the range), from a list, or at
// percentiles of its values read back from the sorted scratch members of the percentile pass.
// Truncated power functions take the knots as they are; a B-spline gets a left part, the
// interior knots and a right part around them.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "host/codes.h"
#include "host/message_names.h"
#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/support.h"
#include "numeric/utilities.h"
#include "record/bridge.h"

namespace levelize {

namespace {

using effects::SplineSpec;

constexpr double kEps0 = 1.110223024625157e-13;

// How many knots a record places per variable from its method (the interior for a B-spline).
int32_t interior_count(const ConstructedEffect& ce) {
  const SplineSpec& s = *ce.spline;
  switch (s.knotMethod) {
    case 2: {
      const int32_t scale = ce.partOfSplit != 0 ? s.partLevel : s.lowestLevel;
      return int32_t{1} << std::clamp(scale, 0, 30);
    }
    case 3:
    case 4:
    case 6:
      return std::max(s.knotListCount, 0);
    case 5:
      return s.percentileCode == 2 ? std::max(s.knotCount, 0) : std::max(s.percentileCount, 0);
    default:
      return std::max(s.knotCount, 0);
  }
}

// The fraction of the k-th percentile knot (k from 1) of K.
double percentile_fraction(const SplineSpec& s, int k, int K) {
  return s.percentileCode == 2 ? static_cast<double>(k) / (K + 1) : s.percentiles[k - 1] / 100;
}

host::MsgArg name_of(const LevVariable& var) {
  int n = 0;
  const char* p = variable_name(var, &n);
  return host::MsgArg::name(p, n);
}

host::MsgArg effect_name(const ConstructedEffect& ce) {
  return host::MsgArg::name(ce.statementName != nullptr ? ce.statementName : ce.name,
                            ce.statementName != nullptr ? ce.statementNameLength : ce.nameLength);
}

int reject(LevModel& model, int number, std::initializer_list<host::MsgArg> args) {
  record::log_message(msg::effects::kSet, number, args);
  raise_model_code(model, host::ReturnCode::kGroupAbandoned);
  return 1;
}

// A variable whose values span no range gives zero-width knot intervals (and, for a natural
// cubic spline, divisions by zero): its knots cannot be placed from the data.
bool no_range(const LevVariable& var) {
  return is_missing(var.centre) || is_missing(var.halfRange) || !(var.halfRange > 0);
}

// A scratch member that cannot be read ends the run like one that cannot be written.
[[noreturn]] void member_failed(int status) {
  host::xprrlog(0, status);
  record::exit_run(host::ExitCode::kHostResource);
  std::abort();  // not reached: the exit service does not return
}

double read_value(host::Handle member, int64_t position) {
  double v = numeric::kHostMissing;
  int status = host::xcpntd(member, position);
  if (status >= 0) status = host::xcread(member, &v, 8);
  if (status < 0) member_failed(status);
  return v;
}

// The knots of one variable placed by the percentile rule (slot iSlot).
void percentile_knots(const PercentilePass& pass, int iSlot, const SplineSpec& s, int K,
                      double* aOut) {
  PercentileScan scan{};
  scan.current = numeric::kHostMissing;
  scan.previous = numeric::kHostMissing;
  const int status = host::xcpoint(pass.aSorted[iSlot], host::kUtilityRewind);
  if (status < 0) member_failed(status);
  for (int k = 1; k <= K; ++k)
    aOut[k - 1] = percentile_knot(pass, iSlot, percentile_fraction(s, k, K), &scan);
}

// Interior knots of one variable of range lo..hi by methods 1 to 5 (K knots); 1 after 174/63.
int interior_knots(LevModel& model, const ConstructedEffect& ce, const LevVariable& var, int j,
                   const PercentilePass* pPass, int K, double lo, double hi, double* aOut) {
  const SplineSpec& s = *ce.spline;
  switch (s.knotMethod) {
    case 3:
    case 6:
      if (K > 0 && (lo > s.knotList[0] || s.knotList[K - 1] > hi)) {
        return reject(model, msg::effects::kKnotsGivenSplineVariable, {name_of(var)});
      }
      std::copy(s.knotList, s.knotList + K, aOut);
      return 0;
    case 4:
      for (int k = 0; k < K; ++k) aOut[k] = lo + (hi - lo) * s.knotList[k];
      return 0;
    case 5: {
      const int iSlot = pPass != nullptr && pPass->aSlotOf != nullptr ? pPass->aSlotOf[j] : -1;
      if (iSlot < 0) {
        std::fill(aOut, aOut + K, numeric::kHostMissing);
        return 0;
      }
      percentile_knots(*pPass, iSlot, s, K, aOut);
      return 0;
    }
    default:
      for (int k = 1; k <= K; ++k) aOut[k - 1] = lo + k * (hi - lo) / (K + 1);
      return 0;
  }
}

// The value buffer of a record gets the scratch of one variable's columns (truncated power) or
// of the degree + 1 basis values and the two working halves of the recursion (B-spline).
void allocate_scratch(SplineSpec& s, host::MemoryPool* pPool, int64_t n) {
  pool_release(pPool, s.oneVariableScratch);
  s.oneVariableScratch = pool_array<double>(pPool, std::max<int64_t>(n, 1));
}

// The knot arrays of a record: one array per variable (released by the constructed-effect
// teardown).
double** knot_arrays(SplineSpec& s, host::MemoryPool* pPool, int nVar, int64_t nKnot) {
  s.variableKnots = pool_array<double*>(pPool, std::max(nVar, 1));
  for (int v = 0; v < nVar && s.variableKnots != nullptr; ++v) {
    s.variableKnots[v] = pool_array<double>(pPool, std::max<int64_t>(nKnot, 1));
  }
  return s.variableKnots;
}

}  // namespace

double percentile_knot(const PercentilePass& pass, int iSlot, double p, PercentileScan* pScan) {
  const double n = pass.frequencyTotal != 0 ? pass.frequencyTotal : pass.count;
  const double np = p * n;
  const double jFloor = std::floor(np + kEps0);
  const int64_t j = static_cast<int64_t>(jFloor);
  const bool bFraction = std::fabs(np - jFloor) > kEps0;
  const host::Handle member = pass.aSorted[iSlot];
  if (!pass.bFrequencies) {
    const auto nRecord = static_cast<int64_t>(pass.count);
    if (j - 1 < 0) return read_value(member, 0);
    if (j - 1 >= nRecord - 1) return read_value(member, 8 * (nRecord - 1));
    const double x = read_value(member, 8 * (j - 1));
    const double xNext = read_value(member, 8 * j);
    return bFraction ? xNext : (x + xNext) / 2;
  }
  // Records of value and frequency in ascending order. A position below the first record (p x N
  // under 1) takes the first record's value.
  PercentileScan& scan = *pScan;
  while ((scan.cumulative < static_cast<double>(j) || !scan.bRead) && !scan.bEnd) {
    double aRecord[2] = {0, 0};
    const int status = host::xcread(member, aRecord, 16);
    if (status == host::kUtilityEnd) {
      scan.bEnd = true;
      break;
    }
    if (status < 0) member_failed(status);
    scan.previous = scan.current;
    scan.current = aRecord[0];
    scan.lastFrequency = aRecord[1];
    scan.cumulative += aRecord[1];
    scan.bRead = true;
  }
  const double lower =
      is_missing(scan.previous) || scan.lastFrequency > 1 ? scan.current : scan.previous;
  return bFraction ? scan.current : (lower + scan.current) / 2;
}

int zlevTruncatedPowerKnots(ConstructedEffect* pEffect, LevModel* pModel, host::MemoryPool* pPool,
                            const PercentilePass* pPass) {
  ConstructedEffect& ce = *pEffect;
  LevModel& model = *pModel;
  SplineSpec& s = *ce.spline;
  const int nVar = ce.contCount;
  const int K = interior_count(ce);
  s.totalKnots = 0;
  if (knot_arrays(s, pPool, nVar, K) == nullptr) return 1;
  for (int v = 0; v < nVar; ++v) {
    const int j = ce.contList[v];
    const LevVariable& var = model.contVars[j];
    if (no_range(var))
      return reject(model, msg::effects::kVariableSplineEffectHas, {name_of(var), effect_name(ce)});
    const double lo = var.centre - var.halfRange;
    const double hi = var.centre + var.halfRange;
    if (interior_knots(model, ce, var, j, pPass, K, lo, hi, s.variableKnots[v]) != 0) return 1;
    if (s.knotsPerVariable != nullptr) s.knotsPerVariable[v] = K;
    s.totalKnots += K;
  }
  const int t = s.polynomialPart;
  int32_t perVariable = 0;
  if (s.naturalCubic == 0) {
    perVariable = K + (t >= 1 ? s.degree : 0) + (t == 2 ? 1 : 0);
  } else {
    perVariable = std::max(K - 2, 0) + (t >= 1 ? 1 : 0) + (t == 2 ? 1 : 0);
    for (int v = 0; v < nVar && K >= 3; ++v) {
      const double* t0 = s.variableKnots[v];
      if (std::adjacent_find(t0, t0 + K) != t0 + K) {
        return reject(model, msg::effects::kTwoKnotsNaturalCubic,
                      {name_of(model.contVars[ce.contList[v]])});
      }
    }
  }
  s.columnsPerVariable = perVariable;
  ce.columnCount = static_cast<int32_t>(std::min<int64_t>(int64_t{perVariable} * nVar, INT32_MAX));
  allocate_scratch(s, pPool, perVariable);
  return 0;
}

namespace {

// The shape of a B-spline's knot array: degree d, h = max(d, 1) boundary knots on the right, f
// listed or interior knots, the whole array given (KNOTMETHOD=LIST with the boundary knots), the
// boundary knots evenly spaced, the starting offset of the boundary knots, and the knot count.
struct BSplineShape {
  int d;
  int h;
  int f;
  bool bWhole;
  bool bSpaced;
  double eStart;
  int64_t nKnot;
};

// The offset that moves the boundary knots off the data: small, but large enough that the
// recursion's products of d differences stay above the smallest double.
double boundary_offset(int d) {
  double eStart = kEps0;
  const double bound = std::log(DBL_MIN) / (2.0 * std::max(d, 1));
  if (d != 0 && bound > std::log(kEps0)) {
    while (std::log(eStart) < bound) eStart *= 100;
  }
  return eStart;
}

// A value moved off `edge` by the offset (times 10 until it differs), downwards for `sign` -1.
double moved_off(double edge, double eStart, double sign) {
  double e = eStart;
  double moved = edge + sign * e;
  while (moved == edge) moved = edge + sign * (e *= 10);
  return moved;
}

// The whole knot array from the list: it must hold one knot interval at least, and the interior
// it is checked by (knots d .. n - 1 - max(d, 1)) must lie inside the data (messages 99, 91).
int whole_knot_list(LevModel& model, const SplineSpec& s, const LevVariable& var,
                    const BSplineShape& shape, double* t) {
  const int d = shape.d;
  const int h = shape.h;
  const int f = shape.f;
  const int nLeast = std::max(d + h, h + 1);
  if (f < nLeast) {
    return reject(model, msg::effects::kKnotListBSpline,
                  {name_of(var), host::MsgArg::integer(f), host::MsgArg::integer(d),
                   host::MsgArg::integer(nLeast)});
  }
  const double lo = var.centre - var.halfRange;
  const double hi = var.centre + var.halfRange;
  if (is_missing(lo) || lo > s.knotList[d] || s.knotList[f - 1 - h] > hi) {
    return reject(model, msg::effects::kInteriorKnotsKnotList, {name_of(var)});
  }
  std::copy(s.knotList, s.knotList + f, t);
  return 0;
}

// The d left boundary knots: from the lower limit to the moved-off minimum when a limit lies
// below it (a degree-0 basis has no knots to place it in, message 98), evenly spaced, or all at
// the moved-off minimum.
int left_knots(LevModel& model, const SplineSpec& s, const LevVariable& var,
               const BSplineShape& shape, double lo, double loB, double step, double* t) {
  const int d = shape.d;
  const double lower = s.lowerBound;
  if (!is_missing(lower) && loB > lower) {
    if (d == 0)
      return reject(model, msg::effects::kBSplineDegreeTakes,
                    {name_of(var), host::MsgArg::real(lower)});
    t[0] = lower;
    for (int k = 1; k < d; ++k) t[k] = lower + k * (loB - lower) / (d - 1);
  } else if (shape.bSpaced) {
    for (int k = 0; k < d; ++k) t[k] = lo - (d - 1 - k) * step;
    if (d > 0) t[d - 1] = loB;
  } else {
    std::fill(t, t + d, loB);
  }
  return 0;
}

// The h right boundary knots, in the same way from the moved-off maximum to the upper limit.
void right_knots(const SplineSpec& s, const BSplineShape& shape, double hi, double hiB, double step,
                 double* aRight) {
  const int d = shape.d;
  const int h = shape.h;
  const double upper = s.upperBound;
  if (!is_missing(upper) && upper > hiB) {
    if (d < 2) {
      aRight[0] = upper;
    } else {
      for (int k = 0; k < h; ++k) aRight[k] = hiB + k * (upper - hiB) / (d - 1);
    }
  } else if (shape.bSpaced) {
    aRight[0] = hiB;
    for (int k = 1; k < h; ++k) aRight[k] = hi + k * step;
  } else {
    std::fill(aRight, aRight + h, hiB);
  }
}

// The knots of continuous variable j (member v of the effect) around its range: the left
// boundary knots, the f interior knots, the right boundary knots.
int knots_around_range(ConstructedEffect& ce, LevModel& model, const PercentilePass* pPass,
                       const BSplineShape& shape, int j, double* t) {
  const LevVariable& var = model.contVars[j];
  const SplineSpec& s = *ce.spline;
  if (no_range(var))
    return reject(model, msg::effects::kVariableSplineEffectHas, {name_of(var), effect_name(ce)});
  const double lo = var.centre - var.halfRange;
  const double hi = var.centre + var.halfRange;
  const double loB = moved_off(lo, shape.eStart, -1);
  const double hiB = moved_off(hi, shape.eStart, 1);
  const double step = (hi - lo) / (shape.f + 1);
  if (left_knots(model, s, var, shape, lo, loB, step, t) != 0) return 1;
  if (interior_knots(model, ce, var, j, pPass, shape.f, lo, hi, t + shape.d) != 0) return 1;
  right_knots(s, shape, hi, hiB, step, t + shape.d + shape.f);
  return 0;
}

}  // namespace

int zlevBSplineKnots(ConstructedEffect* pEffect, LevModel* pModel, host::MemoryPool* pPool,
                     const PercentilePass* pPass) {
  ConstructedEffect& ce = *pEffect;
  LevModel& model = *pModel;
  SplineSpec& s = *ce.spline;
  const int nVar = ce.contCount;
  BSplineShape shape{};
  shape.d = std::max(s.degree, 0);
  shape.h = std::max(shape.d, 1);
  shape.f = interior_count(ce);
  shape.bWhole = s.knotMethod == 6;
  shape.bSpaced = (s.knotMethod == 1 || s.knotMethod == 2) && s.extension == 0;
  shape.eStart = boundary_offset(shape.d);
  shape.nKnot = shape.bWhole ? shape.f : int64_t{shape.d} + shape.f + shape.h;
  const int64_t nKnot = shape.nKnot;

  s.totalKnots = 0;
  if (knot_arrays(s, pPool, nVar, nKnot) == nullptr) return 1;
  for (int v = 0; v < nVar; ++v) {
    const int j = ce.contList[v];
    double* t = s.variableKnots[v];
    const int result = shape.bWhole ? whole_knot_list(model, s, model.contVars[j], shape, t)
                                    : knots_around_range(ce, model, pPass, shape, j, t);
    if (result != 0) return result;
    if (s.knotsPerVariable != nullptr) s.knotsPerVariable[v] = static_cast<int32_t>(nKnot);
    s.totalKnots += static_cast<int32_t>(nKnot);
  }
  const auto perVariable = static_cast<int32_t>(shape.d > 0 ? nKnot - shape.d + 1 : nKnot);
  s.columnsPerVariable = perVariable;
  ce.columnCount = static_cast<int32_t>(std::min<int64_t>(int64_t{perVariable} * nVar, INT32_MAX));
  // The d + 1 basis values, then the recursion's two working halves of d values each.
  allocate_scratch(s, pPool, int64_t{shape.d} + 1 + 2 * int64_t{shape.h});
  return 0;
}

}  // namespace levelize
