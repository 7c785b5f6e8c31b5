// The device-graphics services (host/services_device.def) on the cairo canvas. Everything the
// services make lives in the running step's DeviceArea: devices, the device context, segments
// (one canvas each), the colour table, the name list and the exit routines (called when the
// step ends). A segment is drawn in percent of the device area with the origin lower left and
// written to its catalog entry when it closes. A thread that holds its output (a BY group run
// beside others) draws into a DeviceArea of its hold, and what the step does per graph (the
// entry's name in drawing order, its file, log note and place in the report, the messages given
// once per step) is kept in the hold and done at its release, on the step's thread.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/device.h"
#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/catalogue.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/data/library.h"
#include "runtime/data/table.h"
#include "runtime/device/annotate.h"
#include "runtime/device/device.h"
#include "runtime/graphics/canvas.h"
#include "runtime/output/graphs.h"
#include "runtime/output/manager.h"
#include "runtime/report/report.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace rt {

namespace device {

namespace {

// ---- The device catalog (built-in; not per step) ----

struct CatalogEntry {
  DeviceSpec spec;
  double stamp = 1;
};

struct Catalog {
  // Libraries GDEVICE0..GDEVICE9 (0..9) and the help library (10).
  std::vector<CatalogEntry> aLibrary[11];
  Catalog() { reset(); }
  void reset() {
    for (auto& a : aLibrary) a.clear();
    DeviceSpec svg;
    svg.zName = "SVG";
    DeviceSpec png = svg;
    png.zName = "PNG";
    png.bPng = true;
    aLibrary[10] = {{svg, 1}, {png, 1}};
  }
  const CatalogEntry* find(int iLibrary, const std::string& zName) const {
    for (const CatalogEntry& e : aLibrary[iLibrary]) {
      if (e.spec.zName == zName) return &e;
    }
    return nullptr;
  }
  // The first library holding the device, GDEVICE0 first and the help library last.
  const CatalogEntry* find_any(const std::string& zName) const {
    for (int i = 0; i <= 10; ++i) {
      if (const CatalogEntry* p = find(i, zName)) return p;
    }
    return nullptr;
  }
};

Catalog& catalog() {
  static Catalog c;
  return c;
}

Failure gFailure = Failure::kNone;
std::atomic<int> gLibraryOpens{0};
// Catalog folders are made and checked by one thread at a time: groups side by side may ask for
// the same one at once.
std::mutex gCatalogFolders;
bool gCollect = false;
bool gJournal = false;

std::string field(const char* p, size_t n) {
  size_t nUsed = 0;
  while (nUsed < n && p[nUsed] != '\0') ++nUsed;
  while (nUsed > 0 && p[nUsed - 1] == ' ') --nUsed;
  return std::string(p, nUsed);
}

void put_field(char* p, size_t n, std::string_view z) {
  std::memset(p, ' ', n);
  std::memcpy(p, z.data(), std::min(n, z.size()));
}

// ---- Per-step state ----

struct DeviceHost {
  DeviceSpec spec;
  double width = 640, height = 480;  // points
  std::unique_ptr<graphics::Canvas> pMeasure;
  std::string zEntryPath;  // the catalog entry file ggadcat chose
  // In a held area: where the entry file ggadcat asked for is put once the hold's release has
  // named it (zEntryPath stays empty).
  std::shared_ptr<std::string> pHeldPath;
  // In a held area, where pMeasure only measures: the measuring surface the release makes in
  // gginit's place, kept in the step's area to the step's end, as pMeasure is.
  std::shared_ptr<std::unique_ptr<graphics::Canvas>> pHeldMeasure;
  std::string zHeader;  // the page header line
  double headerY = 0;   // its baseline position (percent)
};

// What the module said the next graph handed over shows (describe_graph).
struct GraphFacts {
  std::string zName;     // "TracePlot", "ACFPlot"
  std::string zCaption;  // the caption sentence, after the BY line of a BY group
  output::GraphAxis x, y;
};

// A segment's drawing in a held area, kept call by call and drawn at the hold's release on the
// step's thread: cairo numbers its surfaces across the process and an SVG document names its
// own by that number, so a surface made on a group's thread would give the document another
// number than the groups one after another give. Text is measured by the device's measurer
// (graphics::Canvas::make_measurer), as an SVG canvas measures it.
class RecordedCanvas final : public graphics::Canvas {
 public:
  RecordedCanvas(graphics::SurfaceKind kind, double width, double height,
                 const graphics::Canvas* pMeasure)
      : Canvas(kind, width, height), pMeasure_(pMeasure) {}

  void set_stroke(graphics::Colour colour, double lineWidth,
                  std::span<const double> aDash) override {
    keep([colour, lineWidth, aDash = std::vector<double>(aDash.begin(), aDash.end())](
             graphics::Canvas& c) { c.set_stroke(colour, lineWidth, aDash); });
  }
  void set_fill(graphics::Colour colour) override {
    keep([colour](graphics::Canvas& c) { c.set_fill(colour); });
  }
  void line(double x0, double y0, double x1, double y1) override {
    keep([=](graphics::Canvas& c) { c.line(x0, y0, x1, y1); });
  }
  void polyline(std::span<const graphics::Point> aPoint) override {
    keep([aPoint = std::vector<graphics::Point>(aPoint.begin(), aPoint.end())](
             graphics::Canvas& c) { c.polyline(aPoint); });
  }
  void rectangle(double x, double y, double w, double h, bool bFill, bool bStroke) override {
    keep([=](graphics::Canvas& c) { c.rectangle(x, y, w, h, bFill, bStroke); });
  }
  void polygon(std::span<const graphics::Point> aPoint, bool bFill, bool bStroke) override {
    keep([aPoint = std::vector<graphics::Point>(aPoint.begin(), aPoint.end()), bFill,
          bStroke](graphics::Canvas& c) { c.polygon(aPoint, bFill, bStroke); });
  }
  void marker(graphics::MarkerShape shape, double x, double y, double size, bool bFilled) override {
    keep([=](graphics::Canvas& c) { c.marker(shape, x, y, size, bFilled); });
  }
  void push_clip(double x, double y, double w, double h) override {
    keep([=](graphics::Canvas& c) { c.push_clip(x, y, w, h); });
  }
  void pop_clip() override {
    keep([](graphics::Canvas& c) { c.pop_clip(); });
  }
  graphics::TextExtents measure(const graphics::Font& font, std::string_view zText) const override {
    return pMeasure_ != nullptr ? pMeasure_->measure(font, zText) : graphics::TextExtents{};
  }
  void text(const graphics::Font& font, double x, double y, std::string_view zText,
            graphics::HAlign hAlign, graphics::VAlign vAlign, double angle) override {
    keep([font, x, y, zText = std::string(zText), hAlign, vAlign, angle](graphics::Canvas& c) {
      c.text(font, x, y, zText, hAlign, vAlign, angle);
    });
  }
  // Draws the calls kept, in order, on `c`.
  void replay(graphics::Canvas& c) const {
    for (const auto& step : aStep_) step(c);
  }

 protected:
  bool end_surface(std::string*) override { return false; }

 private:
  void keep(std::function<void(graphics::Canvas&)> step) { aStep_.push_back(std::move(step)); }

