#include "frame/driver.h"

#include <memory>

#include "frame/bridge.h"
#include "frame/entry.h"
#include "frame/run_state.h"
#include "frame/setup.h"
#include "host/services.h"

namespace frame {

void run_procedure() {
  xinit();
  host::xpselec(0, 2);
  // The run state lives for the whole run; the host reclaims the pools its arrays come from.
  auto pRunState = std::make_unique<RunState>();
  RunState& rs = *pRunState;
  vupinit(rs);
  // The BY-group loop comes with the imputation steps; until then the run ends after set-up
  // with the return code it reached.
  exit_run(rs.returnCode);
}

}  // namespace frame
