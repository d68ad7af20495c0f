// The fused aggregate clauses at the clause dispatcher: their shared work-budget check, the
// node-scan aggregate's entry, and the whole of the OPTIONAL MATCH count aggregate.
//
// Every fused aggregate first holds the graph's node total against max_work_units: a statement
// that may have to look at more nodes than the budget allows is refused before anything is
// matched, with the kind's own stage label ("fused OPTIONAL MATCH aggregate", "fused MATCH/WITH
// aggregate", "fused MATCH/RETURN aggregate", "fused node-scan aggregate"). Nothing is charged.
//
// FusedOptionalMatchAggregate stands for OPTIONAL MATCH <pattern> WITH keys, count(...), ... over
// the incoming rows: per incoming row it counts the pattern's matches that agree with the row
// (an unmatched row still counts one row for count(*)), groups the rows by the key items' values
// in order of first appearance (Value equality), and gives one row per group with the keys, the
// counts, and the items built from counts (count(c) * 2, [count(c), count(*)], CASE ... THEN
// count(c) ...) computed with the group's counts in place. The key variables keep the bindings of
// the group's first incoming row. No incoming row gives no row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

inline constexpr std::string_view kFusedOptionalMatchAggregateStage =
    "fused OPTIONAL MATCH aggregate";
inline constexpr std::string_view kFusedMatchWithAggregateStage = "fused MATCH/WITH aggregate";
inline constexpr std::string_view kFusedMatchReturnAggregateStage = "fused MATCH/RETURN aggregate";
inline constexpr std::string_view kFusedNodeScanAggregateStage = "fused node-scan aggregate";
// What the per-row count of an OPTIONAL MATCH aggregate is doing when it runs out of room.
inline constexpr std::string_view kOptionalCountExpansionStage = "OPTIONAL MATCH count expansion";
// The most matches one incoming row's count may find when no max_work_units is set.
inline constexpr std::uint64_t kOptionalCountMatchCap = 10'000'000;

// Fails with the budget text when max_work_units is set below the graph's node total.
void fused_aggregate_precheck(const CypherExecutor& exec, std::string_view stage);

// A copy of `expr` in which every count call reachable through the count-carrying kinds
// (count_substitution.h) is the Int64 literal `count_star` (count(*), count()) or `count_sum`.
Expression substitute_count_calls(const Expression& expr, std::int64_t count_star,
                                  std::int64_t count_sum);

// The matches of the OPTIONAL MATCH's (only) pattern that agree with `row`, found by the pattern
// matcher. Without max_work_units more than `cap` matches fail with the safety-ceiling text under
// "OPTIONAL MATCH count expansion" (the cap stands in for the ceiling); with it, more matches than
// the budget fail with the budget text under the same label.
std::int64_t count_optional_pattern_matches(CypherExecutor& exec, const MatchClause& match,
                                            const ResultRow& row,
                                            std::uint64_t cap = kOptionalCountMatchCap);

// The OPTIONAL MATCH count aggregate over incoming rows handed to it one at a time (the rows of
// a streamed reading chain, none held but the first of each group): add() takes a row, standing
// for `weight` alike rows; finish() gives the rows execute_fused_optional_match_aggregate gives
// for the rows added, in order. `exec` and `clause` must outlive it.
class OptionalCountAggregate {
 public:
  OptionalCountAggregate(CypherExecutor& exec, const Clause::FusedOptionalMatchAggregate& clause);
  ~OptionalCountAggregate();
  void add(const ResultRow& row, std::uint64_t weight = 1);
  RowSet finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

RowSet execute_fused_optional_match_aggregate(CypherExecutor& exec,
                                              const Clause::FusedOptionalMatchAggregate& clause,
                                              RowSet rows);

// The fused aggregate kinds: the budget check, then their rows. Nothing for any other clause.
std::optional<RowSet> execute_fused_aggregate(CypherExecutor& exec, const Clause& clause,
                                              RowSet& rows);

}  // namespace tovlex::cypher
