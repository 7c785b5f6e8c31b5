#pragma once
// The host side of the calling convention: the anchor with its table of service vectors, the
// per-vector byte array, the collating and translation tables and the task records. The services
// are registered into it from above (`install_services`, runtime/run/host_session.h): the table
// names a routine of every layer of the runtime, so it lives at the top, and the links of this
// layer run down like its includes.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/anchor.h"

namespace rt {

class HostImage {
 public:
  HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  host::HostAnchor* anchor() { return &anchor_; }
  void* pidb() { return &pidb_; }
  host::TaskBlock* task() { return &task_; }
  host::ProcContext* context() { return &context_; }
  // The routine registered at (vector, slot); null when none.
  host::ServiceRoutine routine(int vector, int slot) const;
  // Number of services registered (for tests).
  int service_count() const { return nService_; }
  // Registers pRoutine at (vector, slot); two services in one slot are our bug (zName names the
  // second).
  void install(int vector, int slot, host::ServiceRoutine pRoutine, const char* zName);
  // Puts the host kernel's record in the anchor.
  void set_kernel(const void* pKernel) { anchor_.pKernel = const_cast<void*>(pKernel); }

 private:
  using Slots = std::array<host::ServiceRoutine, host::kSlotCount>;

  host::HostAnchor anchor_{};
  // The slots of the vectors that have services; every other vector shares one read-only row of
  // empty slots (most of the 512 vectors have none).
  std::vector<std::unique_ptr<Slots>> aSlots_;
  std::array<host::ServiceRoutine*, host::kVectorCount> aVector_{};
  std::array<uint8_t, host::kVectorCount> aVectorByte_{};
  std::array<uint8_t, 256> aCollating_{};
  std::array<std::array<uint8_t, 256>, 5> aTranslation_{};
  host::TranslationRecord translation_{};
  host::TaskBlock task_{};
  host::TaskRecord record_{};
  host::ProcContext context_{};
  uint64_t pidb_ = 0;
  int nService_ = 0;
};

}  // namespace rt
