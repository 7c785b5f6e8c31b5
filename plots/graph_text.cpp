// Symbols, value formats, headings and the formatted-value store of the graph renderer: the
// symbol table of the requests (zggrsym), the value stores of character axes (zggsfor, zfor*),
// the heading layout (zggttlf) and the text attribute set-up (zggstrl). Called by zggrset and
// zggrplt.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/services.h"
#include "host/tree_node.h"
#include "plots/graph_record.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace plots {

namespace {

// True when vzatl reports the n bytes as blank. Fixed-width fields carry no terminator, so
// blankness is tested over exactly n bytes.
bool blank_field(const char* p, int n) {
  return record::vzatl(' ', p, n) != 0;
}

// Applies a request's own settings to its symbol entry; a blank or unset field keeps the host's.
void apply_request(const PlotRequest& r, host::SymbolEntry& e) {
  // Only positive settings override the host entry; zero or negative keeps what the host symbol
  // table gave.
  if (r.symbolHeight > 0) e.height = r.symbolHeight;
  if (r.size2 > 0) e.size2 = r.size2;
  if (r.lineWidth > 0) e.lineWidth = r.lineWidth;
  // A line style outside 1 to kLineTypeCount is ignored rather than clamped.
  if (r.lineStyle >= 1 && r.lineStyle <= host::kLineTypeCount) e.lineStyle = r.lineStyle;
  if (!blank_field(r.aColour, 16)) std::memcpy(e.aColour, r.aColour, 16);
  if (!blank_field(r.aColour2, 16)) std::memcpy(e.aColour2, r.aColour2, 16);
  if (!blank_field(r.aAttribute, 8)) std::memcpy(e.aAttribute, r.aAttribute, 8);
  if (!blank_field(r.aSymbol, 8)) {
    std::memcpy(e.aSymbolName, r.aSymbol, 8);
    // The name "NONE    " gives symbol -1; any other name goes through ggsymbx.
    e.symbol = std::memcmp(r.aSymbol, "NONE    ", 8) == 0
                   ? int16_t{-1}
                   : static_cast<int16_t>(host::ggsymbx(r.aSymbol, e.size2));
  }
  // '0' marks an unset interpolation, so the host's value stays.
  if (r.interpolation != '0') e.interpolation = r.interpolation;
}

}  // namespace

// Builds a table of n + f entries. The first n belong to the requests, and the f after them hold
// the host's symbols, where f is the larger of n and the highest symbolIndex. Example: three
// requests with indices 0, 5 and 0 give f = 5 and 8 entries. Request 1 copies entry 3+5-1 = 7.
// Then requests 0 and 2 take the first unused host symbols, 1 and 2. Returns 0, -9 when the host
// symbols cannot be read, or the byte count needed when allocation fails.
long zggrsym(GraphRecord* g) {
  GraphState& st = *g->pState;
  const int n = g->nRequest;
  int f = n;
  for (int i = 0; i < n; ++i) f = std::max<int>(f, g->aRequest[i].symbolIndex);
  // The table is reallocated only when it is absent or too small. Otherwise the reused entries are
  // zeroed so nothing from an earlier call survives.
  if (st.aSymbol == nullptr || st.nSymbolCapacity < n + f) {
    st.aSymbol = static_cast<host::SymbolEntry*>(
        pool_zero(g->pPool, static_cast<int64_t>(sizeof(host::SymbolEntry)) * (n + f)));
    // A positive return is the byte size that could not be allocated, not an error code.
    if (st.aSymbol == nullptr) return static_cast<long>(sizeof(host::SymbolEntry)) * (n + f);
    st.nSymbolCapacity = n + f;
  } else {
    std::memset(st.aSymbol, 0, sizeof(host::SymbolEntry) * static_cast<size_t>(n + f));
  }
  std::vector<int16_t> aUsed(static_cast<size_t>(f), 0);
  // Host symbols 1..f land after the request slots, at entries n..n+f-1.
  if (host::ggetsym(0, f, st.aSymbol + n) != 0) return -9;
  // Explicit indices are handled first so their host symbols are marked used before free ones are
  // handed out.
  for (int i = 0; i < n; ++i) {
    const PlotRequest& r = g->aRequest[i];
    if (r.symbolIndex <= 0) continue;
    st.aSymbol[i] = st.aSymbol[n + r.symbolIndex - 1];
    apply_request(r, st.aSymbol[i]);
    aUsed[static_cast<size_t>(r.symbolIndex - 1)] = 1;
  }
  int iNext = 0;
  for (int i = 0; i < n; ++i) {
    PlotRequest& r = g->aRequest[i];
    if (r.symbolIndex > 0) continue;
    while (iNext < f && aUsed[static_cast<size_t>(iNext)]) ++iNext;
    // Once every host symbol is taken, the remaining requests keep zeroed entries and their
    // symbolIndex stays unset.
    if (iNext >= f) break;
    st.aSymbol[i] = st.aSymbol[n + iNext];
    apply_request(r, st.aSymbol[i]);
    // The assigned symbol is written back to the request as a 1-based index.
    r.symbolIndex = static_cast<int16_t>(iNext + 1);
    aUsed[static_cast<size_t>(iNext)] = 1;
  }
  return 0;
}

