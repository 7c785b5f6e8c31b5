#pragma once
// Test support of the set-up tests: statement nodes built by hand, a small DATA= description, a
// runner of the set-up stages inside a host step, a folder of data sets for a test session, and
// the checks that several set-up tests share.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/setup.h"
#include "host/parse.h"
#include "record/grammar_names.h"
#include "record/run_state.h"
#include "runtime/session.h"
#include "tests/support/temp_folder.h"

namespace setuptest {

// Whether `zLog` holds `zText` anywhere.
bool has(const std::string& zLog, const std::string& zText);

// A private folder of small data sets under the temporary folder, removed with the object.
using DataFolder = vutest::TempFolder;

// Session settings whose user library (one-level data set names) is `folder`.
rt::SessionSettings library_at(const DataFolder& folder,
                               rt::GraphicsMode graphics = rt::GraphicsMode::kTemplate);

// A run state with its defaults set and its run and scratch pools made; call inside a host step
// (the pools come from the step's host services).
std::unique_ptr<record::RunState> new_run_state();

// A statement node with its 80 option slots and the storage of its lists and texts.
class TestNode {
 public:
  explicit TestNode(const char* zKeyword = "VU      ") {
    std::memcpy(node_.aKeyword, zKeyword, 8);
    node_.aSlot = aSlot_.data();
    node_.nSlot = static_cast<int32_t>(aSlot_.size());
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  host::StatementNode& node() { return node_; }
  TestNode& flag(frame::grammar::Flag f) {
    host::set_node_flag(node_, f.n);
    return *this;
  }
  TestNode& number(frame::grammar::Slot slot, double value) {
    aSlot_[slot.k].bGiven = 1;
    aSlot_[slot.k].value.dValue = value;
    return *this;
  }
  TestNode& data_set(frame::grammar::Slot slot, host::Handle h) {
    aSlot_[slot.k].bGiven = 1;
    aSlot_[slot.k].value.hDataSet = h;
    return *this;
  }
  TestNode& ints(frame::grammar::Slot slot, std::vector<int32_t> a) {
    aInts_.push_back(std::move(a));
    aSlot_[slot.k].bGiven = 1;
    aSlot_[slot.k].value.nCount = static_cast<int32_t>(aInts_.back().size());
    aSlot_[slot.k].pData = aInts_.back().data();
    return *this;
  }
  TestNode& numbers(frame::grammar::Slot slot, std::vector<double> a) {
    aNumbers_.push_back(std::move(a));
    aSlot_[slot.k].bGiven = 1;
    aSlot_[slot.k].value.nCount = static_cast<int32_t>(aNumbers_.back().size());
    aSlot_[slot.k].pData = aNumbers_.back().data();
    return *this;
  }
  TestNode& text(frame::grammar::Slot slot, std::string z) {
    aTexts_.push_back(std::move(z));
    aSlot_[slot.k].bGiven = 1;
    aSlot_[slot.k].value.nCount = static_cast<int32_t>(aTexts_.back().size());
    aSlot_[slot.k].pData = aTexts_.back().data();
    return *this;
  }
  // A name of up to 8 characters kept in the slot itself.
  TestNode& short_name(frame::grammar::Slot slot, const char* zName) {
    aSlot_[slot.k].bGiven = 1;
    std::memset(aSlot_[slot.k].value.aName, ' ', 8);
    std::memcpy(aSlot_[slot.k].value.aName, zName, std::strlen(zName));
    return *this;
  }
  // One part of a two-level name (bLibrary for the first level).
  TestNode& name_part(frame::grammar::Slot slot, const std::string& zName, bool bLibrary = false) {
    aParts_.push_back({});
    host::NamePart& part = aParts_.back();
    part.nLen = static_cast<int16_t>(zName.size());
    std::memcpy(part.aText, zName.data(), std::min<size_t>(zName.size(), sizeof part.aText));
    aSlot_[slot.k].bGiven = 1;
    aSlot_[slot.k].bLibrary = bLibrary ? 1 : 0;
    aSlot_[slot.k].pData = &part;
    return *this;
  }
  // Links `next` after this node.
  TestNode& then(TestNode& next) {
    node_.pNext = &next.node();
    return next;
  }

 private:
  host::StatementNode node_{};
  std::vector<host::OptionSlot> aSlot_ = std::vector<host::OptionSlot>(80);
  std::deque<std::vector<int32_t>> aInts_;
  std::deque<std::vector<double>> aNumbers_;
  std::deque<std::string> aTexts_;
  std::deque<host::NamePart> aParts_;
};

// A DATA= data set as the set-up sees it: variable i (from 1) is aVariable[i - 1].
struct TestData {
  std::vector<frame::setup::VariableInfo> aVariable;
  static frame::setup::VariableInfo describe(void* pUser, int32_t number) {
    return static_cast<TestData*>(pUser)->aVariable.at(number - 1);
  }
};

// Variable lists with `aVar` as the analysis list, from a VAR statement unless bVar is false (then
// `aVar` stands for the list the host completes without one).
frame::setup::ListInput var_list(std::vector<int32_t> aVar, bool bVar = true);

// Numeric variables named by the texts, numbered from 1.
TestData numeric_data(const std::vector<std::string>& aName);

// A run of set-up stages: the exit code when the run left through the exit service, and the log.
// A run that may end early is checked by its exit code, so the result is never dropped; a run that
// must go on uses the expect_ form of its runner, which fails the test on any exit.
struct [[nodiscard]] StageRun {
  std::optional<int> exitCode;
  std::string log;
};

// The log of `run`, a run that had to go on: an exit fails the test with its code and the log.
std::string expect_went_on(const StageRun& run);

// Runs the set-up stages from the variable lists to the plot requests over `node` and `lists`,
// then `check` on the run state, all inside one host step. `graphicsMode` stands for the host's
// answer to the graphics query. The caller checks the exit code.
StageRun run_stages(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                    const std::function<void(record::RunState&)>& check,
                    record::GraphicsMode graphicsMode = record::GraphicsMode::kDelivery,
                    const frame::setup::CovLists& cov = {},
                    const std::function<void(record::RunState&)>& afterLists = nullptr);
// run_stages for a run that must go on: an exit fails the test with its code and the log.
// Returns the log.
std::string expect_stages(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                          const std::function<void(record::RunState&)>& check,
                          record::GraphicsMode graphicsMode = record::GraphicsMode::kDelivery,
                          const frame::setup::CovLists& cov = {},
                          const std::function<void(record::RunState&)>& afterLists = nullptr);

// run_stages over a fresh node that `build` fills, on numeric variables a, b, c listed in that
// order (in a VAR statement unless bVar is false).
StageRun run_stages_on_abc(const std::function<void(TestNode&)>& build,
                           const std::function<void(record::RunState&)>& check, bool bVar = true,
                           record::GraphicsMode graphicsMode = record::GraphicsMode::kDelivery);
// run_stages_on_abc for a run that must go on, as expect_stages.
std::string expect_stages_on_abc(
    const std::function<void(TestNode&)>& build,
    const std::function<void(record::RunState&)>& check, bool bVar = true,
    record::GraphicsMode graphicsMode = record::GraphicsMode::kDelivery);

// Runs the run-state defaults and the variable-list stage only, then `check`. `select` stands in
// for the MNAR selection-variable routine (null: the set-up's own).
StageRun run_list_stage(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                        const std::function<void(record::RunState&)>& check,
                        frame::setup::SelectFn select = nullptr);
// run_list_stage for a run that must go on, as expect_stages.
std::string expect_list_stage(TestNode& node, const frame::setup::ListInput& lists, TestData& data,
                              const std::function<void(record::RunState&)>& check,
                              frame::setup::SelectFn select = nullptr);

// The messages of an MNAR statement dropped under an MCMC statement and under MCMC as the
// default method.
inline constexpr const char* kMnarDroppedUnderMcmc =
    "The MNAR statement cannot be used together with the MCMC statement";
inline constexpr const char* kMnarDroppedUnderDefaultMcmc =
    "The MNAR statement needs a MONOTONE or FCS statement: without one the MCMC method is used";

// Checks the run state after an MNAR statement was dropped under MCMC with "VAR a b" and c a
// selection-only variable: MNAR is off, c went with it (two analysis variables), return code 4.
void expect_mnar_dropped_with_its_selection_variables(const record::RunState& rs);

// Checks that each printing switch that NOPRINT clears (SIMPLE, EM ITPRINT, WLF, INITIAL=EM
// ITPRINT, DISPLAYINIT) is `want`; DISPLAYPATTERN is left to the caller (its default is 2).
void expect_printing_switches(const record::RunState& rs, int want);

// One number field of the run state against the value expected of it.
struct NumberField {
  const char* zName;
  double actual;
  double want;
};

// Checks each field against its expected value.
void expect_fields(std::span<const NumberField> aField);

// The record sizes, the plot names and the needle line, which keep their values until a statement
// changes them.
std::vector<NumberField> size_and_plot_style_defaults(const record::RunState& rs);

// Checks that every option in effect that the one defaults table governs holds its entry of the
// table: what a run does when the option is not given. NBITER= is checked against the MCMC entry
// (no method statement: MCMC is the method). aGiven names the options the test gave, which are
// not checked ("NIMPUTE=", "MCMC NBITER=" as in the table's names).
void expect_option_defaults(const record::RunState& rs,
                            std::initializer_list<std::string_view> aGiven = {});

}  // namespace setuptest
