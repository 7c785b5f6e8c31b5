// Parameter names and labels of a levelized model's design columns: the level names of the
// constructed effects' columns, the level tuple that names each column of an effect, and the
// names and labels themselves under the effect-label scheme or the class-name scheme (the name
// maker of name_maker.cpp). The driver calls them unless the model asks for no names; callers
// that levelize without names call parameter_names afterwards.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/levelize.h"
#include "levelize/name_maker.h"
#include "levelize/support.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

using effects::ConstructedEffect;

bool full_rank(const LevModel& model) {
  return (model.flags & effects::kLevFullRank) != 0;
}

// The formatted text of level k without trailing blanks.
std::string level_text(const LevVariable& var, int k) {
  const LevelList* pList = var.levels;
  if (pList == nullptr || k < 0 || k >= pList->nLevel) return {};
  return std::string(pList->aText[k], static_cast<size_t>(std::max(
                                          record::wzstrip(pList->aText[k], pList->nWidth), 0)));
}

// The coded label prefix of a parameterization code, or null when the level's text is its label.
const char* coded_prefix(int32_t code) {
  switch (code) {
    case 1:
      return "OEFF";
    case 3:
      return "OREF";
    case 4:
      return "POLY";
    case 5:
      return "OPOLY";
    case 8:
      return "OORD";
    case 10:
      return "OBATH";
    default:
      return nullptr;
  }
}

// The effects listed (all when nEffect is 0).
std::vector<int> listed(int nAll, int nEffect, const int32_t* aEffect) {
  std::vector<int> a;
  if (nEffect <= 0 || aEffect == nullptr) {
    for (int e = 0; e < nAll; ++e) a.push_back(e);
    return a;
  }
  for (int i = 0; i < nEffect; ++i) {
    if (aEffect[i] >= 0 && aEffect[i] < nAll) a.push_back(aEffect[i]);
  }
  return a;
}

// A NUL-terminated pool copy of z.
char* pool_text(host::MemoryPool* pPool, const std::string& z) {
  char* p = pool_array<char>(pPool, static_cast<int64_t>(z.size()) + 1, kPlain);
  if (p != nullptr) {
    std::memcpy(p, z.data(), z.size());
    p[z.size()] = '\0';
  }
  return p;
}

// Per column of a constructed effect its level name (collection, spline, split polynomial, lag).
void store_level_names(host::MemoryPool* pPool, ConstructedEffect& ce,
                       const std::vector<std::string>& aName) {
  const int n = std::max(ce.columnCount, 0);
  ce.labels = pool_array<char*>(pPool, std::max(n, 1));
  ce.labelLengths = pool_array<int32_t>(pPool, std::max(n, 1));
  ce.maxLabelLength = 0;
  if (ce.labels == nullptr || ce.labelLengths == nullptr) return;
  for (int i = 0; i < n && i < static_cast<int>(aName.size()); ++i) {
    ce.labels[i] = pool_text(pPool, aName[static_cast<size_t>(i)]);
    ce.labelLengths[i] = static_cast<int32_t>(aName[static_cast<size_t>(i)].size());
    ce.maxLabelLength = std::max(ce.maxLabelLength, ce.labelLengths[i]);
  }
}

std::string variable_text(const LevVariable& var) {
  int n = 0;
  const char* p = variable_name(var, &n);
  return std::string(p != nullptr ? p : "", static_cast<size_t>(std::max(n, 0)));
}

// The levels of class variable k a collection or lag names: all, or all but the last in a model
// of full rank.
int named_levels(const LevModel& model, const LevVariable& var) {
  const int n = std::max(var.levelCount, 0);
  return full_rank(model) ? std::max(n - 1, 0) : n;
}

