// MNAR per BY group: the display texts and per-imputation values of the observation sets and
// adjustments (vupmset), the CCMV and NCMV windows on the group's patterns (vupmst1, vupcobs),
// and the services the model set-up and the models call (vupvobs, set_event_levels, vupmobs,
// vupmadj, adjust_standardised).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "levelize/levelize.h"
#include "numeric/random.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "sequential/fcs_workers.h"
#include "sequential/held_records.h"
#include "sequential/mnar.h"
#include "sequential/mnar_hooks.h"
#include "sequential/model_table.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

using host::MsgArg;
using record::RunState;

constexpr double kTolerance = 1.110223024625157e-10;
// xbylist's result for a PARMS= data set without DATA='s BY variables: read whole for every group.
constexpr int32_t kParmsReadWhole = 2;

// Catalogue texts of the window display (set 661).
constexpr int kMsgAllObserved = 630;  // the window reaches the last variable
constexpr int kMsgObserved = 161;
constexpr int kMsgMissing = 162;
constexpr int kMsgAndNext = 163;
constexpr int kMsgThrough = 164;

std::string name_text(const RunState& rs, int32_t p) {
  const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
  return std::string(ref.zName, static_cast<size_t>(std::max<int16_t>(ref.nLen, 0)));
}

std::string catalogue_text(int number) {
  const char* zText = nullptr;
  int nLen = 0;
  if (host::wkread(msg::impute::kSet, number, &zText, &nLen) != 0 || zText == nullptr) return {};
  return std::string(zText, static_cast<size_t>(std::max(nLen, 0)));
}

void store_display(MnarObsSelection& s, const std::string& zText) {
  std::memset(s.aDisplay, ' ', sizeof s.aDisplay);
  const size_t n = std::min(zText.size(), sizeof s.aDisplay);
  std::memcpy(s.aDisplay, zText.data(), n);
  s.nDisplay = static_cast<int16_t>(n);
  s.nDisplayBuilt = 1;
}

// Display text of a value selection: "g = a b". A text that would pass 256 characters leaves the
// stored one as it was.
void vupmlen(const RunState& rs, MnarObsSelection& s) {
  s.nDisplayBuilt = 1;
  if (!s.bValueList || s.variable < 0) {
    store_display(s, {});
    return;
  }
  std::string z = name_text(rs, s.variable) + " =";
  for (int32_t i = 0; i < s.nText; ++i) {
    const MnarTextValue& t = s.aText[i];
    if (z.size() + 1 + static_cast<size_t>(t.nLen) > host::kLabelMax) return;
    z += ' ';
    z.append(t.aText, static_cast<size_t>(t.nLen));
  }
  if (z.size() > host::kLabelMax) return;
  store_display(s, z);
}

// Display text of a CCMV or NCMV selection from the group's windows, cut at 256 characters.
void vupclen(const RunState& rs, MnarObsSelection& s) {
  const int32_t n = rs.vars.nVarAll;
  std::string z;
  auto window = [&](int32_t first, int32_t last) {
    z += name_text(rs, first);
    if (last > first) {
      z += catalogue_text(last == first + 1 ? kMsgAndNext : kMsgThrough);
      z += name_text(rs, last);
    }
  };
  if (s.groupWindowLast == n - 1) {
    z = catalogue_text(kMsgAllObserved);
  } else if (s.groupWindowFirst >= 0 && s.groupWindowLast >= s.groupWindowFirst) {
    z = catalogue_text(kMsgObserved);
    window(s.groupWindowFirst, s.groupWindowLast);
  }
  if (s.groupNeighbourFirst >= 0 && s.groupNeighbourLast >= s.groupNeighbourFirst) {
    z += catalogue_text(kMsgMissing);
    window(s.groupNeighbourFirst, s.groupNeighbourLast);
  }
  if (z.size() > host::kLabelMax) z.resize(host::kLabelMax);
  store_display(s, z);
}

// 661/247 when a selection variable from the VAR list has missing values in the group.
void check_selection_observed(const RunState& rs, const MnarObsSelection& s, const char* zOption) {
  if (!s.bValueList || s.variable < 0) return;
  const auto v = static_cast<size_t>(s.variable);
  if (rs.vars.mnarLeadIndex[v] >= 0 || rs.stats.varStatus[v] <= 0) return;
  record::log_message(msg::impute::kSet, msg::impute::kSelectionVariableHasMissing,
                      {position_name(rs, s.variable), MsgArg::text(zOption)});
  record::exit_run(host::ExitCode::kStatementOrData);
}

