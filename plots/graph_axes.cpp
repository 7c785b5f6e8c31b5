// Axes of the graph renderer: scaling (zggrsca over the shared zgscale), set-up of each axis's
// attributes from its partner and the style (zggrsax), layout of the plot area and the tick
// spacings (zggrpct, zggrmar, zggtbox, zggsize) and drawing of axis lines, labels, ticks and
// tick values (zggrdax, drawtms, drawtml, zggboxy). Called by zggrset and zggrplt.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/services.h"
#include "host/values.h"
#include "plots/graph_record.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace plots {

namespace {

using namespace axisflag;

bool blank_field(const char* p, int n) {
  return record::vzatl(' ', p, n) != 0;
}

int partner_of(int iAxis) {
  return iAxis == kV ? kH : iAxis == kH ? kV : iAxis == kS ? kV : kH;
}

int index_of(const GraphRecord& g, const GraphAxis* pAxis) {
  return static_cast<int>(pAxis - g.aAxis);
}

// The no-scale-request option bit of an axis (the top axis has none).
uint64_t no_scale_bit(int iAxis) {
  return iAxis == kV   ? render::kNoScaleV
         : iAxis == kH ? render::kNoScaleH
         : iAxis == kS ? render::kNoScaleS
                       : 0;
}

constexpr double kAngles[4] = {90, 180, 270, 360};
constexpr int kXlows[4] = {3, 2, 1, 0}, kXhis[4] = {1, 0, 3, 2};
constexpr int kYlows[4] = {0, 3, 2, 1}, kYhis[4] = {2, 1, 0, 3};

int angle_column(double angle) {
  for (int k = 0; k < 4; ++k) {
    if (kAngles[k] >= angle) return k;
  }
  return -1;
}

}  // namespace

double zggboxy(const float* aCorner, int which, double angle) {
  const int k = angle_column(angle);
  if (k < 0) return aCorner[which < 2 ? 0 : 1];  // an angle beyond 360: the first corner
  const int corner = which == 0   ? kXlows[k]
                     : which == 1 ? kXhis[k]
                     : which == 2 ? kYlows[k]
                                  : kYhis[k];
  return aCorner[2 * corner + (which < 2 ? 0 : 1)];
}

void zggsize(const float* aCorner, double* pX, double* pY, double angle) {
  if (angle_column(angle) < 0) {
    *pX = *pY = 0;
    return;
  }
  *pX = zggboxy(aCorner, 1, angle) - zggboxy(aCorner, 0, angle);
  *pY = zggboxy(aCorner, 3, angle) - zggboxy(aCorner, 2, angle);
}

long zggrsca(GraphRecord* g, GraphAxis* pAxis) {
  host::ScaleRequest& request = *pAxis->pScale;
  AxisValues& values = *pAxis->pValues;
  host::NiceScale scale;
  std::vector<double> aTick;
  // A request left at its defaults (minimum above maximum) has no range: scale_axis refuses it.
  const int t = host::scale_axis(&request, pAxis->kind, (pAxis->flags & kIncludeZero) != 0,
                                 (pAxis->flags & kReversed) != 0, &scale, &aTick);
  values.nValue = t;
  if (t < 0) return -13;
  const int64_t n = t + 1;
  values.aValue = static_cast<double*>(pool_zero(g->pPool, n * 8));
  if (values.aValue == nullptr) return n * 8;
  values.aText = static_cast<char*>(pool_zero(g->pPool, n * 32));
  if (values.aText == nullptr) return n * 32;
  std::memset(values.aText, ' ', static_cast<size_t>(n * 32));
  values.aBox = static_cast<host::TextBox*>(pool_zero(g->pPool, n * 56));
  if (values.aBox == nullptr) return n * 56;
  std::copy(aTick.begin(), aTick.end(), values.aValue);
  values.nValue = static_cast<int32_t>(n);
  return 0;
}

