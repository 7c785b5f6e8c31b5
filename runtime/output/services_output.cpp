// The host services of the output list (host/services_output.def).

#include <algorithm>
#include <span>
#include <string>

#include "host/rpx_protocol.h"
#include "runtime/base/services.h"
#include "runtime/output/manager.h"
#include "runtime/session.h"

namespace rt::svc {

int xobinit(host::HostObject** ppContext, int) {
  if (ppContext == nullptr) return host::kRpxBadArguments;
  *ppContext = output::make_context();
  return *ppContext != nullptr ? 0 : host::kRpxBadArguments;
}

void* rpxmsg(int set, int number) {
  return output::make_text(current_session().catalogue().format(set, number, {}));
}

void* rpxmsgs(int set, int number, const host::MsgArg* aArg, int nArg) {
  return output::make_text(current_session().catalogue().format(
      set, number, std::span<const host::MsgArg>(aArg, aArg == nullptr ? 0 : std::max(nArg, 0))));
}

void* rpxtxt(const char* pText, int nText) {
  if (pText == nullptr && nText > 0) return nullptr;
  return output::make_text(
      std::string(pText == nullptr ? "" : pText, static_cast<size_t>(std::max(nText, 0))));
}

}  // namespace rt::svc
