// The parse engine's LL(1) driver: the token anchor of a step, prediction from the
// row-displacement table, keywords where the table accepts them, syntax error messages and repair
// by the tables' deletion and insertion costs. The semantic actions are in engine_actions.cpp.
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

// The tokenizer is initialised from the member zText, which requires zText to be declared before
// it; the tokenizer then reads the anchor's own copy of the statements.
host::TokenAnchor::TokenAnchor(std::string zStatements)
    : zText(std::move(zStatements)), tokenizer(zText) {}

// Appends one more token to the sequence, numbers it by its position and links the previous
// token's pNext to it. Once tokenizer.next returns false, bEnd keeps later calls from asking it
// again.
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

// Returns the token after pToken in reading order, or the first one for null, reading lazily until
// the sequence reaches that position: after the token numbered 4, tokens are read until there are
// six. A made token carries the index of its model, so the token after a merged sign and number is
// the one after the number.
host::Token* host::TokenAnchor::after(const host::Token* pToken, host::TokenizerFn tokenizerFn) {
  const size_t i = pToken == nullptr ? 0 : static_cast<size_t>(pToken->iIndex) + 1;
  while (aSequence.size() <= i) {
    // A tokenizer supplied with the tables replaces read and has to append to the sequence itself
    // for this loop to end; null from either means the text is used up.
    host::Token* pNew = tokenizerFn != nullptr ? tokenizerFn(this) : read();
    if (pNew == nullptr) return nullptr;
  }
  return aSequence[i];
}

// Made tokens are stored with the others but are never put in the sequence or linked through
// pNext; their index is whatever the model had.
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

// The token anchor kept for the running step.
class AnchorResource : public StepResource {
 public:
  explicit AnchorResource(std::string zText) : anchor(std::move(zText)) {}
  void finish(bool) override {}
  host::TokenAnchor anchor;
};

const char kAnchorKey = 0;

}  // namespace

// Keeps one anchor per running step, created from the step's text on first use and stored as a
// step resource under kAnchorKey's address, so every engine of the step shares its tokens and made
// texts.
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

Engine::Engine(host::ParserControl* pControl, host::ProcInstance* pInstance, int traceLevel,
               host::ParseOptions* pOptions, host::TokenAnchor* pAnchor)
    : pControl_(pControl),
      pInstance_(pInstance),
      traceLevel_(traceLevel),
      pOptions_(pOptions),
      pAnchor_(pAnchor) {
  // Token lines count from 1 within the step's text; stepLine_ turns them into source lines and is
  // 1 when no step runs.
  StepContext* pStep = current_session().step();
  stepLine_ = pStep == nullptr ? 1 : pStep->line();
  for (int t = 1; t <= pControl_->nTerminal; ++t) {
    const int i = pControl_->symndx[t - 1];
    const int n = pControl_->symtbl[i];
    std::string zName(reinterpret_cast<const char*>(pControl_->symtbl + i + 1),
                      static_cast<size_t>(n));
    // Token classes, punctuation, "|" and the end marker are no keywords; terminals 17 to 19,
    // after the token classes, are.
    if (t <= host::kOtherChar || (t >= host::kLeftParen && t < 29) || t >= 198) continue;
    // A trailing '$' marks an alternative form, which is stored under its main spelling; where two
    // terminals share a name, the later one keeps the entry.
    if (!zName.empty() && zName.back() == '$') zName.pop_back();
    aKeyword_[zName] = t;
  }
  pAnchor_->pEngine = this;
}

Engine::~Engine() {
  pAnchor_->pEngine = nullptr;
}

// Rows of the parse table overlap in prslst: row k starts at prsndx[k] and column t sits at
// prsndx[k] + t, so an entry belongs to this row only when its production's left side is k. For
// prsndx[k] 40 and t 5, prslst[45] of -12 names production 11, which is accepted only if
// lhstbl[11] is k.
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

