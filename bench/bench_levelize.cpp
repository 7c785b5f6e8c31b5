// The level pass of one model on a large data set, on the calling thread against the worker
// threads (2 x CPUCOUNT workers), through the default readers of a data-library data set:
// 1,000,000 observations of a numeric class variable with 1,000 levels (BEST format), a
// character class variable with 50 levels and a continuous variable. Each iteration levelizes
// the model anew (levels, lists, ranges, design columns).
//
//   bench_levelize [--benchmark options]   (the data set is generated into a temporary folder)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "frame/entry.h"
#include "host/services.h"
#include "levelize/levelize.h"
#include "runtime/data/library.h"
#include "runtime/module.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace {

// The row count of the generated CSV; the items-processed rate below divides by it, so it must
// match what main writes.
constexpr int64_t kRows = 1000000;

// Set by main once the data set is open, before any benchmark runs; the Model constructor reads
// it, so no Model may be built earlier.
host::Handle gDataSet = 0;

// Holds one model of three effects (Intercept, n*c, x) over the data set's variables n, c and x.
// Its fields point into each other (descriptors into aRecord, lists into aCross), so a copy or
// move would leave pointers into the old object.
struct Model {
  host::HostVariableRecord aRecord[3] = {};
  effects::LevVariable aClass[2] = {};
  effects::LevVariable aCont[1] = {};
  int32_t aCross[2] = {0, 1};
  int32_t aContList[1] = {0};
  effects::GlmEffect aEffect[3] = {};
  levelize::EffectCell aCell[3] = {};
  effects::LevModel model{};
  levelize::LevDataSource source{};
  levelize::LevelizeInput input{};

  Model() {
    const char* kNames[] = {"n", "c", "x"};
    for (int i = 0; i < 3; ++i) {
      int number = 0;
      // Each variable is found by name, and its record is copied with the found number stored in
      // the copy.
      host::xvfind(gDataSet, kNames[i], 1, &number, 0);
      host::HostVariableRecord* pRecord = nullptr;
      host::xvname(gDataSet, number, &pRecord);
      aRecord[i] = *pRecord;
      aRecord[i].varNumber = number;
    }
    for (int k = 0; k < 2; ++k) {
      aClass[k].descriptor = &aRecord[k];
      aClass[k].width = 16;
      aClass[k].order = 'M';
      aClass[k].reference = -2;
    }
    aCont[0].descriptor = &aRecord[2];
    aEffect[0].name = const_cast<char*>("Intercept");
    aEffect[1].name = const_cast<char*>("n*c");
    // aCross {0, 1} serves as both the cross list and the class array: the effect n*c crosses
    // class variables 0 and 1.
    aEffect[1].crossCount = 2;
    aEffect[1].crossList = aCross;
    aEffect[1].classCount = 2;
    aEffect[1].classArray = aCross;
    aEffect[2].name = const_cast<char*>("x");
    aEffect[2].contCount = 1;
    aEffect[2].contList = aContList;
    model.flags = effects::kLevNoParameterNames | effects::kLevFullRank;
    model.classVarCount = 2;
    model.classVars = aClass;
    model.contVarCount = 1;
    model.contVars = aCont;
    model.glmEffectCount = 3;
    model.glmEffects = aEffect;
    model.effectCells = aCell;
    model.defaultOrder = 'M';
    source.dataSet = gDataSet;
    // Each Model gets its own pool; the destructor terminates the readers and threads before it
    // deletes the pool.
    source.pPool = host::xmpoolc(nullptr, 1024, 0x1002);
    input.pSource = &source;
    input.pModel = &model;
  }
  ~Model() {
    levelize::zlevtrm(&input, levelize::kTrmReaders | levelize::kTrmThreads);
    host::xmpoold(source.pPool);
  }
};

rt::Session* gSession = nullptr;

// Arguments: threaded (0 or 1), CPUCOUNT.
void BM_LevelPass(benchmark::State& state) {
  const int threaded = static_cast<int>(state.range(0));
  // CPUCOUNT is set before the Model is built, once for each argument pair.
  gSession->set_option("CPUCOUNT", std::to_string(state.range(1)));
  Model m;
  for (auto _ : state) {
    // The level counts are reset each iteration so that the pass levelizes the model anew rather
    // than reusing the last result.
    m.aClass[0].levelCount = 0;
    m.aClass[1].levelCount = 0;
    m.aCont[0].levelCount = 0;
    m.input.threaded = threaded;
    // n takes multiples of 0.25 from 0 to 249.75 (1,000 values) and c takes level0 to level49 (50
    // values). The pass must return ready, find both counts, and leave threaded at the requested
    // value.
    if (levelize::zlevrgi(&m.input) != levelize::kLevReady || m.aClass[0].levelCount != 1000 ||
        m.aClass[1].levelCount != 50 || m.input.threaded != threaded) {
      state.SkipWithError("the levelization did not give the expected levels");
      break;
    }
  }
  // Counting rows rather than iterations reports rows levelized per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}
// One case on the calling thread and workers at CPUCOUNT 1, 2 and 4. Real time is used because CPU
// time of the calling thread would miss the workers' work.
BENCHMARK(BM_LevelPass)
    ->ArgNames({"threaded", "cpucount"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vu-bench-levelize-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "big.csv");
    out << "n,c,x\n";
    // A fixed seed writes the same data on every run.
    std::mt19937_64 random(20261213);
    std::uniform_int_distribution<int> level(0, 999);
    std::uniform_int_distribution<int> text(0, 49);
    std::uniform_real_distribution<double> x(0, 100);
    for (int64_t i = 0; i < kRows; ++i) {
      out << level(random) * 0.25 << ",level" << text(random) << "," << x(random) << "\n";
    }
  }
  std::ostringstream log;
  std::ostringstream listing;
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.string();
  // The session, scope, step and active step are locals of main, so they live while
  // RunSpecifiedBenchmarks runs.
  rt::HostSession session(settings, log, listing);
  rt::SessionScope scope(&session);
  session.use_linked_module(&mcn_main);
  gSession = &session;
  rt::StepContext step("", 1);
  rt::ActiveStep active(session, step);
  // The data set is opened by name from the user library, which is set to the temporary folder.
  const rt::data::OpenResult opened = rt::data::open_input("", "big");
  if (!opened) {
    std::cerr << opened.zError << "\n";
    return 1;
  }
  gDataSet = opened.handle;
  host::xbynext(gDataSet);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
