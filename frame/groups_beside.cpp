// BY groups side by side: GroupBeside runs one group on a thread of its own in a run state of its
// own, GroupsBeside reads, starts and commits them in group order.
#include "frame/groups_beside.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/group_state.h"
#include "frame/workers.h"
#include "host/codes.h"
#include "host/data.h"
#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "plots/ods_plots.h"
#include "record/bridge.h"

namespace frame {

namespace {

thread_local bool tGroupBeside = false;

// A BY group run beside others on a thread of its own: a run state of its own (GroupState) over a
// view of its rows, its tables and graphs held (rpxhold of the view's group), its messages and
// the host's lines on its thread captured with the places of its tables, graphs and passes of
// rows, and its rows held apart by its put descriptors. Made and committed on the step's thread,
// in group order; run on its own thread.
class GroupBeside {
 public:
  GroupBeside(record::RunState& rs, const RunSwitches& sw, host::Handle hView, int32_t iByGroup)
      : rs_(rs), sw_(sw), hView_(hView), iByGroup_(iByGroup), group_(rs), ties_(rs) {}
  ~GroupBeside() {
    join();
    if (pHold_ != nullptr) host::rpxhend(pHold_);
    group_.forget_rows();
  }
  GroupBeside(const GroupBeside&) = delete;
  GroupBeside& operator=(const GroupBeside&) = delete;

  int32_t by_group() const { return iByGroup_; }
  host::Handle view() const { return hView_; }
  int space() const { return space_; }