// Whether class variable i of an effect is coded without one of its levels: a crossed variable,
// but not the indicator-coded first variable of the first effect of a model without intercept.
bool crossed_coded(const LevModel& model, int iEffect, int i) {
  const bool bIndicator = i == 0 && iEffect == 0 && (model.flags & effects::kLevNoIntercept) != 0;
  return i < model.glmEffects[iEffect].crossCount && !bIndicator;
}

// Levels counted by digit i of an effect's full-rank table: L - 1 for a crossed variable (its
// reference level skipped), L for a nested one or an indicator-coded one.
int32_t full_rank_radix(const LevModel& model, int iEffect, int i) {
  const GlmEffect& effect = model.glmEffects[iEffect];
  const int32_t l = std::max(model.classVars[effect.classArray[i]].levelCount, 0);
  return crossed_coded(model, iEffect, i) ? std::max(l - 1, 0) : l;
}

}  // namespace

int64_t full_rank_rows(const LevModel& model, int iEffect) {
  const GlmEffect& effect = model.glmEffects[iEffect];
  int64_t nRow = 1;
  for (int i = 0; i < effect.classCount; ++i) nRow *= full_rank_radix(model, iEffect, i);
  return nRow;
}

void full_rank_levels(const LevModel& model, int iEffect, int32_t* aTable) {
  const GlmEffect& effect = model.glmEffects[iEffect];
  const int c = effect.classCount;
  const int64_t nRow = full_rank_rows(model, iEffect);
  // Digit order: the nested variables (slowest first), then the crossed ones (last fastest).
  std::vector<int> aOrder;
  for (int i = effect.crossCount; i < c; ++i) aOrder.push_back(i);
  for (int i = 0; i < effect.crossCount; ++i) aOrder.push_back(i);
  for (int64_t r = 0; r < nRow; ++r) {
    int32_t* aRow = aTable + r * c;
    int64_t rest = r;
    for (int k = c - 1; k >= 0; --k) {
      const int i = aOrder[static_cast<size_t>(k)];
      const int32_t radix = full_rank_radix(model, iEffect, i);
      int32_t digit = static_cast<int32_t>(rest % radix);
      rest /= radix;
      const LevVariable& var = model.classVars[effect.classArray[i]];
      if (crossed_coded(model, iEffect, i) &&
          (var.paramCode == 0 || var.paramCode == 2 || var.paramCode == 7)) {
        const int32_t ref = var.levels != nullptr ? var.levels->iReference : var.levelCount - 1;
        if (digit >= ref) ++digit;
      }
      aRow[i] = digit;
    }
  }
}

