// UNION, INTERSECT, EXCEPT and CALL { } subqueries.
#include "engine/languages/cypher/executor/pipeline/subqueries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/planner/warning_policy.h"
#include "pipeline_test_support.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher::pipeline {
namespace subqueries_test {

using pipeline_test::failure;
using pipeline_test::Limits;
using pipeline_test::run;

using Table = std::vector<std::vector<Value>>;

Value I(std::int64_t v) { return Value::int64(v); }
Value S(const char* s) { return Value::string(s); }

// `columns` is moved only after the loop, because each row's projection reads it. An empty table
// still yields a row set with its column names.
RowSet left_rows(std::vector<std::string> columns, const Table& values) {
  RowSet rows;
  for (const auto& vs : values) {
    ResultRow row;
    project_columns_into_row(row, vs, columns);
    rows.rows.push_back(std::move(row));
  }
  rows.columns = std::move(columns);
  return rows;
}

// Row widths are not checked against the columns, which lets a test pass a row that is too short.
QueryResult right_table(std::vector<std::string> columns, Table values) {
  QueryResult r;
  r.columns = std::move(columns);
  r.rows = std::move(values);
  return r;
}

// Reads cells by column name, so the order in which a row stores its values has no effect. An
// unset column comes out as Null, the same as a stored Null.
Table values_of(const RowSet& rows) {
  Table out;
  for (const ResultRow& row : rows.rows) {
    std::vector<Value> vs;
    for (const std::string& c : rows.columns) {
      const Value* v = row.projected_value(c);
      vs.push_back(v ? *v : Value::null());
    }
    out.push_back(std::move(vs));
  }
  return out;
}

class SetOperations : public ::testing::Test {
 protected:
  testing::SocialGraph social;
  // Must stand before `exec`: members are initialised in declaration order, and the executor's
  // initialiser uses `params`.
  ParamMap params;
  CypherExecutor exec{social.graph, params};

