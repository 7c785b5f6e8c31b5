// The table of imputation models. A new model is its flag in the grammar's MethodFlag and Method
// enums, the file of its model function, options reader and DETAILS writer, one row here and the
// host's texts and templates of its tables (README.md, "Adding a model", lists the files).

#include "sequential/model_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "host/slot_reader.h"
#include "sequential/models.h"

namespace sequential {

namespace {

// Adapts PROPENSITY to the ModelFunction signature: the roundFlag argument is ignored, and
// `scratch` is passed on to vuppabb.
int impute_propensity(record::RunState& rs, int p, int, host::Handle in, host::Handle out,
                      host::Handle scratch) {
  return vuppabb(rs, p, in, out, scratch);
}
// REG passes its caller's roundFlag straight through to vupmreg.
int impute_reg(record::RunState& rs, int p, int roundFlag, host::Handle in, host::Handle out,
               host::Handle scratch) {
  return vupmreg(rs, p, roundFlag, in, out, scratch);
}
// REGPMM shares vupmreg with REG but always passes -1 in the roundFlag place, whatever the caller
// gives.
int impute_regpmm(record::RunState& rs, int p, int, host::Handle in, host::Handle out,
                  host::Handle scratch) {
  return vupmreg(rs, p, -1, in, out, scratch);
}
// LOGISTIC and DISCRIM take neither roundFlag nor scratch; only the run state, position and the
// two handles reach their functions.
int impute_logistic(record::RunState& rs, int p, int, host::Handle in, host::Handle out,
                    host::Handle) {
  return vuplogi(rs, p, in, out);
}
int impute_discrim(record::RunState& rs, int p, int, host::Handle in, host::Handle out,
                   host::Handle) {
  return vupdisc(rs, p, in, out);
}

using frame::grammar::MethodFlag;
using frame::grammar::MethodSlot;

// The options that belong to one model, in the order of their notes.
constexpr ModelOption kRegPmmOptions[] = {
    {"K=", [](const host::StatementNode& n) { return host::given(n, MethodSlot::kK); }}};
// NGROUPS= counts as given when its slot is present on the node, read through host::given rather
// than a flag.
constexpr ModelOption kPropensityOptions[] = {{"NGROUPS=", [](const host::StatementNode& n) {
                                                 return host::given(n, MethodSlot::kNgroups);
                                               }}};
// ORDER= is read as a given slot, while the other three options are read as flags of the node.
constexpr ModelOption kLogisticOptions[] = {
    {"ORDER=", [](const host::StatementNode& n) { return host::given(n, MethodSlot::kOrder); }},
    {"DESC", [](const host::StatementNode& n) { return host::flag(n, MethodFlag::kDescending); }},
    {"LINK=", [](const host::StatementNode& n) { return host::flag(n, MethodFlag::kLink); }},
    {"LIKELIHOOD=",
     [](const host::StatementNode& n) { return host::flag(n, MethodFlag::kLikelihood); }}};
constexpr ModelOption kDiscrimOptions[] = {
    {"PRIOR=", [](const host::StatementNode& n) { return host::flag(n, MethodFlag::kPrior); }},
    {"PCOV=", [](const host::StatementNode& n) { return host::flag(n, MethodFlag::kPcov); }},
    {"CLASSEFFECT=",
     [](const host::StatementNode& n) { return host::flag(n, MethodFlag::kClassEffects); }}};

// Rows must stay in the grammar's method order and hold exactly one default per kind; both are
// checked at compile time below. Here REG is the continuous default and DISCRIM the CLASS default.
constexpr ImputationModel kModels[] = {
    {.method = Method::kReg,
     .zName = "REG",
     .aKeyword = {"REGRESSI", "REG     "},
     .bClassResponse = false,
     .bMonotoneOnly = false,
     .bDonorValue = false,
     .bDrawsHeld = true,
     .bMnarModel = true,
     .bMnarAdjust = true,
     .bAdjustEvent = false,
     .bDefault = true,
     .bContinuousEffects = false,
     .impute = impute_reg,
     .readOptions = nullptr,
     .aOption = {},
     .parameterCount = parameters_per_column,
     .bGroupParameters = false,
     .tableMessage = 109,
     .rowsBy = RowsBy::kNone,
     .writeDetails = write_regression_details,
     .zDetailsSecondName = nullptr,
     .aDetailsTemplate = {"anlt.vu.MonoReg", "anlt.vu.FcsReg"},
     .aDetailsLabel = {47, 43}},
    {.method = Method::kRegPmm,
     .zName = "REGPMM",
     .aKeyword = {"REGPMM  ", "REGPREDM"},
     .bClassResponse = false,
     .bMonotoneOnly = false,
     .bDonorValue = true,
     .bDrawsHeld = true,
     .bMnarModel = true,
     .bMnarAdjust = true,
     .bAdjustEvent = false,
     .bDefault = false,
     .bContinuousEffects = false,
     .impute = impute_regpmm,
     .readOptions = read_regpmm_options,
     .aOption = kRegPmmOptions,
     .parameterCount = parameters_per_column,
     .bGroupParameters = false,
     .tableMessage = 110,
     .rowsBy = RowsBy::kK,
     .writeDetails = write_regression_details,
     .zDetailsSecondName = nullptr,
     .aDetailsTemplate = {"anlt.vu.MonoRegPmm", "anlt.vu.FcsRegPmm"},
     .aDetailsLabel = {48, 44}},
    {.method = Method::kPropensity,
     .zName = "PROPENSITY",
     .aKeyword = {"PROPENSI", nullptr},
     .bClassResponse = false,
     .bMonotoneOnly = true,
     .bDonorValue = true,
     .bDrawsHeld = true,
     .bMnarModel = false,
     .bMnarAdjust = false,
     .bAdjustEvent = false,
     .bDefault = false,
     .bContinuousEffects = false,
     .impute = impute_propensity,
     .readOptions = read_propensity_options,
     .aOption = kPropensityOptions,
     .parameterCount = parameters_per_column,
     .bGroupParameters = false,
     .tableMessage = 108,
     .rowsBy = RowsBy::kNGroups,
     .writeDetails = write_propensity_details,
     .zDetailsSecondName = "MonoPsm2",
     .aDetailsTemplate = {"anlt.vu.MonoPropensity", "anlt.vu.MonoPropensity"},
     .aDetailsLabel = {50, 50}},
    {.method = Method::kLogistic,
     .zName = "LOGISTIC",
     .aKeyword = {"LOGISTIC", nullptr},
     .bClassResponse = true,
     .bMonotoneOnly = false,
     .bDonorValue = false,
     .bDrawsHeld = true,
     .bMnarModel = true,
     .bMnarAdjust = true,
     .bAdjustEvent = true,
     .bDefault = false,
     .bContinuousEffects = false,
     .impute = impute_logistic,
     .readOptions = read_logistic_options,
     .aOption = kLogisticOptions,
     .parameterCount = logistic_parameter_count,
     .bGroupParameters = false,
     .tableMessage = 111,
     .rowsBy = RowsBy::kNone,
     .writeDetails = write_logistic_details,
     .zDetailsSecondName = nullptr,
     .aDetailsTemplate = {"anlt.vu.MonoLogistic", "anlt.vu.FcsLogistic"},
     .aDetailsLabel = {49, 45}},
    {.method = Method::kDiscrim,
     .zName = "DISCRIM",
     .aKeyword = {"DISCRIM ", nullptr},
     .bClassResponse = true,
     .bMonotoneOnly = false,
     .bDonorValue = false,
     .bDrawsHeld = true,
     .bMnarModel = true,
     .bMnarAdjust = false,
     .bAdjustEvent = false,
     .bDefault = true,
     .bContinuousEffects = true,
     .impute = impute_discrim,
     .readOptions = read_discrim_options,
     .aOption = kDiscrimOptions,
     .parameterCount = discrim_parameter_count,
     .bGroupParameters = true,
     .tableMessage = 112,
     .rowsBy = RowsBy::kNone,
     .writeDetails = write_discrim_details,
     .zDetailsSecondName = nullptr,
     .aDetailsTemplate = {"anlt.vu.MonoDiscrim", "anlt.vu.FcsDiscrim"},
     .aDetailsLabel = {51, 46}},
};

// Each grammar method has its row, in the grammar's order.
constexpr bool rows_follow_grammar() {
  // Comparing sizes first keeps kMethodNames[i] in range inside the loop.
  if (std::size(kModels) != std::size(frame::grammar::kMethodNames)) return false;
  for (size_t i = 0; i < std::size(kModels); ++i) {
    if (method_code(kModels[i].method) != frame::grammar::kMethodNames[i].value) return false;
  }
  return true;
}
// Being constexpr, a row added, dropped or moved without the matching grammar change fails the
// build rather than the run.
static_assert(rows_follow_grammar(), "one row per grammar method, in the grammar's order");

// One default model for each kind of variable.
constexpr bool one_default_per_kind() {
  // Slot 0 counts continuous defaults and slot 1 CLASS defaults; with this table REG and DISCRIM
  // give {1, 1}.
  int aDefaults[2] = {0, 0};
  for (const ImputationModel& model : kModels) {
    if (model.bDefault) ++aDefaults[model.bClassResponse ? 1 : 0];
  }
  return aDefaults[0] == 1 && aDefaults[1] == 1;
}
static_assert(one_default_per_kind(),
              "one default model for CLASS and one for continuous variables");

}  // namespace

std::span<const ImputationModel> imputation_models() {
  return kModels;
}

// Linear search over the rows by run-record code; a code with no row, such as 0 or MCMC's, returns
// nullptr.
const ImputationModel* find_model(int32_t code) {
  for (const ImputationModel& model : kModels) {
    if (method_code(model.method) == code) return &model;
  }
  return nullptr;
}

// Exactly 8 bytes are compared, so a row's keywords must be blank-padded to 8 characters ("REG
// "), and node.aKeyword must hold at least 8. A null second keyword is skipped.
const ImputationModel* node_model(const host::StatementNode& node) {
  for (const ImputationModel& model : kModels) {
    for (const char* z : model.aKeyword) {
      if (z != nullptr && std::memcmp(node.aKeyword, z, 8) == 0) return &model;
    }
  }
  return nullptr;
}

// Returns the first row of the asked kind with bDefault; the compile-time check guarantees one
// exists, so the fallback row is never returned.
const ImputationModel& default_model(bool bClass) {
  for (const ImputationModel& model : kModels) {
    if (model.bDefault && model.bClassResponse == bClass) return model;
  }
  return kModels[0];  // not reached: one_default_per_kind
}

// The sum is formed in 64 bits so K near INT32_MAX cannot overflow. For example, K=50000 and
// L=50000 give 99999, and a continuous response (L=2) gives K+1.
int64_t parameters_per_column(const record::RunState&, int32_t, int32_t K, int32_t L) {
  return int64_t{K} + L - 1;
}

// Builds the list of values the table's rows are split by, in row order; an unsplit model gets a
// single {0} so it still has one row.
std::vector<int32_t> method_row_values(const record::RunMethods& m, const ImputationModel& model) {
  std::vector<int32_t> aValue;
  switch (model.rowsBy) {
    case RowsBy::kNone:
      aValue.push_back(0);
      break;
    case RowsBy::kK:
      // Copies the first nDistinctK distinct K values; a negative count is clamped to 0, giving no
      // rows.
      aValue.assign(m.distinctK.begin(), m.distinctK.begin() + std::max(m.nDistinctK, 0));
      break;
    case RowsBy::kNGroups:
      // Walks g from minNGroups to maxNGroups and keeps each g whose count nGroupsCount[g-1] is
      // positive. For example, min 2, max 4 and counts {0,2,0,1} give {2,4}. A minimum below 1 or
      // a maximum of 0 ends the loop at once, giving no rows.
      for (int32_t g = m.minNGroups; g >= 1 && g <= m.maxNGroups; ++g) {
        if (m.nGroupsCount[static_cast<size_t>(g - 1)] > 0) aValue.push_back(g);
      }
      break;
  }
  return aValue;
}

// Reads position p's own value from the per-position array that matches the model's splitting
// option, kValues for K= and nGroups for NGROUPS=; p must index those arrays.
int32_t method_row_value(const record::RunMethods& m, const ImputationModel& model, int32_t p) {
  switch (model.rowsBy) {
    case RowsBy::kK:
      return m.kValues[static_cast<size_t>(p)];
    case RowsBy::kNGroups:
      return m.nGroups[static_cast<size_t>(p)];
    case RowsBy::kNone:
      break;
  }
  // An unsplit model's rows have the value 0, which matches the {0} that method_row_values
  // returns.
  return 0;
}

}  // namespace sequential
