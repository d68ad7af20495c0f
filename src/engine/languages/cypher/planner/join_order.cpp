// The join-order passes: they change the order in which patterns are matched, never what they
// match. A run of MATCH clauses sharing a variable starts with the cheapest clause, a cycle
// starts at its cheapest node, a path starts at its cheaper end, and the comma-separated
// patterns of one MATCH start with the cheapest. They read only cached statistics and the
// estimates of cardinality_estimate.h; a precondition that fails leaves the statement as it was.
#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/walk_estimate.h"
#include "engine/languages/cypher/planner/early_semi_join.h"
#include "engine/languages/cypher/planner/entity_variables.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/weighed_projection.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

bool join_order_plain_match(const Clause& c) {
  const auto* m = c.as<Clause::Match>();
  return m != nullptr && m->clause.path_assignments.empty();
}

NameSet join_order_node_variables(const MatchClause& m) {
  NameSet out;
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.insert(*n->variable);
    }
  }
  return out;
}

// The variables the property filters of a pattern's elements read ({k: a.k}, {k: x}).
void add_pattern_filter_reads(const Pattern& pattern, NameSet& out) {
  for_each_pattern_property_matcher(pattern, [&](const PropertyMatcher& m) {
    if (const auto* v = m.as<PropertyMatcher::EqualsVar>()) out.insert(v->name);
    if (const auto* v = m.as<PropertyMatcher::EqualsNodeProp>()) out.insert(v->var);
    if (const auto* v = m.as<PropertyMatcher::EqualsExpr>()) collect_expression_variables(v->expr, out);
  });
}

void add_pattern_element_names(const Pattern& pattern, NameSet& out) {
  for (const PatternElement& e : pattern.elements) {
    if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.insert(*n->variable);
    if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) out.insert(*r->variable);
  }
}

// Whether a filter of the patterns reads a variable the same patterns bind: matched in another
// order, the filter would run before that variable has a value.
bool filters_read_own_variables(const std::vector<const Pattern*>& patterns) {
  NameSet bound;
  NameSet read;
  for (const Pattern* p : patterns) {
    add_pattern_element_names(*p, bound);
    add_pattern_filter_reads(*p, read);
  }
  return std::any_of(read.begin(), read.end(),
                     [&](const std::string& n) { return bound.contains(n); });
}

std::vector<const Pattern*> patterns_of(const MatchClause& m) {
  std::vector<const Pattern*> out;
  for (const Pattern& p : m.patterns) out.push_back(&p);
  return out;
}

bool pattern_is_path_bound(const MatchClause& m, std::size_t index) {
  return std::any_of(m.path_assignments.begin(), m.path_assignments.end(),
                     [&](const PathAssignment& a) { return a.pattern_index == index; });
}

Direction join_order_flipped(Direction d) {
  switch (d) {
    case Direction::Outgoing: return Direction::Incoming;
    case Direction::Incoming: return Direction::Outgoing;
    case Direction::Both: return Direction::Both;
  }
  return d;
}

// A stable sort of positions by key; ties keep their written order.
template <class Key>
std::vector<std::size_t> join_order_stable(std::size_t n, const Key& key) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

bool is_identity_order(const std::vector<std::size_t>& order) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] != i) return false;
  }
  return true;
}

// (not every pattern id-anchored, position): id-anchored clauses sort first.
std::pair<bool, std::size_t> clause_anchor_key(const std::vector<Clause>& clauses, std::size_t i) {
  const auto* m = clauses[i].as<Clause::Match>();
  TOVLEX_CHECK(m != nullptr, "internal error: entered unreachable code");
  const auto& patterns = m->clause.patterns;
  const bool anchored = !patterns.empty() &&
                        std::all_of(patterns.begin(), patterns.end(), pattern_is_id_anchored);
  return {!anchored, i};
}

void order_match_run(std::vector<Clause>& clauses, std::size_t start, std::size_t end,
                     const RelationshipCounts* counts, const ConnectivityCounts* connectivity) {
  NameSet shared = join_order_node_variables(clauses[start].as<Clause::Match>()->clause);
  for (std::size_t i = start + 1; i < end && !shared.empty(); ++i) {
    const NameSet vars = join_order_node_variables(clauses[i].as<Clause::Match>()->clause);
    NameSet kept;
    std::set_intersection(shared.begin(), shared.end(), vars.begin(), vars.end(),
                          std::inserter(kept, kept.end()));
    shared = std::move(kept);
  }
  if (shared.empty()) return;
  std::vector<const Pattern*> run_patterns;
  for (std::size_t i = start; i < end; ++i) {
    const MatchClause& m = clauses[i].as<Clause::Match>()->clause;
    // A condition carried by the clause itself may read what an earlier clause binds.
    if (m.where_clause) return;
    for (const Pattern& p : m.patterns) run_patterns.push_back(&p);
  }
  if (filters_read_own_variables(run_patterns)) return;
  const std::size_t n = end - start;
  std::vector<std::size_t> order;
  if (counts != nullptr) {
    std::vector<std::uint64_t> rows;
    for (std::size_t i = start; i < end; ++i) {
      auto estimate = estimate_match_clause_rows(clauses[i].as<Clause::Match>()->clause, *counts,
                                                 connectivity);
      if (!estimate) break;
      rows.push_back(*estimate);
    }
    if (rows.size() == n) order = join_order_stable(n, [&](std::size_t k) { return rows[k]; });
  }
  if (order.empty()) {
    order = join_order_stable(n, [&](std::size_t k) { return clause_anchor_key(clauses, start + k); });
  }
  if (is_identity_order(order)) return;
  std::vector<Clause> reordered;
  reordered.reserve(n);
  for (std::size_t k : order) reordered.push_back(std::move(clauses[start + k]));
  std::move(reordered.begin(), reordered.end(), clauses.begin() + static_cast<std::ptrdiff_t>(start));
}

