/*
 * Runs Cypher SET statements through a write harness and compares the stored values, the mutation
 * counters and the error texts with what is expected. The cases cover single properties, merging
 * and replacing maps, labels and nested paths, on nodes and in part on relationships, whose rules
 * for null and id differ. Others check that writes respect constraints and write scopes, and that
 * property indexes, timestamps and column types keep up with them. Counters add up across runs, so
 * many expectations are running totals. The final test calls set_nested_value directly.
 */
#include "engine/languages/cypher/executor/write/set_clause.h"

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/languages/cypher/executor/write/constraint_declarations.h"
#include "engine/languages/cypher/executor/write/write_harness.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace set_clause_test {

using test_support::engine_error;
using testing::WriteHarness;

// Builds the expected counters from properties set and properties removed; the other counters stay
// at their defaults.
MutationStats set_removed(std::uint64_t set, std::uint64_t removed) {
  MutationStats m;
  m.properties_set = set;
  m.properties_removed = removed;
  return m;
}

// One Person node {id: 1, name: 'Ann', age: 30, xs: [1, 2, 3]}, counters reset.
struct PersonGraph {
  WriteHarness h;
  std::uint32_t ann = 0;
  PersonGraph() {
    h.run("CREATE (:Person {id: 1, name: 'Ann', age: 30, xs: [1, 2, 3]})");
    ann = h.nodes_of("Person").at(0);
    // Clears what the CREATE counted, so a test sees the effect of its own statements.
    h.stats = {};
  }
  const EdgeData* edge(std::uint32_t e) const { return h.graph.backend.edge_record(e); }
};

// The marker strings keep three outcomes apart that a plain Null would merge: no such
// relationship, no such property, and a property that holds a value. They must not be used as real
// property values in these tests.
Value edge_property(const EdgeData* e, std::string_view name) {
  if (e == nullptr) return Value::string("<no edge>");
  const Value* v = e->property(InternedKey::from_name(name));
  return v ? *v : Value::string("<absent>");
}

TEST(SetClauseTest, PropertyAssignmentCountsEveryWrite) {
  PersonGraph p;
  p.h.run("MATCH (n:Person) SET n.age = 31, n.city = 'Oslo'");
  EXPECT_EQ(p.h.field(p.ann, "age"), Value::int64(31));
  EXPECT_EQ(p.h.field(p.ann, "city"), Value::string("Oslo"));
  EXPECT_EQ(p.h.stats, set_removed(2, 0));
  // The same value again still counts; a Null is stored as such on a node.
  p.h.run("MATCH (n:Person) SET n.age = 31, n.city = null");
  // Running total: two items in the first statement and two in the second. Neither an unchanged
  // value nor a null makes an item count less.
  EXPECT_EQ(p.h.stats, set_removed(4, 0));
  EXPECT_EQ(p.h.field(p.ann, "city"), Value::null());
}

TEST(SetClauseTest, NameAndTitleWriteTheTitle) {
  PersonGraph p;
  p.h.run("MATCH (n:Person) SET n.name = 'Bea'");
  EXPECT_EQ(p.h.field(p.ann, "title"), Value::string("Bea"));
  EXPECT_EQ(p.h.field(p.ann, "name"), Value::string("Bea"));
  // The two spellings are not symmetric. SET n.name leaves both fields reading 'Bea', while SET
  // n.title changes the title alone, so name keeps reading 'Bea' afterwards.
  p.h.run("MATCH (n:Person) SET n.title = 'Cy'");
  EXPECT_EQ(p.h.field(p.ann, "title"), Value::string("Cy"));
  EXPECT_EQ(p.h.field(p.ann, "name"), Value::string("Bea"));
  EXPECT_EQ(p.h.stats, set_removed(2, 0));
}

TEST(SetClauseTest, MergingMapKeepsTheRest) {
  PersonGraph p;
  // With += the map's entries are written one by one, and what it does not mention, such as the
  // title, is left as it was.
  p.h.run("MATCH (n:Person) SET n += {age: 5, city: 'X'}");
  EXPECT_EQ(p.h.field(p.ann, "age"), Value::int64(5));
  EXPECT_EQ(p.h.field(p.ann, "city"), Value::string("X"));
  EXPECT_EQ(p.h.field(p.ann, "title"), Value::string("Ann"));
  EXPECT_EQ(p.h.stats, set_removed(2, 0));
}

