// The displayed tables of a session as the output manager hands them over when they close: per
// procedure step and BY group, each table with its template path, name, label, dynamics, typed
// columns and the rows snapshotted at each emit. Defines what runtime/report/report.h declares.
#include "runtime/report/report.h"

#include <algorithm>
#include <utility>

#include "runtime/base/number_text.h"

namespace rt::output {

// Given {g,1} and {h,a}, this yields "g=1 h=a". A blank goes only between entries.
std::string by_line(const std::vector<ByValue>& aBy) {
  std::string zLine;
  for (const ByValue& value : aBy) {
    if (!zLine.empty()) zLine += ' ';
    zLine += value.zName + "=" + value.zValue;
  }
  return zLine;
}

// Yields 0 both when the dynamic is absent and when it holds text, so a caller cannot tell either
// case from a stored 0.
int32_t Table::int_dynamic(const std::string& zDynamic) const {
  const auto it = aDynamic.find(zDynamic);
  if (it == aDynamic.end()) return 0;
  const auto* pValue = std::get_if<int32_t>(&it->second);
  return pValue != nullptr ? *pValue : 0;
}

std::string Table::text_dynamic(const std::string& zDynamic) const {
  const auto it = aDynamic.find(zDynamic);
  if (it == aDynamic.end()) return "";
  const auto* pValue = std::get_if<std::string>(&it->second);
  return pValue != nullptr ? *pValue : "";
}

// Frees the previous step's remaining tables before pushing the new heading. BY state is reset, so
// groups count from 1 again.
void Report::begin_step(int iLine) {
  release_group();
  StepHeading step;
  step.iLine = iLine;
  aStep_.push_back(std::move(step));
  iGroup_ = 0;
  aBy_.clear();
}

// Does nothing when no step has begun. Otherwise it fills in the last heading only.
void Report::end_step(int code, bool bExitCode, std::vector<std::string> aError,
                      std::vector<std::string> aWarning) {
  if (aStep_.empty()) return;
  StepHeading& step = aStep_.back();
  step.bEnded = true;
  step.bExitCode = bExitCode;
  step.code = code;
  step.aError = std::move(aError);
  step.aWarning = std::move(aWarning);
}

// The previous group's tables are freed before the counter advances, so the first group of a step
// is 1.
void Report::begin_by_group(std::vector<ByValue> aBy) {
  release_group();
  ++iGroup_;
  aBy_ = std::move(aBy);
}

const Table& Report::add(Table table) {
  if (aStep_.empty()) begin_step(0);
  table.iStep = static_cast<int>(aStep_.size()) - 1;
  table.iGroup = aBy_.empty() ? 0 : iGroup_;
  table.aBy = aBy_;
  aTable_.push_back(std::move(table));
  if (!bKeepAll_) aTableIndex_.push_back(nTable_);
  ++nTable_;
  return aTable_.back();
}

// Only the newest table is ever popped, and only when it is shown. Hidden tables stay for hidden()
// until release_group. The index is popped in step with the table.
void Report::release_shown() {
  if (bKeepAll_ || aTable_.empty() || aTable_.back().bHidden) return;
  aTable_.pop_back();
  aTableIndex_.pop_back();
}

void Report::release_group() {
  if (bKeepAll_) return;
  aTable_.clear();
  aTableIndex_.clear();
}

// Without keep-all this is a binary search over the kept indexes. With aTableIndex_ {3, 5},
// table(5) is aTable_[1] and table(4) is null.
const Table* Report::table(size_t i) const {
  if (bKeepAll_) return i < aTable_.size() ? &aTable_[i] : nullptr;
  const auto it = std::lower_bound(aTableIndex_.begin(), aTableIndex_.end(), i);
  if (it == aTableIndex_.end() || *it != i) return nullptr;
  return &aTable_[static_cast<size_t>(it - aTableIndex_.begin())];
}

// The graph count always rises. The stamping and storing happen only under keep-all, and
// nTablesBefore records how many tables came before the graph.
void Report::add_graph(Graph graph) {
  if (aStep_.empty()) begin_step(0);
  ++nGraph_;
  if (!bKeepAll_) return;
  graph.iStep = static_cast<int>(aStep_.size()) - 1;
  graph.iGroup = aBy_.empty() ? 0 : iGroup_;
  graph.aBy = aBy_;
  graph.nTablesBefore = nTable_;
  aGraph_.push_back(std::move(graph));
}

// Only tables of the last heading match. With no step, iStep is -1, and add() never stamps that,
// so nothing is found.
std::vector<const Table*> Report::hidden(const std::string& zName) const {
  std::vector<const Table*> aFound;
  const int iStep = static_cast<int>(aStep_.size()) - 1;
  for (const Table& table : aTable_) {
    if (table.bHidden && table.iStep == iStep && table.zName == zName) aFound.push_back(&table);
  }
  return aFound;
}

std::string missing_code(double value) {
  return best_text(value, 2);
}

}  // namespace rt::output
