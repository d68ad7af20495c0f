/*
 * Pins down the exact text produced for selections, filters, schemas, plans and nodes, then checks
 * the set operations on selections and the table of contents of a file. Most tests build a graph
 * of towns, fill selection levels by hand and compare whole strings, so a change in spacing,
 * ordering or wording shows up at once. Node indices appear literally in the expected text, which
 * ties it to the order in which the fixture creates its nodes. The set operations take two
 * selections and no graph, and the contents tests build their own graph of files and definitions.
 */
#include "engine/selection/selection_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../graph/dir_graph/node_write_fixture.h"
#include "engine/selection/file_toc.h"
#include "engine/selection/selection_algebra.h"
#include "engine/selection/title_text.h"
#include "engine/datatypes/value_text.h"
#include "engine/formats/records/debug_text.h"

namespace tovlex {
namespace selection_text_test {

// Parents "Oslo" (string title) and one with an integer title, each with children of type City;
// plus a Person whose properties exercise the renderings.
struct Towns : testing::WrittenGraph {
  std::uint32_t oslo, numbered, c[7], alice;
  // Creation order fixes the indices that the expected texts quote: oslo is 0, numbered is 1, the
  // cities are 2 to 8 and alice is 9. Adding a node before the end of this list would shift them.
  Towns() {
    oslo = create("Region", Value::int64(100), {}, Value::string("Oslo"));
    numbered = create("Region", Value::int64(101), {}, Value::int64(42));
    for (int i = 0; i < 7; ++i)
      c[i] = create("City", Value::int64(i), {}, Value::string("c" + std::to_string(i)));
    // Score is given before age on purpose: the block rendering prints age first.
    alice = create("Person", Value::int64(1),
                   {{"score", Value::float64(2.5)}, {"age", Value::int64(30)}},
                   Value::string("Alice"));
  }
};

TEST(SelectionText, FreshAndEmptySelections) {
  Towns t;
  CurrentSelection fresh;
  // A fresh selection has a level, so its heading is printed with nothing under it. This differs
  // from a selection without levels, which gets a message instead.
  EXPECT_EQ(selection_summary(t.g, fresh), "Selection State:\n\nLevel 0:\n    Selections:\n");
  CurrentSelection none;
  none.levels.clear();
  EXPECT_EQ(selection_summary(t.g, none), "Selection State:\n    No active selections\n");
  EXPECT_EQ(explain_text(fresh), std::string(kNoPlanText));
  EXPECT_EQ(selection_to_str(t.g, fresh, 50), "(empty selection)");
  EXPECT_EQ(selection_show(t.g, fresh, {"id", "title"}, 200), "(empty selection)");
}

TEST(SelectionText, SummaryOperationsAndGroupPreviews) {
  Towns t;
  CurrentSelection s;
  SelectionLevel& root = s.levels.back();
  ConditionMap conditions;
  conditions.push_back({"name", FilterCondition::compare(FilterCondition::Kind::Equals,
                                                         Value::string("Oslo"))});
  conditions.push_back({"n", FilterCondition::in({Value::int64(1), Value::int64(2)})});
  root.operations.push_back(FilterOperation{conditions});
  // The flag is the direction: true prints the ascending arrow, false the descending one.
  root.operations.push_back(SortOperation{{{"age", true}, {"name", false}}});
  // Five children are the most that this summary prints in full; the group of six below switches
  // to "e.g." and ends in an ellipsis after five.
  root.set_group(std::nullopt, {t.c[0], t.c[1], t.c[2], t.c[3], t.c[4]});
  SelectionLevel& next = s.levels.emplace_back();
  // An unset direction or maximum is left out of the line entirely.
  next.operations.push_back(TraverseOperation{"IN", std::nullopt, std::nullopt});
  next.operations.push_back(TraverseOperation{"IN", "outgoing", 3});
  next.operations.push_back(CustomOperation{"select(:City, include_secondary=True)"});
  next.set_group(t.oslo, {t.c[0], t.c[1], t.c[2], t.c[3], t.c[4], t.c[5]});
  // An empty group still prints its parent line but no children line.
  next.set_group(t.numbered, {});
  next.set_group(999, {t.c[6]});  // a parent that does not resolve writes no parent line
  next.set_group(t.alice, {999});   // a first node that does not resolve gives no type part

  // Groups follow parent index, not the order they were set: alice at 9 comes before 999. The
  // integer title appears in its debug form, Int64(42).
  const std::string expected =
      "Selection State:\n"
      "\nLevel 0:\n"
      "    Operations:\n"
      "        Filter: name=Equals(String(\"Oslo\")), n=In([Int64(1), Int64(2)])\n"
      "        Sort: age \xE2\x86\x91, name \xE2\x86\x93\n"
      "    Selections:\n"
      "        Root Selection\n"
      "            Children: 5 (City): [2, 3, 4, 5, 6]\n"
      "\nLevel 1:\n"
      "    Operations:\n"
      "        Traverse: type=IN\n"
      "        Traverse: type=IN, dir=outgoing, max=3\n"
      "        Custom: select(:City, include_secondary=True)\n"
      "    Selections:\n"
      "        Parent [0]: Region - Oslo\n"
      "            Children: 6 (City), e.g. [2, 3, 4, 5, 6, ...]\n"
      "        Parent [1]: Region - Int64(42)\n"
      "        Parent [9]: Person - Alice\n"
      "            Children: 1 : [999]\n"
      "            Children: 1 (City): [8]\n";
  EXPECT_EQ(selection_summary(t.g, s), expected);
}

TEST(SelectionText, FilterConditionDebugForms) {
  using K = FilterCondition::Kind;
  // Covers conditions with one operand, two and none, as well as nested ones, where the inner text
  // is produced by the same rules. Quotes inside a regex or string are escaped.
  const std::pair<FilterCondition, const char*> cases[] = {
      {FilterCondition::compare(K::GreaterThanEquals, Value::float64(1.5)),
       "GreaterThanEquals(Float64(1.5))"},
      {FilterCondition::between(Value::int64(1), Value::int64(5)), "Between(Int64(1), Int64(5))"},
      {FilterCondition::is_null(), "IsNull"},
      {FilterCondition::is_not_null(), "IsNotNull"},
      {FilterCondition::regex("^a\"b"), "Regex(\"^a\\\"b\")"},
      {FilterCondition::negate(FilterCondition::compare(K::Contains, Value::string("x"))),
       "Not(Contains(String(\"x\")))"},
      {FilterCondition::all({FilterCondition::is_null(),
                             FilterCondition::compare(K::LessThan, Value::int64(3))}),
       "All([IsNull, LessThan(Int64(3))])"},
  };
  for (const auto& [condition, text] : cases) EXPECT_EQ(debug_text(condition), text);
}

TEST(SelectionText, SchemaTextInByteOrder) {
  Towns t;
  NodeTypeMetadata& nodes = t.g.node_type_metadata_mut();
  // Empties the metadata so that the output can list nothing but the two types added here.
  nodes.clear();
  nodes["person"] = {};
  // Upper case sorts before lower case in byte order, so "Zebra" precedes "person" and "B"
  // precedes "b". A case-insensitive sort would put person first.
  nodes["Zebra"] = {{"b", "String"}, {"B", "Int64"}};
  ConnectionTypeMetadata knows;
  knows.source_types = {"Zebra"};
  knows.target_types = {"Zebra", "person"};
  knows.property_types = {{"since", "Int64"}};
  t.g.connection_type_metadata.make_mut()["KNOWS"] = knows;
  // A type without properties, like person, has no "Properties:" heading but keeps its blank line.
  EXPECT_EQ(schema_text(t.g),
            "Graph Schema:\n"
            "  Node Type: Zebra\n"
            "    Properties:\n"
            "      - B: Int64\n"
            "      - b: String\n"
            "\n"
            "  Node Type: person\n"
            "\n"
            "  Connection Type: KNOWS (Zebra -> Zebra, person)\n"
            "    Properties:\n"
            "      - since: Int64\n"
            "\n");
  // The fallback message needs both tables empty, node types and connection types.
  nodes.clear();
  t.g.connection_type_metadata.make_mut().clear();
  EXPECT_EQ(schema_text(t.g), "Graph Schema:\n  No schema metadata found.\n");
}

TEST(SelectionText, ExplainSteps) {
  CurrentSelection s;
  s.execution_plan.push_back(PlanStep{500, "SELECT", "Person", 0});
  s.execution_plan.push_back(PlanStep{42, "WHERE", std::nullopt, 500});
  s.execution_plan.push_back(PlanStep{std::nullopt, "TRAVERSE", "KNOWS", 7});
  // The number shown is the first field of the step when it is set and the last one otherwise:
  // WHERE prints 42 and not 500, while TRAVERSE, with no first value, prints 7.
  EXPECT_EQ(explain_text(s),
            "SELECT Person (500 nodes) -> WHERE (42 nodes) -> TRAVERSE KNOWS (7 nodes)");
}

TEST(SelectionText, LongTextsAreCutOnCharacterBoundaries) {
  const std::string a100(100, 'a');
  // 100 bytes shrink to 37 + 5 + 37 = 79. The next check shows that 80 bytes are still returned
  // unchanged.
  EXPECT_EQ(shorten_long_text(a100), std::string(37, 'a') + " ... " + std::string(37, 'a'));
  EXPECT_EQ(shorten_long_text(std::string(80, 'b')), std::string(80, 'b'));
  // Two-byte characters: 37 bytes hold 18 of them whole at either end.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\xC3\xA9";  // é
  std::string eighteen;
  for (int i = 0; i < 18; ++i) eighteen += "\xC3\xA9";
  // The 37th byte at either end would split a two-byte character, so each side stops at 36 bytes,
  // or 18 characters.
  EXPECT_EQ(shorten_long_text(wide), eighteen + " ... " + eighteen);
  // A four-byte character straddling byte 37 at the head is left out whole.
  const std::string mixed = std::string(35, 'x') + "\xF0\x9F\x98\x80" + std::string(60, 'y');
  // The four-byte character occupies bytes 35 to 38 and does not fit into the first 37, so the
  // head ends after 35 bytes. The tail is plain ASCII and keeps its full 37.
  EXPECT_EQ(shorten_long_text(mixed), std::string(35, 'x') + " ... " + std::string(37, 'y'));
}

TEST(SelectionText, PlainTextOfValues) {
  const std::pair<Value, const char*> cases[] = {
      {Value::float64(2.5), "2.5"},
      {Value::float64(3.0), "3.0"},
      {Value::int64(-4), "-4"},
      {Value::string("bare"), "bare"},
      {Value::boolean(true), "true"},
      {Value::node_ref(7), "node#7"},
  };
  // Whole floats keep their ".0", which distinguishes 3.0 from the integer 3, and strings are
  // written without quotes.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_plain_text(value), text);
}

TEST(SelectionText, ToStrBlocks) {
  Towns t;
  CurrentSelection s;
  s.levels.back().set_group(std::nullopt, {t.alice, 999, t.c[0]});
  // Node 999 does not resolve and prints no block. Properties come in name order, and the score
  // has two decimals here, where show_node_text prints 2.5.
  EXPECT_EQ(selection_to_str(t.g, s, 50),
            "[Person] \"Alice\" (id: 1)\n"
            "  age: 30\n"
            "  score: 2.50\n"
            "\n"
            "[City] \"c0\" (id: 0)\n");
  // The vanished node counts toward the limit.
  EXPECT_EQ(selection_to_str(t.g, s, 2),
            "[Person] \"Alice\" (id: 1)\n  age: 30\n  score: 2.50\n\n... and 1 more nodes\n");
  // With a limit of 0 only the closing line remains, counting all three entries, the unresolved
  // one included.
  EXPECT_EQ(selection_to_str(t.g, s, 0), "\n... and 3 more nodes\n");
}

TEST(SelectionText, ShowLinesAndChains) {
  Towns t;
  EXPECT_EQ(show_node_text(t.g, {"id", "title"}, t.alice), "Person(1, Alice)");
  // Values follow the order of the requested names, and a missing one is skipped together with its
  // separator. An index without a node gives "?" and not an empty string.
  EXPECT_EQ(show_node_text(t.g, {"id", "missing", "score"}, t.alice), "Person(1, 2.5)");
  EXPECT_EQ(show_node_text(t.g, {"missing"}, t.alice), "Person()");
  EXPECT_EQ(show_node_text(t.g, {"id"}, 999), "?");

  CurrentSelection flat;
  flat.levels.back().set_group(std::nullopt, {t.c[0], t.c[1], t.c[2]});
  // With a single level the nodes are listed one per line, and the limit is followed by a count of
  // what was left out.
  EXPECT_EQ(selection_show(t.g, flat, {"title"}, 2), "City(c0)\nCity(c1)\n... and 1 more\n");

  // With more than one level the output changes to chains. The groups of a level are keyed by
  // nodes of the level above, so a chain is followed by looking up each child as a parent in the
  // next level.
  CurrentSelection walked;
  walked.levels.back().set_group(std::nullopt, {t.oslo, t.numbered, t.alice});
  SelectionLevel& second = walked.levels.emplace_back();
  second.set_group(t.oslo, {t.c[0], t.c[1]});
  second.set_group(t.numbered, {t.c[2]});
  SelectionLevel& third = walked.levels.emplace_back();
  third.set_group(t.c[0], {t.c[5]});
  third.set_group(t.c[1], {t.c[6]});
  // numbered's chain stops at level 1 and alice has no group: neither is shown. The last
  // stored child is followed first.
  EXPECT_EQ(selection_show(t.g, walked, {"title"}, 200),
            "Region(Oslo) -> City(c1) -> City(c6)\nRegion(Oslo) -> City(c0) -> City(c5)\n");
  // The limit counts complete chains, and unlike the flat listing no line reports the rest. A
  // limit of 0 therefore reads the same as having no chains.
  EXPECT_EQ(selection_show(t.g, walked, {"title"}, 1), "Region(Oslo) -> City(c1) -> City(c6)\n");
  EXPECT_EQ(selection_show(t.g, walked, {"title"}, 0), "(no traversal results)");
}

TEST(SelectionText, TitleRules) {
  EXPECT_EQ(title_or_debug_text(Value::int64(42)), "Int64(42)");
  EXPECT_EQ(title_or_debug_text(Value::null()), "Null");
  EXPECT_EQ(title_or_display_text(Value::int64(42)), "42");
  EXPECT_EQ(title_or_empty(Value::int64(42)), "");
  // The three rules differ only for titles that are not strings. They can share one loop because
  // their signatures are identical.
  for (auto* rule : {&title_or_debug_text, &title_or_display_text, &title_or_empty})
    EXPECT_EQ((*rule)(Value::string("Oslo")), "Oslo");
}

// ---- set algebra ---------------------------------------------------------------------------------

CurrentSelection holding(std::vector<std::vector<std::uint32_t>> groups) {
  CurrentSelection s;
  // Each group gets its own parent key from 1000 upward, so none is the root group. A root group
  // found after an operation must therefore have been written by it.
  std::uint32_t parent = 1000;
  for (auto& nodes : groups) s.levels.back().set_group(parent++, std::move(nodes));
  return s;
}

std::vector<std::uint32_t> root_nodes(const CurrentSelection& s) {
  const SelectionLevel& level = s.levels.back();
  // EXPECT does not stop the function, so the lookup below uses find and returns an empty vector
  // if the root group is absent.
  EXPECT_EQ(level.groups.size(), 1u);
  auto it = level.groups.find(std::nullopt);
  return it == level.groups.end() ? std::vector<std::uint32_t>{} : it->second;
}

TEST(SelectionAlgebra, ResultsAsOneRootGroup) {
  using Op = std::optional<std::string> (*)(CurrentSelection&, const CurrentSelection&);
  struct Case {
    Op op;
    std::vector<std::uint32_t> expected;
  };
  // The target holds 1 and 2 (2 under two parents), the source 2 and 3.
  const Case cases[] = {
      {&selection_union, {1, 2, 3}},
      {&selection_intersection, {2}},
      {&selection_difference, {1}},
      {&selection_symmetric_difference, {1, 3}},
  };
  for (const Case& c : cases) {
    CurrentSelection target = holding({{1, 2}, {2}});
    // Puts another level underneath, so that the operation has to work on the last level and leave
    // the first alone.
    target.levels.insert(target.levels.begin(), SelectionLevel{});
    target.levels.front().set_group(std::nullopt, {7});
    const CurrentSelection source = holding({{2, 3}});
    // nullopt means success; a string would be the error message.
    EXPECT_EQ(c.op(target, source), std::nullopt);
    std::vector<std::uint32_t> got = root_nodes(target);
    // Sorted first because the order of the result is not part of what is tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
    // The flag matters when a result is empty: without it the level would look like a fresh
    // selection.
    EXPECT_TRUE(target.levels.back().written);
    // The level below is untouched.
    EXPECT_EQ(target.levels.front().groups.at(std::nullopt), std::vector<std::uint32_t>{7});
  }
}

TEST(SelectionAlgebra, WithItselfAndMissingLevels) {
  const CurrentSelection base = holding({{4, 5}});
  CurrentSelection s = base;
  // A selection minus itself still leaves one root group, just without nodes, as root_nodes checks
  // the group count.
  EXPECT_EQ(selection_symmetric_difference(s, base), std::nullopt);
  EXPECT_TRUE(root_nodes(s).empty());
  // An empty result group prints as a root group without a children line.
  testing::WrittenGraph w;
  EXPECT_EQ(selection_summary(w.g, s),
            "Selection State:\n\nLevel 0:\n    Selections:\n        Root Selection\n");

  CurrentSelection no_levels;
  no_levels.levels.clear();
  CurrentSelection target = base;
  // The target and the source have separate messages, so the caller learns which of the two lacks
  // a level.
  EXPECT_EQ(selection_union(no_levels, base), std::string(kNoTargetSelectionLevel));
  EXPECT_EQ(selection_union(target, no_levels), std::string(kNoSourceSelectionLevel));
  EXPECT_EQ(target.levels.back().groups.size(), 1u);
  EXPECT_EQ(target.levels.back().groups.count(1000), 1u);  // unchanged on failure
}

// ---- table of contents ---------------------------------------------------------------------------

TEST(FileToc, EntitiesInLineOrderWithSummary) {
  testing::WrittenGraph w;
  const std::uint32_t file = w.create("File", Value::string("src/a.py"));
  const std::uint32_t bare = w.create("File", Value::string("src/b.py"));
  const std::uint32_t parse = w.create(
      "Function", Value::string("a.parse"),
      {{"line_number", Value::int64(10)}, {"end_line", Value::int64(20)},
       {"signature", Value::string("def parse(x)")}},
      Value::string("parse"));
  // Integer id, integer title and a float end line: none has the type the entry expects, and each
  // falls back to an empty string or 0 instead of a converted value.
  const std::uint32_t point = w.create("Class", Value::int64(5),
                                       {{"line_number", Value::int64(3)},
                                        {"end_line", Value::float64(9.0)}},
                                       Value::int64(8));
  const std::uint32_t loose = w.create("Function", Value::string("a.loose"), {},
                                       Value::string("loose"));
  const std::uint32_t called = w.create("Function", Value::string("a.called"),
                                        {{"line_number", Value::int64(1)}}, Value::string("c"));
  for (std::uint32_t n : {parse, point, loose})
    w.g.backend.add_edge(file, n, EdgeData(w.g.interner.intern("DEFINES")));
  w.g.backend.add_edge(file, called, EdgeData(w.g.interner.intern("CALLS")));

  std::optional<FileToc> toc = file_toc(w.g, "src/a.py");
  ASSERT_TRUE(toc);
  // Stops the test here if the count is off, since the checks below index entries 0 to 2.
  ASSERT_EQ(toc->entries.size(), 3u);
  EXPECT_EQ(toc->entries[0].name, "loose");  // no line number sorts first, as 0
  EXPECT_EQ(toc->entries[0].line_number, 0);
  EXPECT_EQ(toc->entries[1].type, "Class");
  EXPECT_EQ(toc->entries[1].name, "");            // integer title
  EXPECT_EQ(toc->entries[1].qualified_name, "");  // integer id
  EXPECT_EQ(toc->entries[1].end_line, 0);         // a float end line is not an integer
  EXPECT_EQ(toc->entries[2].qualified_name, "a.parse");
  EXPECT_EQ(toc->entries[2].end_line, 20);
  EXPECT_EQ(toc->entries[2].signature, std::optional<std::string>("def parse(x)"));
  EXPECT_EQ(toc->entries[0].signature, std::nullopt);
  // Ordered by type name, not by first appearance: the first entry is a Function, yet Class leads
  // the summary.
  const std::vector<std::pair<std::string, std::uint64_t>> summary{{"Class", 1}, {"Function", 2}};
  EXPECT_EQ(toc->summary, summary);

  // A known file without definitions gives a present but empty table, while an unknown path gives
  // no table at all.
  std::optional<FileToc> empty = file_toc(w.g, "src/b.py");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->summary.empty());
  EXPECT_FALSE(file_toc(w.g, "src/missing.py"));
  (void)bare;
}

}  // namespace selection_text_test
}  // namespace tovlex
