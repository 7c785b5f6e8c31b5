#pragma once
// What a model's DETAILS writer writes into: the columns of the model's table, then its rows, one
// per parameter with its value in every slot of the position's parameter store. The output
// subsystem implements it over its data objects (`vuptbmo`, output/model_tables.cpp); each
// model's writer sits in the model's own file and its row of the model table names it.

#include <cstdint>

#include "record/run_state.h"

namespace effects {
struct GlmEffect;
}

namespace sequential {

class DetailsRows {
 public:
  virtual ~DetailsRows() = default;

  // ---- Columns, declared in the order of the calls, between begin_columns and end_columns.
  // Declares the model's DETAILS object afresh; with bSecond its second object (the other form
  // of a model whose row names one).
  virtual void begin_columns(bool bSecond) = 0;
  // ImpVar and Effect: the imputed variable's name and the row's effect.
  virtual void add_names() = 0;
  // Variable: the row's effect alone (the imputed variable is the group column's).
  virtual void add_effect_name() = 0;
  // The imputed variable's level, a ClassVars column (set by set_response_level).
  virtual void add_response() = 0;
  // GroupVar: the imputed variable's level the rows belong to (set by set_group).
  virtual void add_group() = 0;
  // ClassVars: one column per CLASS variable of the model's effects, in list order (`VupCls`).
  virtual void add_class_levels() = 0;
  // ObsVal: slot 0, the fit to the observed data.
  virtual void add_observed() = 0;
  // ParmVals: one column per imputation, slots 1 to NIMPUTE.
  virtual void add_draws() = 0;
  virtual void end_columns() = 0;
  // Opens the table of the model's template on the first object, or with bSecond the second.
  virtual void open(bool bSecond) = 0;

  // ---- Rows, after open; the caller closes the table.
  // Starts a row of effect e: its name columns filled, every level column empty.
  virtual void start_row(const effects::GlmEffect& e) = 0;
  // The levels of the CLASS variables of design column c of effect e.
  virtual void set_effect_levels(const effects::GlmEffect& e, int32_t c) = 0;
  // Level k of the imputed variable in its response column.
  virtual void set_response_level(int32_t k) = 0;
  // Level g of the imputed variable in the group column; it stays for the rows that follow.
  virtual void set_group(int32_t g) = 0;
  // Emits the row with element `index` of every slot of the position's parameter vectors, the
  // slots `stride` doubles apart.
  virtual void emit(int64_t index, int64_t stride) = 0;
};

// A model's DETAILS writer: the table of position v from the parameter store the model filled
// (`nParms`, `nLevels`, `parmVectors` of the BY group's last imputation) and v's current model.
using DetailsWriter = void (*)(const record::RunState& rs, int32_t v, DetailsRows& rows);

// The rows of a model with one parameter per design column (regression, propensity): per effect
// and column its names, levels and parameter c.
void write_column_rows(const record::RunState& rs, int32_t v, DetailsRows& rows);

}  // namespace sequential
