#pragma once
// The steps of the convergence plots as the procedure driver and the MCMC chain control call
// them: one table of this folder's routines, which frame/steps.h composes with those of normal/,
// sequential/ and output/ into the driver's table. A result of 0 goes on, any other abandons the
// BY group.

#include "record/run_state.h"

namespace plots {

struct Steps {
  int (*vupoutg)(record::RunState& rs, double* aMean, double* aCov);  // one point of every series
  int (*vuphgrf)(record::RunState& rs);                               // device-graphics plots
  int (*vupgraf)(record::RunState& rs);                               // output-delivery plots
  void (*zggrend)(GraphRecord** ppGraph);  // releases the device graphics of the last group
};
// The routines above (plots/steps.cpp).
extern const Steps kSteps;

}  // namespace plots
