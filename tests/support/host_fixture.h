#pragma once
// A host session for tests: the runtime with the module linked in, log and listing captured.

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "runtime/host_image.h"
#include "runtime/run/host_session.h"
#include "runtime/run/program.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace vutest {

class HostFixture {
 public:
  explicit HostFixture(rt::SessionSettings settings = {});
  rt::Session& session() { return session_; }
  std::string log() const { return log_.str(); }
  std::string listing() const { return listing_.str(); }
  // Runs a whole program.
  rt::ProgramOutcome program(const std::string& zText) { return rt::run_program(session_, zText); }
  // Runs `body` as if inside a step: the anchor's pools and task are live, so module routines
  // that call host services work. An exit through the exit service is returned as its code, and
  // nullopt when the body ran to its end; the caller must check it (a test that expects an exit
  // compares it with the code, one that does not calls expect_step).
  [[nodiscard]] std::optional<int> in_step(const std::function<void()>& body,
                                           const std::string& zText = "");
  // Runs `body` as in_step does, for a body that must run to its end: an exit through the exit
  // service records a test failure that quotes the exit code and the log. Returns true when the
  // body ran to its end, so a caller can stop before checking what the body did not produce.
  bool expect_step(const std::function<void()>& body, const std::string& zText = "");

 private:
  std::ostringstream log_;
  std::ostringstream listing_;
  rt::HostSession session_;
  rt::SessionScope scope_;
};

// The folder of the source tree (for data files of tests).
std::string source_dir();

}  // namespace vutest