  // Runs one set operation on two single-column tables and returns the rows in output order.
  // `left` is taken by reference so a test can reuse it, while `right` is a copy that can be moved
  // from.
  Table combine(UnionKind kind, bool all, const Table& left, Table right) {
    RowSet out = union_pipeline(exec, kind, all, left_rows({"x"}, left),
                                right_table({"x"}, std::move(right)));
    EXPECT_EQ(out.columns, std::vector<std::string>{"x"});
    return values_of(out);
  }
};

// Left is 1, 2, 1, 3 and right is 3, 4, 1, 4. UNION lists new values as they first appear, left
// side first, giving 1, 2, 3, 4, and ALL keeps all 4 + 4 rows. Only 2 is missing on the right, so
// EXCEPT leaves just that. With an empty right side EXCEPT still removes the repeated 1.
TEST_F(SetOperations, CombineByKind) {
  const Table left{{I(1)}, {I(2)}, {I(1)}, {I(3)}};
  const Table right{{I(3)}, {I(4)}, {I(1)}, {I(4)}};
  EXPECT_EQ(combine(UnionKind::Union, false, left, right), (Table{{I(1)}, {I(2)}, {I(3)}, {I(4)}}));
  EXPECT_EQ(combine(UnionKind::Union, true, left, right).size(), 8u);
  // INTERSECT and EXCEPT keep left rows in left order, each once, whatever `all` says.
  EXPECT_EQ(combine(UnionKind::Intersect, false, left, right), (Table{{I(1)}, {I(3)}}));
  EXPECT_EQ(combine(UnionKind::Intersect, true, left, right), (Table{{I(1)}, {I(3)}}));
  EXPECT_EQ(combine(UnionKind::Except, false, left, right), (Table{{I(2)}}));
  EXPECT_EQ(combine(UnionKind::Except, false, left, {}), (Table{{I(1)}, {I(2)}, {I(3)}}));
  EXPECT_TRUE(combine(UnionKind::Intersect, false, left, {}).empty());
  // Int64 1 and Float64 1.0 are different rows.
  EXPECT_EQ(combine(UnionKind::Union, false, {{I(1)}}, {{Value::float64(1.0)}}).size(), 2u);
}

TEST_F(SetOperations, RightRowsMapByColumnName) {
  RowSet out = union_pipeline(exec, UnionKind::Union, true, left_rows({"a", "b"}, {{I(1), I(2)}}),
                              right_table({"a", "b"}, {{I(3)}}));
  // A short right row leaves its missing columns unset.
  EXPECT_EQ(values_of(out), (Table{{I(1), I(2)}, {I(3), Value::null()}}));
  // With no columns on the left, the right side's names are the output columns.
  out = union_pipeline(exec, UnionKind::Except, false, RowSet{},
                       right_table({"a"}, {{I(1)}}));
  EXPECT_EQ(out.columns, std::vector<std::string>{"a"});
  // EXCEPT only ever keeps left rows, so the right side's 1 supplies a column name but no output
  // row.
  EXPECT_TRUE(out.rows.empty());
}

// Names are compared in order: the same two names swapped are a mismatch. The check happens even
// when neither side has rows, and the message carries the name of the operation used.
TEST_F(SetOperations, ColumnsMustMatch) {
  EngineError e = test_support::engine_error([&] {
    union_pipeline(exec, UnionKind::Union, false, left_rows({"a", "b"}, {}),
                   right_table({"b", "a"}, {}));
  });
  EXPECT_EQ(e.message(),
            "All sub queries in a UNION must have the same return column names (left side "
            "[\"a\", \"b\"] != right side [\"b\", \"a\"]).");
  // An empty column list is accepted on the left only; on the right it counts as a mismatch once
  // the left has columns.
  e = test_support::engine_error([&] {
    union_pipeline(exec, UnionKind::Except, false, left_rows({"x"}, {}), right_table({}, {}));
  });
  EXPECT_EQ(e.message(),
            "All sub queries in a EXCEPT must have the same return column names (left side "
            "[\"x\"] != right side []).");
}

// 2 + 3 rows meet the budget of 5 exactly and pass, 3 + 3 exceed it. The error reports 6 and not
// 11, so the first call's rows are not added to the second's.
TEST_F(SetOperations, UnionChargesTheCombinedSize) {
  exec.budget = std::make_shared<WorkBudget>(5);
  EXPECT_EQ(combine(UnionKind::Union, true, {{I(1)}, {I(2)}}, {{I(3)}, {I(4)}, {I(5)}}).size(), 5u);
  EngineError e = test_support::engine_error([&] {
    combine(UnionKind::Union, true, {{I(1)}, {I(2)}, {I(3)}}, {{I(3)}, {I(4)}, {I(5)}});
  });
  EXPECT_EQ(e.message(),
            "Query produced 6 rows while executing UNION, exceeding the max_work_units budget "
            "of 5. Add a LIMIT clause or raise max_work_units.");
}

class Subqueries : public ::testing::Test {
 protected:
  // Warning policy is global, so each test sets it and TearDown restores it. GoogleTest runs
  // TearDown even after a fatal assertion in the test body.
  void SetUp() override { set_query_warning_policy("silent"); }
  void TearDown() override { set_query_warning_policy("stderr"); }
  testing::SocialGraph social;
  const DirGraph& g = social.graph;
};

TEST_F(Subqueries, UnionStatements) {
  EXPECT_EQ(run(g, "RETURN 1 AS x UNION RETURN 1 AS x").rows, (Table{{I(1)}}));
  EXPECT_EQ(run(g, "RETURN 1 AS x UNION ALL RETURN 1 AS x").rows, (Table{{I(1)}, {I(1)}}));
  // Duplicates are removed across the whole chain: the third branch's 1 is dropped although
  // another branch lies between it and the first.
  EXPECT_EQ(run(g, "RETURN 1 AS x UNION RETURN 2 AS x UNION RETURN 1 AS x UNION RETURN 3 AS x")
                .rows,
            (Table{{I(1)}, {I(2)}, {I(3)}}));
  // The result follows the left order 2, 3, not the right order 3, 2, and the repeated 2 appears
  // once.
  EXPECT_EQ(run(g, "UNWIND [1, 2, 2, 3] AS x RETURN x INTERSECT UNWIND [3, 2] AS x RETURN x").rows,
            (Table{{I(2)}, {I(3)}}));
  EXPECT_EQ(run(g, "UNWIND [1, 2, 1, 3] AS x RETURN x EXCEPT RETURN 3 AS x").rows,
            (Table{{I(1)}, {I(2)}}));
}

// Each incoming row is joined with every row its body run returns, in incoming order. In the
// second query x = 1 gives range(2, 1), which is empty, so that row vanishes; x = 2 gives one row
// and x = 3 gives two.
TEST_F(Subqueries, CallRunsTheBodyPerRowAndJoins) {
  QueryResult r =
      run(g, "UNWIND [1, 2] AS x CALL () { UNWIND ['a', 'b'] AS y RETURN y } RETURN x, y");
  EXPECT_EQ(r.rows, (Table{{I(1), S("a")}, {I(1), S("b")}, {I(2), S("a")}, {I(2), S("b")}}));
  // A body without rows removes the incoming row.
  r = run(g, "UNWIND [1, 2, 3] AS x CALL (x) { UNWIND range(2, x) AS y RETURN y } RETURN x, y");
  EXPECT_EQ(r.rows, (Table{{I(2), I(2)}, {I(3), I(2)}, {I(3), I(3)}}));
  // The imported variable stays bound past the body's WITH, so its WHERE can read it.
  r = run(g, "UNWIND [1, -1] AS a CALL (a) { WITH 1 AS y WHERE a > 0 RETURN y } RETURN a, y");
  EXPECT_EQ(r.rows, (Table{{I(1), I(1)}}));
  // Set operations inside a body run over the same seed.
  r = run(g,
          "UNWIND [1, 2] AS x CALL (x) { RETURN x * 10 AS y UNION RETURN x * 100 AS y } "
          "RETURN x, y");
  EXPECT_EQ(r.rows, (Table{{I(1), I(10)}, {I(1), I(100)}, {I(2), I(20)}, {I(2), I(200)}}));
  // With no incoming rows the output columns must still be known, including `one`, which only the
  // body defines.
  r = run(g, "UNWIND [] AS x CALL () { RETURN 1 AS one } RETURN x, one");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "one"}));
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(Subqueries, CallOverMatchedNodes) {
  // Carol has no outgoing KNOWS edge, so she is missing from the first result; Dave knows himself
  // and stays. ORDER BY fixes the row order for the comparison.
  QueryResult r = run(g,
                      "MATCH (p:Person) CALL (p) { MATCH (p)-[:KNOWS]->(f) RETURN f.name AS "
                      "friend } RETURN p.name AS name, friend ORDER BY name, friend");
  EXPECT_EQ(r.rows, (Table{{S("Alice"), S("Bob")},
                           {S("Alice"), S("Carol")},
                           {S("Bob"), S("Carol")},
                           {S("Dave"), S("Dave")}}));
  // An aggregate over no rows still gives a row: every person stays.
  r = run(g,
          "MATCH (p:Person) CALL (p) { MATCH (p)-[:KNOWS]->(f) RETURN count(f) AS c } "
          "RETURN p.name AS name, c ORDER BY name");
  EXPECT_EQ(r.rows, (Table{{S("Alice"), I(2)}, {S("Bob"), I(1)}, {S("Carol"), I(0)},
                           {S("Dave"), I(1)}}));
}

