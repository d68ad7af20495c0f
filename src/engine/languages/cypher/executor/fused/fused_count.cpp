/*
 * Answers count clauses from the graph's stored totals, its per-type counts or a count over
 * relationships. execute_fused_count picks the branch by the clause's kind, obtains the number,
 * holds it against the work budget under that kind's stage label and returns a row set. Plain
 * counts give exactly one row, through single_count_row_set, while the two grouped kinds give one
 * row per type that has a nonzero count. Clauses of other kinds give no result.
 */
#include "engine/languages/cypher/executor/fused/fused_count.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/filtered_hop_count.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Each label goes to charge_work_units along with the count, so the stage named there tells which
// kind of count was running.
constexpr std::string_view kFusedNodeCountStage = "fused node count";
constexpr std::string_view kFusedAllEdgeCountStage = "fused all-edge count";
constexpr std::string_view kFusedCountByNodeTypeStage = "fused count by node type";
constexpr std::string_view kFusedCountByEdgeTypeStage = "fused count by edge type";
constexpr std::string_view kFusedTypedNodeCountStage = "fused typed node count";
constexpr std::string_view kFusedLabelUnionCountStage = "fused label-union count";
constexpr std::string_view kFusedTypedEdgeCountStage = "fused typed edge count";
constexpr std::string_view kFusedAnchoredEdgeCountStage = "fused anchored edge count";
constexpr std::string_view kFusedFilteredHopCountStage = "fused filtered hop count";

// The amount is the size of the count, not the effort spent on it: a typed count of 500 is held
// against the budget as 500 even though it comes from an index. Without a budget nothing is
// checked.
void fused_count_precheck(const CypherExecutor& exec, std::uint64_t count, std::string_view stage) {
  if (exec.budget) charge_work_units(*exec.budget, count, stage);
}

