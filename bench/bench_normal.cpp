// EM and MCMC iterations of the multivariate normal model on generated data (10,000 x 10 and
// 100,000 x 20, 20 % of the values missing at random given the first variable), against one pass
// of n p^2 multiply-adds over the same rows measured in the same run. The records are held in
// memory (MemoryRecordStream), so the times are those of the steps' arithmetic and the pattern
// groups' sweeps; the utility-file reads of a whole run come on top.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/entry.h"
#include "normal/em.h"
#include "normal/mcmc.h"
#include "numeric/block_team_step.h"
#include "runtime/module.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace {

// A host session with one active step, so that the sweep service can be called.
class Host {
 public:
  static Host& get() {
    static Host host;
    return host;
  }
  rt::Session& session() { return session_; }

 private:
  Host()
      : session_(rt::SessionSettings{}, log_, listing_),
        scope_(&session_),
        step_("", 1),
        pActive_(nullptr) {
    session_.use_linked_module(reinterpret_cast<rt::LoadEntry>(&mcn_main));
    pActive_ = std::make_unique<rt::ActiveStep>(session_, step_);
  }
  std::ostringstream log_, listing_;
  rt::HostSession session_;
  rt::SessionScope scope_;
  rt::StepContext step_;
  std::unique_ptr<rt::ActiveStep> pActive_;
};

// n x p rows from a normal with correlation 0.5 between neighbours; variable 0 always seen, each
// other value missing with probability 0.1 when variable 0 is below 0 and 0.3 otherwise
// (20 % of those values on average: missing at random given variable 0).
struct Generated {
  int32_t nVar;
  std::vector<double> aRows;
};
const Generated& generated(int64_t n, int32_t p) {
  static std::map<std::pair<int64_t, int32_t>, Generated> cache;
  auto it = cache.find({n, p});
  if (it != cache.end()) return it->second;
  Generated g{p, std::vector<double>(static_cast<size_t>(n) * p)};
  std::mt19937_64 gen(20261212);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  for (int64_t i = 0; i < n; ++i) {
    double previous = normal(gen);
    g.aRows[i * p] = previous;
    for (int32_t j = 1; j < p; ++j) {
      const double x = 0.5 * previous + std::sqrt(0.75) * normal(gen);
      previous = x;
      const double pMiss = g.aRows[i * p] < 0 ? 0.1 : 0.3;
      g.aRows[i * p + j] = uniform(gen) < pMiss ? std::nan("") : x;
    }
  }
  return cache.emplace(std::make_pair(n, p), std::move(g)).first->second;
}

struct Setup {
  std::unique_ptr<normal::MemoryRecordStream> pData;
  normal::NormalModel model;
  int32_t returnCode = 0, singular = 0;
  numeric::RandomStream stream = 4242;
  Setup(int64_t n, int32_t p) {
    Host::get();
    const Generated& g = generated(n, p);
    pData = std::make_unique<normal::MemoryRecordStream>(p, g.aRows);
    model.nVar = p;
    model.usedWeight = static_cast<double>(pData->n_records());
    model.varDivisor = model.usedWeight - 1;
    model.pReturnCode = &returnCode;
    model.pSingularReported = &singular;
    model.pStepSingular = &singular;
    model.pStream = &stream;
  }
  normal::NormalParameters start() const {
    normal::NormalParameters s(model.nVar);
    for (int32_t i = 0; i < model.nVar; ++i) s.aCov[i * (i + 1) / 2 + i] = 1.0;
    return s;
  }
};

// The set-up of each size, built once: the benchmark library calls each benchmark several times.
Setup& setup(int64_t n, int32_t p) {
  static std::map<std::pair<int64_t, int32_t>, std::unique_ptr<Setup>> cache;
  std::unique_ptr<Setup>& pSetup = cache[{n, p}];
  if (!pSetup) pSetup = std::make_unique<Setup>(n, p);
  return *pSetup;
}

// The posterior mode of each size (the start of the chains), computed once.
const normal::NormalParameters& posterior_mode(int64_t n, int32_t p) {
  static std::map<std::pair<int64_t, int32_t>, normal::NormalParameters> cache;
  auto it = cache.find({n, p});
  if (it != cache.end()) return it->second;
  Setup& s = setup(n, p);
  normal::EmEstimates e;
  e.estimate = s.start();
  normal::EmRunSettings settings;
  settings.mode = 1;
  normal::vupem(s.model, *s.pData, e, settings);
  return cache.emplace(std::make_pair(n, p), e.estimate).first->second;
}

