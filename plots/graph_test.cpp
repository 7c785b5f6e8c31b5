// The graph renderer end to end over the runtime's device graphics: record lifecycle, axes and
// layout, each kind of request, legend, annotation, the value store and the failing backend. The
// drawing is checked through the device's journal (every primitive with its points in percent)
// and the SVG the catalog entry holds.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/device.h"
#include "host/services.h"
#include "output/rpx.h"
#include "plots/graph.h"
#include "plots/graph_record.h"
#include "record/host_bridge.h"
#include "runtime/base/services.h"
#include "runtime/data/library.h"
#include "runtime/device/device.h"
#include "runtime/output/manager.h"
#include "runtime/report/report.h"
#include "runtime/session.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace plots {
namespace {

using rt::device::DrawCall;

constexpr uint64_t kPlotOptions = 0x4080001;  // top axis, no legend, second heading

// The drawing is checked through the device's journal, which the device keeps only when asked.
const struct JournalKept {
  JournalKept() { rt::device::keep_journal(true); }
} kJournalKept;

void numeric(PlotVariable& v, const char* zName) {
  std::memset(&v, 0, sizeof v);
  v.kind = 1;
  std::memset(v.aName, ' ', 32);
  std::memset(v.aLabel, ' ', 256);
  std::memset(v.aFormat, ' ', 32);
  v.nName = static_cast<int16_t>(std::strlen(zName));
  std::memcpy(v.aName, zName, static_cast<size_t>(v.nName));
  v.formatId = -1;
}

void request(PlotRequest& r, PlotVariable* pX, std::vector<double>& aX, PlotVariable* pY,
             std::vector<double>& aY, char interpolation, const char* zSymbol) {
  r.pX = pX;
  r.pXValues = aX.data();
  r.nX = static_cast<int64_t>(aX.size());
  r.pY = pY;
  r.pYValues = aY.data();
  r.nY = static_cast<int64_t>(aY.size());
  r.bNoAllocX = r.bNoAllocY = 1;
  r.interpolation = interpolation;
  std::memset(r.aSymbol, ' ', 8);
  std::memcpy(r.aSymbol, zSymbol, std::strlen(zSymbol));
}

std::vector<DrawCall> calls_of(char kind) {
  std::vector<DrawCall> a;
  for (const DrawCall& c : rt::device::journal()) {
    if (c.kind == kind) a.push_back(c);
  }
  return a;
}

bool has_text(const std::string& zText) {
  for (const DrawCall& c : calls_of('T')) {
    if (c.zText == zText) return true;
  }
  return false;
}

// Runs one graph through every template: the fill callback gets the reset record.
template <typename Fill>
long draw(GraphRecord** ppGraph, int nRequest, uint64_t options, const Fill& fill) {
  long result = zggrini(ppGraph, nullptr, nullptr, nRequest, options);
  if (result != 0) return result;
  GraphRecord* g = *ppGraph;
  for (g->iTemplate = 0; g->iTemplate < g->pState->nTemplates; ++g->iTemplate) {
    result = zggrrin(ppGraph);
    if (result == kGraphSkipTemplate) continue;
    if (result != 0) return result;
    fill(*g);
    result = zggrset(ppGraph);
    if (result != 0) return result;
    result = zggrplt(ppGraph);
    if (result != 0) return result;
  }
  return zggrags(ppGraph);
}

TEST(Renderer, TracePlotDrawsFramedAxesTicksValuesAndOnePolylineMappedByTheScale) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    PlotVariable vX, vY;
    numeric(vX, "Iteration");
    numeric(vY, "Mean(Ozone)");
    std::vector<double> aX = {1, 2, 3, 4, 5}, aY = {2, 4, 3, 5, 1};
    const char* zTitle = "Trace Plot";
    GraphRecord* g = nullptr;
    ASSERT_EQ(draw(&g, 1, kPlotOptions,
                   [&](GraphRecord& r) {
                     r.aHeading[1]->pText = zTitle;
                     r.aHeading[1]->nText = 10;
                     r.aAxis[kH].pScale->min = 0;
                     r.aAxis[kH].pScale->max = 6;
                     r.aAxis[kV].pScale->min = 1;
                     r.aAxis[kV].pScale->max = 5;
                     request(r.aRequest[0], &vX, aX, &vY, aY, 'J', "DOT");
                   }),
              0);
    ASSERT_NE(g, nullptr);
    const GraphState& st = *g->pState;
    // Horizontal: about 6 intervals over 0..6 gives step 1, 7 ticks; vertical: about 4
    // intervals over 1..5 gives step 1, 1..5 (zgscale with the default multipliers).
    ASSERT_EQ(g->aAxis[kH].pValues->nValue, 7);
    ASSERT_EQ(g->aAxis[kV].pValues->nValue, 5);
    for (const char* z :
         {"0", "1", "2", "3", "4", "5", "6", "Trace Plot", "Iteration", "Mean(Ozone)"}) {
      EXPECT_TRUE(has_text(z)) << z;
    }
    // One polyline through the five points, each at value x scale + offset, clipped to the plot.
    const auto aLine = calls_of('P');
    ASSERT_EQ(aLine.size(), 1u);
    ASSERT_EQ(aLine[0].aPoint.size(), 10u);
    const ValueStoreControl& cH = st.aControl[kH];
    const ValueStoreControl& cV = st.aControl[kV];
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(aLine[0].aPoint[2 * i], aX[i] * cH.scale + cH.offset, 1e-12);
      EXPECT_NEAR(aLine[0].aPoint[2 * i + 1], aY[i] * cV.scale + cV.offset, 1e-12);
    }
    EXPECT_NEAR(aLine[0].clip[0], st.x0, 1e-5);
    EXPECT_NEAR(aLine[0].clip[3], st.y0 + cV.length, 1e-5);
    // The first tick sits at the origin of its axis and the last at its far end.
    EXPECT_NEAR(0 * cH.scale + cH.offset, st.x0 + g->aAxis[kH].firstOffset, 1e-9);
    EXPECT_NEAR(6 * cH.scale + cH.offset, st.x0 + cH.length - g->aAxis[kH].endOffset, 1e-9);
    // Markers at the same five points.
    const auto aMark = calls_of('M');
    ASSERT_EQ(aMark.size(), 1u);
    EXPECT_EQ(aMark[0].aPoint, aLine[0].aPoint);
    // Axis lines: the frame (vertical, horizontal, right and top), 7 + 5 major ticks.
    EXPECT_GE(calls_of('L').size(), 4u + 7u + 5u);
    // The catalog entry was written and handed to the report with its SVG.
    const auto aClosed = calls_of('C');
    ASSERT_EQ(aClosed.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(aClosed[0].zText)) << aClosed[0].zText;
    const auto& aGraph = rt::current_session().report().graphs();
    ASSERT_FALSE(aGraph.empty());
    EXPECT_NE(aGraph.back().zSvg.find("<svg"), std::string::npos);
    EXPECT_EQ(zggrend(&g), 0);
    EXPECT_EQ(g, nullptr);  // made by zggrini: the caller's pointer is cleared
  });
}

