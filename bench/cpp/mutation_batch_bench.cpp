// Bulk write paths of the loaders, driven directly through their batches (no frontend, no
// Python): what a node or relationship load costs per row once the rows are in hand.
//   BM_NodeBatchCreate:   N new nodes (id + 5 properties) pushed into an empty type and applied;
//   BM_NodeBatchUpdate:   the same N rows again, as updates of the nodes just created, each id
//                         resolved to its node through the id index first (an upsert's second run);
//   BM_EdgeBatchById:     M relationships given as (source id, target id) columns, resolved through
//                         the per-type id indexes and written through the connection batch, with
//                         the stored-relationship check a real load does.
// Every iteration starts from a freshly built graph; building it and tearing it down is outside the
// timed region. Building the rows (values, interned keys) is inside: a loader pays for it too.
// items/s is rows per second. Sizes default to 1M nodes and 5M relationships; set
// TOVLEX_MUTATION_BENCH_NODES / TOVLEX_MUTATION_BENCH_EDGES to run other sizes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/connection_batch.h"
#include "engine/mutation/endpoint_resolution.h"
#include "engine/mutation/mutation_batch.h"

namespace mutation_batch_bench {

using namespace tovlex;

constexpr std::string_view kNodeType = "P";
constexpr std::string_view kEdgeType = "LINKS";

std::uint64_t size_from_env(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  const std::uint64_t v = std::strtoull(raw, nullptr, 10);
  return v == 0 ? fallback : v;
}

std::uint64_t node_count() { return size_from_env("TOVLEX_MUTATION_BENCH_NODES", 1'000'000); }
std::uint64_t edge_count() { return size_from_env("TOVLEX_MUTATION_BENCH_EDGES", 5'000'000); }

struct Keys {
  InternedKey name, age, score, active, group;
  explicit Keys(DirGraph& g)
      : name(g.interner.intern("name")),
        age(g.interner.intern("age")),
        score(g.interner.intern("score")),
        active(g.interner.intern("active")),
        group(g.interner.intern("group")) {}
};

// The five properties of row i; `round` changes every value so an update really rewrites them.
std::vector<KeyValue> row_properties(const Keys& k, std::uint64_t i, std::int64_t round) {
  std::vector<KeyValue> props;
  props.reserve(5);
  props.emplace_back(k.name, Value::string("person-" + std::to_string(i)));
  props.emplace_back(k.age, Value::int64(static_cast<std::int64_t>(i % 90) + round));
  props.emplace_back(k.score, Value::float64(static_cast<double>(i) * 0.5 + round));
  props.emplace_back(k.active, Value::boolean(((i + round) & 1) == 0));
  props.emplace_back(k.group, Value::int64(static_cast<std::int64_t>(i % 1000) + round));
  return props;
}

BatchTotals create_nodes(DirGraph& g, std::uint64_t n) {
  const Keys keys(g);
  MutationBatch b = batch::with_capacity(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    PendingNode p;
    p.node_type = std::string(kNodeType);
    p.properties = row_properties(keys, i, 0);
    p.id = Value::int64(static_cast<std::int64_t>(i));
    batch::push(b, std::move(p), g);
  }
  return batch::finish(std::move(b), g);
}

void BM_NodeBatchCreate(benchmark::State& state) {
  const std::uint64_t n = node_count();
  std::uint64_t created = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<DirGraph>();
    state.ResumeTiming();
    created = create_nodes(*g, n).nodes_created;
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  if (created != n) state.SkipWithError("not every node was created");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["rows"] = static_cast<double>(n);
  state.counters["created"] = static_cast<double>(created);
}

void BM_NodeBatchUpdate(benchmark::State& state) {
  const std::uint64_t n = node_count();
  std::uint64_t updated = 0;
  double lookup_seconds = 0.0;
  std::int64_t round = 0;
  auto g = std::make_unique<DirGraph>();
  create_nodes(*g, n);
  // The id index is built on the first lookup and kept; build it here so the timed region sees
  // the steady state of a loader that has already resolved ids of this type.
  if (!g->lookup_by_id(kNodeType, Value::int64(0))) {
    state.SkipWithError("id index does not see the created nodes");
    return;
  }
  const Keys keys(*g);
  for (auto _ : state) {
    ++round;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> targets;
    targets.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::optional<std::uint32_t> node =
          g->lookup_by_id(kNodeType, Value::int64(static_cast<std::int64_t>(i)));
      if (node) targets.push_back(*node);
    }
    lookup_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    MutationBatch b = batch::with_capacity(n);
    for (std::uint64_t i = 0; i < targets.size(); ++i) {
      PendingUpdate u;
      u.properties = row_properties(keys, i, round);
      u.node = targets[i];
      u.policy = ConflictHandling::Update;
      batch::push(b, std::move(u), *g);
    }
    updated = batch::finish(std::move(b), *g).nodes_updated;
  }
  if (updated != n) state.SkipWithError("not every node was updated");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["rows"] = static_cast<double>(n);
  state.counters["updated"] = static_cast<double>(updated);
  state.counters["lookup_s"] =
      benchmark::Counter(lookup_seconds / static_cast<double>(state.iterations()));
}

