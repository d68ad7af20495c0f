/*
 * Checks the table of optimizer passes, the runner that walks it, and two steps next to it:
 * constant folding and the collection of embedding texts. The runner tests swap the real table for
 * small ones whose passes have a known effect, so that the order run, the clause count and the
 * EXPLAIN tags can be predicted. Some of these passes log to the global g_ran, which the run
 * helper clears before each use and copies into its result. The service tests install their own
 * callbacks through ScopedPlanningServices before they call the code that uses them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/util/error.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// The name list and the table must agree index by index. Adding, removing or moving a pass means
// updating the counts and the pinned positions here.
TEST(OptimizerPassesTest, NameListMatchesTheTable) {
  const std::vector<std::string> names = cypher_pass_names();
  ASSERT_EQ(names.size(), 45u);
  ASSERT_EQ(optimizer_passes().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], optimizer_passes()[i].name);
    EXPECT_NE(optimizer_passes()[i].run, nullptr);
  }
  // Passes are disabled by name, so a repeated name would switch off two rows at once.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 45u) << "names repeat";
  EXPECT_EQ(names.front(), "optimize_nested_queries");
  EXPECT_EQ(names.back(), "mark_skip_target_type_check");
  EXPECT_EQ(names[4], "push_where_into_match.1");
  EXPECT_EQ(names[5], "fold_or_to_in");
  EXPECT_EQ(names[6], "push_where_into_match.2");
  EXPECT_EQ(names[7], "split_negated_or");
  EXPECT_EQ(names[25], "push_distinct_into_match");
  // Rows 5 and 7 run one operation.
  EXPECT_EQ(optimizer_passes()[4].run, optimizer_passes()[6].run);
  // Guards against a fusion name that is misspelled or was renamed in the table only.
  for (auto fusion : kFusionPassNames) {
    EXPECT_NE(std::find(names.begin(), names.end(), fusion), names.end()) << fusion;
  }
}

TEST(OptimizerPassesTest, DisabledSetFromCallerOptions) {
  // No set at all is returned when the caller asks for nothing, which differs from the full set of
  // 45 that the flag gives.
  EXPECT_FALSE(disabled_pass_set(false, std::nullopt));
  EXPECT_EQ(disabled_pass_set(true, std::nullopt)->size(), 45u);
  EXPECT_EQ(*disabled_pass_set(false, std::vector<std::string>{"fold_or_to_in"}),
            NameSet{"fold_or_to_in"});
  try {
    // Names are matched with their case, and one unknown name rejects the list even though the
    // first is valid. FAIL is reached only if nothing was thrown.
    disabled_pass_set(false, std::vector<std::string>{"fold_or_to_in", "Fold_Or_To_In"});
    FAIL() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "Unknown optimizer pass: Fold_Or_To_In. See `tovlex.cypher_pass_names()` for valid "
              "names.");
  }
}

// Test passes: each appends a marker clause, "noop" does nothing, "rebuild" replaces the clause
// list with an equal copy.
std::vector<std::string> g_ran;

void append_finish(CypherQuery& q, const PassContext&) {
  g_ran.push_back("append");
  q.clauses.push_back(Clause::Finish{});
}
void noop(CypherQuery&, const PassContext&) { g_ran.push_back("noop"); }
void rebuild(CypherQuery& q, const PassContext&) {
  g_ran.push_back("rebuild");
  // The clauses end up in new storage but with equal content, so a change check that went by
  // address instead of by value would wrongly tag this pass.
  std::vector<Clause> copy = q.clauses;
  q.clauses = std::move(copy);
}

// Both "first" rows log "append", so a test tells them apart by position in the log.
const OptimizerPassEntry kTestTable[] = {
    {"first.1", append_finish}, {"noop", noop}, {"rebuild", rebuild}, {"first.2", append_finish}};

struct RunResult {
  std::vector<std::string> ran;
  std::vector<std::string> tags;
  std::size_t clauses = 0;
};

RunResult run(const std::string& text, const NameSet& disabled) {
  g_ran.clear();
  FakePlanningGraph g;
  CypherQuery q = parse_query(text);
  // A leftover tag from an earlier run; the runner has to clear it with or without EXPLAIN.
  q.optimizer_tags = {"stale"};
  const ParamMap params;
  run_optimizer_pass_table(kTestTable, q, g, params, disabled, empty_name_set(), empty_name_set());
  return {g_ran, q.optimizer_tags, q.clauses.size()};
}

TEST(OptimizerPassesTest, RunnerSkipsDisabledNamesExactly) {
  // "First.2" and "unknown_pass" match no row and are ignored here without an error, unlike in
  // disabled_pass_set. Only first.1 is skipped, so one append takes the two clauses to three.
  RunResult r = run("MATCH (n) RETURN n", {"first.1", "First.2", "unknown_pass"});
  EXPECT_EQ(r.ran, (std::vector<std::string>{"noop", "rebuild", "append"}));
  EXPECT_EQ(r.clauses, 3u);
  r = run("MATCH (n) RETURN n", {"first.2"});
  EXPECT_EQ(r.ran, (std::vector<std::string>{"append", "noop", "rebuild"}));
  r = run("MATCH (n) RETURN n", {"first.1", "noop", "rebuild", "first.2"});
  EXPECT_TRUE(r.ran.empty());
  EXPECT_EQ(r.clauses, 2u);
}

TEST(OptimizerPassesTest, ExplainTagsOnlyPassesThatChangedThePlan) {
  RunResult r = run("EXPLAIN MATCH (n) RETURN n", {});
  EXPECT_EQ(r.tags, (std::vector<std::string>{"first.1", "first.2"}));
  // Without EXPLAIN the tags are cleared and stay empty even though passes changed the plan.
  r = run("MATCH (n) RETURN n", {});
  EXPECT_TRUE(r.tags.empty());
  // MATCH and RETURN plus two appended markers.
  EXPECT_EQ(r.clauses, 4u);
  r = run("EXPLAIN MATCH (n) RETURN n", {"first.1", "first.2"});
  EXPECT_TRUE(r.tags.empty());
}

// Passes that each change one thing: the tags are judged against the plan as the pass before
// left it, and count what EXPLAIN shows (the serial numbers of relationships are bookkeeping).
void drop_finish(CypherQuery& q, const PassContext&) {
  // The guard makes a second call do nothing once the marker is gone.
  if (!q.clauses.empty() && q.clauses.back().is<Clause::Finish>()) q.clauses.pop_back();
}
void renumber_relationships(CypherQuery& q, const PassContext&) {
  for (Clause& c : q.clauses) {
    if (auto* m = c.as<Clause::Match>()) {
      for (Pattern& p : m->clause.patterns) {
        for (PatternElement& e : p.elements) {
          // The serial does change here, yet the test expects no "renumber" tag. Node elements
          // give no edge and are passed over.
          if (EdgePattern* r = e.edge()) r->serial.value += 100;
        }
      }
    }
  }
}
void rename_last_column(CypherQuery& q, const PassContext&) {
  // Works only while the RETURN is the last clause, so it must run after the appended marker was
  // dropped. A second call writes the same alias and changes nothing.
  if (auto* r = q.clauses.back().as<Clause::Return>()) r->clause.items.back().alias = "renamed";
}

TEST(OptimizerPassesTest, ExplainTagsEachPassThatChangedThePlanItWasGiven) {
  // Measured against the parsed query, the drop would look like no change, since it restores that
  // state. Measured against its own input, it removed a clause.
  const OptimizerPassEntry table[] = {{"append", append_finish},     {"drop", drop_finish},
                                      {"drop_again", drop_finish},   {"renumber", renumber_relationships},
                                      {"rename", rename_last_column}, {"rename_again", rename_last_column}};
  FakePlanningGraph g;
  const ParamMap params;
  CypherQuery q = parse_query("EXPLAIN MATCH (a)-[r]->(b) RETURN b AS x");
  run_optimizer_pass_table(table, q, g, params, empty_name_set(), empty_name_set(), empty_name_set());
  // The drop undoes the append: both changed what they were given, the second drop nothing.
  EXPECT_EQ(q.optimizer_tags, (std::vector<std::string>{"append", "drop", "rename"}));
}

// Folding is not a row of the table, so disabling all 45 names must not stop it.
TEST(OptimizerPassesTest, ConstantFoldingRunsWithEveryPassDisabled) {
  struct One : ConstantEvaluator {
    // Answers 1 whatever the expression, which happens to be right for 0 + 1. The matcher becomes
    // a plain equality only if the evaluator was really used.
    std::optional<Value> evaluate(const Expression&) override { return Value::int64(1); }
  };
  ScopedPlanningServices services({.make_constant_evaluator = [](const PlanningGraphView&,
                                                                 const ParamMap&) {
    return std::make_unique<One>();
  }});
  FakePlanningGraph g;
  CypherQuery q = parse_query("MATCH (n {x: 0 + 1}) RETURN n");
  const std::vector<std::string> all = cypher_pass_names();
  const NameSet disabled(all.begin(), all.end());
  const ParamMap params;
  run_optimizer_passes(q, g, params, disabled, empty_name_set(), empty_name_set());
  const auto& m = q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties->at("x");
  EXPECT_EQ(m, PropertyMatcher(PropertyMatcher::Equals{Value::int64(1)}));
}

TEST(OptimizerPassesTest, EmbeddingTextCollectionStopsAtFirstError) {
  int checked = 0;
  // Called once per clause. A returned string is an error and ends the collection; nullopt means
  // go on. The counter is captured by reference, so it has to be reset between the two queries.
  ScopedPlanningServices services(
      {.embedding_query_call_check = [&](EmbeddingTexts& acc, const Clause& c,
                                         const ParamMap&) -> std::optional<std::string> {
        ++checked;
        if (c.is<Clause::With>()) return "CALL x: parameter $q not found";
        acc.texts.push_back("text" + std::to_string(checked));
        acc.stores.push_back("store");
        return std::nullopt;
      }});
  CypherQuery ok = parse_query("MATCH (n) RETURN n");
  EmbeddingCollection r = collect_query_embedding_texts(ok.clauses, {});
  EXPECT_FALSE(r.error);
  // Two clauses give two calls, and the texts keep clause order.
  EXPECT_EQ(r.texts.texts, (std::vector<std::string>{"text1", "text2"}));
  checked = 0;
  CypherQuery bad = parse_query("MATCH (n) WITH n RETURN n");
  r = collect_query_embedding_texts(bad.clauses, {});
  EXPECT_EQ(r.error, "CALL x: parameter $q not found");
  // MATCH is the first call and WITH the second, which fails, so the RETURN is never checked.
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace tovlex::cypher
