// The set-up after the parse, on data sets of the data library (CSV files in a private folder)
// and statement nodes built by hand: DATA= checks, lists completed by the host, read descriptors,
// the parameter data sets and the end of the set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "frame/setup.h"
#include "frame/test_support_setup.h"
#include "host/data.h"
#include "host/services.h"
#include "runtime/data/library.h"
#include "tests/support/host_fixture.h"

namespace {

using frame::grammar::VuFlag;
using frame::grammar::VuSlot;

using setuptest::DataFolder;
using setuptest::has;
using setuptest::TestNode;

// Collects what a set-up run leaves behind. The exit code, log and macro are read after the step
// has ended, so they are available even when the step stopped early.
struct SetupOutcome {
  // Empty when the step ran to its end without an exit. The stopping tests compare it with 1008.
  std::optional<int> exitCode;
  std::string log;
  // The session's SYSRANDOM macro as it stands once the step is over, or empty when the macro is
  // not set. The seed test checks that it holds the seed as text.
  std::optional<std::string> seedMacro;
};

// Opens the data sets named in `aOpen` (slot, member) for input and `aCreate` for output, puts
// their handles into the node's slots, runs the set-up and then `check`.
SetupOutcome run_setup(const DataFolder& folder, TestNode& node,
                       const std::vector<std::pair<frame::grammar::Slot, std::string>>& aOpen,
                       const std::vector<std::pair<frame::grammar::Slot, std::string>>& aCreate,
                       const std::function<void(record::RunState&)>& check,
                       const std::function<void(vutest::HostFixture&)>& prepare = nullptr) {
  // The fixture is built over a data library at the test's folder, so a member opened as "d" comes
  // from the d.csv (and d.meta.json) written there.
  vutest::HostFixture host(setuptest::library_at(folder));
  // A fixed clock value (1234567.25), so that anything the set-up derives from the time is the
  // same on every run.
  host.session().set_clock([] { return 1234567.25; });
  // Runs before the step and before any data set is opened. A test can therefore swap a host
  // service before the set-up first calls it.
  if (prepare) prepare(host);
  SetupOutcome run;
  // Opening, set-up and check all run inside one step. When the set-up exits, the lambda is left
  // early and `check` is never reached, which is why tests that expect a stop put FAIL() there.
  run.exitCode = host.in_step([&] {
    for (const auto& [kSlot, zMember] : aOpen) {
      const rt::data::OpenResult opened = rt::data::open_input("", zMember);
      // ASSERT_TRUE inside the lambda returns from the lambda only. A data set that fails to open
      // therefore skips the set-up instead of running it with an empty slot.
      ASSERT_TRUE(opened) << opened.zError;
      // The handle goes into the node's slot, where the set-up looks for the DATA=, INEST= and
      // other data sets.
      node.data_set(kSlot, opened.handle);
    }
    for (const auto& [kSlot, zMember] : aCreate) {
      const rt::data::OpenResult made = rt::data::create_output("", zMember);
      ASSERT_TRUE(made) << made.zError;
      node.data_set(kSlot, made.handle);
    }
    // Each call gets its own run state, so nothing carries over between the cases of a
    // table-driven test.
    const std::unique_ptr<record::RunState> pRs = setuptest::new_run_state();
    // The set-up works from the node alone. Options not put on the node keep the defaults of the
    // fresh run state.
    frame::setup::setup_run(*pRs, node.node());
    check(*pRs);
  });
  // Taken after in_step has returned, so the log also holds the notes and errors written just
  // before an exit.
  run.log = host.log();
  run.seedMacro = host.session().macro("SYSRANDOM");
  return run;
}

// Three numeric columns over two rows; the second row has no value for b, so the data have one
// missing value.
const char* kThree = "a,b,c\n1,2,3\n4,,6\n";

// A plain MCMC run with SEED=42 and no NIMPUTE=. It checks the data set name, the EM mode for the
// chain start, the defaulted NIMPUTE= note with its return code, and that the seed reaches both
// the option and SYSRANDOM.
TEST(SetupRun, AMcmcRunOverThreeVariables) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  TestNode vu;
  // VAR= holds 1-based positions in the data set: 1, 2 and 3 are a, b and c of d.csv.
  vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kSeed, 42);
  const SetupOutcome run =
      run_setup(folder, vu, {{VuSlot::kData, "d"}}, {}, [](record::RunState& rs) {
        EXPECT_EQ(rs.vars.nVarAll, 3);
        EXPECT_NE(rs.sets.dataGet, 0u);
        EXPECT_EQ(rs.sets.nInputVars, 3);
        // Only the first 6 characters are compared. The stored name is library and member joined
        // by a dot, with the member in upper case.
        EXPECT_EQ(std::string(rs.sets.dataSetName.aText, 6), "USER.D");
        // MCMC needs the EM estimates for its chain start.
        EXPECT_EQ(rs.opt.emMode, -1);
        // NIMPUTE= defaulted without INEST=: note 226, return code 4.
        EXPECT_EQ(rs.returnCode, 4);
        // The type texts are 8 characters wide and blank-padded, so they are compared at full
        // width.
        EXPECT_EQ(std::string(rs.out.typeTexts[0], 8), "MEAN    ");
        EXPECT_EQ(std::string(rs.out.typeTexts[8], 8), "WLF     ");
        EXPECT_EQ(rs.plot.graphicsMode, record::GraphicsMode::kDelivery);
        // The seed from the node is kept as the option value, and the same 42 appears as text in
        // SYSRANDOM below.
        EXPECT_EQ(rs.opt.seedOption, 42);
      });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  EXPECT_TRUE(has(run.log, "NIMPUTE= was not given; 25 imputations are made.")) << run.log;
  // value_or("") makes a macro that was never set fail the comparison instead of throwing.
  EXPECT_EQ(run.seedMacro.value_or(""), "42");
}

