// Benchmarks of the statistical routines the imputation loops call most: the random variates
// (per draw), the F probability and t quantile of the combination step, and the level trees.
// Run: bench_stats [--benchmark_filter=REGEX]

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "numeric/stats.h"

namespace {

void BM_zranuni(benchmark::State& state) {
  numeric::RandomStream s = 12345;
  for (auto _ : state) benchmark::DoNotOptimize(numeric::zranuni(&s));
}
BENCHMARK(BM_zranuni);

void BM_zrannor(benchmark::State& state) {
  numeric::RandomStream s = 12345;
  for (auto _ : state) benchmark::DoNotOptimize(numeric::zrannor(&s));
}
BENCHMARK(BM_zrannor);

// Per variate, drawn a block of 1,024 at a time.
void BM_zrannorv(benchmark::State& state) {
  numeric::RandomStream s = 12345;
  std::vector<double> a(1024);
  for (auto _ : state) {
    numeric::zrannorv(&s, a.data(), static_cast<int64_t>(a.size()));
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_zrannorv);

// Shape in tenths: 3 (fractional rejection), 10 (exponential), 25 and 400 (Cheng).
void BM_zrangam(benchmark::State& state) {
  numeric::RandomStream s = 12345;
  numeric::GammaState g{};
  const double shape = static_cast<double>(state.range(0)) / 10.0;
  for (auto _ : state) benchmark::DoNotOptimize(numeric::zrangam(&s, &g, shape));
}
BENCHMARK(BM_zrangam)->Arg(3)->Arg(10)->Arg(25)->Arg(400);

void BM_zprbf(benchmark::State& state) {
  const double df2 = static_cast<double>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(numeric::zprbf(2.5, 3.0, df2));
}
BENCHMARK(BM_zprbf)->Arg(10)->Arg(1000)->Arg(100000);

void BM_zqt(benchmark::State& state) {
  const double df = static_cast<double>(state.range(0));
  double q = 0.0;
  for (auto _ : state) {
    numeric::zqt(&q, 0.975, df);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_zqt)->Arg(3)->Arg(30)->Arg(3000);

struct LevelNode {
  numeric::BalancedTreeNode header;
  double key;
};

// Inserting n levels (keys repeating every n/4, so three in four inserts find their level).
void BM_level_tree(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<LevelNode> aNode(n);
  for (auto _ : state) {
    numeric::BalancedTreeNode* pRoot = nullptr;
    for (size_t i = 0; i < n; ++i) {
      aNode[i].key = static_cast<double>((i * 7919) % (n / 4 + 1));
      benchmark::DoNotOptimize(
          numeric::ztrebdf(&pRoot, &aNode[i].header, 0, offsetof(LevelNode, key), nullptr));
    }
    benchmark::DoNotOptimize(pRoot);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_level_tree)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
