/*
 * Runs the fused aggregate clauses: execute_fused_aggregate checks the work budget and hands each
 * kind to its own routine, and the OPTIONAL MATCH kind is carried out here. For that kind,
 * OptionalCountAggregate takes incoming rows one at a time. add() gets a row's match count,
 * remembered, read from the bound node's adjacency or found by the pattern matcher, and folds it
 * into the group of the row's key values. finish() then turns the groups into rows by putting
 * their counts and extremes into copies of the aggregate items, and applies DISTINCT and the
 * predicate. All add() calls must come before finish().
 */
#include "engine/languages/cypher/executor/fused/fused_aggregates.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/count_substitution.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/subquery_memo.h"
#include "engine/languages/cypher/executor/fused/chain_property_count.h"
#include "engine/languages/cypher/executor/fused/chain_walk_count.h"
#include "engine/languages/cypher/executor/fused/fused_match_aggregate.h"
#include "engine/languages/cypher/executor/fused/fused_scan_aggregate.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/match_clause/relationship_counts.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// Incoming rows between two deadline and cancel checks.
constexpr std::size_t kOptionalCountCheckRows = 2048;

// Matches only when the expression itself is the call, so count(b) * 2 gives null here and is left
// to the recursive substitution.
const E::FunctionCall* fused_count_call(const Expression& e) {
  const auto* f = e.as<E::FunctionCall>();
  return f != nullptr && f->name == "count" ? f : nullptr;
}

// count() and count(*) take the group's row total; a count with any other first argument takes the
// sum of matches.
bool fused_counts_rows(const E::FunctionCall& f) {
  return f.args.empty() || f.args.front().is<E::Star>();
}

// `f` points into `e`, so the literal's value is worked out before the assignment replaces the
// call, and the walk returns at once: after it `f` is dangling and the literal has nothing below
// it to visit.
void substitute_counts_in_place(Expression& e, std::int64_t star, std::int64_t sum) {
  if (const E::FunctionCall* f = fused_count_call(e)) {
    e = E::Literal{Value::int64(fused_counts_rows(*f) ? star : sum)};
    return;
  }
  for_each_count_carrier_child(e, [&](Expression& child) { substitute_counts_in_place(child, star, sum); });
}

// True when the node pattern tests nothing, neither label nor property. Any such test would have
// to look at the node itself, which counting adjacency entries does not do.
bool optional_count_plain_node(const NodePattern& n) {
  return !n.node_type && n.extra_labels.empty() && !n.alt_labels && !n.properties &&
         n.label_params.empty();
}

// A name counts as bound whichever way the row holds it: node, relationship, path or projected
// value. An unnamed element is never bound.
bool optional_count_row_binds(const ResultRow& row, const std::optional<std::string>& name) {
  return name && (row.node_binding(*name) || row.edge_binding(*name) || row.path_binding(*name) ||
                  row.projected_value(*name) != nullptr);
}

// The matches of (a)-[:T]->(b) from a node `a` the row binds, to a `b` it does not, with nothing
// else to test on either end or on the relationship: the node's relationships of that type,
// counted from its adjacency. None for any other pattern.
std::optional<std::int64_t> single_hop_count(const CypherExecutor& exec, const MatchClause& match,
                                             const ResultRow& row) {
  const std::vector<PatternElement>& el = match.patterns.front().elements;
  if (el.size() != 3) return std::nullopt;
  const NodePattern* a = el[0].node();
  const EdgePattern* r = el[1].edge();
  const NodePattern* b = el[2].node();
  // The count starts at a node the row already binds, so an unnamed first node, or one the row has
  // no node for, is left to the matcher.
  if (a == nullptr || r == nullptr || b == nullptr || !a->variable) return std::nullopt;
  const std::optional<std::uint32_t> anchor = row.node_binding(*a->variable);
  if (!anchor || !optional_count_plain_node(*a) || !optional_count_plain_node(*b)) return std::nullopt;
  // A bound end or relationship, or a name used twice, narrows the matches below what adjacency
  // holds. If the anchor has three outgoing relationships and the row already binds `b` to one
  // neighbour, the scan would say 3 although only those reaching that neighbour agree.
  if (optional_count_row_binds(row, b->variable) || optional_count_row_binds(row, r->variable) ||
      (b->variable && b->variable == a->variable) || (r->variable && r->variable == b->variable))
    return std::nullopt;
  if (r->properties || r->var_length || r->edge_filter || !r->type_params.empty())
    return std::nullopt;
  // Left empty, the type means relationships of any type. The list form is looked at first and
  // serves only with exactly one entry; several types go to the matcher.
  std::optional<InternedKey> type;
  if (r->connection_types) {
    if (r->connection_types->size() != 1) return std::nullopt;
    type = InternedKey::from_name(r->connection_types->front());
  } else if (r->connection_type) {
    type = InternedKey::from_name(*r->connection_type);
  }
  const GraphBackend& backend = exec.graph().backend;
  std::uint64_t n = 0;
  // A directed pattern runs just one of these two steps and an undirected one runs both. The
  // pattern's own direction is passed along with the side being scanned.
  if (r->direction != Direction::Incoming)
    n += fused_edge_scan_step(backend, *anchor, r->direction, tovlex::Direction::Outgoing, type,
                              std::nullopt, exec.deadline);
  if (r->direction != Direction::Outgoing)
    n += fused_edge_scan_step(backend, *anchor, r->direction, tovlex::Direction::Incoming, type,
                              std::nullopt, exec.deadline);
  return static_cast<std::int64_t>(n);
}

