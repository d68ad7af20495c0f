/*
 * Turns a range of numeric ids into a half-open run of slots in a map's dense part, then reads or
 * counts the nodes there. dense_id_slots comes first, and its span fits only that map while the
 * dense part is unchanged. The two readers index the slots with no bounds check of their own.
 */
#include "engine/graph/dir_graph/id_range.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace tovlex {

std::optional<IdSlotSpan> dense_id_slots(const IdMap& map, std::optional<IdRangeBound> lower,
                                         std::optional<IdRangeBound> upper) {
  if (map.general_size() != 0 || map.has_repeats() || !map.dense_tag()) return std::nullopt;
  const std::span<const std::uint32_t> slots = map.dense_slots();
  if (slots.empty()) return IdSlotSpan{};
  // Ids as doubles: the dense part never spans more than about twice the ids it holds, so its
  // ids are exact there.
  const double first = static_cast<double>(map.dense_base());
  const double last = first + static_cast<double>(slots.size() - 1);
  double lo = first;
  double hi = last;
  if (lower) {
    if (std::isnan(lower->value)) return IdSlotSpan{};
    // Fractional and exclusive bounds become the nearest whole id inside the range. With base 10
    // and five slots, an inclusive lower 11.5 gives 12 and an exclusive upper 14 gives 13, so the
    // span is [2, 4).
    lo = std::max(lo, lower->inclusive ? std::ceil(lower->value) : std::floor(lower->value) + 1);
  }
  if (upper) {
    if (std::isnan(upper->value)) return IdSlotSpan{};
    hi = std::min(hi, upper->inclusive ? std::floor(upper->value) : std::ceil(upper->value) - 1);
  }
  // Bounds that miss the slots or cross end here, before a negative difference could be cast to an
  // unsigned size.
  if (lo > hi) return IdSlotSpan{};
  return IdSlotSpan{static_cast<std::size_t>(lo - first), static_cast<std::size_t>(hi - first) + 1};
}

std::vector<std::uint32_t> nodes_in_id_slots(const IdMap& map, IdSlotSpan span) {
  const std::span<const std::uint32_t> slots = map.dense_slots();
  std::vector<std::uint32_t> out;
  for (std::size_t i = span.first; i < span.last; ++i) {
    if (slots[i] != IdMap::kNoNode) out.push_back(slots[i]);
  }
  return out;
}

std::uint64_t nodes_in_id_slots_about(const IdMap& map, IdSlotSpan span, std::size_t counted) {
  const std::span<const std::uint32_t> slots = map.dense_slots();
  if (span.size() == 0) return 0;
  if (span.size() <= counted) {
    std::uint64_t kept = 0;
    for (std::size_t i = span.first; i < span.last; ++i) kept += slots[i] != IdMap::kNoNode;
    return kept;
  }
  // A span of 256 out of 1024 slots with 600 ids held gives 0.25 * 600 = 150, whatever the real
  // gaps are.
  const double share = static_cast<double>(span.size()) / static_cast<double>(slots.size());
  return static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(map.dense_size())));
}

}  // namespace tovlex
