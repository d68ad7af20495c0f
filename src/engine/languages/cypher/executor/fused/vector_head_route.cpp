/*
 * Scores one label's nodes against a query vector and projects just the nodes that are kept. The
 * shape checks and the argument evaluation come first and return nothing when they do not fit; the
 * work charge, the read pin and the items that may fail follow. Control then takes one of two
 * roads: the index, which answers in slot numbers and needs the coverage tables to turn a slot
 * into a match position, or a scan of the store's slots into a bounded heap. Both roads share one
 * scratch row, whose node binding must be overwritten before an item is evaluated against it.
 */
#include "engine/languages/cypher/executor/fused/vector_head_route.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/languages/cypher/executor/constant_args.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/fused/vector_retrieval.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/scalar_functions/vector_functions.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Steps between two looks at the deadline and the cancel flag. The loops test the remainder, so
// the first step checks too: 25000 slots give checks at 0, 10000 and 20000.
constexpr std::size_t kVectorHeadCheckEvery = 10000;
constexpr std::string_view kVectorHeadWorkLabel = "MATCH";

// The single node pattern the route serves: one labelled, named node and nothing else.
const NodePattern* vector_head_node(const MatchClause& match) {
  // A WHERE, an anchor or a hint can change which nodes the MATCH yields, while the route takes
  // them from the label alone, so their presence declines.
  if (match.patterns.size() != 1 || match.where_clause || !match.path_assignments.empty() ||
      !match.node_anchors.empty() || match.limit_hint || match.distinct_node_hint)
    return nullptr;
  const Pattern& pattern = match.patterns.front();
  if (pattern.elements.size() != 1) return nullptr;
  const NodePattern* node = pattern.elements.front().node();
  // The variable ties the score call to this node and the type names the store. Further labels or
  // inline properties would make the candidates differ from the one type's nodes, on which the
  // work charge and the store lookup rest.
  if (node == nullptr || !node->variable || !node->node_type || !node->extra_labels.empty() ||
      node->alt_labels || node->properties || !node->label_params.empty())
    return nullptr;
  return node;
}

// The call's arguments after the node, evaluated once: they must not depend on the row.
std::optional<std::vector<Value>> vector_head_arguments(const CypherExecutor& exec,
                                                        const Expression& call_expr,
                                                        const std::string& variable) {
  // Three to five arguments are the subject, two required values and up to two optional ones, so
  // the result holds two to four values. Value 0 is later read as the property that names the
  // store.
  const auto* call = call_expr.as<Expression::FunctionCall>();
  if (call == nullptr || call->name != "vector_score" || call->distinct || call->args.size() < 3 ||
      call->args.size() > 5)
    return std::nullopt;
  const auto* subject = call->args.front().as<Expression::Variable>();
  if (subject == nullptr || subject->name != variable) return std::nullopt;
  // This has to come before the evaluation below, which runs against a row with no bindings: an
  // argument that read the row would find nothing there.
  if (!executor::constant_trailing_args(call->args)) return std::nullopt;
  std::vector<Value> out;
  const ResultRow empty;
  try {
    for (std::size_t i = 1; i < call->args.size(); ++i)
      out.push_back(exec.evaluate_expression(call->args[i], empty));
  } catch (const EngineError& e) {
    // A limit error must end the query, so it passes through. Another engine error just declines,
    // and the ordinary road then meets it at its own point of the plan.
    if (is_limit_error(e)) throw;
    return std::nullopt;
  }
  return out;
}

// How the label's nodes meet the store's slots, for the index road: whether every stored vector
// belongs to a node of the label, each slot's node as a position in the MATCH's order, and the
// nodes without a vector (positions and node indexes, in that order).
struct VectorHeadCoverage {
  // While this is false the other fields must not be used: the slot table has been emptied and the
  // two null lists were not filled.
  bool covered = false;
  std::vector<std::uint32_t> slot_position;
  std::vector<std::uint32_t> null_positions;
  std::vector<std::uint32_t> null_nodes;
};

