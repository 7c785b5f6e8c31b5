// Drawing of the graph renderer besides the axes: the segment (zggoseg), grid and reference
// lines (zggrefl, zggrdrl, zggapos), one plot request (zggrdrw), the legend (zggrleg), the
// annotation (zggrano), and the graphics libraries and device catalogs (ggsload, ggdvget,
// ggtdvmd). Called by zggrset, zggrplt and zggrrin.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "plots/graph_record.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace plots {

namespace {

using namespace axisflag;

// Slack used when comparing positions with the axis ends, so that rounding in the sum of offsets
// and spacings does not drop a tick or a reference line that stands exactly on an edge.
constexpr double kTolerance = 1.110223024625157e-11;

bool blank_field(const char* p, int n) {
  return record::vzatl(' ', p, n) != 0;
}

// NaN passes through unchanged. Any other value is mapped linearly, e.g. scale 2 and offset 10
// turn 3 into 16.
double map_value(const ValueStoreControl& c, double v) {
  return std::isnan(v) ? v : v * c.scale + c.offset;
}

}  // namespace

// Opens the drawing segment at most once per state. Later calls only reselect it. Colours of the
// axis label and value texts are resolved only on the call that opens it.
long zggoseg(GraphRecord* g) {
  GraphState& st = *g->pState;
  // Segment already open: select it again and report success without touching colours.
  if (st.flags & stateflag::kSegmentOpen) {
    host::ggsel(st.pSegment, st.segmentId);
    return 0;
  }
  if (host::ggoseg(0, 256, st.segmentId, &st.pSegment, &st.pSegmentDescriptor, g->aName, g->aUser,
                   g->nUser, g->aDescription) != 0) {
    // The open flag stays clear on failure, so a later call tries to open the segment again.
    return -5;
  }
  st.flags |= stateflag::kSegmentOpen;
  host::ggsel(st.pSegment, st.segmentId);
  for (int iAxis : {kH, kV, kS}) {
    GraphAxis& a = g->aAxis[iAxis];
    if (!a.bPresent) continue;
    if (!(a.flags & kNoLabel)) {
      // A blank colour name keeps an existing positive colour number, or falls back to 1 (e.g. 0
      // becomes 1). A named colour is converted by host::ggcnum.
      a.label.colour = blank_field(a.label.aColour, 16) ? a.label.colour > 0 ? a.label.colour : 1
                                                        : host::ggcnum(0, a.label.aColour);
    }
    if (!(a.flags & kNoValues) && a.pValues != nullptr) {
      GraphHeading& v = a.pValues->text;
      v.colour =
          blank_field(v.aColour, 16) ? v.colour > 0 ? v.colour : 1 : host::ggcnum(0, v.aColour);
    }
  }
  return 0;
}

// Position of a text value along an axis. A 64-byte key is blank-filled with the 32-byte text at
// offset 28 and looked up in the control's store. The 4-byte ordinal at offset 24 of the node
// found is then mapped, e.g. ordinal 3 with scale 20 and offset 100 gives 160. Returns -1 when the
// control keeps no store or the text is not found.
double zggapos(GraphAxis*, ValueStoreControl* pControl, const char* aText) {
  if (pControl == nullptr || !pControl->bStore) return -1;
  uint8_t aEntry[64];
  std::memset(aEntry, ' ', sizeof aEntry);
  // aText must provide 32 readable bytes; shorter texts are expected blank-padded by the caller.
  std::memcpy(aEntry + 28, aText, 32);
  void* pNode = nullptr;
  if (zforfnd(&pControl->store, aEntry, &pNode) != 0 || pNode == nullptr) return -1;
  int32_t ordinal = 0;
  std::memcpy(&ordinal, static_cast<uint8_t*>(pNode) + 24, 4);
  return ordinal * pControl->scale + pControl->offset;
}

// Prepares a reference-line record for drawing. Returns -11 without a record, -98 when the axis
// cannot carry reference lines or values are wanted but nValue is below 1, and the byte count when
// the pool fails under strict(). Otherwise it fills any missing attributes and returns 0.
long zggrefl(GraphRecord* g, ReferenceLineRecord* pRef, GraphAxis* pAxis, GraphAxis* pOther) {
  if (pRef == nullptr) return -11;
  if (pAxis == nullptr || !pAxis->bPresent || (pAxis->flags & (kNotDrawn | kOff))) return -98;
  // Values take the kind of the axis values; an axis without values counts as numeric (kind 1).
  pRef->kind = pAxis->pValues != nullptr ? pAxis->pValues->kind : 1;
  if (!pRef->bNoValues) {
    if (pRef->nValue < 1) return -98;
    // Numeric values take 8 bytes each and text values 32 bytes each, e.g. 5 text values need 160
    // bytes.
    const int64_t nBytes = int64_t{pRef->nValue} * (pRef->kind == 1 ? 8 : 32);
    pRef->aValue = static_cast<double*>(pool_zero(g->pPool, nBytes));
    if (pRef->aValue == nullptr) {
      if (strict(*g)) return nBytes;
      // Outside strict mode a failed allocation drops the values but keeps the record, so only
      // tick-position lines can still be drawn.
      pRef->bNoValues = 1;
    }
  }
  GraphState& st = *g->pState;
  char aColour[16];
  std::memcpy(aColour, pOther->aLineColour, 16);
  int16_t style = pOther->lineStyle, width = pOther->lineWidth;
  // Defaults come from the other axis's line attributes. With an ODS style each of colour, style
  // and width may come from the style's GraphReference element, where 14 is that name's length. A
  // zero return from a lookup puts back the other axis's value.
  if (st.pContext->bOdsStyle) {
    const char* pStyle = st.pDevice->aStyle;
    if (host::grpxcclr(pStyle, "GraphReference", 14, aColour) == 0) {
      std::memcpy(aColour, pOther->aLineColour, 16);
    }
    if (host::grpxlsty(pStyle, "GraphReference", 14, &style) == 0) style = pOther->lineStyle;
    if (host::grpxlwid(pStyle, "GraphReference", 14, &width) == 0) width = pOther->lineWidth;
  }
  if (blank_field(pRef->aColour, 16)) std::memcpy(pRef->aColour, aColour, 16);
  // A style of 0 or beyond the host's line type count is treated as unset.
  if (pRef->lineStyle == 0 || pRef->lineStyle > host::kLineTypeCount) pRef->lineStyle = style;
  if (pRef->lineWidth <= 0) pRef->lineWidth = width;
  return 0;
}

