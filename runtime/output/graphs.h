#pragma once
// The graph templates of the output manager: a graph drawn from the hidden tables a procedure
// wrote for it ("Anlt.VU.Graphics.TracePlot" over a trace table and its reference lines,
// "Anlt.VU.Graphics.ACFPlot" over an autocorrelation table), on the cairo canvas, with axes
// scaled by the procedure's own axis scaling (plots/scale.h) so that every plot ticks alike.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/output/report.h"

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
// over) as SVG (bPng false) or PNG. Every user text is drawn as text, never interpreted. An empty
// document when cairo failed or the tables do not fit the template (the reason in *pzWhy).
GraphDrawing draw_graph(std::string_view zPath, const std::vector<const Table*>& aTable, bool bPng,
                        std::string* pzWhy);

}  // namespace rt::output
