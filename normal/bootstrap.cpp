// The bootstrap chain start: a resample of the BY group's records as a count per record, a
// diagonal start from the resample and posterior-mode EM steps on it.

#include <cmath>
#include <vector>

#include "host/message_names.h"
#include "normal/em.h"
#include "normal/mcmc.h"
#include "numeric/packed.h"
#include "record/bridge.h"
#include "record/host_bridge.h"

namespace normal {

namespace {

constexpr double kTiny = 1.4916681469999999e-151;

// Message 661/411 and return code 112: the resample leaves a variable without data.
int resample_unusable(const NormalModel& model) {
  record::log_message(msg::impute::kSet, msg::impute::kVariableHasNoUsable,
                      {host::MsgArg::text(record::group_scope(model.bByGroups))});
  model.raise(112);
  return 1;
}

}  // namespace

int vupest0(const NormalModel& model, RecordStream& data, int64_t keptCount,
            const BootstrapSettings& settings, EmEstimates& estimates) {
  const int32_t p = model.nVar;
  const double frac = settings.fraction;
  const int64_t m = frac < 1.0 ? static_cast<int64_t>(std::floor(keptCount * frac + 0.5))
                               : static_cast<int64_t>(std::floor(frac));
  if (m < 2 || keptCount < 1) {
    record::log_message(msg::impute::kSet, msg::impute::kBootstrapValueLeavesFewer,
                        {host::MsgArg::real(frac)});
    model.raise(112);
    return 1;
  }
  std::vector<int64_t> aCount(keptCount + 1, 0);
  for (int64_t i = 0; i < m; ++i) {
    const double u = numeric::zranuni(model.pStream);
    aCount[static_cast<int64_t>(std::floor(keptCount * u))] += 1;
  }
  aCount[keptCount - 1] += aCount[keptCount];
  aCount[keptCount] = 0;

  // Diagonal start: per variable FREQ count, weight, weighted sum and sum of squares over the
  // records of the resample where it is observed.
  std::vector<double> aFreq(p, 0.0), aWeight(p, 0.0), aSum(p, 0.0), aSq(p, 0.0);
  double commonFreq = 0.0, commonWeight = 0.0, totalWeight = 0.0;
  if (data.rewind() != 0) return 1;
  int64_t iRecord = 0;
  for (int32_t iGroup = 0; iGroup < data.group_count(); ++iGroup) {
    const PatternView& g = data.group(iGroup);
    const bool bComplete = g.keySum == 0;
    for (int64_t r = 0; r < g.nRecords; ++r) {
      double* x = nullptr;
      double w = 0.0;
      if (data.next(x, w) != 0) return 1;
      const int64_t count = aCount[iRecord++];
      if (count == 0) continue;
      const double freq = w * static_cast<double>(count);  // the weight equals the FREQ count
      const double wk = freq;
      totalWeight += wk;
      if (bComplete) {
        commonFreq += freq;
        commonWeight += wk;
        for (int32_t k = 0; k < p; ++k) {
          aSum[k] += wk * x[k];
          aSq[k] += wk * x[k] * x[k];
        }
      } else {
        for (int32_t i = 0; i < g.nObserved; ++i) {
          const int32_t k = g.variableAt[i];
          aFreq[k] += freq;
          aWeight[k] += wk;
          aSum[k] += wk * x[i];
          aSq[k] += wk * x[i] * x[i];
        }
      }
    }
  }
  NormalParameters start(p);
  for (int32_t k = 0; k < p; ++k) {
    const double wTotal = aWeight[k] + commonWeight;
    const double fTotal = aFreq[k] + commonFreq;
    if (wTotal <= kTiny) return resample_unusable(model);
    start.aMean[k] = aSum[k] / wTotal;
    const double subtracted = aSum[k] * aSum[k] / wTotal;
    double ss = aSq[k] - subtracted;
    if (ss <= 1.110223024625157e-12 * subtracted) ss = 0.0;
    const double d = record::zvardiv("DF", fTotal, 1.0, wTotal);
    if (d <= kTiny) return resample_unusable(model);
    start.aCov[numeric::zisub(k, k)] = ss / d;
  }

  estimates.estimate = start;
  estimates.work = start;
  int32_t nStep = 0;
  bool bConverged = false;
  // The E step's storage, made by the first step and reused by the others (fresh pages each step
  // cost more than the step's own work on small data).
  EStepStorage storage;
  while (nStep < settings.maxIter) {
    if (vupstep(model, data, estimates.work.aMean.data(), estimates.work.aCov.data(), true, aCount,
                totalWeight, &storage) != 0) {
      return 1;
    }
    ++nStep;
    bConverged =
        vupchek(p, estimates.estimate.aMean.data(), estimates.estimate.aCov.data(),
                estimates.work.aMean.data(), estimates.work.aCov.data(), settings.converge);
    estimates.estimate = estimates.work;
    if (bConverged) break;
  }
  estimates.iterations = nStep;
  estimates.converged = bConverged;
  if (bConverged) {
    record::log_message(msg::impute::kSet, msg::impute::kEmAlgorithmBootstrapStartConverged,
                        {host::MsgArg::integer(nStep)});
  } else {
    record::log_message(msg::impute::kSet, msg::impute::kEmAlgorithmBootstrapStartDidNotConverge,
                        {host::MsgArg::integer(settings.maxIter)});
    model.raise(4);
  }
  return 0;
}

}  // namespace normal
