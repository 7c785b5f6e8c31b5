// Constructed effects other than splines: multiple membership, collections, polynomials with
// their standardisation moments and labels, lag groups and tables over a small panel, and the
// empty path of models without constructed effects.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "effects/constructed.h"
#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/levelize.h"
#include "levelize/test_support.h"
#include "levelize/test_support_constructed.h"
#include "numeric/balanced_tree.h"
#include "numeric/utilities.h"
#include "tests/support/host_fixture.h"

namespace {

using effects::ConstructedEffect;
using levtest::LevModel;
using levtest::MemoryRun;
using levtest::ModelBuilder;
using levtest::obs;
using levtest::Row;

constexpr uint8_t kRawFullRank =
    effects::kLevNoParameterNames | effects::kLevFullRank | effects::kLevRawContinuous;
constexpr uint8_t kRawNotFullRank = effects::kLevNoParameterNames | effects::kLevRawContinuous;

class ConstructedTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

void expect_row(const std::vector<double>& aGot, const std::vector<double>& aWant, double tolerance,
                const std::string& zWhat) {
  ASSERT_EQ(aGot.size(), aWant.size()) << zWhat;
  for (size_t j = 0; j < aWant.size(); ++j) {
    if (std::isnan(aWant[j])) {
      EXPECT_TRUE(std::isnan(aGot[j])) << zWhat << " column " << j;
    } else {
      EXPECT_NEAR(aGot[j], aWant[j], tolerance) << zWhat << " column " << j;
    }
  }
}

std::string label(const ConstructedEffect& ce, int i) {
  return std::string(ce.labels[i], static_cast<size_t>(ce.labelLengths[i]));
}

// A model without constructed effects reads no observation for them: only the level pass reads.
TEST_F(ConstructedTest, ModelWithoutConstructedEffectsReadsNothing) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int x = builder.add_cont("x");
    builder.add_effect("x", {x}, {}, {});
    LevModel& model = builder.build(kRawFullRank);
    MemoryRun run(model, {obs({1}), obs({2})});
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    EXPECT_EQ(run.data.nInit, 1);
    EXPECT_EQ(levelize::zlevefti(&run.input), 0);
    EXPECT_EQ(run.data.nInit, 1);
    EXPECT_EQ(run.input.pConstructedPool, nullptr);
  }),
            std::nullopt);
}

// Members m1 (levels A, B) and m2 (levels B, C) share the distinct member levels A, B, C; level
// B of either maps to the same column. Unweighted, a level present in both members counts 2;
// with weights w1, w2 and the weighting option the columns are the weights over their sum; all
// members missing leaves the columns and the weight sum 0.
TEST_F(ConstructedTest, MultimemberColumns) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int m1 = builder.add_class("m1", false);
    const int m2 = builder.add_class("m2", false);
    const int w1 = builder.add_cont("w1");
    const int w2 = builder.add_cont("w2");
    ConstructedEffect plain =
        levtest::constructed(builder, effects::kConstructedMultimember, "mm", {}, {m1, m2});
    ConstructedEffect weighted =
        levtest::constructed(builder, effects::kConstructedMultimember, "mw", {w1, w2}, {m1, m2});
    weighted.weightingOption = 1;
    builder.add_constructed_effect("mm", {builder.add_constructed(plain)});
    builder.add_constructed_effect("mw", {builder.add_constructed(weighted)});
    LevModel& model = builder.build(kRawFullRank);
    MemoryRun run(model,
                  {obs({1, 3}, {"A", "B"}), obs({2, 2}, {"B", "B"}), obs({1, 3}, {"A", "C"})});
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    const ConstructedEffect& ce = model.constructedEffects[0];
    ASSERT_EQ(ce.columnCount, 3);
    EXPECT_EQ(label(ce, 0), "A");
    EXPECT_EQ(label(ce, 1), "B");
    EXPECT_EQ(label(ce, 2), "C");
    EXPECT_EQ(ce.maxLabelLength, 1);
    EXPECT_EQ(ce.memberLevelMaps[0][0], 0);  // m1: A
    EXPECT_EQ(ce.memberLevelMaps[0][1], 1);  // m1: B
    EXPECT_EQ(ce.memberLevelMaps[1][0], 1);  // m2: B
    EXPECT_EQ(ce.memberLevelMaps[1][1], 2);  // m2: C
    ASSERT_EQ(model.columnCount, 6);
    expect_row(run.row(0), {1, 1, 0, 0.25, 0.75, 0}, 1e-15, "A B");
    expect_row(run.row(1), {0, 2, 0, 0, 1, 0}, 1e-15, "B B");
    expect_row(run.row(2), {1, 0, 1, 0.25, 0, 0.75}, 1e-15, "A C");
    EXPECT_DOUBLE_EQ(model.constructedEffects[1].weightSum, 4);
    run.input.aClassLevel[m1] = -1;
    run.input.aClassLevel[m2] = -1;
    levelize::zlevGetEftVarCols(&run.input, 1);
    expect_row(std::vector<double>(model.constructedEffects[1].values,
                                   model.constructedEffects[1].values + 3),
               {0, 0, 0}, 0, "all members missing");
    EXPECT_EQ(model.constructedEffects[1].weightSum, 0);
  }),
            std::nullopt);
}

