// The parse engine's semantic actions, dispatched by `Engine::perform` on the generated action
// codes: statement nodes, option slots, variable, number, value, name and pair lists, data sets
// with their options, BY lists, two-level names and the effect action.
#include "runtime/parse/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "host/check.h"
#include "host/text.h"
#include "runtime/base/number_text.h"
#include "runtime/base/pool.h"
#include "runtime/base/run_exit.h"
#include "runtime/data/data_source.h"
#include "runtime/parse/engine_support.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace rt::parse {

// Allocates a zero-filled node and appends it to the instance's node chain, which keeps firstNode
// and lastNode current for set-up. The keyword is cut to 8 characters, upper-cased and padded with
// blanks, so "by" is stored as "BY" followed by six blanks.
host::StatementNode* Engine::new_node(int nSlot, std::string_view zKeyword) {
  auto* pNode = static_cast<host::StatementNode*>(allocate_zeroed(sizeof(host::StatementNode)));
  // At least one slot is allocated, so a request for 0 slots never allocates zero bytes. nSlot
  // still records 0, and slot() then rejects every index for that node.
  pNode->aSlot = static_cast<host::OptionSlot*>(
      allocate_zeroed(static_cast<int64_t>(sizeof(host::OptionSlot)) * std::max(nSlot, 1)));
  pNode->nSlot = nSlot;
  std::memset(pNode->aKeyword, ' ', sizeof pNode->aKeyword);
  const std::string zUpper = host::upper(zKeyword.substr(0, 8));
  std::memcpy(pNode->aKeyword, zUpper.data(), zUpper.size());
  if (pInstance_->firstNode == nullptr) {
    pInstance_->firstNode = pNode;
  } else {
    // The walk starts at the node appended last instead of at the head, which keeps appends short.
    // The loop still reaches the real tail if further nodes were linked after it.
    host::StatementNode* pTail = pLastInList_ != nullptr ? pLastInList_ : pInstance_->firstNode;
    while (pTail->pNext != nullptr) pTail = pTail->pNext;
    pTail->pNext = pNode;
  }
  pLastInList_ = pNode;
  pInstance_->lastNode = pNode;
  return pNode;
}

host::OptionSlot* Engine::slot(int s) {
  // A null result means no current node or an index outside the node's slots. Every caller then
  // stores nothing, so a table argument outside the node's range has no effect.
  if (pCurrentNode_ == nullptr || s < 0 || s >= pCurrentNode_->nSlot) return nullptr;
  return &pCurrentNode_->aSlot[s];
}

host::OptionSlot* Engine::list_slot() {
  // listSlot_ is -1 after a node opens or closes, so list actions store nothing until a kList
  // action names a slot.
  return slot(listSlot_);
}

// Stores one scalar option from the look-ahead token. aArg holds the slot, the store kind and, for
// text only, an optional maximum length. A repeated option overwrites the earlier value, so the
// last one given wins.
void Engine::store_value(const std::vector<int>& aArg) {
  if (aArg.size() < 2) return;
  host::OptionSlot* pSlot = slot(aArg[0]);
  if (pSlot == nullptr) return;
  const auto kind = static_cast<host::StoreKind>(aArg[1]);
  const host::Token* pToken = pLook_;
  const auto aLine = host::MsgArg::integer(source_line(pToken));
  const auto aColumn = host::MsgArg::integer(pToken->iColumn);
  if (kind == host::StoreKind::kNumber) {
    pSlot->bGiven = 1;
    pSlot->value.dValue = pToken->dValue;
    // The slot is remembered so that a following kRangeCheck action tests this value.
    pLastNumber_ = pSlot;
    return;
  }
  const std::string_view zText = name_of(pToken);
  if (kind == host::StoreKind::kName) {
    if (zText.size() > 8) {
      fail(kTooLong, {aLine, aColumn, text_arg(token_text(pToken)), host::MsgArg::integer(8)});
      return;
    }
    pSlot->bGiven = 1;
    std::memset(pSlot->value.aName, ' ', 8);
    const std::string zUpper = host::upper(zText);
    std::memcpy(pSlot->value.aName, zUpper.data(), zUpper.size());
    return;
  }
  if (kind == host::StoreKind::kText) {
    // With aArg {3, kText, 40}, a 41-character text fails with kTooLong naming 40. Without a third
    // argument the limit is host::kTextMax.
    const int nMax = aArg.size() > 2 ? aArg[2] : host::kTextMax;
    if (static_cast<int>(zText.size()) > nMax) {
      fail(kTooLong, {aLine, aColumn, text_arg(token_text(pToken)), host::MsgArg::integer(nMax)});
      return;
    }
    // One byte more than the text, and the block is zero-filled, so the copy ends with a NUL.
    // nCount still holds the length without it.
    char* pCopy = static_cast<char*>(allocate_zeroed(static_cast<int64_t>(zText.size()) + 1));
    std::memcpy(pCopy, zText.data(), zText.size());
    pSlot->bGiven = 1;
    pSlot->value.nCount = static_cast<int32_t>(zText.size());
    pSlot->pData = pCopy;
  }
}

