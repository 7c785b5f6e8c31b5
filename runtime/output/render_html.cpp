// The HTML renderer: one self-contained page, styled inline, every text escaped.

#include <string>

#include "runtime/output/render.h"

#include "runtime/graphics/canvas.h"

namespace rt::output {

namespace {

std::string escape(const std::string& z) {
  std::string zOut;
  zOut.reserve(z.size());
  for (const char c : z) {
    switch (c) {
      case '&':
        zOut += "&amp;";
        break;
      case '<':
        zOut += "&lt;";
        break;
      case '>':
        zOut += "&gt;";
        break;
      case '"':
        zOut += "&quot;";
        break;
      case '\'':
        zOut += "&#39;";
        break;
      default:
        zOut += c;
    }
  }
  return zOut;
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
)";

}  // namespace

std::string render_html(const Report& report) {
  std::string zBody;
  std::string zToc;
  int lastStep = -1;
  int lastGroup = -1;
  int iTable = 0;
  // Graphs stand after the tables that were added before them, each SVG under its own id prefix.
  size_t iGraph = 0;
  auto emit_graphs = [&](size_t nTables) {
    for (; iGraph < report.graphs().size() && report.graphs()[iGraph].nTablesBefore <= nTables;
         ++iGraph) {
      const Graph& graph = report.graphs()[iGraph];
      const std::string zId = "graph" + std::to_string(iGraph + 1);
      zBody += "<figure class=\"vu-graph\" id=\"" + zId + "\" data-file=\"" + escape(graph.zFile) +
               "\">\n";
      if (!graph.zSvg.empty()) {
        std::string zSvg = graphics::prefix_svg_ids(graph.zSvg, zId + "-");
        const size_t iStart = zSvg.find("<svg");
        zBody += iStart == std::string::npos ? zSvg : zSvg.substr(iStart);
      } else {
        zBody += "<p>" + escape(graph.zFile) + "</p>";
      }
      zBody += "\n<figcaption>" + escape(graph.zTitle) + "</figcaption>\n</figure>\n";
      zToc += "<li><a href=\"#" + zId + "\">" + escape(graph.zTitle) + "</a></li>\n";
    }
  };
  for (size_t iAll = 0; iAll < report.tables().size(); ++iAll) {
    emit_graphs(iAll);
    const Table& table = report.tables()[iAll];
    const TemplateLook* pLook = find_template(table.zPath);
    if (pLook == nullptr || table.bHidden) continue;
    const TemplateLook& look = *pLook;
    if (table.iStep != lastStep) {
      if (lastStep >= 0) zToc += "</ul></li>\n";
      lastStep = table.iStep;
      lastGroup = -1;
      const StepHeading& step = report.steps()[static_cast<size_t>(table.iStep)];
      const std::string zHead =
          "The " + step.zProcedure + " Procedure (line " + std::to_string(step.iLine) + ")";
      const std::string zId = "step" + std::to_string(table.iStep + 1);
      zBody += "<h2 id=\"" + zId + "\">" + escape(zHead) + "</h2>\n";
      zToc += "<li><a href=\"#" + zId + "\">" + escape(zHead) + "</a><ul>\n";
    }
    if (table.iGroup != lastGroup) {
      lastGroup = table.iGroup;
      if (!table.aBy.empty()) {
        std::string zBy;
        for (const ByValue& value : table.aBy) {
          if (!zBy.empty()) zBy += " ";
          zBy += value.zName + "=" + value.zValue;
        }
        zBody += "<h3>" + escape(zBy) + "</h3>\n";
      }
    }
    const std::string zId = "table" + std::to_string(++iTable);
    const std::string zTitle = table_title(look, table);
    std::string zTocEntry = zTitle;
    for (const ByValue& value : table.aBy)
      zTocEntry += " (" + value.zName + "=" + value.zValue + ")";
    zToc += "<li><a href=\"#" + zId + "\">" + escape(zTocEntry) + "</a></li>\n";

    zBody += "<table class=\"vu\" id=\"" + zId + "\" data-path=\"" + escape(table.zPath) +
             "\" data-name=\"" + escape(table.zName) + "\">\n<caption>" + escape(zTitle) +
             "</caption>\n<thead>\n";
    const ShownTable shown = shown_table(look, table);
    // A spanning row for the column groups and runs that have a header.
    std::string zSpanRow;
    bool bAnySpan = false;
    for (size_t k = 0; k < shown.aCol.size();) {
      const Column& column = table.aColumn[shown.aCol[k]];
      std::string zHeader;
      size_t kLast = k;
      for (const SpanLook& span : look.aSpan) {
        const bool bGroup = span.zGroup[0] != '\0';
        if (bGroup ? column.zGroup != span.zGroup : column.zName != span.zFirst) continue;
        zHeader = span.zHeader;
        if (!zHeader.empty() && zHeader[0] == '$') zHeader = table.text_dynamic(zHeader.substr(1));
        while (kLast + 1 < shown.aCol.size() &&
               (bGroup ? table.aColumn[shown.aCol[kLast + 1]].zGroup == span.zGroup
                       : table.aColumn[shown.aCol[kLast]].zName != span.zLast)) {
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
    if (bAnySpan) zBody += "<tr>" + zSpanRow + "</tr>\n";
    zBody += "<tr>";
    for (const std::string& zHeader : shown.aHeader) {
      zBody += "<th scope=\"col\">" + escape(zHeader) + "</th>";
    }
    zBody += "</tr>\n</thead>\n<tbody>\n";
    for (const auto& aText : shown.aText) {
      zBody += "<tr>";
      for (size_t k = 0; k < aText.size(); ++k) {
        const bool bChar = table.aColumn[shown.aCol[k]].kind == CellKind::kChar;
        zBody += std::string("<td class=\"") + (bChar ? "txt" : "num") + "\">" + escape(aText[k]) +
                 "</td>";
      }
      zBody += "</tr>\n";
    }
    zBody += "</tbody>\n</table>\n";
    if (!shown.zFootnote.empty())
      zBody += "<p class=\"foot\">" + escape(shown.zFootnote) + "</p>\n";
  }
  emit_graphs(report.tables().size());
  if (lastStep >= 0) zToc += "</ul></li>\n";

  std::string zPage =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>VU Procedure Output</title>\n<style>";
  zPage += kStyle;
  zPage += "</style>\n</head>\n<body>\n<h1>VU Procedure Output</h1>\n";
  zPage += "<nav>\n<h2>Contents</h2>\n<ul>\n" + zToc + "</ul>\n</nav>\n<main>\n" + zBody +
           "</main>\n</body>\n</html>\n";
  return zPage;
}

}  // namespace rt::output
