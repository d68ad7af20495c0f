/*
 * Reverses one journal entry at a time on the graph object's indexes and time series. The entry's
 * kind picks the branch and, for index entries, the key's kind picks the structure: type and label
 * lists are handled directly, while property, range and composite indexes share the reinsert and
 * take_back templates. Node numbers from the journal pass through the rollback context before use.
 * An entry of another kind falls through with no effect.
 */
#include "engine/graph/dir_graph/removal_undo.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

// A position past the end is clamped to an append. Taking 4 and 9 out of [4, 7, 9] records
// positions 0 and 1; undone in reverse, 9 goes in at 1 and then 4 at 0, which gives [4, 7, 9]
// again.
void insert_at(std::vector<std::uint32_t>& list, std::uint64_t position, std::uint32_t node) {
  const auto at = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(position, list.size()));
  list.insert(list.begin() + at, node);
}

// Takes out the last occurrence: the one the undone addition appended.
void erase_last(std::vector<std::uint32_t>& list, std::uint32_t node) {
  // The search runs from the back, and next(it).base() is the forward iterator to the very element
  // found, where it.base() would be the one after it. A node that is not in the list changes
  // nothing.
  auto it = std::find(list.rbegin(), list.rend(), node);
  if (it != list.rend()) list.erase(std::next(it).base());
}

template <class Map, class Key, class LayerKey>
void reinsert(Map& map, const Key& key, const LayerKey& layer_key, std::uint64_t position,
              std::uint32_t node) {
  auto it = map.find(key);
  if (it == map.end()) return;  // the index itself was dropped since: nothing to restore
  insert_at(it->second.entry_mut(layer_key), position, node);
}

// Counterpart of reinsert for an added entry. The layer key goes only when the addition created it
// and its list is empty again; a key that already stood there with an empty list keeps it.
template <class Map, class Key, class LayerKey>
void take_back(Map& map, const Key& key, const LayerKey& layer_key, std::uint32_t node,
               bool created) {
  auto it = map.find(key);
  if (it == map.end()) return;
  NodeIndexList* list = it->second.get_mut(layer_key);
  if (list == nullptr) return;
  erase_last(*list, node);
  if (created && list->empty()) it->second.remove(layer_key);
}

}  // namespace

void GraphIndexUndo::undo_entry(JournalEntry& entry, RollbackContext& ctx) {
  using namespace journal;
  if (auto* removed = std::get_if<IndexEntryRemoved>(&entry)) {
    const std::uint32_t node = ctx.node(removed->node);
    const std::uint64_t pos = removed->position;
    std::visit(
        [&](auto& key) {
          using K = std::decay_t<decltype(key)>;
          if constexpr (std::is_same_v<K, index_key::Type>) {
            insert_at(type_index_entry(g_.type_indices, key.node_type), pos, node);
          } else if constexpr (std::is_same_v<K, index_key::Label>) {
            // Removing a label's last node erases its list, so operator[] may have to create it
            // again, and has_labels must be raised along with it.
            insert_at(g_.secondary_labels[key.label], pos, node);
            g_.has_labels = true;
          } else if constexpr (std::is_same_v<K, index_key::Property>) {
            reinsert(g_.property_indices, TypePropKey{key.node_type, key.property}, key.key, pos, node);
          } else if constexpr (std::is_same_v<K, index_key::Range>) {
            reinsert(g_.range_indices, TypePropKey{key.node_type, key.property}, key.key, pos, node);
          } else {
            reinsert(g_.composite_indices, TypePropsKey{key.node_type, key.properties}, key.key,
                     pos, node);
          }
        },
        removed->key);
    return;
  }
  if (auto* appended = std::get_if<TypeIndexAppended>(&entry)) {
    // Nodes are popped in the reverse of their append order: for 10, 11, 12 the first to go is 12.
    for (auto it = appended->nodes.rbegin(); it != appended->nodes.rend(); ++it)
      type_index_pop_node(g_.type_indices, appended->node_type, ctx.node(*it));
    return;
  }
  if (auto* added = std::get_if<IndexEntryAdded>(&entry)) {
    const std::uint32_t node = ctx.node(added->node);
    std::visit(
        [&](auto& key) {
          using K = std::decay_t<decltype(key)>;
          if constexpr (std::is_same_v<K, index_key::Type>) {
            type_index_remove_node(g_.type_indices, key.node_type, node);
          } else if constexpr (std::is_same_v<K, index_key::Label>) {
            auto it = g_.secondary_labels.find(key.label);
            if (it == g_.secondary_labels.end()) return;
            erase_last(it->second, node);
            // The entry's created flag is not consulted here: a label's list is never kept empty,
            // so emptiness alone decides.
            if (it->second.empty()) g_.secondary_labels.erase(it);
            g_.has_labels = !g_.secondary_labels.empty();
          } else if constexpr (std::is_same_v<K, index_key::Property>) {
            take_back(g_.property_indices, TypePropKey{key.node_type, key.property}, key.key, node,
                      added->created);
          } else if constexpr (std::is_same_v<K, index_key::Range>) {
            take_back(g_.range_indices, TypePropKey{key.node_type, key.property}, key.key, node,
                      added->created);
          } else {
            take_back(g_.composite_indices, TypePropsKey{key.node_type, key.properties}, key.key,
                      node, added->created);
          }
        },
        added->key);
    return;
  }
  if (auto* series = std::get_if<TimeSeriesReplaced>(&entry)) {
    if (timeseries_ == nullptr) return;
    const std::uint64_t node = ctx.node(static_cast<std::uint32_t>(series->node));
    // A prior value that holds no TimeSeries means there is none to return, so the node's present
    // series is erased. The prior is moved out, which leaves the entry spent.
    if (auto* prior = std::any_cast<TimeSeries>(&series->prior)) {
      (*timeseries_)[node] = std::move(*prior);
    } else {
      timeseries_->erase(node);
    }
  }
  // Embedding-store entries are put back by the graph object's journal undo
  // (undo_embedding_entry); text indexes restore theirs once the graph keeps them.
}

}  // namespace tovlex
