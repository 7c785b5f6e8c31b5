// Design layout and rows: a whole design matrix against R's model.matrix, the level codes of
// each parameterization, the in-place Kronecker products, and the column layouts of crossed,
// nested, intercept-free and not-full-rank effects.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "levelize/test_support.h"
#include "runtime/data/library.h"
#include "tests/support/host_fixture.h"

namespace {

using levelize::LevDataSource;
using levelize::LevelizeInput;
using levtest::LevModel;
using levtest::LevVariable;
using levtest::MemoryData;
using levtest::ModelBuilder;
using levtest::Row;
using levtest::text_row;

constexpr uint8_t kFullRank = effects::kLevNoParameterNames | effects::kLevFullRank;

rt::SessionSettings settings_for(const levtest::TempFolder& folder) {
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.path();
  return settings;
}

class DesignTest : public ::testing::Test {
 protected:
  DesignTest() : host_(settings_for(folder_)) {}
  levtest::TempFolder folder_;
  vutest::HostFixture host_;
};

// An input over in-memory observations with a data source pool of its own.
struct RowInput : levtest::MemoryInput {
  using MemoryInput::MemoryInput;
  // Reads observation i (0-based) and builds its row.
  std::vector<double> row(int i, int32_t* pStatus = nullptr, int* pResult = nullptr) {
    const int32_t status = read(i);
    std::vector<double> aRow(static_cast<size_t>(input.pModel->columnCount) + 1, 99.0);
    const int result = levelize::zlevrgx(&input, nullptr, nullptr, aRow.data());
    if (pStatus != nullptr) *pStatus = status;
    if (pResult != nullptr) *pResult = result;
    aRow.pop_back();
    return aRow;
  }
};

// y = A B A*B C(A) x on twelve observations, read through the default readers, against R 4's
// model.matrix with sum-to-zero contrasts (effect coding, reference = last level):
//   A <- factor(c("a1","a1","a1","a1","a2","a2","a2","a2","a3","a3","a3","a3"))
//   B <- factor(c("b1","b2","b3","b1","b2","b3","b1","b2","b3","b1","b2","b3"))
//   C <- factor(c("c1","c2","c1","c2","c1","c2","c1","c2","c1","c2","c1","c2"))
//   x <- c(2.0,3.5,1.0,4.0,5.5,2.5,3.0,6.0,4.5,1.5,5.0,7.0)
//   xs <- (x - (max(x)+min(x))/2) / ((max(x)-min(x))/2)
//   model.matrix(~ A + B + A:B + A:C + xs, contrasts.arg = list(A = "contr.sum",
//                B = "contr.sum", C = "contr.sum"))
// R's columns: (Intercept) A1 A2 B1 B2 xs A1:B1 A2:B1 A1:B2 A2:B2 Aa1:C1 Aa2:C1 Aa3:C1. R's
// interaction columns vary the first factor fastest, ours the first factor slowest, and x is
// last in our model: our column j is R's column kOrder[j]. x is standardised by its midrange
// and half range in both.
TEST_F(DesignTest, DesignMatrixEqualsModelMatrixWithSumToZeroContrasts) {
  folder_.write("d.csv",
                "A,B,C,x\na1,b1,c1,2.0\na1,b2,c2,3.5\na1,b3,c1,1.0\na1,b1,c2,4.0\n"
                "a2,b2,c1,5.5\na2,b3,c2,2.5\na2,b1,c1,3.0\na2,b2,c2,6.0\n"
                "a3,b3,c1,4.5\na3,b1,c2,1.5\na3,b2,c1,5.0\na3,b3,c2,7.0\n");
  const double kR[12][13] = {
      {1, 1, 0, 1, 0, -0.66666666666666663, 1, 0, 0, 0, 1, 0, 0},
      {1, 1, 0, 0, 1, -0.16666666666666666, 0, 0, 1, 0, -1, 0, 0},
      {1, 1, 0, -1, -1, -1, -1, 0, -1, 0, 1, 0, 0},
      {1, 1, 0, 1, 0, 0, 1, 0, 0, 0, -1, 0, 0},
      {1, 0, 1, 0, 1, 0.5, 0, 0, 0, 1, 0, 1, 0},
      {1, 0, 1, -1, -1, -0.5, 0, -1, 0, -1, 0, -1, 0},
      {1, 0, 1, 1, 0, -0.33333333333333331, 0, 1, 0, 0, 0, 1, 0},
      {1, 0, 1, 0, 1, 0.66666666666666663, 0, 0, 0, 1, 0, -1, 0},
      {1, -1, -1, -1, -1, 0.16666666666666666, 1, 1, 1, 1, 0, 0, 1},
      {1, -1, -1, 1, 0, -0.83333333333333337, -1, -1, 0, 0, 0, 0, -1},
      {1, -1, -1, 0, 1, 0.33333333333333331, 0, 0, -1, -1, 0, 0, 1},
      {1, -1, -1, -1, -1, 1, 1, 1, 1, 1, 0, 0, -1},
  };
  const int kOrder[13] = {0, 1, 2, 3, 4, 6, 8, 7, 9, 10, 11, 12, 5};
  EXPECT_EQ(host_.in_step([&] {
    const rt::data::OpenResult opened = rt::data::open_input("", "d");
    ASSERT_TRUE(opened) << opened.zError;
    const host::Handle h = opened.handle;
    ASSERT_EQ(host::xbynext(h), 1);
    ModelBuilder builder;
    const int a = builder.add_class(h, "A");
    const int b = builder.add_class(h, "B");
    const int c = builder.add_class(h, "C");
    const int x = builder.add_cont(h, "x");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("B", {}, {b}, {});
    builder.add_effect("A*B", {}, {a, b}, {});
    builder.add_effect("C(A)", {}, {c}, {a});
    builder.add_effect("x", {x}, {}, {});
    LevModel& model = builder.build(kFullRank);
    LevDataSource source{};
    source.dataSet = h;
    source.pPool = host::xmpoolc(nullptr, 1024, 0x1002);
    LevelizeInput input{};
    input.pSource = &source;
    input.pModel = &model;
    ASSERT_EQ(levelize::zlevrgi(&input), levelize::kLevReady);
    ASSERT_EQ(model.columnCount, 13);
    const int kFirst[] = {0, 1, 3, 5, 9, 12};
    for (int e = 0; e < 6; ++e) EXPECT_EQ(model.glmEffects[e].firstColumn, kFirst[e]);

    input.init(&input);
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE("observation " + std::to_string(i + 1));
      ASSERT_EQ(input.next(&input), 1);
      EXPECT_EQ(levelize::zlevrgd(&input, nullptr, nullptr, nullptr), 0);
      std::vector<double> aRow(13);
      EXPECT_EQ(levelize::zlevrgx(&input, nullptr, nullptr, aRow.data()), 6);
      // The standardised x differs from R's by the rounding of (x - 4) / 3 at most.
      for (int j = 0; j < 13; ++j) EXPECT_NEAR(aRow[j], kR[i][kOrder[j]], 1e-15) << "column " << j;
    }
    EXPECT_EQ(input.next(&input), 0);
  }),
            std::nullopt);
}

