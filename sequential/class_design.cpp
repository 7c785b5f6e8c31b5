// The CLASS part of a model's direct design rows (sequential.h): the CLASS variables whose levels
// a row needs, found by the levelization's own look-up of the record's formatted value, and, per
// effect of CLASS variables alone, the effect's columns for every level combination, made once
// by the levelization's own coding routine so that a direct row is the row the levelization
// would build.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "levelize/levelize.h"
#include "record/run_state.h"
#include "sequential/held_records.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

// Level combinations above this many make no table: such an effect goes through the
// levelization.
constexpr int64_t kMostCombinations = 4096;
// Formatted values longer than this are looked up by the levelization.
constexpr int32_t kMostWidth = 256;
// Held records whose CLASS variable has more distinct texts than this keep the look-up of each
// text.
constexpr size_t kMostHeldTexts = 1024;
// A design's table of the CLASS part by level combination holds at most this many combinations
// and this many columns in all.
constexpr int64_t kMostHeldCombos = 4096;
constexpr int64_t kMostHeldComboColumns = int64_t{1} << 16;

// The entry of design.aClassVar of the model's CLASS index k, added when missing; -1 when the
// variable cannot be read directly.
int32_t class_entry(const record::RunState& rs, const effects::LevModel& model,
                    DirectDesign& design, int32_t k) {
  for (size_t i = 0; i < design.aClassVar.size(); ++i) {
    if (design.aClassVar[i].k == k) return static_cast<int32_t>(i);
  }
  const effects::LevVariable& var = model.classVars[k];
  if (var.descriptor == nullptr || var.levels == nullptr || var.levels->nLevel <= 0) return -1;
  DirectClassVar entry;
  entry.k = k;
  entry.pVar = &var;
  entry.nTextAt = rs.rec.layout.iClassFmt - rs.rec.layout.iValues + rs.rec.classFmtOffsets[k];
  entry.nRecordWidth = rs.rec.classFmtWidths[k];
  entry.nModelWidth = var.width > 0 ? var.width : entry.nRecordWidth;
  if (entry.nModelWidth != var.levels->nWidth || entry.nModelWidth > kMostWidth) return -1;
  // The key's whole words may be read when they lie within the record.
  const int32_t nKey = std::min(entry.nModelWidth, entry.nRecordWidth);
  const int64_t nKeyEnd =
      rs.rec.layout.iClassFmt + rs.rec.classFmtOffsets[k] + int64_t{8} * ((nKey + 7) / 8);
  entry.levels.reset(nKey, nKeyEnd <= rs.rec.layout.nLength);
  design.aClassVar.push_back(entry);
  return static_cast<int32_t>(design.aClassVar.size() - 1);
}

// The columns of CLASS effect e for every combination of its variables' levels: the
// levelization's coding of each combination (zlevpar), the other variables' current levels and
// the effect's product put back afterwards.
bool class_effect_table(levelize::LevelizeInput& input, int32_t e, DirectClassEffect& table,
                        std::vector<double>& aClassTable) {
  effects::LevModel& model = *input.pModel;
  const effects::GlmEffect& effect = model.glmEffects[e];
  int64_t nCombination = 1;
  for (int32_t i = 0; i < effect.classCount; ++i) {
    const int32_t nLevel = model.classVars[effect.classArray[i]].levelCount;
    if (nLevel <= 0) return false;
    table.aRadix.push_back(nLevel);
    nCombination *= nLevel;
    if (nCombination > kMostCombinations) return false;
  }
  table.firstColumn = effect.firstColumn;
  table.nColumn = effect.columnCount;
  table.nVar = effect.classCount;
  table.iFirstVar = table.aVar.front();
  table.nTableAt = static_cast<int64_t>(aClassTable.size());
  aClassTable.resize(aClassTable.size() + static_cast<size_t>(nCombination * table.nColumn), 0.0);
  std::vector<int32_t> aSaved(static_cast<size_t>(effect.classCount));
  for (int32_t i = 0; i < effect.classCount; ++i) {
    aSaved[static_cast<size_t>(i)] = input.aClassLevel[effect.classArray[i]];
  }
  const double savedProduct = model.effectCells != nullptr ? model.effectCells[e].product : 1.0;
  if (model.effectCells != nullptr) model.effectCells[e].product = 1.0;
  bool bDefined = true;
  for (int64_t c = 0; c < nCombination && bDefined; ++c) {
    int64_t rest = c;
    for (int32_t i = effect.classCount - 1; i >= 0; --i) {
      const int32_t radix = table.aRadix[static_cast<size_t>(i)];
      input.aClassLevel[effect.classArray[i]] = static_cast<int32_t>(rest % radix);
      rest /= radix;
    }
    double* pSegment = aClassTable.data() + table.nTableAt + c * table.nColumn;
    if (levelize::zlevpar(&input, e, pSegment) < 0) bDefined = false;
  }
  for (int32_t i = 0; i < effect.classCount; ++i) {
    input.aClassLevel[effect.classArray[i]] = aSaved[static_cast<size_t>(i)];
  }
  if (model.effectCells != nullptr) model.effectCells[e].product = savedProduct;
  return bDefined;
}

}  // namespace

