#include "host/axis_scale.h"
// Nice axis scales: the step search over a multiplier list and powers of ten, and the tick values
// of one axis. Pure functions; the renderer's axis set-up wraps scale_axis with its pool.

#include <algorithm>
#include <climits>
#include <cmath>

namespace host {

namespace {

// Relative fuzz that keeps a bound lying a rounding error past a step multiple on that multiple.
constexpr double kFuzz = 1.053671212772351e-8;

}  // namespace

int zgscale(int n, int nMultiplier, const double* aMultiplier, NiceScale* pResult, int sortLetter,
            int placementLetter, double low, double high) {
  pResult->min = low;
  pResult->max = high;
  pResult->step = (high - low) / 2;
  pResult->iMultiplier = 2;

  int k = std::min(nMultiplier, 10);
  double aM[10] = {};
  for (int i = 0; i < k; ++i) aM[i] = aMultiplier[i];
  if (n == 0) return kScaleNoIntervals;
  if (k == 1) {
    aM[1] = aM[0];
    k = 2;
  }
  for (int i = 0; i < k; ++i) {
    if (!(aM[i] >= 1 && aM[i] <= 10)) return kScaleBadMultiplier;
  }
  // A bound that is not finite (or a range that overflows) has no scale; the search below would
  // only turn it into NaN positions.
  if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(high - low)) {
    return kScaleNoStep;
  }

  double lo = std::min(low, high);
  double hi = std::max(low, high);
  double range = hi - lo;
  double fuzz = kFuzz * range;

  const double t = std::max(std::fabs(lo), std::fabs(hi));
  if (t + 1e-4 * range == t) {
    double c = std::fabs((lo + hi) / 2);
    if (c == 0) c = 1;
    if (placementLetter == 'L') {
      hi += 2 * c;
    } else if (placementLetter == 'U') {
      lo -= 2 * c;
    } else {
      lo -= c;
      hi += c;
    }
    fuzz = kFuzz * c;
    range = hi - lo;
  }

  if (sortLetter == 'N' && k > 1) std::sort(aM, aM + k);
  double aG[9] = {};
  for (int i = 0; i + 1 < k; ++i) aG[i] = std::sqrt(aM[i] * aM[i + 1]);

  const double d = range / std::fabs(static_cast<double>(n));
  const double p = std::pow(10.0, std::floor(std::log10(d)));
  const double q = d / p;
  int iF = k - 1;
  for (int i = 0; i + 1 < k; ++i) {
    if (aG[i] > q) {
      iF = i;
      break;
    }
  }
  double step = aM[iF] * p;
  double a = std::floor((lo + fuzz) / step);
  double b = std::ceil((hi - fuzz) / step);

  if (n > 0) {
    pResult->min = a * step;
    pResult->max = b * step;
    pResult->step = step;
    pResult->iMultiplier = iF;
    if (b - a < 0) return kScaleNegative;
    if (b - a > INT_MAX) return kScaleNoStep;
    return static_cast<int>(b - a);
  }

  const double N = -static_cast<double>(n);
  int iDecade = 0;  // 0 is the first trial's decade
  while (b - a > N) {
    if (iF < k - 1) {
      const double oldStep = step;
      ++iF;
      step = aM[iF] * p;
      const double from = a * oldStep;
      const double to = b * oldStep;
      a = std::floor((from + fuzz) / step);
      b = std::ceil((to - fuzz) / step);
    } else {
      if (++iDecade == kScaleDecades) {
        pResult->min = a * step;
        pResult->max = b * step;
        pResult->step = step;
        pResult->iMultiplier = iF;
        return kScaleNoStep;
      }
      for (int i = 0; i < k; ++i) aM[i] *= 10;
      for (int i = 0; i + 1 < k; ++i) aG[i] *= 10;
      iF = 0;
      step = aM[iF] * p;
      a = std::floor((lo + fuzz) / step);
      b = std::ceil((hi - fuzz) / step);
    }
  }

  pResult->step = step;
  pResult->iMultiplier = iF;
  if (b - a < 0) {
    pResult->min = a * step;
    pResult->max = b * step;
    return kScaleNegative;
  }
  switch (placementLetter) {
    case 'U':
      pResult->max = hi;
      pResult->min = std::min(lo, hi - N * step);
      break;
    case 'L':
      pResult->min = lo;
      pResult->max = lo + N * step;
      break;
    case 'E':
      pResult->min = std::min(lo, a * step - (N - (b - a)) * step / 2);
      pResult->max = std::max(hi, pResult->min + N * step);
      break;
    default:
      pResult->min = a * step;
      pResult->max = (a + N) * step;
      break;
  }
  return static_cast<int>(N);
}

