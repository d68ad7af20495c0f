#include "engine/languages/cypher/executor/fused/text_retrieval.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/graph/text_index/bm25.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/fused/text_candidates.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/scalar_functions/text_bm25.h"

namespace tovlex::cypher {

namespace {

// The value of a constant argument of the folded call, or none when it depends on the row.
std::optional<Value> constant_argument(const CypherExecutor& exec, const Expression& e) {
  if (const auto* lit = e.as<Expression::Literal>()) return lit->value;
  if (const auto* param = e.as<Expression::Parameter>()) {
    auto it = exec.params().find(param->name);
    if (it != exec.params().end()) return it->second;
  }
  return std::nullopt;
}

struct RankedRow {
  std::size_t position = 0;
  double score = 0.0;
};

// The RETURN items of the chosen rows, in order; the score item takes the score found.
RowSet project_ranked_rows(CypherExecutor& exec, const Clause::FusedTextBm25TopK& clause,
                           const std::vector<RankedRow>& chosen,
                           const std::function<const ResultRow&(std::size_t)>& row_at) {
  RowSet out;
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  out.columns = pipeline::projection_column_names(items);
  std::vector<Expression> item_exprs;
  item_exprs.reserve(items.size());
  for (const ReturnItem& item : items) item_exprs.push_back(fold_constant_expression(exec, item.expression));
  const CypherExecutor& reader = exec;
  out.rows.reserve(chosen.size());
  for (const RankedRow& r : chosen) {
    ResultRow projected;
    projected.projected.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = i == clause.score_item_index
                    ? Value::float64(r.score)
                    : reader.evaluate_expression(item_exprs[i], row_at(r.position));
      set_named_value(projected.projected, out.columns[i], std::move(v));
    }
    out.rows.push_back(std::move(projected));
  }
  return out;
}

// The variable, the property and the query of a fused call whose arguments the index can take:
// text_bm25(variable, constant, constant). None for any other shape.
struct FoldedBm25Call {
  std::string variable;
  Value property;
  Value query;
};

std::optional<FoldedBm25Call> folded_bm25_call(const CypherExecutor& exec,
                                               const Clause::FusedTextBm25TopK& clause) {
  const Expression folded = fold_constant_expression(exec, clause.score_call);
  const auto* call = folded.as<Expression::FunctionCall>();
  if (call == nullptr || call->name != "text_bm25" || call->args.size() != 3) return std::nullopt;
  const auto* variable = call->args[0].as<Expression::Variable>();
  if (variable == nullptr) return std::nullopt;
  std::optional<Value> property = constant_argument(exec, call->args[1]);
  std::optional<Value> query = constant_argument(exec, call->args[2]);
  if (!property || !query) return std::nullopt;
  return FoldedBm25Call{variable->name, std::move(*property), std::move(*query)};
}

// Prepares the call as text_bm25 prepares it (the same errors, refresh or warning); none for a
// Null query, which no index answers.
std::optional<Bm25Context> prepare_fused_bm25(const CypherExecutor& exec, const std::string& type,
                                              const FoldedBm25Call& call) {
  if (!call.property.is_string())
    function_failure("text_bm25(): second argument must be a string property name");
  if (call.query.is_null()) return std::nullopt;
  if (!call.query.is_string()) function_failure("text_bm25(): third argument must be a query string");
  return prepare_node_text_bm25(exec, type, std::string(call.property.as_str()),
                                std::string(call.query.as_str()));
}

bool wants_index_answer(const Clause::FusedTextBm25TopK& clause) {
  return clause.limit > 0 && !clause.sort_keys.empty() && !clause.sort_keys.front().ascending;
}

// The label route ranks by the score alone: one descending key on the score item, nulls first.
bool head_route_takes_order(const Clause::FusedTextBm25TopK& clause) {
  if (clause.limit == 0 || clause.sort_keys.size() != 1) return false;
  const FusedSortKey& key = clause.sort_keys.front();
  if (key.ascending || key.nulls_last) return false;
  const bool score_listed = clause.score_item_index < clause.return_clause.items.size();
  if (key.return_item) return score_listed && *key.return_item == clause.score_item_index;
  return !score_listed;
}

}  // namespace