// Matches of the OPTIONAL MATCH pattern that agree with `row`: a single hop counted from the
// bound node's adjacency, else the pattern matcher over that row.
std::int64_t optional_match_count(CypherExecutor& exec, const MatchClause& match,
                                  const ResultRow& row) {
  // An empty optional means the pattern has another shape, while 0 is a real answer: the anchor
  // has no such relationship and the matcher need not run.
  if (std::optional<std::int64_t> counted = single_hop_count(exec, match, row)) return *counted;
  return count_optional_pattern_matches(exec, match, row);
}

// The two counts differ only through rows without a match: incoming rows with 0 and 3 matches give
// count_star 1 + 3 = 4 and count_sum 0 + 3 = 3.
struct OptionalCountGroup {
  std::int64_t count_star = 0;
  std::int64_t count_sum = 0;
  std::size_t first_row = 0;
  // The group's min and max calls, in the order collect_extremes meets them (null: no value).
  std::vector<Value> extremes;
};

// The min and max calls of an item, where the counts are put in place, in walk order.
void collect_extremes(const Expression& e, std::vector<const E::FunctionCall*>& out) {
  // The walk stops at any function call, so an extreme inside another call's arguments is not
  // collected. substitute_extremes_in_place must stop at the same places, since values are paired
  // with calls by position alone.
  if (const auto* f = e.as<E::FunctionCall>()) {
    if (is_incoming_extreme_call(*f)) out.push_back(f);
    return;
  }
  for_each_count_carrier_child(e, [&](const Expression& child) { collect_extremes(child, out); });
}

// `next` is shared by the whole recursion: each extreme met takes the next value, so the
// expression must be walked in the order collect_extremes used.
void substitute_extremes_in_place(Expression& e, const std::vector<Value>& values, std::size_t& next) {
  if (const auto* f = e.as<E::FunctionCall>()) {
    if (is_incoming_extreme_call(*f)) e = E::Literal{values[next++]};
    return;
  }
  for_each_count_carrier_child(e, [&](Expression& child) { substitute_extremes_in_place(child, values, next); });
}

// Tells min from max by the second letter in either case: 'I' | 0x20 is 'i', while max gives 'a'.
// It is asked only of calls that collect_extremes has picked out.
bool is_min_call(const E::FunctionCall& f) { return (f.name[1] | 0x20) == 'i'; }

}  // namespace

void fused_aggregate_precheck(const CypherExecutor& exec, std::string_view stage) {
  if (exec.budget) charge_work_units(*exec.budget, exec.graph().node_total(), stage);
}

