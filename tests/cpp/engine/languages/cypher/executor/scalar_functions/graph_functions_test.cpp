// Graph functions, evaluated through the expression evaluator against hand-built rows over the
// small social graph, plus whole queries through the read pipeline.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/scalar_functions/graph_functions.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/formats/records/debug_text.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace graph_functions_test {

// Wraps the text in a RETURN clause so that the real parser builds the expression. The first item
// is copied out, since the parsed query ends with this function; further items would be ignored.
Expression parse_expr(std::string_view text) {
  CypherQuery q = parse_query("RETURN " + std::string(text));
  const auto* ret = q.clauses.at(0).as<Clause::Return>();
  EXPECT_NE(ret, nullptr) << text;
  return ret->clause.items.at(0).expression;
}

Value S(std::string_view s) { return Value::string(s); }
Value I(std::int64_t v) { return Value::int64(v); }
// Keeps the given order, so comparisons against labels(), keys() and names along a path check
// order as well as content.
Value Strings(std::vector<std::string> names) {
  ValueList out;
  for (const auto& n : names) out.push_back(Value::string(n));
  return Value::list(std::move(out));
}

// Holds the graph and the execution settings that eval() reads. Google Test builds a new fixture
// for each test, so edges removed or generations advanced in one test do not reach another.
class GraphFunctionsTest : public ::testing::Test {
 protected:
  GraphFunctionsTest() {
    DirGraph& g = social.graph;
    // Edge slots in insertion order: the fixture's seven, then ours.
    alice_bob = 0;
    alice_acme = 3;
    dave_loop = 6;
    // The stored property "type" deliberately differs from the relationship type TAGGED, so tests
    // can tell which of the two a function reads. The edge also adds one to bob's outgoing degree.
    typed = tovlex::testing::add_edge(g, social.bob, social.acme, "TAGGED",
                              {{"type", S("custom")}, {"w", I(1)}});
    // A node with no relationships, for degree 0 and for searches that find no path. Its id is a
    // string, while alice's is an integer.
    loner = tovlex::testing::add_node(g, "Person", S("p-loner"), {{"name", S("Loner")}});
    // Gives alice a second label besides her primary type, so that the order labels() answers in
    // can be checked.
    g.add_node_label(social.alice, g.interner.intern("Admin"));
  }

  // Returns a new row each time, to which a test may add bindings of its own. The name "unbound"
  // is left out on purpose, and bob is reachable only through r and t.
  ResultRow base_row() const {
    ResultRow row;
    row.bind_node("alice", social.alice);
    row.bind_node("carol", social.carol);
    row.bind_node("dave", social.dave);
    row.bind_node("acme", social.acme);
    row.bind_node("globex", social.globex);
    row.bind_node("loner", loner);
    // The empty first field means no incarnation was captured for the relationship. The stale
    // relationship test fills it in instead.
    row.bind_edge("r", EdgeBinding{std::nullopt, social.alice, social.bob, alice_bob});
    row.bind_edge("t", EdgeBinding{std::nullopt, social.bob, social.acme, typed});
    return row;
  }

  // Builds a new executor for each call from the fixture's present state, so a change to identity,
  // cancel, params or the graph takes effect on the next evaluation.
  Value eval(std::string_view text, const ResultRow& row) {
    CypherExecutor exec(social.graph, params);
    exec.identities = identity;
    if (cancel) exec.cancel = *cancel;
    return exec.evaluate_expression(parse_expr(text), row);
  }
  Value eval(std::string_view text) { return eval(text, base_row()); }

  // Returns text even when evaluation succeeds, so a missing failure shows up in the comparison
  // together with the value that came back.
  std::string failure(std::string_view text, const ResultRow& row) {
    try {
      const Value v = eval(text, row);
      return "no failure, got " + debug_text(v);
    } catch (const EngineError& e) {
      return e.message();
    }
  }
  std::string failure(std::string_view text) { return failure(text, base_row()); }

