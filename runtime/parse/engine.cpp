#include "runtime/parse/engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "host/check.h"
#include "host/text.h"
#include "runtime/number_text.h"
#include "runtime/parse/data_source.h"
#include "runtime/pool.h"
#include "runtime/run_exit.h"
#include "runtime/session.h"
#include "runtime/step.h"

// ---------------------------------------------------------------------------------------------
// Token anchor.

host::TokenAnchor::TokenAnchor(std::string zStatements)
    : zText(std::move(zStatements)), tokenizer(zText) {}

host::Token* host::TokenAnchor::read() {
  if (bEnd) return nullptr;
  host::Token token;
  std::string zError;
  if (!tokenizer.next(&token, &zError)) {
    bEnd = true;
    return nullptr;
  }
  token.iIndex = static_cast<int64_t>(aSequence.size());
  aToken.push_back(token);
  host::Token* pToken = &aToken.back();
  if (!aSequence.empty()) aSequence.back()->pNext = pToken;
  aSequence.push_back(pToken);
  if (pToken->iClass == host::kBadToken) aBadReason[pToken->iIndex] = zError;
  return pToken;
}

host::Token* host::TokenAnchor::after(const host::Token* pToken, host::TokenizerFn tokenizerFn) {
  const size_t i = pToken == nullptr ? 0 : static_cast<size_t>(pToken->iIndex) + 1;
  while (aSequence.size() <= i) {
    host::Token* pNew = tokenizerFn != nullptr ? tokenizerFn(this) : read();
    if (pNew == nullptr) return nullptr;
  }
  return aSequence[i];
}

host::Token* host::TokenAnchor::make(const host::Token& model) {
  aToken.push_back(model);
  return &aToken.back();
}

std::string host::TokenAnchor::bad_reason(const host::Token* pToken) const {
  auto it = aBadReason.find(pToken->iIndex);
  return it == aBadReason.end() ? std::string("the text cannot be read") : it->second;
}

namespace rt::parse {

namespace {

constexpr int kFirstNonterminal = 200;
constexpr int kMaxListValues = 100000;
constexpr int kNameBlockBytes = 512;
constexpr int kValueTextMax = 16;
constexpr int kMessageSet = 40;

// Messages of the parse engine (set 40).
enum Message {
  kSyntaxError = 1,
  kBadText = 2,
  kBelowRange = 3,
  kOutsideRange = 4,
  kUnknownVariable = 5,
  kNoSuchDataSet = 6,
  kTooLong = 7,
  kBadDataSetName = 8,
  kBadDataSetOption = 9,
  kNoMatch = 11,
  kBadRange = 12,
  kTooManyValues = 13,
  kZeroIncrement = 14,
  kNoDataSet = 15,
  kVuNotFirst = 16,
};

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
  if (p == nullptr) {
    current_session().log_message(39, 1);
    throw RunExit{1016};
  }
  return p;
}

// The name of a token as a variable or data set name: a name literal's inner text, else the
// text as written.
std::string_view name_of(const host::Token* pToken) {
  if (pToken->iClass == host::kNameLiteral || pToken->iClass == host::kQuotedString) {
    return {pToken->pValue, static_cast<size_t>(pToken->nValue)};
  }
  return {pToken->pText, static_cast<size_t>(pToken->nText)};
}

host::MsgArg text_arg(const std::string& z) {
  return host::MsgArg::name(z.data(), static_cast<int>(std::min<size_t>(z.size(), host::kTextMax)));
}

}  // namespace

namespace {

// The token anchor kept for the running step.
class AnchorResource : public StepResource {
 public:
  explicit AnchorResource(std::string zText) : anchor(std::move(zText)) {}
  void finish(bool) override {}
  host::TokenAnchor anchor;
};

const char kAnchorKey = 0;

}  // namespace

host::TokenAnchor* step_anchor() {
  StepContext* pStep = current_session().step();
  VU_CHECK(pStep != nullptr, "the parse engine needs a running step");
  auto* pResource = static_cast<AnchorResource*>(pStep->resource(&kAnchorKey));
  if (pResource == nullptr) {
    auto pNew = std::make_unique<AnchorResource>(pStep->text());
    pResource = pNew.get();
    pStep->attach(&kAnchorKey, std::move(pNew));
  }
  return &pResource->anchor;
}

// ---------------------------------------------------------------------------------------------
// Lists.

