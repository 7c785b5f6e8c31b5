#pragma once
// Device graphics: the records the module's graph renderer and the host's device-graphics
// services (host/services_device.def, vectors 125, 126 and 129) both read. Coordinates are
// percent of the device area with the origin lower left; colours are host colour numbers (1 the
// device's first colour); sizes reach the host in percent unless a unit is named. Records the
// host hands out (device record, device context, segment lists) are the host's; the module only
// reads the fields named here and writes those marked "module".

#include <cstddef>
#include <cstdint>

namespace host {

struct MemoryPool;

// Units of `ggl2pct` and of the renderer's text units.
inline constexpr int kUnitPercent = 1;
inline constexpr int kUnitInch = 2;
inline constexpr int kUnitPoint = 3;
inline constexpr int kUnitCell = 4;

// Directions of `ggl2pct` and `ggcell`.
inline constexpr int kDirectionX = 1;
inline constexpr int kDirectionY = 2;

// Cell modes of `ggcell`: 0 down to the grid (spacings, shifts), 1 up to the grid (row and
// first-tick positions), 2 to the nearest grid line (text positions).
inline constexpr int kCellDown = 0;
inline constexpr int kCellUp = 1;
inline constexpr int kCellNearest = 2;

// Line types 1 to 46: 1 solid, 2 to 46 dash patterns (34 the dotted grid line).
inline constexpr int kLineTypeCount = 46;

// A segment entry of a device's segment-list chain (64 bytes; kinds 'D' and 'M' are followed by
// a 24-byte extension). Entries of kind 'F', 'G', 'V' or 'Z' own a buffer.
struct SegmentEntry {
  char kind;
  uint8_t reserved[7];
  void* pBuffer;  // owned buffer (kinds F, G, V, Z), from the host's general allocator
  int64_t nBuffer;
  uint8_t rest[40];
};
static_assert(sizeof(SegmentEntry) == 64);

// One segment list of a device: its buffer, its entries and the next list. Every block comes
// from the host's general allocator; `gpspnot` frees them with free flag 4.
struct SegmentList {
  SegmentList* pNext;
  void* pBuffer;
  int64_t nBuffer;
  uint8_t* pEntries;  // nEntryBytes bytes of entries (64, or 88 for kinds D and M)
  int64_t nEntryBytes;
};

// A device of one output template (`ggznew`).
struct DeviceRecord {
  char aName[8];        // "SVG     " or "PNG     "
  char aCatalogLib[8];  // module: the catalog library, blank for WORK
  char aCatalog[32];    // module: the catalog name, blank-padded
  int32_t nCatalog;     // module
  double hsize, vsize;  // inches; used with flags 0x20 and 0x40
  uint32_t flags;       // 0x8 collection, 0x20 hsize given, 0x40 vsize given, 0x80 COMPLEX font
  uint8_t optionByte;   // 0x8: hand the graphs to output delivery
  int32_t bNewDevice;   // module: set by the template reset
  char aStyle[64];      // module: output-delivery style name ("Styles.X"), blank when none
  int32_t nStyle;
  int32_t aInt[2];     // module: copied from the template entry
  int32_t aSwitch[3];  // module: copied from the template entry
  DeviceRecord* pNextOnEntry;
  double hTextMargin, vTextMargin;          // percent of the device area
  char aTextFont[8], aTitleFont[8];         // blank when the device has none
  double textHeight, titleHeight;           // cells; 0 when none
  char aTextColour[16], aSecondColour[16];  // blank when none
  int32_t bCells;                           // text may be placed on the character cell grid
  int32_t bTextSwitch;                      // device text (hardware fonts)
  int32_t bAcceptsImages;
  int32_t bImageNoted;    // module: note 228/194 written for this device
  char aBackground[256];  // background image path, blank when none
  SegmentList* pSegmentLists;
  const char* zBylineText;  // module: the BY line of the page header
  int32_t nBylineText;
  void* pHost;  // the host's own state of the device
};

// The current device-graphics context (`ggxget`).
struct DeviceContext {
  double cellWidth, cellHeight;  // percent of the device area
  double aspect;                 // device height over width
  int32_t defaultUnit;           // kUnitCell
  int32_t bOdsStyle;             // an output-delivery style is in effect
  double lineWidth;              // module: the current line width
  DeviceRecord* pDevice;
};

// A text box: a text and the four corners of its box measured by `ggstrl` (floats x, y; 0 lower
// left, 1 lower right, 2 upper right, 3 upper left of the unrotated text, relative to the text's
// origin at the lower left, turned by the text angle).
struct TextBox {
  int32_t capacity;
  int32_t length;
  const char* pText;
  float aCorner[8];
  int64_t reserved;
};
static_assert(sizeof(TextBox) == 56);

// Angle and rotation of a text (degrees anticlockwise); `ggstxfm` checks and normalises them.
struct TextTransform {
  double angle;
  double rotation;
};

// String attributes: reset by `ggstri`, completed by `ggstrp`, read by `ggstrl` and `ggstr`.
struct TextAttributes {
  double x, y;     // module: origin of the text (lower left of the unrotated box)
  float height;    // percent of the device height; 0: the device's text height
  float width;     // second size, not used by the host
  int64_t colour;  // colour number; 0 or -1: the device's default
  char aFont[8];   // blank: the device's text font
  uint32_t flags;  // 0x10 set from a heading; low 3 bits alignment (1 left, 2 right, 4 centre)
  TextTransform* pTransform;  // null: unrotated
  TextBox* pBox;
};

// A polyline of `ggpline`: points as (x, y) doubles; a NaN coordinate breaks the line.
struct PolylineDesc {
  int64_t count;
  int32_t style;  // line type 1 to 46
  int32_t width;  // line width
  const double* aPoint;
};

// Markers of `ggpmark`.
struct MarkerDesc {
  int64_t count;
  int32_t symbol;  // symbol number (`ggsymbx`)
  char aName[8];
  char aName2[8];
  float height;  // percent of the device height
  float size;
  const double* aPoint;  // (x, y) pairs; a NaN coordinate draws no marker
};

// A clip rectangle (percent): x0, y0, x1, y1.
struct ClipRect {
  float x0, y0, x1, y1;
};

// One entry of the symbol table (480 bytes), filled by `ggetsym` and completed by the renderer.
struct SymbolEntry {
  float height;  // percent when positive
  float size2;
  int16_t symbol;     // symbol number, -1 none
  int16_t lineStyle;  // 1 to 46
  int16_t lineWidth;
  int16_t reserved0;
  char aColour[16];   // marker colour
  char aColour2[16];  // line colour
  char aAttribute[8];
  char aOptions[4];    // the four option characters before the interpolation code
  char interpolation;  // 'J' join, 'T' step, 'N' needle, ' ' markers only
  char reserved1[3];
  char aSymbolName[8];
  char aName2[8];
  uint8_t rest[480 - 80];
};
static_assert(sizeof(SymbolEntry) == 480);
static_assert(offsetof(SymbolEntry, interpolation) == 60);

// The legend descriptor (912 bytes) that `gglsize` sizes and `ggldraw` draws.
struct LegendDescriptor {
  char aSymbolTableName[8];  // "SYMBOL  "
  SymbolEntry* aSymbol;
  TextBox* aEntry;
  int32_t nEntry;
  int32_t reserved0;
  int64_t formatId;
  int32_t formatWidth;
  char entryKind;         // 'F' formatted numbers, 'C' character values, 'E' one entry per request
  char frameKind;         // 'B'
  int16_t bFrame;         // 1
  const double* aNumber;  // 'F' entries
  int32_t labelCapacity;
  int32_t labelLength;
  const char* pLabel;
  char aName1[16], aName2[16], aName3[16];
  int16_t value1, value2;
  int32_t value32;
  uint32_t options;
  float x0, y0, x1, y1;  // host: the legend's box after `gglsize`
  uint8_t rest[912 - 148];
};
static_assert(sizeof(LegendDescriptor) == 912);

// The annotate request of `ganotat` (120 bytes) and its axis descriptions (1344 bytes).
struct AnnotateAxis {
  int32_t direction;  // 2 horizontal, 1 vertical, 3 secondary vertical
  int32_t valueType;  // 1 numeric, 3 character
  double angle;
  double spacing;
  char kind;  // 'F' numeric, 'C' character
  uint8_t reserved0[7];
  double low, high;  // numeric end values
  uint32_t options;  // 0x20 reversed
  int32_t count;
  const double* aValue;
  double scale, offset;
  int64_t formatId;
  const TextBox* aBox;
  double firstOffset, endOffset;
  double x0, y0;
  double length;
  uint8_t rest[1344 - 136];
};
static_assert(sizeof(AnnotateAxis) == 1344);

struct AnnotateRequest {
  int32_t version;  // 1
  int32_t zero;
  void* pSegmentDescriptor;
  int64_t segmentId;
  const AnnotateAxis* pAxis1;
  const AnnotateAxis* pAxis2;
  double area[4];
  uint64_t hByline;
  uint64_t hAnnotate;
  uint8_t rest[120 - 88];
};
static_assert(sizeof(AnnotateRequest) == 120);

// ---- Device catalog entries (libraries GDEVICE0 to GDEVICE9 and QELHELP, catalog DEVICES,
// entries of type DEV) ----

// The first record of a device catalog entry (264 bytes). The records that follow, in order:
// nDouble doubles (one record); nFeature feature records (one each, `StoredFeatureHead` and a
// text of 12 bytes, or of up to 240 when aVersion reads "version7"); the four buffers whose size is
// positive (one record each); the optional blocks whose switch is set (one record each: block 0 of
// 146 bytes, blocks 1 to 8 of 74); nTrailer 48-byte entries (one record).
struct DeviceEntryMain {
  char aName[8];
  char marker;  // 'X'
  uint8_t reserved0[7];
  double hsize, vsize;  // inches
  int32_t nColumns, nRows;
  char aTextFont[8], aTitleFont[8];
  char aVersion[8];
  int32_t nDouble;
  int32_t nFeature;
  int32_t aBufferSize[4];
  uint8_t aOptional[9];
  uint8_t reserved1[3];
  int32_t nTrailer;
  double textHeight, titleHeight;  // cells
  char aColour[8][16];             // the device's colours, blank when fewer
  uint8_t reserved2[8];
  int32_t value256;
  int32_t reserved3;
};
static_assert(sizeof(DeviceEntryMain) == 264);
static_assert(offsetof(DeviceEntryMain, nDouble) == 64);
static_assert(offsetof(DeviceEntryMain, aOptional) == 88);
static_assert(offsetof(DeviceEntryMain, nTrailer) == 100);
static_assert(offsetof(DeviceEntryMain, value256) == 256);

inline constexpr int kOptionalBlocks = 9;
inline constexpr int kFirstBlockBytes = 146;
inline constexpr int kBlockBytes = 74;
inline constexpr int kTrailerBytes = 48;
inline constexpr int kFeatureText = 240;
inline constexpr int kStoredFeatureBytes = 28;
inline constexpr int kStoredFeatureMax = 279;

// A feature record: these 16 bytes, then its text: 12 bytes in an older entry (28 in all), 0 to
// 240 bytes in a "version7" entry (the record's length tells how many).
struct StoredFeatureHead {
  int32_t code;
  int32_t kind;
  double value;
};
static_assert(sizeof(StoredFeatureHead) == 16);
inline constexpr int kStoredFeatureText = 12;

// A feature entry as read (272 bytes): the text blank-filled to 240 characters.
struct DeviceFeature {
  int32_t code;
  int32_t kind;
  double value;
  int32_t nText;
  uint8_t reserved[12];
  char aText[kFeatureText];
};
static_assert(sizeof(DeviceFeature) == 272);

// A device entry read by the module's `ggdvget` and kept in the cache chain of the graphics
// control record. Every array comes from the host's general allocator.
struct DeviceCacheEntry {
  DeviceCacheEntry* pNext;
  DeviceCacheEntry* pPrev;
  char aName[8];        // upper case, blank-padded
  DeviceRecord record;  // set up by ggdinit, completed from the main record
  DeviceEntryMain main;
  double* aDouble;
  DeviceFeature* aFeature;
  int32_t nFeatureRead;  // feature entries read (the reading may stop early)
  uint8_t* aBuffer[4];
  uint8_t aBlock0[kFirstBlockBytes];
  uint8_t aBlock[8][kBlockBytes];
  uint8_t* aTrailer;
  uint64_t hMember;  // the open member; 0 when none (read failure, or dropped by ggdvdlt)
  int16_t iLibrary;  // 0 to 9 the control record's libraries, 10 the help library
  int16_t useCount;
  double stamp;  // the entry's modification stamp (xlminfo item 10)
};

// The graphics control record, registered under "__GCB_GRAPH" in the name list.
struct GraphicsControl {
  int32_t nLibrary;          // device libraries searched before the help library (at most 10)
  char aLibrary[10][8];      // "GDEVICE0" ...
  DeviceCacheEntry* pCache;  // the cache chain, newest first
  int32_t nOpenMembers;
};

// One drawn graph in the list of its output template (104 bytes, from the renderer's work pool
// 2); the lists are handed to the output manager by method 4966.
struct GraphDescriptor {
  float area[2];  // width and height of the graph's area, percent of the device
  int32_t nName;
  char aName[64];  // the catalog entry's name (the user name), blank-padded
  int32_t kind;    // 8
  int64_t segmentId;
  void* pDescription;  // RPX text: the graph's description
  void* pName;         // RPX text: the graph's name
};
static_assert(sizeof(GraphDescriptor) == 104);
static_assert(offsetof(GraphDescriptor, kind) == 76);
static_assert(offsetof(GraphDescriptor, pName) == 96);

// What a graph of device graphics shows, for the report (`describe_graph`): the kind of plot, its
// parameter, the iterations or lags it covers and its two axes as laid out. The texts are not
// null-terminated; every pointer is read during the call only.
struct GraphAxisFacts {
  const char* pLabel;   // the axis label
  int32_t nLabel;       // its length
  int32_t nTick;        // tick values
  const double* aTick;  // in axis order, from the lowest
};
static_assert(sizeof(GraphAxisFacts) == 24);
static_assert(offsetof(GraphAxisFacts, aTick) == 16);

inline constexpr int32_t kGraphTrace = 1;            // a trace plot
inline constexpr int32_t kGraphAutocorrelation = 2;  // an autocorrelation plot

struct GraphFacts {
  int32_t kind;        // kGraphTrace or kGraphAutocorrelation
  int32_t bBand;       // an autocorrelation plot's confidence band is drawn
  const char* pName;   // the parameter's name ("Mean(Ozone)")
  int32_t nName;       // its length
  double first, last;  // the first and last iteration or lag plotted
  GraphAxisFacts x, y;
};
static_assert(sizeof(GraphFacts) == 88);
static_assert(offsetof(GraphFacts, first) == 24);
static_assert(offsetof(GraphFacts, x) == 40);
static_assert(offsetof(GraphFacts, y) == 64);

// An entry of the output manager's template list (one open output destination).
struct OutputTemplateEntry {
  char aText[32];
  int32_t nText;
  char aDevice[8];
  int32_t nDevice;
  double hsize, vsize;  // inches, used when positive
  char aStyle[64];
  int32_t nStyle;
  DeviceRecord* pDevices;
  int32_t aSwitch[3];
  int32_t aInt[2];
};

// The output manager's template list (method 2385, attribute 4964 of type 7): its entries.
struct OutputTemplateList {
  int32_t count;
  OutputTemplateEntry* aEntry;
};

// Output-delivery methods and attributes of the template list.
inline constexpr int kMethodTemplateList = 2385;
inline constexpr int kMethodHandOver = 4966;
inline constexpr int kMethodReleaseList = 4968;
inline constexpr uint16_t kAttrTemplateList = 4964;
// Method 4966: 4964 the template list, then per template one 4967 of type 7: the array of its
// GraphDescriptor pointers at 8, their count at 16, the OutputTemplateEntry at 24.
inline constexpr uint16_t kAttrGraphArrays = 4967;

// Statuses of the device-graphics services.
inline constexpr int kGraphicsOk = 0;
inline constexpr int kGraphicsNoDevice = static_cast<int>(0x80070001);     // device not available
inline constexpr int kGraphicsWriteFailed = static_cast<int>(0x80070002);  // entry not written
inline constexpr int kGraphicsBadArgument = static_cast<int>(0x80070003);
inline constexpr int kGraphicsNotOpen = static_cast<int>(0x80070004);   // no segment open
inline constexpr int kGraphicsNotFound = static_cast<int>(0x80070005);  // no such entry or name

// A name of the name list that is not there.
inline constexpr int kNameNotListed = static_cast<int>(0x80008026);

// `xlmread`: the end of a member under mask 0x803fffff.
inline constexpr int kMemberEnd = 0x1c00a;
inline constexpr uint32_t kMemberStatusMask = 0x803fffff;

}  // namespace host
