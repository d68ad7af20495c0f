/*
 * Runs CREATE on small graphs and checks the nodes, relationships, indexes, statistics and exact
 * error texts that result. Most tests send query text through the harness; those that need
 * variables bound beforehand parse a clause and pass hand-built rows to execute_create. The
 * harness keeps its graph and its statistics from one statement to the next, so later counts
 * include earlier successes, and locks, scopes and constraints are often switched on only after
 * the setup data exists.
 */
#include "engine/languages/cypher/executor/write/create_clause.h"

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/removal_undo.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"

#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "test_support/engine_error.h"
#include "write_harness.h"

namespace tovlex::cypher {
namespace create_clause_test {

using test_support::engine_error;
using testing::WriteHarness;

// The relationships leaving `node` as (target, type name).
std::vector<std::pair<std::uint32_t, std::string>> out_edges(const DirGraph& g, std::uint32_t node) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  // The cursor hands out relationships until it returns nothing. Each list compared in this file
  // has at most one entry, so the order in which they come doesn't matter.
  EdgeCursor c = g.backend.edges_directed(node, tovlex::Direction::Outgoing);
  while (std::optional<EdgeRef> e = c.next()) out.emplace_back(e->target, g.interner.resolve(e->connection_type));
  return out;
}

TEST(CreateClauseTest, PathCreatesBothNodesThenTheRelationshipAndBindsThem) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:Person {name: 'x'})-[r:KNOWS]->(b:Person)");
  // The whole structure is compared, so a counter that moved without reason fails the test as
  // well.
  MutationStats want;
  want.nodes_created = 2;
  want.relationships_created = 1;
  EXPECT_EQ(h.stats, want);
  ASSERT_EQ(rows.rows.size(), 1u);
  const ResultRow& row = rows.rows[0];
  const std::uint32_t a = *row.node_binding("a");
  const std::uint32_t b = *row.node_binding("b");
  // The type's node list follows creation order, so this also shows that a was created before b.
  EXPECT_EQ(h.nodes_of("Person"), (std::vector<std::uint32_t>{a, b}));
  // The 'name' entry serves as the title when no title is given, and stays readable as a property
  // of its own.
  EXPECT_EQ(h.field(a, "title"), Value::string("x"));
  EXPECT_EQ(h.field(a, "name"), Value::string("x"));
  // Without an id the node gets the next automatic one; without properties a generated title.
  EXPECT_EQ(h.field(a, "id"), Value::unique_id(0));
  EXPECT_EQ(h.field(b, "id"), Value::unique_id(1));
  // The generated title joins the node's type and its automatic id, here 1.
  EXPECT_EQ(h.field(b, "title"), Value::string("Person_1"));
  EXPECT_EQ(out_edges(h.graph, a), (std::vector<std::pair<std::uint32_t, std::string>>{{b, "KNOWS"}}));
  const EdgeBinding* r = row.edge_binding("r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->source, a);
  EXPECT_EQ(r->target, b);
  // The driver stamps the new relationship with the statement's identity.
  ASSERT_TRUE(r->stamp.has_value());
  EXPECT_EQ(r->stamp->statement_nonce, h.ctx.identities->statement_nonce());
  // Creating the relationship also records Person as a source type of KNOWS, knowledge that the
  // locked-schema check relies on.
  EXPECT_EQ(h.graph.connection_type_metadata->at("KNOWS").source_types.count("Person"), 1u);
}

TEST(CreateClauseTest, AnonymousNodeIsOfTypeNode) {
  WriteHarness h;
  RowSet rows = h.run("CREATE ()");
  ASSERT_EQ(h.nodes_of("Node").size(), 1u);
  const std::uint32_t n = h.nodes_of("Node")[0];
  EXPECT_EQ(h.field(n, "id"), Value::unique_id(0));
  EXPECT_EQ(h.field(n, "title"), Value::string("Node_0"));
  // The node took id 0, so the next automatic id is 1.
  EXPECT_EQ(h.graph.next_auto_id("Node"), 1u);
  // The fallback type is registered like a type that was written out.
  EXPECT_TRUE(h.graph.node_type_metadata->contains("Node"));
}