// One pass of n p^2 multiply-adds: the outer product of every row with itself, summed.
void BM_ReferencePass(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int32_t p = static_cast<int32_t>(state.range(1));
  const Generated& g = generated(n, p);
  std::vector<double> aSum(static_cast<size_t>(p) * p);
  for (auto _ : state) {
    std::fill(aSum.begin(), aSum.end(), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      const double* x = &g.aRows[i * p];
      for (int32_t j = 0; j < p; ++j) {
        const double xj = std::isnan(x[j]) ? 0.0 : x[j];
        double* aRow = &aSum[static_cast<size_t>(j) * p];
        for (int32_t k = 0; k < p; ++k) aRow[k] += xj * x[k];
      }
    }
    benchmark::DoNotOptimize(aSum.data());
  }
}

void BM_EmIteration(benchmark::State& state) {
  Setup& s = setup(state.range(0), static_cast<int32_t>(state.range(1)));
  normal::NormalParameters e = s.start();
  for (auto _ : state) {
    normal::vupstep(s.model, *s.pData, e.aMean.data(), e.aCov.data(), false, {},
                    s.model.usedWeight);
  }
  state.counters["patterns"] = s.pData->group_count();
}

// Arguments: n, p, CPUCOUNT (0: THREADS=0). One E and M step on the worker team of that size.
void BM_EmIterationThreads(benchmark::State& state) {
  Setup& s = setup(state.range(0), static_cast<int32_t>(state.range(1)));
  rt::Session& session = Host::get().session();
  numeric::end_block_team();
  session.set_option("THREADS", state.range(2) == 0 ? "0" : "1");
  session.set_option("CPUCOUNT", std::to_string(std::max<int64_t>(1, state.range(2))));
  normal::NormalParameters e = s.start();
  for (auto _ : state) {
    normal::vupstep(s.model, *s.pData, e.aMean.data(), e.aCov.data(), false, {},
                    s.model.usedWeight);
  }
  numeric::end_block_team();
  session.set_option("THREADS", "1");
  session.set_option("CPUCOUNT", std::to_string(std::max(1u, std::thread::hardware_concurrency())));
}

// The observed-data -2 log likelihood at the posterior mode (the iteration history's column and the
// EM run's final value).
void BM_LogLikelihood(benchmark::State& state) {
  Setup& s = setup(state.range(0), static_cast<int32_t>(state.range(1)));
  const normal::NormalParameters& c =
      posterior_mode(state.range(0), static_cast<int32_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        normal::vuplglk(s.model, *s.pData, c.aMean.data(), c.aCov.data(), false).logL);
  }
}

void BM_McmcIteration(benchmark::State& state) {
  Setup& s = setup(state.range(0), static_cast<int32_t>(state.range(1)));
  normal::NormalParameters c = posterior_mode(state.range(0), static_cast<int32_t>(state.range(1)));
  for (auto _ : state) {
    normal::vupimpu(s.model, *s.pData, c.aMean.data(), c.aCov.data(), false, false, nullptr,
                    nullptr);
    normal::vuppost(s.model, *s.pData, c.aMean.data(), c.aCov.data());
  }
  state.counters["patterns"] = s.pData->group_count();
}

void BM_EmToConvergence(benchmark::State& state) {
  Setup& s = setup(state.range(0), static_cast<int32_t>(state.range(1)));
  int32_t iterations = 0;
  for (auto _ : state) {
    normal::EmEstimates e;
    e.estimate = s.start();
    normal::EmRunSettings settings;
    normal::vupem(s.model, *s.pData, e, settings);
    iterations = e.iterations;
  }
  state.counters["iterations"] = iterations;
}

// The default MCMC run: 200 burn-in iterations, 5 imputations 100 iterations apart.
void BM_DefaultMcmcRun(benchmark::State& state) {
  Setup& s = setup(state.range(0), static_cast<int32_t>(state.range(1)));
  const normal::NormalParameters& start =
      posterior_mode(state.range(0), static_cast<int32_t>(state.range(1)));
  for (auto _ : state) {
    normal::NormalParameters c = start;
    const int nIter = 200 + 4 * 100 + 5;
    for (int i = 0; i < nIter; ++i) {
      normal::vupimpu(s.model, *s.pData, c.aMean.data(), c.aCov.data(), false, false, nullptr,
                      nullptr);
      normal::vuppost(s.model, *s.pData, c.aMean.data(), c.aCov.data());
    }
  }
}

}  // namespace

BENCHMARK(BM_ReferencePass)->Args({10000, 10})->Args({100000, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmIteration)->Args({10000, 10})->Args({100000, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmIterationThreads)
    ->ArgNames({"n", "p", "cpucount"})
    ->Args({100000, 20, 0})
    ->Args({100000, 20, 1})
    ->Args({100000, 20, 2})
    ->Args({100000, 20, 4})
    ->Args({100000, 20, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LogLikelihood)->Args({10000, 10})->Args({100000, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McmcIteration)->Args({10000, 10})->Args({100000, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmToConvergence)
    ->Args({10000, 10})
    ->Args({100000, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_DefaultMcmcRun)
    ->Args({10000, 10})
    ->Args({100000, 20})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_MAIN();
