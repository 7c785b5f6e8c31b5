#pragma once
// The output-delivery convergence plots: per BY group, every trace and autocorrelation request
// becomes a graph of the output manager ("Anlt.VU.Graphics.TracePlot", "Anlt.VU.Graphics.ACFPlot")
// drawn over hidden tables the plot writes ("anlt.vu.TsPhantom", "anlt.vu.TsRPhantom",
// "anlt.vu.AcfPhantom"). Called by the driver after the imputations of a BY group.

#include <cstdint>
#include <span>

#include "record/run_state.h"

namespace record {
struct DiagnosticPlotItem;
}

namespace plots {

// The plots of the BY group (graphics mode 1); returns 0. Prints the BY line, then:
// FCS: one trace graph per trace request, its points read back from VUPPLOTS (NIMPUTE x
// (NBITER + 2) records), one line per imputation; no autocorrelation plots.
// MCMC: one trace graph per trace request and one autocorrelation graph per ACF request, from the
// items' series (`rs.plot.seriesLength` values).
// Notes (set 661), each raising the return code to at least 4 and skipping that plot: 371 an ACF
// series with a missing value; 372 a trace series without a value; 375 a plot that could not be
// made (VUPPLOTS not written or not read back whole, or the graph not drawn or written). 373 once
// per run for FCS with NIMPUTE > 5 (the plots are drawn, every imputation in one colour).
// Output-delivery failures other than the manager's tolerated status end the run (exit code 120).
int vupgraf(record::RunState& rs);

// A graph of a BY group whose output was held (host::rpxhold) that could not be drawn or written
// at its release (host::rpxhrel answered the manager's tolerated status `status`): the manager's
// reason (host::xprrlog) and note 661/375, the return code raised to 4, as vupgraf gives them
// when the graph is drawn at once. A device graph whose catalog entry could not be written there
// (status host::kGraphicsWriteFailed, its ERROR written by the release) gives note 661/377 and
// return code 4, as vuphgrf does when its entry is written at once. Called on the step's thread,
// in the graph's place.
void note_graph_not_made(record::RunState& rs, int status);

// Declares the TsPhantom and TsRPhantom data objects of trace plot `ordinal` (from 1) of `item`
// into `rs.plot.rpxTsPhantom` and `rs.plot.rpxTsRPhantom`.
void vuptsp(record::RunState& rs, const record::DiagnosticPlotItem& item, int ordinal);

// The autocorrelations of a series without missing values at lags 0 to NLAG (aCorr.size() - 1):
// c[h] = sum over i < L - h of (x[i] - mean)(x[i + h] - mean), r[h] = c[h] / c[0] when c[0] > 0,
// else every r[h] missing; lags at or past L get 0. The band: missing at lag 0, at lag h the
// upper limit 1.96 / sqrt(L) x sqrt(1 + 2 (r[1]^2 + ... + r[h-1]^2)) and the lower its negative.
// The three outputs have NLAG + 1 elements.
void autocorrelations(std::span<const double> aSeries, std::span<double> aCorr,
                      std::span<double> aLower, std::span<double> aUpper);

}  // namespace plots
