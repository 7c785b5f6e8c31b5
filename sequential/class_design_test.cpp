// The levels of a direct design's CLASS values: the memo of the texts met (TextLevels) against a
// plain map, direct_levels, first and again from its memo, against the levelization's own
// look-up of each padded or cut text, a direct row whose CLASS part is one walk over the
// entries against the same row built in two steps, and the rows of held records read by the
// index of each CLASS text against the rows looked up from the texts, through drawn levels
// written into the records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "levelize/levelize.h"
#include "numeric/packed.h"
#include "record/observation_record.h"
#include "record/run_state.h"
#include "sequential/held_records.h"
#include "sequential/sequential.h"

namespace sequential {
namespace {

TEST(TextLevels, AgreesWithAMapOfTheTextsMet) {
  struct Case {
    const char* zName;
    int32_t nKey;
    int32_t nText;  // distinct texts recorded (the table grows past 8, 16, 32 ...)
  };
  const Case kCases[] = {{"empty", 0, 1},     {"oneByte", 1, 200},   {"belowAWord", 5, 40},
                         {"aWord", 8, 40},    {"pastAWord", 9, 300}, {"twoWords", 16, 3},
                         {"longest", 256, 70}};
  for (const Case& c : kCases) {
    for (const bool bWholeWords : {false, true}) {
      SCOPED_TRACE(std::string(c.zName) + (bWholeWords ? " by words" : " by bytes"));
      TextLevels memo;
      memo.reset(c.nKey, bWholeWords);
      std::map<std::string, int32_t> want;
      // Texts that differ in one byte only, the last one included, with zero bytes and blanks.
      auto text = [&](int32_t i) {
        std::string s(static_cast<size_t>(c.nKey), ' ');
        if (c.nKey == 0) return s;
        s[static_cast<size_t>(i % c.nKey)] = static_cast<char>(i / c.nKey);
        s.back() = static_cast<char>(s.back() + (i % 2));
        return s;
      };
      // The text followed by bytes up to a multiple of 8 that differ from one call to the next:
      // they are not part of the key.
      int32_t nPadded = 0;
      auto padded = [&](const std::string& s) {
        std::string t = s;
        while (t.size() % 8 != 0) t.push_back(static_cast<char>('A' + nPadded++ % 26));
        return t;
      };
      for (int32_t i = 0; i < c.nText; ++i) {
        const std::string s = text(i);
        const int32_t got = memo.find(padded(s).data());
        const auto it = want.find(s);
        if (it != want.end()) {
          EXPECT_EQ(got, it->second);
          continue;
        }
        EXPECT_EQ(got, TextLevels::kNotMet);
        const int32_t level = i % 7 == 0 ? -1 : i;
        memo.add(padded(s).data(), level);
        want.emplace(s, level);
      }
      for (const auto& [s, level] : want) EXPECT_EQ(memo.find(padded(s).data()), level);
      if (c.nKey > 0) {
        std::string other(static_cast<size_t>(c.nKey), 'Q');
        EXPECT_EQ(memo.find(padded(other).data()), TextLevels::kNotMet);
      }
    }
  }
}

// Levels "a", "bb", "c" of width 4 (blank-padded), or the first nLevel of them, sorted for the
// look-up.
struct Levels {
  std::vector<std::string> aText = {"a   ", "bb  ", "c   "};
  std::vector<char*> aPointer;
  std::vector<int32_t> aIndex = {0, 1, 2};
  levelize::LevelList list{};
  effects::LevVariable var{};
  explicit Levels(int32_t nLevel = 3) {
    aText.resize(static_cast<size_t>(nLevel));
    aIndex.resize(static_cast<size_t>(nLevel));
    for (std::string& s : aText) aPointer.push_back(s.data());
    list.nLevel = nLevel;
    list.nWidth = 4;
    list.aText = aPointer.data();
    list.aSorted = aPointer.data();
    list.aSortedLevel = aIndex.data();
    var.levels = &list;
    var.width = 4;
  }
};

TEST(DirectLevels, TheLevelizationsLookUpOfEveryText) {
  Levels levels;
  // Two CLASS values of one record: a text of 2 bytes (blank-padded to the levels' 4) and one of
  // 6 bytes (cut to 4), both of the same variable.
  DirectDesign design;
  for (const auto& [nAt, nWidth] : {std::pair{0, 2}, std::pair{8, 6}}) {
    DirectClassVar entry;
    entry.pVar = &levels.var;
    entry.nTextAt = nAt;
    entry.nRecordWidth = nWidth;
    entry.nModelWidth = 4;
    entry.bRequired = nAt == 0;
    entry.levels.reset(std::min(4, nWidth), false);
    design.aClassVar.push_back(entry);
  }
  struct Case {
    const char* zName;
    const char* zShort;  // 2 bytes
    const char* zLong;   // 6 bytes
  };
  const Case kCases[] = {{"known", "a ", "bb    "},       {"leadingBlank", " a", "  c   "},
                         {"cutToALevel", "bb", "c   xy"}, {"blank", "  ", "      "},
                         {"unknown", "d ", "bbb   "},     {"knownAgain", "a ", "a     "}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.zName) + (pass == 0 ? " first" : " from the memo"));
      double aRecord[2] = {};
      char* pRecord = reinterpret_cast<char*>(aRecord);
      std::memcpy(pRecord, c.zShort, 2);
      std::memcpy(pRecord + 8, c.zLong, 6);
      int32_t aWant[2];
      for (int i = 0; i < 2; ++i) {
        const DirectClassVar& v = design.aClassVar[static_cast<size_t>(i)];
        char aText[4] = {' ', ' ', ' ', ' '};
        std::memcpy(aText, pRecord + v.nTextAt, static_cast<size_t>(std::min(4, v.nRecordWidth)));
        aWant[i] = levelize::zlevlwh(nullptr, &levels.var, aText);
      }
      int32_t aGot[2] = {-5, -5};
      const bool bUsable = direct_levels(design, aRecord, aGot);
      EXPECT_EQ(aGot[0], aWant[0]);
      EXPECT_EQ(aGot[1], aWant[1]);
      EXPECT_EQ(bUsable, aWant[0] >= 0);  // only the first is required
    }
  }
}

