// The set-up on real statements: programs through the parse engine on small data sets of the
// data library, each run inside one host step so that the run state can be read after set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "frame/entry.h"
#include "frame/setup.h"
#include "frame/test_support_setup.h"
#include "host/services.h"
#include "host/utility.h"
#include "record/option_defaults.h"
#include "record/plot_requests.h"
#include "runtime/base/pool.h"
#include "runtime/base/private_folder.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::has;
using setuptest::library_at;

// The user library of these programs. d: three numeric variables, one character; d5: five
// observations of three numeric variables; est: parameter
// estimates of a, b, c; cov: a TYPE=COV parameter data set of a, b, c.
class ProgramData : public setuptest::DataFolder {
 public:
  // Runs real PROC VU step text through a host fixture on a small CSV library and checks the run
  // state that set-up leaves behind, its log and its exit code. run_statements is the core: it
  // builds the data folder, starts the host with a fixed clock, cuts the step text down to what
  // the program runner passes, and calls xinit and then vupinit inside one host step, optionally
  // refusing one pool allocation. expect_outcome and expect_set_up wrap it for table-driven cases.
  // The tests cover option checks and values, variable-list errors, OUTITER= switches, INEST=
  // notes, plot requests, refused allocations and utility opens, the record layout, and the seed
  // macro variable.
  ProgramData() {
    write("d.csv", "a,b,c,s\n1,2,3,x\n4,,6,y\n7,8,,z\n");
    // More observations than variables: a whole run imputes it.
    write("d5.csv", "a,b,c\n1,2,3\n4,,6\n7,8,\n2,3,1\n5,1,4\n");
    write("est.csv", "_Imputation_,_TYPE_,_NAME_,a,b,c\n1,PARM,,1,2,3\n2,PARM,,1,2,3\n");
    write("est.meta.json", R"({"type": "EST", "variables": [{"name": "_Imputation_"},)"
                           R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                           R"({"name": "_NAME_", "type": "character", "length": 32},)"
                           R"({"name": "a"}, {"name": "b"}, {"name": "c"}]})");
    write("cov.csv", "_TYPE_,_NAME_,a,b,c\nCOV,a,1,0,0\nCOV,b,0,1,0\nCOV,c,0,0,1\n");
    write("cov.meta.json",
          R"({"type": "COV", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},)"
          R"({"name": "_NAME_", "type": "character", "length": 8},)"
          R"({"name": "a"}, {"name": "b"}, {"name": "c"}]})");
  }
};

// The outcome of one step: exitCode is empty when set-up ran to its end, and the run state is
// owned here so that its scalars can be read after the host is gone.
struct ProgramRun {
  std::optional<int> exitCode;
  std::string log;
  std::unique_ptr<record::RunState> pRs;  // its scalar fields stay readable after the step
};

// Runs the statements of one step (from "proc vu" to "run;") through xinit and vupinit; `check`
// sees the run state while its arrays are alive (only when set-up ran to its end). With
// nRefused > 0 the step's nRefused-th pool allocation is refused.
ProgramRun run_statements(const std::string& zStatements,
                          const std::function<void(record::RunState&)>& check = nullptr,
                          rt::GraphicsMode graphics = rt::GraphicsMode::kTemplate,
                          int64_t nRefused = 0) {
  // Each call gets a new data folder and host, so every case starts from the same files and a
  // fresh session.
  ProgramData folder;
  // The folder becomes the user library, with the graphics mode the case asks for.
  vutest::HostFixture host(library_at(folder, graphics));
  // The fixed clock keeps a seed taken from the clock the same on every run, which the SEED= cases
  // rely on.
  host.session().set_clock([] { return 1234567.25; });
  // The step's text as the program runner hands it over: from the procedure name on, without RUN.
  std::string zStep = zStatements;
  // Example: "proc vu data=d; run;" loses "proc " here and " run;" on the next line, leaving "vu
  // data=d;".
  if (zStep.rfind("proc ", 0) == 0) zStep.erase(0, 5);
  if (const size_t iRun = zStep.rfind(" run;"); iRun != std::string::npos) zStep.erase(iRun);
  ProgramRun run;
  run.pRs = std::make_unique<record::RunState>();
  // in_step runs the lambda as one host step on zStep and yields an exit code only when the step
  // ended the run.
  run.exitCode = host.in_step(
      [&] {
        // The refusal is set inside the step so that counting starts with the step's own
        // allocations; 0 refuses nothing.
        rt::fail_allocation_after(nRefused);
        frame::xinit();
        frame::vupinit(*run.pRs);
        // check runs before in_step returns, while the step's pool still holds the run state's
        // arrays.
        if (check) check(*run.pRs);
      },
      zStep);
  // Reset after the step so that a refusal never carries into the next run.
  rt::fail_allocation_after(0);
  // The log is read only after the step has finished.
  run.log = host.log();
  return run;
}

// Runs `zStatements` and checks the exit code (none: set-up ran to its end) and that the log
// holds `zText`.
void expect_outcome(const char* zStatements, std::optional<int> exitCode, const char* zText,
                    rt::GraphicsMode graphics = rt::GraphicsMode::kTemplate) {
  const ProgramRun run = run_statements(zStatements, nullptr, graphics);
  EXPECT_EQ(run.exitCode, exitCode) << run.log;
  EXPECT_TRUE(has(run.log, zText)) << run.log;
}

