#pragma once
// The session the `vu` command, the tests and the benchmarks open: a session whose host image
// carries every service of the shared lists and the host kernel. The registration table names a
// routine of every layer of the runtime, so it lives here at the top, where links run down.

#include <ostream>

#include "runtime/session.h"

namespace rt {

class HostImage;

// Registers every service of the shared lists (host/services_all.def) at its vector and slot,
// each checked against the list's signature at compile time, and puts the host kernel's record
// in the anchor.
void install_services(HostImage& image);

// A session with every service installed.
class HostSession : public Session {
 public:
  HostSession(SessionSettings settings, std::ostream& log, std::ostream& listing);
};

}  // namespace rt
