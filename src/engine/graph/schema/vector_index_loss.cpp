/*
 * Finds out which embedding stores lost their vector index between two moments. One function takes
 * a snapshot of kind and key pairs, and the other looks each pair up again in the graph as it then
 * stands. The snapshot has to be taken before the delete, and it holds keys rather than store
 * pointers, so it stays usable when a store has gone.
 */
#include "engine/graph/schema/vector_index_loss.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

std::vector<IndexedVectorStore> indexed_vector_stores(const DirGraph& g) {
  std::vector<IndexedVectorStore> out;
  for (EmbeddingKind kind : {EmbeddingKind::Node, EmbeddingKind::Relationship}) {
    for (const auto& [key, store] : embedding_registry(g, kind))
      if (store->has_index()) out.push_back({kind, key});
  }
  return out;
}

std::vector<std::string> lost_vector_index_warnings(const DirGraph& g,
                                                    const std::vector<IndexedVectorStore>& before) {
  std::vector<std::string> out;
  for (const IndexedVectorStore& was : before) {
    const EmbeddingStoreMap& stores = embedding_registry(g, was.kind);
    auto it = stores.find(was.key);
    // A store that has gone altogether gets no warning, as there is nothing left to rebuild.
    if (it == stores.end() || it->second->has_index()) continue;
    const std::string& type = was.key.first;
    const std::string_view column = embedding_text_column(was.key.second);
    const bool node = was.kind == EmbeddingKind::Node;
    const char* entity = node ? "node" : "relationship";
    // The doubled braces print as single ones, which gives the Cypher map its braces.
    out.push_back(fmt::format(
        "A delete dropped the HNSW vector index of the '{0}' embeddings of {1} type '{2}' (taking "
        "a vector out renumbers the store, which the index cannot follow): vector searches of "
        "that store now scan every vector exactly. Rebuild it with build_{1}_vector_index('{2}', "
        "'{0}'), or in Cypher with CALL db.{1}_embeddings.build_index({{type: '{2}', "
        "text_column: '{0}'}}).",
        column, entity, type));
  }
  return out;
}

}  // namespace tovlex
