// The list builders of the parse result, shared by the semantic actions and the services zaddvar,
// zadverr and zaddlst: list slots that grow in the step's pool, variable-list items resolved
// against a data set, the messages of their failures, and the step helpers (pool, token names,
// message arguments) of engine_support.h.
#include "runtime/parse/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "host/check.h"
#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/number_text.h"
#include "runtime/base/pool.h"
#include "runtime/base/run_exit.h"
#include "runtime/data/data_source.h"
#include "runtime/memory_account.h"
#include "runtime/parse/engine_support.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace rt::parse {

bool is_number_class(int c) {
  return c == host::kInteger || c == host::kNumber || c == host::kDate || c == host::kTime ||
         c == host::kDateTime;
}

Pool& step_pool() {
  StepContext* pStep = current_session().step();
  VU_CHECK(pStep != nullptr, "the parse engine needs a running step");
  return pStep->pools().general();
}

void* allocate_zeroed(int64_t nBytes) {
  void* p = step_pool().allocate(nBytes, host::kPoolZeroFill);
  if (p == nullptr) end_step_for_memory("the parse of the statements", nBytes);
  return p;
}

std::string_view name_of(const host::Token* pToken) {
  if (pToken->iClass == host::kNameLiteral || pToken->iClass == host::kQuotedString) {
    return {pToken->pValue, static_cast<size_t>(pToken->nValue)};
  }
  return {pToken->pText, static_cast<size_t>(pToken->nText)};
}

host::MsgArg text_arg(const std::string& z) {
  return host::MsgArg::name(z.data(), static_cast<int>(std::min<size_t>(z.size(), host::kTextMax)));
}

namespace {

// The item capacity a full list grows to: a capacity of 0 becomes 10, then doubles; a list filled
// elsewhere (count without capacity) grows past its count.
int64_t grown_capacity(const host::OptionSlot& list) {
  const int32_t nCount = std::max(list.value.nCount, 0);
  const int32_t nCapacity = host::list_capacity(list);
  int64_t nNew = nCapacity <= 0 ? 10 : int64_t{nCapacity} * 2;
  while (nNew <= nCount) nNew *= 2;
  return nNew;
}

}  // namespace

int add_list_item_or_end(host::OptionSlot* pList, int nItemBytes) {
  const int i = add_list_item(pList, nItemBytes);
  if (i == -2) end_step_for_memory("a list of the statements", grown_capacity(*pList) * nItemBytes);
  if (i < 0) throw RunExit{host::code_value(host::ExitCode::kNoMemory)};
  return i;
}

int add_list_item(host::OptionSlot* pList, int nItemBytes) {
  if (pList == nullptr || nItemBytes <= 0) return -1;
  const int32_t nCount = std::max(pList->value.nCount, 0);
  const int32_t nCapacity = host::list_capacity(*pList);
  if (nCount >= nCapacity || pList->pData == nullptr) {
    const int64_t nNew = grown_capacity(*pList);
    if (nNew * nItemBytes > (int64_t{1} << 31)) return -2;
    void* pNew = step_pool().reallocate(pList->pData, nNew * nItemBytes, host::kPoolZeroFill);
    if (pNew == nullptr) return -2;
    if (pList->pData == nullptr) std::memset(pNew, 0, static_cast<size_t>(nNew * nItemBytes));
    pList->pData = pNew;
    host::set_list_capacity(*pList, static_cast<int32_t>(nNew));
  }
  std::memset(static_cast<uint8_t*>(pList->pData) + int64_t{nCount} * nItemBytes, 0,
              static_cast<size_t>(nItemBytes));
  pList->value.nCount = nCount + 1;
  return nCount;
}

