/*
 * Answers a one-hop MATCH ordered by descending vector_score of its relationship from the
 * embedding stores of the relationship types, reading the graph only for checks and for the final
 * hits. The entry function tests the pattern and the call, prepares one score per type, proves
 * that each store covers the rows the MATCH would give where that matters, searches the stores and
 * merges their hits. Rows are then bound and projected for those hits alone. Returning nullopt at
 * any stage declines the route, and the caller must then answer the query in the ordinary way.
 */
#include "engine/languages/cypher/executor/fused/relationship_vector_head_route.h"

#include <algorithm>
#include <cmath>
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
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/fused/vector_retrieval.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/scalar_functions/vector_functions.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Slot loops poll the deadline and the cancel flag at slots 0, 4096, 8192 and so on, so a long
// scan can still be stopped without a check per slot.
constexpr std::size_t kRelHeadCheckEvery = 4096;

// Pointers borrowed from the match clause, which must outlive the shape. Left and right are
// pattern order, not stored direction: for an incoming edge the left node is the relationship's
// second endpoint.
struct RelHeadShape {
  const NodePattern* start = nullptr;  // the pattern's left node
  const EdgePattern* edge = nullptr;
  const NodePattern* end = nullptr;    // the pattern's right node
};

// An absent name equals only an absent name.
bool rel_head_names_collide(const std::optional<std::string>& a, const std::optional<std::string>& b,
                            const std::optional<std::string>& c) {
  return a == b || a == c;
}

// At most a single label may remain on an endpoint, because that is all rel_head_node_fits can
// test.
bool rel_head_plain_endpoint(const NodePattern& node) {
  return !node.properties && node.extra_labels.empty() && !node.alt_labels &&
         node.label_params.empty();
}

// Declines whatever would filter, cut or extend the rows beyond relationship type and endpoint
// label, since the store search applies no such condition.
std::optional<RelHeadShape> rel_head_shape(const MatchClause& match) {
  if (match.patterns.size() != 1 || match.where_clause || !match.path_assignments.empty() ||
      !match.node_anchors.empty() || match.limit_hint || match.distinct_node_hint)
    return std::nullopt;
  const std::vector<PatternElement>& elements = match.patterns.front().elements;
  if (elements.size() != 3) return std::nullopt;
  RelHeadShape shape{elements[0].node(), elements[1].edge(), elements[2].node()};
  if (shape.start == nullptr || shape.edge == nullptr || shape.end == nullptr) return std::nullopt;
  const EdgePattern& edge = *shape.edge;
  // The edge needs a name because vector_score refers to it, and the caller dereferences it
  // unchecked. An undirected pattern can match one relationship in both orientations, while a slot
  // yields a single hit.
  if (!edge.variable || edge.var_length || edge.properties || edge.edge_filter ||
      !edge.type_params.empty() || edge.direction == Direction::Both)
    return std::nullopt;
  if (!rel_head_plain_endpoint(*shape.start) || !rel_head_plain_endpoint(*shape.end))
    return std::nullopt;
  // A repeated name, as in (a)-[r]->(a), demands the same node in both places, which hits are not
  // tested for. Two unnamed endpoints also compare equal and are declined.
  if (rel_head_names_collide(edge.variable, shape.start->variable, shape.end->variable) ||
      shape.start->variable == shape.end->variable)
    return std::nullopt;
  return shape;
}

