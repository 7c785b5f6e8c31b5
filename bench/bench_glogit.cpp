// MONOTONE LOGISTIC with the generalised logit on a response of many levels (not run in CI): two
// covariates x1 and x2 (standard normal), a CLASS variable g of L levels ordered along x1, missing
// in about 10 % of the rows. Each Newton step of the fit forms the dense Hessian of M = 3 (L - 1)
// parameters, a rank-3 Kronecker update of M^2 / 2 entries per row: the reference is one such
// pass of n M^2 / 2 multiply-adds over the same rows in memory, timed in the same run. Times are
// CPU seconds of the process, the least of three runs of NIMPUTE=1.
// Usage: bench_glogit [levels [rows]]

#include <algorithm>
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
#include "bench/process_usage.h"
#include "frame/entry.h"
#include "runtime/run/program.h"
#include "runtime/session.h"

int main(int argc, char** argv) {
  const int nLevel = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  const int nRows = argc > 2 ? std::atoi(argv[2]) : 4000;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vu-bench-glogit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::mt19937_64 gen(20261213);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> aZ(static_cast<size_t>(nRows) * 3);
  {
    std::ofstream out(folder / "d.csv");
    out.precision(17);
    out << "x1,x2,g\n";
    for (int i = 0; i < nRows; ++i) {
      const double x1 = normal(gen), x2 = normal(gen);
      aZ[3 * static_cast<size_t>(i)] = 1;
      aZ[3 * static_cast<size_t>(i) + 1] = x1;
      aZ[3 * static_cast<size_t>(i) + 2] = x2;
      const int level =
          static_cast<int>(std::clamp((x1 + 3) / 6 + 0.1 * normal(gen), 0.0, 0.999) * nLevel);
      out << x1 << ',' << x2 << ',';
      if (uniform(gen) >= 0.1) out << 'L' << level;
      out << '\n';
    }
  }
  const int M = 3 * (nLevel - 1);
  std::printf("levels %d, rows %d, parameters %d\n", nLevel, nRows, M);
  // The reference pass: the packed lower triangle of sum_r z z' (x) (pi pi'), n M^2 / 2
  // multiply-adds with the same contiguous inner loops as the fit.
  double reference = 0;
  {
    std::vector<double> aPi(static_cast<size_t>(nLevel - 1), 1.0 / nLevel);
    std::vector<double> aHessian(static_cast<size_t>(M) * (M + 1) / 2);
    const double t0 = bench::cpu_seconds();
    for (int i = 0; i < nRows; ++i) {
      const double* z = &aZ[3 * static_cast<size_t>(i)];
      for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < nLevel - 1; ++j) {
          const int a = j + (nLevel - 1) * c;
          double* pRow = aHessian.data() + static_cast<ptrdiff_t>(a) * (a + 1) / 2;
          for (int c2 = 0; c2 <= c; ++c2) {
            const double xx = z[c] * z[c2] * aPi[static_cast<size_t>(j)];
            double* pBlock = pRow + static_cast<ptrdiff_t>(nLevel - 1) * c2;
            const int n = c2 < c ? nLevel - 1 : j + 1;
            for (int j2 = 0; j2 < n; ++j2) pBlock[j2] -= xx * aPi[static_cast<size_t>(j2)];
          }
        }
      }
    }
    reference = bench::cpu_seconds() - t0;
    std::printf("Hessian pass: %.4f s (check %.3g)\n", reference, aHessian[0]);
  }
  bench::ModuleSession host(folder.string());
  rt::Session& session = host.session();
  const std::string zProgram =
      "proc vu data=d noprint seed=7 nimpute=1; class g; var x1 x2 g; "
      "monotone logistic(g / link=glogit); run;";
  double best = 1e300;
  for (int iRun = 0; iRun < 3; ++iRun) {
    const double c0 = bench::cpu_seconds();
    const rt::ProgramOutcome outcome = rt::run_program(session, zProgram);
    const double cpu = bench::cpu_seconds() - c0;
    std::printf("NIMPUTE=1: %.3f s CPU (status %d)\n", cpu, outcome.status);
    best = std::min(best, cpu);
  }
  std::printf("fit and imputation: %.3f s, %.1f Hessian passes\n", best, best / reference);
  std::filesystem::remove_all(folder);
  if (host.log().find("ERROR") != std::string::npos) std::fputs(host.log().c_str(), stderr);
  return 0;
}
