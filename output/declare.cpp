// The data objects of the displayed tables: run-long ones before the first BY group, the others
// again in every BY group, since their columns follow the variables the group keeps.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/message_names.h"
#include "host/services.h"
#include "output/rpx.h"
#include "output/tables.h"

namespace output {

namespace {

// The name of analysis position p as a column spec (name and label its name).
ColumnSpec variable_column(const RunState& rs, int32_t p, const char* zGroup) {
  // Looks up the variable's name by its analysis position p and passes the name twice, once as the
  // column name and once as literal text for the label, so the header shows the variable's own
  // name; zGroup is passed as the spec's fourth member.
  const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
  return {ref.zName, ref.nLen, literal_text(ref.zName, ref.nLen), zGroup};
}

// An empty varStatus leaves every position in place. Otherwise only a negative status drops the
// variable, so a status of 0 still gets a column here.
bool excluded(const RunState& rs, int32_t p) {
  return !rs.stats.varStatus.empty() && rs.stats.varStatus[static_cast<size_t>(p)] < 0;
}

// Variable (char, label 0/126, `nameText`, `nameWidth`).
void add_variable_column(RunState& rs, HostObject* pObject) {
  record::RowBuffer& row = rs.out.rowBuffer;
  // Binds the column to nameText, the same buffer the _Name_ columns use, so whoever emits a row
  // must fill nameText before emitting it.
  add_char_column(pObject, {"Variable", 8, message_text(msg::labels::kSet, msg::labels::kVariable)},
                  row.nameText, sizeof row.nameText, row.nameWidth);
}

void add_transform_flag(RunState& rs, HostObject* pObject) {
  // The Transform column exists only when some transformation was requested, and it reads
  // transformFlag on each row.
  if (rs.opt.transformCount != 0) {
    add_int_column(pObject, {"Transform", 9}, &rs.out.rowBuffer.transformFlag);
  }
}

// The shared layout of the five estimate objects.
void declare_estimates(RunState& rs, HostObject** ppObject, const char* zName, int label,
                       bool bImputation) {
  record::RowBuffer& row = rs.out.rowBuffer;
  // The objects created with true (these estimates, MissPattern and the EM histories) are the ones
  // whose columns follow the kept variables. ModelInfo, Transform and the other run-long objects
  // pass false.
  create_object(rs, ppObject, zName, label, true);
  // The Imputation column reads numbers[1]. write_estimates stores impNumber there only when it is
  // given the same bImputation, so the declaration and the writer must agree.
  if (bImputation) add_double_column(*ppObject, {"Imputation", 10}, &row.numbers[1]);
  add_char_column(*ppObject, {"_Type_", 6}, row.labelText, sizeof row.labelText, row.typeWidth);
  add_char_column(*ppObject, {"_Name_", 6}, row.nameText, sizeof row.nameText, row.nameWidth);
  // Each kept variable's column is bound to varValues at its analysis position, not at its rank
  // among the kept variables. write_estimates therefore fills varValues by position.
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (excluded(rs, p)) continue;
    add_double_column(*ppObject, variable_column(rs, p, "Vars"),
                      &row.varValues[static_cast<size_t>(p)]);
  }
  end_declaration(*ppObject);
}

}  // namespace

