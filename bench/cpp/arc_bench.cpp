/*
 * Times copying and dropping a second Arc<int>; the original outlives the loop, so no iteration
 * frees the value.
 */
#include <benchmark/benchmark.h>

#include "engine/util/arc.h"

namespace {

void BM_ArcCloneDrop(benchmark::State& state) {
  auto a = tovlex::make_arc<int>(1);
  for (auto _ : state) {
    tovlex::Arc<int> b = a;
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ArcCloneDrop);

}  // namespace
