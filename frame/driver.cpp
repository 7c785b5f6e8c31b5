#include "frame/driver.h"

#include "frame/bridge.h"
#include "frame/entry.h"

namespace frame {

void run_procedure() {
  xinit();
  exit_run(0);
}

}  // namespace frame
