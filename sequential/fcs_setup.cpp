// FCS model set-up: the data sources of the filled-in requests (once per run, `vupmief`) and the
// default effects of the filled-in models (the variables before each one). Called by set-up and
// by the per-BY-group model set-up of the FCS method.
#include "sequential/fcs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "effects/effect.h"
#include "effects/effects.h"
#include "effects/lev_model.h"
#include "frame/bridge.h"
#include "host/data.h"
#include "host/services.h"
#include "levelize/levelize.h"

namespace sequential {

namespace {

constexpr int32_t kMethodDiscrim = 15;
constexpr char kIntercept[] = "Intercept";

// Zero-filled storage of n T from a pool; null when n is 0 or the pool refuses.
template <typename T>
T* zeroed(host::MemoryPool* pPool, int64_t n) {
  if (n <= 0) return nullptr;
  return static_cast<T*>(frame::vmalcp_handler(pPool, n * int64_t{sizeof(T)}, 0x2));
}

// A NUL-terminated copy of n bytes of zText, cut or blank-padded to n.
char* padded_name(host::MemoryPool* pPool, const char* zText, int32_t nText, int32_t n) {
  char* z = zeroed<char>(pPool, int64_t{n} + 1);
  if (z == nullptr) return nullptr;
  std::memset(z, ' ', static_cast<size_t>(n));
  std::memcpy(z, zText, static_cast<size_t>(std::min(nText, n)));
  return z;
}

}  // namespace

int vupmief(frame::RunState& rs) {
  use_preceding_maps(rs);
  use_filled_in_sets(rs);
  const frame::RunVariables& vars = rs.vars;
  host::HostVariableRecord* pFreqDescriptor = nullptr;
  if (vars.freqGiven && !vars.freqVarNumbers.empty()) {
    host::HostVariableRecord* pHost = nullptr;
    if (host::xvname(rs.sets.dataSet, vars.freqVarNumbers[0], &pHost) == 0 && pHost != nullptr) {
      pFreqDescriptor = zeroed<host::HostVariableRecord>(rs.runPool, 1);
      if (pFreqDescriptor != nullptr) {
        *pFreqDescriptor = *pHost;
        pFreqDescriptor->varNumber = vars.freqVarNumbers[0];
      }
    }
  }
  for (int32_t p = vars.nMnarLead; p < vars.nVarAll; ++p) {
    levelize::LevelizeInput& input = rs.methods.levInputCurrent[p];
    input.pSource = zeroed<levelize::LevDataSource>(rs.runPool, 1);
    if (input.pSource != nullptr) {
      input.pSource->dataSet = rs.sets.dataSet;
      input.pSource->pPool = rs.scratchPool;
    }
    if (vars.freqGiven) {
      input.pFreq = zeroed<levelize::LevVariable>(rs.runPool, 1);
      if (input.pFreq != nullptr) input.pFreq->descriptor = pFreqDescriptor;
    }
  }
  use_full_sets(rs);
  return 0;
}

int vupzef0_fill(frame::RunState& rs, levelize::LevModel& model, int32_t p, int32_t nameLen,
                 bool bPrecedingOnly) {
  const frame::RunVariables& vars = rs.vars;
  const frame::RunMethods& methods = rs.methods;
  if (p < vars.nMnarLead) return 0;
  const bool bContinuousOnly =
      methods.methodSpecified[p] == kMethodDiscrim && methods.classEffectsInclude[p] == 0;
  // The counted candidates, in the order of the variable order array.
  std::vector<int32_t> aCandidate;
  for (int32_t i = 0; i < vars.nVarAll; ++i) {
    const int32_t q = methods.fcsVarOrder[i];
    if (bPrecedingOnly && q == p) break;
    if (q == p || q < vars.nMnarLead) continue;
    if (bContinuousOnly && vars.classIndex[q] >= 0) continue;
    aCandidate.push_back(q);
  }
  host::MemoryPool* pPool = rs.scratchPool;
  const auto nEffect = static_cast<int32_t>(aCandidate.size()) + 1;
  auto* aGlm = zeroed<effects::GlmEffect>(pPool, nEffect);
  if (aGlm == nullptr) return 0;
  aGlm[0].name = padded_name(pPool, kIntercept, sizeof kIntercept - 1, sizeof kIntercept - 1);
  for (int32_t k = 1; k < nEffect; ++k) {
    const int32_t q = aCandidate[static_cast<size_t>(k - 1)];
    auto* pEffect = zeroed<effects::Effect>(pPool, 1);
    auto* pIndex = zeroed<int32_t>(pPool, 1);
    if (pEffect == nullptr || pIndex == nullptr) return 0;
    if (vars.classIndex[q] >= 0) {
      *pIndex = vars.classIndex[q];
      pEffect->crossCount = pEffect->crossCapacity = 1;
      pEffect->crossList = pIndex;
    } else {
      *pIndex = vars.contIndex[q];
      pEffect->contCount = pEffect->contCapacity = 1;
      pEffect->contList = pIndex;
    }
    const frame::VarNameRef& name = vars.varNameRefs[q];
    pEffect->name = padded_name(pPool, name.zName, name.nLen, nameLen);
    pEffect->nameLength = nameLen;
    effects::GlmEffect& glm = aGlm[k];
    effects::zlevglm(&glm, pEffect);
    glm.model = &model;
    glm.label = glm.name;
  }
  for (int32_t k = 0; k < nEffect; ++k) {
    aGlm[k].effectClassCount = aGlm[k].classCount;
    aGlm[k].effectClassList = aGlm[k].classArray;
  }
  model.glmEffects = aGlm;
  model.glmEffectCount = nEffect;
  model.parsedEffectCount = nEffect - 1;
  model.flags |= effects::kLevFullRank | effects::kLevRawContinuous;
  model.flags &= static_cast<uint8_t>(~effects::kLevNoIntercept);
  model.effectCells = zeroed<levelize::EffectCell>(pPool, nEffect);
  return 0;
}

}  // namespace sequential