void TextLevels::reset(int32_t nKey, bool bWholeWords) {
  nKey_ = nKey;
  nWord_ = (nKey + 7) / 8;
  bWholeWords_ = bWholeWords;
  const int32_t nTail = nKey % 8;
  tailMask_ = nTail == 0 ? ~uint64_t{0} : (uint64_t{1} << (8 * nTail)) - 1;
  aKey_.clear();
  aHash_.clear();
  aLevel_.clear();
  aSlot_.assign(64, -1);
  nShift_ = 58;
}

uint64_t TextLevels::hash(const char* pKey, uint64_t* aWord) const {
  if (bWholeWords_ && nWord_ > 0) {
    for (int32_t i = 0; i < nWord_; ++i)
      std::memcpy(aWord + i, pKey + 8 * static_cast<ptrdiff_t>(i), 8);
    aWord[nWord_ - 1] &= tailMask_;
  } else {
    const int32_t nFull = nKey_ / 8;
    for (int32_t i = 0; i < nFull; ++i)
      std::memcpy(aWord + i, pKey + 8 * static_cast<ptrdiff_t>(i), 8);
    if (nFull < nWord_) {
      uint64_t tail = 0;
      for (int32_t b = 8 * nFull; b < nKey_; ++b) {
        tail |= static_cast<uint64_t>(static_cast<unsigned char>(pKey[b])) << (8 * (b - 8 * nFull));
      }
      aWord[nFull] = tail;
    }
  }
  uint64_t h = kHashStart;
  for (int32_t i = 0; i < nWord_; ++i) h = hash_step(h, aWord[i]);
  return h;
}

int32_t TextLevels::find_words(const char* pKey) const {
  const auto mask = static_cast<uint64_t>(aSlot_.size() - 1);
  uint64_t aWord[kWords];
  for (uint64_t i = hash(pKey, aWord) >> nShift_;; i = (i + 1) & mask) {
    const int32_t e = aSlot_[i];
    if (e < 0) return kNotMet;
    const uint64_t* pEntry = aKey_.data() + static_cast<ptrdiff_t>(e) * nWord_;
    int32_t w = 0;
    while (w < nWord_ && pEntry[w] == aWord[w]) ++w;
    if (w == nWord_) return aLevel_[static_cast<size_t>(e)];
  }
}

void TextLevels::add(const char* pKey, int32_t level) {
  uint64_t aWord[kWords];
  aHash_.push_back(hash(pKey, aWord));
  aKey_.insert(aKey_.end(), aWord, aWord + nWord_);
  aLevel_.push_back(level);
  const size_t nEntry = aLevel_.size();
  // At most half full: twice the slots, every entry placed again.
  const bool bGrow = 2 * nEntry > aSlot_.size();
  if (bGrow) {
    aSlot_.assign(2 * aSlot_.size(), -1);
    --nShift_;
  }
  const size_t iFirst = bGrow ? 0 : nEntry - 1;
  const auto mask = static_cast<uint64_t>(aSlot_.size() - 1);
  for (size_t e = iFirst; e < nEntry; ++e) {
    uint64_t i = aHash_[e] >> nShift_;
    while (aSlot_[i] >= 0) i = (i + 1) & mask;
    aSlot_[i] = static_cast<int32_t>(e);
  }
}

