// Set-up stage of the run-wide options: defaults, range checks, derived switches, the seed, the
// bounds lists, MU0=, the TRANSFORM statement and the INEST= conflicts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/setup.h"
#include "frame/setup_support.h"
#include "host/message_names.h"
#include "host/services.h"
#include "normal/data_input.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/option_defaults.h"

namespace frame::setup {

using grammar::TransformSlot;
using grammar::VuFlag;
using grammar::VuSlot;

namespace {

using host::MsgArg;

// Reads the run-wide options from a statement's option slots into the run state, stopping the run
// through record::setup::fail or warning through record::setup::warn when a value is out of range.
// read_options is the entry point and calls the readers in a fixed order: chain, EM and print
// options, then the seed and share options, the EM mode, MU0=, the bounds lists, MINMAXITER=, the
// TRANSFORM statements and the initial EM. The order matters because later readers use fields that
// earlier ones set: read_em_mode reads noPrint, read_transform needs nMu0 from read_mu0, and
// read_initial_em reads multipleChains and startDist. Per-position arrays hold nVarAll entries,
// and list values fill the positions after the nMnarLead leading ones. resolve_inest_conflicts
// runs on its own and clears or warns about options that INEST= overrides.
constexpr double kTwoTo53 = 9007199254740992.0;
// The largest SEED= value; the least is 1.
constexpr int64_t kMostSeed = 2147483646;

// A double option that must lie strictly between 0 and 1 (message 661/200, exit code 3000).
double unit_interval(const host::StatementNode& first, grammar::Slot k, double fallback,
                     const char* zOption) {
  // The test is written as a negated conjunction so that a NaN value fails as well, since every
  // comparison with NaN is false.
  const double value = number_or(first, k, fallback);
  if (!(value > 0 && value < 1))
    record::setup::fail(msg::impute::kValueMustGreaterThan, {MsgArg::text(zOption)},
                        host::ExitCode::kInvalidValue);
  return value;
}

// A negative classIndex marks a variable that is not a CLASS variable; p must be below nVarAll.
bool is_class(const record::RunState& rs, int p) {
  return rs.vars.classIndex[p] >= 0;
}

// One of ROUND=, MINIMUM=, MAXIMUM=: list values go to the VAR-list positions, which start
// after the MNAR selection-only variables.
struct BoundOption {
  grammar::Slot slot;
  const char* zName;        // "ROUND"
  const char* zOption;      // "ROUND="
  host::ExitCode listExit;  // exit code of a list without a VAR statement
  // True only for ROUND=, which also rejects values that are not positive and is still applied
  // under REGPMM.
  bool bRound;
};

// A list of more values than the VAR list has variables: the warning says how many are ignored.
void warn_extra_values(record::RunState& rs, const char* zName, size_t nValue) {
  // The VAR-list positions are all positions except the leading MNAR ones. For example, nVarAll 7,
  // nMnarLead 2 and 8 values give nVarList 5 and nExtra 3.
  const int64_t nVarList = rs.vars.nVarAll - rs.vars.nMnarLead;
  const int64_t nExtra = static_cast<int64_t>(nValue) - nVarList;
  if (nExtra <= 0) return;
  record::setup::warn(rs, msg::impute::kHasValuesAnalysisVariables,
                      {MsgArg::text(zName), MsgArg::integer(static_cast<int64_t>(nValue)),
                       MsgArg::integer(nVarList), MsgArg::integer(nExtra)},
                      host::ReturnCode::kWarning);
}

// Fills aBound from the option's values; with no values the array keeps the all-missing fill
// read_bounds gave it. A single value covers every position and a list covers only the VAR-list
// positions; CLASS positions always stay missing.
void read_bound(record::RunState& rs, const host::StatementNode& first, const BoundOption& option,
                std::span<double> aBound) {
  const std::span<const double> aValue = number_list(first, option.slot);
  if (aValue.empty()) return;
  const int32_t n = rs.vars.nVarAll;
  const int32_t nLead = rs.vars.nMnarLead;
  if (aValue.size() == 1) {
    const double v = aValue[0];
    if (option.bRound) {
      // A missing or non-positive single ROUND= value leaves every position unrounded.
      if (record::setup::is_missing(v)) return;
      if (v <= 0) {
        record::setup::warn(rs, msg::impute::kRoundValueNotPositiveIgnored, {},
                            host::ReturnCode::kWarning);
        return;
      }
    }
    // Unlike a list, a single value also reaches the MNAR lead positions before CLASS positions
    // are reset to missing.
    std::fill(aBound.begin(), aBound.end(), v);
    for (int32_t p = 0; p < n; ++p) {
      if (is_class(rs, p)) aBound[p] = record::setup::missing_value();
    }
    // The note names the first variable of the VAR list when it is a CLASS variable.
    if (is_class(rs, nLead) && !record::setup::is_missing(v)) {
      record::log_message(
          msg::impute::kSet, msg::impute::kValueIgnoredClassVariable,
          {MsgArg::text(option.zOption), record::setup::var_name(rs, nLead), MsgArg::real(v)});
    }
    return;
  }
  // A list is matched to VAR-list positions, which exist only with a VAR statement; ROUND= and the
  // two bounds use different exit codes here.
  if (!rs.vars.bVarStatement)
    record::setup::fail(msg::impute::kListValuesNeedsVar, {MsgArg::text(option.zName)},
                        option.listExit);
  warn_extra_values(rs, option.zName, aValue.size());
  // The cap keeps writes inside the VAR-list positions. For example, n 7, nLead 2 and 8 values
  // give nUse 5, writing positions 2 to 6 and dropping the last three values, which were already
  // warned about.
  const int32_t nUse = std::min<int32_t>(static_cast<int32_t>(aValue.size()), n - nLead);
  for (int32_t i = 0; i < nUse; ++i) {
    const int32_t p = nLead + i;
    const double v = aValue[i];
    // A missing entry leaves that position without a bound, keeping the missing fill.
    if (record::setup::is_missing(v)) continue;
    if (option.bRound && v <= 0) {
      record::setup::warn(rs, msg::impute::kRoundValueNotPositiveIgnored, {},
                          host::ReturnCode::kWarning);
      continue;
    }
    // A CLASS variable keeps its missing bound, and a note names the variable and the ignored
    // value.
    if (is_class(rs, p)) {
      record::log_message(
          msg::impute::kSet, msg::impute::kValueIgnoredClassVariable,
          {MsgArg::text(option.zOption), record::setup::var_name(rs, p), MsgArg::real(v)});
      continue;
    }
    aBound[p] = v;
  }
}

// Positions a bounds list covers: every position for a single value, else the VAR-list
// positions up to its length.
int32_t bound_count(const record::RunState& rs, const host::StatementNode& first, grammar::Slot k) {
  // For example, nVarAll 10 and nMnarLead 2 give 5 for three values, 10 for twelve values, and 10
  // for a single value.
  const size_t nValue = number_list(first, k).size();
  if (nValue == 0) return 0;
  if (nValue == 1) return rs.vars.nVarAll;
  return static_cast<int32_t>(
      std::min<int64_t>(rs.vars.nVarAll, rs.vars.nMnarLead + static_cast<int64_t>(nValue)));
}

// Keywords are blank-padded to the 8 bytes that memcmp compares against aKeyword; the kind is the
// index plus one, so 1 EXP, 2 LOG, 3 LOGIT, 4 POWER and 5 BOXCOX.
constexpr const char* kTransformKeyword[] = {"EXP     ", "LOG     ", "LOGIT   ", "POWER   ",
                                             "BOXCOX  "};
// Indexed by transformation kind; entry 0 is never read, because positions of kind 0 are skipped
// when the texts are filled.
constexpr int kTransformMessage[] = {0, 143, 145, 147, 152, 149};

// Returns 0 for any node whose keyword is not a transformation, which lets the caller walk the
// whole statement list.
int transform_kind(const host::StatementNode& node) {
  for (int k = 0; k < 5; ++k) {
    if (std::memcmp(node.aKeyword, kTransformKeyword[k], 8) == 0) return k + 1;
  }
  return 0;
}

// One variable (position p) takes the transformation `kind` of a TRANSFORM statement, with its
// C= and LAMBDA= slots (null when not given; LAMBDA= is required by POWER and BOXCOX).
void apply_transform(record::RunOptions& opt, int32_t p, int kind, const host::OptionSlot* pC,
                     const host::OptionSlot* pLambda) {
  // Every slot is reset first, so a later statement that names the same position replaces all of
  // an earlier one, including its C= and LAMBDA=.
  opt.transformKind[p] = kind;
  opt.transformCGiven[p] = 0;
  opt.transformLambda[p] = record::setup::missing_value();
  // Without C=, LOGIT (kind 3) defaults C to 1 and the other kinds to 0.
  opt.transformC[p] = kind == 3 ? 1 : 0;
  if (pC != nullptr) {
    // anyTransformC records that at least one transformed position had C= given.
    opt.anyTransformC = 1;
    opt.transformCGiven[p] = 1;
    opt.transformC[p] = pC->value.dValue;
  }
  // LAMBDA= is stored only for POWER and BOXCOX; for the other kinds transformLambda stays missing
  // even when LAMBDA= is given.
  if (kind == 4 || kind == 5) {
    if (pLambda == nullptr)
      record::setup::fail(msg::impute::kPowerBoxcoxTransformationsNeed, {},
                          host::ExitCode::kStatementOrData);
    if (pLambda != nullptr) opt.transformLambda[p] = pLambda->value.dValue;
  }
}

// The transformations of the TRANSFORM statements, by position: a statement without variables
// covers every position no earlier statement transformed.
void read_transform_statements(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  const int32_t n = rs.vars.nVarAll;
  // Statements are linked through pNext starting at first, and nodes of other statements are
  // skipped.
  for (const host::StatementNode* pNode = &first; pNode != nullptr; pNode = pNode->pNext) {
    const int kind = transform_kind(*pNode);
    if (kind == 0) continue;
    // transformCount is set to 1 as a switch, not incremented per statement.
    opt.transformCount = 1;
    const std::span<const int32_t> aList = int_list(*pNode, TransformSlot::kVariables);
    const host::OptionSlot* pC = given_slot(*pNode, TransformSlot::kC);
    const host::OptionSlot* pLambda = given_slot(*pNode, TransformSlot::kLambda);
    // A statement without variables fills only positions still of kind 0, so it never overrides
    // earlier statements, though later statements naming variables still override it.
    if (aList.empty()) {
      for (int32_t p = 0; p < n; ++p) {
        if (opt.transformKind[p] == 0) apply_transform(opt, p, kind, pC, pLambda);
      }
      continue;
    }
    // Each listed variable number is matched against varNumbers at every position; a number that
    // matches no position is silently ignored.
    for (int32_t iVar : aList) {
      for (int32_t p = 0; p < n; ++p) {
        if (rs.vars.varNumbers[p] == iVar) apply_transform(opt, p, kind, pC, pLambda);
      }
    }
  }
}

// BOXCOX with LAMBDA=0 becomes LOG; POWER with LAMBDA=0 stops the run (message 661/206).
void settle_transform_lambdas(record::RunState& rs) {
  record::RunOptions& opt = rs.opt;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    // The conversion comes before anyTransformLambda is set, so a BOXCOX position turned into LOG
    // does not count as using LAMBDA=.
    if (opt.transformKind[p] == 5 && opt.transformLambda[p] == 0) {
      opt.transformKind[p] = 2;
      opt.transformLambda[p] = record::setup::missing_value();
    }
    if (opt.transformKind[p] == 4 || opt.transformKind[p] == 5) opt.anyTransformLambda = 1;
    // Only POWER is tested here, because any BOXCOX position with LAMBDA=0 has already become LOG.
    if (opt.transformKind[p] == 4 && opt.transformLambda[p] == 0) {
      record::setup::fail(msg::impute::kLambdaCannotUsedPower, {record::setup::var_name(rs, p)},
                          host::ExitCode::kStatementOrData);
    }
  }
}

// MU0= of a transformed variable onto the transformed scale (0 with warning 661/380 when the
// value is outside the transformation's domain).
void transform_mu0(record::RunState& rs) {
  record::RunOptions& opt = rs.opt;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    // Positions without a transformation or with a missing MU0= value keep their value unchanged.
    if (opt.transformKind[p] == 0 || record::setup::is_missing(opt.mu0[p])) continue;
    double value = opt.mu0[p];
    // vuptrn1 rewrites value in place; a nonzero return means the value lies outside the
    // transformation's domain.
    if (normal::vuptrn1(rs, p, &value) != 0) {
      // The warning quotes opt.mu0[p] before it is overwritten, so it shows the data-scale value.
      record::setup::warn(rs, msg::impute::kMu0ValueVariableCannot,
                          {record::setup::var_name(rs, p), MsgArg::real(opt.mu0[p])},
                          host::ReturnCode::kWarning);
      value = 0;
    }
    opt.mu0[p] = value;
  }
}