// Each case runs one CREATE with an explicit id, then one without, and looks at the id handed out.
// An integer id pushes its own type's counter past it, so 41 leads to 42. In the other cases the
// single existing node sets the lower bound, which gives 1.
TEST(CreateClauseTest, ExplicitIdsMoveTheAutomaticIdForward) {
  struct Case {
    const char* first;
    const char* next_type;  // the type then created without an id
    std::uint32_t next_after;
  };
  const std::vector<Case> cases = {
      {"CREATE (:P {id: 41})", "P", 42},
      {"CREATE (:P {id: 41})", "Q", 1},  // another type's id leaves Q's counter alone
      {"CREATE (:P {id: 4294967295})", "Q", 1},
      {"CREATE (:P {id: 'x41'})", "P", 1},  // a text id leaves the counter; the node bound moves it
      {"CREATE (:P {id: -5})", "P", 1},
  };
  for (const Case& c : cases) {
    WriteHarness h;
    h.run(c.first);
    const std::string next = std::string("CREATE (:") + c.next_type + ")";
    h.run(next);
    // The newest node is last in the list. In the cases that use P twice, the list also holds the
    // node with the explicit id.
    const std::uint32_t n = h.nodes_of(c.next_type).back();
    EXPECT_EQ(h.field(n, "id"), Value::unique_id(c.next_after)) << c.first << " " << c.next_type;
  }
}

// Once a type holds the highest id there is, its own CREATE without an id fails; every other
// type goes on handing out ids.
TEST(CreateClauseTest, ATypeHoldingTheHighestIdExhaustsOnlyItself) {
  WriteHarness h;
  h.run("CREATE (:G {id: 4294967295})");
  // G's node takes up one place in the graph, so the ids for A start at 1 and run to 3. With four
  // nodes present B then gets 4, although it is B's first node.
  for (int i = 0; i < 3; ++i) h.run("CREATE (:A)");
  h.run("CREATE (:B)");
  std::vector<Value> ids;
  for (std::uint32_t n : h.nodes_of("A")) ids.push_back(h.field(n, "id"));
  EXPECT_EQ(ids, (std::vector<Value>{Value::unique_id(1), Value::unique_id(2),
                                     Value::unique_id(3)}));
  EXPECT_EQ(h.field(h.nodes_of("B").at(0), "id"), Value::unique_id(4));
  try {
    h.run("CREATE (:G)");
    // Reached only if the statement did not throw, since otherwise the test would pass without
    // having checked anything.
    ADD_FAILURE() << "G holds the highest id, yet CREATE (:G) gave it another";
  } catch (const std::exception& e) {
    // Only a fragment of the message is matched here; another test in this file pins the whole
    // text.
    EXPECT_NE(std::string(e.what()).find("the highest one there is"), std::string::npos)
        << e.what();
  }
}

// Nodes whose ids the counter never saw (as a loaded file leaves them): the automatic ids of a
// later CREATE, also through MERGE, stay above them.
TEST(CreateClauseTest, AutomaticIdsStayAboveIdsTheCounterNeverSaw) {
  const char* const statements[] = {
      "CREATE (:T {name: 'd'})",
      "MERGE (:T {name: 'd'})",
      "UNWIND [1, 2] AS i CREATE (:T {name: 'd' + i})",
  };
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    WriteHarness h;
    // Adding nodes straight to the backend and entering them in the type index by hand bypasses
    // CREATE, so the id counter is not moved.
    for (std::int64_t id : {1, 2, 3}) {
      const std::uint32_t n = h.graph.backend.add_node(NodeData::inline_node(
          Value::int64(id), Value::null(), h.graph.interner.intern("T")));
      type_index_entry(h.graph.type_indices, "T").push_back(n);
    }
    h.run(statement);
    std::vector<Value> ids;
    for (std::uint32_t n : h.nodes_of("T")) ids.push_back(h.field(n, "id"));
    // The first three ids are the loaded ones. Three nodes exist, so the node count alone would
    // suggest 3, which is already taken; the new ids must start at 4, and the UNWIND case gives 4
    // and 5.
    for (std::size_t i = 3; i < ids.size(); ++i)
      EXPECT_EQ(ids[i], Value::unique_id(static_cast<std::uint32_t>(i + 1)));
    // Without this the loop above would pass silently if the statement had created nothing. It
    // also shows that MERGE found no match, because the loaded nodes have no name.
    EXPECT_GT(ids.size(), 3u);
  }
}

