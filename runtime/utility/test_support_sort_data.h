#pragma once
// Records for the tests and the benchmark of the sort: random keys with many repeats, missing and
// special missing values, and the order std::stable_sort gives them under the module's record
// compare (record::wzbcoff with a double field), which the sort must reproduce.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "record/fixed_width.h"
#include "runtime/base/number_text.h"

namespace vutest::sort_data {

// A key drawn from a small pool, so that equal keys are common.
inline double random_key(std::mt19937_64& random) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double aPool[] = {rt::missing_value(),
                          rt::special_missing('_'),
                          rt::special_missing('A'),
                          rt::special_missing('Z'),
                          -kInf,
                          kInf,
                          -1,
                          0.0,
                          -0.0,
                          2.5,
                          1e10,
                          -3e-5};
  std::uniform_int_distribution<int> pick(0, 21);
  const int i = pick(random);
  return i < 12 ? aPool[i] : static_cast<double>(i - 12);
}

// nRecord records of nLength bytes, back to back: random keys at the key offsets, random bytes
// elsewhere.
inline std::vector<char> random_records(int64_t nRecord, int64_t nLength,
                                        const std::vector<int64_t>& aKeyOffset, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<char> a(static_cast<size_t>(nRecord * nLength));
  for (int64_t i = 0; i < nRecord; ++i) {
    char* pRecord = &a[i * nLength];
    for (int64_t b = 0; b < nLength; ++b) pRecord[b] = static_cast<char>(random() & 0xFF);
    for (int64_t offset : aKeyOffset) {
      const double key = random_key(random);
      std::memcpy(pRecord + offset, &key, 8);
    }
  }
  return a;
}

// The records in the order std::stable_sort gives them, comparing the keys in turn with the
// module's record compare.
inline std::vector<char> expected_order(const std::vector<char>& aInput, int64_t nLength,
                                        const std::vector<int64_t>& aKeyOffset) {
  const int64_t nRecord = static_cast<int64_t>(aInput.size()) / nLength;
  std::vector<int64_t> aIndex(static_cast<size_t>(nRecord));
  std::iota(aIndex.begin(), aIndex.end(), 0);
  std::stable_sort(aIndex.begin(), aIndex.end(), [&](int64_t a, int64_t b) {
    for (int64_t offset : aKeyOffset) {
      const int c =
          record::wzbcoff(&aInput[a * nLength], &aInput[b * nLength], -1, static_cast<int>(offset));
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<char> aOut;
  aOut.reserve(aInput.size());
  for (int64_t i : aIndex) {
    aOut.insert(aOut.end(), aInput.begin() + i * nLength, aInput.begin() + (i + 1) * nLength);
  }
  return aOut;
}

}  // namespace vutest::sort_data
