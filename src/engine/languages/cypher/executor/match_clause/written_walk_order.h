// The matches of a one-hop pattern that the planner walks from its far end, which the rows bind,
// given back in the order the pattern as written finds them: its start candidates in the order a
// scan of the start gives them, then each candidate's relationships in the order a walk from it
// meets them. Rows returned without a sort, the first row DISTINCT meets and the rows a LIMIT
// keeps after a sort on tied keys are then those of the written walk.
//
// Both orders are asked of the matcher that walks the written pattern, over the same storage:
// the scan of the start once per statement, the relationships of one start only where a row
// meets that start more than once. Whatever order a storage lays its lists out in (newest first
// in memory, oldest first on disk, changed by deletes and later writes), the answer is the one a
// walk of the written pattern would give.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"

namespace tovlex::cypher {

class CypherExecutor;

class WrittenWalkOrder {
 public:
  // Whether the clause's pattern stands walked from its far end in place of the written one it
  // keeps (the written start is the walked pattern's last node, the written far end its first).
  static bool applies(const MatchClause& clause);

  // Puts the matches of one run of the clause's walked pattern (all from one far end) in the
  // written walk's order, then keeps the first `limit` of them. Failures of the matcher (the
  // deadline, Ctrl-C) are thrown.
  void restore(const CypherExecutor& exec, const MatchClause& clause, std::vector<PatternMatch>& matches,
               std::optional<std::uint64_t> limit);

 private:
  // The position of each start candidate in the written walk's scan, made on first need.
  std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> scan_rank_;
};

}  // namespace tovlex::cypher
