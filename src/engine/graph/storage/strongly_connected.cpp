/*
 * Splits a graph's live nodes into strongly connected components with two depth-first passes on
 * explicit stacks, so a long chain of edges cannot exhaust the call stack. The entry point unwraps
 * the backend and hands the innermost one to one of two walkers, chosen by its kind. In both, the
 * first pass records the order in which nodes finish; the second reads that order backwards and
 * walks the edges the opposite way, so what it reaches from an untaken node is one component. One
 * cancel counter runs through both passes, and a cancel leaves by exception with no partial
 * result.
 */
#include "engine/graph/storage/strongly_connected.h"

#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/storage/graph_backend.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

using Components = std::vector<std::vector<std::uint32_t>>;

// Looks at the cancel flag every few thousand nodes the passes expand.
class CancelCheck {
 public:
  explicit CancelCheck(const CancelFlag* cancel) : cancel_(cancel) {}
  // The mask lets the flag be read on calls 4096, 8192 and so on; without a flag the counter does
  // not even advance.
  void step() {
    if (cancel_ != nullptr && (++steps_ & 0xFFFu) == 0 && cancel_->is_cancelled()) {
      throw EngineError::cancelled();
    }
  }

 private:
  const CancelFlag* cancel_;
  std::uint32_t steps_ = 0;
};

// Kosaraju on the container: a post-order walk of the reversed graph from every node in slot
// order, then components grown along the forward edges in reverse finish order.
Components scc_on_container(const NodeGraph& g, CancelCheck& check) {
  // Slots, not live nodes: the marks are indexed by slot number, and slots without a node are
  // skipped when a start is chosen.
  const std::size_t bound = g.node_slot_count();
  std::vector<bool> discovered(bound, false);
  std::vector<bool> finished(bound, false);
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> finish_order;
  const EdgeLinks* links = g.edge_links();

  for (std::uint32_t start = 0; start < bound; ++start) {
    if (!g.contains_node(start) || discovered[start]) continue;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t top = stack.back();
      // A node stays on the stack while its sources are walked and finishes when it comes up
      // again. It may have been pushed several times before its discovery, so the finished mark
      // keeps it from entering the order twice.
      if (!discovered[top]) {
        check.step();
        discovered[top] = true;
        // Entry 1 of next chains the edges that share a target, and node[0] is the source; the
        // second pass uses the mirrored pair, next[0] and node[1].
        for (std::uint32_t e = g.first_edge(top, Direction::Incoming); e != kNoIndex;
             e = links[e].next[1]) {
          const std::uint32_t source = links[e].node[0];
          if (!discovered[source]) stack.push_back(source);
        }
      } else {
        stack.pop_back();
        if (!finished[top]) {
          finished[top] = true;
          finish_order.push_back(top);
        }
      }
    }
  }

  discovered.assign(bound, false);
  Components result;
  // With edges 0->1, 1->0 and 1->2 the first pass finishes 1, 0, 2. Read backwards, 2 has no
  // outgoing edge and stands alone, then 0 reaches 1, which gives [[2], [0, 1]].
  for (auto it = finish_order.rbegin(); it != finish_order.rend(); ++it) {
    if (discovered[*it]) continue;
    std::vector<std::uint32_t> component;
    stack.push_back(*it);
    while (!stack.empty()) {
      const std::uint32_t n = stack.back();
      stack.pop_back();
      if (discovered[n]) continue;
      check.step();
      discovered[n] = true;
      for (std::uint32_t e = g.first_edge(n, Direction::Outgoing); e != kNoIndex;
           e = links[e].next[0]) {
        const std::uint32_t target = links[e].node[1];
        if (!discovered[target]) stack.push_back(target);
      }
      component.push_back(n);
    }
    result.push_back(std::move(component));
  }
  return result;
}

// Kosaraju through the neighbour cursors, forward pass first; node indices of forks and disk
// graphs need not be dense, so the visited marks are a set.
Components scc_on_backend(const GraphBackend& backend, CancelCheck& check) {
  std::vector<std::uint32_t> nodes;
  NodeIndexIter live = backend.node_indices();
  while (std::optional<std::uint32_t> n = live.next()) nodes.push_back(*n);

  absl::flat_hash_set<std::uint32_t> visited;
  visited.reserve(nodes.size());
  std::vector<std::pair<std::uint32_t, bool>> stack;
  std::vector<std::uint32_t> finish_order;
  for (const std::uint32_t start : nodes) {
    if (visited.contains(start)) continue;
    stack.emplace_back(start, false);
    while (!stack.empty()) {
      auto& [node, expanded] = stack.back();
      if (expanded) {
        finish_order.push_back(node);
        stack.pop_back();
        continue;
      }
      if (visited.contains(node)) {
        stack.pop_back();
        continue;
      }
      // Copied because node refers into the stack, and the pushes below may reallocate it.
      const std::uint32_t n = node;
      check.step();
      visited.insert(n);
      expanded = true;  // before the pushes below move the stack
      NeighborCursor peers = backend.neighbors_directed(n, Direction::Outgoing);
      while (std::optional<std::uint32_t> p = peers.next()) {
        if (!visited.contains(*p)) stack.emplace_back(*p, false);
      }
    }
  }

  visited.clear();
  Components result;
  std::vector<std::uint32_t> pending;
  for (auto it = finish_order.rbegin(); it != finish_order.rend(); ++it) {
    // Nodes are marked when pushed here, not when popped, so each is pending at most once.
    if (!visited.insert(*it).second) continue;
    std::vector<std::uint32_t> component;
    pending.push_back(*it);
    while (!pending.empty()) {
      const std::uint32_t n = pending.back();
      pending.pop_back();
      check.step();
      component.push_back(n);
      NeighborCursor peers = backend.neighbors_directed(n, Direction::Incoming);
      while (std::optional<std::uint32_t> p = peers.next()) {
        if (visited.insert(*p).second) pending.push_back(*p);
      }
    }
    result.push_back(std::move(component));
  }
  return result;
}

}  // namespace

Components strongly_connected_components(const GraphBackend& backend, const CancelFlag* cancel) {
  // Held as a local so that the pin outlasts both passes.
  PinGuard pin = backend.pin_reads();
  CancelCheck check(cancel);
  const GraphBackend& in = backend.innermost();
  if (in.kind() == GraphBackend::Kind::Forked || in.kind() == GraphBackend::Kind::Disk) {
    return scc_on_backend(in, check);
  }
  return scc_on_container(in.as_stable_digraph(), check);
}

}  // namespace tovlex