// ---- cycles ---------------------------------------------------------------------------------------

// The rewritten element list of a cycle, or nothing when the cycle must stay as written.
std::optional<std::vector<PatternElement>> rotated_cycle(const Pattern& pattern,
                                                         const PlanningGraphView& graph,
                                                         const RelationshipCounts* counts) {
  const auto& elements = pattern.elements;
  if (elements.size() < 5 || elements.size() % 2 == 0) return std::nullopt;
  if (filters_read_own_variables({&pattern})) return std::nullopt;
  const NodePattern* first = elements.front().node();
  const NodePattern* last = elements.back().node();
  if (first == nullptr || last == nullptr || !first->variable || !last->variable ||
      *first->variable != *last->variable) {
    return std::nullopt;
  }
  // The closing node is rebuilt as a copy of the new start, so a label or filter written only
  // there would be lost: such cycles keep their order.
  if (last->node_type || !last->extra_labels.empty() || last->alt_labels ||
      (last->properties && !last->properties->empty()) || !last->label_params.empty()) {
    return std::nullopt;
  }
  const std::size_t k = (elements.size() - 1) / 2;
  std::vector<const NodePattern*> nodes;
  std::vector<const EdgePattern*> edges;
  NameSet seen;
  for (std::size_t i = 0; i < k; ++i) {
    const NodePattern* n = elements[2 * i].node();
    const EdgePattern* e = elements[2 * i + 1].edge();
    if (n == nullptr || e == nullptr) return std::nullopt;
    if (n->variable && !seen.insert(*n->variable).second) return std::nullopt;
    if (e->variable || !e->connection_type || e->connection_types || e->var_length ||
        e->properties || e->edge_filter || !e->type_params.empty()) {
      return std::nullopt;
    }
    nodes.push_back(n);
    edges.push_back(e);
  }
  std::vector<std::uint64_t> estimates;
  for (const NodePattern* n : nodes) estimates.push_back(estimate_node_cardinality(*n, graph));
  const std::size_t best =
      static_cast<std::size_t>(std::min_element(estimates.begin(), estimates.end()) - estimates.begin());
  const std::uint64_t minimum = estimates[best];
  if (minimum >= (std::uint64_t{1} << 62) || minimum * 4 >= estimates[0]) return std::nullopt;

  auto type_count = [&](const EdgePattern* e) -> std::uint64_t {
    if (counts == nullptr) return 0;
    auto it = counts->find(*e->connection_type);
    return it == counts->end() ? kUnknownRows : it->second;
  };
  const std::uint64_t ahead = type_count(edges[best]);
  const std::uint64_t behind = type_count(edges[(best + k - 1) % k]);
  const bool backwards = behind < ahead;

  std::vector<PatternElement> out;
  out.reserve(elements.size());
  out.push_back(PatternElement{*nodes[best]});
  for (std::size_t t = 1; t <= k; ++t) {
    if (!backwards) {
      out.push_back(PatternElement{*edges[(best + t - 1) % k]});
      out.push_back(PatternElement{*nodes[(best + t) % k]});
    } else {
      EdgePattern e = *edges[(best + k - t % k) % k];
      e.direction = join_order_flipped(e.direction);
      out.push_back(PatternElement{std::move(e)});
      out.push_back(PatternElement{*nodes[(best + k - t % k) % k]});
    }
  }
  return out;
}

void reverse_pattern(Pattern& pattern) {
  std::reverse(pattern.elements.begin(), pattern.elements.end());
  for (PatternElement& e : pattern.elements) {
    EdgePattern* edge = e.edge();
    if (edge == nullptr) continue;
    edge->direction = join_order_flipped(edge->direction);
    // A filter's peer node is named by its side of the written relationship, which swaps too.
    if (edge->edge_filter) {
      edge->edge_filter->anchor =
          edge->edge_filter->anchor == EdgeAnchor::Source ? EdgeAnchor::Target : EdgeAnchor::Source;
    }
  }
}

void add_anchor_variables(const MatchClause& m, NameSet& bound) {
  for (const auto& [name, node] : m.node_anchors) bound.insert(name);
}

// ---- whether the order of matches can show in the result ------------------------------------

// What a statement reads that shows the same value in any order of its rows, on the graph it
// reads: the nodes and relationships it matched, and the properties holding one form of value
// each (no float: not 1 and 1.0, 0.0 and -0.0). Without a graph nothing is known.
class ExactReads {
 public:
  ExactReads() = default;
  ExactReads(const CypherQuery& q, const PlanningGraphView& graph)
      : graph_(&graph), entities_(statement_entity_variables(q)) {
    // The primary type each node variable's patterns give it, where they agree.
    NameSet mixed;
    for (const Clause& c : q.clauses) {
      const MatchClause* m = match_clause_of(c);
      if (m == nullptr) continue;
      for (const Pattern& p : m->patterns) {
        for (const PatternElement& e : p.elements) {
          const NodePattern* n = e.node();
          if (n == nullptr || !n->variable || !n->node_type || n->alt_labels) continue;
          const auto [at, added] = node_types_.emplace(*n->variable, *n->node_type);
          if (!added && at->second != *n->node_type) mixed.insert(*n->variable);
        }
      }
    }
    for (const std::string& name : mixed) node_types_.erase(name);
  }

  // Whether `v.p` reads, for the entity variable v, a property whose every stored value is an
  // integer (or missing).
  bool integers_only(const Expression& e) const {
    const auto* access = e.as<Expression::PropertyAccess>();
    if (graph_ == nullptr || access == nullptr) return false;
    const auto entity = entities_.find(access->variable);
    if (entity == entities_.end()) return false;
    if (entity->second == BoundEntity::Node && access->property == "id") {
      // A node of a primary type reads its id; a parent type or a secondary label also stands
      // for nodes of other types.
      const auto type = node_types_.find(access->variable);
      return type != node_types_.end() && !graph_->type_has_subtypes(type->second) &&
             !graph_->has_secondary_label(type->second) && graph_->node_ids_are_integers(type->second);
    }
    const std::optional<NumberRange> range = graph_->property_number_range(entity->second, access->property);
    return range && !range->has_float;
  }

