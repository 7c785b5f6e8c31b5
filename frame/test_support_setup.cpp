// Test support of the set-up tests: statement nodes built by hand, a small DATA= description, a
// runner of the set-up stages inside a host step, a folder of data sets for a test session, and the
// checks that several set-up tests share. Defines what frame/test_support_setup.h declares.
#include "frame/test_support_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/services.h"
#include "record/bridge.h"
#include "record/option_defaults.h"
#include "tests/support/host_fixture.h"

namespace setuptest {

namespace {

// Runs `body` inside one host step of `host`; the exit code (if the run ended) and the log.
StageRun run_in_step(vutest::HostFixture& host, const std::function<void()>& body) {
  StageRun run;
  // expect_went_on reads exitCode as holding a value only when the step left through the exit
  // service.
  run.exitCode = host.in_step(body);
  // Read after in_step returns, so the log includes everything the body wrote.
  run.log = host.log();
  return run;
}

}  // namespace

bool has(const std::string& zLog, const std::string& zText) {
  // An empty zText is always found, since std::string::find returns 0 for an empty needle.
  return zLog.find(zText) != std::string::npos;
}

rt::SessionSettings library_at(const DataFolder& folder, rt::GraphicsMode graphics) {
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.path();
  settings.graphics = graphics;
  return settings;
}

std::unique_ptr<record::RunState> new_run_state() {
  auto pRs = std::make_unique<record::RunState>();
  // Defaults are set before the pools are made, so set_run_state_defaults never sees the pools
  // this function assigns.
  record::set_run_state_defaults(*pRs);
  pRs->runPool = host::xmpoolc(nullptr, 1024, 0x1002);
  pRs->scratchPool = host::xmpoolc(nullptr, 1024, 0x1002);
  return pRs;
}

frame::setup::ListInput var_list(std::vector<int32_t> aVar, bool bVar) {
  frame::setup::ListInput lists;
  // The vector is taken over, not copied; bVarStatement is set from bVar.
  lists.aVar = std::move(aVar);
  lists.bVarStatement = bVar;
  return lists;
}

TestData numeric_data(const std::vector<std::string>& aName) {
  TestData data;
  int32_t number = 1;
  // Numbers start at 1 in name order: {"a","b","c"} gives 1, 2 and 3, the numbering used by
  // run_stages' at(iVar - 1) and by run_stages_on_abc's list {1, 2, 3}.
  for (const std::string& zName : aName)
    data.aVariable.push_back({number++, zName, "", record::VarType::kNumeric, 8, 0});
  return data;
}

StageRun run_stages(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                    const std::function<void(record::RunState&)>& check,
                    record::GraphicsMode graphicsMode, const frame::setup::CovLists& cov,
                    const std::function<void(record::RunState&)>& afterLists) {
  vutest::HostFixture host;
  host.session().set_clock([] { return 1234567.25; });
  // The body captures by reference, which holds because run_in_step calls it before returning.
  return run_in_step(host, [&] {
    // The run state is freed when this body ends, so check must inspect it here rather than after
    // run_stages returns.
    const std::unique_ptr<record::RunState> pRs = new_run_state();
    record::RunState& rs = *pRs;
    const host::StatementNode& first = node.node();
    namespace setup = frame::setup;
    setup::build_variable_lists(rs, first, lists, &TestData::describe, &data);
    // Runs after the lists are built and before the methods and options are read, so a test can
    // change the run state that those later stages see; an empty function is skipped.
    if (afterLists) afterLists(rs);
    setup::read_methods(rs, first);
    setup::read_options(rs, first);
    std::vector<setup::VariableInfo> aClassInfo;
    // Class variables are looked up by their 1-based number: aClass {2} with names a, b, c passes
    // b's description to layout_records, and a number past the end makes at() throw.
    for (int32_t iVar : lists.aClass) aClassInfo.push_back(data.aVariable.at(iVar - 1));
    setup::layout_records(rs, aClassInfo);
    setup::fill_table_texts(rs);
    // Set just before make_plot_requests, the only stage after this point, so that stage sees the
    // test's graphics mode.
    rs.plot.graphicsMode = graphicsMode;
    setup::make_plot_requests(rs, first, cov);
    check(rs);
  });
}

StageRun run_stages_on_abc(const std::function<void(TestNode&)>& build,
                           const std::function<void(record::RunState&)>& check, bool bVar,
                           record::GraphicsMode graphicsMode) {
  TestNode vu;
  build(vu);
  // Three numeric variables a, b and c, all named in the variable list, with the node filled in by
  // the caller's build.
  TestData data = numeric_data({"a", "b", "c"});
  return run_stages(vu, var_list({1, 2, 3}, bVar), data, check, graphicsMode);
}

StageRun run_list_stage(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                        const std::function<void(record::RunState&)>& check,
                        frame::setup::SelectFn select) {
  vutest::HostFixture host;
  return run_in_step(host, [&] {
    const std::unique_ptr<record::RunState> pRs = new_run_state();
    // Only the variable-list stage runs, with the caller's select passed through.
    frame::setup::build_variable_lists(*pRs, node.node(), lists, &TestData::describe, &data,
                                       select);
    check(*pRs);
  });
}

std::string expect_went_on(const StageRun& run) {
  if (run.exitCode) {
    // ADD_FAILURE does not stop the test, so the log is still returned and the caller can check
    // its text after this failure.
    ADD_FAILURE() << "the set-up left through the exit service with code " << *run.exitCode
                  << "; log:\n"
                  << run.log;
  }
  return run.log;
}

std::string expect_stages(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                          const std::function<void(record::RunState&)>& check,
                          record::GraphicsMode graphicsMode, const frame::setup::CovLists& cov,
                          const std::function<void(record::RunState&)>& afterLists) {
  // Each expect_ wrapper below runs its stage runner and applies expect_went_on, returning the
  // log.
  return expect_went_on(run_stages(node, lists, data, check, graphicsMode, cov, afterLists));
}

std::string expect_stages_on_abc(const std::function<void(TestNode&)>& build,
                                 const std::function<void(record::RunState&)>& check, bool bVar,
                                 record::GraphicsMode graphicsMode) {
  return expect_went_on(run_stages_on_abc(build, check, bVar, graphicsMode));
}

std::string expect_list_stage(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                              const std::function<void(record::RunState&)>& check,
                              frame::setup::SelectFn select) {
  return expect_went_on(run_list_stage(node, lists, data, check, select));
}

void expect_mnar_dropped_with_its_selection_variables(const record::RunState& rs) {
  // Expects the MNAR method off, no MNAR lead variables, two variables left in all, and return
  // code 4.
  EXPECT_EQ(rs.methods.useMnar, 0);
  EXPECT_EQ(rs.vars.nMnarLead, 0);
  EXPECT_EQ(rs.vars.nVarAll, 2);
  EXPECT_EQ(rs.returnCode, 4);
}

void expect_printing_switches(const record::RunState& rs, int want) {
  // All five printing switches must equal the same want.
  EXPECT_EQ(rs.opt.simple, want);
  EXPECT_EQ(rs.opt.emItprint, want);
  EXPECT_EQ(rs.opt.wlf, want);
  EXPECT_EQ(rs.opt.initEmItprint, want);
  EXPECT_EQ(rs.opt.displayInit, want);
}

void expect_fields(std::span<const NumberField> aField) {
  for (const NumberField& c : aField) {
    // SCOPED_TRACE names the field in any failure, and EXPECT_EQ lets the loop go on, so every
    // mismatching field is reported.
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(c.actual, c.want);
  }
}

std::vector<NumberField> size_and_plot_style_defaults(const record::RunState& rs) {
  // Returns the expected values without checking them, so a caller can add fields before passing
  // the list to expect_fields.
  return {
      {"intSize", double(rs.rec.intSize), 4},
      {"doubleSize", double(rs.rec.doubleSize), 8},
      {"doubleSizeCopy", double(rs.rec.doubleSizeCopy), 8},
      {"numericLength", double(rs.rec.numericLength), 8},
      {"acfNameLength", double(rs.plot.acfNameLength), 2},
      {"timeplotNameLength", double(rs.plot.timeplotNameLength), 2},
      {"acfTitleLength", double(rs.plot.acfTitleLength), 0},
      {"acfNeedleLine", double(rs.plot.acfNeedleLine), 1},
  };
}

void expect_option_defaults(const record::RunState& rs,
                            std::initializer_list<std::string_view> aGiven) {
  // Every option is compared with its default in kOptionDefaults; NIMPUTE= as given is compared
  // with the same nImpute default as NIMPUTE=.
  const record::OptionDefaults& d = record::kOptionDefaults;
  const record::RunOptions& opt = rs.opt;
  const record::RunPlots& plot = rs.plot;
  std::vector<NumberField> aField = {
      {"NAMELEN=", double(opt.nameLen), double(d.nameLen)},
      {"NIMPUTE=", double(opt.nImpute), double(d.nImpute)},
      {"NIMPUTE= as given", double(opt.nImputeGiven), double(d.nImpute)},
      {"PCTMISSING(MIN=)", double(opt.pctMissingMin), double(d.pctMissingMin)},
      {"PCTMISSING(MAX=)", double(opt.pctMissingMax), double(d.pctMissingMax)},
      {"DISPLAYPATTERN=", double(opt.displayPattern), double(d.displayPattern)},
      {"SINGULAR=", opt.singular, d.singular},
      {"ALPHA=", opt.alpha, d.alpha},
      {"MINMAXITER=", double(opt.minMaxIter), double(d.minMaxIter)},
      {"MCMC NITER=", double(opt.nIter), double(d.nIter)},
      {"EM MAXITER=", double(opt.emMaxIter), double(d.emMaxIter)},
      {"EM CONVERGE=", opt.emConverge, d.emConverge},
      {"INITIAL=EM(MAXITER=)", double(opt.initEmMaxIter), double(d.initEmMaxIter)},
      {"INITIAL=EM(CONVERGE=)", opt.initEmConverge, d.initEmConverge},
      {"BOOTSTRAP=", opt.bootstrapFraction, d.bootstrapFraction},
      {"NLAG=", double(plot.nLag), double(d.nLag)},
      {"ACFPLOT HSYMBOL=", plot.acfSymbolHeight, d.symbolHeight},
      {"TIMEPLOT HSYMBOL=", plot.timeplotSymbolHeight, d.symbolHeight},
      {"LCONNECT=", double(plot.timeplotConnectLine), double(d.connectLine)},
      {"WCONNECT=", double(plot.timeplotConnectWidth), double(d.connectWidth)},
      {"WNEEDLES=", double(plot.acfNeedleWidth), double(d.needleWidth)},
      {"LREF=", double(plot.acfRefLine), double(d.refLine)},
      {"WREF=", double(plot.acfRefWidth), double(d.refWidth)},
      {"LCONF=", double(plot.acfConfLine), double(d.confLine)},
      {"WCONF=", double(plot.acfConfWidth), double(d.confWidth)},
      {"MCMC NBITER=", double(opt.nbIter), double(d.mcmcNbIter)},
  };
  // Options named in aGiven are dropped from the check and must match zName exactly: {"NLAG="}
  // skips NLAG=, but "NLAG" without the sign skips nothing.
  std::erase_if(aField, [&](const NumberField& f) {
    return std::find(aGiven.begin(), aGiven.end(), f.zName) != aGiven.end();
  });
  // Only the fields left after the removal are checked.
  expect_fields(aField);
}

}  // namespace setuptest