namespace {

// Tick positions along an axis, without the axis itself and the far edge unless offsets ask.
std::vector<double> tick_positions(double start, double length, double first, double end,
                                   double spacing) {
  std::vector<double> a;
  // Spacing that is zero, negative or NaN yields no ticks, which also keeps the loop below from
  // never ending.
  if (!(spacing > 0)) return a;
  // With no start offset the first tick is one spacing in, skipping the axis line itself. The end
  // is likewise pulled back one spacing unless an end offset is given. For example, start 0,
  // length 100 and spacing 25 give ticks at 25, 50 and 75, while a first offset of 10 gives 10, 35
  // and 60.
  const double from = first <= kTolerance ? start + spacing : start + first;
  const double to =
      end <= kTolerance ? start + length - spacing + kTolerance : start + length + kTolerance - end;
  for (double p = from; p <= to; p += spacing) a.push_back(p);
  return a;
}

// Grid lines across the plot area at the tick positions aX and aY, for each axis whose own
// reference lines do not already stand at its ticks.
void draw_grid(GraphRecord* g, const std::vector<double>& aX, const std::vector<double>& aY) {
  GraphState& st = *g->pState;
  const GraphAxis& H = g->aAxis[kH];
  const GraphAxis& V = g->aAxis[kV];
  const double width = st.aControl[kH].length, height = st.aControl[kV].length;
  // Vertical grid lines at the horizontal ticks use the vertical axis's width and colour. They are
  // skipped when the horizontal axis draws reference lines at its ticks, since those stand at the
  // same places.
  if (!(H.flags & kRefAtTicks)) {
    // ggdraw takes no width, so the width is set on the context before each batch of lines.
    st.pContext->lineWidth = V.lineWidth;
    for (double x : aX)
      host::ggdraw(0, 34, host::ggcnum(0, V.aLineColour), x, st.y0, x, st.y0 + height);
  }
  if (!(V.flags & kRefAtTicks)) {
    st.pContext->lineWidth = H.lineWidth;
    for (double y : aY)
      host::ggdraw(0, 34, host::ggcnum(0, H.aLineColour), st.x0, y, st.x0 + width, y);
  }
}

// Reference lines of one axis (k 0: the horizontal axis, drawn vertical; 1: the vertical axis,
// drawn horizontal), in its reference record's attributes or else the other axis's: at its tick
// positions aTicks when the axis asks, and at each of the record's values. A value outside the
// axis is skipped with error 11, detail 111 + k.
void draw_reference_lines(GraphRecord* g, int k, const std::vector<double>& aTicks) {
  GraphState& st = *g->pState;
  const ReferenceLineRecord* pRef = g->aRef[k];
  const GraphAxis& axis = g->aAxis[k == 0 ? kH : kV];
  const GraphAxis& other = g->aAxis[k == 0 ? kV : kH];
  const ValueStoreControl& c = st.aControl[k == 0 ? kH : kV];
  const double width = st.aControl[kH].length, height = st.aControl[kV].length;
  // Style, colour and width come from the reference record when there is one, else from the other
  // axis's line attributes.
  const int style = pRef != nullptr ? pRef->lineStyle : other.lineStyle;
  const int64_t colour = host::ggcnum(0, pRef != nullptr ? pRef->aColour : other.aLineColour);
  st.pContext->lineWidth = pRef != nullptr ? pRef->lineWidth : other.lineWidth;
  auto line = [&](double p) {
    if (k == 0) {
      host::ggdraw(0, style, colour, p, st.y0, p, st.y0 + height);
    } else {
      host::ggdraw(0, style, colour, st.x0, p, st.x0 + width, p);
    }
  };
  if (axis.flags & kRefAtTicks) {
    for (double p : aTicks) line(p);
  }
  // A record whose values were dropped or never allocated only gets the tick lines.
  if (pRef == nullptr || pRef->aValue == nullptr) return;
  const double start = k == 0 ? st.x0 : st.y0;
  const double length = k == 0 ? width : height;
  for (int64_t i = 0; i < pRef->nValue; ++i) {
    // Numeric values are mapped like plot data. Text values are located through zggapos in slots
    // of 32 bytes.
    const double p = pRef->kind == 1
                         ? map_value(c, pRef->aValue[i])
                         : zggapos(nullptr, const_cast<ValueStoreControl*>(&c),
                                   reinterpret_cast<const char*>(pRef->aValue) + i * 32);
    // The test is written as a negated range check so that a NaN position fails it and is skipped
    // as out of range.
    if (!(p >= start + axis.firstOffset - kTolerance &&
          p <= start + length + kTolerance - axis.endOffset)) {
      // Only the last out-of-range value is left in the error fields, and drawing goes on with the
      // next value.
      g->errorCategory = 11;
      g->errorDetail = static_cast<int16_t>(111 + k);
      continue;
    }
    line(p);
  }
}

}  // namespace

// Tick positions are computed once per axis and shared by the grid and the reference lines. The
// grid is drawn first, then the lines of the horizontal axis, then those of the vertical axis,
// each only when its render option is set.
long zggrdrl(GraphRecord* g) {
  GraphState& st = *g->pState;
  const GraphAxis& H = g->aAxis[kH];
  const GraphAxis& V = g->aAxis[kV];
  const ValueStoreControl& cH = st.aControl[kH];
  const ValueStoreControl& cV = st.aControl[kV];
  const auto aX = tick_positions(st.x0, cH.length, H.firstOffset, H.endOffset, cH.spacing);
  const auto aY = tick_positions(st.y0, cV.length, V.firstOffset, V.endOffset, cV.spacing);
  if (st.options & render::kGrid) draw_grid(g, aX, aY);
  if (st.options & render::kRefH) draw_reference_lines(g, 0, aX);
  if (st.options & render::kRefV) draw_reference_lines(g, 1, aY);
  return 0;
}

