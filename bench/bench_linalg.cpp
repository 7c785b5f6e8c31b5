// Benchmarks of the linear-algebra kernels on both sides of their BLAS thresholds, the packed
// factorisation and products at estimation sizes, and the host's sweep of a 50-variable matrix.
// Run: bench_linalg [--benchmark_filter=REGEX]

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "numeric/linalg.h"
#include "runtime/numeric/sweep.h"

namespace {

// Gives sin(step * (i + 1)) for i from 0, values in [-1, 1]; for example, step 0.1 gives sin 0.1,
// sin 0.2, and so on.
std::vector<double> wave(int64_t n, double step) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[i] = std::sin(step * (i + 1));
  return v;
}

// A symmetric positive definite packed matrix (diagonally dominant) of order n.
std::vector<double> spd(int n) {
  // Packed lower triangle row by row, n(n+1)/2 entries (1275 at n = 50). Off-diagonal entries are
  // 0.5 / (1 + i - j) ≤ 0.25, so a row's off-diagonal sum is below n * 0.25 < n + 1, the diagonal.
  std::vector<double> a;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) a.push_back(i == j ? n + 1.0 : 0.5 / (1.0 + i - j));
  }
  return a;
}

void BM_hzinner(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto x = wave(n, 0.1);
  const auto y = wave(n, 0.2);
  for (auto _ : state) benchmark::DoNotOptimize(numeric::hzinner(x.data(), y.data(), n));
  state.SetItemsProcessed(state.iterations() * n);
}
// 499 and 500 sit on the two sides of a size threshold; 100 and 4000 lie well inside each side.
BENCHMARK(BM_hzinner)->Arg(100)->Arg(499)->Arg(500)->Arg(4000);

void BM_hzvxay11(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto x = wave(n, 0.1);
  const auto y = wave(n, 0.2);
  for (auto _ : state) {
    // x is overwritten in place, so it drifts over the iterations; ClobberMemory keeps the stores
    // from being dropped.
    numeric::hzvxay11(x.data(), y.data(), n, 1e-9);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_hzvxay11)->Arg(999)->Arg(1000)->Arg(8000);

void BM_hzvaxpy_in_place(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  auto y = wave(n, 0.1);
  const auto x = wave(n, 0.2);
  for (auto _ : state) {
    // Output and first input are the same array, which measures the in-place case.
    numeric::hzvaxpy(y.data(), y.data(), x.data(), n, 1e-9);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_hzvaxpy_in_place)->Arg(249)->Arg(250)->Arg(4000);

void BM_hzmmult(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  // The element count is formed in 64 bits.
  const auto a = wave(int64_t{n} * n, 0.1);
  const auto b = wave(int64_t{n} * n, 0.3);
  std::vector<double> c(static_cast<size_t>(n) * n);
  for (auto _ : state) {
    numeric::hzmmult(c.data(), a.data(), b.data(), n, n, n);
    benchmark::ClobberMemory();
  }
  // n^3 items, one per multiply-add of an n x n by n x n product.
  state.SetItemsProcessed(state.iterations() * n * n * n);
}
BENCHMARK(BM_hzmmult)->Arg(9)->Arg(10)->Arg(50)->Arg(200);

void BM_zscp(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto x = wave(n, 0.7);
  // s is never reset, so the crossproducts keep accumulating over the iterations.
  std::vector<double> s(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(numeric::zscp(x.data(), n, s.data(), 1.0));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_zscp)->Arg(50)->Arg(400);

void BM_cholesky_factor(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto a = spd(n);
  std::vector<double> l(a.size());
  for (auto _ : state) {
    // The factorisation works in place, so l is restored from a before each run of the n steps.
    l = a;
    for (int32_t k = 0; k < n; ++k) benchmark::DoNotOptimize(numeric::zchol(k, l.data(), 1e-8));
  }
}
BENCHMARK(BM_cholesky_factor)->Arg(50)->Arg(600);

void BM_zmxlsu(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto l = spd(n);
  const auto s0 = spd(n);
  std::vector<double> s(s0.size());
  std::vector<double> work(static_cast<size_t>(n) * n);
  for (auto _ : state) {
    s = s0;
    numeric::zmxlsu(l.data(), s.data(), n, work.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_zmxlsu)->Arg(50);

void BM_eigenvalues(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const auto a0 = spd(n);
  std::vector<double> a(a0.size());
  std::vector<double> eig(n);
  std::vector<double> work(6 * static_cast<size_t>(n));
  for (auto _ : state) {
    a = a0;
    benchmark::DoNotOptimize(numeric::zeigval(n, a.data(), eig.data(), n, work.data()));
  }
}
BENCHMARK(BM_eigenvalues)->Arg(50);

// The whole 50-variable matrix swept pivot by pivot (its inverse), as EM and the posterior step
// do.
void BM_sweep_all_pivots(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const auto a0 = spd(n);
  std::vector<double> a(a0.size());
  std::vector<double> work(n);
  std::string flags;
  for (auto _ : state) {
    a = a0;
    // Every pivot is marked '0' again, so each iteration sweeps the fresh matrix through all n
    // pivots.
    flags.assign(n, '0');
    for (int k = 0; k < n; ++k) {
      benchmark::DoNotOptimize(rt::sweep_pivot(a.data(), k, n, flags.data(), work.data(), 1e-10));
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_sweep_all_pivots)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
