// libFuzzer target of the statement parse: random statement texts go through the tokenizer, the
// parse engine with its semantic actions and error repair, and the module's statement checks,
// against a small in-memory data set. Any crash or sanitizer report is a failure; exits through
// the exit service are normal outcomes.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "frame/entry.h"
#include "frame/parse_front.h"
#include "host/instance.h"
#include "host/parse.h"
#include "host/services.h"
#include "runtime/base/run_exit.h"
#include "runtime/data/data_source.h"
#include "runtime/host_image.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace {

// A stream that drops what is written (the log of millions of runs).
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct World {
  NullBuffer buffer;
  std::ostream out{&buffer};
  rt::HostSession session{rt::SessionSettings{}, out, out};
  rt::SessionScope scope{&session};
  rt::parse::MemoryDataSource source;

  World() {
    mcn_main(session.image().anchor(), session.image().pidb());
    source.add("USER.X", {{"a", false},
                          {"b", false},
                          {"c", false},
                          {"x1", false},
                          {"x2", false},
                          {"x3", false},
                          {"g", true},
                          {"mean", false}});
    source.add("LIB.P", {{"sv", false}});
    source.set_last_written("USER.X");
    rt::parse::set_data_source(&source);
  }
};

// An effect action that uses the token services the effect parser relies on: the token's name
// and number, and a peek at the next two tokens.
void peeking_effect_action(host::ParserControl* pControl, host::Token* pToken,
                           const host::ActionRecord* pAction) {
  if (pToken == nullptr || pAction == nullptr || pAction->action != 1) return;
  char aName[33];
  host::xtoknam(pToken, aName, 32);
  host::xtoknum(pToken);
  host::Token* pNext = host::yttkpk(pControl->tokenAnchor, pToken, pControl);
  if (pNext != nullptr) {
    host::ytokrla(pControl->tokenAnchor);
    host::yttkpk(pControl->tokenAnchor, pNext, pControl);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nData) {
  static World world;
  if (nData == 0) return 0;
  // The first byte picks the set-up: with or without the statement routines (without them the
  // engine repairs and goes on to later statements), with or without an effect action.
  const uint8_t mode = pData[0];
  const std::string zText(reinterpret_cast<const char*>(pData + 1), nData - 1);
  rt::StepContext step(zText, 1);
  rt::ActiveStep active(world.session, step);
  try {
    frame::xinit();
    auto* pInstance =
        static_cast<host::ProcInstance*>(world.session.image().context()->pProcInstance);
    if (mode & 2) pInstance->effectAction = &peeking_effect_action;
    int64_t aRunState[1] = {};
    if (mode & 1) {
      frame::parse_statements(aRunState);
    } else {
      pInstance->runState = aRunState;
      host::ParseOptions options{};
      frame::xsparse(frame::vupg(), &options);
    }
  } catch (const rt::RunExit&) {
  }
  return 0;
}
