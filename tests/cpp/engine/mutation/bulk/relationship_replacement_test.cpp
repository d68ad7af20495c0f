/*
 * Checks the bulk replacement of relationships: for each source named in the input, its
 * relationships of the given type are removed and the input rows are loaded in their place. The
 * tests start from one small graph, run a replacement on R and read the remaining pairs back
 * through a query. They also check that other sources and types are unaffected, and that a refusal
 * at any tested stage leaves the graph's contents and its change counter as they were.
 */
#include "engine/mutation/bulk/relationship_replacement.h"

#include <gtest/gtest.h>

#include "bulk_fixture.h"

namespace tovlex {
namespace relationship_replacement_test {

using namespace testing;

using Table = std::vector<std::vector<std::string>>;

// Persons a, b, c, d, x; R: a->b, a->c, x->b, b->a; OTHER: a->b.
DirGraph replacement_graph() {
  // The people are loaded first so that the relationships find existing endpoints and need no
  // stubs.
  DirGraph g;
  load_nodes(g, frame_of({"id"}, {{S("a")}, {S("b")}, {S("c")}, {S("d")}, {S("x")}}), "P");
  load_edges(g, frame_of({"src", "dst"}, {{S("a"), S("b")}, {S("a"), S("c")}, {S("x"), S("b")},
                                          {S("b"), S("a")}}),
             "R", "P", "P");
  load_edges(g, frame_of({"src", "dst"}, {{S("a"), S("b")}}), "OTHER", "P", "P");
  return g;
}

ConnectionOperationReport replace(DirGraph& g, DataFrame f,
                                  std::optional<std::string_view> policy = std::nullopt) {
  return expect_report(bulk::replace_edge_rows(g, std::move(f), "R", "P", "src", "P", "dst",
                                               std::nullopt, std::nullopt, policy));
}

Table r_pairs(const DirGraph& g) {
  return read_rows(g, "MATCH (s:P)-[:R]->(t:P) RETURN s.id, t.id ORDER BY s.id, t.id");
}

// Passes ids through text() to match the form read_rows returns. Callers must list the pairs
// sorted by source and then target, as the query in r_pairs orders them.
Table pairs(std::vector<std::pair<std::string, std::string>> p) {
  Table t;
  for (auto& [s, d] : p) t.push_back({text(S(s)), text(S(d))});
  return t;
}

TEST(RelationshipReplacement, NamedSourcesEndWithExactlyTheInput) {
  DirGraph g = replacement_graph();
  const DataFrame input = frame_of({"src", "dst"}, {{S("a"), S("d")}});
  // The second round finds a->d already there. Since a's relationships are removed before the
  // load, it is again counted as created, not updated, and the result is the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The frame is passed by value, so input is still whole for the second round.
    ConnectionOperationReport r = replace(g, input);
    EXPECT_EQ(r.operation, "add_connections");
    EXPECT_EQ(r.connections_created, 1u);
    EXPECT_EQ(r.connections_updated, 0u);
    EXPECT_EQ(r.stubs_vivified, 0u);
    // x keeps its relationship, b's relationship into a stays, OTHER is untouched.
    EXPECT_EQ(r_pairs(g), pairs({{"a", "d"}, {"b", "a"}, {"x", "b"}}));
    EXPECT_EQ(read_rows(g, "MATCH (:P {id: 'a'})-[o:OTHER]->() RETURN count(o)"),
              (Table{{text(I(1))}}));
  }
}

// The first row creates a->d with w = 1 and the second merges into it, leaving w = 2. The query
// returns a single row, which also shows that a->b and a->c are gone.
TEST(RelationshipReplacement, RepeatedPairMergesOnAKnownType) {
  DirGraph g = replacement_graph();
  ConnectionOperationReport r =
      replace(g, frame_of({"src", "dst", "w"}, {{S("a"), S("d"), I(1)}, {S("a"), S("d"), I(2)}}));
  EXPECT_EQ(r.connections_created, 1u);
  EXPECT_EQ(r.connections_updated, 1u);
  EXPECT_EQ(read_rows(g, "MATCH (:P {id: 'a'})-[r:R]->() RETURN r.w"), (Table{{text(I(2))}}));
}

// The unknown source has nothing to remove, so the four stored relationships stay and one is
// added, with a stub created for "new".
TEST(RelationshipReplacement, NewSourceBecomesAStub) {
  DirGraph g = replacement_graph();
  ConnectionOperationReport r = replace(g, frame_of({"src", "dst"}, {{S("new"), S("a")}}));
  EXPECT_EQ(r.connections_created, 1u);
  EXPECT_EQ(r.stubs_vivified, 1u);
  EXPECT_EQ(r_pairs(g), pairs({{"a", "b"}, {"a", "c"}, {"b", "a"}, {"new", "a"}, {"x", "b"}}));
}

// A replacement that is refused, before or after the removal, leaves every relationship.
TEST(RelationshipReplacement, RefusedReplacementLosesNothing) {
  struct Case {
    std::string name;
    std::function<void(DirGraph&)> declare;
    DataFrame frame;
    std::optional<std::string_view> policy;
    std::string part;
  };
  std::vector<Case> cases;
  cases.push_back({"no id columns", [](DirGraph&) {}, frame_of({"from", "to"}, {{S("a"), S("d")}}),
                   std::nullopt,
                   "Source ID column 'src' not found in DataFrame. Available columns: [from, to]"});
  cases.push_back({"bad policy", [](DirGraph&) {}, frame_of({"src", "dst"}, {{S("a"), S("d")}}),
                   "Skip", "Unknown conflict handling mode: 'Skip'"});
  // Refused inside the load, after the relationships of a were taken away and a stub was due.
  cases.push_back({"relationship constraint",
                   [](DirGraph& g) {
                     // The second row leaves w Null, which breaks this constraint although the
                     // first row is fine.
                     g.constraints_mut().rel_ddl_not_null_constraints.insert({"R", "w"});
                   },
                   frame_of({"src", "dst", "w"}, {{S("a"), S("d"), I(1)}, {S("a"), S("zz"), N()}}),
                   std::nullopt, "w"});
  // Not const, because the frame is moved out of the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = replacement_graph();
    c.declare(g);
    const std::vector<std::string> before = dump(g);
    // Read after the declaration, so whatever that does to the counter does not affect the
    // comparison.
    const std::uint64_t version = g.change_counter;
    const std::string message = expect_refusal(bulk::replace_edge_rows(
        g, std::move(c.frame), "R", "P", "src", "P", "dst", std::nullopt, std::nullopt, c.policy));
    EXPECT_NE(message.find(c.part), std::string::npos) << message;
    EXPECT_EQ(dump(g), before);
    EXPECT_EQ(g.change_counter, version);
    EXPECT_EQ(r_pairs(g), pairs({{"a", "b"}, {"a", "c"}, {"b", "a"}, {"x", "b"}}));
  }
}

// A refusal returns only text, but the graph also keeps a typed violation that can be fetched with
// that same text. It must survive the undoing of the removal. Here w = 1 is an Int64 where String
// is declared.
TEST(RelationshipReplacement, RefusedLoadKeepsItsTypedViolation) {
  DirGraph g = replacement_graph();
  g.constraints_mut().rel_ddl_property_type_constraints["R"]["w"] = PropertyType::String;
  const std::string message = expect_refusal(bulk::replace_edge_rows(
      g, frame_of({"src", "dst", "w"}, {{S("a"), S("d"), I(1)}}), "R", "P", "src", "P", "dst",
      std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(g.take_constraint_violation(message).has_value());
}

}  // namespace
}  // namespace tovlex
