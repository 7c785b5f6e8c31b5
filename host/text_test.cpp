// The shared text rules: ASCII case whatever the locale, names compared without case, plain
// names and their limit, and the missing value's bit pattern.
#include "host/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <string>

#include "host/values.h"

namespace {

TEST(HostText, CaseIsAsciiWhateverTheLocale) {
  // Bytes outside ASCII (UTF-8 "é" is C3 A9) stay as they are, also under a locale whose
  // toupper would change single bytes.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(host::upper("abz_09\xC3\xA9"), "ABZ_09\xC3\xA9");
  EXPECT_EQ(host::lower("ABZ_09\xC3\x89"), "abz_09\xC3\x89");
  EXPECT_TRUE(host::equal_names("Weight", "wEIGHT"));
  EXPECT_FALSE(host::equal_names("weight", "weights"));
  EXPECT_FALSE(host::equal_names("\xC3\xA9", "\xC3\x89"));
  std::setlocale(LC_CTYPE, "C");
}

TEST(HostText, CharacterClassesAreAsciiWhateverTheLocale) {
  // Under a UTF-8 locale the C library may class single bytes of "é" (C3 A9) or a non-breaking
  // space (A0) as letters or space; the host's classes never do.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct Case {
    char c;
    bool bDigit, bLower, bLetter, bAlnum, bSpace;
  };
  const Case kCases[] = {
      {'0', true, false, false, true, false},      {'9', true, false, false, true, false},
      {'a', false, true, true, true, false},       {'z', false, true, true, true, false},
      {'A', false, false, true, true, false},      {'Z', false, false, true, true, false},
      {'_', false, false, false, false, false},    {'$', false, false, false, false, false},
      {'/', false, false, false, false, false},    {':', false, false, false, false, false},
      {'@', false, false, false, false, false},    {'[', false, false, false, false, false},
      {'`', false, false, false, false, false},    {'{', false, false, false, false, false},
      {' ', false, false, false, false, true},     {'\t', false, false, false, false, true},
      {'\n', false, false, false, false, true},    {'\v', false, false, false, false, true},
      {'\f', false, false, false, false, true},    {'\r', false, false, false, false, true},
      {'\b', false, false, false, false, false},   {'\x0E', false, false, false, false, false},
      {'\0', false, false, false, false, false},   {'\xC3', false, false, false, false, false},
      {'\xA9', false, false, false, false, false}, {'\xA0', false, false, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(host::is_ascii_digit(c.c), c.bDigit);
    EXPECT_EQ(host::is_ascii_lower(c.c), c.bLower);
    EXPECT_EQ(host::is_ascii_letter(c.c), c.bLetter);
    EXPECT_EQ(host::is_ascii_alnum(c.c), c.bAlnum);
    EXPECT_EQ(host::is_ascii_space(c.c), c.bSpace);
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(HostText, PlainNames) {
  struct Case {
    std::string zName;
    bool bPlain;
  };
  const Case kCases[] = {
      {"x", true},
      {"_x1", true},
      {"A_b_9", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},  // longer than kNameMax
      {"", false},
      {"1x", false},
      {"a b", false},
      {"a-b", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host::is_plain_name(c.zName), c.bPlain);
  }
  // A field may allow longer names.
  EXPECT_TRUE(host::is_plain_name(std::string(40, 'a'), 256));
}

// Byte counts in the out-of-memory messages: digits grouped by three, the size in powers of 1024
// with one decimal from 1 KB on (3,992,051,952,108 / 1024^4 = 3.63).
TEST(HostText, ByteCounts) {
  struct Case {
    int64_t nBytes;
    const char* zText;
  };
  const Case kCases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1,024 bytes (1.0 KB)"},
      {1048575, "1,048,575 bytes (1.0 MB)"},  // 1023.999 KB rounds into the next unit
      {int64_t{3} << 30, "3,221,225,472 bytes (3.0 GB)"},
      {3992051952108, "3,992,051,952,108 bytes (3.6 TB)"},
      {INT64_MAX, "9,223,372,036,854,775,807 bytes (8.0 EB)"},
      {-5, "0 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nBytes);
    EXPECT_EQ(host::byte_count_text(c.nBytes), c.zText);
  }
}

TEST(HostValues, TheMissingValueIsTheHostsNaN) {
  EXPECT_TRUE(std::isnan(host::kMissing));
  EXPECT_EQ(std::bit_cast<uint64_t>(host::kMissing), 0xFFFFFE0000000000ULL);
  EXPECT_EQ(host::kNameMax, 32);
  EXPECT_EQ(host::kTextMax, 32767);
}

TEST(HostValues, EveryNaNIsMissingAndNoNumberIs) {
  // The special missing values differ from "." only in the code byte (bits 40..47, negated: ".A"
  // 3, ".Z" 28, "._" 1); a quiet NaN from arithmetic counts as missing too.
  struct Case {
    const char* zName;
    double value;
    bool want;
  };
  const Case kCases[] = {
      {"ordinary", host::kMissing, true},
      {"specialA", std::bit_cast<double>(uint64_t{0xFFFFFD0000000000ULL}), true},
      {"specialZ", std::bit_cast<double>(uint64_t{0xFFFFE40000000000ULL}), true},
      {"specialUnderscore", std::bit_cast<double>(uint64_t{0xFFFFFF0000000000ULL}), true},
      {"quietNaN", std::nan(""), true},
      {"zero", 0.0, false},
      {"negativeZero", -0.0, false},
      {"infinity", HUGE_VAL, false},
      {"largest", 1.7976931348623157e308, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host::is_missing(c.value), c.want);
  }
}

}  // namespace