TEST(SetClauseTest, ReplacingMapRemovesWhatItDoesNotKeep) {
  PersonGraph p;
  p.h.run("MATCH (n:Person) SET n = {age: 7}");
  EXPECT_EQ(p.h.field(p.ann, "age"), Value::int64(7));
  EXPECT_EQ(p.h.field(p.ann, "xs"), Value::null());
  EXPECT_EQ(p.h.field(p.ann, "title"), Value::null());
  // The id is not part of what a replacement clears; it survives although the map does not mention
  // it.
  EXPECT_EQ(p.h.field(p.ann, "id"), Value::int64(1));
  // name (standing for the title) and xs removed; age set.
  EXPECT_EQ(p.h.stats, set_removed(1, 2));
}

TEST(SetClauseTest, ReplacingMapHoldingNameKeepsTheTitle) {
  PersonGraph p;
  // name in the map stands for the title, so the title is overwritten and not removed. Had the map
  // left name out, the count of removals would be 3, as with the empty map below.
  p.h.run("MATCH (n:Person) SET n = {name: 'Zed'}");
  EXPECT_EQ(p.h.field(p.ann, "title"), Value::string("Zed"));
  EXPECT_EQ(p.h.stats, set_removed(1, 2));  // age and xs
}

TEST(SetClauseTest, ReplacingWithAnEmptyMapSetsNothing) {
  PersonGraph p;
  // An empty map is a valid replacement: the removal pass runs in full and there is nothing to set
  // after it.
  p.h.run("MATCH (n:Person) SET n = {}");
  EXPECT_EQ(p.h.field(p.ann, "title"), Value::null());
  EXPECT_EQ(p.h.stats, set_removed(0, 3));  // age, name, xs
}

TEST(SetClauseTest, ReplacingMapWithIdFailsAfterItsRemovals) {
  PersonGraph p;
  EXPECT_EQ(engine_error([&] { p.h.run("MATCH (n:Person) SET n = {id: 2}"); }).message(),
            "Cannot SET node id \u2014 it is immutable ('id' is the id field of node type 'Person', so it names the identity)");
  // The removal pass runs before the map's entries are applied, so age, name and xs are already
  // counted as removed when the id entry is refused. A caller cannot read a failed replacement as
  // one that did nothing.
  EXPECT_EQ(p.h.stats, set_removed(0, 3));
  EXPECT_EQ(p.h.field(p.ann, "id"), Value::int64(1));
}

TEST(SetClauseTest, LabelsCountOnlyWhenNew) {
  PersonGraph p;
  p.h.run("MATCH (n:Person) SET n:Extra");
  // A new label is counted under properties_set, as there is no label counter in these
  // expectations.
  EXPECT_EQ(p.h.stats, set_removed(1, 0));
  p.h.run("MATCH (n:Person) SET n:Extra:Person");
  // The total stays at 1: Extra is there from the first statement, and Person is the node's own
  // type.
  EXPECT_EQ(p.h.stats, set_removed(1, 0));
  EXPECT_TRUE(p.h.graph.node_has_label(p.ann, InternedKey::from_name("Extra")));
}

TEST(SetClauseTest, UnboundOrNullVariablesAreSkipped) {
  PersonGraph p;
  // A null variable makes each form of item (property, label, += and =) a no-op, not an error. One
  // graph serves all the queries because none of them may change it.
  for (const char* q : {"OPTIONAL MATCH (n:Missing) SET n.p = 1",
                        "WITH null AS n SET n.p = 1, n:L, n += {a: 1}",
                        "OPTIONAL MATCH (n:Missing) SET n = {a: 1}"}) {
    p.h.run(q);
    EXPECT_EQ(p.h.stats, MutationStats{}) << q;
  }
}

