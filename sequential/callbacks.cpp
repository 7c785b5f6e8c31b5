// The data-access callbacks of the sequential methods' levelization inputs: they read the
// current input utility file of the passes one ObservationRecord at a time and hand the
// levelization the values a model at the current position may use (the current count maps), in
// analysis order. Also the record helpers of sequential.h that the models share.

#include "sequential/callbacks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "normal/data_input.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/observation_record.h"
#include "sequential/held_records.h"
#include "sequential/mnar_hooks.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

record::RunState& run_of(levelize::LevelizeInput* pInput) {
  return *static_cast<record::RunState*>(pInput->pUserData);
}

// The out-area of each letter of a request (null when the letter is absent or not wanted).
struct OutAreas {
  double* y = nullptr;
  double* w = nullptr;
  double* f = nullptr;
  double* z = nullptr;
  double* u = nullptr;
  levelize::LevRawText* b = nullptr;
  char** c = nullptr;
};

OutAreas areas_of(const char* zRequest, void* const* aOut) {
  OutAreas a;
  int i = 0;
  for (const char* q = zRequest; q != nullptr && *q != '\0'; ++q) {
    void* pOut = nullptr;
    switch (*q) {
      case 'y':
      case 'w':
      case 'f':
      case 'z':
      case 'u':
      case 'b':
      case 'c':
        pOut = aOut[i++];
        break;
      default:
        continue;  // not a letter of ours: it takes no out-area
    }
    switch (*q) {
      case 'y':
        a.y = static_cast<double*>(pOut);
        break;
      case 'w':
        a.w = static_cast<double*>(pOut);
        break;
      case 'f':
        a.f = static_cast<double*>(pOut);
        break;
      case 'z':
        a.z = static_cast<double*>(pOut);
        break;
      case 'u':
        a.u = static_cast<double*>(pOut);
        break;
      case 'b':
        a.b = static_cast<levelize::LevRawText*>(pOut);
        break;
      default:
        a.c = static_cast<char**>(pOut);
        break;
    }
  }
  return a;
}

// The counts of the current position's model.
struct Counts {
  int32_t p, nk, nc, nch, nn;
};
Counts counts_of(const record::RunState& rs) {
  const record::RunMethods& m = rs.methods;
  const int32_t p = rs.fit.currentPosition;
  auto at = [&](std::span<int32_t> a) { return a.empty() ? 0 : a[static_cast<size_t>(p)]; };
  return {p, at(m.curContCount), at(m.curClassCount), at(m.curCharClassCount),
          at(m.curNumClassCount)};
}

// The formatted width of CLASS index k as the model knows it (the record's when the model has no
// such variable), and as the record holds it.
int32_t model_width(const record::RunState& rs, int32_t k) {
  const effects::LevModel& model = rs.methods.levModelCurrent[rs.fit.currentPosition];
  if (k < model.classVarCount && model.classVars != nullptr && model.classVars[k].width > 0) {
    return model.classVars[k].width;
  }
  return rs.rec.classFmtWidths[k];
}

const char* class_text(const record::RunState& rs, const char* pRec, int32_t k) {
  return pRec + rs.rec.layout.iClassFmt + rs.rec.classFmtOffsets[k];
}
const char* raw_text(const record::RunState& rs, const char* pRec, int32_t i) {
  return pRec + rs.rec.layout.iCharClass + rs.rec.charClassOffsets[i];
}

// The common part of the values routines: y, w, f, z as vupxval fills them.
void fill_numbers(record::RunState& rs, const Counts& n, const OutAreas& a) {
  char* pRec = record_buffer(rs);
  const record::RecordLayout& layout = rs.rec.layout;
  if (a.y != nullptr) {
    const int32_t c = rs.vars.contIndex[n.p];
    *a.y = c >= 0 ? layout.values(pRec)[c] : host::kMissing;
  }
  if (a.w != nullptr) *a.w = layout.weight(pRec);
  if (a.f != nullptr) *a.f = layout.freq(pRec);
  if (a.z != nullptr) std::copy_n(layout.values(pRec), n.nk, a.z);
}

