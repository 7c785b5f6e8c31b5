// A host session for tests: the runtime with the module linked in, log and listing captured.
// Defines what tests/support/host_fixture.h declares.
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "frame/entry.h"
#include "runtime/base/run_exit.h"
#include "runtime/module.h"

namespace vutest {

// Builds a host session with log and listing captured in string streams, the module linked in and
// the session made current by scope_; in_step runs a body inside a step and returns the code of
// any RunExit, and expect_step turns that code into a test failure.
HostFixture::HostFixture(rt::SessionSettings settings)
    : session_(std::move(settings), log_, listing_), scope_(&session_) {
  session_.use_linked_module(&mcn_main);
}

std::optional<int> HostFixture::in_step(const std::function<void()>& body,
                                        const std::string& zText) {
  rt::StepContext step(zText, 1);
  rt::ActiveStep active(session_, step);
  try {
    body();
  } catch (const rt::RunExit& e) {
    return e.code;
  }
  return std::nullopt;
}

bool HostFixture::expect_step(const std::function<void()>& body, const std::string& zText) {
  const std::optional<int> exitCode = in_step(body, zText);
  if (!exitCode) return true;
  ADD_FAILURE() << "the step left through the exit service with code " << *exitCode << "; log:\n"
                << log();
  return false;
}

std::string source_dir() {
  const char* z = std::getenv("VU_SOURCE_DIR");
  // Without VU_SOURCE_DIR, paths are taken relative to the working folder.
  return z == nullptr ? std::string(".") : std::string(z);
}

}  // namespace vutest
