// The unique-constraint audit over data that bypassed the write-time checks, and schema
// installation with its rollback.
#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/write/write_harness.h"
#include "engine/mutation/schema_install.h"
#include "engine/mutation/unique_verification.h"
#include "engine/graph/schema/schema_validation.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex {
namespace unique_verification_test {

using testing::WriteHarness;

// Nodes written first, keys enforced afterwards without a check: what a file holding
// duplicates gives once loaded.
void enforce_unchecked(DirGraph& g, std::string type, std::vector<std::string> properties) {
  cypher::UniqueIndexKey key{std::move(type), std::move(properties)};
  // The subscript inserts the key with an empty value set, so the registry knows the key while
  // none of the nodes already written are indexed under it.
  g.constraints_mut().unique_indexes[key];
  g.constraints_mut().unique_index_keys.push_back(key);
}

// Four keys are enforced over seven nodes, and each yields one finding with a count and a kind
// that follows the schema. A value held by n nodes counts as n - 1 duplicates.
TEST(UniqueVerificationTest, CountsRepeatsAndNamesTheKind) {
  WriteHarness h;
  h.run("CREATE (:P {email: 'x', tenant: 1, nick: 'n'}), (:P {email: 'x', tenant: 1, nick: 'n'}), "
        "(:P {email: 'x', tenant: 1}), (:P {email: 'y', tenant: 2}), (:P {email: 'y', tenant: 2}), "
        "(:P {email: 'y'}), (:P {email: 'z', tenant: 3})");
  // Duplicates alone are no violation: with no key registered yet, the audit has nothing to check.
  EXPECT_TRUE(verify_unique_constraints(h.graph).empty());
  SchemaDefinition schema;
  // email is the primary key and tenant is required, so the keys built from these two are reported
  // as NODE KEY. nick is neither, and its key is reported as UNIQUE.
  schema.node_schemas["P"].primary_key = "email";
  schema.node_schemas["P"].required_fields = {"tenant"};
  h.graph.schema_definition = schema;
  enforce_unchecked(h.graph, "P", {"email"});
  enforce_unchecked(h.graph, "P", {"email", "tenant"});
  enforce_unchecked(h.graph, "P", {"nick"});
  enforce_unchecked(h.graph, "P", {"tenant"});
  const auto keys_before = h.graph.constraint_stores().unique_indexes.size();

  const std::vector<UniqueViolation> found = verify_unique_constraints(h.graph);
  ASSERT_EQ(found.size(), 4u);
  // The registry's order: by type, then by property list.
  EXPECT_EQ(found[0].properties, std::vector<std::string>{"email"});
  EXPECT_EQ(found[0].duplicate_count, 4u);  // x three times (2), y three times (2)
  EXPECT_EQ(found[0].sample, std::vector<Value>{Value::string("x")});
  EXPECT_EQ(found[0].kind, ConstraintKind::NodeKey);
  // The composite repeats only where both values repeat; the node lacking tenant takes no part.
  EXPECT_EQ(found[1].properties, (std::vector<std::string>{"email", "tenant"}));
  // (x, 1) sits on three nodes and gives 2, (y, 2) on two nodes gives 1, and (z, 3) is unique.
  EXPECT_EQ(found[1].duplicate_count, 3u);
  EXPECT_EQ(found[1].kind, ConstraintKind::NodeKey);
  // Two nodes hold 'n', which is one repeat; the five nodes without nick do not count as equal to
  // one another.
  EXPECT_EQ(found[2].properties, std::vector<std::string>{"nick"});
  EXPECT_EQ(found[2].kind, ConstraintKind::Unique);
  EXPECT_EQ(found[3].kind, ConstraintKind::NodeKey);
  EXPECT_EQ(unique_violation_message(found[0]),
            "NODE KEY constraint on P.email is violated by 4 duplicate values (for example x).");
  EXPECT_EQ(unique_violation_message(found[1]),
            "NODE KEY constraint on P.(email, tenant) is violated by 3 duplicate value tuples (for "
            "example x, 1).");
  EXPECT_EQ(unique_violation_message(found[2]),
            "UNIQUE constraint on P.nick is violated by 1 duplicate value (for example n).");
  // The audit builds its sets aside.
  EXPECT_EQ(h.graph.constraint_stores().unique_indexes.size(), keys_before);
  EXPECT_TRUE(h.graph.constraint_stores().unique_indexes.at({"P", {"email"}}).empty());
}

TEST(SchemaInstallTest, AFailedKeyRestoresSchemaShapesAndKeys) {
  WriteHarness h;
  // code differs between the two nodes while email repeats, so a key on code can hold and a key on
  // email cannot.
  h.run("CREATE (:P {email: 'x', code: 1}), (:P {email: 'x', code: 2})");
  SchemaDefinition first;
  first.node_schemas["P"].primary_key = "code";
  first.node_schemas["P"].field_types["rows"] = "list<int>";
  schema::install(h.graph, first, false);
  ASSERT_EQ(h.graph.property_shapes.size(), 1u);
  const std::uint64_t counter = h.graph.change_counter;

  SchemaDefinition second;
  second.node_schemas["P"].unique = std::vector<TextList>{{"code"}, {"email"}};
  // Q's shape is valid by itself, so the shape count staying at 1 shows that it was not left
  // behind.
  second.node_schemas["Q"].field_types["other"] = "map{a: int}";
  EXPECT_THROW(schema::install(h.graph, second, true), EngineError);
  EXPECT_EQ(h.graph.schema_definition, first);
  EXPECT_EQ(h.graph.property_shapes.size(), 1u);
  EXPECT_EQ(h.graph.change_counter, counter);
  const auto& stores = h.graph.constraint_stores();
  // The first schema's key on code must outlive the rollback, although the second schema names
  // code too.
  EXPECT_TRUE(stores.unique_indexes.contains({"P", {"code"}}));
  EXPECT_FALSE(stores.unique_indexes.contains({"P", {"email"}}));

  // A bad shape is refused before anything changes.
  SchemaDefinition bad;
  bad.node_schemas["P"].field_types["rows"] = "list<int> extra";
  try {
    schema::install(h.graph, bad, false);
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Schema);
    EXPECT_EQ(e.message(),
              "define_schema types for P.rows: property shape: unexpected trailing input at 'extra'");
  }
  EXPECT_EQ(h.graph.schema_definition, first);

