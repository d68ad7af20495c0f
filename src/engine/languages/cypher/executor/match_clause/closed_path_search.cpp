/*
 * Walks outward from one node, hop by hop, until a relationship leads back to it. Waiting states
 * sit in a first-in, first-out queue, and each carries the relationships of its own route, since
 * two routes may reach the same node over different ones. A relationship is first charged to the
 * budget, then tested for type, conditions and reuse, and only then is its far node compared with
 * the start.
 */
#include "engine/languages/cypher/executor/match_clause/closed_path_search.h"

#include <algorithm>
#include <deque>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

namespace closed_path_impl {

struct SearchState {
  std::uint32_t depth;
  std::uint32_t node;
  std::vector<std::uint32_t> path;  // relationship indices used so far
};

struct KeyedCondition {
  InternedKey key;
  const PropertyMatcher* matcher;
};

}  // namespace closed_path_impl

ClosedPathOutcome closed_path_search(const CypherExecutor& exec, std::uint32_t start,
                                     const PropertyMatcherMap& conditions, std::uint32_t max_hops,
                                     const ClosedPathTypes& types,
                                     std::span<const tovlex::Direction> directions) {
  using closed_path_impl::KeyedCondition;
  using closed_path_impl::SearchState;
  const DirGraph& graph = exec.graph();
  const GraphBackend& backend = graph.backend;
  PinGuard pin = backend.pin_reads();
  NodeScanContext ctx;
  ctx.graph = &graph;
  ctx.params = &exec.params();
  ctx.deadline = exec.deadline;
  ctx.cancel = exec.cancel_flag();
  std::vector<KeyedCondition> keyed;
  for (const auto& [name, matcher] : conditions)
    keyed.push_back({InternedKey::from_name(name), &matcher});
  auto passes = [&](const EdgeData& data) {
    for (const KeyedCondition& c : keyed) {
      const Value* v = data.property(c.key);
      if (v == nullptr || !property_matcher_matches_value(ctx, *v, *c.matcher)) return false;
    }
    return true;
  };
  auto type_ok = [&](InternedKey type) {
    if (types.any_of)
      return std::find(types.any_of->begin(), types.any_of->end(), type) != types.any_of->end();
    return !types.single || *types.single == type;
  };

  std::deque<SearchState> queue;
  queue.push_back({0, start, {}});
  std::uint32_t budget = kClosedPathBudget;
  std::uint64_t pops = 0;
  while (!queue.empty()) {
    if (pops++ % 256 == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    SearchState state = std::move(queue.front());
    queue.pop_front();
    for (tovlex::Direction d : directions) {
      EdgeCursor cursor = backend.edges_directed(state.node, d);
      while (std::optional<EdgeRef> e = cursor.next()) {
        // The charge falls on every relationship read, even one of the wrong type, so a node
        // crowded with other types can use up the budget.
        if (budget == 0) return {ClosedPathOutcome::Kind::BudgetExhausted, 0};
        --budget;
        if (!type_ok(e->connection_type)) continue;
        if (!keyed.empty()) {
          // The cursor may hand over a relationship without its record, which is fetched only when
          // there are conditions to test.
          const EdgeData* data = e->data != nullptr ? e->data : backend.edge_record(e->edge);
          if (data == nullptr || !passes(*data)) continue;
        }
        // This has to come before the comparison with the start: otherwise stepping back over the
        // relationship just taken would count as a closed path of two hops.
        if (std::find(state.path.begin(), state.path.end(), e->edge) != state.path.end()) continue;
        const std::uint32_t far = d == tovlex::Direction::Outgoing ? e->target : e->source;
        // States leave the queue by rising depth, so the first return found is a shortest one.
        if (far == start) return {ClosedPathOutcome::Kind::Found, state.depth + 1};
        // With max_hops 3, states of depth 0, 1 and 2 are expanded; the last can still close at
        // hop 3 but queues nothing.
        if (state.depth + 1 < max_hops) {
          std::vector<std::uint32_t> path = state.path;
          path.push_back(e->edge);
          queue.push_back({state.depth + 1, far, std::move(path)});
        }
      }
    }
  }
  return {ClosedPathOutcome::Kind::NotFound, 0};
}

}  // namespace tovlex::cypher
