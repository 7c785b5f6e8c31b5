// Plot requests of the set-up: PLOTS= of MCMC in output-delivery mode, TIMEPLOT and ACFPLOT in
// device-graphics mode. Flags and slots are the grammar's (record/grammar_names.h).
#include <gtest/gtest.h>

#include "frame/setup_support.h"
#include "frame/test_support_setup.h"
#include "record/fixed_width.h"
#include "record/plot_requests.h"

namespace {

using frame::grammar::VuFlag;
using frame::grammar::VuSlot;

using setuptest::has;
using setuptest::TestNode;
using setuptest::var_list;

// Checks how the set-up turns plot options into plot requests on the run state. Each test builds a
// parsed statement node from grammar flags and slots and runs the set-up stages on small numeric
// data through the setuptest helpers. A callback then inspects rs.plot: the counts, the
// DiagnosticPlotItem lists, the series length, the axes and the device-graphics styles; the test
// also checks the log text and the exit code. Delivery-mode tests cover PLOTS=, device-mode tests
// cover TIMEPLOT and ACFPLOT with their defaults and checks, and the later tests cover the FCS
// plot flags and the names and labels put on each item. count walks a pNext chain, so each list's
// length can be compared with the count stored beside it.
int count(const record::DiagnosticPlotItem* p) {
  int n = 0;
  for (; p != nullptr; p = p->pNext) ++n;
  return n;
}

// "MCMC PLOTS=ACF(COV(a*b c)) NIMPUTE=5": the covariance of a and b and the variance of c.
TEST(SetupPlots, AcfOfACovarianceListWithFiveImputations) {
  // kAcfCov only marks that ACF takes a COV list; the variable list itself travels in CovLists
  // below, not in the node.
  TestNode vu;
  vu.flag(VuFlag::kPlots)
      .flag(VuFlag::kPlotsRequest)
      .flag(VuFlag::kAcf)
      .flag(VuFlag::kAcfCov)
      .number(VuSlot::kNimpute, 5);
  auto data = setuptest::numeric_data({"a", "b", "c"});
  frame::setup::CovLists cov;
  // The tokens are kept as written: "*" joins a and b into one pair, and c standing alone asks for
  // its own variance, so two ACF items are expected.
  cov.aAcfCov = {"a", "*", "b", "c"};
  // Runs the set-up in delivery mode with the cov list and hands the finished run state to the
  // lambda.
  setuptest::expect_stages(
      vu, var_list({1, 2, 3}), data,
      [](record::RunState& rs) {
        EXPECT_EQ(rs.plot.nTracePlots, 0);
        // ASSERT stops the test here if fewer than two items exist, before p is walked down the
        // list.
        ASSERT_EQ(rs.plot.nAcfPlots, 2);
        // One chain: burn-in 200, then 5 imputations with 100 iterations between them.
        EXPECT_EQ(rs.plot.seriesLength, 5 + 200 + 4 * 100);
        // The default lag count is 20; the lag axis holds lags 0 through 20, hence 21 entries and
        // nLagPlusOne 21.
        EXPECT_EQ(rs.plot.nLag, 20);
        EXPECT_EQ(rs.plot.nLagPlusOne, 21);
        EXPECT_EQ(rs.plot.lagAxis.size(), 21u);
        const record::DiagnosticPlotItem* p = rs.plot.acfPlots;
        EXPECT_EQ(p->listKind, 1);
        EXPECT_EQ(p->parmKind, 2);
        // Both packed indices match row-wise lower-triangle packing i*(i+1)/2 + j over a=0, b=1,
        // c=2: (1,0) gives 0 + 1 = 1, and (2,2) gives 3 + 2 = 5.
        EXPECT_EQ(p->usedIndex, 1);  // packed (1, 0)
        // Parameter names are read with their stored length, not up to a terminator.
        EXPECT_EQ(std::string(p->parmName, p->parmNameLength), "Cov(a,b)");
        EXPECT_NE(p->series, nullptr);
        EXPECT_NE(p->acfUpper, nullptr);
        p = p->pNext;
        EXPECT_EQ(p->usedIndex, 5);  // packed (2, 2)
        EXPECT_EQ(std::string(p->parmName, p->parmNameLength), "Cov(c,c)");
        // The description is a fixed 40-character field; only its first 30 characters are
        // compared.
        EXPECT_EQ(std::string(p->description, 40).substr(0, 30), "Autocorrelation plot of the co");
      },
      record::GraphicsMode::kDelivery, cov);
}

// Each row builds the MCMC node for one PLOTS= form, and the test checks the stored counts, the
// real list lengths and the series length together, so a list that disagrees with its count fails.
TEST(SetupPlots, OutputDeliveryRequests) {
  // One row: the node builder, the expected trace and ACF counts, the expected series length, and
  // a text the log must hold ("" matches any log).
  struct Case {
    const char* zName;
    std::function<void(TestNode&)> build;
    int nTrace, nAcf;
    int64_t seriesLength;
    const char* zNote;
  };
  const Case kCases[] = {
      {"trace",
       [](TestNode& n) {
         // TRACE with no list gives one trace item for each of a, b and c; 605 = 5 imputations +
         // 200 burn-in + 4 x 100 iterations between them.
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kTrace)
             .number(VuSlot::kNimpute, 5);
       },
       3, 0, 605, ""},
      {"traceMultipleChains",
       [](TestNode& n) {
         // With CHAIN=MULTIPLE the expected length drops to 201, NBITER plus one point, whatever
         // NIMPUTE is.
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kTrace)
             .number(VuSlot::kNimpute, 5)
             .flag(VuFlag::kChainMultiple);
       },
       3, 0, 201, ""},
      {"all",
       [](TestNode& n) {
         // PLOTS=ALL requests both kinds for every variable: 3 trace items and 3 ACF items.
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kPlotsAll)
             .number(VuSlot::kNimpute, 5);
       },
       3, 3, 605, ""},
      {"traceWlfAndMean",
       [](TestNode& n) {
         // Only two trace items are expected, the WLF and the mean of variable 3, so a TRACE with
         // its own lists does not add all variables; the series is 2 + 200 + 1 x 100 = 302.
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kTrace)
             .flag(VuFlag::kTraceWlf)
             .flag(VuFlag::kTraceMean)
             .ints(VuSlot::kTraceMean, {3})
             .number(VuSlot::kNimpute, 2);
       },
       2, 0, 2 + 200 + 100, ""},
      {"pctmissing",
       [](TestNode& n) {
         // PCTMISSING bounds NIMPUTE instead of fixing it, and the expected series is again 201
         // points long.
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kTrace)
             .flag(VuFlag::kPctMissing)
             .number(VuSlot::kPctMissingMin, 1)
             .number(VuSlot::kPctMissingMax, 2);
       },
       3, 0, 201, ""},
      {"noneWithOthers",
       [](TestNode& n) {
         // NONE mixed with another request builds no item at all; only the note is written.
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kPlotsNone)
             .flag(VuFlag::kTrace);
       },
       0, 0, 0, "PLOTS=NONE was given together"},
      {"plotsWithoutRequest", [](TestNode& n) { n.flag(VuFlag::kPlots); }, 0, 0, 0,
       "The PLOTS option was given without a plot request"},
      {"timeplotIgnored", [](TestNode& n) { n.flag(VuFlag::kTimeplot); }, 0, 0, 0,
       "The TIMEPLOT option is ignored when output-delivery graphics are enabled"},
      {"noprint",
       [](TestNode& n) {
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kTrace)
             .flag(VuFlag::kNoPrint);
       },
       0, 0, 0, "Plots are not produced when NOPRINT is given."},
      // Regression: with no imputations the series was sized NBITER - NITER (negative here),
      // shorter than the NBITER + 1 points written; nothing is requested now.
      {"nothingImputed",
       [](TestNode& n) {
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kTrace)
             .number(VuSlot::kNimpute, 0)
             .number(VuSlot::kNbiter, 5)
             .number(VuSlot::kNiter, 10);
       },
       0, 0, 0, ""},
      // Without imputations the notes about the PLOTS= option are still written.
      {"nothingImputedNoneWithOthers",
       [](TestNode& n) {
         n.flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsRequest)
             .flag(VuFlag::kPlotsNone)
             .flag(VuFlag::kTrace)
             .number(VuSlot::kNimpute, 0);
       },
       0, 0, 0, "PLOTS=NONE was given together"},
      {"nothingImputedWithoutRequest",
       [](TestNode& n) { n.flag(VuFlag::kPlots).number(VuSlot::kNimpute, 0); }, 0, 0, 0,
       "The PLOTS option was given without a plot request"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // expect_stages_on_abc runs the set-up on the numeric variables a, b and c in delivery mode
    // and returns the log; the callback compares each stored count with the length of its list.
    const std::string zLog = setuptest::expect_stages_on_abc(c.build, [&](record::RunState& rs) {
      EXPECT_EQ(rs.plot.nTracePlots, c.nTrace);
      EXPECT_EQ(count(rs.plot.tracePlots), c.nTrace);
      EXPECT_EQ(rs.plot.nAcfPlots, c.nAcf);
      EXPECT_EQ(count(rs.plot.acfPlots), c.nAcf);
      // A series length of 0 means no series storage is sized; every row that builds no item
      // expects 0.
      EXPECT_EQ(rs.plot.seriesLength, c.seriesLength);
    });
    // The log is streamed on failure so that the missing note can be seen.
    EXPECT_TRUE(has(zLog, c.zNote)) << zLog;
  }
}

