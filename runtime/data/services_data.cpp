// The data services of the host (host/services_data.def): BY groups, observation reads and
// writes, variable descriptors and data set information, over the data library's open data
// sets (library.cpp).

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/data.h"
#include "host/message_names.h"
#include "host/parse.h"
#include "host/text.h"
#include "runtime/base/number_text.h"
#include "runtime/base/services.h"
#include "runtime/data/data_source.h"
#include "runtime/data/format.h"
#include "runtime/data/library.h"
#include "runtime/data/open_data_set.h"
#include "runtime/report/report.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace rt::svc {

namespace {

using data::Descriptor;
using data::Field;
using data::OpenDataSet;
using data::Row;
using data::Variable;

OpenDataSet* input_set(host::Handle handle) {
  OpenDataSet* pSet = data::find_data_set(handle);
  return pSet != nullptr && !pSet->bOutput ? pSet : nullptr;
}

OpenDataSet* output_set(host::Handle handle) {
  OpenDataSet* pSet = data::find_data_set(handle);
  return pSet != nullptr && pSet->bOutput ? pSet : nullptr;
}

// The variable of a 1-based number, or null.
const Variable* variable_of(const OpenDataSet& set, int varNumber) {
  if (varNumber < 1 || varNumber > set.variable_count()) return nullptr;
  const auto i = static_cast<size_t>(varNumber - 1);
  return set.bOutput ? &set.aOutVar[i] : &set.rows().aVar[i];
}

void set_current(OpenDataSet& set, int64_t iObs) {
  set.iCurrent = iObs;
  set.record.pCurrent = iObs >= 0 ? &set.iCurrent : nullptr;
}

// The formatted value of one cell in exactly `width` bytes: the variable's format, else BESTw.
// for numbers and $w. for characters. The cell is a number, or the text of a character variable.
std::string formatted_cell(const Variable& var, double number, std::string_view zText, int width) {
  const data::Format format = var.format.value_or(data::Format{});
  if (var.bCharacter) return data::format_character(zText, format, width);
  return data::format_number(number, format, width);
}

// The value of a cell as shown in a BY line: formatted, without edge blanks.
std::string shown_cell(const Variable& var, double number, std::string_view zText) {
  const int width =
      var.format && var.format->width > 0 ? var.format->width : (var.bCharacter ? var.nLength : 12);
  std::string z = formatted_cell(var, number, zText, width);
  const size_t iFirst = z.find_first_not_of(' ');
  if (iFirst == std::string::npos) return std::string();
  return z.substr(iFirst, z.find_last_not_of(' ') - iFirst + 1);
}

// Puts one field at pOut from its variable's cell: the number of a numeric variable, the text
// (without trailing blanks) of a character one.
void put_cell(const Variable& var, double number, std::string_view zText, const Field& field,
              char* pOut) {
  const auto nLength = static_cast<size_t>(field.nLength);
  if (field.kind == host::kValueFormatted) {
    const std::string z = formatted_cell(var, number, zText, field.nLength);
    std::memcpy(pOut, z.data(), nLength);
  } else if (var.bCharacter) {
    const size_t n = std::min(nLength, zText.size());
    std::memcpy(pOut, zText.data(), n);
    std::memset(pOut + n, ' ', nLength - n);
  } else {
    std::memcpy(pOut, &number, sizeof number);
  }
}

// Puts one field of an observation (pRow, null when it cannot be read) at pOut; 1 (a missing
// value or blanks at pOut) when it cannot be read.
int put_row_field(const OpenDataSet& set, const Row* pRow, const Field& field, char* pOut) {
  const Variable& var = set.rows().aVar[static_cast<size_t>(field.iVar)];
  const auto nLength = static_cast<size_t>(field.nLength);
  if (pRow == nullptr) {
    if (!var.bCharacter && field.kind != host::kValueFormatted) {
      const double value = missing_value();
      std::memcpy(pOut, &value, sizeof value);
    } else {
      std::memset(pOut, ' ', nLength);
    }
    return 1;
  }
  const auto iVar = static_cast<size_t>(field.iVar);
  put_cell(var, pRow->aNumber[iVar], pRow->aText[iVar], field, pOut);
  return 0;
}

// Puts one field of the current observation at pOut, as put_row_field: straight from the held
// rows while it is held, without making its Row.
int put_field(OpenDataSet& set, const Field& field, char* pOut) {
  const data::InputTable& table = set.rows();
  if (set.iCurrent >= 0 && set.iCurrent < table.held_rows()) {
    const Variable& var = table.aVar[static_cast<size_t>(field.iVar)];
    if (var.bCharacter) {
      put_cell(var, 0.0, table.held_text(field.iVar, set.iCurrent), field, pOut);
    } else {
      put_cell(var, table.held_number(field.iVar, set.iCurrent), {}, field, pOut);
    }
    return 0;
  }
  return put_row_field(set, data::input_row(set, set.iCurrent), field, pOut);
}

// Whether BY value k of group a of one data set equals BY value k of group b of another (of the
// same type).
bool same_key(const data::ByState& byA, const Variable& var, size_t a, const data::ByState& byB,
              size_t b, size_t k) {
  const size_t iA = a * byA.aVar.size() + k;
  const size_t iB = b * byB.aVar.size() + k;
  if (var.bCharacter) {
    std::string_view x = byA.aKeyText[iA];
    std::string_view y = byB.aKeyText[iB];
    while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
    while (!y.empty() && y.back() == ' ') y.remove_suffix(1);
    return x == y;
  }
  const double x = byA.aKeyNumber[iA];
  const double y = byB.aKeyNumber[iB];
  if (std::isnan(x) || std::isnan(y)) return missing_letter(x) == missing_letter(y);
  return x == y;
}

// Which of primary's BY variables `other` has: their indexes in `other`, -1 when absent, -2
// when of the other type.
std::vector<int> matching_by(const OpenDataSet& primary, const OpenDataSet& other) {
  std::vector<int> aMatch;
  for (const int iVar : primary.by.aVar) {
    const Variable& var = primary.rows().aVar[static_cast<size_t>(iVar)];
    const int iOther = other.rows().find(var.zName);
    const bool bSameType =
        iOther >= 0 && other.rows().aVar[static_cast<size_t>(iOther)].bCharacter == var.bCharacter;
    aMatch.push_back(iOther < 0 ? -1 : (bSameType ? iOther : -2));
  }
  return aMatch;
}

// Reads the next observation of the current group into the handle; true when there is one. A
// held row is only noted as current: its values are taken where they are held when asked for.
bool next_in_group(OpenDataSet& set) {
  if (!data::make_groups(set) || set.by.iGroup < 0) return false;
  const auto iGroup = static_cast<size_t>(set.by.iGroup);
  if (iGroup + 1 < set.by.aGroupStart.size() && set.iNext < set.by.aGroupStart[iGroup + 1]) {
    if (set.iNext >= set.rows().held_rows() && data::input_row(set, set.iNext) == nullptr) {
      set_current(set, -1);
      return false;
    }
    set_current(set, set.iNext++);
    ++set.record.nObsRead;
    return true;
  }
  set_current(set, -1);
  return false;
}

void copy_label(host::LabelRecord* pLabel, const std::string& z) {
  const size_t n = std::min(z.size(), sizeof pLabel->aText);
  std::memset(pLabel->aText, ' ', sizeof pLabel->aText);
  std::memcpy(pLabel->aText, z.data(), n);
  pLabel->nLength = static_cast<int16_t>(n);
}

std::string trimmed(const char* p, int n) {
  if (p == nullptr || n <= 0) return std::string();
  std::string z(p, static_cast<size_t>(n));
  while (!z.empty() && (z.back() == ' ' || z.back() == '\0')) z.pop_back();
  return z;
}

bool name_taken(const OpenDataSet& set, const std::string& zName) {
  return std::any_of(set.aOutVar.begin(), set.aOutVar.end(),
                     [&](const Variable& var) { return host::equal_names(var.zName, zName); });
}

// Whether variable i of an output has var's name, type and length (a twin put descriptor's
// definition of it).
bool same_variable(const OpenDataSet& set, size_t i, const Variable& var) {
  if (i >= set.aOutVar.size()) return false;
  const Variable& defined = set.aOutVar[i];
  return host::equal_names(defined.zName, var.zName) && defined.bCharacter == var.bCharacter &&
         defined.nLength == var.nLength;
}

// The observation a copied variable takes its value from: the current one, else (between the end
// of a BY group and the next group) the first observation of the current group, so that rows
// written after a group was read carry its BY values; -1 when there is neither.
int64_t copy_source(const OpenDataSet& set) {
  if (set.iCurrent >= 0) return set.iCurrent;
  const data::ByState& by = set.by;
  const int64_t nGroup = static_cast<int64_t>(by.aGroupStart.size()) - 1;
  if (!by.bGroupsMade || by.iGroup < 0 || by.iGroup >= nGroup) return -1;
  const auto iGroup = static_cast<size_t>(by.iGroup);
  return by.aGroupStart[iGroup] < by.aGroupStart[iGroup + 1] ? by.aGroupStart[iGroup] : -1;
}

// The trailing blanks to write after a character value the module filled (zValue, padded), so
// that a value is written as it was read: those of the source input's current observation when
// the value is that observation's text, else those of the value's first cell in the input (an
// imputed CLASS level takes the text of its level as read); 0 when no cell of the source's
// variable ended in blanks.
uint32_t source_blanks(const Descriptor::TextSource& source, std::string_view zValue) {
  if (source.pSet == nullptr || !source.pSet->rows().ends_in_blanks(source.iVar)) return 0;
  while (!zValue.empty() && (zValue.back() == ' ' || zValue.back() == '\0')) {
    zValue.remove_suffix(1);
  }
  if (zValue.empty()) return 0;
  if (source.pSet->iCurrent >= 0) {
    const Row* pRow = data::input_row(*source.pSet, source.pSet->iCurrent);
    if (pRow == nullptr) return 0;
    const auto iVar = static_cast<size_t>(source.iVar);
    if (zValue == pRow->aText[iVar]) return pRow->aBlanks[iVar];
  }
  return data::first_blanks(*source.pSet, source.iVar, zValue);
}

// A copied variable of a block of rows (xyvputn) as a column of one value, when it is a BY
// variable of its input (numeric, or character with no text ending in blanks of its own, which a
// block does not write): every row of a block of the input's current BY group takes the group's
// value, as xyvput gives it row by row from copy_source (missing, or blanks, when there is no
// observation to copy from). zValue holds the value's bytes (a number's 8, or the text padded to
// the variable's length) for the call. False for another copied variable, whose value changes
// from row to row: the rows then go row by row.
bool copied_by_column(OpenDataSet& from, const Field& field, const Variable& var,
                      std::string& zValue, data::TableWriter::BlockColumn& column) {
  const std::vector<int>& aBy = from.by.aVar;
  if (std::find(aBy.begin(), aBy.end(), field.iVar) == aBy.end()) return false;
  if (var.bCharacter && !from.rows().held_without_blanks(field.iVar)) return false;
  const int64_t iObs = copy_source(from);
  const Row* pRow = iObs < 0 ? nullptr : data::input_row(from, iObs);
  const auto iVar = static_cast<size_t>(field.iVar);
  if (var.bCharacter) {
    zValue.assign(static_cast<size_t>(var.nLength), ' ');
    if (pRow != nullptr) {
      const std::string& zText = pRow->aText[iVar];
      zValue.replace(0, std::min(zText.size(), zValue.size()), zText, 0, zValue.size());
    }
  } else {
    const double value = pRow != nullptr ? pRow->aNumber[iVar] : missing_value();
    zValue.assign(reinterpret_cast<const char*>(&value), sizeof value);
  }
  column = {zValue.data(), 0};
  return true;
}

// The BoundBlock of aBlock whose bound storage holds the nWidth bytes at pAddress; -1 for none.
int bound_block_of(const host::BoundBlock* aBlock, int nBlock, const char* pAddress,
                   int64_t nWidth) {
  for (int b = 0; b < nBlock; ++b) {
    const auto* pBound = static_cast<const char*>(aBlock[b].pBound);
    if (pAddress >= pBound && pAddress + nWidth <= pBound + aBlock[b].nBytes) return b;
  }
  return -1;
}

// A field of a block read (xyvgetn): its place in row 0's image and the stride of its block.
struct Place {
  const Field* pField;
  char* pRows;
  int64_t stride;
};

// Reads the next rows of the current group, at most nMax, into the places straight from the held
// rows while they are held, as next_in_group and put_row_field would; returns the rows read
// (the rest is left to them).
int64_t read_held_rows(OpenDataSet& set, std::span<const Place> aPlace, int64_t nMax) {
  if (!data::make_groups(set) || set.by.iGroup < 0) return 0;
  const auto iGroup = static_cast<size_t>(set.by.iGroup);
  if (iGroup + 1 >= set.by.aGroupStart.size()) return 0;
  const data::InputTable& table = set.rows();
  const int64_t iEnd =
      std::min({set.by.aGroupStart[iGroup + 1], set.iNext + nMax, table.held_rows()});
  if (iEnd <= set.iNext) return 0;
  // Place by place, a number field's values copied straight from the held numbers (nVar a row),
  // in a loop of locals only.
  const auto nVar = static_cast<int64_t>(table.aVar.size());
  for (const Place& place : aPlace) {
    const int iVar = place.pField->iVar;
    const Variable& var = table.aVar[static_cast<size_t>(iVar)];
    char* pOut = place.pRows;
    if (!var.bCharacter && place.pField->kind != host::kValueFormatted) {
      const double* pNumber = table.held_numbers() + set.iNext * nVar + iVar;
      const int64_t stride = place.stride;
      for (int64_t iObs = set.iNext; iObs < iEnd; ++iObs, pOut += stride, pNumber += nVar) {
        std::memcpy(pOut, pNumber, sizeof(double));
      }
      continue;
    }
    for (int64_t iObs = set.iNext; iObs < iEnd; ++iObs, pOut += place.stride) {
      put_cell(var, var.bCharacter ? 0.0 : table.held_number(iVar, iObs),
               var.bCharacter ? table.held_text(iVar, iObs) : std::string_view(), *place.pField,
               pOut);
    }
  }
  const int64_t nRead = iEnd - set.iNext;
  set.record.nObsRead += nRead;
  set.iNext = iEnd;
  set_current(set, iEnd - 1);
  return nRead;
}

// The BY values of the set's current group (BY variables and a current group given).
std::vector<output::ByValue> group_by_values(const OpenDataSet& set) {
  const data::ByState& by = set.by;
  const size_t iKey = static_cast<size_t>(by.iGroup) * by.aVar.size();
  std::vector<output::ByValue> aBy;
  for (size_t k = 0; k < by.aVar.size(); ++k) {
    const Variable& var = set.rows().aVar[static_cast<size_t>(by.aVar[k])];
    aBy.push_back({var.zName, shown_cell(var, by.aKeyNumber[iKey + k], by.aKeyText[iKey + k])});
  }
  return aBy;
}

}  // namespace

