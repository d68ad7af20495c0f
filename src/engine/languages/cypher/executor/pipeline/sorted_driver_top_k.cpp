#include "engine/languages/cypher/executor/pipeline/sorted_driver_top_k.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/planner/weighed_projection.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher::pipeline {
namespace {

bool pattern_may_fail(const Pattern& p) {
  for (const PatternElement& e : p.elements) {
    const std::optional<PropertyMatcherMap>* props = nullptr;
    if (const NodePattern* n = e.node()) props = &n->properties;
    if (const EdgePattern* r = e.edge()) props = &r->properties;
    if (props == nullptr || !*props) continue;
    for (const auto& [key, matcher] : **props) {
      if (const auto* x = matcher.as<PropertyMatcher::EqualsExpr>(); x != nullptr && expression_may_fail(x->expr)) {
        return true;
      }
    }
  }
  return false;
}

// A MATCH whose rows are the same whichever rows it extends first, and that cannot fail.
bool plain_match(const MatchClause& m) {
  if (!m.path_assignments.empty() || m.limit_hint || m.distinct_node_hint || m.distinct_limit_hint ||
      !m.first_match_keys.empty() || !m.node_anchors.empty()) {
    return false;
  }
  if (m.where_clause && predicate_may_fail(m.where_clause->predicate)) return false;
  for (const EarlyCheck& check : m.early_checks) {
    if (predicate_may_fail(check.predicate)) return false;
  }
  return std::none_of(m.patterns.begin(), m.patterns.end(), pattern_may_fail);
}

// The node pattern of `name` in `m` with a label, when its properties read no other variable
// (it is then matched alone, before the rest).
const NodePattern* labelled_node(const MatchClause& m, const std::string& name) {
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      const NodePattern* n = e.node();
      if (n == nullptr || n->variable != name || !n->node_type) continue;
      if (n->properties) {
        for (const auto& [key, matcher] : *n->properties) {
          if (matcher.as<PropertyMatcher::EqualsVar>() || matcher.as<PropertyMatcher::EqualsNodeProp>() ||
              matcher.as<PropertyMatcher::EqualsExpr>()) {
            return nullptr;
          }
        }
      }
      return n;
    }
  }
  return nullptr;
}

// Whether two rows that tie on every key may show different values, which would let their
// order show: 0.0 and -0.0 at one place of two tying rows, or a column that holds numbers of
// two kinds (1 and 1.0), or values of other kinds.
class TieForms {
 public:
  explicit TieForms(std::size_t keys) : columns_(keys) {}

  void see(std::span<const Value> keys) {
    bool zero = false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Value& v = keys[k];
      Column& c = columns_[k];
      if (v.is_null() || v.is_boolean() || v.is_string() || v.is_node() || v.is_node_ref() ||
          v.is_relationship()) {
        continue;
      }
      if (v.is_int64()) {
        c.ints = true;
      } else if (v.is_unique_id()) {
        c.ids = true;
      } else if (v.is_float64()) {
        c.floats = true;
        if (std::isnan(v.as_float64())) c.other = true;
        zero = zero || v.as_float64() == 0.0;
      } else {
        c.other = true;
      }
    }
    if (!zero || ambiguous_) return;
    // Rows with a zero are told apart by the signs of their zeros.
    std::vector<Value> plain(keys.begin(), keys.end());
    std::uint64_t signs = 0;
    for (std::size_t k = 0; k < plain.size(); ++k) {
      if (!plain[k].is_float64() || plain[k].as_float64() != 0.0) continue;
      if (std::signbit(plain[k].as_float64())) signs |= std::uint64_t{1} << (k % 64);
      plain[k] = Value::float64(0.0);
    }
    const auto [at, fresh] = zeros_.try_emplace(std::move(plain), signs);
    if (!fresh && at->second != signs) ambiguous_ = true;
  }

  bool ambiguous() const noexcept {
    return ambiguous_ || std::any_of(columns_.begin(), columns_.end(), [](const Column& c) {
             return c.other || (int{c.ints} + int{c.floats} + int{c.ids}) > 1;
           });
  }

 private:
  struct Column {
    bool ints = false;
    bool floats = false;
    bool ids = false;
    bool other = false;
  };
  std::vector<Column> columns_;
  absl::flat_hash_map<std::vector<Value>, std::uint64_t, ValueListHash> zeros_;
  bool ambiguous_ = false;
};

}  // namespace