  // Whether `v.p` reads, for the entity variable v, values of one form each: no float among
  // them (alone or in a list or a map), ids of one integer kind.
  bool one_form(const Expression& e) const {
    const auto* access = e.as<Expression::PropertyAccess>();
    if (graph_ == nullptr || access == nullptr) return false;
    const auto entity = entities_.find(access->variable);
    if (entity == entities_.end()) return false;
    if (entity->second == BoundEntity::Node && access->property == "id") return integers_only(e);
    return !graph_->property_may_hold_floats(entity->second, access->property);
  }

  bool knows_graph() const { return graph_ != nullptr; }

  // Whether the expression holds a node or a relationship the statement matched: values that
  // equal each other are one entity, the same whichever row showed it first.
  bool entity(const Expression& e) const {
    const auto* v = e.as<Expression::Variable>();
    return graph_ != nullptr && v != nullptr && entities_.contains(v->name);
  }

 private:
  const PlanningGraphView* graph_ = nullptr;
  EntityVariables entities_;
  std::map<std::string, std::string, std::less<>> node_types_;
};

bool predicate_has_order_bound_aggregate(const Predicate& p, const ExactReads& reads);

// Whether the expression calls an aggregate whose value can depend on the order of its input:
// collect() keeps it, stdev and the percentiles read the values in row order, and so on. count,
// min and max are free of it, and so are sum and avg, whose sums are exact until they are read;
// those are counted free only knowing the graph (`reads`), where the keys they are grouped and
// sorted by are checked to show one form in any order.
bool expression_has_order_bound_aggregate(const Expression& e, const ExactReads& reads) {
  const auto* f = e.as<Expression::FunctionCall>();
  if (f != nullptr && is_aggregate_function_name(f->name)) {
    std::string_view name = f->name;
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
    bool order_free = sums_row_weights(*f);
    for (const char* free : {"count", "min", "max"}) order_free = order_free || ascii_iequals(name, free);
    // A sum whose argument can fail keeps its rows in order: the first failing row names the error.
    order_free = order_free || (reads.knows_graph() && (sums_exactly(*f) || (is_sum_of_copies(*f) &&
                                std::none_of(f->args.begin(), f->args.end(), expression_may_fail))));
    if (!order_free) return true;
  }
  bool found = false;
  for_each_expression_child(
      e, [&](const Expression& c) { found = found || expression_has_order_bound_aggregate(c, reads); },
      [&](const Predicate& c) { found = found || predicate_has_order_bound_aggregate(c, reads); },
      [](const auto&) {});
  return found;
}

bool predicate_has_order_bound_aggregate(const Predicate& p, const ExactReads& reads) {
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& c) { found = found || expression_has_order_bound_aggregate(c, reads); },
      [&](const Predicate& c) { found = found || predicate_has_order_bound_aggregate(c, reads); },
      [](const auto&) {});
  return found;
}

// Whether no aggregate of the expression fails on a row: each reads values that cannot fail.
// The rows then fail nowhere, in whatever order they come.
bool aggregate_arguments_cannot_fail(const Expression& e) {
  const auto* f = e.as<Expression::FunctionCall>();
  if (f != nullptr && is_aggregate_function_name(f->name)) {
    return std::none_of(f->args.begin(), f->args.end(), [](const Expression& a) {
      return !a.is<Expression::Star>() && expression_may_fail(a);
    });
  }
  bool sound = true;
  for_each_expression_child(
      e, [&](const Expression& c) { sound = sound && aggregate_arguments_cannot_fail(c); },
      [&](const Predicate&) { sound = false; }, [](const auto&) {});
  return sound;
}

// Whether a grouping key (or a value rows tie on) shows the same whichever row came first: a
// node or a relationship, its id, a property holding no float (not 1 and 1.0, 0.0 and -0.0), a
// literal, or a text or count made of such values.
bool exact_group_key(const Expression& e, const ExactReads& reads) {
  if (reads.entity(e) || reads.one_form(e) || e.is<Expression::Literal>()) return true;
  const auto* f = e.as<Expression::FunctionCall>();
  if (f == nullptr || f->args.size() != 1) return false;
  if (ascii_iequals(f->name, "id") || ascii_iequals(f->name, "elementId")) return reads.entity(f->args.front());
  // Texts and counts: each of one form whatever its argument.
  for (const char* name : {"toString", "toLower", "toUpper", "trim", "type", "labels", "size", "length"}) {
    if (ascii_iequals(f->name, name)) return !expression_may_fail(e);
  }
  return false;
}

}  // namespace

bool order_by_is_total(const std::vector<ReturnItem>& items, bool aggregating,
                       const OrderByClause& order) {
  for (const ReturnItem& item : items) {
    if (aggregating && executor::expression_contains_aggregate(item.expression)) continue;
    const bool keyed =
        std::any_of(order.items.begin(), order.items.end(), [&](const OrderItem& o) {
          if (o.expression == item.expression) return true;
          const auto* v = o.expression.as<Expression::Variable>();
          return v != nullptr && item.alias && v->name == *item.alias;
        });
    if (!keyed) return false;
  }
  return true;
}

namespace {

// Whether the sort keys of a fused top-k order its rows completely: every returned item is one
// of them (its projection is not aggregating).
bool top_k_order_is_total(const Clause::FusedOrderByTopK& top) {
  const std::vector<ReturnItem>& items = top.return_clause.items;
  for (std::size_t j = 0; j < items.size(); ++j) {
    const bool keyed = std::any_of(top.sort_keys.begin(), top.sort_keys.end(), [&](const FusedSortKey& k) {
      return (k.return_item && *k.return_item == j) || k.expression == items[j].expression;
    });
    if (!keyed) return false;
  }
  return !items.empty();
}

}  // namespace

