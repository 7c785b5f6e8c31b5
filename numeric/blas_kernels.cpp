// BLAS-backed kernels: the matrix product, the two vector updates, the dot product and the
// cross-products of a block of rows, each with the BLAS (dgemm, daxpy, ddot, dsyrk through the
// reference interface) above its size threshold and portable loops below it.

#include "numeric/blas_kernels.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "host/services.h"

namespace numeric {

namespace {

// The reference (Fortran) interface: every argument by address; the character arguments carry
// their hidden lengths.
using Dgemm = void (*)(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const double* alpha, const double* a, const int* lda,
                       const double* b, const int* ldb, const double* beta, double* c,
                       const int* ldc, std::size_t nTransa, std::size_t nTransb);
using Daxpy = void (*)(const int* n, const double* alpha, const double* x, const int* incx,
                       double* y, const int* incy);
using Dsyrk = void (*)(const char* uplo, const char* trans, const int* n, const int* k,
                       const double* alpha, const double* a, const int* lda, const double* beta,
                       double* c, const int* ldc, std::size_t nUplo, std::size_t nTrans);
using Ddot = double (*)(const int* n, const double* x, const int* incx, const double* y,
                        const int* incy);

// The BLAS, loaded by the first call that needs it: most runs never reach a size where the BLAS
// takes over, and loading it (thousands of relocations and its own start-up) is a large part of
// a short run's start. VU_BLAS_LIBRARY is the name the build found it under.
struct Blas {
  Dgemm dgemm = nullptr;
  Daxpy daxpy = nullptr;
  Dsyrk dsyrk = nullptr;
  Ddot ddot = nullptr;
  // OpenBLAS's thread control; null with another BLAS.
  void (*set_threads)(int) = nullptr;
  int (*get_threads)() = nullptr;
  // OpenBLAS's allocator of its level-3 work buffers (a buffer from its pool, made when none is
  // free; given back to the pool); null with another BLAS.
  void* (*memory_alloc)(int) = nullptr;
  void (*memory_free)(void*) = nullptr;
  std::string zFailure;
};

template <typename F>
void find(void* pHandle, const char* zName, F* pF, std::string* pzFailure) {
  *pF = reinterpret_cast<F>(dlsym(pHandle, zName));
  if (*pF == nullptr && pzFailure->empty()) {
    *pzFailure = std::string("the BLAS library ") + VU_BLAS_LIBRARY + " has no " + zName;
  }
}

// Throws std::bad_alloc when the system refused the memory the library's mapping takes (the host
// notes the refusal with its bytes, xmdlref): the step ends for memory, and a later call tries
// again. Any other failure is kept in zFailure.
Blas load_blas() {
  Blas b;
  errno = 0;
  void* pHandle = dlopen(VU_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (pHandle == nullptr) {
    const int nErrno = errno;
    const char* zError = dlerror();
    if (v_global_gcb_anchor != nullptr && host::xmdlref("the BLAS library", nErrno, zError) != 0) {
      throw std::bad_alloc();
    }
    b.zFailure = std::string("the BLAS library could not be loaded: ") +
                 (zError != nullptr ? zError : VU_BLAS_LIBRARY);
    return b;
  }
  find(pHandle, "dgemm_", &b.dgemm, &b.zFailure);
  find(pHandle, "daxpy_", &b.daxpy, &b.zFailure);
  find(pHandle, "dsyrk_", &b.dsyrk, &b.zFailure);
  find(pHandle, "ddot_", &b.ddot, &b.zFailure);
  b.set_threads = reinterpret_cast<void (*)(int)>(dlsym(pHandle, "openblas_set_num_threads"));
  b.get_threads = reinterpret_cast<int (*)()>(dlsym(pHandle, "openblas_get_num_threads"));
  b.memory_alloc = reinterpret_cast<void* (*)(int)>(dlsym(pHandle, "blas_memory_alloc"));
  b.memory_free = reinterpret_cast<void (*)(void*)>(dlsym(pHandle, "blas_memory_free"));
  return b;
}

// The loaded BLAS, its thread count pinned. OpenBLAS splits products and long dot products
// across its threads, and the rounding of the partial results then depends on how many threads
// it has. One thread keeps every result independent of the machine's processor count; checked
// before each BLAS call because anything in the process may have changed it. Throws
// std::bad_alloc when the system refused the memory to load the BLAS, std::runtime_error when it
// cannot be loaded otherwise (the step ends with the reason).
const Blas& blas() {
  static const Blas loaded = load_blas();
  if (!loaded.zFailure.empty()) throw std::runtime_error(loaded.zFailure);
  if (loaded.set_threads != nullptr && loaded.get_threads != nullptr && loaded.get_threads() != 1) {
    loaded.set_threads(1);
  }
  return loaded;
}

// OpenBLAS takes a work buffer (128 MB) for each level-3 call (dgemm, dsyrk) from a pool of
// buffers: the first one free, or a new one when none is, and the pool never shrinks. A buffer it
// cannot map it asks for again without end: under an address-space or data limit (ulimit -v,
// ulimit -d), where its reservation counts as memory used, a call that grows the pool without
// room never returns. Counting the buffers by the calls that seemed to grow the pool over-counts
// them: a call under way gives its buffer back before it leaves the gate, and a call entering
// then takes that one instead of a new one (measured: a count of 6 while the pool held 4, and a
// run of 8 workers under 700 MB that hung). Under a limit the level-3 calls therefore pass this
// gate, which makes every buffer itself, with the library's allocator (blas_memory_alloc,
// blas_memory_free), and lets in no more calls at once than the buffers it made:
//   - a call goes in while fewer calls are under way than buffers made, which it then finds free
//     (measured on OpenBLAS 0.3.21: 8 threads, 8,000 calls at most k at once after k buffers made,
//     k = 2 to 5, 40 runs each: no buffer more);
//   - with every buffer in use, a call looks for the room for one more (looked for and given
//     back at once): with room, the calls under way finish, the gate closes and, with every
//     buffer free, it takes them all and one more from the library, which makes that one, and
//     gives them back; without room it waits for a buffer;
//   - the first buffer with no room at all fails as a refused request does (std::bad_alloc, the
//     refusal noted with its bytes by operator new: the step ends for memory).
// A call's result does not depend on how many run at once, so waiting changes no output. Other
// threads may take the room between the look and the library's mapping (microseconds). With a
// library without that allocator the calls take turns at one buffer. Without a limit the calls
// go straight in.
class Level3Gate {
 public:
  // OpenBLAS's buffer (128 MB and a page on x86-64) and room for what the call's thread asks
  // for beside it.
  static constexpr std::size_t kBufferBytes = std::size_t{136} << 20;
  // The most buffers the gate makes (OpenBLAS's table holds more).
  static constexpr int kMostBuffers = 32;
  // The room a buffer beyond the first needs: four times its own, so that a buffer more (for
  // calls at once, which only saves time) takes at most a quarter of the room left.
  static constexpr std::size_t kGrowingRoom = 4 * kBufferBytes;

  // Enters a call to library `lib`, once a buffer is free for it. The lock returned owns the gate
  // while the call makes the first buffer itself (a library without the allocator). Throws
  // std::bad_alloc when the first buffer finds no room.
  std::unique_lock<std::mutex> enter(const Blas& lib) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (nBusy_ < nMade_ && !bGrowing_) break;
      if (nBusy_ == 0) {
        // Every buffer is free: the pool grows here (the first buffer, or one a call asked for).
        bGrowing_ = false;
        if (nMade_ == 0 || room_for(kGrowingRoom)) {
          if (!make_buffer(lib)) {
            ++nBusy_;
            return lock;
          }
        }
        continue;
      }
      if (!bGrowing_ && nMade_ < kMostBuffers && bAllocator_ && room_for(kGrowingRoom)) {
        bGrowing_ = true;
      }
      freed_.wait(lock);
    }
    ++nBusy_;
    lock.unlock();
    return lock;
  }

