// Models of the sequential methods that are not built yet. Each stops the run with message
// 661/215 naming the method and exit code 1008: a method whose model is missing never looks as
// if it had imputed. When a model lands, its entry here goes.

#include "frame/bridge.h"
#include "sequential/models.h"

namespace sequential {

namespace {

int not_available(const char* zWhat) {
  frame::log_message(661, 215, {host::MsgArg::text(zWhat)});
  frame::exit_run(1008);
  return 1;
}

}  // namespace

int vuplogi(frame::RunState&, int, host::Handle, host::Handle) {
  return not_available("The LOGISTIC method");
}

int vuppabb(frame::RunState&, int, host::Handle, host::Handle, host::Handle) {
  return not_available("The PROPENSITY method");
}

}  // namespace sequential
