#pragma once
// Files that replace their old version whole: a temporary file beside the target, renamed over
// it once complete, so that a failure (a full disk, a killed process) never leaves a partial file
// under the target's name. The data library's writers and the report documents use it.
//
// A temporary is named ".NAME.vuPID.XXXXXX" (NAME the target's file name, PID the writing
// process), with ".meta" or ".old" after it for the companions of a data set's metadata. So a
// later run recognises the temporaries a killed run left behind and removes those whose process
// is gone, never one of a live process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rt {

// Makes an empty temporary file beside `zTarget` with the permissions of any new file; its
// descriptor, its path in *pzPath. -1 with the system's reason in *pzError when it cannot be made.
// Removes the stale temporaries of the target's folder first (remove_stale_temporaries).
int make_temporary_beside(const std::string& zTarget, std::string* pzPath, std::string* pzError);

// Removes from `zFolder` every temporary of this system whose writing process no longer exists;
// the number removed. Files it cannot remove are left without a message.
int remove_stale_temporaries(const std::string& zFolder);

// Whether a file name is one of our temporaries; its writer's pid in *pPid.
bool is_temporary_name(std::string_view zName, long* pPid);

// Writes the whole of `zText` to the file open at fd and flushes it to the disk (fsync); false,
// the system's reason in errno, when either fails.
bool write_synced(int fd, std::string_view zText);

// Writes `zText` to `zPath` through a temporary file, synced and renamed into place: on success
// the file holds exactly the text; on failure (false, the reason in *pzError) the old file, if
// any, stays as it was and no temporary is left.
bool replace_file(const std::string& zPath, std::string_view zText, std::string* pzError);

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

}  // namespace rt
