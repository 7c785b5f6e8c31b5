// Files replaced whole through temporaries named after their writer: the names, the removal of
// a dead writer's leftovers (never a live writer's), and a write that fails as a full disk does.
#include "runtime/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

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

// A run killed while it wrote left its temporaries; a later writer in the folder removes them,
// but not those of a process still running (here the test's parent) nor its own, nor other files.
TEST(FileReplace, StaleTemporariesOfDeadWritersAreRemoved) {
  vutest::TempFolder folder;
  const std::string zDead = std::to_string(dead_pid());
  const std::string zLive = std::to_string(::getppid());
  const std::string zSelf = std::to_string(::getpid());
  const char* const aKept[] = {"o.csv", ".o.csv.aZ09xy"};
  folder.write(".o.csv.vu" + zDead + ".aZ09xy", "partial");
  folder.write(".o.csv.vu" + zDead + ".aZ09xy.meta", "partial");
  folder.write(".o.csv.vu" + zLive + ".bZ09xy", "being written");
  folder.write(".o.csv.vu" + zSelf + ".cZ09xy", "being written here");
  for (const char* zName : aKept) folder.write(zName, "a\n1\n");

  std::string zPath;
  std::string zError;
  const int fd = rt::make_temporary_beside(folder.file("o.csv"), &zPath, &zError);
  ASSERT_GE(fd, 0) << zError;
  ::close(fd);
  EXPECT_EQ(folder.read(".o.csv.vu" + zDead + ".aZ09xy"), "");
  EXPECT_EQ(folder.read(".o.csv.vu" + zDead + ".aZ09xy.meta"), "");
  EXPECT_EQ(folder.read(".o.csv.vu" + zLive + ".bZ09xy"), "being written");
  EXPECT_EQ(folder.read(".o.csv.vu" + zSelf + ".cZ09xy"), "being written here");
  for (const char* zName : aKept) EXPECT_EQ(folder.read(zName), "a\n1\n") << zName;
  long pid = 0;
  EXPECT_TRUE(rt::is_temporary_name(std::filesystem::path(zPath).filename().string(), &pid));
  EXPECT_EQ(pid, ::getpid());
  // The two stale files went, the new temporary came.
  EXPECT_EQ(folder.count(), 5u);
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

}  // namespace
