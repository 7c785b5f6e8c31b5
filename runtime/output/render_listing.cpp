// The listing renderer and what the three renderers share.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "runtime/base/memory_limit.h"
#include "runtime/base/number_text.h"
#include "runtime/data/format.h"
#include "runtime/output/render.h"

namespace rt::output {

namespace {

const ColumnLook* find_look(const TemplateLook& look, const Column& column) {
  for (const ColumnLook& c : look.aColumn) {
    if (c.zName[0] == '*') {
      if (column.zGroup == c.zGroup) return &c;
    } else if (column.zName == c.zName) {
      return &c;
    }
  }
  return nullptr;
}

bool is_level(const ColumnLook* pLook) {
  return pLook != nullptr && std::string_view(pLook->zFormat) == "level";
}

data::Format column_format(const TemplateLook& look, const Column& column) {
  const ColumnLook* pLook = find_look(look, column);
  const char* zFormat = pLook != nullptr && pLook->zFormat[0] != '\0' && !is_level(pLook)
                            ? pLook->zFormat
                            : look.zDoubleFormat;
  if (column.kind == CellKind::kInt && (pLook == nullptr || pLook->zFormat[0] == '\0')) {
    zFormat = "8.";
  }
  return data::parse_format(zFormat).value_or(data::Format{data::FormatKind::kBest, 10, 0});
}

// The display width of a UTF-8 text (code points).
int text_width(std::string_view z) {
  int n = 0;
  for (const char c : z) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The display width of a text of nByte bytes held in one word (TableRows::Row::short_text): its
// length when every byte is ASCII.
size_t short_text_width(uint64_t bits, size_t nByte) {
  if ((bits & 0x8080808080808080ULL) == 0) return nByte;
  char aText[sizeof bits];
  std::memcpy(aText, &bits, sizeof bits);
  return static_cast<size_t>(text_width(std::string_view(aText, nByte)));
}

std::string pad_right(const std::string& z, int width) {
  return z + std::string(static_cast<size_t>(std::max(0, width - text_width(z))), ' ');
}
std::string pad_left(const std::string& z, int width) {
  return std::string(static_cast<size_t>(std::max(0, width - text_width(z))), ' ') + z;
}
std::string centre(const std::string& z, int width) {
  const int nPad = std::max(0, width - text_width(z));
  return std::string(static_cast<size_t>(nPad / 2), ' ') + z +
         std::string(static_cast<size_t>(nPad - nPad / 2), ' ');
}

// The header over a column run, when a span of the template covers column `iCol`.
struct SpanAt {
  std::string zHeader;
  size_t iFirst = 0, iLast = 0;
};

std::vector<SpanAt> spans(const TemplateLook& look, const Table& table) {
  std::vector<SpanAt> aSpan;
  for (const SpanLook& span : look.aSpan) {
    std::string zHeader = span.zHeader;
    if (!zHeader.empty() && zHeader[0] == '$') zHeader = table.text_dynamic(zHeader.substr(1));
    if (zHeader.empty()) continue;
    // Every maximal run of adjacent columns in the group, or the named run.
    size_t iCol = 0;
    while (iCol < table.aColumn.size()) {
      const Column& column = table.aColumn[iCol];
      const bool bStart =
          span.zGroup[0] != '\0' ? column.zGroup == span.zGroup : column.zName == span.zFirst;
      if (!bStart) {
        ++iCol;
        continue;
      }
      size_t iLast = iCol;
      if (span.zGroup[0] != '\0') {
        while (iLast + 1 < table.aColumn.size() && table.aColumn[iLast + 1].zGroup == span.zGroup) {
          ++iLast;
        }
      } else {
        while (iLast + 1 < table.aColumn.size() && table.aColumn[iLast].zName != span.zLast) {
          ++iLast;
        }
      }
      aSpan.push_back({zHeader, iCol, iLast});
      iCol = iLast + 1;
    }
  }
  std::sort(aSpan.begin(), aSpan.end(),
            [](const SpanAt& a, const SpanAt& b) { return a.iFirst < b.iFirst; });
  return aSpan;
}

}  // namespace

std::string column_header(const TemplateLook& look, const Column& column) {
  const ColumnLook* pLook = find_look(look, column);
  if (pLook != nullptr && pLook->zHeader[0] != '\0') return pLook->zHeader;
  return column.zLabel.empty() ? column.zName : column.zLabel;
}

namespace {

constexpr double kPowerOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// "00" to "99", two digits at a time.
constexpr char kTwoDigits[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

// The digits of |value| rounded to `decimals` decimals (the value times 10^decimals, rounded),
// as the formatter's rounding (rt::fixed_round) gives them where plain conversion gives that: the
// scaled value below 1e9 and its fraction clear of a half, so that no tie needs the long text.
// There the scaled value's rounding error (below 2^-23) cannot carry it across a half, so its
// nearest whole number is the exact value's rounded digits. False when the value is left to the
// formatter.
bool rounded_digits(double value, int decimals, uint64_t& digits) {
  if (decimals < 0 || decimals > 15) return false;
  const double scaled = std::abs(value) * kPowerOfTen[decimals];
  if (!(scaled < 1e9)) return false;
  // Below 1e9 the truncated scaled value is its floor.
  const auto whole = static_cast<uint64_t>(scaled);
  const double fraction = scaled - static_cast<double>(whole);
  if (!(std::abs(fraction - 0.5) > 1e-5)) return false;
  digits = whole + (fraction > 0.5 ? 1 : 0);
  return true;
}

// The number of decimal digits of n (1 for 0).
int digit_count(uint64_t n) {
  int nDigit = 1;
  for (; n >= 100; n /= 100) nDigit += 2;
  return nDigit + (n >= 10 ? 1 : 0);
}

// The length of the fixed text of `digits` with `decimals` decimals: at least one digit before
// the point, the point only with decimals.
size_t fixed_length(bool bNegative, uint64_t digits, int decimals) {
  const int nWhole = std::max(1, digit_count(digits) - decimals);
  const int nText = (bNegative ? 1 : 0) + nWhole + (decimals > 0 ? decimals + 1 : 0);
  return static_cast<size_t>(nText);
}

// Writes the fixed text of `digits` with `decimals` decimals (at most 15) at p, which has room
// for kNumberTextMax bytes; returns its end.
char* put_fixed_digits(char* p, bool bNegative, uint64_t digits, int decimals) {
  if (bNegative) *p++ = '-';
  // The digits from the right, two at a time (below 1e9 + 1 they fit 32 bits): the decimals, the
  // point, then the whole part (at least "0"); then the 32 bytes that end with them moved to p
  // at once.
  auto n = static_cast<uint32_t>(digits);
  char aText[64];
  char* const pEnd = aText + 32;
  char* q = pEnd;
  auto put_pair = [&q](uint32_t nPair) {
    q -= 2;
    std::memcpy(q, kTwoDigits + size_t{2} * nPair, 2);
  };
  int nLeft = decimals;
  for (; nLeft >= 2; nLeft -= 2) {
    put_pair(n % 100);
    n /= 100;
  }
  if (nLeft == 1) {
    *--q = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  if (decimals > 0) *--q = '.';
  for (; n >= 100; n /= 100) put_pair(n % 100);
  if (n >= 10) {
    put_pair(n);
  } else {
    *--q = static_cast<char>('0' + n);
  }
  std::memcpy(p, q, 32);
  return p + (pEnd - q);
}

// The digits of n (below 1e8) as eight bytes of one word, zero-padded, the most significant
// first in memory: digit values 0 to 9, not yet characters. Divisions by constants within lanes
// (the two halves of four digits, then their hundreds, then their tens), no lane overflowing
// into the next: v / 100 = (v * 10486) >> 20 for v below 10,000, v / 10 = (v * 103) >> 10 for v
// below 100.
uint64_t eight_digits(uint32_t n) {
  const uint64_t halves = (n / 10000) | (uint64_t{n % 10000} << 32);
  const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
  const uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  return tens | ((pairs - tens * 10) << 8);
}

// The nine digits of a number below 1e9, zero-padded: the first as a character, the other eight
// as the characters of one word (the first in its lowest byte), with how many digits the number
// has without the leading zeros (1 for 0) and how many zeros end it (counted only while its last
// eight digits are not all zero). Kept in registers: written out by stores alone, never read
// back from memory just written.
struct NineDigits {
  char first;
  uint64_t last8;
  int nDigit = 1;
  int nTrailingZero = 0;
  bool bLastEightZero = false;
  explicit NineDigits(uint32_t n) {
    const uint32_t high = n / 100000000;
    const uint64_t low = eight_digits(n % 100000000);
    first = static_cast<char>('0' + high);
    last8 = low + 0x3030303030303030ULL;
    bLastEightZero = low == 0;
    if (high != 0) {
      nDigit = 9;
    } else if (low != 0) {
      nDigit = 8 - std::countr_zero(low) / 8;
    }
    if (low != 0) nTrailingZero = std::countl_zero(low) / 8;
  }
};

// Writes the fixed text of a number below 1e9 with `decimals` (at most 8) decimals, of which the
// last `nCut` are left out (zeros a BEST format drops), at p, which has room for kNumberTextMax
// bytes; returns its end. The same text as put_fixed_digits. Eight bytes are stored at a time,
// what lies past the text's end being overwritten next or never used.
char* put_nine_digits(char* p, bool bNegative, const NineDigits& digits, int decimals, int nCut) {
  if (bNegative) *p++ = '-';
  const int nWhole = std::max(1, digits.nDigit - decimals);
  const int iWhole = 9 - decimals - nWhole;  // the first whole digit among the nine
  int nLeft = nWhole;
  uint64_t whole = digits.last8;
  if (iWhole == 0) {
    *p++ = digits.first;
    --nLeft;
  } else {
    whole >>= 8 * (iWhole - 1);
  }
  std::memcpy(p, &whole, sizeof whole);
  p += nLeft;
  if (decimals > nCut) {
    *p++ = '.';
    const uint64_t shown = digits.last8 >> (8 * (8 - decimals));
    std::memcpy(p, &shown, sizeof shown);
    p += decimals - nCut;
  }
  return p;
}

// A text written by put_nine_digits: its digits, sign, decimals and dropped zeros, and length.
struct FastNumber {
  NineDigits nine{0};
  bool bNegative = false;
  int decimals = 0;
  int nCut = 0;
  int nText = 0;
  char* put(char* p) const { return put_nine_digits(p, bNegative, nine, decimals, nCut); }
};

// A fixed-point format's (w.d) text of the common value when its rounded digits are below 1e9
// with at most 8 decimals and it fits the width (a rounded zero without its sign); false when
// left to put_fixed.
bool fast_fixed(const data::Format& format, double value, FastNumber& fast) {
  uint64_t digits = 0;
  if (format.decimals > 8 || !rounded_digits(value, format.decimals, digits) ||
      digits >= 1000000000) {
    return false;
  }
  fast.nine = NineDigits(static_cast<uint32_t>(digits));
  fast.bNegative = std::signbit(value) && digits != 0;
  fast.decimals = format.decimals;
  fast.nCut = 0;
  fast.nText = (fast.bNegative ? 1 : 0) + std::max(1, fast.nine.nDigit - format.decimals) +
               (format.decimals > 0 ? format.decimals + 1 : 0);
  return fast.nText <= format.width;
}

// The text of a fixed-point format (w.d) for the common value: what the formatter shows when it
// fits the width, a rounded zero without its sign; 0 when left to the formatter.
size_t put_fixed(char* p, const data::Format& format, double value) {
  uint64_t digits = 0;
  if (!rounded_digits(value, format.decimals, digits)) return 0;
  const bool bNegative = std::signbit(value) && digits != 0;
  if (fixed_length(bNegative, digits, format.decimals) > static_cast<size_t>(format.width)) {
    return 0;
  }
  return static_cast<size_t>(put_fixed_digits(p, bNegative, digits, format.decimals) - p);
}

// The digits before the point of a value's fixed text, as floor(log10(magnitude)) + 1 gives
// them (at least one); log10 itself decides only next to a power of ten, where its rounding
// matters.
int integer_digits(double magnitude) {
  if (magnitude < 1) return 1;
  int n = 1;
  while (n < 16 && magnitude >= kPowerOfTen[n]) ++n;
  if (n == 16 || magnitude >= kPowerOfTen[n] * (1 - 1e-12) ||
      magnitude <= kPowerOfTen[n - 1] * (1 + 1e-12)) {
    return static_cast<int>(std::floor(std::log10(magnitude))) + 1;
  }
  return n;
}

// BESTw. for the common value (rt::best_text): the fixed text with the decimals the width
// leaves after the integer digits and the sign, its trailing zeros dropped, when it fits, is not
// a rounded zero and, below one, shows at least three significant digits; 0 when left to the
// formatter (the exponent form, a rounding that carries into a wider text, a near tie).
size_t put_best(char* p, double value, int width) {
  if (!std::isfinite(value) || value == 0 || width < 1) return 0;
  const double magnitude = std::abs(value);
  const bool bNegative = value < 0;
  const int nIntDigits = integer_digits(magnitude);
  if (nIntDigits + (bNegative ? 1 : 0) > width) return 0;
  int nDecimals = std::max(0, width - nIntDigits - (bNegative ? 1 : 0) - 1);
  uint64_t digits = 0;
  if (!rounded_digits(value, nDecimals, digits) || digits == 0) return 0;
  while (nDecimals > 0 && digits % 10 == 0) {
    digits /= 10;
    --nDecimals;
  }
  // Below one the significant digits are the rounded digits themselves.
  if (magnitude < 1 && digits < 100) return 0;
  if (fixed_length(bNegative, digits, nDecimals) > static_cast<size_t>(width)) return 0;
  return static_cast<size_t>(put_fixed_digits(p, bNegative, digits, nDecimals) - p);
}

// put_best's text when the rounded digits are below 1e9 with at most 8 decimals and their last
// eight are not all zero; false when left to put_best.
bool fast_best(double value, int width, FastNumber& fast) {
  if (!std::isfinite(value) || value == 0 || width < 1) return false;
  const double magnitude = std::abs(value);
  const bool bNegative = value < 0;
  const int nIntDigits = integer_digits(magnitude);
  if (nIntDigits + (bNegative ? 1 : 0) > width) return false;
  const int nDecimals = std::max(0, width - nIntDigits - (bNegative ? 1 : 0) - 1);
  uint64_t digits = 0;
  if (nDecimals > 8 || !rounded_digits(value, nDecimals, digits) || digits == 0 ||
      digits >= 1000000000) {
    return false;
  }
  fast.nine = NineDigits(static_cast<uint32_t>(digits));
  if (fast.nine.bLastEightZero) return false;
  // The zeros that end the decimals are dropped; below one at least three significant digits
  // must stay.
  fast.nCut = std::min(fast.nine.nTrailingZero, nDecimals);
  if (magnitude < 1 && fast.nine.nDigit - fast.nCut < 3) return false;
  fast.bNegative = bNegative;
  fast.decimals = nDecimals;
  const int nShown = nDecimals - fast.nCut;
  fast.nText = (bNegative ? 1 : 0) + std::max(1, fast.nine.nDigit - nDecimals) +
               (nShown > 0 ? nShown + 1 : 0);
  return fast.nText <= width;
}

// The text of a number that is not missing in a fixed-point or BEST format, when one of the
// fast writers above makes it; false when left to put_number's other ways.
bool fast_number(const CellFormat& format, double value, FastNumber& fast) {
  if (format.format.width <= 0 || std::isnan(value)) return false;
  if (format.format.kind == data::FormatKind::kFixed) return fast_fixed(format.format, value, fast);
  if (format.format.kind == data::FormatKind::kBest) {
    return fast_best(value, format.format.width, fast);
  }
  return false;
}

}  // namespace

size_t put_number(char* p, const CellFormat& format, double value) {
  FastNumber fast;
  if (fast_number(format, value, fast)) return static_cast<size_t>(fast.put(p) - p);
  if (std::isnan(value)) {
    const char letter = missing_letter(value);
    if (letter == '.') {
      if (format.bLevel) return 0;
      *p = '.';
      return 1;
    }
    if (format.bLevel && missing_code(value) == ".") return 0;
  }
  size_t n = 0;
  if (format.format.kind == data::FormatKind::kFixed && format.format.width > 0) {
    n = put_fixed(p, format.format, value);
  } else if (format.format.kind == data::FormatKind::kBest && format.format.width > 0) {
    n = put_best(p, value, format.format.width);
  }
  if (n > 0) return n;
  const std::string z = data::format_number(value, format.format);
  const size_t iStart = std::min(z.size(), z.find_first_not_of(' '));
  n = std::min(z.size() - iStart, kNumberTextMax);
  std::memcpy(p, z.data() + iStart, n);
  return n;
}

std::string cell_text(const TemplateLook& look, const Column& column, const Cell& cell) {
  if (const auto* pText = std::get_if<std::string>(&cell)) return *pText;
  const CellFormat format{false, is_level(find_look(look, column)), column_format(look, column)};
  char aNumber[kNumberTextMax];
  const double value = std::holds_alternative<int32_t>(cell)
                           ? static_cast<double>(std::get<int32_t>(cell))
                           : std::get<double>(cell);
  return std::string(aNumber, put_number(aNumber, format, value));
}

std::string table_title(const TemplateLook& look, const Table& table) {
  if (std::string_view(look.zPath) == "anlt.vu.Matrix" && !table.zLabel.empty()) {
    return table.zLabel;
  }
  return look.zTitle;
}

std::string table_footnote(const TemplateLook& look, const Table& table) {
  if (!look.bFootnote || table.int_dynamic("printFoot") == 0) return "";
  return table.text_dynamic("VTransforms");
}

namespace {

bool is_mark(const TemplateLook& look, const Column& column) {
  const ColumnLook* pLook = find_look(look, column);
  return pLook != nullptr && std::string_view(pLook->zFormat) == "mark";
}

}  // namespace

ShownColumns::ShownColumns(const TemplateLook& look, const Table& table)
    : look_(look), table_(table) {
  for (size_t iCol = 0; iCol < table.aColumn.size(); ++iCol) {
    const Column& column = table.aColumn[iCol];
    if (is_mark(look, column)) {
      aMarkCol_.push_back(iCol);
      continue;
    }
    if (column.kind == CellKind::kChar && kMark_ == SIZE_MAX) kMark_ = aCol_.size();
    aCol_.push_back(iCol);
    aHeader_.push_back(column_header(look, column));
    aFormat_.push_back({column.kind == CellKind::kChar, is_level(find_look(look, column)),
                        column_format(look, column)});
  }
}

bool ShownColumns::marked(const TableRows::Row& row) const {
  for (size_t iCol : aMarkCol_) {
    if (row.kind(iCol) == CellKind::kInt && row.integer(iCol) != 0) return true;
  }
  return false;
}

size_t ShownColumns::widest_number(size_t k) const {
  const data::Format& format = aFormat_[k].format;
  return format.width > 0 ? static_cast<size_t>(format.width) : SIZE_MAX;
}

std::string ShownColumns::footnote(bool bAnyMarked) const {
  std::string zFootnote = table_footnote(look_, table_);
  if (zFootnote.empty() && bAnyMarked && kMark_ != SIZE_MAX && look_.bFootnote &&
      table_.int_dynamic("printFoot") != 0) {
    zFootnote = look_.zMarkNote;
  }
  return zFootnote;
}

namespace {

// Per table column: its header and its width (hidden columns stay empty and unused).
struct ColumnLayout {
  std::vector<std::string> aHeader;
  std::vector<int> aWidth;
  bool bAnyMarked = false;
};

// The widths of the shown columns: the widest of the header and every row's text. A number
// column stops being measured once it is as wide as its format can show.
ColumnLayout column_layout(const ShownColumns& shown, const Table& table) {
  const size_t nCol = table.aColumn.size();
  ColumnLayout layout{std::vector<std::string>(nCol), std::vector<int>(nCol, 0)};
  std::vector<size_t> aWidth(shown.size());
  std::vector<size_t> aMeasured;  // the shown columns still measured
  for (size_t k = 0; k < shown.size(); ++k) {
    layout.aHeader[shown.column(k)] = shown.header(k);
    aWidth[k] = static_cast<size_t>(text_width(shown.header(k)));
    if (shown.is_text(k) || aWidth[k] < shown.widest_number(k)) aMeasured.push_back(k);
  }
  char aNumber[kNumberTextMax];
  for (const TableRows::Row row : table.aRow) {
    const bool bMarked = shown.marked(row);
    size_t nKept = 0;
    for (const size_t k : aMeasured) {
      const size_t nMark = bMarked && shown.mark_after(k) ? 1 : 0;
      if (nMark > 0) layout.bAnyMarked = true;
      uint64_t bits = 0;
      size_t nByte = 0;
      if (shown.is_text(k) && row.short_text(shown.column(k), bits, nByte)) {
        if (nByte + nMark > aWidth[k]) {
          aWidth[k] = std::max(aWidth[k], short_text_width(bits, nByte) + nMark);
        }
        aMeasured[nKept++] = k;
        continue;
      }
      const std::string_view zText = shown.text(row, k, aNumber);
      // A text shows at most as many characters as it has bytes: one no longer than the width
      // cannot widen the column.
      if (zText.size() + nMark > aWidth[k]) {
        const size_t width =
            (shown.is_text(k) ? static_cast<size_t>(text_width(zText)) : zText.size()) + nMark;
        aWidth[k] = std::max(aWidth[k], width);
      }
      if (shown.is_text(k) || aWidth[k] < shown.widest_number(k)) aMeasured[nKept++] = k;
    }
    aMeasured.resize(nKept);
    // Text columns are always measured: with none left there is no mark to see either.
    if (aMeasured.empty()) break;
  }
  for (size_t k = 0; k < shown.size(); ++k) {
    layout.aWidth[shown.column(k)] = static_cast<int>(aWidth[k]);
  }
  return layout;
}

// A spanning header wider than its columns widens the last of them: dashes on both sides.
void widen_for_spans(const std::vector<SpanAt>& aSpan, const ShownColumns& shown,
                     std::vector<int>& aWidth) {
  const size_t nCol = aWidth.size();
  for (const SpanAt& span : aSpan) {
    int spanWidth = -2;
    size_t iLastShown = nCol;
    for (size_t k = 0; k < shown.size(); ++k) {
      const size_t iCol = shown.column(k);
      if (iCol < span.iFirst || iCol > span.iLast) continue;
      spanWidth += aWidth[iCol] + 2;
      iLastShown = iCol;
    }
    const int need = text_width(span.zHeader) + 4;
    if (iLastShown < nCol && spanWidth < need) aWidth[iLastShown] += need - spanWidth;
  }
}

// Panels: the row-heading columns (`nHead` of them) stand in every panel, then as many others as
// fit the line. Each panel lists shown columns (indexes k of ShownColumns).
std::vector<std::vector<size_t>> panels(const ShownColumns& shown, size_t nHead,
                                        const std::vector<int>& aWidth, int lineSize) {
  int headWidth = 0;
  for (size_t k = 0; k < nHead; ++k) headWidth += aWidth[shown.column(k)] + 2;
  std::vector<std::vector<size_t>> aPanel;
  std::vector<size_t> aCurrent;
  int used = headWidth;
  for (size_t k = nHead; k < shown.size(); ++k) {
    const size_t iCol = shown.column(k);
    if (!aCurrent.empty() && used + aWidth[iCol] + 2 > lineSize) {
      aPanel.push_back(aCurrent);
      aCurrent.clear();
      used = headWidth;
    }
    aCurrent.push_back(k);
    used += aWidth[iCol] + 2;
  }
  if (!aCurrent.empty() || aPanel.empty()) aPanel.push_back(aCurrent);
  return aPanel;
}

// The spanning headers of one panel as one line, each centred over its columns; empty when no
// column of the panel stands under a span. aShown holds table column indexes.
std::string span_line(const std::vector<size_t>& aShown, const std::vector<SpanAt>& aSpan,
                      const std::vector<int>& aWidth) {
  bool bAnySpan = false;
  std::string zSpanLine;
  for (size_t k = 0; k < aShown.size(); ++k) {
    const size_t iCol = aShown[k];
    const SpanAt* pSpan = nullptr;
    for (const SpanAt& span : aSpan) {
      if (iCol >= span.iFirst && iCol <= span.iLast) pSpan = &span;
    }
    if (pSpan == nullptr) {
      zSpanLine += std::string(static_cast<size_t>(aWidth[iCol] + 2), ' ');
      continue;
    }
    int spanWidth = 0;
    size_t kLast = k;
    while (kLast < aShown.size() && aShown[kLast] <= pSpan->iLast) {
      spanWidth += aWidth[aShown[kLast]] + 2;
      ++kLast;
    }
    spanWidth -= 2;
    std::string zDash(static_cast<size_t>(std::max(0, spanWidth)), '-');
    const std::string zHead = " " + pSpan->zHeader + " ";
    if (text_width(zHead) < spanWidth) {
      const size_t iAt = static_cast<size_t>((spanWidth - text_width(zHead)) / 2);
      zDash.replace(iAt, zHead.size(), zHead);
    } else {
      zDash = pSpan->zHeader;
    }
    zSpanLine += pad_right(zDash, spanWidth) + "  ";
    bAnySpan = true;
    k = kLast - 1;
  }
  return bAnySpan ? zSpanLine : std::string();
}

// The listing's text as it is made: lines are appended to one buffer, which goes to the sink
// whenever it holds a good piece, and is reused for the next (it grows only for a line longer than
// a piece, and is never zero-filled). A held text (made without a sink) keeps everything in its
// buffer, which grows as needed, until clear(): a block of rows made apart from the listing.
class ListingText {
 public:
  explicit ListingText(std::function<void(std::string_view)> sink)
      : sink_(std::move(sink)), aBuffer_(std::make_unique_for_overwrite<char[]>(kPiece * 2)) {}
  // A held text with room for nCapacity characters before it grows.
  explicit ListingText(size_t nCapacity)
      : aBuffer_(std::make_unique_for_overwrite<char[]>(nCapacity)),
        nCapacity_(nCapacity),
        bHeld_(true) {}
  // Appends a line, its trailing blanks cut.
  void line(std::string_view zLine) {
    while (!zLine.empty() && zLine.back() == ' ') zLine.remove_suffix(1);
    char* p = room(zLine.size() + 1);
    p = std::copy(zLine.begin(), zLine.end(), p);
    *p++ = '\n';
    commit(p);
  }
  // Where the next n characters go; commit() says where they ended.
  char* room(size_t n) {
    if (nUsed_ + n > nCapacity_) {
      if (bHeld_) {
        grow(std::max(nCapacity_ * 2, nUsed_ + n));
      } else {
        pass_on();
        if (n > nCapacity_) {
          nCapacity_ = n;
          aBuffer_ = std::make_unique_for_overwrite<char[]>(nCapacity_);
        }
      }
    }
    return aBuffer_.get() + nUsed_;
  }
  void commit(const char* pEnd) {
    nUsed_ = static_cast<size_t>(pEnd - aBuffer_.get());
    if (nUsed_ >= kPiece && !bHeld_) pass_on();
  }
  // Appends a text of whole lines as it is.
  void put(std::string_view zText) {
    if (zText.size() < kPiece || bHeld_) {
      char* p = room(zText.size());
      commit(std::copy(zText.begin(), zText.end(), p));
      return;
    }
    pass_on();
    sink_(zText);
  }
  // Hands what the buffer holds to the sink.
  void pass_on() {
    if (nUsed_ > 0 && !bHeld_) sink_(std::string_view(aBuffer_.get(), nUsed_));
    if (!bHeld_) nUsed_ = 0;
  }
  // A held text: what it holds, and a new start in the same buffer.
  std::string_view held() const { return {aBuffer_.get(), nUsed_}; }
  void clear() { nUsed_ = 0; }

 private:
  static constexpr size_t kPiece = size_t{64} * 1024;
  void grow(size_t nCapacity) {
    auto aBigger = std::make_unique_for_overwrite<char[]>(nCapacity);
    std::copy(aBuffer_.get(), aBuffer_.get() + nUsed_, aBigger.get());
    aBuffer_ = std::move(aBigger);
    nCapacity_ = nCapacity;
  }
  std::function<void(std::string_view)> sink_;
  std::unique_ptr<char[]> aBuffer_;
  size_t nCapacity_ = kPiece * 2;
  size_t nUsed_ = 0;
  bool bHeld_ = false;
};

// Numbers' texts and runs of blanks are written a fixed kSlack bytes at a time, beyond their end
// within the room asked for (what lies beyond is overwritten next or never handed on): a copy of
// a few bytes then takes no call.
constexpr size_t kSlack = 32;

char* put_blanks(char* p, size_t n) {
  for (size_t i = 0; i < n; i += kSlack) std::memset(p + i, ' ', kSlack);
  return p + n;
}

// A text cell's characters, a byte at a time when few.
char* put_text(char* p, std::string_view z) {
  if (z.size() > 8) return std::copy(z.begin(), z.end(), p);
  for (const char c : z) *p++ = c;
  return p;
}

// A number's text, made in aNumber (kNumberTextMax bytes, more than kSlack).
char* put_number_text(char* p, const char* aNumber, size_t n) {
  if (n > kSlack) return std::copy(aNumber, aNumber + n, p);
  std::memcpy(p, aNumber, kSlack);
  return p + n;
}

// What each column of a panel needs to write its cells, looked up once.
struct PanelColumn {
  size_t k;      // the shown column
  size_t iCol;   // its table column
  size_t width;  // its width in characters
  bool bText;
  bool bMarkAfter;
};

// Writes one cell of a row's line at p, padded to its column's width and followed by the two
// blanks between columns (with bMark, the "*" of a marked row after it); returns its end.
char* put_cell(char* p, const TableRows::Row& row, const ShownColumns& shown,
               const PanelColumn& column, bool bMark, char* aNumber) {
  uint64_t bits = 0;
  size_t nByte = 0;
  if (column.bText && row.short_text(column.iCol, bits, nByte)) {
    // A short text's 8 bytes at once (what lies past its end is overwritten next).
    const size_t width = short_text_width(bits, nByte) + (bMark ? 1 : 0);
    std::memcpy(p, &bits, sizeof bits);
    p += nByte;
    if (bMark) *p++ = '*';
    return put_blanks(p, (column.width > width ? column.width - width : 0) + 2);
  }
  FastNumber fast;
  if (!column.bText && !bMark && row.kind(column.iCol) != CellKind::kChar &&
      fast_number(shown.format(column.k), row.number(column.iCol), fast)) {
    // Written in its place at once, without a copy.
    const auto nText = static_cast<size_t>(fast.nText);
    p = put_blanks(p, column.width > nText ? column.width - nText : 0);
    return put_blanks(fast.put(p), 2);
  }
  const std::string_view zText = shown.text(row, column.k, aNumber);
  const size_t width =
      (column.bText ? static_cast<size_t>(text_width(zText)) : zText.size()) + (bMark ? 1 : 0);
  const size_t nPad = column.width > width ? column.width - width : 0;
  if (!column.bText) p = put_blanks(p, nPad);
  p = zText.data() == aNumber ? put_number_text(p, aNumber, zText.size()) : put_text(p, zText);
  if (bMark) *p++ = '*';
  return put_blanks(p, column.bText ? nPad + 2 : 2);
}

// Rows [iFirst, iEnd) of one panel, each line written into the listing's buffer as its texts are
// made, within room for its longest line nLongest (a text column's bytes: at most 4 a code
// point), then cut to its end without trailing blanks.
void write_row_range(const Table& table, const ShownColumns& shown,
                     const std::vector<PanelColumn>& aColumn, size_t nLongest, size_t iFirst,
                     size_t iEnd, ListingText& listing) {
  char aNumber[kNumberTextMax];
  for (size_t iRow = iFirst; iRow < iEnd; ++iRow) {
    const TableRows::Row row = table.aRow[iRow];
    const bool bMarked = shown.marked(row);
    char* const pStart = listing.room(nLongest + kSlack);
    char* p = pStart;
    for (const PanelColumn& column : aColumn) {
      p = put_cell(p, row, shown, column, bMarked && column.bMarkAfter, aNumber);
    }
    while (p > pStart && p[-1] == ' ') --p;
    *p++ = '\n';
    listing.commit(p);
  }
}

// Rows a block of a large table's panel; the blocks are fixed by the rows alone, so the text is
// the same with any number of workers.
constexpr size_t kBlockRows = 2048;

// The rows of one panel (shown columns aShown). With more than one worker and more than two
// blocks of rows, the blocks' texts are made on nWorker threads (the calling one among them) a
// wave at a time, each into a held text of aBlockText (reused by the table's later waves and
// panels), and handed on in row order.
void write_rows(const Table& table, const ShownColumns& shown, const ColumnLayout& layout,
                const std::vector<size_t>& aShown, int nWorker, ListingText& listing,
                std::vector<ListingText>& aBlockText) {
  std::vector<PanelColumn> aColumn;
  aColumn.reserve(aShown.size());
  size_t nLongest = 1;
  for (size_t k : aShown) {
    const auto width = static_cast<size_t>(layout.aWidth[shown.column(k)]);
    aColumn.push_back({k, shown.column(k), width, shown.is_text(k), shown.mark_after(k)});
    nLongest += (shown.is_text(k) ? 4 : 1) * width + 2;
  }
  const size_t nRow = table.aRow.size();
  const size_t nBlock = (nRow + kBlockRows - 1) / kBlockRows;
  if (nWorker <= 1 || nBlock <= 2) {
    write_row_range(table, shown, aColumn, nLongest, 0, nRow, listing);
    return;
  }
  const auto nThread = static_cast<size_t>(nWorker);
  const size_t nWave = std::min(4 * nThread, nBlock);  // blocks whose texts are held at once
  // Room for a block's longest lines (only the pages written are ever touched), within reason.
  const size_t nBlockRoom = std::min(kBlockRows * nLongest + kSlack, size_t{8} << 20);
  while (aBlockText.size() < nWave) aBlockText.emplace_back(nBlockRoom);
  for (size_t iWaveFirst = 0; iWaveFirst < nBlock; iWaveFirst += nWave) {
    const size_t nInWave = std::min(nWave, nBlock - iWaveFirst);
    std::atomic<size_t> iNext{0};
    std::mutex failureMutex;
    std::exception_ptr pFailure;
    auto work = [&]() {
      for (size_t i = iNext++; i < nInWave; i = iNext++) {
        const size_t iFirst = (iWaveFirst + i) * kBlockRows;
        try {
          aBlockText[i].clear();
          write_row_range(table, shown, aColumn, nLongest, iFirst,
                          std::min(nRow, iFirst + kBlockRows), aBlockText[i]);
        } catch (...) {
          const std::lock_guard<std::mutex> lock(failureMutex);
          if (!pFailure) pFailure = std::current_exception();
        }
      }
    };
    std::vector<std::thread> aThread;
    const size_t nHelper = std::min(nThread, nInWave) - 1;
    aThread.reserve(nHelper);
    for (size_t i = 0; i < nHelper && room_for_thread(); ++i) {
      try {
        aThread.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads made so far share the blocks
      }
    }
    work();
    for (std::thread& thread : aThread) thread.join();
    if (pFailure) std::rethrow_exception(pFailure);
    for (size_t i = 0; i < nInWave; ++i) listing.put(aBlockText[i].held());
  }
}

void write_table(const Table& table, int lineSize, int nWorker, ListingText& listing) {
  const TemplateLook* pLook = find_template(table.zPath);
  if (pLook == nullptr || pLook->bHidden) return;
  const TemplateLook& look = *pLook;
  const ShownColumns shown(look, table);
  ColumnLayout layout = column_layout(shown, table);
  std::vector<int>& aWidth = layout.aWidth;
  const std::vector<SpanAt> aSpan = spans(look, table);
  widen_for_spans(aSpan, shown, aWidth);
  const size_t nHead = std::min(shown.size(), static_cast<size_t>(std::max(0, look.nRowHeading)));
  const std::string zTitle = table_title(look, table);
  const std::string zFootnote = shown.footnote(layout.bAnyMarked);
  std::vector<ListingText> aBlockText;  // the blocks of rows of a wave, for every panel
  // Each part of a table of a BY group is headed by the group's BY line, so that a table found
  // in the listing names its group.
  const std::string zByLine = by_line(table.aBy);
  for (const std::vector<size_t>& aPanelCol : panels(shown, nHead, aWidth, lineSize)) {
    if (!zByLine.empty()) {
      listing.line(zByLine);
      listing.line("");
    }
    std::vector<size_t> aShown(nHead);  // shown columns k of the panel: the heads, then its own
    for (size_t k = 0; k < nHead; ++k) aShown[k] = k;
    aShown.insert(aShown.end(), aPanelCol.begin(), aPanelCol.end());
    std::vector<size_t> aTableCol;
    aTableCol.reserve(aShown.size());
    for (size_t k : aShown) aTableCol.push_back(shown.column(k));
    int total = 0;
    for (size_t iCol : aTableCol) total += aWidth[iCol] + 2;
    total = std::max(total - 2, 0);
    const int titleWidth = std::min(std::max(total, text_width(zTitle)), lineSize);
    listing.line(centre(zTitle, titleWidth));
    listing.line("");
    const std::string zSpanLine = span_line(aTableCol, aSpan, aWidth);
    if (!zSpanLine.empty()) listing.line(zSpanLine);
    std::string zLine;
    for (size_t k : aShown) {
      const size_t iCol = shown.column(k);
      const std::string& zHeader = layout.aHeader[iCol];
      zLine +=
          (shown.is_text(k) ? pad_right(zHeader, aWidth[iCol]) : pad_left(zHeader, aWidth[iCol])) +
          "  ";
    }
    listing.line(zLine);
    zLine.clear();
    for (size_t iCol : aTableCol) {
      zLine += std::string(static_cast<size_t>(aWidth[iCol]), '-') + "  ";
    }
    listing.line(zLine);
    write_rows(table, shown, layout, aShown, nWorker, listing, aBlockText);
    if (!zFootnote.empty()) {
      listing.line("");
      const std::string zNote = zFootnote + "\n";
      char* p = listing.room(zNote.size());
      listing.commit(std::copy(zNote.begin(), zNote.end(), p));
    }
    listing.line("");
  }
}

}  // namespace

int listing_threads(size_t nRow, size_t nColumn, int nWorker) {
  return nRow * nColumn >= kListingThreadCells ? nWorker : 1;
}

std::string render_listing(const Table& table, int lineSize) {
  std::string zOut;
  ListingText listing([&zOut](std::string_view zPiece) { zOut += zPiece; });
  write_table(table, lineSize, 1, listing);
  listing.pass_on();
  return zOut;
}

void write_listing(std::ostream& out, const Table& table, int lineSize, int nWorker) {
  ListingText listing([&out](std::string_view zPiece) {
    out.write(zPiece.data(), static_cast<std::streamsize>(zPiece.size()));
  });
  write_table(table, lineSize, nWorker, listing);
  listing.pass_on();
}

}  // namespace rt::output
