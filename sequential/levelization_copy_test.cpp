// The levelization copied for a BY group's own run state, and the snapshot that names what a group
// wrote of the driver's levelization.
#include "sequential/levelization_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

// Both handles are distinct and non-zero, so the test can tell which data set a copied source
// reads.
constexpr host::Handle kData = 7;  // DATA=
constexpr host::Handle kView = 9;  // the group's view of its rows

// The driver's levelization after a group ran on it: one position in both sets, a model of one
// CLASS variable (with the level list and formatted value that group left) and one effect of it
// beside the intercept (with the column-level table the sequential set-up made for it), its
// request reading DATA=.
struct Fixture {
  // Each level text is one character, matching the list's nWidth of 1.
  std::array<char, 2> aLevelText = {'u', 'v'};
  std::array<char*, 2> apText = {&aLevelText[0], &aLevelText[1]};
  std::array<int64_t, 2> aFrequency = {3, 4};
  levelize::LevelList levels{};
  host::HostVariableRecord descriptor{};
  effects::LevVariable classVar{};
  // Two entries, because the snapshot reads 2 × classCount of classArray. The same array serves as
  // crossList, of which one entry is read.
  std::array<int32_t, 2> aClassArray = {0, 0};
  std::array<int32_t, 1> aColumnLevels = {0};
  std::array<char, 10> aIntercept = {'I', 'n', 't', 'e', 'r', 'c', 'e', 'p', 't', '\0'};
  // aEffect[0] is the intercept, with only a name. aEffect[1] is the CLASS effect with the
  // column-level table.
  std::array<effects::GlmEffect, 2> aEffect{};
  std::array<levelize::EffectCell, 2> aCell{};
  std::array<char, 1> aValueBytes = {'v'};
  std::array<char*, 1> azValue = {aValueBytes.data()};
  std::array<int32_t, 1> aLevel = {1};
  levelize::LevDataSource source{};
  // Both requests share one source, one class variable and one set of effects and cells. A single
  // write therefore shows up under both the fill and full names.
  std::array<levelize::LevelizeInput, 2> aInput{};  // filled-in, full
  std::array<effects::LevModel, 2> aModel{};
  std::array<int32_t, 1> aUsed = {1};
  std::array<int32_t*, 1> apUsed = {aUsed.data()};
  record::RunState rs{};

  Fixture() {
    levels.nLevel = 2;
    levels.nWidth = 1;
    levels.aText = apText.data();
    levels.aFrequency = aFrequency.data();
    classVar.descriptor = &descriptor;
    classVar.levels = &levels;
    classVar.levelCount = 2;
    classVar.width = 1;
    aEffect[0].name = aIntercept.data();
    aEffect[1].classCount = 1;
    aEffect[1].crossCount = 1;
    aEffect[1].classArray = aClassArray.data();
    aEffect[1].crossList = aClassArray.data();
    aEffect[1].columnLevels = aColumnLevels.data();
    source.dataSet = kData;
    // Both models point at the same arrays, so each snapshot case changes the fill and full blocks
    // together.
    for (size_t k = 0; k < 2; ++k) {
      effects::LevModel& model = aModel[k];
      model.classVarCount = 1;
      model.classVars = &classVar;
      model.glmEffectCount = 2;
      model.glmEffects = aEffect.data();
      model.effectCells = aCell.data();
      levelize::LevelizeInput& input = aInput[k];
      input.pModel = &model;
      input.pSource = &source;
      input.aClassLevel = aLevel.data();
      input.azClassValue = azValue.data();
      input.pClassValueBytes = aValueBytes.data();
    }
    rs.vars.nVarAll = 1;
    rs.vars.nClass = 1;
    rs.sets.dataSet = kData;
    record::RunMethods& m = rs.methods;
    m.levInputFill = &aInput[0];
    // The full set is current, so the test checks that the copy's current follows rs's choice.
    m.levInputFull = m.levInputCurrent = &aInput[1];
    m.levModelFill = &aModel[0];
    m.levModelFull = m.levModelCurrent = &aModel[1];
    m.classUsedByModel = apUsed;
  }
};

