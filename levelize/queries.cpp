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
#include "host/message_names.h"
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
  const int last = record::wzstrip(p, n);
  return last > first ? std::string(p + first, static_cast<size_t>(last - first)) : std::string();
}

// Level texts are compared bytewise once leading and trailing blanks are removed from both.
bool same_text(const std::string& a, const std::string& b) {
  return record::wzstcom(a.data(), static_cast<int>(a.size()), b.data(),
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
    record::log_message(
        msg::levels::kSet, msg::levels::kVariableHasOnlyOne,
        {host::MsgArg::name(pName, nName), host::MsgArg::integer(list.nWidth),
         host::MsgArg::name(list.aText[0], record::wzstrip(list.aText[0], list.nWidth))});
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

namespace {

// The constructed parts of an effect that give it column means: splines (with the positions of
// each in the effect's constructed list, and how many have a mean per column), collections with
// continuous members (the last one), polynomials (and how many are part of a split).
struct ConstructedCensus {
  int nSpline = 0;
  int nSplineSplit = 0;
  int nCollection = 0;
  int nPoly = 0;
  int nPolySplit = 0;
  std::vector<int> aSplineAt;
  const ConstructedEffect* pCollection = nullptr;
};

ConstructedCensus census_of(const LevModel& model, const GlmEffect& effect) {
  ConstructedCensus census;
  for (int j = 0; j < effect.constructedCount; ++j) {
    const ConstructedEffect& ce = model.constructedEffects[effect.constructedList[j]];
    if (ce.type == effects::kConstructedSpline) {
      ++census.nSpline;
      census.aSplineAt.push_back(j);
      if (ce.spline != nullptr && ce.spline->perColumn != 0) ++census.nSplineSplit;
    } else if (ce.type == effects::kConstructedCollection && ce.contCount > 0) {
      ++census.nCollection;
      census.pCollection = &ce;
    } else if (ce.type == effects::kConstructedPolynomial) {
      ++census.nPoly;
      if (ce.partOfSplit != 0) ++census.nPolySplit;
    }
  }
  return census;
}

// The column means of one effect being filled: m from the effect's n values v, in blocks of the
// effect's class columns.
struct ColumnMeans {
  double* m;
  const double* v;
  int64_t n;
  int64_t nBlock;
  double scale;

  void fill(int64_t from, int64_t count, double value) const {
    for (int64_t i = from; i < std::min(from + count, n); ++i) m[i] = value;
  }
  double block_sum(int64_t from, int64_t count) const {
    double sum = 0;
    for (int64_t i = from; i < std::min(from + count, n); ++i) sum += v[i];
    return sum;
  }
  void scale_values() const {
    for (int64_t i = 0; i < n; ++i) m[i] = scale * v[i];
  }
};

// Polynomials: the values themselves without class variables, the effect's mean when every
// polynomial is part of a split, else each block's sum shared by the class variables.
void polynomial_means(const ColumnMeans& cm, const GlmEffect& effect,
                      const ConstructedCensus& census, double effectMean) {
  if (effect.classCount == 0) {
    cm.scale_values();
  } else if (census.nPolySplit == census.nPoly) {
    cm.fill(0, cm.n, effectMean);
  } else {
    for (int64_t at = 0; at < cm.n; at += cm.nBlock) {
      cm.fill(at, cm.nBlock, cm.scale * cm.block_sum(at, cm.nBlock));
    }
    if (effect.classCount > 1) {
      for (int64_t i = 0; i < cm.n; ++i) cm.m[i] /= effect.classCount;
    }
  }
}

// A collection with continuous members: each member's block sum (a continuous member's block,
// then each class member's columns), times the member count g.
void collection_means(const ColumnMeans& cm, const LevModel& model, const GlmEffect& effect,
                      const ConstructedEffect& ce) {
  const int k = ce.contCount;
  const double g = k + ce.classCount;
  if (effect.classCount == 0) {
    for (int64_t i = 0; i < cm.n; ++i) cm.m[i] = i < k ? cm.scale * g * cm.v[i] : g;
    return;
  }
  int64_t at = 0;
  for (int i = 0; i < k; ++i, at += cm.nBlock) cm.fill(at, cm.nBlock, cm.block_sum(at, cm.nBlock));
  for (int u = 0; u < ce.classCount; ++u) {
    const int64_t nWidth = collection_columns(model, model.classVars[ce.classList[u]]) * cm.nBlock;
    cm.fill(at, nWidth, cm.block_sum(at, nWidth));
    at += nWidth;
  }
  for (int64_t i = 0; i < cm.n; ++i) cm.m[i] *= g * cm.scale;
}

// Splines shared with other parts: the columns that have the same spline columns form a group,
// and each column gets its group's mean.
void spline_group_means(const ColumnMeans& cm, const GlmEffect& effect,
                        const std::vector<int>& aSplineAt) {
  cm.fill(0, cm.n, 1);
  // Groups in order of their first column.
  std::map<std::vector<int32_t>, std::vector<int64_t>> aGroup;
  std::vector<std::vector<int32_t>> aOrder;
  for (int64_t i = 0; i < cm.n; ++i) {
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
    for (int64_t i : aColumn) sum += cm.v[i];
    for (int64_t i : aColumn) cm.m[i] = sum / static_cast<double>(aColumn.size());
  }
  for (int64_t i = 0; i < cm.n; ++i) cm.m[i] *= cm.scale;
}

// Splines: the values themselves for a lone spline, the effect's mean when every spline has a
// mean per column, else the group means.
void spline_means(const ColumnMeans& cm, const GlmEffect& effect, const ConstructedCensus& census,
                  double effectMean) {
  if (effect.constructedCount == 1 && effect.classCount == 0) {
    cm.scale_values();
  } else if (census.nSplineSplit == census.nSpline) {
    cm.fill(0, cm.n, effectMean);
  } else {
    spline_group_means(cm, effect, census.aSplineAt);
  }
}

}  // namespace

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
    if (aDivisor != nullptr && !is_missing(aDivisor[e]) && aDivisor[e] != 0) {
      aMean[e] /= aDivisor[e];
    }

    const ConstructedCensus census = census_of(model, effect);
    if (census.nSpline == 0 && census.nCollection == 0 && census.nPoly == 0) continue;
    pool_release(pPool, effect.columnMeans);
    effect.columnMeans = pool_array<double>(pPool, std::max<int64_t>(n, 1));
    if (effect.columnMeans == nullptr) continue;
    const ColumnMeans cm{effect.columnMeans, v, n, std::max<int64_t>(effect.classColumns, 1),
                         scale};
    if (census.nPoly > 0) polynomial_means(cm, effect, census, aMean[e]);
    if (census.nSpline == 0 && census.nCollection > 0 && effect.constructedCount < 2 &&
        census.pCollection != nullptr) {
      collection_means(cm, model, effect, *census.pCollection);
    }
    if (census.nSpline > 0) spline_means(cm, effect, census, aMean[e]);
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
  const int nGivenStripped = record::wzstrip(pName->pText, nGiven);
  auto matches = [&](const LevVariable& var) {
    int n = 0;
    const char* p = variable_name(var, &n);
    if (p == nullptr) return false;
    if (n == nGiven) return record::wzstcmn(p, n, pName->pText, nGiven) == 0;
    const int nStripped = record::wzstrip(p, n);
    return nStripped == nGivenStripped &&
           record::wzstcmn(p, nStripped, pName->pText, nGivenStripped) == 0;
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
