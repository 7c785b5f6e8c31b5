// Model query services on small levelized designs: single-level variables, the levels behind a
// column of effects with multimember and collection parts, per-effect totals and column means,
// the columns an observation occupies, level lookups by text and continuous variables by name.
// Expected values are worked by hand from the level order and the column layout.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "levelize/levelize.h"
#include "levelize/test_support.h"
#include "levelize/test_support_constructed.h"
#include "numeric/utilities.h"
#include "tests/support/host_fixture.h"

namespace {

using effects::ConstructedEffect;
using levtest::LevModel;
using levtest::MemoryRun;
using levtest::ModelBuilder;
using levtest::obs;

constexpr uint8_t kFullRank =
    effects::kLevFullRank | effects::kLevRawContinuous | effects::kLevNoParameterNames;
constexpr uint8_t kNotFullRank = effects::kLevRawContinuous | effects::kLevNoParameterNames;

class QueriesTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

// Only the variable with one level is reported, with its formatted width and level.
TEST_F(QueriesTest, SingleLevelVariablesAreReported) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false);
    const int s = builder.add_class("S", false);
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("S", {}, {s}, {});
    LevModel& model = builder.build(kFullRank | effects::kLevNoIntercept);
    MemoryRun run(model, {obs({}, {"a1", "s"}), obs({}, {"a2", "s"})});
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    EXPECT_EQ(levelize::zlevchk(&run.input), 0);
  }),
            std::nullopt);
  const std::string zLog = host_.log();
  EXPECT_NE(zLog.find("Variable S has only one level, s (formatted width 16)."), std::string::npos)
      << zLog;
  EXPECT_EQ(zLog.find("Variable A"), std::string::npos);
}

// mm: members m1 (A, B) and m2 (B, C), distinct member levels A B C; col: x and a (a1 a2 a3,
// full rank: columns x, a1, a2); g: g1 g2 (one column). Effect mm*g has the columns A B C, each
// with g1; col*g the columns x a1 a2 with g1.
struct Parts {
  ModelBuilder builder;
  int m1 = builder.add_class("m1", false);
  int m2 = builder.add_class("m2", false);
  int a = builder.add_class("a", false);
  int g = builder.add_class("g", false);
  int x = builder.add_cont("x");
  int mm = builder.add_constructed(
      levtest::constructed(builder, effects::kConstructedMultimember, "mm", {}, {m1, m2}));
  int col = builder.add_constructed(
      levtest::constructed(builder, effects::kConstructedCollection, "col", {x}, {a}));
  Parts() {
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_constructed_effect("mm*g", {mm}, {}, {g});
    builder.add_constructed_effect("col*g", {col}, {}, {g});
  }
  static std::vector<levtest::Row> rows() {
    return {obs({1}, {"A", "B", "a1", "g1"}), obs({2}, {"B", "C", "a2", "g2"}),
            obs({3}, {"A", "C", "a3", "g1"})};
  }
};

TEST_F(QueriesTest, LevelsBehindAColumnOfConstructedParts) {
  EXPECT_EQ(host_.in_step([&] {
    Parts p;
    LevModel& model = p.builder.build(kFullRank);
    MemoryRun run(model, Parts::rows());
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    ASSERT_EQ(levelize::parameter_names(&run.input), 0);
    ASSERT_EQ(levelize::zlevMapEftLevInverse(run.source.pPool, &model), 0);
    struct Case {
      int iEffect;
      int32_t iRow;
      std::vector<int32_t> aWant;
    };
    const Case kCases[] = {
        {1, 0, {0, -1, 0}},  // A: m1's level 0, m2 has none; g1
        {1, 1, {1, 0, 0}},   // B: m1's level 1, m2's level 0
        {1, 2, {-1, 1, 0}},  // C: m2's level 1
        {2, 0, {-1, 0}},     // x: no class column of the collection
        {2, 1, {0, 0}},      // a1
        {2, 2, {1, 0}},      // a2
    };
    for (const Case& c : kCases) {
      std::vector<int32_t> aOut(c.aWant.size(), 99);
      EXPECT_EQ(levelize::zlevGetEfClassLevels(&model.glmEffects[c.iEffect], c.iRow, aOut.data()),
                1);
      EXPECT_EQ(aOut, c.aWant) << "effect " << c.iEffect << " row " << c.iRow;
    }
  }),
            std::nullopt);
}

