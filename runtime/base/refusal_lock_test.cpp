// A refusal noted while the step's end reads the last one: the reading takes no memory under the
// lock that a refusal by the system takes, so that a request refused there cannot wait on its own
// thread. Its own test program: it replaces operator new with one that refuses, on the calling
// thread only, as `vu`'s refuses (note_system_refusal, then std::bad_alloc).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "runtime/base/memory_limit.h"

namespace {

// Requests of this many bytes or more are refused on this thread; 0: none is.
thread_local std::size_t tRefuseFrom = 0;

}  // namespace

void* operator new(std::size_t nBytes) {
  if (tRefuseFrom != 0 && nBytes >= tRefuseFrom) {
    rt::note_system_refusal(static_cast<int64_t>(nBytes));
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(nBytes == 0 ? 1 : nBytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t nBytes) {
  return ::operator new(nBytes);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace rt {
namespace {

// The text of a refusal by the system ("the drawing of a graph") is made when the refusal is
// read; when that request is refused too, the read ends with std::bad_alloc and the newer
// refusal stands for the step's end. It used to make the text under the lock, and the refusal
// of its request then waited for that lock on the same thread for ever.
TEST(RefusalLock, ARefusalWhileTheLastIsReadDoesNotWaitOnItself) {
  take_refusal();
  {
    // Longer than a string holds without asking for memory.
    const MemoryUse use("the drawing of a graph of many lines");
    note_system_refusal(123456);
  }
  std::promise<bool> read;
  std::future<bool> bThrew = read.get_future();
  std::thread([&read] {
    tRefuseFrom = 16;
    bool b = false;
    try {
      take_refusal();
    } catch (const std::bad_alloc&) {
      b = true;
    }
    tRefuseFrom = 0;
    read.set_value(b);
  }).detach();
  if (bThrew.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The reading thread waits on itself for ever: end here rather than wait with it.
    ADD_FAILURE() << "take_refusal waited for its own lock";
    std::_Exit(1);
  }
  EXPECT_TRUE(bThrew.get());
  const auto refusal = take_refusal();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->zWhat, "the step's working storage");
  EXPECT_GE(refusal->nBytes, 16);
}

}  // namespace
}  // namespace rt
