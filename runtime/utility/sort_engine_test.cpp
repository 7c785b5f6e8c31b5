// Tests of runtime/utility/sort_engine.h (The host sort's engine: a stable sort of fixed-length
// records by 8-byte double keys, ascending, missing values first in the order of their codes):
// SortEngine, SortKeyImage.
#include "runtime/utility/sort_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/sort.h"
#include "record/fixed_width.h"
#include "runtime/base/number_text.h"
#include "runtime/base/run_exit.h"
#include "runtime/utility/test_support_sort_data.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using rt::utility::SortPlan;
using rt::utility::SortReport;
using vutest::sort_data::expected_order;
using vutest::sort_data::random_records;

using WorkFolder = vutest::TempFolder;

// Sorts `aInput` (records of plan.nRecordLength bytes, back to back) through the engine.
SortReport sort_buffer(const SortPlan& plan, const std::vector<char>& aInput,
                       std::vector<char>& aOutput) {
  const int64_t nLength = plan.nRecordLength;
  const int64_t nRecord = nLength > 0 ? static_cast<int64_t>(aInput.size()) / nLength : 0;
  int64_t iNext = 0;
  aOutput.clear();
  return rt::utility::sort_records(
      plan,
      [&](void* pRecord) {
        if (iNext == nRecord) return 1;
        std::memcpy(pRecord, &aInput[iNext++ * nLength], static_cast<size_t>(nLength));
        return 0;
      },
      [&](const void* pRecord) {
        const char* p = static_cast<const char*>(pRecord);
        aOutput.insert(aOutput.end(), p, p + nLength);
        return 0;
      });
}

// The key image orders doubles as the record compare of the module does: missing values first in
// the order of their codes, then numbers; -0 equals +0.
TEST(SortKeyImage, OrdersMissingValuesByCodeThenNumbers) {
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<double> aAscending = {rt::special_missing('_'),
                                          rt::missing_value(),
                                          rt::special_missing('A'),
                                          rt::special_missing('B'),
                                          rt::special_missing('Z'),
                                          -kInf,
                                          -std::numeric_limits<double>::max(),
                                          -1.5,
                                          -std::numeric_limits<double>::denorm_min(),
                                          0.0,
                                          std::numeric_limits<double>::denorm_min(),
                                          1e-300,
                                          1,
                                          2.5,
                                          1e300,
                                          kInf};
  for (size_t i = 0; i + 1 < aAscending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(rt::utility::sort_key_image(aAscending[i]),
              rt::utility::sort_key_image(aAscending[i + 1]));
  }
  EXPECT_EQ(rt::utility::sort_key_image(-0.0), rt::utility::sort_key_image(0.0));
  for (double a : aAscending) {
    for (double b : aAscending) {
      const uint64_t imageA = rt::utility::sort_key_image(a);
      const uint64_t imageB = rt::utility::sort_key_image(b);
      EXPECT_EQ((imageA > imageB) - (imageA < imageB), record::wzbcoff(&a, &b, -1, 0))
          << a << " " << b;
    }
  }
}

// The engine against std::stable_sort with the module's record compare, in memory and through
// work files, with one to six keys (the inline and the general key paths). Keys repeat often and
// include missing and special missing values, so stability is exercised on every case.
TEST(SortEngine, GivesTheOrderOfAStableSortInMemoryAndThroughRunFiles) {
  struct Case {
    const char* zName;
    int64_t nRecord;
    int64_t nLength;
    std::vector<int64_t> aKeyOffset;
    int64_t nBudget;
    bool bExternal;
    bool bSeveralPasses;
  };
  const Case kCases[] = {
      {"inMemory", 5000, 40, {0}, 256LL << 20, false, false},
      {"onePassMerge", 20000, 40, {0}, 1 << 20, true, false},
      {"manyPasses", 20000, 40, {0}, 4096, true, true},
      {"patternKeys", 20000, 56, {8, 16, 0}, 4096, true, true},
      {"patternKeysInMemory", 3000, 56, {8, 16, 0}, 256LL << 20, false, false},
      {"sixKeys", 8000, 64, {8, 16, 24, 32, 40, 0}, 8192, true, true},
      {"sixKeysInMemory", 3000, 64, {8, 16, 24, 32, 40, 0}, 256LL << 20, false, false},
      {"valueOnly", 10000, 8, {0}, 2048, true, true},
      {"valueAndFrequency", 10000, 16, {0}, 1 << 18, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    WorkFolder work;
    SortPlan plan;
    plan.nRecordLength = c.nLength;
    plan.aKeyOffset = c.aKeyOffset;
    plan.nBudget = c.nBudget;
    plan.zWorkFolder = work.path();
    plan.nExpected = c.nRecord;
    const std::vector<char> aInput = random_records(c.nRecord, c.nLength, c.aKeyOffset, 17);
    std::vector<char> aOutput;
    const SortReport report = sort_buffer(plan, aInput, aOutput);
    ASSERT_EQ(report.status, 0) << report.zReason;
    EXPECT_EQ(report.nRecord, c.nRecord);
    EXPECT_EQ(report.nRun > 0, c.bExternal) << report.nRun;
    EXPECT_EQ(report.nMergePass > 1, c.bSeveralPasses) << report.nMergePass;
    EXPECT_TRUE(aOutput == expected_order(aInput, c.nLength, c.aKeyOffset));
    EXPECT_TRUE(work.empty());  // every run file removed
  }
}

TEST(SortEngine, AnnouncedCountsThatAreWrongStillSortEverything) {
  // 1489 records fill the budget: announcing 1000 or exactly a full buffer, the record read past
  // the announced count must still be kept when more follow.
  ASSERT_EQ((1 << 16) / rt::utility::sort_bytes_per_record(24, 1), 1489);
  for (int64_t nExpected : {int64_t{-1}, int64_t{0}, int64_t{10}, int64_t{1000}, int64_t{1489},
                            int64_t{2999}, int64_t{100000}}) {
    SCOPED_TRACE(nExpected);
    WorkFolder work;
    SortPlan plan;
    plan.nRecordLength = 24;
    plan.aKeyOffset = {0};
    plan.nBudget = 1 << 16;
    plan.zWorkFolder = work.path();
    plan.nExpected = nExpected;
    const std::vector<char> aInput = random_records(3000, 24, {0}, 5);
    std::vector<char> aOutput;
    ASSERT_EQ(sort_buffer(plan, aInput, aOutput).status, 0);
    EXPECT_TRUE(aOutput == expected_order(aInput, 24, {0}));
  }
}

TEST(SortEngine, NoRecordsWritesNothing) {
  WorkFolder work;
  SortPlan plan;
  plan.nRecordLength = 16;
  plan.aKeyOffset = {8};
  plan.zWorkFolder = work.path();
  std::vector<char> aOutput;
  const SortReport report = sort_buffer(plan, {}, aOutput);
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.nRecord, 0);
  EXPECT_TRUE(aOutput.empty());
}

