#pragma once
// Axis scaling of every plot: a nice step (a multiplier times a power of ten) and an axis range on
// multiples of it, for a data range and a wished number of intervals. Used by the module's graph
// renderer (plots/) and by the runtime's graph templates, so both kinds of plot tick alike.

#include <cfloat>
#include <vector>

namespace host {

// The scaling wish of one numeric axis. A request whose minimum exceeds its maximum (the defaults
// +DBL_MAX and -DBL_MAX among them) or that has a bound that is not finite is "not given".
struct ScaleRequest {
  double min = DBL_MAX;
  double max = -DBL_MAX;
  // > 0 about that many intervals, < 0 at most its magnitude, 0 the axis kind's default.
  int nInterval = 0;
  int options = 0;  // not consulted by scaling
  int nMultiplier = 0;
  double aMultiplier[10] = {};
};

// Result of zgscale: the axis range, the step and the index of the chosen multiplier.
struct NiceScale {
  double min = 0;
  double max = 0;
  double step = 0;
  int iMultiplier = 0;
};

// zgscale result codes besides an interval count >= 0.
inline constexpr int kScaleNoIntervals = -1;    // n was 0
inline constexpr int kScaleBadMultiplier = -2;  // a multiplier outside [1, 10]
inline constexpr int kScaleNoStep = -4;    // no step within five decades, or a bound not finite
inline constexpr int kScaleNegative = -5;  // a negative interval count

// Number of decades the at-most search tries (the first trial's decade included).
inline constexpr int kScaleDecades = 5;

// Chooses a nice scale for [low, high] (either order). n > 0 asks for about n intervals, n < 0 for
// at most -n. Multipliers (the first min(nMultiplier, 10), at least one) must lie in [1, 10];
// sortLetter 'N' sorts them ascending first. placementLetter 'L', 'U' or 'E' widens a degenerate
// range upwards, downwards or both ways and anchors an at-most axis at the low end, the high end
// or centred; any other letter is the default (both ways, anchored on a step multiple). Returns
// the interval count or one of the codes above; *pResult always holds the last trial (preset to
// low, high, (high - low) / 2, 2).
int zgscale(int n, int nMultiplier, const double* aMultiplier, NiceScale* pResult, int sortLetter,
            int placementLetter, double low, double high);

// True when the request's range is "not given" (minimum above maximum or a bound not finite).
bool scale_request_not_given(const ScaleRequest& request);

// Axis kinds of the renderer.
inline constexpr int kAxisVertical = 1;
inline constexpr int kAxisHorizontal = 2;
inline constexpr int kAxisSecondary = 3;
inline constexpr int kAxisTop = 4;

// The scaling part of the renderer's zggrsca without the pool: applies the defaults to the
// request (interval count 4 for vertical kinds, 6 for horizontal ones; multipliers 1, 2, 2.5, 5,
// 10; with bIncludeZero the range widened to include 0), all written back, then zgscale with the
// default placement. Returns zgscale's result t; when t >= 0, *paTick holds the t + 1 tick values
// from the minimum up by the step (reversed: from the maximum down), each a whole multiple of the
// step computed as (k * whole units) / 10^d, so that a value prints as its decimal (3.9, never
// 3.9000000000000004); *pScale holds the scale with its minimum, maximum and step cleaned alike.
// A request that is not given returns kScaleNoStep and fills nothing.
int scale_axis(ScaleRequest* pRequest, int axisKind, bool bIncludeZero, bool bReversed,
               NiceScale* pScale, std::vector<double>* paTick);

// The request of an axis of whole numbers (iterations, lags) over [min, max], widened to whole
// numbers: the horizontal axis's defaults (about six intervals; steps of 1, 2, 2.5, 5 or 10 times
// a power of ten), so that the axis ends at the first multiple of its step at or above the
// maximum (0 to 225 for iterations up to 202), except that a step is never a fraction (2.5 is
// left out where it would be chosen below 10; 0, 5, 10, 15, 20 for lags 0 to 20); every whole
// number when the range spans at most 6.
ScaleRequest whole_axis_request(double min, double max);

}  // namespace host
