/*
 * Exercises bulk loading of relationships from data frames, checking both the returned report and
 * the graph left behind. The tests start from the small node set of people(), since a load is
 * refused when its source type does not exist. They then load one or more frames, compare the
 * report's counters, and read the result back through Cypher, a dump or the id lookup. Refused
 * loads are held to a stricter rule: the dump taken before the call must equal the one taken after
 * it. Graphs are local to their test, case or block, so nothing carries over between them.
 */
#include "engine/mutation/bulk/edge_upsert.h"

#include <gtest/gtest.h>

#include "bulk_fixture.h"

namespace tovlex {
namespace edge_upsert_test {

using namespace testing;

using Table = std::vector<std::vector<std::string>>;

// Persons 1..3 and Company 10.
DirGraph people() {
  DirGraph g;
  load_nodes(g, frame_of({"id", "name"}, {{I(1), S("a")}, {I(2), S("b")}, {I(3), S("c")}}),
             "Person");
  // Id 10 exists only under Company. Endpoint ids are resolved within the type the load names, so
  // a load that names 10 as a Person does not find this node.
  load_nodes(g, frame_of({"id"}, {{I(10)}}), "Company");
  return g;
}

TEST(EdgeUpsert, RowsBecomeRelationshipsReadBackByCypher) {
  DirGraph g = people();
  ConnectionOperationReport r = load_edges(
      g,
      frame_of({"src", "dst", "since", "note"},
               {{I(1), I(2), I(2010), S("x")}, {I(2), I(3), N(), S("y")}, {I(1), I(10), I(2020), N()}}),
      "KNOWS", "Person", "Person");
  EXPECT_EQ(r.operation, "add_connections");
  EXPECT_EQ(r.connections_created, 3u);
  EXPECT_EQ(r.connections_updated, 0u);
  EXPECT_EQ(r.connections_skipped, 0u);  // 10 is not a Person: a stub Person is made
  EXPECT_EQ(r.stubs_vivified, 1u);
  // Counts since and note only; the two id columns are endpoints, not properties.
  EXPECT_EQ(r.property_fields_tracked, 2u);
  // Rows sort by id value, not by its text, so 1->2 comes before 1->10. The empty cells read back
  // as null: since on 2->3 and note on 1->10.
  EXPECT_EQ(read_rows(g, "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.id, b.id, r.since, r.note "
                         "ORDER BY a.id, b.id"),
            (Table{{text(I(1)), text(I(2)), text(I(2010)), text(S("x"))},
                   {text(I(1)), text(I(10)), text(I(2020)), text(N())},
                   {text(I(2)), text(I(3)), text(N()), text(S("y"))}}));
  // The load registers the new type as it writes. The kind of since is Int64 even though its
  // second row has no value.
  const auto& meta = g.connection_type_metadata->at("KNOWS");
  EXPECT_EQ(meta.property_types.at("since"), "Int64");
  EXPECT_TRUE(meta.source_types.contains("Person"));
}

TEST(EdgeUpsert, MissingEndpointsBecomeStubs) {
  DirGraph g = people();
  ConnectionOperationReport r = load_edges(
      g,
      frame_of({"src", "dst"}, {{I(1), I(77)}, {I(2), I(77)}, {I(55), I(3)}, {I(1), I(2)}}),
      "KNOWS", "Person", "Person");
  EXPECT_EQ(r.connections_created, 4u);
  EXPECT_EQ(r.connections_updated, 0u);
  EXPECT_EQ(r.connections_skipped, 0u);
  // Three rows name a missing endpoint, but 77 occurs in two of them and gets a single stub, so
  // the stubs are 77 and 55. Those rows still count as created, not as skipped or failed.
  EXPECT_EQ(r.stubs_vivified, 2u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.has_errors());
  EXPECT_EQ(read_rows(g, "MATCH (n:Person) WHERE n._provisional = true RETURN n.id ORDER BY n.id"),
            (Table{{text(I(55))}, {text(I(77))}}));
  EXPECT_EQ(read_rows(g, "MATCH (a)-[:KNOWS]->(b {id: 77}) RETURN a.id ORDER BY a.id"),
            (Table{{text(I(1))}, {text(I(2))}}));
  // A real row for a stub makes it a node like any other.
  load_nodes(g, frame_of({"id", "name"}, {{I(77), S("late")}}), "Person");
  // The node load clears the provisional mark of 77 alone; 55 has had no row of its own and stays
  // a stub.
  EXPECT_EQ(read_rows(g, "MATCH (n:Person) WHERE n._provisional = true RETURN n.id"),
            (Table{{text(I(55))}}));
}

TEST(EdgeUpsert, NullIdsAreSkippedAndSummarised) {
  DirGraph g = people();
  ConnectionOperationReport r = load_edges(
      g,
      frame_of({"src", "dst"},
               {{N(), I(2)}, {I(1), I(2)}, {N(), I(3)}, {N(), N()}, {I(2), N()}}),
      "KNOWS", "Person", "Person");
  EXPECT_EQ(r.connections_created, 1u);
  EXPECT_EQ(r.connections_skipped, 4u);
  // A row is counted under one message only, with the source checked first: rows 1, 3 and 4 lack a
  // source, and row 4 lacks a target too but is not counted again. That leaves row 5 for the
  // target message, and 3 + 1 gives the 4 skipped. Messages can therefore be present after a load
  // that succeeded.
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "Skipped 3 rows: null values in source ID field 'src'",
                          "Skipped 1 rows: null values in target ID field 'dst'"}));
}

