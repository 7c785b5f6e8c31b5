/*
 * Tests `run_blocks` through `for_each_block`: each block runs exactly once, on no more threads
 * than CPUCOUNT and the block count allow, on the caller alone under THREADS=0, CPUCOUNT=1, nested
 * runs or a thread other than the step's, and a team ended mid-step is made again.
 * `BlockTeamThreads` runs each check inside a host step holding a `BlockTeamStep`, with THREADS
 * and CPUCOUNT set just before. The fixture ends any team in SetUp and TearDown and compares the
 * kernel's live-object count, so a team thread left behind fails the test. Later tests cover
 * hand-over visibility across thousands of runs and an exception thrown from a body.
 */
#include "numeric/block_team.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "numeric/block_team_step.h"
#include "runtime/kernel/kernel.h"
#include "tests/support/host_fixture.h"

namespace numeric {
namespace {

TEST(BlockTeam, EveryBlockRunsOnceWhateverItsCount) {
  // Zero blocks gives an empty vector that the body never touches, and the comparison still holds;
  // 1000 blocks checks that no index is skipped or repeated.
  for (const int64_t nBlock : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{1000}}) {
    std::vector<int> aCalls(static_cast<size_t>(nBlock), 0);
    for_each_block(nBlock, [&aCalls](int64_t iBlock) { ++aCalls[static_cast<size_t>(iBlock)]; });
    EXPECT_EQ(std::vector<int>(static_cast<size_t>(nBlock), 1), aCalls) << nBlock << " blocks";
  }
}

// What one run did: the calls per block and the threads that made them.
struct RunRecord {
  // The counts are atomic because blocks run on several threads at once; the thread set is guarded
  // by the mutex instead.
  std::vector<std::atomic<int>> aCalls;
  std::mutex mutex;
  std::set<std::thread::id> threads;

  // The vector value-initialises its atomics, so every count starts at zero.
  explicit RunRecord(int64_t nBlock) : aCalls(static_cast<size_t>(nBlock)) {}
  void note(int64_t iBlock) {
    aCalls[static_cast<size_t>(iBlock)].fetch_add(1);
    const std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  }
  // True for an empty record, so zero-block runs pass.
  bool each_once() const {
    return std::all_of(aCalls.begin(), aCalls.end(), [](const auto& n) { return n.load() == 1; });
  }
};

// A little work per block, so that the workers have a chance to claim some.
double busy_work(int64_t iBlock) {
  double x = static_cast<double>(iBlock);
  for (int i = 0; i < 2000; ++i) x = x * 0.999 + 1.0;
  return x;
}

class BlockTeamThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any team left from an earlier test is ended first, so the baseline counts no team threads.
    end_block_team();
    nLiveBefore_ = rt::kernel::live_objects();
  }
  void TearDown() override {
    end_block_team();
    EXPECT_EQ(rt::kernel::live_objects(), nLiveBefore_) << "kernel threads left behind";
  }
  // Runs `body` as a step with THREADS and CPUCOUNT set, with the step's team scope.
  void in_step(const char* zThreads, const char* zCpuCount, const std::function<void()>& body) {
    host_.session().set_option("THREADS", zThreads);
    host_.session().set_option("CPUCOUNT", zCpuCount);
    EXPECT_FALSE(host_
                     .in_step([&] {
                       const BlockTeamStep step;
                       body();
                     })
                     .has_value());
  }
  vutest::HostFixture host_;

 private:
  int64_t nLiveBefore_ = 0;
};

TEST_F(BlockTeamThreads, EveryBlockRunsOnceOnAtMostTheAllowedThreads) {
  for (const char* zCpuCount : {"1", "2", "3", "8"}) {
    for (const int64_t nBlock :
         {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, int64_t{64}, int64_t{1000}}) {
      SCOPED_TRACE(std::string("CPUCOUNT=") + zCpuCount + ", " + std::to_string(nBlock) +
                   " blocks");
      in_step("1", zCpuCount, [&] {
        RunRecord record(nBlock);
        for_each_block(nBlock, [&](int64_t iBlock) {
          busy_work(iBlock);
          record.note(iBlock);
        });
        EXPECT_TRUE(record.each_once());
        // For example, CPUCOUNT=8 with 3 blocks allows 3 threads, and 0 blocks allows none, since
        // the thread set stays empty.
        const auto nAllowed = static_cast<size_t>(std::min<int64_t>(std::stoi(zCpuCount), nBlock));
        EXPECT_LE(record.threads.size(), nAllowed);
        // The team is made by the first run of two blocks or more: CPUCOUNT threads in all.
        EXPECT_EQ(block_team_workers(), nBlock >= 2 ? std::stoi(zCpuCount) - 1 : 0);
      });
      EXPECT_EQ(block_team_workers(), 0) << "the step's end ends its team";
    }
  }
}