namespace {

// Whether the rows the clauses after `from` receive, in any order, give the same result. The
// rows of a MATCH go on, in their order, through further matches, filters, UNWIND and WITH; the
// first projection that does not pass the order on decides: a single group of order-free
// aggregates, or a sort over a total key. Rows returned as they come, a SKIP or
// LIMIT without a sort, an order-bound aggregate and every write or subquery call keep the
// written order.
// A group's count, min, max, sum and average are free of the order (sums are exact until read).
// Knowing the graph (`reads`), so is a final RETURN of groups whose keys are exact values and
// whose aggregates cannot fail: the groups may then come in another order, but each holds what
// it held. A sort then frees only rows of exact values.
bool rows_order_free(const std::vector<Clause>& clauses, std::size_t from, const ExactReads& reads) {
  for (std::size_t i = from; i < clauses.size(); ++i) {
    const Clause& c = clauses[i];
    if (c.is<Clause::Match>() || c.is<Clause::OptionalMatch>() || c.is<Clause::Where>() ||
        c.is<Clause::Filter>() || c.is<Clause::Unwind>()) {
      continue;
    }
    if (const auto* top = c.as<Clause::FusedOrderByTopK>()) {
      return top_k_order_is_total(*top) &&
             (!reads.knows_graph() || std::all_of(top->return_clause.items.begin(), top->return_clause.items.end(),
                                                  [&](const ReturnItem& item) {
                                                    return exact_group_key(item.expression, reads);
                                                  }));
    }
    const std::vector<ReturnItem>* items = nullptr;
    const bool is_return = c.is<Clause::Return>();
    if (const auto* ret = c.as<Clause::Return>()) items = &ret->clause.items;
    if (const auto* w = c.as<Clause::With>()) items = &w->clause.items;
    if (items == nullptr || items->empty()) return false;
    bool aggregating = false;
    bool grouped = false;
    bool keys_exact = true;
    bool aggregates_sound = true;
    for (const ReturnItem& item : *items) {
      if (executor::expression_contains_aggregate(item.expression)) {
        aggregating = true;
        if (expression_has_order_bound_aggregate(item.expression, reads)) return false;
        aggregates_sound = aggregates_sound && aggregate_arguments_cannot_fail(item.expression);
      } else {
        grouped = true;
        keys_exact = keys_exact && exact_group_key(item.expression, reads);
      }
    }
    const auto* r = c.as<Clause::Return>();
    if (r != nullptr && r->clause.having &&
        predicate_has_order_bound_aggregate(*r->clause.having, reads)) {
      return false;
    }
    // Knowing the graph, an aggregate that may fail keeps the rows where they were: which row
    // fails first decides the message.
    if (reads.knows_graph() && !aggregates_sound) return false;
    if (aggregating && !grouped) return true;
    if (i + 1 < clauses.size()) {
      if (const auto* o = clauses[i + 1].as<Clause::OrderBy>()) {
        // Rows that tie on every key show the form of the value met first (0.0 or -0.0), and a
        // group the form of its first row's key: knowing the graph, only exact values are free.
        return order_by_is_total(*items, aggregating, o->clause) && (!reads.knows_graph() || keys_exact);
      }
    }
    if (is_return) {
      // The last clause: the groups come out in the order their first rows came, which only
      // a sort would fix; what each holds is the same in any order.
      const bool last = i + 1 == clauses.size() && (r == nullptr || !r->clause.having);
      return last && aggregating && keys_exact && reads.knows_graph();
    }
    // A WITH without a sort hands its rows (or groups, in the order first met) on as they come.
  }
  // Nothing after the match reads its rows in order (the body of an existence test).
  return true;
}

}  // namespace

bool match_order_is_free(const std::vector<Clause>& clauses, std::size_t from) {
  return rows_order_free(clauses, from, ExactReads());
}

namespace {

// The clauses rows_order_free passes over: they hand the rows on in their order.
bool passes_rows_on(const Clause& c) {
  return c.is<Clause::Match>() || c.is<Clause::OptionalMatch>() || c.is<Clause::Where>() ||
         c.is<Clause::Filter>() || c.is<Clause::Unwind>();
}

}  // namespace

struct MatchOrderMemo::State {
  std::optional<ExactReads> reads;
  // For each position, the first clause at or after it that decides (clauses.size() for none).
  std::vector<std::size_t> decider;
  // The answer for each deciding position, once judged.
  std::vector<std::optional<bool>> answer;
};

MatchOrderMemo::MatchOrderMemo(const std::vector<Clause>& clauses) : clauses_(clauses) {}
MatchOrderMemo::MatchOrderMemo(const CypherQuery& q, const PlanningGraphView& graph)
    : clauses_(q.clauses), query_(&q), graph_(&graph) {}
MatchOrderMemo::~MatchOrderMemo() = default;

void MatchOrderMemo::reset() { state_.reset(); }

bool MatchOrderMemo::free_from(std::size_t from) {
  const std::size_t n = clauses_.size();
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->reads = query_ != nullptr ? ExactReads(*query_, *graph_) : ExactReads();
    state_->decider.assign(n + 1, n);
    for (std::size_t i = n; i-- > 0;) {
      state_->decider[i] = passes_rows_on(clauses_[i]) ? state_->decider[i + 1] : i;
    }
    state_->answer.assign(n + 1, std::nullopt);
  }
  const std::size_t d = state_->decider[std::min(from, n)];
  std::optional<bool>& known = state_->answer[d];
  if (!known) known = rows_order_free(clauses_, d, *state_->reads);
  return *known;
}