TEST(SetupPlots, AMisspeltCovarianceNameEndsTheRun) {
  TestNode vu;
  vu.flag(VuFlag::kPlots).flag(VuFlag::kPlotsRequest).flag(VuFlag::kAcf).flag(VuFlag::kAcfCov);
  auto data = setuptest::numeric_data({"a", "b", "c"});
  frame::setup::CovLists cov;
  // bb is not among a, b and c, so the run ends with exit code 1008 before the callback; the FAIL
  // inside the callback catches a run that went on.
  cov.aAcfCov = {"a", "*", "bb"};
  const auto run = setuptest::run_stages(
      vu, var_list({1, 2, 3}), data, [](record::RunState&) { FAIL() << "run went on"; },
      record::GraphicsMode::kDelivery, cov);
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_TRUE(has(run.log, "Variable bb in TIMEPLOT(COV) is not an analysis variable.")) << run.log;
}

// Device mode fills every TIMEPLOT and ACFPLOT field with its default even when no suboption is
// written.
TEST(SetupPlots, DeviceGraphicsOptionsComeWithTheirDefaults) {
  TestNode vu;
  // Only the two option flags and NIMPUTE=5 are set; every style field checked below comes from
  // the set-up's defaults.
  vu.flag(VuFlag::kTimeplot).flag(VuFlag::kAcfplot).number(VuSlot::kNimpute, 5);
  auto data = setuptest::numeric_data({"a", "b", "c"});
  setuptest::expect_stages(
      vu, var_list({1, 2, 3}), data,
      [](record::RunState& rs) {
        const record::RunPlots& p = rs.plot;
        // Without a variable list both options plot all three variables.
        EXPECT_EQ(p.nTracePlots, 3);
        EXPECT_EQ(p.nAcfPlots, 3);
        EXPECT_EQ(p.seriesLength, 605);
        // The length is 605 as in the delivery case, and the trace axis holds one x value per
        // series point.
        EXPECT_EQ(p.traceAxis.size(), 605u);
        // Both entry names default to VU.
        EXPECT_EQ(std::string(p.timeplotName, p.timeplotNameLength), "VU");
        EXPECT_EQ(std::string(p.acfName, p.acfNameLength), "VU");
        EXPECT_EQ(std::string(p.timeplotTitle, p.timeplotTitleLength), "Trace Plot");
        EXPECT_EQ(std::string(p.acfTitle, p.acfTitleLength),
                  "Autocorrelation Plot with Confidence Limits");
        // Symbol and colour fields are fixed width and padded with blanks: 8 characters for a
        // symbol, 16 for a colour.
        EXPECT_EQ(std::string(p.timeplotSymbol, 8), "POINT   ");
        EXPECT_EQ(std::string(p.acfSymbol, 8), "STAR    ");
        EXPECT_EQ(std::string(p.acfConfColour, 16), "BLACK           ");
        EXPECT_EQ(p.acfConfLine, 3);
        EXPECT_EQ(p.acfConfWidth, 1);
        EXPECT_EQ(p.timeplotConnect, 1);
        EXPECT_EQ(p.nLag, 20);
        // None of the style-given switches is set when no style option is written.
        EXPECT_EQ(
            p.timeplotStyleGiven + p.acfConfStyleGiven + p.acfSymbolStyleGiven + p.acfRefStyleGiven,
            0);
        EXPECT_EQ(std::string(p.goutSpec.zCatalog, p.goutSpec.nLen), "GSEG");
      },
      record::GraphicsMode::kDevice);
}