// Resolves the one or two names collected by kVariableName actions into variable numbers appended
// to the current list. The swap empties aItemName_ first, so the next item starts with no names
// even when this one returns early.
void Engine::resolve_item(host::VariableItem kind) {
  host::OptionSlot* pList = list_slot();
  std::vector<const host::Token*> aName;
  aName.swap(aItemName_);
  const host::Handle dataSet = pInstance_->nameDataSet;
  if (pList == nullptr || dataSet == 0) return;  // without a data set set-up reports it
  const std::string_view zFirst = aName.empty() ? std::string_view() : name_of(aName[0]);
  const std::string_view zSecond = aName.size() < 2 ? std::string_view() : name_of(aName[1]);
  const int status = add_variables(dataSet, pList, zFirst, zSecond, kind);
  // report_variables logs the message itself, so fail() is not called. Only the status and the
  // statement's error flag are set here.
  if (status != 0) {
    report_variables(dataSet, zFirst, zSecond, status);
    raise_status(host::ExitCode::kSyntax);
    bStatementError_ = true;
  }
}

// Data set options in parentheses, read by the engine itself: TYPE= and LABEL=, each a name or
// a quoted string. Leaves the look-ahead on the closing parenthesis.
void Engine::data_set_options() {
  // Each pass consumes one KEY=value triple through advance(). An error returns at once and leaves
  // the look-ahead on the offending token.
  while (pLook_->iClass != host::kRightParen && pLook_->iClass != host::kEndStatement &&
         pLook_->iClass != host::kEndMarker) {
    const host::Token* pKey = pLook_;
    const auto aLine = host::MsgArg::integer(source_line(pKey));
    const auto aColumn = host::MsgArg::integer(pKey->iColumn);
    const std::string zKey = host::upper(name_of(pKey));
    // The key is compared upper-cased, so type= and Type= are accepted as well.
    if (pKey->iClass != host::kNameToken || (zKey != "TYPE" && zKey != "LABEL")) {
      fail(kBadDataSetOption, {aLine, aColumn, text_arg(token_text(pKey))});
      return;
    }
    advance();
    if (pLook_->iClass != host::kEquals) {
      // TYPE or LABEL without "=" and a value would otherwise be dropped silently.
      fail(kBadDataSetOption, {aLine, aColumn, text_arg(token_text(pKey))});
      return;
    }
    advance();
    const host::Token* pValue = pLook_;
    if (pValue->iClass != host::kNameToken && pValue->iClass != host::kQuotedString) {
      fail(kBadDataSetOption,
           {host::MsgArg::integer(source_line(pValue)), host::MsgArg::integer(pValue->iColumn),
            text_arg(token_text(pValue))});
      return;
    }
    const std::string zValue(name_of(pValue));
    if (zKey == "TYPE") {
      // TYPE is stored upper-cased; LABEL keeps the case written.
      zDataSetType_ = host::upper(zValue);
      bDataSetType_ = true;
    } else {
      zDataSetLabel_ = zValue;
      bDataSetLabel_ = true;
    }
    advance();
  }
}

