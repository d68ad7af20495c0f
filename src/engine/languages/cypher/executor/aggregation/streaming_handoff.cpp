#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/with_clause.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

namespace {

using E = Expression;

std::optional<StreamAggregateSpec> spec_of(const E::FunctionCall& call) {
  const std::optional<AggregateKind> kind = aggregate_kind_of(call.name);
  if (!kind) return std::nullopt;
  if (*kind == AggregateKind::SumOfCopies || *kind == AggregateKind::MeanOfCopies) {
    if (call.args.size() != 2) return std::nullopt;
    StreamAggregateSpec spec;
    spec.kind = *kind == AggregateKind::SumOfCopies ? StreamAggregateKind::SumOfCopies
                                                    : StreamAggregateKind::MeanOfCopies;
    spec.argument = call.args[0];
    spec.copies = call.args[1];
    return spec;
  }
  if (call.args.size() != 1) return std::nullopt;
  StreamAggregateSpec spec;
  spec.distinct = call.distinct;
  const Expression& arg = call.args[0];
  switch (*kind) {
    case AggregateKind::Count:
      spec.kind = arg.is<E::Star>() ? StreamAggregateKind::CountRows
                                    : StreamAggregateKind::CountValues;
      break;
    case AggregateKind::Sum: spec.kind = StreamAggregateKind::Sum; break;
    case AggregateKind::Avg: spec.kind = StreamAggregateKind::Mean; break;
    case AggregateKind::Min: spec.kind = StreamAggregateKind::Min; break;
    case AggregateKind::Max: spec.kind = StreamAggregateKind::Max; break;
    default: return std::nullopt;
  }
  if (spec.kind != StreamAggregateKind::CountRows) spec.argument = arg;
  if (const auto* v = arg.as<E::Variable>()) spec.argument_variable = v->name;
  return spec;
}

// An ORDER BY with a literal, non-negative LIMIT right after clause `index`.
struct TopK {
  const std::vector<OrderItem>* items = nullptr;
  std::uint64_t limit = 0;
};

std::optional<TopK> following_top_k(const std::vector<Clause>& clauses, std::size_t index) {
  if (index + 2 >= clauses.size()) return std::nullopt;
  const auto* order = std::get_if<Clause::OrderBy>(&clauses[index + 1].kind);
  const auto* limit = std::get_if<Clause::Limit>(&clauses[index + 2].kind);
  if (order == nullptr || limit == nullptr) return std::nullopt;
  const auto* literal = limit->clause.count.as<E::Literal>();
  if (literal == nullptr || !literal->value.is_int64() || literal->value.as_int64() < 0) {
    return std::nullopt;
  }
  return TopK{&order->clause.items, static_cast<std::uint64_t>(literal->value.as_int64())};
}

// The item of `items` whose column `name` is, when exactly one item has that column and its
// value on the aggregated row is a plain value read back by a bare variable: an aggregate, or a
// property read that is not one of the names the keys bind on the row.
std::optional<std::size_t> plain_item_named(const std::string& name,
                                            const std::vector<ReturnItem>& items,
                                            const StreamingAggregationPlan& plan,
                                            const NameSet& key_variables) {
  if (executor::is_hidden_aggregate_key(name) || key_variables.contains(name)) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (item_column_name(items[i]) != name) continue;
    if (found) return std::nullopt;
    found = i;
  }
  if (!found) return std::nullopt;
  const bool aggregate = std::find(plan.aggregate_positions.begin(), plan.aggregate_positions.end(),
                                   *found) != plan.aggregate_positions.end();
  if (!aggregate && !items[*found].expression.is<E::PropertyAccess>()) return std::nullopt;
  return found;
}

// The ORDER BY ... LIMIT taken over from a streamed aggregation, when the aggregation itself
// may keep only the first groups: every sort key is a bare variable naming an item's column
// (for a WITH, through a RETURN of bare variables between them, or the bounded top-k the
// planner made of that RETURN, ORDER BY and LIMIT).
struct GroupTopK {
  StreamTopK top_k;
  // Clauses taken from the projection on: 3 (ORDER BY, LIMIT), 4 with the RETURN between, 2
  // with the planned top-k.
  std::size_t clauses_taken = 3;
  // The RETURN of bare variables after a WITH, projected over the kept rows.
  const ReturnClause* then_return = nullptr;
};

