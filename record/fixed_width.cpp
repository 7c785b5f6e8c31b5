// Fixed-width text utilities. Defines what record/fixed_width.h
// declares.
#include "record/fixed_width.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/services.h"

namespace record {

namespace {

const uint8_t* collating_table() {
  return v_global_gcb_anchor->aCollating;
}

bool double_byte_host() {
  const host::CharsetRecord* pCharset = v_global_gcb_anchor->pCharset;
  return pCharset != nullptr && pCharset->pInfo != nullptr && pCharset->pInfo->bDoubleByte > 0;
}

}  // namespace

void vzmp(const void* pSource, int nSource, void* pDest, int nWidth) {
  if (nWidth <= 0) return;
  const int nCopy = std::max(0, std::min(nSource, nWidth));
  if (nCopy > 0) std::memmove(pDest, pSource, nCopy);
  std::memset(static_cast<char*>(pDest) + nCopy, ' ', nWidth - nCopy);
}

int wzstmov(const void* pSource, int nSource, void* pDest, int nWidth) {
  // A negative width w asks for w - 1 bytes of text plus a NUL, so the destination must hold -w
  // bytes; with nWidth -9 up to 8 bytes are copied and byte 8 (0-based) gets the NUL.
  const bool bNulTerminated = nWidth < 0;
  const int nField = bNulTerminated ? -nWidth - 1 : nWidth;
  char* pOut = static_cast<char*>(pDest);
  // With a null source, nSource is ignored and the result is always 0.
  if (pSource == nullptr) {
    if (bNulTerminated) {
      pOut[0] = '\0';
    } else if (nField > 0) {
      std::memset(pOut, ' ', nField);
    }
    return 0;
  }
  // A negative nSource copies nothing, so the whole field is blank-filled, or gets a NUL at its
  // start.
  const int nCopy = std::max(0, std::min(nSource, nField));
  if (nCopy > 0) std::memmove(pOut, pSource, nCopy);
  // In the NUL-terminated form the NUL goes right after the copied bytes and the rest of the field
  // is not blank-filled.
  if (bNulTerminated) {
    pOut[nCopy] = '\0';
  } else if (nField > nCopy) {
    std::memset(pOut + nCopy, ' ', nField - nCopy);
  }
  return nCopy;
}

void vzfdl(double* aValue, int64_t n, double value) {
  for (int64_t i = 0; i < n; ++i) aValue[i] = value;
}

// Digits go from the rightmost byte leftward, and the minus sign goes just left of the last digit.
// For -5 in width 2: '5' goes at position 1, the magnitude becomes 0, the value is negative so
// iPos drops to 0 and gets '-'. In width 1 the loop reaches iPos 0 still owing the sign, so the
// field becomes "*".
int wzclchr(int64_t value, char* pField, int nWidth) {
  const bool bNegative = value < 0;
  // Work on the magnitude as unsigned so that the most negative value has digits too.
  uint64_t magnitude = bNegative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int iPos = nWidth - 1;
  bool bFits = nWidth >= 1;
  while (bFits) {
    pField[iPos] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    const bool bMore = magnitude != 0;
    if (!bMore && !bNegative) break;
    if (iPos == 0) {
      bFits = false;
      break;
    }
    --iPos;
    if (!bMore) {
      pField[iPos] = '-';
      break;
    }
  }
  // On overflow the digits already written are overwritten, so the caller never sees a partial
  // number.
  if (!bFits) {
    if (nWidth > 0) std::memset(pField, '*', nWidth);
    return kFieldOverflow;
  }
  // Only the positions left of the last written byte are blanked.
  if (iPos > 0) std::memset(pField, ' ', iPos);
  return 0;
}

void wzstjls(char* pField, int nWidth, char code, int* pnText, int* piOffset) {
  int nLead = 0;
  while (nLead < nWidth && pField[nLead] == ' ') ++nLead;
  // With a width of zero or less the scan reads nothing, so a null field is accepted; an all-blank
  // field reports length 0 at offset 0.
  if (nWidth <= 0 || nLead == nWidth) {
    if (pnText) *pnText = 0;
    if (piOffset) *piOffset = 0;
    return;
  }
  // The text runs from the first to the last non-blank byte, so interior blanks count: " A B " has
  // length 3.
  const int nEnd = wzstrip(pField, nWidth);
  const int nText = nEnd - nLead;
  int iTarget = nLead;
  switch (code) {
    case 'L':
    case 'l':
      iTarget = 0;
      break;
    case 'R':
    case 'r':
      iTarget = nWidth - nText;
      break;
    case 'C':
    case 'c':
      // Centring rounds the left margin down: text "AB" in width 8 gives (8 - 2) / 2 = 3 leading
      // blanks.
      iTarget = (nWidth - nText) / 2;
      break;
    default:
      break;
  }
  // memmove is needed because the old and new places of the text may overlap; blanks then fill
  // both margins around it.
  if (iTarget != nLead) {
    std::memmove(pField + iTarget, pField + nLead, nText);
    std::memset(pField, ' ', iTarget);
    std::memset(pField + iTarget + nText, ' ', nWidth - iTarget - nText);
  }
  if (pnText) *pnText = nText;
  if (piOffset) *piOffset = iTarget;
}

int vzatl(int c, const void* pBuffer, int64_t n) {
  const auto* p = static_cast<const uint8_t*>(pBuffer);
  // Only the low byte of c is compared.
  const auto byte = static_cast<uint8_t>(c);
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] != byte) return 0;
  }
  return 1;
}

