// The level pass, the driver and the observation reader over in-memory observations: what each
// observation contributes (frequencies, blanks, missing values, 0x40 mode), reference modes
// over BY groups, the no-data answers, the reader's status word, and the faults mended (levels
// outside the list, variables without levels, leading blanks in reference texts, reference
// mode 0, continuous variables without a value in a group).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/services.h"
#include "levelize/level_pass.h"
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

constexpr uint8_t kFullRank = effects::kLevNoParameterNames | effects::kLevFullRank;
const double kMissing = numeric::kHostMissing;

// One observation: class values (character: formatted = raw; numeric: right-aligned text of
// the number, "." when missing) and continuous values.
Row obs(const std::vector<std::string>& aClass, const std::vector<double>& aNumber = {},
        std::vector<double> aCont = {}) {
  Row row;
  row.aNumber = aNumber;
  row.aNumber.resize(aClass.size(), 0.0);
  for (size_t k = 0; k < aClass.size(); ++k) {
    const bool bNumber = k < aNumber.size();
    row.aFormatted.push_back(bNumber ? levtest::right(aClass[k]) : aClass[k]);
    row.aText.push_back(aClass[k]);
  }
  row.aCont = std::move(aCont);
  return row;
}

std::vector<std::string> texts(const LevVariable& var) {
  std::vector<std::string> a;
  for (int i = 0; var.levels != nullptr && i < var.levels->nLevel; ++i) {
    a.push_back(levelize::prepared_text(var.levels->aText[i], var.levels->nWidth, false));
  }
  return a;
}

class LevelPassTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

TEST_F(LevelPassTest, FrequenciesCountTruncatedFreqValuesAndKeepZeroLevels) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    builder.add_effect("A", {}, {a}, {});
    LevModel& model = builder.build(kFullRank);
    LevVariable freq{};
    std::vector<Row> aRow = {obs({"p"}), obs({"q"}), obs({"r"}), obs({"s"}), obs({"p"})};
    // 0.5, missing and -3 count 0 but make their level; 2.9 counts 2.
    const double kFreq[] = {2.9, 0.5, kMissing, -3, 1};
    for (size_t i = 0; i < aRow.size(); ++i) aRow[i].f = kFreq[i];
    MemoryInput in(model, aRow);
    in.input.pFreq = &freq;
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(model.freq, &freq);  // the input's FREQ record became the model's
    EXPECT_EQ(texts(builder.class_var(a)), (std::vector<std::string>{"p", "q", "r", "s"}));
    const int64_t* aFreq = builder.class_var(a).levels->aFrequency;
    EXPECT_EQ(std::vector<int64_t>(aFreq, aFreq + 4), (std::vector<int64_t>{3, 0, 0, 0}));
  }),
            std::nullopt);
}

TEST_F(LevelPassTest, MissingAndBlankValues) {
  struct Case {
    const char* zName;
    int missingLevel;
    uint8_t flags2;
    std::vector<std::string> aWantA;
    std::vector<std::string> aWantB;
  };
  // Observations (A, B): (x, u) (blank, v) (y, blank). A blank character value drops the
  // observation unless the variable has missing-is-a-level (then the blank is a level); in
  // 0x40 mode each variable takes the observations where it has a value.
  const Case kCases[] = {
      {"strict", 0, 0, {"x"}, {"u"}},
      {"missing is a level", 1, 0, {"", "x", "y"}, {"", "u", "v"}},
      {"own available values", 0, effects::kLevOwnAvailableValues, {"x", "y"}, {"u", "v"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int a = builder.add_class("A", false, 1);
      const int b = builder.add_class("B", false, 1);
      builder.add_effect("A*B", {}, {a, b}, {});
      LevModel& model = builder.build(kFullRank, c.flags2);
      builder.class_var(a).missingLevel = c.missingLevel;
      builder.class_var(b).missingLevel = c.missingLevel;
      MemoryInput in(model, {obs({"x", "u"}), obs({" ", "v"}), obs({"y", " "})});
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      EXPECT_EQ(texts(builder.class_var(a)), c.aWantA);
      EXPECT_EQ(texts(builder.class_var(b)), c.aWantB);
    }),
              std::nullopt);
  }
}