// The transformation texts of the tables: one of 40 columns per position, their widest width,
// and the names of the kinds used in order of first use.
void fill_transform_texts(record::RunState& rs) {
  record::RunOptions& opt = rs.opt;
  int32_t transformWidth = 0;
  // Indexed by kind, 0 to 5.
  bool aKindSeen[6] = {};
  std::string zNames;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    const int kind = opt.transformKind[p];
    if (kind == 0) continue;
    char zText[41];
    // The clamp keeps a negative or longer returned length from copying past the 40-column slot of
    // the position.
    const int nText = std::clamp(
        host::xpmstr(msg::impute::kSet, kTransformMessage[kind], zText, sizeof zText, nullptr, 0),
        0, 40);
    // Slot p starts at byte 40*p; bytes past nText keep the blanks read_transform filled in.
    std::memcpy(opt.transformTexts.data() + int64_t{40} * p, zText, nText);
    transformWidth = std::max(transformWidth, nText);
    // Each kind's text is appended once, at its first position, separated by single blanks.
    if (!aKindSeen[kind]) {
      aKindSeen[kind] = true;
      if (!zNames.empty()) zNames += ' ';
      zNames.append(zText, nText);
    }
  }
  rs.out.rowBuffer.transformWidth = transformWidth;
  // The names are cut to the size of transformNamesText; no terminator is written, so readers must
  // use transformNamesLength.
  const size_t nNames = std::min<size_t>(zNames.size(), sizeof opt.transformNamesText);
  std::memcpy(opt.transformNamesText, zNames.data(), nNames);
  opt.transformNamesLength = static_cast<int32_t>(nNames);
}