// Draws one plot request: markers first, then the line the symbol's interpolation asks for.
// Returns 0, -11 when the request's variables, counts or kinds do not fit the axes, -10 when the
// host fails to draw, or the pool bytes that could not be had.
long zggrdrw(GraphRecord* g, PlotRequest* r, host::SymbolEntry* pSymbol) {
  GraphState& st = *g->pState;
  char side = '0';
  // Only step interpolation ('T') uses a side. The request's own side wins, then an 'R' among the
  // symbol's first four option bytes, else 'L'.
  if (pSymbol->interpolation == 'T') {
    side = r->stepSide != '0'                                  ? r->stepSide
           : std::memchr(pSymbol->aOptions, 'R', 4) != nullptr ? 'R'
                                                               : 'L';
  }
  // An unset axis means the vertical axis ('1'), 'n' draws nothing, and '2' plots against the
  // secondary axis.
  if (r->axis == '0') r->axis = '1';
  if (r->axis == 'n') return 0;
  const int iY = r->axis == '2' ? kS : kV;
  GraphAxis& H = g->aAxis[kH];
  GraphAxis& Y = g->aAxis[iY];
  // x and y must both be present with equal, nonzero counts, and each kind must match the kind of
  // its axis values.
  if (r->pX == nullptr || r->nX == 0 || H.pValues == nullptr || H.pValues->kind != r->pX->kind ||
      r->pY == nullptr || r->nY != r->nX || Y.pValues == nullptr ||
      Y.pValues->kind != r->pY->kind || r->pXValues == nullptr || r->pYValues == nullptr) {
    return -11;
  }
  const int64_t n = r->nX;
  const bool bStep = side != '0';
  // A step line needs one corner between each pair of points. For example, n = 3 gives 5 line
  // points, so nNeeded is 8 and the buffer takes 8 × 16 = 128 bytes (an x and a y double per
  // point).
  const int64_t nLine = bStep ? 2 * n - 1 : n;
  // Room for the line points and, with marker option 0x2, the marker points behind them.
  const int64_t nNeeded = nLine + n;
  // A large enough buffer is reused and zeroed, covering 2 doubles per point. Otherwise a new one
  // comes from the pool and the capacity is raised.
  if (st.aPoint == nullptr || st.nPointCapacity < nNeeded) {
    st.aPoint = static_cast<double*>(pool_zero(g->pPool, nNeeded * 16));
    if (st.aPoint == nullptr) return nNeeded * 16;
    st.nPointCapacity = nNeeded;
  } else {
    std::fill(st.aPoint, st.aPoint + 2 * nNeeded, 0.0);
  }
  const ValueStoreControl& cX = st.aControl[kH];
  const ValueStoreControl& cY = st.aControl[iY];
  double* a = st.aPoint;
  // Points are stored as interleaved x, y pairs, with text values placed by zggapos.
  for (int64_t i = 0; i < n; ++i) {
    a[2 * i] = r->pX->kind == 1 ? map_value(cX, static_cast<const double*>(r->pXValues)[i])
                                : zggapos(&H, const_cast<ValueStoreControl*>(&cX),
                                          static_cast<const char*>(r->pXValues) + i * 32);
    a[2 * i + 1] = r->pY->kind == 1 ? map_value(cY, static_cast<const double*>(r->pYValues)[i])
                                    : zggapos(&Y, const_cast<ValueStoreControl*>(&cY),
                                              static_cast<const char*>(r->pYValues) + i * 32);
  }
  const host::ClipRect clip{static_cast<float>(st.x0), static_cast<float>(st.y0),
                            static_cast<float>(st.x0 + cX.length),
                            static_cast<float>(st.y0 + cY.length)};
  if (pSymbol->symbol != -1) {
    host::MarkerDesc marks{};
    marks.symbol = pSymbol->symbol;
    std::memcpy(marks.aName, pSymbol->aSymbolName, 8);
    std::memcpy(marks.aName2, pSymbol->aName2, 8);
    marks.height = pSymbol->height;
    marks.size = pSymbol->size2;
    marks.aPoint = a;
    marks.count = n;
    // Option 0x2 starts the markers at the second point. Those points are copied behind the line
    // points, so the marker array does not share slots with the line.
    if (r->markerOptions & 0x2) {
      std::copy(a + 2, a + 2 * n, a + 2 * nLine);
      marks.aPoint = a + 2 * nLine;
      marks.count = n - 1;
    }
    // Option 0x4 drops the last marker. For example, n = 3 with both options set leaves a single
    // marker, at the second point.
    if ((r->markerOptions & 0x4) && marks.count > 0) --marks.count;
    if (host::ggpmark(0, &marks, host::ggcnum(0, pSymbol->aColour), &clip, r->markerOptions) != 0) {
      return -10;
    }
  }
  const int64_t colour = host::ggcnum(0, pSymbol->aColour2);
  switch (pSymbol->interpolation) {
    case 'T':
      // Spreads point k to slot 2k, working from the last point down so that no source slot is
      // overwritten before it is read.
      for (int64_t k = n - 1; k >= 0; --k) {
        a[4 * k] = a[2 * k];
        a[4 * k + 1] = a[2 * k + 1];
      }
      for (int64_t k = 1; k < n; ++k) {
        const double xk = a[4 * k], yk = a[4 * k + 1];
        const double xp = a[4 * (k - 1)], yp = a[4 * (k - 1) + 1];
        // Fills the odd slots with corners. For (0,0) then (1,5), side 'L' puts the corner at
        // (1,0) and side 'R' at (0,5).
        a[4 * k - 2] = side == 'L' ? xk : xp;
        a[4 * k - 1] = side == 'L' ? yp : yk;
      }
      [[fallthrough]];
    case 'J': {
      // Step lines pass all nLine points, which then fall through to be drawn as a joined line.
      const host::PolylineDesc line{bStep ? nLine : n, pSymbol->lineStyle, pSymbol->lineWidth, a};
      if (host::ggpline(0, &line, colour, &clip) != 0) return -10;
      break;
    }
    case 'N': {
      st.pContext->lineWidth = pSymbol->lineWidth;
      // Needle interpolation draws a line from each point to the request's baseline, mapped
      // through the y control.
      const double base = map_value(cY, r->baseline);
      for (int64_t i = 0; i < n; ++i) {
        host::ggdraw(0, pSymbol->lineStyle, colour, a[2 * i], a[2 * i + 1], a[2 * i], base);
      }
      break;
    }
    // Any other interpolation draws no line; only the markers above remain.
    default:
      break;
  }
  return 0;
}