int xbynext(host::Handle dataSet) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr || !data::make_groups(*pSet)) return -1;
  data::ByState& by = pSet->by;
  const auto nGroup = static_cast<int64_t>(by.aGroupStart.size()) - 1;
  set_current(*pSet, -1);
  pSet->record.pByRecord = nullptr;
  if (by.iGroup < nGroup) ++by.iGroup;
  if (by.iGroup >= nGroup) return 0;
  pSet->iNext = by.aGroupStart[static_cast<size_t>(by.iGroup)];
  by.zLine.clear();
  return 1;
}

int xbyline(host::Handle dataSet, const char** pzText, int* pnLen) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr) return 1;
  data::ByState& by = pSet->by;
  const int64_t nGroup = static_cast<int64_t>(by.aGroupStart.size()) - 1;
  by.zLine.clear();
  if (!by.aVar.empty() && by.iGroup >= 0 && by.iGroup < nGroup) {
    std::vector<output::ByValue> aBy = group_by_values(*pSet);
    by.zLine = output::by_line(aBy);
    if (by.iShown != by.iGroup) {
      // The group begins once, however many steps ask for its text; the listing heads each of
      // the group's tables with its BY line.
      by.iShown = by.iGroup;
      current_session().report().begin_by_group(std::move(aBy));
      current_session().begin_log_group(by.zLine);
    }
  }
  if (pzText != nullptr) *pzText = by.zLine.c_str();
  if (pnLen != nullptr) *pnLen = static_cast<int>(by.zLine.size());
  return 0;
}