[[noreturn]] void stop_with(int number, std::initializer_list<MsgArg> args) {
  record::log_message(msg::impute::kSet, number, args);
  record::exit_run(host::ExitCode::kStatementOrData);
  std::abort();
}

// Makes room for NIMPUTE values in the adjustment's per-imputation arrays.
void size_per_imputation(RunState& rs, MnarAdjustment& a, int32_t nImpute) {
  if (a.nImputeAllocated >= nImpute && a.aShift != nullptr) return;
  const int64_t nBytes = 8 * static_cast<int64_t>(std::max(nImpute, 1));
  a.aShift = static_cast<double*>(record::vmalcp_handler(rs.runPool, nBytes, 0x2002));
  a.aScale = static_cast<double*>(record::vmalcp_handler(rs.runPool, nBytes, 0x2002));
  if (a.aShift == nullptr || a.aScale == nullptr) {
    record::out_of_memory("the MNAR adjustments", nBytes);
    std::abort();
  }
  a.nImputeAllocated = nImpute;
}

// Calls row() for each observation of a PARMS= data set (in the read slots of MnarRun): the whole
// data set, or the current BY group after xbysync positioned it.
template <typename Row>
void each_parms_row(const MnarParmsSource& src, bool bWhole, Row&& row) {
  host::DataRequest request{};
  request.dataSet = src.dataSet;
  request.code = host::kRequestNext;
  auto get = [&] {
    host::xyvget(src.get, nullptr);
    row();
  };
  if (bWhole) {
    host::xopnt(&request);
    while (host::xoget(&request) == 0) get();
    return;
  }
  while (host::xybyget(&request) > 0) get();
}

// Takes one PARMS= observation (its `_Imputation_`, shift and scale as read): a row with
// `_Imputation_` fills its imputation, a row without it every imputation (the last row decides).
void take_parms_row(const RunState& rs, const MnarParmsSource& src, MnarAdjustment& a, double imp,
                    double shift, double scale) {
  const int32_t nImpute = rs.opt.nImpute;
  int32_t iFirst = 0, iLast = nImpute;
  if (src.iImputation > 0) {
    if (host::is_missing(imp))
      stop_with(msg::impute::kParmsDataSetHasMissing, {MsgArg::text("_IMPUTATION_")});
    if (imp < 1 || imp > nImpute)
      stop_with(msg::impute::kParmsDataSetHasImputationOutside, {MsgArg::real(imp)});
    iFirst = static_cast<int32_t>(std::trunc(imp - 1));
    iLast = iFirst + 1;
  }
  if (src.iShift > 0 && host::is_missing(shift)) {
    stop_with(msg::impute::kParmsDataSetHasMissing, {MsgArg::name(src.aShiftName, src.nShiftName)});
  }
  if (src.iScale > 0) {
    if (host::is_missing(scale))
      stop_with(msg::impute::kParmsDataSetHasMissing,
                {MsgArg::name(src.aScaleName, src.nScaleName)});
    if (!(scale > 0))
      stop_with(msg::impute::kParmsScaleVariableHas,
                {MsgArg::name(src.aScaleName, src.nScaleName)});
  }
  for (int32_t i = iFirst; i < iLast; ++i) {
    if (src.iShift > 0) a.aShift[i] = shift;
    if (src.iScale > 0) a.aScale[i] = scale;
  }
}

// Reads the PARMS= data set iParms's observations of the group into the adjustment: the rows read
// for a group run apart (MnarRun::pGroupRows), else the data set through its cursor. False when
// the data set lacks the group.
bool vupmnds(RunState& rs, int32_t iParms, MnarAdjustment& a) {
  const MnarRun& run = *rs.methods.mnarRun;
  const MnarParmsSource& src = rs.methods.mnarParmsSources[iParms];
  if (run.pGroupRows != nullptr) {
    const MnarGroupRows::Source& rows = run.pGroupRows->aSource[static_cast<size_t>(iParms)];
    if (!rows.bFound) return false;
    for (size_t i = 0; i + 3 <= rows.aValue.size(); i += 3) {
      take_parms_row(rs, src, a, rows.aValue[i], rows.aValue[i + 1], rows.aValue[i + 2]);
    }
    return true;
  }
  const bool bWhole = src.byResult == kParmsReadWhole;
  if (!bWhole && host::xbysync(rs.sets.dataSet, src.dataSet) != 0) return false;
  each_parms_row(src, bWhole, [&] {
    take_parms_row(rs, src, a, run.readImputation, run.readShift, run.readScale);
  });
  return true;
}

