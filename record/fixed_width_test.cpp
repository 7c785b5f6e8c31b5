// Tests of record/fixed_width.h (Fixed-width text utilities):
// FixedWidth.
#include "record/fixed_width.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "host/anchor.h"
#include "runtime/base/number_text.h"
#include "tests/support/host_fixture.h"

namespace {

// The routines read the anchor's tables, so each test runs inside a host session.
class FixedWidth : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so changes a test makes to the anchor do not carry
  // over once the test restores them.
  vutest::HostFixture host_;
};

TEST_F(FixedWidth, MovesAndFills) {
  char aField[16];
  // Prefilling with 'x' makes it visible which bytes the calls blank-fill or leave alone.
  std::memset(aField, 'x', sizeof aField);
  record::vzmp("ignored", 0, aField, 8);
  EXPECT_EQ(std::string(aField, 8), "        ");
  record::vzmp("ABCDEFGHIJ", 10, aField, 4);
  EXPECT_EQ(std::string(aField, 4), "ABCD");
  record::vzmp("AB", 2, aField, 5);
  EXPECT_EQ(std::string(aField, 5), "AB   ");

  std::memset(aField, 'x', sizeof aField);
  // Eight bytes are copied and a NUL follows at index 8, so std::string(aField) stops there.
  EXPECT_EQ(record::wzstmov("ABCDEFGHIJ", 10, aField, -9), 8);
  EXPECT_EQ(std::string(aField), "ABCDEFGH");
  EXPECT_EQ(record::wzstmov(nullptr, 3, aField, 4), 0);
  EXPECT_EQ(std::string(aField, 4), "    ");
  EXPECT_EQ(record::wzstmov(nullptr, 3, aField, -5), 0);
  EXPECT_EQ(aField[0], '\0');
  EXPECT_EQ(record::wzstmov("AB", 2, aField, 4), 2);
  EXPECT_EQ(std::string(aField, 4), "AB  ");

  double aValue[3] = {1, 2, 3};
  record::vzfdl(aValue, 2, 7.5);
  EXPECT_EQ(aValue[0], 7.5);
  EXPECT_EQ(aValue[1], 7.5);
  EXPECT_EQ(aValue[2], 3);
  // A count of 0 must leave the array untouched.
  record::vzfdl(aValue, 0, 9);
  EXPECT_EQ(aValue[0], 7.5);
}

TEST_F(FixedWidth, WritesIntegersRightJustified) {
  struct Case {
    int64_t value;
    int nWidth;
    const char* zWant;
    int want;
  };
  // A trace of {-120, 4}: the digits 0, 2 and 1 fill positions 3 to 1, and the sign takes position
  // 0 exactly, so there is no overflow.
  const Case kCases[] = {
      {123, 2, "**", record::kFieldOverflow},
      {-5, 2, "-5", 0},
      {-5, 1, "*", record::kFieldOverflow},
      {42, 5, "   42", 0},
      {0, 1, "0", 0},
      {-120, 4, "-120", 0},
      {std::numeric_limits<int64_t>::min(), 20, "-9223372036854775808", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zWant);
    char aField[32];
    EXPECT_EQ(record::wzclchr(c.value, aField, c.nWidth), c.want);
    EXPECT_EQ(std::string(aField, c.nWidth), c.zWant);
  }
}

TEST_F(FixedWidth, JustifiesInPlace) {
  struct Case {
    const char* zIn;
    char code;
    const char* zWant;
    int nText;
    int iOffset;
  };
  // An unknown code such as 'x' leaves the text at its original offset 2, while the outputs are
  // still set.
  const Case kCases[] = {
      {"  AB    ", 'C', "   AB   ", 2, 3}, {"  AB    ", 'l', "AB      ", 2, 0},
      {"  AB    ", 'R', "      AB", 2, 6}, {"  AB    ", 'x', "  AB    ", 2, 2},
      {"        ", 'C', "        ", 0, 0}, {" A B ", 'L', "A B  ", 3, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zIn) + c.code);
    std::string z = c.zIn;
    int nText = -1;
    int iOffset = -1;
    record::wzstjls(z.data(), static_cast<int>(z.size()), c.code, &nText, &iOffset);
    EXPECT_EQ(z, c.zWant);
    EXPECT_EQ(nText, c.nText);
    EXPECT_EQ(iOffset, c.iOffset);
  }
  // A zero width must not touch the null field or the null outputs.
  record::wzstjls(nullptr, 0, 'C', nullptr, nullptr);
}