// Device-mode suboptions one at a time: what each option turns into, and which values end the run.
TEST(SetupPlots, DeviceGraphicsOptionsGiven) {
  struct Case {
    const char* zName;
    std::function<void(TestNode&)> build;
    // An empty exitCode means the set-up ran to its end; check is null for rows that end the run
    // or only test the log.
    std::optional<int> exitCode;
    const char* zText;
    std::function<void(const record::RunState&)> check;
  };
  const Case kCases[] = {
      {"wlfUnderNoprint",
       [](TestNode& n) {
         // TIMEPLOT(WLF) under NOPRINT still builds one trace item of parameter kind 0, the WLF,
         // whereas PLOTS= under NOPRINT builds nothing.
         n.flag(VuFlag::kTimeplot).flag(VuFlag::kTimeplotWlf).flag(VuFlag::kNoPrint);
       },
       std::nullopt, "",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.plot.nTracePlots, 1);
         EXPECT_EQ(rs.plot.wlfPlotRequested, 1);
         EXPECT_EQ(rs.plot.tracePlots->parmKind, 0);
       }},
      {"plotsNoted",
       [](TestNode& n) { n.flag(VuFlag::kPlots).flag(VuFlag::kPlotsRequest).flag(VuFlag::kTrace); },
       std::nullopt, "Output-delivery graphics are not enabled", nullptr},
      {"noConnect",
       [](TestNode& n) { n.flag(VuFlag::kTimeplot).number(VuSlot::kTimeplotWconnect, 0); },
       std::nullopt, "",
       [](const record::RunState& rs) {
         EXPECT_EQ(rs.plot.timeplotConnect, 0);
         EXPECT_EQ(std::string(rs.plot.timeplotSymbol, 8), "STAR    ");
         EXPECT_EQ(rs.plot.timeplotStyleGiven, 1);
       }},
      {"confBelowOne",
       [](TestNode& n) { n.flag(VuFlag::kAcfplot).number(VuSlot::kAcfplotWconf, 0); }, std::nullopt,
       "",
       [](const record::RunState& rs) {
         EXPECT_EQ(std::string(rs.plot.acfTitle, rs.plot.acfTitleLength), "Autocorrelation Plot");
         EXPECT_EQ(rs.plot.acfConfStyleGiven, 1);
       }},
      {"names",
       [](TestNode& n) {
         // GOUT= is given as a library and a catalog part: the library is stored blank-padded to 8
         // characters, the catalog with its length.
         n.flag(VuFlag::kTimeplot)
             .text(VuSlot::kTimeplotName, "trace1")
             .name_part(VuSlot::kGoutLibrary, "mylib", true)
             .name_part(VuSlot::kGoutCatalog, "cat2")
             .short_name(VuSlot::kTimeplotSymbol, "DOT");
       },
       std::nullopt, "",
       [](const record::RunState& rs) {
         EXPECT_EQ(std::string(rs.plot.timeplotName, rs.plot.timeplotNameLength), "trace1");
         EXPECT_EQ(std::string(rs.plot.goutSpec.aLibrary, 8), "mylib   ");
         EXPECT_EQ(std::string(rs.plot.goutSpec.zCatalog, rs.plot.goutSpec.nLen), "cat2");
         EXPECT_EQ(std::string(rs.plot.timeplotSymbol, 8), "DOT     ");
       }},
      {"hsymbolZero",
       [](TestNode& n) { n.flag(VuFlag::kTimeplot).number(VuSlot::kTimeplotHsymbol, 0); }, 3000,
       "The HSYMBOL= value must be greater than 0.", nullptr},
      // NAME= is any quoted text: only the entry's file name is reduced to safe characters.
      {"nameAnyText",
       [](TestNode& n) { n.flag(VuFlag::kTimeplot).text(VuSlot::kTimeplotName, "../x"); },
       std::nullopt, "",
       [](const record::RunState& rs) {
         // The NAME= text is stored unchanged, dots and slash included.
         EXPECT_EQ(std::string(rs.plot.timeplotName, rs.plot.timeplotNameLength), "../x");
       }},
      {"goutNotPlain",
       [](TestNode& n) { n.flag(VuFlag::kTimeplot).name_part(VuSlot::kGoutCatalog, "a/b"); }, 1008,
       "The GOUT= option takes a name; 'a/b' is not a valid name.", nullptr},
      // A colour name of 17 or more characters becomes its code; one of 16 is copied.
      {"longColour",
       [](TestNode& n) {
         n.flag(VuFlag::kTimeplot)
             .text(VuSlot::kTimeplotCsymbol, "LIGHTGOLDENRODYELLOW")
             .text(VuSlot::kTimeplotCframe, "MEDIUMAQUAMARINE");
       },
       std::nullopt, "",
       [](const record::RunState& rs) {
         EXPECT_EQ(std::string(rs.plot.timeplotSymbolColour, 16), "CXFAFAD2        ");
         // MEDIUMAQUAMARINE fills the 16-character field exactly, so the expected string has no
         // trailing blanks.
         EXPECT_EQ(std::string(rs.plot.timeplotFrameColour, 16), "MEDIUMAQUAMARINE");
       }},
      // Regression: a colour name the host does not know was kept and drawn black (CFRAME=LTGRAY
      // filled the plot area black and hid the default black trace). The usual spellings are
      // known; a name still unknown is noted and the option keeps its default.
      {"colourSpellings",
       [](TestNode& n) {
         n.flag(VuFlag::kTimeplot)
             .text(VuSlot::kTimeplotCframe, "LTGRAY")
             .text(VuSlot::kTimeplotCsymbol, "dkgrey")
             .text(VuSlot::kTimeplotCconnect, "Light Grey");
       },
       std::nullopt, "",
       [](const record::RunState& rs) {
         // Known spellings are kept exactly as written, in their own case and with inner blanks,
         // padded to 16 characters.
         EXPECT_EQ(std::string(rs.plot.timeplotFrameColour, 16), "LTGRAY          ");
         EXPECT_EQ(std::string(rs.plot.timeplotSymbolColour, 16), "dkgrey          ");
         EXPECT_EQ(std::string(rs.plot.timeplotConnectColour, 16), "Light Grey      ");
       }},
      {"unknownFrameColour",
       [](TestNode& n) { n.flag(VuFlag::kTimeplot).text(VuSlot::kTimeplotCframe, "NOSUCHGREY"); },
       std::nullopt, "The colour NOSUCHGREY of CFRAME= is not known; the default colour is used.",
       [](const record::RunState& rs) {
         // An unknown CFRAME= leaves the field blank, which is its default, instead of holding the
         // unknown name.
         EXPECT_EQ(std::string(rs.plot.timeplotFrameColour, 16), std::string(16, ' '));
       }},
      {"unknownColoursOfAcfplot",
       [](TestNode& n) {
         // The four ACFPLOT colours are all unknown, CX12345 included even though it is shaped
         // like a code; the row looks only for the CCONF= note.
         n.flag(VuFlag::kAcfplot)
             .text(VuSlot::kAcfplotCneedles, "bluish")
             .text(VuSlot::kAcfplotCref, "reddish")
             .text(VuSlot::kAcfplotCconf, "CX12345")
             .text(VuSlot::kAcfplotCsymbol, "notacolour");
       },
       std::nullopt, "The colour CX12345 of CCONF= is not known; the default colour is used.",
       [](const record::RunState& rs) {
         for (const char* p : {rs.plot.acfNeedleColour, rs.plot.acfRefColour, rs.plot.acfConfColour,
                               rs.plot.acfSymbolColour}) {
           // Each of the four colours falls back to its default, BLACK.
           EXPECT_EQ(std::string(p, 16), "BLACK           ");
         }
       }},
      // Regression: with no imputations the TIMEPLOT and ACFPLOT options were not read at all,
      // so their checks were skipped. They are checked; only the requests are left out.
      {"nothingImputedHsymbolZero",
       [](TestNode& n) {
         // HSYMBOL=0 still ends the run when NIMPUTE=0 leaves nothing to impute.
         n.flag(VuFlag::kTimeplot).number(VuSlot::kTimeplotHsymbol, 0).number(VuSlot::kNimpute, 0);
       },
       3000, "The HSYMBOL= value must be greater than 0.", nullptr},
      {"nothingImputedAcfHsymbolZero",
       [](TestNode& n) {
         // A negative HSYMBOL= is refused just like 0.
         n.flag(VuFlag::kAcfplot).number(VuSlot::kAcfplotHsymbol, -1).number(VuSlot::kNimpute, 0);
       },
       3000, "The HSYMBOL= value must be greater than 0.", nullptr},
      {"nothingImputedGoutNotPlain",
       [](TestNode& n) {
         // A blank inside the catalog name is refused with NIMPUTE=0 too.
         n.flag(VuFlag::kAcfplot)
             .name_part(VuSlot::kGoutCatalog, "a b")
             .number(VuSlot::kNimpute, 0);
       },
       1008, "The GOUT= option takes a name; 'a b' is not a valid name.", nullptr},
      {"nothingImputedNoRequests",
       [](TestNode& n) {
         n.flag(VuFlag::kTimeplot)
             .flag(VuFlag::kAcfplot)
             .number(VuSlot::kNimpute, 0)
             .number(VuSlot::kAcfplotNlag, 7)
             .number(VuSlot::kAcfplotWconf, 2);
       },
       std::nullopt, "",
       [](const record::RunState& rs) {
         // The options are still read and stored (NLAG=7, WCONF=2), but no item list, series or
         // axis is built.
         EXPECT_EQ(rs.plot.nTracePlots + rs.plot.nAcfPlots, 0);
         EXPECT_EQ(rs.plot.tracePlots, nullptr);
         EXPECT_EQ(rs.plot.acfPlots, nullptr);
         EXPECT_EQ(rs.plot.seriesLength, 0);
         EXPECT_TRUE(rs.plot.traceAxis.empty());
         EXPECT_TRUE(rs.plot.lagAxis.empty());
         EXPECT_EQ(rs.plot.nLag, 7);
         EXPECT_EQ(rs.plot.acfConfWidth, 2);
         EXPECT_EQ(rs.plot.acfConfStyleGiven, 1);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Every row runs in device mode; exitCode is compared as an optional, so an empty one only
    // matches a run that did not end.
    const auto run = setuptest::run_stages_on_abc(
        c.build,
        [&](record::RunState& rs) {
          // Rows that end the run have no check, and the callback is then skipped.
          if (c.check) c.check(rs);
        },
        true, record::GraphicsMode::kDevice);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
  }
}

}  // namespace

