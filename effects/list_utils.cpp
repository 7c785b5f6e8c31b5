// Comparisons on arrays of fixed-size items (runs of `size` bytes compared bytewise): membership,
// multiplicity, set and multiset comparison, name-list lookup and the equal-item join.

#include <cstring>

#include "effects/effects.h"
#include "record/statement_lists.h"

namespace effects {

namespace {

// The byte offset is computed in 64 bits, so i * size cannot overflow int32 on large arrays.
const uint8_t* item(const void* aItems, int32_t i, int32_t size) {
  return static_cast<const uint8_t*>(aItems) + int64_t{i} * size;
}

bool same(const void* aA, int32_t i, const void* aB, int32_t k, int32_t size) {
  return std::memcmp(item(aA, i, size), item(aB, k, size), static_cast<size_t>(size)) == 0;
}

// m counts A's items found in B. When all are found, the result is -1 if B is longer and 0
// otherwise; when some are missing, it is 1 if m still reaches nB and 999 otherwise. For example,
// nA=3, nB=2, m=2 gives 1.
int32_t compare_result(int32_t m, int32_t nA, int32_t nB) {
  if (m == nA) return m < nB ? -1 : 0;
  return m >= nB ? 1 : 999;
}

}  // namespace

// Returns the first matching index, or nItems when the item is absent, so callers test result <
// nItems.
int32_t zlstmem(const void* aItems, int32_t nItems, const void* pItem, int32_t size) {
  for (int32_t i = 0; i < nItems; ++i) {
    if (std::memcmp(item(aItems, i, size), pItem, static_cast<size_t>(size)) == 0) return i;
  }
  return nItems;
}

int32_t zlstmul(const void* aItems, int32_t nItems, const void* pItem, int32_t size) {
  int32_t n = 0;
  for (int32_t i = 0; i < nItems; ++i) {
    if (std::memcmp(item(aItems, i, size), pItem, static_cast<size_t>(size)) == 0) ++n;
  }
  return n;
}

// Each item of A that occurs anywhere in B counts once, and repeated items in A each count.
int32_t zlstcmp(const void* aA, int32_t nA, const void* aB, int32_t nB, int32_t size) {
  int32_t m = 0;
  for (int32_t i = 0; i < nA; ++i) {
    if (zlstmem(aB, nB, item(aA, i, size), size) < nB) ++m;
  }
  return compare_result(m, nA, nB);
}

// An item counts only when it occurs equally often in both arrays, so duplicates matter.
int32_t zlstcmpMul(const void* aA, int32_t nA, const void* aB, int32_t nB, int32_t size) {
  int32_t m = 0;
  for (int32_t i = 0; i < nA; ++i) {
    const uint8_t* p = item(aA, i, size);
    if (zlstmul(aA, nA, p, size) == zlstmul(aB, nB, p, size)) ++m;
  }
  return compare_result(m, nA, nB);
}

int32_t zlstmel(const host::NameList* pList, int32_t nNames, const char* pText, int32_t nText) {
  for (int32_t i = 0; i < nNames; ++i) {
    const char* pName = nullptr;
    int nName = 0;
    // A failed name fetch ends the search, which then reports not found.
    if (record::zgetnmr(pList, i, &pName, &nName) != 0) break;
    if (nName == nText && std::memcmp(pName, pText, static_cast<size_t>(nText)) == 0) return i;
  }
  return nNames;
}

// Records every equal pair (j, k) with j in the outer loop. ia and ib need room for each pair; a
// null array only skips recording, and the pair is still counted.
int32_t zlstjn(const void* aA, int32_t nA, int32_t* ia, const void* aB, int32_t nB, int32_t* ib,
               int32_t size) {
  int32_t n = 0;
  for (int32_t j = 0; j < nA; ++j) {
    for (int32_t k = 0; k < nB; ++k) {
      if (!same(aA, j, aB, k, size)) continue;
      if (ia != nullptr) ia[n] = j;
      if (ib != nullptr) ib[n] = k;
      ++n;
    }
  }
  return n;
}

}  // namespace effects
