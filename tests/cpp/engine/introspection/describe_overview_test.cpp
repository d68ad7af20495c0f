/*
 * Builds small graphs by hand and compares the text that the describe functions append to a string
 * with exact fragments. The first two helpers put edges in and count matches in the output, and a
 * third builds graphs of any number of connection types with uneven edge counts, so that both the
 * cut-off and the ranking show. Several tests reuse one output string, so it is cleared wherever a
 * later check looks at the start of the text or counts matches.
 */
#include "engine/introspection/describe_overview.h"

#include <gtest/gtest.h>

#include "../graph/dir_graph/dir_graph_fixture.h"
#include "engine/introspection/describe_skills_section.h"
#include "engine/recipes/skill_store.h"

namespace tovlex::introspection {
namespace {

void add_edge(DirGraph& g, std::uint32_t s, std::uint32_t t, const std::string& type) {
  g.backend.add_edge(s, t, EdgeData(g.interner.intern(type)));
  // The edge goes straight into the backend, so what is cached per edge type has to be dropped
  // here, or a later count could miss it.
  g.invalidate_edge_type_caches();
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  // The search resumes one character past the start of the last match, so overlapping matches
  // would count too.
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1))
    ++n;
  return n;
}

// `types` connection types R000.., type k having k % 7 + 1 edges between two nodes.
DirGraph graph_with_connection_types(int types) {
  DirGraph g;
  const std::uint32_t a = testing::add_node(g, "A", Value::int64(1));
  const std::uint32_t b = testing::add_node(g, "B", Value::int64(2));
  // The edge counts cycle through 1 to 7: R000 gets 1, R006 gets 7 and R007 gets 1 again. Name
  // order and size order therefore differ.
  for (int k = 0; k < types; ++k)
    for (int e = 0; e <= k % 7; ++e) add_edge(g, a, b, fmt::format("R{:03d}", k));
  return g;
}

TEST(DescribeOverviewTest, AllConnectionsUpToFiveHundredThenTheFiftyLargest) {
  std::string out;
  // At 500 types R000 comes first although it has a single edge, so the full listing is not ranked
  // by size.
  describe_all_connections(out, graph_with_connection_types(500), DescribeSurface::Python);
  EXPECT_TRUE(out.starts_with("<connections>\n  <conn type=\"R000\" count=\"1\" from=\"A\" to=\"B\"/>\n"));
  EXPECT_EQ(count_of(out, "  <conn "), 500u);
  EXPECT_EQ(out.find("<more"), std::string::npos);

  for (const auto& [surface, hint] :
       {std::pair{DescribeSurface::Python, "describe(connections=['TYPE'])"},
        std::pair{DescribeSurface::Cli, "tovlex describe GRAPH --connection-types TYPE"},
        std::pair{DescribeSurface::Mcp, "graph_overview(connections=['TYPE'])"}}) {
    out.clear();
    // One type more switches to the short form. R006 is the first name with 7 edges, and 71 of the
    // 501 types have that many, enough to fill the 50 places. The remaining 501 - 50 = 451 are
    // reported as a count.
    describe_all_connections(out, graph_with_connection_types(501), surface);
    EXPECT_TRUE(out.starts_with("<connections total=\"501\" shown=\"50\">\n"
                                "  <conn type=\"R006\" count=\"7\""))
        << out.substr(0, 120);
    EXPECT_EQ(count_of(out, "  <conn "), 50u);
    EXPECT_TRUE(out.ends_with(fmt::format(
        "  <more count=\"451\" hint=\"{} for specific connection details\"/>\n</connections>\n",
        hint)));
  }
}

TEST(DescribeOverviewTest, EndpointListsAreCutAtTenAndEscaped) {
  DirGraph g;
  const std::uint32_t target = testing::add_node(g, "T<1>", Value::int64(0));
  // The ids start at 1 because the target already uses 0. Eleven source types are one more than
  // the list prints, so the tenth name is followed by the total.
  for (int i = 0; i < 11; ++i)
    add_edge(g, testing::add_node(g, fmt::format("S{:02d}", i), Value::int64(i + 1)), target, "R");
  std::string out;
  describe_all_connections(out, g, DescribeSurface::Python);
  EXPECT_NE(out.find("from=\"S00,S01,S02,S03,S04,S05,S06,S07,S08,S09,... (11 total)\" "
                     "to=\"T&lt;1&gt;\""),
            std::string::npos)
      << out;
}

