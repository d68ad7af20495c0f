/*
 * Supplies the steps by which pattern matches are joined to result rows. Before matching, nodes
 * the row already fixes are seeded into the matcher and property filters that read the row are
 * turned into constants. After matching, matches that contradict the row or reuse one of its
 * relationships are dropped, and the rest are written into new, extended or reused rows. The file
 * keeps no mutable state between calls: rows, matches and used-relationship lists belong to the
 * caller, and limits come from the executor. Row lists are searched by name, while reused rows
 * depend on the order of bindings.
 */
#include "engine/languages/cypher/executor/match_clause/match_binding.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/same_text.h"

namespace tovlex::cypher {

namespace {

// These are the three matcher kinds whose value comes from the row, and the same three that
// substitute_row_pattern_properties replaces. A further kind has to be added in both places, or it
// would reach the matcher with its value still unresolved.
bool is_row_dependent(const PropertyMatcher& m) {
  return m.as<PropertyMatcher::EqualsVar>() != nullptr ||
         m.as<PropertyMatcher::EqualsNodeProp>() != nullptr ||
         m.as<PropertyMatcher::EqualsExpr>() != nullptr;
}

bool map_has_row_dependent(const std::optional<PropertyMatcherMap>& props) {
  if (!props) return false;
  return std::any_of(props->begin(), props->end(),
                     [](const auto& entry) { return is_row_dependent(entry.second); });
}

// A projected value may hold a node in full or only a reference to it, and both give the same
// index. Null and every other kind give nullopt, which binding_agrees takes as a mismatch and
// prebind_pattern_variables as nothing to seed.
std::optional<std::uint32_t> projected_node_index(const Value& v) {
  if (v.is_node()) return v.as_node().id;
  if (v.is_node_ref()) return v.as_node_ref();
  return std::nullopt;
}

bool binds_name(const NodeBindingList& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == name; });
}

// A linear search keeps slots distinct and in first-seen order. Code that counts over the list
// relies on this: a relationship listed twice would be counted twice.
void push_slot(std::vector<std::uint32_t>& slots, std::uint32_t slot) {
  if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
}

// Whether an expression may refer to the variable: names it directly, or reaches it through the
// arguments, operands and list items walked here; any kind not walked is assumed to.
bool expression_mentions(const Expression& e, std::string_view name) {
  return std::visit(
      [&](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Expression::PropertyAccess>) {
          return k.variable == name;
        } else if constexpr (std::is_same_v<K, Expression::Variable>) {
          return k.name == name;
        } else if constexpr (std::is_same_v<K, Expression::Literal> ||
                             std::is_same_v<K, Expression::Star> ||
                             std::is_same_v<K, Expression::Parameter>) {
          return false;
        } else if constexpr (std::is_same_v<K, Expression::FunctionCall>) {
          return std::any_of(k.args.begin(), k.args.end(),
                             [&](const Expression& a) { return expression_mentions(a, name); });
        } else if constexpr (std::is_same_v<K, Expression::Add> ||
                             std::is_same_v<K, Expression::Subtract> ||
                             std::is_same_v<K, Expression::Multiply> ||
                             std::is_same_v<K, Expression::Divide> ||
                             std::is_same_v<K, Expression::Modulo> ||
                             std::is_same_v<K, Expression::Concat>) {
          return expression_mentions(*k.left, name) || expression_mentions(*k.right, name);
        } else if constexpr (std::is_same_v<K, Expression::Negate>) {
          return expression_mentions(*k.operand, name);
        } else if constexpr (std::is_same_v<K, Expression::ListLiteral>) {
          return std::any_of(k.items.begin(), k.items.end(),
                             [&](const Expression& a) { return expression_mentions(a, name); });
        } else {
          return true;
        }
      },
      e.kind);
}

}  // namespace

// ---- agreement and binding ----------------------------------------------------------------------

