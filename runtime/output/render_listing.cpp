// The listing renderer and what the three renderers share.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "runtime/data/format.h"
#include "runtime/number_text.h"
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

// What a column's cells are shown with, looked up once per column rather than once per cell.
struct ColumnText {
  bool bLevel = false;
  data::Format format;
};

ColumnText column_text(const TemplateLook& look, const Column& column) {
  return {is_level(find_look(look, column)), column_format(look, column)};
}

// The text of a fixed-point format (w.d, d at most 9) for the common value the formatter prints
// with plain conversion: appended when it fits the width (true), else left to the formatter. A
// value near a tie, or too large for its scaled fraction to show one, is left to the formatter's
// rounding, so the text is always the formatter's own.
bool append_fixed(std::string& zOut, const data::Format& format, double value) {
  constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (format.kind != data::FormatKind::kFixed || format.decimals < 0 || format.decimals > 9 ||
      format.width <= 0 || !std::isfinite(value)) {
    return false;
  }
  const double scaled = std::abs(value) * kScale[format.decimals];
  if (!(scaled < 1e9)) return false;
  const double fraction = scaled - std::floor(scaled);
  if (!(std::abs(fraction - 0.5) > 1e-5)) return false;
  char aText[32];
  const auto result =
      std::to_chars(aText, aText + sizeof aText, value, std::chars_format::fixed, format.decimals);
  if (result.ec != std::errc()) return false;
  std::string_view zText(aText, static_cast<size_t>(result.ptr - aText));
  // A rounded zero has no sign.
  if (zText[0] == '-' && zText.find_first_of("123456789") == std::string_view::npos) {
    zText.remove_prefix(1);
  }
  if (zText.size() > static_cast<size_t>(format.width)) return false;
  zOut += zText;
  return true;
}

// Appends the text of a number in the column's format, without its leading blanks: a CLASS level
// column of a model table shows nothing for a missing value (a row of an effect without that
// variable has no level).
void append_number(std::string& zOut, const ColumnText& text, double value) {
  if (std::isnan(value) && missing_letter(value) == '.') {
    if (!text.bLevel) zOut += '.';
    return;
  }
  if (std::isnan(value) && text.bLevel && missing_code(value) == ".") return;
  if (append_fixed(zOut, text.format, value)) return;
  const std::string z = data::format_number(value, text.format);
  const size_t iStart = z.find_first_not_of(' ');
  if (iStart != std::string::npos) zOut.append(z, iStart);
}

// Appends the shown text of cell iCol of a row.
void append_cell(std::string& zOut, const ColumnText& text, const TableRows::Row& row,
                 size_t iCol) {
  if (row.kind(iCol) == CellKind::kChar) {
    zOut += row.text(iCol);
  } else {
    append_number(zOut, text, row.number(iCol));
  }
}

}  // namespace

