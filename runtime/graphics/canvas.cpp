// The cairo canvas: an SVG surface writing into a string, or an image surface whose PNG is
// written into a string at the end; fonts through fontconfig ("DejaVu Sans", "DejaVu Serif").

#include "runtime/graphics/canvas.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "runtime/file_replace.h"

namespace rt::graphics {

Colour Colour::rgb(uint32_t hex, double alpha) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha};
}

struct Canvas::Impl {
  cairo_surface_t* pSurface = nullptr;
  cairo_t* pCairo = nullptr;
  std::string zBytes;
  bool bFinished = false;
  bool bFailed = false;
  int nClip = 0;
  Colour stroke{0, 0, 0, 1};
  double lineWidth = 1;
  std::vector<double> aDash;
  Colour fill{0, 0, 0, 1};
  std::string zTitle, zDescription;

  ~Impl() {
    if (pCairo != nullptr) cairo_destroy(pCairo);
    if (pSurface != nullptr) cairo_surface_destroy(pSurface);
  }
  void use_stroke() {
    cairo_set_source_rgba(pCairo, stroke.r, stroke.g, stroke.b, stroke.a);
    cairo_set_line_width(pCairo, lineWidth);
    cairo_set_dash(pCairo, aDash.data(), static_cast<int>(aDash.size()), 0);
  }
  void use_fill() { cairo_set_source_rgba(pCairo, fill.r, fill.g, fill.b, fill.a); }
  // Fills and/or strokes the current path, then clears it.
  void paint_path(bool bFill, bool bStroke) {
    if (bFill) {
      use_fill();
      if (bStroke) {
        cairo_fill_preserve(pCairo);
      } else {
        cairo_fill(pCairo);
      }
    }
    if (bStroke) {
      use_stroke();
      cairo_stroke(pCairo);
    }
    cairo_new_path(pCairo);
  }
  bool live() const { return !bFinished && pCairo != nullptr; }
};

