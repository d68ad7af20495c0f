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
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/session/execute.h"
#include "engine/util/arc.h"

namespace {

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

BENCHMARK(BM_SetUnshared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSharedKeepAll)->Unit(benchmark::kMicrosecond)->Iterations(8);

}  // namespace
