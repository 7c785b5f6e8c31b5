// Set-up of the MNAR statement: the selection-only variables that go in front of the analysis
// list (vupmvar) and the run-long MODEL and ADJUST records with every check of the statement and
// of its PARMS= data sets (vupmnar). Called once per run by the variable-list stage of set-up.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/data.h"
#include "host/message_names.h"
#include "host/parse.h"
#include "host/services.h"
#include "host/slot_reader.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/grammar_names.h"
#include "record/run_support.h"
#include "record/statement_lists.h"
#include "sequential/mnar.h"
#include "sequential/model_table.h"

namespace sequential {

namespace {

using frame::grammar::MnarFlag;
using frame::grammar::MnarSlot;
using host::flag;
using host::given;
using host::given_slot;
using host::MsgArg;
using record::RunState;

// SIGMA= values at or below this bound are stored as 0 by adjust_item, negative ones included.
constexpr double kSigmaZero = 1.110223024625157e-10;

// Compares exactly 8 bytes, so the keyword must be passed blank-padded to 8 characters, as in
// "MODEL   " and "ADJUST  ".
bool is_item(const host::StatementNode& node, const char* zKeyword) {
  return std::memcmp(node.aKeyword, zKeyword, 8) == 0;
}

// The variable numbers of a list slot (empty when not given).
std::span<const int32_t> numbers(const host::StatementNode& node, frame::grammar::Slot slot) {
  return host::int_list(node, slot);
}

// Writes message 661/number and ends the run with `exitCode`.
[[noreturn]] void fail(int number, std::initializer_list<MsgArg> args, host::ExitCode exitCode) {
  record::setup::fail(number, args, exitCode);
  // The exit service does not return in a run; a host that returns gets a stop all the same.
  std::abort();
}

// Ends the run with `exitCode` after the messages already written.
[[noreturn]] void stop(host::ExitCode exitCode) {
  record::exit_run(exitCode);
  std::abort();
}

// The first analysis position of DATA= variable `number`, -1 when none.
int32_t position_of(const RunState& rs, int32_t number) {
  // Returns the first matching position only, so a DATA= variable listed twice in the analysis
  // resolves to its earliest position.
  const std::span<const int32_t> a = rs.vars.varNumbers;
  const auto it = std::find(a.begin(), a.end(), number);
  return it == a.end() ? -1 : static_cast<int32_t>(it - a.begin());
}

// The name of DATA= variable `number` as a message argument: its analysis name, or the host's.
MsgArg data_name(const RunState& rs, int32_t number) {
  // Prefers the analysis name; a variable outside the analysis list is named through the host
  // record, and "?" is the argument when that lookup fails.
  const int32_t p = position_of(rs, number);
  if (p >= 0) {
    const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
    return MsgArg::name(ref.zName, ref.nLen);
  }
  host::HostVariableRecord* pRecord = nullptr;
  if (host::xvname(rs.sets.dataSet, number, &pRecord) != 0 || pRecord == nullptr) {
    return MsgArg::text("?");
  }
  return MsgArg::name(pRecord->zName, pRecord->nameLength);
}

template <typename T>
T* run_block(RunState& rs, int64_t n, const char* zWhat) {
  // Takes n elements of T in one block from the run pool, so every block lives as long as the run.
  return static_cast<T*>(record::setup::pool_bytes(rs.runPool, n, sizeof(T), true, zWhat));
}

// Clears the selection, then marks the variable and all window and neighbour bounds as -1 (none),
// since 0 is a valid position.
void reset_selection(MnarObsSelection& s) {
  s = MnarObsSelection{};
  s.variable = -1;
  s.windowFirst = s.windowLast = s.neighbourFirst = s.neighbourLast = -1;
  s.groupWindowFirst = s.groupWindowLast = s.groupNeighbourFirst = s.groupNeighbourLast = -1;
}

// The "(variable = values)" form of MODELOBS= or ADJUSTOBS=: the selection variable's position,
// its checks (661/256, 661/248, exit 3000) and the values, left-justified.
void read_value_selection(RunState& rs, const host::StatementNode& node,
                          frame::grammar::Slot variableSlot, frame::grammar::Slot valuesSlot,
                          int32_t c, const char* zItem, const char* zOption, MnarObsSelection& s) {
  // Only the first listed variable counts; with no variable the selection stays as reset_selection
  // left it.
  const std::span<const int32_t> aVar = numbers(node, variableSlot);
  if (aVar.empty()) return;
  const int32_t v = position_of(rs, aVar[0]);
  s.variable = v;
  // The self-reference check comes before the class check, so a selection on the imputed variable
  // itself reports 661/256 even when it is also not a CLASS variable.
  if (v == c)
    fail(msg::impute::kSelectionVariableCannotVariable,
         {data_name(rs, aVar[0]), MsgArg::text(zItem), MsgArg::text(zOption)},
         host::ExitCode::kInvalidValue);
  s.bValueList = 1;
  // A variable outside the analysis list (v < 0) fails the same CLASS check as a non-CLASS
  // analysis variable.
  if (v < 0 || rs.vars.classIndex[v] < 0) {
    fail(msg::impute::kSelectionVariableMustClass, {data_name(rs, aVar[0]), MsgArg::text(zOption)},
         host::ExitCode::kInvalidValue);
  }
  const host::OptionSlot* pValues = given_slot(node, valuesSlot);
  const int32_t n = pValues == nullptr ? 0 : pValues->value.nCount;
  if (n <= 0) return;
  s.nText = n;
  s.aText = run_block<MnarTextValue>(rs, n, "the MNAR selection values");
  const auto* aValue = static_cast<const host::ValueText*>(pValues->pData);
  for (int32_t i = 0; i < n; ++i) {
    MnarTextValue& t = s.aText[i];
    // Each value is blank-filled, truncated to the buffer width, then left-justified; nLen is the
    // justified length reported by wzstjls.
    std::memset(t.aText, ' ', sizeof t.aText);
    const int nCopy = std::min<int>(record::wzstlen(aValue[i].zText), sizeof t.aText);
    std::memcpy(t.aText, aValue[i].zText, static_cast<size_t>(nCopy));
    int nLen = 0;
    record::wzstjls(t.aText, sizeof t.aText, 'L', &nLen, nullptr);
    t.nLen = static_cast<int16_t>(nLen);
  }
}

// K of CCMV or NCMV: the stated K truncated, else 1.
int32_t k_of(const host::StatementNode& node, frame::grammar::Slot slot) {
  const host::OptionSlot* p = given_slot(node, slot);
  if (p == nullptr) return 1;
  // Truncates toward zero and clamps to 1 through INT32_MAX: 2.9 gives 2, 0.5 gives 1, and 3e9
  // gives 2147483647.
  const double k = std::trunc(p->value.dValue);
  return k >= 2147483647.0 ? 2147483647 : k < 1 ? 1 : static_cast<int32_t>(k);
}

void model_item(RunState& rs, const host::StatementNode& node) {
  const std::span<const int32_t> aVar = numbers(node, MnarSlot::kModelVariables);
  // An item with no variables ends the run; per variable the checks follow in order: in the
  // analysis, method allows MNAR MODEL, not the monotone lead position, not named twice.
  if (aVar.empty()) fail(msg::impute::kModelItemMnarStatement, {}, host::ExitCode::kInvalidValue);
  record::RunMethods& methods = rs.methods;
  const int32_t n = rs.vars.nVarAll;
  const int32_t f = rs.vars.nMnarLead;
  const bool bCcmv = flag(node, MnarFlag::kCcmv);
  const bool bNcmv = flag(node, MnarFlag::kNcmv);
  for (const int32_t number : aVar) {
    const int32_t c = position_of(rs, number);
    if (c < 0)
      fail(msg::impute::kVariableItemMnarStatement, {data_name(rs, number), MsgArg::text("MODEL")},
           host::ExitCode::kInvalidValue);
    const ImputationModel* pModel = find_model(methods.methodSpecified[c]);
    if (pModel != nullptr && !pModel->bMnarModel)
      fail(msg::impute::kVariableImputedPropensityMethod, {data_name(rs, number)},
           host::ExitCode::kInvalidValue);
    if (methods.useMonotone && c == f) {
      fail(msg::impute::kItemMnarStatementCannot, {data_name(rs, number), MsgArg::text("MODEL")},
           host::ExitCode::kInvalidValue);
    }
    if (methods.mnarModelVar[c] != 0)
      fail(msg::impute::kVariableNamedMoreThan, {data_name(rs, number)},
           host::ExitCode::kInvalidValue);
    methods.mnarModelVar[c] = 1;
    MnarVariableSpec& spec = methods.mnarSpecs[c];
    spec.bModel = 1;
    MnarObsSelection& s = spec.modelObs;
    reset_selection(s);
    // Both messages are written before the stop, so a statement with CCMV and NCMV outside
    // monotone reports both.
    if ((bCcmv || bNcmv) && !methods.useMonotone) {
      if (bCcmv)
        record::log_message(msg::impute::kSet, msg::impute::kCanUsedOnlyMonotone,
                            {MsgArg::text("MODELOBS=CCMV")});
      if (bNcmv)
        record::log_message(msg::impute::kSet, msg::impute::kCanUsedOnlyMonotone,
                            {MsgArg::text("MODELOBS=NCMV")});
      stop(host::ExitCode::kInvalidValue);
    }
    // Sets the windows for a K value. Example with n = 5, f = 0, c = 2, K = 1: CCMV gives window
    // 0..4; NCMV gives window 0..2 and neighbours 3..4. With c = 0 only the requested K is
    // recorded; for the last position or K >= n - f - 1 the window is f..c with no K in effect.
    auto windows = [&](int32_t k, bool bNeighbour, int32_t* pRequested, int32_t* pInEffect) {
      *pRequested = k;
      if (c == 0) {
        *pInEffect = 0;
      } else if (c != n - 1 && k < n - f - 1) {
        const int32_t kEffect = std::min(k, n - c);
        *pInEffect = kEffect;
        s.windowFirst = f;
        if (!bNeighbour) {
          s.windowLast = n - kEffect;
        } else {
          s.windowLast = c;
          if (c + kEffect < n) {
            s.neighbourFirst = c + kEffect;
            s.neighbourLast = n - 1;
          }
        }
      } else {
        *pInEffect = 0;
        s.windowFirst = f;
        s.windowLast = c;
      }
    };
    if (bCcmv) windows(k_of(node, MnarSlot::kCcmvK), false, &s.ccmvK, &s.ccmvKInEffect);
    if (bNcmv) windows(k_of(node, MnarSlot::kNcmvK), true, &s.ncmvK, &s.ncmvKInEffect);
    // Switched on only when some K is in effect; vupmnar clears it before the items are read, so
    // it holds for the whole run.
    if (s.ccmvKInEffect != 0 || s.ncmvKInEffect != 0) rs.stats.trackFirstMissing = 1;
    // The value form is read after the CCMV/NCMV windows, into the same selection.
    read_value_selection(rs, node, MnarSlot::kModelObsVariable, MnarSlot::kModelObsValues, c,
                         "MODEL", "MODELOBS=", s);
  }
}

// A new PARMS= source for position c (the list grows as the adjustments do). Returns its index.
int32_t add_parms_source(RunState& rs, const host::StatementNode& node, int32_t c) {
  record::RunMethods& methods = rs.methods;
  MnarRun& run = *methods.mnarRun;
  // Grows by doubling once the count would reach the capacity, keeping one spare entry; the
  // doubling gives 0 for a capacity of 0, so the capacity must be positive before the first call.
  // Earlier sources are copied into the new block.
  if (run.nParms + 1 >= methods.mnarParmsCapacity) {
    const int32_t nCapacity = 2 * methods.mnarParmsCapacity;
    auto* aNew = run_block<MnarParmsSource>(rs, nCapacity, "the MNAR parameter sources");
    std::copy_n(methods.mnarParmsSources, run.nParms, aNew);
    methods.mnarParmsSources = aNew;
    methods.mnarParmsCapacity = nCapacity;
  }
  MnarParmsSource& src = methods.mnarParmsSources[run.nParms];
  src = MnarParmsSource{};
  // Only called when PARMS= was given, so the slot is present.
  src.dataSet = given_slot(node, MnarSlot::kParms)->value.hDataSet;
  src.position = c;
  std::memset(src.aShiftName, ' ', sizeof src.aShiftName);
  std::memset(src.aScaleName, ' ', sizeof src.aScaleName);
  // Takes the first name of the slot, at most 32 bytes, into a blank-filled buffer; a missing slot
  // or a failed name lookup leaves the length 0 and the run flag unset.
  auto take_name = [&](frame::grammar::Slot slot, char* aName, int16_t* pnName) {
    const host::OptionSlot* p = given_slot(node, slot);
    const char* zText = nullptr;
    int nLen = 0;
    if (p == nullptr ||
        record::zgetnmr(static_cast<const host::NameList*>(p->pData), 0, &zText, &nLen) != 0) {
      return false;
    }
    nLen = std::clamp(nLen, 0, 32);
    std::memcpy(aName, zText, static_cast<size_t>(nLen));
    *pnName = static_cast<int16_t>(nLen);
    return true;
  };
  if (take_name(MnarSlot::kParmsShift, src.aShiftName, &src.nShiftName)) run.bShiftColumn = 1;
  if (take_name(MnarSlot::kParmsScale, src.aScaleName, &src.nScaleName)) run.bScaleColumn = 1;
  // Returns the index before the increment, i.e. the new source's slot.
  return run.nParms++;
}

// Appends an adjustment to position c's specification (the array doubles before the count
// reaches its capacity).
MnarAdjustment& add_adjustment(RunState& rs, MnarVariableSpec& spec) {
  // The first adjustment starts a block of 10 entries.
  if (spec.nCapacity <= 0 || spec.aAdjust == nullptr) {
    spec.nCapacity = 10;
    spec.aAdjust = run_block<MnarAdjustment>(rs, 10, "the MNAR adjustments");
  }
  // Doubles when the count would reach the capacity: with capacity 10 and 9 entries, adding the
  // tenth moves all entries into a block of 20. References to entries of the old block then point
  // at the old copy.
  if (spec.nAdjust + 1 >= spec.nCapacity) {
    const int32_t nCapacity = 2 * spec.nCapacity;
    auto* aNew = run_block<MnarAdjustment>(rs, nCapacity, "the MNAR adjustments");
    std::copy_n(spec.aAdjust, spec.nAdjust, aNew);
    spec.aAdjust = aNew;
    spec.nCapacity = nCapacity;
  }
  MnarAdjustment& a = spec.aAdjust[spec.nAdjust++];
  // Defaults make a neutral adjustment: shift 0, sigma 0, scale 1, no EVENT level and no PARMS=
  // source.
  a = MnarAdjustment{};
  reset_selection(a.obs);
  a.eventLevel = -1;
  a.iParms = -1;
  a.shift = 0.0;
  a.sigma = 0.0;
  a.scale = 1.0;
  std::memset(a.aEvent, ' ', sizeof a.aEvent);
  return a;
}

void adjust_item(RunState& rs, const host::StatementNode& node) {
  record::RunMethods& methods = rs.methods;
  MnarRun& run = *methods.mnarRun;
  const std::span<const int32_t> aVar = numbers(node, MnarSlot::kAdjustVariable);
  // An item without a variable uses number 0, which position_of resolves like any other number.
  const int32_t number = aVar.empty() ? 0 : aVar[0];
  const int32_t c = position_of(rs, number);
  if (c < 0)
    fail(msg::impute::kVariableItemMnarStatement, {data_name(rs, number), MsgArg::text("ADJUST")},
         host::ExitCode::kInvalidValue);
  const bool bParms = given(node, MnarSlot::kParms);
  // The PARMS= source is added before the item's checks, so a failing item still leaves its source
  // in the list; the run ends then anyway.
  const int32_t iParms = bParms ? add_parms_source(rs, node, c) : -1;

  methods.mnarAdjustVar[c] = 1;
  MnarAdjustment& a = add_adjustment(rs, methods.mnarSpecs[c]);
  // One shift and one scale per imputation, allocated only when NIMPUTE is positive;
  // nImputeAllocated is the count copied and compared per block.
  if (rs.opt.nImpute > 0) {
    a.nImputeAllocated = rs.opt.nImpute;
    a.aShift = run_block<double>(rs, rs.opt.nImpute, "the MNAR shifts");
    a.aScale = run_block<double>(rs, rs.opt.nImpute, "the MNAR scales");
  }
  if (const host::OptionSlot* pEvent = given_slot(node, MnarSlot::kEvent)) {
    a.bEvent = 1;
    // The EVENT text is truncated to the buffer, blank-filled and left-justified like the
    // selection values.
    const int nCopy = std::clamp(pEvent->value.nCount, 0, static_cast<int>(sizeof a.aEvent));
    if (nCopy > 0) std::memcpy(a.aEvent, pEvent->pData, static_cast<size_t>(nCopy));
    int nLen = 0;
    record::wzstjls(a.aEvent, sizeof a.aEvent, 'L', &nLen, nullptr);
    a.nEvent = static_cast<int16_t>(nLen);
  }
  const ImputationModel* pModel = find_model(methods.methodSpecified[c]);
  const bool bEventModel = pModel != nullptr && pModel->bAdjustEvent;
  const MsgArg name = data_name(rs, number);
  // EVENT= is required exactly when the method adjusts event levels, and forbidden otherwise.
  if (bEventModel && !a.bEvent)
    fail(msg::impute::kAdjustItemLogisticRegression, {name}, host::ExitCode::kInvalidValue);
  if (!bEventModel && a.bEvent)
    fail(msg::impute::kEventCanGivenOnly, {name}, host::ExitCode::kInvalidValue);
  if (pModel != nullptr && !pModel->bMnarAdjust)
    fail(msg::impute::kVariableImputedPropensityDiscrim, {name}, host::ExitCode::kInvalidValue);
  if (methods.useMonotone && c == rs.vars.nMnarLead) {
    fail(msg::impute::kItemMnarStatementCannot, {name, MsgArg::text("ADJUST")},
         host::ExitCode::kInvalidValue);
  }
  read_value_selection(rs, node, MnarSlot::kAdjustObsVariable, MnarSlot::kAdjustObsValues, c,
                       "ADJUST", "ADJUSTOBS=", a.obs);
  const bool bShift = given(node, MnarSlot::kShift);
  const bool bSigma = given(node, MnarSlot::kSigma);
  const bool bScale = given(node, MnarSlot::kScale);
  if (bShift) {
    a.shift = given_slot(node, MnarSlot::kShift)->value.dValue;
    run.bShiftColumn = 1;
  }
  if (bSigma) {
    const double sigma = given_slot(node, MnarSlot::kSigma)->value.dValue;
    // Any SIGMA turns on the shift column, since it perturbs the shift.
    a.sigma = sigma <= kSigmaZero ? 0.0 : sigma;
    run.bShiftColumn = 1;
    run.bSigmaUsed = 1;
  }
  if (bScale) {
    a.scale = given_slot(node, MnarSlot::kScale)->value.dValue;
    run.bScaleColumn = 1;
    // Written as a negated comparison so that a NaN scale fails as well as zero or negative ones.
    if (!(a.scale > 0))
      fail(msg::impute::kScaleValueAdjustItem, {name}, host::ExitCode::kInvalidValue);
  }
  // SCALE is refused for event-level methods; prepare_parms_source makes the same check for a
  // PARMS= SCALE column.
  if (bEventModel && bScale)
    fail(msg::impute::kVariableImputedLogisticMethod, {name}, host::ExitCode::kInvalidValue);
  // An item with nothing to adjust: checked against this item's own PARMS= data set.
  if (!bParms && !bShift && !bSigma && !bScale) {
    fail(bEventModel ? msg::impute::kAdjustItemGivesNoShiftSigmaParms
                     : msg::impute::kAdjustItemGivesNoShiftSigmaScaleParms,
         {name}, host::ExitCode::kInvalidValue);
  }
  // Stored last, after every check has passed.
  a.iParms = iParms;
}

// Finds a PARMS= variable by name; absent gives 661/272 with `zRole`, a character variable
// 661/273 (exit 1008). Returns its number.
int32_t parms_variable(const MnarParmsSource& src, const char* aName, int16_t nName,
                       const char* zRole) {
  int number = 0;
  // A number of 0 or less from xvfind means the variable is absent, which ends the run with
  // 661/272.
  host::xvfind(src.dataSet, aName, nName, &number, 0);
  if (number <= 0)
    fail(msg::impute::kParmsVariableNotDataSet, {MsgArg::text(zRole), MsgArg::name(aName, nName)},
         host::ExitCode::kStatementOrData);
  host::HostVariableRecord* pRecord = nullptr;
  if (host::xvname(src.dataSet, number, &pRecord) == 0 && pRecord != nullptr &&
      pRecord->type == host::kTypeCharacter) {
    fail(msg::impute::kParmsVariableMustNumeric, {MsgArg::name(aName, nName)},
         host::ExitCode::kStatementOrData);
  }
  return number;
}

void prepare_parms_source(RunState& rs, MnarParmsSource& src) {
  MnarRun& run = *rs.methods.mnarRun;
  int32_t nRead = 0;
  // Variables are looked up between xvallvr and xvsele; nRead counts those found: _Imputation_
  // when present, plus each named SHIFT and SCALE column.
  host::xvallvr(src.dataSet, nullptr);
  int number = 0;
  host::xvfind(src.dataSet, "_Imputation_", 12, &number, 0);
  src.iImputation = number;
  if (number > 0) {
    host::HostVariableRecord* pRecord = nullptr;
    if (host::xvname(src.dataSet, number, &pRecord) == 0 && pRecord != nullptr &&
        pRecord->type == host::kTypeCharacter) {
      fail(msg::impute::kParmsVariableMustNumeric, {MsgArg::text("_Imputation_")},
           host::ExitCode::kStatementOrData);
    }
    ++nRead;
  }
  if (src.nShiftName > 0) {
    src.iShift = parms_variable(src, src.aShiftName, src.nShiftName, "SHIFT");
    ++nRead;
  }
  if (src.nScaleName > 0) {
    src.iScale = parms_variable(src, src.aScaleName, src.nScaleName, "SCALE");
    ++nRead;
  }
  host::xvsele(src.dataSet);
  const ImputationModel* pModel = find_model(rs.methods.methodSpecified[src.position]);
  // A SCALE column is refused for event-level methods even though the ADJUST item itself gave no
  // SCALE=.
  if (src.iScale > 0 && pModel != nullptr && pModel->bAdjustEvent) {
    const record::VarNameRef& ref = rs.vars.varNameRefs[src.position];
    fail(msg::impute::kVariableImputedLogisticMethod, {MsgArg::name(ref.zName, ref.nLen)},
         host::ExitCode::kInvalidValue);
  }
  src.nRead = nRead;
  // At least one variable is requested from xvgeti, even when nRead is 0; a failure stops the run
  // with the data set form exit code.
  if (host::xvgeti(src.dataSet, std::max(nRead, 1), &src.get) != 0) {
    stop(host::ExitCode::kDataSetForm);
  }
  if (src.iImputation > 0) {
    // Every source binds its values to the same run-long fields (readImputation, readShift,
    // readScale), so each read overwrites what the last source read.
    host::xvgetd(src.get, src.iImputation, 0, &run.readImputation, 8, host::kValueStored, 0, 0);
  }
  if (src.iShift > 0) {
    host::xvgetd(src.get, src.iShift, 0, &run.readShift, 8, host::kValueStored, 0, 0);
  }
  if (src.iScale > 0) {
    host::xvgetd(src.get, src.iScale, 0, &run.readScale, 8, host::kValueStored, 0, 0);
  }
  host::xvgete(src.get);
  // A result of 1 ends the run with 661 naming PARMS=; the result is kept for the per-group
  // reading of the source.
  src.byResult = host::xbylist(rs.sets.dataSet, src.dataSet);
  if (src.byResult == 1)
    fail(msg::impute::kDataSetDoesNotHave, {MsgArg::text("PARMS=")},
         host::ExitCode::kStatementOrData);
}

}  // namespace

// Collects, in statement order and without duplicates, the first MODELOBS= and ADJUSTOBS=
// selection variable of each item: MODEL (a), ADJUST (a), ADJUST (b) gives [a, b].
int vupmvar(RunState& rs, const host::StatementNode& first, int32_t* pnVar, int32_t** paVar) {
  int32_t nCapacity = 10;
  int32_t n = 0;
  auto* a = run_block<int32_t>(rs, nCapacity, "the MNAR selection variables");
  auto add = [&](std::span<const int32_t> aVar) {
    if (aVar.empty()) return;
    const int32_t number = aVar[0];
    if (std::find(a, a + n, number) != a + n) return;
    // The list doubles in a new pool block when full; the old block stays in the pool.
    if (n == nCapacity) {
      auto* aNew = run_block<int32_t>(rs, 2 * int64_t{nCapacity}, "the MNAR selection variables");
      std::copy_n(a, n, aNew);
      a = aNew;
      nCapacity *= 2;
    }
    a[n++] = number;
  };
  // Items start after the statement's first node; MODEL and ADJUST nodes count only with their
  // flag set.
  for (const host::StatementNode* p = first.pNext; p != nullptr; p = p->pNext) {
    if (is_item(*p, "MODEL   ") && flag(*p, MnarFlag::kModel)) {
      add(numbers(*p, MnarSlot::kModelObsVariable));
    } else if (is_item(*p, "ADJUST  ") && flag(*p, MnarFlag::kAdjust)) {
      add(numbers(*p, MnarSlot::kAdjustObsVariable));
    }
  }
  *pnVar = n;
  *paVar = a;
  // Always returns 0; errors end the run inside the calls.
  return 0;
}

int vupmnar(RunState& rs, const host::StatementNode& first) {
  record::RunMethods& methods = rs.methods;
  // The run-long record is allocated once and reused; the PARMS= count and trackFirstMissing are
  // reset for the items below.
  if (methods.mnarRun == nullptr) methods.mnarRun = run_block<MnarRun>(rs, 1, "the MNAR state");
  rs.stats.trackFirstMissing = 0;
  methods.mnarRun->nParms = 0;
  for (const host::StatementNode* p = first.pNext; p != nullptr; p = p->pNext) {
    if (is_item(*p, "MODEL   ") && flag(*p, MnarFlag::kModel)) {
      model_item(rs, *p);
    } else if (is_item(*p, "ADJUST  ") && flag(*p, MnarFlag::kAdjust)) {
      adjust_item(rs, *p);
    }
  }
  // PARMS= data sets are opened only after every item has passed its checks, in the order the
  // sources were added.
  for (int32_t i = 0; i < methods.mnarRun->nParms; ++i) {
    prepare_parms_source(rs, methods.mnarParmsSources[i]);
  }
  // Always returns 0; every failure ends the run instead.
  return 0;
}

}  // namespace sequential
