/*
 * Decides which recorded constraint names still have a real constraint behind them. One graph gets
 * declared schema fields, unique indexes and DDL constraints, and a table of named entries is
 * checked against it. Each entry is tested alone through named_constraint_installed and then
 * recorded, so named_constraints_installed must return just the kept ones at the end.
 */
#include "engine/graph/schema/constraint_registry.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {
namespace {

TEST(ConstraintRegistryTest, OnlyNamesOfStandingConstraintsAreKept) {
  DirGraph g;
  SchemaDefinition schema;
  schema.node_schemas["Person"].required_fields = {"email", "name"};
  schema.node_schemas["Person"].primary_key = "id";
  g.schema_definition = schema;
  cypher::ConstraintStores& stores = g.constraints_mut();
  // Indexing the map with a new key creates the entry; the key alone is what the test needs.
  stores.unique_indexes[{"Person", {"email"}}];
  stores.unique_indexes[{"Person", {"last", "first"}}];
  stores.ddl_property_type_constraints["Person"]["age"] = PropertyType::Integer;
  stores.rel_ddl_not_null_constraints.insert({"KNOWS", "since"});
  stores.rel_ddl_property_type_constraints["KNOWS"]["w"] = PropertyType::Float;

  using K = ConstraintKind;
  using E = ConstraintEntity;
  struct Case {
    std::string name;
    NamedConstraint entry;
    bool kept;
  };
  // A node key needs both a unique index and required properties: email has both, while first and
  // last are unique but not required. The id property passes as required through primary_key,
  // although required_fields lacks it. Property order does not matter for a unique match. An entry
  // with no properties is kept even for a label that is declared nowhere.
  const std::vector<Case> cases = {
      {"unique", {K::Unique, E::Node, "Person", {"email"}}, true},
      {"unique_any_order", {K::Unique, E::Node, "Person", {"first", "last"}}, true},
      {"unique_gone", {K::Unique, E::Node, "Person", {"nick"}}, false},
      {"unique_other_label", {K::Unique, E::Node, "City", {"email"}}, false},
      {"required", {K::NotNull, E::Node, "Person", {"name"}}, true},
      {"required_key", {K::NotNull, E::Node, "Person", {"id"}}, true},
      // made optional again: the name is not carried
      {"required_gone", {K::NotNull, E::Node, "Person", {"nick"}}, false},
      {"key", {K::NodeKey, E::Node, "Person", {"email"}}, true},
      {"key_not_required", {K::NodeKey, E::Node, "Person", {"first", "last"}}, false},
      {"typed", {K::PropertyType, E::Node, "Person", {"age"}}, true},
      {"typed_gone", {K::PropertyType, E::Node, "Person", {"name"}}, false},
      {"rel_required", {K::NotNull, E::Relationship, "KNOWS", {"since"}}, true},
      {"rel_required_gone", {K::NotNull, E::Relationship, "KNOWS", {"w"}}, false},
      {"rel_typed", {K::PropertyType, E::Relationship, "KNOWS", {"w"}}, true},
      {"rel_unique", {K::Unique, E::Relationship, "KNOWS", {"since"}}, false},
      {"empty_list", {K::NotNull, E::Node, "Nobody", {}}, true},
  };
  std::map<std::string, NamedConstraint> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named_constraint_installed(g, c.entry), c.kept);
    // Rejected entries are recorded too; otherwise the final call would have nothing to filter
    // out.
    g.constraints_mut().constraint_names[c.name] = c.entry;
    if (c.kept) expected[c.name] = c.entry;
  }
  EXPECT_EQ(named_constraints_installed(g), expected);
}

}  // namespace
}  // namespace tovlex
