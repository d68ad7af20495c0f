#include "engine/graph/schema/embedding_columns.h"

#include <algorithm>

#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

std::vector<std::string_view> embedding_text_columns(const EmbeddingStoreMap& stores,
                                                     const std::vector<std::string>& types) {
  std::vector<std::string_view> out;
  for (const auto& [key, store] : stores) {
    if (std::find(types.begin(), types.end(), key.first) == types.end()) continue;
    out.push_back(embedding_text_column(key.second));
  }
  return out;
}

}  // namespace tovlex
