#include "engine/languages/cypher/executor/fused/fused_node_scan_topk.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/degree_tables.h"
#include "engine/languages/cypher/executor/fused/fused_aggregates.h"
#include "engine/languages/cypher/executor/fused/typed_scan_topk.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {
namespace {

// The deadline and cancel flag are looked at before this many candidates each.
constexpr std::size_t kScanTopKCheckEvery = 10000;
// Candidates from which the scan runs in chunks on the query pool.
constexpr std::size_t kScanTopKParallelFrom = 4096;

}  // namespace

RowSet execute_fused_node_scan_top_k(CypherExecutor& exec, const Clause::FusedNodeScanTopK& clause,
                                     std::uint64_t skip) {
  fused_aggregate_precheck(exec, kFusedNodeScanTopKStage);

  const std::vector<Pattern>& patterns = clause.match_clause.patterns;
  TOVLEX_CHECK(!patterns.empty(), "fused node-scan top-k without a pattern");
  const std::vector<PatternElement>& elements = patterns.front().elements;
  if (elements.empty() || elements.front().node() == nullptr)
    throw EngineError::cypher_execution("FusedNodeScanTopK: expected node pattern");
  const NodePattern& node = *elements.front().node();
  const std::string variable = node.variable ? *node.variable : std::string(kAnonymousScanVariable);

  const std::vector<ReturnItem>& items = clause.return_clause.items;
  const std::vector<FusedSortKey>& keys = clause.sort_keys;
  TOVLEX_CHECK(!keys.empty(), "fused node-scan top-k without a sort key");
  RowSet out;
  out.columns = pipeline::projection_column_names(items);

  const DirGraph& graph = exec.graph();
  PinGuard pin = graph.backend.pin_reads();

  const std::vector<std::optional<std::size_t>> item_key =
      pipeline::keys_standing_for_items(keys, items.size());

  std::vector<Expression> folded_items;
  folded_items.reserve(items.size());
  for (const ReturnItem& item : items) folded_items.push_back(fold_constant_expression(exec, item.expression));
  // The kept nodes projected through the items; an item that repeats a sort key takes the key.
  const CypherExecutor& reader = exec;
  auto project = [&](std::uint32_t v, std::vector<Value>& key_values, ResultRow& row) {
    row.nodes.front().value = v;
    ResultRow projected;
    projected.projected.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value value = item_key[i] ? std::move(key_values[*item_key[i]])
                                : reader.evaluate_expression(folded_items[i], row);
      set_named_value(projected.projected, out.columns[i], std::move(value));
    }
    out.rows.push_back(std::move(projected));
  };

  std::vector<Expression> folded_keys;
  folded_keys.reserve(keys.size());
  for (const FusedSortKey& key : keys) folded_keys.push_back(fold_constant_expression(exec, key.expression));

  // Number keys and conditions read from the columns as numbers, when no item has to be
  // evaluated on every node.
  bool items_checked = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!item_key[i] && expression_may_fail(folded_items[i])) items_checked = true;
  }
  if (!clause.where_predicate && !items_checked) {
    std::vector<FusedSortKey> typed_keys = keys;
    for (std::size_t k = 0; k < typed_keys.size(); ++k) typed_keys[k].expression = folded_keys[k];
    if (std::optional<std::vector<TypedTopKRow>> kept =
            typed_scan_top_k(exec, node, variable, typed_keys, clause.limit, skip)) {
      out.rows.reserve(kept->size());
      ResultRow row;
      row.bind_node(variable, 0);
      for (TypedTopKRow& k : *kept) project(k.node, k.keys, row);
      return out;
    }
  }

  const std::vector<std::uint32_t> candidates = fused_node_candidates(exec, node);
  std::optional<Predicate> where;
  if (clause.where_predicate) where = fold_constant_predicate(exec, *clause.where_predicate);

  ScanCompiler compiler;
  compiler.variable = variable;
  compiler.columnar = scan_columnar_allowed(graph);
  std::vector<ScanExpr> compiled_keys;
  compiled_keys.reserve(folded_keys.size());
  for (const Expression& e : folded_keys) compiled_keys.push_back(compile_scan_expression(compiler, e));
  std::optional<ScanPredicate> compiled_where;
  if (where) compiled_where = compile_scan_predicate(compiler, *where);
  // Items the plain projection would evaluate on every row and that may fail there: they are
  // evaluated on every kept candidate too, and their values dropped.
  std::vector<ScanExpr> checked_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!item_key[i] && expression_may_fail(folded_items[i]))
      checked_items.push_back(compile_scan_expression(compiler, folded_items[i]));
  }
  const ScanContext context(std::move(compiler.slots));

  // Keys that count the scanned node's relationships of some types, read from the per-type
  // tables instead of walking every node's relationships.
  std::vector<std::optional<DegreeTables>> degrees;
  degrees.reserve(folded_keys.size());
  for (const Expression& e : folded_keys)
    degrees.push_back(count_subquery_degree_tables(exec, e, variable, candidates.size()));
  auto key_value = [&](std::size_t k, std::uint32_t v, const ScanEvalInput& input) {
    if (degrees[k]) return Value::int64(degrees[k]->at(v));
    return scan_eval_expression(compiled_keys[k], input);
  };

  // When no later key can fail, a node whose first key already places it after the k-th kept
  // one is dropped without computing the others (the heap then drops it too).
  bool may_skip_rest = true;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (expression_may_fail(folded_keys[k])) may_skip_rest = false;
  }

  const bool skip_by_degree = degrees[0] && may_skip_rest && !where && checked_items.empty();

  // One chunk of candidates into a heap of its own; the payload is the candidate's position,
  // which is also its arrival rank, so that merged chunks keep ties in candidate order.
  const std::vector<SortFlag> flags = sort_flags(keys);
  using ScanTopKEntries = std::vector<TopKHeap<std::uint64_t>::SortedEntry>;
  auto scan_chunk = [&](std::size_t begin, std::size_t end, const parallel::Chunk* chunk,
                        std::uint64_t drop) {
    ScanContext local(context.slots());
    TopKHeap<std::uint64_t> heap(clause.limit, flags);
    ResultRow row;
    row.bind_node(variable, 0);
    std::vector<Value> scratch(keys.size());
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kScanTopKCheckEvery == 0) {
        if (chunk != nullptr && chunk->stopped()) break;
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
      }
      const std::uint32_t v = candidates[i];
      row.nodes.front().value = v;
      // A first key read from the degree tables drops the candidate before its record is read
      // when nothing else is asked of it.
      if (skip_by_degree && heap.drops_by_first_key(Value::int64(degrees[0]->at(v)))) continue;
      std::optional<NodeView> view;
      if (local.has_slots()) view = local.fetch(graph, v);
      const ScanEvalInput input{exec, local, view ? &*view : nullptr, row};
      if (compiled_where && scan_eval_predicate(*compiled_where, input) != true) continue;
      // The first key is read into a value of its own: a candidate it already drops (most of
      // them, once the heap is full) never touches the key buffer.
      Value first = key_value(0, v, input);
      const bool dropped = may_skip_rest && heap.drops_by_first_key(first);
      if (!dropped) {
        scratch[0] = std::move(first);
        for (std::size_t k = 1; k < compiled_keys.size(); ++k)
          scratch[k] = key_value(k, v, input);
      }
      for (const ScanExpr& check : checked_items) (void)scan_eval_expression(check, input);
      if (!dropped) heap.push(std::span<const Value>(scratch), i, i);
    }
    return std::move(heap).into_sorted_after(drop);
  };

  ScanTopKEntries sorted;
  const std::size_t n = candidates.size();
  if (clause.limit > 0 && executor_parallel_permitted(exec, n, kScanTopKParallelFrom)) {
    // A chunk stops at its own first failure; the failure of the lowest chunk is the one the
    // candidates in order would meet first.
    struct ScanTopKPart {
      ScanTopKEntries entries;
      std::exception_ptr failure;
    };
    std::vector<ScanTopKPart> parts =
        parallel::run_region(n, parallel::default_chunk_len(n), [&](const parallel::Chunk& c) {
          ScanTopKPart part;
          try {
            part.entries = scan_chunk(c.begin, c.end, nullptr, 0);
          } catch (...) {
            part.failure = std::current_exception();
          }
          return part;
        });
    TopKHeap<std::uint64_t> merged(clause.limit, flags);
    for (ScanTopKPart& part : parts) {
      if (part.failure) std::rethrow_exception(part.failure);
      for (auto& entry : part.entries) merged.push(std::move(entry.keys), entry.payload, entry.payload);
    }
    sorted = std::move(merged).into_sorted_after(skip);
  } else {
    sorted = scan_chunk(0, n, nullptr, skip);
  }

  out.rows.reserve(sorted.size());
  ResultRow row;
  row.bind_node(variable, 0);
  for (auto& entry : sorted) project(candidates[entry.payload], entry.keys, row);
  return out;
}

}  // namespace tovlex::cypher
