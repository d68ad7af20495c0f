// The walk over embedding stores that the graph file writer makes to save their vector indexes.
//
// For each store that has an index the walk hands over the slots changed since the index was
// built (taken first, under the delta's own lock) and the index under its read lock, which the
// writer keeps while it encodes the index section and then releases by dropping the item. Stores
// without an index are passed over. The delta lock is never held while the index lock is waited
// for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/schema/embedding_store.h"

namespace tovlex {

struct IndexSaveItem {
  std::vector<std::uint32_t> changed_slots;
  std::string type_name;
  std::string text_column;
  EmbeddingStore::ReadIndex index;  // index.index is never null
};

class IndexDeltaSaveWalk {
 public:
  using Entry = std::tuple<std::string, std::string, const EmbeddingStore*>;
  explicit IndexDeltaSaveWalk(std::vector<Entry> stores) : stores_(std::move(stores)) {}
  // The next store with an index, or none at the end.
  std::optional<IndexSaveItem> next();

 private:
  std::vector<Entry> stores_;
  std::size_t pos_ = 0;
};

// One walk step (index_delta_snapshot_for_save).
inline std::optional<IndexSaveItem> index_delta_snapshot_for_save(IndexDeltaSaveWalk& walk) {
  return walk.next();
}

}  // namespace tovlex