int xbyview(host::Handle dataSet, host::Handle* pView) {
  if (pView == nullptr) return 1;
  *pView = 0;
  OpenDataSet* pSet = input_set(dataSet);
  OpenDataSet* pMade = pSet == nullptr ? nullptr : data::make_view(*pSet);
  if (pMade == nullptr) return 1;
  *pView = pMade->handle();
  return 0;
}

int xbyvend(host::Handle view) {
  return data::end_view(view) ? 0 : 1;
}

int xvputcs(host::Handle put, host::Handle from, host::Handle to) {
  Descriptor* pDescriptor = data::find_descriptor(put);
  OpenDataSet* pFrom = input_set(from);
  OpenDataSet* pTo = input_set(to);
  if (pDescriptor == nullptr || !pDescriptor->bPut || !pDescriptor->bEnded || pFrom == nullptr ||
      pTo == nullptr || (pTo->pViewOf != pFrom && pFrom->pViewOf != pTo)) {
    return 1;
  }
  for (OpenDataSet*& pCopy : pDescriptor->aCopyFrom) {
    if (pCopy == pFrom) pCopy = pTo;
  }
  for (Descriptor::TextSource& source : pDescriptor->aTextSource) {
    if (source.pSet == pFrom) source.pSet = pTo;
  }
  return 0;
}

int xbyrwnd(host::Handle dataSet, int) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr || !data::make_groups(*pSet)) return 1;
  const int64_t nGroup = static_cast<int64_t>(pSet->by.aGroupStart.size()) - 1;
  if (pSet->by.iGroup < 0 || pSet->by.iGroup >= nGroup) return 1;
  pSet->iNext = pSet->by.aGroupStart[static_cast<size_t>(pSet->by.iGroup)];
  set_current(*pSet, -1);
  pSet->record.pByRecord = nullptr;
  return 0;
}

int xbysync(host::Handle primary, host::Handle other) {
  OpenDataSet* pPrimary = input_set(primary);
  OpenDataSet* pOther = input_set(other);
  if (pPrimary == nullptr || pOther == nullptr) return 1;
  if (pOther->by.aVar.size() != pPrimary->by.aVar.size() && xbylist(primary, other) != 0) {
    return 1;
  }
  if (!data::make_groups(*pPrimary) || !data::make_groups(*pOther)) return 1;
  const data::ByState& byP = pPrimary->by;
  const int64_t nGroupP = static_cast<int64_t>(byP.aGroupStart.size()) - 1;
  if (byP.iGroup < 0 || byP.iGroup >= nGroupP) return 1;
  const auto iKey = static_cast<size_t>(byP.iGroup);
  data::ByState& byO = pOther->by;
  for (size_t iGroup = 0; iGroup + 1 < byO.aGroupStart.size(); ++iGroup) {
    const int64_t iFirst = byO.aGroupStart[iGroup];
    bool bSame = true;
    for (size_t k = 0; k < byP.aVar.size() && bSame; ++k) {
      const Variable& var = pPrimary->rows().aVar[static_cast<size_t>(byP.aVar[k])];
      bSame = same_key(byP, var, iKey, byO, iGroup, k);
    }
    if (bSame) {
      byO.iGroup = static_cast<int64_t>(iGroup);
      pOther->iNext = iFirst;
      set_current(*pOther, -1);
      return 0;
    }
  }
  return 1;
}

