// Reading a data set: the CSV reader (CsvCursor) and the scan of an open, InputTable, which
// streams a data set from its file or holds its rows, and read_table / read_whole, which load one
// into a Table. Defines the reading half of what runtime/data/table.h declares; the writer is in
// table_write.cpp, its commit in table_commit.cpp.
#include "runtime/data/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "host/text.h"
#include "runtime/base/catalogue.h"
#include "runtime/base/number_text.h"
#include "runtime/data/table_internal.h"

namespace rt::data {

using detail::cell_number;
using detail::trim_blanks;

namespace {

// A cell as it stands in the file: its text (quotes removed, doubled quotes not yet undone when
// bEscaped), whether it was quoted, and the line it began on.
struct Cell {
  std::string_view zText;
  bool bQuoted = false;
  bool bEscaped = false;
  // The text is a plain decimal that read_plain_decimal read as the cell was scanned: its value.
  bool bNumber = false;
  double number = 0;
};

enum class CellEnd { kComma, kLine, kFile };

// What a text that is not UTF-8 says after its place: the file's encoding is most likely that of
// a spreadsheet or of R on Windows, and the remedy converts the file.
constexpr const char* kNotUtf8 =
    "is not valid UTF-8 text: data sets are read as UTF-8, and a file written in another "
    "encoding, such as Windows-1252 (cp1252) by a spreadsheet or by R on Windows, is converted "
    "with iconv -f cp1252 -t utf-8 FILE.csv > NEW.csv";

// An excerpt of a cell for messages, in quotes: its first 40 bytes with control bytes (a NUL
// among them) escaped (rt::shown_text).
std::string excerpt(std::string_view z) {
  constexpr size_t kMax = 40;
  return "\"" + shown_text(z, kMax) + "\"";
}

std::string where(int64_t iLine, int iColumn, const std::string& zName) {
  std::string z = "line " + std::to_string(iLine) + ", column " + std::to_string(iColumn);
  if (!zName.empty()) z += " (" + zName + ")";
  return z;
}

// The digits that begin the 8 bytes of word (little-endian, the first byte lowest): a digit byte
// XOR '0' is its value 0..9, and adding 0x76 to a value of 10 or more, or to a byte with its high
// bit set, sets the high bit (a carry out of a byte only reaches those after the first non-digit).
int leading_digits(uint64_t word) {
  const uint64_t value = word ^ 0x3030303030303030;
  const uint64_t nonDigit = ((value + 0x7676767676767676) | value) & 0x8080808080808080;
  return nonDigit == 0 ? 8 : std::countr_zero(nonDigit) / 8;
}

// The number that the 8 digit values in the bytes of word write (the first byte the highest
// digit): paired, paired again and again by multiplications that add each digit at its place.
uint64_t eight_digit_value(uint64_t word) {
  word = word * 10 + (word >> 8);  // the pairs' values in bytes 0, 2, 4 and 6
  constexpr uint64_t kMask = 0x000000FF000000FF;
  constexpr uint64_t kMulPairs = 100 + (1000000ULL << 32);
  constexpr uint64_t kMulOthers = 1 + (10000ULL << 32);
  return ((word & kMask) * kMulPairs + ((word >> 16) & kMask) * kMulOthers) >> 32;
}

// The digits at p (up to pEnd) added to m; returns their end. Up to 8 at a time where 8 bytes
// are left: the leading digits of the word, moved to its top so that the bytes below them stand
// for leading zeros (SWAR: the digits of a word at once). m is garbage past 19 digits, which the
// caller refuses. Inlined into its caller, so that the constants and m stay in registers.
[[gnu::always_inline]] inline const char* read_digits(const char* p, const char* pEnd,
                                                      uint64_t& m) {
  static_assert(std::endian::native == std::endian::little);
  static constexpr uint64_t kTen[] = {1,      10,      100,      1000,     10000,
                                      100000, 1000000, 10000000, 100000000};
  while (pEnd - p >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    const int n = leading_digits(word);
    if (n == 0) return p;
    const uint64_t values = (word - 0x3030303030303030) << (8 * (8 - n));
    m = m * kTen[n] + eight_digit_value(values);
    p += n;
    if (n < 8) return p;
  }
  while (p < pEnd && static_cast<unsigned>(*p - '0') < 10) {
    m = m * 10 + static_cast<unsigned>(*p++ - '0');
  }
  return p;
}

// A plain decimal ("-12", "3.25": an optional minus, digits, and a point with digits) at p read by
// Clinger's fast path: when its digits as a whole number m stay below 2^53 and it has at most 22
// decimals, m and 10^decimals are exact doubles and their quotient, rounded once, is the correctly
// rounded value, the double std::from_chars gives. Returns the end of the decimal (the first byte
// that is not part of it) with its value, or null (value untouched) when the bytes at p do not
// begin with such a decimal or it is past the fast path's limits. Inlined, as read_digits is: the
// scan reads every number of the file through it.
[[gnu::always_inline]] inline const char* read_plain_decimal(const char* p, const char* pEnd,
                                                             double& value) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr uint64_t kExact = uint64_t{1} << 53;
  const bool bNegative = p < pEnd && *p == '-';
  if (bNegative) ++p;
  uint64_t m = 0;
  const char* const pWhole = p;
  p = read_digits(p, pEnd, m);
  const auto nWhole = static_cast<size_t>(p - pWhole);
  size_t nDecimals = 0;
  if (p < pEnd && *p == '.') {
    const char* const pDecimals = ++p;
    p = read_digits(p, pEnd, m);
    nDecimals = static_cast<size_t>(p - pDecimals);
    if (nDecimals == 0) return nullptr;
  }
  if (nWhole == 0 || nWhole + nDecimals > 19 || m >= kExact || nDecimals > 22) return nullptr;
  const double x = static_cast<double>(m) / kPowers[nDecimals];
  value = bNegative ? -x : x;
  return p;
}

// Whether z is a plain decimal read by Clinger's fast path (read_plain_decimal), with its value;
// false (value untouched) for any other text.
bool fast_decimal(std::string_view z, double& value) {
  const char* const pEnd = z.data() + z.size();
  double x = 0;
  if (read_plain_decimal(z.data(), pEnd, x) != pEnd) return false;
  value = x;
  return true;
}

// The end of an unquoted cell at p that is a plain decimal (its value in cell), when a comma or
// a line break ends it within the buffer: the cell read in one pass over its bytes. Null for any
// other cell, which next_cell then scans byte by byte.
const char* plain_decimal_cell(const char* p, const char* pEnd, int64_t& iLine, Cell& cell,
                               CellEnd& end) {
  double value = 0;
  const char* const pNumberEnd = read_plain_decimal(p, pEnd, value);
  if (pNumberEnd == nullptr || pNumberEnd == pEnd) return nullptr;
  const char* pNext = pNumberEnd + 1;
  if (*pNumberEnd == ',') {
    end = CellEnd::kComma;
  } else if (*pNumberEnd == '\n') {
    end = CellEnd::kLine;
  } else if (*pNumberEnd == '\r' && pNext < pEnd && *pNext == '\n') {
    end = CellEnd::kLine;
    ++pNext;
  } else {
    return nullptr;
  }
  if (end == CellEnd::kLine) ++iLine;
  cell.zText = std::string_view(p, static_cast<size_t>(pNumberEnd - p));
  cell.bNumber = true;
  cell.number = value;
  return pNext;
}

// Reads one cell at p (RFC 4180): returns the position after its terminator. Lines count the
// line breaks passed, also those inside quotes. false on a quote out of place.
bool next_cell(const char*& p, const char* pEnd, int64_t& iLine, Cell& cell, CellEnd& end,
               std::string& zError) {
  cell = Cell{};
  if (p < pEnd && *p == '"') {
    const int64_t iStart = iLine;
    const char* pText = ++p;
    for (;;) {
      const char* pQuote =
          static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(pEnd - p)));
      if (pQuote == nullptr) {
        zError = "the quoted cell that begins on line " + std::to_string(iStart) +
                 " has no closing quote";
        return false;
      }
      for (const char* q = p; q < pQuote; ++q) {
        if (*q == '\n') ++iLine;
      }
      if (pQuote + 1 < pEnd && pQuote[1] == '"') {
        cell.bEscaped = true;
        p = pQuote + 2;
        continue;
      }
      cell.zText = std::string_view(pText, static_cast<size_t>(pQuote - pText));
      cell.bQuoted = true;
      p = pQuote + 1;
      break;
    }
    if (p == pEnd) {
      end = CellEnd::kFile;
      return true;
    }
    if (*p == ',') {
      ++p;
      end = CellEnd::kComma;
      return true;
    }
    if (*p == '\n' || (*p == '\r' && p + 1 < pEnd && p[1] == '\n')) {
      p += *p == '\r' ? 2 : 1;
      ++iLine;
      end = CellEnd::kLine;
      return true;
    }
    zError = "line " + std::to_string(iLine) + ": text follows the closing quote of a cell";
    return false;
  }
  if (const char* pNext = plain_decimal_cell(p, pEnd, iLine, cell, end)) {
    p = pNext;
    return true;
  }
  const char* pText = p;
  while (p < pEnd && *p != ',' && *p != '\n') {
    if (*p == '"') {
      zError = "line " + std::to_string(iLine) + ": a quote inside an unquoted cell";
      return false;
    }
    ++p;
  }
  const char* pTextEnd = p;
  if (p == pEnd) {
    end = CellEnd::kFile;
  } else if (*p == ',') {
    ++p;
    end = CellEnd::kComma;
  } else {
    ++p;
    ++iLine;
    end = CellEnd::kLine;
  }
  if (pTextEnd > pText && pTextEnd[-1] == '\r' && end != CellEnd::kComma) --pTextEnd;
  cell.zText = std::string_view(pText, static_cast<size_t>(pTextEnd - pText));
  return true;
}

std::string unescape(const Cell& cell) {
  if (!cell.bEscaped) return std::string(cell.zText);
  std::string z;
  z.reserve(cell.zText.size());
  for (size_t i = 0; i < cell.zText.size(); ++i) {
    z += cell.zText[i];
    if (cell.zText[i] == '"' && i + 1 < cell.zText.size() && cell.zText[i + 1] == '"') ++i;
  }
  return z;
}