// Seeds the pattern from the row, runs the matcher and then counts the matches that agree with the
// row. The limit applies to matches found, before that last test, so a row can fail although fewer
// matches than the limit agree.
std::int64_t count_optional_pattern_matches(CypherExecutor& exec, const MatchClause& match,
                                            const ResultRow& row, std::uint64_t cap) {
  const std::vector<PatternElement>& pattern = match.patterns.front().elements;
  // The seed stays in a named local because `elements` is a reference obtained from it and its
  // `outer` is used again when the matcher is set up.
  const RowPatternSeed seed = seed_pattern_for_row(exec, match, pattern, row);
  const std::vector<PatternElement>& elements = seed.elements(pattern);

  // Empty both when the executor has no budget and when its budget sets no max_work_units; the cap
  // rules in either case.
  const std::optional<std::uint64_t> limit =
      exec.budget ? exec.budget->max_work_units : std::optional<std::uint64_t>();
  // Without a budget, one match past the cap is asked for so that a count beyond it fails
  // instead of coming back cut short; with one, one past the budget, which then decides.
  const std::uint64_t wanted = limit ? *limit : cap;
  PatternMatcher m;
  set_up_for_statement(m, exec, seed.outer);
  // With the default cap the matcher may go on to 10,000,001 matches, enough to show that the cap
  // was passed. The test keeps a limit of the largest uint64 from wrapping round to 0 when 1 is
  // added.
  if (wanted < std::numeric_limits<std::uint64_t>::max()) m.max_matches = wanted + 1;
  if (!limit) m.ceiling = std::make_pair(std::string(kOptionalCountExpansionStage), cap);
  MatchResult found = m.run_with_retry(elements);
  if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
  const std::uint64_t n = found.matches.size();
  if (limit) {
    charge_work_units(*exec.budget, n, kOptionalCountExpansionStage);
  } else if (n > cap) {
    throw EngineError::cypher_execution(row_ceiling_message(n, kOptionalCountExpansionStage, cap));
  }
  std::uint64_t agreeing = 0;
  for (const PatternMatch& match_found : found.matches) {
    if (row_agrees_with_pattern(row, match_found.bindings)) ++agreeing;
  }
  return static_cast<std::int64_t>(agreeing);
}

Expression substitute_count_calls(const Expression& expr, std::int64_t count_star,
                                  std::int64_t count_sum) {
  Expression copy = expr;
  substitute_counts_in_place(copy, count_star, count_sum);
  return copy;
}

// The constructor fills this struct by position, so a field that is added or moved needs its
// initializer in the same place. It holds references, not copies, of the executor and the clause.
struct OptionalCountAggregate::State {
  CypherExecutor& exec;
  const Clause::FusedOptionalMatchAggregate& clause;
  std::vector<std::size_t> key_items;
  std::vector<std::size_t> aggregate_items;
  // Names in a fixed order, so the carried bindings never depend on hashing.
  std::vector<std::string> carried;
  // Incoming rows into groups by key, in order of first appearance.
  absl::flat_hash_map<std::vector<Value>, std::size_t, FusedKeyHash> table;
  // keys, groups and first_rows grow together, one entry per new key, so one index names the same
  // group in all three.
  std::vector<std::vector<Value>> keys;
  std::vector<OptionalCountGroup> groups;
  // The bindings the groups carry, from their first rows.
  std::vector<ResultRow> first_rows;
  // Scratch space for the current row's key, reused so that a row falling into a known group needs
  // no new vector.
  std::vector<Value> key;
  // The min and max calls of the aggregate items, item by item.
  std::vector<const E::FunctionCall*> extremes;
  // Counts calls of add(), not their weights. It paces the deadline checks and tells finish()
  // whether any row came in.
  std::size_t added = 0;
  // The OPTIONAL MATCH as a COUNT { } of its pattern: rows that bind what it reads alike have
  // as many matches, remembered for the statement as a COUNT { } answer is.
  Expression::CountSubquery site;
};

