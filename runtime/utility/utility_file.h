#pragma once
// A utility file: a flat file of bytes read and written through one buffer at a current position,
// as the utility-member services and the sort's run files use it, or held in memory within the
// step's memory account (the members of a step) and moved to its file when the account refuses
// more. Records are whatever the caller reads and writes; the file knows no record length.
// The buffer is 64 KiB, from the store of large blocks, and never zero-filled. In memory, reads
// and writes are copies without system calls. A write whose chunk the account refuses moves the
// member's bytes to its file, where they stay (its chunks go back to the account), so that memory
// stays within the SORTSIZE budget whatever the records.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/large_memory.h"
#include "runtime/memory_account.h"

namespace rt::utility {

// The bytes of a utility file held in memory, shared by the handles of one member: a first chunk
// of 64 KiB (a small member stays small), then chunks of 256 KiB, all from the store of large
// blocks, on huge pages, so that a few page faults fill them, and packed into the free room of
// pages already touched. Emptying keeps the first chunk. Each chunk is reserved from the step's
// memory account (runtime/memory_account.h) and its bytes go back there when it is given up;
// chunks let go return their pages to the store of large blocks, whence the next image that grows
// takes them, so that its writes touch memory already in place (no page faults, no zeroing by the
// system).
// Once `bMoved` is set the bytes are in the file and every handle reads and writes there.
class MemoryImage {
 public:
  explicit MemoryImage(MemoryAccount* pAccount) : pAccount_(pAccount) {}
  ~MemoryImage() { release(); }
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;

  int64_t size() const { return nSize_; }
  // Chunks for bytes [0, nEnd); false when the account or the system refuses them.
  bool reserve(int64_t nEnd);
  // Copies n bytes at iAt out of or into the image (within size, or within what reserve gave).
  void copy_out(int64_t iAt, char* p, int64_t n) const;
  void copy_in(int64_t iAt, const char* p, int64_t n);
  // The bytes from iAt (below the size) to the end of its chunk or of the image.
  std::string_view piece(int64_t iAt) const;
  // The same bytes, to be read or rewritten in place.
  std::span<char> view(int64_t iAt);
  // Zeros between the size and iAt (within what reserve gave), then extends the size to nEnd.
  void extend(int64_t iAt, int64_t nEnd);
  // Exchanges the bytes (chunks and size) with another image of the same account.
  void swap_bytes(MemoryImage& other) noexcept;
  // Size 0; the chunks past the first are given up.
  void empty();
  // Gives every chunk up, its bytes back to the account; size 0.
  void release();

  bool bMoved = false;  // the bytes went to the file (the account refused more)

 private:
  static int64_t chunk_bytes(size_t iChunk);
  // Gives up the chunks past the first nKeep, their bytes back to the account.
  void give_up_chunks(size_t nKeep);
  // The chunk of byte iAt and the offset in it.
  static size_t chunk_of(int64_t iAt, int64_t& iIn);

  MemoryAccount* pAccount_;
  std::vector<char*> aChunk_;
  int64_t nCapacity_ = 0;
  int64_t nSize_ = 0;
};

// What a read found.
enum class ReadResult { kRecord, kEnd, kShort, kFailed };

class UtilityFile {
 public:
  // How long a file of the work folder lives.
  enum class Life {
    kKept,       // it stays after the run (a member of a --work folder), or is noted already
    kTemporary,  // the run removes it (remove_work_file), and so does a signal that stops it
  };
  // Opens (creating) the file at zPath, a file of the work folder (rt::open_work_file); bTruncate
  // empties it, bExclusive fails when it exists. Null on failure, with the system's reason in
  // *pzError and errno set.
  static std::unique_ptr<UtilityFile> open(const std::string& zPath, Life life, bool bTruncate,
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
  // Holds the file's bytes in pImage (shared with the other handles of the member) from now on,
  // until its account refuses more; then they move to the file and stay there. The file must be
  // empty or hold what pImage holds.
  void hold_in_memory(std::shared_ptr<MemoryImage> pImage);
  // Makes the file on disk hold what the image holds (a kept work folder); false on a system
  // error. Nothing to do for a file that is not held in memory.
  bool write_out();
  // The image that holds the bytes; null when they are in the file.
  std::shared_ptr<MemoryImage> image() { return in_memory() ? pImage_ : nullptr; }
  int64_t position() const { return iPos_; }
  const std::string& path() const { return zPath_; }
  // The system's reason of the last failure.
  const std::string& error() const { return zError_; }

  static constexpr int64_t kDefaultBuffer = int64_t{64} * 1024;

 private:
  UtilityFile(int fd, std::string zPath, int64_t nBuffer);
  bool fail(const char* zWhat);
  bool write_through(const char* p, int64_t n, int64_t iAt);
  // Whether the bytes are in the image (drops an image whose bytes moved to the file).
  bool in_memory();
  // Moves the image's bytes to the file (the account refused more); false on a system error.
  bool move_to_file();
  ReadResult read_file(void* p, int64_t n);
  bool write_file(const void* p, int64_t n);

  int fd_;
  std::string zPath_;
  std::shared_ptr<MemoryImage> pImage_;  // null: the bytes are in the file
  int64_t nBufferBytes_;
  LargeBytes aBuffer_;     // made at the first read or write of the file; not zero-filled
  int64_t iPos_ = 0;       // the current position
  int64_t iBufferAt_ = 0;  // file position of aBuffer_[0]
  int64_t nBuffered_ = 0;  // valid bytes in aBuffer_ (read data or pending writes)
  bool bWriting_ = false;  // aBuffer_ holds pending writes
  std::string zError_;
};

}  // namespace rt::utility
