#pragma once
// The system options the runtime reads (SORTSIZE, THREADS, CPUCOUNT, DEBUG) and their values, as
// the command line (`--option`) and the OPTIONS statement check them.

#include <string>

namespace rt {

// Whether the runtime reads the system option (ASCII case ignored).
bool known_option(const std::string& zName);
// Why zValue is not a valid value of the system option; empty when it is, or when the runtime
// does not read an option of that name.
std::string option_value_fault(const std::string& zName, const std::string& zValue);

}  // namespace rt