TEST(Renderer, NeedlesStepsAndMarkerOptions) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    PlotVariable vX, vY;
    numeric(vX, "Lag");
    numeric(vY, "r");
    std::vector<double> aX = {1, 2, 4}, aY = {5, 7, 6};
    GraphRecord* g = nullptr;
    ASSERT_EQ(draw(&g, 1, kPlotOptions,
                   [&](GraphRecord& r) {
                     request(r.aRequest[0], &vX, aX, &vY, aY, 'N', "NONE");
                     r.aRequest[0].baseline = 0;
                     r.aAxis[kV].pScale->min = 0;
                     r.aAxis[kV].pScale->max = 8;
                     r.aAxis[kH].pScale->min = 0;
                     r.aAxis[kH].pScale->max = 5;
                   }),
              0);
    const ValueStoreControl& cV = g->pState->aControl[kV];
    int nNeedle = 0;
    for (const DrawCall& c : calls_of('L')) {
      // A needle runs from the point down to the position of the baseline 0.
      if (c.aPoint[0] == c.aPoint[2] && std::fabs(c.aPoint[3] - cV.offset) < 1e-12 &&
          c.aPoint[1] > c.aPoint[3]) {
        ++nNeedle;
      }
    }
    EXPECT_EQ(nNeedle, 3);
    EXPECT_TRUE(calls_of('M').empty());  // symbol NONE draws no markers
    zggrend(&g);

    // Steps: (1,5) (2,7) (4,6) with side L become (1,5) (2,5) (2,7) (4,7) (4,6); with R
    // (1,5) (1,7) (2,7) (2,6) (4,6).
    for (char side : {'L', 'R'}) {
      SCOPED_TRACE(side);
      GraphRecord* pStep = nullptr;
      const size_t nBefore = calls_of('P').size();
      ASSERT_EQ(draw(&pStep, 1, kPlotOptions,
                     [&](GraphRecord& r) {
                       request(r.aRequest[0], &vX, aX, &vY, aY, 'T', "NONE");
                       r.aRequest[0].stepSide = side;
                       r.aRequest[0].markerOptions = 0x2;
                     }),
                0);
      const auto aLine = calls_of('P');
      ASSERT_EQ(aLine.size(), nBefore + 1);
      const ValueStoreControl& cX = pStep->pState->aControl[kH];
      const ValueStoreControl& cY = pStep->pState->aControl[kV];
      const std::vector<double> want = side == 'L'
                                           ? std::vector<double>{1, 5, 2, 5, 2, 7, 4, 7, 4, 6}
                                           : std::vector<double>{1, 5, 1, 7, 2, 7, 2, 6, 4, 6};
      ASSERT_EQ(aLine.back().aPoint.size(), want.size());
      for (size_t i = 0; i < want.size(); i += 2) {
        EXPECT_NEAR(aLine.back().aPoint[i], want[i] * cX.scale + cX.offset, 1e-12);
        EXPECT_NEAR(aLine.back().aPoint[i + 1], want[i + 1] * cY.scale + cY.offset, 1e-12);
      }
      zggrend(&pStep);
    }
  });
}

