// Parameter names and labels: both naming schemes over a small design with main effects, a
// crossing and a continuous-by-class effect; naming tuples under both reference placements and
// without full rank; coded level labels; generic names; level names of constructed effects.
// Expected names and labels are worked by hand from the level order (a1 a2 a3, b1 b2; the last
// level the reference unless said otherwise).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "host/services.h"
#include "levelize/levelize.h"
#include "levelize/test_support.h"
#include "levelize/test_support_constructed.h"
#include "tests/support/host_fixture.h"

namespace {

using levtest::LevModel;
using levtest::MemoryRun;
using levtest::ModelBuilder;
using levtest::obs;
using levtest::Row;

constexpr uint8_t kFullRank = effects::kLevFullRank | effects::kLevRawContinuous;
constexpr uint8_t kNotFullRank = effects::kLevRawContinuous;

class NamesTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

std::vector<std::string> names(const LevModel& model) {
  std::vector<std::string> a;
  a.reserve(static_cast<size_t>(model.columnCount));
  for (int c = 0; c < model.columnCount; ++c) a.emplace_back(model.paramNames[c]);
  return a;
}

std::vector<std::string> labels(const LevModel& model) {
  std::vector<std::string> a;
  a.reserve(static_cast<size_t>(model.columnCount));
  for (int c = 0; c < model.columnCount; ++c) a.emplace_back(model.paramLabels[c]);
  return a;
}

std::vector<int32_t> tuples(const effects::GlmEffect& effect) {
  return std::vector<int32_t>(
      effect.namingTuples,
      effect.namingTuples + static_cast<size_t>(effect.columnCount) * effect.namingRowWidth);
}

// A, B (levels a1 a2 a3, b1 b2) and x: Intercept, A, B, A*B, x*A.
struct Design {
  ModelBuilder builder;
  int a = builder.add_class("A", false);
  int b = builder.add_class("B", false);
  int x = builder.add_cont("x");
  Design() {
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("B", {}, {b}, {});
    builder.add_effect("A*B", {}, {a, b}, {});
    builder.add_effect("x*A", {x}, {a}, {});
  }
  static std::vector<Row> rows() {
    return {obs({1}, {"a1", "b1"}), obs({2}, {"a2", "b2"}), obs({3}, {"a3", "b1"}),
            obs({4}, {"a1", "b2"})};
  }
  // The same levels for a model without continuous variables.
  static std::vector<Row> class_rows() {
    return {obs({}, {"a1", "b1"}), obs({}, {"a2", "b2"}), obs({}, {"a3", "b1"}),
            obs({}, {"a1", "b2"})};
  }
};

// Columns: Intercept; A: a1 a2; B: b1; A*B: (a1 b1) (a2 b1); x*A: a1 a2. The class-name scheme
// names a class component by the variable name and the level ("Aa1"), joins components with
// " * " in labels and writes a continuous variable without label by its name; the effect-label
// scheme writes the effect name and the levels, and its names are the labels made valid names
// (blanks and "*" become "_"); aligned, the level part starts after the longest effect name.
TEST_F(NamesTest, BothSchemesOverMainEffectsCrossingAndContinuousByClass) {
  struct Case {
    const char* zName;
    uint8_t scheme;
    std::vector<std::string> aName;
    std::vector<std::string> aLabel;
  };
  const Case kCases[] = {
      {"class-name scheme",
       0,
       {"Intercept", "Aa1", "Aa2", "Bb1", "Aa1Bb1", "Aa2Bb1", "Aa1x", "Aa2x"},
       {"Intercept", "A a1", "A a2", "B b1", "A a1 * B b1", "A a2 * B b1", "A a1 * x", "A a2 * x"}},
      {"effect-label scheme",
       2,
       {"Intercept", "A_a1", "A_a2", "B_b1", "A_B_a1_b1", "A_B_a2_b1", "x_A_a1", "x_A_a2"},
       {"Intercept", "A a1", "A a2", "B b1", "A*B a1 b1", "A*B a2 b1", "x*A a1", "x*A a2"}},
      {"effect-label scheme aligned",
       1,
       {"Intercept", "A_________a1", "A_________a2", "B_________b1", "A_B_______a1_b1",
        "A_B_______a2_b1", "x_A_______a1", "x_A_______a2"},
       {"Intercept", "A         a1", "A         a2", "B         b1", "A*B       a1 b1",
        "A*B       a2 b1", "x*A       a1", "x*A       a2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      Design d;
      LevModel& model = d.builder.build(kFullRank);
      model.namingScheme = c.scheme;
      MemoryRun run(model, Design::rows());
      ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
      ASSERT_EQ(model.columnCount, 8);
      EXPECT_EQ(names(model), c.aName);
      EXPECT_EQ(labels(model), c.aLabel);
      int nName = 0;
      int nLabel = 0;
      for (int k = 0; k < 8; ++k) {
        nName = std::max(nName, static_cast<int>(c.aName[static_cast<size_t>(k)].size()));
        nLabel = std::max(nLabel, static_cast<int>(c.aLabel[static_cast<size_t>(k)].size()));
      }
      EXPECT_EQ(model.maxParamNameLength, nName);
      EXPECT_EQ(model.maxParamLabelLength, nLabel);
    }),
              std::nullopt);
  }
}