// Allocates the per-position transformation arrays, reads the TRANSFORM statements and settles
// LAMBDA=. Unless PROPENSITY is used, it then maps MU0= onto the transformed scale and builds the
// table texts.
void read_transform(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  const int32_t n = rs.vars.nVarAll;
  opt.transformKind = record::setup::run_array<int32_t>(rs, n);
  opt.transformCGiven = record::setup::run_array<int32_t>(rs, n);
  opt.transformC = record::setup::run_array<double>(rs, n);
  opt.transformLambda =
      record::setup::run_array_filled<double>(rs, n, record::setup::missing_value());
  opt.transformTexts = record::setup::run_array<char>(
      rs, record::setup::checked_mul(n, 40, "the transformation texts"), false);
  // Blanks, not zeros, so each unused column of a 40-column text prints as space.
  std::fill(opt.transformTexts.begin(), opt.transformTexts.end(), ' ');

  read_transform_statements(rs, first);
  settle_transform_lambdas(rs);

  // PROPENSITY imputes on the data scale: the transformations are dropped, and MU0= stays on
  // the data scale with them.
  if (rs.methods.nMethodVars[grammar::Method::kPropensity] > 0) {
    // Only the kinds and switches are cleared; the C= and LAMBDA= arrays keep what the statements
    // set.
    opt.transformCount = opt.anyTransformC = opt.anyTransformLambda = 0;
    std::fill(opt.transformKind.begin(), opt.transformKind.end(), 0);
    return;
  }
  // Without any TRANSFORM statement there is no scale to map MU0= onto and no text to build.
  if (opt.transformCount == 0) return;
  // nMu0 comes from read_mu0, which read_options calls earlier.
  if (opt.nMu0 > 0) transform_mu0(rs);
  fill_transform_texts(rs);
}

}  // namespace