namespace {

// The full-rank level-combination table of an effect with class variables, from the pool (see
// full_rank_levels); null when the effect has no column or the pool refuses.
int32_t* full_rank_table(const LevModel& model, int iEffect, host::MemoryPool* pPool,
                         int64_t* pnRow) {
  const int64_t nRow = full_rank_rows(model, iEffect);
  *pnRow = nRow;
  if (nRow <= 0) return nullptr;
  auto* aTable = pool_array<int32_t>(pPool, nRow * model.glmEffects[iEffect].classCount, kPlain);
  if (aTable != nullptr) full_rank_levels(model, iEffect, aTable);
  return aTable;
}

// Rows of the class table an effect's naming uses, and the table: the full-rank table or the
// observed level combinations.
const int32_t* class_table(const LevModel& model, const GlmEffect& effect, int64_t* pnRow) {
  if (full_rank(model)) {
    *pnRow = effect.fullRankCombos != nullptr ? effect.classColumns : 0;
    return effect.fullRankCombos;
  }
  *pnRow = effect.levelTuples != nullptr ? std::max(effect.levelComboCount, 0) : 0;
  return effect.levelTuples;
}

// Drops an effect's naming tables of an earlier levelization.
void release_naming(host::MemoryPool* pPool, GlmEffect& effect) {
  if (effect.namingTuples != effect.fullRankCombos) pool_release(pPool, effect.namingTuples);
  effect.namingTuples = nullptr;
  pool_release(pPool, effect.fullRankCombos);
  effect.namingRowWidth = 0;
}

// Naming tuples of an effect with constructed parts: one row per design column, the column of
// each constructed part (the first varying slowest), then the class row of the column.
void zlevLevelsAllOne(LevelizeInput* pInput, int iEffect, host::MemoryPool* pPool) {
  const LevModel& model = *pInput->pModel;
  GlmEffect& effect = model.glmEffects[iEffect];
  const int cc = effect.constructedCount;
  const int c = effect.classCount;
  const int width = cc + c;
  const int64_t nColumn = std::max(effect.columnCount, 0);
  effect.namingRowWidth = width;
  if (nColumn == 0 || width == 0) return;
  int64_t nClassRow = 0;
  const int32_t* aClass = class_table(model, effect, &nClassRow);
  const int64_t nCombination = c > 0 ? std::max<int64_t>(effect.classColumns, 1) : 1;
  std::vector<int64_t> aMultiplier(static_cast<size_t>(cc));
  int64_t m = nCombination;
  for (int j = cc - 1; j >= 0; --j) {
    aMultiplier[static_cast<size_t>(j)] = m;
    m *= std::max(model.constructedEffects[effect.constructedList[j]].columnCount, 1);
  }
  effect.namingTuples = pool_array<int32_t>(pPool, nColumn * width, kPlain);
  if (effect.namingTuples == nullptr) return;
  for (int64_t col = 0; col < nColumn; ++col) {
    int32_t* aRow = effect.namingTuples + col * width;
    for (int j = 0; j < cc; ++j) {
      const int64_t n =
          std::max(model.constructedEffects[effect.constructedList[j]].columnCount, 1);
      aRow[j] = static_cast<int32_t>((col / aMultiplier[static_cast<size_t>(j)]) % n);
    }
    const int64_t r = col % nCombination;
    for (int i = 0; i < c; ++i) {
      aRow[cc + i] = aClass != nullptr && r < nClassRow ? aClass[r * c + i] : -1;
    }
  }
}

// The level label of one column of an effect under the effect-label scheme: the effect name,
// then from position nStart (at least the name's end) for each constructed part with names a
// blank and its level name, then per class variable not left out of labels a separator (a blank
// before the first, the model's level separator after) and its level label.
std::string zlevEfLevelLabel(const LevModel& model, const GlmEffect& effect, int nStart,
                             const int32_t* aTuple) {
  std::string z = effect.name != nullptr ? effect.name : "";
  if (static_cast<int>(z.size()) < nStart) z.resize(static_cast<size_t>(nStart), ' ');
  const int cc = effect.constructedCount;
  for (int j = 0; j < cc && aTuple != nullptr; ++j) {
    const ConstructedEffect& ce = model.constructedEffects[effect.constructedList[j]];
    if (ce.labels == nullptr) continue;
    z += ' ';
    const int32_t l = aTuple[j];
    if (l >= 0 && l < ce.columnCount && ce.labels[l] != nullptr) {
      z.append(ce.labels[l], static_cast<size_t>(std::max(ce.labelLengths[l], 0)));
    }
  }
  const char levelSeparator =
      model.levelSeparator != 0 ? static_cast<char>(model.levelSeparator) : ' ';
  bool bFirst = true;
  for (int i = 0; i < effect.classCount && aTuple != nullptr; ++i) {
    const LevVariable& var = model.classVars[effect.classArray[i]];
    if (var.omitFromLabels != 0) continue;
    z += bFirst ? ' ' : levelSeparator;
    bFirst = false;
    z += class_level_label(var, aTuple[cc + i]);
  }
  return z;
}

// Names and labels of one effect's columns under the effect-label scheme (W = nNameWidth).
void zlevEfParmLabel(LevModel& model, host::MemoryPool* pPool, int iEffect, int nNameWidth) {
  const GlmEffect& effect = model.glmEffects[iEffect];
  const int nStart = model.namingScheme == 1 ? nNameWidth : 0;
  const int n = name_limit();
  for (int k = 0; k < effect.columnCount; ++k) {
    const int c = effect.firstColumn + k;
    if (c < 0 || c >= model.columnCount) break;
    const int32_t* aTuple =
        effect.namingTuples != nullptr && effect.namingRowWidth > 0
            ? effect.namingTuples + static_cast<int64_t>(k) * effect.namingRowWidth
            : nullptr;
    const std::string zLabel = zlevEfLevelLabel(model, effect, nStart, aTuple);
    std::string zName;
    if (model.genericNames == 0) {
      char aName[kNameField];
      std::memset(aName, ' ', sizeof aName);
      std::memcpy(aName, zLabel.data(), std::min(zLabel.size(), sizeof aName));
      const int nName = host::zname(nullptr, aName, kNameField);
      zName.assign(aName, static_cast<size_t>(std::clamp(nName, 0, kNameField)));
      zName.resize(static_cast<size_t>(
          std::max(record::wzstrip(zName.data(), static_cast<int>(zName.size())), 0)));
    } else if (model.genericPrefixWidth == 0 || model.genericPrefix == nullptr) {
      zName = "_X" + std::to_string(k + 1);
    } else {
      const int nField = std::max(model.genericPrefixWidth - 1, 0);
      std::string zPrefix(model.genericPrefix);
      if (static_cast<int>(zPrefix.size()) > nField) zPrefix.resize(static_cast<size_t>(nField));
      zName = std::string(static_cast<size_t>(nField) - zPrefix.size(), ' ') + zPrefix +
              std::to_string(k + 1);
    }
    if (static_cast<int>(zName.size()) > n) zName.resize(static_cast<size_t>(n));
    model.paramNames[c] = pool_text(pPool, zName);
    model.paramLabels[c] = pool_text(pPool, zLabel);
    model.maxParamNameLength =
        std::max(model.maxParamNameLength, static_cast<int32_t>(zName.size()));
    model.maxParamLabelLength =
        std::max(model.maxParamLabelLength, static_cast<int32_t>(zLabel.size()));
  }
}

void copy_field(char* pField, int nWidth, const char* p, int n) {
  std::memset(pField, ' ', static_cast<size_t>(nWidth));
  if (p != nullptr && n > 0) std::memcpy(pField, p, static_cast<size_t>(std::min(n, nWidth)));
}

void copy_field(char* pField, int nWidth, const std::string& z) {
  copy_field(pField, nWidth, z.data(), static_cast<int>(z.size()));
}

// The class records of the class-name scheme (one per constructed effect, then one per class
// variable) with their level nodes in level order, for lookups by tuple value. Everything comes
// from the scratch pool.
struct ClassRecords {
  host::MemoryPool* pScratch;
  ClassNameRec* aRecord;
  std::vector<std::vector<LevelNameNode*>> aNodes;

