#pragma once
// A parse of MONOTONE and FCS statements over a data set kept in memory, for the effect tests:
// the statements run through the parse engine with the module's statement routines and the
// effect parser; a callback inspects the parse result while the step's pools are live.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/instance.h"
#include "host/parse.h"
#include "runtime/data/data_source.h"
#include "tests/support/host_fixture.h"

namespace effects::testing {

// The variables of USER.X: numeric a, b, c, d, x, y, y1, y2, x1 to x5, pre1, pre2, v1 to v17,
// alphabetagamma, deltaepsilon, z, intercept, and character g and s.
const std::vector<rt::parse::VariableInfo>& test_variables();

// A parse: the exit code when it left through the exit service, and the log. A parse that may end
// early is checked by its exit code, so the result is never dropped; one that must go on uses
// EffectParse::expect_parse, which fails the test on any exit.
struct [[nodiscard]] ParseRun {
  std::optional<int> exitCode;
  std::string log;
};

class EffectParse {
 public:
  EffectParse();
  ~EffectParse();
  // Parses `zText` (a step's statements); `inspect` runs after a parse that did not end the run.
  // The caller checks the exit code.
  ParseRun run(const std::string& zText,
               const std::function<void(host::ProcInstance&)>& inspect = {});
  // run for a parse that must go on: an exit fails the test with its code and the log. Returns
  // the log.
  std::string expect_parse(const std::string& zText,
                           const std::function<void(host::ProcInstance&)>& inspect = {});
  vutest::HostFixture& host() { return host_; }

 private:
  vutest::HostFixture host_;
  rt::parse::MemoryDataSource source_;
  rt::parse::DataSource* pPrevious_;
  int64_t aRunState_[1] = {};
};

// The method-specification nodes of a parse result, in order.
std::vector<host::StatementNode*> method_nodes(host::ProcInstance& instance);
// The names of the effects listed in slot 5 of a node, in list order.
std::vector<std::string> effect_names(const host::StatementNode& node);
// The variable names of list slot `slot` of the first node.
std::vector<std::string> list_names(const host::ProcInstance& instance, int slot);

}  // namespace effects::testing
