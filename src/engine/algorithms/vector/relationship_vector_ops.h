// Relationship vectors addressed by their endpoints: resolving (source type, id, target type,
// id, key) addresses to relationships, writing a store from resolved rows, and reading one
// vector back by address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/algorithms/vector/embedding_file.h"
#include "engine/datatypes/value.h"
#include "engine/graph/embeddings/hnsw_store.h"

namespace tovlex {

class DirGraph;

struct RelationshipAddress {
  std::optional<std::string> source_type;
  Value source_id;
  std::optional<std::string> target_type;
  Value target_id;
  std::optional<Value> key;
};

struct RelationshipVectorRow {
  RelationshipAddress address;
  std::vector<float> vector;
};

// "(a id=1)-[:T]->(b id=2)", "a deleted relationship" or "a 'T' relationship".
std::string relationship_label(const DirGraph& g, std::uint32_t edge);

// The rows resolved to relationships of `type`, in row order; or the first refusal. Builds the
// id indexes of the endpoint types it needs.
std::variant<std::vector<std::pair<std::uint32_t, std::vector<float>>>, std::string>
resolve_relationship_rows(DirGraph& g, const std::string& type,
                          const std::vector<RelationshipVectorRow>& rows,
                          const RelationshipKeys& keys);

// Passes when the store exists or some relationship of `type` carries `column`.
std::optional<std::string> check_relationship_text_column(const DirGraph& g,
                                                          const std::string& type,
                                                          const std::string& column);

struct RelationshipWriteOutcome {
  std::uint64_t stored = 0;
  std::uint64_t dimension = 0;
  std::uint64_t changed = 0;
  bool created = false;
};

// Replaces (replace = true) or upserts into the store (type, column) with resolved rows; the
// graph is unchanged on a refusal.
std::variant<RelationshipWriteOutcome, std::string> write_relationship_vectors(
    DirGraph& g, const std::string& type, const std::string& column,
    const std::vector<std::pair<std::uint32_t, std::vector<float>>>& rows,
    const std::optional<std::string>& metric, bool replace, std::string_view list_name = "rows");

// One relationship's vector by address; none when it has none.
std::variant<std::optional<std::vector<float>>, std::string> relationship_embedding_by_address(
    const DirGraph& g, const std::string& type, const std::string& column,
    const RelationshipAddress& address, const RelationshipKeys& keys);

// One row of a whole-store read.
struct RelationshipEmbeddingRow {
  std::string source_type;
  std::string target_type;
  std::vector<float> vector;
  Value source_id;
  Value target_id;
  std::optional<Value> key;
};

// Every vector of the store addressed by endpoints, ordered by source type and id, target type
// and id, then key; or the missing-store message, or the message of a group whose keys repeat.
std::variant<std::vector<RelationshipEmbeddingRow>, std::string> relationship_embeddings_read(
    const DirGraph& g, const std::string& type, const std::string& column,
    const RelationshipKeys& keys);

std::optional<std::uint64_t> relationship_embedding_dim(const DirGraph& g,
                                                        const std::string& type,
                                                        const std::string& column);

struct RelationshipSearchRequest {
  std::string text_column;
  std::vector<float> query;
  std::uint64_t top_k = 10;
  std::optional<std::string> metric;
  bool exact = false;
  std::optional<std::vector<std::string>> types;  // none: every store of the text column
  RelationshipKeys keys;
  bool no_refresh = false;
};

// One relationship found by a search, addressed by its endpoints.
struct RelationshipHit {
  Value source_id;
  Value target_id;
  std::string source_type;
  std::string target_type;
  std::optional<Value> key;
  std::string relationship_type;
  double score = 0;
};

// The merged top k over the relationship stores of one text column, best first.
std::variant<std::vector<RelationshipHit>, std::string> search_relationship_stores(
    const DirGraph& g, const RelationshipSearchRequest& request);

// The same build parameters as a node store's index.
using RelationshipIndexOptions = VectorIndexOptions;

struct RelationshipIndexBuild {
  std::string metric;
  std::uint64_t indexed = 0;
  std::uint64_t m = 0;
};

// Builds (or rebuilds) the HNSW index of a relationship store; a refused build leaves the store's
// index, delta and declared metric as they were.
std::variant<RelationshipIndexBuild, std::string> build_relationship_vector_index_entry(
    DirGraph& g, const std::string& type, const std::string& column,
    const RelationshipIndexOptions& options);

// Removes a relationship store's index (the vectors stay); whether there was one.
bool drop_relationship_hnsw(DirGraph& g, const std::string& type, const std::string& column);

bool has_relationship_vector_index(const DirGraph& g, const std::string& type,
                                   const std::string& column);

// Folds the outstanding vectors into the store's index; the number folded, or the refusal for a
// missing store or a store without index. A read-only graph folds nothing in and answers 0.
std::variant<std::uint64_t, std::string> relationship_embeddings_refresh_index(
    const DirGraph& g, const std::string& type, const std::string& column, bool read_only);

// Tells a durable graph's capture that the store (type, column) changed and which relationships
// the change touched.
void record_relationship_store_change(DirGraph& g, const std::string& type,
                                      const std::string& column,
                                      const std::vector<std::uint32_t>& edges);

// Removes the store, logging it on a durable graph; false when there was none.
bool remove_relationship_store(DirGraph& g, const std::string& type, const std::string& column);

}  // namespace tovlex