// Every field with a value before the first BY group, after a whole set-up of "VAR a b c;" with
// NIMPUTE=2 under MCMC: the options' defaults, the maps of a run without CLASS, MNAR or FREQ, the
// zeroed and missing-filled arrays, the blank texts and the plot fields of a run without plots.
TEST(SetupRun, EveryFieldHoldsItsValueBeforeTheFirstByGroup) {
  // Under MCMC with NIMPUTE=2, so the only option set on the node besides VAR is NIMPUTE=.
  DataFolder folder;
  folder.write("d.csv", kThree);
  TestNode vu;
  vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kNimpute, 2);
  const SetupOutcome run =
      run_setup(folder, vu, {{VuSlot::kData, "d"}}, {}, [](record::RunState& rs) {
        using V = std::vector<int32_t>;
        // Copies a span into a vector, so a failed EXPECT_EQ prints both whole arrays.
        const auto ints = [](std::span<const int32_t> a) { return V(a.begin(), a.end()); };
        // With three continuous variables and no CLASS variable, each continuous map is the
        // identity (0, 1, 2) and each CLASS map holds -1 for "none".
        const V kMinusOnes{-1, -1, -1}, kZeros{0, 0, 0}, kPositions{0, 1, 2};
        struct IntArray {
          const char* zName;
          std::span<const int32_t> a;
          V want;
        };
        // One row per integer array: its name for the trace, the span as the set-up left it, and
        // the wanted contents. An empty wanted vector says that the array was never allocated.
        const IntArray kIntArrays[] = {
            {"classIndex", rs.vars.classIndex, kMinusOnes},
            {"classIndexCopy", rs.vars.classIndexCopy, kMinusOnes},
            {"charClassIndex", rs.vars.charClassIndex, kMinusOnes},
            {"numClassIndex", rs.vars.numClassIndex, kMinusOnes},
            {"contIndex", rs.vars.contIndex, kPositions},
            {"mnarLeadIndex", rs.vars.mnarLeadIndex, kMinusOnes},
            {"classVar", rs.vars.classVar, kMinusOnes},
            {"contVar", rs.vars.contVar, kPositions},
            {"fcsSetupWork[0]", rs.vars.fcsSetupWork[0], kZeros},
            {"fcsSetupWork[1]", rs.vars.fcsSetupWork[1], kZeros},
            {"fcsSetupWork[2]", rs.vars.fcsSetupWork[2], kZeros},
            {"fcsSetupWork[3]", rs.vars.fcsSetupWork[3], kZeros},
            {"regCountMaps[0]", rs.vars.regCountMaps[0], kZeros},
            {"regCountMaps[1]", rs.vars.regCountMaps[1], kZeros},
            {"firstMissingGroup", rs.vars.firstMissingGroup, kZeros},
            {"groupObserved", rs.vars.groupObserved, kZeros},
            {"iterMeanVars", rs.opt.iterMeanVars, kZeros},
            {"iterStdVars", rs.opt.iterStdVars, kZeros},
            {"plotMeanVars", rs.plot.plotMeanVars, kZeros},
            {"plotStdVars", rs.plot.plotStdVars, kZeros},
            {"imputeMask", rs.methods.imputeMask, kZeros},
            {"byGroupVarFlag", rs.methods.byGroupVarFlag, kZeros},
            {"fcsVarOrder", rs.methods.fcsVarOrder, kPositions},
            {"methodSpecified", rs.methods.methodSpecified, V{21, 21, 21}},
            {"mnarModelVar", rs.methods.mnarModelVar, kZeros},
            {"mnarAdjustVar", rs.methods.mnarAdjustVar, kZeros},
            {"varStatus", rs.stats.varStatus, kZeros},
            {"keptVars", rs.stats.keptVars, kZeros},
            {"transformKind", rs.opt.transformKind, kZeros},
            {"transformCGiven", rs.opt.transformCGiven, kZeros},
            // Only the sequential methods, CLASS variables and FCS have these.
            {"fullContCount", rs.vars.fullContCount, V{}},
            {"classUnformatted", rs.rec.classUnformatted, V{}},
            {"kValues", rs.methods.kValues, V{}},
            {"nGroupsCount", rs.methods.nGroupsCount, V{}},
        };
        // SCOPED_TRACE adds the array's name to any failure, since all rows share one EXPECT_EQ.
        for (const IntArray& c : kIntArrays) {
          SCOPED_TRACE(c.zName);
          EXPECT_EQ(ints(c.a), c.want);
        }

        struct DoubleArray {
          const char* zName;
          std::span<const double> a;
          bool bMissing;  // every entry missing, else every entry 0
        };
        // The first six rows are option arrays. patternWordBuffer belongs to the record layout and
        // is zero-filled like mu0 and transformC.
        const DoubleArray kDoubleArrays[] = {
            {"mu0", rs.opt.mu0, false},
            {"roundUnit", rs.opt.roundUnit, true},
            {"minimumBound", rs.opt.minimumBound, true},
            {"maximumBound", rs.opt.maximumBound, true},
            {"transformC", rs.opt.transformC, false},
            {"transformLambda", rs.opt.transformLambda, true},
            {"patternWordBuffer", rs.rec.patternWordBuffer, false},
        };
        for (const DoubleArray& c : kDoubleArrays) {
          SCOPED_TRACE(c.zName);
          // An empty array would pass the every-entry checks below without checking anything, so
          // each one must have been allocated.
          ASSERT_FALSE(c.a.empty());
          // Missing values are NaN here. Each entry must be NaN exactly when the row says missing.
          for (double x : c.a) EXPECT_EQ(std::isnan(x), c.bMissing) << x;
          if (!c.bMissing) {
            // Entries that are not missing must be exactly zero, not just any number.
            EXPECT_TRUE(std::all_of(c.a.begin(), c.a.end(), [](double x) { return x == 0; }));
          }
        }

        // All scalar fields are compared as doubles, so integers, enums and doubles share one
        // table. Rows that add several flags want the sum given, 0 for most. Only useMcmc,
        // initTableEveryChain and graphicsMode want 1, and mnarParmsCapacity wants 5.
        const setuptest::NumberField kNumbers[] = {
            {"returnCode", double(rs.returnCode), 0},
            {"inestSet", double(rs.sets.inestSet), 0},
            {"initInputSet", double(rs.sets.initInputSet), 0},
            {"outSet", double(rs.sets.outSet), 0},
            {"outestSet", double(rs.sets.outestSet), 0},
            {"outiterSet", double(rs.sets.outiterSet), 0},
            {"emOutiterSet", double(rs.sets.emOutiterSet), 0},
            {"emOutemSet", double(rs.sets.emOutemSet), 0},
            {"emOutSet", double(rs.sets.emOutSet), 0},
            {"useInest", double(rs.sets.useInest), 0},
            {"useInitInput", double(rs.sets.useInitInput), 0},
            {"inestByResult", double(rs.sets.inestByResult), 0},
            {"initInputByResult", double(rs.sets.initInputByResult), 0},
            {"nByVars", double(rs.vars.nByVars), 0},
            {"nClass", double(rs.vars.nClass), 0},
            {"nMnarLead", double(rs.vars.nMnarLead), 0},
            {"freqGiven", double(rs.vars.freqGiven), 0},
            {"weightCount", double(rs.vars.weightCount), 0},
            {"maxLabelLength", double(rs.vars.maxLabelLength), 0},
            {"useMcmc", double(rs.methods.useMcmc), 1},
            {"firstPassMode", double(rs.methods.firstPassMode), 0},
            {"methodDefaultMode", double(rs.methods.methodDefaultMode), 0},
            {"nMethods", double(rs.methods.nMethods), 0},
            {"nRegVars",
             double(rs.methods.nMethodVars[frame::grammar::Method::kReg] +
                    rs.methods.nMethodVars[frame::grammar::Method::kRegPmm]),
             0},
            {"nPropensityVars", double(rs.methods.nMethodVars[frame::grammar::Method::kPropensity]),
             0},
            {"maxK", double(rs.methods.maxK), 0},
            {"maxNGroups", double(rs.methods.maxNGroups), 0},
            {"useMnar", double(rs.methods.useMnar), 0},
            {"mnarParmsCapacity", double(rs.methods.mnarParmsCapacity), 5},
            {"imputeMaskSwitch", double(rs.methods.imputeMaskSwitch), 0},
            {"imputeMonotone", double(rs.opt.imputeMonotone), 0},
            {"multipleChains", double(rs.opt.multipleChains), 0},
            {"useBootstrap", double(rs.opt.useBootstrap), 0},
            {"outiterKinds",
             double(rs.opt.outiterMean + rs.opt.outiterStd + rs.opt.outiterCov + rs.opt.outiterLr +
                    rs.opt.outiterLrPost + rs.opt.outiterWlf),
             0},
            {"emOutiterKinds", double(rs.opt.emOutiterMean + rs.opt.emOutiterCov), 0},
            {"emItprint", double(rs.opt.emItprint), 0},
            {"wlf", double(rs.opt.wlf), 0},
            {"priorKind", double(rs.opt.priorKind), 0},
            {"priorRidge", rs.opt.priorRidge, 0},
            {"initEmItprint", double(rs.opt.initEmItprint), 0},
            {"displayInit", double(rs.opt.displayInit), 0},
            {"initTableEveryChain", double(rs.opt.initTableEveryChain), 1},
            {"startDist", double(rs.opt.startDist), 0},
            {"nMu0", double(rs.opt.nMu0), 0},
            {"simple", double(rs.opt.simple), 0},
            {"nBoundOptions", double(rs.opt.nBoundOptions), 0},
            {"noPrint", double(rs.opt.noPrint), 0},
            {"emInitialCc", double(rs.opt.emInitialCc), 0},
            {"emInitialR", rs.opt.emInitialR, 0},
            {"divisorFlags", double(rs.opt.divisorFlags[0] + rs.opt.divisorFlags[1]), 0},
            {"transformCount", double(rs.opt.transformCount), 0},
            {"anyTransformC", double(rs.opt.anyTransformC), 0},
            {"anyTransformLambda", double(rs.opt.anyTransformLambda), 0},
            {"transformNamesLength", double(rs.opt.transformNamesLength), 0},
            {"transformListLength", double(rs.opt.transformListLength), 0},
            {"freqVarNameLength", double(rs.out.freqVarNameLength), 0},
            {"graphicsMode", double(rs.plot.graphicsMode), 1},
            {"styleGiven",
             double(rs.plot.timeplotStyleGiven + rs.plot.acfConfStyleGiven +
                    rs.plot.acfSymbolStyleGiven + rs.plot.acfRefStyleGiven),
             0},
            {"wlfPlotRequested", double(rs.plot.wlfPlotRequested), 0},
            {"timeplotTitleLength", double(rs.plot.timeplotTitleLength), 0},
            {"nTracePlots", double(rs.plot.nTracePlots), 0},
            {"nAcfPlots", double(rs.plot.nAcfPlots), 0},
            {"plotLog", double(rs.plot.plotLog), 0},
            {"fcsPlots", double(rs.plot.fcsPlotMean + rs.plot.fcsPlotStd), 0},
        };
        // The shared helpers cover the size and plot-style defaults. The option-defaults check is
        // passed a pair about NIMPUTE=, the one option this node sets.
        setuptest::expect_fields(kNumbers);
        setuptest::expect_fields(setuptest::size_and_plot_style_defaults(rs));
        setuptest::expect_option_defaults(rs, {"NIMPUTE=", "NIMPUTE= as given"});

        struct Pointer {
          const char* zName;
          const void* p;
          bool bSet;
        };
        // In a run without MNAR, CLASS, FCS or plots, mnarParmsSources is the only pointer the
        // set-up allocates. Every other pointer must stay null.
        const Pointer kPointers[] = {
            {"mnarParmsSources", rs.methods.mnarParmsSources, true},
            {"mnarSpecs", rs.methods.mnarSpecs, false},
            {"levInputFull", rs.methods.levInputFull, false},
            {"tracePlots", rs.plot.tracePlots, false},
            {"acfPlots", rs.plot.acfPlots, false},
            {"traceAxis", rs.plot.traceAxis.data(), false},
            {"lagAxis", rs.plot.lagAxis.data(), false},
            {"classUsedByModel", rs.methods.classUsedByModel.data(), false},
            {"fcsFlagRecord", rs.rec.fcsFlagRecord.data(), false},
        };
        // Only null against non-null is compared; what a set pointer points to is not checked.
        for (const Pointer& c : kPointers) {
          SCOPED_TRACE(c.zName);
          EXPECT_EQ(c.p != nullptr, c.bSet);
        }

        struct Text {
          const char* zName;
          std::string actual;
          std::string want;
        };
        // The texts are fixed-width and blank-padded, so they are compared at full width and
        // trailing blanks count.
        const std::string k32(32, ' '), k256(256, ' '), k16(16, ' ');
        // Colour texts are 16 wide: "BLACK" followed by 11 blanks.
        const std::string kBlack = "BLACK" + std::string(11, ' ');
        // Most texts are read at a fixed width. The GOUT catalog, the ACF name and the time-plot
        // name are read at their stored lengths, so "GSEG" and "VU" carry no padding.
        const Text kTexts[] = {
            {"divisorKey", std::string(rs.opt.divisorKey, 8), "DF      "},
            {"divisorKeyCopy", std::string(rs.opt.divisorKeyCopy, 8), "DF      "},
            {"transformNamesText", std::string(rs.opt.transformNamesText, 256), k256},
            {"transformListText", std::string(rs.opt.transformListText, 256), k256},
            {"transformTexts",
             std::string(rs.opt.transformTexts.begin(), rs.opt.transformTexts.end()),
             std::string(120, ' ')},
            {"varLabel", std::string(rs.vars.varLabels[1].aText, 256), k256},
            {"headerBlank", std::string(rs.out.headerBlank, 32), k32},
            {"weightLabelText", std::string(rs.out.weightLabelText, 32), k32},
            {"freqLabelText", std::string(rs.out.freqLabelText, 32), k32},
            {"weightVarName", std::string(rs.out.weightVarName, 32), k32},
            {"freqVarName", std::string(rs.out.freqVarName, 32), k32},
            {"nameListBlank", std::string(rs.out.nameListBlank.begin(), rs.out.nameListBlank.end()),
             std::string(27, ' ')},
            {"goutLibrary", std::string(rs.plot.goutSpec.aLibrary, 8), "        "},
            {"goutCatalog", std::string(rs.plot.goutSpec.zCatalog, rs.plot.goutSpec.nLen), "GSEG"},
            {"acfTitle", std::string(rs.plot.acfTitle, 256), k256},
            {"timeplotTitle", std::string(rs.plot.timeplotTitle, 256), k256},
            {"acfName", std::string(rs.plot.acfName, rs.plot.acfNameLength), "VU"},
            {"timeplotName", std::string(rs.plot.timeplotName, rs.plot.timeplotNameLength), "VU"},
            {"acfSymbol", std::string(rs.plot.acfSymbol, 8), "STAR    "},
            {"timeplotSymbol", std::string(rs.plot.timeplotSymbol, 8), "POINT   "},
            {"acfFrameColour", std::string(rs.plot.acfFrameColour, 16), k16},
            {"timeplotFrameColour", std::string(rs.plot.timeplotFrameColour, 16), k16},
            {"acfSymbolColour", std::string(rs.plot.acfSymbolColour, 16), kBlack},
            {"acfRefColour", std::string(rs.plot.acfRefColour, 16), kBlack},
            {"acfConfColour", std::string(rs.plot.acfConfColour, 16), kBlack},
            {"acfNeedleColour", std::string(rs.plot.acfNeedleColour, 16), kBlack},
            {"timeplotSymbolColour", std::string(rs.plot.timeplotSymbolColour, 16), kBlack},
            {"timeplotConnectColour", std::string(rs.plot.timeplotConnectColour, 16), kBlack},
        };
        // Each text is traced by its name, like the integer arrays.
        for (const Text& c : kTexts) {
          SCOPED_TRACE(c.zName);
          EXPECT_EQ(c.actual, c.want);
        }
      });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
}