namespace {

// NBITER= and NITER= of the MCMC chain, CHAIN=, IMPUTE=MONOTONE, INITIAL=INPUT= and PRIOR=.
void read_chain_options(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  const record::RunMethods& methods = rs.methods;
  // Under FCS alone the iteration counts are left as they are; with neither MCMC nor FCS they are
  // zeroed.
  if (methods.useMcmc) {
    opt.nbIter = int_option(first, VuSlot::kNbiter, record::kOptionDefaults.mcmcNbIter, "NBITER=");
    opt.nIter = int_option(first, VuSlot::kNiter, record::kOptionDefaults.nIter, "NITER=");
  } else if (!methods.useFcs) {
    opt.nbIter = opt.nIter = 0;
  }
  opt.multipleChains = flag(first, VuFlag::kChainMultiple) ? 1 : 0;

  opt.imputeMonotone = flag(first, VuFlag::kImputeMonotone) ? 1 : 0;
  if (opt.imputeMonotone && !rs.vars.bVarStatement)
    record::setup::fail(msg::impute::kImputeMonotoneNeedsVar, {}, host::ExitCode::kStatementOrData);
  rs.sets.useInitInput =
      flag(first, VuFlag::kInitialInput) ? record::InitInput::kGiven : record::InitInput::kDropped;
  // RIDGE wins over INPUT when both flags are set; with neither, the prior is Jeffreys.
  opt.priorKind = flag(first, VuFlag::kPriorRidge)   ? record::PriorOption::kRidge
                  : flag(first, VuFlag::kPriorInput) ? record::PriorOption::kInputCorr
                                                     : record::PriorOption::kJeffreys;
  opt.priorRidge =
      opt.priorKind == record::PriorOption::kRidge ? number_or(first, VuSlot::kRidge, 0) : 0;
  // IMPUTE=MONOTONE forces the Jeffreys prior, but priorRidge keeps any RIDGE= value read above.
  if (opt.imputeMonotone && opt.priorKind != record::PriorOption::kJeffreys) {
    opt.priorKind = record::PriorOption::kJeffreys;
    record::setup::warn(rs, msg::impute::kRidgeInputPriorsCannot, {}, host::ReturnCode::kWarning);
  }
}

// The starting values (INITIAL=CC or R=), CONVERGE= and MAXITER= of EM.
void read_em_options(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  const int32_t n = rs.vars.nVarAll;
  // INITIAL=CC takes precedence over R=, which is then not read or checked.
  if (flag(first, VuFlag::kEmInitialCc)) {
    opt.emInitialCc = 1;
  } else if (given(first, VuSlot::kEmInitialR)) {
    opt.emInitialR = number_or(first, VuSlot::kEmInitialR, 0);
    // The lower limit depends on the number of variables: with n 5 it is -0.25, so R= must lie
    // strictly between -0.25 and 1.
    const double lower = -1.0 / (n - 1);
    if (!(opt.emInitialR > lower && opt.emInitialR < 1))
      record::setup::fail(msg::impute::kRValueInitialAc, {}, host::ExitCode::kInvalidValue);
  }
  opt.emConverge =
      unit_interval(first, VuSlot::kEmConverge, record::kOptionDefaults.emConverge, "CONVERGE=");
  opt.emMaxIter =
      int_option(first, VuSlot::kEmMaxIter, record::kOptionDefaults.emMaxIter, "MAXITER=");
}

// Printing switches.
void read_print_switches(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  // NOPRINT clears every display switch, whatever other printing flags are set.
  if (flag(first, VuFlag::kNoPrint)) {
    opt.noPrint = 1;
    opt.displayPattern = opt.simple = opt.initEmItprint = opt.displayInit = opt.wlf = 0;
    opt.emItprint = 0;
  } else {
    opt.simple = flag(first, VuFlag::kSimple) ? 1 : 0;
    opt.displayPattern = record::kOptionDefaults.displayPattern;
    if (flag(first, VuFlag::kDisplayPatternNone)) opt.displayPattern = 0;
    // NOMEANS is tested after NONE, so it wins when both flags are set.
    if (flag(first, VuFlag::kDisplayPatternNoMeans)) opt.displayPattern = 1;
    opt.emItprint = flag(first, VuFlag::kEmItprint) ? 1 : 0;
    opt.wlf = flag(first, VuFlag::kWlf) ? 1 : 0;
    opt.initEmItprint = flag(first, VuFlag::kInitialEmItprint) ? 1 : 0;
    opt.displayInit = flag(first, VuFlag::kDisplayInit) ? 1 : 0;
  }
}

// The EM statement's OUTITER= kinds, and whether EM runs shown, hidden (for its data sets or the
// likelihood rows of OUTITER=) or not at all.
void read_em_mode(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  if (given(first, VuSlot::kEmOutiter)) {
    // OUTITER= alone means means; COV alone switches to covariances only, and COV with MEAN gives
    // both.
    opt.emOutiterMean = 1;
    if (flag(first, VuFlag::kEmOutiterCov)) opt.emOutiterCov = 1, opt.emOutiterMean = 0;
    if (flag(first, VuFlag::kEmOutiterMean)) opt.emOutiterMean = 1;
  }

  if (flag(first, VuFlag::kEm)) {
    // emMode is 1 for shown EM, -1 for hidden and 0 for none; NOPRINT, read earlier, hides even an
    // explicit EM statement.
    opt.emMode = opt.noPrint ? -1 : 1;
  } else if (given(first, VuSlot::kOutem) || given(first, VuSlot::kEmOut) || opt.outiterLr ||
             opt.outiterLrPost || opt.outiterWlf) {
    opt.emMode = -1;
  } else {
    opt.emMode = 0;
  }
  if (flag(first, VuFlag::kEm) && rs.vars.nClass > 0)
    record::setup::fail(msg::impute::kClassStatementCannotUsedEm, {},
                        host::ExitCode::kInvalidValue);
}

// MU0= (THETA0=): one value for every variable, or the VAR-list positions in order.
void read_mu0(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  const int32_t n = rs.vars.nVarAll;
  opt.mu0 = record::setup::run_array<double>(rs, n);
  const std::span<const double> aMu0 = number_list(first, VuSlot::kMu0);
  // nMu0 counts the values given, which can exceed the positions filled; the only use shown tests
  // it for being above 0.
  opt.nMu0 = static_cast<int32_t>(aMu0.size());
  if (aMu0.size() == 1) {
    // A single value, like a single bound, reaches every position, including the MNAR lead ones.
    std::fill(opt.mu0.begin(), opt.mu0.end(), aMu0[0]);
  } else if (aMu0.size() > 1) {
    if (!rs.vars.bVarStatement)
      record::setup::fail(msg::impute::kListValuesNeedsVar, {MsgArg::text("MU0")},
                          host::ExitCode::kInvalidValue);
    warn_extra_values(rs, "MU0", aMu0.size());
    const int32_t nLead = rs.vars.nMnarLead;
    // For example, n 6, nLead 1 and 7 values give nUse 5, so the last value is dropped after the
    // warning.
    const int32_t nUse = std::min<int32_t>(opt.nMu0, n - nLead);
    for (int32_t i = 0; i < nUse; ++i) opt.mu0[nLead + i] = aMu0[i];
  }
}

// ROUND=, MINIMUM=, MAXIMUM=.
void read_bounds(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  const record::RunMethods& methods = rs.methods;
  const int32_t n = rs.vars.nVarAll;
  // All three arrays start missing, meaning no rounding and no bound for any position that no list
  // fills.
  opt.roundUnit = record::setup::run_array_filled<double>(rs, n, record::setup::missing_value());
  opt.minimumBound = record::setup::run_array_filled<double>(rs, n, record::setup::missing_value());
  opt.maximumBound = record::setup::run_array_filled<double>(rs, n, record::setup::missing_value());
  // nBoundOptions is the widest coverage among the three lists, as computed by bound_count.
  opt.nBoundOptions =
      std::max({bound_count(rs, first, VuSlot::kRound), bound_count(rs, first, VuSlot::kMinimum),
                bound_count(rs, first, VuSlot::kMaximum)});
  const BoundOption kBounds[] = {
      {VuSlot::kRound, "ROUND", "ROUND=", host::ExitCode::kInvalidValue, true},
      {VuSlot::kMinimum, "MINIMUM", "MINIMUM=", host::ExitCode::kStatementOrData, false},
      {VuSlot::kMaximum, "MAXIMUM", "MAXIMUM=", host::ExitCode::kStatementOrData, false}};
  // The targets line up by index with kBounds.
  const std::span<double> aTarget[] = {opt.roundUnit, opt.minimumBound, opt.maximumBound};
  for (int i = 0; i < 3; ++i) {
    // These warnings do not stop the values from being read and stored below.
    if (methods.nMethodVars[grammar::Method::kPropensity] > 0 && given(first, kBounds[i].slot)) {
      record::setup::warn(rs, msg::impute::kOptionHasNoEffectPropensity,
                          {MsgArg::text(kBounds[i].zName)}, host::ReturnCode::kWarning);
    }
    // REGPMM imputes observed values of donors: the bounds are not applied to them (ROUND= is,
    // when OUT= is written).
    if (methods.nMethodVars[grammar::Method::kRegPmm] > 0 && !kBounds[i].bRound &&
        given(first, kBounds[i].slot)) {
      record::setup::warn(rs, msg::impute::kOptionHasNoEffectRegpmm,
                          {MsgArg::text(kBounds[i].zName)}, host::ReturnCode::kWarning);
    }
    read_bound(rs, first, kBounds[i], aTarget[i]);
  }
  // Every position with both bounds is checked, whatever the lengths of the two lists.
  for (int32_t p = 0; p < n; ++p) {
    const double lo = opt.minimumBound[p], hi = opt.maximumBound[p];
    // The negated test rejects equal bounds as well as a NaN pair, not only a maximum below the
    // minimum.
    if (!record::setup::is_missing(lo) && !record::setup::is_missing(hi) && !(hi > lo)) {
      record::setup::fail(msg::impute::kVariableMaximumValueNotGreater,
                          {record::setup::var_name(rs, p), MsgArg::real(hi), MsgArg::real(lo)},
                          host::ExitCode::kStatementOrData);
    }
  }
}

// The initial EM's CONVERGE= and MAXITER=, and the bootstrap start.
void read_initial_em(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  opt.initEmConverge = unit_interval(first, VuSlot::kInitialEmConverge,
                                     record::kOptionDefaults.initEmConverge, "CONVERGE=");
  opt.initEmMaxIter = int_option(first, VuSlot::kInitialEmMaxIter,
                                 record::kOptionDefaults.initEmMaxIter, "MAXITER=");
  opt.useBootstrap = flag(first, VuFlag::kBootstrap) ? 1 : 0;
  opt.bootstrapFraction = record::kOptionDefaults.bootstrapFraction;
  // A BOOTSTRAP= value is range-checked even when the bootstrap is off, but stored only when it is
  // on.
  if (flag(first, VuFlag::kBootstrapValue)) {
    const double p =
        number_or(first, VuSlot::kBootstrap, record::kOptionDefaults.bootstrapFraction);
    if (!(p > 0))
      record::setup::fail(msg::impute::kBootstrapValueMustGreater, {},
                          host::ExitCode::kInvalidValue);
    // From 1 on the value is a count of observations to resample.
    constexpr double kLargest = std::numeric_limits<int32_t>::max();
    // Any value below 2147483648 passes, including fractions above 2147483647.
    if (!(p < kLargest + 1)) {
      record::setup::fail(
          msg::impute::kValueTooLargeLargest,
          {MsgArg::text("BOOTSTRAP="), MsgArg::integer(std::numeric_limits<int32_t>::max())},
          host::ExitCode::kInvalidValue);
    }
    if (opt.useBootstrap) opt.bootstrapFraction = p;
  }
  // The initial table is shown for every chain unless multiple chains run with none of START=DIST,
  // INITIAL=INPUT or the bootstrap; startDist is set earlier in read_options.
  opt.initTableEveryChain = (!opt.multipleChains || opt.startDist ||
                             flag(first, VuFlag::kInitialInput) || opt.useBootstrap)
                                ? 1
                                : 0;
}

}  // namespace