namespace {

// Ratio that carries a tick length from the partner axis, which runs the other way, to this one:
// the device's cell or aspect ratio for the vertical and horizontal axes, 1 for the others.
double partner_length_factor(int iAxis, int unit, const host::DeviceContext& context) {
  if (iAxis != kV && iAxis != kH) return 1;
  const double ratio = unit == host::kUnitCell && context.cellHeight > 0
                           ? context.cellWidth / context.cellHeight
                           : context.aspect;
  return iAxis == kV ? ratio : (ratio != 0 ? 1 / ratio : 1);
}

// Fills the blank colour and font and the zero height of a heading from a style element.
void take_style_text(const host::DeviceRecord& device, const char* zElement, GraphHeading& h) {
  char aColour[16];
  char aFont[8];
  float height = 0;
  if (blank_field(h.aColour, 16) && host::grpxcclr(device.aStyle, zElement, 14, aColour) != 0) {
    std::memcpy(h.aColour, aColour, 16);
  }
  if (host::grpxfont(device.aStyle, zElement, 14, aFont, &height) != 0) {
    if (blank_field(h.aFont, 8)) std::memcpy(h.aFont, aFont, 8);
    if (h.height == 0) h.height = height;
  }
}

// The vertical axis's line style: from the ODS style's axis lines, or colour 1, style 1 and
// width 1 from the device; the style's label and value texts fill what the caller left blank.
void style_vertical_line(GraphState& st, GraphAxis* pAxis) {
  const host::DeviceRecord& device = *st.pDevice;
  int64_t colour = 1;
  int16_t style = 1, width = 1;
  char aColour[16];
  std::memset(aColour, ' ', 16);
  if (st.pContext->bOdsStyle) {
    if (host::grpxcclr(device.aStyle, "GraphAxisLines", 14, aColour) == 0) {
      std::memset(aColour, ' ', 16);
    }
    if (host::grpxlsty(device.aStyle, "GraphAxisLines", 14, &style) == 0) style = 1;
    if (host::grpxlwid(device.aStyle, "GraphAxisLines", 14, &width) == 0) width = 1;
    take_style_text(device, "GraphLabelText", pAxis->label);
    if (pAxis->pValues != nullptr) take_style_text(device, "GraphValueText", pAxis->pValues->text);
  } else {
    host::ggcnum5(0, 1, &colour);
  }
  if (blank_field(pAxis->aLineColour, 16)) {
    if (!blank_field(aColour, 16)) {
      std::memcpy(pAxis->aLineColour, aColour, 16);
    } else {
      host::ggidec(colour, pAxis->aLineColour);
    }
  }
  if (pAxis->lineStyle <= 0 || pAxis->lineStyle > host::kLineTypeCount) pAxis->lineStyle = style;
  if (pAxis->lineWidth <= 0) pAxis->lineWidth = width;
}

// The vertical axis's value text takes the device's text defaults where the caller left it
// open, and its label takes what the value text then has.
void style_vertical_texts(GraphState& st, GraphAxis* pAxis) {
  if (pAxis->pValues == nullptr) return;
  GraphHeading& v = pAxis->pValues->text;
  host::TextAttributes& attr = st.text;
  host::ggstri(&attr);
  if (v.height > 0) attr.height = v.height;
  if (!blank_field(v.aFont, 8)) std::memcpy(attr.aFont, v.aFont, 8);
  host::ggstrp(&attr);
  if (v.height == 0) v.height = attr.height;
  if (blank_field(v.aFont, 8)) std::memcpy(v.aFont, attr.aFont, 8);
  v.colour = blank_field(v.aColour, 16) ? attr.colour : -1;
  GraphHeading& l = pAxis->label;
  if (l.height == 0) l.height = v.height;
  if (blank_field(l.aFont, 8)) std::memcpy(l.aFont, v.aFont, 8);
  if (blank_field(l.aColour, 16)) {
    std::memcpy(l.aColour, v.aColour, 16);
    l.colour = blank_field(v.aColour, 16) ? v.colour : -1;
  } else {
    l.colour = -1;
  }
}

// An axis other than the vertical one takes its partner's line colour, style and width where
// the caller left them open.
void inherit_line_style(GraphAxis* pAxis, const GraphAxis& partner) {
  if (blank_field(pAxis->aLineColour, 16)) std::memcpy(pAxis->aLineColour, partner.aLineColour, 16);
  if (pAxis->lineStyle <= 0 || pAxis->lineStyle > host::kLineTypeCount) {
    pAxis->lineStyle = partner.lineStyle;
  }
  if (pAxis->lineWidth <= 0) pAxis->lineWidth = partner.lineWidth;
}

// The tick values of an axis: a nice scale of a numeric variable, or (when the scale is refused
// or not asked for) arrays for the caller's own values. Returns 0, a negative code, or the bytes
// of a failed allocation; in the non-strict mode a refused scale falls back to the caller's values.
long prepare_values(GraphRecord* g, GraphAxis* pAxis, const PlotVariable& var, int iAxis,
                    bool bStrict) {
  GraphState& st = *g->pState;
  AxisValues* pValues = pAxis->pValues;
  const uint64_t noScale = no_scale_bit(iAxis);
  if (!(st.options & noScale)) {
    long result = kGraphBadCall;
    if (var.kind == 1 && pAxis->pScale != nullptr) {
      host::ScaleRequest& r = *pAxis->pScale;
      if (!host::scale_request_not_given(r) || r.min <= r.max) {
        if (r.min > r.max) std::swap(r.min, r.max);
      }
      result = zggrsca(g, pAxis);
    }
    if (result != 0) {
      if (bStrict) return result;
      st.options |= noScale;
    }
  }
  if (!(st.options & noScale) || pValues->bNoValues) return 0;
  const int64_t n = pValues->nValue;
  if (n < 1) {
    if (bStrict) return kGraphBadCall;
    pValues->bNoValues = 1;
    return 0;
  }
  if (var.kind == 1) pValues->aValue = static_cast<double*>(pool_zero(g->pPool, n * 8));
  pValues->aText = static_cast<char*>(pool_zero(g->pPool, n * 32));
  if (pValues->aText != nullptr) std::memset(pValues->aText, ' ', static_cast<size_t>(n * 32));
  pValues->aBox = static_cast<host::TextBox*>(pool_zero(g->pPool, n * 56));
  if (pValues->aBox == nullptr) return n * 56;
  return 0;
}

// An axis label the caller did not give: the variable's label, else its name.
void default_label(GraphAxis* pAxis, const PlotVariable& var) {
  if ((pAxis->flags & kNoLabel) || pAxis->pLabel == nullptr || pAxis->pLabel->nText > 0) return;
  const bool bLabel = var.nLabel > 0;
  const int n =
      std::min<int>(bLabel ? var.nLabel : var.nName, bLabel ? host::kLabelMax : host::kNameMax);
  std::memcpy(pAxis->pLabel->aText, bLabel ? var.aLabel : var.aName, static_cast<size_t>(n));
  pAxis->pLabel->nText = static_cast<int16_t>(n);
}

// A text of an axis other than the vertical one takes its partner's size, font and colour where
// the caller left them open; a colour by name is resolved while a catalog segment is open.
void inherit_heading(GraphHeading& h, const GraphHeading& from, bool bSegmentOpen) {
  if (h.height == 0) h.height = from.height;
  if (h.width == 0) h.width = from.width;
  if (blank_field(h.aFont, 8)) std::memcpy(h.aFont, from.aFont, 8);
  if (blank_field(h.aColour, 16)) {
    std::memcpy(h.aColour, from.aColour, 16);
    if (blank_field(h.aColour, 16)) h.colour = from.colour;
  }
  if (!blank_field(h.aColour, 16)) h.colour = bSegmentOpen ? host::ggcnum(0, h.aColour) : -1;
}

// Tick lengths, widths and colours the caller left open: the partner's length carried across by
// the factor f, else half a cell (major) or a quarter of a text unit (minor); the major ticks
// take the axis line's width and colour, the minor ticks the major ticks'.
void tick_defaults(GraphAxis* pAxis, const GraphAxis& partner, double f, int unit, int direction) {
  if (!(pAxis->flags & kNoMajor) && pAxis->pMajor != nullptr) {
    TickStyle& major = *pAxis->pMajor;
    if (major.length == 0) {
      major.length = partner.pMajor != nullptr && partner.pMajor->length != 0
                         ? f * partner.pMajor->length
                         : host::ggl2pct(0, host::kUnitCell, direction, 0.5);
    }
    if (major.width == 0) major.width = pAxis->lineWidth;
    if (blank_field(major.aColour, 16)) std::memcpy(major.aColour, pAxis->aLineColour, 16);
  }
  if (!(pAxis->flags & kNoMinor) && pAxis->pMinor != nullptr && pAxis->pMajor != nullptr) {
    TickStyle& minor = *pAxis->pMinor;
    if (minor.length == 0) {
      minor.length = partner.pMinor != nullptr && partner.pMinor->length != 0
                         ? f * partner.pMinor->length
                         : host::ggl2pct(0, unit, direction, 0.25);
    }
    if (minor.width == 0) minor.width = pAxis->pMajor->width;
    if (blank_field(minor.aColour, 16)) std::memcpy(minor.aColour, pAxis->pMajor->aColour, 16);
    if (minor.width < 0) pAxis->lineWidth = pAxis->pMajor->width;
  }
}

// The tick values' format the caller left open: a numeric variable's own format (its width at
// most 16) when it has one, a character variable's width. Returns -11 for another kind.
long value_format(GraphAxis* pAxis, const PlotVariable& var) {
  if (pAxis->flags & kNoValues) return 0;
  int64_t formatId = -1;
  int16_t width = 0;
  if (var.kind == 1) {
    const bool bFormat = var.bFormatGiven != 0 || !blank_field(var.aFormat, 32);
    if (bFormat) {
      formatId = var.formatId;
      width = std::min<int16_t>(var.formatWidth, 16);
    }
  } else if (var.kind == 2) {
    width = std::min<int16_t>(var.formatWidth, 16);
  } else {
    return kGraphBadCall;
  }
  if (pAxis->formatId == 0) pAxis->formatId = formatId;
  if (pAxis->formatWidth == 0) pAxis->formatWidth = width;
  return 0;
}

}  // namespace

