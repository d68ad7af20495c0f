// The matches of a clause's one pattern that pass a WHERE decided by the pattern alone,
// remembered per seed key across the rows the clause joins.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// Whether `where` is decided by the matches of `pattern` alone, whatever else the row holds: it
// reads only the pattern's own variables, calls nothing whose result changes from call to call
// and matches no pattern of its own.
bool judged_by_pattern_alone(const Predicate& where, const Pattern& pattern);

// Where the WHERE is judged by the pattern alone, the key and the match decide it, and the rows
// that share the nodes the pattern starts from (many, after a join) share the outcome: the
// passing matches of each key are worked out once. Past a few thousand look-ups with hardly a
// hit, or past a cap on what is kept, the memo stops serving (then the caller matches and
// judges the row afresh).
class PassingMatches {
 public:
  // A memo for `clause` (one pattern, no named path) and its `where`; off when `on` is false.
  PassingMatches(const MatchClause& clause, const Predicate* where, bool on);

  bool on() const { return on_; }

  // The matches of the pattern joined to `incoming` that pass the WHERE, in the matcher's order;
  // null where the memo does not serve the row. `step` gives the labels and the loop counter of
  // the join (its cache is `cache`); `several`: relationships are tracked across patterns.
  const std::vector<PatternMatch>* of(CypherExecutor& exec, const ResultRow& incoming,
                                      JoinMatchCache& cache, JoinStep step, bool several);

 private:
  const MatchClause& clause_;
  const Predicate* where_;
  bool on_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::vector<PatternMatch>> passing_;
  std::vector<PatternMatch> unkept_;
  ResultRow scratch_;
  std::uint64_t stored_ = 0;
  std::uint64_t lookups_ = 0;
  std::uint64_t hits_ = 0;
};

}  // namespace tovlex::cypher