// Without a VAR list the set-up takes the numeric variables in data set order. The character
// column s is skipped, so two variables remain.
TEST(SetupRun, WithoutAVarStatementTheNumericVariablesAreAnalysed) {
  DataFolder folder;
  folder.write("d.csv", "a,s,b\n1,x,3\n4,y,\n");
  TestNode vu;
  const SetupOutcome run =
      run_setup(folder, vu, {{VuSlot::kData, "d"}}, {}, [](record::RunState& rs) {
        EXPECT_EQ(rs.vars.nVarAll, 2);
        // Positions are 1-based: a is 1, and b is 3 because s sits between them.
        EXPECT_EQ(rs.vars.varNumbers[0], 1);
        EXPECT_EQ(rs.vars.varNumbers[1], 3);
      });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
}

// Nothing is opened for DATA=, so the set-up has no input data set and must stop.
TEST(SetupRun, WithoutADataSetTheRunStops) {
  DataFolder folder;
  TestNode vu;
  // FAIL() in the check asserts that setup_run never returns normally here. The exit leaves the
  // step before the check is reached.
  const SetupOutcome run = run_setup(folder, vu, {}, {}, [](record::RunState&) { FAIL(); });
  // 1008 is the exit code of every run this test file expects to stop.
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_TRUE(has(run.log, "No input data set is available")) << run.log;
}