  // Appends a level node to record iRecord: null when the pool refuses it.
  LevelNameNode* add_node(int iRecord) {
    auto* pNode = pool_array<LevelNameNode>(pScratch, 1);
    if (pNode == nullptr) return nullptr;
    ClassNameRec& rec = aRecord[iRecord];
    pNode->owner = &rec;
    std::vector<LevelNameNode*>& a = aNodes[static_cast<size_t>(iRecord)];
    if (a.empty()) {
      rec.levels = pNode;
    } else {
      a.back()->next = pNode;
    }
    a.push_back(pNode);
    return pNode;
  }
};

// A constructed effect's record: its name, and a level node per column labelled by the effect.
void fill_constructed_record(ClassRecords& records, int iRecord, const ConstructedEffect& ce) {
  ClassNameRec& rec = records.aRecord[iRecord];
  copy_field(rec.name, name_limit(), ce.name, ce.nameLength);
  copy_field(rec.label, kLabelField, ce.name, ce.nameLength);
  for (int col = 0; col < ce.columnCount; ++col) {
    LevelNameNode* pNode = records.add_node(iRecord);
    if (pNode == nullptr) break;
    const char* pText = ce.labels != nullptr ? ce.labels[col] : nullptr;
    const int nText = ce.labelLengths != nullptr ? ce.labelLengths[col] : 0;
    copy_field(pNode->levelName, kNameField, pText, nText);
    copy_field(pNode->levelLabel, kLabelField, pText, nText);
    std::memcpy(pNode->codedName, pNode->levelName, kNameField);
    std::memcpy(pNode->codedLabel, pNode->levelLabel, kLabelField);
  }
}

// A class variable's record: its name, label and prefixes, and a level node per level with the
// level's text and, for a coded parameterization, the coded name ("prefix" and the level number).
void fill_class_record(ClassRecords& records, int iRecord, const LevVariable& var) {
  ClassNameRec& rec = records.aRecord[iRecord];
  if (var.levelCount <= 0 || var.levels == nullptr) return;
  const std::string zName = variable_text(var);
  copy_field(rec.name, name_limit(), zName);
  const host::HostVariableRecord* pHost = var.descriptor;
  if (pHost != nullptr && pHost->zLabel != nullptr && pHost->labelLength > 0) {
    copy_field(rec.label, kLabelField, pHost->zLabel, pHost->labelLength);
  } else {
    copy_field(rec.label, kLabelField, zName);
  }
  rec.nfl = pHost != nullptr ? pHost->formatNameLength : 0;
  rec.cprefix = var.namePrefixLength;
  rec.lprefix = var.labelPrefixLength;
  const char* zCoded = coded_prefix(var.paramCode);
  const bool bSame =
      var.paramCode == 0 || var.paramCode == 2 || var.paramCode == 7 || var.paramCode == 9;
  for (int l = 0; l < var.levelCount; ++l) {
    LevelNameNode* pNode = records.add_node(iRecord);
    if (pNode == nullptr) break;
    const std::string zText = level_text(var, l);
    copy_field(pNode->levelName, kNameField, zText);
    copy_field(pNode->levelLabel, kLabelField, zText);
    if (bSame) {
      std::memcpy(pNode->codedName, pNode->levelName, kNameField);
      std::memcpy(pNode->codedLabel, pNode->levelLabel, kLabelField);
    } else if (zCoded != nullptr) {
      copy_field(pNode->codedName, kNameField, zCoded + std::to_string(l + 1));
      copy_field(pNode->codedLabel, kLabelField, std::string(zCoded) + " " + std::to_string(l + 1));
    }
  }
}

// A continuous record per continuous variable (its name and label): null when the pool refuses.
QuantNameRec* make_quant_records(const LevModel& model, host::MemoryPool* pScratch) {
  const int nQuant = std::max(model.contVarCount, 0);
  auto* aQuant = pool_array<QuantNameRec>(pScratch, std::max(nQuant, 1));
  for (int j = 0; j < nQuant && aQuant != nullptr; ++j) {
    const LevVariable& var = model.contVars[j];
    copy_field(aQuant[j].name, kNameField, variable_text(var));
    const host::HostVariableRecord* pHost = var.descriptor;
    copy_field(aQuant[j].label, kLabelField, pHost != nullptr ? pHost->zLabel : nullptr,
               pHost != nullptr ? pHost->labelLength : 0);
  }
  return aQuant;
}

// The column record of column k of an effect: the effect number, the separator, the level node
// of each class component (by the effect's naming tuple) and the continuous records.
void fill_column_record(ColumnNameRec& col, const LevModel& model, int e, int k,
                        ClassRecords& records, QuantNameRec* aQuant) {
  const GlmEffect& effect = model.glmEffects[e];
  const int cc = effect.constructedCount;
  const int nClass = cc + effect.classCount;
  const int nConstructed = std::max(model.constructedCount, 0);
  std::memset(col.name, ' ', kNameField);
  std::memset(col.label, ' ', kLabelField);
  col.effectNumber = e + 1;
  if (model.componentSeparatorLength > 0 && model.componentSeparator != nullptr) {
    col.sepint = model.componentSeparator;
    col.sepintLength = model.componentSeparatorLength - 1;
  }
  const int32_t* aTuple =
      effect.namingTuples != nullptr && effect.namingRowWidth >= nClass
          ? effect.namingTuples + static_cast<int64_t>(k) * effect.namingRowWidth
          : nullptr;
  col.aClass = pool_array<LevelNameNode*>(records.pScratch, std::max(nClass, 1));
  col.nClass = aTuple != nullptr && col.aClass != nullptr ? nClass : 0;
  col.nCrossed = cc + effect.crossCount;
  for (int i = 0; i < col.nClass; ++i) {
    const int iRecord =
        i < cc ? effect.constructedList[i] : nConstructed + effect.classArray[i - cc];
    const std::vector<LevelNameNode*>& a = records.aNodes[static_cast<size_t>(iRecord)];
    const int32_t l = aTuple[i];
    col.aClass[i] =
        l >= 0 && l < static_cast<int32_t>(a.size()) ? a[static_cast<size_t>(l)] : nullptr;
  }
  col.aQuant = pool_array<QuantNameRec*>(records.pScratch, std::max(effect.contCount, 1));
  col.nQuant = col.aQuant != nullptr ? effect.contCount : 0;
  for (int j = 0; j < col.nQuant; ++j) col.aQuant[j] = &aQuant[effect.contList[j]];
}

// Copies the composed names and labels into the model ("Intercept" for the intercept's column),
// each name made valid by the host's zname.
void store_column_names(LevModel& model, const ColumnNameRec* aColumn, host::MemoryPool* pPool) {
  const bool bIntercept = (model.flags & effects::kLevNoIntercept) == 0;
  for (int c = 0; c < model.columnCount; ++c) {
    char aName[kNameField];
    if (c == 0 && bIntercept) {
      copy_field(aName, kNameField, std::string("Intercept"));
    } else {
      std::memcpy(aName, aColumn[c].name, kNameField);
    }
    host::zname(nullptr, aName, name_limit());
    const std::string zName(aName,
                            static_cast<size_t>(std::max(record::wzstrip(aName, name_limit()), 0)));
    const std::string zLabel =
        c == 0 && bIntercept
            ? zName
            : std::string(
                  aColumn[c].label,
                  static_cast<size_t>(std::max(record::wzstrip(aColumn[c].label, kLabelField), 0)));
    model.paramNames[c] = pool_text(pPool, zName);
    model.paramLabels[c] = pool_text(pPool, zLabel);
    model.maxParamNameLength =
        std::max(model.maxParamNameLength, static_cast<int32_t>(zName.size()));
    model.maxParamLabelLength =
        std::max(model.maxParamLabelLength, static_cast<int32_t>(zLabel.size()));
  }
}

// The class-name scheme: a class record per constructed effect and per class variable, a
// continuous record per continuous variable, a column record per design column; the name maker
// composes the names and labels. Scratch in a pool of its own.
void ParmName(LevelizeInput* pInput) {
  LevModel& model = *pInput->pModel;
  const int nColumn = model.columnCount;
  host::MemoryPool* pScratch = host::xmpoolc(nullptr, 1024, 0x1002);
  if (pScratch == nullptr) return;
  const int nConstructed = std::max(model.constructedCount, 0);
  const int nRecord = nConstructed + std::max(model.classVarCount, 0);
  ClassRecords records{pScratch, nRecord > 0 ? zmnalcl(nRecord, pScratch) : nullptr,
                       std::vector<std::vector<LevelNameNode*>>(static_cast<size_t>(nRecord))};
  for (int c = 0; c < nConstructed && records.aRecord != nullptr; ++c) {
    fill_constructed_record(records, c, model.constructedEffects[c]);
  }
  for (int k = 0; k < model.classVarCount && records.aRecord != nullptr; ++k) {
    fill_class_record(records, nConstructed + k, model.classVars[k]);
  }
  QuantNameRec* aQuant = make_quant_records(model, pScratch);
  auto* aColumn = pool_array<ColumnNameRec>(pScratch, std::max(nColumn, 1));
  if (aColumn == nullptr || aQuant == nullptr || (nRecord > 0 && records.aRecord == nullptr)) {
    host::xmpoold(pScratch);
    return;
  }
  for (int e = 0; e < model.glmEffectCount; ++e) {
    const GlmEffect& effect = model.glmEffects[e];
    for (int k = 0; k < effect.columnCount; ++k) {
      const int c = effect.firstColumn + k;
      if (c < 0 || c >= nColumn) break;
      fill_column_record(aColumn[c], model, e, k, records, aQuant);
    }
  }
  if (records.aRecord != nullptr) zmnprcl(records.aRecord, nRecord);
  zmname(aColumn, nColumn);
  store_column_names(model, aColumn, pInput->pSource->pPool);
  host::xmpoold(pScratch);
}

// The name and label arrays of the model, made anew (those of an earlier levelization released).
bool make_name_arrays(LevModel& model, host::MemoryPool* pPool) {
  pool_release(pPool, model.paramNames);
  pool_release(pPool, model.paramLabels);
  if (model.columnCount <= 0) return false;
  model.paramNames = pool_array<char*>(pPool, model.columnCount);
  model.paramLabels = pool_array<char*>(pPool, model.columnCount);
  return model.paramNames != nullptr && model.paramLabels != nullptr;
}

}  // namespace

