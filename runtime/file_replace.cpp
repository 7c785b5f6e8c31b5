// Files that replace their old version whole, through temporaries named after their writing
// process. Defines what runtime/file_replace.h declares.
#include "runtime/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace rt {

namespace {

// Countdown for the test hook, where 0 is off. Each replace_file call that made its temporary
// lowers it, and the call that brings it to 0 fails.
int gFailReplaceAfter = 0;

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether the process `pid` is gone: kill(0) finds no such process. A process of another user
// (EPERM) is alive.
bool process_gone(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A bare file name has an empty parent, so it is given as ".": "o.csv" gives ".", and "/a/b.csv"
// gives "/a".
std::string folder_of(const std::string& zPath) {
  const std::string zFolder = std::filesystem::path(zPath).parent_path().string();
  return zFolder.empty() ? "." : zFolder;
}

}  // namespace

// Parses from the end after dropping at most one .meta or .old. ".o.csv.vu4242.aZ09xy.meta" loses
// .meta, then six letters or digits, then a dot, leaving the digits 4242. These must follow ".vu",
// with the leading dot and at least one name character before it. One to nine digits keep the pid
// within a long, and a pid of 0 is refused.
bool is_temporary_name(std::string_view zName, long* pPid) {
  for (const std::string_view zSuffix : {".meta", ".old"}) {
    if (zName.size() > zSuffix.size() && zName.ends_with(zSuffix)) {
      zName.remove_suffix(zSuffix.size());
      break;
    }
  }
  // ".NAME" ".vu" PID "." XXXXXX: at least 1 + 1 + 3 + 1 + 1 + 6 bytes.
  if (zName.size() < 13 || zName.front() != '.') return false;
  const std::string_view zRandom = zName.substr(zName.size() - 6);
  for (const char c : zRandom) {
    if (!is_alnum(c)) return false;
  }
  zName.remove_suffix(6);
  if (zName.back() != '.') return false;
  zName.remove_suffix(1);
  size_t iDigits = zName.size();
  while (iDigits > 0 && zName[iDigits - 1] >= '0' && zName[iDigits - 1] <= '9') --iDigits;
  const size_t nDigits = zName.size() - iDigits;
  if (nDigits == 0 || nDigits > 9 || iDigits < 5 || zName.substr(iDigits - 3, 3) != ".vu") {
    return false;
  }
  long pid = 0;
  for (const char c : zName.substr(iDigits)) pid = pid * 10 + (c - '0');
  if (pid <= 0) return false;
  if (pPid != nullptr) *pPid = pid;
  return true;
}

// A folder that cannot be listed removes nothing, and an iteration error stops with the count so
// far. Only regular files are removed whose names are temporaries of another process that kill
// reports gone; this process's own temporaries are kept. A failed unlink is not counted.
int remove_stale_temporaries(const std::string& zFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(zFolder, ec);
  if (ec) return 0;
  const long self = static_cast<long>(::getpid());
  int nRemoved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    long pid = 0;
    const std::string zName = it->path().filename().string();
    if (!is_temporary_name(zName, &pid) || pid == self || !process_gone(pid)) continue;
    std::error_code ecType;
    if (!it->is_regular_file(ecType)) continue;
    if (::unlink(it->path().c_str()) == 0) ++nRemoved;
  }
  return nRemoved;
}

// The temporary goes in the target's own folder, so the later rename stays on one file system and
// replaces the target whole. The pid in the name lets remove_stale_temporaries tell a dead
// writer's leftovers from a live writer's.
int make_temporary_beside(const std::string& zTarget, std::string* pzPath, std::string* pzError) {
  const std::filesystem::path target(zTarget);
  const std::string zFolder = folder_of(zTarget);
  remove_stale_temporaries(zFolder);
  std::string zTemplate =
      (std::filesystem::path(zFolder) /
       ("." + target.filename().string() + ".vu" + std::to_string(::getpid()) + ".XXXXXX"))
          .string();
  const int fd = ::mkstemp(zTemplate.data());
  if (fd < 0) {
    *pzError = "cannot make a temporary file in the folder " + zFolder + ": " +
               std::string(std::strerror(errno));
    return -1;
  }
  // mkstemp makes the file private; the target gets the permissions of any new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  *pzPath = zTemplate;
  return fd;
}

