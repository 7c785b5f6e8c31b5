// Tests of record/statement_lists.h (the readers of a statement node's lists): NameLists,
// PairLists.
#include "record/statement_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/parse.h"

namespace {

// Name lists of one, two and three blocks: name n is found by the blocks' last-name indexes.
TEST(NameLists, ZgetnmrAcrossBlocks) {
  struct Block {
    alignas(8) uint8_t aByte[96] = {};
    host::NameListBlock* get() { return reinterpret_cast<host::NameListBlock*>(aByte); }
  };
  auto fill = [](Block& block, int64_t iLast, const std::vector<std::string>& aName) {
    uint8_t* p = block.get()->aName;
    for (const std::string& z : aName) {
      *p = static_cast<uint8_t>(z.size());
      std::memcpy(p + 1, z.data(), z.size());
      p += 1 + z.size();
    }
    block.get()->iLastName = iLast;
  };
  auto name = [](const host::NameList* pList, int64_t n) {
    const char* pText = nullptr;
    int nLen = -1;
    if (record::zgetnmr(pList, n, &pText, &nLen) != 0) return std::string("<none>");
    return std::string(pText, nLen);
  };
  Block b1, b2, b3;
  fill(b1, 2, {"alpha", "b", "gamma"});
  EXPECT_EQ(name(b1.get(), 0), "alpha");
  EXPECT_EQ(name(b1.get(), 2), "gamma");
  EXPECT_EQ(name(b1.get(), 3), "<none>");
  fill(b2, 3, {"delta"});
  b1.get()->pNext = b2.get();
  EXPECT_EQ(name(b1.get(), 3), "delta");
  EXPECT_EQ(name(b1.get(), 4), "<none>");
  fill(b3, 5, {"e", "zeta"});
  b2.get()->pNext = b3.get();
  EXPECT_EQ(name(b1.get(), 1), "b");
  EXPECT_EQ(name(b1.get(), 4), "e");
  EXPECT_EQ(name(b1.get(), 5), "zeta");
  EXPECT_EQ(name(b1.get(), 6), "<none>");
  EXPECT_EQ(name(nullptr, 0), "<none>");
  const char* pUntouched = "x";
  int nUntouched = 7;
  EXPECT_EQ(record::zgetnmr(b1.get(), 9, &pUntouched, &nUntouched), 1);
  EXPECT_EQ(nUntouched, 7);
}

// The COV pair-list readers on a slot built by hand: an absent slot has no tokens; token i is
// read as written; an index outside the list gives 1 and leaves the outputs untouched.
TEST(PairLists, ZparmnAndZparmReadTheTokenList) {
  host::PairToken aToken[3] = {{1, "a"}, {1, "*"}, {3, "Bcd"}};
  host::OptionSlot slot{};
  EXPECT_EQ(record::zparmn(slot), 0);
  slot.pData = aToken;
  slot.value.nCount = 3;
  EXPECT_EQ(record::zparmn(slot), 0) << "not given";
  slot.bGiven = static_cast<uint8_t>(host::ListKind::kTokens);
  EXPECT_EQ(record::zparmn(slot), 3);
  std::vector<std::string> aRead;
  const char* pText = nullptr;
  int nLen = 0;
  for (int i = 0; record::zparm(slot, i, &pText, &nLen) == 0; ++i) aRead.emplace_back(pText, nLen);
  EXPECT_EQ(aRead, (std::vector<std::string>{"a", "*", "Bcd"}));
  for (int i : {-1, 3}) {
    const char* pUntouched = "x";
    int nUntouched = 7;
    EXPECT_EQ(record::zparm(slot, i, &pUntouched, &nUntouched), 1);
    EXPECT_EQ(nUntouched, 7);
  }
}

}  // namespace