// At prdndx[p], prdlst holds a count n followed by the n symbols of production p; any index
// outside the table gives false.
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
  // The guard stops a run that keeps expanding, as a cycle in the tables would. Running out of
  // symbols or out of guard means t does not fit.
  for (int guard = 0; guard < 100000 && (nBelow > 0 || !aOverlay.empty()); ++guard) {
    const int s = aOverlay.empty() ? aStack[nBelow - 1] : aOverlay.back();
    if (aOverlay.empty()) {
      --nBelow;
    } else {
      aOverlay.pop_back();
    }
    if (s < 0) continue;
    // The first terminal reached decides: t fits exactly when it equals that terminal, and
    // negative action symbols before it are passed over.
    if (s < host::kFirstNonterminal) return s == t;
    const int e = entry(s - host::kFirstNonterminal, t);
    if (e == 0 || !production(std::abs(e) - 1, &aRhsScratch_)) return false;
    // The right side goes on in stored order, so its last symbol is the next to be expanded, as in
    // predict.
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

// Lists the terminals the stack accepts, in terminal order, leaving out alternative forms whose
// name ends in '$'. After 30 names, a further acceptable terminal adds ", ..." instead, and an
// empty list reads "nothing".
std::string Engine::expected(const std::vector<int>& aStack) const {
  std::string zList;
  int nListed = 0;
  for (int t = 1; t <= pControl_->nTerminal; ++t) {
    // Terminals 13 to 16 are no text a statement can hold (the tokenizer's classes of a bad
    // token and of a stray character among them); 17 to 19 are keywords.
    if (t == host::kEndMarker || (t >= 13 && t <= host::kOtherChar)) continue;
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
    // A keyword's text counts as that keyword only where the stack accepts it; elsewhere it stays
    // a name, so words need not be reserved.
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
    // With bMerge, the sign and the number become one made token at the sign's position: "-" then
    // "3.5" give text "-3.5" and value -3.5. The merge overwrites pLook_, so only a call for the
    // look-ahead may pass true.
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

// A token longer than 60 characters shows only its first 60 followed by "...", e.g. 75 characters
// become 60 plus the dots.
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
  // The ";" gives way to a made "$$$" that keeps the ";" index, so next_statement finds the
  // following statement after it.
  if (pLook_->iClass == host::kEndStatement) {
    model.iClass = host::kEndMarker;
    model.pText = "$$$";
    model.nText = 3;
    pLook_ = pAnchor_->make(model);
  } else if (pLook_->iClass == host::kEndMarker) {
    // At the end marker nothing moves, so a loop that advances until it reaches the marker cannot
    // run past the statement.
    return;
  } else {
    host::Token* pNext = next_after(pLook_);
    // At the end of the text, an empty ";" is made just past the last token; token_text reports it
    // as the end of the text.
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

void Engine::raise_status(host::ExitCode status) {
  const int32_t value = host::code_value(status);
  if (pInstance_->parseStatus < value) pInstance_->parseStatus = static_cast<int16_t>(value);
}

// Logs the message and marks the statement, after which run_action skips the statement's remaining
// actions.
void Engine::fail(int number, std::initializer_list<host::MsgArg> args) {
  current_session().log_message(kMessageSet, number, args);
  raise_status(host::ExitCode::kSyntax);
  bStatementError_ = true;
}

void Engine::fail_data_set(const std::string& zError) {
  current_session().log_message(kMessageSet, kNoSuchDataSet, {text_arg(zError)});
  raise_status(host::ExitCode::kStatementOrData);
  bStatementError_ = true;
}

void Engine::syntax_error() {
  // Only the first error of a statement is reported, or every one under trace bit 2, so a repair
  // that does not take cannot flood the log. A bad token is always reported with its reason.
  const bool bFirst = !bStatementError_;
  raise_status(host::ExitCode::kSyntax);
  bStatementError_ = true;
  const auto aLine = host::MsgArg::integer(source_line(pLook_));
  const auto aColumn = host::MsgArg::integer(pLook_->iColumn);
  if (pLook_->iClass == host::kBadToken) {
    const std::string zReason = token_text(pLook_) + ": " + pAnchor_->bad_reason(pLook_);
    current_session().log_message(kMessageSet, kBadText, {aLine, aColumn, text_arg(zReason)});
  } else if (bFirst || (traceLevel_ & 2)) {
    // Where a name literal fits and the look-ahead starts a dotted name, the message gives the
    // joined name and its 'text'n form instead of the expected list.
    const std::string zDotted =
        accepts(aStack_, host::kNameLiteral) ? dotted_name(pLook_) : std::string();
    if (!zDotted.empty()) {
      current_session().log_message(
          kMessageSet, kDottedName,
          {aLine, aColumn, text_arg("\"" + zDotted + "\""), text_arg("'" + zDotted + "'n")});
    } else {
      const std::string zFound = token_text(pLook_);
      const std::string zExpected = expected(aStack_);
      current_session().log_message(kMessageSet, kSyntaxError,
                                    {aLine, aColumn, text_arg(zFound), text_arg(zExpected)});
    }
  }
  repair();
}

// Joins a token with the tokens that follow it on the same line with no gap: "a.b" at column 5
// followed by "c" at column 8 gives "a.bc". Only a two-level or format token holding a '.' can
// start one.
std::string Engine::dotted_name(const host::Token* pToken) {
  const std::string_view zFirst(pToken->pText, static_cast<size_t>(pToken->nText));
  if ((pToken->iClass != host::kCompound && pToken->iClass != host::kFormat) ||
      zFirst.find('.') == std::string_view::npos) {
    return std::string();
  }
  std::string zName(zFirst);
  for (const host::Token* p = pToken;;) {
    const host::Token* pNext = next_after(p);
    if (pNext == nullptr || pNext->iLine != p->iLine || pNext->iColumn != p->iColumn + p->nText) {
      break;
    }
    const int c = pNext->iClass;
    if (c != host::kNameToken && c != host::kCompound && c != host::kFormat &&
        c != host::kMissingToken && c != host::kInteger && c != host::kNumber) {
      break;
    }
    zName.append(pNext->pText, static_cast<size_t>(pNext->nText));
    p = pNext;
  }
  return zName;
}

// Repairs a syntax error at the look-ahead: either delete look-ahead tokens until one fits, or
// insert the cheapest strings of the symbols on top of the stack until the look-ahead fits,
// whichever costs less by the tables' costs (127: impossible). When neither works, the rest of
// the statement is skipped.
void Engine::repair() {
  // The tables' infinite cost bounds both searches: a total reaching it makes that repair
  // impossible.
  const int kImpossible = pControl_->infiniteCost;
  // Deletion.
  int deleteCost = 0;
  int nDelete = 0;
  bool bDelete = false;
  // Deletes up to 8 tokens from the look-ahead on, never a ';' or the end marker, each costing
  // delcost of its class. The deletion succeeds when the next token fits: costs 2 and 3 before a
  // fitting token give nDelete 2 and cost 5.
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
    // Works on a copy of the stack: popping a symbol stands for inserting its cheapest string at
    // inscost of the terminal, or of the nonterminal after the nTerminal terminal costs. Actions
    // pop for free, and the search succeeds at the first non-action top from which the look-ahead
    // fits.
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
      if (s < host::kFirstNonterminal) {
        insertCost += pControl_->inscost[s - 1];
      } else {
        const int k = s - host::kFirstNonterminal;
        if (k >= pControl_->nNonterminal) break;
        insertCost += pControl_->inscost[pControl_->nTerminal + k];
      }
    }
    if (insertCost >= kImpossible) bInsert = false;
  }
  // Deletion must be strictly cheaper than insertion; on a tie, such as 5 and 5, insertion wins.
  if (bDelete && (!bInsert || deleteCost < insertCost)) {
    if (traceLevel_ & 2) trace(fmt::format("SYN: repair: delete {} token(s)", nDelete));
    for (int i = 0; i < nDelete; ++i) advance();
    return;
  }
  if (bInsert) {
    if (traceLevel_ & 2) trace(fmt::format("SYN: repair: insert for {} symbol(s)", nPop));
    // An insertion drops the popped symbols from the real stack; nothing is added to the input.
    aStack_.resize(aStack_.size() - static_cast<size_t>(nPop));
    return;
  }
  if (traceLevel_ & 2) trace("SYN: repair: skip to the end of the statement");
  while (pLook_->iClass != host::kEndStatement && pLook_->iClass != host::kEndMarker) advance();
  // Leaves the stack expecting ";" and then the end marker, or only the end marker when the
  // look-ahead already is "$$$", so the loop matches them and ends the statement.
  aStack_.clear();
  aStack_.push_back(host::kEndMarker);
  if (pLook_->iClass == host::kEndStatement) aStack_.push_back(host::kEndStatement);
  lookClass_ = 0;
}

void Engine::call_end_routine() {
  if (pOptions_ != nullptr && pOptions_->endRoutine != nullptr) pOptions_->endRoutine();
}

void Engine::run_action(int iAction) {
  // The action symbol is popped before it runs; after an error in the statement, actions are still
  // popped but not run.
  aStack_.pop_back();
  lookahead();  // an action reads the look-ahead: a sign and its number are one token by now
  if (bStatementError_) return;
  auto semantic = reinterpret_cast<host::SemanticFn>(pControl_->semantic);
  if (semantic != nullptr) {
    semantic(pControl_, pInstance_, iAction);
  } else {
    perform(iAction);
  }
}

bool Engine::match(int s, int t) {
  if (s != t) return false;
  if (traceLevel_ & 2) trace(fmt::format("SYN: match {} {}", terminal_name(t), token_text(pLook_)));
  if (t >= 29 && t < 198) pLastKeyword_ = pLook_;
  aStack_.pop_back();
  // Matching the end marker does not advance, so the look-ahead stays on "$$$" for next_statement.
  if (t != host::kEndMarker) advance();
  return true;
}

bool Engine::predict(int k, int t, std::vector<int>& aRhs) {
  const int e = entry(k, t);
  if (e == 0 || !production(std::abs(e) - 1, &aRhs)) return false;
  if (traceLevel_ & 2) {
    const char* zName =
        pControl_->aNonterminalName != nullptr ? pControl_->aNonterminalName[k] : "";
    trace(fmt::format("SYN: N{} {} predicts production {} on {}", k, zName, std::abs(e) - 1,
                      terminal_name(t)));
  }
  // The nonterminal gives way to its right side; aRhs is the caller's buffer, reused across
  // predictions.
  aStack_.pop_back();
  aStack_.insert(aStack_.end(), aRhs.begin(), aRhs.end());
  return true;
}

// Scans from the look-ahead to the statement's ';' or end marker and returns the token after it,
// or null at the end of the text. A made "$$$" carries its ';' index, so the next statement's
// first token follows it.
host::Token* Engine::next_statement() {
  host::Token* pEnd = pLook_;
  while (pEnd != nullptr && pEnd->iClass != host::kEndStatement &&
         pEnd->iClass != host::kEndMarker) {
    pEnd = next_after(pEnd);
  }
  return pEnd == nullptr ? nullptr : next_after(pEnd);
}

host::Token* Engine::parse_statement(host::Token* pFirst) {
  pLook_ = pFirst;
  pAnchor_->pCurrent = pFirst;
  lookClass_ = 0;
  bStatementError_ = false;
  if (pOptions_ != nullptr && pOptions_->beginRoutine != nullptr) pOptions_->beginRoutine();

  // Each statement starts with the grammar's first nonterminal alone on the stack and ends when
  // the stack is empty.
  aStack_.assign(1, host::kFirstNonterminal);
  std::vector<int> aRhs;
  int nError = 0;
  for (int64_t guard = 0; !aStack_.empty(); ++guard) {
    const int s = aStack_.back();
    if (s < 0) {
      run_action(-s);
      continue;
    }
    const int t = lookahead();
    const bool bMoved =
        s < host::kFirstNonterminal ? match(s, t) : predict(s - host::kFirstNonterminal, t, aRhs);
    if (bMoved) continue;
    // More than 50 errors or a million steps abandon the statement; the end routine still runs.
    if (++nError > 50 || guard > 1000000) {
      aStack_.clear();
      break;
    }
    syntax_error();
  }
  call_end_routine();
  return next_statement();
}

// Parses statement after statement until the text runs out, skipping empty statements made of a
// lone ';', and returns the worst status raised.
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

}  // namespace rt::parse
