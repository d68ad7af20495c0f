/*
 * Runs schema statements (CREATE and DROP of indexes and constraints) through a write harness and
 * checks the counters, the graph's index and constraint stores, and the error texts. The
 * statements of a test build on each other: counters are running totals, and what one statement
 * installs is what a later one drops, collides with or enforces. Further tests cover the limits
 * set by a write scope, the records handed to a recording backend, and relationship vector
 * indexes, which are installed by direct calls. The last test is about FOREACH bodies instead.
 */
#include "engine/languages/cypher/executor/write/schema_ddl.h"

#include <gtest/gtest.h>

#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/languages/cypher/executor/write/write_harness.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace {

using test_support::engine_error;
using testing::WriteHarness;

// The arguments are indexes added, indexes removed, constraints added, constraints removed.
// schema_counts(4, 4, 0, 0) thus means four index structures installed and four taken away.
MutationStats schema_counts(std::uint64_t ia, std::uint64_t ir, std::uint64_t ca, std::uint64_t cr) {
  MutationStats m;
  m.indexes_added = ia;
  m.indexes_removed = ir;
  m.constraints_added = ca;
  m.constraints_removed = cr;
  return m;
}

TEST(SchemaDdlTest, IndexesAreCreatedAndDropped) {
  WriteHarness h;
  h.run("CREATE (:Person {name: 'a', age: 1})");
  h.stats = {};
  h.run("CREATE INDEX FOR (p:Person) ON (p.name)");
  // A range index comes with the equality index of the property.
  h.run("CREATE RANGE INDEX FOR (p:Person) ON (p.age)");
  h.run("CREATE INDEX FOR (p:Person) ON (p.name, p.age)");
  // Structures are counted, not statements: one equality index for name, an equality and a range
  // index for age, and one composite index make 4 from three statements.
  EXPECT_EQ(h.stats, schema_counts(4, 0, 0, 0));
  EXPECT_TRUE(h.graph.property_indices.contains(TypePropKey{"Person", "name"}));
  EXPECT_TRUE(h.graph.property_indices.contains(TypePropKey{"Person", "age"}));
  EXPECT_TRUE(h.graph.range_indices.contains(TypePropKey{"Person", "age"}));
  // The composite key holds its properties sorted, so (name, age) is stored as {"age", "name"}.
  // This is why the IF NOT EXISTS statement with (p.age, p.name) finds the same index and adds
  // nothing.
  EXPECT_TRUE(h.graph.composite_indices.contains(TypePropsKey{"Person", {"age", "name"}}));
  h.run("CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.name)");
  h.run("CREATE RANGE INDEX IF NOT EXISTS FOR (p:Person) ON (p.age)");
  h.run("CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.age, p.name)");
  EXPECT_EQ(h.stats, schema_counts(4, 0, 0, 0));

  // An index can be dropped by its pattern or by its listed name. The three drops remove 1 + 1 + 2
  // structures, which brings the removed count to 4.
  h.run("DROP INDEX FOR (p:Person) ON (p.name)");
  h.run("DROP INDEX Person.(age,name)");
  // Every structure under the name goes: the equality and the range index.
  h.run("DROP INDEX Person.age");
  EXPECT_EQ(h.stats, schema_counts(4, 4, 0, 0));
  EXPECT_TRUE(h.graph.property_indices.empty());
  EXPECT_TRUE(h.graph.range_indices.empty());
  EXPECT_TRUE(h.graph.composite_indices.empty());
  // With IF EXISTS a missing index is a silent no-op; without it the same statement is an error.
  // Neither moves the counters.
  h.run("DROP INDEX FOR (p:Person) ON (p.name) IF EXISTS");
  EXPECT_EQ(engine_error([&] { h.run("DROP INDEX FOR (p:Person) ON (p.name)"); }).message(),
            "no index named 'Person.name' exists. Run `SHOW INDEXES` to list the installed "
            "indexes.");
  EXPECT_EQ(h.stats, schema_counts(4, 4, 0, 0));
}

