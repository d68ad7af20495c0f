#include "engine/languages/cypher/planner/fusion/match_aggregate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/fusion/aggregate.h"
#include "engine/languages/cypher/planner/fusion/chain_count.h"
#include "engine/languages/cypher/planner/fusion/chain_property_count.h"
#include "engine/languages/cypher/planner/fusion/projection_keys.h"
#include "engine/languages/cypher/planner/fusion/topk.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/where_pushdown.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// What the MATCH carries besides its single pattern that the fused executors would not honour:
// a condition left inline by the WHERE pushdown, a path variable, pushed-down hints and node
// anchors.
// `distinct_var`: a DISTINCT hint on this variable is allowed (the fused count of its distinct
// nodes gives what the hint would).
bool match_agg_clause_plain(const MatchClause& m, const std::string* distinct_var = nullptr) {
  const bool hint_ok = !m.distinct_node_hint ||
                       (distinct_var != nullptr && m.distinct_node_hint->var == *distinct_var);
  return m.patterns.size() == 1 && m.path_assignments.empty() && !m.limit_hint && hint_ok &&
         !m.where_clause && m.node_anchors.empty();
}

// A relationship the counters walk one hop at a time: fixed length, no inline property map, no
// condition pushed onto it and no type given by a parameter.
bool match_agg_plain_hop(const EdgePattern& e) {
  return !e.var_length && !(e.properties && !e.properties->empty()) && e.type_params.empty() &&
         !e.edge_filter;
}

bool match_agg_has_props(const NodePattern& n) { return n.properties && !n.properties->empty(); }

// A node whose labels the executors can test: no label from a parameter, no label that the
// graph's secondary labels make a per-node question, and no parent type (which also stands for
// its subtypes' nodes).
bool match_agg_node_ok(const PlanningGraphView& graph, const NodePattern& n) {
  return n.label_params.empty() && !label_check_needed(graph, n) &&
         !(n.node_type && graph.type_has_subtypes(*n.node_type)) &&
         node_properties_self_contained(n);
}

// The pattern's end nodes and first relationship when it is a one- or two-hop shape the fused
// executors count; nothing otherwise.
struct MatchAggShape {
  const NodePattern* left = nullptr;
  const EdgePattern* rel = nullptr;
  const NodePattern* right = nullptr;
  bool two_hop = false;
};

// The pattern end opposite the grouped variable; null when neither end binds it.
const NodePattern* match_agg_far_end(const MatchAggShape& shape, const std::string& group) {
  if (shape.left->variable == group) return shape.right;
  if (shape.right->variable == group) return shape.left;
  return nullptr;
}

// Whether counting per grouping node reads no more than the walk from the pattern's conditions:
// a far end an index pins (one person by id) below the grouping node's label is the cheaper
// start, and the plain walk from it stays.
bool group_side_no_dearer(const PlanningGraphView& graph, const MatchAggShape& shape, const NodePattern& far) {
  const NodePattern& group = &far == shape.left ? *shape.right : *shape.left;
  if (!node_pattern_is_index_anchored(far, graph, {})) return true;
  return start_no_dearer(group, far, graph, {}, nullptr);
}

std::optional<MatchAggShape> match_agg_shape(const PlanningGraphView& graph, const MatchClause& m,
                                             const std::string* distinct_var = nullptr) {
  if (!match_agg_clause_plain(m, distinct_var)) return std::nullopt;
  const std::vector<PatternElement>& el = m.patterns.front().elements;
  if (el.size() != 3 && el.size() != 5) return std::nullopt;
  MatchAggShape s;
  s.left = el[0].node();
  s.rel = el[1].edge();
  if (s.left == nullptr || s.rel == nullptr || !match_agg_plain_hop(*s.rel)) return std::nullopt;
  if (el.size() == 5) {
    const NodePattern* mid = el[2].node();
    const EdgePattern* second = el[3].edge();
    s.right = el[4].node();
    if (mid == nullptr || second == nullptr || s.right == nullptr) return std::nullopt;
    if (!match_agg_plain_hop(*second) || match_agg_has_props(*mid) ||
        match_agg_has_props(*s.right))
      return std::nullopt;
    if (!match_agg_node_ok(graph, *mid)) return std::nullopt;
    s.two_hop = true;
  } else {
    s.right = el[2].node();
    if (s.right == nullptr) return std::nullopt;
  }
  if (!match_agg_node_ok(graph, *s.left) || !match_agg_node_ok(graph, *s.right)) return std::nullopt;
  if (pattern_has_repeated_variable(el)) return std::nullopt;
  if (!s.left->variable && !s.right->variable) return std::nullopt;
  return s;
}