TEST(SortEngine, KeysOutsideTheRecordAreRefused) {
  struct Case {
    const char* zName;
    int64_t nLength;
    std::vector<int64_t> aKeyOffset;
  };
  const Case kCases[] = {{"pastTheEnd", 16, {9}},
                         {"negative", 16, {-8}},
                         {"noKey", 16, {}},
                         {"recordTooShort", 4, {0}},
                         {"noRecordLength", 0, {0}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    SortPlan plan;
    plan.nRecordLength = c.nLength;
    plan.aKeyOffset = c.aKeyOffset;
    plan.zWorkFolder = "unused";
    std::vector<char> aOutput;
    const SortReport report = sort_buffer(plan, {}, aOutput);
    EXPECT_EQ(report.status, host::kSortBadBlock);
    EXPECT_FALSE(report.zReason.empty());
  }
}

// Failures of the record routines or of the work folder stop the sort with their status, and
// leave no run file behind, whether they come while runs are made or while they are merged.
TEST(SortEngine, FailuresStopTheSortAndLeaveNoRunFile) {
  struct Case {
    const char* zName;
    int64_t iFailingGet;  // -1: none
    int64_t iFailingPut;  // -1: none
    bool bNoFolder;
    int status;
  };
  const Case kCases[] = {
      {"inputFailsDuringRuns", 2500, -1, false, host::kSortInputFailed},
      {"outputFailsDuringTheMerge", -1, 1200, false, host::kSortOutputFailed},
      {"workFolderMissing", -1, -1, true, host::kSortWorkFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    WorkFolder work;
    SortPlan plan;
    plan.nRecordLength = 40;
    plan.aKeyOffset = {0};
    plan.nBudget = 4096;
    plan.zWorkFolder = c.bNoFolder ? work.path() + "/missing" : work.path();
    const std::vector<char> aInput = random_records(5000, 40, {0}, 3);
    int64_t iGet = 0;
    int64_t iPut = 0;
    const SortReport report = rt::utility::sort_records(
        plan,
        [&](void* pRecord) {
          if (iGet == c.iFailingGet) return -7;
          if (iGet == 5000) return 1;
          std::memcpy(pRecord, &aInput[iGet++ * 40], 40);
          return 0;
        },
        [&](const void*) { return iPut++ == c.iFailingPut ? -9 : 0; });
    EXPECT_EQ(report.status, c.status) << report.zReason;
    EXPECT_FALSE(report.zReason.empty());
    EXPECT_TRUE(work.empty());
  }
}

// A record routine may end the run through the exit service in the middle of a sort: the
// exception passes through, and the run files made so far go with the sort's own state.
TEST(SortEngine, AnExitFromARecordRoutineLeavesNoRunFile) {
  WorkFolder work;
  SortPlan plan;
  plan.nRecordLength = 40;
  plan.aKeyOffset = {0};
  plan.nBudget = 4096;
  plan.zWorkFolder = work.path();
  const std::vector<char> aInput = random_records(1000, 40, {0}, 8);
  int64_t iGet = 0;
  bool bExited = false;
  try {
    rt::utility::sort_records(
        plan,
        [&](void* pRecord) {
          if (iGet == 900) throw rt::RunExit{1012};
          std::memcpy(pRecord, &aInput[iGet++ * 40], 40);
          return 0;
        },
        [](const void*) { return 0; });
  } catch (const rt::RunExit& e) {
    bExited = e.code == 1012;
  }
  EXPECT_TRUE(bExited);
  EXPECT_TRUE(work.empty());
}

}  // namespace
