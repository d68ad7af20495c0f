// Copy-on-write layered indexes.
//
// A graph object is shared by reference count between one writer and any number of read
// snapshots, and copying it must not copy its indexes. An index is therefore a stack of shared
// levels (oldest first, newest last). Copying a layer copies only the vector of level pointers;
// a write goes into the top level when this layer owns it alone and otherwise into a fresh level
// pushed on top, so a snapshot taken before a write never sees it. Reads look from the newest
// level down; a tombstone (an entry without a node list) in a newer level hides the key in the
// older ones.
//
// The stack is bounded at kMaxIndexLevels: the first write that finds a full stack with a shared
// top flattens everything into one owned level instead of pushing. compact(), which the graph
// runs each time it obtains a writable copy, merges the levels that no snapshot shares any more
// so that stacks stay short in practice.
//
// LevelStack holds the stack logic once for every level type: IndexLayer<K> (hash levels, keyed
// by a Value or by a CompositeKey) here, RangeIndexLayer (ordered levels) in range_index_layer.h.
//
// Shared levels are never written: a level is modified only while this layer is its sole strong
// holder with no weak observer (Arc::get_mut). Readers of older copies may therefore run on other
// threads while the writer works on its own copy; a layer itself is not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value.h"
#include "engine/util/arc.h"
#include "engine/util/error.h"

namespace tovlex {

// The nodes indexed under one key, in the order the callers appended them. The layer never
// sorts, deduplicates or drops a list; an empty list is a live entry.
using NodeIndexList = std::vector<std::uint32_t>;

// A level entry: a node list, or a tombstone (nullopt) hiding the key in older levels.
using IndexEntry = std::optional<NodeIndexList>;

// The key of a composite index: the node's values of the indexed properties, in the sorted
// order of the property names.
using CompositeKey = std::vector<Value>;

// The bound on the number of levels of one layer.
inline constexpr std::size_t kMaxIndexLevels = 32;

// A fresh SipHash key for a new level map. Each thread draws one random pair on first use and
// then hands out that pair, bumping its first half after every call, so maps created one after
// another never share a key.
SipKey next_index_seed() noexcept;

// Keyed hashing of index keys. A composite key feeds its length, then each element.
class IndexKeyHash {
 public:
  IndexKeyHash() noexcept : key_(next_index_seed()) {}
  explicit IndexKeyHash(SipKey key) noexcept : key_(key) {}

  std::size_t operator()(const Value& v) const noexcept {
    SipHasher13 h(key_);
    v.hash_sip(h);
    return static_cast<std::size_t>(h.finish());
  }
  // The hash of Value::string(s), without making the value.
  std::size_t text(std::string_view s) const noexcept {
    SipHasher13 h(key_);
    h.write_u64(static_cast<std::uint64_t>(ValueTag::String));
    h.write_str(s);
    return static_cast<std::size_t>(h.finish());
  }
  std::size_t operator()(const CompositeKey& k) const noexcept {
    SipHasher13 h(key_);
    h.write_u64(static_cast<std::uint64_t>(k.size()));
    for (const Value& v : k) v.hash_sip(h);
    return static_cast<std::size_t>(h.finish());
  }

 private:
  SipKey key_;
};

// A reference to one live entry of a layer, as collect_entries hands it out. Valid until the
// next operation that changes the layer.
template <class K>
struct IndexEntryRef {
  const K* key;
  const NodeIndexList* nodes;
};

// One hash level: key -> entry. Copying a level copies every entry and keeps the hash key.
template <class K>
class IndexLevel {
 public:
  using Key = K;
  using Map = absl::flat_hash_map<K, IndexEntry, IndexKeyHash, std::equal_to<K>>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  IndexLevel() = default;

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  iterator begin() noexcept { return map_.begin(); }
  iterator end() noexcept { return map_.end(); }
  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }

  IndexEntry* find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const IndexEntry* find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The key's entry; a copy of the key is inserted with `fresh` when it is missing.
  IndexEntry& find_or_insert(const K& key, IndexEntry fresh) {
    return map_.try_emplace(key, std::move(fresh)).first->second;
  }
  // Inserts or replaces the key's entry.
  void put(const K& key, IndexEntry entry) { map_.insert_or_assign(key, std::move(entry)); }
  // Removes the key and hands back its entry; nothing when the key is missing.
  std::optional<IndexEntry> take(const K& key) {
    auto node = map_.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  // Moves every entry of a newer level into this one; the newer entry wins, tombstones included.
  void absorb(IndexLevel&& newer) {
    for (auto& [key, entry] : newer.map_) map_.insert_or_assign(key, std::move(entry));
    newer.map_.clear();
  }
  // The same for a newer level that is shared and must stay intact.
  void overlay(const IndexLevel& newer) {
    for (const auto& [key, entry] : newer.map_) map_.insert_or_assign(key, entry);
  }
  void drop_tombstones() {
    absl::erase_if(map_, [](const auto& kv) { return !kv.second.has_value(); });
  }

  // The set of keys already met when several levels are read as one.
  class SeenSet {
   public:
    bool insert(const K& key) { return set_.insert(&key).second; }

   private:
    struct DerefHash {
      IndexKeyHash hash;
      std::size_t operator()(const K* k) const noexcept { return hash(*k); }
    };
    struct DerefEq {
      bool operator()(const K* a, const K* b) const noexcept { return *a == *b; }
    };
    absl::flat_hash_set<const K*, DerefHash, DerefEq> set_;
  };

 private:
  Map map_;
};

// The stack of shared levels behind one index. Level provides the map operations used below
// (find, find_or_insert, put, take, absorb, overlay, drop_tombstones, size, iteration, SeenSet).
template <class Level>
class LevelStack {
 public:
  using Key = typename Level::Key;
  using LevelPtr = Arc<Level>;

  LevelStack() = default;
  // A layer of one owned level, as index creation builds it.
  explicit LevelStack(Level level) { levels_.push_back(make_arc<Level>(std::move(level))); }

  // Oldest first, top last.
  const std::vector<LevelPtr>& levels() const noexcept { return levels_; }
  std::size_t level_count() const noexcept { return levels_.size(); }

  // Exactly one level, owned by this layer alone.
  bool is_flat() const noexcept { return levels_.size() == 1 && levels_[0].is_unique(); }

  // The single level for rewriting in place, when the layer is flat; nullptr otherwise. Callers
  // flatten() first and treat nullptr after a flatten of a non-empty layer as a broken invariant.
  Level* flat_level_mut() noexcept {
    return levels_.size() == 1 ? levels_[0].get_mut() : nullptr;
  }