int xbylist(host::Handle primary, host::Handle other) {
  OpenDataSet* pPrimary = input_set(primary);
  OpenDataSet* pOther = input_set(other);
  if (pPrimary == nullptr || pOther == nullptr) return 1;
  if (pPrimary->by.aVar.empty()) return 2;
  const std::vector<int> aMatch = matching_by(*pPrimary, *pOther);
  const auto nAbsent = std::count(aMatch.begin(), aMatch.end(), -1);
  if (nAbsent == static_cast<std::ptrdiff_t>(aMatch.size())) return 2;
  if (std::any_of(aMatch.begin(), aMatch.end(), [](int i) { return i < 0; })) return 1;
  if (pOther->by.aVar != aMatch) {
    data::ByState by;
    by.aVar = aMatch;
    by.aDescending = pPrimary->by.aDescending;
    by.bNotSorted = pPrimary->by.bNotSorted;
    pOther->by = std::move(by);
  }
  return 0;
}

int xybyget(host::DataRequest* pRequest) {
  if (pRequest == nullptr) return -1;
  OpenDataSet* pSet = input_set(pRequest->dataSet);
  if (pSet == nullptr) return -1;
  const bool bRead = next_in_group(*pSet);
  pSet->record.pByRecord = pSet->record.pCurrent;
  pRequest->pRecord = pSet->record.pCurrent;
  if (pSet->by.bFailed || pSet->bReadFailed) return -1;
  return bRead ? 1 : 0;
}

int xyvget(host::Handle descriptor, void* pRecord) {
  Descriptor* pDescriptor = data::find_descriptor(descriptor);
  if (pDescriptor == nullptr || pDescriptor->bPut) return 2;
  OpenDataSet& set = *pDescriptor->pSet;
  if (set.iCurrent < 0) return 1;
  for (const Field& field : pDescriptor->aField) {
    char* pBase = static_cast<char*>(field.pTarget != nullptr ? field.pTarget : pRecord);
    if (pBase == nullptr) return 2;
    if (put_field(set, field, pBase + field.offset) != 0) return 2;
  }
  return 0;
}

int xyvput(host::Handle put, const void* pRecord) {
  Descriptor* pDescriptor = data::find_descriptor(put);
  if (pDescriptor == nullptr || !pDescriptor->bPut || !pDescriptor->bEnded) return 2;
  OpenDataSet& set = *pDescriptor->pSet;
  Descriptor& row = *pDescriptor;
  data::row_moved(row);
  for (size_t i = 0; i < pDescriptor->aField.size(); ++i) {
    const Field& field = pDescriptor->aField[i];
    const Variable& var = set.aOutVar[i];
    const auto nLength = static_cast<size_t>(var.nLength);
    row.aRowBlanks[i] = 0;
    if (OpenDataSet* pFrom = pDescriptor->aCopyFrom[i]) {
      const int64_t iObs = copy_source(*pFrom);
      const Row* pRow = iObs < 0 ? nullptr : data::input_row(*pFrom, iObs);
      if (pRow == nullptr) {
        row.aRowNumber[i] = missing_value();
        row.aRowText[i].assign(nLength, ' ');
      } else if (var.bCharacter) {
        row.aRowText[i].assign(pRow->aText[static_cast<size_t>(field.iVar)]);
        row.aRowBlanks[i] = pRow->aBlanks[static_cast<size_t>(field.iVar)];
      } else {
        row.aRowNumber[i] = pRow->aNumber[static_cast<size_t>(field.iVar)];
      }
      continue;
    }
    const char* pBase =
        static_cast<const char*>(field.pTarget != nullptr ? field.pTarget : pRecord);
    if (pBase == nullptr) return 2;
    if (var.bCharacter) {
      row.aRowText[i].assign(pBase + field.offset, nLength);
      row.aRowBlanks[i] = source_blanks(pDescriptor->aTextSource[i], row.aRowText[i]);
    } else {
      std::memcpy(&row.aRowNumber[i], pBase + field.offset, sizeof(double));
    }
  }
  return 0;
}

int xyvputn(host::Handle put, int64_t nRows, const host::BoundBlock* aBlock, int nBlock) {
  Descriptor* pDescriptor = data::find_descriptor(put);
  if (pDescriptor == nullptr || !pDescriptor->bPut || !pDescriptor->bEnded || nRows < 0 ||
      (aBlock == nullptr && nBlock > 0)) {
    return host::kBlockUndefined;
  }
  OpenDataSet& set = *pDescriptor->pSet;
  std::vector<data::TableWriter::BlockColumn>& aColumn = pDescriptor->aBlockColumn;
  aColumn.resize(pDescriptor->aField.size());
  pDescriptor->aCopiedValue.resize(pDescriptor->aField.size());
  for (size_t i = 0; i < pDescriptor->aField.size(); ++i) {
    const Field& field = pDescriptor->aField[i];
    if (OpenDataSet* pFrom = pDescriptor->aCopyFrom[i]) {
      if (!copied_by_column(*pFrom, field, set.aOutVar[i], pDescriptor->aCopiedValue[i],
                            aColumn[i])) {
        return host::kBlockRowByRow;
      }
      continue;
    }
    const Descriptor::TextSource& source = pDescriptor->aTextSource[i];
    const bool bFromSource =
        field.pTarget == nullptr ||
        (source.pSet != nullptr && !source.pSet->rows().held_without_blanks(source.iVar));
    if (bFromSource) return host::kBlockRowByRow;
    const char* pAddress = static_cast<const char*>(field.pTarget) + field.offset;
    const Variable& var = set.aOutVar[i];
    const int64_t nWidth = var.bCharacter ? var.nLength : 8;
    const int b = bound_block_of(aBlock, nBlock, pAddress, nWidth);
    aColumn[i] = b < 0 ? data::TableWriter::BlockColumn{pAddress, 0}
                       : data::TableWriter::BlockColumn{
                             static_cast<const char*>(aBlock[b].pRows) +
                                 (pAddress - static_cast<const char*>(aBlock[b].pBound)),
                             aBlock[b].stride};
  }
  if (nRows == 0) {
    // Rows held apart are not written yet: a refusal is the hold's to report (xyvphld). A
    // failure known before was reported when it was found.
    if (pDescriptor->pHold) return 0;
    const bool bKnown = set.bWriteFailed;
    return bKnown || data::wait_rows(set) == 0 ? 0 : host::kBlockFailed;
  }
  switch (data::append_rows(*pDescriptor, nRows, aColumn)) {
    case 0:
      return 0;
    case 3:
      return host::kBlockUndefined;
    default:
      return host::kBlockFailed;
  }
}

namespace {

// The service status of a hold's outcome (data::hold_back, data::hold_apart).
int hold_status(int outcome) {
  switch (outcome) {
    case 0:
      return 0;
    case 3:
      return host::kBlockUndefined;
    case 5:
      return host::kBlockRefused;
    default:
      return host::kBlockFailed;
  }
}

}  // namespace