// Moves entry `at` of an array of n items to its end (vupcval).
template <typename T>
void move_last(T* a, int32_t n, int32_t at) {
  if (at < 0 || at >= n) return;
  T saved = a[at];
  for (int32_t i = at; i + 1 < n; ++i) a[i] = a[i + 1];
  a[n - 1] = saved;
}

// Where entry i of n goes when entry iOwn (the variable being imputed, -1 for none) moves last.
int32_t moved_last(int32_t i, int32_t iOwn, int32_t n) {
  if (iOwn < 0 || iOwn >= n) return i;
  return i == iOwn ? n - 1 : (i > iOwn ? i - 1 : i);
}

// The formatted CLASS values of the record into the model's text areas, each blank-padded to its
// variable's width in the model and cut to the smaller of that and the record's width; kOwn (or
// -1) is moved last. A moved text keeps its own variable's width, not that of the place it
// moves to.
void copy_class_texts(const record::RunState& rs, const char* pRec, int32_t nc, int32_t kOwn,
                      char* const* aText) {
  for (int32_t k = 0; k < nc; ++k) {
    const int32_t kTo = moved_last(k, kOwn, nc);
    const int32_t nWidth = model_width(rs, k);
    std::memset(aText[kTo], ' ', static_cast<size_t>(nWidth));
    std::memcpy(aText[kTo], class_text(rs, pRec, k),
                static_cast<size_t>(std::min(nWidth, rs.rec.classFmtWidths[k])));
  }
}

}  // namespace

// ---- The callbacks ------------------------------------------------------------------------

int vupxini(levelize::LevelizeInput* pInput) {
  record::RunState& rs = run_of(pInput);
  // A worker's handles are 0: it reads held records only.
  if (rs.files.seqCurrentFile != 0) host::xcpoint(rs.files.seqCurrentFile, host::kUtilityRewind);
  rs.methods.seqRecordCounter = 0;
  rs.methods.mnarRecordTaken = 0;
  return 0;
}

int vupxnxt(levelize::LevelizeInput* pInput) {
  record::RunState& rs = run_of(pInput);
  record::RunMethods& m = rs.methods;
  HeldRecords* pHeld = held_records(rs);
  for (;;) {
    if (++m.seqRecordCounter > rs.stats.keptCount) return 0;
    if (pHeld != nullptr) {
      // The record is read and rewritten where it is held.
      rs.rec.recordBuffer = {pHeld->record(m.seqRecordCounter - 1),
                             static_cast<size_t>(pHeld->nLength)};
    } else if (host::xcread(rs.files.seqCurrentFile, record_buffer(rs),
                            static_cast<int>(rs.rec.recordLength)) != 0) {
      return 0;
    }
    if (!m.mnarSelectActive) return 1;
    if (const int selected = vupmobs(rs, rs.fit.currentPosition); selected != 0) {
      m.mnarRecordTaken = 1;
      return selected;
    }
  }
}

int vupxval(levelize::LevelizeInput* pInput, const char* zRequest, void* const* aOut) {
  record::RunState& rs = run_of(pInput);
  const Counts n = counts_of(rs);
  const OutAreas a = areas_of(zRequest, aOut);
  const char* pRec = record_buffer(rs);
  fill_numbers(rs, n, a);
  if (a.u != nullptr) std::copy_n(rs.rec.layout.num_class(pRec), n.nn, a.u);
  if (a.b != nullptr) {
    for (int32_t i = 0; i < n.nch; ++i) {
      const int32_t nLength = rs.rec.charClassLengths[i];
      std::memset(a.b[i].pText, ' ', static_cast<size_t>(nLength));
      std::memcpy(a.b[i].pText, raw_text(rs, pRec, i), static_cast<size_t>(nLength));
    }
  }
  if (a.c != nullptr) copy_class_texts(rs, pRec, n.nc, -1, a.c);
  return 1;
}

