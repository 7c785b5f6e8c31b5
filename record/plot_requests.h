#pragma once
// Plot requests: one DiagnosticPlotItem per requested trace or autocorrelation plot, on the trace
// or ACF list of the RunState. Made by set-up, filled and drawn by the plot subsystem per BY group.

#include <cstdint>

#include "record/run_state.h"

namespace record {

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

}  // namespace record
