/*
 * Takes an entity's vectors out of the stores of its kind while recording how to reverse that, and
 * replays such records when a statement is rolled back. Removal fills the statement journal with
 * index states and removed entries; undo dispatches on the entry's type and hands the payload to a
 * small put-back helper. Payloads travel as std::any, so the type stored on one side has to match
 * the any_cast on the other.
 */
#include "engine/graph/schema/embedding_journal.h"

#include <any>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {

namespace {

// Repackages a removal result in the form restore_at_slot takes, keeping the slot the vector came
// from.
EmbeddingStore::CapturedEntry captured_from(std::uint64_t entity, EmbeddingStore::Removed removed) {
  EmbeddingStore::CapturedEntry c;
  c.entity = entity;
  c.text_hash = removed.text_hash;
  c.vector = std::move(removed.vector);
  c.slot = removed.slot;
  return c;
}

// Null when the store is gone from the map. make_mut gives a store of the map's own, so changes
// made through the pointer do not reach a snapshot that shared it.
EmbeddingStore* store_at(EmbeddingStoreMap& map, const journal::JournalStoreKey& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second.make_mut();
}

void put_back_vector(EmbeddingStoreMap& map, const journal::JournalStoreKey& key,
                     std::uint64_t entity, const RemovedVectorEntry& removed, const char* what) {
  EmbeddingStore* store = store_at(map, key);
  // A vector whose length differs from the store's dimension is skipped: for example, 3 floats
  // cannot fill a slot of a store of dimension 4.
  if (store == nullptr || removed.captured.vector.size() != store->dimension()) return;
  store->restore_at_slot(entity, removed.captured, removed.captured.slot);
  // Asks the store where the vector ended up, since an index state put back later relies on the
  // old slot numbers; a different slot is reported as a warning.
  const std::optional<std::uint64_t> landed = store->slot_of(entity);
  if (landed && *landed != removed.captured.slot) warn_rollback_moved(what, *landed, removed.captured.slot);
}

void put_back_index(EmbeddingStoreMap& map, const journal::JournalStoreKey& key, std::any& saved) {
  auto* state = std::any_cast<EmbeddingStore::IndexState>(&saved);
  // A payload of another type leaves the store's present index alone.
  if (state == nullptr) return;
  if (EmbeddingStore* store = store_at(map, key)) store->restore_index(std::move(*state));
}

void put_back_store(EmbeddingStoreMap& map, const journal::JournalStoreKey& key, std::any& prior) {
  auto* saved = std::any_cast<PriorEmbeddingStore>(&prior);
  if (saved == nullptr) return;
  // A null prior means the statement added the store under a new key, so undo erases the key;
  // otherwise the earlier store takes its place again.
  if (saved->store) {
    map.insert_or_assign(key, std::move(saved->store));
  } else {
    map.erase(key);
  }
}

}  // namespace

