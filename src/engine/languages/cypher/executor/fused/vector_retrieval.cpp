/*
 * Answers a top-k by vector score over rows already matched from an HNSW index, or notes why it
 * cannot and returns nothing. execute_vector_retrieval is the entry for such rows and sends
 * relationship subjects to a road of their own. Both roads tie rows to stored vectors, search for
 * more hits than the limit, score each usable hit again from its stored vector, sort, cut, and
 * project the kept rows. index_top_k is the search for nodes alone: it takes the caller's mapping
 * from slot to position and reports a reason, but leaves the retrieval note to the caller.
 */
#include "engine/languages/cypher/executor/fused/vector_retrieval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/languages/cypher/executor/constant_args.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/algorithms/vector/metrics.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/refresh_advice.h"
#include "engine/languages/cypher/executor/scalar_functions/vector_functions.h"

namespace tovlex::cypher {
namespace {

constexpr std::size_t kRetrievalCheckEvery = 4096;
// Hits whose vector has no row are dropped after the search, so more are fetched than are needed:
// a limit of 10 asks for 40.
constexpr std::uint64_t kRetrievalFetchFactor = 4;
// The largest 64-bit number marks a slot without a row; row positions do not reach it.
constexpr std::uint64_t kRetrievalNoPosition = std::numeric_limits<std::uint64_t>::max();

std::string_view text_column_of_store(std::string_view property) {
  constexpr std::string_view suffix = "_emb";
  // "bio_emb" gives "bio", a name without the ending comes back whole, and "_emb" alone gives an
  // empty view. The view points into the argument's text and must not outlive it.
  if (property.size() >= suffix.size() && property.substr(property.size() - suffix.size()) == suffix)
    return property.substr(0, property.size() - suffix.size());
  return property;
}

// The rows as positions of the store's slots: each row's node must be a node of the store's type
// with a vector (rows without one are left out under `non_null_only`, otherwise the rows cannot
// be answered from the index), and no node may appear twice. Nothing when they do not fit.
struct RetrievalSlotRows {
  std::vector<std::uint64_t> position_of_slot;  // kRetrievalNoPosition: no row
  bool complete = false;  // every slot has a row
};

std::optional<RetrievalSlotRows> rows_cover_store(const CypherExecutor& exec,
                                                  const EmbeddingStore& store,
                                                  const std::string& type,
                                                  const std::string& variable, const RowSet& rows,
                                                  bool non_null_only) {
  const DirGraph& graph = exec.graph();
  const InternedKey type_key = InternedKey::from_name(type);
  RetrievalSlotRows out;
  out.position_of_slot.assign(store.slot_count(), kRetrievalNoPosition);
  std::uint64_t matched = 0;
  PinGuard pin = graph.backend.pin_reads();
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (i % kRetrievalCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const std::optional<std::uint32_t> node = rows.rows[i].node_binding(variable);
    if (!node) return std::nullopt;
    const std::optional<InternedKey> key = graph.backend.node_type_of(*node);
    // The scores come from one type's store, so a single row of another type, or one whose type is
    // not found, declines the whole answer.
    if (!key || !(*key == type_key)) return std::nullopt;
    const std::optional<std::uint64_t> slot = store.slot_of(*node);
    if (!slot) {
      // A row without a vector scores Null, which a search of stored vectors cannot return. It may
      // be skipped only where the clause drops nulls anyway.
      if (non_null_only) continue;
      return std::nullopt;
    }
    // A slot has room for one row position, so a node matched twice cannot be held here.
    // Relationships keep such repeats in a map of their own.
    if (out.position_of_slot[*slot] != kRetrievalNoPosition) return std::nullopt;
    out.position_of_slot[*slot] = i;
    ++matched;
  }
  // Repeats have already declined, so `matched` counts distinct slots. With 100 slots, 100 matches
  // mean that each hit has a row, while 99 leave one vector that a search may return in vain.
  out.complete = matched == store.slot_count();
  return out;
}

// The RETURN of the clause for each (row position, score) pair: the score item takes the score,
// every other item is evaluated against the row, whose bindings are kept.
RowSet retrieval_float_score_rows(const CypherExecutor& exec,
                                  const Clause::FusedVectorScoreTopK& clause, const RowSet& rows,
                                  const std::vector<std::pair<std::uint64_t, double>>& entries) {
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  RowSet out;
  out.columns = pipeline::projection_column_names(items);
  std::vector<Expression> folded;
  folded.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The score item is kept as written because it is not evaluated: its value comes from the
    // entry.
    folded.push_back(i == clause.score_item_index ? items[i].expression
                                                  : fold_constant_expression(exec, items[i].expression));
  }
  out.rows.reserve(entries.size());
  for (const auto& [position, score] : entries) {
    // Entries refer to rows by position, so the caller must pass the same row set the positions
    // were taken from; at() throws for one out of range.
    const ResultRow& source = rows.rows.at(position);
    ResultRow projected;
    projected.projected.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = i == clause.score_item_index ? Value::float64(score)
                                             : exec.evaluate_expression(folded[i], source);
      set_named_value(projected.projected, out.columns[i], std::move(v));
    }
    projected.nodes = source.nodes;
    projected.edges = source.edges;
    projected.paths = source.paths;
    out.rows.push_back(std::move(projected));
  }
  return out;
}


