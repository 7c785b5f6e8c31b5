// Tests of runtime/parse/tokenizer.h (The tokenizer of the parse engine: turns a step's statements
// into tokens of the grammar's token classes): Tokenizer.
#include "runtime/parse/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/base/number_text.h"

namespace {

// One token as the tests compare it: its class, its text as written, its value text and its
// numeric value.
struct Seen {
  int16_t iClass;
  std::string zText;
  std::string zValue;
  double value;
};

// Collects every token of z. A bad token still comes back from next, so it is collected too. When
// pzError is given, it takes the reason once next has filled zError. zError is never cleared, so a
// later good token leaves the reason in place.
std::vector<Seen> tokens(const std::string& z, std::string* pzError = nullptr) {
  rt::parse::Tokenizer tokenizer(z);
  std::vector<Seen> a;
  host::Token token;
  std::string zError;
  // next returns false only at the end of the text, so this loop is the only stop.
  while (tokenizer.next(&token, &zError)) {
    a.push_back({token.iClass, std::string(token.pText, token.nText),
                 std::string(token.pValue, token.nValue), token.dValue});
    if (pzError && !zError.empty()) *pzError = zError;
  }
  return a;
}

TEST(Tokenizer, ReadsEveryTokenClass) {
  struct Case {
    const char* zIn;
    int16_t iClass;
    const char* zValue;
    double value;  // NaN: the value is not checked
  };
  // A NaN sentinel, because NaN never compares equal and must be tested with std::isnan instead.
  const double kAny = std::nan("");
  // Literal values: days or seconds since 1 January 1960, counted by hand (2020-01-01 is 60
  // years of 365 days plus 15 leap days later: 21915 days).
  const Case kCases[] = {
      {"Mean_2", host::kNameToken, "Mean_2", kAny},
      {"12", host::kInteger, "12", 12},
      {"1.5", host::kNumber, "1.5", 1.5},
      {".5", host::kNumber, ".5", 0.5},
      {"1e3", host::kNumber, "1e3", 1000},
      {"2E-2", host::kNumber, "2E-2", 0.02},
      {"lib.member", host::kCompound, "lib.member", kAny},
      {"best12.", host::kFormat, "best12.", kAny},
      {"comma8.2", host::kFormat, "comma8.2", kAny},
      {"'it''s'", host::kQuotedString, "it's", kAny},
      {"\"a \"\"b\"\"\"", host::kQuotedString, "a \"b\"", kAny},
      {"'a b'n", host::kNameLiteral, "a b", kAny},
      {"'01JAN1960'd", host::kDate, "01JAN1960", 0},
      {"'01jan2020'D", host::kDate, "01jan2020", 21915},
      {"'1jan60'd", host::kDate, "1jan60", 0},
      {"'29FEB2000'd", host::kDate, "29FEB2000", 14669},
      {"'12:30:00't", host::kTime, "12:30:00", 45000},
      {"'0:01't", host::kTime, "0:01", 60},
      {"'01JAN2020:12:30:00'dt", host::kDateTime, "01JAN2020:12:30:00", 1893501000},
      {";", host::kEndStatement, ";", kAny},
      {"|", host::kBar, "|", kAny},
      {"@", host::kAt, "@", kAny},
      {"+", host::kOtherChar, "+", kAny},
  };
  // Each input must give exactly one token. For the date-time, 21915 days × 86400 + 12×3600 +
  // 30×60 = 1893456000 + 45000 = 1893501000. For '29FEB2000'd, 40×365 + 10 leap days + 31 + 28 =
  // 14669. '1jan60'd is 0 because the year 60 is at least 40, so it means 1960.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zIn);
    const std::vector<Seen> a = tokens(c.zIn);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].iClass, c.iClass);
    // The text keeps the quotes and the d, t, dt or n suffix, while the value text drops them and
    // turns doubled quotes into one.
    EXPECT_EQ(a[0].zText, c.zIn);
    EXPECT_EQ(a[0].zValue, c.zValue);
    if (!std::isnan(c.value)) {
      EXPECT_EQ(a[0].value, c.value);
    }
  }
}

TEST(Tokenizer, MissingValues) {
  // Lower-case ".z" still reads as missing value Z. ".x1" is two tokens, so six tokens come from
  // five words.
  const std::vector<Seen> a = tokens(". .A .z ._ .x1");
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(rt::missing_letter(a[0].value), '.');
  EXPECT_EQ(rt::missing_letter(a[1].value), 'A');
  EXPECT_EQ(rt::missing_letter(a[2].value), 'Z');
  EXPECT_EQ(rt::missing_letter(a[3].value), '_');
  EXPECT_EQ(a[4].iClass, host::kMissingToken) << "'.' before a longer name stays alone";
  EXPECT_EQ(a[5].zText, "x1");
}

TEST(Tokenizer, CommentsLinesAndColumns) {
  rt::parse::Tokenizer tokenizer("a /* b\n c */ d\n  e;");
  host::Token token;
  std::string zError;
  std::vector<std::pair<int, int>> aPlace;
  while (tokenizer.next(&token, &zError)) aPlace.emplace_back(token.iLine, token.iColumn);
  EXPECT_EQ(aPlace, (std::vector<std::pair<int, int>>{{1, 1}, {2, 7}, {3, 3}, {3, 4}}));
}

TEST(Tokenizer, UnreadableText) {
  struct Case {
    const char* zIn;
    const char* zReason;
  };
  // Each input must begin with a kBadToken whose reason is exactly this text. A two-level name
  // reports "a name" where a one-level name reports "the name". The 324-digit integer is beyond
  // the largest double.
  const Case kCases[] = {
      {"'abc", "unterminated quoted string"},
      {"/* open", "unterminated comment"},
      {"'31FEB2020'd", "invalid date, time or datetime literal"},
      {"'25:61't", "invalid date, time or datetime literal"},
      {"abcdefghijabcdefghijabcdefghijabc", "the name is longer than 32 characters"},
      {"lib.abcdefghijabcdefghijabcdefghijabc", "a name is longer than 32 characters"},
      {"1e400", "the number is too large"},
      {"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "999999999999999999999999999999999999999999999999999999999999999999",
       "the number is too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zIn);
    std::string zError;
    const std::vector<Seen> a = tokens(c.zIn, &zError);
    // This keeps a[0] valid before it is read.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0].iClass, host::kBadToken);
    EXPECT_EQ(zError, c.zReason);
  }
  // 32 characters is the longest name; the largest double is still a number.
  EXPECT_EQ(tokens("abcdefghijabcdefghijabcdefghijab")[0].iClass, host::kNameToken);
  EXPECT_EQ(tokens("1.7976931348623157e308")[0].iClass, host::kNumber);
}

}  // namespace
