// Whole runs in which memory cannot be had: every pool allocation of a small run is refused in
// turn (the host double of runtime/base/pool.h), and a run whose memory the system cannot give at
// all (a lowered ceiling, runtime/base/memory_limit.h). Whatever runs out, the run ends one way:
// message 39/2 naming what needed the memory and how much, and exit code 1016 (1012 for the effect
// parser's memory, which the parser's rules count as a host resource).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/test_support_setup.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/pool.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::has;

// x complete; y and c missing in a monotone pattern; c a CLASS variable of three levels.
constexpr const char* kData =
    "x,y,c\n1.2,2.3,a\n2.0,2.9,b\n3.1,3.9,c\n0.7,1.6,a\n1.9,,\n2.6,3.0,\n1.1,1.9,c\n"
    "2.2,2.9,a\n2.8,,\n0.9,1.4,b\n1.5,2.6,c\n3.6,4.4,a\n";

struct Outcome {
  int status = 0;
  std::string log;
};

// Runs `zProgram` over kData with the nRefused-th pool allocation refused (0: none).
Outcome run_program(const std::string& zProgram, int64_t nRefused) {
  setuptest::DataFolder folder;
  folder.write("d.csv", kData);
  vutest::HostFixture host(setuptest::library_at(folder));
  rt::fail_allocation_after(nRefused);
  Outcome run;
  run.status = host.program(zProgram).status;
  rt::fail_allocation_after(0);
  run.log = host.log();
  return run;
}

// Regression: memory that ran out ended a run three ways: exit code 1016, return code 112 after
// a bare "Out of memory." (the sequential models' storage), and "Host status 0x80481002" with
// return code 112 (the sort); the levelization's pools ended it with exit code 1012. Each
// program's pool allocations are refused one at a time, the first to the last: whenever the log
// says that memory ran out, it names what needed it and how many bytes, and the step ended with
// exit code 1016 (the effect parser: 1012).
TEST(DriverMemory, EveryRefusedAllocationOfARunEndsItOneWay) {
  const char* const kPrograms[] = {
      "proc vu data=d nimpute=2 seed=1 out=o; class c; var x y c; fcs reg(y = x c) discrim(c); "
      "run;",
      "proc vu data=d nimpute=2 seed=1 out=o; class c; var x y c; monotone regpmm(y) "
      "discrim(c); run;",
      "proc vu data=d nimpute=2 seed=1 out=o; var x y; mcmc nbiter=5 niter=2; run;",
  };
  for (const char* zProgram : kPrograms) {
    SCOPED_TRACE(zProgram);
    const int64_t nBefore = rt::allocations_made();
    ASSERT_EQ(run_program(zProgram, 0).status, 0);
    const int64_t nAllocation = rt::allocations_made() - nBefore;
    std::printf("%lld allocations\n", static_cast<long long>(nAllocation));
    int nOutOfMemory = 0;
    for (int64_t n = 1; n <= nAllocation; ++n) {
      const Outcome run = run_program(zProgram, n);
      EXPECT_FALSE(has(run.log, "0x80481002")) << n << "\n" << run.log;
      if (!has(run.log, "Out of memory")) continue;
      ++nOutOfMemory;
      SCOPED_TRACE(n);
      EXPECT_TRUE(has(run.log, "ERROR: Out of memory for ")) << run.log;
      EXPECT_TRUE(has(run.log, ": the system cannot give ")) << run.log;
      const bool bParser = has(run.log, "Out of memory for the effect parser");
      EXPECT_TRUE(has(run.log, bParser ? "ended with exit code 1012" : "ended with exit code 1016"))
          << run.log;
      EXPECT_EQ(run.status, 2) << run.log;
    }
    EXPECT_GT(nOutOfMemory, 20) << nAllocation << " allocations";
  }
}

