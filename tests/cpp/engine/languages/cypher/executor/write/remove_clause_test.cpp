/*
 * Runs Cypher REMOVE statements through a write harness and checks what they leave behind: the
 * mutation counters, the stored fields and labels, and the exact text of a refusal. The harness
 * counters add up over successive runs, so tests reset them after building their data and then
 * compare against running totals. Graph state is set up partly by Cypher and partly by direct
 * calls that register aliases, schemas, managed labels and constraints. The last test skips the
 * clause and calls take_node_property itself, on inline and on columnar storage.
 */
#include "engine/languages/cypher/executor/write/remove_clause.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/languages/cypher/executor/write/property_removal.h"
#include "engine/languages/cypher/executor/write/write_harness.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace remove_clause_test {

using test_support::engine_error;
using testing::WriteHarness;

// The other counters keep their defaults, so comparing the harness stats with this also expects
// that no other kind of write was counted.
MutationStats removed(std::uint64_t n) {
  MutationStats m;
  m.properties_removed = n;
  return m;
}

// One columnar Person {id: 1, name: 'Ann', age: 30} with the secondary label Extra.
struct PersonGraph {
  WriteHarness h;
  std::uint32_t ann = 0;
  PersonGraph() {
    h.run("CREATE (:Person:Extra {id: 1, name: 'Ann', age: 30})");
    ann = h.nodes_of("Person").at(0);
    // The CREATE has been counted by now. Without this reset, comparisons such as removed(1) would
    // see the setup as well.
    h.stats = {};
  }
};

TEST(RemoveClauseTest, PropertiesAndTitle) {
  struct Case {
    const char* query;
    std::uint64_t removed;
    const char* gone;  // the field read back as Null afterwards
  };
  // The repeated n.age counts 1, because the second item finds nothing left to take. name and
  // title reach the same value, so removing one makes the other read as Null. [n][0] passes the
  // node through a list, and property removal still resolves it. In the OPTIONAL MATCH case n is
  // null and the item is skipped; reading "missing" from Ann then just yields Null.
  const Case cases[] = {
      {"MATCH (n:Person) REMOVE n.age", 1, "age"},
      {"MATCH (n:Person) REMOVE n.missing", 0, "missing"},
      {"MATCH (n:Person) REMOVE n.name", 1, "title"},
      {"MATCH (n:Person) REMOVE n.title", 1, "name"},
      {"MATCH (n:Person) REMOVE n.age, n.age", 1, "age"},
      {"MATCH (n:Person) WITH [n][0] AS n REMOVE n.age", 1, "age"},
      {"OPTIONAL MATCH (n:Missing) REMOVE n.age", 0, "missing"},
  };
  for (const Case& c : cases) {
    // A new graph for each case, since a removal would otherwise carry over into the next one.
    PersonGraph p;
    p.h.run(c.query);
    EXPECT_EQ(p.h.stats, removed(c.removed)) << c.query;
    EXPECT_EQ(p.h.field(p.ann, c.gone), Value::null()) << c.query;
  }
}

TEST(RemoveClauseTest, RefusedItemsChangeNothing) {
  struct Case {
    const char* query;
    const char* message;
  };
  // The id check comes before the variable is looked up: nobody is unbound, yet the error is about
  // the id. Label removal is stricter than property removal: m, a node that went through a list,
  // is refused here, while REMOVE n.age accepts such a value.
  const Case cases[] = {
      {"MATCH (n:Person) REMOVE n.id", "Cannot REMOVE node id \u2014 it is immutable"},
      {"WITH 1 AS x REMOVE nobody.id", "Cannot REMOVE node id \u2014 it is immutable"},
      {"MATCH (n:Person) REMOVE n:Person",
       "Cannot remove a node's primary label via REMOVE n:Label; the primary type is immutable "
       "\u2014 recreate or migrate the node to change it."},
      {"MATCH (n:Person) WITH [n][0] AS m REMOVE m:Extra", "Variable 'm' not bound to a node in REMOVE"},
      {"WITH 5 AS x REMOVE x.p", "Variable 'x' not bound to a node in REMOVE"},
  };
  for (const Case& c : cases) {
    PersonGraph p;
    EXPECT_EQ(engine_error([&] { p.h.run(c.query); }).message(), c.message) << c.query;
    // A refusal must leave no trace, so the counters, a property and the secondary label are all
    // looked at after the error.
    EXPECT_EQ(p.h.stats, MutationStats{}) << c.query;
    EXPECT_EQ(p.h.field(p.ann, "age"), Value::int64(30));
    EXPECT_TRUE(p.h.graph.node_has_label(p.ann, InternedKey::from_name("Extra")));
  }
}

