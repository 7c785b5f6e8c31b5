#pragma once
// The three renderers of displayed tables: the listing (plain text), one self-contained HTML page
// and a JSON document with raw values. All three take their look from the table's template.
//
// The listing measures the column widths first (a number column only until it is as wide as its
// format), then writes each row's line with every cell's text made once, into one reused buffer
// handed to the listing stream 64 KiB at a time; the common BESTw. and w.d texts are written
// directly in their place (their digits made eight at a time), the formatter's own text byte for
// byte. When THREADS=1 the lines of a large table of more than two blocks of 2,048 rows are made
// on up to CPUCOUNT threads (at most 8, the calling one among them), a block each, and handed on
// in row order: the blocks are fixed by the rows alone, so the listing is the same at any THREADS
// or CPUCOUNT. The HTML page holds each graph inline as SVG with its caption (what it shows, in
// one sentence); the JSON document lists every graph with its file, title, caption, axes (ticks
// as whole multiples of the step; iterations and lags on whole numbers) and legend.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/data/format.h"
#include "runtime/output/templates.h"
#include "runtime/report/report.h"

namespace rt::output {

// The listing of one table: centred title, spanning headers, column headers, rows with numbers
// in the template's formats and missing values as ".", the transformation footnote. A table wider
// than `lineSize` is split into panels that repeat the row-heading columns. A table of a BY group
// has the group's BY line and a blank line before each panel. Hidden tables give "".
std::string render_listing(const Table& table, int lineSize = 100);
// The same written to `out` a piece at a time: a large table never stands whole as text. With
// nWorker above 1 the lines of a large table's blocks of rows are made on that many threads (the
// calling one among them); the text is the same with any number.
void write_listing(std::ostream& out, const Table& table, int lineSize = 100, int nWorker = 1);
// The threads (of nWorker allowed) worth making a listing's lines on for a table of nRow rows and
// nColumn columns: nWorker from kListingThreadCells cells on, else 1 (the calling thread alone).
// Below that the threads' start and their cold caches cost more processor time than they save
// wall time: a printed EM run's patterns table of 36,000 x 43 cells gained none on 8 threads.
inline constexpr size_t kListingThreadCells = size_t{1} << 21;
int listing_threads(size_t nRow, size_t nColumn, int nWorker);

// The HTML page of the report: a table of contents, a heading per step and BY group, every
// visible table; every text escaped.
std::string render_html(const Report& report);

// The JSON document of the report: every table with its template path, name, label, step, BY
// values, dynamics, columns (name, label, kind, width, group) and rows of raw values at full
// precision, a missing value as null with its code listed in "missing".
std::string render_json(const Report& report);

// The longest text of a number in any column format (formats are at most 32 wide), with room.
constexpr size_t kNumberTextMax = 40;

// How the cells of a column are shown, looked up once per column rather than once per cell.
struct CellFormat {
  bool bText = false;   // a character column
  bool bLevel = false;  // a CLASS level: nothing shown for an ordinary missing value
  data::Format format;
};

// Writes the number's text in a column's format at p (room for kNumberTextMax bytes), without
// its leading blanks; returns its length. Byte for byte data::format_number's text, with the
// common values written directly.
size_t put_number(char* p, const CellFormat& format, double value);

// A table's columns as the renderers show them: the visible ones (indexes into the table's
// columns) with their headers and formats looked up once, the "mark" columns whose non-zero
// values put a "*" after a marked row's first text cell, and the footnote. Cell texts are made
// one at a time, never kept: a table of many rows costs its cells and the text being written.
class ShownColumns {
 public:
  ShownColumns(const TemplateLook& look, const Table& table);
  size_t size() const { return aCol_.size(); }
  // The table column of shown column k, its header, and whether it holds texts.
  size_t column(size_t k) const { return aCol_[k]; }
  const std::string& header(size_t k) const { return aHeader_[k]; }
  bool is_text(size_t k) const { return aFormat_[k].bText; }
  // How the cells of shown column k are shown.
  const CellFormat& format(size_t k) const { return aFormat_[k]; }
  // Whether a row is marked, and whether a marked row shows its "*" after shown column k.
  bool marked(const TableRows::Row& row) const;
  bool mark_after(size_t k) const { return k == kMark_; }
  // The text of shown column k of a row (without the mark): a text cell's own characters, or a
  // number in the column's format written into aNumber (kNumberTextMax bytes); valid while both
  // the rows and aNumber are.
  std::string_view text(const TableRows::Row& row, size_t k, char* aNumber) const {
    const size_t iCol = aCol_[k];
    if (row.kind(iCol) == CellKind::kChar) return row.text(iCol);
    return std::string_view(aNumber, put_number(aNumber, aFormat_[k], row.number(iCol)));
  }
  // The most characters a number of shown column k can show, for a column that holds numbers
  // (a format's width, or two for a special missing value's code); SIZE_MAX when unbounded.
  size_t widest_number(size_t k) const;
  // The footnote under the table, given whether any row shown is marked; empty when none.
  std::string footnote(bool bAnyMarked) const;

 private:
  const TemplateLook& look_;
  const Table& table_;
  std::vector<size_t> aCol_;
  std::vector<std::string> aHeader_;
  std::vector<CellFormat> aFormat_;
  std::vector<size_t> aMarkCol_;
  size_t kMark_ = SIZE_MAX;  // the first shown text column
};

// What the renderers share: a column's header and a cell's text in the column's format.
std::string column_header(const TemplateLook& look, const Column& column);
std::string cell_text(const TemplateLook& look, const Column& column, const Cell& cell);
// The title of a table: the template's title (a matrix: its label when it has one).
std::string table_title(const TemplateLook& look, const Table& table);
// The footnote under a table; empty when none.
std::string table_footnote(const TemplateLook& look, const Table& table);

}  // namespace rt::output
