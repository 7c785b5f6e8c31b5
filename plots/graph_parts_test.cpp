// Parts of the graph renderer tested on their own: annotation hand-over, one-tick axes and the
// margins of the layout, and the device catalogs (library order, cache, blank names).
#include <cmath>
#include <cstddef>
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
  fixture.expect_step([&] {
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
  fixture.expect_step([&] {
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
  fixture.expect_step([&] {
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
  spec.hsize = 5;
  rt::device::add_catalog_device(10, spec);
  spec.value256 = 4;
  spec.hsize = 4;
  rt::device::add_catalog_device(3, spec);
  fixture.expect_step([&] {
    // The fourth device library comes before the help library.
    EXPECT_EQ(ggtdvmd("mydev"), 4);
    EXPECT_EQ(ggtdvmd("NODEV"), 0);
    // A blank name gives none without opening any library.
    const int nOpens = rt::device::library_opens();
    EXPECT_EQ(ggdvget(" "), nullptr);
    EXPECT_EQ(ggdvget(""), nullptr);
    EXPECT_EQ(rt::device::library_opens(), nOpens);
    EXPECT_EQ(ggdvget("NODEV"), nullptr);
    host::DeviceRecord* pFirst = ggdvget("MYDEV");
    ASSERT_NE(pFirst, nullptr);
    auto* pEntry = reinterpret_cast<host::DeviceCacheEntry*>(
        reinterpret_cast<char*>(pFirst) - offsetof(host::DeviceCacheEntry, record));
    EXPECT_EQ(pEntry->iLibrary, 3);
    EXPECT_EQ(pFirst->hsize, 4);
    EXPECT_EQ(pEntry->useCount, 1);
    // The same unchanged device is the cached record the second time, with use count 2.
    EXPECT_EQ(ggdvget("mydev"), pFirst);
    EXPECT_EQ(pEntry->useCount, 2);
    // A changed entry (a new stamp) is read anew.
    spec.hsize = 7;
    rt::device::add_catalog_device(3, spec);
    host::DeviceRecord* pAgain = ggdvget("MYDEV");
    ASSERT_NE(pAgain, nullptr);
    EXPECT_NE(pAgain, pFirst);
    EXPECT_EQ(pAgain->hsize, 7);
  });
  rt::device::reset_catalog();
}

// The arrays a device entry announces, read in order into the cache entry; older and
// "version7" feature records; a short feature list; a bad marker; the open-member limit.
TEST(DeviceCatalog, EntryReadCompletely) {
  vutest::HostFixture fixture;
  rt::device::DeviceSpec full;
  full.zName = "FULL";
  full.zTextFont = "SERIF";
  full.aDouble = {1.5, -2.25, 8};
  full.aFeature = {{1, 2, 0.5, "first feature text"}, {3, 4, 1.5, "second"}};
  full.aBuffer[1] = {9, 8, 7};
  full.aBuffer[3] = {6};
  full.aOptional[0] = {42};
  full.aOptional[5] = {1, 2, 3};
  full.aTrailer = std::vector<uint8_t>(96, 5);
  rt::device::add_catalog_device(0, full);
  rt::device::DeviceSpec v7 = full;
  v7.zName = "V7";
  v7.bVersion7 = true;
  v7.aFeature[0].zText = std::string(200, 'a') + "END";
  rt::device::add_catalog_device(0, v7);
  rt::device::DeviceSpec shortList;
  shortList.zName = "SHORT";
  shortList.aFeature = {{1, 1, 1, "one"}, {2, 2, 2, "two"}};
  shortList.nFeatureAnnounced = 3;
  shortList.marker = 'Q';
  rt::device::add_catalog_device(1, shortList);
  fixture.expect_step([&] {
    auto entry_of = [](host::DeviceRecord* p) {
      return reinterpret_cast<host::DeviceCacheEntry*>(reinterpret_cast<char*>(p) -
                                                       offsetof(host::DeviceCacheEntry, record));
    };
    auto text_of = [](const host::DeviceFeature& f) { return std::string(f.aText, 240); };
    host::DeviceRecord* pFull = ggdvget("full");
    ASSERT_NE(pFull, nullptr);
    const host::DeviceCacheEntry& e = *entry_of(pFull);
    EXPECT_EQ(std::string(pFull->aTextFont, 8), "SERIF   ");
    ASSERT_NE(e.aDouble, nullptr);
    EXPECT_EQ(e.aDouble[0], 1.5);
    EXPECT_EQ(e.aDouble[1], -2.25);
    EXPECT_EQ(e.aDouble[2], 8);
    ASSERT_EQ(e.nFeatureRead, 2);
    EXPECT_EQ(e.aFeature[0].code, 1);
    EXPECT_EQ(e.aFeature[0].kind, 2);
    EXPECT_EQ(e.aFeature[0].value, 0.5);
    // An older entry stores 12 characters of text; the rest of the 240 is blank.
    EXPECT_EQ(text_of(e.aFeature[0]), "first featur" + std::string(228, ' '));
    EXPECT_EQ(text_of(e.aFeature[1]), "second" + std::string(234, ' '));
    EXPECT_EQ(e.aBuffer[0], nullptr);
    ASSERT_NE(e.aBuffer[1], nullptr);
    EXPECT_EQ(e.aBuffer[1][2], 7);
    EXPECT_EQ(e.aBuffer[3][0], 6);
    EXPECT_EQ(e.aBlock0[0], 42);
    EXPECT_EQ(e.aBlock[4][2], 3);
    EXPECT_EQ(e.aBlock[0][0], 0);
    ASSERT_NE(e.aTrailer, nullptr);
    EXPECT_EQ(e.aTrailer[95], 5);
    // A "version7" entry keeps up to 240 characters.
    host::DeviceRecord* pV7 = ggdvget("V7");
    ASSERT_NE(pV7, nullptr);
    EXPECT_EQ(text_of(entry_of(pV7)->aFeature[0]),
              std::string(200, 'a') + "END" + std::string(37, ' '));
    EXPECT_EQ(entry_of(pV7)->aTrailer[0], 5);
    // Three features announced, two stored: the reading stops at the end of the member; the
    // marker that is not "X" is noted.
    host::DeviceRecord* pShort = ggdvget("SHORT");
    ASSERT_NE(pShort, nullptr);
    EXPECT_EQ(entry_of(pShort)->nFeatureRead, 2);
    EXPECT_NE(fixture.log().find("A device catalog entry is not in the expected form"),
              std::string::npos);
    // More than three open members: the host drops the oldest one's member.
    ASSERT_NE(ggdvget("SVG"), nullptr);
    ASSERT_NE(ggdvget("PNG"), nullptr);
    EXPECT_EQ(e.hMember, 0u);
    EXPECT_NE(entry_of(pV7)->hMember, 0u);
    // The dropped device is read anew.
    host::DeviceRecord* pFullAgain = ggdvget("FULL");
    ASSERT_NE(pFullAgain, nullptr);
    EXPECT_NE(pFullAgain, pFull);
  });
  rt::device::reset_catalog();
}

}  // namespace
}  // namespace plots
