// Structure derivation over small bodies: the ids, edges, texts, spans and warnings of sections,
// chunks, callout notes, examples, procedures and table rows, and the symbol relabel.
#include "okf/structure/derive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/util/sha256.h"
#include "okf/build/structure.h"
#include "okf/frontmatter.h"

namespace tovlex::okf::structure {
namespace {

// Compiles the YAML rules into a profile. The function returns a value, so gtest's fatal ASSERT
// macros cannot be used here, and a failed check does not stop it. Text that does not parse is
// reported with its content, and then `std::get` throws.
StructureProfile profile(const std::string& text) {
  auto parsed = parse_yaml(text);
  EXPECT_TRUE(std::holds_alternative<Value>(parsed)) << text;
  auto compiled = compile_profile(std::get<Value>(parsed));
  // A rule set the compiler rejects comes back as a string. The test is marked failed with that
  // message and goes on with an empty profile, so later mismatches in the same test may only
  // follow from this one.
  if (auto* e = std::get_if<std::string>(&compiled)) {
    ADD_FAILURE() << *e;
    return {};
  }
  return std::get<StructureProfile>(compiled);
}

// The body is passed twice, as text and as scanned blocks, because spans are byte offsets into
// that same text. The note title is always "Title", which shows up where an item has no section to
// name it.
DerivedStructure run(const std::string& body, const std::string& rules,
                     const std::string& label = "Page") {
  return derive(body, scan_blocks(body), "Title", label, profile(rules));
}

// Ids are relative to the note and carry no note id, as in "Section #A". The order of `d.items` is
// kept, so a comparison also fixes the order in which items are derived.
std::vector<std::string> ids(const DerivedStructure& d) {
  std::vector<std::string> out;
  for (const DerivedItem& i : d.items) out.push_back(i.label + " " + i.id);
  return out;
}

// "TYPE source>target", the note itself written as "."
std::vector<std::string> edges(const DerivedStructure& d) {
  // A source without a value stands for the note itself. Targets are always derived items, so they
  // need no such case.
  std::vector<std::string> out;
  for (const DerivedEdge& e : d.edges)
    out.push_back(e.edge_type + " " + e.source_id.value_or(".") + ">" + e.target_id);
  return out;
}

// Returns a pointer into `item`, valid only while the item lives, or null when the property is
// absent. Callers that write `*prop(...)` rely on the property being there; a missing one is a
// null dereference, not a failed expectation.
const Value* prop(const DerivedItem& item, std::string_view name) {
  for (const PropEntry& p : item.properties)
    if (p.name == name) return &p.value;
  return nullptr;
}

std::string str(const DerivedItem& item, std::string_view name) {
  const Value* v = prop(item, name);
  return v && v->is_string() ? std::string(v->as_str()) : "<none>";
}

using S = std::vector<std::string>;

// Each case compares three complete lists, so an extra item, edge or warning fails it just as a
// missing one does.
TEST(StructureDeriveTest, ItemsAndEdgesOfEachRule) {
  struct Case {
    const char* what;
    std::string body;
    std::string rules;
    // In derivation order, not plain document order: all sections come before the chunks, so the
    // chunk of the text ahead of the first heading is still listed after "#B".
    S items;
    // The edge from the parent comes first, then the edge back to a parent section or the one from
    // the previous sibling. Sections directly under the note get no PARENT_SECTION edge.
    S edges;
    S warnings;
  };
  // In the first case the second B has the path A#B, which is taken, so it becomes `#A#B~2` and
  // not `#A~2#B`. Chunk numbers count positions: `#^intro` is the second chunk, so the next one is
  // `~chunk3`. A list that a rule skips uses up no number, so the list under Steps is `~list1`.
  // With max_words 3, two paragraphs of two words make 4 and cannot share a chunk. Table rows
  // count from 1, below the header.
  const std::vector<Case> cases = {
      {"repeated heading paths take ~k from the path, not the parent's id",
       "# A\n\n## B\n\n# A\n\n## B\n",
       "{sections: {}}",
       {"Section #A", "Section #A#B", "Section #A~2", "Section #A#B~2"},
       {"HAS_SECTION .>#A", "HAS_SECTION #A>#A#B", "PARENT_SECTION #A#B>#A",
        "HAS_SECTION .>#A~2", "NEXT_SECTION #A>#A~2", "HAS_SECTION #A~2>#A#B~2",
        "PARENT_SECTION #A#B~2>#A~2"},
       {"duplicate heading path `A`: a link cannot reach the second one, which takes the id "
        "`#A~2` — give it a `^block-id`",
        "duplicate heading path `A#B`: a link cannot reach the second one, which takes the id "
        "`#A#B~2` — give it a `^block-id`"}},
      {"a heading literally named A~2 cannot take the id the second A was given",
       "# A\n\n# A\n\n# A~2\n",
       "{sections: {}}",
       {"Section #A", "Section #A~2", "Section #A~2~2"},
       {"HAS_SECTION .>#A", "HAS_SECTION .>#A~2", "NEXT_SECTION #A>#A~2",
        "HAS_SECTION .>#A~2~2", "NEXT_SECTION #A~2>#A~2~2"},
       {"duplicate heading path `A`: a link cannot reach the second one, which takes the id "
        "`#A~2` — give it a `^block-id`",
        "duplicate heading path `A~2`: a link cannot reach the second one, which takes the id "
        "`#A~2~2` — give it a `^block-id`"}},
      {"a level-3 heading under a level-1 one; siblings only under one parent",
       "# A\n\n### C\n\n# D\n\n## E\n",
       "{sections: {}}",
       {"Section #A", "Section #A#C", "Section #D", "Section #D#E"},
       {"HAS_SECTION .>#A", "HAS_SECTION #A>#A#C", "PARENT_SECTION #A#C>#A", "HAS_SECTION .>#D",
        "NEXT_SECTION #A>#D", "HAS_SECTION #D>#D#E", "PARENT_SECTION #D#E>#D"},
       {}},
      {"chunks never cross sections; prose before the first heading has no parent",
       "intro\n\n# A\n\none\n\n# B\n\ntwo\n",
       "{sections: {}, chunks: {}}",
       {"Section #A", "Section #B", "Chunk ~chunk1", "Chunk #A~chunk1", "Chunk #B~chunk1"},
       {"HAS_SECTION .>#A", "HAS_SECTION .>#B", "NEXT_SECTION #A>#B", "HAS_CHUNK .>~chunk1",
        "HAS_CHUNK #A>#A~chunk1", "HAS_CHUNK #B>#B~chunk1"},
       {}},
      {"a ^id paragraph is its own chunk between two that would fit together",
       "one\n\ntwo ^intro\n\nthree\n",
       "{chunks: {}}",
       {"Chunk ~chunk1", "Chunk #^intro", "Chunk ~chunk3"},
       {"HAS_CHUNK .>~chunk1", "HAS_CHUNK .>#^intro", "NEXT_CHUNK ~chunk1>#^intro",
        "HAS_CHUNK .>~chunk3", "NEXT_CHUNK #^intro>~chunk3"},
       {}},
      {"a chunk directive cuts; the same directive in a list only warns",
       "one\n\n<!-- tovlex chunk -->\n\ntwo\n\n- item\n\n  <!-- tovlex chunk -->\n",
       "{chunks: {}}",
       {"Chunk ~chunk1", "Chunk ~chunk2"},
       {"HAS_CHUNK .>~chunk1", "HAS_CHUNK .>~chunk2", "NEXT_CHUNK ~chunk1>~chunk2"},
       {"`<!-- tovlex chunk -->` inside a list has no chunk to split"}},
      {"word limit: two paragraphs of two words each with max_words 3",
       "a b\n\nc d\n",
       "{chunks: {max_words: 3}}",
       {"Chunk ~chunk1", "Chunk ~chunk2"},
       {"HAS_CHUNK .>~chunk1", "HAS_CHUNK .>~chunk2", "NEXT_CHUNK ~chunk1>~chunk2"},
       {}},
      {"nested callouts take the outer note as parent; a plain quote makes none",
       "> [!warning]- Careful\n> outer\n> > [!tip]\n> > inner\n\n> plain\n",
       "{callouts: {}}",
       {"Note ~note1", "Note ~note1~note1"},
       {"HAS_NOTE .>~note1", "HAS_NOTE ~note1>~note1~note1"},
       {}},
      {"fences: langs are lower-cased before the filter; an unlabelled fence is left out",
       "# Use\n\nExample usage:\n\n```TEXT\nhi\n```\n\n```\nbare\n```\n",
       "{code_fences: {langs: [text]}}",
       {"Example ~example1"},
       {"HAS_EXAMPLE .>~example1"},
       {}},
      {"procedures: nested ordered steps, unordered lists and short lists make none",
       "# Setup\n\n1. one\n2. two\n   1. sub a\n   2. sub b\n3. three\n\n- x\n- y\n\n1. only\n",
       "{sections: {}, ordered_lists: {}}",
       {"Section #Setup", "Procedure #Setup~list1", "ProcedureStep #Setup~list1~step1",
        "ProcedureStep #Setup~list1~step2", "ProcedureStep #Setup~list1~step2~step1",
        "ProcedureStep #Setup~list1~step2~step2", "ProcedureStep #Setup~list1~step3"},
       {"HAS_SECTION .>#Setup", "HAS_PROCEDURE #Setup>#Setup~list1",
        "HAS_STEP #Setup~list1>#Setup~list1~step1", "HAS_STEP #Setup~list1>#Setup~list1~step2",
        "NEXT_STEP #Setup~list1~step1>#Setup~list1~step2",
        "HAS_STEP #Setup~list1~step2>#Setup~list1~step2~step1",
        "HAS_STEP #Setup~list1~step2>#Setup~list1~step2~step2",
        "NEXT_STEP #Setup~list1~step2~step1>#Setup~list1~step2~step2",
        "HAS_STEP #Setup~list1>#Setup~list1~step3",
        "NEXT_STEP #Setup~list1~step2>#Setup~list1~step3"},
       {}},
      {"under_heading: a list before the first heading makes no procedure",
       "1. a\n2. b\n\n# Steps\n\n1. c\n2. d\n",
       "{ordered_lists: {under_heading: Steps}}",
       {"Procedure ~list1", "ProcedureStep ~list1~step1", "ProcedureStep ~list1~step2"},
       {"HAS_PROCEDURE .>~list1", "HAS_STEP ~list1>~list1~step1",
        "HAS_STEP ~list1>~list1~step2", "NEXT_STEP ~list1~step1>~list1~step2"},
       {}},
      {"node table: keyed rows, a repeated key and an empty key key on their position",
       "# Params\n\n| name | type |\n|---|---|\n| limit | int |\n| limit | str |\n|  | x |\n",
       "{sections: {}, tables: [{under_heading: Params, label: Param}]}",
       {"Section #Params", "Param #Params~limit", "Param #Params~row2", "Param #Params~row3"},
       {"HAS_SECTION .>#Params", "HAS_PARAM #Params>#Params~limit",
        "HAS_PARAM #Params>#Params~row2", "HAS_PARAM #Params>#Params~row3"},
       {"table under `Params` repeats the key `limit`; row 2 keys on its position instead "
        "(`~row2`)",
        "table under `Params` has an empty key in row 3; it keys on its position instead "
        "(`~row3`)"}},
      {"an empty directive key warns and derives nothing",
       "<!-- tovlex -->\n",
       "{chunks: {}}",
       {},
       {},
       {"`<!-- tovlex -->` names no key; nothing was recorded"}},
      {"a note without headings has no sections",
       "just prose\n",
       "{sections: {}}",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DerivedStructure d = run(c.body, c.rules);
    // These checks do not stop the test, so one run shows the differences in all three lists for
    // every failing case.
    EXPECT_EQ(ids(d), c.items);
    EXPECT_EQ(edges(d), c.edges);
    EXPECT_EQ(d.warnings, c.warnings);
  }
}

TEST(StructureDeriveTest, SectionTextsSpansAndProperties) {
  // The directive sits between the prose and the subsection, so the text of A must lose it while
  // the offsets still refer to the body with it in place.
  const std::string body = "# A\n\nalpha\n\n<!-- tovlex chunk -->\n\n## B\n\nbeta\n\n# C\n";
  DerivedStructure d = run(body, "{sections: {}}");
  ASSERT_EQ(d.items.size(), 3u);
  const DerivedItem& a = d.items[0];
  // The text keeps the subsection and its leading blank lines, and drops the directive comment.
  EXPECT_EQ(*a.text, "\n\nalpha\n\n\n\n## B\n\nbeta");
  EXPECT_EQ(a.span.first, 0u);
  // The span is half-open and starts at the heading line, while the text starts after the heading.
  // It ends where the next heading of the same level begins, at byte 47 here, so it covers
  // subsection B and the blank line that the text trims off.
  EXPECT_EQ(a.span.second, body.find("# C"));
  EXPECT_EQ(str(a, "title"), "A");
  EXPECT_TRUE(*prop(a, "level") == Value::int64(1));
  EXPECT_TRUE(*prop(a, "ordinal") == Value::int64(0));
  // Ordinals count from 0 among siblings. C is the third item but the second section under the
  // note, so it gets 1; B in between belongs to A and does not count.
  EXPECT_TRUE(*prop(d.items[2], "ordinal") == Value::int64(1));
  EXPECT_TRUE(*prop(d.items[1], "path") ==
              Value::list({Value::string("A"), Value::string("B")}));
  // For a section the two fields look in different directions: `section_id` is the enclosing
  // section, while `section_title` is the section's own heading.
  EXPECT_EQ(d.items[1].section_id, std::optional<std::string>("#A"));
  EXPECT_EQ(d.items[1].section_title, std::optional<std::string>("B"));
  // Holds nested sections as well as top-level ones, in document order.
  EXPECT_EQ(d.section_ids, (S{"#A", "#A#B", "#C"}));
}

TEST(StructureDeriveTest, ChunkTextsHashesAndForcedSplits) {
  {
    DerivedStructure d = run("# A\n\none two\n\nthree\n", "{sections: {}, chunks: {}}");
    ASSERT_EQ(d.items.size(), 2u);
    const DerivedItem& c = d.items[1];
    // The heading line is not part of the chunk. The blank line between the two paragraphs is
    // kept, since the text is taken from the body as one stretch.
    EXPECT_EQ(*c.text, "one two\n\nthree");
    // The hash covers exactly the chunk's text, blank line included, so a change in how chunks are
    // joined or trimmed also changes the hash.
    EXPECT_EQ(str(c, "chunk_hash"), sha256_hex("one two\n\nthree"));
    EXPECT_TRUE(*prop(c, "ordinal") == Value::int64(0));
    EXPECT_EQ(c.section_title, std::optional<std::string>("A"));
    // Only cuts inside a block that is too large are counted. Ending a chunk at a section or
    // between paragraphs is not a split.
    EXPECT_EQ(d.split_count, 0u);
  }
  {
    // One 10,000-byte line under a 4,000-byte limit, a two-byte character across the first cut.
    std::string line(3999, 'x');
    line += "é";
    // `size()` counts bytes, 4001 at this point, so 5999 y's bring the line to exactly 10,000.
    line += std::string(10000 - line.size(), 'y');
    DerivedStructure d = run(line, "{chunks: {max_chars: 4000}}");
    ASSERT_EQ(d.items.size(), 3u);
    // Counts cuts, not pieces. After the first cut at 3999 there are 6001 bytes left, more than
    // one chunk may hold, so a second cut and a third piece follow.
    EXPECT_EQ(d.split_count, 2u);
    EXPECT_EQ(d.items[0].span, (std::pair<std::size_t, std::size_t>{0, 3999}));
    EXPECT_EQ(d.items[1].span.first, 3999u);
    EXPECT_EQ(d.items[2].span.second, 10000u);
    std::string joined;
    for (const DerivedItem& i : d.items) joined += *i.text;
    // Forced cuts neither drop, trim nor repeat a byte: the pieces put end to end give the line
    // back.
    EXPECT_EQ(joined, line);
    EXPECT_EQ(ids(d), (S{"Chunk ~chunk1", "Chunk ~chunk2", "Chunk ~chunk3"}));
  }
  {
    // A long list splits at its items before its lines.
    DerivedStructure d = run("- a b c\n- d e f\n- g h i\n", "{chunks: {max_words: 4}}");
    // One item fits the limit of 4 words and two do not, so each item becomes a chunk and the
    // single list block is cut twice. The list marker stays in the text.
    ASSERT_EQ(d.items.size(), 3u);
    EXPECT_EQ(*d.items[0].text, "- a b c");
    EXPECT_EQ(*d.items[2].text, "- g h i");
    EXPECT_EQ(d.split_count, 2u);
  }
}

TEST(StructureDeriveTest, CalloutFenceStepAndTableProperties) {
  {
    DerivedStructure d =
        run("> [!warning]- Careful\n> first\n> second\n", "{callouts: {}}");
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(str(d.items[0], "kind"), "warning");
    EXPECT_EQ(str(d.items[0], "title"), "Careful");
    EXPECT_EQ(str(d.items[0], "fold"), "-");
    // The quote markers are stripped from every line and the title line is left out, since it is
    // already held in `kind`, `fold` and `title`.
    EXPECT_EQ(*d.items[0].text, "first\nsecond");
  }
  {
    // The opening fence is indented by three spaces, so up to three are removed from each code
    // line: "   a" loses three and "  b" loses the two it has.
    DerivedStructure d = run("Example usage:\n\n   ```Py\n   a\n  b\n   ```\n\nNo colon\n\n```\nc\n```\n",
                             "{code_fences: {}}");
    ASSERT_EQ(d.items.size(), 2u);
    EXPECT_EQ(str(d.items[0], "code"), "a\nb\n");
    EXPECT_EQ(str(d.items[0], "lang"), "py");
    // The paragraph right before a fence becomes its caption only when it ends in a colon; "No
    // colon" before the second fence does not qualify.
    EXPECT_EQ(str(d.items[0], "caption"), "Example usage:");
    EXPECT_EQ(prop(d.items[1], "caption"), nullptr);
    // An unlabelled fence has no `lang` at all rather than an empty one. It is derived here
    // because the rule sets no `langs` filter.
    EXPECT_EQ(prop(d.items[1], "lang"), nullptr);
    // The content of a fence is held in `code`, so `text` stays unset.
    EXPECT_FALSE(d.items[0].text.has_value());
  }
  {
    DerivedStructure d = run("1. first\n2. second\n   - aside\n", "{ordered_lists: {}}", "Page");
    ASSERT_EQ(d.items.size(), 3u);
    EXPECT_EQ(str(d.items[0], "title"), "Title");  // no section: the note's title
    // Counts the ordered steps only. The nested unordered item is neither a step nor an item of
    // its own, hence three items: the procedure and two steps.
    EXPECT_TRUE(*prop(d.items[0], "step_count") == Value::int64(2));
    EXPECT_EQ(*d.items[1].text, "first");
    EXPECT_EQ(*d.items[2].text, "second");  // the unordered list cuts the text
  }
  {
    DerivedStructure d = run(
        "# Params\n\n| name | | note |\n|---|---|---|\n| a\\|b | z |  |\n",
        "{sections: {}, tables: [{under_heading: Params, label: Param}]}");
    ASSERT_EQ(d.items.size(), 2u);
    const DerivedItem& row = d.items[1];
    // The escaped pipe does not end the cell, and the key is stored without its backslash. With no
    // key column declared, the first column supplies the key.
    EXPECT_EQ(row.id, "#Params~a|b");
    ASSERT_EQ(row.properties.size(), 1u);  // no header, empty cell: no property
    EXPECT_EQ(str(row, "name"), "a|b");
  }
}

TEST(StructureDeriveTest, EdgeTablesBecomeLinks) {
  const std::string rules =
      "{tables: [{under_heading: Deps, edges: true, edge: DEPENDS_ON}]}";
  DerivedStructure d = run(
      "# Deps\n\n| why | target | row |\n|---|---|---|\n| x | [[Other Note.md\\|see]] | 5 |\n"
      "| y | plain | |\n",
      rules);
  ASSERT_EQ(d.table_links.size(), 2u);
  const NoteLink& first = d.table_links[0];
  // The `.md` suffix is dropped from the target, and the part after the escaped pipe is the link's
  // label, not part of the target.
  EXPECT_EQ(first.target, "Other Note");
  EXPECT_EQ(first.edge_type, "DEPENDS_ON");
  std::vector<std::string> names;
  for (const PropEntry& p : first.properties) names.push_back(p.name);
  // The link's own properties come first, then the remaining columns. The target column is not
  // repeated as a property, and the `row` here is the link's own, not the cell holding 5.
  EXPECT_EQ(names, (S{"section", "label", "row", "why"}));
  // A cell without wikilink brackets still gives a link when it stands in the target column.
  EXPECT_EQ(d.table_links[1].target, "plain");
  EXPECT_EQ(d.warnings,
            (S{"edge table under `Deps` has a column `row`, which is the edge property the link "
               "itself carries; the column is dropped"}));
  // A set, so two links of one type leave a single entry.
  EXPECT_EQ(d.edge_table_types, (std::set<std::string>{"DEPENDS_ON"}));

  // The same rule on a table where no column can be taken as the target: no row becomes a link,
  // and the whole table gets one warning.
  DerivedStructure none = run("# Deps\n\n| a |\n|---|\n| b |\n", rules);
  EXPECT_TRUE(none.table_links.empty());
  EXPECT_EQ(none.warnings,
            (S{"edge table under `Deps` names no target column: declare `key_column:`, or write "
               "the targets as `[[wikilinks]]`"}));
}

TEST(StructureDeriveTest, SymbolHeadingsAreRelabelled) {
  const std::string rules = "{sections: {}, key_from_heading: {under_label: Api}}";
  // The note label has to equal `under_label` for the rule to apply, so this test passes "Api"
  // instead of the default.
  DerivedStructure d = run("# pkg.mod.func(a, b) → int\n\n# Overview\n", rules, "Api");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].label, "ApiSymbol");
  // The heading is divided at the opening parenthesis: what comes before it is the name, and
  // everything from it on, return type included, is the signature.
  EXPECT_EQ(str(d.items[0], "qualified_name"), "pkg.mod.func");
  EXPECT_EQ(str(d.items[0], "signature"), "(a, b) → int");
  EXPECT_EQ(d.items[1].label, "Section");
  // Another note label leaves the headings as sections.
  EXPECT_EQ(run("# pkg.mod.func()\n", rules, "Page").items[0].label, "Section");
}

TEST(StructureDeriveTest, HelperRules) {
  // The calls share one book and depend on their order. "#S" is free, the second request gets
  // "#S~2", a literal "#S~2" then finds that id taken and gets "#S~2~2", and the next "#S" moves
  // on to "#S~3". The flag is true when the id had to be changed.
  IdBook book;
  EXPECT_EQ(unique_id(book, "#S"), (std::pair<std::string, bool>{"#S", false}));
  EXPECT_EQ(unique_id(book, "#S"), (std::pair<std::string, bool>{"#S~2", true}));
  EXPECT_EQ(unique_id(book, "#S~2"), (std::pair<std::string, bool>{"#S~2~2", true}));
  EXPECT_EQ(unique_id(book, "#S"), (std::pair<std::string, bool>{"#S~3", true}));

  using R = std::vector<ByteRange>;
  // Ranges are half-open and include the line break. A final line break does not open another
  // empty line, but empty input still gives one empty range instead of none.
  EXPECT_EQ(line_spans("a\nb\n", 0, 4), (R{{0, 2}, {2, 4}}));
  EXPECT_EQ(line_spans("a\nb", 0, 3), (R{{0, 2}, {2, 3}}));
  EXPECT_EQ(line_spans("", 0, 0), (R{{0, 0}}));
  // The no-break space and the ideographic space both separate words, and the ideographic space
  // followed by a plain one counts as a single gap.
  EXPECT_EQ(count_words("a\u00a0b\u3000 c"), 3u);

  // Fixed digest of a known input. The chunk test calls `sha256_hex` on its expected side too, so
  // it would not notice a change in the hash function itself.
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  absl::flat_hash_map<std::string, std::string> labels{{"#intro", "Chunk"}};
  VaultNote note;
  note.id = "guide";
  note.label = "Page";
  EXPECT_EQ(edge_endpoint(note, labels, std::nullopt),
            (std::pair<std::string, std::string>{"guide", "Page"}));
  EXPECT_EQ(edge_endpoint(note, labels, std::string("#intro")),
            (std::pair<std::string, std::string>{"guide#intro", "Chunk"}));
  // The id is built even when the note has no such anchor; the empty label is what tells the
  // caller that nothing is known there.
  EXPECT_EQ(edge_endpoint(note, labels, std::string("#x")),
            (std::pair<std::string, std::string>{"guide#x", ""}));
  // A stored empty label is returned as it is. The "Concept" default applies only to an id that is
  // absent from the map.
  EXPECT_EQ(concept_label({{"a", ""}}, "a"), "");
  EXPECT_EQ(concept_label({}, "a"), "Concept");
}

TEST(StructureDeriveTest, EmbedTextTemplates) {
  DerivedItem item;
  item.text = "Offset";
  item.heading_path = {"A", "B"};
  struct Case {
    const char* format;
    const char* rendered;
  };
  // Only known names in single braces are replaced. In "{{text}}" the inner placeholder is filled
  // and the outer braces stay, and unknown names are kept as written. `{title}` is the title
  // passed in, heading paths are joined with " > ", and the unset section title gives an empty
  // string between the bars.
  for (const Case& c : {Case{"{title}: {text}", "Faults: Offset"},
                        Case{"{{text}}", "{Offset}"},
                        Case{"{1x} {a b} {other}", "{1x} {a b} {other}"},
                        Case{"{heading_path}|{section_title}|{id}", "A > B||n#c"},
                        Case{"plain", "plain"}}) {
    EXPECT_EQ(render_embed_text(c.format, "n#c", "Faults", item), c.rendered) << c.format;
  }
}

}  // namespace
}  // namespace tovlex::okf::structure