// Gives each present character axis (value kind 2) a formatted-value store: H and V, plus S only
// with the secondary-axis option. Each axis value gets one 64-byte entry.
long zggsfor(GraphRecord* g, int) {
  GraphState& st = *g->pState;
  const int aAxis[3] = {kH, kV, kS};
  int64_t total = 0;
  for (int iAxis : aAxis) {
    const GraphAxis& axis = g->aAxis[iAxis];
    if (!axis.bPresent || axis.pValues == nullptr || axis.pValues->kind != 2) continue;
    if (iAxis == kS && !(st.options & render::kSecondaryAxis)) continue;
    total += 64 * int64_t{std::max(axis.pValues->nValue, 0)};
  }
  // No character axis, so no store is built.
  if (total == 0) return 0;
  const int64_t available = host::xmsize(g->pPool);
  // When total demand passes 80% of the pool's size, every page is scaled by available/total.
  // Example: 100 values need 6400 bytes; with 4000 available, share = 0.625, and that axis gets
  // 4000 bytes, or 62 entries per page.
  const double share = total > 0.8 * static_cast<double>(available)
                           ? static_cast<double>(available) / static_cast<double>(total)
                           : 1.0;
  for (int iAxis : aAxis) {
    GraphAxis& axis = g->aAxis[iAxis];
    if (!axis.bPresent || axis.pValues == nullptr || axis.pValues->kind != 2) continue;
    if (iAxis == kS && !(st.options & render::kSecondaryAxis)) continue;
    ValueStoreControl& control = st.aControl[iAxis];
    const int64_t nBytes = static_cast<int64_t>(64.0 * axis.pValues->nValue * share);
    uint8_t* pBuffer = nullptr;
    host::MemoryPool* pPool = nullptr;
    const int set =
        zforset(&control.store, &pBuffer, &pPool, std::max<int64_t>(nBytes / 64, 1), 64, 16, 28);
    if (set == -3) return -99;
    if (set == -2) return -15;
    if (set != 0) return -10;
    // Marks the store as built so its owner knows to release it.
    control.bStore = true;
    for (int i = 0; i < axis.pValues->nValue; ++i) {
      uint8_t aEntry[64];
      // Entry layout: blanks, the ordinal in bytes 24..27, and the 32-byte value text from byte
      // 28. zforbld overwrites the leading bytes with tree links.
      std::memset(aEntry, ' ', sizeof aEntry);
      const int32_t ordinal = i;
      std::memcpy(aEntry + 24, &ordinal, 4);
      std::memcpy(aEntry + 28, axis.pValues->aText + static_cast<ptrdiff_t>(i) * 32, 32);
      void* pNode = nullptr;
      const int built = zforbld(&control.store, aEntry, &pNode);
      // A return of 0 means an entry with the same first 16 text bytes already exists. Two values
      // sharing that key fail with -11.
      if (built == 0) return -11;
      if (built == -2) return -15;
      if (built == -1) return -10;
    }
  }
  return 0;
}