void vupxrpx(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  record::RunOutput& out = rs.out;
  // effectWidth starts out with the width already recorded for nameText.
  row.effectWidth = row.nameWidth;

  // Description and Value reuse labelText and valueText, which other objects also use. One shared
  // row buffer feeds every object, so each row has to be filled right before it is emitted.
  create_object(rs, &out.rpxModelInfo, "ModelInfo", msg::labels::kModelInformation, false);
  add_char_column(out.rpxModelInfo, {"Description", 11}, row.labelText, sizeof row.labelText,
                  row.labelWidth);
  add_char_column(out.rpxModelInfo, {"Value", 5}, row.valueText, sizeof row.valueText,
                  row.valueWidth);
  end_declaration(out.rpxModelInfo);

  // The model object takes its name and label from the method: FcsModel under FCS, otherwise
  // MonoModel. Both have the same Method and ImpVars columns.
  const bool bFcs = rs.methods.useFcs != 0;
  create_object(
      rs, &out.rpxMethodModel, bFcs ? "FcsModel" : "MonoModel",
      bFcs ? msg::labels::kFcsModelSpecification : msg::labels::kMonotoneModelSpecification, false);
  add_char_column(out.rpxMethodModel, {"Method", 6}, row.labelText, sizeof row.labelText,
                  row.methodWidth);
  add_char_column(out.rpxMethodModel, {"ImpVars", 7}, row.valueText, sizeof row.valueText,
                  row.impVarsWidth);
  end_declaration(out.rpxMethodModel);

  create_object(rs, &out.rpxTransform, "Transform", msg::labels::kVariableTransformations, false);
  add_variable_column(rs, out.rpxTransform);
  add_char_column(out.rpxTransform, {"Transform", 9}, row.transformText, sizeof row.transformText,
                  row.transformWidth);
  // Lambda (numbers[1]) and CVal (numbers[2]) are declared only when some transformation uses
  // them, so the Transform object has between two and four columns.
  if (rs.opt.anyTransformLambda) {
    add_double_column(out.rpxTransform,
                      {"Lambda", 6, message_text(msg::labels::kSet, msg::labels::kLambda)},
                      &row.numbers[1]);
  }
  if (rs.opt.anyTransformC) {
    add_double_column(out.rpxTransform,
                      {"CVal", 4, message_text(msg::labels::kSet, msg::labels::kC)},
                      &row.numbers[2]);
  }
  end_declaration(out.rpxTransform);

  create_object(rs, &out.rpxUnivariate, "Univariate", msg::labels::kUnivariateStatistics, false);
  add_transform_flag(rs, out.rpxUnivariate);
  add_variable_column(rs, out.rpxUnivariate);
  // Each entry holds the column name, the label message number and the numbers[] slot the column
  // reads. The name length comes from strlen, so Mean, for example, reads numbers[3], and
  // numbers[2] is not read by this object.
  const struct {
    const char* zName;
    int label;
    int slot;
  } kUnivariate[] = {{"NObs", 127, 1}, {"Mean", 128, 3},  {"StdDev", 129, 4}, {"Min", 130, 5},
                     {"Max", 131, 6},  {"NMiss", 133, 7}, {"PctMiss", 134, 8}};
  for (const auto& c : kUnivariate) {
    add_double_column(
        out.rpxUnivariate,
        {c.zName, static_cast<int>(std::strlen(c.zName)), message_text(msg::labels::kSet, c.label)},
        &row.numbers[c.slot]);
  }
  end_declaration(out.rpxUnivariate);

  // NImpute reads numbers[11], the same slot ParameterEstimates uses. A label number of 0 below
  // passes a null label, so DF, RIVar, FracMiss and RelEff get no label text.
  create_object(rs, &out.rpxVarianceInfo, "VarianceInfo", msg::labels::kVarianceInformation, false);
  add_double_column(out.rpxVarianceInfo,
                    {"NImpute", 7, message_text(msg::labels::kSet, msg::labels::kImputations)},
                    &row.numbers[11]);
  add_transform_flag(rs, out.rpxVarianceInfo);
  add_variable_column(rs, out.rpxVarianceInfo);
  const struct {
    const char* zName;
    int label;  // 0: none
    int slot;
  } kVariance[] = {{"BetVar", 135, 2}, {"WinVar", 136, 3}, {"TotVar", 137, 4}, {"DF", 0, 5},
                   {"RIVar", 0, 6},    {"FracMiss", 0, 7}, {"RelEff", 0, 8}};
  for (const auto& c : kVariance) {
    add_double_column(out.rpxVarianceInfo,
                      {c.zName, static_cast<int>(std::strlen(c.zName)),
                       c.label != 0 ? message_text(msg::labels::kSet, c.label) : nullptr},
                      &row.numbers[c.slot]);
  }
  end_declaration(out.rpxVarianceInfo);

  // ParameterEstimates is declared here, together with the other run-long objects.
  VupParm(rs);
}

void VupParm(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  HostObject*& pObject = rs.out.rpxParameterEstimates;
  create_object(rs, &pObject, "ParameterEstimates", msg::labels::kParameterEstimates, false);
  add_double_column(pObject,
                    {"NImpute", 7, message_text(msg::labels::kSet, msg::labels::kImputations)},
                    &row.numbers[11]);
  add_transform_flag(rs, pObject);
  add_variable_column(rs, pObject);
  // The declared column order is not the slot order: Min (slot 9) and Max (slot 10) come before
  // Mu0 (slot 6). bConfidence is true only for LCLMean and UCLMean and goes to add_double_column
  // as its last argument.
  const struct {
    const char* zName;
    int slot;
    bool bConfidence;
  } kColumns[] = {{"Mean", 1, false},   {"StdMean", 2, false}, {"LCLMean", 3, true},
                  {"UCLMean", 4, true}, {"DF", 5, false},      {"Min", 9, false},
                  {"Max", 10, false},   {"Mu0", 6, false},     {"tValue", 7, false},
                  {"Probt", 8, false}};
  for (const auto& c : kColumns) {
    add_double_column(pObject, {c.zName, static_cast<int>(std::strlen(c.zName))},
                      &row.numbers[c.slot], c.bConfidence);
  }
  // Turns alpha into a percentage for the confidence-limit text, so alpha 0.05 gives 95. The text
  // becomes the value of the SpanInterval dynamic.
  const host::MsgArg aLevel[] = {host::MsgArg::real((1 - rs.opt.alpha) * 100)};
  RpxAttribute aDynamic[] = {
      text_attr(host::rpxcode::kDynamicName, literal_text("SpanInterval")),
      text_attr(host::rpxcode::kDynamicValue,
                message_text(msg::impute::kSet, msg::impute::kConfidenceLimits, aLevel))};
  set_dynamics(pObject, aDynamic);
  end_declaration(pObject);
}

