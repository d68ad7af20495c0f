// Planning reads the statement's deadline and cancel flag: between its steps, before each
// optimizer pass and in the passes' clause loops.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/util/error.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

std::string limits_test_statement(std::size_t clauses) {
  std::string q = "MATCH (a)";
  for (std::size_t i = 0; i < clauses; ++i) q += " MATCH (a)";
  return q + " RETURN count(*) AS x";
}

ErrorKind limits_test_planning_kind(PlanCache& cache, const PlanningGraphView& g, const std::string& text,
                           const PlanOptions& options) {
  try {
    cache.get_or_plan(g, text, options);
  } catch (const EngineError& e) {
    return e.kind();
  }
  return ErrorKind::Internal;  // planned: no limit stopped it
}

TEST(PlanningLimitsTest, ASetCancelFlagStopsPlanningAndNothingIsCached) {
  PlanCache cache;
  FakePlanningGraph g;
  const CancelFlag cancel;
  cancel.cancel();
  PlanOptions options;
  options.limits.cancel = &cancel;
  EXPECT_EQ(limits_test_planning_kind(cache, g, limits_test_statement(50), options), ErrorKind::Cancelled);
  EXPECT_EQ(cache.size(), 0u);
  // The same text plans once the flag is clear.
  cancel.reset();
  EXPECT_NO_THROW(cache.get_or_plan(g, limits_test_statement(50), options));
}

TEST(PlanningLimitsTest, APassedDeadlineStopsPlanningWithTheTimeout) {
  PlanCache cache;
  FakePlanningGraph g;
  const auto now = Deadline::Clock::now();
  PlanOptions options;
  options.limits.deadline = Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1));
  EXPECT_EQ(limits_test_planning_kind(cache, g, limits_test_statement(50), options), ErrorKind::CypherTimeout);
  EXPECT_EQ(cache.size(), 0u);
}

// A pass that sets the flag, as a cancel arriving while the planner works would.
const CancelFlag* limits_test_flag = nullptr;
std::vector<std::string>* limits_test_passes_run = nullptr;
void limits_test_cancelling_pass(CypherQuery&, const PassContext&) {
  limits_test_passes_run->push_back("cancelling");
  limits_test_flag->cancel();
}
void limits_test_later_pass(CypherQuery&, const PassContext&) { limits_test_passes_run->push_back("later"); }

TEST(PlanningLimitsTest, TheRunnerLooksAtTheFlagBeforeEveryPass) {
  const CancelFlag cancel;
  std::vector<std::string> ran;
  limits_test_flag = &cancel;
  limits_test_passes_run = &ran;
  const std::vector<OptimizerPassEntry> table = {{"cancelling", limits_test_cancelling_pass}, {"later", limits_test_later_pass}};
  FakePlanningGraph g;
  const ParamMap params;
  CypherQuery q = parse_query(limits_test_statement(3));
  const PlanningLimits limits{Deadline(), &cancel};
  try {
    run_optimizer_pass_table(table, q, g, params, empty_name_set(), empty_name_set(), empty_name_set(), limits);
    ADD_FAILURE() << "planning went on past the cancel";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  }
  EXPECT_EQ(ran, std::vector<std::string>{"cancelling"});
}

// The passes read the limits in their loops over the clauses: a pass of the table that runs
// after the flag is set mid-statement stops within a few clauses.
TEST(PlanningLimitsTest, APassLoopOverTheClausesStopsAtTheFlag) {
  const CancelFlag cancel;
  cancel.cancel();
  FakePlanningGraph g;
  const ParamMap params;
  CypherQuery q = parse_query(limits_test_statement(200));
  const PlanningLimits limits{Deadline(), &cancel};
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set(), limits};
  // The pass that folds WITHs judges each WITH of a chain of them.
  std::string with_chain = "MATCH (a)";
  for (int i = 0; i < 200; ++i) with_chain += " WITH a AS a";
  const CypherQuery withs = parse_query(with_chain + " RETURN a");
  for (const OptimizerPassEntry& pass : optimizer_passes()) {
    if (pass.name != "optimize_pattern_start_node" && pass.name != "reorder_match_patterns" &&
        pass.name != "weigh_count_only_parts" && pass.name != "keep_first_match_per_key" &&
        pass.name != "fold_pass_through_with") {
      continue;
    }
    CypherQuery copy = pass.name == "fold_pass_through_with" ? withs : q;
    try {
      pass.run(copy, ctx);
      ADD_FAILURE() << pass.name << " went on past the cancel";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << pass.name;
    }
  }
}