long zggrsax(GraphRecord* g, GraphAxis* pAxis, PlotVariable* pVar) {
  GraphState& st = *g->pState;
  const bool bStrict = strict(*g);
  const int iAxis = index_of(*g, pAxis);
  GraphAxis& partner = g->aAxis[partner_of(iAxis)];
  const host::DeviceContext& context = *st.pContext;
  const int unit = g->textUnit2 != 0 ? g->textUnit2 : context.defaultUnit;
  const double f = partner_length_factor(iAxis, unit, context);
  const int direction = (iAxis == kV || iAxis == kS) ? host::kDirectionX : host::kDirectionY;
  // The vertical axis takes the style first; the others inherit from it.
  if (iAxis == kV) {
    style_vertical_line(st, pAxis);
    style_vertical_texts(st, pAxis);
  } else {
    inherit_line_style(pAxis, partner);
  }
  if (pAxis->flags & kOff) {
    pAxis->pMajor = pAxis->pMinor = nullptr;
    return 0;
  }
  AxisValues* pValues = pAxis->pValues;
  if (pVar == nullptr || pValues == nullptr) return bStrict ? kGraphBadCall : 0;
  pValues->kind = pVar->kind;
  const long result = prepare_values(g, pAxis, *pVar, iAxis, bStrict);
  if (result != 0) return result;
  if (pValues->nMinor < 1) pAxis->flags |= kNoMinor;
  if (pAxis->flags & kNoMinor) pValues->nMinor = 0;
  default_label(pAxis, *pVar);
  if (iAxis != kV && partner.pValues != nullptr) {
    const bool bSegmentOpen = (st.flags & stateflag::kSegmentOpen) != 0;
    inherit_heading(pValues->text, partner.pValues->text, bSegmentOpen);
    inherit_heading(pAxis->label, partner.label, bSegmentOpen);
  }
  tick_defaults(pAxis, partner, f, unit, direction);
  if (value_format(pAxis, *pVar) != 0) return kGraphBadCall;
  pAxis->firstOffset = std::max(0.0, pAxis->firstOffset);
  return 0;
}