namespace {

// The text of the legend's label: where it stands and its length.
struct LegendLabel {
  const char* p = nullptr;
  int n = 0;
};

// Legend entries from the values of the legend's group variable (at most one per request):
// formatted numbers ('F') or texts of 32 characters ('C'); the label is the variable's label,
// else its name. Returns 0, -11 for a group without values or of no known kind, or the bytes of
// pool that could not be had.
long group_entries(GraphRecord* g, host::LegendDescriptor& d, LegendLabel* pLabel) {
  LegendRecord& leg = *g->pLegend;
  // There is at most one entry per request, so surplus group values are ignored.
  leg.nValue = std::min<int64_t>(leg.nValue, g->nRequest);
  const PlotVariable& v = *leg.pGroup;
  if (leg.pValues == nullptr) return -11;
  if (v.kind == 1) {
    d.entryKind = 'F';
    // A format applies when its flag is set or its name is not blank, with a width of at most 16.
    // A format id of -1 means none.
    const bool bFormat = v.bFormatGiven != 0 || !blank_field(v.aFormat, 32);
    d.formatId = bFormat ? v.formatId : -1;
    d.formatWidth = bFormat ? std::min<int>(v.formatWidth, 16) : 0;
    d.aNumber = static_cast<const double*>(leg.pValues);
  } else if (v.kind == 2) {
    d.entryKind = 'C';
    d.formatId = -1;
    d.formatWidth = std::min<int>(v.formatWidth, 16);
    // One 56-byte text box per value. Each box points into the value's own 32-byte slot instead of
    // copying the text.
    leg.aValueBox = static_cast<host::TextBox*>(pool_zero(g->pPool, leg.nValue * 56));
    if (leg.aValueBox == nullptr) return leg.nValue * 56;
    for (int64_t i = 0; i < leg.nValue; ++i) {
      leg.aValueBox[i].capacity = 32;
      leg.aValueBox[i].length = 32;
      leg.aValueBox[i].pText = static_cast<const char*>(leg.pValues) + i * 32;
    }
    d.aEntry = leg.aValueBox;
  } else {
    return -11;
  }
  d.nEntry = static_cast<int32_t>(leg.nValue);
  pLabel->p = v.nLabel > 0 ? v.aLabel : v.aName;
  // A label is cut to 256 characters. A name of 1 to 31 characters keeps its length; any other
  // name length is taken as the full 32-byte field.
  pLabel->n =
      v.nLabel > 0 ? std::min<int>(v.nLabel, 256) : (v.nName >= 1 && v.nName <= 31 ? v.nName : 32);
  return 0;
}

// Legend entries from the requests ('E'): each request's legend text, else its y variable's label
// or name, in slots of 256 characters kept by the legend record for later templates. The label is
// the legend's own, else the vertical axis label, else "PLOT". Returns 0 or the bytes of pool that
// could not be had.
long request_entries(GraphRecord* g, host::LegendDescriptor& d, LegendLabel* pLabel) {
  LegendRecord& leg = *g->pLegend;
  // A negative entry count in the legend record means one entry per request.
  const int count = leg.nEntry < 0 ? g->nRequest : leg.nEntry;
  // Storage smaller than the count is dropped and reallocated. Otherwise the text slots and boxes
  // from an earlier call are reused, and each box records its own length, so old text beyond it is
  // never shown.
  if (leg.capacity < count) {
    leg.aEntryText = nullptr;
    leg.aEntryBox = nullptr;
  }
  if (leg.aEntryText == nullptr) {
    leg.aEntryText = static_cast<char*>(pool_zero(g->pPool, int64_t{count} * 256));
    if (leg.aEntryText == nullptr) return int64_t{count} * 256;
    std::memset(leg.aEntryText, ' ', static_cast<size_t>(count) * 256);
  }
  if (leg.aEntryBox == nullptr) {
    leg.aEntryBox = static_cast<host::TextBox*>(pool_zero(g->pPool, int64_t{count} * 56));
    if (leg.aEntryBox == nullptr) return int64_t{count} * 56;
  }
  leg.capacity = static_cast<int16_t>(count);
  d.entryKind = 'E';
  d.formatId = -1;
  d.formatWidth = 0;
  const int nEntry = std::min(g->nRequest, count);
  for (int i = 0; i < nEntry; ++i) {
    const PlotRequest& r = g->aRequest[i];
    const char* pText = r.aLegendText;
    int nText = r.nLegendText;
    // Without legend text the y variable's label, else its name, is used. A request without a y
    // variable gets an empty entry.
    if (nText < 1 && r.pY != nullptr) {
      pText = r.pY->nLabel > 0 ? r.pY->aLabel : r.pY->aName;
      nText = r.pY->nLabel > 0 ? r.pY->nLabel : r.pY->nName;
    }
    // Clamping keeps the copy inside its 256-byte slot, e.g. a text of 300 characters keeps 256.
    nText = std::clamp(nText, 0, 256);
    char* pSlot = leg.aEntryText + static_cast<ptrdiff_t>(i) * 256;
    std::memcpy(pSlot, pText, static_cast<size_t>(nText));
    leg.aEntryBox[i] = host::TextBox{nText, nText, pSlot, {}, 0};
  }
  d.aEntry = leg.aEntryBox;
  d.nEntry = nEntry;
  const AxisLabelText* pAxisLabel = g->aAxis[kV].pLabel;
  if (leg.nLabel >= 1) {
    *pLabel = {leg.aLabel, leg.nLabel};
  } else if (pAxisLabel != nullptr && pAxisLabel->nText >= 1) {
    *pLabel = {pAxisLabel->aText, pAxisLabel->nText};
  } else {
    *pLabel = {"PLOT    ", 8};
  }
  return 0;
}

// A copy of the label (at most 256 characters, one blank for an empty one) in the first work pool,
// as the descriptor's label. Returns 0 or the bytes of pool that could not be had.
long copy_legend_label(GraphState& st, host::LegendDescriptor& d, LegendLabel label) {
  int nLabel = std::min(label.n, 256);
  // At least one byte is taken, so an empty label still gets a single blank.
  auto* pCopy = static_cast<char*>(pool_zero(st.pWork1, std::max(nLabel, 1)));
  if (pCopy == nullptr) return std::max(nLabel, 1);
  // A label of length 0, or one starting with NUL, becomes one blank.
  if (nLabel > 0 && label.p[0] != '\0') {
    record::vzmp(label.p, nLabel, pCopy, nLabel);
  } else {
    pCopy[0] = ' ';
    nLabel = 1;
  }
  d.pLabel = pCopy;
  d.labelLength = nLabel;
  d.labelCapacity = nLabel;
  return 0;
}

}  // namespace

