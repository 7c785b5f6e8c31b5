#pragma once
// How the module reaches a host service: slot S of vector V of the anchor's vector table. Each
// call first clears byte V of the anchor's per-vector byte array, then calls the routine with the
// caller's arguments unchanged. The signature comes from the one service list (host/services.h),
// which the runtime's registration also compiles against, so the two sides cannot disagree.

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "host/anchor.h"
#include "host/codes.h"
#include "host/types.h"

// The anchors kept by `mcn_main` and the kernel handle it publishes (host/kernel_handle.h).
extern "C" host::HostAnchor* v_global_gcb_anchor;
extern "C" void* v_global_pidb_anchor;
extern "C" void* Exported_HJHandle;

namespace host {

// A slot the host left empty holds no routine: the module says so through the message service
// and ends the run with exit code 1012 through the exit service, both of which every host provides
// (vector 39, slots 70 and 4), each called through its own exact type.
[[noreturn]] inline void service_missing(HostAnchor* pAnchor) {
  pAnchor->aVectorByte[39] = 0;
  reinterpret_cast<int (*)(int, int, const MsgArg*, int)>(pAnchor->aVector[39][70])(1, 18, nullptr,
                                                                                    0);
  pAnchor->aVectorByte[39] = 0;
  reinterpret_cast<void (*)(int, int)>(pAnchor->aVector[39][4])(code_value(ExitCode::kHostResource),
                                                                0);
  __builtin_trap();  // the exit service does not return
}

template <int V, int S, typename Sig>
struct Service;

template <int V, int S, typename R, typename... A>
struct Service<V, S, R(A...)> {
  static_assert(V >= 0 && V < kVectorCount && S >= 0 && S < kSlotCount);
  using Fn = R (*)(A...);
  static R call(A... args) {
    HostAnchor* pAnchor = v_global_gcb_anchor;
    // Relaxed and atomic: worker threads of the module call services at once (the host reads
    // the byte only to know a call was made).
    std::atomic_ref<uint8_t>(pAnchor->aVectorByte[V]).store(0, std::memory_order_relaxed);
    const ServiceRoutine routine = pAnchor->aVector[V][S];
    if (routine == nullptr) service_missing(pAnchor);
    return reinterpret_cast<Fn>(routine)(args...);
  }
};

}  // namespace host
