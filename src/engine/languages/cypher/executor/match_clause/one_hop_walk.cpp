/*
 * Finds the matches of a node-relationship-node pattern by reading the relationships of the one
 * end the row already binds. The walk checks the shape, settles which end is bound, tests that
 * start node once, and only then reads relationships, passing each survivor to the visitor, which
 * can end the walk by returning false. No answer at all means the pattern does not suit the walk,
 * while an answer of Done without a visit means there is no match. The binding step is separate,
 * so a caller that only counts or tests existence makes no row.
 */
#include "engine/languages/cypher/executor/match_clause/one_hop_walk.h"

#include <algorithm>

// First: its inline filter test names the storage-level truth type, which the executor header
// would otherwise shadow.
#include "engine/languages/cypher/executor/relationship_reads.h"

#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/far_end_set.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/target_filter.h"
#include "engine/languages/cypher/executor/node_reads.h"

namespace tovlex::cypher {

namespace {

// The neighbour's inline property conditions for node `t`: true, false, or none when a
// condition kind needs the general evaluation.
std::optional<bool> neighbour_properties_hold(const DirGraph& g, const NodePattern& pattern,
                                              std::uint32_t t) {
  if (!pattern.properties) return true;
  std::optional<NodeView> view = g.backend.node_view(t);
  for (const auto& [key, condition] : *pattern.properties) {
    const auto* eq = condition.as<PropertyMatcher::Equals>();
    const auto* in = condition.as<PropertyMatcher::In>();
    // The kind is tested before the node view, so an unsupported condition gives none even where
    // the node has no view. An earlier condition that failed has already returned false, which
    // stands because all of them must hold.
    if (eq == nullptr && in == nullptr) return std::nullopt;
    if (!view) return false;
    const Value prop = node_property_with_aliases(*view, key, g);
    // A missing property fails both kinds of condition, as a comparison with null is never true in
    // Cypher; the same goes for a null on the pattern's side below.
    if (prop.is_null()) return false;
    if (eq != nullptr) {
      if (eq->value.is_null()) return false;
      // Two lists or two maps take the three-valued comparison, and only a definite True passes.
      // In Cypher [1, null] against [1, 2] is unknown, so it must count as no match here.
      const bool structured = (prop.is_list() && eq->value.is_list()) || (prop.is_map() && eq->value.is_map());
      const bool equal = structured ? value_equals_ternary(prop, eq->value) == tovlex::Truth::True
                                    : value_equals_coerced(prop, eq->value);
      if (!equal) return false;
    } else if (!in->values.contains(prop)) {
      return false;
    }
  }
  return true;
}

// Whether every inline condition is an equality with a value or an IN list, which the walk
// judges as written above.
bool equalities_only(const NodePattern& pattern) {
  // A pattern without properties qualifies, so a caller that gets false knows the property map is
  // present and may dereference it.
  if (!pattern.properties) return true;
  for (const auto& [key, condition] : *pattern.properties) {
    if (condition.as<PropertyMatcher::Equals>() == nullptr && condition.as<PropertyMatcher::In>() == nullptr) {
      return false;
    }
  }
  return true;
}

// Whether a condition needs the row (a variable, another node's property, an expression).
bool reads_row(const NodePattern& pattern) {
  if (!pattern.properties) return false;
  for (const auto& [key, condition] : *pattern.properties) {
    if (condition.as<PropertyMatcher::EqualsVar>() != nullptr || condition.as<PropertyMatcher::EqualsNodeProp>() != nullptr ||
        condition.as<PropertyMatcher::EqualsExpr>() != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace

// This checks the shape and the names only. It does not check that exactly one end is bound;
// walk_one_hop and one_hop_far_end each do that themselves.
bool one_hop_walk_applies(const std::vector<PatternElement>& elements, const ResultRow& row) {
  if (elements.size() != 3) return false;
  const NodePattern* left = elements[0].node();
  const EdgePattern* edge = elements[1].edge();
  const NodePattern* right = elements[2].node();
  if (left == nullptr || edge == nullptr || right == nullptr || edge->var_length) return false;
  if (edge->properties || edge->edge_filter || has_row_dependent_properties(elements)) return false;
  if (edge->variable) {
    const std::string& v = *edge->variable;
    // The relationship's name must be new to the row in every form. A name already bound would
    // restrict the pattern to that one relationship, and the walk never compares against it.
    if (row.edge_binding(v) != nullptr || row.projected_value(v) != nullptr || row.node_binding(v) ||
        row.path_binding(v) != nullptr) {
      return false;
    }
  }
  for (const NodePattern* n : {left, right}) {
    // A name held as a plain value but not as a node, such as the null an OPTIONAL MATCH leaves
    // behind, is not free. Treating it as unbound would let the walk reach any neighbour.
    if (n->variable && !row.node_binding(*n->variable) && row.projected_value(*n->variable) != nullptr) {
      return false;
    }
  }
  return true;
}

const NodePattern* one_hop_far_end(const std::vector<PatternElement>& elements, const ResultRow& row) {
  if (!one_hop_walk_applies(elements, row)) return nullptr;
  const NodePattern& first = *elements[0].node();
  const NodePattern& last = *elements[2].node();
  const auto bound = [&](const NodePattern& n) { return n.variable && row.node_binding(*n.variable); };
  // Equal flags cover both refused cases: two bound ends and none. The flag is whether a binding
  // exists, so node 0 counts as bound.
  if (bound(first) == bound(last)) return nullptr;
  const NodePattern& far = bound(first) ? last : first;
  return reads_row(far) ? nullptr : &far;
}

std::optional<OneHopWalk> walk_one_hop(const CypherExecutor& exec, const std::vector<PatternElement>& elements,
                                       const ResultRow& row, FunctionRef<bool(const OneHopMatch&)> visit,
                                       const NodeSlotSet* far_nodes, std::uint64_t* reached) {
  if (!one_hop_walk_applies(elements, row)) return std::nullopt;
  const NodePattern& first = *elements[0].node();
  const EdgePattern& edge = *elements[1].edge();
  const NodePattern& last = *elements[2].node();
  auto bound = [&](const NodePattern& n) -> std::optional<std::uint32_t> {
    return n.variable ? row.node_binding(*n.variable) : std::nullopt;
  };
  const std::optional<std::uint32_t> first_bound = bound(first);
  const std::optional<std::uint32_t> last_bound = bound(last);
  if (first_bound.has_value() == last_bound.has_value()) return std::nullopt;
  // The walk may run against the written order of the pattern. Everything below that depends on
  // direction or on which end is which goes by this flag.
  const bool from_first = first_bound.has_value();
  const std::uint32_t start = from_first ? *first_bound : *last_bound;
  const NodePattern& neighbour = from_first ? last : first;
  const DirGraph& g = exec.graph();
  NodeScanContext scan_ctx;
  scan_ctx.graph = &g;
  scan_ctx.params = &exec.params();
  {
    const NodePattern& at_start = from_first ? first : last;
    // Stays empty only when the start node's conditions read the row. Equalities and IN lists are
    // judged directly, other kinds by TargetPropertyTest.
    std::optional<bool> props;
    if (equalities_only(at_start)) {
      props = neighbour_properties_hold(g, at_start, start);
    } else if (!reads_row(at_start)) {
      props = TargetPropertyTest(scan_ctx, *at_start.properties).holds(start);
    }
    if (!props) return std::nullopt;
    // A start node that fails its own labels or properties settles the question: there are no
    // matches, so this is Done and not none, which would send the caller to the matcher.
    if (!node_labels_hold(g, at_start, start) || !*props) return OneHopWalk::Done;
  }

  std::vector<tovlex::Direction> dirs;
  switch (edge.direction) {
    case Direction::Outgoing:
      // For (a)-->(b) with only b bound, the walk starts at b and must follow its incoming
      // relationships to find a.
      dirs = {from_first ? tovlex::Direction::Outgoing : tovlex::Direction::Incoming};
      break;
    case Direction::Incoming:
      dirs = {from_first ? tovlex::Direction::Incoming : tovlex::Direction::Outgoing};
      break;
    case Direction::Both:
      dirs = {tovlex::Direction::Outgoing, tovlex::Direction::Incoming};
      break;
  }
  const bool both = dirs.size() == 2;
  // Ranges and text tests on the far end are judged as an expansion judges them, from the far
  // type's column store; conditions that read the row are left to the pattern matcher.
  std::optional<TargetPropertyTest> far_test;
  // A given set stands in for the far end's label and property tests. Both GaveUp returns here
  // come before any relationship is read, so the visitor has seen nothing and the caller can start
  // over without counting a match twice.
  if (far_nodes != nullptr) {
    if (reads_row(neighbour)) return OneHopWalk::GaveUp;
  } else if (!equalities_only(neighbour)) {
    if (reads_row(neighbour)) return OneHopWalk::GaveUp;
    far_test.emplace(scan_ctx, *neighbour.properties);
  }
  const EdgeTypeKeys types = edge_type_keys(edge);
  // With a single type the cursor is opened for that type. Otherwise it is opened untyped, and the
  // admits() test in the loop does the filtering.
  const bool one_type = types.kind == EdgeTypeKeys::Kind::One;
  PinGuard pin = g.backend.pin_reads();
  std::uint32_t step = 0;
  for (tovlex::Direction dir : dirs) {
    TypedEdgeCursor cursor =
        edges_directed_typed(g.backend, start, dir, one_type, one_type ? types.keys[0] : InternedKey());
    while (auto e = cursor.next()) {
      // Checked for each relationship met, before any filter, so a long walk that admits nothing
      // still notices the deadline.
      exec.check_deadline(step++);
      if (!types.admits(e->connection_type)) continue;
      // A self loop is met again walking the other way; an undirected pattern matches it once.
      if (both && dir == tovlex::Direction::Incoming && e->source == e->target) continue;
      const std::uint32_t t = dir == tovlex::Direction::Outgoing ? e->target : e->source;
      // Counted after the type and self-loop filters but before the node tests. Two relationships
      // to the same neighbour add 2.
      if (reached != nullptr) ++*reached;
      if (far_nodes != nullptr) {
        if (!far_nodes->holds(t)) continue;
        if (!visit(OneHopMatch{*e, t, &neighbour})) return OneHopWalk::Stopped;
        continue;
      }
      if (!node_labels_hold(g, neighbour, t)) continue;
      if (far_test) {
        if (!far_test->holds(t)) continue;
        if (!visit(OneHopMatch{*e, t, &neighbour})) return OneHopWalk::Stopped;
        continue;
      }
      const std::optional<bool> props = neighbour_properties_hold(g, neighbour, t);
      if (!props) return OneHopWalk::GaveUp;
      if (!*props) continue;
      if (!visit(OneHopMatch{*e, t, &neighbour})) return OneHopWalk::Stopped;
    }
  }
  return OneHopWalk::Done;
}

// The elements must be the ones the match came from: the far pattern points into them, and the
// middle one is taken to be a relationship without a check. The near node needs no binding, as the
// row already has it.
void bind_one_hop_match(const CypherExecutor& exec, const std::vector<PatternElement>& elements,
                        const OneHopMatch& m, ResultRow& row) {
  if (m.far_pattern->variable) row.bind_node(*m.far_pattern->variable, m.far);
  if (const auto& name = elements[1].edge()->variable) {
    row.bind_edge(*name, EdgeBinding{capture_relationship_incarnation(exec.identity(), m.edge.edge), m.edge.source,
                                     m.edge.target, m.edge.edge});
  }
}

}  // namespace tovlex::cypher
