// The memory account of a step: the SORTSIZE budget shared by every holder of the step's data in
// memory. Defines what runtime/memory_account.h declares.
#include "runtime/memory_account.h"

#include "runtime/session.h"
#include "runtime/step.h"
#include "runtime/utility/sort_services.h"

namespace rt {

void MemoryAccount::open(int64_t nTotal) {
  std::call_once(once_, [&] {
    nTotal_ = nTotal > 0 ? nTotal : 0;
    nLeft_.store(nTotal_, std::memory_order_relaxed);
    bOpened_.store(true, std::memory_order_release);
  });
}

bool MemoryAccount::reserve(int64_t nBytes) {
  if (nBytes <= 0) return nBytes == 0;
  int64_t nLeft = nLeft_.load(std::memory_order_relaxed);
  do {
    if (nBytes > nLeft) return false;
  } while (!nLeft_.compare_exchange_weak(nLeft, nLeft - nBytes, std::memory_order_relaxed));
  return true;
}

void MemoryAccount::give_back(int64_t nBytes) {
  if (nBytes > 0) nLeft_.fetch_add(nBytes, std::memory_order_relaxed);
}

MemoryAccount* step_memory() {
  Session& session = current_session();
  StepContext* pStep = session.step();
  if (pStep == nullptr) return nullptr;
  MemoryAccount& account = pStep->memory();
  if (!account.opened()) {
    // A SORTSIZE that is not a memory size gets the default here; the sort warns of it.
    const auto zBudget = session.option("SORTSIZE");
    const auto nBudget = zBudget ? utility::parse_memory_size(*zBudget) : std::nullopt;
    account.open(nBudget.value_or(utility::kDefaultSortBudget));
  }
  return &account;
}

}  // namespace rt