const E::FunctionCall* match_agg_count_call(const Expression& e) {
  const auto* f = e.as<E::FunctionCall>();
  return f != nullptr && f->name == "count" && f->args.size() == 1 ? f : nullptr;
}

// The verdict on the aggregate items of a projection.
struct MatchAggCounts {
  bool ok = false;
  bool distinct = false;
};

// Every aggregate item is a count of `*`, of the other end `o` (DISTINCT allowed) or of the
// relationship `r`; at least one. A DISTINCT count must be the only kind: every aggregate item is
// answered with one count per group.
MatchAggCounts match_agg_classify_counts(const std::vector<ReturnItem>& items,
                                         const std::optional<std::string>& other,
                                         const std::optional<std::string>& rel) {
  MatchAggCounts out;
  std::size_t counts = 0;
  std::size_t distinct = 0;
  for (const ReturnItem& item : items) {
    if (!executor::expression_contains_aggregate(item.expression)) continue;
    const E::FunctionCall* f = match_agg_count_call(item.expression);
    if (f == nullptr) return out;
    const Expression& arg = f->args.front();
    if (arg.is<E::Star>()) {
      if (f->distinct) return out;
    } else if (const auto* v = arg.as<E::Variable>()) {
      if (other && v->name == *other) {
        if (f->distinct) ++distinct;
      } else if (rel && v->name == *rel) {
        if (f->distinct) return out;
      } else {
        return out;
      }
    } else {
      return out;
    }
    ++counts;
  }
  if (counts == 0 || (distinct != 0 && distinct != counts)) return out;
  out.ok = true;
  out.distinct = distinct != 0;
  return out;
}

// An aggregate over one hop whose items fold values of the far end's properties: every aggregate
// item is count, sum, avg (mean, average), min, max or collect, without DISTINCT, of `*`, of the
// far end `o` or the relationship `r` (count only), or of a property o.p; at least one reads a
// property. The hop has a direction.
bool match_agg_value_aggregates(const std::vector<ReturnItem>& items, const MatchAggShape& shape,
                                const NodePattern& other) {
  if (shape.two_hop || shape.rel->direction == Direction::Both || !other.variable ||
      !other.label_params.empty())
    return false;
  static constexpr std::string_view kValueKinds[] = {"sum", "avg", "mean", "average",
                                                     "min", "max", "collect"};
  bool reads_property = false;
  for (const ReturnItem& item : items) {
    if (!executor::expression_contains_aggregate(item.expression)) continue;
    const auto* f = item.expression.as<E::FunctionCall>();
    if (f == nullptr || f->distinct || f->args.size() != 1) return false;
    const bool count = ascii_iequals(f->name, "count");
    const bool value_kind = std::any_of(std::begin(kValueKinds), std::end(kValueKinds),
                                        [&](std::string_view k) { return ascii_iequals(f->name, k); });
    if (!count && !value_kind) return false;
    const Expression& arg = f->args.front();
    if (const auto* p = arg.as<E::PropertyAccess>()) {
      if (p->variable != *other.variable) return false;
      reads_property = true;
      continue;
    }
    if (!count) return false;
    if (arg.is<E::Star>()) continue;
    const auto* v = arg.as<E::Variable>();
    if (v == nullptr) return false;
    if (v->name != *other.variable && !(shape.rel->variable && v->name == *shape.rel->variable))
      return false;
  }
  return reads_property;
}

// The variable a group key item reads: a bare variable's name or a property access's variable.
std::optional<std::string> match_agg_key_variable(const Expression& e, bool& is_property) {
  if (const auto* v = e.as<E::Variable>()) {
    is_property = false;
    return v->name;
  }
  if (const auto* p = e.as<E::PropertyAccess>()) {
    is_property = true;
    return p->variable;
  }
  return std::nullopt;
}

// The output name of a WITH item.
std::string match_agg_with_output(const ReturnItem& item) {
  if (item.alias) return *item.alias;
  if (const auto* p = item.expression.as<E::PropertyAccess>()) return p->variable + "." + p->property;
  if (const auto* v = item.expression.as<E::Variable>()) return v->name;
  return projection_key_text(item.expression);
}

