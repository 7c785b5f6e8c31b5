// Tests of runtime/graphics/canvas.h (The runtime's one drawing backend, on cairo: a canvas that
// draws into an SVG or a PNG surface held in memory, then hands over the bytes or writes them to a
// file): Canvas.
#include "runtime/graphics/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace rt::graphics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int count(const std::string& z, const std::string& zWhat) {
  int n = 0;
  for (size_t i = z.find(zWhat); i != std::string::npos; i = z.find(zWhat, i + 1)) ++n;
  return n;
}

// The d attributes of the stroked paths drawn in `zColour` (cairo writes "stroke:rgb(...)").
std::vector<std::string> stroked_paths(const std::string& zSvg, const std::string& zColour) {
  std::vector<std::string> aD;
  const std::regex path("<path [^>]*stroke:" + zColour + "[^>]* d=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(zSvg.begin(), zSvg.end(), path); it != std::sregex_iterator();
       ++it) {
    aD.push_back((*it)[1]);
  }
  return aD;
}

// Whether the drawing backend's shared object is mapped into this process.
bool backend_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string zLine;
  while (std::getline(maps, zLine)) {
    if (zLine.find(kCanvasObject) != std::string::npos) return true;
  }
  return false;
}

// First in this file, so that a run of the whole program also starts without the backend (CTest
// runs each test in a process of its own).
TEST(CanvasBackend, LoadedWhenTheFirstCanvasIsMade) {
  EXPECT_FALSE(backend_mapped());
  EXPECT_EQ(Canvas::make(SurfaceKind::kSvg, 0, 10), nullptr);  // a size refused before loading
  EXPECT_FALSE(backend_mapped());
  EXPECT_EQ(backend_failure(), "");
  auto pCanvas = Canvas::make(SurfaceKind::kSvg, 10, 10);
  ASSERT_TRUE(pCanvas);
  EXPECT_TRUE(backend_mapped());
  EXPECT_EQ(backend_failure(), "");
  EXPECT_NE(pCanvas->finish().find("<svg"), std::string::npos);
}

TEST(Canvas, PolylineIsOnePathBrokenAtMissingPoints) {
  struct Case {
    const char* zName;
    std::vector<Point> aPoint;
    int nMove, nLine;  // pieces and segments of the one path; 0 pieces: no path
  };
  const Case kCases[] = {
      {"unbroken", {{0, 0}, {10, 5}, {20, 0}, {30, 5}}, 1, 3},
      {"brokenOnce", {{0, 0}, {10, 5}, {kNaN, kNaN}, {20, 0}, {30, 5}, {40, 1}}, 2, 3},
      {"loneMiddlePointDropped", {{0, 0}, {10, 5}, {kNaN, 1}, {20, 0}, {kNaN, 0}, {40, 1}}, 1, 1},
      {"leadingAndTrailingGaps", {{kNaN, 0}, {0, 0}, {10, 5}, {0, kNaN}}, 1, 1},
      {"nothingToDraw", {{kNaN, 0}, {1, 1}, {kNaN, 2}}, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    auto pCanvas = Canvas::make(SurfaceKind::kSvg, 100, 50);
    ASSERT_TRUE(pCanvas);
    pCanvas->set_stroke(Colour::rgb(0x0000FF), 1.5);
    pCanvas->polyline(c.aPoint);
    const std::string zSvg = pCanvas->finish();
    const auto aD = stroked_paths(zSvg, "rgb\\(0%,0%,100%\\)");
    if (c.nMove == 0) {
      EXPECT_TRUE(aD.empty());
      continue;
    }
    ASSERT_EQ(aD.size(), 1u) << zSvg;
    EXPECT_EQ(count(aD[0], "M "), c.nMove);
    EXPECT_EQ(count(aD[0], "L "), c.nLine);
  }
}

TEST(Canvas, TextIsMeasuredWithTheFontsOwnMetrics) {
  auto pCanvas = Canvas::make(SurfaceKind::kSvg, 200, 100);
  ASSERT_TRUE(pCanvas);
  const Font sans{FontFamily::kSans, 10};
  const TextExtents one = pCanvas->measure(sans, "Mean(Ozone)");
  const TextExtents two = pCanvas->measure(sans, "Mean(Ozone)Mean(Ozone)");
  // Advances add up; DejaVu Sans at 10 units has an ascent of about 9.3 and a descent of 2.4.
  EXPECT_GT(one.width, 40);
  EXPECT_NEAR(two.width, 2 * one.width, 1e-9);
  EXPECT_NEAR(one.ascent, 9.28, 0.2);
  EXPECT_NEAR(one.descent, 2.36, 0.2);
  // "i" and "W" differ in a proportional font; the serif face differs from the sans face.
  EXPECT_LT(pCanvas->measure(sans, "iiii").width, pCanvas->measure(sans, "WWWW").width);
  EXPECT_NE(pCanvas->measure({FontFamily::kSerif, 10}, "Mean(Ozone)").width, one.width);
  EXPECT_NEAR(pCanvas->measure({FontFamily::kSans, 20}, "Mean(Ozone)").width, 2 * one.width, 0.5);
}

// The measurer (no surface: a BY group beside others lays its device graphs out with it) gives
// the extents an SVG canvas gives, bit for bit, so that the layout is the one drawn at once; it
// draws nothing and ends empty.
TEST(Canvas, TheMeasurerMeasuresAsAnSvgCanvas) {
  auto pCanvas = Canvas::make(SurfaceKind::kSvg, 10, 10);
  auto pMeasurer = Canvas::make_measurer();
  ASSERT_TRUE(pCanvas);
  ASSERT_TRUE(pMeasurer);
  const Font kFont[] = {{FontFamily::kSans, 10},         {FontFamily::kSerif, 7.3},
                        {FontFamily::kSans, 13.7, true}, {FontFamily::kSerif, 21, false, true},
                        {FontFamily::kSans, -1},         {FontFamily::kSans, 0.61}};
  for (const Font& font : kFont) {
    for (const char* zText :
         {"Mean(Ozone)", "Autocorrelation: 0.25", "iiWW -1.5e-3", "\xff?", ""}) {
      SCOPED_TRACE(std::to_string(font.size) + " " + zText);
      const TextExtents want = pCanvas->measure(font, zText);
      const TextExtents got = pMeasurer->measure(font, zText);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.ascent, want.ascent);
      EXPECT_EQ(got.descent, want.descent);
    }
  }
  pMeasurer->line(0, 0, 10, 10);
  EXPECT_EQ(pMeasurer->finish(), "");
}

