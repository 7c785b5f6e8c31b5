// Tests of host/axis_scale.h (axis scaling of every plot: a nice step, a multiplier times a power
// of ten, and an axis range on multiples of it, for a data range and a wished number of
// intervals): ScaleAxis, Zgscale.
#include "host/axis_scale.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace host {
namespace {

constexpr double kDefaultMultipliers[5] = {1, 2, 2.5, 5, 10};

// Expected values are worked by hand from the step search: d = range / |n|, p = 10^floor(log10 d),
// the multiplier nearest d / p on a log scale, then floor / ceil of the bounds over the step.
struct ScaleCase {
  const char* zName;
  int n;
  std::vector<double> aMultiplier;
  int placement;
  double low, high;
  int want;
  double wantMin, wantMax, wantStep;
};

TEST(Zgscale, RangesAndStepsMatchTheHandWorkedTable) {
  const std::vector<double> def(kDefaultMultipliers, kDefaultMultipliers + 5);
  const ScaleCase kCases[] = {
      {"minusOneToOneFourIntervals", 4, def, ' ', -1, 1, 4, -1, 1, 0.5},
      {"aboutSixMayGiveMore", 6, def, ' ', 0, 202, 9, 0, 225, 25},
      {"mixedSigns", 4, def, ' ', -3.7, 12.2, 4, -5, 15, 5},
      {"boundsInEitherOrder", 4, def, ' ', 12.2, -3.7, 4, -5, 15, 5},
      {"degenerateWidenedByItself", 4, def, ' ', 0.3, 0.3, 3, 0, 0.6, 0.2},
      {"degenerateZeroWidenedByOne", 4, def, ' ', 0, 0, 4, -1, 1, 0.5},
      {"degeneratePlacedLow", 4, def, 'L', 2, 2, 4, 2, 6, 1},
      {"degeneratePlacedHigh", 4, def, 'U', 2, 2, 4, -2, 2, 1},
      {"atMostNine", -9, def, ' ', 0, 17, 9, 0, 18, 2},
      {"atMostTen", -10, def, ' ', 0, 20, 10, 0, 20, 2},
      {"atMostSixteen", -16, def, ' ', 0, 16, 16, 0, 16, 1},
      {"oneMultiplierSeven", -3, {7}, ' ', 0, 1000, 3, 0, 2100, 700},
      {"atMostAnchoredLow", -3, def, 'L', 0.5, 17, 3, 0.5, 30.5, 10},
      {"atMostAnchoredHigh", -3, def, 'U', 0.5, 17, 3, -13, 17, 10},
      {"atMostCentred", -5, def, 'E', 0, 17, 5, -2.5, 22.5, 5},
      // Taken as given, {5, 1, 2} has the first mean sqrt(5) > q = 1.2, so multiplier 5.
      {"unsortedTakenAsGiven", 10, {5, 1, 2}, ' ', 0, 12, 3, 0, 15, 5},
  };
  for (const ScaleCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    NiceScale r;
    const int t = zgscale(c.n, static_cast<int>(c.aMultiplier.size()), c.aMultiplier.data(), &r,
                          ' ', c.placement, c.low, c.high);
    EXPECT_EQ(t, c.want);
    EXPECT_NEAR(r.min, c.wantMin, 1e-12);
    EXPECT_NEAR(r.max, c.wantMax, 1e-12);
    EXPECT_NEAR(r.step, c.wantStep, 1e-12);
  }
}

TEST(Zgscale, MultiplierIndexAndSorting) {
  NiceScale r;
  EXPECT_EQ(zgscale(4, 5, kDefaultMultipliers, &r, ' ', ' ', -1, 1), 4);
  EXPECT_EQ(r.iMultiplier, 3);  // multiplier 5
  // Sorted, {5, 1, 2} becomes {1, 2, 5}: 0..12 over about 10 gives q = 1.2, nearest 1.
  const double aUnsorted[3] = {5, 1, 2};
  EXPECT_EQ(zgscale(10, 3, aUnsorted, &r, 'N', ' ', 0, 12), 12);
  EXPECT_DOUBLE_EQ(r.step, 1);
  EXPECT_EQ(r.iMultiplier, 0);
  EXPECT_EQ(aUnsorted[0], 5);  // the caller's list is not changed
}

TEST(Zgscale, FailuresLeaveThePresetOrTheLastTrial) {
  NiceScale r;
  EXPECT_EQ(zgscale(0, 5, kDefaultMultipliers, &r, ' ', ' ', 1, 5), kScaleNoIntervals);
  EXPECT_DOUBLE_EQ(r.min, 1);
  EXPECT_DOUBLE_EQ(r.max, 5);
  EXPECT_DOUBLE_EQ(r.step, 2);
  EXPECT_EQ(r.iMultiplier, 2);
  const double aHalf[2] = {0.5, 2};
  const double aTwelve[2] = {1, 12};
  EXPECT_EQ(zgscale(4, 2, aHalf, &r, ' ', ' ', 0, 1), kScaleBadMultiplier);
  EXPECT_EQ(zgscale(4, 2, aTwelve, &r, ' ', ' ', 0, 1), kScaleBadMultiplier);
  // Only the first ten multipliers count: an eleventh out of range is never looked at.
  const double aEleven[11] = {1, 2, 2.5, 5, 10, 10, 10, 10, 10, 10, 99};
  EXPECT_EQ(zgscale(4, 11, aEleven, &r, ' ', ' ', -1, 1), 4);
}

// The at-most search tries five decades, the first trial's included; needing a sixth gives -4.
// At most one interval over c - 1 .. c + 1: every step up to c has c inside the axis, so a step
// above c is needed, starting from p = 1.
TEST(Zgscale, AtMostSearchEndsAfterFiveDecades) {
  NiceScale r;
  EXPECT_EQ(zgscale(-1, 5, kDefaultMultipliers, &r, ' ', ' ', 9999, 10001), 1);
  EXPECT_DOUBLE_EQ(r.min, 0);
  EXPECT_DOUBLE_EQ(r.max, 20000);  // multiplier 2 of the fifth decade
  EXPECT_EQ(zgscale(-1, 5, kDefaultMultipliers, &r, ' ', ' ', 99999, 100001), kScaleNoStep);
  EXPECT_DOUBLE_EQ(r.step, 100000);  // the last trial: multiplier 10 of the fifth decade
  EXPECT_EQ(r.iMultiplier, 4);
  // A range across zero never fits one interval.
  EXPECT_EQ(zgscale(-1, 5, kDefaultMultipliers, &r, ' ', ' ', -1, 1), kScaleNoStep);
}

TEST(Zgscale, BoundsThatAreNotFiniteHaveNoScale) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  NiceScale r;
  EXPECT_EQ(zgscale(4, 5, kDefaultMultipliers, &r, ' ', ' ', 0, inf), kScaleNoStep);
  EXPECT_EQ(zgscale(-4, 5, kDefaultMultipliers, &r, ' ', ' ', nan, 1), kScaleNoStep);
  // The unset request's bounds: each is finite but their difference overflows.
  EXPECT_EQ(zgscale(4, 5, kDefaultMultipliers, &r, ' ', ' ', -DBL_MAX, DBL_MAX), kScaleNoStep);
}

