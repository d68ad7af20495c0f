// The vault declaration's inner pieces: value coercion to declared types, the compiled structure
// profile, layering, the `.tovlex` folder listing, the extras install with its skill and recipe
// import, and the embedding targets.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/datatypes/civil.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/embedding_model.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"
#include "okf/build.h"
#include "okf/build/extras.h"
#include "okf/build/typing.h"
#include "okf/declaration.h"
#include "okf/frontmatter.h"
#include "okf/vault_files.h"

namespace tovlex::okf {
namespace {

namespace fs = std::filesystem;

// Parses a YAML text that the test expects to be valid. On a parse error it records a failure and
// returns null, so the calling test carries on instead of ending in an exception from std::get.
Value yaml(const std::string& text) {
  auto parsed = parse_yaml(text);
  EXPECT_TRUE(std::holds_alternative<Value>(parsed)) << text;
  return std::holds_alternative<Value>(parsed) ? std::get<Value>(parsed) : Value::null();
}

// Builds a Date from a calendar day by way of its day number, which is narrowed to the 32 bits
// that Date takes.
Date day(int y, unsigned m, unsigned d) { return Date{static_cast<std::int32_t>(days_from_civil(y, m, d))}; }

TEST(DeclaredTypes, CoercionTable) {
  // A null result differs from no result: null as "int" counts as converted and stays null, while
  // an empty `out` means that the conversion was refused.
  struct Case {
    Value in;
    const char* type;
    std::optional<Value> out;  // none: left as written
  };
  // Ten o'clock on that day, written as 36000 seconds since midnight.
  const Timestamp ten{day(2024, 5, 1), 10 * 3600, 0};
  // Text may be trimmed and may hold a whole number in another form: "1e3" gives 1000. The double
  // 9223372036854775808.0 is 2^63, one above the largest int64, so it is refused, while its
  // negative is exactly INT64_MIN and fits. A digit string read as a date counts milliseconds
  // since 1970, so "1714521600000" is 2024-05-01, but the integer 20240501 is refused. An offset
  // is converted to UTC: 10:00 at +02:00 becomes 08:00.
  const Case cases[] = {
      {Value::null(), "int", Value::null()},
      {Value::string(" 42 "), "int", Value::int64(42)},
      {Value::string("1e3"), "int", Value::int64(1000)},
      {Value::string("high"), "int", std::nullopt},
      {Value::string("99999999999999999999"), "int", std::nullopt},
      {Value::float64(4.5), "int", std::nullopt},
      {Value::float64(-7.0), "int", Value::int64(-7)},
      // Outside the 64-bit range: left as written rather than clamped to a limit.
      {Value::float64(1e300), "int", std::nullopt},
      {Value::float64(9223372036854775808.0), "int", std::nullopt},
      {Value::float64(-9223372036854775808.0), "int", Value::int64(INT64_MIN)},
      {Value::float64(std::numeric_limits<double>::infinity()), "int", std::nullopt},
      {Value::boolean(true), "int", std::nullopt},
      {Value::unique_id(7), "int", Value::int64(7)},
      {Value::int64(3), "float", Value::float64(3.0)},
      {Value::string(" +2.5e1 "), "float", Value::float64(25.0)},
      {Value::string("-Infinity"), "float", Value::float64(-std::numeric_limits<double>::infinity())},
      {Value::string("nan(1)"), "float", std::nullopt},
      {Value::string("1,5"), "float", std::nullopt},
      {Value::unique_id(7), "float", std::nullopt},
      {Value::boolean(false), "float", std::nullopt},
      {Value::string("YES"), "bool", Value::boolean(true)},
      {Value::string(" f "), "bool", Value::boolean(false)},
      {Value::int64(1), "bool", std::nullopt},
      {Value::string("2024-05-01 10:00:00"), "date", Value::date_time(day(2024, 5, 1))},
      {Value::string("1714521600000"), "date", Value::date_time(day(2024, 5, 1))},
      {Value::timestamp(ten), "date", Value::date_time(day(2024, 5, 1))},
      {Value::int64(20240501), "date", std::nullopt},
      {Value::string("2024-05-01T10:00:00+02:00"), "datetime",
       Value::timestamp(Timestamp{day(2024, 5, 1), 8 * 3600, 0})},
      {Value::string("2024-05-01T10:00"), "datetime", Value::timestamp(ten)},
      {Value::string("2024-05-01 10:00:00"), "datetime", Value::timestamp(ten)},
      {Value::string("2024-05-01"), "datetime",
       Value::timestamp(Timestamp{day(2024, 5, 1), 0, 0})},
      // A fraction without an offset is none of the accepted forms.
      {Value::string("2024-05-01T10:00:00.5"), "datetime", std::nullopt},
      {Value::string("2024-05-01T25:00:00"), "datetime", std::nullopt},
      {Value::date_time(day(2024, 5, 1)), "datetime",
       Value::timestamp(Timestamp{day(2024, 5, 1), 0, 0})},
      {Value::list({Value::string("a"), Value::string("b")}), "string", Value::string("a, b")},
      {Value::int64(12), "string", Value::string("12")},
      {Value::boolean(true), "string", Value::string("true")},
      {Value::string("one"), "list", std::nullopt},
      {Value::list({Value::int64(1)}), "list", Value::list({Value::int64(1)})},
  };
  for (const Case& c : cases) {
    std::optional<Value> got = coerce_declared(c.in, c.type);
    // Presence is compared first, so the expected value is only read where there is one.
    ASSERT_EQ(got.has_value(), c.out.has_value())
        << c.in.to_display_string() << " as " << c.type;
    if (got) {
      // The tag is checked separately, so an int64 in place of a float64 fails whether or not
      // equality tells the two apart.
      EXPECT_EQ(got->tag(), c.out->tag()) << c.in.to_display_string() << " as " << c.type;
      EXPECT_TRUE(*got == *c.out) << c.in.to_display_string() << " as " << c.type << " gave "
                                  << got->to_display_string();
    }
  }
}

TEST(DeclaredTypes, OnlyDeclaredColumnsChangeAndEachFailureWarnsOnceInColumnOrder) {
  std::vector<Value> row = {Value::string("x"), Value::string("5"), Value::string("y"),
                            Value::string("z")};
  // The order differs from the sorted order of the declared map, and "c" has no declared type.
  const std::vector<std::string> columns = {"b", "n", "a", "c"};
  const std::map<std::string, std::string> declared = {{"a", "int"}, {"b", "bool"}, {"n", "int"}};
  VaultReport report;
  // Converts the row in place, matching values to columns by position, so both lists must be in
  // the same order.
  type_note_values(row, columns, declared, "Task", "d/p.md", report);
  EXPECT_TRUE(row[0] == Value::string("x"));
  EXPECT_TRUE(row[1] == Value::int64(5));
  EXPECT_TRUE(row[3] == Value::string("z"));
  // The warning for b comes before the one for a, which follows the columns; the map would give a
  // first.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "`d/p.md`: Task.b is declared `bool` but holds x — left as written",
                "`d/p.md`: Task.a is declared `int` but holds y — left as written"}));
}