// The metadata gives the data set the type CORR. This only adds a note to the log: the exit code
// stays empty.
TEST(SetupRun, ADataSetWithATypeIsNoted) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("d.meta.json",
               R"({"type": "CORR", "variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})");
  TestNode vu;
  vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kNimpute, 3);
  const SetupOutcome run =
      run_setup(folder, vu, {{VuSlot::kData, "d"}}, {}, [](record::RunState&) {});
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  EXPECT_TRUE(has(run.log, "The input data set has the type CORR")) << run.log;
}

// Builds EST-type metadata for _Imputation_, _TYPE_, _NAME_, a, b and c. The type and length of
// _NAME_ and the type of a are parameters, so each INEST= case can break exactly one rule.
std::string est_meta(const char* zNameType, int nNameLength, const char* zAType) {
  return std::string(R"({"type": "EST", "variables": [{"name": "_Imputation_"},)") +
         R"({"name": "_TYPE_", "type": "character", "length": 8},)" +
         R"({"name": "_NAME_", "type": ")" + zNameType + R"(", "length": )" +
         std::to_string(nNameLength) + "}," + R"({"name": "a", "type": ")" + zAType +
         R"(", "length": 8},)" + R"({"name": "b"}, {"name": "c"}]})";
}
// One PARM row for imputation 1, with an empty _NAME_ and the values 1, 2 and 3 for a, b and c.
const char* kEstRows = "_Imputation_,_TYPE_,_NAME_,a,b,c\n1,PARM,,1,2,3\n";

