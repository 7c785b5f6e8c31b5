// Constructed effects of EFFECT statements.

#include "effects/constructed.h"

#include <cstring>

#include "effects/parser_state.h"

namespace effects {

int zlevProcessEffectStatements(LevModel* pModel, host::Handle, int32_t**) {
  int nStatement = 0;
  const host::ProcInstance* pInstance = proc_instance();
  for (const host::StatementNode* p = pInstance == nullptr ? nullptr : pInstance->firstNode;
       p != nullptr; p = p->pNext) {
    if (std::memcmp(p->aKeyword, "EFFECT ", 7) == 0) ++nStatement;
  }
  pModel->skipEffectStatements = 1;
  return 0;
}

}  // namespace effects