namespace {

// What a row binds under one name, in each of the forms a match binding is checked against.
struct RowNameBindings {
  // A view, not a copy: the text it points at must outlive this struct. In for_each_agreeing_match
  // that text is a binding name of the first match, which lives as long as the list of matches.
  std::string_view name;
  std::optional<std::uint32_t> node;
  const EdgeBinding* edge = nullptr;
  const PathBinding* path = nullptr;
  const Value* projected = nullptr;
};

// The kind of a match binding, as binding_agrees tells them apart.
enum class BindingForm : std::uint8_t { Node, Edge, Path, Other };

BindingForm form_of(const MatchBinding& b) {
  if (b.node_index()) return BindingForm::Node;
  if (b.edge() != nullptr) return BindingForm::Edge;
  if (b.path() != nullptr) return BindingForm::Path;
  return BindingForm::Other;
}

// What the row binds under `name`, in the forms binding_agrees reads for a binding of `form`.
RowNameBindings look_up_row_name(const ResultRow& row, std::string_view name, BindingForm form) {
  // A node binding settles the question alone, so the other fields stay empty once one is found.
  // The relationship and path are looked up only for the form asked for, which makes the result
  // valid for match bindings of that form and no other.
  RowNameBindings out;
  out.name = name;
  out.node = row.node_binding(name);
  if (out.node) return out;
  out.projected = row.projected_value(name);
  if (form == BindingForm::Edge) out.edge = row.edge_binding(name);
  if (form == BindingForm::Path) out.path = row.path_binding(name);
  return out;
}

// Whether the match binding `b` agrees with what the row binds under its name.
bool binding_agrees(const RowNameBindings& bound, const MatchBinding& b) {
  const std::optional<std::uint32_t> node = b.node_index();
  // Where the row has a node under the name, only the same node agrees; a relationship or a path
  // under that name is refused here because `node` is then empty.
  if (bound.node) return node && *node == *bound.node;
  if (node) {
    // With no projected value either, the name is free and the match may bind it to whatever node
    // it found. A projected value must be that very node: a projected null or number refuses the
    // match.
    if (const Value* v = bound.projected) {
      const std::optional<std::uint32_t> projected = projected_node_index(*v);
      if (!projected || *projected != *node) return false;
    }
    return true;
  }
  if (const auto* e = b.edge()) {
    // The row's own relationship binding is asked before a projected value. Identity is the
    // relationship's id alone, so the order in which a hop walked the two ends does not matter.
    if (bound.edge != nullptr) return bound.edge->edge == e->edge;
    if (const Value* v = bound.projected) return v->is_relationship() && v->as_rel().id == e->edge;
    return true;
  }
  if (const auto* p = b.path()) {
    // Paths agree when they take the same relationships in the same order: steps 4, 9 agree with
    // 4, 9 but not with 9, 4 or with 4 alone. The lengths are compared first, so the indexing
    // below stays in range.
    if (const PathBinding* on_row = bound.path) {
      if (on_row->steps.size() != p->steps.size()) return false;
      for (std::size_t i = 0; i < p->steps.size(); ++i) {
        if (on_row->steps[i].edge != p->steps[i].edge) return false;
      }
    } else if (const Value* v = bound.projected) {
      // A projected path is compared as a list of relationships, element by element; one item of
      // another kind is enough to refuse the match.
      if (!v->is_list()) return false;
      const ValueList& items = v->as_list();
      if (items.size() != p->steps.size()) return false;
      for (std::size_t i = 0; i < p->steps.size(); ++i) {
        const Value& item = items[i];
        if (!item.is_relationship() || item.as_rel().id != p->steps[i].edge) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool row_agrees_with_pattern(const ResultRow& row,
                             const std::vector<std::pair<std::string, MatchBinding>>& bindings) {
  for (const auto& [name, b] : bindings) {
    if (!binding_agrees(look_up_row_name(row, name, form_of(b)), b)) return false;
  }
  return true;
}

void bind_match_into_row(const CypherExecutor& exec, ResultRow& row, const PatternMatch& match,
                         const std::vector<PatternElement>& elements, bool with_fixed_path,
                         bool with_anonymous_paths) {
  const RelationshipIdentity* identity = exec.identity();
  // Steps of a fixed path arrive apart from the named bindings and go under the name derived from
  // the elements. One step is one hop here, so the step count serves as the hop count, where a
  // variable-length binding below hands over its own.
  if (match.path_steps && with_fixed_path) {
    const auto& steps = match.path_steps->steps;
    row.bind_path(fixed_path_name(elements),
                  PathBinding{steps, capture_relationship_incarnations(identity, steps), steps.size(),
                              match.path_steps->start, false});
  }
  for (const auto& [name, b] : match.bindings) {
    if (auto node = b.node_index()) {
      row.bind_node(name, *node);
    } else if (const auto* e = b.edge()) {
      row.bind_edge(name, EdgeBinding{capture_relationship_incarnation(identity, e->edge), e->source,
                                      e->target, e->edge});
    } else if (const auto* p = b.path()) {
      if (!with_anonymous_paths && is_anonymous_path_name(name)) continue;
      row.bind_path(name, PathBinding{p->steps, capture_relationship_incarnations(identity, p->steps),
                                      p->hops, p->start, true});
    }
  }
}

// Tells whether a pattern is one plain hop that can be walked without the general matcher. Each
// test below turns away something that would need more than the walk and the row's node bindings,
// and a false answer only means the pattern goes another way.
bool single_hop_fast_path_applies(const std::vector<PatternElement>& elements, const ResultRow& row) {
  if (elements.size() != 3) return false;
  const NodePattern* left = elements[0].node();
  const EdgePattern* edge = elements[1].edge();
  const NodePattern* right = elements[2].node();
  if (left == nullptr || edge == nullptr || right == nullptr || edge->var_length) return false;
  // The fast walk reads neither a property map nor a condition moved into the relationship.
  if (edge->properties || edge->edge_filter) return false;
  // A relationship the row already holds, bound or projected, narrows the hop to that one
  // relationship, so such a pattern is turned away.
  if (edge->variable &&
      (row.edge_binding(*edge->variable) != nullptr || row.projected_value(*edge->variable) != nullptr)) {
    return false;
  }
  for (const NodePattern* n : {left, right}) {
    if (map_has_row_dependent(n->properties)) return false;
  }
  for (const NodePattern* n : {left, right}) {
    if (!n->variable) continue;
    if (row.node_binding(*n->variable)) {
      // A node bound in the row must come bare, since a label or property on it is a further
      // condition on that node. With `a` bound, (a)-[r]->(b) passes while (a:Person)-[r]->(b) does
      // not.
      if (n->properties || n->node_type || !n->extra_labels.empty() || n->alt_labels) return false;
    } else if (row.projected_value(*n->variable) != nullptr) {
      return false;
    }
  }
  return true;
}

// ---- seeding ------------------------------------------------------------------------------------

NodeBindingList row_node_bindings(const ResultRow& row) {
  NodeBindingList out;
  out.reserve(row.nodes.size());
  for (const auto& b : row.nodes) out.emplace_back(b.name, b.value);
  return out;
}

// Finds pattern nodes that the row determines without binding them as nodes: projected nodes, and
// the ends of relationships it already holds. Returns nullopt when there is nothing to add, so the
// row's own bindings serve; otherwise the list holds all of the row's nodes followed by the
// additions.
std::optional<NodeBindingList> prebind_pattern_variables(const std::vector<PatternElement>& elements,
                                                         const ResultRow& row,
                                                         const DirGraph* graph) {
  std::optional<NodeBindingList> copy;
  // The copy of the row's nodes is made at the first addition, so a row that adds nothing costs no
  // allocation.
  auto ensure = [&]() -> NodeBindingList& {
    if (!copy) copy = row_node_bindings(row);
    return *copy;
  };
  // Projected nodes go first because the undirected case further down reads `copy` to learn which
  // side of a relationship is known.
  if (!row.projected.empty()) {
    for (const PatternElement& e : elements) {
      const NodePattern* n = e.node();
      if (n == nullptr || !n->variable) continue;
      if (row.node_binding(*n->variable)) continue;
      const Value* v = row.projected_value(*n->variable);
      if (v == nullptr) continue;
      const std::optional<std::uint32_t> index = projected_node_index(*v);
      if (!index) continue;
      // A variable can stand at two positions of one pattern; it is added once.
      if (copy && binds_name(*copy, *n->variable)) continue;
      ensure().emplace_back(*n->variable, *index);
    }
  }
  // Ignores a position past the end, an unnamed node and a name that already has a node. An
  // earlier binding is kept even where this end differs from it; nothing is reported here, and the
  // conflict is left to matching.
  auto prebind = [&](std::size_t position, std::uint32_t node) {
    if (position >= elements.size()) return;
    const NodePattern* n = elements[position].node();
    if (n == nullptr || !n->variable) return;
    if (row.node_binding(*n->variable)) return;
    if (copy && binds_name(*copy, *n->variable)) return;
    ensure().emplace_back(*n->variable, node);
  };
  for (std::size_t k = 0; k < elements.size(); ++k) {
    const EdgePattern* edge = elements[k].edge();
    if (edge == nullptr || !edge->variable || edge->var_length) continue;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ends;
    if (const EdgeBinding* b = row.edge_binding(*edge->variable)) {
      // A binding records the ends in the order its hop walked them; the stored direction is
      // what the pattern's arrow is compared with.
      ends = graph != nullptr ? graph->backend.edge_endpoints(b->edge) : std::nullopt;
      // With no graph, or no endpoints found there, the ends recorded in the binding are used
      // instead.
      if (!ends) ends = std::make_pair(b->source, b->target);
    } else if (const Value* v = row.projected_value(*edge->variable); v && v->is_relationship()) {
      ends = std::make_pair(v->as_rel().start_id, v->as_rel().end_id);
    }
    if (!ends) continue;
    // For a relationship from 5 to 8 with 8 known on the left, the right node is seeded as 5. If
    // neither side is known, or the known node is not one of the ends, nothing is seeded. The pass
    // runs once from left to right, so nodes seeded by a later relationship do not help an earlier
    // one.
    if (edge->direction == Direction::Both) {
      // Either way round: where the node on one side is bound to one end, the node on the
      // other side is the other end.
      auto bound_at = [&](std::size_t position) -> std::optional<std::uint32_t> {
        const NodePattern* n = position < elements.size() ? elements[position].node() : nullptr;
        if (n == nullptr || !n->variable) return std::nullopt;
        if (const auto index = row.node_binding(*n->variable)) return index;
        if (copy) {
          for (const auto& [name, node] : *copy) {
            if (name == *n->variable) return node;
          }
        }
        return std::nullopt;
      };
      auto other_end = [&](std::uint32_t node) -> std::optional<std::uint32_t> {
        if (node == ends->first) return ends->second;
        if (node == ends->second) return ends->first;
        return std::nullopt;
      };
      if (const auto before = k > 0 ? bound_at(k - 1) : std::nullopt) {
        if (const auto after = other_end(*before)) prebind(k + 1, *after);
      } else if (const auto after_node = bound_at(k + 1)) {
        if (const auto before_node = other_end(*after_node); before_node && k > 0) prebind(k - 1, *before_node);
      }
      continue;
    }
    const bool out = edge->direction == Direction::Outgoing;
    // For (a)<-[r]-(b) with r stored from 5 to 8, the arrow points at `a`, so `a` gets 8 and `b`
    // gets 5. The test on k keeps the unsigned k - 1 from wrapping at the first element.
    if (k > 0) prebind(k - 1, out ? ends->first : ends->second);
    prebind(k + 1, out ? ends->second : ends->first);
  }
  return copy;
}

// Adds the anchors whose names are not bound yet. Returns nullopt when that leaves nothing to add,
// and the caller's list is then good as it stands; otherwise the result replaces that list, since
// it contains it.
std::optional<NodeBindingList> add_node_anchors(
    const std::vector<std::pair<std::string, std::uint32_t>>& anchors, const NodeBindingList& bindings) {
  if (anchors.empty()) return std::nullopt;
  std::optional<NodeBindingList> out;
  if (bindings.empty()) out.emplace();
  for (const auto& [name, node] : anchors) {
    // Chosen afresh on each turn so that an anchor added a moment ago is seen too: of two anchors
    // with the same name, the first wins.
    const NodeBindingList& current = out ? *out : bindings;
    if (binds_name(current, name)) continue;
    if (!out) out = bindings;
    out->emplace_back(name, node);
  }
  return out;
}

// Appends to `slots` without clearing it, so a caller that reuses the vector empties it first. In
// p = (a)-[r]->(b) relationship 7 comes both as a path step and as `r`; push_slot makes that a
// single 7.
void match_relationship_slots(const PatternMatch& match, std::vector<std::uint32_t>& slots) {
  if (match.path_steps) {
    for (const PathStep& s : match.path_steps->steps) push_slot(slots, s.edge);
  }
  for (const auto& [name, b] : match.bindings) {
    if (const auto* e = b.edge()) {
      push_slot(slots, e->edge);
    } else if (const auto* p = b.path()) {
      for (const PathStep& s : p->steps) push_slot(slots, s.edge);
    }
  }
}

// ---- rows of matches ---------------------------------------------------------------------------

namespace {

// The node, relationship and path bindings of `match`, counted.
struct MatchBindingCounts {
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::size_t paths = 0;
};
// Tests the kinds in the same order as bind_match_into_row and can leave out anonymous paths as it
// does, so that the room reserved fits what is then bound.
MatchBindingCounts match_binding_counts(const PatternMatch& match, bool with_anonymous_paths = true) {
  MatchBindingCounts counts;
  for (const auto& [name, b] : match.bindings) {
    if (b.node_index()) {
      ++counts.nodes;
    } else if (b.edge() != nullptr) {
      ++counts.edges;
    } else if (b.path() != nullptr && (with_anonymous_paths || !is_anonymous_path_name(name))) {
      ++counts.paths;
    }
  }
  return counts;
}

}  // namespace

ResultRow extended_row(const CypherExecutor& exec, const ResultRow& base, const PatternMatch& match,
                       const std::vector<PatternElement>& elements, bool with_fixed_path) {
  // Room for the new bindings up front, so that binding them does not move the copied row;
  // a kind the row and the match leave empty allocates nothing (one block less per row).
  const auto [nodes, edges, matched_paths] = match_binding_counts(match);
  // The fixed path is not among the match's bindings, so it is counted separately.
  const std::size_t paths = matched_paths + (match.path_steps && with_fixed_path ? 1 : 0);
  ResultRow extended;
  // Reserving has to come before the assignment: the base's entries are then copied into storage
  // that already has room for the rest. A base with 2 nodes and a match with 1 reserve 3.
  if (base.nodes.size() + nodes > 0) extended.nodes.reserve(base.nodes.size() + nodes);
  extended.nodes = base.nodes;
  if (base.edges.size() + edges > 0) extended.edges.reserve(base.edges.size() + edges);
  extended.edges = base.edges;
  if (base.paths.size() + paths > 0) extended.paths.reserve(base.paths.size() + paths);
  extended.paths = base.paths;
  extended.projected = base.projected;
  bind_match_into_row(exec, extended, match, elements, with_fixed_path);
  return extended;
}

// Counts the match alone, not what the row already holds, so it is meant for an empty row, as in
// rebind_row_to_match. The entry for a fixed path is not included.
void reserve_for_match(ResultRow& row, const PatternMatch& match, bool with_anonymous_paths) {
  const auto [nodes, edges, paths] = match_binding_counts(match, with_anonymous_paths);
  if (nodes > 0) row.nodes.reserve(nodes);
  if (edges > 0) row.edges.reserve(edges);
  if (paths > 0) row.paths.reserve(paths);
}

namespace {

// Whether `row` binds exactly the names a fresh row of `match` would, kind by kind and in the same
// order, with no projected value: what a loop's row looks like after the match before it of the
// same pattern. Only the values then differ.
bool row_has_layout_of(const ResultRow& row, const PatternMatch& match, bool with_fixed_path,
                       bool with_anonymous_paths) {
  if (!row.projected.empty()) return false;
  // A fixed path is not among the bindings walked below, so a row carrying one is rebuilt in full.
  if (match.path_steps && with_fixed_path) return false;
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::size_t paths = 0;
  for (const auto& [name, b] : match.bindings) {
    // One cursor for each kind, because the row keeps nodes, relationships and paths in separate
    // lists while the match mixes them in one.
    if (b.node_index()) {
      if (nodes >= row.nodes.size() || row.nodes[nodes].name != name) return false;
      ++nodes;
    } else if (b.edge() != nullptr) {
      if (edges >= row.edges.size() || row.edges[edges].name != name) return false;
      ++edges;
    } else if (b.path() != nullptr) {
      if (!with_anonymous_paths && is_anonymous_path_name(name)) continue;
      // An entry that is not a relationship list is refused even under the right name:
      // rebind_row_to_match overwrites steps, stamps, hops and start but leaves that flag as it
      // is.
      if (paths >= row.paths.size() || row.paths[paths].name != name || !row.paths[paths].value.relationship_list) {
        return false;
      }
      ++paths;
    }
  }
  // The row may hold nothing beyond the match's names. If it has nodes `a` and `b` and the match
  // binds only `a`, the count is 1 against 2, and reuse would leave a stale `b` behind.
  return nodes == row.nodes.size() && edges == row.edges.size() && paths == row.paths.size();
}

}  // namespace

void rebind_row_to_match(const CypherExecutor& exec, ResultRow& row, const PatternMatch& match,
                         const std::vector<PatternElement>& elements, bool with_fixed_path,
                         bool with_anonymous_paths) {
  if (row_has_layout_of(row, match, with_fixed_path, with_anonymous_paths)) {
    // The names stay where they are; no name is copied again.
    const RelationshipIdentity* identity = exec.identity();
    // These cursors must advance exactly as in row_has_layout_of, skipping the same anonymous
    // paths; otherwise values would land under the wrong names or past the end.
    std::size_t nodes = 0;
    std::size_t edges = 0;
    std::size_t paths = 0;
    for (const auto& [name, b] : match.bindings) {
      if (auto node = b.node_index()) {
        row.nodes[nodes++].value = *node;
      } else if (const auto* e = b.edge()) {
        row.edges[edges++].value =
            EdgeBinding{capture_relationship_incarnation(identity, e->edge), e->source, e->target, e->edge};
      } else if (const auto* p = b.path()) {
        if (!with_anonymous_paths && is_anonymous_path_name(name)) continue;
        // The steps go where the row's steps were, as bind_match_into_row would bind them.
        PathBinding& path = row.paths[paths++].value;
        // assign reuses the storage of the previous steps where it is large enough. The stamps
        // belong to these steps and are captured again with them.
        path.steps.assign(p->steps.begin(), p->steps.end());
        path.stamps = capture_relationship_incarnations(identity, p->steps);
        path.hops = p->hops;
        path.start = p->start;
      }
    }
    return;
  }
  // The layout differs, so the row is emptied, projected values included, and afterwards holds
  // this match alone.
  row.nodes.clear();
  row.edges.clear();
  row.paths.clear();
  row.projected.clear();
  reserve_for_match(row, match, with_anonymous_paths);
  bind_match_into_row(exec, row, match, elements, with_fixed_path, with_anonymous_paths);
}

// Makes the scratch row equal to `base` by assigning into its lists, so a loop can reuse their
// storage instead of building a row each time. The two must be different rows, since assign may
// not read from the container it is filling.
void reset_scratch_row(ResultRow& scratch, const ResultRow& base) {
  scratch.nodes.assign(base.nodes.begin(), base.nodes.end());
  scratch.edges.assign(base.edges.begin(), base.edges.end());
  scratch.paths.assign(base.paths.begin(), base.paths.end());
  scratch.projected.assign(base.projected.begin(), base.projected.end());
}

// Gives the `used` list that for_each_agreeing_match tests against: named relationships first,
// then path steps, each once even if it appears in both. Projected relationships are not looked
// at.
std::vector<std::uint32_t> row_used_relationships(const ResultRow& row) {
  std::vector<std::uint32_t> used;
  auto push = [&](std::uint32_t e) {
    if (std::find(used.begin(), used.end(), e) == used.end()) used.push_back(e);
  };
  for (const auto& e : row.edges) push(e.value.edge);
  for (const auto& p : row.paths) {
    for (const PathStep& s : p.value.steps) push(s.edge);
  }
  return used;
}

// ---- row-dependent pattern properties -----------------------------------------------------------

bool has_row_dependent_properties(const std::vector<PatternElement>& elements) {
  for (const PatternElement& e : elements) {
    if (const NodePattern* n = e.node(); n && map_has_row_dependent(n->properties)) return true;
    if (const EdgePattern* r = e.edge(); r && map_has_row_dependent(r->properties)) return true;
  }
  return false;
}

bool has_row_dependent_properties(const NodePattern& node) {
  return map_has_row_dependent(node.properties);
}

// Tells whether pattern i has a property map that needs a name from an earlier pattern which this
// row does not supply yet, so its filters cannot be made constant from the row. For MATCH (a), (b
// {id: a.id}) and i = 1 the answer is true while the row lacks `a`, and false once it holds `a` in
// one of the four forms below.
bool maps_read_earlier_patterns(const std::vector<Pattern>& patterns, std::size_t i, const ResultRow& row) {
  if (i == 0 || !has_row_dependent_properties(patterns[i].elements)) return false;
  NameSet reads;
  collect_pattern_map_reads(patterns[i].elements, reads);
  NameSet earlier;
  for (std::size_t p = 0; p < i; ++p) {
    for (const PatternElement& e : patterns[p].elements) {
      if (const NodePattern* n = e.node(); n && n->variable) earlier.insert(*n->variable);
      if (const EdgePattern* r = e.edge(); r && r->variable) earlier.insert(*r->variable);
    }
  }
  return std::any_of(reads.begin(), reads.end(), [&](const std::string& name) {
    return earlier.contains(name) && !row.node_binding(name) && row.edge_binding(name) == nullptr &&
           row.path_binding(name) == nullptr && row.projected_value(name) == nullptr;
  });
}

std::vector<PatternElement> substitute_row_pattern_properties(const CypherExecutor& exec,
                                                              const std::vector<PatternElement>& elements,
                                                              const ResultRow& row) {
  // A row that supplies no value (an unknown name, a missing entry, null) leaves a filter that
  // matches nothing: null never equals anything, not even a missing property.
  auto bound = [](std::optional<Value> value) {
    if (!value || value->is_null()) return PropertyMatcher(PropertyMatcher::In{MembershipSet{}});
    return PropertyMatcher(PropertyMatcher::Equals{std::move(*value)});
  };
  // `var.prop`: a node bound in the row is read live; a projected map, node or node reference
  // gives its entry; a projected value of any other kind gives nothing. A name the row neither
  // binds to a node nor projects (a relationship, say) is read as the expression would read it.
  auto node_prop = [&](const PropertyMatcher::EqualsNodeProp& p) -> std::optional<Value> {
    if (row.node_binding(p.var)) return exec.evaluate_property_access(p.var, p.prop, row);
    const Value* projected = row.projected_value(p.var);
    if (projected == nullptr) return exec.evaluate_property_access(p.var, p.prop, row);
    if (projected->is_map()) {
      if (const Value* entry = projected->as_map()->get(p.prop)) return *entry;
      return std::nullopt;
    }
    if (projected->is_node() || projected->is_node_ref()) {
      return exec.evaluate_property_access(p.var, p.prop, row);
    }
    return std::nullopt;
  };
  // Works on a copy: the clause's pattern must keep its row-dependent matchers so that the next
  // row can be substituted in turn.
  std::vector<PatternElement> out = elements;
  auto substitute = [&](std::optional<PropertyMatcherMap>& props) {
    if (!props) return;
    for (auto& [key, m] : *props) {
      // `v`, `p` and `x` point into `m`, which each branch overwrites. This holds because the new
      // matcher is computed in full before the assignment, and the pointer is not read afterwards.
      if (const auto* v = m.as<PropertyMatcher::EqualsVar>()) {
        const Value* projected = row.projected_value(v->name);
        m = bound(projected != nullptr
                      ? *projected
                      : exec.evaluate_expression(Expression(Expression::Variable{v->name}), row));
      } else if (const auto* p = m.as<PropertyMatcher::EqualsNodeProp>()) {
        m = bound(node_prop(*p));
      } else if (const auto* x = m.as<PropertyMatcher::EqualsExpr>()) {
        m = bound(exec.evaluate_expression(x->expr, row));
      }
    }
  };
  for (PatternElement& e : out) {
    // Only property maps are rewritten; a condition moved into a relationship's edge_filter keeps
    // its form.
    if (NodePattern* n = e.node()) substitute(n->properties);
    if (EdgePattern* r = e.edge()) substitute(r->properties);
  }
  return out;
}

// ---- joins --------------------------------------------------------------------------------------

MatchResult run_join_matcher(const CypherExecutor& exec, const JoinMatcherSettings& settings,
                             const std::vector<PatternElement>& elements) {
  // The matcher keeps a pointer to the outer nodes, so the empty list used when the caller gives
  // none is static rather than a temporary.
  static const NodeBindingList kNone;
  PatternMatcher m;
  m.graph = &exec.graph();
  m.max_matches = settings.limit;
  if (settings.dedup_var) {
    m.distinct_var = settings.dedup_var;
    // Exclusions are passed on only along with a variable to deduplicate; without `dedup_var` the
    // settings' `excluded` has no effect.
    m.excluded_targets = settings.excluded;
  }
  m.deadline = exec.deadline;
  m.cancel = exec.cancel_flag();
  m.params = &exec.params();
  m.outer_nodes = settings.outer_nodes != nullptr ? settings.outer_nodes : &kNone;
  m.index_only = true;
  m.parallel = exec.parallel;
  m.notes = &exec;
  m.budget = exec.budget.get();
  // A work budget, when set, takes the place of the fixed row ceiling, so a query allowed more
  // work than that is not stopped by it.
  const bool has_budget = exec.budget && exec.budget->max_work_units;
  if (!has_budget) m.ceiling = std::make_pair(std::string(settings.ceiling_label), kRowSafetyCeiling);
  return m.run_with_retry(elements);
}

// The pointers returned refer into `matches`, which must stay alive and unmodified while they are
// used. The callback returns true each time, so the whole list is gone through.
std::vector<std::pair<const PatternMatch*, std::vector<std::uint32_t>>> filter_agreeing_matches(
    const std::vector<PatternMatch>& matches, const ResultRow& row,
    const std::vector<std::uint32_t>& used, bool track) {
  std::vector<std::pair<const PatternMatch*, std::vector<std::uint32_t>>> out;
  for_each_agreeing_match(matches, row, used, track,
                          [&](const PatternMatch& m, std::vector<std::uint32_t> list) {
                            out.emplace_back(&m, std::move(list));
                            return true;
                          });
  return out;
}

void for_each_agreeing_match(
    const std::vector<PatternMatch>& matches, const ResultRow& row,
    const std::vector<std::uint32_t>& used, bool track,
    FunctionRef<bool(const PatternMatch&, std::vector<std::uint32_t>)> fn, bool lists_needed) {
  // The matches of one run bind the same names in the same order: what the row binds under
  // them is looked up once, and a match whose names differ is checked on its own.
  // (A single match is checked directly.) A pattern binds a handful of names, so the look-ups
  // stay on the stack.
  absl::InlinedVector<RowNameBindings, 8> bound;
  absl::InlinedVector<BindingForm, 8> forms;
  // A single match leaves `bound` and `forms` empty, since preparing them pays only when several
  // matches share the look-ups.
  if (matches.size() > 1) {
    for (const auto& [name, b] : matches.front().bindings) {
      forms.push_back(form_of(b));
      bound.push_back(look_up_row_name(row, name, forms.back()));
    }
  }
  auto agrees = [&](const PatternMatch& m) {
    // Also the way a lone match is checked: its bindings outnumber the empty `bound`. One that
    // binds nothing passes both loops and agrees.
    if (m.bindings.size() != bound.size()) return row_agrees_with_pattern(row, m.bindings);
    // Names and forms are all compared before a prepared entry is used. An entry looked up for a
    // relationship has no path filled in, so reusing it for a path of the same name could take a
    // bound name for a free one.
    for (std::size_t i = 0; i < bound.size(); ++i) {
      const auto& [name, b] = m.bindings[i];
      if (!same_text(name, bound[i].name) || form_of(b) != forms[i]) {
        return row_agrees_with_pattern(row, m.bindings);
      }
    }
    for (std::size_t i = 0; i < bound.size(); ++i) {
      if (!binding_agrees(bound[i], m.bindings[i].second)) return false;
    }
    return true;
  };
  std::vector<std::uint32_t> slots;
  for (const PatternMatch& m : matches) {
    if (!agrees(m)) continue;
    if (!track) {
      // Without tracking, relationships may repeat and the callback gets an empty list. A false
      // from it ends the whole walk, here as in the calls below.
      if (!fn(m, std::vector<std::uint32_t>{})) return;
      continue;
    }
    slots.clear();
    match_relationship_slots(m, slots);
    // Within one MATCH a relationship may be taken only once. With 3 and 7 used, a match taking 7
    // is dropped, and one taking 9 passes on the list 3, 7, 9.
    const bool clash = std::any_of(slots.begin(), slots.end(), [&](std::uint32_t s) {
      return std::find(used.begin(), used.end(), s) != used.end();
    });
    if (clash) continue;
    // The clash test above has already run: leaving out the lists saves building them but does not
    // loosen the rule.
    if (!lists_needed) {
      if (!fn(m, std::vector<std::uint32_t>{})) return;
      continue;
    }
    // Starts from a copy because `used` is compared with every following match. The result has no
    // repeats as long as `used` has none, the match's slots being distinct and free of clashes.
    std::vector<std::uint32_t> list = used;
    list.insert(list.end(), slots.begin(), slots.end());
    if (!fn(m, std::move(list))) return;
  }
}

// A lone node is one element, so two or more mean the pattern has a relationship. With
// (a)-[r]->(b), (c) the count is 1 and the answer false: no relationship of one pattern can
// collide with that of another.
bool several_relationship_patterns(const std::vector<Pattern>& patterns) {
  return std::count_if(patterns.begin(), patterns.end(),
                       [](const Pattern& p) { return p.elements.size() >= 2; }) >= 2;
}

// Answers true when in doubt, like expression_mentions, so only a false can be built upon. The
// last branch reads `expr` and `pattern`, so a new predicate kind without those members fails to
// compile until it gets a branch of its own.
bool predicate_mentions_variable(const Predicate& pred, std::string_view name) {
  return std::visit(
      [&](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Predicate::And> || std::is_same_v<K, Predicate::Or> ||
                      std::is_same_v<K, Predicate::Xor>) {
          return predicate_mentions_variable(*k.left, name) ||
                 predicate_mentions_variable(*k.right, name);
        } else if constexpr (std::is_same_v<K, Predicate::Not>) {
          return predicate_mentions_variable(*k.operand, name);
        } else if constexpr (std::is_same_v<K, Predicate::IsNull> ||
                             std::is_same_v<K, Predicate::IsNotNull> ||
                             std::is_same_v<K, Predicate::InLiteralSet>) {
          return expression_mentions(k.expr, name);
        } else if constexpr (std::is_same_v<K, Predicate::In>) {
          return expression_mentions(k.expr, name) ||
                 std::any_of(k.list.begin(), k.list.end(),
                             [&](const Expression& e) { return expression_mentions(e, name); });
        } else if constexpr (std::is_same_v<K, Predicate::Exists>) {
          // The inner pattern is not searched; a mention is assumed.
          return true;
        } else if constexpr (std::is_same_v<K, Predicate::LabelCheck>) {
          return k.variable == name;
        } else if constexpr (std::is_same_v<K, Predicate::Comparison>) {
          return expression_mentions(k.left, name) || expression_mentions(k.right, name);
        } else if constexpr (std::is_same_v<K, Predicate::InExpression>) {
          return expression_mentions(k.expr, name) || expression_mentions(k.list_expr, name);
        } else {
          // StartsWith, EndsWith, Contains.
          return expression_mentions(k.expr, name) || expression_mentions(k.pattern, name);
        }
      },
      pred.kind);
}

// ---- budgets ------------------------------------------------------------------------------------

std::optional<std::uint64_t> effective_match_limit(const CypherExecutor& exec,
                                                   std::optional<std::uint64_t> hint) {
  // Asks for one match more than the budget so that an overrun can be told from an exact fit: a
  // budget of 100 gives 101, or 10 with a hint of 10. A budget at the type's maximum is left out
  // because adding 1 would wrap to 0.
  if (exec.budget && exec.budget->max_work_units &&
      *exec.budget->max_work_units < std::numeric_limits<std::uint64_t>::max()) {
    const std::uint64_t m1 = *exec.budget->max_work_units + 1;
    return hint ? std::min(m1, *hint) : m1;
  }
  return hint;
}

std::optional<std::string> check_procedure_budget(const CypherExecutor& exec, std::string_view name,
                                                  std::uint64_t count) {
  const std::string label = fmt::format("CALL {}", name);
  // A work budget replaces the row ceiling instead of adding to it. Reaching the limit is allowed:
  // with 100, a count of 100 passes and 101 gives a message. The message is returned, so acting on
  // it is up to the caller.
  if (exec.budget && exec.budget->max_work_units) {
    const std::uint64_t m = *exec.budget->max_work_units;
    if (count > m) return work_budget_exceeded_message(count, kUnitWorkUnits, label, m);
    return std::nullopt;
  }
  if (count > kRowSafetyCeiling) return safety_ceiling_message(count, kUnitRows, label);
  return std::nullopt;
}

// Meant to be called on each turn with a running step number; the deadline and the cancel flag are
// consulted only at the positions is_check_position picks, which keeps the cost per turn low.
void check_loop_limits(const CypherExecutor& exec, std::uint64_t step) {
  if (is_check_position(step)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
}

void check_matches_looked_at(const CypherExecutor& exec, std::uint64_t& looked, std::uint64_t matches) {
  const std::uint64_t before = looked;
  // The extra 1 counts the row itself, so a long run of rows without a match still moves towards
  // the next check.
  looked += matches + 1;
  // `looked` can jump over a check position, so the quotients are compared too. If the interval
  // were 1000, going from 990 to 1016 would change the quotient from 0 to 1 and trigger the check.
  if (is_check_position(before) || before / kCheckInterval != looked / kCheckInterval) {
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  }
}

}  // namespace tovlex::cypher