// Records laid out by hand (columns, class-part columns, column-level rows) over which the means
// are worked: collections, polynomials and splines, alone or crossed with a class variable.
TEST_F(QueriesTest, EffectTotalsAndColumnMeans) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("a", false);
    const int g = builder.add_class("g", false);
    const int x = builder.add_cont("x");
    effects::PolynomialSpec poly{};
    effects::SplineSpec spline{};
    effects::SplineSpec splitSpline{};
    splitSpline.perColumn = 1;
    ConstructedEffect col =
        levtest::constructed(builder, effects::kConstructedCollection, "col", {x}, {a});
    ConstructedEffect pol =
        levtest::constructed(builder, effects::kConstructedPolynomial, "p", {x}, {});
    pol.polynomial = &poly;
    ConstructedEffect splitPol = pol;
    splitPol.partOfSplit = 1;
    ConstructedEffect spl =
        levtest::constructed(builder, effects::kConstructedSpline, "s", {x}, {});
    spl.spline = &spline;
    ConstructedEffect splitSpl = spl;
    splitSpl.spline = &splitSpline;
    const int iCol = builder.add_constructed(col);
    const int iPol = builder.add_constructed(pol);
    const int iSplitPol = builder.add_constructed(splitPol);
    const int iSpl = builder.add_constructed(spl);
    const int iSplitSpl = builder.add_constructed(splitSpl);
    builder.add_constructed_effect("col", {iCol});                // 0: 3 columns
    builder.add_constructed_effect("col*g", {iCol}, {}, {g});     // 1: 3 x 2
    builder.add_constructed_effect("p*g", {iPol}, {}, {g});       // 2: 2 x 2
    builder.add_constructed_effect("q*g", {iSplitPol}, {}, {g});  // 3: 1 x 2
    builder.add_constructed_effect("s", {iSpl});                  // 4: 3
    builder.add_constructed_effect("s*g", {iSpl}, {}, {g});       // 5: 3 x 2
    builder.add_constructed_effect("t*g", {iSplitSpl}, {}, {g});  // 6: 1 x 2
    builder.add_effect("a", {}, {a}, {});                         // 7: 2
    LevModel& model = builder.build(kFullRank);
    model.classVars[a].levelCount = 3;
    model.classVars[g].levelCount = 3;
    const int aColumns[] = {3, 6, 4, 2, 3, 6, 2, 2};
    const int aClassColumns[] = {1, 2, 2, 2, 1, 2, 2, 2};
    int first = 0;
    for (int e = 0; e < 8; ++e) {
      effects::GlmEffect& effect = model.glmEffects[e];
      effect.firstColumn = first;
      effect.columnCount = aColumns[e];
      effect.classColumns = aClassColumns[e];
      first += aColumns[e];
    }
    model.columnCount = first;
    // s*g: rows (spline column, g level), the spline column slowest.
    std::vector<int32_t> aLevels = {0, 0, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1};
    model.glmEffects[5].columnLevels = aLevels.data();
    model.glmEffects[5].columnLevelRowLength = 2;
    MemoryRun run(model, {});

    std::vector<double> aValue = {2, 3, 5,            // col
                                  1, 2, 3, 4, 5, 6,   // col*g
                                  1, 2, 3, 4,         // p*g
                                  4, 6,               // q*g
                                  1, 2, 4,            // s
                                  1, 3, 5, 7, 9, 11,  // s*g
                                  2, 6,               // t*g
                                  1, 1};              // a
    std::vector<double> aMean(8);
    std::vector<double> aDivisor = {4, 0, numeric::kHostMissing, 1, 1, 1, 1, 2};
    levelize::zlevEfMeans(&run.input, aValue.data(), aMean.data(), aDivisor.data(), 2);
    // Totals x 2, divided unless the divisor is 0 or missing.
    const std::vector<double> aWantTotal = {5, 42, 20, 20, 14, 72, 16, 2};
    for (int e = 0; e < 8; ++e)
      EXPECT_DOUBLE_EQ(aMean[static_cast<size_t>(e)], aWantTotal[static_cast<size_t>(e)]) << e;

    struct Want {
      int iEffect;
      std::vector<double> a;
    };
    const Want kWant[] = {
        // Collection alone (G = 2): x scaled by 2 G, the class columns G.
        {0, {8, 2, 2}},
        // Crossed: the x block (2 columns) its sum 3, a's block (2 x 2) its sum 18, times 2 G.
        {1, {12, 12, 72, 72, 72, 72}},
        // Polynomial crossed: each block of the class part's 2 columns gets 2 x its sum.
        {2, {6, 6, 14, 14}},
        // A split polynomial term: every column the effect's total.
        {3, {20, 20}},
        // A spline alone: its columns times 2.
        {4, {2, 4, 8}},
        // Spline crossed: the mean of the columns with the same spline column, times 2.
        {5, {4, 4, 12, 12, 20, 20}},
        // A split spline: the effect's total.
        {6, {16, 16}},
    };
    for (const Want& w : kWant) {
      const effects::GlmEffect& effect = model.glmEffects[w.iEffect];
      ASSERT_NE(effect.columnMeans, nullptr) << w.iEffect;
      EXPECT_EQ(std::vector<double>(effect.columnMeans, effect.columnMeans + effect.columnCount),
                w.a)
          << "effect " << w.iEffect;
    }
    EXPECT_EQ(model.glmEffects[7].columnMeans, nullptr) << "a class effect has no mean vector";
    levelize::zlevEfMeans(&run.input, nullptr, aMean.data(), nullptr, 1);
    EXPECT_DOUBLE_EQ(aMean[0], 5) << "nothing without values";
  }),
            std::nullopt);
}

