// Joining one pattern to one binding row, shared by MATCH and OPTIONAL MATCH, and the fresh
// expansion of a MATCH clause's first pattern.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The settings of one join of a pattern to a row.
struct JoinStep {
  std::optional<std::uint64_t> limit;
  // Only distinct nodes of this variable matter; nodes already produced go to `excluded`.
  std::optional<std::string> dedup_var;
  absl::flat_hash_set<std::uint32_t>* excluded = nullptr;
  // The matcher's ceiling label and the label of the work-unit check.
  std::string_view ceiling_label = "MATCH join";
  std::string_view work_label = "MATCH join";
  // Counts the clause's loop iterations for the deadline check.
  std::uint64_t* loop_counter = nullptr;
};

// A pattern made ready to be matched against one row: its row-dependent conditions replaced by
// their values for the row, and the node bindings the matcher starts from (the row's own,
// extended by what the pattern derives from the row, then by the clause's node anchors).
struct RowPatternSeed {
  std::optional<std::vector<PatternElement>> substituted;
  NodeBindingList outer;

  // The elements to match: the substituted copy when there is one, else `pattern` itself.
  const std::vector<PatternElement>& elements(const std::vector<PatternElement>& pattern) const {
    return substituted ? *substituted : pattern;
  }
};
RowPatternSeed seed_pattern_for_row(const CypherExecutor& exec, const MatchClause& clause,
                                    const std::vector<PatternElement>& pattern,
                                    const ResultRow& row);

// Called for each produced row with its used-relationship list; false stops the join.
using JoinEmit = std::function<bool(ResultRow row, std::vector<std::uint32_t> used)>;

// Extends `row` by every agreeing match of `pattern` (relationships of `used` excluded when
// `track`), handing each new row to `emit` in match order. Errors are thrown.
void join_pattern_to_row(CypherExecutor& exec, const MatchClause& clause,
                         const std::vector<PatternElement>& pattern, const ResultRow& row,
                         const std::vector<std::uint32_t>& used, bool track, const JoinStep& step,
                         const JoinEmit& emit);

// The outcome of the fresh expansion: rows, or the news that the matcher's deduplication cannot
// be trusted because the pushed WHERE rejected a row it kept.
struct DedupInvalidated {};
using ExpandOutcome = std::variant<std::vector<ResultRow>, DedupInvalidated>;

// The first pattern of a MATCH without incoming rows, turned into rows; applies the pushed WHERE
// and the distinct-node hint and stops at the limit hint. Errors are thrown.
ExpandOutcome expand_match(CypherExecutor& exec, const MatchClause& clause,
                           const std::vector<PatternElement>& pattern,
                           std::optional<std::uint64_t> limit,
                           std::optional<std::uint64_t> limit_hint, const Predicate* where,
                           const std::optional<std::string>& dedup_key);

}  // namespace tovlex::cypher
