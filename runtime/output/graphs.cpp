// The graph templates: trace and autocorrelation plots drawn from hidden tables on the cairo
// canvas. Margins come from the measured texts, axes from the procedure's axis scaling.

#include "runtime/output/graphs.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "host/axis_scale.h"
#include "host/text.h"
#include "runtime/graphics/canvas.h"

namespace rt::output {

namespace {

using graphics::Canvas;
using graphics::Colour;
using graphics::Font;
using graphics::HAlign;
using graphics::Point;
using graphics::VAlign;

// Both template paths are matched without case by is_graph_template and draw_graph, so any
// spelling of the same letters selects the same template.
constexpr const char* kTracePath = "Anlt.VU.Graphics.TracePlot";
constexpr const char* kAcfPath = "Anlt.VU.Graphics.ACFPlot";

// Every layout figure below is in canvas units of this 600 by 400 drawing; new_canvas passes the
// same size for SVG and PNG.
constexpr double kWidth = 600;
constexpr double kHeight = 400;
constexpr double kPad = 8;
constexpr double kTickLength = 5;

// Line colours of the imputations of an FCS trace (ten distinguishable hues, then repeated).
constexpr uint32_t kPalette[10] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd,
                                   0x8c564b, 0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf};
constexpr uint32_t kMarkerColour = 0x0b3c5d;
constexpr uint32_t kReferenceColour = 0x555555;
constexpr uint32_t kBandColour = 0x9ecae1;

const Font kTitleFont{graphics::FontFamily::kSans, 13, true};
const Font kLabelFont{graphics::FontFamily::kSans, 11};
const Font kTickFont{graphics::FontFamily::kSans, 9};

// Compares upper-cased copies, so "anlt.vu.graphics.traceplot" and the constant above are the same
// path.
bool same_path(std::string_view a, std::string_view b) {
  return host::upper(a) == host::upper(b);
}

// The index of a table's column by name (without case); nullopt when absent.
std::optional<size_t> column_of(const Table& table, std::string_view zName) {
  // Returns the first match, so with two columns whose names differ only in case the earlier one
  // wins.
  for (size_t i = 0; i < table.aColumn.size(); ++i) {
    if (same_path(table.aColumn[i].zName, zName)) return i;
  }
  return std::nullopt;
}

// A numeric cell as a double (NaN for a text or a missing value).
double number_at(const TableRows::Row& aRow, std::optional<size_t> iCol) {
  // A column absent from the table, or absent from a short row, reads as missing instead of
  // indexing out of range.
  if (!iCol || *iCol >= aRow.size()) return NAN;
  return aRow.number(*iCol);
}

// The range of the finite values seen.
struct Range {
  // The sentinels make min > max until a finite value arrives, which is the test empty() uses: NaN
  // and infinities never widen the range.
  double min = INFINITY;
  double max = -INFINITY;
  void add(double v) {
    if (!std::isfinite(v)) return;
    min = std::min(min, v);
    max = std::max(max, v);
  }
  bool empty() const { return !(min <= max); }
};

// An axis scaled by the procedure's scaling; [0, 1] when nothing finite is there to scale.
GraphAxis scaled_axis(Range range, int axisKind, std::string zLabel) {
  GraphAxis axis;
  axis.zLabel = std::move(zLabel);
  // With no finite value, for example a series that is all missing, the axis is scaled over [0, 1]
  // so the frame still has ticks.
  if (range.empty()) range = {0, 1};
  host::ScaleRequest request;
  request.min = range.min;
  request.max = range.max;
  host::NiceScale scale;
  std::vector<double> aTick;
  // When the scaling fails or gives no ticks, the request is widened by 1 at each end and retried:
  // a constant series at 5 becomes 4 to 6. If that fails too, the axis runs from min-1 to max+1 by
  // 1 with a tick at each end only.
  if (host::scale_axis(&request, axisKind, false, false, &scale, &aTick) < 0 || aTick.empty()) {
    request = host::ScaleRequest{};
    request.min = range.min - 1;
    request.max = range.max + 1;
    if (host::scale_axis(&request, axisKind, false, false, &scale, &aTick) < 0 || aTick.empty()) {
      scale = {range.min - 1, range.max + 1, 1, 0};
      aTick = {scale.min, scale.max};
    }
  }
  axis.min = scale.min;
  axis.max = scale.max;
  axis.step = scale.step;
  axis.aTick = std::move(aTick);
  return axis;
}

// An axis of whole numbers (iterations, lags) over the range, spaced as host/axis_scale.h's
// whole-number request does; the ordinary scaling when the range is empty.
GraphAxis whole_axis(const Range& range, std::string zLabel) {
  // Both fallbacks go through scaled_axis with the horizontal kind, since this axis is only used
  // for x (iterations and lags).
  if (range.empty()) return scaled_axis(range, host::kAxisHorizontal, std::move(zLabel));
  host::ScaleRequest request = host::whole_axis_request(range.min, range.max);
  host::NiceScale scale;
  std::vector<double> aTick;
  if (host::scale_axis(&request, host::kAxisHorizontal, false, false, &scale, &aTick) < 0) {
    return scaled_axis(range, host::kAxisHorizontal, std::move(zLabel));
  }
  GraphAxis axis;
  axis.zLabel = std::move(zLabel);
  axis.min = scale.min;
  axis.max = scale.max;
  axis.step = scale.step;
  axis.aTick = std::move(aTick);
  return axis;
}

// Whole numbers as text ("15", "-3").
std::string whole(double v) {
  // Rounds to the nearest whole number rather than truncating, so 14.6 gives "15".
  return fmt::format("{:.0f}", v);
}

// A tick value with as many decimals as the step needs.
std::string tick_text(double value, double step) {
  // Counts the decimals the step needs by multiplying it by 10 until it is whole, with a tolerance
  // relative to its size and at most 10 places. For step 0.25: 0.25, then 2.5 (1 decimal), then 25
  // (2 decimals), so 0.5 prints as "0.50".
  int nDecimal = 0;
  double scaled = std::fabs(step);
  while (nDecimal < 10 && std::fabs(scaled - std::round(scaled)) > 1e-9 * std::max(1.0, scaled)) {
    scaled *= 10;
    ++nDecimal;
  }
  std::string z = fmt::format("{:.{}f}", value, nDecimal);
  // A text made only of '-', '0' and '.' is zero, possibly a negative rounding to zero such as
  // "-0.00"; the sign is dropped ("0.00"), and with no decimals the text is "0".
  if (z.find_first_not_of("-0.") == std::string::npos)
    z = nDecimal == 0 ? "0" : z.substr(z[0] == '-');
  return z;
}

// The part of the plot area's width and height kept free inside the frame at each end, so that a
// value at an end of its axis (lag 0, a correlation of 1) is drawn whole and clear of the frame.
constexpr double kInset = 0.04;

// The plot area and its mapping from data to canvas units.
struct Frame {
  // The frame's edges in canvas units, set by draw_axes; pX and pY point at axes the caller keeps
  // alive while the frame is used.
  double left = 0, top = 0, right = 0, bottom = 0;
  const GraphAxis* pX = nullptr;
  const GraphAxis* pY = nullptr;
  double x(double v) const {
    // The inset is taken at both ends. With left 50 and right 550 it is 20, so the axis minimum
    // maps to 70 and its maximum to 530.
    const double inset = kInset * (right - left);
    return left + inset + (v - pX->min) / (pX->max - pX->min) * (right - left - 2 * inset);
  }
  double y(double v) const {
    const double inset = kInset * (bottom - top);
    // Canvas y grows downward, so the axis minimum sits inset above the bottom edge and larger
    // values move up.
    return bottom - inset - (v - pY->min) / (pY->max - pY->min) * (bottom - top - 2 * inset);
  }
  Point at(double vx, double vy) const {
    // A missing coordinate in either direction makes both canvas coordinates NaN, so callers need
    // to test only x to find a missing point.
    if (!std::isfinite(vx) || !std::isfinite(vy)) return {NAN, NAN};
    return {x(vx), y(vy)};
  }
};

// The BY line (when not empty), title, frame, ticks and axis labels; returns the plot area.
// `legendWidth` is kept free on the right.
Frame draw_axes(Canvas& c, const std::string& zByLine, const std::string& zTitle,
                const GraphAxis& xAxis, const GraphAxis& yAxis, double legendWidth) {
  Frame f;
  f.pX = &xAxis;
  f.pY = &yAxis;
  // The widest y tick text sets the left margin, so every y tick text is measured before any edge
  // of the frame is fixed.
  double tickWidth = 0;
  for (double v : yAxis.aTick) {
    tickWidth = std::max(tickWidth, c.measure(kTickFont, tick_text(v, yAxis.step)).width);
  }
  const double labelHeight = c.measure(kLabelFont, "Ag").height();
  const double tickHeight = c.measure(kTickFont, "0").height();
  const double titleHeight = c.measure(kTitleFont, "Ag").height();
  // Room for the BY line is kept only when there is one; otherwise the title moves up to the top
  // padding.
  const double byHeight = zByLine.empty() ? 0 : labelHeight + kPad / 2;
  // Left margin, outward from the frame: tick marks and a 3-unit gap, the widest tick text,
  // padding, the rotated y label (as wide as a label line is high), outer padding.
  f.left = kPad + labelHeight + kPad + tickWidth + kTickLength + 3;
  f.top = kPad + byHeight + titleHeight + kPad;
  // The 4 units and the legend width keep the legend clear of the frame's right edge.
  f.right = kWidth - kPad - legendWidth - 4;
  // The bottom margin stacks, upward from the canvas edge: padding, the x label, padding, the tick
  // texts, the tick marks and a 2-unit gap.
  f.bottom = kHeight - (kPad + labelHeight + kPad + tickHeight + kTickLength + 2);

  c.set_fill(Colour::rgb(0x000000));
  if (!zByLine.empty()) {
    c.text(kLabelFont, kWidth / 2, kPad, zByLine, HAlign::kCentre, VAlign::kTop);
  }
  c.text(kTitleFont, kWidth / 2, kPad + byHeight, zTitle, HAlign::kCentre, VAlign::kTop);
  c.set_stroke(Colour::rgb(0x000000), 1);
  c.rectangle(f.left, f.top, f.right - f.left, f.bottom - f.top, false, true);
  for (double v : xAxis.aTick) {
    const double x = f.x(v);
    c.line(x, f.bottom, x, f.bottom + kTickLength);
    c.text(kTickFont, x, f.bottom + kTickLength + 2, tick_text(v, xAxis.step), HAlign::kCentre,
           VAlign::kTop);
  }
  for (double v : yAxis.aTick) {
    const double y = f.y(v);
    c.line(f.left - kTickLength, y, f.left, y);
    c.text(kTickFont, f.left - kTickLength - 3, y, tick_text(v, yAxis.step), HAlign::kRight,
           VAlign::kMiddle);
  }
  c.text(kLabelFont, (f.left + f.right) / 2, kHeight - kPad, xAxis.zLabel, HAlign::kCentre,
         VAlign::kBottom);
  // The y label is turned by 90 and anchored at the left padding, inside the strip kept for it in
  // f.left.
  c.text(kLabelFont, kPad, (f.top + f.bottom) / 2, yAxis.zLabel, HAlign::kCentre, VAlign::kTop, 90);
  return f;
}

// The note in the upper quarter of the plot area: a constant series is drawn across the middle.
void draw_note(Canvas& c, const Frame& f, const std::string& zNote) {
  // No note means nothing is drawn; the quarter height keeps the text clear of a constant series,
  // which scaling places mid-frame.
  if (zNote.empty()) return;
  c.set_fill(Colour::rgb(0x333333));
  c.text(kLabelFont, (f.left + f.right) / 2, f.top + (f.bottom - f.top) / 4, zNote, HAlign::kCentre,
         VAlign::kMiddle);
}

std::string axis_description(const char* zWhich, const GraphAxis& axis) {
  // Min, max and the step itself are all printed with the step's decimals, so an axis from 0 to 1
  // by 0.25 reads "0.00 to 1.00 by 0.25".
  std::string z = fmt::format("{} axis {}: {} to {} by {}; ticks", zWhich, axis.zLabel,
                              tick_text(axis.min, axis.step), tick_text(axis.max, axis.step),
                              tick_text(axis.step, axis.step));
  for (double v : axis.aTick) z += " " + tick_text(v, axis.step);
  return z;
}

// The SVG description of a drawing: its caption, then its axes.
void describe_drawing(Canvas& c, const GraphDrawing& drawing) {
  // Needs the finished title, caption and axes of the drawing, so the callers call it only after
  // all of them are set and before finish.
  c.describe(drawing.zTitle, drawing.zCaption + " " + describe_axes(drawing.x, drawing.y));
}

// Why a canvas could not be made, with the loader's words when the drawing backend is missing.
std::string surface_failure() {
  // The loader's reason is appended only when there is one, after a colon.
  const std::string zBackend = graphics::backend_failure();
  return "render graph: the drawing surface could not be made" +
         (zBackend.empty() ? std::string() : ": " + zBackend);
}

std::unique_ptr<Canvas> new_canvas(bool bPng) {
  // The size is the same for both kinds; the last argument is 2 for PNG and 1 for SVG.
  return Canvas::make(bPng ? graphics::SurfaceKind::kPng : graphics::SurfaceKind::kSvg, kWidth,
                      kHeight, bPng ? 2 : 1);
}

// Needs a non-null pzWhy, which every failure writes. pRef, when given, adds dashed reference
// lines from its ImputedIter and _YRef columns.
GraphDrawing draw_trace(const Table& data, const Table* pRef, bool bPng, const std::string& zByLine,
                        std::string* pzWhy) {
  GraphDrawing out;
  const auto iIter = column_of(data, "Iteration");
  const auto iParm = column_of(data, "Parm");
  const auto iImp = column_of(data, "Imputation");
  if (!iIter || !iParm) {
    *pzWhy = "render graph: the trace table " + data.zName + " has no Iteration or Parm column";
    return out;
  }
  // Several lines need both the _MultiChain flag and an Imputation column; otherwise every row
  // joins a single line. Colours also need _NImpute5; without it all lines share the first hue.
  const bool bMultiChain = data.int_dynamic("_MultiChain") != 0 && iImp.has_value();
  const bool bColours = bMultiChain && data.int_dynamic("_NImpute5") != 0;
  // The y label falls back from the Parm column's label to the _YName text, then to the column's
  // name.
  std::string zYLabel = data.aColumn[*iParm].zLabel;
  if (zYLabel.empty()) zYLabel = data.text_dynamic("_YName");
  if (zYLabel.empty()) zYLabel = data.aColumn[*iParm].zName;

  // One line per imputation (FCS) or one line (MCMC), in row order.
  std::vector<int> aImputation;
  std::vector<std::vector<Point>> aLine;
  Range xRange, yRange;
  for (const auto& aRow : data.aRow) {
    const double x = number_at(aRow, iIter), y = number_at(aRow, iParm);
    const int m = bMultiChain ? static_cast<int>(number_at(aRow, iImp)) : 0;
    // A new line starts whenever the imputation number changes from the row before. Rows 1,1,2,2,1
    // give three lines, and imputation 1 appears twice in aImputation.
    if (aImputation.empty() || aImputation.back() != m) {
      aImputation.push_back(m);
      aLine.emplace_back();
    }
    aLine.back().push_back({x, y});
    xRange.add(x);
    yRange.add(y);
  }
  // Missing and constant series are told apart so each gets its own note; both still get a drawn
  // frame.
  const bool bNoValue = yRange.empty();
  const bool bConstant = !bNoValue && yRange.min == yRange.max;
  std::vector<Point> aRefPoint;
  if (pRef != nullptr) {
    const auto iRefX = column_of(*pRef, "ImputedIter"), iRefY = column_of(*pRef, "_YRef");
    for (const auto& aRow : pRef->aRow) {
      const double x = number_at(aRow, iRefX), y = number_at(aRow, iRefY);
      aRefPoint.push_back({x, y});
      xRange.add(x);
      // Reference values are kept off the y range when the series has no value, so the axis stays
      // the empty-range [0, 1] instead of being scaled to the reference lines alone.
      if (!bNoValue) yRange.add(y);
    }
  }
  out.x = whole_axis(xRange, "Iteration");
  out.y = scaled_axis(yRange, host::kAxisVertical, zYLabel);
  // Titles and captions in sentence case, as the procedure's own autocorrelation titles.
  const std::string zName = data.text_dynamic("_YName");
  // The title uses only _YName, while the caption falls back to the y label.
  out.zTitle = zName.empty() ? std::string("Trace plot") : "Trace plot of " + zName;
  out.zCaption =
      with_by_line(zByLine, trace_caption(zName.empty() ? zYLabel : zName, xRange.min, xRange.max,
                                          aLine.size(), bMultiChain, !aRefPoint.empty()));
  if (bNoValue) {
    out.zNote = "There is no value to plot.";
  } else if (bConstant) {
    out.zNote = "The series is constant.";
  }
  auto pCanvas = new_canvas(bPng);
  if (!pCanvas) {
    *pzWhy = surface_failure();
    return out;
  }
  Canvas& c = *pCanvas;
  std::vector<std::string>& aLegend = out.aLegend;
  double legendWidth = 0;
  // A legend is drawn only for coloured lines and only when there are at least two; 22 leaves room
  // for the 14-unit swatch, its gap and a margin beside the text.
  if (bColours && aLine.size() > 1) {
    for (int m : aImputation) {
      aLegend.push_back("Imputation " + std::to_string(m));
      legendWidth = std::max(legendWidth, c.measure(kTickFont, aLegend.back()).width + 22);
    }
  }
  const Frame f = draw_axes(c, zByLine, out.zTitle, out.x, out.y, legendWidth);
  // Clipping to the frame keeps lines and markers inside it. It is popped before the note and the
  // legend, which lies right of f.right.
  c.push_clip(f.left, f.top, f.right - f.left, f.bottom - f.top);
  // Reference lines: dashed, broken at their missing rows.
  if (!aRefPoint.empty()) {
    std::vector<Point> aCanvas;
    aCanvas.reserve(aRefPoint.size());
    for (const Point& p : aRefPoint) aCanvas.push_back(f.at(p.x, p.y));
    const double aDash[2] = {4, 3};
    c.set_stroke(Colour::rgb(kReferenceColour), 1, aDash);
    c.polyline(aCanvas);
  }
  // Reference lines are stroked first, so the series lines are drawn over them.
  for (size_t k = 0; k < aLine.size(); ++k) {
    std::vector<Point> aCanvas;
    for (const Point& p : aLine[k]) aCanvas.push_back(f.at(p.x, p.y));
    const uint32_t colour = bColours ? kPalette[k % 10] : kPalette[0];
    c.set_stroke(Colour::rgb(colour), 1.25);
    c.polyline(aCanvas);
    ++out.nSeries;
    // Points are marked only on a single chain; several imputations are drawn as plain lines.
    if (!bMultiChain) {
      c.set_stroke(Colour::rgb(kMarkerColour), 0.75);
      for (const Point& p : aCanvas) c.marker(graphics::MarkerShape::kCircle, p.x, p.y, 3.5);
    }
  }
  c.pop_clip();
  draw_note(c, f, out.zNote);
  if (!aLegend.empty()) {
    double y = f.top + 4;
    for (size_t k = 0; k < aLegend.size(); ++k) {
      // Entry k's swatch uses the same palette index as line k, so the legend matches the lines in
      // the order they were drawn.
      const double x = f.right + 8;
      c.set_stroke(Colour::rgb(kPalette[k % 10]), 2);
      c.line(x, y + 5, x + 14, y + 5);
      c.set_fill(Colour::rgb(0x000000));
      c.text(kTickFont, x + 18, y + 5, aLegend[k], HAlign::kLeft, VAlign::kMiddle);
      y += 14;
    }
  }
  describe_drawing(c, out);
  out.zDocument = c.finish();
  // An empty document from finish is the failure signal; out still carries the title, caption and
  // axes.
  if (out.zDocument.empty()) *pzWhy = "render graph: cairo could not draw the trace plot";
  return out;
}

GraphDrawing draw_acf(const Table& data, bool bPng, const std::string& zByLine,
                      std::string* pzWhy) {
  GraphDrawing out;
  const auto iLag = column_of(data, "Lag"), iCorr = column_of(data, "Corr");
  const auto iUpper = column_of(data, "UpperB"), iLower = column_of(data, "LowerB");
  if (!iLag || !iCorr) {
    *pzWhy = "render graph: the autocorrelation table " + data.zName + " has no Lag or Corr column";
    return out;
  }
  Range lagRange, corrRange;
  for (const auto& aRow : data.aRow) {
    lagRange.add(number_at(aRow, iLag));
    corrRange.add(number_at(aRow, iCorr));
  }
  out.x = whole_axis(lagRange, "Lag");
  // The y axis always spans -1 to 1, whatever correlations are present, so every autocorrelation
  // plot shares its scale.
  out.y = scaled_axis({-1, 1}, host::kAxisVertical, "Autocorrelation");
  out.zTitle = data.text_dynamic("_AcfTitle");
  if (out.zTitle.empty()) out.zTitle = "Autocorrelation plot";
  bool bBand = false;
  for (const auto& aRow : data.aRow) {
    // A band is mentioned in the caption when any row has a finite upper or lower limit.
    bBand =
        bBand || std::isfinite(number_at(aRow, iUpper)) || std::isfinite(number_at(aRow, iLower));
  }
  out.zCaption = with_by_line(
      zByLine, acf_caption(data.aColumn[*iCorr].zLabel.empty() ? std::string("the series")
                                                               : data.aColumn[*iCorr].zLabel,
                           lagRange.min, lagRange.max, bBand));
  if (corrRange.empty()) out.zNote = "The autocorrelations are missing: the series is constant.";
  auto pCanvas = new_canvas(bPng);
  if (!pCanvas) {
    *pzWhy = surface_failure();
    return out;
  }
  Canvas& c = *pCanvas;
  const Frame f = draw_axes(c, zByLine, out.zTitle, out.x, out.y, 0);
  c.push_clip(f.left, f.top, f.right - f.left, f.bottom - f.top);
  // The confidence band: shaded between its limits, which are missing at lag 0.
  std::vector<Point> aUpper, aLower, aBand;
  for (const auto& aRow : data.aRow) {
    const double lag = number_at(aRow, iLag);
    aUpper.push_back(f.at(lag, number_at(aRow, iUpper)));
    aLower.push_back(f.at(lag, number_at(aRow, iLower)));
  }
  // The band outline runs along the upper limits by lag, then back along the lower limits in
  // reverse, closing one polygon. Rows with a missing limit, such as lag 0, are left out.
  for (const Point& p : aUpper) {
    if (std::isfinite(p.x)) aBand.push_back(p);
  }
  for (auto it = aLower.rbegin(); it != aLower.rend(); ++it) {
    if (std::isfinite(it->x)) aBand.push_back(*it);
  }
  // At least three vertices are needed to shade an area.
  if (aBand.size() > 2) {
    c.set_fill(Colour::rgb(kBandColour, 0.35));
    c.polygon(aBand, true, false);
  }
  const double aDash[2] = {4, 3};
  c.set_stroke(Colour::rgb(kBandColour), 1, aDash);
  // The limits are also drawn as dashed lines; these point lists keep the missing rows as NaN
  // points.
  c.polyline(aUpper);
  c.polyline(aLower);
  c.set_stroke(Colour::rgb(kReferenceColour), 0.75);
  // The zero line is the common base of every stem drawn below.
  c.line(f.left, f.y(0), f.right, f.y(0));
  // Markers are drawn unless _Markers reads "STANDARD" in any case; an empty value also gives
  // markers.
  const bool bMarkers = host::upper(data.text_dynamic("_Markers")) != "STANDARD";
  c.set_stroke(Colour::rgb(kPalette[0]), 1.5);
  for (const auto& aRow : data.aRow) {
    const double lag = number_at(aRow, iLag), r = number_at(aRow, iCorr);
    // Rows with a missing lag or correlation get no stem and are not counted in nSeries.
    if (!std::isfinite(lag) || !std::isfinite(r)) continue;
    c.line(f.x(lag), f.y(0), f.x(lag), f.y(r));
    ++out.nSeries;
  }
  if (bMarkers) {
    c.set_stroke(Colour::rgb(kMarkerColour), 0.75);
    c.set_fill(Colour::rgb(kPalette[0]));
    for (const auto& aRow : data.aRow) {
      const Point p = f.at(number_at(aRow, iLag), number_at(aRow, iCorr));
      c.marker(graphics::MarkerShape::kCircle, p.x, p.y, 4, true);
    }
  }
  c.pop_clip();
  draw_note(c, f, out.zNote);
  describe_drawing(c, out);
  out.zDocument = c.finish();
  if (out.zDocument.empty()) *pzWhy = "render graph: cairo could not draw the autocorrelation plot";
  return out;
}

}  // namespace