// Builds a table from node index to match position, then sends each slot's node through it. With
// candidates 7, 3, 9 and slots holding nodes 3, 7, slot_position becomes 1, 0 and node 9 is listed
// as a null node at position 2.
VectorHeadCoverage vector_head_coverage_of(const std::vector<std::uint32_t>& candidates,
                                           const EmbeddingStore& store,
                                           const CypherExecutor& exec) {
  constexpr std::uint32_t kNotCandidate = std::numeric_limits<std::uint32_t>::max();
  VectorHeadCoverage out;
  std::uint32_t highest = 0;
  for (const std::uint32_t v : candidates) highest = std::max(highest, v);
  // Sized by the highest node index, not by the number of candidates. Without candidates it still
  // has one entry, marked as no candidate, so a store with slots is then found not covered.
  std::vector<std::uint32_t> position(static_cast<std::size_t>(highest) + 1, kNotCandidate);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    position[candidates[i]] = static_cast<std::uint32_t>(i);
  const std::vector<std::uint64_t>& slot_nodes = store.slot_to_node();
  std::vector<bool> has_vector(candidates.size(), false);
  out.slot_position.resize(slot_nodes.size());
  for (std::size_t slot = 0; slot < slot_nodes.size(); ++slot) {
    if (slot % kVectorHeadCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const std::uint64_t v = slot_nodes[slot];
    // The bound is tested first because it keeps the slot's 64-bit node inside the table. One
    // vector of a node outside the label ends the walk, since an index search could return that
    // node in place of a candidate.
    if (v > highest || position[v] == kNotCandidate) {
      out.slot_position.clear();
      return out;
    }
    out.slot_position[slot] = position[v];
    has_vector[position[v]] = true;
  }
  out.covered = true;
  // Runs in candidate order, so the null lists are in match order and their first n entries are
  // the right ones when the limit leaves room for n.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (has_vector[i]) continue;
    out.null_positions.push_back(static_cast<std::uint32_t>(i));
    out.null_nodes.push_back(candidates[i]);
  }
  return out;
}

// The coverage is shared by read-only queries over the same unchanged graph (see
// RetrievalAnswerCache); the store and the sizes it was computed from guard it further.
struct VectorHeadCoverageKey {
  RetrievalGraphState graph;
  // Equality compares the address, not the store's contents, which is why the slot count stands in
  // the key beside it.
  const EmbeddingStore* store = nullptr;
  std::string type;
  std::uint64_t slots = 0;
  std::uint64_t label_size = 0;
  bool parallel = false;
  friend bool operator==(const VectorHeadCoverageKey&, const VectorHeadCoverageKey&) = default;
};

std::shared_ptr<const VectorHeadCoverage> vector_head_coverage(const CypherExecutor& exec,
                                                               const NodePattern& node,
                                                               const std::string& type,
                                                               const EmbeddingStore& store,
                                                               std::uint64_t label_size) {
  static RetrievalAnswerCache<VectorHeadCoverageKey, VectorHeadCoverage> cache;
  const VectorHeadCoverageKey key{retrieval_graph_state(exec), &store, type, store.slot_count(),
                                  label_size, exec.parallel};
  // The candidate list costs a step per node, so it is built inside the callback, where an answer
  // already held by the cache can spare it.
  return cache.get(exec.identity() == nullptr, key, [&] {
    return vector_head_coverage_of(fused_node_candidates(exec, node), store, exec);
  });
}

}  // namespace