int vupcval(levelize::LevelizeInput* pInput, const char* zRequest, void* const* aOut) {
  record::RunState& rs = run_of(pInput);
  const Counts n = counts_of(rs);
  const OutAreas a = areas_of(zRequest, aOut);
  const char* pRec = record_buffer(rs);
  fill_numbers(rs, n, a);
  const int32_t p = n.p;
  if (a.u != nullptr) {
    std::copy_n(rs.rec.layout.num_class(pRec), n.nn, a.u);
    if (rs.vars.numClassIndex[p] >= 0) {
      const int32_t* aNumber = rs.vars.numClassVarNumbers.data();
      const int32_t* pAt = std::find(aNumber, aNumber + n.nn, rs.vars.varNumbers[p]);
      move_last(a.u, n.nn, static_cast<int32_t>(pAt - aNumber));
    }
  }
  if (a.b != nullptr) {
    const int32_t iOwn = rs.vars.charClassIndex[p];
    for (int32_t i = 0; i < n.nch; ++i) {
      levelize::LevRawText& target = a.b[moved_last(i, iOwn, n.nch)];
      const int32_t nLength = std::max(target.nLength, 0);
      std::memset(target.pText, ' ', static_cast<size_t>(nLength));
      std::memcpy(target.pText, raw_text(rs, pRec, i),
                  static_cast<size_t>(std::min(nLength, rs.rec.charClassLengths[i])));
    }
  }
  if (a.c != nullptr) copy_class_texts(rs, pRec, n.nc, rs.vars.classIndex[p], a.c);
  return 1;
}

int vupeval(levelize::LevelizeInput* pInput, const char* zRequest, void* const* aOut) {
  record::RunState& rs = run_of(pInput);
  const Counts n = counts_of(rs);
  const OutAreas a = areas_of(zRequest, aOut);
  const char* pRec = record_buffer(rs);
  fill_numbers(rs, n, a);
  if (a.u != nullptr) std::copy_n(rs.rec.layout.num_class(pRec), n.nn, a.u);
  if (a.b != nullptr) {
    for (int32_t i = 0; i < n.nch; ++i) {
      const int32_t nLength = std::min(std::max(a.b[i].nLength, 0), rs.rec.charClassLengths[i]);
      std::memcpy(a.b[i].pText, raw_text(rs, pRec, i), static_cast<size_t>(nLength));
    }
  }
  if (a.c != nullptr) {
    for (int32_t k = 0; k < n.nc; ++k) {
      std::memcpy(a.c[k], class_text(rs, pRec, k), static_cast<size_t>(rs.rec.classFmtWidths[k]));
    }
  }
  return 1;
}

int vuplist(record::RunState& rs, int32_t* pCont, int32_t* pNumClass, int32_t* pChar,
            int32_t* pClass) {
  const record::RunVariables& vars = rs.vars;
  auto map = [&](int32_t* pSlot, std::span<int32_t> aIndex) {
    if (pSlot == nullptr) return;
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      if (vars.varNumbers[p] == *pSlot) {
        *pSlot = aIndex[p];
        return;
      }
    }
  };
  map(pCont, vars.contIndex);
  map(pNumClass, vars.numClassIndex);
  map(pChar, vars.charClassIndex);
  map(pClass, vars.classIndex);
  return 0;
}

void install_callbacks(record::RunState& rs, levelize::LevelizeInput& input) {
  input.init = &vupxini;
  input.next = &vupxnxt;
  input.values = &vupxval;
  input.pUserData = &rs;
}

// ---- Record helpers (sequential.h) ----------------------------------------------------------

double& record_value(record::RunState& rs, int32_t p) {
  return rs.rec.layout.values(record_buffer(rs))[rs.vars.contIndex[p]];
}

double record_weight(record::RunState& rs) {
  return rs.rec.layout.weight(record_buffer(rs));
}

double record_freq(record::RunState& rs) {
  return rs.rec.layout.freq(record_buffer(rs));
}

void begin_records(record::RunState& rs, int32_t p) {
  rs.fit.currentPosition = p;
  levelize::LevelizeInput& input = current_input(rs, p);
  input.init(&input);
}

bool next_record(record::RunState& rs, int32_t p) {
  levelize::LevelizeInput& input = current_input(rs, p);
  return input.next(&input) != 0;
}

bool write_record(record::RunState& rs, host::Handle hFile) {
  // A held record is already in its place.
  if (const HeldRecords* pHeld = held_records(rs); pHeld != nullptr && hFile == pHeld->hOut) {
    return true;
  }
  return host::xcwrite(hFile, record_buffer(rs), static_cast<int>(rs.rec.recordLength)) >= 0;
}