OptionalCountAggregate::OptionalCountAggregate(CypherExecutor& exec,
                                               const Clause::FusedOptionalMatchAggregate& clause)
    : state_(std::make_unique<State>(State{exec, clause, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0, {}})) {
  const MatchClause& match = clause.match_clause;
  state_->site.patterns = match.patterns;
  state_->site.pattern_groups.assign(match.patterns.size(), 0);
  if (match.where_clause) state_->site.where_clause = match.where_clause->predicate;
  const std::vector<ReturnItem>& items = clause.with_clause.items;
  NameSet key_variables;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An aggregate anywhere in an item makes the whole item an aggregate; the rest are keys. For
    // a.name, count(b), count(b) * 2 the key items are {0} and the aggregate items {1, 2}.
    if (executor::expression_contains_aggregate(items[i].expression)) {
      state_->aggregate_items.push_back(i);
      collect_extremes(items[i].expression, state_->extremes);
    } else {
      state_->key_items.push_back(i);
      collect_expression_variables(items[i].expression, key_variables);
    }
  }
  state_->carried.assign(key_variables.begin(), key_variables.end());
  std::sort(state_->carried.begin(), state_->carried.end());
  // add() writes the key values by index, so the scratch key needs its full length before the
  // first row.
  state_->key.resize(state_->key_items.size());
}

OptionalCountAggregate::~OptionalCountAggregate() = default;

