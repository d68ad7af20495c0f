#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "engine/util/parallel.h"
#include "engine/util/stack.h"

namespace {

double work(std::size_t i) { return std::sqrt(static_cast<double>(i) * 1.5 + 1.0); }

// Cost of an almost empty region: what a small input pays for going parallel.
void BM_EmptyRegion(benchmark::State& state) {
  tovlex::parallel::pool_size();
  for (auto _ : state) {
    auto r = tovlex::parallel::run_region(64, 1, [](const tovlex::parallel::Chunk& c) {
      return c.index;
    });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EmptyRegion);

// collect() against a plain loop over the same per-item work.
void BM_CollectVsSerial(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool parallel = state.range(1) != 0;
  for (auto _ : state) {
    if (parallel) {
      auto r = tovlex::parallel::collect(n, work);
      benchmark::DoNotOptimize(r);
    } else {
      std::vector<double> r;
      r.reserve(n);
      for (std::size_t i = 0; i < n; ++i) r.push_back(work(i));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CollectVsSerial)->ArgsProduct({{4096, 1 << 20}, {0, 1}});

// ensure_stack on the fast path (plenty of stack left).
void BM_EnsureStackInPlace(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    x = tovlex::ensure_stack([&] { return x + 1; });
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_EnsureStackInPlace);

}  // namespace