// ---- relationships ------------------------------------------------------------------------------

struct RelationshipRetrievalStore {
  std::string type;
  // Borrowed from the graph's registry, not owned.
  const EmbeddingStore* store = nullptr;
  std::uint64_t referenced = 0;  // distinct relationships of the rows with a vector here
};

// Holds row positions by relationship, the first apart from the repeats. When rows 0, 1 and 2 bind
// relationships 8, 5 and 8, first_row holds 8 at 0 and 5 at 1, and further_rows holds 2 under 8.
struct RelationshipRetrievalTargets {
  std::vector<RelationshipRetrievalStore> stores;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> first_row;
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint64_t>> further_rows;
};

// Walks the rows once and opens a store entry when a relationship type first appears. A row that
// is unbound, no longer current or of a type without a store for the property declines them all,
// as the answer must rank all rows together.
std::optional<RelationshipRetrievalTargets> relationship_retrieval_targets(
    const CypherExecutor& exec, const std::string& variable, const std::string& property,
    const RowSet& rows, bool non_null_only) {
  const DirGraph& graph = exec.graph();
  RelationshipRetrievalTargets out;
  absl::flat_hash_map<std::uint64_t, std::size_t> store_of_type;  // interned type -> stores[i]
  PinGuard pin = graph.backend.pin_reads();
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (i % kRetrievalCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const EdgeBinding* binding = rows.rows[i].edge_binding(variable);
    if (binding == nullptr) return std::nullopt;
    // Whether the binding is current and its endpoints exist is settled before the record is read,
    // so the type below is that of the relationship the row matched.
    if (!relationship_incarnation_is_current(exec.identity(), *binding)) return std::nullopt;
    if (!graph.backend.edge_endpoints(binding->edge)) return std::nullopt;
    const EdgeData* record = graph.backend.edge_record(binding->edge);
    if (record == nullptr) return std::nullopt;
    const std::uint64_t type_key = record->connection_type.value;
    // Keyed by the interned number, so the type's name is resolved and the registry searched once
    // per type instead of once per row.
    auto found = store_of_type.find(type_key);
    if (found == store_of_type.end()) {
      const std::string type = graph.interner.resolve(record->connection_type);
      const auto it = graph.edge_embeddings.find(EmbeddingRegistryKey{type, property});
      if (it == graph.edge_embeddings.end()) return std::nullopt;
      out.stores.push_back({type, it->second.get(), 0});
      // The map keeps an index, not a pointer, because a later push_back may move the entries.
      found = store_of_type.emplace(type_key, out.stores.size() - 1).first;
    }
    RelationshipRetrievalStore& entry = out.stores[found->second];
    if (!entry.store->slot_of(binding->edge)) {
      if (non_null_only) continue;
      return std::nullopt;
    }
    // A repeated relationship leaves the earlier entry as it is, so first_row keeps the lowest
    // position and `referenced` counts relationships, not rows.
    auto [at, fresh] = out.first_row.emplace(binding->edge, i);
    if (fresh) {
      ++entry.referenced;
    } else {
      out.further_rows[binding->edge].push_back(i);
    }
  }
  // Sorting by type makes the note's text and the order of the index checks independent of row
  // order. It must come after the loop, as it invalidates the indexes held in store_of_type.
  std::sort(out.stores.begin(), out.stores.end(),
            [](const auto& a, const auto& b) { return a.type < b.type; });
  return out;
}