TEST(RemoveClauseTest, Labels) {
  PersonGraph p;
  // A label the node does not carry is no error and counts nothing. One it does carry is counted
  // under properties_removed, as there is no separate label figure in these expectations.
  p.h.run("MATCH (n:Person) REMOVE n:Other");
  EXPECT_EQ(p.h.stats, MutationStats{});
  p.h.run("MATCH (n:Person) REMOVE n:Extra");
  EXPECT_EQ(p.h.stats, removed(1));
  EXPECT_FALSE(p.h.graph.node_has_label(p.ann, InternedKey::from_name("Extra")));

  // An entry in managed_labels is what makes the label managed. SET n:Agent still succeeds with
  // the default mode, so the refusal below concerns a label the node really has.
  p.h.graph.managed_labels.emplace("Agent", ManagedLabelMode{});
  p.h.run("MATCH (n:Person) SET n:Agent");
  EXPECT_EQ(engine_error([&] { p.h.run("MATCH (n:Person) REMOVE n:Agent"); }).message(),
            "label 'Agent' is managed by the materialized ontology; REMOVE would desynchronize it "
            "from the declarations. Use dematerialize_ontology() to withdraw materialized labels.");
}

TEST(RemoveClauseTest, AliasesOfTheType) {
  WriteHarness h;
  // The aliases are registered before the CREATE, so the type already maps pid to the id and label
  // to the title when the node is written.
  h.graph.id_field_aliases_mut()["P"] = "pid";
  h.graph.title_field_aliases_mut()["P"] = "label";
  h.run("CREATE (:P {id: 1, label: 'L'})");
  const std::uint32_t n = h.nodes_of("P").at(0);
  h.stats = {};
  // When the id is reached through an alias, the message adds which field was named and for which
  // type. REMOVE n.id itself gets the short form.
  EXPECT_EQ(engine_error([&] { h.run("MATCH (n:P) REMOVE n.pid"); }).message(),
            "Cannot REMOVE node id \u2014 it is immutable ('pid' is the id field of node type "
            "'P', so it names the identity)");
  h.run("MATCH (n:P) REMOVE n.label");
  EXPECT_EQ(h.field(n, "title"), Value::null());
  EXPECT_EQ(h.stats, removed(1));
}

TEST(RemoveClauseTest, RelationshipProperties) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (:P)-[r:R {w: 1, id: 2}]->(:P)");
  const std::uint32_t e = rows.rows.at(0).edge_binding("r")->edge;
  h.stats = {};
  // On a relationship id is an ordinary property and can be removed, unlike on a node. r.missing
  // adds nothing, so the count is 1 and w is the one property left.
  h.run("MATCH ()-[r:R]->() REMOVE r.id, r.missing");
  EXPECT_EQ(h.stats, removed(1));
  const EdgeData* data = h.graph.backend.edge_record(e);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->properties.size(), 1u);
  // The declaration succeeds because the existing relationship still has w; the removal below is
  // then what would break the rule.
  ASSERT_TRUE(create_relationship_not_null_constraint(h.graph, h.graph.constraints_mut(), "R", "w", {}).ok());
  EXPECT_EQ(engine_error([&] { h.run("MATCH ()-[r:R]->() REMOVE r.w"); }).message(),
            "a relationship of type 'R' must have the property 'w' \u2014 the NOT NULL constraint "
            "on R.w rejects the write. Supply a non-null 'w', or drop the constraint.");
  EXPECT_EQ(h.graph.backend.edge_record(e)->properties.size(), 1u);
}

