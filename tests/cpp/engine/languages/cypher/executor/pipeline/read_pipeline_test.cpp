// Whole read statements through the read-query runner: seeding, projection, ORDER BY, SKIP,
// LIMIT, UNWIND, windows, the row limit, PROFILE lines and the refusals of the read path.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/load_csv/load_csv_source.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "pipeline_test_support.h"

namespace tovlex::cypher {
namespace read_pipeline_test {

using pipeline_test::failure;
using pipeline_test::Limits;
using pipeline_test::run;

// Collects column `c` in row order, so comparisons check the order of the rows too. `at` throws on
// a row that is too short instead of reading past its end.
std::vector<Value> column(const QueryResult& r, std::size_t c) {
  std::vector<Value> out;
  for (const auto& row : r.rows) out.push_back(row.at(c));
  return out;
}

std::vector<Value> ints(std::initializer_list<std::int64_t> xs) {
  std::vector<Value> out;
  for (std::int64_t x : xs) out.push_back(Value::int64(x));
  return out;
}

// Shares a small graph and keeps truncation warnings off the test output. The warning policy is
// set by a free function and outlives the fixture object, so TearDown puts "stderr" back for
// whatever test runs next.
class ReadPipeline : public ::testing::Test {
 protected:
  void SetUp() override { set_query_warning_policy("silent"); }
  void TearDown() override { set_query_warning_policy("stderr"); }
  testing::SocialGraph social;
  const DirGraph& g = social.graph;
};

TEST_F(ReadPipeline, PlanWithoutClausesGivesAnEmptyTable) {
  // A default-constructed query has no clauses. The result must have neither columns nor rows, and
  // the optional parts (diagnostics, profile, stats) must stay unset.
  CypherQuery empty;
  CypherExecutor exec(g, ParamMap{});
  QueryResult r = execute_parsed_query(exec, empty);
  EXPECT_TRUE(r.columns.empty());
  EXPECT_TRUE(r.rows.empty());
  EXPECT_FALSE(r.diagnostics);
  EXPECT_FALSE(r.profile);
  EXPECT_FALSE(r.stats);
}

// A leading RETURN has no clause before it to supply rows. It is computed once over a single empty
// row; with no such row the result would be empty instead of one line of constants.
TEST_F(ReadPipeline, FirstReturnRunsOverOneSeedRow) {
  QueryResult r = run(g, "RETURN 1 AS x, 'a' AS y");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<Value>{Value::int64(1), Value::string("a")}));
  EXPECT_FALSE(r.diagnostics);
}

TEST_F(ReadPipeline, UnaliasedItemsAreNamedByTheirText) {
  QueryResult r = run(g, "UNWIND [1] AS x RETURN x, x + 1");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "x + 1"}));
  EXPECT_EQ(r.rows[0], ints({1, 2}));
}

TEST_F(ReadPipeline, OrderByIsStableAndSeesVariablesTheReturnDropped) {
  EXPECT_EQ(column(run(g, "UNWIND [3, 1, 2] AS x RETURN x ORDER BY x"), 0), ints({1, 2, 3}));
  EXPECT_EQ(column(run(g, "UNWIND [3, 1, 2] AS x RETURN x ORDER BY x DESC"), 0), ints({3, 2, 1}));
  // Equal keys keep their input order; the key `p` is not a column of the RETURN.
  QueryResult r = run(
      g, "UNWIND [[1, 'a'], [0, 'b'], [1, 'c'], [0, 'd']] AS p RETURN p[1] AS s ORDER BY p[0]");
  // The keys arrive as 1, 0, 1, 0. The zeros go first in input order (b, d), then the ones (a, c);
  // an unstable sort could swap either pair.
  EXPECT_EQ(column(r, 0), (std::vector<Value>{Value::string("b"), Value::string("d"),
                                              Value::string("a"), Value::string("c")}));
  // Sorting needs `p` after the projection, but it must not show up as an extra column.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"s"}));
}

