#include "frame/driver.h"

#include <cstdint>

#include "frame/bridge.h"
#include "frame/entry.h"
#include "frame/parse_front.h"

namespace frame {

void run_procedure() {
  xinit();
  // Until set-up owns the run state, the parse gets a zeroed stand-in for its first 32 bits
  // (the count of accepted method specifications with effects).
  int64_t aRunState[1] = {};
  parse_statements(aRunState);
  exit_run(0);
}

}  // namespace frame