  const graphics::Canvas* pMeasure_;  // the device's measurer, which outlives the segment
  std::vector<std::function<void(graphics::Canvas&)>> aStep_;
};

// What the hold's release makes of a held segment: its canvas, made in ggoseg's place, and the
// document the drawing kept ends with, in ggcseg's place.
struct HeldDrawing {
  graphics::SurfaceKind kind = graphics::SurfaceKind::kSvg;
  double width = 0, height = 0;
  std::string zTitle, zDescription;  // what the document carries (Canvas::describe)
  std::unique_ptr<graphics::Canvas> pCanvas;
  bool bMade = false;  // the canvas could be made
  std::string zDocument;
};

struct Segment {
  host::DeviceRecord* pDevice = nullptr;
  std::unique_ptr<graphics::Canvas> pCanvas;  // a RecordedCanvas in a held area
  std::string zPath;
  std::shared_ptr<std::string> pHeldPath;  // in a held area: its entry file, named at the release
  std::shared_ptr<HeldDrawing> pHeld;      // in a held area: its drawing at the release
  std::string zName;
  std::string zDescription;
  std::string zDocument;
  bool bClosed = false;
};

class DeviceArea : public StepResource {
 public:
  void finish(bool) override {
    for (void* pRoutine : aExit) reinterpret_cast<int (*)()>(pRoutine)();
    aExit.clear();
  }
  std::vector<std::unique_ptr<host::DeviceRecord>> aDevice;
  std::vector<std::unique_ptr<DeviceHost>> aHost;
  host::DeviceContext context{};
  bool bStarted = false;
  std::vector<std::unique_ptr<Segment>> aSegment;
  Segment* pSelected = nullptr;
  // The area of a thread that holds its output (a BY group run beside others), owned by its hold:
  // entries are named and written, and the step's messages given, at the hold's release.
  bool bHeld = false;
  // The surfaces the releases of held areas made, kept to the step's end as the devices and
  // segments of the step's own area keep theirs (an SVG surface ended takes numbers of cairo's).
  std::vector<std::shared_ptr<std::unique_ptr<graphics::Canvas>>> aHeldMeasure;
  std::vector<std::shared_ptr<HeldDrawing>> aHeldDrawing;
  std::vector<Rgb> aColour;              // colour number k at k - 1
  std::vector<std::string> aColourName;  // its name (16 characters at most)
  std::map<std::string, int64_t> aName;  // name list
  std::vector<void*> aSlot;              // name-list slots (index low 16 bits - 1)
  std::vector<std::unique_ptr<int>> aTreeObject;
  std::vector<void*> aExit;
  std::set<std::string> aEntryUsed;
  // Per folder, entry name and extension: the first number after the name not yet tried, so
  // that naming the Nth graph of a name does not try the N - 1 names before it again.
  std::map<std::string, int> aEntryNext;
  // Catalogs whose library could not be used: reported once per step.
  std::set<std::string> aCatalogFailed;
  bool bBackendReported = false;  // the drawing backend's failure, reported once per step
  std::vector<AnnotateCall> aAnnotate;
  std::vector<DrawCall> aJournal;  // only under keep_journal (tests)
  void record(DrawCall call) {
    if (gJournal) aJournal.push_back(std::move(call));
  }
  std::optional<GraphFacts> facts;  // of the graph being drawn, from describe_graph
  int stopStatus = 0;
  int attention = 0;
  struct Member {
    std::vector<std::string> aRecord;  // the entry's records, read in order
    size_t iRecord = 0;
  };
  std::map<uint64_t, Member> aMember;
  uint64_t nextMember = 1;
  host::GraphicsControl control{};  // registered under "__GCB_GRAPH"
};

const char kAreaKey = 0;

std::unique_ptr<DeviceArea> make_area(bool bHeld) {
  auto pArea = std::make_unique<DeviceArea>();
  pArea->bHeld = bHeld;
  // The graphics control record: the device libraries in search order and the device cache.
  host::GraphicsControl& control = pArea->control;
  control.nLibrary = 10;
  for (int i = 0; i < 10; ++i) {
    std::memcpy(control.aLibrary[i], "GDEVICE0", 8);
    control.aLibrary[i][7] = static_cast<char>('0' + i);
  }
  pArea->aSlot.push_back(&control);
  pArea->aName.emplace("__GCB_GRAPH", (int64_t{1} << 16) | int64_t(pArea->aSlot.size()));
  return pArea;
}

// The calling thread's area: its hold's when it holds its output, else the running step's; null
// outside a step.
DeviceArea* area() {
  StepContext* pStep = current_session().step();
  if (pStep == nullptr) return nullptr;
  if (StepResource* pHeld = output::held_resource(&kAreaKey, [] { return make_area(true); })) {
    return static_cast<DeviceArea*>(pHeld);
  }
  auto* pArea = static_cast<DeviceArea*>(pStep->resource(&kAreaKey));
  if (pArea == nullptr) {
    auto pNew = make_area(false);
    pArea = pNew.get();
    pStep->attach(&kAreaKey, std::move(pNew));
  }
  return pArea;
}

// Keeps `deliver` in the hold of the calling thread, whose area is held, and marks its place
// among the thread's messages.
void hold(output::HeldDelivery deliver) {
  if (output::hold_delivery(std::move(deliver))) Session::mark_thread_output();
}

// A message the step gives once, when `first` (run on the step's area) says it has not: a
// catalog that cannot be used, the drawing backend that cannot be loaded. In a held area it is
// given at the hold's release in this place, unless the step gave it before (the groups before
// it, or another group's hold released first); elsewhere the caller asked `first` already.
void log_once(const DeviceArea& a, const std::function<bool(DeviceArea&)>& first, int number,
              std::vector<std::string> aText) {
  auto log = [number, aText = std::move(aText)] {
    std::vector<host::MsgArg> aArg;
    for (const std::string& zText : aText) aArg.push_back(host::MsgArg::text(zText.c_str()));
    current_session().log_message(msg::device580::kSet, number, aArg);
  };
  if (!a.bHeld) {
    log();
    return;
  }
  hold([first, log] {
    DeviceArea* pStep = area();
    if (pStep == nullptr || first(*pStep)) log();
    return 0;
  });
}

// Logs once per step why the drawing backend could not be loaded, when that is why a canvas
// could not be made.
void report_backend_failure(DeviceArea& a) {
  const std::string zWhy = graphics::backend_failure();
  if (zWhy.empty() || a.bBackendReported) return;
  a.bBackendReported = true;
  log_once(a, [](DeviceArea& step) { return !std::exchange(step.bBackendReported, true); },
           msg::device580::kNoGraphCanDrawn, {zWhy});
}

// A catalog whose library cannot be used or whose folder cannot be made: no entry is tried in it
// again in this step (in this area), and its WARNING is given once per step.
void catalog_failed(DeviceArea& a, const std::string& zCatalogName, int number,
                    const std::string& zWhy) {
  a.aCatalogFailed.insert(zCatalogName);
  log_once(
      a,
      [zCatalogName](DeviceArea& step) { return step.aCatalogFailed.insert(zCatalogName).second; },
      number, {zCatalogName, zWhy});
}

// The file of a new entry of `folder` named zBase (then zBase with 1, 2, ...) with extension
// zExtension: the first that neither this step chose nor names any entry of the folder (a link
// that leads nowhere among them). The numbers tried before are not tried again.
std::string name_entry(DeviceArea& a, const std::filesystem::path& folder, const std::string& zBase,
                       const std::string& zExtension) {
  std::error_code ec;
  int& kNext = a.aEntryNext[(folder / (zBase + zExtension)).string()];
  std::string zFile;
  for (;; ++kNext) {
    zFile = kNext == 0 ? zBase + zExtension : zBase + std::to_string(kNext) + zExtension;
    if (a.aEntryUsed.count((folder / zFile).string()) == 0 &&
        !std::filesystem::exists(std::filesystem::symlink_status(folder / zFile, ec))) {
      break;
    }
  }
  ++kNext;
  std::string zPath = (folder / zFile).string();
  a.aEntryUsed.insert(zPath);
  return zPath;
}

// Writes a closed segment's document to its entry file zPath (whole or not at all, as every
// output file); false, after an ERROR naming the entry (zPath, else the segment's name zName),
// when it cannot.
bool write_entry(const std::string& zPath, const std::string& zName, const std::string& zDocument) {
  if (zDocument.empty() || gFailure == Failure::kWrite || zPath.empty()) {
    current_session().log_line("ERROR: The graphics catalog entry " +
                               shown_text(zPath.empty() ? zName : zPath, kArgumentMax) +
                               " could not be written.");
    return false;
  }
  std::string zError;
  if (!replace_file(zPath, zDocument, &zError)) {
    current_session().log_line("ERROR: The graphics catalog entry " +
                               shown_text(zPath, kArgumentMax) + " could not be written (" +
                               shown_text(zError, kArgumentMax) + ").");
    return false;
  }
  return true;
}

// Hands a written entry's graph to the report, with its log note.
void report_entry(output::Graph graph) {
  current_session().log_message(
      msg::device580::kSet, msg::device580::kGraphWritten,
      {host::MsgArg::text(graph.zTitle.c_str()), host::MsgArg::text(graph.zFile.c_str())});
  current_session().report().add_graph(std::move(graph));
}

DeviceHost* host_of(const host::DeviceRecord* pDevice) {
  return pDevice == nullptr ? nullptr : static_cast<DeviceHost*>(pDevice->pHost);
}

DeviceHost* current_host(DeviceArea& a) {
  return host_of(a.context.pDevice);
}

// Colour number of an RGB (added to the table when new).
int64_t colour_number(DeviceArea& a, Rgb rgb, std::string zName) {
  for (size_t i = 0; i < a.aColour.size(); ++i) {
    const Rgb& c = a.aColour[i];
    if (c.r == rgb.r && c.g == rgb.g && c.b == rgb.b) return static_cast<int64_t>(i) + 1;
  }
  a.aColour.push_back(rgb);
  a.aColourName.push_back(std::move(zName));
  return static_cast<int64_t>(a.aColour.size());
}

graphics::Colour canvas_colour(const DeviceArea& a, int64_t colour) {
  Rgb rgb;
  if (colour >= 1 && colour <= static_cast<int64_t>(a.aColour.size())) {
    rgb = a.aColour[static_cast<size_t>(colour - 1)];
  }
  return graphics::Colour::rgb((uint32_t(rgb.r) << 16) | (uint32_t(rgb.g) << 8) | rgb.b);
}

graphics::FontFamily family_of(const std::string& zFont) {
  for (const char* zSerif : {"COMPLEX", "SERIF", "TIMES", "DUPLEX", "TRIPLEX", "CENTB", "CENTX"}) {
    if (zFont.rfind(zSerif, 0) == 0) return graphics::FontFamily::kSerif;
  }
  return graphics::FontFamily::kSans;
}

// Canvas coordinates of a point in percent.
double cx(const DeviceHost& h, double x) {
  return x / 100 * h.width;
}
double cy(const DeviceHost& h, double y) {
  return (1 - y / 100) * h.height;
}

// The font of text attributes: the family of its font and a size whose ascent plus descent is the
// text height.
graphics::Font font_of(const DeviceHost& h, const host::TextAttributes& attr) {
  graphics::Font font;
  font.family = family_of(field(attr.aFont, 8));
  font.size = 100;
  const double ratio = h.pMeasure->measure(font, "X").height() / 100;
  const double heightPct = attr.height > 0 ? attr.height : h.spec.textHeight * 100 / h.spec.nRows;
  font.size = std::max(0.5, heightPct / 100 * h.height / (ratio > 0 ? ratio : 1.2));
  return font;
}

double angle_of(const host::TextAttributes& attr) {
  return attr.pTransform == nullptr ? 0 : attr.pTransform->angle;
}

Segment* selected(DeviceArea& a) {
  return a.pSelected != nullptr && !a.pSelected->bClosed ? a.pSelected : nullptr;
}

void apply_pen(DeviceArea& a, graphics::Canvas& c, int lineType, int64_t colour, double width) {
  const double w = width > 0 ? width : 1;
  std::vector<double> aDash = dash_pattern(lineType);
  for (double& d : aDash) d *= w;
  c.set_stroke(canvas_colour(a, colour), w * 0.75, aDash);
  c.set_fill(canvas_colour(a, colour));
}

void push_clip(const DeviceHost& h, graphics::Canvas& c, const host::ClipRect* pClip) {
  if (pClip == nullptr) return;
  const double x0 = cx(h, pClip->x0), x1 = cx(h, pClip->x1);
  const double yTop = cy(h, pClip->y1), yBottom = cy(h, pClip->y0);
  c.push_clip(x0, yTop, x1 - x0, yBottom - yTop);
}

graphics::MarkerShape shape_of(int symbol, bool* pbFilled) {
  *pbFilled = false;
  switch (symbol) {
    case 1:
    case 7:
      return graphics::MarkerShape::kPlus;
    case 2:
    case 9:
      return graphics::MarkerShape::kCross;
    case 3:
    case 8:
      return graphics::MarkerShape::kStar;
    case 4:
    case 13:
      return graphics::MarkerShape::kSquare;
    case 5:
      return graphics::MarkerShape::kDiamond;
    case 6:
      return graphics::MarkerShape::kTriangle;
    case 11:
      *pbFilled = true;
      return graphics::MarkerShape::kCircle;
    case 12:
      return graphics::MarkerShape::kDot;
    default:
      return graphics::MarkerShape::kCircle;
  }
}

// A plain file name made from a catalog entry name: letters, digits and underscores kept, other
// characters dropped; "GRAPH" when nothing is left.
std::string entry_file_name(const std::string& zName) {
  std::string z;
  for (char c : zName) {
    if (host::is_name_char(c)) z += c;
  }
  if (z.empty()) z = "GRAPH";
  return z.substr(0, 32);
}

}  // namespace

void add_catalog_device(int iLibrary, const DeviceSpec& spec) {
  if (iLibrary < 0 || iLibrary > 10) return;
  auto& aEntry = catalog().aLibrary[iLibrary];
  for (CatalogEntry& e : aEntry) {
    if (e.spec.zName == spec.zName) {
      e.spec = spec;
      e.stamp += 1;
      return;
    }
  }
  aEntry.push_back({spec, 1});
}

void reset_catalog() {
  catalog().reset();
}

void set_collection(bool bCollect) {
  gCollect = bCollect;
}

int library_opens() {
  return gLibraryOpens;
}

void inject_failure(Failure failure) {
  gFailure = failure;
}

void keep_journal(bool bKeep) {
  gJournal = bKeep;
}

std::vector<DrawCall> journal() {
  DeviceArea* pArea = area();
  return pArea == nullptr ? std::vector<DrawCall>{} : pArea->aJournal;
}

std::vector<AnnotateCall> annotate_calls() {
  DeviceArea* pArea = area();
  return pArea == nullptr ? std::vector<AnnotateCall>{} : pArea->aAnnotate;
}

}  // namespace device

