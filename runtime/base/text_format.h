#pragma once
// printf-style formatting with the typed arguments of host services: %s takes a name or text,
// %d an integer, %f %e %g a real; '*' widths and precisions take an integer argument.

#include <span>
#include <string>

#include "host/types.h"

namespace rt {

// Formats zFormat; a missing or mismatched argument renders as nothing.
std::string format_typed(const char* zFormat, std::span<const host::MsgArg> args);

}  // namespace rt
