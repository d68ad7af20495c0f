// One-property write on a 1 million node graph, with and without a snapshot sharing the graph.
//
//   MATCH (n:P {id: 123}) SET n.v = <k>     through session::execute_mut, after
//   DirGraph::prepare_graph_for_write on the graph's slot (what every write statement does).
//
//   BM_SetUnshared:      nobody else holds the graph; the write happens in place.
//   BM_SetShared:        before each write a snapshot (an Arc copy of the slot) is taken and kept
//                        until the next one, as a reader holding the previous version would; the
//                        write must then work on its own record without copying the node data.
//   BM_SetSharedKeepAll: as BM_SetShared, but every snapshot is kept to the end, so freed memory
//                        cannot be reused and the RSS growth per write is what one shared write
//                        really costs in memory (8 writes, so that a write that copies stays bounded).
//
// Counters (resident memory read from /proc/self/statm):
//   graph_rss_mb        resident growth while the 1M-node graph was built (the graph's own size)
//   first_write_rss_kb  resident growth of the first write of the run (shared runs: the first
//                       write against a held snapshot)
//   rss_growth_kb       resident growth over the timed loop
//   rss_per_write_kb    rss_growth_kb / iterations
// A shared write that copied the graph would show first_write_rss_kb near graph_rss_mb * 1000.
//
// The graph is built through the bulk node loader (MutationBatch), not one statement per node.
//
// The graph object's own copy (what DirGraph::make_writable does when a snapshot shares it), on a
// 100k-node, 1M-relationship graph:
//   BM_GraphObjectCopy:        the whole record copied.
//   BM_GraphObjectCopyPart/k:  one member group copied alone (its name is the run's label), to
//                              show which members are duplicated rather than shared.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/connection_batch.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/session/execute.h"
#include "engine/util/arc.h"

namespace shared_write_bench {

using namespace tovlex;

constexpr std::uint32_t kNodes = 1'000'000;

std::int64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

struct BuiltGraph {
  Arc<DirGraph> slot;
  std::int64_t rss_growth = 0;
};

BuiltGraph build() {
  const std::int64_t before = rss_bytes();
  BuiltGraph out;
  out.slot = make_arc<DirGraph>();
  DirGraph& g = *out.slot.get_mut();
  const InternedKey v = g.interner.intern("v");
  MutationBatch b = batch::with_capacity(kNodes);
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    PendingNode n;
    n.node_type = "P";
    n.id = Value::int64(i);
    n.properties.emplace_back(v, Value::int64(0));
    batch::push(b, std::move(n), g);
  }
  batch::finish(std::move(b), g);
  // The per-type id map is built on first lookup; build it here so no run pays for it.
  if (!g.lookup_by_id("P", Value::int64(123))) throw std::runtime_error("node 123 missing after load");
  out.rss_growth = rss_bytes() - before;
  return out;
}

// Each benchmark writes to a graph of its own, so one run's copies cannot disturb another's.
BuiltGraph& graph_for(int which) {
  static std::optional<BuiltGraph> graphs[3];
  if (!graphs[which]) graphs[which] = build();
  return *graphs[which];
}

std::uint64_t write_once(Arc<DirGraph>& slot, std::int64_t value) {
  const std::string query = "MATCH (n:P {id: 123}) SET n.v = " + std::to_string(value);
  session::ExecuteOptions options;
  DirGraph& g = DirGraph::prepare_graph_for_write(slot);
  session::ExecuteOutcome outcome = session::execute_mut(g, query, options);
  return outcome.result.stats ? outcome.result.stats->properties_set : 0;
}

enum class Sharing { None, Previous, All };

void run(benchmark::State& state, int which, Sharing sharing) {
  BuiltGraph& built = graph_for(which);
  Arc<DirGraph>& slot = built.slot;
  // Warm-up write: brings the statement into the plan cache and the type's column onto the heap.
  write_once(slot, -1);

  std::vector<Arc<DirGraph>> kept;
  Arc<DirGraph> snapshot;
  if (sharing != Sharing::None) snapshot = slot;
  const std::int64_t first_before = rss_bytes();
  if (write_once(slot, -2) != 1) {
    state.SkipWithError("the SET did not set one property");
    return;
  }
  const std::int64_t first_growth = rss_bytes() - first_before;

  std::int64_t value = 0;
  std::uint64_t set = 0;
  const std::int64_t before = rss_bytes();
  for (auto _ : state) {
    if (sharing == Sharing::Previous) snapshot = slot;
    if (sharing == Sharing::All) kept.push_back(slot);
    set += write_once(slot, value++);
  }
  const std::int64_t growth = rss_bytes() - before;
  if (set != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a SET did not set exactly one property");
    return;
  }
  // The last write must be visible in the graph, the snapshots keep what they saw.
  const DirGraph& g = *slot;
  const std::optional<std::uint32_t> node = g.lookup_by_id("P", Value::int64(123));
  const std::optional<Value> stored =
      node ? g.backend.node_property(*node, InternedKey::from_name("v")) : std::nullopt;
  if (!stored || !(*stored == Value::int64(value - 1))) {
    state.SkipWithError("the graph does not hold the last written value");
    return;
  }
  state.counters["graph_rss_mb"] = static_cast<double>(built.rss_growth) / 1e6;
  state.counters["first_write_rss_kb"] = static_cast<double>(first_growth) / 1e3;
  state.counters["rss_growth_kb"] = static_cast<double>(growth) / 1e3;
  state.counters["rss_per_write_kb"] =
      static_cast<double>(growth) / 1e3 / static_cast<double>(state.iterations());
}

