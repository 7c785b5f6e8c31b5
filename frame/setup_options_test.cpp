// Options, defaults and checks of the set-up, over statement nodes built by hand: slot and flag
// numbers are those the grammar gives each option.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "frame/setup_support.h"
#include "frame/test_support_setup.h"

namespace {

using frame::grammar::TransformSlot;
using frame::grammar::VuFlag;
using frame::grammar::VuSlot;

using setuptest::has;
using setuptest::TestNode;
using setuptest::var_list;

// With no options and a three-variable VAR list, the run must go on with these stock values: 25
// imputations both in effect and as given, and no bound options. The other cases in this file are
// measured against these values.
TEST(SetupOptions, DefaultsOfAPlainMcmcRun) {
  TestNode vu;
  auto data = setuptest::numeric_data({"a", "b", "c"});
  // The lambda gets the RunState only when the stages let the run go on. ChecksThatEndTheRun
  // relies on this by failing inside the lambda.
  setuptest::expect_stages(vu, var_list({1, 2, 3}), data, [](record::RunState& rs) {
    EXPECT_EQ(rs.methods.useMcmc, 1);
    EXPECT_EQ(rs.opt.nImpute, 25);
    EXPECT_EQ(rs.opt.nImputeGiven, 25);
    EXPECT_EQ(rs.opt.nbIter, 200);
    EXPECT_EQ(rs.opt.nIter, 100);
    EXPECT_EQ(rs.opt.singular, 1e-8);
    EXPECT_EQ(rs.opt.alpha, 0.05);
    EXPECT_EQ(rs.opt.emMode, 0);
    EXPECT_EQ(rs.opt.displayPattern, 2);
    EXPECT_EQ(rs.opt.initTableEveryChain, 1);
    EXPECT_EQ(rs.opt.nBoundOptions, 0);
    // A NaN roundUnit marks a position without a ROUND= value. Without MU0=, mu0 holds 0, checked
    // here at the last of the three positions.
    EXPECT_TRUE(std::isnan(rs.opt.roundUnit[0]));
    EXPECT_EQ(rs.opt.mu0[2], 0);
    // divisorKey is compared as eight raw characters, trailing blanks included. This is the same
    // fixed width as the item keywords such as "LOG     " used below.
    EXPECT_EQ(std::string(rs.opt.divisorKey, 8), "DF      ");
    EXPECT_EQ(rs.returnCode, 0);
  });
}

// Checks that end the run: the message and the exit code of each.
TEST(SetupOptions, ChecksThatEndTheRun) {
  // Each row holds one failing option set. build fills the statement node, exitCode and zText are
  // the expected outcome, and zText only has to occur somewhere in the log.
  struct Case {
    const char* zName;
    std::function<void(TestNode&)> build;
    // False only in the rows whose message is about a missing VAR statement, so those checks are
    // reached with no VAR list.
    bool bVar;
    int exitCode;
    const char* zText;
  };
  // Paired with rows of ValuesInEffect, these rows fix the bounds. SINGULAR= 0 and 1 both fail
  // while 0.001 passes. PCTMISSING MIN=MAX=10 fails while 10 and 11 pass. BOOTSTRAP=0 fails while
  // 1.5 passes. R=-0.5 fails while -0.49 passes.
  const Case kCases[] = {
      {"singularZero", [](TestNode& n) { n.number(VuSlot::kSingular, 0); }, true, 3000,
       "The SINGULAR= value must be greater than 0 and less than 1."},
      {"singularOne", [](TestNode& n) { n.number(VuSlot::kSingular, 1); }, true, 3000, "SINGULAR="},
      {"alphaNegative", [](TestNode& n) { n.number(VuSlot::kAlpha, -0.1); }, true, 3000, "ALPHA="},
      {"emConverge", [](TestNode& n) { n.flag(VuFlag::kEm).number(VuSlot::kEmConverge, 2); }, true,
       3000, "CONVERGE="},
      {"initEmConverge", [](TestNode& n) { n.number(VuSlot::kInitialEmConverge, 0); }, true, 3000,
       "CONVERGE="},
      {"pctMissingEqual",
       [](TestNode& n) {
         // Equal MIN= and MAX= values must end the run, so the required order is strictly greater,
         // not greater-or-equal.
         n.flag(VuFlag::kPctMissing)
             .number(VuSlot::kPctMissingMin, 10)
             .number(VuSlot::kPctMissingMax, 10);
       },
       true, 3000, "MAX= value must be greater than its MIN="},
      {"seedTooLarge", [](TestNode& n) { n.number(VuSlot::kSeed, 9007199254740992.0); }, true, 3000,
       "must be less than 9007199254740992"},
      {"bootstrapZero",
       [](TestNode& n) {
         // Both the BOOTSTRAP flag and its value flag are set, so the 0 counts as a given
         // fraction. With the flag alone, ValuesInEffect expects the default 0.75.
         n.flag(VuFlag::kBootstrap).flag(VuFlag::kBootstrapValue).number(VuSlot::kBootstrap, 0);
       },
       true, 3000, "BOOTSTRAP= value must be greater than 0"},
      {"ridgeOfR", [](TestNode& n) { n.flag(VuFlag::kEm).number(VuSlot::kEmInitialR, -0.5); }, true,
       3000, "R= value of INITIAL=AC"},
      {"imputeMonotoneWithoutVar", [](TestNode& n) { n.flag(VuFlag::kImputeMonotone); }, false,
       1008, "IMPUTE=MONOTONE needs a VAR statement"},
      {"mu0ListWithoutVar",
       [](TestNode& n) {
         // Two MU0= values form a list, and a list must be matched against a VAR statement. A
         // single value (mu0Single below) is instead copied to every variable.
         n.numbers(VuSlot::kMu0, {1, 2});
       },
       false, 3000, "A list of MU0= values needs a VAR statement"},
      {"roundListWithoutVar",
       [](TestNode& n) {
         n.numbers(VuSlot::kRound, {1, 2});
       },
       false, 3000, "ROUND= values"},
      {"minimumListWithoutVar",
       [](TestNode& n) {
         // The MINIMUM= and MAXIMUM= lists end with 1008, while the MU0= and ROUND= lists end with
         // 3000. So the exit code depends on the option, not only on the kind of check.
         n.numbers(VuSlot::kMinimum, {1, 2});
       },
       false, 1008, "MINIMUM= values"},
      {"maximumListWithoutVar",
       [](TestNode& n) {
         n.numbers(VuSlot::kMaximum, {1, 2});
       },
       false, 1008, "MAXIMUM= values"},
      {"maximumNotAboveMinimum",
       [](TestNode& n) { n.numbers(VuSlot::kMinimum, {5}).numbers(VuSlot::kMaximum, {5}); }, true,
       1008, "MAXIMUM= value 5 is not greater than the MINIMUM= value 5"},
      {"nimputeBeyondItsField", [](TestNode& n) { n.number(VuSlot::kNimpute, 3e9); }, true, 3000,
       "The NIMPUTE= value is too large"},
      {"nbiterBeyondItsField", [](TestNode& n) { n.number(VuSlot::kNbiter, 1e12); }, true, 3000,
       "NBITER="},
      {"niterBeyondItsField", [](TestNode& n) { n.number(VuSlot::kNiter, 1e300); }, true, 3000,
       "NITER="},
      {"maxiterBeyondItsField", [](TestNode& n) { n.number(VuSlot::kEmMaxIter, 2147483648.0); },
       true, 3000, "MAXITER="},
      {"minmaxiterBeyondItsField", [](TestNode& n) { n.number(VuSlot::kMinMaxIter, 1e10); }, true,
       3000, "MINMAXITER="},
      {"nlagBeyondItsField",
       [](TestNode& n) {
         // NLAG= is set under the PLOTS, plots-request and ACF flags. Even 2147483647, which fits
         // a 32-bit int, must be refused. The same value given to NIMPUTE= passes its field check
         // and ends the run only later, at the estimates allocation.
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kAcf)
             .number(VuSlot::kAcfNlag, 2147483647.0);
       },
       true, 3000, "NLAG="},
      {"estimatesOverflow", [](TestNode& n) { n.number(VuSlot::kNimpute, 2147483647.0); }, true,
       1016,
       "Out of memory for the estimates of the imputations: the system cannot give "
       "103,079,215,056 bytes"},
  };
  // Every row must end the run before the check lambda is reached, since that lambda fails the
  // test. In estimatesOverflow the expected byte count, 103,079,215,056, is exactly 48 ×
  // 2147483647 and lies beyond 32-bit range, so the size must reach the message unwrapped.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // The field rows sit just past their limits. NIMPUTE=3e9 and MAXITER=2147483648 are beyond
    // 2147483647, and NBITER=1e12, NITER=1e300 and MINMAXITER=1e10 are far beyond it.
    const auto run = setuptest::run_stages_on_abc(
        c.build, [](record::RunState&) { FAIL() << "run went on"; }, c.bVar);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
  }
}