// Fills the state's legend descriptor from scratch for each call. Entries come from the group
// variable when the legend has one with values, otherwise from the requests. Then the label is
// copied, the frame and names are set, and gglsize sizes the legend within the plot area. A
// nonzero result of a helper is returned unchanged.
long zggrleg(GraphRecord* g) {
  GraphState& st = *g->pState;
  LegendRecord& leg = *g->pLegend;
  host::LegendDescriptor& d = *st.pLegend;
  std::memset(&d, 0, sizeof d);
  // The symbol table name is written as two 4-byte halves.
  std::memcpy(d.aSymbolTableName, "SYMB", 4);
  std::memcpy(d.aSymbolTableName + 4, "OL  ", 4);
  d.aSymbol = st.aSymbol;
  LegendLabel label;
  const long entries = leg.pGroup != nullptr && leg.nValue > 0 ? group_entries(g, d, &label)
                                                               : request_entries(g, d, &label);
  if (entries != 0) return entries;
  const long copied = copy_legend_label(st, d, label);
  if (copied != 0) return copied;
  d.frameKind = 'B';
  d.bFrame = 1;
  std::memcpy(d.aName1, leg.aName1, 16);
  std::memcpy(d.aName2, leg.aName2, 16);
  std::memcpy(d.aName3, leg.aName3, 16);
  d.value1 = leg.value1;
  d.value2 = leg.value2;
  d.value32 = leg.value32;
  // Bit 0x8 is always added to the legend record's options.
  d.options = leg.options | 0x8;
  host::gglsize(0, &d, st.area, leg.value2);
  return 0;
}

namespace {

// Describes one axis for the annotation call, clearing the structure first. The direction is 2 for
// the horizontal axis, 1 for the vertical and 3 for the secondary, and only the horizontal axis
// stays unrotated.
void describe_axis(const GraphRecord& g, int iAxis, host::AnnotateAxis* p) {
  std::memset(p, 0, sizeof *p);
  const GraphState& st = *g.pState;
  const GraphAxis& a = g.aAxis[iAxis];
  const ValueStoreControl& c = st.aControl[iAxis];
  p->direction = iAxis == kH ? 2 : iAxis == kV ? 1 : 3;
  if (iAxis != kH) p->angle = 90.0;
  p->spacing = c.spacing;
  if (a.pValues != nullptr && a.pValues->kind == 1) {
    p->valueType = 1;
    p->kind = 'F';
    const int n = a.pValues->nValue;
    if (n > 0 && a.pValues->aValue != nullptr) {
      // Low and high come from the first and last values. A descending axis, e.g. values running
      // from 100 down to 0, gives low 0 and high 100 and sets option 0x20.
      const double first = a.pValues->aValue[0], last = a.pValues->aValue[n - 1];
      p->low = std::min(first, last);
      p->high = std::max(first, last);
      if (last < first) p->options |= 0x20;
    }
    p->count = n;
    p->aValue = a.pValues->aValue;
    p->scale = c.scale;
    p->offset = c.offset;
  } else if (a.pValues != nullptr) {
    p->valueType = 3;
    p->kind = 'C';
    p->formatId = a.formatId;
    p->count = a.pValues->nValue;
    p->aBox = a.pValues->aBox;
  }
  p->firstOffset = a.firstOffset;
  p->endOffset = a.endOffset;
  p->x0 = st.x0;
  p->y0 = st.y0;
  p->length = c.length;
}

}  // namespace

// Runs the annotations held in four handles: index pair + 2k, so handles 0 and 2 pair with the
// vertical axis and 1 and 3 with the secondary. Only handles 0 and 1 carry the byline. Returns 0,
// -11 when annotation is not enabled in the state, or -99 at the first failing host call, which
// leaves later handles undone.
long zggrano(GraphRecord* g) {
  GraphState& st = *g->pState;
  if (g->aAnnotate[0] == 0 && g->aAnnotate[1] == 0 && g->aAnnotate[2] == 0 &&
      g->aAnnotate[3] == 0) {
    return 0;
  }
  if (!(st.flags & stateflag::kAnnotation)) return -11;
  const GraphAxis& S = g->aAxis[kS];
  // Secondary-axis handles are cleared when that axis is missing, without values, switched off or
  // not rendered. If nothing remains the call succeeds without drawing.
  if ((g->aAnnotate[1] != 0 || g->aAnnotate[3] != 0) &&
      (!S.bPresent || S.pValues == nullptr || (S.flags & (kOff | kNotDrawn)) ||
       !(st.options & render::kSecondaryAxis))) {
    g->aAnnotate[1] = g->aAnnotate[3] = 0;
    if (g->aAnnotate[0] == 0 && g->aAnnotate[2] == 0) return 0;
  }
  host::AnnotateAxis axis1, axis2;
  // The horizontal axis is described once; axis2 is redescribed for each pair.
  describe_axis(*g, kH, &axis1);
  host::AnnotateRequest request{};
  request.version = 1;
  request.pSegmentDescriptor = st.pSegmentDescriptor;
  request.segmentId = st.segmentId;
  request.pAxis1 = &axis1;
  request.pAxis2 = &axis2;
  std::memcpy(request.area, st.area, sizeof request.area);
  for (int pair = 0; pair < 2; ++pair) {
    describe_axis(*g, pair == 0 ? kV : kS, &axis2);
    for (int k = 0; k < 2; ++k) {
      const host::Handle h = g->aAnnotate[pair + 2 * k];
      if (h == 0) continue;
      request.hAnnotate = h;
      request.hByline = k == 0 ? g->hByline : 0;
      if (host::ganotat(&request) != 0) return -99;
    }
  }
  return 0;
}