// The columns an observation occupies: a level two members share counts once; a collection its
// class variable's column; a lag its current level.
TEST_F(QueriesTest, ColumnsTheObservationOccupies) {
  EXPECT_EQ(host_.in_step([&] {
    Parts p;
    effects::LagSpec lag{};
    ConstructedEffect lagged =
        levtest::constructed(p.builder, effects::kConstructedLag, "lag", {}, {});
    lagged.lag = &lag;
    const int iLag = p.builder.add_constructed(lagged);
    LevModel& model = p.builder.build(kNotFullRank);
    model.constructedEffects[iLag].type = effects::kConstructedPolynomial;  // not set up here
    MemoryRun run(model, Parts::rows());
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    model.constructedEffects[iLag].type = effects::kConstructedLag;
    int32_t aOut[2] = {7, 7};
    char aMark[3] = {1, 1, 1};
    run.input.aClassLevel[p.m1] = 1;  // B
    run.input.aClassLevel[p.m2] = 0;  // B
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, p.mm, aOut, aMark), 1);
    EXPECT_EQ(aOut[0], 1);
    EXPECT_EQ(aOut[1], 0);
    EXPECT_EQ(std::vector<char>(aMark, aMark + 3), (std::vector<char>{0, 1, 0}));
    run.input.aClassLevel[p.m1] = 0;  // A
    run.input.aClassLevel[p.m2] = 1;  // C
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, p.mm, aOut, nullptr), 2);
    EXPECT_EQ(aOut[0], 0);
    EXPECT_EQ(aOut[1], 2);
    run.input.aClassLevel[p.m1] = -1;
    run.input.aClassLevel[p.m2] = -1;
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, p.mm, aOut, nullptr), 0);

    run.input.aClassLevel[p.a] = 2;  // a3: after x
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, p.col, aOut, nullptr), 1);
    EXPECT_EQ(aOut[0], 3);
    run.input.aClassLevel[p.a] = -1;
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, p.col, aOut, nullptr), 0);

    lag.currentLevel = 2;
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, iLag, aOut, nullptr), 1);
    EXPECT_EQ(aOut[0], 2);
    lag.currentLevel = -2;
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, iLag, aOut, nullptr), -1);
    EXPECT_EQ(aOut[0], -1);
    model.constructedEffects[iLag].type = effects::kConstructedSpline;
    EXPECT_EQ(levelize::zlevLSMBylevel(&run.input, iLag, aOut, nullptr), -1);
  }),
            std::nullopt);
}