// Compiles a profile from YAML text. The compiler returns either an error text or a profile, and
// an error is recorded with ADD_FAILURE because the ASSERT macros can't be used in a function that
// returns a value. The caller then gets an empty profile.
StructureProfile profile(const std::string& text) {
  auto compiled = structure::compile_profile(yaml(text));
  if (auto* e = std::get_if<std::string>(&compiled)) {
    ADD_FAILURE() << *e;
    return {};
  }
  return std::get<StructureProfile>(compiled);
}

TEST(StructureProfile, PresentKeysMakeRulesWithTheirDefaults) {
  EXPECT_FALSE(profile("").sections.has_value());
  // An empty map is a valid profile with no rules.
  const StructureProfile empty = profile("{}");
  EXPECT_FALSE(empty.sections || empty.chunks || empty.callouts || empty.code_fences ||
               empty.ordered_lists || empty.key_from_heading || empty.embed_text);

  // The key "sections" has no value, yet its presence alone turns the rule on with all its
  // defaults.
  const StructureProfile p =
      profile("sections:\nchunks: {max_words: 10}\ncode_fences: {langs: [Sql, YAML, ÉX]}\n"
              "ordered_lists: {}\ninherit: [owner, owner, '']\nembed_text: '{title} {0} { id}'\n");
  // The rules are optional values, so they must be known to be present before the checks below
  // read them.
  ASSERT_TRUE(p.sections && p.chunks && p.code_fences && p.ordered_lists);
  EXPECT_EQ(p.sections->label, "Section");
  EXPECT_EQ(p.sections->next, "NEXT_SECTION");
  EXPECT_EQ(p.chunks->max_words, 10);
  // Setting one limit leaves the other at its default.
  EXPECT_EQ(p.chunks->max_chars, 6000);
  // Languages are lower-cased beyond ASCII too: "ÉX" becomes "éx".
  EXPECT_EQ(*p.code_fences->langs, (std::vector<std::string>{"sql", "yaml", "éx"}));
  EXPECT_EQ(p.ordered_lists->min_items, 2);
  EXPECT_FALSE(p.ordered_lists->under_heading);
  // The inherit list is kept as written, with its duplicate and its empty entry.
  EXPECT_EQ(p.inherit, (std::vector<std::string>{"owner", "owner", ""}));
  EXPECT_EQ(*p.embed_text, "{title} {0} { id}");
  EXPECT_FALSE(p.callouts.has_value());
  // An empty language list and a missing one are kept apart: the first is a present list of size
  // zero, the second no list at all.
  EXPECT_EQ(profile("code_fences: {langs: []}").code_fences->langs->size(), 0u);
  EXPECT_FALSE(profile("code_fences: {}").code_fences->langs.has_value());
}

