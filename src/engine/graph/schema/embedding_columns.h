// The text columns behind the embedding stores of some entity types.
#pragma once

#include <string>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/graph/schema/embedding_store.h"

namespace tovlex {

// For every store of `stores` (in key order) whose type is one of `types`, its text column: the
// store name less a trailing "_emb", or the name as it is.
std::vector<std::string_view> embedding_text_columns(const EmbeddingStoreMap& stores,
                                                     const std::vector<std::string>& types);

// What a changed relationship's embedding looks like now, for the change feed of relationship
// embedding stores.
struct EdgeEmbeddingChange {
  std::uint32_t edge = 0;
  std::string text_column;
  enum class Status : std::uint8_t { WithTextHash = 1, WithoutTextHash = 0, Missing = 2 };
  Status status = Status::Missing;
  std::vector<float> vector;              // with a status other than Missing
  std::optional<std::uint64_t> text_hash;  // WithTextHash only
};

// For every edge of `changed` that is also in `edges` (in the order of `changed`): its vector in
// the store (`type`, text column + "_emb") of `stores`, with the store's text hash for it when
// there is one; Missing when the store or the vector is absent.
std::vector<EdgeEmbeddingChange> edge_embedding_change_records(
    const std::vector<std::uint32_t>& changed, const std::vector<std::uint32_t>& edges,
    const EmbeddingStoreMap& stores, std::string_view type, std::string_view text_column);

}  // namespace tovlex
