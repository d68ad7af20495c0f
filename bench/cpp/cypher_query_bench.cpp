// Whole read statements through the pipeline, each measured against its own baseline in the
// same run:
//   - ORDER BY ... DESC LIMIT 10 against the same ORDER BY without LIMIT (top-k must not sort
//     everything);
//   - projection of 1M rows single-threaded against parallel;
//   - a filter with a 1,000-element IN parameter (the membership test must be hashed);
//   - grouping 2M rows serial against parallel, and streaming against materialised.
// Rates are reported as rows/s; compare the pairs of one run, never absolute times across
// machines.
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/parser/parser.h"

namespace {

using namespace tovlex;
using namespace tovlex::cypher;

struct Mode {
  bool parallel = false;
  bool streaming = true;
};

std::size_t run_query(const DirGraph& g, const CypherQuery& q, const ParamMap& params, Mode mode) {
  CypherExecutor exec(g, params);
  exec.parallel = mode.parallel;
  exec.streaming = mode.streaming;
  exec.budget = std::make_shared<WorkBudget>(std::uint64_t{1} << 40);
  QueryResult r = execute_parsed_query(exec, q);
  return r.row_count();
}

void bench_query(benchmark::State& state, std::string_view text, std::uint64_t rows_in,
                 Mode mode, const ParamMap& params = {}) {
  DirGraph g;
  const CypherQuery q = parse_query(text);
  std::size_t out = 0;
  for (auto _ : state) {
    out = run_query(g, q, params, mode);
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows_out"] = static_cast<double>(out);
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(rows_in) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_OrderByTopK(benchmark::State& s) {
  bench_query(s, "UNWIND range(1, 1000000) AS x RETURN x ORDER BY x DESC LIMIT 10", 1'000'000, {});
}
void BM_OrderByFullSort(benchmark::State& s) {
  bench_query(s, "UNWIND range(1, 1000000) AS x RETURN x ORDER BY x DESC", 1'000'000, {});
}
void BM_ProjectionSerial(benchmark::State& s) {
  bench_query(s, "UNWIND range(1, 1000000) AS x RETURN x * 2 + 1 AS y, toString(x) AS t",
              1'000'000, {false, true});
}
void BM_ProjectionParallel(benchmark::State& s) {
  bench_query(s, "UNWIND range(1, 1000000) AS x RETURN x * 2 + 1 AS y, toString(x) AS t",
              1'000'000, {true, true});
}

ParamMap membership_params() {
  std::vector<Value> set;
  for (std::int64_t i = 0; i < 1000; ++i) set.push_back(Value::int64(i * 7 * 131));
  ParamMap p;
  p.emplace("set", Value::list(std::move(set)));
  return p;
}
void BM_FilterInParameterSet(benchmark::State& s) {
  bench_query(s,
              "UNWIND range(1, 1000000) AS x WITH x WHERE x % 7 = 0 AND x IN $set RETURN count(*)",
              1'000'000, {}, membership_params());
}

constexpr std::string_view kGroupQuery =
    "UNWIND range(1, 2000000) AS x WITH x RETURN x % 1000 AS g, count(*), sum(x), avg(x)";
constexpr std::string_view kGroupQueryStreamable =
    "UNWIND range(1, 2000000) AS x WITH x % 1000 AS g, x RETURN g, count(*), sum(x), avg(x)";
void BM_GroupSerialMaterialised(benchmark::State& s) {
  bench_query(s, kGroupQuery, 2'000'000, {false, false});
}
void BM_GroupParallelMaterialised(benchmark::State& s) {
  bench_query(s, kGroupQuery, 2'000'000, {true, false});
}
void BM_GroupStreaming(benchmark::State& s) {
  bench_query(s, kGroupQueryStreamable, 2'000'000, {false, true});
}
void BM_GroupStreamableMaterialised(benchmark::State& s) {
  bench_query(s, kGroupQueryStreamable, 2'000'000, {false, false});
}

BENCHMARK(BM_OrderByTopK)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderByFullSort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProjectionSerial)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProjectionParallel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilterInParameterSet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupSerialMaterialised)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupParallelMaterialised)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupStreaming)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupStreamableMaterialised)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