int xyvhold(host::Handle dataSet, int mode) {
  OpenDataSet* pSet = output_set(dataSet);
  if (pSet == nullptr) return host::kBlockUndefined;
  return hold_status(data::hold_back(*pSet, mode));
}

int xyvphld(host::Handle put, int mode) {
  Descriptor* pDescriptor = data::find_descriptor(put);
  if (pDescriptor == nullptr) return host::kBlockUndefined;
  return hold_status(data::hold_apart(*pDescriptor, mode));
}

int xyvgetn(host::Handle descriptor, int64_t nMax, const host::BoundBlock* aBlock, int nBlock,
            int64_t* pnRead) {
  if (pnRead != nullptr) *pnRead = 0;
  Descriptor* pDescriptor = data::find_descriptor(descriptor);
  if (pDescriptor == nullptr || pDescriptor->bPut || !pDescriptor->bEnded || nMax < 0 ||
      pnRead == nullptr || (aBlock == nullptr && nBlock > 0)) {
    return host::kBlockUndefined;
  }
  std::vector<Place> aPlace;
  for (const Field& field : pDescriptor->aField) {
    if (field.pTarget == nullptr) return host::kBlockRowByRow;
    const char* pAddress = static_cast<const char*>(field.pTarget) + field.offset;
    const int b = bound_block_of(aBlock, nBlock, pAddress, field.nLength);
    if (b < 0) continue;
    auto* const pRows = const_cast<char*>(static_cast<const char*>(aBlock[b].pRows));
    aPlace.push_back({&field, pRows + (pAddress - static_cast<const char*>(aBlock[b].pBound)),
                      aBlock[b].stride});
  }
  OpenDataSet& set = *pDescriptor->pSet;
  int64_t nRead = read_held_rows(set, aPlace, nMax);
  for (; nRead < nMax && next_in_group(set); ++nRead) {
    const Row* pRow = data::input_row(set, set.iCurrent);
    if (pRow == nullptr) break;
    for (const Place& place : aPlace) {
      put_row_field(set, pRow, *place.pField, place.pRows + nRead * place.stride);
    }
  }
  set.record.pByRecord = set.record.pCurrent;
  *pnRead = nRead;
  return set.by.bFailed || set.bReadFailed ? host::kBlockFailed : 0;
}

namespace {

// FNV-1a, 64 bits: the digest of a study's parts.
struct Fnv64 {
  uint64_t hash = 0xcbf29ce484222325ULL;
  void add(std::string_view z) {
    for (const char c : z) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
  }
};

// The step's text as every part of a study has it: IMPUTATIONS= and GROUPS= with their numbers
// left out, the names of the output data sets (OUT=, OUTEST=, OUTITER=, OUTEM=) and their data set
// options too (the option stays), each run of blanks one blank, none at the ends.
std::string study_text(const std::string& zStep) {
  static const std::regex kShare(
      R"(\b(IMPUTATIONS|GROUPS)\s*=\s*[0-9]+([\s,]*(-|TO\b)?[\s,]*[0-9]+)*)", std::regex::icase);
  static const std::regex kOutput(
      R"(\b(OUT|OUTEST|OUTITER|OUTEM)(\s*\([^)]*\))?\s*=\s*[A-Za-z_][A-Za-z0-9_.]*(\s*\([^)]*\))?)",
      std::regex::icase);
  const std::string zLeft =
      std::regex_replace(std::regex_replace(zStep, kShare, " "), kOutput, "$1$2= ");
  std::string z;
  for (const char c : zLeft) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!z.empty() && z.back() != ' ') z += ' ';
    } else {
      z += c;
    }
  }
  if (!z.empty() && z.back() == ' ') z.pop_back();
  return z;
}

// Adds a file's bytes, with a separator, to the digest; a file that cannot be read adds only the
// separator (a data set without a metadata file).
void add_file(Fnv64& digest, const std::string& zPath) {
  digest.add(std::string_view("\0", 1));
  std::ifstream in(zPath, std::ios::binary);
  std::vector<char> aBuffer(size_t{1} << 16);
  while (in) {
    in.read(aBuffer.data(), static_cast<std::streamsize>(aBuffer.size()));
    digest.add(std::string_view(aBuffer.data(), static_cast<size_t>(in.gcount())));
  }
}

}  // namespace

int xyvpart(host::Handle dataSet, host::Handle input, const char* zPart) {
  OpenDataSet* pSet = output_set(dataSet);
  const OpenDataSet* pInput = input_set(input);
  if (pSet == nullptr || pInput == nullptr || zPart == nullptr) return 1;
  const nlohmann::ordered_json given = nlohmann::ordered_json::parse(zPart, nullptr, false);
  if (!given.is_object()) return 1;
  Fnv64 digest;
  const StepContext* pStep = current_session().step();
  digest.add(study_text(pStep != nullptr ? pStep->text() : std::string()));
  add_file(digest, pInput->zCsvPath);
  add_file(digest, pInput->zMetaPath);
  char zHex[17];
  std::snprintf(zHex, sizeof zHex, "%016llx", static_cast<unsigned long long>(digest.hash));
  nlohmann::ordered_json part;
  part["version"] = given.value("version", 1);
  part["study"] = zHex;
  for (const auto& [zKey, value] : given.items()) {
    if (zKey != "version" && zKey != "study") part[zKey] = value;
  }
  pSet->zPart = part.dump();
  if (pSet->pWriter) pSet->pWriter->set_part(pSet->zPart);
  return 0;
}

int xyvkeep(host::Handle put, int mode) {
  using KeptTexts = data::TableWriter::KeptTexts;
  Descriptor* pDescriptor = data::find_descriptor(put);
  if (pDescriptor == nullptr || !pDescriptor->bPut || !pDescriptor->bEnded) {
    return host::kBlockUndefined;
  }
  Descriptor& keeper = *pDescriptor;
  switch (mode) {
    case host::kTextsOff:
      keeper.keptTexts = KeptTexts::kOff;
      break;
    case host::kTextsKeep:
      keeper.keptTexts = KeptTexts::kKeep;
      break;
    case host::kTextsReuse:
      keeper.keptTexts = KeptTexts::kReuse;
      break;
    default:
      return host::kBlockUndefined;
  }
  keeper.bKeptTextsNew = true;
  return 0;
}

int xopnt(host::DataRequest* pRequest) {
  if (pRequest == nullptr) return 1;
  OpenDataSet* pSet = input_set(pRequest->dataSet);
  if (pSet == nullptr) return 1;
  pSet->iAcross = pSet->first_obs();
  set_current(*pSet, -1);
  pRequest->pRecord = nullptr;
  return 0;
}