TEST(GroupLevelization, ACopyLevelizesItsClassVariablesAnewOverItsView) {
  Fixture f;
  const sequential::LevelizationSnapshot before(f.rs);
  // c starts as a plain copy of rs, its methods still pointing at the fixture's requests and
  // models.
  record::RunState c = f.rs;
  c.sets.dataSet = kView;
  host::MemoryPool scratch{};
  c.scratchPool = &scratch;
  sequential::LevelizationCopy w;
  ASSERT_TRUE(sequential::own_group_levelization(f.rs, c, w));
  for (const bool bFill : {true, false}) {
    SCOPED_TRACE(bFill ? "filled-in set" : "full set");
    const levelize::LevelizeInput& input =
        bFill ? c.methods.levInputFill[0] : c.methods.levInputFull[0];
    const effects::LevModel& model = *input.pModel;
    EXPECT_EQ(&model, bFill ? c.methods.levModelFill : c.methods.levModelFull);
    EXPECT_NE(&model, bFill ? &f.aModel[0] : &f.aModel[1]);
    // Its variables, effects and cells are its own; no level list, table or work array of the
    // driver's is left to write into or give back.
    EXPECT_NE(model.classVars, &f.classVar);
    EXPECT_EQ(model.classVars[0].levels, nullptr);
    EXPECT_NE(model.glmEffects, f.aEffect.data());
    EXPECT_EQ(model.glmEffects[1].columnLevels, nullptr);
    EXPECT_NE(model.effectCells, f.aCell.data());
    // The work arrays are cleared in the copy. The group has none of the driver's to write
    // formatted values into.
    EXPECT_EQ(input.aClassLevel, nullptr);
    EXPECT_EQ(input.azClassValue, nullptr);
    EXPECT_EQ(input.pClassValueBytes, nullptr);
    // It levelizes over the group's view, into the group's scratch pool.
    ASSERT_NE(input.pSource, nullptr);
    EXPECT_NE(input.pSource, &f.source);
    EXPECT_EQ(input.pSource->dataSet, kView);
    EXPECT_EQ(input.pSource->pPool, &scratch);
    EXPECT_EQ(input.pUserData, &c);
  }
  // This is the copy of the full set, because rs's current was the full set.
  EXPECT_EQ(c.methods.levInputCurrent, c.methods.levInputFull);
  // An empty list means own_group_levelization wrote no byte of any block the driver's
  // levelization reaches.
  EXPECT_TRUE(before.changed(f.rs).empty());
  EXPECT_EQ(f.classVar.levels, &f.levels);
  EXPECT_EQ(f.aEffect[1].columnLevels, f.aColumnLevels.data());
}

TEST(GroupLevelization, AModelWithConstructedEffectsIsNotCopied) {
  Fixture f;
  // Only the full model is flagged, so the refusal comes from checking both sets.
  f.aModel[1].constructedCount = 1;
  record::RunState c = f.rs;
  sequential::LevelizationCopy w;
  EXPECT_FALSE(sequential::own_group_levelization(f.rs, c, w));
  // The refused call leaves c's methods still pointing at the driver's model.
  EXPECT_EQ(c.methods.levModelFull, &f.aModel[1]);
}

TEST(GroupLevelization, TheSnapshotNamesEachBlockWrittenOrDropped) {
  struct Case {
    const char* zName;
    std::function<void(Fixture&)> write;
    std::vector<std::string> aWant;
  };
  // Each case writes one thing into a fresh fixture and lists the block names changed should
  // report.
  const Case kCases[] = {
      {"nothing", [](Fixture&) {}, {}},
      {"a level text",
       [](Fixture& f) { f.aLevelText[1] = 'w'; },
       {"levModelFill[0].classVars[0].levels.aText[1]",
        "levModelFull[0].classVars[0].levels.aText[1]"}},
      {"a level's frequency",
       [](Fixture& f) { f.aFrequency[0] = 5; },
       {"levModelFill[0].classVars[0].levels.aFrequency",
        "levModelFull[0].classVars[0].levels.aFrequency"}},
      {"the host record",
       [](Fixture& f) { f.descriptor.varNumber = 3; },
       {"levModelFill[0].classVars[0].descriptor", "levModelFull[0].classVars[0].descriptor"}},
      {"an effect cell",
       [](Fixture& f) { f.aCell[1].levelIndex = 1; },
       {"levModelFill[0].effectCells", "levModelFull[0].effectCells"}},
      {"a formatted value",
       [](Fixture& f) { f.aValueBytes[0] = 'u'; },
       {"levInputFill[0].pClassValueBytes", "levInputFull[0].pClassValueBytes"}},
      {"the data source",
       [](Fixture& f) { f.source.dataSet = kView; },
       {"levInputFill[0].pSource", "levInputFull[0].pSource"}},
      {"the CLASS flags", [](Fixture& f) { f.aUsed[0] = 0; }, {"classUsedByModel[0]"}},
      {"the full model's CLASS variable dropped (its blocks and its request's work arrays gone)",
       [](Fixture& f) {
         // With no class variable, the full model's own block changes and every block under its
         // classVars vanishes. Its request's class arrays are sized by a class count that is now
         // 0, so they vanish too. The filled-in model is separate and reports nothing.
         f.aModel[1].classVars = nullptr;
         f.aModel[1].classVarCount = 0;
       },
       {"levModelFull[0]", "levModelFull[0].classVars", "levModelFull[0].classVars[0].descriptor",
        "levModelFull[0].classVars[0].levels", "levModelFull[0].classVars[0].levels.aFrequency",
        "levModelFull[0].classVars[0].levels.aText", "levModelFull[0].classVars[0].levels.aText[0]",
        "levModelFull[0].classVars[0].levels.aText[1]", "levInputFull[0].aClassLevel",
        "levInputFull[0].azClassValue", "levInputFull[0].pClassValueBytes"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Fixture f;
    // The snapshot is taken before the write, on a new fixture each time, so no case sees
    // another's write.
    const sequential::LevelizationSnapshot snapshot(f.rs);
    c.write(f);
    std::vector<std::string> aGot = snapshot.changed(f.rs);
    // Both lists are sorted because changed lists dropped names after changed ones rather than in
    // any fixed order.
    std::sort(aGot.begin(), aGot.end());
    std::vector<std::string> aWant = c.aWant;
    std::sort(aWant.begin(), aWant.end());
    EXPECT_EQ(aGot, aWant);
  }
}

}  // namespace