// Each case gives the INEST= metadata, the exit code wanted (empty for a run that goes on), a log
// text that must appear and an optional check of the run state.
TEST(SetupRun, InestChecks) {
  struct Case {
    const char* zName;
    std::string zMeta;
    std::optional<int> exitCode;
    const char* zText;
    std::function<void(const record::RunState&)> check;
  };
  // A usable EST set; a numeric _NAME_; a character analysis variable; and a COV set, which is not
  // used but does not stop the run.
  const Case kCases[] = {
      {"usable", est_meta("character", 40, "numeric"), std::nullopt,
       "The NIMPUTE= option is ignored when INEST= is given.",
       [](const record::RunState& rs) {
         // The usable case opens a reader for INEST=. Because NIMPUTE=3 was given as well, the
         // note that NIMPUTE= is ignored brings return code 4.
         EXPECT_EQ(rs.sets.useInest, 1);
         EXPECT_NE(rs.sets.inestGet, 0u);
         // _NAME_ is read at its full width.
         EXPECT_EQ(rs.sets.inNameText.size(), 40u);
         // INEST= gives the chain its parameters: no EM for the start.
         EXPECT_EQ(rs.opt.emMode, 0);
         EXPECT_EQ(rs.returnCode, 4);
       }},
      {"numericName", est_meta("numeric", 8, "numeric"), 1008,
       "Variable _NAME_ of the INEST= data set must be character.", nullptr},
      {"characterAnalysisVariable", est_meta("character", 8, "character"), 1008,
       "Variable a of the INEST= data set must be numeric.", nullptr},
      {"notEst", R"({"type": "COV", "variables": []})", std::nullopt,
       "The INEST= data set has the type COV, not EST; it is not used, and the chain draws the "
       "imputations from the data instead. If it holds parameter sets (as OUTEST= writes them, or "
       "a copy of them without its metadata), give its type: inest=EST(type=est).",
       [](const record::RunState& rs) { EXPECT_EQ(rs.sets.useInest, 0); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    DataFolder folder;
    folder.write("d.csv", kThree);
    // The COV case gets plain data rows; the EST cases get the PARM row.
    folder.write("est.csv", c.zMeta.find("\"COV\"") != std::string::npos ? kThree : kEstRows);
    // Only the COV case's metadata has an empty variable list ("[]"). It is written with a, b and
    // c listed instead, so only its type differs from the data.
    if (c.zMeta.find("[]") == std::string::npos)
      folder.write("est.meta.json", c.zMeta);
    else
      folder.write(
          "est.meta.json",
          R"({"type": "COV", "variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})");
    TestNode vu;
    vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kNimpute, 3);
    // INEST= is opened after DATA=, in the order the list gives. The check is skipped for the
    // stopping cases, whose check is null.
    const SetupOutcome run = run_setup(folder, vu, {{VuSlot::kData, "d"}, {VuSlot::kInest, "est"}},
                                       {}, [&](record::RunState& rs) {
                                         if (c.check) c.check(rs);
                                       });
    // For a stopping case the set-up exits before the check, so only the exit code and the log are
    // compared.
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_TRUE(has(run.log, c.zText)) << run.log;
  }
}

