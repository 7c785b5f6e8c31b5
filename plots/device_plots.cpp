// Device-graphics trace and autocorrelation plots: `vuphgrf` draws every requested MCMC trace
// and autocorrelation plot of a BY group as a catalog segment with the graph renderer. Called by
// the driver per BY group under `--graphics device`.

#include "plots/device_plots.h"
#include "host/message_names.h"
#include "host/values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/services.h"
#include "plots/graph_record.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/plot_requests.h"

namespace plots {

namespace {

constexpr uint64_t kPlotOptions = 0x4080001;  // top axis, no legend, second heading
constexpr double kEndCells = 1;               // offset of the first and last tick, in cells

void note_with_name(int number, const record::DiagnosticPlotItem& item) {
  record::log_message(msg::impute::kSet, number,
                      {host::MsgArg::name(item.parmName, std::clamp(item.parmNameLength, 0, 256))});
}

// A numeric plot variable named by `pName` (at most 48 characters kept).
void make_variable(PlotVariable& v, const char* pName, int nName) {
  std::memset(&v, 0, sizeof v);
  v.kind = 1;
  std::memset(v.aName, ' ', sizeof v.aName);
  std::memset(v.aLabel, ' ', sizeof v.aLabel);
  std::memset(v.aFormat, ' ', sizeof v.aFormat);
  const int n = std::clamp(nName, 0, 48);
  // The record keeps 32 characters of name; the label holds the name of up to 48 characters.
  std::memcpy(v.aName, pName, static_cast<size_t>(std::min(n, 32)));
  v.nName = static_cast<int16_t>(std::min(n, 32));
  std::memcpy(v.aLabel, pName, static_cast<size_t>(n));
  v.nLabel = static_cast<int16_t>(n);
  v.formatId = -1;
}

// A message text (set 661) into a variable name.
void message_variable(PlotVariable& v, int number) {
  const char* zText = nullptr;
  int nText = 0;
  if (host::wkread(msg::impute::kSet, number, &zText, &nText) != 0 || zText == nullptr) {
    zText = "";
    nText = 0;
  }
  make_variable(v, zText, nText);
}

void set_request(PlotRequest& r, PlotVariable* pX, const double* aX, PlotVariable* pY,
                 const double* aY, int64_t n, char interpolation, const char* aSymbol,
                 const char* aSymbolColour, double height, const char* aLineColour, int16_t width,
                 int16_t style) {
  r.pX = pX;
  r.pXValues = const_cast<double*>(aX);
  r.nX = n;
  r.pY = pY;
  r.pYValues = const_cast<double*>(aY);
  r.nY = n;
  r.bNoAllocX = r.bNoAllocY = 1;
  r.interpolation = interpolation;
  std::memcpy(r.aSymbol, aSymbol, 8);
  if (aSymbolColour != nullptr) std::memcpy(r.aColour, aSymbolColour, 16);
  r.symbolHeight = static_cast<float>(height);
  if (aLineColour != nullptr) std::memcpy(r.aColour2, aLineColour, 16);
  r.lineWidth = width;
  r.lineStyle = style;
}

// The record texts that every template of a plot gets.
void fill_common(record::RunState& rs, GraphRecord& g, const record::DiagnosticPlotItem& item,
                 const char* aUser, int nUser, const char* aFrame, const char* pByline,
                 int nByline) {
  g.nUser = static_cast<int16_t>(std::clamp(nUser, 0, 256));
  std::memcpy(g.aUser, aUser, static_cast<size_t>(g.nUser));
  // The whole description: the report's caption, never cut inside a word.
  std::memcpy(g.aDescription, item.description, sizeof g.aDescription);
  std::memcpy(g.aFrameColour, aFrame, 16);
  g.pDescriptionText = item.rpxDescription;
  if (g.aHeading[1] != nullptr) {
    g.aHeading[1]->pText = item.title;
    g.aHeading[1]->nText = static_cast<int16_t>(std::clamp(item.titleLength, 0, 256));
  }
  g.hByline = rs.sets.dataSet;
  g.pByline = pByline;
  g.nByline = nByline;
  // A cell between the frame and the first and last values, so that a value at an end of its
  // range (lag 0, an autocorrelation of 1, the extremes of a trace) is drawn whole, not on the
  // axis line or cut by the frame.
  for (int iAxis : {kH, kV}) {
    g.aAxis[iAxis].firstOffset = kEndCells;
    g.aAxis[iAxis].endOffset = kEndCells;
  }
}

// Autocorrelations r[0..nLag] of the series and the band of +-1.96 / sqrt(L) widened by the
// earlier autocorrelations (Bartlett's formula); false when the series has a missing value.
bool autocorrelations(const double* aSeries, int64_t n, int64_t nLagPlusOne, double* aR,
                      double* aLower, double* aUpper) {
  for (int64_t i = 0; i < n; ++i) {
    if (host::is_missing(aSeries[i])) return false;
  }
  const double missing = std::numeric_limits<double>::quiet_NaN();
  const double x0 = n > 0 ? aSeries[0] : 0;
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += aSeries[i] - x0;
  const double mean = x0 + (n > 0 ? sum / static_cast<double>(n) : 0);
  std::vector<double> aC(static_cast<size_t>(nLagPlusOne), 0.0);
  for (int64_t h = 0; h < nLagPlusOne && h < n; ++h) {
    double c = 0;
    for (int64_t i = 0; i + h < n; ++i) c += (aSeries[i] - mean) * (aSeries[i + h] - mean);
    aC[static_cast<size_t>(h)] = c;
  }
  for (int64_t h = 0; h < nLagPlusOne; ++h) {
    aR[h] = aC[0] > 0 ? (h == 0 ? 1.0 : aC[static_cast<size_t>(h)] / aC[0]) : missing;
  }
  const double a = 1.96 / std::sqrt(static_cast<double>(std::max<int64_t>(n, 1)));
  aLower[0] = aUpper[0] = missing;
  double s = 0;
  for (int64_t h = 1; h < nLagPlusOne; ++h) {
    if (h >= 2) s += aR[h - 1] * aR[h - 1];
    aUpper[h] = a * std::sqrt(1 + 2 * s);
    aLower[h] = -aUpper[h];
  }
  return true;
}

// The laid-out axis `iAxis` of a record as the report describes it: its label and tick values.
host::GraphAxisFacts axis_facts(const GraphRecord& g, int iAxis) {
  const GraphAxis& axis = g.aAxis[iAxis];
  host::GraphAxisFacts facts{};
  if (axis.pLabel != nullptr) {
    facts.pLabel = axis.pLabel->aText;
    facts.nLabel = std::clamp<int32_t>(axis.pLabel->nText, 0, 256);
  }
  const AxisValues* pValues = axis.pValues;
  if (pValues != nullptr && pValues->kind == 1 && pValues->aValue != nullptr &&
      pValues->bNoValues == 0) {
    facts.aTick = pValues->aValue;
    facts.nTick = std::max<int32_t>(pValues->nValue, 0);
  }
  return facts;
}

// Runs the renderer over every template for one plot: 0, or after a failure (its note written)
// the renderer's code (kGraphNoCatalog: the catalog cannot take entries, nor for a later plot).
// Between the layout and the drawing of each graph the host is told what it shows (`facts`, with
// the record's axes added), for the report's caption and axes.
template <typename Fill>
long draw_plot(record::RunState& rs, GraphRecord** ppGraph, record::DiagnosticPlotItem& item,
               int nRequest, host::GraphFacts facts, const Fill& fill) {
  const long started =
      zggrini(ppGraph, rs.out.rpxContext, rs.out.rpxOutput, nRequest, kPlotOptions);
  if (started != 0) {
    if (started == kGraphNoTemplate)
      record::log_message(msg::impute::kSet, msg::impute::kNoOutputDestinationOpen);
    record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotMadeImputations);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
    return started;
  }
  GraphRecord* g = *ppGraph;
  // The item's GOUT= catalog, before the templates configure their devices from it.
  std::memcpy(g->aCatalogLib, item.gout.aLibrary, 8);
  g->nCatalog = std::clamp(item.gout.nLen, 0, 32);
  std::memcpy(g->aCatalogBuffer, item.gout.aCatalogBuffer, 32);
  g->pCatalog = g->aCatalogBuffer;
  g->iTemplate = 0;
  g->bFinished = 0;
  const int nTemplates = g->pState->nTemplates;
  for (; g->iTemplate < nTemplates && g->bFinished == 0; ++g->iTemplate) {
    const long reset = zggrrin(ppGraph);
    if (reset == kGraphSkipTemplate) continue;
    if (reset != 0) {
      record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotMadeImputations);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      return reset;
    }
    item.graphRecord = g;
    fill(*g);
    const long laidOut = zggrset(ppGraph);
    if (laidOut != 0) {
      record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotLaidOut);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      return laidOut;
    }
    facts.x = axis_facts(*g, kH);
    facts.y = axis_facts(*g, kV);
    host::describe_graph(&facts);
    const long drawn = zggrplt(ppGraph);
    if (drawn != 0) {
      record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotDrawnImputations);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      return drawn;
    }
  }
  const long handed = zggrags(ppGraph);
  if (handed != 0) {
    record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotLaidOut);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  return handed;
}

