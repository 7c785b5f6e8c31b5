// Tests of runtime/parse/engine.h (The parse engine: a table-driven LL(1) parser over the grammar
// tables the module hands it in its ParserControl): TokenServices, VariableLists.
#include "runtime/parse/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/services.h"
#include "runtime/data/data_source.h"
#include "tests/support/host_fixture.h"

namespace {

using rt::parse::MemoryDataSource;

// Sets up a data set for the variable-list services and checks them and the token services. While
// a VariableLists fixture lives, its MemoryDataSource is the parse engine's data source, holding
// data set USER.X with seven variables of which b and xc are character; the destructor restores
// the source that was there before. The add helper runs zaddvar inside a host step on a fresh list
// and returns the 1-based variable numbers the list ends up holding. ZaddvarModes drives each mode
// add_variables handles through a case table, ZaddlstGrowsByDoubling checks list growth, and
// NamesNumbersAndPeeking reads the tokens of one fixed statement.
class VariableLists : public ::testing::Test {
 protected:
  // pPrevious_ is declared after source_, so source_ is already constructed when its address is
  // installed here.
  VariableLists() : pPrevious_(rt::parse::set_data_source(&source_)) {
    source_.add("USER.X", {{"a", false},
                           {"b", true},
                           {"c", false},
                           {"x1", false},
                           {"x2", false},
                           {"x3", false},
                           {"xc", true}});
  }
  ~VariableLists() override { rt::parse::set_data_source(pPrevious_); }

  // The variable numbers zaddvar puts in a fresh list, or the status.
  std::vector<int> add(const char* zFirst, const char* zSecond, host::VariableItem mode,
                       int* pStatus) {
    std::vector<int> aNumber;
    host_.expect_step([&] {
      // The open happens inside the step because zaddvar grows the list in the running step's
      // pool, and step_pool refuses to work without a step.
      const host::Handle dataSet = source_.open_input({"", "X", ""}, {}, nullptr);
      // A zero slot has no data and no capacity, so the first append grows it to 10 items.
      host::OptionSlot list{};
      *pStatus =
          rt::svc::zaddvar(dataSet, &list, 3, 0, zFirst, static_cast<int>(strlen(zFirst)), zSecond,
                           static_cast<int>(strlen(zSecond)), static_cast<int>(mode));
      // Items are int32 variable numbers, the size append_variable writes.
      for (int i = 0; i < list.value.nCount; ++i) {
        aNumber.push_back(static_cast<int32_t*>(list.pData)[i]);
      }
    });
    return aNumber;
  }