bool direct_class_effects(record::RunState& rs, int32_t p, DirectDesign& design) {
  levelize::LevelizeInput& input = current_input(rs, p);
  const effects::LevModel& model = *input.pModel;
  const int32_t kOwn = rs.vars.classIndex[p];
  const int32_t* aUsed = rs.methods.classUsedByModel.empty()
                             ? nullptr
                             : rs.methods.classUsedByModel[static_cast<size_t>(p)];
  if (model.classVarCount > 0 && (model.classVars == nullptr || input.aClassLevel == nullptr)) {
    return false;
  }
  const int32_t nDelivered =
      rs.methods.curClassCount.empty() ? 0 : rs.methods.curClassCount[static_cast<size_t>(p)];
  if (model.classVarCount > nDelivered) return false;
  for (int32_t k = 0; k < model.classVarCount; ++k) {
    const bool bOwn = k == kOwn;
    if (!bOwn && aUsed != nullptr && aUsed[k] == 0) continue;
    // Weighted levels are the levelization's.
    if (input.aLevelWeight != nullptr && input.aLevelWeight[k] != nullptr) return false;
    const int32_t i = class_entry(rs, model, design, k);
    if (i < 0) return false;
    if (bOwn) {
      design.iOwnClass = i;
    } else {
      design.aClassVar[static_cast<size_t>(i)].bRequired = true;
    }
  }
  // An unknown level of a value to impute ends the run at the first use of the model: that check
  // is the levelization's.
  const bool bRequired = std::any_of(design.aClassVar.begin(), design.aClassVar.end(),
                                     [](const DirectClassVar& v) { return v.bRequired; });
  if (bRequired && first_use(rs) && rs.fit.fillPass == 0) return false;
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    if (effect.classCount == 0 || effect.columnCount <= 0) continue;
    if (effect.contCount != 0 || effect.constructedCount != 0 || effect.firstColumn < 0 ||
        effect.firstColumn + effect.columnCount > model.columnCount) {
      return false;
    }
    DirectClassEffect table;
    for (int32_t i = 0; i < effect.classCount; ++i) {
      const int32_t k = effect.classArray[i];
      if (k == kOwn) return false;
      const int32_t entry = class_entry(rs, model, design, k);
      if (entry < 0) return false;
      design.aClassVar[static_cast<size_t>(entry)].bRequired = true;
      table.aVar.push_back(entry);
    }
    if (!class_effect_table(input, e, table, design.aClassTable)) return false;
    design.aClassEffect.push_back(std::move(table));
  }
  design.aEntryEffect.assign(design.aClassVar.size(), -1);
  design.bOneVarEffects = true;
  for (size_t e = 0; e < design.aClassEffect.size(); ++e) {
    const DirectClassEffect& effect = design.aClassEffect[e];
    int32_t& entryEffect = design.aEntryEffect[static_cast<size_t>(effect.iFirstVar)];
    if (effect.nVar != 1 || entryEffect >= 0) design.bOneVarEffects = false;
    entryEffect = static_cast<int32_t>(e);
  }
  return true;
}