// Loops over short writes and retries a write interrupted by a signal. A write of zero bytes
// becomes ENOSPC, so errno carries a reason.
bool write_synced(int fd, std::string_view zText) {
  for (size_t iDone = 0; iDone < zText.size();) {
    const ssize_t n = ::write(fd, zText.data() + iDone, zText.size() - iDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    iDone += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// The order write, fsync, close, rename keeps the old file until the new one is complete, and
// every failure before the rename removes the temporary. A failure to sync the folder afterwards
// is not reported, because the file is already in place.
bool replace_file(const std::string& zPath, std::string_view zText, std::string* pzError) {
  std::string zTemp;
  const int fd = make_temporary_beside(zPath, &zTemp, pzError);
  if (fd < 0) return false;
  const auto fail = [&](const char* zWhat, int error) {
    *pzError = std::string(zWhat) + ": " + std::strerror(error);
    ::close(fd);
    ::unlink(zTemp.c_str());
    return false;
  };
  // With fail_replace_after(3), the first two calls lower the count to 1 and succeed. The third
  // reaches 0, writes half its text and fails with ENOSPC.
  if (gFailReplaceAfter > 0 && --gFailReplaceAfter == 0) {
    // Half the bytes reach the file, then the disk is full.
    const std::string_view zHalf = zText.substr(0, zText.size() / 2);
    if (::write(fd, zHalf.data(), zHalf.size()) < 0) return fail("cannot write", errno);
    return fail("cannot write", ENOSPC);
  }
  if (!write_synced(fd, zText)) return fail("cannot write", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(zTemp.c_str());
    *pzError = std::string("cannot write: ") + std::strerror(error);
    return false;
  }
  if (std::rename(zTemp.c_str(), zPath.c_str()) != 0) {
    const int error = errno;
    ::unlink(zTemp.c_str());
    *pzError = std::string("cannot rename the new file into place: ") + std::strerror(error);
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int fdFolder = ::open(folder_of(zPath).c_str(), O_RDONLY | O_DIRECTORY);
  if (fdFolder >= 0) {
    ::fsync(fdFolder);
    ::close(fdFolder);
  }
  return true;
}

// State shared by the writer and the flush thread, all guarded by mutex. Asks that arrive while a
// flush runs only set bAsked again, so they merge into one next flush of the latest fd.
struct EarlyWriteback::Flusher {
  std::mutex mutex;
  std::condition_variable asked;
  int fd = -1;
  bool bAsked = false;
  bool bStop = false;
  int error = 0;  // the first failed flush's errno
  int nDone = 0;
  std::thread thread;

  // The lock is released around fdatasync so that wrote is not held up by a flush. A stop seen
  // while a flush is still asked for runs that flush before the thread returns.
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      asked.wait(lock, [&] { return bStop || bAsked; });
      if (!bAsked) return;  // stopped, every flush asked for done
      bAsked = false;
      const int fdNow = fd;
      lock.unlock();
      const int result = ::fdatasync(fdNow);
      const int flushError = errno;
      lock.lock();
      if (result != 0 && error == 0) error = flushError;
      ++nDone;
    }
  }
};

EarlyWriteback::EarlyWriteback(int64_t nStep, int64_t nFlushStep)
    : nStep_(nStep), nFlushStep_(nFlushStep) {}

EarlyWriteback::~EarlyWriteback() {
  finish();
}

// The two counters run apart and reset to 0 rather than carrying the excess. With a 64 KiB step,
// one write of 5 steps plus 17 bytes starts the writeback once, and 100 writes of 4096 bytes start
// it 6 times. sync_file_range fails on a pipe, so the result there is false.
bool EarlyWriteback::wrote(int fd, int64_t n) {
  nPending_ += n;
  nUnflushed_ += n;
  if (nFlushStep_ > 0 && nUnflushed_ >= nFlushStep_) {
    nUnflushed_ = 0;
    ask_flush(fd);
  }
  if (nPending_ < nStep_) return false;
  nPending_ = 0;
  // The whole file (length 0: to its end): pages already written back or under way are skipped.
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
}

// The thread is made on the first ask and holds a raw pointer to the Flusher, which lives until
// finish has joined it. If the thread cannot be made, nFlushStep_ becomes 0, so wrote never asks
// again.
void EarlyWriteback::ask_flush(int fd) {
  if (!pFlusher_) {
    pFlusher_ = std::make_unique<Flusher>();
    try {
      pFlusher_->thread = std::thread([pFlusher = pFlusher_.get()] { pFlusher->run(); });
    } catch (const std::system_error&) {
      // No thread: no flushes, the fsync does it all.
      pFlusher_.reset();
      nFlushStep_ = 0;
      return;
    }
  }
  const std::lock_guard<std::mutex> lock(pFlusher_->mutex);
  pFlusher_->fd = fd;
  pFlusher_->bAsked = true;
  pFlusher_->asked.notify_one();
}

// Setting bStop under the lock and then joining waits for any flush still asked for. The error and
// the flush count are taken only when a thread ran; otherwise the result is 0 and flushes() keeps
// its last value.
int EarlyWriteback::finish() {
  int error = 0;
  if (pFlusher_) {
    {
      const std::lock_guard<std::mutex> lock(pFlusher_->mutex);
      pFlusher_->bStop = true;
    }
    pFlusher_->asked.notify_one();
    pFlusher_->thread.join();
    error = pFlusher_->error;
    nFlushes_ = pFlusher_->nDone;
    pFlusher_.reset();
  }
  nPending_ = 0;
  nUnflushed_ = 0;
  return error;
}

void fail_replace_after(int n) {
  gFailReplaceAfter = n;
}

}  // namespace rt