// Null ranks above the numbers: last when ascending, first when descending. An explicit NULLS LAST
// overrides that and leaves the descending order of 2 and 1 as it is.
TEST_F(ReadPipeline, OrderByNullsFollowTheDirectionUnlessPlaced) {
  const std::vector<Value> asc{Value::int64(1), Value::int64(2), Value::null()};
  const std::vector<Value> desc{Value::null(), Value::int64(2), Value::int64(1)};
  EXPECT_EQ(column(run(g, "UNWIND [2, null, 1] AS x RETURN x ORDER BY x"), 0), asc);
  EXPECT_EQ(column(run(g, "UNWIND [2, null, 1] AS x RETURN x ORDER BY x DESC"), 0), desc);
  EXPECT_EQ(column(run(g, "UNWIND [2, null, 1] AS x RETURN x ORDER BY x DESC NULLS LAST"), 0),
            (std::vector<Value>{Value::int64(2), Value::int64(1), Value::null()}));
}

TEST_F(ReadPipeline, SkipAndLimit) {
  struct Case {
    const char* tail;
    std::vector<Value> expected;
  };
  // Over the rows 1 to 4, with $n = 3. Skipping exactly four rows or more than there are gives an
  // empty result, not an error, and a LIMIT above the row count keeps everything. SKIP 1 LIMIT 2
  // drops row 1 first and then keeps 2 and 3.
  const Case cases[] = {
      {"SKIP 0", ints({1, 2, 3, 4})},     {"SKIP 3", ints({4})},
      {"SKIP 4", {}},                     {"SKIP 9", {}},
      {"LIMIT 0", {}},                    {"LIMIT 2", ints({1, 2})},
      {"LIMIT 9", ints({1, 2, 3, 4})},    {"SKIP 1 LIMIT 2", ints({2, 3})},
      {"LIMIT $n", ints({1, 2, 3})},      {"SKIP $n", ints({4})},
  };
  ParamMap params;
  params.emplace("n", Value::int64(3));
  for (const Case& c : cases) {
    const std::string text = std::string("UNWIND [1, 2, 3, 4] AS x RETURN x ") + c.tail;
    QueryResult r = run(g, text, {}, params);
    EXPECT_EQ(column(r, 0), c.expected) << text;
    // The column stays even where no row is left.
    EXPECT_EQ(r.columns, (std::vector<std::string>{"x"})) << text;
  }
}

TEST_F(ReadPipeline, SkipAndLimitRefuseAnythingButANonNegativeInteger) {
  // Covers a negative number, a fraction, null, and text. Both '2' and the parameter holding "3"
  // are refused although they look like numbers: strings are not converted.
  for (const char* bad : {"-1", "1.5", "null", "'2'", "$s"}) {
    ParamMap params;
    params.emplace("s", Value::string("3"));
    EXPECT_EQ(failure(g, std::string("UNWIND [1] AS x RETURN x SKIP ") + bad, {}, params),
              "SKIP requires a non-negative integer")
        << bad;
    EXPECT_EQ(failure(g, std::string("UNWIND [1] AS x RETURN x LIMIT ") + bad, {}, params),
              "LIMIT requires a non-negative integer")
        << bad;
  }
}

