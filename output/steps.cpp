// The step table of this folder: the table, combination and data set routines the driver calls,
// the table routines wrapped as steps that always go on.
#include "output/steps.h"

#include "output/combine.h"
#include "output/data_sets.h"
#include "output/mnar_tables.h"
#include "output/model_tables.h"
#include "output/tables.h"

namespace output {

namespace {

// The table routines report failures through their own exit; as steps they always go on.
template <void (*kTable)(RunState&)>
int table(RunState& rs) {
  kTable(rs);
  return 0;
}
template <void (*kTable)(RunState&, int)>
int table_with(RunState& rs, int which) {
  kTable(rs, which);
  return 0;
}
int initial_estimates(RunState& rs, double* aMean, double* aCov) {
  vuppar0(rs, aMean, aCov);
  return 0;
}

}  // namespace

const Steps kSteps = {
    .vupxrpx = table<vupxrpx>,
    .vupemit = table_with<vupemit>,
    .vupxem0 = table<vupxem0>,
    .vupxeme = table_with<vupxeme>,
    .vupxemw = table<vupxemw>,
    .vupxpe0 = table<vupxpe0>,
    .vupxptn = table<vupxptn>,
    .vupmod = table<vupmod>,
    .vupmmod = table<vupmmod>,
    .vuppatn = table<vuppatn>,
    .vupvtrn = table<vupvtrn>,
    .vupunia = table<vupunia>,
    .vupcora = table<vupcora>,
    .vupxobs = vupxobs,
    .vuptobs = vuptobs,
    .vupxadj = vupxadj,
    .vuptadj = vuptadj,
    .vuppar0 = initial_estimates,
    .vuptbmo = table_with<vuptbmo>,
    .pEmReports = &kEmReports,
    .vupvarn = table<vupvarn>,
    .vupparm = table<vupparm>,
    .vupouti = vupouti,
    .vupoute = vupoute,
    .vupoutd = vupoutd,
    .write_as_read = write_as_read,
};

}  // namespace output