long zggrpct(GraphRecord* g) {
  GraphState& st = *g->pState;
  const int u1 = g->textUnit, u2 = g->textUnit2;
  auto pct = [](int unit, int direction, double v) {
    return v == 0 ? 0 : host::ggl2pct(0, unit, direction, v);
  };
  auto pos = [&](int direction, double& v) {
    if (v > 0) v = pct(u2, direction, v);
  };
  for (int k = 0; k < 2; ++k) {
    if (g->aHeading[k] != nullptr) {
      g->aHeading[k]->height = static_cast<float>(pct(u2, 2, g->aHeading[k]->height));
    }
  }
  g->margin[0] = pct(u1, 1, g->margin[0]);
  g->margin[1] = pct(u1, 1, g->margin[1]);
  g->margin[2] = pct(u1, 2, g->margin[2]);
  g->margin[3] = pct(u1, 2, g->margin[3]);
  for (int iAxis : {kH, kV, kS}) {
    GraphAxis& a = g->aAxis[iAxis];
    if (!a.bPresent) continue;
    const int d = iAxis == kH ? 2 : 1;
    a.label.height = static_cast<float>(pct(u2, d, a.label.height));
    if (a.pValues != nullptr) {
      a.pValues->text.height = static_cast<float>(pct(u2, 2, a.pValues->text.height));
    }
    if (a.pMajor != nullptr) a.pMajor->length = pct(u2, d, a.pMajor->length);
    if (a.pMinor != nullptr) a.pMinor->length = pct(u2, d, a.pMinor->length);
    pos(d, a.labelOffset);
    pos(d, a.gapLabel);
    pos(d, a.gapValues);
    pos(d, a.firstOffset);
    pos(d, a.endOffset);
  }
  if (g->aAxis[kT].bPresent) pos(2, g->aAxis[kT].labelOffset);
  for (int i = 0; i < g->nRequest; ++i) {
    PlotRequest& r = g->aRequest[i];
    if (r.symbolHeight > 0) r.symbolHeight = static_cast<float>(pct(u2, 2, r.symbolHeight));
  }
  (void)st;
  return 0;
}

long zggtbox(GraphRecord* g, GraphAxis* pAxis, double* pX, double* pY) {
  GraphState& st = *g->pState;
  AxisValues* pValues = pAxis->pValues;
  *pX = *pY = 0;
  if (pValues == nullptr || pValues->nValue < 1 || pValues->aText == nullptr ||
      pValues->aBox == nullptr) {
    return kGraphBadCall;
  }
  const int n = pValues->nValue;
  if (pValues->kind == 1) {
    if (pValues->aValue == nullptr) return kGraphBadCall;
    std::memset(pValues->aText, ' ', static_cast<size_t>(n) * 32);
    int width = pAxis->formatWidth;
    int64_t formatId = pAxis->formatId;
    if (host::ggbestr(pValues->aValue, n, st.pWork1, pValues->aBox, 32, &formatId, &width, 1) !=
        0) {
      return kGraphBadCall;
    }
    pAxis->formatId = formatId;
    pAxis->formatWidth = static_cast<int16_t>(width);
    for (int i = 0; i < n; ++i) {
      std::memcpy(pValues->aText + static_cast<ptrdiff_t>(i) * 32, pValues->aBox[i].pText,
                  static_cast<size_t>(std::clamp(pValues->aBox[i].length, 0, 32)));
    }
  } else {
    for (int i = 0; i < n; ++i) {
      host::TextBox& box = pValues->aBox[i];
      box.capacity = 32;
      box.pText = pValues->aText + static_cast<ptrdiff_t>(i) * 32;
      box.length = record::wzstrip(box.pText, 32);
    }
  }
  GraphHeading& text = pValues->text;
  const bool bHardware = blank_field(text.aFont, 8) ||
                         std::memcmp(text.aFont, "NONE    ", 8) == 0 ||
                         std::memcmp(text.aFont, "HW", 2) == 0;
  if (!(text.bCells && bHardware && text.angle == 0 && text.rotation == 0 &&
        st.pDevice->bTextSwitch)) {
    text.bCells = 0;
  }
  for (int i = 0; i < n; ++i) {
    host::TextBox& box = pValues->aBox[i];
    const long result = zggstrl(g, &text, box.pText, std::max(box.length, 1), i == 0, &box);
    if (result != 0) return result;
    double x = 0, y = 0;
    zggsize(box.aCorner, &x, &y, text.angle);
    *pX = std::max(*pX, x);
    *pY = std::max(*pY, y);
  }
  return 0;
}

