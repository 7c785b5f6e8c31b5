// Parts of the graph renderer tested on their own: annotation hand-over, one-tick axes and the
// margins of the layout, and the device catalogs (library order, cache, blank names).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plots/graph.h"
#include "plots/graph_record.h"
#include "runtime/data/library.h"
#include "runtime/device/device.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace plots {
namespace {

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

// Sets a record up to its layout: zggrini, zggrrin, one request, zggrset.
long lay_out(GraphRecord** ppGraph, uint64_t options, PlotVariable* pX, std::vector<double>& aX,
             PlotVariable* pY, std::vector<double>& aY, double yMin, double yMax) {
  long result = zggrini(ppGraph, nullptr, nullptr, 1, options);
  if (result != 0) return result;
  GraphRecord& g = **ppGraph;
  g.iTemplate = 0;
  result = zggrrin(ppGraph);
  if (result != 0) return result;
  PlotRequest& r = g.aRequest[0];
  r.pX = pX;
  r.pXValues = aX.data();
  r.nX = static_cast<int64_t>(aX.size());
  r.pY = pY;
  r.pYValues = aY.data();
  r.nY = r.nX;
  r.bNoAllocX = r.bNoAllocY = 1;
  r.interpolation = 'J';
  if (g.aAxis[kV].pScale != nullptr) {
    g.aAxis[kV].pScale->min = yMin;
    g.aAxis[kV].pScale->max = yMax;
  }
  return zggrset(ppGraph);
}

TEST(Layout, RightMarginWithoutSecondaryAxisIsTheVerticalLabelOffset) {
  vutest::HostFixture fixture;
  fixture.in_step([&] {
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {1, 2, 3}, aY = {1, 2, 3};
    GraphRecord* g = nullptr;
    ASSERT_EQ(lay_out(&g, 0x4000000, &vX, aX, &vY, aY, 1, 3), 0);
    const GraphState& st = *g->pState;
    EXPECT_NEAR(st.area[2] - (st.x0 + st.aControl[kH].length), g->aAxis[kV].labelOffset, 1e-9);
    // The plot lies inside the area, with room for the labels and values on the left and below.
    EXPECT_GT(st.x0, st.area[0]);
    EXPECT_GT(st.y0, st.area[1]);
    EXPECT_LT(st.y0 + st.aControl[kV].length, st.area[3] + 1e-9);
    zggrend(&g);
  });
}

TEST(Layout, OneTickAxisHasScaleZeroAndItsValueAtTheFirstTickOffset) {
  vutest::HostFixture fixture;
  fixture.in_step([&] {
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {1, 2}, aY = {4, 4};
    GraphRecord* g = nullptr;
    // A vertical axis without a scale request (discrete) with one tick value.
    ASSERT_EQ(zggrini(&g, nullptr, nullptr, 1, 0x400000), 0);
    g->iTemplate = 0;
    ASSERT_EQ(zggrrin(&g), 0);
    g->aAxis[kV].pValues->nValue = 1;
    PlotRequest& r = g->aRequest[0];
    r.pX = &vX;
    r.pXValues = aX.data();
    r.nX = 2;
    r.pY = &vY;
    r.pYValues = aY.data();
    r.nY = 2;
    r.bNoAllocX = r.bNoAllocY = 1;
    ASSERT_EQ(zggrset(&g), 0);
    const ValueStoreControl& c = g->pState->aControl[kV];
    EXPECT_EQ(c.spacing, 0);
    EXPECT_EQ(c.scale, 0);
    EXPECT_NEAR(c.offset, g->pState->y0 + g->aAxis[kV].firstOffset, 1e-12);
    EXPECT_TRUE(std::isfinite(c.offset));
    zggrend(&g);
  });
}

TEST(Annotation, HandedOverPerAttachedDataSetAndRefusedWithoutTheModule) {
  vutest::TempFolder folder;
  folder.write("anno.csv", "function,x,y,text\nLABEL,1,2,a\n");
  folder.write("nofunc.csv", "x,y,text\n1,2,a\n");
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.path();
  vutest::HostFixture fixture(settings);
  fixture.in_step([&] {
    const rt::data::OpenResult anno = rt::data::open_input("", "anno");
    ASSERT_TRUE(anno) << anno.zError;
    PlotVariable vX, vY;
    numeric(vX, "x");
    numeric(vY, "y");
    std::vector<double> aX = {1, 2}, aY = {1, 2};
    GraphRecord* g = nullptr;
    ASSERT_EQ(lay_out(&g, 0x4000000, &vX, aX, &vY, aY, 1, 2), 0);
    ASSERT_EQ(zggoseg(g), 0);
    // No annotate data set: nothing to do.
    EXPECT_EQ(zggrano(g), 0);
    // A secondary annotate data set without a drawn secondary axis is dropped silently.
    g->aAnnotate[1] = anno.handle;
    EXPECT_EQ(zggrano(g), 0);
    EXPECT_EQ(g->aAnnotate[1], 0u);
    EXPECT_TRUE(rt::device::annotate_calls().empty());
    // A primary one is handed over with the horizontal and the vertical axis descriptions.
    g->aAnnotate[0] = anno.handle;
    EXPECT_EQ(zggrano(g), 0);
    const auto aCall = rt::device::annotate_calls();
    ASSERT_EQ(aCall.size(), 1u);
    EXPECT_EQ(aCall[0].direction1, 2);
    EXPECT_EQ(aCall[0].direction2, 1);
    EXPECT_EQ(aCall[0].hAnnotate, anno.handle);
    // A handle the host does not know is refused.
    g->aAnnotate[0] = anno.handle + 1000;
    EXPECT_EQ(zggrano(g), -99);
    // A data set without a FUNCTION variable is refused by the host (661/760).
    const rt::data::OpenResult noFunction = rt::data::open_input("", "nofunc");
    ASSERT_TRUE(noFunction) << noFunction.zError;
    g->aAnnotate[0] = noFunction.handle;
    EXPECT_EQ(zggrano(g), -99);
    EXPECT_NE(fixture.log().find("USER.NOFUNC has no FUNCTION variable"), std::string::npos)
        << fixture.log();
    // Without the annotation module attached, annotate data sets give -11.
    g->aAnnotate[0] = anno.handle;
    g->pState->flags &= ~stateflag::kAnnotation;
    EXPECT_EQ(zggrano(g), -11);
    zggrend(&g);
  });
}

TEST(DeviceCatalog, LibraryOrderCacheAndBlankNames) {
  vutest::HostFixture fixture;
  rt::device::DeviceSpec spec;
  spec.zName = "MYDEV";
  spec.value256 = 3;
  rt::device::add_catalog_device(10, spec);
  spec.value256 = 4;
  rt::device::add_catalog_device(3, spec);
  fixture.in_step([&] {
    // The fourth device library comes before the help library.
    EXPECT_EQ(ggtdvmd("mydev"), 4);
    EXPECT_EQ(ggtdvmd("NODEV"), 0);
    EXPECT_EQ(ggdvget(" "), nullptr);
    host::DeviceRecord* pFirst = ggdvget("MYDEV");
    ASSERT_NE(pFirst, nullptr);
    // The same unchanged device is the cached record the second time.
    EXPECT_EQ(ggdvget("mydev"), pFirst);
  });
  rt::device::reset_catalog();
}

}  // namespace
}  // namespace plots
