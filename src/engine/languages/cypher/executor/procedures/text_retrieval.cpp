/*
 * Answers a top-k query ordered by text_bm25 straight from the inverted index, without scoring
 * each row through the function. It first proves that the shortcut applies: constant property and
 * query, a leading descending sort key, and input rows that match the index's documents one to
 * one. It then ranks the hits, fills up with unmatched rows and projects only the chosen ones. A
 * shape it can't serve gives nullopt and no rows, while wrong argument types throw.
 */
#include "engine/languages/cypher/executor/procedures/text_retrieval.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/algorithms/text_index/bm25.h"
#include "engine/algorithms/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/scalar_functions/text_bm25.h"

namespace tovlex::cypher {

namespace {

// The value of a constant argument of the folded call, or none when it depends on the row.
std::optional<Value> constant_argument(const CypherExecutor& exec, const Expression& e) {
  // A parameter missing from the executor's map falls through to nullopt, just like an expression
  // that depends on the row.
  if (const auto* lit = e.as<Expression::Literal>()) return lit->value;
  if (const auto* param = e.as<Expression::Parameter>()) {
    auto it = exec.params().find(param->name);
    if (it != exec.params().end()) return it->second;
  }
  return std::nullopt;
}

// The position indexes the input rows. It breaks ties between equal scores and later finds the row
// to project.
struct RankedRow {
  std::size_t position = 0;
  double score = 0.0;
};

}  // namespace

std::optional<RowSet> execute_text_retrieval(CypherExecutor& exec,
                                             const Clause::FusedTextBm25TopK& clause,
                                             const RowSet& rows) {
  // The empty case must leave here, because the first row is read below to learn the node type.
  if (clause.limit == 0 || rows.rows.empty()) return std::nullopt;
  if (clause.sort_keys.empty() || clause.sort_keys.front().ascending) return std::nullopt;

  // Folding comes before the shape tests, so a property or query that is written as a constant
  // expression can still pass as a literal.
  const Expression folded = fold_constant_expression(exec, clause.score_call);
  const auto* call = folded.as<Expression::FunctionCall>();
  if (call == nullptr || call->name != "text_bm25" || call->args.size() != 3) return std::nullopt;
  const auto* variable = call->args[0].as<Expression::Variable>();
  if (variable == nullptr) return std::nullopt;
  const std::optional<Value> property = constant_argument(exec, call->args[1]);
  const std::optional<Value> query = constant_argument(exec, call->args[2]);
  if (!property || !query) return std::nullopt;

  const DirGraph& graph = exec.graph();
  const std::optional<std::uint32_t> first = rows.rows.front().node_binding(variable->name);
  if (!first) return std::nullopt;
  std::string type;
  {
    // The first row's node stands for the type of them all; the loop further down checks that each
    // row agrees. The name is copied into `type`, which outlives the pin.
    PinGuard pin = graph.backend.pin_reads();
    const std::optional<InternedKey> key = graph.backend.node_type_of(*first);
    if (!key) return std::nullopt;
    const std::string* name = graph.interner.find(*key);
    if (name == nullptr) return std::nullopt;
    type = *name;
  }

  // Prepared exactly as the function prepares it: the same errors, the same refresh or warning.
  if (!property->is_string())
    function_failure("text_bm25(): second argument must be a string property name");
  // A null query is left to the caller without an error, and this must be tested before the string
  // check, which would throw on it.
  if (query->is_null()) return std::nullopt;
  if (!query->is_string()) function_failure("text_bm25(): third argument must be a query string");
  const std::string property_name(property->as_str());
  const Bm25Context ctx =
      prepare_node_text_bm25(exec, type, property_name, std::string(query->as_str()));

  TextIndex* index = find_node_text_index(graph, type, property_name);
  if (index == nullptr) return std::nullopt;
  std::vector<RankedRow> chosen;
  {
    std::shared_lock lock(index->lock());
    const InvertedIndex& inv = index->index();
    // The context was prepared before this lock was taken. A different generation means its terms
    // belong to another state of the index than the one about to be read.
    if (index->generation() != ctx.generation) return std::nullopt;
    // Equal counts are the first half of the one-to-one proof; the loop below adds that each row's
    // node is indexed, has the right type and occurs once.
    if (clause.limit > inv.document_count() || inv.document_count() != rows.rows.size())
      return std::nullopt;
    // The rows and the documents must match one to one: counting alone would let a row that
    // repeats one node stand in for another node's document.
    const InternedKey type_key = InternedKey::from_name(type);
    absl::flat_hash_map<std::uint32_t, std::size_t> position_of;
    position_of.reserve(rows.rows.size());
    {
      PinGuard pin = graph.backend.pin_reads();
      for (std::size_t pos = 0; pos < rows.rows.size(); ++pos) {
        const std::optional<std::uint32_t> node = rows.rows[pos].node_binding(variable->name);
        if (!node || !inv.has_document(*node)) return std::nullopt;
        const std::optional<InternedKey> key = graph.backend.node_type_of(*node);
        if (!key || *key != type_key) return std::nullopt;
        // With documents 4, 7 and 9 and rows 4, 7, 7 the counts agree, but the second 7 fails to
        // insert and the shortcut is given up. Once the loop ends, each document has a position,
        // which is what lets `at` below look up hits without a miss.
        if (!position_of.try_emplace(*node, pos).second) return std::nullopt;
      }
    }
    // Every hit is a row's document; ranked by score, ties in row order as the ordinary top-k
    // keeps them.
    for (const Bm25Hit& hit : text_index_lookup(inv, ctx.terms, std::nullopt))
      chosen.push_back(RankedRow{position_of.at(hit.slot), hit.score});
  }
  // Positions are unique, so no two rows compare equal and the result is fixed even though neither
  // sort used below is stable.
  const auto better = [](const RankedRow& a, const RankedRow& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.position < b.position;
  };
  // Only the first `limit` places need ordering when there are more hits than that; the rest are
  // cut off unsorted.
  if (chosen.size() > clause.limit) {
    std::partial_sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(clause.limit),
                      chosen.end(), better);
    chosen.resize(clause.limit);
  } else {
    std::sort(chosen.begin(), chosen.end(), better);
    // Rows without a query term score 0.0 and follow in row order.
    absl::flat_hash_set<std::size_t> taken;
    for (const RankedRow& r : chosen) taken.insert(r.position);
    // With limit 5, five or more rows and hits at positions 3 and 1, the rows 0, 2 and 4 are added
    // with score 0.0. If the hits already fill the limit, the loop adds nothing.
    for (std::size_t pos = 0; pos < rows.rows.size() && chosen.size() < clause.limit; ++pos)
      if (!taken.contains(pos)) chosen.push_back(RankedRow{pos, 0.0});
  }

  RowSet out;
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  out.columns = pipeline::projection_column_names(items);
  std::vector<Expression> item_exprs;
  item_exprs.reserve(items.size());
  // Folded once per item here and not once per row in the loop below.
  for (const ReturnItem& item : items) item_exprs.push_back(fold_constant_expression(exec, item.expression));
  const CypherExecutor& reader = exec;
  out.rows.reserve(chosen.size());
  for (const RankedRow& r : chosen) {
    ResultRow projected;
    projected.projected.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The score column takes the rank's own score, so it shows the value the row was ordered by
      // and the function is not evaluated again. Other items are evaluated against the original
      // input row.
      Value v = i == clause.score_item_index
                    ? Value::float64(r.score)
                    : reader.evaluate_expression(item_exprs[i], rows.rows[r.position]);
      set_named_value(projected.projected, out.columns[i], std::move(v));
    }
    out.rows.push_back(std::move(projected));
  }
  return out;
}

}  // namespace tovlex::cypher