TEST_F(LevelPassTest, InternalOrderPutsMissingFirstAndTheSmallestRawValueWins) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int n = builder.add_class("n", true);
    builder.add_effect("n", {}, {n}, {});
    LevModel& model = builder.build(kFullRank);
    builder.class_var(n).missingLevel = 1;
    builder.class_var(n).order = 'I';
    // 2.4 and 1.6 both show as "2"; "." is the missing value's text.
    MemoryInput in(model,
                   {obs({"2"}, {2.4}), obs({"."}, {kMissing}), obs({"2"}, {1.6}), obs({"1"}, {1})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(texts(builder.class_var(n)), (std::vector<std::string>{".", "1", "2"}));
    EXPECT_EQ(builder.class_var(n).levels->aRaw[2].value, 1.6);
    builder.class_var(n).levelCount = 0;
    builder.class_var(n).descending = 1;
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(texts(builder.class_var(n)), (std::vector<std::string>{"2", "1", "."}));
  }),
            std::nullopt);
}

// Reference modes over two BY groups: the mode given before the first run is used in every
// later one, whatever the ordering made of it; mode 0 is the first level (it used to be taken
// for "not saved yet" and turned into the last level).
TEST_F(LevelPassTest, ReferenceModesSurviveByGroups) {
  struct Case {
    int mode;
    int want1;  // 3 levels in the first group
    int want2;  // 4 levels in the second
  };
  const Case kCases[] = {{0, 0, 0}, {1, 1, 1}, {-1, 0, 0}, {-2, 2, 3}, {7, 2, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    EXPECT_EQ(host_.in_step([&] {
      ModelBuilder builder;
      const int a = builder.add_class("A", false, 1);
      builder.add_effect("A", {}, {a}, {});
      LevModel& model = builder.build(kFullRank);
      LevVariable& var = builder.class_var(a);
      var.reference = c.mode;
      MemoryInput in(model, {obs({"b"}), obs({"a"}), obs({"c"})});
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      EXPECT_EQ(var.levels->iReference, c.want1);
      var.levelCount = 0;
      in.data.aRow = {obs({"d"}), obs({"a"}), obs({"c"}), obs({"b"})};
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      EXPECT_EQ(var.levels->iReference, c.want2);
    }),
              std::nullopt);
  }
}

// A reference text is compared left-justified both when the driver checks it and when the
// levels are ordered: "  b" names level b (it used to pass the check and then end the run with
// exit 3000). With keep-leading-blanks the text must match exactly: the driver answers 2 after
// message 172/394 and raises the model's return code to 112.
TEST_F(LevelPassTest, ReferenceTextsWithLeadingBlanks) {
  std::string zReference = "  b";
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    builder.add_effect("A", {}, {a}, {});
    LevModel& model = builder.build(kFullRank);
    LevVariable& var = builder.class_var(a);
    var.reference = -3;
    var.referenceText = zReference.data();
    MemoryInput in(model, {obs({"a"}), obs({"b"}), obs({"c"})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(var.levels->iReference, 1);

    var.levelCount = 0;
    var.keepLeadingBlanks = 1;
    EXPECT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReferenceMissing);
    EXPECT_EQ(model.returnCode, 112);
    EXPECT_EQ(var.levelCount, 0);
  }),
            std::nullopt);
  EXPECT_NE(host_.log().find("is not one of its levels"), std::string::npos) << host_.log();
}

