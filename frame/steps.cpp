// The table of the steps the driver calls: the routines of the subsystems that build each step;
// tests install their own doubles through ScopedDriverSteps.
#include "frame/steps.h"

#include "normal/data_input.h"
#include "normal/steps.h"
#include "output/combine.h"
#include "output/data_sets.h"
#include "output/mnar_tables.h"
#include "output/model_tables.h"
#include "output/tables.h"
#include "plots/device_plots.h"
#include "plots/graph.h"
#include "plots/ods_plots.h"
#include "plots/series.h"
#include "sequential/fcs.h"
#include "sequential/methods.h"
#include "sequential/mnar.h"

namespace frame {

namespace {

// Releases the device graphics of the last BY group's graph record.
void release_graph(plots::GraphRecord** ppGraph) {
  plots::zggrend(ppGraph);
}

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
// The EM step, showing its tables and writing its data sets through output's routines.
int em_step(RunState& rs) {
  return normal::vupemem(rs, output::kEmReports);
}
int initial_estimates(RunState& rs, double* aMean, double* aCov) {
  output::vuppar0(rs, aMean, aCov);
  return 0;
}

const DriverSteps kDefaultSteps = {
    .vupbini = normal::vupbini,
    .vupin = normal::vupin,
    .vupbin2 = normal::vupbin2,
    .vupinpr = normal::vupinpr,
    .vupines = normal::vupines,
    .vupsort = normal::vupsort,
    .vupest1 = normal::vupest1,
    .vupemem = em_step,
    .vupest0 = normal::vupest0,
    .vupimpu = normal::vupimpu,
    .vuppost = normal::vuppost,
    .vupxrpx = table<output::vupxrpx>,
    .vupemit = table_with<output::vupemit>,
    .vupxem0 = table<output::vupxem0>,
    .vupxeme = table_with<output::vupxeme>,
    .vupxemw = table<output::vupxemw>,
    .vupxpe0 = table<output::vupxpe0>,
    .vupxptn = table<output::vupxptn>,
    .vupmod = table<output::vupmod>,
    .vupmmod = table<output::vupmmod>,
    .vuppatn = table<output::vuppatn>,
    .vupvtrn = table<output::vupvtrn>,
    .vupunia = table<output::vupunia>,
    .vupcora = table<output::vupcora>,
    .vuppar0 = initial_estimates,
    .vuptbmo = table_with<output::vuptbmo>,
    .vupvarn = table<output::vupvarn>,
    .vupparm = table<output::vupparm>,
    .vupouti = output::vupouti,
    .vupoute = output::vupoute,
    .vupoutd = output::vupoutd,
    .vupoutg = plots::vupoutg,
    .vuphgrf = plots::vuphgrf,
    .vupgraf = plots::vupgraf,
    .zggrend = release_graph,
    .vupmset = sequential::vupmset,
    .vupmst1 = sequential::vupmst1,
    .vupxobs = output::vupxobs,
    .vuptobs = output::vuptobs,
    .vupcobs = sequential::vupcobs,
    .vupxadj = output::vupxadj,
    .vuptadj = output::vuptadj,
    .vupfci0 = sequential::vupfci0,
    .vupfci1 = sequential::vupfci1,
    .vupfcs0 = sequential::vupfcs0,
    .vupfcss = sequential::vupfcss,
    .vupfcs1 = sequential::vupfcs1,
    .vupmoni = sequential::vupmoni,
    .vupmono = sequential::vupmono,
    .vupmone = sequential::vupmone,
};

const DriverSteps* pInUse = &kDefaultSteps;

}  // namespace

const DriverSteps& driver_steps() {
  return *pInUse;
}

const DriverSteps& default_driver_steps() {
  return kDefaultSteps;
}

ScopedDriverSteps::ScopedDriverSteps(const DriverSteps& steps) : pSaved_(pInUse) {
  pInUse = &steps;
}

ScopedDriverSteps::~ScopedDriverSteps() {
  pInUse = pSaved_;
}

}  // namespace frame