// A row of the intercept, a continuous value x and an effect of CLASS variable A (two columns
// per level, from a table), with a second CLASS variable B (the position's own: not required, no
// effect): the CLASS part in one walk over the entries (bOneVarEffects) gives the row, the levels
// and the answer of the walk over the effects after the levels. With an uncovered sixth column
// the row is zeroed first. A wrong table offset, a level written to the wrong entry, or a row
// left usable when A's level or x is missing shows here.
TEST(DirectRow, OneWalkOverTheEntriesAgreesWithTwoSteps) {
  Levels levels;
  struct Case {
    const char* zName;
    double x;
    const char* zA;  // 4 bytes at byte 8 of the record
    const char* zB;  // 4 bytes at byte 16
  };
  const double kNan = std::nan("");
  const Case kCases[] = {{"known", 0.5, "bb  ", "a   "},
                         {"firstLevel", -2.0, "a   ", "c   "},
                         {"unknownA", 0.5, "d   ", "a   "},
                         {"unknownB", 1.5, "c   ", "zz  "},
                         {"missingX", kNan, "c   ", "a   "},
                         {"blankA", 0.25, "    ", "bb  "},
                         {"missingXUnknownA", kNan, "e   ", "c   "}};
  for (const int32_t nColumn : {5, 6}) {
    DirectDesign design;
    design.nColumn = nColumn;
    design.bDirect = design.bSingle = true;
    design.bCovers = nColumn == 5;
    design.aColumn = {0, 1};
    design.aStart = {0, 0, 1};
    design.aFactor = {0};
    design.aSingle = {-1, 0};
    for (const int64_t nAt : {8, 16}) {
      DirectClassVar entry;
      entry.pVar = &levels.var;
      entry.nTextAt = nAt;
      entry.nRecordWidth = entry.nModelWidth = 4;
      entry.bRequired = nAt == 8;
      entry.levels.reset(4, true);
      design.aClassVar.push_back(entry);
    }
    design.iOwnClass = 1;
    DirectClassEffect effect;
    effect.firstColumn = 2;
    effect.nColumn = 2;
    effect.nVar = 1;
    effect.aVar = {0};
    effect.aRadix = {3};
    design.aClassEffect.push_back(effect);
    design.aClassTable = {1.5, -2.0, 0.25, 3.0, 7.0, -0.5};
    design.aEntryEffect = {0, -1};
    DirectDesign twoSteps = design;
    twoSteps.bOneVarEffects = false;
    design.bOneVarEffects = true;
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.zName) + " of " + std::to_string(nColumn) + " columns");
      double aRecord[4] = {c.x};
      std::memcpy(reinterpret_cast<char*>(aRecord) + 8, c.zA, 4);
      std::memcpy(reinterpret_cast<char*>(aRecord) + 16, c.zB, 4);
      std::vector<double> aWant(6, -9.0), aGot(6, -9.0);
      int32_t aWantLevel[2] = {-5, -5}, aGotLevel[2] = {-5, -5};
      const bool bWant = direct_row(twoSteps, aRecord, aWant.data(), aWantLevel);
      const bool bGot = direct_row(design, aRecord, aGot.data(), aGotLevel);
      EXPECT_EQ(bGot, bWant);
      EXPECT_EQ(bGot, !std::isnan(c.x) && aWantLevel[0] >= 0);
      EXPECT_EQ(aGot, aWant);
      EXPECT_EQ(aGotLevel[0], aWantLevel[0]);
      EXPECT_EQ(aGotLevel[1], aWantLevel[1]);
    }
  }
}

