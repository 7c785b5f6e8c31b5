// The imputations of MONOTONE REGPMM on the shape of the peer benchmark's data (x and y = x + e,
// both standard normal, y missing in 40 % of the rows), run by the procedure itself from a CSV
// data set with NIMPUTE=5: the thread CPU seconds of the group's MONOTONE set-up (the models'
// levelization, the records held) and of each MONOTONE pass (the fit, the ordering of the
// donors, the matching of every recipient and the completed-data means), and the page faults
// taken in them, the least and the median over the runs. Thread CPU time of the pass is
// what the load of a shared machine disturbs least. Besides, the donor search alone: the donors of
// such a fit (48,000 at 80,000 rows) ordered, then the K nearest of each of the recipients
// (nanoseconds per recipient, the least of the rounds).
// Usage: bench_monotone_pmm [rows] [runs] [K]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/module_session.h"
#include "frame/entry.h"
#include "frame/steps.h"
#include "runtime/run/program.h"
#include "runtime/session.h"
#include "sequential/donor_search.h"
#include "sequential/methods.h"

namespace {

// CPU seconds of the calling thread.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double aPassSeconds = 0;  // the MONOTONE set-up and passes of the current run, summed
long nPassFaults = 0;

template <typename Step>
int timed(Step step) {
  const long f0 = minor_faults();
  const double t0 = thread_seconds();
  const int result = step();
  aPassSeconds += thread_seconds() - t0;
  nPassFaults += minor_faults() - f0;
  return result;
}
int timed_moni(record::RunState& rs) {
  return timed([&] { return sequential::vupmoni(rs); });
}
int timed_mono(record::RunState& rs, int bounds, int out) {
  return timed([&] { return sequential::vupmono(rs, bounds, out); });
}

// Nanoseconds per recipient of the donor search on nDonor donors and nRecipient recipients of
// the shape above (predictions 0.5 + 0.9 x for the standard normal x), the least of 7 rounds;
// also the milliseconds of ordering the donors afresh, again in the same order, and in a new
// order with the buffers of the last (another draw's predictions, as the cycles of FCS give).
void time_donor_search(int nDonor, int nRecipient, int K) {
  std::mt19937_64 gen(48000);
  std::normal_distribution<double> normal;
  std::vector<double> aPredicted, aValue, aMu;
  for (int i = 0; i < nDonor; ++i) {
    const double x = normal(gen);
    aPredicted.push_back(0.5 + 0.9 * x);
    aValue.push_back(x + normal(gen));
  }
  for (int i = 0; i < nRecipient; ++i) aMu.push_back(0.5 + 0.9 * normal(gen));
  // Another draw: every prediction moved by a hundredth of its spread.
  std::vector<double> aRedrawn;
  for (const double predicted : aPredicted) aRedrawn.push_back(predicted + 0.01 * normal(gen));
  sequential::DonorSearch search;
  double fresh = 1e300, again = 1e300, redrawn = 1e300, perRecipient = 1e300, check = 0;
  std::vector<double> aY(static_cast<size_t>(K) * nRecipient), aD(aY.size());
  for (int iRound = 0; iRound < 7; ++iRound) {
    sequential::DonorSearch first;
    double t0 = thread_seconds();
    first.assign(K, aPredicted, aValue);
    fresh = std::min(fresh, thread_seconds() - t0);
    search.assign(K, aPredicted, aValue);
    t0 = thread_seconds();
    search.assign(K, aPredicted, aValue);
    again = std::min(again, thread_seconds() - t0);
    t0 = thread_seconds();
    search.assign(K, aRedrawn, aValue);
    search.assign(K, aPredicted, aValue);
    redrawn = std::min(redrawn, (thread_seconds() - t0) / 2);
    t0 = thread_seconds();
    search.nearest_each(aMu.data(), nRecipient, aY.data(), aD.data(),
                        [](double mu) { return std::isfinite(mu); });
    for (int i = 0; i < nRecipient; ++i) check += aY[static_cast<size_t>(i * K)];
    perRecipient = std::min(perRecipient, (thread_seconds() - t0) / nRecipient);
  }
  std::printf(
      "donor search, %d donors, K=%d: ordering %.2f ms afresh, %.2f ms in the kept "
      "order, %.3f ms in a new order; %.1f ns per recipient (check %.6g)\n",
      nDonor, K, 1e3 * fresh, 1e3 * again, 1e3 * redrawn, 1e9 * perRecipient, check);
}

double median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  return a[a.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int nRows = argc > 1 ? std::atoi(argv[1]) : 80000;
  const int nRuns = std::max(argc > 2 ? std::atoi(argv[2]) : 15, 2);
  const int K = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vu-bench-pmm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    std::mt19937_64 gen(80000);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::ofstream out(folder / "pmm.csv");
    out.precision(17);
    out << "x,y\n";
    for (int i = 0; i < nRows; ++i) {
      const double x = normal(gen);
      const double y = x + normal(gen);
      out << x << ',';
      if (uniform(gen) >= 0.4) out << y;
      out << '\n';
    }
  }

  bench::ModuleSession host(folder.string());
  frame::DriverSteps steps = frame::default_driver_steps();
  steps.vupmoni = timed_moni;
  steps.vupmono = timed_mono;
  frame::ScopedDriverSteps scoped(steps);
  const std::string zProgram =
      "proc vu data=pmm nimpute=5 seed=11 noprint; var x y; "
      "monotone regpmm(y / k=" +
      std::to_string(K) + "); run;";
  std::vector<double> aSeconds, aFaults;
  for (int iRun = 0; iRun < nRuns; ++iRun) {
    aPassSeconds = 0;
    nPassFaults = 0;
    const rt::ProgramOutcome outcome = rt::run_program(host.session(), zProgram);
    if (outcome.status != 0) {
      std::fputs(host.log().c_str(), stderr);
      return 1;
    }
    aSeconds.push_back(aPassSeconds);
    aFaults.push_back(static_cast<double>(nPassFaults));
    host.clear();
  }
  // The first run is the one a `vu` process makes: its memory is fresh (every page first touched
  // faults), where later runs of the same process reuse what the allocator kept.
  std::printf(
      "rows %d, K=%d, %d runs of NIMPUTE=5: the five MONOTONE passes take %.1f ms in "
      "the first run (%.0f page faults), later runs %.1f ms least, %.1f ms median "
      "(%.0f page faults), thread CPU\n",
      nRows, K, nRuns, 1e3 * aSeconds.front(), aFaults.front(),
      1e3 * *std::min_element(aSeconds.begin() + 1, aSeconds.end()),
      1e3 * median({aSeconds.begin() + 1, aSeconds.end()}),
      median({aFaults.begin() + 1, aFaults.end()}));
  std::filesystem::remove_all(folder);
  time_donor_search(nRows * 3 / 5, nRows * 2 / 5, K);
  return 0;
}