// Each row builds an option set that lets the run go on and then checks the fields the set-up
// derived from it. build and check are paired by row, and the row name is traced on failure.
TEST(SetupOptions, ValuesInEffect) {
  struct Case {
    const char* zName;
    std::function<void(TestNode&)> build;
    std::function<void(const record::RunState&)> check;
  };
  const Case kCases[] = {
      {"nimputeGiven", [](TestNode& n) { n.number(VuSlot::kNimpute, 5); },
       [](const record::RunState& rs) {
         // Once NIMPUTE= is given, bNImputeDefaulted is 0. TheDefaultOfNimputeIsRemembered expects
         // 1 when it is absent.
         EXPECT_EQ(rs.opt.nImpute, 5);
         EXPECT_EQ(rs.opt.bNImputeDefaulted, 0);
       }},
      {"nimputeZero", [](TestNode& n) { n.number(VuSlot::kNimpute, 0); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.nImpute, 0); }},
      {"pctMissing",
       [](TestNode& n) {
         n.flag(VuFlag::kPctMissing)
             .number(VuSlot::kPctMissingMin, 10)
             .number(VuSlot::kPctMissingMax, 11);
       },
       [](const record::RunState& rs) {
         // PCTMISSING replaces the default 25 with -1 in both nImpute and nImputeGiven, and keeps
         // its MIN= and MAX= as given.
         EXPECT_EQ(rs.opt.nImpute, -1);
         EXPECT_EQ(rs.opt.nImputeGiven, -1);
         EXPECT_EQ(rs.opt.pctMissingMin, 10);
         EXPECT_EQ(rs.opt.pctMissingMax, 11);
       }},
      {"noprintClearsPrinting",
       [](TestNode& n) {
         // NOPRINT overrides every printing flag given with it. All switches read 0, and
         // displayPattern drops from its default 2 to 0. The next row shows that the same flags
         // without NOPRINT all read 1.
         n.flag(VuFlag::kNoPrint)
             .flag(VuFlag::kSimple)
             .flag(VuFlag::kEmItprint)
             .flag(VuFlag::kWlf)
             .flag(VuFlag::kInitialEmItprint)
             .flag(VuFlag::kDisplayInit);
       },
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.noPrint, 1);
         setuptest::expect_printing_switches(rs, 0);
         EXPECT_EQ(rs.opt.displayPattern, 0);
       }},
      {"printingWithoutNoprint",
       [](TestNode& n) {
         n.flag(VuFlag::kSimple)
             .flag(VuFlag::kEmItprint)
             .flag(VuFlag::kWlf)
             .flag(VuFlag::kInitialEmItprint)
             .flag(VuFlag::kDisplayInit);
       },
       [](const record::RunState& rs) { setuptest::expect_printing_switches(rs, 1); }},
      {"displayPatternNone", [](TestNode& n) { n.flag(VuFlag::kDisplayPatternNone); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.displayPattern, 0); }},
      {"displayPatternNomeansWins",
       [](TestNode& n) {
         // With both DISPLAYPATTERN flags set, the result is 1, the NOMEANS value, not the 0 that
         // NONE alone gives.
         n.flag(VuFlag::kDisplayPatternNone).flag(VuFlag::kDisplayPatternNoMeans);
       },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.displayPattern, 1); }},
      {"outiterAloneWritesMeans", [](TestNode& n) { n.data_set(VuSlot::kOutiter, 7); },
       [](const record::RunState& rs) {
         // An OUTITER= data set alone writes means only. COV alone writes covariances only, and
         // COV with MEAN writes both.
         EXPECT_EQ(rs.opt.outiterMean, 1);
         EXPECT_EQ(rs.opt.outiterCov, 0);
       }},
      {"outiterCovAlone",
       [](TestNode& n) { n.data_set(VuSlot::kOutiter, 7).flag(VuFlag::kOutiterCov); },
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.outiterMean, 0);
         EXPECT_EQ(rs.opt.outiterCov, 1);
       }},
      {"outiterCovAndMean",
       [](TestNode& n) {
         n.data_set(VuSlot::kOutiter, 7).flag(VuFlag::kOutiterCov).flag(VuFlag::kOutiterMean);
       },
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.outiterMean, 1);
         EXPECT_EQ(rs.opt.outiterCov, 1);
       }},
      {"outiterKindsWithoutOutiter",
       [](TestNode& n) { n.flag(VuFlag::kOutiterCov).flag(VuFlag::kOutiterLr); },
       [](const record::RunState& rs) {
         // Without an OUTITER= data set the kind flags have no effect: all three switches stay 0,
         // so their sum is 0.
         EXPECT_EQ(rs.opt.outiterCov + rs.opt.outiterLr + rs.opt.outiterMean, 0);
       }},
      {"outiterLrMakesEmSilent",
       [](TestNode& n) {
         n.data_set(VuSlot::kOutiter, 7)
             .flag(VuFlag::kOutiterLr)
             .flag(VuFlag::kOutiterLrPost)
             .flag(VuFlag::kOutiterWlf);
       },
       [](const record::RunState& rs) {
         // OUTITER LR output sets emMode to -1, as OUTEM= and EM under NOPRINT also do. An EM
         // statement alone gives 1, and no EM statement leaves the default 0.
         EXPECT_EQ(rs.opt.outiterLr, 1);
         EXPECT_EQ(rs.opt.outiterLrPost, 1);
         EXPECT_EQ(rs.opt.outiterWlf, 1);
         EXPECT_EQ(rs.opt.emMode, -1);
       }},
      {"emStatementPrinted", [](TestNode& n) { n.flag(VuFlag::kEm); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.emMode, 1); }},
      {"emStatementUnderNoprint", [](TestNode& n) { n.flag(VuFlag::kEm).flag(VuFlag::kNoPrint); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.emMode, -1); }},
      {"outemMakesEmSilent", [](TestNode& n) { n.data_set(VuSlot::kOutem, 9); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.emMode, -1); }},
      {"emOutiterCov",
       [](TestNode& n) {
         n.flag(VuFlag::kEm).data_set(VuSlot::kEmOutiter, 9).flag(VuFlag::kEmOutiterCov);
       },
       [](const record::RunState& rs) {
         // EM OUTITER follows the same rule as OUTITER: COV alone writes no means, and the data
         // set alone writes means.
         EXPECT_EQ(rs.opt.emOutiterMean, 0);
         EXPECT_EQ(rs.opt.emOutiterCov, 1);
       }},
      {"emOutiterDefaultMean",
       [](TestNode& n) { n.flag(VuFlag::kEm).data_set(VuSlot::kEmOutiter, 9); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.emOutiterMean, 1); }},
      {"emInitialCcIgnoresR",
       [](TestNode& n) {
         n.flag(VuFlag::kEm).flag(VuFlag::kEmInitialCc).number(VuSlot::kEmInitialR, -5);
       },
       [](const record::RunState& rs) {
         // Under INITIAL=CC the R= value is not range-checked. Here -5, far below the -0.5 that
         // ends the run in ChecksThatEndTheRun, leaves emInitialR at 0.
         EXPECT_EQ(rs.opt.emInitialCc, 1);
         EXPECT_EQ(rs.opt.emInitialR, 0);
       }},
      {"emInitialRInside",
       [](TestNode& n) { n.flag(VuFlag::kEm).number(VuSlot::kEmInitialR, -0.49); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.emInitialR, -0.49); }},
      {"chainMultiple", [](TestNode& n) { n.flag(VuFlag::kChainMultiple); },
       [](const record::RunState& rs) {
         // CHAIN=MULTIPLE turns initTableEveryChain from its default 1 to 0. The next row shows
         // that also setting the start-dist flag keeps it at 1.
         EXPECT_EQ(rs.opt.multipleChains, 1);
         EXPECT_EQ(rs.opt.initTableEveryChain, 0);
       }},
      {"chainMultipleWithDist",
       [](TestNode& n) { n.flag(VuFlag::kChainMultiple).flag(VuFlag::kStartDist); },
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.startDist, 1);
         EXPECT_EQ(rs.opt.initTableEveryChain, 1);
       }},
      {"startDistWithImputeMonotone",
       [](TestNode& n) { n.flag(VuFlag::kImputeMonotone).flag(VuFlag::kStartDist); },
       [](const record::RunState& rs) {
         // Under IMPUTE=MONOTONE the start-dist flag is dropped with returnCode left at 0. The
         // ridge prior below is also dropped there, but it raises returnCode to 4.
         EXPECT_EQ(rs.opt.startDist, 0);
         EXPECT_EQ(rs.returnCode, 0);
       }},
      {"ridgePrior", [](TestNode& n) { n.flag(VuFlag::kPriorRidge).number(VuSlot::kRidge, 0.5); },
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.priorKind, record::PriorOption::kRidge);
         EXPECT_EQ(rs.opt.priorRidge, 0.5);
       }},
      {"ridgeWithImputeMonotone",
       [](TestNode& n) {
         n.flag(VuFlag::kImputeMonotone).flag(VuFlag::kPriorRidge).number(VuSlot::kRidge, 0.5);
       },
       [](const record::RunState& rs) {
         // The prior falls back to Jeffreys, and the warning shows only through returnCode 4.
         EXPECT_EQ(rs.opt.priorKind, record::PriorOption::kJeffreys);
         EXPECT_EQ(rs.returnCode, 4);
       }},
      {"bootstrapDefault", [](TestNode& n) { n.flag(VuFlag::kBootstrap); },
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.useBootstrap, 1);
         // With the BOOTSTRAP flag alone the fraction is 0.75. A given value such as 1.5 is kept,
         // so values above 1 are allowed.
         EXPECT_EQ(rs.opt.bootstrapFraction, 0.75);
       }},
      {"bootstrapFraction",
       [](TestNode& n) {
         n.flag(VuFlag::kBootstrap).flag(VuFlag::kBootstrapValue).number(VuSlot::kBootstrap, 1.5);
       },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.bootstrapFraction, 1.5); }},
      {"initEm",
       [](TestNode& n) {
         n.flag(VuFlag::kInitialEm)
             .number(VuSlot::kInitialEmMaxIter, 30)
             .number(VuSlot::kInitialEmConverge, 0.01);
       },
       [](const record::RunState& rs) {
         // INITIAL EM values are kept as given. ChecksThatEndTheRun shows that CONVERGE=0 there
         // ends the run.
         EXPECT_EQ(rs.opt.initEmMaxIter, 30);
         EXPECT_EQ(rs.opt.initEmConverge, 0.01);
       }},
      {"singularInside", [](TestNode& n) { n.number(VuSlot::kSingular, 0.001); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.singular, 0.001); }},
      {"nbiterNiter", [](TestNode& n) { n.number(VuSlot::kNbiter, 7.9).number(VuSlot::kNiter, 3); },
       [](const record::RunState& rs) {
         // Iteration counts are truncated toward zero: NBITER=7.9 gives 7, not 8.
         EXPECT_EQ(rs.opt.nbIter, 7);
         EXPECT_EQ(rs.opt.nIter, 3);
       }},
      {"namelen", [](TestNode& n) { n.number(VuSlot::kNameLen, 40); },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.nameLen, 40); }},
      {"mu0Single", [](TestNode& n) { n.numbers(VuSlot::kMu0, {2.5}); },
       [](const record::RunState& rs) {
         // A single MU0= value is counted once (nMu0 is 1) but copied to every position, checked
         // here at 0 and 2.
         EXPECT_EQ(rs.opt.nMu0, 1);
         EXPECT_EQ(rs.opt.mu0[0], 2.5);
         EXPECT_EQ(rs.opt.mu0[2], 2.5);
       }},
      {"mu0ListShorter",
       [](TestNode& n) {
         n.numbers(VuSlot::kMu0, {1, 2});
       },
       [](const record::RunState& rs) {
         // A list shorter than the VAR list leaves the remaining positions at 0: {1, 2} over a, b,
         // c gives 1, 2, 0.
         EXPECT_EQ(rs.opt.mu0[0], 1);
         EXPECT_EQ(rs.opt.mu0[1], 2);
         EXPECT_EQ(rs.opt.mu0[2], 0);
       }},
      {"mu0ListLonger",
       [](TestNode& n) {
         // A longer list is cut to the VAR list: {1, 2, 3, 4} keeps 3 for c, and the 4 has no
         // variable.
         n.numbers(VuSlot::kMu0, {1, 2, 3, 4});
       },
       [](const record::RunState& rs) { EXPECT_EQ(rs.opt.mu0[2], 3); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    setuptest::expect_stages_on_abc(c.build, c.check);
  }
}

