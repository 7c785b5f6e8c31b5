#pragma once
// The steps of the output tables, the combination across imputations and the output data sets as
// the procedure driver calls them: one table of this folder's routines, which frame/steps.h
// composes with those of normal/, sequential/ and plots/ into the driver's table. The table
// routines report failures through their own exit; as steps their results are ignored. The data
// set steps return 0 to go on, any other abandons the BY group.

#include "normal/steps.h"
#include "record/run_state.h"

namespace output {

struct Steps {
  // Declarations (output/tables.h): run-long, then per BY group before the reading pass.
  int (*vupxrpx)(record::RunState& rs);             // run-long objects, before the first group
  int (*vupemit)(record::RunState& rs, int which);  // EM iteration history (0 ML, 1 posterior)
  int (*vupxem0)(record::RunState& rs);             // EMInitEstimates
  int (*vupxeme)(record::RunState& rs, int which);  // EM estimates (0 ML, 1 posterior mode)
  int (*vupxemw)(record::RunState& rs);             // EMWlf
  int (*vupxpe0)(record::RunState& rs);             // MCMCInitEstimates
  int (*vupxptn)(record::RunState& rs);             // MissPattern
  // Fixed tables, after the pattern sort and before EM (output/tables.h).
  int (*vupmod)(record::RunState& rs);   // ModelInfo
  int (*vupmmod)(record::RunState& rs);  // FcsModel or MonoModel
  int (*vuppatn)(record::RunState& rs);  // MissPattern rows
  int (*vupvtrn)(record::RunState& rs);  // Transform
  int (*vupunia)(record::RunState& rs);  // Univariate
  int (*vupcora)(record::RunState& rs);  // Corr of the observed pairs
  // MNAR tables (output/mnar_tables.h): declaration and rows of MNARModel and MNARAdjust.
  int (*vupxobs)(record::RunState& rs);
  int (*vuptobs)(record::RunState& rs);
  int (*vupxadj)(record::RunState& rs);
  int (*vuptadj)(record::RunState& rs);
  // Estimate tables.
  int (*vuppar0)(record::RunState& rs, double* aMean, double* aCov);  // initial estimates
  int (*vuptbmo)(record::RunState& rs, int v);                        // per-variable model table
  // What the EM step shows (kEmReports of output/tables.h): normal's EM step takes it.
  const normal::EmReports* pEmReports;
  // Combination across imputations (output/combine.h).
  int (*vupvarn)(record::RunState& rs);  // VarianceInfo
  int (*vupparm)(record::RunState& rs);  // ParameterEstimates
  // Output data set rows (output/data_sets.h).
  int (*vupouti)(record::RunState& rs, double* aMean,
                 double* aCov);  // OUTITER= rows, one iteration
  int (*vupoute)(record::RunState& rs, double* aMean,
                 double* aCov);          // OUTEST= rows, one imputation
  int (*vupoutd)(record::RunState& rs);  // OUT= rows, one imputation
  // OUT= rows (one imputation) or EM OUT= rows (bEmOut) of a group with nothing to impute, as
  // read.
  int (*write_as_read)(record::RunState& rs, bool bEmOut);
};
// The routines above (output/steps.cpp).
extern const Steps kSteps;

}  // namespace output