std::string cell_text(const TemplateLook& look, const Column& column, const Cell& cell) {
  if (const auto* pText = std::get_if<std::string>(&cell)) return *pText;
  std::string z;
  append_number(z, column_text(look, column),
                std::holds_alternative<int32_t>(cell) ? static_cast<double>(std::get<int32_t>(cell))
                                                      : std::get<double>(cell));
  return z;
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

ShownTable shown_table(const TemplateLook& look, const Table& table) {
  ShownTable shown;
  std::vector<size_t> aMark;
  size_t iFirstText = table.aColumn.size();
  for (size_t iCol = 0; iCol < table.aColumn.size(); ++iCol) {
    const Column& column = table.aColumn[iCol];
    if (is_mark(look, column)) {
      aMark.push_back(iCol);
      continue;
    }
    if (column.kind == CellKind::kChar && iFirstText == table.aColumn.size()) {
      iFirstText = shown.aCol.size();
    }
    shown.aCol.push_back(iCol);
    shown.aHeader.push_back(column_header(look, column));
  }
  std::vector<ColumnText> aColumnText;
  aColumnText.reserve(shown.aCol.size());
  for (size_t iCol : shown.aCol) aColumnText.push_back(column_text(look, table.aColumn[iCol]));
  bool bAnyMark = false;
  shown.nRow = table.aRow.size();
  shown.aRowStart.reserve(shown.nRow);
  shown.aCellEnd.reserve(shown.nRow * shown.aCol.size());
  for (size_t iRow = 0; iRow < shown.nRow; ++iRow) {
    const TableRows::Row row = table.aRow[iRow];
    bool bMarked = false;
    for (size_t iCol : aMark) {
      if (row.kind(iCol) == CellKind::kInt && row.integer(iCol) != 0) bMarked = true;
    }
    const size_t iRowStart = shown.zCells.size();
    shown.aRowStart.push_back(iRowStart);
    for (size_t k = 0; k < shown.aCol.size(); ++k) {
      append_cell(shown.zCells, aColumnText[k], row, shown.aCol[k]);
      if (bMarked && k == iFirstText) {
        shown.zCells += '*';
        bAnyMark = true;
      }
      shown.aCellEnd.push_back(static_cast<uint32_t>(shown.zCells.size() - iRowStart));
    }
    // Room for the other rows at the first row's length and a quarter more: the texts of a large
    // table then fill one block instead of growing by copies.
    if (iRow == 0) shown.zCells.reserve(shown.zCells.size() * shown.nRow * 5 / 4 + 16);
  }
  shown.zFootnote = table_footnote(look, table);
  if (shown.zFootnote.empty() && bAnyMark && look.bFootnote &&
      table.int_dynamic("printFoot") != 0) {
    shown.zFootnote = look.zMarkNote;
  }
  return shown;
}

namespace {

// Per table column: its header, its width and where its texts sit in the shown rows (hidden
// columns stay empty and unused).
struct ColumnLayout {
  std::vector<std::string> aHeader;
  std::vector<int> aWidth;
  std::vector<size_t> aShownAt;
};

ColumnLayout column_layout(const ShownTable& shown, size_t nCol) {
  ColumnLayout layout{std::vector<std::string>(nCol), std::vector<int>(nCol, 0),
                      std::vector<size_t>(nCol, 0)};
  for (size_t k = 0; k < shown.aCol.size(); ++k) {
    const size_t iCol = shown.aCol[k];
    layout.aHeader[iCol] = shown.aHeader[k];
    layout.aShownAt[iCol] = k;
    layout.aWidth[iCol] = text_width(layout.aHeader[iCol]);
  }
  for (size_t iRow = 0; iRow < shown.nRow; ++iRow) {
    for (size_t k = 0; k < shown.aCol.size(); ++k) {
      int& width = layout.aWidth[shown.aCol[k]];
      width = std::max(width, text_width(shown.text(iRow, k)));
    }
  }
  return layout;
}

// A spanning header wider than its columns widens the last of them: dashes on both sides.
void widen_for_spans(const std::vector<SpanAt>& aSpan, const ShownTable& shown,
                     std::vector<int>& aWidth) {
  const size_t nCol = aWidth.size();
  for (const SpanAt& span : aSpan) {
    int spanWidth = -2;
    size_t iLastShown = nCol;
    for (size_t iCol : shown.aCol) {
      if (iCol < span.iFirst || iCol > span.iLast) continue;
      spanWidth += aWidth[iCol] + 2;
      iLastShown = iCol;
    }
    const int need = text_width(span.zHeader) + 4;
    if (iLastShown < nCol && spanWidth < need) aWidth[iLastShown] += need - spanWidth;
  }
}

// Panels: the row-heading columns (`nHead` of them) stand in every panel, then as many others as
// fit the line.
std::vector<std::vector<size_t>> panels(const ShownTable& shown, size_t nHead,
                                        const std::vector<int>& aWidth, int lineSize) {
  int headWidth = 0;
  for (size_t k = 0; k < nHead; ++k) headWidth += aWidth[shown.aCol[k]] + 2;
  std::vector<std::vector<size_t>> aPanel;
  std::vector<size_t> aCurrent;
  int used = headWidth;
  for (size_t k = nHead; k < shown.aCol.size(); ++k) {
    const size_t iCol = shown.aCol[k];
    if (!aCurrent.empty() && used + aWidth[iCol] + 2 > lineSize) {
      aPanel.push_back(aCurrent);
      aCurrent.clear();
      used = headWidth;
    }
    aCurrent.push_back(iCol);
    used += aWidth[iCol] + 2;
  }
  if (!aCurrent.empty() || aPanel.empty()) aPanel.push_back(aCurrent);
  return aPanel;
}

// The spanning headers of one panel as one line, each centred over its columns; empty when no
// column of the panel stands under a span.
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

// Each row of one panel is written straight into the listing's text, sized first for its
// characters and padding, and its trailing blanks cut there.
void write_rows(const Table& table, const ShownTable& shown, const ColumnLayout& layout,
                const std::vector<size_t>& aShown, std::string& zOut) {
  std::vector<bool> aChar;
  aChar.reserve(aShown.size());
  for (size_t iCol : aShown) aChar.push_back(table.aColumn[iCol].kind == CellKind::kChar);
  std::vector<size_t> aPad(aShown.size());
  for (size_t iRow = 0; iRow < shown.nRow; ++iRow) {
    size_t nLine = 1;
    for (size_t j = 0; j < aShown.size(); ++j) {
      const size_t iCol = aShown[j];
      const std::string_view zText = shown.text(iRow, layout.aShownAt[iCol]);
      aPad[j] = static_cast<size_t>(std::max(0, layout.aWidth[iCol] - text_width(zText)));
      nLine += zText.size() + aPad[j] + 2;
    }
    const size_t iLineStart = zOut.size();
    zOut.resize(iLineStart + nLine);
    char* const pStart = zOut.data() + iLineStart;
    char* p = pStart;
    for (size_t j = 0; j < aShown.size(); ++j) {
      const std::string_view zText = shown.text(iRow, layout.aShownAt[aShown[j]]);
      if (!aChar[j]) p = std::fill_n(p, aPad[j], ' ');
      p = std::copy(zText.begin(), zText.end(), p);
      p = std::fill_n(p, aChar[j] ? aPad[j] + 2 : 2, ' ');
    }
    while (p > pStart && p[-1] == ' ') --p;
    *p++ = '\n';
    zOut.resize(static_cast<size_t>(p - zOut.data()));
  }
}

}  // namespace

std::string render_listing(const Table& table, int lineSize) {
  const TemplateLook* pLook = find_template(table.zPath);
  if (pLook == nullptr || pLook->bHidden) return "";
  const TemplateLook& look = *pLook;
  const ShownTable shown = shown_table(look, table);
  ColumnLayout layout = column_layout(shown, table.aColumn.size());
  std::vector<int>& aWidth = layout.aWidth;
  const std::vector<SpanAt> aSpan = spans(look, table);
  widen_for_spans(aSpan, shown, aWidth);
  const size_t nHead =
      std::min(shown.aCol.size(), static_cast<size_t>(std::max(0, look.nRowHeading)));
  const std::vector<std::vector<size_t>> aPanel = panels(shown, nHead, aWidth, lineSize);

  // Room for every panel's rows at once: a large table then fills one block instead of growing.
  size_t nReserve = 0;
  for (const std::vector<size_t>& aPanelCol : aPanel) {
    size_t nLine = 1;
    for (size_t k = 0; k < nHead; ++k) nLine += static_cast<size_t>(aWidth[shown.aCol[k]]) + 2;
    for (size_t iCol : aPanelCol) nLine += static_cast<size_t>(aWidth[iCol]) + 2;
    nReserve += nLine * (table.aRow.size() + 8);
  }
  std::string zOut;
  zOut.reserve(nReserve);
  const std::string zTitle = table_title(look, table);
  auto emit_line = [&](std::string zLine) {
    while (!zLine.empty() && zLine.back() == ' ') zLine.pop_back();
    zOut += zLine + "\n";
  };
  for (const std::vector<size_t>& aPanelCol : aPanel) {
    std::vector<size_t> aShown(shown.aCol.begin(),
                               shown.aCol.begin() + static_cast<ptrdiff_t>(nHead));
    aShown.insert(aShown.end(), aPanelCol.begin(), aPanelCol.end());
    int total = 0;
    for (size_t iCol : aShown) total += aWidth[iCol] + 2;
    total = std::max(total - 2, 0);
    const int titleWidth = std::min(std::max(total, text_width(zTitle)), lineSize);
    std::string zTitleLine = centre(zTitle, titleWidth);
    while (!zTitleLine.empty() && zTitleLine.back() == ' ') zTitleLine.pop_back();
    zOut += zTitleLine + "\n\n";
    const std::string zSpanLine = span_line(aShown, aSpan, aWidth);
    if (!zSpanLine.empty()) emit_line(zSpanLine);
    std::string zLine;
    for (size_t iCol : aShown) {
      const bool bChar = table.aColumn[iCol].kind == CellKind::kChar;
      const std::string& zHeader = layout.aHeader[iCol];
      zLine += (bChar ? pad_right(zHeader, aWidth[iCol]) : pad_left(zHeader, aWidth[iCol])) + "  ";
    }
    emit_line(zLine);
    zLine.clear();
    for (size_t iCol : aShown) zLine += std::string(static_cast<size_t>(aWidth[iCol]), '-') + "  ";
    emit_line(zLine);
    write_rows(table, shown, layout, aShown, zOut);
    if (!shown.zFootnote.empty()) zOut += "\n" + shown.zFootnote + "\n";
    zOut += "\n";
  }
  return zOut;
}

}  // namespace rt::output
