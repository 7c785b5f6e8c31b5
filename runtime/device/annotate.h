#pragma once
// The annotation module behind `ganotat`: draws the observations of an annotate data set into
// the selected segment through the drawing services, in the coordinates of the graph's axes.
// Private to runtime/device/.

#include "host/device.h"

namespace rt::data {
struct Table;
struct DataSetName;
}  // namespace rt::data

namespace rt::device {

// Draws every observation of `table` (the annotate data set `name`) in order. The variables, all
// optional but FUNCTION, found by name without case:
//   FUNCTION  MOVE (the current position moves), DRAW (a line from the current position), LABEL
//             (TEXT at the position), SYMBOL (a marker), RECT (a rectangle from the current
//             position to the position, FILL "SOLID" filled, else its outline);
//   X, Y      the position, numbers or (on a character axis) texts; a missing value keeps that
//             coordinate of the current position, which starts at the plot area's origin;
//   XSPACE, YSPACE  coordinate spaces: DATA (default: the values of the horizontal axis and of
//             the request's vertical axis), PLOT (percent of the plot area), AREA (percent of
//             the graph's area), DEVICE (percent of the device area);
//   TEXT, COLOUR (a colour name or code; blank: the device's first colour), SIZE (text and
//             marker height in character cells, line width for DRAW and RECT; default 1), LINE
//             (line type 1 to 46, default 1), ANGLE (text angle in degrees), ALIGN (LEFT,
//             CENTRE or RIGHT; default CENTRE), FONT (text font), SYMBOL (marker name, default
//             PLUS), FILL.
// Returns 0, or a refusal: kGraphicsBadArgument after message 661/760 (no FUNCTION variable),
// the status of a drawing service that refuses (no segment open). An observation that cannot
// be drawn writes one of 661/761 to 661/763 and is skipped; an unknown colour, symbol,
// alignment or line type writes 661/764 to 661/767 and falls back to the default.
int draw_annotation(const host::AnnotateRequest& request, const data::Table& table,
                    const data::DataSetName& name);

}  // namespace rt::device