// Calls the readers in the order the overview describes; each reader assumes the fields set by
// those before it.
void read_options(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;

  read_chain_options(rs, first);
  read_em_options(rs, first);
  read_print_switches(rs, first);

  // read_streams checks SEED= itself, so it does not depend on set_seed's result, but both run
  // before the EM mode.
  set_seed(rs, first);
  read_streams(rs, first);

  opt.startDist = 0;
  if (flag(first, VuFlag::kStartDist)) {
    // START=DIST is incompatible with IMPUTE=MONOTONE, which read_chain_options has already set;
    // the run continues with START=VALUE after a note.
    if (opt.imputeMonotone) {
      record::log_message(msg::impute::kSet, msg::impute::kCannotUsedImputeMonotone,
                          {MsgArg::text("START=DIST"), MsgArg::text("START=VALUE")});
    } else {
      opt.startDist = 1;
    }
  }
  rs.methods.imputeMaskSwitch = 0;

  read_em_mode(rs, first);

  opt.singular =
      unit_interval(first, VuSlot::kSingular, record::kOptionDefaults.singular, "SINGULAR=");

  read_mu0(rs, first);

  opt.alpha = unit_interval(first, VuSlot::kAlpha, record::kOptionDefaults.alpha, "ALPHA=");
  // Both divisor keys are set to the same 8-byte blank-padded keyword, and both divisor flags are
  // cleared.
  std::memcpy(opt.divisorKey, "DF      ", 8);
  std::memcpy(opt.divisorKeyCopy, "DF      ", 8);
  opt.divisorFlags[0] = opt.divisorFlags[1] = 0;

  read_bounds(rs, first);

  opt.minMaxIter =
      int_option(first, VuSlot::kMinMaxIter, record::kOptionDefaults.minMaxIter, "MINMAXITER=");
  // When every variable is a CLASS variable, MINMAXITER= is still stored, and only a note is
  // logged.
  if (given(first, VuSlot::kMinMaxIter) && rs.vars.nClass == rs.vars.nVarAll) {
    record::log_message(msg::impute::kSet, msg::impute::kOptionHasNoEffectWhenEveryClass,
                        {MsgArg::text("MINMAXITER=")});
  }

  read_transform(rs, first);

  read_initial_em(rs, first);
}

