// Blueprint compute: a derive step of two expressions over a CSV table, read strictly, every
// row evaluated and the derived table written under computed/. The table comes from
// bench/python/blueprint_derive_bench.py, which times pandas (read_csv, the same column
// arithmetic, to_csv) on the same file in the same run; TOVLEX_BENCH_DERIVE_DIR names the
// folder holding it as "data.csv".
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/blueprint/build/stages.h"

namespace {

using namespace tovlex;
using namespace tovlex::blueprint;

constexpr const char* kBlueprint = R"({
  "nodes": {"Sale": {"csv": "data.csv", "pk": "id"}},
  "compute": [{"op": "derive", "from": "Sale",
               "set": {"total": "price * qty", "net": "price * 0.8 - 1"}}]})";

void BM_BlueprintDerive(benchmark::State& state) {
  const char* dir = std::getenv("TOVLEX_BENCH_DERIVE_DIR");
  if (!dir) {
    state.SkipWithError("TOVLEX_BENCH_DERIVE_DIR is not set");
    return;
  }
  const std::string out = std::string(dir) + "/computed/Sale_derived.csv";
  for (auto _ : state) {
    // Each run writes the table under its natural name, as a first build would.
    state.PauseTiming();
    ::unlink(out.c_str());
    Blueprint bp = Blueprint::parse_text(kBlueprint);
    state.ResumeTiming();
    if (auto failed = run_compute_steps(bp, dir)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    benchmark::DoNotOptimize(bp);
  }
}
BENCHMARK(BM_BlueprintDerive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
