// The records of a disk graph directory's own metadata files, their writers and their readers:
// disk_graph_meta.json (DiskGraphMeta), seg_manifest.json (SegmentManifest) and
// columns_meta.json (a list of ColumnTypeMeta). The files are pretty JSON in declaration order;
// the N-Triples builder writes its column metadata in the compact form.
//
// The readers are strict: a record is an object (members in any order, unknown members skipped,
// a repeated member refused with "duplicate field `{}`", a missing required one with "missing
// field `{}`") or an array of its members in declaration order ("invalid length {}, expected
// struct {} with {} elements" when it ends where a required member is due); integers must be
// exact and within their width; null is never a value; only whitespace may follow the document.
// Failures are JsonReadErrors carrying the line and column.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/graph/storage/mapped_column_store.h"  // RegionMeta

namespace tovlex {

class JsonSink;

struct EdgePropertyStoreMeta {
  std::uint64_t offsets_len = 0;
  std::uint64_t heap_len = 0;
  bool operator==(const EdgePropertyStoreMeta&) const = default;
};

struct DiskGraphMeta {
  static constexpr std::uint8_t kSerdeCodecVersion = 2;
  static constexpr std::uint8_t kCsrLayoutVersion = 1;

  std::uint64_t node_count = 0;
  std::uint64_t node_slots_len = 0;
  std::uint64_t edge_count = 0;
  std::uint32_t next_edge_idx = 0;
  std::uint64_t out_offsets_len = 0;
  std::uint64_t out_edges_len = 0;
  std::uint64_t in_offsets_len = 0;
  std::uint64_t in_edges_len = 0;
  std::uint64_t edge_endpoints_len = 0;
  std::vector<std::uint32_t> free_node_slots;
  std::vector<std::uint32_t> free_edge_slots;
  bool csr_sorted_by_type = false;
  bool has_tombstones = false;
  // As last written: 3 when the generation carries relationship embeddings (their sidecar is
  // then required), else 2. A reader fills it from the file.
  std::uint8_t edge_properties_format = 2;
  EdgePropertyStoreMeta edge_properties_meta;
  std::uint32_t sealed_nodes_bound = 0;
  // Per relationship type, the property keys its relationships were given: (type key, keys
  // ascending), ascending by type. Files written before it was kept lack it (none); the open
  // then reads it from the saved relationships.
  std::optional<std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>>
      relationship_property_keys;
  // The digest entry_types.bin of seg_000 records (disk_entry_types_file.h), when the save wrote
  // one: the open takes only the file this names. Files written before it was kept lack it.
  std::optional<std::uint64_t> entry_types_digest;

  // The pretty text of disk_graph_meta.json. `relationship_embeddings` says whether the graph
  // holds at least one relationship embedding store; a rewrite of the metadata alone passes
  // nothing and keeps the recorded format, so it can never make the next load skip (and so
  // lose) a relationship-embedding sidecar the generation carries.
  std::string write_pretty_json(std::optional<bool> relationship_embeddings) const;

  // Reads a whole disk_graph_meta.json. Absent members take their defaults:
  // serde_codec_version, edge_properties_format and csr_layout_version 0, csr_sorted_by_type
  // false, has_tombstones true, edge_properties_meta zero, sealed_nodes_bound 0,
  // relationship_property_keys and entry_types_digest none.
  static DiskGraphMeta deserialize(std::string_view bytes);

  std::uint8_t serde_codec_version = kSerdeCodecVersion;  // as read; the writer writes 2
  std::uint8_t csr_layout_version = kCsrLayoutVersion;    // as read; the writer writes 1
};

struct PropRange {
  enum class Kind : std::uint8_t { NumericMinMax, StringBloomPlaceholder };
  Kind kind = Kind::StringBloomPlaceholder;
  double min = 0;
  double max = 0;
};

struct SegmentSummary {
  std::uint32_t segment_id = 0;
  std::uint32_t node_id_lo = 0;
  std::uint32_t node_id_hi = 0;
  std::uint64_t edge_count = 0;
  std::set<std::uint64_t> conn_types;
  std::map<std::uint64_t, std::uint32_t> node_type_counts;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, PropRange>> indexed_prop_ranges;
};

// The pretty text of seg_manifest.json: {"segments": [...]}.
std::string write_segment_manifest_pretty(const std::vector<SegmentSummary>& segments);
// Reads a whole seg_manifest.json.
std::vector<SegmentSummary> read_segment_manifest(std::string_view bytes);

struct ColMapEntry {
  std::uint64_t key_u64 = 0;
  std::string col_type_str;
  std::uint64_t idx = 0;
};

struct FixedColMeta {
  std::string col_type_str;
  RegionMeta data;
  RegionMeta nulls;
};

struct StrColMeta {
  RegionMeta data;
  RegionMeta offsets;
  RegionMeta nulls;
};

struct ColumnTypeMeta {
  std::string type_name;
  std::uint32_t row_count = 0;
  bool id_is_string = false;
  RegionMeta id_data;
  RegionMeta id_nulls;
  RegionMeta id_str_data;
  RegionMeta id_str_offsets;
  RegionMeta title_data;
  RegionMeta title_offsets;
  RegionMeta title_nulls;
  std::vector<ColMapEntry> col_map;
  std::vector<FixedColMeta> fixed_cols;
  std::vector<StrColMeta> str_cols;
  RegionMeta overflow_offsets;
  RegionMeta overflow_data;
  bool has_overflow = false;

  void write_json(JsonSink& s) const;

  // columns_meta.json: the pretty text of a list, and a whole document read back.
  static std::string write_json_list(const std::vector<ColumnTypeMeta>& types);
  static std::vector<ColumnTypeMeta> read_json_list(std::string_view bytes);
};

// columns_meta.json: the array of the types' records, pretty or compact.
std::string write_column_meta_pretty(const std::vector<ColumnTypeMeta>& types);
std::string write_column_meta_compact(const std::vector<ColumnTypeMeta>& types);

}  // namespace tovlex