std::optional<GroupTopK> group_top_k(const std::vector<Clause>& clauses, std::size_t index,
                                     const std::vector<ReturnItem>& items, bool is_with,
                                     const StreamingAggregationPlan& plan) {
  NameSet key_variables;
  for (std::size_t pos : plan.key_positions) {
    collect_expression_variables(items[pos].expression, key_variables);
  }
  GroupTopK out;
  if (is_with && index + 1 < clauses.size()) {
    if (const auto* fused = std::get_if<Clause::FusedOrderByTopK>(&clauses[index + 1].kind)) {
      // The RETURN, ORDER BY and LIMIT after the WITH planned as one bounded top-k: a key
      // either stands for a RETURN item or is evaluated on the WITH's row.
      const std::vector<ReturnItem>& returned = fused->return_clause.items;
      if (fused->return_clause.distinct || fused->return_clause.having || returned.empty() ||
          fused->row_weight) {
        return std::nullopt;
      }
      for (const ReturnItem& item : returned) {
        if (!item.expression.is<E::Variable>()) return std::nullopt;
      }
      out.top_k.limit = fused->limit;
      for (const FusedSortKey& key : fused->sort_keys) {
        const Expression& read =
            key.return_item && *key.return_item < returned.size()
                ? returned[*key.return_item].expression
                : key.expression;
        const auto* v = read.as<E::Variable>();
        if (v == nullptr) return std::nullopt;
        const std::optional<std::size_t> item = plain_item_named(v->name, items, plan, key_variables);
        if (!item) return std::nullopt;
        out.top_k.items.push_back(*item);
        out.top_k.flags.push_back(SortFlag{key.ascending, key.nulls_last});
      }
      out.clauses_taken = 2;
      out.then_return = &fused->return_clause;
      return out;
    }
  }
  const ReturnClause* ret = nullptr;
  std::size_t order_at = index + 1;
  if (is_with) {
    if (index + 3 >= clauses.size()) return std::nullopt;
    const auto* r = std::get_if<Clause::Return>(&clauses[index + 1].kind);
    if (r == nullptr || r->clause.distinct || r->clause.having || r->clause.items.empty()) {
      return std::nullopt;
    }
    for (const ReturnItem& item : r->clause.items) {
      if (!item.expression.is<E::Variable>()) return std::nullopt;
    }
    ret = &r->clause;
    order_at = index + 2;
    out.clauses_taken = 4;
    out.then_return = ret;
  }
  const std::optional<TopK> following = following_top_k(clauses, order_at - 1);
  if (!following) return std::nullopt;
  out.top_k.limit = following->limit;
  out.top_k.flags = sort_flags(*following->items);
  for (const OrderItem& order : *following->items) {
    const auto* v = order.expression.as<E::Variable>();
    if (v == nullptr) return std::nullopt;
    const std::string* name = &v->name;
    if (ret != nullptr) {
      // The key reads the RETURN's column; the RETURN passes a WITH column under it.
      const std::string* source = nullptr;
      for (const ReturnItem& item : ret->items) {
        if (item_column_name(item) != v->name) continue;
        if (source != nullptr) return std::nullopt;
        source = &item.expression.as<E::Variable>()->name;
      }
      if (source == nullptr) return std::nullopt;
      name = source;
    }
    const std::optional<std::size_t> item = plain_item_named(*name, items, plan, key_variables);
    if (!item) return std::nullopt;
    out.top_k.items.push_back(*item);
  }
  return out;
}

RowStream stream_of(RowSet rows) {
  return stream_of_made_rows(std::move(rows.columns), std::move(rows.rows));
}

// The one aggregate call inside `e` when everything around it is arithmetic over literals
// and parameters (`count(*) * 3`, `-sum(x)`); null otherwise. `found` counts the calls seen.
const E::FunctionCall* sole_call_in_arithmetic(const Expression& e, int& found) {
  if (const auto* call = e.as<E::FunctionCall>()) {
    if (!aggregate_kind_of(call->name)) return nullptr;
    ++found;
    return call;
  }
  if (e.is<E::Literal>() || e.is<E::Parameter>()) return nullptr;
  const E::FunctionCall* result = nullptr;
  bool ok = true;
  auto visit_child = [&](const Expression& child) {
    if (child.is<E::Literal>() || child.is<E::Parameter>()) return;
    const int before = found;
    const E::FunctionCall* c = sole_call_in_arithmetic(child, found);
    if (c != nullptr) {
      result = c;
    } else if (found == before) {
      ok = false;  // neither a constant nor a path to the call
    }
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                      std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                      std::is_same_v<K, E::Modulo>) {
          visit_child(*k.left);
          visit_child(*k.right);
        } else if constexpr (std::is_same_v<K, E::Negate>) {
          visit_child(*k.operand);
        } else {
          ok = false;
        }
      },
      e.kind);
  return ok ? result : nullptr;
}

}  // namespace

