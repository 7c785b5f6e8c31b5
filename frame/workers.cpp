// The FCS imputations of a BY group on worker threads, committed in imputation order. Defines
// what frame/workers.h declares.
#include "frame/workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "record/bridge.h"
#include "sequential/fcs_workers.h"
#include "sequential/held_records.h"
#include "sequential/sequential.h"

namespace frame {

namespace {

constexpr int kMaxWorkers = 64;

// One worker thread and the imputation it was handed, under the section's mutex.
struct Slot {
  sequential::FcsWorker w;
  bool bJob = false;   // an imputation was handed over and not yet done
  bool bDone = false;  // the imputation handed over is done, not yet committed
  std::thread thread;
};

// The threads of one section: each runs the imputations handed to it until told to quit.
class Section {
 public:
  Section(bool bMonotone, int roundFlag, bool bTrack)
      : bMonotone_(bMonotone), roundFlag_(roundFlag), bTrack_(bTrack) {}
  ~Section() { stop(); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  std::vector<std::unique_ptr<Slot>> aSlot;

  void start(Slot& s) {
    s.thread = std::thread([this, &s] { loop(s); });
  }
  void hand_over(Slot& s) {
    const std::lock_guard lock(mutex_);
    s.bJob = true;
    s.bDone = false;
    cv_.notify_all();
  }
  void wait_done(Slot& s) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return s.bDone; });
    s.bDone = false;
  }
  // Lets every thread finish the imputation it has and end; joins them.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      bQuit_ = true;
      cv_.notify_all();
    }
    for (const std::unique_ptr<Slot>& pSlot : aSlot) {
      if (pSlot->thread.joinable()) pSlot->thread.join();
    }
  }

 private:
  void loop(Slot& s) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return s.bJob || bQuit_; });
        if (!s.bJob) return;
      }
      if (bMonotone_) {
        sequential::impute_monotone_on_worker(s.w, roundFlag_);
      } else {
        sequential::impute_on_worker(s.w, roundFlag_, bTrack_);
      }
      const std::lock_guard lock(mutex_);
      s.bJob = false;
      s.bDone = true;
      cv_.notify_all();
    }
  }

  bool bMonotone_;
  int roundFlag_;
  bool bTrack_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool bQuit_ = false;
};

// Writes the messages of worker w's imputation to the log, each warn-once message only when no
// earlier imputation gave it.
void replay_messages(record::RunState& rs, const sequential::FcsWorker& w) {
  for (const record::CapturedMessage& message : w.messages.aMessage) {
    if (message.onceKind >= 0) {
      const std::span<int32_t> aSwitch = sequential::warn_switches(rs.fit, message.onceKind);
      const auto i = static_cast<size_t>(message.onceIndex);
      if (i < aSwitch.size()) {
        if (aSwitch[i] != 0) continue;
        aSwitch[i] = 1;
      }
    }
    record::write_message(message);
  }
}

// Commits worker w's imputation as the one-thread run ends it: messages, the OUTITER= rows and
// plot series of its iterations, the run state, its estimates and OUT= rows. 0 done, 1 the group
// is abandoned, 2 the imputation ended the run (w.pException, rethrown by the caller).
int commit(record::RunState& rs, const RunSwitches& sw, sequential::FcsWorker& w) {
  const DriverSteps& steps = driver_steps();
  replay_messages(rs, w);
  rs.nImputationsDone = w.m;
  rs.out.impNumber = w.m;
  const int32_t nCont = rs.vars.nContinuous;
  const size_t nRow = nCont > 0 ? w.aIterMean.size() / static_cast<size_t>(nCont) : 0;
  for (size_t r = 0; r < nRow; ++r) {
    rs.imputationIndex = static_cast<int32_t>(r);
    rs.out.iterNumber = static_cast<double>(r);
    std::copy_n(w.aIterMean.begin() + static_cast<std::ptrdiff_t>(r * nCont), nCont,
                rs.stats.currentMean.begin());
    std::copy_n(w.aIterVar.begin() + static_cast<std::ptrdiff_t>(r * nCont), nCont,
                rs.stats.currentCov.begin());
    if (write_iteration_rows(rs, sw) != 0) return 1;
  }
  record::raise_return_code(rs, static_cast<host::ReturnCode>(w.rs.returnCode));
  if (w.pException) return 2;
  if (w.status != 0) return 1;
  sequential::commit_worker_state(rs, w);
  append_estimates(rs, nCont);
  if (rs.methods.useMonotone) {
    // OUT= reads the worker's held records.
    return sw.bOut ? sequential::with_worker_hold(rs, w, steps.vupoutd) : 0;
  }
  return sw.bOut ? sequential::write_worker_out(rs, w, steps.vupoutd) : 0;
}

}  // namespace