TEST(CreateClauseTest, NoAutomaticIdAboveTheHighestOne) {
  WriteHarness h;
  h.run("CREATE (:T {id: 4294967295})");
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:T {name: 'x'})"); }).message(),
            "CREATE cannot give the new node of type 'T' an automatic id: the type already holds "
            "the id 4294967295, the highest one there is. Give the node an id of its own.");
  // The refused statement left no node behind.
  EXPECT_EQ(h.nodes_of("T").size(), 1u);
  // Another type's automatic ids are its own: T's id does not reach them.
  h.run("CREATE (:U)");
  EXPECT_EQ(h.field(h.nodes_of("U").at(0), "id"), Value::unique_id(1));
}

TEST(CreateClauseTest, IdAliasAndTitleAlias) {
  WriteHarness h;
  h.graph.id_field_aliases_mut()["P"] = "pid";
  h.graph.title_field_aliases_mut()["P"] = "label";
  // Here 'id' and its alias 'pid' agree on 1, so giving both is accepted. The declared title field
  // 'label' wins over 'name', which makes the title 'L'.
  h.run("CREATE (:P {id: 1, pid: 1, label: 'L', name: 'N'})");
  const std::uint32_t p = h.nodes_of("P").at(0);
  EXPECT_EQ(h.field(p, "id"), Value::int64(1));
  EXPECT_EQ(h.field(p, "title"), Value::string("L"));
  // Aliased entries end up in the built-in fields and are not stored a second time, whereas 'name'
  // lost the contest for the title and stays an ordinary property.
  EXPECT_FALSE(h.has_property(p, "pid"));
  EXPECT_FALSE(h.has_property(p, "label"));
  EXPECT_TRUE(h.has_property(p, "name"));

  // With 2 and 1 there is no way to tell which identity is meant, so the statement is refused
  // instead of one value silently winning.
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P {id: 1, pid: 2})"); }).message(),
            "CREATE gives node type 'P' two different identities: 'pid' is its declared id field "
            "(value 2) and 'id' is the identity spelling every type accepts (value 1). Both name "
            "the same field, so supply one of them.");
}

TEST(CreateClauseTest, TitleEntryIsTheTitleAndNameStaysStored) {
  WriteHarness h;
  // "title" is the built-in title only: a stored copy would go stale at the first SET.
  h.run("CREATE (:P {id: 1, name: 'N', title: 'T'}), (:P {id: 2, name: 'M'}), (:P {id: 3, title: 'U'})");
  // The three nodes cover both entries, only a name, and only a title. An explicit title comes
  // first and the name is the fallback, which gives 'T', 'M' and 'U'.
  const std::vector<std::uint32_t> p = h.nodes_of("P");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(h.field(p[0], "title"), Value::string("T"));
  EXPECT_EQ(h.field(p[0], "name"), Value::string("N"));
  EXPECT_EQ(h.field(p[1], "title"), Value::string("M"));
  EXPECT_TRUE(h.has_property(p[1], "name"));
  EXPECT_EQ(h.field(p[2], "title"), Value::string("U"));
  // Nothing is stored under "title", not even where the node view would not show it.
  for (std::uint32_t n : p) {
    std::optional<NodeView> view = h.graph.backend.node_view(n);
    ASSERT_TRUE(view.has_value());
    const InternedKey key = InternedKey::from_name("title");
    // Properties lie either in a store, at the node's row, or inline in its record. The raw key is
    // looked up in whichever applies, since the ordinary property view could hide a stray copy.
    if (view->store != nullptr) {
      EXPECT_FALSE(static_cast<bool>(view->store->get(view->row, key)));
    } else if (const InlineProps* props = view->record->inline_props()) {
      EXPECT_FALSE(props->contains(key));
    }
  }
}

// A left-pointing arrow makes the right-hand node the source, so R leaves b and nothing leaves a.
// The second mention of c refers to the node just created, hence three nodes and not four.
TEST(CreateClauseTest, DirectionAndSelfLoops) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:P)<-[:R]-(b:P), (c:P)-[:S]->(c)");
  const ResultRow& row = rows.rows.at(0);
  const std::uint32_t a = *row.node_binding("a");
  const std::uint32_t b = *row.node_binding("b");
  const std::uint32_t c = *row.node_binding("c");
  EXPECT_TRUE(out_edges(h.graph, a).empty());
  EXPECT_EQ(out_edges(h.graph, b), (std::vector<std::pair<std::uint32_t, std::string>>{{a, "R"}}));
  EXPECT_EQ(out_edges(h.graph, c), (std::vector<std::pair<std::uint32_t, std::string>>{{c, "S"}}));
  EXPECT_EQ(h.stats.nodes_created, 3u);
  EXPECT_EQ(h.stats.relationships_created, 2u);
}