TEST_F(BlockTeamThreads, ThreadsOffOrOneCpuLeavesTheCallerAlone) {
  struct Case {
    const char* zName;
    const char* zThreads;
    const char* zCpuCount;
  };
  // Each case should leave the caller alone: THREADS=0 despite 8 CPUs, or threads on with only 1
  // CPU.
  const Case kCases[] = {{"THREADS=0", "0", "8"}, {"CPUCOUNT=1", "1", "1"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    in_step(c.zThreads, c.zCpuCount, [&] {
      RunRecord record(200);
      for_each_block(200, [&](int64_t iBlock) { record.note(iBlock); });
      EXPECT_TRUE(record.each_once());
      EXPECT_EQ(record.threads, std::set<std::thread::id>{std::this_thread::get_id()});
      EXPECT_EQ(block_team_workers(), 0);
    });
  }
}

TEST_F(BlockTeamThreads, ARunFromWithinABodyStaysOnItsThread) {
  in_step("1", "4", [&] {
    constexpr int64_t nOuter = 16;
    constexpr int64_t nInner = 8;
    // 16 outer by 8 inner gives 128 slots, with block (iOuter, iInner) at iOuter*8+iInner.
    std::vector<std::atomic<int>> aCalls(nOuter * nInner);
    std::atomic<int> nStrayInner{0};
    for_each_block(nOuter, [&](int64_t iOuter) {
      const std::thread::id outer = std::this_thread::get_id();
      busy_work(iOuter);
      for_each_block(nInner, [&](int64_t iInner) {
        // A nested run must not hand its blocks to other workers, so every inner body must run on
        // its outer body's thread.
        if (std::this_thread::get_id() != outer) ++nStrayInner;
        ++aCalls[static_cast<size_t>(iOuter * nInner + iInner)];
      });
    });
    EXPECT_EQ(nStrayInner.load(), 0);
    EXPECT_TRUE(std::all_of(aCalls.begin(), aCalls.end(), [](const auto& n) { return n == 1; }));
  });
}

TEST_F(BlockTeamThreads, AThreadThatIsNotTheStepsRunsItsOwnBlocks) {
  in_step("1", "4", [&] {
    for_each_block(4, [](int64_t) {});  // the step's team is made
    // With CPUCOUNT=4 the team has 3 workers besides the step's thread.
    ASSERT_EQ(block_team_workers(), 3);
    RunRecord record(100);
    std::thread::id other;
    std::thread thread([&] {
      other = std::this_thread::get_id();
      // This thread is not the step's, so its 100 blocks must all run on it even though a team
      // exists.
      for_each_block(100, [&](int64_t iBlock) { record.note(iBlock); });
    });
    thread.join();
    EXPECT_TRUE(record.each_once());
    EXPECT_EQ(record.threads, std::set<std::thread::id>{other});
  });
}

TEST_F(BlockTeamThreads, ATeamEndedIsMadeAgainByTheNextRun) {
  in_step("1", "3", [&] {
    for (int iRound = 0; iRound < 3; ++iRound) {
      SCOPED_TRACE(iRound);
      RunRecord record(50);
      for_each_block(50, [&](int64_t iBlock) {
        busy_work(iBlock);
        record.note(iBlock);
      });
      EXPECT_TRUE(record.each_once());
      // Each round's run makes the team again: CPUCOUNT=3 gives 2 workers.
      EXPECT_EQ(block_team_workers(), 2);
      end_block_team();
      EXPECT_EQ(block_team_workers(), 0);
    }
  });
}

// Many short runs back to back, each block adding into its own slot, some runs with fewer blocks
// than threads: every hand-over must publish the run to the workers and their sums back.
TEST_F(BlockTeamThreads, ManyRunsInARowAddUp) {
  in_step("1", "4", [&] {
    constexpr int kRuns = 5000;
    std::vector<int64_t> aSum(16, 0);
    int64_t nWant = 0;
    for (int iRun = 0; iRun < kRuns; ++iRun) {
      // Block counts cycle from 1 to 16, so some runs have fewer blocks than the 4 threads. For
      // example, run 17 has 2 blocks, each adding 17 to its own slot, and contributes 34 to nWant.
      const int64_t nBlock = 1 + iRun % 16;
      // Each block writes only its own slot, so a wrong total means a run's writes were not
      // published across a hand-over.
      for_each_block(nBlock, [&](int64_t iBlock) { aSum[static_cast<size_t>(iBlock)] += iRun; });
      nWant += nBlock * iRun;
    }
    int64_t nGot = 0;
    for (const int64_t sum : aSum) nGot += sum;
    EXPECT_EQ(nGot, nWant);
  });
}

// The contract says a body does not throw; one that does must not leave workers on the
// caller's stack: the exception reaches the caller after the run, and the team still works.
TEST_F(BlockTeamThreads, AnExceptionFromABodyReachesTheCallerAfterTheRun) {
  in_step("1", "4", [&] {
    std::atomic<int> nRunning{0};
    EXPECT_THROW(for_each_block(64,
                                [&](int64_t iBlock) {
                                  // nRunning counts bodies in progress; block 5 decrements it
                                  // before throwing, so zero after the throw means no worker was
                                  // still running a block.
                                  ++nRunning;
                                  busy_work(iBlock);
                                  if (iBlock == 5) {
                                    --nRunning;
                                    throw std::runtime_error("block 5");
                                  }
                                  --nRunning;
                                }),
                 std::runtime_error);
    EXPECT_EQ(nRunning.load(), 0) << "a worker was still in a block when the exception arrived";
    RunRecord record(40);
    // The team must still complete a run after the exception.
    for_each_block(40, [&](int64_t iBlock) { record.note(iBlock); });
    EXPECT_TRUE(record.each_once());
  });
}

}  // namespace
}  // namespace numeric