// The same pair loaded twice: the second load meets the relationship of the first.
TEST(EdgeUpsert, SecondLoadUnderEachPolicy) {
  struct Case {
    std::optional<std::string_view> policy;
    std::string props;  // of the one relationship after the second load
    std::uint64_t updated;
    std::uint64_t skipped = 0;  // 'skip' leaves the stored relationship: the row is skipped
  };
  // Builds the property tail of a dump line, such as "kind=...,old=...,w=...,", comma at the end
  // included. The comparison is on whole strings, so the cases must list their keys in the order
  // the dump prints them.
  auto props = [](std::vector<std::pair<std::string, Value>> kv) {
    std::string s;
    for (auto& [k, v] : kv) s += k + "=" + text(v) + ",";
    return s;
  };
  // The stored relationship has w = 3, kind = first and old = true; the second load brings w = 1.5
  // and kind = new, with no old column. Only replace drops old, and sum gives 3 + 1.5 = 4.5 while
  // text is overwritten. An absent policy behaves as update. Preserve and skip leave the same
  // properties here, so the counters are what tells them apart.
  const std::vector<Case> cases{
      {std::nullopt, props({{"kind", S("new")}, {"old", B(true)}, {"w", F(1.5)}}), 1},
      {"update", props({{"kind", S("new")}, {"old", B(true)}, {"w", F(1.5)}}), 1},
      {"replace", props({{"kind", S("new")}, {"w", F(1.5)}}), 1},
      {"preserve", props({{"kind", S("first")}, {"old", B(true)}, {"w", I(3)}}), 1},
      {"sum", props({{"kind", S("new")}, {"old", B(true)}, {"w", F(4.5)}}), 1},
      {"skip", props({{"kind", S("first")}, {"old", B(true)}, {"w", I(3)}}), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy.value_or("(absent)")));
    DirGraph g = people();
    load_edges(g, frame_of({"src", "dst", "w", "kind", "old"}, {{I(1), I(2), I(3), S("first"), B(true)}}),
               "R", "Person", "Person");
    ConnectionOperationReport r =
        load_edges(g, frame_of({"src", "dst", "w", "kind"}, {{I(1), I(2), F(1.5), S("new")}}), "R",
                   "Person", "Person", c.policy);
    EXPECT_EQ(r.connections_created, 0u);
    EXPECT_EQ(r.connections_updated, c.updated);
    EXPECT_EQ(r.connections_skipped, c.skipped);
    std::vector<std::string> rels;
    // rfind with position 0 tests for a prefix. Collecting every R line, not just the first, makes
    // a duplicated relationship fail the comparison below.
    for (const std::string& line : dump(g))
      if (line.rfind("-[R]->", 0) == 0) rels.push_back(line);
    EXPECT_EQ(rels, std::vector<std::string>{"-[R]-> Person(" + text(I(1)) + ")->Person(" +
                                             text(I(2)) + ")|" + c.props});
  }
}