// The codes of one level by parameterization, hand-worked from the coding rules; the
// orthonormal code 1 from its closed form: the effect-coded columns (1, 0, -1) and (0, 1, -1)
// of three levels after Gram-Schmidt are (1, 0, -1)/sqrt(2) and (-1/2, 1, -1/2)/sqrt(3/2),
// times sqrt(3).
TEST_F(DesignTest, LevelCodesByParameterization) {
  const double s2 = std::sqrt(1.5 * 3 / 8);  // code 9, n = 2 columns: sqrt(1.5 (n+1)/((n+1)^2-1))
  const double g1 = std::sqrt(3.0 / 2.0);
  const double g2 = 0.5 * std::sqrt(3.0) / std::sqrt(1.5);
  struct Case {
    const char* zName;
    int code;
    int level;
    double scale;
    std::vector<double> want;
  };
  const Case kCases[] = {
      {"effect, before the reference", 0, 0, 2, {2, 0}},
      {"effect, the reference", 0, 2, 2, {-2, -2}},
      {"reference cell, the reference", 2, 2, 1, {0, 0}},
      {"reference cell, second level", 2, 1, 1, {0, 1}},
      {"polynomial of the raw value 3", 4, 2, 1, {3, 9}},
      {"ordinal, third level", 7, 2, 1, {1, 1}},
      {"ordinal, first level", 7, 0, 1, {0, 0}},
      {"orthogonal ordinal, second level", 9, 1, 1, {s2, -s2}},
      {"orthonormal effect, first level", 1, 0, 1, {g1, -g2}},
      {"orthonormal effect, the reference", 1, 2, 1, {-g1, -g2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int v = builder.add_class("v", true);
      builder.add_effect("Intercept", {}, {}, {});
      builder.add_effect("v", {}, {v}, {});
      LevModel& model = builder.build(kFullRank);
      builder.class_var(v).paramCode = c.code;
      std::vector<Row> aRow;
      for (double value : {1.0, 2.0, 3.0}) {
        Row row;
        row.aFormatted = {levtest::right(std::to_string(static_cast<int>(value)))};
        row.aNumber = {value};
        row.aText = {""};
        aRow.push_back(row);
      }
      RowInput in(model, aRow);
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      std::vector<double> aOut(2, 99.0);
      EXPECT_EQ(levelize::zlevflr(&builder.class_var(v), aOut.data(), c.level, 2, c.scale), 1);
      for (int i = 0; i < 2; ++i) EXPECT_NEAR(aOut[i], c.want[i], 1e-15) << "column " << i;
      // A level outside 0..L-1 writes nothing.
      std::vector<double> aUntouched(2, 99.0);
      EXPECT_EQ(levelize::zlevflr(&builder.class_var(v), aUntouched.data(), -1, 2, 1), 0);
      EXPECT_EQ(levelize::zlevflr(&builder.class_var(v), aUntouched.data(), 3, 2, 1), 0);
      EXPECT_EQ(aUntouched, std::vector<double>(2, 99.0));
    }),
              std::nullopt);
  }
}

