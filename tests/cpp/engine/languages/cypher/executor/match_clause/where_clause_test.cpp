/*
 * Tests WHERE filtering from its parts up to the whole clause: which literal conditions are
 * collected from a parsed predicate, which rows a property index may drop early, and how the row
 * loop treats true, false, null and errors. Conditions come from real query text, while rows are
 * built by hand from node numbers and read back the same way, so order and loss of rows are both
 * visible. The row loop is tested with a scripted judge in place of the evaluator, and the last
 * test runs execute_where with the real evaluation and an index together.
 */
#include "engine/languages/cypher/executor/match_clause/where_clause.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../cypher_fixture.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/languages/cypher/parser/parser.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace where_clause_test {

using tovlex::test_support::engine_error;

// The condition of "MATCH (n), (m) WHERE <text> RETURN n" as the parser builds it.
Predicate condition(std::string_view text) {
  // Both n and m stand in the pattern, so a case can set a property of one variable against a
  // property of the other, as in n.a = m.b.
  CypherQuery q = parse_query("MATCH (n), (m) WHERE " + std::string(text) + " RETURN n");
  for (const Clause& c : q.clauses) {
    if (const auto* w = c.as<Clause::Where>()) return w->clause.predicate;
  }
  ADD_FAILURE() << "no WHERE in " << text;
  // ADD_FAILURE records the failure but does not leave the function, so some valid predicate still
  // has to be returned.
  return Predicate::IsNull{Expression::Literal{Value::null()}};
}

ResultRow row_with_node(const std::string& name, std::uint32_t node) {
  ResultRow row;
  row.bind_node(name, node);
  return row;
}

RowSet rows_of(std::vector<ResultRow> rows) {
  RowSet set;
  set.rows = std::move(rows);
  set.columns = {"n"};
  return set;
}

std::vector<std::uint32_t> bound_nodes(const RowSet& set, const std::string& name) {
  std::vector<std::uint32_t> out;
  // A row without the binding becomes 999999 instead of being skipped, so the result has one entry
  // per row and a lost binding shows up in the comparison.
  for (const ResultRow& row : set.rows) out.push_back(row.node_binding(name).value_or(999999));
  return out;
}

// Both collectors run on the same predicate and append to separate vectors. The comparison is
// ordered, so nested ANDs must come out flattened from left to right: (n.a = 1 AND n.b = 2) AND
// n.c = 3 gives a, b, c.
TEST(WhereConditionCollection, TakesOnlyLiteralConditionsOfTheTopLevelAndChain) {
  struct Case {
    const char* where;
    std::vector<EqualityCondition> equalities;
    std::vector<InListCondition> lists;
  };
  const Value x = Value::string("x");
  // A collected condition has to hold for every row that passes. Under OR or NOT it need not, so
  // nothing may be taken from there. A parameter or another property is no literal and gives
  // nothing. One such element, as in ['a', m.x], discards the whole list, whereas an empty list is
  // a real condition with no values.
  const std::vector<Case> cases = {
      {"n.name = 'x'", {{"n", "name", x}}, {}},
      {"'x' = n.name", {{"n", "name", x}}, {}},
      {"n.a = 1 AND m.b = 'x' AND n.c > 3",
       {{"n", "a", Value::int64(1)}, {"m", "b", x}}, {}},
      {"(n.a = 1 AND n.b = 2) AND n.c = 3",
       {{"n", "a", Value::int64(1)}, {"n", "b", Value::int64(2)}, {"n", "c", Value::int64(3)}},
       {}},
      {"n.a = 1 OR n.b = 2", {}, {}},
      {"NOT n.a = 1", {}, {}},
      {"n.a = $p", {}, {}},
      {"n.a = m.b", {}, {}},
      {"n.a <> 1", {}, {}},
      {"n.k IN ['a', 'b'] AND n.a = 1",
       {{"n", "a", Value::int64(1)}},
       {{"n", "k", {Value::string("a"), Value::string("b")}}}},
      {"n.k IN ['a', m.x]", {}, {}},
      {"n.k IN []", {}, {{"n", "k", {}}}},
      {"n.a = 1 OR n.k IN ['a']", {}, {}},
  };
  for (const Case& c : cases) {
    const Predicate pred = condition(c.where);
    std::vector<EqualityCondition> eq;
    collect_equality_conditions(pred, eq);
    EXPECT_EQ(eq, c.equalities) << c.where;
    std::vector<InListCondition> in;
    collect_in_list_conditions(pred, in);
    EXPECT_EQ(in, c.lists) << c.where;
  }
}

