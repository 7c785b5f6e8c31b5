// The order in which the driver and the MCMC chain call their steps, per kind of run: every step
// of the table in use is replaced by a double that records its name and then calls the real
// routine (frame/test_support_steps.h), so the run goes on as usual, and the recorded order is
// compared with the row's.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "frame/steps.h"
#include "frame/test_support_setup.h"
#include "frame/test_support_steps.h"
#include "tests/support/host_fixture.h"

namespace {

// The steps of the last recorded run, in call order.
std::vector<std::string> aCalled;

// Twelve observations of x, y, z with a monotone pattern (x always seen, z missing wherever y is),
// six in each of the two BY groups of g, and two INEST= parameter sets.
void write_data(setuptest::DataFolder& folder) {
  folder.write("d.csv",
               "g,x,y,z\n1,1.2,2.3,3.1\n1,2.0,2.9,2.8\n1,3.1,3.9,\n1,0.7,1.6,2.2\n"
               "1,1.9,,\n1,2.6,3.0,3.5\n2,1.1,1.9,2.4\n2,2.2,2.9,3.0\n2,2.8,,\n"
               "2,0.9,1.4,1.9\n2,1.5,2.6,\n2,3.6,4.4,4.6\n");
  folder.write("est.csv",
               "_Imputation_,_TYPE_,_NAME_,x,y,z\n"
               "1,PARM,,2,2.8,3\n1,COV,x,0.8,0.8,0.7\n1,COV,y,0.8,0.9,0.7\n1,COV,z,0.7,0.7,0.7\n"
               "2,PARM,,2.1,2.9,3.1\n2,COV,x,0.9,0.8,0.7\n2,COV,y,0.8,0.9,0.7\n"
               "2,COV,z,0.7,0.7,0.8\n");
  folder.write("est.meta.json", R"({"type": "EST", "variables": [{"name": "_Imputation_"},)"
                                R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                                R"({"name": "_NAME_", "type": "character", "length": 32},)"
                                R"({"name": "x"}, {"name": "y"}, {"name": "z"}]})");
}

// Runs `zProgram` with every step recorded; the names, blank-separated, in call order.
std::string recorded_order(const std::string& zProgram, int* pStatus, std::string* pLog) {
  setuptest::DataFolder folder;
  write_data(folder);
  stepstest::Trace trace;
  {
    vutest::HostFixture host(setuptest::library_at(folder));
    const frame::DriverSteps steps = stepstest::recording_steps();
    const frame::ScopedDriverSteps scoped(steps);
    stepstest::pTrace = &trace;
    *pStatus = host.program(zProgram).status;
    stepstest::pTrace = nullptr;
    *pLog = host.log();
  }
  aCalled = trace.aCall;
  std::ostringstream s;
  for (size_t i = 0; i < aCalled.size(); ++i) s << (i == 0 ? "" : " ") << aCalled[i];
  return s.str();
}

// The steps every BY group starts with: reset, reading pass, the EM tables' declarations.
const std::string kGroupStart =
    "vupbini vupin vupemit vupemit vupxem0 vupxeme vupxeme vupxemw vupxpe0 ";
// The model, model-information and pattern tables a printing run shows before imputing.
const std::string kTables = "vupxptn vupmod vuppatn ";
const std::string kSequentialTables = "vupxptn vupmod vupmmod vuppatn ";
// The combination across imputations that ends a printing run of more than one imputation.
const std::string kCombine = " vupvarn vupparm";

// One I-step and P-step of the chain.
const std::string kIteration = "vupimpu vuppost ";

// The expected order of a run, from the driver's order of steps: the run-long declarations, then
// per BY group the start, the pattern sort, the printed tables, the EM step when MCMC needs it,
// the method's own steps, and the combination.
TEST(DriverOrder, EachKindOfRunCallsItsStepsInItsOrder) {
  struct Case {
    const char* zName;
    const char* zProgram;
    std::string zOrder;
  };
  const Case kCases[] = {
      // A single chain: NBITER=2 burn-in iterations, then imputation 1, its P-step, NITER=1
      // iteration, imputation 2 and its P-step.
      {"mcmc", "proc vu data=d nimpute=2 seed=1; var x y z; mcmc nbiter=2 niter=1; run;",
       "vupxrpx " + kGroupStart + "vupsort " + kTables + "vupemem " + kIteration + kIteration +
           kIteration + kIteration + "vupimpu vuppost" + kCombine},
      // One chain per imputation, each started and burnt in (the initial estimates shown for the
      // first only); the OUTEST= row, the OUTITER= rows and the OUT= rows come with the
      // iterations and imputations they describe; SIMPLE adds the univariate and correlation
      // tables.
      {"mcmcOutputs",
       "proc vu data=d nimpute=2 seed=1 out=o simple; var x y z; "
       "mcmc nbiter=1 chain=multiple displayinit outest=oe outiter=oi; run;",
       "vupxrpx " + kGroupStart + "vupsort " + kTables +
           "vupunia vupcora vupemem "
           "vuppar0 vupouti vupimpu vuppost vupoute vupouti vupimpu vupoutd "
           "vupouti vupimpu vuppost vupoute vupouti vupimpu vupoutd" +
           kCombine},
      // MONOTONE imputes without EM and without the chain.
      {"monotone", "proc vu data=d nimpute=2 seed=1; var x y z; monotone reg; run;",
       "vupxrpx " + kGroupStart + "vupsort " + kSequentialTables +
           "vupmoni vupmono vupmono vupmone" + kCombine},
      // DETAILS adds the model table of the variable after its imputations.
      {"monotoneDetails",
       "proc vu data=d nimpute=1 seed=1; var x y z; monotone reg(z / details); run;",
       "vupxrpx " + kGroupStart + "vupsort " + kSequentialTables +
           "vupmoni vupmono vuptbmo vupmone"},
      // FCS: the filled-in start, then per imputation NBITER=2 cycles and the imputing cycle.
      {"fcs", "proc vu data=d nimpute=2 seed=1; var x y z; fcs nbiter=2 reg; run;",
       "vupxrpx " + kGroupStart + "vupsort " + kSequentialTables +
           "vupfci0 vupfci1 vupfcs0 vupfcs1 vupfcs1 vupfcs1 vupfcss "
           "vupfcs0 vupfcs1 vupfcs1 vupfcs1 vupfcss vupmone" +
           kCombine},
      // INEST= reads the parameter sets before the sort and imputes once from each, without EM
      // or a chain; its two sets give two imputations.
      {"inest", "proc vu data=d seed=1; var x y z; mcmc inest=est; run;",
       "vupxrpx " + kGroupStart + "vupines vupsort " + kTables + "vupimpu vupimpu" + kCombine},
      // NOPRINT leaves out every displayed table, and the combination with them.
      {"noprint", "proc vu data=d nimpute=2 seed=1 noprint; var x y z; mcmc nbiter=2 niter=1; run;",
       "vupxrpx " + kGroupStart + "vupsort vupemem " + kIteration + kIteration + kIteration +
           kIteration + "vupimpu vuppost"},
      // Each BY group runs the whole sequence again; the run-long declarations come once.
      {"byGroups", "proc vu data=d nimpute=1 seed=1 noprint; by g; var x y z; monotone reg; run;",
       "vupxrpx " + kGroupStart + "vupsort vupmoni vupmono vupmone " + kGroupStart +
           "vupsort vupmoni vupmono vupmone"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    int status = -1;
    std::string zLog;
    const std::string zOrder = recorded_order(c.zProgram, &status, &zLog);
    EXPECT_EQ(status, 0) << zLog;
    EXPECT_EQ(zOrder, c.zOrder);
  }
}

// Without NIMPUTE= and NBITER= a run makes 25 imputations; the MCMC chain burns in 200 iterations
// and runs 100 between imputations, and FCS runs 20 cycles before each imputing one (the counts
// follow from the documented defaults: MCMC 200 + 25 + 24 * 100 I-steps, as many P-steps).
TEST(DriverOrder, WithoutIterationOptionsARunUsesTheDocumentedCounts) {
  struct Case {
    const char* zName;
    const char* zMethod;
    std::vector<std::pair<const char*, int>> aCount;
  };
  const Case kCases[] = {
      {"mcmc", "mcmc;", {{"vupimpu", 2625}, {"vuppost", 2625}}},
      {"fcs", "fcs reg;", {{"vupfcs0", 25}, {"vupfcs1", 25 * 21}, {"vupfcss", 25}}},
      {"monotone", "monotone reg;", {{"vupmono", 25}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    int status = -1;
    std::string zLog;
    recorded_order(std::string("proc vu data=d seed=1 noprint; var x y z; ") + c.zMethod + " run;",
                   &status, &zLog);
    EXPECT_EQ(status, 0) << zLog;
    for (const auto& [zStep, nWant] : c.aCount) {
      EXPECT_EQ(std::count(aCalled.begin(), aCalled.end(), zStep), nWant) << zStep;
    }
  }
}

}  // namespace
