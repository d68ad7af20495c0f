// The early checks of a MATCH as the executor runs it: for each pattern, the WHERE conjuncts that
// the partial rows meet right after that pattern is matched (see planner/where_placement.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

class EarlyCheckPlan {
 public:
  EarlyCheckPlan() = default;
  // The checks of `clause`; none under a work budget, whose counts of the partial rows the
  // checks would change.
  EarlyCheckPlan(const CypherExecutor& exec, const MatchClause& clause);

  // Whether rows bound through pattern `p` meet any check.
  bool any_after(std::size_t p) const noexcept { return p < at_.size() && !at_[p].empty(); }

  // Whether `row`, bound through pattern `p`, goes on to the next pattern: false only when a
  // check decides that the WHERE drops it. A check that fails on the row keeps it (the WHERE
  // then fails on it as written, if the row gets that far); timeouts and cancels go through.
  bool keeps(const CypherExecutor& exec, std::size_t p, const ResultRow& row) const;

  // Drops the rows of `rows` (bound through pattern `p`) that keeps() refuses, in order, with
  // their used lists when `used` runs alongside them.
  void filter(const CypherExecutor& exec, std::size_t p, std::vector<ResultRow>& rows,
              std::vector<std::vector<std::uint32_t>>* used) const;

 private:
  std::vector<std::vector<const EarlyCheck*>> at_;
};

}  // namespace tovlex::cypher