TEST(CreateClauseTest, RelationshipPropertiesDropNulls) {
  WriteHarness h;
  // A null property is dropped instead of stored, so v is the only entry and sits at index 0.
  RowSet rows = h.run("CREATE ()-[r:R {w: null, v: 1}]->()");
  const EdgeData* e = h.graph.backend.edge_record(rows.rows.at(0).edge_binding("r")->edge);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->properties.size(), 1u);
  EXPECT_EQ(e->properties[0].second, Value::int64(1));
}

TEST(CreateClauseTest, BoundVariablesAreReusedNotCreated) {
  WriteHarness h;
  h.run("CREATE (:P {name: 'old'})");
  const std::uint32_t old = h.nodes_of("P").at(0);
  RowSet rows;
  rows.rows.emplace_back();
  // The two variables are bound in different ways, one as a node binding and one as a node value.
  // Both must lead to the same existing node.
  rows.rows[0].bind_node("a", old);
  rows.rows[0].bind_value("b", Value::node_ref(old));
  // Parsing the text and taking out its first clause allows execute_create to run on rows that
  // already hold bindings, which a lone CREATE statement would not have.
  CreateClause clause = std::get<Clause::Create>(parse_query("CREATE (a:X {k: 1})-[:R]->(b:Y), (c:Z)").clauses.at(0).kind).clause;
  MutationStats stats;
  RowSet out = execute_create(h.graph, clause, std::move(rows), h.ctx, stats);
  // Only c (bound nowhere) is created; a and b name the existing node.
  EXPECT_EQ(stats.nodes_created, 1u);
  EXPECT_EQ(stats.relationships_created, 1u);
  // Both ends resolve to the same node, so the relationship is a loop on it.
  EXPECT_EQ(out_edges(h.graph, old), (std::vector<std::pair<std::uint32_t, std::string>>{{old, "R"}}));
  EXPECT_TRUE(out.rows.at(0).node_binding("c").has_value());
  // The label written on a bound variable creates no node of type X.
  EXPECT_TRUE(h.nodes_of("X").empty());

  RowSet bad;
  bad.rows.emplace_back();
  RelValue rel;
  // The relationship's ends exist, so the refusal is due to the kind of value and not to a missing
  // node.
  rel.start_id = old;
  rel.end_id = old;
  bad.rows[0].bind_value("a", Value::relationship(rel));
  EXPECT_EQ(engine_error([&] { execute_create(h.graph, clause, std::move(bad), h.ctx, stats); }).message(),
            "Variable 'a' holds a relationship, not a node");
  RowSet gone;
  gone.rows.emplace_back();
  // The graph has far fewer nodes than 999, so the reference points at nothing.
  gone.rows[0].bind_value("a", Value::node_ref(999));
  EXPECT_EQ(engine_error([&] { execute_create(h.graph, clause, std::move(gone), h.ctx, stats); }).message(),
            "Node value 'a' no longer exists in this graph");
  // A variable the row holds as null, or as a value that is no node, is refused, not replaced
  // by a new node.
  for (const auto& [held, text] : std::vector<std::pair<Value, std::string>>{
           {Value::null(),
            "CREATE cannot use null for node 'a' (keep only the rows where it is bound: WHERE a IS "
            "NOT NULL)"},
           {Value::int64(5), "Variable 'a' holds a value of type Int64, not a node"}}) {
    RowSet held_rows;
    held_rows.rows.emplace_back();
    held_rows.rows[0].bind_value("a", held);
    EXPECT_EQ(engine_error([&] { execute_create(h.graph, clause, std::move(held_rows), h.ctx, stats); })
                  .message(),
              text);
  }
  // The only Z is the one from the first, successful run. None of the refused runs left its own c
  // behind.
  EXPECT_EQ(h.nodes_of("Z").size(), 1u);
}

