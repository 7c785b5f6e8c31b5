#pragma once
// The runtime's one drawing backend, on cairo: a canvas that draws into an SVG or a PNG surface
// held in memory, then hands over the bytes or writes them to a file. The output manager draws
// its graph templates with it and the device-graphics services draw their primitives with it.
// The cairo side lives in its own shared object (libvucanvas.so, beside the executable), loaded
// the first time a canvas is made, so that a run that draws nothing never maps cairo, fontconfig
// and the rest; when it cannot be loaded `Canvas::make` returns null and `backend_failure` says
// why: every graph then fails with that reason, logged once per step for device graphics
// (message 580/21) and in each output-delivery warning. A load refused memory is a memory ending
// instead: `Canvas::make` notes "the drawing backend" and the bytes of its segments
// (runtime/base/memory_limit.h) and throws std::bad_alloc, so that the step ends with exit code
// 1016. It draws lines, polylines broken at
// missing (NaN) points, filled rectangles and polygons, markers, nested clipping, and UTF-8 text
// in DejaVu Sans or Serif measured with the font's own metrics (invalid bytes drawn as "?").
// prefix_svg_ids lets several SVG documents share one HTML page.
//
// How to use it:
//   auto pCanvas = graphics::Canvas::make(graphics::SurfaceKind::kSvg, 480, 360);
//   if (!pCanvas) ...;                          // cairo could not make the surface
//   Canvas& c = *pCanvas;                       // origin top left, y down, units of 1/72 inch
//   c.set_stroke(graphics::Colour::rgb(0x1f77b4), 1.5);
//   c.polyline(aPoint);                         // a NaN coordinate breaks the line there
//   c.marker(graphics::MarkerShape::kCircle, x, y, 6);
//   c.push_clip(x, y, w, h); ...; c.pop_clip();
//   graphics::Font font{graphics::FontFamily::kSans, 10};
//   double w = c.measure(font, "Mean(Ozone)").width;  // real DejaVu metrics
//   c.text(font, x, y, "Mean(Ozone)", graphics::HAlign::kCentre, graphics::VAlign::kTop, -90);
//   std::string zSvg = c.finish();              // the document; empty when cairo failed
//   // or: bool bWritten = c.write_file("plot.svg");
// Text is UTF-8 and is drawn as glyph outlines, so an SVG shows it the same in every viewer; a
// `Canvas::finish` SVG has a <title> and a <desc> when set with `describe`. A canvas draws one
// document: after `finish` or `write_file` it draws nothing more.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace rt::graphics {

enum class SurfaceKind { kSvg, kPng };

// A colour with its opacity, each part in [0, 1].
struct Colour {
  double r = 0, g = 0, b = 0, a = 1;
  // From 0xRRGGBB.
  static Colour rgb(uint32_t hex, double alpha = 1);
};

enum class FontFamily { kSans, kSerif };
struct Font {
  FontFamily family = FontFamily::kSans;
  double size = 10;  // em height in canvas units
  bool bBold = false;
  bool bItalic = false;
};

// The extents of a text: the advance width, and the ascent above and descent below the
// baseline of the font (not of the text's own glyphs, so that texts of one font line up).
struct TextExtents {
  double width = 0;
  double ascent = 0;
  double descent = 0;
  double height() const { return ascent + descent; }
};

enum class HAlign { kLeft, kCentre, kRight };
// Where the given point lies on the text: its top (ascent), middle, baseline or bottom
// (descent).
enum class VAlign { kTop, kMiddle, kBaseline, kBottom };

enum class MarkerShape {
  kCircle,
  kSquare,
  kTriangle,
  kDiamond,
  kPlus,
  kCross,
  kStar,
  kDot,  // a small filled circle
};

struct Point {
  double x = 0;
  double y = 0;
};

class Canvas {
 public:
  // A canvas of `width` x `height` units (an SVG's points; a PNG's pixels times `scale`); null
  // when the size is not positive and finite, the drawing backend cannot be loaded or cairo
  // cannot make the surface; std::bad_alloc (the refusal noted) when memory was refused to it or
  // to the backend's load.
  static std::unique_ptr<Canvas> make(SurfaceKind kind, double width, double height,
                                      double scale = 1);
  // A canvas that only measures text, as an SVG canvas measures it, without a cairo surface
  // (cairo numbers its surfaces across the process, and an SVG document names its own by that
  // number): it draws nothing and finishes empty. Null when the drawing backend cannot be
  // loaded.
  static std::unique_ptr<Canvas> make_measurer();
  virtual ~Canvas() = default;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  double width() const { return width_; }
  double height() const { return height_; }