namespace {

// Measures an axis label: its extents across and along the axis; false when it cannot be set up.
bool measure_label(GraphRecord* g, GraphAxis& a, bool bHorizontal, double* pAcross,
                   double* pAlong) {
  host::TextBox box{};
  if (a.pLabel == nullptr || a.pLabel->nText <= 0) return false;
  if (zggstrl(g, &a.label, a.pLabel->aText, a.pLabel->nText, 1, &box) != 0) return false;
  double x = 0, y = 0;
  zggsize(box.aCorner, &x, &y, a.label.angle);
  *pAcross = bHorizontal ? y : x;
  *pAlong = bHorizontal ? x : y;
  return true;
}

// Spacing and mapping of one axis over a length: steps 9 and 10 of the layout.
long map_axis(GraphRecord* g, GraphAxis& a, ValueStoreControl& c, double start, double length,
              int direction) {
  const double usable = length - a.firstOffset - a.endOffset;
  if (!(usable > 0)) return kGraphNoRoom;
  const AxisValues* pValues = a.pValues;
  const int n = pValues != nullptr ? pValues->nValue - 1 : 0;
  c.length = length;
  double used = usable;
  if (n < 1) {
    // One tick: spacing 0 and the value at the first-tick offset.
    c.spacing = 0;
    a.endOffset = length - a.firstOffset;
  } else {
    c.spacing = usable / n;
    if (pValues->text.bCells) {
      c.spacing = host::ggcell(0, direction, host::kCellDown, c.spacing);
      used = n * c.spacing;
    }
    const double cell = direction == host::kDirectionX ? g->pState->pContext->cellWidth
                                                       : g->pState->pContext->cellHeight;
    if (c.spacing < c.valuesAlong && a.pValues != nullptr) {
      a.pValues->text.bCells = 0;
      a.pValues->text.height =
          static_cast<float>(a.pValues->text.height * c.spacing / (c.valuesAlong + cell / 2));
    }
  }
  if (length < c.labelAlong && c.labelAlong > 0) {
    a.label.height = static_cast<float>(a.label.height * length / c.labelAlong);
    a.label.bCells = 0;
  }
  if (pValues != nullptr && pValues->kind == 1 && pValues->aValue != nullptr && n >= 1 &&
      pValues->aValue[n] != pValues->aValue[0]) {
    c.scale = used / (pValues->aValue[n] - pValues->aValue[0]);
    c.offset = start + a.firstOffset - c.scale * pValues->aValue[0];
  } else if (pValues != nullptr && pValues->kind == 1) {
    // One tick (or equal ends): scale 0, every value at the first-tick offset.
    c.scale = 0;
    c.offset = start + a.firstOffset;
  } else {
    c.scale = c.spacing;
    c.offset = start + a.firstOffset;
  }
  return 0;
}

// The labels of the horizontal and vertical axes measured across and along their axis into the
// controls, with the default gap between label and values. A label that cannot be measured is
// dropped, or fails the call with -11 in the strict mode.
long measure_labels(GraphRecord* g, bool bStrict) {
  GraphState& st = *g->pState;
  const double cw = st.pContext->cellWidth, ch = st.pContext->cellHeight;
  for (int iAxis : {kH, kV}) {
    GraphAxis& a = g->aAxis[iAxis];
    ValueStoreControl& c = st.aControl[iAxis];
    const bool bH = iAxis == kH;
    c.labelAcross = c.labelAlong = 0;
    if (!(a.flags & kNoLabel)) {
      if (a.gapLabel < 0) a.gapLabel = bH ? ch : cw;
      if (!measure_label(g, a, bH, &c.labelAcross, &c.labelAlong)) {
        if (bStrict && a.pLabel != nullptr && a.pLabel->nText > 0) return kGraphBadCall;
        a.flags |= kNoLabel;
        c.labelAcross = c.labelAlong = 0;
        a.gapLabel = 0;
      }
    }
    if (a.flags & kNoLabel) {
      a.gapLabel = 0;
      a.label.bCells = 0;
    }
  }
  return 0;
}

// The tick values of the horizontal and vertical axes measured across and along their axis into
// the controls, with the default gap between values and ticks. Values that cannot be measured are
// dropped, or fail the call with zggtbox's code in the strict mode.
long measure_values(GraphRecord* g, bool bStrict) {
  GraphState& st = *g->pState;
  const double cw = st.pContext->cellWidth, ch = st.pContext->cellHeight;
  for (int iAxis : {kH, kV}) {
    GraphAxis& a = g->aAxis[iAxis];
    ValueStoreControl& c = st.aControl[iAxis];
    const bool bH = iAxis == kH;
    c.valuesAcross = c.valuesAlong = 0;
    if (!(a.flags & kNoValues) && a.pValues != nullptr && !a.pValues->bNoValues) {
      if (a.gapValues < 0) a.gapValues = bH ? ch / 2 : cw / 2;
      double x = 0, y = 0;
      const long result = zggtbox(g, &a, &x, &y);
      if (result != 0) {
        if (bStrict) return result;
        a.flags |= kNoValues;
        a.gapValues = 0;
        a.pValues->text.bCells = 0;
      } else {
        c.valuesAcross = bH ? y : x;
        c.valuesAlong = bH ? x : y;
      }
    } else {
      a.flags |= kNoValues;
      a.gapValues = 0;
    }
  }
  return 0;
}

// How far the drawn ticks of an axis reach outside the frame (positive lengths) and inside it
// (negative lengths).
double ticks_outward(const GraphAxis& a) {
  return std::max({0.0, a.pMajor != nullptr && !(a.flags & kNoMajor) ? a.pMajor->length : 0.0,
                   a.pMinor != nullptr && !(a.flags & kNoMinor) ? a.pMinor->length : 0.0});
}
double ticks_inward(const GraphAxis& a) {
  return std::max({0.0, a.pMajor != nullptr && !(a.flags & kNoMajor) ? -a.pMajor->length : 0.0,
                   a.pMinor != nullptr && !(a.flags & kNoMinor) ? -a.pMinor->length : 0.0});
}

// Offsets of the first and last ticks of the horizontal and vertical axes that leave room for the
// other axis's inward ticks and for the part of an end value that stands beyond its tick.
void reserve_end_offsets(GraphRecord* g) {
  const GraphState& st = *g->pState;
  GraphAxis& V = g->aAxis[kV];
  GraphAxis& H = g->aAxis[kH];
  const double e = st.aControl[kH].valuesAlong;
  const char j = H.pValues != nullptr ? H.pValues->text.justify : 'C';
  const double before = j == 'C' ? e / 2 : j == 'R' ? e : 0;
  const double after = j == 'C' ? e / 2 : j == 'L' ? e : 0;
  H.firstOffset = std::max({H.firstOffset, ticks_inward(V), before});
  H.endOffset = std::max(H.endOffset, after);
  const double valuesV = st.aControl[kV].valuesAlong;
  V.firstOffset = std::max({V.firstOffset, ticks_inward(H), valuesV / 2});
  V.endOffset = std::max(V.endOffset, valuesV / 2);
}

// Drops the secondary and top axes from the options when they are absent or not drawn; a
// secondary axis present but not asked for is hidden, or kept bare as the top axis's shadow.
// Returns whether the secondary axis is drawn.
bool settle_secondary_axes(GraphRecord* g) {
  GraphState& st = *g->pState;
  GraphAxis& S = g->aAxis[kS];
  const GraphAxis& T = g->aAxis[kT];
  if (!S.bPresent || (S.flags & kNotDrawn)) {
    st.options &= ~(render::kSecondaryAxis | render::kMirrorTicks | render::kTopAxis);
  }
  if (!T.bPresent || (T.flags & kNotDrawn))
    st.options &= ~(render::kTopAxis | render::kMirrorTicks);
  const bool bSecondaryDrawn =
      S.bPresent && !(S.flags & kNotDrawn) &&
      ((st.options & render::kSecondaryAxis) || (st.options & render::kTopAxis));
  if (S.bPresent && !(st.options & render::kSecondaryAxis)) {
    if (!(st.options & render::kTopAxis)) {
      S.flags |= kNotDrawn;
    } else {
      S.flags |= kNoLabel | kNoMajor | kNoValues | kNoMinor;
    }
  }
  return bSecondaryDrawn;
}

// The origin of the plot area (left of it the vertical axis's ticks, values, label and gaps;
// below it the horizontal axis's) and the mapping of both axes over the room left to the right
// and at the top. Returns 0, or map_axis's code.
long map_plot_area(GraphRecord* g, bool bSecondaryDrawn) {
  GraphState& st = *g->pState;
  const GraphAxis& V = g->aAxis[kV];
  GraphAxis& H = g->aAxis[kH];
  const GraphAxis& T = g->aAxis[kT];
  const ValueStoreControl& cV = st.aControl[kV];
  ValueStoreControl& cH = st.aControl[kH];
  const double outV = ticks_outward(V), outH = ticks_outward(H);
  const double outS = bSecondaryDrawn ? ticks_outward(g->aAxis[kS]) : 0;
  st.x0 = st.area[0] + outV + V.labelOffset + cV.labelAcross + cV.valuesAcross + V.gapLabel +
          V.gapValues;
  double width = st.area[2] - st.x0 - V.labelOffset;
  if (bSecondaryDrawn) width = st.area[2] - st.x0 - outS - V.labelOffset;
  const long result = map_axis(g, H, cH, st.x0, width, host::kDirectionX);
  if (result != 0) return result;
  st.y0 = st.area[1] + outH + H.labelOffset + cH.labelAcross + cH.valuesAcross + H.gapLabel +
          H.gapValues;
  const double topOffset =
      (st.options & render::kTopAxis) && T.labelOffset > 0 ? T.labelOffset : H.labelOffset;
  double height = st.area[3] - st.y0 - topOffset;
  if (st.options & render::kMirrorTicks) height -= outH;
  return map_axis(g, g->aAxis[kV], st.aControl[kV], st.y0, height, host::kDirectionY);
}

// The top axis takes the horizontal axis's length and spacing; a drawn secondary axis the
// vertical axis's whole mapping.
void share_mapping(GraphState& st, bool bSecondaryDrawn) {
  const ValueStoreControl& cH = st.aControl[kH];
  const ValueStoreControl& cV = st.aControl[kV];
  if (st.options & render::kTopAxis) {
    st.aControl[kT].length = cH.length;
    st.aControl[kT].spacing = cH.spacing;
  }
  if (bSecondaryDrawn) {
    ValueStoreControl& cS = st.aControl[kS];
    cS.length = cV.length;
    cS.spacing = cV.spacing;
    cS.scale = cV.scale;
    cS.offset = cV.offset;
  }
}

}  // namespace

