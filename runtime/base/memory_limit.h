#pragma once
// What one request for memory can be given, and what a step was refused. Pools, the store of
// large arrays and the sort check a request against the ceiling before they ask the system, so
// that a request no machine here could meet ends the step with a message instead of reaching the
// allocator (which, under AddressSanitizer, aborts the process). A refusal is noted for the
// step's end, which reports it (message 39/2: what needed the memory and how much).
// The host service xmavail reports the ceiling.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rt {

// The most bytes one request for memory can be given: the least of the machine's memory and
// swap, the process's address-space and data-segment limits (RLIMIT_AS, RLIMIT_DATA), the memory
// limit of its control group, and, in builds with AddressSanitizer, the largest block that its
// allocator hands out (1 TB). Read from the system once.
int64_t memory_ceiling();

// The memory limit of a control group, least of its own and those of the groups above it: the
// version 1 memory controller's memory.limit_in_bytes and the version 2 hierarchy's memory.max,
// found through zCgroup (the text of /proc/self/cgroup) and zMountinfo (of
// /proc/self/mountinfo), each mount point read under zPrefix (empty but in tests). INT64_MAX
// when no group is limited.
int64_t cgroup_memory_limit(std::string_view zCgroup, std::string_view zMountinfo,
                            const std::string& zPrefix);

// Room kept beside a step's memory budget for what the run needs outside its holders (the
// module, a fit's work areas, the reports, the streamed paths' buffers), and the least budget.
inline constexpr int64_t kRoomBeside = int64_t{24} << 20;
inline constexpr int64_t kLeastBudget = int64_t{64} << 10;

// The memory budget a step opens with under the limits the process is in (its address-space and
// data limits, the memory limit of its control group): nBudget (SORTSIZE, or its default) when
// no limit is set, else at most half of what the limits leave beyond the process's present size
// (address space, data, resident set) and kRoomBeside; never less than kLeastBudget. The
// kernel ends a process past its group's limit instead of refusing it memory, so the budget
// keeps within it rather than wait for a refusal.
int64_t budget_within_limits(int64_t nBudget);
// What the memory limits leave the process beyond its present size (address space, data,
// resident set): the least over the limits set, INT64_MAX when none is, 0 when the size cannot
// be read.
int64_t room_under_limits() noexcept;
// Whether a thread may be made: a thread's stack and its work take memory of the run's room,
// so under a memory limit threads are made only while kRoomBeside is left, and a larger limit
// never leaves a step less room than a smaller one for threads it made. Always true without a
// limit.
bool room_for_thread() noexcept;

// Whether the process has an address-space or data limit (RLIMIT_AS, RLIMIT_DATA), under which
// memory reserved counts as memory used.
bool address_space_limited();

// The rule of budget_within_limits: nBudget within nRoom bytes left under the limits (INT64_MAX
// when there is none).
int64_t budget_in_room(int64_t nBudget, int64_t nRoom);

// Test hook: the ceiling becomes nBytes for every request from now on; 0 gives back the system's.
void set_memory_ceiling(int64_t nBytes);

// A request for memory that was refused, or would have been: what needed it, in a few words that
// fit "Out of memory for %1: ..." (for example "the sort of 2000 records of 96 bytes"), and
// how many bytes it asked for.
struct MemoryRefusal {
  std::string zWhat;
  int64_t nBytes = 0;
};

// Notes a refusal for the step's end (replacing an earlier one). Safe from any thread.
void note_refusal(std::string zWhat, int64_t nBytes);
// How many refusals were noted (note_refusal, note_system_refusal) since the process began: a
// step's memory account grants nothing more once it has grown past the count at its opening.
int64_t refusal_count() noexcept;
// The refusal noted last, which is then forgotten; none when nothing was noted since the last
// call.
std::optional<MemoryRefusal> take_refusal();

// Notes that the system refused a request of nBytes made through operator new, for what the
// calling thread's innermost MemoryUse names (else "the step's working storage"). Takes no
// memory itself: `vu`'s operator new calls it before it throws std::bad_alloc.
void note_system_refusal(int64_t nBytes) noexcept;

// Names what the calling thread's requests for memory are for while it lives ("the HTML page"),
// for the refusals noted by note_system_refusal. Nested uses name the innermost; zWhat is a
// text that outlives the use (a literal).
class MemoryUse {
 public:
  explicit MemoryUse(const char* zWhat) noexcept;
  ~MemoryUse();
  MemoryUse(const MemoryUse&) = delete;
  MemoryUse& operator=(const MemoryUse&) = delete;

 private:
  const char* zOuter_;
};

// The bytes the loader maps for the shared object at zPath: the span of its loadable segments
// (the ELF program headers), 0 when they cannot be read.
int64_t mapped_bytes(const std::string& zPath);
// Whether a shared object's load (dlopen) failed for memory: errno as the load left it
// (ENOMEM) or the loader's words (dlerror) for a mapping refused.
bool load_refused_memory(int nErrno, const char* zError);
// The bytes of the mapping the loader was refused, from its words (dlerror, "NAME: failed to map
// segment from shared object"): the span of NAME's segments (mapped_bytes), NAME found as the
// loader finds it (a path as it stands; a name in the folders the loader searches for the
// program, then in those of the objects loaded so far). 0 when the words name no object that can
// be found.
int64_t refused_load_bytes(const char* zError) noexcept;

// The refusal behind a std::bad_alloc just caught: the one noted last (take_refusal), else a
// request of unknown size for zWhat.
MemoryRefusal refusal_of_bad_alloc(const char* zWhat);

}  // namespace rt
