#include "plots/series.h"
#include "host/message_names.h"
// The collector of the convergence-plot series: VUPPLOTS records under FCS, in-memory series of
// the plot requests under MCMC. Called by the driver after every plotted iteration.

#include <cmath>

#include "host/services.h"
#include "host/values.h"
#include "numeric/packed.h"
#include "record/bridge.h"
#include "record/plot_requests.h"

namespace plots {

namespace {

// The stored value under a log scale: its natural logarithm when above 0, else missing (a
// missing value compares as not above 0).
double on_scale(double value, bool bLog) {
  if (host::is_missing(value)) return host::kMissing;
  if (!bLog) return value;
  return value > 0 ? std::log(value) : host::kMissing;
}

// Index of analysis position v among the variables kept in the BY group (the index into the
// current mean vector); -1 when v itself is left out.
int32_t kept_index(const record::RunState& rs, int32_t v) {
  if (rs.vars.nExcluded == 0) return v;
  if (rs.stats.varStatus[v] < 0) return -1;
  int32_t j = 0;
  for (int32_t i = 0; i < v; ++i) {
    if (rs.stats.varStatus[i] >= 0) ++j;
  }
  return j;
}

// The data-scale value of one MCMC request at the current iteration.
double item_value(const record::RunState& rs, const record::DiagnosticPlotItem& item,
                  const double* aMean, const double* aCov) {
  const std::span<const double> aScale = rs.stats.stdScale, aLocation = rs.stats.stdLocation;
  switch (item.parmKind) {
    case 0:
      return rs.stats.wlfValue;
    case 1: {
      const auto v = static_cast<int32_t>(item.usedIndex);
      const int32_t p = kept_index(rs, v);
      if (p < 0 || host::is_missing(aMean[p])) return host::kMissing;
      return aMean[p] * aScale[v] + aLocation[v];
    }
    case 2: {
      int32_t i = 0, j = 0;
      packed_pair(item.usedIndex, rs.vars.nVarAll, &i, &j);
      const int32_t ki = kept_index(rs, i), kj = kept_index(rs, j);
      if (ki < 0 || kj < 0) return host::kMissing;
      return aCov[numeric::zisub(ki, kj)] * aScale[i] * aScale[j];
    }
    case 3: {
      const auto v = static_cast<int32_t>(item.usedIndex);
      const int32_t p = kept_index(rs, v);
      if (p < 0) return host::kMissing;
      return std::sqrt(aCov[numeric::zisub(p, p)]) * aScale[v];
    }
    default:
      return host::kMissing;
  }
}

void append_values(const record::RunState& rs, record::DiagnosticPlotItem* pList, int64_t* pAt,
                   const double* aMean, const double* aCov) {
  const int64_t at = *pAt;
  if (at < 0 || at >= rs.plot.seriesLength) return;
  for (record::DiagnosticPlotItem* p = pList; p != nullptr; p = p->pNext) {
    if (p->series == nullptr) continue;
    p->series[at] = on_scale(item_value(rs, *p, aMean, aCov), p->logScale == 1);
  }
  *pAt = at + 1;
}

void append_record(record::RunState& rs, const double* aMean, const double* aCov) {
  record::RunRecords& rec = rs.rec;
  const bool bLog = rs.plot.plotLog != 0;
  *rec.plotIterImputation = rs.out.impNumber;
  *rec.plotIterIteration = rs.out.iterNumber;
  for (int32_t k = 0; k < rs.vars.nContinuous; ++k) {
    const double s = rs.stats.stdScale[k];
    const double mean =
        host::is_missing(aMean[k]) ? host::kMissing : aMean[k] * s + rs.stats.stdLocation[k];
    const double std = host::is_missing(aCov[k]) ? host::kMissing : std::sqrt(aCov[k]) * s;
    rec.plotIterMeans[k] = on_scale(mean, bLog);
    rec.plotIterStds[k] = on_scale(std, bLog);
  }
  if (rs.plot.seriesWriteFailed) return;
  const int status = host::xcwrite(rs.files.filePlots, rec.plotIterBuffer.data(),
                                   static_cast<int>(rec.plotIterLength));
  if (status < 0) {
    rs.plot.seriesWriteFailed = 1;
    record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotMadeImputations);
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
}

}  // namespace

void packed_pair(int64_t k, int32_t n, int32_t* pI, int32_t* pJ) {
  int32_t i = n > 0 ? n - 1 : 0;
  for (int32_t r = 1; r <= n; ++r) {
    if (int64_t{r} * (r + 1) / 2 > k) {
      i = r - 1;
      break;
    }
  }
  *pI = i;
  *pJ = static_cast<int32_t>(k - numeric::zisub(i, 0));
}

int vupoutg(record::RunState& rs, double* aMean, double* aCov) {
  record::RunPlots& plot = rs.plot;
  if (rs.methods.useFcs) {
    if (plot.nTracePlots > 0 && rs.files.filePlots != 0) append_record(rs, aMean, aCov);
    return 0;
  }
  if (!rs.methods.useMcmc) return 0;
  if (plot.nTracePlots != 0) append_values(rs, plot.tracePlots, &plot.traceWritePos, aMean, aCov);
  if (plot.nAcfPlots != 0) append_values(rs, plot.acfPlots, &plot.acfWritePos, aMean, aCov);
  return 0;
}

}  // namespace plots