std::optional<StreamingAggregationPlan> plan_streaming_aggregation(
    const std::vector<ReturnItem>& items) {
  // Most projections aggregate nothing: they are told apart before any position is kept.
  if (std::none_of(items.begin(), items.end(), [](const ReturnItem& item) {
        return executor::expression_contains_aggregate(item.expression);
      })) {
    return std::nullopt;
  }
  StreamingAggregationPlan plan;
  bool aggregates = false;
  bool failing_key = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Expression& e = items[i].expression;
    if (executor::expression_contains_aggregate(e)) {
      const auto* call = e.as<E::FunctionCall>();
      bool outer = false;
      if (call == nullptr) {
        int found = 0;
        call = sole_call_in_arithmetic(e, found);
        if (call == nullptr || found != 1) return std::nullopt;
        outer = true;
      }
      std::optional<StreamAggregateSpec> spec = spec_of(*call);
      if (!spec) return std::nullopt;
      if (outer) spec->outer = e;
      plan.aggregate_positions.push_back(i);
      plan.specs.push_back(std::move(*spec));
      aggregates = true;
    } else if (e.is<E::PropertyAccess>() || e.is<E::Variable>()) {
      plan.key_positions.push_back(i);
    } else if (!e.is<E::WindowFunction>() && !e.is<E::Star>()) {
      // Any other key is evaluated on every row, as the grouping of all rows evaluates it.
      plan.key_positions.push_back(i);
      failing_key = failing_key || expression_may_fail(e);
    } else {
      return std::nullopt;
    }
  }
  if (!aggregates) return std::nullopt;
  // The grouping of all rows evaluates every row's key before any aggregate's argument; here
  // both are evaluated row by row. A key that can fail keeps that road unless no argument can.
  if (failing_key) {
    for (const StreamAggregateSpec& spec : plan.specs) {
      if (spec.argument && expression_may_fail(*spec.argument)) return std::nullopt;
    }
  }
  return plan;
}

namespace {

// Whether no clause from `from` on lists the row's names (a `*` item) or hands the row on whole
// (a CALL { } or a UNION): the order in which a row holds its values and bindings then cannot show.
bool names_unlisted_after(const std::vector<Clause>& clauses, std::size_t from) {
  const auto star = [](const std::vector<ReturnItem>& items) {
    return std::any_of(items.begin(), items.end(),
                       [](const ReturnItem& item) { return item.expression.is<Expression::Star>(); });
  };
  for (std::size_t i = from; i < clauses.size(); ++i) {
    const Clause& c = clauses[i];
    if (c.is<Clause::CallSubquery>() || c.is<Clause::Union>()) return false;
    if (const auto* w = c.as<Clause::With>(); w != nullptr && star(w->clause.items)) return false;
    if (const auto* r = c.as<Clause::Return>(); r != nullptr && star(r->clause.items)) return false;
  }
  return true;
}

}  // namespace

std::optional<StreamingHandoff> try_streaming_aggregation(CypherExecutor& exec,
                                                          const std::vector<Clause>& clauses,
                                                          std::size_t index, RowSet& rows,
                                                          const ResultRow* seed_row,
                                                          const std::vector<std::string>* carry) {
  return try_streaming_aggregation_of(
      exec, clauses, index,
      [&rows]() {
        RowStream input = stream_of(std::move(rows));
        rows = RowSet();
        return input;
      },
      seed_row, carry);
}