// When NIMPUTE= is not given, the default is used and bNImputeDefaulted records this as 1.
TEST(SetupOptions, TheDefaultOfNimputeIsRemembered) {
  TestNode vu;
  auto data = setuptest::numeric_data({"a", "b"});
  setuptest::expect_stages(vu, var_list({1, 2}), data,
                           [](record::RunState& rs) { EXPECT_EQ(rs.opt.bNImputeDefaulted, 1); });
}

// ROUND=, MINIMUM=, MAXIMUM= with a CLASS variable and its notes, on a FCS-free MCMC-free set-up
// is not possible (CLASS needs MONOTONE or FCS), so the bounds are read here through the options
// stage alone with the list maps set by hand.
TEST(SetupOptions, BoundsListsAndTheirNotes) {
  // Each row lists the expected round, minimum and maximum value for the three positions, the
  // returnCode, and a note the log must hold.
  struct Case {
    const char* zName;
    std::function<void(TestNode&)> build;
    std::vector<double> round, minimum, maximum;  // NaN: missing
    int returnCode;
    const char* zText;  // a note expected in the log, or ""
  };
  // m marks an entry expected to be missing. NaN never equals itself, so same() below matches NaN
  // with NaN explicitly.
  static const double m = std::nan("");
  const Case kCases[] = {
      {"roundList",
       [](TestNode& n) {
         // A ROUND= list may hold missing entries. Here position 1 gets no unit, while positions 0
         // and 2 get 1 and 0.5.
         n.numbers(VuSlot::kRound, {1, m, 0.5});
       },
       {1, m, 0.5},
       {m, m, m},
       {m, m, m},
       0,
       ""},
      {"roundSingleNegative",
       [](TestNode& n) { n.numbers(VuSlot::kRound, {-1}); },
       {m, m, m},
       {m, m, m},
       {m, m, m},
       4,
       "A ROUND= value that is not positive is ignored."},
      {"roundSingle",
       [](TestNode& n) { n.numbers(VuSlot::kRound, {0.1}); },
       {0.1, 0.1, 0.1},
       {m, m, m},
       {m, m, m},
       0,
       ""},
      {"minSingleMaxSingle",
       [](TestNode& n) { n.numbers(VuSlot::kMinimum, {0}).numbers(VuSlot::kMaximum, {10}); },
       {m, m, m},
       {0, 0, 0},
       {10, 10, 10},
       0,
       ""},
      {"minListMaxSingle",
       [](TestNode& n) {
         // The two-value MINIMUM= list fills positions 0 and 1 and leaves the third position
         // without a bound. The single MAXIMUM= 10 is copied to all three.
         n.numbers(VuSlot::kMinimum, {0, 5}).numbers(VuSlot::kMaximum, {10});
       },
       {m, m, m},
       {0, 5, m},
       {10, 10, 10},
       0,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::string zLog = setuptest::expect_stages_on_abc(c.build, [&](record::RunState& rs) {
      for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
        EXPECT_TRUE(same(rs.opt.roundUnit[p], c.round[p])) << rs.opt.roundUnit[p];
        EXPECT_TRUE(same(rs.opt.minimumBound[p], c.minimum[p])) << rs.opt.minimumBound[p];
        EXPECT_TRUE(same(rs.opt.maximumBound[p], c.maximum[p])) << rs.opt.maximumBound[p];
      }
      // Only the non-positive ROUND= row raises returnCode to 4; its value is dropped and every
      // position keeps NaN.
      EXPECT_EQ(rs.returnCode, c.returnCode);
    });
    EXPECT_TRUE(has(zLog, c.zText)) << zLog;
  }
}

