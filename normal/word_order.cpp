// The order of records by their pattern words, then by their place (normal/word_order.h).
#include "normal/word_order.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace normal {

void order_by_words_compared(std::span<const uint64_t> aWord, int32_t nWord,
                             std::span<int64_t> aPlaced) {
  const auto nSize = static_cast<size_t>(nWord);
  std::iota(aPlaced.begin(), aPlaced.end(), int64_t{0});
  std::sort(aPlaced.begin(), aPlaced.end(), [&](int64_t a, int64_t b) {
    const uint64_t* aA = aWord.data() + static_cast<size_t>(a) * nSize;
    const uint64_t* aB = aWord.data() + static_cast<size_t>(b) * nSize;
    for (size_t k = 0; k < nSize; ++k) {
      if (aA[k] != aB[k]) return aA[k] < aB[k];
    }
    return a < b;
  });
}

// Least significant digit first: one counting pass per byte of each word, from the last word's
// lowest byte to the first word's highest. Each pass is stable, so records equal in every byte
// keep the order they started in (by index). A byte that every record shares moves nothing and
// is skipped (most bytes of the pattern words: a word sums a few powers of two).
void order_by_words_radix(std::span<const uint64_t> aWord, int32_t nWord,
                          std::span<int64_t> aPlaced, std::span<int64_t> aScratch) {
  constexpr int kBytes = 8;
  const auto n = static_cast<int64_t>(aPlaced.size());
  const auto nSize = static_cast<size_t>(nWord);
  std::iota(aPlaced.begin(), aPlaced.end(), int64_t{0});
  int64_t* aFrom = aPlaced.data();
  int64_t* aTo = aScratch.data();
  std::vector<std::array<int64_t, 256>> aCount(kBytes);
  for (int32_t k = nWord - 1; k >= 0; --k) {
    for (std::array<int64_t, 256>& a : aCount) a.fill(0);
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t word = aWord[static_cast<size_t>(i) * nSize + static_cast<size_t>(k)];
      for (int b = 0; b < kBytes; ++b) ++aCount[b][(word >> (8 * b)) & 0xFF];
    }
    for (int b = 0; b < kBytes; ++b) {
      std::array<int64_t, 256>& aAt = aCount[b];
      if (std::find(aAt.begin(), aAt.end(), n) != aAt.end()) continue;
      int64_t iAt = 0;
      for (int64_t& c : aAt) {
        const int64_t nDigit = c;
        c = iAt;
        iAt += nDigit;
      }
      for (int64_t i = 0; i < n; ++i) {
        const int64_t iRecord = aFrom[i];
        const uint64_t word = aWord[static_cast<size_t>(iRecord) * nSize + static_cast<size_t>(k)];
        aTo[aAt[(word >> (8 * b)) & 0xFF]++] = iRecord;
      }
      std::swap(aFrom, aTo);
    }
  }
  if (aFrom != aPlaced.data()) std::copy(aFrom, aFrom + n, aPlaced.data());
}

void order_by_words(std::span<const uint64_t> aWord, int32_t nWord, std::span<int64_t> aPlaced,
                    std::span<int64_t> aScratch) {
  if (static_cast<int64_t>(aPlaced.size()) >= kRadixFrom) {
    order_by_words_radix(aWord, nWord, aPlaced, aScratch);
  } else {
    order_by_words_compared(aWord, nWord, aPlaced);
  }
}

}  // namespace normal