TEST_F(Subqueries, ImportAndColumnChecks) {
  ParamMap params;
  CypherExecutor exec(g, params);
  CypherQuery body = parse_query("RETURN 1 AS one");
  // Makes one outer row in which each given name is bound to 1, enough for the scope checks.
  auto rows_binding = [](std::vector<std::string> names) {
    RowSet rows;
    ResultRow row;
    for (auto& n : names) row.bind_value(n, Value::int64(1));
    rows.rows.push_back(std::move(row));
    return rows;
  };
  // Only `zed` is bound, so both `b` and `a` are missing. The error names `a` although `b` is
  // listed first.
  const SubqueryImport named{SubqueryImport::Named{{"zed", "b", "a"}}};
  EngineError e = test_support::engine_error([&] {
    execute_call_subquery_rows(exec, named, body, rows_binding({"zed"}), NameSet{"zed"});
  });
  // The first missing name in byte order is named.
  EXPECT_EQ(e.message(),
            "CALL { } subquery imports variable `a`, but `a` is not bound in the outer scope at "
            "the CALL");
  // A name clash is rejected even when nothing is imported, since the body's columns are joined
  // onto the outer row.
  const SubqueryImport none{SubqueryImport::Empty{}};
  e = test_support::engine_error([&] {
    execute_call_subquery_rows(exec, none, body, rows_binding({"one"}), NameSet{"one"});
  });
  EXPECT_EQ(e.message(),
            "CALL { } subquery returns a column `one` that already exists in the outer scope; "
            "rename the subquery's RETURN alias");
  // Without outer rows the call still reports the body's column, and `x` from the outer scope is
  // not added to that list.
  const SubqueryImport all{SubqueryImport::All{}};
  RowSet out = execute_call_subquery_rows(exec, all, body, RowSet{}, NameSet{"x"});
  EXPECT_EQ(out.columns, std::vector<std::string>{"one"});
  EXPECT_TRUE(out.rows.empty());
}