TEST_F(ReadPipeline, UnwindValues) {
  // Null and the empty list make no rows, while a single value that is not a list makes one row.
  EXPECT_TRUE(run(g, "UNWIND null AS x RETURN x").rows.empty());
  EXPECT_TRUE(run(g, "UNWIND [] AS x RETURN x").rows.empty());
  EXPECT_EQ(column(run(g, "UNWIND 5 AS x RETURN x"), 0), ints({5}));
  // The second UNWIND reads `a` from its input row: a = 1 gives 1 and 10, then a = 2 gives 2 and
  // 20.
  EXPECT_EQ(column(run(g, "UNWIND [1, 2] AS a UNWIND [a, a * 10] AS b RETURN b"), 0),
            ints({1, 10, 2, 20}));
  // A text that looks like a list is read as one.
  ParamMap params;
  // The quoted comma does not split its element, the nested list stays the text "[2, 3]", and the
  // bare `word` becomes a string.
  params.emplace("t", Value::string("[1, \"a,b\", [2, 3], null, true, 2.5, word]"));
  EXPECT_EQ(column(run(g, "UNWIND $t AS x RETURN x", {}, params), 0),
            (std::vector<Value>{Value::int64(1), Value::string("a,b"), Value::string("[2, 3]"),
                                Value::null(), Value::boolean(true), Value::float64(2.5),
                                Value::string("word")}));
  // The text "[]" counts as an empty list and gives no rows, unlike "plain", which has no brackets
  // and comes back as one row.
  params.insert_or_assign("t", Value::string("[]"));
  EXPECT_TRUE(run(g, "UNWIND $t AS x RETURN x", {}, params).rows.empty());
  params.insert_or_assign("t", Value::string("plain"));
  EXPECT_EQ(column(run(g, "UNWIND $t AS x RETURN x", {}, params), 0),
            (std::vector<Value>{Value::string("plain")}));
}

TEST_F(ReadPipeline, UnwindBudgets) {
  Limits ten;
  ten.max_work_units = 10;
  ParamMap params;
  std::vector<Value> eleven(11, Value::int64(1));
  // Leaves out the last of the eleven elements, giving a list of exactly ten.
  params.emplace("ten", Value::list(std::vector<Value>(eleven.begin(), eleven.end() - 1)));
  params.emplace("eleven", Value::list(eleven));
  // The budget is inclusive: ten units against a limit of 10 pass, and eleven fail.
  EXPECT_EQ(failure(g, "UNWIND $ten AS x RETURN x", ten, params), "");
  EXPECT_EQ(failure(g, "UNWIND $eleven AS x RETURN x", ten, params),
            "Query produced 11 work units while executing UNWIND collection, exceeding the "
            "max_work_units budget of 10. Add a LIMIT clause or raise max_work_units.");
  // Rows add up over the input rows of one UNWIND: 3 + 3 + 3 + 3 > 10.
  EXPECT_EQ(failure(g, "UNWIND [1, 2, 3, 4] AS a UNWIND [1, 2, 3] AS b RETURN b", ten),
            "Query produced 12 rows while executing UNWIND, exceeding the max_work_units "
            "budget of 10. Add a LIMIT clause or raise max_work_units.");
}

TEST_F(ReadPipeline, DistinctAndHaving) {
  // The first occurrence of each value is kept, so the result is 2, 1, 3 and not sorted.
  EXPECT_EQ(column(run(g, "UNWIND [2, 1, 2, 1, 3] AS x RETURN DISTINCT x"), 0), ints({2, 1, 3}));
  // Int64 1 and Float64 1.0 are different values.
  EXPECT_EQ(run(g, "UNWIND [1, 1.0] AS x RETURN DISTINCT x").rows.size(), 2u);
  // HAVING may use the column alias or repeat the aggregate. The counts are three for 1, two for 2
  // and one for 3, so only the group of 3 is dropped; the others stay in order of first
  // appearance.
  for (const char* having : {"c > 1", "count(*) > 1"}) {
    QueryResult r = run(g, std::string("UNWIND [1, 2, 1, 3, 1, 2] AS x RETURN x, count(*) AS c "
                                       "HAVING ") + having);
    EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "c"}));
    EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{ints({1, 3}), ints({2, 2})})) << having;
  }
}