  void leave(std::unique_lock<std::mutex>& lock) {
    if (lock.owns_lock()) {
      nMade_ = 1;
    } else {
      lock.lock();
    }
    --nBusy_;
    lock.unlock();
    freed_.notify_all();
  }

 private:
  // Makes one buffer more with every buffer free: true when made, false when the library has no
  // allocator (the call then makes the first buffer itself). With no room for the first one,
  // throws std::bad_alloc.
  bool make_buffer(const Blas& lib) {
    if (nMade_ == 0 && !room_for(kBufferBytes)) {
      // Asked once more through operator new, which gives back the blocks kept for reuse first
      // and notes the refusal's bytes as it throws.
      ::operator delete(::operator new(kBufferBytes));
    }
    bAllocator_ = lib.memory_alloc != nullptr && lib.memory_free != nullptr;
    if (!bAllocator_) return false;
    // The buffers made are free and come first; the one after them is new.
    void* aTaken[kMostBuffers + 1];
    for (int i = 0; i <= nMade_; ++i) aTaken[i] = lib.memory_alloc(0);
    for (int i = 0; i <= nMade_; ++i) lib.memory_free(aTaken[i]);
    ++nMade_;
    return true;
  }

  static bool room_for(std::size_t nBytes) {
    void* p = std::malloc(nBytes);  // NOLINT(cppcoreguidelines-no-malloc): a look
    if (p == nullptr) return false;
    std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
    return true;
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  int nMade_ = 0;            // buffers the gate made: the pool holds at least these
  int nBusy_ = 0;            // level-3 calls under way
  bool bGrowing_ = false;    // a call waits for the calls under way to end, to make a buffer
  bool bAllocator_ = false;  // the library's allocator is in reach
};

bool address_space_limited() {
  const auto limited = [](int resource) {
    struct rlimit limit {};
    return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  };
  return limited(RLIMIT_AS) || limited(RLIMIT_DATA);
}

// A level-3 BLAS call's passage through the gate, when the process has a limit (read once).
class Level3Call {
 public:
  explicit Level3Call(const Blas& lib) : pGate_(gate()) {
    if (pGate_ != nullptr) lock_ = pGate_->enter(lib);
  }
  ~Level3Call() {
    if (pGate_ != nullptr) pGate_->leave(lock_);
  }
  Level3Call(const Level3Call&) = delete;
  Level3Call& operator=(const Level3Call&) = delete;