// Runs `zStatements`, which set-up must take to its end, `check` on the run state, and checks
// that the log holds `zNote` ("" for any log).
void expect_set_up(const char* zStatements, const std::function<void(record::RunState&)>& check,
                   const char* zNote) {
  const ProgramRun run = run_statements(zStatements, check);
  // expect_set_up always uses the template graphics mode and refuses no allocation.
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  EXPECT_TRUE(has(run.log, zNote)) << run.log;
}

// A program that ends the run: the exit code and a text of its message.
struct EndCase {
  const char* zName;
  const char* zStatements;
  std::optional<int> exitCode;  // none: set-up runs to its end
  const char* zText;
};

// The plainest step sets every option in effect to its entry of the one defaults table, through
// the run-state defaults and the option readers alike.
TEST(SetupProgram, ThePlainestStepRunsWithTheDefaultsTable) {
  // expect_option_defaults compares every option in the run state with the shared defaults table.
  expect_set_up(
      "proc vu data=d; run;",
      [](const record::RunState& rs) { setuptest::expect_option_defaults(rs); }, "");
}

// Every check of the options that input can trigger: message, exit code, or the value in effect.
TEST(SetupProgram, OptionChecksEndTheRun) {
  // Each row's message shows the rule it checks; seriesTooLong asks for 100000 imputations with
  // 100000 iterations between them.
  const EndCase kCases[] = {
      {"singularZero", "proc vu data=d singular=0; run;", 3000,
       "The SINGULAR= value must be greater than 0 and less than 1."},
      {"alphaOne", "proc vu data=d alpha=1; run;", 3000, "The ALPHA= value must be greater"},
      {"emConvergeZero", "proc vu data=d; em converge=0; run;", 3000, "The CONVERGE= value"},
      {"initEmConvergeOne", "proc vu data=d; mcmc initial=em(converge=1); run;", 3000,
       "The CONVERGE= value"},
      {"pctMissingEqual", "proc vu data=d nimpute=pctmissing(min=10 max=10); run;", 3000,
       "MAX= value must be greater than its MIN= value"},
      {"seedTooLarge", "proc vu data=d seed=9007199254740992; run;", 3000,
       "The SEED= value must be less than 9007199254740992."},
      {"bootstrapZero", "proc vu data=d; mcmc initial=em(bootstrap=0); run;", 3000,
       "The BOOTSTRAP= value must be greater than 0."},
      {"emRTooLow", "proc vu data=d; var a b c; em initial=ac(r=-0.6); run;", 3000,
       "The R= value of INITIAL=AC"},
      {"imputeMonotoneWithoutVar", "proc vu data=d; mcmc impute=monotone; run;", 1008,
       "IMPUTE=MONOTONE needs a VAR statement."},
      {"mu0ListWithoutVar", "proc vu data=d mu0=1 2; run;", 3000,
       "A list of MU0= values needs a VAR statement."},
      {"roundListWithoutVar", "proc vu data=d round=1 2; run;", 3000, "A list of ROUND= values"},
      {"minListWithoutVar", "proc vu data=d min=1 2; run;", 1008, "A list of MINIMUM= values"},
      {"maxListWithoutVar", "proc vu data=d max=1 2; run;", 1008, "A list of MAXIMUM= values"},
      {"maxBelowMin", "proc vu data=d min=5 20 max=10; var a b c; run;", 1008,
       "For variable b the MAXIMUM= value 10 is not greater than the MINIMUM= value 20."},
      {"powerWithoutLambda", "proc vu data=d; var a b c; transform power(a); run;", 1008,
       "The POWER and BOXCOX transformations need the LAMBDA= option."},
      {"powerLambdaZero", "proc vu data=d; var a b c; transform power(a / lambda=0); run;", 1008,
       "LAMBDA=0 cannot be used with the POWER transformation of a."},
      {"nimputeTooLarge", "proc vu data=d nimpute=3000000000; run;", 3000,
       "The NIMPUTE= value is too large: the largest value allowed is 2147483647."},
      {"nbiterTooLarge", "proc vu data=d; mcmc nbiter=99999999999; run;", 3000,
       "The NBITER= value is too large"},
      {"seriesTooLong", "proc vu data=d nimpute=100000; mcmc timeplot niter=100000; run;", 3000,
       "The storage needed for a plot series is too large for this run."},
      {"hsymbolZero", "proc vu data=d; mcmc timeplot(/ hsymbol=0); run;", 3000,
       "The HSYMBOL= value must be greater than 0."},
  };
  for (const EndCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Every row runs in device mode, which the TIMEPLOT rows need, since TIMEPLOT is ignored when
    // output-delivery graphics are enabled.
    expect_outcome(c.zStatements, c.exitCode, c.zText, rt::GraphicsMode::kDevice);
  }
}