// The formatted value of CLASS position v in a record, left-justified; its length in *pnLen.
std::string formatted_value(const RunState& rs, const char* pRecord, int32_t v, int* pnLen) {
  const auto ci = static_cast<size_t>(rs.vars.classIndex[static_cast<size_t>(v)]);
  const int32_t width = rs.rec.classFmtWidths[ci];
  std::string z(rs.rec.layout.class_formatted(pRecord) + rs.rec.classFmtOffsets[ci],
                static_cast<size_t>(std::max(width, 0)));
  int nLen = 0;
  if (!z.empty()) record::wzstjls(z.data(), static_cast<int>(z.size()), 'L', &nLen, nullptr);
  *pnLen = nLen;
  return z;
}

bool text_matches(const MnarTextValue& t, const char* pText, int nLen) {
  return t.nLen == nLen && record::wzbcup(t.aText, pText, nLen) == 0;
}

// Warns with 661/249 about each value of `s` that `has_level` does not find.
template <typename HasLevel>
void warn_unmatched(RunState& rs, const MnarObsSelection& s, const char* zOption,
                    HasLevel has_level) {
  for (int32_t i = 0; i < s.nText; ++i) {
    const MnarTextValue& t = s.aText[i];
    if (has_level(t)) continue;
    std::string z = name_text(rs, s.variable) + "=" + std::string(t.aText, t.nLen);
    if (z.size() > host::kLabelMax) z.resize(host::kLabelMax);
    record::log_message(
        msg::impute::kSet, msg::impute::kSelectionValueNotLevelSelection,
        {MsgArg::name(z.data(), static_cast<int>(z.size())), MsgArg::text(zOption)});
    record::raise_return_code(rs, host::ReturnCode::kWarning);
  }
}

// The class LevVariable of position v in `model`, or null when the model does not hold it.
const effects::LevVariable* class_variable(const RunState& rs, const effects::LevModel& model,
                                           int32_t v) {
  const int32_t ci = rs.vars.classIndex[static_cast<size_t>(v)];
  if (ci < 0 || ci >= model.classVarCount || model.classVars == nullptr) return nullptr;
  const effects::LevVariable& var = model.classVars[ci];
  if (var.descriptor == nullptr || var.levels == nullptr ||
      var.descriptor->varNumber != rs.vars.varNumbers[static_cast<size_t>(v)]) {
    return nullptr;
  }
  return &var;
}

// Whether a MODELOBS= selection keeps records out of its variable's levelization, so that the
// model's levels of a variable may be fewer than the group's.
bool restricts_levelization(const MnarObsSelection& s) {
  return s.bValueList || s.ccmvKInEffect != 0 || s.ncmvKInEffect != 0;
}

// Level check of one selection: among the model's levels of the selection variable when there is
// a model (null when its levels may miss some of the group's) and it holds the variable, else
// among the formatted values of the group's records.
void check_levels(RunState& rs, const effects::LevModel* pModel, const MnarObsSelection& s,
                  const char* zOption) {
  if (!s.bValueList || s.variable < 0 || s.nText == 0) return;
  const effects::LevVariable* pVar =
      pModel == nullptr ? nullptr : class_variable(rs, *pModel, s.variable);
  if (pVar != nullptr) {
    const levelize::LevelList& levels = *pVar->levels;
    warn_unmatched(rs, s, zOption, [&](const MnarTextValue& t) {
      for (int32_t l = 0; l < levels.nLevel; ++l) {
        std::string z(levels.aText[l], static_cast<size_t>(std::max(levels.nWidth, 0)));
        int nLen = 0;
        if (!z.empty()) record::wzstjls(z.data(), static_cast<int>(z.size()), 'L', &nLen, nullptr);
        if (text_matches(t, z.data(), nLen)) return true;
      }
      return false;
    });
    return;
  }
  // The selection variable is not in the model (a later variable under MONOTONE), or the model
  // saw only the MODELOBS= records: its levels are the values the group's records carry.
  std::vector<bool> aFound(static_cast<size_t>(s.nText), false);
  auto note = [&](const char* pRecord) {
    int nLen = 0;
    const std::string z = formatted_value(rs, pRecord, s.variable, &nLen);
    for (int32_t i = 0; i < s.nText; ++i) {
      if (!aFound[i] && text_matches(s.aText[i], z.data(), nLen)) aFound[i] = true;
    }
  };
  if (HeldRecords* pHeld = held_records(rs); pHeld != nullptr) {
    // The MONOTONE passes hold the group's records from before the models' levelization, and
    // VUPSORT is then let go.
    for (int64_t i = 0; i < pHeld->nRecord; ++i) note(pHeld->record(i));
  } else {
    const int64_t nLength = rs.rec.layout.nLength;
    std::string record(static_cast<size_t>(nLength), ' ');
    const host::Handle file = rs.files.fileSort;
    host::xcpoint(file, host::kUtilityRewind);
    while (host::xcread(file, record.data(), static_cast<int>(nLength)) == 0) note(record.data());
    host::xcpoint(file, host::kUtilityRewind);
  }
  warn_unmatched(rs, s, zOption,
                 [&](const MnarTextValue& t) { return aFound[static_cast<size_t>(&t - s.aText)]; });
}

