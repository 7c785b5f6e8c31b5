// Coverage study of MONOTONE imputation through whole runs (not run in CI): each replication
// writes n = 200 generated observations as a data set, runs the procedure with m = 20
// imputations and reads its OUT= data set back, then combines the per-imputation estimates of a
// mean by Rubin's rules. x ~ N(0, 1) is always observed; the second variable is missing at random
// given x with probability logistic(-1 + 0.8 x) (about 30 %).
//   logistic:   c = 1 with probability logistic(-0.3 + x); MONOTONE LOGISTIC(c); estimand P(c = 1)
//               (the normal average of logistic(-0.3 + x), by quadrature).
//   propensity: y = 1 + x + N(0, 1); MONOTONE PROPENSITY(y / NGROUPS=g) (5 groups unless given);
//               estimand E(y) = 1.
// Prints the share of nominal 95 % intervals that cover the estimand; the goal is [0.936, 0.964].
// Usage: coverage_monotone logistic|propensity [replications] [seed] [groups]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/module_session.h"
#include "frame/entry.h"
#include "numeric/probability.h"
#include "runtime/run/program.h"
#include "runtime/session.h"

namespace {

constexpr int kRows = 200;
constexpr int kImputations = 20;

double logistic(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// The normal average of logistic(-0.3 + x): Simpson's rule on [-12, 12] with 24,000 intervals.
double true_share() {
  const int n = 24000;
  const double a = -12, h = 24.0 / n;
  double s = 0;
  for (int i = 0; i <= n; ++i) {
    const double x = a + i * h;
    const double f = logistic(-0.3 + x) * std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI);
    s += (i == 0 || i == n ? 1 : i % 2 == 1 ? 4 : 2) * f;
  }
  return s * h / 3;
}

// Per imputation: the mean of column 2 of the OUT= data set and the variance of that mean.
bool read_estimates(const std::string& zPath, std::vector<double>& q, std::vector<double>& u) {
  std::ifstream in(zPath);
  std::string line;
  if (!std::getline(in, line)) return false;
  std::vector<double> aSum(kImputations + 1), aSq(kImputations + 1), aN(kImputations + 1);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string zImp, zX, zV;
    std::getline(ss, zImp, ',');
    std::getline(ss, zX, ',');
    std::getline(ss, zV, ',');
    if (zV.empty()) return false;
    const int m = std::stoi(zImp);
    const double v = std::stod(zV);
    aSum[m] += v;
    aSq[m] += v * v;
    aN[m] += 1;
  }
  q.clear();
  u.clear();
  for (int m = 1; m <= kImputations; ++m) {
    const double mean = aSum[m] / aN[m];
    const double var = (aSq[m] - aN[m] * mean * mean) / (aN[m] - 1);
    q.push_back(mean);
    u.push_back(var / aN[m]);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zMethod = argc > 1 ? argv[1] : "logistic";
  const bool bLogistic = zMethod == "logistic";
  if (!bLogistic && zMethod != "propensity") {
    std::fprintf(stderr, "usage: coverage_monotone logistic|propensity [replications] [seed]\n");
    return 64;
  }
  const int nRep = argc > 2 ? std::atoi(argv[2]) : 1000;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20261213;
  const int nGroups = argc > 4 ? std::atoi(argv[4]) : 5;
  const double truth = bLogistic ? true_share() : 1.0;

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vu-coverage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  bench::ModuleSession host(folder.string());
  rt::Session& session = host.session();

  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  int nCovered = 0, nFailed = 0;
  double sumWidth = 0, sumMissing = 0, sumEstimate = 0, sumEstimate2 = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int iRep = 0; iRep < nRep; ++iRep) {
    std::ofstream out(folder / "d.csv");
    out << (bLogistic ? "x,c\n" : "x,y\n");
    out.precision(17);
    int nMissing = 0;
    for (int i = 0; i < kRows; ++i) {
      const double x = normal(gen);
      const double v =
          bLogistic ? (uniform(gen) < logistic(-0.3 + x) ? 1.0 : 0.0) : 1.0 + x + normal(gen);
      out << x << ',';
      if (uniform(gen) < logistic(-1.0 + 0.8 * x)) {
        ++nMissing;
      } else {
        out << v;
      }
      out << '\n';
    }
    out.close();
    sumMissing += static_cast<double>(nMissing) / kRows;
    const std::string zProgram =
        "proc vu data=d out=o noprint nimpute=" + std::to_string(kImputations) +
        " seed=" + std::to_string(1 + iRep) +
        (bLogistic
             ? "; class c; var x c; monotone logistic(c); run;"
             : "; var x y; monotone propensity(y / ngroups=" + std::to_string(nGroups) + "); run;");
    std::filesystem::remove(folder / "o.csv");
    rt::run_program(session, zProgram);
    std::vector<double> q, u;
    if (!read_estimates((folder / "o.csv").string(), q, u)) {
      ++nFailed;
      continue;
    }
    double qBar = 0, uBar = 0, b = 0;
    for (int m = 0; m < kImputations; ++m) qBar += q[m] / kImputations, uBar += u[m] / kImputations;
    for (int m = 0; m < kImputations; ++m) b += (q[m] - qBar) * (q[m] - qBar) / (kImputations - 1);
    const double t = uBar + (1.0 + 1.0 / kImputations) * b;
    const double r = (1.0 + 1.0 / kImputations) * b / uBar;
    const double df = (kImputations - 1) * (1 + 1 / r) * (1 + 1 / r);
    double quantile = 0;
    numeric::zqt(&quantile, 0.975, df);
    const double half = quantile * std::sqrt(t);
    sumWidth += 2 * half;
    sumEstimate += qBar;
    sumEstimate2 += qBar * qBar;
    if (std::fabs(qBar - truth) <= half) ++nCovered;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::filesystem::remove_all(folder);
  const int nDone = nRep - nFailed;
  const double coverage = nDone > 0 ? static_cast<double>(nCovered) / nDone : 0.0;
  std::printf("MONOTONE %s%s: replications %d (%d failed), n %d, m %d, seed %llu, %.0f s\n",
              bLogistic ? "LOGISTIC" : "PROPENSITY",
              bLogistic ? "" : (" NGROUPS=" + std::to_string(nGroups)).c_str(), nRep, nFailed,
              kRows, kImputations, static_cast<unsigned long long>(seed), seconds);
  std::printf("estimand %.6f, mean estimate %.6f, mean share missing %.3f\n", truth,
              nDone > 0 ? sumEstimate / nDone : 0.0, sumMissing / nRep);
  std::printf("coverage of the nominal 95%% interval %.4f (goal 0.936 to 0.964)\n", coverage);
  std::printf("mean interval width %.4f\n", nDone > 0 ? sumWidth / nDone : 0.0);
  if (nDone > 1) {
    const double mean = sumEstimate / nDone;
    const double sd = std::sqrt((sumEstimate2 - nDone * mean * mean) / (nDone - 1));
    std::printf("standard deviation of the estimates %.4f, Monte Carlo se of the bias %.4f\n", sd,
                sd / std::sqrt(static_cast<double>(nDone)));
  }
  return nFailed == 0 && coverage >= 0.936 && coverage <= 0.964 ? 0 : 1;
}