// A collection of x and the class variable a (levels a1 a2 a3): x, then a's code: effect coding
// over 2 columns under full rank (the last level is the reference), an indicator over 3
// otherwise.
TEST_F(ConstructedTest, CollectionColumns) {
  struct Case {
    const char* zName;
    uint8_t flags;
    std::vector<std::vector<double>> aRow;
  };
  const Case kCases[] = {
      {"full rank", kRawFullRank, {{2.5, 1, 0}, {4, 0, 1}, {-1, -1, -1}}},
      {"not of full rank", kRawNotFullRank, {{2.5, 1, 0, 0}, {4, 0, 1, 0}, {-1, 0, 0, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int a = builder.add_class("a", false);
      const int x = builder.add_cont("x");
      builder.add_constructed_effect(
          "col", {builder.add_constructed(levtest::constructed(
                     builder, effects::kConstructedCollection, "col", {x}, {a}))});
      LevModel& model = builder.build(c.flags);
      MemoryRun run(model, {obs({2.5}, {"a1"}), obs({4}, {"a2"}), obs({-1}, {"a3"})});
      ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
      ASSERT_EQ(model.columnCount, static_cast<int>(c.aRow[0].size()));
      for (int i = 0; i < 3; ++i) expect_row(run.row(i), c.aRow[static_cast<size_t>(i)], 0, "row");
    }),
              std::nullopt);
  }
}

// The polynomial of degree 2 in x1, x2 as the effect parser lays it out: terms x1, x2, x1^2,
// x1*x2, x2^2 (each term's variables, in order).
struct Polynomial {
  effects::PolynomialSpec spec{};
  std::vector<int32_t> aTermVar = {0, -1, 1, -1, 0, 0, 0, 1, 1, 1};
  std::vector<int32_t> aTermColumn = {0, 1, 2, 3, 4};
  std::string zPrefix = "s_";
  std::string zPower = "^";
  std::string zProduct = "*";
  Polynomial(int standardize, int source, bool bOneEffect) {
    spec.oneEffect = bOneEffect ? 1 : 0;
    spec.standardize = standardize;
    spec.momentSource = source;
    spec.varCount = 2;
    spec.degree = 2;
    spec.maxPower = 2;
    spec.termCount = 5;
    spec.termVars = aTermVar.data();
    spec.termColumns = aTermColumn.data();
    spec.varPrefix = zPrefix.data();
    spec.varPrefixLength = 2;
    spec.powerMarker = zPower.data();
    spec.powerMarkerLength = 1;
    spec.productSeparator = zProduct.data();
    spec.productSeparatorLength = 1;
  }
};