bool valid_utf8(std::string_view z) {
  size_t i = 0;
  while (i < z.size()) {
    const auto c = static_cast<unsigned char>(z[i]);
    int nMore = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      nMore = 1;
    } else if ((c & 0xF0) == 0xE0) {
      nMore = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      nMore = 3;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(nMore) >= z.size()) return false;
    // The second byte's range excludes overlong forms, UTF-16 surrogates (ED A0..BF) and code
    // points above U+10FFFF.
    const auto c1 = static_cast<unsigned char>(z[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F)) {
      return false;
    }
    for (int k = 1; k <= nMore; ++k) {
      if ((static_cast<unsigned char>(z[i + static_cast<size_t>(k)]) & 0xC0) != 0x80) return false;
    }
    i += static_cast<size_t>(nMore) + 1;
  }
  return true;
}

// Whether a cell is the missing value as R and pandas write it: "NA" unquoted (blanks around it
// allowed, as around a number). A missing value in every column; a quoted "NA" is a text.
// Inlined, and deciding on the first and last bytes for most cells: every text cell asks it.
[[gnu::always_inline]] inline bool bare_na(const Cell& cell) {
  const std::string_view z = cell.zText;
  if (cell.bQuoted || z.size() < 2) return false;
  if (z.size() == 2) return z[0] == 'N' && z[1] == 'A';
  const auto edge = [](char c) { return c == ' ' || c == '\t'; };
  return (edge(z.front()) || edge(z.back())) && trim_blanks(z) == "NA";
}

// The number of a cell of a numeric variable: missing values, and the numbers cell_number reads
// (an escaped cell's text unescaped, "NA" only unquoted).
std::optional<double> cell_value(const Cell& cell) {
  double value = 0;
  if (cell.bNumber) return cell.number;
  if (!cell.bEscaped && fast_decimal(cell.zText, value)) return value;
  return cell.bEscaped ? cell_number(unescape(cell), false)
                       : cell_number(cell.zText, !cell.bQuoted);
}

// Opens a regular file for reading: a folder, a FIFO or a device is refused before anything is
// read from it (a FIFO would block). -1 and an error text naming the path and the reason.
int open_regular(const std::string& zPath, std::string& zError) {
  const int fd = ::open(zPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    zError = "cannot open the file " + zPath + ": " + std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    zError = S_ISDIR(info.st_mode) ? zPath + " is a folder, not a file"
                                   : zPath + " is not a regular file";
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

size_t gReadBufferBytes = 0;
constexpr size_t kReadBufferBytes = size_t{2} << 20;  // one huge page
constexpr int64_t kIndexStep = 1024;

// Whether a line break outside quotes follows pBegin before pEnd (RFC 4180 quotes toggle, a
// doubled quote twice): then the row that begins at pBegin lies whole in [pBegin, pEnd).
bool row_ends_before(const char* pBegin, const char* pEnd) {
  bool bQuoted = false;
  for (const char* q = pBegin; q < pEnd; ++q) {
    if (*q == '"') {
      bQuoted = !bQuoted;
    } else if (*q == '\n' && !bQuoted) {
      return true;
    }
  }
  return false;
}

// Bytes of a CSV file in memory: from file offset `offset` on, nFill of them; bEnd when they
// reach the file's end.
struct CsvBytes {
  const char* p;
  size_t nFill;
  uint64_t offset;
  bool bEnd;
};

// How rows are read: at most nMax cells; bRows: blank lines at the end of the file end the rows;
// bSkipBlank: a blank line elsewhere is no row.
struct RowRule {
  size_t nMax;
  bool bRows;
  bool bSkipBlank;
};

// What parse_row found: CsvCursor::Got's first four, or kMore: the row does not lie whole in
// the bytes, which do not reach the file's end.
enum class RowParse { kRow, kEnd, kTooMany, kBadCell, kMore };

// The next row at iPos of the bytes (its cells in aCell, views into the bytes; the line it begins
// on and its file offset), iPos and iLine moved past it. Blank lines passed over move them too,
// also when kMore follows. The one row parse of the file, through the cursor's buffer and over a
// whole file's bytes alike, so that a row reads the same either way.
RowParse parse_row(const CsvBytes& bytes, size_t& iPos, int64_t& iLine, const RowRule& rule,
                   std::vector<Cell>& aCell, int64_t& iRowLine, uint64_t& offset,
                   std::string& zError) {
  for (;;) {
    const char* pBuffer = bytes.p;
    const char* pBegin = pBuffer + iPos;
    const char* pEnd = pBuffer + bytes.nFill;
    if (rule.bRows) {
      const char* q = pBegin;
      while (q < pEnd && (*q == '\n' || *q == '\r')) ++q;
      if (q == pEnd) return bytes.bEnd ? RowParse::kEnd : RowParse::kMore;
      // q < pEnd: a '\r' here is followed by a byte in the buffer.
      if (rule.bSkipBlank && (*pBegin == '\n' || (*pBegin == '\r' && pBegin[1] == '\n'))) {
        iPos += *pBegin == '\r' ? 2 : 1;
        ++iLine;
        continue;
      }
    }
    offset = bytes.offset + iPos;
    const char* p = pBegin;
    int64_t iCellLine = iLine;
    iRowLine = iCellLine;
    aCell.clear();
    Cell cell;
    CellEnd end = CellEnd::kLine;
    RowParse got = RowParse::kRow;
    do {
      if (!next_cell(p, pEnd, iCellLine, cell, end, zError)) {
        if (!bytes.bEnd && !row_ends_before(pBegin, pEnd)) {
          zError.clear();
          return RowParse::kMore;
        }
        got = RowParse::kBadCell;
        break;
      }
      if (end == CellEnd::kFile && !bytes.bEnd) {
        zError.clear();
        return RowParse::kMore;
      }
      if (aCell.size() == rule.nMax) {
        got = RowParse::kTooMany;
        break;
      }
      aCell.push_back(cell);
    } while (end == CellEnd::kComma);
    iPos = static_cast<size_t>(p - pBuffer);
    iLine = iCellLine;
    return got;
  }
}

}  // namespace

// The rows of a CSV file through a buffer: a row is parsed only when it lies whole in the buffer
// (or the file ends), so that its cells read exactly as they would from the whole file in memory.
class CsvCursor {
 public:
  enum class Got { kRow, kEnd, kTooMany, kBadCell, kFailed };

  ~CsvCursor() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const std::string& zPath, std::string& zError) {
    zFile_ = std::filesystem::path(zPath).filename().string();
    fd_ = open_regular(zPath, zError);
    if (fd_ < 0) return false;
    struct stat info {};
    if (fstat(fd_, &info) != 0) {
      zError = "cannot read the file " + zFile_ + ": " + std::strerror(errno);
      return false;
    }
    nSize_ = static_cast<uint64_t>(info.st_size);
    mtime_ = info.st_mtim;
    // A small file gets a buffer of its own size (plus the byte that shows its end), not the
    // whole default, as many small data sets are read; one over 1 MB gets the whole huge page.
    size_t nWhole = static_cast<size_t>(std::min<uint64_t>(nSize_, kReadBufferBytes - 1)) + 1;
    if (nWhole > kReadBufferBytes / 2) nWhole = kReadBufferBytes;
    aBuffer_.resize(gReadBufferBytes > 0 ? gReadBufferBytes : std::max<size_t>(nWhole, 16), 0);
    bEnd_ = nSize_ == 0;
    return true;
  }

  // Passes a UTF-8 byte order mark at the start; false when nothing follows it.
  bool skip_bom(std::string& zError) {
    if (!fill(3, zError)) return false;
    if (nFill_ - iPos_ >= 3 && std::string_view(aBuffer_.data() + iPos_, 3) == kUtf8Mark) {
      iPos_ += 3;
    }
    return fill(1, zError);
  }
  bool at_end() const { return bEnd_ && iPos_ == nFill_; }
  // The bytes of the buffer from the position to the first line break (or the buffer's end):
  // the header line, before it is parsed.
  std::string_view first_line() const {
    const std::string_view z(aBuffer_.data() + iPos_, nFill_ - iPos_);
    return z.substr(0, z.find('\n'));
  }
  // Gives the buffer back to the store of large blocks, as no row is read for a while (all are
  // held in memory); the next read takes a buffer of the same size again and reads on from the
  // position.
  void release_buffer() {
    iBufferOffset_ += iPos_;
    nFill_ = iPos_ = 0;
    bEnd_ = iBufferOffset_ >= nSize_;
    nBufferBytes_ = aBuffer_.size();
    aBuffer_ = LargeBytes();
  }
  uint64_t size() const { return nSize_; }
  // Room for the cells of a row, kept from row to row.
  std::vector<Cell>& cells() { return aCell_; }
  uint64_t offset() const { return iBufferOffset_ + iPos_; }

  // Goes to the row that begins at a byte offset; fails when the file changed since open.
  bool seek(uint64_t offset, std::string& zError) {
    if (!unchanged(zError)) return false;
    if (offset >= iBufferOffset_ && offset <= iBufferOffset_ + nFill_) {
      iPos_ = static_cast<size_t>(offset - iBufferOffset_);
    } else {
      iBufferOffset_ = offset;
      iPos_ = 0;
      nFill_ = 0;
      bEnd_ = offset >= nSize_;
    }
    iLine_ = 0;
    return true;
  }

  // The next row's cells, at most nMax (views into the buffer, valid until the next call), the
  // line it begins on and its byte offset. bRows: blank lines at the end of the file end the
  // rows; bSkipBlank: a blank line elsewhere is no row. kTooMany: a cell past nMax followed;
  // kBadCell: the cell after aCell cannot be read (zError); kFailed: the file cannot be read.
  Got next_row(size_t nMax, bool bRows, bool bSkipBlank, std::vector<Cell>& aCell,
               int64_t& iRowLine, uint64_t& offset, std::string& zError) {
    take_buffer();
    for (;;) {
      const RowParse parse =
          parse_row({aBuffer_.data(), nFill_, iBufferOffset_, bEnd_}, iPos_, iLine_,
                    {nMax, bRows, bSkipBlank}, aCell, iRowLine, offset, zError);
      if (parse != RowParse::kMore) return static_cast<Got>(parse);
      if (!more(zError)) return Got::kFailed;
    }
  }

  int64_t line() const { return iLine_; }
  int fd() const { return fd_; }
  const std::string& file_name() const { return zFile_; }
  // Whether the file still has the size and modification time it had when opened.
  bool unchanged(std::string& zError) const {
    struct stat info {};
    if (fstat(fd_, &info) != 0) {
      zError = "cannot read the file " + zFile_ + ": " + std::strerror(errno);
      return false;
    }
    if (static_cast<uint64_t>(info.st_size) != nSize_ || info.st_mtim.tv_sec != mtime_.tv_sec ||
        info.st_mtim.tv_nsec != mtime_.tv_nsec) {
      zError = "the file " + zFile_ + " changed after the step opened it";
      return false;
    }
    return true;
  }

 private:
  // At least n bytes after the position, unless the file ends first.
  bool fill(size_t n, std::string& zError) {
    while (nFill_ - iPos_ < n && !bEnd_) {
      if (!more(zError)) return false;
    }
    return true;
  }

  // Reads on: the bytes from the position on move to the buffer's front (the buffer doubles when
  // they fill it) and the rest of the buffer is read from the file.
  bool more(std::string& zError) {
    if (!unchanged(zError)) return false;
    take_buffer();
    if (iPos_ > 0) {
      std::memmove(aBuffer_.data(), aBuffer_.data() + iPos_, nFill_ - iPos_);
      iBufferOffset_ += iPos_;
      nFill_ -= iPos_;
      iPos_ = 0;
    }
    if (nFill_ == aBuffer_.size())
      aBuffer_.resize(std::max<size_t>(2 * aBuffer_.size(), 16), nFill_);
    const uint64_t nLeft = nSize_ - (iBufferOffset_ + nFill_);
    const size_t nWant = static_cast<size_t>(std::min<uint64_t>(aBuffer_.size() - nFill_, nLeft));
    size_t nDone = 0;
    while (nDone < nWant) {
      const ssize_t n = ::pread(fd_, aBuffer_.data() + nFill_ + nDone, nWant - nDone,
                                static_cast<off_t>(iBufferOffset_ + nFill_ + nDone));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zError = "cannot read the file " + zFile_ + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) {
        zError = "the file " + zFile_ + " changed after the step opened it";
        return false;
      }
      nDone += static_cast<size_t>(n);
    }
    nFill_ += nDone;
    bEnd_ = iBufferOffset_ + nFill_ >= nSize_;
    return true;
  }

  // The buffer again after release_buffer (nothing in it yet).
  void take_buffer() {
    if (aBuffer_.data() == nullptr && nBufferBytes_ > 0) aBuffer_ = LargeBytes(nBufferBytes_);
  }

  int fd_ = -1;
  std::string zFile_;
  uint64_t nSize_ = 0;
  struct timespec mtime_ {};
  LargeBytes aBuffer_;          // not zero-filled: the file's bytes fill it
  size_t nBufferBytes_ = 0;     // the size of the buffer given back by release_buffer
  uint64_t iBufferOffset_ = 0;  // file offset of aBuffer_[0]
  size_t iPos_ = 0;             // next byte to parse
  size_t nFill_ = 0;            // bytes of the buffer read from the file
  bool bEnd_ = false;           // the buffer holds the file up to its end
  int64_t iLine_ = 1;           // line of the position (while open() scans)
  std::vector<Cell> aCell_;     // the cells of the last row read through cells()
};

