// What a BY group leaves behind: the run's pools must not grow with the groups. Every group of the
// data is the same rows, so each makes the same requests; the bytes live in the run, scratch and
// general pools as each group starts (after its reset) are recorded through the driver's step
// table and must be the same from the third group on. The memory of whole runs against the number
// of groups is measured by bench/bench_group_memory.sh.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "frame/steps.h"
#include "frame/test_support_setup.h"
#include "frame/test_support_steps.h"
#include "host/service.h"
#include "runtime/base/pool.h"
#include "tests/support/host_fixture.h"

namespace {

constexpr int kGroups = 12;

// kGroups groups (g) of the same 16 rows: x always seen, y, z and the CLASS variable c (1 to 3)
// missing in a monotone pattern; est.csv holds two INEST= parameter sets per group.
void write_data(setuptest::DataFolder& folder) {
  const char* const kRows[] = {"1.2,2.3,3.1,1", "2.0,2.9,2.8,2", "3.1,3.9,4.2,3", "0.7,1.6,2.2,1",
                               "1.9,2.4,2.9,2", "2.6,3.0,3.5,3", "1.1,1.9,2.4,1", "2.2,2.9,3.0,2",
                               "2.8,3.6,3.1,3", "0.9,1.4,1.9,1", "1.5,2.6,,",     "3.6,4.4,,",
                               "2.4,3.1,3.3,",  "1.7,,,",        "3.3,,,",        "0.5,0.9,1.2,2"};
  std::ostringstream data, est;
  data << "g,x,y,z,c\n";
  est << "g,_Imputation_,_TYPE_,_NAME_,x,y,z\n";
  for (int g = 1; g <= kGroups; ++g) {
    for (const char* zRow : kRows) data << g << ',' << zRow << '\n';
    for (int m = 1; m <= 2; ++m) {
      est << g << ',' << m << ",PARM,,2,2.8,3\n"
          << g << ',' << m << ",COV,x,0.8,0.8,0.7\n"
          << g << ',' << m << ",COV,y,0.8,0.9,0.7\n"
          << g << ',' << m << ",COV,z,0.7,0.7,0.7\n";
    }
  }
  folder.write("d.csv", data.str());
  folder.write("est.csv", est.str());
  folder.write("est.meta.json", R"({"type": "EST", "variables": [{"name": "g"},)"
                                R"({"name": "_Imputation_"},)"
                                R"({"name": "_TYPE_", "type": "character", "length": 8},)"
                                R"({"name": "_NAME_", "type": "character", "length": 32},)"
                                R"({"name": "x"}, {"name": "y"}, {"name": "z"}]})");
}

int64_t live_bytes(host::MemoryPool* pPool) {
  return pPool == nullptr ? 0 : rt::Pool::from_object(pPool)->live_bytes();
}

TEST(GroupStorage, TheRunsPoolsDoNotGrowWithTheGroups) {
  struct Case {
    const char* zName;
    const char* zProgram;
  };
  // Each method with its per-group storage: parameter stores, the FCS filled-in models, the
  // arrays NIMPUTE=PCTMISSING sizes per group with the plots' series, INEST= sets per group.
  const Case kCases[] = {
      {"fcsReg", "var x y z; fcs nbiter=2 reg;"},
      {"fcsClass", "class c; var x y z c; fcs nbiter=2 logistic(c) regpmm(y z / k=2);"},
      {"fcsDiscrim", "class c; var x y z c; fcs nbiter=2 discrim(c / details) reg(y z);"},
      {"monotone", "class c; var x y z c; monotone reg(y) regpmm(z) logistic(c / details);"},
      {"monotoneDiscrim", "class c; var x y z c; monotone discrim(c);"},
      {"propensity", "var x y z; monotone method=propensity(ngroups=2);"},
      {"mcmc", "var x y z; mcmc nbiter=5 niter=2 plots=(trace acf);"},
      {"mcmcPctMissing", "var x y z; mcmc nbiter=5 niter=2 chain=multiple plots=trace;"},
      {"inest", "var x y z; mcmc inest=est;"},
      {"em", "var x y z; em maxiter=50;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::string zName = c.zName;
    const std::string zImpute = zName == "mcmcPctMissing" ? "pctmissing"
                                : zName == "em"           ? "0"
                                                          : "2";
    setuptest::DataFolder folder;
    write_data(folder);
    std::vector<int64_t> aLive;
    stepstest::Trace trace;
    trace.after = [&](const char* zStep, record::RunState& rs) {
      if (std::string(zStep) != "vupbini") return;
      aLive.push_back(live_bytes(rs.runPool) + live_bytes(rs.scratchPool) +
                      live_bytes(v_global_gcb_anchor->pGeneralPool));
    };
    vutest::HostFixture host(setuptest::library_at(folder));
    const frame::DriverSteps steps = stepstest::recording_steps();
    const frame::ScopedDriverSteps scoped(steps);
    stepstest::pTrace = &trace;
    const int status = host.program("proc vu data=d seed=5 out=o nimpute=" + zImpute + "; by g; " +
                                    c.zProgram + " run;")
                           .status;
    stepstest::pTrace = nullptr;
    EXPECT_EQ(status, 0) << host.log();
    ASSERT_EQ(aLive.size(), static_cast<size_t>(kGroups));
    EXPECT_EQ(aLive[2], aLive.back()) << "bytes left by 2 groups against " << kGroups - 1;
  }
}

}  // namespace