void OptionalCountAggregate::add(const ResultRow& row, std::uint64_t weight) {
  State& s = *state_;
  CypherExecutor& exec = s.exec;
  const std::vector<ReturnItem>& items = s.clause.with_clause.items;
  // The counter is read before it is raised, so the check runs on the first row and then on rows
  // 2049, 4097 and so on.
  if (s.added++ % kOptionalCountCheckRows == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  const std::int64_t sum =
      remembered_count(exec, s.site, row, [&] {
        return Value::int64(optional_match_count(exec, s.clause.match_clause, row));
      }).as_int64();
  // A row without a match still gives one row, with the new variables null.
  const std::int64_t rows_for_star = std::max<std::int64_t>(1, sum);
  for (std::size_t k = 0; k < s.key_items.size(); ++k)
    s.key[k] = exec.evaluate_expression(items[s.key_items[k]].expression, row);
  // The offered index is used only if the key is new, and equals the position of the group pushed
  // just below. The key is passed without a move because the scratch vector is needed again.
  auto [it, fresh] = s.table.try_emplace(s.key, s.groups.size());
  if (fresh) {
    s.keys.push_back(s.key);
    // first_rows.size() is read before the row is pushed, which makes it the index that row is
    // about to get.
    s.groups.push_back(OptionalCountGroup{0, 0, s.first_rows.size(), std::vector<Value>(s.extremes.size())});
    s.first_rows.push_back(row);
  }
  OptionalCountGroup& g = s.groups[it->second];
  // Every row made of this one holds its values: the first of equal extremes is kept, as the
  // rows would keep it.
  for (std::size_t k = 0; k < s.extremes.size(); ++k) {
    const E::FunctionCall& f = *s.extremes[k];
    // Evaluated once per incoming row, whatever its weight or match count, since repeated values
    // cannot change an extreme. Nulls are skipped, so a group that meets nothing else keeps null.
    Value v = exec.evaluate_expression(f.args.front(), row);
    if (v.is_null()) continue;
    Value& kept = g.extremes[k];
    if (kept.is_null() || (is_min_call(f) ? compare_values_for_order(v, kept) < 0
                                          : compare_values_for_order(v, kept) > 0)) {
      kept = std::move(v);
    }
  }
  // A row of weight 3 stands for three alike rows: with no match it adds 3 to count_star and 0 to
  // count_sum, with two matches it adds 6 to both.
  const auto times = static_cast<std::int64_t>(weight);
  g.count_star += rows_for_star * times;
  g.count_sum += sum * times;
}

RowSet OptionalCountAggregate::finish() && {
  State& s = *state_;
  CypherExecutor& exec = s.exec;
  const WithClause& with = s.clause.with_clause;
  const std::vector<ReturnItem>& items = with.items;
  RowSet out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  // No incoming row, no group; the columns are still the projection's, as the plain WITH or
  // RETURN over no rows names them.
  if (s.added == 0) return out;

  // Groups stand in order of first appearance, so a hint of 2 over five groups builds rows for the
  // first two only. A hint at or above the group count changes nothing.
  std::size_t kept = s.groups.size();
  if (with.group_limit_hint && *with.group_limit_hint < kept)
    kept = static_cast<std::size_t>(*with.group_limit_hint);

  ExecutorAggregationContext ctx(exec);
  std::vector<AggregateSlot> slots;
  // Where each aggregate item's extremes start among the group's.
  std::vector<std::size_t> extremes_before;
  // The calls are collected again only to learn where each item starts. For min(a.x) + max(a.x),
  // count(b), max(a.y) the starts are 0, 2 and 2.
  std::vector<const E::FunctionCall*> met;
  for (std::size_t p : s.aggregate_items) {
    slots.push_back(aggregate_slot(ctx, items[p]));
    extremes_before.push_back(met.size());
    collect_extremes(items[p].expression, met);
  }
  out.rows.reserve(kept);
  for (std::size_t g = 0; g < kept; ++g) {
    const OptionalCountGroup& group = s.groups[g];
    const ResultRow& first = s.first_rows[group.first_row];
    ResultRow row;
    for (std::size_t k = 0; k < s.key_items.size(); ++k)
      set_named_value(row.projected, item_column_name(items[s.key_items[k]]), s.keys[g][k]);
    for (std::size_t j = 0; j < s.aggregate_items.size(); ++j) {
      const Expression& expr = items[s.aggregate_items[j]].expression;
      Value value;
      if (const E::FunctionCall* f = fused_count_call(expr)) {
        value = Value::int64(fused_counts_rows(*f) ? group.count_star : group.count_sum);
      } else {
        // The substitution works on a copy, so the clause's expression keeps its calls for the
        // next group. What remains after both substitutions is evaluated against the group's first
        // incoming row.
        Expression filled = substitute_count_calls(expr, group.count_star, group.count_sum);
        std::size_t next = extremes_before[j];
        substitute_extremes_in_place(filled, group.extremes, next);
        value = exec.evaluate_expression(filled, first);
      }
      bind_aggregate_value(row, slots[j], std::move(value));
    }
    executor::copy_named_bindings(s.carried, first, row);
    out.rows.push_back(std::move(row));
  }

  if (with.distinct) keep_first_distinct_rows(out.rows, out.columns);
  if (with.where_clause) {
    executor::add_aggregate_text_keys(out.rows, items);
    // The column names are taken out before `out` is moved into the filter and put back
    // afterwards, so the result's columns do not depend on what execute_where returns.
    std::vector<std::string> columns = std::move(out.columns);
    out = exec.execute_where(with.where_clause->predicate, std::move(out));
    out.columns = std::move(columns);
  }
  return out;
}

RowSet execute_fused_optional_match_aggregate(CypherExecutor& exec,
                                              const Clause::FusedOptionalMatchAggregate& clause,
                                              RowSet rows) {
  OptionalCountAggregate fold(exec, clause);
  for (const ResultRow& row : rows.rows) fold.add(row);
  return std::move(fold).finish();
}

// Only the OPTIONAL MATCH kind consumes `rows`. For an empty result they are left untouched, so
// the caller can still run the clause another way.
std::optional<RowSet> execute_fused_aggregate(CypherExecutor& exec, const Clause& clause,
                                              RowSet& rows) {
  if (const auto* c = clause.as<Clause::FusedNodeScanAggregate>()) {
    fused_aggregate_precheck(exec, kFusedNodeScanAggregateStage);
    return execute_fused_node_scan_aggregate(exec, c->match_clause.patterns, c->where_predicate,
                                             c->return_clause);
  }
  if (const auto* c = clause.as<Clause::FusedOptionalMatchAggregate>()) {
    fused_aggregate_precheck(exec, kFusedOptionalMatchAggregateStage);
    return execute_fused_optional_match_aggregate(exec, *c, std::move(rows));
  }
  if (const auto* c = clause.as<Clause::FusedMatchReturnAggregate>()) {
    fused_aggregate_precheck(exec, kFusedMatchReturnAggregateStage);
    // Both walks have chain_walk set, so the narrower test for grouping by property has to come
    // first; otherwise the general walk would take those clauses too.
    if (c->chain_walk && chain_walk_groups_by_property(*c)) return execute_chain_property_count(exec, *c);
    if (c->chain_walk) return execute_chain_walk_count(exec, *c);
    return execute_fused_match_return_aggregate(exec, *c);
  }
  if (const auto* c = clause.as<Clause::FusedMatchWithAggregate>()) {
    fused_aggregate_precheck(exec, kFusedMatchWithAggregateStage);
    if (c->chain_walk) return execute_chain_walk_group_count(exec, *c);
    return execute_fused_match_with_aggregate(exec, *c);
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