  vutest::HostFixture host_;
  MemoryDataSource source_;
  rt::parse::DataSource* pPrevious_;
};

// Expected numbers are positions in USER.X (a=1 ... xc=7).
TEST_F(VariableLists, ZaddvarModes) {
  using host::VariableItem;
  struct Case {
    const char* zName;
    const char* zFirst;
    const char* zSecond;
    host::VariableItem mode;
    int status;
    std::vector<int> aWant;
  };
  // Traces: numberedRangeGap fails on x4, the second name, so status is 3, and nothing is added
  // because found items are appended only after the whole range resolves. numberedRangePrefixes
  // has prefixes x and c, giving 4. characterOfRange keeps only the character variables of a..xc,
  // which are b=2 and xc=7.
  const std::vector<Case> kCases = {
      {"oneName", "C", "", VariableItem::kName, 0, {3}},
      {"unknownName", "q", "", VariableItem::kName, 2, {}},
      {"numberedRange", "x1", "x3", VariableItem::kNumbered, 0, {4, 5, 6}},
      {"numberedRangeDown", "x3", "x1", VariableItem::kNumbered, 0, {6, 5, 4}},
      {"numberedRangeGap", "x1", "x4", VariableItem::kNumbered, 3, {}},
      {"numberedRangePrefixes", "x1", "c3", VariableItem::kNumbered, 4, {}},
      {"positionalRange", "a", "x1", VariableItem::kPositions, 0, {1, 2, 3, 4}},
      {"positionalRangeBackwards", "x1", "a", VariableItem::kPositions, 4, {}},
      {"numericOfRange", "a", "x1", VariableItem::kNumericPositions, 0, {1, 3, 4}},
      {"characterOfRange", "a", "xc", VariableItem::kCharacterPositions, 0, {2, 7}},
      {"prefix", "x", "", VariableItem::kPrefix, 0, {4, 5, 6, 7}},
      {"prefixWithoutMatch", "z", "", VariableItem::kPrefix, 5, {}},
      {"allNumeric", "", "", VariableItem::kAllNumeric, 0, {1, 3, 4, 5, 6}},
      {"allCharacter", "", "", VariableItem::kAllCharacter, 0, {2, 7}},
      {"all", "", "", VariableItem::kAll, 0, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Starting at -1 means a step that never ran shows up as a mismatch, not as a 0 success.
    int status = -1;
    EXPECT_EQ(add(c.zFirst, c.zSecond, c.mode, &status), c.aWant);
    EXPECT_EQ(status, c.status);
  }
  int status = -1;
  host_.expect_step([&] {
    host::OptionSlot list{};
    // Handle 0 makes add_variables return 1 before the data source is asked for anything.
    status = rt::svc::zaddvar(0, &list, 3, 0, "a", 1, nullptr, 0, 1);
  });
  EXPECT_EQ(status, 1) << "no data set";
}

TEST_F(VariableLists, ZaddlstGrowsByDoubling) {
  host_.expect_step([&] {
    host::OptionSlot list{};
    // A null list or a non-positive item size returns -1 before the pool is touched.
    EXPECT_EQ(rt::svc::zaddlst(nullptr, 4), -1);
    EXPECT_EQ(rt::svc::zaddlst(&list, 0), -1);
    for (int i = 0; i < 25; ++i) {
      // Each call returns the new item's 0-based index, which is the count before the call.
      ASSERT_EQ(rt::svc::zaddlst(&list, 4), i);
      static_cast<int32_t*>(list.pData)[i] = i * 10;
    }
    EXPECT_EQ(list.value.nCount, 25);
    // The 1st item grows capacity 0 to 10, the 11th grows it to 20, and the 21st grows it to 40.
    EXPECT_EQ(host::list_capacity(list), 40) << "10, then 20, then 40";
    for (int i = 0; i < 25; ++i) EXPECT_EQ(static_cast<int32_t*>(list.pData)[i], i * 10);

    // A list another service filled (a count, no capacity) grows past its count.
    host::OptionSlot filled{};
    // Capacity stays 0 while the count is 50, so grown_capacity starts at 10 and doubles while the
    // value is at most 50: 20, 40, then 80.
    auto* pItems = static_cast<int32_t*>(
        rt::current_session().step()->pools().general().allocate(int64_t{50} * 4, 0));
    for (int i = 0; i < 50; ++i) pItems[i] = i;
    filled.value.nCount = 50;
    filled.pData = pItems;
    ASSERT_EQ(rt::svc::zaddlst(&filled, 4), 50);
    EXPECT_GE(host::list_capacity(filled), 51);
    // The reallocation keeps the items already written.
    EXPECT_EQ(static_cast<int32_t*>(filled.pData)[49], 49);
  });
}

TEST(TokenServices, NamesNumbersAndPeeking) {
  vutest::HostFixture host;
  host.expect_step(
      [&] {
        host::TokenAnchor* pAnchor = rt::svc::xtanch();
        // xtanch hands back the step's anchor, so two calls within one step give the same pointer.
        EXPECT_EQ(pAnchor, rt::svc::xtanch()) << "one anchor per step";
        host::Token* pFirst = pAnchor->after(nullptr, nullptr);
        ASSERT_NE(pFirst, nullptr);
        char aName[40] = {};
        // The name is copied as written, keeping its mixed case, and without a terminator.
        EXPECT_EQ(rt::svc::xtoknam(pFirst, aName, 32), 4);
        EXPECT_EQ(std::string(aName, 4), "VaR1");
        // With room for 2 bytes, two bytes are still copied, but the full length 4 does not fit.
        EXPECT_EQ(rt::svc::xtoknam(pFirst, aName, 2), -1) << "longer than the room given";
        host::Token* pNext = rt::svc::yttkpk(pAnchor, pFirst, nullptr);
        ASSERT_NE(pNext, nullptr);
        // For a name literal, xtoknam gives the inner text, without the quotes or the n suffix.
        EXPECT_EQ(rt::svc::xtoknam(pNext, aName, 32), 5) << "a name literal gives its text";
        EXPECT_EQ(std::string(aName, 5), "x y z");
        host::Token* pNumber = rt::svc::yttkpk(pAnchor, pNext, nullptr);
        EXPECT_EQ(rt::svc::xtoknum(pNumber), 2.5);
        // After 2.5 comes the semicolon, and nothing follows that.
        EXPECT_EQ(rt::svc::yttkpk(pAnchor, rt::svc::yttkpk(pAnchor, pNumber, nullptr), nullptr),
                  nullptr);
        // xttkcur only reports the anchor's pCurrent.
        EXPECT_EQ(rt::svc::xttkcur(pAnchor), nullptr) << "no look-ahead before a parse";
      },
      "VaR1 'x y z'n 2.5;");
}

}  // namespace