bool match_rows_order_hidden(const CypherQuery& q, std::size_t from, const PlanningGraphView& graph) {
  return rows_order_free(q.clauses, from, ExactReads(q, graph));
}

namespace {

// ---- where a pattern starts, and the order of a MATCH's patterns ---------------------------

void add_pattern_node_names(const Pattern& pattern, NameSet& out) {
  for (const PatternElement& e : pattern.elements) {
    if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.insert(*n->variable);
  }
}

// Whether pattern `p` of the clause may be walked from its other end.
bool pattern_may_reverse(const MatchClause& m, std::size_t p) {
  const Pattern& pattern = m.patterns[p];
  if (pattern.elements.size() < 3 || pattern_is_path_bound(m, p)) return false;
  return pattern.elements.front().node() != nullptr && pattern.elements.back().node() != nullptr &&
         !filters_read_own_variables({&pattern});
}

// Whether starting at the last node is clearly cheaper than at the first, the nodes of `bound`
// having their one value each.
bool reversal_is_cheaper(const Pattern& pattern, const PlanningGraphView& graph,
                         const NameSet& bound) {
  const NodePattern& first = *pattern.elements.front().node();
  const NodePattern& last = *pattern.elements.back().node();
  const std::uint64_t s = estimate_start_cost(first, graph, bound);
  const std::uint64_t e = estimate_start_cost(last, graph, bound);
  if (node_pattern_is_index_anchored(last, graph, bound) &&
      !node_pattern_is_index_anchored(first, graph, bound)) {
    return s > kUnknownRows / 5 || !(s * 5 < e);
  }
  return walk_turns_round(pattern, graph, bound, e <= kUnknownRows / 5 && e * 5 < s);
}

// Where a pattern whose ends are both free passes through a bound node: the position of the
// first such node, or nothing.
std::optional<std::size_t> bound_interior_node(const Pattern& p, const NameSet& bound) {
  for (std::size_t i = 2; i + 2 < p.elements.size(); i += 2) {
    const NodePattern* n = p.elements[i].node();
    if (n == nullptr) return std::nullopt;
    if (n->variable && bound.contains(*n->variable)) return i;
  }
  return std::nullopt;
}

// The relationships a match of the pattern crosses at most, a variable-length one counted by its
// upper bound (capped: an unbounded one is stored with a very large one).
std::uint64_t pattern_hops(const Pattern& p) {
  constexpr std::uint64_t kHopCap = 16;
  std::uint64_t hops = 0;
  for (const PatternElement& e : p.elements) {
    const EdgePattern* r = e.edge();
    if (r == nullptr) continue;
    hops += r->var_length ? std::min(r->var_length->max, kHopCap) : 1;
  }
  return hops;
}

// What each conjunct of `where` reads of `names`; a conjunct that reads none of them is left out.
std::vector<NameSet> conjunct_reads(const Predicate* where, const NameSet& names) {
  std::vector<NameSet> out;
  std::vector<const Predicate*> pending;
  if (where != nullptr) pending.push_back(where);
  while (!pending.empty()) {
    const Predicate* p = pending.back();
    pending.pop_back();
    if (const auto* a = p->as<Predicate::And>()) {
      pending.push_back(&*a->left);
      pending.push_back(&*a->right);
      continue;
    }
    NameSet read;
    collect_predicate_variables(*p, read);
    NameSet mine;
    for (const std::string& v : read) {
      if (names.contains(v)) mine.insert(v);
    }
    if (!mine.empty()) out.push_back(std::move(mine));
  }
  return out;
}

// How a pattern ranks among those that start alike, lowest first: one that binds the last names
// a conjunct reads (`named` being bound already) by its hops, one that does not after all of them.
std::uint64_t tie_break_key(const Pattern& p, const NameSet& named,
                            const std::vector<NameSet>& conjuncts) {
  NameSet binds;
  add_pattern_element_names(p, binds);
  for (const NameSet& reads : conjuncts) {
    bool all = true;
    bool fresh = false;
    for (const std::string& v : reads) {
      if (named.contains(v)) continue;
      if (!binds.contains(v)) {
        all = false;
        break;
      }
      fresh = true;
    }
    if (all && fresh) return pattern_hops(p);
  }
  return std::numeric_limits<std::uint64_t>::max();
}

// The patterns of one MATCH ordered greedily: each next one is the cheapest to start given what
// the ones before it bind, so that a pattern tied to them is joined on the shared node rather
// than matched for every row before it; of two alike written from one node, one that completes a
// WHERE conjunct. Where the order cannot show (`may_reverse`), a pattern whose bound end is its
// last node is walked from there, and one that passes through a bound node between free ends is
// split there into two patterns that start at it (one MATCH never uses a relationship twice
// across its patterns, so the halves match what the whole did).
void order_patterns_greedily(MatchClause& match, const PlanningGraphView& graph, NameSet bound,
                             bool may_reverse, const Predicate* where) {
  const std::size_t n = match.patterns.size();
  // Every name bound so far, relationships included, and what each WHERE conjunct reads of them
  // and of the clause.
  NameSet named = bound;
  NameSet clause_names = bound;
  for (const Pattern& p : match.patterns) add_pattern_element_names(p, clause_names);
  const std::vector<NameSet> conjuncts = conjunct_reads(where, clause_names);
  std::vector<bool> placed(n, false);
  std::vector<Pattern> reordered;
  reordered.reserve(n + 1);
  enum class Way { AsWritten, Reversed, Split };
  // How each pattern would start given what is bound: its cost, and whether it is walked as
  // written, from its other end or split. That reads the bound set only through the pattern's own
  // node variables, so a pattern is judged again only when one of those is bound: the patterns
  // are ordered in time about linear in them, not in their square.
  struct Start {
    std::uint64_t cost = 0;
    Way way = Way::AsWritten;
    std::size_t at = 0;
  };
  std::vector<bool> reversible(n, false);
  for (std::size_t k = 0; k < n; ++k) reversible[k] = may_reverse && pattern_may_reverse(match, k);
  const auto judge = [&](std::size_t k) {
    const Pattern& p = match.patterns[k];
    const NodePattern* start = p.elements.empty() ? nullptr : p.elements.front().node();
    Start out;
    out.cost = start == nullptr ? kUnknownRows : estimate_start_cost(*start, graph, bound);
    if (reversible[k]) {
      // Through a bound node between free ends: split there, whichever end is the cheaper
      // start, as a walk from the bound node starts at one node per row, one from an end at
      // every node that end may bind.
      const NodePattern& last = *p.elements.back().node();
      const std::uint64_t last_cost = estimate_start_cost(last, graph, bound);
      const std::optional<std::size_t> interior =
          out.cost > 1 && last_cost > 1 ? bound_interior_node(p, bound) : std::nullopt;
      if (interior) {
        out.cost = 1;
        out.way = Way::Split;
        out.at = *interior;
      } else if (reversal_is_cheaper(p, graph, bound)) {
        out.cost = last_cost;
        out.way = Way::Reversed;
      }
    }
    return out;
  };
  std::vector<Start> starts(n);
  std::set<std::pair<std::uint64_t, std::size_t>> by_cost;
  // The patterns by their node variables, and by the variable of their first node.
  std::unordered_map<std::string, std::vector<std::size_t>> by_node;
  std::unordered_map<std::string, std::vector<std::size_t>> by_first;
  for (std::size_t k = 0; k < n; ++k) {
    starts[k] = judge(k);
    by_cost.emplace(starts[k].cost, k);
    NameSet nodes;
    add_pattern_node_names(match.patterns[k], nodes);
    for (const std::string& v : nodes) by_node[v].push_back(k);
    const NodePattern* first = match.patterns[k].elements.empty() ? nullptr : match.patterns[k].elements.front().node();
    if (first != nullptr && first->variable) by_first[*first->variable].push_back(k);
  }
  for (std::size_t round = 0; round < n; ++round) {
    // The cheapest start, the first written of those alike. Of two patterns written from the
    // same node that start alike, one that completes a WHERE conjunct first, so that the
    // conjunct thins out the rows the other is joined to at that node; of two that both do, the
    // one of fewer hops, whose rows are fewer. Otherwise the written order.
    std::size_t best = by_cost.begin()->second;
    const std::uint64_t best_cost = by_cost.begin()->first;
    const NodePattern* first = match.patterns[best].elements.empty() ? nullptr : match.patterns[best].elements.front().node();
    if (!conjuncts.empty() && first != nullptr && first->variable) {
      std::uint64_t best_tie_key = tie_break_key(match.patterns[best], named, conjuncts);
      for (const std::size_t k : by_first[*first->variable]) {
        if (k <= best || placed[k] || starts[k].cost != best_cost) continue;
        const std::uint64_t tie_key = tie_break_key(match.patterns[k], named, conjuncts);
        if (tie_key < best_tie_key) {
          best_tie_key = tie_key;
          best = k;
        }
      }
    }
    const Way best_way = starts[best].way;
    const std::size_t split_at = starts[best].at;
    by_cost.erase({starts[best].cost, best});
    NameSet newly;
    add_pattern_node_names(match.patterns[best], newly);
    for (const std::string& v : newly) {
      if (!bound.insert(v).second) continue;
      for (const std::size_t k : by_node[v]) {
        if (placed[k] || k == best) continue;
        by_cost.erase({starts[k].cost, k});
        starts[k] = judge(k);
        by_cost.emplace(starts[k].cost, k);
      }
    }
    placed[best] = true;
    add_pattern_element_names(match.patterns[best], named);
    Pattern chosen = std::move(match.patterns[best]);
    if (best_way == Way::Reversed) reverse_pattern(chosen);
    if (best_way == Way::Split) {
      Pattern before;
      before.elements.assign(chosen.elements.begin(),
                             chosen.elements.begin() + static_cast<std::ptrdiff_t>(split_at) + 1);
      chosen.elements.erase(chosen.elements.begin(),
                            chosen.elements.begin() + static_cast<std::ptrdiff_t>(split_at));
      reverse_pattern(before);
      reordered.push_back(std::move(before));
    }
    reordered.push_back(std::move(chosen));
  }
  match.patterns = std::move(reordered);
}

}  // namespace