  struct Case {
    std::string text;
    Value want;
  };
  void expect_values(const std::vector<Case>& cases, const ResultRow& row) {
    for (const Case& c : cases) EXPECT_EQ(eval(c.text, row), c.want) << c.text;
  }
  void expect_values(const std::vector<Case>& cases) { expect_values(cases, base_row()); }

  tovlex::testing::SocialGraph social;
  ParamMap params;
  // Empty by default, which leaves evaluation without relationship identities to compare. A test
  // that needs them must set this before it captures an incarnation.
  Arc<RelationshipIdentity> identity;
  // Engaged only by a test that cancels; otherwise the executor keeps its own default flag.
  std::optional<CancelFlag> cancel;
  std::uint32_t alice_bob = 0, alice_acme = 0, dave_loop = 0, typed = 0, loner = 0;
};

// elementId() answers the node's index in the graph as text, while id() answers the id the node
// was given. degree() is the sum of both directions: dave's single loop counts 1 out and 1 in,
// giving 2. bob's outgoing degree of 3, read through endNode(r), includes the TAGGED edge added by
// the fixture.
TEST_F(GraphFunctionsTest, NodeVariablesAreReadFromTheRow) {
  const std::string alice = std::to_string(social.alice);
  const std::vector<Case> cases = {
      {"id(alice)", I(1)},
      {"id(loner)", S("p-loner")},  // the node's own id, whatever its kind
      {"elementId(alice)", S(alice)},
      {"labels(alice)", Strings({"Person", "Admin"})},  // primary type first
      {"labels(acme)", Strings({"Company"})},
      {"keys(alice)", Strings({"age", "id", "name", "title", "type"})},
      {"degree(alice)", I(3)},
      {"outDegree(alice)", I(3)},
      {"inDegree(alice)", I(0)},
      {"inDegree(carol)", I(2)},
      {"outDegree(carol)", I(1)},
      // a self-loop is one outgoing and one incoming relationship
      {"degree(dave)", I(2)},
      {"outDegree(dave)", I(1)},
      {"inDegree(dave)", I(1)},
      {"degree(loner)", I(0)},
      // a NodeRef names the node as a variable does
      {"labels(startNode(r))", Strings({"Person", "Admin"})},
      {"outDegree(endNode(r))", I(3)},
  };
  expect_values(cases);

  // Only selected entries are compared here. id appears among them although it is the node's
  // identity, in line with the key list above.
  const Value props = eval("properties(alice)");
  ASSERT_TRUE(props.is_map());
  EXPECT_EQ(*props.as_map()->get("name"), S("Alice"));
  EXPECT_EQ(*props.as_map()->get("age"), I(30));
  EXPECT_EQ(*props.as_map()->get("id"), I(1));
}

// type() reads the relationship type even where a stored property has the same name: for t it
// answers TAGGED, while properties(t) shows "custom". Both spellings, startNode and start_node,
// must give equal node references.
TEST_F(GraphFunctionsTest, RelationshipVariablesAndValues) {
  const std::vector<Case> cases = {
      {"type(r)", S("KNOWS")},
      {"id(r)", I(alice_bob)},  // relationships answer their slot, nodes their id value
      {"elementId(r)", S(std::to_string(alice_bob))},
      {"startNode(r)", Value::node_ref(social.alice)},
      {"end_node(r)", Value::node_ref(social.bob)},
      {"start_node(r) = startNode(r)", Value::boolean(true)},
      {"keys(r)", Strings({"since", "type"})},
      {"properties(r)", Value::map(std::vector<PropEntry>{{"since", I(2010)}, {"type", S("KNOWS")}})},
      // a stored property named "type" shows instead of the relationship type
      {"properties(t)", Value::map(std::vector<PropEntry>{{"type", S("custom")}, {"w", I(1)}})},
      {"keys(t)", Strings({"type", "w"})},
      {"type(t)", S("TAGGED")},
  };
  expect_values(cases);

  // The same through relationship values held in the row rather than relationship bindings.
  ResultRow row = base_row();
  // Evaluating r turns the binding into a relationship value. Stored under rv, it reaches the
  // functions as a value and must give the same answers as the binding.
  row.bind_value("rv", eval("r"));
  EXPECT_EQ(eval("type(rv)", row), S("KNOWS"));
  EXPECT_EQ(eval("id(rv)", row), I(alice_bob));
  EXPECT_EQ(eval("endNode(rv)", row), Value::node_ref(social.bob));
  EXPECT_EQ(eval("keys(rv)", row), Strings({"since", "type"}));
}