// The variable every aggregate item counts with DISTINCT when the projection holds nothing but
// such counts, all of one variable; nothing otherwise.
std::optional<std::string> match_agg_distinct_total_var(const ReturnClause& r) {
  std::optional<std::string> var;
  for (const ReturnItem& item : r.items) {
    const E::FunctionCall* f = match_agg_count_call(item.expression);
    if (f == nullptr || !f->distinct) return std::nullopt;
    const auto* v = f->args.front().as<E::Variable>();
    if (v == nullptr || (var && *var != v->name)) return std::nullopt;
    var = v->name;
  }
  return var;
}

// RETURN count(DISTINCT o) alone, o an end of a pattern whose relationships all have a direction
// and whose other nodes are tested by their labels alone: the fused clause walks the hops from
// every candidate of the other end and marks the o nodes reached.
std::optional<Clause::FusedMatchReturnAggregate> match_return_distinct_total_fusion(
    const PlanningGraphView& graph, const MatchClause& m, const ReturnClause& r) {
  const std::optional<std::string> var = match_agg_distinct_total_var(r);
  if (!var || r.distinct) return std::nullopt;
  const std::optional<MatchAggShape> shape = match_agg_shape(graph, m, &*var);
  if (!shape) return std::nullopt;
  const NodePattern* anchor = match_agg_far_end(*shape, *var);
  const NodePattern* counted = anchor == shape->left ? shape->right : shape->left;
  if (anchor == nullptr || !anchor->variable || match_agg_has_props(*counted)) return std::nullopt;
  for (const PatternElement& e : m.patterns.front().elements) {
    if (e.edge() != nullptr && e.edge()->direction == Direction::Both) return std::nullopt;
  }
  return Clause::FusedMatchReturnAggregate{m, r, std::nullopt, std::nullopt, true};
}

// The MATCH/RETURN head of the statement as one fused clause, or nothing.
std::optional<Clause::FusedMatchReturnAggregate> match_return_fusion(const PlanningGraphView& graph,
                                                                      const MatchClause& m,
                                                                      const ReturnClause& r) {
  if (std::optional<Clause::FusedMatchReturnAggregate> total =
          match_return_distinct_total_fusion(graph, m, r))
    return total;
  const std::optional<MatchAggShape> shape = match_agg_shape(graph, m);
  if (!shape || r.distinct) return std::nullopt;
  Clause::FusedMatchReturnAggregate fused{m, r, std::nullopt, std::nullopt, false};
  if (!r.having && r.items.size() == 1) {
    const E::FunctionCall* f = match_agg_count_call(r.items.front().expression);
    if (f != nullptr && !f->distinct && f->args.front().is<E::Star>()) return fused;
  }
  std::optional<std::string> group;
  bool any_variable_key = false;
  bool any_property_key = false;
  for (const ReturnItem& item : r.items) {
    if (executor::expression_contains_aggregate(item.expression)) continue;
    bool is_property = false;
    std::optional<std::string> var = match_agg_key_variable(item.expression, is_property);
    if (!var || (group && *group != *var)) return std::nullopt;
    group = std::move(var);
    (is_property ? any_property_key : any_variable_key) = true;
  }
  if (!group) return std::nullopt;
  const NodePattern* other = match_agg_far_end(*shape, *group);
  if (other == nullptr || !group_side_no_dearer(graph, *shape, *other)) return std::nullopt;
  if (any_property_key && (any_variable_key || shape->two_hop)) return std::nullopt;
  const MatchAggCounts counts =
      match_agg_classify_counts(r.items, other->variable, shape->rel->variable);
  if (!counts.ok) {
    if (match_agg_value_aggregates(r.items, *shape, *other)) return fused;
    return std::nullopt;
  }
  if (counts.distinct && (any_property_key || !grouping_node_constrained(m, r.items)))
    return std::nullopt;
  fused.distinct_count = counts.distinct;
  return fused;
}