// The SIGMA= draws of one adjustment, a normal deviate per imputation added to its shift: from the
// run's stream in order, or under STREAMS imputation i's from the stream of (SEED=, i, the BY
// group, 1 + the adjustment's place among the group's adjustments).
void draw_shifts(RunState& rs, MnarAdjustment& a, int32_t nImpute, int32_t iAdjust) {
  for (int32_t i = 0; i < nImpute; ++i) {
    if (rs.opt.bStreams) {
      numeric::RandomStream stream;
      numeric::set_counter_stream(&stream, static_cast<uint64_t>(rs.opt.seedOption),
                                  static_cast<uint32_t>(i + 1), static_cast<uint32_t>(rs.iByGroup),
                                  static_cast<uint32_t>(1 + iAdjust));
      a.aShift[i] += a.sigma * numeric::zrannor(&stream);
    } else {
      a.aShift[i] += a.sigma * numeric::zrannor(&rs.opt.seedState);
    }
  }
}

}  // namespace

int vupmset(RunState& rs) {
  record::RunMethods& methods = rs.methods;
  MnarRun& run = *methods.mnarRun;
  run.bValuesVary = run.bSigmaUsed;
  methods.mnarModelTables = 0;
  methods.mnarAdjustTables = 0;
  run.impVarModelWidth = run.obsModelWidth = run.impVarAdjustWidth = run.obsAdjustWidth = 0;
  // The gap flag of the pattern sort that follows belongs to this group alone.
  rs.stats.nonMonotoneStep = 0;
  const int32_t nImpute = std::max(rs.opt.nImpute, 0);
  int32_t iAdjust = 0;  // the group's adjustments in order, for their streams under STREAMS
  for (int32_t j = 0; j < rs.vars.nVarAll; ++j) {
    MnarVariableSpec& spec = methods.mnarSpecs[j];
    const int32_t nName = rs.vars.varNameRefs[static_cast<size_t>(j)].nLen;
    if (spec.bModel) {
      methods.mnarModelTables = 1;
      run.impVarModelWidth = std::max(run.impVarModelWidth, nName);
      MnarObsSelection& s = spec.modelObs;
      if (s.ccmvK == 0 && s.ncmvK == 0) {
        vupmlen(rs, s);
        run.obsModelWidth = std::max<int32_t>(run.obsModelWidth, s.nDisplay);
      }
      check_selection_observed(rs, s, "MODELOBS=");
    }
    if (spec.nAdjust > 0) {
      methods.mnarAdjustTables = 1;
      run.impVarAdjustWidth = std::max(run.impVarAdjustWidth, nName);
    }
    for (int32_t k = 0; k < spec.nAdjust; ++k) {
      MnarAdjustment& a = spec.aAdjust[k];
      check_selection_observed(rs, a.obs, "ADJUSTOBS=");
      if (a.bEvent) run.eventWidth = std::max<int32_t>(run.eventWidth, a.nEvent);
      vupmlen(rs, a.obs);
      run.obsAdjustWidth = std::max<int32_t>(run.obsAdjustWidth, a.obs.nDisplay);
      size_per_imputation(rs, a, nImpute);
      std::fill_n(a.aShift, nImpute, a.shift);
      std::fill_n(a.aScale, nImpute, a.scale);
      if (a.iParms >= 0) {
        const MnarParmsSource& src = methods.mnarParmsSources[a.iParms];
        // Result 2: the data set has none of the BY variables (or DATA= has none): it is read
        // whole for every group.
        if (src.byResult != 0 && src.byResult != kParmsReadWhole) {
          stop_with(msg::impute::kVariablesDataSetCannot, {MsgArg::text("PARMS=")});
        } else if (vupmnds(rs, a.iParms, a) && src.iImputation > 0) {
          run.bValuesVary = 1;
        }
      }
      if (run.bSigmaUsed && a.sigma > kTolerance) draw_shifts(rs, a, nImpute, iAdjust);
      ++iAdjust;
    }
  }
  return 0;
}

