// The procedure module as the host sees it: loaded (dlopen, or linked in for tests), its load entry
// called once with the anchors, its procedure entry found through the image information. Defines
// what runtime/module.h declares.
#include "runtime/module.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "runtime/base/memory_limit.h"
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

Module::Module(const std::string& zPath) : zPath_(zPath.empty() ? default_module_path() : zPath) {
  // The module makes every BLAS call on the calling thread (its results must not depend on the
  // processor count). OpenBLAS, which the module loads by its first BLAS call, would otherwise
  // start a thread per processor, and those threads spin while they wait: in a default MCMC run
  // more processor time than the run itself. A count the user set stands.
  setenv("OPENBLAS_NUM_THREADS", "1", 0);
  errno = 0;
  pHandle_ = dlopen(zPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (pHandle_ == nullptr) {
    const char* zError = dlerror();
    if (load_refused_memory(errno, zError)) throw ModuleMemoryError(zError, mapped_bytes(zPath_));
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