  // Makes the group's copy, holds and capture, and starts its thread with member namespace
  // `space`; false when it cannot be run apart (nothing then runs).
  bool launch(int space) {
    pHold_ = host::rpxhold(hView_);
    if (pHold_ == nullptr || !group_.start(hView_, iByGroup_) || !group_.hold_rows()) return false;
    nRefused_ = host::reservations_refused();
    capture_.bOutputMarks = true;
    capture_.bHostLines = true;
    capture_.bRowsApart = true;
    space_ = space;
    try {
      thread_ = std::thread([this, space] { run(space); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join(): whether the group must run again (the driver's state it depends on changed
  // since it started, or the account refused memory while it ran, which may have changed its
  // course); its output is then forgotten.
  bool must_run_again() const {
    return !(ties_ == GroupTies(rs_)) || host::reservations_refused() != nRefused_ ||
           group_.rows_refused();
  }
  // After join(), in group order: writes the group's messages, tables, graphs and rows in the
  // order made and gives the driver what the group leaves. A group that ended the run (the exit
  // service) goes on ending after what it made is written. False when rows could not be written
  // (the group then ends there, abandoned, as it would have).
  bool commit(GroupCounts& counts) {
    group_.commit();
    bool bRowsFailed = false;
    record::release_captured(capture_, pHold_, &record::write_message, &bRowsFailed,
                             [&](int status) { plots::note_graph_not_made(rs_, status); });
    host::rpxhend(pHold_);
    pHold_ = nullptr;
    host::Handle hFailed = 0;
    if (bRowsFailed) {
      group_.forget_rows();
    } else if (const int status = group_.release_rows(&hFailed); status != 0) {
      record::report_rows_failed(hFailed, status);
      bRowsFailed = true;
    }
    if (bRowsFailed) record::abandon_group(rs_);
    if (pException_) std::rethrow_exception(pException_);
    counts.add(!bRowsFailed && bDone_, bAsRead_);
    return !bRowsFailed;
  }

 private:
  void run(int space) {
    tGroupBeside = true;
    host::rpxhuse(pHold_);
    record::capture_messages(&capture_);
    try {
      group_.enter(space);
      bDone_ = run_group(group_.state(), sw_, bAsRead_);
      end_group_graphs(group_.state());
    } catch (...) {
      pException_ = std::current_exception();
    }
    group_.leave();
    record::capture_messages(nullptr);
    host::rpxhuse(nullptr);
    tGroupBeside = false;
  }

  record::RunState& rs_;
  const RunSwitches& sw_;
  host::Handle hView_;
  int32_t iByGroup_;
  GroupState group_;
  const GroupTies ties_;
  void* pHold_ = nullptr;
  record::MessageCapture capture_;
  int64_t nRefused_ = 0;
  int space_ = 0;
  bool bDone_ = false;
  bool bAsRead_ = false;
  std::exception_ptr pException_;
  std::thread thread_;
};

// A group of a view run again on the step's thread, delivered as made: its BY line begins the
// group (an empty hold released), then its steps write as they go, in a run state of its own, or
// in the driver's where its own cannot be made (no group is in flight then).
void run_view_as_made(record::RunState& rs, const RunSwitches& sw, host::Handle hView,
                      int32_t iByGroup, GroupCounts& counts) {
  void* pHold = host::rpxhold(hView);
  host::rpxhrel(pHold, -1);
  host::rpxhend(pHold);
  host::xbyrwnd(hView, 66);
  GroupState group(rs);
  bool bAsRead = false;
  bool bDone = false;
  if (group.start(hView, iByGroup)) {
    try {
      group.enter(1);
      bDone = run_group(group.state(), sw, bAsRead);
      end_group_graphs(group.state());
      group.leave();
    } catch (...) {
      group.commit();
      throw;
    }
    group.commit();
  } else {
    bDone = run_view_in_driver_state(rs, sw, hView, iByGroup, bAsRead);
  }
  counts.add(bDone, bAsRead);
}

// The BY groups of the run side by side: under STREAMS, where every group runs apart
// (reads_group_view, DATA= held in memory) and the options allow two workers or more. The step's
// thread reads group after group, makes each a view of its rows and a run state of its own and
// starts it on a thread of its own, up to the groups in flight that the workers and the memory
// account allow (room()), and commits them in group order. A group whose driver's state changed
// while it ran (a group before it stopped FCS or gave a once-per-run note), or during whose run
// the account refused memory, runs again: delivered as made on the step's thread once the groups
// before it are committed, while the groups in flight after it start again. A group whose view
// cannot be made ends the side-by-side run: the groups before it are committed and it and the
// rest run one after another (run() is then false, with DATA='s current group read and waiting to
// run).
class GroupsBeside {
 public:
  // Under VU_CHECK_GROUP_STATE=1 one group runs at a time, the driver's state checked around it
  // (GroupStateCheck): nothing but the commit may change it.
  GroupsBeside(record::RunState& rs, const RunSwitches& sw, GroupCounts& counts)
      : rs_(rs),
        sw_(sw),
        counts_(counts),
        bCheck_(GroupStateCheck(rs).enabled()),
        nMax_(bCheck_ ? 1 : worker_threads_allowed()) {}
  ~GroupsBeside() {
    aFlight_.clear();
    for (const host::Handle h : aView_) host::xbyvend(h);
  }
  GroupsBeside(const GroupsBeside&) = delete;
  GroupsBeside& operator=(const GroupsBeside&) = delete;

  bool run() {
    for (;;) {
      start_groups();
      if (aFlight_.empty()) {
        if (aWaiting_.empty()) break;
        continue;
      }
      commit_front();
    }
    if (nMostAtOnce_ >= 2) {
      record::log_message(
          msg::impute::kSet, msg::impute::kByGroupsRanSideBySide,
          {host::MsgArg::integer(counts_.nGroups), host::MsgArg::integer(nMostAtOnce_)});
    }
    return !bPending_;
  }

 private:
  struct Waiting {
    host::Handle hView;
    int32_t iByGroup;
    bool bAsMade;  // to run delivered as made, once no group is in flight
  };

  // Reads DATA='s next group into the waiting list; false at the end (or at a group whose view
  // cannot be made, which then waits on DATA='s cursor).
  bool read_group() {
    for (;;) {
      const int next = host::xbynext(rs_.sets.dataSet);
      if (next <= 0) {
        if (next < 0) record::raise_return_code(rs_, host::ReturnCode::kGroupAbandoned);
        return false;
      }
      ++rs_.iByGroup;
      if (!runs_group(rs_)) continue;
      host::Handle hView = 0;
      if (host::xbyview(rs_.sets.dataSet, &hView) != 0 || host::xbynext(hView) != 1) {
        if (hView != 0) host::xbyvend(hView);
        bPending_ = true;
        return false;
      }
      aView_.push_back(hView);
      aWaiting_.push_back({hView, rs_.iByGroup, false});
      return true;
    }
  }

  // What a group's output and storage take at most, by an estimate: OUT='s rows (about 24 bytes a
  // value) and its records and members (the analysis values, pattern words and flags, about three
  // copies).
  int64_t estimate(host::Handle hView) const {
    int64_t nObs = 0;
    host::xoinfo(hView, host::kInfoObservations, &nObs);
    const int64_t nImpute = std::max<int64_t>(rs_.opt.nImpute, 1);
    const int64_t nRow = int64_t{24} * (rs_.sets.nInputVars + 1) * nImpute;
    const int64_t nRecord = 3 * (16 * int64_t{rs_.vars.nVarAll} + 64);
    return record::size_product(nObs, nRow + nRecord);
  }

  // Whether another group may start: one per worker the options allow, while the account could
  // grant twice the estimates of those in flight and the next (a probe, given back at once). Only
  // the wall time depends on it: a group that meets a refusal runs again.
  bool room(int64_t nNext) const {
    if (aFlight_.empty()) return true;
    if (static_cast<int64_t>(aFlight_.size()) >= nMax_) return false;
    int64_t nHeld = 0;
    for (const int64_t n : aHeld_) nHeld = record::size_sum(nHeld, n);
    const int64_t nWanted = record::size_product(2, record::size_sum(nHeld, nNext));
    if (host::xmresv(nWanted) != 0) return false;
    host::xmrels(nWanted);
    return true;
  }

  // The smallest namespace of utility members no group in flight has.
  int free_space() const {
    for (int space = 1;; ++space) {
      if (std::none_of(aFlight_.begin(), aFlight_.end(),
                       [&](const auto& p) { return p->space() == space; })) {
        return space;
      }
    }
  }

  // Starts the waiting groups (reading more) while there is room; a group to run as made runs
  // once none is in flight.
  void start_groups() {
    for (;;) {
      if (static_cast<int64_t>(aFlight_.size()) >= nMax_) return;
      if (aWaiting_.empty()) {
        if (bEnd_) return;
        if (!read_group()) {
          bEnd_ = true;
          return;
        }
      }
      Waiting& next = aWaiting_.front();
      if (next.bAsMade) {
        if (!aFlight_.empty()) return;
        run_view_as_made(rs_, sw_, next.hView, next.iByGroup, counts_);
        aWaiting_.pop_front();
        continue;
      }
      const int64_t nNext = estimate(next.hView);
      if (!room(nNext)) return;
      if (bCheck_) check_.emplace(rs_);
      host::xbyrwnd(next.hView, 66);
      auto pGroup = std::make_unique<GroupBeside>(rs_, sw_, next.hView, next.iByGroup);
      if (!pGroup->launch(free_space())) {
        next.bAsMade = true;
        continue;
      }
      aFlight_.push_back(std::move(pGroup));
      aHeld_.push_back(nNext);
      aWaiting_.pop_front();
      nMostAtOnce_ = std::max<int64_t>(nMostAtOnce_, static_cast<int64_t>(aFlight_.size()));
    }
  }

  // Commits the first group in flight when it ran as it would have after the groups before it;
  // else it runs again as made and the groups after it start again.
  void commit_front() {
    GroupBeside& front = *aFlight_.front();
    front.join();
    if (check_) check_->verify();
    if (!front.must_run_again()) {
      front.commit(counts_);
      aFlight_.pop_front();
      aHeld_.pop_front();
      return;
    }
    // The groups after it started from what the driver held before this group.
    for (size_t k = aFlight_.size(); k-- > 1;) {
      aFlight_[k]->join();
      aWaiting_.push_front({aFlight_[k]->view(), aFlight_[k]->by_group(), false});
    }
    aWaiting_.push_front({front.view(), front.by_group(), true});
    aFlight_.clear();
    aHeld_.clear();
  }

  record::RunState& rs_;
  const RunSwitches& sw_;
  GroupCounts& counts_;
  const bool bCheck_;
  const int64_t nMax_;
  std::optional<GroupStateCheck> check_;  // of the one group in flight
  std::deque<Waiting> aWaiting_;          // groups read and not started, in group order
  std::deque<std::unique_ptr<GroupBeside>> aFlight_;
  std::deque<int64_t> aHeld_;        // the estimate of each group in flight
  std::vector<host::Handle> aView_;  // every view made, ended at the end
  int64_t nMostAtOnce_ = 0;
  bool bEnd_ = false;
  bool bPending_ = false;
};

}  // namespace

bool on_group_thread() {
  return tGroupBeside;
}

bool groups_beside(const record::RunState& rs) {
  if (rs.vars.nByVars == 0 || !reads_group_view(rs)) return false;
  const int nWorker = worker_threads_allowed();
  if (nWorker < 2) return false;
  int64_t nGroup = 0;
  if (host::xoinfo(rs.sets.dataSet, host::kInfoByGroups, &nGroup) != 0) return false;
  return nGroup > std::min<int64_t>(nWorker, std::max<int32_t>(rs.opt.nImpute, 1));
}

bool run_groups_beside(record::RunState& rs, const RunSwitches& sw, GroupCounts& counts) {
  GroupsBeside beside(rs, sw, counts);
  return beside.run();
}

}  // namespace frame
