#pragma once
// The assertion of our own bugs, for module and runtime alike: VU_CHECK(condition, "what").
// Never for user input or data, which get numbered messages. A failed check throws
// std::logic_error naming the condition and the place; the runtime's step loop ends the step
// with exit code 1012 and logs the text.

#include <stdexcept>
#include <string>

namespace host {

[[noreturn]] inline void check_failed(const char* zCondition, const char* zWhat, const char* zFile,
                                      int iLine) {
  throw std::logic_error(std::string(zWhat) + " (" + zCondition + " failed at " + zFile + ":" +
                         std::to_string(iLine) + ")");
}

}  // namespace host

#define VU_CHECK(condition, zWhat) \
  ((condition) ? static_cast<void>(0) : ::host::check_failed(#condition, zWhat, __FILE__, __LINE__))