// Texts naming a level combination of A*B (observed: a1 b1, a1 b2, a2 b2, a3 b1), a column of
// a multimember part and of a collection of two class variables.
TEST_F(QueriesTest, LevelsAndColumnsNamedByTexts) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false);
    const int b = builder.add_class("B", false);
    const int x = builder.add_cont("x");
    const int mm = builder.add_constructed(
        levtest::constructed(builder, effects::kConstructedMultimember, "mm", {}, {a, b}));
    const int col = builder.add_constructed(
        levtest::constructed(builder, effects::kConstructedCollection, "col", {x}, {a, b}));
    builder.add_effect("A*B", {}, {a, b}, {});
    builder.add_constructed_effect("mm*col", {mm, col});
    LevModel& model = builder.build(kNotFullRank | effects::kLevNoIntercept);
    MemoryRun run(model, {obs({1}, {"a1", "b1"}), obs({2}, {"a2", "b2"}), obs({3}, {"a3", "b1"}),
                          obs({4}, {"a1", "b2"})});
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    const effects::GlmEffect& crossed = model.glmEffects[0];
    const effects::GlmEffect& parts = model.glmEffects[1];
    struct Case {
      const char* zName;
      const effects::GlmEffect* pEffect;
      int part;
      std::vector<const char*> aText;
      int32_t want;
    };
    const Case kCases[] = {
        {"class part", &crossed, 0, {" a2 ", "b2"}, 2},
        {"class part, first row", &crossed, 0, {"a1", "b1"}, 0},
        {"class part, no such combination", &crossed, 0, {"a2", "b1"}, -1},
        {"class part, too few texts", &crossed, 0, {"a1"}, -1},
        {"multimember", &parts, 0, {" b1"}, 3},
        {"multimember, no text", &parts, 0, {}, -1},
        {"multimember, no such level", &parts, 0, {"c"}, -1},
        {"collection, second variable", &parts, 1, {"", "b2"}, 5},
        {"collection, first variable", &parts, 1, {"a3", " "}, 3},
        {"collection, two texts", &parts, 1, {"a1", "b1"}, -1},
        {"collection, unknown level", &parts, 1, {"", "b9"}, -1},
        {"class part of a constructed effect", &parts, 2, {}, -1},
    };
    for (const Case& c : kCases) {
      EXPECT_EQ(levelize::zlevEftClValParm(c.pEffect, c.part, c.aText.data(),
                                           static_cast<int>(c.aText.size())),
                c.want)
          << c.zName;
    }
    EXPECT_EQ(levelize::zlevEftClValN(&crossed, 0), 2);
    EXPECT_EQ(levelize::zlevEftClValN(&parts, 0), 1);
    EXPECT_EQ(levelize::zlevEftClValN(&parts, 1), 2);
    EXPECT_EQ(levelize::zlevEftClValN(&parts, 2), 0);
    EXPECT_EQ(levelize::zlevEfClValN(&parts), 3);
    EXPECT_EQ(levelize::zlevEfClValN(&crossed), 2);
  }),
            std::nullopt);
}

// Continuous variables by name: those of constructed parts first, then the effect's own; a name
// with trailing blanks matches; -1 when the model has continuous variables but not this one, 0
// when it has none or the name is empty.
TEST_F(QueriesTest, ContinuousVariablesByName) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("a", false);
    const int x = builder.add_cont("x");
    const int z = builder.add_cont("zed");
    builder.add_effect("x*a", {x}, {a}, {});
    builder.add_constructed_effect(
        "col", {builder.add_constructed(levtest::constructed(
                   builder, effects::kConstructedCollection, "col", {z}, {a}))});
    LevModel& model = builder.build(kFullRank);
    struct Case {
      std::string zName;
      int32_t want;
      int32_t wantIndex;
    };
    const int32_t nX = model.contVars[x].descriptor->varNumber;
    const int32_t nZ = model.contVars[z].descriptor->varNumber;
    const Case kCases[] = {
        {"x", nX, x}, {"zed", nZ, z}, {"zed   ", nZ, z}, {"q", -1, -9}, {"", 0, -9}};
    for (const Case& c : kCases) {
      int32_t index = -9;
      const levelize::LevName name{static_cast<int64_t>(c.zName.size()), c.zName.data()};
      EXPECT_EQ(levelize::zlevFindContVarInModel(&model, &name, &index), c.want) << c.zName;
      EXPECT_EQ(index, c.wantIndex) << c.zName;
    }
    ModelBuilder plain;
    const int b = plain.add_class("b", false);
    plain.add_effect("b", {}, {b}, {});
    LevModel& classOnly = plain.build(kFullRank);
    const levelize::LevName name{1, "x"};
    EXPECT_EQ(levelize::zlevFindContVarInModel(&classOnly, &name, nullptr), 0);
  }),
            std::nullopt);
}

}  // namespace
