#pragma once
// The default of every procedure option, in one table: set_run_state_defaults puts them into a
// new run state, and the option readers of set-up fall back on them when an option is not given.

#include <cstdint>

namespace record {

struct OptionDefaults {
  int32_t nameLen = 20;             // NAMELEN=
  int32_t nImpute = 25;             // NIMPUTE=
  int32_t pctMissingMin = 5;        // NIMPUTE=PCTMISSING(MIN=)
  int32_t pctMissingMax = 50;       // NIMPUTE=PCTMISSING(MAX=)
  int32_t displayPattern = 2;       // DISPLAYPATTERN=ALL (0 NONE, 1 NOMEANS)
  double singular = 1e-8;           // SINGULAR=
  double alpha = 0.05;              // ALPHA=
  int32_t minMaxIter = 100;         // MINMAXITER=
  int32_t mcmcNbIter = 200;         // MCMC NBITER=
  int32_t fcsNbIter = 20;           // FCS NBITER=
  int32_t nIter = 100;              // MCMC NITER=
  int32_t emMaxIter = 200;          // EM MAXITER=
  double emConverge = 1e-4;         // EM CONVERGE=
  int32_t initEmMaxIter = 200;      // MCMC INITIAL=EM(MAXITER=)
  double initEmConverge = 1e-4;     // MCMC INITIAL=EM(CONVERGE=)
  double bootstrapFraction = 0.75;  // MCMC INITIAL=EM(BOOTSTRAP=)
  int32_t nGroups = 5;              // MONOTONE METHOD=PROPENSITY(NGROUPS=)
  int32_t nLag = 20;                // NLAG= of ACF and ACFPLOT
  // Device-graphics styles of TIMEPLOT and ACFPLOT.
  double symbolHeight = 1;   // HSYMBOL=
  int16_t connectLine = 1;   // LCONNECT=
  int16_t connectWidth = 1;  // WCONNECT=
  int16_t needleWidth = 1;   // WNEEDLES=
  int16_t refLine = 1;       // LREF=
  int16_t refWidth = 1;      // WREF=
  int16_t confLine = 3;      // LCONF=
  int16_t confWidth = 1;     // WCONF=
};

inline constexpr OptionDefaults kOptionDefaults{};

}  // namespace record