TEST_F(LevelPassTest, NoDataAnswers) {
  EXPECT_EQ(host_.in_step([&] {
    // A continuous variable without a value in the second group: status 0, no centre (the first
    // group's is not kept), and the driver answers 1 (no range) outside 0x40 mode.
    ModelBuilder builder;
    const int x = builder.add_cont("x");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("x", {x}, {}, {});
    LevModel& model = builder.build(kFullRank);
    LevVariable& var = builder.cont_var(x);
    MemoryInput in(model, {obs({}, {}, {2}), obs({}, {}, {6})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(var.levelCount, effects::kContRangeKnown);
    EXPECT_EQ(var.centre, 4);
    EXPECT_EQ(var.halfRange, 2);
    EXPECT_EQ(in.read(0), 0);
    EXPECT_EQ(in.input.aContValue[0], -1);

    var.levelCount = 0;
    in.data.aRow = {obs({}, {}, {kMissing}), obs({}, {}, {kMissing})};
    EXPECT_EQ(levelize::zlevrgi(&in.input), levelize::kLevNoData);
    EXPECT_EQ(var.levelCount, effects::kContNoValue);
    EXPECT_TRUE(std::isnan(var.centre));

    // In 0x40 mode the driver goes on; an observation that has a value cannot be standardised
    // without a centre and reads as missing (0x12, and 0x20 for the effect x).
    var.levelCount = 0;
    model.flags2 = effects::kLevOwnAvailableValues;
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    in.data.aRow = {obs({}, {}, {5})};
    EXPECT_EQ(in.read(0), levelize::kObsUnusable | levelize::kObsContinuousMissing |
                              levelize::kObsEffectUnavailable);
    EXPECT_TRUE(std::isnan(in.input.aContValue[0]));
  }),
            std::nullopt);
  EXPECT_EQ(host_.in_step([&] {
    // A class variable without levels: 1, unless a level-index callback is installed.
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    builder.add_effect("A", {}, {a}, {});
    LevModel& model = builder.build(kFullRank);
    MemoryInput in(model, {obs({" "})});
    EXPECT_EQ(levelize::zlevrgi(&in.input), levelize::kLevNoData);
    in.input.levelIndex = [](int32_t*, void*, LevelizeInput*) { return 1; };
    EXPECT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
  }),
            std::nullopt);
}

// Regression: the column counts of an effect were formed in 64 bits and then cut to 32, so that
// A*B*C of 1,300 levels each (1,299^3 = 2,191,933,899 columns) got a negative count and was laid
// out. Now an effect's count holds at INT32_MAX and a design past the 32-bit counts is refused
// (kLevDesignTooLarge, no column laid out); A*B of the same variables is laid out.
TEST_F(LevelPassTest, ADesignPastTheThirtyTwoBitCountsIsRefused) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 5);
    const int b = builder.add_class("B", false, 5);
    const int c = builder.add_class("C", false, 5);
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A*B", {}, {a, b}, {});
    builder.add_effect("A*B*C", {}, {a, b, c}, {});
    LevModel& model = builder.build(kFullRank);
    std::vector<Row> aRow;
    for (int i = 0; i < 1300; ++i) {
      const std::string z = std::to_string(i);
      aRow.push_back(obs({"a" + z, "b" + z, "c" + z}));
    }
    MemoryInput in(model, aRow);
    EXPECT_EQ(levelize::zlevrgi(&in.input), levelize::kLevDesignTooLarge);
    EXPECT_EQ(model.columnCount, 0);
    EXPECT_EQ(levelize::zlevedf(&model, 1), 1299 * 1299);
    EXPECT_EQ(levelize::zlevedf(&model, 2), INT32_MAX);

    // Without the three-way effect the same levels give a design of 1 + 1,299^2 columns.
    model.glmEffectCount = 2;
    for (int k = 0; k < 3; ++k) builder.class_var(k).levelCount = 0;
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(model.columnCount, 1 + 1299 * 1299);
  }),
            std::nullopt);
}