TEST(SetClauseTest, RefusedItems) {
  struct Case {
    const char* query;
    const char* message;
  };
  // Indexes into xs, which has 3 entries, may run from -3 to 2, so 3 and -4 both fail. An index
  // must be an integer by type: 1.0 is refused although it is a whole number. For the unbound
  // nobody the id check still comes first, and its message lacks the part about the node type,
  // which is not known there.
  const Case cases[] = {
      {"MATCH (n:Person) SET n.id = 5",
       "Cannot SET node id \u2014 it is immutable ('id' is the id field of node type 'Person', so it names the identity)"},
      {"WITH 1 AS x SET nobody.id = 5", "Cannot SET node id \u2014 it is immutable"},
      {"MATCH (n:Person) SET n = 5", "SET n = expects a map expression"},
      {"MATCH (n:Person) SET n += null", "SET n += expects a map expression"},
      {"WITH 5 AS x SET x.p = 1", "Variable 'x' not bound to a node in SET"},
      {"WITH 5 AS x SET x:L", "Variable 'x' not bound to a node in SET"},
      {"WITH 5 AS x SET x += {a: 1}", "Variable 'x' is not bound in SET"},
      {"MATCH (n:Person) SET n.age.b = 1", "age: expected a map for '.b', found Int64"},
      {"MATCH (n:Person) SET n.xs[3] = 0", "xs[3]: index out of bounds (list has 3 entries)"},
      {"MATCH (n:Person) SET n.xs[-4] = 0", "xs[-4]: index out of bounds (list has 3 entries)"},
      {"MATCH (n:Person) SET n.xs['a'] = 0", "SET path index must be an integer, got String"},
      {"MATCH (n:Person) SET n.xs[1.0] = 0", "SET path index must be an integer, got Float64"},
      {"MATCH (n:Person) SET n.name[0] = 0", "name: expected a list to index into, found String"},
  };
  for (const Case& c : cases) {
    // A new graph for each case, so that the check for untouched counters and age cannot be
    // affected by an earlier query.
    PersonGraph p;
    EXPECT_EQ(engine_error([&] { p.h.run(c.query); }).message(), c.message) << c.query;
    EXPECT_EQ(p.h.stats, MutationStats{}) << c.query;
    EXPECT_EQ(p.h.field(p.ann, "age"), Value::int64(30)) << c.query;
  }
}

TEST(SetClauseTest, NestedPaths) {
  PersonGraph p;
  // Steps that do not exist yet are created as maps: meta is absent, so the value becomes {a: {b:
  // 1}}. A list index replaces an existing entry and does not extend the list.
  p.h.run("MATCH (n:Person) SET n.meta.a.b = 1, n.xs[1] = 9");
  EXPECT_EQ(p.h.field(p.ann, "xs"), Value::list({Value::int64(1), Value::int64(9), Value::int64(3)}));
  const Value meta = p.h.field(p.ann, "meta");
  ASSERT_TRUE(meta.is_map());
  const Value* a = meta.as_map()->get("a");
  ASSERT_TRUE(a && a->is_map());
  EXPECT_EQ(*a->as_map()->get("b"), Value::int64(1));
  // Negative indexes count from the end: -1 on three entries is position 2, so [1, 9, 3] becomes
  // [1, 9, 0].
  p.h.run("MATCH (n:Person) SET n.xs[-1] = 0");
  EXPECT_EQ(p.h.field(p.ann, "xs"), Value::list({Value::int64(1), Value::int64(9), Value::int64(0)}));
  // Each item rewrites the whole outer property once.
  EXPECT_EQ(p.h.stats, set_removed(3, 0));
}

