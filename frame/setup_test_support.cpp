/*
 * Test helpers that run the run set-up on a hand-built statement node inside one step of a host
 * fixture and return the step's exit code and log. run_stages drives the whole chain of set-up
 * stages on a fresh run state, while run_list_stage runs only the variable-list stage; both pass
 * the run state to the caller's check while the step is still open, because the state is freed
 * when the step's body ends.
 */
#include "frame/setup_test_support.h"

#include "frame/bridge.h"
#include "host/services.h"
#include "tests/support/host_fixture.h"

namespace setuptest {

TestData numeric_data(const std::vector<std::string>& aName) {
  TestData data;
  int32_t number = 1;
  // Variable numbers start at 1 in name order, so {"a","b"} gives a the number 1 and b the number
  // 2, which run_stages relies on when it reads data.aVariable.at(iVar - 1).
  for (const std::string& zName : aName) data.aVariable.push_back({number++, zName, "", 1, 8, 0});
  return data;
}

StageRun run_stages(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                    const std::function<void(frame::RunState&)>& check, int graphicsMode,
                    const frame::setup::CovLists& cov,
                    const std::function<void(frame::RunState&)>& afterLists) {
  vutest::HostFixture host;
  // A fixed clock makes any time the set-up reads the same on every run.
  host.session().set_clock([] { return 1234567.25; });
  StageRun run;
  run.exitCode = host.in_step([&] {
    auto pRs = std::make_unique<frame::RunState>();
    frame::RunState& rs = *pRs;
    frame::set_run_state_defaults(rs);
    rs.runPool = host::xmpoolc(nullptr, 1024, 0x1002);
    rs.scratchPool = host::xmpoolc(nullptr, 1024, 0x1002);
    const host::StatementNode& first = node.node();
    namespace setup = frame::setup;
    setup::build_variable_lists(rs, first, lists, &TestData::describe, &data);
    if (afterLists) afterLists(rs);
    setup::read_methods(rs, first);
    setup::read_options(rs, first);
    std::vector<setup::VariableInfo> aClassInfo;
    for (int32_t iVar : lists.aClass) aClassInfo.push_back(data.aVariable.at(iVar - 1));
    setup::layout_records(rs, aClassInfo);
    setup::fill_table_texts(rs);
    rs.plot.graphicsMode = graphicsMode;
    setup::make_plot_requests(rs, first, cov);
    check(rs);
  });
  // The log is read after the step has ended, so it holds all that the step wrote.
  run.log = host.log();
  return run;
}

StageRun run_list_stage(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                        const std::function<void(frame::RunState&)>& check) {
  vutest::HostFixture host;
  StageRun run;
  run.exitCode = host.in_step([&] {
    auto pRs = std::make_unique<frame::RunState>();
    frame::RunState& rs = *pRs;
    frame::set_run_state_defaults(rs);
    rs.runPool = host::xmpoolc(nullptr, 1024, 0x1002);
    frame::setup::build_variable_lists(rs, node.node(), lists, &TestData::describe, &data);
    check(rs);
  });
  run.log = host.log();
  return run;
}

}  // namespace setuptest