namespace {

// The option naming this process's share of a study ("IMPUTATIONS=" before "GROUPS="), or null
// when the step runs the whole study.
const char* share_option(const host::StatementNode& first) {
  // When both are given, IMPUTATIONS= is the option named in the shared error messages.
  if (given(first, VuSlot::kImputations)) return "IMPUTATIONS=";
  if (given(first, VuSlot::kGroups)) return "GROUPS=";
  return nullptr;
}

}  // namespace

// Stores SEED= in seedOption, or 0 without it, passes it through record::zranms and copies the
// result into seedState.
void set_seed(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  opt.seedOption = 0;
  const host::OptionSlot* pSeed = given_slot(first, VuSlot::kSeed);
  if (pSeed != nullptr) {
    const double value = pSeed->value.dValue;
    // The negated test also rejects NaN; values of 2^53 and above stop the run.
    if (!(value < kTwoTo53))
      record::setup::fail(msg::impute::kSeedValueMustLess, {}, host::ExitCode::kInvalidValue);
    // Values far below the range only need to stay out of it; the conversion must not overflow.
    opt.seedOption = value > -kTwoTo53 ? static_cast<int64_t>(std::trunc(value)) : -1;
  }
  // given keeps the value before record::zranms runs, for the range check and the comparison after
  // it.
  const int64_t given = opt.seedOption;
  // A share of a study (IMPUTATIONS=, GROUPS=) cannot take a seed from the clock: its parts would
  // each have their own and could never be pooled.
  const char* zShare = share_option(first);
  // With IMPUTATIONS= or GROUPS=, SEED= must truncate to a value from 1 to kMostSeed.
  if (pSeed != nullptr && zShare != nullptr && !(given >= 1 && given <= kMostSeed)) {
    record::setup::fail(msg::impute::kOptionSeedValueOutsideRange,
                        {MsgArg::text(zShare), MsgArg::real(pSeed->value.dValue)},
                        host::ExitCode::kInvalidValue);
  }
  record::zranms(&opt.seedOption, 1);
  // A note reports both the given value and the one record::zranms left, whenever they differ.
  if (pSeed != nullptr && opt.seedOption != given) {
    record::log_message(msg::impute::kSet, msg::impute::kSeedValueOutsideRange,
                        {MsgArg::real(pSeed->value.dValue), MsgArg::integer(opt.seedOption)});
  }
  opt.seedState = opt.seedOption;
}

