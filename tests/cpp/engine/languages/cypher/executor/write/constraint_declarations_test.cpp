/*
 * Declares constraints on small graphs built by Cypher statements and checks both the outcome text
 * and what is left in the constraint stores. Declarations are checked against the data already
 * present, so each graph is filled before the call under test, and the stores are then read to see
 * whether anything was installed. The refusals tested leave no new entry behind, also where one
 * declaration covers several properties. Later steps in a test build on the stores as earlier ones
 * left them, so their order matters.
 */
#include "engine/languages/cypher/executor/write/constraint_declarations.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/write/write_harness.h"

namespace tovlex::cypher {
namespace {

using testing::WriteHarness;

// Turns an accepted declaration into a fixed marker, so one string comparison covers success and
// the full refusal text, and a failing test prints whichever came out.
std::string text_of(const DeclarationOutcome& out) {
  return out.violation ? fmt_constraint_violation(*out.violation) : std::string("<installed>");
}
// An interrupted scan carries its own message, which is returned first, before any violation is
// looked at.
std::string text_of(const RelationshipDeclarationOutcome& out) {
  if (out.interrupted) return *out.interrupted;
  return out.violation ? fmt_constraint_violation(*out.violation) : std::string("<installed>");
}

// Looks the property up in the label's required fields in the schema definition. A graph without a
// schema, or a schema that doesn't list the label, counts as not requiring it, so the check also
// works before anything was declared.
bool required(const DirGraph& g, const std::string& label, const std::string& p) {
  if (!g.schema_definition) return false;
  auto it = g.schema_definition->node_schemas.find(label);
  if (it == g.schema_definition->node_schemas.end()) return false;
  const auto& r = it->second.required_fields;
  return std::find(r.begin(), r.end(), p) != r.end();
}

TEST(ConstraintDeclarationsTest, UniqueOverDuplicates) {
  WriteHarness h;
  h.run("CREATE (:P {email: 'x'}), (:P {email: 'x'}), (:P {email: 'x'}), (:P {name: 'none'})");
  ConstraintStores& s = h.graph.constraints_mut();
  // Three nodes share 'x' and the fourth has no email. The first holder is the legitimate one, so
  // the message counts 3 - 1 = 2 duplicates, and the node without the key is not counted.
  const DeclarationOutcome out = create_unique_constraint(h.graph, s, "P", {"email"});
  EXPECT_EQ(text_of(out),
            "cannot declare a UNIQUE constraint on P.email: the existing data already has 2 "
            "duplicate values (for example 'email' = 'x'). Deduplicate the node type before "
            "declaring the constraint.");
  // The index and the record of the declaration must both be absent. An index left here would
  // enforce a constraint that was reported as refused.
  EXPECT_TRUE(s.unique_indexes.empty());
  EXPECT_TRUE(s.ddl_unique_constraints.empty());
}

TEST(ConstraintDeclarationsTest, RefusedRedeclarationKeepsTheEnforcedIndex) {
  WriteHarness h;
  h.run("CREATE (:P {id: 1, email: 'x'}), (:P {id: 2, email: 'y'})");
  ConstraintStores& s = h.graph.constraints_mut();
  // Both nodes hold an email, so the accepted declaration reports a count of 2.
  const DeclarationOutcome first = create_unique_constraint(h.graph, s, "P", {"email"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.count, 2u);
  // A duplicate slips in behind the constraint's back (a loader without checks).
  h.graph.backend.set_node_property(h.nodes_of("P").at(1), h.graph.interner.intern("email"),
                                    Value::string("x"));
  // Now both nodes hold 'x' and the same declaration is refused. The refusal must not tear down
  // the index installed by the first call, hence the sizes of 1 below.
  EXPECT_FALSE(create_unique_constraint(h.graph, s, "P", {"email"}).ok());
  EXPECT_EQ(s.unique_indexes.size(), 1u);
  EXPECT_EQ(s.unique_index_keys.size(), 1u);
  // The first drop clears the index, its key entry and the declaration record together. The second
  // finds nothing and reports that by returning false.
  EXPECT_TRUE(drop_unique_constraint(s, "P", {"email"}));
  EXPECT_FALSE(drop_unique_constraint(s, "P", {"email"}));
  EXPECT_TRUE(s.unique_index_keys.empty());
  EXPECT_TRUE(s.ddl_unique_constraints.empty());
}

TEST(ConstraintDeclarationsTest, NotNull) {
  WriteHarness h;
  // The second node is provisional and lacks every property used below. It is left out of the
  // scan, which is why the counts in the messages are 1 and not 2.
  h.run("CREATE (:P {a: 1}), (:P {_provisional: true})");
  h.graph.schema_definition.emplace();
  // With 'code' as the primary key, a missing value is reported as a NODE KEY violation, while the
  // same call for 'b' speaks of NOT NULL.
  h.graph.schema_definition->node_schemas["P"].primary_key = "code";
  ConstraintStores& s = h.graph.constraints_mut();
  EXPECT_EQ(text_of(create_not_null_constraint(h.graph, s, "P", "code")),
            "cannot declare a NODE KEY constraint on P.code: 1 existing node of type 'P' have no "
            "value for it. Populate or delete those nodes before declaring the constraint.");
  EXPECT_EQ(text_of(create_not_null_constraint(h.graph, s, "P", "b")),
            "cannot declare a NOT NULL constraint on P.b: 1 existing node of type 'P' have no value "
            "for it. Populate or delete those nodes before declaring the constraint.");
  EXPECT_TRUE(create_not_null_constraint(h.graph, s, "P", "a").ok());  // the stub is exempt
  // No node stores a property called 'type', yet the declaration holds, because the name is
  // answered by the node's own type.
  EXPECT_TRUE(create_not_null_constraint(h.graph, s, "P", "type").ok());
  EXPECT_TRUE(required(h.graph, "P", "a"));
  // Dropping must also take the field out of the schema's required list, or writes would still be
  // held to it. A second drop returns false.
  EXPECT_TRUE(drop_not_null_constraint(h.graph, s, "P", "a"));
  EXPECT_FALSE(required(h.graph, "P", "a"));
  EXPECT_FALSE(drop_not_null_constraint(h.graph, s, "P", "a"));
}

TEST(ConstraintDeclarationsTest, PropertyType) {
  WriteHarness h;
  h.run("CREATE (:P {n: 1, m: null}), (:P {n: 2})");
  ConstraintStores& s = h.graph.constraints_mut();
  // Integers are not accepted as FLOAT, so 1 and 2 both count against the declaration, and the
  // example names the type found instead of the value.
  EXPECT_EQ(text_of(create_property_type_constraint(h.graph, s, "P", "n", PropertyType::Float)),
            "cannot declare a PROPERTY TYPE constraint on P.n: 2 existing nodes of type 'P' hold a "
            "value for 'n' that is not FLOAT (for example INTEGER). Convert or delete those nodes "
            "before declaring the constraint.");
  // The only 'm' supplied is null and the other node has none, so no value contradicts either
  // type. The second declaration replaces the first, leaving STRING as the one on record.
  EXPECT_TRUE(create_property_type_constraint(h.graph, s, "P", "m", PropertyType::Float).ok());
  EXPECT_TRUE(create_property_type_constraint(h.graph, s, "P", "m", PropertyType::String).ok());
  EXPECT_EQ(declared_property_type(s.ddl_property_type_constraints, "P", "m"), PropertyType::String);
  // Here 'type' is read as the node's type name, a string, so both nodes fail INTEGER although
  // neither stores such a property.
  EXPECT_EQ(text_of(create_property_type_constraint(h.graph, s, "P", "type", PropertyType::Integer)),
            "cannot declare a PROPERTY TYPE constraint on P.type: 2 existing nodes of type 'P' hold "
            "a value for 'type' that is not INTEGER (for example STRING). Convert or delete those "
            "nodes before declaring the constraint.");
  // Dropping the last typed property of P removes the entry for P as well, so the outer map is
  // empty again.
  EXPECT_TRUE(drop_property_type_constraint(s, "P", "m"));
  EXPECT_TRUE(s.ddl_property_type_constraints.empty());
}

TEST(ConstraintDeclarationsTest, ComposedDeclarationsRollBack) {
  WriteHarness h;
  // Property 'a' is an integer on both nodes, while 'b' is text on one and absent on the other.
  // Each declaration over (a, b) below therefore holds for 'a' and fails on 'b', which is what
  // makes a rollback necessary.
  h.run("CREATE (:P {a: 1, b: 'x'}), (:P {a: 2})");
  ConstraintStores& s = h.graph.constraints_mut();
  const RequestedConstraint node_key{ConstraintKind::NodeKey, std::nullopt};
  // A returned value is the refusal and nullopt means success. The second node has no 'b', so the
  // node key fails, and neither its unique index nor its requirement on 'a' may remain.
  EXPECT_TRUE(ddl_create_constraint(h.graph, s, node_key, "P", {"a", "b"}).has_value());
  EXPECT_TRUE(s.unique_indexes.empty());
  EXPECT_FALSE(required(h.graph, "P", "a"));

  const RequestedConstraint not_null{ConstraintKind::NotNull, std::nullopt};
  // On its own 'a' would pass. Its requirement has to be withdrawn once 'b' is refused.
  EXPECT_TRUE(ddl_create_constraint(h.graph, s, not_null, "P", {"a", "b"}).has_value());
  EXPECT_FALSE(required(h.graph, "P", "a"));
  EXPECT_TRUE(s.ddl_not_null_constraints.empty());

  const RequestedConstraint integer{ConstraintKind::PropertyType, PropertyType::Integer};
  // The 'x' in 'b' is no integer, so the type recorded for 'a' must be withdrawn too.
  EXPECT_TRUE(ddl_create_constraint(h.graph, s, integer, "P", {"a", "b"}).has_value());
  EXPECT_TRUE(s.ddl_property_type_constraints.empty());

  EXPECT_EQ(ddl_create_constraint(h.graph, s, integer, "P", {"a"}), std::nullopt);
  const RequestedConstraint string_type{ConstraintKind::PropertyType, PropertyType::String};
  // Only INTEGER was declared on 'a', yet asking about STRING answers true: the question is
  // whether the property has a type constraint, not which type it demands.
  EXPECT_TRUE(constraint_already_declared(h.graph, s, string_type, "P", {"a"}));
  EXPECT_EQ(ddl_create_constraint(h.graph, s, not_null, "P", {"a"}), std::nullopt);
  EXPECT_TRUE(constraint_already_declared(h.graph, s, not_null, "P", {"a"}));
  // A NOT NULL on 'a' alone doesn't count as a node key.
  EXPECT_FALSE(constraint_already_declared(h.graph, s, node_key, "P", {"a"}));
}

TEST(ConstraintDeclarationsTest, RelationshipScans) {
  WriteHarness h;
  // Of the three R relationships one holds an integer, one has no w and one holds text. The
  // missing value breaks only NOT NULL and the text breaks only the INTEGER type, so each scan
  // finds exactly one offender.
  h.run("CREATE (a:P)-[:R {w: 1}]->(b:P), (a)-[:R]->(b), (a)-[:R {w: 'x'}]->(b)");
  ConstraintStores& s = h.graph.constraints_mut();
  // A type without relationships has nothing to contradict the declaration, so it is installed at
  // once.
  EXPECT_TRUE(create_relationship_not_null_constraint(h.graph, s, "Empty", "w", {}).ok());
  EXPECT_EQ(text_of(create_relationship_not_null_constraint(h.graph, s, "R", "w", {})),
            "cannot declare a NOT NULL constraint on R.w: 1 existing relationship of type 'R' have "
            "no value for it. Populate or delete those relationships before declaring the "
            "constraint.");
  EXPECT_EQ(text_of(create_relationship_property_type_constraint(h.graph, s, "R", "w",
                                                                 PropertyType::Integer, {})),
            "cannot declare a PROPERTY TYPE constraint on R.w: 1 existing relationship of type "
            "'R' hold a value for 'w' that is not INTEGER (for example STRING). Convert or delete "
            "those relationships before declaring the constraint.");
  const auto now = Deadline::Clock::now();
  // Both instants of the deadline have already passed, so the scan stops before its first
  // relationship and reports 0. The interruption takes precedence over the missing w that a full
  // scan would find.
  const ScanLimits past{Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1)),
                        nullptr};
  EXPECT_EQ(text_of(create_relationship_not_null_constraint(h.graph, s, "R", "w", past)),
            "declaring a constraint on relationship type 'R' was interrupted after 0 "
            "relationships: the declaration is verified against the existing data, which is a "
            "scan of every relationship of the type. Nothing was installed. Raise the timeout, or "
            "declare the constraint before loading the data.");
  EXPECT_EQ(s.rel_ddl_not_null_constraints.size(), 1u);  // only the one on Empty
  EXPECT_TRUE(drop_relationship_not_null_constraint(s, "Empty", "w"));
  // The type constraint on R.w was refused above, so there is nothing to drop.
  EXPECT_FALSE(drop_relationship_property_type_constraint(s, "R", "w"));
}

TEST(ConstraintDeclarationsTest, NamesAndIndexNames) {
  // Names are kept in the stores alone, so this test needs no graph.
  ConstraintStores s;
  register_constraint_name(s, "c1", NamedConstraint{ConstraintKind::Unique, ConstraintEntity::Node,
                                                    "P", {"a", "b"}});
  // A repeated declaration keeps its name (properties in any order); the name never moves to
  // another entity, kind or target.
  const std::string taken =
      "a constraint named 'c1' already exists on P.(a, b). Constraint names are unique per "
      "graph: drop it first, or choose another name.";
  // One attempt to use the name 'c1' again, where an empty want means the name is accepted.
  struct Case {
    ConstraintEntity entity;
    ConstraintKind kind;
    std::vector<std::string> properties;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {ConstraintEntity::Node, ConstraintKind::Unique, {"b", "a"}, std::nullopt},
      {ConstraintEntity::Relationship, ConstraintKind::Unique, {"a", "b"}, taken},
      {ConstraintEntity::Node, ConstraintKind::NotNull, {"a", "b"}, taken},
      {ConstraintEntity::Node, ConstraintKind::NodeKey, {"a", "b"}, taken},
      {ConstraintEntity::Node, ConstraintKind::Unique, {"a"}, taken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_constraint_name(s, "c1", c.entity, c.kind, "P", c.properties), c.want);
  }
  // Once unregistered, the name is free even for a different kind and property list.
  unregister_constraint_name(s, "c1");
  EXPECT_EQ(check_constraint_name(s, "c1", ConstraintEntity::Node, ConstraintKind::NotNull, "P",
                                  {"a"}),
            std::nullopt);
  // Relationship indexes get a prefix and node indexes none. Several properties are put in
  // parentheses and joined by a comma without a space, unlike the "(a, b)" of the constraint
  // messages.
  EXPECT_EQ(canonical_index_name("RELATIONSHIP", "KNOWS", {"since"}), "relationship:KNOWS.since");
  EXPECT_EQ(canonical_index_name("NODE", "Person", {"age", "name"}), "Person.(age,name)");
}

}  // namespace
}  // namespace tovlex::cypher
