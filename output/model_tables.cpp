// The per-variable model tables of the sequential methods (DETAILS): one table per imputed
// variable with one row per model parameter and one column per imputation holding the value
// drawn for it (and, with MONOTONE, the observed-data estimate). The data object is declared
// anew for every table, since its columns follow the variable's model.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "effects/lev_model.h"
#include "host/values.h"
#include "levelize/levelize.h"
#include "output/model_tables.h"
#include "output/rpx.h"
#include "sequential/model_table.h"

namespace output {

namespace {

int trimmed(const char* z) {
  int n = z == nullptr ? 0 : static_cast<int>(std::strlen(z));
  while (n > 0 && z[n - 1] == ' ') --n;
  return n;
}

const effects::LevModel& model_of(const RunState& rs, int32_t v) {
  return rs.methods.levModelCurrent[v];
}

ColumnSpec variable_spec(const RunState& rs, int32_t p, const char* zGroup) {
  const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
  return {ref.zName, ref.nLen, literal_text(ref.zName, ref.nLen), zGroup};
}

bool is_char_class(const RunState& rs, int32_t p) {
  return rs.vars.charClassIndex[static_cast<size_t>(p)] >= 0;
}

int32_t char_length(const RunState& rs, int32_t p) {
  return rs.rec.charClassLengths[static_cast<size_t>(rs.vars.charClassIndex[p])];
}

void add_name_columns(RunState& rs, HostObject* pObject) {
  record::RowBuffer& row = rs.out.rowBuffer;
  add_char_column(pObject, {"ImpVar", 6}, row.nameText, sizeof row.nameText, row.nameWidth);
  add_char_column(pObject, {"Effect", 6}, row.effectText, sizeof row.effectText, row.effectWidth);
}

void add_obs_column(RunState& rs, HostObject* pObject) {
  add_double_column(pObject, {"ObsVal", 6}, &rs.out.rowBuffer.impValues[0]);
}

void add_parm_columns(RunState& rs, HostObject* pObject) {
  for (int32_t j = 1; j <= rs.opt.nImpute; ++j) {
    // A part of a split study shows the imputations it ran.
    if (!record::runs_imputation(rs, j)) continue;
    char zText[8];
    const int n = std::snprintf(zText, sizeof zText, "%d", j);
    add_double_column(pObject, {zText, n, literal_text(zText, n), "ParmVals"},
                      &rs.out.rowBuffer.impValues[static_cast<size_t>(j)]);
  }
}

// A response or classification column of position p (char of its length, else double).
void add_level_column(RunState& rs, HostObject* pObject, int32_t p, const char* zGroup) {
  record::RowBuffer& row = rs.out.rowBuffer;
  if (is_char_class(rs, p)) {
    add_char_column(pObject, variable_spec(rs, p, zGroup), row.classTexts[static_cast<size_t>(p)],
                    256, char_length(rs, p));
  } else {
    add_double_column(pObject, variable_spec(rs, p, zGroup),
                      &row.varValues[static_cast<size_t>(p)]);
  }
}

// Every level slot empty: numeric levels missing, texts blank.
void reset_levels(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  for (int32_t p = 0; p < rs.vars.nVar; ++p) {
    row.varValues[static_cast<size_t>(p)] = host::kMissing;
    blank(row.classTexts[static_cast<size_t>(p)], 256);
  }
}

// Level `level` of the model's class variable k into its position's slot.
void put_level(RunState& rs, const effects::LevModel& model, int32_t k, int32_t level) {
  record::RowBuffer& row = rs.out.rowBuffer;
  if (k < 0 || k >= model.classVarCount) return;
  const levelize::LevelList* pList = model.classVars[k].levels;
  if (pList == nullptr || level < 0 || level >= pList->nLevel) return;
  const int32_t p = rs.vars.classVar[static_cast<size_t>(k)];
  if (is_char_class(rs, p)) {
    put_text(row.classTexts[static_cast<size_t>(p)], 256, pList->aText[level],
             std::min(pList->nWidth, 256));
  } else {
    row.varValues[static_cast<size_t>(p)] = pList->aRaw[level].value;
  }
}

// The class levels of design column c of effect e.
void put_effect_levels(RunState& rs, const effects::LevModel& model, const effects::GlmEffect& e,
                       int32_t c) {
  if (e.classCount == 0 || e.columnLevels == nullptr) return;
  const int64_t row = static_cast<int64_t>(c - e.firstColumn) * e.classCount;
  for (int32_t i = 0; i < e.classCount; ++i) {
    put_level(rs, model, e.classArray[i], e.columnLevels[row + i]);
  }
}

void put_names(RunState& rs, int32_t v, const effects::GlmEffect& e) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(v)];
  put_text(row.nameText, sizeof row.nameText, ref.zName, ref.nLen);
  put_text(row.effectText, sizeof row.effectText, e.name, trimmed(e.name));
}

// Parameter `index` of every slot into impValues (slot stride `stride`).
void put_parameter(RunState& rs, int32_t v, int64_t index, int64_t stride) {
  const double* aVector = rs.methods.parmVectors[static_cast<size_t>(v)];
  for (int32_t s = 0; s <= rs.opt.nImpute; ++s) {
    rs.out.rowBuffer.impValues[static_cast<size_t>(s)] =
        aVector == nullptr ? host::kMissing : aVector[s * stride + index];
  }
}

int32_t response_class(const RunState& rs, int32_t v) {
  return rs.vars.classIndex[static_cast<size_t>(v)];
}

// The DETAILS table of position v over the output objects: the object its model's row names,
// declared afresh, the columns bound to the row buffer, one emitted row per parameter.
class TableRows final : public sequential::DetailsRows {
 public:
  TableRows(RunState& rs, int32_t v, const sequential::ImputationModel& model)
      : rs_(rs), v_(v), model_(model), form_(rs.methods.useFcs != 0 ? 1 : 0) {}

