#pragma once
// The records of the graph renderer (private to plots/): the GraphRecord with its state, axes,
// requests, headings, legend, reference lines and value stores, and the renderer's internal
// steps. Storage: the record and its parts come from the record's own pool (zero-filled); per
// template arrays from work pool 1 of the state, the template map from work pool 2.

#include <cfloat>
#include <cstdint>

#include "host/device.h"
#include "host/types.h"
#include "plots/graph.h"
#include "plots/scale.h"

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

int zforset(ValueStore* pStore, uint8_t** ppBuffer, host::MemoryPool** ppPool, int64_t perPage,
            int entrySize, int keyLength, int keyPosition);
int zforfnd(ValueStore* pStore, const void* pEntry, void** ppNode);
int zforbld(ValueStore* pStore, const void* pEntry, void** ppNode);
int zforwrt(ValueStore* pStore);
int zforrdt(ValueStore* pStore, int iPage);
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
  ScaleRequest* pScale;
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

// Zero-filled storage from a pool; null when refused.
void* pool_zero(host::MemoryPool* pPool, int64_t nBytes);
// The record's strict bit.
inline bool strict(const GraphRecord& g) {
  return (g.pState->options & render::kStrict) != 0;
}

long zggrsym(GraphRecord* pGraph);
long zggsfor(GraphRecord* pGraph, int unused);
long zggttlf(GraphRecord* pGraph, GraphHeading* pHeading, int letter);
long zggstrl(GraphRecord* pGraph, GraphHeading* pHeading, const char* pText, int nText, int bReset,
             host::TextBox* pBox);

long zggrsca(GraphRecord* pGraph, GraphAxis* pAxis);
long zggrsax(GraphRecord* pGraph, GraphAxis* pAxis, PlotVariable* pVariable);
long zggrdax(GraphRecord* pGraph);
double zggboxy(const float* aCorner, int which, double angle);

long zggrpct(GraphRecord* pGraph);
long zggrmar(GraphRecord* pGraph);
long zggtbox(GraphRecord* pGraph, GraphAxis* pAxis, double* pX, double* pY);
void zggsize(const float* aCorner, double* pX, double* pY, double angle);

long zggoseg(GraphRecord* pGraph);
long zggrdrl(GraphRecord* pGraph);
long zggrdrw(GraphRecord* pGraph, PlotRequest* pRequest, host::SymbolEntry* pSymbol);
double zggapos(GraphAxis* pAxis, ValueStoreControl* pControl, const char* aText);
long zggrefl(GraphRecord* pGraph, ReferenceLineRecord* pRef, GraphAxis* pAxis, GraphAxis* pOther);

long zggrleg(GraphRecord* pGraph);
long zggrano(GraphRecord* pGraph);

// Graphics libraries and device catalogs.
int ggsload(host::DeviceRecord* pDevice, int mode, int bCollect);
// The device record of a device entry (name of 8 characters, any case), read completely into a
// host::DeviceCacheEntry of the graphics control record's cache ("__GCB_GRAPH"), or the cached
// one (use count + 1) while the catalog entry's stamp is unchanged and its member open. None for
// a blank name, no control record, no entry in the control record's libraries or the help
// library, a failed allocation (39/1) or open, or a failed read (the host's status logged). More
// than three open members make the host drop one (ggdvdlt).
host::DeviceRecord* ggdvget(const char* aName);
int32_t ggtdvmd(const char* aName);

}  // namespace plots
