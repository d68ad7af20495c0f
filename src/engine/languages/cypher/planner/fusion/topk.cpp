#include "engine/languages/cypher/planner/fusion/topk.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/planner/fusion/projection_keys.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/weighed_projection.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

std::string order_key_text(const OrderItem& item) {
  if (const auto* v = item.expression.as<Expression::Variable>()) return v->name;
  return projection_key_text(item.expression);
}

std::string column_name(const ReturnItem& item) {
  return item.alias ? *item.alias : expression_to_text(item.expression);
}

// Whether the order item provably sorts by the item's value. The unfused ORDER BY reads an
// aliased item only through its column (a bare variable of that name); an unaliased item's
// column is never read by an expression other than the item's own, so only that same
// expression may reuse it.
bool names_item(const OrderItem& order, const ReturnItem& item) {
  if (item.alias) return order.expression.is<Expression::Variable>();
  return order.expression == item.expression;
}

// The names the RETURN introduces, which a key evaluated before the projection cannot see. An
// unaliased variable item republishes the variable under its own name and value, so it is not
// one of them.
std::optional<NameSet> introduced_names(const std::vector<ReturnItem>& items) {
  NameSet names;
  NameSet columns;
  for (const ReturnItem& item : items) {
    std::string column = column_name(item);
    if (!columns.insert(column).second) return std::nullopt;
    if (!item.alias && item.expression.is<Expression::Variable>()) continue;
    names.insert(std::move(column));
  }
  return names;
}

bool fusable_return(const ReturnClause& r) {
  // HAVING filters the projected rows before they are sorted; the heap would keep rows the
  // filter drops.
  if (r.distinct || r.having) return false;
  for (const ReturnItem& item : r.items) {
    if (item.expression.is<Expression::Star>() ||
        item.expression.is<Expression::WindowFunction>() ||
        executor::expression_contains_aggregate(item.expression))
      return false;
  }
  return true;
}

bool is_call_named(const Expression& e, std::string_view name) {
  const auto* call = e.as<Expression::FunctionCall>();
  return call != nullptr && call->name == name;
}

// The same vector_score call: same arguments, neither DISTINCT.
bool same_vector_score_call(const Expression& a, const Expression& b) {
  const auto* ca = a.as<Expression::FunctionCall>();
  const auto* cb = b.as<Expression::FunctionCall>();
  if (ca == nullptr || cb == nullptr) return false;
  if (ca->name != "vector_score" || cb->name != "vector_score") return false;
  if (ca->distinct || cb->distinct) return false;
  return ca->args == cb->args;
}

}  // namespace

std::optional<ScoredOrderLimit> match_scored_order_limit(const std::vector<Clause>& clauses,
                                                         std::size_t i, std::string_view function) {
  const auto* ret = clauses[i].as<Clause::Return>();
  const auto* order = clauses[i + 1].as<Clause::OrderBy>();
  const auto* limit = clauses[i + 2].as<Clause::Limit>();
  if (ret == nullptr || order == nullptr || limit == nullptr) return std::nullopt;
  if (!fusable_return(ret->clause)) return std::nullopt;
  if (order->clause.items.size() != 1) return std::nullopt;
  const std::optional<std::uint64_t> k = positive_literal_limit(limit->clause);
  if (!k) return std::nullopt;
  const OrderItem& o = order->clause.items.front();
  const Expression* call = nullptr;
  std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
  if (is_call_named(o.expression, function)) {
    call = &o.expression;
  } else {
    const std::string text = order_key_text(o);
    const std::vector<ReturnItem>& items = ret->clause.items;
    for (std::size_t j = 0; j < items.size() && call == nullptr; ++j) {
      if (!is_call_named(items[j].expression, function)) continue;
      if (projection_item_key(items[j]) != text) continue;
      call = &items[j].expression;
      index = j;
    }
    if (call == nullptr) return std::nullopt;
  }
  const bool nulls_last = o.nulls ? *o.nulls == NullsOrder::Last : o.ascending;
  return ScoredOrderLimit{*call, index, *k, !o.ascending, nulls_last};
}

ScoreNotNullStrip strip_score_not_null(const Predicate& p, const Expression& score_call) {
  if (const auto* test = p.as<Predicate::IsNotNull>()) {
    return ScoreNotNullStrip{same_vector_score_call(test->expr, score_call), std::nullopt};
  }
  if (const auto* conj = p.as<Predicate::And>()) {
    ScoreNotNullStrip right = strip_score_not_null(*conj->right, score_call);
    if (!right.found) return right;
    if (!right.remainder) return ScoreNotNullStrip{true, *conj->left};
    return ScoreNotNullStrip{true, Predicate(Predicate::And{*conj->left, std::move(*right.remainder)})};
  }
  return ScoreNotNullStrip{};
}

bool references_names(const Expression& e, const NameSet& names) {
  if (names.empty()) return false;
  NameSet read;
  collect_expression_variables(e, read);
  for (const std::string& n : read) {
    if (names.contains(n)) return true;
  }
  return false;
}

