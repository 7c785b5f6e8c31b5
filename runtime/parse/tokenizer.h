#pragma once
// The tokenizer of the parse engine: turns a step's statements into tokens of the grammar's
// token classes. Names (a letter or "_", then letters, digits, "_", at most 32 characters, kept as
// written), quoted strings ('...' or "..." with doubled quotes), integers and numbers, date, time
// and date-time literals ('01JAN2020'd, '12:30:00't, '01JAN2020:12:30:00'dt; days or seconds
// since 1 January 1960), missing values (".", ".A" to ".Z", "._"), name literals ('text'n),
// two-level names (lib.member), format names (BEST12., COMMA8.2), comments /* */, ";" and the
// punctuation of the grammar. Text it cannot read (among it a number too large for a double)
// becomes a kBadToken with the reason.

#include <deque>
#include <string>
#include <string_view>

#include "host/parse.h"

namespace rt::parse {

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view zText) : z_(zText) {}
  // Reads the next token into *pToken; false at the end of the text. For a kBadToken,
  // *pzError says why. Token texts stay valid as long as the tokenizer.
  bool next(host::Token* pToken, std::string* pzError);

 private:
  char at(size_t i) const { return i < z_.size() ? z_[i] : '\0'; }
  void advance(size_t n);
  const char* keep(std::string z);
  void finish(host::Token* pToken, int16_t iClass, size_t iStart, std::string zValue);
  bool quoted(host::Token* pToken, size_t iStart, std::string* pzError);
  bool number(host::Token* pToken, size_t iStart, std::string* pzError);
  bool name(host::Token* pToken, size_t iStart, std::string* pzError);

  std::string_view z_;
  size_t i_ = 0;
  int iLine_ = 1;
  int iColumn_ = 1;
  int iTokenLine_ = 1;
  int iTokenColumn_ = 1;
  std::deque<std::string> aText_;
};

// The lexical rules the program framing shares with the tokenizer. For a comment "/*" at i, the
// index just after its "*/"; for a quote (' or ") at i, the index of its closing quote, a doubled
// quote standing for one; npos when unterminated.
size_t comment_end(std::string_view z, size_t i);
size_t quote_end(std::string_view z, size_t i);

// Days since 1 January 1960 of a date text (ddMONyy or ddMONyyyy); false when not a date.
// Two-digit years from 40 are 19yy, below 40 20yy.
bool parse_date(std::string_view z, double* pDays);
// Seconds of a time text (hh:mm or hh:mm:ss with an optional fraction); false when not a time.
bool parse_time(std::string_view z, double* pSeconds);
// Seconds since 1 January 1960 of a date-time text (date:time).
bool parse_datetime(std::string_view z, double* pSeconds);

}  // namespace rt::parse