// Every pass that walks the clauses looks at the flag as it goes, over the statement shapes
// that make it walk them all: a chain of UNWINDs of collected lists, of MATCHes each checked by
// its WHERE, of MATCHes followed by WITH ... WHERE, and a plain chain of MATCHes.
TEST(PlanningLimitsTest, EveryPassThatWalksTheClausesStopsAtTheFlag) {
  const CancelFlag cancel;
  cancel.cancel();
  FakePlanningGraph g;
  const ParamMap params;
  const PlanningLimits limits{Deadline(), &cancel};
  const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set(), limits};
  std::string collects = "UNWIND [1, 2] AS x0";
  std::string checked = "MATCH (a:A)";
  std::string hoisted = "MATCH (a:A)";
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    const std::string next = std::to_string(i + 1);
    collects += " WITH collect(x" + n + ") AS l" + next + " UNWIND l" + next + " AS x" + next;
    checked += " MATCH (b" + n + ":A) WHERE b" + n + ".id = a.id";
    hoisted += " MATCH (b" + n + ":A) WITH a, b" + n + " WHERE b" + n + ".id = a.id";
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"narrow_unwind_source", collects + " RETURN count(*) AS x"},
      {"check_where_conjuncts_early", checked + " RETURN count(*) AS x"},
      {"hoist_with_where", hoisted + " RETURN count(*) AS x"},
      {"fold_or_to_in", checked + " RETURN count(*) AS x"},
      {"split_negated_or", checked + " RETURN count(*) AS x"},
      {"anchor_element_id", checked + " RETURN count(*) AS x"},
      {"lower_fixed_var_length_hops", limits_test_statement(100)},
      {"rewrite_count_bound_var_to_star", limits_test_statement(100)},
      {"extract_pushable_rel_predicates", checked + " RETURN count(*) AS x"},
      {"push_distinct_into_match", limits_test_statement(100)},
      {"reorder_match_clauses", limits_test_statement(100)},
      {"reorder_cyclic_pattern_edges", limits_test_statement(100)},
      {"fuse_spatial_join", limits_test_statement(100)},
      {"mark_fast_var_length_paths", limits_test_statement(100)},
      {"mark_disjoint_fixed_trails", limits_test_statement(100)},
      {"mark_skip_target_type_check", limits_test_statement(100)},
  };
  for (const auto& [name, text] : cases) {
    const OptimizerPassEntry* pass = nullptr;
    for (const OptimizerPassEntry& p : optimizer_passes()) {
      if (p.name == name) pass = &p;
    }
    ASSERT_NE(pass, nullptr) << name;
    CypherQuery q = parse_query(text);
    try {
      pass->run(q, ctx);
      ADD_FAILURE() << name << " went on past the cancel";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << name;
    }
  }
}