// People with an equality index on tag, companies without one.
struct IndexedGraph {
  DirGraph g;
  std::uint32_t ann, bob, cat, acme, gone;
  // Tags are unique, so an equality on tag hits at most one person. The Company has the same
  // property without an index, which lets a case show that rows of another type are left alone.
  IndexedGraph() {
    using testing::add_node;
    ann = add_node(g, "Person", Value::int64(1), {{"tag", Value::string("Ann")}});
    bob = add_node(g, "Person", Value::int64(2), {{"tag", Value::string("Bob")}});
    cat = add_node(g, "Person", Value::int64(3), {{"tag", Value::string("Cat")}});
    acme = add_node(g, "Company", Value::int64(4), {{"tag", Value::string("Acme")}});
    gone = add_node(g, "Person", Value::int64(5), {{"tag", Value::string("Gus")}});
    testing::build_property_index(g, "Person", "tag");
    // Removal comes last, after the index is built, and goes straight to the backend. The number
    // in gone is then a row binding with no live node behind it.
    g.backend.remove_node(gone);
  }
};

// The prefilter may only remove rows that cannot pass; it does not have to remove all of them.
// Rows it cannot judge, such as other types and dead nodes, must come through for the later
// evaluation.
TEST(WhereIndexPrefilter, DropsOnlyRowsTheIndexRulesOut) {
  IndexedGraph f;
  ResultRow unbound;
  // Here n is a projected value equal to the literal 'Ann', not a node. The row is still dropped,
  // because the prefilter goes by node bindings.
  unbound.bind_value("n", Value::string("Ann"));
  struct Case {
    const char* name;
    const char* where;
    std::vector<ResultRow> rows;
    std::vector<std::uint32_t> kept;
  };
  // Trace of the 'Cat' case: gone has no type, so ann supplies Person; the index hit for 'Cat' is
  // cat, so ann is dropped. Neither gone nor 4000 is a live Person, so both stay, giving gone,
  // 4000, cat. With acme first the type is Company, which has no index on tag, and even bob stays
  // for 'Ann'.
  const std::vector<Case> cases = {
      {"equality keeps the hit and other types", "n.tag = 'Bob'",
       {row_with_node("n", f.ann), row_with_node("n", f.bob), row_with_node("n", f.acme)},
       {f.bob, f.acme}},
      {"literal on the left", "'Bob' = n.tag",
       {row_with_node("n", f.ann), row_with_node("n", f.bob)}, {f.bob}},
      {"a deleted node is left to the evaluation, the type comes from the next row",
       "n.tag = 'Cat'",
       {row_with_node("n", f.gone), row_with_node("n", f.ann), row_with_node("n", 4000),
        row_with_node("n", f.cat)},
       {f.gone, 4000, f.cat}},
      {"a row without the node binding is dropped", "n.tag = 'Ann'",
       {row_with_node("n", f.ann), unbound, row_with_node("m", f.ann)}, {f.ann}},
      {"the first row's type decides which rows are filtered", "n.tag = 'Ann'",
       {row_with_node("n", f.acme), row_with_node("n", f.bob)}, {f.acme, f.bob}},
      {"IN unites the hits of every value", "n.tag IN ['Ann', 'Cat', 'Zed']",
       {row_with_node("n", f.ann), row_with_node("n", f.bob), row_with_node("n", f.cat)},
       {f.ann, f.cat}},
      {"an empty IN list drops every row of the type", "n.tag IN []",
       {row_with_node("n", f.ann), row_with_node("n", f.acme)}, {f.acme}},
      {"a property without an index filters nothing", "n.age = 3",
       {row_with_node("n", f.ann), row_with_node("n", f.bob)}, {f.ann, f.bob}},
      {"OR is not used", "n.tag = 'Ann' OR n.tag = 'Bob'",
       {row_with_node("n", f.ann), row_with_node("n", f.cat)}, {f.ann, f.cat}},
      {"both prefilters apply", "n.tag = 'Ann' AND n.tag IN ['Bob']",
       {row_with_node("n", f.ann), row_with_node("n", f.bob)}, {}},
  };
  for (const Case& c : cases) {
    // The filter edits the vector in place and the cases are const, so each run works on a copy.
    std::vector<ResultRow> rows = c.rows;
    apply_index_prefilters(f.g, condition(c.where), rows);
    std::vector<std::uint32_t> kept;
    for (const ResultRow& row : rows) kept.push_back(row.node_binding("n").value_or(999999));
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// The type comes from the first row whose node is alive. In the last check gone is passed over and
// acme answers Company; ann, a Person further down, has no say. No rows, or no live node under the
// name, gives nullopt.
TEST(WhereIndexPrefilter, BoundNodeTypeSkipsRowsWithoutALiveNode) {
  IndexedGraph f;
  EXPECT_EQ(bound_node_type(f.g, "n", {}), std::nullopt);
  EXPECT_EQ(bound_node_type(f.g, "n", {row_with_node("m", f.ann), row_with_node("n", f.gone)}),
            std::nullopt);
  EXPECT_EQ(bound_node_type(f.g, "n", {row_with_node("n", f.gone), row_with_node("n", f.acme),
                                       row_with_node("n", f.ann)}),
            "Company");
}

// Judges every row by the name bound to "n": listed truths, a throw on "boom".
struct ScriptedJudge {
  // Indexed by node number: the row bound to node 2 gets truths[2]. A node past the end of the
  // list makes the judge throw.
  std::vector<Truth> truths;
  // Counts the throwing call too, since it is raised before the range test.
  std::size_t calls = 0;
  Truth operator()(const Predicate&, const ResultRow& row) {
    const std::uint32_t n = *row.node_binding("n");
    ++calls;
    if (n >= truths.size()) throw EngineError::cypher_execution("boom");
    return truths[n];
  }
};

// The fold step hands the condition back unchanged, so a test sees only the row loop. The judge is
// captured by reference so that its call count can be read afterwards; it must outlive the
// returned steps.
WhereSteps scripted(ScriptedJudge& judge) {
  return WhereSteps{[](const Predicate& p) { return std::optional<Predicate>(p); },
                    [&judge](const Predicate& p, const ResultRow& r) { return judge(p, r); }};
}

TEST(WhereFilter, KeepsOnlyTrueRowsInOrder) {
  DirGraph g;
  CypherExecutor exec(g, {});
  // Nodes 0, 3 and 4 are true, 1 is null and 2 is false. Rows arrive as 4, 1, 0, 2, 3, so 4, 0, 3
  // remain: null drops a row just as false does, and the input order is kept.
  ScriptedJudge judge{{true, std::nullopt, false, true, true}};
  std::vector<ResultRow> rows;
  for (std::uint32_t i : {4u, 1u, 0u, 2u, 3u}) rows.push_back(row_with_node("n", i));
  RowSet out = filter_where(exec, condition("n.a = 1"), rows_of(std::move(rows)), scripted(judge));
  EXPECT_EQ(bound_nodes(out, "n"), (std::vector<std::uint32_t>{4, 0, 3}));
  EXPECT_EQ(out.columns, std::vector<std::string>{"n"});
}

TEST(WhereFilter, AnEvaluationErrorFailsTheWholeClause) {
  DirGraph g;
  CypherExecutor exec(g, {});
  ScriptedJudge judge{{true, true}};
  std::vector<ResultRow> rows;
  // Only nodes 0 and 1 have a truth, so the third row, node 7, throws. The two rows after it would
  // pass, but they are not judged: the call count stops at 3 and no partial result comes back.
  for (std::uint32_t i : {0u, 1u, 7u, 0u, 1u}) rows.push_back(row_with_node("n", i));
  const EngineError e = engine_error(
      [&] { filter_where(exec, condition("n.a = 1"), rows_of(std::move(rows)), scripted(judge)); });
  EXPECT_EQ(e.message(), "boom");
  EXPECT_EQ(judge.calls, 3u);
}

TEST(WhereFilter, JudgesTheFoldedConditionAndKeepsAllWhenItFoldsToTrue) {
  DirGraph g;
  CypherExecutor exec(g, {});
  const Predicate written = condition("n.a = 1 + 1");
  const Predicate folded = condition("n.a = 2");
  std::size_t calls = 0;
  // The fold step checks that it receives the condition as written, and the judge checks that it
  // receives the folded one. Swapping the two or skipping the fold fails one of these checks.
  WhereSteps steps{[&](const Predicate& p) {
                     EXPECT_EQ(p, written);
                     return std::optional<Predicate>(folded);
                   },
                   [&](const Predicate& p, const ResultRow&) -> Truth {
                     ++calls;
                     EXPECT_EQ(p, folded);
                     return true;
                   }};
  RowSet out = filter_where(exec, written, rows_of({row_with_node("n", 0)}), steps);
  EXPECT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(calls, 1u);

  // An empty optional from the fold means the condition is true for every row. Both rows pass
  // without the judge, so the count stays at 1 from the run before.
  steps.fold = [](const Predicate&) { return std::optional<Predicate>(); };
  out = filter_where(exec, written, rows_of({row_with_node("n", 0), row_with_node("n", 1)}), steps);
  EXPECT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(calls, 1u);
}

TEST(WhereFilter, LimitsAreTestedEvenWithoutRows) {
  DirGraph g;
  // Without truths the judge would throw "boom" on its first call, which would replace the
  // expected message.
  ScriptedJudge judge;
  {
    CypherExecutor exec(g, {});
    // The cancel token is optional on the executor and has to be created before it can be
    // cancelled.
    exec.cancel.emplace();
    exec.cancel->cancel();
    EXPECT_EQ(engine_error([&] {
                filter_where(exec, condition("n.a = 1"), rows_of({}), scripted(judge));
              }).message(),
              kQueryCancelledText);
  }
  {
    const auto now = Deadline::Clock::now();
    // Both times of the deadline already lie in the past, so the first test of it fails without
    // any waiting.
    CypherExecutor exec(g, {}, Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1)));
    EXPECT_EQ(engine_error([&] {
                filter_where(exec, condition("n.a = 1"), rows_of({}), scripted(judge));
              }).message(),
              kQueryTimedOutHintText);
  }
  EXPECT_EQ(judge.calls, 0u);
}