void BM_SetUnshared(benchmark::State& state) { run(state, 0, Sharing::None); }
void BM_SetShared(benchmark::State& state) { run(state, 1, Sharing::Previous); }
void BM_SetSharedKeepAll(benchmark::State& state) { run(state, 2, Sharing::All); }

// ---- the graph object's own copy ---------------------------------------------------------------

constexpr std::uint32_t kCopyNodes = 100'000;
constexpr std::uint32_t kCopyEdges = 1'000'000;

// 100k P nodes {id, name, v} and 1M E relationships between pseudo-random pairs, loaded in bulk;
// the id map is built and every node after the first 1000 carries a secondary label.
const DirGraph& copy_graph() {
  static const DirGraph* graph = [] {
    auto* g = new DirGraph();
    const InternedKey name = g->interner.intern("name");
    const InternedKey v = g->interner.intern("v");
    MutationBatch b = batch::with_capacity(kCopyNodes);
    for (std::uint32_t i = 0; i < kCopyNodes; ++i) {
      PendingNode n;
      n.node_type = "P";
      n.id = Value::int64(i);
      n.properties.emplace_back(name, Value::string("p" + std::to_string(i)));
      n.properties.emplace_back(v, Value::int64(i % 97));
      batch::push(b, std::move(n), *g);
    }
    batch::finish(std::move(b), *g);
    ConnectionWriteBatch edges(kCopyEdges);
    edges.skip_existing_check = true;
    std::uint64_t x = 88172645463325252ull;
    for (std::uint32_t e = 0; e < kCopyEdges; ++e) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      edges.stage(static_cast<std::uint32_t>(x % kCopyNodes),
                  static_cast<std::uint32_t>((x >> 32) % kCopyNodes), {}, *g, "E");
    }
    std::move(edges).finish(*g, "E");
    const InternedKey label = g->interner.intern("Tagged");
    for (std::uint32_t i = 1000; i < kCopyNodes; ++i) g->add_node_label(i, label);
    if (!g->lookup_by_id("P", Value::int64(123))) throw std::runtime_error("node 123 missing");
    return g;
  }();
  return *graph;
}

void BM_GraphObjectCopy(benchmark::State& state) {
  const DirGraph& g = copy_graph();
  for (auto _ : state) {
    DirGraph copy(g);
    benchmark::DoNotOptimize(copy);
  }
}

void BM_GraphObjectCopyPart(benchmark::State& state) {
  const DirGraph& g = copy_graph();
  const auto part = state.range(0);
  const char* names[] = {"backend (deep_clone)", "type index", "value indexes", "id indexes",
                         "interner", "secondary labels", "caches", "type keys",
                         "other maps and settings"};
  state.SetLabel(names[part]);
  for (auto _ : state) {
    switch (part) {
      case 0: benchmark::DoNotOptimize(g.backend.deep_clone()); break;
      case 1: benchmark::DoNotOptimize(TypeIndex(g.type_indices)); break;
      case 2: {
        PropertyIndexMap p(g.property_indices);
        CompositeIndexMap c(g.composite_indices);
        RangeIndexMap r(g.range_indices);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(r);
        break;
      }
      case 3: benchmark::DoNotOptimize(IdIndexSet(g.id_indices)); break;
      case 4: benchmark::DoNotOptimize(StringInterner(g.interner)); break;
      case 5: benchmark::DoNotOptimize(SecondaryLabelIndex(g.secondary_labels)); break;
      case 6: benchmark::DoNotOptimize(GraphCaches(g.caches)); break;
      case 7: benchmark::DoNotOptimize(TypeKeyRegistry(g.type_keys)); break;
      default: {
        auto managed = g.managed_labels;
        auto closure = g.supertype_closure;
        auto series = g.node_timeseries;
        auto sets = g.unique_key_sets;
        benchmark::DoNotOptimize(managed);
        benchmark::DoNotOptimize(closure);
        benchmark::DoNotOptimize(series);
        benchmark::DoNotOptimize(sets);
      }
    }
  }
}

BENCHMARK(BM_SetUnshared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSharedKeepAll)->Unit(benchmark::kMicrosecond)->Iterations(8);

BENCHMARK(BM_GraphObjectCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphObjectCopyPart)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

}  // namespace
