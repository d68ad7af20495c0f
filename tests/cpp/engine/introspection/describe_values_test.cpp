/*
 * Checks the small text builders behind the graph description (values, shapes, type tokens, hints
 * and literals) and then the blocks assembled for a whole graph. Most of the value tests are
 * tables of input and expected text, with cases placed on both sides of a limit. The block tests
 * change one graph step by step and render it again, so the order of their statements matters. The
 * block functions append to the string, which is why it is cleared between renderings.
 */
#include "engine/introspection/describe_values.h"

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/introspection/describe_blocks.h"
#include "engine/introspection/describe_type_detail.h"

namespace tovlex::introspection {
namespace {

TEST(DescribeValuesTest, DisplayTextsByKind) {
  const Date jan31 = *Date::from_civil(2024, 1, 31);
  struct Case {
    // One value, the length limit to apply, and the text expected. A limit of nullopt means that
    // nothing is cut.
    Value value;
    std::optional<std::uint64_t> truncate;
    std::string text;
  };
  // One character over the limit of 40 and exactly at it: the first is cut to 37 letters plus
  // three dots, the second stays whole.
  const std::string forty_one(41, 'a');
  const std::string forty(40, 'b');
  // Two-byte characters: a cut may not split one.
  std::string accented;
  for (int i = 0; i < 10; ++i) accented += "\xC3\xA6";
  // The dots count towards the limit, so "abcde" at 4 becomes "a...". Limits 3 and 0 leave no room
  // for text beside the dots, and the string stays whole. The limit counts characters, not bytes:
  // the ten accented letters at 5 keep two, which are four bytes. A list is not cut even at 2.
  // Whole floats print without a fraction or exponent, and a timestamp shows milliseconds when
  // there is a part of a second.
  const Case cases[] = {
      {Value::unique_id(7), 40, "7"},
      {Value::int64(-12), 40, "-12"},
      {Value::float64(1.0), 40, "1"},
      {Value::float64(0.1), 40, "0.1"},
      {Value::float64(1e21), 40, "1000000000000000000000"},
      {Value::boolean(false), 40, "false"},
      {Value::null(), 40, ""},
      {Value::point(59.9, 10.75), 40, "(59.9,10.75)"},
      {Value::node_ref(7), 40, "node#7"},
      {Value::duration(1, 2, 30), 40, "dur(M=1,D=2,S=30)"},
      {Value::date_time(jan31), 40, "2024-01-31"},
      {Value::timestamp(jan31, 36000, 0), 40, "2024-01-31 10:00:00"},
      {Value::timestamp(jan31, 36000, 500'000'000), 40, "2024-01-31 10:00:00.500"},
      {Value::string(forty_one), 40, std::string(37, 'a') + "..."},
      {Value::string(forty), 40, forty},
      {Value::string(forty_one), std::nullopt, forty_one},
      {Value::string(forty_one), 3, forty_one},
      {Value::string(forty_one), 0, forty_one},
      {Value::string("abcde"), 4, "a..."},
      {Value::string(accented), 5, "\xC3\xA6\xC3\xA6..."},
      {Value::list({Value::int64(1), Value::string("x")}), 2, "[1, \"x\"]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe_value_text(c.value, c.truncate), c.text) << c.text;
}

TEST(DescribeValuesTest, DistinctTextsDropRepeatsAfterCutting) {
  // The two strings differ only after the 37 characters that a limit of 40 keeps. Cut, they are
  // the same text and one remains; uncut, both stay in input order. Removing repeats before
  // cutting would list the same text twice.
  const std::string a = std::string(37, 'x') + "aaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = std::string(37, 'x') + "bbbbbbbbbbbbbbbbbbbbbbb";
  EXPECT_EQ(distinct_value_texts({Value::string(a), Value::string(b)}, 40),
            std::vector<std::string>{std::string(37, 'x') + "..."});
  EXPECT_EQ(distinct_value_texts({Value::string(a), Value::string(b)}, std::nullopt),
            (std::vector<std::string>{a, b}));
}

TEST(DescribeValuesTest, InferredShapes) {
  Value nested = Value::int64(1);
  // Wraps the integer in six lists. The shape names four levels and writes dots for the rest,
  // which bounds the text for deeply nested values.
  for (int i = 0; i < 6; ++i) nested = Value::list({nested});
  // An empty list has no element to infer from, hence the question mark, while an empty map is
  // written with empty braces. A map lists its keys with the shape of each value.
  const std::pair<Value, std::string> cases[] = {
      {Value::list({Value::map({{"a", Value::int64(1)}, {"b", Value::string("x")}})}),
       "list<map{a: integer, b: string}>"},
      {Value::list(std::vector<Value>{}), "list<?>"},
      {Value::map(std::vector<PropEntry>{}), "map{}"},
      {nested, "list<list<list<list<...>>>>"},
      {Value::float64(2.5), "float"},
  };
  for (const auto& [value, shape] : cases) EXPECT_EQ(infer_value_shape(value), shape) << shape;
}

TEST(DescribeValuesTest, InventoryTokens) {
  // The fields are set by position: time series, location, geometry, embeddings. The printed order
  // is different, with geo before loc, so a change in the field order would silently alter these
  // cases.
  TypeCapabilities all{true, true, true, true};
  TypeCapabilities ts_vec{true, false, false, true};
  TypeCapabilities loc_vec{false, true, false, true};
  struct Case {
    std::string name;
    std::uint64_t nodes, props;
    TypeCapabilities caps;
    std::string token;
  };
  // The first code grades the node count and the second the property count. The cases sit at the
  // steps: 9 nodes give vs and 10 give s, 999 give m and 1000 give l; 3 properties give vl and 4
  // give l, 15 give m and 16 give h. Capability tags follow, and the type name is escaped.
  const Case cases[] = {
      {"Name", 9, 3, {}, "Name[vs,vl]"},
      {"Name", 10, 4, {}, "Name[s,l]"},
      {"Name", 999, 15, {}, "Name[m,m]"},
      {"Name", 1000, 16, {}, "Name[l,h]"},
      {"Name", 10000, 31, ts_vec, "Name[vl,vh,ts,vec]"},
      {"Name", 0, 0, all, "Name[vs,vl,ts,geo,loc,vec]"},
      {"A<B", 1, 1, loc_vec, "A&lt;B[vs,vl,loc,vec]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(type_inventory_token(c.name, c.nodes, c.props, c.caps), c.token) << c.token;
}

TEST(DescribeValuesTest, ChildCapabilitiesReachTheParentOnly) {
  CapabilityMap caps;
  caps["Top"] = {};
  caps["Mid"] = {};
  caps["Leaf"] = {true, false, false, false};
  caps["Other"] = {false, false, true, false};
  // Leaf's time series reach Mid but not Top, so a capability climbs one level and is not passed
  // on from there. The parent of Other is not in the map and must not be added to it.
  propagate_child_capabilities(caps, {{"Mid", "Top"}, {"Leaf", "Mid"}, {"Other", "Absent"}});
  EXPECT_TRUE(caps["Mid"].timeseries);
  EXPECT_FALSE(caps["Top"].timeseries);
  // Uses contains because indexing with [] would create the very entry whose absence is being
  // checked.
  EXPECT_FALSE(caps.contains("Absent"));
}

TEST(DescribeValuesTest, RetrievalHintLines) {
  // With neither hint there is no line at all, rather than an element with an empty hint. Two
  // hints are joined by a semicolon, node first.
  EXPECT_FALSE(retrieval_hint_line("lexical", std::nullopt, std::nullopt));
  EXPECT_EQ(retrieval_hint_line("lexical", std::nullopt, "rel"), "    <lexical hint=\"rel\"/>\n");
  EXPECT_EQ(retrieval_hint_line("hybrid", "node", "rel"), "    <hybrid hint=\"node; rel\"/>\n");
}

TEST(DescribeValuesTest, EmbeddingTextColumns) {
  // The suffix "_emb" is removed, so "summary_emb" leads to "summary". A name without the
  // underscore, such as "emb", is returned unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"summary_emb", "summary"}, {"_emb", ""}, {"x_emb", "x"}, {"emb", "emb"}, {"title", "title"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(embedding_text_column(in), out) << in;
}

TEST(DescribeValuesTest, ExampleQueryLiterals) {
  // Strings are put in single quotes, with quotes and backslashes escaped by a backslash, so that
  // they can stand in a query. A point is written as a quoted string, while numbers and booleans
  // stay bare.
  const std::pair<Value, std::string> cases[] = {
      {Value::int64(7), "7"},
      {Value::float64(3.0), "3"},
      {Value::string("O'Brien"), "'O\\'Brien'"},
      {Value::string("a\\b"), "'a\\\\b'"},
      {Value::boolean(true), "true"},
      {Value::point(1.5, 2), "'(1.5,2)'"},
  };
  for (const auto& [value, literal] : cases) EXPECT_EQ(example_query_literal(value), literal);
}

TEST(DescribeBlocksTest, CapabilityTagsAndConventionsOrder) {
  EXPECT_EQ(describe_capability_tags({}), "");
  EXPECT_EQ(describe_capability_tags({false, true, false, true}), "loc,vec");
  EXPECT_EQ(describe_capability_tags({true, true, true, true}), "ts,geo,loc,vec");
  std::string out;
  describe_conventions_block(out, {});
  EXPECT_EQ(out, "  <conventions>All nodes have .id and .title</conventions>\n");
  out.clear();
  // The sentence collects what any type has, in a fixed order: location comes first although type
  // A, which has embeddings, precedes B.
  describe_conventions_block(out, {{"A", {false, false, false, true}}, {"B", {false, true, false, false}}});
  EXPECT_EQ(out,
            "  <conventions>All nodes have .id and .title. Some have: location, "
            "embeddings</conventions>\n");
}

std::vector<std::string> hint_tags(const std::string& block) {
  std::vector<std::string> tags;
  std::size_t pos = 0;
  // The pattern is a line feed, four spaces and "<", six characters in all, so pos + 6 is the
  // start of the tag name, which runs to the next space. Deeper elements have more spaces and do
  // not match, and neither does the closing tag of the block, with two.
  while ((pos = block.find("\n    <", pos)) != std::string::npos) {
    pos += 6;
    tags.push_back(block.substr(pos, block.find(' ', pos) - pos));
  }
  return tags;
}

TEST(DescribeBlocksTest, ExtensionsBlockFollowsTheGraph) {
  DirGraph graph;
  std::string out;
  describe_extensions_block(out, graph, DescribeSurface::Python);
  // These hints appear even for an empty graph, and their order is part of the check.
  EXPECT_EQ(hint_tags(out), (std::vector<std::string>{"algorithms", "rules", "cypher", "fluent_api",
                                                      "temporal", "bug_report", "indexing"}));
  EXPECT_TRUE(out.starts_with("  <extensions>\n"));
  EXPECT_TRUE(out.ends_with("  </extensions>\n"));
  // The two fixed texts whose lengths agents' prompts were sized by.
  const auto line_of = [&](std::string_view tag) {
    const std::size_t start = out.find(std::string("    <") + std::string(tag) + " ");
    return out.substr(start, out.find('\n', start) + 1 - start);
  };
  EXPECT_EQ(line_of("algorithms").size(), 421u);
  EXPECT_EQ(line_of("indexing").size(), 538u);
  EXPECT_NE(out.find("describe(cypher=True) for the contract, describe(cypher=['topic']) for "
                     "detailed docs."),
            std::string::npos);

  out.clear();
  describe_extensions_block(out, graph, DescribeSurface::Cli);
  EXPECT_NE(out.find("tovlex describe GRAPH --cypher for the contract, tovlex describe GRAPH "
                     "--cypher-topics topic for detailed docs."),
            std::string::npos);
  EXPECT_NE(out.find("tovlex describe GRAPH --fluent for reference"), std::string::npos);

  // Metadata and a time series configuration are enough to bring in the two extra hints, which go
  // ahead of the fixed ones; no node is added.
  graph.node_type_metadata_mut()["Place"]["Point"] = "String";
  graph.timeseries_configs["Sensor"] = TimeseriesConfig{"day", {}, {}, std::nullopt};
  out.clear();
  describe_extensions_block(out, graph, DescribeSurface::Mcp);
  EXPECT_EQ(hint_tags(out),
            (std::vector<std::string>{"timeseries", "spatial", "algorithms", "rules", "cypher",
                                      "fluent_api", "temporal", "bug_report", "indexing"}));
  EXPECT_NE(out.find("graph_overview(cypher=True)"), std::string::npos);
}

TEST(DescribeBlocksTest, InstructionsByChannel) {
  DirGraph graph;
  EXPECT_FALSE(instructions_for_channel(graph, std::nullopt));
  graph.graph_instructions["ops"] = "ops only";
  std::string out;
  // A text stored for one channel does not appear in the general block.
  describe_instructions_block(out, graph);
  EXPECT_EQ(out, "");
  EXPECT_EQ(instructions_for_channel(graph, "ops"), "ops only");
  EXPECT_FALSE(instructions_for_channel(graph, "other"));
  // From here on a channel without a text of its own falls back to this entry. The lookup returns
  // it raw, while the block escapes it and leaves the apostrophe as it is.
  graph.graph_instructions[""] = "a<b & \"c\" it's";
  EXPECT_EQ(instructions_for_channel(graph, "other"), "a<b & \"c\" it's");
  describe_instructions_block(out, graph);
  EXPECT_EQ(out, "  <instructions>a&lt;b &amp; &quot;c&quot; it's</instructions>\n");
}

TEST(DescribeBlocksTest, OntologyBlockFilteredByIsA) {
  DirGraph graph;
  OntologyStore ontology;
  // The classes form a chain, Employee to Person to Agent, with Company and Project outside it.
  // The relationships cover a lower bound alone, an upper bound alone and no declaration at all.
  ontology.classes["Agent"] = {};
  ontology.classes["Person"].is_a = "Agent";
  ontology.classes["Employee"].is_a = "Person";
  ontology.classes["Employee"].required_properties = {"name", "email"};
  ontology.classes["Employee"].property_types = {{"name", "String"}, {"age", "Int"}};
  ontology.classes["Company"] = {};
  ontology.classes["Project"] = {};
  ontology.relationships["EMPLOYS"].domain = "Company";
  ontology.relationships["EMPLOYS"].range = "Person";
  ontology.relationships["EMPLOYS"].cardinality = CardinalityDecl{1, std::nullopt};
  ontology.relationships["FUNDS"].domain = "Company";
  ontology.relationships["FUNDS"].range = "Project";
  ontology.relationships["FUNDS"].cardinality = CardinalityDecl{std::nullopt, 3};
  ontology.relationships["LOOSE"] = {};
  graph.ontology = Arc<OntologyStore>::make(std::move(ontology));
  // Filtering by Person keeps its ancestor Agent and its descendant Employee as well. EMPLOYS
  // stays because one of its ends is Person, although Company itself is not listed. The counts in
  // the header still describe the whole ontology, 5 and 3.
  const std::vector<std::string> filter{"Person"};
  std::string out;
  describe_ontology_block(out, graph, &filter);
  EXPECT_NE(out.find("  <ontology classes=\"5\" relationships=\"3\" note="), std::string::npos);
  EXPECT_NE(out.find("    <class name=\"Agent\" enforcement=\"advisory\"/>\n"), std::string::npos);
  EXPECT_NE(out.find("    <class name=\"Employee\" is_a=\"Person\" required_properties=\"name, "
                     "email\" property_types=\"age: Int, name: String\" enforcement=\"advisory\"/>"),
            std::string::npos);
  EXPECT_NE(out.find("<class name=\"Person\""), std::string::npos);
  EXPECT_EQ(out.find("<class name=\"Company\""), std::string::npos);
  EXPECT_NE(out.find("    <relationship name=\"EMPLOYS\" from=\"Company\" to=\"Person\" "
                     "cardinality=\"1..\" enforcement=\"advisory\"/>"),
            std::string::npos);
  EXPECT_EQ(out.find("FUNDS"), std::string::npos);
  EXPECT_EQ(out.find("LOOSE"), std::string::npos);
  EXPECT_TRUE(out.ends_with("  </ontology>\n"));

  out.clear();
  // A null filter means everything, so the relationship without ends appears too, with no from, to
  // or cardinality attributes.
  describe_ontology_block(out, graph, nullptr);
  EXPECT_NE(out.find("cardinality=\"..3\""), std::string::npos);
  EXPECT_NE(out.find("<relationship name=\"LOOSE\" enforcement=\"advisory\"/>"), std::string::npos);

  // A filter that matches nothing differs from no filter: the header and its note remain, and the
  // body is empty.
  const std::vector<std::string> none{"Nothing"};
  out.clear();
  describe_ontology_block(out, graph, &none);
  EXPECT_TRUE(out.ends_with("ownership tiering\">\n  </ontology>\n")) << out;
}

}  // namespace
}  // namespace tovlex::introspection
