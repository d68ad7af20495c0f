// When the walks of one relationship type have read enough other types' entries to pay for a
// table of the type's own entries.
//
// A walk that wants one type but reads a node's whole list passes over the entries of the other
// types, each at a random place. Building the table reads every relationship slot once, in
// order, which costs about what thirty-two such scattered reads do; so once the walks of a graph
// have passed over a thirty-second of its relationship slots (and never fewer than a floor, so
// a few point lookups on a small graph do not pay for it), the table is built. The memory and
// mapped graphs build their per-type tables by this rule, the disk graph its type bytes. What is
// counted differs: a memory graph tallies the entries passed over per graph and per type, and
// builds that type's table; a disk graph counts them once per sections object, across all types
// and all threads that walk it, and builds the bytes of every type at once.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tovlex {

// The entries of other types the walks pass over before the table of a graph of
// `relationship_slots` slots is built.
constexpr std::uint64_t typed_table_bound(std::uint64_t relationship_slots) noexcept {
  return std::max<std::uint64_t>(4096, relationship_slots / 32);
}

}  // namespace tovlex
