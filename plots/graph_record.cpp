// The graph record lifecycle: zggrini creates a record with its pools and asks the output
// manager for the template list; zggrrin resets it per template and starts the device; zggrset
// lays it out after the caller filled it; zggrplt draws it into a catalog segment; zggrags hands
// the graphs over; zggrend releases everything. Called by the device-graphics plots.

#include "plots/graph_record.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/message_names.h"
#include "host/rpx_protocol.h"
#include "host/services.h"
#include "output/rpx.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/host_bridge.h"

namespace plots {

namespace {

using namespace render;
using namespace stateflag;
using host::RpxAttribute;

// Pools other than the record's own that a caller may hand over (never used as the record pool).
bool is_private_pool(host::MemoryPool* pPool) {
  const host::HostAnchor* pAnchor = v_global_gcb_anchor;
  return pPool != nullptr && pPool != pAnchor->pGeneralPool && pPool != pAnchor->pScratchPool;
}

void blank(char* p, size_t n) {
  std::memset(p, ' ', n);
}

// Releases the record when a failing call has bit 30 set.
long fail(GraphRecord** ppGraph, long code) {
  if (*ppGraph != nullptr && ((*ppGraph)->options & kReleaseOnFailure)) zggrend(ppGraph);
  return code;
}

void set_error(GraphRecord* g, int16_t category, int16_t detail) {
  g->errorCategory = category;
  g->errorDetail = detail;
}

void reset_heading(GraphHeading* p) {
  std::memset(p, 0, sizeof *p);
  p->colour = -1;
  blank(p->aColour, 16);
  blank(p->aFont, 8);
  p->justify = 'C';
}

// ---- The graph lists of the templates (collections of the output manager) ----

RpxAttribute pointer_attr(uint16_t code, const void* p) {
  RpxAttribute a{};
  a.code = code;
  a.type = host::rpxtype::kPointer;
  a.value = reinterpret_cast<uint64_t>(p);
  return a;
}

// The key of a template's list: its text with "(" and ")" turned into "_", as an RPX text.
void* template_key(const host::OutputTemplateEntry& entry) {
  char aText[32];
  const int n = std::clamp(entry.nText, 0, 32);
  std::memcpy(aText, entry.aText, static_cast<size_t>(n));
  record::wzstrns(aText, n, "__", "()", 2);
  return host::rpxtxt(aText, n);
}

// A new collection ("associativearray" or "list") on work pool 2; null when refused.
host::HostObject* make_collection(GraphRecord* g, const char* zKind) {
  RpxAttribute aAttr[4] = {
      output::literal_attr(host::rpxcode::kClass, "collection", 10),
      output::literal_attr(host::rpxcode::kSubclass, zKind, static_cast<int>(std::strlen(zKind))),
      output::handle_attr(host::rpxcode::kOutHandle, nullptr),
      pointer_attr(host::rpxcode::kPool, g->pState->pWork2)};
  if (record::wobmth(g->pManager, nullptr, host::rpxmethod::kCreate, 4, aAttr) < 0) return nullptr;
  return reinterpret_cast<host::HostObject*>(aAttr[2].value);
}

// The list of the template whose key is `pKey`; null when the array has none.
host::HostObject* template_graphs(const GraphState& st, void* pKey) {
  if (st.pTemplateMap == nullptr || pKey == nullptr) return nullptr;
  RpxAttribute aAttr[2] = {output::text_attr(host::rpxcode::kName, pKey),
                           output::handle_attr(host::rpxcode::kElement, nullptr)};
  if (record::wobmth(st.pTemplateMap, nullptr, host::rpxmethod::kLookUp, 2, aAttr) < 0) {
    return nullptr;
  }
  return reinterpret_cast<host::HostObject*>(aAttr[1].value);
}

void release_collection(host::HostObject* p) {
  if (p != nullptr && p->pClass != nullptr) {
    p->pClass->release.routine(p, p->pClass->release.pContext, host::kReleaseCode, 0, nullptr);
  }
}

// Releases the associative array and the lists of the templates.
void release_template_map(GraphState& st) {
  for (int i = 0; st.aTemplateGraphs != nullptr && i < st.nTemplates; ++i) {
    release_collection(st.aTemplateGraphs[i]);
  }
  release_collection(st.pTemplateMap);
  st.pTemplateMap = nullptr;
  st.aTemplateGraphs = nullptr;
}

// The associative array of the templates' graph lists: for each template a list under its key.
// False when the manager refuses a collection.
bool make_template_map(GraphRecord* g) {
  GraphState& st = *g->pState;
  st.pTemplateMap = make_collection(g, "associativearray");
  if (st.pTemplateMap == nullptr) return false;
  st.aTemplateGraphs = static_cast<host::HostObject**>(
      pool_zero(st.pWork2, int64_t{8} * std::max(st.nTemplates, 1)));
  if (st.aTemplateGraphs == nullptr) return false;
  for (int i = 0; i < st.nTemplates; ++i) {
    host::HostObject* pList = make_collection(g, "list");
    if (pList == nullptr) return false;
    st.aTemplateGraphs[i] = pList;
    RpxAttribute aAttr[2] = {output::text_attr(host::rpxcode::kName, template_key(st.aTemplate[i])),
                             output::handle_attr(host::rpxcode::kElement, pList)};
    if (record::wobmth(st.pTemplateMap, nullptr, host::rpxmethod::kAdd, 2, aAttr) < 0) {
      return false;
    }
  }
  return true;
}

// Appends the descriptor of the graph just drawn to the list of the current template.
void collect_graph(GraphRecord* g) {
  GraphState& st = *g->pState;
  host::HostObject* pList = template_graphs(st, st.pTemplateText);
  auto* p = static_cast<GraphDescriptor*>(pool_zero(st.pWork2, sizeof(GraphDescriptor)));
  if (pList == nullptr || p == nullptr) return;
  p->area[0] = static_cast<float>(g->outer[2] - g->outer[0]);
  p->area[1] = static_cast<float>(g->outer[3] - g->outer[1]);
  p->nName = std::clamp<int32_t>(g->nUser, 0, 64);
  blank(p->aName, 64);
  std::memcpy(p->aName, g->aUser, static_cast<size_t>(p->nName));
  p->kind = 8;
  p->segmentId = st.segmentId;
  p->pDescription = g->pDescriptionText;
  p->pName = g->pNameText;
  RpxAttribute element = pointer_attr(host::rpxcode::kElement, p);
  record::wobmth(pList, nullptr, host::rpxmethod::kAdd, 1, &element);
}

// Allocates the parts of one axis that the options leave in place. Every template of every plot
// starts from the defaults: the positions a layout derived are in percent, and keeping them would
// have zggrpct convert them again and each plot inherit the offsets of the one before it.
long make_axis(GraphRecord* g, int iAxis) {
  GraphAxis& axis = g->aAxis[iAxis];
  GraphState& st = *g->pState;
  host::MemoryPool* pPool = g->pPool;
  const int kind = iAxis == kV ? 1 : iAxis == kH ? 2 : iAxis == kS ? 3 : 4;
  std::memset(&axis, 0, sizeof axis);
  axis.labelOffset = axis.gapLabel = axis.gapValues = -1;
  axis.kind = kind;
  axis.bPresent = true;
  axis.lineStyle = axis.lineWidth = -1;
  blank(axis.aLineColour, 16);
  reset_heading(&axis.label);
  axis.label.height = axis.label.width = 0;
  axis.label.angle = (kind == 1 || kind == 3) ? 90 : 0;
  axis.formatId = 0;
  const uint64_t opt = st.options;
  const int iBit = iAxis == kV ? 1 : iAxis == kH ? 0 : 2;
  if (kind == 4) {
    axis.flags = 0x1f0;
    return 0;
  }
  const bool bSecondaryShadow = kind == 3 && !(opt & kSecondaryAxis);
  const bool bNoValues = (opt & (kNoValuesH << iBit)) || bSecondaryShadow;
  const bool bNoLabel = (opt & (kNoLabelH << iBit)) || bSecondaryShadow;
  const bool bNoTicks = (opt & (kNoTicksH << iBit)) || bSecondaryShadow;
  const bool bNoScale = (opt & (kNoScaleH << iBit)) != 0;
  if ((opt & (kFlag40H << iBit)) || bSecondaryShadow) axis.flags |= axisflag::kNoValues;
  if (bNoValues) axis.flags |= axisflag::kNoValues;
  if (bNoLabel) axis.flags |= axisflag::kNoLabel;
  if (bNoTicks) axis.flags |= axisflag::kNoMajor | axisflag::kNoMinor;
  if (!bNoLabel) {
    axis.pLabel = static_cast<AxisLabelText*>(pool_zero(pPool, sizeof(AxisLabelText)));
    if (axis.pLabel == nullptr) return sizeof(AxisLabelText);
    blank(axis.pLabel->aText, 256);
  }
  axis.pValues = static_cast<AxisValues*>(pool_zero(pPool, sizeof(AxisValues)));
  if (axis.pValues == nullptr) return sizeof(AxisValues);
  reset_heading(&axis.pValues->text);
  axis.pValues->text.height = 0;
  if (bNoValues) axis.pValues->bNoValues = 1;
  if (!bNoTicks) {
    axis.pMajor = static_cast<TickStyle*>(pool_zero(pPool, sizeof(TickStyle)));
    axis.pMinor = static_cast<TickStyle*>(pool_zero(pPool, sizeof(TickStyle)));
    if (axis.pMajor == nullptr || axis.pMinor == nullptr) return sizeof(TickStyle);
    blank(axis.pMajor->aColour, 16);
    blank(axis.pMinor->aColour, 16);
    axis.pMinor->width = -1;
  }
  if (!bNoScale) {
    axis.pScale = static_cast<host::ScaleRequest*>(pool_zero(pPool, sizeof(host::ScaleRequest)));
    if (axis.pScale == nullptr) return sizeof(host::ScaleRequest);
    *axis.pScale = host::ScaleRequest{};
  }
  return 0;
}

}  // namespace

void* pool_zero(host::MemoryPool* pPool, int64_t nBytes) {
  if (pPool == nullptr || nBytes < 1) return nullptr;
  return record::vmalcp_handler(pPool, nBytes, host::kPoolZeroFill);
}

long zggrini(GraphRecord** ppGraph, host::HostObject* pBase, host::HostObject* pManager,
             int nRequest, uint64_t options) {
  if (ppGraph == nullptr) return kGraphBadCall;
  GraphRecord* g = *ppGraph;
  host::MemoryPool* pMade = nullptr;
  if (g == nullptr || !is_private_pool(g->pPool)) {
    pMade = host::xmpoolc("GRAPH", 1024, 0);
    if (pMade == nullptr) return kGraphNoPool;
  }
  bool bMadeRecord = false;
  if (g == nullptr) {
    g = static_cast<GraphRecord*>(pool_zero(pMade, sizeof(GraphRecord)));
    if (g == nullptr) {
      host::xmpoold(pMade);
      return sizeof(GraphRecord);
    }
    *ppGraph = g;
    bMadeRecord = true;
  }
  if (pMade != nullptr) g->pPool = pMade;
  g->options = options;
  g->errorCategory = g->errorDetail = 0;
  if (pBase == nullptr) {
    if (g->pBase == nullptr && host::xobinit(&g->pBase, 0) != 0)
      return fail(ppGraph, kGraphNoManager);
  } else {
    g->pBase = pBase;
    if (pManager != nullptr) g->pManager = pManager;
  }
  if (g->pManager == nullptr) {
    RpxAttribute aAttr[3] = {output::literal_attr(host::rpxcode::kClass, "rpx", 3),
                             output::literal_attr(host::rpxcode::kSubclass, "manager", 7),
                             output::handle_attr(host::rpxcode::kOutHandle, nullptr)};
    if (record::wobmth(g->pBase, nullptr, host::rpxmethod::kCreate, 3, aAttr) < 0) {
      return fail(ppGraph, kGraphNoManager);
    }
    g->pManager = reinterpret_cast<host::HostObject*>(aAttr[2].value);
  }
  if (g->pState == nullptr) {
    g->pState = static_cast<GraphState*>(pool_zero(g->pPool, sizeof(GraphState)));
    if (g->pState == nullptr) {
      set_error(g, 31, 101);
      if (bMadeRecord) *ppGraph = nullptr;
      if (pMade != nullptr) host::xmpoold(pMade);
      return sizeof(GraphState);
    }
    if (bMadeRecord) g->pState->flags |= kMadeHere;
  }
  GraphState& st = *g->pState;
  if (st.pWork1 == nullptr) st.pWork1 = host::xmpoolc("GRAPHW1", 1024, 2);
  // The template lists of an earlier graph of this record live on work pool 2.
  release_template_map(st);
  if (st.pWork2 != nullptr) host::xmpoold(st.pWork2);
  st.pWork2 = host::xmpoolc("GRAPHW2", 1024, 2);
  if (st.pWork1 == nullptr || st.pWork2 == nullptr) {
    set_error(g, 31, 102);
    return fail(ppGraph, kGraphNoPool);
  }
  blank(g->aCatalogLib, 8);
  g->catalogCapacity = 4;
  g->nCatalog = 4;
  g->pCatalog = g->aCatalogBuffer;
  blank(g->aCatalogBuffer, 32);
  std::memcpy(g->aCatalogBuffer, "GSEG", 4);
  if (options & (kMirrorTicks | kGrid)) options |= kTopAxis;
  if (!(options & kNoAnnotation) && !(st.flags & kAnnotation)) {
    if (host::wiinstl("QELXGANO", 262270, 1) != 0) {
      record::log_message(msg::registration::kSet,
                          msg::registration::kGraphicsModuleCouldNotAttached,
                          {host::MsgArg::text("QELXGANO")});
      set_error(g, 12, 103);
      if (options & kStrict) return fail(ppGraph, -7);
      options |= kNoAnnotation;
    } else {
      st.flags |= kAnnotation;
    }
  }
  // The template list: one entry per open output destination.
  RpxAttribute list{};
  list.code = host::kAttrTemplateList;
  list.type = host::rpxtype::kPointer;
  const int status = record::wobmth(g->pManager, nullptr, host::kMethodTemplateList, 1, &list);
  const auto* pList = reinterpret_cast<host::OutputTemplateList*>(list.value);
  if (status < 0 || pList == nullptr || pList->count < 1) {
    set_error(g, 34, 114);
    record::log_message(msg::device580::kSet, msg::device580::kOutputManagerHasNo);
    return fail(ppGraph, kGraphNoTemplate);
  }
  // A missing drawing module fails this graph; it never ends the run.
  if (host::wiinstl("QELXGSUB", 262269, 1) != 0) {
    record::log_message(msg::registration::kSet, msg::registration::kGraphicsModuleCouldNotAttached,
                        {host::MsgArg::text("QELXGSUB")});
    set_error(g, 33, 100);
    return fail(ppGraph, -1);
  }
  st.pTemplateList = reinterpret_cast<host::HostObject*>(list.value);
  st.aTemplate = pList->aEntry;
  st.nTemplates = pList->count;
  st.pDevice = host::ggznew();
  if (st.pDevice == nullptr) return fail(ppGraph, -1);
  st.pDevice->bNewDevice = 1;
  st.bCollect = (st.pDevice->optionByte & 0x8) != 0;
  // The graphs of each template go to a list under the template's text.
  if (!make_template_map(g)) {
    release_template_map(st);
    return fail(ppGraph, kGraphNoManager);
  }
  g->options = options;
  g->nRequest = nRequest < 2 ? 1 : nRequest;
  return 0;
}

namespace {

// The options of this template: no legend for a single request, a top axis for mirrored ticks
// or a grid, and with a top axis but no secondary one, the secondary axis as the top's shadow.
uint64_t template_options(const GraphRecord& g) {
  uint64_t opt = g.options;
  if (g.nRequest < 2) opt |= kNoLegend;
  if (opt & (kMirrorTicks | kGrid)) opt |= kTopAxis;
  if (!(opt & kSecondaryAxis) && (opt & kTopAxis)) opt |= 0x40920;
  return opt;
}

// Requests are reallocated when their count changed since the last template.
// Returns 0, or the bytes that could not be had.
long make_requests(GraphRecord* g) {
  GraphState& st = *g->pState;
  const bool bNewRequests = g->aRequest == nullptr || st.nRequest != g->nRequest;
  st.nRequest = static_cast<int16_t>(g->nRequest);
  if (!bNewRequests) return 0;
  g->aRequest = static_cast<PlotRequest*>(
      pool_zero(g->pPool, static_cast<int64_t>(sizeof(PlotRequest)) * g->nRequest));
  if (g->aRequest != nullptr) return 0;
  set_error(g, 31, 101);
  return static_cast<long>(sizeof(PlotRequest)) * g->nRequest;
}

// Axes: vertical and horizontal always, the secondary and top axes with their options; then the
// value-store controls of the axes drawn. An axis that cannot be made is switched off, or fails
// the call in the strict mode. Returns 0, or the code to fail with.
long make_axes(GraphRecord* g, uint64_t opt) {
  GraphState& st = *g->pState;
  for (int iAxis = 0; iAxis < 4; ++iAxis) {
    const bool bWanted = iAxis <= kH || (iAxis == kS && (opt & (kSecondaryAxis | kTopAxis))) ||
                         (iAxis == kT && (opt & kTopAxis));
    if (!bWanted) {
      if (g->aAxis[iAxis].bPresent) g->aAxis[iAxis].flags |= axisflag::kNotDrawn;
      continue;
    }
    const long result = make_axis(g, iAxis);
    if (result != 0) {
      set_error(g, 31, static_cast<int16_t>(104 + iAxis));
      if (opt & kStrict) return result;
      g->aAxis[iAxis].flags |= axisflag::kOff;
    }
  }
  const int nControl = (opt & kTopAxis) ? 4 : (opt & kSecondaryAxis) ? 3 : 2;
  st.aControl = static_cast<ValueStoreControl*>(
      pool_zero(g->pPool, static_cast<int64_t>(sizeof(ValueStoreControl)) * 4));
  if (st.aControl == nullptr) return sizeof(ValueStoreControl) * 4;
  st.nControl = static_cast<int16_t>(nControl);
  return 0;
}

// Reference lines, legend and headings the options ask for. Returns 0, or the bytes that could
// not be had.
long make_decorations(GraphRecord* g, uint64_t opt) {
  GraphState& st = *g->pState;
  const uint64_t aRefBit[3] = {kRefH, kRefV, kRefS};
  for (int k = 0; k < 3; ++k) {
    g->aRef[k] = nullptr;
    if (!(opt & aRefBit[k]) || (k == 2 && !(opt & kSecondaryAxis))) continue;
    g->aRef[k] =
        static_cast<ReferenceLineRecord*>(pool_zero(g->pPool, sizeof(ReferenceLineRecord)));
    if (g->aRef[k] == nullptr) {
      set_error(g, 31, static_cast<int16_t>(111 + k));
      return sizeof(ReferenceLineRecord);
    }
    blank(g->aRef[k]->aColour, 16);
  }
  if (!(opt & kNoLegend)) {
    if (g->pLegend == nullptr) {
      g->pLegend = static_cast<LegendRecord*>(pool_zero(g->pPool, sizeof(LegendRecord)));
      st.pLegend =
          static_cast<host::LegendDescriptor*>(pool_zero(g->pPool, sizeof(host::LegendDescriptor)));
      if (g->pLegend == nullptr || st.pLegend == nullptr) {
        set_error(g, 31, 108);
        return sizeof(LegendRecord);
      }
    }
    g->pLegend->nEntry = -1;
  }
  const uint64_t aHeadBit[2] = {kHeading1, kHeading2};
  const uint32_t aHeadFlag[2] = {kFirstHeading, kSecondHeading};
  for (int k = 0; k < 2; ++k) {
    if (!(opt & aHeadBit[k])) {
      st.flags &= ~aHeadFlag[k];
      continue;
    }
    if (g->aHeading[k] == nullptr) {
      g->aHeading[k] = static_cast<GraphHeading*>(pool_zero(g->pPool, sizeof(GraphHeading)));
      if (g->aHeading[k] == nullptr) {
        set_error(g, 31, 109);
        return sizeof(GraphHeading);
      }
    }
    reset_heading(g->aHeading[k]);
    st.flags |= aHeadFlag[k];
  }
  return 0;
}

// Texts, margins and requests back to their defaults: the caller sets them per template.
void reset_texts(GraphRecord* g) {
  blank(g->aDescription, 256);
  blank(g->aName, 8);
  g->nUser = 0;
  blank(g->aFrameColour, 16);
  g->pNameText = g->pDescriptionText = nullptr;
  g->textUnit = g->textUnit2 = host::kUnitCell;
  // Margins are in text units until zggrset converts them.
  std::fill(std::begin(g->margin), std::end(g->margin), 0.0);
  g->aAnnotate[0] = g->aAnnotate[1] = 0;
  for (int i = 0; i < g->nRequest; ++i) {
    PlotRequest& r = g->aRequest[i];
    std::memset(&r, 0, sizeof r);
    r.axis = '1';
    r.interpolation = '0';
    r.stepSide = '0';
    blank(r.aColour, 16);
    blank(r.aColour2, 16);
    blank(r.aAttribute, 8);
    blank(r.aSymbol, 8);
    blank(r.aLegendText, 256);
  }
}

// The device record of this template: catalog (the template's text after the first template),
// device name, sizes, style (under "Styles." unless the name has a dot) and switches.
void describe_device(GraphRecord* g) {
  GraphState& st = *g->pState;
  host::DeviceRecord* pDevice = st.pDevice;
  const host::OutputTemplateEntry& entry = *st.pTemplate;
  blank(pDevice->aCatalog, 32);
  if (g->iTemplate > 0) {
    std::memcpy(pDevice->aCatalog, entry.aText, std::clamp(entry.nText, 0, 32));
    pDevice->nCatalog = std::clamp(entry.nText, 0, 32);
  } else {
    std::memcpy(pDevice->aCatalog, g->pCatalog, std::clamp<int64_t>(g->nCatalog, 0, 32));
    pDevice->nCatalog = static_cast<int32_t>(std::clamp<int64_t>(g->nCatalog, 0, 32));
  }
  std::memcpy(pDevice->aCatalogLib, g->aCatalogLib, 8);
  std::memcpy(pDevice->aName, entry.aDevice, 8);
  if (entry.hsize > 0) {
    pDevice->hsize = entry.hsize;
    pDevice->flags |= 0x20;
  }
  if (entry.vsize > 0) {
    pDevice->vsize = entry.vsize;
    pDevice->flags |= 0x40;
  }
  blank(pDevice->aStyle, 64);
  if (entry.nStyle > 0) {
    const int n = std::clamp(entry.nStyle, 0, 56);
    const bool bDot = std::memchr(entry.aStyle, '.', n) != nullptr;
    const int nPrefix = bDot ? 0 : 7;
    if (!bDot) std::memcpy(pDevice->aStyle, "Styles.", 7);
    std::memcpy(pDevice->aStyle + nPrefix, entry.aStyle, n);
    pDevice->nStyle = n + nPrefix;
  }
  std::memcpy(pDevice->aSwitch, entry.aSwitch, sizeof pDevice->aSwitch);
  std::memcpy(pDevice->aInt, entry.aInt, sizeof pDevice->aInt);
}

}  // namespace

long zggrrin(GraphRecord** ppGraph) {
  GraphRecord* g = ppGraph != nullptr ? *ppGraph : nullptr;
  if (g == nullptr || g->pState == nullptr) return kGraphBadCall;
  GraphState& st = *g->pState;
  if (g->iTemplate < 0 || g->iTemplate >= st.nTemplates) return kGraphBadCall;
  st.pTemplate = &st.aTemplate[g->iTemplate];
  st.pTemplateText = template_key(*st.pTemplate);
  char aText[32];
  blank(aText, 32);
  std::memcpy(aText, st.pTemplate->aText, std::clamp(st.pTemplate->nText, 0, 32));
  host::wzstrup(aText, aText, 32);
  if (g->iTemplate > 0 && st.pTemplate->nText == 8 && std::memcmp(aText, "DOCUMENT", 8) == 0) {
    return kGraphSkipTemplate;
  }
  // Work pool 1 is made anew per template (the host has no pool reset).
  if (st.pWork1 != nullptr) host::xmpoold(st.pWork1);
  st.pWork1 = host::xmpoolc("GRAPHW1", 1024, 2);
  if (st.pWork1 == nullptr) {
    set_error(g, 32, 102);
    return fail(ppGraph, kGraphNoPool);
  }
  const uint64_t opt = template_options(*g);
  st.options = opt;
  long result = make_requests(g);
  if (result == 0) result = make_axes(g, opt);
  if (result == 0) result = make_decorations(g, opt);
  if (result != 0) return fail(ppGraph, result);
  reset_texts(g);
  describe_device(g);
  if (ggsload(st.pDevice, 0, 0) != 0) {
    set_error(g, 33, 100);
    return fail(ppGraph, -1);
  }
  // Graphics were started by this record: zggrend stops them.
  st.flags |= kStarted;
  st.pContext = host::ggxget();
  if (st.pContext == nullptr) return fail(ppGraph, -1);
  return 0;
}

namespace {

// The title lines the host holds (a single line "X" counts as none); with titles the first
// heading gives way to them. Returns false when the host cannot say.
bool count_title_lines(GraphState& st) {
  int nTitle = 0;
  char aFirst[64];
  if (host::ggtitle(84, &nTitle, aFirst) != 0) return false;
  if (nTitle == 1 && aFirst[0] == 'X') nTitle = 0;
  if (nTitle > 0) {
    st.flags &= ~kFirstHeading;
    st.nTitleLines = static_cast<int16_t>(nTitle);
  } else {
    st.nTitleLines = (st.flags & 0x10) ? 1 : 0;
  }
  return true;
}

// Value arrays of one request's variables unless the caller supplies them: 8 bytes a value for
// a numeric variable, 32 blanks for a character one. A variable of an unknown kind gets none
// (and takes its request off the axes in the strict mode); a failed allocation leaves it to the
// caller.
void allocate_request_values(GraphRecord* g, PlotRequest& r, bool bStrict) {
  for (int k = 0; k < 2 && r.axis != 'n'; ++k) {
    const PlotVariable* pVar = k == 0 ? r.pX : r.pY;
    int16_t& bNoAlloc = k == 0 ? r.bNoAllocX : r.bNoAllocY;
    void*& pValues = k == 0 ? r.pXValues : r.pYValues;
    const int64_t n = k == 0 ? r.nX : r.nY;
    if (pVar == nullptr || bNoAlloc) continue;
    const int64_t nBytes = pVar->kind == 1 ? n * 8 : pVar->kind == 2 ? n * 32 : -1;
    if (nBytes < 0) {
      if (bStrict) r.axis = 'n';
      bNoAlloc = 1;
      continue;
    }
    pValues = n < 1 ? nullptr : pool_zero(g->pPool, nBytes);
    if (pValues == nullptr) {
      bNoAlloc = 1;
      continue;
    }
    if (pVar->kind == 2) std::memset(pValues, ' ', static_cast<size_t>(nBytes));
  }
}

// Requests: a valid axis selector (none without a Y variable), and their value arrays.
// Returns the first request on an axis, or nullptr.
const PlotRequest* prepare_requests(GraphRecord* g, bool bStrict) {
  const PlotRequest* pFirst = nullptr;
  for (int i = 0; i < g->nRequest; ++i) {
    PlotRequest& r = g->aRequest[i];
    if (r.axis != '1' && r.axis != '2' && r.axis != 'n') r.axis = '1';
    if (r.pY == nullptr) r.axis = 'n';
    allocate_request_values(g, r, bStrict);
    if (pFirst == nullptr && r.axis != 'n') pFirst = &r;
  }
  return pFirst;
}

// The graph's name: the caller's, else "ANLTPLOT".
void name_graph(GraphRecord* g) {
  if (g->nUser < 1) {
    std::memcpy(g->aUser, g->aName, 8);
    g->nUser = 8;
  } else {
    blank(g->aName, 8);
    std::memcpy(g->aName, g->aUser, std::min<int>(g->nUser, 8));
  }
  if (record::vzatl(' ', g->aName, 8)) {
    std::memcpy(g->aName, "ANLTPLOT", 8);
    std::memcpy(g->aUser, "ANLTPLOT", 8);
    g->nUser = 8;
  }
}

// The graph's description: the caller's, moved to the left, else "Plot of Y vs X" from the
// first request's names, shortened to fit 28 characters of names. Returns false when a default
// is needed and no request is on an axis.
bool describe_graph(GraphRecord* g, const PlotRequest* pFirst) {
  int iFirst = 0;
  while (iFirst < 256 && g->aDescription[iFirst] == ' ') ++iFirst;
  if (iFirst > 0 && iFirst < 256) {
    std::memmove(g->aDescription, g->aDescription + iFirst, static_cast<size_t>(256 - iFirst));
    blank(g->aDescription + 256 - iFirst, static_cast<size_t>(iFirst));
  }
  if (iFirst < 256) return true;
  if (pFirst == nullptr) return false;
  const PlotVariable* pX = pFirst->pX;
  const PlotVariable* pY = pFirst->pY;
  std::string zY = pY != nullptr && pY->nName > 0 ? std::string(pY->aName, pY->nName) : "Y";
  std::string zX = pX != nullptr && pX->nName > 0 ? std::string(pX->aName, pX->nName) : "X";
  const int a = static_cast<int>(zY.size()), b = static_cast<int>(zX.size());
  const int d = a + b - 28;
  if (d > 0) {
    if (b <= 14) {
      zY.resize(static_cast<size_t>(std::max(1, a - d)));
    } else if (a > 14) {
      zY.resize(static_cast<size_t>(a - (d + 1) / 2));
      zX.resize(static_cast<size_t>(b - (d + 1) / 2));
    } else {
      zX.resize(static_cast<size_t>(std::max(1, b - d)));
    }
  }
  const std::string zText = "Plot of " + zY + " vs " + zX;
  record::vzmp(zText.data(), static_cast<int>(zText.size()), g->aDescription, 256);
  return true;
}

// The drawing area: the whole device less the page header, the headings and the device's text
// margins (the outer area), then less the caller's margins (the inner area, where the plot and
// its axes go). Returns 0, or the code to fail with.
long lay_out_area(GraphRecord* g, bool bStrict) {
  GraphState& st = *g->pState;
  host::DeviceRecord* pDevice = st.pDevice;
  st.area[0] = 0;
  st.area[1] = 0;
  st.area[2] = 100;
  st.area[3] = 100;
  pDevice->zBylineText = g->pByline;
  pDevice->nBylineText = g->nByline;
  host::ggphdrl(pDevice, g->hByline, g->pByline, g->nByline, &st.area[3]);
  for (int k = 0; k < 2; ++k) {
    const uint32_t flag = k == 0 ? 0x10 : 0x20;
    if (!(st.flags & flag) || g->aHeading[k] == nullptr) continue;
    if (zggttlf(g, g->aHeading[k], k == 0 ? 'D' : 'P') != 0 && bStrict) return -16;
  }
  if (pDevice->hTextMargin != 0) {
    if (st.area[0] != 0) st.area[0] += pDevice->hTextMargin;
    if (st.area[2] != 100) st.area[2] -= pDevice->hTextMargin;
  }
  if (pDevice->vTextMargin != 0) {
    if (st.area[3] != 100) st.area[3] -= pDevice->vTextMargin;
    st.area[1] += pDevice->vTextMargin;
  }
  std::memcpy(g->outer, st.area, sizeof g->outer);
  g->inner[0] = g->outer[0] + g->margin[0];
  g->inner[2] = g->outer[2] - g->margin[1];
  g->inner[1] = g->outer[1] + g->margin[2];
  g->inner[3] = g->outer[3] - g->margin[3];
  std::memcpy(st.area, g->inner, sizeof st.area);
  return 0;
}

// Axes: the vertical axis first (the others inherit from it), from the first request on the
// primary axis; the secondary axis from the first request on it (dropped when there is none);
// the top axis without a variable. Returns 0, or the code to fail with (a failed axis fails the
// call only in the strict mode).
long set_up_axes(GraphRecord* g, bool bStrict) {
  GraphState& st = *g->pState;
  const PlotRequest* pPrimary = nullptr;
  const PlotRequest* pSecondary = nullptr;
  for (int i = 0; i < g->nRequest; ++i) {
    if (pPrimary == nullptr && g->aRequest[i].axis == '1') pPrimary = &g->aRequest[i];
    if (pSecondary == nullptr && g->aRequest[i].axis == '2') pSecondary = &g->aRequest[i];
  }
  if (pPrimary == nullptr) return kGraphBadCall;
  long result = zggrsax(g, &g->aAxis[kV], pPrimary->pY);
  if (result == 0) result = zggrsax(g, &g->aAxis[kH], pPrimary->pX);
  if (result != 0 && bStrict) return result;
  GraphAxis& secondary = g->aAxis[kS];
  if (secondary.bPresent && !(secondary.flags & axisflag::kNotDrawn)) {
    if ((st.options & kSecondaryAxis) && pSecondary == nullptr) {
      st.options &= ~kSecondaryAxis;
      secondary.flags |= axisflag::kNotDrawn;
    }
    if (!(secondary.flags & axisflag::kNotDrawn)) {
      result = zggrsax(g, &secondary, (st.options & kSecondaryAxis) ? pSecondary->pY : nullptr);
      if (result != 0 && bStrict) return result;
    }
  }
  if (g->aAxis[kT].bPresent && (st.options & kTopAxis)) {
    result = zggrsax(g, &g->aAxis[kT], nullptr);
    if (result != 0 && bStrict) return result;
  }
  return 0;
}

// Reference lines the options ask for; one that cannot be drawn is dropped (or fails the call
// in the strict mode). Returns 0, or the code to fail with.
long set_up_reference_lines(GraphRecord* g, bool bStrict) {
  GraphState& st = *g->pState;
  const uint64_t aRefBit[3] = {kRefH, kRefV, kRefS};
  const int aRefAxis[3] = {kH, kV, kS};
  for (int k = 0; k < 3; ++k) {
    if (!(st.options & aRefBit[k])) continue;
    const long result = zggrefl(g, g->aRef[k], &g->aAxis[aRefAxis[k]], &g->aAxis[k == 1 ? kH : kV]);
    if (result != 0 && result != -98 && bStrict) return result;
    if (result != 0) st.options &= ~aRefBit[k];
  }
  return 0;
}

}  // namespace

long zggrset(GraphRecord** ppGraph) {
  GraphRecord* g = ppGraph != nullptr ? *ppGraph : nullptr;
  if (g == nullptr || g->pState == nullptr || g->pState->pContext == nullptr) return kGraphBadCall;
  GraphState& st = *g->pState;
  host::DeviceRecord* pDevice = st.pDevice;
  const bool bStrict = (st.options & kStrict) != 0;
  if (st.options & kDeviceText) {
    st.aDeviceText[0] = static_cast<int16_t>(pDevice->bTextSwitch);
    st.aDeviceText[1] = static_cast<int16_t>(pDevice->bCells);
  }
  if (!count_title_lines(st)) return fail(ppGraph, kGraphNoManager);
  const PlotRequest* pFirst = prepare_requests(g, bStrict);
  name_graph(g);
  if (!describe_graph(g, pFirst)) return fail(ppGraph, kGraphBadCall);
  if (g->pNameText == nullptr) g->pNameText = host::rpxtxt(g->aName, 8);
  if (g->pDescriptionText == nullptr) {
    g->pDescriptionText = host::rpxtxt(g->aDescription, record::wzstrip(g->aDescription, 256));
  }
  if (host::ggadcat(pDevice, g->aName, g->aUser, g->nUser) != 0) {
    return fail(ppGraph, kGraphNoCatalog);
  }
  long result = zggrpct(g);
  if (result == 0) result = lay_out_area(g, bStrict);
  if (result == 0) result = zggrsym(g);
  if (result != 0) return fail(ppGraph, result);
  if (!(st.options & kNoLegend)) {
    result = zggrleg(g);
    if (result != 0) {
      if (bStrict) return fail(ppGraph, result);
      g->pLegend = nullptr;
      st.pLegend = nullptr;
      st.options |= kNoLegend;
    }
  }
  result = set_up_axes(g, bStrict);
  if (result == 0) result = set_up_reference_lines(g, bStrict);
  if (result == 0) result = zggrmar(g);
  if (result != 0) return fail(ppGraph, result);
  g->plot[0] = st.x0;
  g->plot[1] = st.y0;
  g->plot[2] = st.x0 + st.aControl[kH].length;
  g->plot[3] = st.y0 + st.aControl[kV].length;
  return 0;
}

long zggrplt(GraphRecord** ppGraph) {
  GraphRecord* g = ppGraph != nullptr ? *ppGraph : nullptr;
  if (g == nullptr || g->pState == nullptr || g->nRequest < 1) return kGraphBadCall;
  GraphState& st = *g->pState;
  const bool bStrict = (st.options & kStrict) != 0;
  long result = zggoseg(g);
  if (result != 0) return fail(ppGraph, result);
  result = zggsfor(g, 0);
  if (result != 0) return fail(ppGraph, result);
  host::DeviceRecord* pDevice = st.pDevice;
  if (!record::vzatl(' ', pDevice->aBackground, 256)) {
    if (pDevice->bAcceptsImages) {
      host::ggbimg(pDevice->aBackground, 0, 0, 100, 100);
    } else if (!pDevice->bImageNoted) {
      record::log_message(msg::device228::kSet, msg::device228::kDeviceDoesNotDrawBackground);
      pDevice->bImageNoted = 1;
    }
  }
  host::ggphdr(pDevice);
  for (int k = 0; k < 2; ++k) {
    const uint32_t flag = k == 0 ? 0x10 : 0x20;
    GraphHeading* pHeading = g->aHeading[k];
    if (!(st.flags & flag) || pHeading == nullptr) continue;
    result = zggstrl(g, pHeading, nullptr, 0, 1, nullptr);
    if (result == 0) {
      st.text.x = pHeading->x;
      st.text.y = pHeading->y;
      result = host::ggstr(&st.text, pHeading->pText, pHeading->nText);
    }
    if (result != 0) {
      if (bStrict) return fail(ppGraph, result);
      st.flags &= ~flag;
    }
  }
  result = zggrdax(g);
  if (result != 0) return fail(ppGraph, result);
  if (!record::vzatl(' ', g->aFrameColour, 16) &&
      std::memcmp(g->aFrameColour, "EMPTY   ", 8) != 0 &&
      std::memcmp(g->aFrameColour, "NONE    ", 8) != 0) {
    const double aRect[4] = {st.x0, st.y0, st.x0 + st.aControl[kH].length,
                             st.y0 + st.aControl[kV].length};
    host::ggfill(0, aRect, host::ggcnum(0, g->aFrameColour), "S");
    // The frame fill covers the axis lines drawn before it: draw them again on top.
    zggrdax(g);
  }
  zggrdrl(g);
  for (int i = 0; i < g->nRequest; ++i) {
    result = zggrdrw(g, &g->aRequest[i], &st.aSymbol[i]);
    if (result != 0 && bStrict) return fail(ppGraph, result);
  }
  if (!(st.options & kNoLegend) && st.pLegend != nullptr) host::ggldraw(st.pLegend);
  result = zggrano(g);
  if (result != 0 && bStrict) return fail(ppGraph, result);
  if (host::ggcseg(st.pSegment) != 0) {
    st.flags &= ~kSegmentOpen;
    return fail(ppGraph, -5);
  }
  st.flags &= ~kSegmentOpen;
  collect_graph(g);
  if (host::ggplrpx(st.pSegment, g->aDescription, record::wzstrip(g->aDescription, 256)) != 0) {
    return fail(ppGraph, -5);
  }
  if (!st.bCollect) g->bFinished = 0;
  if (g->iTemplate + 1 < st.nTemplates) {
    st.pDevice = host::ggznew();
    if (st.pDevice == nullptr) return fail(ppGraph, -1);
    st.pDevice->bNewDevice = 1;
  }
  return 0;
}

long zggrags(GraphRecord** ppGraph) {
  GraphRecord* g = ppGraph != nullptr ? *ppGraph : nullptr;
  if (g == nullptr || g->pState == nullptr) return 0;
  GraphState& st = *g->pState;
  if (st.pTemplateList != nullptr) {
    if (st.bCollect) {
      // Per template (a later "DOCUMENT" aside) the array of its graph descriptors, read from
      // its list by count and 1-based index.
      st.pDevice->flags |= 0x8;
      std::vector<RpxAttribute> aAttr = {pointer_attr(host::kAttrTemplateList, st.pTemplateList)};
      for (int i = 0; i < st.nTemplates; ++i) {
        const host::OutputTemplateEntry& entry = st.aTemplate[i];
        char aText[8];
        std::memcpy(aText, entry.aText, 8);
        host::wzstrup(aText, aText, 8);
        if (i > 0 && entry.nText == 8 && std::memcmp(aText, "DOCUMENT", 8) == 0) continue;
        host::HostObject* pList = template_graphs(st, template_key(entry));
        if (pList == nullptr || pList->pClass == nullptr) continue;
        RpxAttribute count{};
        count.code = host::rpxcode::kCount;
        count.type = host::rpxtype::kFlag;
        if (pList->pClass->query.routine(pList, pList->pClass->query.pContext, host::kQueryCode, 1,
                                         &count) < 0) {
          continue;
        }
        const int n = static_cast<int>(count.extra & 0x7FFFFFFF);
        auto** aGraph =
            static_cast<GraphDescriptor**>(pool_zero(st.pWork2, int64_t{8} * std::max(n, 1)));
        if (aGraph == nullptr) continue;
        for (int k = 0; k < n; ++k) {
          RpxAttribute aLook[2] = {output::int_attr(host::rpxcode::kIndex, k + 1),
                                   pointer_attr(host::rpxcode::kElement, nullptr)};
          record::wobmth(pList, nullptr, host::rpxmethod::kLookUp, 2, aLook);
          aGraph[k] = reinterpret_cast<GraphDescriptor*>(aLook[1].value);
        }
        RpxAttribute graphs = pointer_attr(host::kAttrGraphArrays, aGraph);
        graphs.extra = static_cast<uint64_t>(n);
        graphs.pText = &entry;
        aAttr.push_back(graphs);
      }
      record::wobmth(g->pManager, nullptr, host::kMethodHandOver, static_cast<int>(aAttr.size()),
                     aAttr.data());
    }
    RpxAttribute release{};
    release.code = host::kAttrTemplateList;
    release.type = host::rpxtype::kPointer;
    release.value = reinterpret_cast<uint64_t>(st.pTemplateList);
    record::wobmth(g->pManager, nullptr, host::kMethodReleaseList, 1, &release);
    st.pTemplateList = nullptr;
  }
  return 0;
}

namespace {

// Frees the device's segment lists: each list's buffer, the buffers owned by entries of kind F,
// G, V or Z, the entry block and the list, all with free flag 4.
void gpspnot(host::DeviceRecord* pDevice) {
  if (pDevice == nullptr) return;
  host::MemoryPool* pGeneral = v_global_gcb_anchor->pGeneralPool;
  host::SegmentList* pList = pDevice->pSegmentLists;
  while (pList != nullptr) {
    host::SegmentList* pNext = pList->pNext;
    if (pList->pBuffer != nullptr) record::vmfree_handler(pGeneral, pList->pBuffer, -1, 4);
    for (int64_t at = 0; at + 64 <= pList->nEntryBytes;) {
      auto* pEntry = reinterpret_cast<host::SegmentEntry*>(pList->pEntries + at);
      if (std::strchr("FGVZ", pEntry->kind) != nullptr && pEntry->kind != '\0' &&
          pEntry->pBuffer != nullptr) {
        record::vmfree_handler(pGeneral, pEntry->pBuffer, -1, 4);
      }
      at += (pEntry->kind == 'D' || pEntry->kind == 'M') ? 88 : 64;
    }
    if (pList->pEntries != nullptr) record::vmfree_handler(pGeneral, pList->pEntries, -1, 4);
    record::vmfree_handler(pGeneral, pList, -1, 4);
    pList = pNext;
  }
  pDevice->pSegmentLists = nullptr;
}

}  // namespace

long zggrend(GraphRecord** ppGraph) {
  GraphRecord* g = ppGraph != nullptr ? *ppGraph : nullptr;
  if (g == nullptr || g->pState == nullptr) return kGraphBadCall;
  GraphState& st = *g->pState;
  long status = 0;
  if (st.flags & kStarted) {
    gpspnot(st.pDevice);
    host::ggstop();
    status = host::ggzge_t();
    st.flags &= ~kStarted;
  }
  for (int k = 0; k < st.nControl && st.aControl != nullptr; ++k) {
    if (st.aControl[k].bStore) zforend(&st.aControl[k].store);
  }
  zggrags(ppGraph);
  release_template_map(st);
  if (st.pWork1 != nullptr) host::xmpoold(st.pWork1);
  if (st.pWork2 != nullptr) host::xmpoold(st.pWork2);
  st.pWork1 = st.pWork2 = nullptr;
  const bool bMadeHere = (st.flags & kMadeHere) != 0;
  host::MemoryPool* pPool = g->pPool;
  if (bMadeHere) {
    *ppGraph = nullptr;
    host::xmpoold(pPool);
  } else {
    g->pState = nullptr;
    g->pPool = nullptr;
    host::xmpoold(pPool);
  }
  return status;
}

}  // namespace plots
