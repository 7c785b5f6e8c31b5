#pragma once
// The host's device graphics on the cairo canvas: devices of a small built-in catalog (SVG and
// PNG), segments drawn in percent of the device area with the origin lower left, catalogs as
// folders of a library with one file per entry, the colour, line-type, symbol and unit tables,
// and the name list of graphics sub-libraries and exit routines. The services themselves are the
// `rt::svc` routines of host/services_device.def (records in host/device.h); this header is the
// runtime's own view for tests and for the output manager.
//
// The built-in catalog (SVG and PNG in the help library "QELHELP", more through
// add_catalog_device for tests) is read by the catalog library services as a main record and the
// arrays it announces (host::DeviceEntryMain). The graphics control record ("__GCB_GRAPH") holds
// the device libraries and the module's device cache, whose oldest open member ggdvdlt closes.
// The module installer finds the graphics modules linked in. Segments use line types 1 to 46,
// named colours (with their GREY/GRAY, LT/DK and GRAY0..GRAY100 spellings and "CXRRGGBB" codes),
// a symbol table, DejaVu Sans and Serif, polylines broken at missing points, markers skipped
// there, and clipping. A catalog is a folder of its library with one file ENTRY.svg or ENTRY.png
// per entry (a counter on a clash; library and catalog must be plain names); a WORK catalog goes
// to the graph folder, which is the --html report's folder by default, so that its files outlive
// the run; a library that is not assigned is one error per step. ggplrpx hands each closed
// segment to the report (Report::add_graph, shown in the HTML page). A thread that holds its
// output (a BY group beside others) draws into a device area of its hold, measuring text without
// a cairo surface and keeping each segment's drawing; the entry's name, drawing, file, log note and
// report place, and the messages given once per step, are done at the hold's release on the
// step's thread, in the order and with the bytes of the graphs drawn at once. Test doubles:
// inject_failure (no device, or no entry written) and the drawing journal.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rt::device {

// A colour of the colour table: red, green, blue in 0..255.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// The colour of a name: a named colour ("RED", "LIGHTGOLDENRODYELLOW", any case, blanks ignored,
// GREY or GRAY, GRAY0 to GRAY100 as a percentage of white, LT or LIGHT and DK or DARK before a
// named colour), "CXRRGGBB" or "#RRGGBB"; nullopt for anything else.
std::optional<Rgb> colour_of(std::string_view zName);

// The dash pattern of line type 1 to 46 (empty: solid) in units of the line width.
std::vector<double> dash_pattern(int lineType);

// Symbol numbers of the symbol names (`ggsymbx`): 0 for an unknown name.
int symbol_number(std::string_view zName);

// A device of the catalog: name, surface, size in inches, cell grid, fonts and colours.
struct DeviceSpec {
  std::string zName;      // upper case, at most 8
  bool bPng = false;      // PNG surface, else SVG
  double hsize = 8.8889;  // inches
  double vsize = 6.6667;
  int nColumns = 80;  // character cells across
  int nRows = 40;     // and down
  std::string zTextFont = "SWISS";
  std::string zTitleFont = "SWISS";
  double textHeight = 1;     // cells
  double titleHeight = 1.5;  // cells
  std::vector<std::string> aColour = {"BLACK",   "BLUE", "RED",   "GREEN",
                                      "MAGENTA", "CYAN", "BROWN", "ORANGE"};
  int32_t value256 = 0;  // the value at byte 256 of the catalog entry
  // The arrays the entry's main record announces (host::DeviceEntryMain).
  struct Feature {
    int32_t code = 0, kind = 0;
    double value = 0;
    std::string zText;  // cut to 12 bytes in an older entry, to 240 in a "version7" one
  };
  bool bVersion7 = false;
  char marker = 'X';
  std::vector<double> aDouble;
  std::vector<Feature> aFeature;
  int nFeatureAnnounced = -1;  // -1: as many as aFeature holds
  std::array<std::vector<uint8_t>, 4> aBuffer;
  // Each empty switches its block off; else it is cut or zero-padded to the block's size.
  std::array<std::vector<uint8_t>, 9> aOptional;
  std::vector<uint8_t> aTrailer;  // whole 48-byte entries
};

// Catalog library index: 0 to 9 the libraries GDEVICE0 to GDEVICE9, 10 the help library, which
// holds SVG and PNG from the start. A device added again replaces the entry and gets a new stamp.
void add_catalog_device(int iLibrary, const DeviceSpec& spec);
// Removes every device added by add_catalog_device (tests).
void reset_catalog();
// The catalog libraries opened (`xlopen`) since the program started, for tests.
int library_opens();

// Test doubles of a failing backend: no device can be started (`gginit` refuses, as for a device
// that is not available), or no catalog entry can be written (`ggcseg` refuses).
enum class Failure { kNone, kStart, kWrite };
void inject_failure(Failure failure);
// Devices that ask for their graphs to be collected and handed to output delivery (option byte
// 0x8 of the records `ggznew` makes), for tests.
void set_collection(bool bCollect);

// A graph handed to output delivery by `ggplrpx`.
struct DeviceGraph {
  std::string zTitle;  // the segment's description
  std::string zFile;   // the catalog entry's file
  std::string zSvg;    // the document for an SVG device, empty for PNG
  int iStep = 0;
  int iGroup = 0;
};

// The annotate requests `ganotat` received in the running step (direction codes of both axes
// and the data set handle), for tests.
struct AnnotateCall {
  int direction1 = 0, direction2 = 0;
  uint64_t hAnnotate = 0, hByline = 0;
};
std::vector<AnnotateCall> annotate_calls();

// The drawing journal of the running step, for tests: every primitive drawn into a segment, in
// order, with its points in percent of the device area. Kept only while keep_journal(true) is in
// force (a run of many graphs would otherwise keep every primitive it drew).
void keep_journal(bool bKeep);
struct DrawCall {
  char kind = 0;  // 'L' line, 'P' polyline, 'M' markers, 'T' text, 'F' fill, 'C' segment closed
  std::vector<double> aPoint;  // x, y pairs (percent)
  std::string zText;           // 'T': the text; 'C': the entry file
  int lineType = 0;
  int64_t colour = 0;
  double clip[4] = {0, 0, 0, 0};  // 'P' and 'M': x0, y0, x1, y1; 0 without clipping
};
std::vector<DrawCall> journal();

}  // namespace rt::device