TEST(EdgeUpsert, SumAddsIntegersAndReplacesText) {
  DirGraph g = people();
  load_edges(g, frame_of({"src", "dst", "n", "s"}, {{I(1), I(2), I(3), S("a")}}), "R", "Person",
             "Person");
  load_edges(g, frame_of({"src", "dst", "n", "s"}, {{I(1), I(2), I(2), S("b")}}), "R", "Person",
             "Person", "sum");
  EXPECT_EQ(read_rows(g, "MATCH ()-[r:R]->() RETURN r.n, r.s"), (Table{{text(I(5)), text(S("b"))}}));
}

TEST(EdgeUpsert, RepeatedPairDependsOnWhetherTheTypeIsKnown) {
  const DataFrame twice = frame_of({"src", "dst"}, {{I(1), I(2)}, {I(1), I(2)}});
  DirGraph fresh = people();
  ConnectionOperationReport first = load_edges(fresh, twice, "R", "Person", "Person");
  // For a type the graph has not seen, only the total is pinned: both rows are accounted for,
  // whichever way they split between created and updated.
  EXPECT_EQ(first.connections_created + first.connections_updated, 2u);

  DirGraph known = people();
  // Loading another pair first makes R a known type without storing 1->2. The first of the two
  // equal rows then creates the relationship and the second updates it.
  load_edges(known, frame_of({"src", "dst"}, {{I(2), I(3)}}), "R", "Person", "Person");
  ConnectionOperationReport r = load_edges(known, twice, "R", "Person", "Person");
  EXPECT_EQ(r.connections_created, 1u);
  EXPECT_EQ(r.connections_updated, 1u);
  EXPECT_EQ(read_rows(known, "MATCH ({id: 1})-[r:R]->({id: 2}) RETURN count(r)"),
            (Table{{text(I(1))}}));
}

TEST(EdgeUpsert, LoadingTwiceUpdatesInsteadOfDuplicating) {
  DirGraph g = people();
  std::vector<Row> rows;
  // Sources cycle through 1, 2, 3 while targets run from 1000 to 2199, so all 1200 pairs differ.
  // No Item node exists beforehand: a target type may be new to the graph, and each target becomes
  // a stub.
  for (int i = 0; i < 1200; ++i) rows.push_back({I(i % 3 + 1), I(1000 + i), I(i)});
  const DataFrame f = frame_of({"src", "dst", "w"}, rows);
  ConnectionOperationReport a = load_edges(g, f, "R", "Person", "Item");
  EXPECT_EQ(a.connections_created, 1200u);
  EXPECT_EQ(a.stubs_vivified, 1200u);
  ConnectionOperationReport b = load_edges(g, f, "R", "Person", "Item");
  EXPECT_EQ(b.connections_created, 0u);
  EXPECT_EQ(b.connections_updated, 1200u);
  // The stubs of the first load are found by id this time, so neither nodes nor relationships are
  // added.
  EXPECT_EQ(b.stubs_vivified, 0u);
  EXPECT_EQ(read_rows(g, "MATCH (:Person)-[r:R]->(:Item) RETURN count(r)"),
            (Table{{text(I(1200))}}));
}