// A model levelized without names (as the procedure's are) gets them afterwards.
TEST_F(NamesTest, NamesAfterALevelizationWithoutThem) {
  EXPECT_EQ(host_.in_step([&] {
    Design d;
    LevModel& model = d.builder.build(kFullRank | effects::kLevNoParameterNames);
    MemoryRun run(model, Design::rows());
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    EXPECT_EQ(model.paramNames, nullptr);
    ASSERT_EQ(levelize::parameter_names(&run.input), 0);
    EXPECT_EQ(names(model), (std::vector<std::string>{"Intercept", "Aa1", "Aa2", "Bb1", "Aa1Bb1",
                                                      "Aa2Bb1", "Aa1x", "Aa2x"}));
    // The pool goes with the levels; the next levelization names the columns from a new pool
    // and releases nothing of the old one.
    ASSERT_EQ(levelize::zlevtrm(&run.input, levelize::kTrmLevels | levelize::kTrmPool), 0);
    EXPECT_EQ(model.paramNames, nullptr);
    EXPECT_EQ(model.glmEffects[1].namingTuples, nullptr);
    run.source.pPool = host::xmpoolc(nullptr, 1024, 0x1002);
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    ASSERT_EQ(levelize::parameter_names(&run.input), 0);
    EXPECT_EQ(std::string(model.paramNames[4]), "Aa1Bb1");
  }),
            std::nullopt);
}

// A*B under effect coding: the reference level has no column, so with the references last the
// columns are (a1 b1) (a2 b1), with the references first (a2 b2) (a3 b2). Not of full rank, the
// columns are the observed combinations in tuple order.
TEST_F(NamesTest, NamingTuplesOfACrossing) {
  struct Case {
    const char* zName;
    uint8_t flags;
    int32_t reference;
    std::vector<int32_t> aTuple;
    std::vector<std::string> aLabel;
  };
  const Case kCases[] = {
      {"references last",
       kFullRank,
       effects::kReferenceLast,
       {0, 0, 1, 0},
       {"A*B a1 b1", "A*B a2 b1"}},
      {"references first", kFullRank, -1, {1, 1, 2, 1}, {"A*B a2 b2", "A*B a3 b2"}},
      {"not of full rank",
       kNotFullRank,
       effects::kReferenceLast,
       {0, 0, 0, 1, 1, 1, 2, 0},
       {"A*B a1 b1", "A*B a1 b2", "A*B a2 b2", "A*B a3 b1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int a = builder.add_class("A", false);
      const int b = builder.add_class("B", false);
      builder.class_var(a).reference = c.reference;
      builder.class_var(b).reference = c.reference;
      builder.add_effect("Intercept", {}, {}, {});
      builder.add_effect("A*B", {}, {a, b}, {});
      LevModel& model = builder.build(c.flags);
      model.namingScheme = 2;
      MemoryRun run(model, Design::class_rows());
      ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
      const effects::GlmEffect& effect = model.glmEffects[1];
      ASSERT_EQ(effect.namingRowWidth, 2);
      EXPECT_EQ(tuples(effect), c.aTuple);
      std::vector<std::string> aWant = c.aLabel;
      aWant.insert(aWant.begin(), "Intercept");
      EXPECT_EQ(labels(model), aWant);
    }),
              std::nullopt);
  }
}

