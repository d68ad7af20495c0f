// Creating and removing the secondary node indexes on behalf of the front ends' index methods.
//
// Each operation works on the writable graph its caller prepared (the write prologue has run)
// and hands the change to the change recorder, so that a durable handle logs it. Equality
// indexes of a disk graph are persistent bundles in the graph's directory; every other index
// lives in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovlex {

class DirGraph;

struct PropertyIndexBuild {
  // Distinct values (in memory) or entries written (persistent bundle).
  std::uint64_t count = 0;
  bool persistent = false;
};

// Whether an equality index exists for the pair: in memory, else a disk graph's typed bundle.
bool property_index_exists(const DirGraph& g, std::string_view type, std::string_view property);

// Builds (or rebuilds) the equality index of the pair. The bundle build of a disk graph throws
// the file system's errors; nothing is recorded then.
PropertyIndexBuild create_property_index(DirGraph& g, std::string_view type,
                                         std::string_view property);
// Removes the pair's equality index (a disk graph's bundle); whether one existed. A failed
// bundle removal throws.
bool drop_property_index(DirGraph& g, std::string_view type, std::string_view property);

// Builds (or rebuilds) the range index of the pair; the number of distinct values.
std::uint64_t create_range_index(DirGraph& g, std::string_view type, std::string_view property);
bool drop_range_index(DirGraph& g, std::string_view type, std::string_view property);

// Composite indexes are keyed by the type and the property names sorted, so the order the
// caller names them in does not matter.
std::uint64_t create_composite_index(DirGraph& g, std::string_view type,
                                     std::span<const std::string> properties);
bool drop_composite_index(DirGraph& g, std::string_view type,
                          std::span<const std::string> properties);
bool has_composite_index(const DirGraph& g, std::string_view type,
                         std::span<const std::string> properties);

// Rebuilds every in-memory equality index from the current values; how many were rebuilt.
std::uint64_t rebuild_equality_indexes(DirGraph& g);

}  // namespace tovlex