void read_group_parms_rows(RunState& rs, host::Handle hData, MnarGroupRows* pRows) {
  *pRows = MnarGroupRows{};
  const record::RunMethods& methods = rs.methods;
  if (!methods.useMnar || methods.mnarRun == nullptr || methods.mnarRun->nParms == 0) return;
  MnarRun& run = *methods.mnarRun;
  pRows->aSource.resize(static_cast<size_t>(run.nParms));
  // The read slots as they were, given back after the reads.
  const double aSlot[] = {run.readImputation, run.readShift, run.readScale};
  // In the order vupmset reads the data sets.
  for (int32_t j = 0; j < rs.vars.nVarAll; ++j) {
    const MnarVariableSpec& spec = methods.mnarSpecs[j];
    for (int32_t k = 0; k < spec.nAdjust; ++k) {
      const int32_t iParms = spec.aAdjust[k].iParms;
      if (iParms < 0) continue;
      const MnarParmsSource& src = methods.mnarParmsSources[iParms];
      MnarGroupRows::Source& rows = pRows->aSource[static_cast<size_t>(iParms)];
      const bool bWhole = src.byResult == kParmsReadWhole;
      // Any other result ends the group's run with its message, as read from the data set.
      if (!bWhole && src.byResult != 0) continue;
      rows.bFound = bWhole || host::xbysync(hData, src.dataSet) == 0;
      if (!rows.bFound) continue;
      each_parms_row(src, bWhole, [&] {
        rows.aValue.insert(rows.aValue.end(), {run.readImputation, run.readShift, run.readScale});
      });
    }
  }
  run.readImputation = aSlot[0];
  run.readShift = aSlot[1];
  run.readScale = aSlot[2];
}

int vupmst1(RunState& rs) {
  const int32_t n = rs.vars.nVarAll;
  MnarRun& run = *rs.methods.mnarRun;
  const bool bGap = rs.stats.nonMonotoneStep != 0;
  for (int32_t i = 0; i < n; ++i) {
    MnarVariableSpec& spec = rs.methods.mnarSpecs[i];
    MnarObsSelection& s = spec.modelObs;
    if (!spec.bModel || (s.ccmvK == 0 && s.ncmvK == 0)) continue;
    s.groupWindowFirst = s.windowFirst;
    s.groupWindowLast = s.windowLast;
    s.groupNeighbourFirst = s.neighbourFirst;
    s.groupNeighbourLast = s.neighbourLast;
    if (bGap) {
      const int32_t iFirstMissing = rs.vars.firstMissingGroup[static_cast<size_t>(i)];
      const int32_t d = iFirstMissing > 0 ? iFirstMissing - 1 : rs.stats.nPatternGroups;
      if (s.ccmvKInEffect != 0) {
        const int32_t m = std::min(s.ccmvKInEffect, d);
        if (m > 0) s.groupWindowLast = rs.vars.groupObserved[static_cast<size_t>(m - 1)] - 1;
      }
      if (s.ncmvKInEffect != 0 && i + s.ncmvKInEffect < n) {
        const int32_t t = d + 1 - s.ncmvKInEffect;
        s.groupNeighbourFirst = t <= 1 ? -1 : rs.vars.groupObserved[static_cast<size_t>(t - 1)];
      }
    }
    vupclen(rs, s);
    run.obsModelWidth = std::max<int32_t>(run.obsModelWidth, s.nDisplay);
  }
  return 0;
}

int vupcobs(RunState& rs) {
  const int32_t n = rs.vars.nVarAll;
  if (n - 1 < 2) return 0;
  for (int32_t i = 1; i <= n - 2; ++i) {
    if (!rs.methods.mnarModelVar[static_cast<size_t>(i)]) continue;
    MnarObsSelection& s = rs.methods.mnarSpecs[i].modelObs;
    if (s.ccmvKInEffect != 0) s.variable = s.groupWindowLast;
    if (s.ncmvKInEffect != 0) s.variable = s.groupNeighbourFirst;
  }
  return 0;
}

void vupvobs(RunState& rs, const effects::LevModel& model) {
  const int32_t a = rs.fit.currentPosition;
  if (a < 0 || a >= rs.vars.nVarAll || rs.methods.mnarSpecs == nullptr) return;
  const MnarVariableSpec& spec = rs.methods.mnarSpecs[a];
  if (spec.bModel) check_levels(rs, &model, spec.modelObs, "MODELOBS=");
  // An ADJUSTOBS= value names records to adjust, which are commonly outside MODELOBS='s
  // selection: it is a level when the group's records carry it, whether or not the model saw it.
  const bool bModelSawAll = !spec.bModel || !restricts_levelization(spec.modelObs);
  for (int32_t k = 0; k < spec.nAdjust; ++k) {
    check_levels(rs, bModelSawAll ? &model : nullptr, spec.aAdjust[k].obs, "ADJUSTOBS=");
  }
}

