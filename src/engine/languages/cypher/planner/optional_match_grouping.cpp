#include "engine/languages/cypher/planner/optional_match_grouping.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/planner/count_only_parts.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/weighed_projection.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

bool match_without_paths(const Clause& c) {
  if (const auto* m = c.as<Clause::Match>()) return m->clause.path_assignments.empty();
  if (const auto* m = c.as<Clause::OptionalMatch>()) return m->clause.path_assignments.empty();
  return false;
}

// The first projection after clauses[k] when only MATCH, OPTIONAL MATCH and WHERE clauses lie
// between.
std::optional<std::size_t> projection_after_matches(const std::vector<Clause>& clauses, std::size_t k) {
  for (std::size_t j = k + 1; j < clauses.size(); ++j) {
    const Clause& c = clauses[j];
    if (c.is<Clause::With>() || c.is<Clause::Return>()) return j;
    if (!match_without_paths(c) && !c.is<Clause::Where>()) return std::nullopt;
  }
  return std::nullopt;
}

// Whether the match walks two hops or more (or a walk of several): matched again for each copy
// of a row, it costs more than the grouping's one hash of each row; a single hop about as much.
bool walks_several_hops(const MatchClause& m) {
  std::size_t hops = 0;
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      const EdgePattern* r = e.edge();
      if (r == nullptr) continue;
      if (r->var_length && r->var_length->max >= 2) return true;
      ++hops;
    }
  }
  return hops >= 2;
}

// Whether the match walks three hops or more, a variable-length part counting its longest walk.
bool walks_far(const MatchClause& m) {
  std::uint64_t hops = 0;
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      const EdgePattern* r = e.edge();
      if (r == nullptr) continue;
      hops += r->var_length ? std::min<std::uint64_t>(r->var_length->max, 3) : 1;
    }
  }
  return hops >= 3;
}

// A row weight name the statement does not use yet.
std::string unused_row_weight_name(const CypherQuery& q) {
  const std::string text = debug_text(q);
  for (std::size_t n = 0;; ++n) {
    std::string name = row_weight_name(n);
    if (text.find(name) == std::string::npos) return name;
  }
}

// Whether the fused aggregate of OPTIONAL MATCH counts takes the one at clauses[k]: it counts
// each row's matches as the rows come, which a grouping before it would only stand in front of.
bool fused_optional_counts(const CypherQuery& q, std::size_t k, const PassContext& ctx) {
  if (ctx.disabled.contains("fuse_optional_match_aggregate")) return false;
  CypherQuery trial = q;
  fuse_optional_match_aggregate(trial, ctx);
  const MatchClause& optional = q.clauses[k].as<Clause::OptionalMatch>()->clause;
  return std::any_of(trial.clauses.begin(), trial.clauses.end(), [&](const Clause& c) {
    const auto* fused = c.as<Clause::FusedOptionalMatchAggregate>();
    return fused != nullptr && fused->match_clause == optional;
  });
}

// Whether the count of the parts no row is built for takes the statement.
bool counted_without_rows(const CypherQuery& q, const PassContext& ctx) {
  if (ctx.disabled.contains("weigh_count_only_parts")) return false;
  CypherQuery trial = q;
  weigh_count_only_parts(trial, ctx);
  return !(trial.clauses == q.clauses);
}

// A node read from clauses[k] on only as the property of whole grouping keys of the projection
// at clauses[j] (RETURN n.name AS k, ...): the grouping may keep that value in place of the
// node, folding the rows of nodes that share it. The projection groups by the same value and
// shows the form of its group's first row either way, and a node's property cannot fail.
bool read_as_key_properties_alone(const std::vector<Clause>& clauses, std::size_t k, std::size_t j,
                                  const std::string& name) {
  for (std::size_t i = k; i < clauses.size(); ++i) {
    if (i == j) continue;
    NameSet reads;
    add_clause_reads(clauses[i], reads);
    if (reads.contains(name)) return false;
  }
  const Clause& projection = clauses[j];
  if (const auto* w = projection.as<Clause::With>(); w != nullptr && w->clause.where_clause) {
    NameSet reads;
    collect_predicate_variables(w->clause.where_clause->predicate, reads);
    if (reads.contains(name)) return false;
  }
  bool keyed = false;
  for (const ReturnItem& item : projection_items(const_cast<Clause&>(projection))) {
    if (const auto* p = item.expression.as<E::PropertyAccess>(); p != nullptr && p->variable == name) {
      keyed = true;
      continue;
    }
    NameSet reads;
    collect_expression_variables(item.expression, reads);
    if (reads.contains(name)) return false;
  }
  return keyed;
}