// Consumes the name and the options captured by earlier kDataSetName and kDataSetOptions actions.
// It clears them before any early return, so they never carry over to the next data set. aArg
// holds the slot, the input or output use, and the role.
void Engine::store_data_set(const std::vector<int>& aArg) {
  const host::Token* pName = pDataSetName_;
  pDataSetName_ = nullptr;
  DataSetOptions options;
  if (bDataSetType_) options.zType = zDataSetType_;
  if (bDataSetLabel_) options.zLabel = zDataSetLabel_;
  bDataSetType_ = bDataSetLabel_ = false;
  if (pName == nullptr || aArg.size() < 3) return;
  host::OptionSlot* pSlot = slot(aArg[0]);
  if (pSlot == nullptr) return;
  const auto aLine = host::MsgArg::integer(source_line(pName));
  const auto aColumn = host::MsgArg::integer(pName->iColumn);

  DataSetName name;
  const std::string_view zText = name_of(pName);
  bool bValid = true;
  switch (pName->iClass) {
    case host::kQuotedString:
      name.zPath = std::string(zText);
      bValid = !zText.empty();
      break;
    case host::kCompound: {
      // For a compound token, the library is the text before the first dot and the member the text
      // after it. For example, work.cars gives library WORK and member CARS.
      const size_t iDot = zText.find('.');
      name.zLibrary = host::upper(zText.substr(0, iDot));
      name.zMember = host::upper(zText.substr(iDot + 1));
      bValid = host::is_plain_name(name.zLibrary) && host::is_plain_name(name.zMember);
      break;
    }
    case host::kFormat:
      // A format token ends with a dot, which is dropped. For example, cars. gives member CARS.
      name.zMember = host::upper(zText.substr(0, zText.size() - 1));
      bValid = zText.back() == '.' && host::is_plain_name(name.zMember);
      break;
    default:
      name.zMember = host::upper(zText);
      bValid = host::is_plain_name(name.zMember);
      break;
  }
  if (!bValid) {
    fail(kBadDataSetName, {aLine, aColumn, text_arg(token_text(pName))});
    return;
  }
  std::string zError;
  const bool bInput = static_cast<host::DataSetUse>(aArg[1]) == host::DataSetUse::kInput;
  const host::Handle handle = bInput ? data_source().open_input(name, options, &zError)
                                     : data_source().open_output(name, options, &zError);
  if (handle == 0) {
    // A default message is built when the data source gives no reason.
    if (zError.empty()) zError = "The data set " + name.display() + " cannot be opened.";
    fail_data_set(zError);
    return;
  }
  pSlot->bGiven = 1;
  pSlot->value.hDataSet = handle;
  // Only an input data set with the variable-source role becomes nameDataSet, the data set whose
  // variables resolve_item and the BY list look up.
  if (bInput && static_cast<host::DataSetRole>(aArg[2]) == host::DataSetRole::kVariableSource) {
    pInstance_->nameDataSet = handle;
  }
}

// Fills an option that was not given with the data set written last, and makes it the variable
// source too. A handle of 0 leaves the slot empty.
void Engine::default_data_set(const std::vector<int>& aArg) {
  if (aArg.empty()) return;
  host::OptionSlot* pSlot = slot(aArg[0]);
  if (pSlot == nullptr || pSlot->bGiven) return;
  const host::Handle handle = data_source().last_written();
  if (handle == 0) return;  // set-up stops with its own message
  pSlot->bGiven = 1;
  pSlot->value.hDataSet = handle;
  pInstance_->nameDataSet = handle;
}

