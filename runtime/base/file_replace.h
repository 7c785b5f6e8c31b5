#pragma once
// Output files: where an output path's bytes go once its symbolic links are followed, and files
// that replace their old version whole: a temporary file beside the target, renamed over it once
// complete, so that a failure (a full disk, a killed process) never leaves a partial file under
// the target's name. A pipe or a character device is written in place instead. The data
// library's writers, the report documents and the graph files use it.
//
// A temporary is named ".NAME.vuPID.XXXXXX" (NAME the target's file name, PID the writing
// process), with ".meta" or ".old" after it for the companions of a data set's metadata and
// ".commit" for the marker of a pair being committed (commit_pair). So a later run recognises the
// temporaries a killed run left behind: it completes the commits they began and removes the
// rest, never those of a live process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rt {

// The file an output path names once its symbolic links are followed, and how it is written.
struct OutputTarget {
  enum class Kind {
    kFile,        // a regular file, or none yet: replaced whole through a temporary beside zPath
    kStream,      // a pipe or a character device: written in place, opened at zPath
    kDescriptor,  // one of this process's descriptors (/dev/stdout, /dev/fd/N): written in place
  };
  Kind kind = Kind::kFile;
  std::string zPath;  // kFile, kStream: the file itself (the last link's target)
  int fd = -1;        // kDescriptor: the descriptor the path names (not owned)
};

// Follows the symbolic links of zPath (at most 40; a relative link from its own folder) to the
// file its bytes must reach, walking the path a component at a time as the system does. A link
// found anywhere on the way (a folder's link as well as the file's) in a sticky folder that
// everyone may write (/tmp) is followed only when it belongs to this user or to the folder's
// owner, as the system's own protection of such links does; a link of /proc/PID/fd names this
// process's descriptor. false, the reason in *pzError, when the path cannot be written: a folder,
// a socket or block device, a descriptor of another process, one not open for writing or not
// open at all, a link loop or a link refused, a file whose folder does not exist, a regular file
// its owner may not write (someone protected it: it is kept). Opens nothing.
bool resolve_output(const std::string& zPath, OutputTarget* pTarget, std::string* pzError);

// Whether two output paths lead to the same regular file: the same device and inode, or, when
// neither file is made yet, the same new file once their links are followed. Devices and pipes
// are never the same file (two outputs may share /dev/null).
bool same_output_file(const std::string& zA, const std::string& zB);

// A descriptor to write a resolved target in place from its start (the log and the listing): a
// regular file is made or emptied (never through a link), a stream opened as
// open_output_stream opens it. The caller closes it; -1 with the reason in *pzError.
int open_output_in_place(const OutputTarget& target, std::string* pzError);

// A descriptor to write a kStream or kDescriptor target in place (a pipe's open waits for its
// reader, as the shell's does); the caller closes it. -1 with the reason in *pzError.
int open_output_stream(const OutputTarget& target, std::string* pzError);

// Makes an empty temporary file beside `zTarget` (a resolved path: not a link); its descriptor,
// its path in *pzPath. The file gets the permission bits of the target when that is a regular
// file (and its owner and group where this process may give them; group bits only for the
// target's own group), else those of any new file. -1 with the system's reason in *pzError when
// it cannot be made. Completes the commits and removes the stale temporaries of the target's
// folder first (remove_stale_temporaries).
int make_temporary_beside(const std::string& zTarget, std::string* pzPath, std::string* pzError);

// Completes in `zFolder` the commits (commit_pair) whose writer died, then removes every other
// temporary of this system whose writing process no longer exists; the number removed. Files it
// cannot remove are left without a message; a commit it cannot complete stays, with the
// temporary it needs, for a later run.
int remove_stale_temporaries(const std::string& zFolder);

// Completes in `zFolder` the commits of pairs whose writer died between its marker and the
// removal of the marker (only markers of this user's processes): the companion gets the text
// the marker holds and the data temporary is renamed over its target, so that the pair is the
// new one. The number completed. The data library calls it before it reads a data set.
int recover_commits(const std::string& zFolder);

// Whether a file name is one of our temporaries; its writer's pid in *pPid.
bool is_temporary_name(std::string_view zName, long* pPid);

