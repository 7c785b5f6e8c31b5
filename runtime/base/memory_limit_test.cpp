// The memory limits a run is in: a control group's limit found through /proc/self/cgroup and
// /proc/self/mountinfo (version 1 and 2, the nearest limit up the hierarchy), and the budget a
// step opens with under them.
#include "runtime/base/memory_limit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace rt {
namespace {

constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
constexpr int64_t kMB = int64_t{1} << 20;

// Mount lines as /proc/self/mountinfo has them: a hybrid machine (version 1 controllers, the
// version 2 hierarchy beside them) and one of version 2 alone.
constexpr char kHybridMounts[] =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "37 32 0:34 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "38 32 0:35 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
constexpr char kUnifiedMounts[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// A container's view: the host's group /docker/abc mounted as the root of its hierarchy.
constexpr char kContainerMounts[] =
    "40 32 0:33 /docker/abc /sys/fs/cgroup/memory ro,relatime - cgroup cgroup rw,memory\n";

// The least limit on the way up wins, a group without a limit file or with "max" or the version
// 1 unlimited value does not limit, and a process in no memory group is not limited.
TEST(CgroupMemoryLimit, NearestLimitsUpTheHierarchy) {
  struct File {
    const char* zPath;
    const char* zText;
  };
  struct Case {
    const char* zName;
    const char* zCgroup;
    const char* zMounts;
    std::vector<File> aFile;
    int64_t nWant;
  };
  const Case kCases[] = {
      {"v1OwnGroup",
       "4:memory:/jobs/a\n1:cpu,cpuacct:/\n0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "37748736\n"},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       36 * kMB},
      {"v1ParentOnly",
       "4:memory:/jobs/a\n0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "31457280\n"}},
       30 * kMB},
      {"v1LeastOfTwo",
       "4:memory:/jobs/a\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "52428800\n"},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "41943040\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "62914560\n"}},
       40 * kMB},
      {"v1Unlimited",
       "4:memory:/jobs/a\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/jobs/a/memory.limit_in_bytes", "9223372036854771712\n"}},
       9223372036854771712},
      {"v2OwnGroup",
       "0::/user.slice/job\n",
       kUnifiedMounts,
       {{"/sys/fs/cgroup/user.slice/job/memory.max", "20971520\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
       20 * kMB},
      {"v2ParentOnly",
       "0::/user.slice/job\n",
       kUnifiedMounts,
       {{"/sys/fs/cgroup/user.slice/job/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "25165824\n"}},
       24 * kMB},
      {"hybridBoth",
       "4:memory:/a\n0::/b\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "62914560\n"},
        {"/sys/fs/cgroup/unified/b/memory.max", "52428800\n"}},
       50 * kMB},
      {"containerMountRoot",
       "4:memory:/docker/abc\n",
       kContainerMounts,
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "37748736\n"}},
       36 * kMB},
      {"noMemoryController", "1:cpu,cpuacct:/\n", kHybridMounts, {}, kNone},
      {"groupNotMounted", "4:memory:/jobs/a\n", kUnifiedMounts, {}, kNone},
      {"unreadableValue",
       "0::/job\n",
       kUnifiedMounts,
       {{"/sys/fs/cgroup/job/memory.max", "lots\n"}},
       kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const vutest::TempFolder root;
    for (const File& file : c.aFile) {
      const std::filesystem::path path = root.path() + file.zPath;
      std::filesystem::create_directories(path.parent_path());
      root.write(path.string().substr(root.path().size() + 1), file.zText);
    }
    EXPECT_EQ(cgroup_memory_limit(c.zCgroup, c.zMounts, root.path()), c.nWant);
  }
}

// The budget keeps kRoomBeside of the room and takes half the rest, never less than the least
// budget nor more than asked; without a limit it is what was asked. A larger room never gives a
// smaller budget, nor less room beside it.
TEST(BudgetInRoom, HalfOfTheRoomBeyondWhatTheRunNeedsBeside) {
  struct Case {
    const char* zName;
    int64_t nBudget;
    int64_t nRoom;
    int64_t nWant;
  };
  const Case kCases[] = {
      {"noLimit", 256 * kMB, kNone, 256 * kMB},
      {"noRoom", 256 * kMB, 0, kLeastBudget},
      {"lessThanBeside", 256 * kMB, kRoomBeside - 1, kLeastBudget},
      {"halfTheRest", 256 * kMB, kRoomBeside + 8 * kMB, 4 * kMB},
      {"askedForLess", kMB, kRoomBeside + 8 * kMB, kMB},
      {"askedForLessThanTheLeast", 1024, 0, 1024},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(budget_in_room(c.nBudget, c.nRoom), c.nWant);
  }
  int64_t nLast = 0;
  for (int64_t nRoom = 0; nRoom < 200 * kMB; nRoom += 3 * kMB) {
    const int64_t n = budget_in_room(256 * kMB, nRoom);
    EXPECT_GE(n, nLast) << nRoom;
    EXPECT_GE(nRoom - n, std::min<int64_t>(nRoom, kRoomBeside) - kLeastBudget) << nRoom;
    nLast = n;
  }
}

// The loader names the object it could not map by the name it was asked for (a dependency by
// its soname, without a folder): the bytes are that object's segments wherever the loader would
// find it. A BLAS library whose load was refused once ended the step as an internal error, and
// the bytes of a name without a folder were not found.
TEST(RefusedLoadBytes, TheSegmentsOfTheObjectTheLoaderNames) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  const std::string zPath = info.dli_fname;  // the C library, loaded in every process
  const std::string zName = zPath.substr(zPath.rfind('/') + 1);
  const int64_t nWant = mapped_bytes(zPath);
  ASSERT_GT(nWant, 0) << zPath;
  const std::string zMapWords = ": failed to map segment from shared object";
  struct Case {
    const char* zName;
    std::string zError;
    int64_t nWant;
  };
  const Case kCases[] = {
      {"nameAlone", zName + zMapWords, nWant},
      {"path", zPath + zMapWords, nWant},
      {"cannotAllocate", zName + ": cannot allocate memory", nWant},
      {"unknownName", "libvu-none.so.9" + zMapWords, 0},
      {"noName", zMapWords.substr(2), 0},
      {"empty", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(refused_load_bytes(c.zError.c_str()), c.nWant);
  }
  EXPECT_EQ(refused_load_bytes(nullptr), 0);
}

}  // namespace
}  // namespace rt
