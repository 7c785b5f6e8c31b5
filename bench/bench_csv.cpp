// The CSV reader on hostile shapes: a header of 100,000 columns (one row), and a text column of
// 200,000 short cells with one cell of 32,767 characters. Time per read, and the process's peak
// resident memory (run one benchmark per process, --benchmark_filter, for a clean peak).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/process_usage.h"
#include "runtime/data/table.h"

namespace {

namespace fs = std::filesystem;

std::string make_folder() {
  std::string zTemplate = (fs::temp_directory_path() / "vu-bench-csv-XXXXXX").string();
  return mkdtemp(zTemplate.data());
}

void read(benchmark::State& state, const std::string& zPath) {
  for (auto _ : state) {
    rt::data::Table table;
    std::string zError;
    if (!rt::data::read_table(zPath, "", table, zError)) throw std::runtime_error(zError);
    benchmark::DoNotOptimize(table.nObs);
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(zPath)) / 1e6;
  state.counters["peak_rss_MB"] = bench::peak_rss_mib();
}

void BM_WideHeader(benchmark::State& state) {
  static const std::string zPath = [] {
    const std::string z = make_folder() + "/wide.csv";
    std::ofstream out(z);
    for (int i = 0; i < 100000; ++i) out << (i > 0 ? "," : "") << "v" << i;
    out << '\n';
    for (int i = 0; i < 100000; ++i) out << (i > 0 ? "," : "") << i % 10;
    out << '\n';
    return z;
  }();
  read(state, zPath);
}
BENCHMARK(BM_WideHeader)->Unit(benchmark::kMillisecond);

void BM_OneLongCell(benchmark::State& state) {
  static const std::string zPath = [] {
    const std::string z = make_folder() + "/long.csv";
    std::ofstream out(z);
    out << "id,t\n";
    for (int i = 0; i < 200000; ++i) {
      out << i << ',' << (i == 100000 ? std::string(32767, 'x') : std::string("ab")) << '\n';
    }
    return z;
  }();
  read(state, zPath);
}
BENCHMARK(BM_OneLongCell)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