TEST(StructureProfile, TableRulesAreNodeOrEdgeTables) {
  const StructureProfile p = profile(
      "tables:\n"
      "  - {under_heading: Parameters, label: Parameter}\n"
      "  - {under_heading: Links, edges: true, edge: CITES, key_column: target}\n"
      "  - {under_heading: 'Input (file|stream)s', label: input spec, edge: TAKES, edges: }\n"
      "  - {under_heading: Parameters, label: Parameter}\n");
  // The fourth rule repeats the first and is still kept, so duplicates aren't merged.
  ASSERT_EQ(p.tables.size(), 4u);
  EXPECT_EQ(p.tables[0].label, "Parameter");
  // Without a given edge, the name is built from the label: "Parameter" gives "HAS_PARAMETER".
  EXPECT_EQ(p.tables[0].edge, "HAS_PARAMETER");
  EXPECT_FALSE(p.tables[0].key_column || p.tables[0].edges);
  // An edge table needs no label, since its rule names the edge type itself.
  EXPECT_FALSE(p.tables[1].label);
  EXPECT_EQ(p.tables[1].edge, "CITES");
  EXPECT_EQ(*p.tables[1].key_column, "target");
  EXPECT_TRUE(p.tables[1].edges);
  // A given edge wins over the derived one, which would have been "HAS_INPUT_SPEC".
  EXPECT_EQ(p.tables[2].edge, "TAKES");
  // The key "edges" is present here without a value and counts as false, unlike the rule keys of
  // the profile, where presence alone turns a rule on.
  EXPECT_FALSE(p.tables[2].edges);
  // The heading is a regular expression: the alternative "stream" matches here.
  EXPECT_TRUE(p.tables[2].under_heading->search("Input streams").matched);
  // The space in the label becomes an underscore in the derived edge name.
  EXPECT_EQ(profile("tables: [{under_heading: x, label: input spec}]").tables[0].edge,
            "HAS_INPUT_SPEC");
}

