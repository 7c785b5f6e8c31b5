#pragma once
// The graph renderer: a two-dimensional plot (points, joined lines, needles, steps) with axes,
// headings, legend, reference lines and annotation, drawn into a segment of a device-graphics
// catalog through the host's device-graphics services (host/services_device.def). Everything
// about one graph lives in one `GraphRecord` (plots/graph_record.h). Calling order per graph:
//   zggrini (once); per template while the index is below the template count and the finished
//   switch is 0: zggrrin (-80 skips the template), fill the record, zggrset, zggrplt; then
//   zggrags; zggrend when the record is no longer needed.
// Every call takes the address of the caller's record pointer and returns 0, a negative code or,
// after a refused allocation, the number of bytes asked for. A failure releases the record when
// its options carry render::kReleaseOnFailure.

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
inline constexpr long kGraphBadCall = -11;    // no record (or context) to work on, or an argument
                                              // or request it cannot use
inline constexpr long kGraphNoPool = -10;     // a pool of the record could not be made
inline constexpr long kGraphNoManager = -99;  // the object base, the output manager or a host
                                              // query the record needs failed
inline constexpr long kGraphNoCatalog = -8;   // the catalog entry could not be added
inline constexpr long kGraphNoRoom = -14;
inline constexpr long kGraphNoTemplate = -17;
inline constexpr long kGraphSkipTemplate = -80;

// Starts a graph: makes the record in a pool of its own when *ppGraph is null (or reuses the
// caller's), its state record, and an output manager on `pBase` unless `pManager` is given (a
// null `pBase` makes an object base first); `nRequest` plot requests, `options` the render bits.
// Returns 0; -11 without ppGraph, -10 when no pool can be made, -99 when the base or the manager
// cannot be made, or the bytes asked for when the record or its state is refused (a record made
// here is then released and *ppGraph cleared).
long zggrini(GraphRecord** ppGraph, host::HostObject* pBase, host::HostObject* pManager,
             int nRequest, uint64_t options);
// Readies the record for output template `iTemplate`: a fresh work pool 1, the template's
// effective options (no legend with fewer than two requests), the request array (re-made when the
// count changed) and the axes the options ask for. Returns 0, kGraphSkipTemplate for a later
// "DOCUMENT" template, -11 without a started record or with the index out of range, -10 when the
// work pool is refused, or the bytes asked for when the requests are refused.
long zggrrin(GraphRecord** ppGraph);
// After the caller has filled the requests, axes and texts of the template: resolves the titles
// (device text or the host's title lines), checks each request's axis selector (a request without
// a y variable is not drawn) and makes the value arrays the caller did not supply. Returns 0,
// -11 without a started record and device context, -99 when the title query fails, or the code of
// a refused value array.
long zggrset(GraphRecord** ppGraph);
// Draws the graph of the template into a new catalog segment: symbols, axis scales, layout,
// background, headings, frame, axes, reference lines, every request, legend and annotation.
// Returns 0, -11 without a started record or requests, or the first failing step's code (a
// heading that cannot be drawn only fails a strict record).
long zggrplt(GraphRecord** ppGraph);
// After the last template: hands each template's list of drawn graphs to the output manager (when
// the record collects them). Returns 0, also without a record.
long zggrags(GraphRecord** ppGraph);
// Releases the record's pools (and the record when zggrini made it, clearing *ppGraph); -11
// without a record, else the device status after stopping graphics this record started, or 0.
long zggrend(GraphRecord** ppGraph);

}  // namespace plots
