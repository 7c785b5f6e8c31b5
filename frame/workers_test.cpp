// The rule that sizes the workers of a BY group's imputations: a worker is added only while the
// wall time the workers save repays the processor time of their set-ups.
#include "frame/workers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Each expected count worked by hand from (nLeft - ceil(nLeft / W)) x tImputation >= W x tWorker,
// the largest W from 2 to min(nAllowed, nLeft) that meets it.
TEST(WorkersRepaid, AddsAWorkerOnlyWhileTheSavedWallTimeRepaysItsSetUp) {
  struct Case {
    const char* zName;
    int nAllowed;
    int64_t nLeft;
    double tImputation;
    double tWorker;
    int want;
  };
  const Case kCases[] = {
      // 7 x 320 >= 8 x 57: every worker CPUCOUNT allows.
      {"largeImputations", 8, 8, 320, 57, 8},
      // W = 2 saves 2 x 1.6 = 3.2 < 2 x 17: no count repays its set-up.
      {"smallImputations", 8, 4, 1.6, 17, 1},
      // Many cheap imputations: W = 2 saves 9 x 1.6 = 14.4 < 34, still none.
      {"manySmallImputations", 8, 19, 1.6, 17, 1},
      // W = 3 saves 3 x 21.4 = 64.2 >= 56.7; W = 4 saves 64.2 < 75.6, W = 5 saves 85.6 < 94.5.
      {"someOfTheAllowed", 8, 5, 21.4, 18.9, 3},
      // Exactly repaid: W = 2 saves 2 x 3 = 6 = 2 x 3.
      {"repaidExactly", 8, 4, 3, 3, 2},
      // W = 6 saves 5 x 10 = 50 >= 49.2 though W = 5 saves 4 x 10 = 40 < 41: the largest count
      // that repays is taken.
      {"largestThatRepays", 8, 6, 10, 8.2, 6},
      // Bounded by what the options allow and by the imputations left.
      {"cpuCountBound", 2, 8, 320, 57, 2},
      {"imputationsBound", 64, 3, 320, 57, 3},
      {"oneImputation", 8, 1, 320, 57, 1},
      {"oneAllowed", 1, 8, 320, 57, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(frame::workers_repaid(c.nAllowed, c.nLeft, c.tImputation, c.tWorker), c.want);
  }
}

// A worker's set-up: 200 us and 1 ns a byte of its share.
TEST(WorkersRepaid, AWorkersSetUpGrowsWithItsShare) {
  EXPECT_DOUBLE_EQ(frame::worker_cost_ns(0), 2e5);
  EXPECT_DOUBLE_EQ(frame::worker_cost_ns(int64_t{57} << 20), 2e5 + 59768832.0);
}

}  // namespace