// ---- Graphics libraries and device catalogs ----

int ggsload(host::DeviceRecord* pDevice, int mode, int bCollect) {
  // The status of this first module registration is not checked.
  host::wiinstl("QELCHT7 ", 262421, 2);
  int64_t index = 0;
  // bFound tells whether either global was defined before this call.
  bool bFound = host::xytngl(nullptr, "__RPX_GSUBLIB", 13, &index) == 0 ||
                host::xytngl(nullptr, "__GCB_GSUBLIB", 13, &index) == 0;
  void* pEntry = nullptr;
  // Modules are installed unless a global already exists and this is not a collecting load. A
  // failing module is logged by name and the call returns 1.
  if (!(bFound && !bCollect)) {
    for (const char* zModule : {"QELXGSUB", "QELXGGXL"}) {
      if (host::wiinstl(zModule, zModule[4] == 'S' ? 262269 : 262271, mode == 2 ? 2 : 1) != 0) {
        record::log_message(msg::registration::kSet,
                            msg::registration::kGraphicsModuleCouldNotAttached,
                            {host::MsgArg::text(zModule)});
        return 1;
      }
    }
    // Mode 0 sets up no global and allocates no entry.
    if (mode != 0) {
      const char* zName = bCollect ? "__RPX_GSUBLIB" : "__GCB_GSUBLIB";
      if (host::xytngl(nullptr, zName, 13, &index) != 0) {
        void* pObject = nullptr;
        if (host::wtrscrt(nullptr, &pObject) != 0) return -1;
        if (host::xytnsl(nullptr, zName, 13, pObject, &index) != 0) return -1;
        // A failed exit-routine registration fails the plot; it never ends the run.
        if (!bCollect && host::xytexit(reinterpret_cast<void*>(host::ggterm)) != 0) return 1;
      }
      // A fresh 168-byte entry from the general pool is stored under the global's index each time
      // this branch runs.
      pEntry = pool_zero(v_global_gcb_anchor->pGeneralPool, 168);
      if (pEntry == nullptr) return 1;
      if (host::wtrsset(index, pEntry, nullptr) != 0) return -1;
    }
  }
  if (host::gginit(pDevice) != 0) return 1;
  // An entry set up in this call means success after gginit. Otherwise the result depends on
  // whether either global exists: without one, mode 0 returns 0 and other modes return 1.
  if (pEntry != nullptr) return 0;
  if (host::xytngl(nullptr, "__RPX_GSUBLIB", 13, &index) != 0 &&
      host::xytngl(nullptr, "__GCB_GSUBLIB", 13, &index) != 0) {
    return mode == 0 ? 0 : 1;
  }
  host::ggzrst(255);
  return 0;
}

