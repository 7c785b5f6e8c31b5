#pragma once
// A utility file: a flat file of bytes read and written through one buffer at a current position,
// as the utility-member services and the sort's run files use it. Records are whatever the caller
// reads and writes; the file knows no record length.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rt::utility {

// What a read found.
enum class ReadResult { kRecord, kEnd, kShort, kFailed };

class UtilityFile {
 public:
  // Opens (creating) the file at zPath; bTruncate empties it, bExclusive fails when it exists.
  // Null on failure, with the system's reason in *pzError and errno set.
  static std::unique_ptr<UtilityFile> open(const std::string& zPath, bool bTruncate,
                                           bool bExclusive, std::string* pzError,
                                           int64_t nBuffer = kDefaultBuffer);
  ~UtilityFile();  // flushes (a failure here is lost: call flush first) and closes
  UtilityFile(const UtilityFile&) = delete;
  UtilityFile& operator=(const UtilityFile&) = delete;

  // Reads exactly n bytes at the position and moves past them: kRecord; kEnd when no byte is
  // left (nothing read); kShort when fewer than n are left (nothing read, position unchanged);
  // kFailed on a system error (error()).
  ReadResult read(void* p, int64_t n);
  // Writes n bytes at the position (overwriting or extending the file); false on a system error.
  bool write(const void* p, int64_t n);
  // The next read or write happens at byte `position` (a write past the end leaves zeros between).
  // Pending writes are flushed first (false when that fails) and read-ahead is dropped, so reads
  // after a seek see what other handles of the file flushed.
  bool seek(int64_t position);
  // Empties the file and positions at 0; false on a system error.
  bool truncate();
  // Writes pending bytes; false on a system error.
  bool flush();
  int64_t position() const { return iPos_; }
  const std::string& path() const { return zPath_; }
  // The system's reason of the last failure.
  const std::string& error() const { return zError_; }

  static constexpr int64_t kDefaultBuffer = int64_t{64} * 1024;

 private:
  UtilityFile(int fd, std::string zPath, int64_t nBuffer);
  bool fail(const char* zWhat);
  bool write_through(const char* p, int64_t n, int64_t iAt);

  int fd_;
  std::string zPath_;
  std::vector<char> aBuffer_;
  int64_t iPos_ = 0;       // the current position
  int64_t iBufferAt_ = 0;  // file position of aBuffer_[0]
  int64_t nBuffered_ = 0;  // valid bytes in aBuffer_ (read data or pending writes)
  bool bWriting_ = false;  // aBuffer_ holds pending writes
  std::string zError_;
};

}  // namespace rt::utility