std::uint64_t remove_entity_vectors(DirGraph& g, EmbeddingKind kind, std::uint64_t entity) {
  EmbeddingStoreMap& map = embedding_registry(g, kind);
  if (map.empty()) return 0;
  RollbackJournal* journal = statement_journal_mut(g.backend);
  // Two lists keep the index states ahead of the removals. With stores A and B the journal gets
  // index A, index B, removal A, removal B, so undo in reverse refills both slots before it puts
  // back an index.
  std::vector<JournalEntry> before;
  std::vector<JournalEntry> removals;
  std::uint64_t held = 0;
  for (auto& [key, arc] : map) {
    // Only a store that holds the entity changes; the others keep their index and are not
    // copied away from a snapshot that shares them.
    if (!arc->node_to_slot().contains(entity)) continue;
    EmbeddingStore& store = arc.make_mut();
    if (journal != nullptr) {
      // The index state has to be taken before remove_node changes the slots, as it describes the
      // layout with this vector still in it.
      EmbeddingStore::IndexState state = store.detach_index();
      if (kind == EmbeddingKind::Node) {
        before.emplace_back(journal::NodeStoreIndexReplaced{std::any(std::move(state)), key});
      } else {
        before.emplace_back(journal::EdgeStoreIndexReplaced{std::any(std::move(state)), key});
      }
    }
    std::optional<EmbeddingStore::Removed> removed = store.remove_node(entity);
    if (!removed) continue;
    ++held;
    // Without a journal there is nothing to undo later, so the removed vector is simply dropped;
    // the store still counts.
    if (journal == nullptr) continue;
    RemovedVectorEntry payload{entity, captured_from(entity, std::move(*removed))};
    if (kind == EmbeddingKind::Node) {
      removals.emplace_back(
          journal::NodeStoreVectorsReplaced{1, std::any(std::move(payload)), key});
    } else {
      removals.emplace_back(journal::EdgeVectorChanged{static_cast<std::uint32_t>(entity),
                                                       std::any(std::move(payload)), key});
    }
  }
  if (journal != nullptr) {
    for (JournalEntry& e : before) journal->entries.push_back(std::move(e));
    for (JournalEntry& e : removals) journal->entries.push_back(std::move(e));
  }
  return held;
}

bool undo_embedding_entry(DirGraph& g, JournalEntry& entry, const RollbackContext& ctx) {
  using namespace journal;
  if (auto* e = std::get_if<NodeStoreVectorsReplaced>(&entry)) {
    if (auto* removed = std::any_cast<RemovedVectorEntry>(&e->saved)) {
      // The recorded id goes through ctx first, and the vector is restored under the id that comes
      // back.
      const std::uint64_t node = ctx.node(static_cast<std::uint32_t>(removed->entity));
      put_back_vector(g.node_embeddings, e->store, node, *removed, "node embedding");
    }
    return true;
  }
  if (auto* e = std::get_if<EdgeVectorChanged>(&entry)) {
    const std::uint64_t edge = ctx.edge(e->edge);
    // The payload type picks the undo: a RemovedVectorEntry goes back to its slot, a CapturedEntry
    // is handed to restore_entry, and an empty payload means there was no vector before.
    if (auto* removed = std::any_cast<RemovedVectorEntry>(&e->prior)) {
      put_back_vector(g.edge_embeddings, e->store, edge, *removed, "relationship embedding");
    } else if (auto* prior = std::any_cast<EmbeddingStore::CapturedEntry>(&e->prior)) {
      if (EmbeddingStore* store = store_at(g.edge_embeddings, e->store))
        store->restore_entry(edge, *prior);
    } else if (!e->prior.has_value()) {
      // The statement gave the relationship its first vector: take it out again.
      if (EmbeddingStore* store = store_at(g.edge_embeddings, e->store)) store->undo_insert(edge);
    }
    return true;
  }
  if (auto* e = std::get_if<NodeStoreIndexReplaced>(&entry)) {
    put_back_index(g.node_embeddings, e->store, e->saved);
    return true;
  }
  if (auto* e = std::get_if<EdgeStoreIndexReplaced>(&entry)) {
    put_back_index(g.edge_embeddings, e->store, e->saved);
    return true;
  }
  if (auto* e = std::get_if<NodeStoreReplaced>(&entry)) {
    put_back_store(g.node_embeddings, e->store, e->prior);
    return true;
  }
  if (auto* e = std::get_if<EdgeStoreReplaced>(&entry)) {
    put_back_store(g.edge_embeddings, e->store, e->prior);
    return true;
  }
  if (auto* e = std::get_if<EdgeStoreSettingChanged>(&entry)) {
    // The relationship index build changes a store's declared metric.
    if (EmbeddingStore* store = store_at(g.edge_embeddings, e->store)) store->set_metric(e->prior);
    return true;
  }
  // False tells the caller that the entry is of another kind and has not been handled here.
  return false;
}

}  // namespace tovlex
