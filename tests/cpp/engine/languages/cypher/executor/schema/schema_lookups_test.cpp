/*
 * Checks the helpers that answer questions about a graph's schema and word its warnings and
 * errors. The tests that need a graph run Cypher statements through WriteHarness and then query
 * h.graph, so the statement that stores a declaration and the lookup that reads it have to agree.
 * Where a state is not produced by a statement, the metadata or the index declarations are written
 * directly into the graph.
 */
#include "engine/languages/cypher/executor/schema/schema_lookups.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/graph/schema/index_listing.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/languages/cypher/executor/write/schema_ddl.h"
#include "engine/languages/cypher/executor/write/write_harness.h"

namespace tovlex::cypher {
namespace {

using testing::WriteHarness;

TEST(SchemaLookupsTest, PropertyTypeNamesAreMatchedWordByWord) {
  // Letter case, outer blanks and the width of the gap between words do not matter, but the gap
  // itself does: "LOCALDATETIME" is refused while "LOCAL \t DATETIME" gives 5. Short forms such as
  // "INT" and parameterised types give kNoPropertyType.
  const std::vector<std::pair<const char*, std::uint8_t>> cases = {
      {"BOOLEAN", 0},        {"string", 1},           {"Integer", 2},
      {"FLOAT", 3},          {"date", 4},             {"local datetime", 5},
      {"  LOCAL \t DATETIME ", 5}, {"duration", 6},   {"POINT", 7},
      {"INT", kNoPropertyType}, {"LOCALDATETIME", kNoPropertyType},
      {"LIST<INTEGER>", kNoPropertyType}, {"", kNoPropertyType},
  };
  for (const auto& [written, code] : cases) EXPECT_EQ(parse_property_type(written), code) << written;
}

TEST(SchemaLookupsTest, RelationshipNotNullIsNotANodeDeclaration) {
  WriteHarness h;
  // R is a node label and a relationship type at once, and both carry w, so a lookup that mixed up
  // the two would already answer true after the first constraint.
  h.run("CREATE (:R {w: 1})-[:R {w: 1}]->(:R {w: 2})");
  h.run("CREATE CONSTRAINT FOR (n:R) REQUIRE n.w IS NOT NULL");
  EXPECT_FALSE(has_rel_not_null(h.graph, "R", "w"));
  h.run("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL");
  EXPECT_TRUE(has_rel_not_null(h.graph, "R", "w"));
  EXPECT_FALSE(has_rel_not_null(h.graph, "R", "v"));
}

TEST(SchemaLookupsTest, IndexEffectiveness) {
  WriteHarness h;
  h.run("CREATE (:Person {email: 'a', name: 'Ann'})");
  h.run("CREATE INDEX FOR (n:Person) ON (n.email)");
  // The plain case comes first: email is an ordinary stored property, so its index is usable and
  // draws no warning.
  EXPECT_TRUE(is_property_indexed(h.graph, "Person", "email"));
  EXPECT_EQ(index_effectiveness_warning(h.graph, "Person", "email"), std::nullopt);
  // No index at all: nothing to warn about.
  EXPECT_FALSE(is_property_indexed(h.graph, "Person", "age"));
  EXPECT_EQ(index_effectiveness_warning(h.graph, "Person", "age"), std::nullopt);

  // Names resolved structurally are answered from the node itself, not from stored values.
  h.run("CREATE INDEX FOR (n:Person) ON (n.name)");
  // The Person node stores a name but no label. Both indexes get a warning all the same, so it
  // depends on the property name and not on the data.
  h.run("CREATE INDEX FOR (n:Person) ON (n.label)");
  EXPECT_FALSE(is_property_indexed(h.graph, "Person", "name"));
  // Slot {0} is the indexed property and {1} what a node without that stored value answers with:
  // the title for name, the node type for label.
  const auto warning = [](std::string_view property, std::string_view answer) {
    return fmt::format(
        "'{0}' is resolved structurally on Person: a node carrying no stored '{0}' answers with "
        "its {1}, which this index was built from stored values alone and does not hold. Lookups "
        "scan rather than read a subset, so this index accelerates nothing. Index the property "
        "the values are actually stored under, or match on the {1} directly.",
        property, answer);
  };
  EXPECT_EQ(index_effectiveness_warning(h.graph, "Person", "name"), warning("name", "title"));
  EXPECT_EQ(index_effectiveness_warning(h.graph, "Person", "label"), warning("label", "node type"));
}

TEST(SchemaLookupsTest, ViolationErrorsTellCreationFromAWrite) {
  ConstraintViolationRecord existing;
  existing.label = "P";
  existing.properties = {"a"};
  existing.detail = violation::ExistingMissing{2};
  existing.kind = ConstraintKind::NotNull;
  const EngineError creation = constraint_violation_error(existing);
  EXPECT_EQ(creation.kind(), ErrorKind::ConstraintCreationFailed);
  EXPECT_EQ(creation.message(), fmt_constraint_violation(existing));

  // Only the detail changes in this copy; kind stays NotNull. The detail alone therefore decides
  // between a failed creation and a rejected write.
  ConstraintViolationRecord write = existing;
  write.detail = violation::MissingProperty{"a"};
  EXPECT_EQ(constraint_violation_error(write).kind(), ErrorKind::ConstraintViolation);
}

TEST(SchemaLookupsTest, NodeTypeNamesCoverIndexAndMetadataWithoutInternalTypes) {
  WriteHarness h;
  // TovlexSkillX checks that internal types are recognised by their full name: it must stay in the
  // user list although it starts like TovlexSkill.
  h.run("CREATE (:Person), (:TovlexSkill), (:TovlexRecipe), (:TovlexSkillX)");
  // The bare operator[] adds an empty metadata entry. Declared has no nodes and is known from
  // metadata only, while Person is known from both sources and must be listed once.
  h.graph.node_type_metadata_mut()["Declared"];
  h.graph.node_type_metadata_mut()["Person"];
  std::vector<std::string> all = collect_node_type_names(h.graph);
  // The order of the returned names is not part of the check, so they are sorted before comparing.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"Declared", "Person", "TovlexRecipe", "TovlexSkill",
                                           "TovlexSkillX"}));
  std::vector<std::string> users = node_type_names(h.graph);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"Declared", "Person", "TovlexSkillX"}));
}

TEST(SchemaLookupsTest, CompositeIndexesAreListedFromDeclarationsWhileDeferred) {
  WriteHarness h;
  h.run("CREATE (:P {a: 1, b: 2})");
  h.run("CREATE INDEX FOR (n:P) ON (n.b, n.a)");
  // The index was declared on (b, a) but is listed as a, b. The last field is false because no
  // build is pending.
  EXPECT_EQ(list_composite_indexes(h.graph),
            (std::vector<CompositeIndexEntry>{{"P", {"a", "b"}, false}}));
  // This replaces the declared keys, and nothing has been built for {x, y}. Once the pending flag
  // is set, the listing follows these declarations in the order given here, with true in the last
  // field.
  h.graph.declared_indexes.composite_index_keys = {{"P", {"x", "y"}}, {"P", {"a", "b"}}};
  h.graph.declared_indexes.index_build_pending = true;
  EXPECT_EQ(list_composite_indexes(h.graph),
            (std::vector<CompositeIndexEntry>{{"P", {"x", "y"}, true}, {"P", {"a", "b"}, true}}));
}

}  // namespace
}  // namespace tovlex::cypher