  // The pen of lines, polylines, outlines and markers: colour, width and dash lengths (empty:
  // solid).
  virtual void set_stroke(Colour colour, double lineWidth, std::span<const double> aDash = {}) = 0;
  // The colour of filled areas, filled markers and text.
  virtual void set_fill(Colour colour) = 0;

  virtual void line(double x0, double y0, double x1, double y1) = 0;
  // One path through the points; a point with a NaN coordinate breaks it (the next finite point
  // starts a new piece) and a piece of one point draws nothing.
  virtual void polyline(std::span<const Point> aPoint) = 0;
  virtual void rectangle(double x, double y, double w, double h, bool bFill, bool bStroke) = 0;
  // A closed polygon; NaN points are skipped.
  virtual void polygon(std::span<const Point> aPoint, bool bFill, bool bStroke) = 0;
  // A marker of `size` units (its full width) centred at (x, y): outlined in the stroke, and
  // filled in the fill colour when `bFilled`; NaN coordinates draw nothing.
  virtual void marker(MarkerShape shape, double x, double y, double size, bool bFilled = false) = 0;

  // Clipping to a rectangle, nested: each push intersects, each pop restores.
  virtual void push_clip(double x, double y, double w, double h) = 0;
  virtual void pop_clip() = 0;

  // The extents of `zText` in `font`, measured with the font's own metrics.
  virtual TextExtents measure(const Font& font, std::string_view zText) const = 0;
  // Draws `zText` in the fill colour, placed at (x, y) by the alignments and turned by `angle`
  // degrees counter-clockwise about that point.
  virtual void text(const Font& font, double x, double y, std::string_view zText,
                    HAlign hAlign = HAlign::kLeft, VAlign vAlign = VAlign::kBaseline,
                    double angle = 0) = 0;

  // The title and description an SVG document carries (for readers and screen readers).
  void describe(std::string zTitle, std::string zDescription);

  // Ends the drawing and returns the document's bytes (SVG text or PNG data); empty when cairo
  // failed. Later calls return the same bytes.
  const std::string& finish();
  // Ends the drawing and writes the document to `zPath`, whole or not at all (rt::replace_file:
  // a failed write leaves the old file); false when it could not be written.
  bool write_file(const std::string& zPath);

 protected:
  Canvas(SurfaceKind kind, double width, double height)
      : kind_(kind), width_(width), height_(height) {}
  SurfaceKind kind() const { return kind_; }
  // Ends the surface: appends the document's bytes to *pzBytes; false when cairo failed. Called
  // once; nothing is drawn after it.
  virtual bool end_surface(std::string* pzBytes) = 0;

 private:
  SurfaceKind kind_;
  double width_, height_;
  std::string zBytes_;
  std::string zTitle_, zDescription_;
  bool bFinished_ = false;
};

// Why the drawing backend could not be loaded (the loader's words); empty while it loaded or
// was not needed yet.
std::string backend_failure();

// The drawing backend's one entry, `vu_canvas_make`: a new canvas of a size `Canvas::make` has
// checked, or null when cairo cannot make the surface.
using CanvasFactory = Canvas* (*)(SurfaceKind kind, double width, double height, double scale);
inline constexpr char kCanvasFactory[] = "vu_canvas_make";
// Its entry `vu_canvas_measurer`: a new canvas that only measures text (Canvas::make_measurer).
using MeasurerFactory = Canvas* (*)();
inline constexpr char kMeasurerFactory[] = "vu_canvas_measurer";
inline constexpr char kCanvasObject[] = "libvucanvas.so";

// Gives every id of an SVG document and every reference to one the prefix `zPrefix`, so that
// several documents can sit in one HTML page.
std::string prefix_svg_ids(std::string_view zSvg, std::string_view zPrefix);

// `zText` with &, <, >, " and ' written as entities (for XML and HTML).
std::string escape_xml(std::string_view zText);

}  // namespace rt::graphics