namespace svc {

using device::area;
using device::DeviceArea;
using device::DeviceHost;
using device::field;
using device::put_field;

int wiinstl(const char* aName, int, int) {
  if (aName == nullptr) return host::kGraphicsBadArgument;
  const std::string zName = field(aName, 8);
  if (device::gFailure == device::Failure::kStart && zName == "QELXGSUB") {
    return host::kGraphicsNotFound;
  }
  for (const char* zKnown : {"QELXGSUB", "QELXGANO", "QELXGGXL", "QELCHT7"}) {
    if (zName == zKnown) return 0;
  }
  return host::kGraphicsNotFound;
}

host::DeviceRecord* ggznew() {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return nullptr;
  auto pDevice = std::make_unique<host::DeviceRecord>();
  std::memset(pDevice.get(), 0, sizeof(host::DeviceRecord));
  ggdinit(pDevice.get());
  if (device::gCollect) pDevice->optionByte |= 0x8;
  auto pHost = std::make_unique<DeviceHost>();
  pDevice->pHost = pHost.get();
  pArea->aHost.push_back(std::move(pHost));
  pArea->aDevice.push_back(std::move(pDevice));
  return pArea->aDevice.back().get();
}

int ggdinit(host::DeviceRecord* pDevice) {
  if (pDevice == nullptr) return host::kGraphicsBadArgument;
  void* pHost = pDevice->pHost;
  host::DeviceRecord* pNext = pDevice->pNextOnEntry;
  host::SegmentList* pLists = pDevice->pSegmentLists;
  std::memset(pDevice, 0, sizeof *pDevice);
  pDevice->pHost = pHost;
  pDevice->pNextOnEntry = pNext;
  pDevice->pSegmentLists = pLists;
  put_field(pDevice->aName, 8, "");
  put_field(pDevice->aCatalogLib, 8, "");
  put_field(pDevice->aCatalog, 32, "GSEG");
  pDevice->nCatalog = 4;
  put_field(pDevice->aStyle, 64, "");
  put_field(pDevice->aTextFont, 8, "");
  put_field(pDevice->aTitleFont, 8, "");
  put_field(pDevice->aTextColour, 16, "");
  put_field(pDevice->aSecondColour, 16, "");
  put_field(pDevice->aBackground, 256, "");
  return 0;
}

int gginit(host::DeviceRecord* pDevice) {
  DeviceArea* pArea = area();
  DeviceHost* pHost = device::host_of(pDevice);
  if (pArea == nullptr || pHost == nullptr) return host::kGraphicsBadArgument;
  if (device::gFailure == device::Failure::kStart) return host::kGraphicsNoDevice;
  const std::string zName = host::upper(field(pDevice->aName, 8));
  const device::CatalogEntry* pEntry = device::catalog().find_any(zName.empty() ? "SVG" : zName);
  if (pEntry == nullptr) return host::kGraphicsNoDevice;
  const device::DeviceSpec& spec = pEntry->spec;
  pHost->spec = spec;
  const double hsize = (pDevice->flags & 0x20) && pDevice->hsize > 0 ? pDevice->hsize : spec.hsize;
  const double vsize = (pDevice->flags & 0x40) && pDevice->vsize > 0 ? pDevice->vsize : spec.vsize;
  pHost->width = hsize * 72;
  pHost->height = vsize * 72;
  if (pArea->bHeld) {
    // Measured without a surface; the release makes the surface the step would have made here,
    // so that the surfaces after it have their numbers.
    pHost->pMeasure = graphics::Canvas::make_measurer();
    if (pHost->pMeasure != nullptr) {
      const bool bFirst = pHost->pHeldMeasure == nullptr;
      if (bFirst) pHost->pHeldMeasure = std::make_shared<std::unique_ptr<graphics::Canvas>>();
      device::hold([pSlot = pHost->pHeldMeasure, bFirst] {
        const MemoryUse use("the drawing of a graph");
        *pSlot = graphics::Canvas::make(graphics::SurfaceKind::kSvg, 10, 10);
        DeviceArea* pStep = area();
        if (bFirst && pStep != nullptr) pStep->aHeldMeasure.push_back(pSlot);
        return 0;
      });
    }
  } else {
    pHost->pMeasure = graphics::Canvas::make(graphics::SurfaceKind::kSvg, 10, 10);
  }
  if (pHost->pMeasure == nullptr) {
    device::report_backend_failure(*pArea);
    return host::kGraphicsNoDevice;
  }
  put_field(pDevice->aName, 8, spec.zName);
  put_field(pDevice->aTextFont, 8, spec.zTextFont);
  put_field(pDevice->aTitleFont, 8, spec.zTitleFont);
  pDevice->textHeight = spec.textHeight;
  pDevice->titleHeight = spec.titleHeight;
  pDevice->hTextMargin = 0;
  pDevice->vTextMargin = 0;
  pDevice->bCells = 1;
  pDevice->bTextSwitch = 0;
  pDevice->bAcceptsImages = 0;
  pArea->aColour.clear();
  pArea->aColourName.clear();
  for (const std::string& zColour : spec.aColour) {
    if (auto rgb = device::colour_of(zColour)) device::colour_number(*pArea, *rgb, zColour);
  }
  host::DeviceContext& context = pArea->context;
  context.cellWidth = 100.0 / spec.nColumns;
  context.cellHeight = 100.0 / spec.nRows;
  context.aspect = pHost->height / pHost->width;
  context.defaultUnit = host::kUnitCell;
  context.bOdsStyle = field(pDevice->aStyle, 64).empty() ? 0 : 1;
  context.lineWidth = 1;
  context.pDevice = pDevice;
  pArea->bStarted = true;
  return 0;
}

host::DeviceContext* ggxget() {
  DeviceArea* pArea = area();
  return pArea == nullptr || !pArea->bStarted ? nullptr : &pArea->context;
}

int ggzrst(int) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return host::kGraphicsBadArgument;
  pArea->pSelected = nullptr;
  return 0;
}

int ggstop() {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return host::kGraphicsBadArgument;
  int status = 0;
  for (auto& pSegment : pArea->aSegment) {
    if (!pSegment->bClosed) {
      pSegment->bClosed = true;
      status = host::kGraphicsNotOpen;  // a segment left open is dropped
    }
  }
  pArea->pSelected = nullptr;
  pArea->bStarted = false;
  pArea->stopStatus = status;
  return status;
}

int ggterm() {
  DeviceArea* pArea = area();
  if (pArea != nullptr && pArea->bStarted) ggstop();
  return 0;
}

int ggzge_t() {
  DeviceArea* pArea = area();
  return pArea == nullptr ? 0 : pArea->stopStatus;
}

int ggdvdlt() {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return 0;
  host::GraphicsControl& control = pArea->control;
  host::DeviceCacheEntry* pOldest = nullptr;
  for (host::DeviceCacheEntry* p = control.pCache; p != nullptr; p = p->pNext) {
    if (p->hMember != 0) pOldest = p;
  }
  if (pOldest == nullptr) return 0;
  xlmclos(pOldest->hMember);
  pOldest->hMember = 0;
  if (control.nOpenMembers > 0) --control.nOpenMembers;
  return 0;
}

