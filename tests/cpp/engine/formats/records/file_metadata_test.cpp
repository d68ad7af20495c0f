/*
 * Pins how the FileMetadata record is read from JSON and written in two forms: pretty text in
 * declaration order, and compact text with members sorted by name. The tests cover defaults, which
 * members are left out, error positions, the array form of input, and damaged text. They lean on a
 * round trip: what a writer produces must read back to an equal record. full_fixture supplies a
 * richly filled record for the tests that need nested content, so a change there alters what
 * several of them see.
 */
#include "engine/formats/records/file_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"

namespace tovlex {
namespace {

// Discards the record and returns the error text. Only JsonReadError is caught, so a different
// exception fails the test that called this.
std::string read_error(std::string_view input) {
  try {
    FileMetadata::read_from_json(input);
  } catch (const JsonReadError& e) {
    return e.what();
  }
  return "<no error>";
}

// Exact text of a default record in declaration order. The members listed here are written even
// when empty or zero, so a new member of that sort has to be added both here and in kEmptyCompact.
constexpr std::string_view kEmptyPretty = R"({
  "core_data_version": 0,
  "library_version": "",
  "schema_definition": null,
  "property_index_keys": [],
  "composite_index_keys": [],
  "range_index_keys": [],
  "node_type_metadata": {},
  "connection_type_metadata": {},
  "id_field_aliases": {},
  "title_field_aliases": {},
  "auto_vacuum_threshold": 0.3,
  "parent_types": {},
  "spatial_configs": {},
  "timeseries_configs": {},
  "temporal_node_configs": {},
  "temporal_edge_configs": {},
  "timeseries_data_version": 2,
  "topology_compressed_size": 0,
  "column_sections": [],
  "embeddings_compressed_size": 0,
  "timeseries_compressed_size": 0,
  "secondary_labels_compressed_size": 0,
  "vector_index_compressed_size": 0
})";

// The same members as in kEmptyPretty, sorted by name and without white space.
constexpr std::string_view kEmptyCompact =
    R"({"auto_vacuum_threshold":0.3,"column_sections":[],"composite_index_keys":[],)"
    R"("connection_type_metadata":{},"core_data_version":0,"embeddings_compressed_size":0,)"
    R"("id_field_aliases":{},"library_version":"","node_type_metadata":{},"parent_types":{},)"
    R"("property_index_keys":[],"range_index_keys":[],"schema_definition":null,)"
    R"("secondary_labels_compressed_size":0,"spatial_configs":{},"temporal_edge_configs":{},)"
    R"("temporal_node_configs":{},"timeseries_compressed_size":0,"timeseries_configs":{},)"
    R"("timeseries_data_version":2,"title_field_aliases":{},"topology_compressed_size":0,)"
    R"("vector_index_compressed_size":0})";

TEST(FileMetadataTest, EmptyObjectReadsDefaultsAndWritesTheAlwaysMembers) {
  FileMetadata m = FileMetadata::read_from_json("{}");
  EXPECT_EQ(m.core_data_version, 0u);
  EXPECT_EQ(m.library_version, "");
  EXPECT_FALSE(m.schema_definition);
  // Absent and null differ for this member: left out it means 0.3, while null means no threshold
  // at all.
  EXPECT_EQ(m.auto_vacuum_threshold, 0.3);
  EXPECT_FALSE(m.storage_mode);
  // A record starts with ontology version 0, though an OntologyStore made on its own starts at 1,
  // as LoggedDeclarationTexts shows.
  EXPECT_EQ(m.ontology.version, 0u);
  EXPECT_TRUE(m.ontology.classes.empty());
  EXPECT_EQ(m.timeseries_data_version, 2u);
  EXPECT_FALSE(m.cdc_handoff);
  EXPECT_FALSE(m.edge_type_counts);
  EXPECT_FALSE(m.type_connectivity);
  // Equality with a default record covers the members not checked one by one above.
  EXPECT_EQ(m, FileMetadata{});
  EXPECT_EQ(m.write_pretty_json(), kEmptyPretty);
  EXPECT_EQ(m.to_compact_json(), kEmptyCompact);
  // Both written forms read back to the same record.
  EXPECT_EQ(FileMetadata::read_from_json(kEmptyPretty), m);
  EXPECT_EQ(FileMetadata::read_from_json(kEmptyCompact), m);
}