TEST(Renderer, NamesAndDescriptionDefaults) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    struct Case {
      const char* zName;
      const char* zUser;
      const char* zY;
      const char* zX;
      const char* wantName;
      const char* wantDescription;
    };
    const Case kCases[] = {
        {"blankName", "", "y", "x", "ANLTPLOT", "Plot of y vs x"},
        {"sixCharacters", "trace1", "y", "x", "trace1  ", "Plot of y vs x"},
        // d = 20 + 20 - 28 = 12: both names lose (12 + 1) / 2 = 6 characters.
        {"longNames", "", "YYYYYYYYYYYYYYYYYYYY", "XXXXXXXXXXXXXXXXXXXX", "ANLTPLOT",
         "Plot of YYYYYYYYYYYYYY vs XXXXXXXXXXXXXX"},
        // b <= 14: only the y name loses d = 30 + 10 - 28 = 12 characters.
        {"shortX", "", "YYYYYYYYYYYYYYYYYYYYYYYYYYYYYY", "XXXXXXXXXX", "ANLTPLOT",
         "Plot of YYYYYYYYYYYYYYYYYY vs XXXXXXXXXX"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      PlotVariable vX, vY;
      numeric(vX, c.zX);
      numeric(vY, c.zY);
      std::vector<double> aX = {1, 2}, aY = {1, 2};
      GraphRecord* g = nullptr;
      ASSERT_EQ(draw(&g, 1, kPlotOptions,
                     [&](GraphRecord& r) {
                       r.nUser = static_cast<int16_t>(std::strlen(c.zUser));
                       std::memcpy(r.aUser, c.zUser, std::strlen(c.zUser));
                       request(r.aRequest[0], &vX, aX, &vY, aY, 'J', "DOT");
                     }),
                0);
      EXPECT_EQ(std::string(g->aName, 8), c.wantName);
      const std::string zDescription(g->aDescription, 256);
      EXPECT_EQ(zDescription.substr(0, zDescription.find_last_not_of(' ') + 1), c.wantDescription);
      zggrend(&g);
    }
  });
}

TEST(Renderer, LegendEntriesAndLabelFromTheRequests) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    PlotVariable vX, aY[3];
    numeric(vX, "x");
    const char* kLabels[3] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
      numeric(aY[i], "y");
      aY[i].nLabel = static_cast<int16_t>(std::strlen(kLabels[i]));
      std::memcpy(aY[i].aLabel, kLabels[i], static_cast<size_t>(aY[i].nLabel));
    }
    std::vector<double> aX = {1, 2, 3}, aV = {1, 3, 2};
    GraphRecord* g = nullptr;
    ASSERT_EQ(draw(&g, 3, 0x4000001,
                   [&](GraphRecord& r) {
                     for (int i = 0; i < 3; ++i) {
                       request(r.aRequest[i], &vX, aX, &aY[i], aV, 'J', "DOT");
                     }
                     std::memcpy(r.aAxis[kV].pLabel->aText, "Means", 5);
                     r.aAxis[kV].pLabel->nText = 5;
                   }),
              0);
    const host::LegendDescriptor& d = *g->pState->pLegend;
    ASSERT_EQ(d.nEntry, 3);
    EXPECT_EQ(d.entryKind, 'E');
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::string(d.aEntry[i].pText, static_cast<size_t>(d.aEntry[i].length)),
                kLabels[i]);
    }
    // Without a legend label of its own the legend takes the vertical axis's label.
    EXPECT_EQ(std::string(d.pLabel, static_cast<size_t>(d.labelLength)), "Means");
    EXPECT_TRUE(has_text("second"));
    zggrend(&g);
  });
}

