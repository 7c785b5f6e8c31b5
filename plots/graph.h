#pragma once
// The graph renderer: a two-dimensional plot (points, joined lines, needles, steps) with axes,
// headings, legend, reference lines and annotation, drawn into a segment of a device-graphics
// catalog through the host's device-graphics services (host/services_device.def). Everything
// about one graph lives in one `GraphRecord` (plots/graph_record.h). Calling order per graph:
//   zggrini (once); per template while the index is below the template count and the finished
//   switch is 0: zggrrin (-80 skips the template), fill the record, zggrset, zggrplt; then
//   zggrags; zggrend when the record is no longer needed.
// Every call takes the address of the caller's record pointer and returns 0, a negative code or,
// after a refused allocation, the number of bytes asked for.

#include <cstdint>

namespace host {
struct HostObject;
}

namespace plots {

struct GraphRecord;

// `RenderOptions` bits of the option word given to zggrini.
namespace render {
inline constexpr uint64_t kTopAxis = 0x1;
inline constexpr uint64_t kMirrorTicks = 0x2;
inline constexpr uint64_t kGrid = 0x4;
inline constexpr uint64_t kNoValuesH = 0x8, kNoValuesV = 0x10, kNoValuesS = 0x20;
inline constexpr uint64_t kNoLabelH = 0x40, kNoLabelV = 0x80, kNoLabelS = 0x100;
inline constexpr uint64_t kFlag40H = 0x200, kFlag40V = 0x400, kFlag40S = 0x800;
inline constexpr uint64_t kSecondaryAxis = 0x1000;
inline constexpr uint64_t kRefH = 0x2000, kRefV = 0x4000, kRefS = 0x8000;
inline constexpr uint64_t kNoTicksH = 0x10000, kNoTicksV = 0x20000, kNoTicksS = 0x40000;
inline constexpr uint64_t kNoLegend = 0x80000;
inline constexpr uint64_t kNoAnnotation = 0x100000;
inline constexpr uint64_t kNoScaleH = 0x200000, kNoScaleV = 0x400000, kNoScaleS = 0x800000;
inline constexpr uint64_t kDeviceText = 0x1000000;
inline constexpr uint64_t kHeading1 = 0x2000000, kHeading2 = 0x4000000;
inline constexpr uint64_t kReleaseOnFailure = 0x40000000;
inline constexpr uint64_t kStrict = 0x80000000;
}  // namespace render

// Renderer return codes besides 0 and byte counts.
inline constexpr long kGraphNoCatalog = -8;  // the catalog entry could not be added
inline constexpr long kGraphNoRoom = -14;
inline constexpr long kGraphNoTemplate = -17;
inline constexpr long kGraphSkipTemplate = -80;

long zggrini(GraphRecord** ppGraph, host::HostObject* pBase, host::HostObject* pManager,
             int nRequest, uint64_t options);
long zggrrin(GraphRecord** ppGraph);
long zggrset(GraphRecord** ppGraph);
long zggrplt(GraphRecord** ppGraph);
long zggrags(GraphRecord** ppGraph);
// Releases the record's pools (and the record when zggrini made it, clearing *ppGraph); -11
// without a record, else the device status after stopping graphics this record started, or 0.
long zggrend(GraphRecord** ppGraph);

}  // namespace plots
