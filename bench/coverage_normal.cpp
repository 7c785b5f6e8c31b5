// Coverage study of multiple imputation by the MCMC data augmentation (not run in CI): 1,000
// replications of n = 200 draws from a trivariate normal with known mean, the second and third
// variables missing at random given the first (logistic in it, about 30 % and 20 % missing), each
// imputed m = 20 times by one chain (EM posterior-mode start, 200 burn-in iterations, 100 between
// imputations, Jeffreys prior) and the mean of the second variable combined by Rubin's rules.
// Prints the share of nominal 95 % intervals that cover the true mean; the goal is [0.936, 0.964].
// Usage: coverage_normal [replications] [seed]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "frame/entry.h"
#include "normal/em.h"
#include "normal/mcmc.h"
#include "numeric/probability.h"
#include "runtime/module.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace {

constexpr int kVar = 3;
constexpr int kRows = 200;
constexpr int kImputations = 20;
constexpr int kBurnIn = 200;
constexpr int kBetween = 100;
const double kMean[kVar] = {0.0, 1.0, 2.0};
// Lower-triangular Cholesky factor of Sigma = [[1, .5, .3], [.5, 1, .4], [.3, .4, 1]].
double kChol[kVar][kVar];

// Fills kChol row by row with the Cholesky recurrence, so main must call it before any draw. For
// the given Sigma, kChol[1][0] = 0.5 and kChol[1][1] = sqrt(1 - 0.25) ≈ 0.866. Entries above the
// diagonal keep the global's zero initial value.
void make_factor() {
  const double s[kVar][kVar] = {{1, 0.5, 0.3}, {0.5, 1, 0.4}, {0.3, 0.4, 1}};
  for (int i = 0; i < kVar; ++i) {
    for (int j = 0; j <= i; ++j) {
      double f = s[i][j];
      for (int k = 0; k < j; ++k) f -= kChol[i][k] * kChol[j][k];
      kChol[i][j] = i == j ? std::sqrt(f) : f / kChol[j][j];
    }
  }
}

double logistic(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

}  // namespace