bool fcs_flag_set(record::RunState& rs, int32_t p) {
  record::RunRecords& rec = rs.rec;
  if (const HeldRecords* pHeld = held_records(rs); pHeld != nullptr) {
    return pHeld->flag(rs.methods.seqRecordCounter - 1, p);
  }
  if (host::xcread(rs.files.fileFcs, rec.fcsFlagRecord.data(),
                   static_cast<int>(rec.fcsFlagLength)) != host::kUtilityOk) {
    return false;
  }
  return record::FcsFlagRecord::flag(rec.fcsFlagRecord.data(), p);
}

DesignRead read_design(record::RunState& rs, int32_t p, double* aRow, bool bWantY) {
  levelize::LevelizeInput& input = current_input(rs, p);
  const effects::LevModel& model = *input.pModel;
  DesignRead r{};
  r.y = host::kMissing;
  r.status = levelize::zlevrgd(&input, bWantY ? &r.y : nullptr, &r.w, &r.f);
  // The levelization reads the position's own value among the model's continuous variables; a
  // missing one is not a missing covariate. The class levels of the variables the model uses
  // decide: a missing or unknown level leaves the record out (no row is built from it).
  r.bUsable = true;
  const int32_t* aUsed = rs.methods.classUsedByModel.empty()
                             ? nullptr
                             : rs.methods.classUsedByModel[static_cast<size_t>(p)];
  const int32_t kOwn = rs.vars.classIndex[p];
  for (int32_t k = 0; k < model.classVarCount; ++k) {
    if (k == kOwn) continue;
    const bool bUsed = aUsed == nullptr || aUsed[k] != 0;
    if (!bUsed || input.aClassLevel[k] >= 0) continue;
    r.bUsable = false;
    if (!normal::record_missing(rs, record_buffer(rs), rs.vars.classVar[k])) r.bUnknownClass = true;
  }
  if (r.bUsable) {
    if (levelize::zlevrgx(&input, nullptr, nullptr, aRow) < 0) r.bUsable = false;
  }
  if (r.bUsable && record::wzmisn(aRow, model.columnCount) != 0) r.bUsable = false;
  if (!r.bUsable) std::fill_n(aRow, model.columnCount, 0.0);
  return r;
}

DirectDesign direct_design(record::RunState& rs, int32_t p) {
  const levelize::LevelizeInput& input = current_input(rs, p);
  const effects::LevModel& model = *input.pModel;
  DirectDesign d;
  if ((model.flags & effects::kLevFullRank) == 0 || model.constructedCount != 0 ||
      model.usageMask != nullptr || model.lagTablesReady != 0 || input.rowHook != nullptr ||
      input.values != &vupxval) {
    return d;
  }
  // A CLASS variable the model holds but does not use still leaves a record with a missing
  // level out (read_design): only a model that holds none, or says which it uses, qualifies.
  const int32_t* aUsed = rs.methods.classUsedByModel.empty()
                             ? nullptr
                             : rs.methods.classUsedByModel[static_cast<size_t>(p)];
  bool bClass = false;
  for (int32_t k = 0; k < model.classVarCount; ++k) {
    if (k == rs.vars.classIndex[p]) continue;
    if (aUsed == nullptr || aUsed[k] != 0) bClass = true;
  }
  if (bClass || model.classVarCount > 0) {
    // The CLASS effects and levels (class_design.cpp).
    if (!direct_class_effects(rs, p, d)) return DirectDesign{};
  }
  d.aStart.push_back(0);
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    if (effect.constructedCount != 0) return DirectDesign{};
    if (effect.classCount != 0) continue;  // a CLASS effect
    if (effect.columnCount <= 0) continue;
    if (effect.columnCount != 1 || effect.firstColumn < 0 ||
        effect.firstColumn >= model.columnCount) {
      return DirectDesign{};
    }
    for (int32_t i = 0; i < effect.contCount; ++i) {
      const int32_t j = effect.contList[i];
      if (j < 0 || j >= model.contVarCount || model.contVars[j].descriptor == nullptr) {
        return DirectDesign{};
      }
      d.aFactor.push_back(j);
    }
    d.aColumn.push_back(effect.firstColumn);
    d.aStart.push_back(static_cast<int32_t>(d.aFactor.size()));
  }
  d.nColumn = model.columnCount;
  d.bDirect = true;
  d.bSingle = true;
  for (size_t e = 0; e + 1 < d.aStart.size(); ++e) {
    const int32_t nFactor = d.aStart[e + 1] - d.aStart[e];
    if (nFactor > 1) d.bSingle = false;
    d.aSingle.push_back(nFactor == 1 ? d.aFactor[static_cast<size_t>(d.aStart[e])] : -1);
  }
  std::vector<char> aCovered(static_cast<size_t>(d.nColumn), 0);
  for (int32_t column : d.aColumn) aCovered[static_cast<size_t>(column)] = 1;
  for (const DirectClassEffect& effect : d.aClassEffect) {
    std::fill_n(aCovered.begin() + effect.firstColumn, effect.nColumn, 1);
  }
  d.bCovers = std::find(aCovered.begin(), aCovered.end(), 0) == aCovered.end();
  if (HeldRecords* pHeld = held_records(rs); pHeld != nullptr && !d.aClassVar.empty()) {
    bind_held_texts(rs, *pHeld, d);
  }
  return d;
}

