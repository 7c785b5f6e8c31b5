// Per-BY-group reset of the run state (`vupbini`) and the number of imputations of
// NIMPUTE=PCTMISSING (`vupbin2`). Called by the procedure driver before and after the reading
// pass of each BY group.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/services.h"
#include "host/utility.h"
#include "normal/data_input.h"
#include "record/bridge.h"
#include "record/plot_requests.h"
#include "record/run_support.h"

namespace normal {

namespace {

// Starting value for the running minima, and its negation for the maxima, so the first observed
// value replaces either one.
constexpr double kLargest = std::numeric_limits<double>::max();

template <typename T>
void zero(std::span<T> a) {
  std::fill(a.begin(), a.end(), T{});
}

// A handle of 0 means the utility file was never opened, so there is nothing to truncate.
void truncate(host::Handle h) {
  if (h != 0) host::xcpoint(h, host::kUtilityTruncate);
}

// Fills the MCMC trace axis 1..NBITER+1, then NITER+1 more values per further imputation of a
// single chain, and zeroes every trace series.
void reset_trace_series(record::RunState& rs) {
  record::RunPlots& plot = rs.plot;
  if (plot.traceAxis.empty()) return;
  zero(plot.traceAxis);
  int64_t iAt = 0;
  double next = 1;
  const int64_t nLength = static_cast<int64_t>(plot.traceAxis.size());
  // The axis is filled only up to its allocated length. Example: NBITER=2, NITER=1, NIMPUTE=3 on
  // one chain gives 1,2,3 for the burn-in, then 4,5 and 6,7. That is 7 values, matching the
  // seriesLength formula in vupbin2.
  for (int32_t i = 0; i <= rs.opt.nbIter && iAt < nLength; ++i) plot.traceAxis[iAt++] = next++;
  if (!rs.opt.multipleChains) {
    for (int32_t m = 2; m <= rs.opt.nImpute; ++m) {
      for (int32_t i = 0; i <= rs.opt.nIter && iAt < nLength; ++i) plot.traceAxis[iAt++] = next++;
    }
  }
  for (record::DiagnosticPlotItem* p = plot.tracePlots; p != nullptr; p = p->pNext) {
    if (p->series != nullptr) std::fill(p->series, p->series + plot.seriesLength, 0.0);
  }
}

// Fills the lag axis 0..NLAG and zeroes every autocorrelation series.
void reset_acf_series(record::RunState& rs) {
  record::RunPlots& plot = rs.plot;
  for (size_t i = 0; i < plot.lagAxis.size(); ++i) plot.lagAxis[i] = static_cast<double>(i);
  for (record::DiagnosticPlotItem* p = plot.acfPlots; p != nullptr; p = p->pNext) {
    if (p->series != nullptr) std::fill(p->series, p->series + plot.seriesLength, 0.0);
  }
}

// n doubles for zWhat from the group pool, zero-filled; a refusal ends the run (message 39/2,
// exit code 1016).
std::span<double> doubles_or_exit(record::RunState& rs, int64_t n, const char* zWhat) {
  // A non-positive count allocates nothing and yields an empty span.
  if (n <= 0) return {};
  const int64_t nBytes = record::size_product(n, 8);
  void* p = rs.groupPool->allocate(rs.groupPool, nBytes, 0x2002);
  if (p == nullptr) {
    record::out_of_memory(zWhat, nBytes);
    return {};
  }
  return {static_cast<double*>(p), static_cast<size_t>(n)};
}

// Frees the previous group's storage of the group pool and clears every field that pointed
// into it: the sequential models' parameter stores and, under NIMPUTE=PCTMISSING, the arrays
// sized by the group's number of imputations (`vupbin2` makes them again).
void reset_group_storage(record::RunState& rs) {
  // Every field cleared below points into the pool that was just freed, so none of them may keep
  // its old address.
  record::setup::reset_group_pool(rs);
  record::RunMethods& m = rs.methods;
  for (std::span<double*> a : {m.parmVectors, m.parmMatrix, m.groupWeights, m.fillParmVectors,
                               m.fillParmMatrix, m.fillGroupWeights}) {
    zero(a);
  }
  zero(m.dropFlags);
  zero(m.fillDropFlags);
  // A non-negative NIMPUTE means the imputation-sized arrays do not depend on the group, so they
  // are kept. Only the negative (PCTMISSING) case drops them.
  if (rs.opt.nImputeGiven >= 0) return;
  rs.out.rowBuffer.impValues = {};
  rs.stats.impMeans = {};
  rs.stats.impVariances = {};
  record::RunPlots& plot = rs.plot;
  // The plot series exist only for MCMC without INEST, the same condition vupbin2 uses when it
  // allocates them.
  if (!rs.methods.useMcmc || rs.sets.useInest) return;
  plot.traceAxis = {};
  for (record::DiagnosticPlotItem* p : {plot.tracePlots, plot.acfPlots}) {
    for (; p != nullptr; p = p->pNext) p->series = nullptr;
  }
}

}  // namespace

int vupbini(record::RunState& rs) {
  record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  record::RunRecords& rec = rs.rec;
  record::RunOptions& opt = rs.opt;
  const int64_t n = vars.nVarAll;
  // This runs first so that no field is left pointing at the previous group's storage while the
  // rest of the state is reset.
  reset_group_storage(rs);

  vars.nVar = vars.nVarAll;
  vars.nExcluded = 0;
  // Under PCTMISSING this copies the negative given value. The real count is set by vupbin2 after
  // the reading pass.
  opt.nImpute = opt.nImputeGiven;
  // Byte sizes use 8 bytes per double and 4 per 32-bit integer. The packed lower triangle of 3
  // continuous variables holds 3*4/2 = 6 entries.
  rec.meanBytes = 8 * n;
  rec.packedCount = static_cast<int64_t>(vars.nContinuous) * (vars.nContinuous + 1) / 2;
  rec.covBytes = 8 * rec.packedCount;
  rec.intArrayBytes = 4 * n;

  st.pStepSingular = 0;
  st.anyIncomplete = 0;
  st.singularReported = 0;
  st.completeFreq = st.completeWeight = 0;
  st.allMissingFreq = st.allMissingWeight = 0;
  st.usedFreq = st.usedWeight = 0;
  st.excludedFreq = 0;
  st.totalFreq = 0;
  st.keptCount = st.obsRead = 0;
  st.nPatternGroups = 0;
  st.patternGroups.reset();
  std::copy(rs.methods.methodSpecified.begin(), rs.methods.methodSpecified.end(),
            rs.methods.methodInEffect.begin());

  std::copy(opt.mu0.begin(), opt.mu0.end(), opt.mu0Work.begin());
  std::copy(opt.roundUnit.begin(), opt.roundUnit.end(), opt.roundWork.begin());
  std::copy(opt.minimumBound.begin(), opt.minimumBound.end(), opt.minWork.begin());
  std::copy(opt.maximumBound.begin(), opt.maximumBound.end(), opt.maxWork.begin());

  for (std::span<double> a : {st.ccSum, st.ccMean, st.ccStd, st.ccSscp, st.centre, st.acFreq,
                              st.acWeight, st.acMean, st.acStd, st.acSs}) {
    zero(a);
  }
  zero(st.centreSet);
  zero(st.varStatus);
  // Minima start at the largest double and maxima at its negation, so the first observed value
  // becomes both extremes.
  std::fill(st.ccMin.begin(), st.ccMin.end(), kLargest);
  std::fill(st.acMin.begin(), st.acMin.end(), kLargest);
  std::fill(st.ccMax.begin(), st.ccMax.end(), -kLargest);
  std::fill(st.acMax.begin(), st.acMax.end(), -kLargest);

  const bool bSequential = rs.methods.useMonotone || rs.methods.useFcs;
  if (bSequential) {
    std::copy(rs.methods.glogit.begin(), rs.methods.glogit.end(), rs.methods.glogitCopy.begin());
    zero(rs.fit.warnDropped);
    zero(rs.fit.warnZeroVariance);
    zero(rs.fit.warnPosterior);
  }
  if (rs.methods.useMonotone) {
    zero(vars.firstMissingGroup);
    zero(vars.groupObserved);
  }

  record::UtilityFileSet& files = rs.files;
  for (host::Handle h :
       {files.fileData, files.fileMiss, files.fileMiss1, files.fileSort, files.fileOut}) {
    truncate(h);
  }
  truncate(files.fileData1);
  // The monotone and FCS utility files are restored from their Orig handles before they are
  // truncated.
  if (bSequential) {
    files.fileMon1 = files.fileMon1Orig;
    files.fileMon2 = files.fileMon2Orig;
    files.fileMon3 = files.fileMon3Orig;
    for (host::Handle h : {files.fileMon1, files.fileMon2, files.fileMon3}) truncate(h);
    if (rs.methods.useFcs) {
      truncate(files.fileFcs);
      truncate(files.fileEfcs);
    }
  }
  if (rs.plot.nTracePlots > 0) truncate(files.filePlots);
  rs.plot.traceWritePos = 0;
  rs.plot.acfWritePos = 0;
  rs.plot.seriesWriteFailed = 0;

  // Under PCTMISSING the trace and autocorrelation arrays were just dropped. vupbin2 allocates and
  // resets them once the number of imputations is known.
  if (opt.nImputeGiven < 0) return 0;
  if (rs.methods.useMcmc && rs.plot.nTracePlots > 0) reset_trace_series(rs);
  if (rs.plot.nAcfPlots > 0) reset_acf_series(rs);
  return 0;
}

// Example: completeFreq 70 and usedFreq 100 give 30 percent missing and 30 imputations. With min 5
// and max 50 the result stays 30. When every used record is complete, x is 0 and the minimum is
// returned.
int32_t pct_missing_imputations(double completeFreq, double usedFreq, int32_t min, int32_t max) {
  // The small subtraction keeps an exact integer percentage from rounding up.
  const double x = std::ceil(100 * (1 - completeFreq / usedFreq) - 1.110223024625157e-12);
  return static_cast<int32_t>(std::min<double>(max, std::max<double>(min, x)));
}

int vupbin2(record::RunState& rs) {
  record::RunOptions& opt = rs.opt;
  record::RunStatistics& st = rs.stats;
  opt.nImpute =
      pct_missing_imputations(st.completeFreq, st.usedFreq, opt.pctMissingMin, opt.pctMissingMax);
  const int64_t nVarAll = rs.vars.nVarAll;
  constexpr const char* kEstimates = "the estimates of the imputations";
  // Holds NIMPUTE + 1 values.
  rs.out.rowBuffer.impValues = doubles_or_exit(rs, int64_t{opt.nImpute} + 1, kEstimates);
  // One mean and one variance per imputation and variable, so NIMPUTE * nVarAll doubles each.
  st.impMeans = doubles_or_exit(rs, record::size_product(opt.nImpute, nVarAll), kEstimates);
  st.impVariances = doubles_or_exit(rs, record::size_product(opt.nImpute, nVarAll), kEstimates);

  if (rs.methods.useMcmc && !rs.sets.useInest &&
      (rs.plot.nTracePlots > 0 || rs.plot.nAcfPlots > 0)) {
    record::RunPlots& plot = rs.plot;
    // Multiple chains record only the burn-in of one chain. A single chain continues through every
    // further imputation: NBITER=200, NITER=100, NIMPUTE=5 gives 201 + 101*4 = 605.
    plot.seriesLength =
        opt.multipleChains ? int64_t{opt.nbIter} + 1
                           : int64_t{opt.nbIter} + 1 + (int64_t{opt.nIter} + 1) * (opt.nImpute - 1);
    if (plot.nTracePlots > 0) {
      plot.traceAxis = doubles_or_exit(rs, plot.seriesLength, "the series of the plots");
    }
    for (record::DiagnosticPlotItem* p : {plot.tracePlots, plot.acfPlots}) {
      for (; p != nullptr; p = p->pNext) {
        // Each trace and autocorrelation item gets its own array of seriesLength doubles.
        p->series = doubles_or_exit(rs, plot.seriesLength, "the series of the plots").data();
      }
    }
  }
  // This fills the axis and zeroes the series that were just allocated, as vupbini does for a
  // fixed NIMPUTE.
  if (rs.methods.useMcmc && rs.plot.nTracePlots > 0) reset_trace_series(rs);
  if (rs.plot.nAcfPlots > 0) reset_acf_series(rs);
  return 0;
}

}  // namespace normal