// The reference level in the middle (the second of three, kept in place in a model of full rank):
// the levels before it take columns 0.., those after it the columns from its own on, worked by
// hand for the reference-cell (GLM) and the effect coding.
TEST_F(DesignTest, LevelCodesAroundAReferenceInTheMiddle) {
  struct Case {
    const char* zName;
    int code;
    int level;
    std::vector<double> want;
  };
  const Case kCases[] = {
      {"reference cell, first level", 2, 0, {1, 0}},
      {"reference cell, the reference", 2, 1, {0, 0}},
      {"reference cell, third level", 2, 2, {0, 1}},
      {"effect, first level", 0, 0, {1, 0}},
      {"effect, the reference", 0, 1, {-1, -1}},
      {"effect, third level", 0, 2, {0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int v = builder.add_class("v", true);
      builder.add_effect("Intercept", {}, {}, {});
      builder.add_effect("v", {}, {v}, {});
      LevModel& model = builder.build(kFullRank);
      builder.class_var(v).paramCode = c.code;
      builder.class_var(v).reference = 1;
      std::vector<Row> aRow;
      for (double value : {1.0, 2.0, 3.0}) {
        Row row;
        row.aFormatted = {levtest::right(std::to_string(static_cast<int>(value)))};
        row.aNumber = {value};
        row.aText = {""};
        aRow.push_back(row);
      }
      RowInput in(model, aRow);
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      ASSERT_EQ(builder.class_var(v).levels->iReference, 1);
      std::vector<double> aOut(2, 99.0);
      EXPECT_EQ(levelize::zlevflr(&builder.class_var(v), aOut.data(), c.level, 2, 1), 1);
      for (int i = 0; i < 2; ++i) EXPECT_EQ(aOut[i], c.want[i]) << "column " << i;
    }),
              std::nullopt);
  }
}

TEST(CrossMultiply, KroneckerProductsInPlace) {
  // (1 2) x (3 4 5) and (3 4 5) x (1 2), worked by hand.
  std::vector<double> a = {1, 2, 0, 0, 0, 0};
  const double v[] = {3, 4, 5};
  levelize::zlevCrossMultiply(a.data(), 2, v, 3);
  EXPECT_EQ(a, (std::vector<double>{3, 4, 5, 6, 8, 10}));
  std::vector<double> b = {1, 2, 0, 0, 0, 0};
  levelize::zlevEffCrossMultiply(b.data(), 2, v, 3);
  EXPECT_EQ(b, (std::vector<double>{3, 6, 4, 8, 5, 10}));
  std::vector<double> c = {7, 8};
  levelize::zlevCrossMultiply(c.data(), 2, v, 0);
  levelize::zlevEffCrossMultiply(c.data(), 0, v, 3);
  EXPECT_EQ(c, (std::vector<double>{7, 8}));
}

