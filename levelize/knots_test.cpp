// Spline effects: B-spline bases against R's splineDesign on the padded knots, truncated power
// and natural cubic columns against their closed forms, knots at percentiles with and without
// FREQ, split records, and the knot placements that are rejected.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/levelize.h"
#include "levelize/test_support.h"
#include "levelize/test_support_constructed.h"
#include "numeric/utilities.h"
#include "tests/support/host_fixture.h"

namespace {

using effects::SplineSpec;
using levtest::LevModel;
using levtest::MemoryRun;
using levtest::ModelBuilder;
using levtest::Row;

constexpr uint8_t kRaw =
    effects::kLevNoParameterNames | effects::kLevFullRank | effects::kLevRawContinuous;
constexpr double kEps = 1.110223024625157e-13;
const double kNaN = numeric::kHostMissing;

// The data 0, 1, 3.5, 5, 8 of one continuous variable x.
std::vector<Row> x_rows(const std::vector<double>& aX = {0, 1, 3.5, 5, 8},
                        const std::vector<double>& aFreq = {}) {
  std::vector<Row> aRow;
  for (size_t i = 0; i < aX.size(); ++i) {
    aRow.push_back(levtest::obs({aX[i]}, {}, aFreq.empty() ? 1 : aFreq[i]));
  }
  return aRow;
}

// One spline of x as the model's only effect; levelizes it and hands the model to `check`.
struct SplineCase {
  SplineSpec spec;
  std::vector<double> aList;
  std::vector<double> aPercent;
  uint8_t flags = kRaw;
  bool bFreq = false;
};

int levelize_spline(const SplineCase& c, const std::vector<Row>& aRow,
                    const std::function<void(MemoryRun&, LevModel&)>& check) {
  ModelBuilder builder;
  const int x = builder.add_cont("x");
  levtest::Specs specs;
  SplineSpec& spec = specs.aSpline.emplace_back(c.spec);
  if (!c.aList.empty()) {
    spec.knotListCount = static_cast<int32_t>(c.aList.size());
    spec.knotList = builder.keep_doubles(c.aList);
  }
  if (!c.aPercent.empty()) {
    spec.percentileCode = 1;
    spec.percentileCount = static_cast<int32_t>(c.aPercent.size());
    spec.percentiles = builder.keep_doubles(c.aPercent);
  }
  spec.knotsPerVariable = builder.keep({0});
  effects::ConstructedEffect ce =
      levtest::constructed(builder, effects::kConstructedSpline, "spl", {x}, {});
  ce.spline = &spec;
  builder.add_constructed_effect("spl", {builder.add_constructed(ce)});
  LevModel& model = builder.build(c.flags);
  levtest::LevVariable freq{};
  MemoryRun run(model, aRow);
  if (c.bFreq) run.input.pFreq = &freq;
  const int result = levelize::zlevrgi(&run.input);
  check(run, model);
  return result;
}

class SplineTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

// B-spline bases of the data 0, 1, 3.5, 5, 8 against R 4's splines::splineDesign on our knot
// array with one knot added at each end (outer knots do not change the bases on the data range):
//   e <- 1.110223024625157e-13; x <- c(0, 1, 3.5, 5, 8)
//   degree 3, method 1, 3 knots:  splineDesign(c(-6,-4,-2,-e,2,4,6,8+e,10,12,14), x, ord = 4)
//   degree 2, 2 knots, limits -3 and 11: splineDesign(c(-4,-3,-e,8/3,16/3,8+e,11,12), x, ord = 3)
//   degree 0, 3 knots:            splineDesign(c(-1,2,4,6,8+e,9), x, ord = 1), first 4 columns
//   degree 2, the whole list -2 -1 0 3 6 8 9 10: splineDesign(c(-3,-2,-1,0,3,6,8,9,10,11), x,
//                                                              ord = 3)
// (R's column j is our column j - 1; boundary knots sit 1.1e-13 off the data.)
TEST_F(SplineTest, BSplineBasesMatchSplineDesign) {
  struct Case {
    const char* zName;
    int degree;
    int method;
    int knots;
    double lower;
    double upper;
    std::vector<double> aList;
    std::vector<double> aKnot;  // the knot array expected
    std::vector<std::vector<double>> aBasis;
  };
  const Case kCases[] = {
      {"degree 3, equally spaced",
       3,
       1,
       3,
       kNaN,
       kNaN,
       {},
       {-4, -2, -kEps, 2, 4, 6, 8 + kEps, 10, 12},
       {{0.166666666666657415, 0.6666666666666667407, 0.166666666666675928, 0, 0, 0, 0},
        {0.020833333333332177, 0.4791666666666556385, 0.479166666666673957, 2.0833333333338155e-02,
         0, 0, 0},
        {0, 0.0026041666666665945, 0.315104166666660912, 6.1197916666667374e-01,
         0.070312499999998695, 0, 0},
        {0, 0, 0.020833333333332947, 4.7916666666667584e-01, 0.479166666666658525,
         0.020833333333332749, 0},
        {0, 0, 0, 0, 0.166666666666675983, 0.666666666666666630, 0.16666666666665733}}},
      {"degree 2 with both limits",
       2,
       1,
       2,
       -3,
       11,
       {},
       {-3, -kEps, 8.0 / 3, 16.0 / 3, 8 + kEps, 11},
       {{0.47058823529409810, 0.5294117647059020104, 0, 0, 0},
        {0.18382352941175703, 0.7458639705882317283, 7.0312500000011241e-02, 0, 0},
        {0, 0.2363281249999950318, 7.1484375000000600e-01, 0.048828124999998987, 0},
        {0, 0.0078124999999998239, 6.0937500000000799e-01, 0.382812499999991951, 0},
        {0, 0, 0, 0.529411764705902010, 0.47058823529409788}}},
      {"degree 0",
       0,
       1,
       3,
       kNaN,
       kNaN,
       {},
       {2, 4, 6, 8 + kEps},
       {{1, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"degree 2, the whole knot list",
       2,
       6,
       0,
       kNaN,
       kNaN,
       {-2, -1, 0, 3, 6, 8, 9, 10},
       {-2, -1, 0, 3, 6, 8, 9, 10},
       {{0, 0.75, 0.25, 0, 0, 0, 0},
        {0, 0.33333333333333331, 0.611111111111111160, 0.055555555555555552, 0, 0, 0},
        {0, 0, 0.347222222222222154, 0.636111111111111072, 0.016666666666666666, 0, 0},
        {0, 0, 0.055555555555555552, 0.677777777777777812, 0.266666666666666663, 0, 0},
        {0, 0, 0, 0, 0.333333333333333315, 0.66666666666666663, 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    SplineCase sc;
    sc.spec = levtest::spline_spec(effects::kSplineBasisBSpline, c.method);
    sc.spec.degree = c.degree;
    sc.spec.knotCount = c.knots;
    sc.spec.lowerBound = c.lower;
    sc.spec.upperBound = c.upper;
    sc.aList = c.aList;
    EXPECT_EQ(host_.in_step([&] {
      const int result = levelize_spline(sc, x_rows(), [&](MemoryRun& run, LevModel& model) {
        const SplineSpec& s = *model.constructedEffects[0].spline;
        ASSERT_EQ(s.knotsPerVariable[0], static_cast<int>(c.aKnot.size()));
        for (size_t k = 0; k < c.aKnot.size(); ++k) {
          EXPECT_NEAR(s.variableKnots[0][k], c.aKnot[k], 1e-15) << "knot " << k;
        }
        ASSERT_EQ(model.columnCount, static_cast<int>(c.aBasis[0].size()));
        for (int i = 0; i < 5; ++i) {
          const std::vector<double> aRow = run.row(i);
          for (size_t j = 0; j < aRow.size(); ++j) {
            EXPECT_NEAR(aRow[j], c.aBasis[static_cast<size_t>(i)][j], 1e-12)
                << "observation " << i << " column " << j;
          }
        }
      });
      EXPECT_EQ(result, levelize::kLevReady);
    }),
              std::nullopt);
  }
}

// Values read standardised (no raw-value flag) are turned back to the data scale: the same
// bases as from raw values.
TEST_F(SplineTest, StandardisedValuesGiveTheSameBases) {
  std::vector<std::vector<double>> aaRaw;
  std::vector<std::vector<double>> aaStandardised;
  for (const uint8_t flags : {kRaw, static_cast<uint8_t>(kRaw & ~effects::kLevRawContinuous)}) {
    SplineCase sc;
    sc.spec = levtest::spline_spec(effects::kSplineBasisBSpline, 1);
    sc.flags = flags;
    auto& aa = flags == kRaw ? aaRaw : aaStandardised;
    EXPECT_EQ(host_.in_step([&] {
      levelize_spline(sc, x_rows(), [&](MemoryRun& run, LevModel&) {
        for (int i = 0; i < 5; ++i) aa.push_back(run.row(i));
      });
    }),
              std::nullopt);
  }
  ASSERT_EQ(aaRaw.size(), 5u);
  ASSERT_EQ(aaStandardised.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    for (size_t j = 0; j < aaRaw[i].size(); ++j)
      EXPECT_NEAR(aaStandardised[i][j], aaRaw[i][j], 1e-12);
  }
}

// Truncated power functions from their closed forms, at x = 0, 1, 3.5, 5, 8:
// - 3 knots equally spaced in 0..8 are 2, 4, 6; with the intercept and the powers: 1, x, x^2,
//   x^3, (x-2)^3+, (x-4)^3+, (x-6)^3+;
// - the knot list 1, 1, 2 lowers the power of the repeated knot: (x-1)^3+, (x-1)^2+, (x-2)^3+;
// - a natural cubic spline with knots 1, 3, 5, 7 and x: x, then for k = 1, 2 the restricted
//   cubic basis divided by (7 - t_k), from R 4 with the closed form
//     p3 <- function(u) ifelse(u > 0, u^3, 0); t <- c(1,3,5,7)
//     (p3(x-t[k]) - p3(x-t[3])*(t[4]-t[k])/(t[4]-t[3]) + p3(x-t[4])*(t[3]-t[k])/(t[4]-t[3]))
//       / (t[4]-t[k])
TEST_F(SplineTest, TruncatedPowerAndNaturalCubicColumns) {
  const double aX[] = {0, 1, 3.5, 5, 8};
  auto p3 = [](double u) { return u > 0 ? u * u * u : 0.0; };
  auto p2 = [](double u) { return u > 0 ? u * u : 0.0; };
  std::vector<std::vector<double>> aPlain;
  std::vector<std::vector<double>> aRepeated;
  for (double x : aX) {
    aPlain.push_back({1, x, x * x, x * x * x, p3(x - 2), p3(x - 4), p3(x - 6)});
    aRepeated.push_back({p3(x - 1), p2(x - 1), p3(x - 2)});
  }
  const std::vector<std::vector<double>> aNatural = {{0, 0, 0},
                                                     {1, 0, 0},
                                                     {3.5, 2.6041666666666665, 0.03125},
                                                     {5, 10.6666666666666661, 2},
                                                     {8, 44, 18}};
  struct Case {
    const char* zName;
    int method;
    int terms;
    bool bNatural;
    std::vector<double> aList;
    std::vector<std::vector<double>> aColumns;
  };
  const Case kCases[] = {
      {"equally spaced, intercept and powers", 1, 2, false, {}, aPlain},
      {"repeated list knot", 3, 0, false, {1, 1, 2}, aRepeated},
      {"natural cubic", 3, 1, true, {1, 3, 5, 7}, aNatural},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    SplineCase sc;
    sc.spec = levtest::spline_spec(effects::kSplineBasisTruncatedPower, c.method);
    sc.spec.polynomialPart = c.terms;
    sc.spec.naturalCubic = c.bNatural ? 1 : 0;
    sc.aList = c.aList;
    EXPECT_EQ(host_.in_step([&] {
      const int result = levelize_spline(sc, x_rows(), [&](MemoryRun& run, LevModel& model) {
        ASSERT_EQ(model.columnCount, static_cast<int>(c.aColumns[0].size()));
        for (int i = 0; i < 5; ++i) {
          const std::vector<double> aRow = run.row(i);
          for (size_t j = 0; j < aRow.size(); ++j) {
            EXPECT_NEAR(aRow[j], c.aColumns[static_cast<size_t>(i)][j], 1e-12)
                << "observation " << i << " column " << j;
          }
        }
      });
      EXPECT_EQ(result, levelize::kLevReady);
    }),
              std::nullopt);
  }
}

// Percentile knots, read back from the sorted scratch members. Without FREQ the rule is R's
// quantile type 2: of 5 1 9 3 7 3 8 2, R 4 gives
//   quantile(c(5,1,9,3,7,3,8,2), c(0, .1, .25, .5, .625, 1), type = 2) = 1 1 2.5 4 6 9 and at
// c(.25, .5, .75) (3 equally spaced percentiles) 2.5 4 7.5.
// With FREQ the system's rank rule over (value, frequency) records (1,2) (3,1) (5,3) (9,1),
// N = 7: at 10% p N = 0.7 is below 1 and takes the first record's value, 1; at 50% the record
// that reaches rank 3, 3; at 100% rank 7 is whole, averaged with the value before it, (5+9)/2.
// Unit frequencies and no FREQ differ: the median of 1 2 3 4 is 2.5 without FREQ and (1+2)/2
// with frequencies of 1.
TEST_F(SplineTest, PercentileKnotsWithAndWithoutFreq) {
  struct Case {
    const char* zName;
    std::vector<double> aX;
    std::vector<double> aFreq;
    std::vector<double> aPercent;
    int equallySpaced;
    std::vector<double> aKnot;
  };
  const Case kCases[] = {
      {"no FREQ",
       {5, 1, 9, 3, 7, 3, 8, 2},
       {},
       {0, 10, 25, 50, 62.5, 100},
       0,
       {1, 1, 2.5, 4, 6, 9}},
      {"no FREQ, 3 equally spaced", {5, 1, 9, 3, 7, 3, 8, 2}, {}, {}, 3, {2.5, 4, 7.5}},
      {"FREQ", {5, 1, 9, 3}, {3, 2, 1, 1}, {10, 50, 100}, 0, {1, 3, 7}},
      {"unit FREQ", {4, 3, 2, 1}, {1, 1, 1, 1}, {50}, 0, {1.5}},
      {"no FREQ, the same data", {4, 3, 2, 1}, {}, {50}, 0, {2.5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    SplineCase sc;
    sc.spec = levtest::spline_spec(effects::kSplineBasisTruncatedPower, 5);
    sc.spec.degree = 1;
    sc.bFreq = !c.aFreq.empty();
    if (c.equallySpaced > 0) {
      sc.spec.percentileCode = 2;
      sc.spec.knotCount = c.equallySpaced;
    }
    sc.aPercent = c.aPercent;
    EXPECT_EQ(host_.in_step([&] {
      const int result =
          levelize_spline(sc, x_rows(c.aX, c.aFreq), [&](MemoryRun&, LevModel& model) {
            const SplineSpec& s = *model.constructedEffects[0].spline;
            ASSERT_EQ(s.knotsPerVariable[0], static_cast<int>(c.aKnot.size()));
            for (size_t k = 0; k < c.aKnot.size(); ++k) {
              EXPECT_DOUBLE_EQ(s.variableKnots[0][k], c.aKnot[k]) << "knot " << k;
            }
          });
      EXPECT_EQ(result, levelize::kLevReady);
    }),
              std::nullopt);
  }
}

// A spline split into columns: a head record of one design column whose buffer holds every
// column, and continuation records pointing at its elements 1 and 2; the row is the unsplit one.
TEST_F(SplineTest, SplitRecordsShareTheHeadBuffer) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int x = builder.add_cont("x");
    levtest::Specs specs;
    SplineSpec& spec =
        specs.aSpline.emplace_back(levtest::spline_spec(effects::kSplineBasisBSpline, 1));
    spec.degree = 1;
    spec.knotCount = 1;
    spec.perColumn = 1;
    spec.knotsPerVariable = builder.keep({0});
    for (int k = 0; k < 3; ++k) {
      effects::ConstructedEffect ce = levtest::constructed(builder, effects::kConstructedSpline,
                                                           "spl:" + std::to_string(k + 1), {x}, {});
      ce.spline = &spec;
      ce.firstPart = k == 0 ? 1 : 0;
      ce.continuation = k == 0 ? 0 : 1;
      ce.headIndex = 0;
      builder.add_constructed_effect(ce.name, {builder.add_constructed(ce)});
    }
    LevModel& model = builder.build(kRaw);
    MemoryRun run(model, x_rows());
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    const effects::ConstructedEffect* aCe = model.constructedEffects;
    EXPECT_EQ(aCe[0].columnCount, 1);
    EXPECT_EQ(aCe[0].valueBufferLength, 3);
    for (int k = 1; k < 3; ++k) {
      EXPECT_EQ(aCe[k].columnCount, 1);
      EXPECT_EQ(aCe[k].valueBufferLength, 0);
      EXPECT_EQ(aCe[k].values, aCe[0].values + k);
    }
    ASSERT_EQ(model.columnCount, 3);
    // Degree 1, one knot at 4: hat functions on -e, 4, 8 + e.
    const std::vector<double> aRow = run.row(2);  // x = 3.5
    EXPECT_NEAR(aRow[0], 0.5 / 4, 1e-12);
    EXPECT_NEAR(aRow[1], 3.5 / 4, 1e-12);
    EXPECT_NEAR(aRow[2], 0, 1e-12);
  }),
            std::nullopt);
}

// Knot placements that cannot work are rejected with a message: zlevrgi answers 6 and the
// model's return code is at least 112.
TEST_F(SplineTest, RejectedKnots) {
  struct Case {
    const char* zName;
    int basis;
    int method;
    int degree;
    double lower;
    std::vector<double> aList;
    std::vector<double> aPercent;
    bool bNatural;
    std::vector<double> aX;
    const char* zMessage;
  };
  const std::vector<double> kData = {0, 1, 3.5, 5, 8};
  const Case kCases[] = {
      {"degree 0 with a lower limit below the data",
       effects::kSplineBasisBSpline,
       1,
       0,
       -5,
       {},
       {},
       false,
       kData,
       "A B-spline of degree 0 takes no lower knot limit"},
      {"a whole knot list without one interval",
       effects::kSplineBasisBSpline,
       6,
       3,
       kNaN,
       {0, 4, 8, 9, 10},
       {},
       false,
       kData,
       "has 5 knots; degree 3 needs at least 6"},
      {"a whole knot list of one knot, degree 0",
       effects::kSplineBasisBSpline,
       6,
       0,
       kNaN,
       {4},
       {},
       false,
       kData,
       "has 1 knots; degree 0 needs at least 2"},
      {"a constant variable, B-spline",
       effects::kSplineBasisBSpline,
       1,
       3,
       kNaN,
       {},
       {},
       false,
       {5, 5, 5},
       "has a single value in the data"},
      {"a constant variable, truncated power",
       effects::kSplineBasisTruncatedPower,
       5,
       3,
       kNaN,
       {},
       {50},
       false,
       {5, 5, 5},
       "has a single value in the data"},
      {"list knots outside the data",
       effects::kSplineBasisTruncatedPower,
       3,
       3,
       kNaN,
       {1, 9},
       {},
       false,
       kData,
       "lie outside the range of its values"},
      {"interior of a whole list outside the data",
       effects::kSplineBasisBSpline,
       6,
       1,
       kNaN,
       {-3, -2, 4, 9},
       {},
       false,
       kData,
       "The interior knots of the knot list"},
      {"equal percentile knots of a natural cubic spline",
       effects::kSplineBasisTruncatedPower,
       5,
       3,
       kNaN,
       {},
       {10, 20, 30},
       true,
       {1, 1, 1, 1, 1, 2},
       "Two knots of the natural cubic"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    SplineCase sc;
    sc.spec = levtest::spline_spec(c.basis, c.method);
    sc.spec.degree = c.degree;
    sc.spec.lowerBound = c.lower;
    sc.spec.naturalCubic = c.bNatural ? 1 : 0;
    sc.aList = c.aList;
    sc.aPercent = c.aPercent;
    vutest::HostFixture host;
    EXPECT_EQ(host.in_step([&] {
      int returnCode = 0;
      const int result = levelize_spline(
          sc, x_rows(c.aX), [&](MemoryRun&, LevModel& model) { returnCode = model.returnCode; });
      EXPECT_EQ(result, levelize::kLevConstructedFailed);
      EXPECT_GE(returnCode, 112);
    }),
              std::nullopt);
    EXPECT_NE(host.log().find(c.zMessage), std::string::npos) << host.log();
  }
}

// A scratch member of the percentile pass that cannot be opened ends the run with the code of a
// resource failure.
int (*gRealXcopen)(host::Handle*, const host::UtilityOpenRequest*) = nullptr;
int xcopen_fails(host::Handle*, const host::UtilityOpenRequest*) {
  return host::kUtilityIoFailed;
}

TEST_F(SplineTest, ScratchMemberFailureEndsTheRunWith1012) {
  host::ServiceRoutine* aSlot = host_.session().image().anchor()->aVector[48];
  gRealXcopen = reinterpret_cast<int (*)(host::Handle*, const host::UtilityOpenRequest*)>(aSlot[1]);
  aSlot[1] = reinterpret_cast<host::ServiceRoutine>(&xcopen_fails);
  SplineCase sc;
  sc.spec = levtest::spline_spec(effects::kSplineBasisTruncatedPower, 5);
  sc.aPercent = {50};
  const auto exitCode =
      host_.in_step([&] { levelize_spline(sc, x_rows(), [](MemoryRun&, LevModel&) {}); });
  aSlot[1] = reinterpret_cast<host::ServiceRoutine>(gRealXcopen);
  EXPECT_EQ(exitCode, 1012);
}

}  // namespace