// ORDER BY <count item> ... LIMIT k after a fused MATCH/RETURN: an exact top-k when the count is
// the only order key (ORDER BY and LIMIT go), else a pruning hint (both stay).
void attach_match_return_top_k(std::vector<Clause>& clauses) {
  for (std::size_t i = 0; i + 2 < clauses.size(); ++i) {
    auto* fused = clauses[i].as<Clause::FusedMatchReturnAggregate>();
    const auto* order = clauses[i + 1].as<Clause::OrderBy>();
    const auto* limit = clauses[i + 2].as<Clause::Limit>();
    if (fused == nullptr || order == nullptr || limit == nullptr) continue;
    // A chain walk's groups keep the ORDER BY and LIMIT that follow.
    if (fused->chain_walk) continue;
    if (fused->return_clause.having || order->clause.items.empty()) continue;
    // Only counts are ranked by the fused clause; other aggregates keep the ORDER BY.
    const bool counts_only = std::all_of(
        fused->return_clause.items.begin(), fused->return_clause.items.end(),
        [](const ReturnItem& item) {
          return !executor::expression_contains_aggregate(item.expression) ||
                 match_agg_count_call(item.expression) != nullptr;
        });
    if (!counts_only) continue;
    const OrderItem& first = order->clause.items.front();
    const std::string text = projection_key_text(first.expression);
    const auto* order_var = first.expression.as<E::Variable>();
    std::optional<std::uint64_t> index;
    const std::vector<ReturnItem>& items = fused->return_clause.items;
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (!executor::expression_contains_aggregate(items[j].expression)) continue;
      if (projection_key_text(items[j].expression) == text ||
          (order_var != nullptr && items[j].alias == order_var->name)) {
        index = j;
        break;
      }
    }
    if (!index) continue;
    const std::optional<std::uint64_t> k = positive_literal_limit(limit->clause);
    if (!k) continue;
    ItemTopK top{*index, !first.ascending, *k};
    if (order->clause.items.size() == 1) {
      fused->top_k = top;
      clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    clauses.begin() + static_cast<std::ptrdiff_t>(i + 3));
    } else {
      const OrderItem& second = order->clause.items[1];
      const std::string second_text = projection_key_text(second.expression);
      const auto* second_var = second.expression.as<E::Variable>();
      for (std::size_t j = 0; j < items.size(); ++j) {
        if (executor::expression_contains_aggregate(items[j].expression)) continue;
        if (projection_key_text(items[j].expression) == second_text ||
            (second_var != nullptr && items[j].alias == second_var->name)) {
          top.then_item = j;
          top.then_descending = !second.ascending;
          break;
        }
      }
      fused->candidate_emit = top;
    }
  }
}

// Shape A: MATCH (a)-[r]->(b) MATCH (s)-[r2]->(c) WITH s, count(r2) with s one of a, b.
std::optional<Clause::FusedMatchWithAggregate> match_with_two_match_fusion(
    const PlanningGraphView& graph, const MatchClause& first, const MatchClause& second,
    const WithClause& with) {
  if (!match_agg_clause_plain(first) || !match_agg_clause_plain(second)) return std::nullopt;
  const std::vector<PatternElement>& el = first.patterns.front().elements;
  const std::vector<PatternElement>& el2 = second.patterns.front().elements;
  if (el.size() != 3 || el2.size() != 3) return std::nullopt;
  const NodePattern* a = el[0].node();
  const EdgePattern* r = el[1].edge();
  const NodePattern* b = el[2].node();
  const EdgePattern* r2 = el2[1].edge();
  const NodePattern* c = el2[2].node();
  if (a == nullptr || r == nullptr || b == nullptr || r2 == nullptr || c == nullptr)
    return std::nullopt;
  if (!match_agg_plain_hop(*r) || !match_agg_plain_hop(*r2) || !r2->variable) return std::nullopt;
  if (!match_agg_node_ok(graph, *a) || !match_agg_node_ok(graph, *b) ||
      !match_agg_node_ok(graph, *c) || pattern_has_repeated_variable(el))
    return std::nullopt;
  const std::optional<std::string> s = bare_node_variable(el2[0]);
  if (!s || (*s != a->variable && *s != b->variable)) return std::nullopt;
  if (*r2->variable == a->variable || *r2->variable == r->variable ||
      *r2->variable == b->variable)
    return std::nullopt;
  // The far node of the second MATCH must be new: naming a, r or b would join the two patterns
  // on it, which a count from s alone does not see.
  if (c->variable && (*c->variable == a->variable || *c->variable == r->variable ||
                      *c->variable == b->variable || *c->variable == *r2->variable))
    return std::nullopt;
  if (with.distinct || with.items.empty()) return std::nullopt;
  std::optional<std::string> group;
  std::size_t counts = 0;
  for (const ReturnItem& item : with.items) {
    if (executor::expression_contains_aggregate(item.expression)) {
      const E::FunctionCall* f = match_agg_count_call(item.expression);
      if (f == nullptr || f->distinct) return std::nullopt;
      const Expression& arg = f->args.front();
      const auto* v = arg.as<E::Variable>();
      if (!arg.is<E::Star>() && !(v != nullptr && v->name == *r2->variable)) return std::nullopt;
      ++counts;
      continue;
    }
    const auto* v = item.expression.as<E::Variable>();
    if (v == nullptr || (group && *group != v->name)) return std::nullopt;
    group = v->name;
  }
  if (!group || counts == 0 || *group != *s) return std::nullopt;
  return Clause::FusedMatchWithAggregate{first, with, second, std::nullopt, false};
}