// The variables of a BY group's plots, named before each plot; the graph record points at them
// while it draws.
struct PlotVariables {
  PlotVariable iteration, lag, item, ref, band;
};

// The BY line of the group, as the host gives it.
struct Byline {
  const char* p = nullptr;
  int n = 0;
};

// The range [*pLo, *pHi] of the values of a trace series; false when it has none (no series, no
// iterations, or every value missing).
bool trace_range(const record::DiagnosticPlotItem& item, int64_t L, double* pLo, double* pHi) {
  double lo = std::numeric_limits<double>::max(), hi = -lo;
  if (item.series != nullptr) {
    for (int64_t i = 0; i < L; ++i) {
      if (host::is_missing(item.series[i])) continue;
      lo = std::min(lo, item.series[i]);
      hi = std::max(hi, item.series[i]);
    }
  }
  *pLo = lo;
  *pHi = hi;
  return L >= 1 && lo <= hi;
}

// The trace plot of one item over iterations 0 to L + 1, its vertical axis over [lo, hi], joined
// and marked as TIMEPLOT asks. Returns draw_plot's code.
long draw_trace(record::RunState& rs, GraphRecord** ppGraph, record::DiagnosticPlotItem& item,
                double lo, double hi, PlotVariables& v, Byline byline) {
  const record::RunPlots& plot = rs.plot;
  const int64_t L = plot.seriesLength;
  host::GraphFacts facts{};
  facts.kind = host::kGraphTrace;
  facts.pName = item.parmName;
  facts.nName = std::clamp(item.parmNameLength, 0, 256);
  const bool bAxis = L >= 1 && static_cast<int64_t>(plot.traceAxis.size()) >= L;
  facts.first = bAxis ? plot.traceAxis[0] : 1;
  facts.last = bAxis ? plot.traceAxis[static_cast<size_t>(L - 1)] : static_cast<double>(L);
  return draw_plot(rs, ppGraph, item, 1, facts, [&](GraphRecord& g) {
    fill_common(rs, g, item, plot.timeplotName, plot.timeplotNameLength, plot.timeplotFrameColour,
                byline.p, byline.n);
    host::ScaleRequest* pX = g.aAxis[kH].pScale;
    // Iterations 0 to L + 1 with the axis defaults, on whole numbers.
    if (pX != nullptr) *pX = host::whole_axis_request(0, static_cast<double>(L + 1));
    host::ScaleRequest* pY = g.aAxis[kV].pScale;
    if (pY != nullptr) {
      pY->min = lo;
      pY->max = hi;
    }
    set_request(g.aRequest[0], &v.iteration, plot.traceAxis.data(), &v.item, item.series, L,
                plot.timeplotConnect ? 'J' : ' ', plot.timeplotSymbol, plot.timeplotSymbolColour,
                plot.timeplotSymbolHeight, plot.timeplotConnectColour, plot.timeplotConnectWidth,
                plot.timeplotConnectLine);
  });
}

