#pragma once
// The three renderers of displayed tables: the listing (plain text), one self-contained HTML page
// and a JSON document with raw values. All three take their look from the table's template.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/output/report.h"
#include "runtime/output/templates.h"

namespace rt::output {

// The listing of one table: centred title, spanning headers, column headers, rows with numbers
// in the template's formats and missing values as ".", the transformation footnote. A table wider
// than `lineSize` is split into panels that repeat the row-heading columns. Hidden tables give "".
std::string render_listing(const Table& table, int lineSize = 100);

// The HTML page of the report: a table of contents, a heading per step and BY group, every
// visible table; every text escaped.
std::string render_html(const Report& report);

// The JSON document of the report: every table with its template path, name, label, step, BY
// values, dynamics, columns (name, label, kind, width, group) and rows of raw values at full
// precision, a missing value as null with its code listed in "missing".
std::string render_json(const Report& report);

// A table as the renderers show it: the visible columns (indexes into the table's columns),
// their headers, the cell texts of every row (marked rows with "*" after their first text cell)
// and the footnote. The texts lie end to end in one string, row by row, so that a table of many
// rows costs little more than its characters.
struct ShownTable {
  std::vector<size_t> aCol;
  std::vector<std::string> aHeader;
  size_t nRow = 0;
  std::string zCells;             // every cell's text, row by row
  std::vector<size_t> aRowStart;  // per row: where its first cell's text starts in zCells
  // Per cell (aCol.size() per row): where its text ends, counted from the start of its row.
  std::vector<uint32_t> aCellEnd;
  std::string zFootnote;

  // The text of row iRow's shown column k.
  std::string_view text(size_t iRow, size_t k) const {
    const size_t iCell = iRow * aCol.size() + k;
    const size_t iStart = k == 0 ? 0 : aCellEnd[iCell - 1];
    return std::string_view(zCells).substr(aRowStart[iRow] + iStart, aCellEnd[iCell] - iStart);
  }
};
ShownTable shown_table(const TemplateLook& look, const Table& table);

// What the renderers share: a column's header and a cell's text in the column's format.
std::string column_header(const TemplateLook& look, const Column& column);
std::string cell_text(const TemplateLook& look, const Column& column, const Cell& cell);
// The title of a table: the template's title (a matrix: its label when it has one).
std::string table_title(const TemplateLook& look, const Table& table);
// The footnote under a table; empty when none.
std::string table_footnote(const TemplateLook& look, const Table& table);

}  // namespace rt::output
