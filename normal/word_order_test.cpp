// Tests of normal/word_order.h: the radix order and the comparison order of records by their
// pattern words, each against a stable sort of the words as written here.
#include "normal/word_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace normal {
namespace {

// The words of records over nVar variables as the reading pass makes them: per word of 51
// variables the sum of 2^(50 - j) over its missing variables j, the double's bits as an integer.
std::vector<uint64_t> pattern_words(const std::vector<std::vector<int>>& aMissing, int nVar) {
  const int nWord = (nVar + 50) / 51;
  std::vector<uint64_t> aWord;
  for (const std::vector<int>& aRecord : aMissing) {
    std::vector<double> aSum(static_cast<size_t>(nWord), 0.0);
    for (const int p : aRecord) aSum[static_cast<size_t>(p / 51)] += std::ldexp(1.0, 50 - p % 51);
    for (const double x : aSum) aWord.push_back(std::bit_cast<uint64_t>(x));
  }
  return aWord;
}

// The order as a stable sort by the words (the first the most significant) gives it.
std::vector<int64_t> reference_order(const std::vector<uint64_t>& aWord, int nWord) {
  std::vector<int64_t> aOrder(aWord.size() / static_cast<size_t>(nWord));
  std::iota(aOrder.begin(), aOrder.end(), int64_t{0});
  std::stable_sort(aOrder.begin(), aOrder.end(), [&](int64_t a, int64_t b) {
    return std::lexicographical_compare(aWord.begin() + a * nWord, aWord.begin() + (a + 1) * nWord,
                                        aWord.begin() + b * nWord, aWord.begin() + (b + 1) * nWord);
  });
  return aOrder;
}

// Records whose missing variables follow a pattern of the record number: none missing, one
// missing, all but one missing, and a few sets that many records share.
std::vector<std::vector<int>> mixed_patterns(int nRecord, int nVar) {
  std::vector<std::vector<int>> aMissing(static_cast<size_t>(nRecord));
  for (int r = 0; r < nRecord; ++r) {
    std::vector<int>& a = aMissing[static_cast<size_t>(r)];
    switch (r * 7 % 5) {
      case 0:
        break;
      case 1:
        a.push_back(r % nVar);
        break;
      case 2:
        for (int p = 0; p < nVar; ++p) {
          if (p != r % nVar) a.push_back(p);
        }
        break;
      default:
        for (int p = r % 3; p < nVar; p += 3 + r % 2) a.push_back(p);
        break;
    }
  }
  return aMissing;
}

TEST(WordOrder, RadixAndComparisonGiveTheStableOrderOfTheWords) {
  struct Case {
    const char* zName;
    int nVar;
    std::vector<std::vector<int>> aMissing;
  };
  const std::vector<std::vector<int>> aTwoPatterns = [] {
    std::vector<std::vector<int>> a(5000);
    for (size_t r = 0; r < a.size(); r += 3) a[r] = {1};
    return a;
  }();
  const Case kCases[] = {
      {"none", 0, {}},
      {"one record", 3, {{1}}},
      {"every record complete", 4, std::vector<std::vector<int>>(3000)},
      {"two patterns, many records each", 2, aTwoPatterns},
      {"20 variables", 20, mixed_patterns(5000, 20)},
      {"51 variables: one full word", 51, mixed_patterns(3000, 51)},
      {"120 variables: three words", 120, mixed_patterns(4000, 120)},
      {"few records, three words", 120, mixed_patterns(40, 120)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const int nWord = std::max(1, (c.nVar + 50) / 51);
    const std::vector<uint64_t> aWord =
        c.nVar == 0 ? std::vector<uint64_t>{} : pattern_words(c.aMissing, c.nVar);
    const std::vector<int64_t> aWant = reference_order(aWord, nWord);
    const size_t n = aWant.size();
    std::vector<int64_t> aRadix(n), aScratch(n), aCompared(n), aChosen(n);
    order_by_words_radix(aWord, nWord, aRadix, aScratch);
    order_by_words_compared(aWord, nWord, aCompared);
    order_by_words(aWord, nWord, aChosen, aScratch);
    EXPECT_EQ(aRadix, aWant);
    EXPECT_EQ(aCompared, aWant);
    EXPECT_EQ(aChosen, aWant);
  }
}

}  // namespace
}  // namespace normal
