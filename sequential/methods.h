#pragma once
// The entries of the sequential methods that set-up and the driver call: the method
// specifications of the MONOTONE and FCS statements (once per run) and the MONOTONE set-up,
// pass and release (per BY group).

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
