// Model query services for programs that inspect a levelized model: class variables with a
// single level, the levels behind a row of an effect's column-level table, per-effect totals and
// per-column means of values given per design column, the columns of a constructed effect the
// current observation occupies, the level or column a list of level texts names, and where a
// continuous variable is. None reads observations; the procedure calls none of them.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "numeric/packed.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

using effects::ConstructedEffect;

// A text without its leading and trailing blanks.
std::string stripped(const char* p, int n) {
  if (p == nullptr || n <= 0) return {};
  int first = 0;
  while (first < n && p[first] == ' ') ++first;
  const int last = frame::wzstrip(p, n);
  return last > first ? std::string(p + first, static_cast<size_t>(last - first)) : std::string();
}

// Level texts are compared bytewise once leading and trailing blanks are removed from both.
bool same_text(const std::string& a, const std::string& b) {
  return frame::wzstcom(a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size())) == 0;
}

std::string argument_text(const char* z) {
  return z == nullptr ? std::string() : stripped(z, static_cast<int>(std::strlen(z)));
}

std::string level_text(const LevVariable& var, int32_t l) {
  const LevelList* pList = var.levels;
  if (pList == nullptr || l < 0 || l >= pList->nLevel) return {};
  return stripped(pList->aText[l], pList->nWidth);
}

// The level of a collection's class variable q whose text is zText, -1 when none.
int32_t level_of_text(const LevVariable& var, const std::string& zText) {
  for (int32_t l = 0; l < var.levelCount; ++l) {
    if (same_text(level_text(var, l), zText)) return l;
  }
  return -1;
}

// The row of an effect's column-level table (the naming tuples when it has none): the constructed
// parts' entries, then the class levels.
const int32_t* column_row(const GlmEffect& effect, int64_t k) {
  if (effect.columnLevels != nullptr && effect.columnLevelRowLength > 0) {
    return effect.columnLevels + k * effect.columnLevelRowLength;
  }
  if (effect.namingTuples != nullptr && effect.namingRowWidth > 0) {
    return effect.namingTuples + k * effect.namingRowWidth;
  }
  return nullptr;
}

// Columns a collection gives class variable u: all levels, or all but the last in a model of
// full rank (as its set-up lays them out).
int32_t collection_columns(const LevModel& model, const LevVariable& var) {
  const int32_t n = std::max(var.levelCount, 0);
  return (model.flags & effects::kLevFullRank) != 0 ? std::max(n - 1, 0) : n;
}

}  // namespace

int zlevchk(LevelizeInput* pInput) {
  const LevModel& model = *pInput->pModel;
  for (int k = 0; k < model.classVarCount; ++k) {
    const LevVariable& var = model.classVars[k];
    if (var.levelCount != 1 || var.levels == nullptr || var.levels->nLevel < 1) continue;
    int nName = 0;
    const char* pName = variable_name(var, &nName);
    const LevelList& list = *var.levels;
    frame::log_message(
        172, 398,
        {host::MsgArg::name(pName, nName), host::MsgArg::integer(list.nWidth),
         host::MsgArg::name(list.aText[0], frame::wzstrip(list.aText[0], list.nWidth))});
  }
  return 0;
}

int32_t zlevGetEfClassLevels(const GlmEffect* pEffect, int32_t iRow, int32_t* aOut) {
  const GlmEffect& effect = *pEffect;
  const int32_t* aRow = column_row(effect, iRow);
  if (aRow == nullptr || effect.model == nullptr) return effect.classCount;
  const LevModel& model = *effect.model;
  int n = 0;
  const int cc = effect.constructedCount;
  for (int j = 0; j < cc; ++j) {
    const ConstructedEffect& ce = model.constructedEffects[effect.constructedList[j]];
    const int32_t v = aRow[j];
    if (ce.type == effects::kConstructedMultimember) {
      for (int k = 0; k < ce.classCount; ++k) {
        const bool bIn = ce.memberInverse != nullptr && v >= 0 && v < ce.columnCount;
        aOut[n++] = bIn ? ce.memberInverse[static_cast<int64_t>(k) * ce.columnCount + v] : -1;
      }
    } else if (ce.type == effects::kConstructedCollection) {
      const int32_t nWidth = ce.columnCount - ce.contCount;
      const int32_t at = v - ce.contCount;
      for (int k = 0; k < ce.classCount; ++k) {
        const bool bIn = ce.classLevels != nullptr && at >= 0 && at < nWidth;
        aOut[n++] = bIn ? ce.classLevels[static_cast<int64_t>(k) * nWidth + at] : -1;
      }
    }
  }
  for (int i = 0; i < effect.classCount; ++i) aOut[n++] = aRow[cc + i];
  return effect.classCount;
}

