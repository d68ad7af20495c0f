// Functions over vectors and embedding stores: dot, cosine and norm over numeric lists (the
// vector family), embedding() (the embedding family), and vector_score() and embedding_norm(),
// which the utility family hands over here.
//
// A stored vector lives in an embedding store keyed by (entity type name, store name); the store
// built from text column `col` is named `col_emb`. text_score() calls are rewritten before
// execution into vector_score() over such a store, and the statement parameter "__ts_stores"
// lists the store names born that way so that a missing store is explained in terms of the
// text_score() call the user wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/algorithms/vector/metrics.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/constant_args.h"
#include "engine/languages/cypher/executor/scalar_functions/function_args.h"

namespace tovlex {
class DirGraph;
class EmbeddingStore;
}

namespace tovlex::cypher {

class CypherExecutor;

// vector_score(entity, store, query [, metric] [, options]).
Value call_vector_score(FunctionArgs& args);
// embedding_norm(entity, store).
Value call_embedding_norm(FunctionArgs& args);

// Everything about a vector_score() call on a node that does not depend on the row, prepared once
// and kept in the executor's cache (vector_score_cache.h) when every argument after the node is
// constant.
struct VectorScoreContext {
  std::string type;   // the node's type name
  std::string store;  // the store name, as the call gives it
  std::vector<float> query;  // every coordinate finite
  tovlex::MetricKind kind = tovlex::MetricKind::Cosine;
  // Built over `query` once (for cosine it holds the query's norm).
  std::optional<tovlex::VectorMetric> metric;
  bool exact = false;
  bool metric_named = false;
  std::size_t arg_count = 0;
  // The constant forms of the arguments after the node; none when one of them reads the row.
  std::optional<std::vector<executor::ConstValue>> key;
};

// vector_score() of many nodes of one type under one call whose arguments after the node are the
// same for every row: the store is found, the query read and the metric resolved once.
struct PreparedNodeVectorScore {
  const EmbeddingStore* store = nullptr;
  std::vector<float> query;
  tovlex::MetricKind kind = tovlex::MetricKind::Cosine;
  // Built over `query` once.
  std::optional<tovlex::VectorMetric> metric;
  // The call asks for exact scoring ({exact: true}).
  bool exact = false;
};

// `args` are the call's evaluated arguments after the node (store, query [, metric] [, options]).
// Nothing when they do not name a store of `type` with a usable query and metric; the call made
// row by row then gives its answer or its error.
std::optional<PreparedNodeVectorScore> prepare_node_vector_score(const CypherExecutor& exec,
                                                                 std::string_view type,
                                                                 std::span<const Value> args);
// The same for the relationship store of relationship type `type`; the slot scores below then
// read relationship vectors.
std::optional<PreparedNodeVectorScore> prepare_relationship_vector_score(
    const CypherExecutor& exec, std::string_view type, std::span<const Value> args);
// The score of `node`, Null when the store holds no vector for it: what vector_score() gives.
Value prepared_node_vector_score(const PreparedNodeVectorScore& prepared, std::uint32_t node);
// The score of the vector in store slot `slot` (below the store's slot count), as
// prepared_node_vector_score gives it for the slot's node.
double prepared_slot_vector_score(const PreparedNodeVectorScore& prepared, std::uint64_t slot);

// The failure of a vector_score() (or rewritten text_score()) call whose store (type, store)
// does not exist, for a node or a relationship subject.
std::string node_score_store_error(const CypherExecutor& exec, std::string_view type,
                                   std::string_view store);
std::string relationship_score_store_error(const CypherExecutor& exec, std::string_view type,
                                           std::string_view store);

}  // namespace tovlex::cypher