  // Clearing also takes away the unique key that the primary key brought in, not just the
  // definition and its shapes.
  schema::clear(h.graph);
  EXPECT_FALSE(h.graph.schema_definition.has_value());
  EXPECT_TRUE(h.graph.property_shapes.empty());
  EXPECT_FALSE(h.graph.constraint_stores().unique_indexes.contains({"P", {"code"}}));
}

TEST(SchemaValidationTest, ConnectionFindingsNameEndpointTitles) {
  WriteHarness h;
  h.run("CREATE (:A {title: 'a'})-[:R]->(:B {title: 'b'})");
  SchemaDefinition s;
  // The relationship was created without w, so requiring it gives a finding, and at(0) would throw
  // if there were none.
  s.connection_schemas["R"] = ConnectionSchemaDefinition{"A", "B", std::nullopt, {"w"}, {}, {}};
  EXPECT_EQ(drift_message(validate_schema_report(h.graph, s, false).at(0)),
            "Missing required property 'w' on R connection from 'a' to 'b'");
  const std::pair<std::string, std::string> unknown{"Unknown", "Unknown"};
  // An index that belongs to no node gives the Unknown pair instead of an error.
  EXPECT_EQ(node_type_and_title(h.graph, 999), unknown);
}

TEST(TypeCountsTest, UserNodeCountLeavesOutInternalTypes) {
  WriteHarness h;
  h.run("CREATE (:TovlexSkill), (:TovlexRecipe), (:TovlexRecipe)");
  EXPECT_EQ(count_user_nodes(h.graph), 0u);
  h.run("CREATE (:P), (:Q)");
  // The graph now holds five nodes, three of them of internal types, which leaves P and Q.
  EXPECT_EQ(count_user_nodes(h.graph), 2u);
}

}  // namespace unique_verification_test
}  // namespace tovlex
