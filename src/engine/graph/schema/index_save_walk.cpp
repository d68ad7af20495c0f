#include "engine/graph/schema/index_save_walk.h"

#include <utility>

namespace tovlex {

std::optional<IndexSaveItem> IndexDeltaSaveWalk::next() {
  while (pos_ < stores_.size()) {
    auto& [type_name, text_column, store] = stores_[pos_++];
    if (store == nullptr) continue;
    // The delta first: a writer marking a slot after this point is caught by the next save.
    std::vector<std::uint32_t> changed = store->delta().snapshot().changed;
    EmbeddingStore::ReadIndex index = store->read_index();
    if (index.index == nullptr) continue;  // the lock goes with `index`
    return IndexSaveItem{std::move(changed), std::move(type_name), std::move(text_column),
                         std::move(index)};
  }
  return std::nullopt;
}

}  // namespace tovlex