// A node value carries its own labels and properties, so labels() and id() can answer from it, but
// degree() has to find the node in the graph again. Map values are accepted by keys() and answered
// with null by properties().
TEST_F(GraphFunctionsTest, NodeAndMapValues) {
  ResultRow row = base_row();
  row.bind_value("m", eval("alice"));
  // Neither the index nor the id 999 belongs to a node in this graph, so the lookup by type and id
  // fails and degree() is null.
  row.bind_value("gone", Value::node(NodeValue(999, {"Person"}, PropMap::from_entries({{"id", I(999)}}))));
  // The index is bob's, and bob has relationships. A null degree therefore shows that the index
  // alone is not used to find the node.
  row.bind_value("bare", Value::node(NodeValue(social.bob, {}, PropMap::empty_shared())));
  const std::vector<Case> cases = {
      {"labels(m)", Strings({"Person", "Admin"})},
      {"id(m)", I(1)},
      {"elementId(m)", S(std::to_string(social.alice))},
      {"degree(m)", I(3)},  // found again by its type and id
      {"degree(gone)", Value::null()},
      {"degree(bare)", Value::null()},  // no labels, no id: cannot be found
      {"id(bare)", Value::null()},
      {"keys({b: 1, a: 2})", Strings({"a", "b"})},
      {"properties({a: 1})", Value::null()},
  };
  expect_values(cases, row);
}

// These functions answer null where others throw: for no argument, a value of the wrong kind and
// an argument whose evaluation fails. id(r.since) is a wrong kind as well, since the property is
// the integer 2010.
TEST_F(GraphFunctionsTest, WrongKindsMissingArgumentsAndFailingArgumentsGiveNull) {
  const char* const texts[] = {
      "id()",           "type()",          "labels()",        "nodes()",
      "id(5)",          "labels('x')",     "keys(5)",         "type(alice)",
      "type('KNOWS')",  "startNode(alice)", "endNode(5)",     "nodes(alice)",
      "relationships(r)", "rels([1])",     "degree('a')",     "inDegree(null)",
      "elementId(1.5)", "labels(unbound)", "properties(5)",   "id(r.since)",
      // evaluation failures are swallowed, not reported
      "id($missing)",   "labels(1 / 0)",   "type(nosuch(r))",
  };
  for (const char* text : texts) EXPECT_EQ(eval(text), Value::null()) << text;
  // Extra arguments are never evaluated.
  EXPECT_EQ(eval("type(r, $missing)"), S("KNOWS"));
}

// Unlike the functions in the previous test, these two report misuse as an error. The whole
// message is compared, so a change of wording has to be made here too. PROPERTIES() shows that the
// name is matched without regard to case and that the message keeps its own spelling.
TEST_F(GraphFunctionsTest, ArityAndVariableRefusals) {
  const std::string properties = "properties() requires 1 argument: a node or relationship";
  const std::string arity =
      "shortest_path_length() requires 2 node-variable args: shortest_path_length(a, b)";
  const std::string variables =
      "shortest_path_length() args must be bound node variables (e.g. MATCH (a),(b) RETURN "
      "shortest_path_length(a, b))";
  // startNode(r) yields a node but is not written as a variable, so shortest_path_length refuses
  // it. The refusal depends on the form of the argument, not on its value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"properties()", properties},
      {"properties(alice, carol)", properties},
      {"PROPERTIES()", properties},
      {"shortest_path_length(alice)", arity},
      {"shortest_path_length(alice, carol, dave)", arity},
      {"shortest_path_length(alice, startNode(r))", variables},
      {"shortest_path_length('a', carol)", variables},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(failure(text), want) << text;
}

