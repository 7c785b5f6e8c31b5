// The procedure driver: one run from the instance to the exit service. Set-up, the run-long
// table declarations, then the BY groups of DATA= one after another, each through the steps of
// the other subsystems in a fixed order and exactly one imputation method; finally the seed in
// "SYSRANEND" and the exit with the return code. Called by the entry `qelvu`.
#include "frame/driver.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/entry.h"
#include "frame/group_state.h"
#include "frame/groups_beside.h"
#include "frame/setup.h"
#include "frame/steps.h"
#include "frame/workers.h"
#include "host/codes.h"
#include "host/large_blocks.h"
#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "numeric/block_team_step.h"
#include "plots/ods_plots.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/run_state.h"
#include "sequential/fcs_workers.h"
#include "sequential/held_records.h"
#include "sequential/model_table.h"

namespace frame {

namespace {

// The screening of the analysis variables when MCMC is not the method: variables left out of the
// group are not imputed; condition code 241 leaves a variable unimputed, 242 ends the run.
void screen_variables(record::RunState& rs) {
  const int32_t nVarAll = rs.vars.nVarAll;
  std::span<int32_t> aMethod = rs.methods.methodInEffect;
  for (int32_t j = 0; j < rs.vars.nVar; ++j) {
    if (rs.stats.varStatus[j] <= 0) aMethod[j] = 0;
  }
  for (int32_t k = 0; k < 2; ++k) {
    for (int32_t j = 0; j < nVarAll; ++j) {
      if (aMethod[j] == 0) continue;
      const int32_t code = rs.methods.messageCodes[static_cast<size_t>(k) * nVarAll + j];
      if (code == 0) continue;
      const record::VarNameRef& name = rs.vars.varNameRefs[j];
      record::log_message(msg::impute::kSet, code, {host::MsgArg::name(name.zName, name.nLen)});
      if (code == msg::impute::kVariableNotImputedGroupImputation) aMethod[j] = 0;
      if (code == msg::impute::kImputationModelVariableCannotFitted)
        record::exit_run(host::ExitCode::kInvalidValue);
    }
  }
}

// The rows of one FCS iteration: OUTITER= and the plot series, from the current statistics.
int fcs_iteration_rows(record::RunState& rs, const RunSwitches& sw) {
  if (driver_steps().vupfcss(rs, 0) != 0) return 1;
  return write_iteration_rows(rs, sw);
}

// The imputations of the group this process runs.
std::vector<int32_t> imputations_here(const record::RunState& rs) {
  std::vector<int32_t> aM;
  for (int32_t m = 1; m <= rs.opt.nImpute; ++m) {
    if (record::runs_imputation(rs, m)) aM.push_back(m);
  }
  return aM;
}

// The workers the group's imputations aM may have: under STREAMS, with the subsystems' own steps
// and two imputations or more, what THREADS and CPUCOUNT allow; else 1.
int workers_wanted(const record::RunState& rs, const std::vector<int32_t>& aM) {
  if (aM.size() < 2 || &driver_steps() != &default_driver_steps() || !rs.opt.bStreams) return 1;
  // A group beside others runs its imputations on its own thread.
  if (on_group_thread()) return 1;
  return worker_threads_allowed();
}

// FCS imputation m on the driver.
int fcs_imputation(record::RunState& rs, const RunSwitches& sw, int32_t m) {
  const DriverSteps& steps = driver_steps();
  const bool bTrack = sw.bOutiter || sw.bPlots;
  begin_imputation(rs, m);
  if (steps.vupfcs0(rs, sw.bBounds) != 0) return 1;
  if (bTrack) {
    rs.imputationIndex = 0;
    rs.out.iterNumber = 0;
    if (fcs_iteration_rows(rs, sw) != 0) return 1;
  }
  for (int32_t i = 1; i <= rs.opt.nbIter + 1; ++i) {
    rs.imputationIndex = i;
    rs.out.iterNumber = i;
    if (steps.vupfcs1(rs, i <= rs.opt.nbIter ? 0 : sw.bBounds) != 0) return 1;
    if (bTrack && fcs_iteration_rows(rs, sw) != 0) return 1;
  }
  if (steps.vupfcss(rs, sw.bOut) != 0) return 1;
  append_estimates(rs, rs.vars.nContinuous);
  if (sw.bOut && steps.vupoutd(rs) != 0) return 1;
  return 0;
}

// The FCS imputations aM of the group. Under STREAMS, with workers allowed and a group whose
// models run on them, they go to workers, each with a share of the step's account that one
// imputation's estimate fills (sequential::fcs_share_bytes) when the account grants two or more;
// those left (a hold or share refused) run on the driver.
int fcs_imputations(record::RunState& rs, const RunSwitches& sw, const std::vector<int32_t>& aM) {
  size_t k = 0;
  const int nWorker = workers_wanted(rs, aM);
  if (nWorker >= 2 && sequential::fcs_workers_apply(rs)) {
    const int64_t nShare = sequential::fcs_share_bytes(rs);
    if (fcs_on_workers(rs, sw, aM, k, nWorker, nShare, &k) != 0) return 1;
  }
  for (; k < aM.size(); ++k) {
    if (fcs_imputation(rs, sw, aM[k]) != 0) return 1;
  }
  return 0;
}

// The FCS branch. 0 when done, else the group is abandoned.
int run_fcs(record::RunState& rs, const RunSwitches& sw) {
  const DriverSteps& steps = driver_steps();
  if (rs.returnCode >= host::code_value(host::ReturnCode::kGroupAbandoned)) return 1;
  if (steps.vupfci0(rs) != 0 || steps.vupfci1(rs) != 0) return 1;
  if (fcs_imputations(rs, sw, imputations_here(rs)) != 0) return 1;
  if (!rs.opt.noPrint) {
    for (int32_t p = rs.stats.nLeadNotImputed; p < rs.vars.nVar; ++p) {
      const int32_t v = rs.methods.fcsVarOrder[p];
      if (rs.stats.varStatus[v] > 0 && rs.methods.methodInEffect[v] != 0 &&
          rs.methods.detailsRequested[v]) {
        steps.vuptbmo(rs, v);
      }
    }
  }
  return steps.vupmone(rs);
}

// MONOTONE imputation m on the driver. With pPeak, *pPeak is the most the module reserved from
// the step's memory account during its pass (-1 when a reservation was refused).
int monotone_imputation(record::RunState& rs, const RunSwitches& sw, int32_t m, int64_t* pPeak) {
  const DriverSteps& steps = driver_steps();
  begin_imputation(rs, m);
  const int64_t nBase = host::reserved_now();
  const int64_t nRefused = host::reservations_refused();
  if (pPeak != nullptr) host::mark_reserved_peak();
  if (steps.vupmono(rs, sw.bBounds, sw.bOut) != 0) return 1;
  if (pPeak != nullptr) {
    *pPeak = host::reservations_refused() != nRefused ? -1 : host::reserved_peak() - nBase;
  }
  append_estimates(rs, rs.vars.nContinuous);
  if (sw.bOut && steps.vupoutd(rs) != 0) return 1;
  return 0;
}

// The MONOTONE imputations aM of the group, as fcs_imputations: the first on the driver (which
// fits the models), the others on workers when the group qualifies, each worker's share that
// imputation's reservations and a copy of the held records.
int monotone_imputations(record::RunState& rs, const RunSwitches& sw,
                         const std::vector<int32_t>& aM) {
  size_t k = 0;
  if (aM.size() > 2 && workers_wanted(rs, aM) >= 2) {
    int64_t nPeak = -1;
    if (monotone_imputation(rs, sw, aM[0], &nPeak) != 0) return 1;
    k = 1;
    const sequential::HeldRecords* pHeld = sequential::held_records(rs);
    if (nPeak >= 0 && pHeld != nullptr && sequential::monotone_workers_apply(rs)) {
      const int64_t nHold = pHeld->memory.bytes() + pHeld->donorRoom.bytes();
      const int64_t nShare = nHold + nPeak + nPeak / 8 + (int64_t{1} << 16);
      if (fcs_on_workers(rs, sw, aM, k, workers_wanted(rs, aM), nShare, &k) != 0) return 1;
    }
  }
  for (; k < aM.size(); ++k) {
    if (monotone_imputation(rs, sw, aM[k], nullptr) != 0) return 1;
  }
  return 0;
}

// The MONOTONE branch. 0 when done, else the group is abandoned.
int run_monotone(record::RunState& rs, const RunSwitches& sw) {
  const DriverSteps& steps = driver_steps();
  if (steps.vupmoni(rs) != 0) return 1;
  if (monotone_imputations(rs, sw, imputations_here(rs)) != 0) return 1;
  if (!rs.opt.noPrint) {
    for (int32_t p = rs.stats.nLeadNotImputed; p < rs.vars.nVar; ++p) {
      if (rs.methods.methodInEffect[p] != 0 && rs.methods.detailsRequested[p]) {
        steps.vuptbmo(rs, p);
      }
    }
  }
  return steps.vupmone(rs);
}

// A group in which no observation read has a missing value in an analysis variable: nothing is
// imputed and the group has no tables, but its observations reach OUT= as they were read, once
// for each imputation (in imputation order, as an imputed group's), and the EM statement's OUT=
// once, so that no row is lost. The message is a NOTE in a BY group and a WARNING (return code
// 4) for a data set without BY groups, where the step imputes nothing. Under PCTMISSING the
// number of imputations is its MIN= (no observation is incomplete).
void keep_group_as_read(record::RunState& rs, const RunSwitches& sw) {
  record::RunOptions& opt = rs.opt;
  if (opt.nImputeGiven < 0) opt.nImpute = opt.pctMissingMin;
  const bool bBy = rs.vars.nByVars > 0;
  const host::MsgArg nObs = host::MsgArg::integer(rs.stats.obsRead);
  if (sw.bOut) {
    record::log_message(msg::impute::kSet,
                        bBy ? msg::impute::kNoObservationMissingValuesGroup
                            : msg::impute::kNoObservationMissingValuesDataSet,
                        {nObs, host::MsgArg::integer(opt.nImpute)});
  } else {
    record::log_message(msg::impute::kSet,
                        bBy ? msg::impute::kNoObservationMissingValuesGroupNoOut
                            : msg::impute::kNoObservationMissingValuesDataSetNoOut,
                        {nObs});
  }
  if (!bBy) record::raise_return_code(rs, host::ReturnCode::kWarning);
  const DriverSteps& steps = driver_steps();
  // The EM statement's OUT= (its conditional means, here the values read) comes first, as EM's
  // writers come before the imputations.
  if (rs.sets.emOutSet != 0 && steps.write_as_read(rs, true) != 0) return;
  if (!sw.bOut) return;
  for (int32_t m = 1; m <= opt.nImpute; ++m) {
    rs.out.impNumber = m;
    if (steps.write_as_read(rs, false) != 0) return;
  }
}

// The start of a BY group, up to the screening of the variables: reading pass, EM set-up, the
// MCMC priors and INEST= set, the pattern sort and the MNAR settings. False when the group is
// abandoned or had nothing to impute (bAsRead set, its observations written as read).
bool prepare_group(record::RunState& rs, const RunSwitches& sw, bool& bAsRead) {
  const DriverSteps& steps = driver_steps();
  const record::RunOptions& opt = rs.opt;
  const record::RunMethods& methods = rs.methods;
  steps.vupbini(rs);
  bAsRead = false;
  if (const int read = steps.vupin(rs); read != 0) {
    bAsRead = read < 0;
    if (bAsRead) keep_group_as_read(rs, sw);
    return false;
  }
  if (opt.nImputeGiven < 0) steps.vupbin2(rs);
  if (methods.useMnar) steps.vupmset(rs);
  steps.vupemit(rs, 0);
  steps.vupemit(rs, 1);
  steps.vupxem0(rs);
  steps.vupxeme(rs, 0);
  steps.vupxeme(rs, 1);
  steps.vupxemw(rs);
  steps.vupxpe0(rs);
  if (methods.useMcmc) {
    if (record::is_input_prior(opt.priorKind) && steps.vupinpr(rs, &rs.sets.inputPrior) != 0)
      return false;
    if (rs.sets.useInest) {
      if (steps.vupines(rs) != 0) return false;
      if (rs.opt.nImpute <= 1) {
        record::log_message(msg::impute::kSet, msg::impute::kLeastTwoParameterSets);
        record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
        return false;
      }
    }
  }
  if (steps.vupsort(rs) != 0) return false;
  if (opt.displayPattern) steps.vupxptn(rs);
  if (methods.useMnar) steps.vupmst1(rs);
  if (!methods.useMcmc) screen_variables(rs);
  rs.stats.iImpMeanCursor = 0;
  rs.stats.iImpVarCursor = 0;
  return true;
}

// The tables that come before the imputations (model, patterns, transformations, simple
// statistics, MNAR observation and adjustment tables), and the CCMV and NCMV selections.
void group_tables(record::RunState& rs) {
  const DriverSteps& steps = driver_steps();
  const record::RunOptions& opt = rs.opt;
  const record::RunMethods& methods = rs.methods;
  if (!opt.noPrint) {
    steps.vupmod(rs);
    if (methods.useMonotone || methods.useFcs) steps.vupmmod(rs);
    if (opt.displayPattern) steps.vuppatn(rs);
    if (opt.transformCount) steps.vupvtrn(rs);
    if (opt.simple) {
      steps.vupunia(rs);
      steps.vupcora(rs);
    }
  }
  if (methods.mnarModelTables) {
    if (!opt.noPrint) {
      steps.vupxobs(rs);
      steps.vuptobs(rs);
    }
    // The CCMV and NCMV selections feed the imputations, so they are made also under NOPRINT.
    steps.vupcobs(rs);
  }
  if (!opt.noPrint && methods.mnarAdjustTables) {
    steps.vupxadj(rs);
    steps.vuptadj(rs);
  }
}

// The group's imputation method (FCS, MONOTONE or MCMC; pEarly: MCMC's chains started before
// the group's EM, else null), then the trace and autocorrelation plots of the branches that
// iterate. False when the group is abandoned.
bool impute_group(record::RunState& rs, const RunSwitches& sw, EarlyChains* pEarly) {
  const DriverSteps& steps = driver_steps();
  const record::RunOptions& opt = rs.opt;
  const record::RunMethods& methods = rs.methods;
  bool bPlotBranch = false;
  if (methods.useFcs) {
    if (run_fcs(rs, sw) != 0) return false;
    bPlotBranch = opt.nbIter > 1;
  } else if (methods.useMonotone) {
    if (run_monotone(rs, sw) != 0) return false;
  } else if (methods.useMcmc) {
    if (run_mcmc(rs, sw, pEarly) != 0) return false;
    bPlotBranch = true;
  }
  if (bPlotBranch && opt.nImpute != 0 && sw.bPlots) {
    if (rs.plot.graphicsMode == record::GraphicsMode::kDevice && steps.vuphgrf(rs) != 0)
      return false;
    if (rs.plot.graphicsMode == record::GraphicsMode::kDelivery && steps.vupgraf(rs) != 0)
      return false;
  }
  return true;
}

}  // namespace

void end_group_graphs(record::RunState& rs) {
  if (rs.plot.graphRecord != nullptr) driver_steps().zggrend(&rs.plot.graphRecord);
}

bool run_group(record::RunState& rs, const RunSwitches& sw, bool& bAsRead) {
  const DriverSteps& steps = driver_steps();
  const record::RunOptions& opt = rs.opt;
  if (!prepare_group(rs, sw, bAsRead)) return false;
  group_tables(rs);
  if (rs.plot.nTracePlots != 0) host::xcpoint(rs.files.filePlots, 0);
  // Chains from bootstrap starts read nothing of the EM: they run on workers while it runs.
  const EarlyChainsPtr pEarly = start_chains_before_em(rs, sw);
  if (opt.emMode != 0 && steps.vupemem(rs, *steps.pEmReports) != 0) return false;
  if (!impute_group(rs, sw, pEarly.get())) return false;
  if (rs.stats.pStepSingular) {
    record::log_message(msg::impute::kSet, msg::impute::kPosteriorCovarianceDrawNearly);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  // A part of a study leaves the combination to the pooling of its parts.
  if (!opt.noPrint && opt.nImpute > 1 && !opt.imputeMonotone && opt.partImputations.empty()) {
    steps.vupvarn(rs);
    steps.vupparm(rs);
  }
  return true;
}

// Declared in frame/groups_beside.h, as run_group and runs_group are.
bool reads_group_view(const record::RunState& rs) {
  const record::RunMethods& methods = rs.methods;
  const record::RunOptions& opt = rs.opt;
  if (!opt.bStreams || &driver_steps() != &default_driver_steps()) return false;
  if (!(methods.useFcs || methods.useMonotone || methods.useMcmc)) return false;
  // MCMC only where BY groups may run side by side: a lone group's chains keep the whole budget.
  if (methods.useMcmc && rs.vars.nByVars == 0) return false;
  // A variable without a method (MONOTONE's first) is not imputed.
  for (int32_t p = 0; !methods.useMcmc && p < rs.vars.nVarAll; ++p) {
    const int32_t code = std::abs(methods.methodSpecified[p]);
    if (code != 0 && code != sequential::method_code(sequential::Method::kReg) &&
        code != sequential::method_code(sequential::Method::kRegPmm) &&
        code != sequential::method_code(sequential::Method::kPropensity) &&
        code != sequential::method_code(sequential::Method::kLogistic) &&
        code != sequential::method_code(sequential::Method::kDiscrim)) {
      return false;
    }
  }
  return true;
}

namespace {

// The current BY group's rows as an input of their own while the group runs: a view of DATA=
// (host::xbyview, which shares the rows DATA= holds) with a read descriptor of its own bound as
// DATA='s, so that the reading pass and OUT='s merge read the view rather than the step's cursor
// of DATA=, and the output data sets' variables copied from DATA= (its BY and carried variables)
// taken from the view (host::xvputcs). The group's steps and their results are those of a group
// read from DATA= itself. start() is false when DATA= does not hold all its rows (the group then
// reads DATA=); the run state names DATA= again when the view ends.
class GroupView {
 public:
  // hView: a view the caller made and keeps, positioned at its group; 0 for one made here of the
  // group xbynext made current in DATA=.
  explicit GroupView(record::RunState& rs, host::Handle hView = 0)
      : rs_(rs),
        hData_(rs.sets.dataSet),
        hGet_(rs.sets.dataGet),
        hView_(hView),
        bOwnView_(hView == 0) {}
  ~GroupView() {
    if (bInUse_) {
      rs_.sets.dataSet = hData_;
      rs_.sets.dataGet = hGet_;
      rebind_copies(hView_, hData_);
    }
    if (hViewGet_ != 0) host::xvgett(hViewGet_);
    if (bOwnView_ && hView_ != 0) host::xbyvend(hView_);
  }
  GroupView(const GroupView&) = delete;
  GroupView& operator=(const GroupView&) = delete;

  bool start() {
    // The view gives its one group to xbynext, which makes it current for the group's reads.
    if (bOwnView_ && (host::xbyview(hData_, &hView_) != 0 || host::xbynext(hView_) != 1)) {
      return false;
    }
    if (setup::data_get(rs_, hView_, &hViewGet_) != 0) return false;
    rs_.sets.dataSet = hView_;
    rs_.sets.dataGet = hViewGet_;
    rebind_copies(hData_, hView_);
    bInUse_ = true;
    return true;
  }

 private:
  void rebind_copies(host::Handle from, host::Handle to) {
    const record::RunDataSets& sets = rs_.sets;
    for (const host::Handle hPut : {sets.outPut, sets.outestPut, sets.outiterPut, sets.emOutiterPut,
                                    sets.emOutemPut, sets.emOutPut}) {
      if (hPut != 0) host::xvputcs(hPut, from, to);
    }
  }

  record::RunState& rs_;
  host::Handle hData_, hGet_;
  host::Handle hView_, hViewGet_ = 0;
  bool bOwnView_;
  bool bInUse_ = false;
};

// A BY group run apart and committed after it, as a worker will run a group beside others: its
// tables and graphs held (rpxhold: the group begins in the report and the log at the commit, not
// with xbyline), its messages and the host's log lines on its thread captured with the places of
// its tables, graphs and passes of rows among them, and the rows of the output data sets held back
// (xyvhold), in memory counted in the step's account. The commit (commit()) writes them all in
// the order made, so the log, the listing, the documents and the data sets are those of the group
// delivered as made; a step that ends within the commit (a listing that cannot be written) leaves
// the rows after that place unwritten, as it would have. A group whose run the commit cannot
// replay as made (voided(): the account refused its held rows, or any reservation while they took
// from it) is forgotten whole (void_group()) and run again as made: from the return code and the
// once-per-run switches (warnings and notes given once per variable or per run) it started from,
// so that what it gave in the forgotten run is given again.
class HeldGroup {
 public:
  explicit HeldGroup(record::RunState& rs) : rs_(rs) {
    const record::RunDataSets& sets = rs.sets;
    for (const host::Handle h : {sets.outSet, sets.outestSet, sets.outiterSet, sets.emOutiterSet,
                                 sets.emOutemSet, sets.emOutSet}) {
      if (h != 0) aOut_.push_back(h);
    }
  }
  ~HeldGroup() {
    end_use();
    if (pHold_ != nullptr) host::rpxhend(pHold_);
  }
  HeldGroup(const HeldGroup&) = delete;
  HeldGroup& operator=(const HeldGroup&) = delete;

  // Starts holding the group xbynext made current in DATA=; false (nothing held) when it cannot.
  bool start() {
    pHold_ = host::rpxhold(rs_.sets.dataSet);
    if (pHold_ == nullptr) return false;
    for (size_t k = 0; k < aOut_.size(); ++k) {
      if (host::xyvhold(aOut_[k], 1) != 0) {
        for (size_t j = 0; j < k; ++j) host::xyvhold(aOut_[j], -1);
        return false;
      }
    }
    returnCode_ = rs_.returnCode;
    once_.emplace(rs_);
    nRefused_ = host::reservations_refused();
    capture_.bOutputMarks = true;
    capture_.bHostLines = true;
    host::rpxhuse(pHold_);
    record::capture_messages(&capture_);
    bInUse_ = true;
    return true;
  }
  // The thread's output and messages go where they went before the group.
  void end_use() {
    if (!bInUse_) return;
    record::capture_messages(nullptr);
    host::rpxhuse(nullptr);
    bInUse_ = false;
  }
  bool voided() const {
    if (host::reservations_refused() != nRefused_) return true;
    return std::any_of(aOut_.begin(), aOut_.end(),
                       [](host::Handle h) { return host::xyvhold(h, 4) == host::kBlockRefused; });
  }
  // Forgets what the group made; the run state's return code and once-per-run switches are those
  // before the group.
  void void_group() {
    end_use();
    for (const host::Handle h : aOut_) host::xyvhold(h, -1);
    host::rpxhend(pHold_);
    pHold_ = nullptr;
    rs_.returnCode = returnCode_;
    if (once_) once_->put_in(rs_);
  }
  // Writes the group's messages, tables, graphs and rows in the order made. False when rows could
  // not be written: the group then ends there, abandoned, as it would have.
  bool commit() {
    end_use();
    bool bRowsFailed = false;
    record::release_captured(capture_, pHold_, &record::write_message, &bRowsFailed,
                             [&](int status) { plots::note_graph_not_made(rs_, status); });
    host::rpxhend(pHold_);
    pHold_ = nullptr;
    for (const host::Handle h : aOut_) {
      if (bRowsFailed) {
        host::xyvhold(h, -1);
        continue;
      }
      if (const int status = host::xyvhold(h, 0); status != 0) {
        record::report_rows_failed(h, status);
        bRowsFailed = true;
      }
    }
    if (bRowsFailed) record::abandon_group(rs_);
    return !bRowsFailed;
  }

 private:
  record::RunState& rs_;
  std::vector<host::Handle> aOut_;
  void* pHold_ = nullptr;
  record::MessageCapture capture_;
  int32_t returnCode_ = 0;
  std::optional<OnceSwitches> once_;  // the switches before the group
  int64_t nRefused_ = 0;
  bool bInUse_ = false;
};

}  // namespace

bool runs_group(const record::RunState& rs) {
  const std::span<const int32_t> aRun = rs.opt.partGroups;
  return aRun.empty() || std::binary_search(aRun.begin(), aRun.end(), rs.iByGroup);
}

namespace {

// Draws outside the imputations come from the group's own stream under STREAMS.
void start_group_stream(record::RunState& rs) {
  if (rs.opt.bStreams) {
    numeric::set_counter_stream(&rs.opt.seedState, static_cast<uint64_t>(rs.opt.seedOption), 0,
                                static_cast<uint32_t>(rs.iByGroup), 0);
  }
}

// The current BY group run through a view of its rows and held until its commit (HeldGroup): 1
// when the group reached its last step, 0 when not, -1 when it did not run held (it cannot be
// held or read through a view, or it was voided: the caller runs it as made, from the start of
// its stream).
int run_held_group(record::RunState& rs, const RunSwitches& sw, bool& bAsRead) {
  HeldGroup held(rs);
  if (!held.start()) return -1;
  bool bDone = false;
  {
    GroupView view(rs);
    if (!view.start()) {
      held.void_group();
      return -1;
    }
    try {
      bDone = run_group(rs, sw, bAsRead);
    } catch (...) {
      // The run ends within the group (the exit service): what it made up to there is written as
      // it would have been, then the run goes on ending.
      held.commit();
      throw;
    }
  }
  held.end_use();
  if (held.voided()) {
    held.void_group();
    start_group_stream(rs);
    return -1;
  }
  return held.commit() && bDone ? 1 : 0;
}

}  // namespace

bool run_view_in_driver_state(record::RunState& rs, const RunSwitches& sw, host::Handle hView,
                              int32_t iByGroup, bool& bAsRead) {
  const int32_t iRead = rs.iByGroup;
  rs.iByGroup = iByGroup;
  start_group_stream(rs);
  bool bDone = false;
  {
    GroupView view(rs, hView);
    if (view.start()) {
      bDone = run_group(rs, sw, bAsRead);
    } else {
      record::abandon_group(rs);
    }
  }
  rs.iByGroup = iRead;
  return bDone;
}

namespace {

// The current BY group (B1 to B19), through a view of its rows where it qualifies
// (reads_group_view), held until its commit. MCMC groups one after another read DATA= as ever:
// held, two groups of 50,000 x 10 took about 8 % more wall time and 56 MB more memory, for the
// same bytes.
bool run_one_group(record::RunState& rs, const RunSwitches& sw, bool& bAsRead) {
  const bool bView = reads_group_view(rs) && rs.methods.useMcmc == 0;
  if (bView) {
    if (const int held = run_held_group(rs, sw, bAsRead); held >= 0) return held != 0;
  }
  // The BY line heads the group's tables in the listing and the report, and its log messages.
  host::xbyline(rs.sets.dataSet, nullptr, nullptr);
  if (bView) {
    GroupView view(rs);
    if (view.start()) return run_group(rs, sw, bAsRead);
  }
  return run_group(rs, sw, bAsRead);
}

// The "part" object of the metadata of every output data set of a share of a study (IMPUTATIONS=
// or GROUPS=): the seed, NIMPUTE=, the imputations and BY groups this process ran and the number
// of BY groups of DATA= (null without a BY statement); the host adds the study's digest.
void describe_part(const record::RunState& rs) {
  const record::RunOptions& opt = rs.opt;
  if (opt.partImputations.empty() && opt.partGroups.empty()) return;
  std::string z = "{\"version\":1,\"seed\":" + std::to_string(opt.seedOption) +
                  ",\"nimpute\":" + std::to_string(opt.nImpute) + ",\"imputations\":[";
  const char* zComma = "";
  for (int32_t m = 1; m <= opt.nImpute; ++m) {
    if (!record::runs_imputation(rs, m)) continue;
    z += zComma + std::to_string(m);
    zComma = ",";
  }
  z += "],\"groups\":";
  if (opt.partGroups.empty()) {
    z += "null";
  } else {
    z += "[";
    zComma = "";
    for (const int32_t g : opt.partGroups) {
      z += zComma + std::to_string(g);
      zComma = ",";
    }
    z += "]";
  }
  z += ",\"ngroups\":" + (rs.vars.nByVars > 0 ? std::to_string(rs.iByGroup) : std::string("null"));
  z += "}";
  const record::RunDataSets& sets = rs.sets;
  for (const host::Handle h : {sets.outSet, sets.outestSet, sets.outiterSet, sets.emOutiterSet,
                               sets.emOutemSet, sets.emOutSet}) {
    if (h != 0) host::xyvpart(h, sets.dataSet, z.c_str());
  }
}

}  // namespace

RunSwitches run_switches(const record::RunState& rs) {
  RunSwitches sw{};
  sw.bOut = rs.sets.outSet != 0;
  sw.bOutiter = rs.sets.outiterSet != 0;
  sw.bPlots = rs.plot.nTracePlots != 0 || rs.plot.nAcfPlots != 0;
  sw.bBounds = rs.opt.nBoundOptions != 0;
  sw.transform = rs.opt.transformCount;
  return sw;
}

void begin_imputation(record::RunState& rs, int32_t m) {
  rs.nImputationsDone = m;
  rs.out.impNumber = m;
  if (rs.opt.bStreams) {
    numeric::set_counter_stream(&rs.opt.seedState, static_cast<uint64_t>(rs.opt.seedOption),
                                static_cast<uint32_t>(m), static_cast<uint32_t>(rs.iByGroup), 0);
  }
}

int write_iteration_rows(record::RunState& rs, const RunSwitches& sw) {
  const DriverSteps& steps = driver_steps();
  if (sw.bOutiter &&
      steps.vupouti(rs, rs.stats.currentMean.data(), rs.stats.currentCov.data()) != 0) {
    return 1;
  }
  if (sw.bPlots &&
      steps.vupoutg(rs, rs.stats.currentMean.data(), rs.stats.currentCov.data()) != 0) {
    return 1;
  }
  return 0;
}

void append_estimates(record::RunState& rs, int32_t nValue) {
  record::RunStatistics& st = rs.stats;
  for (int32_t k = 0; k < nValue; ++k) {
    if (st.iImpMeanCursor < static_cast<int64_t>(st.impMeans.size())) {
      st.impMeans[st.iImpMeanCursor++] = st.impEstMean[k];
    }
    if (st.iImpVarCursor < static_cast<int64_t>(st.impVariances.size())) {
      st.impVariances[st.iImpVarCursor++] = st.impEstVar[k];
    }
  }
}

void run_procedure() {
  // Worker threads made for this step's runs of blocks end with it, however it ends.
  const numeric::BlockTeamStep blockTeam;
  // The step's memory account also bounds the blocks the module's store keeps for reuse.
  host::xmkeep(&host::trim_large_blocks);
  xinit();
  host::xpselec(0, 2);
  // The run state lives for the whole run; the host reclaims the pools its arrays come from.
  auto pRunState = std::make_unique<record::RunState>();
  record::RunState& rs = *pRunState;
  vupinit(rs);
  const RunSwitches sw = run_switches(rs);
  const DriverSteps& steps = driver_steps();
  steps.vupxrpx(rs);
  GroupCounts counts;
  // Groups side by side, where they may run so; then (or else) one after another.
  bool bPending = false;
  bool bBeside = false;
  if (groups_beside(rs)) {
    bBeside = run_groups_beside(rs, sw, counts);
    bPending = !bBeside;
  }
  for (; !bBeside;) {
    if (!bPending) {
      const int next = host::xbynext(rs.sets.dataSet);
      if (next < 0) {
        // BY groups out of order or a read failure: the host has written its error; the step
        // ends with return code 112 and the groups read so far stand.
        record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
        break;
      }
      if (next == 0) break;
      ++rs.iByGroup;
      if (!runs_group(rs)) continue;
    }
    bPending = false;
    start_group_stream(rs);
    bool bAsRead = false;
    const bool bDone = run_one_group(rs, sw, bAsRead);
    counts.add(bDone, bAsRead);
  }
  const bool bCompleted = counts.bCompleted;
  const int64_t nGroups = counts.nGroups;
  const int64_t nAsRead = counts.nAsRead;
  // The last group's pattern list gives its bytes back to the step's account.
  rs.stats.patternGroups.reset();
  if (rs.vars.nByVars > 0 && nGroups > 0 && nAsRead == nGroups) {
    // Each group's NOTE said it had nothing to impute: the step as a whole imputed nothing.
    record::log_message(msg::impute::kSet, msg::impute::kNoByGroupHasObservation);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  if (!rs.opt.partGroups.empty() && rs.opt.partGroups.back() > rs.iByGroup) {
    record::log_message(
        msg::impute::kSet, msg::impute::kGroupsNamesGroupData,
        {host::MsgArg::integer(rs.opt.partGroups.back()), host::MsgArg::integer(rs.iByGroup)});
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  describe_part(rs);
  if (bCompleted && rs.opt.nImpute != 0 && sw.bPlots &&
      rs.plot.graphicsMode == record::GraphicsMode::kDevice && rs.plot.graphRecordLeft != 0) {
    // Device graphics that were drawn leave the step's return code at 4 at least, without a
    // message of their own.
    if (rs.plot.graphRecord != nullptr) steps.zggrend(&rs.plot.graphRecord);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  record::zranms(&rs.opt.seedState.word, 2);
  record::exit_run(static_cast<host::ReturnCode>(rs.returnCode));
}

}  // namespace frame
