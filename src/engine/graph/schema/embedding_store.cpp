/*
 * Keeps dense vectors, their norms and the entity maps in step while entries are written, removed
 * and rolled back, and tells the index what it has missed. A write enters through upsert, which
 * overwrites a slot in place or grows the store through append; remove_node fills the hole with
 * the last slot. The way back depends on what the write did: restore_entry undoes an overwrite and
 * restore_at_slot a removal, both from a CapturedEntry, while undo_insert takes back an append.
 * hnsw_mu_ guards the index and lets index and delta be exchanged together; vectors and maps have
 * no lock here.
 */
#include "engine/graph/schema/embedding_store.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex {

// The sum is a float: {3, 4} gives 5 and an empty span 0, but a component of 1e20 squares past the
// float range and the norm comes out infinite.
float vector_norm(std::span<const float> v) noexcept {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

EmbeddingStore::EmbeddingStore(std::uint64_t dimension, std::optional<std::string> metric)
    : metric_(std::move(metric)), dimension_(dimension) {}

EmbeddingStore EmbeddingStore::from_parts(std::uint64_t dimension, std::vector<float> data,
                                          std::vector<std::uint64_t> slot_to_node,
                                          EntityMap node_to_slot,
                                          std::optional<std::string> metric,
                                          std::optional<std::string> model, EntityMap text_hashes,
                                          std::uint64_t auto_refresh_limit) {
  EmbeddingStore s(dimension, std::move(metric));
  s.data_ = std::move(data);
  s.slot_to_node_ = std::move(slot_to_node);
  s.node_to_slot_ = std::move(node_to_slot);
  s.model_ = std::move(model);
  s.text_hashes_ = std::move(text_hashes);
  // norms_ stays empty here, which is why get_with_norm, remove_node and restore_at_slot compare a
  // slot with norms_.size() before reading it.
  s.delta_.set_auto_refresh_limit(auto_refresh_limit);
  return s;
}

EmbeddingStore::EmbeddingStore(const EmbeddingStore& o)
    : data_(o.data_),
      slot_to_node_(o.slot_to_node_),
      norms_(o.norms_),
      metric_(o.metric_),
      model_(o.model_),
      node_to_slot_(o.node_to_slot_),
      text_hashes_(o.text_hashes_),
      dimension_(o.dimension_) {
  // Index first, then delta: the lock order every reader of a shared store follows.
  std::shared_lock lock(o.hnsw_mu_);
  // A refresh can change o's index through a const reference, so both members are copied under one
  // hold of o's lock and describe the same state. The new store has a lock of its own.
  hnsw_ = o.hnsw_;
  delta_ = o.delta_;
}

// Takes no lock on o, so the caller must be its sole user.
EmbeddingStore::EmbeddingStore(EmbeddingStore&& o)
    : data_(std::move(o.data_)),
      slot_to_node_(std::move(o.slot_to_node_)),
      norms_(std::move(o.norms_)),
      metric_(std::move(o.metric_)),
      model_(std::move(o.model_)),
      node_to_slot_(std::move(o.node_to_slot_)),
      text_hashes_(std::move(o.text_hashes_)),
      dimension_(o.dimension_),
      hnsw_(std::move(o.hnsw_)),
      delta_(o.delta_) {}

EmbeddingStore& EmbeddingStore::operator=(const EmbeddingStore& o) {
  // The full copy is made first: if it throws, this store is untouched, and o's lock is released
  // before the move assignment takes this store's lock, so two locks are never held together.
  if (this != &o) *this = EmbeddingStore(o);
  return *this;
}

EmbeddingStore& EmbeddingStore::operator=(EmbeddingStore&& o) {
  if (this == &o) return *this;
  data_ = std::move(o.data_);
  slot_to_node_ = std::move(o.slot_to_node_);
  norms_ = std::move(o.norms_);
  metric_ = std::move(o.metric_);
  model_ = std::move(o.model_);
  node_to_slot_ = std::move(o.node_to_slot_);
  text_hashes_ = std::move(o.text_hashes_);
  dimension_ = o.dimension_;
  // Index and delta change under one exclusive hold, so a reader cannot pair the new index with
  // the old delta. o is not locked and must have no other user.
  std::unique_lock lock(hnsw_mu_);
  hnsw_ = std::move(o.hnsw_);
  delta_ = o.delta_;
  return *this;
}

std::optional<std::uint64_t> EmbeddingStore::slot_of(std::uint64_t entity) const {
  auto it = node_to_slot_.find(entity);
  if (it == node_to_slot_.end()) return std::nullopt;
  return it->second;
}

// The slot must be below slot_count(). With dimension 4, slot 2 is the floats 8 to 11. The span
// points into data_, so it dies when an append makes data_ reallocate.
std::span<const float> EmbeddingStore::slot_vector(std::uint64_t slot) const {
  return std::span<const float>(data_).subspan(static_cast<std::size_t>(slot * dimension_),
                                               static_cast<std::size_t>(dimension_));
}

// The new slot number is the count before the push, so the map is written first. For an entity
// that already has a slot, the map moves to the new one while the old slot still names it; the
// caller must then give the old slot away, as restore_at_slot does.
void EmbeddingStore::append(std::uint64_t entity, std::span<const float> vector, float norm) {
  node_to_slot_.insert_or_assign(entity, slot_to_node_.size());
  slot_to_node_.push_back(entity);
  data_.insert(data_.end(), vector.begin(), vector.end());
  norms_.push_back(norm);
}

std::uint64_t EmbeddingStore::upsert(std::uint64_t entity, std::span<const float> vector) {
  // Callers check the length with their own message; a wrong one here would shift every later
  // slot, so it stops the engine instead.
  TOVLEX_CHECK(vector.size() == dimension_,
               "embedding vector length differs from the store's dimension");
  const float norm = vector_norm(vector);
  // An overwrite keeps the slot number, so the index stays and the mark alone records that it is
  // behind. The text hash is not touched; the caller records a new one with set_text_hash.
  if (auto it = node_to_slot_.find(entity); it != node_to_slot_.end()) {
    const std::uint64_t slot = it->second;
    std::copy(vector.begin(), vector.end(),
              data_.begin() + static_cast<std::ptrdiff_t>(slot * dimension_));
    norms_[slot] = norm;
    delta_.mark_changed(static_cast<std::uint32_t>(slot));
    return slot;
  }
  const std::uint64_t slot = slot_to_node_.size();
  append(entity, vector, norm);
  // No effect: a new slot lies at or above the indexed bound and is outstanding by position.
  delta_.mark_changed(static_cast<std::uint32_t>(slot));
  return slot;
}

std::optional<std::span<const float>> EmbeddingStore::get(std::uint64_t entity) const {
  std::optional<std::uint64_t> slot = slot_of(entity);
  if (!slot) return std::nullopt;
  return slot_vector(*slot);
}

std::optional<std::pair<std::span<const float>, float>> EmbeddingStore::get_with_norm(
    std::uint64_t entity) const {
  std::optional<std::uint64_t> slot = slot_of(entity);
  if (!slot) return std::nullopt;
  // Norms may not have been computed yet after from_parts; then this one is worked out on the spot
  // and not stored.
  const float norm = *slot < norms_.size() ? norms_[*slot] : vector_norm(slot_vector(*slot));
  return std::pair{slot_vector(*slot), norm};
}

bool EmbeddingStore::needs_embedding(std::uint64_t entity, std::uint64_t text_hash) const {
  if (!node_to_slot_.contains(entity)) return true;
  auto it = text_hashes_.find(entity);
  // A vector without a recorded hash counts as needing one, since nothing shows which text it came
  // from.
  return it == text_hashes_.end() || it->second != text_hash;
}

void EmbeddingStore::set_text_hash(std::uint64_t entity, std::uint64_t text_hash) {
  text_hashes_.insert_or_assign(entity, text_hash);
}

void EmbeddingStore::truncate_last() {
  slot_to_node_.pop_back();
  data_.resize(data_.size() - static_cast<std::size_t>(dimension_));
  // norms_ may already be shorter than the slot count, and resizing it then would add zero norms.
  if (norms_.size() > slot_to_node_.size()) norms_.resize(slot_to_node_.size());
}

// Removing entity 10 from slots [10, 20, 30] moves 30 into slot 0 and leaves [30, 20];
// restore_at_slot with slot 0 turns that back into [10, 20, 30].
std::optional<EmbeddingStore::Removed> EmbeddingStore::remove_node(std::uint64_t entity) {
  auto it = node_to_slot_.find(entity);
  if (it == node_to_slot_.end()) return std::nullopt;
  // Read before the erase, which invalidates the iterator.
  const std::uint64_t slot = it->second;
  node_to_slot_.erase(it);
  // Swap-removal renumbers a slot, which no index can follow: the whole index goes.
  drop_index();
  Removed removed;
  removed.slot = slot;
  if (auto h = text_hashes_.find(entity); h != text_hashes_.end()) {
    removed.text_hash = h->second;
    text_hashes_.erase(h);
  }
  std::span<const float> v = slot_vector(slot);
  // Copied out before the mover's vector overwrites the slot; the caller needs it to undo the
  // removal.
  removed.vector.assign(v.begin(), v.end());
  const std::uint64_t last = slot_to_node_.size() - 1;
  // The last slot needs no mover. Running this block for it would put the removed entity back into
  // node_to_slot_.
  if (slot != last) {
    const std::uint64_t mover = slot_to_node_[last];
    slot_to_node_[slot] = mover;
    node_to_slot_.insert_or_assign(mover, slot);
    std::span<const float> moved = slot_vector(last);
    std::copy(moved.begin(), moved.end(),
              data_.begin() + static_cast<std::ptrdiff_t>(slot * dimension_));
    if (last < norms_.size() && slot < norms_.size()) norms_[slot] = norms_[last];
  }
  truncate_last();
  return removed;
}

void EmbeddingStore::recompute_norms() {
  norms_.clear();
  norms_.reserve(slot_to_node_.size());
  for (std::uint64_t s = 0; s < slot_to_node_.size(); ++s)
    norms_.push_back(vector_norm(slot_vector(s)));
}

std::optional<NonFiniteComponent> EmbeddingStore::recompute_norms_checked() {
  norms_.clear();
  norms_.reserve(slot_to_node_.size());
  for (std::uint64_t s = 0; s < slot_to_node_.size(); ++s) {
    std::span<const float> v = slot_vector(s);
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    // One NaN or infinite component makes the whole sum non-finite, so components are searched
    // only in a slot that fails this test. With dimension 4, component 1 of slot 2 is reported as
    // position 9.
    if (!std::isfinite(sum)) {
      for (std::size_t d = 0; d < v.size(); ++d) {
        if (!std::isfinite(v[d])) return NonFiniteComponent{s * dimension_ + d, v[d]};
      }
      // Finite components whose squares overflow: the infinite norm is what there is.
    }
    norms_.push_back(std::sqrt(sum));
  }
  return std::nullopt;
}

std::optional<std::string> EmbeddingStore::check_invariants() const {
  const std::uint64_t slots = slot_to_node_.size();
  // Tested before the multiplication below, whose wrapped product could otherwise match
  // data_.size(). A zero dimension is let through to avoid dividing by it.
  if (dimension_ != 0 && slots > std::numeric_limits<std::uint64_t>::max() / dimension_)
    return "embedding data cardinality overflows usize";
  if (data_.size() != slots * dimension_)
    return "embedding data cardinality does not match its slot count";
  if (node_to_slot_.size() != slots) return "embedding node/slot maps have different cardinalities";
  for (std::uint64_t s = 0; s < slots; ++s) {
    // With equal sizes established, each slot mapping back to itself proves the bijection. A
    // repeated entity fails: slots [5, 5] can match the map's single entry for 5 only once.
    auto it = node_to_slot_.find(slot_to_node_[s]);
    if (it == node_to_slot_.end() || it->second != s)
      return "embedding node/slot maps are not a bijection";
  }
  return std::nullopt;
}

std::optional<std::string> EmbeddingStore::reconfigure(std::uint64_t dimension,
                                                       std::optional<std::string> metric,
                                                       std::optional<std::string> model) {
  // An empty store has no vectors laid out by the old dimension, so it may change. A refusal
  // returns before any member is written.
  if (slot_count() > 0 && dimension != dimension_)
    return fmt::format(
        "cannot change a non-empty relationship embedding store from dimension {} to {}",
        dimension_, dimension);
  dimension_ = dimension;
  metric_ = std::move(metric);
  model_ = std::move(model);
  return std::nullopt;
}

EmbeddingInfo EmbeddingStore::info() const {
  return EmbeddingInfo{dimension_, slot_count(), model_, metric_.value_or("cosine"),
                       text_hashes_.size()};
}

bool EmbeddingStore::has_index() const {
  std::shared_lock lock(hnsw_mu_);
  return hnsw_.has_value();
}

EmbeddingStore::ReadIndex EmbeddingStore::read_index() const {
  ReadIndex out{std::shared_lock(hnsw_mu_), nullptr};
  // The pointer is good only while the result's lock is held. A thread must let go of it before
  // calling anything that takes the exclusive side, such as remove_node or drop_index.
  if (hnsw_) out.index = &*hnsw_;
  return out;
}

void EmbeddingStore::install_index(HnswIndex index,
                                   std::optional<std::uint64_t> auto_refresh_limit) {
  std::unique_lock lock(hnsw_mu_);
  hnsw_ = std::move(index);
  // With the bound at the slot count and no marks, nothing is pending; the index must therefore
  // cover each present slot.
  delta_.reset(static_cast<std::uint32_t>(slot_count()), auto_refresh_limit);
}

void EmbeddingStore::drop_index() {
  std::unique_lock lock(hnsw_mu_);
  hnsw_.reset();
  delta_.reset(0);
}

EmbeddingStore::IndexState EmbeddingStore::detach_index() {
  std::unique_lock lock(hnsw_mu_);
  // std::exchange leaves the optional empty, where a plain move would leave it engaged with a
  // moved-from index. The delta is copied before the reset wipes it.
  IndexState state{std::exchange(hnsw_, std::nullopt), delta_};
  delta_.reset(0);
  return state;
}

void EmbeddingStore::restore_index(IndexState state) {
  std::unique_lock lock(hnsw_mu_);
  hnsw_ = std::move(state.index);
  delta_ = state.delta;
}

std::optional<EmbeddingStore::CapturedEntry> EmbeddingStore::capture_entry(
    std::uint64_t entity) const {
  std::optional<std::uint64_t> slot = slot_of(entity);
  if (!slot) return std::nullopt;
  CapturedEntry c;
  c.entity = entity;
  if (auto h = text_hashes_.find(entity); h != text_hashes_.end()) c.text_hash = h->second;
  std::span<const float> v = slot_vector(*slot);
  c.vector.assign(v.begin(), v.end());
  c.slot = *slot;
  // Must be recorded before the overwrite, because upsert then marks the slot and the earlier
  // state can no longer be told.
  c.indexed_bound = delta_.indexed_bound();
  c.refreshes = delta_.refreshes();
  c.marked = delta_.is_marked(static_cast<std::uint32_t>(*slot));
  return c;
}

void EmbeddingStore::restore_entry(std::uint64_t entity, const CapturedEntry& captured) {
  const std::uint64_t slot = upsert(entity, captured.vector);
  if (captured.text_hash) {
    set_text_hash(entity, *captured.text_hash);
  } else {
    // The overwrite may have recorded a hash; keeping it would make needs_embedding accept the old
    // vector for the new text.
    text_hashes_.erase(entity);
  }
  // The index still holds the restored vector only when no refresh folded the overwrite in;
  // then the mark the overwrite made is taken back. The refresh count also catches a refresh
  // of changed rows alone, which leaves the bound where it was.
  const bool index_moved = delta_.indexed_bound() != captured.indexed_bound ||
                           delta_.refreshes() != captured.refreshes;
  // Say slot 7 was unmarked at refresh count 3. If the count is still 3 and the bound unmoved, the
  // mark from the overwrite is dropped. At count 4 the index may hold the overwritten vector, so
  // the slot stays marked for the next refresh.
  if (captured.marked || index_moved) {
    delta_.mark_changed(static_cast<std::uint32_t>(slot));
  } else {
    delta_.unmark(static_cast<std::uint32_t>(slot));
  }
}

void EmbeddingStore::undo_insert(std::uint64_t entity) {
  auto it = node_to_slot_.find(entity);
  if (it == node_to_slot_.end()) return;
  const std::uint64_t slot = it->second;
  // Later appends sit above this slot, so it cannot simply be cut off; swap-removal closes the gap
  // at the cost of the index.
  if (slot + 1 != slot_count()) {
    (void)remove_node(entity);
    return;
  }
  node_to_slot_.erase(it);
  text_hashes_.erase(entity);
  truncate_last();
  // A refresh already folded the slot in: the index holds a vector that is gone.
  if (slot < delta_.indexed_bound()) drop_index();
}

void EmbeddingStore::restore_at_slot(std::uint64_t entity, const CapturedEntry& captured,
                                     std::uint64_t slot) {
  TOVLEX_CHECK(captured.vector.size() == dimension_,
               "a restored embedding vector differs from the store's dimension");
  drop_index();
  // The entity should hold no vector here; if it does, its stale entry goes first so the maps
  // stay a bijection.
  if (node_to_slot_.contains(entity)) (void)remove_node(entity);
  const float norm = vector_norm(captured.vector);
  if (slot < slot_count()) {
    const std::uint64_t occupant = slot_to_node_[slot];
    // A copy, because append grows data_ and may reallocate it under a span into it.
    std::vector<float> moved(slot_vector(slot).begin(), slot_vector(slot).end());
    const float moved_norm = slot < norms_.size() ? norms_[slot] : vector_norm(moved);
    // The occupant must be saved at the end before its slot is overwritten. This also points its
    // map entry at the new last slot.
    append(occupant, moved, moved_norm);
    std::copy(captured.vector.begin(), captured.vector.end(),
              data_.begin() + static_cast<std::ptrdiff_t>(slot * dimension_));
    slot_to_node_[slot] = entity;
    if (slot < norms_.size()) norms_[slot] = norm;
    node_to_slot_.insert_or_assign(entity, slot);
  } else {
    // Reached when the removed entry was the last one: slot then equals slot_count(), and the
    // append lands on it.
    append(entity, captured.vector, norm);
  }
  if (captured.text_hash) set_text_hash(entity, *captured.text_hash);
}

}  // namespace tovlex