// Regression: the pairs were compared only up to the MAXIMUM= count, so an inverted second pair
// (20, 10) passed.
TEST(SetupOptions, EveryPositionWithBothBoundsIsCompared) {
  // Traced: the single MAXIMUM= 10 applies to a, b and c, and MINIMUM= {5, 20} gives a 5 and b 20.
  // Pair a (5, 10) passes, pair b (20, 10) ends the run with 1008, and c has no minimum to
  // compare.
  TestNode vu;
  vu.numbers(VuSlot::kMinimum, {5, 20}).numbers(VuSlot::kMaximum, {10});
  auto data = setuptest::numeric_data({"a", "b", "c"});
  const auto run = setuptest::run_stages(vu, var_list({1, 2, 3}), data,
                                         [](record::RunState&) { FAIL() << "run went on"; });
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_TRUE(has(run.log,
                  "For variable b the MAXIMUM= value 10 is not greater than the MINIMUM= value 20"))
      << run.log;
}

TEST(SetupOptions, SeedInUseIsPublished) {
  struct Case {
    const char* zName;
    double seed;  // NaN: not given
    int64_t want;
    bool bNote;
  };
  // The test clock stands at 1234567.25 s: a clock seed is 567250001.
  const Case kCases[] = {
      {"largest", 2147483646, 2147483646, false},
      {"zero", 0, 567250001, true},
      {"largestPlusOne", 2147483647, 567250001, true},
      {"farBelow", -1e300, 567250001, true},
      {"truncated", 17.9, 17, false},
      {"absent", std::nan(""), 567250001, false},
  };
  // 2147483646 is the largest seed kept. 0, 2147483647 and -1e300 are replaced by the clock seed
  // and a note. An absent SEED= takes the clock seed without the note, and 17.9 is truncated to
  // 17. seedOption and seedState must hold the same value.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    // A NaN seed in the table leaves the SEED= slot unset on the node.
    if (!std::isnan(c.seed)) vu.number(VuSlot::kSeed, c.seed);
    auto data = setuptest::numeric_data({"a", "b"});
    const std::string zLog =
        setuptest::expect_stages(vu, var_list({1, 2}), data, [&](record::RunState& rs) {
          EXPECT_EQ(rs.opt.seedOption, c.want);
          EXPECT_EQ(rs.opt.seedState, c.want);
        });
    EXPECT_EQ(has(zLog, "taken from the clock, is used instead"), c.bNote) << zLog;
  }
}