// Fills the shared text attributes from a heading, when one is given, and measures the text into
// pBox, when text is given. bReset first restores the defaults through ggstri. Returns 0, or -11
// when the host calls fail.
long zggstrl(GraphRecord* g, GraphHeading* pHeading, const char* pText, int nText, int bReset,
             host::TextBox* pBox) {
  GraphState& st = *g->pState;
  host::TextAttributes& attr = st.text;
  if (bReset) host::ggstri(&attr);
  if (pHeading != nullptr) {
    attr.colour = pHeading->colour;
    attr.height = pHeading->height;
    attr.width = pHeading->width;
    std::memcpy(attr.aFont, pHeading->aFont, 8);
    attr.flags |= 0x10;
    attr.pTransform = nullptr;
    // A transform is set up only for a rotated or angled heading; otherwise pTransform stays null.
    if (pHeading->angle != 0 || pHeading->rotation != 0) {
      st.transform.angle = pHeading->angle;
      st.transform.rotation = pHeading->rotation;
      // When the transform is refused, a strict graph fails. Otherwise the heading is drawn
      // unrotated and its angles are zeroed so later calls agree.
      if (host::ggstxfm(&attr, &st.transform) != 0) {
        if (strict(*g)) return -11;
        pHeading->angle = pHeading->rotation = 0;
        attr.pTransform = nullptr;
      } else {
        // ggstxfm may adjust the angles, so the heading keeps the values actually applied.
        pHeading->angle = st.transform.angle;
        pHeading->rotation = st.transform.rotation;
      }
    }
    if (host::ggstrp(&attr) != 0) return -11;
  }
  if (pText != nullptr && nText >= 1) {
    host::TextBox box{};
    // Without a caller box, the text is measured into a local box and the result is dropped. This
    // still runs ggstrl on the attributes.
    host::TextBox* pOut = pBox != nullptr ? pBox : &box;
    pOut->pText = pText;
    pOut->length = nText;
    if (host::ggstrl(&attr, pText, nText, pOut) != 0) return -11;
  }
  return 0;
}

