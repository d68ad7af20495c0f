/*
 * Answers string equality and prefix lookups by binary search over a key table whose two arrays
 * run in parallel, so a position found in the keys is the position to read in the nodes. The two
 * public lookups first fetch the table from the innermost backend, then hand it to one of the
 * search functions. A null table becomes "no answer", which is different from an empty list: the
 * empty list says the table was searched and held no match.
 */
#include "engine/graph/storage/key_tables.h"

#include <algorithm>

#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex::mapped {

// With keys a, b, b, c and nodes 4, 1, 7, 2, looking up b gives positions 1 to 3 and so nodes 1
// and 7. A text that is not there gives two equal bounds and an empty list.
std::vector<std::uint32_t> lookup_sorted_key(const KeyTable& table, std::string_view text) {
  const auto [lo, hi] = std::equal_range(table.keys.begin(), table.keys.end(), text,
                                         [](std::string_view a, std::string_view b) { return a < b; });
  const auto first = static_cast<std::size_t>(lo - table.keys.begin());
  const auto last = static_cast<std::size_t>(hi - table.keys.begin());
  return {table.nodes.begin() + static_cast<std::ptrdiff_t>(first),
          table.nodes.begin() + static_cast<std::ptrdiff_t>(last)};
}

std::vector<std::uint32_t> find_sorted_key(const KeyTable& table, std::string_view prefix,
                                           std::size_t limit) {
  std::vector<std::uint32_t> out;
  auto it = std::lower_bound(table.keys.begin(), table.keys.end(), prefix,
                             [](std::string_view a, std::string_view b) { return a < b; });
  // A prefix sorts before its extensions, so the matches form one run starting at the lower bound
  // and the first key without the prefix ends it. An empty prefix matches each key, up to the
  // limit.
  for (; it != table.keys.end() && out.size() < limit; ++it) {
    if (!std::string_view(*it).starts_with(prefix)) break;
    out.push_back(table.nodes[static_cast<std::size_t>(it - table.keys.begin())]);
  }
  return out;
}

}  // namespace tovlex::mapped

namespace tovlex {

namespace {

// The global table of a mapped graph, or null when the backend has none to offer.
Arc<KeyTable> global_table(const GraphBackend& backend, std::string_view property) {
  const MappedGraph* g = backend.innermost().as_mapped();
  if (g == nullptr) return nullptr;
  Arc<KeyTable> table = g->global_key_table(property);
  // An empty table is turned into null here, so the callers need a single test to decline.
  if (!table || table->empty()) return nullptr;
  return table;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> global_index_lookup_eq(const GraphBackend& backend,
                                                                 std::string_view property,
                                                                 std::string_view value) {
  Arc<KeyTable> table = global_table(backend, property);
  if (!table) return std::nullopt;
  return mapped::lookup_sorted_key(*table, value);
}

std::optional<std::vector<std::uint32_t>> global_index_lookup_prefix(const GraphBackend& backend,
                                                                     std::string_view property,
                                                                     std::string_view prefix,
                                                                     std::size_t limit) {
  Arc<KeyTable> table = global_table(backend, property);
  if (!table) return std::nullopt;
  return mapped::find_sorted_key(*table, prefix, limit);
}

}  // namespace tovlex
