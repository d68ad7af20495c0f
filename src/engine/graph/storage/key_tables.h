// Sorted key tables of string property values, and the global lookups that use them.
//
// A mapped graph keeps the properties its loaders wrote inline on the node records, where no
// property index layer reaches them. So that MATCH can still answer string equality and prefix
// conditions without a scan, the graph builds on first use a table of one property's string
// values, sorted bytewise with the node holding each, and caches it (GraphSlots in
// memory_graph.h owns the caches). Equal keys are adjacent, so a lookup is a binary search
// followed by one contiguous run of nodes.
//
// An empty table means "no table": its users treat it as an index that cannot answer.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class GraphBackend;

struct KeyTable {
  // Ascending bytewise; a value appears once per node that holds it.
  std::vector<std::string> keys;
  // nodes[i] holds keys[i]; among equal keys the node indices ascend.
  std::vector<std::uint32_t> nodes;

  bool empty() const noexcept { return keys.empty(); }
};

inline constexpr std::size_t kNoKeyLimit = std::numeric_limits<std::size_t>::max();

namespace mapped {

// The nodes of the keys equal to `text`, in table order; empty when there are none.
std::vector<std::uint32_t> lookup_sorted_key(const KeyTable& table, std::string_view text);

// The nodes of the keys that start with `prefix`, in table order, at most `limit` of them.
std::vector<std::uint32_t> find_sorted_key(const KeyTable& table, std::string_view prefix,
                                           std::size_t limit = kNoKeyLimit);

}  // namespace mapped

// Lookups of a property over every node of the graph. A mapped graph answers from its global
// key table; every other backend, and a mapped graph whose table is empty (the nodes keep
// their values in column stores), answers none, and the caller looks elsewhere. A disk graph
// has no global property index here yet, so it declines as well.
std::optional<std::vector<std::uint32_t>> global_index_lookup_eq(const GraphBackend& backend,
                                                                 std::string_view property,
                                                                 std::string_view value);
std::optional<std::vector<std::uint32_t>> global_index_lookup_prefix(
    const GraphBackend& backend, std::string_view property, std::string_view prefix,
    std::size_t limit = kNoKeyLimit);

}  // namespace tovlex