TEST(Canvas, InvalidTextNeitherStopsTheDrawingNorReachesTheDocument) {
  auto pCanvas = Canvas::make(SurfaceKind::kSvg, 200, 100);
  ASSERT_TRUE(pCanvas);
  pCanvas->text({}, 10, 50, std::string("bad \xC3\x28 and \xFF bytes"));
  pCanvas->set_stroke(Colour::rgb(0xFF0000), 1);
  pCanvas->line(0, 0, 50, 50);
  const std::string zSvg = pCanvas->finish();
  ASSERT_FALSE(zSvg.empty());
  EXPECT_EQ(stroked_paths(zSvg, "rgb\\(100%,0%,0%\\)").size(), 1u);
}

TEST(Canvas, TitleAndDescriptionAreEscaped) {
  auto pCanvas = Canvas::make(SurfaceKind::kSvg, 50, 50);
  ASSERT_TRUE(pCanvas);
  pCanvas->describe("Trace of <x> & \"y\"", "ticks 0 < 1");
  const std::string zSvg = pCanvas->finish();
  EXPECT_NE(zSvg.find("<title>Trace of &lt;x&gt; &amp; &quot;y&quot;</title>"), std::string::npos);
  EXPECT_NE(zSvg.find("<desc>ticks 0 &lt; 1</desc>"), std::string::npos);
  EXPECT_LT(zSvg.find("<svg"), zSvg.find("<title>"));
}

TEST(Canvas, PngAndFiles) {
  auto pPng = Canvas::make(SurfaceKind::kPng, 40, 30, 2);
  ASSERT_TRUE(pPng);
  pPng->set_fill(Colour::rgb(0x336699));
  pPng->rectangle(5, 5, 10, 10, true, false);
  pPng->marker(MarkerShape::kCircle, 20, 20, 6, true);
  const std::string zPng = pPng->finish();
  ASSERT_GT(zPng.size(), 24u);
  EXPECT_EQ(zPng.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
  // The IHDR chunk: width and height in pixels, big-endian, at bytes 16 and 20.
  auto be32 = [&](size_t i) {
    return (static_cast<unsigned char>(zPng[i]) << 24) |
           (static_cast<unsigned char>(zPng[i + 1]) << 16) |
           (static_cast<unsigned char>(zPng[i + 2]) << 8) | static_cast<unsigned char>(zPng[i + 3]);
  };
  EXPECT_EQ(be32(16), 80);
  EXPECT_EQ(be32(20), 60);

  vutest::TempFolder folder;
  auto pSvg = Canvas::make(SurfaceKind::kSvg, 40, 30);
  ASSERT_TRUE(pSvg);
  const std::string zPath = folder.path() + "/plot.svg";
  EXPECT_TRUE(pSvg->write_file(zPath));
  std::ifstream in(zPath);
  const std::string zRead((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(zRead, pSvg->finish());
  auto pOther = Canvas::make(SurfaceKind::kSvg, 40, 30);
  ASSERT_TRUE(pOther);
  EXPECT_FALSE(pOther->write_file(folder.path() + "/no/such/folder/plot.svg"));
}

TEST(Canvas, RefusesSizesCairoCannotMake) {
  for (double side : {0.0, -5.0, kNaN, 1e9}) {
    EXPECT_FALSE(Canvas::make(SurfaceKind::kSvg, side, 10)) << side;
    EXPECT_FALSE(Canvas::make(SurfaceKind::kPng, 10, side)) << side;
  }
}

TEST(Canvas, ClipsNestAndTextKeepsItsIds) {
  auto pCanvas = Canvas::make(SurfaceKind::kSvg, 100, 100);
  ASSERT_TRUE(pCanvas);
  pCanvas->push_clip(10, 10, 50, 50);
  pCanvas->push_clip(20, 20, 50, 50);
  pCanvas->line(0, 0, 100, 100);
  pCanvas->pop_clip();
  pCanvas->text({}, 30, 30, "ab");
  pCanvas->pop_clip();
  pCanvas->pop_clip();  // one pop too many does nothing
  const std::string zSvg = pCanvas->finish();
  EXPECT_GE(count(zSvg, "<clipPath"), 1);
  // Two documents in one page: every id and reference of the second gets its prefix.
  const std::string zPrefixed = prefix_svg_ids(zSvg, "g2-");
  const std::regex id("\\bid=\"([^\"]*)\"");
  int nId = 0;
  for (auto it = std::sregex_iterator(zPrefixed.begin(), zPrefixed.end(), id);
       it != std::sregex_iterator(); ++it, ++nId) {
    EXPECT_EQ((*it)[1].str().rfind("g2-", 0), 0u) << (*it)[1];
  }
  EXPECT_GT(nId, 0);
  EXPECT_EQ(count(zPrefixed, "href=\"#g2-"), count(zSvg, "href=\"#"));
  EXPECT_EQ(count(zPrefixed, "url(#g2-"), count(zSvg, "url(#"));
}

}  // namespace
}  // namespace rt::graphics
