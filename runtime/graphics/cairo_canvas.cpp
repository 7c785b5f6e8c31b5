// The cairo canvas: an SVG surface writing into a string, or an image surface whose PNG is
// written into a string at the end; fonts through fontconfig ("DejaVu Sans", "DejaVu Serif").
// Built as its own shared object (libvucanvas.so) that the runtime loads the first time it
// draws: its one entry is `vu_canvas_make`.

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "runtime/graphics/canvas.h"

namespace rt::graphics {

namespace {

// cairo's writer: no exception may pass through cairo, so memory refused to the text is cairo's
// out-of-memory status.
cairo_status_t append_bytes(void* pClosure, const unsigned char* pData, unsigned int n) {
  // The closure is whichever std::string the caller handed to cairo: zStream_ for the SVG surface,
  // or the caller's *pzBytes for the PNG encoder.
  try {
    static_cast<std::string*>(pClosure)->append(reinterpret_cast<const char*>(pData), n);
  } catch (const std::bad_alloc&) {
    // cairo then reports this status from the surface or the write call, and throw_if_no_memory
    // turns it back into std::bad_alloc outside cairo.
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

// Memory that cairo was refused ends the drawing as a refusal of operator new does.
void throw_if_no_memory(cairo_status_t status) {
  // Any other failing status passes through, so the caller can answer false instead of throwing.
  if (status == CAIRO_STATUS_NO_MEMORY) throw std::bad_alloc();
}

// Both coordinates must be finite; a NaN or infinity in either makes the drawing methods skip the
// point or the whole call.
bool finite(double x, double y) {
  return std::isfinite(x) && std::isfinite(y);
}

void select_font(cairo_t* pCairo, const Font& font) {
  cairo_select_font_face(pCairo, font.family == FontFamily::kSerif ? "DejaVu Serif" : "DejaVu Sans",
                         font.bItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.bBold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // A size that is zero, negative, NaN or infinite falls back to 10, the Font default;
  // CairoMeasurer::measure applies the same rule so both measure alike.
  cairo_set_font_size(pCairo, font.size > 0 && std::isfinite(font.size) ? font.size : 10);
}

// The text up to its first NUL (cairo reads NUL-terminated texts), each byte that does not
// belong to a valid UTF-8 character replaced by "?": cairo refuses invalid text and would then
// draw nothing more on the canvas.
std::string c_text(std::string_view zText) {
  // With no NUL, find gives npos and substr(0, npos) keeps the whole view.
  zText = zText.substr(0, zText.find('\0'));
  std::string zOut;
  zOut.reserve(zText.size());
  for (size_t i = 0; i < zText.size();) {
    const auto c = static_cast<unsigned char>(zText[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. Continuation bytes and 0xF8 to 0xFF get 0; for example, 0xC3 >> 5 is 6, so
    // 0xC3 has length 2.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is invalid.
    bool bValid = n > 0 && i + n <= zText.size();
    for (size_t k = 1; bValid && k < n; ++k) {
      bValid = (static_cast<unsigned char>(zText[i + k]) & 0xC0) == 0x80;
    }
    if (bValid && n > 1) {
      // No overlong forms, surrogates or code points above U+10FFFF.
      uint32_t code = c & (0x7F >> n);
      // For example, "é" is C3 A9: the lead gives 0x03, then (0x03 << 6) | 0x29 is 0xE9.
      for (size_t k = 1; k < n; ++k) code = (code << 6) | (zText[i + k] & 0x3F);
      // kLeast is indexed by length, so C0 80 decodes to 0, which is below 0x80; this overlong
      // form is rejected.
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
  // The static initialiser runs once per process, so the exit handler is registered once however
  // many canvases are made.
  static const bool bRegistered = [] {
    std::atexit([] {
      // cairo's caches are emptied before fontconfig is finalised, since those caches hold
      // fontconfig's patterns.
      cairo_debug_reset_static_data();
      FcFini();
    });
    return true;
  }();
  (void)bRegistered;
}

// It owns one cairo surface and one context. vu_canvas_make must call start before drawing; every
// drawing call does nothing unless live().
class CairoCanvas final : public Canvas {
 public:
  CairoCanvas(SurfaceKind kind, double width, double height) : Canvas(kind, width, height) {}
  // The context holds its own reference to the surface, so it is released first and the surface is
  // destroyed last.
  ~CairoCanvas() override {
    if (pCairo_ != nullptr) cairo_destroy(pCairo_);
    if (pSurface_ != nullptr) cairo_surface_destroy(pSurface_);
  }
  // A copy would destroy the same cairo objects twice.
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  // Makes the surface; false when cairo could not.
  bool start(double scale);

  void set_stroke(Colour colour, double lineWidth, std::span<const double> aDash) override;
  void set_fill(Colour colour) override { fill_ = colour; }
  void line(double x0, double y0, double x1, double y1) override;
  void polyline(std::span<const Point> aPoint) override;
  void rectangle(double x, double y, double w, double h, bool bFill, bool bStroke) override;
  void polygon(std::span<const Point> aPoint, bool bFill, bool bStroke) override;
  void marker(MarkerShape shape, double x, double y, double size, bool bFilled) override;
  void push_clip(double x, double y, double w, double h) override;
  void pop_clip() override;
  TextExtents measure(const Font& font, std::string_view zText) const override;
  void text(const Font& font, double x, double y, std::string_view zText, HAlign hAlign,
            VAlign vAlign, double angle) override;

 protected:
  bool end_surface(std::string* pzBytes) override;

 private:
  // The pen is applied again at each stroke because fills and text replace the context's source
  // colour.
  void use_stroke() {
    cairo_set_source_rgba(pCairo_, stroke_.r, stroke_.g, stroke_.b, stroke_.a);
    cairo_set_line_width(pCairo_, lineWidth_);
    // An empty aDash_ passes a count of 0, which makes the stroke solid.
    cairo_set_dash(pCairo_, aDash_.data(), static_cast<int>(aDash_.size()), 0);
  }
  void use_fill() { cairo_set_source_rgba(pCairo_, fill_.r, fill_.g, fill_.b, fill_.a); }
  // Fills and/or strokes the current path, then clears it.
  void paint_path(bool bFill, bool bStroke) {
    if (bFill) {
      use_fill();
      if (bStroke) {
        // The path is kept so the stroke that follows can outline it; the stroke lands on top of
        // the fill.
        cairo_fill_preserve(pCairo_);
      } else {
        cairo_fill(pCairo_);
      }
    }
    if (bStroke) {
      use_stroke();
      cairo_stroke(pCairo_);
    }
    // This clears the path even when neither flag was set, so the next call does not draw it.
    cairo_new_path(pCairo_);
  }
  // This is false before start has made a context and after end_surface.
  bool live() const { return !bEnded_ && pCairo_ != nullptr; }

  // Both are owned: null until start, destroyed in the destructor.
  cairo_surface_t* pSurface_ = nullptr;
  cairo_t* pCairo_ = nullptr;
  std::string zStream_;  // what the SVG surface writes
  bool bEnded_ = false;
  // This counts the cairo_save calls made by push_clip, so pop_clip restores only what it saved
  // and end_surface can unwind the rest.
  int nClip_ = 0;
  Colour stroke_{0, 0, 0, 1};
  double lineWidth_ = 1;
  std::vector<double> aDash_;
  Colour fill_{0, 0, 0, 1};
};

// An SVG surface is sized in points and streams into zStream_. A PNG is sized in pixels, rounded
// up: width 480 at scale 1.5 gives 720, and 100.2 at scale 1 gives 101.
bool CairoCanvas::start(double scale) {
  if (kind() == SurfaceKind::kSvg) {
    pSurface_ = cairo_svg_surface_create_for_stream(&append_bytes, &zStream_, width(), height());
    cairo_svg_surface_restrict_to_version(pSurface_, CAIRO_SVG_VERSION_1_1);
  } else {
    pSurface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                           static_cast<int>(std::ceil(width() * scale)),
                                           static_cast<int>(std::ceil(height() * scale)));
  }
  // cairo returns an error object rather than null, so the status is what shows failure.
  throw_if_no_memory(cairo_surface_status(pSurface_));
  // Other failures return false, and vu_canvas_make then gives null; the destructor still destroys
  // the error objects.
  if (cairo_surface_status(pSurface_) != CAIRO_STATUS_SUCCESS) return false;
  pCairo_ = cairo_create(pSurface_);
  throw_if_no_memory(cairo_status(pCairo_));
  if (cairo_status(pCairo_) != CAIRO_STATUS_SUCCESS) return false;
  if (kind() == SurfaceKind::kPng) {
    // The scale lets callers keep drawing in canvas units. The white paint makes the PNG opaque,
    // while an SVG gets no background painted.
    cairo_scale(pCairo_, scale, scale);
    cairo_set_source_rgb(pCairo_, 1, 1, 1);
    cairo_paint(pCairo_);
  }
  // These join and cap styles apply to every stroke; push_clip and text restore the state they
  // saved, so these settings survive.
  cairo_set_line_join(pCairo_, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(pCairo_, CAIRO_LINE_CAP_BUTT);
  return true;
}

void CairoCanvas::set_stroke(Colour colour, double lineWidth, std::span<const double> aDash) {
  stroke_ = colour;
  // A width that is zero, negative or NaN becomes 1.
  lineWidth_ = lineWidth > 0 && std::isfinite(lineWidth) ? lineWidth : 1;
  aDash_.assign(aDash.begin(), aDash.end());
  for (double& dash : aDash_) {
    // Each non-positive or non-finite length becomes 1, so {4, 0, NaN} becomes {4, 1, 1} and
    // cairo_set_dash gets only positive lengths.
    if (!(dash > 0) || !std::isfinite(dash)) dash = 1;
  }
}

void CairoCanvas::line(double x0, double y0, double x1, double y1) {
  if (!live() || !finite(x0, y0) || !finite(x1, y1)) return;
  cairo_move_to(pCairo_, x0, y0);
  cairo_line_to(pCairo_, x1, y1);
  paint_path(false, true);
}

void CairoCanvas::polyline(std::span<const Point> aPoint) {
  if (!live()) return;
  bool bAny = false;
  // For example, points (0,0) (1,1) (NaN,2) (3,3) (4,4) (5,NaN) (6,6) give pieces [0,1] and [3,4].
  // The lone (6,6) adds nothing, and both pieces are stroked together.
  for (size_t i = 0; i < aPoint.size();) {
    if (!finite(aPoint[i].x, aPoint[i].y)) {
      ++i;
      continue;
    }
    size_t iEnd = i + 1;
    while (iEnd < aPoint.size() && finite(aPoint[iEnd].x, aPoint[iEnd].y)) ++iEnd;
    // A run of a single point adds no subpath.
    if (iEnd - i >= 2) {
      cairo_move_to(pCairo_, aPoint[i].x, aPoint[i].y);
      for (size_t k = i + 1; k < iEnd; ++k) cairo_line_to(pCairo_, aPoint[k].x, aPoint[k].y);
      bAny = true;
    }
    i = iEnd;
  }
  if (bAny) {
    paint_path(false, true);
  } else {
    cairo_new_path(pCairo_);
  }
}

void CairoCanvas::rectangle(double x, double y, double w, double h, bool bFill, bool bStroke) {
  if (!live() || !finite(x, y) || !finite(w, h)) return;
  cairo_rectangle(pCairo_, x, y, w, h);
  paint_path(bFill, bStroke);
}

void CairoCanvas::polygon(std::span<const Point> aPoint, bool bFill, bool bStroke) {
  if (!live()) return;
  // nUsed counts finite points only; the first of them opens the path.
  int nUsed = 0;
  for (const Point& point : aPoint) {
    if (!finite(point.x, point.y)) continue;
    if (nUsed++ == 0) {
      cairo_move_to(pCairo_, point.x, point.y);
    } else {
      cairo_line_to(pCairo_, point.x, point.y);
    }
  }
  // Fewer than three finite points enclose no area, so nothing is drawn.
  if (nUsed < 3) {
    cairo_new_path(pCairo_);
    return;
  }
  cairo_close_path(pCairo_);
  paint_path(bFill, bStroke);
}

void CairoCanvas::marker(MarkerShape shape, double x, double y, double size, bool bFilled) {
  // A size that is zero, negative, NaN or infinite draws nothing.
  if (!live() || !finite(x, y) || !(size > 0) || !std::isfinite(size)) return;
  cairo_t* pCairo = pCairo_;
  // r is half the size, so each shape spans size units across.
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
      // Since y grows downward, the apex points up and the base lies at y + r.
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
      // Open shapes have no area to fill.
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
      // Four lines through the centre, at 0°, 45°, 90° and 135°, give eight arms; for k = 1, the
      // ends lie at x ± 0.707r.
      for (int k = 0; k < 4; ++k) {
        const double angle = k * std::numbers::pi / 4;
        cairo_move_to(pCairo, x - r * std::cos(angle), y - r * std::sin(angle));
        cairo_line_to(pCairo, x + r * std::cos(angle), y + r * std::sin(angle));
      }
      bClosed = false;
      break;
  }
  // Only closed shapes are filled; every shape but the dot is stroked.
  paint_path(bFilled && bClosed, shape != MarkerShape::kDot);
}

void CairoCanvas::push_clip(double x, double y, double w, double h) {
  if (!live()) return;
  // The save comes before the clip, so pop_clip's restore removes exactly this clip; cairo_clip
  // intersects with the current clip, so nested clips narrow. A non-finite rectangle still saves
  // and counts, which keeps pops paired while leaving the clip unchanged.
  cairo_save(pCairo_);
  ++nClip_;
  if (finite(x, y) && finite(w, h)) {
    cairo_rectangle(pCairo_, x, y, w, h);
    cairo_clip(pCairo_);
  }
}

void CairoCanvas::pop_clip() {
  // A pop without a matching push is ignored.
  if (!live() || nClip_ == 0) return;
  --nClip_;
  cairo_restore(pCairo_);
}

TextExtents CairoCanvas::measure(const Font& font, std::string_view zText) const {
  TextExtents extents;
  // With no context, every extent is zero.
  if (pCairo_ == nullptr) return extents;
  // measure is const, yet it changes the context's font; save and restore undo that before any
  // later drawing.
  cairo_save(pCairo_);
  select_font(pCairo_, font);
  cairo_font_extents_t fontExtents;
  cairo_font_extents(pCairo_, &fontExtents);
  cairo_text_extents_t textExtents;
  cairo_text_extents(pCairo_, c_text(zText).c_str(), &textExtents);
  cairo_restore(pCairo_);
  // The width is the pen advance, not the ink width, so trailing spaces count. Ascent and descent
  // come from the font, not from this text's glyphs.
  extents.width = textExtents.x_advance;
  extents.ascent = fontExtents.ascent;
  extents.descent = fontExtents.descent;
  return extents;
}

void CairoCanvas::text(const Font& font, double x, double y, std::string_view zText, HAlign hAlign,
                       VAlign vAlign, double angle) {
  if (!live() || !finite(x, y) || zText.empty()) return;
  const TextExtents extents = measure(font, zText);
  // For a width of 40, centring gives dx = -20 and right alignment gives dx = -40.
  const double dx = hAlign == HAlign::kLeft     ? 0
                    : hAlign == HAlign::kCentre ? -extents.width / 2
                                                : -extents.width;
  double dy = 0;
  switch (vAlign) {
    case VAlign::kTop:
      dy = extents.ascent;
      break;
    case VAlign::kMiddle:
      // With ascent 9 and descent 2, dy is 3.5, so the baseline sits 3.5 below y and the given
      // point lies midway between the ascent and descent lines.
      dy = (extents.ascent - extents.descent) / 2;
      break;
    case VAlign::kBaseline:
      break;
    case VAlign::kBottom:
      dy = -extents.descent;
      break;
  }
  cairo_save(pCairo_);
  select_font(pCairo_, font);
  // Translating before rotating turns the text about (x, y), and dx and dy then follow the text's
  // direction.
  cairo_translate(pCairo_, x, y);
  // y grows downward, so a counter-clockwise turn is negative in cairo: angle 90 gives
  // cairo_rotate(-π/2), and the text reads bottom to top.
  if (std::isfinite(angle) && angle != 0) cairo_rotate(pCairo_, -angle * std::numbers::pi / 180);
  cairo_move_to(pCairo_, dx, dy);
  use_fill();
  // The text is converted again because measure does not keep its converted copy.
  cairo_show_text(pCairo_, c_text(zText).c_str());
  cairo_new_path(pCairo_);
  cairo_restore(pCairo_);
}

bool CairoCanvas::end_surface(std::string* pzBytes) {
  // Setting this first makes live() false, so every drawing call after it does nothing.
  bEnded_ = true;
  // This unwinds pushes that were never popped, balancing the saves before the surface ends.
  while (nClip_ > 0) {
    --nClip_;
    cairo_restore(pCairo_);
  }
  throw_if_no_memory(cairo_status(pCairo_));
  // An error left in the context, such as refused dashes or text, fails the document.
  bool bFailed = cairo_status(pCairo_) != CAIRO_STATUS_SUCCESS;
  if (kind() == SurfaceKind::kPng) {
    // Pending drawing is flushed before the pixels are encoded.
    cairo_surface_flush(pSurface_);
    if (!bFailed) {
      const cairo_status_t status =
          cairo_surface_write_to_png_stream(pSurface_, &append_bytes, pzBytes);
      throw_if_no_memory(status);
      bFailed = status != CAIRO_STATUS_SUCCESS;
    }
    cairo_surface_finish(pSurface_);
  } else {
    // The SVG surface writes its document into zStream_ when finished, and only then is it
    // appended.
    cairo_surface_finish(pSurface_);
    throw_if_no_memory(cairo_surface_status(pSurface_));
    if (cairo_surface_status(pSurface_) != CAIRO_STATUS_SUCCESS) bFailed = true;
    *pzBytes += zStream_;
    zStream_.clear();
  }
  return !bFailed;
}

// A canvas that only measures text, with no surface: the scaled font an SVG canvas's text would
// take (its size and family, no transformation, the SVG surface's font options: no hinting of
// outlines or metrics, grey antialiasing), so that it measures what the SVG canvas measures
// without making a cairo surface, whose numbering the SVG documents carry. It draws nothing and
// ends empty.
class CairoMeasurer final : public Canvas {
 public:
  // The 10 by 10 size never makes a surface. finish finds no "<svg" in the empty bytes and returns
  // empty.
  CairoMeasurer() : Canvas(SurfaceKind::kSvg, 10, 10) {}

  void set_stroke(Colour, double, std::span<const double>) override {}
  void set_fill(Colour) override {}
  void line(double, double, double, double) override {}
  void polyline(std::span<const Point>) override {}
  void rectangle(double, double, double, double, bool, bool) override {}
  void polygon(std::span<const Point>, bool, bool) override {}
  void marker(MarkerShape, double, double, double, bool) override {}
  void push_clip(double, double, double, double) override {}
  void pop_clip() override {}
  void text(const Font&, double, double, std::string_view, HAlign, VAlign, double) override {}

  TextExtents measure(const Font& font, std::string_view zText) const override {
    // This uses the same family, slant and weight choices as select_font.
    cairo_font_face_t* pFace = cairo_toy_font_face_create(
        font.family == FontFamily::kSerif ? "DejaVu Serif" : "DejaVu Sans",
        font.bItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
        font.bBold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // This uses the same fallback of 10 as select_font.
    const double size = font.size > 0 && std::isfinite(font.size) ? font.size : 10;
    cairo_matrix_t fontMatrix, ctm;
    // A font matrix of size by size with an identity CTM matches text drawn with no
    // transformation.
    cairo_matrix_init_scale(&fontMatrix, size, size);
    cairo_matrix_init_identity(&ctm);
    cairo_font_options_t* pOptions = cairo_font_options_create();
    cairo_font_options_set_hint_style(pOptions, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(pOptions, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(pOptions, CAIRO_ANTIALIAS_GRAY);
    // The scaled font takes its own reference to the face and copies the options, so both are
    // released right after.
    cairo_scaled_font_t* pFont = cairo_scaled_font_create(pFace, &fontMatrix, &ctm, pOptions);
    cairo_font_options_destroy(pOptions);
    cairo_font_face_destroy(pFace);
    const cairo_status_t status = cairo_scaled_font_status(pFont);
    // Failures other than memory leave every extent zero.
    throw_if_no_memory(status);
    TextExtents extents;
    if (status == CAIRO_STATUS_SUCCESS) {
      cairo_font_extents_t fontExtents;
      cairo_scaled_font_extents(pFont, &fontExtents);
      cairo_text_extents_t textExtents;
      cairo_scaled_font_text_extents(pFont, c_text(zText).c_str(), &textExtents);
      extents.width = textExtents.x_advance;
      extents.ascent = fontExtents.ascent;
      extents.descent = fontExtents.descent;
    }
    cairo_scaled_font_destroy(pFont);
    return extents;
  }

 protected:
  // This always returns false: there is no surface to end.
  bool end_surface(std::string*) override { return false; }
};

}  // namespace

}  // namespace rt::graphics

// The backend's entry for a canvas that only measures text (its type is
// rt::graphics::MeasurerFactory).
extern "C" __attribute__((visibility("default"))) rt::graphics::Canvas* vu_canvas_measurer() {
  // The exit handler is registered before cairo is first used.
  rt::graphics::release_font_caches_at_exit();
  return new rt::graphics::CairoMeasurer();
}

// The backend's entry (its type is rt::graphics::CanvasFactory).
extern "C" __attribute__((visibility("default"))) rt::graphics::Canvas* vu_canvas_make(
    rt::graphics::SurfaceKind kind, double width, double height, double scale) {
  using rt::graphics::CairoCanvas;
  rt::graphics::release_font_caches_at_exit();
  // unique_ptr destroys the canvas and its cairo objects if start fails or throws; a
  // std::bad_alloc reaches Canvas::make, which notes the refusal.
  auto pCanvas = std::make_unique<CairoCanvas>(kind, width, height);
  if (!pCanvas->start(scale)) return nullptr;
  return pCanvas.release();
}