TEST_F(ReadPipeline, ReturnStarExpandsTheVisibleVariables) {
  QueryResult r = run(g, "UNWIND [1, 2] AS x UNWIND ['a'] AS y RETURN *");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.rows.size(), 2u);
  // An explicit item of the same name wins over the expansion.
  r = run(g, "UNWIND [1] AS x UNWIND [2] AS y RETURN *, 7 AS x");
  // The star leaves x out because the explicit item supplies it, so y comes first and x takes the
  // place of that item, with the value 7.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(r.rows[0], ints({2, 7}));
  // Over no rows nothing is known to expand.
  r = run(g, "UNWIND [] AS x RETURN *");
  // The names behind the star come from the rows, so without rows the column keeps the literal
  // name "*".
  EXPECT_EQ(r.columns, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(ReadPipeline, WindowFunctions) {
  // The two 10s take numbers 1 and 2 and share rank 1. For 20 that makes row_number 3, rank 3 (the
  // tie leaves a gap) and dense_rank 2 (no gap).
  QueryResult r = run(g,
                      "UNWIND [20, 10, 10] AS k RETURN k, row_number() OVER (ORDER BY k) AS n, "
                      "rank() OVER (ORDER BY k) AS r, dense_rank() OVER (ORDER BY k) AS d");
  // Rows stay where they are; each gets its place in the ordered window.
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{ints({20, 3, 3, 2}), ints({10, 1, 1, 1}),
                                                      ints({10, 2, 1, 1})}));
  // Equal keys everywhere: numbering in incoming order, one rank for all.
  r = run(g,
          "UNWIND ['b', 'a', 'c'] AS k RETURN row_number() OVER (ORDER BY 1) AS n, "
          "rank() OVER (ORDER BY 1) AS r");
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{ints({1, 1}), ints({2, 1}), ints({3, 1})}));
  // Partitions are told apart by value: Int64 1 and String '1' are different partitions.
  r = run(g, "UNWIND [1, '1', 1, '1', 2] AS p RETURN row_number() OVER (PARTITION BY p ORDER BY 1) AS n");
  // Int64 1 sits in rows one and three, String '1' in rows two and four, so each pair is numbered
  // 1, 2 on its own; the lone 2 starts again at 1.
  EXPECT_EQ(column(r, 0), ints({1, 1, 2, 2, 1}));
  // 1 and 1.0 sort together but do not tie.
  r = run(g, "UNWIND [1.0, 1] AS k RETURN rank() OVER (ORDER BY k) AS r");
  // The values compare equal for sorting, so 1.0 stays first. The second row still gets rank 2,
  // since sharing a rank needs equal values and not just an equal place in the order.
  EXPECT_EQ(column(r, 0), ints({1, 2}));
  r = run(g, "UNWIND [] AS k RETURN k, rank() OVER (ORDER BY k) AS r");
  // Window columns are named even when there is no row to compute them on.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"k", "r"}));
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(ReadPipeline, RowLimitCutsAndRecords) {
  Limits zero;
  // Zero is a real limit and differs from an unset one: no row is shown, yet the columns stay and
  // the five rows before the cut are still counted.
  zero.row_limit = 0;
  QueryResult r = run(g, "UNWIND range(1, 5) AS x RETURN x", zero);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x"}));
  ASSERT_TRUE(r.diagnostics);
  EXPECT_EQ(r.diagnostics->row_limit, 0u);
  EXPECT_EQ(r.diagnostics->total_rows, 5u);
  EXPECT_EQ(r.diagnostics->warnings,
            std::vector<std::string>{
                "Result truncated by row_limit: showing 0 of 5 rows. Raise row_limit, or add "
                "ORDER BY/LIMIT so the rows you keep are the ones you meant to keep."});

  Limits three;
  three.row_limit = 3;
  r = run(g, "UNWIND range(1, 5) AS x RETURN x", three);
  EXPECT_EQ(column(r, 0), ints({1, 2, 3}));
  EXPECT_EQ(r.diagnostics->total_rows, 5u);

  Limits exact;
  exact.row_limit = 5;
  r = run(g, "UNWIND range(1, 5) AS x RETURN x", exact);
  EXPECT_EQ(r.rows.size(), 5u);
  ASSERT_TRUE(r.diagnostics);
  // A limit equal to the row count cuts nothing. The limit is still recorded, but there is no
  // total and no warning.
  EXPECT_EQ(r.diagnostics->row_limit, 5u);
  EXPECT_FALSE(r.diagnostics->total_rows);
  EXPECT_TRUE(r.diagnostics->warnings.empty());
}

