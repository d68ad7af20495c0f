/*
 * Saves and restores a graph's metadata record as JSON. One member-by-member writer drives a
 * JsonSink, and the output forms differ only in the sink they pass and in how its result is
 * serialised. Reading goes the other way: read_record matches the input against a field table and
 * hands back a position, and a switch on that position fills the member. Table, switch and writer
 * must agree, since only the index and the spelled-out keys link them. A member the writer leaves
 * out comes back as its initialiser in FileMetadata, so the tests for leaving one out depend on
 * those initialisers.
 */
#include "engine/formats/records/file_metadata.h"

#include <nlohmann/json.hpp>

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/json_values.h"

namespace tovlex {

namespace {

// An entry's position is the number read_from_json switches on: "auto_vacuum_threshold" stands at
// 17 and is stored by case 17. It is also the slot in a positional array, so inserting or moving
// an entry renumbers the cases after it and changes what existing arrays mean.
constexpr RecordField kFields[] = {
    {"core_data_version", FieldRule::Default},
    {"library_version", FieldRule::Default},
    {"schema_definition", FieldRule::Default},
    {"property_index_keys", FieldRule::Default},
    {"composite_index_keys", FieldRule::Default},
    {"range_index_keys", FieldRule::Default},
    {"unique_constraint_keys", FieldRule::Default},
    {"constraint_names", FieldRule::Default},
    {"ddl_unique_constraints", FieldRule::Default},
    {"ddl_not_null_constraints", FieldRule::Default},
    {"ddl_property_type_constraints", FieldRule::Default},
    {"rel_ddl_not_null_constraints", FieldRule::Default},
    {"rel_ddl_property_type_constraints", FieldRule::Default},
    {"node_type_metadata", FieldRule::Default},
    {"connection_type_metadata", FieldRule::Default},
    {"id_field_aliases", FieldRule::Default},
    {"title_field_aliases", FieldRule::Default},
    {"auto_vacuum_threshold", FieldRule::Default},
    {"storage_mode", FieldRule::Default},
    {"parent_types", FieldRule::Default},
    {"ontology", FieldRule::Default},
    {"managed_labels", FieldRule::Default},
    {"table_property_meta", FieldRule::Default},
    {"property_shapes", FieldRule::Default},
    {"graph_instructions", FieldRule::Default},
    {"source_root", FieldRule::Default},
    {"source_fingerprint", FieldRule::Default},
    {"source_dialect", FieldRule::Default},
    {"source_build_version", FieldRule::Default},
    {"source_options", FieldRule::Default},
    {"user_schema_version", FieldRule::Default},
    {"checkpoint_lsn", FieldRule::Default},
    {"cdc_handoff", FieldRule::Default},
    {"spatial_configs", FieldRule::Default},
    {"timeseries_configs", FieldRule::Default},
    {"temporal_node_configs", FieldRule::Default},
    {"temporal_edge_configs", FieldRule::Default},
    {"timeseries_data_version", FieldRule::Default},
    {"topology_compressed_size", FieldRule::Default},
    {"column_sections", FieldRule::Default},
    {"embeddings_compressed_size", FieldRule::Default},
    {"edge_embeddings_compressed_size", FieldRule::Default},
    {"timeseries_compressed_size", FieldRule::Default},
    {"secondary_labels_compressed_size", FieldRule::Default},
    {"vector_index_compressed_size", FieldRule::Default},
    {"text_index_compressed_size", FieldRule::Default},
    {"edge_vector_index_compressed_size", FieldRule::Default},
    {"edge_text_index_compressed_size", FieldRule::Default},
    {"section_digests", FieldRule::Default},
    {"edge_type_counts", FieldRule::Default},
    {"type_connectivity", FieldRule::Default},
    {"next_auto_ids", FieldRule::Default},
    {"checkpoint_id", FieldRule::Default},
    {"checkpoint_parent", FieldRule::Default},
};
// Holds the table to cases 0 to 53 of the switch. An added or dropped entry stops the build, but
// two swapped entries or a case that stores into the wrong member do not, so compare those by
// hand.
static_assert(std::size(kFields) == 54);

// Needs only iteration, so vectors and sets both fit; a set comes out in its sort order. `each`
// must write exactly one value to the same sink. An empty container gives an empty array, so a
// caller that wants the member left out has to test for that before it writes the key.
template <class T, class F>
void write_list(JsonSink& s, const T& items, F&& each) {
  s.begin_array();
  for (const auto& x : items) each(x);
  s.end_array();
}

// For maps whose values have their own write_json. With the std::map members passed here the keys
// come out in ascending byte order, which makes the output repeatable. An empty map gives an empty
// object.
template <class M>
void write_record_map(JsonSink& s, const M& m) {
  s.begin_object();
  for (const auto& [k, v] : m) {
    s.key(k);
    v.write_json(s);
  }
  s.end_object();
}

// Presence alone decides: nothing set means no key at all, not a null.
void write_optional_text_member(JsonSink& s, std::string_view key,
                                const std::optional<std::string>& v) {
  if (v) s.member_string(key, *v);
}

}  // namespace

// The order of these calls is the member order of the pretty text. Members come in three kinds:
// written whatever they hold, left out when empty or zero, and optional ones written when set.
// Moving a member from one kind to another changes the saved form, so check its initialiser first.
// After each key exactly one value must follow, which is why every test encloses the key as well
// as the value.
void FileMetadata::write_json(JsonSink& s) const {
  // Adapters that bind the sink for write_list. Which one to pass follows from the container's
  // element type: TypePropertyKey takes `pair`, TypePropertyListKey takes `list_pair`.
  auto pair = [&](const TypePropertyKey& k) { index_keys::write_pair(s, k); };
  auto list_pair = [&](const TypePropertyListKey& k) { index_keys::write_list_pair(s, k); };

  s.begin_object();
  s.member_u64("core_data_version", core_data_version);
  s.member_string("library_version", library_version);
  // A missing schema is an explicit null, so this key is present in every document.
  s.key("schema_definition");
  if (schema_definition) schema_definition->write_json(s);
  else s.null();
  s.key("property_index_keys");
  write_list(s, property_index_keys, pair);
  s.key("composite_index_keys");
  write_list(s, composite_index_keys, list_pair);
  s.key("range_index_keys");
  write_list(s, range_index_keys, pair);
  // Left out when empty, which reads back the same because the member starts empty. The index key
  // lists above are written even then, as an empty array.
  if (!unique_constraint_keys.empty()) {
    s.key("unique_constraint_keys");
    write_list(s, unique_constraint_keys, list_pair);
  }
  if (!constraint_names.empty()) {
    s.key("constraint_names");
    write_record_map(s, constraint_names);
  }
  if (!ddl_unique_constraints.empty()) {
    s.key("ddl_unique_constraints");
    write_list(s, ddl_unique_constraints, list_pair);
  }
  if (!ddl_not_null_constraints.empty()) {
    s.key("ddl_not_null_constraints");
    write_list(s, ddl_not_null_constraints, pair);
  }
  if (!ddl_property_type_constraints.empty()) {
    s.key("ddl_property_type_constraints");
    index_keys::write_property_type_constraints(s, ddl_property_type_constraints);
  }
  if (!rel_ddl_not_null_constraints.empty()) {
    s.key("rel_ddl_not_null_constraints");
    write_list(s, rel_ddl_not_null_constraints, pair);
  }
  if (!rel_ddl_property_type_constraints.empty()) {
    s.key("rel_ddl_property_type_constraints");
    index_keys::write_property_type_constraints(s, rel_ddl_property_type_constraints);
  }
  s.key("node_type_metadata");
  write_node_type_metadata(s, node_type_metadata);
  s.key("connection_type_metadata");
  write_record_map(s, connection_type_metadata);
  s.key("id_field_aliases");
  write_text_map(s, id_field_aliases);
  s.key("title_field_aliases");
  write_text_map(s, title_field_aliases);
  // Null has to be written here. The member starts at kDefaultAutoVacuumThreshold, so leaving it
  // out when it is unset would turn "off" into the default on the next read.
  s.key("auto_vacuum_threshold");
  if (auto_vacuum_threshold) s.f64(*auto_vacuum_threshold);  // null when not finite
  else s.null();
  write_optional_text_member(s, "storage_mode", storage_mode);
  s.key("parent_types");
  write_text_map(s, parent_types);
  // The test looks at classes and relationships only, so a version without either is not kept: a
  // store at version 7 that declares nothing is left out and reads back as version 0, the
  // initialiser in FileMetadata.
  if (ontology.declares_anything()) {
    s.key("ontology");
    ontology.write_json(s);
  }
  if (!managed_labels.empty()) {
    s.key("managed_labels");
    write_managed_labels(s, managed_labels);
  }
  if (!table_property_meta.empty()) {
    s.key("table_property_meta");
    write_record_map(s, table_property_meta);
  }
  if (!property_shapes.empty()) {
    s.key("property_shapes");
    write_record_map(s, property_shapes);
  }
  if (!graph_instructions.empty()) {
    s.key("graph_instructions");
    write_text_map(s, graph_instructions);
  }
  write_optional_text_member(s, "source_root", source_root);
  // Tests presence, so a fingerprint of 0 is still written. The two plain counters below test the
  // value instead, as their 0 is the same as an absent member.
  if (source_fingerprint) s.member_u64("source_fingerprint", *source_fingerprint);
  write_optional_text_member(s, "source_dialect", source_dialect);
  write_optional_text_member(s, "source_build_version", source_build_version);
  write_optional_text_member(s, "source_options", source_options);
  if (user_schema_version != 0) s.member_u64("user_schema_version", user_schema_version);
  if (checkpoint_lsn != 0) s.member_u64("checkpoint_lsn", checkpoint_lsn);
  if (cdc_handoff) {
    s.key("cdc_handoff");
    cdc_handoff->write_json(s);
  }
  s.key("spatial_configs");
  write_record_map(s, spatial_configs);
  s.key("timeseries_configs");
  write_record_map(s, timeseries_configs);
  s.key("temporal_node_configs");
  write_record_map(s, temporal_node_configs);
  // Written out by hand because each value is a list of configs, not a single record with a
  // write_json that write_record_map could call. A key with an empty list keeps its key and an
  // empty array.
  s.key("temporal_edge_configs");
  s.begin_object();
  for (const auto& [k, list] : temporal_edge_configs) {
    s.key(k);
    write_list(s, list, [&](const TemporalConfig& c) { c.write_json(s); });
  }
  s.end_object();
  // Written unconditionally: the initialiser is 2, not 0, so a value of 0 would come back as 2 if
  // zero were left out here as it is for some of the sizes below.
  s.member_u64("timeseries_data_version", timeseries_data_version);
  s.member_u64("topology_compressed_size", topology_compressed_size);
  s.key("column_sections");
  write_list(s, column_sections, [&](const PortableColumnSection& c) { c.write_json(s); });
  s.member_u64("embeddings_compressed_size", embeddings_compressed_size);
  // Zero and absent mean the same for this size, since the member starts at 0. Its neighbours
  // without a test are written even at 0.
  if (edge_embeddings_compressed_size != 0)
    s.member_u64("edge_embeddings_compressed_size", edge_embeddings_compressed_size);
  s.member_u64("timeseries_compressed_size", timeseries_compressed_size);
  s.member_u64("secondary_labels_compressed_size", secondary_labels_compressed_size);
  s.member_u64("vector_index_compressed_size", vector_index_compressed_size);
  if (text_index_compressed_size != 0)
    s.member_u64("text_index_compressed_size", text_index_compressed_size);
  if (edge_vector_index_compressed_size != 0)
    s.member_u64("edge_vector_index_compressed_size", edge_vector_index_compressed_size);
  if (edge_text_index_compressed_size != 0)
    s.member_u64("edge_text_index_compressed_size", edge_text_index_compressed_size);
  // The digests are 32-bit values widened for the sink; the key is dropped when there are none.
  if (!section_digests.empty()) {
    s.key("section_digests");
    s.begin_object();
    for (const auto& [k, v] : section_digests) s.member_u64(k, v);
    s.end_object();
  }
  // Here empty and absent differ. A set but empty map is written as an empty object, while an
  // unset one leaves no key, so testing empty() instead would merge the two. The connectivity list
  // below follows the same rule.
  if (edge_type_counts) {
    s.key("edge_type_counts");
    s.begin_object();
    for (const auto& [k, v] : *edge_type_counts) s.member_u64(k, v);
    s.end_object();
  }
  if (type_connectivity) {
    s.key("type_connectivity");
    write_list(s, *type_connectivity, [&](const ConnectivityTriple& t) { t.write_json(s); });
  }
  // A plain map, so unlike the two optionals above it cannot tell "no counters" from "not
  // recorded"; both leave the key out.
  if (!next_auto_ids.empty()) {
    s.key("next_auto_ids");
    s.begin_object();
    for (const auto& [k, v] : next_auto_ids) s.member_u64(k, v);
    s.end_object();
  }
  write_optional_text_member(s, "checkpoint_id", checkpoint_id);
  write_optional_text_member(s, "checkpoint_parent", checkpoint_parent);
  s.end_object();
}

// Streams straight into text, so the members keep the order of the calls in write_json.
std::string FileMetadata::write_pretty_json() const {
  JsonTextSink s(JsonTextSink::Layout::Pretty);
  write_json(s);
  return s.take();
}

// Runs the same writer into a value tree instead of text. Every omission rule therefore holds here
// too, but the call order is lost to the sorted objects.
nlohmann::json FileMetadata::to_json_value() const {
  JsonValueSink s;
  write_json(s);
  return s.take();
}

// Goes through the value tree rather than a compact text sink, because the sorted member order
// comes from the tree. The pretty form opens with "core_data_version"; this one opens with
// "auto_vacuum_threshold", the lowest key.
std::string FileMetadata::to_compact_json() const {
  return write_json_value_compact(to_json_value());
}

// Starts from a default FileMetadata and overwrites just the members the input supplies. The
// record is local and returned at the end, so a read that throws leaves the caller with no
// half-filled object.
FileMetadata FileMetadata::read_from_json(std::string_view bytes) {
  JsonReader r(bytes);
  FileMetadata m;
  // Input with nothing to read is reported with its own message before read_record looks for a
  // record.
  if (r.peek() == -1) r.fail("EOF while parsing a value");
  read_record(r, "FileMetadata", kFields, [&](std::size_t i) {
    using namespace json_value;
    // Each case must consume exactly one value from the reader, or the next member would be read
    // from the wrong place. The numbers are positions in kFields.
    switch (i) {
      case 0: m.core_data_version = read_u32(r); break;
      case 1: m.library_version = read_string(r); break;
      case 2: m.schema_definition = SchemaDefinition::read_optional(r); break;
      case 3: m.property_index_keys = index_keys::read_pair_list(r); break;
      case 4: m.composite_index_keys = index_keys::read_list_pair_list(r); break;
      case 5: m.range_index_keys = index_keys::read_pair_list(r); break;
      case 6: m.unique_constraint_keys = index_keys::read_list_pair_list(r); break;
      case 7: m.constraint_names = NamedConstraint::read_map(r); break;
      case 8: m.ddl_unique_constraints = index_keys::read_list_pair_set(r); break;
      case 9: m.ddl_not_null_constraints = index_keys::read_pair_set(r); break;
      case 10: m.ddl_property_type_constraints = index_keys::read_property_type_constraints(r); break;
      case 11: m.rel_ddl_not_null_constraints = index_keys::read_pair_set(r); break;
      case 12:
        m.rel_ddl_property_type_constraints = index_keys::read_property_type_constraints(r);
        break;
      case 13: m.node_type_metadata = read_node_type_metadata(r); break;
      case 14: m.connection_type_metadata = ConnectionTypeMetadata::read_metadata(r); break;
      case 15: m.id_field_aliases = read_alias_map(r); break;
      case 16: m.title_field_aliases = read_alias_map(r); break;
      case 17: m.auto_vacuum_threshold = read_optional_f64(r); break;
      case 18: m.storage_mode = read_optional_string(r); break;
      case 19: m.parent_types = read_string_hash_map(r); break;
      case 20: m.ontology = OntologyStore::deserialize(r); break;
      case 21: m.managed_labels = read_managed_labels(r); break;
      case 22: m.table_property_meta = read_table_property_meta(r); break;
      case 23: m.property_shapes = PropertyShape::read_shapes(r); break;
      case 24: m.graph_instructions = read_string_hash_map(r); break;
      case 25: m.source_root = read_optional_string(r); break;
      case 26: m.source_fingerprint = read_optional_u64(r); break;
      case 27: m.source_dialect = read_optional_string(r); break;
      case 28: m.source_build_version = read_optional_string(r); break;
      case 29: m.source_options = read_optional_string(r); break;
      case 30: m.user_schema_version = read_u32(r); break;
      case 31: m.checkpoint_lsn = read_u64(r); break;
      case 32: m.cdc_handoff = read_cdc_handoff(r); break;
      case 33: m.spatial_configs = SpatialConfig::read_configs(r); break;
      case 34: m.timeseries_configs = TimeseriesConfig::read_configs(r); break;
      case 35: m.temporal_node_configs = TemporalConfig::read_node_configs(r); break;
      case 36: m.temporal_edge_configs = TemporalConfig::read_edge_configs(r); break;
      case 37: m.timeseries_data_version = read_u32(r); break;
      case 38: m.topology_compressed_size = read_u64(r); break;
      case 39: m.column_sections = read_column_sections(r); break;
      case 40: m.embeddings_compressed_size = read_u64(r); break;
      case 41: m.edge_embeddings_compressed_size = read_u64(r); break;
      case 42: m.timeseries_compressed_size = read_u64(r); break;
      case 43: m.secondary_labels_compressed_size = read_u64(r); break;
      case 44: m.vector_index_compressed_size = read_u64(r); break;
      case 45: m.text_index_compressed_size = read_u64(r); break;
      case 46: m.edge_vector_index_compressed_size = read_u64(r); break;
      case 47: m.edge_text_index_compressed_size = read_u64(r); break;
      case 48: m.section_digests = read_section_digests(r); break;
      case 49: m.edge_type_counts = read_edge_type_counts(r); break;
      case 50: m.type_connectivity = read_type_connectivity(r); break;
      case 51:
        // Filled entry by entry. The right side of the assignment is evaluated first, so a counter
        // that fails to read adds no entry, and a key delivered twice keeps the later value.
        read_map_entries(r, [&](std::string k) { m.next_auto_ids[std::move(k)] = read_u32(r); });
        break;
      case 52: m.checkpoint_id = read_optional_string(r); break;
      case 53: m.checkpoint_parent = read_optional_string(r); break;
    }
  });
  // Comes after the whole record is consumed; m is returned only if this passes too.
  r.finish();
  return m;
}

}  // namespace tovlex
