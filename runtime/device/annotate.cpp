// The annotation module: each observation of an annotate data set becomes a line, text, marker
// or rectangle in the selected segment, drawn through the device-graphics services so that it
// reaches the segment's journal and its catalog entry like the renderer's own drawing.

#include "runtime/device/annotate.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/number_text.h"
#include "runtime/base/services.h"
#include "runtime/data/library.h"
#include "runtime/data/table.h"
#include "runtime/session.h"

namespace rt::device {

namespace {

// The coordinate space of one direction of an observation, chosen by its XSPACE or YSPACE keyword
// through space_of.
enum class Space { kData, kPlot, kArea, kDevice };

// One cell of the annotate data set: a number (NaN when missing) or a text.
struct Value {
  bool bPresent = false;  // the variable exists
  bool bText = false;
  double number = NAN;
  std::string zText;  // upper-cased for keywords by the caller
  // A value is missing when its variable is absent, when its text is blank after trimming, or when
  // its number is NaN.
  bool missing() const { return !bPresent || (bText ? zText.empty() : std::isnan(number)); }
  std::string shown() const { return bText ? zText : best_text(number, 12); }
};

// Strips only blanks, not tabs. For example, "  AB " becomes "AB".
std::string trim(std::string_view z) {
  size_t iBegin = 0, iEnd = z.size();
  while (iBegin < iEnd && z[iBegin] == ' ') ++iBegin;
  while (iEnd > iBegin && z[iEnd - 1] == ' ') --iEnd;
  return std::string(z.substr(iBegin, iEnd - iBegin));
}

class Row {
 public:
  Row(const data::Table& table, int64_t iObs) : table_(table), iObs_(iObs) {}
  // A negative index, meaning the variable is absent, gives a Value with bPresent false, so
  // missing() is true.
  Value get(int iVar) const {
    Value v;
    if (iVar < 0) return v;
    v.bPresent = true;
    if (table_.aVar[static_cast<size_t>(iVar)].bCharacter) {
      v.bText = true;
      v.zText = trim(table_.text(iVar, iObs_));
    } else {
      v.number = table_.number(iVar, iObs_);
    }
    return v;
  }
  // A numeric variable gives an empty keyword. A numeric FUNCTION is therefore unknown and is
  // reported by its shown number, and a numeric XSPACE counts as DATA.
  std::string keyword(int iVar) const {
    const Value v = get(iVar);
    return v.bText ? host::upper(v.zText) : std::string();
  }
  // The fallback is used when the value is missing or when its text does not parse whole. For
  // example, "2.5" gives 2.5, while "2x" gives the fallback.
  double number(int iVar, double fallback) const {
    const Value v = get(iVar);
    if (v.missing()) return fallback;
    if (!v.bText) return v.number;
    char* pEnd = nullptr;
    const double d = std::strtod(v.zText.c_str(), &pEnd);
    return pEnd != v.zText.c_str() && *pEnd == '\0' ? d : fallback;
  }