int add_list_item(host::OptionSlot* pList, int nItemBytes) {
  if (pList == nullptr || nItemBytes <= 0) return -1;
  const int32_t nCount = std::max(pList->value.nCount, 0);
  const int32_t nCapacity = host::list_capacity(*pList);
  if (nCount >= nCapacity || pList->pData == nullptr) {
    // A capacity of 0 becomes 10, then doubles; a list filled elsewhere (count without
    // capacity) grows past its count.
    int64_t nNew = nCapacity <= 0 ? 10 : int64_t{nCapacity} * 2;
    while (nNew <= nCount) nNew *= 2;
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

bool append_variable(host::OptionSlot* pList, int iVariable) {
  const int i = add_list_item(pList, sizeof(int32_t));
  if (i < 0) return false;
  static_cast<int32_t*>(pList->pData)[i] = iVariable;
  return true;
}

// Splits a trailing number off a name: "x12" -> ("x", 12); false without digits.
bool split_number(std::string_view z, std::string_view* pPrefix, long* pNumber) {
  size_t n = z.size();
  while (n > 0 && std::isdigit(static_cast<unsigned char>(z[n - 1]))) --n;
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

}  // namespace

int add_variables(host::Handle dataSet, host::OptionSlot* pList, std::string_view zFirst,
                  std::string_view zSecond, int mode) {
  if (dataSet == 0) return 1;
  const std::vector<VariableInfo> aVariable = data_source().variables(dataSet);
  auto add = [&](int i) { return append_variable(pList, i + 1); };
  switch (mode) {
    case 1: {
      const int i = find_variable(aVariable, zFirst);
      if (i < 0) return 2;
      return add(i) ? 0 : 6;
    }
    case 2: {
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
        if (!add(i)) return 6;
      }
      return 0;
    }
    case 3:
    case 4:
    case 5: {
      const int i1 = find_variable(aVariable, zFirst);
      if (i1 < 0) return 2;
      const int i2 = find_variable(aVariable, zSecond);
      if (i2 < 0) return 3;
      if (i2 < i1) return 4;
      for (int i = i1; i <= i2; ++i) {
        if (mode == 4 && aVariable[i].bCharacter) continue;
        if (mode == 5 && !aVariable[i].bCharacter) continue;
        if (!add(i)) return 6;
      }
      return 0;
    }
    case 6: {
      bool bAny = false;
      for (size_t i = 0; i < aVariable.size(); ++i) {
        const std::string& zName = aVariable[i].zName;
        if (zName.size() >= zFirst.size() &&
            host::equal_names(zName.substr(0, zFirst.size()), zFirst)) {
          if (!add(static_cast<int>(i))) return 6;
          bAny = true;
        }
      }
      return bAny ? 0 : 5;
    }
    case 7:
    case 8:
    case 9:
      for (size_t i = 0; i < aVariable.size(); ++i) {
        if (mode == 7 && aVariable[i].bCharacter) continue;
        if (mode == 8 && !aVariable[i].bCharacter) continue;
        if (!add(static_cast<int>(i))) return 6;
      }
      return 0;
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
      session.log_message(39, 1);
      break;
    default:
      session.log_message(kMessageSet, kBadRange, {text_arg(z1), text_arg(z2), text_arg(zSet)});
      break;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Engine: tables and tokens.

Engine::Engine(host::ParserControl* pControl, host::ProcInstance* pInstance, int traceLevel,
               host::ParseOptions* pOptions, host::TokenAnchor* pAnchor)
    : pControl_(pControl),
      pInstance_(pInstance),
      traceLevel_(traceLevel),
      pOptions_(pOptions),
      pAnchor_(pAnchor) {
  StepContext* pStep = current_session().step();
  stepLine_ = pStep == nullptr ? 1 : pStep->line();
  for (int t = 1; t <= pControl_->nTerminal; ++t) {
    const int i = pControl_->symndx[t - 1];
    const int n = pControl_->symtbl[i];
    std::string zName(reinterpret_cast<const char*>(pControl_->symtbl + i + 1),
                      static_cast<size_t>(n));
    if (t < 29 || t >= 198) continue;  // token classes, punctuation, "|" and the end marker
    if (!zName.empty() && zName.back() == '$') zName.pop_back();
    aKeyword_[zName] = t;
  }
  pAnchor_->pEngine = this;
}

Engine::~Engine() {
  pAnchor_->pEngine = nullptr;
}

int Engine::entry(int k, int t) const {
  if (k < 0 || k >= pControl_->nNonterminal || t < 1 || t > pControl_->nTerminal) return 0;
  const int i = pControl_->prsndx[k] + t;
  if (i < 0 || i >= pControl_->nParseList) return 0;
  const int e = pControl_->prslst[i];
  if (e == 0) return 0;
  const int p = std::abs(e) - 1;
  if (p >= pControl_->nProduction || pControl_->lhstbl[p] != k) return 0;
  return e;
}

bool Engine::production(int p, std::vector<int>* pRhs) const {
  if (p < 0 || p >= pControl_->nProduction) return false;
  const int i = pControl_->prdndx[p];
  if (i < 0 || i >= pControl_->nPrdlst) return false;
  const int n = pControl_->prdlst[i];
  if (n < 0 || i + n >= pControl_->nPrdlst) return false;
  pRhs->assign(pControl_->prdlst + i + 1, pControl_->prdlst + i + 1 + n);
  return true;
}

// Whether terminal t can be matched next from this stack (LL(1) prediction without actions).
bool Engine::accepts(const std::vector<int>& aStack, int t) const {
  // The stack is not copied: symbols pushed by the simulation lie on an overlay above the part
  // of the stack still unread.
  std::vector<int>& aOverlay = aOverlay_;
  aOverlay.clear();
  size_t nBelow = aStack.size();
  for (int guard = 0; guard < 100000 && (nBelow > 0 || !aOverlay.empty()); ++guard) {
    const int s = aOverlay.empty() ? aStack[nBelow - 1] : aOverlay.back();
    if (aOverlay.empty()) {
      --nBelow;
    } else {
      aOverlay.pop_back();
    }
    if (s < 0) continue;
    if (s < kFirstNonterminal) return s == t;
    const int e = entry(s - kFirstNonterminal, t);
    if (e == 0 || !production(std::abs(e) - 1, &aRhsScratch_)) return false;
    aOverlay.insert(aOverlay.end(), aRhsScratch_.begin(), aRhsScratch_.end());
  }
  return false;
}

std::string Engine::terminal_name(int t) const {
  switch (t) {
    case host::kEndStatement:
      return ";";
    case host::kNameToken:
      return "a name";
    case host::kQuotedString:
      return "a quoted string";
    case host::kInteger:
      return "an integer";
    case host::kNumber:
      return "a number";
    case host::kCompound:
      return "a two-level name";
    case host::kFormat:
      return "a format name";
    case host::kDate:
      return "a date";
    case host::kTime:
      return "a time";
    case host::kDateTime:
      return "a datetime";
    case host::kMissingToken:
      return "a missing value";
    case host::kNameLiteral:
      return "a name literal";
    default:
      break;
  }
  if (t < 1 || t > pControl_->nTerminal) return "?";
  const int i = pControl_->symndx[t - 1];
  std::string zName(reinterpret_cast<const char*>(pControl_->symtbl + i + 1), pControl_->symtbl[i]);
  if (zName.size() > 1 && zName.back() == '$' && zName != "$$$") zName.pop_back();
  return zName;
}

std::string Engine::expected(const std::vector<int>& aStack) const {
  std::string zList;
  int nListed = 0;
  for (int t = 1; t <= pControl_->nTerminal; ++t) {
    if (t == host::kEndMarker || (t >= 13 && t <= 19)) continue;
    if (!accepts(aStack, t)) continue;
    const int iName = pControl_->symndx[t - 1];
    const int nName = pControl_->symtbl[iName];
    if (t != host::kEndMarker && nName > 1 && pControl_->symtbl[iName + nName] == '$') {
      continue;  // an alternative form: its main form is listed
    }
    const std::string zName = terminal_name(t);
    if (nListed == 30) {
      zList += ", ...";
      break;
    }
    zList += (nListed ? ", " : "") + zName;
    ++nListed;
  }
  return zList.empty() ? std::string("nothing") : zList;
}

host::Token* Engine::next_after(const host::Token* pToken) {
  return pAnchor_->after(pToken, reinterpret_cast<host::TokenizerFn>(pControl_->tokenizer));
}

// The terminal a token stands for here: a name is the keyword of its text when the stack
// accepts that keyword; a sign before a number makes a signed number where "-" itself does not
// fit (with bMerge the two tokens become one).
int Engine::classify(host::Token* pToken, const std::vector<int>& aStack, bool bMerge) {
  const int c = pToken->iClass;
  if (c == host::kNameToken) {
    auto it = aKeyword_.find(host::upper({pToken->pText, static_cast<size_t>(pToken->nText)}));
    if (it != aKeyword_.end() && accepts(aStack, it->second)) return it->second;
    return c;
  }
  const bool bPlus = c == host::kOtherChar && pToken->nText == 1 && pToken->pText[0] == '+';
  if (c == host::kMinus || bPlus) {
    if (c == host::kMinus && accepts(aStack, host::kMinus)) return c;
    host::Token* pNumber = next_after(pToken);
    if (pNumber == nullptr || !is_number_class(pNumber->iClass) ||
        !accepts(aStack, pNumber->iClass)) {
      return c;
    }
    if (bMerge) {
      host::Token merged = *pNumber;
      merged.iLine = pToken->iLine;
      merged.iColumn = pToken->iColumn;
      merged.dValue = bPlus ? pNumber->dValue : -pNumber->dValue;
      std::string zText = std::string(1, pToken->pText[0]) +
                          std::string(pNumber->pText, static_cast<size_t>(pNumber->nText));
      pAnchor_->aMadeText.push_back(zText);
      merged.pText = pAnchor_->aMadeText.back().c_str();
      merged.nText = static_cast<int16_t>(zText.size());
      merged.pValue = merged.pText;
      merged.nValue = merged.nText;
      pLook_ = pAnchor_->make(merged);
      pAnchor_->pCurrent = pLook_;
    }
    return pNumber->iClass;
  }
  return c;
}

int Engine::lookahead() {
  if (lookClass_ == 0) lookClass_ = classify(pLook_, aStack_, true);
  return lookClass_;
}

std::string Engine::token_text(const host::Token* pToken) const {
  if (pToken->iClass == host::kEndMarker) return "the end of the statement";
  if (pToken->iClass == host::kEndStatement && pToken->nText == 0) return "the end of the text";
  // A message quotes at most 60 characters of a token, so that its explanation stays in view.
  constexpr size_t kShown = 60;
  std::string_view zText(pToken->pText, static_cast<size_t>(pToken->nText));
  if (zText.size() <= kShown) return "\"" + std::string(zText) + "\"";
  return "\"" + std::string(zText.substr(0, kShown)) + "...\"";
}

int Engine::source_line(const host::Token* pToken) const {
  return stepLine_ + pToken->iLine - 1;
}

// Moves past the look-ahead. After ";" comes the end marker "$$$"; at the end of the text the
// engine supplies the ";" a statement lacks.
void Engine::advance() {
  lookClass_ = 0;
  host::Token model = *pLook_;
  if (pLook_->iClass == host::kEndStatement) {
    model.iClass = host::kEndMarker;
    model.pText = "$$$";
    model.nText = 3;
    pLook_ = pAnchor_->make(model);
  } else if (pLook_->iClass == host::kEndMarker) {
    return;
  } else {
    host::Token* pNext = next_after(pLook_);
    if (pNext == nullptr) {
      model.iClass = host::kEndStatement;
      model.pText = "";
      model.nText = 0;
      model.iColumn += pLook_->nText;
      pNext = pAnchor_->make(model);
    }
    pLook_ = pNext;
  }
  pAnchor_->pCurrent = pLook_;
}

void Engine::trace(const std::string& zLine) const {
  current_session().log_line(zLine);
}

void Engine::fail(int number, std::initializer_list<host::MsgArg> args) {
  current_session().log_message(kMessageSet, number, args);
  if (pInstance_->parseStatus == 0) pInstance_->parseStatus = 2000;
  bStatementError_ = true;
}

void Engine::syntax_error() {
  const bool bFirst = !bStatementError_;
  if (pInstance_->parseStatus == 0) pInstance_->parseStatus = 2000;
  bStatementError_ = true;
  const auto aLine = host::MsgArg::integer(source_line(pLook_));
  const auto aColumn = host::MsgArg::integer(pLook_->iColumn);
  if (pLook_->iClass == host::kBadToken) {
    const std::string zReason = token_text(pLook_) + ": " + pAnchor_->bad_reason(pLook_);
    current_session().log_message(kMessageSet, kBadText, {aLine, aColumn, text_arg(zReason)});
  } else if (bFirst || (traceLevel_ & 2)) {
    const std::string zFound = token_text(pLook_);
    const std::string zExpected = expected(aStack_);
    current_session().log_message(kMessageSet, kSyntaxError,
                                  {aLine, aColumn, text_arg(zFound), text_arg(zExpected)});
  }
  repair();
}

// Repairs a syntax error at the look-ahead: either delete look-ahead tokens until one fits, or
// insert the cheapest strings of the symbols on top of the stack until the look-ahead fits,
// whichever costs less by the tables' costs (127: impossible). When neither works, the rest of
// the statement is skipped.
void Engine::repair() {
  const int kImpossible = pControl_->infiniteCost;
  // Deletion.
  int deleteCost = 0;
  int nDelete = 0;
  bool bDelete = false;
  for (host::Token* p = pLook_; p != nullptr && nDelete < 8;) {
    if (p->iClass == host::kEndStatement || p->iClass == host::kEndMarker) break;
    deleteCost += pControl_->delcost[std::clamp<int>(p->iClass, 1, pControl_->nTerminal) - 1];
    ++nDelete;
    if (deleteCost >= kImpossible) break;
    p = next_after(p);
    if (p == nullptr) break;
    if (classify(p, aStack_, false) != 0 && accepts(aStack_, classify(p, aStack_, false))) {
      bDelete = true;
      break;
    }
  }
  // Insertion.
  int insertCost = 0;
  int nPop = 0;
  bool bInsert = false;
  {
    std::vector<int> aCopy = aStack_;
    const int t = lookahead();
    while (!aCopy.empty() && insertCost < kImpossible) {
      const int s = aCopy.back();
      if (s >= 0 && accepts(aCopy, t)) {
        bInsert = true;
        break;
      }
      aCopy.pop_back();
      ++nPop;
      if (s < 0) continue;
      if (s < kFirstNonterminal) {
        insertCost += pControl_->inscost[s - 1];
      } else {
        const int k = s - kFirstNonterminal;
        if (k >= pControl_->nNonterminal) break;
        insertCost += pControl_->inscost[pControl_->nTerminal + k];
      }
    }
    if (insertCost >= kImpossible) bInsert = false;
  }
  if (bDelete && (!bInsert || deleteCost < insertCost)) {
    if (traceLevel_ & 2) trace(fmt::format("SYN: repair: delete {} token(s)", nDelete));
    for (int i = 0; i < nDelete; ++i) advance();
    return;
  }
  if (bInsert) {
    if (traceLevel_ & 2) trace(fmt::format("SYN: repair: insert for {} symbol(s)", nPop));
    aStack_.resize(aStack_.size() - static_cast<size_t>(nPop));
    return;
  }
  if (traceLevel_ & 2) trace("SYN: repair: skip to the end of the statement");
  while (pLook_->iClass != host::kEndStatement && pLook_->iClass != host::kEndMarker) advance();
  aStack_.clear();
  aStack_.push_back(host::kEndMarker);
  if (pLook_->iClass == host::kEndStatement) aStack_.push_back(host::kEndStatement);
  lookClass_ = 0;
}

void Engine::call_end_routine() {
  if (pOptions_ != nullptr && pOptions_->endRoutine != nullptr) pOptions_->endRoutine();
}

host::Token* Engine::parse_statement(host::Token* pFirst) {
  pLook_ = pFirst;
  pAnchor_->pCurrent = pFirst;
  lookClass_ = 0;
  bStatementError_ = false;
  if (pOptions_ != nullptr && pOptions_->beginRoutine != nullptr) pOptions_->beginRoutine();

  aStack_.assign(1, kFirstNonterminal);
  std::vector<int> aRhs;
  int nError = 0;
  for (int64_t guard = 0; !aStack_.empty(); ++guard) {
    const int s = aStack_.back();
    if (s < 0) {
      aStack_.pop_back();
      lookahead();  // an action reads the look-ahead: a sign and its number are one token by now
      if (!bStatementError_) {
        auto semantic = reinterpret_cast<host::SemanticFn>(pControl_->semantic);
        if (semantic != nullptr) {
          semantic(pControl_, pInstance_, -s);
        } else {
          perform(-s);
        }
      }
      continue;
    }
    const int t = lookahead();
    if (s < kFirstNonterminal) {
      if (s == t) {
        if (traceLevel_ & 2)
          trace(fmt::format("SYN: match {} {}", terminal_name(t), token_text(pLook_)));
        if (t >= 29 && t < 198) pLastKeyword_ = pLook_;
        aStack_.pop_back();
        if (t != host::kEndMarker) advance();
        continue;
      }
    } else {
      const int k = s - kFirstNonterminal;
      const int e = entry(k, t);
      if (e != 0 && production(std::abs(e) - 1, &aRhs)) {
        if (traceLevel_ & 2) {
          const char* zName =
              pControl_->aNonterminalName != nullptr ? pControl_->aNonterminalName[k] : "";
          trace(fmt::format("SYN: N{} {} predicts production {} on {}", k, zName, std::abs(e) - 1,
                            terminal_name(t)));
        }
        aStack_.pop_back();
        aStack_.insert(aStack_.end(), aRhs.begin(), aRhs.end());
        continue;
      }
    }
    if (++nError > 50 || guard > 1000000) {
      aStack_.clear();
      break;
    }
    syntax_error();
  }
  call_end_routine();
  // The next statement starts after this one's ";".
  host::Token* pEnd = pLook_;
  while (pEnd != nullptr && pEnd->iClass != host::kEndStatement &&
         pEnd->iClass != host::kEndMarker) {
    pEnd = next_after(pEnd);
  }
  return pEnd == nullptr ? nullptr : next_after(pEnd);
}

int Engine::run() {
  host::Token* pToken = next_after(nullptr);
  while (pToken != nullptr) {
    if (pToken->iClass == host::kEndStatement) {
      pToken = next_after(pToken);
      continue;
    }
    pToken = parse_statement(pToken);
  }
  pAnchor_->pCurrent = nullptr;
  return pInstance_->parseStatus;
}

// ---------------------------------------------------------------------------------------------
// Engine: semantic actions.

host::StatementNode* Engine::new_node(int nSlot, std::string_view zKeyword) {
  auto* pNode = static_cast<host::StatementNode*>(allocate_zeroed(sizeof(host::StatementNode)));
  pNode->aSlot = static_cast<host::OptionSlot*>(
      allocate_zeroed(static_cast<int64_t>(sizeof(host::OptionSlot)) * std::max(nSlot, 1)));
  pNode->nSlot = nSlot;
  std::memset(pNode->aKeyword, ' ', sizeof pNode->aKeyword);
  const std::string zUpper = host::upper(zKeyword.substr(0, 8));
  std::memcpy(pNode->aKeyword, zUpper.data(), zUpper.size());
  if (pInstance_->firstNode == nullptr) {
    pInstance_->firstNode = pNode;
  } else {
    host::StatementNode* pTail = pLastInList_ != nullptr ? pLastInList_ : pInstance_->firstNode;
    while (pTail->pNext != nullptr) pTail = pTail->pNext;
    pTail->pNext = pNode;
  }
  pLastInList_ = pNode;
  pInstance_->lastNode = pNode;
  return pNode;
}

host::OptionSlot* Engine::slot(int s) {
  if (pCurrentNode_ == nullptr || s < 0 || s >= pCurrentNode_->nSlot) return nullptr;
  return &pCurrentNode_->aSlot[s];
}

host::OptionSlot* Engine::list_slot() {
  return slot(listSlot_);
}

void Engine::store_value(const std::vector<int>& aArg) {
  if (aArg.size() < 2) return;
  host::OptionSlot* pSlot = slot(aArg[0]);
  if (pSlot == nullptr) return;
  const int kind = aArg[1];
  const host::Token* pToken = pLook_;
  const auto aLine = host::MsgArg::integer(source_line(pToken));
  const auto aColumn = host::MsgArg::integer(pToken->iColumn);
  if (kind == 1) {
    pSlot->bGiven = 1;
    pSlot->value.dValue = pToken->dValue;
    pLastNumber_ = pSlot;
    return;
  }
  const std::string_view zText = name_of(pToken);
  if (kind == 2) {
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
  if (kind == 5) {
    const int nMax = aArg.size() > 2 ? aArg[2] : host::kTextMax;
    if (static_cast<int>(zText.size()) > nMax) {
      fail(kTooLong, {aLine, aColumn, text_arg(token_text(pToken)), host::MsgArg::integer(nMax)});
      return;
    }
    char* pCopy = static_cast<char*>(allocate_zeroed(static_cast<int64_t>(zText.size()) + 1));
    std::memcpy(pCopy, zText.data(), zText.size());
    pSlot->bGiven = 1;
    pSlot->value.nCount = static_cast<int32_t>(zText.size());
    pSlot->pData = pCopy;
  }
}

void Engine::resolve_item(int kind) {
  host::OptionSlot* pList = list_slot();
  std::vector<const host::Token*> aName;
  aName.swap(aItemName_);
  const host::Handle dataSet = pInstance_->nameDataSet;
  if (pList == nullptr || dataSet == 0) return;  // without a data set set-up reports it
  const std::string_view zFirst = aName.empty() ? std::string_view() : name_of(aName[0]);
  const std::string_view zSecond = aName.size() < 2 ? std::string_view() : name_of(aName[1]);
  const int status = add_variables(dataSet, pList, zFirst, zSecond, kind);
  if (status == 6) {
    current_session().log_message(39, 1);
    throw RunExit{1016};
  }
  if (status != 0) {
    report_variables(dataSet, zFirst, zSecond, status);
    if (pInstance_->parseStatus == 0) pInstance_->parseStatus = 2000;
    bStatementError_ = true;
  }
}

// Data set options in parentheses, read by the engine itself: TYPE= and LABEL=, each a name or
// a quoted string. Leaves the look-ahead on the closing parenthesis.
void Engine::data_set_options() {
  while (pLook_->iClass != host::kRightParen && pLook_->iClass != host::kEndStatement &&
         pLook_->iClass != host::kEndMarker) {
    const host::Token* pKey = pLook_;
    const auto aLine = host::MsgArg::integer(source_line(pKey));
    const auto aColumn = host::MsgArg::integer(pKey->iColumn);
    const std::string zKey = host::upper(name_of(pKey));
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
      zDataSetType_ = host::upper(zValue);
      bDataSetType_ = true;
    } else {
      zDataSetLabel_ = zValue;
      bDataSetLabel_ = true;
    }
    advance();
  }
}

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
      const size_t iDot = zText.find('.');
      name.zLibrary = host::upper(zText.substr(0, iDot));
      name.zMember = host::upper(zText.substr(iDot + 1));
      bValid = host::is_plain_name(name.zLibrary) && host::is_plain_name(name.zMember);
      break;
    }
    case host::kFormat:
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
  const bool bInput = aArg[1] == 1;
  const host::Handle handle = bInput ? data_source().open_input(name, options, &zError)
                                     : data_source().open_output(name, options, &zError);
  if (handle == 0) {
    if (zError.empty()) zError = "The data set " + name.display() + " cannot be opened.";
    fail(kNoSuchDataSet, {text_arg(zError)});
    return;
  }
  pSlot->bGiven = 1;
  pSlot->value.hDataSet = handle;
  if (bInput && aArg[2] == 1) pInstance_->nameDataSet = handle;
}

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

// Number-list items: 1 start, 2 TO end, 3 BY increment, 5 BY a keyword or name (taken as 1),
// 4 end of the item, which appends its values: start, start + increment, ... up to end.
void Engine::number_item(const std::vector<int>& aArg) {
  if (aArg.empty()) return;
  const double value = pLook_->dValue;
  switch (aArg[0]) {
    case 1:
      start_ = value;
      bTo_ = bIncrement_ = false;
      return;
    case 2:
      end_ = value;
      bTo_ = true;
      return;
    case 3:
      increment_ = value;
      bIncrement_ = !std::isnan(value);
      return;
    case 5:
      increment_ = 1;
      bIncrement_ = true;
      return;
    case 4:
      break;
    default:
      return;
  }
  host::OptionSlot* pList = list_slot();
  if (pList == nullptr) return;
  std::vector<double> aValue;
  if (!bTo_ || std::isnan(start_) || std::isnan(end_)) {
    aValue.push_back(start_);
    if (bTo_) aValue.push_back(end_);
  } else {
    const double step = bIncrement_ ? increment_ : (end_ >= start_ ? 1.0 : -1.0);
    const auto aLine = host::MsgArg::integer(source_line(pLook_));
    const auto aColumn = host::MsgArg::integer(pLook_->iColumn);
    if (step == 0 || !std::isfinite(step)) {
      fail(kZeroIncrement, {aLine, aColumn});
      return;
    }
    const double span = (end_ - start_) / step;
    if (span > kMaxListValues || pList->value.nCount + span + 1 > kMaxListValues) {
      fail(kTooManyValues, {aLine, aColumn, host::MsgArg::integer(kMaxListValues)});
      return;
    }
    // DO-loop semantics: no value when the increment leads away from the end.
    const int64_t n = span < 0 ? 0 : static_cast<int64_t>(std::floor(span + 1e-9)) + 1;
    for (int64_t i = 0; i < n; ++i) aValue.push_back(start_ + static_cast<double>(i) * step);
  }
  for (double v : aValue) {
    if (pList->value.nCount >= kMaxListValues) {
      fail(kTooManyValues,
           {host::MsgArg::integer(source_line(pLook_)), host::MsgArg::integer(pLook_->iColumn),
            host::MsgArg::integer(kMaxListValues)});
      return;
    }
    const int i = add_list_item(pList, sizeof(double));
    if (i < 0) throw RunExit{1016};
    static_cast<double*>(pList->pData)[i] = v;
  }
}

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
    for (int64_t i = iFirstInLast; i <= pLast->iLastName; ++i) nUsed += 1 + pLast->aName[nUsed];
  }
  const int nHeader = static_cast<int>(offsetof(host::NameListBlock, aName));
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
  const int i = add_list_item(pList, sizeof(host::ValueText));
  if (i < 0) throw RunExit{1016};
  host::ValueText& item = static_cast<host::ValueText*>(pList->pData)[i];
  std::memcpy(item.zText, zText.data(), zText.size());
}