TEST(StructureProfile, SymbolHeadingsMatchTheDefaultPatternWithAsciiWordCharacters) {
  const StructureProfile p = profile("key_from_heading: {under_label: Api}");
  ASSERT_TRUE(p.key_from_heading);
  // No label is given, so it is formed from under_label with "Symbol" added.
  EXPECT_EQ(p.key_from_heading->label, "ApiSymbol");
  EXPECT_EQ(p.key_from_heading->property, "qualified_name");
  EXPECT_EQ(p.key_from_heading->under_label, "Api");
  cypher::RegexHandle when(p.key_from_heading->when_matches);
  // The accepted shapes are a dotted name, then optionally an argument list, then optionally an
  // arrow with a result type.
  for (const char* heading : {"graph.add_nodes", "tovlex.Graph.cypher(query) → Result",
                              "a.b(x)", "pkg.mod.fn  →  int"}) {
    EXPECT_TRUE(when.search(heading).matched) << heading;
  }
  // `\w` is ASCII, as in Cypher's `=~`: a name with a non-ASCII letter is no symbol.
  for (const char* heading : {"Overview", "add_nodes", "café.run", "a.b c", "a.b)"}) {
    // "Overview" and "add_nodes" have no dot, "a.b c" goes on without an arrow, and "a.b)" closes
    // a bracket that was never opened.
    EXPECT_FALSE(when.search(heading).matched) << heading;
  }
  // A declared pattern replaces the default one and keeps its text unchanged.
  const StructureProfile own = profile("key_from_heading: {under_label: Api, when_matches: '^fn '}");
  EXPECT_EQ(own.key_from_heading->when_matches->text(), "^fn ");
}

TEST(VaultDeclaration, LayeringReplacesScalarsAndMergesMapsEntryByEntry) {
  auto parsed = parse_vault_declaration(
      "tovlex_vault: 1\nbody: text\nlabel_from: folder\nskip_dirs: [a]\n"
      "folder_notes: {direction: parent_to_child}\n"
      "hubs: {topics: {edge: ON}}\nheading_edges: {See also: SEE_ALSO}\n"
      "edge_defaults: {TAGGED: {w: 1}}\nstructure: {callouts: }\n");
  // The message is only evaluated when the check fails. Otherwise std::get would throw, since the
  // result then holds a declaration and not an error text.
  ASSERT_TRUE(std::holds_alternative<VaultDeclaration>(parsed)) << std::get<std::string>(parsed);
  BuildOptions options = VaultConfig::for_dialect(VaultDialect::Obsidian);
  VaultConfig& c = options.config;
  // These values are set before the layer goes on, so that the checks can tell a replaced setting
  // from a merged one.
  c.skip_dirs = {"x", "y"};
  c.heading_edges = {{"Links", "LINKS"}};
  c.edge_defaults = {{"TAGGED", {{"v", Value::int64(2)}}}, {"CITES", {}}};
  // Changes the config in place; `c` refers into `options`, so no separate result comes back.
  config_layer(std::get<VaultDeclaration>(parsed), c);
  EXPECT_EQ(c.body_property, "text");
  EXPECT_TRUE(c.label_from_folder);
  EXPECT_TRUE(c.folder_notes_parent_to_child);
  // The declaration only sets the direction, so the edge name keeps its earlier value.
  EXPECT_EQ(c.folder_note_edge, "CHILD_OF");
  // A list is replaced as a whole: "x" and "y" are gone.
  EXPECT_EQ(c.skip_dirs, std::vector<std::string>{"a"});
  // The "tags" hub was there before and stays, and "topics" is added beside it. The new hub gets
  // the default label "Tag" but is case-sensitive, so it doesn't take over the setting of "tags".
  ASSERT_EQ(c.hubs.size(), 2u);
  EXPECT_TRUE(c.hubs.at("tags").case_insensitive);
  EXPECT_EQ(c.hubs.at("topics").label, "Tag");
  EXPECT_EQ(c.hubs.at("topics").edge, "ON");
  EXPECT_FALSE(c.hubs.at("topics").case_insensitive);
  // "Links" from before and "See also" from the declaration are both kept.
  EXPECT_EQ(c.heading_edges.size(), 2u);
  // An edge type's defaults are replaced as a whole, other types stay.
  EXPECT_EQ(c.edge_defaults.at("TAGGED"), (std::vector<PropEntry>{{"w", Value::int64(1)}}));
  EXPECT_TRUE(c.edge_defaults.contains("CITES"));
  ASSERT_TRUE(c.structure);
  // As in a profile on its own, a key without a value turns the rule on.
  EXPECT_TRUE(c.structure->callouts.has_value());
  // A setting that the declaration doesn't mention keeps its value.
  EXPECT_EQ(c.fallback_label, "Note");
}

