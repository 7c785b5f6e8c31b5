// The missing-data patterns of a BY group: one row per pattern group with its pattern
// characters, FREQ total, percentage and group means on the data scale, and a last row for the
// observations with every analysis variable missing.

#include <cmath>

#include "normal/data_input.h"
#include "numeric/utilities.h"
#include "output/rpx.h"
#include "output/tables.h"

namespace output {

void vuppatn(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::RunStatistics& stats = rs.stats;
  const record::RunVariables& vars = rs.vars;
  HostObject* pObject = rs.out.rpxMissPattern;
  const bool bMeans = rs.opt.displayPattern != 1;
  const bool bMonotone = rs.methods.useMcmc && rs.opt.imputeMonotone;
  auto excluded = [&](int32_t p) { return stats.varStatus[static_cast<size_t>(p)] < 0; };

  open_table(rs, pObject, "anlt.vu.MissPattern", OpenDynamics::kPrintFootAndList,
             rs.opt.transformCount);
  int32_t iGroup = 0;
  for (const normal::MissPatternGroup* pGroup = stats.patternGroups; pGroup != nullptr;
       pGroup = pGroup->next) {
    row.numbers[1] = ++iGroup;
    blank(row.patternChars.data(), vars.nVarAll);
    int32_t j = 0;
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      char& c = row.patternChars[static_cast<size_t>(p)];
      if (excluded(p)) {
        c = 'D';
        continue;
      }
      if (pGroup->missingFlags[static_cast<size_t>(j)] == 0) {
        c = 'X';
      } else {
        c = bMonotone && j >= pGroup->imputeEnd ? 'O' : '.';
      }
      ++j;
    }
    row.numbers[2] = pGroup->freqSum;
    row.numbers[3] = pGroup->freqSum * 100 / stats.totalFreq;
    if (bMeans) {
      int32_t r = 0;
      for (int32_t k = 0; k < vars.nContinuous; ++k) {
        double& shown = row.varValues[static_cast<size_t>(k)];
        if (excluded(vars.contVar[static_cast<size_t>(k)])) {
          shown = numeric::kHostMissing;
          continue;
        }
        const double x = pGroup->groupMeans[static_cast<size_t>(r++)];
        shown = std::isnan(x) ? x
                              : shown_mean(x, stats.stdScale[static_cast<size_t>(k)],
                                           stats.stdLocation[static_cast<size_t>(k)]);
      }
    }
    emit_row(pObject);
  }
  if (stats.excludedFreq > 0) {
    row.numbers[1] = iGroup + 1;
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      row.patternChars[static_cast<size_t>(p)] = excluded(p) ? 'D' : 'O';
    }
    row.numbers[2] = stats.excludedFreq;
    row.numbers[3] = 100 * stats.excludedFreq / stats.totalFreq;
    for (double& value : row.varValues) value = numeric::kHostMissing;
    emit_row(pObject);
  }
  close_table(rs, pObject);
}

}  // namespace output
