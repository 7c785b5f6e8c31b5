// The per-effect column and label services (the columns of one effect or of a run of effects,
// the true level and label length behind a level tuple, the level tables of constructed
// effects), the crossproduct accumulator zlevscp, and the driver's check of multimember effects
// (message 174/85).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/services.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "levelize/test_support.h"
#include "numeric/utilities.h"
#include "tests/support/host_fixture.h"

namespace {

using levelize::LevDataSource;
using levelize::LevelizeInput;
using levtest::LevModel;
using levtest::LevVariable;
using levtest::MemoryData;
using levtest::MemoryInput;
using levtest::ModelBuilder;
using levtest::Row;
using levtest::text_row;

constexpr uint8_t kFullRank = effects::kLevNoParameterNames | effects::kLevFullRank;

class ColumnServices : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

// A model "Intercept A x A*x B" over three levels of A and two of B, levelized.
struct SmallModel {
  ModelBuilder builder;
  LevModel* pModel = nullptr;
  std::unique_ptr<MemoryInput> pIn;
  SmallModel() {
    const int a = builder.add_class("A", false, 2);
    const int b = builder.add_class("B", false, 2);
    const int x = builder.add_cont("x");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("x", {x}, {}, {});
    builder.add_effect("A*x", {x}, {a}, {});
    builder.add_effect("B", {}, {b}, {});
    pModel = &builder.build(kFullRank);
    pIn = std::make_unique<MemoryInput>(
        *pModel, std::vector<Row>{text_row({"p", "u"}, {0}), text_row({"q", "v"}, {4}),
                                  text_row({"r", "u"}, {2}), text_row({"q", "u"}, {1})});
    EXPECT_EQ(levelize::zlevrgi(&pIn->input), levelize::kLevReady);
  }
};

// zlevGetEfCols writes exactly the range of one effect, as zlevrgx does, and nothing else;
// zlevGetEfNosepCols with count 0 on the last effect builds that effect alone, and with a count
// builds consecutive effects with the first effect's cell.
TEST_F(ColumnServices, ColumnsOfOneEffectAndOfARun) {
  EXPECT_EQ(host_.in_step([&] {
    SmallModel m;
    LevModel& model = *m.pModel;
    ASSERT_EQ(model.columnCount, 1 + 2 + 1 + 2 + 1);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("observation " + std::to_string(i));
      ASSERT_EQ(m.pIn->read(i), 0);
      std::vector<double> aWant(7, 0.0);
      levelize::zlevrgx(&m.pIn->input, nullptr, nullptr, aWant.data());
      for (int e = 0; e < model.glmEffectCount; ++e) {
        const effects::GlmEffect& effect = model.glmEffects[e];
        std::vector<double> aRow(7, 99.0);
        EXPECT_EQ(levelize::zlevGetEfCols(&m.pIn->input, e, aRow.data()), 0);
        for (int c = 0; c < 7; ++c) {
          const bool bInside =
              c >= effect.firstColumn && c < effect.firstColumn + effect.columnCount;
          EXPECT_EQ(aRow[c], bInside ? aWant[c] : 99.0) << "effect " << e << " column " << c;
        }
      }
      std::vector<double> aLast(7, 99.0);
      EXPECT_EQ(levelize::zlevGetEfNosepCols(&m.pIn->input, 4, 0, aLast.data(), 0), 1);
      EXPECT_EQ(aLast[6], aWant[6]);
      EXPECT_EQ(aLast[5], 99.0);
    }
    // Effects 2 and 3 (x, A*x) as one run: 3 columns from column 3, both with x's cell.
    ASSERT_EQ(m.pIn->read(1), 0);
    std::vector<double> aRun(7, 99.0);
    EXPECT_EQ(levelize::zlevGetEfNosepCols(&m.pIn->input, 2, 2, aRun.data(), 0), 3);
    // x = 4 standardised by centre 2 and half range 2: 1; A*x at level q (index 1): 0, 1.
    EXPECT_EQ(aRun, (std::vector<double>{99, 99, 99, 1, 0, 1, 99}));
  }),
            std::nullopt);
}