std::string class_level_label(const LevVariable& var, int32_t k) {
  if (const char* zCoded = coded_prefix(var.paramCode)) return zCoded + std::to_string(k + 1);
  return level_text(var, k);
}

int32_t class_label_width(const LevVariable& var) {
  const double nLevel = std::max(var.levelCount, 0);
  switch (var.paramCode) {
    case 1:
    case 3:
    case 4:
    case 8:
      return static_cast<int32_t>(std::trunc(std::log10(nLevel + 0.5))) + 5;
    case 5:
    case 10:
      return static_cast<int32_t>(std::trunc(std::log10(nLevel + 0.5))) + 6;
    default: {
      int32_t n = 0;
      for (int k = 0; k < var.levelCount; ++k) {
        n = std::max(n, static_cast<int32_t>(level_text(var, k).size()));
      }
      return n;
    }
  }
}

void zlevEftVarParmLevName(LevelizeInput* pInput, int iConstructed) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  ConstructedEffect& ce = model.constructedEffects[iConstructed];
  if (ce.labels != nullptr) return;
  host::MemoryPool* pPool =
      input.pConstructedPool != nullptr ? input.pConstructedPool : input.pSource->pPool;
  std::vector<std::string> aName;
  switch (ce.type) {
    case effects::kConstructedCollection:
      for (int v = 0; v < ce.contCount; ++v)
        aName.push_back(variable_text(model.contVars[ce.contList[v]]));
      for (int u = 0; u < ce.classCount; ++u) {
        const LevVariable& var = model.classVars[ce.classList[u]];
        const std::string zVar = variable_text(var);
        for (int l = 0; l < named_levels(model, var); ++l) {
          aName.push_back(zVar + ":" + class_level_label(var, l));
        }
      }
      break;
    case effects::kConstructedSpline: {
      if (ce.spline == nullptr || ce.spline->perColumn != 0) return;
      for (int v = 0; v < ce.contCount; ++v) {
        const std::string zVar = variable_text(model.contVars[ce.contList[v]]);
        for (int j = 1; j <= ce.spline->columnsPerVariable; ++j) {
          aName.push_back(ce.contCount > 1 ? zVar + ":" + std::to_string(j) : std::to_string(j));
        }
      }
      break;
    }
    case effects::kConstructedPolynomial:
      if (ce.partOfSplit == 0) return;
      aName.assign(static_cast<size_t>(std::max(ce.columnCount, 0)), std::string());
      break;
    case effects::kConstructedLag: {
      if (ce.lag == nullptr) return;
      const LevVariable& var = model.classVars[ce.lag->laggedClass];
      for (int l = 0; l < named_levels(model, var); ++l) aName.push_back(class_level_label(var, l));
      break;
    }
    default:
      return;
  }
  store_level_names(pPool, ce, aName);
}