TEST(SchemaDdlTest, ConstraintsAreDeclaredEnforcedAndDropped) {
  WriteHarness h;
  h.run("CREATE (:Person {id: 1, email: 'a'})");
  h.stats = {};
  h.run("CREATE CONSTRAINT mail FOR (p:Person) REQUIRE p.email IS UNIQUE");
  // Repeating a named declaration under IF NOT EXISTS is accepted and not counted again, so the
  // total stays at one.
  h.run("CREATE CONSTRAINT mail IF NOT EXISTS FOR (p:Person) REQUIRE p.email IS UNIQUE");
  EXPECT_EQ(h.stats, schema_counts(0, 0, 1, 0));
  const EngineError dup = engine_error([&] { h.run("CREATE (:Person {id: 2, email: 'a'})"); });
  EXPECT_EQ(dup.message(),
            "a node with label 'Person' and property 'email' = 'a' already exists \u2014 the UNIQUE "
            "constraint on Person.email rejects the duplicate. Use MERGE to upsert an existing "
            "node instead of CREATE.");
  // The rejected CREATE must not leave a half-made node behind.
  EXPECT_EQ(h.nodes_of("Person").size(), 1u);
  // Names share one space across constraint kinds and properties: a NOT NULL on id cannot take the
  // name that a UNIQUE on email holds.
  EXPECT_EQ(engine_error([&] {
              h.run("CREATE CONSTRAINT mail FOR (p:Person) REQUIRE p.id IS NOT NULL");
            }).message(),
            "a constraint named 'mail' already exists on Person.email. Constraint names are unique "
            "per graph: drop it first, or choose another name.");
  h.run("DROP CONSTRAINT mail");
  EXPECT_EQ(h.stats, schema_counts(0, 0, 1, 1));
  // The drop removes the index that enforces uniqueness as well as the declaration, which is what
  // lets the next CREATE store a second 'a'.
  EXPECT_TRUE(h.graph.constraint_stores().unique_indexes.empty());
  h.run("CREATE (:Person {id: 2, email: 'a'})");
  h.run("DROP CONSTRAINT mail IF EXISTS");
  EXPECT_EQ(engine_error([&] { h.run("DROP CONSTRAINT mail"); }).message(),
            "no constraint named 'mail' exists. A constraint is addressable by the name given to "
            "CREATE CONSTRAINT, or \u2014 when it was declared without one \u2014 by its canonical "
            "descriptor ('Label.property', 'Label.(a, b)'); no constraints are declared. Run "
            "`SHOW CONSTRAINTS` to list them.");
}

