// Readers of pipes and FIFOs for tests (tests/support/pipe_reader.h).
#include "tests/support/pipe_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace vutest {

std::string read_to_end(int fd) {
  std::string z;
  char aBuffer[65536];
  for (ssize_t n; (n = ::read(fd, aBuffer, sizeof aBuffer)) > 0;) {
    z.append(aBuffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return z;
}

std::future<std::string> read_pipe(int fd) {
  return std::async(std::launch::async, [fd] { return read_to_end(fd); });
}

FifoReader::FifoReader(const std::string& zPath) {
  if (::mkfifo(zPath.c_str(), 0644) != 0) throw std::runtime_error("cannot make the FIFO " + zPath);
  std::filesystem::create_hard_link(zPath, keep_.file("fifo"));
  got_ = std::async(std::launch::async, [zPath] {
    const int fd = ::open(zPath.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? std::string("cannot open") : read_to_end(fd);
  });
}

FifoReader::~FifoReader() {
  if (got_.valid()) get();
}

void FifoReader::release() {
  // The open succeeds only while the reader has the FIFO open or waits in its open (before that
  // it is tried again): a writer that opens and closes adds no byte, and the reader's read ends
  // once every writer has closed.
  while (got_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(keep_.file("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

std::string FifoReader::get() {
  release();
  return got_.get();
}

}  // namespace vutest