TEST(CreateClauseTest, ARelationshipToANodeDeletedEarlierIsRefused) {
  WriteHarness h;
  h.run("CREATE (:P), (:P)");
  const std::uint32_t gone = h.nodes_of("P").at(0);
  const std::uint32_t kept = h.nodes_of("P").at(1);
  RemovedNodeSet doomed{gone};
  // The removal comes after both indexes were read, so y below still names a place that no longer
  // holds a node.
  h.graph.remove_nodes(doomed);
  CreateClause clause =
      std::get<Clause::Create>(parse_query("CREATE (x)<-[:R]-(y)").clauses.at(0).kind).clause;
  RowSet rows;
  rows.rows.emplace_back();
  // The arrow points left, which makes the deleted node the source. A plain node binding has to be
  // checked for existence just as a node value is, or the relationship would hang from nothing.
  rows.rows[0].bind_node("x", kept);
  rows.rows[0].bind_node("y", gone);
  EXPECT_EQ(engine_error([&] { execute_create(h.graph, clause, std::move(rows), h.ctx, h.stats); })
                .message(),
            "Node value 'y' no longer exists in this graph");
  EXPECT_EQ(h.stats.relationships_created, 0u);
}

TEST(CreateClauseTest, EmptyInputCreatesNothing) {
  WriteHarness h;
  CreateClause clause = std::get<Clause::Create>(parse_query("CREATE (a:X)").clauses.at(0).kind).clause;
  // CREATE works once per input row, so no rows means no nodes. A statement that starts with
  // CREATE differs in that it runs on one initial row, as the first test shows.
  RowSet out = execute_create(h.graph, clause, RowSet{}, h.ctx, h.stats);
  EXPECT_TRUE(out.rows.empty());
  EXPECT_EQ(h.stats, MutationStats{});
}

TEST(CreateClauseTest, RequiredFieldsUnlessProvisional) {
  WriteHarness h;
  SchemaDefinition schema;
  schema.node_schemas["P"].required_fields = {"email"};
  h.graph.schema_definition = schema;
  // The node has a name but no email. It is refused before it is counted, as the zero below shows.
  const EngineError e = engine_error([&] { h.run("CREATE (:P {name: 'n'})"); });
  EXPECT_EQ(e.code(), EngineError::constraint_violation("").code());
  EXPECT_EQ(e.message(),
            "a node with label 'P' must have the property 'email' \u2014 the NOT NULL constraint on "
            "P.email rejects the write. Supply a non-null 'email', or drop the requirement from "
            "the node type's schema.");
  // The graph keeps a record of the violation that can be fetched with the same message text, so a
  // caller gets more than a string.
  EXPECT_TRUE(h.graph.take_constraint_violation(e.message()).has_value());
  EXPECT_EQ(h.stats.nodes_created, 0u);
  // A Null counts as absent.
  EXPECT_ANY_THROW(h.run("CREATE (:P {email: null})"));
  // A provisional node may lack required fields, so this is the one creation counted.
  h.run("CREATE (:P {_provisional: true})");
  EXPECT_EQ(h.stats.nodes_created, 1u);
}

TEST(CreateClauseTest, DuplicatePrimaryKeyAndDurableIds) {
  WriteHarness h;
  SchemaDefinition schema;
  // Declaring 'id' as the primary key makes a repeated id an error even in a graph that is not
  // durable.
  schema.node_schemas["P"].primary_key = "id";
  h.graph.schema_definition = schema;
  h.run("CREATE (:P {id: 1})");
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P {id: 1})"); }).message(),
            "duplicate primary key: node type 'P' declares a primary key and a node with id 1 "
            "already exists. Use MERGE to upsert instead of CREATE, or remove the duplicate.");

  WriteHarness d;
  d.run("CREATE (:Q {id: 7})");
  d.run("CREATE (:Q {id: 7})");  // allowed while the graph is not durable
  // Wrapping the backend gives access to the durable flag. The two nodes that already share id 7
  // are left alone, and only the next write with that id is refused.
  RecordingGraph::wrap(d.graph.backend);
  d.graph.backend.recording_mut()->durable = true;
  // Finding the text at position 0 makes this a prefix test, so the rest of the message is not
  // pinned here.
  EXPECT_EQ(engine_error([&] { d.run("CREATE (:Q {id: 7})"); }).message().rfind(
                "duplicate id in a durable graph: node type 'Q' already has a node with id 7", 0),
            0u);
}