int zlevEftVarLevNames(LevelizeInput* pInput, int nEffect, const int32_t* aEffect) {
  const LevModel& model = *pInput->pModel;
  for (int c : listed(model.constructedCount, nEffect, aEffect)) zlevEftVarParmLevName(pInput, c);
  return 0;
}

int zlevLevelsAll(LevelizeInput* pInput, int nEffect, const int32_t* aEffect) {
  LevModel& model = *pInput->pModel;
  host::MemoryPool* pPool = pInput->pSource->pPool;
  for (int e : listed(model.glmEffectCount, nEffect, aEffect)) {
    GlmEffect& effect = model.glmEffects[e];
    release_naming(pPool, effect);
    if (full_rank(model) && effect.classCount > 0) {
      int64_t nRow = 0;
      effect.fullRankCombos = full_rank_table(model, e, pPool, &nRow);
    }
    if (model.constructedCount > 0 && effect.constructedCount > 0) {
      zlevLevelsAllOne(pInput, e, pPool);
      continue;
    }
    effect.namingRowWidth = effect.classCount;
    if (effect.classCount == 0) continue;
    if (full_rank(model)) {
      effect.namingTuples = effect.fullRankCombos;
    } else if (effect.levelTuples != nullptr && effect.levelComboCount > 0) {
      // A copy: the observed table has a lifetime of its own.
      const int64_t n = static_cast<int64_t>(effect.levelComboCount) * effect.classCount;
      effect.namingTuples = pool_array<int32_t>(pPool, n, kPlain);
      if (effect.namingTuples != nullptr) {
        std::memcpy(effect.namingTuples, effect.levelTuples,
                    static_cast<size_t>(n) * sizeof(int32_t));
      }
    }
  }
  return 0;
}

