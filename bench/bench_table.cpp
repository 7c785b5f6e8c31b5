// A displayed table of missing-data patterns as large as a 100,000 x 20 data set gives (36,000
// rows of 43 cells: group, 20 pattern marks, frequency, percent, 20 group means, a third of them
// missing): adding its rows cell by cell as the output manager does at each emit, and rendering
// its listing to a stream. Time per table and the process's peak resident memory (run one benchmark
// per process, --benchmark_filter, for a clean peak).

#include <benchmark/benchmark.h>

#include <ostream>
#include <random>
#include <streambuf>
#include <string>

#include "bench/process_usage.h"
#include "numeric/utilities.h"
#include "runtime/output/render.h"

namespace {

using rt::output::CellKind;
using rt::output::Table;

constexpr size_t kRows = 36000;
constexpr int kVars = 20;

Table empty_table() {
  Table table;
  table.zPath = "anlt.vu.MissPattern";
  table.zName = "MissPattern";
  table.aColumn.push_back({"Group", "", "", CellKind::kInt, 0});
  for (int i = 0; i < kVars; ++i) {
    table.aColumn.push_back({"x" + std::to_string(i + 1), "", "", CellKind::kChar, 1});
  }
  table.aColumn.push_back({"Freq", "", "", CellKind::kInt, 0});
  table.aColumn.push_back({"Percent", "", "", CellKind::kDouble, 0});
  for (int i = 0; i < kVars; ++i) {
    table.aColumn.push_back({"x" + std::to_string(i + 1), "", "GrpMean", CellKind::kDouble, 0});
  }
  return table;
}

void add_rows(Table& table) {
  std::mt19937_64 random(20261213);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (size_t iRow = 0; iRow < kRows; ++iRow) {
    table.aRow.add_int(static_cast<int32_t>(iRow + 1));
    for (int i = 0; i < kVars; ++i) table.aRow.add_text((iRow >> (i % 16)) % 3 == 0 ? "." : "X");
    table.aRow.add_int(static_cast<int32_t>(iRow % 97 + 1));
    table.aRow.add_double(static_cast<double>(iRow % 97 + 1) / 1000.0);
    for (int i = 0; i < kVars; ++i) {
      table.aRow.add_double((iRow >> (i % 16)) % 3 == 0 ? numeric::kHostMissing : normal(random));
    }
    table.aRow.end_row();
  }
}

void BM_AddRows(benchmark::State& state) {
  for (auto _ : state) {
    Table table = empty_table();
    add_rows(table);
    benchmark::DoNotOptimize(table.aRow.size());
  }
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_AddRows)->Unit(benchmark::kMillisecond);

// A listing stream that counts its characters and keeps none, as the run's listing is written
// to a file or discarded.
class CountingBuffer : public std::streambuf {
 public:
  size_t nChar = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    nChar += static_cast<size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++nChar;
    return traits_type::not_eof(c);
  }
};

void BM_RenderListing(benchmark::State& state) {
  Table table = empty_table();
  add_rows(table);
  size_t nChar = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    rt::output::write_listing(out, table, 100, static_cast<int>(state.range(0)));
    nChar = buffer.nChar;
  }
  state.counters["listing_mib"] = static_cast<double>(nChar) / (1 << 20);
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
// The argument: the threads the rows' lines are made on (1: the calling thread alone).
BENCHMARK(BM_RenderListing)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