// An annotate data set drawn after the requests: each function in each coordinate space, and
// the observations that cannot be drawn as they stand.
TEST(Renderer, AnnotateDataSetDrawnInTheAxesCoordinates) {
  vutest::TempFolder folder;
  folder.write("anno.csv",
               "function,x,y,xspace,yspace,text,colour,size,line,symbol,align,fill\n"
               "MOVE,1,2,,,,,,,,,\n"                           // 1
               "DRAW,5,4,,,,RED,2,2,,,\n"                      // 2 data to data
               "LABEL,50,50,PLOT,PLOT,Middle,BLUE,,,,LEFT,\n"  // 3
               "SYMBOL,3,,,,,,2,,STAR,,\n"                     // 4 y kept from observation 3
               "RECT,100,100,DEVICE,DEVICE,,,,,,,SOLID\n"      // 5
               "LABEL,,,,,Here,,,,,,\n"                        // 6 at the current position
               "MOVE,1,2,GRID,,,,,,,,\n"                       // 7 bad space
               "ARC,1,2,,,,,,,,,\n"                            // 8 bad function
               "SYMBOL,2,abc,,,,,,,,,\n"                       // 9 Y not a number
               "SYMBOL,2,2,,,,NOCOLOUR,,,BLOB,,\n"             // 10 colour and symbol fall back
               "DRAW,0,0,AREA,AREA,,,,99,,,\n"                 // 11 line type falls back
               "LABEL,1,1,,,T,,,,,MIDDLE,\n");                 // 12 alignment falls back
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.path();
  vutest::HostFixture fixture(settings);
  fixture.expect_step([&] {
    const rt::data::OpenResult anno = rt::data::open_input("", "anno");
    ASSERT_TRUE(anno) << anno.zError;
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {0, 6}, aY = {0, 6};
    GraphRecord* g = nullptr;
    ASSERT_EQ(draw(&g, 1, kPlotOptions,
                   [&](GraphRecord& r) {
                     r.aAxis[kH].pScale->min = 0;
                     r.aAxis[kH].pScale->max = 6;
                     r.aAxis[kV].pScale->min = 0;
                     r.aAxis[kV].pScale->max = 6;
                     request(r.aRequest[0], &vX, aX, &vY, aY, 'J', "DOT");
                     r.aAnnotate[0] = anno.handle;
                   }),
              0);
    const GraphState& st = *g->pState;
    const ValueStoreControl& cH = st.aControl[kH];
    const ValueStoreControl& cV = st.aControl[kV];
    auto px = [&](double v) { return v * cH.scale + cH.offset; };
    auto py = [&](double v) { return v * cV.scale + cV.offset; };
    const auto aCall = rt::device::journal();
    // The annotation follows the request's polyline.
    size_t iFirst = 0;
    while (iFirst < aCall.size() && aCall[iFirst].kind != 'P') ++iFirst;
    ASSERT_LT(iFirst, aCall.size());
    std::vector<DrawCall> a(aCall.begin() + static_cast<ptrdiff_t>(iFirst) + 1, aCall.end());
    ASSERT_GE(a.size(), 8u);
    // 2: a line from the MOVE position in line type 2 and red.
    EXPECT_EQ(a[0].kind, 'L');
    EXPECT_EQ(a[0].lineType, 2);
    char aRed[16];
    std::memset(aRed, ' ', 16);
    std::memcpy(aRed, "RED", 3);
    EXPECT_EQ(a[0].colour, rt::svc::ggcnum(0, aRed));
    const double wantLine[4] = {px(1), py(2), px(5), py(4)};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(a[0].aPoint[k], wantLine[k], 1e-9) << k;
    // 3: text in the middle of the plot area.
    EXPECT_EQ(a[1].kind, 'T');
    EXPECT_EQ(a[1].zText, "Middle");
    EXPECT_NEAR(a[1].aPoint[0], st.x0 + cH.length / 2, 1e-9);
    EXPECT_NEAR(a[1].aPoint[1], st.y0 + cV.length / 2, 1e-9);
    // 4: a marker at data x 3 and the y of the label.
    EXPECT_EQ(a[2].kind, 'M');
    EXPECT_NEAR(a[2].aPoint[0], px(3), 1e-9);
    EXPECT_NEAR(a[2].aPoint[1], st.y0 + cV.length / 2, 1e-9);
    // 5: a solid rectangle from there to the device's upper right corner.
    EXPECT_EQ(a[3].kind, 'F');
    EXPECT_NEAR(a[3].aPoint[0], px(3), 1e-9);
    EXPECT_NEAR(a[3].aPoint[3], 100, 1e-9);
    // 6: a label at the current position.
    EXPECT_EQ(a[4].zText, "Here");
    EXPECT_NEAR(a[4].aPoint[0], 100, 1e-9);
    // 7 to 9 are skipped; 10 is a marker in the first colour, 11 a solid line from the current
    // position to the area's origin, 12 a centred label.
    EXPECT_EQ(a[5].kind, 'M');
    EXPECT_EQ(a[5].colour, 1);
    EXPECT_EQ(a[5].lineType, 1);  // the journal keeps the marker's symbol: PLUS
    EXPECT_EQ(a[6].kind, 'L');
    EXPECT_EQ(a[6].lineType, 1);
    EXPECT_NEAR(a[6].aPoint[2], st.area[0], 1e-9);
    EXPECT_NEAR(a[6].aPoint[3], st.area[1], 1e-9);
    EXPECT_EQ(a[7].zText, "T");
    EXPECT_EQ(a[7].kind, 'T');
    const std::string zLog = fixture.log();
    for (const char* z : {"Observation 7 of the annotate data set USER.ANNO: 'GRID' is not",
                          "Observation 8 of the annotate data set USER.ANNO: the function 'ARC'",
                          "Observation 9 of the annotate data set USER.ANNO: Y 'abc' is not",
                          "Observation 10 of the annotate data set USER.ANNO: 'NOCOLOUR' is not a",
                          "Observation 10 of the annotate data set USER.ANNO: 'BLOB' is not a",
                          "Observation 11 of the annotate data set USER.ANNO: LINE 99 is not",
                          "Observation 12 of the annotate data set USER.ANNO: ALIGN 'MIDDLE'"}) {
      EXPECT_NE(zLog.find(z), std::string::npos) << z << "\n" << zLog;
    }
    // The catalog entry holds the red line and the blue text, colours nothing else here uses
    // (cairo writes colours as rgb percentages; text is drawn as glyph outlines).
    const auto& aGraph = rt::current_session().report().graphs();
    ASSERT_FALSE(aGraph.empty());
    EXPECT_NE(aGraph.back().zSvg.find("stroke:rgb(100%,0%,0%)"), std::string::npos);
    EXPECT_NE(aGraph.back().zSvg.find("fill:rgb(0%,0%,100%)"), std::string::npos);
    zggrend(&g);
  });
}