namespace {

// The GraphTitleText element of the device's output style: its colour (1 when it has none), font
// (blank when it has none) and height (0 when it has none). A device without a style has none.
struct StyleTitleText {
  int64_t colour = 1;
  char aFont[8];
  float height = 0;
};
StyleTitleText style_title_text(const host::DeviceRecord& device,
                                const host::DeviceContext& context) {
  StyleTitleText style;
  std::memset(style.aFont, ' ', 8);
  if (context.bOdsStyle) {
    // A zero return from grpxclr means the style has no colour, so the default 1 is restored.
    if (host::grpxclr(device.aStyle, "GraphTitleText", 14, &style.colour) == 0) style.colour = 1;
    host::grpxfont(device.aStyle, "GraphTitleText", 14, style.aFont, &style.height);
  }
  return style;
}

// The font of a heading that names none (8 characters): a title-like heading takes the style's,
// then the device's title font, else hardware text; any other the device's text font, its title
// font, the style's, else a stroked font.
const char* default_heading_font(const host::DeviceRecord& device, const StyleTitleText& style,
                                 bool bTitleLike) {
  if (bTitleLike) {
    // The result may point into style, so it must be copied before style goes out of scope, as
    // zggttlf does at once.
    return !blank_field(style.aFont, 8)         ? style.aFont
           : !blank_field(device.aTitleFont, 8) ? device.aTitleFont
                                                : "NONE    ";
  }
  return !blank_field(device.aTextFont, 8)    ? device.aTextFont
         : !blank_field(device.aTitleFont, 8) ? device.aTitleFont
         : !blank_field(style.aFont, 8)       ? style.aFont
         : (device.flags & 0x80)              ? "COMPLEX "
                                              : "SWISS   ";
}

// The height of a heading that gives none: a title-like heading takes the style's, then the
// device's title height in cells, else one cell; any other the device's text height, its title
// height, the style's, else two cells.
float default_heading_height(const host::DeviceRecord& device, double cell,
                             const StyleTitleText& style, bool bTitleLike) {
  if (bTitleLike) {
    // Example: with no style height, titleHeight 2 and a 10-unit cell give a height of 20.
    return style.height > 0         ? style.height
           : device.titleHeight > 0 ? static_cast<float>(device.titleHeight * cell)
                                    : static_cast<float>(cell);
  }
  return device.textHeight > 0    ? static_cast<float>(device.textHeight * cell)
         : device.titleHeight > 0 ? static_cast<float>(device.titleHeight * cell)
         : style.height > 0       ? style.height
                                  : static_cast<float>(2 * cell);
}

// The colour number of a heading: its own colour name, else the device's text colour, its second
// colour, or the style's (never below 1).
int64_t heading_colour(const GraphHeading& h, const host::DeviceRecord& device,
                       int64_t styleColour) {
  // A heading's own colour name is returned as ggcnum gives it; only the fallbacks are raised to
  // at least 1.
  if (!blank_field(h.aColour, 16)) return host::ggcnum(0, h.aColour);
  const int64_t colour = !blank_field(device.aTextColour, 16) ? host::ggcnum(0, device.aTextColour)
                         : !blank_field(device.aSecondColour, 16)
                             ? host::ggcnum(0, device.aSecondColour)
                             : styleColour;
  return colour <= 0 ? 1 : colour;
}

// Measures a heading into *pWidth; one wider than the available width is drawn smaller, by a
// factor that never falls to 0 or below, and measured again. False when the text cannot be
// measured.
bool fit_heading(GraphRecord* g, GraphHeading* h, double available, double* pWidth) {
  host::TextBox box{};
  // Attributes are reset and rebuilt from the heading on each measurement, so the shrunken height
  // takes effect.
  if (zggstrl(g, h, h->pText, h->nText, 1, &box) != 0) return false;
  double width = box.aCorner[2] - box.aCorner[0];
  if (width > available && width > 0) {
    // Example: available 100 and width 125 give a factor of 0.79, so height 10 becomes 7.9. The
    // floor of 0.05 stops a very wide heading from collapsing. Only one retry is made, so the
    // result can still exceed the available width.
    const double factor = std::max(available / width - 0.01, 0.05);
    h->height = static_cast<float>(h->height * factor);
    if (zggstrl(g, h, h->pText, h->nText, 1, &box) != 0) return false;
    width = box.aCorner[2] - box.aCorner[0];
  }
  *pWidth = width;
  return true;
}

// Stands a measured heading at the top of the area, justified across the available width (on
// whole cells for a cell-based heading), and lowers the top of the area to it.
void place_heading(GraphState& st, GraphHeading* h, double margin, double available, double width) {
  // Example: area from 0 to 120 with margin 10 gives available 100. A centred heading of width 60
  // starts at 0 + 20 + 10 = 30.
  const double x = h->justify == 'L'   ? st.area[0] + margin
                   : h->justify == 'R' ? st.area[0] + available + margin - width
                                       : st.area[0] + (available - width) / 2 + margin;
  double y = st.area[3] - h->height;
  h->x = x;
  h->y = y;
  // Both coordinates snap to the nearest cell, and the snapped y also becomes the new top.
  if (h->bCells) {
    h->x = host::ggcell(0, host::kDirectionX, host::kCellNearest, x);
    h->y = y = host::ggcell(0, host::kDirectionY, host::kCellNearest, y);
  }
  // Lowering the top makes the next heading stack below this one.
  st.area[3] = y;
}

}  // namespace

// Lays out one heading. Letter 'D' uses the first-heading flag, and any other letter the second.
// Empty text, or text that cannot be measured, clears the flag and returns -16.
long zggttlf(GraphRecord* g, GraphHeading* h, int letter) {
  GraphState& st = *g->pState;
  const uint32_t flag = letter == 'D' ? stateflag::kFirstHeading : stateflag::kSecondHeading;
  if (h->nText <= 0 || h->pText == nullptr) {
    st.flags &= ~flag;
    return -16;
  }
  h->angle = h->rotation = 0;
  // Title-like defaults apply only to a non-'D' heading while title lines exist.
  const bool bTitleLike = letter != 'D' && st.nTitleLines != 0;
  const host::DeviceRecord& device = *st.pDevice;
  const host::DeviceContext& context = *st.pContext;
  const StyleTitleText style = style_title_text(device, context);
  if (blank_field(h->aFont, 8)) {
    std::memcpy(h->aFont, default_heading_font(device, style, bTitleLike), 8);
  }
  // "NONE    " or any font starting "HW" counts as hardware text.
  const bool bHardware =
      std::memcmp(h->aFont, "NONE    ", 8) == 0 || std::memcmp(h->aFont, "HW", 2) == 0;
  // The negated test also replaces a NaN height.
  if (!(h->height > 0)) {
    h->height = default_heading_height(device, context.cellHeight, style, bTitleLike);
  }
  h->colour = heading_colour(*h, device, style.colour);
  // Cell positioning survives only for hardware text on a cell-based device.
  h->bCells = bHardware && device.bCells ? h->bCells : 0;
  const double margin = device.hTextMargin;
  const double available = st.area[2] - st.area[0] - 2 * margin;
  double width = 0;
  if (!fit_heading(g, h, available, &width)) {
    st.flags &= ~flag;
    return -16;
  }
  place_heading(st, h, margin, available, width);
  return 0;
}

