#pragma once
// What the EM, imputation, posterior and bootstrap steps of the multivariate normal model share:
// the BY group's sizes and totals, the prior, the bounds of the imputing step and the run's
// counters the steps raise. The driver's adapter (normal/steps.cpp) fills it from the RunState
// once per BY group; tests and benchmarks fill it directly. Every parameter is on the
// standardised scale, indexed by kept variable (0-based); matrices are packed symmetric.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "numeric/random.h"

namespace normal {

// The prior of the posterior mode and of the posterior step.
enum class PriorKind : int32_t { kJeffreys = 0, kRidge = 1, kInput = 2 };

struct NormalPrior {
  PriorKind kind = PriorKind::kJeffreys;
  double ridge = 0;               // RIDGE= value
  std::span<const double> aMean;  // INPUT: mu0, nVar entries
  std::span<const double> aCov;   // INPUT: S0, packed
  double meanWeight = 0;          // INPUT: N0 (0: no prior mean)
  double covDf = 0;               // INPUT: d0 = N - 1
};

// Which route the conditional of a pattern group takes (normal/conditional.h): kAuto the shared
// inverse of the covariance where it is safe and cheaper, kShared wherever it is safe, kOwn always
// the pattern's own factorisation. The same choice sets the route of each group's term of the
// log likelihood (normal/em.h: the inverse, or the group's own sweeps). Runs use kAuto; tests
// compare the other two.
enum class ConditionRoute : int32_t { kAuto = 0, kShared = 1, kOwn = 2 };

// One value through a variable's transformation (forward or inverse); 0 on success.
using TransformFn = std::function<int(int32_t iKept, double* pValue)>;

struct NormalModel {
  int32_t nVar = 0;                   // p: kept variables
  double usedWeight = 0;              // W: weight total of the kept records
  double varDivisor = 0;              // D: the variance divisor (used FREQ - 1)
  std::span<const double> aScale;     // stdScale per kept variable (1 when empty)
  std::span<const double> aLocation;  // stdLocation per kept variable (0 when empty)
  NormalPrior prior;
  double singular = 1e-8;       // SINGULAR=
  bool imputeMonotone = false;  // MCMC IMPUTE=MONOTONE
  int32_t monotoneSpan = 0;     // largest imputeEnd (IMPUTE=MONOTONE)
  ConditionRoute conditionRoute = ConditionRoute::kAuto;
  bool bByGroups = false;  // the step has BY variables (messages name "the BY group")

  // Bounds of the imputing step, per kept variable (NaN: not given), for the first
  // nBoundOptions kept variables.
  int32_t nBoundOptions = 0;
  std::span<const double> aRound, aMinimum, aMaximum;
  int32_t minMaxIter = 100;
  std::span<const int32_t> aTransformed;  // per kept variable: non-zero when transformed
  TransformFn inverseTransform;           // data scale <- transformed scale
  TransformFn forwardTransform;           // transformed scale <- data scale

  // Run counters and flags the steps raise or set.
  int32_t* pReturnCode = nullptr;
  int32_t* pSingularReported = nullptr;  // message 386 written in this BY group
  int32_t* pStepSingular = nullptr;      // a posterior draw was nearly singular
  numeric::RandomStream* pStream = nullptr;

  double scale(int32_t k) const { return aScale.empty() ? 1.0 : aScale[k]; }
  double location(int32_t k) const { return aLocation.empty() ? 0.0 : aLocation[k]; }
  int64_t packed_count() const { return static_cast<int64_t>(nVar) * (nVar + 1) / 2; }
  void raise(int32_t code) const {
    if (pReturnCode && *pReturnCode < code) *pReturnCode = code;
  }
};

// A mean vector and packed covariance (standardised).
struct NormalParameters {
  std::vector<double> aMean;
  std::vector<double> aCov;
  NormalParameters() = default;
  explicit NormalParameters(int32_t nVar)
      : aMean(nVar, 0.0), aCov(static_cast<size_t>(nVar) * (nVar + 1) / 2, 0.0) {}
};

}  // namespace normal
