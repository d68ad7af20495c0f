// Nodes of a type whose whole-number id lies within a range, read off the dense part of the
// type's id map: the slots between the bounds, without visiting other nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/graph/dir_graph/id_map.h"

namespace tovlex {

// One end of a range of ids; a NaN value keeps no id.
struct IdRangeBound {
  double value = 0;
  bool inclusive = true;
};

// The dense slots [first, last) whose ids lie within the bounds (an absent bound is open).
struct IdSlotSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t size() const noexcept { return last - first; }
};

// The slots of the ids within the bounds, or nothing when the map cannot answer alone: an id
// outside its dense part (a text, a float, an integer of another kind or far from the rest), or
// an id held by several nodes.
std::optional<IdSlotSpan> dense_id_slots(const IdMap& map, std::optional<IdRangeBound> lower,
                                         std::optional<IdRangeBound> upper);

// The nodes in those slots, in id order.
std::vector<std::uint32_t> nodes_in_id_slots(const IdMap& map, IdSlotSpan span);

// How many of those slots hold a node: counted slot by slot up to `counted` slots, beyond that
// taken as the span's share of the ids the part holds.
std::uint64_t nodes_in_id_slots_about(const IdMap& map, IdSlotSpan span, std::size_t counted);

}  // namespace tovlex
