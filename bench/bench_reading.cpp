// The reading pass and pattern sort of one BY group against reading the same data set alone with
// the data library: wall time and peak resident memory of one process per measurement.
//
//   bench_reading gen FOLDER ROWS PATTERNS  writes FOLDER/big.csv: ROWS x 20 normal values, 20 %
//                                           of the cells missing (4 of 20 per incomplete row);
//                                           PATTERNS > 0 draws each row's missing cells from that
//                                           many fixed patterns, 0 draws them independently
//   bench_reading read FOLDER               opens big.csv and reads every observation into the
//                                           read targets of a get descriptor of 20 variables
//   bench_reading pass FOLDER [SORTSIZE]    runs "proc vu data=big nimpute=0; run;": set-up, the
//                                           reading pass and the pattern sort of the one group
// Each run prints "mode seconds peakRssMiB cpuSeconds" (wall time; the processor time of the
// process, user and system, which a loaded machine stretches less).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_usage.h"
#include "frame/entry.h"
#include "host/data.h"
#include "host/services.h"
#include "runtime/data/library.h"
#include "runtime/module.h"
#include "runtime/run/host_session.h"
#include "runtime/run/program.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace {

using bench::cpu_seconds;
using bench::peak_rss_mib;

constexpr int kColumns = 20;

int generate(const std::string& zFolder, int64_t nRows, int nPatterns) {
  std::ofstream out(zFolder + "/big.csv");
  for (int i = 0; i < kColumns; ++i) out << (i ? "," : "") << "x" << i + 1;
  out << "\n";
  std::mt19937_64 random(20261212);
  std::normal_distribution<double> normal(50.0, 20.0);
  std::uniform_int_distribution<int> column(0, kColumns - 1);
  // Fixed patterns of 4 missing cells of 20 each (20 % of the cells of a row).
  std::vector<std::vector<int>> aPattern(static_cast<size_t>(std::max(nPatterns, 1)));
  for (auto& a : aPattern) {
    while (a.size() < 4) {
      const int c = column(random);
      if (std::find(a.begin(), a.end(), c) == a.end()) a.push_back(c);
    }
  }
  std::uniform_int_distribution<int> pick(0, std::max(nPatterns, 1) - 1);
  std::uniform_real_distribution<double> uniform(0, 1);
  char zNumber[32];
  for (int64_t iRow = 0; iRow < nRows; ++iRow) {
    bool aMissing[kColumns] = {};
    if (nPatterns > 0) {
      for (int c : aPattern[static_cast<size_t>(pick(random))]) aMissing[c] = true;
    } else {
      for (bool& b : aMissing) b = uniform(random) < 0.2;
    }
    // One row in 50 is complete, so that the group has complete cases (19.6 % missing overall).
    if (nPatterns > 0 && iRow % 50 == 0) std::fill(aMissing, aMissing + kColumns, false);
    for (int i = 0; i < kColumns; ++i) {
      if (i) out << ',';
      if (aMissing[i]) continue;
      std::snprintf(zNumber, sizeof zNumber, "%.6g", normal(random));
      out << zNumber;
    }
    out << '\n';
  }
  return out ? 0 : 1;
}

struct Session {
  std::ostringstream log, listing;
  rt::HostSession session;
  rt::SessionScope scope;
  explicit Session(const std::string& zFolder)
      : session(settings(zFolder), log, listing), scope(&session) {
    session.use_linked_module(reinterpret_cast<rt::LoadEntry>(&mcn_main));
  }
  static rt::SessionSettings settings(const std::string& zFolder) {
    rt::SessionSettings s;
    s.zUserLibrary = zFolder;
    return s;
  }
};

int read_alone(const std::string& zFolder) {
  Session s(zFolder);
  rt::StepContext step("", 1);
  rt::ActiveStep active(s.session, step);
  const rt::data::OpenResult opened = rt::data::open_input("", "big");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.zError.c_str());
    return 1;
  }
  host::Handle get = 0;
  host::xvgeti(opened.handle, kColumns, &get);
  double aValue[kColumns];
  for (int i = 0; i < kColumns; ++i) {
    host::xvgetd(get, i + 1, 0, &aValue[i], 8, host::kValueStored, 0, 0);
  }
  host::xvgete(get);
  host::DataRequest request{};
  request.dataSet = opened.handle;
  request.code = host::kRequestNext;
  int64_t nRead = 0;
  double sum = 0;
  while (host::xbynext(opened.handle) > 0) {
    while (host::xybyget(&request) > 0) {
      host::xyvget(get, nullptr);
      sum += aValue[0] == aValue[0] ? aValue[0] : 0;
      ++nRead;
    }
  }
  std::fprintf(stderr, "read %lld observations (sum %g)\n", static_cast<long long>(nRead), sum);
  return 0;
}

int pass(const std::string& zFolder, const char* zSortSize) {
  Session s(zFolder);
  if (zSortSize != nullptr) s.session.set_option("SORTSIZE", zSortSize);
  const rt::ProgramOutcome outcome = rt::run_program(s.session, "proc vu data=big nimpute=0; run;");
  std::fprintf(stderr, "%s", s.log.str().c_str());
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_reading gen|read|pass FOLDER [ROWS PATTERNS]\n");
    return 64;
  }
  const std::string zMode = argv[1], zFolder = argv[2];
  const auto start = std::chrono::steady_clock::now();
  int status = 64;
  if (zMode == "gen" && argc >= 5)
    status = generate(zFolder, std::atoll(argv[3]), std::atoi(argv[4]));
  if (zMode == "read") status = read_alone(zFolder);
  if (zMode == "pass") status = pass(zFolder, argc >= 4 ? argv[3] : nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.2f %.1f %.2f\n", zMode.c_str(), seconds, peak_rss_mib(), cpu_seconds());
  return status;
}