// The steps of a number-list item; its end appends the item's values: start,
// start + increment, ... up to end.
void Engine::number_item(const std::vector<int>& aArg) {
  if (aArg.empty()) return;
  // kStart clears TO and BY, so each item starts as a single value. A NaN BY value counts as no
  // increment, and the ±1 default then applies.
  const double value = pLook_->dValue;
  switch (static_cast<host::NumberStep>(aArg[0])) {
    case host::NumberStep::kStart:
      start_ = value;
      bTo_ = bIncrement_ = false;
      return;
    case host::NumberStep::kTo:
      end_ = value;
      bTo_ = true;
      return;
    case host::NumberStep::kBy:
      increment_ = value;
      bIncrement_ = !std::isnan(value);
      return;
    case host::NumberStep::kByName:
      increment_ = 1;
      bIncrement_ = true;
      return;
    case host::NumberStep::kEnd:
      break;
    default:
      return;
  }
  host::OptionSlot* pList = list_slot();
  if (pList == nullptr) return;
  std::vector<double> aValue;
  // Without TO, or when start or end is NaN, the item stores its given values as they are: one
  // value, or two when TO was given.
  if (!bTo_ || std::isnan(start_) || std::isnan(end_)) {
    aValue.push_back(start_);
    if (bTo_) aValue.push_back(end_);
  } else {
    // The default step follows the direction of the range. For example, 5 TO 1 uses -1 and gives
    // 5, 4, 3, 2, 1.
    const double step = bIncrement_ ? increment_ : (end_ >= start_ ? 1.0 : -1.0);
    const auto aLine = host::MsgArg::integer(source_line(pLook_));
    const auto aColumn = host::MsgArg::integer(pLook_->iColumn);
    if (step == 0 || !std::isfinite(step)) {
      fail(kZeroIncrement, {aLine, aColumn});
      return;
    }
    // For example, 1 TO 10 BY 3 gives span 3 and n = floor(3 + 1e-9) + 1 = 4, so the values are 1,
    // 4, 7 and 10. The small epsilon keeps a span that rounds just below a whole number from
    // losing its last value.
    const double span = (end_ - start_) / step;
    // The span is checked alone and together with the values already listed before any vector is
    // built, so a huge range fails without allocating.
    if (span > kMaxListValues || pList->value.nCount + span + 1 > kMaxListValues) {
      fail(kTooManyValues, {aLine, aColumn, host::MsgArg::integer(kMaxListValues)});
      return;
    }
    // DO-loop semantics: no value when the increment leads away from the end.
    const int64_t n = span < 0 ? 0 : static_cast<int64_t>(std::floor(span + 1e-9)) + 1;
    for (int64_t i = 0; i < n; ++i) aValue.push_back(start_ + static_cast<double>(i) * step);
  }
  for (double v : aValue) {
    // This check also covers the single-value path. A failure part-way leaves the values appended
    // before it in the list.
    if (pList->value.nCount >= kMaxListValues) {
      fail(kTooManyValues,
           {host::MsgArg::integer(source_line(pLook_)), host::MsgArg::integer(pLook_->iColumn),
            host::MsgArg::integer(kMaxListValues)});
      return;
    }
    // add_list_item_or_end ends the step instead of returning a bad index, so i is always usable
    // here.
    const int i = add_list_item_or_end(pList, sizeof(double));
    static_cast<double*>(pList->pData)[i] = v;
  }
}

// Tests the number stored last against integer bounds from the argument table: a lower bound, and
// an upper bound when a second argument is given. NaN always fails.
void Engine::range_check(const std::vector<int>& aArg) {
  host::OptionSlot* pSlot = pLastNumber_;
  if (pSlot == nullptr || aArg.empty()) return;
  const double value = pSlot->value.dValue;
  const double lo = aArg[0];
  const bool bHi = aArg.size() > 1;
  const double hi = bHi ? aArg[1] : 0;
  if (!std::isnan(value) && value >= lo && (!bHi || value <= hi)) return;
  std::string zOption =
      pLastKeyword_ == nullptr ? std::string("option") : host::upper(name_of(pLastKeyword_)) + "=";
  const std::string zValue = best_text(value, 16);
  if (bHi) {
    fail(kOutsideRange,
         {text_arg(zOption), text_arg(zValue), host::MsgArg::real(lo), host::MsgArg::real(hi)});
  } else {
    fail(kBelowRange, {text_arg(zOption), text_arg(zValue), host::MsgArg::real(lo)});
  }
}

