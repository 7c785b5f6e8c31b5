#pragma once
// The graph templates of the output manager: a graph drawn from the hidden tables a procedure
// wrote for it ("Anlt.VU.Graphics.TracePlot" over a trace table and its reference lines,
// "Anlt.VU.Graphics.ACFPlot" over an autocorrelation table), on the cairo canvas, with axes
// scaled by the procedure's own axis scaling (host/axis_scale.h) so that every plot ticks alike.
// Without --html a graph is also written as a file in the graph folder (--graphs, default the
// current folder; SVG, or PNG with --graph-format png; the name numbered, with the BY group), and
// the listing, under the group's BY line, and the log (580/23) name the file.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/report/report.h"

namespace rt::output {

// Whether a graph template of this path exists (letters compared without case).
bool is_graph_template(std::string_view zPath);

// What a drawing gives: the document (SVG text or PNG bytes), its title, the scaled axes, and a
// note shown on the graph (empty when none; "no values" for a series without a value).
struct GraphDrawing {
  std::string zDocument;
  std::string zTitle;
  std::string zCaption;  // what the graph shows, in one sentence (Graph::zCaption)
  GraphAxis x, y;
  std::string zNote;
  int nSeries = 0;                   // lines drawn (one per imputation of an FCS trace)
  std::vector<std::string> aLegend;  // the legend's entries; empty without a legend
};

// Draws the graph of template `zPath` from its tables (in the order the procedure handed them
// over) as SVG (bPng false) or PNG. A graph of a BY group (`zByLine` not empty) has the BY line
// drawn above its title and at the head of its caption. The SVG's title is the graph's title and
// its description the caption and the two axes (describe_axes). Every user text is drawn as text,
// never interpreted. An empty document when cairo failed or the tables do not fit the template
// (the reason in *pzWhy).
GraphDrawing draw_graph(std::string_view zPath, const std::vector<const Table*>& aTable, bool bPng,
                        const std::string& zByLine, std::string* pzWhy);

// The caption sentences of the two kinds of graph, shared by the templates and the graphs of
// device graphics. A trace plot: the value of `zName` at iterations `first` to `last` (left out
// when not finite), one line per imputation (bMultiChain, nLine lines) or of the chain, and with
// bReference the dashed lines of the imputations. An autocorrelation plot: the autocorrelations
// of `zName` at lags `first` to `last`, and with bBand the 95% confidence band.
std::string trace_caption(const std::string& zName, double first, double last, size_t nLine,
                          bool bMultiChain, bool bReference);
std::string acf_caption(const std::string& zName, double first, double last, bool bBand);

// A caption of a graph of a BY group: the BY line, a colon, the caption; the caption alone
// without BY variables.
std::string with_by_line(const std::string& zByLine, const std::string& zCaption);

// The description of a graph's two axes: "x axis LABEL: MIN to MAX by STEP; ticks ... . y axis
// ...", each number with the decimals its axis's step needs.
std::string describe_axes(const GraphAxis& x, const GraphAxis& y);

}  // namespace rt::output
