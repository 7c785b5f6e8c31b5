#pragma once
// The imputation models of the MONOTONE and FCS statements, one row each: how a method
// specification names the model, what kind of variable it imputes, where it may be used, what
// the MNAR statement may do with it, the function that imputes with it and how its rows of the
// method table and its DETAILS table are laid out. Every place that asks "which model is this"
// reads this table; the run record carries a model as its code (`methodSpecified`,
// `methodInEffect`), the number of its flag in the grammar.
//
// A row holds: its keywords (the parse's end-of-statement check, `acheck`, knows a method sub-node
// by them), whether it imputes a CLASS or a continuous variable, whether it is a MONOTONE method
// only, whether it imputes a donor's observed value, whether the MONOTONE passes may hold the
// records for it (`bDrawsHeld`), what the MNAR MODEL and ADJUST items may do with it, whether it is
// the default model of its kind (`bDefault`), whether its effects must be single continuous
// variables (`bContinuousEffects`: the default effects leave CLASS variables out, notes 239 to 242,
// and an effect list with a CLASS or crossed effect is refused), the model function, its options
// reader and the options that belong to it, its parameter count and whether it keeps a parameter
// vector per response level (`bGroupParameters`), the label and the splitting option (K=, NGROUPS=)
// of its rows of the method table, and its DETAILS writer, second object's name, templates and
// labels (the run record keeps the count of its variables and its DETAILS objects in arrays over
// `Method`). `model_is` answers a yes-or-no column. `enum class Method` is generated from the
// grammar's `%methods` list, so a code the run record carries is a method flag's number; MCMC's
// code is the grammar's `%codes MethodCode`.

#include <cstdint>
#include <span>
#include <vector>

#include "host/parse.h"
#include "host/types.h"
#include "record/grammar_names.h"
#include "record/run_state.h"
#include "sequential/details.h"

namespace sequential {

using frame::grammar::Method;

// The run record's code of a method.
constexpr int32_t method_code(Method m) {
  return static_cast<int32_t>(m);
}

// One imputation of position p with a model: reads every record of `in`, writes every record to
// `out` with the imputed values filled in, may use `scratch`. `roundFlag` is REG's redraw flag
// (1: redraw values outside the bounds). 0 to go on, 1 to abandon the BY group.
using ModelFunction = int (*)(record::RunState& rs, int p, int roundFlag, host::Handle in,
                              host::Handle out, host::Handle scratch);

// Reads a specification's options of the model for position p into the run record's
// per-position arrays (`kValues`, `priorCode` ...); a model given by default reads them from a
// specification that names none. Ends the run on a value out of range.
using OptionsReader = void (*)(record::RunState& rs, const host::StatementNode& node, int32_t p);

// An option of a method specification that belongs to one model: its name as notes give it and
// whether a specification gives it. Given to another model, it gets note 661/228.
struct ModelOption {
  const char* zName;  // "K="
  bool (*given)(const host::StatementNode& node);
};

// The parameter count P of position p's model with K design columns and a response of L levels
// (2 for a continuous one): the length of each slot of its parameter store, in 64 bits (the store
// checks it before anything is sized by it).
using ParameterCount = int64_t (*)(const record::RunState& rs, int32_t p, int32_t K, int32_t L);
// The layout most models keep: one parameter per design column and L - 1 more.
int64_t parameters_per_column(const record::RunState& rs, int32_t p, int32_t K, int32_t L);

// The option whose values split a model's rows of the method table, one row per value.
enum class RowsBy { kNone, kNGroups, kK };

struct ImputationModel {
  Method method;
  const char* zName;        // as notes name it: "REGPMM"
  const char* aKeyword[2];  // the sub-node keywords, 8 characters blank-padded (or null)
  bool bClassResponse;      // imputes a CLASS variable, else a continuous one
  bool bMonotoneOnly;       // a MONOTONE method only
  bool bDonorValue;         // imputes a donor's observed value (OUT= writes it as read)
  bool bDrawsHeld;    // reads and writes the records only through the callbacks, changing only its
                      // own value: the MONOTONE passes may hold the records for it
  bool bMnarModel;    // may impute a variable of an MNAR MODEL item
  bool bMnarAdjust;   // its values may be moved by an MNAR ADJUST item
  bool bAdjustEvent;  // ADJUST names the EVENT= level and takes no SCALE=
  bool bDefault;      // the model a variable of its kind gets when no specification names one
  // Its effects are single variables, continuous ones unless CLASSEFFECTS=INCLUDE admits CLASS
  // variables: the default effects leave CLASS variables out, an effect list with a CLASS or a
  // crossed effect is refused.
  bool bContinuousEffects;
  ModelFunction impute;                  // the model
  OptionsReader readOptions;             // its options (null: it has none)
  std::span<const ModelOption> aOption;  // the options readOptions reads
  ParameterCount parameterCount;         // the length of a slot of its parameter store
  bool bGroupParameters;  // a parameter vector per response level in each slot, and group weights
  int tableMessage;       // the method table's label of its rows (661/108 ...)
  RowsBy rowsBy;          // what splits those rows
  DetailsWriter writeDetails;  // its DETAILS table (details.h)
  // The name of a second DETAILS object (another form of the table), null for none. The run
  // record keeps the objects by method (`RunOutput::rpxDetails`, `rpxDetailsSecond`) and the
  // count of the variables each model imputes (`RunMethods::nMethodVars`).
  const char* zDetailsSecondName;
  const char*
      aDetailsTemplate[2];  // the DETAILS template (its last part names the object): MONOTONE, FCS
  int aDetailsLabel[2];     // its label message: MONOTONE, FCS
};

// Every model, in the grammar's order (the order of the method table's rows).
std::span<const ImputationModel> imputation_models();

// The model of a run-record code; nullptr for no model (0, MCMC).
const ImputationModel* find_model(int32_t code);

// The model a method sub-node's keyword names (nullptr: the node is no method specification, as
// an MNAR or TRANSFORM item's is not).
const ImputationModel* node_model(const host::StatementNode& node);

// The default model of a CLASS (bClass) or a continuous variable: the row of its kind with
// `bDefault`.
const ImputationModel& default_model(bool bClass);

// The values that split a model's rows of the method table, in the order of the rows ({0} when
// nothing splits them), and the value of position p.
std::vector<int32_t> method_row_values(const record::RunMethods& m, const ImputationModel& model);
int32_t method_row_value(const record::RunMethods& m, const ImputationModel& model, int32_t p);

// Whether the model of a run-record code has the property `pColumn` (false for no model).
inline bool model_is(int32_t code, bool ImputationModel::*pColumn) {
  const ImputationModel* pModel = find_model(code);
  return pModel != nullptr && pModel->*pColumn;
}

// Whether position p of the run record's codes `aCode` uses method m.
inline bool uses(std::span<const int32_t> aCode, int32_t p, Method m) {
  return aCode[static_cast<size_t>(p)] == method_code(m);
}

}  // namespace sequential