// ---- The formatted-value store ----

int zforset(ValueStore* s, uint8_t** ppBuffer, host::MemoryPool** ppPool, int64_t perPage,
            int entrySize, int keyLength, int keyPosition) {
  // Sets up an empty store. It zeros every field, so a store still holding a spill file or own
  // pool must go through zforend first. Returns -3 on bad arguments and -1 when pool or buffer
  // allocation fails.
  if (s == nullptr || perPage < 1 || entrySize < 1) return -3;
  std::memset(s, 0, sizeof *s);
  s->keyLength = keyLength;
  s->keyPosition = keyPosition;
  s->entrySize = entrySize;
  s->perPage = perPage;
  // Example: 62 entries of 64 bytes make a 3968-byte page.
  s->pageBytes = perPage * entrySize;
  if (ppPool == nullptr || *ppPool == nullptr) {
    // Its own pool is one page plus 1024 bytes. bOwnPool lets zforend delete it.
    s->pPool = host::xmpoolc("VALUESTORE", s->pageBytes + 1024, 2);
    if (s->pPool == nullptr) return -1;
    s->bOwnPool = 1;
    if (ppPool != nullptr) *ppPool = s->pPool;
  } else {
    s->pPool = *ppPool;
  }
  if (ppBuffer == nullptr || *ppBuffer == nullptr) {
    // One page buffer is shared by all pages, so only the page named by pLoaded is resident.
    s->pBuffer = static_cast<uint8_t*>(pool_zero(s->pPool, s->pageBytes));
    if (s->pBuffer == nullptr) return -1;
    if (ppBuffer != nullptr) *ppBuffer = s->pBuffer;
  } else {
    s->pBuffer = *ppBuffer;
  }
  return 0;
}

// Writes the resident page to the spill file at iPage * pageBytes. The utility file is opened on
// first use. Returns -1 with nothing loaded and -2 on any I/O failure.
int zforwrt(ValueStore* s) {
  if (s == nullptr || s->pLoaded == nullptr) return -1;
  if (s->hSpill == 0) {
    host::UtilityOpenRequest request{};
    std::memset(request.aLibrary, ' ', 8);
    std::memcpy(request.aMemberType, "UTILITY ", 8);
    request.options = 0x84000008;
    request.options2 = 1;
    if (host::xcopen(&s->hSpill, &request) != 0) {
      s->hSpill = 0;
      return -2;
    }
  }
  // New pages are pushed at the head of the list, so pPages is the newest and only partly filled.
  // Only its nUsed entries are written.
  const bool bLast = s->pLoaded == s->pPages;
  const int64_t nBytes = bLast ? s->nUsed * s->entrySize : s->pageBytes;
  if (host::xcpoint(s->hSpill, int64_t{s->pLoaded->iPage} * s->pageBytes) != 0) return -2;
  if (host::xcwrite(s->hSpill, s->pBuffer, static_cast<int>(nBytes)) != 0) return -2;
  s->bDirty = 0;
  return 0;
}

// Loads page iPage into the shared buffer. Callers must first write back a dirty resident page, as
// zforfnd and zforbld do, or its changes are overwritten.
int zforrdt(ValueStore* s, int iPage) {
  if (s == nullptr || iPage < 0 || iPage >= s->nPage) return -1;
  PageNode* pNode = s->pPages;
  while (pNode != nullptr && pNode->iPage != iPage) pNode = pNode->pNext;
  if (pNode == nullptr) return -1;
  const bool bLast = pNode == s->pPages;
  const int64_t nBytes = bLast ? s->nUsed * s->entrySize : s->pageBytes;
  if (host::xcpoint(s->hSpill, int64_t{iPage} * s->pageBytes) != 0) return -2;
  if (host::xcread(s->hSpill, s->pBuffer, static_cast<int>(nBytes)) != 0) return -2;
  // pLoaded moves only after a successful read.
  s->pLoaded = pNode;
  return 0;
}

