// The model records and zlevmod: layouts, and models built from parsed FCS statements the way
// the sequential set-up builds them (the parse's lists first, then a method statement's effects
// with an intercept, full rank).
#include "effects/lev_model.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "effects/effects.h"
#include "effects/test_support.h"

namespace effects {
namespace {

TEST(LevModelLayout, RecordsArePlainAndZeroFillable) {
  EXPECT_TRUE(std::is_standard_layout_v<LevModel>);
  EXPECT_TRUE(std::is_trivially_copyable_v<LevModel>);
  EXPECT_TRUE(std::is_trivially_copyable_v<LevVariable>);
  EXPECT_TRUE(std::is_trivially_copyable_v<GlmEffect>);
  EXPECT_TRUE(std::is_trivially_copyable_v<ConstructedEffect>);
  EXPECT_TRUE(std::is_trivially_copyable_v<Effect>);
  // A zero-filled model holds no variables, no effects and no flags.
  LevModel model{};
  EXPECT_EQ(model.classVarCount, 0);
  EXPECT_EQ(model.glmEffects, nullptr);
  EXPECT_EQ(model.flags & kLevNoIntercept, 0);
}

TEST(LevModelLayout, FlagBitsAreDistinct) {
  const uint8_t aFirst[] = {kLevNoParameterNames, kLevAcrossByGroups, kLevNoOrderDiffers,
                            kLevTupleNoResponse,  kLevFullRank,       kLevRawContinuous,
                            kLevNoIntercept};
  unsigned seen = 0;
  for (uint8_t bit : aFirst) {
    EXPECT_EQ(seen & bit, 0u) << int(bit);
    seen |= bit;
  }
  EXPECT_EQ(kLevZeroWeightsAllowed | kLevOwnAvailableValues | kLevUniqueParameterNames, 0xD0);
}

// Parses `zText` and dumps, per method specification, the model zlevmod builds: the parse's
// continuous and CLASS lists, then the method's effects (intercept unless bNoIntercept,
// full rank).
std::vector<std::string> model_dumps(const std::string& zText, bool bNoIntercept = false) {
  testing::EffectParse parse;
  std::vector<std::string> aDump;
  parse.expect_parse(zText, [&](host::ProcInstance& instance) {
    for (host::StatementNode* pNode : testing::method_nodes(instance)) {
      LevModel model{};
      zlevmod(&model, instance.nameDataSet, 1, 2, instance.firstNode, -1, 0, 0);
      zlevmod(&model, instance.nameDataSet, -1, -1, pNode, 5, bNoIntercept ? 1 : 0, 1);
      aDump.push_back(dump_lev_model(model));
    }
  });
  return aDump;
}

// An FCS statement with continuous, crossed CLASS, nested and mixed effects: every model has the
// parse's variables (CLASS 16 wide at key offsets 0, 16, 32), the intercept first, then its own
// effects in list order with positions in the parse's lists; full rank (0x10), intercept kept.
TEST(LevModel, DumpOfEachImputedVariablesModel) {
  const std::vector<std::string> aDump =
      model_dumps("VU data=x; CLASS c d g; FCS reg(y = a c*d x(c) a*c) logistic(g = b d);");
  const std::string zHead =
      "LevModel flags=0x10 flags2=0x00 nameLength=20 keyLength=48 maxWidth=16 order=M param=0 "
      "reference=-2\n"
      "class 0 c width=16 keyOffset=0 order=U param=0 reference=-2\n"
      "class 1 d width=16 keyOffset=16 order=U param=0 reference=-2\n"
      "class 2 g width=16 keyOffset=32 order=U param=0 reference=-2\n"
      "cont 0 a\n"
      "cont 1 x\n"
      "cont 2 b\n";
  ASSERT_EQ(aDump.size(), 2u);
  EXPECT_EQ(aDump[0], zHead +
                          "effect 0 Intercept\n"
                          "effect 1 a cont=[0]\n"
                          "effect 2 c*d cross=[0 1]\n"
                          "effect 3 x(c) cont=[1] nest=[0]\n"
                          "effect 4 a*c cont=[0] cross=[0]\n");
  EXPECT_EQ(aDump[1], zHead +
                          "effect 0 Intercept\n"
                          "effect 1 b cont=[2]\n"
                          "effect 2 d cross=[1]\n");
}

// A later specification that lists effects an earlier one introduced gets its own effects, in
// its own order (following the statement's chain gave b*... or ran off its end).
TEST(LevModel, LaterSpecificationsGetTheirOwnEffects) {
  struct Case {
    const char* zName;
    const char* zText;
    const char* zSecond;  // the effects of the second model
  };
  const Case kCases[] = {
      {"reordered", "VU data=x; FCS reg(y1 = a b) reg(y2 = b a);",
       "effect 0 Intercept\neffect 1 b cont=[1]\neffect 2 a cont=[0]\n"},
      {"skipsOne", "VU data=x; FCS reg(y1 = a b c) reg(y2 = a c);",
       "effect 0 Intercept\neffect 1 a cont=[0]\neffect 2 c cont=[2]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::vector<std::string> aDump = model_dumps(c.zText);
    ASSERT_EQ(aDump.size(), 2u);
    const std::string& z = aDump[1];
    EXPECT_EQ(z.substr(z.find("effect 0")), c.zSecond);
  }
}

TEST(LevModel, WithoutInterceptTheFirstEffectLeads) {
  const std::vector<std::string> aDump = model_dumps("VU data=x; FCS reg(y = a b);", true);
  ASSERT_EQ(aDump.size(), 1u);
  EXPECT_NE(aDump[0].find("flags=0x50"), std::string::npos) << aDump[0];
  EXPECT_EQ(aDump[0].substr(aDump[0].find("effect 0")),
            "effect 0 a cont=[0]\neffect 1 b cont=[1]\n");
}

// The records zlevglm and zlevmodef leave for the levelization: the class array holds crossed
// then nesting positions with room for as many again, labels name listed effects, cells exist
// per effect, and a variable named intercept in lower case gives the effect "Intercept".
TEST(LevModel, GlmEffectRecords) {
  testing::EffectParse parse;
  parse.expect_parse(
      "VU data=x; CLASS c d; FCS reg(y = a*c(d) intercept);", [&](host::ProcInstance& instance) {
        LevModel model{};
        zlevmod(&model, instance.nameDataSet, 1, 2, instance.firstNode, -1, 0, 0);
        zlevmod(&model, instance.nameDataSet, -1, -1, testing::method_nodes(instance)[0], 5, 0, 1);
        ASSERT_EQ(model.glmEffectCount, 3);
        EXPECT_NE(model.effectCells, nullptr);
        EXPECT_EQ(model.parsedEffectCount, 2);
        const GlmEffect& intercept = model.glmEffects[0];
        EXPECT_STREQ(intercept.name, "Intercept");
        EXPECT_EQ(intercept.label, nullptr);
        EXPECT_EQ(intercept.model, nullptr);
        EXPECT_EQ(intercept.classCount + intercept.contCount, 0);
        const GlmEffect& e = model.glmEffects[1];
        EXPECT_STREQ(e.name, "a*c(d)");
        EXPECT_EQ(e.label, e.name);
        EXPECT_EQ(e.model, &model);
        ASSERT_EQ(e.classCount, 2);
        EXPECT_EQ(e.crossList, e.classArray);
        EXPECT_EQ(e.nestList, e.classArray + 1);
        EXPECT_EQ(e.classScratch, e.classArray + 2);
        EXPECT_EQ(e.classArray[0], 0);
        EXPECT_EQ(e.classArray[1], 1);
        EXPECT_EQ(e.effectClassList, e.classArray);
        EXPECT_EQ(e.effectClassCount, 2);
        EXPECT_NE(e.source, nullptr);
        EXPECT_STREQ(model.glmEffects[2].name, "Intercept");
        EXPECT_EQ(model.classVars[1].descriptor->varNumber, 4);
        EXPECT_EQ(model.classVars[1].namePrefixLength, -1);
        EXPECT_EQ(model.classVars[1].labelPrefixLength, -1);
        EXPECT_EQ(model.skipEffectStatements, 1);
      });
}

}  // namespace
}  // namespace effects
