// Tests of runtime/base/last_found.h (a thread's last lookup in a table of handles): a lookup
// answered again without the table until a removal, apart for each table, key and thread.
#include "runtime/base/last_found.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace rt {
namespace {

// A table of int to int* as the data library and the utility members keep theirs, counting the
// lookups that reach it.
struct Table {
  std::mutex mutex;
  std::map<int, int*> aEntry;
  LastFound<int, int> last;
  int nLookups = 0;

  int* find(int key) {
    return last.find(key, mutex, [&](int k) -> int* {
      ++nLookups;
      auto it = aEntry.find(k);
      return it == aEntry.end() ? nullptr : it->second;
    });
  }
  void remove(int key) {
    const std::lock_guard lock(mutex);
    aEntry.erase(key);
    last.removed();
  }
};

// Each step finds a key in one of two tables and says whether the table is asked: a repeat of the
// thread's last lookup is not, until a removal from that table, and a key not found is not kept.
TEST(LastFound, ALookupIsKeptUntilItsTableRemovesAnEntry) {
  int one = 1;
  int two = 2;
  Table a;
  Table b;
  a.aEntry = {{1, &one}, {2, &two}};
  b.aEntry = {{1, &two}};
  struct Step {
    const char* zName;
    Table* pTable;
    int key;
    int* pWant;
    bool bAsked;
    int removeFromA = 0;  // removed from table a after the step, when not 0
  };
  const Step kSteps[] = {
      {"first", &a, 1, &one, true},
      {"again", &a, 1, &one, false},
      {"otherKey", &a, 2, &two, true},
      {"firstKeyAfterOther", &a, 1, &one, true},
      {"otherTableSameKey", &b, 1, &two, true},
      {"backToFirstTable", &a, 1, &one, true},
      {"keptAgain", &a, 1, &one, false, 2},
      {"afterRemovalOfAnother", &a, 1, &one, true, 1},
      {"removedKey", &a, 1, nullptr, true},
      {"missingNotKept", &a, 1, nullptr, true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.zName);
    const int nBefore = s.pTable->nLookups;
    EXPECT_EQ(s.pTable->find(s.key), s.pWant);
    EXPECT_EQ(s.pTable->nLookups > nBefore, s.bAsked);
    if (s.removeFromA != 0) a.remove(s.removeFromA);
  }
}

// A table made where another was freed does not take the freed one's lookups, and each thread
// keeps its own.
TEST(LastFound, ANewTableAndAnotherThreadAskTheirTable) {
  int one = 1;
  int two = 2;
  std::optional<Table> table(std::in_place);
  table->aEntry = {{1, &one}};
  EXPECT_EQ(table->find(1), &one);
  table.emplace();  // the first one freed, the new one in its storage
  table->aEntry = {{1, &two}};
  EXPECT_EQ(table->find(1), &two);
  EXPECT_EQ(table->nLookups, 1);
  int* pOther = nullptr;
  std::thread([&] { pOther = table->find(1); }).join();
  EXPECT_EQ(pOther, &two);
  EXPECT_EQ(table->nLookups, 2);
  EXPECT_EQ(table->find(1), &two);
  EXPECT_EQ(table->nLookups, 2);
}

}  // namespace
}  // namespace rt