int xytngl(void*, const char* pName, int nName, int64_t* pIndex) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pName == nullptr || pIndex == nullptr) return host::kGraphicsBadArgument;
  const auto it = pArea->aName.find(std::string(pName, static_cast<size_t>(std::max(nName, 0))));
  if (it == pArea->aName.end()) return host::kNameNotListed;
  *pIndex = it->second;
  return 0;
}

int xytnsl(void*, const char* pName, int nName, void*, int64_t* pIndex) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pName == nullptr || pIndex == nullptr) return host::kGraphicsBadArgument;
  const std::string zName(pName, static_cast<size_t>(std::max(nName, 0)));
  auto it = pArea->aName.find(zName);
  if (it == pArea->aName.end()) {
    pArea->aSlot.push_back(nullptr);
    it = pArea->aName.emplace(zName, (int64_t{1} << 16) | int64_t(pArea->aSlot.size())).first;
  }
  *pIndex = it->second;
  return 0;
}

int wtrscrt(void*, void** ppObject) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || ppObject == nullptr) return host::kGraphicsBadArgument;
  pArea->aTreeObject.push_back(std::make_unique<int>(0));
  *ppObject = pArea->aTreeObject.back().get();
  return 0;
}

int wtrsset(int64_t index, void* pValue, void** ppValue) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return host::kGraphicsBadArgument;
  const int64_t iSlot = (index & 0xFFFF) - 1;
  if (iSlot < 0 || iSlot >= static_cast<int64_t>(pArea->aSlot.size())) {
    return host::kNameNotListed;
  }
  if (pValue != nullptr) {
    pArea->aSlot[static_cast<size_t>(iSlot)] = pValue;
  } else if (ppValue != nullptr) {
    *ppValue = pArea->aSlot[static_cast<size_t>(iSlot)];
  }
  return 0;
}

int xytexit(void* pRoutine) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pRoutine == nullptr) return host::kGraphicsBadArgument;
  pArea->aExit.push_back(pRoutine);
  return 0;
}

int64_t xmsize(host::MemoryPool*) {
  return int64_t{1} << 30;
}

int wtattn(int delta) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return 0;
  pArea->attention += delta;
  return pArea->attention;
}

int wtpoll() {
  return 0;
}

int ggc2rgb(const char* pText, int nText, char* aOut) {
  if (pText == nullptr || aOut == nullptr || nText < 0) return host::kGraphicsBadArgument;
  const auto rgb = device::colour_of(std::string_view(pText, static_cast<size_t>(nText)));
  if (!rgb) return host::kGraphicsNotFound;
  char zCode[16];
  std::snprintf(zCode, sizeof zCode, "CX%02X%02X%02X", rgb->r, rgb->g, rgb->b);
  put_field(aOut, 16, zCode);
  return 0;
}

// ---- Catalog entries and segments ----

int ggadcat(host::DeviceRecord* pDevice, const char* aName, const char* pUser, int nUser) {
  DeviceArea* pArea = area();
  DeviceHost* pHost = device::host_of(pDevice);
  if (pArea == nullptr || pHost == nullptr || aName == nullptr) return host::kGraphicsBadArgument;
  // Library and catalog are plain names before any path is built from them.
  std::string zLibrary = field(pDevice->aCatalogLib, 8);
  if (zLibrary.empty()) zLibrary = "WORK";
  const std::string zCatalog =
      field(pDevice->aCatalog, static_cast<size_t>(std::clamp(pDevice->nCatalog, 0, 32)));
  if (!host::is_plain_name(zLibrary) || !host::is_plain_name(zCatalog)) {
    return host::kGraphicsBadArgument;
  }
  // A new graph: facts given for one that was never handed over are dropped.
  pArea->facts.reset();
  const std::string zCatalogName = host::upper(zLibrary + "." + zCatalog);
  if (pArea->aCatalogFailed.count(zCatalogName) != 0) return host::kGraphicsWriteFailed;
  // The WORK catalogs go to the run's graph folder: the work folder may be deleted at the end.
  const std::string& zGraphFolder = current_session().settings().zGraphFolder;
  std::string zFolder, zError;
  std::unique_lock folders(device::gCatalogFolders);
  if (host::upper(zLibrary) == "WORK" && !zGraphFolder.empty()) {
    zFolder = zGraphFolder;
  } else if (!data::library_folder_of(zLibrary, zFolder, zError)) {
    folders.unlock();
    device::catalog_failed(*pArea, zCatalogName, msg::device580::kGraphicsCatalogCannotUsed,
                           zError);
    return host::kGraphicsWriteFailed;
  }
  const std::filesystem::path folder =
      (std::filesystem::path(zFolder) / host::lower(zCatalog)).lexically_normal();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    folders.unlock();
    device::catalog_failed(*pArea, zCatalogName, msg::device580::kGraphicsCatalogCannotMade,
                           zFolder);
    return host::kGraphicsWriteFailed;
  }
  // The folder as every output's path is checked (a link refused on the way: another user's in
  // a sticky folder): a catalog whose entries could not be written is one WARNING, as a folder
  // that cannot be made, not an ERROR for each graph.
  if (OutputTarget target; !resolve_output((folder / "VU.svg").string(), &target, &zError)) {
    folders.unlock();
    device::catalog_failed(*pArea, zCatalogName, msg::device580::kGraphicsCatalogCannotUsed,
                           zError);
    return host::kGraphicsWriteFailed;
  }
  folders.unlock();
  const std::string zEntry = nUser > 0 && pUser != nullptr
                                 ? std::string(pUser, static_cast<size_t>(std::min(nUser, 256)))
                                 : field(aName, 8);
  const std::string zBase = host::upper(device::entry_file_name(zEntry));
  const std::string zExtension = pHost->spec.bPng ? ".png" : ".svg";
  if (!pArea->bHeld) {
    pHost->pHeldPath.reset();
    pHost->zEntryPath = device::name_entry(*pArea, folder, zBase, zExtension);
    return 0;
  }
  // Named at the hold's release, in drawing order, whether the graph is drawn or not.
  auto pPath = std::make_shared<std::string>();
  pHost->pHeldPath = pPath;
  pHost->zEntryPath.clear();
  device::hold([pPath, folder, zBase, zExtension] {
    if (DeviceArea* pStep = area()) *pPath = device::name_entry(*pStep, folder, zBase, zExtension);
    return 0;
  });
  return 0;
}

int ggoseg(int, int, int64_t, void** ppSegment, void** ppDescriptor, const char* aName, const char*,
           int, const char* aDescription) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || ppSegment == nullptr) return host::kGraphicsBadArgument;
  DeviceHost* pHost = device::current_host(*pArea);
  if (pHost == nullptr) return host::kGraphicsNoDevice;
  const MemoryUse use("the drawing of a graph");
  auto pSegment = std::make_unique<device::Segment>();
  pSegment->pDevice = pArea->context.pDevice;
  const graphics::SurfaceKind kind =
      pHost->spec.bPng ? graphics::SurfaceKind::kPng : graphics::SurfaceKind::kSvg;
  if (pArea->bHeld) {
    pSegment->pCanvas = std::make_unique<device::RecordedCanvas>(kind, pHost->width, pHost->height,
                                                                 pHost->pMeasure.get());
    auto pHeld = std::make_shared<device::HeldDrawing>();
    pHeld->kind = kind;
    pHeld->width = pHost->width;
    pHeld->height = pHost->height;
    pSegment->pHeld = pHeld;
    device::hold([pHeld] {
      const MemoryUse drawing("the drawing of a graph");
      pHeld->pCanvas = graphics::Canvas::make(pHeld->kind, pHeld->width, pHeld->height);
      pHeld->bMade = pHeld->pCanvas != nullptr;
      if (DeviceArea* pStep = area()) pStep->aHeldDrawing.push_back(pHeld);
      return 0;
    });
  } else {
    pSegment->pCanvas = graphics::Canvas::make(kind, pHost->width, pHost->height);
    if (pSegment->pCanvas == nullptr) return host::kGraphicsNoDevice;
  }
  pSegment->zPath = pHost->zEntryPath;
  pSegment->pHeldPath = pHost->pHeldPath;
  pSegment->zName = aName != nullptr ? field(aName, 8) : "";
  pSegment->zDescription = aDescription != nullptr ? field(aDescription, 256) : "";
  pSegment->pCanvas->set_fill(graphics::Colour::rgb(0xFFFFFF));
  pSegment->pCanvas->rectangle(0, 0, pHost->width, pHost->height, true, false);
  // The drawing's title is the graph's description; its description the caption (with the BY
  // line of a BY group) and the axes, when the module described the graph.
  const std::string zDescribed =
      pArea->facts
          ? pArea->facts->zCaption + " " + output::describe_axes(pArea->facts->x, pArea->facts->y)
          : pHost->zHeader;
  pSegment->pCanvas->describe(pSegment->zDescription, zDescribed);
  if (pSegment->pHeld != nullptr) {
    pSegment->pHeld->zTitle = pSegment->zDescription;
    pSegment->pHeld->zDescription = zDescribed;
  }
  *ppSegment = pSegment.get();
  if (ppDescriptor != nullptr) *ppDescriptor = pSegment.get();
  pArea->pSelected = pSegment.get();
  pArea->aSegment.push_back(std::move(pSegment));
  return 0;
}

int ggsel(void* pSegment, int64_t) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return host::kGraphicsBadArgument;
  for (auto& p : pArea->aSegment) {
    if (p.get() == pSegment && !p->bClosed) {
      pArea->pSelected = p.get();
      return 0;
    }
  }
  return host::kGraphicsNotOpen;
}

