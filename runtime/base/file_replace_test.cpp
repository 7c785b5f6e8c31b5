// Files replaced whole through temporaries named after their writer: the names, the removal of
// a dead writer's leftovers (never a live writer's), and a write that fails as a full disk does.
#include "runtime/base/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/pipe_reader.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended: a child that exits at once, reaped.
long dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(FileReplace, TemporaryNamesCarryTheirWriter) {
  struct Case {
    const char* zName;
    bool bTemporary;
    long pid;
  };
  const Case kCases[] = {
      {".o.csv.vu4242.aZ09xy", true, 4242},
      {".o.csv.vu4242.aZ09xy.meta", true, 4242},
      {".o.csv.vu4242.aZ09xy.old", true, 4242},
      {".o.csv.vu4242.aZ09xy.commit", true, 4242},
      {".report.html.vu7.AAAAAA", true, 7},
      {"o.csv.vu4242.aZ09xy", false, 0},   // not hidden: a user's file
      {".o.csv.aZ09xy", false, 0},         // the unnamed temporaries of old versions
      {".o.csv.vu.aZ09xy", false, 0},      // no pid
      {".o.csv.vu4242.aZ09x", false, 0},   // five random characters
      {".o.csv.vu4242.aZ09x-", false, 0},  // not a mkstemp character
      {".o.csv.vu4242.aZ09xy.tmp", false, 0},
      {".vu4242.aZ09xy", false, 0},  // no target name
      {".o.csv.vu0.aZ09xy", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    long pid = 0;
    EXPECT_EQ(rt::is_temporary_name(c.zName, &pid), c.bTemporary);
    if (c.bTemporary) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

// A process that holds the lock of each file named, as a writer in another PID namespace or on
// another host does: its pid is not among this run's processes. Ends when the object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::vector<std::string>& aPath) {
    int aReady[2];
    EXPECT_EQ(::pipe(aReady), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& zPath : aPath) {
        const int fd = ::open(zPath.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      }
      (void)::write(aReady[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(aReady[0], &c, 1), 1);
    ::close(aReady[0]);
    ::close(aReady[1]);
  }
  ~LockHolder() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

// Runs `check` in a child process to which a file of mode 0 belongs to someone else: as root the
// child becomes the user nobody, for whom the folder is made writable. true when the child
// returned true.
bool as_another_user(const std::string& zFolder, const std::function<bool()>& check) {
  if (::geteuid() == 0) ::chmod(zFolder.c_str(), 0777);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A run killed while it wrote left its temporaries; a later writer in the folder removes them,
// but not those whose lock a live writer holds, whatever pid their names carry: the pid of a
// process that lives here says nothing (a container's writer was PID 1, or had this run's own
// pid, in its own namespace), nor that of one gone. Other files stay.
TEST(FileReplace, StaleTemporariesOfDeadWritersAreRemoved) {
  vutest::TempFolder folder;
  const std::string zDead = std::to_string(dead_pid());
  const std::string zLive = std::to_string(::getppid());
  const std::string zSelf = std::to_string(::getpid());
  struct Case {
    std::string zName;
    bool bHeld;  // a live writer holds its lock
  };
  const Case kCases[] = {
      {".o.csv.vu" + zDead + ".aZ09xy", false},
      {".o.csv.vu" + zDead + ".aZ09xy.meta", false},
      {".o.csv.vu1.bZ09xy", false},  // a container's first process
      {".o.csv.vu" + zLive + ".cZ09xy", false},
      {".o.csv.vu" + zSelf + ".dZ09xy", false},
      {".o.csv.vu" + zDead + ".eZ09xy", true},  // a writer in another namespace
      {".o.csv.vu1.fZ09xy", true},
      {".o.csv.vu" + zSelf + ".gZ09xy", true},
  };
  const char* const aKept[] = {"o.csv", ".o.csv.aZ09xy"};
  std::vector<std::string> aHeld;
  for (const Case& c : kCases) {
    folder.write(c.zName, "being written");
    if (c.bHeld) aHeld.push_back(folder.file(c.zName));
  }
  for (const char* zName : aKept) folder.write(zName, "a\n1\n");
  const LockHolder holder(aHeld);

  std::string zPath;
  std::string zError;
  const int fd = rt::make_temporary_beside(folder.file("o.csv"), &zPath, &zError);
  ASSERT_GE(fd, 0) << zError;
  for (const Case& c : kCases) {
    EXPECT_EQ(fs::exists(folder.file(c.zName)), c.bHeld) << c.zName;
  }
  for (const char* zName : aKept) EXPECT_EQ(folder.read(zName), "a\n1\n") << zName;
  long pid = 0;
  EXPECT_TRUE(rt::is_temporary_name(std::filesystem::path(zPath).filename().string(), &pid));
  EXPECT_EQ(pid, ::getpid());
  // Its own new temporary, held, is no stale one to a second sweep.
  EXPECT_EQ(rt::remove_stale_temporaries(folder.path()), 0);
  EXPECT_TRUE(fs::exists(zPath));
  ::close(fd);
  EXPECT_EQ(folder.count(), 2u + aHeld.size() + 1u);
}

// A temporary whose lock this run cannot even try (another user's, that it may not open) is left
// alone, whatever its pid: its writer may be alive in another namespace.
TEST(FileReplace, ATemporaryThatCannotBeOpenedIsLeftAlone) {
  vutest::TempFolder folder;
  const std::string zName = ".o.csv.vu" + std::to_string(dead_pid()) + ".aZ09xy";
  folder.write(zName, "another user's rows");
  ASSERT_EQ(::chmod(folder.file(zName).c_str(), 0), 0);
  EXPECT_TRUE(as_another_user(folder.path(), [&] {
    rt::forget_swept_folders();
    return rt::remove_stale_temporaries(folder.path()) == 0;
  }));
  EXPECT_TRUE(fs::exists(folder.file(zName)));
}

// The marker of a commit that a killed run began is completed before the stale temporaries go
// (the commit test of the data sets covers that); one that was being written when its writer
// died (not whole JSON: nothing was renamed yet) goes with its data temporary, and another
// user's marker stays with its temporary, for that user's next run.
TEST(FileReplace, StaleCommitMarkersAreCompletedDroppedOrLeftToTheirOwner) {
  vutest::TempFolder folder;
  const std::string zDead = std::to_string(dead_pid());
  const std::string zPartial = ".o.csv.vu" + zDead + ".pZ09xy";
  folder.write(zPartial, "new data");
  folder.write(zPartial + ".commit", R"({"companion": "/x.meta.json", "te)");
  folder.write("o.csv", "old data");
  const bool bRoot = ::geteuid() == 0;
  const std::string zForeign = ".q.csv.vu" + zDead + ".fZ09xy";
  if (bRoot) {
    folder.write(zForeign, "their new data");
    folder.write(zForeign + ".commit", R"({"companion": "/etc/x.meta.json", "text": "{}"})");
    ASSERT_EQ(::chown(folder.file(zForeign + ".commit").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(rt::remove_stale_temporaries(folder.path()), 1);
  EXPECT_EQ(folder.read("o.csv"), "old data");
  EXPECT_FALSE(fs::exists(folder.file(zPartial)));
  EXPECT_FALSE(fs::exists(folder.file(zPartial + ".commit")));
  EXPECT_FALSE(fs::exists("/etc/x.meta.json"));
  if (bRoot) {
    EXPECT_EQ(folder.read(zForeign), "their new data");
    EXPECT_TRUE(fs::exists(folder.file(zForeign + ".commit")));
  }
  EXPECT_EQ(folder.count(), bRoot ? 3u : 1u);
}

// The sweep tells a live writer by the lock it holds, not by its pid: a temporary (or a marker)
// whose pid is gone here but whose lock another process holds stays, with the files the marker
// names; one nobody holds goes (a marker's commit is completed).
TEST(FileReplace, ALockedTemporaryOfAnUnknownPidStays) {
  struct Case {
    const char* zName;
    bool bMarker;       // a commit marker for the data temporary
    const char* zHeld;  // the file whose lock is held ("" none)
    std::vector<const char*> aLeft;
  };
  const Case kCases[] = {
      {"heldData", false, ".o.csv.vu*.aZ09xy", {".o.csv.vu*.aZ09xy"}},
      {"heldCompanion", false, ".o.meta.json.vu*.aZ09xy", {".o.meta.json.vu*.aZ09xy"}},
      {"heldMarker",
       true,
       ".o.csv.vu*.aZ09xy.commit",
       {".o.csv.vu*.aZ09xy", ".o.csv.vu*.aZ09xy.commit"}},
      {"noneHeld", false, "", {}},
      {"noneHeldMarked", true, "", {}},
  };
  const std::string zDead = std::to_string(dead_pid());
  const auto named = [&](std::string zName) {
    zName.replace(zName.find('*'), 1, zDead);
    return zName;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::TempFolder folder;
    folder.write("o.csv", "old data");
    folder.write(named(".o.csv.vu*.aZ09xy"), "new data");
    folder.write(named(".o.meta.json.vu*.aZ09xy"), "new metadata");
    if (c.bMarker) {
      folder.write(named(".o.csv.vu*.aZ09xy.commit"),
                   R"({"companion": "o.meta.json", "text": "marked"})");
    }
    std::unique_ptr<LockHolder> pHolder;
    if (*c.zHeld != '\0') {
      pHolder = std::make_unique<LockHolder>(std::vector<std::string>{folder.file(named(c.zHeld))});
    }
    rt::remove_stale_temporaries(folder.path());
    for (const char* zLeft : c.aLeft) EXPECT_TRUE(fs::exists(folder.file(named(zLeft)))) << zLeft;
    const bool bCompleted = c.bMarker && *c.zHeld == '\0';
    EXPECT_EQ(folder.count(), 1 + c.aLeft.size() + (bCompleted ? 1u : 0u));
    EXPECT_EQ(folder.read("o.csv"), bCompleted ? "new data" : "old data");
    EXPECT_EQ(folder.read("o.meta.json"), bCompleted ? "marked" : "");
  }
}

// A commit whose marker another user's dead writer left, or whose marker is damaged once its
// renames began (the old companion beside it says so), cannot be completed: the reader is told
// why, and every file the marker names stays. A marker damaged before the renames (no old
// companion) was being written: it goes, and the pair is the old one.
TEST(FileReplace, APendingCommitThatCannotBeCompletedIsReported) {
  struct Case {
    const char* zName;
    const char* zMarker;
    bool bOld;         // the old companion beside the marker
    bool bForeign;     // the marker another user's
    const char* zWhy;  // "" when the commit ends
  };
  const Case kCases[] = {
      {"damagedAfterTheRenamesBegan", R"({"companion": "o.meta.js)", true, false, "is damaged"},
      {"damagedBeforeTheRenames", R"({"companion": "o.meta.js)", false, false, ""},
      {"anotherUsers", R"({"companion": "o.meta.json", "text": "new"})", true, true,
       "another user"},
      {"ours", R"({"companion": "o.meta.json", "text": "new"})", true, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    if (c.bForeign && ::geteuid() != 0) {
      GTEST_SKIP() << "giving a file to another user needs root";
    }
    vutest::TempFolder folder;
    const std::string zTemp = ".o.csv.vu" + std::to_string(dead_pid()) + ".aZ09xy";
    folder.write("o.csv", "old data");
    folder.write("o.meta.json", "new");
    folder.write(zTemp, "new data");
    folder.write(zTemp + ".commit", c.zMarker);
    if (c.bOld) folder.write(zTemp + ".old", "old");
    if (c.bForeign) {
      ASSERT_EQ(::chown(folder.file(zTemp + ".commit").c_str(), 65534, 65534), 0);
    }
    std::string zWhy;
    const bool bDone = rt::complete_pending_commit(folder.file("o.csv"), &zWhy);
    EXPECT_EQ(bDone, *c.zWhy == '\0');
    if (!bDone) {
      EXPECT_NE(zWhy.find(c.zWhy), std::string::npos) << zWhy;
    }
    rt::remove_stale_temporaries(folder.path());
    if (bDone) {
      EXPECT_FALSE(fs::exists(folder.file(zTemp + ".commit")));
      EXPECT_FALSE(fs::exists(folder.file(zTemp)));
    } else {
      // Nothing the marker names is lost: the new data stay for the commit's completion.
      EXPECT_EQ(folder.read(zTemp), "new data");
      EXPECT_TRUE(fs::exists(folder.file(zTemp + ".commit")));
      EXPECT_TRUE(fs::exists(folder.file(zTemp + ".old")));
      EXPECT_FALSE(rt::complete_pending_commit(folder.file("o.csv"), &zWhy));
    }
  }
}

// A reader settles a commit marker of its data set by the locks alone: the data set's lock first
// (a run committing the data set now holds it from before its marker to the marker's removal),
// then the marker's. A marker nobody holds is completed whatever pid its name carries (a
// container's PID 1 or this run's own pid named a writer that ended in its own namespace); one
// whose lock is held is a live writer's and stays; one whose data set is being committed after
// the wait, or that cannot be opened, stops the read, and the latter stops a commit over it too
// (completing it later would put the older pair back).
TEST(FileReplace, AReaderSettlesACommitMarkerByItsLocksAlone) {
  enum class Pid { kOne, kSelf, kDead };
  struct Case {
    const char* zName;
    Pid pid;
    bool bMarkerHeld;   // a live writer holds the marker's lock
    bool bDataSetHeld;  // another run holds the data set's lock
    bool bUnreadable;   // the marker cannot be opened (mode 0, another user's)
    const char* zWhy;   // "" when the read may go on
    bool bCompleted;    // the pair is the marker's new one
  };
  const Case kCases[] = {
      {"endedAsPid1", Pid::kOne, false, false, false, "", true},
      {"endedWithThisRunsPid", Pid::kSelf, false, false, false, "", true},
      {"endedWithAPidGone", Pid::kDead, false, false, false, "", true},
      {"liveWriter", Pid::kDead, true, false, false, "", false},
      {"commitUnderWay", Pid::kDead, false, true, false, "another run is writing", false},
      {"unreadable", Pid::kDead, false, false, true, "cannot be opened or locked", false},
  };
  const std::string zDead = std::to_string(dead_pid());
  rt::set_commit_wait_ms(200);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::TempFolder folder;
    const std::string zPid = c.pid == Pid::kOne    ? std::string("1")
                             : c.pid == Pid::kSelf ? std::to_string(::getpid())
                                                   : zDead;
    const std::string zTemp = ".o.csv.vu" + zPid + ".aZ09xy";
    // Killed between its renames: the new companion in place, the new data not.
    folder.write("o.csv", "old data");
    folder.write("o.meta.json", "new");
    folder.write(zTemp, "new data");
    folder.write(zTemp + ".commit", R"({"companion": "o.meta.json", "text": "new"})");
    folder.write(zTemp + ".old", "old");
    folder.write(".o.csv.vulock", "");
    std::vector<std::string> aHeld;
    if (c.bMarkerHeld) aHeld.push_back(folder.file(zTemp + ".commit"));
    if (c.bDataSetHeld) aHeld.push_back(folder.file(".o.csv.vulock"));
    const LockHolder holder(aHeld);
    const auto read_then_write = [&] {
      std::string zWhy;
      const bool bRead = rt::complete_pending_commit(folder.file("o.csv"), &zWhy);
      if (bRead != (*c.zWhy == '\0') || zWhy.find(c.zWhy) == std::string::npos) {
        ADD_FAILURE() << "read: " << bRead << " " << zWhy;
        return false;
      }
      if (!c.bUnreadable) return true;
      std::string zNew;
      std::string zError;
      const int fd = rt::make_temporary_beside(folder.file("o.csv"), &zNew, &zError);
      if (fd < 0 || !rt::write_synced(fd, "newer data")) return false;
      ::close(fd);
      return !rt::commit_pair(zNew, folder.file("o.csv"), folder.file("o.meta.json"), "newer",
                              &zError) &&
             zError.find("cannot complete") != std::string::npos;
    };
    if (c.bUnreadable) {
      ASSERT_EQ(::chmod(folder.file(zTemp + ".commit").c_str(), 0), 0);
      EXPECT_TRUE(as_another_user(folder.path(), read_then_write));
    } else {
      EXPECT_TRUE(read_then_write());
    }
    EXPECT_EQ(folder.read("o.csv"), c.bCompleted ? "new data" : "old data");
    EXPECT_EQ(folder.read("o.meta.json"), "new");
    EXPECT_EQ(fs::exists(folder.file(zTemp + ".commit")), !c.bCompleted);
    EXPECT_EQ(fs::exists(folder.file(zTemp)), !c.bCompleted);
  }
  rt::set_commit_wait_ms(rt::kCommitWaitSeconds * 1000);
}

// A killed commit's marker names its companion from its own folder: a folder moved after the
// crash completes its own pair, and the folder made anew at the old path keeps its own.
TEST(FileReplace, AMovedFolderCompletesItsOwnCommit) {
  vutest::TempFolder root;
  const std::string zFirst = root.file("first");
  const std::string zMoved = root.file("moved");
  fs::create_directory(zFirst);
  const auto write = [](const std::string& zPath, const std::string& zText) {
    std::ofstream(zPath, std::ios::binary) << zText;
  };
  write(zFirst + "/o.csv", "old data");
  write(zFirst + "/o.meta.json", "old metadata");
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string zTemp;
    std::string zError;
    const int fd = rt::make_temporary_beside(zFirst + "/o.csv", &zTemp, &zError);
    if (fd < 0 || !rt::write_synced(fd, "new data")) ::_exit(2);
    rt::kill_commit_at(rt::CommitKill::kBetweenRenames);
    rt::commit_pair(zTemp, zFirst + "/o.csv", zFirst + "/o.meta.json", "new metadata", &zError);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  fs::rename(zFirst, zMoved);
  fs::create_directory(zFirst);
  write(zFirst + "/o.csv", "another data set");
  write(zFirst + "/o.meta.json", "its metadata");
  EXPECT_EQ(rt::recover_commits(zMoved), 1);
  std::ifstream data(zMoved + "/o.csv");
  std::ifstream meta(zMoved + "/o.meta.json");
  std::ifstream otherMeta(zFirst + "/o.meta.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(data), {}), "new data");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(meta), {}), "new metadata");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(otherMeta), {}), "its metadata");
}

// Two writers of one data set at once: the second's commit, begun while the first is between
// its renames, waits for the first and fails naming the data set when the wait runs out; the
// pair left is the first's whole pair, never its data with the second's metadata.
TEST(FileReplace, ASecondWriterOfADataSetWaitsForTheFirst) {
  vutest::TempFolder folder;
  folder.write("o.csv", "old data");
  folder.write("o.meta.json", "old metadata");
  const auto temporary_with = [&](const std::string& zText) {
    std::string zTemp;
    std::string zError;
    const int fd = rt::make_temporary_beside(folder.file("o.csv"), &zTemp, &zError);
    EXPECT_GE(fd, 0) << zError;
    EXPECT_TRUE(rt::write_synced(fd, zText));
    ::close(fd);
    return zTemp;
  };
  const std::string zFirst = temporary_with("first data");
  const std::string zSecond = temporary_with("second data");
  bool bSecond = true;
  std::string zSecondError;
  rt::set_commit_wait_ms(300);
  rt::run_between_renames([&] {
    bSecond = rt::commit_pair(zSecond, folder.file("o.csv"), folder.file("o.meta.json"),
                              "second metadata", &zSecondError);
  });
  std::string zError;
  EXPECT_TRUE(rt::commit_pair(zFirst, folder.file("o.csv"), folder.file("o.meta.json"),
                              "first metadata", &zError))
      << zError;
  rt::run_between_renames({});
  rt::set_commit_wait_ms(rt::kCommitWaitSeconds * 1000);
  EXPECT_FALSE(bSecond);
  EXPECT_NE(zSecondError.find("another run is writing " + folder.file("o.csv")), std::string::npos)
      << zSecondError;
  EXPECT_EQ(folder.read("o.csv"), "first data");
  EXPECT_EQ(folder.read("o.meta.json"), "first metadata");
  EXPECT_EQ(folder.count(), 2u);  // no temporary, no lock file
}

TEST(FileReplace, AFullDiskLeavesTheOldFileAndNoTemporary) {
  vutest::TempFolder folder;
  std::string zError;
  ASSERT_TRUE(rt::replace_file(folder.file("r.html"), "first", &zError)) << zError;
  EXPECT_EQ(folder.read("r.html"), "first");
  EXPECT_EQ(folder.count(), 1u);

  // Only the Nth replacement fails: the first of these two writes, the second (a new file) is
  // not made at all.
  rt::fail_replace_after(3);
  EXPECT_FALSE(rt::replace_file(folder.file("r.html"), "second, longer", &zError) &&
               rt::replace_file(folder.file("r.html"), "second, longer", &zError) &&
               rt::replace_file(folder.file("new.json"), "{}", &zError));
  rt::fail_replace_after(0);
  EXPECT_NE(zError.find("No space left on device"), std::string::npos) << zError;
  EXPECT_EQ(folder.read("r.html"), "second, longer");
  EXPECT_EQ(folder.count(), 1u);

  rt::fail_replace_after(1);
  EXPECT_FALSE(rt::replace_file(folder.file("r.html"), "third", &zError));
  rt::fail_replace_after(0);
  EXPECT_EQ(folder.read("r.html"), "second, longer");
  EXPECT_EQ(folder.count(), 1u);
}

// The early writeback starts once a step's worth of bytes gathered, however the writes are cut,
// and the file holds exactly what was written; on a descriptor that cannot be written back early
// (a pipe) it starts nothing and the bytes pass as ever.
TEST(FileReplace, EarlyWritebackStartsOncePerStepAndLeavesTheBytes) {
  constexpr int64_t kStep = 64 << 10;
  struct Case {
    const char* zName;
    std::vector<int64_t> aWrite;
    int nStarts;
  };
  const Case kCases[] = {
      {"belowAStep", {kStep - 1}, 0},
      {"exactlyAStep", {kStep}, 1},
      {"manySmallWrites", std::vector<int64_t>(100, 4096), 6},  // 409,600 bytes: 6 steps
      {"oneLargeWrite", {5 * kStep + 17}, 1},
      {"unevenWrites", {kStep / 2, kStep / 2 + 1, kStep - 2, 3, kStep}, 3},
  };
  vutest::TempFolder folder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const int fd = ::open(folder.file("w.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    rt::EarlyWriteback writeback(kStep);
    std::string zWant;
    int nStarts = 0;
    for (const int64_t n : c.aWrite) {
      const std::string zPiece(static_cast<size_t>(n), static_cast<char>('a' + zWant.size() % 26));
      ASSERT_EQ(::write(fd, zPiece.data(), zPiece.size()), n);
      zWant += zPiece;
      nStarts += writeback.wrote(fd, n) ? 1 : 0;
    }
    EXPECT_EQ(nStarts, c.nStarts);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    EXPECT_TRUE(folder.read("w.csv") == zWant);
  }

  int aPipe[2];
  ASSERT_EQ(::pipe(aPipe), 0);
  rt::EarlyWriteback writeback(kStep);
  const std::string zPiece(kStep, 'p');
  ASSERT_EQ(::write(aPipe[1], zPiece.data(), zPiece.size() / 2), kStep / 2);
  EXPECT_FALSE(writeback.wrote(aPipe[1], kStep));
  std::string zRead(kStep / 2, '\0');
  EXPECT_EQ(::read(aPipe[0], zRead.data(), zRead.size()), kStep / 2);
  EXPECT_EQ(zRead, zPiece.substr(0, kStep / 2));
  ::close(aPipe[0]);
  ::close(aPipe[1]);
}

// The flushes: asked for once a flush step's worth gathered and done on a thread of their own
// while the writes go on (asks that meet a flush under way wait for the next), the bytes as
// written; a descriptor that cannot be flushed (a pipe) reports its error at finish, which the
// fsync would not report again, and a finish counts afresh for the next file.
TEST(FileReplace, EarlyWritebackFlushesOnItsThreadAndReportsAFailedFlush) {
  constexpr int64_t kStep = 64 << 10;
  vutest::TempFolder folder;
  const int fd = ::open(folder.file("f.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  rt::EarlyWriteback writeback(kStep, 2 * kStep);
  std::string zWant;
  for (int i = 0; i < 10; ++i) {
    const std::string zPiece(static_cast<size_t>(kStep), static_cast<char>('a' + i));
    ASSERT_EQ(::write(fd, zPiece.data(), zPiece.size()), kStep);
    zWant += zPiece;
    writeback.wrote(fd, kStep);
  }
  EXPECT_EQ(writeback.finish(), 0);
  EXPECT_GE(writeback.flushes(), 1);
  EXPECT_LE(writeback.flushes(), 5);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_TRUE(folder.read("f.csv") == zWant);

  int aPipe[2];
  ASSERT_EQ(::pipe(aPipe), 0);
  const std::string zPiece(static_cast<size_t>(kStep), 'p');
  ASSERT_EQ(::write(aPipe[1], zPiece.data(), zPiece.size() / 2), kStep / 2);
  writeback.wrote(aPipe[1], 2 * kStep);
  EXPECT_EQ(writeback.finish(), EINVAL);
  EXPECT_EQ(writeback.flushes(), 1);
  EXPECT_EQ(writeback.finish(), 0);  // counted afresh: nothing asked since
  ::close(aPipe[0]);
  ::close(aPipe[1]);
}

// A text longer than a pipe's buffer, so that a writer that stops early is seen.
std::string long_text() {
  std::string z;
  for (int i = 0; z.size() < 200000; ++i) z += "<p>line " + std::to_string(i) + "</p>\n";
  return z;
}

// The text of a symbolic link; "" when the path is not one.
std::string link_text(const std::string& zPath) {
  std::error_code ec;
  return fs::read_symlink(zPath, ec).string();
}

mode_t mode_of(const std::string& zPath) {
  struct stat info {};
  return ::lstat(zPath.c_str(), &info) == 0 ? info.st_mode : 0;
}

// Regression: replace_file renamed its temporary over whatever the path was. A symbolic link
// became a regular file (its target kept the old text), a FIFO or a device a regular file that
// no reader saw, and /dev/stdout of the machine (as root) a file, with nothing in the pipe. A
// link stays a link and its target gets the text, a pipe's reader and a device get every byte in
// place, and the kind of each stays; a regular file keeps its permissions.
TEST(FileReplace, EveryKindOfTargetGetsTheTextAndKeepsItsKind) {
  const std::string zText = long_text();
  const bool bRoot = ::geteuid() == 0;
  struct Case {
    const char* zName;
    // Makes the target in the folder; the path to write.
    std::function<std::string(vutest::TempFolder&)> make;
    // Writes the text to the path (replace_file, or in a child whose standard output is a pipe);
    // the bytes a reader got, or "" when there is no reader.
    std::function<std::string(const std::string&)> write;
    // Checks what stays in the folder after the write.
    std::function<void(vutest::TempFolder&)> check;
    bool bReader = false;  // a reader must get every byte
  };
  const auto plain_write = [&](const std::string& zPath) {
    std::string zError;
    EXPECT_TRUE(rt::replace_file(zPath, zText, &zError)) << zError;
    return std::string();
  };
  const auto link_to = [](const std::string& zLink, const std::string& zTarget) {
    return [=](vutest::TempFolder& folder) {
      EXPECT_TRUE(fs::is_symlink(folder.file(zLink)));
      EXPECT_EQ(link_text(folder.file(zLink)), zTarget);
    };
  };
  // Into a child's standard output, a pipe that the test reads.
  const auto write_to_stdout_pipe = [&](const std::string& zPath) {
    int aPipe[2];
    EXPECT_EQ(::pipe(aPipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(aPipe[1], 1);
      ::close(aPipe[0]);
      ::close(aPipe[1]);
      std::string zError;
      ::_exit(rt::replace_file(zPath, zText, &zError) ? 0 : 1);
    }
    ::close(aPipe[1]);
    std::string zGot = vutest::read_to_end(aPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return zGot;
  };
  const Case kCases[] = {
      {"regularFileKeepsItsModeAndOwner",
       [bRoot](vutest::TempFolder& folder) {
         folder.write("r.html", "old");
         ::chmod(folder.file("r.html").c_str(), 0640);
         // As root, a file of another user's (a run in their folder) stays theirs.
         if (bRoot) {
           EXPECT_EQ(::chown(folder.file("r.html").c_str(), 65534, 65534), 0);
         }
         return folder.file("r.html");
       },
       plain_write,
       [&](vutest::TempFolder& folder) {
         EXPECT_TRUE(folder.read("r.html") == zText);
         struct stat info {};
         ASSERT_EQ(::lstat(folder.file("r.html").c_str(), &info), 0);
         EXPECT_EQ(info.st_mode, S_IFREG | 0640);
         if (bRoot) {
           EXPECT_EQ(info.st_uid, 65534u);
           EXPECT_EQ(info.st_gid, 65534u);
         }
       }},
      {"symlink",
       [](vutest::TempFolder& folder) {
         fs::create_directory(folder.file("real"));
         folder.write("real/r.html", "old");
         ::chmod(folder.file("real/r.html").c_str(), 0600);
         fs::create_symlink("real/r.html", folder.file("link.html"));
         return folder.file("link.html");
       },
       plain_write,
       [&](vutest::TempFolder& folder) {
         link_to("link.html", "real/r.html")(folder);
         EXPECT_TRUE(folder.read("real/r.html") == zText);
         EXPECT_EQ(mode_of(folder.file("real/r.html")), S_IFREG | 0600);
         EXPECT_EQ(folder.count(), 2u);  // no temporary beside the link or the target
       }},
      {"chainOfSymlinks",
       [](vutest::TempFolder& folder) {
         folder.write("r.json", "old");
         fs::create_symlink("r.json", folder.file("one.json"));
         fs::create_symlink(folder.file("one.json"), folder.file("two.json"));
         return folder.file("two.json");
       },
       plain_write,
       [&](vutest::TempFolder& folder) {
         link_to("two.json", folder.file("one.json"))(folder);
         link_to("one.json", "r.json")(folder);
         EXPECT_TRUE(folder.read("r.json") == zText);
       }},
      {"danglingSymlink",
       [](vutest::TempFolder& folder) {
         fs::create_directory(folder.file("real"));
         fs::create_symlink("real/new.html", folder.file("link.html"));
         return folder.file("link.html");
       },
       plain_write,
       [&](vutest::TempFolder& folder) {
         link_to("link.html", "real/new.html")(folder);
         EXPECT_TRUE(folder.read("real/new.html") == zText);
       }},
      {"fifoWithAReader", [](vutest::TempFolder& folder) { return folder.file("f.json"); },
       [&](const std::string& zPath) {
         vutest::FifoReader reader(zPath);
         plain_write(zPath);
         return reader.get();
       },
       [](vutest::TempFolder& folder) {
         EXPECT_TRUE(S_ISFIFO(mode_of(folder.file("f.json"))));
         EXPECT_EQ(folder.count(), 1u);
       },
       true},
      {"characterDevice",
       [bRoot](vutest::TempFolder& folder) {
         // As root a device of our own, the null device's numbers; else the null device itself.
         if (!bRoot) return std::string("/dev/null");
         EXPECT_EQ(::mknod(folder.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         return folder.file("null");
       },
       plain_write,
       [bRoot](vutest::TempFolder& folder) {
         const mode_t mode = mode_of(bRoot ? folder.file("null") : "/dev/null");
         EXPECT_TRUE(S_ISCHR(mode));
         EXPECT_EQ(folder.count(), bRoot ? 1u : 0u);
       }},
      {"linkToOwnStandardOutput",  // what /dev/stdout is: a link to /proc/self/fd/1
       [](vutest::TempFolder& folder) {
         fs::create_symlink("/proc/self/fd/1", folder.file("stdout"));
         return folder.file("stdout");
       },
       write_to_stdout_pipe,
       [](vutest::TempFolder& folder) {
         EXPECT_TRUE(fs::is_symlink(folder.file("stdout")));
         EXPECT_EQ(folder.count(), 1u);
       },
       true},
      {"devFdOne", [](vutest::TempFolder&) { return std::string("/dev/fd/1"); },
       write_to_stdout_pipe, [](vutest::TempFolder& folder) { EXPECT_TRUE(folder.empty()); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::TempFolder folder;
    const std::string zPath = c.make(folder);
    const std::string zGot = c.write(zPath);
    if (c.bReader) {
      EXPECT_EQ(zGot.size(), zText.size());
      EXPECT_TRUE(zGot == zText);
    }
    c.check(folder);
  }
}

// Every entry under a folder (links not followed) with its kind and, for a file, its bytes.
std::map<std::string, std::string> snapshot(const std::string& zFolder) {
  std::map<std::string, std::string> aEntry;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(zFolder)) {
    const fs::file_status status = entry.symlink_status();
    std::string& z = aEntry[entry.path().lexically_relative(zFolder).string()];
    if (fs::is_symlink(status)) {
      z = "link " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(entry.path(), std::ios::binary);
      z = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      z = "kind " + std::to_string(static_cast<int>(status.type()));
    }
  }
  return aEntry;
}

// What an output must not be written through: each is refused with its reason, and nothing in
// the folder changes (no temporary, no target written, no link replaced).
TEST(FileReplace, TargetsThatCannotBeWrittenAreRefusedAndLeftAlone) {
  const bool bRoot = ::geteuid() == 0;
  vutest::TempFolder folder;
  fs::create_directory(folder.file("dir"));
  folder.write("victim", "precious");
  fs::create_symlink("dir", folder.file("toDir"));
  fs::create_symlink("missing/new.html", folder.file("toMissingFolder"));
  fs::create_symlink("loopB", folder.file("loopA"));
  fs::create_symlink("loopA", folder.file("loopB"));
  const int fdSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string zSocket = folder.file("sock");
  ASSERT_LT(zSocket.size(), sizeof address.sun_path);
  zSocket.copy(address.sun_path, zSocket.size());
  ASSERT_EQ(::bind(fdSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int fdReadOnly = ::open(folder.file("victim").c_str(), O_RDONLY);
  ASSERT_GE(fdReadOnly, 0);
  if (bRoot) {
    // Another user's link in a sticky folder that everyone may write, as one planted in /tmp.
    fs::create_directory(folder.file("shared"));
    ::chmod(folder.file("shared").c_str(), 01777);
    fs::create_symlink("../victim", folder.file("shared/report.html"));
    ASSERT_EQ(::lchown(folder.file("shared/report.html").c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* zName;
    std::string zPath;
    const char* zReason;
  };
  const std::vector<Case> aCase = {
      {"folder", folder.file("dir"), "is a folder"},
      {"linkToAFolder", folder.file("toDir"), "is a folder"},
      {"linkIntoAMissingFolder", folder.file("toMissingFolder"), "missing does not exist"},
      {"linkLoop", folder.file("loopA"), "Too many levels of symbolic links"},
      {"socket", zSocket, "neither a regular file, a pipe nor a character device"},
      {"descriptorOpenForReading", "/dev/fd/" + std::to_string(fdReadOnly),
       "which is not open for writing"},
      {"descriptorOfAnotherProcess", "/proc/" + std::to_string(::getppid()) + "/fd/1",
       "an open file of another process"},
      {"anotherUsersLinkInASharedFolder", folder.file("shared/report.html"),
       "belongs to another user in the shared folder"},
  };
  const auto aBefore = snapshot(folder.path());
  for (const Case& c : aCase) {
    if (!bRoot && c.zPath == folder.file("shared/report.html")) continue;
    SCOPED_TRACE(c.zName);
    std::string zError;
    EXPECT_FALSE(rt::replace_file(c.zPath, "new text", &zError));
    EXPECT_NE(zError.find(c.zReason), std::string::npos) << zError;
    EXPECT_EQ(snapshot(folder.path()), aBefore);
  }
  ::close(fdReadOnly);
  ::close(fdSocket);
}

}  // namespace