// The result counts relationships on the shortest route, so a node is 0 away from itself. An
// unreachable node gives null. A name that is written as a variable but holds no node also gives
// null, in contrast to the refusals for arguments of another form.
TEST_F(GraphFunctionsTest, ShortestPathLength) {
  const std::vector<Case> cases = {
      {"shortest_path_length(alice, alice)", I(0)},
      {"shortest_path_length(alice, carol)", I(1)},
      // relationships are crossed in either direction
      {"shortest_path_length(carol, alice)", I(1)},
      {"shortest_path_length(acme, globex)", I(3)},
      {"shortest_path_length(alice, loner)", Value::null()},
      // a variable bound to something other than a node
      {"shortest_path_length(alice, r)", Value::null()},
      {"shortest_path_length(alice, unbound)", Value::null()},
  };
  expect_values(cases);
}

// loner has no relationships, so an uncancelled search would end in null. Stopping early must not
// produce that same null, or a caller would take a cancelled query for proof that no path exists.
TEST_F(GraphFunctionsTest, ShortestPathLengthReportsACancelledQueryRatherThanNoPath) {
  cancel.emplace();
  cancel->cancel();
  EXPECT_EQ(failure("shortest_path_length(alice, loner)"), "Query cancelled");
}

TEST_F(GraphFunctionsTest, PathVariables) {
  ResultRow row = base_row();
  const InternedKey knows = social.graph.interner.intern("KNOWS");
  PathBinding path;
  // A path is its start node followed by steps, each holding the relationship type, the node
  // reached and the edge slot. Two steps therefore stand for three nodes and two relationships,
  // and hops has to agree with the number of steps.
  path.start = social.alice;
  path.steps = {{knows, social.bob, alice_bob}, {knows, social.carol, 1}};
  path.hops = 2;
  row.bind_path("p", path);

  const Value nodes = eval("nodes(p)", row);
  ASSERT_TRUE(nodes.is_list());
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(nodes.as_list().size(), 3u);
  EXPECT_EQ(nodes.as_list()[0].as_node().id, social.alice);
  EXPECT_EQ(nodes.as_list()[2].as_node().id, social.carol);
  // The nodes from the path must be full enough for their properties to be read, not just carry an
  // index.
  EXPECT_EQ(eval("[x IN nodes(p) | x.name]", row), Strings({"Alice", "Bob", "Carol"}));

  const Value rels = eval("relationships(p)", row);
  ASSERT_EQ(rels.as_list().size(), 2u);
  EXPECT_EQ(rels.as_list()[0].as_rel().id, alice_bob);
  EXPECT_EQ(rels.as_list()[1].as_rel().id, 1u);
  EXPECT_EQ(eval("rels(p)", row), rels);
  EXPECT_EQ(eval("[x IN rels(p) | type(x)]", row), Strings({"KNOWS", "KNOWS"}));

  // Elements gone since the match are left out, not padded.
  social.graph.remove_edge(1);
  EXPECT_EQ(eval("size(relationships(p))", row), I(1));
}

