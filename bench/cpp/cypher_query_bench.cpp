// Whole read statements through the pipeline, each measured against its own baseline in the
// same run:
//   - ORDER BY ... DESC LIMIT 10 against the same ORDER BY without LIMIT (top-k must not sort
//     everything); BM_TopKAgainstFullSort runs both in each iteration and reports the ratio;
//   - projection of 1M rows single-threaded against parallel, as whole statements and as the
//     projection step alone (BM_ProjectionStep* and the ratio in BM_ProjectionStepSpeedup);
//   - a filter with a 1,000-element IN parameter (the membership test must be hashed);
//   - grouping 2M rows serial against parallel, and streaming against materialised.
// Statements are planned as the execute entries plan them, optimizer passes included.
// Rates are reported as rows/s; compare the pairs of one run, never absolute times across
// machines.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/plan_cache.h"

namespace {

using namespace tovlex;
using namespace tovlex::cypher;

// Plans Cypher texts, executes them and turns the elapsed time into rates and ratios. Most
// benchmarks go through bench_query, which plans once before the timed loop and then runs the same
// plan in each iteration under a Mode; a default Mode is serial and streaming. The statements make
// their own input with UNWIND range, so the graph stays empty. The projection step benchmarks
// leave out UNWIND and planning: they build bound rows once, hand a copy to a project function and
// use the seconds it measured itself.
struct Mode {
  bool parallel = false;
  bool streaming = true;
};

// Builds a new executor for each call, so no executor state carries over between iterations. Only
// the row count leaves the function; building and freeing the result are part of the caller's
// timing.
std::size_t run_query(const DirGraph& g, const CypherQuery& q, const ParamMap& params, Mode mode) {
  CypherExecutor exec(g, params);
  exec.parallel = mode.parallel;
  exec.streaming = mode.streaming;
  // A new budget of 2^40 units, about 1.1 trillion, for each call, so iterations do not draw on a
  // common one.
  exec.budget = std::make_shared<WorkBudget>(std::uint64_t{1} << 40);
  QueryResult r = execute_parsed_query(exec, q);
  return r.row_count();
}

Arc<const CypherQuery> plan(const DirGraph& g, std::string_view text, const ParamMap& params) {
  DirGraphPlanningView view(g);
  PlanOptions options;
  options.params = params;
  return plan_cache_get_or_plan(view, text, options).plan;
}

// rows_in must be kept equal to the upper bound of the range in the text by hand, as nothing
// compares the two. It counts rows generated, not returned.
void bench_query(benchmark::State& state, std::string_view text, std::uint64_t rows_in,
                 Mode mode, const ParamMap& params = {}) {
  DirGraph g;
  const CypherQuery& q = *plan(g, text, params);
  std::size_t out = 0;
  for (auto _ : state) {
    out = run_query(g, q, params, mode);
    benchmark::DoNotOptimize(out);
  }
  // Taken from the last iteration, as a check on the statement: 10 for the top-k query, 1,000,000
  // for the full sort.
  state.counters["rows_out"] = static_cast<double>(out);
  // kIsRate divides this total by the measured time: 3 iterations of 1,000,000 rows in 0.6 s give
  // 5,000,000 rows/s.
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(rows_in) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

constexpr std::string_view kTopKQuery =
    "UNWIND range(1, 1000000) AS x RETURN x ORDER BY x DESC LIMIT 10";
// Must differ from kTopKQuery in the LIMIT alone, or the ratio would measure something else as
// well.
constexpr std::string_view kFullSortQuery =
    "UNWIND range(1, 1000000) AS x RETURN x ORDER BY x DESC";

void BM_OrderByTopK(benchmark::State& s) { bench_query(s, kTopKQuery, 1'000'000, {}); }
void BM_OrderByFullSort(benchmark::State& s) { bench_query(s, kFullSortQuery, 1'000'000, {}); }

// steady_clock never runs backwards, so a change of the system time cannot distort a measurement.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both statements in every iteration; "full_sort_x" is how many times longer the full sort took.
void BM_TopKAgainstFullSort(benchmark::State& state) {
  DirGraph g;
  const Arc<const CypherQuery> top_k = plan(g, kTopKQuery, {});
  const Arc<const CypherQuery> full = plan(g, kFullSortQuery, {});
  // Each statement gets its own sum because the library's timer covers both together.
  double top_k_s = 0.0;
  double full_s = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_query(g, *top_k, {}, {}));
    top_k_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_query(g, *full, {}, {}));
    full_s += seconds_since(start);
  }
  state.counters["top_k_ms"] = 1e3 * top_k_s / static_cast<double>(state.iterations());
  state.counters["full_sort_ms"] = 1e3 * full_s / static_cast<double>(state.iterations());
  // The sums are divided, not the ratios averaged: 0.3 s of top-k against 3.0 s of full sort gives
  // 10. The test avoids dividing by zero.
  state.counters["full_sort_x"] = top_k_s > 0.0 ? full_s / top_k_s : 0.0;
}

// The projection step alone over 1M bound rows: one row after the other on the calling thread,
// or the pipeline's projection (a parallel region from 4096 rows on).
constexpr std::size_t kProjectionRows = 1'000'000;

