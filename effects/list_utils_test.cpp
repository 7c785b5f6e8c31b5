// The list utilities on int32 items and on 3-byte items (compared bytewise, not as numbers).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "effects/effects.h"

namespace effects {
namespace {

int32_t cmp(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  return zlstcmp(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                 4);
}
int32_t cmp_mul(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  return zlstcmpMul(a.data(), static_cast<int32_t>(a.size()), b.data(),
                    static_cast<int32_t>(b.size()), 4);
}

// Results read off the definition: m counts the items of a (with repeats) found in b.
TEST(ListUtilities, SetComparison) {
  struct Case {
    const char* zName;
    std::vector<int32_t> a, b;
    int32_t want;
  };
  const Case kCases[] = {
      {"same", {1, 2, 3}, {3, 1, 2}, 0},
      {"subset", {1, 3}, {1, 2, 3}, -1},
      {"superset", {1, 2, 3}, {2}, 1},
      {"overlap", {1, 2}, {2, 3}, 999},
      {"disjoint", {1}, {2}, 999},
      {"bothEmpty", {}, {}, 0},
      {"emptyInside", {}, {4}, -1},
      {"repeatsCountPerOccurrence", {1, 1}, {1, 2}, 0},  // m = 2 = na = nb
      {"repeatsInsideLarger", {1, 1}, {1, 2, 3}, -1},    // m = 2 = na < nb
      {"repeatsOutside", {1, 1, 4}, {1}, 1},             // m = 2 < na, m >= nb
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(cmp(c.a, c.b), c.want);
  }
}

TEST(ListUtilities, MultisetComparison) {
  EXPECT_EQ(cmp_mul({1, 1, 2}, {2, 1, 1}), 0);
  EXPECT_EQ(cmp_mul({1, 1}, {1, 1, 2}), -1);
  // m = 1 (only 2 has the same multiplicity), na = 3, nb = 2: neither.
  EXPECT_EQ(cmp_mul({1, 1, 2}, {1, 2}), 999);
}

TEST(ListUtilities, MembershipMultiplicityAndJoin) {
  const std::vector<int32_t> a = {5, 7, 5, 9};
  const int32_t n = static_cast<int32_t>(a.size());
  const int32_t seven = 7;
  const int32_t eight = 8;
  const int32_t five = 5;
  EXPECT_EQ(zlstmem(a.data(), n, &seven, 4), 1);
  EXPECT_EQ(zlstmem(a.data(), n, &eight, 4), n);
  EXPECT_EQ(zlstmul(a.data(), n, &five, 4), 2);
  EXPECT_EQ(zlstmul(a.data(), n, &eight, 4), 0);
  const std::vector<int32_t> b = {9, 5};
  int32_t ia[8] = {};
  int32_t ib[8] = {};
  ASSERT_EQ(zlstjn(a.data(), n, ia, b.data(), 2, ib, 4), 3);
  EXPECT_EQ(std::vector<int32_t>(ia, ia + 3), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(std::vector<int32_t>(ib, ib + 3), (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(zlstjn(a.data(), n, nullptr, b.data(), 2, nullptr, 4), 3);
  int32_t untouched = -1;
  EXPECT_EQ(zlstjn(a.data(), 0, &untouched, b.data(), 2, &untouched, 4), 0);
  EXPECT_EQ(zlstjn(a.data(), n, &untouched, b.data(), 0, &untouched, 4), 0);
  EXPECT_EQ(untouched, -1);
}

// Items are bytes: "ab\0" and "ab\1" differ, whatever they mean as numbers.
TEST(ListUtilities, ItemsAreComparedBytewise) {
  const char aItems[] = {'a', 'b', 0, 'a', 'b', 1, 'c', 'd', 0};
  const char want[] = {'a', 'b', 1};
  EXPECT_EQ(zlstmem(aItems, 3, want, 3), 1);
  EXPECT_EQ(zlstcmp(aItems, 1, aItems + 3, 1, 3), 999);
  EXPECT_EQ(zlstcmp(aItems, 1, aItems, 3, 3), -1);
}

}  // namespace
}  // namespace effects