int xoget(host::DataRequest* pRequest) {
  if (pRequest == nullptr) return 1;
  OpenDataSet* pSet = input_set(pRequest->dataSet);
  if (pSet == nullptr) return 1;
  if (pSet->iAcross >= pSet->end_obs() || data::input_row(*pSet, pSet->iAcross) == nullptr) {
    set_current(*pSet, -1);
    pRequest->pRecord = nullptr;
    return 1;
  }
  set_current(*pSet, pSet->iAcross++);
  ++pSet->record.nObsRead;
  pRequest->pRecord = pSet->record.pCurrent;
  return 0;
}

int xvget1f(host::Handle dataSet, int varNumber, double* pValue) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr || pValue == nullptr) return 1;
  const Variable* pVar = variable_of(*pSet, varNumber);
  if (pVar == nullptr || pVar->bCharacter || pSet->iCurrent < 0) return 1;
  const Row* pRow = data::input_row(*pSet, pSet->iCurrent);
  if (pRow == nullptr) return 1;
  *pValue = pRow->aNumber[static_cast<size_t>(varNumber - 1)];
  return 0;
}

int xvget1c(host::Handle dataSet, int varNumber, int nLen, char* pOut) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr || pOut == nullptr || nLen < 0) return 1;
  const Variable* pVar = variable_of(*pSet, varNumber);
  if (pVar == nullptr || !pVar->bCharacter || pSet->iCurrent < 0) return 1;
  const Field field{varNumber - 1, 0, nullptr, nLen, host::kValueStored};
  return put_field(*pSet, field, pOut);
}

int xvget1v(host::Handle dataSet, int varNumber, int nWidth, char* pOut) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr || pOut == nullptr || nWidth <= 0) return 1;
  if (variable_of(*pSet, varNumber) == nullptr || pSet->iCurrent < 0) return 1;
  const Field field{varNumber - 1, 0, nullptr, nWidth, host::kValueFormatted};
  return put_field(*pSet, field, pOut);
}

int xvfind(host::Handle dataSet, const char* pName, int nName, int* pNumber, int) {
  OpenDataSet* pSet = data::find_data_set(dataSet);
  int number = 0;
  const std::string zName = trimmed(pName, nName);
  if (pSet != nullptr) {
    const std::vector<Variable>& aVar = pSet->bOutput ? pSet->aOutVar : pSet->rows().aVar;
    for (size_t i = 0; i < aVar.size(); ++i) {
      if (host::equal_names(aVar[i].zName, zName)) {
        number = static_cast<int>(i) + 1;
        break;
      }
    }
  } else if (dataSet != 0) {
    // A data set the parse engine's own source opened (a source other than the data library).
    for (int i = 1;; ++i) {
      const host::HostVariableRecord* pRecord = parse::data_source().variable_record(dataSet, i);
      if (pRecord == nullptr) break;
      if (host::equal_names(std::string(pRecord->zName, pRecord->nameLength), zName)) {
        number = i;
        break;
      }
    }
  }
  if (pNumber != nullptr) *pNumber = number;
  return number;
}

int xvdflst(host::Handle dataSet, int, host::OptionSlot* pVar, int nExclude, host::OptionSlot* pBy,
            host::OptionSlot* pFreq) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr || pVar == nullptr) return 1;
  if (pVar->value.nCount > 0) return 0;
  std::vector<int> aExcluded;
  const host::OptionSlot* aSlot[] = {pBy, pFreq};
  for (int k = 0; k < std::min(nExclude, 2); ++k) {
    const host::OptionSlot* pSlot = aSlot[k];
    if (pSlot == nullptr || pSlot->value.nCount <= 0 || pSlot->pData == nullptr) continue;
    const int* aNumber = static_cast<const int*>(pSlot->pData);
    aExcluded.insert(aExcluded.end(), aNumber, aNumber + pSlot->value.nCount);
  }
  std::vector<int> aList;
  for (int i = 0; i < pSet->variable_count(); ++i) {
    const bool bExcluded = std::find(aExcluded.begin(), aExcluded.end(), i + 1) != aExcluded.end();
    if (!pSet->rows().aVar[static_cast<size_t>(i)].bCharacter && !bExcluded) aList.push_back(i + 1);
  }
  pVar->value.nCount = static_cast<int32_t>(aList.size());
  pVar->pData = nullptr;
  if (!aList.empty()) {
    void* p = current_session().step()->pools().general().allocate(
        static_cast<int64_t>(aList.size() * sizeof(int)), 0);
    if (p == nullptr) return 1;
    std::memcpy(p, aList.data(), aList.size() * sizeof(int));
    pVar->pData = p;
  }
  return 0;
}

int xvgeti(host::Handle dataSet, int nVar, host::Handle* pDescriptor) {
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr || pDescriptor == nullptr || nVar < 0) return 1;
  Descriptor& descriptor = data::new_descriptor(*pSet, false);
  descriptor.nMax = nVar;
  *pDescriptor = reinterpret_cast<host::Handle>(&descriptor.record);
  return 0;
}

int xvgetd(host::Handle descriptor, int varNumber, int64_t offset, void* pTarget, int nLength,
           int kind, int, int) {
  Descriptor* pDescriptor = data::find_descriptor(descriptor);
  if (pDescriptor == nullptr || pDescriptor->bPut || pDescriptor->bEnded) return 1;
  const Variable* pVar = variable_of(*pDescriptor->pSet, varNumber);
  if (pVar == nullptr) return 1;
  if (static_cast<int>(pDescriptor->aField.size()) >= pDescriptor->nMax) return 3;
  const bool bKnownKind =
      kind == host::kValueStored || kind == host::kValueRaw || kind == host::kValueFormatted;
  if (!bKnownKind || nLength <= 0 || offset < 0) return 2;
  if (kind != host::kValueFormatted && !pVar->bCharacter && nLength != 8) return 2;
  pDescriptor->aField.push_back(Field{varNumber - 1, offset, pTarget, nLength, kind});
  return 0;
}

int xvgete(host::Handle descriptor) {
  Descriptor* pDescriptor = data::find_descriptor(descriptor);
  if (pDescriptor == nullptr) return 1;
  pDescriptor->bEnded = true;
  return 0;
}

int xvgett(host::Handle descriptor) {
  Descriptor* pDescriptor = data::find_descriptor(descriptor);
  if (pDescriptor == nullptr || (pDescriptor->bPut && !pDescriptor->bTwin)) return 1;
  data::end_descriptor(descriptor);
  return 0;
}

