// RETURN … ORDER BY text_bm25(…) LIMIT k as FusedTextBm25TopK.
//
// The fused clause can be answered from the text index when the index covers exactly the rows
// that reach it; when it cannot, it runs as the ordinary bounded top-k over the rows. Either
// way the answer is that of the RETURN, ORDER BY and LIMIT it replaces.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/planner/fusion/projection_keys.h"
#include "engine/languages/cypher/planner/fusion/topk.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"

namespace tovlex::cypher {
namespace {

constexpr std::string_view kTextBm25Name = "text_bm25";

bool is_call_named(const Expression& e, std::string_view name) {
  const auto* call = e.as<Expression::FunctionCall>();
  return call != nullptr && call->name == name;
}

struct ScoreOrderLimit {
  std::optional<Expression> score_call;
  std::uint64_t score_item_index = 0;
  std::uint64_t limit = 0;
};

// RETURN (not DISTINCT, no aggregate) at i, ORDER BY with one item at i + 1 and a positive
// LIMIT at i + 2, the order item being a `name` call or naming a RETURN item that is one.
std::optional<ScoreOrderLimit> recognize_score_order_limit(const std::vector<Clause>& clauses,
                                                           std::size_t i, std::string_view name) {
  const auto* ret = clauses[i].as<Clause::Return>();
  const auto* order = clauses[i + 1].as<Clause::OrderBy>();
  const auto* limit = clauses[i + 2].as<Clause::Limit>();
  if (ret == nullptr || order == nullptr || limit == nullptr) return std::nullopt;
  if (ret->clause.distinct || ret->clause.having) return std::nullopt;
  for (const ReturnItem& item : ret->clause.items) {
    if (item.expression.is<Expression::Star>() ||
        item.expression.is<Expression::WindowFunction>() ||
        executor::expression_contains_aggregate(item.expression))
      return std::nullopt;
  }
  if (order->clause.items.size() != 1) return std::nullopt;
  const std::optional<std::uint64_t> k = positive_literal_limit(limit->clause);
  if (!k) return std::nullopt;
  const Expression& key = order->clause.items.front().expression;
  ScoreOrderLimit out;
  out.limit = *k;
  if (is_call_named(key, name)) {
    out.score_call = key;
    out.score_item_index = std::numeric_limits<std::uint64_t>::max();
    return out;
  }
  const auto* variable = key.as<Expression::Variable>();
  const std::string order_text = variable != nullptr ? variable->name : projection_key_text(key);
  const std::vector<ReturnItem>& items = ret->clause.items;
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (!is_call_named(items[j].expression, name)) continue;
    if (projection_item_key(items[j]) != order_text) continue;
    out.score_call = items[j].expression;
    out.score_item_index = j;
    return out;
  }
  return std::nullopt;
}

}  // namespace

void fuse_text_bm25_order_limit(CypherQuery& q, const PassContext&) {
  std::vector<Clause>& clauses = q.clauses;
  for (std::size_t i = 0; i + 2 < clauses.size(); ++i) {
    std::optional<ScoreOrderLimit> found = recognize_score_order_limit(clauses, i, kTextBm25Name);
    if (!found) continue;
    std::optional<std::vector<FusedSortKey>> keys =
        build_fused_sort_keys(clauses[i + 1].as<Clause::OrderBy>()->clause.items,
                              clauses[i].as<Clause::Return>()->clause.items);
    if (!keys) continue;
    ReturnClause ret = take_return_clause(clauses, i);
    Clause::FusedTextBm25TopK fused{std::move(ret), found->score_item_index,
                                    std::move(*found->score_call), std::move(*keys), found->limit};
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(i), Clause(std::move(fused)));
  }
}

}  // namespace tovlex::cypher
