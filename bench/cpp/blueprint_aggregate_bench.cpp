// Blueprint compute: an aggregate step over a CSV table, read strictly, grouped by one column
// with count, sum, avg, min and max per group, and the grouped table written under computed/.
// The table comes from bench/python/blueprint_aggregate_bench.py, which times pandas (read_csv,
// groupby().agg(), to_csv) on the same file in the same run; TOVLEX_BENCH_AGGREGATE_DIR names
// the folder holding it as "data.csv".
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/blueprint/build/stages.h"

namespace {

using namespace tovlex;
using namespace tovlex::blueprint;

constexpr const char* kAggregateBlueprint = R"json({
  "nodes": {"Sale": {"csv": "data.csv", "pk": "id"}},
  "compute": [{"op": "aggregate", "from": "Sale", "group_by": ["store"], "into": "StoreStats",
               "agg": {"n": "count(*)", "total": "sum(amount)", "mean": "avg(amount)",
                       "low": "min(amount)", "high": "max(amount)"}}]})json";

void BM_BlueprintAggregate(benchmark::State& state) {
  const char* dir = std::getenv("TOVLEX_BENCH_AGGREGATE_DIR");
  if (!dir) {
    state.SkipWithError("TOVLEX_BENCH_AGGREGATE_DIR is not set");
    return;
  }
  const std::string out = std::string(dir) + "/computed/aggregate_StoreStats.csv";
  for (auto _ : state) {
    // Each run writes the table under its natural name, as a first build would.
    state.PauseTiming();
    ::unlink(out.c_str());
    Blueprint bp = Blueprint::parse_text(kAggregateBlueprint);
    state.ResumeTiming();
    if (auto failed = run_compute_steps(bp, dir)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    benchmark::DoNotOptimize(bp);
  }
}
BENCHMARK(BM_BlueprintAggregate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
