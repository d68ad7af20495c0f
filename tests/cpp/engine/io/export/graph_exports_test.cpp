/*
 * Runs the GraphML, GEXF and D3 JSON exports on small and large graphs and checks their text by
 * counting and finding fragments. The ring tests cover exports limited to a list of node indices;
 * the large graph covers delivery through a sink, which must yield the same bytes as the returned
 * string; the last test covers text that XML cannot hold. The graphs are built by running
 * statements through the session, and node indices follow creation order.
 */
#include "engine/io/export/graph_exports.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"

namespace tovlex {
namespace {

// a -> b -> c -> a, node indices 0, 1, 2.
DirGraph ring() {
  DirGraph g;
  session::ExecuteOptions options;
  session::execute_mut(g,
                       "CREATE (a:T {id: 'a', title: 'A'}), (b:T {id: 'b', title: 'B'}), "
                       "(c:T {id: 'c', title: 'C'}), (a)-[:E]->(b), (b)-[:E]->(c), (c)-[:E]->(a)",
                       options);
  return g;
}

// Counts matches that do not overlap, resuming behind each one. The part must not be empty, or the
// search would stay in place.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

TEST(GraphExports, NodeListWithRepeatsAndAMissingIndex) {
  const DirGraph g = ring();
  // Repeats of 0 and 1 collapse into one node each, and 99, which the graph does not have, is
  // skipped without an error.
  const std::vector<std::uint32_t> nodes = {0, 1, 0, 99, 1};
  const ExportDocument graphml = export_graphml(g, std::span<const std::uint32_t>(nodes));
  ASSERT_FALSE(graphml.error);
  EXPECT_EQ(count(graphml.text, "<node id=\"n0\">"), 1u);
  EXPECT_EQ(count(graphml.text, "<node id=\"n1\">"), 1u);
  EXPECT_EQ(count(graphml.text, "<node "), 2u);
  // Only a -> b has both ends listed, and it is written once.
  EXPECT_EQ(count(graphml.text, "<edge "), 1u);
  EXPECT_NE(graphml.text.find("<edge id=\"e0\" source=\"n0\" target=\"n1\">"), std::string::npos);

  const std::string d3 = export_d3_json(g, std::span<const std::uint32_t>(nodes));
  EXPECT_EQ(count(d3, "{\"id\":"), 2u);
  EXPECT_NE(d3.find("{\"source\":0,\"target\":1,\"type\":\"E\"}"), std::string::npos);
  EXPECT_EQ(count(d3, "\"source\":"), 1u);

  const ExportDocument gexf = export_gexf(g, std::span<const std::uint32_t>(nodes));
  ASSERT_FALSE(gexf.error);
  EXPECT_EQ(count(gexf.text, "<node id="), 2u);
  EXPECT_EQ(count(gexf.text, "<edge id="), 1u);
}

TEST(GraphExports, ListedOrderDecidesNodeOrderAndPositions) {
  const DirGraph g = ring();
  // D3 links name positions in the exported list, not graph indices: c -> a comes out as 0 to 1,
  // although the indices are 2 and 0.
  const std::vector<std::uint32_t> nodes = {2, 0};
  const std::string d3 = export_d3_json(g, std::span<const std::uint32_t>(nodes));
  EXPECT_LT(d3.find("\"id\":\"c\""), d3.find("\"id\":\"a\""));
  // c -> a: c is at position 0, a at position 1.
  EXPECT_NE(d3.find("{\"source\":0,\"target\":1,\"type\":\"E\"}"), std::string::npos);
}

TEST(GraphExports, SinkReceivesTheSameTextInPieces) {
  DirGraph g;
  session::ExecuteOptions options;
  session::execute_mut(g,
                       "UNWIND range(1, 20000) AS i CREATE (:T {id: i, title: 'node ' + "
                       "toString(i), w: i * 0.5})",
                       options);
  // Four relationships from every node: the D3 links are made in runs as well.
  session::execute_mut(g,
                       "MATCH (a:T) UNWIND range(1, 4) AS k MATCH (b:T {id: (a.id * k) % 20000 + 1}) "
                       "CREATE (a)-[:E {k: k}]->(b)",
                       options);
  std::string joined;
  std::size_t pieces = 0;
  auto collect = [&](std::string_view piece) {
    joined += piece;
    ++pieces;
  };
  const ExportSink sink(collect);
  for (int kind = 0; kind < 3; ++kind) {
    // The sink appends across calls, so both counters start afresh for each format.
    joined.clear();
    pieces = 0;
    std::string whole;
    if (kind == 0) {
      whole = export_graphml(g, std::nullopt).text;
      EXPECT_EQ(export_graphml(g, std::nullopt, &sink).text, "");
    } else if (kind == 1) {
      whole = export_gexf(g, std::nullopt).text;
      EXPECT_EQ(export_gexf(g, std::nullopt, &sink).text, "");
    } else {
      whole = export_d3_json(g, std::nullopt);
      EXPECT_EQ(export_d3_json(g, std::nullopt, &sink), "");
    }
    // With a sink the returned text is empty and the document arrives in pieces; joined, they must
    // equal the string returned without one.
    EXPECT_EQ(joined, whole) << kind;
    EXPECT_GT(pieces, 1u) << kind;
  }
  // The runs are handed on in order: nodes by position, links by their source's position, each
  // once, every item separated from the next exactly once.
  const std::string d3 = export_d3_json(g, std::nullopt);
  std::size_t nodes_seen = 0;
  for (std::size_t at = d3.find("{\"id\":"); at != std::string::npos;
       at = d3.find("{\"id\":", at + 1)) {
    ++nodes_seen;
    // The key is 6 characters long, and stoul stops at the first character that is not a digit.
    // Ids start at 1, so the id must equal the running count.
    ASSERT_EQ(std::stoul(d3.substr(at + 6, 8)), nodes_seen);
  }
  EXPECT_EQ(nodes_seen, 20000u);
  std::size_t links_seen = 0;
  unsigned long last_source = 0;
  for (std::size_t at = d3.find("{\"source\":"); at != std::string::npos;
       at = d3.find("{\"source\":", at + 1)) {
    ++links_seen;
    const unsigned long source = std::stoul(d3.substr(at + 10, 8));
    // A source may repeat, as each node has four links, but must not go back.
    ASSERT_GE(source, last_source);
    last_source = source;
  }
  // (id * k) % 20000 + 1 lies between 1 and 20000, so each of the four turns finds exactly one
  // target: id 15000 with k = 3 links to 5001.
  EXPECT_EQ(links_seen, 80000u);
  // Each array has one separator fewer than it has items, 19999 and 79999.
  EXPECT_EQ(count(d3, "},\n    {"), 20000u - 1 + 80000u - 1);
}

TEST(GraphExports, RefusalReturnsNoDocument) {
  DirGraph g;
  session::ExecuteOptions options;
  // The doubled backslash passes the escape on to the statement, whose parser turns it into the
  // control character.
  session::execute_mut(g, "CREATE (:T {id: 1, title: 'bell\\u0007'})", options);
  for (const ExportDocument& doc : {export_graphml(g, std::nullopt), export_gexf(g, std::nullopt)}) {
    ASSERT_TRUE(doc.error.has_value());
    EXPECT_EQ(*doc.error, "XML export cannot represent character U+0007");
    // A refused export hands back no partial text.
    EXPECT_EQ(doc.text, "");
  }
}

}  // namespace
}  // namespace tovlex
