#pragma once
// The output data sets: OUT= (the imputed data), OUTEST= (the parameters of each MCMC
// imputation), OUTITER= (the iteration history of MCMC or FCS) and the EM statement's OUTITER=,
// OUTEM= and OUT=. The definitions run once at set-up (called by frame/setup.cpp, each only for
// a data set whose handle is set) and bind every output variable to a field of the run state's
// DataSetRow (impNumber, iterNumber, typeText, nameText, rowValues, charClassOut); the writers
// fill those fields and have the host write one observation. Writers are called by the driver,
// the MCMC chain control and EM, BY group by BY group, after the caller has set impNumber and
// iterNumber.
//
// Definitions (`vupiout`, `vupioes`, `vupioit`, `vupioei`, `vupioem`, `vupioeo`, in the order OUT=,
// OUTEST=, OUTITER=, OUTEM=, EM OUT=, EM OUTITER=): each data set's type, label and variables
// through `xoinfo`, `xvputi`, `xvnamei`, `xvname`, `xvputcv`, `xvputd`, `xvpute`.
//
// `vupoutd` (OUT=) takes the MONOTONE passes' held records through their order by observation
// number, made once per group, and the FCS passes' held records kept for it (keep_for_out) through
// the same order, made once per imputation; else VUPSOUT's records in variable order, placed by
// observation number in memory when the step's memory account (SORTSIZE, shared with the step's
// other holders of data) grants the BY group's records, else written to VUPOUT and sorted by
// `zsort` by observation number into VUPTEMP. They are merged with DATA=, re-read through `xbyrwnd`
// and `xyvgetn` 4,096 observations at a time (`xybyget` and `xyvget` row by row where OUT= is
// written row by row), and VUPMIS1 (its skip flags read 4,096 at a time). Observed values are
// written as read; imputed ones unstandardised, back-transformed by `vuprtrn` and rounded to ROUND=
// by kept rank; a donor's value (REGPMM, PROPENSITY) is written as the donor's cell was read: the
// record's donor value of the column (`RecordLayout::donor_values`, the value read that the donor
// handed on with the value it gave), on every path alike. Each row is made straight in the block
// the host formats, the completed records read where they lie.
//
// `vupouti` writes the OUTITER= MEAN, STD, COV and WLF rows; `vupoute` the OUTEST= SEED, PARM and
// COV rows (every COV row, as in OUTITER= and OUTEM=, takes element (a, b) and (b, a) from the one
// packed element through `shown_covariance`, so both are the same double); `vupoutm` OUTEM=;
// `vupouto` the EM OUT= conditional means by the groups' sweeps (`normal::PrefixSweeps`), placed
// straight into the records held by observation number when they fit, else through VUPTEMP and
// VUPOUT.
//
// The two OUT= merges hand their rows to the host 2,048 at a time (`xyvputn`: each row's image of
// `rowValues` and `charClassOut`; with NIMPUTE= above 1 every imputation but the last asks the host
// to keep its number texts for the next, `xyvkeep`, which writes the unchanged observed values with
// them; the host may format and write the blocks behind the call, so each merge ends with `xyvputn`
// of no rows, which waits for them and reports a failed write within the merge), or row by row
// where the host refuses blocks for the data set (a copied variable other than a BY variable, a
// character CLASS variable whose DATA= texts end in blanks or are not all held); the estimate rows
// go through `xyvput` and the data set's append routine. A failed write goes to `xofprc` (the step
// fails, every output keeps its old version); a failed sort or back-transformation abandons the
// data set (`xoabndn`), return code 112. Tests: `output_data_sets_test` (definitions through
// set-up; OUT= through whole programs with a stand-in imputation step).

#include "record/run_state.h"

namespace output {

// Definitions. Each returns 0 when the data set is defined, 1 when a host definition service
// failed (set-up then ends the run with exit code 1020). Each keeps its put descriptor in the
// run state (outPut, outestPut, outiterPut, emOutiterPut, emOutemPut, emOutPut).
int vupiout(record::RunState& rs);  // OUT=: [_Imputation_], every DATA= variable
int vupioes(record::RunState& rs);  // OUTEST=: BY, _Imputation_, _TYPE_, _NAME_, analysis vars
int vupioit(record::RunState& rs);  // OUTITER=: BY, _Imputation_, _Iteration_, _TYPE_, ...
int vupioei(record::RunState& rs);  // EM OUTITER=: BY, _Iteration_, _TYPE_, _NAME_, analysis vars
int vupioem(record::RunState& rs);  // OUTEM=: BY, _TYPE_, _NAME_, analysis variables
int vupioeo(record::RunState& rs);  // EM OUT=: every DATA= variable

// Writers. Each returns 0 when done and 1 when the BY group is to be abandoned, after its
// message and with the return code raised to 112. A failed observation write is reported by the
// host (xofprc), which fails the step, so the data library keeps the previous version of every
// output data set; any other failure of OUT= or EM OUT= marks that data set abandoned (its
// previous version is kept) so that no partly written data set replaces it.

// The completed data of the imputation just made (VUPSOUT) to OUT=: one observation per DATA=
// observation of the BY group in input order; imputed values on the data scale, back-transformed
// and rounded to ROUND=; observed values as read; skipped observations with their DATA= values.
// Uses VUPOUT and VUPTEMP, the record buffer and the DATA= cursor of the group.
int vupoutd(record::RunState& rs);
// OUT= (one imputation, under the current impNumber) or, with bEmOut, the EM statement's OUT=
// for a BY group with nothing to impute (`vupin` gave -1): every DATA= observation of the group
// with its values as read.
int write_as_read(record::RunState& rs, bool bEmOut);
// The OUTITER= rows of one iteration (MEAN, STD, COV, LR, LR_POST, WLF as requested) from the
// standardised mean and packed covariance of the kept variables (FCS: the variances per
// continuous position). LR and LR_POST hold -2 log L and -2 log posterior of the estimate less
// their values at the EM estimates (emLogL, emLogPost); the differences stay in iterLogLik and
// iterLogPost.
int vupouti(record::RunState& rs, double* aMean, double* aCov);
// The OUTEST= rows of one MCMC imputation: SEED, PARM, then one COV row per kept variable.
int vupoute(record::RunState& rs, double* aMean, double* aCov);
// The EM statement's OUTITER= rows of one iteration of the maximum-likelihood run, whose
// number the caller has set in iterNumber: the MEAN row and the COV rows, as requested, from the
// standardised estimate of the kept variables, put back on the data scale.
int vupoeit(record::RunState& rs, const double* aMean, const double* aCov);
// OUTEM=: the EM estimates (emModeMean, emModeCov): one MEAN row, one COV row per kept variable.
int vupoutm(record::RunState& rs);
// The EM statement's OUT=: the data with every missing value replaced by its conditional
// expectation under the EM estimates (no rounding, no imputation number).
int vupouto(record::RunState& rs);

// x rounded to a multiple of the unit u > 0, halves to the even multiple (with a fuzz of about
// 1e-11 on the half); a missing x or u leaves x unchanged.
double round_to_unit(double x, double u);

}  // namespace output