namespace {

// Whether a cell is a plain decimal number ("-12", "3.25"): such a text always reads as a finite
// double (at most 300 digits, no exponent), so that open() need not convert it to know.
bool plain_number(std::string_view z) {
  if (z.empty() || z.size() > 300) return false;
  size_t i = z[0] == '-' ? 1 : 0;
  const size_t iDigits = i;
  while (i < z.size() && z[i] >= '0' && z[i] <= '9') ++i;
  if (i == iDigits) return false;
  if (i == z.size()) return true;
  if (z[i] != '.') return false;
  const size_t iDecimals = ++i;
  while (i < z.size() && z[i] >= '0' && z[i] <= '9') ++i;
  return i == z.size() && i > iDecimals;
}

// What open() checks in the cells of a column, and what it found.
enum class Action { kInferNumber, kNumber, kText };
struct ColumnScan {
  Action action = Action::kInferNumber;
  // kInferNumber: whether a cell was not a number, and where ("line L, column C ("TEXT")");
  // whether a cell was a number (not a missing value), and how many were neither.
  bool bTurned = false;
  std::string zTurned;
  bool bTurnedQuoted = false;  // that cell is a number in quotes ("1"), which is text
  bool bNumber = false;
  int64_t nNotNumber = 0;
  // A cell's text (not blank) ended in blanks.
  bool bEndsInBlanks = false;
  // kInferNumber: the longest cell as text, and the first cell that cannot be text (its row,
  // 0-based, and the error): the column's error once it turns out to be text.
  size_t nLongest = 0;
  int64_t iErrorRow = -1;
  std::string zError;
};

bool read_file(const std::string& zPath, std::string& zOut, std::string& zError) {
  const int fd = open_regular(zPath, zError);
  if (fd < 0) return false;
  std::FILE* pFile = fdopen(fd, "rb");
  if (pFile == nullptr) {
    ::close(fd);
    zError = "cannot open the file " + zPath + ": " + std::strerror(errno);
    return false;
  }
  std::fseek(pFile, 0, SEEK_END);
  const long nSize = std::ftell(pFile);
  std::fseek(pFile, 0, SEEK_SET);
  zOut.resize(nSize > 0 ? static_cast<size_t>(nSize) : 0);
  const size_t nRead = zOut.empty() ? 0 : std::fread(zOut.data(), 1, zOut.size(), pFile);
  const bool bError = std::ferror(pFile) != 0 || nRead != zOut.size();
  std::fclose(pFile);
  if (bError) {
    zError = "cannot read the file " + std::filesystem::path(zPath).filename().string();
    return false;
  }
  return true;
}

// The keys of the metadata file beside "variables": the data set's label and type (upper case,
// at most 8 characters) and the description of a part of a study (an object). Returns the fault, or
// "" when they are sound.
std::string read_meta_keys(const nlohmann::json& meta, InputTable& table) {
  for (const auto& [zKey, value] : meta.items()) {
    if (zKey == "label") {
      table.zLabel = value.get<std::string>();
    } else if (zKey == "type") {
      table.zType = value.get<std::string>();
      for (char& c : table.zType) c = host::ascii_upper(c);
      if (table.zType.size() > 8) return "the type \"" + table.zType + "\" is longer than 8";
    } else if (zKey == "part") {
      // A share of a study run in several processes: kept as written, for `vu pool`.
      if (!value.is_object()) return "the part description is not a JSON object";
      table.zPart = value.dump();
    } else if (zKey != "variables") {
      return "unknown key \"" + zKey + "\"";
    }
  }
  return std::string();
}

// The fields of one variable of the list ("name", "type", "length", "label", "format",
// "informat"); `zType` and `bLength` say what the type and whether a length was given. Returns the
// fault, or "" when every field is sound.
std::string read_variable_fields(const nlohmann::json& item, const std::string& zWhere,
                                 Variable& var, std::string& zType, bool& bLength) {
  for (const auto& [zKey, value] : item.items()) {
    if (zKey == "name") {
      var.zName = value.get<std::string>();
    } else if (zKey == "type") {
      zType = value.get<std::string>();
    } else if (zKey == "length") {
      // Only a whole number in range: never a narrowing of a larger or fractional value.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned()
               ? value.get<uint64_t>() > host::kTextMax
               : value.get<int64_t>() < 1 || value.get<int64_t>() > host::kTextMax)) {
        return zWhere + ": the field \"length\" is " + value.dump() +
               ", not a whole number from 1 to " + std::to_string(host::kTextMax);
      }
      var.nLength = static_cast<int>(value.get<int64_t>());
      bLength = true;
    } else if (zKey == "label") {
      var.zLabel = value.get<std::string>();
    } else if (zKey == "format") {
      const std::string zFormat = value.get<std::string>();
      if (!zFormat.empty()) {
        var.format = parse_format(zFormat);
        if (!var.format) return zWhere + ": unknown format \"" + zFormat + "\"";
      }
    } else if (zKey == "informat") {
      var.zInformat = value.get<std::string>();
    } else {
      return zWhere + ": unknown key \"" + zKey + "\"";
    }
  }
  return std::string();
}

// One variable of the list (the `iVar`-th, from 1): its fields, then its name, type and length
// (a character variable needs a length, a number has length 8). Returns the fault, or "".
std::string read_meta_variable(const nlohmann::json& item, int iVar, Variable& var) {
  const std::string zWhere = "variable " + std::to_string(iVar);
  if (!item.is_object()) return zWhere + " is not an object";
  std::string zType = "numeric";
  bool bLength = false;
  if (std::string zFault = read_variable_fields(item, zWhere, var, zType, bLength);
      !zFault.empty()) {
    return zFault;
  }
  if (!host::is_variable_name(var.zName) || !valid_utf8(var.zName)) {
    return zWhere + ": \"" + var.zName + "\" is not a variable name";
  }
  if (zType == "character") {
    var.bCharacter = true;
    if (!bLength || var.nLength < 1 || var.nLength > host::kTextMax) {
      return var.zName + ": a character variable needs a length from 1 to " +
             std::to_string(host::kTextMax);
    }
  } else if (zType == "numeric") {
    if (bLength && var.nLength != 8) return var.zName + ": a number has length 8";
    var.nLength = 8;
  } else {
    return var.zName + ": the type must be \"numeric\" or \"character\"";
  }
  return std::string();
}

// The metadata of a parsed file: its keys, then the variables in header order. Returns the
// fault, or ""; throws the JSON library's exception for a value of the wrong kind.
std::string read_meta_document(const nlohmann::json& meta, InputTable& table) {
  if (!meta.is_object()) return "it is not a JSON object";
  if (std::string zFault = read_meta_keys(meta, table); !zFault.empty()) return zFault;
  if (!meta.contains("variables") || !meta["variables"].is_array()) {
    return "\"variables\" must be a list";
  }
  int iVar = 0;
  for (const auto& item : meta["variables"]) {
    Variable var;
    if (std::string zFault = read_meta_variable(item, ++iVar, var); !zFault.empty()) {
      return zFault;
    }
    table.aVar.push_back(std::move(var));
  }
  return std::string();
}

