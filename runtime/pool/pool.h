#pragma once
// `vu pool`: one study run as parts in several processes (an array job's tasks, each a share of
// the imputations or of the BY groups) made whole again, and users' own analyses of the completed
// data pooled by Rubin's rules.
//
// Parts. Each output data set of a part carries in its metadata the object "part":
// {"version": 1, "study": DIGEST, "seed": S, "nimpute": M, "imputations": [...], "groups": [...]
// or null, "ngroups": G or null}. Parts of one study have equal study, seed, nimpute and ngroups;
// the study digest covers the step's text (without the share's options), the seed, the options
// that change results and the input data's bytes, so that parts of other programs, options or data
// are refused, naming what differs. The rows of a part carry their imputations' own numbers in
// `_Imputation_`.
//
// Stacking (`stack_parts`). The parts' rows are put in the order of a one-process run, BY group
// by BY group and within each in order of imputation, so that the stacked data set (and its
// metadata, which lose the "part" object) are byte for byte the one-process run's. The imputations
// of each group must be 1 to M, each in exactly one part: a missing or repeated one is an error
// naming it and the files that hold it. A part that another process is still writing (a live
// temporary of it, or its data set's commit lock held: runtime/base/file_replace.h) is refused,
// as is one whose rows hold an imputation its description does not list. Each part is read
// through the data library (InputTable), which completes a killed run's commit first. With BY
// groups the BY variables are named (`aBy`), so that a part's rows split into its groups; without
// them a part of several groups is an error that says to name them. Nothing is written unless
// every check passes; the stacked data set is committed as the data library commits any.
//
// Combination tables (`combine_out`). From the stacked OUT= the procedure's VarianceInfo and
// ParameterEstimates tables, per BY group: per imputation each variable's mean and variance
// (divisor n - 1) over its non-missing values, the within variance of the mean that variance over
// n, and the complete-data degrees of freedom n - 1 (with the FREQ variable n is the sum of its
// whole values, and rows whose value is missing or below 1 are left out as the step leaves them
// out), combined by host::pool_scalar and
// host::test_pooled_mean, the procedure's own code. The variables are those of `aVar`, else
// every numeric variable (not `_Imputation_` nor a BY variable) whose values differ between
// imputations in some observation: the imputed ones, as an FCS or MONOTONE run shows them (an
// MCMC run also shows its fully observed analysis variables, which `aVar` names).
//
// Users' estimates (`combine_estimates`). A long CSV of one row per imputation and term (as R's
// broom::tidy or Python's statsmodels write them) pooled as mice::pool does: Q-bar, U-bar, B,
// T = U-bar + (1 + 1/m) B, r = (1 + 1/m) B / U-bar, lambda = (1 + 1/m) B / T, the Barnard-Rubin
// degrees of freedom with lambda at least 1e-4 (large-sample without complete-data degrees of
// freedom), the fraction of missing information (r + 2/(df + 3)) / (r + 1), the t test and the
// confidence limits. Columns (names compared without case): the imputation in `imputation`,
// `.imp`, `imp` or `_Imputation_`; the term in `term`, `parameter`, `variable` or an unnamed
// first column (a pandas index); the estimate in `estimate`, `coef`, `coef.` or `Estimate`; its
// standard error in `std.error`, `std err`, `std.err.`, `bse` or `se`; the complete-data degrees
// of freedom, optional, in `df`, `df.residual` or `df_resid`. Other columns (`statistic`,
// `p.value`, `t`, `P>|t|`, confidence limits) are ignored.
//
// Tests: tests/pool_cli_test.sh (stacking against one-process runs, every refusal, and the pooled
// estimates against R's mice and mitml).

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/report/report.h"

namespace rt::pool {

// Where one-level and two-level data set names live: the `--user` folder and the `--lib`
// libraries (upper-case libref to folder).
struct Libraries {
  std::string zUser = ".";
  std::map<std::string, std::string> aLibrary;
};

// The files of a data set named `lib.member`, `member` or by a path (one with a '/' or ending in
// ".csv"): its CSV and metadata files, and its name as messages show it.
struct DataSetFiles {
  std::string zCsv;
  std::string zMeta;
  std::string zShown;
};

// The files of the data set `zName`; false and the reason when its library is unknown. An
// existing member matches in any case when exactly one file does.
bool data_set_files(const Libraries& libs, const std::string& zName, DataSetFiles& files,
                    std::string& zError);

// One stacked data set: its target and its parts, in any order.
struct StackRequest {
  std::string zTarget;
  std::vector<std::string> aPart;
};

// What one stacking found and wrote: the number of rows, the study's imputations and BY groups.
struct StackResult {
  int64_t nRows = 0;
  int nVariables = 0;
  int nImpute = 0;
  int nGroups = 0;
};

// Checks the parts of one data set and writes them stacked (the rules above). false and the
// reason (naming the parts) when a check fails or the target cannot be written; the target is
// then as it was.
bool stack_parts(const Libraries& libs, const StackRequest& request,
                 const std::vector<std::string>& aBy, StackResult& result, std::string& zError);

// The options of the combination tables.
struct CombineOptions {
  std::vector<std::string> aBy;   // BY variables of the stacked OUT=
  std::vector<std::string> aVar;  // the variables combined; empty: those that were imputed
  std::string zFreq;    // the FREQ variable: rows weighted by its whole part, below 1 left out
  double alpha = 0.05;  // confidence level 1 - alpha
  std::map<std::string, double> aMu0;  // MU0= per variable (upper case), 0 when absent
};

// Adds to `report` the VarianceInfo and ParameterEstimates tables of the stacked OUT= `files`
// (per BY group; none where no variable is to be combined over two or more imputations); false
// and the reason when it cannot be read.
bool combine_out(const DataSetFiles& files, const CombineOptions& options, output::Report& report,
                 std::string& zError);

// Adds to `report` the tables of the pooled estimates of the long CSV `zPath` (the rules above).
// dfCom: the complete-data degrees of freedom of every term when the file has none; +infinity
// (large-sample) when not given either. false and the reason (naming the line) when the file
// cannot be read, a column is missing or a term lacks an imputation.
bool combine_estimates(const std::string& zPath, double dfCom, double alpha, output::Report& report,
                       std::string& zError);

// One term pooled as mice::pool pools it.
struct PooledTerm {
  std::string zTerm;
  int m = 0;
  double estimate = 0;  // Q-bar
  double ubar = 0;      // within variance
  double b = 0;         // between variance
  double t = 0;         // total variance
  double dfCom = 0;     // complete-data degrees of freedom (+infinity: large-sample)
  double df = 0;        // Barnard-Rubin degrees of freedom
  double riv = 0;
  double lambda = 0;
  double fmi = 0;
  double stdErr = 0;
  double statistic = 0;  // estimate / stdErr
  double pValue = 0;     // two-sided
  double lower = 0;      // confidence limits at 1 - alpha
  double upper = 0;
  double min = 0;
  double max = 0;
};

// Pools m estimates aQ with standard errors aSe (mice::pool's rule "rubin1987").
PooledTerm pool_term(const std::vector<double>& aQ, const std::vector<double>& aSe, double dfCom,
                     double alpha);

}  // namespace rt::pool