namespace {

// The level of a formatted value the memo has not met: the levelization's look-up of the text
// blank-padded to the model's width, then recorded. Apart, so that the callers' frames stay
// small.
[[gnu::noinline]] int32_t new_level(const DirectClassVar& var, const char* pKey) {
  char aText[kMostWidth];
  std::memset(aText, ' ', static_cast<size_t>(var.nModelWidth));
  std::memcpy(aText, pKey, static_cast<size_t>(var.levels.key_width()));
  const int32_t level = levelize::zlevlwh(nullptr, var.pVar, aText);
  var.levels.add(pKey, level);
  return level;
}

// The level of a formatted value, from the memo where it has met the text.
inline int32_t level_of(const DirectClassVar& var, const char* pKey) {
  const int32_t level = var.levels.find(pKey);
  if (level == TextLevels::kNotMet) [[unlikely]]
    return new_level(var, pKey);
  return level;
}

// The level of held record iRec's value (its values at pValues): by its text's index where the
// design knows it, else from the memo.
inline int32_t record_level(const DirectClassVar& var, const char* pValues, int64_t iRec) {
  if (var.pTextId != nullptr && iRec >= 0) {
    const auto iText = static_cast<size_t>(var.pTextId[iRec]);
    if (iText < var.aLevelOfText.size()) [[likely]]
      return var.aLevelOfText[iText];
  }
  return level_of(var, pValues + var.nTextAt);
}

// A few columns: copied in place (a library call costs more).
inline void copy_columns(const double* pFrom, int32_t nColumn, double* pTo) {
  int32_t j = 0;
  for (; j + 4 <= nColumn; j += 4) std::memcpy(pTo + j, pFrom + j, 4 * sizeof(double));
  for (; j + 2 <= nColumn; j += 2) std::memcpy(pTo + j, pFrom + j, 2 * sizeof(double));
  if (j < nColumn) pTo[j] = pFrom[j];
}

}  // namespace

bool direct_levels(const DirectDesign& design, const double* aValues, int32_t* aLevel,
                   int64_t iRec) {
  const char* pValues = reinterpret_cast<const char*>(aValues);
  bool bUsable = true;
  // The entries in locals: the stores into aLevel could otherwise alias them.
  const DirectClassVar* aVar = design.aClassVar.data();
  const size_t nVar = design.aClassVar.size();
  for (size_t i = 0; i < nVar; ++i) {
    const DirectClassVar& var = aVar[i];
    // The formatted value as the values callback gives it: blank-padded to the model's width,
    // cut to the smaller of the two.
    const int32_t level = record_level(var, pValues, iRec);
    aLevel[i] = level;
    if (level < 0 && var.bRequired) bUsable = false;
  }
  return bUsable;
}

bool direct_class_part(const DirectDesign& design, const double* aValues, int32_t* aLevel,
                       double* aRow, int64_t iRec) {
  const char* pValues = reinterpret_cast<const char*>(aValues);
  bool bUsable = true;
  // The design's parts in locals: the stores into aLevel and aRow could otherwise alias them.
  const DirectClassVar* aVar = design.aClassVar.data();
  const int32_t* aEntryEffect = design.aEntryEffect.data();
  const DirectClassEffect* aEffect = design.aClassEffect.data();
  const double* aTable = design.aClassTable.data();
  const size_t nVar = design.aClassVar.size();
  for (size_t i = 0; i < nVar; ++i) {
    const DirectClassVar& var = aVar[i];
    const int32_t level = record_level(var, pValues, iRec);
    aLevel[i] = level;
    // Every variable of an effect is required: a level below 0 leaves the row out.
    if (level < 0) {
      if (var.bRequired) bUsable = false;
      continue;
    }
    const int32_t e = aEntryEffect[i];
    if (e < 0) continue;
    const DirectClassEffect& effect = aEffect[e];
    copy_columns(aTable + effect.nTableAt + int64_t{level} * effect.nColumn, effect.nColumn,
                 aRow + effect.firstColumn);
  }
  return bUsable;
}

void direct_class_columns(const DirectDesign& design, const int32_t* aLevel, double* aRow) {
  // The effects' parts in locals: the stores into aRow could otherwise alias them.
  const DirectClassEffect* aEffect = design.aClassEffect.data();
  const size_t nEffect = design.aClassEffect.size();
  const double* aTable = design.aClassTable.data();
  for (size_t e = 0; e < nEffect; ++e) {
    const DirectClassEffect& effect = aEffect[e];
    int64_t c = aLevel[effect.iFirstVar];
    if (effect.nVar > 1) {
      const int32_t* aVar = effect.aVar.data();
      const int32_t* aRadix = effect.aRadix.data();
      for (int32_t i = 1; i < effect.nVar; ++i) c = c * aRadix[i] + aLevel[aVar[i]];
    }
    copy_columns(aTable + effect.nTableAt + c * effect.nColumn, effect.nColumn,
                 aRow + effect.firstColumn);
  }
}