// The true level behind a tuple and its label length: the coded labels of the matrix
// parameterizations ("POLY9" for level 8 under code 4), the raw value otherwise; the label length
// counts one separator per component, and a code-4 label of level 8 adds 6, of level 9 adds 7.
TEST_F(ColumnServices, TrueLevelsAndLabelLengths) {
  EXPECT_EQ(host_.in_step([&] {
    SmallModel m;
    LevModel& model = *m.pModel;
    const int kEffectAB = 1;  // the effect A: one combined class variable
    LevVariable& a = model.classVars[0];
    struct Case {
      const char* zName;
      int32_t code;
      int32_t level;
      std::string wantText;
      int32_t wantLength;
    };
    const Case kCases[] = {
        {"code 4, level 8", 4, 8, "POLY9", 6}, {"code 4, level 9", 4, 9, "POLY10", 7},
        {"code 1", 1, 0, "POLY1", 6},          {"code 3", 3, 2, "OREF3", 6},
        {"code 5", 5, 8, "OPOLY9", 7},         {"code 8", 8, 0, "OORD1", 6},
        {"code 10", 10, 99, "OBATH100", 9},    {"effect coding: the raw text", 0, 1, "q", 2},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      a.paramCode = c.code;
      const int32_t aTuple[] = {c.level};
      char aText[40] = {};
      char* azText[] = {aText};
      double aValue[1] = {0};
      levelize::zlevEfClassLevelTrue(&model, kEffectAB, aTuple, azText, aValue);
      EXPECT_EQ(std::string(aText, std::strlen(aText)).substr(0, c.wantText.size()), c.wantText);
      EXPECT_EQ(levelize::zlevLenLevelLabel(&model, kEffectAB, aTuple), c.wantLength);
    }
    // A variable left out of labels adds nothing.
    a.paramCode = 0;
    a.omitFromLabels = 1;
    const int32_t aTuple[] = {1};
    EXPECT_EQ(levelize::zlevLenLevelLabel(&model, kEffectAB, aTuple), 0);
  }),
            std::nullopt);
}

// Level tables of constructed effects: a multimember effect's member-level inverse (member k's
// row holds level l at the column its map gives), a collection's class-level table (levels of
// each class variable after those of the earlier ones, L - 1 in a full-rank model), and 1 for a
// multimember effect without columns.
TEST_F(ColumnServices, LevelTablesOfConstructedEffects) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    const int b = builder.add_class("B", false, 1);
    effects::ConstructedEffect mm{};
    mm.type = effects::kConstructedMultimember;
    mm.classCount = 2;
    mm.classList = builder.keep({a, b});
    mm.columnCount = 3;
    int32_t aMapA[] = {0, 2};     // A's levels 0, 1 at columns 0 and 2
    int32_t aMapB[] = {1, 2, 0};  // B's levels 0, 1, 2 at columns 1, 2, 0
    int32_t* aMaps[] = {aMapA, aMapB};
    mm.memberLevelMaps = aMaps;
    effects::ConstructedEffect coll{};
    coll.type = effects::kConstructedCollection;
    coll.classCount = 2;
    coll.classList = builder.keep({a, b});
    coll.contCount = 1;
    coll.columnCount = 1 + 1 + 2;
    builder.add_constructed(mm);
    builder.add_constructed(coll);
    LevModel& model = builder.build(kFullRank);
    builder.class_var(a).levelCount = 2;
    builder.class_var(b).levelCount = 3;
    host::MemoryPool* pPool = host::xmpoolc(nullptr, 1024, 0x1002);
    ASSERT_EQ(levelize::zlevMapEftLevInverse(pPool, &model), 0);
    const int32_t* aInverse = model.constructedEffects[0].memberInverse;
    EXPECT_EQ(std::vector<int32_t>(aInverse, aInverse + 6),
              (std::vector<int32_t>{0, -1, 1, 2, 0, 1}));
    const int32_t* aLevels = model.constructedEffects[1].classLevels;
    EXPECT_EQ(std::vector<int32_t>(aLevels, aLevels + 6),
              (std::vector<int32_t>{0, -1, -1, -1, 0, 1}));
    model.constructedEffects[0].columnCount = 0;
    model.constructedEffects[0].memberInverse = nullptr;
    EXPECT_EQ(levelize::zlevMapEftLevInverse(pPool, &model), 1);
    EXPECT_EQ(model.constructedEffects[0].memberInverse, nullptr);
    host::xmpoold(pPool);
  }),
            std::nullopt);
}

