#pragma once
// Fixed-width text utilities. Names, keywords, labels and values are blank-padded fields, not
// NUL-terminated strings; lengths are 32-bit byte counts and positions 0-based unless stated.
// Compares and translations read the host's collating and translation tables from the anchor;
// with a double-byte host character set the host's double-byte services answer instead.

#include <cstdint>

namespace record {

// Copies min(nSource, nWidth) bytes (overlap-safe) and blank-fills the rest of the destination.
void vzmp(const void* pSource, int nSource, void* pDest, int nWidth);
// Like vzmp; a negative width w means a field of -w - 1 bytes that gets a NUL after the copied
// bytes. A null source gives a blank field (or a NUL at the start). Returns the bytes copied.
int wzstmov(const void* pSource, int nSource, void* pDest, int nWidth);
// Stores `value` in n doubles; n <= 0 does nothing.
void vzfdl(double* aValue, int64_t n, double value);
// Writes `value` right-justified in decimal; result 0, or 0x8000200D with the field all "*" when
// it does not fit.
int wzclchr(int64_t value, char* pField, int nWidth);
// Justifies the text of a blank-padded field in place: 'L' left, 'R' right, 'C' centre (either
// case); outputs (may be null) the text length and its new offset.
void wzstjls(char* pField, int nWidth, char code, int* pnText, int* piOffset);

// 1 when all n bytes equal c (also for n <= 0), else 0.
int vzatl(int c, const void* pBuffer, int64_t n);
// 1 when any of the n values is missing (a NaN), else 0.
int wzmisn(const double* aValue, int n);
// Length of a NUL-terminated text; 0 for null.
int wzstlen(const char* zText);
// Width without trailing blanks; a width <= 0 is returned unchanged.
int wzstrip(const char* pField, int nWidth);
// Position of the first occurrence of `byte`; -1 when absent or the buffer is null or empty.
int wzstpos(const char* pBuffer, int nLen, int byte);
// Position of the first occurrence of the pattern; a negative pattern length means a
// NUL-terminated pattern.
int wzstndx(const char* pBuffer, int nLen, const char* pPattern, int nPattern);
// Position of the first byte not in the set; -1 when every byte is in it or nLen <= 0.
int wzstver(const char* pBuffer, int nLen, const char* pSet, int nSet);

// Compares n bytes through the collating table: collated a minus collated b at the first
// difference, 0 when none.
int wzbcup(const void* pA, const void* pB, int n);
// Bytewise compare of two blank-padded texts: -/+ the 1-based position of the first difference.
int wzstcom(const char* pA, int nA, const char* pB, int nB);
// As wzstcom, through the collating table.
int wzstcmn(const char* pA, int nA, const char* pB, int nB);
// Compares one field of two records at `offset`: type > 0 that many bytes, 0 an int32, < 0 a
// double (missing values first, by code). Result -1, 0 or 1.
int wzbcoff(const void* pA, const void* pB, int type, int offset);

// Translates n bytes through host table k (0 to 4) into the destination; 0x8000200A for k > 4.
int wztxxlt(int k, const void* pSource, void* pDest, int n);
// In place: each byte found in `fromSet` becomes the byte at the same position of `toSet`.
void wzstrns(char* pBuffer, int nLen, const char* pToSet, const char* pFromSet, int nSet);
// 0: the keyword table needs no conversion for a translated character set.
int wztxdotr();
int wztxdrpx();

inline constexpr int kFieldOverflow = static_cast<int>(0x8000200D);
inline constexpr int kNoSuchTable = static_cast<int>(0x8000200A);

// The code of a missing value: the negated signed byte 5 of the double (the standard missing
// value gives 2); 0 for a number or a NaN that is not a host missing value.
int missing_code(double value);

}  // namespace record
