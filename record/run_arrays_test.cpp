// The run state's arrays copied for a BY group's own run state, and snapshots of their bytes.
#include "record/run_arrays.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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

}  // namespace