// Appends the name read between the name_start and name_end actions to the NameList of the
// current list slot.
void Engine::add_name() {
  // A NameList is a chain of kNameBlockBytes blocks. Each name is stored as a length byte followed
  // by its characters, with the length capped at 255. iLastName is the list index of the last name
  // in its block, so a block's first index is the previous block's iLastName + 1.
  host::OptionSlot* pList = list_slot();
  const host::Token* pToken = pListName_;
  pListName_ = nullptr;
  if (pList == nullptr || pToken == nullptr) return;
  const std::string_view zName = name_of(pToken);
  const int nName = static_cast<int>(std::min<size_t>(zName.size(), 255));
  auto* pBlock = static_cast<host::NameListBlock*>(pList->pData);
  host::NameListBlock* pLast = pBlock;
  int64_t iFirstInLast = 0;
  while (pLast != nullptr && pLast->pNext != nullptr) {
    iFirstInLast = pLast->iLastName + 1;
    pLast = pLast->pNext;
  }
  int nUsed = 0;
  if (pLast != nullptr) {
    // Each name takes its length byte plus its characters. For example, a last block holding "AB"
    // and "C" has used 3 + 2 = 5 bytes.
    for (int64_t i = iFirstInLast; i <= pLast->iLastName; ++i) nUsed += 1 + pLast->aName[nUsed];
  }
  const int nHeader = static_cast<int>(offsetof(host::NameListBlock, aName));
  // A new block is started when the list has none or the name does not fit behind the header and
  // the used bytes.
  if (pLast == nullptr || nHeader + nUsed + 1 + nName > kNameBlockBytes) {
    auto* pNew = static_cast<host::NameListBlock*>(allocate_zeroed(kNameBlockBytes));
    pNew->iLastName = pList->value.nCount - 1;
    if (pLast == nullptr) {
      pList->pData = pNew;
    } else {
      pLast->pNext = pNew;
    }
    pLast = pNew;
    nUsed = 0;
  }
  pLast->aName[nUsed] = static_cast<uint8_t>(nName);
  std::memcpy(pLast->aName + nUsed + 1, zName.data(), static_cast<size_t>(nName));
  pLast->iLastName = pList->value.nCount;
  pList->bGiven = static_cast<uint8_t>(host::ListKind::kNames);
  pList->value.nCount += 1;
}

// Appends the look-ahead's text as a fixed-size, zero-filled ValueText. A text longer than
// kValueTextMax fails, and a shorter one is padded with zeros.
void Engine::add_value() {
  host::OptionSlot* pList = list_slot();
  if (pList == nullptr) return;
  const std::string_view zText = name_of(pLook_);
  if (zText.size() > kValueTextMax) {
    fail(kTooLong,
         {host::MsgArg::integer(source_line(pLook_)), host::MsgArg::integer(pLook_->iColumn),
          text_arg(token_text(pLook_)), host::MsgArg::integer(kValueTextMax)});
    return;
  }
  const int i = add_list_item_or_end(pList, sizeof(host::ValueText));
  host::ValueText& item = static_cast<host::ValueText*>(pList->pData)[i];
  std::memcpy(item.zText, zText.data(), zText.size());
}

void Engine::add_pair_token(int s) {
  // The slot comes straight from the action's argument, not from the slot opened by kList. The
  // text is cut to leave room for a terminating zero in the item.
  host::OptionSlot* pList = slot(s);
  if (pList == nullptr) return;
  pList->bGiven = static_cast<uint8_t>(host::ListKind::kTokens);
  const std::string_view zText = name_of(pLook_);
  const int i = add_list_item_or_end(pList, sizeof(host::PairToken));
  host::PairToken& item = static_cast<host::PairToken*>(pList->pData)[i];
  const size_t n = std::min(zText.size(), sizeof item.zText - 1);
  item.nLen = static_cast<int16_t>(n);
  std::memcpy(item.zText, zText.data(), n);
}

void Engine::finish_by_item() {
  host::OptionSlot* pList = list_slot();
  if (pList == nullptr) return;
  // One BY item can add several variables. Each variable added since the last call gets the
  // current item's descending flag, so the flags stay parallel to the list's entries.
  while (static_cast<int>(aByDescending_.size()) < pList->value.nCount) {
    aByDescending_.push_back(bByDescending_);
  }
}

void Engine::by_list(host::ByStep step) {
  switch (step) {
    // A new item closes the previous one and starts ascending. kDescending then sets the flag for
    // this item only.
    case host::ByStep::kItem:
      if (bByList_) finish_by_item();
      bByList_ = true;
      bByDescending_ = false;
      return;
    case host::ByStep::kDescending:
      bByDescending_ = true;
      return;
    case host::ByStep::kNotSorted:
      bByNotSorted_ = true;
      return;
    case host::ByStep::kEnd: {
      if (bByList_) finish_by_item();
      host::OptionSlot* pList = list_slot();
      // The sort request is passed to the data source only when the statement has no error so far
      // and a variable-source data set exists. The data source receives one variable number and
      // one descending flag per list entry.
      if (pList != nullptr && pInstance_->nameDataSet != 0 && !bStatementError_) {
        BySpec by;
        const auto* aVariable = static_cast<const int32_t*>(pList->pData);
        for (int i = 0; i < pList->value.nCount; ++i) {
          by.aVariable.push_back(aVariable[i]);
          by.aDescending.push_back(i < static_cast<int>(aByDescending_.size()) &&
                                   aByDescending_[i]);
        }
        by.bNotSorted = bByNotSorted_;
        const std::string zError = data_source().set_by(pInstance_->nameDataSet, by);
        if (!zError.empty()) fail_data_set(zError);
      }
      bByList_ = false;
      return;
    }
    default:
      return;
  }
}

