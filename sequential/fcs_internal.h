#pragma once
// The FCS passes with the model call as a parameter, so that the rotation of the utility files
// can be followed with a recording model. `vupfcs0` and `vupfcs1` pass `call_model`.

#include <cstdint>
#include <vector>

#include "host/types.h"
#include "record/run_state.h"

namespace sequential::fcs {

// Imputes position p with its method in effect (12 REG, 13 REGPMM, 14 LOGISTIC, 15 DISCRIM),
// reading `in` and writing `out`. Returns the model's result (0 go on, 1 abandon).
using ModelCall = int (*)(record::RunState& rs, int32_t p, int32_t method, int roundFlag,
                          host::Handle in, host::Handle out, host::Handle scratch);

// The real models of sequential/models.h.
int call_model(record::RunState& rs, int32_t p, int32_t method, int roundFlag, host::Handle in,
               host::Handle out, host::Handle scratch);

// The range of each of the record's values over the BY group's records, as the level pass of a
// model finds that of its continuous variable j (the record's value j): read once per set-up
// (`vupfci0`, `vupfci1`) for the models of continuous variables only, without constructed effects
// or a selection of the records. Such a model reads each variable on its own available values of
// every record, so its pass would find these same ranges; it takes them instead of a pass.
struct SharedRanges {
  bool bRead = false;
  bool bUsable = false;  // false when a read failed: each model makes its own pass
  // Per value: the status (effects::kContNoValue, kContConstant, kContRangeKnown), the midrange
  // and the half range (missing without a value).
  std::vector<int32_t> aLevelCount;
  std::vector<double> aCentre;
  std::vector<double> aHalfRange;
};
// One pass over the BY group's records (rs.files.seqCurrentFile) for the range of each value: the
// smallest and largest value not missing, their midrange and half range, and the status.
void read_ranges(record::RunState& rs, SharedRanges& ranges);

// The filled-in pass and one cycle, as `vupfcs0` and `vupfcs1` describe them.
int filled_in_pass(record::RunState& rs, int roundFlag, ModelCall call);
int cycle(record::RunState& rs, int roundFlag, ModelCall call);

}  // namespace sequential::fcs
