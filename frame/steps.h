#pragma once
// The steps the procedure driver and the MCMC chain control call, by the interfaces of the
// subsystems that own them: one table of routines, so that the order of the calls is the driver's
// alone and a test can record it. Every routine takes the run state first; unless its comment
// says otherwise a result of 0 goes on and any other abandons the BY group (the step has written
// its message and raised the return code). Mean vectors and packed covariances are on the
// standardised scale.

#include "record/run_state.h"

namespace frame {

struct DriverSteps {
  // Data input (normal/data_input.h).
  int (*vupbini)(RunState& rs);                      // per-group reset (result ignored)
  int (*vupin)(RunState& rs);                        // reading pass
  int (*vupbin2)(RunState& rs);                      // NIMPUTE=PCTMISSING (result ignored)
  int (*vupinpr)(RunState& rs, InputPrior* pPrior);  // PRIOR=INPUT= (errors end the run)
  int (*vupines)(RunState& rs);                      // INEST= (errors end the run)
  int (*vupsort)(RunState& rs);                      // pattern sort
  int (*vupest1)(RunState& rs);                      // INITIAL=INPUT= chain start
  // EM, the MCMC steps and the bootstrap start.
  int (*vupemem)(RunState& rs);  // the EM step of the group
  int (*vupest0)(RunState& rs);  // bootstrap chain start
  // I-step: imputes from (mean, cov); with all switches 0 for the chain only, else the imputation
  // that goes to the results (switches: always-off mask, bounds on, transform on, OUT wanted).
  int (*vupimpu)(RunState& rs, double* aMean, double* aCov, int maskSwitch, int boundsOn,
                 int transformOn, int outWanted);
  // P-step: draws new parameters into (mean, cov) with the variance divisor.
  int (*vuppost)(RunState& rs, double* aMean, double* aCov, double divisor);
  // Output tables: run-long and per-group declarations, displayed tables (results ignored).
  int (*vupxrpx)(RunState& rs);
  int (*vupemit)(RunState& rs, int which);
  int (*vupxem0)(RunState& rs);
  int (*vupxeme)(RunState& rs, int which);
  int (*vupxemw)(RunState& rs);
  int (*vupxpe0)(RunState& rs);
  int (*vupxptn)(RunState& rs);
  int (*vupmod)(RunState& rs);
  int (*vupmmod)(RunState& rs);
  int (*vuppatn)(RunState& rs);
  int (*vupvtrn)(RunState& rs);
  int (*vupunia)(RunState& rs);
  int (*vupcora)(RunState& rs);
  int (*vuppar0)(RunState& rs, double* aMean, double* aCov);  // initial estimates
  int (*vuptbmo)(RunState& rs, int v);                        // per-variable model table
  // Combination across imputations (results ignored).
  int (*vupvarn)(RunState& rs);
  int (*vupparm)(RunState& rs);
  // Output data set rows.
  int (*vupouti)(RunState& rs, double* aMean, double* aCov);  // OUTITER= rows of one iteration
  int (*vupoute)(RunState& rs, double* aMean, double* aCov);  // OUTEST= rows of one imputation
  int (*vupoutd)(RunState& rs);                               // OUT= rows of one imputation
  // Plots.
  int (*vupoutg)(RunState& rs, double* aMean, double* aCov);  // one point of every series
  int (*vuphgrf)(RunState& rs);                               // device-graphics plots
  int (*vupgraf)(RunState& rs);                               // output-delivery plots
  void (*zggrend)(plots::GraphRecord** ppGraph);              // releases device graphics
  // MNAR adjustments and the sequential methods (FCS, MONOTONE).
  int (*vupmset)(RunState& rs);
  int (*vupmst1)(RunState& rs);
  int (*vupxobs)(RunState& rs);
  int (*vuptobs)(RunState& rs);
  int (*vupcobs)(RunState& rs);
  int (*vupxadj)(RunState& rs);
  int (*vuptadj)(RunState& rs);
  int (*vupfci0)(RunState& rs);
  int (*vupfci1)(RunState& rs);
  int (*vupfcs0)(RunState& rs, int boundsOn);
  int (*vupfcss)(RunState& rs, int outWanted);
  int (*vupfcs1)(RunState& rs, int boundsOn);
  int (*vupmoni)(RunState& rs);
  int (*vupmono)(RunState& rs, int boundsOn, int outWanted);
  int (*vupmone)(RunState& rs);
};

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
RunSwitches run_switches(const RunState& rs);

// Appends the estimates of the imputation just made at the group's estimate cursors: nValue
// values of impEstMean and impEstVar (FCS, MONOTONE).
void append_estimates(RunState& rs, int32_t nValue);

// The MCMC branch of one BY group (INEST= sets or the chains). 0 when done, else the group is
// abandoned.
int run_mcmc(RunState& rs, const RunSwitches& sw);

}  // namespace frame