TEST_F(ReadPipeline, TruncationWarningIsPrintedUnderStderr) {
  // SetUp silenced the warnings, so the policy has to change before the statement runs.
  set_query_warning_policy("stderr");
  Limits one;
  one.row_limit = 1;
  ::testing::internal::CaptureStderr();
  // The returned table is ignored; only what the run prints while stderr is captured counts.
  run(g, "UNWIND [1, 2] AS x RETURN x", one);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: Result truncated by row_limit: showing 1 of 2 rows. Raise row_limit, or "
            "add ORDER BY/LIMIT so the rows you keep are the ones you meant to keep.\n");
}

TEST_F(ReadPipeline, ProfileListsEveryStep) {
  QueryResult r = run(g, "PROFILE UNWIND [3, 1, 2] AS x RETURN x ORDER BY x LIMIT 2");
  ASSERT_TRUE(r.profile);
  std::vector<std::string> labels;
  for (const ProfileRow& p : *r.profile) labels.push_back(p.clause);
  // The steps stay separate here, so entry 3 is the LIMIT: it receives the three sorted rows and
  // passes on two.
  EXPECT_EQ(labels, (std::vector<std::string>{"Unwind", "Return", "OrderBy", "Limit"}));
  // The UNWIND starts from the seed row.
  EXPECT_EQ((*r.profile)[0].rows_in, 1u);
  EXPECT_EQ((*r.profile)[0].rows_out, 3u);
  EXPECT_EQ((*r.profile)[3].rows_in, 3u);
  EXPECT_EQ((*r.profile)[3].rows_out, 2u);
  // Without the PROFILE prefix no profile is attached.
  EXPECT_FALSE(run(g, "UNWIND [1] AS x RETURN x").profile);
  // A failing PROFILE query gives only its error.
  EXPECT_EQ(failure(g, "PROFILE UNWIND [1] AS x RETURN x LIMIT -1"),
            "LIMIT requires a non-negative integer");
}

TEST_F(ReadPipeline, FinishReturnsAnEmptyTable) {
  // FINISH drops the three incoming rows and the variable x, leaving no columns either.
  QueryResult r = run(g, "UNWIND [1, 2, 3] AS x FINISH");
  EXPECT_TRUE(r.columns.empty());
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(ReadPipeline, StatementWithoutProjectionShowsItsVariables) {
  QueryResult r = run(g, "UNWIND [2, 1] AS b UNWIND ['x'] AS a");
  // The columns are ordered by name, not by binding: `b` is bound first but `a` is shown first.
  // The rows keep the order of the UNWIND over `b`.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{{Value::string("x"), Value::int64(2)},
                                                      {Value::string("x"), Value::int64(1)}}));
}

TEST_F(ReadPipeline, ReadPathRefusesWrites) {
  for (const char* text : {"CREATE (n:Person {name: 'Eve'})", "CREATE INDEX FOR (n:Person) ON (n.name)"}) {
    EXPECT_EQ(failure(g, text), "Mutation clauses cannot be executed in read-only mode") << text;
  }
  // The graph still has its six nodes, so the refused CREATE added nothing.
  EXPECT_EQ(g.node_total(), 6u);
  // A leading read clause does not make the statement acceptable; the SET after it is refused with
  // the same message.
  EXPECT_EQ(failure(g, "UNWIND [1] AS x SET x.a = 1"),
            "Mutation clauses cannot be executed in read-only mode");
}

TEST_F(ReadPipeline, UnbuiltClauseKindsFailWithAClearError) {
  CypherExecutor exec(g, ParamMap{});
  // Runs one clause on its own over an empty row set and gives its error message, or "" if it
  // succeeds.
  auto message = [&](const Clause& c) {
    try {
      execute_clause(exec, c, RowSet{});
    } catch (const EngineError& e) {
      return e.message();
    }
    return std::string();
  };
  // A fused clause without its pattern is refused with its own message, not run.
  EXPECT_EQ(message(Clause::FusedMatchReturnAggregate{}),
            "FusedMatchReturnAggregate: expected node pattern");
  // A fresh executor grants no file access: LOAD CSV runs, and is refused by that.
  EXPECT_EQ(failure(g, "LOAD CSV FROM 'file.csv' AS row RETURN row"),
            load_csv_disabled_message());
}

