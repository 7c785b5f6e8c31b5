// The host services of the set-up list (host/services_setup.def).

#include "runtime/services.h"
#include "runtime/session.h"

namespace rt::svc {

int xgraphm() {
  switch (current_session().settings().graphics) {
    case GraphicsMode::kTemplate:
      return 1;
    case GraphicsMode::kDevice:
      return 0;
    case GraphicsMode::kOff:
      return -1;
  }
  return -1;
}

}  // namespace rt::svc
