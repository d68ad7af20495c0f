/*
 * Runs four rule procedures over one busy graph and checks that each finishes without limits but
 * throws an engine error when handed a passed deadline or a raised cancel flag. A table of calls
 * supplies name, parameters and yield columns, so a single loop drives the procedures through all
 * three runs. A separate test pins how audit_pct turns a violation count and a total into a
 * percentage with one decimal.
 */
#include "engine/languages/cypher/executor/procedures/rule_procedures.h"

#include <gtest/gtest.h>

#include "../../../../graph/dir_graph/dir_graph_fixture.h"
#include "engine/util/error.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace {

// 5000 parallel R edges between two nodes: long enough that a scan passes its first poll.
struct BusyGraph {
  DirGraph g;
  BusyGraph() {
    const std::uint32_t a = testing::add_node(g, "N", Value::int64(1));
    const std::uint32_t b = testing::add_node(g, "N", Value::int64(2));
    const InternedKey r = g.interner.intern("R");
    for (int i = 0; i < 5000; ++i) g.backend.add_edge(a, b, EdgeData(r));
    // The edges went in straight through the backend, so the edge type caches are reset before a
    // procedure reads the graph.
    g.invalidate_edge_type_caches();
  }
};

struct LimitedCall {
  // A view, not a copy: it stays valid because long_scans() fills it from string literals.
  std::string_view name;
  ProcedureParams params;
  std::vector<YieldItem> yields;
};

std::vector<YieldItem> yields(std::initializer_list<std::string_view> names) {
  std::vector<YieldItem> out;
  for (std::string_view n : names) out.push_back(YieldItem{std::string(n), {}});
  return out;
}

ProcedureParams text_params(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  ProcedureParams out;
  for (const auto& [k, v] : pairs) out[k] = Value::string(v);
  return out;
}

// The graph holds only N nodes and R edges, so rel_b "S" and expected_source "M" name types that
// do not occur in it.
std::vector<LimitedCall> long_scans() {
  return {
      {"parallel_edges", text_params({{"edge", "R"}}), yields({"a", "b", "count"})},
      {"inverse_violation", text_params({{"rel_a", "R"}, {"rel_b", "S"}}), yields({"a", "b"})},
      {"type_domain_violation", text_params({{"edge", "R"}, {"expected_source", "M"}}),
       yields({"source", "target"})},
      {"cardinality_violation", text_params({{"type", "N"}, {"edge", "R"}}),
       yields({"node", "count"})},
  };
}

TEST(RuleProceduresTest, LongScansStopAtAPassedDeadlineOrACancel) {
  BusyGraph f;
  const auto now = Deadline::Clock::now();
  // Started two seconds ago and ran out one second ago, so the first poll finds it passed and the
  // test need not sleep.
  const Deadline passed = Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1));
  CancelFlag cancelled;
  cancelled.cancel();
  for (const LimitedCall& call : long_scans()) {
    SCOPED_TRACE(call.name);
    // The unlimited run must succeed first; it shows that the errors below come from the limits
    // and not from the parameters.
    EXPECT_NO_THROW(rule_procedures(f.g, call.name, call.params, call.yields));
    const EngineError timeout = test_support::engine_error(
        [&] { rule_procedures(f.g, call.name, call.params, call.yields, RuleLimits{&passed, nullptr}); });
    EXPECT_NE(std::string(timeout.what()).find("timed out"), std::string::npos) << timeout.what();
    const EngineError stop = test_support::engine_error(
        [&] { rule_procedures(f.g, call.name, call.params, call.yields, RuleLimits{nullptr, &cancelled}); });
    EXPECT_NE(std::string(stop.what()).find("Query cancelled"), std::string::npos) << stop.what();
  }
}

TEST(RuleProceduresTest, AuditPctRoundsHalvesAwayFromZero) {
  // 1/16 is 6.25 percent, a tie that goes to 6.3 where rounding to even would give 6.2. A total of
  // 0 gives 0.0 even with 5 violations, so the division must not be reached.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> cases = {
      {1, 3, 33.3}, {2, 3, 66.7}, {1, 8, 12.5}, {1, 16, 6.3}, {1, 200, 0.5}, {0, 0, 0.0},
      {5, 0, 0.0}, {7, 7, 100.0}};
  for (const auto& [violations, total, pct] : cases) {
    EXPECT_DOUBLE_EQ(audit_pct(violations, total), pct) << violations << "/" << total;
  }
}

}  // namespace
}  // namespace tovlex::cypher
