// EXISTS { patterns [WHERE ...] } for one binding row.
//
// The common shape, a bound node that must have a suitable neighbour, is answered by walking the
// bound node's relationships directly; every other shape runs the pattern matcher pattern by
// pattern and joins the matches with the row.
#include "engine/languages/cypher/executor/match_clause/exists_subquery.h"

#include <algorithm>

// First: its inline filter test names the storage-level truth type, which the executor header
// would otherwise shadow.
#include "engine/languages/cypher/executor/relationship_reads.h"

#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/constant_args.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/expression/subquery_memo.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

std::uint64_t group_of(const std::vector<std::uint64_t>& groups, std::size_t i) {
  return i < groups.size() ? groups[i] : 0;
}

// The neighbour's inline property conditions for node `t`: true, false, or none when a
// condition kind needs the general evaluation.
std::optional<bool> neighbour_properties_hold(const DirGraph& g, const NodePattern& pattern,
                                              std::uint32_t t) {
  if (!pattern.properties) return true;
  std::optional<NodeView> view = g.backend.node_view(t);
  for (const auto& [key, condition] : *pattern.properties) {
    const auto* eq = condition.as<PropertyMatcher::Equals>();
    const auto* in = condition.as<PropertyMatcher::In>();
    if (eq == nullptr && in == nullptr) return std::nullopt;
    if (!view) return false;
    const Value prop = node_property_with_aliases(*view, key, g);
    if (prop.is_null()) return false;
    if (eq != nullptr) {
      if (eq->value.is_null()) return false;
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

bool neighbour_labels_hold(const DirGraph& g, const NodePattern& pattern, std::uint32_t t) {
  if (pattern.alt_labels) {
    const auto& alts = *pattern.alt_labels;
    if (!std::any_of(alts.begin(), alts.end(),
                     [&](const std::string& l) { return g.node_has_label(t, InternedKey::from_name(l)); })) {
      return false;
    }
  } else if (pattern.node_type && !g.node_has_label(t, InternedKey::from_name(*pattern.node_type))) {
    return false;
  }
  return std::all_of(pattern.extra_labels.begin(), pattern.extra_labels.end(),
                     [&](const std::string& l) { return g.node_has_label(t, InternedKey::from_name(l)); });
}

// Whether the fused check below may walk `elements` for `row`: one hop between a node the row
// binds and one it does not, with no condition on the relationship itself. Besides the shapes
// the match's own single-hop walk takes, the bound node may carry labels and literal properties
// (tested on it once) and the relationship may be named for the WHERE to read.
bool fused_shape_applies(const std::vector<PatternElement>& elements, const ResultRow& row) {
  if (elements.size() != 3) return false;
  const NodePattern* left = elements[0].node();
  const EdgePattern* edge = elements[1].edge();
  const NodePattern* right = elements[2].node();
  if (left == nullptr || edge == nullptr || right == nullptr || edge->var_length) return false;
  if (edge->properties || edge->edge_filter || has_row_dependent_properties(elements)) return false;
  if (edge->variable) {
    const std::string& v = *edge->variable;
    if (row.edge_binding(v) != nullptr || row.projected_value(v) != nullptr || row.node_binding(v) ||
        row.path_binding(v) != nullptr) {
      return false;
    }
  }
  for (const NodePattern* n : {left, right}) {
    if (n->variable && !row.node_binding(*n->variable) && row.projected_value(*n->variable) != nullptr) {
      return false;
    }
  }
  return true;
}

// The fused single-hop check; none when it does not apply or gives up.
std::optional<bool> fused_exists(const CypherExecutor& exec, const Predicate::Exists& exists,
                                 const ResultRow& row) {
  if (exists.patterns.size() != 1) return std::nullopt;
  const auto& elements = exists.patterns[0].elements;
  if (!fused_shape_applies(elements, row)) return std::nullopt;
  const NodePattern& first = *elements[0].node();
  const EdgePattern& edge = *elements[1].edge();
  const NodePattern& last = *elements[2].node();
  const Predicate* where = exists.where_clause ? &exists.where_clause->get() : nullptr;
  // The shapes the plain walk used to answer keep its rule: an error on one match only means
  // that match does not qualify.
  const bool per_match_errors =
      !single_hop_fast_path_applies(elements, row) || (where != nullptr && edge.variable);
  auto bound = [&](const NodePattern& n) -> std::optional<std::uint32_t> {
    return n.variable ? row.node_binding(*n.variable) : std::nullopt;
  };
  const std::optional<std::uint32_t> first_bound = bound(first);
  const std::optional<std::uint32_t> last_bound = bound(last);
  if (first_bound.has_value() == last_bound.has_value()) return std::nullopt;
  const bool from_first = first_bound.has_value();
  const std::uint32_t start = from_first ? *first_bound : *last_bound;
  const NodePattern& neighbour = from_first ? last : first;
  const DirGraph& g = exec.graph();
  {
    const NodePattern& at_start = from_first ? first : last;
    if (!neighbour_labels_hold(g, at_start, start)) return false;
    const std::optional<bool> props = neighbour_properties_hold(g, at_start, start);
    if (!props) return std::nullopt;
    if (!*props) return false;
  }

  std::vector<tovlex::Direction> dirs;
  switch (edge.direction) {
    case Direction::Outgoing:
      dirs = {from_first ? tovlex::Direction::Outgoing : tovlex::Direction::Incoming};
      break;
    case Direction::Incoming:
      dirs = {from_first ? tovlex::Direction::Incoming : tovlex::Direction::Outgoing};
      break;
    case Direction::Both:
      dirs = {tovlex::Direction::Outgoing, tovlex::Direction::Incoming};
      break;
  }
  const EdgeTypeKeys types = edge_type_keys(edge);
  const bool one_type = types.kind == EdgeTypeKeys::Kind::One;
  PinGuard pin = g.backend.pin_reads();
  std::optional<ResultRow> eval_row;
  if (where != nullptr) eval_row = row;
  for (tovlex::Direction dir : dirs) {
    TypedEdgeCursor cursor =
        edges_directed_typed(g.backend, start, dir, one_type, one_type ? types.keys[0] : InternedKey());
    while (auto e = cursor.next()) {
      if (!types.admits(e->connection_type)) continue;
      const std::uint32_t t = dir == tovlex::Direction::Outgoing ? e->target : e->source;
      if (!neighbour_labels_hold(g, neighbour, t)) continue;
      const std::optional<bool> props = neighbour_properties_hold(g, neighbour, t);
      if (!props) return std::nullopt;
      if (!*props) continue;
      if (where == nullptr) return true;
      TOVLEX_CHECK(eval_row.has_value(), std::string(kExistsEvalRowInvariant));
      if (neighbour.variable) eval_row->bind_node(*neighbour.variable, t);
      if (edge.variable) {
        eval_row->bind_edge(*edge.variable,
                            EdgeBinding{capture_relationship_incarnation(exec.identity(), e->edge), e->source,
                                        e->target, e->edge});
      }
      if (!per_match_errors) {
        if (exec.evaluate_predicate(*where, *eval_row) == Truth(true)) return true;
        continue;
      }
      try {
        if (exec.evaluate_predicate(*where, *eval_row) == Truth(true)) return true;
      } catch (const EngineError& err) {
        if (is_limit_error(err)) throw;
      }
    }
  }
  return false;
}

bool general_exists(const CypherExecutor& exec, const Predicate::Exists& exists, const ResultRow& row) {
  const auto& patterns = exists.patterns;
  const auto& groups = exists.pattern_groups;
  const Predicate* where = exists.where_clause ? &exists.where_clause->get() : nullptr;

  bool tracking = false;
  std::optional<std::uint64_t> previous_group;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].elements.size() < 2) continue;
    if (previous_group && *previous_group == group_of(groups, i)) tracking = true;
    previous_group = group_of(groups, i);
  }

  bool single = patterns.size() == 1 && where == nullptr;
  if (single) {
    for (const PatternElement& e : patterns[0].elements) {
      if (const EdgePattern* r = e.edge(); r && r->variable) {
        const std::string& v = *r->variable;
        if (row.node_binding(v) || row.edge_binding(v) != nullptr || row.projected_value(v) != nullptr) {
          single = false;
        }
      } else if (const NodePattern* n = e.node(); n && n->variable) {
        if (!row.node_binding(*n->variable) && row.projected_value(*n->variable) != nullptr) single = false;
      }
    }
  }

  std::vector<ResultRow> partial{row};
  std::vector<std::vector<std::uint32_t>> used(1);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (partial.empty()) return false;
    if (tracking && i > 0 && group_of(groups, i) != group_of(groups, i - 1)) {
      for (auto& list : used) list.clear();
    }
    std::optional<std::vector<PatternElement>> substituted;
    if (has_row_dependent_properties(patterns[i].elements)) {
      substituted = substitute_row_pattern_properties(exec, patterns[i].elements, row);
    }
    const std::vector<PatternElement>& elements = substituted ? *substituted : patterns[i].elements;
    std::optional<NodeBindingList> seeded = prebind_pattern_variables(elements, row, &exec.graph());
    const NodeBindingList outer = seeded ? std::move(*seeded) : row_node_bindings(row);

    JoinMatcherSettings settings;
    if (single) settings.limit = 1;
    settings.outer_nodes = &outer;
    settings.ceiling_label = "EXISTS subquery expansion";
    MatchResult found = run_join_matcher(exec, settings, elements);
    if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));

    std::vector<ResultRow> next;
    std::vector<std::vector<std::uint32_t>> next_used;
    for (std::size_t p = 0; p < partial.size(); ++p) {
      for (auto& [match, list] : filter_agreeing_matches(found.matches, partial[p], used[p], tracking)) {
        ResultRow extended = partial[p];
        bind_match_into_row(exec, extended, *match, elements);
        next.push_back(std::move(extended));
        next_used.push_back(std::move(list));
      }
    }
    partial = std::move(next);
    used = std::move(next_used);
  }
  if (partial.empty()) return false;
  if (where == nullptr) return true;
  for (const ResultRow& r : partial) {
    try {
      if (exec.evaluate_predicate(*where, r) == Truth(true)) return true;
    } catch (const EngineError& e) {
      // An error on one joined row only means that row does not qualify; a limit ends the
      // statement.
      if (is_limit_error(e)) throw;
    }
  }
  return false;
}

}  // namespace

bool evaluate_exists_predicate(const CypherExecutor& exec, const Predicate::Exists& exists,
                               const ResultRow& row) {
  return remembered_exists(exec, exists, row, [&]() {
    if (std::optional<bool> fused = fused_exists(exec, exists, row)) return *fused;
    return general_exists(exec, exists, row);
  });
}

std::optional<std::string> filter_rows(const CypherExecutor& exec, std::vector<ResultRow>& rows,
                                       const Predicate& pred) {
  std::optional<std::string> remembered;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool keep = false;
    try {
      keep = exec.evaluate_predicate(pred, rows[i]) == Truth(true);
    } catch (const EngineError& e) {
      if (is_limit_error(e)) throw;
      if (!remembered && executor::is_fallback_user_error(e.message())) remembered = e.message();
    }
    if (!keep) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return remembered;
}

}  // namespace tovlex::cypher
