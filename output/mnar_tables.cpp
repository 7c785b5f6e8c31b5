// The MNAR tables of a BY group from the records the MNAR set-up and its per-group step left
// (sequential/mnar.h). Output-delivery failures end the run through zrpxexit.
#include "output/mnar_tables.h"

#include <algorithm>
#include <string>

#include "host/message_names.h"
#include "output/rpx.h"
#include "sequential/mnar.h"
#include "sequential/model_table.h"

namespace output {

namespace {

namespace code = host::rpxcode;
namespace method = host::rpxmethod;

// A data object named `zName` labelled with message 661/`label`, the previous one released.
void create_mnar_object(record::RunState& rs, HostObject** ppObject, const char* zName, int label) {
  // The previous BY group's object is released, and the slot is nulled before the create call, so
  // it never holds a released handle.
  if (*ppObject != nullptr) release(*ppObject);
  *ppObject = nullptr;
  // The create call returns the new handle through the kOutHandle entry, which is read back as
  // aCreate[2]. That entry must stay third in this list.
  RpxAttribute aCreate[] = {literal_attr(code::kClass, "rpx", 3),
                            literal_attr(code::kSubclass, "data", 4),
                            handle_attr(code::kOutHandle, nullptr),
                            int_attr(code::kMinusOne, -1),
                            text_attr(code::kName, literal_text(zName)),
                            text_attr(code::kLabel, message_text(msg::impute::kSet, label))};
  call(rs.out.rpxOutput, method::kCreate, aCreate);
  *ppObject = reinterpret_cast<HostObject*>(aCreate[2].value);
}

void put_name(record::RunState& rs, int32_t p) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
  put_text(row.nameText, sizeof row.nameText, ref.zName, ref.nLen);
}

// The names of the adjusted variables that REGPMM imputes in this group, blank-separated: their
// SHIFT= and SCALE= move the predicted mean that donors are matched to, not the imputed values.
std::string regpmm_adjusted_names(const record::RunState& rs) {
  // Lists only variables that have at least one adjustment and REGPMM as the method in effect.
  // Names are joined by single blanks with no trailing blank, for example "y1 y3". An empty result
  // means no note is shown.
  std::string zNames;
  for (int32_t j = 0; j < rs.vars.nVarAll; ++j) {
    const int32_t method = rs.methods.methodInEffect[static_cast<size_t>(j)];
    if (rs.methods.mnarSpecs[j].nAdjust == 0 ||
        method != sequential::method_code(sequential::Method::kRegPmm)) {
      continue;
    }
    const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(j)];
    if (!zNames.empty()) zNames += ' ';
    zNames.append(ref.zName, static_cast<size_t>(ref.nLen));
  }
  return zNames;
}

}  // namespace

int vupxobs(record::RunState& rs) {
  // mnarRun must be set before this call; its widths size the ImpVar and Obs columns for this
  // group.
  const sequential::MnarRun& run = *rs.methods.mnarRun;
  record::RowBuffer& row = rs.out.rowBuffer;
  HostObject*& pObject = rs.out.rpxMnarModel;
  create_mnar_object(rs, &pObject, "MNARModel", msg::impute::kObservationsUsedImputationModels);
  add_char_column(pObject, {"ImpVar", 6}, row.nameText, sizeof row.nameText, run.impVarModelWidth);
  add_char_column(pObject, {"Obs", 3}, row.valueText, sizeof row.valueText, run.obsModelWidth);
  end_declaration(pObject);
  return 0;
}

int vuptobs(record::RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  HostObject* pObject = rs.out.rpxMnarModel;
  open_table(rs, pObject, "anlt.vu.MNARModel");
  blank(row.nameText, sizeof row.nameText);
  blank(row.valueText, sizeof row.valueText);
  // Only MODEL variables get rows. The display text is emitted nDisplayBuilt times, so a count of
  // zero gives the variable no row.
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    const sequential::MnarVariableSpec& spec = rs.methods.mnarSpecs[p];
    if (!spec.bModel) continue;
    put_name(rs, p);
    const sequential::MnarObsSelection& s = spec.modelObs;
    for (int32_t i = 0; i < s.nDisplayBuilt; ++i) {
      put_text(row.valueText, sizeof row.valueText, s.aDisplay, s.nDisplay);
      emit_row(pObject);
    }
  }
  close_table(rs, pObject);
  return 0;
}

