#include "engine/graph/dir_graph/id_map.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <tuple>
#include <utility>

#include "engine/util/error.h"

namespace tovlex {

namespace {

// The distance from `low` to `high` (high >= low), exact over the whole int64 range.
std::uint64_t distance(std::int64_t low, std::int64_t high) noexcept {
  return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
}

Value integer_value(ValueTag tag, std::int64_t number) {
  return tag == ValueTag::UniqueId ? Value::unique_id(static_cast<std::uint32_t>(number))
                                   : Value::int64(number);
}

// The most slots a dense part holding `count` ids may span.
std::uint64_t slot_limit(std::uint64_t count) noexcept { return 2 * count + 1024; }

}  // namespace

bool IdMap::compact_range(std::int64_t min, std::int64_t max, std::uint64_t count) noexcept {
  return min <= max && distance(min, max) < slot_limit(count);
}

template <class Pairs>
IdMap IdMap::build(ValueTag tag, const Pairs& pairs) {
  TOVLEX_CHECK(tag == ValueTag::Int64 || tag == ValueTag::UniqueId,
               "an integer id map needs Int64 or UniqueId ids");
  IdMap m;
  std::uint64_t count = 0;
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  pairs([&](std::int64_t id, std::uint32_t) {
    ++count;
    low = std::min(low, id);
    high = std::max(high, id);
  });
  if (count == 0) return m;
  if (!compact_range(low, high, count)) {
    m.general_.reserve(count);
    pairs([&](std::int64_t id, std::uint32_t node) {
      m.note_small(id);
      Value key = integer_value(tag, id);
      if (auto it = m.general_.find(key); it != m.general_.end()) {
        m.add_repeat(std::move(key), it->second, node);
      } else {
        m.general_.emplace(std::move(key), node);
      }
    });
    return m;
  }
  m.dense_tag_ = tag;
  m.base_ = low;
  m.store_.assign(static_cast<std::size_t>(distance(low, high)) + 1, kNoNode);
  pairs([&](std::int64_t id, std::uint32_t node) {
    // A node that cannot sit in a slot sends it, and from then on every id (the general part
    // must be asked for each), the general way.
    if (node == kNoNode || !m.general_.empty()) {
      m.add(integer_value(tag, id), node);
      return;
    }
    std::uint32_t& slot = m.store_[static_cast<std::size_t>(distance(low, id))];
    if (slot == kNoNode) {
      slot = node;
      ++m.dense_count_;
      m.note_small(id);
    } else {
      m.add_repeat(integer_value(tag, id), slot, node);
    }
  });
  return m;
}

IdMap IdMap::from_integer_ids(ValueTag tag, std::span<const std::int64_t> ids,
                              std::span<const std::uint32_t> nodes) {
  TOVLEX_CHECK(ids.size() == nodes.size(), "integer id map: one node per id expected");
  return build(tag, [&](auto&& fn) {
    for (std::size_t i = 0; i < ids.size(); ++i) fn(ids[i], nodes[i]);
  });
}

IdMap IdMap::from_integer_id_runs(ValueTag tag,
                                  std::span<const std::span<const std::int64_t>> ids,
                                  std::span<const std::span<const std::uint32_t>> nodes) {
  TOVLEX_CHECK(ids.size() == nodes.size(), "integer id map: one node run per id run expected");
  for (std::size_t k = 0; k < ids.size(); ++k)
    TOVLEX_CHECK(ids[k].size() == nodes[k].size(), "integer id map: one node per id expected");
  return build(tag, [&](auto&& fn) {
    for (std::size_t k = 0; k < ids.size(); ++k)
      for (std::size_t i = 0; i < ids[k].size(); ++i) fn(ids[k][i], nodes[k][i]);
  });
}

IdMap IdMap::from_unique_id_words(const std::uint8_t* ids, const std::uint8_t* nodes,
                                  std::size_t count) {
  const auto word = [](const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(p[b]) << (8 * b);
    return v;
  };
  return build(ValueTag::UniqueId, [&](auto&& fn) {
    for (std::size_t i = 0; i < count; ++i)
      fn(static_cast<std::int64_t>(word(ids + 4 * i)), word(nodes + 4 * i));
  });
}

namespace {

template <class Cell>
std::size_t present_cells(std::span<const std::optional<Cell>> cells) {
  return static_cast<std::size_t>(
      std::count_if(cells.begin(), cells.end(), [](const auto& c) { return c.has_value(); }));
}

// Calls fn(id, node) for the present cells, handing out `nodes` in order.
template <class Cell, class Fn>
void pair_present(std::span<const std::optional<Cell>> cells, std::span<const std::uint32_t> nodes,
                  Fn&& fn) {
  std::size_t next = 0;
  for (const auto& c : cells) {
    if (c) fn(static_cast<std::int64_t>(*c), nodes[next++]);
  }
}

}  // namespace

IdMap IdMap::from_integer_ids(std::span<const std::optional<std::int64_t>> ids,
                              std::span<const std::uint32_t> nodes) {
  TOVLEX_CHECK(present_cells(ids) == nodes.size(), "integer id map: one node per id expected");
  return build(ValueTag::Int64, [&](auto&& fn) { pair_present(ids, nodes, fn); });
}

IdMap IdMap::from_integer_ids(std::span<const std::optional<std::uint32_t>> ids,
                              std::span<const std::uint32_t> nodes) {
  TOVLEX_CHECK(present_cells(ids) == nodes.size(), "integer id map: one node per id expected");
  return build(ValueTag::UniqueId, [&](auto&& fn) { pair_present(ids, nodes, fn); });
}

std::optional<std::int64_t> IdMap::integer_of(const Value& id) noexcept {
  switch (id.tag()) {
    case ValueTag::Int64: return id.as_int64();
    case ValueTag::UniqueId: return static_cast<std::int64_t>(id.as_unique_id());
    default: return std::nullopt;
  }
}

Value IdMap::dense_value(std::int64_t number) const {
  return integer_value(dense_tag_.value_or(ValueTag::Int64), number);
}

std::optional<std::size_t> IdMap::slot_index(std::int64_t number) const noexcept {
  if (number < base_) return std::nullopt;
  const std::uint64_t offset = distance(base_, number);
  if (offset >= store_.size() - head_) return std::nullopt;
  return static_cast<std::size_t>(offset);
}

// A unique id and the Int64 of its number are one key: the slots answer for both kinds, though
// only ids of the dense kind take new slots (an id keeps the kind it was added as).
std::optional<std::uint32_t> IdMap::find(const Value& id) const {
  if (dense_tag_) {
    if (const std::optional<std::int64_t> number = integer_of(id)) {
      if (std::optional<std::uint32_t> node = find_number(*number)) return node;
    }
  }
  if (general_.empty()) return std::nullopt;
  auto it = general_.find(id);
  if (it == general_.end()) return std::nullopt;
  return it->second;
}

void IdMap::find_all(const Value& id, std::vector<std::uint32_t>& out) const {
  const std::optional<std::uint32_t> first = find(id);
  if (!first) return;
  out.push_back(*first);
  if (repeat_count_ == 0) return;
  if (auto it = repeats_.find(id); it != repeats_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
}

void IdMap::note_small(std::int64_t number) noexcept {
  if (number >= 0 && number <= std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    highest_small_ = std::max(highest_small_, number);
}

void IdMap::note_small(const Value& id) noexcept {
  switch (id.tag()) {
    case ValueTag::UniqueId: note_small(std::int64_t{id.as_unique_id()}); return;
    case ValueTag::Int64: note_small(id.as_int64()); return;
    case ValueTag::Float64: {
      const double x = id.as_float64();
      // Only a whole number of the range can equal a UniqueId; the bounds test comes first so
      // the conversion below is defined.
      if (x >= 0.0 && x <= 4294967295.0 && x == std::trunc(x))
        note_small(static_cast<std::int64_t>(x));
      return;
    }
    default: return;
  }
}

void IdMap::add_repeat(Value id, std::uint32_t first, std::uint32_t node) {
  if (node == first) return;
  std::vector<std::uint32_t>& more = repeats_[std::move(id)];
  if (std::find(more.begin(), more.end(), node) != more.end()) return;
  more.push_back(node);
  ++repeat_count_;
}

bool IdMap::add(Value id, std::uint32_t node) {
  note_small(id);
  const std::optional<std::int64_t> number = integer_of(id);
  // Any other id lives in the general part alone: one probe finds it or puts it there.
  if (!number) {
    auto [it, inserted] = general_.try_emplace(std::move(id), node);
    if (!inserted) add_repeat(it->first, it->second, node);
    return inserted;
  }
  if (dense_tag_) {
    // Further nodes are kept under the key as it was first added.
    if (std::optional<std::uint32_t> first = find_number(*number)) {
      add_repeat(dense_value(*number), *first, node);
      return false;
    }
  }
  if (!general_.empty()) {
    if (auto it = general_.find(id); it != general_.end()) {
      add_repeat(it->first, it->second, node);
      return false;
    }
  }
  if (node != kNoNode) {
    if (std::uint32_t* slot = make_slot(id.tag(), *number)) {
      *slot = node;
      ++dense_count_;
      return true;
    }
  }
  general_.emplace(std::move(id), node);
  return true;
}

std::optional<std::size_t> IdMap::add_new_texts(std::span<const std::optional<std::string>> ids,
                                                std::uint32_t first_node) {
  // Each insert lands at a random place of a table that, for millions of ids, is far larger
  // than the caches: the next ids' places are fetched while the earlier ones are inserted.
  constexpr std::size_t kAhead = 16;
  struct Pending {
    Value id;
    std::size_t hash = 0;
    std::size_t at = 0;
  };
  Pending ring[kAhead];
  std::size_t queued = 0;  // ids fetched ahead and not inserted yet
  std::size_t oldest = 0;  // the ring place of the oldest of them
  std::uint32_t next_node = first_node;
  const KeyHash& hasher = general_.hash_function();

  // Inserts the oldest queued id; false when the map held it.
  auto insert_oldest = [&]() -> bool {
    Pending& p = ring[oldest];
    bool inserted = false;
    general_.lazy_emplace(HashedKey{&p.id, p.hash}, [&](auto&& construct) {
      construct(std::piecewise_construct, std::forward_as_tuple(std::move(p.id)),
                std::forward_as_tuple(next_node));
      inserted = true;
    });
    if (!inserted) return false;
    ++next_node;
    oldest = (oldest + 1) % kAhead;
    --queued;
    return true;
  };

  for (std::size_t at = 0; at < ids.size(); ++at) {
    if (!ids[at]) continue;
    if (queued == kAhead && !insert_oldest()) return ring[oldest].at;
    Pending& p = ring[(oldest + queued) % kAhead];
    p.id = Value::string(std::string_view(*ids[at]));
    p.hash = hasher(p.id);
    p.at = at;
    general_.prefetch(HashedKey{&p.id, p.hash});
    ++queued;
  }
  while (queued != 0) {
    if (!insert_oldest()) return ring[oldest].at;
  }
  return std::nullopt;
}

std::optional<IdMap> IdMap::from_distinct_texts(
    std::span<const std::optional<std::string>> ids) {
  IdMap m;
  m.general_.reserve(ids.size());
  // A table that stays in the caches is filled in row order.
  constexpr std::size_t kSortedFrom = std::size_t{1} << 18;
  if (ids.size() < kSortedFrom) {
    if (m.add_new_texts(ids, 0)) return std::nullopt;
    return m;
  }
  // A larger one is filled in the order of the ids' places in it: the table puts a key at the
  // bits above the lowest 7 of its hash (masked to the table's size, the same XOR applied to
  // every key), so ids sorted by the upper of those bits land block after block, and each block
  // of the table is touched while it is in the caches instead of once per id at random. The
  // order only matters for speed: any order builds the same map.
  struct Entry {
    std::uint64_t hash;
    std::uint32_t row;
    std::uint32_t node;
  };
  const KeyHash& hasher = m.general_.hash_function();
  std::vector<Entry> order;
  order.reserve(ids.size());
  std::uint32_t node = 0;
  for (std::size_t row = 0; row < ids.size(); ++row) {
    if (!ids[row]) continue;
    order.push_back(Entry{hasher.text(*ids[row]), static_cast<std::uint32_t>(row), node++});
  }
  int place_bits = 0;
  while (place_bits < 63 && (std::size_t{1} << place_bits) <= m.general_.bucket_count())
    ++place_bits;
  // Two stable passes of 8 bits sort by the top 16 bits of the place.
  constexpr int kRadix = 8;
  const int top = 7 + place_bits;
  const int low_shift = std::max(7, top - 2 * kRadix);
  std::vector<Entry> other(order.size());
  for (int shift : {low_shift, low_shift + kRadix}) {
    std::size_t counts[1u << kRadix] = {};
    for (const Entry& e : order) ++counts[(e.hash >> shift) & 0xFF];
    std::size_t at = 0;
    for (std::size_t& c : counts) at += std::exchange(c, at);
    for (const Entry& e : order) other[counts[(e.hash >> shift) & 0xFF]++] = e;
    order.swap(other);
  }
  other = std::vector<Entry>();

  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) __builtin_prefetch(&ids[order[i + kAhead].row]);
    const Entry& e = order[i];
    Value id = Value::string(std::string_view(*ids[e.row]));
    bool inserted = false;
    m.general_.lazy_emplace(HashedKey{&id, static_cast<std::size_t>(e.hash)},
                            [&](auto&& construct) {
                              construct(std::piecewise_construct,
                                        std::forward_as_tuple(std::move(id)),
                                        std::forward_as_tuple(e.node));
                              inserted = true;
                            });
    if (!inserted) return std::nullopt;
  }
  return m;
}

void IdMap::renumber_nodes(std::span<const std::uint32_t> nodes) {
  const auto renumbered = [&](std::uint32_t node) {
    TOVLEX_CHECK(node < nodes.size(), "id map renumbering: a node outside the given run");
    return nodes[node];
  };
  for (std::size_t i = head_; i < store_.size(); ++i)
    if (store_[i] != kNoNode) store_[i] = renumbered(store_[i]);
  for (auto& [id, node] : general_) node = renumbered(node);
  for (auto& [id, more] : repeats_)
    for (std::uint32_t& node : more) node = renumbered(node);
}

bool IdMap::erase_if_node(const Value& id, std::uint32_t node) {
  // The key's first node: in its slot, or in the general part.
  std::uint32_t* slot = nullptr;
  const std::optional<std::int64_t> number = integer_of(id);
  if (dense_tag_ && number) {
    if (std::optional<std::size_t> i = slot_index(*number)) {
      if (store_[head_ + *i] != kNoNode) slot = &store_[head_ + *i];
    }
  }
  auto held = general_.end();
  if (slot == nullptr) {
    held = general_.find(id);
    if (held == general_.end()) return false;
  }
  std::uint32_t& first = slot != nullptr ? *slot : held->second;
  auto more = repeat_count_ == 0 ? repeats_.end() : repeats_.find(id);

  if (first != node) {
    // One of the key's further nodes, or none of its nodes at all.
    if (more == repeats_.end()) return false;
    std::vector<std::uint32_t>& list = more->second;
    auto at = std::find(list.begin(), list.end(), node);
    if (at == list.end()) return false;
    list.erase(at);
    --repeat_count_;
    if (list.empty()) repeats_.erase(more);
    return true;
  }
  if (more == repeats_.end()) {
    if (slot != nullptr) {
      *slot = kNoNode;
      --dense_count_;
    } else {
      general_.erase(held);
    }
    return true;
  }
  // The oldest further node becomes the key's first.
  std::vector<std::uint32_t>& list = more->second;
  const std::uint32_t next = list.front();
  list.erase(list.begin());
  --repeat_count_;
  if (list.empty()) repeats_.erase(more);
  if (slot != nullptr && next == kNoNode) {
    // The empty-slot mark cannot sit in a slot: the key moves to the general part.
    *slot = kNoNode;
    --dense_count_;
    general_.emplace(dense_value(*number), next);
  } else {
    first = next;
  }
  return true;
}

std::uint32_t* IdMap::make_slot(ValueTag tag, std::int64_t number) {
  if (dense_count_ == 0) {
    // Nothing in the dense part (never was, or all erased): it starts again at this id.
    dense_tag_ = tag;
    base_ = number;
    store_ = std::vector<std::uint32_t>(1, kNoNode);
    head_ = 0;
    return store_.data();
  }
  if (tag != *dense_tag_) return nullptr;
  if (std::optional<std::size_t> i = slot_index(number)) return &store_[head_ + *i];
  const std::uint64_t length = store_.size() - head_;
  const std::uint64_t limit = slot_limit(dense_count_ + 1);
  if (number > base_) {
    const std::uint64_t last = distance(base_, number);
    if (last >= limit) return nullptr;
    // The vector grows its capacity geometrically, so a rising run of ids appends cheaply.
    store_.resize(head_ + static_cast<std::size_t>(last) + 1, kNoNode);
    return &store_[head_ + static_cast<std::size_t>(last)];
  }
  const std::uint64_t grow = distance(number, base_);
  if (grow >= limit || length + grow > limit) return nullptr;
  if (grow > head_) {
    // Spare room below for as many slots again as the range holds: a falling run of ids then
    // moves the slots a logarithmic number of times, not once per id.
    const std::size_t room = static_cast<std::size_t>(grow + length);
    std::vector<std::uint32_t> next(room + static_cast<std::size_t>(length), kNoNode);
    std::copy(store_.begin() + static_cast<std::ptrdiff_t>(head_), store_.end(),
              next.begin() + static_cast<std::ptrdiff_t>(room));
    store_ = std::move(next);
    head_ = room;
  }
  head_ -= static_cast<std::size_t>(grow);
  base_ = number;
  return &store_[head_];
}

}  // namespace tovlex
