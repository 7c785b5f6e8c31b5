// The parse engine's host services (vector 40): the engine entry, its tokenizer and
// semantic-action entries, the token services and the variable-list services.

#include <algorithm>
#include <cstring>

#include "runtime/base/number_text.h"
#include "runtime/base/services.h"
#include "runtime/parse/engine.h"

namespace rt::svc {

int xsproc(host::ParserControl* pControl, host::ProcInstance* pInstance, int traceLevel,
           host::ParseOptions* pOptions, int, int) {
  // A null control or instance returns 2000 before anything is parsed.
  if (pControl == nullptr || pInstance == nullptr) return 2000;
  // The step's anchor is stored back in the control, which is where xsem looks for the engine.
  if (pControl->tokenAnchor == nullptr) pControl->tokenAnchor = parse::step_anchor();
  parse::Engine engine(pControl, pInstance, traceLevel, pOptions, pControl->tokenAnchor);
  return engine.run();
}

host::Token* xttk(host::TokenAnchor* pAnchor) {
  return pAnchor == nullptr ? nullptr : pAnchor->read();
}

void xsem(host::ParserControl* pControl, host::ProcInstance*, int iAction) {
  if (pControl == nullptr || pControl->tokenAnchor == nullptr) return;
  // An anchor with no engine recorded makes the action a no-op.
  parse::Engine* pEngine = pControl->tokenAnchor->pEngine;
  if (pEngine != nullptr) pEngine->perform(iAction);
}

host::TokenAnchor* xtanch() {
  return parse::step_anchor();
}

host::Token* xttkcur(host::TokenAnchor* pAnchor) {
  return pAnchor == nullptr ? nullptr : pAnchor->pCurrent;
}

int xtoknam(const host::Token* pToken, char* pOut, int nMax) {
  if (pToken == nullptr || pOut == nullptr || nMax <= 0) return 0;
  // Only name literals give their inner value; quoted strings give their text as written, unlike
  // name_of in lists.cpp.
  const bool bLiteral = pToken->iClass == host::kNameLiteral;
  const char* pText = bLiteral ? pToken->pValue : pToken->pText;
  const int nText = bLiteral ? pToken->nValue : pToken->nText;
  // With nText 4 and nMax 2, two bytes are written and -1 is returned; nothing is null-terminated.
  std::memcpy(pOut, pText, static_cast<size_t>(std::min(nText, nMax)));
  return nText > nMax ? -1 : nText;
}

double xtoknum(const host::Token* pToken) {
  // A null token reads as the missing value.
  return pToken == nullptr ? missing_value() : pToken->dValue;
}

host::Token* yttkpk(host::TokenAnchor* pAnchor, host::Token* pCurrent,
                    host::ParserControl* pControl) {
  if (pAnchor == nullptr) return nullptr;
  // Without a control, after gets no tokenizer.
  const auto tokenizer =
      pControl == nullptr ? nullptr : reinterpret_cast<host::TokenizerFn>(pControl->tokenizer);
  return pAnchor->after(pCurrent, tokenizer);
}

// Tokens of this engine are never rewritten by a peek, so the look-ahead is always current.
void ytokrla(host::TokenAnchor*) {}

int zaddvar(host::Handle dataSet, host::OptionSlot* pList, int, int, const char* pFirst, int nFirst,
            const char* pSecond, int nSecond, int mode) {
  // A null list gives status 4, not 1, even when the data set is 0.
  if (pList == nullptr) return 4;
  // Null pointers become empty views and negative lengths are clamped to 0.
  return parse::add_variables(
      dataSet, pList,
      pFirst == nullptr ? std::string_view() : std::string_view(pFirst, std::max(nFirst, 0)),
      pSecond == nullptr ? std::string_view() : std::string_view(pSecond, std::max(nSecond, 0)),
      static_cast<host::VariableItem>(mode));
}

int zadverr(host::ProcInstance*, host::Handle dataSet, int, const char* pFirst, int nFirst,
            const char* pSecond, int nSecond, host::OptionSlot*, int, int, int status) {
  // Logs the message that matches the status and returns the status unchanged.
  return parse::report_variables(
      dataSet,
      pFirst == nullptr ? std::string_view() : std::string_view(pFirst, std::max(nFirst, 0)),
      pSecond == nullptr ? std::string_view() : std::string_view(pSecond, std::max(nSecond, 0)),
      status);
}

int zaddlst(host::OptionSlot* pList, int nItemBytes) {
  // When the list cannot grow this returns -2 rather than ending the step the way
  // add_list_item_or_end does.
  return parse::add_list_item(pList, nItemBytes);
}

}  // namespace rt::svc