TEST_F(ReadPipeline, LoadCsvNeverRunsThroughTheDispatcher) {
  CypherQuery q = parse_query("LOAD CSV FROM 'file.csv' AS row RETURN row");
  CypherExecutor exec(g, ParamMap{});
  const std::string text =
      "internal error: LOAD CSV reached the clause dispatcher instead of its batch driver. "
      "Please report this query.";
  // Checks the expected text itself, which is joined from two literals, before it is compared with
  // the error.
  EXPECT_EQ(text.size(), 109u);
  try {
    execute_clause(exec, q.clauses.front(), RowSet{});
    // Without this line the test would pass when nothing is thrown, since the comparison sits in
    // the handler.
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), text);
  }
}

TEST_F(ReadPipeline, MatchFindingNothingSkipsTheNextMatch) {
  QueryResult r = run(g, "PROFILE MATCH (a:Nobody) MATCH (b:Person) RETURN b.name AS name");
  EXPECT_TRUE(r.rows.empty());
  ASSERT_TRUE(r.profile);
  // The skipped MATCH still gets its profile entry, so there are three entries and not two.
  ASSERT_EQ(r.profile->size(), 3u);
  EXPECT_EQ((*r.profile)[1], (ProfileRow{"Match :Person", 0, 0, 0}));
}

TEST_F(ReadPipeline, WhereAfterAFirstMatchIsFused) {
  QueryResult r =
      run(g, "PROFILE MATCH (n:Person) WHERE n.age > 26 RETURN n.name AS name ORDER BY name");
  // Dave has no age, so the comparison does not hold for him and he is left out.
  EXPECT_EQ(column(r, 0), (std::vector<Value>{Value::string("Alice"), Value::string("Carol")}));
  ASSERT_TRUE(r.profile);
  EXPECT_EQ((*r.profile)[0].clause, "Match :Person + Where (fused)");
  // The row count of the fused step is taken after the filter: two persons, not everyone the
  // pattern finds. Return follows directly as entry 1, with no Where step between.
  EXPECT_EQ((*r.profile)[0].rows_out, 2u);
  EXPECT_EQ((*r.profile)[1].clause, "Return");
  // A second MATCH has input rows: a WHERE that cannot fail is judged on each row it makes.
  r = run(g, "PROFILE MATCH (a:Company) MATCH (b:Person) WHERE b.age > 26 RETURN b.name AS n");
  std::vector<std::string> labels;
  for (const ProfileRow& p : *r.profile) labels.push_back(p.clause);
  EXPECT_EQ(labels, (std::vector<std::string>{"Match :Company", "Match :Person + Where (fused)",
                                              "Return"}));
  // Two companies times the two persons older than 26 gives four rows.
  EXPECT_EQ(r.rows.size(), 4u);
  // One that may fail stays a step of its own, after the rows are made.
  r = run(g, "PROFILE MATCH (a:Company) MATCH (b:Person) WHERE 10 / b.age > 0 RETURN b.name AS n");
  labels.clear();
  for (const ProfileRow& p : *r.profile) labels.push_back(p.clause);
  // The division by b.age can fail, so the filter keeps its own Where entry after the Match.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Match :Company", "Match :Person", "Where", "Return"}));
}

TEST_F(ReadPipeline, NodeVariablesWithoutProjectionShowTitles) {
  QueryResult r = run(g, "MATCH (c:Company)");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"c"}));
  // A node that is left as a bare variable is shown by its title, as a plain string.
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{{Value::string("Acme")},
                                                      {Value::string("Globex")}}));
}

}  // namespace
}  // namespace tovlex::cypher