int zlevParmName(LevelizeInput* pInput, int nEffect, const int32_t* aEffect) {
  LevModel& model = *pInput->pModel;
  host::MemoryPool* pPool = pInput->pSource->pPool;
  model.maxParamNameLength = 0;
  model.maxParamLabelLength = 0;
  if (!make_name_arrays(model, pPool)) return 0;
  if (model.namingScheme == 0) {
    ParmName(pInput);
    return 0;
  }
  const std::vector<int> aListed = listed(model.glmEffectCount, nEffect, aEffect);
  int nWidth = 0;
  for (int e : aListed) {
    const char* zName = model.glmEffects[e].name;
    nWidth = std::max(nWidth, zName != nullptr ? static_cast<int>(std::strlen(zName)) : 0);
  }
  for (int e : aListed) zlevEfParmLabel(model, pPool, e, nWidth);
  return 0;
}

int parameter_names(LevelizeInput* pInput) {
  LevModel& model = *pInput->pModel;
  zlevEftVarLevNames(pInput, 0, nullptr);
  zlevLevelsAll(pInput, 0, nullptr);
  zlevParmName(pInput, 0, nullptr);
  if ((model.classVarCount > 0 || model.constructedCount > 0) && model.noUniqueNames == 0) {
    make_names_unique(model, pInput->pSource->pPool);
  }
  return model.paramNames != nullptr ? 0 : 1;
}

}  // namespace levelize