namespace {

// The numbers of a share option (IMPUTATIONS=, GROUPS=) in ascending order; a number given twice
// ends the run (661/834).
std::vector<int32_t> share_numbers(const host::StatementNode& first, grammar::Slot slot,
                                   const char* zOption) {
  // Values outside 1 to 2147483647 become 0, and fractions are truncated, so 2.5 and 2 both become
  // 2 and count as a duplicate.
  std::vector<int32_t> aNumber;
  for (const double value : number_list(first, slot)) {
    // Values beyond the int range are out of every range the callers check.
    aNumber.push_back(value >= 1 && value <= 2147483647.0 ? static_cast<int32_t>(value) : 0);
  }
  std::sort(aNumber.begin(), aNumber.end());
  const auto it = std::adjacent_find(aNumber.begin(), aNumber.end());
  // Repeated zeros are not reported here; the callers reject 0 through their range checks. For
  // example, 3 1 3 sorts to 1 3 3 and stops the run naming 3.
  if (it != aNumber.end() && *it > 0) {
    record::setup::fail(msg::impute::kValueGivenMoreThanOnce,
                        {MsgArg::text(zOption), MsgArg::integer(*it)},
                        host::ExitCode::kInvalidValue);
  }
  return aNumber;
}

}  // namespace

void read_streams(record::RunState& rs, const host::StatementNode& first) {
  record::RunOptions& opt = rs.opt;
  opt.bStreams = flag(first, VuFlag::kStreams) ? 1 : 0;
  const char* zOption = share_option(first);
  // Without IMPUTATIONS= or GROUPS=, only the STREAMS flag is stored.
  if (zOption == nullptr) return;
  const bool bImputations = given(first, VuSlot::kImputations);
  // A share needs both STREAMS and an explicit SEED=, so that every part draws from the same
  // seeded streams.
  if (!opt.bStreams) {
    record::setup::fail(msg::impute::kOptionRequiresStreamsOption, {MsgArg::text(zOption)},
                        host::ExitCode::kInvalidValue);
  }
  if (!given(first, VuSlot::kSeed)) {
    record::setup::fail(msg::impute::kOptionRequiresSeedValue, {MsgArg::text(zOption)},
                        host::ExitCode::kInvalidValue);
  }
  if (bImputations) {
    if (opt.nImputeGiven < 0) {
      record::setup::fail(msg::impute::kImputationsOptionRequiresNimpute, {},
                          host::ExitCode::kInvalidValue);
    }
    // A single MCMC chain without INEST= cannot be split into imputation shares.
    if (rs.methods.useMcmc && !rs.sets.useInest && !opt.multipleChains) {
      record::setup::fail(msg::impute::kImputationsOptionCannotSplit, {},
                          host::ExitCode::kInvalidValue);
    }
    const std::vector<int32_t> aNumber = share_numbers(first, VuSlot::kImputations, zOption);
    for (const int32_t m : aNumber) {
      // Every number must lie from 1 to nImpute; this also rejects the 0 that share_numbers gives
      // for values out of range.
      if (m < 1 || m > opt.nImpute) {
        record::setup::fail(msg::impute::kImputationsValueNotImputation,
                            {MsgArg::integer(m), MsgArg::integer(opt.nImpute)},
                            host::ExitCode::kInvalidValue);
      }
    }
    // nImpute+1 entries let imputation numbers index the array directly; entry 0 is never set.
    opt.partImputations = record::setup::run_array<int32_t>(rs, int64_t{opt.nImpute} + 1);
    for (const int32_t m : aNumber) opt.partImputations[static_cast<size_t>(m)] = 1;
    // The list is sorted, so the front is the lowest imputation this part runs.
    opt.firstImputation = aNumber.front();
    const std::string z = record::setup::share_text(aNumber);
    record::log_message(msg::impute::kSet, msg::impute::kPartRunsImputations,
                        {MsgArg::text(z.c_str()), MsgArg::integer(opt.nImpute)});
  }
  // GROUPS= is read even when IMPUTATIONS= is also given.
  if (given(first, VuSlot::kGroups)) {
    const std::vector<int32_t> aNumber = share_numbers(first, VuSlot::kGroups, "GROUPS=");
    // Only the front is tested because the list is sorted ascending, so any 0 from an out-of-range
    // value comes first; no upper limit is checked here.
    if (aNumber.front() < 1) {
      record::setup::fail(msg::impute::kGroupsValueNotGroup, {MsgArg::integer(aNumber.front())},
                          host::ExitCode::kInvalidValue);
    }
    opt.partGroups = record::setup::run_array<int32_t>(rs, static_cast<int64_t>(aNumber.size()));
    std::copy(aNumber.begin(), aNumber.end(), opt.partGroups.begin());
    const std::string z = record::setup::share_text(aNumber);
    record::log_message(msg::impute::kSet, msg::impute::kPartRunsGroups, {MsgArg::text(z.c_str())});
  }
}

