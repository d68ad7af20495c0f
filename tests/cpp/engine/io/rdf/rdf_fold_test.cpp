/*
 * Checks how RDF statements become graph data in three stages: IRIs are shortened to names through
 * a prefix table, literals are turned into typed values by their datatype, and whole statements
 * are folded into one state. The first two stages are tested alone with tables of cases. The fold
 * tests feed statements one by one into an RdfFoldState and then read back its terms, nodes, edges
 * and names. Statement order matters there, because node numbers, titles and list values follow
 * the order of appearance.
 */
#include "engine/io/rdf/fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/datatypes/value_debug.h"
#include "engine/io/rdf/curie.h"

namespace tovlex::rdf {
namespace {

// Kept as std::string so that the case tables can append local names with +.
const std::string kXsd(kXsdNamespace);
const std::string kEx = "http://example.org/";

// ---- compaction ---------------------------------------------------------------------------

TEST(RdfCurieCompact, NamesByPrefixTable) {
  // With false the table shortens even the rdf:type IRI; the table built with true at the end of
  // this test leaves that IRI whole.
  PrefixTable table = PrefixTable::well_known(false);
  ASSERT_TRUE(add_prefix(table, "ex", kEx));
  ASSERT_TRUE(add_prefix(table, "exdeep", kEx + "deep/"));
  // The DCMI terms namespace is known as dct; a document's other name for it is not taken.
  EXPECT_FALSE(add_prefix(table, "terms", std::string(kDctNamespace)));
  // Neither half of a declaration may be empty. An accepted empty namespace would be a prefix of
  // any IRI.
  EXPECT_FALSE(add_prefix(table, "", "http://default.example/"));
  EXPECT_FALSE(add_prefix(table, "empty", ""));
  // A second prefix for a namespace is refused too, but a second namespace for a prefix is kept.
  EXPECT_FALSE(add_prefix(table, "ex2", kEx));
  // From here two namespaces share the prefix ex, so the cases expect ex__knows from example.org
  // and ex__x from example.net.
  EXPECT_TRUE(add_prefix(table, "ex", "http://example.net/"));

  struct Case {
    std::string iri;
    std::string expected;
  };
  // Without a declared namespace the name is the text after the last '#' or '/', so ns#Thing gives
  // Thing. When that tail is empty, or the IRI has neither character as in urn:isbn:123, the whole
  // IRI is kept, so a name never comes out empty.
  const Case cases[] = {
      {std::string(kRdfTypeIri), "rdf__type"},
      {std::string(kFoafNamespace) + "Person", "foaf__Person"},
      {std::string(kDctNamespace) + "title", "dct__title"},
      {std::string(kDcNamespace) + "title", "dc__title"},
      {kEx + "knows", "ex__knows"},
      // The longest matching namespace wins.
      {kEx + "deep/name", "exdeep__name"},
      {"http://example.net/x", "ex__x"},
      // An IRI equal to a namespace does not match it; it falls back to its own tail.
      {kEx, kEx},
      {"http://undeclared.example/ns#Thing", "Thing"},
      {"http://undeclared.example/path/leaf", "leaf"},
      {"http://undeclared.example/ends/", "http://undeclared.example/ends/"},
      {"urn:isbn:123", "urn:isbn:123"},
  };
  for (const Case& c : cases) EXPECT_EQ(curie::compact(table, c.iri), c.expected) << c.iri;

  const PrefixTable full = PrefixTable::well_known(true);
  EXPECT_EQ(curie::compact(full, std::string(kRdfTypeIri)), kRdfTypeIri);
}

// ---- literal typing -----------------------------------------------------------------------

Value timestamp(std::int32_t y, unsigned m, unsigned d, std::uint32_t seconds,
                std::uint32_t nanos = 0) {
  // The seconds count from midnight UTC, after the offset has been applied: 01:00:00+02:00 on 15
  // January is expected as 14 January with 23 * 3600. The arguments must form a real calendar day,
  // since the result of from_civil is dereferenced directly.
  return Value::timestamp(*Date::from_civil(y, m, d), seconds, nanos);
}
// A day without a time. An offset on an xsd:date does not move the day, so both 2024-01-15-05:00
// and 2024-01-15+09:00 are expected as 15 January.
Value date(std::int32_t y, unsigned m, unsigned d) {
  return Value::date_time(*Date::from_civil(y, m, d));
}

// Text that does not fit its datatype is not an error: it comes back as a string, unchanged down
// to its spaces, so no data is lost. An absent or unknown datatype gives a string as well, even
// for text such as 42.
TEST(RdfLiteralValue, TypesByDatatype) {
  struct Case {
    std::string lexical;
    std::string datatype;
    Value expected;
  };
  // WKT writes longitude first while Value::point takes latitude first, so POINT(10.5 59.9) is
  // expected as point(59.9, 10.5). A leading CRS84 IRI is accepted; a Z point or another shape
  // stays a string.
  const std::string wkt(kWktLiteralIri);
  // One extra leading '+' is tolerated before a signed number, so ++42 gives 42 and +-7 gives -7,
  // but -+7 stays text. An integer one above the int64 maximum also stays text instead of wrapping
  // or losing digits as a float. A decimal becomes an int64 when it is written as a whole number
  // (+2) and a float64 otherwise (4.2).
  const Case cases[] = {
      {"42", kXsd + "integer", Value::int64(42)},
      {"+42", kXsd + "integer", Value::int64(42)},
      {"++42", kXsd + "integer", Value::int64(42)},
      {"-7", kXsd + "long", Value::int64(-7)},
      {"+-7", kXsd + "int", Value::int64(-7)},
      {"-+7", kXsd + "int", Value::string("-+7")},
      {" 7", kXsd + "int", Value::string(" 7")},
      {"4.2", kXsd + "integer", Value::string("4.2")},
      {"9223372036854775808", kXsd + "integer", Value::string("9223372036854775808")},
      {"12", kXsd + "nonNegativeInteger", Value::int64(12)},
      {"12", kXsd + "unsignedByte", Value::int64(12)},
      {"4.2", kXsd + "decimal", Value::float64(4.2)},
      {"+2", kXsd + "decimal", Value::int64(2)},
      {"+1.75", kXsd + "decimal", Value::float64(1.75)},
      {"1.2.3", kXsd + "decimal", Value::string("1.2.3")},
      {"2.5e3", kXsd + "double", Value::float64(2500.0)},
      {"-INF", kXsd + "float", Value::float64(-std::numeric_limits<double>::infinity())},
      {"abc", kXsd + "double", Value::string("abc")},
      {"true", kXsd + "boolean", Value::boolean(true)},
      {"1", kXsd + "boolean", Value::boolean(true)},
      {"0", kXsd + "boolean", Value::boolean(false)},
      {"True", kXsd + "boolean", Value::string("True")},
      {"2024-01-15", kXsd + "date", date(2024, 1, 15)},
      {"2024-01-15Z", kXsd + "date", date(2024, 1, 15)},
      {"2024-01-15-05:00", kXsd + "date", date(2024, 1, 15)},
      {"2024-01-15+09:00", kXsd + "date", date(2024, 1, 15)},
      {"2024-02-30", kXsd + "date", Value::string("2024-02-30")},
      {"2024-01-15T10:00:00+02:00", kXsd + "dateTime", timestamp(2024, 1, 15, 8 * 3600)},
      {"2024-01-15T01:00:00+02:00", kXsd + "dateTime", timestamp(2024, 1, 14, 23 * 3600)},
      {"2024-01-15T10:00:00Z", kXsd + "dateTime", timestamp(2024, 1, 15, 10 * 3600)},
      {"2024-01-15T10:00:00.25-01:30", kXsd + "dateTime",
       timestamp(2024, 1, 15, 11 * 3600 + 30 * 60, 250'000'000)},
      {"2024-01-15T10:00:00", kXsd + "dateTime", timestamp(2024, 1, 15, 10 * 3600)},
      {"2024-01-15", kXsd + "dateTime", date(2024, 1, 15)},
      {"2024-01-15 later", kXsd + "dateTime", date(2024, 1, 15)},
      {"15 Jan 2024", kXsd + "dateTime", Value::string("15 Jan 2024")},
      {"POINT(10.5 59.9)", wkt, Value::point(59.9, 10.5)},
      {"  point ( 10.5   59.9 ) ", wkt, Value::point(59.9, 10.5)},
      {"<http://www.opengis.net/def/crs/OGC/1.3/CRS84> POINT(1 2)", wkt, Value::point(2, 1)},
      {"POINT Z(1 2 3)", wkt, Value::string("POINT Z(1 2 3)")},
      {"LINESTRING(1 2, 3 4)", wkt, Value::string("LINESTRING(1 2, 3 4)")},
      {"POINT(a b)", wkt, Value::string("POINT(a b)")},
      {"42", "", Value::string("42")},
      {"42", kXsd + "string", Value::string("42")},
      {"42", std::string(kRdfLangStringIri), Value::string("42")},
      {"42", "http://example.org/myInteger", Value::string("42")},
  };
  for (const Case& c : cases) {
    const Value got = literal_value(c.lexical, c.datatype);
    // The tag is compared separately so that a number of the wrong kind, such as an int64 in place
    // of a float64, fails no matter how == treats mixed numbers.
    EXPECT_EQ(got.tag(), c.expected.tag()) << c.lexical << " ^^ " << c.datatype << " gave "
                                           << value_debug_text(got);
    EXPECT_EQ(got, c.expected) << c.lexical << " ^^ " << c.datatype << " gave "
                               << value_debug_text(got);
  }
}

// ---- fold ---------------------------------------------------------------------------------

RdfSubject named(const std::string& iri) { return {RdfSubject::Kind::Named, iri}; }
// A resource has neither language nor datatype, so the last two fields stay empty.
RdfObject resource(const std::string& iri) { return {RdfObject::Kind::Named, iri, {}, {}}; }
RdfObject literal(const std::string& text, const std::string& language = {},
                  const std::string& datatype = {}) {
  // With both defaults the literal is plain: it carries no tag for the language filter and folds
  // to a string.
  return {RdfObject::Kind::Literal, text, language, datatype};
}

// Nodes hold their types as indexes into state.names; this turns them back into text in stored
// order, so tests can check order and duplicates.
std::vector<std::string> type_names(const RdfFoldState& state, std::uint32_t node) {
  std::vector<std::string> out;
  for (std::uint32_t t : state.nodes[node].types) out.push_back(state.names[t]);
  return out;
}

// Gives null when the node lacks the property. Tests that dereference the result therefore also
// assert that the property exists. The pointer must not be used after the state is gone.
const Value* property(RdfFoldState& state, std::uint32_t node, const std::string& name) {
  return state.nodes[node].property(state.name_index(name));
}

// Node numbers are given out on first sight, the subject before the object of the same statement:
// a is 0, b is 1, c is 2, and the two blank nodes are 3 and 4.
TEST(RdfFold, TypesEdgesAndNodesByFirstAppearance) {
  RdfFoldState state;
  ASSERT_TRUE(add_prefix(state.prefixes, "ex", kEx));
  const RdfLoadOptions options;
  const std::string type(kRdfTypeIri);
  const std::string person = std::string(kFoafNamespace) + "Person";
  const std::string schema_person = std::string(kSchemaNamespace) + "Person";
  fold_statement(state, named(kEx + "a"), type, resource(person), options);
  fold_statement(state, named(kEx + "a"), kEx + "knows", resource(kEx + "b"), options);
  fold_statement(state, named(kEx + "a"), type, resource(schema_person), options);
  // Repeats the first type statement. Types are kept once per node, so the list checked below
  // still has two entries, unlike edges, which do repeat.
  fold_statement(state, named(kEx + "a"), type, resource(person), options);
  // A literal rdf:type object is dropped, but its subject is a node all the same.
  fold_statement(state, named(kEx + "c"), type, literal("Person"), options);
  // Blank nodes are keyed with "_:" in front of their label, which keeps them apart from named
  // IRIs in the same term table.
  fold_statement(state, {RdfSubject::Kind::Blank, "x1"}, kEx + "knows",
                 {RdfObject::Kind::Blank, "x2", {}, {}}, options);
  fold_statement(state, named(kEx + "a"), kEx + "knows", resource(kEx + "b"), options);

  ASSERT_EQ(state.terms.size(), 5u);
  EXPECT_EQ(state.terms.key(0), kEx + "a");
  EXPECT_EQ(state.terms.key(1), kEx + "b");
  EXPECT_EQ(state.terms.key(2), kEx + "c");
  EXPECT_EQ(state.terms.key(3), "_:x1");
  EXPECT_EQ(state.terms.key(4), "_:x2");
  // The classes named as types are not resources of the graph.
  EXPECT_FALSE(state.terms.find(person));

  EXPECT_EQ(type_names(state, 0), (std::vector<std::string>{"foaf__Person", "schema__Person"}));
  EXPECT_TRUE(type_names(state, 1).empty());
  EXPECT_TRUE(type_names(state, 2).empty());
  ASSERT_EQ(state.edges.size(), 3u);
  EXPECT_EQ(state.edges[0].source, 0u);
  EXPECT_EQ(state.edges[0].target, 1u);
  EXPECT_EQ(state.names[state.edges[0].type], "ex__knows");
  EXPECT_EQ(state.edges[1].source, 3u);
  EXPECT_EQ(state.edges[1].target, 4u);
  // A repeated statement is a parallel edge.
  EXPECT_EQ(state.edges[2].source, 0u);
  EXPECT_EQ(state.edges[2].target, 1u);
}

TEST(RdfFold, LiteralsBecomeTitlesAndProperties) {
  const std::string label(kRdfsLabelIri);
  const std::string name = std::string(kFoafNamespace) + "name";
  const std::string s = kEx + "s";
  // Folds the same seven statements into a fresh state for each set of options, so differences in
  // the results come from the options alone. No ex prefix is declared, which is why the property
  // kEx + "n" is later found as plain "n".
  auto fold_all = [&](const RdfLoadOptions& options) {
    RdfFoldState state;
    fold_statement(state, named(s), label, literal("Tagged de", "de"), options);
    fold_statement(state, named(s), label, literal("First"), options);
    fold_statement(state, named(s), label, literal("Second"), options);
    fold_statement(state, named(s), name, literal("Ann", "en"), options);
    fold_statement(state, named(s), name, literal("Anna", "de"), options);
    fold_statement(state, named(s), name, literal("Ann"), options);
    fold_statement(state, named(s), kEx + "n", literal("1", "", kXsd + "integer"), options);
    return state;
  };

  {
    RdfFoldState state = fold_all(RdfLoadOptions{});
    // Without a language set no literal is filtered, and the first label wins whether tagged or
    // not; the later First and Second do not replace it.
    EXPECT_EQ(state.nodes[0].title, Value::string("Tagged de"));
    // Three literals make a List in file order; equal values are kept.
    EXPECT_EQ(*property(state, 0, "foaf__name"),
              Value::list({Value::string("Ann"), Value::string("Anna"), Value::string("Ann")}));
    EXPECT_EQ(*property(state, 0, "n"), Value::int64(1));
    // Label literals never become properties.
    EXPECT_EQ(property(state, 0, "rdfs__label"), nullptr);
  }
  {
    RdfLoadOptions options;
    // Untagged literals pass any language set. Of the labels, the German one is dropped and First
    // becomes the title; of the three names, Anna is dropped and the two Ann values remain.
    options.languages = std::vector<std::string>{"en"};
    RdfFoldState state = fold_all(options);
    EXPECT_EQ(state.nodes[0].title, Value::string("First"));
    EXPECT_EQ(*property(state, 0, "foaf__name"),
              Value::list({Value::string("Ann"), Value::string("Ann")}));
  }
  {
    // An empty language set drops every tagged literal, labels included.
    RdfLoadOptions options;
    options.languages = std::vector<std::string>{};
    // Setting label predicates replaces the default instead of adding to it: foaf:name now feeds
    // the title, and rdfs:label becomes an ordinary property. Only the untagged Ann survives the
    // empty language set.
    options.label_predicates = {name};
    RdfFoldState state = fold_all(options);
    EXPECT_EQ(state.nodes[0].title, Value::string("Ann"));
    EXPECT_EQ(*property(state, 0, "rdfs__label"),
              Value::list({Value::string("First"), Value::string("Second")}));
    EXPECT_EQ(property(state, 0, "foaf__name"), nullptr);
  }
}

// A name is fixed when its statement is folded. The same predicate therefore ends up as two
// properties, p before the declaration and ex__p after it, and the values are not merged into a
// list.
TEST(RdfFold, PrefixAddedLaterRenamesOnlyLaterStatements) {
  RdfFoldState state;
  const RdfLoadOptions options;
  fold_statement(state, named(kEx + "a"), kEx + "p", literal("1"), options);
  ASSERT_TRUE(add_prefix(state.prefixes, "ex", kEx));
  fold_statement(state, named(kEx + "a"), kEx + "p", literal("2"), options);
  EXPECT_EQ(*property(state, 0, "p"), Value::string("1"));
  EXPECT_EQ(*property(state, 0, "ex__p"), Value::string("2"));
}

}  // namespace
}  // namespace tovlex::rdf
