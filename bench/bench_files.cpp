// Output files replaced whole (runtime/base/file_replace): a run writes 200 small files (graphs)
// into a folder that holds 0 or 20,000 other files. The time per run: one sweep of the folder's
// stale temporaries, as a run's first file there does, then the 200 files.
// And the floor under device graphics by BY group: N new files of a graph's size (45,000 bytes,
// an SVG trace plot) written whole, one after another, into a folder that already holds 0 or
// 20,000 files, as a run of N / 2 BY groups writes its graphs. The time per file at N = 400
// against N = 2,000 is what the system's folders cost as they fill (the time is the process's
// CPU, user and system, as the kernel does the work).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/base/file_replace.h"

namespace {

namespace fs = std::filesystem;

void BM_GraphsIntoAFolder(benchmark::State& state) {
  const int nOthers = static_cast<int>(state.range(0));
  const fs::path folder = fs::temp_directory_path() / ("bench_files_" + std::to_string(nOthers));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < nOthers; ++i) {
    std::FILE* p = std::fopen((folder / ("other" + std::to_string(i) + ".png")).c_str(), "w");
    if (p != nullptr) std::fclose(p);
  }
  const std::string zGraph(2000, 'x');
  for (auto _ : state) {
    rt::remove_stale_temporaries(folder.string());
    for (int i = 0; i < 200; ++i) {
      std::string zError;
      if (!rt::replace_file((folder / ("graph" + std::to_string(i) + ".svg")).string(), zGraph,
                            &zError)) {
        state.SkipWithError(zError.c_str());
        break;
      }
    }
  }
  state.counters["per_graph_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 200,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(folder);
}
BENCHMARK(BM_GraphsIntoAFolder)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_NewGraphsIntoAFolder(benchmark::State& state) {
  const int nGraphs = static_cast<int>(state.range(0));
  const int nOthers = static_cast<int>(state.range(1));
  const fs::path folder =
      fs::temp_directory_path() / ("bench_new_files_" + std::to_string(nOthers));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < nOthers; ++i) {
    std::FILE* p = std::fopen((folder / ("f" + std::to_string(i) + ".txt")).c_str(), "w");
    if (p != nullptr) std::fclose(p);
  }
  const std::string zGraph(45000, 'x');
  rt::remove_stale_temporaries(folder.string());
  for (auto _ : state) {
    for (int i = 0; i < nGraphs; ++i) {
      std::string zError;
      if (!rt::replace_file((folder / ("TRACE" + std::to_string(i) + ".svg")).string(), zGraph,
                            &zError)) {
        state.SkipWithError(zError.c_str());
        break;
      }
    }
    state.PauseTiming();
    for (int i = 0; i < nGraphs; ++i) fs::remove(folder / ("TRACE" + std::to_string(i) + ".svg"));
    state.ResumeTiming();
  }
  state.counters["per_file_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * nGraphs,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(folder);
}
BENCHMARK(BM_NewGraphsIntoAFolder)
    ->Args({400, 0})
    ->Args({2000, 0})
    ->Args({400, 20000})
    ->Args({2000, 20000})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
