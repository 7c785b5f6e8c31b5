// Every table's look in one place. Headers and titles are what the report shows; column names,
// kinds and groups come from the module's declarations.

#include "runtime/output/templates.h"

#include <cctype>

namespace rt::output {

namespace {

// Built once, on the first call, as a function-local static, so every pointer find_template
// returns stays valid for the rest of the run and all_templates sees the same entries in the same
// order. Each entry fills TemplateLook's fields in declaration order: path, title, default double
// format, row-heading count, columns, spans, then bHidden, bFootnote and zMarkNote. Omitted
// trailing fields keep their defaults, so {..., {}, {}, true} hides a table, while {..., false,
// true, "* ..."} leaves it shown, sets the footnote flag and gives the mark note.
const std::vector<TemplateLook>& templates() {
  // Formats of the estimate tables: a mean and covariance row per table.
  static const std::vector<TemplateLook> kTemplates = {
      {"anlt.vu.ModelInfo", "Model Information", "BEST12.", 1, {}, {}},
      {"anlt.vu.FcsModel", "FCS Model Specification", "BEST12.", 1,
       {{"Method", "Method", ""}, {"ImpVars", "Imputed Variables", ""}}, {}},
      {"anlt.vu.MonoModel", "Monotone Model Specification", "BEST12.", 1,
       {{"Method", "Method", ""}, {"ImpVars", "Imputed Variables", ""}}, {}},
      {"anlt.vu.MissPattern", "Missing Data Patterns", "BEST10.", 1,
       {{"Group", "Group", "6."},
        {"Freq", "Freq", "8."},
        {"Percent", "Percent", "7.2"},
        {"*", "", "BEST10.", "GrpMean"}},
       {{"Group Means", "GrpMean"}},
       false,
       true},
      {"anlt.vu.Transform", "Variable Transformations", "BEST10.", 1,
       {{"Transform", "Transformation", ""}, {"Lambda", "", "BEST8."}, {"CVal", "", "BEST8."}},
       {}},
      {"anlt.vu.Univariate", "Univariate Statistics", "BEST10.", 2,
       {{"Transform", "", "mark"},
        {"NObs", "", "8."},
        {"NMiss", "", "8."},
        {"PctMiss", "", "7.2"}},
       {{"Missing Values", "", "NMiss", "PctMiss"}},
       false,
       true,
       "* Statistics of the transformed variable."},
      {"anlt.vu.Matrix", "Pairwise Correlations", "8.4", 1, {}, {}, false, true},
      {"anlt.vu.EMInitEstimates", "Initial Parameter Estimates for EM", "BEST10.", 2,
       {{"_Type_", "_TYPE_", ""}, {"_Name_", "_NAME_", ""}}, {}, false, true},
      {"anlt.vu.EMEstimates", "EM (MLE) Parameter Estimates", "BEST10.", 2,
       {{"_Type_", "_TYPE_", ""}, {"_Name_", "_NAME_", ""}}, {}, false, true},
      {"anlt.vu.EMPostEstimates", "EM (Posterior Mode) Estimates", "BEST10.", 2,
       {{"_Type_", "_TYPE_", ""}, {"_Name_", "_NAME_", ""}}, {}, false, true},
      {"anlt.vu.EMWlf", "Worst Linear Function of Parameters", "BEST10.", 2,
       {{"_Type_", "_TYPE_", ""}, {"_Name_", "_NAME_", ""}}, {}, false, true},
      {"anlt.vu.EMIterHistory", "EM (MLE) Iteration History", "BEST10.", 1,
       {{"Iter", "Iteration", "5."}, {"LogL", "-2 Log L", "BEST12."}}, {{"Means", "Vars"}}},
      {"anlt.vu.EMPostIterHistory", "EM (Posterior Mode) Iteration History", "BEST10.", 1,
       {{"Iter", "Iteration", "5."},
        {"LogL", "-2 Log L", "BEST12."},
        {"LogPost", "-2 Log Posterior", "BEST12."}},
       {{"Means", "Vars"}}},
      {"anlt.vu.MCMCInitEstimates", "Initial Parameter Estimates for MCMC", "BEST10.", 3,
       {{"Imputation", "Imputation", "5."}, {"_Type_", "_TYPE_", ""}, {"_Name_", "_NAME_", ""}},
       {},
       false,
       true},
      {"anlt.vu.VarianceInfo", "Variance Information", "BEST10.", 3,
       {{"NImpute", "", "6."},
        {"Transform", "", "mark"},
        {"BetVar", "Between", "BEST10."},
        {"WinVar", "Within", "BEST10."},
        {"TotVar", "Total", "BEST10."},
        {"DF", "DF", "8.2"},
        {"RIVar", "Relative Increase in Variance", "BEST10."},
        {"FracMiss", "Fraction Missing Information", "BEST10."},
        {"RelEff", "Relative Efficiency", "BEST10."}},
       {{"Variance", "", "BetVar", "TotVar"}},
       false,
       true,
       "* Transformed variable."},
      {"anlt.vu.ParameterEstimates", "Parameter Estimates", "BEST10.", 3,
       {{"NImpute", "", "6."},
        {"Transform", "", "mark"},
        {"StdMean", "Std Error", "BEST10."},
        {"LCLMean", "Lower", "BEST10."},
        {"UCLMean", "Upper", "BEST10."},
        {"DF", "DF", "8.2"},
        {"Min", "Minimum", "BEST10."},
        {"Max", "Maximum", "BEST10."},
        {"Mu0", "Mu0", "BEST10."},
        {"tValue", "t for H0: Mean=Mu0", "7.2"},
        {"Probt", "Pr > |t|", "6.4"}},
       {{"$SpanInterval", "", "LCLMean", "UCLMean"}},
       false,
       true,
       "* Transformed variable."},
      {"anlt.vu.FcsReg", "Regression Models for FCS Method", "BEST10.", 2, {},
       {{"Imputation", "ParmVals"}}},
      {"anlt.vu.FcsRegPmm", "Regression Models for FCS Predictive Mean Matching Method",
       "BEST10.", 2, {}, {{"Imputation", "ParmVals"}}},
      {"anlt.vu.FcsLogistic", "Logistic Models for FCS Method", "BEST10.", 2, {},
       {{"Imputation", "ParmVals"}}},
      {"anlt.vu.FcsDiscrim", "Group Means for FCS Discriminant Method", "BEST10.", 2, {},
       {{"Imputation", "ParmVals"}}},
      {"anlt.vu.MonoReg", "Regression Models for Monotone Method", "BEST10.", 2,
       {{"ObsVal", "Observed", ""}}, {{"Imputation", "ParmVals"}}},
      {"anlt.vu.MonoRegPmm", "Regression Models for Monotone Predictive Mean Matching Method",
       "BEST10.", 2, {{"ObsVal", "Observed", ""}}, {{"Imputation", "ParmVals"}}},
      {"anlt.vu.MonoLogistic", "Logistic Models for Monotone Method", "BEST10.", 2,
       {{"ObsVal", "Observed", ""}}, {{"Imputation", "ParmVals"}}},
      {"anlt.vu.MonoDiscrim", "Group Means for Monotone Discriminant Method", "BEST10.", 2,
       {{"ObsVal", "Observed", ""}}, {{"Imputation", "ParmVals"}}},
      {"anlt.vu.MonoPropensity", "Propensity Score Models for Monotone Method", "BEST10.", 2,
       {{"ObsVal", "Observed", ""}}, {{"Imputation", "ParmVals"}}},
      {"anlt.vu.MNARModel", "Observations Used for Imputation Models Under MNAR Assumption",
       "BEST10.", 1, {{"ImpVar", "Imputed Variable", ""}, {"Obs", "Observations", ""}}, {}},
      {"anlt.vu.MNARAdjust", "Adjustments of Imputed Values Under MNAR Assumption", "BEST10.",
       2,
       {{"_Imputation_", "Imputation", "5."},
        {"ImpVar", "Imputed Variable", ""},
        {"Event", "Event", ""},
        {"Obs", "Observations", ""}},
       {}},
      {"anlt.vu.TsPhantom", "Trace Plot Data", "BEST12.", 1, {}, {}, true},
      {"anlt.vu.TsRPhantom", "Trace Plot Reference Lines", "BEST12.", 1, {}, {}, true},
      {"anlt.vu.AcfPhantom", "Autocorrelation Plot Data", "BEST12.", 1, {}, {}, true},
  };
  // The entries above use both span forms. {"Group Means", "GrpMean"} spans a column group, whose
  // members come from the "*" column carrying that group. {"Missing Values", "", "NMiss",
  // "PctMiss"} spans the run of named columns from the first to the last. A ColumnLook given three
  // strings gets an empty group.
  return kTemplates;
}

// Compares two paths byte by byte, ignoring letter case under the current C locale:
// "ANLT.VU.Matrix" and "anlt.vu.matrix" match, while paths of different lengths never do.
bool same_path(std::string_view zA, std::string_view zB) {
  // Unequal lengths end the comparison before any byte is read.
  if (zA.size() != zB.size()) return false;
  for (size_t i = 0; i < zA.size(); ++i) {
    // Each byte goes through unsigned char before std::tolower, whose argument must fit in
    // unsigned char or be EOF; a byte above 127 held in a signed char would be negative.
    if (std::tolower(static_cast<unsigned char>(zA[i])) !=
        std::tolower(static_cast<unsigned char>(zB[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Scans the table linearly in definition order and returns the first entry whose path matches. The
// pointer refers into the static table, so it never dangles, and null tells the caller the path
// names no template.
const TemplateLook* find_template(std::string_view zPath) {
  for (const TemplateLook& look : templates()) {
    if (same_path(look.zPath, zPath)) return &look;
  }
  return nullptr;
}

// Exposes the same static table find_template searches, so its order is the order the entries are
// written in templates().
const std::vector<TemplateLook>& all_templates() {
  return templates();
}

}  // namespace rt::output
