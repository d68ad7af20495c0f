// A timeout, a cancel or an exhausted work budget met inside an evaluation that reads failures
// as null or false (sort keys, group keys, window keys, EXISTS conditions, graph function
// arguments) ends the statement with that failure; a value failure there still gives null or
// false and the statement goes on.
//
// The statements put a costly, row-dependent list into the place under test, in the last clause,
// so that no later clause check could report a limit the place had swallowed. The budget trips
// on the list's collection items; the deadline and the cancel flag trip while the lists are
// built (the clauses before the place take a fraction of the time allowed).
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aggregation/fake_aggregation_context.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/executor/aggregation/materialized.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/match_clause/exists_subquery.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

enum class Trip { Deadline, Cancel, Budget, ValueError };

const char* trip_name(Trip t) {
  switch (t) {
    case Trip::Deadline: return "deadline";
    case Trip::Cancel: return "cancel";
    case Trip::Budget: return "budget";
    case Trip::ValueError: return "value error";
  }
  return "";
}

// How long a run may go before the deadline passes or the flag is raised.
constexpr int kTripMs = 150;
constexpr std::uint64_t kBudget = 100;

// The expression under test: a list built from the row's x. Each evaluation materialises $n + 1
// items; the value error divides by zero instead.
std::string costly_list(Trip trip) {
  return trip == Trip::ValueError ? "[x / (x - x)]" : "range(x, $n + x)";
}

ParamMap trip_params(Trip trip) {
  ParamMap params;
  // Under the budget of 100: three rows, the second of which passes the budget. Against the
  // clock: many rows of large lists, seconds of work if nothing stops it.
  const bool budget = trip == Trip::Budget || trip == Trip::ValueError;
  params.emplace("rows", Value::int64(budget ? 3 : 1000));
  params.emplace("n", Value::int64(budget ? 50 : 200000));
  return params;
}

// Sets the trip on `exec`, runs `body`, and gives the message of the failure ("" on success).
std::string with_trip(CypherExecutor& exec, Trip trip, const std::function<void()>& body) {
  // The runs that are not about the budget get one too large to reach: without one, the safety
  // ceiling on collection items would end the timed runs first, and a value error must be the
  // error whatever the rows a join makes before it.
  exec.budget = std::make_shared<WorkBudget>(trip == Trip::Budget ? kBudget : std::uint64_t{1} << 50);
  std::thread raiser;
  if (trip == Trip::Deadline) exec.deadline = Deadline::after_ms(kTripMs);
  if (trip == Trip::Cancel) {
    exec.cancel = CancelFlag();
    raiser = std::thread([flag = *exec.cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTripMs));
      flag.cancel();
    });
  }
  std::string failure;
  try {
    body();
  } catch (const EngineError& e) {
    failure = e.message();
  }
  if (raiser.joinable()) raiser.join();
  return failure;
}

// `value_error_fails`: a value error fails the statement there (a sort key), rather than being
// taken as null.
void expect_trip_failure(Trip trip, const std::string& failure, bool value_error_fails) {
  switch (trip) {
    case Trip::Deadline:
      EXPECT_EQ(failure.rfind(kQueryTimedOutText, 0), 0u) << failure;
      break;
    case Trip::Cancel:
      EXPECT_EQ(failure, kQueryCancelledText);
      break;
    case Trip::Budget:
      EXPECT_NE(failure.find("exceeding the max_work_units budget of 100"), std::string::npos)
          << failure;
      break;
    case Trip::ValueError:
      if (value_error_fails) {
        EXPECT_EQ(failure, "Integer division by zero");
      } else {
        EXPECT_EQ(failure, "");
      }
      break;
  }
}

class LimitErrors : public ::testing::Test {
 protected:
  void SetUp() override { set_query_warning_policy("silent"); }
  void TearDown() override { set_query_warning_policy("stderr"); }

  // Plans `text` with the optimizer (so the fused top-k takes its shape), then runs it with the
  // trip; `fused` tells whether the plan must hold a FusedOrderByTopK.
  std::string statement(const std::string& text, Trip trip, bool fused) {
    const ParamMap params = trip_params(trip);
    DirGraphPlanningView view(social.graph);
    PlanOptions options;
    options.params = params;
    options.streaming = true;
    PreparedQuery prepared = plan_cache_get_or_plan(view, text, options);
    bool has_fused = false;
    for (const Clause& c : prepared.plan->clauses)
      has_fused = has_fused || c.is<Clause::FusedOrderByTopK>();
    EXPECT_EQ(has_fused, fused);
    CypherExecutor exec(social.graph, prepared.params.empty() ? params : prepared.params);
    exec.streaming = true;
    return with_trip(exec, trip, [&] { execute_parsed_query(exec, *prepared.plan); });
  }

  tovlex::testing::SocialGraph social;
};

struct Place {
  const char* name;
  // {L} stands for the costly list.
  const char* text;
  bool fused = false;
  bool value_error_fails = false;
};

std::string fill(std::string text, const std::string& list) {
  const std::string mark = "{L}";
  std::size_t at = 0;
  while ((at = text.find(mark, at)) != std::string::npos) {
    text.replace(at, mark.size(), list);
    at += list.size();
  }
  return text;
}