TEST(WhereExecute, FiltersWithTheExecutorsEvaluationAndTheIndex) {
  testing::SocialGraph social;
  DirGraph& g = social.graph;
  // The index covers age only. Equality and IN on age can use it, while the comparison with > and
  // the conditions on name are left to the evaluation.
  testing::build_property_index(g, "Person", "age");
  CypherExecutor exec(g, {});
  auto people = [&] {
    return rows_of({row_with_node("n", social.alice), row_with_node("n", social.bob),
                    row_with_node("n", social.carol), row_with_node("n", social.dave)});
  };
  // Dave has no age: null, dropped.
  EXPECT_EQ(bound_nodes(exec.execute_where(condition("n.age > 26"), people()), "n"),
            (std::vector<std::uint32_t>{social.alice, social.carol}));
  EXPECT_EQ(bound_nodes(exec.execute_where(condition("n.age = 25 AND n.name = 'Bob'"), people()), "n"),
            (std::vector<std::uint32_t>{social.bob}));
  // The list keeps Bob (25) and Carol (35), then the name condition removes Bob. Prefilter and
  // evaluation must both apply for Carol alone to remain.
  EXPECT_EQ(bound_nodes(exec.execute_where(condition("n.age IN [25, 35] AND n.name <> 'Bob'"),
                                           people()),
                        "n"),
            (std::vector<std::uint32_t>{social.carol}));
  // A condition without variables must not bring rows into an empty set.
  EXPECT_TRUE(exec.execute_where(condition("1 = 1"), rows_of({})).rows.empty());
}

}  // namespace
}  // namespace tovlex::cypher