TEST(CreateClauseTest, DeclaredPropertyTypesAndUniqueKeys) {
  WriteHarness h;
  h.graph.constraints_mut().ddl_property_type_constraints["P"]["age"] = PropertyType::Integer;
  // Indexing the map installs an empty unique index. CREATE then has to fill it, or the second 'a'
  // below would go unnoticed.
  h.graph.constraints_mut().unique_indexes[{"P", {"email"}}];
  h.run("CREATE (:P {age: 3, email: 'a'})");
  const std::uint32_t first = h.nodes_of("P").at(0);
  // The index maps a tuple of values to the node holding them, so even a single property is looked
  // up with a one-element list.
  EXPECT_EQ(h.graph.constraints_mut().unique_indexes.at({"P", {"email"}}).at({Value::string("a")}), first);

  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P {age: 1.5})"); }).message(),
            "a node with label 'P' must have a value of type INTEGER for the property 'age', but "
            "the write supplies FLOAT \u2014 the PROPERTY TYPE constraint on P.age rejects it. "
            "Supply a value of type INTEGER, or drop the constraint.");
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P {email: 'a'})"); }).message(),
            "a node with label 'P' and property 'email' = 'a' already exists \u2014 the UNIQUE "
            "constraint on P.email rejects the duplicate. Use MERGE to upsert an existing node "
            "instead of CREATE.");
  // A node without the key is not in the unique index and no conflict.
  h.run("CREATE (:P {age: 4})");
  // The first node and the one without an email. The two refused statements add nothing.
  EXPECT_EQ(h.stats.nodes_created, 2u);
}

TEST(CreateClauseTest, RelationshipConstraints) {
  WriteHarness h;
  // Both constraints sit on the same property, so a write must supply w and supply it as text.
  h.graph.constraints_mut().rel_ddl_not_null_constraints.insert({"R", "w"});
  h.graph.constraints_mut().rel_ddl_property_type_constraints["R"]["w"] = PropertyType::String;
  // A null is treated as a missing value, so it fails NOT NULL and not the type check.
  EXPECT_EQ(engine_error([&] { h.run("CREATE ()-[:R {w: null}]->()"); }).message(),
            "a relationship of type 'R' must have the property 'w' \u2014 the NOT NULL constraint "
            "on R.w rejects the write. Supply a non-null 'w', or drop the constraint.");
  // Here w is present but an integer, so it passes NOT NULL and fails the STRING type.
  EXPECT_ANY_THROW(h.run("CREATE ()-[:R {w: 1}]->()"));
  h.run("CREATE ()-[:R {w: 'ok'}]->()");
  EXPECT_EQ(h.stats.relationships_created, 1u);
}

TEST(CreateClauseTest, WriteScopeJudgesStoredTypes) {
  WriteHarness h;
  h.run("CREATE (:Plan), (:Note), (:Note)");
  const std::uint32_t plan = h.nodes_of("Plan").at(0);
  const std::uint32_t n1 = h.nodes_of("Note").at(0);
  const std::uint32_t n2 = h.nodes_of("Note").at(1);
  // Set only after the setup statement, which creates Note nodes that this scope would refuse.
  h.ctx.scope = absl::flat_hash_set<std::string>{"Plan"};
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:Note)"); }).message(),
            "write scope violation: node type 'Note' is not in the allowed write set (Plan)");
  // The pattern names no labels, so the endpoint types can come only from the nodes stored in the
  // graph.
  CreateClause clause =
      std::get<Clause::Create>(parse_query("CREATE (x)-[:R]->(y)").clauses.at(0).kind).clause;
  const auto rows_of = [](std::uint32_t x, std::uint32_t y) {
    RowSet rows;
    rows.rows.emplace_back();
    rows.rows[0].bind_node("x", x);
    rows.rows[0].bind_node("y", y);
    return rows;
  };
  // One endpoint within the scope is enough: Note to Plan is accepted although Note is outside it,
  // while Note to Note is refused.
  execute_create(h.graph, clause, rows_of(n1, plan), h.ctx, h.stats);
  EXPECT_EQ(engine_error([&] { execute_create(h.graph, clause, rows_of(n1, n2), h.ctx, h.stats); })
                .message(),
            "write scope violation: relationship 'R' connects 'Note' to 'Note' and neither "
            "endpoint type is in the allowed write set (Plan)");
}