TEST_F(FixedWidth, Scans) {
  EXPECT_EQ(record::vzatl(' ', "    ", 4), 1);
  EXPECT_EQ(record::vzatl(' ', "  x ", 4), 0);
  EXPECT_EQ(record::vzatl(' ', "x", 0), 1);
  const double aSeen[2] = {1, 2};
  const double aMissing[2] = {1, rt::missing_value()};
  EXPECT_EQ(record::wzmisn(aSeen, 2), 0);
  EXPECT_EQ(record::wzmisn(aMissing, 2), 1);
  EXPECT_EQ(record::wzstlen(nullptr), 0);
  EXPECT_EQ(record::wzstlen("abc"), 3);

  EXPECT_EQ(record::wzstrip("        ", 8), 0);
  EXPECT_EQ(record::wzstrip("x", 0), 0);
  EXPECT_EQ(record::wzstrip("x", -3), -3);
  EXPECT_EQ(record::wzstrip("AB  ", 4), 2);
  // Long fields take the word-at-a-time path: every length and alignment agrees with a plain scan.
  alignas(8) char aLong[80];
  for (int iStart = 0; iStart < 8; ++iStart) {
    for (int nText = 0; nText <= 40; ++nText) {
      std::memset(aLong, ' ', sizeof aLong);
      std::memset(aLong + iStart, 'x', nText);
      for (int nWidth = 17; nWidth <= 60; ++nWidth) {
        int nWant = std::min(nText, nWidth);
        EXPECT_EQ(record::wzstrip(aLong + iStart, nWidth), nWant);
      }
    }
  }

  EXPECT_EQ(record::wzstpos("abcabc", 6, 'c'), 2);
  EXPECT_EQ(record::wzstpos("abc", 3, 'z'), -1);
  EXPECT_EQ(record::wzstpos(nullptr, 3, 'a'), -1);
  EXPECT_EQ(record::wzstpos("abc", 0, 'a'), -1);

  EXPECT_EQ(record::wzstndx("DEBUGSEM", 8, "SEM", 3), 5);
  EXPECT_EQ(record::wzstndx("DEBUG", 5, "SEM", 3), -1);
  EXPECT_EQ(record::wzstndx("DEBUG", 5, "X", 0), 0);
  EXPECT_EQ(record::wzstndx("DEBUG", 0, "D", 1), -1);
  // A negative pattern length makes the routine take strlen("BUG") = 3.
  EXPECT_EQ(record::wzstndx("DEBUG", 5, "BUG", -1), 2);
  EXPECT_EQ(record::wzstndx("DEBUG", 5, nullptr, -1), 0);

  // The first non-blank byte is at position 3.
  EXPECT_EQ(record::wzstver("   ab", 5, " ", 1), 3);
  EXPECT_EQ(record::wzstver("aaa", 3, "a", 1), -1);
  EXPECT_EQ(record::wzstver("aaa", 0, "a", 1), -1);
}

TEST_F(FixedWidth, Compares) {
  EXPECT_EQ(record::wzbcup("abc", "abc", 3), 0);
  EXPECT_LT(record::wzbcup("abc", "abd", 3), 0);
  EXPECT_GT(record::wzbcup("b", "a", 1), 0);

  struct Case {
    const char* zA;
    int nA;
    const char* zB;
    int nB;
    int want;
  };
  // A null text with length 5 counts as empty, so it equals two blanks.
  const Case kCases[] = {
      {"AB", 2, "AB  ", 4, 0}, {"AB", 2, "ABC", 3, -3},  {"ABC", 3, "AB", 2, 3},
      {"AA", 2, "AB", 2, -2},  {nullptr, 5, "  ", 2, 0}, {"B", 1, "A", 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zA ? c.zA : "null") + "|" + c.zB);
    EXPECT_EQ(record::wzstcom(c.zA, c.nA, c.zB, c.nB), c.want);
    // The same expectations are held for wzstcmn under the session's own collating table.
    EXPECT_EQ(record::wzstcmn(c.zA, c.nA, c.zB, c.nB), c.want);
  }
}