TEST(SchemaDdlTest, DropConstraintResolvesNamesAndDescriptors) {
  WriteHarness h;
  h.run("CREATE (:Person {id: 1, email: 'a', first: 'A', last: 'B'})");
  SchemaDefinition schema;
  // The key comes from the schema, not from a constraint statement, yet it shows up as Person.id
  // among the declared constraints and is protected from DROP CONSTRAINT below.
  schema.node_schemas["Person"].primary_key = "id";
  h.graph.schema_definition = schema;
  h.run("CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.last, p.first) IS UNIQUE");
  h.run("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS NOT NULL");
  h.run("CREATE CONSTRAINT typed FOR ()-[r:R]-() REQUIRE r.w IS :: FLOAT");
  // Resets the counters after the three declarations, so the totals below cover the withdrawals
  // alone.
  h.stats = {};

  // An unnamed declaration is addressed by its descriptor, in its declared property order.
  h.run("DROP CONSTRAINT `Person.(last, first)`");
  EXPECT_TRUE(h.graph.constraint_stores().unique_indexes.empty());
  EXPECT_TRUE(h.graph.constraint_stores().ddl_unique_constraints.empty());
  // The error lists what is still declared: the unnamed NOT NULL by its descriptor Person.email,
  // the schema key as Person.id, and the named constraint as typed.
  const EngineError unknown = engine_error([&] { h.run("DROP CONSTRAINT `Person.(first, last)`"); });
  EXPECT_NE(unknown.message().find("declared: Person.email, Person.id, typed."), std::string::npos)
      << unknown.message();
  h.run("DROP CONSTRAINT typed");
  EXPECT_TRUE(h.graph.constraint_stores().rel_ddl_property_type_constraints.empty());
  EXPECT_TRUE(h.graph.constraint_stores().constraint_names.empty());
  // Two withdrawals succeeded, the composite UNIQUE and typed. The failed lookup between them is
  // not counted.
  EXPECT_EQ(h.stats, schema_counts(0, 0, 0, 2));

  // The schema's primary key is not constraint DDL's to drop, with or without IF EXISTS.
  for (const char* drop : {"DROP CONSTRAINT `Person.id`", "DROP CONSTRAINT `Person.id` IF EXISTS"}) {
    const EngineError key = engine_error([&] { h.run(drop); });
    // rfind with position 0 can match at the start only, so comparing with 0 is a prefix test; the
    // rest of the message is left open except for the part searched for next.
    EXPECT_EQ(key.message().rfind("DROP CONSTRAINT on 'Person.id' is not supported: it is the "
                                  "node type's declared PRIMARY KEY",
                                  0),
              0u)
        << key.message();
    // The message also carries a define_schema call with this node type filled in.
    EXPECT_NE(key.message().find("`define_schema({'nodes': {'Person': {}}})`"), std::string::npos);
  }

  // A DDL constraint on the key's property is constraint DDL's own, and drops by its name.
  h.run("CREATE CONSTRAINT key_type FOR (p:Person) REQUIRE p.id IS :: INTEGER");
  h.run("DROP CONSTRAINT key_type");
  EXPECT_TRUE(h.graph.constraint_stores().ddl_property_type_constraints.empty());

  // A name whose declaration was withdrawn another way resolves, withdraws nothing, and goes.
  h.run("CREATE CONSTRAINT mail FOR (p:Person) REQUIRE p.first IS NOT NULL");
  // The direct call withdraws the NOT NULL rule but leaves the name mail in constraint_names, so
  // the name still resolves to Person.first with nothing behind it.
  ASSERT_TRUE(drop_not_null_constraint(h.graph, h.graph.constraints_mut(), "Person", "first"));
  EXPECT_EQ(engine_error([&] { h.run("DROP CONSTRAINT mail"); }).message(),
            "DROP CONSTRAINT 'mail' found nothing to withdraw: it resolves to Person.first, but no "
            "declaration backs that any more \u2014 a name outlives the constraint it pointed at "
            "when the declaration was withdrawn another way. Run `SHOW CONSTRAINTS` for what is "
            "declared now, or add IF EXISTS to make this statement a no-op.");
  // The statement above reports an error and still changes state: it clears the leftover name, so
  // mail can be used again.
  EXPECT_TRUE(h.graph.constraint_stores().constraint_names.empty());
}

TEST(SchemaDdlTest, RefusedDeclarationsInstallNothing) {
  WriteHarness h;
  // This makes four P nodes, two with a = 1 and two without a, and one R relationship without w.
  // Each declaration below meets data that decides whether it can be installed.
  h.run("CREATE (:P {a: 1}), (:P {a: 1}), (a:P)-[:R]->(b:P)");
  h.stats = {};
  const EngineError unique =
      engine_error([&] { h.run("CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS UNIQUE"); });
  // The message counts duplicated values, not nodes: two nodes sharing a = 1 are 1 duplicate
  // value. The two nodes without a are not reported as duplicates of each other.
  EXPECT_EQ(unique.message(),
            "cannot declare a UNIQUE constraint on P.a: the existing data already has 1 duplicate "
            "value (for example 'a' = 1). Deduplicate the node type before declaring the "
            "constraint.");
  // UNIQUE is refused for relationships as a matter of kind, not because of the data, and the
  // check covers the start of the message only.
  EXPECT_EQ(engine_error([&] { h.run("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS UNIQUE"); })
                .message()
                .rfind("CREATE CONSTRAINT ... IS UNIQUE on a relationship pattern is not "
                       "supported: Tovlex has no single answer for when two relationships of "
                       "type 'R' are the same one",
                       0),
            0u);
  EXPECT_EQ(engine_error([&] { h.run("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL"); })
                .message(),
            "cannot declare a NOT NULL constraint on R.w: 1 existing relationship of type 'R' have "
            "no value for it. Populate or delete those relationships before declaring the "
            "constraint.");
  // A type constraint judges the values that are present. Both stored values of a are integers,
  // and the two nodes that lack a do not stand in the way.
  h.run("CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS :: INTEGER");
  // Of the four attempts just the last one is counted, and the stores of the refused kinds stay
  // empty.
  EXPECT_EQ(h.stats, schema_counts(0, 0, 1, 0));
  EXPECT_TRUE(h.graph.constraint_stores().unique_indexes.empty());
  EXPECT_TRUE(h.graph.constraint_stores().rel_ddl_not_null_constraints.empty());
}

