#pragma once
// The one exception of the system: thrown by the host's exit service to end a run, caught only by
// the runtime's step loop.

namespace rt {

struct RunExit {
  int code;  // the return code (0, 4, 112) or exit code that ended the run
};

}  // namespace rt