int vupxadj(record::RunState& rs) {
  const sequential::MnarRun& run = *rs.methods.mnarRun;
  record::RowBuffer& row = rs.out.rowBuffer;
  HostObject*& pObject = rs.out.rpxMnarAdjust;
  create_mnar_object(rs, &pObject, "MNARAdjust", msg::impute::kAdjustmentsImputedValuesUnder);
  // Each column is declared only when this group needs it. Each binds to a fixed row slot:
  // numbers[0] holds the imputation, numbers[1] the shift and numbers[2] the scale.
  if (run.bValuesVary) add_double_column(pObject, {"_Imputation_", 12}, &row.numbers[0]);
  add_char_column(pObject, {"ImpVar", 6}, row.nameText, sizeof row.nameText, run.impVarAdjustWidth);
  if (run.eventWidth != 0) {
    add_char_column(pObject, {"Event", 5}, row.eventText, sizeof row.eventText, run.eventWidth);
  }
  if (run.obsAdjustWidth != 0) {
    add_char_column(pObject, {"Obs", 3}, row.valueText, sizeof row.valueText, run.obsAdjustWidth);
  }
  if (run.bShiftColumn) add_double_column(pObject, {"Shift", 5}, &row.numbers[1]);
  if (run.bScaleColumn) add_double_column(pObject, {"Scale", 5}, &row.numbers[2]);
  end_declaration(pObject);
  return 0;
}

int vuptadj(record::RunState& rs) {
  const sequential::MnarRun& run = *rs.methods.mnarRun;
  record::RowBuffer& row = rs.out.rowBuffer;
  HostObject* pObject = rs.out.rpxMnarAdjust;
  const std::string zRegPmm = regpmm_adjusted_names(rs);
  // The table carries a note only when REGPMM imputes an adjusted variable. The note's argument is
  // the blank-separated name list.
  if (zRegPmm.empty()) {
    open_table(rs, pObject, "anlt.vu.MNARAdjust");
  } else {
    const host::MsgArg arg = host::MsgArg::text(zRegPmm.c_str());
    open_table_with_note(
        rs, pObject, "anlt.vu.MNARAdjust",
        message_text(msg::impute::kSet, msg::impute::kRegpmmAdjustmentMovesMatching, {&arg, 1}));
  }
  // Every field is reset, so a column left unset by an item starts from blank or zero.
  blank(row.nameText, sizeof row.nameText);
  blank(row.valueText, sizeof row.valueText);
  blank(row.eventText, sizeof row.eventText);
  row.numbers[0] = row.numbers[1] = row.numbers[2] = 0.0;
  // With varying values, each adjustment is shown for every imputation; otherwise once. The max
  // with 1 keeps at least one pass; for example, nImpute 5 gives i = 1..5.
  const int32_t m = run.bValuesVary ? std::max(rs.opt.nImpute, 1) : 1;
  for (int32_t j = 0; j < rs.vars.nVarAll; ++j) {
    const sequential::MnarVariableSpec& spec = rs.methods.mnarSpecs[j];
    for (int32_t i = 1; i <= m && spec.nAdjust > 0; ++i) {
      for (int32_t k = 0; k < spec.nAdjust; ++k) {
        const sequential::MnarAdjustment& a = spec.aAdjust[k];
        row.numbers[0] = i;
        put_name(rs, j);
        // The event field is blanked when the adjustment has no event, so the previous item's
        // event is not carried over.
        if (a.bEvent) {
          put_text(row.eventText, sizeof row.eventText, a.aEvent, a.nEvent);
        } else {
          blank(row.eventText, sizeof row.eventText);
        }
        put_text(row.valueText, sizeof row.valueText, a.obs.aDisplay, a.obs.nDisplay);
        // Per-imputation values are used only when aShift exists and i is within nImputeAllocated;
        // otherwise the single shift and scale apply. For example, with 3 allocated, i = 4 falls
        // back.
        const bool bHas = a.aShift != nullptr && i <= a.nImputeAllocated;
        row.numbers[1] = bHas ? a.aShift[i - 1] : a.shift;
        row.numbers[2] = bHas ? a.aScale[i - 1] : a.scale;
        emit_row(pObject);
      }
    }
  }
  close_table(rs, pObject);
  return 0;
}

}  // namespace output
