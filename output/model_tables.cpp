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

using sequential::DetailsShape;

int trimmed(const char* z) {
  int n = z == nullptr ? 0 : static_cast<int>(std::strlen(z));
  while (n > 0 && z[n - 1] == ' ') --n;
  return n;
}

const effects::LevModel& model_of(const RunState& rs, int32_t v) {
  return rs.methods.levModelCurrent[v];
}

ColumnSpec variable_spec(const RunState& rs, int32_t p, const char* zGroup) {
  const frame::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
  return {ref.zName, ref.nLen, literal_text(ref.zName, ref.nLen), zGroup};
}

bool is_char_class(const RunState& rs, int32_t p) {
  return rs.vars.charClassIndex[static_cast<size_t>(p)] >= 0;
}

int32_t char_length(const RunState& rs, int32_t p) {
  return rs.rec.charClassLengths[static_cast<size_t>(rs.vars.charClassIndex[p])];
}

void add_name_columns(RunState& rs, HostObject* pObject) {
  frame::RowBuffer& row = rs.out.rowBuffer;
  add_char_column(pObject, {"ImpVar", 6}, row.nameText, sizeof row.nameText, row.nameWidth);
  add_char_column(pObject, {"Effect", 6}, row.effectText, sizeof row.effectText, row.effectWidth);
}

void add_obs_column(RunState& rs, HostObject* pObject) {
  add_double_column(pObject, {"ObsVal", 6}, &rs.out.rowBuffer.impValues[0]);
}

void add_parm_columns(RunState& rs, HostObject* pObject) {
  for (int32_t j = 1; j <= rs.opt.nImpute; ++j) {
    char zText[8];
    const int n = std::snprintf(zText, sizeof zText, "%d", j);
    add_double_column(pObject, {zText, n, literal_text(zText, n), "ParmVals"},
                      &rs.out.rowBuffer.impValues[static_cast<size_t>(j)]);
  }
}

// A response or classification column of position p (char of its length, else double).
void add_level_column(RunState& rs, HostObject* pObject, int32_t p, const char* zGroup) {
  frame::RowBuffer& row = rs.out.rowBuffer;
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
  frame::RowBuffer& row = rs.out.rowBuffer;
  for (int32_t p = 0; p < rs.vars.nVar; ++p) {
    row.varValues[static_cast<size_t>(p)] = host::kMissing;
    blank(row.classTexts[static_cast<size_t>(p)], 256);
  }
}

// Level `level` of the model's class variable k into its position's slot.
void put_level(RunState& rs, const effects::LevModel& model, int32_t k, int32_t level) {
  frame::RowBuffer& row = rs.out.rowBuffer;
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
  frame::RowBuffer& row = rs.out.rowBuffer;
  const frame::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(v)];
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

// Declares the DETAILS object of a model in the current statement's form; its slot.
HostObject** create_details(RunState& rs, const sequential::ImputationModel& model) {
  const size_t form = rs.methods.useFcs != 0 ? 1 : 0;
  HostObject** ppObject = &(rs.out.*model.pDetailsObject);
  const char* zTemplate = model.aDetailsTemplate[form];
  create_object(rs, ppObject, std::strrchr(zTemplate, '.') + 1, model.aDetailsLabel[form], true);
  return ppObject;
}

int32_t response_class(const RunState& rs, int32_t v) {
  return rs.vars.classIndex[static_cast<size_t>(v)];
}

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

void VupMLgs(RunState& rs, int32_t v, const sequential::ImputationModel& model) {
  HostObject** ppObject = create_details(rs, model);
  add_name_columns(rs, *ppObject);
  const int32_t L = rs.methods.nLevels[static_cast<size_t>(v)];
  if (L > 2 || rs.methods.glogitCopy[static_cast<size_t>(v)]) {
    add_level_column(rs, *ppObject, v, "ClassVars");
  }
  VupCls(rs, v, *ppObject);
  if (rs.methods.useMonotone) add_obs_column(rs, *ppObject);
  add_parm_columns(rs, *ppObject);
  end_declaration(*ppObject);
}

void VupMDis(RunState& rs, int32_t v, const sequential::ImputationModel& model) {
  frame::RowBuffer& row = rs.out.rowBuffer;
  HostObject** ppObject = create_details(rs, model);
  if (is_char_class(rs, v)) {
    row.groupWidth = char_length(rs, v);
    add_char_column(*ppObject, variable_spec(rs, v, "GroupVar"), row.groupText,
                    sizeof row.groupText, row.groupWidth);
  } else {
    add_double_column(*ppObject, variable_spec(rs, v, "GroupVar"), &row.numbers[0]);
  }
  add_char_column(*ppObject, {"Variable", 8}, row.nameText, sizeof row.nameText, row.nameWidth);
  if (rs.methods.classEffectsInclude[static_cast<size_t>(v)]) VupCls(rs, v, *ppObject);
  if (rs.methods.useMonotone) add_obs_column(rs, *ppObject);
  add_parm_columns(rs, *ppObject);
  end_declaration(*ppObject);
}