namespace {

// FCS plot flags (PLOTS, its LOG, TRACE(MEAN) and TRACE(STD) with their variable lists), read
// right after the lists: only continuous variables are marked.
TEST(SetupPlots, FcsPlotFlags) {
  // mean and std are the expected marks for a, b and c; the three ints are the expected switches.
  struct Case {
    const char* zName;
    std::function<void(TestNode&)> build;
    std::vector<int32_t> mean, std;
    int fcsPlotMean, fcsPlotStd, plotLog;
  };
  const Case kCases[] = {
      {"plotsAlone", [](TestNode& n) { n.flag(VuFlag::kFcsPlots); }, {1, 1, 0}, {0, 0, 0}, 1, 0, 0},
      {"meanList",
       [](TestNode& n) {
         // Of the listed variables 2 and 3 only b is continuous, so only index 1 is marked; the
         // LOG flag sets plotLog.
         n.flag(VuFlag::kFcsPlots)
             .flag(VuFlag::kFcsPlotsLog)
             .flag(VuFlag::kFcsTraceMean)
             .ints(VuSlot::kFcsTraceMean, {2, 3});
       },
       {0, 1, 0},
       {0, 0, 0},
       1,
       0,
       1},
      {"stdAll",
       [](TestNode& n) { n.flag(VuFlag::kFcsPlots).flag(VuFlag::kFcsTraceStd); },
       {0, 0, 0},
       {1, 1, 0},
       0,
       1,
       0},
      // The PLOTS option of an MCMC statement that FCS drops requests no FCS plot.
      {"mcmcPlotsDropped",
       [](TestNode& n) {
         n.flag(VuFlag::kMcmc)
             .flag(VuFlag::kPlots)
             .flag(VuFlag::kPlotsLog)
             .flag(VuFlag::kTraceMean)
             .ints(VuSlot::kTraceMean, {1});
       },
       {0, 0, 0},
       {0, 0, 0},
       0,
       0,
       0},
      {"noPlots", [](TestNode&) {}, {0, 0, 0}, {0, 0, 0}, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    // Every row runs under FCS, and the row's builder adds its options after that.
    vu.flag(VuFlag::kFcs);
    c.build(vu);
    auto data = setuptest::numeric_data({"a", "b", "c"});
    frame::setup::ListInput lists = var_list({1, 2, 3});
    // Variable 3, c, is a CLASS variable, which is why its column is never marked in any row.
    lists.aClass = {3};
    // The first callback is left empty; the last one allocates two 3-element arrays from the run
    // state and calls read_fcs_plot_flags on the node directly.
    setuptest::expect_stages(
        vu, lists, data, [](record::RunState&) {}, record::GraphicsMode::kDelivery, {},
        [&](record::RunState& rs) {
          rs.plot.plotMeanVars = record::setup::run_array<int32_t>(rs, 3);
          rs.plot.plotStdVars = record::setup::run_array<int32_t>(rs, 3);
          frame::setup::read_fcs_plot_flags(rs, vu.node());
          EXPECT_EQ(std::vector<int32_t>(rs.plot.plotMeanVars.begin(), rs.plot.plotMeanVars.end()),
                    c.mean);
          EXPECT_EQ(std::vector<int32_t>(rs.plot.plotStdVars.begin(), rs.plot.plotStdVars.end()),
                    c.std);
          EXPECT_EQ(rs.plot.fcsPlotMean, c.fcsPlotMean);
          EXPECT_EQ(rs.plot.fcsPlotStd, c.fcsPlotStd);
          EXPECT_EQ(rs.plot.plotLog, c.plotLog);
        });
  }
}

}  // namespace

namespace {

// A mean trace of a labelled variable carries its name and its label in the parameter texts; the
// log scale has no label.
TEST(SetupPlots, ParameterNamesAndLabels) {
  TestNode vu;
  vu.flag(VuFlag::kPlots)
      .flag(VuFlag::kPlotsRequest)
      .flag(VuFlag::kTrace)
      .flag(VuFlag::kTraceMean)
      .ints(VuSlot::kTraceMean, {1})
      .number(VuSlot::kNimpute, 2);
  setuptest::TestData data;
  // ozone has a label and wind has none; the mean trace of variable 1 takes its label text from
  // that label.
  data.aVariable = {{1, "ozone", "Ozone level", record::VarType::kNumeric, 8, 0},
                    {2, "wind", "", record::VarType::kNumeric, 8, 0}};
  setuptest::expect_stages(vu, var_list({1, 2}), data, [](record::RunState& rs) {
    ASSERT_EQ(rs.plot.nTracePlots, 1);
    const record::DiagnosticPlotItem& item = *rs.plot.tracePlots;
    EXPECT_EQ(std::string(item.parmName, item.parmNameLength), "Mean(ozone)");
    EXPECT_EQ(std::string(item.parmLabel, item.parmLabelLength), "Mean(Ozone level)");
    // The description is a fixed field compared over its first 18 characters, while
    // descriptionHead is compared up to the full name.
    EXPECT_EQ(std::string(item.description, 18), "Trace plot of ozon");
    EXPECT_EQ(std::string(item.descriptionHead, 19), "Trace plot of ozone");
    EXPECT_NE(item.rpxDescription, nullptr);  // the output-delivery text of the description
    EXPECT_EQ(item.fullIndex, 0);
    EXPECT_NE(item.series, nullptr);
    // 302 = 2 imputations + 200 burn-in + 1 x 100.
    EXPECT_EQ(rs.plot.seriesLength, 2 + 200 + 100);
  });
}

// The worst linear function is no mean: its trace and ACF are named "WLF" (as its OUTITER= rows
// are), "Log(WLF)" on the log scale, and described as the plot of WLF. Regression: both were
// named with the mean's text, "Mean(WLF)" and "Log(Mean(WLF))".
TEST(SetupPlots, TheWorstLinearFunctionIsNamedWlf) {
  struct Case {
    const char* zName;
    bool bLog;
    const char* zTraceName;
    const char* zTraceDescription;
    const char* zAcfDescription;
  };
  const Case kCases[] = {
      {"plain", false, "WLF", "Trace plot of WLF", "Autocorrelation plot of WLF"},
      {"log", true, "Log(WLF)", "Trace plot of the log of WLF",
       "Autocorrelation plot of the log of WLF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TestNode vu;
    vu.flag(VuFlag::kPlots)
        .flag(VuFlag::kPlotsRequest)
        .flag(VuFlag::kTrace)
        .flag(VuFlag::kTraceWlf)
        .flag(VuFlag::kAcf)
        .flag(VuFlag::kAcfWlf)
        .number(VuSlot::kNimpute, 2);
    // PLOTS LOG switches both the names and the descriptions to their log form.
    if (c.bLog) vu.flag(VuFlag::kPlotsLog);
    auto data = setuptest::numeric_data({"a", "b"});
    setuptest::expect_stages(vu, var_list({1, 2}), data, [&](record::RunState& rs) {
      ASSERT_EQ(rs.plot.nTracePlots, 1);
      ASSERT_EQ(rs.plot.nAcfPlots, 1);
      for (const record::DiagnosticPlotItem* p : {rs.plot.tracePlots, rs.plot.acfPlots}) {
        // Both the trace item and the ACF item carry parameter kind 0 and no label.
        EXPECT_EQ(p->parmKind, 0);
        EXPECT_EQ(std::string(p->parmName, p->parmNameLength), c.zTraceName);
        EXPECT_EQ(p->parmLabelLength, 0);
      }
      // Each description is cut to the length wzstrip returns, with a bound of 256, before it is
      // compared as text.
      const auto text = [](const char* a) { return std::string(a, record::wzstrip(a, 256)); };
      EXPECT_EQ(text(rs.plot.tracePlots->description), c.zTraceDescription);
      EXPECT_EQ(text(rs.plot.acfPlots->description), c.zAcfDescription);
    });
  }
}

}  // namespace
