// Data library throughput: reading a 1,000,000 x 20 numeric CSV data set (whole into columns;
// the scan of an open alone; the scan and every row streamed) and writing it back, in bytes of
// CSV per second. The file is generated once in a private temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/data/table.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kRows = 1000000;
constexpr int kColumns = 20;

// The benchmark's folder and its generated data set (numbers with 1 to 17 significant digits,
// some missing), made on first use and removed at exit.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }
  std::string csv() const { return (folder_ / "big.csv").string(); }
  std::string meta() const { return (folder_ / "big.meta.json").string(); }
  std::string out_csv() const { return (folder_ / "out.csv").string(); }
  std::string out_meta() const { return (folder_ / "out.meta.json").string(); }
  int64_t bytes() const { return static_cast<int64_t>(fs::file_size(csv())); }
  const rt::data::Table& table() const { return table_; }

 private:
  Fixture() {
    std::string zTemplate = (fs::temp_directory_path() / "vu-bench-data-XXXXXX").string();
    folder_ = mkdtemp(zTemplate.data());
    std::vector<rt::data::Variable> aVar(kColumns);
    for (int i = 0; i < kColumns; ++i)
      aVar[static_cast<size_t>(i)].zName = "x" + std::to_string(i + 1);
    std::mt19937_64 random(20240601);
    std::normal_distribution<double> normal(50.0, 20.0);
    rt::data::TableWriter writer;
    std::string zError;
    if (!writer.open(csv(), meta(), aVar, "", "", zError)) throw std::runtime_error(zError);
    std::vector<double> aRow(kColumns);
    for (int64_t iRow = 0; iRow < kRows; ++iRow) {
      for (int i = 0; i < kColumns; ++i) {
        const double x = normal(random);
        // Mixed texts: integers, short decimals and full-precision doubles.
        aRow[static_cast<size_t>(i)] =
            i % 4 == 0 ? std::round(x) : (i % 4 == 1 ? std::round(x * 100) / 100 : x);
      }
      if (iRow % 10 == 0) aRow[static_cast<size_t>(iRow % kColumns)] = std::nan("");
      if (!writer.append_row(aRow, {}, zError)) throw std::runtime_error(zError);
    }
    if (!writer.commit(zError)) throw std::runtime_error(zError);
    if (!rt::data::read_table(csv(), meta(), table_, zError)) throw std::runtime_error(zError);
  }
  ~Fixture() { fs::remove_all(folder_); }

  fs::path folder_;
  rt::data::Table table_;
};

void BM_ReadNumericCsv(benchmark::State& state) {
  Fixture& fixture = Fixture::get();
  for (auto _ : state) {
    rt::data::Table table;
    std::string zError;
    if (!rt::data::read_table(fixture.csv(), fixture.meta(), table, zError)) {
      state.SkipWithError(zError.c_str());
      return;
    }
    benchmark::DoNotOptimize(table.nObs);
  }
  state.SetBytesProcessed(state.iterations() * fixture.bytes());
}
BENCHMARK(BM_ReadNumericCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadNumericCsvInferringTypes(benchmark::State& state) {
  Fixture& fixture = Fixture::get();
  for (auto _ : state) {
    rt::data::Table table;
    std::string zError;
    if (!rt::data::read_table(fixture.csv(), "", table, zError)) {
      state.SkipWithError(zError.c_str());
      return;
    }
    benchmark::DoNotOptimize(table.nObs);
  }
  state.SetBytesProcessed(state.iterations() * fixture.bytes());
}
BENCHMARK(BM_ReadNumericCsvInferringTypes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The scan of opening an input data set alone: every cell checked, no row kept.
void BM_OpenNumericCsv(benchmark::State& state) {
  Fixture& fixture = Fixture::get();
  for (auto _ : state) {
    rt::data::InputTable input;
    std::string zError;
    if (!input.open(fixture.csv(), fixture.meta(), zError)) {
      state.SkipWithError(zError.c_str());
      return;
    }
    benchmark::DoNotOptimize(input.nObs);
  }
  state.SetBytesProcessed(state.iterations() * fixture.bytes());
}
BENCHMARK(BM_OpenNumericCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a step's input costs: the scan of the open, then every row in order as the services read
// it.
void BM_OpenAndStreamNumericCsv(benchmark::State& state) {
  Fixture& fixture = Fixture::get();
  for (auto _ : state) {
    rt::data::InputTable input;
    std::string zError;
    if (!input.open(fixture.csv(), fixture.meta(), zError)) {
      state.SkipWithError(zError.c_str());
      return;
    }
    double sum = 0;
    for (int64_t iObs = 0; iObs < input.nObs; ++iObs) {
      const rt::data::Row* pRow = input.row(iObs, zError);
      if (pRow == nullptr) {
        state.SkipWithError(zError.c_str());
        return;
      }
      sum += pRow->aNumber[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * fixture.bytes());
}
BENCHMARK(BM_OpenAndStreamNumericCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes the data set back through a TableWriter, its rows appended by `append` (false and an
// error text when a write fails), timing each whole write with its commit.
void write_back(benchmark::State& state,
                const std::function<bool(rt::data::TableWriter&, std::string&)>& append) {
  Fixture& fixture = Fixture::get();
  int64_t nBytes = 0;
  for (auto _ : state) {
    rt::data::TableWriter writer;
    std::string zError;
    const bool bDone =
        writer.open(fixture.out_csv(), fixture.out_meta(), fixture.table().aVar, "", "", zError) &&
        append(writer, zError) && writer.commit(zError);
    if (!bDone) {
      state.SkipWithError(zError.c_str());
      return;
    }
    nBytes += static_cast<int64_t>(fs::file_size(fixture.out_csv()));
  }
  state.SetBytesProcessed(nBytes);
}

void BM_WriteNumericCsv(benchmark::State& state) {
  const rt::data::Table& table = Fixture::get().table();
  write_back(state, [&](rt::data::TableWriter& writer, std::string& zError) {
    std::vector<double> aRow(kColumns);
    for (int64_t iRow = 0; iRow < table.nObs; ++iRow) {
      for (int i = 0; i < kColumns; ++i) aRow[static_cast<size_t>(i)] = table.number(i, iRow);
      if (!writer.append_row(aRow, {}, zError)) return false;
    }
    return true;
  });
}
BENCHMARK(BM_WriteNumericCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same data set written as blocks of 16,384 rows (append_rows, the OUT= merge's way), its
// columns read in place.
void BM_WriteNumericCsvBlocks(benchmark::State& state) {
  constexpr int64_t kBlock = 16384;
  const rt::data::Table& table = Fixture::get().table();
  write_back(state, [&](rt::data::TableWriter& writer, std::string& zError) {
    std::vector<rt::data::TableWriter::BlockColumn> aColumn(kColumns);
    for (int64_t iFrom = 0; iFrom < table.nObs; iFrom += kBlock) {
      for (int i = 0; i < kColumns; ++i) {
        aColumn[static_cast<size_t>(i)] = {
            reinterpret_cast<const char*>(table.aNumber[static_cast<size_t>(i)].data() + iFrom), 8};
      }
      if (!writer.append_rows(std::min(kBlock, table.nObs - iFrom), aColumn, zError)) return false;
    }
    return true;
  });
}
BENCHMARK(BM_WriteNumericCsvBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
