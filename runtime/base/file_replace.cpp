// Output files: the resolution of an output path to what its bytes reach, files that replace
// their old version whole through temporaries named after their writing process, and the commit
// of a data file with its companion. Defines what runtime/base/file_replace.h declares.
#include "runtime/base/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/base/stop_signals.h"

namespace rt {

namespace {

int gFailReplaceAfter = 0;
CommitKill gKillAt = CommitKill::kOff;
std::function<void()> gBetweenRenames;
int gCommitWaitMs = kCommitWaitSeconds * 1000;

// The folders this process swept (make_temporary_beside): each once.
std::mutex gSweptMutex;
std::set<std::string>* gpSwept = nullptr;

// The system's own limit of links followed in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// The file system type of /proc (PROC_SUPER_MAGIC): its links under PID/fd name descriptors.
constexpr long kProcMagic = 0x9fa0;
// The suffix of a commit's marker after its data temporary's name.
constexpr std::string_view kMarkerSuffix = ".commit";
// The suffix of the old companion kept during a commit, after its data temporary's name.
constexpr std::string_view kOldSuffix = ".old";
// The suffix of a data set's lock file after its data file's name (with a dot before).
constexpr std::string_view kLockSuffix = ".vulock";

// Closes a descriptor when it goes (-1: none).
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

// Takes the exclusive lock of the open file fd without waiting (flock; EINTR retried).
bool try_lock(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Whether zPath still names the file open at fd (a sweep may have removed it meanwhile).
bool names_file(const std::string& zPath, int fd) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::lstat(zPath.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string folder_of(const std::string& zPath) {
  const std::string zFolder = std::filesystem::path(zPath).parent_path().string();
  return zFolder.empty() ? "." : zFolder;
}

std::string reason(int error) {
  return std::strerror(error);
}

// Flushes a folder's entries (renames, new files) to the disk; what fails is left to the files'
// own syncs.
void sync_folder(const std::string& zFolder) {
  const int fd = ::open(zFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void kill_here(CommitKill stage) {
  if (gKillAt == stage) ::raise(SIGKILL);
}

// The descriptor of this process that a link of /proc names (its folder /proc/PID/fd or
// /proc/PID/task/TID/fd, PID this process); -1 for any other link of /proc.
int own_descriptor(const std::string& zLink) {
  char aReal[PATH_MAX];
  if (::realpath(folder_of(zLink).c_str(), aReal) == nullptr) return -1;
  const std::string zOwn = "/proc/" + std::to_string(::getpid());
  const std::string_view zFolder(aReal);
  if (!zFolder.starts_with(zOwn + "/") || !zFolder.ends_with("/fd")) return -1;
  const std::string_view zMiddle =
      zFolder.substr(zOwn.size(), zFolder.size() - zOwn.size() - 3);  // "" or "/task/TID"
  if (!zMiddle.empty() && !zMiddle.starts_with("/task/")) return -1;
  const std::string zName = std::filesystem::path(zLink).filename().string();
  if (zName.empty() || zName.size() > 9) return -1;
  int fd = 0;
  for (const char c : zName) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

// A link of /proc: the descriptor of this process it names, when that is open for writing.
bool resolve_descriptor(const std::string& zLink, OutputTarget* pTarget, std::string* pzError) {
  const int fd = own_descriptor(zLink);
  if (fd < 0) {
    *pzError = zLink + " names an open file of another process";
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    *pzError =
        zLink + " names descriptor " + std::to_string(fd) + ", which is not open for writing";
    return false;
  }
  pTarget->kind = OutputTarget::Kind::kDescriptor;
  pTarget->zPath = zLink;
  pTarget->fd = fd;
  return true;
}

// Whether the link `zLink` (its lstat in `link`), found in the folder `zFolder`, may be followed:
// not when the folder is sticky, every user may write it, and the link belongs neither to this
// user nor to the folder's owner (another user's link planted in /tmp), as the system's own
// protection of such links has it.
bool may_follow(const std::string& zLink, const std::string& zFolder, const struct stat& link,
                std::string* pzError) {
  struct stat folder {};
  if (::stat(zFolder.c_str(), &folder) != 0) return true;
  const mode_t kShared = S_ISVTX | S_IWOTH;
  if ((folder.st_mode & kShared) != kShared || link.st_uid == ::geteuid() ||
      link.st_uid == folder.st_uid) {
    return true;
  }
  *pzError = "the symbolic link " + zLink + " belongs to another user in the shared folder " +
             zFolder + " and is not followed";
  return false;
}

// Whether a folder is on /proc, where links under PID/fd name descriptors.
bool on_proc(const std::string& zFolder) {
  struct statfs where {};
  return ::statfs(zFolder.c_str(), &where) == 0 && static_cast<long>(where.f_type) == kProcMagic;
}

// The names of a path's components, in order (empty ones, of doubled slashes, dropped).
std::vector<std::string> path_components(std::string_view zPath) {
  std::vector<std::string> aName;
  size_t iStart = 0;
  while (iStart <= zPath.size()) {
    size_t iEnd = zPath.find('/', iStart);
    if (iEnd == std::string_view::npos) iEnd = zPath.size();
    if (iEnd > iStart) aName.emplace_back(zPath.substr(iStart, iEnd - iStart));
    iStart = iEnd + 1;
  }
  return aName;
}

std::string joined(const std::string& zFolder, const std::string& zName) {
  if (zFolder.empty()) return zName;
  return zFolder == "/" ? "/" + zName : zFolder + "/" + zName;
}

// The folder above `zFolder`, a path without links (so that ".." is its parent as written):
// "" is the current folder, "/" its own parent.
std::string parent_of(const std::string& zFolder) {
  if (zFolder == "/") return zFolder;
  const size_t iSlash = zFolder.rfind('/');
  const std::string zLast = iSlash == std::string::npos ? zFolder : zFolder.substr(iSlash + 1);
  if (zFolder.empty() || zLast == "..") return joined(zFolder, "..");
  if (iSlash == std::string::npos) return std::string();
  return iSlash == 0 ? std::string("/") : zFolder.substr(0, iSlash);
}

// A component of an output path that lstat did not find (`error`), zNow in the folder zFolder:
// a new file when it is the last (bLast) and its folder is there, else the reason.
bool resolve_missing(const std::string& zPath, const std::string& zNow, const std::string& zFolder,
                     bool bLast, int error, OutputTarget* pTarget, std::string* pzError) {
  if (error != ENOENT) {
    *pzError = "cannot reach " + zNow + ": " + reason(error);
    return false;
  }
  if (bLast && on_proc(zFolder)) {
    // A descriptor that is not open (/dev/fd/7 with 7 closed) is no file to make.
    *pzError = zPath + " names a descriptor that is not open";
    return false;
  }
  struct stat folder {};
  if (!bLast || ::stat(zFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    *pzError = "the folder " + (bLast ? zFolder : zNow) + " does not exist";
    return false;
  }
  pTarget->kind = OutputTarget::Kind::kFile;
  pTarget->zPath = zNow;
  return true;
}

// Reads the link zNow and puts its components before those still to walk (*pTodo, the next
// last); an absolute link starts *pzDone again from "/". false, the reason in *pzError, when
// the link cannot be read or leads to "/" alone.
bool follow_link(const std::string& zNow, std::string* pzDone, std::vector<std::string>* pTodo,
                 std::string* pzError) {
  std::string zLink(static_cast<size_t>(PATH_MAX), '\0');
  const ssize_t n = ::readlink(zNow.c_str(), zLink.data(), zLink.size());
  if (n < 0 || n == static_cast<ssize_t>(zLink.size())) {
    *pzError =
        "cannot read the symbolic link " + zNow + ": " + reason(n < 0 ? errno : ENAMETOOLONG);
    return false;
  }
  zLink.resize(static_cast<size_t>(n));
  if (!zLink.empty() && zLink.front() == '/') *pzDone = "/";
  const std::vector<std::string> aLink = path_components(zLink);
  pTodo->insert(pTodo->end(), aLink.rbegin(), aLink.rend());
  if (pTodo->empty()) {
    *pzError = zNow + " is a folder";
    return false;
  }
  return true;
}

// The last component of an output path, found (lstat in `info`, not a link) at zNow: the target,
// or false with the reason.
bool resolve_found(const std::string& zNow, const struct stat& info, OutputTarget* pTarget,
                   std::string* pzError) {
  if (S_ISREG(info.st_mode)) {
    // A file its owner may not write is one someone protected: it is kept, not replaced.
    if ((info.st_mode & S_IWUSR) == 0) {
      *pzError = zNow + " is write-protected (its owner may not write it) and is kept";
      return false;
    }
    pTarget->kind = OutputTarget::Kind::kFile;
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    pTarget->kind = OutputTarget::Kind::kStream;
  } else if (S_ISDIR(info.st_mode)) {
    *pzError = zNow + " is a folder";
    return false;
  } else {
    *pzError = zNow + " is neither a regular file, a pipe nor a character device";
    return false;
  }
  pTarget->zPath = zNow;
  return true;
}

// Makes an empty temporary beside the resolved `zTarget` with the target's permissions (see
// make_temporary_beside), without looking at the folder's other temporaries.
int make_temporary_in(const std::string& zTarget, std::string* pzPath, std::string* pzError) {
  const std::string zFolder = folder_of(zTarget);
  const std::string zName =
      (std::filesystem::path(zFolder) / ("." + std::filesystem::path(zTarget).filename().string() +
                                         ".vu" + std::to_string(::getpid()) + ".XXXXXX"))
          .string();
  std::string zTemplate;
  int fd = -1;
  // The writer's lock goes on at once; a sweep that took the new file first (between its making
  // and the lock) removed it, and another is made.
  for (int nTry = 0; fd < 0; ++nTry) {
    zTemplate = zName;
    fd = make_noted_temporary(zTemplate, O_CLOEXEC);
    if (fd < 0) {
      *pzError = "cannot make a temporary file in the folder " + zFolder + ": " + reason(errno);
      return -1;
    }
    if (!try_lock(fd) || !names_file(zTemplate, fd)) {
      ::close(fd);
      fd = -1;
      if (nTry == 8) {
        *pzError = "cannot make a temporary file in the folder " + zFolder +
                   ": another run removed it each time";
        return -1;
      }
    }
  }
  // mkstemp makes the file private: it gets the permissions of any new file, or those of the file
  // it replaces. A group that cannot be kept gets no more than a new file would give it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t kNew = 0666 & ~mask;
  mode_t mode = kNew;
  struct stat old {};
  struct stat now {};
  if (::lstat(zTarget.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fstat(fd, &now) == 0) {
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
      }
      (void)::fstat(fd, &now);
    }
    mode = old.st_mode & 0777;
    if (now.st_gid != old.st_gid) mode = (mode & ~S_IRWXG) | (mode & kNew & S_IRWXG);
  }
  ::fchmod(fd, mode);
  *pzPath = zTemplate;
  return fd;
}

// Replaces the resolved regular file (or none) `zPath` by `zText` through a temporary beside it;
// bCleanFolder: the folder's stale temporaries first (make_temporary_beside).
bool replace_resolved(const std::string& zPath, std::string_view zText, bool bCleanFolder,
                      std::string* pzError) {
  std::string zTemp;
  const int fd = bCleanFolder ? make_temporary_beside(zPath, &zTemp, pzError)
                              : make_temporary_in(zPath, &zTemp, pzError);
  if (fd < 0) return false;
  const auto fail = [&](const char* zWhat, int error) {
    *pzError = std::string(zWhat) + ": " + reason(error);
    ::close(fd);
    ::unlink(zTemp.c_str());
    return false;
  };
  if (gFailReplaceAfter > 0 && --gFailReplaceAfter == 0) {
    // Half the bytes reach the file, then the disk is full.
    const std::string_view zHalf = zText.substr(0, zText.size() / 2);
    if (::write(fd, zHalf.data(), zHalf.size()) < 0) return fail("cannot write", errno);
    return fail("cannot write", ENOSPC);
  }
  if (!write_synced(fd, zText)) return fail("cannot write", errno);
  // The lock stays on (a second descriptor of the same open file) until the rename is done.
  const Descriptor held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(zTemp.c_str());
    *pzError = "cannot write: " + reason(error);
    return false;
  }
  if (std::rename(zTemp.c_str(), zPath.c_str()) != 0) {
    const int error = errno;
    ::unlink(zTemp.c_str());
    *pzError = "cannot rename the new file into place: " + reason(error);
    return false;
  }
  // The rename itself reaches the disk with the folder.
  sync_folder(folder_of(zPath));
  return true;
}

// The target file name of a temporary's name (".NAME.vuPID.XXXXXX" and a suffix): NAME.
std::string temporary_target_name(std::string_view zName) {
  for (const std::string_view zSuffix : {".meta", ".old", ".commit"}) {
    if (zName.ends_with(zSuffix)) {
      zName.remove_suffix(zSuffix.size());
      break;
    }
  }
  zName.remove_suffix(7);  // ".XXXXXX"
  zName.remove_suffix(zName.size() - zName.rfind(".vu"));
  return std::string(zName.substr(1));
}

// Opens the file zPath to take its lock: for writing where this process may (a lock over NFS
// needs it), else for reading. -1 when it cannot be opened or is no regular file.
int open_to_lock(const std::string& zPath) {
  int fd = ::open(zPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY)) {
    fd = ::open(zPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// What the lock of one of this system's files says of its writer (the lock rule): never its pid.
enum class Writer {
  kEnded,    // this run took the lock: the writer ended (or let the file go); the lock is held
  kLive,     // another open file holds the lock: a live writer, in any PID namespace or host
  kUntried,  // the lock cannot be tried (another user's file, unreadable, a lock refused)
  kAbsent,   // the name names no file now, or another than the one opened (removed meanwhile)
};

// Tries the lock of the file zPath without waiting; on kEnded *pHeld keeps it while the caller
// completes or removes the file.
Writer writer_of(const std::string& zPath, Descriptor* pHeld) {
  const int fd = open_to_lock(zPath);
  if (fd < 0) return errno == ENOENT ? Writer::kAbsent : Writer::kUntried;
  pHeld->reset(fd);
  if (!try_lock(fd)) return errno == EWOULDBLOCK ? Writer::kLive : Writer::kUntried;
  return names_file(zPath, fd) ? Writer::kEnded : Writer::kAbsent;
}

// A commit that a dead writer left and this run could not complete: the data file's name and
// why.
struct Pending {
  std::string zDataName;
  std::string zWhy;
};

// The data set lock's path for the resolved data file zDataTarget: ".NAME.vulock" beside it.
std::string data_set_lock_path(const std::string& zDataTarget) {
  const std::filesystem::path target(zDataTarget);
  return (target.parent_path() / ("." + target.filename().string() + std::string(kLockSuffix)))
      .string();
}

// The lock of a data set (lock_data_set): its file goes when the lock does, removed before the
// lock is let go, so that a run that waited on it finds it gone and makes it anew.
struct DataSetLock {
  Descriptor fd;
  std::string zPath;
  DataSetLock() = default;
  DataSetLock(const DataSetLock&) = delete;
  DataSetLock& operator=(const DataSetLock&) = delete;
  ~DataSetLock() {
    if (fd.get() >= 0) ::unlink(zPath.c_str());
  }
};

// What lock_data_set got.
enum class Taken {
  kTaken,   // the lock is held in *pLock
  kHeld,    // another run held it for the whole wait (it commits the data set now)
  kFailed,  // the lock file can be neither made nor opened (a folder this run may not write)
};

// Opens the lock file zLock of a data set, made when missing; for reading alone where this run
// may not write it (another user's lock file: a lock needs no more). -1, errno set, when neither.
int open_data_set_lock(const std::string& zLock) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int fd = ::open(zLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666 & ~mask);
  if (fd >= 0 || (errno != EACCES && errno != EROFS)) return fd;
  const int error = errno;
  const int fdRead = ::open(zLock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fdRead < 0) errno = error;
  return fdRead;
}

// Takes the lock of the data set whose data file is zDataTarget into *pLock, waiting at most
// waitMs for another run's commit of it to end. Not kTaken: why in *pzError.
Taken lock_data_set(const std::string& zDataTarget, int waitMs, DataSetLock* pLock,
                    std::string* pzError) {
  const std::string zLock = data_set_lock_path(zDataTarget);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    Descriptor held(open_data_set_lock(zLock));
    if (held.get() < 0) {
      *pzError = "cannot make the lock file " + zLock + ": " + reason(errno);
      return Taken::kFailed;
    }
    if (try_lock(held.get())) {
      if (names_file(zLock, held.get())) {
        pLock->zPath = zLock;
        pLock->fd.reset(held.get());
        held.release();
        return Taken::kTaken;
      }
      continue;  // its holder removed it as it let go: made anew
    }
    if (errno != EWOULDBLOCK) {
      *pzError = "cannot lock " + zLock + ": " + reason(errno);
      return Taken::kFailed;
    }
    if (std::chrono::steady_clock::now() >= end) {
      *pzError = "another run is writing " + zDataTarget + " (its lock " + zLock +
                 " was still held after " + std::to_string(waitMs / 1000) + " seconds)";
      return Taken::kHeld;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Completes the commit whose marker zMarkerName (in zFolder) a dead writer left; the caller holds
// the marker's lock and the data set's. true when the pair is in place and the marker gone, else
// false with why it stays in *pzWhy. A marker that cannot be read whole was being written when its
// writer died, unless the old companion beside it shows that the renames had begun: the marker goes
// in the first case (the pair is still the old one) and stays, with every file it names, in the
// second.
bool complete_commit(const std::string& zFolder, const std::string& zMarkerName,
                     std::string* pzWhy) {
  const auto stuck = [pzWhy](std::string zWhy) {
    *pzWhy = std::move(zWhy);
    return false;
  };
  const std::filesystem::path folder(zFolder);
  const std::string zMarker = (folder / zMarkerName).string();
  const std::string zDataTemp = zMarker.substr(0, zMarker.size() - kMarkerSuffix.size());
  const std::string zOld = zDataTemp + std::string(kOldSuffix);
  const std::string zDataTarget = (folder / temporary_target_name(zMarkerName)).string();
  std::ifstream in(zMarker, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json marker = nlohmann::json::parse(text.str(), nullptr, false);
  if (marker.is_discarded() || !marker.is_object() || !marker.contains("companion") ||
      !marker["companion"].is_string() || !marker.contains("text") || !marker["text"].is_string()) {
    struct stat old {};
    if (::lstat(zOld.c_str(), &old) == 0) {
      return stuck("its commit marker " + zMarker + " is damaged after the renames began");
    }
    if (::unlink(zMarker.c_str()) != 0)
      return stuck("cannot remove " + zMarker + ": " + reason(errno));
    return true;
  }
  struct stat data {};
  if (::lstat(zDataTemp.c_str(), &data) == 0 && S_ISREG(data.st_mode)) {
    // The data were not renamed yet: the companion may or may not be in place; it gets the
    // marker's text again, then the data follow, in the commit's order. The companion is named
    // from the marker's folder (an absolute name from older markers stays as it is).
    const std::string zCompanion = (folder / marker["companion"].get<std::string>()).string();
    std::string zError;
    if (!replace_resolved(zCompanion, marker["text"].get<std::string>(), false, &zError)) {
      return stuck("cannot complete its metadata " + zCompanion + ": " + zError);
    }
    if (std::rename(zDataTemp.c_str(), zDataTarget.c_str()) != 0) {
      return stuck("cannot rename " + zDataTemp + " into place: " + reason(errno));
    }
    sync_folder(zFolder);
  }
  ::unlink(zOld.c_str());
  if (::unlink(zMarker.c_str()) != 0 && errno != ENOENT) {
    return stuck("cannot remove its commit marker " + zMarker + ": " + reason(errno));
  }
  return true;
}

// A file of this system found in a folder (temporaries_in).
struct Found {
  enum class Kind {
    kTemporary,    // a temporary, a companion's, an old companion or a commit marker
    kDataSetLock,  // a data set's lock file (".NAME.vulock")
  };
  std::string zName;
  Kind kind;
};

// This system's temporaries and data set locks in zFolder.
std::vector<Found> temporaries_in(const std::string& zFolder) {
  namespace fs = std::filesystem;
  std::vector<Found> aFound;
  std::error_code ec;
  fs::directory_iterator it(zFolder, ec);
  if (ec) return aFound;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string zName = it->path().filename().string();
    if (is_temporary_name(zName, nullptr)) {
      aFound.push_back({std::move(zName), Found::Kind::kTemporary});
    } else if (zName.starts_with('.') && zName.ends_with(kLockSuffix)) {
      aFound.push_back({std::move(zName), Found::Kind::kDataSetLock});
    }
  }
  return aFound;
}

// Where a commit marker found in a folder stands (settle_commit).
struct MarkerState {
  enum class Kind {
    kCompleted,   // its writer had ended: this run completed the commit (or dropped a marker
                  // caught half written) and the marker is gone
    kGone,        // the marker went meanwhile (another run completed it)
    kLiveWriter,  // its lock is held: the writer lives
    kUnderWay,    // another run holds the data set's lock: it commits now, this one first
    kStuck,       // its writer ended, and this run cannot complete the commit (zWhy)
  };
  Kind kind;
  std::string zWhy;  // kStuck, kUnderWay: why
};

// Settles the commit marker zName of zFolder: the data set's lock first (unless the caller holds
// it, bDataSetLocked; waiting at most waitMs for a run that commits the data set now), then the
// marker's own. A live committer holds the data set's lock from before its marker is made until
// the marker is gone, so a marker found under that lock is a dead writer's; its own lock tells
// no more than that, but a marker that cannot even be opened (another user's) cannot be completed
// and is left alone.
MarkerState settle_commit(const std::string& zFolder, const std::string& zName, bool bDataSetLocked,
                          int waitMs) {
  using Kind = MarkerState::Kind;
  const std::string zPath = (std::filesystem::path(zFolder) / zName).string();
  DataSetLock dataSet;
  std::string zWhy;
  if (!bDataSetLocked) {
    const std::string zData =
        (std::filesystem::path(zFolder) / temporary_target_name(zName)).string();
    switch (lock_data_set(zData, waitMs, &dataSet, &zWhy)) {
      case Taken::kTaken:
        break;
      case Taken::kHeld:
        return {Kind::kUnderWay, zWhy};
      case Taken::kFailed:
        return {Kind::kStuck, zWhy};
    }
  }
  Descriptor held;
  switch (writer_of(zPath, &held)) {
    case Writer::kLive:
      return {Kind::kLiveWriter, ""};
    case Writer::kAbsent:
      return {Kind::kGone, ""};
    case Writer::kUntried:
      return {Kind::kStuck,
              "its commit marker " + zPath + " cannot be opened or locked by this user"};
    case Writer::kEnded:
      break;
  }
  struct stat info {};
  if (::fstat(held.get(), &info) != 0 || info.st_uid != ::geteuid()) {
    return {Kind::kStuck, "its commit marker " + zPath + " belongs to another user (uid " +
                              std::to_string(info.st_uid) + ")"};
  }
  if (!complete_commit(zFolder, zName, &zWhy)) return {Kind::kStuck, zWhy};
  return {Kind::kCompleted, ""};
}

// Settles the commit markers among aFound (of zFolder; only those of zOnlyData's data file when
// not empty; bDataSetLocked: the caller holds that data set's lock; waitMs: how long to wait for a
// run that commits one of them now). Adds to *pKeep the names of every marker left and of the
// files it names, which the cleanup must leave, and to *pPending those of dead writers that could
// not be completed and, when it waited (waitMs > 0), those still under way after the wait. The
// number completed.
int recover_in(const std::string& zFolder, const std::vector<Found>& aFound,
               const std::string& zOnlyData, bool bDataSetLocked, int waitMs,
               std::set<std::string>* pKeep, std::vector<Pending>* pPending) {
  int nDone = 0;
  for (const Found& found : aFound) {
    const std::string& zName = found.zName;
    if (found.kind != Found::Kind::kTemporary || !zName.ends_with(kMarkerSuffix)) continue;
    const std::string zDataName = temporary_target_name(zName);
    if (!zOnlyData.empty() && zDataName != zOnlyData) continue;
    const MarkerState state = settle_commit(zFolder, zName, bDataSetLocked, waitMs);
    switch (state.kind) {
      case MarkerState::Kind::kCompleted:
        ++nDone;
        continue;
      case MarkerState::Kind::kGone:
        continue;
      case MarkerState::Kind::kStuck:
        if (pPending != nullptr) pPending->push_back({zDataName, state.zWhy});
        break;
      case MarkerState::Kind::kUnderWay:
        // A reader that waited in vain must not read the pair half replaced.
        if (pPending != nullptr && waitMs > 0) pPending->push_back({zDataName, state.zWhy});
        break;
      case MarkerState::Kind::kLiveWriter:
        break;
    }
    if (pKeep != nullptr) {
      const std::string zDataTemp = zName.substr(0, zName.size() - kMarkerSuffix.size());
      pKeep->insert(zName);
      pKeep->insert(zDataTemp);
      pKeep->insert(zDataTemp + std::string(kOldSuffix));
    }
  }
  return nDone;
}

// Completes the dead writers' commits in zFolder (see recover_in), then removes every other
// temporary whose writer ended, and every data set lock nobody holds; the number removed.
int sweep_folder(const std::string& zFolder, std::vector<Pending>* pPending) {
  const std::vector<Found> aFound = temporaries_in(zFolder);
  std::set<std::string> aKeep;
  recover_in(zFolder, aFound, "", false, 0, &aKeep, pPending);
  int nRemoved = 0;
  for (const Found& found : aFound) {
    if (aKeep.count(found.zName) != 0 || found.zName.ends_with(kMarkerSuffix)) continue;
    const std::string zPath = (std::filesystem::path(zFolder) / found.zName).string();
    // A data set's lock that a killed run left goes as its holder would have removed it; a
    // temporary goes once its writer ended. Both only under their lock, taken here.
    Descriptor held;
    if (writer_of(zPath, &held) == Writer::kEnded && ::unlink(zPath.c_str()) == 0) ++nRemoved;
  }
  return nRemoved;
}

}  // namespace

bool resolve_output(const std::string& zPath, OutputTarget* pTarget, std::string* pzError) {
  // The path is walked a component at a time, as the system walks it, so that every link on the
  // way (a folder's as well as the file's) meets the rule of shared folders. zDone is the path
  // walked so far, without links; aTodo the components still to walk, the next last.
  std::vector<std::string> aTodo = path_components(zPath);
  std::reverse(aTodo.begin(), aTodo.end());
  std::string zDone = !zPath.empty() && zPath.front() == '/' ? "/" : "";
  int nLinks = 0;
  while (!aTodo.empty()) {
    const std::string zName = std::move(aTodo.back());
    aTodo.pop_back();
    const bool bLast = aTodo.empty();
    if (zName == "." || zName == "..") {
      if (zName == "..") zDone = parent_of(zDone);
      if (bLast) break;
      continue;
    }
    const std::string zNow = joined(zDone, zName);
    const std::string zFolder = zDone.empty() ? "." : zDone;
    struct stat info {};
    if (::lstat(zNow.c_str(), &info) != 0) {
      return resolve_missing(zPath, zNow, zFolder, bLast, errno, pTarget, pzError);
    }
    if (S_ISLNK(info.st_mode)) {
      if (++nLinks > kMaxLinks) {
        *pzError = zPath + ": " + reason(ELOOP);
        return false;
      }
      const bool bProc = on_proc(zFolder);
      if (bProc && bLast) return resolve_descriptor(zNow, pTarget, pzError);
      if (!bProc && !may_follow(zNow, zFolder, info, pzError)) return false;
      if (!follow_link(zNow, &zDone, &aTodo, pzError)) return false;
      continue;
    }
    if (bLast) return resolve_found(zNow, info, pTarget, pzError);
    if (!S_ISDIR(info.st_mode)) {
      *pzError = zNow + " is not a folder";
      return false;
    }
    zDone = zNow;
  }
  *pzError = zPath.empty() ? std::string("no path given") : zPath + " is a folder";
  return false;
}

bool same_output_file(const std::string& zA, const std::string& zB) {
  struct stat a {};
  struct stat b {};
  const bool bA = ::stat(zA.c_str(), &a) == 0;
  const bool bB = ::stat(zB.c_str(), &b) == 0;
  if (bA && bB) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  if (bA || bB) return false;
  // Neither made yet: the same when both paths lead to one new file.
  OutputTarget targetA;
  OutputTarget targetB;
  std::string zError;
  if (!resolve_output(zA, &targetA, &zError) || !resolve_output(zB, &targetB, &zError) ||
      targetA.kind != OutputTarget::Kind::kFile || targetB.kind != OutputTarget::Kind::kFile) {
    return false;
  }
  std::error_code ec;
  const auto absolute = [&ec](const std::string& z) {
    return std::filesystem::absolute(z, ec).lexically_normal();
  };
  return absolute(targetA.zPath) == absolute(targetB.zPath);
}

int open_output_in_place(const OutputTarget& target, std::string* pzError) {
  if (target.kind != OutputTarget::Kind::kFile) return open_output_stream(target, pzError);
  int fd = -1;
  do {
    fd = ::open(target.zPath.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) *pzError = "cannot open " + target.zPath + ": " + reason(errno);
  return fd;
}

int open_output_stream(const OutputTarget& target, std::string* pzError) {
  if (target.kind == OutputTarget::Kind::kDescriptor) {
    const int fd = ::fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) *pzError = "cannot write to " + target.zPath + ": " + reason(errno);
    return fd;
  }
  int fd = -1;
  do {
    fd = ::open(target.zPath.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *pzError = "cannot open " + target.zPath + ": " + reason(errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
    ::close(fd);
    *pzError = target.zPath + " is no longer a pipe or a character device";
    return -1;
  }
  return fd;
}

bool is_temporary_name(std::string_view zName, long* pPid) {
  for (const std::string_view zSuffix : {".meta", ".old", ".commit"}) {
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

int recover_commits(const std::string& zFolder) {
  return recover_in(zFolder, temporaries_in(zFolder), "", false, 0, nullptr, nullptr);
}

bool complete_pending_commit(const std::string& zDataTarget, std::string* pzError) {
  const std::string zFolder = folder_of(zDataTarget);
  const std::string zName = std::filesystem::path(zDataTarget).filename().string();
  std::vector<Pending> aPending;
  recover_in(zFolder, temporaries_in(zFolder), zName, false, gCommitWaitMs, nullptr, &aPending);
  if (aPending.empty()) return true;
  *pzError = aPending.front().zWhy;
  return false;
}

int remove_stale_temporaries(const std::string& zFolder) {
  // The commits a killed run began are completed first: their temporaries are the new pair.
  return sweep_folder(zFolder, nullptr);
}

int make_temporary_beside(const std::string& zTarget, std::string* pzPath, std::string* pzError) {
  sweep_once(folder_of(zTarget));
  return make_temporary_in(zTarget, pzPath, pzError);
}

void sweep_once(const std::string& zFolder) {
  {
    const std::lock_guard<std::mutex> lock(gSweptMutex);
    if (gpSwept == nullptr) gpSwept = new std::set<std::string>;  // kept to the process's end
    if (!gpSwept->insert(zFolder).second) return;
  }
  remove_stale_temporaries(zFolder);
}

bool write_all(int fd, std::string_view zText) {
  for (size_t iDone = 0; iDone < zText.size();) {
    const ssize_t n = ::write(fd, zText.data() + iDone, zText.size() - iDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    iDone += static_cast<size_t>(n);
  }
  return true;
}

bool write_synced(int fd, std::string_view zText) {
  return write_all(fd, zText) && ::fsync(fd) == 0;
}

bool replace_file(const std::string& zPath, std::string_view zText, std::string* pzError) {
  OutputTarget target;
  if (!resolve_output(zPath, &target, pzError)) return false;
  if (target.kind == OutputTarget::Kind::kFile) {
    return replace_resolved(target.zPath, zText, true, pzError);
  }
  // A pipe, a device or a descriptor: the text goes in place, as it is; nothing to sync.
  const int fd = open_output_stream(target, pzError);
  if (fd < 0) return false;
  const bool bWritten = write_all(fd, zText);
  const int error = errno;
  if (::close(fd) != 0 && bWritten) {
    *pzError = "cannot write: " + reason(errno);
    return false;
  }
  if (!bWritten) *pzError = "cannot write: " + reason(error);
  return bWritten;
}

bool commit_pair(const std::string& zDataTemp, const std::string& zDataTarget,
                 const std::string& zCompanionTarget, std::string_view zCompanionText,
                 std::string* pzError) {
  const CommitGuard guard;  // a stopping signal waits for the commit
  const std::string zDataFolder = folder_of(zDataTarget);
  const std::string zCompanionFolder = folder_of(zCompanionTarget);
  const std::string zMarker = zDataTemp + std::string(kMarkerSuffix);
  const std::string zCompanionOld = zDataTemp + std::string(kOldSuffix);
  std::string zCompanionTemp;
  bool bOldMade = false;
  // Leaves the old pair: removes whatever this commit made.
  const auto fail = [&](const std::string& zWhy) {
    *pzError = zWhy;
    for (const std::string* pz :
         std::initializer_list<const std::string*>{&zCompanionTemp, &zDataTemp}) {
      if (!pz->empty()) ::unlink(pz->c_str());
    }
    if (bOldMade) ::unlink(zCompanionOld.c_str());
    ::unlink(zMarker.c_str());
    return false;
  };
  // One commit of a data set at a time: a second run's waits for this one to end, so that the
  // pair left is one run's whole pair. A commit a dead writer left of the same data set is
  // completed first, so that it cannot later replace this one.
  DataSetLock dataSet;
  if (lock_data_set(zDataTarget, gCommitWaitMs, &dataSet, pzError) != Taken::kTaken) {
    return fail(*pzError);
  }
  // One that cannot be completed (another user's) stops this commit: its completion, later,
  // would put the older pair back over this one.
  std::vector<Pending> aStuck;
  recover_in(zDataFolder, temporaries_in(zDataFolder),
             std::filesystem::path(zDataTarget).filename().string(), true, 0, nullptr, &aStuck);
  if (!aStuck.empty()) {
    return fail(
        "a run that stopped while it replaced the data set left a commit this run "
        "cannot complete (" +
        aStuck.front().zWhy + ")");
  }
  const int fd = make_temporary_beside(zCompanionTarget, &zCompanionTemp, pzError);
  if (fd < 0) return fail(*pzError);
  const Descriptor companionHeld(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!write_synced(fd, zCompanionText)) {
    const int error = errno;
    ::close(fd);
    return fail("cannot write the metadata file: " + reason(error));
  }
  if (::close(fd) != 0) return fail("cannot write the metadata file: " + reason(errno));
  kill_here(CommitKill::kBeforeMarker);

  // The marker reaches the disk, its name with it, before anything is renamed. It names the
  // companion from its own folder, so that a folder moved whole completes its own pair.
  nlohmann::json marker;
  std::error_code ec;
  const std::filesystem::path companion = std::filesystem::absolute(zCompanionTarget, ec);
  const std::filesystem::path relative = companion.lexically_normal().lexically_relative(
      std::filesystem::absolute(zDataFolder, ec).lexically_normal());
  marker["companion"] = relative.empty() ? companion.string() : relative.string();
  marker["text"] = std::string(zCompanionText);
  Descriptor markerHeld;
  for (int nTry = 0; markerHeld.get() < 0; ++nTry) {
    const int fdMarker =
        ::open(zMarker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fdMarker < 0) return fail("cannot write the commit marker: " + reason(errno));
    markerHeld.reset(fdMarker);
    // A sweep that took the new marker before its lock removed it: it is made again.
    if (!try_lock(fdMarker) || !names_file(zMarker, fdMarker)) {
      markerHeld.reset();
      if (nTry == 8) return fail("cannot write the commit marker: another run removed it");
    }
  }
  if (!write_synced(markerHeld.get(), marker.dump())) {
    return fail("cannot write the commit marker: " + reason(errno));
  }
  sync_folder(zDataFolder);
  kill_here(CommitKill::kBeforeRenames);

  // The companion first, then the data: each rename replaces its file whole. The old companion
  // is kept beside the marker (a hard link, or a copy where links fail; an empty file when there
  // is none) until the data are in place, so that data that cannot be renamed leave the old pair,
  // not the old data with the new companion. It reaches the disk before the first rename: a
  // marker found damaged with it beside has had renames begun.
  const bool bKeptOld = ::link(zCompanionTarget.c_str(), zCompanionOld.c_str()) == 0 ||
                        (std::filesystem::exists(zCompanionTarget, ec) &&
                         std::filesystem::copy_file(zCompanionTarget, zCompanionOld, ec));
  Descriptor oldHeld(bKeptOld ? open_to_lock(zCompanionOld)
                              : ::open(zCompanionOld.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                       S_IRUSR | S_IWUSR));
  if (oldHeld.get() < 0) return fail("cannot keep the old metadata file: " + reason(errno));
  bOldMade = true;
  try_lock(oldHeld.get());
  sync_folder(zDataFolder);
  if (std::rename(zCompanionTemp.c_str(), zCompanionTarget.c_str()) != 0) {
    return fail("cannot rename the new data set into place: " + reason(errno));
  }
  zCompanionTemp.clear();
  kill_here(CommitKill::kBetweenRenames);
  if (gBetweenRenames) {
    const std::function<void()> action = std::move(gBetweenRenames);
    gBetweenRenames = nullptr;
    action();
  }
  if (std::rename(zDataTemp.c_str(), zDataTarget.c_str()) != 0) {
    const std::string zWhy = "cannot rename the new data set into place: " + reason(errno);
    if (!bKeptOld) {
      ::unlink(zCompanionTarget.c_str());
    } else if (std::rename(zCompanionOld.c_str(), zCompanionTarget.c_str()) != 0) {
      std::filesystem::copy_file(zCompanionOld, zCompanionTarget,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    sync_folder(zCompanionFolder);
    return fail(zWhy);
  }
  // The renames reach the disk with their folders before the marker goes: a crash before that
  // finds the marker and completes the commit again.
  sync_folder(zDataFolder);
  if (zCompanionFolder != zDataFolder) sync_folder(zCompanionFolder);
  kill_here(CommitKill::kBeforeMarkerRemoved);
  ::unlink(zMarker.c_str());
  ::unlink(zCompanionOld.c_str());
  return true;
}

struct EarlyWriteback::Flusher {
  std::mutex mutex;
  std::condition_variable asked;
  int fd = -1;
  bool bAsked = false;
  bool bStop = false;
  int error = 0;  // the first failed flush's errno
  int nDone = 0;
  std::thread thread;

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

void kill_commit_at(CommitKill stage) {
  gKillAt = stage;
}

void run_between_renames(std::function<void()> action) {
  gBetweenRenames = std::move(action);
}

void forget_swept_folders() {
  const std::lock_guard<std::mutex> lock(gSweptMutex);
  if (gpSwept != nullptr) gpSwept->clear();
}

void set_commit_wait_ms(int ms) {
  gCommitWaitMs = ms;
}

long live_writer_of(const std::string& zDataTarget) {
  const std::filesystem::path target(zDataTarget);
  const std::string zName = target.filename().string();
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string zEntry = entry.path().filename().string();
    long pid = 0;
    const bool bTemporary =
        is_temporary_name(zEntry, &pid) && temporary_target_name(zEntry) == zName;
    const bool bLock = entry.path().string() == data_set_lock_path(zDataTarget);
    if ((!bTemporary && !bLock) || (bTemporary && pid == static_cast<long>(::getpid()))) continue;
    // The lock alone tells: held by another open file, or one this run cannot even try (another
    // user's file), is a writer that may live.
    Descriptor held;
    const Writer writer = writer_of(entry.path().string(), &held);
    if (writer == Writer::kLive || writer == Writer::kUntried) return bTemporary ? pid : -1;
  }
  return 0;
}

}  // namespace rt