// Any NaN counts here, not only the host's missing values that missing_code recognises.
int wzmisn(const double* aValue, int n) {
  for (int i = 0; i < n; ++i) {
    if (std::isnan(aValue[i])) return 1;
  }
  return 0;
}

int wzstlen(const char* zText) {
  return zText == nullptr ? 0 : static_cast<int>(std::strlen(zText));
}

int wzstrip(const char* pField, int nWidth) {
  if (nWidth <= 0) return nWidth;
  int n = nWidth;
  // The word path is taken only for fields of at least 17 bytes; shorter ones use the plain byte
  // loop alone.
  if (n >= 17) {
    // Eight bytes at a time from the aligned words at the field's end.
    uint64_t blanks;
    std::memset(&blanks, ' ', sizeof blanks);
    const auto base = reinterpret_cast<uintptr_t>(pField);
    while (n >= 8 && ((base + n) % 8) != 0 && pField[n - 1] == ' ') --n;
    while (n >= 8 && ((base + n) % 8) == 0) {
      uint64_t word;
      std::memcpy(&word, pField + n - 8, sizeof word);
      if (word != blanks) break;
      n -= 8;
    }
  }
  while (n > 0 && pField[n - 1] == ' ') --n;
  return n;
}

int wzstpos(const char* pBuffer, int nLen, int byte) {
  if (pBuffer == nullptr || nLen <= 0) return -1;
  const void* pHit = std::memchr(pBuffer, byte, nLen);
  return pHit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(pHit) - pBuffer);
}

// An empty pattern matches at 0 even for a null or empty buffer, and a null pattern with negative
// length counts as empty.
int wzstndx(const char* pBuffer, int nLen, const char* pPattern, int nPattern) {
  if (nPattern < 0) {
    if (pPattern == nullptr) return 0;
    nPattern = static_cast<int>(std::strlen(pPattern));
  }
  if (nPattern == 0) return 0;
  if (pBuffer == nullptr || nLen <= 0 || nPattern > nLen) return -1;
  // A plain scan at each start position, so the cost is up to nLen times nPattern byte compares.
  for (int i = 0; i + nPattern <= nLen; ++i) {
    if (std::memcmp(pBuffer + i, pPattern, nPattern) == 0) return i;
  }
  return -1;
}

int wzstver(const char* pBuffer, int nLen, const char* pSet, int nSet) {
  for (int i = 0; i < nLen; ++i) {
    // An empty set matches no byte, so a non-empty buffer gives position 0.
    if (nSet <= 0 || std::memchr(pSet, pBuffer[i], nSet) == nullptr) return i;
  }
  return -1;
}

int wzbcup(const void* pA, const void* pB, int n) {
  const auto* a = static_cast<const uint8_t*>(pA);
  const auto* b = static_cast<const uint8_t*>(pB);
  const uint8_t* aCollate = collating_table();
  for (int i = 0; i < n; ++i) {
    // Equal raw bytes skip the table. The result is the difference of the collated values, not
    // just its sign: "abd" against "ABC" under a table that folds case gives 'D' - 'C' = 1.
    if (a[i] != b[i] && aCollate[a[i]] != aCollate[b[i]]) return aCollate[a[i]] - aCollate[b[i]];
  }
  return 0;
}