int ggcseg(void* pSegment) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return host::kGraphicsBadArgument;
  device::Segment* pFound = nullptr;
  for (auto& p : pArea->aSegment) {
    if (p.get() == pSegment && !p->bClosed) pFound = p.get();
  }
  if (pFound == nullptr) return host::kGraphicsNotOpen;
  pFound->bClosed = true;
  pArea->record({'C', {}, pFound->zPath, 0, 0, {}});
  if (pArea->pSelected == pFound) pArea->pSelected = nullptr;
  const MemoryUse use("the drawing of a graph");
  if (pFound->pHeld != nullptr) {
    // Drawn and ended at the hold's release, here; the entry is written there too, in ggplrpx's
    // place, when it has been named (else it fails now, as it would whatever its document), and
    // the device's segment list does not record it.
    std::shared_ptr<const graphics::Canvas> pRecorded = std::move(pFound->pCanvas);
    device::hold([pHeld = pFound->pHeld, pRecorded] {
      if (pHeld->pCanvas == nullptr) return 0;
      const MemoryUse drawing("the drawing of a graph");
      static_cast<const device::RecordedCanvas&>(*pRecorded).replay(*pHeld->pCanvas);
      pHeld->pCanvas->describe(pHeld->zTitle, pHeld->zDescription);
      pHeld->zDocument = pHeld->pCanvas->finish();
      pHeld->pCanvas.reset();
      return 0;
    });
    if (pFound->pHeldPath != nullptr) return 0;
    device::write_entry(pFound->zPath, pFound->zName, std::string());
    return host::kGraphicsWriteFailed;
  }
  pFound->zDocument = pFound->pCanvas->finish();
  pFound->pCanvas.reset();
  if (!device::write_entry(pFound->zPath, pFound->zName, pFound->zDocument)) {
    return host::kGraphicsWriteFailed;
  }
  // The segment list of the device records the entry (freed by the module's gpspnot).
  host::DeviceRecord* pDevice = pFound->pDevice;
  host::MemoryPool* pGeneral = current_session().step()->pools().general().object();
  auto* pList = static_cast<host::SegmentList*>(
      pGeneral->allocate(pGeneral, sizeof(host::SegmentList), host::kPoolZeroFill));
  auto* pEntries = static_cast<uint8_t*>(
      pGeneral->allocate(pGeneral, sizeof(host::SegmentEntry), host::kPoolZeroFill));
  auto* pName = static_cast<char*>(
      pGeneral->allocate(pGeneral, static_cast<int64_t>(pFound->zPath.size()) + 1, 0));
  if (pDevice != nullptr && pList != nullptr && pEntries != nullptr && pName != nullptr) {
    std::memcpy(pName, pFound->zPath.c_str(), pFound->zPath.size() + 1);
    auto* pEntry = reinterpret_cast<host::SegmentEntry*>(pEntries);
    pEntry->kind = 'G';
    pEntry->pBuffer = pName;
    pEntry->nBuffer = static_cast<int64_t>(pFound->zPath.size()) + 1;
    pList->pEntries = pEntries;
    pList->nEntryBytes = sizeof(host::SegmentEntry);
    pList->pNext = pDevice->pSegmentLists;
    pDevice->pSegmentLists = pList;
  }
  return 0;
}

int ggplrpx(void* pSegment, const char* pDescription, int nDescription) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return host::kGraphicsBadArgument;
  for (auto it = pArea->aSegment.begin(); it != pArea->aSegment.end(); ++it) {
    device::Segment& segment = **it;
    if (&segment != pSegment || !segment.bClosed) continue;
    output::Graph graph;
    graph.zTitle = pDescription != nullptr && nDescription > 0
                       ? field(pDescription, static_cast<size_t>(nDescription))
                       : segment.zDescription;
    if (pArea->facts) {
      graph.zName = pArea->facts->zName;
      graph.zCaption = pArea->facts->zCaption;
      graph.x = pArea->facts->x;
      graph.y = pArea->facts->y;
      pArea->facts.reset();
    }
    graph.zFile = segment.zPath;
    graph.bDevice = true;
    const bool bPng = device::host_of(segment.pDevice)->spec.bPng;
    if (segment.pHeld == nullptr) {
      (bPng ? graph.zPng : graph.zSvg) = std::move(segment.zDocument);
      device::report_entry(std::move(graph));
    } else {
      // Written at the hold's release to the entry named there. A segment whose canvas could not
      // be made there fails without a message of its own, as ggoseg does; a write that fails
      // gives its ERROR. Either answers the status that tells the module its graph was not drawn.
      device::hold([pHeld = segment.pHeld, pPath = segment.pHeldPath, zName = segment.zName, bPng,
                    graph = std::move(graph)]() mutable {
        if (!pHeld->bMade) return host::kGraphicsWriteFailed;
        if (!device::write_entry(*pPath, zName, pHeld->zDocument)) {
          return host::kGraphicsWriteFailed;
        }
        (bPng ? graph.zPng : graph.zSvg) = std::move(pHeld->zDocument);
        graph.zFile = *pPath;
        device::report_entry(std::move(graph));
        return 0;
      });
    }
    // The segment is done with: a step of many BY groups draws graphs by the thousand.
    pArea->aSegment.erase(it);
    return 0;
  }
  return host::kGraphicsNotOpen;
}

namespace {

// A laid-out axis as the report keeps it: its label, ticks and the range and step they span.
output::GraphAxis report_axis(const host::GraphAxisFacts& facts) {
  output::GraphAxis axis;
  if (facts.pLabel != nullptr && facts.nLabel > 0) {
    axis.zLabel = field(facts.pLabel, static_cast<size_t>(std::min(facts.nLabel, 256)));
  }
  if (facts.aTick != nullptr && facts.nTick > 0) {
    axis.aTick.assign(facts.aTick, facts.aTick + std::min(facts.nTick, 1000));
    axis.min = axis.aTick.front();
    axis.max = axis.aTick.back();
    if (axis.aTick.size() > 1) axis.step = axis.aTick[1] - axis.aTick[0];
  }
  return axis;
}

}  // namespace

int describe_graph(const host::GraphFacts* pFacts) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pFacts == nullptr) return host::kGraphicsBadArgument;
  if (pFacts->kind != host::kGraphTrace && pFacts->kind != host::kGraphAutocorrelation) {
    return host::kGraphicsBadArgument;
  }
  DeviceHost* pHost = device::current_host(*pArea);
  const std::string zByLine = pHost != nullptr ? pHost->zHeader : std::string();
  const std::string zName =
      pFacts->pName != nullptr && pFacts->nName > 0
          ? field(pFacts->pName, static_cast<size_t>(std::min(pFacts->nName, 256)))
          : std::string("the series");
  device::GraphFacts facts;
  if (pFacts->kind == host::kGraphTrace) {
    facts.zName = "TracePlot";
    facts.zCaption = output::trace_caption(zName, pFacts->first, pFacts->last, 1, false, false);
  } else {
    facts.zName = "ACFPlot";
    facts.zCaption = output::acf_caption(zName, pFacts->first, pFacts->last, pFacts->bBand != 0);
  }
  facts.zCaption = output::with_by_line(zByLine, facts.zCaption);
  facts.x = report_axis(pFacts->x);
  facts.y = report_axis(pFacts->y);
  pArea->facts = std::move(facts);
  return 0;
}

int ggphdrl(host::DeviceRecord* pDevice, uint64_t, const char* pByline, int nByline, double* pTop) {
  DeviceArea* pArea = area();
  DeviceHost* pHost = device::host_of(pDevice);
  if (pArea == nullptr || pHost == nullptr) return host::kGraphicsBadArgument;
  pHost->zHeader = pByline != nullptr && nByline > 0 ? field(pByline, static_cast<size_t>(nByline))
                                                     : std::string();
  if (pHost->zHeader.empty() || pTop == nullptr) return 0;
  const double cell = pArea->context.cellHeight;
  pHost->headerY = *pTop - cell;
  *pTop -= cell * 1.25;
  return 0;
}

int ggphdr(host::DeviceRecord* pDevice) {
  DeviceArea* pArea = area();
  DeviceHost* pHost = device::host_of(pDevice);
  if (pArea == nullptr || pHost == nullptr) return host::kGraphicsBadArgument;
  device::Segment* pSegment = device::selected(*pArea);
  if (pSegment == nullptr) return host::kGraphicsNotOpen;
  if (pHost->zHeader.empty()) return 0;
  host::TextAttributes attr{};
  put_field(attr.aFont, 8, field(pDevice->aTextFont, 8));
  graphics::Font font = device::font_of(*pHost, attr);
  pSegment->pCanvas->set_fill(device::canvas_colour(*pArea, 1));
  pSegment->pCanvas->text(font, pHost->width / 2, device::cy(*pHost, pHost->headerY),
                          pHost->zHeader, graphics::HAlign::kCentre, graphics::VAlign::kBottom);
  return 0;
}

int ggtitle(int, int* pCount, char* aFirst) {
  if (pCount != nullptr) *pCount = 0;
  if (aFirst != nullptr) put_field(aFirst, 64, "");
  return 0;
}

int ggbimg(const char*, double, double, double, double) {
  return host::kGraphicsBadArgument;
}

// ---- Drawing ----

int ggdraw(int, int lineType, int64_t colour, double x1, double y1, double x2, double y2) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return host::kGraphicsBadArgument;
  device::Segment* pSegment = device::selected(*pArea);
  if (pSegment == nullptr) return host::kGraphicsNotOpen;
  if (std::isnan(x1) || std::isnan(y1) || std::isnan(x2) || std::isnan(y2)) return 0;
  const DeviceHost& h = *device::host_of(pSegment->pDevice);
  graphics::Canvas& c = *pSegment->pCanvas;
  pArea->record({'L', {x1, y1, x2, y2}, "", lineType, colour, {}});
  device::apply_pen(*pArea, c, lineType, colour, pArea->context.lineWidth);
  c.line(device::cx(h, x1), device::cy(h, y1), device::cx(h, x2), device::cy(h, y2));
  return 0;
}

