// A parse of MONOTONE and FCS statements over a data set kept in memory, for the effect tests: the
// statements run through the parse engine with the module's statement routines and the effect
// parser; a callback inspects the parse result while the step's pools are live. Defines what
// effects/test_support.h declares.
#include "effects/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "effects/effect.h"
#include "frame/entry.h"
#include "frame/parse_front.h"

namespace effects::testing {

// Built once, on the first call; a variable's number is its 1-based position here, so a to
// intercept are 1 to 19, v1 to v17 are 20 to 36, and g and s, the only entries flagged true, are
// 37 and 38.
const std::vector<rt::parse::VariableInfo>& test_variables() {
  static const std::vector<rt::parse::VariableInfo> kVariables = [] {
    std::vector<rt::parse::VariableInfo> a;
    for (const char* z : {"a", "b", "c", "d", "x", "y", "y1", "y2", "x1", "x2", "x3", "x4", "x5",
                          "pre1", "pre2", "alphabetagamma", "deltaepsilon", "z", "intercept"}) {
      a.push_back({z, false});
    }
    for (int i = 1; i <= 17; ++i) a.push_back({"v" + std::to_string(i), false});
    a.push_back({"g", true});
    a.push_back({"s", true});
    return a;
  }();
  return kVariables;
}

// source_ is declared before pPrevious_, so it exists when installed; the displaced source is kept
// for the destructor.
EffectParse::EffectParse() : pPrevious_(rt::parse::set_data_source(&source_)) {
  source_.add("USER.X", test_variables());
}

EffectParse::~EffectParse() {
  rt::parse::set_data_source(pPrevious_);
}

ParseRun EffectParse::run(const std::string& zText,
                          const std::function<void(host::ProcInstance&)>& inspect) {
  ParseRun result;
  // in_step's result becomes exitCode; inspect runs inside the step, while its pools are still
  // live.
  result.exitCode = host_.in_step(
      [&] {
        frame::xinit();
        frame::parse_statements(aRunState_);
        auto* pInstance =
            static_cast<host::ProcInstance*>(host_.session().image().context()->pProcInstance);
        if (inspect) inspect(*pInstance);
      },
      zText);
  // Read after in_step returns, so the log covers the whole step, including an exit.
  result.log = host_.log();
  return result;
}

std::string EffectParse::expect_parse(const std::string& zText,
                                      const std::function<void(host::ProcInstance&)>& inspect) {
  const ParseRun result = run(zText, inspect);
  // This tests whether the optional holds a value, so an exit with code 0 still fails the test.
  if (result.exitCode) {
    ADD_FAILURE() << "the parse left through the exit service with code " << *result.exitCode
                  << "; log:\n"
                  << result.log;
  }
  return result.log;
}

std::vector<host::StatementNode*> method_nodes(host::ProcInstance& instance) {
  std::vector<host::StatementNode*> a;
  for (host::StatementNode* p = instance.firstNode; p != nullptr; p = p->pNext) {
    // The first node is skipped because it holds the statement's variable lists; only nodes with
    // more than five slots are kept, since effect_names reads aSlot[5].
    if (p != instance.firstNode && p->nSlot > 5) a.push_back(p);
  }
  return a;
}

std::vector<std::string> effect_names(const host::StatementNode& node) {
  std::vector<std::string> a;
  const host::OptionSlot& slot = node.aSlot[5];
  for (int i = 0; i < slot.value.nCount; ++i) {
    // Slot 5 holds nCount Effect pointers; a null pointer or a null name is shown as "?".
    const Effect* p = static_cast<Effect* const*>(slot.pData)[i];
    a.push_back(p == nullptr || p->name == nullptr ? std::string("?")
                                                   : std::string(p->name, p->nameLength));
  }
  return a;
}

std::vector<std::string> list_names(const host::ProcInstance& instance, int slot) {
  std::vector<std::string> a;
  const host::OptionSlot& list = instance.firstNode->aSlot[slot];
  for (int i = 0; i < list.value.nCount; ++i) {
    // Numbers are 1-based, so 20 maps to index 19, "v1"; at() throws on a number outside the
    // table.
    const int iVar = static_cast<const int32_t*>(list.pData)[i];
    a.push_back(test_variables().at(static_cast<size_t>(iVar - 1)).zName);
  }
  return a;
}

}  // namespace effects::testing
