// The change events recorded after a cursor.
//
// A change log keeps its events oldest first in a bounded ring; a reader that resumes from a
// cursor wants the events whose sequence number is past it, possibly capped. The selection
// refers to the events where they stand (no copies): the caller holds the log locked for as long
// as it uses them.
//
// The ring is any range walked oldest first whose elements carry an unsigned `seq`; a ring whose
// storage wraps is walked as its first run, then its wrapped run, which its iteration does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace tovlex::cypher {

template <class Ring>
auto cdc_events_after(const Ring& ring, std::uint64_t cursor, std::optional<std::size_t> limit)
    -> std::vector<const typename std::iterator_traits<decltype(std::begin(ring))>::value_type*> {
  std::vector<const typename std::iterator_traits<decltype(std::begin(ring))>::value_type*> out;
  if (limit && *limit == 0) return out;
  for (const auto& event : ring) {
    if (static_cast<std::uint64_t>(event.seq) <= cursor) continue;
    out.push_back(&event);
    if (limit && out.size() == *limit) break;
  }
  return out;
}

}  // namespace tovlex::cypher
