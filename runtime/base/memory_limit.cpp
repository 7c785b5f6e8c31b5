// What one request for memory can be given, and what a step was refused. Defines what
// runtime/base/memory_limit.h declares.
#include "runtime/base/memory_limit.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A control group's limit file (memory.max, memory.limit_in_bytes): its bytes, or none for
// "max" or a file that cannot be read.
std::optional<int64_t> cgroup_file_limit(const std::string& zPath) {
  std::ifstream in(zPath);
  std::string zValue;
  if (!(in >> zValue)) return std::nullopt;
  int64_t n = 0;
  const auto [p, ec] = std::from_chars(zValue.data(), zValue.data() + zValue.size(), n);
  if (ec != std::errc() || p != zValue.data() + zValue.size() || n < 0) return std::nullopt;
  return n;
}

std::string read_file(const std::string& zPath) {
  std::ifstream in(zPath);
  std::string zText;
  std::getline(in, zText, '\0');
  return zText;
}

// The words of a line split at single spaces.
std::vector<std::string_view> words_of(std::string_view zLine) {
  std::vector<std::string_view> aWord;
  while (!zLine.empty()) {
    const size_t iSpace = zLine.find(' ');
    aWord.push_back(zLine.substr(0, iSpace));
    if (iSpace == std::string_view::npos) break;
    zLine.remove_prefix(iSpace + 1);
  }
  return aWord;
}

bool has_word(std::string_view zList, std::string_view zWord) {
  while (!zList.empty()) {
    const size_t iComma = zList.find(',');
    if (zList.substr(0, iComma) == zWord) return true;
    if (iComma == std::string_view::npos) break;
    zList.remove_prefix(iComma + 1);
  }
  return false;
}

// A memory hierarchy mounted: where its root is in the hierarchy, and where it is mounted.
struct CgroupMount {
  std::string zRoot;
  std::string zPoint;
};

// The mounts of /proc/self/mountinfo of the version 1 memory controller (bV1) or of the version 2
// hierarchy: "id parent dev root point options [optional...] - type source super-options".
std::vector<CgroupMount> cgroup_mounts(std::string_view zMountinfo, bool bV1) {
  std::vector<CgroupMount> aMount;
  while (!zMountinfo.empty()) {
    const size_t iEnd = zMountinfo.find('\n');
    const std::vector<std::string_view> aWord = words_of(zMountinfo.substr(0, iEnd));
    zMountinfo.remove_prefix(iEnd == std::string_view::npos ? zMountinfo.size() : iEnd + 1);
    const auto iDash = std::find(aWord.begin(), aWord.end(), "-");
    if (aWord.size() < 5 || aWord.end() - iDash < 4) continue;
    const std::string_view zType = iDash[1];
    if (bV1 ? zType == "cgroup" && has_word(iDash[3], "memory") : zType == "cgroup2") {
      aMount.push_back({std::string(aWord[3]), std::string(aWord[4])});
    }
  }
  return aMount;
}

// The least limit in zFile of the group zGroup (a path in the hierarchy) and the groups above it
// up to the root of a mount that shows it.
int64_t least_limit_up(const std::string& zPrefix, const std::vector<CgroupMount>& aMount,
                       const std::string& zGroup, const char* zFile) {
  for (const CgroupMount& mount : aMount) {
    const std::string zRoot = mount.zRoot == "/" ? std::string() : mount.zRoot;
    if (zGroup.compare(0, zRoot.size(), zRoot) != 0) continue;
    if (zGroup.size() > zRoot.size() && zGroup[zRoot.size()] != '/') continue;
    std::string zBelow = zGroup.substr(zRoot.size());
    int64_t nLimit = kUnlimited;
    for (;;) {
      const std::string zDir = zPrefix + mount.zPoint + zBelow;
      if (const auto n = cgroup_file_limit(zDir + "/" + zFile)) nLimit = std::min(nLimit, *n);
      if (zBelow.empty() || zBelow == "/") break;
      zBelow.resize(zBelow.find_last_of('/'));
    }
    return nLimit;
  }
  return kUnlimited;
}

}  // namespace