void set_event_levels(RunState& rs, int32_t p, const effects::LevModel& fullModel) {
  if (rs.methods.mnarSpecs == nullptr) return;
  MnarVariableSpec& spec = rs.methods.mnarSpecs[p];
  const effects::LevVariable* pVar = class_variable(rs, fullModel, p);
  for (int32_t k = 0; k < spec.nAdjust; ++k) {
    MnarAdjustment& adj = spec.aAdjust[k];
    adj.eventLevel = -1;
    if (!adj.bEvent) continue;
    if (pVar != nullptr) {
      const levelize::LevelList& levels = *pVar->levels;
      for (int32_t l = 0; l < levels.nLevel && adj.eventLevel < 0; ++l) {
        std::string z(levels.aText[l], static_cast<size_t>(std::max(levels.nWidth, 0)));
        int nLen = 0;
        if (!z.empty()) record::wzstjls(z.data(), static_cast<int>(z.size()), 'L', &nLen, nullptr);
        if (nLen == adj.nEvent && record::wzbcup(z.data(), adj.aEvent, nLen) == 0) {
          adj.eventLevel = l;
        }
      }
    }
    if (adj.eventLevel < 0) {
      stop_with(msg::impute::kEventValueNotLevelVariable,
                {MsgArg::name(adj.aEvent, adj.nEvent), position_name(rs, p)});
    }
  }
}

int vupmobs(const RunState& rs, int32_t, const MnarObsSelection& s) {
  const bool bCcmv = s.ccmvKInEffect != 0;
  const bool bNcmv = s.ncmvKInEffect != 0;
  if (!s.bValueList && !bCcmv && !bNcmv) return 1;
  const int32_t v = s.variable;
  if (v < 0 || v >= rs.vars.nVarAll) return 1;
  const char* pRecord = rs.rec.recordBuffer.data();
  if (rs.vars.classIndex[static_cast<size_t>(v)] >= 0) {
    int nLen = 0;
    const std::string z = formatted_value(rs, pRecord, v, &nLen);
    if (bCcmv) return nLen > 0 ? 1 : 0;
    if (bNcmv) return nLen == 0 ? 1 : 0;
    if (nLen == 0) return 0;
    for (int32_t i = 0; i < s.nText; ++i) {
      if (text_matches(s.aText[i], z.data(), nLen)) return 1;
    }
    return 0;
  }
  const int32_t k = rs.vars.contIndex[static_cast<size_t>(v)];
  if (k < 0) return 1;
  const double x = rs.rec.layout.values(pRecord)[k];
  if (bCcmv) return host::is_missing(x) ? 0 : 1;
  if (bNcmv) return host::is_missing(x) ? 1 : 0;
  if (host::is_missing(x)) return 0;
  const double e = std::abs(x) <= 1 ? kTolerance : kTolerance * std::abs(x);
  const double location = rs.stats.stdLocation[static_cast<size_t>(k)];
  const double scale = rs.stats.stdScale[static_cast<size_t>(k)];
  auto standardised = [&](double value) { return (value - location) / scale; };
  if (s.bRange && s.nNumeric >= 2) {
    const double lo = s.aNumeric[0], hi = s.aNumeric[1];
    if ((host::is_missing(lo) || standardised(lo) - e <= x) &&
        (host::is_missing(hi) || x <= standardised(hi) + e)) {
      return 1;
    }
    return 0;
  }
  for (int32_t i = 0; i < s.nNumeric; ++i) {
    if (host::is_missing(s.aNumeric[i])) continue;
    const double h = standardised(s.aNumeric[i]);
    if (h - e <= x && x <= h + e) return 1;
  }
  return 0;
}

int vupmadj(const RunState& rs, int32_t j, int32_t k, double* pShift, double* pScale,
            int32_t* pEventLevel) {
  *pShift = 0.0;
  *pScale = 1.0;
  *pEventLevel = -1;
  if (rs.fit.fillPass) return 0;
  const MnarAdjustment& a = rs.methods.mnarSpecs[j].aAdjust[k];
  if (a.obs.bValueList && vupmobs(rs, j, a.obs) == 0) return 0;
  const int32_t i = rs.nImputationsDone - 1;
  if (i >= 0 && i < a.nImputeAllocated && a.aShift != nullptr) {
    if (!host::is_missing(a.aShift[i])) *pShift = a.aShift[i];
    if (!host::is_missing(a.aScale[i])) *pScale = a.aScale[i];
  }
  *pEventLevel = a.eventLevel;
  return 0;
}