TEST_F(GraphFunctionsTest, StaleAndVanishedRelationshipsGiveNull) {
  // A relationship bound in this statement and deleted since.
  identity = RelationshipIdentity::for_new_statement();
  ResultRow row = base_row();
  row.bind_edge("s", EdgeBinding{capture_relationship_incarnation(identity.get(), alice_acme),
                                 social.alice, social.acme, alice_acme});
  // Evaluated while the relationship is still current, so the value takes its stamp now and can go
  // stale later just as the binding does.
  row.bind_value("sv", eval("s", row));
  EXPECT_EQ(eval("type(s)", row), S("WORKS_AT"));
  EXPECT_EQ(eval("type(sv)", row), S("WORKS_AT"));
  // The edge itself stays in the graph. Only its generation moves on, so the nulls below come from
  // comparing the captured stamp with the current one and not from an empty slot.
  identity->advance_generation(alice_acme);
  for (const char* text : {"type(s)", "startNode(s)", "endNode(s)", "keys(s)", "properties(s)",
                           "type(sv)", "startNode(sv)", "properties(sv)"}) {
    EXPECT_EQ(eval(text, row), Value::null()) << text;
  }
  // The slot is what id() and elementId() name, current or not.
  EXPECT_EQ(eval("id(s)", row), I(alice_acme));

  // A value this statement did not stamp is refused while identities are kept.
  row.bind_value("unstamped", Value::relationship(RelValue(alice_bob, social.alice, social.bob, "",
                                                           PropMap::empty_shared())));
  EXPECT_EQ(eval("type(unstamped)", row), Value::null());
  // Without identities there is nothing to compare a stamp with, so the same value is now
  // accepted.
  identity = {};
  EXPECT_EQ(eval("type(unstamped)", row), S("KNOWS"));

  // Without identities, a relationship whose slot was emptied is gone.
  social.graph.remove_edge(alice_bob);
  for (const char* text : {"type(r)", "properties(r)", "type(unstamped)", "startNode(unstamped)"}) {
    EXPECT_EQ(eval(text), Value::null()) << text;
  }
}

TEST_F(GraphFunctionsTest, DetachedRelationshipValuesAnswerFromWhatTheyCarry) {
  ResultRow row = base_row();
  // Slot 4000 is not in the graph, so type and properties come from the value itself. The end
  // nodes are still checked: alice exists and gives a reference, while 9999 gives null.
  row.bind_value("d", Value::relationship(RelValue(4000, social.alice, 9999, "GONE",
                                                   PropMap::from_entries({{"w", I(2)}}))));
  EXPECT_EQ(eval("type(d)", row), S("GONE"));
  EXPECT_EQ(eval("startNode(d)", row), Value::node_ref(social.alice));
  EXPECT_EQ(eval("endNode(d)", row), Value::null());  // that node does not exist
  // The type is merged into the properties beside the stored w, as it is for relationships found
  // in the graph.
  EXPECT_EQ(eval("properties(d)", row),
            Value::map(std::vector<PropEntry>{{"type", S("GONE")}, {"w", I(2)}}));
}

// Runs the same functions behind a real MATCH, where the bindings come from the pipeline instead
// of a hand-built row. The one match is alice, bob, carol: the matched path has 2 hops, yet the
// shortest path is 1, because alice and carol are also joined directly.
TEST_F(GraphFunctionsTest, WholeQueries) {
  const QueryResult result =
      tovlex::testing::run_read(social.graph,
                        "MATCH p = (a:Person)-[r:KNOWS]->(b)-[:KNOWS]->(c) "
                        "RETURN type(r) AS t, id(a) AS i, labels(a) AS l, keys(r) AS k, "
                        "[x IN nodes(p) | x.name] AS names, size(rels(p)) AS hops, "
                        "startNode(r) = startNode(r) AS same, "
                        "shortest_path_length(a, c) AS sp, degree(b) AS d");
  ASSERT_EQ(result.rows.size(), 1u);
  // Compared by position, in the order of the RETURN items. The last value is bob's degree: 3
  // outgoing relationships, the TAGGED one included, and 1 incoming.
  const std::vector<Value> want = {S("KNOWS"),
                                   I(1),
                                   Strings({"Person", "Admin"}),
                                   Strings({"since", "type"}),
                                   Strings({"Alice", "Bob", "Carol"}),
                                   I(2),
                                   Value::boolean(true),
                                   I(1),
                                   I(4)};
  EXPECT_EQ(result.rows[0], want);
}

}  // namespace
}  // namespace tovlex::cypher
