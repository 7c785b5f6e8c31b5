// A utility file: a flat file of bytes read and written through one buffer at a current position,
// or held in memory within the step's memory account. Defines what runtime/utility/utility_file.h
// declares.
#include "runtime/utility/utility_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/base/stop_signals.h"

namespace rt::utility {

namespace {

// The first chunk: one granule of the store of large blocks, on a huge page already touched
// where the store has room, rather than sixteen small pages of the ordinary allocator.
constexpr int64_t kFirstChunk = int64_t{64} << 10;
// The chunks past the first: the smallest block the store of large blocks hands out, so that a
// member fills the free room of the huge pages that other blocks left (a data set's columns, a
// member emptied before) rather than faulting a fresh 2 MiB page for its last few bytes.
constexpr auto kLargeChunk = static_cast<int64_t>(kLargeFrom);

}  // namespace

// Chunk 0 holds kFirstChunk bytes and every later chunk kLargeChunk bytes, so chunk k (k ≥ 1)
// starts at byte kFirstChunk + (k − 1) × kLargeChunk; chunk_of inverts this layout.
int64_t MemoryImage::chunk_bytes(size_t iChunk) {
  return iChunk == 0 ? kFirstChunk : kLargeChunk;
}

// Byte 65540 lies past the 65536-byte first chunk, so it maps to chunk 1 at offset 4; every byte
// below kFirstChunk maps to chunk 0 at its own offset.
size_t MemoryImage::chunk_of(int64_t iAt, int64_t& iIn) {
  if (iAt < kFirstChunk) {
    iIn = iAt;
    return 0;
  }
  iIn = (iAt - kFirstChunk) % kLargeChunk;
  return 1 + static_cast<size_t>((iAt - kFirstChunk) / kLargeChunk);
}

// Chunks are added one at a time, each reserved from the account before it is allocated, so the
// account's total matches nCapacity_. With a null account nothing is ever added. Chunks added
// before a refusal stay in place.
bool MemoryImage::reserve(int64_t nEnd) {
  while (nCapacity_ < nEnd) {
    const int64_t nBytes = chunk_bytes(aChunk_.size());
    if (pAccount_ == nullptr || !pAccount_->reserve(nBytes)) return false;
    try {
      // The slot is made before allocate_large runs, so push_back cannot throw after the chunk
      // exists; otherwise the chunk would be lost and its bytes never given back.
      aChunk_.reserve(aChunk_.size() + 1);
      aChunk_.push_back(
          static_cast<char*>(allocate_large(static_cast<size_t>(nBytes), kFirstChunk)));
    } catch (const std::bad_alloc&) {
      // The reservation is returned so the account stays equal to the chunks actually held.
      pAccount_->give_back(nBytes);
      return false;
    }
    nCapacity_ += nBytes;
  }
  return true;
}

// Each step copies at most to the end of the current chunk. With iAt 65530 and n 10, 6 bytes come
// from chunk 0 at offset 65530 and 4 from chunk 1 at offset 0.
void MemoryImage::copy_out(int64_t iAt, char* p, int64_t n) const {
  while (n > 0) {
    int64_t iIn = 0;
    const size_t iChunk = chunk_of(iAt, iIn);
    const int64_t nTake = std::min(n, chunk_bytes(iChunk) - iIn);
    std::memcpy(p, aChunk_[iChunk] + iIn, static_cast<size_t>(nTake));
    p += nTake;
    iAt += nTake;
    n -= nTake;
  }
}

std::string_view MemoryImage::piece(int64_t iAt) const {
  // view changes nothing, so casting away const here only reuses its lookup.
  const std::span<char> aPiece = const_cast<MemoryImage*>(this)->view(iAt);
  return {aPiece.data(), aPiece.size()};
}

// The span ends at the image size or at the chunk end, whichever comes first, so write_out can
// send one chunk's bytes per call.
std::span<char> MemoryImage::view(int64_t iAt) {
  int64_t iIn = 0;
  const size_t iChunk = chunk_of(iAt, iIn);
  const int64_t n = std::min(nSize_ - iAt, chunk_bytes(iChunk) - iIn);
  return {aChunk_[iChunk] + iIn, static_cast<size_t>(n)};
}

// Bytes may land past nSize_; the caller must have called reserve, and extend sets the size.
void MemoryImage::copy_in(int64_t iAt, const char* p, int64_t n) {
  while (n > 0) {
    int64_t iIn = 0;
    const size_t iChunk = chunk_of(iAt, iIn);
    const int64_t nTake = std::min(n, chunk_bytes(iChunk) - iIn);
    std::memcpy(aChunk_[iChunk] + iIn, p, static_cast<size_t>(nTake));
    p += nTake;
    iAt += nTake;
    n -= nTake;
  }
}

// Chunks are not zero-filled, and reused memory may hold old bytes, so a gap left by a seek is
// cleared. With size 100, a 50-byte write at 200 zeroes bytes 100–199 and sets the size to 250.
// The size never shrinks here.
void MemoryImage::extend(int64_t iAt, int64_t nEnd) {
  for (int64_t iZero = nSize_; iZero < iAt;) {
    int64_t iIn = 0;
    const size_t iChunk = chunk_of(iZero, iIn);
    const int64_t nTake = std::min(iAt - iZero, chunk_bytes(iChunk) - iIn);
    std::memset(aChunk_[iChunk] + iIn, 0, static_cast<size_t>(nTake));
    iZero += nTake;
  }
  nSize_ = std::max(nSize_, nEnd);
}

// The account and bMoved are not exchanged, so both images must draw on one account for the
// reservations to stay right.
void MemoryImage::swap_bytes(MemoryImage& other) noexcept {
  aChunk_.swap(other.aChunk_);
  std::swap(nCapacity_, other.nCapacity_);
  std::swap(nSize_, other.nSize_);
}

void MemoryImage::empty() {
  // Keeping chunk 0 lets a small member be refilled without another reservation.
  nSize_ = 0;
  give_up_chunks(1);
}

void MemoryImage::release() {
  give_up_chunks(0);
  nSize_ = 0;
}

// Chunks are freed last first, so chunk_bytes of the last index gives the size that chunk was
// allocated with.
void MemoryImage::give_up_chunks(size_t nKeep) {
  while (aChunk_.size() > nKeep) {
    const int64_t nBytes = chunk_bytes(aChunk_.size() - 1);
    release_large(aChunk_.back(), static_cast<size_t>(nBytes), kFirstChunk);
    aChunk_.pop_back();
    nCapacity_ -= nBytes;
    pAccount_->give_back(nBytes);
  }
}

std::unique_ptr<UtilityFile> UtilityFile::open(const std::string& zPath, Life life, bool bTruncate,
                                               bool bExclusive, std::string* pzError,
                                               int64_t nBuffer) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (bTruncate) flags |= O_TRUNC;
  if (bExclusive) flags |= O_EXCL;
  const int fd = open_work_file(zPath, flags, 0600, life == Life::kTemporary);
  if (fd < 0) {
    // strerror and the string assignment may change errno, so it is saved first.
    const int nErrno = errno;
    if (pzError != nullptr) *pzError = std::strerror(nErrno);
    errno = nErrno;  // callers tell an existing file (EEXIST) from other failures
    return nullptr;
  }
  // The buffer is kept at least 1 byte, so a zero or negative nBuffer still gives a usable buffer.
  return std::unique_ptr<UtilityFile>(new UtilityFile(fd, zPath, std::max<int64_t>(nBuffer, 1)));
}