TEST(DescribeOverviewTest, HugeOverviewConnectionSummaryForms) {
  DirGraph g;
  const std::uint32_t a = testing::add_node(g, "A & Co", Value::int64(1));
  const std::uint32_t b = testing::add_node(g, "B", Value::int64(2));
  add_edge(g, a, b, "R");
  std::string text = describe_overview_huge(g, DescribeSurface::Cli, false);
  // The edge exists, yet the header says 0 connection types: the helper writes no connection
  // metadata, and the summary falls back to a hint with the edge count.
  EXPECT_TRUE(text.starts_with("<graph tovlex_version=\"0.18.1\" nodes=\"2\" edges=\"1\" types=\"2\" "
                               "connection_types=\"0\">\n"));
  EXPECT_NE(text.find("      <type name=\"A &amp; Co\" count=\"1\"/>\n"), std::string::npos);
  EXPECT_NE(text.find("<by_size vl=\"0\" l=\"0\" m=\"0\" s=\"0\" vs=\"2\"/>"), std::string::npos);
  EXPECT_NE(text.find("  <connection_summary hint=\"1 edges present, use tovlex describe GRAPH "
                      "--connections for details\"/>\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("</search_hint>\n</graph>"));
  const std::size_t rules = text.find("    <rules ");
  // The measured length starts at the indent and includes the line feed, so any change of wording
  // in the rules line shows up here.
  EXPECT_EQ(text.find('\n', rules) + 1 - rules, 654u);

  // Indexing creates an empty metadata entry for each name. With R that makes 32 known types, of
  // which 31 have no edge.
  for (int k = 0; k < 31; ++k) g.connection_type_metadata.make_mut()[fmt::format("C{:02d}", k)];
  g.connection_type_metadata.make_mut()["R"];
  g.invalidate_edge_type_caches();
  text = describe_overview_huge(g, DescribeSurface::Python, false);
  // Without cached counts the names are listed plainly in name order. The first 30 end at C29,
  // which leaves C30 and R for the "more" line.
  EXPECT_NE(text.find("  <connection_summary count=\"32\" hint=\"counts not yet cached — use "
                      "describe(connections=True) to populate\">\n    <conn type=\"C00\"/>\n"),
            std::string::npos);
  EXPECT_NE(text.find("    <conn type=\"C29\"/>\n    <more count=\"2\"/>\n  </connection_summary>\n"),
            std::string::npos);
  EXPECT_FALSE(g.has_edge_type_counts()) << "the huge overview never counts edges itself";

  // Called for its side effect of filling the count cache; the result is not used.
  g.edge_type_counts();  // what a warm-up leaves behind
  text = describe_overview_huge(g, DescribeSurface::Mcp, false);
  // With counts at hand the list is ranked: R has 1 edge and moves ahead of C00 with 0, although
  // its name sorts last.
  EXPECT_NE(text.find("  <connection_summary count=\"32\">\n    <top count=\"20\">\n"
                      "      <conn type=\"R\" count=\"1\"/>\n      <conn type=\"C00\" count=\"0\"/>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("graph_overview(type_search='software')   — find types by name"),
            std::string::npos);
}

// The listing inside the overview has a lower limit than the full one: 50 types appear in full,
// and the 51st brings the total, the shown count and a "more" line.
TEST(DescribeOverviewTest, OverviewListingKeepsTheFiftyLargest) {
  const DirGraph fifty = graph_with_connection_types(50);
  std::string out;
  describe_connection_listing(out, fifty, schema_overview_build(fifty), DescribeSurface::Cli);
  EXPECT_TRUE(out.starts_with("  <connections>\n    <conn type=\"R000\""));
  EXPECT_EQ(out.find("<more"), std::string::npos);
  const DirGraph more = graph_with_connection_types(51);
  out.clear();
  describe_connection_listing(out, more, schema_overview_build(more), DescribeSurface::Cli);
  EXPECT_TRUE(out.starts_with("  <connections total=\"51\" shown=\"50\">\n"));
  EXPECT_EQ(count_of(out, "    <conn "), 50u);
  EXPECT_TRUE(out.ends_with("    <more count=\"1\" hint=\"tovlex describe GRAPH --connections for "
                            "every connection type\"/>\n  </connections>\n"));
}

TEST(DescribeOverviewTest, SkillsSectionFollowsTheSurface) {
  DirGraph g;
  recipes::Skill skill;
  skill.name = "triage";
  skill.description = "Look first.";
  recipes::skill_set(g, skill, false);
  std::string out;
  // The MCP surface gets no skills section even though the graph holds a skill. The string stays
  // empty, so the next call can be compared as a whole.
  describe_skills_section(out, g, DescribeSurface::Mcp);
  EXPECT_EQ(out, "");
  describe_skills_section(out, g, DescribeSurface::Cli);
  EXPECT_EQ(out,
            "  <skills count=\"1\" hint=\"Methodology this graph carries for working with itself. "
            "Read one with tovlex skill GRAPH name.\">\n"
            "    <skill name=\"triage\" description=\"Look first.\"/>\n  </skills>\n");
}

TEST(DescribeOverviewTest, OneLineSummaries) {
  const std::string long_text(300, 'x');
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA6";  // 200 bytes, no sentence end
  // A full stop ends the sentence when a space follows, so "1.5" stays whole while "e.g. this" is
  // cut after "e.g.". Carriage return and line feed each become a space, and the ends are trimmed.
  // The limit is 160 bytes before the ellipsis, and it also applies to a first sentence that is
  // too long, as with the 169 letters and their full stop.
  const std::pair<std::string, std::string> cases[] = {
      {"First one. Second one.", "First one."},
      {"Version 1.5 is out", "Version 1.5 is out"},
      {"Use e.g. this", "Use e.g."},
      {"  line\r\nbreak.", "line  break."},
      {"\n \r ", ""},
      {long_text, std::string(160, 'x') + "\xE2\x80\xA6"},
      {accents, accents.substr(0, 160) + "\xE2\x80\xA6"},
      {std::string(169, 'y') + ". Next.", std::string(160, 'y') + "\xE2\x80\xA6"},
  };
  for (const auto& [text, summary] : cases) EXPECT_EQ(one_line_summary(text), summary) << text;
  // After the leading "a" the two-byte characters start at odd offsets, so byte 160 is the second
  // half of one. The cut moves back to 159 instead of splitting it.
  std::string odd = "a" + accents;  // the 160th byte falls inside a character
  EXPECT_EQ(one_line_summary(odd), odd.substr(0, 159) + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace tovlex::introspection