std::vector<std::string> rel_head_types(const DirGraph& graph, const EdgePattern& edge) {
  std::vector<std::string> types;
  if (edge.connection_types) {
    types = *edge.connection_types;
  } else if (edge.connection_type) {
    types.push_back(*edge.connection_type);
  } else {
    for (const auto& [name, count] : *graph.edge_type_counts()) types.push_back(name);
  }
  // Sorting fixes the order of the stores, and removing duplicates keeps [:A|B|A] from searching A
  // twice and returning its relationships twice.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

// Whether node `v` is one the endpoint pattern admits: no label, or the label is its type.
bool rel_head_node_fits(const DirGraph& graph, std::uint32_t v, const NodePattern& pattern) {
  if (!pattern.node_type) return true;
  const std::optional<InternedKey> key = graph.backend.node_type_of(v);
  // A node without a type, or whose type key the interner cannot name, fits no label.
  if (!key) return false;
  const std::string* name = graph.interner.find(*key);
  return name != nullptr && *name == *pattern.node_type;
}

struct RelHeadStore {
  std::string type;
  PreparedNodeVectorScore score;
};

// A scored relationship; store is an index into the list of prepared stores and tells which type
// the hit must have.
struct RelHeadHit {
  double score = 0.0;
  std::uint32_t edge = 0;
  std::size_t store = 0;
};

// The best `fetch` slots of the store, scored exactly, best first.
std::vector<std::pair<std::uint64_t, double>> rel_head_exact_top(const CypherExecutor& exec,
                                                                 const PreparedNodeVectorScore& score,
                                                                 std::uint64_t fetch) {
  const EmbeddingStore& store = *score.store;
  std::vector<std::pair<std::uint64_t, double>> all;
  all.reserve(store.slot_count());
  for (std::uint64_t slot = 0; slot < store.slot_count(); ++slot) {
    if (slot % kRelHeadCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    all.emplace_back(slot, prepared_slot_vector_score(score, slot));
  }
  // Numbers descend, NaN comes after every number, and equals go by lower slot. Scores 0.5, NaN,
  // 0.9, 0.5 in slots 0 to 3 give slots 2, 0, 3, 1. Handling NaN apart keeps this a strict weak
  // ordering, which partial_sort requires.
  const auto better = [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.second);
    const bool b_nan = std::isnan(b.second);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  // fetch may exceed the slot count, up to the largest 64-bit value, so it is clamped before it
  // becomes an iterator offset.
  const auto keep = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(fetch, all.size()));
  std::partial_sort(all.begin(), all.begin() + keep, all.end(), better);
  all.resize(static_cast<std::size_t>(keep));
  return all;
}

// Whether the store's slots are what the head route needs: under a labelled endpoint, every slot
// a live relationship of the type whose endpoints fit; unless rows without a vector are left
// out, every live relationship of the type with its slot.
bool rel_head_store_fits(const CypherExecutor& exec, const EmbeddingStore& store,
                         const std::string& type, const RelHeadShape& shape, bool non_null_only,
                         const EdgeTypeCounts& counts) {
  const DirGraph& graph = exec.graph();
  const bool labelled = shape.start->node_type || shape.end->node_type;
  const InternedKey type_key = InternedKey::from_name(type);
  const std::vector<std::uint64_t>& slot_edges = store.slot_to_node();
  const bool outgoing = shape.edge->direction == Direction::Outgoing;
  std::uint64_t live = 0;
  for (std::size_t s = 0; s < slot_edges.size(); ++s) {
    if (s % kRelHeadCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const auto edge = static_cast<std::uint32_t>(slot_edges[s]);
    const auto ends = graph.backend.edge_endpoints(edge);
    const EdgeData* record = ends ? graph.backend.edge_record(edge) : nullptr;
    // A slot whose relationship is gone or has another type refuses the store under a label.
    // Without labels it is merely left uncounted, and is caught at row binding if it becomes a
    // hit.
    if (record == nullptr || !(record->connection_type == type_key)) {
      if (labelled) return false;
      continue;
    }
    ++live;
    // Endpoints are put in pattern order: relationship 5 to 7 under an incoming pattern has 7 on
    // the left and 5 on the right.
    const std::uint32_t left = outgoing ? ends->first : ends->second;
    const std::uint32_t right = outgoing ? ends->second : ends->first;
    if (!rel_head_node_fits(graph, left, *shape.start) || !rel_head_node_fits(graph, right, *shape.end))
      return false;
  }
  if (!non_null_only) {
    const auto found = counts.find(type);
    // With 10 relationships of the type and 8 live slots, two would score Null, so the store does
    // not fit. A type without a count stands for 0.
    if (live != (found == counts.end() ? 0 : found->second)) return false;
  }
  return true;
}

// The verdict is shared by read-only queries over the same unchanged graph (see
// RetrievalAnswerCache), keyed further by the store and the pattern's shape.
struct RelHeadCoverageKey {
  RetrievalGraphState graph;
  const EmbeddingStore* store = nullptr;
  std::uint64_t slots = 0;
  std::string type;
  bool outgoing = false;
  std::optional<std::string> start_type;
  std::optional<std::string> end_type;
  bool non_null_only = false;
  // Equality compares every field, so any new input to the verdict of rel_head_store_fits needs a
  // field here; otherwise a verdict reached for one pattern could answer another.
  friend bool operator==(const RelHeadCoverageKey&, const RelHeadCoverageKey&) = default;
};

RetrievalAnswerCache<RelHeadCoverageKey, bool>& rel_head_coverage_cache() {
  static RetrievalAnswerCache<RelHeadCoverageKey, bool> cache;
  return cache;
}

}  // namespace

std::optional<RowSet> execute_relationship_vector_head(CypherExecutor& exec,
                                                       const MatchClause& match,
                                                       const Clause::FusedVectorScoreTopK& clause) {
  // The search keeps the highest scores, so an ascending order cannot use it.
  if (!clause.descending || clause.limit == 0) return std::nullopt;
  const std::optional<RelHeadShape> shape = rel_head_shape(match);
  if (!shape) return std::nullopt;
  const DirGraph& graph = exec.graph();
  const std::string& rel_var = *shape->edge->variable;
  const std::vector<std::string> types = rel_head_types(graph, *shape->edge);
  if (types.empty()) return std::nullopt;

  // The call: vector_score(r, constant...), read once.
  const Expression folded_call = fold_constant_expression(exec, clause.score_call);
  const auto* call = folded_call.as<Expression::FunctionCall>();
  if (call == nullptr || call->name != "vector_score" || call->distinct || call->args.size() < 3 ||
      call->args.size() > 5)
    return std::nullopt;
  const auto* subject = call->args.front().as<Expression::Variable>();
  if (subject == nullptr || subject->name != rel_var) return std::nullopt;
  if (!executor::constant_trailing_args(call->args)) return std::nullopt;
  std::vector<Value> args;
  // The arguments were just required to be constant, so an empty row is enough to evaluate them.
  // Limit errors end the query; any other EngineError only declines the route.
  try {
    const ResultRow empty;
    for (std::size_t i = 1; i < call->args.size(); ++i)
      args.push_back(exec.evaluate_expression(call->args[i], empty));
  } catch (const EngineError& e) {
    if (is_limit_error(e)) throw;
    return std::nullopt;
  }

  // Items other than the score are evaluated on the hits only: one that may fail could fail on
  // a relationship the route never reads.
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  std::vector<Expression> folded_items;
  folded_items.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Folding comes first so that the failure test sees the reduced expression. The score item is
    // exempt because its value is taken from the hit.
    folded_items.push_back(fold_constant_expression(exec, items[i].expression));
    if (i != clause.score_item_index && expression_may_fail(folded_items.back())) return std::nullopt;
  }

  // The guard lives until return, so the endpoint and record reads down to the projection happen
  // under one pin.
  PinGuard pin = graph.backend.pin_reads();
  const Arc<EdgeTypeCounts> counts = graph.edge_type_counts();
  std::vector<RelHeadStore> stores;
  std::uint64_t vectors = 0;
  for (const std::string& type : types) {
    std::optional<PreparedNodeVectorScore> score =
        prepare_relationship_vector_score(exec, type, std::span<const Value>(args));
    if (!score) return std::nullopt;
    const EmbeddingStore& store = *score->store;
    // An index with slots still pending in its delta is not used here. A score marked exact never
    // consults the index, so pending slots do not matter to it.
    if (!score->exact && store.has_index() && store.delta().pending(store.slot_count()) != 0)
      return std::nullopt;
    // Relationships of the type without a vector score Null, which a descending order puts
    // first; the store alone cannot name them. Every live relationship of the type must have
    // its slot: as many live slots of the type as relationships.
    const bool labelled = shape->start->node_type || shape->end->node_type;
    // When rows without a vector are left out and no endpoint is labelled, missing slots cost no
    // row, so the scan of the whole store is skipped.
    if (!clause.non_null_only || labelled) {
      const RelHeadCoverageKey key{retrieval_graph_state(exec), &store, store.slot_count(), type,
                                   shape->edge->direction == Direction::Outgoing,
                                   shape->start->node_type, shape->end->node_type,
                                   clause.non_null_only};
      const std::shared_ptr<const bool> fits = rel_head_coverage_cache().get(
          exec.identity() == nullptr, key,
          [&] { return rel_head_store_fits(exec, store, type, *shape, clause.non_null_only, *counts); });
      if (!*fits) return std::nullopt;
    }
    vectors += store.slot_count();
    stores.push_back(RelHeadStore{type, std::move(*score)});
  }

  // Charged once before the search for every slot of every store, even if an index answers: stores
  // of 1000 and 2000 slots pass 3000.
  if (exec.budget) charge_work_units(*exec.budget, vectors, "MATCH");
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());

  // All stores were prepared from the same arguments, so the first one's flag is used for all. The
  // list is not empty: types is not, and each type either added a store or returned.
  const bool forced_exact = stores.front().score.exact;
  // One hit beyond the limit exposes a tie at the cut. With limit 3 and scores 0.9, 0.8, 0.7, 0.7,
  // the fourth hit shows that the third place is undecided. The largest limit is kept as it is,
  // since adding 1 would wrap to 0.
  const std::uint64_t fetch =
      clause.limit == std::numeric_limits<std::uint64_t>::max() ? clause.limit : clause.limit + 1;
  const std::string property(args[0].as_str());

  // Each store through its index when it can, else exactly; one mode answers the whole query.
  auto search = [&](bool exact_only, bool& through_index) {
    std::vector<RelHeadHit> hits;
    through_index = false;
    bool some_exact = false;
    for (std::size_t i = 0; i < stores.size(); ++i) {
      const PreparedNodeVectorScore& score = stores[i].score;
      std::optional<std::vector<std::pair<std::uint64_t, double>>> found;
      if (!exact_only && !forced_exact && score.store->has_index()) {
        std::string reason;
        // Slots serve as their own positions here, so each one maps to itself and none is filtered
        // out.
        const SlotPosition identity = [](std::uint64_t slot) -> std::optional<std::uint64_t> {
          return slot;
        };
        found = index_top_k(exec, *score.store, stores[i].type, property, score, fetch, true,
                            identity, reason);
      }
      if (found) {
        through_index = true;
      } else {
        some_exact = true;
        found = rel_head_exact_top(exec, score, fetch);
      }
      const std::vector<std::uint64_t>& slot_edges = score.store->slot_to_node();
      for (const auto& [slot, value] : *found)
        hits.push_back(RelHeadHit{value, static_cast<std::uint32_t>(slot_edges[slot]), i});
    }
    // If one store answered through its index and another exactly, the hits are dropped and an
    // empty result asks for a second pass.
    if (through_index && some_exact) return std::optional<std::vector<RelHeadHit>>();
    return std::optional<std::vector<RelHeadHit>>(std::move(hits));
  };
  bool through_index = false;
  std::optional<std::vector<RelHeadHit>> hits = search(false, through_index);
  // The exact-only pass never sets through_index, so it cannot come back empty and hits holds a
  // list from here on. It also resets the flag that the route note reads below.
  if (!hits) hits = search(true, through_index);
  std::stable_sort(hits->begin(), hits->end(), [](const RelHeadHit& a, const RelHeadHit& b) {
    return a.score > b.score;
  });
  // Each store gives up to fetch hits, enough to contain the overall best: two stores with limit
  // 10 give at most 22, cut here to 11.
  if (hits->size() > fetch) hits->resize(static_cast<std::size_t>(fetch));
  // Ties and NaN are left to the ordinary road, which orders them by its rows.
  for (std::size_t i = 0; i < hits->size(); ++i) {
    if (std::isnan((*hits)[i].score)) return std::nullopt;
    if (i > 0 && !((*hits)[i - 1].score > (*hits)[i].score)) return std::nullopt;
  }
  // The extra hit has served its tie test and is dropped.
  if (hits->size() > clause.limit) hits->resize(static_cast<std::size_t>(clause.limit));

  // One row per hit, bound as the MATCH binds it.
  std::vector<ResultRow> bound;
  bound.reserve(hits->size());
  for (const RelHeadHit& hit : *hits) {
    const auto ends = graph.backend.edge_endpoints(hit.edge);
    const EdgeData* record = ends ? graph.backend.edge_record(hit.edge) : nullptr;
    // A stale slot among the hits declines the whole route. Skipping just that hit could leave
    // fewer rows than the limit although further matches exist, and would shift the rows against
    // their scores.
    if (record == nullptr) return std::nullopt;
    const std::string* type_name = graph.interner.find(record->connection_type);
    if (type_name == nullptr || *type_name != stores[hit.store].type) return std::nullopt;
    const bool outgoing = shape->edge->direction == Direction::Outgoing;
    ResultRow row;
    if (shape->start->variable) row.bind_node(*shape->start->variable, outgoing ? ends->first : ends->second);
    // The edge binding keeps the stored endpoint order whatever the pattern's direction, while the
    // node variables follow pattern order. For relationship 5 to 7 matched as (a)<-[r]-(b), a is 7
    // and b is 5, but the binding still holds 5, then 7.
    row.bind_edge(rel_var, EdgeBinding{capture_relationship_incarnation(exec.identity(), hit.edge),
                                       ends->first, ends->second, hit.edge});
    if (shape->end->variable) row.bind_node(*shape->end->variable, outgoing ? ends->second : ends->first);
    bound.push_back(std::move(row));
  }

  RowSet out;
  out.columns = pipeline::projection_column_names(items);
  out.rows.reserve(bound.size());
  for (std::size_t h = 0; h < bound.size(); ++h) {
    ResultRow projected;
    projected.projected.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // bound and hits run in step, so index h finds the row's score without computing it again.
      Value v = i == clause.score_item_index ? Value::float64((*hits)[h].score)
                                             : exec.evaluate_expression(folded_items[i], bound[h]);
      set_named_value(projected.projected, out.columns[i], std::move(v));
    }
    // The bindings are moved only after every item is evaluated, because the expressions read them
    // from bound[h].
    projected.nodes = std::move(bound[h].nodes);
    projected.edges = std::move(bound[h].edges);
    out.rows.push_back(std::move(projected));
  }

  std::string store_text;
  bool all_indexed = true;
  for (const RelHeadStore& s : stores) {
    if (!store_text.empty()) store_text += ",";
    store_text += "relationship:" + s.type + "." + property;
    all_indexed = all_indexed && s.score.store->has_index();
  }
  // The note reflects the pass that gave the answer. An exact answer that was not forced reports
  // no_index as soon as one store lacks an index, and metric_mismatch when all have one. It is
  // pushed after the last point where the route can decline.
  RetrievalRoute note;
  if (forced_exact) {
    note = RetrievalRoute{"exact", "exact", std::string("forced_exact"), std::nullopt};
  } else if (through_index) {
    note = RetrievalRoute{"auto", "hnsw", std::nullopt, store_text};
  } else {
    note = RetrievalRoute{"auto", "exact",
                          std::string(all_indexed ? "metric_mismatch" : "no_index"), store_text};
  }
  exec.retrieval_routes.push(note);
  return out;
}

}  // namespace tovlex::cypher