// The metadata file: label, type and the variables in header order.
bool read_meta(const std::string& zPath, InputTable& table, std::string& zError) {
  std::string zText;
  if (!read_file(zPath, zText, zError)) return false;
  const std::string zFile = std::filesystem::path(zPath).filename().string();
  nlohmann::json meta;
  try {
    meta = nlohmann::json::parse(zText);
  } catch (const nlohmann::json::exception& e) {
    // Also numbers too large for a double ("number overflow").
    zError = "the metadata file " + zFile + " is not valid JSON: " + e.what();
    return false;
  }
  std::string zFault;
  try {
    zFault = read_meta_document(meta, table);
  } catch (const nlohmann::json::exception& e) {
    zFault = std::string("a value of the wrong kind: ") + e.what();
  }
  if (zFault.empty()) return true;
  zError = "the metadata file " + zFile + ": " + zFault;
  return false;
}

}  // namespace

int compare_padded(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : ' ');
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : ' ');
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int Table::find(std::string_view zName) const {
  for (size_t i = 0; i < aVar.size(); ++i) {
    if (host::equal_names(aVar[i].zName, zName)) return static_cast<int>(i);
  }
  return -1;
}

InputTable::InputTable() = default;
InputTable::~InputTable() = default;

int InputTable::find(std::string_view zName) const {
  for (size_t i = 0; i < aVar.size(); ++i) {
    if (host::equal_names(aVar[i].zName, zName)) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Checks one cell of a column while open() scans: false and an error text when the cell cannot
// be read as its variable. A column whose types are inferred keeps what a later read as text
// would find (its longest cell, its first cell that cannot be text) until its type is known.
bool check_cell(const Cell& cell, const Variable& var, int iColumn, int64_t iRow, int64_t iRowLine,
                ColumnScan& column, std::string& zError) {
  if (!cell.zText.empty() && cell.zText.back() == ' ' && !bare_na(cell) &&
      cell.zText.find_first_not_of(' ') != std::string_view::npos) {
    column.bEndsInBlanks = true;
  }
  switch (column.action) {
    case Action::kNumber: {
      if (!cell.bEscaped && plain_number(cell.zText)) return true;
      const std::optional<double> value = cell.bEscaped ? cell_number(unescape(cell), false)
                                                        : cell_number(cell.zText, !cell.bQuoted);
      if (!value) {
        zError = where(iRowLine, iColumn, var.zName) + ": the cell " + excerpt(unescape(cell)) +
                 " is not a number, but the variable is numeric";
        return false;
      }
      return true;
    }
    case Action::kText: {
      if (bare_na(cell)) return true;
      std::string z = unescape(cell);
      if (!valid_utf8(z)) {
        zError = where(iRowLine, iColumn, var.zName) + ": the cell " + kNotUtf8;
        return false;
      }
      while (!z.empty() && z.back() == ' ') z.pop_back();
      if (z.size() > static_cast<size_t>(var.nLength)) {
        zError = where(iRowLine, iColumn, var.zName) + ": the cell " + excerpt(z) +
                 " is longer than the length " + std::to_string(var.nLength) + " of the variable";
        return false;
      }
      return true;
    }
    case Action::kInferNumber:
      break;
  }
  const auto note_error = [&](const std::string& zWhy) {
    if (column.iErrorRow >= 0) return;
    column.iErrorRow = iRow;
    column.zError = where(iRowLine, iColumn, var.zName) + ": " + zWhy;
  };
  const auto note_length = [&](std::string_view z) {
    column.nLongest = std::max(column.nLongest, z.size());
    if (z.size() > static_cast<size_t>(host::kTextMax)) {
      note_error("the cell " + excerpt(z) + " is longer than the length " +
                 std::to_string(host::kTextMax) + " of the variable");
    }
  };
  if (bare_na(cell)) return true;  // missing as a number and as a text: no length
  bool bNumberCell = false;
  // A number or a missing value begins, after blanks, with a digit, a sign or a point, or is
  // empty: other cells are not numbers without reading them further.
  const char cFirst = cell.zText.empty() ? '0' : cell.zText[0];
  if (!cell.bQuoted && (host::is_ascii_digit(cFirst) || cFirst == '.' || cFirst == '-' ||
                        cFirst == '+' || cFirst == ' ' || cFirst == '\t')) {
    if (plain_number(cell.zText)) {
      bNumberCell = column.bNumber = true;
    } else if (const std::optional<double> value = cell_number(cell.zText)) {
      bNumberCell = true;
      column.bNumber = column.bNumber || !std::isnan(*value);
    }
  }
  if (!bNumberCell) ++column.nNotNumber;
  if (!column.bTurned) {
    if (bNumberCell) {
      // A number's text is ASCII: as text it is the cell without its trailing blanks.
      std::string_view z = cell.zText;
      while (!z.empty() && z.back() == ' ') z.remove_suffix(1);
      note_length(z);
      return true;
    }
    column.bTurned = true;
    column.zTurned = "line " + std::to_string(iRowLine) + ", column " + std::to_string(iColumn) +
                     " (" + excerpt(unescape(cell)) + ")";
    if (cell.bQuoted) {
      const std::optional<double> quoted = cell_number(unescape(cell), false);
      column.bTurnedQuoted = quoted.has_value() && !std::isnan(*quoted);
    }
  }
  std::string z = unescape(cell);
  if (!valid_utf8(z)) {
    note_error(std::string("the cell ") + kNotUtf8);
    return true;
  }
  while (!z.empty() && z.back() == ' ') z.pop_back();
  note_length(z);
  return true;
}

// Whether a metadata file is at zMetaPath (none asked for when it is empty). false and an error
// text when it may exist but cannot be looked at.
bool metadata_present(const std::string& zMetaPath, bool& bMeta, std::string& zError) {
  bMeta = false;
  if (zMetaPath.empty()) return true;
  struct stat info {};
  if (::stat(zMetaPath.c_str(), &info) == 0) {
    bMeta = true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    zError = "cannot open the metadata file " + zMetaPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Why a header cell is not a variable name (host::is_variable_name), or "" when it is one.
std::string name_fault(const std::string& zName) {
  if (host::is_variable_name(zName)) {
    return valid_utf8(zName) ? std::string() : std::string("the header cell ") + kNotUtf8;
  }
  if (zName.empty()) {
    return "the header cell is empty, but every column needs a variable name (R's write.csv "
           "writes its row names under an empty name unless row.names = FALSE, pandas' to_csv "
           "its index unless index = False)";
  }
  if (zName.size() > static_cast<size_t>(host::kNameMax)) {
    return "the header cell " + excerpt(zName) + " is longer than " +
           std::to_string(host::kNameMax) + " bytes, the longest a variable name can be";
  }
  return "the header cell " + excerpt(zName) +
         " holds a control character, which a variable name cannot";
}

}  // namespace

// A file that begins with the byte order mark of UTF-16 (FF FE little-endian, FE FF big-endian)
// is UTF-16 text, as spreadsheets and Windows tools save "Unicode" text: an error text that names
// the encoding and the conversion (iconv reads the byte order from the mark), or "". Its bytes
// are not quoted: they would reach the log raw.
std::string utf16_fault(std::string_view zStart) {
  const char* zOrder = nullptr;
  if (zStart.starts_with("\xFF\xFE")) {
    zOrder = "little-endian";
  } else if (zStart.starts_with("\xFE\xFF")) {
    zOrder = "big-endian";
  } else {
    return std::string();
  }
  return std::string("the file is UTF-16 text (") + zOrder +
         ", by its byte order mark), as spreadsheets and Windows tools save \"Unicode\" text: "
         "data sets are read as UTF-8, and the file is converted with iconv -f utf-16 -t utf-8 "
         "FILE.csv > NEW.csv";
}

// A header line of one cell that holds semicolons or tabs is a file with another separator:
// an error text that names it, or "".
std::string separator_fault(std::string_view zLine) {
  if (zLine.find(',') != std::string_view::npos) return std::string();
  const char* zFound = nullptr;
  const char* zWriter = nullptr;
  if (zLine.find(';') != std::string_view::npos) {
    zFound = "semicolons (;)";
    zWriter = "R's write.csv, not write.csv2; pandas' to_csv without sep=\";\"";
  } else if (zLine.find('\t') != std::string_view::npos) {
    zFound = "tabs";
    zWriter =
        "R's write.csv, not write.table with sep = \"\\t\"; pandas' to_csv "
        "without sep=\"\\t\"";
  } else {
    return std::string();
  }
  return std::string("the header line separates its names by ") + zFound +
         ", not by commas: data sets are comma-separated (RFC 4180); write the file with "
         "commas (" +
         zWriter + ")";
}

namespace {

// The header: one variable name per column, none twice (in any case). Its cells are checked in
// order before a cell that cannot be read at all, as they are in a row. false and an error text
// naming the column.
bool read_header(CsvCursor& cursor, std::vector<std::string>& aName, std::string& zError) {
  std::vector<Cell> aCell;
  int64_t iLine = 0;
  uint64_t offset = 0;
  std::string zCursorError;
  const CsvCursor::Got got = cursor.next_row(std::numeric_limits<size_t>::max(), false, false,
                                             aCell, iLine, offset, zCursorError);
  if (got == CsvCursor::Got::kFailed) {
    zError = zCursorError;
    return false;
  }
  std::unordered_set<std::string> aSeen;  // upper case
  for (const Cell& cell : aCell) {
    const std::string zName(trim_blanks(unescape(cell)));
    const int iColumn = static_cast<int>(aName.size()) + 1;
    if (std::string zWhy = name_fault(zName); !zWhy.empty()) {
      zError = "line 1, column " + std::to_string(iColumn) + ": " + zWhy;
      return false;
    }
    std::string zUpper = zName;
    for (char& c : zUpper) c = host::ascii_upper(c);
    if (!aSeen.insert(std::move(zUpper)).second) {
      zError = "line 1, column " + std::to_string(iColumn) + ": the variable " + zName +
               " is named twice";
      return false;
    }
    aName.push_back(zName);
  }
  if (got != CsvCursor::Got::kRow) {
    zError = zCursorError;
    return false;
  }
  return true;
}

// The variables from the header: with metadata, its variables must be the header's in order;
// without, one variable per name. false and an error text when they differ.
bool match_header(const std::vector<std::string>& aName, bool bMeta, std::vector<Variable>& aVar,
                  std::string& zError) {
  if (!bMeta) {
    for (const std::string& zName : aName) {
      Variable var;
      var.zName = zName;
      aVar.push_back(std::move(var));
    }
    return true;
  }
  if (aVar.size() != aName.size()) {
    zError = "the metadata file describes " + std::to_string(aVar.size()) +
             " variables, the header of the CSV file names " + std::to_string(aName.size());
    return false;
  }
  for (size_t i = 0; i < aName.size(); ++i) {
    if (!host::equal_names(aName[i], aVar[i].zName)) {
      zError = "line 1, column " + std::to_string(i + 1) + ": the header names " + aName[i] +
               " where the metadata file has " + aVar[i].zName;
      return false;
    }
  }
  return true;
}

// Whether a cell of the column may be a plain decimal number that both the check and the value
// take as it stands (then one read of its text does both): a column of numbers, or one whose
// types are inferred and still numeric, for a cell not quoted.
bool plain_number_cell(const Cell& cell, const ColumnScan& column) {
  if (cell.bEscaped) return false;
  return column.action == Action::kNumber ||
         (column.action == Action::kInferNumber && !column.bTurned && !cell.bQuoted);
}

// The rows: every cell checked and handed to `keep` as it is checked (keep.number for an empty
// cell or a plain decimal, read once; keep.cell for any other), between keep.begin_row and
// keep.end_row with the row's offset; a row with a fault ends the scan (the caller then drops what
// was kept). The rows come from the cursor, or from a chunk of the file (ChunkRows). The offset
// of every kIndexStep-th row goes to *paIndex (none without it). false and an error text naming
// the line (and column) of the first fault.
template <typename Source, typename Keep>
bool scan_rows(Source& cursor, const std::vector<Variable>& aVar, std::vector<ColumnScan>& aColumn,
               std::vector<uint64_t>* paIndex, int64_t& nRow, Keep& keep, std::string& zError) {
  const size_t nVar = aVar.size();
  std::vector<Cell>& aCell = cursor.cells();
  uint64_t offset = 0;
  std::string zCursorError;
  nRow = 0;
  for (;;) {
    int64_t iRowLine = 0;
    const CsvCursor::Got got =
        cursor.next_row(nVar, true, nVar > 1, aCell, iRowLine, offset, zCursorError);
    if (got == CsvCursor::Got::kEnd) return true;
    if (got == CsvCursor::Got::kFailed) {
      zError = zCursorError;
      return false;
    }
    bool bKeep = keep.begin_row(offset);
    for (size_t i = 0; i < aCell.size(); ++i) {
      const Cell& cell = aCell[i];
      ColumnScan& column = aColumn[i];
      double value = 0;
      if (plain_number_cell(cell, column) &&
          (cell.bNumber         ? (value = cell.number, true)
           : cell.zText.empty() ? (value = missing_value(), true)
                                : fast_decimal(cell.zText, value))) {
        // An empty cell is a missing value, and a plain decimal is ASCII without blanks: as text
        // either is the cell itself.
        if (column.action == Action::kInferNumber) {
          column.nLongest = std::max(column.nLongest, cell.zText.size());
          column.bNumber = column.bNumber || !cell.zText.empty();  // not empty: a number
        }
        if (bKeep) bKeep = keep.number(i, value);
        continue;
      }
      if (!check_cell(cell, aVar[i], static_cast<int>(i) + 1, nRow, iRowLine, column, zError)) {
        return false;
      }
      if (bKeep) bKeep = keep.cell(i, cell, column);
    }
    if (got == CsvCursor::Got::kBadCell) {
      zError = zCursorError;
      return false;
    }
    if (got == CsvCursor::Got::kTooMany) {
      zError = "line " + std::to_string(iRowLine) + " has more than the " + std::to_string(nVar) +
               " cells of the header";
      return false;
    }
    if (aCell.size() < nVar) {
      const size_t nCell = aCell.size();
      zError = "line " + std::to_string(iRowLine) + " has " + std::to_string(nCell) +
               (nCell == 1 ? " cell" : " cells") + ", the header " + std::to_string(nVar) +
               ": column " + std::to_string(nCell + 1) + " (" + aVar[nCell].zName + ") is missing";
      return false;
    }
    if (paIndex != nullptr && nRow % kIndexStep == 0) paIndex->push_back(offset);
    if (bKeep) keep.end_row(offset);
    ++nRow;
  }
}

// A column that met text is a character variable, as long as its longest cell. Its first cell
// that cannot be text, the first in row order over all such columns, is the error: false and
// its text.
bool settle_types(std::vector<ColumnScan>& aColumn, std::vector<Variable>& aVar,
                  std::string& zError) {
  const ColumnScan* pFirstError = nullptr;
  for (const ColumnScan& column : aColumn) {
    if (column.bTurned && column.iErrorRow >= 0 &&
        (pFirstError == nullptr || column.iErrorRow < pFirstError->iErrorRow)) {
      pFirstError = &column;
    }
  }
  if (pFirstError != nullptr) {
    zError = pFirstError->zError;
    return false;
  }
  for (size_t i = 0; i < aVar.size(); ++i) {
    if (!aColumn[i].bTurned) continue;
    aVar[i].bCharacter = true;
    aVar[i].zTurnedText = std::move(aColumn[i].zTurned);
    aVar[i].nTurnedCells = aColumn[i].nNotNumber;
    aVar[i].bTurnedAmongNumbers = aColumn[i].bNumber;
    aVar[i].bTurnedQuoted = aColumn[i].bTurnedQuoted;
    aVar[i].nLength = static_cast<int>(std::max<size_t>(1, aColumn[i].nLongest));
  }
  return true;
}

// The scan of a large file in chunks on threads. The file's bytes after the header are read
// into memory, cut into chunks at line breaks outside quotes (where a quoted cell holds a line
// break, the quotes counted from the file's start), and each chunk's rows are checked on a thread
// of their own as the cursor would check them, from the line its first byte is on. Each chunk
// ends with the first row that begins past it, which the next chunk must begin with, at the same
// line: then every chunk read its rows as the scan of the whole file reads them (each row's parse
// depends only on where it begins and on its line). A chunk that does not join its neighbour
// this way, any fault, and any column that does not read as numbers throughout give the file back
// to the scan on the calling thread, which reports as it always has.
size_t gScanChunkFrom = size_t{4} << 20;
size_t gScanChunkBytes = size_t{1} << 20;
std::atomic<int64_t> gChunkedScans{0};

// Calls body(j) for every j in [0, nJob) on up to nThread threads, the calling one among them
// (a thread that cannot be started leaves its share to the others); false when a call did.
template <typename Body>
bool on_scan_threads(int nThread, size_t nJob, Body&& body) {
  std::atomic<size_t> next{0};
  std::atomic<bool> bFailed{false};
  const auto work = [&] {
    for (size_t j = next.fetch_add(1); j < nJob; j = next.fetch_add(1)) {
      bool bDone = false;
      try {
        bDone = body(j);
      } catch (const std::exception&) {
      }
      if (!bDone) bFailed = true;
    }
  };
  std::vector<std::thread> aThread;
  const size_t nMost = std::min<size_t>(static_cast<size_t>(std::max(nThread, 1)), nJob);
  for (size_t t = 1; t < nMost; ++t) {
    try {
      aThread.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& thread : aThread) thread.join();
  return !bFailed;
}

// One chunk's rows as scan_rows takes them from a cursor: those that begin before endOffset. The
// first row past it (or the file's end) ends the chunk and is noted, as is the chunk's first
// row, so that neighbouring chunks can be checked to join.
class ChunkRows {
 public:
  ChunkRows(const CsvBytes& bytes, size_t iPos, int64_t iLine, uint64_t endOffset)
      : bytes_(bytes), iPos_(iPos), iLine_(iLine), endOffset_(endOffset) {}

  // Where a row begins: its file offset and line; bEnd: the file ends there (no row).
  struct Mark {
    bool bEnd = false;
    uint64_t offset = 0;
    int64_t iLine = 0;
    bool operator==(const Mark&) const = default;
  };

  std::vector<Cell>& cells() { return aCell_; }
  CsvCursor::Got next_row(size_t nMax, bool bRows, bool bSkipBlank, std::vector<Cell>& aCell,
                          int64_t& iRowLine, uint64_t& offset, std::string& zError) {
    const RowParse parse = parse_row(bytes_, iPos_, iLine_, {nMax, bRows, bSkipBlank}, aCell,
                                     iRowLine, offset, zError);
    Mark mark;
    mark.bEnd = parse == RowParse::kEnd;
    if (!mark.bEnd) {
      mark.offset = offset;
      mark.iLine = iRowLine;
    }
    if (!bBegun_) {
      first_ = mark;
      bBegun_ = true;
    }
    if (mark.bEnd || offset >= endOffset_) {
      next_ = mark;
      return CsvCursor::Got::kEnd;
    }
    return static_cast<CsvCursor::Got>(parse);
  }
  const Mark& first() const { return first_; }
  const Mark& next() const { return next_; }

 private:
  CsvBytes bytes_;
  size_t iPos_;
  int64_t iLine_;
  uint64_t endOffset_;
  std::vector<Cell> aCell_;
  bool bBegun_ = false;
  Mark first_;
  Mark next_;
};

// What a chunk's check keeps: the offset of each of its rows.
struct ChunkOffsets {
  std::vector<uint64_t> aOffset;
  bool begin_row(uint64_t) { return true; }
  bool number(size_t, double) { return true; }
  bool cell(size_t, const Cell&, const ColumnScan&) { return true; }
  void end_row(uint64_t offset) { aOffset.push_back(offset); }
};

// What a chunk's second reading keeps: its rows' numbers from p on, as the scan's holding keeps
// them (ScanHold::number and keep_cell); bFault when a cell has no number, which the check that
// went before rules out.
struct ChunkNumbers {
  double* p;
  bool bFault = false;
  bool begin_row(uint64_t) { return true; }
  bool number(size_t, double value) {
    *p++ = value;
    return true;
  }
  bool cell(size_t, const Cell& cell, const ColumnScan&) {
    const std::optional<double> value = cell_value(cell);
    bFault = bFault || !value;
    *p++ = value.value_or(0);
    return true;
  }
  void end_row(uint64_t) {}
};

// The file's bytes after the header and the chunks they were cut into.
struct ChunkedFile {
  LargeBytes aByte;
  uint64_t begin = 0;              // the file offset of aByte's first byte
  std::vector<size_t> aStart;      // per chunk, its first byte in aByte; then aByte's size
  std::vector<int64_t> aLine;      // per chunk, the line of its first byte
  std::vector<int64_t> aFirstRow;  // per chunk, its first row's number; then the rows in all
  std::vector<std::vector<uint64_t>> aOffset;  // per chunk, its rows' offsets

  size_t chunks() const { return aLine.size(); }
  ChunkRows rows(size_t j) const {
    const uint64_t endOffset =
        j + 1 < chunks() ? begin + aStart[j + 1] : std::numeric_limits<uint64_t>::max();
    return ChunkRows({aByte.data(), aByte.size(), begin, true}, aStart[j], aLine[j], endOffset);
  }
};

// Reads the file from the cursor's position on into file.aByte, a range of gScanChunkBytes at a
// time on the threads, and cuts it into chunks; false when the file cannot be read whole or
// changed meanwhile.
bool read_chunked(CsvCursor& cursor, int nThread, ChunkedFile& file) {
  file.begin = cursor.offset();
  const size_t n = static_cast<size_t>(cursor.size() - file.begin);
  file.aByte = LargeBytes(n);
  const size_t nRange = (n + gScanChunkBytes - 1) / gScanChunkBytes;
  std::vector<uint64_t> aQuotes(nRange), aLines(nRange);
  const bool bRead = on_scan_threads(nThread, nRange, [&](size_t j) {
    const size_t iFrom = j * gScanChunkBytes;
    const size_t nBytes = std::min(gScanChunkBytes, n - iFrom);
    char* p = file.aByte.data() + iFrom;
    for (size_t nDone = 0; nDone < nBytes;) {
      const ssize_t nGot = ::pread(cursor.fd(), p + nDone, nBytes - nDone,
                                   static_cast<off_t>(file.begin + iFrom + nDone));
      if (nGot < 0 && errno == EINTR) continue;
      if (nGot <= 0) return false;
      nDone += static_cast<size_t>(nGot);
    }
    uint64_t nQuote = 0, nLine = 0;
    for (size_t i = 0; i < nBytes; ++i) {
      nQuote += p[i] == '"';
      nLine += p[i] == '\n';
    }
    aQuotes[j] = nQuote;
    aLines[j] = nLine;
    return true;
  });
  std::string zError;
  if (!bRead || !cursor.unchanged(zError)) return false;
  // Each range after the first starts a chunk after its first line break outside quotes (none:
  // the range joins the chunk before it).
  file.aStart = {0};
  file.aLine = {cursor.line()};
  uint64_t nQuoteBefore = aQuotes[0];
  int64_t nLineBefore = cursor.line() + static_cast<int64_t>(aLines[0]);
  for (size_t j = 1; j < nRange; ++j) {
    const size_t iFrom = j * gScanChunkBytes;
    const size_t iTo = std::min(iFrom + gScanChunkBytes, n);
    bool bQuoted = nQuoteBefore % 2 != 0;
    int64_t iLine = nLineBefore;
    for (size_t i = iFrom; i < iTo; ++i) {
      const char c = file.aByte.data()[i];
      if (c == '"') bQuoted = !bQuoted;
      if (c != '\n') continue;
      ++iLine;
      if (bQuoted) continue;
      if (i + 1 < n) {
        file.aStart.push_back(i + 1);
        file.aLine.push_back(iLine);
      }
      break;
    }
    nQuoteBefore += aQuotes[j];
    nLineBefore += static_cast<int64_t>(aLines[j]);
  }
  file.aStart.push_back(n);
  return true;
}

// Checks every chunk's rows on the threads (each with column scans of its own, from aColumn's
// actions), checks that the chunks join, and puts their column scans together into aColumn; the
// rows' offsets in file.aOffset. false, with aColumn as it was, when the chunks do not join, a
// fault was found, or a column of the chunks does not read as numbers throughout.
bool check_chunks(const std::vector<Variable>& aVar, int nThread, ChunkedFile& file,
                  std::vector<ColumnScan>& aColumn) {
  const size_t nChunk = file.chunks();
  std::vector<std::vector<ColumnScan>> aChunkColumn(nChunk);
  std::vector<ChunkRows::Mark> aFirst(nChunk), aNext(nChunk);
  std::vector<int64_t> aRows(nChunk, 0);
  file.aOffset.assign(nChunk, {});
  const bool bChecked = on_scan_threads(nThread, nChunk, [&](size_t j) {
    std::vector<ColumnScan>& aMine = aChunkColumn[j];
    for (const ColumnScan& column : aColumn) aMine.emplace_back().action = column.action;
    ChunkRows rows = file.rows(j);
    ChunkOffsets keep;
    std::string zError;
    if (!scan_rows(rows, aVar, aMine, nullptr, aRows[j], keep, zError)) return false;
    for (const ColumnScan& column : aMine) {
      if (column.bTurned || column.iErrorRow >= 0) return false;
    }
    aFirst[j] = rows.first();
    aNext[j] = rows.next();
    file.aOffset[j] = std::move(keep.aOffset);
    return true;
  });
  if (!bChecked) return false;
  for (size_t j = 0; j + 1 < nChunk; ++j) {
    if (!(aNext[j] == aFirst[j + 1])) return false;
  }
  file.aFirstRow.assign(1, 0);
  for (size_t j = 0; j < nChunk; ++j) file.aFirstRow.push_back(file.aFirstRow[j] + aRows[j]);
  for (size_t i = 0; i < aColumn.size(); ++i) {
    ColumnScan& column = aColumn[i];
    for (const std::vector<ColumnScan>& aMine : aChunkColumn) {
      column.bNumber = column.bNumber || aMine[i].bNumber;
      column.bEndsInBlanks = column.bEndsInBlanks || aMine[i].bEndsInBlanks;
      column.nLongest = std::max(column.nLongest, aMine[i].nLongest);
      column.nNotNumber += aMine[i].nNotNumber;
    }
  }
  return true;
}

// The rows' numbers of every chunk, read again on the threads into aNumber (nVar a row), as the
// scan keeps them (the column scans of aColumn, settled); false when a chunk's rows differ from
// its check's.
bool chunk_numbers(const std::vector<Variable>& aVar, int nThread, const ChunkedFile& file,
                   const std::vector<ColumnScan>& aColumn, double* aNumber) {
  return on_scan_threads(nThread, file.chunks(), [&](size_t j) {
    std::vector<ColumnScan> aMine = aColumn;
    ChunkRows rows = file.rows(j);
    ChunkNumbers keep{aNumber + static_cast<size_t>(file.aFirstRow[j]) * aVar.size()};
    int64_t nRow = 0;
    std::string zError;
    return scan_rows(rows, aVar, aMine, nullptr, nRow, keep, zError) && !keep.bFault &&
           nRow == file.aFirstRow[j + 1] - file.aFirstRow[j];
  });
}

// The scan in chunks on nThread threads (check_chunks) of a file whose bytes after the header
// take gScanChunkFrom or more, when the account grants them; false where the scan on the calling
// thread is to read the file.
bool scan_in_chunks(CsvCursor& cursor, const std::vector<Variable>& aVar, int nThread,
                    std::vector<ColumnScan>& aColumn, MemoryAccount* pAccount, ChunkedFile& file) {
  const uint64_t nBytes = cursor.size() - cursor.offset();
  if (nThread < 2 || nBytes < gScanChunkFrom) return false;
  // The file's bytes are held while the chunks are checked, within the step's account.
  MemoryReservation bytes(pAccount);
  if (!bytes.grow(static_cast<int64_t>(nBytes))) return false;
  try {
    return read_chunked(cursor, nThread, file) && check_chunks(aVar, nThread, file, aColumn);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

// The rows that open() keeps as it scans, as row() would parse them: per column a number while
// the column reads as numbers, a text once it reads as text. A column that turns to text after
// rows were kept as numbers (unless those cells were all empty or blank: their texts are then
// empty), or rows past the budget, end the keeping (row() then keeps the rows as it parses them,
// when they fit).
struct InputTable::ScanHold {
  ScanHold(InputTable& tableIn, int64_t nBudgetIn, uint64_t nFileSizeIn)
      : table(tableIn), nBudget(nBudgetIn), nFileSize(nFileSizeIn) {}

  InputTable& table;
  int64_t nBudget;
  uint64_t nFileSize;
  uint64_t firstOffset = 0;
  int64_t nBytes = 0;
  // Per variable: the rows kept as numbers, if any (kAsNumber), and whether a cell among them was
  // neither empty nor blank (kNotBlank): while none was, each is the empty text as text, so that
  // the column can turn to text without reading its rows again.
  static constexpr char kAsNumber = 1;
  static constexpr char kNotBlank = 2;
  std::vector<char> aAsNumber;
  bool bOn = true;

  void drop() {
    table.drop_held();
    bOn = false;
  }

  // Room for the rows that the file's size suggests, from the size of the first rows; when they
  // would not fit the budget the keeping ends here (hold_rows decides on the exact count).
  void reserve(uint64_t offset) {
    const uint64_t nGuess = guess_rows(offset);
    if (!bOn) return;
    const auto n = static_cast<size_t>(nGuess + nGuess / 8 + 16);
    HeldRows& held = *table.pHeld_;
    for (size_t i = 0; i < aAsNumber.size(); ++i) {
      if (table.aVar[i].bCharacter || !aAsNumber[i]) {
        held.aText[i].aEnd.reserve(n);
        held.aBlanks[i].reserve(n);
      }
    }
    // The numbers of every row in one block: from 2 MB on it sits on huge pages.
    held.aNumber.reserve(n * aAsNumber.size());
    held.aOffset.reserve(n);
  }

  // The rows that the file's size suggests from the rows kept so far, the row at offset next; the
  // keeping ends when they would not fit the budget or the account.
  uint64_t guess_rows(uint64_t offset) {
    const auto nRow = static_cast<uint64_t>(table.nHeld_);
    const uint64_t nPerRow = std::max<uint64_t>((offset - firstOffset) / nRow, 1);
    const uint64_t nGuess = (nFileSize - firstOffset) / nPerRow;
    const int64_t nRowBytes = std::max<int64_t>(nBytes / table.nHeld_, 1);
    if (nGuess > static_cast<uint64_t>(nBudget / nRowBytes) ||
        !table.reserve_held_bytes(static_cast<int64_t>(nGuess) * nRowBytes)) {
      drop();
    }
    return nGuess;
  }

  // The keeping of the rows of a scan in chunks, whose columns all read as numbers: the calls of
  // begin_row, number and end_row of a scan on one thread, row by row, for what they decide and
  // ask of the account, while the numbers are left to the caller (chunk_numbers). Whether every
  // row is kept.
  bool count_number_rows(const ChunkedFile& file, size_t nVar) {
    for (const std::vector<uint64_t>& aOffset : file.aOffset) {
      for (const uint64_t offset : aOffset) {
        if (!bOn) return false;
        if (table.nHeld_ == 0) firstOffset = offset;
        if (table.nHeld_ == 256) guess_rows(offset);
        if (!bOn) return false;
        nBytes += 8 * static_cast<int64_t>(nVar) + 8;
        ++table.nHeld_;
        if (nBytes > nBudget || !table.reserve_held_bytes(nBytes)) drop();
      }
    }
    return bOn;
  }

  // Before the cells of a row: whether they are kept.
  bool begin_row(uint64_t offset) {
    if (!bOn) return false;
    if (table.nHeld_ == 0) firstOffset = offset;
    if (table.nHeld_ == 256) {
      try {
        reserve(offset);
      } catch (const std::bad_alloc&) {
        drop();
      }
    }
    return bOn;
  }

  // Cell i's number, read from a plain decimal (finite) or an empty cell (missing); false when the
  // keeping ended.
  bool number(size_t i, double value) {
    try {
      table.pHeld_->aNumber.push_back(value);
    } catch (const std::bad_alloc&) {
      drop();
      return false;
    }
    aAsNumber[i] |= static_cast<char>(kAsNumber | (std::isnan(value) ? 0 : kNotBlank));
    nBytes += 8;
    return true;
  }

  // Column i, kept as numbers so far from empty or blank cells only, turns to text: its rows kept
  // become empty texts (0 in the numbers' place, as a character variable has). Out of line: it
  // runs once a column, and the scan of the rows stays small enough to be inlined.
  [[gnu::noinline]] void turn_blank_column(size_t i) {
    HeldRows& held = *table.pHeld_;
    const size_t nVar = aAsNumber.size();
    const auto nRow = static_cast<size_t>(table.nHeld_);
    for (size_t iRow = 0; iRow < nRow; ++iRow) held.aNumber[iRow * nVar + i] = 0;
    held.aText[i].aEnd.assign(nRow, held.aText[i].zBytes.size());
    held.aBlanks[i].assign(nRow, 0);
    nBytes += 8 * static_cast<int64_t>(nRow);
    aAsNumber[i] = 0;
  }

  // Cell i of the row, as row() would parse it; false when the keeping ended.
  bool cell(size_t i, const Cell& cell, const ColumnScan& column) {
    try {
      if (keep_cell(i, cell, column)) return true;
    } catch (const std::bad_alloc&) {
    }
    drop();
    return false;
  }

  bool keep_cell(size_t i, const Cell& cell, const ColumnScan& column) {
    HeldRows& held = *table.pHeld_;
    const bool bNumber = column.action == Action::kNumber ||
                         (column.action == Action::kInferNumber && !column.bTurned);
    if (bNumber) {
      const std::optional<double> value = cell_value(cell);
      if (!value) return false;
      held.aNumber.push_back(*value);
      // An empty, blank or NA cell is missing as a text too.
      const bool bBlank = bare_na(cell) || (!cell.bQuoted && cell.zText.find_first_not_of(' ') ==
                                                                 std::string_view::npos);
      aAsNumber[i] |= static_cast<char>(kAsNumber | (bBlank ? 0 : kNotBlank));
      nBytes += 8;
      return true;
    }
    if (aAsNumber[i]) {
      if (aAsNumber[i] & kNotBlank) return false;
      turn_blank_column(i);
    }
    std::string zEscaped;
    std::string_view z = bare_na(cell) ? std::string_view() : cell.zText;
    if (cell.bEscaped) {
      zEscaped = unescape(cell);
      z = zEscaped;
    }
    const size_t nText = z.find_last_not_of(' ') + 1;  // 0 for an empty or blank cell
    held.aNumber.push_back(0);
    held.aText[i].push(z.substr(0, nText));
    const uint32_t nBlanks = nText == 0 ? 0 : static_cast<uint32_t>(z.size() - nText);
    held.aBlanks[i].push_back(nBlanks);
    held.aEndsInBlanks[i] |= static_cast<char>(nBlanks != 0);
    nBytes += static_cast<int64_t>(nText) + 16;
    return true;
  }

  // After a sound row whose cells were all kept.
  void end_row(uint64_t offset) {
    try {
      table.pHeld_->aOffset.push_back(offset);
    } catch (const std::bad_alloc&) {
      drop();
      return;
    }
    nBytes += 8;
    ++table.nHeld_;
    if (nBytes > nBudget || !table.reserve_held_bytes(nBytes)) drop();
  }
};

bool InputTable::open(const std::string& zCsvPath, const std::string& zMetaPath,
                      std::string& zError, int64_t nHoldBudget, MemoryAccount* pAccount) {
  drop_held();
  heldBytes_ = MemoryReservation(pAccount);
  zLabel.clear();
  zType.clear();
  aVar.clear();
  nObs = 0;
  aIndex_.clear();
  aAnchor_.clear();
  iCursorObs_ = -1;
  for (Slot& slot : aSlot_) slot = Slot{};
  // A commit that a killed run left between its data and its metadata is completed first, so
  // that the two read as the pair they were meant to be.
  if (!complete_killed_commits(zCsvPath, zError)) return false;
  pCursor_ = std::make_unique<CsvCursor>();
  CsvCursor& cursor = *pCursor_;
  if (!cursor.open(zCsvPath, zError)) return false;
  bool bMeta = false;
  if (!metadata_present(zMetaPath, bMeta, zError)) return false;
  if (bMeta && !read_meta(zMetaPath, *this, zError)) return false;
  if (!cursor.skip_bom(zError)) return false;
  if (cursor.at_end()) {
    zError = "the file is empty: it has no header line of variable names";
    return false;
  }
  if (std::string zFault = utf16_fault(cursor.first_line()); !zFault.empty()) {
    zError = "line 1: " + zFault;
    return false;
  }
  if (std::string zFault = separator_fault(cursor.first_line()); !zFault.empty()) {
    zError = "line 1: " + zFault;
    return false;
  }
  std::vector<std::string> aName;
  if (!read_header(cursor, aName, zError)) return false;
  if (!match_header(aName, bMeta, aVar, zError)) return false;
  std::vector<ColumnScan> aColumn(aVar.size());
  for (size_t i = 0; i < aVar.size(); ++i) {
    if (bMeta) aColumn[i].action = aVar[i].bCharacter ? Action::kText : Action::kNumber;
  }
  ScanHold hold(*this, nHoldBudget, cursor.size());
  hold.bOn = nHoldBudget > 0;
  if (hold.bOn) {
    pHeld_ = std::make_unique<HeldRows>();
    pHeld_->aText.resize(aVar.size());
    pHeld_->aBlanks.resize(aVar.size());
    pHeld_->aEndsInBlanks.assign(aVar.size(), 0);
    hold.aAsNumber.assign(aVar.size(), 0);
  }
  int64_t nRow = 0;
  bool bRead = false;
  ChunkedFile file;
  if (scan_in_chunks(cursor, aVar, nScanThreads_, aColumn, pAccount, file)) {
    nRow = file.aFirstRow.back();
    for (size_t j = 0; j < file.chunks(); ++j) {
      const int64_t iFirst = file.aFirstRow[j];
      const int64_t iIndexed = (iFirst + kIndexStep - 1) / kIndexStep * kIndexStep;
      for (int64_t iRow = iIndexed; iRow < file.aFirstRow[j + 1]; iRow += kIndexStep) {
        aIndex_.push_back(file.aOffset[j][static_cast<size_t>(iRow - iFirst)]);
      }
    }
    if (hold.bOn && hold.count_number_rows(file, aVar.size())) {
      try {
        HeldRows& held = *pHeld_;
        held.aOffset.reserve(static_cast<size_t>(nRow));
        for (const std::vector<uint64_t>& aOffset : file.aOffset) {
          held.aOffset.insert(held.aOffset.end(), aOffset.begin(), aOffset.end());
        }
        held.aNumber.resize(static_cast<size_t>(nRow) * aVar.size());
        if (!chunk_numbers(aVar, nScanThreads_, file, aColumn, held.aNumber.data())) hold.drop();
      } catch (const std::bad_alloc&) {
        hold.drop();
      }
    }
    file.aByte = LargeBytes();  // the file's bytes go back at once
    bRead = true;
    ++gChunkedScans;
  } else {
    bRead = scan_rows(cursor, aVar, aColumn, &aIndex_, nRow, hold, zError);
  }
  if (bRead && nRow == 0 && !bMeta) {
    zError = "the file has a header but no rows, and no metadata file gives the variables' types";
    bRead = false;
  }
  if (bRead) bRead = settle_types(aColumn, aVar, zError);
  if (!bRead) {
    hold.drop();
    return false;
  }
  aEndsInBlanks_.assign(aVar.size(), 0);
  for (size_t i = 0; i < aVar.size(); ++i) {
    aEndsInBlanks_[i] = static_cast<char>(aVar[i].bCharacter && aColumn[i].bEndsInBlanks);
  }
  aFirstBlanks_.clear();
  aFirstBlanks_.resize(aVar.size());
  nObs = nRow;
  // Rows not kept in the scan are kept as row() parses them, when they fit.
  if (!hold.bOn || !fits(nHoldBudget)) hold_rows(nHoldBudget);
  if (nHeld_ == nObs) {
    cursor.release_buffer();
    // The guess of the scan's first rows gives way to what the rows take.
    heldBytes_.resize(hold.nBytes);
  }
  return true;
}

bool InputTable::reserve_held_bytes(int64_t nBytes) {
  if (heldBytes_.account() == nullptr || nBytes <= heldBytes_.bytes()) return true;
  // A row at a time would ask the account once a row: the rows ahead are asked for in steps.
  constexpr int64_t kStep = int64_t{1} << 20;
  const int64_t nMore = nBytes - heldBytes_.bytes();
  return heldBytes_.grow(std::max(nMore, kStep)) || heldBytes_.grow(nMore);
}

void InputTable::drop_held() {
  pHeld_.reset();
  nHeld_ = 0;
  heldBytes_.release();
}

int64_t InputTable::row_bytes() const {
  int64_t nPerRow = 8;
  for (const Variable& var : aVar) nPerRow += var.bCharacter ? var.nLength + 16 : 8;
  return nPerRow;
}

bool InputTable::fits(int64_t nBudget) const {
  return nObs <= nBudget / row_bytes();
}

bool InputTable::read_row(Row& row, const std::vector<char>* paWanted, std::string& zError) {
  const size_t nVar = aVar.size();
  std::vector<Cell>& aCell = pCursor_->cells();
  int64_t iLine = 0;
  uint64_t offset = 0;
  const CsvCursor::Got got = pCursor_->next_row(nVar, true, nVar > 1, aCell, iLine, offset, zError);
  const auto changed = [&] {
    if (zError.empty()) zError = "the file changed after the step opened it";
    iCursorObs_ = -1;
    drop_held();
    return false;
  };
  if (got != CsvCursor::Got::kRow || aCell.size() != nVar) return changed();
  row.iObs = iCursorObs_++;
  row.offset = offset;
  row.aNumber.resize(nVar);
  row.aText.resize(nVar);
  row.aBlanks.assign(nVar, 0);
  for (size_t i = 0; i < nVar; ++i) {
    if (paWanted != nullptr && !(*paWanted)[i]) continue;
    const Cell& cell = aCell[i];
    if (aVar[i].bCharacter) {
      std::string& z = row.aText[i];
      if (cell.bEscaped) {
        z = unescape(cell);
      } else if (bare_na(cell)) {
        z.clear();
      } else {
        z.assign(cell.zText);
      }
      while (!z.empty() && z.back() == ' ') {
        z.pop_back();
        ++row.aBlanks[i];
      }
      if (z.empty()) row.aBlanks[i] = 0;  // a blank cell is a missing value, not a text
    } else {
      const std::optional<double> value = cell_value(cell);
      if (!value) return changed();
      row.aNumber[i] = *value;
    }
  }
  return true;
}

bool InputTable::position(int64_t iObs, std::string& zError) {
  if (iObs == iCursorObs_) return true;
  // The nearest known start at or before the row: an index entry or an anchor; the cursor
  // itself when it is between that start and the row.
  int64_t iFrom = iObs / kIndexStep * kIndexStep;
  uint64_t offset = aIndex_[static_cast<size_t>(iObs / kIndexStep)];
  auto it = std::upper_bound(aAnchor_.begin(), aAnchor_.end(), std::make_pair(iObs, UINT64_MAX));
  if (it != aAnchor_.begin() && std::prev(it)->first > iFrom) {
    iFrom = std::prev(it)->first;
    offset = std::prev(it)->second;
  }
  if (iCursorObs_ < iFrom || iCursorObs_ > iObs) {
    if (!pCursor_->seek(offset, zError)) {
      iCursorObs_ = -1;
      drop_held();
      return false;
    }
    iCursorObs_ = iFrom;
  }
  Row& skipped = skipped_;
  const std::vector<char> aNone(aVar.size(), 0);
  while (iCursorObs_ < iObs) {
    if (!read_row(skipped, &aNone, zError)) return false;
  }
  return true;
}

const Row* InputTable::row(int64_t iObs, std::string& zError) {
  if (iObs < 0 || iObs >= nObs || !pCursor_) {
    zError = "there is no observation " + std::to_string(iObs + 1);
    return nullptr;
  }
  Slot* pSlot = &aSlot_[0];
  for (Slot& slot : aSlot_) {
    if (slot.row.iObs == iObs) {
      slot.iUsed = ++nUsed_;
      return &slot.row;
    }
    if (slot.iUsed < pSlot->iUsed) pSlot = &slot;
  }
  pSlot->row.iObs = -1;
  if (iObs < nHeld_) {
    copy_held_row(iObs, pSlot->row);
  } else {
    if (!position(iObs, zError) || !read_row(pSlot->row, nullptr, zError)) return nullptr;
    if (pHeld_ && iObs == nHeld_) keep_row(pSlot->row);
    if (pHeld_ && nHeld_ == nObs) pCursor_->release_buffer();
  }
  pSlot->iUsed = ++nUsed_;
  return &pSlot->row;
}

void InputTable::hold_rows(int64_t nBudget) {
  drop_held();
  if (nObs <= 0 || nBudget <= 0 || !fits(nBudget) || !reserve_held_bytes(nObs * row_bytes())) {
    return;
  }
  try {
    reserve_held_rows();
  } catch (const std::bad_alloc&) {
    drop_held();
  }
}

void InputTable::reserve_held_rows() {
  auto pHeld = std::make_unique<HeldRows>();
  const size_t nVar = aVar.size();
  pHeld->aText.resize(nVar);
  pHeld->aBlanks.resize(nVar);
  pHeld->aEndsInBlanks.assign(nVar, 0);
  const auto n = static_cast<size_t>(nObs);
  for (size_t i = 0; i < nVar; ++i) {
    if (aVar[i].bCharacter) {
      pHeld->aText[i].aEnd.reserve(n);
      pHeld->aBlanks[i].reserve(n);
    }
  }
  pHeld->aNumber.reserve(n * nVar);
  pHeld->aOffset.reserve(n);
  pHeld_ = std::move(pHeld);
}

void InputTable::keep_row(const Row& row) {
  try {
    append_held_row(row);
  } catch (const std::bad_alloc&) {
    drop_held();
  }
}

void InputTable::append_held_row(const Row& row) {
  HeldRows& held = *pHeld_;
  for (size_t i = 0; i < aVar.size(); ++i) {
    if (aVar[i].bCharacter) {
      held.aText[i].push(row.aText[i]);
      held.aBlanks[i].push_back(row.aBlanks[i]);
      held.aEndsInBlanks[i] |= static_cast<char>(row.aBlanks[i] != 0);
      held.aNumber.push_back(0);
    } else {
      held.aNumber.push_back(row.aNumber[i]);
    }
  }
  held.aOffset.push_back(row.offset);
  ++nHeld_;
}

void InputTable::copy_held_row(int64_t iObs, Row& row) const {
  const HeldRows& held = *pHeld_;
  const size_t nVar = aVar.size();
  const auto i = static_cast<size_t>(iObs);
  row.iObs = iObs;
  row.offset = held.aOffset[i];
  row.aNumber.resize(nVar);
  row.aText.resize(nVar);
  row.aBlanks.assign(nVar, 0);
  const auto itRow = held.aNumber.begin() + static_cast<ptrdiff_t>(i * nVar);
  std::copy(itRow, itRow + static_cast<ptrdiff_t>(nVar), row.aNumber.begin());
  for (size_t iVar = 0; iVar < nVar; ++iVar) {
    if (aVar[iVar].bCharacter) {
      row.aText[iVar].assign(held.aText[iVar].cell(iObs));
      row.aBlanks[iVar] = held.aBlanks[iVar][i];
    }
  }
}

bool InputTable::scan(std::span<const int> aWanted, const std::function<bool(const Row&)>& visit,
                      std::string& zError) {
  if (nObs == 0) return true;
  std::vector<char> aParse(aVar.size(), 0);
  for (const int iVar : aWanted) aParse[static_cast<size_t>(iVar)] = 1;
  if (!position(0, zError)) return false;
  Row row;
  while (iCursorObs_ < nObs) {
    if (!read_row(row, &aParse, zError)) return false;
    if (!visit(row)) break;
  }
  return true;
}

bool InputTable::first_blanks(int iVar, std::string_view zText, uint32_t& nBlanks,
                              std::string& zError) {
  nBlanks = 0;
  if (!ends_in_blanks(iVar) || zText.empty()) return true;
  const auto i = static_cast<size_t>(iVar);
  if (!aFirstBlanks_[i]) {
    auto pMap = std::make_unique<std::unordered_map<std::string, uint32_t>>();
    if (nHeld_ == nObs && pHeld_) {
      for (int64_t iObs = 0; iObs < nObs; ++iObs) {
        pMap->try_emplace(std::string(held_text(iVar, iObs)),
                          pHeld_->aBlanks[i][static_cast<size_t>(iObs)]);
      }
    } else {
      const int aWanted[] = {iVar};
      const bool bRead = scan(
          aWanted,
          [&](const Row& row) {
            pMap->try_emplace(row.aText[i], row.aBlanks[i]);
            return true;
          },
          zError);
      if (!bRead) return false;
    }
    aFirstBlanks_[i] = std::move(pMap);
  }
  const auto it = aFirstBlanks_[i]->find(std::string(zText));
  if (it != aFirstBlanks_[i]->end()) nBlanks = it->second;
  return true;
}

void InputTable::add_anchor(int64_t iObs, uint64_t offset) {
  const auto it = std::lower_bound(aAnchor_.begin(), aAnchor_.end(), std::make_pair(iObs, offset));
  if (it != aAnchor_.end() && it->first == iObs) return;
  aAnchor_.insert(it, {iObs, offset});
}

bool read_table(const std::string& zCsvPath, const std::string& zMetaPath, Table& table,
                std::string& zError) {
  table = Table{};
  InputTable input;
  return input.open(zCsvPath, zMetaPath, zError) && read_whole(input, table, zError);
}

bool read_whole(InputTable& input, Table& table, std::string& zError) {
  table = Table{};
  table.zLabel = input.zLabel;
  table.zType = input.zType;
  table.aVar = input.aVar;
  table.nObs = input.nObs;
  const size_t nVar = table.aVar.size();
  table.aNumber.assign(nVar, {});
  table.aText.assign(nVar, {});
  std::vector<int> aAll(nVar);
  for (size_t i = 0; i < nVar; ++i) {
    aAll[i] = static_cast<int>(i);
    if (table.aVar[i].bCharacter) {
      table.aText[i].aEnd.reserve(static_cast<size_t>(table.nObs));
    } else {
      table.aNumber[i].reserve(static_cast<size_t>(table.nObs));
    }
  }
  const bool bRead = input.scan(
      aAll,
      [&](const Row& row) {
        for (size_t i = 0; i < nVar; ++i) {
          if (table.aVar[i].bCharacter) {
            table.aText[i].push(row.aText[i]);
          } else {
            table.aNumber[i].push_back(row.aNumber[i]);
          }
        }
        return true;
      },
      zError);
  if (!bRead) return false;
  for (TextColumn& column : table.aText) column.zBytes.shrink_to_fit();
  return true;
}

void set_chunked_scan(size_t nFromBytes, size_t nChunkBytes) {
  gScanChunkFrom = nFromBytes > 0 ? nFromBytes : size_t{4} << 20;
  gScanChunkBytes = nChunkBytes > 0 ? nChunkBytes : size_t{1} << 20;
}

int64_t chunked_scans() {
  return gChunkedScans;
}

void set_read_buffer_bytes(size_t n) {
  gReadBufferBytes = n;
}

}  // namespace rt::data