// Regression: the INEST= conflicts dropped OUTEST= before INEST= itself was checked, so a
// rejected INEST= took the user's OUTEST= with it. OUTEST= now stays (and stops the run here
// only because its writer is not built yet).
TEST(SetupRun, ARejectedInestKeepsOutest) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("est.csv", kThree);
  folder.write("est.meta.json",
               R"({"type": "COV", "variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})");
  TestNode vu;
  vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kNimpute, 3);
  // OUTEST= is created for output next to a COV-type INEST=, which the set-up rejects.
  const SetupOutcome run = run_setup(folder, vu, {{VuSlot::kData, "d"}, {VuSlot::kInest, "est"}},
                                     {{VuSlot::kOutest, "outest"}}, [](record::RunState& rs) {
                                       EXPECT_EQ(rs.sets.useInest, 0);
                                       // A non-zero writer handle shows that the set-up kept
                                       // OUTEST= even though INEST= was rejected.
                                       EXPECT_NE(rs.sets.outestPut, 0u);
                                     });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  // The ignored-option note belongs only to a usable INEST=. It must not appear once INEST= has
  // been rejected.
  EXPECT_FALSE(has(run.log, "The OUTEST= option is ignored")) << run.log;
}

// A usable INEST= with OUTEST= and OUTITER= both given. Both output options are dropped, each with
// a note.
TEST(SetupRun, AUsableInestDropsOutestAndOutiter) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("est.csv", kEstRows);
  folder.write("est.meta.json", est_meta("character", 8, "numeric"));
  TestNode vu;
  // No NIMPUTE= is set, so the run state keeps its default; with a usable INEST= no NIMPUTE= note
  // is expected.
  vu.ints(VuSlot::kVar, {1, 2, 3});
  const SetupOutcome run = run_setup(folder, vu, {{VuSlot::kData, "d"}, {VuSlot::kInest, "est"}},
                                     {{VuSlot::kOutest, "outest"}, {VuSlot::kOutiter, "outiter"}},
                                     [](record::RunState& rs) {
                                       EXPECT_EQ(rs.sets.outestSet, 0u);
                                       EXPECT_EQ(rs.sets.outiterSet, 0u);
                                       // The NIMPUTE= note is absent in this run, so return code 4
                                       // comes with the notes about the two ignored options.
                                       EXPECT_EQ(rs.returnCode, 4);
                                     });
  EXPECT_FALSE(run.exitCode.has_value()) << run.log;
  EXPECT_TRUE(has(run.log, "The OUTEST= option is ignored when INEST= is given.")) << run.log;
  EXPECT_TRUE(has(run.log, "The OUTITER= option is ignored when INEST= is given.")) << run.log;
  EXPECT_FALSE(has(run.log, "NIMPUTE= was not given")) << run.log;
}