TEST_F(LevelPassTest, LevelPassRunsOnlyForModelsWithoutLevels) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    LevModel& model = builder.build(kFullRank);
    MemoryInput in(model, {obs({"a"}), obs({"b"})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(in.data.nInit, 1);
    // Levels already present: no pass, the same columns.
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(in.data.nInit, 1);
    EXPECT_EQ(model.columnCount, 2);
  }),
            std::nullopt);
  EXPECT_EQ(host_.in_step([&] {
    // Neither class nor continuous variables: no pass, the intercept's column.
    ModelBuilder builder;
    builder.add_effect("Intercept", {}, {}, {});
    LevModel& model = builder.build(kFullRank);
    MemoryInput in(model, {obs({})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(in.data.nInit, 0);
    EXPECT_EQ(model.columnCount, 1);
  }),
            std::nullopt);
}

// A level never seen in the pass (an MNAR MODELOBS= selection levelizes on some observations
// and imputes others): the reader reports it (0x0A, and 0x20 for a variable the effects use),
// and the row builder writes nothing for that effect and answers -1 (it used to write out[-1]
// and at a negative block offset).
TEST_F(LevelPassTest, UnmatchedLevelWritesNothing) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    const int b = builder.add_class("B", false, 1);
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("B(A)", {}, {b}, {a});
    LevModel& model = builder.build(kFullRank);
    MemoryInput in(model, {obs({"p", "u"}), obs({"q", "v"}), obs({"r", "u"}), obs({"z", "u"})});
    in.data.aRow.resize(3);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    ASSERT_EQ(model.columnCount, 1 + 2 + 3);
    in.data.aRow.push_back(obs({"z", "u"}));
    const int32_t status = in.read(3);
    EXPECT_EQ(status, levelize::kObsUnusable | levelize::kObsClassUnmatched |
                          levelize::kObsEffectUnavailable);
    EXPECT_EQ(in.input.aClassLevel[a], -1);
    std::vector<double> aRow(7, 99.0);
    EXPECT_EQ(levelize::zlevrgx(&in.input, nullptr, nullptr, aRow.data()), -1);
    EXPECT_EQ(aRow, (std::vector<double>{1, 0, 0, 0, 0, 0, 99}));
    std::vector<double> aSegment(3, 99.0);
    EXPECT_EQ(levelize::zlevpar(&in.input, 2, aSegment.data()), -1);
    EXPECT_EQ(aSegment, std::vector<double>(3, 99.0));
  }),
            std::nullopt);
}

// In 0x40 mode a class variable may end a group without levels: its effects get 0 columns
// (L - 1 = -1 used to give negative column counts and allocation sizes), and rows stay within
// the design.
TEST_F(LevelPassTest, VariableWithoutLevelsInOwnValuesModeGetsNoColumns) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    const int b = builder.add_class("B", false, 1);
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A", {}, {a}, {});
    builder.add_effect("B", {}, {b}, {});
    builder.add_effect("A*B", {}, {a, b}, {});
    builder.add_effect("B(A)", {}, {b}, {a});
    LevModel& model = builder.build(kFullRank, effects::kLevOwnAvailableValues);
    MemoryInput in(model, {obs({" ", "u"}), obs({" ", "v"}), obs({" ", "w"})});
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(builder.class_var(a).levelCount, 0);
    const int kColumns[] = {1, 0, 2, 0, 0};
    for (int e = 0; e < 5; ++e) EXPECT_EQ(model.glmEffects[e].columnCount, kColumns[e]) << e;
    EXPECT_EQ(model.columnCount, 3);
    EXPECT_EQ(in.input.nMaxLevel, 3);
    in.read(1);
    std::vector<double> aRow(4, 99.0);
    EXPECT_EQ(levelize::zlevrgx(&in.input, nullptr, nullptr, aRow.data()), 5);
    EXPECT_EQ(aRow, (std::vector<double>{1, 0, 1, 99}));
  }),
            std::nullopt);
}