TEST(FileMetadataTest, MembersWrittenOnlyWhenSetOrPresent) {
  struct Case {
    std::string_view input;
    std::string_view pretty_has;     // a line the pretty form must hold ("" for none)
    std::string_view pretty_lacks;   // a member name it must not hold ("" for none)
  };
  // The rows show three kinds of member. Some are written whatever they hold, like
  // embeddings_compressed_size. Others are dropped when zero or empty, like checkpoint_lsn and
  // next_auto_ids. Optional ones are dropped only when unset, so edge_type_counts given as {} is
  // kept and given as null is not. In the last row the wrongly capitalised name and the nested "x"
  // are unknown members: they are skipped, and the version stays 0.
  const Case cases[] = {
      {R"({"auto_vacuum_threshold": null})", "\"auto_vacuum_threshold\": null", ""},
      {R"({"auto_vacuum_threshold": 1})", "\"auto_vacuum_threshold\": 1.0", ""},
      {R"({"user_schema_version": 0, "checkpoint_lsn": 0})", "", "user_schema_version"},
      {R"({"user_schema_version": 1})", "\"user_schema_version\": 1", ""},
      {R"({"checkpoint_lsn": 0})", "", "checkpoint_lsn"},
      {R"({"edge_embeddings_compressed_size": 0})", "", "edge_embeddings_compressed_size"},
      {R"({"embeddings_compressed_size": 0})", "\"embeddings_compressed_size\": 0", ""},
      {R"({"ontology": {"version": 7}})", "", "ontology"},
      {R"({"storage_mode": null})", "", "storage_mode"},
      {R"({"storage_mode": "disk"})", "\"storage_mode\": \"disk\"", ""},
      {R"({"edge_type_counts": {}})", "\"edge_type_counts\": {}", ""},
      {R"({"edge_type_counts": null})", "", "edge_type_counts"},
      {R"({"type_connectivity": []})", "\"type_connectivity\": []", ""},
      {R"({"cdc_handoff": null})", "", "cdc_handoff"},
      {R"({"source_fingerprint": 18446744073709551615})",
       "\"source_fingerprint\": 18446744073709551615", ""},
      {R"({"unique_constraint_keys": []})", "", "unique_constraint_keys"},
      // Each type's automatic id counter; a file without them (or with none) reads as empty.
      {R"({"next_auto_ids": {}})", "", "next_auto_ids"},
      {R"({"next_auto_ids": {"A": 101, "G": 4294967295}})",
       "\"G\": 4294967295", ""},
      {R"({"Core_Data_Version": 5, "x": [1, {"a": [null]}]})", "\"core_data_version\": 0", "Core"},
  };
  for (const auto& c : cases) {
    std::string pretty = FileMetadata::read_from_json(c.input).write_pretty_json();
    // An empty string in a row switches its check off; without this test the lacking check would
    // fail, because find reports an empty string at position 0.
    if (!c.pretty_has.empty()) {
      EXPECT_NE(pretty.find(c.pretty_has), std::string::npos) << c.input << "\n" << pretty;
    }
    if (!c.pretty_lacks.empty()) {
      EXPECT_EQ(pretty.find(c.pretty_lacks), std::string::npos) << c.input << "\n" << pretty;
    }
    // Reading the written text gives the record again (an ontology that declares nothing is
    // the exception: it is not written and so comes back with version 0).
    FileMetadata want = FileMetadata::read_from_json(c.input);
    // For the input with version 7 and no classes the writer omits the ontology, so reading back
    // gives 0, and the expected record is adjusted to match.
    want.ontology.version = want.ontology.declares_anything() ? want.ontology.version : 0;
    EXPECT_EQ(FileMetadata::read_from_json(pretty), want) << c.input;
  }
}