std::optional<RowSet> execute_vector_score_over_label(CypherExecutor& exec, const MatchClause& match,
                                                      const Clause::FusedVectorScoreTopK& clause) {
  // The steps below put null scores first and keep the highest scores, which fits a descending
  // order alone.
  if (!clause.descending || clause.limit == 0) return std::nullopt;
  const NodePattern* node = vector_head_node(match);
  if (node == nullptr) return std::nullopt;
  const DirGraph& graph = exec.graph();
  const std::string& type = *node->node_type;
  // Every candidate must be a node of the type itself, whose store the call reads.
  if (!graph.subtypes_of(type).empty()) return std::nullopt;
  if (graph.secondary_labels.contains(InternedKey::from_name(type))) return std::nullopt;
  const std::optional<NodeList> list = graph.nodes_of_type(type);
  if (!list || list->empty()) return std::nullopt;

  const Expression call = fold_constant_expression(exec, clause.score_call);
  const std::string& variable = *node->variable;
  const std::optional<std::vector<Value>> args = vector_head_arguments(exec, call, variable);
  if (!args) return std::nullopt;
  const std::optional<PreparedNodeVectorScore> score =
      prepare_node_vector_score(exec, type, std::span<const Value>(*args));
  if (!score) return std::nullopt;

  // The charge is the label's full node count whatever the limit and the road: 50000 nodes with a
  // limit of 10 charge 50000.
  if (exec.budget) charge_work_units(*exec.budget, list->size(), kVectorHeadWorkLabel);
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());

  PinGuard pin = graph.backend.pin_reads();

  const std::vector<ReturnItem>& items = clause.return_clause.items;
  std::optional<std::size_t> score_item;
  // Stays empty when the index lies past the items: the score then ranks the nodes but fills no
  // column.
  if (clause.score_item_index < items.size()) score_item = clause.score_item_index;
  std::vector<Expression> folded_items;
  folded_items.reserve(items.size());
  for (const ReturnItem& item : items) folded_items.push_back(fold_constant_expression(exec, item.expression));
  // Items the plain projection would evaluate on every row and that may fail there.
  std::vector<std::size_t> checked_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An empty score_item differs from every index, so in that case no item is exempt from the
    // test.
    if (i != score_item && expression_may_fail(folded_items[i])) checked_items.push_back(i);
  }

  const CypherExecutor& reader = exec;
  ResultRow row;
  // Node 0 is a placeholder that creates the one binding; the code below writes the real node into
  // nodes.front() before each evaluation.
  row.bind_node(variable, 0);
  const EmbeddingStore& store = *score->store;
  // Points into `call`, which lives until the function returns. It is not null, as the argument
  // check has already read `call` as a function call.
  const auto* folded_call = call.as<Expression::FunctionCall>();
  const std::string store_text = retrieval_store_text(type, std::string((*args)[0].as_str()));
  const bool by_index = !score->exact && store.has_index();

  // The index answers for the label only when it is current and every stored vector belongs to
  // a candidate; otherwise the clause itself tries the index over the matched rows.
  auto answer_from_index = [&](const VectorHeadCoverage& coverage) -> std::optional<RowSet> {
    if (!coverage.covered) return std::nullopt;
    std::size_t null_count = 0;
    // Null scores take their places before the index is asked. With a limit of 10 and 3 nodes
    // without a vector, 7 places remain; with 12 such nodes, null_count is 10 and no search runs.
    // The cap at the limit also keeps the subtraction below from wrapping.
    if (!clause.non_null_only)
      null_count = static_cast<std::size_t>(
          std::min<std::uint64_t>(coverage.null_positions.size(), clause.limit));
    const std::uint64_t remaining = clause.limit - null_count;
    const std::string policy = requested_retrieval_policy(exec, *folded_call);
    std::vector<std::pair<std::uint64_t, double>> pairs;
    // The node of each position the index's hits mapped to.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hit_nodes;
    // Starts as an exact answer because nulls alone may fill the limit; it is replaced once the
    // index has supplied rows.
    RetrievalRoute note{policy, "exact", std::string("row_coverage"), store_text};
    if (remaining > 0) {
      std::string reason;
      const SlotPosition position_of = [&](std::uint64_t slot) -> std::optional<std::uint64_t> {
        // Coverage is complete here, so each slot has a position and no hit is dropped. Passing
        // `true` for completeness follows from that: fewer hits than asked for is not taken as an
        // underfill.
        const std::uint32_t at = coverage.slot_position[slot];
        hit_nodes.emplace_back(at, static_cast<std::uint32_t>(store.slot_to_node()[slot]));
        return at;
      };
      std::optional<std::vector<std::pair<std::uint64_t, double>>> found = index_top_k(
          exec, store, type, std::string((*args)[0].as_str()), *score, remaining, true,
          position_of, reason);
      // No note has been pushed yet, so the clause that runs next records the reason for its own
      // road.
      if (!found) return std::nullopt;
      pairs = std::move(*found);
      note = RetrievalRoute{policy, "hnsw", std::nullopt, store_text};
    }
    exec.retrieval_routes.push(note);
    RowSet out;
    out.columns = pipeline::projection_column_names(items);
    out.rows.reserve(null_count + pairs.size());
    // Used for nulls and hits alike. The score is moved into its column, which is sound because at
    // most one item index equals score_item.
    auto project = [&](std::uint32_t node_index, Value score_value) {
      row.nodes.front().value = node_index;
      ResultRow projected;
      projected.projected.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        Value value = i == score_item ? std::move(score_value)
                                      : reader.evaluate_expression(folded_items[i], row);
        set_named_value(projected.projected, out.columns[i], std::move(value));
      }
      projected.bind_node(variable, node_index);
      out.rows.push_back(std::move(projected));
    };
    for (std::size_t i = 0; i < null_count; ++i) project(coverage.null_nodes[i], Value::null());
    for (const auto& [at, value] : pairs) {
      // A search by position, since the sort inside index_top_k has put the pairs in another order
      // than hit_nodes. hit_nodes also holds hits that were cut off by the limit.
      const auto hit = std::find_if(hit_nodes.begin(), hit_nodes.end(),
                                    [&](const auto& h) { return h.first == at; });
      project(hit->second, Value::float64(value));
    }
    return out;
  };

  // Nothing needs the candidates one by one: the label's coverage of the store, shared by
  // queries over the same unchanged graph, is all the index road reads.
  if (by_index && checked_items.empty()) {
    // A pending vector is one the index has not taken in, so an answer for the whole label could
    // miss its node; the route steps aside.
    if (store.delta().pending(store.slot_count()) != 0) return std::nullopt;
    // The shared pointer returned here lives until the full expression ends, which keeps the
    // coverage alive while answer_from_index reads it by reference.
    return answer_from_index(*vector_head_coverage(exec, *node, type, store, list->size()));
  }

  const std::vector<std::uint32_t> candidates = fused_node_candidates(exec, *node);
  // Evaluated for their errors alone, in match order, with the values thrown away. Without this
  // pass, an item that fails on a node outside the top k would go unnoticed, as only kept nodes
  // are projected.
  for (std::size_t i = 0; !checked_items.empty() && i < candidates.size(); ++i) {
    if (i % kVectorHeadCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    row.nodes.front().value = candidates[i];
    for (std::size_t item : checked_items) (void)reader.evaluate_expression(folded_items[item], row);
  }
  if (by_index) {
    if (store.delta().pending(store.slot_count()) != 0) return std::nullopt;
    return answer_from_index(vector_head_coverage_of(candidates, store, exec));
  }

  // The store is read in slot order (its vectors lie one after the other); a candidate's
  // position in the MATCH's order breaks ties, as the row order does on the plain plan.
  constexpr std::uint32_t kNotCandidate = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t highest = 0;
  for (const std::uint32_t v : candidates) highest = std::max(highest, v);
  std::vector<std::uint32_t> position(static_cast<std::size_t>(highest) + 1, kNotCandidate);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    position[candidates[i]] = static_cast<std::uint32_t>(i);
  std::vector<bool> scored(candidates.size(), false);

  TopKHeap<std::uint32_t> heap(clause.limit, std::vector<SortFlag>{SortFlag{false, false}});
  const std::vector<std::uint64_t>& slot_nodes = store.slot_to_node();
  Value key;
  for (std::uint64_t slot = 0; slot < slot_nodes.size(); ++slot) {
    if (slot % kVectorHeadCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const std::uint64_t v = slot_nodes[slot];
    // Unlike the index road, the scan can pass over a vector whose node is not a candidate, since
    // it goes on to read all the others.
    if (v > highest || position[v] == kNotCandidate) continue;
    const std::uint32_t at = position[v];
    scored[at] = true;
    key = Value::float64(prepared_slot_vector_score(*score, slot));
    if (heap.drops_by_first_key(key)) continue;
    // The match position goes in as the order of entry because slots arrive in another order. Two
    // nodes scoring 0.9 at positions 5 and 2 come out as 2, then 5, whichever slot is read first.
    heap.push(std::span<const Value>(&key, 1), at, static_cast<std::uint32_t>(v));
  }
  // Candidates without a vector score Null, which a descending order puts first.
  if (!clause.non_null_only) {
    key = Value::null();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!scored[i]) heap.push(std::span<const Value>(&key, 1), i, candidates[i]);
    }
  }
  auto sorted = std::move(heap).into_sorted();

  // The answer is exact; it is noted when no index could have served it instead.
  const std::string policy = requested_retrieval_policy(exec, *folded_call);
  // Tested before the index state, so a call that asks for exact scoring is noted as forced even
  // when the store has no index.
  if (policy == "exact") {
    exec.retrieval_routes.push(RetrievalRoute{policy, "exact", std::string("forced_exact"), store_text});
  } else if (!store.has_index()) {
    exec.retrieval_routes.push(RetrievalRoute{policy, "exact", std::string("no_index"), store_text});
  }

  RowSet out;
  out.columns = pipeline::projection_column_names(items);
  out.rows.reserve(sorted.size());
  for (auto& entry : sorted) {
    row.nodes.front().value = entry.payload;
    ResultRow projected;
    projected.projected.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The heap's key is the score itself, a float or Null, so it is moved into the column
      // instead of being computed again.
      Value value = i == score_item ? std::move(entry.keys.front())
                                    : reader.evaluate_expression(folded_items[i], row);
      set_named_value(projected.projected, out.columns[i], std::move(value));
    }
    projected.bind_node(variable, entry.payload);
    out.rows.push_back(std::move(projected));
  }
  return out;
}

}  // namespace tovlex::cypher