TEST_F(LevelPassTest, ReaderStatusWord) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    const int a = builder.add_class("A", false, 1);
    const int r = builder.add_class("R", false, 1);
    const int x = builder.add_cont("x");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("A*x", {x}, {a}, {});
    LevModel& model = builder.build(kFullRank);
    MemoryInput in(model, {obs({"a", "s"}, {}, {3}), obs({"b", "t"}, {}, {3})});
    LevVariable weight{};
    in.input.aWeight = &weight;
    in.input.nResponse = 1;
    in.input.aResponse = &builder.class_var(r);
    ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
    EXPECT_EQ(in.input.nWeight, 1);
    ASSERT_EQ(in.input.apResponseLevel[0], &in.input.aClassLevel[r]);
    // A constant continuous variable reads as 0.
    EXPECT_EQ(builder.cont_var(x).levelCount, effects::kContConstant);
    double w = 0;
    double y = 0;
    struct Case {
      const char* zName;
      Row row;
      double weight;
      uint8_t flags2;
      int32_t want;
    };
    const Case kCases[] = {
        {"usable", obs({"a", "s"}, {}, {3}), 1, 0, 0},
        {"weight 0", obs({"a", "s"}, {}, {3}), 0, 0, levelize::kObsWeightInvalid},
        {"weight 0 allowed", obs({"a", "s"}, {}, {3}), 0, effects::kLevZeroWeightsAllowed, 0},
        {"negative weight", obs({"a", "s"}, {}, {3}), -1, effects::kLevZeroWeightsAllowed,
         levelize::kObsWeightInvalid},
        {"unmatched response level", obs({"a", "z"}, {}, {3}), 1, 0, levelize::kObsResponseMissing},
        {"continuous missing", obs({"a", "s"}, {}, {kMissing}), 1, 0,
         levelize::kObsUnusable | levelize::kObsContinuousMissing |
             levelize::kObsEffectUnavailable},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      in.data.aRow = {c.row};
      in.data.aRow[0].w = c.weight;
      in.data.aRow[0].aY = {0};
      model.flags2 = c.flags2;
      EXPECT_EQ(in.read(0, &y, &w), c.want);
      if (c.want == 0) {
        EXPECT_EQ(in.input.aContValue[x], 0);
      }
    }
    // A level-index callback that leaves a variable's entry 0 hides its unmatched level.
    model.flags2 = 0;
    in.data.aRow = {obs({"z", "s"}, {}, {3})};
    EXPECT_EQ(in.read(0), levelize::kObsUnusable | levelize::kObsClassUnmatched |
                              levelize::kObsEffectUnavailable);
    in.input.levelIndex = [](int32_t*, void*, LevelizeInput*) { return 1; };
    EXPECT_EQ(in.read(0), 0);
    EXPECT_EQ(in.input.aClassLevel[a], -1);
  }),
            std::nullopt);
}

TEST_F(LevelPassTest, RepeatedParameterNamesGetTheirCount) {
  EXPECT_EQ(host_.in_step([&] {
    host::MemoryPool* pPool = host::xmpoolc(nullptr, 1024, 0x1002);
    std::string aName[] = {"A", "A", "B", "A"};
    std::vector<char*> azName;
    for (std::string& z : aName) azName.push_back(z.data());
    LevModel model{};
    model.columnCount = 4;
    model.paramNames = azName.data();
    model.maxParamNameLength = 1;
    levelize::make_names_unique(model, pPool);
    EXPECT_STREQ(azName[1], "A2");
    EXPECT_STREQ(azName[2], "B");
    EXPECT_STREQ(azName[3], "A3");
    EXPECT_NE(model.flags2 & effects::kLevUniqueParameterNames, 0);

    // Names at the longest length allowed (32): the digits overwrite their last characters.
    std::string zLong(32, 'x');
    std::string aLong[] = {zLong, zLong};
    char* azLong[] = {aLong[0].data(), aLong[1].data()};
    model.columnCount = 2;
    model.paramNames = azLong;
    model.maxParamNameLength = 32;
    levelize::make_names_unique(model, pPool);
    EXPECT_EQ(std::string(azLong[1]), std::string(31, 'x') + "2");
  }),
            std::nullopt);
}

}  // namespace