TEST(RemoveClauseTest, RequiredPropertiesAndTheProvisionalExemption) {
  WriteHarness h;
  h.graph.schema_definition.emplace();
  // Both settings make a property mandatory, but they are reported differently: the primary key as
  // a NODE KEY constraint and a required field as NOT NULL.
  h.graph.schema_definition->node_schemas["T"].primary_key = "code";
  h.graph.schema_definition->node_schemas["T"].required_fields = {"email"};
  h.run("CREATE (:T {id: 1, code: 'c', email: 'e'}), (:T {id: 2, code: 'd', email: 'f', _provisional: true})");
  const std::uint32_t real = h.nodes_of("T").at(0);
  h.stats = {};
  EXPECT_EQ(engine_error([&] { h.run("MATCH (n:T {id: 1}) REMOVE n.email"); }).message(),
            "a node with label 'T' must have the property 'email' \u2014 the NOT NULL constraint "
            "on T.email rejects the write. Supply a non-null 'email', or drop the requirement from "
            "the node type's schema.");
  EXPECT_EQ(engine_error([&] { h.run("MATCH (n:T {id: 1}) REMOVE n.code"); }).message(),
            "a node with label 'T' must have the property 'code' \u2014 the NODE KEY constraint "
            "on T.code rejects the write. Supply a non-null 'code', or drop the requirement from "
            "the node type's schema.");
  EXPECT_EQ(h.field(real, "email"), Value::string("e"));
  // Node 2 carries _provisional: true, which exempts it from both requirements, so the same two
  // removals that node 1 was refused go through and count 2.
  h.run("MATCH (n:T {id: 2}) REMOVE n.email, n.code");
  EXPECT_EQ(h.stats, removed(2));
}

TEST(RemoveClauseTest, RemovalFreesAUniqueValue) {
  WriteHarness h;
  h.run("CREATE (:U {id: 1, k: 'a'}), (:U {id: 2})");
  ASSERT_TRUE(create_unique_constraint(h.graph, h.graph.constraints_mut(), "U", {"k"}).ok());
  // The removal has to take 'a' out of the unique index too. If the entry stayed, the SET on node
  // 2 would be rejected as a duplicate.
  h.run("MATCH (n:U {id: 1}) REMOVE n.k");
  h.run("MATCH (n:U {id: 2}) SET n.k = 'a'");
  // The counters are not reset in this test, so 1 also shows that properties written by CREATE are
  // not counted as set.
  EXPECT_EQ(h.stats.properties_set, 1u);
}

TEST(TakeNodePropertyTest, InlineColumnarAndVacant) {
  testing::SocialGraph s;  // inline properties
  DirGraph& g = s.graph;
  // The call hands back the value it removes. A second call gives nullopt, which is distinct from
  // a stored Null, and so does the vacant index 999.
  EXPECT_EQ(take_node_property(g, s.alice, InternedKey::from_name("age")), Value::int64(30));
  EXPECT_FALSE(g.backend.node_property(s.alice, InternedKey::from_name("age")).has_value());
  EXPECT_EQ(take_node_property(g, s.alice, InternedKey::from_name("age")), std::nullopt);
  EXPECT_EQ(take_node_property(g, 999, InternedKey::from_name("age")), std::nullopt);
  // The rest of the node stays.
  EXPECT_EQ(g.backend.node_property(s.alice, InternedKey::from_name("name")), Value::string("Alice"));

  WriteHarness h;  // columnar
  h.run("CREATE (:C {a: 1, b: 2})");
  const std::uint32_t c = h.nodes_of("C").at(0);
  EXPECT_EQ(take_node_property(h.graph, c, InternedKey::from_name("a")), Value::int64(1));
  // In columnar storage the emptied field reads back as Null, and the neighbouring column b of the
  // same row is untouched.
  EXPECT_EQ(h.field(c, "a"), Value::null());
  EXPECT_EQ(h.field(c, "b"), Value::int64(2));
}

}  // namespace
}  // namespace tovlex::cypher