  // The key's current list: the newest level holding the key decides; nullptr when no level
  // holds it or its newest entry is a tombstone.
  const NodeIndexList* get(const Key& key) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (const IndexEntry* e = (*it)->find(key)) return e->has_value() ? &**e : nullptr;
    }
    return nullptr;
  }

  // The key's list for changing; copies it into an owned top level first when needed. nullptr
  // (and nothing changed) when the key has no live list.
  NodeIndexList* get_mut(const Key& key) {
    if (is_flat()) {
      IndexEntry* e = sole_level("is_flat proved sole ownership").find(key);
      return e && e->has_value() ? &**e : nullptr;
    }
    if (get(key) == nullptr) return nullptr;
    return &entry_mut_layered(key);
  }

  // The key's list for changing, created empty when missing or tombstoned.
  NodeIndexList& entry_mut(const Key& key) {
    if (is_flat()) {
      IndexEntry& e = sole_level("is_flat proved sole ownership").find_or_insert(key, NodeIndexList{});
      if (!e) e.emplace();
      return *e;
    }
    return entry_mut_layered(key);
  }

  // The write path of entry_mut and get_mut for a layer that is not flat: the key's current
  // list is copied up into the owned top level. A key tombstoned in a newer level starts empty;
  // the list hidden below never comes back.
  NodeIndexList& entry_mut_layered(const Key& key) {
    IndexEntry seed;
    bool top_holds = false;
    if (!levels_.empty()) {
      if (Level* top = levels_.back().get_mut()) top_holds = top->find(key) != nullptr;
    }
    if (!top_holds) {
      if (const NodeIndexList* current = get(key)) seed = *current;
    }
    Level& top = ensure_top_level();
    IndexEntry& e = top.find_or_insert(key, seed ? std::move(seed) : IndexEntry(NodeIndexList{}));
    if (!e) e.emplace();
    return *e;
  }

  // Takes the key out and returns a copy of its list; nothing (and nothing changed) when the
  // key has no live list. Above older levels the removal is a tombstone in the top level.
  std::optional<NodeIndexList> remove(const Key& key) {
    if (is_flat()) {
      std::optional<IndexEntry> taken = sole_level("is_flat proved sole ownership").take(key);
      if (!taken || !taken->has_value()) return std::nullopt;
      return std::move(**taken);
    }
    const NodeIndexList* current = get(key);
    if (current == nullptr) return std::nullopt;
    NodeIndexList out = *current;
    Level& top = ensure_top_level();
    // At the bound ensure_top_level may have flattened the stack into one level. With nothing
    // below left to hide, a tombstone there would only be counted by len() as a live key.
    if (levels_.size() == 1) {
      top.take(key);
    } else {
      top.put(key, IndexEntry());
    }
    return out;
  }

  // The number of live keys (empty lists count).
  std::uint64_t len() const {
    if (levels_.empty()) return 0;
    if (levels_.size() == 1) return levels_[0]->size();
    return collect_entries().size();
  }

  // One reference per live key: newest level first, unspecified order within a level.
  std::vector<IndexEntryRef<Key>> collect_entries() const {
    std::vector<IndexEntryRef<Key>> out;
    if (levels_.empty()) return out;
    if (levels_.size() == 1) {
      out.reserve(levels_[0]->size());
      for (const auto& [key, entry] : *levels_[0]) {
        if (entry) out.push_back({&key, &*entry});
      }
      return out;
    }
    typename Level::SeenSet seen;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      for (const auto& [key, entry] : **it) {
        if (seen.insert(key) && entry) out.push_back({&key, &*entry});
      }
    }
    return out;
  }

  // Leaves one uniquely owned level without tombstones (an empty layer stays empty). Owned
  // levels are moved into the result; only entries of shared levels are copied.
  void flatten() {
    if (levels_.empty()) return;
    if (levels_.size() == 1) {
      if (!levels_[0].is_unique()) levels_[0] = make_arc<Level>(*levels_[0]);
      return;
    }
    std::vector<LevelPtr> detached = std::exchange(levels_, {});
    Level merged = take_or_copy(detached[0]);
    merge_into(merged, detached, 1);
    merged.drop_tombstones();
    levels_.push_back(make_arc<Level>(std::move(merged)));
  }

  // Merges the uniquely owned tail of the stack (from the lowest owned level up) into one top
  // level. Tombstones are dropped only when nothing older remains below the merge.
  void compact() {
    if (levels_.size() < 2) return;
    std::size_t first = 0;
    while (first < levels_.size() && !levels_[first].is_unique()) ++first;
    if (first + 1 >= levels_.size()) return;  // none owned, or only the top
    std::vector<LevelPtr> tail(std::make_move_iterator(levels_.begin() + first),
                               std::make_move_iterator(levels_.end()));
    levels_.resize(first);
    Level* lowest = tail[0].get_mut();
    TOVLEX_CHECK(lowest != nullptr,
                 "internal error: entered unreachable code: position proved sole ownership");
    Level merged = std::move(*lowest);
    tail[0].reset();
    merge_into(merged, tail, 1);
    if (first == 0) merged.drop_tombstones();
    levels_.push_back(make_arc<Level>(std::move(merged)));
  }

  // The owned top level that a write goes into: the top when owned, else a new level pushed,
  // else (a full stack with a shared top) the whole layer flattened into one owned level.
  Level& ensure_top_level() {
    if (!levels_.empty()) {
      if (Level* top = levels_.back().get_mut()) return *top;
    }
    if (levels_.size() < kMaxIndexLevels) {
      levels_.push_back(make_arc<Level>());
    } else {
      flatten();
      TOVLEX_CHECK(!levels_.empty(), "just ensured a level");
    }
    Level* top = levels_.back().get_mut();
    TOVLEX_CHECK(top != nullptr, "the tail is owned by construction");
    return *top;
  }

 protected:
  std::vector<LevelPtr> levels_;

 private:
  Level& sole_level(const char* invariant) {
    Level* level = levels_[0].get_mut();
    TOVLEX_CHECK(level != nullptr, invariant);
    return *level;
  }

  // Moves an owned level out of its pointer or copies a shared one; the pointer is released.
  static Level take_or_copy(LevelPtr& ptr) {
    Level out = [&] {
      if (Level* owned = ptr.get_mut()) return Level(std::move(*owned));
      return Level(*ptr);
    }();
    ptr.reset();
    return out;
  }

  // Folds detached[from..] into `merged`, older to newer, releasing each as soon as it is in.
  static void merge_into(Level& merged, std::vector<LevelPtr>& detached, std::size_t from) {
    for (std::size_t i = from; i < detached.size(); ++i) {
      if (Level* owned = detached[i].get_mut()) {
        merged.absorb(std::move(*owned));
      } else {
        merged.overlay(*detached[i]);
      }
      detached[i].reset();
    }
  }
};

// The equality index of one (node type, property): keyed by the property's Value.
// The composite index of one (node type, sorted property names): keyed by a CompositeKey.
template <class K>
using IndexLayer = LevelStack<IndexLevel<K>>;

extern template class IndexLevel<Value>;
extern template class IndexLevel<CompositeKey>;
extern template class LevelStack<IndexLevel<Value>>;
extern template class LevelStack<IndexLevel<CompositeKey>>;

}  // namespace tovlex
