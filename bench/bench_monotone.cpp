// MONOTONE LOGISTIC on 100,000 x 20 through whole runs (not run in CI): 19 continuous
// covariates (always observed, correlation 0.5 between neighbours) and a binary CLASS variable
// c, logistic in the first three, missing at random given x1 (about 20 %). The data set is
// written once; the procedure runs with NIMPUTE=0 (reading, sorting), 1 (plus the fit and one
// imputation) and 6, so that (t6 - t1) / 5 is the time of one later imputation (parameter draw
// and one pass over the records) and t1 - t0 that of the first (the fit included). Reference:
// one pass of n p^2 multiply-adds (the crossproducts of the 20 columns) over the same rows in
// memory, measured in the same run. Times are CPU seconds of the process, the least of three runs.
// Besides, the MONOTONE pass of each imputation of the NIMPUTE=6 runs is timed by itself (CPU
// seconds of the driver's thread around vupmono), which the load of a shared machine disturbs
// much less than the differences of whole runs.
// Usage: bench_monotone [rows]

#include <algorithm>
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

#include <sys/resource.h>
#include <unistd.h>

#include "bench/module_session.h"
#include "bench/process_usage.h"
#include "frame/entry.h"
#include "frame/steps.h"
#include "runtime/run/program.h"
#include "runtime/session.h"
#include "sequential/methods.h"

namespace {

using bench::cpu_seconds;

constexpr int kCols = 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of the calling thread.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::vector<double> aPass;  // the thread CPU seconds of each MONOTONE pass of the current run

int timed_mono(record::RunState& rs, int bounds, int out) {
  const double t0 = thread_seconds();
  const int result = sequential::vupmono(rs, bounds, out);
  aPass.push_back(thread_seconds() - t0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int nRows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vu-bench-monotone-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  std::mt19937_64 gen(20261213);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> aRows(static_cast<size_t>(nRows) * kCols);
  {
    std::ofstream out(folder / "d.csv");
    out.precision(17);
    for (int j = 1; j < kCols; ++j) out << 'x' << j << ',';
    out << "c\n";
    int nMissing = 0;
    for (int i = 0; i < nRows; ++i) {
      double* r = &aRows[static_cast<size_t>(i) * kCols];
      double prev = normal(gen);
      for (int j = 0; j + 1 < kCols; ++j) {
        r[j] = j == 0 ? prev : 0.5 * prev + std::sqrt(0.75) * normal(gen);
        prev = r[j];
        out << r[j] << ',';
      }
      const double eta = -0.2 + 0.8 * r[0] - 0.5 * r[1] + 0.3 * r[2];
      r[kCols - 1] = uniform(gen) < 1 / (1 + std::exp(-eta)) ? 1 : 0;
      if (uniform(gen) < 1 / (1 + std::exp(-(-1.6 + 0.5 * r[0])))) {
        ++nMissing;
      } else {
        out << r[kCols - 1];
      }
      out << '\n';
    }
    std::printf("rows %d, columns %d, c missing in %.1f %%\n", nRows, kCols,
                100.0 * nMissing / nRows);
  }

  // The reference pass: the packed crossproducts of the 20 columns, n p^2 / 2 multiply-adds.
  double reference = 0;
  {
    std::vector<double> aCross(kCols * (kCols + 1) / 2);
    const double t0 = cpu_seconds();
    const int nPass = 20;
    for (int iPass = 0; iPass < nPass; ++iPass) {
      for (int i = 0; i < nRows; ++i) {
        const double* r = &aRows[static_cast<size_t>(i) * kCols];
        double* c = aCross.data();
        for (int a = 0; a < kCols; ++a) {
          for (int b = 0; b <= a; ++b) *c++ += r[a] * r[b];
        }
      }
    }
    reference = (cpu_seconds() - t0) / nPass;
    std::printf("crossproducts pass: %.4f s (check %.3g)\n", reference, aCross[0]);
  }

  bench::ModuleSession host(folder.string());
  rt::Session& session = host.session();
  frame::DriverSteps steps = frame::default_driver_steps();
  steps.vupmono = timed_mono;
  frame::ScopedDriverSteps scoped(steps);
  std::string zVars;
  for (int j = 1; j < kCols; ++j) zVars += " x" + std::to_string(j);
  // The CPU time of a run, the smallest of three (the machine is shared: wall-clock times vary
  // with its load, CPU times much less).
  double passFirst = 1e300, passLater = 1e300;
  auto run = [&](int nImpute) {
    const std::string zProgram =
        "proc vu data=d noprint seed=7 nimpute=" + std::to_string(nImpute) + "; class c; var" +
        zVars + " c; monotone logistic(c); run;";
    double best = 1e300;
    for (int iRun = 0; iRun < 3; ++iRun) {
      aPass.clear();
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const rt::ProgramOutcome outcome = rt::run_program(session, zProgram);
      const double cpu = cpu_seconds() - c0;
      std::printf("NIMPUTE=%d: %.3f s CPU, %.3f s wall (status %d)\n", nImpute, cpu,
                  seconds_since(t0), outcome.status);
      best = std::min(best, cpu);
      if (nImpute > 1 && static_cast<int>(aPass.size()) == nImpute) {
        double later = 0;
        for (int i = 1; i < nImpute; ++i) later += aPass[static_cast<size_t>(i)] / (nImpute - 1);
        passFirst = std::min(passFirst, aPass[0]);
        passLater = std::min(passLater, later);
      }
    }
    return best;
  };
  const double t0 = run(0);
  const double t1 = run(1);
  const double t6 = run(6);
  const double first = t1 - t0;
  const double later = (t6 - t1) / 5;
  std::printf("first imputation (fit included): %.3f s, %.1f crossproducts passes\n", first,
              first / reference);
  std::printf("each later imputation: %.3f s, %.1f crossproducts passes\n", later,
              later / reference);
  std::printf(
      "MONOTONE pass alone (thread CPU, least of three): first %.3f s (%.1f passes), "
      "each later %.3f s (%.1f passes)\n",
      passFirst, passFirst / reference, passLater, passLater / reference);
  std::filesystem::remove_all(folder);
  if (host.log().find("ERROR") != std::string::npos) std::fputs(host.log().c_str(), stderr);
  return 0;
}