 private:
  const data::Table& table_;
  int64_t iObs_;
};

// The variables of the layout, as indexes into the table (-1 when absent).
struct Layout {
  // Each field is -1 when the data set has no such variable. The names are looked up once, when
  // the Drawer is built.
  int function, x, y, xSpace, ySpace, text, colour, size, line, angle, align, font, symbol, fill;
  explicit Layout(const data::Table& t)
      : function(t.find("FUNCTION")),
        x(t.find("X")),
        y(t.find("Y")),
        xSpace(t.find("XSPACE")),
        ySpace(t.find("YSPACE")),
        text(t.find("TEXT")),
        colour(t.find("COLOUR")),
        size(t.find("SIZE")),
        line(t.find("LINE")),
        angle(t.find("ANGLE")),
        align(t.find("ALIGN")),
        font(t.find("FONT")),
        symbol(t.find("SYMBOL")),
        fill(t.find("FILL")) {}
};

std::optional<Space> space_of(const std::string& zWord) {
  // A blank or absent space keyword means DATA.
  if (zWord.empty() || zWord == "DATA") return Space::kData;
  if (zWord == "PLOT") return Space::kPlot;
  if (zWord == "AREA") return Space::kArea;
  if (zWord == "DEVICE") return Space::kDevice;
  return std::nullopt;
}

// The position (percent of the device) of a value along an axis in a space; nullopt when a data
// value is not on the axis. `bX` picks the horizontal direction of the area and the start.
std::optional<double> position(const host::AnnotateAxis& axis, const double* aArea, bool bX,
                               Space space, const Value& v) {
  // Example for AREA with aArea = {10, 20, 90, 80}: an X of 50 gives 10 + 0.5 * 80 = 50. For PLOT,
  // an X of 50 gives start + axis.length / 2.
  const double start = bX ? axis.x0 : axis.y0;
  double number = v.number;
  // A text value is kept as text only for a DATA position on a character axis. Everywhere else it
  // must parse whole as a number, or the observation is rejected.
  if (v.bText && !(space == Space::kData && axis.kind == 'C')) {
    char* pEnd = nullptr;
    number = std::strtod(v.zText.c_str(), &pEnd);
    if (pEnd == v.zText.c_str() || *pEnd != '\0') return std::nullopt;
  }
  switch (space) {
    case Space::kDevice:
      return number;
    case Space::kArea: {
      const double lo = bX ? aArea[0] : aArea[1], hi = bX ? aArea[2] : aArea[3];
      return lo + number / 100 * (hi - lo);
    }
    case Space::kPlot:
      return start + number / 100 * axis.length;
    case Space::kData:
      break;
  }
  // On a numeric ('F') axis, a data value is mapped linearly. On a character axis, a numeric
  // value, or a missing box table, gives nullopt.
  if (axis.kind == 'F') return number * axis.scale + axis.offset;
  if (axis.kind != 'C' || !v.bText || axis.aBox == nullptr) return std::nullopt;
  // The first tick box whose trimmed text equals the value wins. The tick at index i lies at start
  // + firstOffset + i * spacing.
  for (int i = 0; i < axis.count; ++i) {
    const host::TextBox& box = axis.aBox[i];
    if (box.pText == nullptr) continue;
    if (trim(std::string_view(box.pText, static_cast<size_t>(std::max(box.length, 0)))) ==
        v.zText) {
      return start + axis.firstOffset + i * axis.spacing;
    }
  }
  return std::nullopt;
}

// Blank-pads to n bytes and cuts longer text. No terminator is written.
void fixed(char* p, size_t n, std::string_view z) {
  std::memset(p, ' ', n);
  std::memcpy(p, z.data(), std::min(n, z.size()));
}

class Drawer {
 public:
  Drawer(const host::AnnotateRequest& request, const data::Table& table,
         const data::DataSetName& name)
      : request_(request), table_(table), layout_(table), zName_(name.text()) {}

  // Without a FUNCTION variable, nothing is drawn and the request is refused.
  int run() {
    if (layout_.function < 0) {
      current_session().log_message(msg::impute::kSet, msg::impute::kAnnotateDataSetHas,
                                    {host::MsgArg::text(zName_.c_str())});
      return host::kGraphicsBadArgument;
    }
    // The current position starts at the origin of the two axes, in percent of the device.
    x_ = request_.pAxis1->x0;
    y_ = request_.pAxis2->y0;
    for (int64_t iObs = 0; iObs < table_.nObs; ++iObs) {
      const int status = draw_row(iObs);
      // The first refusal from a drawing service stops the run. Observations drawn before it stay
      // in the segment.
      if (status != 0) return status;
    }
    return 0;
  }

 private:
  // Message arguments: the 1-based observation number, the data set name, then the given texts.
  void note(int number, int64_t iObs, std::initializer_list<std::string> aText) {
    std::vector<host::MsgArg> aArg = {host::MsgArg::integer(iObs + 1),
                                      host::MsgArg::text(zName_.c_str())};
    for (const std::string& z : aText) aArg.push_back(host::MsgArg::text(z.c_str()));
    current_session().log_message(msg::impute::kSet, number, aArg);
  }

