// The bulk upsert cores end to end on engine frames: what a Python load costs per row once its
// frame is converted (the conversion itself is not measured here).
//   BM_UpsertNodeRowsCreate:  N rows x 5 columns (int id, string, float, bool, date) into an
//                             empty type;
//   BM_UpsertNodeRowsUpdate:  the same frame again over the nodes it created (every row an update
//                             found through the id index);
//   BM_AddConnections:        M rows (source id, target id, float weight) between existing nodes
//                             of a new relationship type;
//   BM_AddConnectionsStubs:   the same rows when no endpoint exists yet (every endpoint becomes a
//                             provisional node first).
// Frames and graphs are built outside the timed region. items/s is rows per second. Sizes default
// to 1M node rows and 5M relationship rows; TOVLEX_BULK_BENCH_NODES / TOVLEX_BULK_BENCH_EDGES
// choose others.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/node_upsert.h"

namespace bulk_upsert_bench {

using namespace tovlex;

std::uint64_t size_from_env(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  const std::uint64_t v = std::strtoull(raw, nullptr, 10);
  return v == 0 ? fallback : v;
}

std::uint64_t node_rows() { return size_from_env("TOVLEX_BULK_BENCH_NODES", 1'000'000); }
std::uint64_t edge_rows() { return size_from_env("TOVLEX_BULK_BENCH_EDGES", 5'000'000); }

DataFrame node_frame(std::uint64_t n) {
  CellsOf<ColumnKind::Int64> ids(n);
  CellsOf<ColumnKind::String> names(n);
  CellsOf<ColumnKind::Float64> scores(n);
  CellsOf<ColumnKind::Boolean> active(n);
  CellsOf<ColumnKind::Date> born(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ids[i] = static_cast<std::int64_t>(i);
    names[i] = "person-" + std::to_string(i);
    scores[i] = static_cast<double>(i) * 0.5;
    active[i] = (i & 1) == 0;
    born[i] = *Date::from_days(static_cast<std::int64_t>(i % 20000));
  }
  std::vector<FrameColumn> columns;
  columns.push_back({std::move(ids), "id", ColumnKind::Int64});
  columns.push_back({std::move(names), "name", ColumnKind::String});
  columns.push_back({std::move(scores), "score", ColumnKind::Float64});
  columns.push_back({std::move(active), "active", ColumnKind::Boolean});
  columns.push_back({std::move(born), "born", ColumnKind::Date});
  return DataFrame::from_columns(std::move(columns));
}

DataFrame edge_frame(std::uint64_t m, std::uint64_t nodes) {
  CellsOf<ColumnKind::Int64> src(m);
  CellsOf<ColumnKind::Int64> dst(m);
  CellsOf<ColumnKind::Float64> weight(m);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t i = 0; i < m; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    src[i] = static_cast<std::int64_t>(i % nodes);
    dst[i] = static_cast<std::int64_t>(x % nodes);
    weight[i] = static_cast<double>(i % 100) * 0.25;
  }
  std::vector<FrameColumn> columns;
  columns.push_back({std::move(src), "src", ColumnKind::Int64});
  columns.push_back({std::move(dst), "dst", ColumnKind::Int64});
  columns.push_back({std::move(weight), "weight", ColumnKind::Float64});
  return DataFrame::from_columns(std::move(columns));
}

void load_or_fail(benchmark::State& state, DirGraph& g, DataFrame& frame) {
  NodeUpsertResult r = bulk::upsert_node_rows(g, frame, "Person", "id", std::nullopt, std::nullopt);
  if (auto* message = std::get_if<std::string>(&r)) state.SkipWithError(message->c_str());
}

void BM_UpsertNodeRowsCreate(benchmark::State& state) {
  const std::uint64_t n = node_rows();
  const DataFrame frame = node_frame(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<DirGraph>();
    DataFrame f = frame;
    state.ResumeTiming();
    load_or_fail(state, *g, f);
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_UpsertNodeRowsUpdate(benchmark::State& state) {
  const std::uint64_t n = node_rows();
  const DataFrame frame = node_frame(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<DirGraph>();
    DataFrame first = frame;
    load_or_fail(state, *g, first);
    DataFrame f = frame;
    state.ResumeTiming();
    load_or_fail(state, *g, f);
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void run_edges(benchmark::State& state, bool with_nodes) {
  const std::uint64_t n = node_rows();
  const std::uint64_t m = edge_rows();
  const DataFrame nodes = node_frame(n);
  const DataFrame edges = edge_frame(m, n);
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<DirGraph>();
    if (with_nodes) {
      DataFrame f = nodes;
      load_or_fail(state, *g, f);
    } else {
      // The types exist, their nodes do not.
      DataFrame empty = DataFrame::with_schema({{"id", ColumnKind::Int64}});
      load_or_fail(state, *g, empty);
    }
    DataFrame e = edges;
    state.ResumeTiming();
    ConnectionUpsertResult r = bulk::add_connections(*g, std::move(e), "KNOWS", "Person", "src",
                                                     "Person", "dst", std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt);
    if (auto* message = std::get_if<std::string>(&r)) state.SkipWithError(message->c_str());
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m));
}

void BM_AddConnections(benchmark::State& state) { run_edges(state, true); }
void BM_AddConnectionsStubs(benchmark::State& state) { run_edges(state, false); }

BENCHMARK(BM_UpsertNodeRowsCreate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpsertNodeRowsUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddConnections)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddConnectionsStubs)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
