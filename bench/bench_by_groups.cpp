// Many small BY groups through the procedure, one process per measurement: wall and CPU seconds
// and peak resident memory, so that 300 and 3,000 groups can be set side by side (the cost of a
// group must not grow with the groups before it; bench/results/bench_by_groups.txt says how
// they were run).
//
//   bench_by_groups gen FOLDER GROUPS   writes FOLDER/groups.csv: GROUPS groups of 4 rows
//                                       (g, x, y), y = x + N(0, 1) missing in each group's last row
//   bench_by_groups run FOLDER [noprint]
//                                       "proc vu data=groups nimpute=5 seed=3 out=imputed; by g;
//                                       var x y; monotone reg(y); run;" with its tables rendered
//                                       to the listing (or NOPRINT)
// Each run prints its mode, wall seconds, CPU seconds and peak resident memory (MiB).

#include <chrono>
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

int generate(const std::string& zFolder, int64_t nGroups) {
  std::ofstream out(zFolder + "/groups.csv");
  out << "g,x,y\n";
  std::mt19937_64 random(20261213);
  std::normal_distribution<double> normal;
  char zLine[96];
  for (int64_t g = 0; g < nGroups; ++g) {
    for (int i = 0; i < 4; ++i) {
      const double x = normal(random);
      const double y = x + normal(random);
      if (i == 3) {
        std::snprintf(zLine, sizeof zLine, "%lld,%.9g,\n", static_cast<long long>(g), x);
      } else {
        std::snprintf(zLine, sizeof zLine, "%lld,%.9g,%.9g\n", static_cast<long long>(g), x, y);
      }
      out << zLine;
    }
  }
  return out ? 0 : 1;
}

int run(const std::string& zFolder, bool bNoPrint) {
  bench::ModuleSession host(zFolder);
  rt::Session& session = host.session();
  const std::string zProgram = std::string("proc vu data=groups nimpute=5 seed=3 out=imputed") +
                               (bNoPrint ? " noprint" : "") +
                               "; by g; var x y; monotone reg(y); run;";
  const rt::ProgramOutcome outcome = rt::run_program(session, zProgram);
  if (outcome.status != 0) std::fprintf(stderr, "%s", host.log().c_str());
  std::fprintf(stderr, "listing: %zu bytes\n", host.listing().size());
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_by_groups gen FOLDER GROUPS | run FOLDER [noprint]\n");
    return 64;
  }
  const std::string zCommand = argv[1], zFolder = argv[2];
  const auto start = std::chrono::steady_clock::now();
  int status = 64;
  std::string zLabel = zCommand;
  if (zCommand == "gen" && argc >= 4) status = generate(zFolder, std::atoll(argv[3]));
  if (zCommand == "run") {
    const bool bNoPrint = argc >= 4 && std::string(argv[3]) == "noprint";
    zLabel = bNoPrint ? "run noprint" : "run";
    status = run(zFolder, bNoPrint);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s wall %.3f cpu %.3f peakRssMiB %.1f\n", zLabel.c_str(), seconds,
              bench::cpu_seconds(), bench::peak_rss_mib());
  return status;
}