// x1 = 1 2 4 7 9 and x2 = 3 1 4 1 5, standardised by the unweighted moments (mean and standard
// deviation with divisor n - 1), against R 4:
//   z1 <- (x1 - mean(x1)) / sd(x1); z2 <- (x2 - mean(x2)) / sd(x2); cbind(z1, z2, z1^2, z1*z2,
//   z2^2)
// (mean 4.6 and 2.8, sd 3.3615472627943221 and 1.7888543819998317). The labels the effect parser
// gives the terms name the columns in the same order. The split form (one record per term) gives
// the same row through its head record.
TEST_F(ConstructedTest, PolynomialColumnsWithStandardisationAndLabels) {
  const double kR[5][5] = {
      {-1.07093541115571322, 0.11180339887498959, 1.146902654867256510, -0.11973421894279318,
       0.012500000000000025},
      {-0.77345335250134839, -1.00623058987490532, 0.598230088495575130, 0.77827242312815492,
       1.012499999999999956},
      {-0.17848923519261878, 0.67082039324993703, 0.031858407079645983, -0.11973421894279303,
       0.450000000000000178},
      {0.71395694077047567, -1.00623058987490532, 0.509734513274336498, -0.71840531365675853,
       1.012499999999999956},
      {1.30892105807920522, 1.22983738762488448, 1.713274336283186150, 1.60976005467532945,
       1.512500000000000400},
  };
  const std::vector<Row> aRow = {obs({1, 3}), obs({2, 1}), obs({4, 4}), obs({7, 1}), obs({9, 5})};
  for (const bool bOneEffect : {true, false}) {
    SCOPED_TRACE(bOneEffect ? "one effect" : "one record per term");
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int x1 = builder.add_cont("x1");
      const int x2 = builder.add_cont("x2");
      Polynomial poly(3, 1, bOneEffect);
      effects::MomentAccumulator moments{};
      std::vector<double> aSum(2);
      std::vector<double> aSquares(2);
      moments.sums = aSum.data();
      moments.sumsOfSquares = aSquares.data();
      moments.varCount = 2;
      moments.varList = builder.keep({x1, x2});
      const int nRecord = bOneEffect ? 1 : 5;
      for (int t = 0; t < nRecord; ++t) {
        ConstructedEffect ce =
            levtest::constructed(builder, effects::kConstructedPolynomial, "p", {x1, x2}, {});
        ce.polynomial = &poly.spec;
        ce.firstPart = t == 0 ? 1 : 0;
        ce.continuation = t == 0 ? 0 : 1;
        ce.partIndex = t;
        ce.headIndex = 0;
        builder.add_constructed_effect("p" + std::to_string(t), {builder.add_constructed(ce)});
      }
      LevModel& model = builder.build(kRawFullRank);
      model.unweightedMoments = &moments;
      MemoryRun run(model, aRow);
      ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
      EXPECT_NEAR(poly.spec.centres[0], 4.6, 1e-14);
      EXPECT_NEAR(poly.spec.centres[1], 2.8, 1e-14);
      EXPECT_NEAR(poly.spec.scales[0], 3.3615472627943221, 1e-14);
      EXPECT_NEAR(poly.spec.scales[1], 1.7888543819998317, 1e-14);
      EXPECT_EQ(moments.observationCount, 5);
      EXPECT_EQ(moments.weightTotal, 5);
      ASSERT_EQ(model.columnCount, 5);
      for (int i = 0; i < 5; ++i) {
        expect_row(run.row(i), std::vector<double>(kR[i], kR[i] + 5), 1e-13,
                   "observation " + std::to_string(i));
      }
      if (bOneEffect) {
        ConstructedEffect& ce = model.constructedEffects[0];
        effects::zlevPolyLabel(&model, &ce, "p", 1);
        const char* kLabel[] = {"s_x1", "s_x2", "s_x1^2", "s_x1*s_x2", "s_x2^2"};
        for (int t = 0; t < 5; ++t) EXPECT_EQ(label(ce, t), kLabel[t]);
      }
    }),
              std::nullopt);
  }
}