bool scale_request_not_given(const ScaleRequest& request) {
  return !std::isfinite(request.min) || !std::isfinite(request.max) || request.min == DBL_MAX ||
         request.max == -DBL_MAX || request.min > request.max;
}

int scale_axis(ScaleRequest* pRequest, int axisKind, bool bIncludeZero, bool bReversed,
               NiceScale* pScale, std::vector<double>* paTick) {
  if (pRequest->nInterval == 0) {
    if (axisKind == kAxisVertical || axisKind == kAxisSecondary) pRequest->nInterval = 4;
    if (axisKind == kAxisHorizontal || axisKind == kAxisTop) pRequest->nInterval = 6;
  }
  if (pRequest->nMultiplier <= 0) {
    static constexpr double kDefault[5] = {1, 2, 2.5, 5, 10};
    std::copy(kDefault, kDefault + 5, pRequest->aMultiplier);
    pRequest->nMultiplier = 5;
  }
  if (scale_request_not_given(*pRequest)) return kScaleNoStep;
  if (bIncludeZero) {
    pRequest->min = std::min(pRequest->min, 0.0);
    pRequest->max = std::max(pRequest->max, 0.0);
  }
  NiceScale scale;
  const int t = zgscale(pRequest->nInterval, pRequest->nMultiplier, pRequest->aMultiplier, &scale,
                        ' ', ' ', pRequest->min, pRequest->max);
  if (t < 0) return t;
  // Tick values as whole multiples of the step, each divided by the power of ten that makes the
  // step whole: 39 / 10 is 3.9, where adding 0.1 thirty-nine times (or 39 * 0.1) is not.
  auto is_whole = [](double v) {
    return std::fabs(v - std::round(v)) <= 1e-9 * std::max(1.0, std::fabs(v));
  };
  double tens = 1;
  for (int nDecimal = 0; nDecimal < 15 && !is_whole(scale.step * tens); ++nDecimal) tens *= 10;
  const double units = std::round(scale.step * tens);
  const double kMin = std::round(scale.min / scale.step);
  const bool bMultiples =
      is_whole(scale.step * tens) && units > 0 && is_whole(scale.min / scale.step);
  auto tick = [&](int i) {
    return bMultiples ? (kMin + i) * units / tens : scale.min + i * scale.step;
  };
  if (bMultiples) {
    scale.step = units / tens;
    scale.min = tick(0);
    scale.max = tick(t);
  }
  *pScale = scale;
  paTick->assign(static_cast<size_t>(t) + 1, 0.0);
  for (int i = 0; i < t; ++i) (*paTick)[static_cast<size_t>(i)] = tick(bReversed ? t - i : i);
  (*paTick)[static_cast<size_t>(t)] = bReversed ? scale.min : scale.max;
  return t;
}

ScaleRequest whole_axis_request(double min, double max) {
  ScaleRequest request;
  request.min = std::floor(min);
  request.max = std::max(std::ceil(max), request.min + 1);
  static constexpr double kDefault[5] = {1, 2, 2.5, 5, 10};
  static constexpr double kWhole[4] = {1, 2, 5, 10};
  const double span = request.max - request.min;
  if (span <= 6) {
    // At most one interval per unit keeps a short axis on whole numbers.
    request.nInterval = -static_cast<int>(span);
    std::copy(kWhole, kWhole + 4, request.aMultiplier);
    request.nMultiplier = 4;
    return request;
  }
  // A longer one: the horizontal axis's defaults (about six intervals, every default multiplier),
  // unless their step is a fraction (2.5 for a span of about 15): then without 2.5.
  request.nInterval = 6;
  NiceScale trial;
  const bool bWholeStep =
      zgscale(6, 5, kDefault, &trial, ' ', ' ', request.min, request.max) >= 0 && trial.step >= 1 &&
      std::fabs(trial.step - std::round(trial.step)) <= 1e-9 * trial.step;
  if (bWholeStep) {
    std::copy(kDefault, kDefault + 5, request.aMultiplier);
    request.nMultiplier = 5;
  } else {
    std::copy(kWhole, kWhole + 4, request.aMultiplier);
    request.nMultiplier = 4;
  }
  return request;
}

}  // namespace host
