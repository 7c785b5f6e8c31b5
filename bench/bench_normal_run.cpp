// Whole runs of EM and of the default MCMC imputation through the procedure, one process per
// measurement: wall and CPU seconds and peak resident memory (bench/results/bench_normal.txt
// says how they were run).
//
//   bench_normal_run gen FOLDER ROWS COLS   writes FOLDER/normal.csv: ROWS x COLS normal values,
//                                           neighbours correlated 0.5, every column after the
//                                           first missing at random given the first (10 % below
//                                           0, 30 % above: 20 % of its cells on average)
//   bench_normal_run run FOLDER MODE [SORTSIZE]
//                                           MODE read: "proc vu data=normal nimpute=0; run;"
//                                           (set-up, reading pass and pattern sort only);
//                                           em: the same with "em maxiter=200;";
//                                           mcmc: "proc vu data=normal nimpute=5 seed=1; run;" (EM
//                                           to the posterior mode, 200 burn-in iterations, 5
//                                           imputations 100 iterations apart)
// Each run prints its mode, wall seconds, CPU seconds and peak resident memory (MiB).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bench/module_session.h"
#include "bench/process_usage.h"
#include "frame/entry.h"
#include "runtime/module.h"
#include "runtime/run/program.h"
#include "runtime/session.h"

namespace {

using bench::cpu_seconds;
using bench::peak_rss_mib;

int generate(const std::string& zFolder, int64_t nRows, int nCols) {
  std::ofstream out(zFolder + "/normal.csv");
  for (int i = 0; i < nCols; ++i) out << (i ? "," : "") << "x" << i + 1;
  out << "\n";
  std::mt19937_64 random(20261212);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  char zNumber[32];
  for (int64_t iRow = 0; iRow < nRows; ++iRow) {
    double previous = normal(random);
    const double first = previous;
    std::snprintf(zNumber, sizeof zNumber, "%.9g", first);
    out << zNumber;
    for (int i = 1; i < nCols; ++i) {
      const double x = 0.5 * previous + std::sqrt(0.75) * normal(random);
      previous = x;
      out << ',';
      if (uniform(random) < (first < 0 ? 0.1 : 0.3)) continue;
      std::snprintf(zNumber, sizeof zNumber, "%.9g", x);
      out << zNumber;
    }
    out << '\n';
  }
  return out ? 0 : 1;
}

int run(const std::string& zFolder, const std::string& zMode, const char* zSortSize) {
  bench::ModuleSession host(zFolder);
  rt::Session& session = host.session();
  if (zSortSize != nullptr) session.set_option("SORTSIZE", zSortSize);
  std::string zProgram;
  if (zMode == "read") zProgram = "proc vu data=normal nimpute=0 noprint; run;";
  if (zMode == "em") zProgram = "proc vu data=normal nimpute=0 noprint; em maxiter=200; run;";
  if (zMode == "mcmc") zProgram = "proc vu data=normal noprint nimpute=5 seed=1; run;";
  if (zProgram.empty()) return 64;
  const rt::ProgramOutcome outcome = rt::run_program(session, zProgram);
  std::fprintf(stderr, "%s", host.log().c_str());
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_normal_run gen FOLDER ROWS COLS | run FOLDER MODE [SORTSIZE]\n");
    return 64;
  }
  const std::string zCommand = argv[1], zFolder = argv[2];
  const auto start = std::chrono::steady_clock::now();
  int status = 64;
  std::string zLabel = zCommand;
  if (zCommand == "gen" && argc >= 5) {
    status = generate(zFolder, std::atoll(argv[3]), std::atoi(argv[4]));
  }
  if (zCommand == "run") {
    zLabel = argv[3];
    status = run(zFolder, argv[3], argc >= 5 ? argv[4] : nullptr);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s wall %.3f cpu %.3f peakRssMiB %.1f\n", zLabel.c_str(), seconds, cpu_seconds(),
              peak_rss_mib());
  return status;
}