namespace {

// False for a list that is not one; memory the list cannot get ends the step (exit code 1016).
bool append_variable(host::OptionSlot* pList, int iVariable) {
  if (pList == nullptr) return false;
  const int i = add_list_item_or_end(pList, sizeof(int32_t));
  static_cast<int32_t*>(pList->pData)[i] = iVariable;
  return true;
}

// Splits a trailing number off a name: "x12" -> ("x", 12); false without digits.
bool split_number(std::string_view z, std::string_view* pPrefix, long* pNumber) {
  size_t n = z.size();
  while (n > 0 && host::is_ascii_digit(z[n - 1])) --n;
  if (n == z.size() || z.size() - n > 9) return false;
  *pPrefix = z.substr(0, n);
  *pNumber = std::stol(std::string(z.substr(n)));
  return true;
}

int find_variable(const std::vector<VariableInfo>& aVariable, std::string_view zName) {
  for (size_t i = 0; i < aVariable.size(); ++i) {
    if (host::equal_names(aVariable[i].zName, zName)) return static_cast<int>(i);
  }
  return -1;
}

using host::VariableItem;

// The item adders below append 1-based variable numbers to the list and return 0 or the zaddvar
// status: 2 or 3 the first or second name is not in the data set, 4 not a valid range, 5 no name
// has the prefix, 6 the list cannot grow.

// One variable by name.
int add_named(const std::vector<VariableInfo>& aVariable, host::OptionSlot* pList,
              std::string_view zName) {
  const int i = find_variable(aVariable, zName);
  if (i < 0) return 2;
  return append_variable(pList, i + 1) ? 0 : 6;
}

// A numbered range "x1-x3" (either way round): every name of the range must exist, and nothing
// is added unless all do.
int add_numbered(const std::vector<VariableInfo>& aVariable, host::OptionSlot* pList,
                 std::string_view zFirst, std::string_view zSecond) {
  std::string_view zPrefix1;
  std::string_view zPrefix2;
  long n1 = 0;
  long n2 = 0;
  if (!split_number(zFirst, &zPrefix1, &n1) || !split_number(zSecond, &zPrefix2, &n2) ||
      !host::equal_names(zPrefix1, zPrefix2) || std::abs(n2 - n1) > kMaxListValues) {
    return 4;
  }
  const long step = n2 >= n1 ? 1 : -1;
  std::vector<int> aFound;
  for (long n = n1;; n += step) {
    const int i = find_variable(aVariable, std::string(zPrefix1) + std::to_string(n));
    if (i < 0) return n == n1 ? 2 : (n == n2 ? 3 : 4);
    aFound.push_back(i);
    if (n == n2) break;
  }
  for (int i : aFound) {
    if (!append_variable(pList, i + 1)) return 6;
  }
  return 0;
}

// Whether a variable of the data set is one that a positional or "all" item of this mode takes.
bool takes(VariableItem mode, const VariableInfo& variable) {
  if (mode == VariableItem::kNumericPositions || mode == VariableItem::kAllNumeric) {
    return !variable.bCharacter;
  }
  if (mode == VariableItem::kCharacterPositions || mode == VariableItem::kAllCharacter) {
    return variable.bCharacter;
  }
  return true;
}

// A positional range "a--c" (all, numeric or character ones), in data-set order.
int add_positions(const std::vector<VariableInfo>& aVariable, host::OptionSlot* pList,
                  std::string_view zFirst, std::string_view zSecond, VariableItem mode) {
  const int i1 = find_variable(aVariable, zFirst);
  if (i1 < 0) return 2;
  const int i2 = find_variable(aVariable, zSecond);
  if (i2 < 0) return 3;
  if (i2 < i1) return 4;
  for (int i = i1; i <= i2; ++i) {
    if (takes(mode, aVariable[i]) && !append_variable(pList, i + 1)) return 6;
  }
  return 0;
}

// Every variable whose name begins with the prefix "x:"; at least one must.
int add_prefix(const std::vector<VariableInfo>& aVariable, host::OptionSlot* pList,
               std::string_view zPrefix) {
  bool bAny = false;
  for (size_t i = 0; i < aVariable.size(); ++i) {
    const std::string& zName = aVariable[i].zName;
    if (zName.size() >= zPrefix.size() &&
        host::equal_names(zName.substr(0, zPrefix.size()), zPrefix)) {
      if (!append_variable(pList, static_cast<int>(i) + 1)) return 6;
      bAny = true;
    }
  }
  return bAny ? 0 : 5;
}

// Every variable of the data set (all, numeric or character ones), in data-set order.
int add_all(const std::vector<VariableInfo>& aVariable, host::OptionSlot* pList,
            VariableItem mode) {
  for (size_t i = 0; i < aVariable.size(); ++i) {
    if (takes(mode, aVariable[i]) && !append_variable(pList, static_cast<int>(i) + 1)) {
      return 6;
    }
  }
  return 0;
}

}  // namespace

int add_variables(host::Handle dataSet, host::OptionSlot* pList, std::string_view zFirst,
                  std::string_view zSecond, host::VariableItem mode) {
  if (dataSet == 0) return 1;
  const std::vector<VariableInfo> aVariable = data_source().variables(dataSet);
  switch (mode) {
    case VariableItem::kName:
      return add_named(aVariable, pList, zFirst);
    case VariableItem::kNumbered:
      return add_numbered(aVariable, pList, zFirst, zSecond);
    case VariableItem::kPositions:
    case VariableItem::kNumericPositions:
    case VariableItem::kCharacterPositions:
      return add_positions(aVariable, pList, zFirst, zSecond, mode);
    case VariableItem::kPrefix:
      return add_prefix(aVariable, pList, zFirst);
    case VariableItem::kAllNumeric:
    case VariableItem::kAllCharacter:
    case VariableItem::kAll:
      return add_all(aVariable, pList, mode);
    default:
      return 4;
  }
}

int report_variables(host::Handle dataSet, std::string_view zFirst, std::string_view zSecond,
                     int status) {
  Session& session = current_session();
  const std::string zSet = dataSet == 0 ? std::string() : data_source().name_of(dataSet);
  const std::string z1(zFirst);
  const std::string z2(zSecond);
  switch (status) {
    case 0:
      break;
    case 1:
      session.log_message(kMessageSet, kNoDataSet, {text_arg(z1)});
      break;
    case 2:
      session.log_message(kMessageSet, kUnknownVariable, {text_arg(z1), text_arg(zSet)});
      break;
    case 3:
      session.log_message(kMessageSet, kUnknownVariable, {text_arg(z2), text_arg(zSet)});
      break;
    case 5:
      session.log_message(kMessageSet, kNoMatch, {text_arg(z1), text_arg(zSet)});
      break;
    case 6:
      session.log_message(msg::run::kSet, msg::run::kOutMemoryStepAsked);
      break;
    default:
      session.log_message(kMessageSet, kBadRange, {text_arg(z1), text_arg(z2), text_arg(zSet)});
      break;
  }
  return status;
}

}  // namespace rt::parse
