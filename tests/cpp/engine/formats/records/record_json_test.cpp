// Reading and writing the records nested in the graph metadata: each case reads a JSON text
// with the record's reader and either writes it back in the compact declaration-order form or
// names the reading error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/formats/json/json_reader.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/records/column_records.h"
#include "engine/formats/records/ontology_records.h"
#include "engine/formats/records/schema_records.h"
#include "engine/formats/records/type_config_records.h"

namespace tovlex {
namespace {

// Success and failure share the one expected field, so a case that should fail but reads cleanly
// shows up as written JSON compared with the error message.
struct Case {
  std::string_view input;
  std::string_view expected;  // compact text written back, or the error message
};

using Roundtrip = std::function<void(JsonReader&, JsonSink&)>;

// R needs a static read_json that takes the reader and a write_json on its result that takes the
// sink. Types whose functions are named otherwise, such as OntologyStore with deserialize, get a
// hand-written lambda instead.
template <class R>
Roundtrip record() {
  // The whole record is read before write_json starts, so a reading error leaves nothing of the
  // record in the sink.
  return [](JsonReader& r, JsonSink& s) { R::read_json(r).write_json(s); };
}

// Each case gets its own reader and sink, so a failed read cannot affect the cases after it. Only
// JsonReadError is caught; another exception type would end the test instead of being compared as
// text.
void run(const Roundtrip& rt, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    std::string got;
    JsonReader r(c.input);
    try {
      JsonTextSink s(JsonTextSink::Layout::Compact);
      rt(r, s);
      // finish must follow the record's reader, since it checks what is left of the input after
      // the value. It comes before take so that input with leftovers yields its error message and
      // not the text already written.
      r.finish();
      got = s.take();
    } catch (const JsonReadError& e) {
      got = e.message();
    }
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed input tells which
    // case failed, as all cases of a list share this line.
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(SchemaRecordJsonTest, NodeSchemaDefinition) {
  // The two ways of repeating a name differ: a repeated struct field is an error, while a repeated
  // key inside field_types keeps the later value, so a:x then a:y gives y. Unknown fields such as
  // description are skipped whole, and absent optional fields are written as null. The array form
  // fills fields by position and may stop once the three required ones are there: three elements
  // pass, two fail.
  run(record<NodeSchemaDefinition>(), {
    {R"({"required_fields":[],"optional_fields":[],"field_types":{}})",
     R"({"required_fields":[],"optional_fields":[],"field_types":{},"primary_key":null,"unique":null,"layer":null,"auto_timestamp":null})"},
    {R"({"required_fields":["a"],"optional_fields":[],"field_types":{"a":"x","a":"y"},"unique":[],"auto_timestamp":false,"description":{"z":[1]}})",
     R"({"required_fields":["a"],"optional_fields":[],"field_types":{"a":"y"},"primary_key":null,"unique":[],"layer":null,"auto_timestamp":false})"},
    {R"({"required_fields":[],"optional_fields":[],"field_types":{},"unique":[["a","b"],[]]})",
     R"({"required_fields":[],"optional_fields":[],"field_types":{},"primary_key":null,"unique":[["a","b"],[]],"layer":null,"auto_timestamp":null})"},
    {R"([[], ["o"], {}])",
     R"({"required_fields":[],"optional_fields":["o"],"field_types":{},"primary_key":null,"unique":null,"layer":null,"auto_timestamp":null})"},
    {R"({"required_fields":[]})", "missing field `optional_fields`"},
    {R"({"required_fields":[],"required_fields":[]})", "duplicate field `required_fields`"},
    {R"({"required_fields":[],"optional_fields":[],"field_types":{},"auto_timestamp":"false"})",
     "invalid type: string \"false\", expected a boolean"},
    {R"([[], []])", "invalid length 2, expected struct NodeSchemaDefinition with 7 elements"},
    {R"("x")", "invalid type: string \"x\", expected struct NodeSchemaDefinition"},
  });
}

TEST(SchemaRecordJsonTest, ConnectionSchemaAndSchemaDefinition) {
  // A field that may be left out of the object form may still be needed in the array form.
  // Cardinality can be missing as a key, yet ["A","B"] stops at length 2, the position of
  // cardinality, so an explicit null has to hold its place. Only the last field, auto_timestamp,
  // may be dropped there: five elements pass and four fail.
  run(record<ConnectionSchemaDefinition>(), {
    {R"(["A","B",null,[],{}])",
     R"({"source_type":"A","target_type":"B","cardinality":null,"required_properties":[],"property_types":{},"auto_timestamp":null})"},
    {R"(["A","B",null,[]])", "invalid length 4, expected struct ConnectionSchemaDefinition with 6 elements"},
    {R"(["A","B"])", "invalid length 2, expected struct ConnectionSchemaDefinition with 6 elements"},
    {R"({"source_type":"A","target_type":"B","required_properties":[],"property_types":{}})",
     R"({"source_type":"A","target_type":"B","cardinality":null,"required_properties":[],"property_types":{},"auto_timestamp":null})"},
    {R"({"source_type":null})", "invalid type: null, expected a string"},
  });
  // Both maps are required, even when empty, and an empty array does not pass for an empty map.
  run(record<SchemaDefinition>(), {
    {R"({"node_schemas":{},"connection_schemas":{}})", R"({"node_schemas":{},"connection_schemas":{}})"},
    {R"({"node_schemas":{}})", "missing field `connection_schemas`"},
    {R"([{}])", "invalid length 1, expected struct SchemaDefinition with 2 elements"},
    {R"({"node_schemas":[],"connection_schemas":{}})", "invalid type: sequence, expected a map"},
  });
}

TEST(SchemaRecordJsonTest, NamedConstraintAndVariants) {
  // A missing entity means Node, and Node is left out again on writing, so only Relationship
  // appears in the output. A kind may be a plain name or an object with that name and null, but it
  // is written as the plain name. The length in an array error is the position that could not be
  // filled, not the count given: in ["Unique"] entity at position 1 takes its default, node_type
  // at position 2 cannot, and the message says 2.
  run(record<NamedConstraint>(), {
    {R"({"kind":"Unique","node_type":"P","properties":[]})", R"({"kind":"Unique","node_type":"P","properties":[]})"},
    {R"({"kind":{"NotNull":null},"entity":"Node","node_type":"P","properties":["a"]})",
     R"({"kind":"NotNull","node_type":"P","properties":["a"]})"},
    {R"({"kind":"NodeKey","entity":"Relationship","node_type":"R","properties":[]})",
     R"({"kind":"NodeKey","entity":"Relationship","node_type":"R","properties":[]})"},
    {R"({"kind":"UNIQUE"})",
     "unknown variant `UNIQUE`, expected one of `Unique`, `NotNull`, `NodeKey`, `PropertyType`"},
    {R"({"kind":"Unique","entity":"node"})", "unknown variant `node`, expected `Node` or `Relationship`"},
    {R"({"kind":{"Unique":true}})", "invalid type: boolean `true`, expected unit"},
    {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
    {R"(["Unique"])", "invalid length 2, expected struct NamedConstraint with 4 elements"},
    {R"({"kind":"Unique","node_type":"P"})", "missing field `properties`"},
  });
  auto constraints = [](JsonReader& r, JsonSink& s) {
    index_keys::write_property_type_constraints(s, index_keys::read_property_type_constraints(r));
  };
  // Both map levels come out in key order whatever the input order. A repeated outer key replaces
  // the whole inner map and does not merge with it: A with x followed by A with y leaves y alone.
  // Type names must match in case.
  run(constraints, {
    {R"({"B":{"y":"LocalDateTime","x":"Point"},"A":{}})", R"({"A":{},"B":{"x":"Point","y":"LocalDateTime"}})"},
    {R"({"A":{"x":"Integer"},"A":{"y":"String"}})", R"({"A":{"y":"String"}})"},
    {R"({"A":{"x":"integer"}})",
     "unknown variant `integer`, expected one of `Boolean`, `String`, `Integer`, `Float`, `Date`, "
     "`LocalDateTime`, `Duration`, `Point`"},
  });
}

TEST(SchemaRecordJsonTest, KeyListsAndSets) {
  // write_pair writes a single element, so the lambda supplies the surrounding array. The array is
  // opened before the reader runs; when reading throws, the half-written sink is dropped and only
  // the message is compared.
  auto pair_set = [](JsonReader& r, JsonSink& s) {
    s.begin_array();
    for (const auto& k : index_keys::read_pair_set(r)) index_keys::write_pair(s, k);
    s.end_array();
  };
  auto pair_list = [](JsonReader& r, JsonSink& s) {
    s.begin_array();
    for (const auto& k : index_keys::read_pair_list(r)) index_keys::write_pair(s, k);
    s.end_array();
  };
  auto list_pair_set = [](JsonReader& r, JsonSink& s) {
    s.begin_array();
    for (const auto& k : index_keys::read_list_pair_set(r)) index_keys::write_list_pair(s, k);
    s.end_array();
  };
  // The set sorts its pairs and drops repeats: (P,b), (P,b), (P,a) comes back as (P,a), (P,b). A
  // pair that is too short reports its length, while one that is too long reports trailing
  // characters, because reading stops after the second element and then expects the closing
  // bracket.
  run(pair_set, {
    {R"([["P","b"],["P","b"],["P","a"]])", R"([["P","a"],["P","b"]])"},
    {R"([["P"]])", "invalid length 1, expected a tuple of size 2"},
    {R"([["P","a","b"]])", "trailing characters"},
    {R"([{"P":"a"}])", "invalid type: map, expected a tuple of size 2"},
    {R"({})", "invalid type: map, expected a sequence"},
  });
  // The same input as for the set keeps its order and its repeat here, which is what separates the
  // list reader from the set reader.
  run(pair_list, {{R"([["P","b"],["P","b"],["P","a"]])", R"([["P","b"],["P","b"],["P","a"]])"}});
  // Pairs are ordered by name first and then by their list, where a shorter list comes before a
  // longer one that starts with it: ["a"] goes before ["a","b"].
  run(list_pair_set, {
    {R"([["P",["a","b"]],["P",["a"]],["A",[]]])", R"([["A",[]],["P",["a"]],["P",["a","b"]]])"},
  });
}

TEST(OntologyRecordJsonTest, Ontology) {
  auto onto = [](JsonReader& r, JsonSink& s) { OntologyStore::deserialize(r).write_json(s); };
  // A missing version reads as 1, and version is written even then, while other fields at their
  // default are left out: abstract false, is_a null and advisory enforcement all vanish. Advisory
  // inside enforcement_overrides stays, since there it is a map entry and not a default.
  // Cardinality keeps the difference between absent and empty: null disappears, {} is written back
  // as {}, and [2] fills min by position. Keys sort by byte, so B comes before a.
  run(onto, {
    {"{}", R"({"version":1})"},
    {R"({"version":0})", R"({"version":0})"},
    {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
    {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
    {R"({"classes":{"a":{},"B":{"abstract":false},"a":{"abstract":true}}})",
     R"({"version":1,"classes":{"B":{},"a":{"abstract":true}}})"},
    {R"({"classes":{"C":{"is_a":null,"enforcement":"advisory","x":[{}]}}})", R"({"version":1,"classes":{"C":{}}})"},
    {R"({"classes":{"C":{"enforcement":{"error":null},"enforcement_overrides":{"b":"advisory","a":"warn"},"by":"k"}}})",
     R"({"version":1,"classes":{"C":{"enforcement":"error","enforcement_overrides":{"a":"warn","b":"advisory"},"by":"k"}}})"},
    {R"({"classes":{"C":{"enforcement":"Warn"}}})",
     "unknown variant `Warn`, expected one of `advisory`, `warn`, `error`"},
    {R"({"classes":{"C":{"abstract":null}}})", "invalid type: null, expected a boolean"},
    {R"({"classes":{"C":{"by":"a","by":"b"}}})", "duplicate field `by`"},
    {R"({"classes":null})", "invalid type: null, expected a map"},
    {R"({"relationships":{"R":{"cardinality":{}}}})", R"({"version":1,"relationships":{"R":{"cardinality":{}}}})"},
    {R"({"relationships":{"R":{"cardinality":null}}})", R"({"version":1,"relationships":{"R":{}}})"},
    {R"({"relationships":{"R":{"cardinality":[2]}}})", R"({"version":1,"relationships":{"R":{"cardinality":{"min":2}}}})"},
    {R"({"relationships":{"R":{"cardinality":[1,2,3]}}})", "trailing characters"},
    {R"({"relationships":{"R":{"exempt":{"required_properties":[]},"symmetric":true,"required":false,"description":"d"}}})",
     R"({"version":1,"relationships":{"R":{"symmetric":true,"exempt":{"required_properties":[]},"description":"d"}}})"},
    {R"({"relationships":{"R":{"domain":"A","range":"B","required_properties":["x"],"property_types":{"x":"int"},"inverse_name":"S","inverse_enforced":true,"cardinality":{"max":1},"required":true,"transitive":true,"ancestry":true,"symmetric":true,"enforcement":"warn","enforcement_overrides":{"c":"error"},"exempt":{"e":["A"]},"description":"d"}}})",
     R"({"version":1,"relationships":{"R":{"domain":"A","range":"B","required_properties":["x"],"property_types":{"x":"int"},"inverse_name":"S","inverse_enforced":true,"cardinality":{"max":1},"required":true,"transitive":true,"ancestry":true,"symmetric":true,"enforcement":"warn","enforcement_overrides":{"c":"error"},"exempt":{"e":["A"]},"description":"d"}}})"},
    {"null", "invalid type: null, expected struct OntologyStore"},
  });
  auto labels = [](JsonReader& r, JsonSink& s) { write_managed_labels(s, read_managed_labels(r)); };
  // Labels come back in name order, and a state other than closed or open is refused.
  run(labels, {
    {R"({"Person":"open","Animal":"closed"})", R"({"Animal":"closed","Person":"open"})"},
    {R"({"Person":"shut"})", "unknown variant `shut`, expected `closed` or `open`"},
  });
  // field_visitor turns a field name into its number, with case counting. Names it does not know
  // share the number after the last known one: 8 follows 7 in ClassDecl, and 15 follows 14 in
  // RelationshipDecl. Adding a field therefore shifts the number for unknown names as well.
  EXPECT_EQ(ClassDecl::field_visitor("by"), 7u);
  EXPECT_EQ(ClassDecl::field_visitor("By"), 8u);
  EXPECT_EQ(RelationshipDecl::field_visitor("description"), 14u);
  EXPECT_EQ(RelationshipDecl::field_visitor("x"), 15u);
  // The compact text of a logged declaration; clearing logs an empty store of version 0.
  EXPECT_EQ((OntologyStore{0, {}, {}}).to_compact_json(), R"({"version":0})");
}

TEST(ColumnRecordJsonTest, Records) {
  // The first case holds the largest u64 and u32 values, which must survive without rounding; one
  // more than the u32 limit is refused. An integer out of range is an invalid value, whereas a
  // number with a fraction is an invalid type.
  run(record<PortableColumnSection>(), {
    {R"(["P",18446744073709551615,4294967295,{"a":"int64","a":"string"}])",
     R"({"type_name":"P","compressed_size":18446744073709551615,"row_count":4294967295,"columns":{"a":"string"}})"},
    {R"(["P",1,2])", "invalid length 3, expected struct PortableColumnSection with 4 elements"},
    {R"({"type_name":"P","compressed_size":1,"row_count":4294967296,"columns":{}})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"type_name":"P","compressed_size":1.5})", "invalid type: floating point `1.5`, expected u64"},
    {R"({"type_name":"P","compressed_size":-1})", "invalid value: integer `-1`, expected u64"},
  });
  // Both fields are required, and an unknown field is skipped together with the values nested in
  // it.
  run(record<CdcHandoff>(), {
    {R"({"last_seq":1})", "missing field `epoch`"},
    {R"({"epoch":1,"last_seq":2,"extra":{"a":[null]}})", R"({"epoch":1,"last_seq":2})"},
    {R"([1])", "invalid length 1, expected struct CdcHandoff with 2 elements"},
  });
  // The columns list keeps its input order, while dtypes is a map and comes out sorted by key.
  // Nullable is left out of the output when absent, but the array form still needs its third
  // position.
  run(record<TablePropertyMeta>(), {
    {R"({"columns":["b","a"],"dtypes":{"b":"x","a":"y"}})", R"({"columns":["b","a"],"dtypes":{"a":"y","b":"x"}})"},
    {R"({"columns":[],"dtypes":{},"nullable":["a"]})", R"({"columns":[],"dtypes":{},"nullable":["a"]})"},
    {R"({"columns":[]})", "missing field `dtypes`"},
    {R"([[],{}])", "invalid length 2, expected struct TablePropertyMeta with 3 elements"},
  });
  // The count is unsigned, so -5 is refused as a value and not as a type.
  run(record<ConnectivityTriple>(), {
    {R"(["a","r","b",5])", R"({"src":"a","conn":"r","tgt":"b","count":5})"},
    {R"({"src":"a","conn":"r","tgt":"b","count":-5})", "invalid value: integer `-5`, expected usize"},
    {R"("a")", "invalid type: string \"a\", expected struct ConnectivityTriple"},
  });
}

TEST(TypeConfigRecordJsonTest, SpatialTimeseriesTemporal) {
  // Every field is optional and absent ones are not written, so {}, [] and an explicit null
  // location all come back as {}. A second location is a duplicate even when both are null: seeing
  // the field counts, not its value. Points inside the map have no such freedom, and null there is
  // an error.
  run(record<SpatialConfig>(), {
    {"{}", "{}"},
    {"[]", "{}"},
    {R"({"location":null,"x":[1]})", "{}"},
    {R"({"location":["la","lo"],"geometry":"g","points":{"p":["a","b"]},"shapes":{"s":"w"}})",
     R"({"location":["la","lo"],"geometry":"g","points":{"p":["a","b"]},"shapes":{"s":"w"}})"},
    {R"({"location":["la"]})", "invalid length 1, expected a tuple of size 2"},
    {R"({"location":["a","b","c"]})", "trailing characters"},
    {R"({"points":{"p":null}})", "invalid type: null, expected a tuple of size 2"},
    {R"({"location":null,"location":null})", "duplicate field `location`"},
    {"null", "invalid type: null, expected struct SpatialConfig"},
  });
  // A missing resolution is filled in and still written, but an explicit null is refused, so
  // absent and null are not the same here. Channels keep repeated names, while a repeated key in
  // units keeps the later value.
  run(record<TimeseriesConfig>(), {
    {"{}", R"({"resolution":""})"},
    {R"(["month",["a","b"]])", R"({"resolution":"month","channels":["a","b"]})"},
    {R"(["month",[],{},null,1])", "trailing characters"},
    {R"({"resolution":"day","channels":["t","t"],"units":{"t":"C","t":"F"},"bin_type":"mean"})",
     R"({"resolution":"day","channels":["t","t"],"units":{"t":"F"},"bin_type":"mean"})"},
    {R"({"resolution":null})", "invalid type: null, expected a string"},
  });
  // Neither field has a default; the first missing one in declaration order is the one reported.
  run(record<TemporalConfig>(), {
    {R"(["a","b"])", R"({"valid_from":"a","valid_to":"b"})"},
    {R"({"valid_from":"a"})", "missing field `valid_to`"},
    {"{}", "missing field `valid_from`"},
    {R"(["a"])", "invalid length 1, expected struct TemporalConfig with 2 elements"},
  });
  auto edge_configs = [](JsonReader& r, JsonSink& s) {
    s.begin_object();
    for (const auto& [k, list] : TemporalConfig::read_edge_configs(r)) {
      s.key(k);
      s.begin_array();
      for (const auto& c : list) c.write_json(s);
      s.end_array();
    }
    s.end_object();
  };
  // A repeated edge type replaces the earlier list and does not add to it: one config followed by
  // an empty list leaves the empty list. A single config must still be wrapped in an array.
  run(edge_configs, {
    {R"({"R":[]})", R"({"R":[]})"},
    {R"({"R":[{"valid_from":"a","valid_to":"b"}],"R":[]})", R"({"R":[]})"},
    {R"({"R":{"valid_from":"a","valid_to":"b"}})", "invalid type: map, expected a sequence"},
  });
}

TEST(TypeConfigRecordJsonTest, ConnectionTypeMetadataReadsTheOlderForm) {
  // The singular source_type becomes a one-element list only when source_types is absent. A plural
  // list wins even when it is empty, so A together with [] gives []. The lists come back sorted by
  // byte and without repeats: C, B, C gives B, C. Reading errors name the struct Legacy, not the
  // record's own type.
  run(record<ConnectionTypeMetadata>(), {
    {R"({"source_type":"A","target_type":"B","property_types":{"w":"float"}})",
     R"({"source_types":["A"],"target_types":["B"],"property_types":{"w":"float"}})"},
    {R"({"source_type":"A","source_types":["C","B","C"]})", R"({"source_types":["B","C"],"target_types":[],"property_types":{}})"},
    {R"({"source_type":"A","source_types":[],"target_types":null})", R"({"source_types":[],"target_types":[],"property_types":{}})"},
    {R"({"source_types":["mine","Zone","Area"],"property_types":{"b":"x","a":"y"}})",
     R"({"source_types":["Area","Zone","mine"],"target_types":[],"property_types":{"a":"y","b":"x"}})"},
    {"[null,null]", R"({"source_types":[],"target_types":[],"property_types":{}})"},
    {"[null]", "invalid length 1, expected struct Legacy with 5 elements"},
    {R"("A")", "invalid type: string \"A\", expected struct Legacy"},
  });
}

TEST(TypeConfigRecordJsonTest, PropertyShapes) {
  auto shape = [](JsonReader& r, JsonSink& s) { PropertyShape::read_json(r).write_json(s); };
  // A shape is an object with exactly one key, the variant name, and List and Map nest further
  // shapes. The name is checked before its content: Tree is unknown both as a string and as a key,
  // while the bare string Scalar is known but lacks its content. A second key after the first
  // variant is refused, as is an empty object. Each Map entry is a pair of a shape and a boolean,
  // and entries are written in key order.
  run(shape, {
    {R"({"List":{"Map":{"n":[{"Scalar":"Integer"},true]}}})", R"({"List":{"Map":{"n":[{"Scalar":"Integer"},true]}}})"},
    {R"({"Map":{"b":[{"Scalar":"String"},false],"a":[{"Scalar":{"Float":null}},true]}})",
     R"({"Map":{"a":[{"Scalar":"Float"},true],"b":[{"Scalar":"String"},false]}})"},
    {R"("Scalar")", "invalid type: unit variant, expected newtype variant"},
    {R"("Tree")", "unknown variant `Tree`, expected one of `List`, `Map`, `Scalar`"},
    {R"({"Tree":1})", "unknown variant `Tree`, expected one of `List`, `Map`, `Scalar`"},
    {R"({"Scalar":"Int"})",
     "unknown variant `Int`, expected one of `String`, `Integer`, `Float`, `Boolean`, `DateTime`"},
    {R"({"List":{"Scalar":"String"},"Map":{}})", "expected value"},
    {"{}", "expected value"},
    {"{1:2}", "key must be a string"},
    {"5", "expected value"},
    {R"({"Map":{"a":[{"Scalar":"String"}]}})", "invalid length 1, expected a tuple of size 2"},
    {R"({"Map":{"a":[{"Scalar":"String"},"yes"]}})", "invalid type: string \"yes\", expected a boolean"},
    {R"({"List":{"Scalar":"String"})", "EOF while parsing an object"},
  });
  // A shape nested past the budget fails cleanly.
  std::string deep;
  // Each round opens one more List object and none is closed, so the reader has to go one level
  // deeper for every repetition.
  for (int i = 0; i < 200; ++i) deep += R"({"List":)";
  JsonReader r(deep);
  EXPECT_THROW(PropertyShape::read_json(r), JsonReadError);
}

}  // namespace
}  // namespace tovlex