// Searches the resident page's tree, then the other pages in list order, wrapping to the head.
// Each tree's nodes sit in the buffer, so a page must be loaded before its tree is searched.
// Example: pages 2→1→0 with 1 resident search 1, 0, then 2. Returns 0 when found, leaving that
// page resident, 1 when absent and -2 on I/O failure.
int zforfnd(ValueStore* s, const void* pEntry, void** ppNode) {
  if (ppNode != nullptr) *ppNode = nullptr;
  if (s == nullptr || s->nPage == 0 || s->pLoaded == nullptr) return 1;
  void* pFound = host::ztrefnd(&s->pLoaded->pRoot, pEntry, s->keyLength, s->keyPosition);
  for (int k = 1; pFound == nullptr && k < s->nPage; ++k) {
    if (s->bDirty && zforwrt(s) != 0) return -2;
    PageNode* pNext = s->pLoaded->pNext != nullptr ? s->pLoaded->pNext : s->pPages;
    if (zforrdt(s, pNext->iPage) != 0) return -2;
    pFound = host::ztrefnd(&s->pLoaded->pRoot, pEntry, s->keyLength, s->keyPosition);
  }
  if (pFound == nullptr) return 1;
  if (ppNode != nullptr) *ppNode = pFound;
  return 0;
}

// Returns 0 with the existing node when the key is present, 1 after inserting, -1 when no page
// node can be allocated and -2 on I/O failure.
int zforbld(ValueStore* s, const void* pEntry, void** ppNode) {
  const int found = zforfnd(s, pEntry, ppNode);
  if (found == 0) return 0;
  if (found < 0) return -2;
  uint8_t* pSlot = nullptr;
  // An entry goes into the newest page while it has room, loading that page first if another is
  // resident.
  if (s->nPage > 0 && s->nUsed < s->perPage) {
    if (s->pLoaded != s->pPages) {
      if (s->bDirty && zforwrt(s) != 0) return -2;
      if (zforrdt(s, s->pPages->iPage) != 0) return -2;
    }
    pSlot = s->pBuffer + s->nUsed * s->entrySize;
    ++s->nUsed;
  } else {
    // A new page reuses the buffer, so a dirty resident page is written out first.
    if (s->nPage > 0 && s->bDirty && zforwrt(s) != 0) return -2;
    auto* pNode = static_cast<PageNode*>(pool_zero(s->pPool, sizeof(PageNode)));
    if (pNode == nullptr) return -1;
    pNode->iPage = s->nPage++;
    pNode->pNext = s->pPages;
    s->pPages = pNode;
    s->pLoaded = pNode;
    pSlot = s->pBuffer;
    s->nUsed = 1;
  }
  std::memcpy(pSlot, pEntry, static_cast<size_t>(s->entrySize));
  // The leading bytes of the copied entry are cleared for the tree node header, so callers keep
  // their data past it.
  std::memset(pSlot, 0, sizeof(host::BalancedTreeNode));
  s->pLast = pSlot;
  void* pNode = host::ztrebld(&s->pLoaded->pRoot, pSlot, s->keyLength, s->keyPosition);
  if (ppNode != nullptr) *ppNode = pNode;
  s->bDirty = 1;
  return 1;
}

// Closes and deletes the spill file and frees an owned pool, which also holds the page buffer.
// Returns -2 when the close fails, but the handles are cleared either way.
int zforend(ValueStore* s) {
  if (s == nullptr) return 0;
  int result = 0;
  if (s->hSpill != 0 && host::xcclose(s->hSpill, host::kUtilityDelete) != 0) result = -2;
  s->hSpill = 0;
  if (s->bOwnPool && s->pPool != nullptr) host::xmpoold(s->pPool);
  s->pPool = nullptr;
  s->bOwnPool = 0;
  return result;
}

}  // namespace plots
