/*
 * Adds up the nodes that walks reach and, past a threshold, runs one node scan for the far end's
 * pattern, publishing the matches as a bitmap for set() to hand out.
 */
#include "engine/languages/cypher/executor/match_clause/far_end_set.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"

namespace tovlex::cypher {

void FarEndNodes::note_reached(const CypherExecutor& exec, const NodePattern& far, std::uint64_t reached) {
  if (tried_.load(std::memory_order_relaxed)) return;
  const std::uint64_t slots = node_slot_bound(exec.graph());
  const std::uint64_t total = reached_.fetch_add(reached, std::memory_order_relaxed) + reached;
  // The flat 64 holds back the scan on small graphs: with 800 slots the total must reach 164.
  if (total < slots / 8 + 64) return;
  // Several threads can pass the threshold together; the exchange lets one go on.
  if (tried_.exchange(true)) return;
  NodeScanContext ctx;
  ctx.graph = &exec.graph();
  ctx.params = &exec.params();
  ctx.deadline = exec.deadline;
  ctx.cancel = exec.cancel_flag();
  NodePattern pattern = far;
  // The scan finds nodes for the pattern, not for a name the row binds.
  pattern.variable.reset();
  const NodeScanResult found = exec.graph().scan_nodes_indexed(ctx, pattern);
  if (!found.ok()) return;
  auto set = std::make_shared<NodeSlotSet>();
  // Rounds up, so 65 slots take two words.
  set->words.assign(static_cast<std::size_t>((slots + 63) / 64), 0);
  for (std::uint32_t n : found.nodes) {
    if (n < slots) set->words[n >> 6] |= std::uint64_t{1} << (n & 63);
  }
  // Stored only once its bits are marked, as other threads may load it immediately.
  std::atomic_store(&set_, std::shared_ptr<const NodeSlotSet>(std::move(set)));
}

}  // namespace tovlex::cypher