  // One observation: 0 when drawn or skipped, else the refusal of a drawing service.
  int draw_row(int64_t iObs) {
    const Row row(table_, iObs);
    const std::string zFunction = row.keyword(layout_.function);
    static constexpr const char* kFunctions[] = {"MOVE", "DRAW", "LABEL", "SYMBOL", "RECT"};
    bool bKnown = false;
    for (const char* z : kFunctions) bKnown = bKnown || zFunction == z;
    if (!bKnown) {
      note(msg::impute::kObservationAnnotateDataSetFunction, iObs,
           {zFunction.empty() ? row.get(layout_.function).shown() : zFunction});
      return 0;
    }
    double x = x_, y = y_;
    // X is handled first, then Y. A bad space keyword in either direction skips the whole
    // observation before the current position moves.
    for (int k = 0; k < 2; ++k) {
      const bool bX = k == 0;
      const std::string zSpace = row.keyword(bX ? layout_.xSpace : layout_.ySpace);
      const auto space = space_of(zSpace);
      if (!space) {
        note(msg::impute::kObservationAnnotateDataSetNotCoordinateSpace, iObs, {zSpace});
        return 0;
      }
      const Value v = row.get(bX ? layout_.x : layout_.y);
      // A missing X or Y keeps that coordinate of the current position.
      if (v.missing()) continue;
      const auto at =
          position(bX ? *request_.pAxis1 : *request_.pAxis2, request_.area, bX, *space, v);
      // Infinite results, for example from an overflowing scale, are rejected like off-axis
      // values.
      if (!at || !std::isfinite(*at)) {
        note(msg::impute::kObservationAnnotateDataSetNotAxisValue, iObs,
             {bX ? "X" : "Y", v.shown()});
        return 0;
      }
      (bX ? x : y) = *at;
    }
    // The colour is resolved for every known function, MOVE included, so an unknown colour is
    // reported even on a MOVE.
    const int64_t colour = colour_of_row(row, iObs);
    int status = 0;
    if (zFunction == "DRAW") {
      // DRAW runs from the previous position to the new one.
      status =
          with_width(row, [&] { return svc::ggdraw(0, line_of(row, iObs), colour, x_, y_, x, y); });
    } else if (zFunction == "LABEL") {
      status = label(row, iObs, x, y, colour);
    } else if (zFunction == "SYMBOL") {
      status = symbol(row, iObs, x, y, colour);
    } else if (zFunction == "RECT") {
      // The corners are ordered so that the rectangle has its low corner first, whichever
      // direction it was drawn in.
      const double aRect[4] = {std::min(x_, x), std::min(y_, y), std::max(x_, x), std::max(y_, y)};
      const bool bSolid = row.keyword(layout_.fill) == "SOLID";
      status = with_width(row, [&] { return svc::ggfill(0, aRect, colour, bSolid ? "S" : "E"); });
    }
    // The position moves even when the drawing service refused or the label text was empty.
    x_ = x;
    y_ = y;
    return status;
  }

  int64_t colour_of_row(const Row& row, int64_t iObs) {
    const Value v = row.get(layout_.colour);
    // A missing COLOUR gives colour 1, the device's first colour.
    if (v.missing()) return 1;
    char aName[16];
    fixed(aName, 16, v.shown());
    // ggcnum returns 0 for a name it cannot resolve. The name is cut to 16 characters first.
    const int64_t colour = svc::ggcnum(0, aName);
    if (colour > 0) return colour;
    note(msg::impute::kObservationAnnotateDataSetNotColour, iObs, {v.shown()});
    return 1;
  }

  int line_of(const Row& row, int64_t iObs) {
    const double line = row.number(layout_.line, 1);
    // Only whole numbers from 1 to kLineTypeCount are accepted. A missing LINE falls back to 1
    // without a note, while 2.5 gives a note and then 1.
    if (line >= 1 && line <= host::kLineTypeCount && line == std::floor(line)) {
      return static_cast<int>(line);
    }
    note(msg::impute::kObservationAnnotateDataSetLineNotLineType, iObs,
         {row.get(layout_.line).shown()});
    return 1;
  }

  // Runs a drawing call with the row's SIZE as the device's line width.
  template <typename Call>
  int with_width(const Row& row, const Call& call) {
    // Without a started device there is no context to set, so the call is not made.
    host::DeviceContext* pContext = svc::ggxget();
    if (pContext == nullptr) return host::kGraphicsNoDevice;
    const double saved = pContext->lineWidth;
    const double width = row.number(layout_.size, 1);
    pContext->lineWidth = width > 0 ? width : 1;
    const int status = call();
    // The device's width is restored, so SIZE affects only this one primitive.
    pContext->lineWidth = saved;
    return status;
  }

