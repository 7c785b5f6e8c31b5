#pragma once
// Every host service the module calls, as `host::NAME(args...)`. The lists (*.def) are shared with
// the runtime, which registers its implementation of each under the same vector, slot and
// signature.

#include <cstdint>

#include "host/anchor.h"
#include "host/device.h"
#include "host/instance.h"
#include "host/kernel_handle.h"
#include "host/object.h"
#include "host/parse.h"
#include "host/service.h"
#include "host/sort.h"
#include "host/types.h"
#include "host/utility.h"

namespace host {

#define HOST_SERVICE(V, S, NAME, SIG) inline constexpr auto NAME = &Service<V, S, SIG>::call;
#include "host/services_all.def"
#undef HOST_SERVICE

}  // namespace host