// Long statements of the shapes the passes walk: chains of MATCH clauses, of MATCHes each checked
// by a WHERE, of WITH ... WHERE, of WITHs that pass or count rows, of UNWINDs of collected lists,
// of OPTIONAL MATCHes, of UNION parts, and writes after reads.
std::vector<std::string> long_statement_shapes(int n) {
  std::string collects = "UNWIND [1, 2] AS x0";
  std::string checked = "MATCH (a:A)";
  std::string hoisted = "MATCH (a:A)";
  std::string passed = "MATCH (a:A)-[r:R]->(b:B)";
  std::string counted = "MATCH (a:A)";
  std::string optional = "MATCH (a:A)";
  std::string unions = "MATCH (a:A) RETURN a.id AS x";
  std::string writes = "MATCH (a:A)";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    const std::string next = std::to_string(i + 1);
    collects += " WITH collect(x" + k + ") AS l" + next + " UNWIND l" + next + " AS x" + next;
    checked += " MATCH (b" + k + ":A)-[:R]->(c" + k + ":B) WHERE b" + k + ".id = a.id OR c" + k +
               ".id = 1";
    hoisted += " MATCH (b" + k + ":A) WITH a, b" + k + " WHERE b" + k + ".id = a.id";
    passed += " WITH a, b, r, b.x AS y" + k;
    counted += " WITH a, count(*) AS c" + k;
    optional += " OPTIONAL MATCH (a)-[:R]->(o" + k + ":B) WHERE o" + k + ".v > " + k;
    unions += " UNION ALL MATCH (a:A)-[:R]->(b:B) RETURN count(b) AS x";
    writes += " MATCH (a)-[:R*0..2]->(d" + k + ":B) SET d" + k + ".v = " + k;
  }
  return {limits_test_statement(static_cast<std::size_t>(n)),
          collects + " RETURN count(*) AS x",
          checked + " RETURN count(*) AS x",
          hoisted + " RETURN count(*) AS x",
          passed + " RETURN count(*) AS x",
          counted + " RETURN a.id AS id ORDER BY id LIMIT 3",
          optional + " RETURN a, count(*) AS x",
          unions,
          writes + " RETURN count(*) AS x"};
}

// Every pass of the planner's table (whatever passes it holds) stops at a set cancel flag and at
// a passed deadline, or leaves the statement as it was: a pass that works on a long statement
// reads the limits as it goes.
TEST(PlanningLimitsTest, EveryPassOfTheTableStopsAtTheLimitsOrChangesNothing) {
  const CancelFlag cancel;
  cancel.cancel();
  const auto now = Deadline::Clock::now();
  const PlanningLimits cancelled{Deadline(), &cancel};
  const PlanningLimits late{Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1)),
                            nullptr};
  FakePlanningGraph g;
  const ParamMap params;
  const std::vector<std::string> shapes = long_statement_shapes(60);
  for (const OptimizerPassEntry& pass : optimizer_passes()) {
    for (const std::string& text : shapes) {
      for (const PlanningLimits* limits : {&cancelled, &late}) {
        const PassContext ctx{g, params, empty_name_set(), empty_name_set(), empty_name_set(), *limits};
        const CypherQuery written = parse_query(text);
        CypherQuery q = written;
        try {
          pass.run(q, ctx);
        } catch (const EngineError& e) {
          EXPECT_EQ(e.kind(), limits == &late ? ErrorKind::CypherTimeout : ErrorKind::Cancelled)
              << pass.name;
          continue;
        }
        EXPECT_EQ(debug_text(q.clauses), debug_text(written.clauses))
            << pass.name << " changed the statement past its limits: " << text.substr(0, 80);
      }
    }
  }
}

// Whether a clause writes is asked of each clause once per clause list, never of the last one
// (the UNION part that holds every later part): the questions a chain of parts asks grow with
// its length, not with its square. Counted by the procedure question each part's CALL asks.
TEST(PlanningLimitsTest, AChainOfUnionPartsAsksWhetherEachWritesAFewTimes) {
  std::size_t asked = 0;
  PlanningServices services;
  services.procedure_mutates = [&](std::string_view) {
    ++asked;
    return false;
  };
  const ScopedPlanningServices scoped(std::move(services));
  FakePlanningGraph g;
  const ParamMap params;
  for (const std::size_t parts : {std::size_t{50}, std::size_t{400}}) {
    std::string text = "CALL db.labels() YIELD label RETURN label";
    for (std::size_t i = 1; i < parts; ++i) text += " UNION ALL CALL db.labels() YIELD label RETURN label";
    CypherQuery q = parse_query(text);
    asked = 0;
    run_all_optimizer_passes(q, g, params);
    EXPECT_LE(asked, 4 * parts) << parts << " parts";
  }
}

}  // namespace
}  // namespace tovlex::cypher