// Relies on its caller for three things: at least one row, a call of three to five arguments, and
// a variable as the first of them. It pushes its own note, so the caller must not push a second.
std::optional<RowSet> relationship_vector_retrieval(CypherExecutor& exec,
                                                    const Clause::FusedVectorScoreTopK& clause,
                                                    const RowSet& rows,
                                                    const Expression::FunctionCall& call) {
  RetrievalRoute note{"auto", "exact", std::string("unsupported_shape"), std::nullopt};
  auto decline = [&](std::string reason) -> std::optional<RowSet> {
    note.fallback_reason = std::move(reason);
    exec.retrieval_routes.push(note);
    return std::nullopt;
  };
  note.requested_policy = requested_retrieval_policy(exec, call);
  if (!clause.descending) return decline("unsupported_shape");
  if (!executor::constant_trailing_args(call.args)) return decline("row_dependent_selectors");
  const std::string& variable = call.args.front().as<Expression::Variable>()->name;
  // The arguments do not depend on the row, so the first row serves for all. Value 0 is the
  // property, value 1 the query vector and the rest are options.
  std::vector<Value> values;
  for (std::size_t i = 1; i < call.args.size(); ++i)
    values.push_back(exec.evaluate_expression(call.args[i], rows.rows.front()));
  if (!values[0].is_string()) return decline("row_dependent_selectors");
  const executor::VectorScoreOptions options =
      executor::parse_vector_score_options(std::span<const Value>(values).subspan(2));
  note.requested_policy = options.exact ? "exact" : "auto";
  // Leaves before the rows are walked, since no index could serve such a call.
  if (options.exact) return decline("forced_exact");
  const std::string property(values[0].as_str());
  std::optional<RelationshipRetrievalTargets> targets =
      relationship_retrieval_targets(exec, variable, property, rows, clause.non_null_only);
  if (!targets) return decline("row_coverage");
  std::string stores_text;
  for (const RelationshipRetrievalStore& s : targets->stores) {
    if (!stores_text.empty()) stores_text += ",";
    stores_text += "relationship:" + s.type + "." + property;
  }
  note.store = stores_text;

  // The query, read as the scalar reads a list of numbers; anything else is left to it.
  std::vector<float> query;
  // An element that is not a number just clears the flag here. The decline waits for the loop over
  // the stores, so that a missing or stale index is reported ahead of an unreadable query.
  bool readable = values[1].is_list();
  if (readable) {
    for (const Value& x : values[1].as_list()) {
      if (x.is_int64()) query.push_back(static_cast<float>(x.as_int64()));
      else if (x.is_float64()) query.push_back(static_cast<float>(x.as_float64()));
      else readable = false;
    }
  }
  std::vector<tovlex::MetricKind> kinds;
  // All stores are checked before one is searched, so a store that cannot serve costs no search.
  // `kinds` gets one entry per store, in the order of targets->stores.
  for (const RelationshipRetrievalStore& s : targets->stores) {
    const EmbeddingStore& store = *s.store;
    if (!hnsw_read(store, exec.read_only_graph)) {
      const std::uint64_t delta = store.delta().pending(store.slot_count());
      // The warning needs an index that lags by a known number of vectors; a store without an
      // index gives its reason alone.
      if (store.has_index() && delta > 0) {
        exec.add_warning(fmt::format(
            "relationship vector index '{}.{}' is behind its store by {} vectors, over its "
            "auto_refresh_limit of {} — this query was served by exact scan. {}.",
            s.type, property, delta, store.delta().auto_refresh_limit(),
            refresh_advice(exec, "db.relationship_embeddings.refresh_index")));
      }
      return decline(store.has_index() ? "stale_index" : "no_index");
    }
    // The one query must have the dimension of each store, so relationship types whose stores
    // differ in dimension are not answered together. A NaN or infinite element declines as well.
    if (!readable || query.size() != store.dimension() ||
        std::any_of(query.begin(), query.end(), [](float x) { return !std::isfinite(x); }))
      return decline("unsupported_shape");
    std::optional<tovlex::MetricKind> kind;
    // A metric given in the call outranks the store's own, and a store that names none is read as
    // cosine.
    if (options.metric) kind = static_cast<tovlex::MetricKind>(*options.metric);
    else kind = metric_kind_from_name(store.metric().value_or("cosine"));
    if (!kind) return decline("unsupported_shape");
    kinds.push_back(*kind);
  }
  const std::uint64_t limit = clause.limit;
  // Multiplying a limit above a quarter of the 64-bit range would wrap to a small number, so such
  // a limit takes the maximum instead.
  const std::uint64_t four = limit > std::numeric_limits<std::uint64_t>::max() / kRetrievalFetchFactor
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : kRetrievalFetchFactor * limit;
  // The sum of squares; its root, the query's length, is handed to the search with the query.
  float self = 0.0F;
  for (const float x : query) self += x * x;
  std::vector<std::pair<std::uint64_t, double>> pairs;
  for (std::size_t i = 0; i < targets->stores.size(); ++i) {
    const RelationshipRetrievalStore& s = targets->stores[i];
    const EmbeddingStore& store = *s.store;
    std::optional<HnswRead> read = hnsw_read(store, exec.read_only_graph);
    // An index links vectors that are near by the metric it was built with, so its hits cannot
    // stand for the nearest by another one.
    if (!read || kinds[i] == tovlex::MetricKind::Poincare ||
        static_cast<std::uint8_t>(kinds[i]) != (*read)->metric)
      return decline("metric_mismatch");
    // No more can be fetched than the store holds: a limit of 10 asks for 40, but a store of 25
    // slots gives 25.
    const std::uint64_t fetch = std::min<std::uint64_t>(store.slot_count(), std::max(four, limit));
    const tovlex::VectorMetric metric(kinds[i], query);
    std::uint64_t added = 0;
    // The search width is raised to the fetch size when ef_search is smaller, because an HNSW
    // search yields no more hits than its width.
    for (const HnswHit& hit : (*read)->search(query, std::sqrt(self), fetch,
                                              std::max<std::uint64_t>((*read)->ef_search, fetch),
                                              hnsw_view(store))) {
      const auto edge = static_cast<std::uint32_t>(store.slot_to_node()[hit.slot]);
      const auto first = targets->first_row.find(edge);
      // The vector's relationship is in none of the rows, so the hit used up a place in the fetch
      // without adding a row.
      if (first == targets->first_row.end()) continue;
      const double score = static_cast<double>(
          metric.score(query, store.slot_vector(hit.slot), store.norms()[hit.slot]));
      pairs.emplace_back(first->second, score);
      ++added;
      // Each repeated row is an answer of its own with the same score, so one relationship can
      // take several places of the limit.
      if (auto more = targets->further_rows.find(edge); more != targets->further_rows.end()) {
        for (const std::uint64_t at : more->second) {
          pairs.emplace_back(at, score);
          ++added;
        }
      }
    }
    // Where the store has vectors without a row, a short result may hide rows beyond the fetched
    // hits: 1000 slots, 50 of them referenced, and 6 usable hits for a limit of 10 decline. The
    // test is made per store because the whole top k may come from one of them.
    if (store.slot_count() > s.referenced && added < limit) return decline("filtered_underfill");
  }
  // Merges the hits of all stores, highest score first and the earlier row first on a tie.
  // Positions 4, 1 and 2 with scores 0.9, 0.9 and 0.95 come out as 2, 1, 4. The cut must follow,
  // as a store's own order says nothing about the others.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (!std::isnan(a.second) && !std::isnan(b.second) && a.second != b.second)
      return a.second > b.second;
    return a.first < b.first;
  });
  if (pairs.size() > limit) pairs.resize(limit);
  RowSet answer = retrieval_float_score_rows(exec, clause, rows, pairs);
  note.actual_mode = "hnsw";
  note.fallback_reason.reset();
  exec.retrieval_routes.push(note);
  return answer;
}

}  // namespace

