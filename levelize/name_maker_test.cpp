// The design-column name maker: name prefixes, level labels fitted into 256 characters, the
// continuous part of a name shared among its variables, numeric level names under both
// VALIDVARNAME settings, and the text helpers. Values worked by hand from the rules of each
// routine; N is the host's longest name (32).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/services.h"
#include "levelize/name_maker.h"
#include "tests/support/host_fixture.h"

namespace {

using levelize::ClassNameRec;
using levelize::ColumnNameRec;
using levelize::kLabelField;
using levelize::kNameField;
using levelize::LevelNameNode;
using levelize::QuantNameRec;

class NameMakerTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

void put(char* pField, int nWidth, const std::string& z) {
  std::memset(pField, ' ', static_cast<size_t>(nWidth));
  std::memcpy(pField, z.data(), std::min(z.size(), static_cast<size_t>(nWidth)));
}

std::string text(const char* pField, int nWidth) {
  std::string z(pField, static_cast<size_t>(nWidth));
  return z.substr(0, z.find_last_not_of(' ') + 1);
}

// One class record with one level node, prepared.
struct OneLevel {
  ClassNameRec rec{};
  LevelNameNode node{};
  OneLevel(const std::string& zName, const std::string& zLabel, const std::string& zLevel) {
    std::memset(rec.name, ' ', kNameField);
    std::memset(rec.work, ' ', kLabelField);
    put(rec.name, kNameField, zName);
    put(rec.label, kLabelField, zLabel);
    rec.cprefix = -1;
    rec.lprefix = -1;
    rec.levels = &node;
    node.owner = &rec;
    put(node.levelName, kNameField, zLevel);
    put(node.levelLabel, kLabelField, zLevel);
    std::memcpy(node.codedName, node.levelName, kNameField);
    std::memcpy(node.codedLabel, node.levelLabel, kLabelField);
  }
};

// Name prefix P = W - min(W, max(2, nfl)) characters of the name: with a name limit of 8 the
// name Treatment keeps 6 characters, so level A gives TreatmA; a format name of 4 characters
// keeps 4; an explicit prefix of 2 keeps 2. The level label is the class label, a blank and the
// level label, the class label cut to a label prefix when one is given.
TEST_F(NameMakerTest, PrefixesOfNamesAndLabels) {
  struct Case {
    const char* zName;
    int32_t nameLimit;
    int32_t nfl;
    int32_t cprefix;
    int32_t lprefix;
    const char* zColumn;
    const char* zLabel;
  };
  const Case kCases[] = {
      {"limit 8", 8, 0, -1, -1, "TreatmA", "Dose group A"},
      {"format name of 4", 8, 4, -1, -1, "TreaA", "Dose group A"},
      {"explicit prefixes", 0, 0, 2, 4, "TrA", "Dose A"},
      {"no limit", 0, 0, -1, -1, "TreatmentA", "Dose group A"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      OneLevel one("Treatment", "Dose group", "A");
      one.rec.nameLimit = c.nameLimit;
      one.rec.nfl = c.nfl;
      one.rec.cprefix = c.cprefix;
      one.rec.lprefix = c.lprefix;
      levelize::zmnprcl(&one.rec, 1);
      EXPECT_EQ(text(one.node.columnName, kNameField), c.zColumn);
      EXPECT_EQ(text(one.node.levelLabel, kLabelField), c.zLabel);
      EXPECT_EQ(text(one.node.codedLabel, kLabelField), c.zLabel);
      EXPECT_EQ(text(one.node.levelName, kNameField), "A") << "the level name is kept";
    }),
              std::nullopt);
  }
}

// Labels that do not fit into 256 characters: a 200-character class label and a 200-character
// level label with a blank between keep 128 and 127; a 100-character level label with a
// 200-character class label keeps all of the level label and 155 of the class label.
TEST_F(NameMakerTest, LongLabelsAreFittedInto256) {
  struct Case {
    int nClass;
    int nLevel;
    int nClassKept;
    int nLevelKept;
  };
  for (const Case& c : {Case{200, 200, 128, 127}, Case{200, 100, 155, 100},
                        Case{100, 200, 100, 155}, Case{100, 100, 100, 100}}) {
    SCOPED_TRACE(std::to_string(c.nClass) + " " + std::to_string(c.nLevel));
    EXPECT_EQ(host_.in_step([&] {
      OneLevel one("v", std::string(static_cast<size_t>(c.nClass), 'c'),
                   std::string(static_cast<size_t>(c.nLevel), 'l'));
      levelize::zmnprcl(&one.rec, 1);
      const std::string z = text(one.node.levelLabel, kLabelField);
      EXPECT_EQ(z, std::string(static_cast<size_t>(c.nClassKept), 'c') + " " +
                       std::string(static_cast<size_t>(c.nLevelKept), 'l'));
    }),
              std::nullopt);
  }
}