int64_t cgroup_memory_limit(std::string_view zCgroup, std::string_view zMountinfo,
                            const std::string& zPrefix) {
  int64_t nLimit = kUnlimited;
  while (!zCgroup.empty()) {
    const size_t iEnd = zCgroup.find('\n');
    const std::string_view zLine = zCgroup.substr(0, iEnd);
    zCgroup.remove_prefix(iEnd == std::string_view::npos ? zCgroup.size() : iEnd + 1);
    // "hierarchy-id:controllers:path"; version 2 has id 0 and no controllers.
    const size_t iFirst = zLine.find(':');
    const size_t iSecond = iFirst == std::string_view::npos ? iFirst : zLine.find(':', iFirst + 1);
    if (iSecond == std::string_view::npos) continue;
    const std::string_view zControllers = zLine.substr(iFirst + 1, iSecond - iFirst - 1);
    const std::string zGroup(zLine.substr(iSecond + 1));
    if (zLine.substr(0, iFirst) == "0" && zControllers.empty()) {
      nLimit = std::min(
          nLimit, least_limit_up(zPrefix, cgroup_mounts(zMountinfo, false), zGroup, "memory.max"));
    } else if (has_word(zControllers, "memory")) {
      nLimit = std::min(nLimit, least_limit_up(zPrefix, cgroup_mounts(zMountinfo, true), zGroup,
                                               "memory.limit_in_bytes"));
    }
  }
  return nLimit;
}

namespace {

// The memory limit of the process's control group, read once (memory_ceiling reads it as the run
// begins); unlimited when there was no memory to read it.
int64_t cgroup_limit() noexcept {
  static const int64_t nLimit = [] {
    try {
      return cgroup_memory_limit(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo"),
                                 "");
    } catch (const std::exception&) {
      return kUnlimited;
    }
  }();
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

// The process's pages from /proc/self/statm: its address space, resident set and data (with
// stack), in bytes; none when it cannot be read.
struct ProcessSize {
  int64_t nAddressSpace = 0;
  int64_t nResident = 0;
  int64_t nData = 0;
};

std::optional<ProcessSize> process_size() noexcept {
  // Read without taking memory: it is asked when memory may be short.
  char aText[256];
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t nRead = read(fd, aText, sizeof aText - 1);
  close(fd);
  if (nRead <= 0) return std::nullopt;
  const char* p = aText;
  const char* const pEnd = aText + nRead;
  uint64_t aPages[6] = {};
  for (uint64_t& nPages : aPages) {
    while (p < pEnd && *p == ' ') ++p;
    const auto [pNext, ec] = std::from_chars(p, pEnd, nPages);
    if (ec != std::errc()) return std::nullopt;
    p = pNext;
  }
  const auto nPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // size resident shared text library data
  return ProcessSize{saturated_product(aPages[0], nPage), saturated_product(aPages[1], nPage),
                     saturated_product(aPages[5], nPage)};
}

}  // namespace

int64_t budget_in_room(int64_t nBudget, int64_t nRoom) {
  if (nRoom == kUnlimited) return nBudget;
  const int64_t nShare = std::max<int64_t>((nRoom - kRoomBeside) / 2, kLeastBudget);
  return std::min(nBudget, nShare);
}

bool address_space_limited() {
  return resource_limit(RLIMIT_AS) < kUnlimited || resource_limit(RLIMIT_DATA) < kUnlimited;
}

int64_t room_under_limits() noexcept {
  const int64_t nAddressLimit = resource_limit(RLIMIT_AS);
  const int64_t nDataLimit = resource_limit(RLIMIT_DATA);
  const int64_t nGroupLimit = cgroup_limit();
  if (std::min({nAddressLimit, nDataLimit, nGroupLimit}) == kUnlimited) return kUnlimited;
  const auto size = process_size();
  if (!size) return 0;
  int64_t nRoom = kUnlimited;
  const auto room = [&nRoom](int64_t nLimit, int64_t nUsed) {
    if (nLimit < kUnlimited) nRoom = std::min(nRoom, std::max<int64_t>(nLimit - nUsed, 0));
  };
  room(nAddressLimit, size->nAddressSpace);
  room(nDataLimit, size->nData);
  room(nGroupLimit, size->nResident);
  return nRoom;
}

int64_t budget_within_limits(int64_t nBudget) {
  return budget_in_room(nBudget, room_under_limits());
}

bool room_for_thread() noexcept {
  return room_under_limits() >= kRoomBeside;
}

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
  // Nothing takes memory under the lock: a refused request there would note its refusal
  // (note_system_refusal, which takes the lock) from the thread that holds it. The text of a
  // refusal by the system is made once the lock is let go.
  const char* zSystemWhat = nullptr;
  int64_t nBytes = 0;
  std::optional<MemoryRefusal> refusal;
  {
    const std::lock_guard lock(gRefusalMutex);
    zSystemWhat = std::exchange(gSystemWhat, nullptr);
    nBytes = nSystemBytes;
    refusal.swap(gRefusal);
  }
  if (zSystemWhat != nullptr) return MemoryRefusal{zSystemWhat, nBytes};
  return refusal;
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

int64_t mapped_bytes(const std::string& zPath) {
  std::ifstream in(zPath, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return 0;
  }
  uint64_t nLow = UINT64_MAX;
  uint64_t nHigh = 0;
  in.seekg(static_cast<std::streamoff>(header.e_phoff));
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return 0;
    if (segment.p_type != PT_LOAD) continue;
    nLow = std::min<uint64_t>(nLow, segment.p_vaddr);
    nHigh = std::max<uint64_t>(nHigh, segment.p_vaddr + segment.p_memsz);
  }
  return nHigh > nLow ? static_cast<int64_t>(nHigh - nLow) : 0;
}

