#pragma once
// The procedure module as the host sees it: loaded (dlopen, or linked in for tests), its load
// entry called once with the anchors, its procedure entry found through the image information.
// Before loading it sets OPENBLAS_NUM_THREADS=1 unless the user set it: the module makes every
// BLAS call on the calling thread, and a pool of OpenBLAS threads would only spin. The module does
// not depend on the BLAS at load: numeric/blas_kernels.cpp loads it by the first call large
// enough for it.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/anchor.h"

namespace frame {
struct ImageInformation;
}

namespace rt {

class HostImage;

// The exact type of the module's `mcn_main`: a call through any other type is undefined.
using LoadEntry = const frame::ImageInformation* (*)(host::HostAnchor* pGcb, void* pPidb);
using ProcedureEntry = void (*)();

// The module could not be loaded for memory: the system refused the loader the mapping of its
// segments (load_refused_memory). nBytes: what its segments span (mapped_bytes), 0 when unknown.
class ModuleMemoryError : public std::runtime_error {
 public:
  ModuleMemoryError(const char* zWhy, int64_t nBytesIn)
      : std::runtime_error(zWhy != nullptr ? zWhy : "no memory"), nBytes(nBytesIn) {}
  int64_t nBytes;
};

class Module {
 public:
  // Loads the shared object at zPath (empty: libqelvu.so next to the running executable, or the
  // VU_MODULE environment variable). Throws std::runtime_error with the loader's reason.
  explicit Module(const std::string& zPath);
  // A module linked into this program (tests).
  explicit Module(LoadEntry loadEntry);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Calls the load entry with the image's anchors and finds the procedure entry. Throws
  // std::runtime_error when the image information is not the module's.
  void attach(HostImage& image);
  ProcedureEntry entry() const { return entry_; }
  const std::string& path() const { return zPath_; }

 private:
  void* pHandle_ = nullptr;
  LoadEntry loadEntry_ = nullptr;
  ProcedureEntry entry_ = nullptr;
  std::string zPath_;
};

}  // namespace rt
