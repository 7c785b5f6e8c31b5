// The hand-over of run_blocks to the worker team (numeric/block_team.h) at CPUCOUNT 1 (the caller
// alone), 2, 4 and 8: a run of empty blocks back to back (the workers still spinning), the same
// after the workers have gone to sleep (each run wakes them), and 64 blocks of about 20
// microseconds of work each.
//
//   bench_block_team [--benchmark options]
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/entry.h"
#include "numeric/block_team.h"
#include "numeric/block_team_step.h"
#include "runtime/module.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace {

rt::Session* gSession = nullptr;

// A new team of CPUCOUNT threads for the benchmark that follows.
void use_cpucount(int64_t nCpu) {
  numeric::end_block_team();
  gSession->set_option("CPUCOUNT", std::to_string(nCpu));
}

// About `n` dependent multiply-adds: a few nanoseconds each, not removable by the compiler.
double chain(double x, int n) {
  for (int i = 0; i < n; ++i) x = x * 0.999999 + 1.0;
  return x;
}

// Arguments: CPUCOUNT, blocks per run. Back-to-back runs of empty blocks: the time per run is
// the hand-over itself.
void BM_HandOver(benchmark::State& state) {
  use_cpucount(state.range(0));
  const int64_t nBlock = state.range(1);
  std::vector<double> aOut(static_cast<size_t>(nBlock) * 8, 0);
  for (auto _ : state) {
    numeric::for_each_block(nBlock, [&](int64_t iBlock) { aOut[iBlock * 8] += 1; });
  }
  benchmark::DoNotOptimize(aOut.data());
  state.counters["workers"] = numeric::block_team_workers();
}
BENCHMARK(BM_HandOver)
    ->ArgNames({"cpucount", "blocks"})
    ->Args({1, 2})
    ->Args({2, 2})
    ->Args({4, 4})
    ->Args({8, 8})
    ->Args({8, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Arguments: CPUCOUNT. One run of CPUCOUNT empty blocks after 2 ms without work, so that every
// worker sleeps and is woken on its own: the time of the run alone.
void BM_HandOverToSleepers(benchmark::State& state) {
  use_cpucount(state.range(0));
  const int64_t nBlock = state.range(0);
  std::vector<double> aOut(static_cast<size_t>(nBlock) * 8, 0);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = std::chrono::steady_clock::now();
    numeric::for_each_block(nBlock, [&](int64_t iBlock) { aOut[iBlock * 8] += 1; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(aOut.data());
}
BENCHMARK(BM_HandOverToSleepers)
    ->ArgName("cpucount")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Arguments: CPUCOUNT. 64 blocks of about 20 microseconds each (1.3 ms of work on one thread).
void BM_BlocksOfWork(benchmark::State& state) {
  use_cpucount(state.range(0));
  constexpr int64_t nBlock = 64;
  std::vector<double> aOut(nBlock * 8, 1);
  for (auto _ : state) {
    numeric::for_each_block(
        nBlock, [&](int64_t iBlock) { aOut[iBlock * 8] = chain(aOut[iBlock * 8], 5000); });
  }
  benchmark::DoNotOptimize(aOut.data());
}
BENCHMARK(BM_BlocksOfWork)
    ->ArgName("cpucount")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::ostringstream log;
  std::ostringstream listing;
  rt::HostSession session(rt::SessionSettings{}, log, listing);
  rt::SessionScope scope(&session);
  session.use_linked_module(&mcn_main);
  gSession = &session;
  session.set_option("THREADS", "1");
  rt::StepContext step("", 1);
  rt::ActiveStep active(session, step);
  {
    const numeric::BlockTeamStep team;
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
