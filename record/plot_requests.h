#pragma once
// Plot requests: one DiagnosticPlotItem per requested trace or autocorrelation plot, on the trace
// or ACF list of the RunState. Made by set-up, filled and drawn by the plot subsystem per BY group.

#include <cstdint>

#include "record/run_state.h"

namespace frame {

struct DiagnosticPlotItem {
  int32_t listKind;   // 0 trace, 1 ACF
  int32_t parmKind;   // 0 WLF, 1 mean, 2 covariance element, 3 standard deviation (FCS)
  int64_t fullIndex;  // analysis position (packed index for a covariance element), 0 for WLF
  int64_t usedIndex;  // requested position (packed index of the requested pair)
  int32_t logScale;   // plotted on the log scale
  double* series;     // seriesLength doubles (made per BY group under NIMPUTE=PCTMISSING)
  double* acfValues;  // nLagPlusOne doubles each, ACF items only
  double* acfLower;
  double* acfUpper;
  plots::GraphRecord* graphRecord;
  GoutSpec gout;  // copy of the run's GOUT= specification
  char descriptionHead[40];
  char description[256];
  char title[256];
  int32_t titleLength;
  char parmName[256];
  char parmLabel[256];
  int32_t parmNameLength;
  int32_t parmLabelLength;
  void* rpxDescription;  // output-delivery text of the description (`rpxmsgs`, set-up)
  DiagnosticPlotItem* pNext;
};

// Packed index of element (i, j) of a symmetric matrix, either order.
inline int64_t zisub(int64_t i, int64_t j) {
  return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// Makes one request, links it after *ppLast (or as the head of its list), updates *ppLast and
// returns it. `position` is an analysis position (-1 for WLF); `second` the other variable of a
// covariance element (-1 otherwise).
DiagnosticPlotItem* newgraf(RunState& rs, int listKind, int parmKind, int logScale, int position,
                            int second, DiagnosticPlotItem** ppLast);

}  // namespace frame
