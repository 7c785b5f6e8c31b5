// One derivative pass of the generalized logit (gentry) over usable rows in memory at the shape
// of the FCS run beside 200 variables (4,486 rows, 201 design columns, three levels), against its
// arithmetic alone: the same count of vector multiplies and subtractions (per row, column c and
// vector of columns c2 <= c: one product w z_c z_c2, then for each of the three level pairs a
// multiply and a subtraction, the build contracting none), with every operand in registers or
// the first-level cache and 12 independent sums. The pass's argument is ten times the range of its
// slopes. Run: bench_glogit_pass [--benchmark_filter=RE]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "numeric/lane_versions.h"
#include "numeric/packed.h"
#include "sequential/logistic_fit.h"

namespace {

constexpr int32_t kRows = 4486;
constexpr int32_t kColumns = 201;
constexpr int32_t kLevels = 3;
constexpr int32_t kPairs = kLevels * (kLevels - 1) / 2;

// Vectors of columns c2 <= c summed per row (lanes wide), over all columns c.
int64_t column_vectors(int32_t nLanes) {
  int64_t n = 0;
  for (int32_t c = 0; c < kColumns; ++c) n += c / nLanes + 1;
  return n;
}

void derivative_pass(benchmark::State& state) {
  constexpr int32_t km1 = kLevels - 1;
  constexpr int32_t M = kColumns * km1;
  std::mt19937_64 gen(20261216);
  std::uniform_real_distribution<double> uniform;
  // The usable rows: weight, level, then the design (intercept first).
  std::vector<double> aUsable;
  for (int32_t r = 0; r < kRows; ++r) {
    aUsable.push_back(0.5 + uniform(gen));
    aUsable.push_back(static_cast<double>(r % kLevels));
    aUsable.push_back(1.0);
    for (int32_t c = 1; c < kColumns; ++c) aUsable.push_back(2 * uniform(gen) - 1);
  }
  std::vector<double> aParm(3 * (static_cast<size_t>(M) + 1));
  // Slopes uniform within +-range(0) / 10: 0.1 keeps every level's probability well inside
  // (0, 1); 100 makes most underflow, as in a fit whose covariates separate the levels, where
  // many level factors are zeros or subnormal numbers.
  const double scale = static_cast<double>(state.range(0)) / 10.0;
  for (int32_t i = 0; i < M; ++i) aParm[static_cast<size_t>(i)] = scale * (2 * uniform(gen) - 1);
  std::vector<double> aGradient(static_cast<size_t>(M) + 1);
  std::vector<double> aHessian(static_cast<size_t>(numeric::zisub(M + 1, 0)));
  std::vector<double> aLevelWork(2 * kLevels);
  sequential::LogisticFitProblem pr{};
  pr.aParm = aParm.data();
  pr.aGradient = aGradient.data();
  pr.aHessian = aHessian.data();
  pr.aLevelWork = aLevelWork.data();
  pr.nColumn = kColumns;
  pr.nLevelM1 = km1;
  pr.glogit = 1;
  pr.nFree = M;
  pr.nRow = kRows;
  pr.aUsable = aUsable.data();
  pr.nUsable = kRows;
  for (auto _ : state) {
    sequential::gentry(&pr);
    benchmark::DoNotOptimize(aHessian.data());
  }
}
BENCHMARK(derivative_pass)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

// kRows x column_vectors steps of 1 + 2 kPairs vector operations, four columns' sums of three
// pairs in registers, the operands read from a few cache lines.
template <class Lanes>
__attribute__((always_inline)) inline double floor_steps(const double* aData, int64_t nSteps) {
  Lanes acc[4][kPairs] = {};
  for (int64_t s = 0; s < nSteps; s += 4) {
    const double* p = aData + (s & 63) * 8;
    Lanes zv;
    std::memcpy(&zv, p, sizeof zv);
    for (int32_t i = 0; i < 4; ++i) {
      const Lanes xv = p[8 + i] * zv;
      for (int32_t t = 0; t < kPairs; ++t) acc[i][t] = acc[i][t] - xv * p[12 + t];
    }
  }
  double sum = 0.0;
  for (const auto& row : acc) {
    for (const Lanes& v : row) sum += v[0];
  }
  return sum;
}

using Lanes4 = double __attribute__((vector_size(32)));
VU_LANE_VERSIONS double narrow_floor(const double* aData, int64_t nSteps) {
  return floor_steps<Lanes4>(aData, nSteps);
}
#if VU_WIDE_LANES
using Lanes8 = double __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) double wide_floor(const double* aData, int64_t nSteps) {
  return floor_steps<Lanes8>(aData, nSteps);
}
#endif

void arithmetic_floor(benchmark::State& state) {
  std::vector<double> aData(64 * 8 + 16);
  for (size_t i = 0; i < aData.size(); ++i) aData[i] = 1.0 + 1e-9 * static_cast<double>(i);
  const bool bWide = numeric::wide_lanes();
  const int64_t nSteps = int64_t{kRows} * column_vectors(bWide ? 8 : 4);
  for (auto _ : state) {
#if VU_WIDE_LANES
    const double sum =
        bWide ? wide_floor(aData.data(), nSteps) : narrow_floor(aData.data(), nSteps);
#else
    const double sum = narrow_floor(aData.data(), nSteps);
#endif
    benchmark::DoNotOptimize(sum);
  }
  state.counters["vector_ops"] = static_cast<double>(nSteps * (1 + 2 * kPairs));
}
BENCHMARK(arithmetic_floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