// Writes the whole of `zText` to the file open at fd (EINTR retried); false, the system's reason
// in errno, when a write fails.
bool write_all(int fd, std::string_view zText);

// Writes the whole of `zText` to the file open at fd and flushes it to the disk (fsync); false,
// the system's reason in errno, when either fails.
bool write_synced(int fd, std::string_view zText);

// Writes `zText` to the output `zPath` (resolve_output). A regular file (or none) is replaced
// through a temporary file, synced and renamed into place: on success the file holds exactly the
// text; on failure (false, the reason in *pzError) the old file, if any, stays as it was and no
// temporary is left. A symbolic link stays and its target is replaced. A pipe, a character
// device or a descriptor gets the text written in place.
bool replace_file(const std::string& zPath, std::string_view zText, std::string* pzError);

// Puts a data file and its companion in place as one commit. zDataTemp is a complete, synced
// temporary made by make_temporary_beside(zDataTarget); zCompanionTarget is a resolved path (a
// regular file or none) that gets zCompanionText. Both files reach the disk (fsync) before either
// is renamed, so that a crash after the renames leaves no new data beside an empty companion.
// Before either rename a marker beside the data's temporary (its name with ".commit") records the
// companion's path and text and reaches the disk; the companion is renamed into place first, the
// data second, and the marker goes last. A process that dies in between leaves the marker, and the
// next run that writes in the data's folder or reads the data (recover_commits) completes the
// commit: the pair is always the old one or the new one. On failure (false, the reason in *pzError)
// the old pair stays as it was (the old companion is kept under a second name until the data are in
// place) and no temporary is left.
bool commit_pair(const std::string& zDataTemp, const std::string& zDataTarget,
                 const std::string& zCompanionTarget, std::string_view zCompanionText,
                 std::string* pzError);

// Starts the system's writeback of a file being written every megabyte, without waiting for
// it (sync_file_range, SYNC_FILE_RANGE_WRITE), and every two megabytes asks a thread of its own
// to flush what was written to the disk (fdatasync), so that the fsync before the file replaces
// its old version finds little left to write or flush while the writer goes on. Only ahead of
// the fsync: whether the bytes reach the disk is still the fsync's to say, and a file that
// cannot be written back early (a pipe) is written as ever.
class EarlyWriteback {
 public:
  static constexpr int64_t kDefaultStep = int64_t{1} << 20;
  static constexpr int64_t kDefaultFlushStep = int64_t{2} << 20;
  // nFlushStep 0: no flushes.
  explicit EarlyWriteback(int64_t nStep = kDefaultStep, int64_t nFlushStep = kDefaultFlushStep);
  ~EarlyWriteback();
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;
  // The file fd gained n bytes: once a step's worth gathered since the last start, starts the
  // writeback of every dirty byte of the file not yet under way; true when it did. Once a flush
  // step's worth gathered, asks for a flush (the thread starts with the first ask; without it
  // there are no flushes).
  bool wrote(int fd, int64_t n);
  // Ends the flushes once every one asked for is done (call it before the file is closed) and
  // counts afresh for the next file: 0, or the errno of a flush that failed, which the fsync on the
  // same descriptor would not report again.
  int finish();
  // The flushes done for the file the last finish ended (for tests).
  int flushes() const { return nFlushes_; }

 private:
  struct Flusher;  // the thread and what it shares with the writer (file_replace.cpp)
  void ask_flush(int fd);
  int64_t nStep_;
  int64_t nFlushStep_;
  int64_t nPending_ = 0;    // bytes written since the last start
  int64_t nUnflushed_ = 0;  // bytes written since the last flush asked for
  int nFlushes_ = 0;
  std::unique_ptr<Flusher> pFlusher_;
};

// Test hook: the Nth write of replace_file from now on (1-based) fails as a full disk would,
// after half its bytes reached the temporary; 0 switches it off.
void fail_replace_after(int n);

// Test hook: where the next commit_pair kills its own process (SIGKILL), as a crash would.
enum class CommitKill {
  kOff,
  kBeforeMarker,         // both temporaries complete, no marker yet
  kBeforeRenames,        // the marker on the disk, nothing renamed
  kBetweenRenames,       // the companion in place, the data not
  kBeforeMarkerRemoved,  // both in place, the marker still there
};
void kill_commit_at(CommitKill stage);

}  // namespace rt
