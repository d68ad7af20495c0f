// EmbeddingStore: the vectors of one (entity type, text column) pair.
//
// One store holds the vectors computed from one text property of the nodes of a node type, or
// of the relationships of a relationship type; entities are 32-bit node or relationship indexes
// held in a 64-bit word. The store is dense: vector s (its "slot") occupies
// data[s*dimension .. (s+1)*dimension), so exact scoring is a linear scan and the
// nearest-neighbour index addresses vectors by slot. Beside the vectors it keeps each vector's
// Euclidean norm (so cosine scoring needs one dot product), the entity <-> slot maps, the
// declared metric and model, the hash of the text each generated vector came from, the optional
// index with its reader-writer lock, and the IndexDelta telling how far the index lags.
//
// Overwrites keep the index and mark the slot; appends need no mark (the new slot lies above
// the indexed bound); every removal swap-removes and drops the index, because it renumbers a
// slot. Everything but the index slot and the delta needs exclusive access to the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/embeddings/hnsw.h"
#include "engine/graph/schema/index_delta.h"
#include "engine/util/arc.h"

namespace tovlex {

// What a store reports about itself (listings, embedding_info).
struct EmbeddingInfo {
  std::uint64_t dimension = 0;
  std::uint64_t count = 0;
  std::optional<std::string> model;
  std::string metric;  // "cosine" when the store declares none
  std::uint64_t hashed = 0;
  bool operator==(const EmbeddingInfo&) const = default;
};

// A component that is NaN or infinite: its flat position in the store's data and its value.
struct NonFiniteComponent {
  std::uint64_t position = 0;
  float value = 0;
};

class EmbeddingStore {
 public:
  using EntityMap = absl::flat_hash_map<std::uint64_t, std::uint64_t>;

  // What remove_node took out.
  struct Removed {
    std::optional<std::uint64_t> text_hash;
    std::vector<float> vector;
    std::uint64_t slot = 0;
  };
  // One entity's entry as it stood, for undoing a write to it.
  struct CapturedEntry {
    std::uint64_t entity = 0;
    std::optional<std::uint64_t> text_hash;
    std::vector<float> vector;
    std::uint64_t slot = 0;
    // The delta as it stood for the slot: its bound and refresh count, and whether the slot was
    // marked. A restore marks the slot again when the index may have seen the overwrite.
    std::uint32_t indexed_bound = 0;
    std::uint64_t refreshes = 0;
    bool marked = false;
  };
  // The index slot and the delta, detached from a store and put back as a unit.
  struct IndexState {
    std::optional<HnswIndex> index;
    IndexDelta delta;
  };

  explicit EmbeddingStore(std::uint64_t dimension = 0,
                          std::optional<std::string> metric = std::nullopt);
  static EmbeddingStore with_dimension(std::uint64_t dimension) {
    return EmbeddingStore(dimension);
  }
  // A store over saved vectors: the maps and text hashes as given, norms not computed (call
  // check_invariants and recompute_norms_checked before use), no index, a fresh delta.
  static EmbeddingStore from_parts(std::uint64_t dimension, std::vector<float> data,
                                   std::vector<std::uint64_t> slot_to_node, EntityMap node_to_slot,
                                   std::optional<std::string> metric,
                                   std::optional<std::string> model, EntityMap text_hashes,
                                   std::uint64_t auto_refresh_limit = kDefaultAutoRefreshLimit);

  // Copies take the source's index under its read lock.
  EmbeddingStore(const EmbeddingStore& o);
  EmbeddingStore(EmbeddingStore&& o);
  EmbeddingStore& operator=(const EmbeddingStore& o);
  EmbeddingStore& operator=(EmbeddingStore&& o);

  // ---- fields ----
  std::uint64_t dimension() const noexcept { return dimension_; }
  std::uint64_t slot_count() const noexcept { return slot_to_node_.size(); }
  std::span<const float> data() const noexcept { return data_; }
  std::span<const float> norms() const noexcept { return norms_; }
  const std::vector<std::uint64_t>& slot_to_node() const noexcept { return slot_to_node_; }
  const EntityMap& node_to_slot() const noexcept { return node_to_slot_; }
  const EntityMap& text_hashes() const noexcept { return text_hashes_; }
  const std::optional<std::string>& metric() const noexcept { return metric_; }
  const std::optional<std::string>& model() const noexcept { return model_; }
  void set_metric(std::optional<std::string> metric) { metric_ = std::move(metric); }
  void set_model(std::optional<std::string> model) { model_ = std::move(model); }
  // The delta changes through shared references (readers refresh, writers mark).
  IndexDelta& delta() const noexcept { return delta_; }
  std::optional<std::uint64_t> slot_of(std::uint64_t entity) const;
  std::span<const float> slot_vector(std::uint64_t slot) const;