  void begin_columns(bool bSecond) override {
    HostObject** ppObject = slot(bSecond);
    const char* zName =
        bSecond ? model_.zDetailsSecondName : std::strrchr(model_.aDetailsTemplate[form_], '.') + 1;
    create_object(rs_, ppObject, zName, model_.aDetailsLabel[form_], true);
    pDeclaring_ = *ppObject;
  }
  void add_names() override { add_name_columns(rs_, pDeclaring_); }
  void add_effect_name() override {
    record::RowBuffer& row = rs_.out.rowBuffer;
    add_char_column(pDeclaring_, {"Variable", 8}, row.nameText, sizeof row.nameText, row.nameWidth);
    bEffectAlone_ = true;
  }
  void add_response() override { add_level_column(rs_, pDeclaring_, v_, "ClassVars"); }
  void add_group() override {
    record::RowBuffer& row = rs_.out.rowBuffer;
    if (is_char_class(rs_, v_)) {
      row.groupWidth = char_length(rs_, v_);
      add_char_column(pDeclaring_, variable_spec(rs_, v_, "GroupVar"), row.groupText,
                      sizeof row.groupText, row.groupWidth);
    } else {
      add_double_column(pDeclaring_, variable_spec(rs_, v_, "GroupVar"), &row.numbers[0]);
    }
  }
  void add_class_levels() override { VupCls(rs_, v_, pDeclaring_); }
  void add_observed() override { add_obs_column(rs_, pDeclaring_); }
  void add_draws() override { add_parm_columns(rs_, pDeclaring_); }
  void end_columns() override { end_declaration(pDeclaring_); }
  void open(bool bSecond) override {
    // The template's name is kept by the table until the end of the run: a static text.
    pOpen_ = *slot(bSecond);
    open_table(rs_, pOpen_, model_.aDetailsTemplate[form_]);
  }

  void start_row(const effects::GlmEffect& e) override {
    record::RowBuffer& row = rs_.out.rowBuffer;
    if (bEffectAlone_) {
      put_text(row.nameText, sizeof row.nameText, e.name, trimmed(e.name));
    } else {
      put_names(rs_, v_, e);
    }
    reset_levels(rs_);
  }
  void set_effect_levels(const effects::GlmEffect& e, int32_t c) override {
    put_effect_levels(rs_, model_of(rs_, v_), e, c);
  }
  void set_response_level(int32_t k) override {
    put_level(rs_, model_of(rs_, v_), response_class(rs_, v_), k);
  }
  void set_group(int32_t g) override {
    record::RowBuffer& row = rs_.out.rowBuffer;
    const effects::LevModel& model = model_of(rs_, v_);
    const int32_t kResponse = response_class(rs_, v_);
    const levelize::LevelList* pLevels = kResponse >= 0 && kResponse < model.classVarCount
                                             ? model.classVars[kResponse].levels
                                             : nullptr;
    const bool bKnown = pLevels != nullptr && g < pLevels->nLevel;
    if (is_char_class(rs_, v_)) {
      blank(row.groupText, sizeof row.groupText);
      if (bKnown) {
        put_text(row.groupText, sizeof row.groupText, pLevels->aText[g],
                 std::min<int>(pLevels->nWidth, sizeof row.groupText));
      }
    } else {
      row.numbers[0] = bKnown ? pLevels->aRaw[g].value : host::kMissing;
    }
  }
  void emit(int64_t index, int64_t stride) override {
    put_parameter(rs_, v_, index, stride);
    emit_row(pOpen_);
  }

  // Closes the table the writer opened.
  void close() {
    if (pOpen_ != nullptr) close_table(rs_, pOpen_);
  }

 private:
  HostObject** slot(bool bSecond) const {
    return &(bSecond ? rs_.out.rpxDetailsSecond : rs_.out.rpxDetails)[model_.method];
  }

  RunState& rs_;
  int32_t v_;
  const sequential::ImputationModel& model_;
  size_t form_;                       // 0 MONOTONE, 1 FCS
  HostObject* pDeclaring_ = nullptr;  // the object whose columns are being declared
  HostObject* pOpen_ = nullptr;       // the object whose table is open
  bool bEffectAlone_ = false;         // the Variable column holds the effect's name
};

}  // namespace

void VupCls(RunState& rs, int32_t v, HostObject* pObject) {
  std::span<int32_t> aMark = rs.out.rowBuffer.intValues;
  std::fill(aMark.begin(), aMark.begin() + rs.vars.nVar, 0);
  const effects::LevModel& model = model_of(rs, v);
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    for (int32_t i = 0; i < effect.classCount; ++i) {
      const int32_t k = effect.classArray[i];
      if (k >= 0 && k < rs.vars.nClass) aMark[static_cast<size_t>(rs.vars.classVar[k])] = 1;
    }
  }
  for (int32_t j = rs.vars.nMnarLead; j < rs.vars.nVar; ++j) {
    if (aMark[static_cast<size_t>(j)]) add_level_column(rs, pObject, j, "ClassVars");
  }
}

void vuptbmo(RunState& rs, int v) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const effects::LevModel& model = model_of(rs, v);
  row.effectWidth = 0;
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    row.effectWidth = std::max(row.effectWidth, trimmed(model.glmEffects[e].name));
  }
  const sequential::ImputationModel* pModel =
      sequential::find_model(rs.methods.methodInEffect[static_cast<size_t>(v)]);
  if (pModel == nullptr) return;
  TableRows rows(rs, v, *pModel);
  pModel->writeDetails(rs, v, rows);
  rows.close();
}

}  // namespace output