const HeldClassTexts* held_class_texts(record::RunState& rs, HeldRecords& held, int32_t k) {
  if (k < 0 || held.nRecord <= 0) return nullptr;
  if (held.aClassTexts.size() <= static_cast<size_t>(k)) {
    held.aClassTexts.resize(static_cast<size_t>(k) + 1);
  }
  HeldClassTexts& texts = held.aClassTexts[static_cast<size_t>(k)];
  if (!texts.bMade) {
    texts.bMade = true;
    // The index of every record's text (4 bytes a record) within the step's memory account, as
    // the records are (records held otherwise, as a test's, take none); refused, the designs look
    // the texts up.
    if (held.memory.bytes() > 0 &&
        !held.memory.reserve(static_cast<int64_t>(sizeof(int32_t)) * held.nRecord)) {
      return nullptr;
    }
    const int64_t nTextAt = rs.rec.layout.iClassFmt + rs.rec.classFmtOffsets[k];
    const auto nWidth = static_cast<size_t>(std::max(rs.rec.classFmtWidths[k], 0));
    texts.aId.resize(static_cast<size_t>(held.nRecord));
    std::string zText(nWidth, ' ');
    for (int64_t iRec = 0; iRec < held.nRecord; ++iRec) {
      zText.assign(held.record(iRec) + nTextAt, nWidth);
      const auto [at, bNew] =
          texts.idOfText.try_emplace(zText, static_cast<int32_t>(texts.aText.size()));
      if (bNew) {
        if (texts.aText.size() == kMostHeldTexts) return nullptr;
        texts.aText.push_back(zText);
      }
      texts.aId[static_cast<size_t>(iRec)] = at->second;
    }
    texts.bUsable = true;
  }
  return texts.bUsable ? &texts : nullptr;
}

void held_class_written(record::RunState& rs, int32_t k, const levelize::LevelList& levels,
                        int32_t level) {
  HeldRecords* pHeld = held_records(rs);
  if (pHeld == nullptr || k < 0 || pHeld->aClassTexts.size() <= static_cast<size_t>(k)) return;
  HeldClassTexts& texts = pHeld->aClassTexts[static_cast<size_t>(k)];
  if (!texts.bUsable) return;
  const auto at = reinterpret_cast<uintptr_t>(rs.rec.recordBuffer.data());
  const auto first = reinterpret_cast<uintptr_t>(pHeld->record(0));
  if (at < first || at >= first + static_cast<uintptr_t>(pHeld->nRecord * pHeld->nLength)) {
    // A write the text indexes do not follow: the kept crossproducts cannot either.
    forget_kept_products(*pHeld);
    return;
  }
  const auto iRec = static_cast<size_t>((at - first) / static_cast<uintptr_t>(pHeld->nLength));
  if (texts.pWriterLevels != &levels) {
    texts.pWriterLevels = &levels;
    texts.aIdOfLevel.assign(static_cast<size_t>(std::max(levels.nLevel, 0)), -1);
  }
  int32_t* pId =
      level >= 0 && level < levels.nLevel ? &texts.aIdOfLevel[static_cast<size_t>(level)] : nullptr;
  const auto nWidth = static_cast<size_t>(std::max(rs.rec.classFmtWidths[k], 0));
  const char* pText =
      rs.rec.recordBuffer.data() + rs.rec.layout.iClassFmt + rs.rec.classFmtOffsets[k];
  // The index the level wrote last, when the record holds that text.
  int32_t iText = pId != nullptr ? *pId : -1;
  if (iText < 0 ||
      std::memcmp(texts.aText[static_cast<size_t>(iText)].data(), pText, nWidth) != 0) {
    std::string zText(pText, nWidth);
    const auto [found, bNew] =
        texts.idOfText.try_emplace(zText, static_cast<int32_t>(texts.aText.size()));
    if (bNew) texts.aText.push_back(std::move(zText));
    iText = found->second;
    if (pId != nullptr) *pId = iText;
  }
  // The kept crossproducts move while the index still names the record's old text.
  if (!pHeld->aKept.empty()) {
    move_kept_class(*pHeld, texts, rs.rec.layout, k, static_cast<int64_t>(iRec), iText);
  }
  texts.aId[iRec] = iText;
}