// The list of a template's graphs under its key in the record's associative array: its element
// count (query of 158) and its elements by 1-based index; null when there is no such key.
std::vector<const host::GraphDescriptor*> template_list(const GraphState& st, const char* zKey) {
  std::vector<const host::GraphDescriptor*> a;
  host::RpxAttribute aLook[2] = {
      output::literal_attr(host::rpxcode::kName, zKey, static_cast<int>(std::strlen(zKey))),
      output::handle_attr(host::rpxcode::kElement, nullptr)};
  if (record::wobmth(st.pTemplateMap, nullptr, host::rpxmethod::kLookUp, 2, aLook) != 0) return a;
  auto* pList = reinterpret_cast<host::HostObject*>(aLook[1].value);
  host::RpxAttribute count = output::flag_attr(host::rpxcode::kCount, 0);
  EXPECT_EQ(pList->pClass->query.routine(pList, nullptr, host::kQueryCode, 1, &count), 0);
  for (uint64_t k = 1; k <= count.extra; ++k) {
    host::RpxAttribute aAt[2] = {output::int_attr(host::rpxcode::kIndex, static_cast<int>(k)),
                                 output::handle_attr(host::rpxcode::kElement, nullptr)};
    EXPECT_EQ(record::wobmth(pList, nullptr, host::rpxmethod::kLookUp, 2, aAt), 0);
    a.push_back(reinterpret_cast<const host::GraphDescriptor*>(aAt[1].value));
  }
  return a;
}

