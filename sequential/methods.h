#pragma once
// The entries of the sequential methods that set-up and the driver call: the method
// specifications of the MONOTONE and FCS statements (once per run) and the MONOTONE set-up,
// pass and release (per BY group).
//
// `vupmost` (methods.cpp) sets per VAR-list position its method (`methodSpecified`) and options
// (`detailsRequested`, and the model's own through its row's options reader: `kValues`, `nGroups`,
// `orderCode`, `descending`, `glogit`, `augment*`, `prior*`, `pcovCode`, `classEffectsInclude`;
// `vupmoop` gives note 661/228 for an option of another model), the default models
// (`default_model`, with the defaults of their options), the method counts, the full `LevModel` of
// every imputed position (the default model of the other variables, or the effects a method
// statement lists) and `covariateImputed`; the notes and condition codes of a model with continuous
// effects go into `messageCodes`.
//
// MONOTONE (monotone.cpp): per BY group `vupmoni` levelizes each imputed position's model through
// the callbacks and makes the column-level tables and the parameter storage; `vupmono` runs one
// imputation, the models in analysis order with the rotation of VUPSORT, VUPMON1 and VUPMON2, then
// puts the completed-data means and variances into `stats.impEstMean` / `impEstVar` and the records
// into VUPSOUT; `vupmone` ends the group.
//
// Held MONOTONE records: when every imputed position is REG, REGPMM or PROPENSITY of a continuous
// variable or LOGISTIC or DISCRIM of a CLASS variable and the step's memory account grants the
// records (held_records.h), `vupmoni` holds them (`hold_monotone_records`) before it levelizes the
// models, so that the levelization reads them from memory too, for all the group's imputations. The
// models draw into them in place, and each later imputation starts by putting back the missing
// values and CLASS values (raw field and formatted text) listed when they were loaded
// (`restore_missing_values`); REGPMM then orders its donors from the held records themselves
// (`order_held_donors`) instead of a donor file, and OUT= takes each imputation's completed records
// from them (`out_from_held`: no VUPSOUT is written); VUPSORT is then emptied, its memory free for
// OUT=. A design of the intercept and single continuous variables reads its rows and predictions
// straight from the held values (bit for bit the rows `direct_row` builds).

#include "host/parse.h"
#include "sequential/model_table.h"

namespace sequential {

// Reads the method specifications of the MONOTONE or FCS statement (the nodes after `first`),
// assigns each VAR-list position its method, options and default method, and builds the full
// levelization model of every imputed position. Ends the run on a specification error. 0.
int vupmost(record::RunState& rs, const host::StatementNode& first);

// The class and continuous LevVariables of a model: the first nc CLASS and nk continuous
// variables of the run (host variable numbers in analysis order). 0.
int vupzmod(record::RunState& rs, effects::LevModel& model, int32_t nc, const int32_t* aClassNumber,
            int32_t nk, const int32_t* aContNumber);

// MONOTONE, per BY group: levelizes each imputed position's model and allocates its parameter
// storage. 1 (after message 661/339 or 661/261, return code 112) abandons the BY group.
int vupmoni(record::RunState& rs);
// One MONOTONE imputation: every imputed position's model in turn, then the completed-data
// means and variances; with `outWanted` the completed records go to VUPSOUT. `boundsOn` is the
// REG redraw flag. 1 when a model abandoned the BY group.
int vupmono(record::RunState& rs, int boundsOn, int outWanted);
// Releases the parameter storage of the BY group and the records its FCS passes held. 0.
int vupmone(record::RunState& rs);

}  // namespace sequential