// Nested and first-effect indicator layouts: A(B) has L(A) x L(B) columns, B's level slowest;
// a model without intercept codes its first effect A over all three levels.
TEST_F(NamesTest, NamingTuplesOfNestingAndIndicatorCoding) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false);
    const int b = builder.add_class("B", false);
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("A(B)", {}, {a}, {b});
    LevModel& model = builder.build(kFullRank | effects::kLevNoIntercept);
    model.namingScheme = 2;
    MemoryRun run(model, Design::class_rows());
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    EXPECT_EQ(tuples(model.glmEffects[0]), (std::vector<int32_t>{0, 1, 2}));
    // Crossed A (2 non-reference levels) inside nested B (2 levels): rows (A, B).
    EXPECT_EQ(tuples(model.glmEffects[1]), (std::vector<int32_t>{0, 0, 1, 0, 0, 1, 1, 1}));
    EXPECT_EQ(labels(model), (std::vector<std::string>{"A a1", "A a2", "A a3", "A(B) a1 b1",
                                                       "A(B) a2 b1", "A(B) a1 b2", "A(B) a2 b2"}));
  }),
            std::nullopt);
}

// Coded level labels: parameterization code 1 over 12 levels labels the 11 columns OEFF1 to
// OEFF11 (label width trunc(log10(12.5)) + 5 = 6); the class-name scheme names them by the code
// ("COEFF3") and labels them "C OEFF 3". Codes 5 and 10 take one character more.
TEST_F(NamesTest, CodedLevelLabels) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int c = builder.add_class("C", false);
    builder.class_var(c).paramCode = 1;
    builder.add_effect("C", {}, {c}, {});
    LevModel& model =
        builder.build(kFullRank | effects::kLevNoIntercept | effects::kLevNoParameterNames);
    std::vector<Row> aRow;
    for (const char* z :
         {"c01", "c02", "c03", "c04", "c05", "c06", "c07", "c08", "c09", "c10", "c11", "c12"}) {
      aRow.push_back(obs({}, {z}));
    }
    MemoryRun run(model, aRow);
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    ASSERT_EQ(model.columnCount, 12);  // the first effect without intercept: an indicator
    EXPECT_EQ(levelize::class_label_width(model.classVars[c]), 6);
    model.namingScheme = 2;
    ASSERT_EQ(levelize::parameter_names(&run.input), 0);
    EXPECT_EQ(std::string(model.paramLabels[0]), "C OEFF1");
    EXPECT_EQ(std::string(model.paramLabels[10]), "C OEFF11");
    model.namingScheme = 0;
    ASSERT_EQ(levelize::parameter_names(&run.input), 0);
    EXPECT_EQ(std::string(model.paramNames[2]), "COEFF3");
    EXPECT_EQ(std::string(model.paramLabels[2]), "C OEFF 3");

    struct Width {
      int32_t code;
      int32_t want;
    };
    for (const Width& w :
         {Width{3, 6}, Width{4, 6}, Width{5, 7}, Width{8, 6}, Width{10, 7}, Width{0, 3}}) {
      model.classVars[c].paramCode = w.code;
      EXPECT_EQ(levelize::class_label_width(model.classVars[c]), w.want) << "code " << w.code;
    }
    model.classVars[c].paramCode = 5;
    EXPECT_EQ(levelize::class_level_label(model.classVars[c], 8), "OPOLY9");
    model.classVars[c].paramCode = 0;
    EXPECT_EQ(levelize::class_level_label(model.classVars[c], 8), "c09");
  }),
            std::nullopt);
}

