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
//
// The lock rule. Whether a writer lives rests on its lock alone, never on its PID, which names
// another process, or none, in another PID namespace (a container on a shared folder, whose first
// process is PID 1) or on another host (NFS). A writer holds an exclusive flock (flock(2): per
// open file description, so it holds across PID namespaces, and over NFS through its lock
// service) on every temporary and marker it makes, from its making until it is renamed into place
// or removed; the system drops the lock when the writer dies, however it dies. A later run removes
// a temporary, or completes a marker's commit, only while it holds that lock itself (taken without
// waiting) and the name still names the file it locked. A file whose lock it cannot take is a
// live writer's and stays; so does a file whose lock it cannot even try (another user's that it
// may not open, a lock the file system refuses), and a data set with such a marker is neither read
// nor committed over (complete_pending_commit, commit_pair). A folder is swept once per run, at
// the first temporary made in it.
//
// A data set has one committer at a time: commit_pair holds the flock of ".NAME.vulock" beside
// the data file (NAME its file name; an empty file, removed as the lock is let go) from before its
// marker is made until the marker is gone, and so does the completion of a dead writer's commit.
// So a marker looked at under that lock is a dead writer's: every settling of a marker takes the
// data set's lock first (a reader waits for it at most kCommitWaitSeconds), then the marker's.

#include <cstdint>
#include <functional>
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
// it cannot be made. The file is locked (the lock rule above) for as long as the descriptor, or a
// duplicate of it, stays open. Completes the commits and removes the stale temporaries of the
// target's folder first, the first time this process makes one there (sweep_once).
int make_temporary_beside(const std::string& zTarget, std::string* pzPath, std::string* pzError);

// remove_stale_temporaries(zFolder) the first time this process asks for zFolder (as written),
// nothing after that.
void sweep_once(const std::string& zFolder);

// Completes in `zFolder` the commits (commit_pair) whose writer died, then removes every other
// temporary of this system whose writer is gone (the lock rule above); the number removed. Files
// it cannot remove are left without a message; a commit it cannot complete stays, with every
// file its marker names, for a later run.
int remove_stale_temporaries(const std::string& zFolder);

// Completes in `zFolder` the commits of pairs whose writer died between its marker and the
// removal of the marker (only markers of this user's processes): the companion gets the text
// the marker holds and the data temporary is renamed over its target, so that the pair is the
// new one. The number completed.
int recover_commits(const std::string& zFolder);

// Completes the commit of the data file zDataTarget (a resolved path) that a dead writer left
// (recover_commits, for that file alone), first waiting at most kCommitWaitSeconds for a run that
// commits the data set now. false, why in *pzError, when one stays that this run cannot complete
// (another user's marker, a folder it may not write, a marker damaged after its renames began,
// a commit still under way after the wait): the pair on the disk may be mixed, and must not be
// read. The data library calls it before it reads a data set.
bool complete_pending_commit(const std::string& zDataTarget, std::string* pzError);

// Whether another process is writing the data file zDataTarget (a resolved path) now: a
// temporary of it or its data set's commit lock is locked by another open file, or cannot have its
// lock tried (the lock rule above). The pid in the temporary's name (-1 for the commit's lock),
// or 0 when none is. A reader that must not take a data set half made (the pooling of parts) asks
// before it reads.
long live_writer_of(const std::string& zDataTarget);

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
// place) and no temporary is left. The data set's lock is held throughout; a commit that finds
// it held waits for it at most kCommitWaitSeconds, then fails naming the data file. A dead
// writer's commit of the same data set is completed first; one this run cannot complete fails
// the commit, since completing it later would put the older pair back.
constexpr int kCommitWaitSeconds = 30;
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

// Test hook: runs `action` in the next commit between the companion's rename and the data's, once
// (an empty function switches it off).
void run_between_renames(std::function<void()> action);

// Test hook: forgets the folders swept (sweep_once), as a new run would (a forked child starts
// with its parent's).
void forget_swept_folders();

// Test hook: how long commit_pair waits for a data set's lock, in milliseconds.
void set_commit_wait_ms(int ms);

}  // namespace rt