TEST_F(LimitErrors, EveryPlaceLetsTheLimitEndTheStatement) {
  const std::vector<Place> places = {
      {"ORDER BY sort keys", "UNWIND range(1, $rows) AS x RETURN x ORDER BY {L}", false, true},
      {"ORDER BY ... LIMIT after a streamed aggregation",
       "UNWIND range(1, $rows) AS x RETURN x, count(*) AS c ORDER BY {L} LIMIT 2", false, true},
      {"fused ORDER BY ... LIMIT", "UNWIND range(1, $rows) AS x RETURN x ORDER BY {L} LIMIT 2",
       true, true},
      {"window ORDER BY keys", "UNWIND range(1, $rows) AS x RETURN x, rank() OVER (ORDER BY {L}) AS r",
       false, true},
      {"window PARTITION BY keys",
       "UNWIND range(1, $rows) AS x RETURN x, row_number() OVER (PARTITION BY {L} ORDER BY x) AS r",
       false, true},
      // One outer row whose EXISTS joins many rows, none of which passes: a later outer row
      // would meet the limit again in the EXISTS pattern match itself. A value error in the
      // condition fails the statement too.
      {"EXISTS condition",
       "UNWIND [1] AS x RETURN x, EXISTS { MATCH (a), (b), (c), (d) WHERE size({L}) < 0 } AS e", false,
       true},
      {"graph function argument", "UNWIND range(1, $rows) AS x RETURN x, labels({L}) AS l"},
      {"graph function node argument", "UNWIND range(1, $rows) AS x RETURN x, degree({L}) AS d"},
  };
  for (const Place& place : places) {
    for (Trip trip : {Trip::Deadline, Trip::Cancel, Trip::Budget, Trip::ValueError}) {
      SCOPED_TRACE(std::string(place.name) + ", " + trip_name(trip));
      expect_trip_failure(trip, statement(fill(place.text, costly_list(trip)), trip, place.fused),
                          place.value_error_fails);
    }
  }
}

// The row filter of the fused match paths, called directly.
TEST_F(LimitErrors, RowFilterLetsTheLimitThrough) {
  for (Trip trip : {Trip::Deadline, Trip::Cancel, Trip::Budget, Trip::ValueError}) {
    SCOPED_TRACE(trip_name(trip));
    const ParamMap params = trip_params(trip);
    CypherQuery q = parse_query(
        fill("UNWIND [1] AS x WITH x WHERE size({L}) > 0 RETURN x", costly_list(trip)));
    const Predicate pred = q.clauses.at(1).as<Clause::With>()->clause.where_clause->predicate;
    std::vector<ResultRow> rows(static_cast<std::size_t>(params.at("rows").as_int64()));
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i].bind_value("x", Value::int64(static_cast<std::int64_t>(i) + 1));
    CypherExecutor exec(social.graph, params);
    std::optional<std::string> remembered;
    const std::string failure =
        with_trip(exec, trip, [&] { remembered = filter_rows(exec, rows, pred); });
    expect_trip_failure(trip, failure, false);
    if (trip == Trip::ValueError) {
      EXPECT_EQ(remembered, std::nullopt);
      EXPECT_TRUE(rows.empty());
    }
  }
}

// Grouping by a property of a bound node reads the property once per node after the rows are
// grouped; a read that fails with a value error is a Null key, one that meets a limit ends the
// aggregation.
TEST(LimitErrorsInGroupKeys, NodePropertyKeys) {
  using namespace tovlex::cypher::testing;
  const std::vector<std::pair<Trip, std::optional<EngineError>>> cases = {
      {Trip::Deadline, EngineError::cypher_execution(std::string(kQueryTimedOutHintText))},
      {Trip::Cancel, EngineError::cypher_execution(std::string(kQueryCancelledText))},
      {Trip::Budget, EngineError::cypher_execution(work_budget_consumed_message(
                         101, kUnitCollectionItems, "range()", kBudget))},
      {Trip::ValueError, std::nullopt},
  };
  for (const auto& [trip, error] : cases) {
    SCOPED_TRACE(trip_name(trip));
    FakeAggregationContext ctx;
    ctx.node_props[{1, "city"}] = Value::string("Oslo");
    ctx.node_props[{2, "city"}] = Value::string(error ? "failing read" : "unreadable");
    ctx.read_failure = error;
    RowSet rows;
    for (std::uint32_t n : {1u, 2u, 1u}) {
      ResultRow row;
      row.bind_node("n", n);
      rows.rows.push_back(std::move(row));
    }
    ReturnClause clause;
    clause.items = {item(prop("n", "city"), "city"), item(fn("count", {star()}), "c")};
    std::string failure;
    RowSet out;
    try {
      out = materialized_aggregation(ctx, clause, std::move(rows));
    } catch (const EngineError& e) {
      failure = e.message();
    }
    expect_trip_failure(trip, failure, false);
    if (trip == Trip::ValueError) {
      ASSERT_EQ(out.rows.size(), 2u);
      EXPECT_EQ(*out.rows[1].projected_value("city"), Value::null());
    }
  }
}

}  // namespace
}  // namespace tovlex::cypher