// The other standardisations: the variables' own centre (midrange) and half range, and a
// constant variable's scale of 1; the moments that cannot be used: no observation with a
// positive weight to centre by (174/70), one observation to scale by (174/71).
TEST_F(ConstructedTest, PolynomialMomentSources) {
  struct Case {
    const char* zName;
    int standardize;
    int source;
    std::vector<Row> aRow;
    double weight;
    int result;
    std::vector<double> aCentre;
    std::vector<double> aScale;
    const char* zMessage;
  };
  const Case kCases[] = {
      {"own centre and half range",
       3,
       3,
       {obs({1, 2}), obs({9, 2})},
       1,
       levelize::kLevReady,
       {5, 2},
       {4, 1},
       nullptr},
      {"a constant variable scales by 1",
       2,
       1,
       {obs({1, 2}), obs({3, 2}), obs({8, 2})},
       1,
       levelize::kLevReady,
       {},
       {3.6055512754639891, 1},
       nullptr},
      {"no positive weight to centre by",
       1,
       2,
       {obs({1, 2}), obs({3, 2})},
       0,
       levelize::kLevConstructedFailed,
       {},
       {},
       "cannot be centred"},
      {"one observation to scale by",
       2,
       1,
       {obs({1, 2})},
       1,
       levelize::kLevConstructedFailed,
       {},
       {},
       "cannot be scaled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    EXPECT_EQ(host.in_step([&] {
      ModelBuilder builder;
      const int x1 = builder.add_cont("x1");
      const int x2 = builder.add_cont("x2");
      Polynomial poly(c.standardize, c.source, true);
      effects::MomentAccumulator moments{};
      std::vector<double> aSum(2);
      std::vector<double> aSquares(2);
      moments.sums = aSum.data();
      moments.sumsOfSquares = aSquares.data();
      moments.varCount = 2;
      moments.varList = builder.keep({x1, x2});
      ConstructedEffect ce =
          levtest::constructed(builder, effects::kConstructedPolynomial, "p", {x1, x2}, {});
      ce.polynomial = &poly.spec;
      builder.add_constructed_effect("p", {builder.add_constructed(ce)});
      LevModel& model = builder.build(kRawFullRank);
      (c.source == 2 ? model.weightedMoments : model.unweightedMoments) = &moments;
      std::vector<Row> aRow = c.aRow;
      for (Row& row : aRow) row.w = c.weight;
      MemoryRun run(model, aRow);
      levtest::LevVariable weight{};
      run.input.aWeight = &weight;
      run.input.nWeight = 1;
      // A zero weight is allowed in the level pass; the moments want a positive one.
      model.flags2 |= effects::kLevZeroWeightsAllowed;
      EXPECT_EQ(levelize::zlevrgi(&run.input), c.result);
      for (size_t v = 0; v < c.aCentre.size(); ++v)
        EXPECT_NEAR(poly.spec.centres[v], c.aCentre[v], 1e-14);
      for (size_t v = 0; v < c.aScale.size(); ++v)
        EXPECT_NEAR(poly.spec.scales[v], c.aScale[v], 1e-14);
    }),
              std::nullopt);
    if (c.zMessage != nullptr) {
      EXPECT_NE(host.log().find(c.zMessage), std::string::npos) << host.log();
    }
  }
}

// A small panel: subjects s1 and s2 observed at times 1 2 3 (s2 not at 2), the status y lagged
// by one period within subject. Levels in order: hi lo (y), 1 2 3 (t), s1 s2 (id). The first
// period has no history (all-zero columns); a period whose predecessor was not observed gives
// missing columns and an unusable observation.
TEST_F(ConstructedTest, LagColumnsOfAPanel) {
  const double kNaN = numeric::kHostMissing;
  struct Case {
    const char* zName;
    uint8_t flags;
    std::vector<std::vector<double>> aRow;
  };
  const Case kCases[] = {
      {"indicator columns", kRawNotFullRank, {{0, 0}, {0, 1}, {1, 0}, {0, 0}, {kNaN, kNaN}}},
      // Reference cell coding of y (reference lo, the last level): one column, hi.
      {"full rank", kRawFullRank, {{0}, {0}, {1}, {0}, {kNaN}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int id = builder.add_class("id", false);
      const int t = builder.add_class("t", false);
      const int y = builder.add_class("y", false);
      builder.class_var(y).paramCode = 2;
      levtest::Specs specs;
      effects::LagSpec& lag = specs.aLag.emplace_back();
      lag.distance = 1;
      lag.withinCount = 1;
      lag.withinList = builder.keep({id});
      lag.laggedClass = y;
      lag.periodClass = t;
      lag.indicatorCont = -1;
      lag.currentLevel = -1;
      ConstructedEffect ce =
          levtest::constructed(builder, effects::kConstructedLag, "lagy", {}, {y});
      ce.lag = &lag;
      builder.add_constructed_effect("lagy", {builder.add_constructed(ce)});
      LevModel& model = builder.build(c.flags);
      MemoryRun run(model, {obs({}, {"s1", "1", "lo"}), obs({}, {"s1", "2", "hi"}),
                            obs({}, {"s1", "3", "hi"}), obs({}, {"s2", "1", "hi"}),
                            obs({}, {"s2", "3", "lo"})});
      ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
      EXPECT_EQ(model.lagTablesReady, 1);
      EXPECT_EQ(lag.periodCount, 3);
      ASSERT_EQ(lag.table->nGroup, 2);
      const int32_t kCells[] = {2, 1, 1, 1, 0, 2};  // level + 1 per (subject, period)
      for (int i = 0; i < 6; ++i) EXPECT_EQ(lag.table->aCell[i], kCells[i]) << "cell " << i;
      ASSERT_EQ(model.columnCount, static_cast<int>(c.aRow[0].size()));
      for (int i = 0; i < 5; ++i) {
        int32_t status = 0;
        expect_row(run.row(i, &status), c.aRow[static_cast<size_t>(i)], 0,
                   "observation " + std::to_string(i));
        EXPECT_EQ(status & levelize::kObsUnusable, i == 4 ? levelize::kObsUnusable : 0);
      }
    }),
              std::nullopt);
  }
}