int worker_threads_allowed() {
  double threads = 0;
  double cpuCount = 0;
  if (host::xyrngef("THREADS", 7, &threads) != 0 || threads == 0) return 1;
  if (host::xyrngef("CPUCOUNT", 8, &cpuCount) != 0 || !(cpuCount >= 1)) return 1;
  return static_cast<int>(std::min<double>(cpuCount, kMaxWorkers));
}

int workers_repaid(int nAllowed, int64_t nLeft, double tImputation, double tWorker) {
  int nRepaid = 1;
  for (int64_t W = 2; W <= std::min<int64_t>(nAllowed, nLeft); ++W) {
    // The imputations' time saved: all but the ceil(nLeft / W) each worker runs in turn.
    const int64_t nTurns = (nLeft + W - 1) / W;
    const auto nSaved = static_cast<double>(nLeft - nTurns);
    if (nSaved * tImputation >= static_cast<double>(W) * tWorker) nRepaid = static_cast<int>(W);
  }
  return nRepaid;
}

double worker_cost_ns(int64_t nShare) {
  return 2e5 + static_cast<double>(std::max<int64_t>(nShare, 0));
}

bool workers_at_any_size() {
  const char* z = std::getenv("VU_WORKERS_ANY_SIZE");
  return z != nullptr && std::strcmp(z, "1") == 0;
}