int xvputi(host::Handle dataSet, int nVar, int flags, host::Handle* pPut) {
  OpenDataSet* pSet = output_set(dataSet);
  if (pSet == nullptr || pPut == nullptr || nVar < 0) return 1;
  const bool bTwin = (flags & host::kPutTwin) != 0;
  // A twin binds storage of its own to variables the output's first put descriptor defined.
  if (bTwin ? pSet->pPut == nullptr || !pSet->pPut->bEnded : pSet->pPut != nullptr) return 1;
  Descriptor& descriptor = data::new_descriptor(*pSet, true);
  descriptor.nMax = nVar;
  descriptor.bTwin = bTwin;
  if (!bTwin) pSet->pPut = &descriptor;
  *pPut = reinterpret_cast<host::Handle>(&descriptor.record);
  return 0;
}

int xvputd(host::Handle put, const host::HostVariableRecord* pRecord, int64_t offset,
           const void* pValue, int nLength, int, int) {
  Descriptor* pDescriptor = data::find_descriptor(put);
  if (pDescriptor == nullptr || !pDescriptor->bPut || pDescriptor->bEnded || pRecord == nullptr) {
    return 1;
  }
  OpenDataSet& set = *pDescriptor->pSet;
  if (static_cast<int>(pDescriptor->aField.size()) >= pDescriptor->nMax) return 3;
  Variable var;
  var.zName = trimmed(pRecord->zName, pRecord->nameLength);
  var.bCharacter = pRecord->type == host::kTypeCharacter;
  var.nLength = nLength > 0 ? nLength : pRecord->length;
  if (pDescriptor->bTwin) {
    const size_t i = pDescriptor->aField.size();
    if (!same_variable(set, i, var)) return 2;
    pDescriptor->aField.push_back(Field{static_cast<int>(i), offset, const_cast<void*>(pValue),
                                        var.nLength, host::kValueStored});
    pDescriptor->aCopyFrom.push_back(nullptr);
    return 0;
  }
  if (!host::is_variable_name(var.zName) || name_taken(set, var.zName)) return 2;
  if (var.bCharacter ? (var.nLength < 1 || var.nLength > host::kTextMax) : var.nLength != 8) {
    return 2;
  }
  var.zLabel = trimmed(pRecord->zLabel, pRecord->labelLength);
  if (pRecord->formatNameLength > 0 || pRecord->formatWidth > 0) {
    const std::string zFormat = trimmed(pRecord->zFormatName, pRecord->formatNameLength);
    var.format = data::format_from_parts(zFormat, pRecord->formatWidth, pRecord->formatDecimals);
  }
  if (pRecord->informatNameLength > 0 || pRecord->informatWidth > 0) {
    // The name part, width and decimals, as xvname cuts them; a name that holds its point
    // already is an informat text kept whole.
    var.zInformat = trimmed(pRecord->zInformatName, pRecord->informatNameLength);
    if (var.zInformat.find('.') == std::string::npos) {
      var.zInformat +=
          (pRecord->informatWidth > 0 ? std::to_string(pRecord->informatWidth) : "") + "." +
          (pRecord->informatDecimals > 0 ? std::to_string(pRecord->informatDecimals) : "");
    }
  }
  set.aOutVar.push_back(std::move(var));
  pDescriptor->aField.push_back(Field{static_cast<int>(set.aOutVar.size()) - 1, offset,
                                      const_cast<void*>(pValue), set.aOutVar.back().nLength,
                                      host::kValueStored});
  pDescriptor->aCopyFrom.push_back(nullptr);
  return 0;
}

int xvpute(host::Handle put) {
  Descriptor* pDescriptor = data::find_descriptor(put);
  if (pDescriptor == nullptr || !pDescriptor->bPut) return 1;
  OpenDataSet& set = *pDescriptor->pSet;
  // A twin must bind every variable of the output, in its order.
  if (pDescriptor->bTwin && pDescriptor->aField.size() != set.aOutVar.size()) return 2;
  pDescriptor->bEnded = true;
  // The descriptor's own pending row.
  pDescriptor->aRowNumber.assign(set.aOutVar.size(), missing_value());
  pDescriptor->aRowText.assign(set.aOutVar.size(), std::string());
  pDescriptor->aRowBlanks.assign(set.aOutVar.size(), 0);
  // A character value the module fills may be an input's observed text: the input it would come
  // from is the one the copied variables come from, else any holding the name.
  const OpenDataSet* pCopied = nullptr;
  for (const OpenDataSet* pFrom : pDescriptor->aCopyFrom) {
    if (pFrom != nullptr) pCopied = pFrom;
  }
  pDescriptor->aTextSource.assign(set.aOutVar.size(), {});
  for (size_t i = 0; i < set.aOutVar.size(); ++i) {
    if (set.aOutVar[i].bCharacter && pDescriptor->aCopyFrom[i] == nullptr) {
      pDescriptor->aTextSource[i] = data::text_source(set.aOutVar[i].zName, pCopied);
    }
  }
  return 0;
}

int xvputcv(host::Handle put, host::Handle dataSet, const int* aNumber, int n, int) {
  Descriptor* pDescriptor = data::find_descriptor(put);
  OpenDataSet* pFrom = input_set(dataSet);
  if (pDescriptor == nullptr || !pDescriptor->bPut || pDescriptor->bEnded || pFrom == nullptr ||
      (aNumber == nullptr && n > 0)) {
    return 1;
  }
  OpenDataSet& set = *pDescriptor->pSet;
  for (int k = 0; k < n; ++k) {
    const Variable* pVar = variable_of(*pFrom, aNumber[k]);
    if (pVar == nullptr) return 1;
    if (static_cast<int>(pDescriptor->aField.size()) >= pDescriptor->nMax) return 3;
    if (pDescriptor->bTwin) {
      if (!same_variable(set, pDescriptor->aField.size(), *pVar)) return 2;
    } else {
      if (name_taken(set, pVar->zName)) return 2;
      set.aOutVar.push_back(*pVar);
    }
    pDescriptor->aField.push_back(
        Field{aNumber[k] - 1, 0, nullptr, pVar->nLength, host::kValueStored});
    pDescriptor->aCopyFrom.push_back(pFrom);
  }
  return 0;
}