TEST(VaultDeclaration, IndexDeclarationsNameThemselves) {
  auto parsed = parse_vault_declaration(
      "tovlex_vault: 1\nindexes: {Task: [a, {range: due}, {composite: [a, b]}]}\n");
  ASSERT_TRUE(std::holds_alternative<VaultDeclaration>(parsed));
  // The three entries show the three forms an index can take: a plain column, a range index and a
  // composite over several columns. They keep the order in which they were declared.
  const auto& list = std::get<VaultDeclaration>(parsed).indexes.at("Task");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].display("Task"), "`Task.a`");
  EXPECT_EQ(list[1].display("Task"), "`Task.due` (range)");
  EXPECT_EQ(list[2].display("Task"), "`Task.(a,b)`");
}

// A vault in a fresh temporary folder, removed afterwards.
class TempVault {
 public:
  TempVault() {
    std::string tmpl = (fs::temp_directory_path() / "okfdecl.XXXXXX").string();
    // mkdtemp writes the unique name over the six X characters, so it needs a string buffer it can
    // change.
    root_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes symbolic links without following them, so files that a test links to from
  // elsewhere stay in place.
  ~TempVault() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }
  // Creates the parent folders first, because opening a file doesn't create them. Binary mode
  // keeps the bytes exactly as given, and the temporary stream is closed at the end of the
  // statement, so the file is complete when the method returns.
  void write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::string root_;
};

TEST(VaultFiles, OnlyFilesDirectlyInsideWithTheExtensionMd) {
  TempVault v;
  // ".md" is a name without an extension, while ".x.md" has one. The check is case-sensitive, so
  // "README.MD" is left out.
  for (const char* rel : {"s/b.md", "s/a.md", "s/notes.txt", "s/README.MD", "s/.md", "s/.x.md",
                          "s/sub/c.md", "s/d.md.bak"}) {
    v.write(rel, "x");
  }
  // A folder whose name ends in ".md" must not be listed as a file.
  fs::create_directories(fs::path(v.root()) / "s" / "dir.md");
  // A link to a regular file counts as a file and is listed under its own name.
  fs::create_symlink(fs::path(v.root()) / "s" / "a.md", fs::path(v.root()) / "s" / "link.md");
  const std::string s = v.root() + "/s";
  // The paths come back sorted, with the dot of ".x.md" before the letters.
  EXPECT_EQ(vault_md_files(s), (std::vector<std::string>{s + "/.x.md", s + "/a.md", s + "/b.md",
                                                          s + "/link.md"}));
  // A missing folder gives an empty list and no error.
  EXPECT_TRUE(vault_md_files(v.root() + "/missing").empty());
}

