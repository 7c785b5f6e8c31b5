// The `vu` command's operator new: as the standard one, and when the system refuses a request it
// notes the request's size (rt::note_system_refusal) before it throws std::bad_alloc, so that the
// step or the run that ends for it says how many bytes were asked for (message 39/2). Every
// image of the process (the runtime, the module, the canvas) allocates through it. Builds with
// AddressSanitizer keep the sanitizer's own, which ends the process on a refusal instead.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "runtime/base/large_memory.h"
#include "runtime/base/memory_limit.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VU_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VU_SANITIZED_ALLOCATOR 1
#endif

#ifndef VU_SANITIZED_ALLOCATOR

namespace {

// Whether main has begun. The images' static objects are made before it (the command line's
// validators among them), where a refusal thrown ends the process by abort, as no handler can
// catch it (nor can the exception be made at all when the C++ runtime's own pool for exceptions
// could not be had either, as under a limit just above the images' size).
bool gMainBegun = false;

// Memory kept for the exception of the first refusal after main began: given back before the
// throw, so that std::bad_alloc can be made however little the system gives.
void* gRefusalReserve = nullptr;

// A request the system refused and no new-handler could meet: noted, then thrown; before main,
// the run ends at once with the message of a run that cannot begin.
[[noreturn]] void refused(std::size_t nBytes) {
  if (!gMainBegun) {
    std::fputs("vu: out of memory: the system refused the memory the run needs to begin\n", stderr);
    std::_Exit(2);
  }
  rt::note_system_refusal(static_cast<int64_t>(nBytes));
  std::free(std::exchange(gRefusalReserve, nullptr));
  throw std::bad_alloc();
}

}  // namespace

bool main_begins() {
  gRefusalReserve = std::malloc(1024);
  gMainBegun = true;
  return gRefusalReserve != nullptr;
}

void* operator new(std::size_t nBytes) {
  const std::size_t n = nBytes == 0 ? 1 : nBytes;
  if (void* p = std::malloc(n)) return p;
  // The pages kept by the stores of large blocks go back to the system before it is asked again.
  rt::give_back_kept_blocks();
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) refused(nBytes);
    handler();
  }
}

void* operator new[](std::size_t nBytes) {
  return ::operator new(nBytes);
}

void* operator new(std::size_t nBytes, std::align_val_t alignment) {
  const auto nAlign = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t n = nBytes == 0 ? nAlign : (nBytes + nAlign - 1) / nAlign * nAlign;
  for (bool bGaveBack = false;; bGaveBack = true) {
    if (n >= nBytes) {
      if (void* p = std::aligned_alloc(nAlign, n)) return p;
    }
    if (!bGaveBack) {
      rt::give_back_kept_blocks();
      continue;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) refused(nBytes);
    handler();
  }
}

void* operator new[](std::size_t nBytes, std::align_val_t alignment) {
  return ::operator new(nBytes, alignment);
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
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

#else

bool main_begins() {
  return true;
}

#endif