// Column layouts of full-rank effects, each checked on the observation that shows it.
TEST_F(DesignTest, ColumnLayoutsOfCrossedNestedAndInterceptFreeEffects) {
  EXPECT_EQ(host_.in_step([&] {
    // A*B with L(A) = 3 and L(B) = 4: 6 columns, A's code slowest: levels a < 2 and b < 3 give
    // the column a x 3 + b.
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 2);
    const int b = builder.add_class("B", false, 2);
    builder.add_effect("A*B", {}, {a, b}, {});
    builder.add_effect("B(A)", {}, {b}, {a});
    LevModel& model = builder.build(kFullRank);
    std::vector<Row> aRow;
    for (const char* zA : {"a0", "a1", "a2"}) {
      for (const char* zB : {"b0", "b1", "b2", "b3"}) aRow.push_back(text_row({zA, zB}));
    }
    // Without intercept the first effect's first crossed variable gets L indicator columns:
    // A*B has 3 x 3 = 9 columns; B(A) has 3 blocks of L(B) - 1 = 3.
    model.flags |= effects::kLevNoIntercept;
    RowInput in(model, aRow);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(model.glmEffects[0].columnCount, 9);
    EXPECT_EQ(model.glmEffects[1].columnCount, 9);
    // a1, b2: A indicator (0 1 0) x B code (0 0 1) in A*B; block 1 of B(A) holds B's code.
    std::vector<double> want(18, 0.0);
    want[1 * 3 + 2] = 1;
    want[9 + 1 * 3 + 2] = 1;
    EXPECT_EQ(in.row(6), want);

    // With intercept: A*B has 2 x 3 = 6 columns and a0, b1 lands in column 0 x 3 + 1; the
    // reference b3 gives A's code times -1 everywhere.
    model.flags &= static_cast<uint8_t>(~effects::kLevNoIntercept);
    for (int k = 0; k < 2; ++k) builder.class_var(k).levelCount = 0;
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(model.glmEffects[0].columnCount, 6);
    std::vector<double> want2(15, 0.0);
    want2[1] = 1;
    want2[6 + 0 * 3 + 1] = 1;
    EXPECT_EQ(in.row(1), want2);
    std::vector<double> want3(15, 0.0);
    for (int j = 0; j < 3; ++j) want3[3 + j] = -1;  // a1 (index 1) x b3 (reference): -1 each
    for (int j = 0; j < 3; ++j) want3[6 + 3 + j] = -1;
    EXPECT_EQ(in.row(7), want3);
  }),
            std::nullopt);
}

// The level labels of a nested effect's columns (full_rank_levels, which the DETAILS tables
// print) name the levels of the design column they stand for. c(a), a with 3 levels nested, c
// with 4 crossed (sum-to-zero, last level the reference), against R 4:
//   d <- expand.grid(c = factor(paste0("c", 1:4)), a = factor(paste0("a", 1:3)))
//   model.matrix(~ a/c, d, contrasts.arg = list(a = "contr.sum", c = "contr.sum"))
// whose a:c columns are, in R's order (a fastest), aa1:c1 aa2:c1 aa3:c1 aa1:c2 ... aa3:c3.
// Labelling the nested variable fastest put R's aa1:c2 value under "a2 c1".
TEST_F(DesignTest, NestedColumnLevelsNameTheirDesignColumns) {
  const double kR[12][9] = {
      {1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 1, 0, 0}, {-1, 0, 0, -1, 0, 0, -1, 0, 0},
      {0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 1, 0}, {0, -1, 0, 0, -1, 0, 0, -1, 0},
      {0, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, -1, 0, 0, -1, 0, 0, -1},
  };
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("a", false, 2);
    const int c = builder.add_class("c", false, 2);
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("c(a)", {}, {c}, {a});
    LevModel& model = builder.build(kFullRank);
    std::vector<Row> aRow;
    for (const char* zA : {"a1", "a2", "a3"}) {
      for (const char* zC : {"c1", "c2", "c3", "c4"}) aRow.push_back(text_row({zA, zC}));
    }
    RowInput in(model, aRow);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    const effects::GlmEffect& effect = model.glmEffects[1];
    ASSERT_EQ(effect.columnCount, 9);
    ASSERT_EQ(levelize::full_rank_rows(model, 1), 9);
    std::vector<int32_t> aLevel(size_t{9} * 2, -1);
    levelize::full_rank_levels(model, 1, aLevel.data());
    for (int iObs = 0; iObs < 12; ++iObs) {
      SCOPED_TRACE(iObs);
      const std::vector<double> aDesign = in.row(iObs);
      for (int iCol = 0; iCol < 9; ++iCol) {
        // The row holds the crossed level (c), then the nested one (a); R's column of (a, c)
        // is c x 3 + a.
        const int32_t iC = aLevel[static_cast<size_t>(iCol) * 2];
        const int32_t iA = aLevel[static_cast<size_t>(iCol) * 2 + 1];
        ASSERT_TRUE(iC >= 0 && iC < 3 && iA >= 0 && iA < 3) << iCol;
        EXPECT_EQ(aDesign[static_cast<size_t>(effect.firstColumn + iCol)], kR[iObs][iC * 3 + iA])
            << "column " << iCol << " labelled a" << iA + 1 << " c" << iC + 1;
      }
    }
  }),
            std::nullopt);
}

