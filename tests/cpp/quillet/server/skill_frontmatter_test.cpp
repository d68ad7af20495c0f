/*
 * Feeds short YAML texts to read_skill_frontmatter and compares either the record it returns or
 * the exact wording of its refusal. Texts that should read are checked field by field; for the
 * rest, refusal() turns the thrown FrontmatterError into a plain string, so wording, line and
 * column are all held fixed. The later cases cover YAML merge keys: which map wins, what may be
 * merged, and the bounds that stop a huge or endless expansion.
 */
#include "quillet/server/skill_frontmatter.h"

#include <gtest/gtest.h>

namespace tovlex::quillet {
namespace {

// The message of a refused front matter, or "" when it reads.
std::string refusal(const char* text) {
  try {
    (void)read_skill_frontmatter(text);
    return "";
  } catch (const FrontmatterError& e) {
    return e.message;
  }
}

TEST(SkillFrontmatter, NameAndDescriptionGiveTheAllDefaultRecord) {
  SkillFrontmatter expected;
  expected.name = "s";
  expected.description = "d";
  EXPECT_EQ(read_skill_frontmatter("name: s\ndescription: d\n"), expected);
  // Neither name nor description is required: empty text and text holding just a comment give the
  // default record instead of a missing-field error.
  EXPECT_EQ(read_skill_frontmatter(""), SkillFrontmatter{});
  EXPECT_EQ(read_skill_frontmatter("# only a comment\n"), SkillFrontmatter{});
}

TEST(SkillFrontmatter, ReadsEveryKeyWithItsRules) {
  // One text covers the lenient side of the reader. The unknown key `extra` may hold anything and
  // may even repeat, whereas a repeated `name` is refused further down.
  const SkillFrontmatter f = read_skill_frontmatter(
      "name: 42\n"
      "description: ''\n"
      "version: 3\n"
      "extra: {nested: [1, 2]}\n"
      "extra: again\n"
      "applies_to: {quillet: '>=0.3.35', quillet: '>=0.4'}\n"
      "references_tools: [grep, read_source]\n"
      "references_arguments:\n"
      "references_properties:\n  - Function.id\n  - 7\n"
      "auto_inject_hint: False\n"
      "applies_when:\n"
      "  graph_has_node_type:\n    - Function\n    - Class\n"
      "  graph_has_property: {node_type: Function, prop_name: id}\n"
      "  tool_registered: ~\n"
      "delivery: \"eager\"\n");
  // A plain scalar in a text field keeps its spelling, so 42 becomes "42", as does the list entry
  // 7 below.
  EXPECT_EQ(f.name, "42");
  EXPECT_EQ(f.description, "");
  ASSERT_TRUE(f.applies_to);
  EXPECT_EQ(f.applies_to->at("quillet"), ">=0.4");  // a repeated key keeps its last value
  EXPECT_EQ(f.references_tools, (std::vector<std::string>{"grep", "read_source"}));
  // A list field with nothing after its key reads as an empty list, but an explicit `~` for
  // references_tools is refused.
  EXPECT_TRUE(f.references_arguments.empty());
  EXPECT_EQ(f.references_properties, (std::vector<std::string>{"Function.id", "7"}));
  EXPECT_FALSE(f.auto_inject_hint);
  ASSERT_TRUE(f.applies_when);
  EXPECT_EQ(f.applies_when->graph_has_node_type, (std::vector<std::string>{"Function", "Class"}));
  EXPECT_EQ(f.applies_when->graph_has_property, (GraphPropertyCheck{"Function", "id"}));
  EXPECT_EQ(f.applies_when->tool_registered, std::nullopt);
  EXPECT_EQ(f.delivery, Delivery::Eager);
}

TEST(SkillFrontmatter, GateForms) {
  // `{}` is a gate without conditions, while a bare `applies_when:` is no gate at all; the
  // optional keeps the two apart.
  EXPECT_EQ(read_skill_frontmatter("applies_when: {}\n").applies_when, AppliesWhen{});
  EXPECT_EQ(read_skill_frontmatter("applies_when:\n").applies_when, std::nullopt);
  EXPECT_EQ(read_skill_frontmatter("applies_when:\n  graph_has_node_type: [Function, Class]\n")
                .applies_when->graph_has_node_type,
            (std::vector<std::string>{"Function", "Class"}));
  // Capital letters are accepted in a plain boolean, as with `False` above; `yes` and a quoted
  // 'true' count as strings and are refused.
  EXPECT_EQ(read_skill_frontmatter("auto_inject_hint: TRUE\n").auto_inject_hint, true);
  EXPECT_EQ(read_skill_frontmatter("delivery: lazy\n").delivery, Delivery::Lazy);
}

TEST(SkillFrontmatter, RefusalsNameTheFirstViolationWithItsPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"delivery:\n", "delivery: unknown variant ``, expected `eager` or `lazy` at line 2 column 1"},
      {"delivery: Lazy\n", "delivery: unknown variant `Lazy`, expected `eager` or `lazy` at line 1 column 11"},
      {"delivery: [eager]\n", "delivery: invalid type: sequence, expected enum Delivery at line 1 column 11"},
      {"applies_when:\n  tool_registered: grep\n  tool: grep\n",
       "applies_when.tool: unknown field `tool`, expected one of `graph_has_node_type`, "
       "`graph_has_property`, `tool_registered`, `extension_enabled` at line 3 column 9"},
      {"auto_inject_hint: yes\n",
       "auto_inject_hint: invalid type: string \"yes\", expected a boolean at line 1 column 19"},
      {"auto_inject_hint: 'true'\n",
       "auto_inject_hint: invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {"auto_inject_hint:\n", "auto_inject_hint: invalid type: an empty value, expected a boolean at line 2 column 1"},
      {"references_tools: grep\n",
       "references_tools: invalid type: string \"grep\", expected a sequence at line 1 column 19"},
      {"references_tools: ~\n",
       "references_tools: invalid type: null, expected a sequence at line 1 column 19"},
      {"references_tools: [[a]]\n",
       "references_tools: invalid type: sequence, expected a string at line 1 column 20"},
      {"applies_when:\n  graph_has_property: {node_type: F}\n",
       "applies_when.graph_has_property: missing field `prop_name` at line 2 column 23"},
      {"applies_when:\n  graph_has_property: {}\n",
       "applies_when.graph_has_property: missing field `node_type` at line 2 column 23"},
      {"applies_when:\n  graph_has_property: {node_type: F, prop_name: p, kind: x}\n",
       "applies_when.graph_has_property.kind: unknown field `kind`, expected `node_type` or "
       "`prop_name` at line 2 column 58"},
      {"applies_when: [a]\n",
       "applies_when: invalid type: sequence, expected struct AppliesWhen at line 1 column 15"},
      {"name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
      {"- a\n", "invalid type: sequence, expected struct SkillFrontmatter at line 1 column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct SkillFrontmatter at line 1 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.text), c.message) << c.text;
  }
  // Broken syntax is checked just for carrying a position, leaving the rest of the wording open.
  EXPECT_NE(refusal("name: [a\n").find(" at line "), std::string::npos);
}

// A merge key gives the map that holds it the keys of the maps it names, as in a manifest: the
// own keys win, and of a list the first map that holds a key gives it.
TEST(SkillFrontmatter, MergeKeysMergeTheMapsTheyName) {
  // The x- keys are unknown to the record and skipped, yet aliases can still name their anchors.
  // In graph_has_property the merged node_type supplies a field whose absence would otherwise be
  // refused.
  const SkillFrontmatter f = read_skill_frontmatter(
      "x-common: &common\n"
      "  description: Shared description.\n"
      "  delivery: eager\n"
      "  references_tools: [grep]\n"
      "x-gate: &gate {tool_registered: grep, extension_enabled: ontology}\n"
      "x-versions: &versions {quillet: '>=0.3'}\n"
      "<<: *common\n"
      "name: merged\n"
      "delivery: lazy\n"
      "applies_to: {<<: *versions, tovlex: '>=1'}\n"
      "applies_when:\n"
      "  <<: [{extension_enabled: first}, *gate]\n"
      "  graph_has_property: {<<: {node_type: F}, prop_name: id}\n");
  EXPECT_EQ(f.name, "merged");
  EXPECT_EQ(f.description, "Shared description.");
  EXPECT_EQ(f.delivery, Delivery::Lazy);  // the own key wins
  EXPECT_EQ(f.references_tools, std::vector<std::string>{"grep"});
  EXPECT_EQ(f.applies_to, (std::map<std::string, std::string>{{"quillet", ">=0.3"}, {"tovlex", ">=1"}}));
  ASSERT_TRUE(f.applies_when);
  EXPECT_EQ(f.applies_when->tool_registered, "grep");
  EXPECT_EQ(f.applies_when->extension_enabled, "first");  // the first map of the list gives it
  EXPECT_EQ(f.applies_when->graph_has_property, (GraphPropertyCheck{"F", "id"}));
  // Quoted, `<<` is a key like any other: one the record does not have, so skipped.
  EXPECT_EQ(read_skill_frontmatter("'<<': {name: n}\nname: m\n").name, "m");

  const std::string what =
      "a merge key `<<` takes a map or a list of maps; write \"<<\" in quotes for a key of that name";
  // The position is that of the `<<` key, not of the bad value: in the second text the brace is at
  // column 15 and `<<` at 16.
  EXPECT_EQ(refusal("<<: text\nname: n\n"), what + " at line 1 column 1");
  EXPECT_EQ(refusal("applies_when: {<<: [{tool_registered: a}, 5]}\n"),
            "applies_when: " + what + " at line 1 column 16");
  // Each level merges ten copies of the one below: a few lines, 10^8 entries walked if unbounded.
  // The anchors sit under keys the record does not have; the map that is read merges the last.
  std::string bomb = "a: &a {x: 1, y: 2}\n";
  // For 'b' this adds `b: &b {<<: [*a, *a, ...]}` with ten aliases; the last round, 'i', writes
  // `applies_to:` over `*h`, so that a field of the record triggers the expansion.
  for (char c = 'b'; c <= 'i'; ++c) {
    const std::string p(1, static_cast<char>(c - 1));
    bomb += (c == 'i' ? std::string("applies_to:") : std::string(1, c) + ": &" + c) + " {<<: [*" + p;
    for (int i = 1; i < 10; ++i) bomb += ", *" + p;
    bomb += "]}\n";
  }
  // The expected text is exactly 75 characters long, so whatever follows the semicolon is not
  // compared.
  EXPECT_EQ(refusal(bomb.c_str()).substr(0, 75),
            "applies_to: merge keys expand the front matter to more than 100000 entries;");
  // A merge of a map into itself would never end.
  EXPECT_EQ(refusal("applies_when: &w {<<: *w}\n"),
            "applies_when: a merge key `<<` names a map that holds it, at line 1 column 19; merge "
            "a map written elsewhere");
}

}  // namespace
}  // namespace tovlex::quillet