void vuptbmo(RunState& rs, int v) {
  frame::RowBuffer& row = rs.out.rowBuffer;
  const frame::RunMethods& m = rs.methods;
  const int32_t method = m.methodInEffect[static_cast<size_t>(v)];
  const bool bFcs = m.useFcs != 0;
  const effects::LevModel& model = model_of(rs, v);
  const int64_t P = m.nParms[static_cast<size_t>(v)];
  const int32_t L = m.nLevels[static_cast<size_t>(v)];

  row.effectWidth = 0;
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    row.effectWidth = std::max(row.effectWidth, trimmed(model.glmEffects[e].name));
  }

  const sequential::ImputationModel* pModel = sequential::find_model(method);
  if (pModel == nullptr) return;
  const size_t form = bFcs ? 1 : 0;
  // The template's name is kept by the table until the end of the run: a static text.
  const char* zTemplate = pModel->aDetailsTemplate[form];
  HostObject** ppObject = &(rs.out.*pModel->pDetailsObject);
  switch (pModel->details) {
    case DetailsShape::kRegression:
      ppObject = create_details(rs, *pModel);
      add_name_columns(rs, *ppObject);
      VupCls(rs, v, *ppObject);
      if (m.useMonotone) add_obs_column(rs, *ppObject);
      add_parm_columns(rs, *ppObject);
      end_declaration(*ppObject);
      break;
    case DetailsShape::kPropensity:
      // Both forms are declared; a model with an imputed covariate fills the second (the
      // parameters), any other the first (the observations).
      for (const bool bSecond : {false, true}) {
        HostObject** ppForm = bSecond ? &rs.out.rpxPropensity2 : ppObject;
        create_object(rs, ppForm, bSecond ? "MonoPsm2" : std::strrchr(zTemplate, '.') + 1,
                      pModel->aDetailsLabel[form], true);
        add_name_columns(rs, *ppForm);
        VupCls(rs, v, *ppForm);
        if (bSecond) {
          add_parm_columns(rs, *ppForm);
        } else {
          add_obs_column(rs, *ppForm);
        }
        end_declaration(*ppForm);
      }
      if (m.covariateImputed[static_cast<size_t>(v)]) ppObject = &rs.out.rpxPropensity2;
      break;
    case DetailsShape::kLogistic:
      VupMLgs(rs, v, *pModel);
      break;
    case DetailsShape::kDiscrim:
      VupMDis(rs, v, *pModel);
      break;
  }
  HostObject* pObject = *ppObject;
  open_table(rs, pObject, zTemplate);

  if (pModel->details == DetailsShape::kRegression ||
      pModel->details == DetailsShape::kPropensity) {
    for (int32_t e = 0; e < model.glmEffectCount; ++e) {
      const effects::GlmEffect& effect = model.glmEffects[e];
      for (int32_t c = effect.firstColumn; c < effect.firstColumn + effect.columnCount; ++c) {
        put_names(rs, v, effect);
        reset_levels(rs);
        put_effect_levels(rs, model, effect, c);
        put_parameter(rs, v, c, P);
        emit_row(pObject);
      }
    }
  } else if (pModel->details == DetailsShape::kLogistic) {
    const bool bGlogit = m.glogitCopy[static_cast<size_t>(v)] != 0;
    const bool bLevelColumn = L > 2 || bGlogit;
    const int32_t kResponse = response_class(rs, v);
    if (model.glmEffectCount > 0) {
      for (int32_t k = 0; k <= L - 2; ++k) {
        put_names(rs, v, model.glmEffects[0]);
        reset_levels(rs);
        if (bLevelColumn) put_level(rs, model, kResponse, k);
        put_parameter(rs, v, k, P);
        emit_row(pObject);
      }
    }
    for (int32_t e = 1; e < model.glmEffectCount; ++e) {
      const effects::GlmEffect& effect = model.glmEffects[e];
      for (int32_t c = effect.firstColumn; c < effect.firstColumn + effect.columnCount; ++c) {
        if (!bGlogit) {
          put_names(rs, v, effect);
          reset_levels(rs);
          put_effect_levels(rs, model, effect, c);
          put_parameter(rs, v, c + L - 2, P);
          emit_row(pObject);
          continue;
        }
        for (int32_t k = 0; k <= L - 2; ++k) {
          put_names(rs, v, effect);
          reset_levels(rs);
          put_effect_levels(rs, model, effect, c);
          put_level(rs, model, kResponse, k);
          put_parameter(rs, v, static_cast<int64_t>(c) * (L - 1) + k, P);
          emit_row(pObject);
        }
      }
    }
  } else {
    const int32_t kResponse = response_class(rs, v);
    const levelize::LevelList* pLevels = kResponse >= 0 && kResponse < model.classVarCount
                                             ? model.classVars[kResponse].levels
                                             : nullptr;
    const bool bInclude = m.classEffectsInclude[static_cast<size_t>(v)] != 0;
    for (int32_t g = 0; g < L; ++g) {
      if (is_char_class(rs, v)) {
        blank(row.groupText, sizeof row.groupText);
        if (pLevels != nullptr && g < pLevels->nLevel) {
          put_text(row.groupText, sizeof row.groupText, pLevels->aText[g],
                   std::min<int>(pLevels->nWidth, sizeof row.groupText));
        }
      } else {
        row.numbers[0] =
            pLevels != nullptr && g < pLevels->nLevel ? pLevels->aRaw[g].value : host::kMissing;
      }
      for (int32_t e = 1; e < model.glmEffectCount; ++e) {
        const effects::GlmEffect& effect = model.glmEffects[e];
        for (int32_t c = effect.firstColumn; c < effect.firstColumn + effect.columnCount; ++c) {
          put_text(row.nameText, sizeof row.nameText, effect.name, trimmed(effect.name));
          if (bInclude) {
            reset_levels(rs);
            put_effect_levels(rs, model, effect, c);
          }
          put_parameter(rs, v, g * P + c - 1, L * P);
          emit_row(pObject);
        }
      }
    }
  }
  close_table(rs, pObject);
}

}  // namespace output
