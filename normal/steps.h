#pragma once
// The EM and MCMC steps as the procedure driver and the MCMC chain control call them: each takes
// the run state, reads the BY group's pattern groups and the sorted records of VUPSORT, and
// writes the completed records of an imputation to VUPSOUT. Mean vectors and packed covariances
// are standardised and indexed by kept variable. Every step returns 0 to go on, or 1 after its
// message with the return code raised (the driver abandons the BY group).
//
// steps.cpp: `vupemem` computes the start values (INITIAL=CC/AC), the maximum likelihood estimate
// and then, for MCMC, the posterior mode with the worst-linear-function weights; -2 log L of each
// iteration for an ITPRINT history, and at the estimate (`emLogL`) only when a chain follows, whose
// OUTITER= rows read it; the tables, histories and data sets go through its `EmReports`. The
// worst-linear-function weights are cleared at the start of every posterior-mode run, so they are 0
// unless that run converged. `vupest0` (bootstrap start), `vupimpu` (I-step) and `vuppost` (P-step)
// adapt the steps to the run state, and `vupwlf` gives the worst-linear-function value of a chain's
// parameters, for the chain and its trace plots. Each builds a `NormalModel` of the group (kept
// variables mapped to their analysis positions, the prior, the bounds and transformations) and
// reads VUPSORT / writes VUPSOUT through a `RecordStream`, a block of 256 KiB of records per
// utility-file call, or, for the E step, VUPSORT's records where they lie when the member is held
// in memory (`xcview`), else a slice of them from its position (`xcpntd`). VUPSORT holds the kept
// records; the output is completed by `finish_output` or when read back.

#include <cstdint>
#include <span>
#include <vector>

#include "normal/member_blocks.h"
#include "record/run_state.h"

