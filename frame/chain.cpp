// MCMC chain control of one BY group: with INEST= one imputation per parameter set read, else
// the data-augmentation chains (start values, start-covariance check, burn-in, iterations between
// imputations, imputing steps) with the per-iteration writers. Called by the driver; the I-step
// and the P-step do the numerical work.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/groups_beside.h"
#include "frame/steps.h"
#include "frame/workers.h"
#include "host/memory_account.h"
#include "host/message_names.h"
#include "normal/data_input.h"
#include "normal/steps.h"
#include "numeric/eigen.h"
#include "numeric/random.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/run_support.h"

namespace frame {

namespace {

// Appends the estimates of an MCMC imputation: per analysis variable of the run, missing values
// for one left out of the group, else its next impEstMean and impEstVar values.
void append_mcmc_estimates(record::RunState& rs) {
  if (rs.opt.imputeMonotone) return;
  record::RunStatistics& st = rs.stats;
  int32_t j = 0;
  for (int32_t i = 0; i < rs.vars.nVarAll; ++i) {
    const bool bLeftOut = st.varStatus[i] < 0;
    const double mean = bLeftOut ? numeric::kHostMissing : st.impEstMean[j];
    const double var = bLeftOut ? numeric::kHostMissing : st.impEstVar[j];
    if (!bLeftOut) ++j;
    if (st.iImpMeanCursor < static_cast<int64_t>(st.impMeans.size())) {
      st.impMeans[st.iImpMeanCursor++] = mean;
    }
    if (st.iImpVarCursor < static_cast<int64_t>(st.impVariances.size())) {
      st.impVariances[st.iImpVarCursor++] = var;
    }
  }
}

double* mean_of(record::RunState& rs) {
  return rs.stats.currentMean.data();
}
double* cov_of(record::RunState& rs) {
  return rs.stats.currentCov.data();
}

// The imputing step of imputation m and what follows it: estimates and OUT= rows.
int impute(record::RunState& rs, const RunSwitches& sw) {
  const DriverSteps& steps = driver_steps();
  if (steps.vupimpu(rs, mean_of(rs), cov_of(rs), rs.methods.imputeMaskSwitch, sw.bBounds,
                    sw.transform, sw.bOut) != 0) {
    return 1;
  }
  append_mcmc_estimates(rs);
  if (sw.bOut && steps.vupoutd(rs) != 0) return 1;
  return 0;
}

// One imputation per INEST= parameter set.
int run_inest(record::RunState& rs, const RunSwitches& sw) {
  normal::ImputationParmNode* pSet = rs.stats.inestList;
  const int64_t nMean = rs.rec.meanBytes / 8;
  const int64_t nCov = rs.rec.covBytes / 8;
  for (int32_t m = 1; m <= rs.opt.nImpute && pSet != nullptr; ++m, pSet = pSet->next) {
    if (!record::runs_imputation(rs, m)) continue;
    begin_imputation(rs, m);
    std::copy_n(pSet->parmMean.begin(), std::min<int64_t>(nMean, pSet->parmMean.size()),
                rs.stats.currentMean.begin());
    std::copy_n(pSet->parmCov.begin(), std::min<int64_t>(nCov, pSet->parmCov.size()),
                rs.stats.currentCov.begin());
    // A set's own seed restarts the single stream; under STREAMS the set's stream is its own.
    if (pSet->seed > 0 && !rs.opt.bStreams) rs.opt.seedState = pSet->seed;
    if (impute(rs, sw) != 0) return 1;
  }
  return 0;
}

// Start values of a chain into chainStartMean and chainStartCov. 0, else abandon.
int chain_start(record::RunState& rs) {
  const DriverSteps& steps = driver_steps();
  record::RunStatistics& st = rs.stats;
  if (rs.sets.useInitInput != record::InitInput::kDropped) return steps.vupest1(rs);
  if (rs.opt.useBootstrap) return steps.vupest0(rs);
  std::copy(st.emModeMean.begin(), st.emModeMean.end(), st.chainStartMean.begin());
  std::copy(st.emModeCov.begin(), st.emModeCov.end(), st.chainStartCov.begin());
  return 0;
}

// Whether the start covariance is clearly positive definite: every eigenvalue above SINGULAR
// times the mean eigenvalue.
bool start_covariance_sound(record::RunState& rs) {
  record::RunStatistics& st = rs.stats;
  const int32_t n = rs.vars.nVar;
  if (n <= 0) return true;
  const int64_t P = int64_t{n} * (n + 1) / 2;
  std::copy_n(st.chainStartCov.begin(), P, st.eigenMatrix.begin());
  if (numeric::zeigval(n, st.eigenMatrix.data(), st.eigenValues.data(), n, st.eigenWork.data()) !=
      0) {
    return false;
  }
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += st.eigenValues[i];
  const double bound = rs.opt.singular / n * sum;
  for (int32_t i = 0; i < n; ++i) {
    if (!(st.eigenValues[i] > bound)) return false;
  }
  return true;
}

// One iteration that imputes for the chain only: WLF, OUTITER row, plot point, I-step, P-step.
int chain_iteration(record::RunState& rs, const RunSwitches& sw, bool bPlotPoint) {
  const DriverSteps& steps = driver_steps();
  if (rs.opt.outiterWlf || rs.plot.wlfPlotRequested) {
    normal::vupwlf(rs, mean_of(rs), cov_of(rs), &rs.stats.wlfValue);
  }
  if (sw.bOutiter && steps.vupouti(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  if (bPlotPoint && steps.vupoutg(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  if (steps.vupimpu(rs, mean_of(rs), cov_of(rs), 0, 0, 0, 0) != 0) return 1;
  if (steps.vuppost(rs, mean_of(rs), cov_of(rs), rs.stats.varDivisor) != 0) return 1;
  return 0;
}

// A new chain before imputation m: start values (with warning 661/387 when their covariance is
// not clearly positive definite under the Jeffreys prior), the optional draw from the starting
// distribution, the initial-parameter table and the burn-in iterations.
int start_chain(record::RunState& rs, const RunSwitches& sw, int32_t m) {
  const DriverSteps& steps = driver_steps();
  record::RunStatistics& st = rs.stats;
  const record::RunOptions& opt = rs.opt;
  if (chain_start(rs) != 0) return 1;
  if (!start_covariance_sound(rs) && !opt.imputeMonotone &&
      opt.priorKind == record::PriorOption::kJeffreys) {
    record::log_message(msg::impute::kSet, msg::impute::kStartCovarianceMatrixChain);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
  std::copy(st.chainStartMean.begin(), st.chainStartMean.end(), st.currentMean.begin());
  std::copy(st.chainStartCov.begin(), st.chainStartCov.end(), st.currentCov.begin());
  if (opt.startDist && steps.vuppost(rs, mean_of(rs), cov_of(rs), st.varDivisor) != 0) return 1;
  if (opt.displayInit && (m == 1 || opt.initTableEveryChain)) {
    steps.vuppar0(rs, mean_of(rs), cov_of(rs));
  }
  for (int32_t i = 1; i <= opt.nbIter; ++i) {
    rs.imputationIndex = i;
    rs.out.iterNumber = i;
    if (chain_iteration(rs, sw, m == 1 && sw.bPlots) != 0) return 1;
  }
  rs.imputationIndex = opt.nbIter + 1;
  return 0;
}

// Imputation m of the chain: OUTEST= row, WLF, OUTITER row, plot point, the imputing step, and
// on a single chain the P-step that carries the chain on.
int chain_imputation(record::RunState& rs, const RunSwitches& sw, int32_t m, bool bSingle) {
  const DriverSteps& steps = driver_steps();
  record::RunStatistics& st = rs.stats;
  if (rs.sets.outestSet != 0 && steps.vupoute(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  if (rs.opt.outiterWlf || rs.plot.wlfPlotRequested) {
    normal::vupwlf(rs, mean_of(rs), cov_of(rs), &st.wlfValue);
  }
  rs.out.iterNumber = rs.imputationIndex;
  if (sw.bOutiter && steps.vupouti(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  if (sw.bPlots && (m == 1 || bSingle) && steps.vupoutg(rs, mean_of(rs), cov_of(rs)) != 0) {
    return 1;
  }
  if (impute(rs, sw) != 0) return 1;
  if (bSingle && steps.vuppost(rs, mean_of(rs), cov_of(rs), st.varDivisor) != 0) return 1;
  return 0;
}

// The iterations of a single chain between two imputations (NITER=), after the table of the
// parameters they start from.
int between_imputations(record::RunState& rs, const RunSwitches& sw) {
  const DriverSteps& steps = driver_steps();
  const record::RunOptions& opt = rs.opt;
  if (opt.displayInit) steps.vuppar0(rs, mean_of(rs), cov_of(rs));
  for (int32_t i = 1; i <= opt.nIter; ++i) {
    rs.imputationIndex = i;
    rs.out.iterNumber = i;
    if (chain_iteration(rs, sw, sw.bPlots) != 0) return 1;
  }
  rs.imputationIndex = opt.nIter + 1;
  return 0;
}

// A chain of CHAIN=MULTIPLE on a worker thread (under STREAMS): its start, burn-in and, where
// the section asks, its imputation, in a copy of the run state whose fields the chain writes
// point at storage of its own (the random stream, the current and start parameters, the
// posterior mode a bootstrap start replaces, the completed-data statistics and estimates, the
// eigen work arrays, the return code), reading the group's records where VUPSORT holds them in
// memory and touching no file (its I-step's completed records go to storage of its own: under
// IMPUTE=MONOTONE for its P-step to read, and the imputation's for OUT=). A start from
// INITIAL=INPUT= is read on the driver before the workers run. Its messages are captured and,
// per burn-in iteration when the OUTITER= rows or the plots want them, the parameters the
// iteration starts from are kept; the driver commits them in imputation order, then the
// imputation's rows and the imputation (made there when the worker did not make it).
struct ChainWorker {
  record::RunState rs{};
  record::MessageCapture messages;
  std::vector<double> aMean, aCov, aStartMean, aStartCov, aEstMean, aEstVar, aModeMean, aModeCov;
  std::vector<double> aEigenBlock, aEigenWork;
  std::vector<char> aOutput;                // the completed records of the last I-step, when kept
  std::vector<double> aInitMean, aInitCov;  // the parameters of the INITIAL table
  std::vector<double> aIterMean, aIterCov;  // per kept burn-in iteration
  std::vector<double> aLastMean, aLastCov;  // the parameters the imputation started from
  numeric::RandomStream lastStream = 0;     // and the stream
  bool bStartMade = false;                  // the start values were read on the driver
  bool bModeMade = false;                   // a bootstrap start replaced the posterior mode
  bool bStarted = false;                    // the start is done (the INITIAL table is shown)
  int status = 0;
  std::exception_ptr pException;
  // The imputation made on the worker: its status and exception, the messages and return code
  // of the start and burn-in before it (the imputation's messages follow them).
  bool bImputed = false;
  int imputeStatus = 0;
  std::exception_ptr pImputeException;
  size_t nChainMessages = 0;
  int32_t chainReturnCode = 0;
  bool bDone = false;
};

// Points the fields chain w writes at its own storage (on the driver, before the workers start).
void make_chain_storage(ChainWorker& w) {
  record::RunStatistics& st = w.rs.stats;
  st.currentMean = record::setup::own_copy(w.aMean, st.currentMean);
  st.currentCov = record::setup::own_copy(w.aCov, st.currentCov);
  st.chainStartMean = record::setup::own_copy(w.aStartMean, st.chainStartMean);
  st.chainStartCov = record::setup::own_copy(w.aStartCov, st.chainStartCov);
  st.impEstMean = record::setup::own_copy(w.aEstMean, st.impEstMean);
  st.impEstVar = record::setup::own_copy(w.aEstVar, st.impEstVar);
  st.emModeMean = record::setup::own_copy(w.aModeMean, st.emModeMean);
  st.emModeCov = record::setup::own_copy(w.aModeCov, st.emModeCov);
  // The eigen routines' arrays laid out as the run's are: eigenMatrix at the head of a block of
  // eight packed arrays whose rest begins with eigenValues, and eigenWork the first of six arrays
  // of n + 1 that zeigval's work runs on into.
  const size_t nMatrix = st.eigenMatrix.size();
  const size_t nValue = st.eigenValues.size();
  w.aEigenBlock.assign(nMatrix + st.eigenBlockRest.size(), 0.0);
  const std::span<double> aBlock(w.aEigenBlock);
  st.eigenMatrix = aBlock.first(nMatrix);
  st.eigenValues = aBlock.subspan(nMatrix, nValue);
  st.eigenBlockRest = aBlock.subspan(nMatrix);
  w.aEigenWork.assign(6 * (nValue + 1), 0.0);
  st.eigenWork = std::span<double>(w.aEigenWork).first(st.eigenWork.size());
}

void keep_parameters(record::RunState& rs, std::vector<double>& aMean, std::vector<double>& aCov) {
  aMean.insert(aMean.end(), rs.stats.currentMean.begin(), rs.stats.currentMean.end());
  aCov.insert(aCov.end(), rs.stats.currentCov.begin(), rs.stats.currentCov.end());
}

// The start values of chain w from INITIAL=INPUT= as chain_start reads them, on the driver (which
// reads every data set) before the workers run: its messages captured with the chain's, the
// return code it raises kept for the chain's commit. The driver's messages then go where they went
// before (a BY group held until its commit keeps them).
void start_on_driver(record::RunState& rs, ChainWorker& w) {
  record::RunStatistics& st = rs.stats;
  const int32_t returnCode = rs.returnCode;
  record::MessageCapture* pDriverCapture = record::current_capture();
  record::capture_messages(&w.messages);
  try {
    w.status = driver_steps().vupest1(rs);
  } catch (...) {
    w.pException = std::current_exception();
  }
  record::capture_messages(pDriverCapture);
  w.rs.returnCode = std::max(w.rs.returnCode, rs.returnCode);
  rs.returnCode = returnCode;
  std::copy(st.chainStartMean.begin(), st.chainStartMean.end(), w.aStartMean.begin());
  std::copy(st.chainStartCov.begin(), st.chainStartCov.end(), w.aStartCov.begin());
  w.bStartMade = true;
}

// The start values of chain w on a worker: made on the driver, a bootstrap start, or EM's
// posterior mode.
int chain_start_held(ChainWorker& w, const normal::HeldChain& held) {
  record::RunStatistics& st = w.rs.stats;
  if (w.bStartMade) return 0;
  if (w.rs.opt.useBootstrap) {
    if (normal::vupest0_held(w.rs, held) != 0) return 1;
    w.bModeMade = true;
    return 0;
  }
  std::copy(st.emModeMean.begin(), st.emModeMean.end(), st.chainStartMean.begin());
  std::copy(st.emModeCov.begin(), st.emModeCov.end(), st.chainStartCov.begin());
  return 0;
}

// What the worker of a chain does after its burn-in: nothing (the driver imputes), or the
// imputation with or without ROUND=, MINIMUM= and MAXIMUM=, keeping its completed records for
// OUT= or not.
struct ImputeOnWorker {
  bool bImpute = false;
  bool bRound = false;
  bool bKeep = false;
};

// The imputation of chain w after its burn-in, on its worker: the parameters it starts from kept
// for the driver's rows, its messages and return code told apart from the chain's.
void impute_on_worker(ChainWorker& w, normal::HeldChain& held, const ImputeOnWorker& impute) {
  record::RunState& rs = w.rs;
  try {
    // Memory the system refuses here ends the chain before its imputation, at its commit.
    w.aLastMean.assign(rs.stats.currentMean.begin(), rs.stats.currentMean.end());
    w.aLastCov.assign(rs.stats.currentCov.begin(), rs.stats.currentCov.end());
    if (impute.bKeep) {
      // Within the share the section reserved for each chain it holds.
      w.aOutput.reserve(static_cast<size_t>(rs.stats.keptCount * rs.rec.recordLength));
      held.pOutput = &w.aOutput;
    }
  } catch (...) {
    w.pException = std::current_exception();
    return;
  }
  w.lastStream = rs.opt.seedState;
  w.nChainMessages = w.messages.aMessage.size();
  w.chainReturnCode = rs.returnCode;
  w.bImputed = true;
  try {
    w.imputeStatus =
        normal::vupimpu_held(rs, held, mean_of(rs), cov_of(rs), impute.bRound, impute.bKeep);
  } catch (...) {
    w.pImputeException = std::current_exception();
  }
}

// The start and burn-in of chain w as start_chain makes them, then its imputation when `impute`
// asks, on the calling thread (a worker).
void chain_on_worker(ChainWorker& w, const normal::MemberRecords& records, bool bTrack,
                     const ImputeOnWorker& impute) {
  if (w.status != 0 || w.pException) return;  // its start failed on the driver
  record::capture_messages(&w.messages);
  normal::HeldChain held;
  held.pRecords = &records;
  try {
    if (w.rs.opt.imputeMonotone) {
      // Within the share the section reserved for each worker.
      w.aOutput.reserve(static_cast<size_t>(w.rs.stats.keptCount * w.rs.rec.recordLength));
      held.pOutput = &w.aOutput;
    }
    record::RunState& rs = w.rs;
    record::RunStatistics& st = rs.stats;
    w.status = chain_start_held(w, held);
    if (w.status == 0 && !start_covariance_sound(rs) && !rs.opt.imputeMonotone &&
        rs.opt.priorKind == record::PriorOption::kJeffreys) {
      record::log_message(msg::impute::kSet, msg::impute::kStartCovarianceMatrixChain);
      record::raise_return_code(rs, host::ReturnCode::kWarning);
    }
    if (w.status == 0) {
      std::copy(st.chainStartMean.begin(), st.chainStartMean.end(), st.currentMean.begin());
      std::copy(st.chainStartCov.begin(), st.chainStartCov.end(), st.currentCov.begin());
      if (rs.opt.startDist) {
        w.status = normal::vuppost_held(rs, held, mean_of(rs), cov_of(rs), st.varDivisor);
      }
    }
    if (w.status == 0) {
      w.bStarted = true;
      keep_parameters(rs, w.aInitMean, w.aInitCov);
    }
    for (int32_t i = 1; w.status == 0 && i <= rs.opt.nbIter; ++i) {
      if (bTrack) keep_parameters(rs, w.aIterMean, w.aIterCov);
      w.status = normal::vupimpu_held(rs, held, mean_of(rs), cov_of(rs));
      if (w.status == 0) {
        w.status = normal::vuppost_held(rs, held, mean_of(rs), cov_of(rs), st.varDivisor);
      }
    }
  } catch (...) {
    w.pException = std::current_exception();
  }
  if (w.status == 0 && !w.pException && impute.bImpute) impute_on_worker(w, held, impute);
  record::capture_messages(nullptr);
  if (!(w.bImputed && impute.bKeep)) std::vector<char>().swap(w.aOutput);
}

// The burn-in rows of chain w (OUTITER=, and the plot series of the first chain) from the
// parameters its iterations started from.
int chain_rows(record::RunState& rs, const RunSwitches& sw, const ChainWorker& w, bool bPlot) {
  const DriverSteps& steps = driver_steps();
  record::RunStatistics& st = rs.stats;
  const size_t nMean = st.currentMean.size();
  const size_t nCov = st.currentCov.size();
  const size_t nRow = nMean > 0 ? w.aIterMean.size() / nMean : 0;
  for (size_t r = 0; r < nRow; ++r) {
    rs.imputationIndex = static_cast<int32_t>(r + 1);
    rs.out.iterNumber = static_cast<double>(r + 1);
    std::copy_n(w.aIterMean.begin() + static_cast<std::ptrdiff_t>(r * nMean), nMean,
                st.currentMean.begin());
    std::copy_n(w.aIterCov.begin() + static_cast<std::ptrdiff_t>(r * nCov), nCov,
                st.currentCov.begin());
    if (rs.opt.outiterWlf || rs.plot.wlfPlotRequested) {
      normal::vupwlf(rs, mean_of(rs), cov_of(rs), &st.wlfValue);
    }
    if (sw.bOutiter && steps.vupouti(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
    if (bPlot && steps.vupoutg(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  }
  return 0;
}

// Writes messages [iFirst, iEnd) of chain w to the log; the note of a nearly singular EM
// estimate (a bootstrap start's) is given once per group.
void write_chain_messages(record::RunState& rs, const ChainWorker& w, size_t iFirst, size_t iEnd) {
  record::RunStatistics& st = rs.stats;
  for (size_t i = iFirst; i < iEnd; ++i) {
    const record::CapturedMessage& message = w.messages.aMessage[i];
    if (message.set == msg::impute::kSet &&
        message.number == msg::impute::kEstimatedCovarianceMatrixNearly) {
      if (st.singularReported != 0) continue;
      st.singularReported = 1;
    }
    record::write_message(message);
  }
}

// The imputation m of chain w as chain_imputation writes it, made on the worker: the rows of the
// parameters it started from (OUTEST=, WLF, OUTITER=, plot point), then its messages, return
// code, estimates, stream and completed records (OUT=).
int commit_imputation(record::RunState& rs, const RunSwitches& sw, const ChainWorker& w,
                      int32_t m) {
  const DriverSteps& steps = driver_steps();
  record::RunStatistics& st = rs.stats;
  std::copy(w.aLastMean.begin(), w.aLastMean.end(), st.currentMean.begin());
  std::copy(w.aLastCov.begin(), w.aLastCov.end(), st.currentCov.begin());
  rs.opt.seedState = w.lastStream;
  if (rs.sets.outestSet != 0 && steps.vupoute(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  if (rs.opt.outiterWlf || rs.plot.wlfPlotRequested) {
    normal::vupwlf(rs, mean_of(rs), cov_of(rs), &st.wlfValue);
  }
  rs.out.iterNumber = rs.imputationIndex;
  if (sw.bOutiter && steps.vupouti(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  if (sw.bPlots && m == 1 && steps.vupoutg(rs, mean_of(rs), cov_of(rs)) != 0) return 1;
  write_chain_messages(rs, w, w.nChainMessages, w.messages.aMessage.size());
  record::raise_return_code(rs, static_cast<host::ReturnCode>(w.rs.returnCode));
  if (w.pImputeException) std::rethrow_exception(w.pImputeException);
  if (w.imputeStatus != 0) return 1;
  std::copy(w.aMean.begin(), w.aMean.end(), st.currentMean.begin());
  std::copy(w.aCov.begin(), w.aCov.end(), st.currentCov.begin());
  if (!rs.opt.imputeMonotone) {
    std::copy(w.aEstMean.begin(), w.aEstMean.end(), st.impEstMean.begin());
    std::copy(w.aEstVar.begin(), w.aEstVar.end(), st.impEstVar.begin());
  }
  rs.opt.seedState = w.rs.opt.seedState;
  append_mcmc_estimates(rs);
  if (!sw.bOut) return 0;
  if (normal::write_held_output(rs, w.aOutput) != 0) return 1;
  return steps.vupoutd(rs);
}

// Commits chain w as the one-thread run writes imputation m: its messages, the INITIAL table,
// the burn-in rows, then the imputation from where the chain stands (made on the worker, or
// here, on the driver, which writes OUT=). 0 done, else the group is abandoned.
int commit_chain(record::RunState& rs, const RunSwitches& sw, ChainWorker& w, int32_t m) {
  record::RunStatistics& st = rs.stats;
  begin_imputation(rs, m);
  write_chain_messages(rs, w, 0, w.bImputed ? w.nChainMessages : w.messages.aMessage.size());
  record::raise_return_code(
      rs, static_cast<host::ReturnCode>(w.bImputed ? w.chainReturnCode : w.rs.returnCode));
  if (w.pException) std::rethrow_exception(w.pException);
  if (w.rs.stats.pStepSingular != 0) st.pStepSingular = 1;
  std::copy(w.aStartMean.begin(), w.aStartMean.end(), st.chainStartMean.begin());
  std::copy(w.aStartCov.begin(), w.aStartCov.end(), st.chainStartCov.begin());
  if (w.bModeMade) {
    // The bootstrap start replaced the posterior mode, which the WLF values are taken against.
    std::copy(w.aModeMean.begin(), w.aModeMean.end(), st.emModeMean.begin());
    std::copy(w.aModeCov.begin(), w.aModeCov.end(), st.emModeCov.begin());
    st.emIterations = w.rs.stats.emIterations;
  }
  if (w.bStarted && rs.opt.displayInit && (m == 1 || rs.opt.initTableEveryChain)) {
    driver_steps().vuppar0(rs, w.aInitMean.data(), w.aInitCov.data());
  }
  if (chain_rows(rs, sw, w, m == 1 && sw.bPlots) != 0 || w.status != 0) return 1;
  rs.imputationIndex = rs.opt.nbIter + 1;
  if (w.bImputed) return commit_imputation(rs, sw, w, m);
  std::copy(w.aMean.begin(), w.aMean.end(), st.currentMean.begin());
  std::copy(w.aCov.begin(), w.aCov.end(), st.currentCov.begin());
  rs.opt.seedState = w.rs.opt.seedState;
  return chain_imputation(rs, sw, m, false);
}

// The chains of imputations aM on up to nWorker threads, committed in order. A worker takes the
// next chain as soon as it is free, unless nWindow chains are started and not yet committed (what
// they hold until then was reserved for that many).
class ChainSection {
 public:
  ChainSection(record::RunState& rs, const std::vector<int32_t>& aM,
               const normal::MemberRecords& records, bool bTrack, int nWorker, size_t nWindow,
               const ImputeOnWorker& impute)
      : records_(records), bTrack_(bTrack), nWindow_(nWindow), impute_(impute) {
    bool bFailed = false;
    for (const int32_t m : aM) {
      auto pWorker = std::make_unique<ChainWorker>();
      pWorker->rs = rs;
      begin_imputation(pWorker->rs, m);
      make_chain_storage(*pWorker);
      if (rs.sets.useInitInput != record::InitInput::kDropped) {
        // After a start that failed, the group ends at that chain's commit: no later one is read.
        if (bFailed) {
          pWorker->status = 1;
        } else {
          start_on_driver(rs, *pWorker);
          bFailed = pWorker->status != 0 || pWorker->pException;
        }
      }
      aWorker_.push_back(std::move(pWorker));
    }
    for (int i = 0; i < nWorker; ++i) aThread_.emplace_back([this] { loop(); });
  }
  ~ChainSection() {
    {
      const std::lock_guard lock(mutex_);
      bQuit_ = true;
      cv_.notify_all();
    }
    for (std::thread& thread : aThread_) thread.join();
  }
  ChainSection(const ChainSection&) = delete;
  ChainSection& operator=(const ChainSection&) = delete;

  // Chain k once its worker is done.
  ChainWorker& wait(size_t k) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return aWorker_[k]->bDone; });
    return *aWorker_[k];
  }
  // Chain k is committed: its storage goes and a later chain may start.
  void committed(size_t k) {
    const std::lock_guard lock(mutex_);
    aWorker_[k].reset();
    nCommitted_ = k + 1;
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      size_t k = 0;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] {
          return bQuit_ || iNext_ >= aWorker_.size() || iNext_ < nCommitted_ + nWindow_;
        });
        if (bQuit_ || iNext_ >= aWorker_.size()) return;
        k = iNext_++;
      }
      chain_on_worker(*aWorker_[k], records_, bTrack_, impute_);
      const std::lock_guard lock(mutex_);
      aWorker_[k]->bDone = true;
      cv_.notify_all();
    }
  }

  const normal::MemberRecords& records_;
  bool bTrack_;
  size_t nWindow_;
  ImputeOnWorker impute_;
  std::vector<std::unique_ptr<ChainWorker>> aWorker_;
  std::vector<std::thread> aThread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t iNext_ = 0, nCommitted_ = 0;
  bool bQuit_ = false;
};

// The workers the chains of imputations aM may have: under STREAMS with the module's own steps,
// what THREADS and CPUCOUNT allow up to the chains; else 1.
int chain_workers_wanted(const record::RunState& rs, const std::vector<int32_t>& aM) {
  const record::RunOptions& opt = rs.opt;
  if (aM.size() < 2 || !opt.bStreams || &driver_steps() != &default_driver_steps()) return 1;
  // A group beside others runs its chains on its own thread.
  if (on_group_thread()) return 1;
  return static_cast<int>(
      std::min<size_t>(static_cast<size_t>(worker_threads_allowed()), aM.size()));
}

// Reserves nBytes from the step's account for each of nHold chains into aFunding: false, holding
// nothing, when the account refuses one.
bool fund_chains(std::vector<host::MemoryReservation>& aFunding, int nHold, int64_t nBytes) {
  aFunding.clear();
  aFunding.resize(static_cast<size_t>(nHold));
  for (host::MemoryReservation& funding : aFunding) {
    if (!funding.reserve(nBytes)) {
      aFunding.clear();
      return false;
    }
  }
  return true;
}

// The imputations of the group this process runs.
std::vector<int32_t> chain_imputations(const record::RunState& rs) {
  std::vector<int32_t> aM;
  for (int32_t m = 1; m <= rs.opt.nImpute; ++m) {
    if (record::runs_imputation(rs, m)) aM.push_back(m);
  }
  return aM;
}

// Commits the chains of imputations aM that `section` runs on nWorker workers, in order, after
// the log's note of the workers.
int commit_chains(record::RunState& rs, const RunSwitches& sw, ChainSection& section,
                  const std::vector<int32_t>& aM, int nWorker) {
  record::log_message(
      msg::impute::kSet, msg::impute::kImputationsRanWorkerThreads,
      {host::MsgArg::text(record::group_scope(rs)), host::MsgArg::integer(nWorker)});
  for (size_t k = 0; k < aM.size(); ++k) {
    if (commit_chain(rs, sw, section.wait(k), aM[k]) != 0) return 1;
    section.committed(k);
  }
  return 0;
}

}  // namespace

// The chains started before the group's EM: the records they read, their imputations, workers
// and section.
class EarlyChains {
 public:
  normal::MemberRecords records;
  std::vector<int32_t> aM;
  int nWorker = 0;
  std::unique_ptr<ChainSection> pSection;
};

void EarlyChainsEnd::operator()(EarlyChains* p) const {
  std::default_delete<EarlyChains>()(p);
}

EarlyChainsPtr start_chains_before_em(record::RunState& rs, const RunSwitches& sw) {
  const record::RunOptions& opt = rs.opt;
  if (rs.methods.useMcmc == 0 || !opt.multipleChains || !opt.useBootstrap || rs.sets.useInest ||
      rs.sets.useInitInput != record::InitInput::kDropped || opt.nImpute <= 0 || sw.bOutiter != 0 ||
      sw.bPlots != 0 || opt.imputeMonotone) {
    return nullptr;
  }
  EarlyChainsPtr pEarly(std::make_unique<EarlyChains>().release());
  pEarly->aM = chain_imputations(rs);
  pEarly->nWorker = chain_workers_wanted(rs, pEarly->aM);
  if (pEarly->nWorker < 2 || !normal::open_held_sort(rs, pEarly->records)) return nullptr;
  // Nothing is reserved for them: with OUT= the driver makes the imputations.
  const ImputeOnWorker impute{.bImpute = sw.bOut == 0, .bRound = sw.bBounds != 0, .bKeep = false};
  pEarly->pSection = std::make_unique<ChainSection>(rs, pEarly->aM, pEarly->records, false,
                                                    pEarly->nWorker, pEarly->aM.size(), impute);
  return pEarly;
}

namespace {

// One chain per imputation on worker threads when they may run there and VUPSORT holds the
// group's records in memory (the workers share them, read only); *pDone says whether they ran.
int chains_on_workers(record::RunState& rs, const RunSwitches& sw, bool* pDone) {
  *pDone = false;
  const std::vector<int32_t> aM = chain_imputations(rs);
  int nWorker = chain_workers_wanted(rs, aM);
  normal::MemberRecords records;
  if (nWorker < 2 || !normal::open_held_sort(rs, records)) return 0;
  // What a chain holds beyond its parameters, from its worker's start until its commit, is taken
  // from the step's account now: with OUTITER= or plots the parameters of its burn-in
  // iterations, under IMPUTE=MONOTONE the completed records of its last I-step, and with OUT=
  // those of its imputation. Each worker makes its chain's imputation, and a free worker starts
  // the next chain while those before it wait for their commit, when the account grants that for
  // twice as many chains as workers; else for as many; else the driver makes the imputations
  // (their records are not held); else fewer workers.
  const bool bTrack = sw.bOutiter || sw.bPlots;
  const auto nParameters =
      static_cast<int64_t>(rs.stats.currentMean.size() + rs.stats.currentCov.size());
  const int64_t nRecords = rs.stats.keptCount * rs.rec.recordLength;
  const int64_t nChainBytes =
      (bTrack ? int64_t{rs.opt.nbIter} * nParameters * static_cast<int64_t>(sizeof(double)) : 0) +
      (rs.opt.imputeMonotone ? nRecords : 0);
  ImputeOnWorker impute{.bImpute = true, .bRound = sw.bBounds != 0, .bKeep = sw.bOut != 0};
  const int64_t nBytes = nChainBytes + (sw.bOut && !rs.opt.imputeMonotone ? nRecords : 0);
  const size_t nChain = aM.size();
  size_t nWindow = nChain;
  std::vector<host::MemoryReservation> aFunding;
  if (nBytes > 0) {
    const auto nTwice =
        static_cast<int>(std::min<size_t>(nChain, 2 * static_cast<size_t>(nWorker)));
    if (fund_chains(aFunding, nTwice, nBytes) || fund_chains(aFunding, nWorker, nBytes)) {
      nWindow = aFunding.size();
    } else {
      impute = ImputeOnWorker{};
      for (; nWorker >= 2 && nChainBytes > 0; --nWorker) {
        if (fund_chains(aFunding, nWorker, nChainBytes)) break;
      }
      if (nWorker < 2) return 0;
      nWindow = nChainBytes > 0 ? static_cast<size_t>(nWorker) : nChain;
    }
  }
  *pDone = true;
  ChainSection section(rs, aM, records, bTrack, nWorker, nWindow, impute);
  return commit_chains(rs, sw, section, aM, nWorker);
}

// The chains: a single chain through all imputations or one chain per imputation (pEarly: those
// started before the group's EM, else null).
int run_chains(record::RunState& rs, const RunSwitches& sw, EarlyChains* pEarly) {
  const bool bSingle = !rs.opt.multipleChains;
  if (pEarly != nullptr) {
    return commit_chains(rs, sw, *pEarly->pSection, pEarly->aM, pEarly->nWorker);
  }
  if (!bSingle) {
    bool bDone = false;
    if (chains_on_workers(rs, sw, &bDone) != 0) return 1;
    if (bDone) return 0;
    // One chain per imputation, each from its own start.
    for (int32_t m = 1; m <= rs.opt.nImpute; ++m) {
      if (!record::runs_imputation(rs, m)) continue;
      begin_imputation(rs, m);
      if (start_chain(rs, sw, m) != 0 || chain_imputation(rs, sw, m, false) != 0) return 1;
    }
    return 0;
  }
  // A single chain: under STREAMS, imputation m's stream also draws the iterations before it.
  int32_t m = 1;
  begin_imputation(rs, m);
  if (start_chain(rs, sw, m) != 0) return 1;
  for (;;) {
    if (chain_imputation(rs, sw, m, true) != 0) return 1;
    ++m;
    if (m > rs.opt.nImpute) return 0;
    begin_imputation(rs, m);
    if (between_imputations(rs, sw) != 0) return 1;
  }
}

}  // namespace

int run_mcmc(record::RunState& rs, const RunSwitches& sw, EarlyChains* pEarly) {
  // Nothing is imputed when nothing is asked.
  if (rs.opt.nImpute <= 0) return 0;
  if (rs.sets.useInest) return run_inest(rs, sw);
  return run_chains(rs, sw, pEarly);
}

}  // namespace frame
