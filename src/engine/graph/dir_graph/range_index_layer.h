// The ordered twin of IndexLayer, behind range indexes.
//
// Same stack of shared levels, tombstones, ownership rules, 32-level bound, flatten and compact
// (LevelStack in index_layer.h); only the level differs: an ordered map keyed by Value in the
// storage order (Value::cmp), so comparison filters can walk a property's values in order.
// Values of different variants never compare equal, so Int64 3 and Float64 3.0 are two keys in
// two different runs of the order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/inlined_vector.h>

#include "engine/datatypes/value.h"
#include "engine/datatypes/value_order.h"
#include "engine/graph/dir_graph/index_layer.h"

namespace tovlex {

// One end of a key range.
struct RangeBound {
  enum class Kind : std::uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

  Kind kind = Kind::Unbounded;
  Value value;  // unused when Unbounded

  static RangeBound included(Value v) { return {Kind::Included, std::move(v)}; }
  static RangeBound excluded(Value v) { return {Kind::Excluded, std::move(v)}; }
  static RangeBound unbounded() { return {}; }

  // Whether `key` lies on the allowed side of this bound taken as an upper end.
  bool admits_from_above(const Value& key) const noexcept {
    switch (kind) {
      case Kind::Included: return key.cmp(value) <= 0;
      case Kind::Excluded: return key.cmp(value) < 0;
      case Kind::Unbounded: break;
    }
    return true;
  }
};

// One ordered level: key -> entry in storage order. Copying a level copies every entry.
class RangeIndexLevel {
 public:
  using Key = Value;
  using Map = absl::btree_map<Value, IndexEntry, ValueStorageLess>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  RangeIndexLevel() = default;

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  iterator begin() noexcept { return map_.begin(); }
  iterator end() noexcept { return map_.end(); }
  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }

  // The first key at or after a lower end of a range.
  const_iterator start_at(const RangeBound& lower) const {
    switch (lower.kind) {
      case RangeBound::Kind::Included: return map_.lower_bound(lower.value);
      case RangeBound::Kind::Excluded: return map_.upper_bound(lower.value);
      case RangeBound::Kind::Unbounded: break;
    }
    return map_.begin();
  }

  IndexEntry* find(const Value& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const IndexEntry* find(const Value& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  IndexEntry& find_or_insert(const Value& key, IndexEntry fresh) {
    return map_.try_emplace(key, std::move(fresh)).first->second;
  }
  void put(const Value& key, IndexEntry entry) { map_.insert_or_assign(key, std::move(entry)); }
  std::optional<IndexEntry> take(const Value& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<IndexEntry> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  // Moves every entry of a newer level into this one; the newer entry wins, tombstones included.
  void absorb(RangeIndexLevel&& newer) {
    for (auto& [key, entry] : newer.map_) map_.insert_or_assign(key, std::move(entry));
    newer.map_.clear();
  }
  void overlay(const RangeIndexLevel& newer) {
    for (const auto& [key, entry] : newer.map_) map_.insert_or_assign(key, entry);
  }
  void drop_tombstones() {
    absl::erase_if(map_, [](const auto& kv) { return !kv.second.has_value(); });
  }

  class SeenSet {
   public:
    bool insert(const Value& key) { return set_.insert(&key).second; }

   private:
    struct DerefLess {
      bool operator()(const Value* a, const Value* b) const noexcept { return a->cmp(*b) < 0; }
    };
    absl::btree_set<const Value*, DerefLess> set_;
  };

 private:
  Map map_;
};

extern template class LevelStack<RangeIndexLevel>;

class RangeIndexLayer : public LevelStack<RangeIndexLevel> {
 public:
  using LevelStack::LevelStack;

  // Calls fn(key, nodes) for every live key between the bounds, in storage order. Over several
  // levels the newest level holding a key decides: its list, or nothing for a tombstone. The
  // references are valid until the layer changes.
  template <class Fn>
  void for_each_in_range(const RangeBound& lower, const RangeBound& upper, Fn&& fn) const;
};

template <class Fn>
void RangeIndexLayer::for_each_in_range(const RangeBound& lower, const RangeBound& upper,
                                        Fn&& fn) const {
  if (levels_.size() == 1) {
    const RangeIndexLevel& level = *levels_[0];
    for (auto it = level.start_at(lower); it != level.end() && upper.admits_from_above(it->first);
         ++it) {
      if (it->second) fn(it->first, *it->second);
    }
    return;
  }
  // A merge of the levels in key order. Cursors are held newest first, so on equal keys the
  // first cursor found is the one that decides. A cursor leaves as soon as it runs past the
  // upper end, so small upper levels cost nothing once their keys are behind.
  struct Cursor {
    RangeIndexLevel::const_iterator it;
    RangeIndexLevel::const_iterator end;
    bool live() const { return it != end; }
  };
  absl::InlinedVector<Cursor, 8> cursors;
  for (auto lv = levels_.rbegin(); lv != levels_.rend(); ++lv) {
    Cursor c{(*lv)->start_at(lower), (*lv)->end()};
    if (c.live() && upper.admits_from_above(c.it->first)) cursors.push_back(c);
  }
  while (cursors.size() > 1) {
    const Cursor* decider = &cursors[0];
    for (std::size_t k = 1; k < cursors.size(); ++k) {
      if (cursors[k].it->first.cmp(decider->it->first) < 0) decider = &cursors[k];
    }
    // The key lives in the decider's level, which no one changes while the walk runs, so the
    // reference survives the cursors moving on.
    const Value& key = decider->it->first;
    if (decider->it->second) fn(key, *decider->it->second);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < cursors.size(); ++k) {
      Cursor c = cursors[k];
      if (c.it->first.cmp(key) == 0) {
        ++c.it;
        if (!c.live() || !upper.admits_from_above(c.it->first)) continue;
      }
      cursors[kept++] = c;
    }
    cursors.resize(kept);
  }
  if (cursors.empty()) return;
  // One level left: what it holds in range is what the layer holds there.
  for (Cursor& c = cursors[0]; c.live() && upper.admits_from_above(c.it->first); ++c.it) {
    if (c.it->second) fn(c.it->first, *c.it->second);
  }
}

}  // namespace tovlex