  // ---- vectors ----
  // Stores one vector (its length must be the dimension) and returns its slot.
  std::uint64_t upsert(std::uint64_t entity, std::span<const float> vector);
  std::optional<std::span<const float>> get(std::uint64_t entity) const;
  std::optional<std::pair<std::span<const float>, float>> get_with_norm(std::uint64_t entity) const;
  // False only when the entity has a vector whose recorded text hash equals `text_hash`.
  bool needs_embedding(std::uint64_t entity, std::uint64_t text_hash) const;
  void set_text_hash(std::uint64_t entity, std::uint64_t text_hash);
  // The entity's vector no longer counts as generated from its text.
  void forget_text_hash(std::uint64_t entity) { text_hashes_.erase(entity); }
  // Takes the entity's vector out (the last slot moves into its place) and drops the index;
  // none, with nothing changed, when the entity has no vector.
  std::optional<Removed> remove_node(std::uint64_t entity);
  // Renumbers the entities through `remap` (an entity mapped to none loses its vector), keeping
  // the survivors in slot order; the norms are recomputed and the index dropped.
  template <class Remap>
  void remap_entities(Remap&& remap);

  // ---- norms and checks ----
  void recompute_norms();
  // As recompute_norms; stops at the first slot holding a NaN or infinite component and reports
  // it (the norms computed so far stay).
  std::optional<NonFiniteComponent> recompute_norms_checked();
  // The first broken invariant's message, or none.
  std::optional<std::string> check_invariants() const;
  // Sets the dimension and replaces metric and model; refused for a non-empty store whose
  // dimension would change.
  std::optional<std::string> reconfigure(std::uint64_t dimension,
                                         std::optional<std::string> metric,
                                         std::optional<std::string> model);
  EmbeddingInfo info() const;

  // ---- index slot ----
  bool has_index() const;
  // The index under its read lock, held while the result lives; `index` is null when the store
  // has none.
  struct ReadIndex {
    std::shared_lock<IndexSlotLock> lock;
    const HnswIndex* index = nullptr;
  };
  ReadIndex read_index() const;
  // Installs a built index covering every slot: the delta starts over at the slot count.
  void install_index(HnswIndex index,
                     std::optional<std::uint64_t> auto_refresh_limit = std::nullopt);
  // Sets the index absent and resets the delta (limit kept).
  void drop_index();
  // Moves the index and the delta out, leaving no index and a reset delta (limit kept).
  IndexState detach_index();
  void restore_index(IndexState state);
  // The index slot and its lock, for the index entries (graph/embeddings/hnsw_store.h): the
  // slot is read under the shared side of the lock and changed under the exclusive side. A
  // refresh changes the index through a shared reference to the store.
  IndexSlotLock& index_mutex() const noexcept { return hnsw_mu_; }
  std::optional<HnswIndex>& index_slot_locked() const noexcept { return hnsw_; }

  // ---- undo of single entries ----
  std::optional<CapturedEntry> capture_entry(std::uint64_t entity) const;
  // Undoes an overwrite of the entity with what capture_entry recorded.
  void restore_entry(std::uint64_t entity, const CapturedEntry& captured);
  // Undoes an append of the entity's vector.
  void undo_insert(std::uint64_t entity);
  // Undoes a removal: the entity goes back on `slot`, the slot's present occupant moving to a
  // new last slot.
  void restore_at_slot(std::uint64_t entity, const CapturedEntry& captured, std::uint64_t slot);

 private:
  void truncate_last();
  void append(std::uint64_t entity, std::span<const float> vector, float norm);

  std::vector<float> data_;
  std::vector<std::uint64_t> slot_to_node_;
  std::vector<float> norms_;
  std::optional<std::string> metric_;
  std::optional<std::string> model_;
  EntityMap node_to_slot_;
  EntityMap text_hashes_;
  std::uint64_t dimension_ = 0;
  mutable IndexSlotLock hnsw_mu_;
  mutable std::optional<HnswIndex> hnsw_;
  mutable IndexDelta delta_;
};

// Registry key: (entity type name, store name), the store name being the text column followed by
// "_emb".
using EmbeddingRegistryKey = std::pair<std::string, std::string>;
// One registry of the graph object. Stores sit behind Arcs so that copying the graph on write
// shares the vectors; a writer makes the one store it changes its own. Ordered, so listings and
// saved sections come out in key order.
using EmbeddingStoreMap = std::map<EmbeddingRegistryKey, Arc<EmbeddingStore>>;

// Square root of the sum of squares, in single precision.
float vector_norm(std::span<const float> v) noexcept;

template <class Remap>
void EmbeddingStore::remap_entities(Remap&& remap) {
  std::vector<float> data;
  std::vector<std::uint64_t> slots;
  EntityMap to_slot;
  EntityMap hashes;
  data.reserve(data_.size());
  slots.reserve(slot_to_node_.size());
  to_slot.reserve(node_to_slot_.size());
  for (std::uint64_t s = 0; s < slot_to_node_.size(); ++s) {
    const std::uint64_t old = slot_to_node_[s];
    const std::optional<std::uint64_t> fresh = remap(old);
    if (!fresh) continue;
    std::span<const float> v = slot_vector(s);
    to_slot.insert_or_assign(*fresh, slots.size());
    slots.push_back(*fresh);
    data.insert(data.end(), v.begin(), v.end());
    if (auto h = text_hashes_.find(old); h != text_hashes_.end())
      hashes.insert_or_assign(*fresh, h->second);
  }
  data_ = std::move(data);
  slot_to_node_ = std::move(slots);
  node_to_slot_ = std::move(to_slot);
  text_hashes_ = std::move(hashes);
  recompute_norms();
  drop_index();
}

}  // namespace tovlex