// Whether keeping the values of the node's key properties in place of the node folds the rows
// of several nodes into one: the graph counts the distinct values of each among the nodes of the
// node's label, and all of them together take at most half as many values as there are nodes.
// Values that seldom repeat would only be hashed once more.
bool values_fold_nodes(const std::vector<Clause>& clauses, std::size_t k, std::size_t j, const std::string& name,
                       const PlanningGraphView& graph) {
  std::optional<std::string> label;
  for (std::size_t i = 0; i < k && !label; ++i) {
    const MatchClause* m = nullptr;
    if (const auto* x = clauses[i].as<Clause::Match>()) m = &x->clause;
    if (const auto* x = clauses[i].as<Clause::OptionalMatch>()) m = &x->clause;
    if (m == nullptr) continue;
    for (const Pattern& p : m->patterns) {
      for (const PatternElement& e : p.elements) {
        const NodePattern* n = e.node();
        if (n != nullptr && n->variable == name && n->node_type) label = *n->node_type;
      }
    }
  }
  if (!label) return false;
  const std::uint64_t nodes = graph.nodes_in_type(*label);
  std::uint64_t values = 1;
  NameSet seen;
  for (const ReturnItem& item : projection_items(const_cast<Clause&>(clauses[j]))) {
    const auto* p = item.expression.as<E::PropertyAccess>();
    if (p == nullptr || p->variable != name || !seen.insert(p->property).second) continue;
    const std::optional<std::uint64_t> distinct = graph.distinct_values(*label, p->property);
    // Missing values make one more group.
    if (!distinct) return false;
    values *= *distinct + 1;
    if (values > nodes) return false;
  }
  return values * 2 <= nodes;
}

// The hidden name under which a grouping carries the value of a projection's key.
std::string unused_key_name(const CypherQuery& q, std::size_t& next) {
  const std::string text = debug_text(q);
  for (;; ++next) {
    std::string name = "__group_key_" + std::to_string(next);
    if (text.find(name) == std::string::npos) return name;
  }
}

// The label of a node pattern's node, when it names exactly one.
std::optional<std::string> single_label(const NodePattern& n) {
  if (!n.node_type || !n.extra_labels.empty() || n.alt_labels || !n.label_params.empty()) {
    return std::nullopt;
  }
  return n.node_type;
}

// The relationship names of the later MATCH at clauses[k] (one pattern) that nothing reads
// are dropped: named once, bound by no clause before it, read neither by its WHERE, its
// property maps nor any clause after it. An anonymous relationship is still one the match
// never uses twice, so the matches stay those of the named ones; such a pattern of one or two
// hops from a bound node is then walked without the matcher (see closing_hop.h).
void drop_unread_relationship_names(std::vector<Clause>& clauses, std::size_t k, const NameSet& scope) {
  auto* later = clauses[k].as<Clause::Match>();
  if (later == nullptr || later->clause.patterns.size() != 1) return;
  NameSet reads;
  for (std::size_t i = k + 1; i < clauses.size(); ++i) add_clause_reads(clauses[i], reads);
  if (later->clause.where_clause) collect_predicate_variables(later->clause.where_clause->predicate, reads);
  std::vector<PatternElement>& elements = later->clause.patterns[0].elements;
  collect_pattern_map_reads(elements, reads);
  for (PatternElement& e : elements) {
    EdgePattern* r = e.edge();
    if (r == nullptr || !r->variable || scope.contains(*r->variable) || reads.contains(*r->variable)) continue;
    const std::string name = *r->variable;
    const auto named = std::count_if(elements.begin(), elements.end(), [&](const PatternElement& x) {
      const NodePattern* n = x.node();
      const EdgePattern* q = x.edge();
      return (n != nullptr && n->variable == name) || (q != nullptr && q->variable == name);
    });
    if (named == 1) r->variable.reset();
  }
}

