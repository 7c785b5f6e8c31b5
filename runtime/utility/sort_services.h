#pragma once
// The memory budget of the host sort: the SORTSIZE system option.
//
// zsortap (sort_services.cpp) takes its memory from the step's memory account: what it can use
// (the records the block announces, else SORTSIZE: bytes, or with K, M, G; default 256 MB) of
// what is left, and kSortLeastBudget when less is left, given back when zsortap returns. Within
// that memory the sort is in memory, beyond it in runs (sort_engine.h), so memory stays within the
// budget whatever the record count. The record routines zsorxci, zxcget, zxcput, zxcrtn, zsorxct
// read the input member of the block's I/O record (exactly the records it announces: fewer is a
// failure) and write the output member. Failures give message 481/1 and a negative status; a
// buffer the system cannot give (above the memory ceiling, or refused) ends the step instead, with
// message 39/2 naming the sort and the memory it takes (its budget, or less for fewer records)
// and exit code 1016.

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/base/system_options.h"

namespace rt {
class Session;
}

namespace rt::utility {

using rt::kDefaultSortBudget;
// The memory a sort takes when the step's memory account has less left (or SORTSIZE, when that is
// smaller): it then sorts in runs through the work folder.
inline constexpr int64_t kSortLeastBudget = 4LL << 20;

using rt::parse_memory_size;

// The sort's memory budget in bytes: the SORTSIZE option, or 256 MB when it is not set, at most
// the running step's memory account's total (less under a memory limit). A value that is not a
// memory size gives warning 481/2 and the default.
int64_t sort_budget(Session& session);

}  // namespace rt::utility