namespace {

// The design's table of its CLASS part by combination of text indexes (HeldClassCombos), when
// every CLASS effect is of one variable, every variable reads its levels by text index and the
// table is small enough.
void make_held_combos(DirectDesign& design) {
  HeldClassCombos& combos = design.combos;
  combos = HeldClassCombos{};
  if (!design.bOneVarEffects || design.aClassEffect.empty()) return;
  int64_t nCombination = 1;
  for (const DirectClassVar& var : design.aClassVar) {
    const auto nText = static_cast<int32_t>(var.aLevelOfText.size());
    if (var.pTextId == nullptr || nText == 0) return;
    combos.aRadix.push_back(nText);
    nCombination *= nText;
    if (nCombination > kMostHeldCombos) return;
  }
  int32_t iFirst = design.aClassEffect.front().firstColumn;
  int32_t iEnd = iFirst;
  for (const DirectClassEffect& effect : design.aClassEffect) {
    iFirst = std::min(iFirst, effect.firstColumn);
    iEnd = std::max(iEnd, effect.firstColumn + effect.nColumn);
  }
  if (nCombination * (iEnd - iFirst) > kMostHeldComboColumns) return;
  combos.iFirstColumn = iFirst;
  combos.nColumn = iEnd - iFirst;
  const size_t nVar = design.aClassVar.size();
  combos.aLevel.resize(static_cast<size_t>(nCombination) * nVar);
  combos.aUsable.resize(static_cast<size_t>(nCombination));
  combos.aColumns.assign(static_cast<size_t>(nCombination * combos.nColumn), 0.0);
  for (int64_t c = 0; c < nCombination; ++c) {
    int32_t* pLevel = combos.aLevel.data() + c * static_cast<int64_t>(nVar);
    double* pColumns = combos.aColumns.data() + c * combos.nColumn;
    bool bUsable = true;
    int64_t rest = c;
    for (size_t i = nVar; i-- > 0;) {
      const int32_t radix = combos.aRadix[i];
      const DirectClassVar& var = design.aClassVar[i];
      const int32_t level = var.aLevelOfText[static_cast<size_t>(rest % radix)];
      rest /= radix;
      pLevel[i] = level;
      // As direct_class_part: a level below 0 writes no columns and leaves out a row that
      // requires it.
      if (level < 0) {
        if (var.bRequired) bUsable = false;
        continue;
      }
      const int32_t e = design.aEntryEffect[i];
      if (e < 0) continue;
      const DirectClassEffect& effect = design.aClassEffect[static_cast<size_t>(e)];
      std::copy_n(design.aClassTable.data() + effect.nTableAt + int64_t{level} * effect.nColumn,
                  effect.nColumn, pColumns + (effect.firstColumn - iFirst));
    }
    combos.aUsable[static_cast<size_t>(c)] = bUsable ? 1 : 0;
  }
  combos.bReady = true;
}

}  // namespace

void bind_held_texts(record::RunState& rs, HeldRecords& held, DirectDesign& design) {
  for (DirectClassVar& var : design.aClassVar) {
    const HeldClassTexts* pTexts = held_class_texts(rs, held, var.k);
    if (pTexts == nullptr) continue;
    var.pTextId = pTexts->aId.data();
    var.aLevelOfText.clear();
    follow_held_texts(*pTexts, var);
  }
  make_held_combos(design);
}

void follow_held_texts(const HeldClassTexts& texts, DirectClassVar& var) {
  for (size_t i = var.aLevelOfText.size(); i < texts.aText.size(); ++i) {
    // The text read as the record holds it: the memo's key may read whole words past it.
    std::string zPadded = texts.aText[i];
    zPadded.resize(zPadded.size() + 8, ' ');
    var.aLevelOfText.push_back(level_of(var, zPadded.data()));
  }
}

}  // namespace sequential
