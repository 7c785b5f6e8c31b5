#pragma once
// Private folders of a run (the work folder of utility files) that a later run can tell are
// abandoned. The folder holds a lock file that its run keeps locked (flock) while it lives; the
// system releases the lock when the run ends however it ends (SIGKILL, a crash). A run that makes
// a private folder first removes the folders of the same pattern in the same parent whose lock
// nobody holds, so that a killed run's folder does not stay for ever. The lock, not a process
// number, tells: a process number means nothing in another PID namespace (containers sharing a
// folder) and is reused.

#include <string>
#include <string_view>

namespace rt {

// The lock file's name inside a private folder.
inline constexpr std::string_view kFolderLockName = ".vu-lock";

// A private folder and its lock; the lock's descriptor is closed (the lock released) by the
// destructor, after the folder is removed unless bKeep.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Makes the folder zParent/zPrefixXXXXXX (mkdtemp), its lock file inside, locked, after
  // removing the abandoned folders of the pattern (remove_abandoned_folders). false, the reason in
  // *pzError, when it cannot be made.
  bool make(const std::string& zParent, std::string_view zPrefix, std::string* pzError);
  const std::string& path() const { return zPath_; }
  // Removes the folder now (the lock released after), or on destruction unless kept.
  void remove();
  void keep() { bKeep_ = true; }

 private:
  std::string zPath_;
  int fdLock_ = -1;
  bool bKeep_ = false;
};

// A kept work folder (--work DIR) claimed by one run: the lock file kFolderLockName inside it,
// held (flock, taken without waiting) while the run lives, so that two runs never share the
// folder's members of fixed names. The file is removed before the lock is let go; a killed run's
// lock goes with it and its file stays, for the next run to take.
class FolderClaim {
 public:
  enum class Result {
    kClaimed,  // this run holds the folder
    kInUse,    // another run holds it now
    kFailed,   // the folder or its lock file cannot be made or locked
  };
  FolderClaim() = default;
  ~FolderClaim();
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

  // Makes zFolder when it is missing and takes its lock. Not kClaimed: why in *pzError (for
  // kInUse, the lock file's path).
  Result claim(const std::string& zFolder, std::string* pzError);

 private:
  std::string zLock_;
  int fdLock_ = -1;
};

// Removes the folders zParent/zPrefixXXXXXX (six letters or digits) that belong to this user and
// whose lock file nobody holds locked, and those without a lock file that are empty (a folder
// being made is not: its maker makes it again). A folder of another user, a symbolic link, and a
// folder without a lock file that holds files (made by an older version) are left. The number
// removed.
int remove_abandoned_folders(const std::string& zParent, std::string_view zPrefix);

}  // namespace rt