// PRIOR=INPUT= over data sets of three types. CORR and COV select the matching input prior; EST
// falls back to the Jeffreys prior with a note.
TEST(SetupRun, PriorInputTypes) {
  struct Case {
    const char* zType;
    record::PriorOption priorKind;
    bool bNote;
  };
  const Case kCases[] = {{"CORR", record::PriorOption::kInputCorr, false},
                         {"COV", record::PriorOption::kInputCov, false},
                         {"EST", record::PriorOption::kJeffreys, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zType);
    DataFolder folder;
    folder.write("d.csv", kThree);
    folder.write("p.csv", "_TYPE_,_NAME_,a,b,c\nMEAN,,1,2,3\n");
    folder.write("p.meta.json",
                 std::string(R"({"type": ")") + c.zType +
                     R"(", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},)" +
                     R"({"name": "_NAME_", "type": "character", "length": 8},)" +
                     R"({"name": "a"}, {"name": "b"}, {"name": "c"}]})");
    TestNode vu;
    vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kNimpute, 3).flag(VuFlag::kPriorInput);
    const SetupOutcome run =
        run_setup(folder, vu, {{VuSlot::kData, "d"}, {VuSlot::kPriorInput, "p"}}, {},
                  [&](record::RunState& rs) {
                    EXPECT_EQ(rs.opt.priorKind, c.priorKind);
                    // Only an input prior opens a reader for its data set, so the handle is
                    // checked only for those kinds.
                    if (record::is_input_prior(c.priorKind)) {
                      EXPECT_NE(rs.sets.inputPrior.hGet, 0u);
                    }
                  });
    EXPECT_FALSE(run.exitCode.has_value()) << run.log;
    // Comparing `has` with bNote also checks that the note is absent for CORR and COV.
    EXPECT_EQ(has(run.log, "the Jeffreys prior is used"), c.bNote) << run.log;
  }
}

