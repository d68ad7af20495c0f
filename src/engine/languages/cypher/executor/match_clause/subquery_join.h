// The rows a subquery's patterns make together with one outer row (EXISTS { } and COUNT { }),
// handed over one at a time instead of collected.
//
// Each pattern is matched once from the outer row, the first time the join reaches it (a
// pattern whose map reads a variable of an earlier pattern, once per row of that pattern); the
// joined rows are then made depth first, so that only one partial row per pattern is alive at
// any time, and they come in the order a pattern-by-pattern join would list them. Relationships
// stay unique within one comma-separated group when two multi-element patterns share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

class EarlyCheckPlan;

// The matches of one pattern, with the elements they were matched by when the pattern's maps
// were filled in from a row.
struct SubqueryMatches {
  std::vector<PatternMatch> matches;
  std::optional<std::vector<PatternElement>> substituted;
  // Where set, the matches are these, shared with the other rows that bind the pattern alike.
  std::shared_ptr<const std::vector<PatternMatch>> shared;

  const std::vector<PatternMatch>& list() const noexcept { return shared ? *shared : matches; }
};

struct SubqueryJoin {
  const std::vector<Pattern>& patterns;
  const std::vector<std::uint64_t>& groups;
  // The matches of pattern `i` seeded from `from`: the outer row (once per pattern), or, for a
  // pattern whose map reads what an earlier pattern binds, each partial row that reaches it.
  FunctionRef<SubqueryMatches(std::size_t, const ResultRow&)> matches_of;
  // The label under which the rows made at each pattern are charged to the row budget (or the
  // safety ceiling without a budget).
  std::string_view join_label;
  // When given, the partial rows bound through each pattern that it refuses go no further.
  const EarlyCheckPlan* checks = nullptr;
};

// Hands every joined row to `visit` in order; `visit` returns false to stop the join. Returns
// false when `visit` stopped it. The deadline and the cancel flag are read as the join goes.
bool visit_subquery_join(const CypherExecutor& exec, const SubqueryJoin& join, const ResultRow& outer,
                         FunctionRef<bool(const ResultRow&)> visit);

// Called for each agreeing match of the last pattern with the row it would extend (the outer
// row, or the row made through the earlier patterns) instead of the joined row. `fresh_row` is
// true at the first match of each such row (which may sit where the one before it did);
// `shared` is the matches' list where it is shared between rows (else null).
using JoinMatchVisit = FunctionRef<bool(const ResultRow& row, bool fresh_row, const PatternMatch& match,
                                        const std::vector<PatternElement>& elements,
                                        const std::shared_ptr<const std::vector<PatternMatch>>& shared)>;

// visit_subquery_join with the last pattern's matches handed over unbound: the same matches in
// the same order, charged and checked alike. The join's checks, if any, must judge nothing
// after the last pattern.
bool visit_subquery_join_matches(const CypherExecutor& exec, const SubqueryJoin& join, const ResultRow& outer,
                                 JoinMatchVisit visit);

}  // namespace tovlex::cypher
