#pragma once
// The module's outer shell: the load entry `mcn_main`, the records through which the host finds
// the procedure, and the procedure entry `qelvu`. The host reads these records, so their layouts
// are pinned.

#include <cstddef>
#include <cstdint>

#include "host/anchor.h"

#define VU_EXPORT __attribute__((visibility("default")))

namespace frame {

// The procedure control node: how the host finds the procedure entry.
struct ProcControlNode {
  uint64_t hostFlags;      // 0
  uint64_t hostBlock1;     // 8
  uint64_t hostBlock2;     // 16
  char zModule[8];         // 24: "qelvu", blank-padded
  uint64_t hostReserved;   // 32
  void (*entry)();         // 40: the procedure entry
  uint64_t hostValues[4];  // 48..72
};
static_assert(sizeof(ProcControlNode) == 80);
static_assert(offsetof(ProcControlNode, zModule) == 24);
static_assert(offsetof(ProcControlNode, entry) == 40);
static_assert(offsetof(ProcControlNode, hostValues) == 48);

// The image information returned by `mcn_main`.
struct ImageInformation {
  char zKey[24];                 // 0: "QEL_Image_Information=", NUL-padded
  uint32_t magic;                // 24: 0xB0BDEBED
  uint32_t zero;                 // 28
  uint64_t eight;                // 32
  char zVersion[6];              // 40
  char zRelease[20];             // 46
  char zBuildDate[30];           // 66
  ProcControlNode* const* aPcn;  // 96: null-terminated list of control nodes
  const char* zNotice;           // 104
  char zTail[8];                 // 112: "001"
};
static_assert(sizeof(ImageInformation) == 120);
static_assert(offsetof(ImageInformation, magic) == 24);
static_assert(offsetof(ImageInformation, eight) == 32);
static_assert(offsetof(ImageInformation, zVersion) == 40);
static_assert(offsetof(ImageInformation, zRelease) == 46);
static_assert(offsetof(ImageInformation, zBuildDate) == 66);
static_assert(offsetof(ImageInformation, aPcn) == 96);
static_assert(offsetof(ImageInformation, zNotice) == 104);
static_assert(offsetof(ImageInformation, zTail) == 112);

inline constexpr uint32_t kImageMagic = 0xB0BDEBED;

// Module hook called by `mcn_main`; does nothing.
void himodcn();

// Creates the run's ProcInstance (zero-filled, from the general allocator), hangs it on the
// procedure context, opens the print file and lines and sets the SYN and SEM trace switches from
// the DEBUG system option. The driver's first call. Without memory for the instance the run
// ends with exit code 1016.
void xinit();

}  // namespace frame

extern "C" {
VU_EXPORT extern host::HostAnchor* v_global_gcb_anchor;
VU_EXPORT extern void* v_global_pidb_anchor;
VU_EXPORT extern void* Exported_HJHandle;
VU_EXPORT extern const frame::ImageInformation vi_mcn;
VU_EXPORT extern frame::ProcControlNode* const mcn_pcns[2];
VU_EXPORT extern frame::ProcControlNode pcn_QELVU;

// Load entry: keeps the two anchors, publishes the kernel handle, returns &vi_mcn.
VU_EXPORT const frame::ImageInformation* mcn_main(host::HostAnchor* pGcbAnchor, void* pPidbAnchor);
// Procedure entry: runs one procedure step; ends only through the host's exit service.
VU_EXPORT void qelvu();
}