// Binds x to 1 up to 1,000,000, the values that range(1, 1000000) yields in the whole-statement
// benchmarks.
std::vector<ResultRow> unwound_rows() {
  std::vector<ResultRow> rows(kProjectionRows);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i].bind_value("x", Value::int64(static_cast<std::int64_t>(i + 1)));
  return rows;
}

// Parsed on the first call and kept until the process ends, so the reference stays valid and both
// project functions work from the same clause.
const ReturnClause& projection_clause() {
  static const ReturnClause clause = [] {
    CypherQuery q = parse_query("RETURN x * 2 + 1 AS y, toString(x) AS t");
    // Returned by value, which copies the clause out before q is destroyed.
    return q.clauses.front().as<Clause::Return>()->clause;
  }();
  return clause;
}

// Takes the rows by value because project_row gets each one as a mutable reference; the caller's
// rows stay unprojected for the next iteration. The copy is made before the clock starts.
double project_serially(const DirGraph& g, std::vector<ResultRow> rows) {
  CypherExecutor exec(g, ParamMap{});
  const ReturnClause& clause = projection_clause();
  std::vector<Expression> folded;
  // Folding is done once per expression and before the clock starts, so the loop times row work
  // alone.
  for (const ReturnItem& item : clause.items) folded.push_back(fold_constant_expression(exec, item.expression));
  const std::vector<std::string> columns = pipeline::projection_column_names(clause.items);
  // names and folded both follow the order of clause.items, so equal positions belong to the same
  // column.
  const std::vector<BindingName> names(columns.begin(), columns.end());
  const auto start = std::chrono::steady_clock::now();
  for (ResultRow& row : rows) pipeline::project_row(folded, names, nullptr, exec, row);
  benchmark::DoNotOptimize(rows.data());
  return seconds_since(start);
}

// The clock covers the whole execute_projection call, while project_serially times just its row
// loop. Moving the rows into the set happens before it.
double project_in_parallel(const DirGraph& g, std::vector<ResultRow> rows) {
  CypherExecutor exec(g, ParamMap{});
  exec.parallel = true;
  RowSet set;
  set.rows = std::move(rows);
  const auto start = std::chrono::steady_clock::now();
  RowSet out = execute_projection(exec, projection_clause(), std::move(set), nullptr);
  benchmark::DoNotOptimize(out.rows.data());
  return seconds_since(start);
}

// project must return seconds. SetIterationTime takes effect through UseManualTime at
// registration, which keeps the copy of a million rows out of the result.
template <class Project>
void bench_projection_step(benchmark::State& state, Project project) {
  DirGraph g;
  const std::vector<ResultRow> rows = unwound_rows();
  for (auto _ : state) state.SetIterationTime(project(g, rows));
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(kProjectionRows) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
void BM_ProjectionStepSerial(benchmark::State& s) { bench_projection_step(s, project_serially); }
void BM_ProjectionStepParallel(benchmark::State& s) {
  bench_projection_step(s, project_in_parallel);
}

// Both in every iteration; "parallel_speedup" is serial time over parallel time.
void BM_ProjectionStepSpeedup(benchmark::State& state) {
  DirGraph g;
  const std::vector<ResultRow> rows = unwound_rows();
  double serial_s = 0.0;
  double parallel_s = 0.0;
  // The library's own time includes both row copies here; the counters hold the projection times
  // alone.
  for (auto _ : state) {
    serial_s += project_serially(g, rows);
    parallel_s += project_in_parallel(g, rows);
  }
  state.counters["serial_ms"] = 1e3 * serial_s / static_cast<double>(state.iterations());
  state.counters["parallel_ms"] = 1e3 * parallel_s / static_cast<double>(state.iterations());
  state.counters["parallel_speedup"] = parallel_s > 0.0 ? serial_s / parallel_s : 0.0;
}
void BM_ProjectionSerial(benchmark::State& s) {
  bench_query(s, "UNWIND range(1, 1000000) AS x RETURN x * 2 + 1 AS y, toString(x) AS t",
              1'000'000, {false, true});
}
void BM_ProjectionParallel(benchmark::State& s) {
  bench_query(s, "UNWIND range(1, 1000000) AS x RETURN x * 2 + 1 AS y, toString(x) AS t",
              1'000'000, {true, true});
}

// Holds the multiples of 917 from 0 to 916,083, all divisible by 7. Of the 142,857 values of x
// that pass x % 7 = 0, 999 are in the set, since 0 lies below the range.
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
// Computes the key in WITH, so RETURN groups by a plain variable; kGroupQuery computes it in
// RETURN. Both form 1,000 groups of 2,000 rows.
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
// The counterpart of BM_GroupStreaming: same text, also serial, so streaming is the one
// difference.
void BM_GroupStreamableMaterialised(benchmark::State& s) {
  bench_query(s, kGroupQueryStreamable, 2'000'000, {false, false});
}

// A fixed count replaces the library's search for a suitable number of iterations, which keeps
// these long runs bounded.
BENCHMARK(BM_OrderByTopK)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderByFullSort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TopKAgainstFullSort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProjectionStepSerial)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ProjectionStepParallel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ProjectionStepSpeedup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProjectionSerial)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProjectionParallel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilterInParameterSet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupSerialMaterialised)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupParallelMaterialised)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupStreaming)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupStreamableMaterialised)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