// Shape B: MATCH (a)-[r]->(b) WITH a, count(b).
std::optional<Clause::FusedMatchWithAggregate> match_with_fusion(const PlanningGraphView& graph,
                                                                  const MatchClause& m,
                                                                  const WithClause& with) {
  const std::optional<MatchAggShape> shape = match_agg_shape(graph, m);
  if (!shape || shape->two_hop || match_agg_has_props(*shape->right)) return std::nullopt;
  if (with.distinct || with.items.empty()) return std::nullopt;
  std::optional<std::string> group;
  for (const ReturnItem& item : with.items) {
    if (executor::expression_contains_aggregate(item.expression)) continue;
    const auto* v = item.expression.as<E::Variable>();
    if (v == nullptr || (group && *group != v->name)) return std::nullopt;
    group = v->name;
  }
  if (!group) return std::nullopt;
  const NodePattern* other = match_agg_far_end(*shape, *group);
  if (other == nullptr || !group_side_no_dearer(graph, *shape, *other)) return std::nullopt;
  const MatchAggCounts counts =
      match_agg_classify_counts(with.items, other->variable, shape->rel->variable);
  if (!counts.ok) return std::nullopt;
  if (counts.distinct && !grouping_node_constrained(m, with.items)) return std::nullopt;
  return Clause::FusedMatchWithAggregate{m, with, std::nullopt, std::nullopt, counts.distinct};
}

// Some variable of the pattern is bound before the statement starts (a CALL body's imports):
// the fused clause counts from scratch and would not see the incoming binding.
bool match_agg_reads_outer(const MatchClause& m, const PassContext& ctx) {
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      const std::optional<std::string>& v = e.node() != nullptr ? e.node()->variable : e.edge()->variable;
      if (v && (ctx.outer_bound.contains(*v) || ctx.imported.contains(*v))) return true;
    }
  }
  return false;
}

}  // namespace

bool pattern_has_repeated_variable(const std::vector<PatternElement>& elements) {
  absl::flat_hash_set<std::string> seen;
  for (const PatternElement& e : elements) {
    const std::optional<std::string>& v = e.node() != nullptr ? e.node()->variable : e.edge()->variable;
    if (v && !seen.insert(*v).second) return true;
  }
  return false;
}

std::optional<std::string> first_group_variable(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    const auto* v = item.expression.as<E::Variable>();
    if (v != nullptr && !executor::expression_contains_aggregate(item.expression)) return v->name;
  }
  return std::nullopt;
}

// Whether an aggregate item of the projection folds a property rather than counting.
bool match_agg_reads_values(const ReturnClause& r) {
  return std::any_of(r.items.begin(), r.items.end(), [](const ReturnItem& item) {
    const auto* f = item.expression.as<E::FunctionCall>();
    return f != nullptr && executor::expression_contains_aggregate(item.expression) &&
           !f->args.empty() && f->args.front().is<E::PropertyAccess>();
  });
}

