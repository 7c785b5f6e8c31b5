// Levelization models: zlevmod makes a LevModel's class and continuous LevVariables from the
// parse's variable lists and its GlmEffects from a method specification's effect list (the
// intercept first); zlevglm turns one parsed Effect into design form. Called by the sequential
// set-up once per model; the levelization fills the rest per BY group.

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "effects/constructed.h"
#include "effects/effects.h"
#include "effects/parser_state.h"
#include "host/service.h"
#include "host/services.h"

namespace effects {

namespace {

// The effect-name length a model gets when no parser state exists.
constexpr int kDefaultNameLength = 20;
// The formatted width each class variable gets when the model's widthMode is not above zero.
constexpr int kDefaultClassWidth = 16;
// The request code handed to host::xffile together with the class-variable numbers, before their
// descriptors are copied.
constexpr int kClassDataRequest = 70;
constexpr char kIntercept[] = "Intercept";

// Returns null for a count of zero or below, so empty lists stay null and callers test before
// copying. The byte count is formed in 64 bits.
template <class T>
T* pool_array(int64_t n) {
  return n <= 0 ? nullptr : static_cast<T*>(effect_alloc(n * int64_t{sizeof(T)}));
}

// Takes n + 1 bytes from the pool and copies n of them. A null pool result is returned as is. A
// length of 0 still yields a one-byte block.
char* pool_text(const char* pText, int n) {
  auto* z = static_cast<char*>(effect_alloc(n + 1));
  if (z != nullptr && n > 0) std::memcpy(z, pText, static_cast<size_t>(n));
  return z;
}

// "Intercept" in any letter case, trailing blanks ignored.
bool is_intercept_name(const char* zName) {
  // Trailing blanks are dropped, so "intercept  " trims to 9 bytes and passes the length test.
  // "Intercepts" fails on its length alone.
  if (zName == nullptr) return false;
  int n = static_cast<int>(std::strlen(zName));
  while (n > 0 && zName[n - 1] == ' ') --n;
  if (n != static_cast<int>(sizeof kIntercept) - 1) return false;
  // Both sides are mapped through the third table of the session's translation, so the test
  // ignores letter case in that table's sense.
  const uint8_t* aUpper = v_global_gcb_anchor->pTranslation->aTable[2];
  for (int i = 0; i < n; ++i) {
    if (aUpper[static_cast<uint8_t>(zName[i])] != aUpper[static_cast<uint8_t>(kIntercept[i])]) {
      return false;
    }
  }
  return true;
}

// Formats a list for the dump: {3, 0, 2} gives "[3 0 2]".
std::string list_text(const int32_t* p, int n) {
  std::string z = "[";
  for (int i = 0; i < n; ++i) z += (i ? " " : "") + std::to_string(p[i]);
  return z + "]";
}

std::string variable_name(const LevVariable& v) {
  if (v.descriptor == nullptr) return "(empty)";
  return std::string(v.descriptor->zName, static_cast<size_t>(v.descriptor->nameLength));
}

}  // namespace

// The crossed and nesting positions share one array of 2 x classCount. With 2 crossed and 1
// nesting factor it holds 6 ints: crossList starts at 0, nestList at 2 and classScratch at 3. If
// that allocation fails, the three views are not set.
const char* zlevglm(GlmEffect* pGlm, Effect* pEffect) {
  pGlm->source = pEffect;
  pGlm->contCount = pEffect->contCount;
  pGlm->contList = pool_array<int32_t>(pEffect->contCount);
  if (pGlm->contList != nullptr) {
    std::memcpy(pGlm->contList, pEffect->contList, sizeof(int32_t) * pEffect->contCount);
  }
  pGlm->crossCount = pEffect->crossCount;
  pGlm->nestCount = pEffect->nestCount;
  pGlm->classCount = pEffect->crossCount + pEffect->nestCount;
  if (pGlm->classCount > 0) {
    pGlm->classArray = pool_array<int32_t>(2 * int64_t{pGlm->classCount});
    if (pGlm->classArray != nullptr) {
      if (pEffect->crossCount > 0) {
        std::memcpy(pGlm->classArray, pEffect->crossList, sizeof(int32_t) * pEffect->crossCount);
      }
      if (pEffect->nestCount > 0) {
        std::memcpy(pGlm->classArray + pEffect->crossCount, pEffect->nestList,
                    sizeof(int32_t) * pEffect->nestCount);
      }
      pGlm->crossList = pGlm->classArray;
      pGlm->nestList = pGlm->classArray + pGlm->crossCount;
      pGlm->classScratch = pGlm->classArray + pGlm->classCount;
    }
  }
  if (is_intercept_name(pEffect->name)) {
    pGlm->name = pool_text(kIntercept, static_cast<int>(sizeof kIntercept) - 1);
  } else {
    // A parsed effect without a name gets an empty pool string rather than a null name.
    const int n = pEffect->name == nullptr ? 0 : static_cast<int>(std::strlen(pEffect->name));
    pGlm->name = pool_text(pEffect->name, n);
  }
  return pGlm->name;
}

int zlevmodef(LevModel* pModel, host::Handle, const host::StatementNode* pNode, int effectSlot, int,
              int noIntercept, int fullRank) {
  // With a negative effectSlot nothing is rebuilt. Only the loop below runs, over the GlmEffects
  // already present.
  if (effectSlot >= 0) {
    // The method's own effect list, in list order: several methods of one statement
    // share effects, so a later list need not be a run of the statement's chain.
    const host::OptionSlot* pList =
        pNode == nullptr ? nullptr : host::slot_at(*pNode, host::Slot::numbered(effectSlot));
    // A negative count in the slot is treated as an empty list.
    const int nList = pList == nullptr ? 0 : std::max(pList->value.nCount, 0);
    auto* const* aEffect = pList == nullptr ? nullptr : static_cast<Effect* const*>(pList->pData);
    pModel->parsedEffectCount = nList;
    pModel->expansionCounts = pool_array<int32_t>(nList);
    pModel->glmEffectCount = 0;
    // Each parsed effect yields exactly one GlmEffect here, so every expansion count is 1 and the
    // total equals nList.
    for (int i = 0; i < nList; ++i) {
      if (pModel->expansionCounts != nullptr) pModel->expansionCounts[i] = 1;
      pModel->glmEffectCount += 1;
    }
    // One extra element is reserved in front for the intercept. With 3 effects and an intercept,
    // aGlm holds 4, glmEffects ends at aGlm and the count is 4. With noIntercept, glmEffects stays
    // at aGlm + 1 with a count of 3.
    GlmEffect* aGlm = pool_array<GlmEffect>(int64_t{pModel->glmEffectCount} + 1);
    if (aGlm == nullptr) return 0;
    pModel->glmEffects = aGlm + 1;
    for (int i = 0; i < nList; ++i) {
      GlmEffect& glm = pModel->glmEffects[i];
      // A null list entry leaves its GlmEffect with only model and label set.
      if (aEffect[i] != nullptr) zlevglm(&glm, aEffect[i]);
      glm.model = pModel;
      // The label points at the same pool text as the name.
      glm.label = glm.name;
    }
    if (noIntercept) {
      pModel->flags |= kLevNoIntercept;
    } else {
      pModel->flags &= static_cast<uint8_t>(~kLevNoIntercept);
    }
    if (fullRank) {
      pModel->flags |= kLevFullRank;
    } else {
      pModel->flags &= static_cast<uint8_t>(~kLevFullRank);
    }
    // This must follow the fill loop, which indexes from aGlm + 1. The intercept entry is given
    // only its name here.
    if (!noIntercept) {
      pModel->glmEffects = aGlm;
      aGlm[0].name = pool_text(kIntercept, static_cast<int>(sizeof kIntercept) - 1);
      pModel->glmEffectCount += 1;
    }
    // One cell per GlmEffect, the intercept included.
    pModel->effectCells = pModel->glmEffectCount == 0
                              ? nullptr
                              : static_cast<levelize::EffectCell*>(effect_alloc(
                                    int64_t{pModel->glmEffectCount} * kEffectCellBytes));
  }
  // The effect-class list is a view onto classArray, with no separate copy.
  for (int i = 0; i < pModel->glmEffectCount; ++i) {
    GlmEffect& glm = pModel->glmEffects[i];
    glm.effectClassCount = glm.classCount;
    glm.effectClassList = glm.classArray;
  }
  return 0;
}

int zlevmod(LevModel* pModel, host::Handle dataSet, int contSlot, int classSlot,
            const host::StatementNode* pNode, int effectSlot, int noIntercept, int fullRank) {
  const EffectParseState* pState = parse_state();
  // Falls back to 20 when no parse state is hung on the instance.
  pModel->nameLength = pState == nullptr ? kDefaultNameLength : pState->nameLength;
  pModel->returnCode = 0;
  pModel->defaultDescending = 0;
  pModel->separator = ' ';
  pModel->defaultOrder = kOrderMixed;
  pModel->defaultParam = 0;
  pModel->defaultMissingLevel = 0;
  pModel->defaultReference = kReferenceLast;
  int nContMade = 0;
  if (contSlot >= 0) {
    // The variable lists come from the first statement node's slots, not from pNode.
    const host::OptionSlot* pSlot = first_node_slot(contSlot);
    const int n = pSlot == nullptr ? 0 : std::max(pSlot->value.nCount, 0);
    pModel->contVarCount = n;
    pModel->contVars = pool_array<LevVariable>(n);
    for (int i = 0; i < n && pModel->contVars != nullptr; ++i) {
      const int variable = static_cast<const int32_t*>(pSlot->pData)[i];
      pModel->contVars[i].descriptor = descriptor_copy(dataSet, variable);
    }
    nContMade = n;
  }
  if (classSlot >= 0) {
    const host::OptionSlot* pSlot = first_node_slot(classSlot);
    const int n = pSlot == nullptr ? 0 : std::max(pSlot->value.nCount, 0);
    const auto* aVariable = n == 0 ? nullptr : static_cast<const int32_t*>(pSlot->pData);
    if (n > 0) host::xffile(dataSet, kClassDataRequest, aVariable, n);
    pModel->classVarCount = n;
    pModel->classVars = pool_array<LevVariable>(n);
    pModel->keyLength = 0;
    pModel->maxWidth = 0;
    for (int i = 0; i < n && pModel->classVars != nullptr; ++i) {
      LevVariable& v = pModel->classVars[i];
      v.order = kOrderUndecided;
      v.paramCode = pModel->defaultParam;
      v.missingLevel = pModel->defaultMissingLevel;
      v.reference = pModel->defaultReference;
      v.descending = pModel->defaultDescending;
      v.namePrefixLength = -1;
      v.labelPrefixLength = -1;
      v.descriptor = descriptor_copy(dataSet, aVariable[i]);
      // With widthMode 0 and three class variables, each is 16 wide. Their key offsets are 0, 16
      // and 32, keyLength ends at 48 and maxWidth at 16.
      v.width = pModel->widthMode > 0 ? pModel->widthMode : kDefaultClassWidth;
      v.keyOffset = pModel->keyLength;
      pModel->keyLength += v.width;
      pModel->maxWidth = std::max(pModel->maxWidth, v.width);
    }
  }
  // EFFECT statements are processed only while skipEffectStatements is 0. A non-zero status
  // returns before any GlmEffect is built.
  if (pModel->skipEffectStatements == 0) {
    const int status = zlevProcessEffectStatements(pModel, dataSet, nullptr);
    if (status != 0) return status;
  }
  return zlevmodef(pModel, dataSet, pNode, effectSlot, nContMade, noIntercept, fullRank);
}

// The order letter fields are printed as characters, so the defaults show as M and U.
std::string dump_lev_model(const LevModel& model) {
  std::string z = fmt::format(
      "LevModel flags=0x{:02X} flags2=0x{:02X} nameLength={} keyLength={} maxWidth={} "
      "order={:c} param={} reference={}\n",
      model.flags, model.flags2, model.nameLength, model.keyLength, model.maxWidth,
      static_cast<char>(model.defaultOrder), model.defaultParam, model.defaultReference);
  for (int i = 0; i < model.classVarCount; ++i) {
    const LevVariable& v = model.classVars[i];
    z += fmt::format("class {} {} width={} keyOffset={} order={:c} param={} reference={}\n", i,
                     variable_name(v), v.width, v.keyOffset, static_cast<char>(v.order),
                     v.paramCode, v.reference);
  }
  for (int i = 0; i < model.contVarCount; ++i) {
    z += fmt::format("cont {} {}\n", i, variable_name(model.contVars[i]));
  }
  for (int i = 0; i < model.glmEffectCount; ++i) {
    const GlmEffect& e = model.glmEffects[i];
    // An effect without a name prints as "?".
    z += fmt::format("effect {} {}", i, e.name == nullptr ? "?" : e.name);
    if (e.contCount > 0) z += " cont=" + list_text(e.contList, e.contCount);
    if (e.crossCount > 0) z += " cross=" + list_text(e.crossList, e.crossCount);
    if (e.nestCount > 0) z += " nest=" + list_text(e.nestList, e.nestCount);
    z += "\n";
  }
  return z;
}

}  // namespace effects
