// The HTML renderer: one self-contained page, styled inline, every text escaped.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/graphics/canvas.h"
#include "runtime/output/render.h"

namespace rt::output {

namespace {

// HTML text and attribute values are escaped as XML text (the canvas's rule, which also drops
// the control characters a page cannot hold).
std::string escape(std::string_view z) {
  return graphics::escape_xml(z);
}

constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 2em; color: #111; }
h1 { font-size: 1.5em; }
h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #999; }
h3 { font-size: 1.05em; margin-top: 1.5em; }
nav ul { list-style: none; padding-left: 1em; }
table.vu { border-collapse: collapse; margin: 0.5em 0 1.5em 0; }
table.vu caption { font-weight: bold; padding: 0.4em; }
table.vu th, table.vu td { border: 1px solid #bbb; padding: 0.2em 0.6em; }
table.vu thead th { background: #e8eef4; }
table.vu td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.vu td.txt { text-align: left; }
p.foot { font-size: 0.9em; margin-top: -1em; }
figure.vu-graph { margin: 0.5em 0 1.5em 0; }
figure.vu-graph svg, figure.vu-graph img { max-width: 100%; height: auto; }
figure.vu-graph figcaption { font-size: 0.9em; color: #333; }
)";

// An SVG document as an element of the page: without its XML declaration, ids prefixed.
std::string inline_svg(const std::string& zSvg, const std::string& zPrefix) {
  const size_t iStart = zSvg.find("<svg");
  if (iStart == std::string::npos) return "";
  return graphics::prefix_svg_ids(std::string_view(zSvg).substr(iStart), zPrefix);
}

// Bytes as base64 (RFC 4648, padded), for a PNG drawing held in the page.
std::string base64(std::string_view zBytes) {
  static constexpr char kDigit[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string z;
  z.reserve((zBytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < zBytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, zBytes.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) {
      bits = bits << 8 | (k < n ? static_cast<uint8_t>(zBytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) z += k <= n ? kDigit[(bits >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return z;
}

// The page's entries in report order: each graph after the tables made before it.
struct Entry {
  const Table* pTable = nullptr;
  const Graph* pGraph = nullptr;
  int iStep() const { return pTable != nullptr ? pTable->iStep : pGraph->iStep; }
  int iGroup() const { return pTable != nullptr ? pTable->iGroup : pGraph->iGroup; }
  const std::vector<ByValue>& aBy() const { return pTable != nullptr ? pTable->aBy : pGraph->aBy; }
};

std::vector<Entry> entries(const Report& report) {
  std::vector<Entry> aEntry;
  size_t iGraph = 0;
  const std::vector<Graph>& aGraph = report.graphs();
  for (size_t i = 0; i < report.tables().size(); ++i) {
    while (iGraph < aGraph.size() && aGraph[iGraph].nTablesBefore <= i) {
      aEntry.push_back({nullptr, &aGraph[iGraph++]});
    }
    aEntry.push_back({&report.tables()[i], nullptr});
  }
  while (iGraph < aGraph.size()) aEntry.push_back({nullptr, &aGraph[iGraph++]});
  return aEntry;
}

// One entry's line of the table of contents: its title, then each BY value in parentheses.
std::string toc_text(const std::string& zTitle, const std::vector<ByValue>& aBy) {
  std::string zText = zTitle;
  for (const ByValue& value : aBy) zText += " (" + value.zName + "=" + value.zValue + ")";
  return zText;
}

// The spanning row of a table's head for the column groups and runs that have a header; empty
// when no shown column stands under one.
std::string span_row(const TemplateLook& look, const Table& table, const ShownColumns& shown) {
  std::string zSpanRow;
  bool bAnySpan = false;
  for (size_t k = 0; k < shown.size();) {
    const Column& column = table.aColumn[shown.column(k)];
    std::string zHeader;
    size_t kLast = k;
    for (const SpanLook& span : look.aSpan) {
      const bool bGroup = span.zGroup[0] != '\0';
      if (bGroup ? column.zGroup != span.zGroup : column.zName != span.zFirst) continue;
      zHeader = span.zHeader;
      if (!zHeader.empty() && zHeader[0] == '$') zHeader = table.text_dynamic(zHeader.substr(1));
      while (kLast + 1 < shown.size() &&
             (bGroup ? table.aColumn[shown.column(kLast + 1)].zGroup == span.zGroup
                     : table.aColumn[shown.column(kLast)].zName != span.zLast)) {
        ++kLast;
      }
      break;
    }
    const size_t nSpan = kLast - k + 1;
    zSpanRow += "<th" + (nSpan > 1 ? " colspan=\"" + std::to_string(nSpan) + "\"" : "") + ">" +
                escape(zHeader) + "</th>";
    if (!zHeader.empty()) bAnySpan = true;
    k = kLast + 1;
  }
  return bAnySpan ? "<tr>" + zSpanRow + "</tr>\n" : std::string();
}

// A table's element: caption, head (spanning row, column headers), one row per shown row with
// text cells left and numbers right, and the footnote under it.
std::string table_element(const TemplateLook& look, const Table& table, const std::string& zId,
                          const std::string& zTitle) {
  std::string z = "<table class=\"vu\" id=\"" + zId + "\" data-path=\"" + escape(table.zPath) +
                  "\" data-name=\"" + escape(table.zName) + "\">\n<caption>" + escape(zTitle) +
                  "</caption>\n<thead>\n";
  const ShownColumns shown(look, table);
  z += span_row(look, table, shown);
  z += "<tr>";
  for (size_t k = 0; k < shown.size(); ++k) {
    z += "<th scope=\"col\">" + escape(shown.header(k)) + "</th>";
  }
  z += "</tr>\n</thead>\n<tbody>\n";
  bool bAnyMarked = false;
  char aNumber[kNumberTextMax];
  std::string zCell;
  for (const TableRows::Row row : table.aRow) {
    const bool bMarked = shown.marked(row);
    z += "<tr>";
    for (size_t k = 0; k < shown.size(); ++k) {
      zCell = shown.text(row, k, aNumber);
      if (bMarked && shown.mark_after(k)) {
        zCell += '*';
        bAnyMarked = true;
      }
      z += shown.is_text(k) ? "<td class=\"txt\">" : "<td class=\"num\">";
      z += escape(zCell);
      z += "</td>";
    }
    z += "</tr>\n";
  }
  z += "</tbody>\n</table>\n";
  const std::string zFootnote = shown.footnote(bAnyMarked);
  if (!zFootnote.empty()) z += "<p class=\"foot\">" + escape(zFootnote) + "</p>\n";
  return z;
}

// A graph's figure: the SVG inline (ids prefixed with the figure's), else the PNG drawing as an
// image held in the page, else the name of its file; then its caption with the note.
std::string graph_figure(const Graph& graph, const std::string& zId) {
  std::string zDrawing;
  if (!graph.zSvg.empty()) {
    zDrawing = inline_svg(graph.zSvg, zId + "-");
  } else if (!graph.zPng.empty()) {
    zDrawing = "<img src=\"data:image/png;base64," + base64(graph.zPng) + "\" alt=\"" +
               escape(graph.zTitle) + "\">";
  } else {
    zDrawing = "<p>" + escape(graph.zFile) + "</p>";
  }
  return "<figure class=\"vu-graph\" id=\"" + zId + "\" data-path=\"" + escape(graph.zPath) +
         "\" data-name=\"" + escape(graph.zName) + "\">\n" + zDrawing + "\n<figcaption>" +
         escape(graph.zCaption.empty() ? graph.zTitle : graph.zCaption) +
         (graph.zNote.empty() ? "" : " " + escape(graph.zNote)) + "</figcaption>\n</figure>\n";
}

// The page's body and table of contents as the entries are added in report order: a heading and
// a contents list per step, a heading per BY group, then the entry itself.
struct PageParts {
  std::string zBody;
  std::string zToc;
  int lastStep = -1;
  int lastGroup = -1;
  int iTable = 0;
  int iGraph = 0;

  // Opens the entry's step and BY group when they differ from the last entry's.
  void open_headings(const Report& report, const Entry& entry) {
    if (entry.iStep() != lastStep) {
      if (lastStep >= 0) zToc += "</ul></li>\n";
      lastStep = entry.iStep();
      lastGroup = -1;
      const StepHeading& step = report.steps()[static_cast<size_t>(lastStep)];
      const std::string zHead =
          "The " + step.zProcedure + " Procedure (line " + std::to_string(step.iLine) + ")";
      const std::string zId = "step" + std::to_string(lastStep + 1);
      zBody += "<h2 id=\"" + zId + "\">" + escape(zHead) + "</h2>\n";
      zToc += "<li><a href=\"#" + zId + "\">" + escape(zHead) + "</a><ul>\n";
    }
    if (entry.iGroup() != lastGroup) {
      lastGroup = entry.iGroup();
      if (!entry.aBy().empty()) {
        std::string zBy;
        for (const ByValue& value : entry.aBy()) {
          if (!zBy.empty()) zBy += " ";
          zBy += value.zName + "=" + value.zValue;
        }
        zBody += "<h3>" + escape(zBy) + "</h3>\n";
      }
    }
  }

  // A graph: its contents line and its figure.
  void add_graph(const Graph& graph) {
    const std::string zId = "graph" + std::to_string(++iGraph);
    zToc +=
        "<li><a href=\"#" + zId + "\">" + escape(toc_text(graph.zTitle, graph.aBy)) + "</a></li>\n";
    zBody += graph_figure(graph, zId);
  }

  // A visible table: its contents line and its element.
  void add_table(const TemplateLook& look, const Table& table) {
    const std::string zId = "table" + std::to_string(++iTable);
    const std::string zTitle = table_title(look, table);
    zToc += "<li><a href=\"#" + zId + "\">" + escape(toc_text(zTitle, table.aBy)) + "</a></li>\n";
    zBody += table_element(look, table, zId, zTitle);
  }
};

}  // namespace

std::string render_html(const Report& report) {
  PageParts parts;
  for (const Entry& entry : entries(report)) {
    const TemplateLook* pLook = nullptr;
    if (entry.pTable != nullptr) {
      pLook = find_template(entry.pTable->zPath);
      if (pLook == nullptr || entry.pTable->bHidden) continue;
    }
    parts.open_headings(report, entry);
    if (entry.pGraph != nullptr) {
      parts.add_graph(*entry.pGraph);
    } else {
      parts.add_table(*pLook, *entry.pTable);
    }
  }
  if (parts.lastStep >= 0) parts.zToc += "</ul></li>\n";

  std::string zPage =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>VU Procedure Output</title>\n<style>";
  zPage += kStyle;
  zPage += "</style>\n</head>\n<body>\n<h1>VU Procedure Output</h1>\n";
  zPage += "<nav>\n<h2>Contents</h2>\n<ul>\n" + parts.zToc + "</ul>\n</nav>\n<main>\n" +
           parts.zBody + "</main>\n</body>\n</html>\n";
  return zPage;
}

}  // namespace rt::output