void zlevEfMeans(LevelizeInput* pInput, const double* aValue, double* aMean, const double* aDivisor,
                 double scale) {
  if (aValue == nullptr || aMean == nullptr) return;
  LevModel& model = *pInput->pModel;
  host::MemoryPool* pPool = pInput->pSource->pPool;
  for (int e = 0; e < model.glmEffectCount; ++e) {
    GlmEffect& effect = model.glmEffects[e];
    const int64_t n = std::max(effect.columnCount, 0);
    const double* v = aValue + effect.firstColumn;
    aMean[e] = scale * numeric::zvsum(v, n);
    if (aDivisor != nullptr && !is_missing(aDivisor[e]) && aDivisor[e] != 0)
      aMean[e] /= aDivisor[e];

    int nSpline = 0;
    int nSplineSplit = 0;
    int nCollection = 0;
    int nPoly = 0;
    int nPolySplit = 0;
    std::vector<int> aSplineAt;
    const ConstructedEffect* pCollection = nullptr;
    for (int j = 0; j < effect.constructedCount; ++j) {
      const ConstructedEffect& ce = model.constructedEffects[effect.constructedList[j]];
      if (ce.type == effects::kConstructedSpline) {
        ++nSpline;
        aSplineAt.push_back(j);
        if (ce.spline != nullptr && ce.spline->perColumn != 0) ++nSplineSplit;
      } else if (ce.type == effects::kConstructedCollection && ce.contCount > 0) {
        ++nCollection;
        pCollection = &ce;
      } else if (ce.type == effects::kConstructedPolynomial) {
        ++nPoly;
        if (ce.partOfSplit != 0) ++nPolySplit;
      }
    }
    if (nSpline == 0 && nCollection == 0 && nPoly == 0) continue;
    pool_release(pPool, effect.columnMeans);
    effect.columnMeans = pool_array<double>(pPool, std::max<int64_t>(n, 1));
    double* m = effect.columnMeans;
    if (m == nullptr) continue;
    const int64_t nBlock = std::max<int64_t>(effect.classColumns, 1);
    auto fill = [&](int64_t from, int64_t count, double value) {
      for (int64_t i = from; i < std::min(from + count, n); ++i) m[i] = value;
    };
    auto block_sum = [&](int64_t from, int64_t count) {
      double sum = 0;
      for (int64_t i = from; i < std::min(from + count, n); ++i) sum += v[i];
      return sum;
    };

    if (nPoly > 0) {
      if (effect.classCount == 0) {
        for (int64_t i = 0; i < n; ++i) m[i] = scale * v[i];
      } else if (nPolySplit == nPoly) {
        fill(0, n, aMean[e]);
      } else {
        for (int64_t at = 0; at < n; at += nBlock) fill(at, nBlock, scale * block_sum(at, nBlock));
        if (effect.classCount > 1) {
          for (int64_t i = 0; i < n; ++i) m[i] /= effect.classCount;
        }
      }
    }
    if (nSpline == 0 && nCollection > 0 && effect.constructedCount < 2 && pCollection != nullptr) {
      const ConstructedEffect& ce = *pCollection;
      const int k = ce.contCount;
      const double g = k + ce.classCount;
      if (effect.classCount == 0) {
        for (int64_t i = 0; i < n; ++i) m[i] = i < k ? scale * g * v[i] : g;
      } else {
        int64_t at = 0;
        for (int i = 0; i < k; ++i, at += nBlock) fill(at, nBlock, block_sum(at, nBlock));
        for (int u = 0; u < ce.classCount; ++u) {
          const int64_t nWidth =
              collection_columns(model, model.classVars[ce.classList[u]]) * nBlock;
          fill(at, nWidth, block_sum(at, nWidth));
          at += nWidth;
        }
        for (int64_t i = 0; i < n; ++i) m[i] *= g * scale;
      }
    }
    if (nSpline > 0) {
      if (effect.constructedCount == 1 && effect.classCount == 0) {
        for (int64_t i = 0; i < n; ++i) m[i] = scale * v[i];
      } else if (nSplineSplit == nSpline) {
        fill(0, n, aMean[e]);
      } else {
        fill(0, n, 1);
        // Groups of columns with the same spline columns, in order of their first column.
        std::map<std::vector<int32_t>, std::vector<int64_t>> aGroup;
        std::vector<std::vector<int32_t>> aOrder;
        for (int64_t i = 0; i < n; ++i) {
          const int32_t* aRow = column_row(effect, i);
          if (aRow == nullptr) break;
          std::vector<int32_t> key;
          key.reserve(aSplineAt.size());
          for (int j : aSplineAt) key.push_back(aRow[j]);
          auto [it, bNew] = aGroup.try_emplace(key);
          if (bNew) aOrder.push_back(key);
          it->second.push_back(i);
        }
        for (const std::vector<int32_t>& key : aOrder) {
          const std::vector<int64_t>& aColumn = aGroup[key];
          double sum = 0;
          for (int64_t i : aColumn) sum += v[i];
          for (int64_t i : aColumn) m[i] = sum / static_cast<double>(aColumn.size());
        }
        for (int64_t i = 0; i < n; ++i) m[i] *= scale;
      }
    }
  }
}

