// Walking a pattern from its other end, for the passes outside the join order that choose it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// Reverses `pattern` in place: its elements in the other order, each relationship's direction
// (and a relationship filter's peer side) flipped, so that it matches what it did.
void reverse_pattern_walk(Pattern& pattern);

// The patterns of `match` ordered as for a MATCH after rows that bind `bound`: each next one the
// cheapest to start, a pattern walked from its bound end, one through a bound node split there.
// Only where the order of the match's rows cannot show.
void order_patterns_from_bound(MatchClause& match, const PlanningGraphView& graph, const NameSet& bound);

// Whether pattern `pattern_index` of the MATCH or OPTIONAL MATCH at `clause_index` may be walked
// from its other end: the order of its matches cannot show in the result, and no named path or
// filter reads its own variables in written order.
bool pattern_walk_may_reverse(const std::vector<Clause>& clauses, std::size_t clause_index,
                              std::size_t pattern_index);

// Whether the rows the clauses from clauses[from] on receive give the same result in any order.
bool match_order_is_free(const std::vector<Clause>& clauses, std::size_t from);

// The same, knowing the graph the statement `q` reads: a sum of a property holding whole numbers
// alone is the same in any order, and a final RETURN of groups keyed by exact values (nodes,
// relationships, their ids, whole-number properties), whose aggregates cannot fail, holds the
// same groups in any order (they come in the order their first rows came, which no sort fixed).
bool match_rows_order_hidden(const CypherQuery& q, std::size_t from, const PlanningGraphView& graph);

// match_order_is_free and match_rows_order_hidden for many positions of one clause list, in
// time linear in the list: the answer from a position is decided by the first clause at or after
// it that does not pass the rows on in their order (matches, filters and UNWIND do), so each such
// clause is judged once. The clauses are read as they are when the memo is made or reset: call
// reset() after a change of which clauses the list holds or of what a deciding clause reads.
class MatchOrderMemo {
 public:
  // Without a graph the answers are match_order_is_free's; with one, match_rows_order_hidden's
  // for the statement `q` (its clauses).
  explicit MatchOrderMemo(const std::vector<Clause>& clauses);
  MatchOrderMemo(const CypherQuery& q, const PlanningGraphView& graph);
  ~MatchOrderMemo();
  MatchOrderMemo(const MatchOrderMemo&) = delete;
  MatchOrderMemo& operator=(const MatchOrderMemo&) = delete;

  bool free_from(std::size_t from);
  void reset();

 private:
  struct State;
  const std::vector<Clause>& clauses_;
  const CypherQuery* query_ = nullptr;
  const PlanningGraphView* graph_ = nullptr;
  std::unique_ptr<State> state_;
};

// pattern_walk_may_reverse with the order of the rows after the clause already judged
// (`order_free`, match_order_is_free from clause_index + 1).
bool pattern_walk_may_reverse_when(bool order_free, const std::vector<Clause>& clauses,
                                   std::size_t clause_index, std::size_t pattern_index);

// Whether the comma-separated patterns of the MATCH or OPTIONAL MATCH at `clause_index` may be
// matched in another order: the order of its rows cannot show in the result, it binds no named
// path, and no filter of its patterns reads what they bind.
bool match_patterns_may_reorder(const std::vector<Clause>& clauses, std::size_t clause_index);
// The same with the order of the rows after the clause already judged (`order_free`).
bool match_patterns_may_reorder_when(bool order_free, const std::vector<Clause>& clauses,
                                     std::size_t clause_index);

// Whether the sort keys order every row of the projection completely: each projected item (each
// grouping key of an aggregating projection) is a sort key, by its name or its expression, so
// rows that tie on every key show the same values.
bool order_by_is_total(const std::vector<ReturnItem>& items, bool aggregating,
                       const OrderByClause& order);

}  // namespace tovlex::cypher
