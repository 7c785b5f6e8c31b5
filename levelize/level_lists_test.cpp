// The level pass and the level lists over a small data set read through the default readers:
// level order by ORDER letter and DESCENDING, frequencies, raw values, reference levels,
// lookups by text, ranges; and the level pass's edge cases over in-memory observations.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "levelize/test_support.h"
#include "numeric/utilities.h"
#include "runtime/data/library.h"
#include "tests/support/host_fixture.h"

namespace {

using levelize::LevDataSource;
using levelize::LevelizeInput;
using levtest::LevModel;
using levtest::LevVariable;
using levtest::ModelBuilder;

rt::SessionSettings settings_for(const levtest::TempFolder& folder) {
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.path();
  return settings;
}

// A session whose user library is a fresh folder.
class LevelListTest : public ::testing::Test {
 protected:
  LevelListTest() : host_(settings_for(folder_)) {}
  host::Handle open(const std::string& zMember) {
    const rt::data::OpenResult result = rt::data::open_input("", zMember);
    EXPECT_TRUE(result) << result.zError;
    return result.handle;
  }
  levtest::TempFolder folder_;
  vutest::HostFixture host_;
};

// The level texts of a class variable in level order, without trailing blanks.
std::vector<std::string> level_texts(const LevVariable& var) {
  std::vector<std::string> a;
  const levelize::LevelList* pList = var.levels;
  for (int i = 0; pList != nullptr && i < pList->nLevel; ++i) {
    a.push_back(levelize::prepared_text(pList->aText[i], pList->nWidth, true));
  }
  return a;
}

// One line per level: text, frequency, raw value.
std::string describe(const LevVariable& var) {
  std::ostringstream out;
  const levelize::LevelList& list = *var.levels;
  for (int i = 0; i < list.nLevel; ++i) {
    out << levelize::prepared_text(list.aText[i], list.nWidth, true) << " freq "
        << list.aFrequency[i] << " raw ";
    if (levelize::is_numeric(var)) {
      out << list.aRaw[i].value;
    } else {
      out << std::string(list.aRaw[i].pText, static_cast<size_t>(list.aRaw[i].nLength));
    }
    out << (i == list.iReference ? "  (reference)\n" : "\n");
  }
  return out.str();
}

// The data set of the ORDER table: g (character) and n (numeric, format 4.0).
// g: c a d a c a b -> frequencies a 3, c 2, b 1, d 1; first appearances c, a, d, b.
// n: 3 -5 12 3 0.8 12 1.2 formats to 3 -5 12 3 1 12 1 -> levels "1" (raw 0.8, the smaller of
// 0.8 and 1.2), "3", "-5", "12", frequencies 2, 2, 1, 2, first appearances 3, -5, 12, 1.
// Right-aligned in 16 bytes the formatted order is "1" < "3" < "-5" < "12" (blank, then "-"
// before "1").
const char* const kOrderCsv = "g,n\nc,3\na,-5\nd,12\na,3\nc,0.8\na,12\nb,1.2\n";
const char* const kOrderMeta =
    R"({"variables": [{"name": "g", "type": "character", "length": 1},
                      {"name": "n", "format": "4.0"}]})";

