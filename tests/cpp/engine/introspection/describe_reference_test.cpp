/*
 * Checks the Cypher and fluent API reference texts: the compact overviews, the detailed topics
 * chosen by name or alias, and the errors for unknown names. The describe functions append to the
 * caller's string and report an unknown topic through an optional error, where no value means
 * success. Some tests compare rendered output, while others read the topic tables directly to hold
 * their sizes and layout to the same numbers. Adding or renaming a topic therefore means changing
 * the table, the list in the error message and the counts here together.
 */
#include "engine/introspection/describe_reference.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/introspection/describe_reference_tables.h"

namespace tovlex::introspection {
namespace {

using Names = std::vector<std::string>;

// Renders into a fresh string, so that the result holds exactly one overview and can be compared
// as a whole.
std::string cypher_overview(DescribeSurface surface) {
  std::string out;
  describe_cypher_overview(out, surface);
  return out;
}

std::string fluent_overview(DescribeSurface surface) {
  std::string out;
  describe_fluent_overview(out, surface);
  return out;
}

// Every line but the hint, so that two surfaces can be compared outside it.
std::string without_hint(const std::string& text) {
  // The text must contain a hint line. If none is found, both positions are npos, end + 1 wraps to
  // 0 and the text comes back twice, which no comparison here would accept.
  const std::size_t start = text.find("  <hint>");
  const std::size_t end = text.find('\n', start);
  return text.substr(0, start) + text.substr(end + 1);
}

std::string hint_line(const std::string& text) {
  // The slice keeps the indent and the line feed, as the expected strings do. Without a hint line
  // substr would throw.
  const std::size_t start = text.find("  <hint>");
  return text.substr(start, text.find('\n', start) + 1 - start);
}

// Pairs a surface with the complete hint lines expected from its two overviews.
struct SurfaceHints {
  DescribeSurface surface;
  const char* cypher_hint;
  const char* fluent_hint;
};

TEST(DescribeReferenceTest, SurfacesDifferOnlyInTheHintLine) {
  const SurfaceHints cases[] = {
      {DescribeSurface::Python,
       "  <hint>Use describe(cypher=['MATCH','cluster','spatial',...]) for detailed docs with "
       "examples.</hint>\n",
       "  <hint>Use describe(fluent=['traverse','where','spatial',...]) for detailed docs with "
       "examples.</hint>\n"},
      {DescribeSurface::Cli,
       "  <hint>Use tovlex describe GRAPH --cypher-topics MATCH,cluster,spatial for detailed docs "
       "with examples.</hint>\n",
       "  <hint>Use tovlex describe GRAPH --fluent-topics traverse,where,spatial for detailed docs "
       "with examples.</hint>\n"},
      {DescribeSurface::Mcp,
       "  <hint>Use graph_overview(cypher=['MATCH','cluster','spatial',...]) for detailed docs "
       "with examples.</hint>\n",
       "  <hint>Use graph_overview(fluent=['traverse','where','spatial',...]) for detailed docs "
       "with examples.</hint>\n"},
  };
  // The Python text without its hint serves as the base. Comparing the other surfaces with it
  // catches wording that varies by surface outside the hint.
  const std::string cypher_base = without_hint(cypher_overview(DescribeSurface::Python));
  const std::string fluent_base = without_hint(fluent_overview(DescribeSurface::Python));
  for (const SurfaceHints& c : cases) {
    const std::string cypher = cypher_overview(c.surface);
    const std::string fluent = fluent_overview(c.surface);
    EXPECT_EQ(hint_line(cypher), c.cypher_hint);
    EXPECT_EQ(hint_line(fluent), c.fluent_hint);
    EXPECT_EQ(without_hint(cypher), cypher_base);
    EXPECT_EQ(without_hint(fluent), fluent_base);
    EXPECT_TRUE(cypher.ends_with("</hint>\n</cypher>\n"));
    EXPECT_TRUE(fluent.ends_with("</hint>\n</fluent_api>\n"));
  }
}

TEST(DescribeReferenceTest, SurfaceCodesAboveTwoAreTheMcpServer) {
  EXPECT_EQ(describe_surface_from_code(0), DescribeSurface::Python);
  EXPECT_EQ(describe_surface_from_code(1), DescribeSurface::Cli);
  EXPECT_EQ(describe_surface_from_code(2), DescribeSurface::Mcp);
  // A code beyond the three known ones is not rejected but maps to the same surface as 2.
  EXPECT_EQ(describe_surface_from_code(7), DescribeSurface::Mcp);
}

TEST(DescribeReferenceTest, AppendsBehindWhatTheBufferHolds) {
  std::string out = "<prefix/>\n";
  describe_cypher_overview(out, DescribeSurface::Python);
  // The second call must neither clear the string nor skip text that is already there, so two full
  // copies follow the prefix.
  describe_cypher_overview(out, DescribeSurface::Python);
  const std::string one = cypher_overview(DescribeSurface::Python);
  EXPECT_EQ(out, "<prefix/>\n" + one + one);

  // The detailed form appends too: the root element follows "kept" directly, with no line feed put
  // in between.
  std::string topics = "kept";
  ASSERT_EQ(describe_reference_fluent(topics, Names{"where"}, DescribeSurface::Python),
            std::nullopt);
  EXPECT_TRUE(topics.starts_with("kept<fluent_api>\n  <selection>\n"));
  EXPECT_TRUE(topics.ends_with("  </selection>\n</fluent_api>\n"));
}

TEST(DescribeReferenceTest, EmptyTopicListsGiveTheCompactForms) {
  for (DescribeSurface surface :
       {DescribeSurface::Python, DescribeSurface::Cli, DescribeSurface::Mcp}) {
    std::string cypher;
    // An empty list is not an error and gives no empty root element; it selects the same text as
    // the overview function.
    ASSERT_EQ(describe_reference_cypher(cypher, {}, surface), std::nullopt);
    EXPECT_EQ(cypher, cypher_overview(surface));
    std::string fluent;
    ASSERT_EQ(describe_reference_fluent(fluent, {}, surface), std::nullopt);
    EXPECT_EQ(fluent, fluent_overview(surface));
  }
}

// One lookup to try: the name as a caller would write it, and the element that must come first
// inside the root.
struct TopicCase {
  const char* name;
  const char* element;  // the start tag's name (and attribute, for the semantic-layer topics)
};

TEST(DescribeReferenceTest, CypherTopicNamesAndAliasesSelectTheirBodies) {
  // Names match in any letter case, and some topics have several spellings: with a space, with an
  // underscore or run together. An alias such as OFFSET or "remove" yields the element of its main
  // topic, not one of its own.
  const TopicCase cases[] = {
      {"MATCH", "MATCH"},
      {"match", "MATCH"},
      {"MaTcH", "MATCH"},
      {"order by", "ORDER_BY"},
      {"ORDER_BY", "ORDER_BY"},
      {"orderby", "ORDER_BY"},
      {"OFFSET", "ORDER_BY"},
      {"call {}", "CALL_SUBQUERY"},
      {"CALL { }", "CALL_SUBQUERY"},
      {"callsubquery", "CALL_SUBQUERY"},
      {"remove", "DELETE"},
      {"nodetach delete", "DELETE"},
      {"NODETACH_DELETE", "DELETE"},
      // Full upper-casing: the ligature "ﬁ" becomes "FI".
      {"\xEF\xAC\x81lter", "FILTER"},
      {"operators", "operators"},
      {"FUNCTIONS", "functions"},
      {"kcore", "k_core"},
      {"CORENESS", "k_core"},
      {"labelpropagation", "label_propagation"},
      {"connectedcomponents", "connected_components"},
      {"clusteringcoefficient", "clustering_coefficient"},
      {"cycle_2step", "cycle_2step"},
      {"Parallel_Edges", "parallel_edges"},
      {"ontology", "topic name=\"ontology\""},
      {"NODE_SEMANTIC", "topic name=\"node_semantic\""},
      {"relationship_semantic", "topic name=\"relationship_semantic\""},
  };
  for (const TopicCase& c : cases) {
    std::string out;
    ASSERT_EQ(describe_reference_cypher(out, Names{c.name}, DescribeSurface::Python),
              std::nullopt)
        << c.name;
    const std::string expected_start = std::string("<cypher>\n  <") + c.element + ">\n";
    EXPECT_TRUE(out.starts_with(expected_start)) << c.name << "\n" << out.substr(0, 80);
    // The closing tag is checked only by its end, because some expected elements carry an
    // attribute that a closing tag would not repeat.
    EXPECT_TRUE(out.ends_with(">\n</cypher>\n")) << c.name;
  }
}

// Each name of the unknown-topic message must select a topic, and every topic must be named.
TEST(DescribeReferenceTest, EveryListedCypherTopicResolvesAndNoneIsMissing) {
  std::string error;
  {
    std::string out;
    // value() throws if the bogus name is accepted, so the test cannot go on with an empty
    // message.
    error = describe_reference_cypher(out, Names{"nope"}, DescribeSurface::Python).value();
  }
  const std::string prefix = "Unknown Cypher topic 'nope'. Available: ";
  ASSERT_TRUE(error.starts_with(prefix));
  std::vector<std::string> listed;
  // Splits the list at ", ". The last name has no comma after it, so its end is the message's end
  // and pos then lands two past it, which stops the loop. Using <= means that a trailing separator
  // would give an empty name, which fails the lookup below, rather than going unseen.
  for (std::size_t pos = prefix.size(); pos <= error.size();) {
    std::size_t comma = error.find(", ", pos);
    if (comma == std::string::npos) comma = error.size();
    listed.push_back(error.substr(pos, comma - pos));
    pos = comma + 2;
  }
  EXPECT_EQ(listed.size(), 55u);  // 52 topics, with OFFSET, NODETACH DELETE and REMOVE as aliases
  // Aliases render the same text as their main topic, so the set folds them together: 55 names
  // minus 3 aliases leave 52 distinct texts.
  std::set<std::string> bodies;
  for (const std::string& name : listed) {
    std::string out;
    ASSERT_EQ(describe_reference_cypher(out, Names{name}, DescribeSurface::Python), std::nullopt)
        << name;
    bodies.insert(out);
  }
  EXPECT_EQ(bodies.size(), 52u);
  // The three tables must add up to the same number. A topic that is in a table but not in the
  // message would make the two counts differ.
  std::size_t topics = reference::cypher_clause_topics().size() +
                       reference::cypher_expression_topics().size() +
                       reference::cypher_procedure_topics().size();
  EXPECT_EQ(topics, 52u);
}

TEST(DescribeReferenceTest, UnknownCypherTopicsStopTheCallAtTheFirstOne) {
  // Matching is strict about spaces: outer ones are not trimmed, a double one is not collapsed,
  // and "CALL{}" is unknown although "call {}" works. "DETACH DELETE" is not a name either, unlike
  // "NODETACH DELETE".
  const char* unknown[] = {" match", "MATCH ", "DETACH DELETE", "ORDER  BY",
                           "local_clustering_coefficient", "", "CALL{}"};
  for (const char* name : unknown) {
    std::string out;
    const std::optional<std::string> error =
        describe_reference_cypher(out, Names{"MATCH", name, "WHERE"}, DescribeSurface::Python);
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_TRUE(error->starts_with(std::string("Unknown Cypher topic '") + name +
                                   "'. Available: MATCH, WHERE, FILTER,"))
        << *error;
    EXPECT_TRUE(error->ends_with(", ontology, node_semantic, relationship_semantic"));
    // Topics are rendered as they are reached. MATCH is already in the string when the unknown
    // name stops the call, WHERE is never reached, and the root element stays open, so a caller
    // must not use the string after an error.
    EXPECT_NE(out.find("<MATCH>"), std::string::npos);
    EXPECT_EQ(out.find("<WHERE>"), std::string::npos) << name;
    EXPECT_EQ(out.find("</cypher>"), std::string::npos);
  }
}

TEST(DescribeReferenceTest, RepeatedAndAliasedTopicsAppendTheirBodyEachTime) {
  std::string out;
  // OFFSET and "order by" name the same topic. Its body is written once per request and in request
  // order, with no removal of duplicates.
  ASSERT_EQ(describe_reference_cypher(out, Names{"OFFSET", "order by", "match"},
                                      DescribeSurface::Cli),
            std::nullopt);
  const std::size_t first = out.find("  <ORDER_BY>\n");
  const std::size_t second = out.find("  <ORDER_BY>\n", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(second, out.find("  <MATCH>\n"));
  // The detailed topics carry no hint, whatever the surface.
  EXPECT_EQ(out.find("<hint>"), std::string::npos);
}

TEST(DescribeReferenceTest, FluentTopicNamesAndAliasesSelectTheirBlocks) {
  // The element often differs from the name asked for, as with "Where" giving selection or
  // "search" giving vectors. Together the cases reach each of the 18 blocks counted below.
  const TopicCase cases[] = {
      {"SELECT", "selection"},     {"Where", "selection"},      {"filtering", "selection"},
      {"traversal", "traversal"},  {"COMPARISON", "compare"},   {"collect", "retrieval"},
      {"calculate", "statistics"}, {"graph_algorithms", "algorithms"},
      {"search", "vectors"},       {"EMBEDDINGS", "vectors"},   {"update", "mutation"},
      {"data_loading", "loading"}, {"persistence", "export"},   {"set_ops", "set_ops"},
      {"Subgraph", "subgraph"},    {"schema", "schema"},        {"TRANSACTIONS", "transactions"},
      {"timeseries", "timeseries"}, {"spatial", "spatial"},     {"temporal", "temporal"},
      {"indexes", "indexes"},
  };
  for (const TopicCase& c : cases) {
    std::string out;
    ASSERT_EQ(describe_reference_fluent(out, Names{c.name}, DescribeSurface::Mcp), std::nullopt)
        << c.name;
    EXPECT_TRUE(out.starts_with(std::string("<fluent_api>\n  <") + c.element + ">\n")) << c.name;
    EXPECT_TRUE(out.ends_with(std::string("  </") + c.element + ">\n</fluent_api>\n")) << c.name;
  }
  EXPECT_EQ(reference::fluent_topics().size(), 18u);
}

TEST(DescribeReferenceTest, UnknownFluentTopicStopsAtOnceAndQuotesTheNameAsGiven) {
  // "Nope" keeps its capital in the message: letter case is ignored for the lookup, but the
  // caller's spelling is quoted.
  const char* unknown[] = {"nope", " where", "Nope", "select "};
  for (const char* name : unknown) {
    std::string out;
    const std::optional<std::string> error =
        describe_reference_fluent(out, Names{"where", name, "traverse"}, DescribeSurface::Python);
    ASSERT_TRUE(error.has_value()) << name;
    // The message lists 19 names for 18 blocks, because select and where both lead to the
    // selection block.
    EXPECT_EQ(*error, std::string("Unknown fluent API topic '") + name +
                          "'. Available: select, where, traverse, compare, spatial, temporal, "
                          "retrieval, statistics, algorithms, vectors, timeseries, mutation, "
                          "loading, export, indexes, set_ops, subgraph, schema, transactions");
    EXPECT_EQ(out.find("<traversal>"), std::string::npos);
    EXPECT_EQ(out.find("</fluent_api>"), std::string::npos);
  }
}

// Every element stands on its own line, indented two spaces per level: a broken indent or a
// missing line feed in one body is caught here.
TEST(DescribeReferenceTest, BodiesAreLaidOutOneElementPerLine) {
  auto check = [](std::string_view body, const std::string& what) {
    // This check also protects the loop. With a line feed at the end, each search for one
    // succeeds; without it, end would be npos, pos would wrap to 0 and the loop would never
    // finish. A failed ASSERT leaves only the lambda, so the other bodies are still checked.
    ASSERT_TRUE(body.ends_with(">\n")) << what;
    std::size_t pos = 0;
    while (pos < body.size()) {
      const std::size_t end = body.find('\n', pos);
      const std::string_view line = body.substr(pos, end - pos);
      // A line that is empty or holds nothing but spaces gives npos, which is reported separately
      // because an indent number would say little.
      const std::size_t indent = line.find_first_not_of(' ');
      EXPECT_EQ(indent % 2, 0u) << what << ": " << line;
      EXPECT_NE(indent, std::string_view::npos) << what << ": empty line";
      pos = end + 1;
    }
  };
  for (auto topics : {reference::cypher_clause_topics(), reference::cypher_expression_topics(),
                      reference::cypher_procedure_topics(), reference::fluent_topics()})
    for (const reference::ReferenceTopic& topic : topics) {
      // The first key labels the failure, so a broken body can be found in its table.
      check(topic.body, std::string(topic.keys[0]));
      EXPECT_TRUE(topic.body.starts_with("  <")) << topic.keys[0];
    }
  check(reference::cypher_overview_body(), "cypher overview");
  check(reference::fluent_overview_body(), "fluent overview");
}

}  // namespace
}  // namespace tovlex::introspection
