// Two bounded top-k rewrites of a RETURN ... ORDER BY ... LIMIT k tail.
//
// fuse_node_scan_top_k: MATCH (n:T {...}) [WHERE ...] RETURN ... ORDER BY ... LIMIT k at the head
// of a statement becomes one FusedNodeScanTopK, which scans the pattern's candidates once and
// keeps k of them without building a row per node. Items that are function calls, aggregates or
// `*` stay on the general plan; so does an ordering by a scoring call, which the vector and text
// rewrites take, and a WHERE that tests an id (an index lookup answers it faster).
//
// fuse_vector_score_order_limit: a tail ranked by vector_score(...) DESC becomes one
// FusedVectorScoreTopK. A `vector_score(...) IS NOT NULL` test of the same call that ends the
// WHERE just before it is taken into the fused clause, which then drops rows without a score.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/planner/fusion/aggregate.h"
#include "engine/languages/cypher/planner/fusion/topk.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/where_pushdown.h"

namespace tovlex::cypher {
namespace {

constexpr std::string_view kVectorScoreCall = "vector_score";

bool scan_topk_is_score_call(const Expression& e) {
  const auto* call = e.as<Expression::FunctionCall>();
  return call != nullptr &&
         (call->name == "vector_score" || call->name == "text_score" || call->name == "text_bm25");
}

// One pattern of one node element, nothing bound outside the statement under its name.
bool scan_topk_node_shape(const MatchClause& m, const PassContext& ctx) {
  if (m.patterns.size() != 1 || m.patterns.front().elements.size() != 1 ||
      !m.path_assignments.empty() || m.where_clause || m.limit_hint || m.distinct_node_hint ||
      !m.node_anchors.empty())
    return false;
  const NodePattern* n = m.patterns.front().elements.front().node();
  if (n == nullptr || !n->label_params.empty()) return false;
  return !n->variable ||
         (!ctx.outer_bound.contains(*n->variable) && !ctx.imported.contains(*n->variable));
}

bool scan_topk_items(const ReturnClause& r) {
  if (r.distinct || r.having) return false;
  for (const ReturnItem& item : r.items) {
    const Expression& e = item.expression;
    if (e.is<Expression::Star>() || e.is<Expression::WindowFunction>() ||
        e.is<Expression::FunctionCall>() || executor::expression_contains_aggregate(e))
      return false;
  }
  return true;
}

}  // namespace

void fuse_node_scan_top_k(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  if (clauses.size() < 4) return;
  const auto* m = clauses[0].as<Clause::Match>();
  if (m == nullptr || !scan_topk_node_shape(m->clause, ctx)) return;
  const bool with_where = clauses.size() >= 5 && clauses[1].is<Clause::Where>();
  const std::size_t return_at = with_where ? 2 : 1;
  const auto* ret = clauses[return_at].as<Clause::Return>();
  const auto* order = clauses[return_at + 1].as<Clause::OrderBy>();
  // With SKIP s before LIMIT n the scan keeps the first s + n nodes, and the SKIP and the LIMIT
  // stay after it to cut them.
  const auto* skip = clauses[return_at + 2].as<Clause::Skip>();
  std::optional<std::uint64_t> skipped = 0;
  if (skip != nullptr) {
    if (return_at + 3 >= clauses.size()) return;
    skipped = literal_skip(skip->clause);
  }
  const auto* limit = clauses[return_at + (skip != nullptr ? 3 : 2)].as<Clause::Limit>();
  if (ret == nullptr || order == nullptr || limit == nullptr || !skipped ||
      !scan_topk_items(ret->clause))
    return;
  std::optional<std::vector<FusedSortKey>> keys =
      build_fused_sort_keys(order->clause.items, ret->clause.items);
  if (!keys) return;

  std::optional<Predicate> where;
  if (with_where) {
    const Predicate& pred = clauses[1].as<Clause::Where>()->clause.predicate;
    if (keys->size() == 1 && !keys->front().ascending && !keys->front().nulls_last &&
        strip_score_not_null(pred, keys->front().expression).found)
      return;
    if (has_id_equality(pred)) return;
    if (!where_covered_by_pattern(pred, m->clause.patterns, ctx.params)) where = pred;
  } else {
    for (const FusedSortKey& key : *keys) {
      if (scan_topk_is_score_call(key.expression)) return;
    }
  }
  const std::optional<std::uint64_t> k = positive_literal_limit(limit->clause);
  if (!k || *k > std::numeric_limits<std::uint64_t>::max() - *skipped) return;

  Clause::FusedNodeScanTopK fused{m->clause, std::move(where), ret->clause, std::move(*keys),
                                  *skipped + *k};
  const std::size_t taken = skip != nullptr ? return_at + 2 : return_at + 3;
  clauses.erase(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(taken));
  clauses.insert(clauses.begin(), Clause(std::move(fused)));
}

void fuse_vector_score_order_limit(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  for (std::size_t i = 0; i + 2 < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    std::optional<ScoredOrderLimit> found = match_scored_order_limit(clauses, i, kVectorScoreCall);
    if (!found || !found->descending || found->nulls_last) continue;
    std::size_t at = i;
    bool non_null_only = false;
    if (i > 0) {
      if (auto* where = clauses[i - 1].as<Clause::Where>()) {
        ScoreNotNullStrip strip = strip_score_not_null(where->clause.predicate, found->score_call);
        if (strip.found) {
          non_null_only = true;
          if (strip.remainder) {
            where->clause.predicate = std::move(*strip.remainder);
          } else {
            clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i - 1));
            at = i - 1;
          }
        }
      }
    }
    ReturnClause ret = take_return_clause(clauses, at);
    Clause::FusedVectorScoreTopK fused{std::move(ret),     found->score_item_index,
                                       std::move(found->score_call), true,
                                       found->limit,       non_null_only};
    clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(at), Clause(std::move(fused)));
    i = at;
  }
}

}  // namespace tovlex::cypher