const MnarObsSelection* model_selection(const RunState& rs, int32_t p) {
  if (!rs.methods.useMnar || rs.methods.mnarSpecs == nullptr) return nullptr;
  const MnarVariableSpec& spec = rs.methods.mnarSpecs[p];
  return spec.bModel ? &spec.modelObs : nullptr;
}

int vupmobs(RunState& rs, int32_t p) {
  const MnarObsSelection* pSelection = model_selection(rs, p);
  return pSelection == nullptr ? 1 : vupmobs(rs, p, *pSelection);
}

bool mnar_has_selection(const RunState& rs, int32_t p) {
  return model_selection(rs, p) != nullptr;
}

bool mnar_has_adjust(const RunState& rs, int32_t p) {
  return rs.methods.useMnar && rs.methods.mnarSpecs != nullptr &&
         rs.methods.mnarSpecs[p].nAdjust > 0;
}

int vupvobs(RunState& rs, int32_t p) {
  rs.fit.currentPosition = p;
  vupvobs(rs, current_model(rs, p));
  // The EVENT levels are those of the full model, the one the full passes impute with.
  if (rs.methods.levModelCurrent == rs.methods.levModelFull &&
      model_is(rs.methods.methodInEffect[p], &ImputationModel::bAdjustEvent) &&
      mnar_has_adjust(rs, p)) {
    set_event_levels(rs, p, rs.methods.levModelFull[p]);
  }
  return 0;
}

void mnar_adjust(RunState& rs, int32_t p, double* pValue) {
  *pValue = adjust_standardised(rs, p, *pValue);
}

namespace {

double logistic(double v) {
  return std::exp(v) / (1.0 + std::exp(v));
}

// The linear predictors of the k levels' logits at design row x (K columns): per level under the
// generalized logit (theta level-major by column, the last level 0), or the cumulative logits
// (intercepts, then the shared slopes) of the ordinal model.
void linear_predictors(const double* x, const double* theta, int32_t K, int32_t k, bool bGlogit,
                       std::vector<double>& eta) {
  const int32_t km1 = k - 1;
  if (bGlogit) {
    for (int32_t j = 0; j < km1; ++j) {
      for (int32_t c = 0; c < K; ++c) eta[j] += theta[j + km1 * c] * x[c];
    }
    return;
  }
  double s = 0.0;
  for (int32_t c = 1; c < K; ++c) s += x[c] * theta[km1 - 1 + c];
  for (int32_t i = 0; i < km1; ++i) eta[i] = theta[i] + s;
}

// Applies the position's ADJUST= shifts and scales to the predictors of their levels (of a binary
// ordinal model, to its one logit, with the sign of the level) and marks the levels adjusted.
// Returns how many levels are marked.
int32_t adjust_predictors(RunState& rs, int32_t p, int32_t k, bool bGlogit,
                          std::vector<double>& eta, std::vector<char>& adjusted) {
  const int32_t nAdjust = rs.methods.mnarSpecs[p].nAdjust;
  int32_t nMarked = 0;
  for (int32_t a = 0; a < nAdjust; ++a) {
    double shift = 0.0, scale = 1.0;
    int32_t level = -1;
    vupmadj(rs, p, a, &shift, &scale, &level);
    if (level < 0 || level >= k) continue;
    if (!bGlogit && k == 2) {
      eta[0] = level == 0 ? scale * eta[0] + shift : scale * eta[0] - shift;
      continue;
    }
    eta[level] = scale * eta[level] + shift;
    if (!adjusted[level]) ++nMarked;
    adjusted[level] = 1;
  }
  return nMarked;
}

// Warning 661/270 (return code 4), once per position: the adjusted probability of level L came
// out at or below 0 and was set to 0.
void warn_level_probability(RunState& rs, int32_t p, int32_t L) {
  if (rs.fit.warnAdjusted.empty() || rs.fit.warnAdjusted[p]) return;
  rs.fit.warnAdjusted[p] = 1;
  record::once_message(kOnceAdjusted, p);
  const int32_t ci = rs.vars.classIndex[p];
  const levelize::LevelList& levels = *current_model(rs, p).classVars[ci].levels;
  std::string z(levels.aText[L],
                static_cast<size_t>(std::clamp(levels.nWidth, 0, host::kLabelMax)));
  int nLen = 0;
  if (!z.empty()) record::wzstjls(z.data(), static_cast<int>(z.size()), 'L', &nLen, nullptr);
  record::log_message(msg::impute::kSet, msg::impute::kAdjustedLevelVariableWould,
                      {position_name(rs, p), MsgArg::name(z.data(), nLen)});
  record::raise_return_code(rs, host::ReturnCode::kWarning);
}

// The ordinal level probabilities after adjustment: an adjusted level takes the probability of
// its own adjusted logit against the last level, and the levels not adjusted share what is left
// in proportion to their unadjusted probabilities.
void adjust_ordinal_probabilities(RunState& rs, int32_t p, int32_t k,
                                  const std::vector<double>& eta, const std::vector<char>& adjusted,
                                  std::vector<double>& prob) {
  const int32_t km1 = k - 1;
  double T = 0.0, U = 0.0;
  for (int32_t L = 0; L < k; ++L) {
    if (!adjusted[L]) {
      U += prob[L];
      continue;
    }
    const double last = std::exp(eta[km1]);
    if (L == 0) {
      prob[L] = std::exp(eta[0]) / (last + std::exp(eta[0]));
    } else if (L == km1) {
      prob[L] = last / (std::exp(eta[km1 - 1]) + last);
    } else {
      const double V = std::exp(eta[L]) / (last + std::exp(eta[L])) -
                       std::exp(eta[L - 1]) / (last + std::exp(eta[L - 1]));
      prob[L] = V > 0 ? V : 0.0;
      if (!(V > 0)) warn_level_probability(rs, p, L);
    }
    T += prob[L];
  }
  if (U > 1e-6) {
    for (int32_t L = 0; L < k; ++L) {
      if (!adjusted[L]) prob[L] *= (1.0 - T) / U;
    }
  }
}

}  // namespace