namespace {

// The continuous columns of a design of single factors gathered into aRow (an intercept's 1
// where the effect has no variable), after its CLASS part: whether the row can be used, given
// whether its CLASS part can (bUsable); the row zeroed when it cannot.
bool gather_single_columns(const DirectDesign& design, const double* aValues, double* aRow,
                           bool bUsable) {
  const int32_t* aColumn = design.aColumn.data();
  const int32_t* aSingle = design.aSingle.data();
  const size_t nEffect = design.aColumn.size();
  for (size_t e = 0; e < nEffect; ++e) {
    const int32_t j = aSingle[e];
    const double x = j < 0 ? 1.0 : aValues[j];
    bUsable &= !std::isnan(x);
    aRow[aColumn[e]] = x;
  }
  if (!bUsable) std::fill_n(aRow, design.nColumn, 0.0);
  return bUsable;
}

// direct_row for held record iRec of a design of one-variable CLASS effects and single factors
// whose combinations are ready (design.combos), the levels not wanted: the CLASS span copied
// from the record's combination, then the continuous columns gathered. False, with nothing
// written, when a text index is beyond those the table knows (direct_row then builds the row);
// else whether the row can be used in *pbUsable (the row zeroed when it cannot).
bool held_combo_row(const DirectDesign& design, const double* aValues, double* aRow, int64_t iRec,
                    bool* pbUsable) {
  const HeldClassCombos& combos = design.combos;
  int64_t iCombo = 0;
  if (!held_combo_of(design, iRec, &iCombo)) [[unlikely]]
    return false;
  if (!design.bCovers) std::fill_n(aRow, design.nColumn, 0.0);
  const double* pCombo = combos.aColumns.data() + iCombo * combos.nColumn;
  double* pSpan = aRow + combos.iFirstColumn;
  for (int32_t i = 0; i < combos.nColumn; ++i) pSpan[i] = pCombo[i];
  *pbUsable = gather_single_columns(design, aValues, aRow,
                                    combos.aUsable[static_cast<size_t>(iCombo)] != 0);
  return true;
}

}  // namespace

bool direct_row(const DirectDesign& design, const double* aValues, double* aRow, int64_t iRec) {
  if (design.aClassVar.empty()) return direct_row(design, aValues, aRow, nullptr);
  bool bUsable = false;
  if (iRec >= 0 && design.bOneVarEffects && design.bSingle && design.combos.bReady &&
      held_combo_row(design, aValues, aRow, iRec, &bUsable)) {
    return bUsable;
  }
  // The levels of a few CLASS variables on the stack (no thread-local look-up per row).
  constexpr size_t kLevelsOnStack = 32;
  if (design.aClassVar.size() <= kLevelsOnStack) {
    std::array<int32_t, kLevelsOnStack> aOnStack;
    return direct_row(design, aValues, aRow, aOnStack.data(), iRec);
  }
  thread_local std::vector<int32_t> aLevel;
  aLevel.resize(design.aClassVar.size());
  return direct_row(design, aValues, aRow, aLevel.data(), iRec);
}

