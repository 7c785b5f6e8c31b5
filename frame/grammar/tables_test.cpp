// Tests of frame/grammar/tables.h (The fifteen generated grammar tables of the statement grammar
// (frame/grammar/vu.grammar), in the formats the parse engine reads, with the generated sizes):
// GrammarTables.
#include "frame/grammar/tables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "record/grammar_names.h"

namespace {

// The generated slot enums name slots and the flag enums flags, for the statement reader; the
// method choice enum names neither.
static_assert(std::is_convertible_v<frame::grammar::VuSlot, host::Slot>);
static_assert(std::is_convertible_v<frame::grammar::MethodSlot, host::Slot>);
static_assert(std::is_convertible_v<frame::grammar::VuFlag, host::Flag>);
static_assert(std::is_convertible_v<frame::grammar::MnarFlag, host::Flag>);
static_assert(!std::is_convertible_v<frame::grammar::VuFlag, host::Slot>);
static_assert(!std::is_convertible_v<frame::grammar::VuSlot, host::Flag>);
static_assert(!std::is_convertible_v<frame::grammar::Method, host::Flag>);

using frame::grammar::grammar_tables;
using frame::grammar::GrammarTables;

std::string terminal_name(const GrammarTables& t, int term) {
  const int i = t.symndx[term - 1];
  return std::string(reinterpret_cast<const char*>(t.symtbl.data() + i + 1), t.symtbl[i]);
}

// The terminal vocabulary is fixed by the statement syntax: 16 token classes, 9 punctuation
// marks, 172 keywords, the bar and the end marker; each name is a length byte and its text.
TEST(GrammarTables, TerminalNamesAreTheFixedVocabulary) {
  const GrammarTables& t = grammar_tables();
  ASSERT_EQ(t.symndx.size(), 199u);
  // 199 names plus their characters: 1331 bytes (sum of 1 + length over the vocabulary).
  EXPECT_EQ(t.symtbl.size(), 1331u);
  EXPECT_EQ(terminal_name(t, 1), "ENDJB");
  EXPECT_EQ(terminal_name(t, 2), "NAMEX");
  EXPECT_EQ(terminal_name(t, 17), "IMPUTATIONS");  // the three keywords after the token classes
  EXPECT_EQ(terminal_name(t, 19), "STREAMS");
  EXPECT_EQ(terminal_name(t, 20), "(");
  EXPECT_EQ(terminal_name(t, 28), "@");
  EXPECT_EQ(terminal_name(t, 29), "AC");
  EXPECT_EQ(terminal_name(t, 48), "CHAINS$");
  EXPECT_EQ(terminal_name(t, 110), "METHOD");
  EXPECT_EQ(terminal_name(t, 111), "VU");  // out of alphabetical order
  EXPECT_EQ(terminal_name(t, 197), "_NUMERIC_");
  EXPECT_EQ(terminal_name(t, 198), "|");
  EXPECT_EQ(terminal_name(t, 199), "$$$");
  for (int term = 1; term <= 199; ++term) EXPECT_EQ(t.symmap[term - 1], term);
}

TEST(GrammarTables, RepairCostsOfTerminals) {
  const GrammarTables& t = grammar_tables();
  ASSERT_EQ(t.delcost.size(), 199u);
  ASSERT_EQ(t.inscost.size(), 199u + t.prsndx.size());
  const std::set<int> kCostly = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // NAMEX .. MISSING
  for (int term = 1; term <= 199; ++term) {
    SCOPED_TRACE(terminal_name(t, term));
    const int want = term == 199 ? 127 : kCostly.count(term) ? 50 : 10;
    EXPECT_EQ(t.delcost[term - 1], want);
  }
  // Insertion costs of all 199 terminals: the named ones, 10 for every other.
  const std::map<int, int> kInsert = {{2, 1},  {3, 2},  {4, 2},   {7, 3},   {5, 4},    {6, 5},
                                      {8, 50}, {9, 50}, {10, 50}, {11, 50}, {199, 127}};
  for (int term = 1; term <= 199; ++term) {
    const auto it = kInsert.find(term);
    EXPECT_EQ(t.inscost[term - 1], it == kInsert.end() ? 10 : it->second) << terminal_name(t, term);
  }
  EXPECT_EQ(t.inscost[199], 127) << "N0 cannot be inserted";
  EXPECT_EQ(t.maxInsertCost, 63);
}

// Every table entry designates a production of its own row's non-terminal, negative entries
// are productions that derive the empty string, and every production is reachable from a row.
TEST(GrammarTables, ParseTableIsConsistent) {
  const GrammarTables& t = grammar_tables();
  const int nN = static_cast<int>(t.prsndx.size());
  const int nP = static_cast<int>(t.prdndx.size());
  std::set<int> aUsed;
  int nValid = 0;
  int nNegative = 0;
  for (int k = 0; k < nN; ++k) {
    for (int term = 1; term <= 199; ++term) {
      const int i = t.prsndx[k] + term;
      if (i < 0 || i >= static_cast<int>(t.prslst.size())) continue;
      const int e = t.prslst[i];
      if (e == 0 || t.lhstbl[std::abs(e) - 1] != k) continue;
      ++nValid;
      if (e < 0) {
        ++nNegative;
        const int p = -e - 1;
        // A negative entry's production may only hold actions and non-terminals.
        const int n = t.prdlst[t.prdndx[p]];
        for (int j = 1; j <= n; ++j)
          EXPECT_FALSE(t.prdlst[t.prdndx[p] + j] > 0 && t.prdlst[t.prdndx[p] + j] < 200);
      }
      aUsed.insert(std::abs(e) - 1);
    }
  }
  EXPECT_EQ(nValid, t.nValid);
  EXPECT_EQ(nNegative, t.nNegative);
  EXPECT_EQ(static_cast<int>(aUsed.size()), nP) << "every production is predicted somewhere";
}

TEST(GrammarTables, ActionsAndInsertionStringsAreWellFormed) {
  const GrammarTables& t = grammar_tables();
  ASSERT_EQ(t.actmap.size(), t.argndx.size());
  for (size_t a = 0; a < t.actmap.size(); ++a) {
    if (t.argndx[a] == 0xFFFF) continue;
    ASSERT_LT(t.argndx[a], t.argtbl.size());
    EXPECT_LE(t.argndx[a] + t.argtbl[t.argndx[a]], static_cast<int>(t.argtbl.size()) - 1);
  }
  for (size_t k = 1; k < t.insndx.size(); ++k) {
    const int i = t.insndx[k];
    int cost = 0;
    for (int j = 1; j <= t.instbl[i]; ++j) cost += t.inscost[t.instbl[i + j] - 1];
    EXPECT_EQ(std::min(cost, 127), t.inscost[199 + k]) << t.aNonterminalName[k];
  }
}

}  // namespace
