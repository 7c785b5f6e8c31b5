// The procedure module as the host sees it: loaded (dlopen, or linked in for tests), its load entry
// called once with the anchors, its procedure entry found through the image information. Defines
// what runtime/module.h declares.
#include "runtime/module.h"

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "runtime/host_image.h"

namespace rt {

namespace {

constexpr uint32_t kImageMagic = 0xB0BDEBED;
constexpr char kImageKey[] = "QEL_Image_Information=";

std::string default_module_path() {
  if (const char* zEnv = std::getenv("VU_MODULE"); zEnv != nullptr && *zEnv != '\0') return zEnv;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "libqelvu.so";
  return (exe.parent_path() / "libqelvu.so").string();
}

}  // namespace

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

Module::Module(const std::string& zPath) : zPath_(zPath.empty() ? default_module_path() : zPath) {
  // The module makes every BLAS call on the calling thread (its results must not depend on the
  // processor count). OpenBLAS, which the module loads by its first BLAS call, would otherwise
  // start a thread per processor, and those threads spin while they wait: in a default MCMC run
  // more processor time than the run itself. A count the user set stands.
  setenv("OPENBLAS_NUM_THREADS", "1", 0);
  errno = 0;
  pHandle_ = dlopen(zPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (pHandle_ == nullptr) {
    // The loader maps the segments with mmap; a refusal of that (ENOMEM) is memory the system
    // refused to the load. The loader does not always leave errno as mmap set it, but says so in
    // its words for ENOMEM.
    const char* zError = dlerror();
    const std::string_view zWhy = zError != nullptr ? zError : "";
    if (errno == ENOMEM || zWhy.find("failed to map segment") != std::string_view::npos ||
        zWhy.find("Cannot allocate memory") != std::string_view::npos) {
      throw ModuleMemoryError(zError, mapped_bytes(zPath_));
    }
    throw std::runtime_error(zError != nullptr ? zError : zPath_);
  }
  loadEntry_ = reinterpret_cast<LoadEntry>(dlsym(pHandle_, "mcn_main"));
  if (loadEntry_ == nullptr) {
    dlclose(pHandle_);
    throw std::runtime_error(zPath_ + ": no load entry mcn_main");
  }
}

Module::Module(LoadEntry loadEntry) : loadEntry_(loadEntry), zPath_("(linked)") {}

Module::~Module() {
  if (pHandle_ != nullptr) dlclose(pHandle_);
}

void Module::attach(HostImage& image) {
  // The layout is read byte by byte: the host does not trust the module's record type.
  const auto* pInfo = static_cast<const uint8_t*>(
      static_cast<const void*>(loadEntry_(image.anchor(), image.pidb())));
  uint32_t magic = 0;
  if (pInfo != nullptr) std::memcpy(&magic, pInfo + 24, sizeof magic);
  if (pInfo == nullptr || std::memcmp(pInfo, kImageKey, sizeof kImageKey - 1) != 0 ||
      magic != kImageMagic) {
    throw std::runtime_error(zPath_ + ": not a procedure module (bad image information)");
  }
  // The control node list at 96; the procedure entry at 40 of the first node.
  void* const* aPcn;
  std::memcpy(&aPcn, pInfo + 96, sizeof aPcn);
  if (aPcn == nullptr || aPcn[0] == nullptr) throw std::runtime_error(zPath_ + ": no procedure");
  std::memcpy(&entry_, static_cast<const uint8_t*>(aPcn[0]) + 40, sizeof entry_);
  if (entry_ == nullptr) throw std::runtime_error(zPath_ + ": no procedure entry");
}

}  // namespace rt