// zlevscp adds weight x r r' of the observation's row r (with the extra values after it) to a
// packed lower triangle; a model that is not of full rank adds the products of its one non-zero
// column per effect. Expected values: the outer products worked from the rows.
TEST_F(ColumnServices, CrossproductsOfTheDesignRow) {
  EXPECT_EQ(host_.in_step([&] {
    SmallModel m;
    const int p = m.pModel->columnCount + 1;
    std::vector<double> aMatrix(static_cast<size_t>(p * (p + 1) / 2), 0.0);
    std::vector<double> aWant = aMatrix;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(m.pIn->read(i), 0);
      std::vector<double> aRow(static_cast<size_t>(p), 0.0);
      levelize::zlevrgx(&m.pIn->input, nullptr, nullptr, aRow.data());
      const double y = 10.0 + i;
      aRow[static_cast<size_t>(p - 1)] = y;
      EXPECT_EQ(levelize::zlevscp(&m.pIn->input, aMatrix.data(), 1, &y, 2.0), 1);
      for (int r = 0, at = 0; r < p; ++r) {
        for (int c = 0; c <= r; ++c) aWant[static_cast<size_t>(at++)] += 2.0 * aRow[r] * aRow[c];
      }
    }
    for (size_t i = 0; i < aWant.size(); ++i) EXPECT_NEAR(aMatrix[i], aWant[i], 1e-12) << i;
  }),
            std::nullopt);
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    builder.add_effect("A", {}, {a}, {});
    LevModel& model = builder.build(effects::kLevNoParameterNames | effects::kLevTupleNoResponse);
    MemoryInput in(model, {text_row({"p"}), text_row({"q"}), text_row({"q"})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    ASSERT_EQ(model.columnCount, 2);
    std::vector<double> aMatrix(6, 0.0);  // columns p, q and one extra value
    for (int i = 0; i < 3; ++i) {
      in.read(i);
      const double y = i + 1.0;
      levelize::zlevscp(&in.input, aMatrix.data(), 1, &y, 1.0);
    }
    // Rows (1 0 | 1), (0 1 | 2), (0 1 | 3): [1; 0 2; 1 5 14].
    EXPECT_EQ(aMatrix, (std::vector<double>{1, 0, 2, 1, 5, 14}));
  }),
            std::nullopt);
}

// A multimember effect whose member variables disagree on missing-is-a-level ends the run with
// message 174/85 and exit code 3000.
TEST_F(ColumnServices, MultimemberMembersMustAgreeOnMissingLevels) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    const int b = builder.add_class("B", false, 1);
    effects::ConstructedEffect mm{};
    mm.type = effects::kConstructedMultimember;
    mm.name = builder.keep_text("MM");
    mm.nameLength = 2;
    mm.classCount = 2;
    mm.classList = builder.keep({a, b});
    builder.add_constructed(mm);
    LevModel& model = builder.build(kFullRank);
    builder.class_var(a).missingLevel = 1;
    MemoryInput in(model, {text_row({"p", "u"})});
    levelize::zlevrgi(&in.input);
  }),
            3000);
  EXPECT_NE(host_.log().find("multimember effect MM"), std::string::npos) << host_.log();
}

}  // namespace
