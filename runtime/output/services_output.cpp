// The host services of the output list (host/services_output.def).

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "host/rpx_protocol.h"
#include "runtime/base/services.h"
#include "runtime/data/library.h"
#include "runtime/output/manager.h"
#include "runtime/session.h"

namespace rt::svc {

// Fails on a null out-pointer; otherwise stores whatever `output::make_context` returns and
// reports the same failure code when that is null.
int xobinit(host::HostObject** ppContext, int) {
  if (ppContext == nullptr) return host::kRpxBadArguments;
  *ppContext = output::make_context();
  return *ppContext != nullptr ? 0 : host::kRpxBadArguments;
}

void* rpxmsg(int set, int number) {
  return output::make_text(current_session().catalogue().format(set, number, {}));
}

// A null argument array or a negative count becomes an empty span, so the catalogue is never
// handed a negative length.
void* rpxmsgs(int set, int number, const host::MsgArg* aArg, int nArg) {
  return output::make_text(current_session().catalogue().format(
      set, number, std::span<const host::MsgArg>(aArg, aArg == nullptr ? 0 : std::max(nArg, 0))));
}

// A null text with a positive length yields null. A null text with zero or negative length yields
// an empty text, and a negative length is clamped to zero.
void* rpxtxt(const char* pText, int nText) {
  if (pText == nullptr && nText > 0) return nullptr;
  return output::make_text(
      std::string(pText == nullptr ? "" : pText, static_cast<size_t>(std::max(nText, 0))));
}

void* rpxhold(host::Handle dataSet) {
  auto aBy = data::current_by_values(dataSet);
  // No BY values for the data set means no hold.
  if (!aBy) return nullptr;
  // The module owns it through the handle until rpxhend.
  return std::make_unique<output::OutputHold>(std::move(*aBy)).release();
}

void rpxhuse(void* pHold) {
  output::hold_output(static_cast<output::OutputHold*>(pHold));
}

// A negative `nItems` releases until `release_next` returns 1, the end. The returned status is the
// last result other than 0 or 1.
int rpxhrel(void* pHold, int nItems) {
  if (pHold == nullptr) return host::kRpxNullObject;
  auto& hold = *static_cast<output::OutputHold*>(pHold);
  output::begin_release(hold);
  int status = 0;
  for (int i = 0; nItems < 0 || i < nItems; ++i) {
    const int one = output::release_next(hold);
    if (one == 1) break;
    if (one != 0) status = one;
  }
  return status;
}

void rpxhend(void* pHold) {
  // Takes back the ownership that `rpxhold` released, so the hold is deleted when this scope ends.
  const std::unique_ptr<output::OutputHold> pOwned(static_cast<output::OutputHold*>(pHold));
}

}  // namespace rt::svc
