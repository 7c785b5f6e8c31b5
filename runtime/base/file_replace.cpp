// Output files: the resolution of an output path to what its bytes reach, files that replace
// their old version whole through temporaries named after their writing process, and the commit
// of a data file with its companion. Defines what runtime/base/file_replace.h declares.
#include "runtime/base/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The system's own limit of links followed in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// The file system type of /proc (PROC_SUPER_MAGIC): its links under PID/fd name descriptors.
constexpr long kProcMagic = 0x9fa0;
// The suffix of a commit's marker after its data temporary's name.
constexpr std::string_view kMarkerSuffix = ".commit";

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether the process `pid` is gone: kill(0) finds no such process. A process of another user
// (EPERM) is alive.
bool process_gone(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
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

// Whether the link `zLink` (its lstat in `link`) may be followed: not when it lies in a sticky
// folder that every user may write and belongs neither to this user nor to the folder's owner
// (another user's link planted in /tmp).
bool may_follow(const std::string& zLink, const struct stat& link, std::string* pzError) {
  struct stat folder {};
  const std::string zFolder = folder_of(zLink);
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

// Makes an empty temporary beside the resolved `zTarget` with the target's permissions (see
// make_temporary_beside), without looking at the folder's other temporaries.
int make_temporary_in(const std::string& zTarget, std::string* pzPath, std::string* pzError) {
  const std::string zFolder = folder_of(zTarget);
  std::string zTemplate =
      (std::filesystem::path(zFolder) / ("." + std::filesystem::path(zTarget).filename().string() +
                                         ".vu" + std::to_string(::getpid()) + ".XXXXXX"))
          .string();
  const int fd = make_noted_temporary(zTemplate, O_CLOEXEC);
  if (fd < 0) {
    *pzError = "cannot make a temporary file in the folder " + zFolder + ": " + reason(errno);
    return -1;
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

// Completes the commit whose marker is `zMarker` (a file of this user's dead writer) in zFolder:
// true when the pair is in place and the marker gone. A marker that cannot be read whole was
// being written when its writer died, before any rename: it goes, and the pair stays the old one.
bool complete_commit(const std::string& zFolder, const std::string& zMarkerName) {
  const std::filesystem::path folder(zFolder);
  const std::string zMarker = (folder / zMarkerName).string();
  const std::string zDataTemp = zMarker.substr(0, zMarker.size() - kMarkerSuffix.size());
  const std::string zDataTarget = (folder / temporary_target_name(zMarkerName)).string();
  std::ifstream in(zMarker, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json marker = nlohmann::json::parse(text.str(), nullptr, false);
  if (marker.is_discarded() || !marker.is_object() || !marker.contains("companion") ||
      !marker["companion"].is_string() || !marker.contains("text") || !marker["text"].is_string()) {
    return ::unlink(zMarker.c_str()) == 0;
  }
  struct stat data {};
  if (::lstat(zDataTemp.c_str(), &data) == 0 && S_ISREG(data.st_mode)) {
    // The data were not renamed yet: the companion may or may not be in place; it gets the
    // marker's text again, then the data follow, in the commit's order.
    const std::string zCompanion = marker["companion"].get<std::string>();
    std::string zError;
    if (!replace_resolved(zCompanion, marker["text"].get<std::string>(), false, &zError)) {
      return false;
    }
    if (std::rename(zDataTemp.c_str(), zDataTarget.c_str()) != 0) return false;
    sync_folder(zFolder);
  }
  return ::unlink(zMarker.c_str()) == 0;
}

// The names of the temporaries in zFolder whose writing process is gone (never this one's).
std::vector<std::string> stale_temporaries(const std::string& zFolder) {
  namespace fs = std::filesystem;
  std::vector<std::string> aName;
  std::error_code ec;
  fs::directory_iterator it(zFolder, ec);
  if (ec) return aName;
  const long self = static_cast<long>(::getpid());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    long pid = 0;
    std::string zName = it->path().filename().string();
    if (is_temporary_name(zName, &pid) && pid != self && process_gone(pid)) {
      aName.push_back(std::move(zName));
    }
  }
  return aName;
}

// Completes the commits whose markers are among aStale (of zFolder), adding to *pKeep the names
// of the markers it could not complete and of the data temporaries they need (and those of other
// users' markers), which the cleanup must leave. The number completed.
int recover_in(const std::string& zFolder, const std::vector<std::string>& aStale,
               std::set<std::string>* pKeep) {
  int nDone = 0;
  for (const std::string& zName : aStale) {
    if (!zName.ends_with(kMarkerSuffix)) continue;
    struct stat info {};
    const std::string zPath = (std::filesystem::path(zFolder) / zName).string();
    const bool bOurs =
        ::lstat(zPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    if (bOurs && complete_commit(zFolder, zName)) {
      ++nDone;
    } else if (pKeep != nullptr) {
      pKeep->insert(zName);
      pKeep->insert(zName.substr(0, zName.size() - kMarkerSuffix.size()));
    }
  }
  return nDone;
}

}  // namespace

bool resolve_output(const std::string& zPath, OutputTarget* pTarget, std::string* pzError) {
  std::string zNow = zPath;
  for (int nLinks = 0;; ++nLinks) {
    struct stat info {};
    if (::lstat(zNow.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        *pzError = "cannot reach " + zNow + ": " + reason(errno);
        return false;
      }
      // None yet: a new file, in a folder that must be there.
      struct stat folder {};
      const std::string zFolder = folder_of(zNow);
      if (::stat(zFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        *pzError = "the folder " + zFolder + " does not exist";
        return false;
      }
      pTarget->kind = OutputTarget::Kind::kFile;
      pTarget->zPath = zNow;
      return true;
    }
    if (S_ISLNK(info.st_mode)) {
      if (nLinks == kMaxLinks) {
        *pzError = zPath + ": " + reason(ELOOP);
        return false;
      }
      struct statfs where {};
      if (::statfs(folder_of(zNow).c_str(), &where) == 0 &&
          static_cast<long>(where.f_type) == kProcMagic) {
        return resolve_descriptor(zNow, pTarget, pzError);
      }
      if (!may_follow(zNow, info, pzError)) return false;
      std::string zLink(static_cast<size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlink(zNow.c_str(), zLink.data(), zLink.size());
      if (n < 0 || n == static_cast<ssize_t>(zLink.size())) {
        *pzError =
            "cannot read the symbolic link " + zNow + ": " + reason(n < 0 ? errno : ENAMETOOLONG);
        return false;
      }
      zLink.resize(static_cast<size_t>(n));
      zNow = !zLink.empty() && zLink.front() == '/'
                 ? zLink
                 : (std::filesystem::path(folder_of(zNow)) / zLink).string();
      continue;
    }
    if (S_ISREG(info.st_mode)) {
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
  return recover_in(zFolder, stale_temporaries(zFolder), nullptr);
}

int remove_stale_temporaries(const std::string& zFolder) {
  // The commits a killed run began are completed first: their temporaries are the new pair.
  const std::vector<std::string> aStale = stale_temporaries(zFolder);
  std::set<std::string> aKeep;
  recover_in(zFolder, aStale, &aKeep);
  int nRemoved = 0;
  for (const std::string& zName : aStale) {
    if (aKeep.count(zName) != 0) continue;
    const std::string zPath = (std::filesystem::path(zFolder) / zName).string();
    struct stat info {};
    if (::lstat(zPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::unlink(zPath.c_str()) == 0) {
      ++nRemoved;
    }
  }
  return nRemoved;
}

int make_temporary_beside(const std::string& zTarget, std::string* pzPath, std::string* pzError) {
  remove_stale_temporaries(folder_of(zTarget));
  return make_temporary_in(zTarget, pzPath, pzError);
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
  std::string zCompanionTemp;
  std::string zCompanionOld;
  bool bKeptOld = false;
  // Leaves the old pair: removes whatever this commit made.
  const auto fail = [&](const std::string& zWhy) {
    *pzError = zWhy;
    for (const std::string* pz :
         std::initializer_list<const std::string*>{&zCompanionTemp, &zCompanionOld, &zDataTemp}) {
      if (!pz->empty()) ::unlink(pz->c_str());
    }
    ::unlink(zMarker.c_str());
    return false;
  };
  const int fd = make_temporary_beside(zCompanionTarget, &zCompanionTemp, pzError);
  if (fd < 0) return fail(*pzError);
  if (!write_synced(fd, zCompanionText)) {
    const int error = errno;
    ::close(fd);
    return fail("cannot write the metadata file: " + reason(error));
  }
  if (::close(fd) != 0) return fail("cannot write the metadata file: " + reason(errno));
  kill_here(CommitKill::kBeforeMarker);

  // The marker reaches the disk, its name with it, before anything is renamed.
  nlohmann::json marker;
  std::error_code ec;
  marker["companion"] = std::filesystem::absolute(zCompanionTarget, ec).string();
  marker["text"] = std::string(zCompanionText);
  const int fdMarker =
      ::open(zMarker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fdMarker < 0) return fail("cannot write the commit marker: " + reason(errno));
  const bool bMarked = write_synced(fdMarker, marker.dump());
  const int markError = errno;
  if (::close(fdMarker) != 0 || !bMarked) {
    return fail("cannot write the commit marker: " + reason(bMarked ? errno : markError));
  }
  sync_folder(zDataFolder);
  kill_here(CommitKill::kBeforeRenames);

  // The companion first, then the data: each rename replaces its file whole. The old companion
  // is kept under a second name (a hard link, or a copy where links fail) until the data are in
  // place, so that data that cannot be renamed leave the old pair, not the old data with the new
  // companion.
  zCompanionOld = zCompanionTemp + ".old";
  bKeptOld = ::link(zCompanionTarget.c_str(), zCompanionOld.c_str()) == 0 ||
             (std::filesystem::exists(zCompanionTarget, ec) &&
              std::filesystem::copy_file(zCompanionTarget, zCompanionOld, ec));
  if (std::rename(zCompanionTemp.c_str(), zCompanionTarget.c_str()) != 0) {
    return fail("cannot rename the new data set into place: " + reason(errno));
  }
  zCompanionTemp.clear();
  kill_here(CommitKill::kBetweenRenames);
  if (std::rename(zDataTemp.c_str(), zDataTarget.c_str()) != 0) {
    const std::string zWhy = "cannot rename the new data set into place: " + reason(errno);
    if (bKeptOld) {
      std::rename(zCompanionOld.c_str(), zCompanionTarget.c_str());
    } else {
      ::unlink(zCompanionTarget.c_str());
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

}  // namespace rt