// Held records of one continuous value x and two CLASS variables A and B (4 bytes each), in a
// run state whose held records they are.
struct HeldClassFixture {
  record::RunState rs;
  std::vector<int32_t> aOffset = {0, 4, 8};
  std::vector<int32_t> aWidth = {4, 4};
  HeldRecords* pHeld = nullptr;

  explicit HeldClassFixture(const std::vector<std::vector<std::string>>& aRecord) {
    rs.rec.layout = record::RecordLayout::make(1, 1, 0, 8, 0);
    rs.rec.classFmtOffsets = aOffset;
    rs.rec.classFmtWidths = aWidth;
    rs.methods.heldRecords = std::make_shared<HeldRecords>();
    pHeld = rs.methods.heldRecords.get();
    pHeld->nRecord = static_cast<int64_t>(aRecord.size());
    pHeld->nLength = rs.rec.layout.nLength;
    pHeld->aStore.assign(static_cast<size_t>(pHeld->nRecord * pHeld->nLength / 8), 0.0);
    for (int64_t i = 0; i < pHeld->nRecord; ++i) {
      const std::vector<std::string>& r = aRecord[static_cast<size_t>(i)];
      values(i)[0] = std::stod(r[0]);
      for (int k = 0; k < 2; ++k) std::memcpy(text(i, k), r[static_cast<size_t>(k) + 1].data(), 4);
    }
    pHeld->bActive = true;
  }
  double* values(int64_t i) { return rs.rec.layout.values(pHeld->record(i)); }
  char* text(int64_t i, int k) {
    return pHeld->record(i) + rs.rec.layout.iClassFmt + aOffset[static_cast<size_t>(k)];
  }
  // Draws level `level` of `levels` into record i's value of CLASS variable k, as a model does.
  void write(int64_t i, int k, const levelize::LevelList& levels, int32_t level) {
    std::memcpy(text(i, k), levels.aText[level], 4);
    rs.rec.recordBuffer = {pHeld->record(i), static_cast<size_t>(pHeld->nLength)};
    held_class_written(rs, k, levels, level);
  }
  // The intercept (column 0), A's effect (columns 1 and 2), x (column 3) and B's effect (columns
  // 4 and 5): the CLASS columns' span holds a continuous one.
  DirectDesign design(const effects::LevVariable& var) const {
    DirectDesign d;
    d.nColumn = 6;
    d.bDirect = d.bSingle = d.bCovers = d.bOneVarEffects = true;
    d.aColumn = {0, 3};
    d.aStart = {0, 0, 1};
    d.aFactor = {0};
    d.aSingle = {-1, 0};
    for (int k = 0; k < 2; ++k) {
      DirectClassVar entry;
      entry.k = k;
      entry.pVar = &var;
      entry.nTextAt =
          rs.rec.layout.iClassFmt - rs.rec.layout.iValues + aOffset[static_cast<size_t>(k)];
      entry.nRecordWidth = entry.nModelWidth = 4;
      entry.bRequired = true;
      // B's whole word would reach past the last record.
      entry.levels.reset(4, k == 0);
      d.aClassVar.push_back(entry);
      DirectClassEffect effect;
      effect.firstColumn = k == 0 ? 1 : 4;
      effect.nColumn = 2;
      effect.nVar = 1;
      effect.iFirstVar = k;
      effect.aVar = {k};
      effect.aRadix = {3};
      effect.nTableAt = int64_t{6} * k;
      d.aClassEffect.push_back(effect);
    }
    d.aClassTable = {1.5, -2.0, 0.25, 3.0, 7.0, -0.5, 0.5, 4.0, -1.0, 2.5, 6.0, -3.0};
    d.aEntryEffect = {0, 1};
    return d;
  }
};