// Records what the install hands it; refuses texts that start with "bad".
class FakeImport final : public VaultRecipeImport {
 public:
  // An empty result means success, and a text gives the reason for refusal. Refused texts aren't
  // recorded, so `skills` holds only what was accepted.
  std::optional<std::string> import_skill(DirGraph&, const std::string& text) override {
    if (text.starts_with("bad")) return "skill refused";
    skills.push_back(text);
    return std::nullopt;
  }
  std::optional<std::string> hold_recipe(const std::string& text) override {
    if (text.starts_with("bad")) return "a recipe file needs front matter";
    held.push_back(text);
    return std::nullopt;
  }
  // Returns one result for each held recipe, in the order they were held, so the caller can match
  // a refusal to its file by position.
  std::vector<std::optional<std::string>> store_recipes(DirGraph&) override {
    std::vector<std::optional<std::string>> out;
    for (const std::string& t : held) {
      out.push_back(t.starts_with("nostore") ? std::optional<std::string>("read-only")
                                             : std::nullopt);
    }
    return out;
  }
  std::vector<std::string> skills;
  std::vector<std::string> held;
};

TEST(VaultExtras, SkillsAndRecipesUnderObsidianOnlyWithParseWarningsBeforeStoreWarnings) {
  TempVault v;
  v.write(".tovlex/skills/a.md", "one");
  v.write(".tovlex/skills/b.md", "bad");
  // These bytes aren't valid UTF-8. The fake importer wouldn't refuse them, so the warning checked
  // below has to come from the install itself.
  v.write(".tovlex/skills/c.md", "\xff\xfe");
  v.write(".tovlex/skills/d.md", "two");
  v.write(".tovlex/recipes/a.md", "nostore");
  v.write(".tovlex/recipes/b.md", "fine");
  v.write(".tovlex/recipes/z.md", "bad");
  v.write("outside/secret.md", "secret");

  {
    DirGraph g;
    VaultReport report;
    FakeImport importer;
    // Under the Okf dialect the same folder is ignored: nothing is counted and the importer is
    // handed nothing.
    install_vault_extras(v.root(), VaultDialect::Okf, nullptr, g, report, &importer);
    EXPECT_EQ(report.skills_imported + report.recipes_imported, 0u);
    EXPECT_TRUE(importer.skills.empty() && importer.held.empty());
  }

  DirGraph g;
  VaultReport report;
  FakeImport importer;
  install_vault_extras(v.root(), VaultDialect::Obsidian, nullptr, g, report, &importer);
  // Of the four skill files, a.md and d.md are imported. The two that fail don't stop the ones
  // after them.
  EXPECT_EQ(report.skills_imported, 2u);
  EXPECT_EQ(importer.skills, (std::vector<std::string>{"one", "two"}));
  // Only b.md counts: z.md is never held, and a.md is held but then fails to be stored.
  EXPECT_EQ(report.recipes_imported, 1u);
  ASSERT_EQ(report.warnings.size(), 4u);
  EXPECT_EQ(report.warnings[0], "`.tovlex/skills/b.md` was skipped: skill refused");
  EXPECT_TRUE(report.warnings[1].starts_with("`.tovlex/skills/c.md` was skipped: "));
  // z.md is refused while reading, a.md only when stored: every read warning comes first.
  EXPECT_EQ(report.warnings[2],
            "`.tovlex/recipes/z.md` was skipped: a recipe file needs front matter");
  // The held list is "nostore", "fine", so the first store result has to be traced back to a.md.
  EXPECT_EQ(report.warnings[3], "`.tovlex/recipes/a.md` was skipped: read-only");
}

TEST(VaultExtras, ASkillLinkedFromOutsideTheVaultIsNotRead) {
  TempVault outside;
  outside.write("secret.md", "private");
  TempVault v;
  v.write(".tovlex/skills/ok.md", "fine");
  // The recipes folder is made by hand, because no file is written into it and a link needs an
  // existing parent.
  fs::create_directories(fs::path(v.root()) / ".tovlex" / "recipes");
  fs::create_symlink(fs::path(outside.root()) / "secret.md",
                     fs::path(v.root()) / ".tovlex" / "skills" / "secret.md");
  fs::create_symlink(fs::path(outside.root()) / "secret.md",
                     fs::path(v.root()) / ".tovlex" / "recipes" / "secret.md");
  DirGraph g;
  VaultReport report;
  FakeImport importer;
  install_vault_extras(v.root(), VaultDialect::Obsidian, nullptr, g, report, &importer);
  // The ordinary skill next to the link is still imported.
  EXPECT_EQ(importer.skills, std::vector<std::string>{"fine"});
  EXPECT_TRUE(importer.held.empty());
  // Each link gets a warning that names its place inside the vault and not the file it points to.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "`.tovlex/skills/secret.md` was skipped: it is a link to a file outside the vault",
                "`.tovlex/recipes/secret.md` was skipped: it is a link to a file outside the "
                "vault"}));
}