TEST(SchemaDdlTest, WriteScopeLimitsSchemaCommandsToItsTypes) {
  WriteHarness h;
  h.run("CREATE (:Person {name: 'a'})-[:WORKS_AT]->(:Company {name: 'c'})");
  h.run("CREATE (:City {name: 'x'})-[:NEAR]->(:City {name: 'y'})");
  h.stats = {};
  // An engaged scope restricts writes to the node types it holds. The setting lives in the harness
  // context, so it applies to each later run until it is reset.
  h.ctx.scope.emplace();
  h.ctx.scope->insert("Person");
  h.run("CREATE INDEX FOR (p:Person) ON (p.name)");
  EXPECT_EQ(engine_error([&] { h.run("CREATE INDEX FOR (c:Company) ON (c.name)"); }).message(),
            "write scope violation: node type 'Company' is not in the allowed write set (Person)");
  // A relationship type is within reach through an endpoint type inside the scope.
  h.run("CREATE CONSTRAINT FOR ()-[r:WORKS_AT]-() REQUIRE r.since IS :: INTEGER");
  EXPECT_EQ(
      engine_error([&] {
        // Both ends of NEAR are City, so no endpoint lies inside the scope. WORKS_AT passed above
        // because it starts at a Person.
        h.run("CREATE CONSTRAINT FOR ()-[r:NEAR]-() REQUIRE r.km IS :: FLOAT");
      }).message(),
      "write scope violation: relationship type 'NEAR' has no endpoint type in the allowed write "
      "set (Person)");
  EXPECT_EQ(h.stats, schema_counts(1, 0, 1, 0));
  // Lifts the limit so that a constraint on NEAR can be installed, to be used as the target of the
  // scoped drop.
  h.ctx.scope.reset();
  h.run("CREATE CONSTRAINT near_km FOR ()-[r:NEAR]-() REQUIRE r.km IS :: FLOAT");
  // An engaged but empty scope is not the same as no scope: it allows no type at all, which the
  // message shows as "()".
  h.ctx.scope.emplace();
  EXPECT_EQ(engine_error([&] { h.run("DROP CONSTRAINT near_km"); }).message(),
            "write scope violation: relationship type 'NEAR' has no endpoint type in the allowed "
            "write set ()");
  // The refused drop left its constraint in place, so both type constraints remain, the one on
  // WORKS_AT.since and the one on NEAR.km.
  EXPECT_EQ(h.graph.constraint_stores().rel_ddl_property_type_constraints.size(), 2u);
}

// The DDL records a durable graph's log would receive, in statement order.
std::vector<WalRecord> declarations(const DirGraph& graph) {
  std::vector<WalRecord> out;
  // The graph's backend has to be a recording one here, because the result of as_recording() is
  // used directly.
  for (const auto& record : graph.backend.as_recording()->records) {
    // Records of other kinds, such as data changes, are skipped. Matching ones are copied out, so
    // the result does not depend on the recorder's lifetime.
    if (const auto* d = std::get_if<capture::Declaration>(&record)) out.push_back(*d->record);
  }
  return out;
}