bool is_graph_template(std::string_view zPath) {
  return same_path(zPath, kTracePath) || same_path(zPath, kAcfPath);
}

std::string trace_caption(const std::string& zName, double first, double last, size_t nLine,
                          bool bMultiChain, bool bReference) {
  // For example "The value of Mu at iterations 1 to 100, one line for each of the 5 imputations."
  // The iteration span is left out when either end is not finite.
  std::string z = "The value of " + zName;
  if (std::isfinite(first) && std::isfinite(last)) {
    z += " at iterations " + whole(first) + " to " + whole(last);
  }
  z += bMultiChain ? ", one line for each of the " + std::to_string(nLine) + " imputations"
                   : " of the chain";
  if (bReference) z += "; dashed lines mark where the imputations were drawn";
  return z + ".";
}

std::string acf_caption(const std::string& zName, double first, double last, bool bBand) {
  std::string z = "The autocorrelations of " + zName;
  if (std::isfinite(first) && std::isfinite(last)) {
    z += " at lags " + whole(first) + " to " + whole(last);
  }
  // The band wording is added only when bBand is set.
  if (bBand) z += ", within a 95% confidence band for the lags above 0";
  return z + ".";
}

std::string with_by_line(const std::string& zByLine, const std::string& zCaption) {
  return zByLine.empty() ? zCaption : zByLine + ": " + zCaption;
}