std::optional<SortedDriver> sorted_driver_of(const std::vector<Clause>& clauses) {
  if (clauses.empty() || !clauses[0].is<Clause::Match>()) return std::nullopt;
  std::size_t top = 0;
  for (; top < clauses.size(); ++top) {
    const Clause& c = clauses[top];
    if (const auto* m = c.as<Clause::Match>()) {
      if (!plain_match(m->clause)) return std::nullopt;
    } else if (const auto* w = c.as<Clause::Where>()) {
      if (predicate_may_fail(w->clause.predicate)) return std::nullopt;
    } else if (const auto* f = c.as<Clause::Filter>()) {
      if (predicate_may_fail(f->clause.predicate)) return std::nullopt;
    } else {
      break;
    }
  }
  if (top >= clauses.size()) return std::nullopt;
  const auto* fused = clauses[top].as<Clause::FusedOrderByTopK>();
  if (fused == nullptr || fused->row_weight || fused->limit == 0 || fused->sort_keys.empty() ||
      fused->return_clause.distinct || fused->return_clause.having) {
    return std::nullopt;
  }
  // Rows that tie on every key then return the same values wherever they come from.
  const std::vector<ReturnItem>& items = fused->return_clause.items;
  std::vector<bool> covered(items.size(), false);
  for (const FusedSortKey& key : fused->sort_keys) {
    if (expression_may_fail(key.expression)) return std::nullopt;
    if (key.return_item && *key.return_item < covered.size()) covered[*key.return_item] = true;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!covered[i] || items[i].expression.is<Expression::Star>() || expression_may_fail(items[i].expression)) {
      return std::nullopt;
    }
  }
  NameSet first;
  collect_expression_variables(fused->sort_keys.front().expression, first);
  if (first.size() != 1) return std::nullopt;
  SortedDriver out;
  out.top = top;
  out.driver = *first.begin();
  for (const FusedSortKey& key : fused->sort_keys) {
    NameSet read;
    collect_expression_variables(key.expression, read);
    if (!std::includes(first.begin(), first.end(), read.begin(), read.end())) break;
    ++out.leading_keys;
  }
  // The first clause that names the driver binds it; one after the first runs first, so it
  // may read nothing the clauses before it bind.
  for (std::size_t i = 0; i < top; ++i) {
    const auto* m = clauses[i].as<Clause::Match>();
    if (m == nullptr) continue;
    NameSet names;
    collect_pattern_variables(m->clause.patterns, names);
    if (!names.contains(out.driver)) continue;
    const NodePattern* node = labelled_node(m->clause, out.driver);
    if (node == nullptr) return std::nullopt;
    if (i > 0) {
      NameSet read;
      collect_clause_read_variables(clauses[i], read);
      for (const EarlyCheck& check : m->clause.early_checks) read.insert(check.reads.begin(), check.reads.end());
      if (!std::includes(names.begin(), names.end(), read.begin(), read.end())) return std::nullopt;
    }
    out.clause = i;
    out.node = *node;
    out.node.variable = out.driver;
    return out;
  }
  return std::nullopt;
}