// aArg holds the library slot and the member slot. A compound token is split at its first dot and
// sets bLibrary. Any other token fills the member only. Each part is cut to the size of the
// NamePart text.
void Engine::two_level_name(const std::vector<int>& aArg) {
  if (aArg.size() < 2) return;
  host::OptionSlot* pLibrary = slot(aArg[0]);
  host::OptionSlot* pMember = slot(aArg[1]);
  if (pLibrary == nullptr || pMember == nullptr) return;
  const std::string_view zText = name_of(pLook_);
  const size_t iDot = pLook_->iClass == host::kCompound ? zText.find('.') : std::string_view::npos;
  auto part = [&](std::string_view z) {
    auto* pPart = static_cast<host::NamePart*>(allocate_zeroed(sizeof(host::NamePart)));
    const size_t n = std::min(z.size(), sizeof pPart->aText);
    pPart->nLen = static_cast<int16_t>(n);
    std::memcpy(pPart->aText, z.data(), n);
    return pPart;
  };
  pLibrary->bGiven = 1;
  pMember->bGiven = 1;
  if (iDot == std::string_view::npos) {
    pMember->pData = part(zText);
  } else {
    pLibrary->bLibrary = 1;
    pLibrary->pData = part(zText.substr(0, iDot));
    pMember->pData = part(zText.substr(iDot + 1));
  }
}

// The effect action: the effect parser's routine when installed. Until then a stand-in keeps
// the count of the effect list: one empty entry per effect item, so that the statement checks
// see how many items a list has.
void Engine::effect_action(const std::vector<int>& aArg) {
  if (pInstance_->effectAction != nullptr) {
    // The first two action arguments are passed as an ActionRecord, with 0 for any that is
    // missing.
    host::ActionRecord record{static_cast<int16_t>(aArg.empty() ? 0 : aArg[0]),
                              static_cast<int16_t>(aArg.size() > 1 ? aArg[1] : 0)};
    pInstance_->effectAction(pControl_, pLook_, &record);
    return;
  }
  if (aArg.empty() || static_cast<host::EffectStep>(aArg[0]) != host::EffectStep::kItemEnd ||
      pInstance_->lastNode == nullptr) {
    return;
  }
  const int s = pInstance_->currentSlot;
  host::StatementNode* pNode = pInstance_->lastNode;
  if (s < 0 || s >= pNode->nSlot) return;
  add_list_item_or_end(&pNode->aSlot[s], sizeof(void*));
}

