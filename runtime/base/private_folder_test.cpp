// Private folders with a lock: a new folder is locked while it lives and removed with its object,
// and a later run removes the folders whose lock nobody holds (a run killed by SIGKILL), never
// a live run's, another pattern's or one made before folders had locks.
#include "runtime/base/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(PrivateFolder, HoldsItsLockWhileItLivesAndGoesWithIt) {
  const vutest::TempFolder parent;
  std::string zPath;
  {
    rt::PrivateFolder folder;
    std::string zError;
    ASSERT_TRUE(folder.make(parent.path(), "vu-work-", &zError)) << zError;
    zPath = folder.path();
    EXPECT_EQ(fs::path(zPath).parent_path(), fs::path(parent.path()));
    EXPECT_TRUE(fs::path(zPath).filename().string().starts_with("vu-work-"));
    // Another run's sweep finds the lock held: the folder stays.
    EXPECT_EQ(rt::remove_abandoned_folders(parent.path(), "vu-work-"), 0);
    EXPECT_TRUE(fs::exists(zPath));
  }
  EXPECT_FALSE(fs::exists(zPath));
}

TEST(PrivateFolder, KeptFolderStaysButItsLockIsFreed) {
  const vutest::TempFolder parent;
  std::string zPath;
  {
    rt::PrivateFolder folder;
    std::string zError;
    ASSERT_TRUE(folder.make(parent.path(), "vu-work-", &zError)) << zError;
    folder.keep();
    zPath = folder.path();
  }
  ASSERT_TRUE(fs::exists(zPath));
  // Its run is gone: a sweep removes it, as it does a killed run's.
  EXPECT_EQ(rt::remove_abandoned_folders(parent.path(), "vu-work-"), 1);
  EXPECT_FALSE(fs::exists(zPath));
}

TEST(PrivateFolder, SweepRemovesOnlyAbandonedFoldersOfThePattern) {
  enum class Lock { kNone, kFree, kHeld };
  struct Case {
    const char* zName;
    Lock lock;
    bool bFile;  // a utility file inside
    bool bGone;  // removed by the sweep
  };
  const Case kCases[] = {
      {"vu-work-Kill01", Lock::kFree, true, true},   // killed by SIGKILL: the lock is free
      {"vu-work-Live01", Lock::kHeld, true, false},  // a live run's
      {"vu-work-Made01", Lock::kNone, false, true},  // empty, no lock: its maker makes another
      {"vu-work-Old001", Lock::kNone, true, false},  // an older version's, with files
      {"vu-work-x", Lock::kFree, true, false},       // not the pattern: too short
      {"vu-worq-Kill02", Lock::kFree, true, false},  // not the pattern
      {"vu-work-Kil_03", Lock::kFree, true, false},  // not six letters or digits
  };
  const vutest::TempFolder parent;
  int fdHeld = -1;
  for (const Case& c : kCases) {
    const fs::path folder = fs::path(parent.path()) / c.zName;
    fs::create_directory(folder);
    if (c.bFile) std::ofstream(folder / "vupsort.utility") << "records";
    if (c.lock == Lock::kNone) continue;
    const int fd = ::open((folder / rt::kFolderLockName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    if (c.lock == Lock::kHeld) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      fdHeld = fd;  // a lock of another open file: the sweep's own flock is refused
    } else {
      ::close(fd);
    }
  }
  // A link that looks like a folder of the pattern: never followed.
  const fs::path target = fs::path(parent.path()) / "target";
  fs::create_directory(target);
  std::ofstream(target / rt::kFolderLockName) << "";
  fs::create_directory_symlink(target, fs::path(parent.path()) / "vu-work-Link01");

  int nGone = 0;
  for (const Case& c : kCases) nGone += c.bGone ? 1 : 0;
  EXPECT_EQ(rt::remove_abandoned_folders(parent.path(), "vu-work-"), nGone);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(fs::exists(fs::path(parent.path()) / c.zName), !c.bGone);
  }
  EXPECT_TRUE(fs::exists(target / rt::kFolderLockName));
  ::close(fdHeld);
}

// A --work folder is claimed by one run at a time: free, or left by a killed run (its lock file
// unheld), it is claimed, and made when missing; held by another run it is refused, and so is a
// path that cannot be a folder. The claim's lock file goes with it, the members stay.
TEST(FolderClaim, OneRunAtATimeHoldsAWorkFolder) {
  enum class Before { kMissing, kEmpty, kLeftByAKilledRun, kHeld, kAFile };
  struct Case {
    const char* zName;
    Before before;
    rt::FolderClaim::Result want;
  };
  const Case kCases[] = {
      {"missing", Before::kMissing, rt::FolderClaim::Result::kClaimed},
      {"empty", Before::kEmpty, rt::FolderClaim::Result::kClaimed},
      {"leftByAKilledRun", Before::kLeftByAKilledRun, rt::FolderClaim::Result::kClaimed},
      {"heldByAnotherRun", Before::kHeld, rt::FolderClaim::Result::kInUse},
      {"aFile", Before::kAFile, rt::FolderClaim::Result::kFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const vutest::TempFolder parent;
    const fs::path folder = fs::path(parent.path()) / "work";
    const fs::path lock = folder / rt::kFolderLockName;
    int fdOther = -1;
    if (c.before == Before::kAFile) {
      std::ofstream(folder) << "not a folder";
    } else if (c.before != Before::kMissing) {
      fs::create_directory(folder);
      std::ofstream(folder / "vupout.utility") << "a member";
    }
    if (c.before == Before::kLeftByAKilledRun || c.before == Before::kHeld) {
      fdOther = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fdOther, 0);
      if (c.before == Before::kHeld) {
        ASSERT_EQ(::flock(fdOther, LOCK_EX), 0);
      }
    }
    std::string zError;
    {
      rt::FolderClaim claim;
      EXPECT_EQ(claim.claim(folder.string(), &zError), c.want) << zError;
      if (c.want == rt::FolderClaim::Result::kClaimed) {
        // A second run now is refused, naming the lock file.
        rt::FolderClaim second;
        std::string zSecond;
        EXPECT_EQ(second.claim(folder.string(), &zSecond), rt::FolderClaim::Result::kInUse);
        EXPECT_EQ(zSecond, lock.string());
      }
    }
    if (c.want == rt::FolderClaim::Result::kInUse) {
      EXPECT_EQ(zError, lock.string());
    }
    EXPECT_EQ(fs::exists(lock), c.before == Before::kHeld);
    if (c.before != Before::kMissing && c.before != Before::kAFile) {
      EXPECT_TRUE(fs::exists(folder / "vupout.utility"));
    }
    if (fdOther >= 0) ::close(fdOther);
  }
}

}  // namespace