void resolve_inest_conflicts(record::RunState& rs, const host::StatementNode& first) {
  // Nothing happens unless INEST= is used.
  if (!rs.sets.useInest) return;
  // OUTEST= and OUTITER= are switched off as well as warned about.
  if (rs.sets.outestSet != 0) {
    record::setup::warn(rs, msg::impute::kOptionIgnoredWhenInest, {MsgArg::text("OUTEST=")},
                        host::ReturnCode::kWarning);
    rs.sets.outestSet = 0;
  }
  if (rs.sets.outiterSet != 0) {
    record::setup::warn(rs, msg::impute::kOptionIgnoredWhenInest, {MsgArg::text("OUTITER=")},
                        host::ReturnCode::kWarning);
    rs.sets.outiterSet = 0;
  }
  // FREQ is only warned about; freqGiven is left as it is.
  if (rs.vars.freqGiven)
    record::setup::warn(rs, msg::impute::kFreqStatementIgnoredWhen, {}, host::ReturnCode::kWarning);
  struct Ignored {
    bool bGiven;
    const char* zText;
  };
  // Each option is tested through its slot or through any of its keyword flags, and each one given
  // adds its own warning.
  const Ignored kIgnored[] = {
      {given(first, VuSlot::kNimpute), "NIMPUTE="},
      {given(first, VuSlot::kNbiter), "NBITER="},
      {given(first, VuSlot::kNiter), "NITER="},
      {flag(first, VuFlag::kChainSingle) || flag(first, VuFlag::kChainMultiple), "CHAIN="},
      {flag(first, VuFlag::kInitialEm) || flag(first, VuFlag::kInitialInput), "INITIAL="},
      {flag(first, VuFlag::kPriorJeffreys) || flag(first, VuFlag::kPriorRidge) ||
           flag(first, VuFlag::kPriorInput),
       "PRIOR="},
      {flag(first, VuFlag::kStartValue) || flag(first, VuFlag::kStartDist), "START="},
      {given(first, VuSlot::kSingular), "SINGULAR="},
  };
  for (const Ignored& c : kIgnored) {
    if (c.bGiven)
      record::setup::warn(rs, msg::impute::kOptionIgnoredWhenInest, {MsgArg::text(c.zText)},
                          host::ReturnCode::kWarning);
  }
}

}  // namespace frame::setup