namespace {

cairo_status_t append_bytes(void* pClosure, const unsigned char* pData, unsigned int n) {
  static_cast<std::string*>(pClosure)->append(reinterpret_cast<const char*>(pData), n);
  return CAIRO_STATUS_SUCCESS;
}

bool finite(double x, double y) {
  return std::isfinite(x) && std::isfinite(y);
}

void select_font(cairo_t* pCairo, const Font& font) {
  cairo_select_font_face(pCairo, font.family == FontFamily::kSerif ? "DejaVu Serif" : "DejaVu Sans",
                         font.bItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.bBold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(pCairo, font.size > 0 && std::isfinite(font.size) ? font.size : 10);
}

// The text up to its first NUL (cairo reads NUL-terminated texts), each byte that does not
// belong to a valid UTF-8 character replaced by "?": cairo refuses invalid text and would then
// draw nothing more on the canvas.
std::string c_text(std::string_view zText) {
  zText = zText.substr(0, zText.find('\0'));
  std::string zOut;
  zOut.reserve(zText.size());
  for (size_t i = 0; i < zText.size();) {
    const auto c = static_cast<unsigned char>(zText[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool bValid = n > 0 && i + n <= zText.size();
    for (size_t k = 1; bValid && k < n; ++k) {
      bValid = (static_cast<unsigned char>(zText[i + k]) & 0xC0) == 0x80;
    }
    if (bValid && n > 1) {
      // No overlong forms, surrogates or code points above U+10FFFF.
      uint32_t code = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) code = (code << 6) | (zText[i + k] & 0x3F);
      static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
      bValid = code >= kLeast[n] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (bValid) {
      zOut.append(zText.substr(i, n));
      i += n;
    } else {
      zOut += '?';
      ++i;
    }
  }
  return zOut;
}

// cairo keeps its font faces (and fontconfig's patterns behind them) in static caches; they are
// released when the program ends, so that a leak check sees only real leaks.
void release_font_caches_at_exit() {
  static const bool bRegistered = [] {
    std::atexit([] {
      cairo_debug_reset_static_data();
      FcFini();
    });
    return true;
  }();
  (void)bRegistered;
}

}  // namespace

Canvas::Canvas(SurfaceKind kind, double width, double height)
    : kind_(kind), width_(width), height_(height), pImpl_(std::make_unique<Impl>()) {}

Canvas::~Canvas() = default;

std::unique_ptr<Canvas> Canvas::make(SurfaceKind kind, double width, double height, double scale) {
  constexpr double kLargest = 32767;  // cairo's limit on a surface side
  if (!(width > 0 && height > 0 && scale > 0) || width * scale > kLargest ||
      height * scale > kLargest) {
    return nullptr;
  }
  release_font_caches_at_exit();
  std::unique_ptr<Canvas> pCanvas(new Canvas(kind, width, height));
  Impl& impl = *pCanvas->pImpl_;
  if (kind == SurfaceKind::kSvg) {
    impl.pSurface = cairo_svg_surface_create_for_stream(&append_bytes, &impl.zBytes, width, height);
    cairo_svg_surface_restrict_to_version(impl.pSurface, CAIRO_SVG_VERSION_1_1);
  } else {
    impl.pSurface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(width * scale)),
                                   static_cast<int>(std::ceil(height * scale)));
  }
  if (cairo_surface_status(impl.pSurface) != CAIRO_STATUS_SUCCESS) return nullptr;
  impl.pCairo = cairo_create(impl.pSurface);
  if (cairo_status(impl.pCairo) != CAIRO_STATUS_SUCCESS) return nullptr;
  if (kind == SurfaceKind::kPng) {
    cairo_scale(impl.pCairo, scale, scale);
    cairo_set_source_rgb(impl.pCairo, 1, 1, 1);
    cairo_paint(impl.pCairo);
  }
  cairo_set_line_join(impl.pCairo, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(impl.pCairo, CAIRO_LINE_CAP_BUTT);
  return pCanvas;
}

void Canvas::set_stroke(Colour colour, double lineWidth, std::span<const double> aDash) {
  pImpl_->stroke = colour;
  pImpl_->lineWidth = lineWidth > 0 && std::isfinite(lineWidth) ? lineWidth : 1;
  pImpl_->aDash.assign(aDash.begin(), aDash.end());
  for (double& dash : pImpl_->aDash) {
    if (!(dash > 0) || !std::isfinite(dash)) dash = 1;
  }
}

void Canvas::set_fill(Colour colour) {
  pImpl_->fill = colour;
}

void Canvas::line(double x0, double y0, double x1, double y1) {
  if (!pImpl_->live() || !finite(x0, y0) || !finite(x1, y1)) return;
  cairo_move_to(pImpl_->pCairo, x0, y0);
  cairo_line_to(pImpl_->pCairo, x1, y1);
  pImpl_->paint_path(false, true);
}

void Canvas::polyline(std::span<const Point> aPoint) {
  if (!pImpl_->live()) return;
  cairo_t* pCairo = pImpl_->pCairo;
  bool bAny = false;
  for (size_t i = 0; i < aPoint.size();) {
    if (!finite(aPoint[i].x, aPoint[i].y)) {
      ++i;
      continue;
    }
    size_t iEnd = i + 1;
    while (iEnd < aPoint.size() && finite(aPoint[iEnd].x, aPoint[iEnd].y)) ++iEnd;
    if (iEnd - i >= 2) {
      cairo_move_to(pCairo, aPoint[i].x, aPoint[i].y);
      for (size_t k = i + 1; k < iEnd; ++k) cairo_line_to(pCairo, aPoint[k].x, aPoint[k].y);
      bAny = true;
    }
    i = iEnd;
  }
  if (bAny) {
    pImpl_->paint_path(false, true);
  } else {
    cairo_new_path(pCairo);
  }
}

void Canvas::rectangle(double x, double y, double w, double h, bool bFill, bool bStroke) {
  if (!pImpl_->live() || !finite(x, y) || !finite(w, h)) return;
  cairo_rectangle(pImpl_->pCairo, x, y, w, h);
  pImpl_->paint_path(bFill, bStroke);
}

void Canvas::polygon(std::span<const Point> aPoint, bool bFill, bool bStroke) {
  if (!pImpl_->live()) return;
  cairo_t* pCairo = pImpl_->pCairo;
  int nUsed = 0;
  for (const Point& point : aPoint) {
    if (!finite(point.x, point.y)) continue;
    if (nUsed++ == 0) {
      cairo_move_to(pCairo, point.x, point.y);
    } else {
      cairo_line_to(pCairo, point.x, point.y);
    }
  }
  if (nUsed < 3) {
    cairo_new_path(pCairo);
    return;
  }
  cairo_close_path(pCairo);
  pImpl_->paint_path(bFill, bStroke);
}

void Canvas::marker(MarkerShape shape, double x, double y, double size, bool bFilled) {
  if (!pImpl_->live() || !finite(x, y) || !(size > 0) || !std::isfinite(size)) return;
  cairo_t* pCairo = pImpl_->pCairo;
  const double r = size / 2;
  bool bClosed = true;
  switch (shape) {
    case MarkerShape::kCircle:
      cairo_new_sub_path(pCairo);
      cairo_arc(pCairo, x, y, r, 0, 2 * std::numbers::pi);
      break;
    case MarkerShape::kDot:
      cairo_new_sub_path(pCairo);
      cairo_arc(pCairo, x, y, r / 2, 0, 2 * std::numbers::pi);
      bFilled = true;
      break;
    case MarkerShape::kSquare:
      cairo_rectangle(pCairo, x - r, y - r, size, size);
      break;
    case MarkerShape::kTriangle:
      cairo_move_to(pCairo, x, y - r);
      cairo_line_to(pCairo, x + r, y + r);
      cairo_line_to(pCairo, x - r, y + r);
      cairo_close_path(pCairo);
      break;
    case MarkerShape::kDiamond:
      cairo_move_to(pCairo, x, y - r);
      cairo_line_to(pCairo, x + r, y);
      cairo_line_to(pCairo, x, y + r);
      cairo_line_to(pCairo, x - r, y);
      cairo_close_path(pCairo);
      break;
    case MarkerShape::kPlus:
      cairo_move_to(pCairo, x - r, y);
      cairo_line_to(pCairo, x + r, y);
      cairo_move_to(pCairo, x, y - r);
      cairo_line_to(pCairo, x, y + r);
      bClosed = false;
      break;
    case MarkerShape::kCross:
      cairo_move_to(pCairo, x - r, y - r);
      cairo_line_to(pCairo, x + r, y + r);
      cairo_move_to(pCairo, x - r, y + r);
      cairo_line_to(pCairo, x + r, y - r);
      bClosed = false;
      break;
    case MarkerShape::kStar:
      for (int k = 0; k < 4; ++k) {
        const double angle = k * std::numbers::pi / 4;
        cairo_move_to(pCairo, x - r * std::cos(angle), y - r * std::sin(angle));
        cairo_line_to(pCairo, x + r * std::cos(angle), y + r * std::sin(angle));
      }
      bClosed = false;
      break;
  }
  pImpl_->paint_path(bFilled && bClosed, shape != MarkerShape::kDot);
}

void Canvas::push_clip(double x, double y, double w, double h) {
  if (!pImpl_->live()) return;
  cairo_save(pImpl_->pCairo);
  ++pImpl_->nClip;
  if (finite(x, y) && finite(w, h)) {
    cairo_rectangle(pImpl_->pCairo, x, y, w, h);
    cairo_clip(pImpl_->pCairo);
  }
}

void Canvas::pop_clip() {
  if (!pImpl_->live() || pImpl_->nClip == 0) return;
  --pImpl_->nClip;
  cairo_restore(pImpl_->pCairo);
}

TextExtents Canvas::measure(const Font& font, std::string_view zText) const {
  TextExtents extents;
  if (pImpl_->pCairo == nullptr) return extents;
  cairo_t* pCairo = pImpl_->pCairo;
  cairo_save(pCairo);
  select_font(pCairo, font);
  cairo_font_extents_t fontExtents;
  cairo_font_extents(pCairo, &fontExtents);
  cairo_text_extents_t textExtents;
  cairo_text_extents(pCairo, c_text(zText).c_str(), &textExtents);
  cairo_restore(pCairo);
  extents.width = textExtents.x_advance;
  extents.ascent = fontExtents.ascent;
  extents.descent = fontExtents.descent;
  return extents;
}

void Canvas::text(const Font& font, double x, double y, std::string_view zText, HAlign hAlign,
                  VAlign vAlign, double angle) {
  if (!pImpl_->live() || !finite(x, y) || zText.empty()) return;
  const TextExtents extents = measure(font, zText);
  const double dx = hAlign == HAlign::kLeft     ? 0
                    : hAlign == HAlign::kCentre ? -extents.width / 2
                                                : -extents.width;
  double dy = 0;
  switch (vAlign) {
    case VAlign::kTop:
      dy = extents.ascent;
      break;
    case VAlign::kMiddle:
      dy = (extents.ascent - extents.descent) / 2;
      break;
    case VAlign::kBaseline:
      break;
    case VAlign::kBottom:
      dy = -extents.descent;
      break;
  }
  cairo_t* pCairo = pImpl_->pCairo;
  cairo_save(pCairo);
  select_font(pCairo, font);
  cairo_translate(pCairo, x, y);
  if (std::isfinite(angle) && angle != 0) cairo_rotate(pCairo, -angle * std::numbers::pi / 180);
  cairo_move_to(pCairo, dx, dy);
  pImpl_->use_fill();
  cairo_show_text(pCairo, c_text(zText).c_str());
  cairo_new_path(pCairo);
  cairo_restore(pCairo);
}

void Canvas::describe(std::string zTitle, std::string zDescription) {
  pImpl_->zTitle = std::move(zTitle);
  pImpl_->zDescription = std::move(zDescription);
}

const std::string& Canvas::finish() {
  Impl& impl = *pImpl_;
  if (impl.bFinished) return impl.zBytes;
  impl.bFinished = true;
  while (impl.nClip > 0) {
    --impl.nClip;
    cairo_restore(impl.pCairo);
  }
  if (cairo_status(impl.pCairo) != CAIRO_STATUS_SUCCESS) impl.bFailed = true;
  if (kind_ == SurfaceKind::kPng) {
    cairo_surface_flush(impl.pSurface);
    if (!impl.bFailed && cairo_surface_write_to_png_stream(impl.pSurface, &append_bytes,
                                                           &impl.zBytes) != CAIRO_STATUS_SUCCESS) {
      impl.bFailed = true;
    }
    cairo_surface_finish(impl.pSurface);
  } else {
    cairo_surface_finish(impl.pSurface);
    if (cairo_surface_status(impl.pSurface) != CAIRO_STATUS_SUCCESS) impl.bFailed = true;
    // The title and description go first inside the document element.
    const size_t iSvg = impl.zBytes.find("<svg");
    const size_t iOpenEnd = iSvg == std::string::npos ? iSvg : impl.zBytes.find('>', iSvg);
    if (iOpenEnd == std::string::npos) {
      impl.bFailed = true;
    } else if (!impl.zTitle.empty() || !impl.zDescription.empty()) {
      std::string zHead = "\n";
      if (!impl.zTitle.empty()) zHead += "<title>" + escape_xml(impl.zTitle) + "</title>\n";
      if (!impl.zDescription.empty()) {
        zHead += "<desc>" + escape_xml(impl.zDescription) + "</desc>\n";
      }
      impl.zBytes.insert(iOpenEnd + 1, zHead);
    }
  }
  if (impl.bFailed) impl.zBytes.clear();
  return impl.zBytes;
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