long zggrmar(GraphRecord* g) {
  GraphState& st = *g->pState;
  const bool bStrict = strict(*g);
  GraphAxis& V = g->aAxis[kV];
  GraphAxis& H = g->aAxis[kH];
  if (V.labelOffset < 0) V.labelOffset = st.pContext->cellWidth;
  if (H.labelOffset < 0) H.labelOffset = st.area[1] == 0 ? st.pContext->cellHeight : 0;
  long result = measure_labels(g, bStrict);
  if (result == 0) result = measure_values(g, bStrict);
  if (result != 0) return result;
  reserve_end_offsets(g);
  const bool bSecondaryDrawn = settle_secondary_axes(g);
  result = map_plot_area(g, bSecondaryDrawn);
  if (result != 0) return result;
  share_mapping(st, bSecondaryDrawn);
  return 0;
}

// ---- Drawing ----

namespace {

void draw_ticks(GraphRecord* g, int iAxis) {
  GraphState& st = *g->pState;
  GraphAxis* pAxis = &g->aAxis[iAxis];
  ValueStoreControl* pControl = &st.aControl[iAxis];
  // Mirrored axes repeat the ticks of their partner.
  if ((iAxis == kS && (st.options & render::kMirrorTicks) &&
       !(st.options & render::kSecondaryAxis)) ||
      (iAxis == kT && (st.options & render::kMirrorTicks))) {
    pAxis = &g->aAxis[iAxis == kS ? kV : kH];
    pControl = &st.aControl[iAxis == kS ? kV : kH];
  }
  const GraphAxis& a = *pAxis;
  if (a.pMajor == nullptr || a.pValues == nullptr) return;
  const double lenH = st.aControl[kH].length, lenV = st.aControl[kV].length;
  auto tick = [&](double along, double length) {
    double x1, y1, x2, y2;
    if (iAxis == kV) {
      x1 = st.x0, y1 = st.y0 + along, x2 = st.x0 - length, y2 = y1;
    } else if (iAxis == kH) {
      x1 = st.x0 + along, y1 = st.y0, x2 = x1, y2 = st.y0 - length;
    } else if (iAxis == kS) {
      x1 = st.x0 + lenH, y1 = st.y0 + along, x2 = x1 + length, y2 = y1;
    } else {
      x1 = st.x0 + along, y1 = st.y0 + lenV, x2 = x1, y2 = y1 + length;
    }
    host::ggdraw(0, 1, st.pContext->pDevice != nullptr ? host::ggcnum(0, a.pMajor->aColour) : 1, x1,
                 y1, x2, y2);
  };
  st.pContext->lineWidth = a.pMajor->width;
  const int n = a.pValues->nValue;
  for (int i = 0; i < n; ++i) tick(a.firstOffset + i * pControl->spacing, a.pMajor->length);
  const int m = a.pValues->nMinor;
  if (m >= 1 && iAxis != kT && a.pMinor != nullptr && !(a.flags & axisflag::kNoMinor)) {
    st.pContext->lineWidth = a.pMinor->width;
    for (int i = 0; i < n; ++i) {
      for (int k = 1; k <= m; ++k) {
        tick(a.firstOffset + i * pControl->spacing + k * pControl->spacing / (m + 1),
             a.pMinor->length);
      }
    }
  }
}

long draw_values(GraphRecord* g, int iAxis) {
  GraphState& st = *g->pState;
  GraphAxis& a = g->aAxis[iAxis];
  ValueStoreControl& c = st.aControl[iAxis];
  AxisValues& v = *a.pValues;
  const long result = zggstrl(g, &v.text, nullptr, 0, 1, nullptr);
  if (result != 0) return result;
  const char j = v.text.justify;
  st.text.flags &= ~7u;
  if (j == 'L') st.text.flags |= 1;
  if (j == 'C') st.text.flags |= 4;
  if (j == 'R') st.text.flags |= 2;
  for (int i = 0; i < v.nValue; ++i) {
    host::TextBox& box = v.aBox[i];
    zggstrl(g, nullptr, box.pText, std::max(box.length, 1), 0, &box);
    double x = 0, y = 0;
    if (iAxis == kV) {
      const double d = j == 'C' ? c.valuesAcross / 2 : j == 'R' ? c.valuesAcross : 0;
      x = st.area[0] + a.labelOffset + a.gapLabel + c.labelAcross + d;
      y = st.y0 - st.pContext->cellHeight / 2 + a.firstOffset + i * c.spacing;
    } else if (iAxis == kH) {
      const double h = v.text.bCells ? st.pContext->cellWidth / 2 : 0;
      x = st.x0 + a.firstOffset - (j == 'C' || j == 'R' ? -h : h) + i * c.spacing;
      y = st.area[1] + a.labelOffset + a.gapLabel + c.labelAcross;
    } else {
      const double d = j == 'L' ? c.valuesAcross : j == 'C' ? c.valuesAcross / 2 : 0;
      x = st.area[2] - a.labelOffset - a.gapLabel - c.labelAcross - d;
      y = st.y0 - st.pContext->cellHeight / 2 + a.firstOffset + i * c.spacing;
    }
    if (v.text.bCells) {
      x = host::ggcell(0, host::kDirectionX, host::kCellNearest, x);
      y = host::ggcell(0, host::kDirectionY, host::kCellNearest, y);
    }
    // The aligned texts stand with their anchor at x; the lower left of the box at y.
    st.text.x = x;
    st.text.y = y - zggboxy(box.aCorner, 2, v.text.angle);
    host::ggstr(&st.text, box.pText, std::max(box.length, 1));
  }
  return 0;
}

// Whether an axis is drawn: present, not marked undrawn, and the secondary and top axes only
// when the options ask for them (the secondary axis also as the top axis's shadow).
bool axis_drawn(const GraphRecord& g, int iAxis) {
  const GraphAxis& a = g.aAxis[iAxis];
  const uint64_t options = g.pState->options;
  if (!a.bPresent || (a.flags & kNotDrawn)) return false;
  if (iAxis == kS && !(options & (render::kSecondaryAxis | render::kTopAxis))) return false;
  return iAxis != kT || (options & render::kTopAxis);
}

// The line of an axis along its side of the plot area.
void draw_axis_line(GraphRecord* g, int iAxis) {
  GraphState& st = *g->pState;
  const GraphAxis& a = g->aAxis[iAxis];
  const double lenH = st.aControl[kH].length, lenV = st.aControl[kV].length;
  st.pContext->lineWidth = a.lineWidth;
  const int64_t colour = host::ggcnum(0, a.aLineColour);
  const int style = a.lineStyle > 0 ? a.lineStyle : 1;
  if (iAxis == kV) host::ggdraw(0, style, colour, st.x0, st.y0, st.x0, st.y0 + lenV);
  if (iAxis == kH) host::ggdraw(0, style, colour, st.x0, st.y0, st.x0 + lenH, st.y0);
  if (iAxis == kS) host::ggdraw(0, style, colour, st.x0 + lenH, st.y0, st.x0 + lenH, st.y0 + lenV);
  if (iAxis == kT) host::ggdraw(0, style, colour, st.x0, st.y0 + lenV, st.x0 + lenH, st.y0 + lenV);
}

// The label of an axis, justified along it and standing off its outer edge (on whole cells for a
// cell-based label). Returns 0, or zggstrl's code when the label cannot be set up (the label is
// then not drawn).
long draw_axis_label(GraphRecord* g, int iAxis) {
  GraphState& st = *g->pState;
  GraphAxis& a = g->aAxis[iAxis];
  const ValueStoreControl& c = st.aControl[iAxis];
  host::TextBox box{};
  const long result = zggstrl(g, &a.label, a.pLabel->aText, a.pLabel->nText, 1, &box);
  if (result != 0) return result;
  const char j = a.label.justify;
  const double j0 = std::max(0.0, j == 'C'   ? (c.length - c.labelAlong) / 2
                                  : j == 'R' ? c.length - c.labelAlong
                                             : 0.0);
  double x = 0, y = 0;
  if (iAxis == kV) {
    x = st.area[0] + a.labelOffset;
    y = st.y0 + j0;
  } else if (iAxis == kH) {
    x = st.x0 + j0;
    y = st.area[1] + a.labelOffset;
  } else {
    x = st.area[2] - c.labelAcross - a.labelOffset;
    y = st.y0 + j0;
  }
  if (a.label.bCells) {
    x = host::ggcell(0, host::kDirectionX, host::kCellNearest, x);
    y = host::ggcell(0, host::kDirectionY, host::kCellNearest, y);
  }
  st.text.x = x - zggboxy(box.aCorner, 0, a.label.angle);
  st.text.y = y - zggboxy(box.aCorner, 2, a.label.angle);
  host::ggstr(&st.text, a.pLabel->aText, a.pLabel->nText);
  return 0;
}

}  // namespace

long zggrdax(GraphRecord* g) {
  if (!g->aAxis[kV].bPresent || !g->aAxis[kH].bPresent) return kGraphNoManager;
  for (int iAxis : {kV, kH, kS, kT}) {
    if (!axis_drawn(*g, iAxis)) continue;
    const GraphAxis& a = g->aAxis[iAxis];
    draw_axis_line(g, iAxis);
    if (!(a.flags & kNoLabel) && iAxis != kT && a.pLabel != nullptr && a.pLabel->nText > 0) {
      const long result = draw_axis_label(g, iAxis);
      if (result != 0 && strict(*g)) return result;
    }
    if (!(a.flags & kNoMajor) || iAxis == kS || iAxis == kT) draw_ticks(g, iAxis);
    if (!(a.flags & kNoValues) && iAxis != kT && a.pValues != nullptr && !a.pValues->bNoValues) {
      const long result = draw_values(g, iAxis);
      if (result != 0 && strict(*g)) return result;
    }
  }
  return 0;
}

}  // namespace plots
