// FileMetadata: everything about a saved graph that is not its body.
//
// Two written forms share the members and the rules for leaving one out: the pretty document
// (metadata.json of a disk graph directory, write_pretty_json) and the JSON value of the
// portable file's metadata head (to_json_value, whose objects list their members in ascending
// byte order; to_compact_json serialises it without whitespace). read_from_json reads either,
// as an object or as a positional array of the 54 members in declaration order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/formats/records/column_records.h"
#include "engine/formats/records/ontology_records.h"
#include "engine/formats/records/schema_records.h"
#include "engine/formats/records/text_map.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/util/library_constants.h"

namespace tovlex {

class JsonSink;

// The time-series data encoding the savers record (and a reader assumes when absent).
inline constexpr std::uint32_t kTimeseriesDataVersion = 2;

struct FileMetadata {
  std::uint32_t core_data_version = 0;
  std::string library_version;
  std::optional<SchemaDefinition> schema_definition;
  std::vector<TypePropertyKey> property_index_keys;
  std::vector<TypePropertyListKey> composite_index_keys;
  std::vector<TypePropertyKey> range_index_keys;
  std::vector<TypePropertyListKey> unique_constraint_keys;
  std::map<std::string, NamedConstraint> constraint_names;
  std::set<TypePropertyListKey> ddl_unique_constraints;
  std::set<TypePropertyKey> ddl_not_null_constraints;
  PropertyTypeConstraints ddl_property_type_constraints;
  std::set<TypePropertyKey> rel_ddl_not_null_constraints;
  PropertyTypeConstraints rel_ddl_property_type_constraints;
  NodeTypeMetadata node_type_metadata;
  std::map<std::string, ConnectionTypeMetadata> connection_type_metadata;
  TextMap id_field_aliases;
  TextMap title_field_aliases;
  // The fragmentation ratio above which the graph compacts itself; nothing means off.
  std::optional<double> auto_vacuum_threshold = kDefaultAutoVacuumThreshold;
  std::optional<std::string> storage_mode;
  TextMap parent_types;
  // A read ontology without the member has version 0.
  OntologyStore ontology = OntologyStore{0, {}, {}};
  std::map<std::string, ManagedLabelMode> managed_labels;
  std::map<std::string, TablePropertyMeta> table_property_meta;
  std::map<std::string, PropertyShape> property_shapes;
  TextMap graph_instructions;
  std::optional<std::string> source_root;
  std::optional<std::uint64_t> source_fingerprint;
  std::optional<std::string> source_dialect;
  std::optional<std::string> source_build_version;
  std::optional<std::string> source_options;
  std::uint32_t user_schema_version = 0;
  std::uint64_t checkpoint_lsn = 0;
  std::optional<CdcHandoff> cdc_handoff;
  std::map<std::string, SpatialConfig> spatial_configs;
  std::map<std::string, TimeseriesConfig> timeseries_configs;
  std::map<std::string, TemporalConfig> temporal_node_configs;
  std::map<std::string, std::vector<TemporalConfig>> temporal_edge_configs;
  std::uint32_t timeseries_data_version = kTimeseriesDataVersion;
  std::uint64_t topology_compressed_size = 0;
  std::vector<PortableColumnSection> column_sections;
  std::uint64_t embeddings_compressed_size = 0;
  std::uint64_t edge_embeddings_compressed_size = 0;
  std::uint64_t timeseries_compressed_size = 0;
  std::uint64_t secondary_labels_compressed_size = 0;
  std::uint64_t vector_index_compressed_size = 0;
  std::uint64_t text_index_compressed_size = 0;
  std::uint64_t edge_vector_index_compressed_size = 0;
  std::uint64_t edge_text_index_compressed_size = 0;
  std::map<std::string, std::uint32_t> section_digests;
  std::optional<std::map<std::string, std::uint64_t>> edge_type_counts;
  std::optional<std::vector<ConnectivityTriple>> type_connectivity;
  // Each node type's automatic id counter; absent in files written before they were saved (the
  // graph then starts them from the ids each type holds).
  std::map<std::string, std::uint32_t> next_auto_ids;
  // The identity of the state this checkpoint holds (32 hexadecimal digits), and of the state it
  // was written on when that is known; absent in files written before checkpoints had one. A
  // write-ahead log names the checkpoint it extends by the first.
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> checkpoint_parent;

  bool operator==(const FileMetadata&) const = default;

  // Reads the metadata head or metadata.json. Throws JsonReadError.
  static FileMetadata read_from_json(std::string_view bytes);
  static FileMetadata read_from_json(std::span<const std::uint8_t> bytes) {
    return read_from_json(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // metadata.json: members in declaration order, two-space indentation, no trailing newline.
  std::string write_pretty_json() const;
  // The metadata head's value: every object's members in ascending byte order.
  nlohmann::json to_json_value() const;
  // The metadata head's text: to_json_value without whitespace.
  std::string to_compact_json() const;

  // Writes the members, in declaration order and under the rules for leaving them out.
  void write_json(JsonSink& s) const;
};

}  // namespace tovlex