UtilityFile::UtilityFile(int fd, std::string zPath, int64_t nBuffer)
    : fd_(fd), zPath_(std::move(zPath)), nBufferBytes_(nBuffer) {}

UtilityFile::~UtilityFile() {
  flush();
  ::close(fd_);
}

// This reads errno when it is called, so it must follow the failing call directly.
bool UtilityFile::fail(const char* zWhat) {
  zError_ = std::string(zWhat) + ": " + std::strerror(errno);
  return false;
}

// pwrite takes an explicit offset and leaves the descriptor's offset alone. The loop retries
// partial writes and EINTR.
bool UtilityFile::write_through(const char* p, int64_t n, int64_t iAt) {
  while (n > 0) {
    const ssize_t nDone = ::pwrite(fd_, p, static_cast<size_t>(n), iAt);
    if (nDone < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += nDone;
    n -= nDone;
    iAt += nDone;
  }
  return true;
}

bool UtilityFile::flush() {
  // nBuffered_ is cleared before writing, so after a failure the pending bytes are not written a
  // second time; bWriting_ stays set.
  if (!bWriting_ || nBuffered_ == 0) return true;
  const int64_t n = nBuffered_;
  nBuffered_ = 0;
  return write_through(aBuffer_.data(), n, iBufferAt_);
}

void UtilityFile::hold_in_memory(std::shared_ptr<MemoryImage> pImage) {
  // Pending file writes go out before the switch, and clearing the buffer state keeps stale
  // read-ahead from being served. iPos_ is kept.
  flush();
  nBuffered_ = 0;
  bWriting_ = false;
  pImage_ = std::move(pImage);
}

bool UtilityFile::in_memory() {
  // Another handle sharing the image may have moved its bytes to the file. Seeing bMoved, this
  // handle drops its pointer and uses the file from then on.
  if (pImage_ && pImage_->bMoved) pImage_.reset();
  return pImage_ != nullptr;
}

bool UtilityFile::move_to_file() {
  if (!write_out()) return false;
  // The chunks return to the account. bMoved then tells the other handles, at their next call,
  // that the file holds the bytes.
  pImage_->release();
  pImage_->bMoved = true;
  pImage_.reset();
  return true;
}

bool UtilityFile::write_out() {
  if (!in_memory()) return true;
  const MemoryImage& image = *pImage_;
  const int64_t nSize = image.size();
  for (int64_t iAt = 0; iAt < nSize;) {
    const std::string_view zPiece = image.piece(iAt);
    const auto n = static_cast<int64_t>(zPiece.size());
    if (!write_through(zPiece.data(), n, iAt)) return false;
    iAt += n;
  }
  // Bytes past the image's end (a longer copy written out before) go.
  struct stat info {};
  if (fstat(fd_, &info) != 0) return fail("stat");
  // A file of 1000 bytes written out earlier, with an image now of 600 bytes, is cut to 600 bytes.
  // The cut is retried on EINTR.
  while (info.st_size > nSize && ::ftruncate(fd_, nSize) != 0) {
    if (errno != EINTR) return fail("truncate");
  }
  return true;
}

ReadResult UtilityFile::read(void* p, int64_t n) {
  if (n <= 0) return ReadResult::kRecord;
  if (!in_memory()) return read_file(p, n);
  const int64_t nLeft = pImage_->size() - iPos_;
  // With size 100, position 96 and n 8, nLeft is 4, so the result is kShort and the position stays
  // the same.
  if (nLeft <= 0) return ReadResult::kEnd;
  if (nLeft < n) return ReadResult::kShort;
  pImage_->copy_out(iPos_, static_cast<char*>(p), n);
  iPos_ += n;
  return ReadResult::kRecord;
}

ReadResult UtilityFile::read_file(void* p, int64_t n) {
  if (aBuffer_.size() == 0) aBuffer_ = LargeBytes(static_cast<size_t>(nBufferBytes_));
  // Pending writes must reach the file before bytes are read from it, and from then on the buffer
  // holds read-ahead.
  if (bWriting_) {
    if (!flush()) return ReadResult::kFailed;
    bWriting_ = false;
  }
  auto* pOut = static_cast<char*>(p);
  const int64_t iStart = iPos_;
  const auto nCapacity = static_cast<int64_t>(aBuffer_.size());
  int64_t nDone = 0;
  while (nDone < n) {
    const int64_t iAt = iStart + nDone;
    // Bytes already in the buffer are served first. A remainder of at least one buffer's size is
    // read straight into p; a smaller one refills the buffer at iAt. With a 65536-byte buffer, a
    // 10-byte miss reads 65536 bytes, and the next pass copies 10 of them.
    if (iAt >= iBufferAt_ && iAt < iBufferAt_ + nBuffered_) {
      const int64_t nTake = std::min(n - nDone, iBufferAt_ + nBuffered_ - iAt);
      std::memcpy(pOut + nDone, aBuffer_.data() + (iAt - iBufferAt_), static_cast<size_t>(nTake));
      nDone += nTake;
      continue;
    }
    ssize_t nGot;
    if (n - nDone >= nCapacity) {
      nGot = ::pread(fd_, pOut + nDone, static_cast<size_t>(n - nDone), iAt);
      if (nGot > 0) nDone += nGot;
    } else {
      nBuffered_ = 0;
      iBufferAt_ = iAt;
      nGot = ::pread(fd_, aBuffer_.data(), static_cast<size_t>(nCapacity), iAt);
      if (nGot > 0) nBuffered_ = nGot;
    }
    if (nGot < 0) {
      if (errno == EINTR) continue;
      fail("read");
      return ReadResult::kFailed;
    }
    // iPos_ moves only after all n bytes are read, so kEnd and kShort leave the position
    // unchanged, though some bytes may already be in p.
    if (nGot == 0) return nDone == 0 ? ReadResult::kEnd : ReadResult::kShort;
  }
  iPos_ = iStart + n;
  return ReadResult::kRecord;
}

bool UtilityFile::write(const void* p, int64_t n) {
  if (n <= 0) return true;
  if (in_memory()) {
    const int64_t nEnd = iPos_ + n;
    if (pImage_->reserve(nEnd)) {
      pImage_->extend(iPos_, nEnd);
      pImage_->copy_in(iPos_, static_cast<const char*>(p), n);
      iPos_ = nEnd;
      return true;
    }
    // After the move, the same bytes are written at the same iPos_, this time through the file.
    if (!move_to_file()) return false;
  }
  return write_file(p, n);
}

bool UtilityFile::write_file(const void* p, int64_t n) {
  if (aBuffer_.size() == 0) aBuffer_ = LargeBytes(static_cast<size_t>(nBufferBytes_));
  if (!bWriting_) {
    // Entering write mode discards any read-ahead, which would otherwise be taken for pending
    // writes.
    bWriting_ = true;
    nBuffered_ = 0;
  }
  // The buffer holds one contiguous run starting at iBufferAt_, so a write that does not continue
  // it flushes first. With 60000 bytes buffered and a 10000-byte write, the buffer is flushed and
  // the new bytes start a fresh run.
  if (nBuffered_ > 0 && iBufferAt_ + nBuffered_ != iPos_ && !flush()) return false;
  const auto nCapacity = static_cast<int64_t>(aBuffer_.size());
  if (nBuffered_ + n > nCapacity && !flush()) return false;
  if (nBuffered_ == 0) iBufferAt_ = iPos_;
  if (n >= nCapacity) {
    if (!write_through(static_cast<const char*>(p), n, iPos_)) return false;
  } else {
    std::memcpy(aBuffer_.data() + nBuffered_, p, static_cast<size_t>(n));
    nBuffered_ += n;
  }
  iPos_ += n;
  return true;
}

bool UtilityFile::seek(int64_t position) {
  if (position < 0) {
    zError_ = "negative position";
    return false;
  }
  if (!flush()) return false;
  // After a flush in write mode nBuffered_ is already 0; in read mode the read-ahead is dropped
  // here.
  if (!bWriting_) nBuffered_ = 0;  // read again what other handles of the file wrote
  iPos_ = position;
  return true;
}

bool UtilityFile::truncate() {
  // Pending writes are dropped rather than flushed, since the file is emptied anyway.
  nBuffered_ = 0;
  bWriting_ = false;
  iPos_ = 0;
  iBufferAt_ = 0;
  if (in_memory()) {
    pImage_->empty();
    return true;
  }
  while (::ftruncate(fd_, 0) != 0) {
    if (errno != EINTR) return fail("truncate");
  }
  return true;
}

}  // namespace rt::utility