int xoinfo(host::Handle dataSet, int code, void* pArea) {
  OpenDataSet* pSet = data::find_data_set(dataSet);
  if (pSet == nullptr || pArea == nullptr) return 1;
  const std::string& zType = pSet->bOutput ? pSet->options.zType : pSet->rows().zType;
  const std::string& zLabel = pSet->bOutput ? pSet->options.zLabel : pSet->rows().zLabel;
  switch (code) {
    case host::kInfoObservations: {
      const int64_t n = pSet->bOutput ? (pSet->pWriter ? pSet->pWriter->rows() : 0)
                                      : pSet->end_obs() - pSet->first_obs();
      std::memcpy(pArea, &n, sizeof n);
      return 0;
    }
    case host::kInfoType: {
      char* pText = static_cast<char*>(pArea);
      std::memset(pText, ' ', 8);
      std::memcpy(pText, zType.data(), std::min<size_t>(zType.size(), 8));
      return 0;
    }
    case host::kInfoSetType: {
      if (!pSet->bOutput) return 1;
      pSet->options.zType = host::upper(trimmed(static_cast<const char*>(pArea), 8));
      return 0;
    }
    case host::kInfoSetLabel: {
      if (!pSet->bOutput) return 1;
      // A LABEL= data set option is the user's word and stands over the procedure's label.
      if (pSet->bLabelOption) return 0;
      const auto* pLabel = static_cast<const host::LabelRecord*>(pArea);
      pSet->options.zLabel =
          trimmed(pLabel->aText, std::min<int>(pLabel->nLength, sizeof pLabel->aText));
      return 0;
    }
    case host::kInfoStatus: {
      const int32_t status = pSet->status;
      std::memcpy(pArea, &status, sizeof status);
      return 0;
    }
    case host::kInfoName:
      copy_label(static_cast<host::LabelRecord*>(pArea), pSet->name.text());
      return 0;
    case host::kInfoVariables: {
      const int32_t n = pSet->variable_count();
      std::memcpy(pArea, &n, sizeof n);
      return 0;
    }
    case host::kInfoByGroups: {
      if (pSet->bOutput || !data::make_groups(*pSet)) return 1;
      const int64_t n = static_cast<int64_t>(pSet->by.aGroupStart.size()) - 1;
      std::memcpy(pArea, &n, sizeof n);
      return 0;
    }
    case host::kInfoNameLabel:
      copy_label(static_cast<host::LabelRecord*>(pArea),
                 zLabel.empty() ? pSet->name.text() : pSet->name.text() + " (" + zLabel + ")");
      return 0;
    default:
      return 1;
  }
}

int xvsele(host::Handle) {
  return 0;
}
int xffile(host::Handle, int, const int*, int) {
  return 0;
}
int xvallvr(host::Handle, void*) {
  return 0;
}

int xoabndn(host::Handle dataSet) {
  OpenDataSet* pSet = output_set(dataSet);
  if (pSet == nullptr) return 1;
  pSet->bAbandoned = true;
  return 0;
}

int xvnamei(host::HostVariableRecord* pRecord) {
  if (pRecord == nullptr) return 1;
  *pRecord = host::HostVariableRecord{};
  pRecord->type = host::kTypeNumeric;
  pRecord->length = 8;
  pRecord->storageLength = 8;
  return 0;
}

int zvnamlen() {
  return host::kNameMax;
}

int zname(void*, char* pText, int nWidth) {
  if (pText == nullptr || nWidth <= 0) return 0;
  const auto option = current_session().option("VALIDVARNAME");
  const size_t n = static_cast<size_t>(nWidth);
  std::string z(pText, n);
  const size_t iFirst = z.find_first_not_of(' ');
  const size_t iEnd = z.find_last_not_of(' ');
  if (option && host::upper(*option).rfind("ANY", 0) == 0) {
    return iEnd == std::string::npos ? 0 : static_cast<int>(iEnd + 1);
  }
  std::string zName = iFirst == std::string::npos ? "" : z.substr(iFirst, iEnd - iFirst + 1);
  for (char& c : zName) {
    if (!host::is_name_char(c)) c = '_';
  }
  if (zName.empty() || !host::is_name_start(zName[0])) zName.insert(0, 1, '_');
  if (zName.size() > n) zName.resize(n);
  std::memset(pText, ' ', n);
  std::memcpy(pText, zName.data(), zName.size());
  return static_cast<int>(zName.size());
}

int xvname(host::Handle dataSet, int varNumber, host::HostVariableRecord** ppRecord) {
  if (ppRecord == nullptr) return 1;
  OpenDataSet* pSet = input_set(dataSet);
  if (pSet == nullptr) {
    const host::HostVariableRecord* pRecord =
        data::find_data_set(dataSet) == nullptr && dataSet != 0
            ? parse::data_source().variable_record(dataSet, varNumber)
            : nullptr;
    if (pRecord == nullptr) return 1;
    *ppRecord = const_cast<host::HostVariableRecord*>(pRecord);
    return 0;
  }
  if (variable_of(*pSet, varNumber) == nullptr) return 1;
  *ppRecord = pSet->aRecord[static_cast<size_t>(varNumber - 1)].get();
  return 0;
}

int xofprc(host::DataRequest* pRequest, int status, int operation) {
  if (status == 0) return 0;
  OpenDataSet* pSet = pRequest == nullptr ? nullptr : data::find_data_set(pRequest->dataSet);
  const std::string zName = pSet != nullptr ? pSet->name.text() : std::string("(unknown)");
  if (pSet != nullptr) {
    pSet->status = host::kStatusFailed;
    bool& bLogged = operation == 4 ? pSet->bWriteFailureLogged : pSet->bReadFailureLogged;
    if (bLogged) return status;
    bLogged = true;
  }
  if (operation == 4) {
    const std::string zWhy = pSet != nullptr && !pSet->zWriteError.empty()
                                 ? pSet->zWriteError
                                 : "the data library did not take the observation";
    data::fail_step(msg::data::kWritingDataSetFailed,
                    {host::MsgArg::text(zName.c_str()), host::MsgArg::text(zWhy.c_str())});
  } else {
    data::fail_step(msg::data::kDataSetCouldNotRead, {host::MsgArg::text(zName.c_str())});
  }
  return status;
}

int xorels(host::Handle dataSet) {
  OpenDataSet* pSet = data::find_data_set(dataSet);
  if (pSet == nullptr) return 1;
  if (!pSet->bOutput) {
    // A view, or an input that views read, keeps its rows.
    if (pSet->pViewOf != nullptr || pSet->nViews > 0) return 1;
    pSet->table.release_rows();
  } else if (pSet->pWriter) {
    pSet->pWriter->release_kept_texts();
  }
  return 0;
}

}  // namespace rt::svc

namespace rt::data {

std::optional<std::vector<output::ByValue>> current_by_values(host::Handle dataSet) {
  const OpenDataSet* pSet = find_data_set(dataSet);
  if (pSet == nullptr || pSet->bOutput) return std::nullopt;
  const ByState& by = pSet->by;
  if (by.aVar.empty()) return std::vector<output::ByValue>{};
  const int64_t nGroup = static_cast<int64_t>(by.aGroupStart.size()) - 1;
  if (by.iGroup < 0 || by.iGroup >= nGroup) return std::nullopt;
  return svc::group_by_values(*pSet);
}

}  // namespace rt::data
