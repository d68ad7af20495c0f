// Telling a user that a delete cost a vector index. Taking a vector out of a store renumbers its
// slots, which no HNSW index can follow, so the store's index goes and searches of the store fall
// back to the exact scan until the index is built again. A road that deletes notes the indexed
// stores first and, once the delete is done, warns for each one that lost its index.
#pragma once

#include <string>
#include <vector>

#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

class DirGraph;

struct IndexedVectorStore {
  EmbeddingKind kind = EmbeddingKind::Node;
  EmbeddingRegistryKey key;
};

// The stores of the graph, node and relationship, that hold an HNSW index now.
std::vector<IndexedVectorStore> indexed_vector_stores(const DirGraph& g);

// One warning for each store of `before` that the graph still holds without its index, naming
// the store and how to build the index again.
std::vector<std::string> lost_vector_index_warnings(const DirGraph& g,
                                                    const std::vector<IndexedVectorStore>& before);

}  // namespace tovlex