TEST(SetupOptions, TransformItemsApplyInOrder) {
  TestNode vu;
  TestNode log("LOG     ");
  TestNode exp("EXP     ");
  // The LOG item is chained before EXP, and only EXP gets a variable list: {2}, the second VAR
  // variable b.
  vu.then(log).then(exp);
  exp.ints(TransformSlot::kVariables, {2});
  auto data = setuptest::numeric_data({"a", "b", "c"});
  setuptest::expect_stages(vu, var_list({1, 2, 3}), data, [](record::RunState& rs) {
    // LOG has no list, so it covers a, b and c with kind 2, the kind BOXCOX LAMBDA=0 also gets.
    // EXP, applied after it, changes only position 1, which ends with kind 1.
    EXPECT_EQ(rs.opt.transformCount, 1);
    EXPECT_EQ(rs.opt.transformKind[0], 2);
    EXPECT_EQ(rs.opt.transformKind[1], 1);
    EXPECT_EQ(rs.opt.transformKind[2], 2);
    // The names text joins the item names with one blank, in item order.
    EXPECT_EQ(std::string(rs.opt.transformNamesText, rs.opt.transformNamesLength),
              "Logarithm Exponential");
    EXPECT_EQ(std::string(rs.opt.transformListText, rs.opt.transformListLength),
              "Transformed Variables: a b c");
    // The test expects the second item's text, "Exponential", to start 40 characters into
    // transformTexts.
    EXPECT_EQ(std::string(rs.opt.transformTexts.data() + 40, 11), "Exponential");
  });
}