namespace {

// Takes up to 8 characters, stopping at a NUL, pads with blanks and passes the result through
// host::wzstrup in place.
void device_entry_name(const char* aName, char (&aOut)[8]) {
  std::memset(aOut, ' ', 8);
  for (int i = 0; i < 8 && aName[i] != '\0'; ++i) aOut[i] = aName[i];
  host::wzstrup(aOut, aOut, 8);
}

// Looks the entry up in GDEVICE0..GDEVICE9, then in the help library: the library handle and
// its index, or 0.
uint64_t find_library(const char (&aEntry)[8], int16_t* piLibrary) {
  // Index 10 stands for the help library, tried after GDEVICE0 to GDEVICE9. A library that fails
  // to open is skipped, and the one holding the entry is returned still open for the caller to
  // close.
  char aLibrary[8] = {'G', 'D', 'E', 'V', 'I', 'C', 'E', '0'};
  for (int i = 0; i <= 10; ++i) {
    if (i == 10) {
      std::memcpy(aLibrary, "QELHELP ", 8);
    } else {
      aLibrary[7] = static_cast<char>('0' + i);
    }
    uint64_t hLibrary = 0;
    if (host::xlopen(aLibrary, &hLibrary) != 0) continue;
    int32_t bExists = 0;
    if (host::xlminfo(hLibrary, "DEVICES ", aEntry, "DEV     ", 8, &bExists) == 0 && bExists) {
      *piLibrary = static_cast<int16_t>(i);
      return hLibrary;
    }
    host::xlclose(hLibrary);
  }
  return 0;
}

// The name of library `iLibrary` of the control record (10: the help library).
const char* library_name(const host::GraphicsControl& control, int iLibrary) {
  // Any index outside the control's libraries, including 10, names the help library. No more than
  // 10 control libraries are ever used.
  return iLibrary >= 0 && iLibrary < std::min(control.nLibrary, 10) ? control.aLibrary[iLibrary]
                                                                    : "QELHELP ";
}

// The current stamp of a device entry in library `iLibrary`; 0 when it cannot be had.
double entry_stamp(const host::GraphicsControl& control, int iLibrary, const char (&aEntry)[8]) {
  uint64_t hLibrary = 0;
  if (host::xlopen(library_name(control, iLibrary), &hLibrary) != 0) return 0;
  double stamp = 0;
  // Info code 10 fills a double stamp, whereas the existence checks use code 8 with a 32-bit flag.
  // A stamp of 0 means unknown.
  if (host::xlminfo(hLibrary, "DEVICES ", aEntry, "DEV     ", 10, &stamp) != 0) stamp = 0;
  host::xlclose(hLibrary);
  return stamp;
}

// Reads one record of `n` bytes at most into `pTarget`: 0 or the host's status.
int read_record(uint64_t hMember, void* pTarget, int n, int* pnRead) {
  *pnRead = 0;
  // nRead is cleared first so a failed read reports 0 bytes.
  return host::xlmread(hMember, pTarget, n, pnRead);
}

// Reads the arrays the main record announces into the entry, each into storage of the size
// announced: 0, or the status of the read that failed.
int read_entry_arrays(host::DeviceCacheEntry& e, host::MemoryPool* pPool) {
  const host::DeviceEntryMain& m = e.main;
  int nRead = 0;
  // Counts read from the entry whose bytes pass a record's 32-bit length are refused.
  if (m.nDouble > INT32_MAX / 8 || m.nTrailer > INT32_MAX / host::kTrailerBytes) {
    return host::kGraphicsBadArgument;
  }
  // The member's records are read in a fixed order: doubles, features, the four buffers, optional
  // blocks, then the trailer. Skipping a step would shift every later read.
  if (m.nDouble > 0) {
    e.aDouble = static_cast<double*>(pool_zero(pPool, int64_t{m.nDouble} * 8));
    if (e.aDouble == nullptr) return host::kGraphicsBadArgument;
    const int status = read_record(e.hMember, e.aDouble, m.nDouble * 8, &nRead);
    if (status != 0) return status;
  }
  if (m.nFeature > 0) {
    e.aFeature = static_cast<host::DeviceFeature*>(
        pool_zero(pPool, int64_t{m.nFeature} * int64_t{sizeof(host::DeviceFeature)}));
    if (e.aFeature == nullptr) return host::kGraphicsBadArgument;
    const bool bVersion7 = std::memcmp(m.aVersion, "version7", 8) == 0;
    for (int i = 0; i < m.nFeature; ++i) {
      uint8_t aRecord[host::kStoredFeatureMax];
      const int status = read_record(e.hMember, aRecord, sizeof aRecord, &nRead);
      // Reaching the member's end stops the features early; nFeatureRead tells how many were
      // filled.
      if ((static_cast<uint32_t>(status) & host::kMemberStatusMask) == host::kMemberEnd) break;
      if (status != 0) return status;
      // Entries other than version7 need records of exactly kStoredFeatureBytes. Version7 records
      // may be shorter but must still hold a head.
      if (!bVersion7 && nRead != host::kStoredFeatureBytes) break;
      if (nRead < static_cast<int>(sizeof(host::StoredFeatureHead))) break;
      host::DeviceFeature& f = e.aFeature[i];
      host::StoredFeatureHead head;
      std::memcpy(&head, aRecord, sizeof head);
      f.code = head.code;
      f.kind = head.kind;
      f.value = head.value;
      std::memset(f.aText, ' ', sizeof f.aText);
      // The text is what follows the head, cut to kFeatureText, and the rest of aText stays blank.
      // For example, a record of head size + 10 bytes gives nText 10.
      const int nText = std::min(nRead - static_cast<int>(sizeof head), host::kFeatureText);
      std::memcpy(f.aText, aRecord + sizeof head, static_cast<size_t>(nText));
      f.nText = nText;
      e.nFeatureRead = i + 1;
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (m.aBufferSize[k] <= 0) continue;
    e.aBuffer[k] = static_cast<uint8_t*>(pool_zero(pPool, m.aBufferSize[k]));
    if (e.aBuffer[k] == nullptr) return host::kGraphicsBadArgument;
    const int status = read_record(e.hMember, e.aBuffer[k], m.aBufferSize[k], &nRead);
    if (status != 0) return status;
  }
  for (int k = 0; k < host::kOptionalBlocks; ++k) {
    if (!m.aOptional[k]) continue;
    // Optional block 0 has its own size; the others go to aBlock[k-1] with kBlockBytes each.
    uint8_t* pBlock = k == 0 ? e.aBlock0 : e.aBlock[k - 1];
    const int status =
        read_record(e.hMember, pBlock, k == 0 ? host::kFirstBlockBytes : host::kBlockBytes, &nRead);
    if (status != 0) return status;
  }
  if (m.nTrailer > 0) {
    const int nBytes = m.nTrailer * host::kTrailerBytes;
    e.aTrailer = static_cast<uint8_t*>(pool_zero(pPool, nBytes));
    if (e.aTrailer == nullptr) return host::kGraphicsBadArgument;
    const int status = read_record(e.hMember, e.aTrailer, nBytes, &nRead);
    if (status != 0) return status;
  }
  return 0;
}

// Reads the main record and the arrays of a device entry whose member is open; on a failure the
// host's status goes to the log and the member is closed (the entry keeps no member).
void read_device_entry(host::DeviceCacheEntry& e, host::MemoryPool* pPool) {
  int nRead = 0;
  int status = read_record(e.hMember, &e.main, sizeof e.main, &nRead);
  // A short main record counts as a bad argument.
  if (status == 0 && nRead != static_cast<int>(sizeof e.main)) status = host::kGraphicsBadArgument;
  if (status == 0) {
    // A main record without marker 'X' is logged but still used.
    if (e.main.marker != 'X')
      record::log_message(msg::device214::kSet, msg::device214::kDeviceCatalogEntryNotExpected);
    host::DeviceRecord& r = e.record;
    std::memcpy(r.aName, e.main.aName, 8);
    r.hsize = e.main.hsize;
    r.vsize = e.main.vsize;
    std::memcpy(r.aTextFont, e.main.aTextFont, 8);
    std::memcpy(r.aTitleFont, e.main.aTitleFont, 8);
    r.textHeight = e.main.textHeight;
    r.titleHeight = e.main.titleHeight;
    std::memcpy(r.aTextColour, e.main.aColour[0], 16);
    std::memcpy(r.aSecondColour, e.main.aColour[1], 16);
    status = read_entry_arrays(e, pPool);
  }
  // On failure the member is closed and hMember cleared. ggdvget then returns null, although the
  // entry stays in the cache.
  if (status != 0) {
    host::xprrlog(0, status);
    host::xlmclos(e.hMember);
    e.hMember = 0;
  }
}

}  // namespace

// Returns the device record for a name, from the cache or newly read from the catalog. A blank or
// empty name, a missing control record, an entry found in no library, or a failed open or read
// gives null.
host::DeviceRecord* ggdvget(const char* aName) {
  if (aName == nullptr || aName[0] == ' ' || aName[0] == '\0') return nullptr;
  char aEntry[8];
  device_entry_name(aName, aEntry);
  int64_t index = 0;
  void* pControlSlot = nullptr;
  // The control record is fetched through the "__GCB_GRAPH" global, with a null value passed to
  // wtrsset to read the slot.
  if (host::xytngl(nullptr, "__GCB_GRAPH", 11, &index) != 0 ||
      host::wtrsset(index, nullptr, &pControlSlot) != 0 || pControlSlot == nullptr) {
    return nullptr;
  }
  auto& control = *static_cast<host::GraphicsControl*>(pControlSlot);
  // The cached entry of the device, while the catalog entry is unchanged and its member open.
  for (host::DeviceCacheEntry* p = control.pCache; p != nullptr; p = p->pNext) {
    // Only the first cached entry with this name and a nonzero stamp is examined. A closed member
    // or a changed catalog stamp makes it stale, and the search ends so that a fresh entry is
    // built and placed in front of it.
    if (std::memcmp(p->aName, aEntry, 8) != 0 || p->stamp == 0) continue;
    if (p->hMember != 0 && entry_stamp(control, p->iLibrary, aEntry) == p->stamp) {
      // A cache hit only counts another use; nothing is reread.
      ++p->useCount;
      return &p->record;
    }
    break;
  }
  host::MemoryPool* pPool = v_global_gcb_anchor->pGeneralPool;
  auto* pNew =
      static_cast<host::DeviceCacheEntry*>(pool_zero(pPool, sizeof(host::DeviceCacheEntry)));
  if (pNew == nullptr) {
    record::report_out_of_memory("a device catalog entry", sizeof(host::DeviceCacheEntry));
    return nullptr;
  }
  host::ggdinit(&pNew->record);
  std::memcpy(pNew->aName, aEntry, 8);
  // The control record's libraries in order, then the help library.
  uint64_t hLibrary = 0;
  int iLibrary = -1;
  const int nLibrary = std::clamp(control.nLibrary, 0, 10);
  // The control's libraries are tried in order, then the help library as index 10. The loop stops
  // at the first library holding the entry, leaving hLibrary open.
  for (int i = 0; i <= nLibrary && iLibrary < 0; ++i) {
    const int iTry = i == nLibrary ? 10 : i;
    if (host::xlopen(library_name(control, iTry), &hLibrary) != 0) continue;
    int32_t bExists = 0;
    if (host::xlminfo(hLibrary, "DEVICES ", aEntry, "DEV     ", 8, &bExists) == 0 && bExists) {
      iLibrary = iTry;
    } else {
      host::xlclose(hLibrary);
    }
  }
  if (iLibrary < 0) {
    record::vmfree_handler(pPool, pNew, -1, 4);
    return nullptr;
  }
  uint64_t hMember = 0;
  if (host::xlmopen(hLibrary, "DEVICES ", aEntry, "DEV     ", &hMember) != 0) {
    host::xlclose(hLibrary);
    record::vmfree_handler(pPool, pNew, -1, 4);
    return nullptr;
  }
  pNew->iLibrary = static_cast<int16_t>(iLibrary);
  pNew->hMember = hMember;
  // A stamp that cannot be had stays 0, so this entry will never be reused from the cache.
  if (host::xlminfo(hLibrary, "DEVICES ", aEntry, "DEV     ", 10, &pNew->stamp) != 0) {
    pNew->stamp = 0;
  }
  read_device_entry(*pNew, pPool);
  host::xlclose(hLibrary);
  // ggdvdlt is called when more than three cached members are already open.
  if (control.nOpenMembers > 3) host::ggdvdlt();
  // wtattn(1) and wtattn(-1) bracket the insertion at the head of the doubly linked cache and the
  // open-member count. wtpoll runs when the second call returns 0.
  host::wtattn(1);
  pNew->useCount = 1;
  pNew->pPrev = nullptr;
  pNew->pNext = control.pCache;
  if (control.pCache != nullptr) control.pCache->pPrev = pNew;
  control.pCache = pNew;
  if (pNew->hMember != 0) ++control.nOpenMembers;
  if (host::wtattn(-1) == 0) host::wtpoll();
  // The entry is cached even when its read failed; the caller then gets null.
  return pNew->hMember != 0 ? &pNew->record : nullptr;
}

// Returns the 32-bit value at offset 256 of the first record of a device's catalog entry. It
// returns 0 when there is no name, no library holds the entry, or the member cannot be opened.
int32_t ggtdvmd(const char* aName) {
  if (aName == nullptr) return 0;
  char aEntry[8];
  device_entry_name(aName, aEntry);
  int16_t iLibrary = 0;
  const uint64_t hLibrary = find_library(aEntry, &iLibrary);
  if (hLibrary == 0) return 0;
  uint64_t hMember = 0;
  int32_t value = 0;
  if (host::xlmopen(hLibrary, "DEVICES ", aEntry, "DEV     ", &hMember) == 0) {
    uint8_t aRecord[264];
    int nRead = 0;
    const int status = host::xlmread(hMember, aRecord, sizeof aRecord, &nRead);
    // At least 260 bytes must have been read to cover the 4 bytes at offset 256. A shorter read or
    // a failed one is logged and leaves 0.
    if (status == 0 && nRead >= 260) {
      std::memcpy(&value, aRecord + 256, 4);
    } else {
      host::xprrlog(0, status);
    }
    host::xlmclos(hMember);
  }
  host::xlclose(hLibrary);
  return value;
}

}  // namespace plots