std::string describe_axes(const GraphAxis& x, const GraphAxis& y) {
  return axis_description("x", x) + ". " + axis_description("y", y) + ".";
}

GraphDrawing draw_graph(std::string_view zPath, const std::vector<const Table*>& aTable, bool bPng,
                        const std::string& zByLine, std::string* pzWhy) {
  if (same_path(zPath, kTracePath)) {
    // A missing first table, or a null one, gives an empty drawing with the reason. The second
    // table, when present, holds the trace's reference lines.
    if (aTable.empty() || aTable[0] == nullptr) {
      *pzWhy = "render graph: a trace plot needs its data table";
      return {};
    }
    return draw_trace(*aTable[0], aTable.size() > 1 ? aTable[1] : nullptr, bPng, zByLine, pzWhy);
  }
  if (same_path(zPath, kAcfPath)) {
    if (aTable.empty() || aTable[0] == nullptr) {
      *pzWhy = "render graph: an autocorrelation plot needs its data table";
      return {};
    }
    // Tables after the first are ignored by the autocorrelation template.
    return draw_acf(*aTable[0], bPng, zByLine, pzWhy);
  }
  *pzWhy = "render graph: no graph template has the path " + std::string(zPath);
  // An unknown path also returns an empty drawing, so callers check zDocument or *pzWhy.
  return {};
}

}  // namespace rt::output
