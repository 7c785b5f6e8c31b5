#pragma once
// Readers of pipes for the tests of writers that must write into a pipe in place: each reads on a
// thread of its own until every writer has closed the pipe, so that a writer larger than the
// pipe's buffer goes on.

#include <future>
#include <string>

#include "tests/support/temp_folder.h"

namespace vutest {

// Every byte read from fd until every writer has closed its pipe; closes fd.
std::string read_to_end(int fd);

// The bytes of the read end fd of a pipe, read on a thread of its own (the future's).
std::future<std::string> read_pipe(int fd);

// A FIFO made at a path and a reader of it. The reader waits for a writer to open the FIFO; get()
// first opens and closes a writer of its own (through a second name of the FIFO), so that a
// writer that never came (or replaced the FIFO) leaves the reader with what it got, not a hung
// test.
class FifoReader {
 public:
  explicit FifoReader(const std::string& zPath);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  // Every byte the reader got; "cannot open" when the FIFO could not be read.
  std::string get();

 private:
  void release();
  TempFolder keep_;  // the FIFO's second name
  std::future<std::string> got_;
};

}  // namespace vutest
