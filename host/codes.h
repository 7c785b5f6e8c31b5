#pragma once
// The codes a run ends with, which the host reads: the exit codes passed to the exit service
// (which end the run at once) and the return codes a step raises (only ever to the larger value).
// The only place their values are written.

#include <cstdint>

namespace host {

// Exit codes of the exit service.
enum class ExitCode : int32_t {
  // An output-delivery call failed, or the listing cannot be written.
  kOutputDelivery = 120,
  // An error in the statements, or in an input data set found at set-up or while reading.
  kStatementOrData = 1008,
  // A host resource could not be obtained: a utility file or the work folder, a callback
  // registration, effect-parser memory, thread options, the graphics module, an empty service
  // slot.
  kHostResource = 1012,
  // No memory for the parser control, a list or the run's arrays.
  kNoMemory = 1016,
  // A secondary data set of the wrong form, or an output data set that cannot be defined.
  kDataSetForm = 1020,
  // A statement in the wrong place, or a syntax error.
  kSyntax = 2000,
  // An option value that is not valid, or a fatal condition of the data.
  kInvalidValue = 3000,
};

// Return codes of a step: 0, raised to 4 after a warning, to 112 after an error that abandons the
// current BY group.
enum class ReturnCode : int32_t {
  kOk = 0,
  kWarning = 4,
  kGroupAbandoned = 112,
};

constexpr int32_t code_value(ExitCode code) {
  return static_cast<int32_t>(code);
}
constexpr int32_t code_value(ReturnCode code) {
  return static_cast<int32_t>(code);
}

}  // namespace host