namespace {

// Shared walk of wzstcom and wzstcmn: bytes past the shorter text count as blanks; `collate`
// maps a byte to its compared value.
template <typename Collate>
int compare_padded(const char* pA, int nA, const char* pB, int nB, Collate collate) {
  // A null text counts as empty, so it compares equal to any all-blank text.
  if (pA == nullptr) nA = 0;
  if (pB == nullptr) nB = 0;
  const int n = std::max(nA, nB);
  for (int i = 0; i < n; ++i) {
    const uint8_t a = i < nA ? static_cast<uint8_t>(pA[i]) : ' ';
    const uint8_t b = i < nB ? static_cast<uint8_t>(pB[i]) : ' ';
    // Past the end of a text the padding is the raw blank 0x20, not the blank's collated value;
    // only bytes actually present go through `collate`.
    const int ca = i < nA ? collate(a) : ' ';
    const int cb = i < nB ? collate(b) : ' ';
    // For "AB" against "ABC", position 3 compares the blank with 'C', which gives -3.
    if (ca != cb) return ca < cb ? -(i + 1) : i + 1;
  }
  return 0;
}

}  // namespace

int wzstcom(const char* pA, int nA, const char* pB, int nB) {
  return compare_padded(pA, nA, pB, nB, [](uint8_t c) { return static_cast<int>(c); });
}

int wzstcmn(const char* pA, int nA, const char* pB, int nB) {
  // On a double-byte host the host service gives the whole answer, and the collating table is not
  // read.
  if (double_byte_host()) return host::wzsxcmn(pA, nA, pB, nB);
  const uint8_t* aCollate = collating_table();
  return compare_padded(pA, nA, pB, nB, [aCollate](uint8_t c) { return int{aCollate[c]}; });
}

int missing_code(double value) {
  if (!std::isnan(value)) return 0;
  unsigned char aByte[8];
  std::memcpy(aByte, &value, sizeof aByte);
  // Byte 5 of the double, in the order the platform stores it, is read as a signed value and
  // negated.
  return -static_cast<int>(static_cast<signed char>(aByte[5]));
}

int wzbcoff(const void* pA, const void* pB, int type, int offset) {
  const auto* a = static_cast<const uint8_t*>(pA) + offset;
  const auto* b = static_cast<const uint8_t*>(pB) + offset;
  if (type > 0) {
    // memcmp's magnitude is reduced to -1, 0 or 1.
    const int c = std::memcmp(a, b, type);
    return (c > 0) - (c < 0);
  }
  if (type == 0) {
    int32_t ia;
    int32_t ib;
    // memcpy reads the field whatever the alignment of the offset.
    std::memcpy(&ia, a, sizeof ia);
    std::memcpy(&ib, b, sizeof ib);
    return (ia > ib) - (ia < ib);
  }
  double da;
  double db;
  std::memcpy(&da, a, sizeof da);
  std::memcpy(&db, b, sizeof db);
  const int codeA = missing_code(da);
  const int codeB = missing_code(db);
  // Two missing values order by their codes.
  if (codeA != 0 && codeB != 0) return (codeA > codeB) - (codeA < codeB);
  if (codeA != 0) return -1;
  // Here a is not a host missing value. Any NaN in b, including one with code 0, makes a greater.
  // A plain NaN in a against a number falls through to comparisons that are all false, which gives
  // 0.
  if (std::isnan(db)) return 1;
  return (da > db) - (da < db);
}

int wztxxlt(int k, const void* pSource, void* pDest, int n) {
  if (k > 4 || k < 0) return kNoSuchTable;
  // Tables 0 to 3 go to the host's services on a double-byte host; table 4 always walks the
  // anchor's table.
  if (double_byte_host() && k <= 3) {
    const char* pIn = static_cast<const char*>(pSource);
    char* pOut = static_cast<char*>(pDest);
    switch (k) {
      case 0:
        host::wzsxcch(pIn, n, pOut, n, 1);
        return 0;
      case 1:
        host::wzsxrch(pIn, n, pOut, n, 1);
        return 0;
      case 2:
        host::wzstrup(pIn, pOut, n);
        return 0;
      default:
        host::wzstrlo(pIn, pOut, n);
        return 0;
    }
  }
  const uint8_t* aTable = v_global_gcb_anchor->pTranslation->aTable[k];
  const auto* pIn = static_cast<const uint8_t*>(pSource);
  auto* pOut = static_cast<uint8_t*>(pDest);
  // Each byte indexes a 256-entry table row.
  for (int i = 0; i < n; ++i) pOut[i] = aTable[pIn[i]];
  return 0;
}

void wzstrns(char* pBuffer, int nLen, const char* pToSet, const char* pFromSet, int nSet) {
  if (nSet <= 0) return;
  for (int i = 0; i < nLen; ++i) {
    // The first match in the from-set wins, so the to-set must be at least nSet bytes long.
    const void* pHit = std::memchr(pFromSet, pBuffer[i], nSet);
    if (pHit != nullptr) pBuffer[i] = pToSet[static_cast<const char*>(pHit) - pFromSet];
  }
}

int wztxdotr() {
  return 0;
}
int wztxdrpx() {
  return 0;
}

}  // namespace record