// Each held record's row, levels and answer read by text index (and by the table of level
// combinations) agree with those looked up from its texts: at first, after levels are drawn
// into records (B's "c" is met only then: its records fall back to the look-up), and in the
// next fit's design. A text index left stale by a write, a combination computed with the wrong
// radix, or the gap column of x left as the table's shows here.
TEST(HeldClassTexts, RowsByTextIndexAgreeWithTheTextsThroughWrites) {
  Levels levels;
  HeldClassFixture f({{"0.5", "a   ", "bb  "},
                      {"-1", "bb  ", "a   "},
                      {"2", "    ", "a   "},
                      {"3", "c   ", "    "},
                      {"0.25", "d   ", "bb  "},
                      {"nan", "a   ", "bb  "}});
  const auto check_rows = [&](const DirectDesign& bound, bool bCombos) {
    EXPECT_EQ(bound.combos.bReady, bCombos);
    const DirectDesign looked = f.design(levels.var);
    for (int64_t i = 0; i < f.pHeld->nRecord; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      std::vector<double> aWant(6, -9.0), aGot(6, -9.0);
      int32_t aWantLevel[2] = {-5, -5}, aGotLevel[2] = {-5, -5};
      const bool bWant = direct_row(looked, f.values(i), aWant.data(), aWantLevel);
      const bool bGot = direct_row(bound, f.values(i), aGot.data(), aGotLevel, i);
      EXPECT_EQ(bGot, bWant);
      EXPECT_EQ(aGot, aWant);
      EXPECT_EQ(aGotLevel[0], aWantLevel[0]);
      EXPECT_EQ(aGotLevel[1], aWantLevel[1]);
      // The row without its levels (the combinations' own path).
      std::vector<double> aRowOnly(6, -9.0);
      EXPECT_EQ(direct_row(bound, f.values(i), aRowOnly.data(), i), bWant);
      EXPECT_EQ(aRowOnly, aWant);
    }
  };
  DirectDesign first = f.design(levels.var);
  bind_held_texts(f.rs, *f.pHeld, first);
  ASSERT_NE(first.aClassVar[0].pTextId, nullptr);
  {
    SCOPED_TRACE("as held");
    check_rows(first, true);
  }
  // Drawn levels: A of the blank and unknown records, B of the blank record (a text no record
  // had), and one record's B redrawn twice by another level list of the same texts.
  f.write(2, 0, levels.list, 1);
  f.write(4, 0, levels.list, 0);
  f.write(3, 1, levels.list, 2);
  Levels other;
  f.write(0, 1, other.list, 2);
  f.write(0, 1, other.list, 0);
  {
    SCOPED_TRACE("after the draws, the design of before");
    check_rows(first, true);
  }
  DirectDesign next = f.design(levels.var);
  bind_held_texts(f.rs, *f.pHeld, next);
  {
    SCOPED_TRACE("the next fit's design");
    check_rows(next, true);
  }
}

// A CLASS variable of more distinct texts than are indexed keeps the look-up of each text.
TEST(HeldClassTexts, TooManyTextsAreNotIndexed) {
  std::vector<std::vector<std::string>> aRecord;
  for (int i = 0; i < 1100; ++i) {
    char aText[5];
    std::snprintf(aText, sizeof aText, "%04d", i);
    aRecord.push_back({"1", aText, "a   "});
  }
  HeldClassFixture f(aRecord);
  EXPECT_EQ(held_class_texts(f.rs, *f.pHeld, 0), nullptr);
  EXPECT_NE(held_class_texts(f.rs, *f.pHeld, 1), nullptr);
}

// Held records of three continuous values (x, y and the response z), a weight and two CLASS
// variables A and B, with the FCS flags of three positions (x, y, z), for the kept
// crossproducts of the model of z on the intercept, A, x, B and y: A's levels are the first
// nLevelA of "a", "bb", "c", B's all three, each effect coded with a column per level (the
// indicator of the level) as the GLM coding of a one-variable effect gives it.
struct KeptClassFixture {
  record::RunState rs;
  std::vector<int32_t> aOffset = {0, 4, 8};
  std::vector<int32_t> aWidth = {4, 4};
  HeldRecords* pHeld = nullptr;
  Levels levelsA;
  Levels levelsB;

