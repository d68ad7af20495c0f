// Equality lookup through an index against a filtered scan of the same type, same graph, same
// run: 1 million Person nodes, `age` in 0..999 (about 1000 nodes per value).
//   BM_MatchEqualityIndexed: MATCH (n:Person {age: v}) answered by the equality index;
//   BM_MatchEqualityScan: the same pattern on the graph without the index (type scan + filter).
// The ratio scan/indexed is the gain of the index; items/s counts candidates returned.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"

namespace dir_graph_bench {

using namespace tovlex;

constexpr std::uint32_t kNodes = 1'000'000;
constexpr std::int64_t kAges = 1000;

Arc<DirGraph> build(bool indexed) {
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  const InternedKey type = g.interner.intern("Person");
  const InternedKey age = g.interner.intern("age");
  auto& list = type_index_entry(g.type_indices, "Person");
  list.reserve(kNodes);
  IndexLayer<Value> index;
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    InlineProps props;
    props.emplace(age, Value::int64(i % kAges));
    const std::uint32_t n =
        g.backend.add_node(NodeData::inline_node(Value::int64(i), Value::null(), type, std::move(props)));
    list.push_back(n);
    if (indexed) index.entry_mut(Value::int64(i % kAges)).push_back(n);
  }
  if (indexed) g.property_indices[{"Person", "age"}] = std::move(index);
  return slot;
}

const Arc<DirGraph>& graph(bool indexed) {
  static const Arc<DirGraph> with_index = build(true);
  static const Arc<DirGraph> without_index = build(false);
  return indexed ? with_index : without_index;
}

void run(benchmark::State& state, bool indexed) {
  const Arc<DirGraph>& g = graph(indexed);
  NodeScanContext ctx;
  ctx.graph = g.get();
  ctx.parallel_allowed = false;
  cypher::NodePattern p;
  p.variable = "n";
  p.node_type = "Person";
  std::int64_t v = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    cypher::PropertyMatcherMap m;
    m.emplace("age", cypher::PropertyMatcher(cypher::PropertyMatcher::Equals{Value::int64(v)}));
    p.properties = std::move(m);
    NodeScanResult r = g->scan_nodes_indexed(ctx, p);
    found += r.nodes.size();
    benchmark::DoNotOptimize(r);
    v = (v + 37) % kAges;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(found));
}

void BM_MatchEqualityIndexed(benchmark::State& state) { run(state, true); }
void BM_MatchEqualityScan(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_MatchEqualityIndexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchEqualityScan)->Unit(benchmark::kMillisecond);

}  // namespace
