// The `vu` command's operator new: as the standard one, and when the system refuses a request it
// notes the request's size (rt::note_system_refusal) before it throws std::bad_alloc, so that the
// step or the run that ends for it says how many bytes were asked for (message 39/2). Every
// image of the process (the runtime, the module, the canvas) allocates through it. Builds with
// AddressSanitizer keep the sanitizer's own, which ends the process on a refusal instead.

#include <cstdlib>
#include <new>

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

// A request the system refused and no new-handler could meet: noted, then thrown.
[[noreturn]] void refused(std::size_t nBytes) {
  rt::note_system_refusal(static_cast<int64_t>(nBytes));
  throw std::bad_alloc();
}

}  // namespace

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

#endif