TEST(SetClauseTest, RelationshipProperties) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:P)-[r:R {w: 1}]->(b:P)");
  const std::uint32_t e = rows.rows.at(0).edge_binding("r")->edge;
  h.stats = {};
  // On a relationship id is an ordinary property that can be set. Writing w = 1 again counts as
  // well, so this statement adds 2.
  h.run("MATCH ()-[r:R]->() SET r.w = 1, r.id = 5");
  EXPECT_EQ(edge_property(h.graph.backend.edge_record(e), "w"), Value::int64(1));
  EXPECT_EQ(edge_property(h.graph.backend.edge_record(e), "id"), Value::int64(5));
  // Null removes the property from a relationship, where a node would store the Null. It is still
  // counted as a set and not as a removal, hence 3 set and 0 removed.
  h.run("MATCH ()-[r:R]->() SET r.w = null");
  EXPECT_EQ(edge_property(h.graph.backend.edge_record(e), "w"), Value::string("<absent>"));
  EXPECT_EQ(h.stats, set_removed(3, 0));
  // At this point the relationship holds id alone. Replacing removes id, which counts 1 removal,
  // and then applies k and w, which count 2 sets even though w is null and leaves nothing stored.
  // The totals move from (3, 0) to (5, 1).
  h.run("MATCH ()-[r:R]->() SET r = {k: 2, w: null}");
  EXPECT_EQ(edge_property(h.graph.backend.edge_record(e), "k"), Value::int64(2));
  EXPECT_EQ(edge_property(h.graph.backend.edge_record(e), "id"), Value::string("<absent>"));
  EXPECT_EQ(h.stats, set_removed(5, 1));
  // Nested paths work on nodes only. The relationship is refused outright, whether or not r.a
  // exists.
  EXPECT_EQ(engine_error([&] { h.run("MATCH ()-[r:R]->() SET r.a.b = 1"); }).message(),
            "Nested SET paths are supported on node properties only; 'r' is a relationship");
}

TEST(SetClauseTest, ProjectedRelationshipValuesAreResolvedAndCheckedForStaleness) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:P)-[r:R]->(b:P)");
  const std::uint32_t e = rows.rows.at(0).edge_binding("r")->edge;
  // Going through a list turns r into a plain value, and SET has to resolve that value back to the
  // stored relationship before it can write.
  h.run("MATCH ()-[r:R]->() WITH [r][0] AS r SET r.w = 2");
  EXPECT_EQ(edge_property(h.graph.backend.edge_record(e), "w"), Value::int64(2));

  // Starts the next statement with fresh identity tracking, so nothing remembered from the earlier
  // runs plays a part.
  h.ctx.identities = {};
  EXPECT_EQ(engine_error([&] {
              // DELETE runs before SET in the same statement, so the projected value refers to a
              // relationship that is gone. The write must fail and not land on whatever may come
              // to occupy that storage slot.
              h.run("MATCH ()-[r:R]->() WITH [r][0] AS r DELETE r SET r.w = 3");
            }).message(),
            "Relationship 'r' is stale after its storage slot was reused");
}

TEST(SetClauseTest, UniqueConflictLeavesTheNodeUnchanged) {
  WriteHarness h;
  h.run("CREATE (:Person {id: 1, email: 'a'}), (:Person {id: 2, email: 'b'})");
  // The constraint is declared on existing data, which works because 'a' and 'b' differ. From here
  // on each SET of email is checked against both nodes.
  ASSERT_TRUE(create_unique_constraint(h.graph, h.graph.constraints_mut(), "Person", {"email"}).ok());
  h.stats = {};
  const std::uint32_t second = h.nodes_of("Person").at(1);
  EXPECT_EQ(engine_error([&] { h.run("MATCH (n:Person {id: 2}) SET n.email = 'a'"); }).message(),
            "a node with label 'Person' and property 'email' = 'a' already exists \u2014 the UNIQUE "
            "constraint on Person.email rejects the duplicate. Use MERGE to upsert an existing "
            "node instead of CREATE.");
  EXPECT_EQ(h.field(second, "email"), Value::string("b"));
  EXPECT_EQ(h.stats, MutationStats{});
  // Rewriting the node's own value passes, and the index follows a change.
  h.run("MATCH (n:Person {id: 2}) SET n.email = 'b'");
  h.run("MATCH (n:Person {id: 2}) SET n.email = 'c'");
  h.run("MATCH (n:Person {id: 1}) SET n.email = 'b'");
  EXPECT_EQ(h.stats, set_removed(3, 0));
}