TEST(FileMetadataTest, NotFiniteOrOffVacuumIsWrittenAsNull) {
  FileMetadata m;
  m.auto_vacuum_threshold = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(m.write_pretty_json().find("\"auto_vacuum_threshold\": null"), std::string::npos);
  EXPECT_NE(m.to_compact_json().find("\"auto_vacuum_threshold\":null"), std::string::npos);
  // NaN does not survive the trip: it is written as null, and null reads back as an unset
  // threshold.
  EXPECT_FALSE(FileMetadata::read_from_json(m.write_pretty_json()).auto_vacuum_threshold);
}

TEST(FileMetadataTest, ReadingErrorsCarryTheirPosition) {
  // Names are checked for repeats before their value is read: the second storage_mode fails at
  // column 37, the closing quote of the name, even though both values are null. core_data_version
  // does not accept null, so its row already fails at the first value, which ends at column 26.
  // Unlike the text maps, the record itself refuses a repeated member.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct FileMetadata at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"core_data_version": null, "core_data_version": null})",
       "invalid type: null, expected u32 at line 1 column 26"},
      {R"({"storage_mode": null, "storage_mode": null})",
       "duplicate field `storage_mode` at line 1 column 37"},
      {R"({"core_data_version": 1, "core_data_version": 1})",
       "duplicate field `core_data_version` at line 1 column 44"},
      {R"({"core_data_version": -1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"core_data_version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"core_data_version": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 25"},
      {R"({"ontology": null})", "invalid type: null, expected struct OntologyStore at line 1 column 17"},
      {R"({"column_sections": null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"section_digests": null})", "invalid type: null, expected a map at line 1 column 24"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"library_version\": \"x\"", "EOF while parsing an object at line 1 column 23"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(read_error(input), want) << input;
}

TEST(FileMetadataTest, PositionalForm) {
  // Array elements fill the members in declaration order, and those missing at the end keep their
  // defaults.
  FileMetadata m = FileMetadata::read_from_json(R"([3, "0.18.1"])");
  EXPECT_EQ(m.core_data_version, 3u);
  EXPECT_EQ(m.library_version, "0.18.1");
  // After the two given members are reset, the rest must equal a default record, which shows that
  // nothing else was touched.
  FileMetadata rest = m;
  rest.core_data_version = 0;
  rest.library_version.clear();
  EXPECT_EQ(rest, FileMetadata{});

  std::string long_array = "[0";
  for (int i = 1; i < 53; ++i) long_array += ", 0";
  long_array += "]";
  // The 53rd element is one too many; it is judged before the earlier ones would fail on type.
  EXPECT_NE(read_error(long_array).find("invalid type"), std::string::npos);
  // Holds 52 elements and no closing bracket, so that each check can add its own ending. The
  // threshold 0.5 is the 18th element and the id counters are the last. With two nulls added for
  // the remaining members, a further 1 is surplus, and it stands 15 characters after this text,
  // which is the column expected below.
  std::string all = R"([0, "", null, [], [], [], [], {}, [], [], {}, [], {}, {}, {}, {}, {}, 0.5,)"
                    R"( null, {}, {}, {}, {}, {}, {}, null, null, null, null, null, 0, 0, null,)"
                    R"( {}, {}, {}, {}, 2, 0, [], 0, 0, 0, 0, 0, 0, 0, 0, {}, null, null,)"
                    R"( {"T": 7})";
  EXPECT_EQ(FileMetadata::read_from_json(all + "]").auto_vacuum_threshold, 0.5);
  EXPECT_EQ(FileMetadata::read_from_json(all + "]").next_auto_ids,
            (std::map<std::string, std::uint32_t>{{"T", 7}}));
  // The two checkpoint identities close the list.
  EXPECT_EQ(read_error(all + ", null, null, 1]"),
            "trailing characters at line 1 column " + std::to_string(all.size() + 15));
}

// Builds a record whose members differ from their defaults, so that one lost by a writer or a
// reader makes the round trip unequal. It returns a new record on each call, which lets a test
// change its copy freely and compare the output of two separate builds.
FileMetadata full_fixture() {
  FileMetadata m;
  m.core_data_version = 3;
  m.library_version = std::string(kLibraryVersion);
  SchemaDefinition schema;
  NodeSchemaDefinition person;
  person.required_fields = {"name", "age"};
  person.field_types = {{"name", "string"}, {"age", "integer"}};
  person.primary_key = "name";
  // Two groups, one with two fields, so that the nested lists must keep their grouping.
  person.unique = std::vector<TextList>{{"a", "b"}, {"c"}};
  person.auto_timestamp = false;
  schema.node_schemas["Person"] = person;
  ConnectionSchemaDefinition knows{"Person", "Person", "one-to-many", {"since"}, {{"since", "integer"}}, std::nullopt};
  schema.connection_schemas["KNOWS"] = knows;
  m.schema_definition = schema;
  m.property_index_keys = {{"Person", "name"}, {"Person", "name"}};
  m.composite_index_keys = {{"Person", {"name", "age"}}};
  m.range_index_keys = {{"Person", "age"}};
  m.unique_constraint_keys = {{"Person", {"name"}}};
  m.constraint_names["c1"] = NamedConstraint{ConstraintKind::NotNull, ConstraintEntity::Relationship,
                                             "KNOWS", {"since"}};
  m.ddl_unique_constraints = {{"Person", {"name"}}};
  m.ddl_not_null_constraints = {{"Person", "name"}};
  m.ddl_property_type_constraints["Person"]["age"] = PropertyType::Integer;
  m.rel_ddl_not_null_constraints = {{"KNOWS", "since"}};
  // A key with nothing under it must still be written, as "KNOWS": {}, and must come back.
  m.rel_ddl_property_type_constraints["KNOWS"] = {};
  m.node_type_metadata["Person"] = {{"k", "v"}};
  // The source types are given out of order on purpose of the check further down: they are written
  // as Area, Zone.
  m.connection_type_metadata["KNOWS"] =
      ConnectionTypeMetadata{{"Zone", "Area"}, {"b"}, {{"w", "float"}}};
  m.id_field_aliases = {{"Person", "pid"}};
  m.title_field_aliases = {{"Person", "full_name"}};
  m.auto_vacuum_threshold = 0.25;
  m.storage_mode = "mapped";
  m.parent_types = {{"Address", "Person"}};
  m.ontology.version = 2;
  m.ontology.classes["Agent"].abstract = true;
  // One open bound: the minimum is written and the absent maximum is left out.
  m.ontology.relationships["KNOWS"].cardinality = CardinalityDecl{1, std::nullopt};
  m.managed_labels = {{"Person", ManagedLabelMode::Open}, {"Animal", ManagedLabelMode::Closed}};
  // The key joins the type and the property with the byte 0x1F, a control character that JSON text
  // has to escape.
  m.table_property_meta[std::string("Person\x1f") + "scores"] =
      TablePropertyMeta{{"x", "y"}, {{"x", "int64"}}, {}};
  m.property_shapes[std::string("Person\x1f") + "tags"] = PropertyShape::make_list(
      PropertyShape::make_map({{"n", PropertyShape::make_scalar(ScalarKind::Integer), true}}));
  m.graph_instructions = {{"", "Read me first"}};
  m.source_root = "/data/src";
  // The largest 64-bit number would be rounded to 2^64 if it passed through a double, so it shows
  // that integers keep their full precision.
  m.source_fingerprint = 18446744073709551615ull;
  m.source_dialect = "okf";
  m.source_build_version = "0.18.0";
  m.source_options = "{}";
  m.user_schema_version = 4;
  m.checkpoint_lsn = 99;
  m.cdc_handoff = CdcHandoff{3, 17};
  m.spatial_configs["City"] = SpatialConfig{TypePropertyKey{"lat", "lon"}, "wkt", {}, {}};
  // The repeated channel is part of the test: channels form a list, so both entries must be kept,
  // in order.
  m.timeseries_configs["Sensor"] = TimeseriesConfig{"day", {"temp", "temp"}, {{"temp", "C"}}, "mean"};
  m.temporal_node_configs["Person"] = TemporalConfig{"from", "to"};
  m.temporal_edge_configs["KNOWS"] = {TemporalConfig{"a", "b"}, TemporalConfig{"c", "d"}};
  m.topology_compressed_size = 1000;
  m.column_sections = {PortableColumnSection{"Person", 77, 2, {{"name", "string"}}}};
  m.embeddings_compressed_size = 1;
  m.edge_embeddings_compressed_size = 2;
  m.timeseries_compressed_size = 3;
  m.secondary_labels_compressed_size = 4;
  m.vector_index_compressed_size = 5;
  m.text_index_compressed_size = 6;
  m.edge_vector_index_compressed_size = 7;
  m.edge_text_index_compressed_size = 8;
  // The first digest is the largest value that fits in 32 bits.
  m.section_digests = {{"topology", 4294967295u}, {"columns:Person", 1}};
  m.edge_type_counts = std::map<std::string, std::uint64_t>{{"KNOWS", 5}};
  m.type_connectivity = std::vector<ConnectivityTriple>{{"Person", "KNOWS", "Person", 5}};
  return m;
}

TEST(FileMetadataTest, FullRecordRoundTripsThroughBothForms) {
  FileMetadata m = full_fixture();
  std::string pretty = m.write_pretty_json();
  std::string compact = m.to_compact_json();
  // Both forms must lead to the same record, although their members stand in a different order.
  EXPECT_EQ(FileMetadata::read_from_json(pretty), m);
  EXPECT_EQ(FileMetadata::read_from_json(compact), m);
  // Same record, same bytes.
  EXPECT_EQ(full_fixture().write_pretty_json(), pretty);
  EXPECT_EQ(full_fixture().to_compact_json(), compact);

  // The value form lists members by name at every level; the pretty form in declaration order.
  nlohmann::json v = m.to_json_value();
  // Objects in nlohmann::json iterate by key, so the first and last names can be read from the two
  // ends.
  EXPECT_EQ(v.begin().key(), "auto_vacuum_threshold");
  EXPECT_EQ((--v.end()).key(), "vector_index_compressed_size");
  EXPECT_NE(compact.find(R"({"bin_type":"mean","channels":["temp","temp"],"resolution":"day","units":{"temp":"C"}})"),
            std::string::npos);
  EXPECT_NE(compact.find(R"("column_sections":[{"columns":{"name":"string"},"compressed_size":77,"row_count":2,"type_name":"Person"}])"),
            std::string::npos);
  EXPECT_LT(pretty.find("\"core_data_version\""), pretty.find("\"library_version\""));
  // Sorted by name, compressed_size would come first, so this pair tells declaration order from
  // sorted order.
  EXPECT_LT(pretty.find("\"type_name\""), pretty.find("\"compressed_size\""));
  // Sets are written sorted, byte order (capitals first); the separator is escaped.
  EXPECT_NE(compact.find(R"("source_types":["Area","Zone"])"), std::string::npos);
  EXPECT_NE(compact.find(R"("Person\u001ftags":{"List":{"Map":{"n":[{"Scalar":"Integer"},true]}}})"),
            std::string::npos);
  EXPECT_NE(compact.find(R"("managed_labels":{"Animal":"closed","Person":"open"})"), std::string::npos);
  EXPECT_NE(compact.find(R"("constraint_names":{"c1":{"entity":"Relationship","kind":"NotNull","node_type":"KNOWS","properties":["since"]}})"),
            std::string::npos);
  // Four spaces place the key in an object directly under a top-level member, and the closing
  // brace on the same line shows that an empty map is not broken up.
  EXPECT_NE(pretty.find("    \"KNOWS\": {}\n"), std::string::npos);
}

}  // namespace
}  // namespace tovlex