// With a collating table that folds lower case onto upper case (and sorts the blank after the
// letters), the compares must go through the table: bytes that differ but collate alike are
// equal, and past the shorter text the longer one's collated bytes meet the blank byte itself.
TEST_F(FixedWidth, ComparesThroughTheCollatingTable) {
  std::array<uint8_t, 256> aFold{};
  for (int i = 0; i < 256; ++i) {
    aFold[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
  }
  // The blank collates to 0x7F, after the letters, so a collated blank and the raw-blank padding
  // give different answers.
  aFold[' '] = 0x7F;
  host::HostAnchor* pAnchor = host_.session().image().anchor();
  // The anchor's table is restored at the end; only EXPECT checks lie between, so the restore
  // always runs.
  const uint8_t* pSaved = pAnchor->aCollating;
  pAnchor->aCollating = aFold.data();

  EXPECT_EQ(record::wzbcup("abc", "ABC", 3), 0) << "differing bytes that collate alike";
  EXPECT_EQ(record::wzbcup("abd", "ABC", 3), 'D' - 'C');
  struct Case {
    const char* zName;
    const char* zA;
    int nA;
    const char* zB;
    int nB;
    int wantCollated;
    int wantBytewise;
  };
  // Bytewise, 'A' (0x41) against 'a' (0x61) at position 1 gives -1.
  const Case kCases[] = {
      {"caseFolded", "Ab", 2, "aB", 2, 0, -1},
      // Position 3: "C" (0x43) of the longer text against the blank byte 0x20, not the collated
      // blank 0x7F.
      {"pastTheShorterText", "ab", 2, "ABC", 3, -3, 1},
      // Both present: the blank collates to 0x7F, after "C".
      {"collatedBlank", "ab ", 3, "ABC", 3, 3, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(record::wzstcmn(c.zA, c.nA, c.zB, c.nB), c.wantCollated);
    EXPECT_EQ(record::wzstcom(c.zA, c.nA, c.zB, c.nB), c.wantBytewise);
  }
  pAnchor->aCollating = pSaved;
}

// A double-byte host character set: the compare, the code-page conversions and the case maps
// are the host's; table 4 stays the module's table walk.
struct DoubleByteCalls {
  std::string zLast;
  int mode = -1;
};
// The host service slots take plain function pointers, so the doubles record their calls in a
// global.
DoubleByteCalls gDoubleByte;

int recording_wzsxcmn(const char*, int nA, const char*, int nB) {
  gDoubleByte.zLast = "wzsxcmn";
  // The result encodes both lengths: 1023 shows that 2 and 3 were passed through unchanged.
  return 1000 + nA * 10 + nB;
}
int recording_wzsxcch(const char*, int, char* pOut, int nOut, int mode) {
  gDoubleByte.zLast = "wzsxcch";
  gDoubleByte.mode = mode;
  std::memset(pOut, '0', nOut);
  return 0;
}
int recording_wzsxrch(const char*, int, char* pOut, int nOut, int mode) {
  gDoubleByte.zLast = "wzsxrch";
  gDoubleByte.mode = mode;
  std::memset(pOut, '1', nOut);
  return 0;
}
void recording_wzstrup(const char*, char* pOut, int n) {
  gDoubleByte.zLast = "wzstrup";
  std::memset(pOut, '2', n);
}
void recording_wzstrlo(const char*, char* pOut, int n) {
  gDoubleByte.zLast = "wzstrlo";
  std::memset(pOut, '3', n);
}

TEST_F(FixedWidth, DoubleByteCharacterSetUsesTheHostServices) {
  host::CharsetInfo info{};
  info.bDoubleByte = 1;
  host::CharsetRecord charset{};
  charset.pInfo = &info;
  host::HostAnchor* pAnchor = host_.session().image().anchor();
  // Six slots of vector 4 are saved and put back at the end, together with the anchor's charset
  // pointer.
  host::ServiceRoutine* aVector4 = pAnchor->aVector[4];
  std::array<host::ServiceRoutine, 6> aSaved{};
  std::copy(aVector4, aVector4 + 6, aSaved.begin());
  aVector4[1] = reinterpret_cast<host::ServiceRoutine>(&recording_wzsxcmn);
  aVector4[2] = reinterpret_cast<host::ServiceRoutine>(&recording_wzsxcch);
  aVector4[3] = reinterpret_cast<host::ServiceRoutine>(&recording_wzsxrch);
  aVector4[4] = reinterpret_cast<host::ServiceRoutine>(&recording_wzstrup);
  aVector4[5] = reinterpret_cast<host::ServiceRoutine>(&recording_wzstrlo);
  // The anchor is pointed at a charset whose info marks it double-byte, which routes wzstcmn and
  // tables 0 to 3 to the recorded services.
  pAnchor->pCharset = &charset;

  EXPECT_EQ(record::wzstcmn("ab", 2, "abc", 3), 1023);
  EXPECT_EQ(gDoubleByte.zLast, "wzsxcmn");
  struct Case {
    int k;
    const char* zService;
    const char* zWant;
  };
  const Case kCases[] = {{0, "wzsxcch", "000"},
                         {1, "wzsxrch", "111"},
                         {2, "wzstrup", "222"},
                         {3, "wzstrlo", "333"},
                         {4, "", "aBc"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.k);
    // Resetting the record means a stale service name from an earlier case cannot pass the check.
    gDoubleByte = {};
    char aOut[4] = {};
    EXPECT_EQ(record::wztxxlt(c.k, "aBc", aOut, 3), 0);
    EXPECT_EQ(std::string(aOut, 3), c.zWant);
    EXPECT_EQ(gDoubleByte.zLast, c.zService);
    if (c.k <= 1) {
      EXPECT_EQ(gDoubleByte.mode, 1);
    }
  }
  // An index out of range is rejected before the destination is touched, so null is accepted.
  EXPECT_EQ(record::wztxxlt(5, "aBc", nullptr, 3), record::kNoSuchTable);

  pAnchor->pCharset = nullptr;
  std::copy(aSaved.begin(), aSaved.end(), aVector4);
}

TEST_F(FixedWidth, ComparesRecordFields) {
  struct Record {
    char aText[4];
    int32_t i;
    double d;
  };
  auto cmp = [](const Record& a, const Record& b, int type, int offset) {
    return record::wzbcoff(&a, &b, type, offset);
  };
  const double kMissing = rt::missing_value();
  Record a{{'a', 'b', 'c', 'd'}, 5, 1.0};
  Record b{{'a', 'b', 'c', 'e'}, 7, 2.0};
  // Over 4 bytes 'd' sorts before 'e'; over the first 3 bytes the texts are equal.
  EXPECT_EQ(cmp(a, b, 4, offsetof(Record, aText)), -1);
  EXPECT_EQ(cmp(a, b, 3, offsetof(Record, aText)), 0);
  EXPECT_EQ(cmp(b, a, 0, offsetof(Record, i)), 1);
  EXPECT_EQ(cmp(a, b, -1, offsetof(Record, d)), -1);

  Record missing = a;
  missing.d = kMissing;
  EXPECT_EQ(cmp(missing, a, -1, offsetof(Record, d)), -1) << "missing sorts before numbers";
  EXPECT_EQ(cmp(a, missing, -1, offsetof(Record, d)), 1);
  EXPECT_EQ(cmp(missing, missing, -1, offsetof(Record, d)), 0);
  Record specialZ = a;
  specialZ.d = rt::special_missing('Z');
  Record underscore = a;
  underscore.d = rt::special_missing('_');
  // These cases show that missing values order by their codes, not that they are all equal.
  EXPECT_EQ(cmp(specialZ, missing, -1, offsetof(Record, d)), 1) << ".Z after .";
  EXPECT_EQ(cmp(underscore, missing, -1, offsetof(Record, d)), -1) << "._ before .";
  EXPECT_EQ(record::missing_code(kMissing), 2);
  EXPECT_EQ(record::missing_code(1.0), 0);

  // A NaN that is no host missing value (code 0): as a it compares equal to a number; as b it
  // makes any non-missing a greater.
  Record plainNan = a;
  plainNan.d = std::numeric_limits<double>::quiet_NaN();
  ASSERT_EQ(record::missing_code(plainNan.d), 0);
  // The plain NaN as a has code 0 and b is no NaN, so both comparisons are false and the result is
  // 0.
  EXPECT_EQ(cmp(plainNan, a, -1, offsetof(Record, d)), 0);
  EXPECT_EQ(cmp(a, plainNan, -1, offsetof(Record, d)), 1);
  // A host missing value in a sorts first even against a NaN that is not missing.
  EXPECT_EQ(cmp(missing, plainNan, -1, offsetof(Record, d)), -1);
}

TEST_F(FixedWidth, Translates) {
  char aOut[8] = {};
  // Table 2 is expected to upper-case letters and leave the comma and the digit as they are.
  EXPECT_EQ(record::wztxxlt(2, "Sem,x1", aOut, 6), 0);
  EXPECT_EQ(std::string(aOut, 6), "SEM,X1");
  EXPECT_EQ(record::wztxxlt(3, "ABc", aOut, 3), 0);
  EXPECT_EQ(std::string(aOut, 3), "abc");
  EXPECT_EQ(record::wztxxlt(5, "ABc", aOut, 3), record::kNoSuchTable);
  EXPECT_EQ(record::wztxxlt(-1, "ABc", aOut, 3), record::kNoSuchTable) << "no table below 0";

  std::string z = "a-b_c-d";
  record::wzstrns(z.data(), static_cast<int>(z.size()), "  ", "-_", 2);
  EXPECT_EQ(z, "a b c d");
  std::string zFirst = "aaa";
  // Both from-set bytes are 'a', and memchr finds the first, so every 'a' becomes 'x'.
  record::wzstrns(zFirst.data(), 3, "xy", "aa", 2);
  EXPECT_EQ(zFirst, "xxx") << "the first occurrence in the from-set counts";
  EXPECT_EQ(record::wztxdotr(), 0);
  EXPECT_EQ(record::wztxdrpx(), 0);
}

}  // namespace
