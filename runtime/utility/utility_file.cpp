// A utility file: a flat file of bytes read and written through one buffer at a current position,
// as the utility-member services and the sort's run files use it. Defines what
// runtime/utility/utility_file.h declares.
#include "runtime/utility/utility_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rt::utility {

std::unique_ptr<UtilityFile> UtilityFile::open(const std::string& zPath, bool bTruncate,
                                               bool bExclusive, std::string* pzError,
                                               int64_t nBuffer) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (bTruncate) flags |= O_TRUNC;
  if (bExclusive) flags |= O_EXCL;
  const int fd = ::open(zPath.c_str(), flags, 0600);
  if (fd < 0) {
    const int nErrno = errno;
    if (pzError != nullptr) *pzError = std::strerror(nErrno);
    errno = nErrno;  // callers tell an existing file (EEXIST) from other failures
    return nullptr;
  }
  return std::unique_ptr<UtilityFile>(new UtilityFile(fd, zPath, std::max<int64_t>(nBuffer, 1)));
}

UtilityFile::UtilityFile(int fd, std::string zPath, int64_t nBuffer)
    : fd_(fd), zPath_(std::move(zPath)), aBuffer_(static_cast<size_t>(nBuffer)) {}

UtilityFile::~UtilityFile() {
  flush();
  ::close(fd_);
}

bool UtilityFile::fail(const char* zWhat) {
  zError_ = std::string(zWhat) + ": " + std::strerror(errno);
  return false;
}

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
  if (!bWriting_ || nBuffered_ == 0) return true;
  const int64_t n = nBuffered_;
  nBuffered_ = 0;
  return write_through(aBuffer_.data(), n, iBufferAt_);
}

ReadResult UtilityFile::read(void* p, int64_t n) {
  if (n <= 0) return ReadResult::kRecord;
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
    if (nGot == 0) return nDone == 0 ? ReadResult::kEnd : ReadResult::kShort;
  }
  iPos_ = iStart + n;
  return ReadResult::kRecord;
}

bool UtilityFile::write(const void* p, int64_t n) {
  if (n <= 0) return true;
  if (!bWriting_) {
    bWriting_ = true;
    nBuffered_ = 0;
  }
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
  if (!bWriting_) nBuffered_ = 0;  // read again what other handles of the file wrote
  iPos_ = position;
  return true;
}

bool UtilityFile::truncate() {
  nBuffered_ = 0;
  bWriting_ = false;
  iPos_ = 0;
  iBufferAt_ = 0;
  while (::ftruncate(fd_, 0) != 0) {
    if (errno != EINTR) return fail("truncate");
  }
  return true;
}

}  // namespace rt::utility