namespace normal {

// What the EM step shows as it goes: its tables and the EM statement's output data sets. This
// folder computes and output/ shows; the step reaches the showing routines only through this
// table, which output/ fills (output::kEmReports) and the step table hands to vupemem. Every
// routine takes the run state first; estimates are those of the run state unless passed.
struct EmReports {
  // Opens the ITPRINT iteration history of EM run `mode` (0 maximum likelihood, 1 posterior
  // mode) when the BY group shows it; null when it does not.
  record::HostObject* (*open_history)(record::RunState& rs, int32_t mode);
  // One row of an open history: iteration iIter (0 the start), -2 log L, -2 log posterior (0 in
  // mode 0) and the standardised means of the kept variables.
  void (*history_row)(record::RunState& rs, record::HostObject* pHistory, int32_t iIter,
                      double logL, double logPost, const double* aMean);
  // Closes an open history.
  void (*close_history)(record::RunState& rs, record::HostObject* pHistory);
  // The OUTITER= rows of one iteration of the maximum-likelihood run (iterNumber set).
  int (*vupoeit)(record::RunState& rs, const double* aMean, const double* aCov);
  // The initial estimates; the EM (0) or posterior-mode (1) estimates; the worst linear function.
  void (*vupemp0)(record::RunState& rs);
  void (*vupempe)(record::RunState& rs, int which);
  void (*vupemwf)(record::RunState& rs);
  // The OUTEM= and OUT= data sets of the EM statement.
  int (*vupoutm)(record::RunState& rs);
  int (*vupouto)(record::RunState& rs);
};

// The EM step of a BY group: start values (INITIAL=CC or INITIAL=AC), the maximum-likelihood run
// and, for MCMC with imputations to make, its -2 log L (`emLogL`; else missing), then, for MCMC
// without INEST= and with imputations to make, the posterior-mode run and its -2 log posterior
// (`emLogPost`) with the worst-linear-function weights. Leaves the estimate in emModeMean/emModeCov
// and chainStartMean/chainStartCov. Shows its tables and writes the EM data sets through `reports`;
// returns 1 when a data set routine failed (the routine has abandoned the group).
int vupemem(record::RunState& rs, const EmReports& reports);

// -2 log L (`*pLogL`) and, with bPosterior, -2 log posterior (`*pLogPost`, else 0) of the
// observed data of the BY group under the standardised estimate (aMean, aCov), over VUPSORT.
void vuplglk(record::RunState& rs, const double* aMean, const double* aCov, bool bPosterior,
             double* pLogL, double* pLogPost);

// The bootstrap chain start (INITIAL=EM(BOOTSTRAP=)): the resample's posterior mode into
// emModeMean/emModeCov and chainStartMean/chainStartCov.
int vupest0(record::RunState& rs);

// The imputation step from (aMean, aCov); the completed-data mean and covariance replace them
// (unchanged under IMPUTE=MONOTONE) and go to impEstMean and impEstVar. `boundsOn` applies
// ROUND=, MINIMUM= and MAXIMUM=; `outWanted` writes the completed records to VUPSOUT. The mask
// and transform switches are accepted and not read.
int vupimpu(record::RunState& rs, double* aMean, double* aCov, int maskSwitch, int boundsOn,
            int transformOn, int outWanted);

// VUPSORT's records of the group where the member holds them in memory, into `records`: false
// when the member's bytes are in its file (or it holds no record).
bool open_held_sort(record::RunState& rs, MemberRecords& records);

// What a chain on a worker thread reads and writes in place of the utility files: VUPSORT's
// records where the member holds them in memory (`open_held_sort`; shared by every worker and
// only read) and, under IMPUTE=MONOTONE, storage of the worker's own for the completed records of
// its last I-step, which its P-step reads back (the caller reserves its capacity, keptCount
// records, beforehand); null without IMPUTE=MONOTONE.
struct HeldChain {
  const MemberRecords* pRecords = nullptr;
  std::vector<char>* pOutput = nullptr;
};

// The chain steps of a worker thread over `held`, touching no utility file, in a run state
// whose fields the step writes are the worker's own: the I-step (completed-data statistics into
// impEstMean and impEstVar; `bRound` applies ROUND=, MINIMUM= and MAXIMUM=; the completed records
// go to held.pOutput only, with `bWrite` or under IMPUTE=MONOTONE: a chain iteration's I-step
// takes neither, the imputation of a chain may take both), the P-step with the variance divisor
// `divisor`, and the bootstrap start (its resample drawn from the run state's stream; into
// emModeMean/emModeCov and chainStartMean/chainStartCov).
int vupimpu_held(record::RunState& rs, const HeldChain& held, double* aMean, double* aCov,
                 bool bRound = false, bool bWrite = false);
int vuppost_held(record::RunState& rs, const HeldChain& held, double* aMean, double* aCov,
                 double divisor);
int vupest0_held(record::RunState& rs, const HeldChain& held);

// The completed records of an imputation made on a worker (`vupimpu_held` with bWrite: whole
// records, as the imputation step writes them) into VUPSOUT in place of what it held, as the
// imputation step on the run state would have written them. Returns 0, or 1 after raising the
// return code to 112 when a file service fails (its text logged by the host).
int write_held_output(record::RunState& rs, std::span<const char> aRecords);

// The posterior step: a draw of (aMean, aCov) from the posterior given the completed-data
// statistics they hold, with the variance divisor `divisor`.
int vuppost(record::RunState& rs, double* aMean, double* aCov, double divisor);

// The worst-linear-function value of (aMean, aCov) against the EM posterior mode into *pValue:
// the WLF weights of the run statistics applied to the differences from emModeMean and
// emModeCov, on the data scale (stdScale). Reads only the run statistics; returns 0.
int vupwlf(record::RunState& rs, const double* aMean, const double* aCov, double* pValue);

// The steps of this folder as the procedure driver calls them (frame/steps.h composes the
// driver's table from this one and those of sequential/, output/ and plots/). Unless its comment
// says otherwise a result of 0 goes on and any other abandons the BY group.
struct Steps {
  // Data input (normal/data_input.h). The reset and NIMPUTE=PCTMISSING results are ignored;
  // errors of PRIOR=INPUT= and INEST= end the run.
  int (*vupbini)(record::RunState& rs);                              // per-group reset
  int (*vupin)(record::RunState& rs);                                // reading pass
  int (*vupbin2)(record::RunState& rs);                              // NIMPUTE=PCTMISSING
  int (*vupinpr)(record::RunState& rs, record::InputPrior* pPrior);  // PRIOR=INPUT=
  int (*vupines)(record::RunState& rs);                              // INEST=
  int (*vupsort)(record::RunState& rs);                              // pattern sort
  int (*vupest1)(record::RunState& rs);                              // INITIAL=INPUT= chain start
  // The EM step of the group, showing its tables through `reports` (output::Steps carries them).
  int (*vupemem)(record::RunState& rs, const EmReports& reports);
  int (*vupest0)(record::RunState& rs);  // bootstrap chain start
  // I-step: imputes from (mean, cov); with all switches 0 for the chain only, else the imputation
  // that goes to the results (switches: always-off mask, bounds on, transform on, OUT wanted).
  int (*vupimpu)(record::RunState& rs, double* aMean, double* aCov, int maskSwitch, int boundsOn,
                 int transformOn, int outWanted);
  // P-step: draws new parameters into (mean, cov) with the variance divisor.
  int (*vuppost)(record::RunState& rs, double* aMean, double* aCov, double divisor);
};
// The routines above (normal/steps.cpp).
extern const Steps kSteps;

}  // namespace normal