TEST(Renderer, GraphListsPerTemplateAndTheirHandOver) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {1, 2}, aY = {1, 2};
    auto fill = [&](GraphRecord& r) {
      request(r.aRequest[0], &vX, aX, &vY, aY, 'J', "DOT");
      std::memcpy(r.aUser, "TRACE", 5);
      r.nUser = 5;
      for (int iAxis : {kH, kV}) {
        r.aAxis[iAxis].pScale->min = 0;
        r.aAxis[iAxis].pScale->max = 3;
      }
    };
    // A device that asks for collection: each drawn graph of each template is handed over; a
    // later "DOCUMENT" template is skipped.
    rt::output::set_device_templates({"LISTING", "RTF", "DOCUMENT"});
    rt::device::set_collection(true);
    GraphRecord* g = nullptr;
    ASSERT_EQ(draw(&g, 1, kPlotOptions, fill), 0);
    EXPECT_TRUE(g->pState->pDevice->flags & 0x8);
    const auto aHanded = rt::output::handed_over();
    ASSERT_EQ(aHanded.size(), 2u);
    EXPECT_EQ(aHanded[0].zTemplate, "LISTING");
    EXPECT_EQ(aHanded[1].zTemplate, "RTF");
    for (const auto& h : aHanded) {
      ASSERT_EQ(h.aName.size(), 1u);
      EXPECT_EQ(h.aName[0], "TRACE");
    }
    const auto aListing = template_list(*g->pState, "LISTING");
    ASSERT_EQ(aListing.size(), 1u);
    EXPECT_EQ(aListing[0]->kind, 8);
    EXPECT_NE(aListing[0]->pDescription, nullptr);
    EXPECT_EQ(std::string(aListing[0]->aName, 5), "TRACE");
    // The record holds the texts of the last template drawn.
    const auto aRtf = template_list(*g->pState, "RTF");
    ASSERT_EQ(aRtf.size(), 1u);
    EXPECT_EQ(aRtf[0]->pDescription, g->pDescriptionText);
    EXPECT_EQ(aRtf[0]->pName, g->pNameText);
    EXPECT_TRUE(template_list(*g->pState, "DOCUMENT").empty());
    zggrend(&g);
    // Without collection the lists are kept but nothing is handed over.
    rt::device::set_collection(false);
    rt::output::set_device_templates({"LISTING", "HTML(1)"});
    ASSERT_EQ(zggrini(&g, nullptr, nullptr, 1, kPlotOptions), 0);
    // The key of a template is its text with "(" and ")" made "_".
    EXPECT_TRUE(template_list(*g->pState, "HTML_1_").empty());
    host::RpxAttribute aLook[2] = {output::literal_attr(host::rpxcode::kName, "HTML_1_", 7),
                                   output::handle_attr(host::rpxcode::kElement, nullptr)};
    EXPECT_EQ(record::wobmth(g->pState->pTemplateMap, nullptr, host::rpxmethod::kLookUp, 2, aLook),
              0);
    aLook[0] = output::literal_attr(host::rpxcode::kName, "HTML(1)", 7);
    EXPECT_LT(record::wobmth(g->pState->pTemplateMap, nullptr, host::rpxmethod::kLookUp, 2, aLook),
              0);
    zggrend(&g);
    rt::output::set_device_templates({"LISTING"});
    g = nullptr;
    ASSERT_EQ(draw(&g, 1, kPlotOptions, fill), 0);
    EXPECT_EQ(template_list(*g->pState, "LISTING").size(), 1u);
    EXPECT_EQ(rt::output::handed_over().size(), 2u);
    zggrend(&g);
  });
  rt::output::set_device_templates({});
  rt::device::set_collection(false);
}

// A one-tick axis (constant data) under two templates: the second template lays the axes out
// again from the first one's offsets and still has room.
TEST(Renderer, OneTickAxesUnderEveryTemplate) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {2, 2}, aY = {5, 5};
    auto fill = [&](GraphRecord& r) { request(r.aRequest[0], &vX, aX, &vY, aY, 'J', "DOT"); };
    rt::output::set_device_templates({"LISTING", "RTF", "HTML"});
    GraphRecord* g = nullptr;
    EXPECT_EQ(draw(&g, 1, kPlotOptions, fill), 0);
    if (g != nullptr) zggrend(&g);
  });
  rt::output::set_device_templates({});
}

