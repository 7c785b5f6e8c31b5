#pragma once
// The system options the runtime reads (SORTSIZE, THREADS, CPUCOUNT, DEBUG, STRICT) and their
// values, as
// the command line (`--option`) and the OPTIONS statement check them alike; the OPTIONS statement
// refuses a value a step could not use with message 1/12.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rt {

// The memory budget of a step when SORTSIZE is not set or not a memory size.
inline constexpr int64_t kDefaultSortBudget = 256LL << 20;

// A memory size: a positive whole number of bytes, optionally followed by K, M or G (powers of
// 1024, either case, an optional B after them); nullopt for anything else.
std::optional<int64_t> parse_memory_size(std::string_view z);

// Whether the runtime reads the system option (ASCII case ignored).
bool known_option(const std::string& zName);
// Why zValue is not a valid value of the system option; empty when it is, or when the runtime
// does not read an option of that name.
std::string option_value_fault(const std::string& zName, const std::string& zValue);

}  // namespace rt