// Reads the graph's values at the time of the call, so a cache key has to be built anew for each
// lookup, as the label route does.
RetrievalGraphState retrieval_graph_state(const CypherExecutor& exec) {
  const DirGraph& graph = exec.graph();
  return RetrievalGraphState{graph.instance_id, graph.lineage_id, graph.change_counter};
}

// Type "Doc" and property "bio_emb" give "Doc.bio_emb". The relationship road writes its own text,
// with a prefix, so the two kinds stay apart in the notes.
std::string retrieval_store_text(const std::string& type, const std::string& property) {
  return type + "." + property;
}

// Returns at most `limit` pairs of position and score, best first. When it returns nothing,
// `reason` says why; on success `reason` is left as it was. An empty list is an answer, not a
// decline.
std::optional<std::vector<std::pair<std::uint64_t, double>>> index_top_k(
    CypherExecutor& exec, const EmbeddingStore& store, const std::string& type,
    const std::string& property, const PreparedNodeVectorScore& prepared, std::uint64_t limit,
    bool complete, const SlotPosition& position_of, std::string& reason) {
  std::optional<HnswRead> read = hnsw_read(store, exec.read_only_graph);
  if (!read) {
    const std::uint64_t delta = store.delta().pending(store.slot_count());
    if (store.has_index() && delta > 0) {
      const std::uint64_t refresh_limit = store.delta().auto_refresh_limit();
      exec.add_warning(fmt::format(
          "vector index '{}.{}' is behind its store by {} vectors, over its auto_refresh_limit of "
          "{} — this query was served by exact scan. {} to restore the index path.",
          type, property, delta, refresh_limit,
          refresh_advice(exec, fmt::format("db.node_embeddings.refresh_index({{type: '{}', "
                                           "text_column: '{}'}})",
                                           type, text_column_of_store(property)))));
      reason = "stale_index";
    } else {
      // An index that cannot be read although no vector is pending is called stale too, but
      // without a warning, as there is no lag to state.
      reason = store.has_index() ? "stale_index" : "no_index";
    }
    return std::nullopt;
  }
  const HnswIndex& index = **read;
  // Checked before the search: an index of another metric would offer the wrong neighbours, and
  // scoring them again could not bring back those it missed.
  if (prepared.kind == tovlex::MetricKind::Poincare ||
      static_cast<std::uint8_t>(prepared.kind) != index.metric) {
    reason = "metric_mismatch";
    return std::nullopt;
  }
  const std::uint64_t four = limit > std::numeric_limits<std::uint64_t>::max() / kRetrievalFetchFactor
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : kRetrievalFetchFactor * limit;
  // With a limit of 10, a store of 1000 slots is asked for 40 hits and one of 15 slots for all 15.
  const std::uint64_t fetch = std::min<std::uint64_t>(std::max(four, limit), store.slot_count());
  float self = 0.0F;
  for (const float x : prepared.query) self += x * x;
  const std::vector<HnswHit> hits = index.search(prepared.query, std::sqrt(self), fetch,
                                                 std::max<std::uint64_t>(index.ef_search, fetch),
                                                 hnsw_view(store));
  std::vector<std::pair<std::uint64_t, double>> pairs;
  pairs.reserve(hits.size());
  for (const HnswHit& hit : hits) {
    // Called once for each hit, before sorting and cutting. A caller may use the call to record
    // something, as the label route does with the hit's node.
    const std::optional<std::uint64_t> position = position_of(hit.slot);
    if (!position) continue;
    // The score comes from the function the label route's exact scan uses, so a slot gets the same
    // number on either road.
    pairs.emplace_back(*position, prepared_slot_vector_score(prepared, hit.slot));
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.second);
    const bool b_nan = std::isnan(b.second);
    if (!a_nan && !b_nan && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (pairs.size() > limit) pairs.resize(limit);
  // Without complete coverage a short list may mean that hits without a row filled the fetch: 20
  // hits with 3 usable ones for a limit of 5 decline. With complete coverage there are no such
  // hits, so the short list stands.
  if (!complete && pairs.size() < limit) {
    reason = "filtered_underfill";
    return std::nullopt;
  }
  return pairs;
}

std::optional<RowSet> execute_vector_retrieval(CypherExecutor& exec,
                                               const Clause::FusedVectorScoreTopK& clause,
                                               const RowSet& rows) {
  // The note starts out as a decline, so an early return just sets the reason, and success has to
  // change the mode and clear the reason.
  RetrievalRoute note{"auto", "exact", std::string("unsupported_shape"), std::nullopt};
  auto decline = [&](std::string reason) -> std::optional<RowSet> {
    note.fallback_reason = std::move(reason);
    exec.retrieval_routes.push(note);
    return std::nullopt;
  };
  const Expression folded = fold_constant_expression(exec, clause.score_call);
  const auto* call = folded.as<Expression::FunctionCall>();
  // Also guards the uses of `call` below, which is null when the folded expression is not a
  // function call.
  const bool score_call = call != nullptr && call->name == "vector_score" && !call->distinct &&
                          call->args.size() >= 3 && call->args.size() <= 5;
  // A relationship subject: its rows are answered from the relationship stores of their types.
  if (score_call && !rows.rows.empty()) {
    // The first row decides which kind the subject is; the relationship road then declines if a
    // later row has no such binding.
    if (const auto* var = call->args.front().as<Expression::Variable>();
        var != nullptr && rows.rows.front().edge_binding(var->name) != nullptr)
      return relationship_vector_retrieval(exec, clause, rows, *call);
  }
  // Read ahead of the shape checks, so that a decline for the clause's shape still notes the
  // policy the call asked for.
  if (score_call) note.requested_policy = requested_retrieval_policy(exec, *call);
  if (!clause.descending || clause.limit == 0 || rows.rows.empty()) return decline("unsupported_shape");
  if (!score_call || call->args.front().as<Expression::Variable>() == nullptr ||
      !executor::constant_trailing_args(call->args))
    return decline("row_dependent_selectors");
  const std::string& variable = call->args.front().as<Expression::Variable>()->name;
  const ResultRow& first = rows.rows.front();
  std::vector<Value> values;
  for (std::size_t i = 1; i < call->args.size(); ++i)
    values.push_back(exec.evaluate_expression(call->args[i], first));
  if (!values[0].is_string()) return decline("row_dependent_selectors");
  const executor::VectorScoreOptions options =
      executor::parse_vector_score_options(std::span<const Value>(values).subspan(2));
  note.requested_policy = options.exact ? "exact" : "auto";
  if (options.exact) return decline("forced_exact");

  // The first row's node fixes the type and with it the store; rows_cover_store then holds the
  // other rows to that type.
  const std::optional<std::uint32_t> node = first.node_binding(variable);
  if (!node) return decline("unsupported_shape");
  std::optional<std::string> type;
  {
    // This pin covers the type lookup alone. The name is copied out as a string, so nothing
    // depends on the pin once the block ends.
    PinGuard pin = exec.graph().backend.pin_reads();
    if (const std::optional<InternedKey> key = exec.graph().backend.node_type_of(*node))
      type = std::string(exec.graph().interner.resolve(*key));
  }
  if (!type) return decline("unsupported_shape");
  const std::string property(values[0].as_str());
  const auto found = exec.graph().node_embeddings.find(EmbeddingRegistryKey{*type, property});
  if (found == exec.graph().node_embeddings.end()) return decline("unsupported_shape");
  const EmbeddingStore& store = *found->second;

  const std::optional<RetrievalSlotRows> covered =
      rows_cover_store(exec, store, *type, variable, rows, clause.non_null_only);
  if (!covered) return decline("row_coverage");
  // Set once the rows are known to fit, so the notes of earlier declines name no store.
  note.store = retrieval_store_text(*type, property);

  const std::optional<PreparedNodeVectorScore> prepared =
      prepare_node_vector_score(exec, *type, values);
  std::string reason;
  // Turns a slot back into the row that holds its node. A slot without a row yields nothing, which
  // makes index_top_k skip the hit.
  const SlotPosition position_of = [&](std::uint64_t slot) -> std::optional<std::uint64_t> {
    const std::uint64_t p = covered->position_of_slot[slot];
    if (p == kRetrievalNoPosition) return std::nullopt;
    return p;
  };
  if (!prepared) {
    // The index state is still reported first, as the user can act on it.
    if (!store.has_index()) return decline("no_index");
    return decline("unsupported_shape");
  }
  std::optional<std::vector<std::pair<std::uint64_t, double>>> pairs = index_top_k(
      exec, store, *type, property, *prepared, clause.limit, covered->complete, position_of, reason);
  // The reason was filled in by index_top_k, so the note tells a stale index from a wrong metric
  // or too few usable hits.
  if (!pairs) return decline(reason);
  RowSet answer = retrieval_float_score_rows(exec, clause, rows, *pairs);
  note.actual_mode = "hnsw";
  note.fallback_reason.reset();
  exec.retrieval_routes.push(note);
  return answer;
}

}  // namespace tovlex::cypher
