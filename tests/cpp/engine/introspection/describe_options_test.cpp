/*
 * Checks the helpers that shape a graph description and then describe itself. The helper tests fix
 * XML escaping, plain names, call hints for each surface, size tiers and the state blocks at their
 * boundaries. The last tests pass DescribeOptions to describe on an empty graph and check which
 * sections come out, in what order, and that a failing request ends in an EngineError.
 */
#include "engine/introspection/describe_options.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/introspection/describe.h"
#include "engine/util/error.h"

namespace tovlex::introspection {
namespace {

// Order matters because the other replacements bring in ampersands of their own. For "&<",
// replacing "<" first would give "&&lt;" and then "&amp;&amp;lt;" instead of "&amp;&lt;". Text
// that already looks escaped is escaped again, so "&lt;" becomes "&amp;lt;" and reads back as it
// was written.
TEST(DescribeOptionsTest, XmlEscapeReplacesTheAmpersandFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"A&B", "A&amp;B"},
      {"&<", "&amp;&lt;"},
      {"&lt;", "&amp;lt;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {"\xC3\xA6\xE2\x80\x94", "\xC3\xA6\xE2\x80\x94"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

// What an XML reader would fold or refuse: line breaks and tabs as references in attribute
// text, kept in element text; other control characters, U+FFFF and stray bytes named.
TEST(DescribeOptionsTest, XmlEscapeOfWhatXmlCannotHoldAsItIs) {
  struct Case {
    std::string_view in;
    std::string_view attribute;
    std::string_view text;
  };
  // The NUL case gives its length, as a view made from the bare literal would stop at "x". The
  // literal with 0xFF is split because the following "b" would otherwise be read as part of the
  // hex escape. The carriage return becomes a reference in element text too, unlike tab and line
  // feed.
  const Case cases[] = {
      {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d", "a\tb\nc&#13;d"},
      {std::string_view("x\0y", 3), "x\\u0000y", "x\\u0000y"},
      {"p\x0cq\x1b[0m", "p\\u000Cq\\u001B[0m", "p\\u000Cq\\u001B[0m"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xEF\xBF\xBF", "\\uFFFF", "\\uFFFF"},
      {"a\xFF" "b", "a\\xFFb", "a\\xFFb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_escape(c.in), c.attribute) << c.in;
    EXPECT_EQ(xml_escape_text(c.in), c.text) << c.in;
  }
}

// Which names stand as element and attribute names as they are: those every XML reader takes,
// and nothing a namespace-aware reader would take apart.
TEST(DescribeOptionsTest, PlainXmlNames) {
  // A colon is refused as it separates a namespace prefix, and names beginning with "xml" are
  // refused in either case. Digits, "-" and "." may follow the first character but not start a
  // name.
  const std::pair<const char*, bool> cases[] = {
      {"WORKS_AT", true},    {"a-1.b", true},          {"_x", true},
      {"\xC3\x85lesund", true} /* Ålesund */,          {"\xE9\x95\xB7", true} /* 長 */,
      {"", false},           {"HAS PART", false},      {"a:b", false},
      {"1st", false},        {"-a", false},            {".a", false},
      {"xmlns", false},      {"XMLthing", false},      {"R&D", false},
      {"a\tb", false},       {"\xE2\x81\xB0", false} /* ⁰, not a letter to every reader */,
      {"\xFF", false} /* not UTF-8 */,
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_xml_name(name), plain) << name;
}

// The second argument is the function-style form used for Python and Mcp, the third the
// command-line form used for Cli. Each expected text shows just the one that fits its surface.
TEST(DescribeOptionsTest, CallFormsFollowTheSurface) {
  EXPECT_EQ(describe_call_form(DescribeSurface::Python, "type_search='person'",
                               "--type-search person"),
            "describe(type_search='person')");
  EXPECT_EQ(describe_call_form(DescribeSurface::Cli, "type_search='person'",
                               "--type-search person"),
            "tovlex describe GRAPH --type-search person");
  EXPECT_EQ(describe_call_form(DescribeSurface::Mcp, "connections=['TYPE']",
                               "--connection-types TYPE"),
            "graph_overview(connections=['TYPE'])");
}

// The upper bounds are inclusive: 15, 200 and 5000 still belong to the lower tier, and the next
// count moves up.
TEST(DescribeOptionsTest, OverviewTierBoundaries) {
  const std::pair<std::uint64_t, OverviewTier> cases[] = {
      {0, OverviewTier::Small},     {15, OverviewTier::Small},   {16, OverviewTier::Medium},
      {200, OverviewTier::Medium},  {201, OverviewTier::Large},  {5000, OverviewTier::Large},
      {5001, OverviewTier::Huge},
  };
  for (const auto& [count, tier] : cases) EXPECT_EQ(overview_tier_for(count), tier) << count;
}

TEST(DescribeOptionsTest, StateBlocksComeReadOnlyFirstAndOnlyWhenSet) {
  DirGraph graph;
  // Starts non-empty to show that the function appends to the caller's string and adds nothing
  // when neither state is set.
  std::string none = "x";
  describe_state_blocks(graph, false, none);
  EXPECT_EQ(none, "x");

  graph.schema_locked = true;
  std::string both;
  describe_state_blocks(graph, true, both);
  const std::size_t read_only = both.find("  <read-only>Cypher mutations are disabled</read-only>\n");
  const std::size_t locked = both.find("  <schema-locked>");
  EXPECT_EQ(read_only, 0u);
  EXPECT_NE(locked, std::string::npos);
  // Counts the bytes from the start of the schema-locked block to the end of the output. Together
  // with the checks on its beginning and end, this catches a change to the wording in between, so
  // an intended rewording must update the number.
  EXPECT_EQ(both.size() - locked, 377u);
  EXPECT_TRUE(both.ends_with("that no value of that type can satisfy</schema-locked>\n"));
}

// Sets fluent before cypher, so the order of the output cannot come from the order of these
// assignments. The type Person does not exist in the empty graphs used here and would be an error
// if it were looked up.
DescribeOptions with_cypher_and_fluent() {
  DescribeOptions options;
  options.fluent = DescribeDetail::named({"where"});
  options.cypher = DescribeDetail::compact();
  options.types = std::vector<std::string>{"Person"};
  return options;
}

// When cypher or fluent sections are asked for, they replace the graph overview: no "<graph"
// element appears, and the unknown type Person raises no error. The cypher section comes before
// the fluent one.
TEST(DescribeTest, AxisSectionsComeInFixedOrderAndIgnoreTypes) {
  DirGraph graph;
  const std::string text = describe(graph, with_cypher_and_fluent(), false);
  EXPECT_TRUE(text.starts_with("<cypher>\n  <clauses>\n"));
  const std::size_t fluent = text.find("</cypher>\n<fluent_api>\n  <selection>\n");
  ASSERT_NE(fluent, std::string::npos);
  EXPECT_TRUE(text.ends_with("</fluent_api>\n"));
  EXPECT_EQ(text.find("<graph"), std::string::npos);
}

// A view this build cannot give is refused with a message naming it; an unknown topic in a later
// section discards what the earlier sections wrote.
TEST(DescribeTest, FailuresLeaveNoPartialDocument) {
  DirGraph graph;
  struct Case {
    DescribeOptions options;
    const char* message_start;
  };
  // Cypher is still valid here and is written before the fluent section, so the failure arises
  // after some text has been produced.
  DescribeOptions bad_topic = with_cypher_and_fluent();
  bad_topic.fluent = DescribeDetail::named({"nope"});
  // A listing that succeeds does not survive a later section's failure.
  DescribeOptions listing;
  listing.connections = DescribeDetail::compact();
  listing.cypher = DescribeDetail::named({"MATCH", "nope"});
  DescribeOptions deep_dive;
  deep_dive.connections = DescribeDetail::named({"KNOWS"});
  // Both a type search and a connection are requested; the unknown connection decides the error.
  DescribeOptions search;
  search.type_search = "per";
  search.connections = DescribeDetail::named({"KNOWS"});
  DescribeOptions focused;
  focused.types = std::vector<std::string>{"Person"};
  const Case cases[] = {
      {bad_topic, "Invalid argument: Unknown fluent API topic 'nope'. Available: select,"},
      {listing, "Invalid argument: Unknown Cypher topic 'nope'. Available: "},
      {deep_dive, "Invalid argument: Connection type 'KNOWS' not found. Available: "},
      {search, "Invalid argument: Connection type 'KNOWS' not found. Available: "},
      {focused, "Invalid argument: Node type 'Person' not found. Available: "},
  };
  for (const Case& c : cases) {
    try {
      describe(graph, c.options, false);
      // Reached only when describe returns normally, which would otherwise let a missing error
      // pass unnoticed.
      ADD_FAILURE() << c.message_start;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), "InvalidArgument");
      // Compares just the start of the message, so the list of available names can grow without
      // breaking the test.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.message_start)) << e.what();
    }
  }
}

}  // namespace
}  // namespace tovlex::introspection