TEST(SchemaDdlTest, DeclarationsAndWithdrawalsReachTheChangeRecorder) {
  WriteHarness h;
  h.run("CREATE (:P {a: 1})-[:R {w: 1.5}]->(:P {a: 2})");
  // The data is written before the switch, and the old backend is moved into the recording one, so
  // the graph keeps its nodes while recording starts with the schema statements.
  h.graph.backend = GraphBackend::recording(std::move(h.graph.backend));
  h.graph.backend.recording_mut()->durable = true;
  h.run("CREATE CONSTRAINT pa FOR (p:P) REQUIRE p.a IS UNIQUE");
  h.run("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS :: FLOAT");
  h.run("CREATE INDEX FOR (p:P) ON (p.a)");
  // A refused declaration records nothing.
  EXPECT_THROW(h.run("CREATE CONSTRAINT FOR (p:P) REQUIRE p.b IS NOT NULL"), EngineError);
  h.run("DROP CONSTRAINT pa");

  // The last field tells a declaration (true) from a withdrawal (false). Apart from it, the record
  // for dropping pa equals the one for creating it. The constraint declared without a name has
  // nullopt in the first field.
  wal::ConstraintChange unique{"pa", 0, 0, "P", {"a"}, std::nullopt, true};
  wal::ConstraintChange typed{std::nullopt, 1, 3, "R", {"w"}, std::uint8_t{3}, true};
  wal::IndexChange index{"P", {"a"}, IndexChangeKind::Property, true};
  wal::ConstraintChange withdrawn{"pa", 0, 0, "P", {"a"}, std::nullopt, false};
  // The vectors are compared in order, so this checks the sequence as well as the content: four
  // records from the four statements that succeeded.
  EXPECT_EQ(declarations(h.graph), (std::vector<WalRecord>{unique, typed, index, withdrawn}));
}

TEST(SchemaDdlTest, RelationshipIndexesDropByTheirListedName) {
  WriteHarness h;
  h.run("CREATE (:Claim)-[:SUPPORTS {evidence: 'x'}]->(:Claim)");
  // The store is created for vectors of length 2, which the vector below has to match.
  EmbeddingStore store(2);
  const std::vector<float> vector = {1.0f, 0.0f};
  store.upsert(0, vector);
  // hnsw_build reports success as nullopt. The index must exist at this point, or the drop below
  // would have nothing to remove.
  ASSERT_EQ(hnsw_build(store, kHnswCosine, {}, 1), std::nullopt);
  // The store is registered as evidence_emb but is looked up, and its index dropped, under the
  // plain property name evidence. Ownership moves into the graph here, so the local store must not
  // be used afterwards.
  install_relationship_store(h.graph, "SUPPORTS", "evidence_emb",
                             make_arc<EmbeddingStore>(std::move(store)));
  h.stats = {};
  // The pattern form is refused for relationships, even though an index exists on this property.
  // The listed name used next is the form that works.
  EXPECT_EQ(engine_error([&] { h.run("DROP INDEX FOR ()-[r:SUPPORTS]-() ON (r.evidence)"); })
                .message()
                .rfind("DROP INDEX on a relationship pattern is not supported", 0),
            0u);
  h.run("DROP INDEX relationship:SUPPORTS.evidence");
  EXPECT_EQ(h.stats, schema_counts(0, 1, 0, 0));
  // The vectors stay; only the index goes, and with it the listing row.
  const EmbeddingStore* kept = relationship_store(h.graph, "SUPPORTS", "evidence");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->slot_count(), 1u);
  EXPECT_FALSE(kept->has_index());
  // The vectors are still stored, but that does not count as an index, so a second drop by the
  // same name is an error.
  EXPECT_EQ(engine_error([&] { h.run("DROP INDEX relationship:SUPPORTS.evidence"); }).message(),
            "no index named 'relationship:SUPPORTS.evidence' exists: no relationship vector or "
            "text index is installed on 'SUPPORTS.evidence'. A relationship index is named "
            "'relationship:Type.property' \u2014 the form SHOW INDEXES lists \u2014 and DROP INDEX "
            "removes its HNSW index and its BM25 index (the vectors stay); no indexes are "
            "installed.");
}

TEST(WriteStatementsTest, ForeachBodiesRunSetAndMerge) {
  WriteHarness h;
  // Later iterations see what earlier ones wrote. The items 1 and 2 each create a node; the second
  // 1 matches the node made in the first round and runs ON MATCH, giving 2 nodes created and 1
  // property set.
  h.run("FOREACH (k IN [1, 2, 1] | MERGE (n:K {k: k}) ON MATCH SET n.again = true)");
  EXPECT_EQ(h.nodes_of("K").size(), 2u);
  EXPECT_EQ(h.stats.nodes_created, 2u);
  EXPECT_EQ(h.stats.properties_set, 1u);
}

}  // namespace
}  // namespace tovlex::cypher
