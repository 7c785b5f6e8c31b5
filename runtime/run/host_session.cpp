// Defines what runtime/run/host_session.h declares: the service registration table.
#include "runtime/run/host_session.h"

#include <type_traits>
#include <utility>

#include "host/services.h"
#include "runtime/base/services.h"
#include "runtime/host_image.h"

namespace rt {

void install_services(HostImage& image) {
  image.set_kernel(kernel::record());
  // SIG is a function type: in parentheses it would no longer name a type.
  // NOLINTBEGIN(bugprone-macro-parentheses)
#define HOST_SERVICE(V, S, NAME, SIG)                                                           \
  image.install(                                                                                \
      V, S,                                                                                     \
      reinterpret_cast<host::ServiceRoutine>(static_cast<std::add_pointer_t<SIG>>(&svc::NAME)), \
      #NAME);
  // NOLINTEND(bugprone-macro-parentheses)
#include "host/services_all.def"
#undef HOST_SERVICE
}

HostSession::HostSession(SessionSettings settings, std::ostream& log, std::ostream& listing)
    : Session(std::move(settings), log, listing) {
  install_services(image());
}

}  // namespace rt
