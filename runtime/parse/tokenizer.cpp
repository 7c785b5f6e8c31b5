// The tokenizer of the parse engine: turns a step's statements into tokens of the grammar's token
// classes. Defines what runtime/parse/tokenizer.h declares.
#include "runtime/parse/tokenizer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "host/text.h"
#include "runtime/base/number_text.h"

namespace rt::parse {

namespace {

using host::is_ascii_digit;
using host::is_name_char;
using host::is_name_start;

// Returns 0 for characters outside the table, which next turns into kOtherChar.
int16_t punctuation(char c) {
  switch (c) {
    case '(':
      return host::kLeftParen;
    case ')':
      return host::kRightParen;
    case '*':
      return host::kStar;
    case ',':
      return host::kComma;
    case '-':
      return host::kMinus;
    case '/':
      return host::kSlash;
    case ':':
      return host::kColon;
    case '=':
      return host::kEquals;
    case '@':
      return host::kAt;
    case '|':
      return host::kBar;
    case ';':
      return host::kEndStatement;
    default:
      return 0;
  }
}

// Days from 1 January 1970 of a proleptic Gregorian date (the civil-from-days inverse).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Moves January and February into the previous year so the year starts in March and a leap day
  // falls at its end. For 1970-01-01, y=1969, era=4, yoe=369 and doy=306, so doe=135080 and the
  // result is 584388+135080-719468=0.
  y -= m <= 2;
  // Gives floor division for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool read_int(std::string_view z, int* pValue) {
  if (z.empty()) return false;
  for (char c : z) {
    if (!is_ascii_digit(c)) return false;
  }
  // The digits-only check rules out signs, and from_chars reports failure when the value overflows
  // int.
  auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), *pValue);
  return ec == std::errc() && p == z.data() + z.size();
}

}  // namespace

bool parse_date(std::string_view z, double* pDays) {
  static const char* const kMonth[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  size_t n = 0;
  while (n < z.size() && is_ascii_digit(z[n])) ++n;
  // The day takes 1 or 2 digits, and at least 5 characters must follow: 3 for the month plus a
  // year of 2 or more digits.
  if (n < 1 || n > 2 || z.size() < n + 5) return false;
  int day = 0;
  if (!read_int(z.substr(0, n), &day)) return false;
  std::string zMonth(z.substr(n, 3));
  for (char& c : zMonth) c = host::ascii_upper(c);
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    // Month names are compared upper-cased, so jan, Jan and JAN all match.
    if (zMonth == kMonth[i]) month = i + 1;
  }
  const std::string_view zYear = z.substr(n + 3);
  int year = 0;
  if (month == 0 || (zYear.size() != 2 && zYear.size() != 4) || !read_int(zYear, &year)) {
    return false;
  }
  // Two-digit years 40 to 99 land in the 1900s and 00 to 39 in the 2000s, so 15mar20 is 2020.
  if (zYear.size() == 2) year += year >= 40 ? 1900 : 2000;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool bLeap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int nDays = kDays[month - 1] + (month == 2 && bLeap ? 1 : 0);
  if (day < 1 || day > nDays) return false;
  *pDays = static_cast<double>(days_from_civil(year, month, day) - days_from_civil(1960, 1, 1));
  return true;
}

// Takes hours and minutes with optional seconds. Hours are unbounded, minutes must be at most 59,
// and seconds may have a fraction but must stay below 60; 1:2:3.5 gives 3723.5 and 25:30 gives
// 91800.
bool parse_time(std::string_view z, double* pSeconds) {
  const size_t iColon = z.find(':');
  if (iColon == std::string_view::npos) return false;
  int hour = 0;
  int minute = 0;
  if (!read_int(z.substr(0, iColon), &hour)) return false;
  std::string_view zRest = z.substr(iColon + 1);
  const size_t iColon2 = zRest.find(':');
  double second = 0;
  if (!read_int(zRest.substr(0, iColon2), &minute) || minute > 59) return false;
  if (iColon2 != std::string_view::npos) {
    const std::string_view zSecond = zRest.substr(iColon2 + 1);
    // Requiring a leading digit rules out signs and a leading dot before from_chars sees the text.
    if (zSecond.empty() || !is_ascii_digit(zSecond[0])) return false;
    auto [p, ec] = std::from_chars(zSecond.data(), zSecond.data() + zSecond.size(), second);
    if (ec != std::errc() || p != zSecond.data() + zSecond.size() || second >= 60) return false;
  }
  *pSeconds = hour * 3600.0 + minute * 60.0 + second;
  return true;
}