TEST(SetupOptions, TransformChecks) {
  struct Case {
    const char* zName;
    const char* zKeyword;
    std::function<void(TestNode&)> build;
    std::optional<int> exitCode;
    std::function<void(const record::RunState&)> check;
  };
  // Each row chains one item with the given eight-character keyword behind the VU node and fills
  // its slots. A nullopt exitCode marks a row that must go on and whose check runs.
  const Case kCases[] = {
      {"boxcoxZeroIsLog", "BOXCOX  ", [](TestNode& n) { n.number(TransformSlot::kLambda, 0); },
       std::nullopt,
       [](const record::RunState& rs) {
         // BOXCOX with LAMBDA=0 becomes kind 2, the kind LOG gets in TransformItemsApplyInOrder.
         // It keeps no lambda: transformLambda is NaN and anyTransformLambda is 0.
         EXPECT_EQ(rs.opt.transformKind[0], 2);
         EXPECT_TRUE(std::isnan(rs.opt.transformLambda[0]));
         EXPECT_EQ(rs.opt.anyTransformLambda, 0);
       }},
      {"powerZero", "POWER   ", [](TestNode& n) { n.number(TransformSlot::kLambda, 0); }, 1008,
       nullptr},
      {"powerWithoutLambda", "POWER   ", [](TestNode&) {}, 1008, nullptr},
      {"logitDefaultC", "LOGIT   ", [](TestNode&) {}, std::nullopt,
       [](const record::RunState& rs) {
         // LOGIT without C= takes C 1 without counting it as given. LOG with C=3 sets the value,
         // the per-position given mark and anyTransformC. The item has no variable list, so it
         // covers position 1 too.
         EXPECT_EQ(rs.opt.transformC[1], 1);
         EXPECT_EQ(rs.opt.anyTransformC, 0);
       }},
      {"logWithC", "LOG     ", [](TestNode& n) { n.number(TransformSlot::kC, 3); }, std::nullopt,
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.opt.transformC[1], 3);
         EXPECT_EQ(rs.opt.transformCGiven[1], 1);
         EXPECT_EQ(rs.opt.anyTransformC, 1);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    TestNode item(c.zKeyword);
    vu.then(item);
    c.build(item);
    auto data = setuptest::numeric_data({"a", "b"});
    const auto run = setuptest::run_stages(vu, var_list({1, 2}), data, [&](record::RunState& rs) {
      // The rows that end the run have no check, so the call is guarded. POWER with LAMBDA=0 or
      // with no lambda ends the run with 1008.
      if (c.check) c.check(rs);
    });
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
  }
}