bool direct_row(const DirectDesign& design, const double* aValues, double* aRow, int32_t* aLevel,
                int64_t iRec) {
  const size_t nEffect = design.aColumn.size();
  // The design's parts in locals: the stores into aRow could otherwise alias them.
  const int32_t* aColumn = design.aColumn.data();
  if (design.bOneVarEffects && design.bSingle) {
    // The CLASS columns with the levels in one walk, then the continuous columns (a gather):
    // the columns of the effects are apart, so the order leaves the same row.
    if (!design.bCovers) std::fill_n(aRow, design.nColumn, 0.0);
    bool bUsable = false;
    if (iRec < 0 || !design.combos.bReady ||
        !held_class_part(design, iRec, aLevel, aRow, &bUsable)) {
      bUsable = direct_class_part(design, aValues, aLevel, aRow, iRec);
    }
    return gather_single_columns(design, aValues, aRow, bUsable);
  }
  if (!design.aClassVar.empty() && !direct_levels(design, aValues, aLevel, iRec)) {
    std::fill_n(aRow, design.nColumn, 0.0);
    return false;
  }
  if (!design.bCovers) std::fill_n(aRow, design.nColumn, 0.0);
  if (design.bSingle) {
    // A product of one factor is the factor itself (1 x x = x exactly).
    const int32_t* aSingle = design.aSingle.data();
    bool bMissing = false;
    for (size_t e = 0; e < nEffect; ++e) {
      const int32_t j = aSingle[e];
      const double x = j < 0 ? 1.0 : aValues[j];
      bMissing |= std::isnan(x);
      aRow[aColumn[e]] = x;
    }
    if (bMissing) std::fill_n(aRow, design.nColumn, 0.0);
    if (!bMissing) direct_class_columns(design, aLevel, aRow);
    return !bMissing;
  }
  for (size_t e = 0; e < nEffect; ++e) {
    double product = 1;
    for (int32_t i = design.aStart[e]; i < design.aStart[e + 1]; ++i) {
      const double x = aValues[design.aFactor[static_cast<size_t>(i)]];
      if (std::isnan(x)) {
        std::fill_n(aRow, design.nColumn, 0.0);
        return false;
      }
      product *= x;
    }
    aRow[design.aColumn[e]] = product;
  }
  direct_class_columns(design, aLevel, aRow);
  return true;
}

void vupclev(record::RunState& rs, levelize::LevelizeInput& input, int32_t p) {
  const effects::LevModel& model = *input.pModel;
  const int32_t* aUsed = rs.methods.classUsedByModel.empty()
                             ? nullptr
                             : rs.methods.classUsedByModel[static_cast<size_t>(p)];
  const char* pRec = record_buffer(rs);
  for (int32_t k = 0; k < model.classVarCount; ++k) {
    if (k == rs.vars.classIndex[p] || (aUsed != nullptr && aUsed[k] == 0)) continue;
    if (input.aClassLevel[k] >= 0) continue;
    // The formatted value, left-justified on a copy of at most 256 characters.
    char aText[256];
    const int32_t nWidth = std::min(rs.rec.classFmtWidths[k], 256);
    std::memcpy(aText, class_text(rs, pRec, k), static_cast<size_t>(nWidth));
    int nText = 0, iOffset = 0;
    record::wzstjls(aText, nWidth, 'L', &nText, &iOffset);
    const int32_t pClass = rs.vars.classVar[k];
    const int number = mnar_has_selection(rs, p)
                           ? msg::impute::kClassVariableImputationModelNotAmongModelobsLevels
                           : msg::impute::kClassVariableImputationModelNotAmongFittedLevels;
    record::log_message(msg::impute::kSet, number,
                        {position_name(rs, pClass), position_name(rs, p),
                         host::MsgArg::name(aText, nText), position_name(rs, p)});
    record::exit_run(host::ExitCode::kStatementOrData);
    return;
  }
}

}  // namespace sequential