int main(int argc, char** argv) {
  const int nRep = argc > 1 ? std::atoi(argv[1]) : 1000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261212;
  make_factor();
  std::ostringstream log, listing;
  // The log and listing go to in-memory strings and are never printed. Only the coverage summary
  // reaches standard output.
  rt::HostSession session(rt::SessionSettings{}, log, listing);
  rt::SessionScope scope(&session);
  session.use_linked_module(reinterpret_cast<rt::LoadEntry>(&mcn_main));
  rt::StepContext step("", 1);
  rt::ActiveStep active(session, step);

  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  int nCovered = 0;
  double sumWidth = 0, sumMissing = 0;
  // Seeded once and shared by all replications, so the imputation draws run on from one
  // replication to the next. The command-line seed drives only the data generation.
  numeric::RandomStream stream = 12345;
  for (int iRep = 0; iRep < nRep; ++iRep) {
    std::vector<double> aRows(kRows * kVar);
    int nMissing = 0;
    for (int i = 0; i < kRows; ++i) {
      double z[kVar];
      for (double& v : z) v = normal(gen);
      // x = mean + L z with z standard normal gives covariance L Lᵀ = Sigma.
      for (int j = 0; j < kVar; ++j) {
        double x = kMean[j];
        for (int k = 0; k <= j; ++k) x += kChol[j][k] * z[k];
        aRows[i * kVar + j] = x;
      }
      const double x1 = aRows[i * kVar];
      // The second variable is missing with probability logistic(-1 + x1), about 0.269 at x1 = 0.
      // The third is missing with logistic(-1.6 - 0.8 x1), about 0.168 there. NaN marks a missing
      // value.
      if (uniform(gen) < logistic(-1.0 + 1.0 * x1)) {
        aRows[i * kVar + 1] = std::nan("");
        ++nMissing;
      }
      if (uniform(gen) < logistic(-1.6 - 0.8 * x1)) aRows[i * kVar + 2] = std::nan("");
    }
    sumMissing += static_cast<double>(nMissing) / kRows;

    normal::MemoryRecordStream data(kVar, aRows);
    int32_t returnCode = 0, singular = 0;
    normal::NormalModel model;
    model.nVar = kVar;
    // The weight is the record count and the variance divisor is n - 1.
    model.usedWeight = static_cast<double>(data.n_records());
    model.varDivisor = model.usedWeight - 1;
    model.pReturnCode = &returnCode;
    model.pSingularReported = &singular;
    model.pStepSingular = &singular;
    model.pStream = &stream;

    normal::EmEstimates e;
    e.estimate = normal::NormalParameters(kVar);
    // Starts EM from the identity covariance: packed lower-triangle index j(j+1)/2 + j puts the
    // diagonal at 0, 2 and 5.
    for (int j = 0; j < kVar; ++j) e.estimate.aCov[j * (j + 1) / 2 + j] = 1.0;
    normal::EmRunSettings ml;
    normal::vupem(model, data, e, ml);
    // The second EM pass is given the same e, so the posterior-mode run starts from the first
    // pass's estimate.
    normal::EmRunSettings mode;
    mode.mode = 1;
    normal::vupem(model, data, e, mode);

    std::vector<double> q, u;
    normal::NormalParameters c = e.estimate;
    // The first imputation waits kBurnIn steps and later ones kBetween. Each step imputes and then
    // draws new parameters into c.
    int nStep = kBurnIn;
    for (int m = 0; m < kImputations; ++m) {
      for (int i = 0; i < nStep; ++i) {
        normal::vupimpu(model, data, c.aMean.data(), c.aCov.data(), false, false, nullptr, nullptr);
        normal::vuppost(model, data, c.aMean.data(), c.aCov.data());
      }
      double estMean[kVar], estVar[kVar];
      // This pass also returns the completed data's per-variable mean and variance. The variance
      // divided by n is the within-imputation variance of the mean.
      normal::vupimpu(model, data, c.aMean.data(), c.aCov.data(), false, false, estMean, estVar);
      q.push_back(estMean[1]);
      u.push_back(estVar[1] / kRows);
      // Draws parameters after collecting the estimates so the chain continues from them.
      normal::vuppost(model, data, c.aMean.data(), c.aCov.data());
      nStep = kBetween;
    }
    double qBar = 0, uBar = 0, b = 0;
    for (int m = 0; m < kImputations; ++m) qBar += q[m] / kImputations, uBar += u[m] / kImputations;
    for (int m = 0; m < kImputations; ++m) b += (q[m] - qBar) * (q[m] - qBar) / (kImputations - 1);
    const double t = uBar + (1.0 + 1.0 / kImputations) * b;
    const double r = (1.0 + 1.0 / kImputations) * b / uBar;
    // Rubin's degrees of freedom from the relative variance increase r. For example, r = 0.25
    // gives 19 × 5² = 475.
    const double df = (kImputations - 1) * (1 + 1 / r) * (1 + 1 / r);
    double quantile = 0;
    numeric::zqt(&quantile, 0.975, df);
    const double half = quantile * std::sqrt(t);
    sumWidth += 2 * half;
    // Covered when the combined estimate lies within the half-width of the true mean 1.0.
    if (std::fabs(qBar - kMean[1]) <= half) ++nCovered;
  }
  const double coverage = static_cast<double>(nCovered) / nRep;
  std::printf("replications %d, n %d, m %d, burn-in %d, between %d, seed %llu\n", nRep, kRows,
              kImputations, kBurnIn, kBetween, static_cast<unsigned long long>(seed));
  std::printf("mean share of the second variable missing %.3f\n", sumMissing / nRep);
  std::printf("coverage of the nominal 95%% interval for its mean %.4f (goal 0.936 to 0.964)\n",
              coverage);
  std::printf("mean interval width %.4f\n", sumWidth / nRep);
  // Exit status 0 only when coverage falls inside the goal band.
  return coverage >= 0.936 && coverage <= 0.964 ? 0 : 1;
}