int fcs_on_workers(record::RunState& rs, const RunSwitches& sw, const std::vector<int32_t>& aM,
                   size_t iFirst, int nWorker, int64_t nShare, size_t* pResume) {
  *pResume = iFirst;
  const size_t nLeft = aM.size() - std::min(iFirst, aM.size());
  if (!workers_at_any_size()) {
    nWorker = std::min(nWorker,
                       workers_repaid(nWorker, static_cast<int64_t>(nLeft),
                                      sequential::imputation_cost_ns(rs), worker_cost_ns(nShare)));
  }
  int W = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(nWorker, 1)), nLeft));
  // Each worker's share is taken from the step's account now: fewer workers when it cannot
  // grant them all, never a share past the budget.
  std::vector<host::MemoryReservation> aFunding;
  for (; W >= 2; --W) {
    aFunding.clear();
    aFunding.resize(static_cast<size_t>(W));
    bool bAll = true;
    for (host::MemoryReservation& funding : aFunding) bAll = bAll && funding.reserve(nShare);
    if (bAll) break;
  }
  if (W < 2) return 0;
  const bool bMonotone = rs.methods.useMonotone != 0;
  // FCS: each worker copies its hold from the members where they lie, on its own thread, so that
  // the holds are made at once and each worker first touches its own pages; with a member in its
  // file the driver reads each hold from the members. (Declared before the section, whose
  // threads read it until they are joined.)
  sequential::HoldSource source;
  const sequential::HoldSource* pSource =
      !bMonotone && sequential::view_hold_source(rs, source) ? &source : nullptr;
  Section section(bMonotone, sw.bBounds, sw.bOutiter || sw.bPlots);
  for (int i = 0; i < W; ++i) {
    auto pSlot = std::make_unique<Slot>();
    sequential::make_worker(rs, pSlot->w);
    pSlot->w.share.nLimit = nShare;
    pSlot->w.funding = std::move(aFunding[static_cast<size_t>(i)]);
    section.aSlot.push_back(std::move(pSlot));
  }
  struct Cleanup {
    Section& section;
    ~Cleanup() {
      section.stop();
      for (const std::unique_ptr<Slot>& pSlot : section.aSlot) sequential::free_worker(pSlot->w);
    }
  } cleanup{section};
  for (const std::unique_ptr<Slot>& pSlot : section.aSlot) section.start(*pSlot);

  // aSlotOf[k]: the slot imputation aM[k] was handed to; imputations from iStop on go to none.
  std::vector<int> aSlotOf(aM.size(), -1);
  // The log names the workers that imputed, once the section has run: a worker whose only
  // imputation was refused (and runs again on the driver) is not counted.
  std::vector<bool> aRan(static_cast<size_t>(W), false);
  std::vector<bool> aCommitted(static_cast<size_t>(W), false);
  auto say_workers = [&] {
    const auto nImputed = std::count(aRan.begin(), aRan.end(), true);
    if (nImputed == 0) return;
    record::log_message(
        msg::impute::kSet, msg::impute::kImputationsRanWorkerThreads,
        {host::MsgArg::text(record::group_scope(rs)), host::MsgArg::integer(nImputed)});
  };
  size_t iNext = iFirst;
  size_t iStop = aM.size();
  auto hand_over = [&](int s) {
    if (iNext >= iStop) return;
    Slot& slot = *section.aSlot[static_cast<size_t>(s)];
    if (!(bMonotone ? sequential::prepare_monotone_worker(rs, slot.w, aM[iNext])
                    : sequential::prepare_worker(rs, slot.w, aM[iNext], pSource))) {
      // Refused: this imputation and those after it run on the driver.
      sequential::release_records(slot.w.rs);
      iStop = iNext;
      return;
    }
    aSlotOf[iNext++] = s;
    aRan[static_cast<size_t>(s)] = true;
    slot.w.bOut = sw.bOut && !bMonotone;
    section.hand_over(slot);
  };
  for (int s = 0; s < W; ++s) hand_over(s);
  size_t k = iFirst;
  for (; k < iStop; ++k) {
    const int s = aSlotOf[k];
    Slot& slot = *section.aSlot[static_cast<size_t>(s)];
    section.wait_done(slot);
    if (slot.w.share.bRefused) {
      // The imputation met a refusal the one-thread run would not have met at this size: it runs
      // again on the driver, as do those after it.
      if (!aCommitted[static_cast<size_t>(s)]) aRan[static_cast<size_t>(s)] = false;
      break;
    }
    const int rc = commit(rs, sw, slot.w);
    if (rc == 2) {
      const std::exception_ptr pException = slot.w.pException;
      section.stop();
      say_workers();
      std::rethrow_exception(pException);
    }
    if (rc != 0) {
      say_workers();
      return 1;
    }
    aCommitted[static_cast<size_t>(s)] = true;
    // A MONOTONE worker keeps its hold for its next imputation; an FCS worker keeps its memory,
    // which its next hold fills again without first touching fresh pages.
    if (!bMonotone) sequential::set_aside_records(slot.w.rs);
    hand_over(s);
  }
  *pResume = k;
  if (k < iStop) {
    // A refusal stopped the section: the imputations handed over after k are done again on the
    // driver; a worker whose only imputation was refused did none.
    section.stop();
    for (size_t j = k + 1; j < iNext; ++j) {
      const auto s = static_cast<size_t>(aSlotOf[j]);
      if (section.aSlot[s]->w.share.bRefused && !aCommitted[s]) aRan[s] = false;
    }
  }
  say_workers();
  return 0;
}

}  // namespace frame