TEST(SetupProgram, OptionValuesInEffect) {
  struct Case {
    const char* zName;
    const char* zStatements;
    std::function<void(const record::RunState&)> check;
    const char* zNote;
  };
  // Rows whose note is "" accept any log, and each check runs while the step is alive.
  const Case kCases[] = {
      {"defaults", "proc vu data=d; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.nImpute, 25);
         EXPECT_EQ(rs.opt.nbIter, 200);
         EXPECT_EQ(rs.opt.nIter, 100);
         EXPECT_EQ(rs.opt.emMode, -1);  // MCMC starts from the EM estimates
         EXPECT_EQ(rs.returnCode, 4);   // note 226
         // d has three numeric variables; the character variable s is not counted.
         EXPECT_EQ(rs.vars.nVarAll, 3);
       },
       "NIMPUTE= was not given; 25 imputations are made."},
      {"noImputations", "proc vu data=d nimpute=0; run;",
       [](const record::RunState& rs) {
         // With NIMPUTE=0, EM is off and no note is written, so the return code stays 0.
         EXPECT_EQ(rs.opt.emMode, 0);
         EXPECT_EQ(rs.returnCode, 0);
       },
       ""},
      {"noprint",
       "proc vu data=d nimpute=2 noprint simple displaypattern=nomeans; em itprint; "
       "mcmc wlf displayinit initial=em(itprint); run;",
       [](const record::RunState& rs) {
         // NOPRINT turns every printing switch off even though SIMPLE, ITPRINT and DISPLAYINIT are
         // given, and emMode is -1 where the printing row below gets 1.
         EXPECT_EQ(rs.opt.noPrint, 1);
         setuptest::expect_printing_switches(rs, 0);
         EXPECT_EQ(rs.opt.displayPattern, 0);
         EXPECT_EQ(rs.opt.emMode, -1);
       },
       ""},
      {"printing",
       "proc vu data=d nimpute=2 simple displaypattern=nomeans; em itprint; "
       "mcmc wlf displayinit initial=em(itprint); run;",
       [](const record::RunState& rs) {
         setuptest::expect_printing_switches(rs, 1);
         EXPECT_EQ(rs.opt.displayPattern, 1);
         EXPECT_EQ(rs.opt.emMode, 1);
       },
       ""},
      {"seedKept", "proc vu data=d nimpute=2 seed=2147483646; run;",
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.seedOption, 2147483646); }, ""},
      {"seedReplaced", "proc vu data=d nimpute=2 seed=0; run;",
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.seedOption, 567250001); },
       "The SEED= value 0 is outside the range 1 to 2147483646; the seed 567250001, taken from "
       "the clock, is used instead."},
      {"mu0List", "proc vu data=d nimpute=2 mu0=1 2; var a b c; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.nMu0, 2);
         EXPECT_EQ(rs.opt.mu0[0], 1);
         EXPECT_EQ(rs.opt.mu0[1], 2);
         // Two MU0= values for three variables: the third entry stays 0.
         EXPECT_EQ(rs.opt.mu0[2], 0);
       },
       ""},
      {"boundsLists", "proc vu data=d nimpute=2 round=1 . 0.5 min=0 max=10 20; var a b c; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.roundUnit[0], 1);
         // A "." in ROUND= leaves that variable's unit as NaN, and MAX= with two values leaves c's
         // maximum as NaN.
         EXPECT_TRUE(std::isnan(rs.opt.roundUnit[1]));
         EXPECT_EQ(rs.opt.roundUnit[2], 0.5);
         EXPECT_EQ(rs.opt.minimumBound[2], 0);
         EXPECT_EQ(rs.opt.maximumBound[1], 20);
         EXPECT_TRUE(std::isnan(rs.opt.maximumBound[2]));
         EXPECT_EQ(rs.opt.nBoundOptions, 3);
       },
       ""},
      {"roundNotPositive", "proc vu data=d nimpute=2 round=0; run;",
       [](const record::RunState& rs) {
         // ROUND=0 is stored as NaN, and its note raises the return code to 4.
         EXPECT_TRUE(std::isnan(rs.opt.roundUnit[0]));
         EXPECT_EQ(rs.returnCode, 4);
       },
       "A ROUND= value that is not positive is ignored."},
      {"transform",
       "proc vu data=d nimpute=2; var a b c; transform log(a c) exp(c) boxcox(b / lambda=0); run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.transformCount, 1);
         // a and b end with kind 2, the LOG kind; c is named in both LOG and EXP and ends with
         // kind 1.
         EXPECT_EQ(rs.opt.transformKind[0], 2);
         EXPECT_EQ(rs.opt.transformKind[1], 2);  // BOXCOX with LAMBDA=0 is LOG
         EXPECT_EQ(rs.opt.transformKind[2], 1);
         EXPECT_EQ(std::string(rs.opt.transformListText, rs.opt.transformListLength),
                   "Transformed Variables: a b c");
       },
       ""},
      {"chainsAndPrior",
       "proc vu data=d nimpute=2; mcmc chain=multiple prior=ridge=0.5 start=dist; run;",
       [](const record::RunState& rs) {
         // CHAIN=MULTIPLE with START=DIST keeps initTableEveryChain at 1, while CHAIN=MULTIPLE
         // alone, in the multipleChainsFromValues row, gives 0.
         EXPECT_EQ(rs.opt.multipleChains, 1);
         EXPECT_EQ(rs.opt.priorKind, record::PriorOption::kRidge);
         EXPECT_EQ(rs.opt.priorRidge, 0.5);
         EXPECT_EQ(rs.opt.startDist, 1);
         EXPECT_EQ(rs.opt.initTableEveryChain, 1);
       },
       ""},
      {"imputeMonotoneRules",
       "proc vu data=d nimpute=2; var a b c; mcmc impute=monotone prior=ridge=1 start=dist; run;",
       [](const record::RunState& rs) {
         // IMPUTE=MONOTONE overrides both the RIDGE prior and START=DIST; each override writes a
         // note, so the return code is 4.
         EXPECT_EQ(rs.opt.imputeMonotone, 1);
         EXPECT_EQ(rs.opt.priorKind, record::PriorOption::kJeffreys);
         EXPECT_EQ(rs.opt.startDist, 0);
         EXPECT_EQ(rs.returnCode, 4);
       },
       "START=DIST cannot be used with IMPUTE=MONOTONE; START=VALUE is used."},
      {"inestConflicts", "proc vu data=d; var a b c; mcmc inest=est chain=multiple nbiter=5; run;",
       [](const record::RunState& rs) {
         // INEST= turns EM off (emMode 0), and its notes raise the return code to 4.
         EXPECT_EQ(rs.sets.useInest, 1);
         EXPECT_EQ(rs.opt.emMode, 0);
         EXPECT_EQ(rs.returnCode, 4);
       },
       "The CHAIN= option is ignored when INEST= is given."},
      {"initialInputCov", "proc vu data=d nimpute=2; var a b c; mcmc initial=input=cov; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.sets.useInitInput, record::InitInput::kCov);
         // The getter is set once the COV input is accepted; for the EST input in the next row the
         // setter stays 0 and the input is marked as dropped.
         EXPECT_NE(rs.sets.initInputGet, 0u);
         EXPECT_EQ(rs.opt.initTableEveryChain, 1);
       },
       ""},
      {"initialInputOtherType", "proc vu data=d nimpute=2; var a b c; mcmc initial=input=est; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.sets.useInitInput, record::InitInput::kDropped);
         EXPECT_EQ(rs.sets.initInputSet, 0u);
         EXPECT_EQ(rs.returnCode, 4);
       },
       "The INITIAL=INPUT= data set has the type EST, not CORR or COV; it is not used."},
      {"priorInputCov", "proc vu data=d nimpute=2; var a b c; mcmc prior=input=cov; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.priorKind, record::PriorOption::kInputCov);
       },
       ""},
      {"minmaxiter", "proc vu data=d nimpute=2 minmaxiter=7; run;",
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.minMaxIter, 7); }, ""},
      // The remaining rows of the option tables, each through its keyword in the grammar.
      {"pctMissingDefaults", "proc vu data=d nimpute=pctmissing; run;",
       [](const record::RunState& rs) {
         // PCTMISSING leaves both NIMPUTE fields at -1, with the default bounds 5 and 50.
         EXPECT_EQ(rs.opt.nImputeGiven, -1);
         EXPECT_EQ(rs.opt.nImpute, -1);
         EXPECT_EQ(rs.opt.pctMissingMin, 5);
         EXPECT_EQ(rs.opt.pctMissingMax, 50);
         EXPECT_EQ(rs.returnCode, 0);  // no note 226
       },
       ""},
      {"pctMissingGiven", "proc vu data=d nimpute=pctmissing(min=10 max=11); run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.pctMissingMin, 10);
         EXPECT_EQ(rs.opt.pctMissingMax, 11);
       },
       ""},
      {"displayPatternNone", "proc vu data=d nimpute=2 displaypattern=none; run;",
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.displayPattern, 0); }, ""},
      {"namelen", "proc vu data=d nimpute=2 namelen=40; run;",
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.nameLen, 40); }, ""},
      {"singularAndAlpha", "proc vu data=d nimpute=2 singular=0.001 alpha=0.1; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.singular, 0.001);
         EXPECT_EQ(rs.opt.alpha, 0.1);
       },
       ""},
      {"theta0", "proc vu data=d nimpute=2 theta0=3; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.nMu0, 1);
         EXPECT_EQ(rs.opt.mu0[0], 3);
         // THETA0= gives one value that stands for every variable, so mu0[2] is 3 as well.
         EXPECT_EQ(rs.opt.mu0[2], 3);
       },
       ""},
      {"seedLargestPlusOne", "proc vu data=d nimpute=2 seed=2147483647; run;",
       [](const record::RunState& rs) {
         // 2147483647 is one past the accepted range, so it is replaced from the clock just like
         // 0, and the seed state starts from that same value.
         EXPECT_EQ(rs.opt.seedOption, 567250001);
         EXPECT_EQ(rs.opt.seedState, 567250001);
       },
       "The SEED= value 2147483647 is outside the range"},
      {"emCompleteCases", "proc vu data=d nimpute=2; em initial=cc maxiter=7 xconv=0.01; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.emInitialCc, 1);
         EXPECT_EQ(rs.opt.emMaxIter, 7);
         EXPECT_EQ(rs.opt.emConverge, 0.01);
         // INITIAL=CC sets emInitialCc, and with NIMPUTE=2 the EM statement alone gives emMode 1.
         EXPECT_EQ(rs.opt.emMode, 1);
       },
       ""},
      {"emAvailableCasesR", "proc vu data=d nimpute=2; var a b c; em initial=ac(r=0.3); run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.emInitialCc, 0);
         EXPECT_EQ(rs.opt.emInitialR, 0.3);
       },
       ""},
      {"initialEm",
       "proc vu data=d nimpute=2; "
       "mcmc initial=em(maxiter=30 converge=0.01 bootstrap=0.5) nbiter=7 niter=3; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.initEmMaxIter, 30);
         EXPECT_EQ(rs.opt.initEmConverge, 0.01);
         EXPECT_EQ(rs.opt.useBootstrap, 1);
         EXPECT_EQ(rs.opt.bootstrapFraction, 0.5);
         EXPECT_EQ(rs.opt.nbIter, 7);
         EXPECT_EQ(rs.opt.nIter, 3);
         // A BOOTSTRAP= fraction makes the set-up allocate the bootstrap mean array.
         EXPECT_FALSE(rs.stats.bootstrapMean.empty());
       },
       ""},
      {"explicitDefaults",
       "proc vu data=d nimpute=2; mcmc chain=single prior=jeffreys start=value impute=full; run;",
       [](const record::RunState& rs) {
         // Writing the defaults explicitly gives the same switches as leaving them out.
         EXPECT_EQ(rs.opt.multipleChains, 0);
         EXPECT_EQ(rs.opt.priorKind, record::PriorOption::kJeffreys);
         EXPECT_EQ(rs.opt.startDist, 0);
         EXPECT_EQ(rs.opt.imputeMonotone, 0);
         EXPECT_EQ(rs.opt.initTableEveryChain, 1);
       },
       ""},
      {"multipleChainsFromValues", "proc vu data=d nimpute=2; mcmc chain=multiple; run;",
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.initTableEveryChain, 0); }, ""},
      // Regression: with no imputations the series were sized shorter than what a chain writes.
      {"noImputationsNoPlots", "proc vu data=d nimpute=0; mcmc plots=(trace acf) nbiter=5; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.plot.nTracePlots + rs.plot.nAcfPlots, 0);
         EXPECT_EQ(rs.plot.seriesLength, 0);
       },
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    expect_set_up(c.zStatements, c.check, c.zNote);
  }
}

