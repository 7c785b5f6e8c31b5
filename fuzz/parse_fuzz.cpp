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
#include "runtime/host_image.h"
#include "runtime/parse/data_source.h"
#include "runtime/run_exit.h"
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
  rt::Session session{rt::SessionSettings{}, out, out};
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nData) {
  static World world;
  const std::string zText(reinterpret_cast<const char*>(pData), nData);
  rt::StepContext step(zText, 1);
  rt::ActiveStep active(world.session, step);
  try {
    frame::xinit();
    int64_t aRunState[1] = {};
    frame::parse_statements(aRunState);
  } catch (const rt::RunExit&) {
  }
  return 0;
}