bool parse_datetime(std::string_view z, double* pSeconds) {
  // A date has no colon, so the first colon separates the date from the time; 01jan1960:00:00:01
  // gives 1.
  const size_t iColon = z.find(':');
  if (iColon == std::string_view::npos) return false;
  double days = 0;
  double seconds = 0;
  if (!parse_date(z.substr(0, iColon), &days) || !parse_time(z.substr(iColon + 1), &seconds)) {
    return false;
  }
  *pSeconds = days * 86400.0 + seconds;
  return true;
}

size_t comment_end(std::string_view z, size_t i) {
  const size_t iClose = z.find("*/", i + 2);
  return iClose == std::string_view::npos ? iClose : iClose + 2;
}

// A doubled quote is skipped as part of the string; the result is the index of the closing quote,
// or npos.
size_t quote_end(std::string_view z, size_t i) {
  const char q = z[i];
  for (size_t k = i + 1; k < z.size(); ++k) {
    if (z[k] != q) continue;
    if (k + 1 < z.size() && z[k + 1] == q) {
      ++k;
      continue;
    }
    return k;
  }
  return std::string_view::npos;
}

void Tokenizer::advance(size_t n) {
  // Stops at the end of the text even if n asks for more, and a newline resets the column to 1.
  for (size_t k = 0; k < n && i_ < z_.size(); ++k, ++i_) {
    if (z_[i_] == '\n') {
      ++iLine_;
      iColumn_ = 1;
    } else {
      ++iColumn_;
    }
  }
}

const char* Tokenizer::keep(std::string z) {
  aText_.push_back(std::move(z));
  return aText_.back().c_str();
}

// The text is cut to kTextMax, but the value is kept whole. pValue shares pText only when the
// value equals the uncut text.
void Tokenizer::finish(host::Token* pToken, int16_t iClass, size_t iStart, std::string zValue) {
  *pToken = host::Token{};
  pToken->iClass = iClass;
  pToken->iLine = iTokenLine_;
  pToken->iColumn = iTokenColumn_;
  pToken->dValue = missing_value();
  const std::string_view zText = z_.substr(iStart, i_ - iStart);
  pToken->nText = static_cast<int16_t>(std::min<size_t>(zText.size(), host::kTextMax));
  pToken->pText = keep(std::string(zText.substr(0, static_cast<size_t>(pToken->nText))));
  pToken->nValue = static_cast<int32_t>(zValue.size());
  pToken->pValue = zValue == zText ? pToken->pText : keep(std::move(zValue));
}

bool Tokenizer::quoted(host::Token* pToken, size_t iStart, std::string* pzError) {
  const char q = at(i_);
  const size_t iClose = quote_end(z_, i_);
  if (iClose == std::string_view::npos) {
    // An unterminated string consumes the rest of the input as one bad token; it still returns
    // true so the caller gets both the token and the error.
    advance(z_.size() - i_);
    finish(pToken, host::kBadToken, iStart, "");
    *pzError = "unterminated quoted string";
    return true;
  }
  std::string zValue;
  for (size_t k = i_ + 1; k < iClose; ++k) {
    zValue += z_[k];
    // 'it''s' gives the value it's.
    if (z_[k] == q) ++k;  // a doubled quote stands for one
  }
  advance(iClose + 1 - i_);
  // A suffix letter makes a literal: d date, t time, dt date-time, n name literal.
  size_t nSuffix = 0;
  while (is_name_char(at(i_ + nSuffix))) ++nSuffix;
  // Any run of name characters after the quote is read, but only D, T, DT and N are consumed. Any
  // other run is left in place to be read as the next token.
  std::string zSuffix(z_.substr(i_, nSuffix));
  for (char& c : zSuffix) c = host::ascii_upper(c);
  int16_t iClass = host::kQuotedString;
  if (zSuffix == "D") iClass = host::kDate;
  if (zSuffix == "T") iClass = host::kTime;
  if (zSuffix == "DT") iClass = host::kDateTime;
  if (zSuffix == "N") iClass = host::kNameLiteral;
  if (iClass == host::kQuotedString) {
    finish(pToken, iClass, iStart, zValue);
    return true;
  }
  advance(nSuffix);
  double value = 0;
  bool bOk = true;
  if (iClass == host::kDate) bOk = parse_date(zValue, &value);
  if (iClass == host::kTime) bOk = parse_time(zValue, &value);
  if (iClass == host::kDateTime) bOk = parse_datetime(zValue, &value);
  if (!bOk) {
    finish(pToken, host::kBadToken, iStart, zValue);
    *pzError = "invalid date, time or datetime literal";
    return true;
  }
  finish(pToken, iClass, iStart, zValue);
  // A name literal keeps the missing value in dValue.
  if (iClass != host::kNameLiteral) pToken->dValue = value;
  return true;
}