// Regression: a record reused for the next plot kept the label offset, gaps and tick offsets the
// last layout had derived (in percent) and converted them to percent again, so each plot was
// squeezed more than the one before (the horizontal label offset went -1, 2.5, 6.25, 15.6) until
// the layout found no room and the plot was lost. Eight plots in each of two BY groups, as the
// device plots draw them (trace and autocorrelation plots alternating on one record, a new
// record per group), now all lay out exactly as the first plot of their kind.
TEST(Renderer, EveryPlotOfEveryByGroupLaidOutFromItsOwnDefaults) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    PlotVariable vIteration, vLag, vY;
    numeric(vIteration, "Iteration");
    numeric(vLag, "Lag");
    numeric(vY, "Mean(Ozone)");
    std::vector<double> aIter = {1, 2, 3, 4, 5, 6}, aTrace = {40.5, 41, 39.8, 42.2, 41.1, 40.9};
    std::vector<double> aLag = {0, 1, 2, 3, 4, 5}, aAcf = {1, 0.4, 0.1, -0.2, 0.05, 0};
    struct Layout {
      double x0, y0, width, height, labelOffsetH, labelOffsetV, firstH, endH, firstV, endV;
    };
    auto layout_of = [](const GraphRecord& g) {
      const GraphState& st = *g.pState;
      const GraphAxis& H = g.aAxis[kH];
      const GraphAxis& V = g.aAxis[kV];
      return Layout{st.x0,         st.y0,         st.aControl[kH].length, st.aControl[kV].length,
                    H.labelOffset, V.labelOffset, H.firstOffset,          H.endOffset,
                    V.firstOffset, V.endOffset};
    };
    auto fill = [&](bool bAcf) {
      return [&, bAcf](GraphRecord& r) {
        r.aAxis[kH].pScale->min = 0;
        r.aAxis[kH].pScale->max = bAcf ? 5 : 7;
        r.aAxis[kV].pScale->min = bAcf ? -1 : 39.8;
        r.aAxis[kV].pScale->max = bAcf ? 1 : 42.2;
        r.aAxis[kH].firstOffset = r.aAxis[kH].endOffset = 1;  // a cell, as the plots ask
        if (bAcf) {
          request(r.aRequest[0], &vLag, aLag, &vY, aAcf, 'N', "DOT");
        } else {
          request(r.aRequest[0], &vIteration, aIter, &vY, aTrace, 'J', "DOT");
        }
      };
    };
    Layout first[2] = {};
    for (int iGroup = 0; iGroup < 2; ++iGroup) {
      GraphRecord* g = nullptr;
      for (int iPlot = 0; iPlot < 8; ++iPlot) {
        SCOPED_TRACE("group " + std::to_string(iGroup + 1) + ", plot " + std::to_string(iPlot + 1));
        const bool bAcf = iPlot % 2 == 1;
        ASSERT_EQ(draw(&g, 1, kPlotOptions, fill(bAcf)), 0);
        const Layout now = layout_of(*g);
        const Layout& want = first[bAcf ? 1 : 0];
        if (iGroup == 0 && iPlot < 2) {
          first[bAcf ? 1 : 0] = now;
          // The defaults: a cell (in percent) beside the vertical axis's label, and the tick
          // offsets asked for, converted once.
          const host::DeviceContext& context = *g->pState->pContext;
          EXPECT_NEAR(now.labelOffsetV, context.cellWidth, 1e-9);
          EXPECT_GT(now.width, 50);
          EXPECT_GT(now.height, 50);
          continue;
        }
        EXPECT_DOUBLE_EQ(now.x0, want.x0);
        EXPECT_DOUBLE_EQ(now.y0, want.y0);
        EXPECT_DOUBLE_EQ(now.width, want.width);
        EXPECT_DOUBLE_EQ(now.height, want.height);
        EXPECT_DOUBLE_EQ(now.labelOffsetH, want.labelOffsetH);
        EXPECT_DOUBLE_EQ(now.labelOffsetV, want.labelOffsetV);
        EXPECT_DOUBLE_EQ(now.firstH, want.firstH);
        EXPECT_DOUBLE_EQ(now.endH, want.endH);
        EXPECT_DOUBLE_EQ(now.firstV, want.firstV);
        EXPECT_DOUBLE_EQ(now.endV, want.endV);
      }
      zggrend(&g);
    }
    // Sixteen catalog entries were closed.
    EXPECT_EQ(calls_of('C').size(), 16u);
  });
}