// The same with the imputations on worker threads (STREAMS, CPUCOUNT=4): an allocation refused on
// a worker (its exit reaches the driver when the imputation is committed) ends the run as on the
// driver, and no refusal leaves a worker running or the run hanging.
TEST(DriverMemory, ARefusedAllocationOnAWorkerEndsTheRunOneWay) {
  const std::string zProgram =
      "proc vu data=d nimpute=4 seed=1 streams out=o; var x y; fcs nbiter=2 reg(y); run;";
  setuptest::DataFolder folder;
  folder.write("d.csv", kData);
  // The data are far too small for workers to repay their set-up: the environment asks for them.
  struct AnySize {
    AnySize() { setenv("VU_WORKERS_ANY_SIZE", "1", 1); }
    ~AnySize() { unsetenv("VU_WORKERS_ANY_SIZE"); }
    AnySize(const AnySize&) = delete;
    AnySize& operator=(const AnySize&) = delete;
  } anySize;
  auto run_with = [&](int64_t nRefused) {
    vutest::HostFixture host(setuptest::library_at(folder));
    host.session().set_option("CPUCOUNT", "4");
    rt::fail_allocation_after(nRefused);
    Outcome run;
    run.status = host.program(zProgram).status;
    rt::fail_allocation_after(0);
    run.log = host.log();
    return run;
  };
  const int64_t nBefore = rt::allocations_made();
  const Outcome whole = run_with(0);
  ASSERT_EQ(whole.status, 0) << whole.log;
  ASSERT_TRUE(has(whole.log, "ran on 4 worker threads")) << whole.log;
  const int64_t nAllocation = rt::allocations_made() - nBefore;
  int nOutOfMemory = 0;
  int nOnWorkers = 0;  // refused after the workers started
  for (int64_t n = 1; n <= nAllocation; ++n) {
    const Outcome run = run_with(n);
    if (!has(run.log, "Out of memory")) continue;
    ++nOutOfMemory;
    if (has(run.log, "worker threads")) ++nOnWorkers;
    SCOPED_TRACE(n);
    EXPECT_TRUE(has(run.log, ": the system cannot give ")) << run.log;
    const bool bParser = has(run.log, "Out of memory for the effect parser");
    EXPECT_TRUE(has(run.log, bParser ? "ended with exit code 1012" : "ended with exit code 1016"))
        << run.log;
    EXPECT_EQ(run.status, 2) << run.log;
  }
  EXPECT_GT(nOutOfMemory, 20) << nAllocation << " allocations";
  EXPECT_GT(nOnWorkers, 0) << nAllocation << " allocations";
}

// A model whose storage the system cannot give is refused before it is asked for: y on x and
// g(g) of 40 levels has 1 + 1 + 39 x 40 design columns and 1,563 parameters, whose store (two
// parameter vectors, the packed matrix, the dropped-column flags) takes 8 x (2 x 1,563 +
// 1,563 x 1,564 / 2) + 4 x 1,563 = 9,809,388 bytes, above the ceiling lowered to 4 MB.
TEST(DriverMemory, AModelAboveTheCeilingEndsTheRunBeforeItIsAskedFor) {
  setuptest::DataFolder folder;
  std::string zData = "g,x,y\n";
  for (int i = 0; i < 120; ++i) {
    zData += std::to_string(i % 40) + "," + std::to_string(0.1 * i) + "," +
             (i % 7 == 0 ? std::string() : std::to_string(0.05 * i + (i % 3))) + "\n";
  }
  folder.write("d.csv", zData);
  vutest::HostFixture host(setuptest::library_at(folder));
  rt::set_memory_ceiling(int64_t{4} << 20);
  const int status =
      host.program("proc vu data=d nimpute=1 seed=1; class g; var g x y; fcs reg(y = x g(g)); run;")
          .status;
  rt::set_memory_ceiling(0);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(has(host.log(),
                  "ERROR: Out of memory for the parameters of the model of y: the "
                  "system cannot give 9,809,388 bytes (9.4 MB)."))
      << host.log();
  EXPECT_TRUE(has(host.log(), "ended with exit code 1016")) << host.log();
}

}  // namespace
