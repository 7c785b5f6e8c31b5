#pragma once
// The records of the graph renderer (private to plots/): the GraphRecord with its state, axes,
// requests, headings, legend, reference lines and value stores, and the renderer's internal
// steps. Storage: the record and its parts come from the record's own pool (zero-filled); per
// template arrays from work pool 1 of the state, the template map from work pool 2.

#include <cfloat>
#include <cstdint>

#include "host/axis_scale.h"
#include "host/device.h"
#include "host/types.h"
#include "plots/graph.h"

namespace host {
struct HostObject;
struct MemoryPool;
}  // namespace host

namespace plots {

// A page-buffered store of fixed-length entries searched by key (`zforset` ...).
struct ValueStore {
  int keyPosition, keyLength;
  int nPage, entrySize;
  int64_t perPage, nUsed;
  int64_t pageBytes;
  host::Handle hSpill;
  host::MemoryPool* pPool;
  uint8_t* pBuffer;
  uint8_t* pLast;
  struct PageNode* pPages;  // newest first
  struct PageNode* pLoaded;
  int bDirty, bOwnPool;
};
struct PageNode {
  int iPage;
  void* pRoot;
  PageNode* pNext;
};

// Starts an empty store of entries of entrySize bytes (each beginning with a tree-node header),
// keyed by keyLength bytes at keyPosition, perPage entries to a page. Uses the caller's pool and
// page buffer when *ppPool and *ppBuffer are given, else makes them (a pool of its own, freed by
// zforend) and hands them back. Returns 0; -3 for a null store or a size below 1, -1 when the
// pool or buffer is refused.
int zforset(ValueStore* pStore, uint8_t** ppBuffer, host::MemoryPool** ppPool, int64_t perPage,
            int entrySize, int keyLength, int keyPosition);
// Looks up the entry with pEntry's key in the loaded page, then in each other page in turn,
// loading pages from the spill member as needed (the loaded page written back first when
// changed); *ppNode is the entry found, else null. Returns 0 when found, 1 when not (or the store
// is empty), -2 on a spill read or write failure.
int zforfnd(ValueStore* pStore, const void* pEntry, void** ppNode);
// Finds pEntry's key, else adds a copy of the entry to the newest page (a new page when it is
// full; a changed loaded page is written back first) and links it into that page's tree;
// *ppNode is the entry.
// Returns 0 when it was there, 1 when added, -1 when a page node is refused, -2 on a spill
// failure.
int zforbld(ValueStore* pStore, const void* pEntry, void** ppNode);
// Writes the loaded page to its place in the spill member (opened on first use) and marks it
// clean. Returns 0; -1 without a loaded page, -2 when the member cannot be opened or written.
int zforwrt(ValueStore* pStore);
// Reads page iPage from the spill member into the page buffer and makes it the loaded page.
// Returns 0; -1 for a page out of range, -2 on a read failure.
int zforrdt(ValueStore* pStore, int iPage);
// Ends the store: deletes the spill member and frees the pool when the store made it. Returns 0,
// or -2 when the member could not be closed; a null store is 0.
int zforend(ValueStore* pStore);

// A variable of a request or a legend (`PlotVariable`).
struct PlotVariable {
  int16_t bFormatGiven;
  int16_t nName, nLabel;
  uint8_t kind;  // 1 numeric, 2 character
  int64_t formatId;
  char aName[32];
  char aLabel[256];
  int16_t formatWidth;
  char aFormat[32];
  int16_t nFormat;
};

struct TickStyle {
  double length;  // percent
  int16_t width;
  char aColour[16];
};

struct AxisLabelText {
  int16_t nText;
  char aText[256];
};

// Text attributes shared by headings, axis labels and tick values (`GraphHeading`).
struct GraphHeading {
  double angle, rotation;
  float height, width;
  int64_t colour;  // -1 until resolved
  int16_t bCells;
  char aColour[16];
  char aFont[8];
  char justify;  // 'L', 'R', else centred
  double x, y;   // headings: where the text stands
  const char* pText;
  int16_t nText;
};

// Tick values of an axis (`AxisValues`).
struct AxisValues {
  GraphHeading text;  // attributes of the values (justification across the axis)
  double* aValue;
  char* aText;  // 32 characters per tick
  host::TextBox* aBox;
  int32_t nValue;
  int16_t nMinor;
  int16_t bNoValues;
  uint8_t kind;  // 1 numeric, 2 character
};

// Axis option flags.
namespace axisflag {
inline constexpr uint32_t kIncludeZero = 0x1, kNotDrawn = 0x2, kReversed = 0x4, kRefAtTicks = 0x8;
inline constexpr uint32_t kNoLabel = 0x10, kNoMajor = 0x20, kNoValues = 0x40, kNoMinor = 0x80;
inline constexpr uint32_t kOff = 0x100;
}  // namespace axisflag

struct GraphAxis {
  int16_t lineStyle, lineWidth;
  char aLineColour[16];
  GraphHeading label;  // justification along the axis
  host::ScaleRequest* pScale;
  AxisValues* pValues;
  TickStyle* pMajor;
  TickStyle* pMinor;
  AxisLabelText* pLabel;
  double labelOffset, gapLabel, gapValues, firstOffset, endOffset;  // percent
  int64_t formatId;
  int16_t formatWidth;
  uint32_t flags;
  int32_t kind;  // 1 vertical, 2 horizontal, 3 secondary, 4 top
  bool bPresent;
};

struct ValueStoreControl {
  ValueStore store;
  bool bStore;
  uint8_t* pKey;  // key work area (64 bytes)
  double length, spacing;
  double labelAcross, labelAlong, valuesAcross, valuesAlong;
  double scale, offset;
};

struct ReferenceLineRecord {
  int16_t lineStyle, lineWidth;
  char aColour[16];
  double* aValue;  // numbers, or 32-character texts for a character axis
  int16_t bNoValues;
  int16_t nValue;
  uint8_t kind;
};

struct PlotRequest {
  PlotVariable* pX;
  void* pXValues;  // doubles or 32-character texts
  int64_t nX;
  PlotVariable* pY;
  void* pYValues;
  int64_t nY;
  int16_t bNoAllocX, bNoAllocY;
  double baseline;        // needle baseline, data units
  int32_t markerOptions;  // 0x2 no marker at the first point, 0x4 none at the last
  char stepSide;          // 'L', 'R', '0'
  char axis;              // '0'/'1' vertical, '2' secondary, 'n' not drawn
  char interpolation;     // '0' keep the host's; 'J', 'T', 'N', ' '
  int16_t symbolIndex;
  float symbolHeight, size2;
  int16_t lineWidth, lineStyle;
  char aColour[16], aColour2[16];
  char aAttribute[8];
  char aSymbol[8];
  char aLegendText[256];
  int16_t nLegendText;
};

struct LegendRecord {
  PlotVariable* pGroup;
  void* pValues;
  host::TextBox* aValueBox;
  int64_t nValue;
  int16_t nLabel;
  char aLabel[256];
  char* aEntryText;  // 256 per entry
  host::TextBox* aEntryBox;
  int16_t capacity;
  int16_t nEntry;  // -1: the request count
  int32_t value32;
  int16_t value1, value2;
  char aName1[16], aName2[16], aName3[16];
  uint32_t options;
};

using host::GraphDescriptor;

struct GraphState {
  double area[4];  // x0, y0, x1, y1 percent
  host::TextAttributes text;
  host::TextAttributes text2;
  host::TextTransform transform;
  double* aPoint;  // point buffer (x, y pairs)
  int64_t nPointCapacity;
  host::DeviceContext* pContext;
  host::DeviceRecord* pDevice;
  int64_t segmentId;
  void* pSegment;
  void* pSegmentDescriptor;
  host::SymbolEntry* aSymbol;
  int32_t nSymbolCapacity;
  host::LegendDescriptor* pLegend;
  ValueStoreControl* aControl;  // vertical, horizontal, secondary, top
  int16_t nControl;
  host::MemoryPool* pWork1;
  host::MemoryPool* pWork2;
  double x0, y0;
  uint64_t options;  // effective options of the current template
  uint32_t flags;    // 0x1 made by zggrini, 0x2 graphics started, 0x4 annotation, 0x8 segment
                     // open, 0x10 first heading, 0x20 second heading
  int16_t nRequest;
  int16_t nTitleLines;
  int16_t aDeviceText[2];
  host::HostObject* pTemplateMap;      // associative array: template text -> list of its graphs
  host::HostObject** aTemplateGraphs;  // the list of each template (work pool 2), for release
  host::HostObject* pTemplateList;
  host::OutputTemplateEntry* pTemplate;
  void* pTemplateText;
  int32_t nTemplates;
  int32_t bCollect;
  // The template entries this record reads (the manager's list is not in host memory here).
  host::OutputTemplateEntry* aTemplate;
};

namespace stateflag {
inline constexpr uint32_t kMadeHere = 0x1, kStarted = 0x2, kAnnotation = 0x4, kSegmentOpen = 0x8;
inline constexpr uint32_t kFirstHeading = 0x10, kSecondHeading = 0x20;
}  // namespace stateflag

// Axis indexes into GraphRecord::aAxis and GraphState::aControl.
inline constexpr int kV = 0, kH = 1, kS = 2, kT = 3;

struct GraphRecord {
  double outer[4];
  double inner[4];
  double plot[4];
  host::HostObject* pBase;
  host::HostObject* pManager;
  double margin[4];  // left, right, bottom, top (text unit, then percent)
  int32_t textUnit;
  GraphState* pState;
  GraphAxis aAxis[4];            // vertical, horizontal, secondary, top
  ReferenceLineRecord* aRef[3];  // on the horizontal, vertical and secondary axis
  GraphHeading* aHeading[2];
  LegendRecord* pLegend;
  PlotRequest* aRequest;
  host::MemoryPool* pPool;
  host::Handle aAnnotate[4];
  host::Handle hByline;
  const char* pByline;
  int32_t nByline;
  uint64_t options;
  int32_t nRequest;
  int32_t textUnit2;
  int16_t errorCategory, errorDetail;
  char aDescription[256];
  char aName[8];
  int16_t nUser;
  char aUser[256];
  char aCatalogLib[8];
  int64_t catalogCapacity, nCatalog;
  char* pCatalog;
  char aCatalogBuffer[32];
  char aFrameColour[16];
  void* pNameText;
  void* pDescriptionText;
  int32_t iTemplate;
  int32_t bFinished;
};

// ---- Internal steps (one file each: symbols, axes, layout, drawing, legend, annotation) ----

// Zero-filled storage of nBytes from a pool; null when refused, for a null pool or nBytes < 1.
void* pool_zero(host::MemoryPool* pPool, int64_t nBytes);
// The record's strict bit.
inline bool strict(const GraphRecord& g) {
  return (g.pState->options & render::kStrict) != 0;
}

// The steps below take the record of a started graph (zggrini, zggrrin) and return 0, a negative
// code or the bytes of a refused allocation, as the entries do; "strict" means the record's
// render::kStrict bit, without which a step skips what it cannot draw and goes on.

// Text and symbols (graph_text.cpp).
// The plot symbols of the requests: one host symbol entry per request and per symbol index used,
// read with ggetsym. -9 when the host cannot give them.
long zggrsym(GraphRecord* pGraph);
// The value stores of the character axes (horizontal, vertical, secondary): each tick text is
// kept with its ordinal, keyed by its first 16 characters, the stores sharing the pool's room.
// -11 for a text met twice, -99, -15 or -10 when a store cannot be started or an entry not added.
long zggsfor(GraphRecord* pGraph, int unused);
// Resolves the attributes of heading `letter` ('D' the first, else the second: font, height,
// colour from the device and the title style) and marks it to be drawn. -16 for a heading
// without text (its mark cleared).
long zggttlf(GraphRecord* pGraph, GraphHeading* pHeading, int letter);
// Sets the host's text attributes from pHeading (null: as they are; bReset: from the defaults
// first) and measures nText bytes of pText into *pBox. -11 when the host cannot set or measure
// them.
long zggstrl(GraphRecord* pGraph, GraphHeading* pHeading, const char* pText, int nText, int bReset,
             host::TextBox* pBox);

// Axes and layout (graph_axes.cpp).
// Scales a numeric axis from its request (host/axis_scale.h) and fills its tick values, texts and
// text boxes. -13 when the request has no range, or the bytes of a refused array.
long zggrsca(GraphRecord* pGraph, GraphAxis* pAxis);
// Completes axis pAxis: its line, label and value-text styles from the device's style (the
// vertical axis first; the others inherit from it), then its values from the variable (kind,
// scale of a numeric axis, value arrays). Without a variable or values: -11 for a strict record,
// else 0.
long zggrsax(GraphRecord* pGraph, GraphAxis* pAxis, PlotVariable* pVariable);
// Draws the axes: lines, major and minor ticks, tick values and labels. -99 without both a
// vertical and a horizontal axis; a failing part fails only a strict record.
long zggrdax(GraphRecord* pGraph);
// Coordinate `which` (0 lowest x, 1 highest x, 2 lowest y, 3 highest y) of a text box whose
// corners are aCorner (x, y pairs), for a text at `angle` degrees.
double zggboxy(const float* aCorner, int which, double angle);
// Turns the record's margins, headings and offsets from the text units into percent of the
// graphics area.
long zggrpct(GraphRecord* pGraph);
// The margins the axis labels, tick values and ticks need, and from them the plot area. A label
// or values that cannot be measured fail a strict record (-11).
long zggrmar(GraphRecord* pGraph);
// Makes the tick texts of pAxis (numbers formatted with the axis format) and measures them: the
// largest width into *pX and height into *pY. -11 without values, texts or boxes.
long zggtbox(GraphRecord* pGraph, GraphAxis* pAxis, double* pX, double* pY);
// The width (*pX) and height (*pY) of a text box of corners aCorner at `angle` degrees; both 0 for
// an angle beyond a full turn.
void zggsize(const float* aCorner, double* pX, double* pY, double angle);

// Drawing (graph_draw.cpp).
// Opens the graph's catalog segment (named by the record) and selects it, or selects the one
// already open; resolves the colours of axes and values. -5 when the segment cannot be opened.
long zggoseg(GraphRecord* pGraph);
// Draws the grid lines at the ticks (with render::kGrid) and the reference lines at the ticks of
// the horizontal and vertical axes that the options ask for.
long zggrdrl(GraphRecord* pGraph);
// Draws one request with its symbol: points, joined lines, needles or steps, clipped to the plot
// area. 0 for a request not drawn (axis 'n'); -11 without values, -10 when a marker cannot be
// drawn, or the bytes of a refused point buffer.
long zggrdrw(GraphRecord* pGraph, PlotRequest* pRequest, host::SymbolEntry* pSymbol);
// The position along a character axis of tick text aText: its ordinal in the axis's value store,
// scaled and offset; -1 when the axis keeps no store or the text is not in it.
double zggapos(GraphAxis* pAxis, ValueStoreControl* pControl, const char* aText);
// Draws the reference lines pRef across pAxis (pOther the axis they run along), with their values
// unless switched off. -11 without lines, -98 when the axis is not drawn or there are no values.
long zggrefl(GraphRecord* pGraph, ReferenceLineRecord* pRef, GraphAxis* pAxis, GraphAxis* pOther);
// Builds and draws the legend: one entry per request or group value, measured and laid out.
// -11 without the group values, or the bytes of a refused array.
long zggrleg(GraphRecord* pGraph);
// Draws the annotation data sets of the graph against the horizontal axis and the vertical or
// secondary axis (those of the secondary axis dropped when it is not drawn); 0 with none. -11
// when annotation was not set up, -99 when the host's annotation fails.
long zggrano(GraphRecord* pGraph);

// Graphics libraries and device catalogs.

// Loads the graphics subroutine libraries once per session (or per collection with bCollect),
// registers their anchor entry and exit routine (mode 0: load only) and initialises the device.
// Returns 0; 1 when a library cannot be installed (message 129/53), the device not initialised
// or the entry not made; -1 when the host's registry refuses it.
int ggsload(host::DeviceRecord* pDevice, int mode, int bCollect);
// The device record of a device entry (name of 8 characters, any case), read completely into a
// host::DeviceCacheEntry of the graphics control record's cache ("__GCB_GRAPH"), or the cached
// one (use count + 1) while the catalog entry's stamp is unchanged and its member open. None for
// a blank name, no control record, no entry in the control record's libraries or the help
// library, a failed allocation (39/1) or open, or a failed read (the host's status logged). More
// than three open members make the host drop one (ggdvdlt).
host::DeviceRecord* ggdvget(const char* aName);
// The device mode word of device entry aName (at byte 256 of its record), looked up as ggdvget
// does; 0 for a null name, an entry not found or a record that cannot be read (the host's status
// logged).
int32_t ggtdvmd(const char* aName);

}  // namespace plots