TEST(CreateClauseTest, LockedSchema) {
  WriteHarness h;
  h.graph.schema_locked = true;
  // Nothing has been created yet, so the list of valid types is empty and there is no near match
  // to suggest.
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P)"); }).message(),
            "Schema violation: Unknown node type 'P'.\n  Valid types: ");
  h.graph.schema_locked = false;
  // With the lock off, this statement teaches the graph the types P and Q, the integer property
  // age, and that R leads from P to Q. The messages below are judged against exactly this
  // knowledge.
  h.run("CREATE (a:P {age: 1})-[:R]->(b:Q)");
  h.graph.schema_locked = true;
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P {agee: 1})"); }).message(),
            "Schema violation: Unknown property 'agee' on P. Did you mean 'age'?\n  Valid "
            "properties: age");
  // Identity names and Null values never fail the property test.
  h.run("CREATE (:P {age: 2, name: 'n', title: 't', type: 'x', other: null})");
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P {age: 'old'})"); }).message(),
            "Schema violation: P.age expects integer, got String.");
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:Pp)"); }).message(),
            "Schema violation: Unknown node type 'Pp'. Did you mean 'P'?\n  Valid types: P, Q");
  // Both types and R are known, but only in the direction P to Q, so the reverse is refused.
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:Q)-[:R]->(:P)"); }).message(),
            "Schema violation: R edges connect P -> Q, not Q -> P.");
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:P)-[:S]->(:Q)"); }).message(),
            "Schema violation: Unknown edge type 'S'. Did you mean 'R'?\n  Valid edge types: R");
  // The same relationship in the known direction passes, so the lock restricts shapes and not
  // writing as such.
  h.run("CREATE (:P)-[:R]->(:Q)");

  SchemaDefinition schema;
  schema.node_schemas["P"].required_fields = {"email"};
  schema.node_schemas["P"].optional_fields = {"nick"};
  h.graph.schema_definition = schema;
  // Declared by the schema though never seen: accepted.
  h.run("CREATE (:P {email: 'e', nick: 'k'})");
}

TEST(CreateClauseTest, NewNodesJoinTheTypesIndexes) {
  WriteHarness h;
  // Empty indexes are installed before the statement, so whatever they hold afterwards was put
  // there by CREATE.
  h.graph.property_indices[{"P", "name"}] = IndexLayer<Value>{};
  h.graph.range_indices[{"P", "age"}] = RangeIndexLayer{};
  h.graph.composite_indices[{"P", {"a", "b"}}] = IndexLayer<CompositeKey>{};
  h.run("CREATE (:P {name: 'x', age: 3, a: 1}), (:P {name: 'y'}), (:Other {name: 'x'})");
  const std::vector<std::uint32_t> ps = h.nodes_of("P");
  ASSERT_EQ(ps.size(), 2u);
  const auto* byname = h.graph.property_indices.at({"P", "name"}).get(Value::string("x"));
  ASSERT_NE(byname, nullptr);
  // The node of type Other also has the name 'x' but must not appear, because the index belongs to
  // P.
  EXPECT_EQ(*byname, std::vector<std::uint32_t>{ps[0]});
  const auto* byage = h.graph.range_indices.at({"P", "age"}).get(Value::int64(3));
  ASSERT_NE(byage, nullptr);
  EXPECT_EQ(*byage, std::vector<std::uint32_t>{ps[0]});
  // (a, b) with b absent is indexed with Null in its place; a node with neither is left out.
  const auto& comp = h.graph.composite_indices.at({"P", {"a", "b"}});
  const auto* tuple = comp.get(CompositeKey{Value::int64(1), Value::null()});
  ASSERT_NE(tuple, nullptr);
  EXPECT_EQ(*tuple, std::vector<std::uint32_t>{ps[0]});
  // The second P has neither a nor b, so the first node's tuple is the only entry.
  EXPECT_EQ(comp.len(), 1u);
  // The id index answers for the new nodes.
  EXPECT_EQ(h.graph.lookup_by_id("P", h.field(ps[1], "id")), ps[1]);
}

TEST(CreateClauseTest, AFailedStatementTakesItsIndexEntriesBack) {
  WriteHarness h;
  h.run("CREATE (:P {name: 'kept'})");
  // Built empty after 'kept' was created, so that node is not in it and a length of 0 after the
  // rollback means exactly that the entry for 'x' is gone.
  h.graph.property_indices[{"P", "name"}] = IndexLayer<Value>{};
  // Has to come before the statement, because it captures the state to which the rollback returns.
  const BackendUndo undo = prepare_backend_statement(h.graph.backend);
  h.run("CREATE (:P {name: 'x'}), (:Fresh {name: 'y'})");
  // Confirms that the statement did write, since otherwise the rollback would have nothing to undo
  // and the checks below would prove little.
  ASSERT_EQ(h.nodes_of("P").size(), 2u);
  // Passed to the rollback so that index entries are taken back along with the nodes. Otherwise
  // the index would go on pointing at nodes that no longer exist.
  GraphIndexUndo target(h.graph);
  rollback_backend_statement(h.graph.backend, h.graph.interner, undo, &target);
  EXPECT_EQ(h.nodes_of("P").size(), 1u);
  EXPECT_TRUE(h.nodes_of("Fresh").empty());
  EXPECT_EQ(h.graph.property_indices.at({"P", "name"}).len(), 0u);
}