// Two Person nodes hold id 1 (a graph outside durable mode may have them): every row naming id 1
// connects both, through each way a load writes (all rows resolved at once, rows left for after
// the stubs, a replacement), as a query matching id 1 would see them.
TEST(EdgeUpsert, AnIdHeldByTwoNodesConnectsBoth) {
  auto graph = [] {
    DirGraph g = people();
    // The twin goes straight into the backend, past the node loader, so the type index has to be
    // extended by hand. Clearing the id indices keeps a lookup from using one built before the
    // twin existed. The names "a" and "z" are what tells the two nodes apart in query results.
    const std::uint32_t twin = g.backend.add_node(NodeData::inline_node(
        I(1), S("twin"), g.interner.intern("Person"), {{g.interner.intern("name"), S("z")}}));
    type_index_entry(g.type_indices, "Person").push_back(twin);
    g.id_indices.clear();
    return g;
  };
  const std::string pairs_query =
      "MATCH (a:Person)-[r:R]->(b) RETURN a.name, b.id, r.w ORDER BY a.name, b.id";
  {
    SCOPED_TRACE("every row resolved");
    DirGraph g = graph();
    ConnectionOperationReport r =
        load_edges(g, frame_of({"src", "dst", "w"}, {{I(1), I(10), I(5)}}), "R", "Person", "Company");
    // The counter is of relationships, not rows: one row with a doubly held source makes two.
    EXPECT_EQ(r.connections_created, 2u);
    EXPECT_EQ(read_rows(g, pairs_query),
              (Table{{text(S("a")), text(I(10)), text(I(5))},
                     {text(S("z")), text(I(10)), text(I(5))}}));
    // Same check with the doubled id on the target side.
    load_edges(g, frame_of({"src", "dst", "w"}, {{I(2), I(1), I(6)}}), "R", "Person", "Person");
    EXPECT_EQ(read_rows(g, "MATCH (:Person {id: 2})-[r:R]->(b:Person) RETURN b.name ORDER BY b.name"),
              (Table{{text(S("a"))}, {text(S("z"))}}));
  }
  {
    SCOPED_TRACE("rows resolved after their stubs");
    DirGraph g = graph();
    ConnectionOperationReport r = load_edges(
        g, frame_of({"src", "dst", "w"}, {{I(1), I(77), I(7)}, {I(3), I(1), I(8)}}), "R",
        "Person", "Person");
    EXPECT_EQ(r.stubs_vivified, 1u);
    // Row 1->77 fans out at its source and row 3->1 at its target, two relationships each. Both
    // twins share the one stub 77, and the two c rows below look alike because the targets have
    // the same id.
    EXPECT_EQ(r.connections_created, 4u);
    EXPECT_EQ(read_rows(g, pairs_query),
              (Table{{text(S("a")), text(I(77)), text(I(7))},
                     {text(S("c")), text(I(1)), text(I(8))},
                     {text(S("c")), text(I(1)), text(I(8))},
                     {text(S("z")), text(I(77)), text(I(7))}}));
  }
  {
    SCOPED_TRACE("a replacement");
    DirGraph g = graph();
    load_edges(g, frame_of({"src", "dst"}, {{I(1), I(2)}}), "R", "Person", "Person");
    // Before this call both twins point to 2. Afterwards neither does, so the replacement has to
    // remove the old relationships of every node holding id 1, not just of one.
    expect_report(bulk::replace_edge_rows(g, frame_of({"src", "dst", "w"}, {{I(1), I(3), I(9)}}),
                                          "R", "Person", "src", "Person", "dst", std::nullopt,
                                          std::nullopt, std::nullopt));
    EXPECT_EQ(read_rows(g, pairs_query),
              (Table{{text(S("a")), text(I(3)), text(I(9))},
                     {text(S("z")), text(I(3)), text(I(9))}}));
  }
}

