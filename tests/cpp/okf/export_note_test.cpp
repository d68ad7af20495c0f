// The texts of a vault export: the front-matter writer and its quoting, the note writer, edge
// tables, the naming rules and the manifest helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/datatypes/value.h"
#include "okf/export_files.h"
#include "okf/export_frontmatter.h"
#include "okf/export_link_targets.h"
#include "okf/export_note.h"
#include "okf/frontmatter.h"

namespace tovlex::okf::vault_export {
namespace {

// Leaves the body and properties empty for the test to fill. The tests pass an index equal to the
// note's position in its vector, so a number used as an edge target or as an `OutEdges` key names
// the same note either way.
ExportNote make_note(std::string type, std::string id, std::string title, std::string path,
                     std::uint32_t index) {
  ExportNote n;
  n.type = std::move(type);
  n.id = std::move(id);
  n.title = std::move(title);
  n.path = std::move(path);
  n.node_index = index;
  return n;
}

// Counts how many notes share a file name once folders, the ending and letter case are set aside:
// `a/Plan.md` and `b/plan.md` both count under `plan`, giving 2. Link names depend on this count
// to tell a unique name from a shared one.
StemCounts stems_of(const std::vector<ExportNote>& notes) {
  StemCounts stems;
  for (const ExportNote& n : notes) {
    std::string stem(path_stem(n.path));
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which bytes above 0x7F can be in a signed `char`.
    for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++stems[stem];
  }
  return stems;
}

TEST(VaultExportQuoting, TextsThatReadBackAsSomethingElseAreQuoted) {
  // These would be read back as another type, such as `12` or `2024-01-31`, or would break the
  // YAML syntax, such as `[x]` or `a: b`. Spaces at either end count too, since a plain scalar
  // loses them.
  const char* quoted[] = {"", "yes", "y", "~", "null", "true", "12", "-7", "+3", "1.5", "1e3",
                          "inf", "nan", "0x1F", "0o7", "2024-01-31", "2024-03-05T12:00:00Z",
                          "a: b", "x #y", " lead", "trail ", "two\nlines", "tab\there", "key:",
                          "-dash", "[x]", "{x}", "#tag", "&a", "*b", "!t", "|", ">", "'q",
                          "\"q", "%p", "@a", "`c", "0x", ".nan", ".inf", "-.inf", "+.Inf", "No",
                          "off", "FALSE", "99999999999999999999"};
  for (const char* text : quoted) EXPECT_TRUE(needs_quotes(text)) << '"' << text << '"';
  // The near misses of the list above. A colon matters only before a space or at the end, and a
  // hash only at the start or after a space, so `a:b` and `x#y` stay plain. Spelling counts for
  // words: `off` is quoted but `Off` is not.
  const char* plain[] = {"On", "ON", "Off", "maybe", "1.2.3", "my key", "a:b", "x#y",
                         "Alice Smith", ".hidden", "caf\xC3\xA9"};
  for (const char* text : plain) EXPECT_FALSE(needs_quotes(text)) << '"' << text << '"';
}

TEST(VaultExportQuoting, EveryQuotedTextReadsBackAsTheSameText) {
  const char* texts[] = {"yes", "12", "nan", "x: y", " lead", "", ".nan", "-.inf", "~",
                         "2024-01-31", "a \"quoted\" word", "back\\slash", "two\nlines"};
  for (const char* text : texts) {
    // The text is placed as the value of a single key in a whole front-matter block, so the
    // project's own parser judges the quoting and not a second opinion in the test.
    const std::string yaml = "---\nk: " + scalar_text(Value::string(text)) + "\n---\n";
    auto parsed = parse_frontmatter(yaml);
    ASSERT_TRUE(std::holds_alternative<okf::FrontmatterMap>(parsed)) << yaml;
    const okf::FrontmatterMap& map = std::get<okf::FrontmatterMap>(parsed);
    ASSERT_TRUE(map.contains("k")) << yaml;
    const Value& back = map.at("k");
    // The type is checked before the text: `12` written without quotes would come back as a
    // number, and `as_str` would then be the wrong accessor.
    ASSERT_TRUE(back.is_string()) << yaml;
    EXPECT_EQ(back.as_str(), text);
  }
}

TEST(VaultExportScalars, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Dates are held as days since 1970-01-01, so 19787 is 2024-03-05; the two numbers after it are
  // seconds into the day and nanoseconds. 12 * 3600 gives 12:00:00, and 500'000'000 adds `.500`,
  // while zero nanoseconds print no fraction. A whole float keeps its `.0`, but a point's
  // coordinate does not.
  const std::pair<Value, std::string> cases[] = {
      {Value::int64(-42), "-42"},
      {Value::float64(3.0), "3.0"},
      {Value::float64(0.1), "0.1"},
      {Value::float64(2.5), "2.5"},
      {Value::float64(1e21), "1000000000000000000000.0"},
      {Value::float64(std::nan("")), ".nan"},
      {Value::float64(inf), ".inf"},
      {Value::float64(-inf), "-.inf"},
      {Value::boolean(false), "false"},
      {Value::null(), "null"},
      {Value::string("plain"), "plain"},
      {Value::string(""), "\"\""},
      {Value::date_time(Date{19787}), "2024-03-05"},
      {Value::timestamp(Date{19787}, 12 * 3600, 0), "2024-03-05T12:00:00Z"},
      {Value::timestamp(Date{19787}, 12 * 3600, 500'000'000), "2024-03-05T12:00:00.500Z"},
      {Value::point(1.5, 2.0), "POINT(1.5 2)"},
      {Value::list({Value::string("x"), Value::string("y")}), "[\"x\", \"y\"]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(scalar_text(value), text) << text;
}

TEST(VaultExportScalars, FloatsReadBackAsTheSameFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  // The whole numbers 3.0 and 1e21 matter most here: without a decimal point in the text they
  // could come back as integers, which the `is_float64` check would catch.
  for (double v : {3.0, 1e21, 0.1, -2.5, inf, -inf, std::nan("")}) {
    const std::string yaml = "---\nk: " + scalar_text(Value::float64(v)) + "\n---\n";
    auto parsed = parse_frontmatter(yaml);
    ASSERT_TRUE(std::holds_alternative<okf::FrontmatterMap>(parsed)) << yaml;
    const Value& back = std::get<okf::FrontmatterMap>(parsed).at("k");
    ASSERT_TRUE(back.is_float64()) << yaml;
    // NaN is not equal to itself, so it needs a test of its own kind; `EXPECT_EQ` would fail even
    // on a correct round trip.
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(back.as_float64()));
    } else {
      EXPECT_EQ(back.as_float64(), v) << yaml;
    }
  }
}

// Renders the map from indent 0, without the `---` lines that surround it in a note.
std::string written(const FrontmatterMap& map) {
  std::string out;
  write_frontmatter_map(map, 0, out);
  return out;
}

TEST(VaultExportFrontmatter, DottedKeysNestAndKeysPrintInByteOrder) {
  FrontmatterMap map;
  frontmatter_insert(map, "zz", Value::int64(1));
  // The dot splits the key, so this and `metadata.owner` end up in one nested `metadata` map.
  frontmatter_insert(map, "metadata.type", Value::string("Person"));
  frontmatter_insert(map, "metadata.owner", Value::string("ann"));
  frontmatter_insert(map, "Title", Value::string("T"));
  // A dot at the very start or end does not split a key, since one side would be empty. This key
  // and `trailing.` therefore stay flat.
  frontmatter_insert(map, ".hidden", Value::int64(2));
  frontmatter_insert(map, "trailing.", Value::int64(3));
  frontmatter_insert(map, "a", Value::int64(4));
  frontmatter_insert(map, "a.b", Value::int64(5));  // `a` holds a value: a flat key
  frontmatter_insert(map, "metadata", Value::int64(6));  // the nested map stays
  // The key itself would read as a boolean, so it is quoted in the output, while its place in the
  // order still comes from the bare text `yes`.
  frontmatter_insert(map, "yes", Value::list(std::vector<Value>{}));
  frontmatter_insert(map, "meta", Value::map({PropEntry{"b", Value::int64(1)},
                                              PropEntry{"a", Value::int64(2)}}));
  // A link list is written as one quoted wikilink per line, since a plain `[[` would start a YAML
  // list.
  frontmatter_insert(map, "depends_on", LinkList{{"Alpha", "Beta"}});
  // Byte order puts `.` before capitals and capitals before small letters, hence `.hidden`,
  // `Title`, `a`. The order of insertion plays no part, and the nested maps are sorted in the same
  // way, so `b` then `a` prints as `a` then `b`.
  EXPECT_EQ(written(map),
            ".hidden: 2\n"
            "Title: T\n"
            "a: 4\n"
            "a.b: 5\n"
            "depends_on:\n  - \"[[Alpha]]\"\n  - \"[[Beta]]\"\n"
            // A map value is tagged: a build reads it as one map, not as dotted keys.
            "meta: !!map\n  a: 2\n  b: 1\n"
            "metadata:\n  owner: ann\n  type: Person\n"
            "trailing.: 3\n"
            "\"yes\": []\n"
            "zz: 1\n");
}

TEST(VaultExportNotes, TheWorkedExample) {
  std::vector<ExportNote> notes = {
      make_note("Person", "p1", "Alice Smith", "Person/Alice Smith.md", 0),
      make_note("Person", "bob", "Bob", "Person/Bob.md", 1),
      make_note("Person", "carol", "Carol", "Person/Carol.md", 2)};
  notes[0].properties = {
      {"age", Value::int64(42)},
      {"metadata.type", Value::string("employee")},
      {"tags", Value::list({Value::string("a"), Value::string("b")})}};
  notes[0].body = "Works with [[Bob]].";
  // Edges are keyed by the note they leave. A target is either a number, naming a note of the
  // vector, or a string for something that has no note, such as `dave`; the string is written into
  // the link as it stands.
  OutEdges edges;
  edges[0] = {ExportEdge{"LINKS_TO", {}, std::size_t{1}}, ExportEdge{"KNOWS", {}, std::size_t{2}},
              ExportEdge{"KNOWS", {}, std::string("dave")}};
  // The `LINKS_TO` edge is left out because the body already says `[[Bob]]`. The id is written
  // since `p1` does not follow from the file name, while the title equals the file's stem and is
  // left out.
  EXPECT_EQ(render_note(notes[0], notes, stems_of(notes), edges, {}),
            "---\nage: 42\nid: p1\nknows:\n  - \"[[Carol]]\"\n  - \"[[dave]]\"\nmetadata:\n"
            "  type: employee\ntags:\n  - a\n  - b\n---\nWorks with [[Bob]].\n");
}

TEST(VaultExportNotes, IdAndTitleOnlyWhereABuildWouldNotDeriveThem) {
  struct Case {
    std::string id, title, body;
    NamedValues properties;
    std::string want;
  };
  // A title is left out when the heading or the file name already gives it, or when it is empty.
  // In the third case the `name` property would be taken for the title on the next build, so
  // `title: Alice` has to be spelled out. With nothing to say, as in the fourth and fifth, not
  // even the `---` lines are written.
  const Case cases[] = {
      {"alice", "Alice", "# Alice\n\nText.", {}, "# Alice\n\nText.\n"},
      {"P-001", "Alice", "# Alice\n\nText.", {}, "---\nid: P-001\n---\n# Alice\n\nText.\n"},
      {"alice", "Alice", "# Alice", {{"name", Value::string("Al")}},
       "---\nname: Al\ntitle: Alice\n---\n# Alice\n"},
      {"alice", "", "", {}, ""},
      {"alice", "alice", "", {}, ""},
      {"alice", "", "", {{"x", Value::int64(1)}}, "---\nx: 1\n---\n"},
  };
  for (const Case& c : cases) {
    std::vector<ExportNote> notes = {make_note("Person", c.id, c.title, "Person/alice.md", 0)};
    notes[0].body = c.body;
    notes[0].properties = c.properties;
    // No edges and no edge tables are passed, so all front matter in the result comes from the id,
    // the title and the properties.
    EXPECT_EQ(render_note(notes[0], notes, stems_of(notes), {}, {}), c.want) << c.id;
  }
}

TEST(VaultExportNotes, RelationshipListsMergeBySlugAndSkipWhatTheBodyStates) {
  std::vector<ExportNote> notes = {make_note("T", "a", "", "T/a.md", 0),
                                   make_note("T", "beta", "Beta", "T/beta.md", 1),
                                   make_note("T", "c", "", "T/c.md", 2)};
  // Lets a body link reach this note as `[[Sea]]`, though its id and file name are `c`.
  notes[2].properties = {{"aliases", Value::list({Value::string("Sea")})}};
  notes[0].body = "See [[Beta]] and [[Sea]].";
  // Shares its key with the relationship list below. The list wins and this text must not appear
  // in the output.
  notes[0].properties = {{"depends_on", Value::string("replaced")}};
  OutEdges edges;
  // `DEPENDS_ON` and `depends on` both become the key `depends_on`, and since they point at the
  // same note the list holds `beta` once. The `CITES` edge is kept even though the body links to
  // `beta`, because a body link only states `LINKS_TO`.
  edges[0] = {ExportEdge{"DEPENDS_ON", {}, std::size_t{1}},
              ExportEdge{"depends on", {}, std::size_t{1}},
              ExportEdge{"LINKS_TO", {}, std::size_t{1}},  // stated by the body link
              ExportEdge{"LINKS_TO", {}, std::size_t{2}},  // stated through an alias
              ExportEdge{"CITES", {}, std::size_t{1}}};
  EXPECT_EQ(render_note(notes[0], notes, stems_of(notes), edges, {}),
            "---\ncites:\n  - \"[[beta]]\"\ndepends_on:\n  - \"[[beta]]\"\n---\n"
            "See [[Beta]] and [[Sea]].\n");
  // An alias is matched as written, as a build matches it: another spelling states nothing.
  notes[0].body = "See [[Beta]] and [[sea]].";
  // With the alias misspelled the body no longer covers the edge to note 2, so it comes back as
  // `links_to`, named by its file `c`.
  EXPECT_EQ(render_note(notes[0], notes, stems_of(notes), edges, {}),
            "---\ncites:\n  - \"[[beta]]\"\ndepends_on:\n  - \"[[beta]]\"\nlinks_to:\n  - \"[[c]]\"\n"
            "---\nSee [[Beta]] and [[sea]].\n");
}

TEST(VaultExportNames, SanitizeAndLinkNames) {
  // Separators, control characters and bytes that are not valid UTF-8 each become `-`. Spaces and
  // dots are then trimmed from the end and spaces from the start; when nothing is left, as with
  // `...`, the name is `untitled`.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a-b"},       {"What?", "What-"}, {"Notes. .", "Notes"}, {"...", "untitled"},
      {"", "untitled"},     {"  lead", "lead"}, {"..", "untitled"},    {"a\\b:c", "a-b-c"},
      {"x\x01y", "x-y"},    {"bad\xFF", "bad-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;

  // The keys are lower case, as `stems_of` makes them. `plan` is shared by two files, so its links
  // need the folder; `idea` is unique and its link is the bare name, in the file's own case.
  StemCounts stems{{"plan", 2}, {"idea", 1}};
  EXPECT_EQ(link_name(stems, "a/Plan.md"), "a/Plan");
  EXPECT_EQ(link_name(stems, "b/plan.md"), "b/plan");
  EXPECT_EQ(link_name(stems, "c/Idea.md"), "Idea");
  // The upper-case ending is not taken off, and the name is not treated as one of the two `plan`
  // files, so no folder is added.
  EXPECT_EQ(link_name(stems, "c/Plan.MD"), "Plan.MD");
  EXPECT_EQ(wikilink_text({std::nullopt, "Plan", "Goals", "the plan", {}}),
            "[[Plan#Goals|the plan]]");
}

TEST(VaultExportPaths, OnlyPlainRelativePathsPass) {
  // A folder may start with a dot, and spaces are allowed inside a name.
  for (const char* ok : {"a.md", "Person/alice.md", ".tovlex/skills/x.md", "a b/c.md"}) {
    EXPECT_TRUE(is_plain_relative_path(ok)) << ok;
  }
  // Refused are empty, absolute and backslashed paths, bytes that are not UTF-8, and segments that
  // are empty, `.` or `..`, wherever they stand. A segment ending in a dot, as in `trail./x`, is
  // refused too.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a/./b", "a//b", "a/", "a\\b",
                          "a/..", "x\xFF", "trail./x"}) {
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
  }
}

// The id `alpha` and the file `Alpha.md` differ in case on purpose: the tables below must show
// `[[Alpha]]`, the file's name and not the id.
std::vector<ExportNote> dependency_notes() {
  return {make_note("M", "core", "", "M/core.md", 0), make_note("M", "alpha", "", "M/Alpha.md", 1),
          make_note("M", "beta", "", "M/Beta.md", 2)};
}

// The edge to note 2 comes first, so a table listing Alpha before Beta shows that rows are sorted
// and not copied in edge order.
OutEdges dependency_edges() {
  OutEdges edges;
  edges[0] = {ExportEdge{"DEPENDS_ON", {{"since", Value::int64(2021)}}, std::size_t{2}},
              ExportEdge{"DEPENDS_ON", {{"since", Value::int64(2020)}}, std::size_t{1}}};
  return edges;
}

TEST(VaultExportEdgeTables, PlacedFoundReplacedAndRemoved) {
  const std::vector<ExportNote> notes = dependency_notes();
  const StemCounts stems = stems_of(notes);
  const OutEdges edges = dependency_edges();
  // Maps an edge type to the heading its table stands under.
  const EdgeTableMap tables{{"DEPENDS_ON", "Dependencies"}};
  const std::string table =
      "| target | since |\n| --- | --- |\n| [[Alpha]] | 2020 |\n| [[Beta]] | 2021 |";
  struct Case {
    const char* name;
    std::string body;
    bool with_edges;
    std::string want;
  };
  // The cases cover each way a table can meet an existing body. A missing heading is added at the
  // end, after trailing blanks are trimmed. An existing table is replaced under its heading,
  // keeping its first column title, here `Depends on`. Without a table the new one goes after the
  // section's text and before the next heading. When no edges are left, the table goes but the
  // heading stays. The second case feeds in a finished body, so a repeated export changes nothing.
  const Case cases[] = {
      {"appended", "Intro.  \n", true, "Intro.\n\n## Dependencies\n\n" + table + "\n"},
      {"unchanged", "Intro.\n\n## Dependencies\n\n" + table + "\n", true,
       "Intro.\n\n## Dependencies\n\n" + table + "\n"},
      {"first header kept", "## Dependencies\n\n| Depends on | since |\n|---|---|\n| [[x]] | 1 |\n",
       true,
       "## Dependencies\n\n| Depends on | since |\n| --- | --- |\n| [[Alpha]] | 2020 |\n"
       "| [[Beta]] | 2021 |\n"},
      {"inserted under its heading", "## Dependencies\n\nSome text.\n\n## Next\n\nMore.\n", true,
       "## Dependencies\n\nSome text.\n\n" + table + "\n\n## Next\n\nMore.\n"},
      {"removed", "Intro.\n\n## Dependencies\n\n" + table + "\n\nAfter.\n", false,
       "Intro.\n\n## Dependencies\n\nAfter.\n"},
      {"nothing to remove", "## Dependencies\n\nNo table.\n", false,
       "## Dependencies\n\nNo table.\n"},
  };
  for (const Case& c : cases) {
    ExportNote note = notes[0];
    note.body = c.body;
    const OutEdges none;
    // Without edges the lookup for note 0 finds no entry, and the empty list `kNone` is passed in
    // its place.
    const OutEdges& used = c.with_edges ? edges : none;
    auto it = used.find(0);
    static const std::vector<ExportEdge> kNone;
    EXPECT_EQ(apply_edge_tables(note, c.body, it == used.end() ? kNone : it->second, tables,
                                notes, stems, LinkTargets(notes, true)),
              c.want)
        << c.name;
  }
}

TEST(VaultExportEdgeTables, RowsSortAndSpecialProperties) {
  std::vector<ExportNote> notes = dependency_notes();
  // `row` sets the order: 1 comes before 2, and an edge without it goes last. `row`, `section`,
  // `label` and `anchor` give no column of their own; the last two shape the link instead. The
  // `OTHER` edge is of another type and gives no row.
  std::vector<ExportEdge> edges = {
      ExportEdge{"D", {{"row", Value::int64(2)}, {"why", Value::string("a|b\nc")}}, std::size_t{2}},
      ExportEdge{"D", {{"row", Value::int64(1)}, {"section", Value::string("S")}}, std::size_t{1}},
      ExportEdge{"D",
                 {{"label", Value::string("Read first")}, {"anchor", Value::string("Intro")},
                  {"note", Value::string("x")}},
                 std::size_t{1}},
      ExportEdge{"OTHER", {}, std::size_t{1}}};
  const std::vector<EdgeTableRow> rows = table_rows(edges, "D", {}, notes, stems_of(notes), LinkTargets(notes, true), "");
  // The columns are the union of the remaining properties, and a row that lacks one gets a blank
  // cell. Pipes are escaped, also inside a link, and a line feed becomes a space, because either
  // would break the table row.
  EXPECT_EQ(render_edge_table("target", rows),
            "| target | note | why |\n| --- | --- | --- |\n| [[Alpha]] |  |  |\n"
            "| [[Beta]] |  | a\\|b c |\n| [[Alpha#Intro\\|Read first]] | x |  |");
}

TEST(VaultExportManifest, DigestStaleEntriesAndText) {
  EXPECT_EQ(content_digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Manifest next{{"a.md", "1"}, {"b.md", "2"}};
  // Without an earlier manifest there is nothing to compare, so no file counts as stale.
  EXPECT_TRUE(stale_manifest_entries(std::nullopt, next).empty());
  // Paths are compared exactly, so `A.md` is stale beside `a.md`. `b.md` is still exported and
  // thus not stale, although its digest changed from `y` to `2`.
  const auto stale = stale_manifest_entries(Manifest{{"A.md", "x"}, {"b.md", "y"}}, next);
  ASSERT_EQ(stale.size(), 1u);
  // The entry carries the old digest `x`, the one recorded for the file at the earlier export.
  EXPECT_EQ(stale[0], (std::pair<std::string, std::string>{"A.md", "x"}));
  EXPECT_EQ(manifest_text({}), "{\n  \"files\": {},\n  \"tovlex_vault\": 1\n}\n");
  EXPECT_EQ(manifest_text(next),
            "{\n  \"files\": {\n    \"a.md\": \"1\",\n    \"b.md\": \"2\"\n  },\n"
            "  \"tovlex_vault\": 1\n}\n");
}

// The manifest is written and read without the JSON library when its texts need no escapes; the
// bytes must still be exactly the library's, and anything else must be left to the library.
TEST(VaultExportManifest, DirectLayoutAgreesWithTheJsonWriter) {
  // The first three need no escapes, and `Zoë` must pass through as raw UTF-8. The next four force
  // an escape, in a path or in a digest. The last holds a byte that is not valid UTF-8.
  const std::vector<Manifest> cases = {
      {},
      {{"a.md", "1"}},
      {{"Person/Zoë.md", "ab"}, {"Person/alice.md", ""}, {"x/y/z.md", "ff"}},
      {{"quote\"d.md", "1"}},
      {{"back\\slash.md", "1"}},
      {{"tab\there.md", "1"}},
      {{"a.md", "line\nfeed"}},
      {{std::string("bad\xff.md"), "1"}},
  };
  for (const Manifest& files : cases) {
    nlohmann::json doc = nlohmann::json::object();
    doc["files"] = nlohmann::json(files);
    doc["tovlex_vault"] = 1;
    const std::string text = manifest_text(files);
    EXPECT_EQ(text, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    // What the JSON reader makes of the text is what the direct reader must give, whenever
    // the text holds no escape it would have to decode.
    const std::optional<Manifest> read = read_manifest_layout(text);
    // The bad byte is replaced by a character that needs no escape, so that case is still read
    // directly; only a backslash in the text hands the work to the library.
    ASSERT_EQ(read.has_value(), text.find('\\') == std::string::npos) << text;
    if (read) {
      EXPECT_EQ(*read, nlohmann::json::parse(text)["files"].get<Manifest>());
    }
  }
  // Other layouts of valid manifests go to the JSON reader: no final line feed, a key out of
  // order or repeated (whose value the JSON reader decides), an escape, other spacing.
  const std::string ok = manifest_text({{"a.md", "1"}, {"b.md", "2"}});
  // The last two differ in content and not just in layout: a `tovlex_vault` of 2 and a digest that
  // is a number. The direct reader gives nothing for them as well.
  for (const std::string& other :
       {ok.substr(0, ok.size() - 1),
        std::string("{\n  \"files\": {\n    \"b.md\": \"2\",\n    \"a.md\": \"1\"\n  },\n"
                    "  \"tovlex_vault\": 1\n}\n"),
        std::string("{\n  \"files\": {\n    \"a.md\": \"1\",\n    \"a.md\": \"2\"\n  },\n"
                    "  \"tovlex_vault\": 1\n}\n"),
        std::string("{\n  \"files\": {\n    \"a\\u002emd\": \"1\"\n  },\n"
                    "  \"tovlex_vault\": 1\n}\n"),
        std::string("{\"files\": {\"a.md\": \"1\"}, \"tovlex_vault\": 1}\n"),
        std::string("{\n  \"files\": {\n    \"a.md\": \"1\"\n  },\n  \"tovlex_vault\": 2\n}\n"),
        std::string("{\n  \"files\": {\n    \"a.md\": 1\n  },\n  \"tovlex_vault\": 1\n}\n")}) {
    EXPECT_FALSE(read_manifest_layout(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace tovlex::okf::vault_export
