#pragma once
// Distribution functions and quantiles for the module under their names of `numeric`: they live in
// `host/probability.h` (the small library `vu_stats`), shared with the host, whose `vu pool` tables
// use them.

#include "host/probability.h"

namespace numeric {

using host::BetaEvaluation;
using host::ComputeTheProbability;
using host::ComputeTheQuantile;
using host::DiffNormal;
using host::kBetaLogDensity;
using host::kBetaLowerQuantile;
using host::kBetaProbability;
using host::kBetaUpperQuantile;
using host::kMixtureEvaluate;
using host::kMixtureLowerQuantile;
using host::kMixtureUpperQuantile;
using host::kProbBetaFailed;
using host::kProbInvalidArgument;
using host::NormalMixture;
using host::SolveApproxF;
using host::UseLogScaleMethod;
using host::zldnbet;
using host::zlogbet;
using host::zlognrm;
using host::zmillsr;
using host::zmxnorm;
using host::zprbf;
using host::zprbfNew;
using host::zprbigs;
using host::zprbnrm;
using host::zprobin;
using host::zprobit;
using host::zqt;

}  // namespace numeric