TEST(CreateClauseTest, SecondaryLabelsAndAbstractClasses) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:P:Extra:P)");
  const std::uint32_t a = *rows.rows.at(0).node_binding("a");
  // P is the node's type, so only Extra becomes a secondary label (once).
  EXPECT_EQ(h.graph.label_names(a), (std::vector<std::string>{"Extra"}));

  OntologyStore ontology;
  // Puppy reaches Animal only through Dog, so its place in the suggestion shows that descendants
  // are followed over several steps. They are listed in alphabetical order. Ghost has no
  // descendants and therefore gets a message without suggestions.
  ontology.classes["Animal"].abstract = true;
  ontology.classes["Dog"].is_a = "Animal";
  ontology.classes["Puppy"].is_a = "Dog";
  ontology.classes["Cat"].is_a = "Animal";
  ontology.classes["Ghost"].abstract = true;
  h.graph.ontology = make_arc<OntologyStore>(ontology);
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:Animal)"); }).message(),
            "'Animal' is an abstract ontology class \u2014 create one of: Cat, Dog, Puppy");
  EXPECT_EQ(engine_error([&] { h.run("CREATE (:Ghost)"); }).message(),
            "'Ghost' is an abstract ontology class and cannot hold nodes");
  // Having an abstract ancestor is no obstacle, as only the class itself must not be abstract.
  h.run("CREATE (:Dog)");
}

TEST(CreateClauseTest, EndpointErrors) {
  CreatePattern path;
  path.elements.push_back(CreateElement{CreateNodePattern{}});
  path.elements.push_back(CreateElement{CreateEdgePattern{}});
  CreateNodePattern named;
  named.variable = "b";
  path.elements.push_back(CreateElement{named});
  // One slot for each of the path's three elements, all empty, as if no node had been created or
  // found yet.
  const std::vector<std::optional<std::uint32_t>> table(3);
  // Position -1 lies before the path and position 1 holds a relationship. Neither can be an
  // endpoint, so both give the same error, while an unfilled node slot is reported by variable
  // name if it has one.
  EXPECT_EQ(engine_error([&] { resolve_create_endpoint(path, table, -1); }).message(),
            "CREATE edge endpoints must be node patterns");
  EXPECT_EQ(engine_error([&] { resolve_create_endpoint(path, table, 1); }).message(),
            "CREATE edge endpoints must be node patterns");
  EXPECT_EQ(engine_error([&] { resolve_create_endpoint(path, table, 0); }).message(),
            "Unresolved anonymous node in CREATE edge");
  EXPECT_EQ(engine_error([&] { resolve_create_endpoint(path, table, 2); }).message(),
            "Unbound variable 'b' in CREATE edge");
}

TEST(CreateClauseTest, StaleNodeValueOfAnotherType) {
  WriteHarness h;
  h.run("CREATE (:P)");
  const std::uint32_t p = h.nodes_of("P").at(0);
  NodeValue value;
  value.id = p;
  // The id names an occupied slot, but the label disagrees with the node stored there. Comparing
  // labels catches a value whose slot now belongs to another node, which a check for existence
  // alone would accept.
  value.labels = {"Q"};
  ResultRow row;
  row.bind_value("n", Value::node(value));
  EXPECT_EQ(engine_error([&] { resolve_projected_node(h.graph, row, "n"); }).message(),
            "Node value 'n' no longer occupies the storage slot it names (expected :Q, found :P)");
  value.labels = {"P"};
  // Binding n again replaces the stale value, and with the matching label it resolves to the slot.
  row.bind_value("n", Value::node(value));
  EXPECT_EQ(resolve_projected_node(h.graph, row, "n"), p);
  // An unbound name yields no node and no error, which leaves it to the caller to decide what that
  // means.
  EXPECT_FALSE(resolve_projected_node(h.graph, row, "missing").has_value());
}

}  // namespace
}  // namespace tovlex::cypher
