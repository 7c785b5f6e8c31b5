// The host side of the calling convention: the anchor with its table of service vectors, the
// per-vector byte array, the collating and translation tables and the task records. Defines what
// runtime/host_image.h declares.
#include "runtime/host_image.h"

#include <string>

#include "host/check.h"
#include "host/text.h"

namespace rt {

namespace {
// The slots of a vector without services: the module's call of an empty slot ends the run with
// exit code 1012.
constexpr std::array<host::ServiceRoutine, host::kSlotCount> kNoServices{};
}  // namespace

HostImage::HostImage() {
  aVector_.fill(const_cast<host::ServiceRoutine*>(kNoServices.data()));
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<uint8_t>(i);
    aCollating_[i] = c;
    aTranslation_[0][i] = c;
    aTranslation_[1][i] = c;
    aTranslation_[2][i] = static_cast<uint8_t>(host::ascii_upper(static_cast<char>(c)));
    aTranslation_[3][i] = static_cast<uint8_t>(host::ascii_lower(static_cast<char>(c)));
    aTranslation_[4][i] = c;
  }
  for (int k = 0; k < 5; ++k) translation_.aTable[k] = aTranslation_[k].data();

  record_.pContext = &context_;
  task_.pRecord = &record_;
  task_.pHostContext = &context_;

  anchor_.aVector = aVector_.data();
  anchor_.aVectorByte = aVectorByte_.data();
  anchor_.pTask = &task_;
  anchor_.aCollating = aCollating_.data();
  anchor_.pTranslation = &translation_;
  anchor_.pCharset = nullptr;  // single-byte character set
  anchor_.pKernel = nullptr;   // set_kernel
  anchor_.mustBeZero = 0;
}

void HostImage::install(int vector, int slot, host::ServiceRoutine pRoutine, const char* zName) {
  if (aVector_[vector] == kNoServices.data()) {
    aSlots_.push_back(std::make_unique<Slots>());
    aSlots_.back()->fill(nullptr);
    aVector_[vector] = aSlots_.back()->data();
  }
  VU_CHECK(aVector_[vector][slot] == nullptr,
           ("two host services in one slot: " + std::string(zName)).c_str());
  aVector_[vector][slot] = pRoutine;
  ++nService_;
}

host::ServiceRoutine HostImage::routine(int vector, int slot) const {
  return aVector_[vector][slot];
}

}  // namespace rt