// Every option that INEST= makes pointless gets its note 661/209, and the return code is 4.
TEST(SetupProgram, InestNotesEveryIgnoredOption) {
  // Every option that INEST= makes pointless is written on purpose, so that each one is noted.
  const ProgramRun run = run_statements(
      "proc vu data=d nimpute=3 singular=0.01; var a b c; "
      "mcmc inest=est nbiter=5 niter=3 chain=single initial=em prior=jeffreys start=value; run;",
      [](record::RunState& rs) {
        EXPECT_EQ(rs.sets.useInest, 1);
        EXPECT_EQ(rs.returnCode, 4);
      });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  for (const char* zOption :
       {"NIMPUTE=", "NBITER=", "NITER=", "CHAIN=", "INITIAL=", "PRIOR=", "START=", "SINGULAR="}) {
    SCOPED_TRACE(zOption);
    // The note text is built from the option name, for example "The NBITER= option is ignored when
    // INEST= is given."
    EXPECT_TRUE(has(run.log, std::string("The ") + zOption +
                                 " option is ignored when INEST= is "
                                 "given."))
        << run.log;
  }
}

// The EM statement's OUTITER= kinds and the MCMC kinds not covered below; the data set is
// defined.
TEST(SetupProgram, MoreOutiterSwitches) {
  struct Case {
    const char* zStatements;
    std::function<void(const record::RunState&)> check;
  };
  const Case kCases[] = {
      {"proc vu data=d nimpute=2; em outiter=it; run;",
       [](const record::RunState& rs) {
         // OUTITER without kinds switches on the mean rows only.
         EXPECT_EQ(rs.opt.emOutiterMean, 1);
         EXPECT_EQ(rs.opt.emOutiterCov, 0);
       }},
      {"proc vu data=d nimpute=2; em outiter(cov)=it; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.emOutiterMean, 0);
         EXPECT_EQ(rs.opt.emOutiterCov, 1);
       }},
      {"proc vu data=d nimpute=2; em outiter(cov mean)=it; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.emOutiterMean, 1);
         EXPECT_EQ(rs.opt.emOutiterCov, 1);
       }},
      {"proc vu data=d nimpute=2; mcmc outiter(std lr_post)=it; run;",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.outiterMean, 0);
         EXPECT_EQ(rs.opt.outiterStd, 1);
         EXPECT_EQ(rs.opt.outiterLrPost, 1);
         EXPECT_EQ(rs.opt.emMode, -1);  // the likelihood rows need EM
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zStatements);
    // The row's statements are passed whole, so the trace names the row by its text.
    const ProgramRun run = run_statements(c.zStatements);
    EXPECT_FALSE(run.exitCode.has_value()) << run.log;
    c.check(*run.pRs);
  }
}