// Seeded random (source id, target id) pairs over the node ids, no self-loops.
DataFrame edge_frame(std::uint64_t nodes, std::uint64_t edges) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> pick(0, static_cast<std::int64_t>(nodes) - 1);
  std::vector<std::optional<std::int64_t>> src, dst;
  src.reserve(edges);
  dst.reserve(edges);
  for (std::uint64_t i = 0; i < edges; ++i) {
    const std::int64_t s = pick(rng);
    std::int64_t t = pick(rng);
    if (t == s) t = (t + 1) % static_cast<std::int64_t>(nodes);
    src.emplace_back(s);
    dst.emplace_back(t);
  }
  return DataFrame::from_columns({FrameColumn{std::move(src), "src", ColumnKind::Int64},
                                  FrameColumn{std::move(dst), "dst", ColumnKind::Int64}});
}

void BM_EdgeBatchById(benchmark::State& state) {
  const std::uint64_t nodes = node_count();
  const std::uint64_t edges = edge_count();
  const DataFrame frame = edge_frame(nodes, edges);
  const EdgeEndpointSpec spec{std::string(kNodeType), "src", std::string(kNodeType), "dst",
                              std::nullopt, std::nullopt};
  const cypher::ConstraintStores constraints;
  ConnectionBatchTotals totals;
  double resolve_seconds = 0.0;
  std::uint64_t unresolved = 0;
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<DirGraph>();
    create_nodes(*g, nodes);
    g->lookup_by_id(kNodeType, Value::int64(0));  // the id index, as after the node load
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    bulk::EndpointResult r = bulk::resolve_edge_endpoints(*g, frame, spec, constraints);
    resolve_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (const std::string* err = std::get_if<std::string>(&r)) {
      failure = *err;
      break;
    }
    const EndpointResolution& res = std::get<0>(r).first;
    unresolved = res.unresolved.size();
    ConnectionWriteBatch b(res.resolved.size());
    for (const ResolvedEndpoints& e : res.resolved) b.stage(e.source, e.target, {}, *g, kEdgeType);
    totals = std::move(b).finish(*g, kEdgeType);

    state.PauseTiming();
    if (totals.created + totals.merged != edges) failure = "relationships were lost";
    g.reset();
    state.ResumeTiming();
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * edges));
  state.counters["rows"] = static_cast<double>(edges);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["created"] = static_cast<double>(totals.created);
  state.counters["merged"] = static_cast<double>(totals.merged);
  state.counters["unresolved"] = static_cast<double>(unresolved);
  state.counters["resolve_s"] =
      benchmark::Counter(resolve_seconds / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_NodeBatchCreate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NodeBatchUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EdgeBatchById)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