TEST(ScaleAxis, AppliesDefaultsAndWritesThemBack) {
  ScaleRequest vertical;
  vertical.min = 0;
  vertical.max = 1;
  NiceScale s;
  std::vector<double> aTick;
  EXPECT_EQ(scale_axis(&vertical, kAxisVertical, false, false, &s, &aTick), 4);
  EXPECT_EQ(vertical.nInterval, 4);
  EXPECT_EQ(vertical.nMultiplier, 5);
  EXPECT_DOUBLE_EQ(vertical.aMultiplier[2], 2.5);
  EXPECT_EQ(aTick, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));

  ScaleRequest horizontal;
  horizontal.min = 3;
  horizontal.max = 9;
  EXPECT_EQ(scale_axis(&horizontal, kAxisHorizontal, true, false, &s, &aTick), 5);
  EXPECT_EQ(horizontal.nInterval, 6);
  EXPECT_DOUBLE_EQ(horizontal.min, 0);  // include zero, written back
  EXPECT_EQ(aTick, (std::vector<double>{0, 2, 4, 6, 8, 10}));

  ScaleRequest other;
  other.min = 0;
  other.max = 1;
  EXPECT_EQ(scale_axis(&other, 7, false, false, &s, &aTick), kScaleNoIntervals);
}

TEST(ScaleAxis, ReversedAxisRunsFromTheMaximumDown) {
  ScaleRequest request;
  request.min = 0;
  request.max = 20;
  request.nInterval = 4;
  NiceScale s;
  std::vector<double> aTick;
  EXPECT_EQ(scale_axis(&request, kAxisHorizontal, false, true, &s, &aTick), 4);
  EXPECT_EQ(aTick, (std::vector<double>{20, 15, 10, 5, 0}));
}

// The last tick is the maximum itself, not the sum of steps (0.1 added ten times is not 1).
TEST(ScaleAxis, LastTickIsTheMaximumExactly) {
  ScaleRequest request;
  request.min = 0;
  request.max = 1;
  request.nInterval = 10;
  NiceScale s;
  std::vector<double> aTick;
  ASSERT_EQ(scale_axis(&request, kAxisHorizontal, false, false, &s, &aTick), 10);
  EXPECT_EQ(aTick.back(), 1.0);
}