  // The height in percent of `SIZE` cells; 0 (the device's default) when SIZE is not given.
  double height_of(const Row& row) {
    const double size = row.number(layout_.size, 0);
    // SIZE is in character cells. ggl2pct converts it with the cell height, so a SIZE of 2 is two
    // cell heights in percent.
    return size > 0 ? svc::ggl2pct(0, host::kUnitCell, host::kDirectionY, size) : 0;
  }

  int label(const Row& row, int64_t iObs, double x, double y, int64_t colour) {
    const std::string zText = row.get(layout_.text).missing() ? "" : row.get(layout_.text).shown();
    if (zText.empty()) return 0;
    host::TextAttributes attr;
    // ggstri clears the attributes. ggstrp then fills in what is still unset: a zero height
    // becomes the device's text height, a blank font becomes the device's text font, and the
    // colour becomes at least 1.
    svc::ggstri(&attr);
    attr.height = static_cast<float>(height_of(row));
    attr.colour = colour;
    if (layout_.font >= 0) fixed(attr.aFont, 8, row.keyword(layout_.font));
    const std::string zAlign = row.keyword(layout_.align);
    // The codes 1 (left), 2 (right) and 4 (centre) are the ones ggstr reads from the low three
    // bits of flags. An unknown ALIGN is noted and stays centred.
    uint32_t align = 4;
    if (zAlign == "LEFT" || zAlign == "L") {
      align = 1;
    } else if (zAlign == "RIGHT" || zAlign == "R") {
      align = 2;
    } else if (!(zAlign.empty() || zAlign == "CENTRE" || zAlign == "CENTER" || zAlign == "C")) {
      note(msg::impute::kObservationAnnotateDataSetAlign, iObs, {row.get(layout_.align).shown()});
    }
    attr.flags = align;
    int status = svc::ggstrp(&attr);
    // The transform is applied only for a nonzero angle. attr keeps a pointer to it, so it must
    // live until ggstr has drawn.
    host::TextTransform transform{row.number(layout_.angle, 0), 0};
    if (status == 0 && transform.angle != 0) status = svc::ggstxfm(&attr, &transform);
    if (status != 0) return status;
    attr.x = x;
    attr.y = y;
    return svc::ggstr(&attr, zText.data(), static_cast<int>(zText.size()));
  }

  int symbol(const Row& row, int64_t iObs, double x, double y, int64_t colour) {
    std::string zSymbol = row.keyword(layout_.symbol);
    if (zSymbol.empty()) zSymbol = "PLUS";
    char aName[8];
    fixed(aName, 8, zSymbol);
    const double height = height_of(row);
    // ggsymbx gives 0 for an unknown name. The observation is then noted and drawn with symbol 1.
    int number = svc::ggsymbx(aName, height);
    if (number == 0) {
      note(msg::impute::kObservationAnnotateDataSetNotSymbol, iObs,
           {row.get(layout_.symbol).shown()});
      number = 1;
    }
    const double aPoint[2] = {x, y};
    host::MarkerDesc marks{};
    marks.count = 1;
    marks.symbol = number;
    std::memcpy(marks.aName, aName, 8);
    fixed(marks.aName2, 8, "");
    marks.height = static_cast<float>(height);
    marks.aPoint = aPoint;
    // The marker goes out with no clipping rectangle.
    return svc::ggpmark(0, &marks, colour, nullptr, 0);
  }

  const host::AnnotateRequest& request_;
  const data::Table& table_;
  Layout layout_;
  std::string zName_;
  double x_ = 0, y_ = 0;  // the current position (percent)
};

}  // namespace

int draw_annotation(const host::AnnotateRequest& request, const data::Table& table,
                    const data::DataSetName& name) {
  // Both axes are dereferenced throughout the drawing, so a request without them is refused before
  // anything is drawn.
  if (request.pAxis1 == nullptr || request.pAxis2 == nullptr) return host::kGraphicsBadArgument;
  return Drawer(request, table, name).run();
}

}  // namespace rt::device