namespace tovlex {
namespace {

// Damaged metadata never crashes the reader or escapes as another exception: every byte
// changed, dropped or cut off either still reads or fails with a JSON reading error.
TEST(FileMetadataTest, DamagedTextFailsCleanly) {
  // Both texts are valid before they are damaged, so an error comes from the damage alone.
  std::string good = full_fixture().to_compact_json();
  std::string pretty = full_fixture().write_pretty_json();
  // Mostly characters that carry structure in JSON, so a single replacement can open, close or
  // split a container, a string or a number.
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '-', '0', 'x', '\\', ' '};
  std::size_t errors = 0;
  // Counts JsonReadError and nothing else. Another exception type leaves the lambda and fails the
  // test, while damaged text that still reads is accepted and not counted.
  auto attempt = [&](std::string_view text) {
    try {
      FileMetadata::read_from_json(text);
    } catch (const JsonReadError&) {
      ++errors;
    }
  };
  // Takes one position in three. At each it makes 14 attempts: 12 replacements, one cut and one
  // deletion.
  for (std::size_t i = 0; i < good.size(); i += 3) {
    for (char c : replacements) {
      // A new copy for each replacement, so that damage does not add up.
      std::string bad = good;
      bad[i] = c;
      attempt(bad);
    }
    // The cut ends before position i, so the first attempt reads empty text.
    attempt(std::string_view(good).substr(0, i));
    // The joined string is a temporary that lives until the call returns, which is long enough for
    // the view that attempt receives.
    attempt(good.substr(0, i) + good.substr(i + 1));
  }
  for (std::size_t i = 0; i < pretty.size(); i += 7) attempt(std::string_view(pretty).substr(0, i));
  // A floor that keeps the test meaningful: the compact text alone gives about 14 / 3 attempts per
  // byte, and more than one error per byte is required.
  EXPECT_GT(errors, good.size());
}

TEST(FileMetadataTest, LoggedDeclarationTexts) {
  // Empty channels and units and an unset bin type are left out, so the resolution is the only
  // member written.
  TimeseriesConfig day{"day", {}, {}, std::nullopt};
  EXPECT_EQ(day.to_compact_json(), R"({"resolution":"day"})");
  OntologyStore o;
  o.classes["A"].abstract = true;
  // Indexing a map inserts a default entry, so class B exists without settings and is written as
  // {}.
  o.classes["B"];
  o.classes["C"].enforcement = EnforcementLevel::Error;
  o.relationships["R"].cardinality = CardinalityDecl{std::nullopt, 1};
  // Written on its own, the store keeps declaration order with the version first; within the
  // compact metadata its members are sorted and the version comes last.
  EXPECT_EQ(o.to_compact_json(),
            R"({"version":1,"classes":{"A":{"abstract":true},"B":{},"C":{"enforcement":"error"}},)"
            R"("relationships":{"R":{"cardinality":{"max":1}}}})");
  // The location pair is written as an array of two names, not as an object with named members.
  SpatialConfig sc{TypePropertyKey{"lat", "lon"}, std::nullopt, {}, {}};
  EXPECT_EQ(sc.to_compact_json(), R"({"location":["lat","lon"]})");
}

}  // namespace
}  // namespace tovlex

