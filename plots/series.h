#pragma once
// Parameter series of the convergence plots: one value of every requested series per plotted
// chain iteration. The driver calls `vupoutg` (through frame/steps.h) after each such iteration;
// the output-delivery plots (plots/ods_plots.h) and the device graphics read the series back.

#include <cstdint>

#include "record/run_state.h"

namespace plots {

// Stores one point of every requested series; returns 0 (a failure never stops the run).
//
// FCS (the run's method is FCS and a trace plot is requested): appends one record to the utility
// member VUPPLOTS (`rs.files.filePlots`, through the record buffer `rs.rec.plotIter*`):
// imputation number `rs.out.impNumber`, iteration number `rs.out.iterNumber`, then per continuous
// index k the mean aMean[k] * s[k] + l[k] and the standard deviation sqrt(aCov[k]) * s[k], with
// s and l the group's `stdScale` and `stdLocation` by continuous index; with `rs.plot.plotLog`
// each value becomes its natural logarithm, or the missing value when it is not above 0.
// The FCS passes call it (via the driver) with aMean and aCov holding, per continuous index, the
// completed-data mean and variance on the standardised scale -- the same vectors OUTITER= reads --
// after iteration 0 and after each of the NBITER + 1 iterations of every imputation, so that the
// member holds NIMPUTE x (NBITER + 2) records in that order.
// A failed write: note 661/375 (once per BY group), return code at least 4, and
// `rs.plot.seriesWriteFailed` set so that the group's FCS trace plots are not drawn from a member
// with a record missing.
//
// MCMC: aMean is the current mean vector and aCov the packed covariance of the variables kept in
// the BY group (standardised). Appends, at `rs.plot.traceWritePos` of every trace item and at
// `rs.plot.acfWritePos` of every autocorrelation item, the item's value on the data scale: the
// worst linear function `rs.stats.wlfValue`, a mean, a covariance element or a standard
// deviation; a variable left out of the BY group gives the missing value. LOG items store the
// logarithm as above. Each write position then moves on by 1; a position at the series length
// stores nothing.
int vupoutg(record::RunState& rs, double* aMean, double* aCov);

// The analysis pair (i, j), j <= i, of packed index k of an n x n symmetric matrix: i is r - 1
// for the first row r = 1, 2, ... whose start r(r + 1) / 2 exceeds k, and j = k - i(i + 1) / 2.
// Without such a row (k too large for n) i is n - 1.
void packed_pair(int64_t k, int32_t n, int32_t* pI, int32_t* pJ);

}  // namespace plots
