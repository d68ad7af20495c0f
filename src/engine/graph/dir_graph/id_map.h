// IdMap: one node type's id -> node lookup.
//
// Most types are loaded with integer ids that are close to a run 0..N-1. Hashing each of them
// (keyed SipHash over a Value) costs far more than the lookups it serves, so the map keeps two
// parts: a dense part, an array of node slots for the ids of ONE integer kind (Int64 or
// UniqueId) in [base, base + slots), and a general hash map for every other key. An id lives in
// exactly one part. Keys compare as Values do: Int64 5 and UniqueId 5 are two keys, Float64 5.0
// a third (always in the general part).
//
// The dense part stays compact: its range never spans more than 2 * (ids in it) + 1024 slots.
// An integer of the dense kind outside the range widens it when that rule still holds and goes
// to the general part otherwise. A key of the dense kind may therefore sit in the general part
// even inside the range (it arrived before the range reached it); its slot is empty then, and
// every operation that meets an empty slot asks the general part as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/index_layer.h"

namespace tovlex {

class IdMap {
 public:
  // The slot value of an id the dense part does not hold. A node index this large never exists;
  // should one be stored anyway, it goes to the general part.
  static constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

  // The type's node count when the map was built: a map built before nodes were added or
  // removed is rebuilt rather than trusted.
  std::uint64_t node_count = 0;

  IdMap() = default;

  // Whether a run of `count` integer ids between `min` and `max` is stored densely.
  static bool compact_range(std::int64_t min, std::int64_t max, std::uint64_t count) noexcept;

  // The map of integer ids of one kind (`tag` Int64 or UniqueId): ids[i] -> nodes[i]. The first
  // node of a repeated id is kept. Dense when the ids are compact, else all in the general part.
  static IdMap from_integer_ids(ValueTag tag, std::span<const std::int64_t> ids,
                                std::span<const std::uint32_t> nodes);
  // The same from frame cells: missing cells are skipped and the present ones take `nodes` in
  // order; there must be exactly one node per present cell.
  static IdMap from_integer_ids(std::span<const std::optional<std::int64_t>> ids,
                                std::span<const std::uint32_t> nodes);
  static IdMap from_integer_ids(std::span<const std::optional<std::uint32_t>> ids,
                                std::span<const std::uint32_t> nodes);

  std::optional<std::uint32_t> find(const Value& id) const;
  bool contains(const Value& id) const { return find(id).has_value(); }
  // Maps `id` to `node` unless the id is already there (the first node stays). True when added.
  bool try_emplace(Value id, std::uint32_t node);
  // Removes `id` when it maps to `node`; an id that maps to another node by now stays. True when
  // removed.
  bool erase_if_node(const Value& id, std::uint32_t node);
  std::size_t size() const noexcept { return dense_count_ + general_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // Room in the general part for `n` keys (integer runs need none).
  void reserve(std::size_t n) { general_.reserve(n); }

  // Calls fn(const Value& id, std::uint32_t node) once per entry: the dense part in id order,
  // then the general part in no defined order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    if (dense_count_ != 0) {
      const std::span<const std::uint32_t> slots = dense_slots();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == kNoNode) continue;
        fn(dense_value(static_cast<std::int64_t>(static_cast<std::uint64_t>(base_) + i)), slots[i]);
      }
    }
    for (const auto& [id, node] : general_) fn(id, node);
  }

  // ---- the dense part, read directly ----
  // The integer kind of the dense part; none while it has never held an id.
  std::optional<ValueTag> dense_tag() const noexcept { return dense_tag_; }
  // The id of the first slot.
  std::int64_t dense_base() const noexcept { return base_; }
  // One slot per id from dense_base() on; kNoNode where the dense part holds no node.
  std::span<const std::uint32_t> dense_slots() const noexcept {
    return {store_.data() + head_, store_.size() - head_};
  }
  std::size_t dense_size() const noexcept { return dense_count_; }
  // The number of keys in the general part. While it is 0, find_number is the whole answer for
  // an id of the dense kind.
  std::size_t general_size() const noexcept { return general_.size(); }
  // The node the dense part holds for the id `number` of its kind; none outside the range or at
  // an empty slot (the general part is not asked).
  std::optional<std::uint32_t> find_number(std::int64_t number) const noexcept {
    const std::optional<std::size_t> i = slot_index(number);
    if (!i) return std::nullopt;
    const std::uint32_t node = store_[head_ + *i];
    if (node == kNoNode) return std::nullopt;
    return node;
  }

 private:
  template <class Pairs>
  static IdMap build(ValueTag tag, const Pairs& pairs);

  // The number of an Int64 or UniqueId id; none for any other kind.
  static std::optional<std::int64_t> integer_of(const Value& id) noexcept;
  Value dense_value(std::int64_t number) const;
  std::optional<std::size_t> slot_index(std::int64_t number) const noexcept;
  // The slot of the id (`tag`, `number`), widening or starting the dense part when the range
  // stays compact; null when the id must go to the general part.
  std::uint32_t* make_slot(ValueTag tag, std::int64_t number);

  std::optional<ValueTag> dense_tag_;
  std::int64_t base_ = 0;
  // head_ spare slots (for ids arriving below the range), then the slots of the range.
  std::vector<std::uint32_t> store_;
  std::size_t head_ = 0;
  std::size_t dense_count_ = 0;
  absl::flat_hash_map<Value, std::uint32_t, IndexKeyHash> general_;
};

}  // namespace tovlex
