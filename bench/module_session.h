// A runtime session with the module linked in and a user library, current while it lives: what
// the whole-run benchmarks start from. The log and listing stay in memory for the caller.
#pragma once

#include <sstream>
#include <string>

#include "frame/entry.h"
#include "runtime/module.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"

namespace bench {

class ModuleSession {
 public:
  explicit ModuleSession(const std::string& zUserLibrary)
      : session_(settings(zUserLibrary), log_, listing_), scope_(&session_) {
    session_.use_linked_module(reinterpret_cast<rt::LoadEntry>(&mcn_main));
  }
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  rt::Session& session() { return session_; }
  std::string log() const { return log_.str(); }
  std::string listing() const { return listing_.str(); }
  // Forgets the log and listing so far (a study of many runs keeps only the last).
  void clear() {
    log_.str("");
    listing_.str("");
  }

 private:
  static rt::SessionSettings settings(const std::string& zUserLibrary) {
    rt::SessionSettings settings;
    settings.zUserLibrary = zUserLibrary;
    settings.bKeepReport = false;  // as the `vu` command runs without --html or --json
    return settings;
  }
  std::ostringstream log_, listing_;
  rt::HostSession session_;
  rt::SessionScope scope_;
};

}  // namespace bench