// The INITIAL=INPUT= data set lists a and b but not c, so the set-up stops on the missing analysis
// variable.
TEST(SetupRun, AParameterSetWithoutAnAnalysisVariableEndsTheRun) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  folder.write("p.csv", "_TYPE_,_NAME_,a,b\nMEAN,,1,2\n");
  folder.write(
      "p.meta.json",
      R"({"type": "CORR", "variables": [{"name": "_TYPE_", "type": "character", "length": 8},)"
      R"({"name": "_NAME_", "type": "character", "length": 8},{"name": "a"}, {"name": "b"}]})");
  TestNode vu;
  vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kNimpute, 3).flag(VuFlag::kInitialInput);
  vu.flag(VuFlag::kInitialInput);
  const SetupOutcome run =
      run_setup(folder, vu, {{VuSlot::kData, "d"}, {VuSlot::kInitialInput, "p"}}, {},
                [](record::RunState&) { FAIL(); });
  // The stop happens during the set-up, before the check, which holds FAIL().
  EXPECT_EQ(run.exitCode, 1008);
  EXPECT_TRUE(has(run.log, "Variable c is not in the INITIAL=INPUT= data set.")) << run.log;
}

// A host double of the information service that reports status 0 for code 23.
int (*gRealXoinfo)(host::Handle, int, void*) = nullptr;
// Answers the status query itself, writing 0 into the caller's int32 area and returning 0. Every
// other query is passed on to the routine saved before the swap.
int xoinfo_status_zero(host::Handle dataSet, int code, void* pArea) {
  if (code == host::kInfoStatus) {
    *static_cast<int32_t*>(pArea) = 0;
    return 0;
  }
  // Relies on gRealXoinfo having been set in the prepare hook before the first call.
  return gRealXoinfo(dataSet, code, pArea);
}

// Regression: a DATA= status of 0 after the set-up ended a run that had done nothing with exit
// code 0, which reads as success.
TEST(SetupRun, AFailedDataStatusNeverEndsWithExitCodeZero) {
  DataFolder folder;
  folder.write("d.csv", kThree);
  TestNode vu;
  vu.ints(VuSlot::kVar, {1, 2, 3}).number(VuSlot::kNimpute, 3);
  const SetupOutcome run = run_setup(
      folder, vu, {{VuSlot::kData, "d"}}, {}, [](record::RunState&) { FAIL(); },
      [](vutest::HostFixture& host) {
        // The prepare hook reaches the host's service table through the session image's anchor and
        // replaces one entry with the double.
        host::ServiceRoutine* aSlot = host.session().image().anchor()->aVector[212];
        // The original routine is saved before it is overwritten, so that queries other than the
        // status still reach it.
        gRealXoinfo = reinterpret_cast<int (*)(host::Handle, int, void*)>(aSlot[23]);
        aSlot[23] = reinterpret_cast<host::ServiceRoutine>(&xoinfo_status_zero);
      });
  // The status reported as 0 must end the run with exit code 1008, never with an exit code of 0.
  EXPECT_EQ(run.exitCode, 1008);
}

}  // namespace