std::optional<StreamedReads> run_sorted_driver_top_k(CypherExecutor& exec,
                                                     const std::vector<Clause>& clauses) {
  if (exec.budget && exec.budget->max_work_units) return std::nullopt;
  const std::optional<SortedDriver> plan = sorted_driver_of(clauses);
  if (!plan) return std::nullopt;
  const auto& top = *clauses[plan->top].as<Clause::FusedOrderByTopK>();

  // The nodes the driver may bind, in the plain scan's order, with their leading keys.
  MatchClause scan;
  scan.patterns.push_back(Pattern{{PatternElement{plan->node}}});
  RowSet drivers = exec.execute_match(scan, RowSet{}, nullptr);
  const std::size_t lead = plan->leading_keys;
  const std::vector<SortFlag> flags = sort_flags(top.sort_keys);
  const std::span<const SortFlag> lead_flags = std::span<const SortFlag>(flags).first(lead);
  std::vector<std::vector<Value>> lead_values(drivers.rows.size());
  for (std::size_t d = 0; d < drivers.rows.size(); ++d) {
    check_loop_limits(exec, d);
    for (std::size_t k = 0; k < lead; ++k) {
      lead_values[d].push_back(exec.evaluate_expression(top.sort_keys[k].expression, drivers.rows[d]));
    }
  }
  std::vector<std::size_t> order(drivers.rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_order_keys(lead_values[a], lead_values[b], lead_flags) < 0;
  });

  // The walk pays where the first keys single out a few of the nodes and their rows are many:
  // where the nodes that tie with the first one are a third of them or more, the walk could stop
  // only after those, and the plain road runs instead.
  if (order.empty()) return std::nullopt;
  std::size_t first_ties = 1;
  while (first_ties < order.size() &&
         compare_order_keys(lead_values[order[first_ties]], lead_values[order[0]], lead_flags) == 0) {
    ++first_ties;
  }
  if (first_ties * 3 >= order.size()) return std::nullopt;

  // The clause that binds the driver first, then the others in their order.
  std::vector<std::size_t> steps{plan->clause};
  for (std::size_t i = 0; i < plan->top; ++i) {
    if (i != plan->clause) steps.push_back(i);
  }
  // Each MATCH starts from what the ones before it bind, as a MATCH after them would.
  const DirGraphPlanningView view(exec.graph());
  std::vector<MatchClause> matches(plan->top);
  NameSet bound{plan->driver};
  for (std::size_t i : steps) {
    const auto* m = clauses[i].as<Clause::Match>();
    if (m == nullptr) continue;
    matches[i] = m->clause;
    order_patterns_from_bound(matches[i], view, bound);
    collect_pattern_variables(m->clause.patterns, bound);
  }
  TopKProjection heap(exec, top.return_clause.items, top.sort_keys, top.limit);
  TieForms forms(top.sort_keys.size());
  std::vector<Expression> keys;
  std::vector<Value> values;
  for (const FusedSortKey& key : top.sort_keys) keys.push_back(fold_constant_expression(exec, key.expression));
  auto run_step = [&](std::size_t i, RowSet rows) {
    const Clause& c = clauses[i];
    if (c.is<Clause::Match>()) return exec.execute_match(matches[i], std::move(rows), nullptr);
    if (const auto* w = c.as<Clause::Where>()) return exec.execute_where(w->clause.predicate, std::move(rows));
    return exec.execute_where(c.as<Clause::Filter>()->clause.predicate, std::move(rows));
  };
  auto offer = [&](const ResultRow& row, std::uint64_t times) {
    values.clear();
    for (const Expression& key : keys) values.push_back(exec.evaluate_expression(key, row));
    forms.see(values);
    for (std::uint64_t t = 0; t < times; ++t) heap.offer(row);
  };
  // What the top-k reads of a row.
  NameSet read;
  for (const ReturnItem& item : top.return_clause.items) collect_expression_variables(item.expression, read);
  for (const FusedSortKey& key : top.sort_keys) collect_expression_variables(key.expression, read);
  const std::vector<std::string> needed(read.begin(), read.end());
  // The last step streams into the heap: the last MATCH, with a WHERE right after it that the
  // join can judge as it goes.
  std::size_t streamed_from = steps.size() - 1;
  const Predicate* last_filter = nullptr;
  if (steps.size() >= 2 && clauses[steps[steps.size() - 2]].is<Clause::Match>()) {
    const Clause& after = clauses[steps.back()];
    const Predicate* p = nullptr;
    if (const auto* w = after.as<Clause::Where>()) p = &w->clause.predicate;
    if (const auto* f = after.as<Clause::Filter>()) p = &f->clause.predicate;
    if (p != nullptr && joinable_where_filter(*p)) {
      streamed_from = steps.size() - 2;
      last_filter = p;
    }
  }
  const std::size_t max_batch = 64;
  std::size_t batch = 1;
  std::size_t next = 0;
  // Rows too few to fill the heap from the first of the nodes, or too few over all the nodes
  // at the rate of those walked: the plain road, which starts where the match is cheapest and
  // drops rows by their first keys, makes them at less cost than a walk per node.
  const std::size_t trial = std::max<std::size_t>(8, order.size() / 32);
  constexpr std::uint64_t kFewRows = 20000;
  while (next < order.size()) {
    // Nodes whose leading keys sort after the k-th row's give no row that is kept.
    if (heap.drops_by_prefix(lead_values[order[next]])) break;
    if (next >= trial && heap.offered() < top.limit) return std::nullopt;
    if (next >= 4 && heap.offered() * order.size() < kFewRows * next) return std::nullopt;
    // Once the heap is full, the nodes still to walk are those whose leading keys do not sort
    // after the k-th row's: where they are a quarter of all or more, the walk spares too little.
    if (heap.offered() >= top.limit) {
      const auto end = std::partition_point(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(),
                                            [&](std::size_t d) { return !heap.drops_by_prefix(lead_values[d]); });
      if (static_cast<std::size_t>(end - order.begin()) * 4 >= order.size()) return std::nullopt;
    }
    RowSet rows;
    for (std::size_t n = 0; n < batch && next < order.size(); ++n, ++next) {
      if (n > 0 && heap.drops_by_prefix(lead_values[order[next]])) break;
      rows.rows.push_back(drivers.rows[order[next]]);
    }
    batch = std::min(max_batch, batch * 2);
    // Every step but the last MATCH (and a WHERE right after it) over all the batch's rows; the
    // last one's rows go into the heap as they come, a run of rows alike in what the top-k reads
    // as one.
    for (std::size_t s = 0; s < streamed_from && !rows.rows.empty(); ++s) {
      rows = run_step(steps[s], std::move(rows));
    }
    if (rows.rows.empty()) continue;
    const std::size_t last = steps[streamed_from];
    if (clauses[last].is<Clause::Match>() && match_join_streams(exec, matches[last], rows)) {
      RowStream stream = stream_match_join(exec, matches[last], std::move(rows), last_filter);
      auto take = [&](const ResultRow& row, std::uint64_t weight) {
        offer(row, std::min<std::uint64_t>(weight, top.limit));
      };
      // A volatile item or key (ORDER BY rand()) draws for every row: equal rows differ there.
      if (stream.weighted_visit && !clauses_may_vary(clauses, plan->top, plan->top + 1)) {
        stream.weighted_visit(needed, take);
      } else if (stream.visit) {
        stream.visit([&](const ResultRow& row) { take(row, 1); });
      } else {
        while (std::optional<ResultRow> row = stream.next()) take(*row, 1);
      }
    } else {
      for (std::size_t s = streamed_from; s < steps.size() && !rows.rows.empty(); ++s) {
        rows = run_step(steps[s], std::move(rows));
      }
      for (const ResultRow& row : rows.rows) offer(row, 1);
    }
  }
  if (forms.ambiguous()) return std::nullopt;
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  if (heap.offered() > 0) record_exact_orderings(exec, top.sort_keys);
  return StreamedReads{std::move(heap).finish(), plan->top};
}

}  // namespace tovlex::cypher::pipeline
