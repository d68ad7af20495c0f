/*
 * Checks the text digest of a code graph from four sides: how a title scores against a query, how
 * line ranges merge into slices, how a byte budget cuts the source section, and which
 * relationships the walk follows. The first two tests are tables over single functions; the last
 * two build a graph, run explore_digest on it and compare the Markdown it returns. SourceGraph
 * supplies the files and graph for the budget test, so editing those files shifts the byte counts
 * expected there.
 */
#include "engine/introspection/explore_digest.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "../graph/dir_graph/dir_graph_fixture.h"
#include "engine/util/temp_dir.h"

namespace tovlex::explore::digest_test {
namespace {

using testing::add_node;

// A match that ignores ASCII case scores 100, a title that merely contains the query scores 30
// plus 40 divided by the title's length, and no match scores 0. The division is on integers and
// the length is in bytes: "xpärse" gives 40 / 7 = 5, so 35, where six characters would give 36.
// From 41 bytes on the bonus is 0.
TEST(ExploreDigestTest, TitleScore) {
  struct Case {
    std::string title;
    std::string query;
    std::uint32_t score;
  };
  const std::vector<Case> cases = {
      {"parse", "parse", 100},
      {"Parse", "parse", 100},
      {"Parser", "parse", 36},                              // 30 + 40 / 6
      {"xabx", "ab", 40},                                   // 4 bytes
      {std::string(38, 'a') + "ab", "ab", 31},              // 40 bytes
      {std::string(39, 'a') + "ab", "ab", 30},              // 41 bytes
      {"parse_the_very_long_configuration_file_quickly", "parse", 30},
      {"Pärse", "pärse", 100},
      {"xpärse", "pärse", 35},                              // 7 bytes, 6 characters
      {"render", "parse", 0},
      {"", "parse", 0},
  };
  for (const Case& c : cases) {
    std::string lowered;
    // Lowers A to Z alone, so the bytes of a character such as ä pass through unchanged.
    for (char ch : c.title) lowered += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    EXPECT_EQ(explore_title_score(c.title, lowered, c.query), c.score) << c.title;
  }
}

// A range joins the slice before it when it starts no later than one line after that slice's end.
// In the stable-sort case 5-6, 5-9 and 10-10 become 5-10, since 10 is 9 + 1, while 21 stays apart;
// x stays ahead of y because equal starts keep their input order. In the last case a slice already
// ends at INT64_MAX, where computing end + 1 would overflow.
TEST(ExploreDigestTest, MergeSourceRanges) {
  struct Case {
    std::string name;
    std::vector<LineRange> ranges;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<std::string>>> slices;
  };
  using T = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"adjacent ranges join", {{10, 20, "a"}, {21, 30, "b"}}, {{10, 30, T{"a", "b"}}}},
      {"a gap keeps them apart", {{10, 20, "a"}, {22, 30, "b"}},
       {{10, 20, T{"a"}}, {22, 30, T{"b"}}}},
      {"a contained range keeps the larger end", {{10, 30, "a"}, {12, 15, "b"}},
       {{10, 30, T{"a", "b"}}}},
      {"sorted by start, stably", {{21, 30, "late"}, {5, 6, "x"}, {5, 9, "y"}, {10, 10, "z"}},
       {{5, 10, T{"x", "y", "z"}}, {21, 30, T{"late"}}}},
      {"no overflow at the largest line", {{1, INT64_MAX, "a"}, {INT64_MAX, INT64_MAX, "b"}},
       {{1, INT64_MAX, T{"a", "b"}}}},
  };
  for (const Case& c : cases) {
    const std::vector<SourceSlice> got = merge_source_ranges(c.ranges);
    ASSERT_EQ(got.size(), c.slices.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_line, std::get<0>(c.slices[i])) << c.name;
      EXPECT_EQ(got[i].end_line, std::get<1>(c.slices[i])) << c.name;
      EXPECT_EQ(got[i].titles, std::get<2>(c.slices[i])) << c.name;
    }
  }
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Three files: "a.py" missing, "b.py" and "c.py" readable; one two-line entry in each.
struct SourceGraph {
  TempDir dir{"explore_digest_"};
  DirGraph g;
  SourceGraph() {
    write_file(dir.child("b.py"), "one\ntwo\nthree\n");
    write_file(dir.child("c.py"), "four\nfive\n");
    // Added as c, a, b although the digest is expected to list a, b, c: the file order must not
    // depend on insertion. The titles contain "parse", which makes all three nodes match the
    // query.
    for (const char* file : {"c.py", "a.py", "b.py"})
      add_node(g, "Function", Value::string(std::string("m::") + file),
               {{"file_path", Value::string(file)},
                {"line_number", Value::int64(1)},
                {"end_line", Value::int64(2)}},
               Value::string(std::string("parse_") + file[0]));
  }
  // Cuts the digest from its source heading to the end, so the comparisons also catch stray text
  // after the last slice. Without that heading substr throws std::out_of_range.
  std::string source(std::uint64_t budget) {
    ExploreOptions options;
    options.source_budget = budget;
    const std::string text = explore_digest(g, "parse", options, {dir.path()});
    return text.substr(text.find("## Source\n\n"));
  }
};

