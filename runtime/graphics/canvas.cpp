// The canvas as the runtime sees it: the drawing backend loaded on first use, and what every
// canvas does the same (the document's title and description, writing the file), plus the SVG
// text helpers.

#include "runtime/graphics/canvas.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <new>

#include "runtime/base/file_replace.h"
#include "runtime/base/memory_limit.h"

namespace rt::graphics {

namespace {

struct Backend {
  CanvasFactory make = nullptr;
  MeasurerFactory measurer = nullptr;
  std::string zFailure;
  // The load was refused memory: the bytes of the backend's segments (the step then ends for
  // memory, as a surface refused memory does).
  bool bNoMemory = false;
  int64_t nBytes = 0;
};

// Loads the backend from beside the running executable, once; it stays loaded to the end (its
// exit handler releases cairo's caches).
std::atomic<bool> gbTried{false};

const Backend& backend() {
  static const Backend loaded = [] {
    gbTried = true;
    Backend b;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string zPath =
        ec ? std::string(kCanvasObject) : (exe.parent_path() / kCanvasObject).string();
    errno = 0;
    void* pHandle = dlopen(zPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr) {
      const char* zError = dlerror();
      if (load_refused_memory(errno, zError)) {
        b.bNoMemory = true;
        b.nBytes = mapped_bytes(zPath);
      }
      b.zFailure = "the drawing backend could not be loaded: " +
                   std::string(zError != nullptr ? zError : zPath);
      return b;
    }
    b.make = reinterpret_cast<CanvasFactory>(dlsym(pHandle, kCanvasFactory));
    b.measurer = reinterpret_cast<MeasurerFactory>(dlsym(pHandle, kMeasurerFactory));
    if (b.make == nullptr) {
      b.zFailure = "the drawing backend " + zPath + " has no entry " + kCanvasFactory;
    }
    return b;
  }();
  return loaded;
}

// Notes memory refused to a drawing for the step's end: the request that operator new noted,
// else the surface's pixels at 4 bytes each (cairo's own requests are not seen one by one).
void note_surface_refusal(double width, double height) {
  if (auto refusal = take_refusal()) {
    note_refusal(std::move(refusal->zWhat), refusal->nBytes);
    return;
  }
  note_refusal("the drawing surface of a graph", 4 * static_cast<int64_t>(std::ceil(width)) *
                                                     static_cast<int64_t>(std::ceil(height)));
}

}  // namespace

Colour Colour::rgb(uint32_t hex, double alpha) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha};
}

std::unique_ptr<Canvas> Canvas::make(SurfaceKind kind, double width, double height, double scale) {
  constexpr double kLargest = 32767;  // cairo's limit on a surface side
  if (!(width > 0 && height > 0 && scale > 0) || width * scale > kLargest ||
      height * scale > kLargest) {
    return nullptr;
  }
  const Backend& b = backend();
  if (b.bNoMemory) {
    // A memory ending as any other: the step ends with exit code 1016, naming the bytes.
    note_refusal("the drawing backend", b.nBytes);
    throw std::bad_alloc();
  }
  if (b.make == nullptr) return nullptr;
  try {
    return std::unique_ptr<Canvas>(b.make(kind, width, height, scale));
  } catch (const std::bad_alloc&) {
    note_surface_refusal(width * scale, height * scale);
    throw;
  }
}

std::unique_ptr<Canvas> Canvas::make_measurer() {
  const Backend& b = backend();
  if (b.bNoMemory) {
    note_refusal("the drawing backend", b.nBytes);
    throw std::bad_alloc();
  }
  if (b.make == nullptr || b.measurer == nullptr) return nullptr;
  return std::unique_ptr<Canvas>(b.measurer());
}

std::string backend_failure() {
  return gbTried ? backend().zFailure : std::string();
}

void Canvas::describe(std::string zTitle, std::string zDescription) {
  zTitle_ = std::move(zTitle);
  zDescription_ = std::move(zDescription);
}

const std::string& Canvas::finish() {
  if (bFinished_) return zBytes_;
  bFinished_ = true;
  bool bFailed = false;
  try {
    bFailed = !end_surface(&zBytes_);
  } catch (const std::bad_alloc&) {
    note_surface_refusal(width_, height_);
    throw;
  }
  if (kind_ == SurfaceKind::kSvg) {
    // The title and description go first inside the document element.
    const size_t iSvg = zBytes_.find("<svg");
    const size_t iOpenEnd = iSvg == std::string::npos ? iSvg : zBytes_.find('>', iSvg);
    if (iOpenEnd == std::string::npos) {
      bFailed = true;
    } else if (!zTitle_.empty() || !zDescription_.empty()) {
      std::string zHead = "\n";
      if (!zTitle_.empty()) zHead += "<title>" + escape_xml(zTitle_) + "</title>\n";
      if (!zDescription_.empty()) zHead += "<desc>" + escape_xml(zDescription_) + "</desc>\n";
      zBytes_.insert(iOpenEnd + 1, zHead);
    }
  }
  if (bFailed) zBytes_.clear();
  return zBytes_;
}

bool Canvas::write_file(const std::string& zPath) {
  const std::string& zBytes = finish();
  if (zBytes.empty()) return false;
  std::string zError;
  return replace_file(zPath, zBytes, &zError);
}

std::string prefix_svg_ids(std::string_view zSvg, std::string_view zPrefix) {
  // cairo names its glyphs, clips, patterns and surfaces with id="..." and refers to them with
  // xlink:href="#..." and url(#...).
  static constexpr std::string_view kMarks[] = {"id=\"", "href=\"#", "url(#"};
  std::string zOut;
  zOut.reserve(zSvg.size() + zSvg.size() / 8);
  size_t i = 0;
  while (i < zSvg.size()) {
    bool bMatched = false;
    for (std::string_view zMark : kMarks) {
      if (zSvg.compare(i, zMark.size(), zMark) == 0 &&
          (zMark[0] != 'i' || i == 0 || zSvg[i - 1] == ' ' || zSvg[i - 1] == '\n')) {
        zOut += zMark;
        zOut += zPrefix;
        i += zMark.size();
        bMatched = true;
        break;
      }
    }
    if (!bMatched) zOut += zSvg[i++];
  }
  return zOut;
}

std::string escape_xml(std::string_view zText) {
  std::string zOut;
  zOut.reserve(zText.size());
  for (const char c : zText) {
    switch (c) {
      case '&':
        zOut += "&amp;";
        break;
      case '<':
        zOut += "&lt;";
        break;
      case '>':
        zOut += "&gt;";
        break;
      case '"':
        zOut += "&quot;";
        break;
      case '\'':
        zOut += "&#39;";
        break;
      default:
        // Control characters other than tab and line ends are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          zOut += ' ';
        } else {
          zOut += c;
        }
    }
  }
  return zOut;
}

}  // namespace rt::graphics