std::optional<RowSet> execute_text_retrieval(CypherExecutor& exec,
                                             const Clause::FusedTextBm25TopK& clause,
                                             const RowSet& rows) {
  if (!wants_index_answer(clause) || rows.rows.empty()) return std::nullopt;
  const std::optional<FoldedBm25Call> call = folded_bm25_call(exec, clause);
  if (!call) return std::nullopt;
  const DirGraph& graph = exec.graph();
  const std::optional<std::uint32_t> first = rows.rows.front().node_binding(call->variable);
  if (!first) return std::nullopt;
  std::string type;
  {
    PinGuard pin = graph.backend.pin_reads();
    const std::optional<InternedKey> key = graph.backend.node_type_of(*first);
    if (!key) return std::nullopt;
    const std::string* name = graph.interner.find(*key);
    if (name == nullptr) return std::nullopt;
    type = *name;
  }
  const std::optional<Bm25Context> ctx = prepare_fused_bm25(exec, type, *call);
  if (!ctx) return std::nullopt;
  const std::string& property_name = ctx->property;

  TextIndex* index = find_node_text_index(graph, type, property_name);
  if (index == nullptr) return std::nullopt;
  std::vector<RankedRow> chosen;
  {
    std::shared_lock lock(index->lock());
    const InvertedIndex& inv = index->index();
    if (index->generation() != ctx->generation) return std::nullopt;
    // A document of an entity that left its slot to a new one scores null row by row.
    if (index->delta().replaced_count() != 0) return std::nullopt;
    if (clause.limit > inv.document_count() || inv.document_count() != rows.rows.size())
      return std::nullopt;
    // The rows and the documents must match one to one: counting alone would let a row that
    // repeats one node stand in for another node's document. Rows in ascending node order,
    // each an indexed node of the type, give that; the position of a hit is then found by
    // binary search.
    const CandidateRestriction restricted = text_retrieval_candidates(
        exec, call->variable, type, BindingRowCandidates{rows.rows}, inv);
    if (restricted.kind != CandidateRestriction::Kind::List) return std::nullopt;
    const std::vector<std::uint32_t>& nodes = restricted.nodes;
    // Every hit is a row's document; ranked by score, ties in row order as the ordinary top-k
    // keeps them.
    for (const Bm25Hit& hit : text_index_lookup(inv, ctx->terms, std::nullopt)) {
      const auto at = std::lower_bound(nodes.begin(), nodes.end(), hit.slot);
      if (at == nodes.end() || *at != hit.slot) return std::nullopt;
      chosen.push_back(RankedRow{static_cast<std::size_t>(at - nodes.begin()), hit.score});
    }
  }
  const auto better = [](const RankedRow& a, const RankedRow& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.position < b.position;
  };
  if (chosen.size() > clause.limit) {
    std::partial_sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(clause.limit),
                      chosen.end(), better);
    chosen.resize(clause.limit);
  } else {
    std::sort(chosen.begin(), chosen.end(), better);
    // Rows without a query term score 0.0 and follow in row order.
    absl::flat_hash_set<std::size_t> taken;
    for (const RankedRow& r : chosen) taken.insert(r.position);
    for (std::size_t pos = 0; pos < rows.rows.size() && chosen.size() < clause.limit; ++pos)
      if (!taken.contains(pos)) chosen.push_back(RankedRow{pos, 0.0});
  }

  return project_ranked_rows(exec, clause, chosen,
                             [&](std::size_t pos) -> const ResultRow& { return rows.rows[pos]; });
}

std::optional<RowSet> execute_text_retrieval_over_label(CypherExecutor& exec,
                                                        const MatchClause& match,
                                                        const Clause::FusedTextBm25TopK& clause) {
  if (!head_route_takes_order(clause)) return std::nullopt;
  if (match.patterns.size() != 1 || match.where_clause || !match.path_assignments.empty() ||
      !match.node_anchors.empty() || match.limit_hint || match.distinct_node_hint)
    return std::nullopt;
  const Pattern& pattern = match.patterns.front();
  if (pattern.elements.size() != 1) return std::nullopt;
  const NodePattern* node = pattern.elements.front().node();
  if (node == nullptr || !node->variable || !node->node_type || !node->extra_labels.empty() ||
      node->alt_labels || node->properties || !node->label_params.empty())
    return std::nullopt;
  const std::optional<FoldedBm25Call> call = folded_bm25_call(exec, clause);
  if (!call || call->variable != *node->variable) return std::nullopt;
  const DirGraph& graph = exec.graph();
  const std::string& type = *node->node_type;
  // The label's candidates must be exactly the type's own nodes: no subtype and no node that
  // carries the label as a secondary one.
  if (!graph.subtypes_of(type).empty()) return std::nullopt;
  if (graph.secondary_labels.contains(InternedKey::from_name(type))) return std::nullopt;
  const std::optional<NodeList> list = graph.nodes_of_type(type);
  if (!list || list->empty()) return std::nullopt;
  // Ties rank in row order, which is slot order only when the list is ascending.
  std::vector<std::uint32_t> copied;
  std::span<const std::uint32_t> nodes;
  if (list->shape() == NodeList::Shape::Plain) {
    nodes = list->plain_nodes();
  } else {
    copied = list->to_vec();
    nodes = copied;
  }

  const std::optional<Bm25Context> ctx = prepare_fused_bm25(exec, type, *call);
  if (!ctx) return std::nullopt;
  TextIndex* index = find_node_text_index(graph, type, ctx->property);
  if (index == nullptr) return std::nullopt;
  // The label's nodes are the MATCH's work, whichever road answers.
  if (exec.budget) charge_work_units(*exec.budget, nodes.size(), "MATCH");
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  std::vector<RankedRow> chosen;
  {
    std::shared_lock lock(index->lock());
    const InvertedIndex& inv = index->index();
    if (index->generation() != ctx->generation) return std::nullopt;
    // Fresh, and as many documents as nodes: every node of the type has its document.
    if (text_index_pending(*index, graph, false) != 0) return std::nullopt;
    if (inv.document_count() != nodes.size() || clause.limit > inv.document_count())
      return std::nullopt;
    if (text_retrieval_candidates(exec, *node->variable, type, nodes, inv).kind !=
        CandidateRestriction::Kind::All)
      return std::nullopt;
    for (const Bm25Hit& hit : text_index_lookup(inv, ctx->terms, clause.limit)) {
      const auto at = std::lower_bound(nodes.begin(), nodes.end(), hit.slot);
      if (at == nodes.end() || *at != hit.slot) return std::nullopt;
      chosen.push_back(RankedRow{static_cast<std::size_t>(at - nodes.begin()), hit.score});
    }
  }
  if (chosen.size() < clause.limit) {
    absl::flat_hash_set<std::size_t> taken;
    for (const RankedRow& r : chosen) taken.insert(r.position);
    for (std::size_t pos = 0; pos < nodes.size() && chosen.size() < clause.limit; ++pos)
      if (!taken.contains(pos)) chosen.push_back(RankedRow{pos, 0.0});
  }
  ResultRow scratch;
  return project_ranked_rows(exec, clause, chosen, [&](std::size_t pos) -> const ResultRow& {
    scratch = ResultRow();
    scratch.bind_node(*node->variable, nodes[pos]);
    return scratch;
  });
}

}  // namespace tovlex::cypher
