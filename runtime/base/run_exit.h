#pragma once
// The one exception of the system: thrown by the host's exit service to end a run, caught only by
// the runtime's step loop. Also the meanings of the exit codes a step can end with, which the
// log line of an ended step and `vu --help` show.

#include <span>

#include "host/codes.h"

namespace rt {

struct RunExit {
  int code;  // the return code (0, 4, 112) or exit code that ended the run
};

// The exit code with which the host itself ends a step whose host resource failed: a utility
// file or the work folder the system refused (a full disk), a sort's run files.
inline constexpr int kHostResourceExit = host::code_value(host::ExitCode::kHostResource);
// The exit code with which the host ends a step whose output cannot be delivered: the listing
// cannot be written (a closed pipe, a full disk).
inline constexpr int kOutputDeliveryExit = host::code_value(host::ExitCode::kOutputDelivery);

struct ExitCodeMeaning {
  int code;
  const char* zMeaning;  // a few words, lower case, no final stop
};

inline constexpr ExitCodeMeaning kExitCodeMeanings[] = {
    {host::code_value(host::ExitCode::kOutputDelivery), "output delivery failed"},
    {host::code_value(host::ExitCode::kStatementOrData),
     "an error in the statements, or in an input data set found at set-up or while reading"},
    {host::code_value(host::ExitCode::kHostResource),
     "a host resource could not be obtained (utility file, registration, thread options)"},
    {host::code_value(host::ExitCode::kNoMemory), "not enough memory"},
    {host::code_value(host::ExitCode::kDataSetForm), "a secondary data set of the wrong form"},
    {host::code_value(host::ExitCode::kSyntax),
     "a statement in the wrong place, or a syntax error"},
    {host::code_value(host::ExitCode::kInvalidValue),
     "an option value that is not valid, or a fatal condition of the data"},
};

// The meaning of an exit code; "an unexpected exit code" for one not in the table.
inline const char* exit_code_meaning(int code) {
  for (const ExitCodeMeaning& m : kExitCodeMeanings) {
    if (m.code == code) return m.zMeaning;
  }
  return "an unexpected exit code";
}

}  // namespace rt
