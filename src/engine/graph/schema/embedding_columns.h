// The text columns behind the embedding stores of some entity types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/schema/embedding_store.h"

namespace tovlex {

// For every store of `stores` (in key order) whose type is one of `types`, its text column: the
// store name less a trailing "_emb", or the name as it is.
std::vector<std::string_view> embedding_text_columns(const EmbeddingStoreMap& stores,
                                                     const std::vector<std::string>& types);

}  // namespace tovlex
