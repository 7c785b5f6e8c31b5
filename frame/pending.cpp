/*
 * Set-up calls for the MNAR and FCS statements end the run through one helper, which logs message
 * 661/215 with the statement's name and requests exit code 1008. The BY-group step routines accept
 * their arguments, change nothing and return 0, so the loop carries on.
 */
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

// Outputs are cleared first, so a caller that reads them sees no variables and a null array.
int vupmvar(RunState&, const host::StatementNode&, int32_t* pnVar, int32_t** paVar) {
  *pnVar = 0;
  *paVar = nullptr;
  return not_available("The MNAR statement");
}
int vupmief(RunState&) {
  return not_available("The FCS statement");
}
int vupmnar(RunState&, const host::StatementNode&) {
  return not_available("The MNAR statement");
}

// Steps not built yet: "go on", nothing shown, nothing computed.
int vupoutg(RunState&, double*, double*) {
  return 0;
}
int vupgraf(RunState&) {
  return 0;
}
int vupmset(RunState&) {
  return 0;
}
int vupmst1(RunState&) {
  return 0;
}
int vupxobs(RunState&) {
  return 0;
}
int vuptobs(RunState&) {
  return 0;
}
int vupcobs(RunState&) {
  return 0;
}
int vupxadj(RunState&) {
  return 0;
}
int vuptadj(RunState&) {
  return 0;
}
int vupfci0(RunState&) {
  return 0;
}
int vupfci1(RunState&) {
  return 0;
}
int vupfcs0(RunState&, int) {
  return 0;
}
int vupfcss(RunState&, int) {
  return 0;
}
int vupfcs1(RunState&, int) {
  return 0;
}

}  // namespace frame::pending