int ggpline(int, const host::PolylineDesc* pLine, int64_t colour, const host::ClipRect* pClip) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pLine == nullptr || pLine->count < 0 ||
      (pLine->count > 0 && pLine->aPoint == nullptr)) {
    return host::kGraphicsBadArgument;
  }
  device::Segment* pSegment = device::selected(*pArea);
  if (pSegment == nullptr) return host::kGraphicsNotOpen;
  const DeviceHost& h = *device::host_of(pSegment->pDevice);
  graphics::Canvas& c = *pSegment->pCanvas;
  std::vector<graphics::Point> aPoint(static_cast<size_t>(pLine->count));
  for (int64_t i = 0; i < pLine->count; ++i) {
    aPoint[i] = {device::cx(h, pLine->aPoint[2 * i]), device::cy(h, pLine->aPoint[2 * i + 1])};
  }
  device::DrawCall call{
      'P', {pLine->aPoint, pLine->aPoint + 2 * pLine->count}, "", pLine->style, colour, {}};
  if (pClip != nullptr) {
    call.clip[0] = pClip->x0, call.clip[1] = pClip->y0, call.clip[2] = pClip->x1;
    call.clip[3] = pClip->y1;
  }
  pArea->record(std::move(call));
  device::apply_pen(*pArea, c, pLine->style, colour, pLine->width);
  device::push_clip(h, c, pClip);
  c.polyline(aPoint);
  if (pClip != nullptr) c.pop_clip();
  return 0;
}

int ggpmark(int, const host::MarkerDesc* pMarks, int64_t colour, const host::ClipRect* pClip, int) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pMarks == nullptr || pMarks->count < 0 ||
      (pMarks->count > 0 && pMarks->aPoint == nullptr)) {
    return host::kGraphicsBadArgument;
  }
  device::Segment* pSegment = device::selected(*pArea);
  if (pSegment == nullptr) return host::kGraphicsNotOpen;
  const DeviceHost& h = *device::host_of(pSegment->pDevice);
  graphics::Canvas& c = *pSegment->pCanvas;
  bool bFilled = false;
  const graphics::MarkerShape shape = device::shape_of(pMarks->symbol, &bFilled);
  const double heightPct = pMarks->height > 0 ? pMarks->height : pArea->context.cellHeight;
  const double size = heightPct / 100 * h.height;
  device::DrawCall call{
      'M', {pMarks->aPoint, pMarks->aPoint + 2 * pMarks->count}, "", pMarks->symbol, colour, {}};
  if (pClip != nullptr) {
    call.clip[0] = pClip->x0, call.clip[1] = pClip->y0, call.clip[2] = pClip->x1;
    call.clip[3] = pClip->y1;
  }
  pArea->record(std::move(call));
  device::apply_pen(*pArea, c, 1, colour, 1);
  device::push_clip(h, c, pClip);
  for (int64_t i = 0; i < pMarks->count; ++i) {
    const double x = pMarks->aPoint[2 * i], y = pMarks->aPoint[2 * i + 1];
    if (std::isnan(x) || std::isnan(y)) continue;
    c.marker(shape, device::cx(h, x), device::cy(h, y), size, bFilled);
  }
  if (pClip != nullptr) c.pop_clip();
  return 0;
}

int ggfill(int, const double* aRect, int64_t colour, const char* pPattern) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || aRect == nullptr) return host::kGraphicsBadArgument;
  device::Segment* pSegment = device::selected(*pArea);
  if (pSegment == nullptr) return host::kGraphicsNotOpen;
  const DeviceHost& h = *device::host_of(pSegment->pDevice);
  graphics::Canvas& c = *pSegment->pCanvas;
  pArea->record({'F', {aRect[0], aRect[1], aRect[2], aRect[3]}, "", 0, colour, {}});
  c.set_fill(device::canvas_colour(*pArea, colour));
  const double x0 = device::cx(h, aRect[0]), x1 = device::cx(h, aRect[2]);
  const double yTop = device::cy(h, aRect[3]), yBottom = device::cy(h, aRect[1]);
  const bool bSolid = pPattern == nullptr || pPattern[0] == 'S';
  c.rectangle(x0, yTop, x1 - x0, yBottom - yTop, bSolid, !bSolid);
  return 0;
}

int gglsize(int, host::LegendDescriptor* pLegend, const double* aArea, int) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pLegend == nullptr || aArea == nullptr) {
    return host::kGraphicsBadArgument;
  }
  const int nRow = std::max(pLegend->nEntry, 0) + (pLegend->labelLength > 0 ? 1 : 0);
  const double rowHeight = pArea->context.cellHeight * 1.2;
  pLegend->x0 = static_cast<float>(aArea[0]);
  pLegend->x1 = static_cast<float>(aArea[2]);
  pLegend->y0 = static_cast<float>(aArea[1]);
  pLegend->y1 = static_cast<float>(aArea[1] + nRow * rowHeight + rowHeight / 2);
  return 0;
}

int ggldraw(host::LegendDescriptor* pLegend) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pLegend == nullptr) return host::kGraphicsBadArgument;
  device::Segment* pSegment = device::selected(*pArea);
  if (pSegment == nullptr) return host::kGraphicsNotOpen;
  const DeviceHost& h = *device::host_of(pSegment->pDevice);
  graphics::Canvas& c = *pSegment->pCanvas;
  const double rowHeight = pArea->context.cellHeight * 1.2;
  host::TextAttributes attr{};
  put_field(attr.aFont, 8, "");
  const graphics::Font font = device::font_of(h, attr);
  if (pLegend->bFrame) {
    device::apply_pen(*pArea, c, 1, 1, 1);
    c.rectangle(device::cx(h, pLegend->x0), device::cy(h, pLegend->y1),
                device::cx(h, pLegend->x1) - device::cx(h, pLegend->x0),
                device::cy(h, pLegend->y0) - device::cy(h, pLegend->y1), false, true);
  }
  double y = pLegend->y1 - rowHeight;
  double x = pLegend->x0 + pArea->context.cellWidth;
  if (pLegend->labelLength > 0 && pLegend->pLabel != nullptr) {
    c.set_fill(device::canvas_colour(*pArea, 1));
    c.text(font, device::cx(h, x), device::cy(h, y),
           field(pLegend->pLabel, static_cast<size_t>(pLegend->labelLength)));
    y -= rowHeight;
  }
  for (int i = 0; i < pLegend->nEntry; ++i, y -= rowHeight) {
    int64_t colour = 1;
    int symbol = 0;
    if (pLegend->aSymbol != nullptr) {
      const host::SymbolEntry& entry = pLegend->aSymbol[i];
      colour = ggcnum(0, entry.aColour);
      symbol = entry.symbol;
    }
    const double sx = device::cx(h, x + pArea->context.cellWidth);
    const double sy = device::cy(h, y + rowHeight * 0.35);
    device::apply_pen(*pArea, c, 1, colour > 0 ? colour : 1, 1);
    if (symbol > 0) {
      bool bFilled = false;
      c.marker(device::shape_of(symbol, &bFilled), sx, sy, font.size * 0.8, bFilled);
    } else {
      c.line(sx - font.size, sy, sx + font.size, sy);
    }
    std::string zText;
    if (pLegend->entryKind == 'F' && pLegend->aNumber != nullptr) {
      char zNumber[32];
      std::snprintf(zNumber, sizeof zNumber, "%g", pLegend->aNumber[i]);
      zText = zNumber;
    } else if (pLegend->aEntry != nullptr && pLegend->aEntry[i].pText != nullptr) {
      zText = field(pLegend->aEntry[i].pText, static_cast<size_t>(pLegend->aEntry[i].length));
    }
    c.set_fill(device::canvas_colour(*pArea, 1));
    c.text(font, device::cx(h, x + 3 * pArea->context.cellWidth), device::cy(h, y), zText);
    pArea->record({'T', {x + 3 * pArea->context.cellWidth, y}, zText, 0, 1, {}});
  }
  return 0;
}

// ---- Text ----

int ggstri(host::TextAttributes* pAttr) {
  if (pAttr == nullptr) return host::kGraphicsBadArgument;
  std::memset(pAttr, 0, sizeof *pAttr);
  put_field(pAttr->aFont, 8, "");
  return 0;
}

int ggstrp(host::TextAttributes* pAttr) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pAttr == nullptr) return host::kGraphicsBadArgument;
  const host::DeviceRecord* pDevice = pArea->context.pDevice;
  if (pDevice == nullptr) return host::kGraphicsNoDevice;
  if (!(pAttr->height > 0)) {
    pAttr->height = static_cast<float>(pDevice->textHeight * pArea->context.cellHeight);
  }
  if (field(pAttr->aFont, 8).empty()) std::memcpy(pAttr->aFont, pDevice->aTextFont, 8);
  if (pAttr->colour <= 0) pAttr->colour = 1;
  return 0;
}

int ggstxfm(host::TextAttributes* pAttr, host::TextTransform* pTransform) {
  if (pAttr == nullptr || pTransform == nullptr) return host::kGraphicsBadArgument;
  if (!std::isfinite(pTransform->angle) || !std::isfinite(pTransform->rotation)) {
    return host::kGraphicsBadArgument;
  }
  pTransform->angle = std::fmod(pTransform->angle, 360.0);
  if (pTransform->angle < 0) pTransform->angle += 360;
  pAttr->pTransform = pTransform;
  return 0;
}