  KeptClassFixture(int32_t nLevelA, int32_t nRecord, bool bWeighted, std::mt19937_64& gen)
      : levelsA(nLevelA) {
    rs.rec.layout = record::RecordLayout::make(1, 3, 0, 8, 0);
    rs.rec.classFmtOffsets = aOffset;
    rs.rec.classFmtWidths = aWidth;
    rs.methods.heldRecords = std::make_shared<HeldRecords>();
    pHeld = rs.methods.heldRecords.get();
    pHeld->nRecord = nRecord;
    pHeld->nLength = rs.rec.layout.nLength;
    pHeld->nFlagLength = 12;
    pHeld->aStore.assign(static_cast<size_t>(pHeld->nRecord * pHeld->nLength / 8), 0.0);
    pHeld->aFlags.assign(static_cast<size_t>(pHeld->nRecord * pHeld->nFlagLength), 0);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int32_t> pick(0, 5);
    for (int64_t i = 0; i < nRecord; ++i) {
      for (int v = 0; v < 3; ++v) values(i)[v] = 10 * v + normal(gen);
      rs.rec.layout.weight(pHeld->record(i)) = bWeighted ? 0.5 + (i % 4) : 1.0;
      std::memcpy(text(i, 0), levelsA.aText[static_cast<size_t>(i % nLevelA)].data(), 4);
      std::memcpy(text(i, 1), levelsB.aText[static_cast<size_t>(i % 3)].data(), 4);
      // About a third of each position's values redrawn.
      for (int32_t p = 0; p < 3; ++p) {
        const int32_t bFlag = pick(gen) < 2 ? 1 : 0;
        std::memcpy(pHeld->aFlags.data() + i * pHeld->nFlagLength + int64_t{4} * p, &bFlag, 4);
      }
    }
    // Rows the model cannot fit at first: record 5's A is unknown and record 9's x missing, both
    // redrawn (they join the fit); record 7's y is missing and never redrawn.
    std::memcpy(text(5, 0), "d   ", 4);
    values(9)[0] = std::numeric_limits<double>::quiet_NaN();
    values(7)[1] = std::numeric_limits<double>::quiet_NaN();
    set_flags(5, {1, 0, 0});
    set_flags(9, {1, 0, 0});
    set_flags(7, {1, 0, 0});
    pHeld->bActive = true;
  }
  void set_flags(int64_t i, std::vector<int32_t> aFlag) {
    std::memcpy(pHeld->aFlags.data() + i * pHeld->nFlagLength, aFlag.data(), 12);
  }
  double* values(int64_t i) { return rs.rec.layout.values(pHeld->record(i)); }
  char* text(int64_t i, int k) {
    return pHeld->record(i) + rs.rec.layout.iClassFmt + rs.rec.classFmtOffsets[k];
  }
  const Levels& levels(int k) const { return k == 0 ? levelsA : levelsB; }
  // Writes level `level` into record i's value of CLASS variable k, as a model does.
  void write(int64_t i, int k, int32_t level) {
    std::memcpy(text(i, k), levels(k).aText[static_cast<size_t>(level)].data(), 4);
    rs.rec.recordBuffer = {pHeld->record(i), static_cast<size_t>(pHeld->nLength)};
    held_class_written(rs, k, levels(k).list, level);
  }
  // The design: intercept (column 0), A (1 ..), x, B (three columns), y.
  DirectDesign design() const {
    const int32_t nA = levelsA.list.nLevel;
    DirectDesign d;
    d.nColumn = nA + 6;
    d.bDirect = d.bSingle = d.bCovers = d.bOneVarEffects = true;
    d.aColumn = {0, nA + 1, d.nColumn - 1};
    d.aStart = {0, 0, 1, 2};
    d.aFactor = {0, 1};
    d.aSingle = {-1, 0, 1};
    int32_t firstColumn = 1;
    for (int k = 0; k < 2; ++k) {
      const int32_t nLevel = levels(k).list.nLevel;
      DirectClassVar entry;
      entry.k = k;
      entry.pVar = &levels(k).var;
      entry.nTextAt = rs.rec.layout.iClassFmt - rs.rec.layout.iValues + rs.rec.classFmtOffsets[k];
      entry.nRecordWidth = entry.nModelWidth = 4;
      entry.bRequired = true;
      entry.levels.reset(4, false);
      d.aClassVar.push_back(entry);
      DirectClassEffect effect;
      effect.firstColumn = firstColumn;
      effect.nColumn = nLevel;
      effect.nVar = 1;
      effect.iFirstVar = k;
      effect.aVar = {k};
      effect.aRadix = {nLevel};
      effect.nTableAt = static_cast<int64_t>(d.aClassTable.size());
      for (int32_t level = 0; level < nLevel; ++level) {
        for (int32_t j = 0; j < nLevel; ++j) d.aClassTable.push_back(j == level ? 1.0 : 0.0);
      }
      d.aClassEffect.push_back(effect);
      firstColumn += nLevel + 1;
    }
    d.aEntryEffect = {0, 1};
    return d;
  }
  // The crossproducts of the model of z over its fitting rows summed anew, each row from the
  // record's texts; the count of rows.
  int64_t fresh_sum(std::vector<double>* pMatrix) const {
    const DirectDesign d = design();
    const int32_t nParm = d.nColumn + 1;
    pMatrix->assign(static_cast<size_t>(nParm * (nParm + 1) / 2), 0.0);
    std::vector<double> aRow(static_cast<size_t>(nParm));
    int64_t nRows = 0;
    for (int64_t i = 0; i < pHeld->nRecord; ++i) {
      const double* aValue = rs.rec.layout.values(pHeld->record(i));
      if (pHeld->flag(i, 2) || !direct_row(d, aValue, aRow.data())) continue;
      aRow.back() = aValue[2];
      ++nRows;
      numeric::zscp(aRow.data(), nParm, pMatrix->data(), rs.rec.layout.weight(pHeld->record(i)));
    }
    return nRows;
  }
};