// Generic names restart at _X1 in every effect; with a prefix field of width 4 the prefix is
// right-aligned in it. The uniqueness step then separates repeated names.
TEST_F(NamesTest, GenericNames) {
  EXPECT_EQ(host_.in_step([&] {
    Design d;
    LevModel& model = d.builder.build(kFullRank);
    model.namingScheme = 2;
    model.genericNames = 1;
    model.noUniqueNames = 1;
    MemoryRun run(model, Design::rows());
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    EXPECT_EQ(names(model),
              (std::vector<std::string>{"_X1", "_X1", "_X2", "_X1", "_X1", "_X2", "_X1", "_X2"}));
    char zPrefix[] = "Col";
    model.genericPrefix = zPrefix;
    model.genericPrefixWidth = 5;
    model.noUniqueNames = 0;
    ASSERT_EQ(levelize::parameter_names(&run.input), 0);
    EXPECT_EQ(std::string(model.paramNames[0]), " Col1");
    EXPECT_EQ(std::string(model.paramNames[2]), " Col2");
    EXPECT_EQ(std::string(model.paramNames[1]), " Col12");  // " Col1" for the second time
    EXPECT_EQ(std::string(model.paramNames[3]), " Col13");
  }),
            std::nullopt);
}

// Level names of constructed effects and the naming tuples of effects made of them: the
// collection of x and a (full rank: levels a1 a2 named), a lag of a (levels a1 a2), and the
// crossing of the collection with B, whose tuples give the collection's column (slowest), then
// B's level.
TEST_F(NamesTest, ConstructedEffectLevelNames) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("a", false);
    const int b = builder.add_class("B", false);
    const int x = builder.add_cont("x");
    const int col = builder.add_constructed(
        levtest::constructed(builder, effects::kConstructedCollection, "col", {x}, {a}));
    builder.add_constructed_effect("col", {col});
    builder.add_constructed_effect("col*B", {col}, {}, {b});
    LevModel& model = builder.build(kFullRank | effects::kLevNoIntercept);
    model.namingScheme = 2;
    MemoryRun run(model, {obs({1}, {"a1", "b1"}), obs({2}, {"a2", "b2"}), obs({3}, {"a3", "b1"})});
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    const effects::ConstructedEffect& ce = model.constructedEffects[col];
    ASSERT_EQ(ce.columnCount, 3);
    EXPECT_EQ(std::string(ce.labels[0], 1), "x");
    EXPECT_EQ(std::string(ce.labels[1], 4), "a:a1");
    EXPECT_EQ(std::string(ce.labels[2], 4), "a:a2");
    EXPECT_EQ(ce.maxLabelLength, 4);
    const effects::GlmEffect& crossed = model.glmEffects[1];
    ASSERT_EQ(crossed.namingRowWidth, 2);
    EXPECT_EQ(tuples(crossed), (std::vector<int32_t>{0, 0, 1, 0, 2, 0}));
    EXPECT_EQ(labels(model),
              (std::vector<std::string>{"col x", "col a:a1", "col a:a2", "col*B x b1",
                                        "col*B a:a1 b1", "col*B a:a2 b1"}));
    model.namingScheme = 0;
    ASSERT_EQ(levelize::parameter_names(&run.input), 0);
    EXPECT_EQ(names(model), (std::vector<std::string>{"colx", "cola_a1", "cola_a2", "colxBb1",
                                                      "cola_a1Bb1", "cola_a2Bb1"}));
    EXPECT_EQ(std::string(model.paramLabels[4]), "col a:a1 * B b1");
    // A later levelization makes the level names anew (the earlier ones went with their pool).
    ASSERT_EQ(levelize::zlevtrm(&run.input, levelize::kTrmLevels), 0);
    EXPECT_EQ(ce.labels, nullptr);
    ASSERT_EQ(levelize::zlevrgi(&run.input), levelize::kLevReady);
    ASSERT_NE(ce.labels, nullptr);
    EXPECT_EQ(std::string(ce.labels[2], 4), "a:a2");
    EXPECT_EQ(std::string(model.paramNames[5]), "cola_a2Bb1");
  }),
            std::nullopt);
}

}  // namespace