void reverse_pattern_walk(Pattern& pattern) { reverse_pattern(pattern); }

void order_patterns_from_bound(MatchClause& match, const PlanningGraphView& graph, const NameSet& bound) {
  order_patterns_greedily(match, graph, bound, true,
                          match.where_clause ? &match.where_clause->predicate : nullptr);
}

bool pattern_walk_may_reverse(const std::vector<Clause>& clauses, std::size_t clause_index,
                              std::size_t pattern_index) {
  return pattern_walk_may_reverse_when(match_order_is_free(clauses, clause_index + 1), clauses,
                                       clause_index, pattern_index);
}

bool pattern_walk_may_reverse_when(bool order_free, const std::vector<Clause>& clauses,
                                   std::size_t clause_index, std::size_t pattern_index) {
  const MatchClause* m = nullptr;
  if (const auto* x = clauses[clause_index].as<Clause::Match>()) m = &x->clause;
  if (const auto* x = clauses[clause_index].as<Clause::OptionalMatch>()) m = &x->clause;
  return m != nullptr && order_free && pattern_may_reverse(*m, pattern_index);
}

bool match_patterns_may_reorder(const std::vector<Clause>& clauses, std::size_t clause_index) {
  return match_patterns_may_reorder_when(match_order_is_free(clauses, clause_index + 1), clauses,
                                         clause_index);
}