bool load_refused_memory(int nErrno, const char* zError) {
  // The loader maps the segments with mmap and says so in its words for ENOMEM ("failed to map
  // segment from shared object", "cannot allocate memory"), not always leaving errno as mmap set
  // it.
  if (nErrno == ENOMEM) return true;
  const std::string_view zWhy = zError != nullptr ? zError : "";
  return zWhy.find("failed to map segment") != std::string_view::npos ||
         zWhy.find("annot allocate memory") != std::string_view::npos;
}

namespace {

// The folders the loader looks in for a shared object named without a path: those it searches
// for the program (LD_LIBRARY_PATH, the program's own, the system's), then those of the objects
// loaded so far.
std::vector<std::string> loader_folders() {
  std::vector<std::string> aFolder;
  if (void* pProgram = dlopen(nullptr, RTLD_LAZY)) {
    Dl_serinfo size{};
    if (dlinfo(pProgram, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof size) {
      std::vector<std::max_align_t> aBuffer(size.dls_size / sizeof(std::max_align_t) + 1);
      auto* pInfo = reinterpret_cast<Dl_serinfo*>(aBuffer.data());
      *pInfo = size;
      if (dlinfo(pProgram, RTLD_DI_SERINFO, pInfo) == 0) {
        for (unsigned i = 0; i < pInfo->dls_cnt; ++i) {
          aFolder.emplace_back(pInfo->dls_serpath[i].dls_name);
        }
      }
    }
    dlclose(pProgram);
  }
  dl_iterate_phdr(
      [](dl_phdr_info* pObject, size_t, void* pData) {
        const std::string_view zPath = pObject->dlpi_name != nullptr ? pObject->dlpi_name : "";
        const size_t iSlash = zPath.rfind('/');
        if (iSlash != std::string_view::npos && iSlash > 0) {
          static_cast<std::vector<std::string>*>(pData)->emplace_back(zPath.substr(0, iSlash));
        }
        return 0;
      },
      &aFolder);
  return aFolder;
}

}  // namespace

int64_t refused_load_bytes(const char* zError) noexcept {
  try {
    const std::string_view zWords = zError != nullptr ? zError : "";
    const size_t iColon = zWords.find(": ");
    if (iColon == 0 || iColon == std::string_view::npos) return 0;
    const std::string zName(zWords.substr(0, iColon));
    if (zName.find('/') != std::string::npos) return mapped_bytes(zName);
    for (const std::string& zFolder : loader_folders()) {
      const std::string zPath = zFolder + "/" + zName;
      if (::access(zPath.c_str(), R_OK) != 0) continue;
      if (const int64_t nBytes = mapped_bytes(zPath); nBytes > 0) return nBytes;
    }
  } catch (const std::exception&) {
    // Memory for the search itself refused: the size is unknown.
  }
  return 0;
}

MemoryRefusal refusal_of_bad_alloc(const char* zWhat) {
  if (auto refusal = take_refusal()) return std::move(*refusal);
  return MemoryRefusal{zWhat, 0};
}

}  // namespace rt