std::optional<StreamingHandoff> try_streaming_aggregation_of(
    CypherExecutor& exec, const std::vector<Clause>& clauses, std::size_t index,
    const std::function<RowStream()>& input, const ResultRow* seed_row,
    const std::vector<std::string>* carry, bool distinct_properties) {
  if (!exec.streaming || index >= clauses.size()) return std::nullopt;
  const ReturnClause* ret_clause = nullptr;
  const WithClause* with = nullptr;
  if (const auto* ret = std::get_if<Clause::Return>(&clauses[index].kind)) {
    if (ret->clause.having) return std::nullopt;
    ret_clause = &ret->clause;
  } else if (const auto* w = std::get_if<Clause::With>(&clauses[index].kind)) {
    with = &w->clause;
    if (seed_row != nullptr && with->where_clause) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Decided on the clause itself: the projection is copied only when this road is taken.
  const std::vector<ReturnItem>& items = ret_clause ? ret_clause->items : with->items;
  const bool distinct = ret_clause ? ret_clause->distinct : with->distinct;
  std::optional<StreamingAggregationPlan> plan = plan_streaming_aggregation(items);
  bool keys_by_value = false;
  if (!plan && distinct_properties && distinct && !items.empty()) {
    keys_by_value = true;
    // DISTINCT v.p, w.q, ...: one group per distinct tuple, in first-seen order, each giving
    // the tuple's values, which is what the projection's DISTINCT keeps.
    plan.emplace();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].expression.is<E::PropertyAccess>()) {
        plan.reset();
        break;
      }
      plan->key_positions.push_back(i);
    }
  }
  if (!plan) return std::nullopt;
  ReturnClause projection;
  if (ret_clause) {
    projection = *ret_clause;
  } else {
    projection.items = with->items;
    projection.distinct = with->distinct;
    projection.group_limit_hint = with->group_limit_hint;
    projection.key_nodes_bound = !exec.identities && seed_row == nullptr && names_unlisted_after(clauses, index + 1);
  }
  // Inside a subquery body the pipeline binds the imported variables only after this step, and
  // an ORDER BY may read them: the ORDER BY and LIMIT then run as their own steps.
  std::optional<TopK> top_k =
      seed_row == nullptr ? following_top_k(clauses, index) : std::nullopt;
  // Where the sort keys are the items' own values, only the kept groups become rows (a WITH's
  // WHERE would have to see every group first, and a DISTINCT every row).
  std::optional<GroupTopK> groups_top_k;
  if (seed_row == nullptr && !projection.distinct && (with == nullptr || !with->where_clause)) {
    groups_top_k = group_top_k(clauses, index, projection.items, with != nullptr, *plan);
  }
  if (groups_top_k) top_k.reset();

  ExecutorAggregationContext ctx(exec);
  RowStream aggregated =
      execute_streaming_aggregation(ctx, input(), projection,
                                    plan->key_positions, plan->aggregate_positions, plan->specs,
                                    with == nullptr ? carry : nullptr, keys_by_value,
                                    groups_top_k ? &groups_top_k->top_k : nullptr);

  StreamingHandoff out;
  out.clauses_taken = groups_top_k ? groups_top_k->clauses_taken : top_k ? 3 : 1;
  out.rows.columns = aggregated.columns;
  out.rows.rows = drain_rows(aggregated);
  if (with != nullptr) {
    // The rows leave the WITH's scope as they do on the ordinary road: only the bindings its
    // items pass on by name stay, so a later MATCH does not see the grouped rows' variables.
    const RenameList renames = with_rename_list(with->items);
    for (ResultRow& row : out.rows.rows) rescope_bindings(row, renames);
    if (with->where_clause) {
      // The WHERE belongs to the WITH: it filters every group, before the ORDER BY and the
      // LIMIT written after it pick among the survivors.
      std::vector<std::string> columns = out.rows.columns;
      out.rows = exec.execute_where(with->where_clause->predicate, std::move(out.rows));
      out.rows.columns = std::move(columns);
    }
  }
  if (groups_top_k && groups_top_k->then_return != nullptr) {
    // The kept rows in order; the RETURN of bare variables renames their columns.
    out.rows = execute_projection(exec, *groups_top_k->then_return, std::move(out.rows), nullptr);
  }
  if (top_k) {
    SortKeyEvaluation eval;
    eval.fold = [&exec](const Expression& e) { return fold_constant_expression(exec, e); };
    eval.evaluate = [&exec](const Expression& e, const ResultRow& row) {
      return exec.evaluate_expression(e, row);
    };
    RowStream kept = order_by_limit_stream(stream_of(std::move(out.rows)), *top_k->items,
                                           top_k->limit, eval);
    out.rows = RowSet();
    out.rows.columns = kept.columns;
    out.rows.rows = drain_rows(kept);
  }
  return out;
}

}  // namespace tovlex::cypher
