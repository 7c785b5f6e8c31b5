// FCS REG imputation against one crossproducts pass over the same rows: wall time and peak
// resident memory of one process per measurement (bench/results/bench_fcs.txt says how).
//
//   bench_fcs gen FOLDER ROWS COLS    writes FOLDER/fcs.csv: ROWS x COLS correlated normal values;
//                                     every column after the first is missing at random given
//                                     the first (logistic in it), 20 % of its cells on average
//   bench_fcs run FOLDER M NBITER [METHOD]  runs "proc vu data=fcs nimpute=M seed=1; var ...;
//                                     fcs nbiter=NBITER METHOD; run;" (METHOD reg by default,
//                                     or regpmm)
//   bench_fcs prog FOLDER TEXT        runs the program TEXT with FOLDER as the user library
//   bench_fcs ref FOLDER ROWS COLS    one pass of ROWS COLS^2 multiply-adds (the crossproducts of
//                                     every row with itself) over rows held in memory, timed
//                                     alone (CPU time: the median of 21 runs of 50 passes)
// Each run prints its mode, wall seconds, CPU seconds and peak resident memory (MiB).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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
  std::ofstream out(zFolder + "/fcs.csv");
  for (int i = 0; i < nCols; ++i) out << (i ? "," : "") << "x" << i + 1;
  out << "\n";
  std::mt19937_64 random(20261213);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0, 1);
  char zNumber[32];
  for (int64_t iRow = 0; iRow < nRows; ++iRow) {
    // A common factor gives every pair of columns a correlation of 0.5.
    const double f = normal(random);
    const double x1 = (f + normal(random)) / std::sqrt(2.0);
    // P(missing) = logistic(-1.45 + 0.5 x1): about 20 % on average.
    const double pMissing = 1.0 / (1.0 + std::exp(1.45 - 0.5 * x1));
    for (int i = 0; i < nCols; ++i) {
      if (i) out << ',';
      const double x = i == 0 ? x1 : (f + normal(random)) / std::sqrt(2.0);
      if (i > 0 && uniform(random) < pMissing) continue;
      std::snprintf(zNumber, sizeof zNumber, "%.6g", 50 + 10 * x);
      out << zNumber;
    }
    out << '\n';
  }
  return out ? 0 : 1;
}

int run_text(const std::string& zFolder, const std::string& zProgram) {
  bench::ModuleSession host(zFolder);
  rt::Session& session = host.session();
  const rt::ProgramOutcome outcome = rt::run_program(session, zProgram);
  if (outcome.status != 0) std::fprintf(stderr, "%s", host.log().c_str());
  return outcome.status;
}

int run(const std::string& zFolder, int nImpute, int nbIter, const std::string& zMethod) {
  std::ifstream in(zFolder + "/fcs.csv");
  std::string zHeader;
  std::getline(in, zHeader);
  std::replace(zHeader.begin(), zHeader.end(), ',', ' ');
  return run_text(zFolder, "proc vu data=fcs noprint nimpute=" + std::to_string(nImpute) +
                               " seed=1; var " + zHeader +
                               "; fcs nbiter=" + std::to_string(nbIter) + " " + zMethod + "; run;");
}

int reference(int64_t nRows, int nCols) {
  std::mt19937_64 random(20261213);
  std::normal_distribution<double> normal;
  std::vector<double> aRows(static_cast<size_t>(nRows * nCols));
  for (double& x : aRows) x = normal(random);
  std::vector<double> aSum(static_cast<size_t>(nCols) * nCols);
  std::vector<double> aSeconds;
  constexpr int kPasses = 50;  // timed together, so that the clock's resolution does not matter
  for (int iRep = 0; iRep < 21; ++iRep) {
    const double start = cpu_seconds();
    for (int iPass = 0; iPass < kPasses; ++iPass) {
      std::fill(aSum.begin(), aSum.end(), 0.0);
      for (int64_t i = 0; i < nRows; ++i) {
        const double* x = &aRows[static_cast<size_t>(i * nCols)];
        for (int j = 0; j < nCols; ++j) {
          double* aRow = &aSum[static_cast<size_t>(j) * nCols];
          for (int k = 0; k < nCols; ++k) aRow[k] += x[j] * x[k];
        }
      }
    }
    aSeconds.push_back((cpu_seconds() - start) / kPasses);
  }
  std::sort(aSeconds.begin(), aSeconds.end());
  std::printf("ref-pass cpu %.6f (checksum %g)\n", aSeconds[10], aSum[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_fcs gen|run|prog|ref FOLDER ...\n");
    return 64;
  }
  const std::string zMode = argv[1], zFolder = argv[2];
  const auto start = std::chrono::steady_clock::now();
  int status = 64;
  if (zMode == "gen" && argc >= 5)
    status = generate(zFolder, std::atoll(argv[3]), std::atoi(argv[4]));
  if (zMode == "run" && argc >= 5) {
    status = run(zFolder, std::atoi(argv[3]), std::atoi(argv[4]), argc >= 6 ? argv[5] : "reg");
  }
  if (zMode == "prog" && argc >= 4) status = run_text(zFolder, argv[3]);
  if (zMode == "ref" && argc >= 5) status = reference(std::atoll(argv[3]), std::atoi(argv[4]));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s wall %.3f cpu %.3f peakRssMiB %.1f\n", zMode.c_str(), seconds, cpu_seconds(),
              peak_rss_mib());
  return status;
}
