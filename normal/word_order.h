#pragma once
// The order of the pattern sort's records by their pattern words, then by their place: a
// comparison sort, and for many records a stable radix sort of the words' bits that gives the
// same order in time linear in the records. Used by the in-memory pattern sort (pattern_sort.cpp).

#include <cstdint>
#include <span>

namespace normal {

// Puts into aPlaced the record indexes 0..n-1 ordered by their words (record i holds the nWord
// words aWord[i * nWord ...], compared as unsigned integers, the first the most significant),
// equal words by index. aScratch: n indexes of work space for the radix sort. Chooses the radix
// sort from kRadixFrom records on, else the comparison sort; both give the same order.
void order_by_words(std::span<const uint64_t> aWord, int32_t nWord, std::span<int64_t> aPlaced,
                    std::span<int64_t> aScratch);
// The two sorts that order_by_words chooses from (the radix sort needs aScratch).
void order_by_words_compared(std::span<const uint64_t> aWord, int32_t nWord,
                             std::span<int64_t> aPlaced);
void order_by_words_radix(std::span<const uint64_t> aWord, int32_t nWord,
                          std::span<int64_t> aPlaced, std::span<int64_t> aScratch);

// Records from which order_by_words takes the radix sort (below it the histograms would cost more
// than the comparisons).
inline constexpr int64_t kRadixFrom = 2048;

}  // namespace normal
