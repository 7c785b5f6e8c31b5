#pragma once
// How the module reaches a host service: slot S of vector V of the anchor's vector table. Each
// call first clears byte V of the anchor's per-vector byte array, then calls the routine with the
// caller's arguments unchanged. The signature comes from the one service list (host/services.h),
// which the runtime's registration also compiles against, so the two sides cannot disagree.

#include <type_traits>

#include "host/anchor.h"

// The anchor kept by `mcn_main`.
extern "C" host::HostAnchor* v_global_gcb_anchor;

namespace host {

template <int V, int S, typename Sig>
struct Service;

template <int V, int S, typename R, typename... A>
struct Service<V, S, R(A...)> {
  static_assert(V >= 0 && V < kVectorCount && S >= 0 && S < kSlotCount);
  using Fn = R (*)(A...);
  static R call(A... args) {
    HostAnchor* pAnchor = v_global_gcb_anchor;
    pAnchor->aVectorByte[V] = 0;
    return reinterpret_cast<Fn>(pAnchor->aVector[V][S])(args...);
  }
};

}  // namespace host