bool Tokenizer::number(host::Token* pToken, size_t iStart, std::string* pzError) {
  bool bReal = false;
  while (is_ascii_digit(at(i_))) advance(1);
  if (at(i_) == '.') {
    bReal = true;
    advance(1);
    while (is_ascii_digit(at(i_))) advance(1);
  }
  const char e = at(i_);
  // The e is taken only when a digit, or a sign and then a digit, follows, so in 2e the e starts
  // the next token.
  if ((e == 'e' || e == 'E') &&
      (is_ascii_digit(at(i_ + 1)) ||
       ((at(i_ + 1) == '+' || at(i_ + 1) == '-') && is_ascii_digit(at(i_ + 2))))) {
    bReal = true;
    advance(2);
    while (is_ascii_digit(at(i_))) advance(1);
  }
  const std::string zText(z_.substr(iStart, i_ - iStart));
  finish(pToken, bReal ? host::kNumber : host::kInteger, iStart, zText);
  pToken->dValue = std::strtod(zText.c_str(), nullptr);
  if (!std::isfinite(pToken->dValue)) {
    // An infinite value would pass some range checks and reach the computations.
    pToken->iClass = host::kBadToken;
    pToken->dValue = missing_value();
    *pzError = "the number is too large";
  }
  return true;
}

bool Tokenizer::name(host::Token* pToken, size_t iStart, std::string* pzError) {
  while (is_name_char(at(i_))) advance(1);
  const size_t nFirst = i_ - iStart;
  // Two names joined by a dot make a compound token such as a.b, and each part is checked against
  // kNameMax separately.
  if (at(i_) == '.' && is_name_start(at(i_ + 1))) {
    advance(1);
    const size_t iSecond = i_;
    while (is_name_char(at(i_))) advance(1);
    finish(pToken, host::kCompound, iStart, std::string(z_.substr(iStart, i_ - iStart)));
    if (nFirst > host::kNameMax || i_ - iSecond > host::kNameMax) {
      pToken->iClass = host::kBadToken;
      *pzError = "a name is longer than 32 characters";
    }
    return true;
  }
  // A name followed by a dot that does not begin another name becomes a format, digits included,
  // as in fmt.2.
  if (at(i_) == '.') {
    advance(1);
    while (is_ascii_digit(at(i_))) advance(1);
    finish(pToken, host::kFormat, iStart, std::string(z_.substr(iStart, i_ - iStart)));
    return true;
  }
  finish(pToken, host::kNameToken, iStart, std::string(z_.substr(iStart, i_ - iStart)));
  if (nFirst > host::kNameMax) {
    pToken->iClass = host::kBadToken;
    *pzError = "the name is longer than 32 characters";
  }
  return true;
}

bool Tokenizer::next(host::Token* pToken, std::string* pzError) {
  // The error text is cleared on each call, so it only ever describes the current token.
  pzError->clear();
  for (;;) {
    while (i_ < z_.size() && host::is_ascii_space(z_[i_])) advance(1);
    if (at(i_) == '/' && at(i_ + 1) == '*') {
      const size_t iEnd = comment_end(z_, i_);
      if (iEnd == std::string_view::npos) {
        iTokenLine_ = iLine_;
        iTokenColumn_ = iColumn_;
        const size_t iStart = i_;
        advance(z_.size() - i_);
        finish(pToken, host::kBadToken, iStart, "");
        *pzError = "unterminated comment";
        return true;
      }
      advance(iEnd - i_);
      continue;
    }
    break;
  }
  // Returns false only when the end of the text is reached.
  if (i_ >= z_.size()) return false;
  iTokenLine_ = iLine_;
  iTokenColumn_ = iColumn_;
  const size_t iStart = i_;
  const char c = at(i_);
  if (c == '\'' || c == '"') return quoted(pToken, iStart, pzError);
  if (is_name_start(c)) return name(pToken, iStart, pzError);
  // A dot followed by a digit, as in .5, starts a number.
  if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(at(i_ + 1))))
    return number(pToken, iStart, pzError);
  if (c == '.') {
    advance(1);
    const char letter = at(i_);
    char code = '.';
    // The code is the upper-cased letter only when one letter or underscore stands alone after the
    // dot: .a gives A, while a lone dot gives a dot.
    if ((host::is_ascii_letter(letter) || letter == '_') && !is_name_char(at(i_ + 1))) {
      code = host::ascii_upper(letter);
      advance(1);
    }
    finish(pToken, host::kMissingToken, iStart, std::string(z_.substr(iStart, i_ - iStart)));
    pToken->dValue = special_missing(code);
    return true;
  }
  // Any other character becomes a one-character token.
  advance(1);
  const int16_t iClass = punctuation(c);
  finish(pToken, iClass != 0 ? iClass : static_cast<int16_t>(host::kOtherChar), iStart,
         std::string(z_.substr(iStart, 1)));
  return true;
}

}  // namespace rt::parse
