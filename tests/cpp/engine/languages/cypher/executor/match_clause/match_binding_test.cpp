/*
 * Covers the steps between a pattern match and a result row: whether a match agrees with what the
 * row holds, how its bindings are written into a new or reused row, which nodes a row can fix
 * before matching starts, and how a named path is put together afterwards. The fixed-length part
 * of a match travels as steps under a name derived from the pattern elements, and path assembly
 * later looks it up by that name. Most tests build matches and rows by hand and compare the whole
 * outcome, order included. Work limits and the listing of used relationships are checked as well.
 */
#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_test_support.h"

namespace tovlex::testing {
namespace {

using cypher::MatchBinding;
using cypher::PathStep;
using cypher::ResultRow;
using Bindings = std::vector<std::pair<std::string, MatchBinding>>;

MatchBinding node_ref(std::uint32_t n) { return MatchBinding{MatchBinding::NodeRef{n}}; }
// Type and ends are the same for all edges made here, so two of them differ by relationship index
// alone.
MatchBinding edge(std::uint32_t e) { return MatchBinding{MatchBinding::Edge{InternedKey::from_name("T"), 0, 1, e}}; }
// Every step names node 0, whatever the relationships join, so these paths suit checks that look
// at relationships and hop count but not at nodes.
MatchBinding path(std::vector<std::uint32_t> edges) {
  MatchBinding::Path p;
  for (auto e : edges) p.steps.push_back(PathStep{InternedKey::from_name("T"), 0, e});
  p.hops = p.steps.size();
  return MatchBinding{std::move(p)};
}
// Takes the relationship index as its id, with the same ends and type as edge(), so the projected
// form and the binding form of one relationship can be compared.
Value rel_value(std::uint32_t id) { return Value::relationship(RelValue(id, 0, 1, "T", make_arc<PropMap>())); }

// Agreement goes by identity and kind. A node may be held as a binding, a reference or a full node
// value, but the integer 5 is not node 5. A name the row does not hold cannot disagree.
TEST(RowAgreement, BindingsAgainstWhatTheRowHolds) {
  struct Case {
    std::string what;
    ResultRow row;
    Bindings bindings;
    bool agrees;
  };
  // Builds a filled row inside an expression, so that a case fits in one table entry.
  auto row_with = [](auto&& fill) {
    ResultRow r;
    fill(r);
    return r;
  };
  std::vector<Case> cases = {
      {"empty match", ResultRow{}, {}, true},
      {"node binding, same node", row_with([](ResultRow& r) { r.bind_node("a", 5); }), {{"a", node_ref(5)}}, true},
      {"projected NodeRef", row_with([](ResultRow& r) { r.bind_value("a", Value::node_ref(5)); }),
       {{"a", node_ref(5)}}, true},
      {"projected Node", row_with([](ResultRow& r) {
         // The label and the empty properties play no part here: id 5 is enough to agree with node
         // 5.
         r.bind_value("a", Value::node(NodeValue(5, {"T"}, make_arc<PropMap>())));
       }),
       {{"a", node_ref(5)}}, true},
      {"other node", row_with([](ResultRow& r) { r.bind_node("a", 6); }), {{"a", node_ref(5)}}, false},
      {"name bound as a node, match gives a relationship", row_with([](ResultRow& r) { r.bind_node("a", 6); }),
       {{"a", edge(1)}}, false},
      {"projected integer under a node name", row_with([](ResultRow& r) { r.bind_value("a", Value::int64(5)); }),
       {{"a", node_ref(5)}}, false},
      {"unbound name", row_with([](ResultRow& r) { r.bind_node("b", 1); }), {{"a", node_ref(5)}}, true},
      {"relationship binding, same", row_with([](ResultRow& r) { r.bind_edge("r", {std::nullopt, 0, 1, 3}); }),
       {{"r", edge(3)}}, true},
      {"relationship binding, other", row_with([](ResultRow& r) { r.bind_edge("r", {std::nullopt, 0, 1, 4}); }),
       {{"r", edge(3)}}, false},
      {"projected relationship", row_with([](ResultRow& r) { r.bind_value("r", rel_value(3)); }),
       {{"r", edge(3)}}, true},
      {"projected integer under a relationship name",
       row_with([](ResultRow& r) { r.bind_value("r", Value::int64(3)); }), {{"r", edge(3)}}, false},
      {"path binding, same steps", row_with([](ResultRow& r) {
         // These steps go through nodes 1 and 2 while path() writes node 0 throughout, yet the two
         // agree, because relationships 2 and 3 come in the same order.
         r.bind_path("r", cypher::PathBinding{{{InternedKey::from_name("T"), 1, 2}, {InternedKey::from_name("T"), 2, 3}},
                                              std::nullopt, 2, 0, true});
       }),
       {{"r", path({2, 3})}}, true},
      {"projected list, same order",
       row_with([](ResultRow& r) { r.bind_value("r", Value::list({rel_value(2), rel_value(3)})); }),
       {{"r", path({2, 3})}}, true},
      {"projected list, other order",
       row_with([](ResultRow& r) { r.bind_value("r", Value::list({rel_value(3), rel_value(2)})); }),
       {{"r", path({2, 3})}}, false},
      {"projected list holding a node",
       row_with([](ResultRow& r) { r.bind_value("r", Value::list({rel_value(2), Value::node_ref(3)})); }),
       {{"r", path({2, 3})}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cypher::row_agrees_with_pattern(c.row, c.bindings), c.agrees) << c.what;
  }
}

TEST(RowBinding, FixedPathComesFirstAndNamesAreReplacedInPlace) {
  SocialGraph s;
  ParamMap params;
  cypher::CypherExecutor exec(s.graph, params);
  cypher::PatternMatch match;
  // The start node is kept apart from the steps, and a step names the node it arrives at: Alice,
  // then Bob over relationship 0.
  match.path_steps = cypher::FixedPathSteps{s.alice, {PathStep{InternedKey::from_name("KNOWS"), s.bob, 0}}};
  match.bindings = {{"a", node_ref(s.alice)}, {"r", edge(0)}, {"b", node_ref(s.bob)}};
  ResultRow row;
  // Binding b before the match shows replacement: b must keep its first place and a must be added
  // after it, although the match lists a first.
  row.bind_node("b", s.bob);
  row.bind_path("earlier", cypher::PathBinding{});
  // Copied out, because the parsed clause is a temporary that ends with this statement.
  const auto elements = match_clause_of("MATCH (a)-[r:KNOWS]->(b) RETURN 1").patterns[0].elements;
  cypher::bind_match_into_row(exec, row, match, elements);
  ASSERT_EQ(row.paths.size(), 2u);
  // Looked up by the name computed from the elements, which is how path assembly finds the fixed
  // part too. The earlier path keeps index 0.
  EXPECT_EQ(row.paths[1].name, cypher::fixed_path_name(elements));
  EXPECT_EQ(row.paths[1].value.hops, 1u);
  // The fixed part is a real path, unlike the binding of a variable-length relationship, which
  // reads as a list of relationships.
  EXPECT_FALSE(row.paths[1].value.relationship_list);
  ASSERT_EQ(row.nodes.size(), 2u);
  EXPECT_EQ(row.nodes[0].name, "b");
  EXPECT_EQ(row.nodes[1].name, "a");
  ASSERT_NE(row.edge_binding("r"), nullptr);
  EXPECT_EQ(row.edge_binding("r")->edge, 0u);
}

// A loop binds each match into the row the match before it left (or into one it handed on):
// whatever that row held, the result is the row a fresh binding of the match would make.
TEST(RowBinding, ReusedRowEqualsAFreshRowOfEachMatch) {
  SocialGraph s;
  ParamMap params;
  cypher::CypherExecutor exec(s.graph, params);
  const auto elements = match_clause_of("MATCH (a)-[r:KNOWS]->(b) RETURN 1").patterns[0].elements;
  // The yardstick for reuse: an empty row, given room for the match and then bound once.
  auto fresh = [&](const cypher::PatternMatch& m, bool with_fixed_path) {
    ResultRow row;
    cypher::reserve_for_match(row, m);
    cypher::bind_match_into_row(exec, row, m, elements, with_fixed_path);
    return row;
  };
  auto match_of = [](Bindings bindings) {
    cypher::PatternMatch m;
    m.bindings = std::move(bindings);
    return m;
  };
  cypher::PatternMatch with_steps = match_of({{"a", node_ref(s.alice)}, {"r", edge(0)}, {"b", node_ref(s.bob)}});
  with_steps.path_steps = cypher::FixedPathSteps{s.alice, {PathStep{InternedKey::from_name("KNOWS"), s.bob, 0}}};
  // The flag says whether the match's fixed steps go into the row. It is off by default, since
  // most matches here have none.
  struct Step {
    std::string what;
    cypher::PatternMatch match;
    bool with_fixed_path = false;
  };
  // Run in order over one row: each step starts from the row the step before it left.
  const std::vector<Step> steps = {
      {"first match", match_of({{"a", node_ref(s.alice)}, {"r", edge(0)}, {"b", node_ref(s.bob)}})},
      {"same names, other values", match_of({{"a", node_ref(s.bob)}, {"r", edge(2)}, {"b", node_ref(s.alice)}})},
      {"relationship bound as a node", match_of({{"a", node_ref(s.bob)}, {"r", node_ref(s.alice)}, {"b", node_ref(s.alice)}})},
      {"back to a relationship", match_of({{"a", node_ref(s.alice)}, {"r", edge(1)}, {"b", node_ref(s.bob)}})},
      {"a name repeated", match_of({{"a", node_ref(s.alice)}, {"r", edge(1)}, {"a", node_ref(s.bob)}})},
      {"other order", match_of({{"b", node_ref(s.alice)}, {"r", edge(1)}, {"a", node_ref(s.bob)}})},
      {"fewer names", match_of({{"b", node_ref(s.alice)}})},
      {"a path", match_of({{"b", node_ref(s.alice)}, {"p", path({1, 2})}})},
      {"path dropped again", match_of({{"b", node_ref(s.bob)}})},
      {"fixed part kept", with_steps, true},
      {"fixed part left out", with_steps, false},
      {"same names after it", match_of({{"a", node_ref(s.bob)}, {"r", edge(2)}, {"b", node_ref(s.alice)}})},
  };
  // Declared outside the loop on purpose: a new row for each step would hide anything left over
  // from the step before.
  ResultRow row;
  for (const Step& step : steps) {
    cypher::rebind_row_to_match(exec, row, step.match, elements, step.with_fixed_path);
    // Rows are compared whole, so a leftover name or a different order of bindings fails here too.
    EXPECT_EQ(row, fresh(step.match, step.with_fixed_path)) << step.what;
  }
  // A row holding a projected value or a path of its own is rebuilt, not overwritten.
  const cypher::PatternMatch plain = steps.front().match;
  ResultRow projected = fresh(plain, false);
  // The match does not bind x, so a row that still had it afterwards would carry a value over from
  // an earlier use.
  projected.bind_value("x", Value::int64(1));
  cypher::rebind_row_to_match(exec, projected, plain, elements, false);
  EXPECT_EQ(projected, fresh(plain, false));
  ResultRow with_path = fresh(plain, false);
  // The plain match has no path, so this one must be gone after rebinding.
  with_path.bind_path("earlier", cypher::PathBinding{});
  cypher::rebind_row_to_match(exec, with_path, plain, elements, false);
  EXPECT_EQ(with_path, fresh(plain, false));
}

TEST(SingleHopFastPath, OnlyTheSimpleShape) {
  ResultRow row;
  // The row binds a as a node and bound as a relationship, so the pattern naming [bound] meets a
  // variable that already has a value.
  row.bind_node("a", 0);
  row.bind_edge("bound", {std::nullopt, 0, 1, 0});
  struct Case {
    std::string_view query;
    bool applies;
  };
  // A label on the far node is accepted, but the same label on the start node is not. The other
  // refusals have a second hop, a variable length, relationship properties or a relationship
  // variable that is already bound.
  const Case cases[] = {
      {"MATCH (a)-[:KNOWS]->(b) RETURN 1", true},
      {"MATCH (a)-[r:KNOWS]-(b:Person) RETURN 1", true},
      {"MATCH (a)-->(b)-->(c) RETURN 1", false},
      {"MATCH (a)-[:KNOWS*1..2]->(b) RETURN 1", false},
      {"MATCH (a)-[:KNOWS {since: 2010}]->(b) RETURN 1", false},
      {"MATCH (a)-[bound]->(b) RETURN 1", false},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN 1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cypher::single_hop_fast_path_applies(match_clause_of(c.query).patterns[0].elements, row), c.applies)
        << c.query;
  }
}

// Nullopt means that there is nothing to add and the caller's list can be used as it is, without a
// copy.
TEST(NodeAnchors, FirstAnchorWinsAndCopiesOnlyWhenNeeded) {
  using List = cypher::NodeBindingList;
  const std::vector<std::pair<std::string, std::uint32_t>> anchors{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(cypher::add_node_anchors({}, List{{"x", 9}}), std::nullopt);
  // The anchors name a twice, and the first one wins: a is 1 and the later 3 is dropped.
  EXPECT_EQ(cypher::add_node_anchors(anchors, List{}), (List{{"a", 1}, {"b", 2}}));
  // An existing binding beats an anchor, so b stays 7 rather than 2. It also keeps its place, with
  // a = 1 added after it.
  EXPECT_EQ(cypher::add_node_anchors(anchors, List{{"b", 7}}), (List{{"b", 7}, {"a", 1}}));
  // The one anchor is for a name that is already bound, so the list would not change and none is
  // returned.
  EXPECT_EQ(cypher::add_node_anchors({{"a", 1}}, List{{"a", 7}}), std::nullopt);
}

TEST(PatternSeeding, ProjectedNodesAndRelationshipEnds) {
  SocialGraph s;
  auto elements = [](std::string_view q) { return match_clause_of(q).patterns[0].elements; };
  using List = cypher::NodeBindingList;

  ResultRow projected;
  // A projected node can fix a pattern variable before matching. The integer under m cannot, so m
  // is missing from the result.
  projected.bind_value("n", Value::node_ref(s.bob));
  projected.bind_value("m", Value::int64(1));
  EXPECT_EQ(cypher::prebind_pattern_variables(elements("MATCH (n)-->(m) RETURN 1"), projected, &s.graph),
            (List{{"n", s.bob}}));
  ResultRow both = projected;
  // With n bound as a node as well, the projected value is not needed as a seed and nothing is
  // left to add.
  both.bind_node("n", s.carol);
  EXPECT_EQ(cypher::prebind_pattern_variables(elements("MATCH (n)-->(m) RETURN 1"), both, &s.graph), std::nullopt);

  // Relationship #0 is stored Alice->Bob; a binding made walking it from Bob records Bob first,
  // but the arrows of a later pattern compare with the stored direction.
  ResultRow rel;
  rel.bind_edge("r", {std::nullopt, s.bob, s.alice, 0});
  // The arrow runs from x to y and the relationship is stored from Alice to Bob, so x is Alice,
  // although the binding lists Bob first.
  EXPECT_EQ(cypher::prebind_pattern_variables(elements("MATCH (x)-[r]->(y) RETURN 1"), rel, &s.graph),
            (List{{"x", s.alice}, {"y", s.bob}}));
  // Turning the arrow round swaps the ends: y is now the stored source, Alice.
  EXPECT_EQ(cypher::prebind_pattern_variables(elements("MATCH (x)<-[r]-(y) RETURN 1"), rel, &s.graph),
            (List{{"x", s.bob}, {"y", s.alice}}));
  // Without an arrow x could be either end, so neither is fixed in advance.
  EXPECT_EQ(cypher::prebind_pattern_variables(elements("MATCH (x)-[r]-(y) RETURN 1"), rel, &s.graph),
            std::nullopt);
}

TEST(ProcedureBudget, BudgetThenCeiling) {
  SocialGraph s;
  ParamMap params;
  cypher::CypherExecutor exec(s.graph, params);
  // With no budget set, a fixed ceiling applies. Exactly 10,000,000 rows still pass, and one more
  // is refused.
  EXPECT_EQ(cypher::check_procedure_budget(exec, "db.labels", 10'000'000), std::nullopt);
  std::optional<std::string> ceiling = cypher::check_procedure_budget(exec, "db.labels", 10'000'001);
  ASSERT_TRUE(ceiling.has_value());
  EXPECT_TRUE(ceiling->starts_with("Query materialized 10000001 rows while executing CALL db.labels,"))
      << *ceiling;
  // A budget of 3 now decides long before the ceiling: 3 units pass and 4 are refused with the
  // budget's own message.
  exec.budget->max_work_units = 3;
  EXPECT_EQ(cypher::check_procedure_budget(exec, "db.labels", 3), std::nullopt);
  // Comparing the optional with a text checks both that there is an error and that its wording is
  // exact.
  EXPECT_EQ(cypher::check_procedure_budget(exec, "db.labels", 4),
            "Query produced 4 work units while executing CALL db.labels, exceeding the "
            "max_work_units budget of 3. Add a LIMIT clause or raise max_work_units.");
}

TEST(RelationshipSlots, EachSlotOnceInOrder) {
  cypher::PatternMatch match;
  match.path_steps = cypher::FixedPathSteps{0, {PathStep{InternedKey::from_name("T"), 1, 4}}};
  // Relationship 4 turns up three times: in the fixed steps, as r and inside p.
  match.bindings = {{"r", edge(4)}, {"p", path({5, 4, 6})}, {"s", edge(2)}};
  // Starts with an entry of its own to show that the call appends. The 9 stays, 4 comes from the
  // fixed steps, p adds 5 and 6, and s adds 2.
  std::vector<std::uint32_t> slots{9};
  cypher::match_relationship_slots(match, slots);
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{9, 4, 5, 6, 2}));
}

class PathAssembly : public ::testing::Test {
 protected:
  SocialGraph s;
  ParamMap params;
  cypher::CypherExecutor exec{s.graph, params};
  // Builds a path from pairs of the node arrived at and the relationship taken, with the hop count
  // following from the steps. With no steps it is the start node alone.
  cypher::PathBinding fixed(std::vector<std::pair<std::uint32_t, std::uint32_t>> steps, std::uint32_t start) {
    cypher::PathBinding p;
    for (auto [node, e] : steps) p.steps.push_back(PathStep{InternedKey::from_name("KNOWS"), node, e});
    p.hops = p.steps.size();
    p.start = start;
    return p;
  }
  // Writes a path as node names, such as Alice>Bob>Carol, and marks one that still counts as a
  // relationship list. A missing path reads "unbound", so one text comparison covers all outcomes.
  std::string path_of(const ResultRow& row, const std::string& name = "p") {
    const cypher::PathBinding* p = row.path_binding(name);
    if (p == nullptr) return "unbound";
    std::string out = node_name(s.graph, p->start);
    for (const auto& st : p->steps) out += ">" + node_name(s.graph, st.node);
    return out + (p->relationship_list ? " (list)" : "");
  }
};

TEST_F(PathAssembly, CasesByPatternShape) {
  // Variable-length only: a copy of the relationship's own binding, no longer a list.
  auto vl = match_clause_of("MATCH p = (a)-[r:KNOWS*1..3]->(b) RETURN 1");
  ResultRow row;
  cypher::PathBinding r = fixed({{s.bob, 0}, {s.carol, 1}}, s.alice);
  // Marked as a list, the way a variable-length relationship is held. The expected text has no
  // list mark, so the copy under p must have cleared it.
  r.relationship_list = true;
  row.bind_path("r", r);
  cypher::bind_path_assignments(exec, vl, row);
  EXPECT_EQ(path_of(row), "Alice>Bob>Carol");

  // Variable-length first, fixed after: the start comes from the variable-length binding.
  auto mixed = match_clause_of("MATCH p = (a)-[:KNOWS*1..2]->(b)-[:WORKS_AT]->(c) RETURN 1");
  const auto& mixed_elements = mixed.patterns[0].elements;
  // The relationship has no variable, so its binding sits under a generated name. Element 1 is
  // that relationship, between the nodes at 0 and 2.
  const std::string anon = cypher::anonymous_path_name(*mixed_elements[1].edge(), 2);
  ResultRow m;
  m.bind_path(anon, fixed({{s.carol, 2}}, s.alice));
  // This part starts at Carol, where the variable-length part ends. Joined, they give
  // Alice>Carol>Globex, starting from Alice.
  m.bind_path(cypher::fixed_path_name(mixed_elements), fixed({{s.globex, 5}}, s.carol));
  cypher::bind_path_assignments(exec, mixed, m);
  EXPECT_EQ(path_of(m), "Alice>Carol>Globex");
  // Without a usable fixed part nothing is bound.
  ResultRow no_fixed;
  // The variable-length part alone does not reach (c), so p must stay unbound rather than stop at
  // Carol.
  no_fixed.bind_path(anon, fixed({{s.carol, 2}}, s.alice));
  cypher::bind_path_assignments(exec, mixed, no_fixed);
  EXPECT_EQ(path_of(no_fixed), "unbound");
}

TEST_F(PathAssembly, BuiltFromBindingsOnlyWhenSound) {
  auto three = match_clause_of("MATCH p = (a)-[r]->(b)-[t]->(c) RETURN 1");
  ResultRow row;
  row.bind_node("a", s.alice);
  row.bind_node("b", s.bob);
  row.bind_node("c", s.carol);
  row.bind_edge("r", {std::nullopt, s.alice, s.bob, 0});
  row.bind_edge("t", {std::nullopt, s.bob, s.carol, 1});
  // A fixed part with the wrong hop count is not used.
  row.bind_path(cypher::fixed_path_name(three.patterns[0].elements), fixed({{s.bob, 0}}, s.alice));
  cypher::bind_path_assignments(exec, three, row);
  EXPECT_EQ(path_of(row), "Alice>Bob>Carol");

  // An anonymous middle node leaves the path unbound instead of pairing the wrong nodes.
  auto anonymous = match_clause_of("MATCH p = (a)-[r]->()-[t]->(c) RETURN 1");
  ResultRow anon;
  anon.bind_node("a", s.alice);
  anon.bind_node("c", s.carol);
  anon.bind_edge("r", {std::nullopt, s.alice, s.bob, 0});
  anon.bind_edge("t", {std::nullopt, s.bob, s.carol, 1});
  cypher::bind_path_assignments(exec, anonymous, anon);
  EXPECT_EQ(path_of(anon), "unbound");

  // A deleted relationship leaves it unbound too; an earlier binding of p is kept.
  DirGraph& g = s.graph;
  // Comes after the checks that need relationship 1 alive, because the executor reads this same
  // graph.
  ASSERT_TRUE(g.backend.remove_edge(1).has_value());
  ResultRow gone = row;
  // The copied row already holds p from the assembly above. A path of no steps at Dave replaces
  // it, so an unchanged p can be told from one that was built again.
  gone.bind_path("p", fixed({}, s.dave));
  cypher::bind_path_assignments(exec, match_clause_of("MATCH p = (a)-[r]->(b)-[t]->(c) RETURN 1"), gone);
  EXPECT_EQ(path_of(gone), "Dave");

  // Shortest-path assignments and out-of-range pattern indexes are skipped.
  auto skipped = match_clause_of("MATCH p = (a) RETURN 1");
  // The clause has one pattern, so index 3 lies past its end. The assignment must be passed over
  // without reading a pattern there.
  skipped.path_assignments[0].pattern_index = 3;
  ResultRow a;
  a.bind_node("a", s.alice);
  cypher::bind_path_assignments(exec, skipped, a);
  EXPECT_EQ(path_of(a), "unbound");
}

}  // namespace
}  // namespace tovlex::testing