TEST(SetClauseTest, PropertyTypeConstraint) {
  PersonGraph p;
  // The existing age of 30 already fits INTEGER, so the declaration can be installed.
  ASSERT_TRUE(create_property_type_constraint(p.h.graph, p.h.graph.constraints_mut(), "Person", "age",
                                              PropertyType::Integer)
                  .ok());
  EXPECT_EQ(engine_error([&] { p.h.run("MATCH (n:Person) SET n.age = 'old'"); }).message(),
            "a node with label 'Person' must have a value of type INTEGER for the property 'age', "
            "but the write supplies STRING \u2014 the PROPERTY TYPE constraint on Person.age "
            "rejects it. Supply a value of type INTEGER, or drop the constraint.");
  // A type constraint does not demand a value: null passes where the string 'old' was refused, and
  // it is the single write counted.
  p.h.run("MATCH (n:Person) SET n.age = null");
  EXPECT_EQ(p.h.stats, set_removed(1, 0));
}

TEST(SetClauseTest, RelationshipNotNullRefusesANull) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:P)-[r:R {w: 1}]->(b:P)");
  const std::uint32_t e = rows.rows.at(0).edge_binding("r")->edge;
  ASSERT_TRUE(create_relationship_not_null_constraint(h.graph, h.graph.constraints_mut(), "R", "w", {}).ok());
  // Setting null on a relationship amounts to removing the property, so NOT NULL has to be checked
  // here just as for REMOVE.
  EXPECT_EQ(engine_error([&] { h.run("MATCH ()-[r:R]->() SET r.w = null"); }).message(),
            "a relationship of type 'R' must have the property 'w' \u2014 the NOT NULL constraint "
            "on R.w rejects the write. Supply a non-null 'w', or drop the constraint.");
  EXPECT_EQ(edge_property(h.graph.backend.edge_record(e), "w"), Value::int64(1));
}

TEST(SetClauseTest, WriteScopeRefusesOtherTypes) {
  PersonGraph p;
  // Person is left out of the scope on purpose. The refusal must come before the write, which the
  // unchanged age below confirms.
  p.h.ctx.scope.emplace();
  p.h.ctx.scope->insert("Plan");
  EXPECT_EQ(engine_error([&] { p.h.run("MATCH (n:Person) SET n.age = 1"); }).message(),
            "write scope violation: node type 'Person' is not in the allowed write set (Plan)");
  EXPECT_EQ(p.h.field(p.ann, "age"), Value::int64(30));
}

TEST(SetClauseTest, AutoTimestampStampsOncePerCall) {
  PersonGraph p;
  p.h.graph.schema_definition.emplace();
  p.h.graph.schema_definition->node_schemas["Person"].auto_timestamp = true;
  p.h.run("MATCH (n:Person) SET n.age = 1, n.age = 2");
  EXPECT_TRUE(p.h.field(p.ann, "updated_at").is_timestamp());
  // The timestamp is written by the engine and not counted: the two items of the statement give 2,
  // with nothing added for updated_at.
  EXPECT_EQ(p.h.stats, set_removed(2, 0));
  // The stamped property is also entered in the type's metadata, although no statement named it.
  EXPECT_EQ(p.h.graph.node_type_metadata->at("Person").at("updated_at"), "Timestamp");
  // An explicit updated_at stays as written.
  p.h.run("MATCH (n:Person) SET n.updated_at = 5");
  EXPECT_EQ(p.h.field(p.ann, "updated_at"), Value::int64(5));
}

TEST(SetClauseTest, PropertyIndexesFollowWritesAndRemovals) {
  PersonGraph p;
  p.h.run("CREATE INDEX FOR (n:Person) ON (n.age)");
  p.h.run("CREATE INDEX FOR (n:Person) ON (n.title)");
  // An absent result is folded into an empty list, so empty() alone cannot tell a lookup without
  // an answer from one without matches. The checks that expect Ann's index show that the lookup
  // really works.
  const auto lookup = [&](std::string_view property, Value v) {
    return p.h.graph.lookup_by_property("Person", property, v).value_or(std::vector<std::uint32_t>{});
  };
  p.h.run("MATCH (n:Person) SET n.age = 40, n.name = 'Bo'");
  // Both sides of the move matter: the old value must no longer find the node, and the new one
  // must.
  EXPECT_TRUE(lookup("age", Value::int64(30)).empty());
  EXPECT_EQ(lookup("age", Value::int64(40)), std::vector<std::uint32_t>{p.ann});
  // name writes the title, so the title index follows it.
  EXPECT_TRUE(lookup("title", Value::string("Ann")).empty());
  EXPECT_EQ(lookup("title", Value::string("Bo")), std::vector<std::uint32_t>{p.ann});
  // Removal has to clean the indexes too, and n.name again acts on the title, so the entry for
  // 'Bo' must go.
  p.h.run("MATCH (n:Person) REMOVE n.age, n.name");
  EXPECT_TRUE(lookup("age", Value::int64(40)).empty());
  EXPECT_TRUE(lookup("title", Value::string("Bo")).empty());
}

