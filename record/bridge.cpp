// Thin bridge from the module to host services every subsystem uses: pool thunks and numbered
// messages. Defines what record/bridge.h declares.
#include "record/bridge.h"

#include "host/services.h"
#include "record/run_state.h"

namespace frame {

void* vmalcp_handler(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags) {
  return pPool->allocate(pPool, nBytes, flags);
}

void* vmalloc_handler(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags) {
  return pPool->allocate(pPool, nBytes, flags);
}

void vmfree_handler(host::MemoryPool* pPool, void* p, int64_t nSize, uint64_t flags) {
  pPool->release(pPool, p, nSize, flags);
}

void log_message(int set, int number, std::initializer_list<host::MsgArg> args) {
  host::xpmlog(set, number, args.begin(), static_cast<int>(args.size()));
}

int abandon_group(RunState& rs, int number, std::initializer_list<host::MsgArg> args) {
  log_message(661, number, args);
  return abandon_group(rs);
}

int abandon_group(RunState& rs) {
  raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
  return 1;
}

void exit_run(host::ExitCode code) {
  host::xexit(host::code_value(code), 0);
}

void exit_run(host::ReturnCode code) {
  host::xexit(host::code_value(code), 0);
}

}  // namespace frame