void vupxptn(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  HostObject*& pObject = rs.out.rpxMissPattern;
  create_object(rs, &pObject, "MissPattern", msg::labels::kMissingDataPatterns, true);
  add_double_column(pObject, {"Group", 5}, &row.numbers[1]);

  // The suffix buffer starts zeroed, and xpmstr's result is clamped to 0..32, so a negative result
  // means no suffix and the name is never cut below zero length.
  char zSuffix[33] = {};
  const int nSuffix = std::clamp(
      host::xpmstr(msg::impute::kSet, msg::impute::kPat, zSuffix, sizeof zSuffix, nullptr, 0), 0,
      32);
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (excluded(rs, p)) continue;
    // Without MCMC, a variable with an mnarLeadIndex of 0 or more gets no pattern column.
    if (!rs.methods.useMcmc && !rs.vars.mnarLeadIndex.empty() &&
        rs.vars.mnarLeadIndex[static_cast<size_t>(p)] >= 0) {
      continue;
    }
    const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
    // The variable's name cut so that name and suffix stay within 32 characters.
    char aName[32];
    // Example: a 30-character name with a 4-character suffix is cut to 28 characters, giving a
    // 32-character column name. aName is not terminated; its length goes in the spec.
    const int nName = std::min<int>(ref.nLen, 32 - nSuffix);
    std::memcpy(aName, ref.zName, static_cast<size_t>(nName));
    std::memcpy(aName + nName, zSuffix, static_cast<size_t>(nSuffix));
    // Each pattern column is one character wide and bound to patternChars at the variable's
    // analysis position.
    add_char_column(pObject, {aName, nName + nSuffix, literal_text(ref.zName, ref.nLen), "VarPatn"},
                    &row.patternChars[static_cast<size_t>(p)], 1, 1);
  }
  add_double_column(pObject, {"Freq", 4}, &row.numbers[2]);
  add_double_column(pObject, {"Percent", 7}, &row.numbers[3]);
  // The group-mean columns appear unless displayPattern is 1. Unlike the other varValues bindings,
  // they are indexed by continuous rank k rather than by analysis position p.
  if (rs.opt.displayPattern != 1) {
    for (int32_t k = 0; k < rs.vars.nContinuous; ++k) {
      const int32_t p = rs.vars.contVar[static_cast<size_t>(k)];
      if (excluded(rs, p)) continue;
      add_double_column(pObject, variable_column(rs, p, "GrpMean"),
                        &row.varValues[static_cast<size_t>(k)]);
    }
  }
  end_declaration(pObject);
}

void vupemit(RunState& rs, int flag) {
  record::RowBuffer& row = rs.out.rowBuffer;
  // flag 0 selects the MLE history. Any other flag selects the posterior-mode history, which also
  // has a LogPost column reading numbers[3].
  HostObject*& pObject = flag == 0 ? rs.out.rpxEmIter : rs.out.rpxEmPostIter;
  create_object(
      rs, &pObject, flag == 0 ? "EMIterHistory" : "EMPostIterHistory",
      flag == 0 ? msg::labels::kEmMleIterationHistory : msg::labels::kEmPosteriorModeIteration,
      true);
  add_double_column(pObject, {"Iter", 4}, &row.numbers[1]);
  add_double_column(pObject, {"LogL", 4}, &row.numbers[2]);
  if (flag != 0) add_double_column(pObject, {"LogPost", 7}, &row.numbers[3]);
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    // Only variables with a positive status get a column. This differs from excluded(), under
    // which a status of 0 would still get a column.
    if (rs.stats.varStatus[static_cast<size_t>(p)] <= 0) continue;
    add_double_column(pObject, variable_column(rs, p, "Vars"),
                      &row.varValues[static_cast<size_t>(p)]);
  }
  end_declaration(pObject);
}

void vupxem0(RunState& rs) {
  declare_estimates(rs, &rs.out.rpxEmInit, "EMInitEstimates",
                    msg::labels::kInitialParameterEstimatesEm, false);
}

// flag 0 declares EMEstimates; any other value declares EMPostEstimates. Both have the same
// layout.
void vupxeme(RunState& rs, int flag) {
  if (flag == 0) {
    declare_estimates(rs, &rs.out.rpxEmEstimates, "EMEstimates",
                      msg::labels::kEmMleParameterEstimates, false);
  } else {
    declare_estimates(rs, &rs.out.rpxEmPost, "EMPostEstimates",
                      msg::labels::kEmPosteriorModeEstimates, false);
  }
}

void vupxemw(RunState& rs) {
  declare_estimates(rs, &rs.out.rpxEmWlf, "EMWlf", msg::labels::kWorstLinearFunctionParameters,
                    false);
}

// The Imputation column is present only when initTableEveryChain is set. vuppar0 passes the same
// flag so that the writer fills numbers[1].
void vupxpe0(RunState& rs) {
  declare_estimates(rs, &rs.out.rpxMcmcInit, "MCMCInitEstimates",
                    msg::labels::kInitialParameterEstimatesMcmc, rs.opt.initTableEveryChain != 0);
}

}  // namespace output
