/*
 * Answers two read-only questions about a map of embedding stores: which text columns the stores
 * of given types embed, and what the vector of a changed edge looks like now. Both go between text
 * column and store name through the registry's naming helpers.
 */
#include "engine/graph/schema/embedding_columns.h"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

std::vector<std::string_view> embedding_text_columns(const EmbeddingStoreMap& stores,
                                                     const std::vector<std::string>& types) {
  std::vector<std::string_view> out;
  for (const auto& [key, store] : stores) {
    if (std::find(types.begin(), types.end(), key.first) == types.end()) continue;
    // The view points into the map's own key, so it is valid only while that entry stays in
    // `stores`. Two types that embed the same column give it twice.
    out.push_back(embedding_text_column(key.second));
  }
  return out;
}

std::vector<EdgeEmbeddingChange> edge_embedding_change_records(
    const std::vector<std::uint32_t>& changed, const std::vector<std::uint32_t>& edges,
    const EmbeddingStoreMap& stores, std::string_view type, std::string_view text_column) {
  std::vector<EdgeEmbeddingChange> out;
  const auto found = stores.find(EmbeddingRegistryKey{std::string(type), embedding_store_name(text_column)});
  const EmbeddingStore* store = found == stores.end() ? nullptr : found->second.get();
  for (const std::uint32_t edge : changed) {
    if (std::find(edges.begin(), edges.end(), edge) == edges.end()) continue;
    EdgeEmbeddingChange record;
    record.edge = edge;
    record.text_column = std::string(text_column);
    const std::optional<std::span<const float>> vector =
        store != nullptr ? store->get(edge) : std::nullopt;
    // Without a store or a vector the record keeps its default status Missing, with an empty
    // vector and no hash.
    if (vector) {
      record.vector.assign(vector->begin(), vector->end());
      const auto hash = store->text_hashes().find(edge);
      if (hash != store->text_hashes().end()) {
        record.status = EdgeEmbeddingChange::Status::WithTextHash;
        record.text_hash = hash->second;
      } else {
        record.status = EdgeEmbeddingChange::Status::WithoutTextHash;
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace tovlex