// An embedding model that counts its calls, so that the test can tell how the texts were grouped.
// It gives the same two-number vector for each text, in line with its dimension of 2.
class CountingModel final : public EmbeddingModel {
 public:
  std::uint64_t dimension() const override { return 2; }
  EmbedResult embed(const std::vector<std::string>& texts) override {
    // The count goes up before the failure check, so failed calls are included.
    calls += 1;
    // One "boom" fails the whole batch, and no vectors come back for the other texts in it.
    if (std::find(texts.begin(), texts.end(), "boom") != texts.end()) {
      return EmbedResult::failed("cannot embed boom");
    }
    return EmbedResult::success(std::vector<std::vector<float>>(texts.size(), {1.0F, 0.5F}));
  }
  std::optional<std::string> model_name() const override { return "m"; }
  std::optional<std::string> load() override { return std::nullopt; }
  void unload() noexcept override {}
  int calls = 0;
};

TEST(VaultEmbedTargets, WithoutAModelOneWarningAndWithOneEveryTargetIsTried) {
  TempVault v;
  // Two targets are declared. Alpha is made to fail through c.md, and Task covers the two notes
  // a.md and b.md.
  v.write(".tovlex/vault.yaml", "tovlex_vault: 1\nembed: {Alpha: summary, Task: summary}\n");
  v.write("a.md", "---\ntype: Task\nsummary: first\n---\n");
  v.write("c.md", "---\ntype: Alpha\nsummary: boom\n---\n");
  v.write("b.md", "---\ntype: Task\nsummary: second\n---\n");
  // Builds the vault afresh for each run, so the warnings and vectors of one run can't affect the
  // other.
  auto build_it = [&] {
    auto built = build(v.root(), VaultConfig::for_dialect(VaultDialect::Obsidian));
    EXPECT_TRUE(std::holds_alternative<BuildResult>(built));
    return std::get<BuildResult>(std::move(built));
  };

  BuildResult plain = build_it();
  // The build may leave warnings of its own, so the checks count only what the embedding step
  // adds. The second build reads the same files and is held to the same starting count.
  const std::size_t before = plain.report.warnings.size();
  // Without a model, both targets together give one warning.
  run_embed_targets(plain, nullptr, EmbedOptions{});
  ASSERT_EQ(plain.report.warnings.size(), before + 1);
  EXPECT_EQ(plain.report.warnings.back(),
            "`.tovlex/vault.yaml` declares 2 embed target(s) but no embedder was given — no "
            "vectors were computed");

  BuildResult result = build_it();
  auto model = std::make_shared<CountingModel>();
  run_embed_targets(result, model, EmbedOptions{});
  ASSERT_EQ(result.report.warnings.size(), before + 1);
  // Only the start of the warning is checked; the reason after it is left open.
  EXPECT_TRUE(result.report.warnings.back().starts_with("embed target `Alpha.summary` failed: "))
      << result.report.warnings.back();
  // The failed target leaves no vector store behind.
  EXPECT_EQ(node_store(*result.graph, "Alpha", "summary"), nullptr);
  // Task is still embedded although Alpha failed, with one slot for each of its two notes.
  const EmbeddingStore* store = node_store(*result.graph, "Task", "summary");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->slot_count(), 2u);
  // Two calls for two targets: both Task texts went to the model in one batch, and the failed
  // Alpha batch wasn't tried again.
  EXPECT_EQ(model->calls, 2);
}

}  // namespace
}  // namespace tovlex::okf