// OUTITER= kinds; the OUTITER= data set is defined.
TEST(SetupProgram, OutiterSwitches) {
  struct Case {
    const char* zKinds;
    int mean, cov, lr, wlf;
  };
  // The expected switches for each kind list; "" is the bare keyword, which means the mean rows
  // only.
  const Case kCases[] = {{"", 1, 0, 0, 0},
                         {"(cov)", 0, 1, 0, 0},
                         {"(cov mean)", 1, 1, 0, 0},
                         {"(lr wlf)", 0, 0, 1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zKinds);
    const ProgramRun run = run_statements(std::string("proc vu data=d nimpute=2; mcmc outiter") +
                                          c.zKinds + "=it; run;");
    EXPECT_FALSE(run.exitCode.has_value()) << run.log;
    // The OUTITER= data set is opened for output whatever kinds are listed.
    EXPECT_NE(run.pRs->sets.outiterPut, 0u);
    EXPECT_EQ(run.pRs->opt.outiterMean, c.mean);
    EXPECT_EQ(run.pRs->opt.outiterCov, c.cov);
    EXPECT_EQ(run.pRs->opt.outiterLr, c.lr);
    EXPECT_EQ(run.pRs->opt.outiterWlf, c.wlf);
  }
}

TEST(SetupProgram, VariableListErrors) {
  // Rows with no exit code run to their end and are judged by their log text alone.
  const EndCase kCases[] = {
      {"oneVariable", "proc vu data=d; var a; run;", 1008,
       "At least two analysis variables are needed; only one is available."},
      {"varTwice", "proc vu data=d; var a b a; fcs; run;", 3000,
       "A variable is listed more than once in the VAR statement: a."},
      {"methodsDropped", "proc vu data=d; var a b c; mcmc; monotone; fcs; run;", std::nullopt,
       "The MCMC statement cannot be used together with the FCS statement; the MCMC statement is "
       "ignored."},
      {"classWithMcmc", "proc vu data=d; var a b c; class c; mcmc; run;", 1008,
       "The CLASS statement cannot be used with the MCMC method."},
      {"classNotAnalysed", "proc vu data=d; var a b; class c; fcs; run;", 1008,
       "CLASS variable c is not an analysis variable: list it in the VAR statement."},
      {"characterNotClass", "proc vu data=d; var a b s; fcs; run;", 1008,
       "Variable s is a character variable. If it should hold numbers, correct its cells that are "
       "not "
       "numbers (a message on reading the data set names the first); otherwise list it in the "
       "CLASS "
       "statement."},
      // Under MCMC the CLASS statement is itself an error: the advice is FCS or MONOTONE.
      {"characterUnderMcmc", "proc vu data=d; var a b s; run;", 1008,
       "Variable s is a character variable, which the MCMC method cannot impute and a CLASS "
       "statement cannot bring in under it. If it should hold numbers, correct its cells that are "
       "not numbers (a message on reading the data set names the first); otherwise leave it out "
       "of the VAR statement, or impute with an FCS or MONOTONE statement and list it in the "
       "CLASS statement."},
      {"fcsWithoutVar", "proc vu data=d; fcs; run;", 1008,
       "The FCS statement needs a VAR statement."},
      {"monotoneWithoutVar", "proc vu data=d; monotone; run;", 1008,
       "The MONOTONE statement needs a VAR statement."},
      {"fcsSetsUp", "proc vu data=d; var a b c; class c; fcs; run;", std::nullopt,
       "NIMPUTE= was not given"},
      {"noDataSet", "proc vu; run;", 1008, "No input data set is available"},
  };
  for (const EndCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    // These rows run in the default template mode.
    expect_outcome(c.zStatements, c.exitCode, c.zText);
  }
}