void fuse_match_return_aggregate(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  if (clauses.size() >= 2) {
    const auto* m = clauses[0].as<Clause::Match>();
    const auto* r = clauses[1].as<Clause::Return>();
    if (m != nullptr && r != nullptr && !match_agg_reads_outer(m->clause, ctx)) {
      if (std::optional<Clause::FusedMatchReturnAggregate> fused =
              match_return_fusion(ctx.graph, m->clause, r->clause)) {
        clauses.erase(clauses.begin(), clauses.begin() + 2);
        clauses.insert(clauses.begin(), Clause(std::move(*fused)));
      }
    }
  }
  if (clauses.size() >= 3) {
    // A WHERE whose every condition the pattern already holds (the pushdown keeps it in place)
    // goes with the fusion of property aggregates and with the count of distinct end nodes.
    const auto* m = clauses[0].as<Clause::Match>();
    const auto* w = clauses[1].as<Clause::Where>();
    const auto* r = clauses[2].as<Clause::Return>();
    if (m != nullptr && w != nullptr && r != nullptr &&
        (match_agg_reads_values(r->clause) || match_agg_distinct_total_var(r->clause)) &&
        !match_agg_reads_outer(m->clause, ctx) &&
        where_covered_by_pattern(w->clause.predicate, m->clause.patterns, ctx.params)) {
      if (std::optional<Clause::FusedMatchReturnAggregate> fused =
              match_return_fusion(ctx.graph, m->clause, r->clause)) {
        clauses.erase(clauses.begin(), clauses.begin() + 3);
        clauses.insert(clauses.begin(), Clause(std::move(*fused)));
      }
    }
  }
  if (clauses.size() >= 2 && clauses[0].as<Clause::Match>() != nullptr &&
      !match_agg_reads_outer(clauses[0].as<Clause::Match>()->clause, ctx)) {
    // A chain with a variable-length hop, counted by a walk that binds no rows.
    const MatchClause& m = clauses[0].as<Clause::Match>()->clause;
    const auto* w = clauses[1].as<Clause::Where>();
    const std::size_t ret_at = w != nullptr ? 2 : 1;
    const auto* r = ret_at < clauses.size() ? clauses[ret_at].as<Clause::Return>() : nullptr;
    if (r != nullptr) {
      const WhereClause* where = w != nullptr ? &w->clause : nullptr;
      std::optional<Clause::FusedMatchReturnAggregate> fused =
          chain_count_fusion(ctx.graph, m, where, r->clause);
      if (!fused) fused = chain_property_count_fusion(ctx.graph, m, where, r->clause);
      if (fused) {
        clauses.erase(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(ret_at + 1));
        clauses.insert(clauses.begin(), Clause(std::move(*fused)));
      }
    }
  }
  attach_match_return_top_k(clauses);
}

namespace {

bool item_is_star(const ReturnItem& item) { return item.expression.is<Expression::Star>(); }

// Whether no clause from `from` on lists the row's names (WITH *, RETURN *) or hands the row to a
// CALL { }: the order of the names a row binds is then read by nothing.
bool names_order_unread(const std::vector<Clause>& clauses, std::size_t from) {
  for (std::size_t i = from; i < clauses.size(); ++i) {
    const Clause& c = clauses[i];
    if (c.is<Clause::CallSubquery>() || c.is<Clause::Union>()) return false;
    if (const auto* w = c.as<Clause::With>(); w != nullptr && std::any_of(w->clause.items.begin(), w->clause.items.end(), item_is_star)) {
      return false;
    }
    if (const auto* r = c.as<Clause::Return>(); r != nullptr && std::any_of(r->clause.items.begin(), r->clause.items.end(), item_is_star)) {
      return false;
    }
  }
  return true;
}

}  // namespace

