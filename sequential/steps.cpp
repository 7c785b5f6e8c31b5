// The step table of this folder: the MNAR, FCS and MONOTONE routines the driver calls.
#include "sequential/steps.h"

#include "sequential/fcs.h"
#include "sequential/methods.h"
#include "sequential/mnar.h"

namespace sequential {

const Steps kSteps = {
    .vupmset = vupmset,
    .vupmst1 = vupmst1,
    .vupcobs = vupcobs,
    .vupfci0 = vupfci0,
    .vupfci1 = vupfci1,
    .vupfcs0 = vupfcs0,
    .vupfcss = vupfcss,
    .vupfcs1 = vupfcs1,
    .vupmoni = vupmoni,
    .vupmono = vupmono,
    .vupmone = vupmone,
};

}  // namespace sequential
