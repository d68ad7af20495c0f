// The early checks of a MATCH as the executor runs it: for each pattern, the WHERE conjuncts that
// the partial rows meet right after that pattern is matched (see planner/where_placement.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/expression/node_check_memo.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// For each pattern of `clause` after which the one check of `at` is met: the names whose
// bindings, with the check's value, decide whether the later patterns and the WHERE can raise
// an error on a row the check keeps; none where that cannot be told from the names alone.
void plan_doomed_keys(const MatchClause& clause, const std::vector<std::vector<const EarlyCheck*>>& at,
                      std::vector<std::optional<std::vector<std::string>>>& out);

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

  // Forgets the rows met so far (see repeats_doomed_row), so that the plan serves another match
  // of the same clause; what the checks remember per node stays.
  void forget_rows_met();

  // Drops the rows of `rows` (bound through pattern `p`) that keeps() refuses, in order, with
  // their used lists when `used` runs alongside them.
  void filter(const CypherExecutor& exec, std::size_t p, std::vector<ResultRow>& rows,
              std::vector<std::vector<std::uint32_t>>* used) const;

 private:
  // A row kept at pattern `p` only for the errors the WHERE's other conjuncts may raise on its
  // extensions (its check is false or null) whose bindings of what they and the later patterns
  // read repeat such a row met before: its extensions fail as that row's did not.
  bool repeats_doomed_row(const CypherExecutor& exec, std::size_t p, const ResultRow& row) const;

  std::vector<std::vector<const EarlyCheck*>> at_;
  // Alongside at_: the answers of each check's parts that read one node.
  mutable std::vector<std::vector<NodeCheckMemo>> memos_;
  // Per pattern: the names whose bindings decide a kept row's fate there (see
  // repeats_doomed_row), none where rows are not compared so; the keys of the rows met.
  std::vector<std::optional<std::vector<std::string>>> doomed_key_names_;
  mutable std::vector<absl::flat_hash_set<std::string>> doomed_seen_;
};

}  // namespace tovlex::cypher