TEST_F(DesignTest, EffectsWithOneLevelOrOnlyContinuousFactors) {
  EXPECT_EQ(host_.in_step([&] {
    // A crossed variable with one level gives no columns; the intercept one column of 1; x*z
    // one column with the product of the standardised values.
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 2);
    const int x = builder.add_cont("x");
    const int z = builder.add_cont("z");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("x*z", {x, z}, {}, {});
    LevModel& model = builder.build(kFullRank);
    RowInput in(model,
                {text_row({"a"}, {0, 10}), text_row({"a"}, {4, 20}), text_row({"a"}, {1, 15})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(model.glmEffects[1].columnCount, 0);
    EXPECT_EQ(model.columnCount, 2);
    // x = 1: (1 - 2) / 2 = -0.5; z = 15: (15 - 15) / 5 = 0; x = 4: 1, z = 20: 1.
    EXPECT_EQ(in.row(2), (std::vector<double>{1, -0.0}));
    EXPECT_EQ(in.row(1), (std::vector<double>{1, 1}));
  }),
            std::nullopt);
}

// Not of full rank: each effect with class variables gets one column per observed level
// combination (the effect-tuple pass), in ascending order of (nested, crossed) levels; the
// reference level moves to the end of the level list.
TEST_F(DesignTest, NotFullRankLayoutHasOneColumnPerObservedCombination) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 2);
    const int b = builder.add_class("B", false, 2);
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("A*B", {}, {a, b}, {});
    LevModel& model = builder.build(effects::kLevNoParameterNames);
    builder.class_var(a).reference = -1;  // the first level, moved to the end
    // Observed (A, B): (p, u) (q, u) (p, v) (q, u): three combinations of four.
    RowInput in(model, {text_row({"p", "u"}), text_row({"q", "u"}), text_row({"p", "v"}),
                        text_row({"q", "u"})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    // A's levels p q with p the reference: the list becomes q p.
    EXPECT_EQ(levelize::prepared_text(builder.class_var(a).levels->aText[0], 16, true), "q");
    EXPECT_EQ(builder.class_var(a).levels->iReference, 1);
    const effects::GlmEffect& ab = model.glmEffects[2];
    ASSERT_EQ(ab.levelComboCount, 3);
    // Rows (crossed levels): q = 0, p = 1; u = 0, v = 1; sorted by A then B: (0,0) (1,0) (1,1).
    EXPECT_EQ(std::vector<int32_t>(ab.levelTuples, ab.levelTuples + 6),
              (std::vector<int32_t>{0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(model.glmEffects[1].columnCount, 2);
    EXPECT_EQ(model.columnCount, 1 + 2 + 3);
    EXPECT_EQ(in.row(0), (std::vector<double>{1, 0, 1, 0, 1, 0}));  // p u: A col 1, A*B (1,0)
    EXPECT_EQ(in.row(1), (std::vector<double>{1, 1, 0, 1, 0, 0}));  // q u
    EXPECT_EQ(in.row(2), (std::vector<double>{1, 0, 1, 0, 0, 1}));  // p v
    const int32_t aMissingTuple[] = {0, 1};                         // q v was never observed
    EXPECT_EQ(levelize::zlevwel(&ab, aMissingTuple), 3);
  }),
            std::nullopt);
}

}  // namespace