void mnar_level_probabilities(RunState& rs, int32_t p, const double* x, const double* theta,
                              int32_t K, int32_t k, bool bGlogit, double* aCumulative) {
  if (k < 1) return;
  const int32_t km1 = k - 1;
  std::vector<double> eta(static_cast<size_t>(k), 0.0), prob(static_cast<size_t>(k), 0.0);
  std::vector<char> adjusted(static_cast<size_t>(k), 0);
  linear_predictors(x, theta, K, k, bGlogit, eta);
  const double top = bGlogit ? std::max(0.0, *std::max_element(eta.begin(), eta.end())) : 0.0;
  if (!bGlogit && k >= 3) {
    double before = 0.0;
    for (int32_t i = 0; i < km1; ++i) {
      const double F = logistic(eta[i]);
      prob[i] = F - before;
      before = F;
    }
    prob[km1] = 1.0 - before;
  }
  const int32_t nMarked = adjust_predictors(rs, p, k, bGlogit, eta, adjusted);
  if (bGlogit) {
    double sum = 0.0;
    for (int32_t j = 0; j < k; ++j) sum += prob[j] = std::exp(eta[j] - top);
    double running = 0.0;
    for (int32_t j = 0; j < km1; ++j) aCumulative[j] = running += prob[j] / sum;
    aCumulative[km1] = 1.0;
    return;
  }
  if (k == 2) {
    aCumulative[0] = logistic(eta[0]);
    aCumulative[1] = 1.0;
    return;
  }
  if (nMarked > 1) stop_with(msg::impute::kOnlyOneLevelOrdered, {position_name(rs, p)});
  adjust_ordinal_probabilities(rs, p, k, eta, adjusted, prob);
  double running = 0.0;
  for (int32_t L = 0; L < km1; ++L) aCumulative[L] = running += prob[L];
  aCumulative[km1] = 1.0;
}

double adjust_standardised(const RunState& rs, int32_t p, double value) {
  if (!rs.methods.useMnar || rs.methods.mnarSpecs == nullptr) return value;
  const int32_t nAdjust = rs.methods.mnarSpecs[p].nAdjust;
  if (nAdjust == 0) return value;
  const auto ci = static_cast<size_t>(rs.vars.contIndex[static_cast<size_t>(p)]);
  const double m = rs.stats.stdLocation[ci];
  const double s = rs.stats.stdScale[ci];
  for (int32_t k = 0; k < nAdjust; ++k) {
    double d = 0.0, c = 1.0;
    int32_t event = -1;
    vupmadj(rs, p, k, &d, &c, &event);
    value = c * value + d / s + (c - 1.0) * m / s;
  }
  return value;
}

}  // namespace sequential
