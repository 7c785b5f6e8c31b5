#pragma once
// The memory budget of the host sort: the SORTSIZE system option.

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

// The sort's memory budget in bytes: the SORTSIZE option, or 256 MB when it is not set. A value
// that is not a memory size gives warning 481/2 and the default.
int64_t sort_budget(Session& session);

}  // namespace rt::utility
