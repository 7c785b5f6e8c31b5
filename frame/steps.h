#pragma once
// The steps the procedure driver and the MCMC chain control call, by the interfaces of the
// subsystems that own them: one table composed of the subsystems' tables, so that the order of
// the calls is the driver's alone and a test can record it. Every routine takes the run state
// first; unless its comment says otherwise a result of 0 goes on and any other abandons the BY
// group (the step has written its message and raised the return code). Mean vectors and packed
// covariances are on the standardised scale.

#include <memory>

#include "normal/steps.h"
#include "output/steps.h"
#include "plots/steps.h"
#include "record/run_state.h"
#include "sequential/steps.h"

namespace frame {

// The driver's table: each subsystem's table of steps, with each entry's purpose, in its own
// header (normal/steps.h, sequential/steps.h, output/steps.h, plots/steps.h); the driver calls
// them all through this one (steps.vupimpu(...)).
struct DriverSteps : normal::Steps, sequential::Steps, output::Steps, plots::Steps {};

// The steps in use: the subsystems' routines, or a test's doubles.
const DriverSteps& driver_steps();
// The subsystems' routines, whatever is in use.
const DriverSteps& default_driver_steps();

// Replaces the steps in use while it lives (tests record the driver's calls through it). The table
// is not copied: it must outlive the object, so a temporary table is refused.
class ScopedDriverSteps {
 public:
  explicit ScopedDriverSteps(const DriverSteps& steps);
  explicit ScopedDriverSteps(DriverSteps&&) = delete;
  ~ScopedDriverSteps();
  ScopedDriverSteps(const ScopedDriverSteps&) = delete;
  ScopedDriverSteps& operator=(const ScopedDriverSteps&) = delete;

 private:
  const DriverSteps* pSaved_;
};

// The run-long switches the driver computes once after set-up.
struct RunSwitches {
  int bOut;       // OUT= wanted
  int bOutiter;   // OUTITER= wanted
  int bPlots;     // trace or autocorrelation plots requested
  int bBounds;    // ROUND=, MINIMUM= or MAXIMUM= given
  int transform;  // transformCount
};
RunSwitches run_switches(const record::RunState& rs);

// Imputation m of the BY group begins: the imputation counters, and under STREAMS the random
// stream of (SEED=, m, the group's number), so that its draws depend on nothing else.
void begin_imputation(record::RunState& rs, int32_t m);

// Appends the estimates of the imputation just made at the group's estimate cursors: nValue
// values of impEstMean and impEstVar (FCS, MONOTONE).
void append_estimates(record::RunState& rs, int32_t nValue);

// The OUTITER= row and the plot series of one FCS iteration, from the current means and
// variances (rs.stats.currentMean, currentCov). 0 when written, else the group is abandoned.
int write_iteration_rows(record::RunState& rs, const RunSwitches& sw);

// Chains of CHAIN=MULTIPLE started on worker threads before the group's EM, which they do not
// read (`start_chains_before_em`); ended (their threads joined) by EarlyChainsEnd.
class EarlyChains;
struct EarlyChainsEnd {
  void operator()(EarlyChains* p) const;
};
using EarlyChainsPtr = std::unique_ptr<EarlyChains, EarlyChainsEnd>;

// Under STREAMS, the chains of MCMC with CHAIN=MULTIPLE whose starts are bootstrap starts, started
// on workers now, before the group's EM, when they may run there, the group's sorted records are
// held in memory and the chains hold nothing until their commit (no OUTITER=, plots or
// IMPUTE=MONOTONE; with OUT= the driver makes the imputations): null otherwise. Called by the
// driver between the group's tables and its EM; `run_mcmc` commits them.
EarlyChainsPtr start_chains_before_em(record::RunState& rs, const RunSwitches& sw);

// The MCMC branch of one BY group (INEST= sets or the chains; pEarly: those started before the
// group's EM, else null). 0 when done, else the group is abandoned.
int run_mcmc(record::RunState& rs, const RunSwitches& sw, EarlyChains* pEarly = nullptr);

}  // namespace frame