TEST(Renderer, NothingOfAGraphIsKeptOnceItIsHandedOver) {
  // A step of many BY groups draws graphs by the thousand: the device kept each segment with its
  // canvas and document, and the journal every primitive, to the end of the step.
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    rt::device::keep_journal(false);
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {1, 2, 3}, aY = {3, 1, 2};
    GraphRecord* g = nullptr;
    ASSERT_EQ(draw(&g, 1, kPlotOptions,
                   [&](GraphRecord& r) { request(r.aRequest[0], &vX, aX, &vY, aY, 'J', "DOT"); }),
              0);
    EXPECT_TRUE(rt::device::journal().empty());
    // The report has the graph; the segment itself is gone.
    ASSERT_EQ(rt::current_session().report().graphs().size(), 1u);
    EXPECT_NE(rt::current_session().report().graphs()[0].zSvg.find("<svg"), std::string::npos);
    EXPECT_EQ(host::ggplrpx(g->pState->pSegment, nullptr, 0), host::kGraphicsNotOpen);
    zggrend(&g);
    rt::device::keep_journal(true);
  });
}

TEST(Renderer, FailingBackendAndEntryWrite) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {1, 2}, aY = {1, 2};
    auto fill = [&](GraphRecord& r) { request(r.aRequest[0], &vX, aX, &vY, aY, 'J', "DOT"); };
    // No device can be started: the drawing module is missing, the graph fails with -1.
    rt::device::inject_failure(rt::device::Failure::kStart);
    GraphRecord* g = nullptr;
    EXPECT_EQ(draw(&g, 1, kPlotOptions, fill), -1);
    if (g != nullptr) zggrend(&g);
    // The catalog entry cannot be written: drawing fails with -5.
    rt::device::inject_failure(rt::device::Failure::kWrite);
    g = nullptr;
    EXPECT_EQ(draw(&g, 1, kPlotOptions, fill), -5);
    if (g != nullptr) zggrend(&g);
    rt::device::inject_failure(rt::device::Failure::kNone);
  });
}

TEST(ValueStore, PagesSpillAndReloadWithTwoEntriesPerPage) {
  vutest::HostFixture fixture;
  fixture.expect_step([&] {
    ValueStore store;
    uint8_t* pBuffer = nullptr;
    host::MemoryPool* pPool = nullptr;
    EXPECT_EQ(zforset(&store, &pBuffer, &pPool, 0, 64, 16, 28), -3);
    ASSERT_EQ(zforset(&store, &pBuffer, &pPool, 2, 64, 16, 28), 0);
    auto entry = [](const char* zText) {
      std::vector<uint8_t> a(64, ' ');
      std::memcpy(a.data() + 28, zText, std::strlen(zText));
      return a;
    };
    void* pNode = nullptr;
    EXPECT_EQ(zforbld(&store, entry("alpha").data(), &pNode), 1);
    EXPECT_EQ(zforbld(&store, entry("beta").data(), &pNode), 1);
    EXPECT_EQ(zforbld(&store, entry("gamma").data(), &pNode), 1);  // page 1 starts
    EXPECT_EQ(store.nPage, 2);
    EXPECT_EQ(zforbld(&store, entry("beta").data(), &pNode), 0);  // already present
    // Finding the first value reloads page 0 (after page 1 was written).
    ASSERT_EQ(zforfnd(&store, entry("alpha").data(), &pNode), 0);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(pNode) + 28, "alpha", 5), 0);
    EXPECT_EQ(store.pLoaded->iPage, 0);
    EXPECT_EQ(zforfnd(&store, entry("delta").data(), &pNode), 1);
    EXPECT_EQ(zforend(&store), 0);
  });
}

TEST(Layout, BoxCornersByAngle) {
  // Corners 0 lower left, 1 lower right, 2 upper right, 3 upper left; an angle of 0 uses corners
  // 3, 1, 0, 2 for x low, x high, y low, y high, and 135 uses 2, 0, 3, 1.
  const float aCorner[8] = {0, 0, 10, 1, 9, 3, -1, 2};
  EXPECT_EQ(zggboxy(aCorner, 0, 0), -1);
  EXPECT_EQ(zggboxy(aCorner, 1, 0), 10);
  EXPECT_EQ(zggboxy(aCorner, 2, 0), 0);
  EXPECT_EQ(zggboxy(aCorner, 3, 0), 3);
  EXPECT_EQ(zggboxy(aCorner, 0, 135), 9);
  EXPECT_EQ(zggboxy(aCorner, 1, 135), 0);
  EXPECT_EQ(zggboxy(aCorner, 2, 135), 2);
  EXPECT_EQ(zggboxy(aCorner, 3, 135), 1);
  double x = 0, y = 0;
  zggsize(aCorner, &x, &y, 400);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

}  // namespace
}  // namespace plots