// iAction is 1-based. actmap gives the action's code. argndx gives an offset into argtbl whose
// first entry is the argument count, followed by the arguments, and 0xFFFF means none. For
// example, {2, 5, 1} at that offset yields aArg {5, 1}. Reading stops at the table's end.
void Engine::perform(int iAction) {
  if (iAction < 1 || iAction > pControl_->nAction) return;
  const int code = pControl_->actmap[iAction - 1];
  std::vector<int> aArg;
  const int iArg = pControl_->argndx[iAction - 1];
  if (iArg != 0xFFFF && iArg < pControl_->nArgtbl) {
    const int n = pControl_->argtbl[iArg];
    for (int i = 1; i <= n && iArg + i < pControl_->nArgtbl; ++i) {
      aArg.push_back(pControl_->argtbl[iArg + i]);
    }
  }
  if (traceLevel_ & 1) {
    std::string zArgs;
    for (int v : aArg) zArgs += " " + std::to_string(v);
    trace(fmt::format("SEM: action {} code {}{} at {}", iAction, code, zArgs, token_text(pLook_)));
  }
  // A missing argument reads as 0, so an action without arguments addresses slot 0.
  auto arg = [&](size_t i) { return i < aArg.size() ? aArg[i] : 0; };
  switch (static_cast<host::ParseAction>(code)) {
    case host::ParseAction::kStartVu:
      // The VU statement opens the first node; a second one would open a sub-node that set-up
      // never reads, and its options would be lost without a word.
      if (pInstance_->firstNode != nullptr) {
        fail(kVuNotFirst,
             {host::MsgArg::integer(source_line(pLook_)), host::MsgArg::integer(pLook_->iColumn)});
      }
      return;
    case host::ParseAction::kStartStatement:
      // When the step did not begin with VU, the first node is created here with 80 slots. Every
      // later statement stores into it until kOpenNode opens a sub-node.
      if (pInstance_->firstNode == nullptr) new_node(80, "VU");
      pCurrentNode_ = pInstance_->firstNode;
      return;
    case host::ParseAction::kOpenNode:
      // The sub-node's slot count is clamped to 1..1000, and its keyword comes from the look-ahead
      // token.
      pCurrentNode_ = new_node(std::clamp(arg(0), 1, 1000), name_of(pLook_));
      listSlot_ = -1;
      return;
    case host::ParseAction::kCloseNode: {
      // Closing always returns to the first node. The end routine runs here only for sub-nodes.
      const bool bSubNode = pCurrentNode_ != pInstance_->firstNode;
      pCurrentNode_ = pInstance_->firstNode;
      listSlot_ = -1;
      if (bSubNode) call_end_routine();
      return;
    }
    case host::ParseAction::kSetFlag:
      if (pCurrentNode_ != nullptr && arg(0) >= 0 && arg(0) < 80) {
        host::set_node_flag(*pCurrentNode_, arg(0));
      }
      return;
    case host::ParseAction::kStore:
      store_value(aArg);
      return;
    case host::ParseAction::kPairToken:
      add_pair_token(arg(0));
      return;
    case host::ParseAction::kList: {
      host::OptionSlot* pSlot = slot(arg(0));
      if (pSlot == nullptr) return;
      // arg(1) is the list kind. A slot holding another kind is reset, dropping its data. A slot
      // of the same kind is kept, so a repeated list option appends.
      if (pSlot->bGiven != arg(1)) {
        *pSlot = host::OptionSlot{};
        pSlot->bGiven = static_cast<uint8_t>(arg(1));
      }
      listSlot_ = arg(0);
      pInstance_->currentSlot = static_cast<int16_t>(arg(0));
      return;
    }
    case host::ParseAction::kVariableName:
      // At most two names are kept for one item; resolve_item uses a first and a second name.
      if (aItemName_.size() < 2) aItemName_.push_back(pLook_);
      return;
    case host::ParseAction::kVariableItem:
      resolve_item(static_cast<host::VariableItem>(arg(0)));
      return;
    case host::ParseAction::kDataSetName:
      pDataSetName_ = pLook_;
      // A new name clears the options of the previous data set, so each data set only gets options
      // written after its own name.
      bDataSetType_ = bDataSetLabel_ = false;
      return;
    case host::ParseAction::kDataSet:
      store_data_set(aArg);
      return;
    case host::ParseAction::kDefaultDataSet:
      default_data_set(aArg);
      return;
    case host::ParseAction::kNumberItem:
      number_item(aArg);
      return;
    case host::ParseAction::kRangeCheck:
      range_check(aArg);
      return;
    case host::ParseAction::kNameEnd:
      add_name();
      return;
    case host::ParseAction::kNameStart:
      pListName_ = pLook_;
      return;
    case host::ParseAction::kValue:
      add_value();
      return;
    case host::ParseAction::kByList:
      by_list(static_cast<host::ByStep>(arg(0)));
      return;
    case host::ParseAction::kChoice: {
      host::OptionSlot* pSlot = slot(arg(0));
      if (pSlot == nullptr) return;
      pSlot->bGiven = 1;
      // The choice's value is the integer from the argument table, stored as a double.
      pSlot->value.dValue = arg(1);
      return;
    }
    case host::ParseAction::kTwoLevelName:
      two_level_name(aArg);
      return;
    case host::ParseAction::kDataSetOptions:
      // Only the start step reads the options. The engine consumes those tokens itself and leaves
      // the look-ahead on the closing parenthesis.
      if (static_cast<host::DataSetOptionsStep>(arg(0)) == host::DataSetOptionsStep::kStart) {
        data_set_options();
      }
      return;
    case host::ParseAction::kEffect:
      effect_action(aArg);
      return;
    case host::ParseAction::kTokenMode:
    case host::ParseAction::kEffectsEnd:
    default:
      return;  // token modes and the list end of effects need nothing here
  }
}

}  // namespace rt::parse
