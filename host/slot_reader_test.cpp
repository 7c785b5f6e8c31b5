// The statement-node reader: which names convert to a slot or a flag (checked at compile time),
// and what each reader gives for a given, a missing and an out-of-range slot.

#include "host/slot_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <vector>

namespace {

enum class TestSlot : int { kCount = 1, kList = 2, kNumbers = 3, kAbsent = 4, kBeyond = 9 };
enum class TestFlag : int { kFirst = 0, kTenth = 9 };
enum class Undeclared : int { kOne = 1 };

}  // namespace

template <>
struct host::IsSlotName<TestSlot> : std::true_type {};
template <>
struct host::IsFlagName<TestFlag> : std::true_type {};

namespace {

// A slot or a flag is named by an enum that declares itself one; a bare number, an enum that
// declares nothing, and a flag name where a slot is wanted (or the reverse) do not convert.
static_assert(std::is_convertible_v<TestSlot, host::Slot>);
static_assert(std::is_convertible_v<TestFlag, host::Flag>);
static_assert(!std::is_convertible_v<int, host::Slot>);
static_assert(!std::is_convertible_v<int, host::Flag>);
static_assert(!std::is_constructible_v<host::Slot, int>);
static_assert(!std::is_constructible_v<host::Flag, int>);
static_assert(!std::is_convertible_v<Undeclared, host::Slot>);
static_assert(!std::is_convertible_v<Undeclared, host::Flag>);
static_assert(!std::is_convertible_v<TestFlag, host::Slot>);
static_assert(!std::is_convertible_v<TestSlot, host::Flag>);
static_assert(host::Slot::numbered(7).k == 7);

// A node of five slots: slot 1 a number, 2 a variable list, 3 a number list, 4 not given.
struct Node {
  std::vector<int32_t> aVar{4, 2, 9};
  std::vector<double> aNumber{0.5, 1.5};
  host::OptionSlot aSlot[5]{};
  host::StatementNode node{};

  Node() {
    aSlot[1].bGiven = 1;
    aSlot[1].value.dValue = 12.5;
    aSlot[2].bGiven = static_cast<uint8_t>(host::ListKind::kVariables);
    aSlot[2].value.nCount = static_cast<int32_t>(aVar.size());
    aSlot[2].pData = aVar.data();
    aSlot[3].bGiven = static_cast<uint8_t>(host::ListKind::kNumbers);
    aSlot[3].value.nCount = static_cast<int32_t>(aNumber.size());
    aSlot[3].pData = aNumber.data();
    aSlot[4].value.nCount = 3;  // filled but not given: readers of given slots ignore it
    aSlot[4].pData = aVar.data();
    node.aSlot = aSlot;
    node.nSlot = 5;
    host::set_node_flag(node, 9);
  }
};

TEST(SlotReader, ReadsGivenSlotsAndIgnoresTheOthers) {
  const Node n;
  EXPECT_TRUE(host::given(n.node, TestSlot::kCount));
  EXPECT_FALSE(host::given(n.node, TestSlot::kAbsent));
  EXPECT_FALSE(host::given(n.node, TestSlot::kBeyond));
  EXPECT_EQ(host::number_or(n.node, TestSlot::kCount, -1), 12.5);
  EXPECT_EQ(host::number_or(n.node, TestSlot::kAbsent, -1), -1);
  EXPECT_EQ(host::number_or(n.node, TestSlot::kBeyond, -1), -1);

  const auto aVar = host::int_list(n.node, TestSlot::kList);
  EXPECT_EQ(std::vector<int32_t>(aVar.begin(), aVar.end()), n.aVar);
  const auto aNumber = host::number_list(n.node, TestSlot::kNumbers);
  EXPECT_EQ(std::vector<double>(aNumber.begin(), aNumber.end()), n.aNumber);
  EXPECT_TRUE(host::int_list(n.node, TestSlot::kAbsent).empty());
  EXPECT_TRUE(host::number_list(n.node, TestSlot::kBeyond).empty());

  EXPECT_TRUE(host::given_as(n.node, TestSlot::kNumbers, host::ListKind::kNumbers));
  EXPECT_FALSE(host::given_as(n.node, TestSlot::kList, host::ListKind::kNumbers));
  EXPECT_FALSE(host::given_as(n.node, TestSlot::kAbsent, host::ListKind::kVariables));

  EXPECT_TRUE(host::flag(n.node, TestFlag::kTenth));
  EXPECT_FALSE(host::flag(n.node, TestFlag::kFirst));
}

TEST(SlotReader, SlotAtGivesFilledSlotsWhetherGivenOrNot) {
  Node n;
  EXPECT_EQ(host::slot_at(n.node, TestSlot::kAbsent), &n.aSlot[4]);
  EXPECT_EQ(host::slot_at(n.node, host::Slot::numbered(0)), &n.aSlot[0]);
  EXPECT_EQ(host::slot_at(n.node, host::Slot::numbered(5)), nullptr);
  EXPECT_EQ(host::slot_at(n.node, host::Slot::numbered(-1)), nullptr);
  n.node.aSlot = nullptr;
  EXPECT_EQ(host::slot_at(n.node, TestSlot::kCount), nullptr);
  EXPECT_FALSE(host::given(n.node, TestSlot::kCount));
}

}  // namespace