namespace tovlex {
namespace {

TEST(FileMetadataTest, NestedValuesInBothForms) {
  FileMetadata m = full_fixture();
  std::string compact = m.to_compact_json();
  EXPECT_NE(compact.find(R"("unique":[["a","b"],["c"]])"), std::string::npos);
  // Nested objects are sorted too, which puts classes and relationships before version.
  EXPECT_NE(compact.find(R"("ontology":{"classes":{"Agent":{"abstract":true}},)"
                         R"("relationships":{"KNOWS":{"cardinality":{"min":1}}},"version":2})"),
            std::string::npos);
  // A node schema writes its unset layer as null and its empty optional_fields as [], unlike the
  // ontology classes, which leave unset members out.
  EXPECT_NE(compact.find(R"("field_types":{"age":"integer","name":"string"},"layer":null,)"
                         R"("optional_fields":[],"primary_key":"name","required_fields":["name","age"])"),
            std::string::npos);

  // The fixture stores one shape, so begin() is the one for tags.
  PropertyShape shape = m.property_shapes.begin()->second;
  JsonTextSink pretty(JsonTextSink::Layout::Pretty);
  // Written straight to a text sink, the shape starts at no indentation. The pair of scalar and
  // flag under "n" is an array, so it is spread over lines like the other containers.
  shape.write_json(pretty);
  EXPECT_EQ(pretty.text(), R"({
  "List": {
    "Map": {
      "n": [
        {
          "Scalar": "Integer"
        },
        true
      ]
    }
  }
})");
}

}  // namespace
}  // namespace tovlex
