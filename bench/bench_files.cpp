// Output files replaced whole (runtime/base/file_replace): a run writes 200 small files (graphs)
// into a folder that holds 0 or 20,000 other files. The time per run: one sweep of the folder's
// stale temporaries, as a run's first file there does, then the 200 files.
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

}  // namespace

BENCHMARK_MAIN();
