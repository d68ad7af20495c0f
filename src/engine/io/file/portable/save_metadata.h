// The metadata record a save writes, and the declared index key lists it carries.
//
// A load puts the file's key lists of declared property, composite and range indexes and unique
// constraints into canonical form. The graph keeps the index keys it has not built yet
// (DirGraph::declared_indexes): with a deferred index rebuild the registries are still empty and
// those lists are the only record of what the file declared, so a save writes them together
// with the live registries (declared_file_metadata) until the first write builds them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/io/file/portable/load_options.h"
#include "engine/formats/records/file_metadata.h"

namespace tovlex::graph_file {

struct DeclaredIndexKeys {
  std::vector<TypePropertyKey> property_index_keys;
  std::vector<TypePropertyListKey> composite_index_keys;
  std::vector<TypePropertyKey> range_index_keys;
  std::vector<TypePropertyListKey> unique_constraint_keys;
  // The key-lists-current mark.
  bool current = false;

  bool operator==(const DeclaredIndexKeys&) const = default;
};

// Puts loaded lists into canonical form and sets the mark: every list sorted in ascending byte
// order (type first, then property or property list) without duplicates, the properties of each
// composite and unique-constraint entry sorted first, so (b, a) and (a, b) are one entry.
void normalize_declared_index_keys(DeclaredIndexKeys& keys);

// Brings the lists up to date before a save. While the mark is set nothing changes; otherwise
// `collect_live` gathers the four lists from the live registries and each is stored sorted.
void refresh_declared_index_keys(DeclaredIndexKeys& keys,
                                 const std::function<DeclaredIndexKeys()>& collect_live);

// The record a save writes, from the graph's declared state (`declared`: schema, key lists,
// constraints, type metadata, aliases, configurations, source description and the caches the
// graph holds) and its backend as seen through any wrapper. Sets the library version and the
// core data version, records "mapped" or "disk" as the storage mode (nothing for memory), puts
// the cached connectivity triples in ascending byte order of their three names, and leaves the
// section bookkeeping empty for the portable writer to fill.
FileMetadata build_file_metadata(FileMetadata declared, StorageMode backend,
                                 std::uint32_t core_data_version);

// Empties the two per-type metadata maps, which a disk graph directory keeps in sidecar files.
void strip_type_metadata(FileMetadata& metadata);

}  // namespace tovlex::graph_file
