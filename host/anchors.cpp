// The module's anchors: the records the host hands to `mcn_main` and the kernel handle it
// publishes, which every service stub reads (host/service.h). They are defined here, in the layer
// every folder of the module may reach, so that no folder links up to the module's entry
// (frame/entry.cpp only sets them); the host finds them by name (frame/exports.map). Compiled
// into the module only: the runtime has anchors of its own making.
#include "host/service.h"

#define VU_ANCHOR __attribute__((visibility("default")))

extern "C" {
VU_ANCHOR host::HostAnchor* v_global_gcb_anchor = nullptr;
VU_ANCHOR void* v_global_pidb_anchor = nullptr;
VU_ANCHOR void* Exported_HJHandle = nullptr;
}