// The autocorrelation plot of one item at lags 0 to nLag on [-1, 1]: the needles (or markers), a
// reference line at 0 when it has a width, and the two edges of the confidence band when they
// have one. The item's autocorrelations and band are already computed. Returns draw_plot's code.
long draw_acf(record::RunState& rs, GraphRecord** ppGraph, record::DiagnosticPlotItem& item,
              PlotVariables& v, Byline byline) {
  const record::RunPlots& plot = rs.plot;
  const int64_t nLag1 = plot.nLagPlusOne;
  const bool bRef = plot.acfRefWidth > 0, bConf = plot.acfConfWidth > 0;
  const int nRequest = 1 + (bRef ? 1 : 0) + (bConf ? 2 : 0);
  const double aRefX[2] = {plot.lagAxis.empty() ? 0 : plot.lagAxis[0],
                           plot.lagAxis.empty() ? 0 : plot.lagAxis[nLag1 - 1]};
  const double aRefY[2] = {0, 0};
  host::GraphFacts facts{};
  facts.kind = host::kGraphAutocorrelation;
  facts.bBand = bConf ? 1 : 0;
  facts.pName = item.parmName;
  facts.nName = std::clamp(item.parmNameLength, 0, 256);
  facts.first = aRefX[0];
  facts.last = aRefX[1];
  return draw_plot(rs, ppGraph, item, nRequest, facts, [&](GraphRecord& g) {
    fill_common(rs, g, item, plot.acfName, plot.acfNameLength, plot.acfFrameColour, byline.p,
                byline.n);
    host::ScaleRequest* pX = g.aAxis[kH].pScale;
    // Whole-number lags on the axis, spaced as for any other count.
    if (pX != nullptr) *pX = host::whole_axis_request(0, plot.nLag);
    host::ScaleRequest* pY = g.aAxis[kV].pScale;
    if (pY != nullptr) {
      pY->min = -1.0;
      pY->max = 1.0;
    }
    int k = 0;
    set_request(g.aRequest[k], &v.lag, plot.lagAxis.data(), &v.item, item.acfValues, nLag1,
                plot.acfNeedleWidth != 0 ? 'N' : ' ', plot.acfSymbol, plot.acfSymbolColour,
                plot.acfSymbolHeight, plot.acfNeedleColour, plot.acfNeedleWidth,
                plot.acfNeedleLine);
    g.aRequest[k].baseline = 0;
    if (bRef) {
      set_request(g.aRequest[++k], &v.lag, aRefX, &v.ref, aRefY, 2, 'J', "NONE    ", nullptr, 0,
                  plot.acfRefColour, plot.acfRefWidth, plot.acfRefLine);
    }
    if (bConf) {
      set_request(g.aRequest[++k], &v.lag, plot.lagAxis.data(), &v.band, item.acfLower, nLag1, 'J',
                  "NONE    ", nullptr, 0, plot.acfConfColour, plot.acfConfWidth, plot.acfConfLine);
      set_request(g.aRequest[++k], &v.lag, plot.lagAxis.data(), &v.band, item.acfUpper, nLag1, 'J',
                  "NONE    ", nullptr, 0, plot.acfConfColour, plot.acfConfWidth, plot.acfConfLine);
    }
  });
}

}  // namespace

