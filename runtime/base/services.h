#pragma once
// The runtime's implementation of every host service, declared from the same lists the module's
// stubs are made from: a definition whose signature differs from its list entry fails to link.

#include <cstdint>
#include <type_traits>

#include "host/anchor.h"
#include "host/device.h"
#include "host/instance.h"
#include "host/kernel_handle.h"
#include "host/object.h"
#include "host/parse.h"
#include "host/sort.h"
#include "host/types.h"
#include "host/utility.h"

namespace rt::svc {

#define HOST_SERVICE(V, S, NAME, SIG) std::type_identity_t<SIG> NAME;
#include "host/services_all.def"
#undef HOST_SERVICE

}  // namespace rt::svc

namespace rt::kernel {

// The kernel record behind `Exported_HJHandle` (every entry filled; runtime/kernel/).
const host::Kernel* record();

}  // namespace rt::kernel