int ggstrl(const host::TextAttributes* pAttr, const char* pText, int nText, host::TextBox* pBox) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pAttr == nullptr || pBox == nullptr || nText < 0) {
    return host::kGraphicsBadArgument;
  }
  DeviceHost* pHost = device::current_host(*pArea);
  if (pHost == nullptr) return host::kGraphicsNoDevice;
  const graphics::Font font = device::font_of(*pHost, *pAttr);
  const std::string zText = pText == nullptr ? "" : field(pText, static_cast<size_t>(nText));
  const double w = pHost->pMeasure->measure(font, zText).width;
  const double hgt = pAttr->height > 0 ? pAttr->height / 100 * pHost->height
                                       : pArea->context.cellHeight / 100 * pHost->height;
  const double angle = device::angle_of(*pAttr) * M_PI / 180;
  const double aX[4] = {0, w, w, 0}, aY[4] = {0, 0, hgt, hgt};
  for (size_t k = 0; k < 4; ++k) {
    const double rx = aX[k] * std::cos(angle) - aY[k] * std::sin(angle);
    const double ry = aX[k] * std::sin(angle) + aY[k] * std::cos(angle);
    pBox->aCorner[2 * k] = static_cast<float>(rx / pHost->width * 100);
    pBox->aCorner[2 * k + 1] = static_cast<float>(ry / pHost->height * 100);
  }
  return 0;
}

int ggstr(const host::TextAttributes* pAttr, const char* pText, int nText) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pAttr == nullptr || nText < 0) return host::kGraphicsBadArgument;
  device::Segment* pSegment = device::selected(*pArea);
  if (pSegment == nullptr) return host::kGraphicsNotOpen;
  const DeviceHost& h = *device::host_of(pSegment->pDevice);
  const graphics::Font font = device::font_of(h, *pAttr);
  const std::string zText = pText == nullptr ? "" : field(pText, static_cast<size_t>(nText));
  graphics::HAlign align = graphics::HAlign::kLeft;
  if ((pAttr->flags & 7) == 4) align = graphics::HAlign::kCentre;
  if ((pAttr->flags & 7) == 2) align = graphics::HAlign::kRight;
  pArea->record({'T', {pAttr->x, pAttr->y}, zText, 0, pAttr->colour, {}});
  pSegment->pCanvas->set_fill(device::canvas_colour(*pArea, pAttr->colour > 0 ? pAttr->colour : 1));
  pSegment->pCanvas->text(font, device::cx(h, pAttr->x), device::cy(h, pAttr->y), zText, align,
                          graphics::VAlign::kBottom, device::angle_of(*pAttr));
  return 0;
}

double ggcell(int, int direction, int mode, double value) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || !std::isfinite(value)) return value;
  const double cell =
      direction == host::kDirectionX ? pArea->context.cellWidth : pArea->context.cellHeight;
  if (!(cell > 0)) return value;
  const double k = value / cell;
  // A position a rounding error away from a grid line stays on it.
  const double kRound = std::round(k);
  if (std::fabs(k - kRound) < 1e-9) return kRound * cell;
  if (mode == host::kCellDown) return std::floor(k) * cell;
  if (mode == host::kCellUp) return std::ceil(k) * cell;
  return kRound * cell;
}

double ggl2pct(int, int unit, int direction, double length) {
  DeviceArea* pArea = area();
  if (pArea == nullptr) return length;
  DeviceHost* pHost = device::current_host(*pArea);
  const bool bX = direction == host::kDirectionX;
  const double extent = pHost == nullptr ? 480 : (bX ? pHost->width : pHost->height);
  switch (unit) {
    case host::kUnitInch:
      return length * 72 / extent * 100;
    case host::kUnitPoint:
      return length / extent * 100;
    case host::kUnitCell:
      return length * (bX ? pArea->context.cellWidth : pArea->context.cellHeight);
    default:
      return length;
  }
}

int ggbestr(const double* aValue, int count, host::MemoryPool* pPool, host::TextBox* aBox,
            int width, int64_t* pFormatId, int* pWidth, int) {
  if (count < 0 || (count > 0 && (aValue == nullptr || aBox == nullptr)) || pPool == nullptr ||
      width < 1) {
    return host::kGraphicsBadArgument;
  }
  const int64_t formatId = pFormatId != nullptr ? *pFormatId : -1;
  // Best format: the fewest decimals (up to 9) that show every value exactly to 1e-9 relative,
  // shared by all values; a format id of 0 or more is a fixed number of decimals.
  int nDecimal = 0;
  bool bGeneral = false;
  if (formatId >= 0) {
    nDecimal = static_cast<int>(std::min<int64_t>(formatId, 9));
  } else {
    for (int i = 0; i < count; ++i) {
      const double v = aValue[i];
      if (std::isnan(v)) continue;
      if (std::fabs(v) >= 1e12 || (v != 0 && std::fabs(v) < 1e-6)) bGeneral = true;
      int d = 0;
      while (d < 9) {
        const double scaled = v * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) <= 1e-9 * std::max(1.0, std::fabs(scaled))) {
          break;
        }
        ++d;
      }
      nDecimal = std::max(nDecimal, d);
    }
  }
  int nWidest = 0;
  for (int i = 0; i < count; ++i) {
    auto* pText = static_cast<char*>(pPool->allocate(pPool, width, 0));
    if (pText == nullptr) return host::kGraphicsBadArgument;
    char zText[64];
    if (std::isnan(aValue[i])) {
      std::snprintf(zText, sizeof zText, ".");
    } else if (bGeneral) {
      std::snprintf(zText, sizeof zText, "%.6g", aValue[i]);
    } else {
      // -0.0 is shown as 0.
      const double v = aValue[i] == 0 ? 0.0 : aValue[i];
      std::snprintf(zText, sizeof zText, "%.*f", nDecimal, v);
    }
    const int n = std::min(static_cast<int>(std::strlen(zText)), width);
    std::memset(pText, ' ', static_cast<size_t>(width));
    std::memcpy(pText, zText, static_cast<size_t>(n));
    aBox[i].capacity = width;
    aBox[i].length = n;
    aBox[i].pText = pText;
    nWidest = std::max(nWidest, n);
  }
  if (pWidth != nullptr) *pWidth = std::min(nWidest, 16);
  return 0;
}

// ---- Colours, styles and symbols ----

int64_t ggcnum(int, const char* aName) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || aName == nullptr) return 0;
  const std::string zName = field(aName, 16);
  const auto rgb = device::colour_of(zName);
  if (!rgb) return 0;
  return device::colour_number(*pArea, *rgb, host::upper(zName));
}

int ggcnum5(int, int which, int64_t* pColour) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pColour == nullptr) return host::kGraphicsBadArgument;
  if (which < 1 || which > static_cast<int>(pArea->aColour.size())) {
    *pColour = 1;
    return pArea->aColour.empty() ? host::kGraphicsNoDevice : 0;
  }
  *pColour = which;
  return 0;
}

int ggidec(int64_t colour, char* aName) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || aName == nullptr) return host::kGraphicsBadArgument;
  if (colour < 1 || colour > static_cast<int64_t>(pArea->aColourName.size())) {
    put_field(aName, 16, "");
    return host::kGraphicsNotFound;
  }
  put_field(aName, 16, pArea->aColourName[static_cast<size_t>(colour - 1)]);
  return 0;
}

namespace {

// The elements of the one output-delivery style: colour, line style, width, font, size (pt).
struct StyleElement {
  const char* zElement;
  const char* zColour;
  int16_t lineStyle, lineWidth;
  const char* zFont;
  double points;
};
constexpr StyleElement kStyle[] = {
    {"GraphAxisLines", "DIMGRAY", 1, 1, "", 0},    {"GraphLabelText", "BLACK", 0, 0, "SWISS", 10},
    {"GraphValueText", "BLACK", 0, 0, "SWISS", 9}, {"GraphTitleText", "BLACK", 0, 0, "SWISSB", 12},
    {"GraphReference", "GRAY", 2, 1, "", 0},
};

const StyleElement* style_element(const char* pStyle, const char* pElement, int nElement) {
  if (pStyle == nullptr || pElement == nullptr || field(pStyle, 64).empty()) return nullptr;
  const std::string zElement = field(pElement, static_cast<size_t>(std::max(nElement, 0)));
  for (const StyleElement& e : kStyle) {
    if (zElement == e.zElement) return &e;
  }
  return nullptr;
}

}  // namespace

int grpxcclr(const char* pStyle, const char* pElement, int nElement, char* aColour) {
  const StyleElement* p = style_element(pStyle, pElement, nElement);
  if (p == nullptr || aColour == nullptr) return 0;
  put_field(aColour, 16, p->zColour);
  return 1;
}

int grpxclr(const char* pStyle, const char* pElement, int nElement, int64_t* pColour) {
  const StyleElement* p = style_element(pStyle, pElement, nElement);
  if (p == nullptr || pColour == nullptr) return 0;
  char aName[16];
  put_field(aName, 16, p->zColour);
  *pColour = ggcnum(0, aName);
  return *pColour > 0 ? 1 : 0;
}

int grpxlsty(const char* pStyle, const char* pElement, int nElement, int16_t* pStyleOut) {
  const StyleElement* p = style_element(pStyle, pElement, nElement);
  if (p == nullptr || pStyleOut == nullptr || p->lineStyle == 0) return 0;
  *pStyleOut = p->lineStyle;
  return 1;
}

int grpxlwid(const char* pStyle, const char* pElement, int nElement, int16_t* pWidth) {
  const StyleElement* p = style_element(pStyle, pElement, nElement);
  if (p == nullptr || pWidth == nullptr || p->lineWidth == 0) return 0;
  *pWidth = p->lineWidth;
  return 1;
}