// A property the type's store has no column for yet gets the column the type registry names,
// not the one its first value would start; a property the registry does not know starts from
// its value.
TEST(SetClauseTest, NewColumnTakesTheRegisteredType) {
  struct Case {
    const char* registered;  // nullptr: not registered
    const char* query;
    std::string_view column;
    Value stored;
  };
  // For Float64 and 3, the column starts as float64 from the registry and turns mixed on the
  // integer, while 2.5 fits and keeps it float64. Without a registration the same 3 starts an
  // int64 column. The third case takes the += route to show that it follows the same rule.
  const Case cases[] = {
      // A float or string column turns mixed for an integer, which stays an integer.
      {"Float64", "MATCH (p:Person) SET p.score = 3", "mixed", Value::int64(3)},
      {"Float64", "MATCH (p:Person) SET p.score = 2.5", "float64", Value::float64(2.5)},
      {"String", "MATCH (p:Person) SET p += {score: 7}", "mixed", Value::int64(7)},
      {nullptr, "MATCH (p:Person) SET p.score = 3", "int64", Value::int64(3)},
  };
  for (const Case& c : cases) {
    PersonGraph p;
    // Registers the type after the node exists but before score is first written, so the type's
    // store has no such column yet when the query runs.
    if (c.registered) p.h.graph.merge_property_type_names("Person", {{"score", c.registered}});
    p.h.run(c.query);
    const Arc<ColumnStore>* store =
        p.h.graph.backend.column_store_for_type(InternedKey::from_name("Person"));
    // Both levels are checked: the pointer to the store's entry and the shared pointer it refers
    // to.
    ASSERT_TRUE(store != nullptr && *store) << c.query;
    const std::optional<std::uint16_t> slot =
        (*store)->key_map->slot_of(InternedKey::from_name("score"));
    ASSERT_TRUE(slot.has_value()) << c.query;
    // The stored value alone would not show which column was chosen, so the column's kind is
    // checked through the slot that belongs to score.
    EXPECT_EQ(typed_column_kind_name((*store)->columns.at(*slot)->kind()), c.column)
        << (c.registered ? c.registered : "-") << " " << c.query;
    EXPECT_EQ(p.h.field(p.ann, "score"), c.stored) << c.query;
  }
}

TEST(SetClauseTest, NestedValueHelper) {
  const Value list = Value::list({Value::int64(1)});
  // A path step is either a string key or a 64-bit integer index, which is why the steps are
  // spelled with explicit types. Starting from Null, a key step creates the map that holds it.
  EXPECT_EQ(set_nested_value("p", Value::null(), {std::string("k")}, 0, Value::int64(2)),
            Value::map({PropEntry{"k", Value::int64(2)}}));
  // The error text is put together from the outer property name and the steps taken, here meta,
  // .tags and [-1]. An empty list has no last entry, so -1 is out of bounds there too.
  EXPECT_EQ(engine_error([&] {
              set_nested_value("meta", Value::map({PropEntry{"tags", Value::list(std::vector<Value>{})}}),
                               {std::string("tags"), std::int64_t{-1}}, 0, Value::string("x"));
            }).message(),
            "meta.tags[-1]: index out of bounds (list has 0 entries)");
  // The updated value is handed back as the result: index 0 of the one-entry list is replaced,
  // giving [5].
  EXPECT_EQ(set_nested_value("p", list, {std::int64_t{0}}, 0, Value::int64(5)),
            Value::list({Value::int64(5)}));
}

}  // namespace
}  // namespace tovlex::cypher