// Whether the closing walk takes the pattern of one or two hops: anonymous relationships of one
// type each, fixed length, without property maps, filters or type parameters, and property maps
// of its nodes that read no row value.
bool walked_without_the_matcher(const std::vector<PatternElement>& elements) {
  if (elements.size() != 3 && elements.size() != 5) return false;
  for (const PatternElement& e : elements) {
    if (const NodePattern* n = e.node(); n != nullptr && !n->label_params.empty()) return false;
    const EdgePattern* r = e.edge();
    if (r == nullptr) continue;
    const bool one_type = r->connection_types ? r->connection_types->size() == 1 : r->connection_type.has_value();
    if (r->variable || r->var_length || (r->properties && !r->properties->empty()) || r->edge_filter ||
        !r->type_params.empty() || !one_type) {
      return false;
    }
  }
  NameSet map_reads;
  collect_pattern_map_reads(elements, map_reads);
  return map_reads.empty();
}

// Grouped, the rows before the later MATCH at clauses[k] start its walk from distinct nodes, but
// a walk of several hops from them still passes through the same middle nodes from many rows.
// Its unread relationship names are dropped first; a pattern the closing walk then takes keeps
// its form (that walk keeps its runs per middle node already).
// Where its first hop leads to a new node of a label with no more nodes than the hop's
// relationships (where the graph has counted them, else the nodes of the start's label, each
// start taking one at least), the pattern is split there into the hop and the
// rest from the middle node, two patterns of the one clause: the rest is then matched once per
// middle node and remembered across the rows, and a match still never uses one relationship
// twice (the clause's patterns share that rule). Left as it is where the middle node is
// anonymous, the rest reads a row value in its property maps, binds a name the rows bind, or
// walks a variable length, where the statement writes, and where the labels are not known.
void lighten_later_match(CypherQuery& q, std::size_t k, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  auto* later = clauses[k].as<Clause::Match>();
  if (later == nullptr || later->clause.patterns.size() != 1 || ctx.written_before) return;
  if (std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return statement_mutates(c); })) {
    return;
  }
  NameSet scope;
  for (std::size_t i = 0; i < k; ++i) update_scope_after_clause(scope, clauses[i]);
  drop_unread_relationship_names(clauses, k, scope);
  const std::vector<PatternElement>& elements = later->clause.patterns[0].elements;
  if (elements.size() < 5 || walked_without_the_matcher(elements)) return;
  for (const PatternElement& e : elements) {
    if (const EdgePattern* r = e.edge(); r != nullptr && r->var_length) return;
  }
  const NodePattern* start = elements[0].node();
  const EdgePattern* hop = elements[1].edge();
  const NodePattern* middle = elements[2].node();
  if (start == nullptr || hop == nullptr || middle == nullptr || !start->variable ||
      !scope.contains(*start->variable) || !middle->variable) {
    return;
  }
  NameSet taken = scope;
  if (hop->variable) taken.insert(*hop->variable);
  const std::vector<PatternElement> rest(elements.begin() + 2, elements.end());
  for (const PatternElement& e : rest) {
    const std::optional<std::string>* name = nullptr;
    if (const NodePattern* n = e.node()) name = &n->variable;
    if (const EdgePattern* r = e.edge()) name = &r->variable;
    if (name != nullptr && name->has_value() && taken.contains(**name)) return;
  }
  NameSet map_reads;
  collect_pattern_map_reads(rest, map_reads);
  if (!map_reads.empty()) return;
  // How often the first hop reaches each middle node, over all the nodes it may start from.
  const std::optional<std::string> middle_label = single_label(*middle);
  if (!middle_label || !hop->connection_type || hop->connection_types) return;
  const std::uint64_t middles = ctx.graph.nodes_in_type(*middle_label);
  // The hop's relationships where the graph has counted them, else (each start taking at least
  // one) the nodes it may start from.
  std::uint64_t reached = 0;
  if (auto counts = ctx.graph.cached_relationship_counts()) {
    if (auto it = counts->find(*hop->connection_type); it != counts->end()) reached = it->second;
  }
  if (reached == 0) {
    std::optional<std::string> start_label = single_label(*start);
    for (std::size_t i = 0; i < k && !start_label; ++i) {
      const MatchClause* m = match_clause_of(clauses[i]);
      if (m == nullptr) continue;
      for (const Pattern& p : m->patterns) {
        for (const PatternElement& e : p.elements) {
          const NodePattern* n = e.node();
          if (n != nullptr && n->variable == start->variable && !start_label) start_label = single_label(*n);
        }
      }
    }
    if (start_label) reached = ctx.graph.nodes_in_type(*start_label);
  }
  if (middles == 0 || reached < middles) return;
  std::vector<Pattern> split;
  split.push_back(Pattern{std::vector<PatternElement>(elements.begin(), elements.begin() + 3)});
  split.push_back(Pattern{rest});
  later->clause.patterns = std::move(split);
}

