// Effect containment: which effects of a levelized model contain which. Effect F contains E when
// F's variables include all of E's and more: classification variables compared as sets,
// continuous variables and constructed parts as multisets (x*x holds x twice). Terms of a
// polynomial split into one record per term count through their variables. For estimation code
// outside the procedure; the procedure calls none of it.

#include <algorithm>
#include <cstring>
#include <vector>

#include "effects/effects.h"
#include "effects/lev_model.h"
#include "host/services.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "record/bridge.h"

namespace levelize {

namespace {

using effects::ConstructedEffect;

constexpr int kUnrelated = 999;

// A polynomial term record of a split polynomial: its columns count through its variables.
bool is_polynomial_term(const ConstructedEffect& ce) {
  return ce.type == effects::kConstructedPolynomial && ce.polynomial != nullptr &&
         ce.polynomial->oneEffect == 0;
}

// Multiset comparison: each item of a is matched with the first unmatched equal item of b; with
// k matches, 0 when both are used up, 1 when only b is (a holds more), -1 when only a is, else
// 999.
int compare_multisets(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::vector<char> aUsed(b.size(), 0);
  size_t k = 0;
  for (int32_t item : a) {
    for (size_t i = 0; i < b.size(); ++i) {
      if (aUsed[i] == 0 && b[i] == item) {
        aUsed[i] = 1;
        ++k;
        break;
      }
    }
  }
  const bool bAllOfA = k == a.size();
  const bool bAllOfB = k == b.size();
  if (bAllOfA && bAllOfB) return 0;
  if (bAllOfB) return 1;
  if (bAllOfA) return -1;
  return kUnrelated;
}

}  // namespace

std::vector<EffectSummary> effect_summaries(const LevModel& model) {
  std::vector<EffectSummary> aSummary(static_cast<size_t>(std::max(model.glmEffectCount, 0)));
  for (int e = 0; e < model.glmEffectCount; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    EffectSummary& s = aSummary[static_cast<size_t>(e)];
    s.aClass.assign(effect.classArray, effect.classArray + std::max(effect.classCount, 0));
    s.aCont.assign(effect.contList, effect.contList + std::max(effect.contCount, 0));
    if (effect.constructedCount <= 0) continue;
    std::vector<int32_t> aTermVars;
    for (int j = 0; j < effect.constructedCount; ++j) {
      const int c = effect.constructedList[j];
      const ConstructedEffect& ce = model.constructedEffects[c];
      if (!is_polynomial_term(ce)) {
        s.aConstructed.push_back(c);
        continue;
      }
      const effects::PolynomialSpec& poly = *ce.polynomial;
      const int t = ce.partIndex;
      for (int d = 0; d < poly.degree && poly.termVars != nullptr && t >= 0 && t < poly.termCount;
           ++d) {
        const int32_t v = poly.termVars[static_cast<int64_t>(t) * poly.degree + d];
        if (v >= 0 && v < ce.contCount) aTermVars.push_back(ce.contList[v]);
      }
    }
    if (!aTermVars.empty()) {
      s.aCont.insert(s.aCont.end(), aTermVars.begin(), aTermVars.end());
      std::sort(s.aCont.begin(), s.aCont.end());
    }
    std::sort(s.aConstructed.begin(), s.aConstructed.end());
  }
  return aSummary;
}

int levefc_all(int i, int j, const std::vector<EffectSummary>& aSummary) {
  if (i == j) return 0;
  const EffectSummary& a = aSummary[static_cast<size_t>(i)];
  const EffectSummary& b = aSummary[static_cast<size_t>(j)];
  const int g = compare_multisets(a.aCont, b.aCont);
  const int c = effects::zlstcmp(a.aClass.data(), static_cast<int32_t>(a.aClass.size()),
                                 b.aClass.data(), static_cast<int32_t>(b.aClass.size()), 4);
  const int o = compare_multisets(a.aConstructed, b.aConstructed);
  if (g == kUnrelated || c == kUnrelated || o == kUnrelated) return kUnrelated;
  if (g * c == -1 || g * o == -1 || c * o == -1) return kUnrelated;
  for (int r : {g, c, o}) {
    if (r != 0) return r;
  }
  return 0;
}

int levefc_class(int i, int j, const std::vector<EffectSummary>& aSummary) {
  const bool bClassI = !aSummary[static_cast<size_t>(i)].aClass.empty();
  const bool bClassJ = !aSummary[static_cast<size_t>(j)].aClass.empty();
  if (!bClassI && !bClassJ) return i == j ? 0 : kUnrelated;
  return levefc_all(i, j, aSummary);
}

int zlevhier(HierarchyRequest* pRequest) {
  HierarchyRequest& request = *pRequest;
  const LevModel& model = *request.pInput->pModel;
  // The host's temporary pool stands for the summaries' storage: its failure fails the request.
  host::MemoryPool* pTemp = host::xmpoolc(nullptr, 1024, 6);
  if (pTemp == nullptr) return -2;
  if (model.glmEffectCount <= 0) {
    host::xmpoold(pTemp);
    return -2;
  }
  const std::vector<EffectSummary> aSummary = effect_summaries(model);
  const int first = (model.flags & effects::kLevNoIntercept) == 0 ? 1 : 0;
  const auto rule = request.mode == 2 ? &levefc_class : &levefc_all;
  if (request.mode == 0 && request.hypothesis != 3) {
    host::xmpoold(pTemp);
    return 0;
  }
  const int n = model.glmEffectCount;
  std::vector<int> aResult(static_cast<size_t>(n) * static_cast<size_t>(n), kUnrelated);
  for (int i = first; i < n; ++i) {
    for (int j = first; j < n; ++j) {
      const int r = rule(i, j, aSummary);
      aResult[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)] = r;
      if (r == 1) {
        ++request.aContainedCount[i];
        ++request.aContainingCount[j];
      }
    }
  }
  auto allocate = [&](int32_t count) -> int32_t* {
    const int64_t nBytes = static_cast<int64_t>(count) * 4;
    if (request.usePool != 0) {
      return static_cast<int32_t*>(record::vmalcp_handler(request.pPool, nBytes, kPlain));
    }
    if (request.pAllocator == nullptr || request.pAllocator->allocate == nullptr) return nullptr;
    return static_cast<int32_t*>(request.pAllocator->allocate(request.pAllocator, nBytes, 0));
  };
  for (int i = first; i < n; ++i) {
    for (auto [pCount, ppList] :
         {std::pair{&request.aContainedCount[i], &request.aContained[i]},
          std::pair{&request.aContainingCount[i], &request.aContaining[i]}}) {
      if (*pCount == 0) continue;
      *ppList = allocate(*pCount);
      *pCount = 0;
      if (*ppList == nullptr) {
        host::xmpoold(pTemp);
        return -2;
      }
    }
  }
  for (int i = first; i < n; ++i) {
    for (int j = first; j < n; ++j) {
      if (aResult[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)] == 1) {
        request.aContained[i][request.aContainedCount[i]++] = j;
      }
    }
    for (int k = 0; k < request.aContainedCount[i]; ++k) {
      const int j = request.aContained[i][k];
      request.aContaining[j][request.aContainingCount[j]++] = i;
    }
  }
  host::xmpoold(pTemp);
  return 0;
}

}  // namespace levelize