// Two observations of one subject in one period reject the lag table (174/77): the
// levelization answers 6.
TEST_F(ConstructedTest, LagRejectsTwoObservationsInOneCell) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int id = builder.add_class("id", false);
    const int t = builder.add_class("t", false);
    const int y = builder.add_class("y", false);
    levtest::Specs specs;
    effects::LagSpec& lag = specs.aLag.emplace_back();
    lag.distance = 1;
    lag.withinCount = 1;
    lag.withinList = builder.keep({id});
    lag.laggedClass = y;
    lag.periodClass = t;
    lag.indicatorCont = -1;
    ConstructedEffect ce = levtest::constructed(builder, effects::kConstructedLag, "lagy", {}, {y});
    ce.lag = &lag;
    builder.add_constructed_effect("lagy", {builder.add_constructed(ce)});
    LevModel& model = builder.build(kRawNotFullRank);
    MemoryRun run(model, {obs({}, {"s1", "1", "lo"}), obs({}, {"s1", "2", "hi"}),
                          obs({}, {"s1", "2", "lo"})});
    EXPECT_EQ(levelize::zlevrgi(&run.input), levelize::kLevConstructedFailed);
    EXPECT_EQ(model.lagTablesReady, 0);
  }),
            std::nullopt);
  EXPECT_NE(host_.log().find("Two observations of one group fall in the same period of the lag "
                             "effect lagy."),
            std::string::npos)
      << host_.log();
}

// Groups of two grouping variables follow the ascending order of their level tuples: tuples
// (1, 0), (0, 1), (0, 0) in reading order get the group numbers 2, 1, 0; a repeated tuple counts
// in its group's frequency.
TEST_F(ConstructedTest, LagGroupsFollowTupleOrder) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int g1 = builder.add_class("g1", false);
    const int g2 = builder.add_class("g2", false);
    const int t = builder.add_class("t", false);
    levtest::Specs specs;
    effects::LagSpec& lag = specs.aLag.emplace_back();
    lag.distance = 1;
    lag.withinCount = 2;
    lag.withinList = builder.keep({g1, g2});
    lag.laggedClass = g1;
    lag.periodClass = t;
    lag.indicatorCont = -1;
    builder.add_lag_spec(&lag);
    ConstructedEffect ce =
        levtest::constructed(builder, effects::kConstructedLag, "lagg", {}, {g1});
    ce.lag = &lag;
    builder.add_constructed_effect("lagg", {builder.add_constructed(ce)});
    LevModel& model = builder.build(kRawNotFullRank);
    MemoryRun run(model, {obs({}, {"b", "x", "1"}), obs({}, {"a", "z", "1"}),
                          obs({}, {"a", "x", "1"}), obs({}, {"a", "z", "2"})});
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    ASSERT_EQ(lag.table->nGroup, 3);
    std::vector<std::vector<int32_t>> aNode;
    for (auto* p = numeric::ztreord(lag.table->pTree); p != nullptr;
         p = numeric::ztreord(lag.table->pTree)) {
      const auto* pNode = reinterpret_cast<const levelize::LagGroupNode*>(p);
      aNode.push_back({pNode->aLevel[0], pNode->aLevel[1], pNode->group, pNode->frequency});
    }
    const std::vector<std::vector<int32_t>> kWant = {{0, 0, 0, 1}, {0, 1, 1, 2}, {1, 0, 2, 1}};
    EXPECT_EQ(aNode, kWant);
    // The lag of (a, z) at period 2 is its level at period 1: g1 = a, level 0.
    run.row(3);
    EXPECT_EQ(levelize::lag_level(run.input, lag, nullptr), 0);
    run.row(1);
    EXPECT_EQ(levelize::lag_level(run.input, lag, nullptr), -2);
  }),
            std::nullopt);
}

}  // namespace
