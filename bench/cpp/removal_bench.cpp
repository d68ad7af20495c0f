// Deleting a tenth of a large graph in one statement, then compacting it.
//
//   BM_DetachDeleteTenth: a graph of N P nodes {id} and M E relationships between pseudo-random
//   pairs, loaded in bulk, loses every node whose id is a multiple of 10, with its relationships:
//       MATCH (n:P) WHERE n.id % 10 = 0 DETACH DELETE n      through session::execute_mut
//   then DirGraph::vacuum() packs it. The timed region (manual time) is the statement alone.
//
// Counters:
//   nodes_per_s     deleted nodes per second of the statement
//   rels_deleted    relationships the statement removed with them
//   delete_ms       the statement
//   vacuum_ms       the vacuum after it
//   rebuild_ms      loading the surviving graph (the same nodes and relationships) from scratch
//                   through the same bulk batches; vacuum_ms should stay well below it
// A quadratic removal path shows as nodes_per_s falling with N; compare N = 100k and 1M with
// TOVLEX_REMOVAL_BENCH_NODES. Sizes default to 1M nodes and 2M relationships
// (TOVLEX_REMOVAL_BENCH_EDGES).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/backend_stats.h"
#include "engine/mutation/connection_batch.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/session/execute.h"

namespace removal_bench {

using namespace tovlex;
using Clock = std::chrono::steady_clock;

std::uint64_t size_from_env(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  const std::uint64_t v = std::strtoull(raw, nullptr, 10);
  return v == 0 ? fallback : v;
}

std::uint32_t node_count() {
  return static_cast<std::uint32_t>(size_from_env("TOVLEX_REMOVAL_BENCH_NODES", 1'000'000));
}
std::uint32_t edge_count() {
  return static_cast<std::uint32_t>(size_from_env("TOVLEX_REMOVAL_BENCH_EDGES", 2'000'000));
}

bool deleted(std::uint32_t id) { return id % 10 == 0; }

// (source id, target id) of every relationship, the same on every call.
std::vector<std::pair<std::uint32_t, std::uint32_t>> edge_list(std::uint32_t nodes,
                                                               std::uint32_t edges) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(edges);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint32_t e = 0; e < edges; ++e) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.emplace_back(static_cast<std::uint32_t>(x % nodes),
                     static_cast<std::uint32_t>((x >> 32) % nodes));
  }
  return out;
}

// Loads the nodes with the given ids (in order: the k-th id gets node index k) and the
// relationships whose both ends are among them.
void load(DirGraph& g, const std::vector<std::uint32_t>& ids,
          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
          std::uint32_t id_bound) {
  MutationBatch b = batch::with_capacity(ids.size());
  for (std::uint32_t id : ids) {
    PendingNode n;
    n.node_type = "P";
    n.id = Value::int64(id);
    batch::push(b, std::move(n), g);
  }
  batch::finish(std::move(b), g);
  constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  std::vector<std::uint32_t> index_of(id_bound, kAbsent);
  for (std::uint32_t k = 0; k < ids.size(); ++k) index_of[ids[k]] = k;
  ConnectionWriteBatch batch(edges.size());
  batch.skip_existing_check = true;
  for (const auto& [s, t] : edges) {
    if (index_of[s] == kAbsent || index_of[t] == kAbsent) continue;
    batch.stage(index_of[s], index_of[t], {}, g, "E");
  }
  std::move(batch).finish(g, "E");
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_DetachDeleteTenth(benchmark::State& state) {
  const std::uint32_t nodes = node_count();
  const auto edges = edge_list(nodes, edge_count());
  std::vector<std::uint32_t> all_ids(nodes);
  std::vector<std::uint32_t> kept_ids;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    all_ids[i] = i;
    if (!deleted(i)) kept_ids.push_back(i);
  }
  std::uint64_t kept_edges = 0;
  for (const auto& [s, t] : edges) kept_edges += !deleted(s) && !deleted(t);

  double delete_ms = 0, vacuum_ms = 0, rebuild_ms = 0;
  std::uint64_t nodes_deleted = 0, rels_deleted = 0;
  for (auto _ : state) {
    DirGraph g;
    g.auto_vacuum_threshold = std::nullopt;
    load(g, all_ids, edges, nodes);

    const Clock::time_point start = Clock::now();
    session::ExecuteOptions options;
    session::ExecuteOutcome outcome =
        session::execute_mut(g, "MATCH (n:P) WHERE n.id % 10 = 0 DETACH DELETE n", options);
    const double ms = ms_since(start);
    state.SetIterationTime(ms / 1e3);
    delete_ms += ms;
    if (!outcome.result.stats) {
      state.SkipWithError("the DELETE reported no statistics");
      return;
    }
    nodes_deleted += outcome.result.stats->nodes_deleted;
    rels_deleted += outcome.result.stats->relationships_deleted;

    const Clock::time_point vacuum_start = Clock::now();
    const VacuumResult r = g.vacuum();
    vacuum_ms += ms_since(vacuum_start);
    const GraphInfo info = graph_info(g.backend, g.graph_info_sources());
    if (r.nodes_remapped != kept_ids.size() || info.node_count != kept_ids.size() ||
        info.edge_count != kept_edges || info.node_tombstones != 0 || info.edge_tombstones != 0) {
      state.SkipWithError("the vacuumed graph does not hold the surviving nodes and edges");
      return;
    }

    const Clock::time_point rebuild_start = Clock::now();
    {
      DirGraph fresh;
      load(fresh, kept_ids, edges, nodes);
      rebuild_ms += ms_since(rebuild_start);
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["nodes_per_s"] =
      delete_ms > 0 ? static_cast<double>(nodes_deleted) / (delete_ms / 1e3) : 0;
  state.counters["rels_deleted"] = static_cast<double>(rels_deleted) / runs;
  state.counters["delete_ms"] = delete_ms / runs;
  state.counters["vacuum_ms"] = vacuum_ms / runs;
  state.counters["rebuild_ms"] = rebuild_ms / runs;
}

BENCHMARK(BM_DetachDeleteTenth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
