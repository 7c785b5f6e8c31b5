// The missing-data patterns of a BY group: one row per pattern group with its pattern
// characters, FREQ total, percentage and group means on the data scale, and a last row for the
// observations with every analysis variable missing. The rows are emitted as each group's means
// are ready (normal::for_each_group_means); a failed read of the sorted records raises the return
// code to 112 and ends the rows there.

#include <cmath>
#include <cstdint>
#include <span>

#include "host/codes.h"
#include "normal/data_input.h"
#include "normal/pattern_groups.h"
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
  const normal::PatternGroups& groups = *stats.patternGroups;
  // A row as its group's means come: held beside the list, or summed from the sorted records a
  // group at a time, so that the table never needs every group's means at once.
  const auto emit_group = [&](int32_t iGroup, std::span<const double> aMean) {
    const normal::MissPatternGroup& group = groups[iGroup];
    row.numbers[1] = iGroup + 1;
    blank(row.patternChars.data(), vars.nVarAll);
    int32_t j = 0;
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      char& c = row.patternChars[static_cast<size_t>(p)];
      if (excluded(p)) {
        c = 'D';
        continue;
      }
      if (!groups.missing(iGroup, j)) {
        c = 'X';
      } else {
        c = bMonotone && j >= group.imputeEnd ? 'O' : '.';
      }
      ++j;
    }
    row.numbers[2] = group.freqSum;
    row.numbers[3] = group.freqSum * 100 / stats.totalFreq;
    if (bMeans) {
      int32_t r = 0;
      for (int32_t k = 0; k < vars.nContinuous; ++k) {
        double& shown = row.varValues[static_cast<size_t>(k)];
        if (excluded(vars.contVar[static_cast<size_t>(k)])) {
          shown = numeric::kHostMissing;
          continue;
        }
        const double x = aMean[static_cast<size_t>(r++)];
        shown = std::isnan(x) ? x
                              : shown_mean(x, stats.stdScale[static_cast<size_t>(k)],
                                           stats.stdLocation[static_cast<size_t>(k)]);
      }
    }
    emit_row(pObject);
    return 0;
  };
  if (bMeans) {
    if (normal::for_each_group_means(rs, emit_group) != 0) {
      record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
    }
  } else {
    for (int32_t iGroup = 0; iGroup < groups.size(); ++iGroup) emit_group(iGroup, {});
  }
  const int32_t iGroup = groups.size();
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