void Engine::add_pair_token(int s) {
  host::OptionSlot* pList = slot(s);
  if (pList == nullptr) return;
  pList->bGiven = static_cast<uint8_t>(host::ListKind::kTokens);
  const std::string_view zText = name_of(pLook_);
  const int i = add_list_item(pList, sizeof(host::PairToken));
  if (i < 0) throw RunExit{1016};
  host::PairToken& item = static_cast<host::PairToken*>(pList->pData)[i];
  const size_t n = std::min(zText.size(), sizeof item.zText - 1);
  item.nLen = static_cast<int16_t>(n);
  std::memcpy(item.zText, zText.data(), n);
}

void Engine::finish_by_item() {
  host::OptionSlot* pList = list_slot();
  if (pList == nullptr) return;
  while (static_cast<int>(aByDescending_.size()) < pList->value.nCount) {
    aByDescending_.push_back(bByDescending_);
  }
}

void Engine::by_list(int k) {
  switch (k) {
    case 1:
      if (bByList_) finish_by_item();
      bByList_ = true;
      bByDescending_ = false;
      return;
    case 2:
      bByDescending_ = true;
      return;
    case 3:
      bByNotSorted_ = true;
      return;
    case 0: {
      if (bByList_) finish_by_item();
      host::OptionSlot* pList = list_slot();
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
        if (!zError.empty()) fail(kNoSuchDataSet, {text_arg(zError)});
      }
      bByList_ = false;
      return;
    }
    default:
      return;
  }
}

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
    host::ActionRecord record{static_cast<int16_t>(aArg.empty() ? 0 : aArg[0]),
                              static_cast<int16_t>(aArg.size() > 1 ? aArg[1] : 0)};
    pInstance_->effectAction(pControl_, pLook_, &record);
    return;
  }
  if (aArg.empty() || aArg[0] != 6 || pInstance_->lastNode == nullptr) return;
  const int s = pInstance_->currentSlot;
  host::StatementNode* pNode = pInstance_->lastNode;
  if (s < 0 || s >= pNode->nSlot) return;
  if (add_list_item(&pNode->aSlot[s], sizeof(void*)) < 0) throw RunExit{1016};
}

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
      if (pInstance_->firstNode == nullptr) new_node(80, "VU");
      pCurrentNode_ = pInstance_->firstNode;
      return;
    case host::ParseAction::kOpenNode:
      pCurrentNode_ = new_node(std::clamp(arg(0), 1, 1000), name_of(pLook_));
      listSlot_ = -1;
      return;
    case host::ParseAction::kCloseNode: {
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
      if (pSlot->bGiven != arg(1)) {
        *pSlot = host::OptionSlot{};
        pSlot->bGiven = static_cast<uint8_t>(arg(1));
      }
      listSlot_ = arg(0);
      pInstance_->currentSlot = static_cast<int16_t>(arg(0));
      return;
    }
    case host::ParseAction::kVariableName:
      if (aItemName_.size() < 2) aItemName_.push_back(pLook_);
      return;
    case host::ParseAction::kVariableItem:
      resolve_item(arg(0));
      return;
    case host::ParseAction::kDataSetName:
      pDataSetName_ = pLook_;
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
      by_list(arg(0));
      return;
    case host::ParseAction::kChoice: {
      host::OptionSlot* pSlot = slot(arg(0));
      if (pSlot == nullptr) return;
      pSlot->bGiven = 1;
      pSlot->value.dValue = arg(1);
      return;
    }
    case host::ParseAction::kTwoLevelName:
      two_level_name(aArg);
      return;
    case host::ParseAction::kDataSetOptions:
      if (arg(0) == 1) data_set_options();
      return;
    case host::ParseAction::kEffect:
      effect_action(aArg);
      return;
    case host::ParseAction::kTokenMode:
    case host::ParseAction::kEffectsEnd:
      return;  // token modes and the list end of effects need nothing here
    default:
      return;
  }
}

}  // namespace rt::parse