TEST(ExploreDigestTest, BudgetMarkers) {
  SourceGraph s;
  const std::string unreadable = "### `a.py`\n_could not read source_\n\n";
  // Nothing may be shown: the unreadable file before the first readable one, that file's
  // header, the budget marker, and nothing after.
  EXPECT_EQ(s.source(0), "## Source\n\n" + unreadable +
                             "### `b.py`\n\n_… truncated (source budget reached) …_\n\n");
  // The line that reaches the budget is still written; the slice is closed by the truncation
  // marker and nothing follows.
  const std::string first = "    1  one\n";
  // The budget counts the numbered line with its prefix and newline, 11 bytes here. File headings,
  // title comments and fences are not counted.
  EXPECT_EQ(s.source(first.size()),
            "## Source\n\n" + unreadable + "### `b.py`\n\n<!-- parse_b -->\n```\n" + first +
                "```\n_… truncated …_\n\n");
  // Reached on the slice's last line: the marker still replaces the closing fence.
  const std::string both = first + "    2  two\n";
  EXPECT_EQ(s.source(both.size()), "## Source\n\n" + unreadable +
                                       "### `b.py`\n\n<!-- parse_b -->\n```\n" + both +
                                       "```\n_… truncated …_\n\n");
  // One byte more: b.py closes normally and c.py is cut after its first line.
  EXPECT_EQ(s.source(both.size() + 1),
            "## Source\n\n" + unreadable + "### `b.py`\n\n<!-- parse_b -->\n```\n" + both +
                "```\n\n### `c.py`\n\n<!-- parse_c -->\n```\n    1  four\n"
                "```\n_… truncated …_\n\n");
}

TEST(ExploreDigestTest, WalkFollowsOnlyTheCodeRelationships) {
  DirGraph g;
  const auto entry = add_node(g, "Function", Value::string("e"), {}, Value::string("parse"));
  // The flag says whether the walk should follow the type. Lowercase "calls" shows that the names
  // are matched by case.
  std::vector<std::pair<std::string, bool>> types = {
      {"CALLS", true},      {"USES_TYPE", true}, {"HAS_METHOD", true}, {"DEFINES", true},
      {"REFERENCES_FN", true}, {"calls", false}, {"IMPLEMENTS", false}};
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    // The title "other" does not match the query, so these nodes can enter the digest through the
    // walk alone.
    const auto n = add_node(g, "Struct", Value::string(id), {}, Value::string("other"));
    // Alternate directions: the walk goes both ways.
    if (i % 2 == 0)
      g.backend.add_edge(entry, n, EdgeData(g.interner.intern(types[i].first)));
    else
      g.backend.add_edge(n, entry, EdgeData(g.interner.intern(types[i].first)));
    if (types[i].second) expected.push_back("- Struct `" + id + "` — `(unknown):0-0`\n");
  }
  // The edges went straight into the backend, so the graph's edge type caches are dropped by hand
  // before the digest is made.
  g.invalidate_edge_type_caches();
  ExploreOptions options;
  options.include_source = false;
  const std::string text = explore_digest(g, "parse", options, {});
  std::string related = "## Related (" + std::to_string(expected.size()) + ")\n\n";
  for (const std::string& line : expected) related += line;
  // The count in the heading and the blank line after the last entry pin the list at both ends: a
  // sixth related node would break the match.
  EXPECT_NE(text.find(related + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("`n5`"), std::string::npos);
  EXPECT_EQ(text.find("`n6`"), std::string::npos);
}

}  // namespace
}  // namespace tovlex::explore::digest_test
