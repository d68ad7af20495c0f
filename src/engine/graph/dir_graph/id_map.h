// IdMap: one node type's id -> node lookup.
//
// Most types are loaded with integer ids that are close to a run 0..N-1. Hashing each of them
// (keyed SipHash over a Value) costs far more than the lookups it serves, so the map keeps two
// parts: a dense part, an array of node slots for the ids of ONE integer kind (Int64 or
// UniqueId) in [base, base + slots), and a general hash map for every other key. An id lives in
// exactly one part. Keys compare as Values do in both parts: Int64 5 and UniqueId 5 are one key
// (a slot answers for its number in either kind, though only ids of the dense kind take new
// slots, so each key keeps the kind it was first added as), Float64 5.0 another (always in the
// general part), the text "5" a third.
//
// The dense part stays compact: its range never spans more than 2 * (ids in it) + 1024 slots.
// An integer of the dense kind outside the range widens it when that rule still holds and goes
// to the general part otherwise. A key of the dense kind may therefore sit in the general part
// even inside the range (it arrived before the range reached it); its slot is empty then, and
// every operation that meets an empty slot asks the general part as well.
//
// A type may hold two nodes with one id (only a declared primary key or a durable graph refuses
// it). Both parts keep one node per key, the first one added; the second and later nodes of a
// key wait in a side table, so that a lookup can answer every node of an id and a query's rows
// never depend on whether it went through the map or read the nodes. Most types have no repeated
// id and pay nothing for the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/util/huge_pages.h"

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

  // The map of integer ids of one kind (`tag` Int64 or UniqueId): ids[i] -> nodes[i]. Every node
  // of a repeated id is kept, the first one as the key's own. Dense when the ids are compact,
  // else all in the general part.
  static IdMap from_integer_ids(ValueTag tag, std::span<const std::int64_t> ids,
                                std::span<const std::uint32_t> nodes);
  // The same over ids and nodes gathered in runs, taken in run order: ids[k][i] -> nodes[k][i].
  // The same map as one call over the runs joined, without joining them.
  static IdMap from_integer_id_runs(ValueTag tag,
                                    std::span<const std::span<const std::int64_t>> ids,
                                    std::span<const std::span<const std::uint32_t>> nodes);
  // The same for `count` UniqueId ids and their nodes, read in place as little-endian u32 words
  // (any alignment): ids[i] -> nodes[i].
  static IdMap from_unique_id_words(const std::uint8_t* ids, const std::uint8_t* nodes,
                                    std::size_t count);
  // The same from frame cells: missing cells are skipped and the present ones take `nodes` in
  // order; there must be exactly one node per present cell.
  static IdMap from_integer_ids(std::span<const std::optional<std::int64_t>> ids,
                                std::span<const std::uint32_t> nodes);
  static IdMap from_integer_ids(std::span<const std::optional<std::uint32_t>> ids,
                                std::span<const std::uint32_t> nodes);
  // The map of distinct text ids: each present one (a String key) under its place among the
  // present ones (0, 1, ...). None when an id repeats.
  static std::optional<IdMap> from_distinct_texts(std::span<const std::optional<std::string>> ids);

  // The first node added under `id` (Int64 5 and UniqueId 5 are one key, Float64 5.0 another).
  std::optional<std::uint32_t> find(const Value& id) const;
  bool contains(const Value& id) const { return find(id).has_value(); }
  // Appends every node held under `id` to `out`: the first one added, then the others in the
  // order they were added.
  void find_all(const Value& id, std::vector<std::uint32_t>& out) const;
  // Adds `node` under `id`. A key that already holds nodes takes it as one more (a node it holds
  // already is not added twice). True when the key was new.
  bool add(Value id, std::uint32_t node);
  // Takes `node` away from `id`; the id's other nodes stay (the oldest of them becomes the key's
  // first). True when removed.
  bool erase_if_node(const Value& id, std::uint32_t node);
  // The number of (id, node) entries, repeated ids counted once per node.
  std::size_t size() const noexcept { return dense_count_ + general_.size() + repeat_count_; }
  bool empty() const noexcept { return size() == 0; }
  // Whether some id is held by more than one node.
  bool has_repeats() const noexcept { return repeat_count_ != 0; }
  // The nodes held under an id besides its first one.
  std::size_t repeated_nodes() const noexcept { return repeat_count_; }
  // The highest id ever added that equals a number from 0 to 4294967295 (a UniqueId, or an Int64
  // or integral Float64 of that range; all of them equal to the UniqueId of the number); none
  // when no such id was added. Removals leave it, so it bounds the ids from above.
  std::optional<std::uint32_t> highest_small_id() const noexcept {
    if (highest_small_ < 0) return std::nullopt;
    return static_cast<std::uint32_t>(highest_small_);
  }
  // Room in the general part for `n` keys (integer runs need none).
  void reserve(std::size_t n) { general_.reserve(n); }

  // Adds the present text ids, in order, each as a String key under the next node from
  // `first_node` on (missing cells take none), as add() would one by one. Stops at the first id
  // the map already holds (an earlier one of `ids` among them) and answers its position in
  // `ids`; that id is not added, those before it are. None when every id was new.
  std::optional<std::size_t> add_new_texts(std::span<const std::optional<std::string>> ids,
                                           std::uint32_t first_node);
  // Replaces every node the map holds, n, by nodes[n] (each held node must be below
  // nodes.size()): a map built over row numbers gets the nodes the rows became.
  void renumber_nodes(std::span<const std::uint32_t> nodes);

  // Calls fn(const Value& id, std::uint32_t node) once per entry: the dense part in id order,
  // then the general part, then the further nodes of repeated ids, both in no defined order.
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
    for (const auto& [id, nodes] : repeats_)
      for (std::uint32_t node : nodes) fn(id, node);
  }

  // Calls fn(const Value& id) once per key of the general part, in no defined order.
  template <class Fn>
  void for_each_general_key(Fn&& fn) const {
    for (const auto& [id, node] : general_) fn(id);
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
  // The number of keys in the general part. While it is 0 and no id repeats, find_number is the
  // whole answer for an Int64 or UniqueId id.
  std::size_t general_size() const noexcept { return general_.size(); }
  // The node the dense part holds for the id `number` (of either integer kind); none outside the
  // range or at an empty slot (the general part is not asked).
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
  // Keeps `node` as a further node of a key that holds `first` already.
  void add_repeat(Value id, std::uint32_t first, std::uint32_t node);
  void note_small(std::int64_t number) noexcept;
  void note_small(const Value& id) noexcept;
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
  // A key whose hash is known already: a bulk add hashes each id once, to fetch its place in
  // the table ahead of the insert, and inserts it with that hash.
  struct HashedKey {
    const Value* id;
    std::size_t hash;
  };
  struct KeyHash : IndexKeyHash {
    using is_transparent = void;
    using IndexKeyHash::operator();
    std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Value& a, const Value& b) const noexcept { return a == b; }
    bool operator()(const Value& a, const HashedKey& b) const noexcept { return a == *b.id; }
    bool operator()(const HashedKey& a, const Value& b) const noexcept { return *a.id == b; }
  };
  // A text-keyed type of millions of nodes fills a table of hundreds of megabytes at random
  // places, hence the allocator.
  absl::flat_hash_map<Value, std::uint32_t, KeyHash, KeyEq,
                      FillAllocator<std::pair<const Value, std::uint32_t>>>
      general_;
  // Key -> its nodes after the first, oldest first; never holds an empty list.
  absl::flat_hash_map<Value, std::vector<std::uint32_t>, IndexKeyHash> repeats_;
  std::size_t repeat_count_ = 0;
  // -1 while no small id was added.
  std::int64_t highest_small_ = -1;
};

}  // namespace tovlex
