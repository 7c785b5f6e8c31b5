// Models of the sequential methods that are not built yet. Each stops the run with message
// 661/215 naming the method and exit code 1008: a method whose model is missing never looks as
// if it had imputed. When a model lands, its entry here goes.

#include "frame/bridge.h"
#include "sequential/mnar_hooks.h"
#include "sequential/models.h"

namespace sequential {

namespace {

int not_available(const char* zWhat) {
  frame::log_message(661, 215, {host::MsgArg::text(zWhat)});
  frame::exit_run(1008);
  return 1;
}

}  // namespace

int vupdisc(frame::RunState&, int, host::Handle, host::Handle) {
  return not_available("The DISCRIM method");
}

// The MNAR statement stops at set-up until it is built, so without it no position has a
// selection or adjustments; with it these stop the run.
int vupmobs(frame::RunState&, int32_t) {
  return not_available("The MNAR statement");
}
bool mnar_has_selection(const frame::RunState& rs, int32_t) {
  if (rs.methods.useMnar) not_available("The MNAR statement");
  return false;
}
bool mnar_has_adjust(const frame::RunState& rs, int32_t) {
  if (rs.methods.useMnar) not_available("The MNAR statement");
  return false;
}
int vupvobs(frame::RunState&, int32_t) {
  return not_available("The MNAR statement");
}
void mnar_adjust(frame::RunState&, int32_t, double*) {
  not_available("The MNAR statement");
}

}  // namespace sequential