std::optional<std::vector<FusedSortKey>> build_fused_sort_keys(const std::vector<OrderItem>& order,
                                                               const std::vector<ReturnItem>& items) {
  const std::optional<NameSet> introduced = introduced_names(items);
  if (!introduced) return std::nullopt;

  std::vector<FusedSortKey> keys;
  keys.reserve(order.size());
  for (const OrderItem& o : order) {
    std::optional<std::uint64_t> item;
    const std::string text = order_key_text(o);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (projection_item_key(items[i]) == text && names_item(o, items[i])) {
        item = i;
        break;
      }
    }
    // A key that stands for an item is that item's own expression, which the RETURN evaluates
    // on the incoming rows too (`a.i AS a` reads the node a, whatever the column is called).
    const Expression& expression = item ? items[*item].expression : o.expression;
    if (!item && references_names(expression, *introduced)) return std::nullopt;
    const bool nulls_last = o.nulls ? *o.nulls == NullsOrder::Last : o.ascending;
    keys.push_back(FusedSortKey{item, expression, o.ascending, nulls_last});
  }
  return keys;
}

namespace {

// UNWIND range(1, w) AS <copy> of the copies of a weighed row, whose name nothing reads: the
// weight w, which a top-k can count each row by instead.
std::optional<Expression> copies_weight(const Clause& c) {
  const auto* u = c.as<Clause::Unwind>();
  if (u == nullptr || !is_row_copy_name(u->clause.alias)) return std::nullopt;
  const auto* range = u->clause.expression.as<Expression::FunctionCall>();
  if (range == nullptr || range->name != "range" || range->distinct || range->args.size() != 2) return std::nullopt;
  const auto* from = range->args[0].as<Expression::Literal>();
  if (from == nullptr || !from->value.is_int64() || from->value.as_int64() != 1) return std::nullopt;
  return range->args[1];
}

}  // namespace

std::optional<std::uint64_t> literal_skip(const SkipClause& skip) {
  const auto* lit = skip.count.as<Expression::Literal>();
  if (lit == nullptr || !lit->value.is_int64() || lit->value.as_int64() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(lit->value.as_int64());
}

std::optional<std::uint64_t> positive_literal_limit(const LimitClause& limit) {
  const auto* lit = limit.count.as<Expression::Literal>();
  if (lit == nullptr || !lit->value.is_int64() || lit->value.as_int64() <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(lit->value.as_int64());
}

ReturnClause take_return_clause(std::vector<Clause>& clauses, std::size_t a) {
  TOVLEX_CHECK(a + 2 < clauses.size() && clauses[a].is<Clause::Return>(),
               "match_scored_order_limit proved this is a RETURN");
  ReturnClause out = std::move(clauses[a].as<Clause::Return>()->clause);
  const auto first = clauses.begin() + static_cast<std::ptrdiff_t>(a);
  clauses.erase(first, first + 3);
  return out;
}

bool fuse_order_by_top_k_clauses(std::vector<Clause>& clauses) {
  bool changed = false;
  for (std::size_t i = 0; i + 2 < clauses.size(); ++i) {
    const auto* ret = clauses[i].as<Clause::Return>();
    const auto* order = clauses[i + 1].as<Clause::OrderBy>();
    if (ret == nullptr || order == nullptr) continue;
    // With SKIP s before LIMIT n the heap keeps the first s + n rows and the SKIP and LIMIT
    // still cut them.
    const auto* skip = clauses[i + 2].as<Clause::Skip>();
    std::optional<std::uint64_t> skipped = 0;
    if (skip != nullptr) {
      if (i + 3 >= clauses.size()) continue;
      skipped = literal_skip(skip->clause);
    }
    const auto* limit = clauses[skip != nullptr ? i + 3 : i + 2].as<Clause::Limit>();
    if (limit == nullptr || !skipped) continue;
    if (!fusable_return(ret->clause)) continue;
    std::optional<std::vector<FusedSortKey>> keys =
        build_fused_sort_keys(order->clause.items, ret->clause.items);
    if (!keys) continue;
    const std::optional<std::uint64_t> k = positive_literal_limit(limit->clause);
    if (!k || *k > std::numeric_limits<std::uint64_t>::max() - *skipped) continue;

    Clause::FusedOrderByTopK fused;
    // Copies of a row made just before: the top-k counts the row by their number instead.
    std::optional<Expression> weight = i > 0 ? copies_weight(clauses[i - 1]) : std::nullopt;
    if (weight) {
      const NameSet copy{clauses[i - 1].as<Clause::Unwind>()->clause.alias};
      bool read = false;
      for (const ReturnItem& item : ret->clause.items) read = read || references_names(item.expression, copy);
      for (const FusedSortKey& key : *keys) read = read || references_names(key.expression, copy);
      if (read) weight.reset();
    }
    fused.sort_keys = std::move(*keys);
    fused.limit = *skipped + *k;
    fused.row_weight = weight;
    ReturnClause returned = std::move(clauses[i].as<Clause::Return>()->clause);
    const auto first = clauses.begin() + static_cast<std::ptrdiff_t>(i);
    if (skip == nullptr) {
      clauses.erase(first, first + 3);
    } else {
      // The SKIP and the LIMIT stay after the top-k.
      clauses.erase(first, first + 2);
    }
    fused.return_clause = std::move(returned);
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(i), Clause(std::move(fused)));
    if (weight) {
      clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i) - 1);
      --i;
    }
    changed = true;
  }
  return changed;
}

void fuse_order_by_top_k(CypherQuery& q, const PassContext& ctx) {
  ctx.limits.check();
  fuse_order_by_top_k_clauses(q.clauses);
}

}  // namespace tovlex::cypher