int vuphgrf(record::RunState& rs) {
  record::RunPlots& plot = rs.plot;
  Byline byline;
  host::xbyline(rs.sets.dataSet, &byline.p, &byline.n);
  // A record of an earlier BY group is released before this group makes its own.
  if (plot.graphRecord != nullptr) zggrend(&plot.graphRecord);
  GraphRecord* pGraph = nullptr;
  PlotVariables v;
  // A catalog that cannot take an entry fails every plot alike: one note, the rest not tried.
  bool bNoCatalog = false;
  const int64_t L = plot.seriesLength;
  for (record::DiagnosticPlotItem* pItem = plot.tracePlots; pItem != nullptr;
       pItem = pItem->pNext) {
    record::DiagnosticPlotItem& item = *pItem;
    double lo = 0, hi = 0;
    if (!trace_range(item, L, &lo, &hi)) {
      note_with_name(msg::impute::kTracePlotNotDrawnBecause, item);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      continue;
    }
    make_variable(v.iteration, "Iteration", 9);
    make_variable(v.item, item.parmName, item.parmNameLength);
    if (bNoCatalog) break;
    bNoCatalog = draw_trace(rs, &pGraph, item, lo, hi, v, byline) == kGraphNoCatalog;
  }
  const int64_t nLag1 = plot.nLagPlusOne;
  for (record::DiagnosticPlotItem* pItem = plot.acfPlots; pItem != nullptr; pItem = pItem->pNext) {
    record::DiagnosticPlotItem& item = *pItem;
    if (item.series == nullptr || item.acfValues == nullptr ||
        !autocorrelations(item.series, L, nLag1, item.acfValues, item.acfLower, item.acfUpper)) {
      note_with_name(msg::impute::kAutocorrelationPlotNotDrawnBecause, item);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
      continue;
    }
    make_variable(v.lag, "Lag", 3);
    make_variable(v.item, item.parmName, item.parmNameLength);
    message_variable(v.ref, msg::impute::kZeroLine);
    message_variable(v.band, msg::impute::kConfidenceBand);
    if (bNoCatalog) break;
    bNoCatalog = draw_acf(rs, &pGraph, item, v, byline) == kGraphNoCatalog;
  }
  plot.graphRecord = pGraph;
  plot.graphRecordLeft = pGraph != nullptr ? 1 : 0;
  return 0;
}

}  // namespace plots