// Numeric level names become name characters unless VALIDVARNAME=ANY: 1.5 -> 1D5, -2 -> N2,
// +3 -> P3; a text that is not a number stays; a leading E keeps the text as it is.
TEST_F(NameMakerTest, NumericLevelNamesUnderBothNameRules) {
  struct Case {
    const char* zIn;
    const char* zV7;
  };
  const Case kCases[] = {{"1.5", "1D5"},   {"-2", "N2"}, {" +3", "P3"},
                         {"1E-5", "1EN5"}, {"E5", "E5"}, {"a.b", "a.b"}};
  for (const char* zOption : {"V7", "ANY"}) {
    host_.session().set_option("VALIDVARNAME", zOption);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(zOption) + " " + c.zIn);
      EXPECT_EQ(host_.in_step([&] {
        char aText[kNameField];
        put(aText, kNameField, c.zIn);
        levelize::zmzname(nullptr, aText, kNameField, 0);
        const std::string zWant = std::string(zOption) == "ANY"
                                      ? std::string(c.zIn).substr(c.zIn[0] == ' ' ? 1 : 0)
                                      : c.zV7;
        EXPECT_EQ(text(aText, kNameField), zWant);
      }),
                std::nullopt);
    }
  }
}

// The host's name rule: under V7 every character outside letters, digits and "_" becomes "_",
// a leading digit gets "_" in front, an empty text is "_"; under ANY the text stays.
TEST_F(NameMakerTest, HostNameRule) {
  struct Case {
    const char* zIn;
    const char* zV7;
  };
  const Case kCases[] = {{"A*B a1", "A_B_a1"}, {"1D5", "_1D5"}, {"", "_"}, {"  ok", "ok"}};
  for (const char* zOption : {"V7", "ANY"}) {
    host_.session().set_option("VALIDVARNAME", zOption);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(zOption) + " '" + c.zIn + "'");
      EXPECT_EQ(host_.in_step([&] {
        char aText[8];
        put(aText, sizeof aText, c.zIn);
        host::zname(nullptr, aText, sizeof aText);
        EXPECT_EQ(text(aText, sizeof aText), std::string(zOption) == "ANY" ? c.zIn : c.zV7);
      }),
                std::nullopt);
    }
  }
}

// A column's name and label: the class part (crossed: prefix and coded name; nested: the
// level's column name) then the continuous part, sharing N characters so that every later
// continuous variable keeps one; the label joins the parts with the component separator. A
// blank continuous label is replaced by the name unless the variable stands alone.
TEST_F(NameMakerTest, ColumnNamesAndLabels) {
  EXPECT_EQ(host_.in_step([&] {
    OneLevel a("A", "Group", "g1");
    OneLevel b("B", "B", "2");
    levelize::zmnprcl(&a.rec, 1);
    levelize::zmnprcl(&b.rec, 1);
    QuantNameRec q1{};
    QuantNameRec q2{};
    put(q1.name, kNameField, std::string(40, 'x'));
    put(q1.label, kLabelField, "");
    put(q2.name, kNameField, "z");
    put(q2.label, kLabelField, "Zed");
    LevelNameNode* aClass[] = {&a.node, &b.node};
    QuantNameRec* aQuant[] = {&q1, &q2};
    ColumnNameRec aColumn[4]{};
    // A crossed, B nested, no continuous part.
    aColumn[0].aClass = aClass;
    aColumn[0].nClass = 2;
    aColumn[0].nCrossed = 1;
    // Two continuous variables alone: the first keeps N - 1 = 31 characters, the second 1.
    aColumn[1].aQuant = aQuant;
    aColumn[1].nQuant = 2;
    // One continuous variable without label, alone: an empty label.
    aColumn[2].aQuant = aQuant;
    aColumn[2].nQuant = 1;
    // The continuous part first, with a separator of its own.
    aColumn[3].aClass = aClass;
    aColumn[3].nClass = 1;
    aColumn[3].nCrossed = 1;
    aColumn[3].aQuant = aQuant + 1;
    aColumn[3].nQuant = 1;
    aColumn[3].quantFirst = 1;
    aColumn[3].sepint = ":";
    aColumn[3].sepintLength = 1;
    levelize::zmname(aColumn, 4);
    EXPECT_EQ(text(aColumn[0].name, kNameField), "Ag1B2");
    EXPECT_EQ(text(aColumn[0].label, kLabelField), "Group g1 * B 2");
    EXPECT_EQ(text(aColumn[1].name, kNameField), std::string(31, 'x') + "z");
    EXPECT_EQ(text(aColumn[1].label, kLabelField), std::string(32, 'x') + " * Zed");
    EXPECT_EQ(text(aColumn[2].name, kNameField), std::string(32, 'x'));
    EXPECT_EQ(text(aColumn[2].label, kLabelField), "");
    EXPECT_EQ(text(aColumn[3].name, kNameField), "zAg1");
    EXPECT_EQ(text(aColumn[3].label, kLabelField), "Zed:Group g1");
  }),
            std::nullopt);
}