// Names are gathered over all rows and all four binding kinds: looking at the first row alone
// would miss `b` and `p`.
TEST(SubqueryHelpers, OuterScopeCollectsEveryRowsNames) {
  std::vector<ResultRow> rows(2);
  rows[0].bind_node("a", 1);
  rows[0].bind_edge("r", EdgeBinding{});
  rows[1].bind_value("b", Value::int64(1));
  rows[1].bind_path("p", PathBinding{});
  EXPECT_EQ(variables_bound_in_rows(rows), (NameSet{"a", "b", "p", "r"}));
}

TEST(SubqueryHelpers, SeedRowsAndImports) {
  ResultRow outer;
  outer.bind_node("n", 4);
  outer.bind_value("v", Value::int64(3));
  outer.bind_value("gone", Value::null());
  // The last argument lists the anchors. `free` and `missing` are both unbound in the outer row,
  // but only `free` is an anchor; `missing` simply reads as Null, like the stored Null in `gone`.
  ResultRow seed = build_call_seed_row(outer, {"n", "v", "gone", "free", "missing"}, {"free"});
  EXPECT_EQ(seed.node_binding("n"), 4u);
  EXPECT_EQ(*seed.projected_value("v"), Value::int64(3));
  EXPECT_TRUE(seed.projected_value("gone")->is_null());
  // An unbound anchor becomes a node binding that matches nothing.
  ASSERT_TRUE(seed.node_binding("free"));
  EXPECT_TRUE(seed.projected_value("missing")->is_null());

  CypherQuery q = parse_query(
      "MATCH (a)-[r]->(b) WITH a, b AS c, r RETURN 1 AS x UNION MATCH (d) RETURN 1 AS x");
  // With false, only the clauses before the UNION count, so `d` is left out. With true, the second
  // branch is searched too. `zz` occurs in no pattern and is dropped either way, and results come
  // in byte order.
  EXPECT_EQ(collect_anchored_imports(q.clauses, {"d", "b", "zz", "a"}, false),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collect_anchored_imports(q.clauses, {"d", "b", "zz", "a"}, true),
            (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(collect_anchored_imports(q.clauses, {}, true).empty());
  CypherQuery w = parse_query("WITH a, b AS c, r, a.x AS y RETURN 1 AS x");
  // Only plain, unrenamed variables are imports: `b AS c` and `a.x AS y` are skipped. The earlier
  // query gives none because its WITH comes after a MATCH and is not the leading clause.
  EXPECT_EQ(leading_with_imports(w.clauses), (std::vector<std::string>{"a", "r"}));
  EXPECT_TRUE(leading_with_imports(q.clauses).empty());
}

}  // namespace
}  // namespace tovlex::cypher::pipeline
