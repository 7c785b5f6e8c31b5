// The run state's arrays copied for a BY group's own run state, and snapshots of their bytes.
#include "record/run_arrays.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "record/plot_requests.h"

namespace {

// A pool that keeps what it hands out until it ends.
struct TestPool : host::MemoryPool {
  std::vector<void*> aBlock;
  TestPool() {
    allocate = [](host::MemoryPool* p, int64_t n, uint64_t) -> void* {
      void* q = std::calloc(1, static_cast<size_t>(n));
      static_cast<TestPool*>(p)->aBlock.push_back(q);
      return q;
    };
    release = [](host::MemoryPool*, void*, int64_t, uint64_t) {};
  }
  ~TestPool() {
    for (void* p : aBlock) std::free(p);
  }
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;
  bool owns(const void* p) const {
    for (void* q : aBlock) {
      if (p >= q && p < static_cast<const char*>(q) + 4096) return true;
    }
    return false;
  }
};

// A run state with arrays laid out as set-up lays them out: parts of one block, a record buffer
// with views into it, CLASS text slots, a pointer into the run state itself.
struct Fixture {
  std::vector<double> aSix = std::vector<double>(12, 0.0);
  std::vector<double> aMin = {1, 2};
  std::vector<char> aRecord = std::vector<char>(64, ' ');
  std::vector<char> aText = std::vector<char>(512, 'x');
  std::vector<char*> apText = {aText.data(), aText.data() + 256};
  record::RunState rs{};
  Fixture() {
    for (size_t i = 0; i < aSix.size(); ++i) aSix[i] = static_cast<double>(i);
    const std::span<double> six(aSix);
    rs.stats.eigenWork = six.subspan(0, 2);
    rs.stats.pooledRiv = six.subspan(2, 2);
    rs.stats.eigenMatrix = six.subspan(4, 8);
    rs.stats.eigenBlockRest = six.subspan(6);
    rs.stats.ccMin = aMin;
    rs.rec.recordBuffer = aRecord;
    rs.rec.recValues = reinterpret_cast<double*>(aRecord.data() + 16);
    rs.out.rowBuffer.classTexts = apText;
    rs.plot.goutSpec.zCatalog = rs.plot.goutSpec.aCatalogBuffer;
  }
};

TEST(RunArrays, ACopyOwnsEveryArrayAndKeepsTheirLayout) {
  Fixture f;
  TestPool pool;
  record::RunState c = f.rs;
  ASSERT_TRUE(record::own_run_arrays(f.rs, c, &pool));
  for (const void* p :
       {static_cast<const void*>(c.stats.eigenWork.data()),
        static_cast<const void*>(c.stats.ccMin.data()), static_cast<const void*>(c.rec.recValues),
        static_cast<const void*>(c.out.rowBuffer.classTexts.data()),
        static_cast<const void*>(c.out.rowBuffer.classTexts[1])}) {
    EXPECT_TRUE(pool.owns(p));
  }
  // Parts of one block stay parts of one block, views stay at their places.
  EXPECT_EQ(c.stats.pooledRiv.data(), c.stats.eigenWork.data() + 2);
  EXPECT_EQ(c.stats.eigenBlockRest.data(), c.stats.eigenMatrix.data() + 2);
  EXPECT_EQ(c.stats.eigenBlockRest.size(), 6u);
  EXPECT_EQ(c.stats.eigenMatrix[7], 11.0);
  EXPECT_EQ(reinterpret_cast<char*>(c.rec.recValues), c.rec.recordBuffer.data() + 16);
  EXPECT_EQ(c.out.rowBuffer.classTexts[1], c.out.rowBuffer.classTexts[0] + 256);
  EXPECT_EQ(c.out.rowBuffer.classTexts[1][255], 'x');
  EXPECT_EQ(c.plot.goutSpec.zCatalog, c.plot.goutSpec.aCatalogBuffer);
  // Writing the copy leaves the source as it was.
  c.stats.ccMin[1] = 7;
  c.stats.eigenWork[0] = -1;
  EXPECT_EQ(f.aMin[1], 2.0);
  EXPECT_EQ(f.aSix[0], 0.0);
}

TEST(RunArrays, ASnapshotNamesTheArraysAndFieldsWritten) {
  Fixture f;
  const record::RunArraysSnapshot snapshot(f.rs);
  EXPECT_TRUE(snapshot.changed(f.rs).empty());
  f.aSix[3] = 99;  // in stats.pooledRiv
  f.aSix[7] = 99;  // in stats.eigenMatrix and stats.eigenBlockRest
  f.rs.stats.keptCount = 3;
  const std::vector<std::string> aWant = {"stats.pooledRiv", "stats.eigenMatrix",
                                          "stats.eigenBlockRest", "the fields of the run state"};
  EXPECT_EQ(snapshot.changed(f.rs), aWant);
}

// Plot requests as set-up makes them: two trace requests (the second without a series) and an
// ACF request with its autocorrelations and band, each with the GOUT= catalog name in its buffer.
struct PlotFixture {
  std::vector<double> aSeries = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> aAcf = {1, 0.5, 0.25, -1, -0.5, -0.25, 0, 0.4, 0.2};
  record::DiagnosticPlotItem mean{}, wlf{}, acf{};
  record::RunState rs{};
  PlotFixture() {
    rs.plot.seriesLength = 4;
    rs.plot.nLagPlusOne = 3;
    mean.series = aSeries.data();
    mean.pNext = &wlf;
    acf.series = aSeries.data() + 4;
    acf.acfValues = aAcf.data();
    acf.acfLower = aAcf.data() + 3;
    acf.acfUpper = aAcf.data() + 6;
    for (record::DiagnosticPlotItem* p : {&mean, &wlf, &acf}) {
      p->gout.zCatalog = p->gout.aCatalogBuffer;
      std::memcpy(p->gout.aCatalogBuffer, "GSEG", 4);
    }
    rs.plot.tracePlots = &mean;
    rs.plot.acfPlots = &acf;
    rs.plot.nTracePlots = 2;
    rs.plot.nAcfPlots = 1;
  }
};

// A group's series and autocorrelations are its own: every request, linked in its order, and
// every array a request points at are copied, and writing them leaves the source's as they were.
TEST(RunArrays, ACopyOwnsThePlotRequestsAndTheirSeries) {
  PlotFixture f;
  TestPool pool;
  record::RunState c = f.rs;
  ASSERT_TRUE(record::own_run_arrays(f.rs, c, &pool));
  record::DiagnosticPlotItem* pMean = c.plot.tracePlots;
  ASSERT_NE(pMean, nullptr);
  record::DiagnosticPlotItem* pWlf = pMean->pNext;
  ASSERT_NE(pWlf, nullptr);
  EXPECT_EQ(pWlf->pNext, nullptr);
  record::DiagnosticPlotItem* pAcf = c.plot.acfPlots;
  ASSERT_NE(pAcf, nullptr);
  EXPECT_EQ(pAcf->pNext, nullptr);
  for (const void* p :
       {static_cast<const void*>(pMean), static_cast<const void*>(pWlf),
        static_cast<const void*>(pAcf), static_cast<const void*>(pMean->series),
        static_cast<const void*>(pAcf->series), static_cast<const void*>(pAcf->acfValues),
        static_cast<const void*>(pAcf->acfLower), static_cast<const void*>(pAcf->acfUpper)}) {
    EXPECT_TRUE(pool.owns(p));
  }
  EXPECT_EQ(pWlf->series, nullptr);
  EXPECT_EQ(pMean->gout.zCatalog, pMean->gout.aCatalogBuffer);
  EXPECT_EQ(std::vector<double>(pAcf->series, pAcf->series + 4), (std::vector<double>{5, 6, 7, 8}));
  EXPECT_EQ(std::vector<double>(pAcf->acfUpper, pAcf->acfUpper + 3),
            (std::vector<double>{0, 0.4, 0.2}));
  pMean->series[3] = -9;
  pAcf->acfLower[0] = -9;
  pMean->logScale = 1;
  EXPECT_EQ(f.aSeries[3], 4.0);
  EXPECT_EQ(f.aAcf[3], -1.0);
  EXPECT_EQ(f.mean.logScale, 0);
}

// The snapshot looks behind the plot lists too: a request, its series and its autocorrelations
// written through the source's pointers are named.
TEST(RunArrays, ASnapshotNamesThePlotRequestsWritten) {
  const struct {
    const char* zName;
    void (*write)(PlotFixture&);
    std::vector<std::string> aWant;
  } kCases[] = {
      {"untouched", [](PlotFixture&) {}, {}},
      {"a trace series", [](PlotFixture& f) { f.aSeries[2] = 0; }, {"plot.tracePlots series"}},
      {"an ACF series", [](PlotFixture& f) { f.aSeries[7] = 0; }, {"plot.acfPlots series"}},
      {"the band", [](PlotFixture& f) { f.aAcf[8] = 1; }, {"plot.acfPlots acfUpper"}},
      {"a request", [](PlotFixture& f) { f.wlf.logScale = 1; }, {"plot.tracePlots"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zName);
    PlotFixture f;
    const record::RunArraysSnapshot snapshot(f.rs);
    c.write(f);
    EXPECT_EQ(snapshot.changed(f.rs), c.aWant);
  }
}

}  // namespace