// The text helpers: joining with a separator inside the destination's width, suffixes at the
// end or over the last characters, compaction of two texts and left justification.
TEST_F(NameMakerTest, TextHelpers) {
  EXPECT_EQ(host_.in_step([&] {
    struct Join {
      const char* zDest;
      const char* zSource;
      int nWidth;
      const char* zWant;
    };
    for (const Join& j : {Join{"ab", "cd", 10, "ab, cd"}, Join{"", "cd", 10, "cd"},
                          Join{"ab", "", 10, "ab"}, Join{"abcdef", "gh", 8, "abcdef,"}}) {
      char aDest[16];
      put(aDest, j.nWidth, j.zDest);
      char aSource[8];
      put(aSource, sizeof aSource, j.zSource);
      levelize::zmnlcon(aDest, aSource, j.nWidth, sizeof aSource, ", ", 2);
      EXPECT_EQ(text(aDest, j.nWidth), j.zWant) << j.zDest << "+" << j.zSource;
    }

    ColumnNameRec aColumn[2]{};
    put(aColumn[0].name, kNameField, "abc");
    put(aColumn[1].name, kNameField, "abcdefgh");
    levelize::zmnsuff(aColumn, 2, 8, "_1", 2, 0);
    EXPECT_EQ(text(aColumn[0].name, kNameField), "abc_1");
    EXPECT_EQ(text(aColumn[1].name, kNameField), "abcdef_1");
    put(aColumn[0].name, kNameField, "abc");
    levelize::zmnsuff(aColumn, 1, 8, "_1", 2, 1);
    EXPECT_EQ(text(aColumn[0].name, kNameField), "a_1");

    char aOut[6];
    levelize::zmncomp(aOut, "a b", "c d e f", sizeof aOut, 3, 7);
    EXPECT_EQ(std::string(aOut, sizeof aOut), "abcdef");
    levelize::zmncomp(aOut, " x", "", sizeof aOut, 2, 0);
    EXPECT_EQ(std::string(aOut, sizeof aOut), "x     ");

    char aName[kNameField];
    std::memset(aName, ' ', sizeof aName);
    std::memcpy(aName, "  nm\0zz", 7);
    char aJust[kNameField];
    levelize::zmnjust(aName, aJust);
    EXPECT_EQ(std::string(aJust, kNameField), "nm" + std::string(30, ' '));
  }),
            std::nullopt);
}

// The dumps write to the log without reading past the fixed-width fields.
TEST_F(NameMakerTest, DumpsWriteTheRecords) {
  EXPECT_EQ(host_.in_step([&] {
    OneLevel a("A", "Group", "g1");
    levelize::zmnprcl(&a.rec, 1);
    LevelNameNode* aClass[] = {&a.node};
    ColumnNameRec aColumn[2]{};
    for (ColumnNameRec& col : aColumn) {
      col.aClass = aClass;
      col.nClass = 1;
      col.nCrossed = 1;
    }
    levelize::zmname(aColumn, 2);
    levelize::zmnducl(&a.rec, 1);
    levelize::zmnduef(aColumn, 2);
  }),
            std::nullopt);
  const std::string zLog = host_.log();
  EXPECT_NE(zLog.find("name     = A"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("  class    = g1"), std::string::npos);
  EXPECT_NE(zLog.find("Name (func num,effect num,nways) -> vars -> levels"), std::string::npos);
  EXPECT_NE(zLog.find("CLASS: Ag1 (    0,    0,    1) -> A -> g1"), std::string::npos);
}

}  // namespace