// MU0= is given on the data scale and goes through the variable's transformation; a value
// outside its domain gets warning 380 and 0, and a variable without MU0= keeps none.
TEST(SetupOptions, Mu0GoesThroughTheTransformation) {
  // Traced: a's MU0= value, exp(2), goes through LOG to 2. b's value -1 has no logarithm, so b
  // gets 0 and returnCode rises to 4.
  TestNode vu;
  TestNode log("LOG     ");
  vu.numbers(VuSlot::kMu0, {std::exp(2.0), -1}).then(log);
  auto data = setuptest::numeric_data({"a", "b", "c"});
  const std::string zLog =
      setuptest::expect_stages(vu, var_list({1, 2, 3}), data, [](record::RunState& rs) {
        // A tolerance is used because exp followed by log may not give back exactly 2 in floating
        // point.
        EXPECT_NEAR(rs.opt.mu0[0], 2, 1e-15);
        EXPECT_EQ(rs.opt.mu0[1], 0);
        EXPECT_EQ(rs.returnCode, 4);
      });
  EXPECT_TRUE(has(zLog, "The MU0= value -1 of variable b cannot be transformed")) << zLog;
}

// The MNAR selection-only variables come first in the analysis list (the MNAR set-up puts them
// there); they stand here as position 0, set by hand after the list stage.
void make_lead(record::RunState& rs) {
  // Marks one lead variable at position 0. Tests pass this as the hook run after the list stage.
  rs.vars.nMnarLead = 1;
  rs.vars.mnarLeadIndex[0] = 0;
}

// Regression: the lists were indexed from the first analysis position, so a selection-only
// variable in front shifted every value onto the wrong variable.
TEST(SetupOptions, ListsStartAtTheVarListBehindTheSelectionVariables) {
  // Traced: with sel at position 0, ROUND= {1, 2} lands on a and b at positions 1 and 2. MINIMUM=
  // -5 goes to a, MAXIMUM= 6 to b, and MU0= 7 and 8 to a and b. sel keeps a NaN unit and mu0 0.
  TestNode vu;
  vu.numbers(VuSlot::kRound, {1, 2})
      .numbers(VuSlot::kMinimum, {-5, -6})
      .numbers(VuSlot::kMaximum, {5, 6})
      .numbers(VuSlot::kMu0, {7, 8});
  auto data = setuptest::numeric_data({"sel", "a", "b"});
  setuptest::expect_stages(
      vu, var_list({1, 2, 3}), data,
      [](record::RunState& rs) {
        EXPECT_TRUE(std::isnan(rs.opt.roundUnit[0]));
        EXPECT_EQ(rs.opt.roundUnit[1], 1);
        EXPECT_EQ(rs.opt.roundUnit[2], 2);
        EXPECT_EQ(rs.opt.minimumBound[1], -5);
        EXPECT_EQ(rs.opt.maximumBound[2], 6);
        EXPECT_EQ(rs.opt.mu0[0], 0);
        EXPECT_EQ(rs.opt.mu0[1], 7);
        EXPECT_EQ(rs.opt.mu0[2], 8);
        // With the three bound lists given the count is 3, against 0 in the defaults test.
        EXPECT_EQ(rs.opt.nBoundOptions, 3);
      },
      record::GraphicsMode::kDelivery, {}, make_lead);
}

// A CLASS variable (marked by hand: CLASS needs the sequential methods) gets no bounds; a single
// value is noted once when the CLASS variable comes first, a list value for each CLASS variable.
TEST(SetupOptions, BoundsSkipClassVariables) {
  struct Case {
    const char* zName;
    int iClass;
    std::vector<double> aRound;
    bool bNote;
    bool bLead = false;  // position 0 is a selection-only variable
  };
  // Regression: a single value was noted for position 0 even when that was a selection-only
  // variable in front of the VAR list; the note is about the first variable of the VAR list.
  const Case kCases[] = {{"singleClassFirst", 0, {0.1}, true},
                         {"singleClassLater", 1, {0.1}, false},
                         {"listOnClass", 1, {0.1, 0.2, 0.3}, true},
                         {"singleClassFirstBehindALead", 1, {0.1}, true, true},
                         {"singleLeadIsClass", 0, {0.1}, false, true}};
  // Traced: in singleClassFirst the CLASS variable is a, so the single value is noted. In
  // singleClassLater the CLASS variable is b, so it is not. A list is noted for its CLASS
  // variable. Behind a lead at 0, CLASS at 1 is the first VAR variable and is noted. A CLASS lead
  // at 0 is not noted.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    vu.numbers(VuSlot::kRound, c.aRound);
    auto data = setuptest::numeric_data({"a", "b", "c"});
    const std::string zLog = setuptest::expect_stages(
        vu, var_list({1, 2, 3}), data,
        [&](record::RunState& rs) {
          // The CLASS position keeps no unit, while the next position (wrapping from 2 to 0) does
          // get one.
          EXPECT_TRUE(std::isnan(rs.opt.roundUnit[c.iClass]));
          EXPECT_FALSE(std::isnan(rs.opt.roundUnit[(c.iClass + 1) % 3]));
        },
        record::GraphicsMode::kDelivery, {},
        [&](record::RunState& rs) {
          // Sets classIndex at position iClass to mark that variable as CLASS. Lead rows then
          // place the selection-only variable at position 0 through make_lead.
          rs.vars.classIndex[c.iClass] = 0;
          if (c.bLead) make_lead(rs);
        });
    EXPECT_EQ(has(zLog, "is ignored for the CLASS variable"), c.bNote) << zLog;
  }
}

