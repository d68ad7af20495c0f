// Memory backend building and edge walks. Compare within the run, not across machines:
//   BM_BackendAddNodes: 1 million inline nodes added through GraphBackend::add_node (nodes/s);
//   BM_BackendAddEdges: 5 million edges (5 per source, sources in order) added through
//     GraphBackend::add_edge (edges/s), with the slot bytes per edge as a counter;
//   BM_BackendOutEdgeWalk: every node's outgoing cursor stepped to the end, 5 million edges
//     (edges/s), against BM_CsrOutEdgeWalk, the same edges in a plain compressed-sparse-row
//     array, the lower bound for a walk;
//   BM_TypeAdjacencyBuild: the per-type adjacency table of 8.7 million edges of one type with
//     random ends among 1 million nodes built from the slots (edges/s).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"

namespace backend_bench {

using namespace tovlex;

constexpr std::uint32_t kNodes = 1'000'000;
constexpr std::uint32_t kEdgesPerNode = 5;
const InternedKey kType = InternedKey::from_name("Thing");
const InternedKey kRel = InternedKey::from_name("LINKS");

void add_nodes(GraphBackend& b) {
  for (std::uint32_t i = 0; i < kNodes; ++i)
    b.add_node(NodeData::inline_node(Value::int64(i), Value::null(), kType));
}

void add_edges(GraphBackend& b) {
  std::mt19937 rng(7);
  for (std::uint32_t s = 0; s < kNodes; ++s)
    for (std::uint32_t k = 0; k < kEdgesPerNode; ++k) b.add_edge(s, rng() % kNodes, EdgeData(kRel));
}

const GraphBackend& built_graph() {
  static GraphBackend* g = [] {
    auto* b = new GraphBackend();
    b->memory_mut().graph.reserve(kNodes, std::size_t{kNodes} * kEdgesPerNode);
    add_nodes(*b);
    add_edges(*b);
    return b;
  }();
  return *g;
}

void BM_BackendAddNodes(benchmark::State& state) {
  for (auto _ : state) {
    GraphBackend b;
    add_nodes(b);
    benchmark::DoNotOptimize(b.as_memory());
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_BackendAddNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackendAddEdges(benchmark::State& state) {
  double bytes_per_edge = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GraphBackend b;
    add_nodes(b);
    state.ResumeTiming();
    add_edges(b);
    state.PauseTiming();
    const NodeGraph& g = b.as_memory()->graph;
    // What the slot arrays hold per edge, growth slack excluded.
    bytes_per_edge = static_cast<double>(sizeof(std::optional<EdgeData>) + sizeof(EdgeLinks));
    benchmark::DoNotOptimize(g.edge_count());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kNodes} * kEdgesPerNode);
  state.counters["bytes_per_edge"] = bytes_per_edge;
}
BENCHMARK(BM_BackendAddEdges)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackendOutEdgeWalk(benchmark::State& state) {
  const GraphBackend& b = built_graph();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    NodeIndexIter nodes = b.node_indices();
    while (auto i = nodes.next()) {
      EdgeCursor c = b.edges(*i);
      while (auto e = c.next()) sum += e->target;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kNodes} * kEdgesPerNode);
}
BENCHMARK(BM_BackendOutEdgeWalk)->Unit(benchmark::kMillisecond);

void BM_CsrOutEdgeWalk(benchmark::State& state) {
  const GraphBackend& b = built_graph();
  std::vector<std::uint32_t> offsets{0}, targets;
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    EdgeCursor c = b.edges(i);
    while (auto e = c.next()) targets.push_back(e->target);
    offsets.push_back(static_cast<std::uint32_t>(targets.size()));
  }
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < kNodes; ++i)
      for (std::uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) sum += targets[k];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kNodes} * kEdgesPerNode);
}
BENCHMARK(BM_CsrOutEdgeWalk)->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kTypedEdges = 8'700'000;

void BM_TypeAdjacencyBuild(benchmark::State& state) {
  NodeGraph g;
  g.reserve(kNodes, kTypedEdges);
  for (std::uint32_t i = 0; i < kNodes; ++i)
    g.add_node(NodeData::inline_node(Value::int64(i), Value::null(), kType));
  std::mt19937 rng(11);
  for (std::uint32_t k = 0; k < kTypedEdges; ++k) g.add_edge(rng() % kNodes, rng() % kNodes, EdgeData(kRel));
  for (auto _ : state) {
    TypeAdjacency adj = build_type_adjacency(g, kRel);
    benchmark::DoNotOptimize(adj.outgoing.edges.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kTypedEdges});
}
BENCHMARK(BM_TypeAdjacencyBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
