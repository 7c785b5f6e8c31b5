// MCMC chain control of one BY group: with INEST= one imputation per parameter set read, else
// the data-augmentation chains (start values, start-covariance check, burn-in, iterations between
// imputations, imputing steps) with the per-iteration writers. Called by the driver; the I-step
// and the P-step do the numerical work.
#include <algorithm>

#include "frame/steps.h"
#include "host/message_names.h"
#include "normal/data_input.h"
#include "normal/steps.h"
#include "numeric/eigen.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/host_bridge.h"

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

// The chains: a single chain through all imputations or one chain per imputation.
int run_chains(record::RunState& rs, const RunSwitches& sw) {
  const bool bSingle = !rs.opt.multipleChains;
  if (!bSingle) {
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

int run_mcmc(record::RunState& rs, const RunSwitches& sw) {
  // Nothing is imputed when nothing is asked.
  if (rs.opt.nImpute <= 0) return 0;
  if (rs.sets.useInest) return run_inest(rs, sw);
  return run_chains(rs, sw);
}

}  // namespace frame
