// What one request for memory can be given, and what a step was refused. Defines what
// runtime/base/memory_limit.h declares.
#include "runtime/base/memory_limit.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <utility>

#include "host/codes.h"
#include "host/text.h"
#include "runtime/base/run_exit.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VU_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VU_ADDRESS_SANITIZER 1
#endif

namespace rt {

namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

std::atomic<int64_t> gCeilingForTest{0};

std::mutex gRefusalMutex;
std::optional<MemoryRefusal> gRefusal;
// A refusal noted by note_system_refusal, which may not take memory: what it was for (a text
// that outlives it) and its bytes; it stands in for gRefusal when it was noted after it.
const char* gSystemWhat = nullptr;
int64_t nSystemBytes = 0;
std::atomic<int64_t> gRefusals{0};

thread_local const char* tUse = nullptr;

int64_t saturated_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product) || product > static_cast<uint64_t>(kUnlimited)) {
    return kUnlimited;
  }
  return static_cast<int64_t>(product);
}

int64_t resource_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return saturated_product(limit.rlim_cur, 1);
}

// A control group's memory.max: its bytes, or none for "max" or a file that cannot be read.
std::optional<int64_t> cgroup_file_limit(const std::string& zPath) {
  std::ifstream in(zPath);
  std::string zValue;
  if (!(in >> zValue)) return std::nullopt;
  int64_t n = 0;
  const auto [p, ec] = std::from_chars(zValue.data(), zValue.data() + zValue.size(), n);
  if (ec != std::errc() || p != zValue.data() + zValue.size() || n < 0) return std::nullopt;
  return n;
}

// The least memory.max of the process's control group and the groups above it (version 2
// hierarchy); unlimited when there is none.
int64_t cgroup_limit() {
  std::ifstream in("/proc/self/cgroup");
  std::string zLine;
  std::string zGroup;
  while (std::getline(in, zLine)) {
    if (zLine.rfind("0::", 0) == 0) zGroup = zLine.substr(3);
  }
  int64_t nLimit = kUnlimited;
  for (;;) {
    const std::string zDir = "/sys/fs/cgroup" + (zGroup == "/" ? std::string() : zGroup);
    if (const auto n = cgroup_file_limit(zDir + "/memory.max")) nLimit = std::min(nLimit, *n);
    const size_t iSlash = zGroup.find_last_of('/');
    if (zGroup.empty() || zGroup == "/" || iSlash == std::string::npos) break;
    zGroup = iSlash == 0 ? "/" : zGroup.substr(0, iSlash);
  }
  return nLimit;
}

int64_t system_ceiling() {
  int64_t nSwap = 0;
  int64_t nCeiling = kUnlimited;
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    const uint64_t nUnit = std::max<uint64_t>(info.mem_unit, 1);
    nSwap = saturated_product(info.totalswap, nUnit);
    const int64_t nRam = saturated_product(info.totalram, nUnit);
    nCeiling = nRam > kUnlimited - nSwap ? kUnlimited : nRam + nSwap;
  }
  const int64_t nGroup = cgroup_limit();
  if (nGroup < kUnlimited)
    nCeiling = std::min(nCeiling, nGroup > kUnlimited - nSwap ? kUnlimited : nGroup + nSwap);
  nCeiling = std::min({nCeiling, resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA)});
#ifdef VU_ADDRESS_SANITIZER
  // The sanitizer's allocator refuses larger blocks by ending the process.
  nCeiling = std::min(nCeiling, int64_t{1} << 40);
#endif
  return nCeiling;
}

}  // namespace

int64_t memory_ceiling() {
  if (const int64_t n = gCeilingForTest.load(std::memory_order_relaxed); n > 0) return n;
  static const int64_t nSystem = system_ceiling();
  return nSystem;
}

void set_memory_ceiling(int64_t nBytes) {
  gCeilingForTest.store(std::max<int64_t>(nBytes, 0), std::memory_order_relaxed);
}

void note_refusal(std::string zWhat, int64_t nBytes) {
  gRefusals.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(gRefusalMutex);
  gRefusal = MemoryRefusal{std::move(zWhat), nBytes};
  gSystemWhat = nullptr;
}

int64_t refusal_count() noexcept {
  return gRefusals.load(std::memory_order_relaxed);
}

std::optional<MemoryRefusal> take_refusal() {
  const std::lock_guard lock(gRefusalMutex);
  if (gSystemWhat != nullptr) {
    gRefusal.reset();
    return MemoryRefusal{std::exchange(gSystemWhat, nullptr), nSystemBytes};
  }
  return std::exchange(gRefusal, std::nullopt);
}

void note_system_refusal(int64_t nBytes) noexcept {
  gRefusals.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(gRefusalMutex);
  gSystemWhat = tUse != nullptr ? tUse : "the step's working storage";
  nSystemBytes = nBytes;
}

MemoryUse::MemoryUse(const char* zWhat) noexcept : zOuter_(std::exchange(tUse, zWhat)) {}

MemoryUse::~MemoryUse() {
  tUse = zOuter_;
}

MemoryRefusal refusal_of_bad_alloc(const char* zWhat) {
  if (auto refusal = take_refusal()) return std::move(*refusal);
  return MemoryRefusal{zWhat, 0};
}

}  // namespace rt