// Groups the rows before the OPTIONAL MATCH at clauses[k]; true when it did.
bool group_rows_before(CypherQuery& q, std::size_t k, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  // The rows come from the matches at the statement's start, which bind only nodes and
  // relationships (and lists of them for variable-length ones).
  if (k == 0 || !clauses[0].is<Clause::Match>()) return false;
  for (std::size_t i = 0; i < k; ++i) {
    if (!match_without_paths(clauses[i]) && !clauses[i].is<Clause::Where>()) return false;
  }
  if (!match_without_paths(clauses[k])) return false;
  // A single hop matched again for each copy costs about what the grouping's hash does, unless
  // the rows before it come from a walk of three hops or more: they then repeat the nodes the
  // hop starts from many times over, and the grouping also spares the projection those copies.
  if (!walks_several_hops(*match_clause_of(clauses[k])) &&
      !std::any_of(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(k), [](const Clause& c) {
        const auto* m = c.as<Clause::Match>();
        return m != nullptr && walks_far(m->clause);
      })) {
    return false;
  }
  const std::optional<std::size_t> j = projection_after_matches(clauses, k);
  if (!j) return false;
  const std::optional<WeighedProjection> consumer = weighed_projection_at(clauses, *j);
  if (!consumer) return false;
  if (clauses_may_vary(clauses, 0, clauses.size())) return false;
  NameSet scope;
  NameSet entities;
  for (std::size_t i = 0; i < k; ++i) {
    update_scope_after_clause(scope, clauses[i]);
    follow_entity_names(clauses[i], entities);
  }
  NameSet read_after;
  for (std::size_t i = k; i < clauses.size(); ++i) add_clause_reads(clauses[i], read_after);
  // An OPTIONAL MATCH that binds nothing read after it is counted per row where it stands.
  NameSet bound_here;
  collect_clause_bound_variables(clauses[k], bound_here);
  NameSet read_later;
  for (std::size_t i = k + 1; i < clauses.size(); ++i) add_clause_reads(clauses[i], read_later);
  bool binds_read = false;
  for (const std::string& name : bound_here) binds_read = binds_read || (!scope.contains(name) && read_later.contains(name));
  if (!binds_read) return false;
  NameSet nodes;
  for (std::size_t i = 0; i < k; ++i) {
    const auto* m = clauses[i].as<Clause::Match>();
    const auto* o = clauses[i].as<Clause::OptionalMatch>();
    const MatchClause* clause = m != nullptr ? &m->clause : (o != nullptr ? &o->clause : nullptr);
    if (clause == nullptr) continue;
    for (const Pattern& p : clause->patterns) {
      for (const PatternElement& e : p.elements) {
        if (const NodePattern* n = e.node(); n != nullptr && n->variable) nodes.insert(*n->variable);
      }
    }
  }
  std::vector<ReturnItem> kept;
  std::size_t kept_nodes = 0;
  std::size_t dropped_nodes = 0;
  // The nodes kept as the values of the projection's keys, and the hidden names of the values.
  std::vector<std::string> valued;
  for (const std::string& name : scope) {
    if (!read_after.contains(name)) {
      dropped_nodes += nodes.contains(name) ? 1 : 0;
      continue;
    }
    if (!entities.contains(name) || is_row_weight_name(name)) return false;
    if (nodes.contains(name) && read_as_key_properties_alone(clauses, k, *j, name) &&
        values_fold_nodes(clauses, k, *j, name, ctx.graph)) {
      ++dropped_nodes;
      valued.push_back(name);
      continue;
    }
    kept_nodes += nodes.contains(name) ? 1 : 0;
    kept.push_back(ReturnItem{E(E::Variable{name}), std::nullopt});
  }
  // Without weights to count by, the rows of a repeat matter only where a value stands for its
  // nodes, before aggregates: a grouping of nodes alone, or one before a DISTINCT projection, is
  // the DISTINCT pushed up to the match (which keeps the first match per key there).
  if (!consumer->weights_matter) {
    const std::vector<ReturnItem>& projected = projection_items(clauses[*j]);
    const bool aggregates = std::any_of(projected.begin(), projected.end(), [](const ReturnItem& item) {
      return executor::expression_contains_aggregate(item.expression);
    });
    if (valued.empty() || !aggregates) return false;
  }
  // Where the rows leave behind fewer nodes than they keep, they seldom repeat what is kept (a
  // node one hop from a kept one is often the only one); without keys a grouping gives a row even
  // for no rows at all.
  if (dropped_nodes == 0 || dropped_nodes < kept_nodes || (kept.empty() && valued.empty()) ||
      (clauses[k].is<Clause::OptionalMatch>() && fused_optional_counts(q, k, ctx))) {
    return false;
  }
  // The key items of the projection read the values the grouping carries.
  std::size_t next_key = 0;
  std::vector<ReturnItem>& items = projection_items(clauses[*j]);
  for (ReturnItem& item : items) {
    const auto* p = item.expression.as<E::PropertyAccess>();
    if (p == nullptr || std::find(valued.begin(), valued.end(), p->variable) == valued.end()) continue;
    const std::string key = unused_key_name(q, next_key);
    ++next_key;
    kept.push_back(ReturnItem{item.expression, key});
    if (!item.alias) item.alias = expression_to_text(item.expression);
    item.expression = E(E::Variable{key});
  }
  WithClause grouping;
  grouping.items = std::move(kept);
  std::optional<std::string> weight;
  if (consumer->weights_matter) {
    weight = unused_row_weight_name(q);
    grouping.items.push_back(ReturnItem{E(E::FunctionCall{"count", {E(E::Star{})}, false}), *weight});
  } else {
    grouping.distinct = true;
  }
  clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(k), Clause(Clause::With{std::move(grouping)}));
  if (weight) weigh_projection(clauses, *j + 1, *consumer, E(E::Variable{*weight}));
  return true;
}

}  // namespace

void group_rows_before_optional_match(CypherQuery& q, const PassContext& ctx) {
  // A subquery body's imports stay readable after a WITH; a grouping would hide them.
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  // The first OPTIONAL MATCH after the opening matches: grouped once, the ones after it see the
  // groups.
  for (std::size_t k = 1; k < q.clauses.size(); ++k) {
    ctx.limits.check_at(k);
    if (q.clauses[k].is<Clause::OptionalMatch>()) {
      group_rows_before(q, k, ctx);
      return;
    }
  }
  // With none, the first MATCH after the opening one: its matches repeat for every copy of a
  // row just as an OPTIONAL MATCH's do, the copies giving no rows where the group gives none.
  // A statement whose parts are counted without rows is left to that count.
  for (std::size_t k = 1; k < q.clauses.size(); ++k) {
    if (q.clauses[k].is<Clause::Where>()) continue;
    if (q.clauses[k].is<Clause::Match>() && !counted_without_rows(q, ctx) && group_rows_before(q, k, ctx)) {
      lighten_later_match(q, k + 1, ctx);
    }
    return;
  }
}

}  // namespace tovlex::cypher