// A larger value is held at the int64 maximum, where a bare cast would turn it negative.
std::int64_t fused_count_int(std::uint64_t n) {
  // Counts of stored nodes and relationships stay far below 2^63.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      n, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// The local handle keeps the counts map alive while the iterator into it is read. A type the map
// does not know counts as 0.
std::uint64_t fused_count_typed_edges(const DirGraph& g, const std::string& type) {
  Arc<EdgeTypeCounts> counts = g.edge_type_counts();
  auto it = counts->find(type);
  return it == counts->end() ? 0 : it->second;
}

// Relationships of `type` from a node to itself: matched once, not once per direction, by an
// undirected pattern.
std::uint64_t fused_count_self_loops(const CypherExecutor& exec, const std::string& type) {
  const DirGraph& g = exec.graph();
  const InternedKey key = InternedKey::from_name(type);
  // The direct answer is optional. When the backend gives none, the relationships are walked one
  // by one, which costs time in proportion to all of them and not just to those of this type.
  if (std::optional<std::uint64_t> loops = self_loop_count(g.backend, key, exec.deadline))
    return *loops;
  // The pin is taken before the iterator is made and, being declared first, is released after it,
  // so it covers the whole walk.
  PinGuard pin = g.backend.pin_reads();
  AllEdgesIter edges = g.backend.all_edges();
  std::uint64_t loops = 0;
  std::uint32_t step = 0;
  while (auto e = edges.next()) {
    exec.check_deadline(step++);
    const auto& [source, target, t] = *e;
    if (t == key && source == target) ++loops;
  }
  return loops;
}

// Any anchor direction other than Outgoing is counted as Incoming; there is no undirected form
// here.
std::uint64_t fused_count_anchor_edges(const CypherExecutor& exec, std::uint32_t anchor,
                                       const Clause::FusedCountAnchoredEdges& c) {
  const DirGraph& g = exec.graph();
  EdgeCountFilter filter;
  filter.direction = c.anchor_direction == CreateDirection::Outgoing ? tovlex::Direction::Outgoing
                                                                     : tovlex::Direction::Incoming;
  // No type list means relationships of every type in a single count. A list that is present but
  // empty skips the loop below and gives 0 instead.
  if (!c.edge_types) return g.backend.count_edges_filtered(anchor, filter, exec.deadline);
  std::uint64_t total = 0;
  for (const std::string& type : *c.edge_types) {
    // One filter serves all the types: the direction stays and only the type changes. The counts
    // are added, so a type listed twice would count twice.
    filter.connection_type = InternedKey::from_name(type);
    total += g.backend.count_edges_filtered(anchor, filter, exec.deadline);
  }
  return total;
}

// anchor_idx is the first anchor and is not expected in extra_anchors: the totals are simply
// added, so a node standing in both would have its relationships counted twice.
std::uint64_t fused_count_anchored(const CypherExecutor& exec,
                                   const Clause::FusedCountAnchoredEdges& c) {
  std::uint64_t total = fused_count_anchor_edges(exec, c.anchor_idx, c);
  for (std::uint32_t extra : c.extra_anchors) total += fused_count_anchor_edges(exec, extra, c);
  return total;
}

RowSet fused_count_by_node_type(const CypherExecutor& exec, const Clause::FusedCountByType& c) {
  const DirGraph& g = exec.graph();
  // The whole node total is charged before any row is built, however few types there turn out to
  // be.
  fused_count_precheck(exec, g.node_total(), kFusedCountByNodeTypeStage);
  RowSet out;
  out.columns = {c.type_alias, c.count_alias};
  for (const std::string& type : g.type_index_names()) {
    // An unlabelled pattern does not reach the graph's own skills and recipes.
    if (is_internal_node_type(type)) continue;
    const std::uint64_t n = g.type_node_count(type);
    // A type whose nodes are all gone has no node to make a group of.
    if (n == 0) continue;
    Value name = Value::string(type);
    ResultRow row;
    // The flag decides the shape of the type column: a type Person appears as the list ["Person"]
    // when it is set and as the plain string "Person" when it is not.
    row.projected.push_back({c.type_alias, c.type_as_list ? Value::list({std::move(name)}) : name});
    row.projected.push_back({c.count_alias, Value::int64(fused_count_int(n))});
    out.rows.push_back(std::move(row));
  }
  return out;
}

RowSet fused_count_by_edge_type(const CypherExecutor& exec,
                                const Clause::FusedCountEdgesByType& c) {
  const DirGraph& g = exec.graph();
  fused_count_precheck(exec, relationship_total(g.backend), kFusedCountByEdgeTypeStage);
  Arc<EdgeTypeCounts> counts = g.edge_type_counts();
  // The cache is a hash map: its rows are given in type-name order so that they never depend on
  // hashing.
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts->begin(), counts->end());
  // Pairs compare by name first, and names are unique as map keys, so the counts never decide the
  // order.
  std::sort(sorted.begin(), sorted.end());
  RowSet out;
  out.columns = {c.type_alias, c.count_alias};
  for (const auto& [type, n] : sorted) {
    // A type can still have an entry with a count of 0; it forms no group, as no relationship of
    // it would be matched.
    if (n == 0) continue;
    ResultRow row;
    row.projected.push_back({c.type_alias, Value::string(type)});
    row.projected.push_back({c.count_alias, Value::int64(fused_count_int(n))});
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Gives one row even when the count is 0, as a count without grouping keys does.
RowSet single_count_row_set(const std::string& alias, std::int64_t count) {
  RowSet out;
  ResultRow row;
  row.projected.push_back({alias, Value::int64(count)});
  out.rows.push_back(std::move(row));
  out.columns = {alias};
  return out;
}

std::optional<RowSet> execute_fused_count(CypherExecutor& exec, const Clause& clause) {
  const DirGraph& g = exec.graph();
  // The branch is chosen at compile time for each kind. A kind with no branch of its own still
  // compiles and falls through to the empty result at the end.
  return std::visit(
      [&](const auto& c) -> std::optional<RowSet> {
        using K = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<K, Clause::FusedCountAll>) {
          // Uses the count of user nodes and not node_total, so the number charged and the number
          // returned are the same.
          const std::uint64_t n = count_user_nodes(g);
          fused_count_precheck(exec, n, kFusedNodeCountStage);
          return single_count_row_set(c.alias, fused_count_int(n));
        } else if constexpr (std::is_same_v<K, Clause::FusedCountAllEdges>) {
          const std::uint64_t n = relationship_total(g.backend);
          fused_count_precheck(exec, n, kFusedAllEdgeCountStage);
          // This kind fails where the others clamp. The budget check runs first, so when both
          // limits are passed the budget error is the one reported.
          if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw EngineError::cypher_execution("edge count exceeds Cypher integer range");
          return single_count_row_set(c.alias, static_cast<std::int64_t>(n));
        } else if constexpr (std::is_same_v<K, Clause::FusedCountByType>) {
          return fused_count_by_node_type(exec, c);
        } else if constexpr (std::is_same_v<K, Clause::FusedCountEdgesByType>) {
          return fused_count_by_edge_type(exec, c);
        } else if constexpr (std::is_same_v<K, Clause::FusedCountTypedNode>) {
          const std::uint64_t n = g.type_node_count(c.node_type);
          fused_count_precheck(exec, n, kFusedTypedNodeCountStage);
          return single_count_row_set(c.alias, fused_count_int(n));
        } else if constexpr (std::is_same_v<K, Clause::FusedCountLabelUnion>) {
          std::uint64_t n = 0;
          // Labels holding 4 and 6 nodes give 10; an empty label list gives 0.
          for (const std::string& label : c.labels) n += g.type_node_count(label);
          fused_count_precheck(exec, n, kFusedLabelUnionCountStage);
          return single_count_row_set(c.alias, fused_count_int(n));
        } else if constexpr (std::is_same_v<K, Clause::FusedCountTypedEdge>) {
          std::uint64_t n = fused_count_typed_edges(g, c.edge_type);
          // An undirected pattern meets a relationship once from each end, but a self-loop only
          // once. With 5 relationships, 2 of them loops, that is 2 * 5 - 2 = 8. When there are
          // none, the search for loops is skipped.
          if (c.undirected && n > 0) n = 2 * n - fused_count_self_loops(exec, c.edge_type);
          fused_count_precheck(exec, n, kFusedTypedEdgeCountStage);
          return single_count_row_set(c.alias, fused_count_int(n));
        } else if constexpr (std::is_same_v<K, Clause::FusedCountAnchoredEdges>) {
          const std::uint64_t n = fused_count_anchored(exec, c);
          fused_count_precheck(exec, n, kFusedAnchoredEdgeCountStage);
          return single_count_row_set(c.alias, fused_count_int(n));
        } else if constexpr (std::is_same_v<K, Clause::FusedCountFilteredHop>) {
          const std::int64_t n = count_filtered_hop(exec, c);
          // The hop count arrives signed and is cast for the budget check, so it has to be
          // non-negative: a negative number would turn into a huge charge.
          fused_count_precheck(exec, static_cast<std::uint64_t>(n), kFusedFilteredHopCountStage);
          return single_count_row_set(c.alias, n);
        } else {
          return std::nullopt;
        }
      },
      clause.kind);
}

}  // namespace tovlex::cypher