TEST_F(LevelListTest, OrderLettersWithAndWithoutDescending) {
  folder_.write("ord.csv", kOrderCsv);
  folder_.write("ord.meta.json", kOrderMeta);
  // Expected orders worked by hand from the frequencies and first appearances above; ties of
  // "F" follow the Shell sort (gaps 2, 1) from the formatted order. g's reference is the text
  // "c" (mode -3), n's the last level (mode -2).
  struct Case {
    char letter;
    int descending;
    std::vector<std::string> aG;
    int iReferenceG;
    std::vector<std::string> aN;
  };
  const Case kCases[] = {
      {'M', 0, {"a", "b", "c", "d"}, 2, {"1", "3", "-5", "12"}},
      {'I', 0, {"a", "b", "c", "d"}, 2, {"-5", "1", "3", "12"}},
      {'D', 0, {"c", "a", "d", "b"}, 0, {"3", "-5", "12", "1"}},
      {'F', 0, {"a", "c", "b", "d"}, 1, {"1", "3", "12", "-5"}},
      {'X', 0, {"a", "c", "b", "d"}, 1, {"1", "3", "12", "-5"}},
      {'Y', 0, {"a", "c", "d", "b"}, 1, {"3", "12", "1", "-5"}},
      {'Z', 0, {"a", "c", "b", "d"}, 1, {"1", "3", "12", "-5"}},
      {'M', 1, {"d", "c", "b", "a"}, 1, {"12", "-5", "3", "1"}},
      {'I', 1, {"d", "c", "b", "a"}, 1, {"12", "3", "1", "-5"}},
      {'D', 1, {"b", "d", "a", "c"}, 3, {"1", "12", "-5", "3"}},
      {'F', 1, {"b", "d", "c", "a"}, 2, {"-5", "3", "1", "12"}},
      {'X', 1, {"d", "b", "c", "a"}, 2, {"-5", "12", "3", "1"}},
      {'Y', 1, {"b", "d", "c", "a"}, 2, {"-5", "1", "12", "3"}},
      {'Z', 1, {"d", "b", "c", "a"}, 2, {"-5", "12", "3", "1"}},
  };
  const std::map<std::string, int64_t> kFreqG = {{"a", 3}, {"b", 1}, {"c", 2}, {"d", 1}};
  const std::map<std::string, int64_t> kFreqN = {{"1", 2}, {"3", 2}, {"-5", 1}, {"12", 2}};
  const std::map<std::string, double> kRawN = {{"1", 0.8}, {"3", 3}, {"-5", -5}, {"12", 12}};
  std::string zReference = "c";
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("ORDER=") + c.letter + (c.descending ? " DESCENDING" : ""));
    EXPECT_EQ(host_.in_step([&] {
      const host::Handle h = open("ord");
      ASSERT_EQ(host::xbynext(h), 1);
      ModelBuilder builder;
      const int g = builder.add_class(h, "g");
      const int n = builder.add_class(h, "n");
      builder.add_effect("Intercept", {}, {}, {});
      builder.add_effect("g", {}, {g}, {});
      builder.add_effect("n", {}, {n}, {});
      LevModel& model = builder.build(effects::kLevNoParameterNames | effects::kLevFullRank);
      for (int k : {g, n}) {
        builder.class_var(k).order = static_cast<unsigned char>(c.letter);
        builder.class_var(k).descending = c.descending;
      }
      builder.class_var(g).reference = -3;
      builder.class_var(g).referenceText = zReference.data();
      LevDataSource source{};
      source.dataSet = h;
      source.pPool = host::xmpoolc(nullptr, 1024, 0x1002);
      LevelizeInput input{};
      input.pSource = &source;
      input.pModel = &model;
      ASSERT_EQ(levelize::zlevrgi(&input), levelize::kLevReady);
      const LevVariable& varG = builder.class_var(g);
      const LevVariable& varN = builder.class_var(n);
      SCOPED_TRACE("g:\n" + describe(varG) + "n:\n" + describe(varN));
      EXPECT_EQ(level_texts(varG), c.aG);
      EXPECT_EQ(level_texts(varN), c.aN);
      EXPECT_EQ(varG.levels->iReference, c.iReferenceG);
      EXPECT_EQ(varN.levels->iReference, 3);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(varG.levels->aFrequency[i], kFreqG.at(c.aG[static_cast<size_t>(i)]));
        EXPECT_EQ(std::string(varG.levels->aRaw[i].pText, 1), c.aG[static_cast<size_t>(i)]);
        EXPECT_EQ(varN.levels->aFrequency[i], kFreqN.at(c.aN[static_cast<size_t>(i)]));
        EXPECT_EQ(varN.levels->aRaw[i].value, kRawN.at(c.aN[static_cast<size_t>(i)]));
      }
      // Lookups by text find each level's index, whatever the order.
      for (int i = 0; i < 4; ++i) {
        std::string zText = c.aG[static_cast<size_t>(i)] + std::string(15, ' ');
        EXPECT_EQ(levelize::zlevlwh(&source, &varG, zText.data()), i);
      }
    }),
              std::nullopt);
  }
}

}  // namespace