bool match_patterns_may_reorder_when(bool order_free, const std::vector<Clause>& clauses,
                                     std::size_t clause_index) {
  const MatchClause* m = nullptr;
  if (const auto* x = clauses[clause_index].as<Clause::Match>()) m = &x->clause;
  if (const auto* x = clauses[clause_index].as<Clause::OptionalMatch>()) m = &x->clause;
  return m != nullptr && m->path_assignments.empty() && order_free &&
         !filters_read_own_variables(patterns_of(*m));
}

void reorder_match_clauses(CypherQuery& q, const PassContext& ctx) {
  // A later MATCH that most rows of the one before find no match of is tested first.
  test_later_match_early(q, ctx);
  auto& clauses = q.clauses;
  if (clauses.size() < 3) return;
  bool adjacent = false;
  for (std::size_t i = 0; i + 1 < clauses.size() && !adjacent; ++i) {
    ctx.limits.check_at(i);
    adjacent = join_order_plain_match(clauses[i]) && join_order_plain_match(clauses[i + 1]);
  }
  if (!adjacent) return;
  std::optional<RelationshipCounts> counts = ctx.graph.cached_relationship_counts();
  std::optional<ConnectivityCounts> connectivity;
  if (counts) connectivity = ctx.graph.cached_type_connectivity();
  std::size_t i = 0;
  while (i < clauses.size()) {
    if (!join_order_plain_match(clauses[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < clauses.size() && join_order_plain_match(clauses[end])) ++end;
    if (end - i >= 2) {
      order_match_run(clauses, i, end, counts ? &*counts : nullptr,
                      connectivity ? &*connectivity : nullptr);
    }
    i = end;
  }
}

void reorder_cyclic_pattern_edges(CypherQuery& q, const PassContext& ctx) {
  std::optional<RelationshipCounts> counts = ctx.graph.cached_relationship_counts();
  std::uint64_t step = 0;
  for (Clause& c : q.clauses) {
    ctx.limits.check_at(step++);
    auto* m = c.as<Clause::Match>();
    if (m == nullptr) continue;
    for (std::size_t p = 0; p < m->clause.patterns.size(); ++p) {
      if (pattern_is_path_bound(m->clause, p)) continue;
      Pattern& pattern = m->clause.patterns[p];
      if (auto rotated = rotated_cycle(pattern, ctx.graph, counts ? &*counts : nullptr)) {
        pattern.elements = std::move(*rotated);
      }
    }
  }
}

namespace {

// Where a chain walked from its first node is better split at a node within it, as cheap a start
// as the first: the chain is then matched as two patterns from that node, the part up to it
// walked first and the rest last, and the matches of the rest from each such node are found
// once and joined to every walk of the first part, where the single chain would walk them again
// for each. Taken where what follows the match reads nothing of the chain up to the node but the
// node itself and reads something beyond it (the furthest such node), or reads nothing beyond
// the node, whose rest is then only counted (the nearest such node). The position of the node,
// or nothing.
// Whether split_for_reads may split the chain at all: seven elements or more, and no
// variable-length or filtered relationship.
bool may_split_for_reads(const Pattern& pattern) {
  const auto& el = pattern.elements;
  if (el.size() < 7) return false;
  for (const PatternElement& e : el) {
    if (const EdgePattern* r = e.edge(); r != nullptr && (r->var_length || r->edge_filter)) return false;
  }
  return true;
}

// For each name, the last clause that reads it. What the clauses after a MATCH read, but for the
// WHERE that filters the match (its conditions are met wherever the pattern starts), is then
// known for every clause of a list in time linear in the list. The reads are those of the
// clauses when the index is made.
class ReaderIndex {
 public:
  explicit ReaderIndex(const std::vector<Clause>& clauses) {
    for (std::size_t k = 0; k < clauses.size(); ++k) {
      NameSet reads;
      add_clause_reads(clauses[k], reads);
      for (const std::string& name : reads) last_[name] = k;
    }
  }

  // The names the clauses after clauses[ci] read, but for a WHERE right after it.
  NameSet read_after_match(const std::vector<Clause>& clauses, std::size_t ci) const {
    NameSet out;
    const bool where_next = ci + 1 < clauses.size() && clauses[ci + 1].is<Clause::Where>();
    for (const auto& [name, last] : last_) {
      // The WHERE right after the match does not count; a later reader does.
      if (last > ci && !(where_next && last == ci + 1)) out.insert(name);
    }
    return out;
  }

 private:
  std::map<std::string, std::size_t, std::less<>> last_;
};

std::optional<std::size_t> split_for_reads(const Pattern& pattern, const NameSet& reads, const PlanningGraphView& graph,
                                           const NameSet& bound) {
  const auto& el = pattern.elements;
  if (!may_split_for_reads(pattern)) return std::nullopt;
  const auto read_at = [&](std::size_t i) {
    const std::optional<std::string>& v = el[i].node() != nullptr ? el[i].node()->variable : el[i].edge()->variable;
    return v && reads.contains(*v);
  };
  std::optional<std::size_t> first_read;
  std::optional<std::size_t> last_read;
  for (std::size_t i = 0; i < el.size(); ++i) {
    if (!read_at(i)) continue;
    if (!first_read) first_read = i;
    last_read = i;
  }
  const std::uint64_t start = estimate_start_cost(*el.front().node(), graph, bound);
  const auto cheap_start = [&](std::size_t j) {
    const NodePattern& n = *el[j].node();
    if (!n.variable || bound.contains(*n.variable)) return false;
    const std::uint64_t cost = estimate_start_cost(n, graph, bound);
    return cost <= start && cost <= kUnknownRows / 5;
  };
  // Read beyond the node, and nothing before it.
  if (first_read && *first_read >= 4) {
    for (std::size_t j = *first_read; j >= 2; --j) {
      if (j % 2 != 0 || j + 2 >= el.size() || !cheap_start(j)) continue;
      if (*last_read > j) return j;
      break;
    }
  }
  // Nothing read beyond the node: the rest is counted.
  for (std::size_t j = last_read ? *last_read : 2; j + 2 < el.size(); ++j) {
    if (j >= 2 && j % 2 == 0 && cheap_start(j)) return j;
  }
  return std::nullopt;
}

// Whether the one pattern of a MATCH is a single hop from a free start, a node of a label, to a
// far end the rows bind, which the executor may walk from that end and still give each row's
// matches in the written walk's order: the start's candidates come from a scan of the statement
// alone (no condition reads a variable) and each match names the start node it came from.
bool may_walk_from_bound_end(const Clause& c, const MatchClause& m, const NameSet& bound) {
  if (!c.is<Clause::Match>() || m.patterns.size() != 1 || !m.path_assignments.empty()) return false;
  const Pattern& pattern = m.patterns.front();
  if (pattern.elements.size() != 3 || !pattern_may_reverse(m, 0)) return false;
  const NodePattern* start = pattern.elements[0].node();
  const EdgePattern* hop = pattern.elements[1].edge();
  const NodePattern* end = pattern.elements[2].node();
  if (start == nullptr || hop == nullptr || end == nullptr) return false;
  if (!start->variable || bound.contains(*start->variable) || !start->node_type) return false;
  if (!end->variable || !bound.contains(*end->variable) || *end->variable == *start->variable) return false;
  if (hop->var_length) return false;
  NameSet reads;
  add_pattern_filter_reads(pattern, reads);
  return reads.empty();
}

}  // namespace

void optimize_pattern_start_node(CypherQuery& q, const PassContext& ctx) {
  NameSet bound = ctx.outer_bound;
  // The statement-wide facts are gathered once: the pass changes only how patterns are walked,
  // never which clauses there are nor what they bind and read.
  MatchOrderMemo exactly(q, ctx.graph);
  MatchOrderMemo plainly(q.clauses);
  std::optional<ReaderIndex> readers;
  for (std::size_t ci = 0; ci < q.clauses.size(); ++ci) {
    ctx.limits.check_at(ci);
    Clause& c = q.clauses[ci];
    MatchClause* m = nullptr;
    if (auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m == nullptr) {
      collect_clause_bound_variables(c, bound);
      continue;
    }
    add_anchor_variables(*m, bound);
    // Walked from the other end, a pattern yields its matches in another order; keep the written
    // direction wherever that order can show in the result.
    const bool exactly_free = exactly.free_from(ci + 1);
    const bool order_free = exactly_free || plainly.free_from(ci + 1);
    for (std::size_t p = 0; p < m->patterns.size(); ++p) {
      Pattern& pattern = m->patterns[p];
      // A pattern is joined to the rows of the patterns before it: a node they bind is a start
      // of one candidate.
      if (order_free && pattern_may_reverse(*m, p) &&
          reversal_is_cheaper(pattern, ctx.graph, bound)) {
        reverse_pattern(pattern);
      } else if (!order_free && may_walk_from_bound_end(c, *m, bound) &&
                 reversal_is_cheaper(pattern, ctx.graph, bound)) {
        // Where the order shows, one hop from a free labelled start to a bound far end is
        // walked from that end all the same: the executor gives each row's matches back in the
        // order the written walk finds them.
        m->written_walk = pattern;
        reverse_pattern(pattern);
      }
      // A lone chain whose read part lies beyond a node as cheap to start from: two patterns
      // from that node, the part read last (one MATCH never uses a relationship twice across its
      // patterns, so the two match what the chain did).
      if (exactly_free && m->patterns.size() == 1 && c.is<Clause::Match>() && pattern_may_reverse(*m, p) &&
          may_split_for_reads(pattern)) {
        if (!readers) readers.emplace(q.clauses);
        if (const std::optional<std::size_t> at =
                split_for_reads(pattern, readers->read_after_match(q.clauses, ci), ctx.graph, bound)) {
          Pattern walked;
          walked.elements.assign(pattern.elements.begin(),
                                 pattern.elements.begin() + static_cast<std::ptrdiff_t>(*at) + 1);
          reverse_pattern(walked);
          Pattern read;
          read.elements.assign(pattern.elements.begin() + static_cast<std::ptrdiff_t>(*at), pattern.elements.end());
          m->patterns = {std::move(walked), std::move(read)};
          for (const Pattern& part : m->patterns) add_pattern_node_names(part, bound);
          break;
        }
      }
      add_pattern_node_names(pattern, bound);
    }
  }
}

void reorder_match_patterns(CypherQuery& q, const PassContext& ctx) {
  NameSet bound;
  // Reordering the patterns of a MATCH changes no clause after it.
  MatchOrderMemo order(q.clauses);
  for (std::size_t ci = 0; ci < q.clauses.size(); ++ci) {
    ctx.limits.check_at(ci);
    Clause& c = q.clauses[ci];
    if (auto* o = c.as<Clause::OptionalMatch>()) {
      add_anchor_variables(o->clause, bound);
      NameSet vars = join_order_node_variables(o->clause);
      bound.insert(vars.begin(), vars.end());
      continue;
    }
    auto* m = c.as<Clause::Match>();
    if (m == nullptr) continue;
    MatchClause& match = m->clause;
    add_anchor_variables(match, bound);
    if (match.patterns.size() >= 2 && match.path_assignments.empty() &&
        !filters_read_own_variables(patterns_of(match))) {
      const Predicate* where = nullptr;
      if (match.where_clause) {
        where = &match.where_clause->predicate;
      } else if (ci + 1 < q.clauses.size()) {
        if (const auto* w = q.clauses[ci + 1].as<Clause::Where>()) where = &w->clause.predicate;
      }
      order_patterns_greedily(match, ctx.graph, bound, order.free_from(ci + 1), where);
    }
    NameSet vars = join_order_node_variables(match);
    bound.insert(vars.begin(), vars.end());
  }
}

}  // namespace tovlex::cypher
