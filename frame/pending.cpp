#include "frame/pending.h"

#include "frame/bridge.h"

namespace frame::pending {

namespace {

int not_available(const char* zWhat) {
  log_message(661, 215, {host::MsgArg::text(zWhat)});
  exit_run(1008);
  return 1;
}

}  // namespace

int vupmvar(RunState&, const host::StatementNode&, int32_t* pnVar, int32_t** paVar) {
  *pnVar = 0;
  *paVar = nullptr;
  return not_available("The MNAR statement");
}
int vupmost(RunState& rs, const host::StatementNode&) {
  return not_available(rs.methods.useFcs ? "The FCS statement" : "The MONOTONE statement");
}
int vupmief(RunState&) {
  return not_available("The FCS statement");
}
int vupmnar(RunState&, const host::StatementNode&) {
  return not_available("The MNAR statement");
}
int vuptrn1(RunState&, int, double*) {
  return not_available("MU0= with the TRANSFORM statement");
}

}  // namespace frame::pending