// The kept crossproducts of a model with CLASS covariates against a fresh sum over the records,
// after random redraws of the continuous covariates and of the CLASS levels in turn (records
// the model does not fit among them, levels written back as they were, rows that join the fit
// by a level or a value drawn, a row missing a value throughout). The entries agree to 1e-12
// relative: the moves only reorder the additions. Leaving out the moves of the CLASS columns by a
// continuous redraw, or a written level's move, shows here.
TEST(KeptProducts, ClassCovariatesMoveAsAFreshSum) {
  struct Case {
    const char* zName;
    int32_t nLevelA;
    bool bWeighted;
  };
  const Case kCases[] = {{"A of two levels", 2, false},
                         {"A of three levels", 3, false},
                         {"A of two levels, weighted", 2, true},
                         {"A of three levels, weighted", 3, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::mt19937_64 gen(23);
    KeptClassFixture f(c.nLevelA, 200, c.bWeighted, gen);
    HeldRecords& held = *f.pHeld;
    DirectDesign d = f.design();
    bind_held_texts(f.rs, held, d);
    ASSERT_NE(d.aClassVar[0].pTextId, nullptr);
    std::vector<double> aMatrix;
    // The sum first: the matrix's address is taken once it is filled.
    const int64_t nRows = f.fresh_sum(&aMatrix);
    keep_products(held, 2, d, 2, aMatrix.data(), nRows);
    ASSERT_NE(kept_products(held, 2), nullptr);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int32_t> pick(0, 2);
    // Each round redraws x, then A, then y, then B, of the records their position flags; the
    // levels drawn include the record's own.
    for (int round = 0; round < 3; ++round) {
      for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", step " << step);
        const int32_t p = step / 2;
        const bool bClass = step % 2 == 1;
        if (!bClass) {
          begin_kept_moves(held, p, p, 3);
          for (int64_t i = 0; i < held.nRecord; ++i) {
            if (!held.flag(i, p)) continue;
            const double old = f.values(i)[p];
            f.values(i)[p] = 10 * p + normal(gen);
            update_kept_products(held, f.rs.rec.layout, i, old);
          }
          end_kept_moves(held);
        } else {
          const int32_t nLevel = f.levels(p).list.nLevel;
          for (int64_t i = 0; i < held.nRecord; ++i) {
            if (held.flag(i, p)) f.write(i, p, pick(gen) % nLevel);
          }
        }
        std::vector<double> aWant;
        const int64_t nWant = f.fresh_sum(&aWant);
        const KeptProducts* pKept = kept_products(held, 2);
        ASSERT_NE(pKept, nullptr);
        EXPECT_EQ(pKept->nRows, nWant);
        for (size_t k = 0; k < aWant.size(); ++k) {
          EXPECT_NEAR(pKept->aMatrix[k], aWant[k], 1e-12 * (1 + std::fabs(aWant[k])))
              << "entry " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sequential
