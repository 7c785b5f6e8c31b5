// Private folders with a lock that tells a later run whether their run is alive, and the removal
// of those whose run is gone. Defines what runtime/base/private_folder.h declares.
#include "runtime/base/private_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace rt {

namespace {

namespace fs = std::filesystem;

// Folders made again when a sweep of another run removed a new one before its lock was held.
constexpr int kMakeTries = 8;

bool is_folder_name(std::string_view zName, std::string_view zPrefix) {
  if (zName.size() != zPrefix.size() + 6 || !zName.starts_with(zPrefix)) return false;
  for (const char c : zName.substr(zPrefix.size())) {
    const bool bAlnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!bAlnum) return false;
  }
  return true;
}

// Removes zFolder's files, the lock file last, then the folder, so that a removal cut short
// leaves a folder that the next sweep still recognises by its lock.
void remove_contents_then_folder(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == kFolderLockName) continue;
    std::error_code ecEntry;
    fs::remove_all(it->path(), ecEntry);
  }
  fs::remove(folder / kFolderLockName, ec);
  fs::remove(folder, ec);
}

// Whether the folder at `folder` is abandoned, and removes it then.
bool remove_if_abandoned(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return false;
  }
  const fs::path lock = folder / kFolderLockName;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Without a lock: empty, it is being made (its maker makes another when this one goes);
    // otherwise not ours to judge.
    return errno == ENOENT && ::rmdir(folder.c_str()) == 0;
  }
  bool bRemoved = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    remove_contents_then_folder(folder);
    bRemoved = true;
  }
  ::close(fd);
  return bRemoved;
}

}  // namespace

PrivateFolder::~PrivateFolder() {
  if (!bKeep_) remove();
  if (fdLock_ >= 0) ::close(fdLock_);
}

bool PrivateFolder::make(const std::string& zParent, std::string_view zPrefix,
                         std::string* pzError) {
  remove_abandoned_folders(zParent, zPrefix);
  for (int iTry = 0; iTry < kMakeTries; ++iTry) {
    std::string zTemplate = (fs::path(zParent) / (std::string(zPrefix) + "XXXXXX")).string();
    if (::mkdtemp(zTemplate.data()) == nullptr) {
      *pzError = std::strerror(errno);
      return false;
    }
    const std::string zLock = (fs::path(zTemplate) / kFolderLockName).string();
    const int fd = ::open(zLock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed by another run's sweep before it had a file
      *pzError = std::strerror(errno);
      ::rmdir(zTemplate.c_str());
      return false;
    }
    // Another run's sweep may have taken the new lock before this one and removed the folder:
    // the lock held must be the file that is there.
    struct stat held {};
    struct stat there {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(zLock.c_str(), &there) == 0 && held.st_ino == there.st_ino &&
        held.st_dev == there.st_dev) {
      zPath_ = zTemplate;
      fdLock_ = fd;
      return true;
    }
    ::close(fd);
  }
  *pzError = "the folder was removed as it was made, again and again";
  return false;
}

void PrivateFolder::remove() {
  if (zPath_.empty()) return;
  std::error_code ec;
  fs::remove_all(zPath_, ec);
  zPath_.clear();
}

FolderClaim::~FolderClaim() {
  if (fdLock_ < 0) return;
  ::unlink(zLock_.c_str());
  ::close(fdLock_);
}

FolderClaim::Result FolderClaim::claim(const std::string& zFolder, std::string* pzError) {
  std::error_code ec;
  fs::create_directories(zFolder, ec);
  if (ec) {
    *pzError = ec.message();
    return Result::kFailed;
  }
  const std::string zLock = (fs::path(zFolder) / kFolderLockName).string();
  for (int iTry = 0; iTry < kMakeTries; ++iTry) {
    const int fd = ::open(zLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *pzError = "cannot make its lock file " + zLock + ": " + std::strerror(errno);
      return Result::kFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        *pzError = zLock;
        return Result::kInUse;
      }
      *pzError = "cannot lock " + zLock + ": " + std::strerror(error);
      return Result::kFailed;
    }
    // The run that held it may have removed it as it let go: the lock held must be the file
    // that is there.
    struct stat held {};
    struct stat there {};
    if (::fstat(fd, &held) == 0 && ::lstat(zLock.c_str(), &there) == 0 &&
        held.st_ino == there.st_ino && held.st_dev == there.st_dev) {
      zLock_ = zLock;
      fdLock_ = fd;
      return Result::kClaimed;
    }
    ::close(fd);
  }
  *pzError = "its lock file " + zLock + " was removed as it was taken, again and again";
  return Result::kFailed;
}

int remove_abandoned_folders(const std::string& zParent, std::string_view zPrefix) {
  int nRemoved = 0;
  std::error_code ec;
  for (fs::directory_iterator it(zParent, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (is_folder_name(it->path().filename().string(), zPrefix) &&
        remove_if_abandoned(it->path())) {
      ++nRemoved;
    }
  }
  return nRemoved;
}

}  // namespace rt
