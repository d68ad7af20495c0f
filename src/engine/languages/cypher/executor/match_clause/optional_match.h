// OPTIONAL MATCH one incoming row at a time: the rows the clause makes of each incoming row are
// those its extensions that pass the clause's WHERE, or the incoming row itself with the
// pattern's new variables bound to null when none does. The clause over a row set makes them for
// each row in turn; a stream of rows may be extended the same way as the rows come.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/early_checks.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/passing_matches.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

class CypherExecutor;

// Whether OptionalRowJoin makes the rows of `clause` (every clause but a shortest path's).
bool optional_match_joins_rows(const MatchClause& clause);

// Binds to null every named element of the clause's patterns that `row` does not bind yet, then
// every unbound path variable.
void bind_optional_nulls(const MatchClause& clause, ResultRow& row);

class OptionalRowJoin {
 public:
  OptionalRowJoin(CypherExecutor& exec, const MatchClause& clause);

  // Hands the rows the clause makes of `incoming` to `emit`, in order (each may be moved from).
  // Every row is charged against the row budget under "OPTIONAL MATCH", counted after the
  // `produced` rows the clause made before; `produced` is advanced by the rows handed on.
  // Returns the most rows the clause held at once while it made them, counted from `produced`
  // as it was on the call (the count the budget was last charged with, one for the null row).
  std::uint64_t extend(const ResultRow& incoming, std::uint64_t& produced,
                       FunctionRef<void(ResultRow&)> emit);

  // extend() for a caller that reads none of the rows, only their number (added to `produced`),
  // which is the same. A clause of one pattern without named paths counts its matches without
  // making a row of each (binding each into one row in turn for its WHERE).
  std::uint64_t count(const ResultRow& incoming, std::uint64_t& produced);

  // extend() for a caller that reads each row only while `emit` runs and only by the names the
  // clause binds (never the hidden path of a match): where count() counts matches, each match
  // is bound into one row in turn.
  std::uint64_t visit(const ResultRow& incoming, std::uint64_t& produced,
                      FunctionRef<void(ResultRow&)> emit);

 private:
  CypherExecutor& exec_;
  const MatchClause& clause_;
  std::optional<Predicate> where_;
  std::optional<std::uint64_t> limit_;
  bool several_ = false;
  EarlyCheckPlan early_;
  // The matches of each pattern remembered across the incoming rows.
  std::vector<JoinMatchCache> caches_;
  std::uint64_t loop_ = 0;

  // extend() with every row the clause makes.
  std::uint64_t extend_all(const ResultRow& incoming, std::uint64_t& produced,
                           FunctionRef<void(ResultRow&)> emit);
  // extend() and visit() before a DISTINCT of the pattern's last node alone (its first-match
  // key): a match reaching a node an earlier row reached makes no row, and the null row comes
  // only where the pattern has no match at all.
  std::uint64_t first_per_key(const ResultRow& incoming, std::uint64_t& produced,
                              FunctionRef<void(ResultRow&)> emit);
  // The key first_per_key() takes, when it applies to the clause; the nodes reached so far.
  const std::string* first_key_ = nullptr;
  absl::flat_hash_set<std::uint32_t> reached_;

  // count() and visit(): `emit` (when given) has the rows.
  std::uint64_t each_match(const ResultRow& incoming, std::uint64_t& produced,
                           FunctionRef<void(ResultRow&)>* emit);
  // One pattern, no named path, no early check, a WHERE that cannot fail: the matches may be
  // taken one by one, each bound into `scratch_` in turn.
  bool counts_matches_ = false;
  ResultRow scratch_;

  // The matches of the one pattern that pass the WHERE, remembered per seed key: where the
  // WHERE reads only the pattern's own variables and calls nothing whose result changes from
  // call to call, the key and the match decide it, and the rows that share the nodes the
  // pattern starts from (many, after a join) share the outcome. Null where the memo does not
  // serve the row (then the clause matches and judges it afresh).
  const std::vector<PatternMatch>* passing_matches(const ResultRow& incoming);
  // The rows of `passing`, or the null row where it is empty; as extend_all() hands them on
  // (`whole` rows) or as each_match() does.
  std::uint64_t emit_passing(const std::vector<PatternMatch>& passing, const ResultRow& incoming,
                             std::uint64_t& produced, FunctionRef<void(ResultRow&)>* emit,
                             bool whole);
  std::optional<PassingMatches> passing_;
};

}  // namespace tovlex::cypher
