// The step table of this folder: the series, the two kinds of plots and the release of the last
// BY group's graph record.
#include "plots/steps.h"

#include "plots/device_plots.h"
#include "plots/graph.h"
#include "plots/ods_plots.h"
#include "plots/series.h"

namespace plots {

namespace {

// Releases the device graphics of the last BY group's graph record; its result is not needed.
void release_graph(GraphRecord** ppGraph) {
  zggrend(ppGraph);
}

}  // namespace

const Steps kSteps = {
    .vupoutg = vupoutg,
    .vuphgrf = vuphgrf,
    .vupgraf = vupgraf,
    .zggrend = release_graph,
};

}  // namespace plots