// Regression: under MCMC the dropped MNAR statement left its selection-only variables (c here)
// in the analysis with unflagged missing values.
// The same fault is checked at the list stage in SetupLists; this one goes through the parse.
// Without a MONOTONE or FCS statement MCMC is only the default, and the warning says that the
// MNAR statement needs one of them; with an MCMC statement it names the conflict.
TEST(SetupProgram, MnarUnderMcmcGoesWithItsSelectionVariables) {
  // Both runs go through expect_set_up, so set-up must reach its end even though the MNAR
  // statement is dropped.
  expect_set_up("proc vu data=d nimpute=2; var a b; mnar model(a / modelobs=(c='1')); run;",
                setuptest::expect_mnar_dropped_with_its_selection_variables,
                setuptest::kMnarDroppedUnderDefaultMcmc);
  expect_set_up("proc vu data=d nimpute=2; var a b; mcmc; mnar model(a / modelobs=(c='1')); run;",
                setuptest::expect_mnar_dropped_with_its_selection_variables,
                setuptest::kMnarDroppedUnderMcmc);
}

TEST(SetupProgram, MoreMessagesFromStatements) {
  using rt::GraphicsMode;
  struct Case {
    const char* zName;
    const char* zStatements;
    GraphicsMode graphics;
    std::optional<int> exitCode;
    const char* zText;
  };
  // The graphics mode is chosen per row, because the TIMEPLOT and PLOTS= notes depend on it.
  const Case kCases[] = {
      // c is selected on, so it is an analysis variable: the list stage accepts it, and set-up
      // runs to its end.
      {"classSelected",
       "proc vu data=d; var a b; class c; fcs; mnar model(a / modelobs=(c='1')); run;",
       GraphicsMode::kTemplate, std::nullopt, "imputations are made"},
      {"inestWithFreq", "proc vu data=d; var a b c; freq a; mcmc inest=est; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "The FREQ statement is ignored when INEST= is given."},
      {"freqCharacter", "proc vu data=d; var a b c; freq s; run;", GraphicsMode::kTemplate, 1008,
       "The FREQ variable s is a character variable; it must be numeric."},
      {"roundTooMany", "proc vu data=d nimpute=2 round=1 1 1 1 1; var a b c; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "ROUND= has 5 values for 3 analysis variables; the last 2 values are ignored."},
      {"maximumTooMany", "proc vu data=d nimpute=2 maximum=9 9 9 9; var a b c; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "MAXIMUM= has 4 values for 3 analysis variables; the last 1 values are ignored."},
      {"mu0TooMany", "proc vu data=d nimpute=2 mu0=0 0 0 0; var a b c; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "MU0= has 4 values for 3 analysis variables; the last 1 values are ignored."},
      {"inestWithoutType", "proc vu data=d nimpute=2; var a b c; mcmc inest=d; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "The INEST= data set has the type (none), not EST; it is not used, and the chain draws the "
       "imputations from the data instead. If it holds parameter sets (as OUTEST= writes them, or "
       "a copy of them without its metadata), give its type: inest=D(type=est)."},
      {"dataTyped", "proc vu data=est nimpute=2; var a b; run;", GraphicsMode::kTemplate,
       std::nullopt, "The input data set has the type EST; it is read as ordinary data."},
      {"priorWithImputeMonotone",
       "proc vu data=d nimpute=2; var a b c; mcmc impute=monotone prior=ridge=1; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "The RIDGE and INPUT priors cannot be used with IMPUTE=MONOTONE; the Jeffreys prior is "
       "used."},
      {"timeplotUnderTemplates", "proc vu data=d nimpute=2; mcmc timeplot; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "The TIMEPLOT option is ignored when output-delivery graphics are enabled; use PLOTS=."},
      {"plotsUnderDevice", "proc vu data=d nimpute=2; mcmc plots=trace; run;",
       GraphicsMode::kDevice, std::nullopt,
       "Output-delivery graphics are not enabled; the PLOTS= option is ignored."},
      {"plotsUnderNoprint", "proc vu data=d nimpute=2 noprint; mcmc plots=trace; run;",
       GraphicsMode::kTemplate, std::nullopt, "Plots are not produced when NOPRINT is given."},
      {"plotsWithoutRequest", "proc vu data=d nimpute=2; mcmc plots; run;", GraphicsMode::kTemplate,
       std::nullopt, "The PLOTS option was given without a plot request; no plots are produced."},
      {"plotsNoneWithOthers", "proc vu data=d nimpute=2; mcmc plots=(none trace); run;",
       GraphicsMode::kTemplate, std::nullopt, "PLOTS=NONE was given together with other plot"},
      {"inestByDiffers", "proc vu data=d; by s a; var b c; mcmc inest=est; run;",
       GraphicsMode::kTemplate, std::nullopt,
       "The BY variables of the INEST= data set differ from those of the input data set"},
      {"covNameMisspelt", "proc vu data=d nimpute=2; mcmc plots=acf(cov(a*bb)); run;",
       GraphicsMode::kTemplate, 1008, "Variable bb in TIMEPLOT(COV) is not an analysis variable."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    expect_outcome(c.zStatements, c.exitCode, c.zText, c.graphics);
  }
}

// Regression: a refused allocation ended the run with exit code 1012 in some set-up paths and
// 1016 in others. Every allocation of a set-up that reaches the sequential models and MNAR is
// refused in turn: whenever the log says that memory ran out, the exit code is 1016, except for
// the effect parser's memory, which its rules count as a host resource (1012, now with the
// message that names it).
TEST(SetupProgram, EveryRefusedAllocationEndsTheRunWith1016) {
  // The program reaches FCS with PMM and regression models and an MNAR adjustment, so refusals
  // also hit those set-up paths.
  const char* const zProgram =
      "proc vu data=d5 nimpute=2 seed=1; var a b c; fcs regpmm(a / k=2) reg(b c);"
      " mnar adjust(a / shift=1); run;";
  int nOutOfMemory = 0;
  // n is the allocation of the step that gets refused, counted from 1; the 5000 bound only stops
  // the loop if set-up never finishes.
  for (int64_t n = 1; n < 5000; ++n) {
    const ProgramRun run = run_statements(zProgram, nullptr, rt::GraphicsMode::kTemplate, n);
    // A run with no exit code never reached its n-th allocation, and every larger n would do the
    // same.
    if (!run.exitCode.has_value()) break;  // set-up made fewer than n allocations
    // Refusals that end the run with some other message are not checked here.
    if (!has(run.log, "Out of memory")) continue;
    ++nOutOfMemory;
    SCOPED_TRACE(n);
    const bool bParser = has(run.log, "Out of memory for the effect parser: ");
    // The effect parser's out-of-memory message is the only case that expects 1012; every other
    // out-of-memory case must be 1016.
    EXPECT_EQ(run.exitCode, bParser ? 1012 : 1016) << run.log;
  }
  // Guards against a loop that stops too early: more than 10 refusals must have reached the
  // out-of-memory path.
  EXPECT_GT(nOutOfMemory, 10);
}

// A host double of xcopen that refuses the third member.
int (*gRealXcopen)(host::Handle*, const host::UtilityOpenRequest*) = nullptr;
// Counts the calls that reach the double; the test resets it before its step.
int gOpened = 0;
int xcopen_third_fails(host::Handle* pHandle, const host::UtilityOpenRequest* pRequest) {
  // The third call returns -1 without calling the real routine, and every other call is passed on
  // to it.
  if (++gOpened == 3) return -1;
  return gRealXcopen(pHandle, pRequest);
}

TEST(SetupProgram, AUtilityMemberThatCannotBeOpenedEndsTheRun) {
  ProgramData folder;
  vutest::HostFixture host(library_at(folder));
  // The test swaps slot 1 of this entry in the host anchor's service vector for the double and
  // keeps the original in gRealXcopen, so the double can forward to it.
  host::ServiceRoutine* aSlot = host.session().image().anchor()->aVector[48];
  gRealXcopen = reinterpret_cast<int (*)(host::Handle*, const host::UtilityOpenRequest*)>(aSlot[1]);
  aSlot[1] = reinterpret_cast<host::ServiceRoutine>(&xcopen_third_fails);
  // Reset so that the count starts with this step's opens.
  gOpened = 0;
  auto pRs = std::make_unique<record::RunState>();
  const auto exitCode = host.in_step(
      [&] {
        frame::xinit();
        frame::vupinit(*pRs);
      },
      "vu data=d nimpute=2;");
  // A utility open that fails ends the run with 1012, not the 1016 used for memory.
  EXPECT_EQ(exitCode, 1012);
  EXPECT_TRUE(has(host.log(), "A utility file of the procedure cannot be opened.")) << host.log();
}

TEST(SetupProgram, NoNumericVariableLeft) {
  ProgramData folder;
  // t holds only character variables, so no numeric analysis variable is left.
  folder.write("t.csv", "s,t\nx,y\n");
  vutest::HostFixture host(library_at(folder));
  // Runs the whole program instead of one step, so the exit code is read from the log text.
  const rt::ProgramOutcome outcome = host.program("proc vu data=t; run;");
  EXPECT_NE(outcome.status, 0);
  EXPECT_TRUE(has(host.log(), "No analysis variable is available.")) << host.log();
  EXPECT_TRUE(has(host.log(), "exit code 1008")) << host.log();
}

// Three analysis variables under MCMC: one pattern word (place values 4, 2, 1), a record of
// 24 + 8 + 24 bytes, and the WORK members that MCMC uses.
TEST(SetupProgram, RecordLayoutAndUtilityMembers) {
  std::set<std::string> aMember;
  const ProgramRun run =
      run_statements("proc vu data=d nimpute=2; run;", [&](record::RunState& rs) {
        EXPECT_EQ(rs.rec.nPatternWords, 1);
        EXPECT_EQ(rs.rec.patternBitValues[0], 4);
        EXPECT_EQ(rs.rec.patternBitValues[2], 1);
        EXPECT_EQ(rs.rec.recordLength, 56);
        EXPECT_EQ(rs.rec.recordPadding, 0);
        EXPECT_NE(rs.files.fileData, 0u);
        EXPECT_NE(rs.files.fileOut, 0u);
        // Plain MCMC opens no monotone member and no plot member, so both handles stay 0.
        EXPECT_EQ(rs.files.fileMon1, 0u);
        EXPECT_EQ(rs.files.filePlots, 0u);
        // The WORK members are listed while the step is alive, leaving out the folder's lock file.
        for (const auto& entry :
             std::filesystem::directory_iterator(rt::current_session().work_folder())) {
          if (entry.path().filename() == rt::kFolderLockName) continue;
          aMember.insert(entry.path().filename().string());
        }
      });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  const std::set<std::string> kWant = {"vupdata.utility", "vupdat1.utility", "vupdats.utility",
                                       "vupmiss.utility", "vupmis1.utility", "vupsort.utility",
                                       "vupsout.utility", "vuptemp.utility", "vupout.utility"};
  // The set must match exactly: no member may be missing and no extra member may appear.
  EXPECT_EQ(aMember, kWant);
}

// "MCMC PLOTS=ACF(COV(a*b c)) NIMPUTE=5": the covariance of a and b, the variance of c, and
// series of 5 + 200 + 4 x 100 iterations.
TEST(SetupProgram, AcfPlotsOfACovarianceList) {
  const ProgramRun run = run_statements(
      "proc vu data=d nimpute=5; mcmc plots=acf(cov(a*b c)); run;", [](record::RunState& rs) {
        EXPECT_EQ(rs.plot.graphicsMode, record::GraphicsMode::kDelivery);
        EXPECT_EQ(rs.plot.nTracePlots, 0);
        ASSERT_EQ(rs.plot.nAcfPlots, 2);
        EXPECT_EQ(rs.plot.seriesLength, 605);
        EXPECT_EQ(rs.plot.nLagPlusOne, 21);
        // These are the same packed indices, 1 and 5, as in the node-level plot test, now reached
        // from the parsed statement.
        EXPECT_EQ(rs.plot.acfPlots->usedIndex, 1);
        EXPECT_EQ(rs.plot.acfPlots->pNext->usedIndex, 5);
        EXPECT_EQ(rs.files.filePlots, 0u);  // only ACF plots: no VUPPLOTS
      });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
}

TEST(SetupProgram, DeviceGraphicsDefaults) {
  // The same defaults as the node-level device test, this time reached through the parse in device
  // mode.
  const ProgramRun run = run_statements(
      "proc vu data=d nimpute=5; mcmc timeplot acfplot; run;",
      [](record::RunState& rs) {
        const record::RunPlots& p = rs.plot;
        EXPECT_EQ(p.graphicsMode, record::GraphicsMode::kDevice);
        EXPECT_EQ(p.nTracePlots, 3);
        EXPECT_EQ(p.nAcfPlots, 3);
        EXPECT_EQ(std::string(p.timeplotTitle, p.timeplotTitleLength), "Trace Plot");
        EXPECT_EQ(std::string(p.acfTitle, p.acfTitleLength),
                  "Autocorrelation Plot with Confidence Limits");
        EXPECT_EQ(std::string(p.timeplotSymbol, 8), "POINT   ");
        EXPECT_EQ(std::string(p.acfSymbol, 8), "STAR    ");
        EXPECT_EQ(std::string(p.acfNeedleColour, 16), "BLACK           ");
        EXPECT_EQ(p.acfConfLine, 3);
        EXPECT_EQ(std::string(p.goutSpec.zCatalog, p.goutSpec.nLen), "GSEG");
        EXPECT_NE(rs.files.filePlots, 0u);  // trace plots: VUPPLOTS is open
      },
      rt::GraphicsMode::kDevice);
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
}

TEST(SetupProgram, SysrandomHoldsTheSeed) {
  ProgramData folder;
  vutest::HostFixture host(library_at(folder));
  const rt::ProgramOutcome outcome =
      host.program("proc vu data=d5 nimpute=2 seed=424242; run; %put seed is &sysrandom;");
  EXPECT_EQ(outcome.status, 0) << host.log();
  // The %put text may land in the log or in the listing, so both are searched.
  EXPECT_TRUE(has(host.log() + host.listing(), "seed is 424242")) << host.log();
}

}  // namespace