TEST(EdgeUpsert, EndpointTitlesLastRowWins) {
  DirGraph g = people();
  ConnectionOperationReport r = expect_report(bulk::add_connections(
      g, frame_of({"src", "dst", "stitle"}, {{I(1), I(2), S("first")}, {I(1), I(3), S("second")},
                                             {I(2), I(3), N()}}),
      "R", "Person", "src", "Person", "dst", "stitle", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(r.connections_created, 3u);
  // Node 1 is the source of two rows, and the later title, "second", is the one that stays.
  EXPECT_EQ(field_of(g, *g.lookup_by_id("Person", I(1)), "title"), S("second"));
  // A row without a title cell leaves the endpoint's title alone.
  EXPECT_EQ(field_of(g, *g.lookup_by_id("Person", I(2)), "title"), I(2));
  // The title column is not a relationship property.
  EXPECT_EQ(r.property_fields_tracked, 0u);
}

TEST(EdgeUpsert, Refusals) {
  struct Case {
    std::string name;
    DataFrame frame;
    std::string source_type;
    std::optional<std::string_view> policy;
    std::string message;
  };
  // Not const, because the loop moves each frame out of its case.
  std::vector<Case> cases;
  // With both id columns absent, the source column is the one reported.
  cases.push_back({"no columns", DataFrame(), "Person", std::nullopt,
                   "Source ID column 'src' not found in DataFrame. Available columns: []"});
  cases.push_back({"no target column", frame_of({"src", "weight"}, {{I(1), I(2)}}), "Person",
                   std::nullopt,
                   "Target ID column 'dst' not found in DataFrame. Available columns: [src, weight]"});
  cases.push_back({"unknown policy", frame_of({"src", "dst"}, {{I(1), I(2)}}), "Person", "merge",
                   "Unknown conflict handling mode: 'merge'. Valid options: 'update' (default), "
                   "'replace', 'skip', 'preserve', 'sum'"});
  // The types are checked even when there are no rows to write.
  cases.push_back({"unknown source type on an empty frame",
                   DataFrame::with_schema({{"src", ColumnKind::Int64}, {"dst", ColumnKind::Int64}}),
                   "Ghost", std::nullopt, "Source type 'Ghost' does not exist in graph"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = people();
    const std::vector<std::string> before = dump(g);
    EXPECT_EQ(expect_refusal(bulk::add_connections(g, std::move(c.frame), "R", c.source_type,
                                                   "src", "Person", "dst", std::nullopt,
                                                   std::nullopt, c.policy, std::nullopt)),
              c.message);
    EXPECT_EQ(dump(g), before);
  }
  // An empty frame between known types is a load of nothing.
  DirGraph g = people();
  ConnectionOperationReport r = load_edges(
      g, DataFrame::with_schema({{"src", ColumnKind::Int64}, {"dst", ColumnKind::Int64}}), "R",
      "Person", "Person");
  EXPECT_EQ(r.connections_created + r.connections_updated + r.connections_skipped +
                r.stubs_vivified,
            0u);
  EXPECT_TRUE(r.errors.empty());
}

// A declared relationship constraint refuses the load before any relationship or stub exists.
TEST(EdgeUpsert, RelationshipConstraintsRefuseBeforeWriting) {
  struct Case {
    std::string name;
    std::function<void(cypher::ConstraintStores&)> declare;
    std::string part;
  };
  // The frame used below breaks either rule: its second row has no w, and its first holds an
  // integer where a String is declared. The second row also names the unknown id 99, so a stub
  // made before the check would show up in the dump.
  const std::vector<Case> cases{
      {"not null", [](auto& s) { s.rel_ddl_not_null_constraints.insert({"R", "w"}); }, "w"},
      {"property type",
       [](auto& s) { s.rel_ddl_property_type_constraints["R"]["w"] = PropertyType::String; }, "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = people();
    c.declare(g.constraints_mut());
    const std::vector<std::string> before = dump(g);
    const std::string message = expect_refusal(bulk::add_connections(
        g, frame_of({"src", "dst", "w"}, {{I(1), I(2), I(1)}, {I(1), I(99), N()}}), "R",
        "Person", "src", "Person", "dst", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_NE(message.find(c.part), std::string::npos) << message;
    // The refusal is also recorded in the graph as a constraint violation, which is retrieved by
    // passing the same message.
    EXPECT_TRUE(g.take_constraint_violation(message).has_value());
    EXPECT_EQ(dump(g), before);
  }
}

}  // namespace
}  // namespace tovlex