 private:
  static Level3Gate* gate() {
    static Level3Gate* const pGate = address_space_limited() ? new Level3Gate : nullptr;
    return pGate;
  }
  Level3Gate* pGate_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

void hzmmult(double* c, const double* a, const double* b, int32_t m, int32_t k, int32_t n) {
  if (m < 1 || k < 1 || n < 1) return;
  if (m >= kMmultBlasMin && k >= kMmultBlasMin && n >= kMmultBlasMin) {
    // Row-major C = A B is the column-major C' = B' A': the operands go in swapped.
    const double one = 1.0;
    const double zero = 0.0;
    const Blas& lib = blas();
    const Level3Call call(lib);
    lib.dgemm("N", "N", &n, &m, &k, &one, b, &n, a, &k, &zero, c, &n, 1, 1);
    return;
  }
  for (int64_t i = 0; i < m; ++i) {
    const double* pRowA = a + i * k;
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int64_t l = 0; l < k; ++l) sum += pRowA[l] * b[l * n + j];
      c[i * n + j] = sum;
    }
  }
}

void hzvaxpy(double* z, const double* y, const double* x, int32_t n, double a) {
  if (n >= kVaxpyBlasMin && z == y) {
    const int one = 1;
    blas().daxpy(&n, &a, x, &one, z, &one);
    return;
  }
  for (int32_t t = 0; t < n; ++t) z[t] = a * x[t] + y[t];
}

double hzinner(const double* x, const double* y, int32_t n) {
  if (n >= kInnerBlasMin) {
    const int one = 1;
    return blas().ddot(&n, x, &one, y, &one);
  }
  // Four partial sums, so that the loop pipelines; the order of the partial sums is fixed, so the
  // result is the same on every run.
  double aSum[4] = {0.0, 0.0, 0.0, 0.0};
  int32_t t = 0;
  for (; t + 4 <= n; t += 4) {
    aSum[0] += x[t] * y[t];
    aSum[1] += x[t + 1] * y[t + 1];
    aSum[2] += x[t + 2] * y[t + 2];
    aSum[3] += x[t + 3] * y[t + 3];
  }
  for (; t < n; ++t) aSum[0] += x[t] * y[t];
  return (aSum[0] + aSum[1]) + (aSum[2] + aSum[3]);
}

void hzvxay11(double* x, const double* y, int64_t n, double a) {
  if (n < 1 || a == 0.0) return;
  if (n >= kVxay11BlasMin) {
    // The BLAS count is 32-bit: longer vectors go in pieces rather than with a truncated count.
    const int one = 1;
    const Blas& b = blas();
    for (int64_t iStart = 0; iStart < n; iStart += INT_MAX) {
      const int nPart = static_cast<int>(std::min<int64_t>(n - iStart, INT_MAX));
      b.daxpy(&nPart, &a, y + iStart, &one, x + iStart, &one);
    }
    return;
  }
  if (x == y) {
    const double f = 1.0 + a;
    for (int64_t t = 0; t < n; ++t) x[t] *= f;
    return;
  }
  for (int64_t t = 0; t < n; ++t) x[t] += a * y[t];
}

void hzsyrk(double* c, const double* a, int32_t k, int32_t n) {
  if (k < 1 || n < 1) return;
  if (n >= kSyrkBlasMin) {
    // Row-major A (k x n) is the column-major n x k matrix A'; the column-major upper triangle
    // of C is the row-major lower one.
    const double one = 1.0;
    const Blas& lib = blas();
    const Level3Call call(lib);
    lib.dsyrk("U", "N", &n, &k, &one, a, &n, &one, c, &n, 1, 1);
    return;
  }
  for (int64_t r = 0; r < k; ++r) {
    const double* x = a + r * n;
    for (int64_t i = 0; i < n; ++i) {
      double* aRow = c + i * n;
      const double xi = x[i];
      for (int64_t j = 0; j <= i; ++j) aRow[j] += xi * x[j];
    }
  }
}

}  // namespace numeric