static void fuse_match_with_aggregate_first(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  if (clauses.size() >= 3) {
    const auto* m1 = clauses[0].as<Clause::Match>();
    const auto* m2 = clauses[1].as<Clause::Match>();
    const auto* w = clauses[2].as<Clause::With>();
    if (m1 != nullptr && m2 != nullptr && w != nullptr && !match_agg_reads_outer(m1->clause, ctx) &&
        !match_agg_reads_outer(m2->clause, ctx)) {
      if (std::optional<Clause::FusedMatchWithAggregate> fused =
              match_with_two_match_fusion(ctx.graph, m1->clause, m2->clause, w->clause)) {
        clauses.erase(clauses.begin(), clauses.begin() + 3);
        clauses.insert(clauses.begin(), Clause(std::move(*fused)));
        return;
      }
    }
  }
  if (clauses.size() >= 2) {
    const auto* m = clauses[0].as<Clause::Match>();
    const auto* w = clauses[1].as<Clause::With>();
    if (m != nullptr && w != nullptr && !match_agg_reads_outer(m->clause, ctx)) {
      if (std::optional<Clause::FusedMatchWithAggregate> fused =
              match_with_fusion(ctx.graph, m->clause, w->clause)) {
        clauses.erase(clauses.begin(), clauses.begin() + 2);
        clauses.insert(clauses.begin(), Clause(std::move(*fused)));
        return;
      }
    }
  }
  if (clauses.size() >= 2 && clauses[0].as<Clause::Match>() != nullptr &&
      !match_agg_reads_outer(clauses[0].as<Clause::Match>()->clause, ctx)) {
    // A chain with a variable-length hop, counted per end node by a walk that binds no rows.
    const MatchClause& m = clauses[0].as<Clause::Match>()->clause;
    const auto* where = clauses[1].as<Clause::Where>();
    const std::size_t with_at = where != nullptr ? 2 : 1;
    const auto* w = with_at < clauses.size() ? clauses[with_at].as<Clause::With>() : nullptr;
    if (w != nullptr) {
      if (std::optional<Clause::FusedMatchWithAggregate> fused = chain_group_count_fusion(
              ctx.graph, m, where != nullptr ? &where->clause : nullptr, w->clause)) {
        clauses.erase(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(with_at + 1));
        clauses.insert(clauses.begin(), Clause(std::move(*fused)));
      }
    }
  }
}

void fuse_match_with_aggregate(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  fuse_match_with_aggregate_first(q, ctx);
  if (!clauses.empty()) {
    if (auto* fused = clauses[0].as<Clause::FusedMatchWithAggregate>()) {
      fused->key_node_bound = names_order_unread(clauses, 1);
    }
  }
}

void fuse_match_with_aggregate_top_k(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  for (std::size_t i = 0; i + 3 < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    auto* fused = clauses[i].as<Clause::FusedMatchWithAggregate>();
    const auto* ret = clauses[i + 1].as<Clause::Return>();
    const auto* order = clauses[i + 2].as<Clause::OrderBy>();
    const auto* limit = clauses[i + 3].as<Clause::Limit>();
    if (fused == nullptr || fused->top_k || ret == nullptr || order == nullptr || limit == nullptr)
      continue;
    const WithClause& with = fused->with_clause;
    // A WITH ... WHERE filters the groups after they are counted; keeping only the best k
    // before that filter could leave out the rows it lets through.
    if (with.where_clause) continue;
    std::optional<std::string> count_name;
    std::size_t aggregates = 0;
    absl::flat_hash_set<std::string> outputs;
    absl::flat_hash_set<std::string> key_vars;
    for (const ReturnItem& item : with.items) {
      const std::string name = match_agg_with_output(item);
      outputs.insert(name);
      if (executor::expression_contains_aggregate(item.expression)) {
        ++aggregates;
        count_name = name;
      } else {
        bool is_property = false;
        if (std::optional<std::string> v = match_agg_key_variable(item.expression, is_property))
          key_vars.insert(*v);
      }
    }
    if (aggregates != 1 || ret->clause.distinct || ret->clause.items.empty()) continue;
    bool items_ok = true;
    for (const ReturnItem& item : ret->clause.items) {
      // An alias that takes the count's name would make the ORDER BY read another value.
      if (item.alias && *item.alias == *count_name) {
        const auto* same = item.expression.as<E::Variable>();
        items_ok = items_ok && same != nullptr && same->name == *count_name;
      }
      if (const auto* v = item.expression.as<E::Variable>()) {
        items_ok = items_ok && outputs.contains(v->name);
      } else if (const auto* p = item.expression.as<E::PropertyAccess>()) {
        items_ok = items_ok && key_vars.contains(p->variable);
      } else {
        items_ok = false;
      }
    }
    if (!items_ok || order->clause.items.size() != 1) continue;
    const auto* order_var = order->clause.items.front().expression.as<E::Variable>();
    if (order_var == nullptr || order_var->name != *count_name) continue;
    const std::optional<std::uint64_t> k = positive_literal_limit(limit->clause);
    if (!k) continue;
    fused->top_k = AggregateTopK{*k, !order->clause.items.front().ascending};
  }
}

}  // namespace tovlex::cypher
