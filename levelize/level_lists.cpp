// Level lists: turns each class variable's level tree into its LevelList (level texts in the
// order the ORDER letter and DESCENDING give, raw values, a sorted copy of the texts for lookups,
// the reference level, the coding matrix) and each continuous variable's extremes into its
// centre and half range. Called by the driver after the level pass.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/level_threads.h"
#include "levelize/support.h"
#include "numeric/balanced_tree.h"
#include "numeric/orthogonal.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

// One sort record of zlevror: the level's keys and its position before the sort.
struct SortRecord {
  int64_t frequency;
  int64_t firstSeen;
  double rawValue;
  const char* pBytes;  // the formatted key, or a character variable's raw bytes
  int32_t start;
};

int sign_of(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Doubles: every missing value equals every other and sorts below every number.
int compare_doubles(double a, double b) {
  const bool bA = is_missing(a);
  const bool bB = is_missing(b);
  if (bA || bB) return bA && bB ? 0 : (bA ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_bytes(const char* pA, const char* pB, int n) {
  const int c = std::memcmp(pA, pB, static_cast<size_t>(n));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

enum class Key { kText, kRaw, kFirst, kFrequency, kNone };

// The keys of an ORDER letter: (primary, secondary).
void keys_of(int letter, Key* pPrimary, Key* pSecondary) {
  *pSecondary = Key::kNone;
  switch (letter) {
    case 'M':
      *pPrimary = Key::kText;
      break;
    case 'I':
      *pPrimary = Key::kRaw;
      break;
    case 'D':
      *pPrimary = Key::kFirst;
      break;
    case 'F':
      *pPrimary = Key::kFrequency;
      break;
    case 'X':
      *pPrimary = Key::kFrequency;
      *pSecondary = Key::kText;
      break;
    case 'Y':
      *pPrimary = Key::kFrequency;
      *pSecondary = Key::kFirst;
      break;
    default:
      *pPrimary = Key::kFrequency;
      *pSecondary = Key::kRaw;
      break;  // 'Z'
  }
}

int compare_key(Key key, const SortRecord& a, const SortRecord& b, bool bNumeric, int nBytes) {
  switch (key) {
    case Key::kText:
      return compare_bytes(a.pBytes, b.pBytes, nBytes);
    case Key::kRaw:
      return bNumeric ? compare_doubles(a.rawValue, b.rawValue)
                      : compare_bytes(a.pBytes, b.pBytes, nBytes);
    case Key::kFirst:
      return sign_of(a.firstSeen, b.firstSeen);
    case Key::kFrequency:
      return sign_of(a.frequency, b.frequency);
    case Key::kNone:
      break;
  }
  return 0;
}

bool valid_order(int letter) {
  return letter == 'M' || letter == 'F' || letter == 'D' || letter == 'X' || letter == 'Y' ||
         letter == 'Z' || letter == 'I';
}

// Fills the coding matrix of parameterization `code` (n levels, reference r), then centres its
// columns, orthonormalises them (modified Gram-Schmidt) and scales by sqrt(n).
void fill_coding(host::MemoryPool* pPool, const LevVariable& var, LevelList& list, int code) {
  const int n = list.nLevel;
  const int p = n - 1;
  const int r = list.iReference;
  double* m = list.aCoding;
  for (int i = 0; i < n; ++i) {
    double* row = m + static_cast<int64_t>(i) * p;
    switch (code) {
      case 1:
      case 3:
        if (i < r) {
          row[i] = 1;
        } else if (i == r) {
          if (code == 1) std::fill(row, row + p, -1.0);
        } else {
          row[i - 1] = 1;
        }
        break;
      case 5: {
        const double half = p / 2.0;
        const double x = is_numeric(var) ? list.aRaw[i].value : (i - half) / half;
        if (x != 0) {
          for (int j = 0; j < p; ++j) row[j] = std::pow(x, j + 1);
        }
        break;
      }
      case 8:
        for (int j = 0; j < i && j < p; ++j) row[j] = 1;
        break;
      case 10: {
        const double s = std::sqrt(1.5 * n / (static_cast<double>(n) * n - 1));
        for (int j = 0; j < p; ++j) row[j] = j < i ? s : -s;
        break;
      }
      default:
        break;
    }
  }
  for (int j = 0; j < p; ++j) {
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += m[static_cast<int64_t>(i) * p + j];
    mean /= n;
    for (int i = 0; i < n; ++i) m[static_cast<int64_t>(i) * p + j] -= mean;
  }
  double* r2 = pool_array<double>(pPool, static_cast<int64_t>(p) * (p + 1) / 2);
  if (r2 == nullptr) return;
  numeric::zgsorth(n, p, m, m, r2);
  pool_free(pPool, r2);
  const double scale = std::sqrt(static_cast<double>(n));
  for (int64_t i = 0; i < static_cast<int64_t>(n) * p; ++i) m[i] *= scale;
}

}  // namespace

std::string prepared_text(const char* pText, int nText, bool bKeepLeading) {
  if (pText == nullptr || nText <= 0) return std::string();
  int iFirst = 0;
  if (!bKeepLeading) {
    while (iFirst < nText && pText[iFirst] == ' ') ++iFirst;
  }
  int iEnd = nText;
  while (iEnd > iFirst && pText[iEnd - 1] == ' ') --iEnd;
  return std::string(pText + iFirst, static_cast<size_t>(iEnd - iFirst));
}

LevelList* level_list_of(host::MemoryPool* pPool, LevVariable* pVar) {
  if (pVar->levels == nullptr) pVar->levels = pool_array<LevelList>(pPool, 1);
  return pVar->levels;
}

void release_level_arrays(host::MemoryPool* pPool, LevelList* pList) {
  if (pList == nullptr) return;
  pool_release(pPool, pList->aText);
  pool_release(pPool, pList->aSorted);
  pool_release(pPool, pList->aSortedLevel);
  pool_release(pPool, pList->aRaw);
  pool_release(pPool, pList->aFrequency);
  pool_release(pPool, pList->aCoding);
  pool_release(pPool, pList->pTextBytes);
  pool_release(pPool, pList->pRawBytes);
  pList->nLevel = 0;
  pList->iReference = 0;
}

int32_t zlevlls(host::MemoryPool* pPool, LevReadState* pState, LevModel* pModel, int k,
                LevelList* pList) {
  LevVariable& var = pModel->classVars[k];
  LevelList& list = *pList;
  const int n = pState->aLevelCount[k];
  const int w = var.width;
  release_level_arrays(pPool, pList);
  host::ztrelst(reinterpret_cast<void**>(&pState->aTree[k]));

  list.nWidth = w;
  list.aText = pool_array<char*>(pPool, n);
  list.pTextBytes = pool_array<char>(pPool, static_cast<int64_t>(n) * w, kPlain);
  list.aSorted = pool_array<char*>(pPool, n);
  list.aSortedLevel = pool_array<int32_t>(pPool, n);
  list.aRaw = pool_array<LevelRaw>(pPool, n);
  list.aFrequency = pool_array<int64_t>(pPool, n);
  const bool bCharacter = !is_numeric(var);
  const int nRaw = bCharacter ? var.descriptor->length : 0;
  if (bCharacter) list.pRawBytes = pool_array<char>(pPool, static_cast<int64_t>(n) * nRaw, kPlain);
  if (list.aText == nullptr || list.pTextBytes == nullptr || list.aSorted == nullptr ||
      list.aSortedLevel == nullptr || list.aRaw == nullptr || list.aFrequency == nullptr ||
      (bCharacter && list.pRawBytes == nullptr)) {
    return 0;
  }
  list.nLevel = n;

  int i = 0;
  for (auto* pNode = reinterpret_cast<LevelNode*>(pState->aTree[k]); pNode != nullptr && i < n;
       pNode = reinterpret_cast<LevelNode*>(pNode->header.left), ++i) {
    char* pText = list.pTextBytes + static_cast<int64_t>(i) * w;
    std::memcpy(pText, reinterpret_cast<const char*>(pNode) + pState->keyOffset,
                static_cast<size_t>(w));
    if (var.keepLeadingBlanks == 0) record::wzstjls(pText, w, 'l', nullptr, nullptr);
    list.aText[i] = pText;
    list.aFrequency[i] = pNode->frequency;
    if (bCharacter) {
      char* pRaw = list.pRawBytes + static_cast<int64_t>(i) * nRaw;
      std::memset(pRaw, ' ', static_cast<size_t>(nRaw));
      if (pNode->pRawText != nullptr) {
        std::memcpy(pRaw, pNode->pRawText, static_cast<size_t>(std::min(nRaw, pNode->nRawLength)));
      }
      list.aRaw[i].pText = pRaw;
      list.aRaw[i].nLength = nRaw;
    } else {
      list.aRaw[i].value = pNode->rawValue;
    }
  }

  zlevror(pPool, pState, pModel, k, pList, 'L');
  index_raw_caches(pState, k, pList);

  // Sorted texts for lookups: Shell sort with gaps n/2, n/4, ..., 1.
  for (int j = 0; j < n; ++j) {
    list.aSorted[j] = list.aText[j];
    list.aSortedLevel[j] = j;
  }
  for (int gap = n / 2; gap > 0; gap /= 2) {
    for (int a = gap; a < n; ++a) {
      for (int j = a - gap; j >= 0 && std::memcmp(list.aSorted[j], list.aSorted[j + gap], w) > 0;
           j -= gap) {
        std::swap(list.aSorted[j], list.aSorted[j + gap]);
        std::swap(list.aSortedLevel[j], list.aSortedLevel[j + gap]);
      }
    }
  }
  return n;
}

namespace {

// Replaces an ORDER letter, reference mode or DESCENDING flag that is not valid by its default.
void settle_order_options(LevVariable& var, const LevModel& model, int n) {
  if (!valid_order(var.order)) var.order = model.defaultOrder;
  if (var.reference != -1 && var.reference != -2 && var.reference != -3 &&
      (var.reference < 0 || var.reference >= n)) {
    var.reference = -2;
  }
  if (var.descending != 0 && var.descending != 1) var.descending = 0;
}

// How a variable's levels are sorted: the ORDER letter in effect, whether ORDER=M stands for
// the internal order (a numeric variable without a format), and whether any sort is needed
// (ascending ORDER=M keeps the tree order).
struct SortPlan {
  int letter;
  bool bNumericAsInternal;
  bool bSort;
};

SortPlan sort_plan_of(const LevVariable& var) {
  SortPlan plan{var.order, false, true};
  if (plan.letter != 'M') return plan;
  const bool bHasFormat = var.descriptor != nullptr && var.descriptor->formatNameLength > 0;
  if (is_numeric(var) && !bHasFormat) {
    plan.letter = 'I';
    plan.bNumericAsInternal = true;
  } else if (var.descending == 0) {
    plan.bSort = false;
  }
  return plan;
}

// One sort record per level in the tree order (the order of the level texts so far): walk 'T'
// reads the tree in order, any other walk follows the list the tree was flattened into.
std::vector<SortRecord> sort_records(const LevReadState& state, int k, const LevelList& list,
                                     char walk) {
  const int n = list.nLevel;
  std::vector<SortRecord> aRec;
  aRec.reserve(static_cast<size_t>(n));
  auto take = [&](const LevelNode* pNode) {
    const int i = static_cast<int>(aRec.size());
    aRec.push_back({pNode->frequency, pNode->firstSeen, list.aRaw[i].value,
                    reinterpret_cast<const char*>(pNode) + state.keyOffset, i});
  };
  if (walk == 'T') {
    for (auto* pNode = numeric::ztreord(state.aTree[k]);
         pNode != nullptr && static_cast<int>(aRec.size()) < n;
         pNode = numeric::ztreord(state.aTree[k])) {
      take(reinterpret_cast<const LevelNode*>(pNode));
    }
    numeric::ztreofx(state.aTree[k]);
  } else {
    for (auto* pNode = reinterpret_cast<const LevelNode*>(state.aTree[k]);
         pNode != nullptr && static_cast<int>(aRec.size()) < n;
         pNode = reinterpret_cast<const LevelNode*>(pNode->header.left)) {
      take(pNode);
    }
  }
  aRec.resize(static_cast<size_t>(n));
  return aRec;
}

// Sorts the records by the letter's keys (Shell sort with gaps n/2, n/4, ..., 1): frequencies
// descend, the other keys ascend, DESCENDING flips both. The raw bytes of a character variable
// stand in for the key where the raw value is sorted.
void sort_by_letter(std::vector<SortRecord>& aRec, const LevVariable& var, const LevelList& list,
                    int letter) {
  const bool bNumeric = is_numeric(var);
  Key primary = Key::kText;
  Key secondary = Key::kNone;
  keys_of(letter, &primary, &secondary);
  const bool bRawBytes = !bNumeric && (primary == Key::kRaw || secondary == Key::kRaw);
  for (size_t j = 0; bRawBytes && j < aRec.size(); ++j) {
    if (aRec[j].pBytes != nullptr) aRec[j].pBytes = list.aRaw[j].pText;
  }
  const int nBytes = bRawBytes ? var.descriptor->length : var.width;
  const int flip = var.descending != 0 ? -1 : 1;
  const int dirPrimary = (primary == Key::kFrequency ? -1 : 1) * flip;
  const int dirSecondary = flip;
  auto exchange = [&](const SortRecord& a, const SortRecord& b) {
    const int c1 = compare_key(primary, a, b, bNumeric, nBytes);
    if (c1 != 0) return c1 == dirPrimary;
    if (secondary == Key::kNone) return false;
    const int c2 = compare_key(secondary, a, b, bNumeric, nBytes);
    return c2 != 0 && c2 == dirSecondary;
  };
  const int n = static_cast<int>(aRec.size());
  for (int gap = n / 2; gap > 0; gap /= 2) {
    for (int a = gap; a < n; ++a) {
      for (int j = a - gap;
           j >= 0 && exchange(aRec[static_cast<size_t>(j)], aRec[static_cast<size_t>(j) + gap]);
           j -= gap) {
        std::swap(aRec[static_cast<size_t>(j)], aRec[static_cast<size_t>(j) + gap]);
      }
    }
  }
}

// Permutes the texts, raw values and frequencies into the sorted order: whether a raw value
// changed place.
bool permute_levels(LevelList& list, const std::vector<SortRecord>& aRec) {
  const int n = list.nLevel;
  std::vector<char*> aText(list.aText, list.aText + n);
  std::vector<LevelRaw> aRaw(list.aRaw, list.aRaw + n);
  std::vector<int64_t> aFrequency(list.aFrequency, list.aFrequency + n);
  bool bMoved = false;
  for (int j = 0; j < n; ++j) {
    const int from = aRec[static_cast<size_t>(j)].start;
    list.aText[j] = aText[static_cast<size_t>(from)];
    list.aRaw[j] = aRaw[static_cast<size_t>(from)];
    list.aFrequency[j] = aFrequency[static_cast<size_t>(from)];
    if (std::bit_cast<uint64_t>(aRaw[static_cast<size_t>(from)].value) !=
        std::bit_cast<uint64_t>(aRaw[static_cast<size_t>(j)].value)) {
      bMoved = true;
    }
  }
  return bMoved;
}

// The index of the reference level: first (-1), last (-2), the level of the reference text
// (-3; a text that is no level ends the run, 172/394) or the given index.
int reference_index(const LevVariable& var, const LevelList& list) {
  const int n = list.nLevel;
  if (var.reference == -1) return 0;
  if (var.reference == -2) return n - 1;
  if (var.reference != -3) return var.reference;
  const bool bKeep = var.keepLeadingBlanks != 0;
  const char* zRef = var.referenceText != nullptr ? var.referenceText : "";
  const std::string zWant = prepared_text(zRef, static_cast<int>(std::strlen(zRef)), bKeep);
  for (int j = 0; j < n; ++j) {
    if (prepared_text(list.aText[j], var.width, bKeep) == zWant) return j;
  }
  int nName = 0;
  const char* pName = variable_name(var, &nName);
  record::log_message(msg::levels::kSet, msg::levels::kReferenceLevelGivenVariable,
                      {host::MsgArg::name(pName, nName)});
  record::exit_run(host::ExitCode::kInvalidValue);
  return n - 1;
}

// Moves the reference level to the end, the others keeping their order; the reference index
// follows it there.
void move_reference_last(LevelList& list) {
  const int n = list.nLevel;
  const int r = list.iReference;
  char* pText = list.aText[r];
  const LevelRaw raw = list.aRaw[r];
  const int64_t frequency = list.aFrequency[r];
  for (int j = r; j + 1 < n; ++j) {
    list.aText[j] = list.aText[j + 1];
    list.aRaw[j] = list.aRaw[j + 1];
    list.aFrequency[j] = list.aFrequency[j + 1];
  }
  list.aText[n - 1] = pText;
  list.aRaw[n - 1] = raw;
  list.aFrequency[n - 1] = frequency;
  list.iReference = n - 1;
}

// The coding matrix of the variable's parameterization, for the codes that have one; a matrix
// too large to address ends the run (172/405).
void build_coding(host::MemoryPool* pPool, const LevVariable& var, LevelList& list) {
  const int n = list.nLevel;
  pool_release(pPool, list.aCoding);
  const int code = var.paramCode;
  const bool bMatrixCode = code != 0 && code != 2 && code != 4 && code != 7 && code != 9;
  if (!bMatrixCode || n <= 1) return;
  if (8.0 * n * (n - 1.0) > 9007199254740992.0) {
    int nName = 0;
    const char* pName = variable_name(var, &nName);
    record::log_message(msg::levels::kSet, msg::levels::kDesignVariableNeedsMore,
                        {host::MsgArg::name(pName, nName)});
    record::exit_run(host::ExitCode::kHostResource);
    return;
  }
  list.aCoding = pool_array<double>(pPool, static_cast<int64_t>(n) * (n - 1));
  if (list.aCoding != nullptr) fill_coding(pPool, var, list, code);
}

}  // namespace

void zlevror(host::MemoryPool* pPool, LevReadState* pState, LevModel* pModel, int k,
             LevelList* pList, char walk) {
  LevVariable& var = pModel->classVars[k];
  LevelList& list = *pList;
  const int n = list.nLevel;

  settle_order_options(var, *pModel, n);
  const SortPlan plan = sort_plan_of(var);
  if (plan.bSort && n > 1) {
    std::vector<SortRecord> aRec = sort_records(*pState, k, list, walk);
    sort_by_letter(aRec, var, list, plan.letter);
    const bool bMoved = permute_levels(list, aRec);
    if (plan.bNumericAsInternal && bMoved && var.descending == 0 &&
        (pModel->flags & effects::kLevNoOrderDiffers) == 0 && var.orderDiffers == 0) {
      var.orderDiffers = 1;
    }
  }

  list.iReference = reference_index(var, list);
  // Not of full rank: the reference level goes to the end (the coding is built against it).
  if ((pModel->flags & effects::kLevFullRank) == 0 && list.iReference != n - 1 &&
      var.keepReferenceInPlace == 0 && n > 0) {
    move_reference_last(list);
  }
  build_coding(pPool, var, list);
}

int32_t zlevlwh(const LevDataSource*, const LevVariable* pVar, char* pText) {
  const LevelList* pList = pVar->levels;
  if (pList == nullptr || pList->nLevel <= 0 || pText == nullptr) return -1;
  const int w = pList->nWidth;
  if (pVar->keepLeadingBlanks == 0) record::wzstjls(pText, w, 'l', nullptr, nullptr);
  int lo = 0;
  int hi = pList->nLevel - 1;
  while (hi - lo > 5) {
    const int mid = (lo + hi) / 2;
    const int c = std::memcmp(pText, pList->aSorted[mid], static_cast<size_t>(w));
    if (c == 0) return pList->aSortedLevel[mid];
    if (c > 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  for (int i = lo; i <= hi; ++i) {
    if (std::memcmp(pText, pList->aSorted[i], static_cast<size_t>(w)) == 0) {
      return pList->aSortedLevel[i];
    }
  }
  return -1;
}

int32_t zlevllm(host::MemoryPool*, LevReadState* pState, LevModel*, int k, LevVariable* pVar) {
  const double lo = pState->aMin[k];
  const double hi = pState->aMax[k];
  if (lo == kNoMinimum) {
    // No value in this group: no centre either, so nothing is standardised with an old one.
    pVar->centre = numeric::kHostMissing;
    pVar->halfRange = numeric::kHostMissing;
    return effects::kContNoValue;
  }
  pVar->centre = (hi + lo) / 2;
  pVar->halfRange = (hi - lo) / 2;
  return pVar->halfRange == 0 ? effects::kContConstant : effects::kContRangeKnown;
}

}  // namespace levelize
