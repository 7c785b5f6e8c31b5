// MONOTONE REG on generated data of 100,000 rows x 20 variables (a monotone pattern, about 27 %
// of the values missing), run by the procedure itself from a CSV data set: the seconds of each
// imputation (the MONOTONE pass: every variable's model in turn over the utility files, the
// completed-data statistics and VUPSOUT), the first one with its fits, against one pass of n p^2
// multiply-adds over the same rows in memory, measured in the same run.
// Usage: bench_monotone_reg [rows] [variables] [imputations]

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

#include "bench/module_session.h"
#include "frame/entry.h"
#include "frame/steps.h"
#include "runtime/module.h"
#include "runtime/run/program.h"
#include "runtime/session.h"
#include "sequential/methods.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> aSeconds;  // per imputation

int timed_mono(record::RunState& rs, int bounds, int out) {
  const auto t0 = Clock::now();
  const int result = sequential::vupmono(rs, bounds, out);
  aSeconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  return result;
}

// One pass of n p^2 multiply-adds over the rows (the crossproducts of every row).
double reference_pass(const std::vector<double>& aRows, int64_t n, int p) {
  std::vector<double> aCross(static_cast<size_t>(p) * p, 0.0);
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    const double* x = &aRows[static_cast<size_t>(i * p)];
    for (int j = 0; j < p; ++j) {
      const double xj = x[j];
      double* c = &aCross[static_cast<size_t>(j) * p];
      for (int k = 0; k < p; ++k) c[k] += xj * x[k];
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  volatile double sink = aCross[1];
  (void)sink;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int p = argc > 2 ? std::atoi(argv[2]) : 20;
  const int m = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vu-bench-monotone";
  std::filesystem::create_directories(dir);

  // Neighbouring variables correlated 0.5; each row observed up to a dropout point: all 20 in
  // half of the rows, else the first d, d uniform in 2..p-1.
  std::mt19937_64 gen(20261213);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> drop(2, p - 1);
  std::bernoulli_distribution complete(0.5);
  std::vector<double> aRows(static_cast<size_t>(n * p));
  int64_t nMissing = 0;
  {
    std::ofstream out(dir / "d.csv");
    out.precision(10);
    for (int j = 0; j < p; ++j) out << (j ? "," : "") << 'v' << j + 1;
    out << '\n';
    for (int64_t i = 0; i < n; ++i) {
      const int d = complete(gen) ? p : drop(gen);
      double previous = 0;
      for (int j = 0; j < p; ++j) {
        const double x = 0.5 * previous + normal(gen);
        previous = x;
        aRows[static_cast<size_t>(i * p + j)] = x;
        if (j) out << ',';
        if (j < d) {
          out << x;
        } else {
          ++nMissing;
        }
      }
      out << '\n';
    }
  }

  bench::ModuleSession host(dir.string());
  rt::Session& session = host.session();
  frame::DriverSteps steps = frame::default_driver_steps();
  steps.vupmono = timed_mono;
  frame::ScopedDriverSteps scoped(steps);

  std::ostringstream program;
  program << "proc vu data=d nimpute=" << m << " seed=7 noprint; var";
  for (int j = 0; j < p; ++j) program << " v" << j + 1;
  program << "; monotone reg; run;";
  const auto t0 = Clock::now();
  const rt::ProgramOutcome outcome = rt::run_program(session, program.str());
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  if (outcome.status != 0 || static_cast<int>(aSeconds.size()) != m) {
    std::fprintf(stderr, "the run failed:\n%s\n", host.log().c_str());
    return 1;
  }
  double reference = 1e300;
  for (int r = 0; r < 5; ++r) reference = std::min(reference, reference_pass(aRows, n, p));
  double later = 0;
  for (int i = 1; i < m; ++i) later += aSeconds[static_cast<size_t>(i)];
  later /= std::max(m - 1, 1);
  std::printf("MONOTONE REG, %lld rows x %d variables, %.1f %% missing, %d imputations\n",
              static_cast<long long>(n), p, 100.0 * nMissing / static_cast<double>(n * p), m);
  std::printf("whole run (reading, sort, %d imputations): %.3f s\n", m, total);
  std::printf("first imputation (levelization done before; fits and draws): %.3f s\n", aSeconds[0]);
  std::printf("each later imputation (draws only, mean of %d): %.3f s\n", m - 1, later);
  std::printf("reference pass of n p^2 multiply-adds: %.4f s\n", reference);
  std::printf("ratio first / reference: %.1f; later / reference: %.1f\n", aSeconds[0] / reference,
              later / reference);
  std::filesystem::remove_all(dir);
  return 0;
}