int32_t zlevLSMBylevel(LevelizeInput* pInput, int iConstructed, int32_t* aOut, char* aMark) {
  const LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  const ConstructedEffect& ce = model.constructedEffects[iConstructed];
  switch (ce.type) {
    case effects::kConstructedLag: {
      const int32_t level = ce.lag != nullptr ? ce.lag->currentLevel : -1;
      aOut[0] = level < 0 ? -1 : level;
      return level < 0 ? -1 : 1;
    }
    case effects::kConstructedMultimember: {
      std::fill(aOut, aOut + std::max(ce.classCount, 0), 0);
      if (aMark != nullptr) std::memset(aMark, 0, static_cast<size_t>(std::max(ce.columnCount, 0)));
      int32_t n = 0;
      for (int k = 0; k < ce.classCount; ++k) {
        const int32_t l = input.aClassLevel[ce.classList[k]];
        if (l < 0 || ce.memberLevelMaps == nullptr || ce.memberLevelMaps[k] == nullptr) continue;
        const int32_t d = ce.memberLevelMaps[k][l];
        if (d < 0 || d >= ce.columnCount) continue;
        if (aMark != nullptr && aMark[d] != 0) continue;
        bool bSeen = false;
        for (int32_t i = 0; i < n; ++i) bSeen = bSeen || aOut[i] == d;
        if (bSeen) continue;
        if (aMark != nullptr) aMark[d] = 1;
        aOut[n++] = d;
      }
      return n;
    }
    case effects::kConstructedCollection: {
      int32_t n = 0;
      int32_t at = ce.contCount;
      for (int u = 0; u < ce.classCount; ++u) {
        const int32_t l = input.aClassLevel[ce.classList[u]];
        if (l >= 0) aOut[n++] = at + l;
        at += std::max(model.classVars[ce.classList[u]].levelCount, 0);
      }
      return n;
    }
    default:
      return -1;
  }
}