int grpxfont(const char* pStyle, const char* pElement, int nElement, char* aFont, float* pHeight) {
  const StyleElement* p = style_element(pStyle, pElement, nElement);
  if (p == nullptr || p->zFont[0] == '\0') return 0;
  if (aFont != nullptr) put_field(aFont, 8, p->zFont);
  if (pHeight != nullptr) *pHeight = static_cast<float>(ggl2pct(0, host::kUnitPoint, 2, p->points));
  return 1;
}

int ggetsym(int, int count, host::SymbolEntry* aEntry) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || count < 0 || (count > 0 && aEntry == nullptr)) {
    return host::kGraphicsBadArgument;
  }
  static constexpr const char* kCycle[] = {"PLUS",    "X",        "STAR",  "SQUARE",
                                           "DIAMOND", "TRIANGLE", "CIRCLE"};
  const size_t nColour = std::max<size_t>(pArea->aColourName.size(), 1);
  for (int k = 0; k < count; ++k) {
    host::SymbolEntry& e = aEntry[k];
    std::memset(&e, 0, sizeof e);
    const char* zSymbol = kCycle[k % 7];
    const std::string zColour = pArea->aColourName.empty()
                                    ? std::string("BLACK")
                                    : pArea->aColourName[static_cast<size_t>(k) % nColour];
    e.height = 0;
    e.size2 = 0;
    e.symbol = static_cast<int16_t>(device::symbol_number(zSymbol));
    e.lineStyle = 1;
    e.lineWidth = 1;
    put_field(e.aColour, 16, zColour);
    put_field(e.aColour2, 16, zColour);
    put_field(e.aAttribute, 8, "");
    put_field(e.aOptions, 4, "");
    e.interpolation = ' ';
    put_field(e.aSymbolName, 8, zSymbol);
    put_field(e.aName2, 8, "");
  }
  return 0;
}

int ggsymbx(const char* aName, double) {
  return aName == nullptr ? 0 : device::symbol_number(field(aName, 8));
}

int ganotat(const host::AnnotateRequest* pRequest) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pRequest == nullptr || pRequest->version != 1) {
    return host::kGraphicsBadArgument;
  }
  const auto name = data::data_set_name(pRequest->hAnnotate);
  const data::Table* pTable = data::input_table(pRequest->hAnnotate);
  if (!name || pTable == nullptr) return host::kGraphicsNotFound;
  if (device::selected(*pArea) == nullptr) return host::kGraphicsNotOpen;
  device::AnnotateCall call;
  call.direction1 = pRequest->pAxis1 != nullptr ? pRequest->pAxis1->direction : 0;
  call.direction2 = pRequest->pAxis2 != nullptr ? pRequest->pAxis2->direction : 0;
  call.hAnnotate = pRequest->hAnnotate;
  call.hByline = pRequest->hByline;
  pArea->aAnnotate.push_back(call);
  return device::draw_annotation(*pRequest, *pTable, *name);
}

// ---- Catalog libraries ----

namespace {

int library_index(const char* aLibrary) {
  if (aLibrary == nullptr) return -1;
  const std::string zName = host::upper(field(aLibrary, 8));
  if (zName == "QELHELP") return 10;
  if (zName.size() == 8 && zName.compare(0, 7, "GDEVICE") == 0 && zName[7] >= '0' &&
      zName[7] <= '9') {
    return zName[7] - '0';
  }
  return -1;
}

const device::CatalogEntry* member_entry(uint64_t library, const char* aCatalog, const char* aEntry,
                                         const char* aType) {
  if (library < 1 || library > 11 || aCatalog == nullptr || aEntry == nullptr || aType == nullptr) {
    return nullptr;
  }
  if (host::upper(field(aCatalog, 8)) != "DEVICES" || host::upper(field(aType, 8)) != "DEV") {
    return nullptr;
  }
  return device::catalog().find(static_cast<int>(library - 1), host::upper(field(aEntry, 8)));
}

}  // namespace

int xlopen(const char* aLibrary, uint64_t* pLibrary) {
  ++device::gLibraryOpens;
  const int i = library_index(aLibrary);
  if (i < 0 || pLibrary == nullptr) return host::kGraphicsNotFound;
  if (i < 10 && device::catalog().aLibrary[i].empty()) return host::kGraphicsNotFound;
  *pLibrary = static_cast<uint64_t>(i) + 1;
  return 0;
}

int xlclose(uint64_t library) {
  return library >= 1 && library <= 11 ? 0 : host::kGraphicsNotFound;
}

int xlminfo(uint64_t library, const char* aCatalog, const char* aEntry, const char* aType, int item,
            void* pOut) {
  const device::CatalogEntry* pEntry = member_entry(library, aCatalog, aEntry, aType);
  if (pOut == nullptr) return host::kGraphicsBadArgument;
  if (item == 8) {
    const int32_t bExists = pEntry != nullptr ? 1 : 0;
    std::memcpy(pOut, &bExists, sizeof bExists);
    return 0;
  }
  if (item == 10) {
    if (pEntry == nullptr) return host::kGraphicsNotFound;
    std::memcpy(pOut, &pEntry->stamp, sizeof pEntry->stamp);
    return 0;
  }
  return host::kGraphicsBadArgument;
}

namespace {

template <typename T>
std::string bytes_of(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The records of a device entry, in the order host::DeviceEntryMain gives.
std::vector<std::string> entry_records(const device::DeviceSpec& spec) {
  host::DeviceEntryMain main;
  std::memset(&main, 0, sizeof main);
  put_field(main.aName, 8, spec.zName);
  main.marker = spec.marker;
  main.hsize = spec.hsize;
  main.vsize = spec.vsize;
  main.nColumns = spec.nColumns;
  main.nRows = spec.nRows;
  put_field(main.aTextFont, 8, spec.zTextFont);
  put_field(main.aTitleFont, 8, spec.zTitleFont);
  put_field(main.aVersion, 8, spec.bVersion7 ? "version7" : "");
  main.nDouble = static_cast<int32_t>(spec.aDouble.size());
  main.nFeature = spec.nFeatureAnnounced >= 0 ? spec.nFeatureAnnounced
                                              : static_cast<int32_t>(spec.aFeature.size());
  for (int k = 0; k < 4; ++k) main.aBufferSize[k] = static_cast<int32_t>(spec.aBuffer[k].size());
  for (int k = 0; k < host::kOptionalBlocks; ++k) main.aOptional[k] = !spec.aOptional[k].empty();
  main.nTrailer = static_cast<int32_t>(spec.aTrailer.size() / host::kTrailerBytes);
  main.textHeight = spec.textHeight;
  main.titleHeight = spec.titleHeight;
  for (size_t k = 0; k < 8; ++k) {
    put_field(main.aColour[k], 16, k < spec.aColour.size() ? spec.aColour[k] : "");
  }
  main.value256 = spec.value256;
  std::vector<std::string> aRecord = {bytes_of(main)};
  if (!spec.aDouble.empty()) {
    aRecord.emplace_back(reinterpret_cast<const char*>(spec.aDouble.data()),
                         spec.aDouble.size() * sizeof(double));
  }
  for (const device::DeviceSpec::Feature& f : spec.aFeature) {
    const host::StoredFeatureHead head{f.code, f.kind, f.value};
    if (spec.bVersion7) {
      aRecord.push_back(bytes_of(head) + f.zText.substr(0, host::kFeatureText));
    } else {
      char aText[host::kStoredFeatureText];
      put_field(aText, sizeof aText, f.zText);
      aRecord.push_back(bytes_of(head) + std::string(aText, sizeof aText));
    }
  }
  for (const auto& aBuffer : spec.aBuffer) {
    if (!aBuffer.empty()) aRecord.emplace_back(aBuffer.begin(), aBuffer.end());
  }
  for (int k = 0; k < host::kOptionalBlocks; ++k) {
    if (spec.aOptional[k].empty()) continue;
    std::string zBlock(k == 0 ? host::kFirstBlockBytes : host::kBlockBytes, '\0');
    std::memcpy(zBlock.data(), spec.aOptional[k].data(),
                std::min(zBlock.size(), spec.aOptional[k].size()));
    aRecord.push_back(std::move(zBlock));
  }
  if (main.nTrailer > 0) {
    aRecord.emplace_back(
        spec.aTrailer.begin(),
        spec.aTrailer.begin() + std::ptrdiff_t{main.nTrailer} * host::kTrailerBytes);
  }
  return aRecord;
}

}  // namespace

int xlmopen(uint64_t library, const char* aCatalog, const char* aEntry, const char* aType,
            uint64_t* pMember) {
  DeviceArea* pArea = area();
  const device::CatalogEntry* pEntry = member_entry(library, aCatalog, aEntry, aType);
  if (pArea == nullptr || pEntry == nullptr || pMember == nullptr) return host::kGraphicsNotFound;
  *pMember = pArea->nextMember++;
  pArea->aMember[*pMember].aRecord = entry_records(pEntry->spec);
  return 0;
}

int xlmread(uint64_t member, void* pBuffer, int n, int* pnRead) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pBuffer == nullptr) return host::kGraphicsBadArgument;
  const auto it = pArea->aMember.find(member);
  if (it == pArea->aMember.end()) return host::kGraphicsNotOpen;
  DeviceArea::Member& m = it->second;
  if (m.iRecord >= m.aRecord.size()) return host::kMemberEnd;
  const std::string& zRecord = m.aRecord[m.iRecord];
  if (n < static_cast<int>(zRecord.size())) return host::kGraphicsBadArgument;
  std::memcpy(pBuffer, zRecord.data(), zRecord.size());
  if (pnRead != nullptr) *pnRead = static_cast<int>(zRecord.size());
  ++m.iRecord;
  return 0;
}

int xlmclos(uint64_t member) {
  DeviceArea* pArea = area();
  if (pArea == nullptr || pArea->aMember.erase(member) == 0) return host::kGraphicsNotOpen;
  return 0;
}

}  // namespace svc
}  // namespace rt