// Regression: PROPENSITY drops the transformations, but MU0= had already been transformed and
// stayed so while the data were not. MU0= now stays on the data scale with them.
TEST(SetupOptions, PropensityKeepsMu0OnTheDataScale) {
  TestNode vu;
  TestNode log("LOG     ");
  // The single MU0= and ROUND= values sit on a, and the LOG item has no variable list.
  vu.numbers(VuSlot::kMu0, {10}).numbers(VuSlot::kRound, {1}).then(log);
  auto data = setuptest::numeric_data({"a", "b"});
  const std::string zLog = setuptest::expect_stages(
      vu, var_list({1, 2}), data,
      [](record::RunState& rs) {
        // With one PROPENSITY variable set by the hook, the LOG item is dropped: the count is 0
        // and the kind is 0 at position 0. MU0=10 stays 10 rather than becoming its logarithm.
        // ROUND=1 is still stored, and its note raises returnCode to 4.
        EXPECT_EQ(rs.opt.transformCount, 0);
        EXPECT_EQ(rs.opt.transformKind[0], 0);
        EXPECT_EQ(rs.opt.mu0[0], 10);
        EXPECT_EQ(rs.opt.roundUnit[0], 1);  // stored all the same
        EXPECT_EQ(rs.returnCode, 4);
      },
      record::GraphicsMode::kDelivery, {},
      [](record::RunState& rs) {
        rs.methods.nMethodVars[frame::grammar::Method::kPropensity] = 1;
      });
  EXPECT_TRUE(has(zLog,
                  "The ROUND= option has no effect on variables imputed with the "
                  "PROPENSITY method."))
      << zLog;
}

// Regression: fcsVarOrder was allocated but never filled, while the FCS passes and the driver
// read it as the analysis order.
TEST(SetupOptions, FcsVarOrderHoldsTheAnalysisOrder) {
  TestNode vu;
  auto data = setuptest::numeric_data({"a", "b", "c"});
  // Even with the VAR list given as {3, 1, 2}, fcsVarOrder holds one entry per variable, the
  // analysis positions 0, 1, 2 in turn.
  setuptest::expect_stages(vu, var_list({3, 1, 2}), data, [](record::RunState& rs) {
    ASSERT_EQ(rs.methods.fcsVarOrder.size(), 3u);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(rs.methods.fcsVarOrder[p], p);
  });
}

}  // namespace

namespace {

// The option checks that depend on CLASS or PROPENSITY variables, which only the sequential
// methods have: the list stage runs under MCMC, the CLASS marks and method counts are set by
// hand, then the method and option stages run.
TEST(SetupOptions, ChecksThatDependOnClassOrPropensityVariables) {
  struct Case {
    const char* zName;
    std::function<void(TestNode&)> build;
    // Positions 0 to nClass-1 get classIndex p; with 3 every variable of a, b, c is CLASS.
    int nClass;       // the first nClass positions are CLASS variables
    int nPropensity;  // variables imputed with PROPENSITY
    std::optional<int> exitCode;
    const char* zText;  // a text the log holds ("" for any)
    int returnCode;     // when the run goes on
  };
  const Case kCases[] = {
      {"minmaxiterOnlyClass", [](TestNode& n) { n.number(VuSlot::kMinMaxIter, 9); }, 3, 0,
       std::nullopt,
       "The MINMAXITER= option has no effect when every analysis variable is a CLASS variable.", 0},
      {"minmaxiterSomeClass", [](TestNode& n) { n.number(VuSlot::kMinMaxIter, 9); }, 2, 0,
       std::nullopt, "", 0},
      {"classWithEm", [](TestNode& n) { n.flag(VuFlag::kEm); }, 1, 0, 3000,
       "The CLASS statement cannot be used with the EM statement.", 0},
      {"minimumWithPropensity", [](TestNode& n) { n.numbers(VuSlot::kMinimum, {0}); }, 0, 1,
       std::nullopt,
       "The MINIMUM= option has no effect on variables imputed with the PROPENSITY method.", 4},
      {"maximumWithPropensity", [](TestNode& n) { n.numbers(VuSlot::kMaximum, {1}); }, 0, 1,
       std::nullopt,
       "The MAXIMUM= option has no effect on variables imputed with the PROPENSITY method.", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    c.build(vu);
    auto data = setuptest::numeric_data({"a", "b", "c"});
    bool bWentOn = false;
    // Only the list stage runs through the helper. The hook sets the CLASS marks and the
    // PROPENSITY count, then calls read_methods before read_options, so both see the hand-set
    // values.
    const auto run =
        setuptest::run_list_stage(vu, var_list({1, 2, 3}), data, [&](record::RunState& rs) {
          rs.vars.nClass = c.nClass;
          for (int p = 0; p < c.nClass; ++p) {
            rs.vars.classIndex[p] = p;
          }
          rs.methods.nMethodVars[frame::grammar::Method::kPropensity] = c.nPropensity;
          frame::setup::read_methods(rs, vu.node());
          frame::setup::read_options(rs, vu.node());
          // This line is reached only when neither stage ends the run, which must happen exactly
          // for the rows without an exit code.
          bWentOn = true;
          EXPECT_EQ(rs.returnCode, c.returnCode);
          // In rows that go on, MINMAXITER= keeps the given 9 and otherwise stays at the default
          // 100.
          EXPECT_EQ(rs.opt.minMaxIter,
                    frame::setup::given(vu.node(), VuSlot::kMinMaxIter) ? 9 : 100);
        });
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_EQ(bWentOn, !c.exitCode.has_value());
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
    // The all-CLASS note must appear only when nClass is 3. With two CLASS variables out of three,
    // MINMAXITER= brings no note.
    EXPECT_EQ(has(run.log, "has no effect when every"), c.nClass == 3) << run.log;
  }
}

}  // namespace
