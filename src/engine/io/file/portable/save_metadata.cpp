/*
 * Prepares the metadata record of a save and puts the declared index key lists in byte order. The
 * `current` mark links the two list functions: normalizing sets it, and refreshing then leaves the
 * lists alone, while unmarked lists are replaced whole by what the collector returns. The record
 * is built from a metadata value taken over from the caller, in which the fields that depend on
 * the particular save are overwritten.
 */
#include "engine/io/file/portable/save_metadata.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tovlex::graph_file {

namespace {

// std::string compares as unsigned bytes, so the default orders of pairs and vectors of texts
// are the byte order every writer uses.
template <class T>
void sort_unique(std::vector<T>& list) {
  // std::unique drops only neighbouring equals, so the sort comes first: [b, a, b] becomes [a, b,
  // b], then [a, b].
  std::stable_sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void sort_property_lists(std::vector<TypePropertyListKey>& list) {
  for (auto& [type, props] : list) std::stable_sort(props.begin(), props.end());
}

}  // namespace

void normalize_declared_index_keys(DeclaredIndexKeys& keys) {
  sort_unique(keys.property_index_keys);
  sort_unique(keys.range_index_keys);
  // Sorting inside the entries has to precede sort_unique, which compares property lists element
  // by element. A property repeated within one entry stays repeated.
  sort_property_lists(keys.composite_index_keys);
  sort_unique(keys.composite_index_keys);
  sort_property_lists(keys.unique_constraint_keys);
  sort_unique(keys.unique_constraint_keys);
  keys.current = true;
}

void refresh_declared_index_keys(DeclaredIndexKeys& keys,
                                 const std::function<DeclaredIndexKeys()>& collect_live) {
  if (keys.current) return;
  DeclaredIndexKeys live = collect_live();
  std::stable_sort(live.property_index_keys.begin(), live.property_index_keys.end());
  std::stable_sort(live.composite_index_keys.begin(), live.composite_index_keys.end());
  std::stable_sort(live.range_index_keys.begin(), live.range_index_keys.end());
  std::stable_sort(live.unique_constraint_keys.begin(), live.unique_constraint_keys.end());
  // The mark stays unset whatever the collector returned, so the next refresh collects again.
  live.current = false;
  keys = std::move(live);
}

FileMetadata build_file_metadata(FileMetadata declared, StorageMode backend,
                                 std::uint32_t core_data_version) {
  FileMetadata m = std::move(declared);
  m.library_version = std::string(kLibraryVersion);
  m.core_data_version = core_data_version;
  switch (backend) {
    case StorageMode::Memory: m.storage_mode.reset(); break;
    case StorageMode::Mapped: m.storage_mode = "mapped"; break;
    case StorageMode::Disk: m.storage_mode = "disk"; break;
  }
  if (m.type_connectivity) {
    std::stable_sort(m.type_connectivity->begin(), m.type_connectivity->end(),
                     [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
                       return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
                     });
  }
  // Sizes and digests carried in by `declared` must not survive: a reader advances by these sizes,
  // so a stale one would misplace the sections after it.
  m.topology_compressed_size = 0;
  m.column_sections.clear();
  m.embeddings_compressed_size = 0;
  m.edge_embeddings_compressed_size = 0;
  m.timeseries_compressed_size = 0;
  m.secondary_labels_compressed_size = 0;
  m.vector_index_compressed_size = 0;
  m.text_index_compressed_size = 0;
  m.edge_vector_index_compressed_size = 0;
  m.edge_text_index_compressed_size = 0;
  m.section_digests.clear();
  return m;
}

void strip_type_metadata(FileMetadata& metadata) {
  metadata.node_type_metadata.clear();
  metadata.connection_type_metadata.clear();
}

}  // namespace tovlex::graph_file
