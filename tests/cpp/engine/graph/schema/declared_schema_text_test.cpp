// The texts of a declared schema: table-property shapes, the declared-type vocabulary, the
// closest-name suggestions and the dictionary parser.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/schema/declared_types.h"
#include "engine/graph/schema/property_shape_text.h"
#include "engine/graph/schema/schema_definition_parse.h"
#include "engine/graph/schema/schema_keys.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {
namespace declared_schema_text_test {

// Folds both outcomes of the parser into one string, so a single table can list rendered shapes
// and errors side by side. The string alternative of the variant is the error message.
std::string shape_result(std::string_view text) {
  std::variant<PropertyShape, std::string> r = parse_property_shape_text(text);
  if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
  return property_shape_text(std::get<PropertyShape>(r));
}

TEST(PropertyShapeTextTest, ParsesAndRendersCanonically) {
  // Shared by the rows that end in an unknown type name.
  const std::string unknown_tail = " (accepted: string, int, float, bool, date, list<...>, map{...})";
  // Map keys are rendered in sorted order, and commas between entries may be missing or trailing.
  // The ideographic space U+3000 is skipped as white space, and a key may start with a digit. Type
  // names are matched with their case, so INT is unknown although int is accepted. The ! mark is
  // accepted on a map field but not on a list element. An empty element, as in list<>, is reported
  // as an unknown type with an empty name.
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"list<map{name: str!, qty:int,}>", "list<map{name: string!, qty: integer}>"},
      {"map{b: int a: date}", "map{a: datetime, b: integer}"},
      {"map{}", "map{}"},
      {"\u3000map{\u00fcber: bool}", "map{\u00fcber: boolean}"},
      {"map{2x: float}", "map{2x: float}"},
      {"map{a: int, a: float}", "error: property shape: duplicate key 'a'"},
      {"map{: int}", "error: property shape: expected a key name in map{...}"},
      {"map{", "error: property shape: expected a key name in map{...}"},
      {"list<int", "error: property shape: expected '>', found None"},
      {"list int>", "error: property shape: expected '<', found Some('i')"},
      {"list<integer!>", "error: property shape: expected '>', found Some('!')"},
      {"map{a\"b: int}", "error: property shape: expected ':', found Some('\"')"},
      {"map{a'b: int}", "error: property shape: expected ':', found Some('\\'')"},
      {"map{my-key: int}", "error: property shape: expected ':', found Some('-')"},
      {"List", "error: property shape: unknown type 'List'" + unknown_tail},
      {"INT", "error: property shape: unknown type 'INT'" + unknown_tail},
      {"int8", "error: property shape: unknown type 'int8'" + unknown_tail},
      {"list<>", "error: property shape: unknown type ''" + unknown_tail},
      {"int x", "error: property shape: unexpected trailing input at 'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_result(c.text), c.expected) << c.text;
}

// The second text puts z before a, while rendering sorts the keys, so equality here also shows
// that the written order of keys is not part of a shape.
TEST(PropertyShapeTextTest, CanonicalTextParsesBackToTheSameShape) {
  for (std::string_view text : {"list<map{name: str!, qty:int,}>", "map{z: list<list<date>>, a: "
                                                                   "map{k: bool!}}"}) {
    const PropertyShape first = std::get<PropertyShape>(parse_property_shape_text(text));
    const PropertyShape again =
        std::get<PropertyShape>(parse_property_shape_text(property_shape_text(first)));
    EXPECT_EQ(first, again) << text;
  }
}

TEST(PropertyShapeTextTest, NestingIsBounded) {
  std::string ok, deep;
  // Counting from 1 leaves room for the innermost int, which takes a level of its own: with a
  // limit of 64 that makes 63 lists around int, the deepest text accepted.
  for (std::size_t i = 1; i < kMaxShapeDepth; ++i) ok += "list<";
  ok += "int" + std::string(kMaxShapeDepth - 1, '>');
  EXPECT_EQ(shape_result(ok).rfind("list<", 0), 0u);
  // This text is never closed, so the depth error has to come on the way down, ahead of any
  // complaint about a missing '>'.
  for (int i = 0; i < 100000; ++i) deep += "list<";
  EXPECT_EQ(shape_result(deep), "error: property shape: nesting deeper than 64 levels");
}

TEST(DeclaredTypesTest, VocabularyTable) {
  using T = ValueTag;
  // Integers fit a float declaration but a float does not fit integer, and a UniqueId counts as an
  // integer. A timestamp fits datetime but not date. Declared names ignore case. A text outside
  // the vocabulary, such as varchar, restricts nothing in these rows, which is why a string fits
  // the untrimmed " int".
  const struct {
    std::string_view declared;
    ValueTag kind;
    bool fits;
  } cases[] = {
      {"Integer", T::Int64, true},      {"INTEGER", T::UniqueId, true}, {"integer", T::Float64, false},
      {"float", T::Int64, true},        {"Number", T::Float64, true},   {"date", T::Timestamp, false},
      {"datetime", T::Timestamp, true}, {"varchar", T::Null, true},     {"varchar", T::List, true},
      {"null", T::Null, true},          {"STR", T::String, true},       {"string", T::Map, false},
      {"array", T::List, true},         {"point", T::Point, true},      {"bool", T::Int64, false},
      {" int", T::String, true},  // no trimming: an unknown text
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_matches_declared_type(c.kind, c.declared), c.fits) << c.declared;
  // Known names fold to one lower-case form, so Date becomes datetime; Timestamp and varchar come
  // back as written, capital included.
  EXPECT_EQ(canonical_declared_type("BOOL"), "boolean");
  EXPECT_EQ(canonical_declared_type("Timestamp"), "Timestamp");
  EXPECT_EQ(canonical_declared_type("varchar"), "varchar");
  EXPECT_EQ(canonical_declared_type("Date"), "datetime");
  EXPECT_EQ(schema_type_name(T::UniqueId), "integer");
  EXPECT_EQ(schema_type_name(T::Null), "null");
  EXPECT_EQ(schema_type_name(T::Timestamp), "timestamp");
}

TEST(DeclaredTypesTest, LockedWriteLookups) {
  NodeTypeMetadata catalogue{{"P", {{"title", "String"}, {"age", "Int64"}}}};
  // A null pointer comes back for the title property, for a null value and for a node type the
  // catalogue lacks. Otherwise the result points into the catalogue itself, not at a copy, so it
  // must not outlive it.
  EXPECT_EQ(checked_property_types("P", "title", ValueTag::Int64, catalogue), nullptr);
  EXPECT_EQ(checked_property_types("P", "age", ValueTag::Null, catalogue), nullptr);
  EXPECT_EQ(checked_property_types("Q", "age", ValueTag::Int64, catalogue), nullptr);
  EXPECT_EQ(checked_property_types("P", "age", ValueTag::Int64, catalogue), &catalogue["P"]);

  SchemaDefinition schema;
  NodeSchemaDefinition& p = schema.node_schemas["P"];
  p.primary_key = "code";
  // A property counts as declared through the primary key, through membership in a composite
  // unique constraint or through a field type; each of the three names below takes one of these
  // routes.
  p.unique = std::vector<TextList>{{"first", "last"}};
  p.field_types["rows"] = "list<int>";
  for (std::string_view name : {"code", "last", "rows"})
    EXPECT_TRUE(schema_declares_property("P", name, &schema)) << name;
  // Names are compared with their case, and a null schema declares nothing.
  EXPECT_FALSE(schema_declares_property("P", "Code", &schema));
  EXPECT_FALSE(schema_declares_property("Q", "code", &schema));
  EXPECT_FALSE(schema_declares_property("P", "code", nullptr));
}

TEST(NameSuggestionTest, DistanceLimitAndTies) {
  const std::vector<std::string> top{"nodes", "connections"};
  EXPECT_EQ(cypher::suggest_closest_name("node", top), " Did you mean 'nodes'?");
  // Distance ignores case but the exact-match test does not: Nodes gets a suggestion, while nodes
  // is already right and gets an empty text.
  EXPECT_EQ(cypher::suggest_closest_name("Nodes", top), " Did you mean 'nodes'?");
  EXPECT_EQ(cypher::suggest_closest_name("nodes", top), "");
  EXPECT_EQ(cypher::suggest_closest_name("Person", top), "");
  // Two edits away from nodes is too far for this short name, while node, one edit away, is
  // accepted.
  EXPECT_EQ(cypher::suggest_closest_name("nod", top), "");
  EXPECT_EQ(cypher::suggest_closest_name("requried", {"required"}), " Did you mean 'required'?");
  // Both candidates are one edit away, and the earlier one wins.
  EXPECT_EQ(cypher::suggest_closest_name("ab", {"xb", "ay"}), " Did you mean 'xb'?");
  // From an empty name, c needs one insertion and ab needs two, so the later but closer candidate
  // wins; c then beats d by coming first.
  EXPECT_EQ(cypher::suggest_closest_name("", {"ab", "c", "d"}), " Did you mean 'c'?");
  EXPECT_EQ(cypher::suggest_closest_name("", {"ab"}), "");
  EXPECT_EQ(cypher::suggest_closest_name("x", {}), "");
  // The full lower-case mapping of the whole text: the capital dotted I becomes i and a
  // combining dot, and a final capital sigma becomes the final small sigma, so the candidate
  // that differs only in case wins over the one the one-to-one mapping would pick.
  EXPECT_EQ(cypher::suggest_closest_name("\u0130", {"i", "i\u0307"}), " Did you mean 'i\u0307'?");
  EXPECT_EQ(cypher::suggest_closest_name("\u039f\u0394\u039f\u03a3",
                                         {"\u03bf\u03b4\u03bf\u03c3", "\u03bf\u03b4\u03bf\u03c2"}),
            " Did you mean '\u03bf\u03b4\u03bf\u03c2'?");
  EXPECT_EQ(cypher::suggest_closest_name("STRASSE", {"strasse"}), " Did you mean 'strasse'?");
}

TEST(SchemaParseTest, AcceptedFormsAndQuotedNames) {
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(join_quoted_names({}), "");
  EXPECT_EQ(join_quoted_names(std::span(three).first(1)), "'a'");
  EXPECT_EQ(join_quoted_names(std::span(three).first(2)), "'a' and 'b'");
  EXPECT_EQ(join_quoted_names(three), "'a', 'b' and 'c'");

  auto parse = [](Value v) { return schema_definition_from_dict(v); };
  // std::get throws if the parse succeeded, so a wrongly accepted schema fails the test here.
  auto err = [&](Value v) { return std::get<SchemaParseError>(parse(std::move(v))); };
  const SchemaParseError not_map = err(Value::list(std::vector<Value>{}));
  EXPECT_EQ(not_map.kind, SchemaParseError::Kind::WrongType);
  EXPECT_EQ(not_map.message,
            "schema must be a dictionary with 'nodes' and/or 'connections' keys, got List");
  const SchemaParseError edges = err(Value::map({{"edges", Value::list(std::vector<Value>{})}}));
  EXPECT_EQ(edges.message, "Unknown top-level schema key 'edges'. Expected 'nodes' and 'connections'.");

  // Wraps one setting of node type T in the nested maps the parser expects, so each case below
  // states just the key and its value.
  auto node = [](std::string_view key, Value v) {
    return Value::map({{"nodes", Value::map({{"T", Value::map({{std::string(key), std::move(v)}})}})}});
  };
  const TextList tuple_email{"email"};
  // A bare string, a list of strings and a list of lists all come out as one constraint on the
  // single property email.
  for (Value form : {Value::string("email"), Value::list({Value::string("email")}),
                     Value::list({Value::list({Value::string("email")})})}) {
    SchemaDefinition s = std::get<SchemaDefinition>(parse(node("unique", form)));
    EXPECT_EQ(*s.node_schemas.at("T").unique, std::vector<TextList>{tuple_email});
  }
  // An empty string is still one property name and gives one constraint, whereas an empty list
  // gives none.
  SchemaDefinition empty_text = std::get<SchemaDefinition>(parse(node("unique", Value::string(""))));
  EXPECT_EQ(*empty_text.node_schemas.at("T").unique, std::vector<TextList>{TextList{""}});
  SchemaDefinition none = std::get<SchemaDefinition>(parse(node("unique", Value::list(std::vector<Value>{}))));
  EXPECT_TRUE(none.node_schemas.at("T").unique->empty());
  // The parser stores the type text as written and does not check it against the vocabulary.
  SchemaDefinition typed =
      std::get<SchemaDefinition>(parse(node("types", Value::map({{"age", Value::string("whatever")}}))));
  EXPECT_EQ(typed.node_schemas.at("T").field_types.at("age"), "whatever");
}

TEST(SchemaKeysTest, KeysSkipIdAndAreSortedOnce) {
  SchemaDefinition s;
  s.node_schemas["B"].primary_key = "id";
  s.node_schemas["B"].unique = std::vector<TextList>{{"id"}, {"a"}, {"a"}};
  s.node_schemas["A"].primary_key = "email";
  s.node_schemas["A"].unique = std::vector<TextList>{{"x", "y"}, {"x"}};
  // The primary key id of B is skipped, yet {"id"} still appears because it is also listed under
  // unique. The repeated {"a"} is merged, and the result is sorted by type and then by properties,
  // so {"x"} comes before {"x", "y"}.
  const std::vector<schema::UniquenessKey> expected{
      {"A", {"email"}}, {"A", {"x"}}, {"A", {"x", "y"}}, {"B", {"a"}}, {"B", {"id"}}};
  EXPECT_EQ(schema::uniqueness_keys(&s), expected);
  EXPECT_TRUE(schema::uniqueness_keys(nullptr).empty());
}

// The table sits on both sides of each boundary: tier 1 starts at 16 types, tier 2 at 201 and tier
// 3 at 5001.
TEST(TypeCountsTest, ScaleTierCountsTopLevelUserTypes) {
  const struct {
    int types;
    int tier;
  } cases[] = {{15, 0}, {16, 1}, {200, 1}, {201, 2}, {5000, 2}, {5001, 3}};
  for (const auto& c : cases) {
    DirGraph g;
    // An entry in the type index is enough for a type to count; no nodes are added.
    for (int i = 0; i < c.types; ++i) type_index_entry(g.type_indices, "T" + std::to_string(i));
    // Subtypes and the engine's own types never count.
    type_index_entry(g.type_indices, "Sub");
    g.parent_types_mut()["Sub"] = "T0";
    type_index_entry(g.type_indices, std::string(kSkillNodeType));
    type_index_entry(g.type_indices, std::string(kRecipeNodeType));
    EXPECT_EQ(user_type_scale(g), c.tier) << c.types;
    // The three extra types are in the index, so the tier above leaves them out by choice and not
    // because they are absent.
    EXPECT_EQ(type_index_entries_all(g.type_indices).size(), static_cast<std::size_t>(c.types + 3));
  }
}

}  // namespace declared_schema_text_test
}  // namespace tovlex