int32_t zlevEftClValParm(const GlmEffect* pEffect, int part, const char* const* azText, int count) {
  const GlmEffect& effect = *pEffect;
  if (effect.model == nullptr) return -1;
  const LevModel& model = *effect.model;
  const int cc = effect.constructedCount;
  if (part == cc) {
    const int c = effect.classCount;
    if (count < c || effect.levelTuples == nullptr) return -1;
    std::vector<std::string> aWant;
    aWant.reserve(static_cast<size_t>(c));
    for (int i = 0; i < c; ++i) aWant.push_back(argument_text(azText[i]));
    for (int32_t r = 0; r < effect.levelComboCount; ++r) {
      const int32_t* aRow = effect.levelTuples + static_cast<int64_t>(r) * c;
      bool bSame = true;
      for (int i = 0; i < c && bSame; ++i) {
        bSame = same_text(level_text(model.classVars[effect.classArray[i]], aRow[i]),
                          aWant[static_cast<size_t>(i)]);
      }
      if (bSame) return r;
    }
    return -1;
  }
  if (part < 0 || part > cc) return -1;
  const ConstructedEffect& ce = model.constructedEffects[effect.constructedList[part]];
  if (ce.type == effects::kConstructedMultimember || ce.type == effects::kConstructedLag) {
    if (count < 1 || ce.labels == nullptr) return -1;
    const std::string zWant = argument_text(azText[0]);
    for (int32_t col = 0; col < ce.columnCount; ++col) {
      const int32_t nLabel = ce.labelLengths != nullptr ? ce.labelLengths[col] : 0;
      if (same_text(stripped(ce.labels[col], nLabel), zWant)) return col;
    }
    return -1;
  }
  if (ce.type == effects::kConstructedCollection) {
    const int nGiven = std::min(ce.classCount, count);
    int q = -1;
    for (int i = 0; i < nGiven; ++i) {
      if (argument_text(azText[i]).empty()) continue;
      if (q >= 0) return -1;
      q = i;
    }
    if (q < 0) return -1;
    const LevVariable& var = model.classVars[ce.classList[q]];
    const int32_t j = level_of_text(var, argument_text(azText[q]));
    if (j < 0) return -1;
    int32_t at = ce.contCount;
    for (int u = 0; u < q; ++u) at += std::max(model.classVars[ce.classList[u]].levelCount, 0);
    return at + j;
  }
  return -1;
}

int32_t zlevEftClValN(const GlmEffect* pEffect, int part) {
  const GlmEffect& effect = *pEffect;
  if (part == effect.constructedCount) return effect.classCount;
  if (part < 0 || part > effect.constructedCount || effect.model == nullptr) return 0;
  const ConstructedEffect& ce = effect.model->constructedEffects[effect.constructedList[part]];
  switch (ce.type) {
    case effects::kConstructedMultimember:
    case effects::kConstructedLag:
      return 1;
    case effects::kConstructedCollection:
      return ce.classCount;
    default:
      return 0;
  }
}

int32_t zlevEfClValN(const GlmEffect* pEffect) {
  int32_t n = 0;
  for (int part = 0; part <= pEffect->constructedCount; ++part) n += zlevEftClValN(pEffect, part);
  return n;
}

int32_t zlevFindContVarInModel(const LevModel* pModel, const LevName* pName, int32_t* pOut) {
  if (pName == nullptr || pName->nLength <= 0 || pName->pText == nullptr) return 0;
  const LevModel& model = *pModel;
  const int nGiven = static_cast<int>(pName->nLength);
  const int nGivenStripped = frame::wzstrip(pName->pText, nGiven);
  auto matches = [&](const LevVariable& var) {
    int n = 0;
    const char* p = variable_name(var, &n);
    if (p == nullptr) return false;
    if (n == nGiven) return frame::wzstcmn(p, n, pName->pText, nGiven) == 0;
    const int nStripped = frame::wzstrip(p, n);
    return nStripped == nGivenStripped &&
           frame::wzstcmn(p, nStripped, pName->pText, nGivenStripped) == 0;
  };
  bool bAny = false;
  auto find = [&](int nCont, const int32_t* aCont) -> int32_t {
    for (int i = 0; i < nCont; ++i) {
      bAny = true;
      const LevVariable& var = model.contVars[aCont[i]];
      if (!matches(var)) continue;
      if (pOut != nullptr) *pOut = aCont[i];
      return var.descriptor != nullptr ? std::abs(var.descriptor->varNumber) : 0;
    }
    return -1;
  };
  for (int e = 0; e < model.glmEffectCount; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    for (int j = 0; j < effect.constructedCount; ++j) {
      const ConstructedEffect& ce = model.constructedEffects[effect.constructedList[j]];
      const int32_t found = find(ce.contCount, ce.contList);
      if (found >= 0) return found;
    }
    const int32_t found = find(effect.contCount, effect.contList);
    if (found >= 0) return found;
  }
  return bAny ? -1 : 0;
}

}  // namespace levelize