// Regression: ticks were the minimum plus the step added again and again, so an axis over
// [3.85, 4.3] by 0.1 showed 3.9000000000000004 in the JSON description. Each tick is now a whole
// multiple of the step divided by the power of ten that makes the step whole, the same double as
// the decimal literal; reversed axes alike.
TEST(ScaleAxis, TicksAreTheDecimalsTheyPrintAs) {
  struct Case {
    const char* zName;
    double min, max;
    int nInterval;
    bool bReversed;
    std::vector<double> want;
  };
  const Case kCases[] = {
      {"tenths", 3.85, 4.3, 5, false, {3.8, 3.9, 4.0, 4.1, 4.2, 4.3}},
      {"tenthsReversed", 3.85, 4.3, 5, true, {4.3, 4.2, 4.1, 4.0, 3.9, 3.8}},
      {"hundredths", 0.01, 0.07, 3, false, {0, 0.02, 0.04, 0.06, 0.08}},
      {"quarters", -0.3, 0.6, 4, false, {-0.5, -0.25, 0, 0.25, 0.5, 0.75}},
      {"negativeTenths", -0.75, -0.35, 4, false, {-0.8, -0.7, -0.6, -0.5, -0.4, -0.3}},
      {"thousands", 1200, 4800, 4, false, {1000, 2000, 3000, 4000, 5000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    ScaleRequest request;
    request.min = c.min;
    request.max = c.max;
    request.nInterval = c.nInterval;
    NiceScale s;
    std::vector<double> aTick;
    ASSERT_GE(scale_axis(&request, kAxisVertical, false, c.bReversed, &s, &aTick), 0);
    EXPECT_EQ(aTick, c.want);  // exact: the very doubles of the literals
    EXPECT_EQ(s.min, std::min(c.want.front(), c.want.back()));
    EXPECT_EQ(s.max, std::max(c.want.front(), c.want.back()));
  }
}

// Whole-number axes (iterations, lags): the horizontal axis's defaults, never a fraction. Most
// ranges are spaced as R's pretty() spaces them (pretty(0:20) is 0 5 10 15 20, pretty(c(0, 606))
// 0 100 ... 700). Regression: 2.5 was left out of the multipliers, so iterations 0 to 202
// (CHAIN=MULTIPLE, NBITER=200: 201 iterations and one more) ran to 250, a quarter past the last.
// By hand with the defaults: 202 / 6 = 33.7, 3.37 lies below the geometric mean 3.54 of 2.5 and
// 5, so the step is 25 and the axis ends at ceil(202 / 25) x 25 = 225 (R's pretty() has no 2.5
// and gives 0 50 ... 250; 0 to 150 likewise ends at 150, where pretty() gives 0 50 100 150 too).
// Over 0 to 17 the step 2.5 would be a fraction: 2 is taken instead (17 / 6 = 2.8 lies below
// 3.16, the geometric mean of 2 and 5), and the axis ends at 18.
TEST(ScaleAxis, WholeNumberAxesOfIterationsAndLags) {
  struct Case {
    const char* zName;
    double min, max;
    std::vector<double> want;
  };
  const Case kCases[] = {
      {"twentyLags", 0, 20, {0, 5, 10, 15, 20}},
      {"tenLags", 0, 10, {0, 2, 4, 6, 8, 10}},
      {"threeLags", 0, 3, {0, 1, 2, 3}},
      {"oneLag", 0, 1, {0, 1}},
      {"hundredLags", 0, 100, {0, 20, 40, 60, 80, 100}},
      {"iterations1to21", 1, 21, {0, 5, 10, 15, 20, 25}},
      {"iterations1to6", 1, 6, {1, 2, 3, 4, 5, 6}},
      {"thirtyLags", 0, 30, {0, 5, 10, 15, 20, 25, 30}},
      {"iterations0to202", 0, 202, {0, 25, 50, 75, 100, 125, 150, 175, 200, 225}},
      {"iterations0to150", 0, 150, {0, 25, 50, 75, 100, 125, 150}},
      {"iterations0to606", 0, 606, {0, 100, 200, 300, 400, 500, 600, 700}},
      {"iterations0to17", 0, 17, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    ScaleRequest request = whole_axis_request(c.min, c.max);
    NiceScale s;
    std::vector<double> aTick;
    ASSERT_GE(scale_axis(&request, kAxisHorizontal, false, false, &s, &aTick), 0);
    EXPECT_EQ(aTick, c.want);
  }
}

// A request left at its defaults (+DBL_MAX, -DBL_MAX) or with minimum above maximum is "not
// given": no scale, never an infinite range with NaN ticks.
TEST(ScaleAxis, RequestNotGivenHasNoScale) {
  struct Case {
    const char* zName;
    double min, max;
  };
  const Case kCases[] = {{"defaults", DBL_MAX, -DBL_MAX},
                         {"minAboveMax", 5, 1},
                         {"infinite", 0, std::numeric_limits<double>::infinity()},
                         {"nan", std::numeric_limits<double>::quiet_NaN(), 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    ScaleRequest request;
    request.min = c.min;
    request.max = c.max;
    EXPECT_TRUE(scale_request_not_given(request));
    NiceScale s;
    std::vector<double> aTick{42};
    EXPECT_EQ(scale_axis(&request, kAxisVertical, true, false, &s, &aTick), kScaleNoStep);
    EXPECT_EQ(aTick, std::vector<double>{42});
  }
  ScaleRequest single;
  single.min = single.max = 3;
  EXPECT_FALSE(scale_request_not_given(single));
}

}  // namespace
}  // namespace host
